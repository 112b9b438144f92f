// Stopping daemons by name: SIGTERM, a wait of up to 4 s, then SIGKILL.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/scenarios/harness.h"

using scenario::Scenario;

namespace {

// Milliseconds the command took, printed on its own line.
std::string timed(const std::string &command) {
    // %s%N prints nanoseconds since the epoch, so dividing the difference by 1000000 gives
    // milliseconds: 3950000000 becomes 3950. The semicolons let the clock be read again even if
    // the command fails. The callers pass the whole output to atoi, which reads from the start, so
    // the timed command must print nothing to stdout itself.
    return "s=$(date +%s%N); " + command + "; e=$(date +%s%N); echo $(( (e - s) / 1000000 ))";
}

// The stub handles SIGTERM without exiting, so the stop has to use up its full wait before the
// forced kill.
TEST(StopProcess, DaemonIgnoringTermIsKilledAfterFourSeconds) {
    if (std::getenv("SCENARIO_QUICK")) GTEST_SKIP() << "measures waiting only";
    auto r = Scenario()
                 .stub_daemon("iptqueue", /*ignore_term=*/true)
                 .run("iptqueue")
                 .run(timed("service iptqueue stop"))
                 .run("pidof iptqueue || echo gone")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    int ms = std::atoi(r.commands[1].out.c_str());
    // The window brackets the nominal 4000 ms: 100 ms of slack below, and 2 s above for starting
    // processes on a busy machine.
    EXPECT_GE(ms, 3900);
    EXPECT_LT(ms, 6000);
    EXPECT_EQ(r.commands[2].out, "gone\n");
    // No process can catch SIGKILL, so the stub can record only the SIGTERM. The kill itself shows
    // in "gone" and in the syslog line.
    EXPECT_EQ(r.stub_signals("iptqueue"), (std::vector<std::string>{"SIGTERM"}));
    EXPECT_EQ(r.syslog,
              "iptqueue: daemon hanging, send SIGKILL\n"
              "iptqueue: daemon successfully stopped\n");
}

// Three ways in which no full wait is due: a daemon that exits on SIGTERM, a zombie, and a name
// with no process at all.
TEST(StopProcess, QuickExitZombieAndNothingRunning) {
    auto r = Scenario()
                 .stub_daemon("resetbutton")
                 .stub("igmprt")
                 .run("resetbutton")
                 .run(timed("service resetbutton stop"))
                 // igmprt exits at once and its parent never reaps it: a zombie of that name.
                 .run(
                     "sh -c 'igmprt & exec sleep 30' & sleep 0.3; "
                     "awk '{print $3}' /proc/$(pgrep -x igmprt)/stat")
                 .run(timed("service igmprt stop"))
                 .run("service cron stop")
                 .exec();
    ASSERT_EQ(r.commands.size(), 5u) << r.sandbox_err;
    EXPECT_LT(std::atoi(r.commands[1].out.c_str()), 1000) << "no wait once it is gone";
    // The third field of /proc/PID/stat is the process state. The shell replaced itself with
    // sleep, which never waits for children, so igmprt stays in state Z while the next stop runs.
    EXPECT_EQ(r.commands[2].out, "Z\n");
    EXPECT_LT(std::atoi(r.commands[3].out.c_str()), 1000) << "a zombie is not waited for";
    EXPECT_EQ(r.syslog, "resetbutton: daemon successfully stopped\n")
        << "nothing logged for the zombie or for a daemon that is not running";
}

// With console_debug set, a "trying to stop" line comes before the outcome, even for cron, which
// is not running and so gets no second line. The service is called ntpc, but the process and the
// log tag are ntpclient.
TEST(StopProcess, ConsoleDebugLogsEveryAttempt) {
    auto r = Scenario()
                 .setting("console_debug", "1")
                 .stub_daemon("ntpclient")
                 .run("ntpclient")
                 .run("service ntpc stop")
                 .run("service cron stop")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.syslog,
              "ntpclient: Network Time Protocol client trying to stop\n"
              "ntpclient: Network Time Protocol client successfully stopped\n"
              "cron: daemon trying to stop\n");
}

TEST(StopProcess, StopsThatRemoveFilesAndForgetSettings) {
    auto r = Scenario()
                 .file("/var/run/httpd.pid", "123\n")
                 .file("/var/run/upnpd.pid", "77\n")
                 .file("/tmp/ppp/link", "ppp0\n")
                 .stub_daemon("pppd")
                 .run("pppd")
                 .run("service httpd stop; service upnpd stop; service pppoe_dual stop")
                 .run("ls /var/run/httpd.pid /var/run/upnpd.pid /tmp/ppp/link 2>&1 | wc -l")
                 .collect("/tmp/ppp/link")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[2].out, "3\n") << "three 'No such file' lines";
    // The path was named in collect(), so an empty result means that the file was gone when the
    // case ended.
    EXPECT_FALSE(r.file("/tmp/ppp/link"));
    // Neither httpd nor upnpd runs here, so their stops log nothing; pppoe_dual stops the pppd
    // stub and logs under that process name.
    EXPECT_EQ(r.syslog, "pppd: pppoe daemon successfully stopped\n");
}

}  // namespace
