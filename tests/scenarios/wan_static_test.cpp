// A static WAN on a real port: vlan2's far end is an ISP namespace. The bring-up reaches the same
// state a DHCP lease gives, the teardown leaves nothing of it, and get_wanface / get_wanip answer
// for each kind of protocol.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/scenarios/harness.h"

using scenario::Result;
using scenario::Scenario;

namespace {

// Brings a WAN port up and down in a sandbox and compares the resulting system state with fixed
// text. A test collects settings, files, stubs and shell commands in a Scenario; exec() then gives
// a Result with each command's status and output, the syslog and the recorded stub calls. Later
// commands see the interfaces and nvram values earlier ones left, so wiring comes first, then the
// service, then the probe. This probe reduces the uptime stamp, which differs between runs, to its
// digit count: 1234 gives 4 and prints digits, while an absent file gives 0 and prints none.
const std::string kProbe =
    "echo link=$(ip -br link show vlan2 | awk '{print $2}'); "
    "echo addr=$(ip -4 -o addr show dev vlan2 | awk '{print $4}'); "
    "echo default=$(ip route show default); "
    "echo mac=$(cat /sys/class/net/vlan2/address) mtu=$(cat /sys/class/net/vlan2/mtu) "
    "txqueuelen=$(cat /sys/class/net/vlan2/tx_queue_len); "
    "for n in wanup wan_iface wan_hwaddr wan_get_dns; do echo $n=$(nvram get $n); done; "
    "echo resolv.dnsmasq=$(cat /tmp/resolv.dnsmasq 2>/dev/null); "
    "echo resolv.conf=$(cat /tmp/resolv.conf 2>/dev/null); "
    "echo wanuptime=$(cat /tmp/.wanuptime 2>/dev/null | tr -c -d 0-9 | wc -c | sed "
    "'s/^0$/none/;s/^[1-9].*/digits/'); "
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
                   .run(
                       "set -e; ip link add vlan2 type veth peer name isp0; ip netns add isp; "
                       "ip link set isp0 netns isp; ip -n isp addr add 10.64.0.1/24 dev isp0; "
                       "ip -n isp link set isp0 up")
                   .run("service wan_boot start")
                   .run(kProbe)
                   .run("service wan stop; " + kProbe)
                   .exec();
    // The count is asserted before indexing, because the checks below read commands[0] to
    // commands[3].
    ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
    // Without the veth pair and the namespace nothing later means anything, so a failed wiring
    // step ends the test here.
    ASSERT_EQ(r.commands[0].status, 0) << r.commands[0].err << r.sandbox_err;
    EXPECT_EQ(r.commands[1].status, 0) << r.commands[1].err;
    EXPECT_EQ(r.commands[2].out,
              "link=UP\naddr=10.64.0.7/24\ndefault=default via 10.64.0.1 dev vlan2\n"
              "mac=02:10:18:00:00:11 mtu=1400 txqueuelen=500\nwanup=1\nwan_iface=vlan2\n"
              "wan_hwaddr=02:10:18:00:00:11\nwan_get_dns=\nresolv.dnsmasq=nameserver 10.64.0.53\n"
              "resolv.conf=nameserver 10.64.0.53\nwanuptime=digits\nipup=1\nping=ok\n")
        << r.commands[2].err << r.syslog;
    // Comparing the whole list also catches a second announcement or one on another interface.
    EXPECT_EQ(r.stub_calls("gratarp"), std::vector<std::string>{"gratarp vlan2"});
    // The calls cover the whole scenario, so this holds for the stop as well as the start.
    EXPECT_EQ(r.stub_calls("udhcpc"), std::vector<std::string>{});
    EXPECT_NE(r.syslog.find("wan: WAN is up. IP: 10.64.0.7\n"), std::string::npos) << r.syslog;
    // Stopping takes down the link, and with it the default route, then clears wanup and the
    // uptime stamp. The address, MAC, MTU, wan_hwaddr and resolver files keep their values. The
    // ipup count is still 1, so the stop did not run that script again.
    EXPECT_EQ(r.commands[3].out,
              "link=DOWN\naddr=10.64.0.7/24\ndefault=\nmac=02:10:18:00:00:11 mtu=1400 "
              "txqueuelen=500\n"
              "wanup=0\nwan_iface=vlan2\nwan_hwaddr=02:10:18:00:00:11\nwan_get_dns=\n"
              "resolv.dnsmasq=nameserver 10.64.0.53\nresolv.conf=nameserver 10.64.0.53\n"
              "wanuptime=none\nipup=1\nping=fail\n")
        << r.commands[3].err;
}

