// Factory values at boot, a factory reset on request, and a store of an old layout, in the
// sandbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/scenarios/harness.h"

using scenario::Scenario;

namespace {

// Runs the same restore command against four starting stores. Three things lead to a full restore:
// sv_restore_defaults set to 1, a product_name of INSPECTION, or no router_name at all. With
// router_name there and the flag at 0, the command only fills gaps and converts old values. The
// expectations below either pick their value by c.full or hold in both modes.
TEST(RestoreDefaults, FullRestoreOrOnlyWhatIsMissing) {
    struct Case {
        // Set before the settings common to all cases, so even the empty map starts from a store
        // with content; what it lacks is router_name.
        std::map<std::string, std::string> given;
        bool full;
    } cases[] = {
        {{{"router_name", "mine"}, {"sv_restore_defaults", "0"}}, false},
        {{{"router_name", "mine"}, {"sv_restore_defaults", "1"}}, true},
        {{{"router_name", "mine"}, {"product_name", "INSPECTION"}}, true},
        {{}, true},  // never set up
    };
    for (const Case &c : cases) {
        // A new sandbox for each case, since a restore rewrites the very settings the next case
        // has to start from.
        Scenario s;
        for (const auto &[name, value] : c.given) s.setting(name, value);
        auto r = s.setting("custom", "mine")
                     .setting("lan_ipaddr", "10.0.0.1")
                     .setting("lan_ifname", "br9")
                     .setting("dhcp_start", "100")
                     .setting("clkfreq", "800,400,200")
                     .setting("wanup", "1")
                     .setting("lan_dhcpaddr", "10.0.0.99")
                     .setting("sw_cpuport", "6")
                     .setting("ppp_username_1", "old")
                     .stub("marker")
                     .file("/etc/config/plant.pf", "#!/bin/sh\nmarker pf\n", 0755)
                     .run("service restore_defaults start")
                     .exec();
        SCOPED_TRACE(c.full ? "full restore" : "missing values only");
        ASSERT_EQ(r.commands.size(), 1u) << r.sandbox_err;
        EXPECT_EQ(r.commands[0].status, 0);
        // The executable .pf hook runs exactly once, whether or not the user's settings are
        // dropped.
        EXPECT_EQ(r.stub_calls("marker"), (std::vector<std::string>{"marker pf"}));
        EXPECT_EQ(r.has_setting("custom"), !c.full);
        EXPECT_EQ(r.has_setting("ppp_username_1"), !c.full);
        // Only the INSPECTION case sets this. Its removal uses up the trigger, which would
        // otherwise ask for a full restore again at the next boot.
        EXPECT_FALSE(r.has_setting("product_name"));
        EXPECT_EQ(r.setting("lan_ipaddr"), c.full ? "192.168.1.1" : "10.0.0.1");
        EXPECT_EQ(r.setting("lan_ifname"), c.full ? "br0" : "br9");
        // Only the last number of the range start: completed from the LAN address.
        if (!c.full) {
            EXPECT_EQ(r.setting("dhcp_start"), "10.0.0.100");
        }
        EXPECT_EQ(r.setting("router_name"), c.full ? "router" : "mine");
        // Cleared after a request of 1, and written even where the case left it unset, so one
        // request gives one full restore.
        EXPECT_EQ(r.setting("sv_restore_defaults"), "0");
        EXPECT_EQ(r.setting("sw_cpuport"), "6") << "a hardware fact";
        // Without a full restore the first number of clkfreq is carried over: 800,400,200 gives
        // 800.
        EXPECT_EQ(r.setting("overclocking"), c.full ? "" : "800");
        // Run-time state of the previous boot is reset either way.
        EXPECT_EQ(r.setting("wanup"), "0");
        EXPECT_EQ(r.setting("sysup"), "0");
        EXPECT_FALSE(r.has_setting("lan_dhcpaddr"));
        EXPECT_EQ(r.setting("os_version"), "63020");
        EXPECT_EQ(r.setting("os_date"), "Dec 10 2025");
        // No case gives credentials, so both come from the restore. Only the $1$ prefix of an MD5
        // crypt string is compared, not the rest.
        EXPECT_TRUE(r.setting("http_username").starts_with("$1$"));
        EXPECT_TRUE(r.setting("http_passwd").starts_with("$1$"));
    }
}

// Values that already start with $1$ must pass through a restore unchanged. The second command
// then puts a plain user name in the store and restores again: the name has to come out in $1$
// form, while the password beside it stays as it was through both runs.
TEST(RestoreDefaults, CredentialsTheAdministratorSetStay) {
    auto r = Scenario()
                 .setting("router_name", "mine")
                 .setting("http_username", "$1$ab$user")
                 .setting("http_passwd", "$1$ab$pass")
                 .run("service restore_defaults start")
                 .run(
                     "nvram set http_username=admin; service restore_defaults start; "
                     "nvram get http_passwd")
                 .exec();
    ASSERT_EQ(r.commands.size(), 2u) << r.sandbox_err;
    EXPECT_EQ(r.commands[1].out, "$1$ab$pass\n");
    EXPECT_NE(r.setting("http_username"), "admin");
    EXPECT_TRUE(r.setting("http_username").starts_with("$1$"));
}

// An installed style is kept, and an unknown one becomes elegant. That is also the first of the
// three folders by name, so this test cannot tell a fixed fallback from the first in sorted order.
TEST(RestoreDefaults, WebStyleFallback) {
    struct Case {
        const char *style, *result;
    } cases[] = {{"missing", "elegant"}, {"zeta", "zeta"}, {"pwc", "pwc"}};
    for (const Case &c : cases) {
        auto r = Scenario()
                     .setting("router_name", "mine")
                     .setting("router_style", c.style)
                     .file("/www/style/pwc/style.css", "")
                     .file("/www/style/elegant/style.css", "")
                     .file("/www/style/zeta/style.css", "")
                     .run("service restore_defaults start")
                     .exec();
        ASSERT_EQ(r.commands.size(), 1u) << r.sandbox_err;
        EXPECT_EQ(r.setting("router_style"), c.result) << c.style;
    }
}

TEST(FactoryReset, DefaultsOnRequest) {
    // Removing /tmp/nvram makes the second command read the copy on flash, so its output shows
    // what the reset committed and not just what the volatile store held.
    auto r = Scenario()
                 .setting("custom", "mine")
                 .setting("lan_ifname", "br9")
                 .setting("et0macaddr", "02:11:22:33:44:55")
                 .run("service defaults start")
                 .run("rm -rf /tmp/nvram; nvram get router_name; nvram get custom")
                 .exec();
    ASSERT_EQ(r.commands.size(), 2u) << r.sandbox_err;
    EXPECT_EQ(r.commands[0].err, "restore nvram to defaults\n");
    // On flash, complete: the factory table with the board's own values.
    EXPECT_EQ(r.commands[1].out, "router\n");
    EXPECT_FALSE(r.has_setting("custom"));
    EXPECT_EQ(r.setting("lan_ifname"), "br0");
    EXPECT_EQ(r.setting("nvram_ver"), "13");
    EXPECT_EQ(r.setting("et0macaddr"), "02:11:22:33:44:55");
}

// Reads name=value lines into a map; a repeated name keeps its last value. A file that cannot be
// opened gives an empty map and no error, so the caller has to check for that.
std::map<std::string, std::string> read_fixture(const std::string &path) {
    std::map<std::string, std::string> settings;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // The first equals sign ends the name, so a value may contain more of them.
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string value;
        for (size_t i = eq + 1; i < line.size(); i++) {
            // A backslash followed by n becomes a newline, and before another character it yields
            // that character. Skipping both at once matters: two backslashes and an n give one
            // backslash and an n, not a newline. A lone backslash at the end of the line is kept.
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[i + 1] == 'n' ? '\n' : line[i + 1];
                i++;
            } else {
                value += line[i];
            }
        }
        settings[line.substr(0, eq)] = value;
    }
    return settings;
}

