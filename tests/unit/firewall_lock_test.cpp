// The firewall lock file: waiters block on the lock itself, a live holder is never overruled,
// one that is gone has let go, and a file someone else placed at the name holds nothing back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "firewall/rules.h"
#include "tests/unit/test_support.h"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class FirewallLock : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/unit-fwlock.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        path = (dir / "lock").string();
    }
    void TearDown() override {
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir);
    }

    // A child that takes the lock, says so, and holds it until the parent writes to `release`
    // (then lets go properly) or closes it (then exits holding it, as a killed run would).
    pid_t holder(int &release) {
        int ready[2], go[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(go), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            int fd = fw::lock_file(path.c_str(), 5);
            char c = fd >= 0 ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(2);
            if (read(go[0], &c, 1) == 1) fw::unlock_file(path.c_str(), fd);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'y');
        close(ready[0]);
        children.push_back(pid);
        release = go[1];
        return pid;
    }
    void finish(pid_t pid) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        children.erase(std::find(children.begin(), children.end(), pid));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // True while some process holds the lock on the file now at the path.
    bool held() {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
        return busy;
    }

    fs::path dir;
    std::string path;
    std::vector<pid_t> children;
};

TEST_F(FirewallLock, ALiveHolderIsWaitedForAndNeverOverruled) {
    int release;
    pid_t pid = holder(release);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fw::lock_file(path.c_str(), 1), fw::LOCK_TIMED_OUT);
    double waited = seconds_since(start);
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 2.5);
    EXPECT_TRUE(held()) << "the holder keeps its lock";

    // A waiter blocked on the lock is woken as soon as the holder lets go.
    pid_t waiter = fork();
    if (waiter == 0) {
        auto begin = std::chrono::steady_clock::now();
        int fd = fw::lock_file(path.c_str(), 10);
        double took = seconds_since(begin);
        _exit(fd >= 0 && took >= 0.25 && took < 1.5 ? 0 : 1);
    }
    children.push_back(waiter);
    usleep(300000);
    ASSERT_EQ(write(release, "x", 1), 1);
    close(release);
    finish(pid);
    finish(waiter);
}

TEST_F(FirewallLock, AHolderThatIsGoneHasLetGo) {
    int release;
    pid_t pid = holder(release);
    close(release);  // the holder ends without unlocking: its lock file stays behind
    finish(pid);
    ASSERT_TRUE(fs::exists(path));
    auto start = std::chrono::steady_clock::now();
    int fd = fw::lock_file(path.c_str(), 5);
    EXPECT_GE(fd, 0);
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_EQ(read_file(path), "L");
    fw::unlock_file(path.c_str(), fd);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FirewallLock, AFileSomeoneElsePlacedHoldsNothingBack) {
    // A link at the name is removed, never followed.
    fs::create_symlink(dir / "target", path);
    int fd = fw::lock_file(path.c_str(), 1);
    EXPECT_GE(fd, 0);
    EXPECT_FALSE(fs::exists(dir / "target"));
    EXPECT_FALSE(fs::is_symlink(path));
    fw::unlock_file(path.c_str(), fd);

    if (geteuid() != 0) GTEST_SKIP() << "needs root to place another user's file";
    // Another user's file, locked by its owner: not waited for.
    int foreign = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(foreign, 0);
    ASSERT_EQ(fchown(foreign, 12345, 12345), 0);
    ASSERT_EQ(flock(foreign, LOCK_EX), 0);
    auto start = std::chrono::steady_clock::now();
    fd = fw::lock_file(path.c_str(), 2);
    EXPECT_GE(fd, 0);
    EXPECT_LT(seconds_since(start), 0.5);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    fw::unlock_file(path.c_str(), fd);
    close(foreign);
}

// Many processes taking and releasing the lock in turn: never two inside at once, although each
// release removes the file that the others may be waiting on.
TEST_F(FirewallLock, OneHolderAtATimeUnderContention) {
    std::string inside = (dir / "inside").string();
    for (int n = 0; n < 16; n++) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int round = 0; round < 20; round++) {
                int fd = fw::lock_file(path.c_str(), 10);
                if (fd < 0) _exit(1);
                int mark = open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (mark < 0) _exit(2);  // someone else holds it too
                close(mark);
                usleep(200);
                unlink(inside.c_str());
                fw::unlock_file(path.c_str(), fd);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    while (!children.empty()) finish(children.front());
}

}  // namespace
