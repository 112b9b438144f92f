// Readers of the bridges, bridgesif and vlan_tags entries, host names, and the WAN MAC.
#include <gtest/gtest.h>

#include <unistd.h>
#include "tests/unit/test_support.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lan/lan_ops.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/resolv.h"
#include "platform/utils.h"

namespace fs = std::filesystem;

namespace {

// Feeds entry texts split by '>' to the bridge, port and VLAN readers and checks both the fields
// they give and the texts they refuse. A result is tested for presence before its fields are read,
// since a refused entry has none. Host names are checked as plain text, while the WAN MAC test
// works through settings and a board text that it sets again for each case.
TEST(LanEntries, Bridges) {
    auto e = parse_bridge_entry("br1>STP");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "br1");
    EXPECT_TRUE(e->stp);
    EXPECT_FALSE(e->has_prio_field);
    EXPECT_EQ(e->prio, "");
    EXPECT_EQ(e->mtu, "");
    EXPECT_EQ(e->forward_delay, 15);
    EXPECT_EQ(e->max_age, 20);

    e = parse_bridge_entry("br2>Off>4096>1400>4>6");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->stp);
    EXPECT_TRUE(e->has_prio_field);
    EXPECT_EQ(e->prio, "4096");
    EXPECT_EQ(e->mtu, "1400");
    EXPECT_EQ(e->forward_delay, 4);
    EXPECT_EQ(e->max_age, 6);

    // An empty priority field still counts as present (it decides whether the MTU is stored).
    e = parse_bridge_entry("br3>On>>1400");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->has_prio_field);
    EXPECT_EQ(e->prio, "");
    EXPECT_EQ(e->mtu, "1400");

    // Later fields may be missing or empty, but the name and the spanning tree field must both be
    // there, so "br1>" fails while "br3>On>>1400" passes. The last name has 16 characters, one
    // more than an interface name may hold.
    for (const char *bad : {"", "br1", ">STP", "br1>", "bad/name>On", "br1>On>high",
                            "br1>On>>9000000", "br1>On>>>x", "br1>On>>>>-1", "abcdefghijklmnop>On"})
        EXPECT_FALSE(parse_bridge_entry(bad)) << bad;
}

TEST(LanEntries, BridgePorts) {
    auto e = parse_port_entry("br1>eth1");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->bridge, "br1");
    EXPECT_EQ(e->ifname, "eth1");
    EXPECT_FALSE(e->prio || e->hairpin || e->stp || e->cost);

    e = parse_port_entry("br1>eth1>5>1>0>100");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->prio, 5);
    EXPECT_EQ(e->hairpin, 1);
    EXPECT_EQ(e->stp, 0);
    EXPECT_EQ(e->cost, 100);

    e = parse_port_entry("br1>eth1>>>>7");  // only the cost given
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->prio || e->hairpin || e->stp);
    EXPECT_EQ(e->cost, 7);

    EXPECT_TRUE(parse_port_entry("EOP3>eth1"));  // kept, so callers can pass tunnels over

    // A hairpin of 2 and a cost of 0 are out of range. Digits followed by other text, as in 1x,
    // refuse the whole entry instead of being cut to 1.
    for (const char *bad : {"br1", "br1>", ">eth1", "br1>../x", "br/1>eth1", "br1>eth1>x",
                            "br1>eth1>1>2", "br1>eth1>1>1>1>0", "br1>eth1>1>1>1>1x"})
        EXPECT_FALSE(parse_port_entry(bad)) << bad;
}

