// The rules of the WAN bring-up that depend only on settings: MTU, the WAN MAC and the
// WAN/LAN address clash.
#include <gtest/gtest.h>

#include <string>

#include "platform/nvram.h"
#include "tests/unit/test_support.h"
#include "wan/wan.h"

namespace {

TEST(WanRules, MtuByProtocol) {
    struct Case {
        const char *proto;
        bool enable;
        int mtu;
        int want_mtu;
        bool want_enable;
    } cases[] = {
        // PPPoE turns the manual MTU on at 1492 the first time, then keeps it in 576..1492.
        {"pppoe", false, 1500, 1492, true},
        {"pppoe", false, 0, 1492, true},
        {"pppoe_dual", true, 1500, 1492, true},
        {"pppoe", true, 1400, 1400, true},
        {"pppoe", true, 100, 576, true},
        // PPTP and L2TP are bounded whatever mtu_enable says.
        {"pptp", true, 1500, 1460, true},
        {"l2tp", false, 1500, 1460, false},
        {"pptp", false, 0, 1200, false},
        {"l2tp", true, 1300, 1300, true},
        // Everything else: 1500 unless set by hand, and then at least 576 with no upper bound.
        {"dhcp", false, 1400, 1500, false},
        {"static", true, 1400, 1400, true},
        {"dhcp", true, 0, 576, true},
        {"disabled", true, 9000, 9000, true},
    };
    for (const auto &c : cases) {
        WanMtu m = wan_mtu_rule(c.proto, c.enable, c.mtu);
        EXPECT_EQ(m.mtu, c.want_mtu) << c.proto << " " << c.enable << " " << c.mtu;
        EXPECT_EQ(m.mtu_enable, c.want_enable) << c.proto << " " << c.enable << " " << c.mtu;
    }
}

TEST(WanRules, AddressClash) {
    struct Case {
        const char *wan, *wan_mask, *lan, *lan_mask;
        bool clash;
    } cases[] = {
        {"10.64.0.120", "255.255.255.0", "192.168.1.1", "255.255.255.0", false},
        {"192.168.1.77", "255.255.255.0", "192.168.1.1", "255.255.255.0", true},
        // Either netmask decides: a wide WAN network covers the LAN, or a wide LAN the WAN.
        {"192.168.0.5", "255.255.0.0", "192.168.1.1", "255.255.255.0", true},
        {"192.168.7.5", "255.255.255.0", "192.168.1.1", "255.255.0.0", true},
        {"192.168.7.5", "255.255.255.0", "192.168.1.1", "255.255.255.0", false},
        {"10.64.0.120", "", "192.168.1.1", "255.255.255.0", false},
        {"not-an-address", "255.255.255.0", "192.168.1.1", "255.255.255.0", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wan_lan_clash(c.wan, c.wan_mask, c.lan, c.lan_mask), c.clash)
            << c.wan << "/" << c.wan_mask << " " << c.lan << "/" << c.lan_mask;
}

class WanHwaddr : public TempStore {
  protected:
    void SetUp() override {
        TempStore::SetUp();
        nvram_set("et0macaddr", "02:10:18:00:00:10");
        nvram_set("wan_proto", "dhcp");
    }
};

TEST_F(WanHwaddr, ClonedAddressWins) {
    nvram_set("mac_clone_enable", "1");
    nvram_set("def_hwaddr", "02:11:22:33:44:55");
    EXPECT_EQ(choose_wan_hwaddr("vlan2"), "02:11:22:33:44:55");
    // An all-zero or empty clone counts as none.
    for (const char *none : {"00:00:00:00:00:00", ""}) {
        nvram_set("def_hwaddr", none);
        EXPECT_EQ(choose_wan_hwaddr("vlan2"), "02:10:18:00:00:11") << none;
    }
    nvram_set("def_hwaddr", "02:11:22:33:44:55");
    nvram_set("mac_clone_enable", "0");
    EXPECT_EQ(choose_wan_hwaddr("vlan2"), "02:10:18:00:00:11");
}

TEST_F(WanHwaddr, WithAStationInterface) {
    board("radios=1\n");
    nvram_set("wlan0_mode", "sta");
    struct Case {
        const char *ifname, *proto, *brand, *port_swap, *et1, *mac;
    } cases[] = {
        // The WAN runs elsewhere than the station: the ordinary WAN MAC.
        {"vlan2", "dhcp", "", "0", "", "02:10:18:00:00:11"},
        // On the station itself, or under a tunnel protocol: port swap, board, system MAC + 2.
        {"wlan0", "dhcp", "", "0", "", "02:10:18:00:00:12"},
        {"vlan2", "pppoe", "", "0", "", "02:10:18:00:00:12"},
        {"wlan0", "dhcp", "", "1", "02:10:18:00:00:80", "02:10:18:00:00:82"},
        {"wlan0", "dhcp", "", "1", "", "02:10:18:00:00:13"},
        {"wlan0", "dhcp", "48409", "0", "", "02:10:18:00:00:99"},
    };
    nvram_set("pci/1/1/macaddr", "02:10:18:00:00:99");
    for (const auto &c : cases) {
        board(std::string("radios=1\n") + (*c.brand ? std::string("brand=") + c.brand + "\n" : ""));
        nvram_set("wan_proto", c.proto);
        nvram_set("port_swap", c.port_swap);
        nvram_set("et1macaddr", c.et1);
        EXPECT_EQ(choose_wan_hwaddr(c.ifname), c.mac)
            << c.ifname << " " << c.proto << " " << c.brand << " " << c.port_swap << " " << c.et1;
    }
}

}  // namespace
