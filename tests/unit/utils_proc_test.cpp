// Processes by name, with copies of sleep under names nothing else on the machine has; only
// processes this test started are ever signalled.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/utils.h"

namespace fs = std::filesystem;

// Starts copies of sleep under names built from the test's pid, then checks how processes are
// found, signalled and waited for by name, by pid file and by action marker. The fixture makes the
// copies, and start() returns only once /proc shows the child's new name, so lookups do not race
// with its exec. Each started pid goes into the shared children list, which guarded_killall
// consults before signalling and TearDown uses to kill and reap. A test that reaps a child itself
// must also take it off that list.
extern char **environ;

namespace {

double seconds_since(const timespec &start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s is 2 - 0.8 = 1.2.
    return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
}

// The one-letter state from /proc/<pid>/stat, or '?' when the file is gone or too short. The name
// in parentheses may itself hold ')' or spaces, so the search runs from the end: in "12 (a) b) S
// 1" the last ')' is followed by a space and then S.
char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

class Processes : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string id = std::to_string(getpid());
        // The pid keeps test programs running side by side out of each other's directory and
        // names.
        dir = fs::temp_directory_path() / ("utils-proc-" + id);
        fs::remove_all(dir);
        fs::create_directories(dir);
        short_name = "utsl" + id;
        long_name = "utils_long_name_" + id;  // beyond the 15 bytes the kernel keeps
        fs::copy_file("/bin/sleep", dir / short_name);
        fs::copy_file("/bin/sleep", dir / long_name);
    }
    void TearDown() override {
        for (pid_t pid : children) {
            // SIGKILL, because a child may be ignoring SIGTERM; the wait then keeps it from
            // staying behind as a zombie that later tests would see.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir);
    }
    // Starts a copy of sleep; argv0 is what the process is told its name is.
    pid_t start(const std::string &file, const std::string &argv0) {
        std::string path = (dir / file).string();
        std::string seconds = "30";
        char *argv[] = {const_cast<char *>(argv0.c_str()), seconds.data(), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
        children.push_back(pid);
        wait_until_exec(pid, file, argv0);
        return pid;
    }
    // The spawned child has our name until its exec is done, and its new argv shows up a
    // moment after its new name.
    void wait_until_exec(pid_t pid, const std::string &file, const std::string &argv0) {
        std::string proc = "/proc/" + std::to_string(pid);
        // Up to 200 looks 5 ms apart, so about one second before the test is marked as failed.
        for (int i = 0; i < 200; i++) {
            std::string comm, cmdline;
            std::getline(std::ifstream(proc + "/comm"), comm);
            std::getline(std::ifstream(proc + "/cmdline"), cmdline, '\0');
            // The kernel cuts comm to 15 bytes, so the file name is cut the same way. Reading
            // cmdline up to its first NUL gives argv[0] alone.
            if (comm == file.substr(0, 15) && cmdline == argv0) return;
            usleep(5000);
        }
        ADD_FAILURE() << "child " << pid << " never ran " << file;
    }
    // Once waited for, the pid may be given to a stranger, so it leaves the list before TearDown
    // could signal it.
    void reap(pid_t pid) {
        waitpid(pid, nullptr, 0);
        std::erase(children, pid);
    }
    // killall only after checking that the name finds nothing but our own children.
    int guarded_killall(const std::string &name, int sig) {
        for (pid_t pid : pidsof(name))
            if (std::find(children.begin(), children.end(), pid) == children.end()) {
                ADD_FAILURE() << name << " matches " << pid << ", not ours";
                // A value that no test expects: killall's results here are 0 and -1, so a refused
                // call also fails the caller's comparison.
                return -2;
            }
        return killall(name, sig);
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call reads it; older content is truncated.
    void write_pidfile(const std::string &text) { std::ofstream(dir / "x.pid") << text; }

    fs::path dir;
    std::string short_name, long_name;
    std::vector<pid_t> children;
};

TEST_F(Processes, FindsByCommOrArgv0) {
    EXPECT_EQ(pidof(short_name), -1);
    EXPECT_EQ(pidsof(short_name), std::vector<pid_t>{});
    pid_t a = start(short_name, short_name);
    pid_t b = start(short_name, (dir / short_name).string());
    // The lower pid is expected first whichever child started first, since pid numbers can wrap
    // round between the two starts.
    EXPECT_EQ(pidof(short_name), std::min(a, b));
    EXPECT_EQ(pidsof(short_name), (std::vector<pid_t>{std::min(a, b), std::max(a, b)}));

    std::string alias = "utal" + std::to_string(getpid());
    // Here comm is still short_name, so only argv[0] can lead to the alias.
    pid_t c = start(short_name, "/some/where/" + alias);
    EXPECT_EQ(pidof(alias), c) << "argv[0]'s base name";
    EXPECT_EQ(pidof("/some/where/" + alias), -1) << "names, not paths";
    EXPECT_EQ(pidof(""), -1);
}

TEST_F(Processes, LongNamesNeedArgv0) {
    pid_t p = start(long_name, (dir / long_name).string());
    EXPECT_EQ(pidof(long_name), p);
    // The first 15 bytes of long_name are "utils_long_name", without the pid, so comm alone cannot
    // tell it from "utils_long_namezz". The lookup has to go on to argv[0] to reject the second.
    std::string same_prefix = long_name.substr(0, 15) + "zz";
    EXPECT_EQ(pidof(same_prefix), -1) << "comm agrees, argv[0] does not";
}

TEST_F(Processes, SkipsZombiesSelfAndKernelThreads) {
    pid_t p = start(short_name, short_name);
    kill(p, SIGKILL);
    // kill() returns before the process has died, so the test polls until the state is Z. The
    // child stays a zombie because nobody has waited for it yet.
    for (int i = 0; i < 200 && state_of(p) != 'Z'; i++) usleep(5000);
    ASSERT_EQ(state_of(p), 'Z');
    EXPECT_EQ(pidof(short_name), -1) << "an unreaped zombie is not running";
    EXPECT_EQ(waitfordead(short_name, 1), 0);
    reap(p);

    std::string self;
    std::getline(std::ifstream("/proc/self/comm"), self);
    for (pid_t pid : pidsof(self)) EXPECT_NE(pid, getpid());

    std::string comm2;
    std::getline(std::ifstream("/proc/2/comm"), comm2);
    // In a container pid 2 may be absent or an ordinary process, and then the last check would
    // prove nothing.
    if (comm2 != "kthreadd") GTEST_SKIP() << "no kernel threads visible here";
    EXPECT_EQ(pidof("kthreadd"), -1);
}

TEST_F(Processes, KillallAndWaitfordead) {
    EXPECT_EQ(guarded_killall(short_name, SIGTERM), -1) << "nothing to signal";
    EXPECT_EQ(waitfordead(short_name, 1), 0);
    start(short_name, short_name);
    start(short_name, short_name);
    EXPECT_EQ(guarded_killall(short_name, SIGTERM), 0);
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    EXPECT_EQ(waitfordead(short_name, 3), 0);
    // The wait must end soon after the processes do, not use up its three seconds. Both children
    // are still unreaped here, so zombies have to count as dead.
    EXPECT_LT(seconds_since(t), 1.0);
    EXPECT_EQ(pidof(short_name), -1);
}

TEST_F(Processes, WaitfordeadGivesUpOnTermIgnoringProcess) {
    // An ignored signal stays ignored across exec, so sleep inherits the shell's trap and survives
    // SIGTERM. With exec the shell's own pid becomes sleep, which makes p the process to look for.
    std::string line = "trap '' TERM; exec " + (dir / short_name).string() + " 30";
    pid_t p = -1;
    ASSERT_EQ(_evalpid({"/bin/sh", "-c", line}, nullptr, 0, &p), 0);
    children.push_back(p);
    wait_until_exec(p, short_name, (dir / short_name).string());
    EXPECT_EQ(guarded_killall(short_name, SIGTERM), 0);
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    EXPECT_EQ(waitfordead(short_name, 1), -1);
    double waited = seconds_since(t);
    // The lower bound shows that the full second was waited, with a little slack for timer
    // rounding; the upper one that it stopped there.
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 1.5);
    EXPECT_EQ(pidof(short_name), p);
    EXPECT_EQ(guarded_killall(short_name, SIGKILL), 0);
    EXPECT_EQ(waitfordead(short_name, 2), 0);
}

TEST_F(Processes, PidFileRules) {
    pid_t p = start(short_name, short_name);
    std::string pid = std::to_string(p);
    std::string init;
    std::getline(std::ifstream("/proc/1/comm"), init);
    // Refusals are checked with signal 0, so a fault here signals nobody.
    struct Case {
        std::string text;
        std::string_view name;
    };
    // Each entry breaks one rule: pid 1 even under its true name, a live pid under another name,
    // trailing text, no number, a negative number, one too large for a pid, and an empty name.
    const Case refused[] = {
        {"1\n", init},
        {pid + "\n", "utils-other"},
        {pid + "x\n", short_name},
        {"", short_name},
        {"\n", short_name},
        {"-" + pid, short_name},
        {"99999999999999999999", short_name},
        {std::to_string(getpid()), ""},
    };
    for (const Case &c : refused) {
        write_pidfile(c.text);
        EXPECT_EQ(kill_pidfile((dir / "x.pid").c_str(), c.name, 0), -1) << c.text;
    }
    EXPECT_EQ(kill_pidfile((dir / "none.pid").c_str(), short_name, 0), -1);
    std::string self;
    std::getline(std::ifstream("/proc/self/comm"), self);
    // The name matches this time, so only the pid being the caller's own can cause the refusal.
    write_pidfile(std::to_string(getpid()));
    EXPECT_EQ(kill_pidfile((dir / "x.pid").c_str(), self, 0), -1) << "never the caller";
    EXPECT_EQ(kill(p, 0), 0) << "still alive after every refusal";

    // Leading blanks and a final newline are accepted. After the refusals this shows that the same
    // process is signalled when number and name agree.
    write_pidfile("  " + pid + "\n");
    EXPECT_EQ(read_pidfile((dir / "x.pid").c_str()), p);
    EXPECT_EQ(kill_pidfile((dir / "x.pid").c_str(), short_name, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    std::erase(children, p);
    // The wait status proves that the requested signal arrived, not merely that the process ended.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// Pid files that are not plain files of ours are refused without being waited on. A FIFO with
// no writer would block a plain open for good: the alarm ends the test program instead.
TEST_F(Processes, PidFileMustBeOurOwnRegularFile) {
    pid_t p = start(short_name, short_name);
    fs::path good = dir / "good.pid";
    std::ofstream(good) << p << "\n";
    // The link made below points to this file, so its refusal must come from being a link and not
    // from the content.
    ASSERT_EQ(read_pidfile(good.c_str()), p);

    ASSERT_EQ(mkfifo((dir / "fifo.pid").c_str(), 0600), 0);
    fs::create_symlink(good, dir / "link.pid");
    fs::create_symlink(dir / "fifo.pid", dir / "fifo-link.pid");
    fs::create_directory(dir / "folder.pid");
    alarm(5);
    for (const char *name : {"fifo.pid", "link.pid", "fifo-link.pid", "folder.pid"}) {
        EXPECT_EQ(read_pidfile((dir / name).c_str()), -1) << name;
        EXPECT_EQ(kill_pidfile((dir / name).c_str(), short_name, 0), -1) << name;
    }
    EXPECT_EQ(read_pidfile("/dev/null"), -1);
    alarm(0);

    // Only root can give a file away, so the ownership check runs only then.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(good.c_str(), 1000, 1000), 0);
        EXPECT_EQ(read_pidfile(good.c_str()), -1) << "another user's file";
    }
    EXPECT_EQ(kill(p, 0), 0);
}

// The marker counts only while it names a live web server or this program: a pid that some
// other process has taken over since, a zombie, or the caller itself holds no action.
TEST_F(Processes, ActionMarker) {
    long pid_max = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    // Pids stay below pid_max, so this number cannot be taken by a process that starts during the
    // test.
    const std::string gone = std::to_string(pid_max + 1);  // names nobody, whatever else runs
    fs::copy_file("/bin/sleep", dir / "httpd");
    // comm is "httpd" while argv[0] is "worker", so this one is recognised by comm; the next two
    // have the comm of short_name and are recognised by argv[0].
    const std::string by_comm = std::to_string(start("httpd", "worker"));
    const std::string by_argv0 = std::to_string(start(short_name, "/usr/sbin/startservice_f"));
    const std::string service = std::to_string(start(short_name, "service"));
    const std::string unrelated = std::to_string(start(short_name, short_name));
    // Same name as the accepted web server, but dead: its marker must fail on the process state
    // and not on the name.
    pid_t dead = start("httpd", "worker");
    kill(dead, SIGKILL);
    for (int i = 0; i < 200 && state_of(dead) != 'Z'; i++) usleep(5000);
    ASSERT_EQ(state_of(dead), 'Z');

    struct Case {
        std::string text;
        int busy;
    };
    const Case cases[] = {
        {by_comm, 1},
        {by_comm + "\n", 1},
        {by_argv0, 1},
        {service, 1},
        {unrelated, 0},
        {std::to_string(dead), 0},
        {std::to_string(getpid()), 0},
        {gone, 0},
        {"", 0},
        {"\n", 0},
        {"garbage", 0},
        {by_comm + " 7", 0},
        {"1", 0},
        {"0", 0},
        {"-1", 0},
    };
    fs::path marker = dir / ".action";
    EXPECT_EQ(check_action_file(marker.c_str()), 0) << "no marker";
    for (const Case &c : cases) {
        std::ofstream(marker) << c.text;
        EXPECT_EQ(check_action_file(marker.c_str()), c.busy) << '"' << c.text << '"';
    }
    // mkfifo fails on an existing path, so the last case's marker has to go first.
    fs::remove(marker);
    ASSERT_EQ(mkfifo(marker.c_str(), 0600), 0);
    alarm(5);
    EXPECT_EQ(check_action_file(marker.c_str()), 0) << "a FIFO";
    alarm(0);
    // Reaped only now: until then the zombie keeps its pid from being reused, which the table
    // relies on.
    reap(dead);
}

}  // namespace
