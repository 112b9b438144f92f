// The whole-system sequences in the sandbox: which steps run in which order, what the platform
// commands see of the settings when they run, and which daemons are stopped in which order.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/scenarios/harness.h"

using scenario::Scenario;

namespace {

// Keeps just the lines that begin with the prefix and cuts it off, so "boot step start_lan" with
// the prefix "boot step " becomes "start_lan". Other output mixed into the same text is skipped
// and does not disturb a comparison of steps; text without a match gives an empty vector.
std::vector<std::string> lines_with_prefix(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    return out;
}

// Stub log lines of the markers and of the signals the stub daemons received, in order.
std::vector<std::string> events(const scenario::Result &r) {
    std::vector<std::string> out;
    std::istringstream in(r.stub_log);
    // Calls of other stubs share this log and are dropped. Markers and signals stay in one vector,
    // not two, because the tests check where a signal falls between two markers.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("marker ") || line.starts_with("!")) out.push_back(line);
    return out;
}

// A platform command replaced by a script that notes, through the marker stub, when it ran and
// what the settings said then.
std::string noting(const std::string &what) { return "#!/bin/sh\nmarker " + what + "\n"; }

// LEDs 1 and 29 to 31 of the board, each a brightness file that starts at "0".
Scenario with_leds() {
    Scenario s;
    s.board("led.1=/etc/leds/1\nled.29=/etc/leds/29\nled.30=/etc/leds/30\nled.31=/etc/leds/31\n");
    // Each file is seeded and also named to collect(), since the test reads the brightness back
    // through file() of the result once the run is over.
    for (const char *led : {"1", "29", "30", "31"}) {
        s.file(std::string("/etc/leds/") + led + "/brightness", "0");
        s.collect(std::string("/etc/leds/") + led + "/brightness");
    }
    return s;
}

// The lists are compared element by element, so order and repeats count: start_setup_vlans stands
// both before and after start_lan. The radio step differs from case to case, which is why the
// expected sequence is split in two around it.
const std::vector<std::string> start_steps_before_wan = {
    "start_jffs2",       "start_syslog",    "start_ipv6",        "start_resetbutton",
    "start_setup_vlans", "start_bridging",  "start_ubus",        "start_lan",
    "start_setup_vlans", "start_stabridge", "start_vlantagging", "start_bridgesif",
    "start_usteer",      "start_wan_boot",  "start_ttraff"};
// The stop and start of the reset button at the end belong together: the stop is what sends the
// SIGTERM expected among the events.
const std::vector<std::string> start_steps_after_radio = {"start_radio_timer", "start_chilli",
                                                          "start_wifidog",     "start_httpd",
                                                          "stop_resetbutton",  "start_resetbutton"};

TEST(BootSequence, InitStartRunsItsStepsInOrder) {
    // With both settings at "1" the radio step is start_radio_off and LEDs 29 to 31 end at "1".
    // The other two rows set one of the two to "0", and either change is enough to get
    // start_radio_on and leave those LEDs at "0".
    struct Case {
        const char *button, *boot_off;
        const char *radio_step;
        const char *radio_leds;  // brightness of LEDs 29..31 afterwards
    } cases[] = {
        {"1", "1", "start_radio_off", "1"},
        {"1", "0", "start_radio_on", "0"},
        {"0", "1", "start_radio_on", "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("radiooff_button ") + c.button + ", radiooff_boot_off " +
                     c.boot_off);
        // boot_fails and sysup start at the opposite of their final values, so that the moment
        // they change shows in the notes. The $(nvram get ...) parts are plain text to C++ and are
        // expanded when the script runs, which makes each note a snapshot of that moment; "$@"
        // adds the arguments the script was called with, here modules_wait.
        auto r = with_leds()
                     .setting("console_debug", "1")
                     .setting("radiooff_button", c.button)
                     .setting("radiooff_boot_off", c.boot_off)
                     .setting("boot_fails", "1")
                     .setting("sysup", "0")
                     .setting("wl_lazy_wds", "1")
                     .stub("marker")
                     .stub_daemon("resetbutton")
                     .file("/usr/sbin/startservices",
                           noting("startservices sysup=$(nvram get sysup)"), 0755)
                     .file("/usr/sbin/startservice_f",
                           noting("startservice_f \"$@\" sysup=$(nvram get sysup) "
                                  "boot_fails=$(nvram get boot_fails)"),
                           0755)
                     .run("resetbutton")
                     .run("service init_start start")
                     .exec();
        // The first command starts the resetbutton stub so that there is a daemon to stop; the
        // second is the boot itself. A shorter list must end the test here, as commands[1] is read
        // next.
        ASSERT_EQ(r.commands.size(), 2u) << r.sandbox_err;
        EXPECT_EQ(r.commands[1].status, 0);

        std::vector<std::string> steps = start_steps_before_wan;
        steps.push_back(c.radio_step);
        steps.insert(steps.end(), start_steps_after_radio.begin(), start_steps_after_radio.end());
        EXPECT_EQ(lines_with_prefix(r.commands[1].err, "boot step "), steps);

        // sysup turns 1 between the platform's services and the WAN; the failed-boot count is
        // cleared before the user's start-up scripts, which come last.
        EXPECT_EQ(events(r), (std::vector<std::string>{
                                 "marker startservices sysup=0",
                                 "!resetbutton SIGTERM",
                                 "marker startservice_f modules_wait sysup=1 boot_fails=0",
                             }));
        EXPECT_EQ(r.setting("sysup"), "1");
        EXPECT_EQ(r.setting("wl0_lazy_wds"), "1");
        EXPECT_EQ(r.setting("IPTABLES"), "iptables");
        EXPECT_EQ(r.setting("IP6TABLES"), "ip6tables");
        // LED 1 goes from "0" to "1" in all three cases, whatever the radio does.
        EXPECT_EQ(r.file("/etc/leds/1/brightness"), "1");
        for (const char *led : {"29", "30", "31"})
            EXPECT_EQ(r.file(std::string("/etc/leds/") + led + "/brightness"), c.radio_leds) << led;
    }
}

TEST(BootSequence, InitStopKillsTheDhcpClientFirstAndRunsShutdownScriptsLast) {
    // The stopservices script looks for udhcpc itself, so its note tells whether the client was
    // alive at that very moment: a live one would put its pid there, and no match turns into
    // "gone". The second argument of stub_daemon("udhcpc", true) gives the stub that does not
    // react to SIGTERM, which is why no signal line of udhcpc is expected below.
    auto r = Scenario()
                 .setting("console_debug", "1")
                 .setting("rc_shutdown", "marker rc_shutdown")
                 .stub("marker")
                 .stub_daemon("udhcpc", true)
                 .stub_daemon("radio_timer")
                 .stub_daemon("ttraff")
                 .stub_daemon("relayd")
                 .stub_daemon("usteerd")
                 .stub_daemon("ubusd")
                 .stub_daemon("resetbutton")
                 .file("/usr/sbin/stopservices",
                       noting("stopservices udhcpc=$(pgrep -x -r R,S,D,T udhcpc || echo gone)"),
                       0755)
                 .file("/etc/config/K50late", noting("K50late"), 0755)
                 .run(
                     "for d in udhcpc radio_timer ttraff relayd usteerd ubusd resetbutton; do "
                     "$d; done")
                 .run("service init_stop start")
                 .exec();
    ASSERT_EQ(r.commands.size(), 2u) << r.sandbox_err;
    EXPECT_EQ(r.commands[1].status, 0);
    // The last step runs both the K50late script and the rc_shutdown setting, and the markers at
    // the end of the event list show them in that order, after the signals to the daemons.
    EXPECT_EQ(lines_with_prefix(r.commands[1].err, "boot step "),
              (std::vector<std::string>{"stop_radio_timer", "stop_ttraff", "stop_wan",
                                        "stop_stabridge", "stop_bridging", "stop_bridgesif",
                                        "stop_vlantagging", "stop_usteer", "stop_ubus", "stop_lan",
                                        "stop_resetbutton", "stop_ipv6", "start_run_rc_shutdown"}));
    // The DHCP client ignores SIGTERM, yet is gone before anything else runs (a killed one
    // the sandbox's init has not reaped yet is a zombie: not counted).
    EXPECT_EQ(events(r), (std::vector<std::string>{
                             "marker stopservices udhcpc=gone",
                             "!radio_timer SIGTERM",
                             "!ttraff SIGTERM",
                             "!relayd SIGTERM",
                             "!usteerd SIGTERM",
                             "!ubusd SIGTERM",
                             "!resetbutton SIGTERM",
                             "marker K50late",
                             "marker rc_shutdown",
                         }));
}

TEST(BootSequence, InitRestartCopiesTheLazyWdsSetting) {
    // wl0_lazy_wds starts with a value of its own, "0", so the test shows that the copy overwrites
    // a present setting and does not merely fill in an absent one.
    auto r = Scenario()
                 .setting("wl_lazy_wds", "2")
                 .setting("wl0_lazy_wds", "0")
                 .run("service init_restart start")
                 .exec();
    ASSERT_EQ(r.commands.size(), 1u) << r.sandbox_err;
    EXPECT_EQ(r.commands[0].status, 0);
    EXPECT_EQ(r.setting("wl0_lazy_wds"), "2");
}

}  // namespace
