// Network answers that come from the settings and the board file: the bridge of an interface,
// bridge timers, the WAN face, addresses, MTU and queue length, the system MAC, the radios.
// The store and the board file live in a temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>
#include "tests/unit/test_support.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/addr.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/utils.h"
#include "platform/wireless.h"

namespace fs = std::filesystem;

namespace {

class NetSettings : public TempStore {};

TEST_F(NetSettings, BridgeOfAnInterface) {
    nvram_set("bridgesif", "br1>eth1>10 EOP1>eth2 br2>eth2 br3 >eth4 br4>eth5 bad/name>eth6");
    struct Case {
        const char *ifname, *bridge;
    } cases[] = {
        {"eth1", "br1"}, {"eth2", "br2"},  // a tunnel entry is not a bridge
        {"eth3", "br0"},                   // not listed: the LAN bridge
        {"eth4", "br0"},                   // its entry has no bridge field
        {"eth6", "br0"},                   // a bridge field that is no interface name
    };
    for (const Case &c : cases) EXPECT_EQ(getBridge(c.ifname), c.bridge) << c.ifname;
    nvram_set("lan_ifname", "br9");
    EXPECT_EQ(getBridge("eth3"), "br9");
}

TEST_F(NetSettings, BridgeSpanningTreeParameters) {
    nvram_set("bridges", "br1>Off br2>STP>32768>1500>4>10 br3>On>>>x>y");
    EXPECT_EQ(getBridgeSTPType("br1"), "Off");
    EXPECT_EQ(getBridgeSTP("br1"), 0);
    EXPECT_EQ(getBridgeMaxAge("br1"), 20);
    EXPECT_EQ(getBridgeForwardDelay("br1"), 15);
    EXPECT_EQ(getBridgeSTP("br2"), 1);
    EXPECT_EQ(getBridgeMaxAge("br2"), 10);
    EXPECT_EQ(getBridgeForwardDelay("br2"), 4);
    // Unreadable timers fall back to the defaults.
    EXPECT_EQ(getBridgeMaxAge("br3"), 20);
    EXPECT_EQ(getBridgeForwardDelay("br3"), 15);
    // The LAN bridge without an entry follows lan_stp.
    EXPECT_EQ(getBridgeSTP("br0"), 0);
    nvram_set("lan_stp", "1");
    EXPECT_EQ(getBridgeSTPType("br0"), "STP");
    EXPECT_EQ(getBridgeSTP("br7"), 0);
}

TEST_F(NetSettings, WanFaceIsNeverEmpty) {
    struct Case {
        const char *proto, *wan_ifname, *pppifname, *face;
    } cases[] = {
        {"dhcp", "vlan2", "", "vlan2"},
        {"static", "eth1", "", "eth1"},
        {"dhcp", "", "", "br0"},  // no WAN port (client bridge): the LAN bridge
        {"disabled", "vlan2", "", "br0"},
        {"pppoe", "vlan2", "", "ppp0"},
        {"pppoe", "vlan2", "ppp3", "ppp3"},
        {"l2tp", "vlan2", "../x", "ppp0"},
    };
    for (const Case &c : cases) {
        nvram_set("wan_proto", c.proto);
        nvram_set("wan_ifname", c.wan_ifname);
        nvram_set("pppd_pppifname", c.pppifname);
        EXPECT_EQ(safe_get_wan_face(), c.face) << c.proto << " " << c.wan_ifname;
    }
}

TEST_F(NetSettings, StationInterfaceIsTheWanFace) {
    nvram_set("wan_proto", "dhcp");
    nvram_set("wan_ifname", "vlan2");
    nvram_set("wlan0_mode", "sta");
    EXPECT_EQ(getSTA(), nullptr);  // the generic board has no radio
    EXPECT_EQ(safe_get_wan_face(), "vlan2");
    board("radios=2\n");
    nvram_set("wlan1_mode", "wet");
    ASSERT_NE(getSTA(), nullptr);
    EXPECT_STREQ(getSTA(), "wlan0");
    ASSERT_NE(getWET(), nullptr);
    EXPECT_STREQ(getWET(), "wlan1");
    EXPECT_EQ(safe_get_wan_face(), "wlan0");
    nvram_set("wlan0_mode", "ap");
    EXPECT_EQ(getSTA(), nullptr);
}

TEST_F(NetSettings, AddressesFallBackWhenGarbled) {
    // The LAN's fall back to the factory values, as the bridge does.
    EXPECT_EQ(get_lan_ipaddr(), "192.168.1.1");
    EXPECT_EQ(get_lan_netmask(), "255.255.255.0");
    nvram_set("lan_ipaddr", "10.0.0.1");
    nvram_set("lan_netmask", "255.0.0.0");
    EXPECT_EQ(get_lan_ipaddr(), "10.0.0.1");
    EXPECT_EQ(get_lan_netmask(), "255.0.0.0");
    nvram_set("lan_ipaddr", "10.0.0.1; reboot");
    nvram_set("lan_netmask", "255.0.255.0");
    EXPECT_EQ(get_lan_ipaddr(), "192.168.1.1");
    EXPECT_EQ(get_lan_netmask(), "255.255.255.0");

    nvram_set("wan_ipaddr", "203.0.113.5");
    nvram_set("wan_proto", "dhcp");
    EXPECT_EQ(get_wan_ipaddr(), "203.0.113.5");
    nvram_set("wan_proto", "disabled");
    EXPECT_EQ(get_wan_ipaddr(), "0.0.0.0");
}

// The address the LAN bridge is given: a value that would leave it without an address, with
// /0 or with no neighbour falls back to the factory value, named in the log.
TEST_F(NetSettings, LanAddressInUseFallsBackToTheFactoryValues) {
    std::vector<std::string> logged;
    static std::vector<std::string> *sink;
    sink = &logged;
    qx_log_sink(
        [](const char *tag, const char *line) { sink->push_back(std::string(tag) + ": " + line); });
    const std::string kIp =
        "lan: lan_ipaddr is not a host address of the LAN, using the factory 192.168.1.1";
    const std::string kMask =
        "lan: lan_netmask is not a usable LAN netmask, using the factory 255.255.255.0";
    struct Case {
        const char *ipaddr, *netmask, *want_ip, *want_mask;
        bool ip_replaced, mask_replaced;
    } cases[] = {
        {"10.0.0.1", "255.0.0.0", "10.0.0.1", "255.0.0.0", false, false},
        {"172.16.5.9", "255.255.255.254", "172.16.5.9", "255.255.255.254", false, false},  // a /31
        {"192.168.1.1", "", "192.168.1.1", "255.255.255.0", false, true},
        {"", "255.255.255.0", "192.168.1.1", "255.255.255.0", true, false},
        {"garbage", "255.255.255.0", "192.168.1.1", "255.255.255.0", true, false},
        {"0.0.0.0", "255.255.255.0", "192.168.1.1", "255.255.255.0", true, false},
        {"127.0.0.1", "255.0.0.0", "192.168.1.1", "255.0.0.0", true, false},
        {"224.0.0.1", "255.255.255.0", "192.168.1.1", "255.255.255.0", true, false},
        {"255.255.255.255", "255.255.255.0", "192.168.1.1", "255.255.255.0", true, false},
        {"10.1.2.0", "255.255.255.0", "192.168.1.1", "255.255.255.0", true, false},    // network
        {"10.1.2.255", "255.255.255.0", "192.168.1.1", "255.255.255.0", true, false},  // broadcast
        {"10.1.2.3", "0.0.0.0", "10.1.2.3", "255.255.255.0", false, true},
        {"10.1.2.3", "255.0.255.0", "10.1.2.3", "255.255.255.0", false, true},  // not contiguous
        {"10.1.2.3", "255.255.255.255", "10.1.2.3", "255.255.255.0", false, true},
        {"10.1.2.0", "0.0.0.0", "192.168.1.1", "255.255.255.0", true, true},  // the network of /24
    };
    for (const Case &c : cases) {
        nvram_set("lan_ipaddr", c.ipaddr);
        nvram_set("lan_netmask", c.netmask);
        logged.clear();
        LanAddress lan = lan_address_in_use("lan");
        std::string what = std::string(c.ipaddr) + " " + c.netmask;
        EXPECT_EQ(lan.ipaddr, c.want_ip) << what;
        EXPECT_EQ(lan.netmask, c.want_mask) << what;
        EXPECT_EQ(lan.factory_ipaddr, c.ip_replaced) << what;
        EXPECT_EQ(lan.factory_netmask, c.mask_replaced) << what;
        std::vector<std::string> want;
        if (c.ip_replaced) want.push_back(kIp);
        if (c.mask_replaced) want.push_back(kMask);
        EXPECT_EQ(logged, want) << what;
    }
    logged.clear();
    (void)lan_address_in_use();
    EXPECT_TRUE(logged.empty()) << "logged without a tag";
    qx_log_sink(nullptr);
}

TEST_F(NetSettings, MtuAndQueueLength) {
    const char *none = "nosuchif0";
    EXPECT_EQ(getMTU(none), "1500");
    EXPECT_EQ(getTXQ(none), "1000");
    nvram_set("nosuchif0_mtu", "1400");
    nvram_set("nosuchif0_txq", "64");
    EXPECT_EQ(getMTU(none), "1400");
    EXPECT_EQ(getTXQ(none), "64");
    nvram_set("nosuchif0_mtu", "20");  // below what IPv4 needs
    nvram_set("nosuchif0_txq", "1 2");
    EXPECT_EQ(getMTU(none), "1500");
    EXPECT_EQ(getTXQ(none), "1000");
    EXPECT_EQ(get_txqueuelen(none), -1);
}

TEST_F(NetSettings, SystemMac) {
    EXPECT_EQ(getSystemMac(), "");
    nvram_set("et0macaddr", "garbage");
    nvram_set("et0macaddr_safe", "02:10:18:00:00:01");
    EXPECT_EQ(getSystemMac(), "02:10:18:00:00:01");
    nvram_set("et0macaddr", "02:10:18:00:00:07");
    EXPECT_EQ(getSystemMac(), "02:10:18:00:00:07");
}

}  // namespace
