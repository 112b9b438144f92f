// The failed-boot counter in the sandbox: five boots that never complete wipe the settings and
// reboot through the init process (the sandbox's own pid 1, which survives the signal).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/scenarios/harness.h"

using scenario::Scenario;

namespace {

// The wipe: traced, so that the commit and the signal to pid 1 show in their order; the
// process is ended once it sleeps after the signal.
constexpr const char *traced_wipe =
    "strace -f -o /tmp/trace -e trace=rename,kill service check_bootfails start "
    ">/dev/null 2>&1 & tracer=$!; "
    "for i in $(seq 100); do grep -q 'kill(1' /tmp/trace 2>/dev/null && break; sleep 0.05; done; "
    "sleep 0.2; kill $(awk '/kill\\(1/ {print $1}' /tmp/trace) $tracer; "
    "grep -o 'rename(.*/etc/nvram/[a-z]*\"\\|kill(1, SIGTERM)' /tmp/trace";

// What the next boot sees: the volatile store is gone, the flash copy is loaded.
constexpr const char *reboot = "rm -rf /tmp/nvram";

// Four runs of check_bootfails count up, and the traced fifth run does the wipe. Removing
// /tmp/nvram then stands for the power cycle, so the last run sees only what reached flash. The
// traced command prints just the matching parts of the strace log. Its rename pattern stops at the
// closing quote of the target path, which is why the expected text lacks the final parenthesis.
TEST(BootFails, FiveIncompleteBootsWipeTheSettings) {
    auto r = Scenario()
                 .setting("lan_ipaddr", "10.1.1.1")
                 .setting("custom", "gone after the wipe")
                 .setting("sw_wan", "5")
                 .run(
                     "for i in 1 2 3 4; do service check_bootfails start; "
                     "nvram get boot_fails; done")
                 .run(traced_wipe)
                 .run(reboot)
                 .run("service check_bootfails start; nvram get boot_fails")
                 .exec();
    ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
    // No boot in the loop is reported as complete, so each run finds the count of the one before
    // and adds one.
    EXPECT_EQ(scenario::split_lines(r.commands[0].out),
              (std::vector<std::string>{"1", "2", "3", "4"}));
    // The wipe reached flash before the init process was told to reboot.
    EXPECT_EQ(scenario::split_lines(r.commands[1].out),
              (std::vector<std::string>{"rename(\"/etc/nvram/settings.new\", "
                                        "\"/etc/nvram/settings\"",
                                        "kill(1, SIGTERM)"}));
    // 6 lies past the limit of 5 and marks a boot that follows a wipe. The check leaves it as it
    // is, so a router that still fails is not wiped and rebooted again and again.
    EXPECT_EQ(r.commands[3].out, "6\n");
    // The full log is compared, so the order of the messages and the single wipe are checked
    // together.
    EXPECT_EQ(r.syslog,
              "init: no previous bootfails detected! (all ok)\n"
              "init: boot failed 1 times, will reset after 5 attempts\n"
              "init: boot failed 2 times, will reset after 5 attempts\n"
              "init: boot failed 3 times, will reset after 5 attempts\n"
              "init: boot failed 4 times, will reset after 5 attempts\n"
              "init: boot failed 5 times, do reset and reboot\n"
              "init: boot still failed after reset. hopeless. do not alter count anymore\n");
    EXPECT_EQ(r.setting("boot_fails"), "6");
    EXPECT_EQ(r.setting("boot_last_fail"), "6");
    // A setting the user added has no reason to survive, unlike sw_wan below.
    EXPECT_FALSE(r.has_setting("custom"));
    EXPECT_FALSE(r.has_setting("lan_ipaddr")) << "kept only with boot_fail_keepip";
    EXPECT_EQ(r.setting("sw_wan"), "5") << "a hardware fact";
    // The radios are switched off under both naming schemes, wlanN and wlN; the first and the last
    // index are sampled here.
    for (const char *radio : {"wlan0_net_mode", "wl0_net_mode", "wlan3_net_mode", "wl3_net_mode"})
        EXPECT_EQ(r.setting(radio), "disabled") << radio;
}

// Starts with the count already at 5, so the first run wipes at once. The rows show that
// boot_fail_open 1 leaves the radios alone and that boot_fail_keepip keeps the address for both 1
// and 2.
TEST(BootFails, WhatTheWipeKeepsSurvivesTheNextBoot) {
    struct Case {
        const char *open, *keepip;
        bool radios_off, address_kept;
    } cases[] = {{"0", "0", true, false}, {"1", "1", false, true}, {"0", "2", true, true}};
    for (const Case &c : cases) {
        // Adds the row's two settings to any failure message, as all rows share the same lines.
        SCOPED_TRACE(std::string("boot_fail_open ") + c.open + ", boot_fail_keepip " + c.keepip);
        // The three services run in this order for a reason: the store is loaded from flash,
        // restore_defaults fills in factory values, and then the count is checked. Whatever the
        // wipe kept or wrote must not be overwritten by the second step.
        auto r = Scenario()
                     .setting("boot_fails", "5")
                     .setting("boot_fail_open", c.open)
                     .setting("boot_fail_keepip", c.keepip)
                     .setting("lan_ipaddr", "10.1.1.1")
                     .setting("lan_netmask", "255.255.0.0")
                     .setting("lan_gateway", "10.1.0.254")
                     .run(traced_wipe)
                     .run(reboot)
                     // The settings part of the next boot, then the count as the boot begins.
                     .run(
                         "service nvram start; service restore_defaults start; "
                         "service check_bootfails start")
                     .exec();
        ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
        EXPECT_EQ(r.setting("boot_fails"), "6");
        EXPECT_EQ(r.setting("nvram_ver"), "13");
        EXPECT_EQ(r.setting("lan_ifname"), "br0") << "factory values are planted";
        // Compares two truth values, so with the radios left alone anything but "disabled" passes.
        // wlan1 and wl2 are indices that the test above does not sample.
        EXPECT_EQ(r.setting("wlan1_net_mode") == "disabled", c.radios_off);
        EXPECT_EQ(r.setting("wl2_net_mode") == "disabled", c.radios_off);
        if (c.address_kept) {
            EXPECT_EQ(r.setting("lan_ipaddr"), "10.1.1.1");
            EXPECT_EQ(r.setting("lan_netmask"), "255.255.0.0");
            EXPECT_EQ(r.setting("lan_gateway"), "10.1.0.254");
        } else {
            // Only the old address is ruled out, because the factory defaults may have planted
            // another one.
            EXPECT_NE(r.setting("lan_ipaddr"), "10.1.1.1");
        }
    }
}

// The count goes from 3 to 4 at the start of a boot, to 0 when reset_bootfails reports it
// complete, and to 1 at the next start. Without that reset, normal boots would add up to a wipe.
TEST(BootFails, CompletedBootClearsTheCount) {
    auto r = Scenario()
                 .setting("boot_fails", "3")
                 .run("service check_bootfails start; nvram get boot_fails")
                 .run("service reset_bootfails start; nvram get boot_fails")
                 .run("service check_bootfails start; nvram get boot_fails")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[0].out, "4\n");
    EXPECT_EQ(r.commands[1].out, "0\n");
    EXPECT_EQ(r.commands[2].out, "1\n");
}

// The count stands at 5, where the check would otherwise wipe the settings. With no_bootfails set
// it must succeed without touching the count or any other setting.
TEST(BootFails, SwitchedOff) {
    auto r = Scenario()
                 .setting("no_bootfails", "1")
                 .setting("boot_fails", "5")
                 .setting("custom", "stays")
                 .run("service check_bootfails start")
                 .exec();
    ASSERT_EQ(r.commands.size(), 1u) << r.sandbox_err;
    EXPECT_EQ(r.commands[0].status, 0);
    EXPECT_EQ(r.setting("boot_fails"), "5");
    EXPECT_EQ(r.setting("custom"), "stays");
    // Not even the usual "no previous bootfails" line is logged.
    EXPECT_EQ(r.syslog, "");
}

}  // namespace
