// Running programs: statuses, PATH lookup, the child's stdin and signal state, redirects,
// timeouts, background starts, and shell quoting read back through /bin/sh.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "tests/unit/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/utils.h"

namespace fs = std::filesystem;

namespace {

// Runs small programs through _evalpid and its wrappers eval_va, qx_system and sysprintf, and
// compares exit statuses, output files and elapsed time with what is expected. The fixture gives
// each test an empty directory for scripts and output, and puts PATH back afterwards because the
// lookup test changes it for the whole process. Without a pid pointer a call waits and returns the
// status; with one it returns at once and the caller must reap the child. Tests that alter signal
// state restore it before their first assertion.
void write_file(const fs::path &p, const std::string &text, fs::perms perms) {
    std::ofstream(p) << text;
    fs::permissions(p, perms);
}

double seconds_since(const timespec &start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
}

class Run : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("utils-run-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const char *p = getenv("PATH");
        // Unset and empty are different settings of PATH, so a flag records which one to restore.
        had_path = p != nullptr;
        if (p) saved_path = p;
    }
    void TearDown() override {
        if (had_path)
            setenv("PATH", saved_path.c_str(), 1);
        else
            unsetenv("PATH");
        fs::remove_all(dir);
    }
    fs::path dir;
    bool had_path = false;
    std::string saved_path;
};

