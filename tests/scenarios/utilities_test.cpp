// The command-line tools under their own names and through `service <name> main`, on real
// interfaces and GPIO value files in the sandbox.
#include <gtest/gtest.h>

#include <string>

#include "tests/scenarios/harness.h"

using scenario::Scenario;

namespace {

TEST(Utilities, LinkNamesAndMainRoutines) {
    struct Case {
        const char *command;
        int status;
        const char *out, *err;
    } cases[] = {
        {"ipfmt n 192.168.1.77 255.255.255.0", 0, "192.168.1.0\n", ""},
        {"service ipfmt main b 192.168.1.77/24", 0, "192.168.1.255\n", ""},
        {"/sbin/ipfmt N 10.1.2.3/8", 0, "255.0.0.0\n", ""},
        {"ipfmt n 1.2.3.4/40", 1, "", "invalid cidr string\n"},
        {"ipfmt n 1.2.3.4 255.255.0", 1, "", "invalid netmask\n"},
        {"getmask 255.255.240.0", 0, "20", ""},
        {"service getmask main 255.255.255.0", 0, "24", ""},
        {"getmask 255.0.255.0", 0, "-1", ""},
        {"getmask", 1, "", "getmask <netmask>\n"},
        {"/sbin/getmask a b", 1, "", "/sbin/getmask <netmask>\n"},
        {"service getmask main", 1, "", "getmask <netmask>\n"},
        {"getipmask", 1, "", "getipmask <ifname>\n"},
        {"getipmask lan0", 0, "10.20.30.40/20", ""},
        {"service getipmask main lan0", 0, "10.20.30.40/20", ""},
        {"getipmask bare0", 0, "", ""},
        {"getipmask nosuch0", 0, "", ""},
        {"getipmask ../../etc", 0, "", ""},
        {"gpio enable", 1, "", "gpio <poll | enable | disable> <pin>\n"},
        {"service gpio main poll", 1, "", "gpio <poll | enable | disable> <pin>\n"},
    };
    Scenario s;
    // lan0 carries the address getipmask should print, while its peer bare0 exists without one.
    // That keeps an interface with no address apart from one that does not exist; both print
    // nothing and succeed.
    s.run("ip link add lan0 type veth peer name bare0 && ip addr add 10.20.30.40/20 dev lan0");
    for (const Case &c : cases) s.run(c.command);
    auto r = s.exec();
    // One more than the table, because the interface setup runs first as commands[0]; case i is
    // therefore commands[i + 1].
    ASSERT_EQ(r.commands.size(), std::size(cases) + 1) << r.sandbox_err;
    ASSERT_EQ(r.commands[0].status, 0) << r.commands[0].err;
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &got = r.commands[i + 1];
        EXPECT_EQ(got.status, cases[i].status) << cases[i].command;
        EXPECT_EQ(got.out, cases[i].out) << cases[i].command;
        EXPECT_EQ(got.err, cases[i].err) << cases[i].command;
    }
}

// Both pins start at the opposite of the value expected, so a command that does nothing fails. Pin
// 7 reads 1, 1, 0, 0, 1 in turn, and poll prints 01, 00, 01: the repeats add no line. The pauses
// give poll time to see each value before the next replaces it.
TEST(Utilities, GpioPins) {
    // Values are replaced by a rename, as a kernel pin file never reads half-written.
    auto r = Scenario()
                 .board("gpio=/etc/gpio\n")
                 .file("/etc/gpio/gpio5/value", "0\n")
                 .file("/etc/gpio/gpio6/value", "1\n")
                 .collect("/etc/gpio/gpio5/value")
                 .collect("/etc/gpio/gpio6/value")
                 .run("gpio enable 5; gpio disable 6; gpio init 5; gpio blink 5")
                 .run(
                     "set_pin() { printf '%s\\n' $1 > /etc/gpio/gpio7/new && "
                     "mv /etc/gpio/gpio7/new /etc/gpio/gpio7/value; }; mkdir -p /etc/gpio/gpio7; "
                     "set_pin 1; gpio poll 7 > /tmp/poll & p=$!; sleep 0.3; set_pin 1; sleep 0.3; "
                     "set_pin 0; sleep 0.3; set_pin 0; sleep 0.3; set_pin 1; sleep 0.3; "
                     "kill $p; cat /tmp/poll")
                 .exec();
    ASSERT_EQ(r.commands.size(), 2u) << r.sandbox_err;
    // The status of a shell list is that of its last command, here gpio blink; enable and disable
    // are checked through the files.
    EXPECT_EQ(r.commands[0].status, 0);
    EXPECT_EQ(r.commands[0].out, "");
    EXPECT_EQ(r.file("/etc/gpio/gpio5/value"), "1");
    EXPECT_EQ(r.file("/etc/gpio/gpio6/value"), "0");
    // The first reading at once, then only the changes.
    EXPECT_EQ(r.commands[1].out, "01\n00\n01\n");
}

}  // namespace
