// reload_process signals the first daemon of a name and only that one; the stop helper and the
// debug output agree on console_debug.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "framework/framework.h"
#include "platform/nvram.h"
#include "platform/utils.h"
#include "tests/unit/test_support.h"

namespace fs = std::filesystem;

namespace {

std::string logged;
void capture(const char *tag, const char *line) { logged += std::string(tag) + ": " + line + "\n"; }

class ReloadProcess : public TempStore {};

TEST_F(ReloadProcess, HangsUpOnlyTheFirstOfTwoAndReportsNone) {
    qx_log_sink(capture);
    const std::string name = "rld" + std::to_string(getpid());  // nothing else has this name
    fs::create_symlink("/bin/sleep", dir / name);

    EXPECT_EQ(reload_process(name.c_str()), -1);
    pid_t first = 0, second = 0;
    ASSERT_EQ(_evalpid({(dir / name).string(), "30"}, nullptr, 0, &first), 0);
    ASSERT_EQ(_evalpid({(dir / name).string(), "30"}, nullptr, 0, &second), 0);
    for (int i = 0; i < 100 && pidsof(name).size() < 2; i++) usleep(10000);
    ASSERT_EQ(pidsof(name).size(), 2u);

    EXPECT_EQ(reload_process(name.c_str()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);  // sleep ends on a hang-up
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);
    EXPECT_EQ(waitpid(second, &status, WNOHANG), 0) << "the second instance was not signalled";
    EXPECT_EQ(logged, name + ": config reloaded\n");

    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
    qx_log_sink(nullptr);
}

// What qx_debug writes to standard error for one call.
std::string debug_text() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK) != 0) return "pipe failed";
    int saved = dup(2);
    dup2(fds[1], 2);
    qx_debug(2, "debug on\n");
    dup2(saved, 2);
    close(saved);
    close(fds[1]);
    char buf[64];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

using ConsoleDebug = TempStore;

// One setting, two readers: the stop helper's "trying to stop" line and qx_debug's output are
// both on for "1" and both off for anything else.
TEST_F(ConsoleDebug, TheStopHelperAndTheDebugOutputAgree) {
    const std::string name = "nosuch" + std::to_string(getpid());
    for (const char *value : {"1", "0", " 1", "01", "1x", "11", ""}) {
        nvram_set("console_debug", value);
        qx_debug_reload();
        logged.clear();
        qx_log_sink(capture);
        EXPECT_EQ(stop_process(name.c_str(), "daemon"), 0);
        qx_log_sink(nullptr);
        bool on = std::string_view(value) == "1";
        EXPECT_EQ(logged, on ? name + ": daemon trying to stop\n" : "") << "'" << value << "'";
        EXPECT_EQ(debug_text(), on ? "debug on\n" : "") << "'" << value << "'";
    }
}

}  // namespace