TEST_F(Run, ExitStatuses) {
    // The kernel cannot execute a script without "#!", so the 5 expected below shows that a shell
    // was used to run it.
    write_file(dir / "plain", "exit 5\n", fs::perms::owner_all);  // no "#!" line
    write_file(dir / "noexec", "#!/bin/sh\nexit 0\n", fs::perms::owner_read);
    struct Case {
        std::vector<std::string> argv;
        int status;
    };
    // 127 means nothing was found to run, also for an empty argv; 126 means the path exists but
    // cannot be executed, as with a directory. Death by a signal gives 128 plus its number, so
    // SIGKILL gives 137.
    const Case cases[] = {
        {{"/bin/true"}, 0},
        {{"/bin/sh", "-c", "exit 3"}, 3},
        {{"sh", "-c", "exit 200"}, 200},
        {{"/bin/sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
        {{"utils-no-such-program"}, 127},
        {{(dir / "missing").string()}, 127},
        {{}, 127},
        {{(dir / "noexec").string()}, 126},
        {{dir.string()}, 126},
        {{(dir / "plain").string()}, 5},
    };
    for (const Case &c : cases)
        EXPECT_EQ(_evalpid(c.argv, nullptr, 0, nullptr), c.status)
            << (c.argv.empty() ? "(empty)" : c.argv.back());
    EXPECT_EQ(eval_va("/bin/sh", "-c", "exit 9"), 9);
    EXPECT_EQ(eval_va("/bin/sh", std::string("-c"), std::string_view("exit 8")), 8);
}

TEST_F(Run, PathLookup) {
    write_file(dir / "utils-found", "#!/bin/sh\nexit 42\n", fs::perms::owner_all);
    write_file(dir / "utils-notexec", "#!/bin/sh\nexit 42\n", fs::perms::owner_read);
    // Neither entry holds the system programs, so "true" can be found only if something other than
    // PATH is searched.
    setenv("PATH", ("/nonexistent:" + dir.string()).c_str(), 1);
    EXPECT_EQ(eval_va("utils-found"), 42);
    EXPECT_EQ(eval_va("utils-notexec"), 127) << "a file that cannot run is passed over";
    EXPECT_EQ(eval_va("true"), 127) << "only PATH is searched";
    unsetenv("PATH");
    EXPECT_EQ(eval_va("sh", "-c", "exit 4"), 4) << "the default search path";
    EXPECT_EQ(eval_va("utils-found"), 127);
}

TEST_F(Run, RedirectsAndStdin) {
    fs::path out = dir / "out";
    // The child prints what its own descriptor 0 points to. A bare path as redirect creates the
    // file.
    EXPECT_EQ(_evalpid({"readlink", "/proc/self/fd/0"}, out.c_str(), 0, nullptr), 0);
    EXPECT_EQ(read_file(out), "/dev/null\n");
    EXPECT_EQ(_evalpid({"/bin/sh", "-c", "echo a; echo b >&2"}, (">>" + out.string()).c_str(), 0,
                       nullptr),
              0);
    EXPECT_EQ(read_file(out), "/dev/null\na\nb\n") << "appended, stderr too";
    EXPECT_EQ(_evalpid({"/bin/sh", "-c", "echo c"}, (">" + out.string()).c_str(), 0, nullptr), 0);
    EXPECT_EQ(read_file(out), "c\n") << "truncated";
    // The output's directory does not exist; /bin/true would have returned 0, so 126 comes from
    // the failed redirect.
    EXPECT_EQ(_evalpid({"/bin/true"}, (dir / "no" / "such").c_str(), 0, nullptr), 126);
    EXPECT_EQ(qx_system("read line"), 1) << "stdin at end of file";
}

TEST_F(Run, ChildStartsWithCleanSignalState) {
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    // A blocked mask and ignored signals both pass through exec, so without a reset the child
    // would inherit what is set here.
    sigprocmask(SIG_BLOCK, &block, &old_mask);
    struct sigaction ignore = {}, old_usr2 = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &old_usr2);

    fs::path out = dir / "status";
    int rc = _evalpid({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, out.c_str(), 0,
                      nullptr);

    // Restored before any check, because a failing ASSERT leaves the function at once and later
    // tests would keep this state.
    sigaction(SIGUSR2, &old_usr2, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    EXPECT_EQ(rc, 0);
    std::string text = read_file(out);
    // Starts as all ones so that a value which was not read cannot pass for an empty mask.
    unsigned long long blocked = ~0ULL, ignored = ~0ULL;
    ASSERT_EQ(sscanf(text.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << text;
    EXPECT_EQ(blocked, 0u);
    // Signals 32 and 33 belong to the C library, which keeps them ignored across a spawn;
    // no program can use them.
    EXPECT_EQ(ignored & ~(3ULL << 31), 0u) << text;
}

TEST_F(Run, TimeoutEndsOverrunningChild) {
    struct Case {
        std::vector<std::string> argv;
        int status;
        double at_most;
    };
    // The limit is one second and 124 reports that it ran out. A child that finishes in time keeps
    // its own status, here 6.
    const Case cases[] = {
        {{"sleep", "30"}, 124, 2.5},
        {{"/bin/sh", "-c", "trap '' TERM; exec sleep 30"}, 124, 3.0},  // needs the SIGKILL
        {{"/bin/sh", "-c", "exit 6"}, 6, 1.0},
    };
    for (const Case &c : cases) {
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        EXPECT_EQ(_evalpid(c.argv, nullptr, 1, nullptr), c.status) << c.argv.back();
        EXPECT_LT(seconds_since(start), c.at_most) << c.argv.back();
    }
    int status;
    // With no children at all waitpid gives -1; a running child would give 0 and a zombie its pid.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "no child left behind";
}

TEST_F(Run, BackgroundStart) {
    pid_t pid = 0;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    ASSERT_EQ(_evalpid({"sleep", "30"}, nullptr, 0, &pid), 0);
    EXPECT_LT(seconds_since(start), 1.0);
    ASSERT_GT(pid, 1);
    EXPECT_EQ(kill(pid, 0), 0);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid) << "the caller reaps it";
    EXPECT_TRUE(WIFSIGNALED(status));

    // Set to 0 first, so the -1 below shows that a failed start writes the pid too.
    pid = 0;
    EXPECT_EQ(_evalpid({"utils-no-such-program"}, nullptr, 0, &pid), 127);
    EXPECT_EQ(pid, -1);
}

TEST_F(Run, ShellQuoteReadsBackExactly) {
    EXPECT_EQ(shell_quote(""), "''");
    // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote
    // added and the word reopened.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    fs::path planted = dir / "planted";
    const std::string words[] = {
        "",
        "plain",
        "two  spaces",
        "it's",
        "'",
        "''",
        "\"double\"",
        "$HOME",
        "${PATH}",
        "`true`",
        "$(true)",
        "back\\slash\\",
        "new\nline\n",
        "\ttab",
        "*",
        "-n",
        "!x",
        "a;b|c&d",
        "x'; touch " + planted.string() + "; echo '",
        "$(touch " + planted.string() + ")",
        "~root",
        "#comment",
    };
    fs::path out = dir / "word";
    for (const std::string &w : words) {
        // sysprintf turns %%s into %s for the shell's printf, which writes the word without adding
        // a newline. Output goes to a file because $(...) would strip trailing newlines.
        EXPECT_EQ(sysprintf("printf '%%s' %s > %s", shell_quote(w).c_str(),
                            shell_quote(out.string()).c_str()),
                  0)
            << w;
        EXPECT_EQ(read_file(out), w);
    }
    // Two of the words would create this file if any part of them were run as a command.
    EXPECT_FALSE(fs::exists(planted)) << "a quoted word ran a command";
    EXPECT_EQ(sysprintf("exit %d", 7), 7);
}

}  // namespace
