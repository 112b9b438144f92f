// The installed `service` program: usage, not-found paths, multi-call links and shutdown.
#include <gtest/gtest.h>

#include "tests/scenarios/harness.h"

using scenario::Scenario;

namespace {

// Nine command lines run in one sandbox, and their results are matched by position with the rows
// of expected[]. Adding or moving a run() means doing the same to its row.
TEST(Service, UsageTextAndNotFoundPaths) {
    auto r = Scenario()
                 .run("/sbin/service")
                 .run("/sbin/service lan")
                 .run("/sbin/service nosuch start")
                 .run("/sbin/service ipfmt start")
                 .run("/sbin/service lan -f start")
                 .run("ln -s /sbin/service /tmp/nosuch && /tmp/nosuch a b")
                 .run("ln -s /sbin/service /tmp/lan && /tmp/lan")
                 .run("/sbin/service drivers restart")
                 .run("/sbin/service wan start")
                 .exec();
    // Must stop the test on a mismatch: the loop below is bounded by r.commands.size() and indexes
    // expected[], so a tenth command would read past the array.
    ASSERT_EQ(r.commands.size(), 9u) << r.sandbox_err;
    // The usage text is the system's own, byte for byte, spelling included ("neccessary"): the
    // golden file pins it, so correct nothing, here or in framework/dispatcher.cpp's usage().
    const std::string usage = golden("tests/fixtures/usage.txt", r.commands[0].out);
    // An empty usage text would let the first two rows pass for a program that prints nothing.
    ASSERT_FALSE(usage.empty());
    struct Expect {
        int status;
        std::string out, err;
    };
    // A service without an action gets the usage text, like no arguments at all. An unknown name
    // is worded differently by route: "method nosuch not found" as an argument, "cannot find
    // method nosuch" when it is the link's own name. The silent 255 rows have their reason only in
    // the console_debug traces, tested next.
    const Expect expected[] = {
        {255, usage, ""},
        {255, usage, ""},
        {255, "", "method nosuch not found\n"},
        {255, "", ""},
        {255, "", ""},
        {255, "", "cannot find method nosuch\n"},
        {255, "", "cannot find method lan\n"},
        {0, "", ""},
        {255, "", ""},
    };
    for (size_t i = 0; i < r.commands.size(); i++) {
        EXPECT_EQ(r.commands[i].status, expected[i].status) << "command " << i;
        EXPECT_EQ(r.commands[i].out, expected[i].out) << "command " << i;
        EXPECT_EQ(r.commands[i].err, expected[i].err) << "command " << i;
    }
}

TEST(Service, TracesGoToStandardErrorWithConsoleDebug) {
    auto r = Scenario()
                 .setting("console_debug", "1")
                 .run("service lan -f start")
                 .run("service drivers restart cold")
                 .run("service ipfmt start")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    // The routine looked up is the action, an underscore and the service, so "-f" and "lan" give
    // "-f_lan": an option is taken as an action like other words.
    EXPECT_EQ(r.commands[0].err, "call service for lan\nfunction -f_lan not found\n");
    EXPECT_EQ(r.commands[1].err, "call service for drivers\ncall restart for drivers\n");
    EXPECT_EQ(r.commands[2].err, "call service for ipfmt\nfunction start_ipfmt not found\n");
}

TEST(Service, InstalledLinksReachTheirRoutines) {
    // Every routine link and the event-script link point at the program itself.
    auto r = Scenario()
                 .run(
                     "for l in $(cd /sbin && ls); do [ \"$(readlink /sbin/$l)\" = service ] && "
                     "echo $l; done | sort | tr '\\n' ' '")
                 .run("ls -l /sbin/nvram /sbin/startservice /sbin/stopservices | wc -l")
                 .exec();
    ASSERT_EQ(r.commands.size(), 2u) << r.sandbox_err;
    // tr turns the last newline into a space too, hence the trailing blank. The program itself is
    // not listed, since readlink prints nothing for a regular file.
    EXPECT_EQ(r.commands[0].out,
              "addpppoeconnected addpppoetime beep checkwanip ddns_success delpppoeconnected "
              "dhcp6c_state dhcpc dhcpc_tv disconnected_pppoe filter filtersync get_nfmark "
              "get_wanface get_wanip getbridge getipmask getmask gpio hb_connect hb_disconnect "
              "ipdown ipfmt ipup ledtracking mesh_params pptpd rc restart_dns setpasswd "
              "setportprio setuserpasswd site_survey supplicant vhtcaps ");
    // These three are not in the list above, so only their presence is checked: a missing one
    // would be reported on stderr and lower the count.
    EXPECT_EQ(r.commands[1].out, "3\n");
}

TEST(Service, ShutdownStopsSyslogAfterTheWalk) {
    // zebra is the walk's last row; syslog's stop comes in the fixed tail after it.
    auto r = Scenario()
                 .stub_daemon("zebra")
                 .stub_daemon("syslogd")
                 .stub_daemon("klogd")
                 .stub_daemon("cron")
                 .run("zebra; syslogd; klogd; cron")
                 .run("service shutdown")
                 .run("pidof zebra syslogd klogd cron; echo end")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[1].status, 0);
    // pidof would print the pid of a survivor before "end", so "end" alone means all four daemons
    // are gone.
    EXPECT_EQ(r.commands[2].out, "end\n");
    std::string stops;
    for (const std::string &line : scenario::split_lines(r.syslog))
        if (line.find("successfully stopped") != std::string::npos) stops += line + "\n";
    // Only the stop messages are kept, joined in log order, so the comparison checks the order of
    // the stops as well as their wording.
    EXPECT_EQ(stops,
              "cron: daemon successfully stopped\n"
              "zebra: daemon successfully stopped\n"
              "klogd: kernel log daemon successfully stopped\n"
              "syslogd: syslog daemon successfully stopped\n");
}

}  // namespace