TEST(LanEntries, VlanTags) {
    struct Case {
        const char *entry, *sub, *prio;
        VlanType type;
    } cases[] = {
        {"eth0>10", "eth0.10", "0", VlanType::dot1q},
        {"eth0>10>5>0", "eth0.10", "5", VlanType::dot1q},
        {"eth0>20>3>1", "eth0.20", "3", VlanType::dot1ad},
        {"eth0>30>>2", "eth0.30", "0", VlanType::other},
        {"eth0>0040>05", "eth0.40", "5", VlanType::dot1q},  // the name the kernel gives it
    };
    // Numbers are rewritten without leading zeros, so 0040 and 05 give eth0.40 and priority 5. A
    // missing or empty priority becomes 0, and a missing type means dot1q.
    for (const Case &c : cases) {
        auto e = parse_vlan_entry(c.entry);
        ASSERT_TRUE(e) << c.entry;
        EXPECT_EQ(e->sub, c.sub);
        EXPECT_EQ(e->prio, c.prio);
        EXPECT_EQ(e->type, c.type) << c.entry;
    }
    for (const char *bad :
         {"eth0", "eth0>", ">10", "eth0>4095", "eth0>x", "eth0>10>8", "eth0>10>1;", "a/b>10",
          "abcdefghijkl>100"})  // the sub-interface name would be 16 bytes
        EXPECT_FALSE(parse_vlan_entry(bad)) << bad;
}

TEST(LanEntries, ServiceTagCommandMapsEveryPriority) {
    auto e = parse_vlan_entry("eth1>100>6>1");
    ASSERT_TRUE(e);
    // The map pairs each kernel priority from 0 to 7 with the entry's priority 6, so a packet with
    // any of those eight leaves with 6 in its tag.
    EXPECT_EQ(dot1ad_add_command(*e),
              (std::vector<std::string>{
                  "ip",   "link", "add",   "link",    "eth1", "name", "eth1.100",
                  "type", "vlan", "proto", "802.1ad", "id",   "100",  "egress-qos-map",
                  "0:6",  "1:6",  "2:6",   "3:6",     "4:6",  "5:6",  "6:6",
                  "7:6"}));
}

TEST(LanEntries, HostNames) {
    for (const char *good : {"gw", "gw.lan", "my-router_1", "localhost"})
        EXPECT_TRUE(valid_hostname(good)) << good;
    for (const char *bad : {"", "gw\tx", "gw\nevil", "a b", "gw;reboot", "x\"y", "\xc3\xa9"})
        EXPECT_FALSE(valid_hostname(bad)) << bad;
    EXPECT_FALSE(valid_hostname(std::string(254, 'a')));
}

class WanMac : public TempStore {};

TEST_F(WanMac, FromTheSystemMac) {
    // Starting from a system MAC ending in 10, a dhcp WAN takes the next one, 11, while a disabled
    // WAN and the 48409 board keep 10. With port_swap on, the result is et1macaddr plus one, 80 to
    // 81, or 12, two above the system MAC, when et1macaddr is empty.
    struct Case {
        const char *brand, *proto, *port_swap, *et1, *mac;
    } cases[] = {
        {"", "dhcp", "0", "", "02:10:18:00:00:11"},
        {"", "disabled", "0", "", "02:10:18:00:00:10"},
        {"48409", "dhcp", "0", "", "02:10:18:00:00:10"},
        {"", "dhcp", "1", "", "02:10:18:00:00:12"},
        {"", "dhcp", "1", "02:10:18:00:00:80", "02:10:18:00:00:81"},
    };
    nvram_set("et0macaddr", "02:10:18:00:00:10");
    for (const Case &c : cases) {
        board(*c.brand ? std::string("brand=") + c.brand + "\n" : "");
        nvram_set("wan_proto", c.proto);
        nvram_set("port_swap", c.port_swap);
        nvram_set("et1macaddr", c.et1);
        EXPECT_EQ(compute_wan_hwaddr(), c.mac) << c.brand << " " << c.proto << " " << c.port_swap;
    }
    // Without a system MAC only port_swap's et1macaddr gives one.
    nvram_unset("et0macaddr");
    // Relies on the last row having left port_swap at 1 and et1macaddr ending in 80, hence 81.
    EXPECT_EQ(compute_wan_hwaddr(), "02:10:18:00:00:81");
    nvram_set("port_swap", "0");
    EXPECT_EQ(compute_wan_hwaddr(), "");
}

}  // namespace
