// Log lines (captured through the sink, never the host's system log), debug output, and the
// crash reporter in forked children.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/nvram.h"
#include "platform/utils.h"
#include "tests/unit/test_support.h"

namespace fs = std::filesystem;

namespace {

// The address sanitizer takes over SIGSEGV, SIGBUS and SIGFPE: after our line comes its report
// and an exit instead of death by the signal.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

bool died_of(int status, int sig) {
    if (sanitized && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE))
        return !(WIFEXITED(status) && WEXITSTATUS(status) == 0) &&
               !(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM);
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::pair<std::string, std::string>> logged;
void record(const char *tag, const char *line) { logged.emplace_back(tag, line); }

// Runs body in a child whose stderr is captured; the child's wait status and that text.
std::pair<int, std::string> in_child(const std::function<void()> &body) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        alarm(10);  // a handler that loops must not hang the test
        body();
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(fds[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    return {status, text};
}

TEST(Logging, LinesUnderTheirTag) {
    logged.clear();
    qx_log_sink(record);
    qx_loginfo("wan", "WAN is up. IP: %s", "192.0.2.7");
    qx_logstart("dnsmasq", 0);
    qx_logstart("openvpn", 2);
    qx_log_sink(nullptr);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"wan", "WAN is up. IP: 192.0.2.7"},
        {"dnsmasq", "dnsmasq successfully started"},
        {"openvpn", "openvpn failed to start (status 2)"},
    };
    EXPECT_EQ(logged, expected);
}

// What a child's qx_error and qx_loginfo leave on a terminal that is its standard error.
std::string on_terminal(const std::function<void()> &body) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
    std::string slave = ptsname(master);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        dup2(fd, 2);
        qx_log_sink(record);  // never the host's system log
        body();
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    std::string text;
    pollfd p = {master, POLLIN, 0};
    char buf[256];
    ssize_t n;
    while (poll(&p, 1, 200) > 0 && (n = read(master, buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(master);
    std::erase(text, '\r');  // the terminal's own newline translation
    return text;
}

TEST(Logging, ErrorsReachTheLogAndATerminalButNoOtherStderr) {
    logged.clear();
    qx_log_sink(record);
    qx_error("dnsmasq", "cannot write %s", "/tmp/dnsmasq.conf");
    qx_log_sink(nullptr);
    EXPECT_EQ(logged, (std::vector<std::pair<std::string, std::string>>{
                          {"dnsmasq", "cannot write /tmp/dnsmasq.conf"}}));

    auto report = [] {
        qx_error("wan", "Write WAN mac fail : %s", "no usable MAC address");
        qx_loginfo("wan", "WAN is up. IP: %s", "192.0.2.7");
    };
    EXPECT_EQ(on_terminal(report), "wan: Write WAN mac fail : no usable MAC address\n");
    // A daemon's event run or the boot: whatever stderr is there is not written to.
    auto [status, text] = in_child([&] {
        qx_log_sink(record);
        report();
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(text, "");
}

class Debug : public TempStore {
  protected:
    // Debug output as a fresh process with console_debug at value sees it.
    std::string debug_output(const char *value) {
        auto [status, text] = in_child([&] {
            if (value) nvram_set("console_debug", value);
            qx_debug(2, "call start for %s\n", "lan");
            _log_evalpid({"/bin/sh", "-c", "exit 0", "secret"}, nullptr, 0, nullptr);
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return text;
    }
};

TEST_F(Debug, OnlyWhenConsoleDebugIsOne) {
    EXPECT_EQ(debug_output("1"), "call start for lan\n/bin/sh -c exit 0 secret\n");
    EXPECT_EQ(debug_output("0"), "");
    EXPECT_EQ(debug_output("11"), "");
    EXPECT_EQ(debug_output(nullptr), "");
}

TEST_F(Debug, ReadOncePerProcessUntilReload) {
    auto [status, text] = in_child([&] {
        nvram_set("console_debug", "1");
        qx_debug(2, "a\n");
        nvram_set("console_debug", "0");
        qx_debug(2, "b\n");
        qx_debug_reload();
        qx_debug(2, "c\n");
        nvram_set("console_debug", "1");
        qx_debug(2, "d\n");
    });
    EXPECT_EQ(text, "a\nb\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CrashReporter, ReportsAndHandsOnTheSignal) {
    static char name[] = "/sbin/utilsprog";
    static char *argv[] = {name, nullptr};
    struct Case {
        int sig;
        std::string line;
    };
    const Case cases[] = {
        {SIGILL, "utilsprog: fatal signal 4 (SIGILL) during start_lan\n"},
        {SIGABRT, "utilsprog: fatal signal 6 (SIGABRT) during start_lan\n"},
        {SIGFPE, "utilsprog: fatal signal 8 (SIGFPE) during start_lan\n"},
    };
    for (const Case &c : cases) {
        auto [status, text] = in_child([&] {
            airbag_init(1, argv);
            airbag_setpostinfo("start_lan");
            if (c.sig == SIGABRT)
                abort();
            else
                kill(getpid(), c.sig);  // sent, not raised by a fault: must still be fatal
        });
        EXPECT_TRUE(sanitized ? starts_with(text, c.line) : text == c.line) << text;
        EXPECT_TRUE(died_of(status, c.sig)) << c.sig;
    }

    auto [status, text] = in_child([&] {
        airbag_init(1, argv);
        airbag_setpostinfo(std::string(300, 'x').c_str());
        kill(getpid(), SIGBUS);
    });
    EXPECT_TRUE(starts_with(text, "utilsprog: fatal signal 7 (SIGBUS) during " +
                                      std::string(255, 'x') + "\n"))
        << text;
    EXPECT_TRUE(died_of(status, SIGBUS));
}

void chained(int) {
    const char msg[] = "previous handler\n";
    [[maybe_unused]] ssize_t n = write(2, msg, sizeof msg - 1);
    _exit(42);
}

TEST(CrashReporter, EarlierHandlerStillRuns) {
    auto [status, text] = in_child([] {
        signal(SIGILL, chained);
        airbag_init(0, nullptr);
        airbag_init(0, nullptr);  // a second call changes nothing
        raise(SIGILL);
    });
    EXPECT_EQ(text, "?: fatal signal 4 (SIGILL)\nprevious handler\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
}

volatile int never = -1;
int deep(int n) {
    volatile char frame[1024];
    frame[0] = char(n);
    if (n == never) return 0;
    return deep(n + 1) + frame[0];
}

TEST(CrashReporter, RealFaults) {
    static char name[] = "service";
    static char *argv[] = {name, nullptr};
    const std::function<void()> faults[] = {
        [] {
            volatile uintptr_t nowhere = 16;  // unmapped, and not null (no sanitizer check)
            *reinterpret_cast<volatile int *>(nowhere) = 1;
        },
        [] { _exit(deep(0)); },  // a stack overflow is reported from the alternate stack
    };
    for (const auto &fault : faults) {
        auto [status, text] = in_child([&] {
            airbag_init(1, argv);
            airbag_setpostinfo("wan");
            fault();
        });
        EXPECT_TRUE(starts_with(text, "service: fatal signal 11 (SIGSEGV) during wan\n")) << text;
        EXPECT_TRUE(died_of(status, SIGSEGV));
    }
}

}  // namespace