// An old store through the settings part of a boot, then a second boot that finds nothing to do.
TEST(OldLayout, MigratedOnceAtBoot) {
    // Found relative to this source file, so the source tree must be reachable at run time under
    // the path the compiler was given.
    auto old = read_fixture(std::filesystem::path(__FILE__).parent_path() /
                            "../fixtures/boot/layout_v4.txt");
    ASSERT_FALSE(old.empty());
    Scenario s;
    for (const auto &[name, value] : old) s.setting(name, value);
    auto r = s.run("service nvram start; service restore_defaults start")
                 .run(
                     "nvram show > /tmp/first; service nvram start; nvram show > /tmp/second; "
                     "cmp -s /tmp/first /tmp/second && echo unchanged")
                 .exec();
    ASSERT_EQ(r.commands.size(), 2u) << r.sandbox_err;
    // Printed only if cmp finds the two dumps identical, so a migration step that changes its own
    // result on a second run fails here.
    EXPECT_EQ(r.commands[1].out, "unchanged\n");
    const std::pair<const char *, const char *> expected[] = {
        {"nvram_ver", "13"},
        {"wlan0_ssid", "home"},
        {"lan_dns", "192.168.1.53"},
        {"svqos_macs", "00:11:22:33:44:55 100 200 laptop 0 0 | AA:BB:CC:DD:EE:FF 1 2 phone 5 0 |"},
        {"svqos_ips", "192.168.1.10 100 200 0 0 | 192.168.1.11 1 2 3 4 |"},
        {"bridgesif", "br1>wlan0>63>0>1>100 br0>wlan1.1>10>1>0>50"},
        {"static_route",
         "10.0.0.0:255.0.0.0:192.168.1.2:1:wlan0: 172.16.0.0:255.255.0.0:0.0.0.0:0:br0:"},
        {"rc_startup", "#!/bin/sh\nifconfig ath0 up"},
        {"router_name", "oldrouter"},
    };
    for (const auto &[name, value] : expected) EXPECT_EQ(r.setting(name), value) << name;
    // Migration removes the old names as well. The ath0 inside rc_startup above is text of the
    // user's script and is expected unchanged.
    EXPECT_FALSE(r.has_setting("ath0_ssid"));
    EXPECT_FALSE(r.has_setting("port2vlans"));
}

}  // namespace
