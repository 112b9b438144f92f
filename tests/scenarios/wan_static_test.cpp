// A static WAN on a real port: vlan2's far end is an ISP namespace. The bring-up reaches the same
// state a DHCP lease gives, the teardown leaves nothing of it, and get_wanface / get_wanip answer
// for each kind of protocol.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/scenarios/harness.h"

using scenario::Result;
using scenario::Scenario;

namespace {

const std::string kProbe =
    "echo link=$(ip -br link show vlan2 | awk '{print $2}'); "
    "echo addr=$(ip -4 -o addr show dev vlan2 | awk '{print $4}'); "
    "echo default=$(ip route show default); "
    "echo mac=$(cat /sys/class/net/vlan2/address) mtu=$(cat /sys/class/net/vlan2/mtu) "
    "txqueuelen=$(cat /sys/class/net/vlan2/tx_queue_len); "
    "for n in wanup wan_iface wan_hwaddr wan_get_dns; do echo $n=$(nvram get $n); done; "
    "echo resolv.dnsmasq=$(cat /tmp/resolv.dnsmasq 2>/dev/null); "
    "echo resolv.conf=$(cat /tmp/resolv.conf 2>/dev/null); "
    "echo wanuptime=$(cat /tmp/.wanuptime 2>/dev/null | tr -c -d 0-9 | wc -c | sed 's/^0$/none/;s/^[1-9].*/digits/'); "
    "echo ipup=$(cat /run/ipup.count 2>/dev/null | wc -l); "
    "echo ping=$(busybox ping -c 1 -W 2 10.64.0.1 >/dev/null 2>&1 && echo ok || echo fail)";

TEST(WanStatic, UpAndDownWithoutDhcp) {
    Result r = Scenario()
                   .setting("wan_proto", "static")
                   .setting("wan_ifname", "vlan2")
                   .setting("wan_ipaddr", "10.64.0.7")
                   .setting("wan_netmask", "255.255.255.0")
                   .setting("wan_gateway", "10.64.0.1")
                   .setting("wan_dns", "10.64.0.53")
                   .setting("lan_ifname", "br0")
                   .setting("lan_ipaddr", "192.168.1.1")
                   .setting("lan_netmask", "255.255.255.0")
                   .setting("et0macaddr", "02:10:18:00:00:10")
                   .setting("dnsmasq_enable", "0")
                   .setting("mtu_enable", "1")
                   .setting("wan_mtu", "1400")
                   .setting("vlan2_txq", "500")
                   .file("/etc/config/count.ipup", "#!/bin/sh\necho up >>/run/ipup.count\n", 0755)
                   .stub("gratarp")
                   .run("set -e; ip link add vlan2 type veth peer name isp0; ip netns add isp; "
                        "ip link set isp0 netns isp; ip -n isp addr add 10.64.0.1/24 dev isp0; "
                        "ip -n isp link set isp0 up")
                   .run("service wan_boot start")
                   .run(kProbe)
                   .run("service wan stop; " + kProbe)
                   .exec();
    ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
    ASSERT_EQ(r.commands[0].status, 0) << r.commands[0].err << r.sandbox_err;
    EXPECT_EQ(r.commands[1].status, 0) << r.commands[1].err;
    EXPECT_EQ(r.commands[2].out,
              "link=UP\naddr=10.64.0.7/24\ndefault=default via 10.64.0.1 dev vlan2\n"
              "mac=02:10:18:00:00:11 mtu=1400 txqueuelen=500\nwanup=1\nwan_iface=vlan2\n"
              "wan_hwaddr=02:10:18:00:00:11\nwan_get_dns=\nresolv.dnsmasq=nameserver 10.64.0.53\n"
              "resolv.conf=nameserver 10.64.0.53\nwanuptime=digits\nipup=1\nping=ok\n")
        << r.commands[2].err << r.syslog;
    EXPECT_EQ(r.stub_calls("gratarp"), std::vector<std::string>{"gratarp vlan2"});
    EXPECT_EQ(r.stub_calls("udhcpc"), std::vector<std::string>{});
    EXPECT_NE(r.syslog.find("wan: WAN is up. IP: 10.64.0.7\n"), std::string::npos) << r.syslog;
    EXPECT_EQ(r.commands[3].out,
              "link=DOWN\naddr=10.64.0.7/24\ndefault=\nmac=02:10:18:00:00:11 mtu=1400 txqueuelen=500\n"
              "wanup=0\nwan_iface=vlan2\nwan_hwaddr=02:10:18:00:00:11\nwan_get_dns=\n"
              "resolv.dnsmasq=nameserver 10.64.0.53\nresolv.conf=nameserver 10.64.0.53\n"
              "wanuptime=none\nipup=1\nping=fail\n")
        << r.commands[3].err;
}

TEST(WanStatic, FaceAndAddressQueries) {
    struct Case {
        const char *settings, *face, *ip;
    } cases[] = {
        {"wan_proto=static", "vlan2", "10.64.0.7"},
        {"wan_proto=dhcp", "vlan2", "10.64.0.7"},
        {"wan_proto=pppoe", "ppp0", "10.64.0.7"},
        {"wan_proto=pptp pppd_pppifname=ppp1", "ppp1", "10.64.0.7"},
        {"wan_proto=dhcp wan_ipaddr=garbage", "vlan2", "0.0.0.0"},
        {"wan_proto=disabled", "br0", "0.0.0.0"},
    };
    Scenario s;
    s.setting("wan_ifname", "vlan2").setting("lan_ifname", "br0");
    for (const auto &c : cases)
        s.run(std::string("nvram set wan_ipaddr=10.64.0.7; nvram unset pppd_pppifname; for kv in ") + c.settings +
              "; do nvram set \"$kv\"; done; get_wanface; echo; get_wanip; echo");
    Result r = s.exec();
    ASSERT_EQ(r.commands.size(), std::size(cases)) << r.sandbox_err;
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(r.commands[i].out, std::string(cases[i].face) + "\n" + cases[i].ip + "\n")
            << cases[i].settings << r.commands[i].err;
}

}  // namespace
