// Factory values: planting the defaults table, the web credentials, the completed DHCP start
// address and the limits chosen by memory size, on a store in a temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>
#include "tests/unit/test_support.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/nvram.h"
#include "platform/utils.h"
#include "system/system.h"

namespace {

namespace fs = std::filesystem;

// Runs the factory-value code on a temporary store: each test plants or clears settings, calls one
// routine and reads the result back. The shared table stands for the platform's defaults, and the
// board's own values are laid over it. The flag passed to plant_factory_defaults decides whether
// existing values are overwritten, and the radio count decides which wl settings are planted.
// Tests with several cases clear the store or replace the board data between them, so no case sees
// what the last one left.
class Defaults : public TempStore {};

// The pair of nulls ends the table. lan_ifname differs from the board's value to show which one
// wins, and wl10_ssid begins like wl1_ to catch a loose prefix match.
constexpr nvram_tuple table[] = {
    {"lan_ipaddr", "192.168.1.1"},
    {"lan_ifname", "eth9"},
    {"wl0_ssid", "r0"},
    {"wl1_ssid", "r1"},
    {"wl2_ssid", "r2"},
    {"wl10_ssid", "r10"},
    {"dhcp_start", "100"},
    {nullptr, nullptr},
};

TEST_F(Defaults, FullRestorePlantsEverythingAndTheBoardOverrides) {
    // The flag true makes a full restore, so this value must be replaced by the table's 100.
    nvram_set("dhcp_start", "150");
    plant_factory_defaults(table, true, 3);
    EXPECT_STREQ(nvram_safe_get("dhcp_start"), "100");
    // The board's own table wins over the platform's.
    EXPECT_STREQ(nvram_safe_get("lan_ifname"), "br0");
    // This name and the wan names below are not in the table, so their values come from the board.
    EXPECT_STREQ(nvram_safe_get("lan_ifnames"), "vlan1 vlan2 ra0 ba0");
    for (const char *name : {"wan_ifname", "wan_ifname2", "wan_default", "wan_ifnames"})
        EXPECT_STREQ(nvram_safe_get(name), "vlan2") << name;
    for (const char *name : {"wl0_ssid", "wl1_ssid", "wl2_ssid", "wl10_ssid"})
        EXPECT_TRUE(nvram_exists(name)) << name;
}

TEST_F(Defaults, OnlyMissingValuesArePlantedOtherwise) {
    nvram_set("dhcp_start", "150");
    nvram_set("lan_ifname", "br7");
    nvram_set("lan_ipaddr", "");  // empty is a value
    // With false, a name that exists keeps its value, even an empty one. The board follows the
    // same rule: br7 stays, while the missing wan_ifname is planted.
    plant_factory_defaults(table, false, 3);
    EXPECT_STREQ(nvram_safe_get("dhcp_start"), "150");
    EXPECT_STREQ(nvram_safe_get("lan_ifname"), "br7");
    EXPECT_STREQ(nvram_safe_get("lan_ipaddr"), "");
    EXPECT_STREQ(nvram_safe_get("wan_ifname"), "vlan2");
    EXPECT_STREQ(nvram_safe_get("wl0_ssid"), "r0");
}

TEST_F(Defaults, SettingsOfMissingRadiosAreNotPlanted) {
    // The count covers radios from wl0 up, so 2 admits wl1 but not wl2. wl0_ssid is planted even
    // for 0 radios.
    struct Case {
        int radios;
        bool wl1, wl2;
    } cases[] = {{0, false, false}, {1, false, false}, {2, true, false}, {3, true, true}};
    for (const Case &c : cases) {
        nvram_clear();
        plant_factory_defaults(table, true, c.radios);
        EXPECT_EQ(nvram_exists("wl1_ssid") != 0, c.wl1) << c.radios << " radios";
        EXPECT_EQ(nvram_exists("wl2_ssid") != 0, c.wl2) << c.radios << " radios";
        EXPECT_TRUE(nvram_exists("wl0_ssid"));
        EXPECT_TRUE(nvram_exists("wl10_ssid")) << "wl10_ is not the second radio";
    }
    // What the store already holds stays, radio or not.
    nvram_clear();
    // One radio means wl1 values are not planted, but that must not remove a value already in the
    // store.
    nvram_set("wl1_ssid", "mine");
    plant_factory_defaults(table, false, 1);
    EXPECT_STREQ(nvram_safe_get("wl1_ssid"), "mine");
}

TEST_F(Defaults, WebCredentials) {
    std::string user = factory_http_username(), pass = factory_http_passwd();
    // "$1$" is the prefix of an MD5 crypt hash, and the cases below use it to tell a hashed value
    // from plain text.
    ASSERT_TRUE(user.starts_with("$1$") && pass.starts_with("$1$"));
    ASSERT_NE(user, pass);
    struct Case {
        const char *username, *passwd;  // null: absent
        std::string want_user, want_pass;
    } cases[] = {
        {nullptr, nullptr, user, pass},
        {"", "", user, pass},
        {"admin", "admin", user, pass},
        // A password the administrator set survives a plain-text user name.
        {"admin", "$1$abc$mine", user, "$1$abc$mine"},
        {"$1$x$someone", "$1$x$theirs", "$1$x$someone", "$1$x$theirs"},
        {"$1$x$someone", "", "$1$x$someone", ""},
    };
    // The user name decides. Without the prefix it is replaced, and the password too unless that
    // has the prefix. With the prefix both stay as they are, even an empty password.
    for (const Case &c : cases) {
        nvram_clear();
        // A null leaves the name out of the store, which is a different case from storing an empty
        // string.
        if (c.username) nvram_set("http_username", c.username);
        if (c.passwd) nvram_set("http_passwd", c.passwd);
        plant_factory_credentials();
        EXPECT_EQ(nvram_safe_get("http_username"), c.want_user)
            << (c.username ? c.username : "(absent)");
        EXPECT_EQ(nvram_safe_get("http_passwd"), c.want_pass)
            << (c.username ? c.username : "(absent)");
    }
}

TEST(DhcpStart, OnlyTheLastNumberIsCompleted) {
    struct Case {
        const char *start, *lan, *out;
    } cases[] = {
        {"100", "192.168.1.1", "192.168.1.100"},
        {"5", "10.0.3.1", "10.0.3.5"},
        {"192.168.1.100", "10.0.0.1", "192.168.1.100"},
        {"1.2", "10.0.0.1", "1.2"},
        {"", "192.168.1.1", ""},
        {"256", "192.168.1.1", "256"},
        {"abc", "192.168.1.1", "abc"},
        {"100", "not an address", "100"},
    };
    for (const Case &c : cases) EXPECT_EQ(complete_dhcp_start(c.start, c.lan), c.out) << c.start;
}

// The upper limit starts just above 512 MiB: 536870913 bytes give 65536, while exactly 536870912
// give 32768. The lower step falls between 64 MiB, which gives 4096, and 100 MiB, which gives
// 32768.
TEST_F(Defaults, ConnectionLimitByFreeMemory) {
    struct Case {
        const char *board;
        const char *limit;
    } cases[] = {
        {"mem_free=1073741824\n", "65536"}, {"mem_free=536870913\n", "65536"},
        {"mem_free=536870912\n", "32768"},  {"mem_free=104857600\n", "32768"},
        {"mem_free=67108864\n", "4096"},    {"mem_free=0\n", "4096"},
    };
    for (const Case &c : cases) {
        board(c.board);
        EXPECT_EQ(conntrack_max_default(), c.limit) << c.board;
    }
}

TEST_F(Defaults, BootCountIsClearedOnlyWhenSet) {
    // With the counter absent, the call must not create it; a stored 3 below becomes 0.
    start_reset_bootfails();
    EXPECT_EQ(nvram_get("boot_fails"), nullptr);
    nvram_set("boot_fails", "3");
    start_reset_bootfails();
    EXPECT_STREQ(nvram_safe_get("boot_fails"), "0");
}

}  // namespace