// The bring-up's branches before and around the static address, each from the same port: the
// MTU the interface gets, whose MAC it carries, what wan_done did (default route, wanup, LED 4,
// the clash warning) and what was started instead.
TEST(WanStatic, BringUpVariants) {
    using Settings = std::vector<std::pair<const char *, const char *>>;
    // One row changes the base settings in the loop below and gives the complete expected probe
    // text. An empty ledtool or udhcpc list demands that no such call was made, whereas an empty
    // err list checks nothing.
    struct Case {
        const char *what;
        Settings settings;
        std::string probe;                 // kVariantProbe's output
        std::vector<std::string> ledtool;  // its calls: the clash warning
        std::vector<std::string> udhcpc;
        std::vector<std::string> err;  // lines the bring-up writes to standard error
    };
    // The IPv6 line when native IPv6 is not configured: no global address on br0, accept_ra at 1
    // on vlan2 and no IPv6 default route.
    const std::string v4 = "v6= ra=1 v6default=\n";
    // The text after a completed bring-up with the base gateway. Rows with another gateway, or
    // with no route, spell these lines out themselves.
    const std::string up = "default=default via 10.64.0.1 dev vlan2\nwanup=1\nled4=0\n" + v4;
    const Case cases[] = {
        {"an MTU of 1500 set by hand: the interface takes the one the board gives",
         {{"mtu_enable", "1"}, {"wan_mtu", "1500"}},
         "mtu=1400 mac=wan hw=vlan2 wan_mtu=1500 mtu_enable=1\n" + up,
         {},
         {},
         {}},
        {"automatic MTU: wan_mtu becomes 1500, the interface again the board's",
         {{"mtu_enable", "0"}, {"wan_mtu", "1300"}},
         "mtu=1400 mac=wan hw=vlan2 wan_mtu=1500 mtu_enable=0\n" + up,
         {},
         {},
         {}},
        // (Below 1280 the kernel takes IPv6 off the port: no accept_ra.)
        {"an MTU below the floor",
         {{"mtu_enable", "1"}, {"wan_mtu", "200"}},
         "mtu=576 mac=wan hw=vlan2 wan_mtu=576 mtu_enable=1\ndefault=default via 10.64.0.1 dev "
         "vlan2\n"
         "wanup=1\nled4=0\nv6= ra= v6default=\n",
         {},
         {},
         {}},
        {"WAN and LAN in one network: the clash is signalled",
         {{"wan_ipaddr", "192.168.1.7"},
          {"wan_netmask", "255.255.0.0"},
          {"wan_gateway", "192.168.1.254"}},
         "mtu=1400 mac=wan hw=vlan2 wan_mtu=1500 mtu_enable=0\n"
         "default=default via 192.168.1.254 dev vlan2\nwanup=1\nled4=0\n" +
             v4,
         {"ledtool 5"},
         {},
         {}},
        {"test mode: the port is set up, the completion skipped",
         {{"wan_testmode", "1"}},
         "mtu=1400 mac=wan hw=vlan2 wan_mtu=1500 mtu_enable=0\ndefault=\nwanup=\nled4=\n" + v4,
         {},
         {},
         {"[SERVICE WAN] testmode\n", "[WAN IF] testmode: skipping wan_done\n"}},
        {"the router as a bridge (WAN face = LAN bridge): MAC and MTU left alone, completion at "
         "once",
         {{"lan_ifname", "vlan2"}},
         "mtu=1500 mac=own hw=vlan2 wan_mtu= mtu_enable=0\ndefault=\nwanup=1\nled4=0\n" + v4,
         {},
         {},
         {}},
        {"the bridge also the second WAN: a DHCP client on it instead",
         {{"lan_ifname", "vlan2"}, {"wan_ifname2", "vlan2"}},
         "mtu=1500 mac=own hw=none wan_mtu= mtu_enable=0\ndefault=\nwanup=\nled4=\n" + v4,
         {},
         {"udhcpc -i vlan2 -p /var/run/udhcpc.pid -s /tmp/dhcpc -B -O routes -O msstaticroutes -O "
          "staticroutes"},
         {}},
        {"WAN off: the LAN bridge is the face, no route, no clash test, LED 4 stays on",
         {{"wan_proto", "disabled"}, {"wan_ipaddr", "192.168.1.7"}},
         "mtu=1500 mac=own hw=br0 wan_mtu= mtu_enable=0\ndefault=\nwanup=1\nled4=1\n" + v4,
         {},
         {},
         {}},
        {"native IPv6 from a prefix without length: the LAN gets its ::1/64, the face the default",
         {{"ipv6_enable", "1"}, {"ipv6_typ", "ipv6native"}, {"ipv6_prefix", "2001:db8:1:2::"}},
         "mtu=1400 mac=wan hw=vlan2 wan_mtu=1500 mtu_enable=0\n"
         "default=default via 10.64.0.1 dev vlan2\nwanup=1\nled4=0\n"
         "v6=2001:db8:1:2::1/64 ra=2 v6default=default dev vlan2 metric 2048\n",
         {},
         {},
         {}},
    };
    // hw: whose MAC wan_hwaddr holds; mac: whether vlan2 carries the WAN MAC (et0macaddr + 1).
    const std::string kVariantProbe =
        "echo mtu=$(cat /sys/class/net/vlan2/mtu) "
        "mac=$(grep -qx 02:10:18:00:00:11 /sys/class/net/vlan2/address && echo wan || echo own) "
        "hw=$(h=$(nvram get wan_hwaddr); for i in vlan2 br0; do grep -qix \"$h\" "
        "/sys/class/net/$i/address && "
        "echo $i && break; done; [ -n \"$h\" ] || echo none) "
        "wan_mtu=$(nvram get wan_mtu) mtu_enable=$(nvram get mtu_enable); "
        "echo default=$(ip route show default); echo wanup=$(nvram get wanup); "
        "echo led4=$(cat /etc/leds/4/brightness); "
        "echo v6=$(ip -6 -o addr show dev br0 scope global | awk '{print $4}') "
        "ra=$(cat /proc/sys/net/ipv6/conf/vlan2/accept_ra) v6default=$(ip -6 route show default | "
        "cut -d' ' -f1-5)";
    // A new Scenario for each row keeps interfaces, nvram values and stub logs from reaching the
    // next one.
    for (const Case &c : cases) {
        Scenario s;
        // The brightness file starts empty so that an untouched LED can be told from one that was
        // written. No wan_dns or wan_mtu is given, so a wan_mtu in the probe comes from the row or
        // from the service.
        s.setting("wan_proto", "static")
            .setting("wan_ifname", "vlan2")
            .setting("wan_ipaddr", "10.64.0.7")
            .setting("wan_netmask", "255.255.255.0")
            .setting("wan_gateway", "10.64.0.1")
            .setting("lan_ifname", "br0")
            .setting("lan_ipaddr", "192.168.1.1")
            .setting("lan_netmask", "255.255.255.0")
            .setting("et0macaddr", "02:10:18:00:00:10")
            .setting("dnsmasq_enable", "0")
            .setting("mtu_enable", "0")
            .setting("vlan2_mtu", "1400")
            .board("led.4=/etc/leds/4\n")
            .file("/etc/leds/4/brightness", "")
            .stub("gratarp");
        // Row settings go in after the base, so a row can replace a base value, as the bridge rows
        // do with lan_ifname.
        for (const auto &[name, value] : c.settings) s.setting(name, value);
        // No ping is made here, so the far end can stay in the same namespace; it is set up only
        // to give vlan2 a carrier. The bridge must exist beforehand because the service and the
        // probe both use br0.
        Result r = s.run(
                        "set -e; ip link add vlan2 type veth peer name isp0; ip link set isp0 up; "
                        "ip link add br0 type bridge")
                       .run("service wan_boot start")
                       .run(kVariantProbe)
                       .exec();
        ASSERT_EQ(r.commands.size(), 3u) << c.what << r.sandbox_err;
        ASSERT_EQ(r.commands[0].status, 0) << c.what << r.commands[0].err << r.sandbox_err;
        EXPECT_EQ(r.commands[1].status, 0) << c.what << r.commands[1].err;
        EXPECT_EQ(r.commands[2].out, c.probe) << c.what << "\n" << r.commands[1].err << r.syslog;
        EXPECT_EQ(r.stub_calls("ledtool"), c.ledtool) << c.what;
        EXPECT_EQ(r.stub_calls("udhcpc"), c.udhcpc) << c.what;
        // Each line is searched for on its own, so other output on standard error does not fail
        // the row.
        for (const std::string &line : c.err)
            EXPECT_NE(r.commands[1].err.find(line), std::string::npos)
                << c.what << r.commands[1].err;
        // The "up" line belongs to a completion of a WAN that is not off.
        bool up_logged = r.syslog.find("wan: WAN is up. IP: ") != std::string::npos;
        // led4=0 in the expected text marks a completed WAN. Test mode and the DHCP bridge row
        // have an empty led4 and WAN off has 1, so those three must not log the line.
        EXPECT_EQ(up_logged, c.probe.find("led4=0") != std::string::npos) << c.what << r.syslog;
    }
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
    // The rows share one nvram, so the address and pppd_pppifname are reset first; otherwise ppp1
    // or garbage would carry over into later rows. The row's words come afterwards and can
    // override the address. The shell splits them at spaces, so "wan_proto=pptp
    // pppd_pppifname=ppp1" becomes two nvram set calls. Each echo ends the line after a tool's
    // output.
    for (const auto &c : cases)
        s.run(std::string("nvram set wan_ipaddr=10.64.0.7; nvram unset pppd_pppifname; for kv "
                          "in ") +
              c.settings + "; do nvram set \"$kv\"; done; get_wanface; echo; get_wanip; echo");
    Result r = s.exec();
    // Each row queued exactly one command, so equal sizes let the loop use one index for both.
    ASSERT_EQ(r.commands.size(), std::size(cases)) << r.sandbox_err;
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(r.commands[i].out, std::string(cases[i].face) + "\n" + cases[i].ip + "\n")
            << cases[i].settings << r.commands[i].err;
}

}  // namespace
