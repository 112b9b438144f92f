// Extra bridges, bridge ports and VLAN sub-interfaces on real interfaces, and the getbridge and
// setportprio routines. This kernel has no 802.1Q: the sub-interface commands (vconfig, and ip
// for 802.1ad) are checked as recorded command lines.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/scenarios/harness.h"

using scenario::Result;
using scenario::Scenario;

namespace {

// Ports eth5..eth8 with their far ends up, so they can carry a bridge.
constexpr const char *kPorts =
    "set -e; for p in eth5 eth6 eth7 eth8; do ip link add $p type veth peer name $p-peer; "
    "ip link set $p-peer up; done";

// sysfs of a bridge: stp_state priority forward_delay max_age address operstate-independent up.
std::string bridge_state(const std::string &br) {
    std::string d = "/sys/class/net/" + br + "/bridge/";
    return "echo " + br + ": $(cat " + d + "stp_state " + d + "priority " + d + "forward_delay " +
           d + "max_age /sys/class/net/" + br + "/address) $(ip -o link show " + br +
           " | grep -o '[<,]UP[,>]' | tr -d '<,>')";
}

std::string port_state(const std::string &port) {
    std::string d = "/sys/class/net/" + port + "/brport/";
    return "echo " + port + ": $(basename $(readlink /sys/class/net/" + port +
           "/master) 2>/dev/null) $(cat " + d + "priority " + d + "hairpin_mode " + d +
           "path_cost 2>/dev/null)";
}

TEST(Bridging, CreatesEachWellFormedEntry) {
    // The ifconfig program only records: the bridges come up and go down through the platform.
    Result r = Scenario()
                   .stub("ifconfig")
                   .setting("bridges", "br1>STP>4096>1400>4>10 br3 bad/x>On br2>Off br4>On>x")
                   .setting("lan_hwaddr", "02:00:00:00:00:10")
                   .setting("br2_hwaddr", "02:00:00:00:00:22")
                   .run("service bridging start")
                   .run(bridge_state("br1") + "; " + bridge_state("br2") +
                        "; ls /sys/class/net | grep -c -e '^br3$' -e '^br4$' -e '^bad'")
                   .run("service bridging stop")
                   .run("ls /sys/class/net | grep -c '^br'")
                   .exec();
    ASSERT_EQ(r.commands.size(), 4u);
    EXPECT_EQ(r.commands[1].out,
              "br1: 1 4096 400 1000 02:00:00:00:00:10 UP\n"
              "br2: 0 32768 1500 2000 02:00:00:00:00:22 UP\n"
              "0\n");
    EXPECT_EQ(r.setting("br1_mtu"), "1400");
    EXPECT_FALSE(r.has_setting("br2_mtu"));
    EXPECT_EQ(r.commands[3].out, "0\n");
    EXPECT_NE(r.syslog.find("malformed bridges entry"), std::string::npos) << r.syslog;
    EXPECT_EQ(r.stub_calls("ifconfig"), std::vector<std::string>{});
}

TEST(Bridging, Br0AlwaysTakesTheLanMac) {
    Result r = Scenario()
                   .setting("bridges", "br0>Off")
                   .setting("lan_hwaddr", "02:00:00:00:00:10")
                   .setting("br0_hwaddr", "02:00:00:00:00:99")
                   .run("service bridging start")
                   .run("cat /sys/class/net/br0/address")
                   .exec();
    ASSERT_EQ(r.commands.size(), 2u);
    EXPECT_EQ(r.commands[1].out, "02:00:00:00:00:10\n");
}

TEST(Bridging, PortsJoinAndLeave) {
    Result r = Scenario()
                   .setting("bridgesif",
                            "br1>eth5>10>1>0>30 br1>eth6 br1>eth7>x EOP1>eth8 br1 br1>eth8>>>>50")
                   .run(kPorts)
                   .run("ip link add br1 type bridge")
                   .run("service bridgesif start")
                   .run(port_state("eth5") + "; " + port_state("eth6") + "; " + port_state("eth7") +
                        "; " + port_state("eth8"))
                   .run("service bridgesif stop")
                   .run("ls /sys/class/net/br1/brif | wc -l")
                   .exec();
    ASSERT_EQ(r.commands.size(), 6u);
    // A malformed entry is skipped; the entries after it still apply.
    EXPECT_EQ(r.commands[3].out,
              "eth5: br1 10 1 30\n"
              "eth6: br1 32 0 2\n"
              "eth7:\n"
              "eth8: br1 32 0 50\n");
    EXPECT_EQ(r.commands[5].out, "0\n");
}

TEST(Bridging, GetBridgeAndSetPortPrio) {
    Result r = Scenario()
                   .setting("bridgesif", "br1>eth5>10>1>0>30 br1>eth6>3")
                   .run(kPorts)
                   .run("ip link add br2 type bridge && ip link set eth5 master br2")
                   .run("getbridge eth5")
                   .run("getbridge eth9")
                   .run("getbridge")
                   .run("setportprio br2 eth5")  // the entry names br1: br2 is what counts
                   .run(port_state("eth5"))
                   .run("setportprio br2")
                   .exec();
    ASSERT_EQ(r.commands.size(), 8u);
    EXPECT_EQ(r.commands[2].out, "br1\n");
    EXPECT_EQ(r.commands[2].status, 0);
    EXPECT_EQ(r.commands[3].out, "br0\n");
    EXPECT_EQ(r.commands[4].err, "syntax: getbridge [ifname]\n");
    EXPECT_EQ(r.commands[4].out, "");
    EXPECT_EQ(r.commands[4].status, 255);
    EXPECT_EQ(r.commands[5].status, 0);
    EXPECT_EQ(r.commands[6].out, "eth5: br2 10 1 30\n");
    EXPECT_EQ(r.commands[7].err, "syntax: setportprio [bridge] [ifname]\n");
    EXPECT_EQ(r.commands[7].status, 255);
}

TEST(VlanTagging, SubInterfaceCommands) {
    // The sub-interfaces named like the entries' exist for stop to find them; they are veths
    // made with the real ip (by its path, past the recording stub).
    Result r = Scenario()
                   .setting("vlan_tags",
                            "eth0>10 eth0>20>3>1 eth0>30>>7 eth0>x eth1>40>5>0 abcdefghijkl>100")
                   .setting("eth1.40_bridged", "0")
                   .setting("eth1.40_ipaddr", "10.4.0.1")
                   .setting("eth1.40_netmask", "255.255.255.0")
                   .stub("ip")
                   .stub("ifconfig")
                   .run("service vlantagging start")
                   .run(
                       "/usr/sbin/ip link add eth0.10 type veth peer name p10 && "
                       "/usr/sbin/ip link add eth0.20 type veth peer name p20 && "
                       "/usr/sbin/ip link add eth0.30 type veth peer name p30")
                   .run("service vlantagging stop")
                   .exec();
    ASSERT_EQ(r.commands.size(), 3u);
    std::string map3, map0, map5;
    for (int n = 0; n < 8; n++) map3 += " " + std::to_string(n) + ":3";
    std::string expected =
        "ip link add link eth0 name eth0.20 type vlan proto 802.1ad id 20 egress-qos-map" + map3 +
        "\nifconfig eth0.20 0.0.0.0 up\n";
    for (const auto &[parent, vid, prio] :
         {std::tuple{"eth0", "10", "0"}, std::tuple{"eth1", "40", "5"}}) {
        std::string sub = std::string(parent) + "." + vid;
        expected += "vconfig set_name_type DEV_PLUS_VID_NO_PAD\n";
        expected += std::string("vconfig add ") + parent + " " + vid + "\n";
        for (int n = 0; n < 8; n++)
            expected += "vconfig set_egress_map " + sub + " " + std::to_string(n) + " " + prio +
                        "\n";
        expected += sub == "eth0.10" ? "ifconfig eth0.10 0.0.0.0 up\n"
                                     : "ifconfig eth1.40 10.4.0.1 netmask 255.255.255.0 up\n";
    }
    // Stop removes only what exists (eth1.40 does not); eth0.30's type is neither 0 nor 1.
    expected +=
        "vconfig set_name_type DEV_PLUS_VID_NO_PAD\n"
        "vconfig rem eth0.10\n"
        "ip link delete eth0.20\n";
    EXPECT_EQ(r.stub_log, expected);
}

}  // namespace
