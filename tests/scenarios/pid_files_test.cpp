// Files that name a process: the DHCP client's pid file and the configuration-action marker. A
// file that is not what its writer leaves there (a FIFO, a link, a folder, another user's file)
// neither holds up the caller nor picks the process it signals or waits for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/scenarios/harness.h"

using scenario::Result;
using scenario::Scenario;

namespace {

std::string failure(const Result &r, size_t i) {
    return r.commands[i].err + "\n--- syslog:\n" + r.syslog + r.sandbox_err;
}

struct Kind {
    const char *what;
    const char *make;  // shell lines that put the file at $F
};

TEST(PidFiles, DhcpcStopReadsOnlyRootsOwnPlainFile) {
    // /run/real.pid names the running client; each kind of file below names it too, one way
    // or another, and none of them may be trusted (nor, for the FIFO, waited on).
    const Kind kinds[] = {
        {"FIFO", "mkfifo $F"},
        {"link to the real pid file", "ln -s /run/real.pid $F"},
        {"another user's file", "cp /run/real.pid $F; chown 1000 $F"},
        {"folder", "mkdir $F"},
    };
    Scenario s;
    s.stub_daemon("udhcpc", false, "/run/real.pid").run("udhcpc");
    for (const Kind &k : kinds)
        s.run(std::string("F=/var/run/udhcpc.pid; rm -rf $F; ") + k.make +
              "; timeout 3 service dhcpc stop; echo status=$?");
    s.run(
        "rm -rf /var/run/udhcpc.pid; cp /run/real.pid /var/run/udhcpc.pid; service dhcpc stop; "
        "echo status=$?");
    Result r = s.exec();
    ASSERT_EQ(r.commands.size(), std::size(kinds) + 2) << r.sandbox_err;
    for (size_t i = 0; i < std::size(kinds); i++)
        EXPECT_EQ(r.commands[i + 1].out, "status=0\n") << kinds[i].what << failure(r, i + 1);
    EXPECT_EQ(r.commands.back().out, "status=0\n") << failure(r, r.commands.size() - 1);
    // Only the root-written plain file stopped the client.
    EXPECT_EQ(r.stub_signals("udhcpc"), std::vector<std::string>{"SIGTERM"});
    EXPECT_EQ(r.syslog, "udhcpc: udhcp client process successfully stopped\n");
}

// A DHCP event waits for the next one only while the marker names a live web server: not for a
// FIFO, a pid that some other program holds, or a marker another user planted.
TEST(ActionMarker, DhcpEventsGoOnUnlessTheWebServerIsAtWork) {
    struct Case {
        const char *what;
        const char *make;  // puts the marker at $F, naming $! where it names a process
        const char *expect;
    };
    const Case cases[] = {
        {"FIFO", "mkfifo $F", "status=0 lease=0\n"},
        {"a live sleep", "sleep 30 & echo $! >$F", "status=0 lease=0\n"},
        {"another user's marker", "/tmp/httpd 30 & echo $! >$F; chown 1000 $F",
         "status=0 lease=0\n"},
        {"the web server", "/tmp/httpd 30 & echo $! >$F", "status=255 lease=120\n"},
        {"the web server, gone", "/tmp/httpd 0 & echo $! >$F; wait", "status=0 lease=0\n"},
    };
    Scenario s;
    s.setting("lan_ifname", "br0").run("ln -s /sbin/rc /tmp/dhcpc; ln -s /bin/sleep /tmp/httpd");
    // A deconfig of the LAN-side lease sets wan_lease to 0, and nothing else it needs is missing.
    for (const Case &c : cases)
        s.run(std::string("F=/tmp/.action; rm -f $F; nvram set wan_lease=120; ") + c.make +
              "; timeout 3 env -i interface=br0 /tmp/dhcpc deconfig; "
              "echo status=$? lease=$(nvram get wan_lease); kill $! 2>/dev/null; true");
    Result r = s.exec();
    ASSERT_EQ(r.commands.size(), std::size(cases) + 1) << r.sandbox_err;
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(r.commands[i + 1].out, cases[i].expect) << cases[i].what << failure(r, i + 1);
}

}  // namespace
