// LAN bring-up on real interfaces: the generic board's switch ports are veth pairs named as the
// firmware names them (vlan1 LAN, vlan2 WAN), their far ends in a client namespace, and br0 is
// checked with ip, bridge and sysfs after `service lan start` / `stop`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "tests/scenarios/harness.h"

using scenario::Result;
using scenario::Scenario;

namespace {

// The ports as the switch driver leaves them: up, the LAN port's far end a client at .50.
constexpr const char *kPorts =
    "set -e; ip link add vlan1 type veth peer name lan-peer; "
    "ip link add vlan2 type veth peer name wan-peer; ip link set vlan1 up; ip link set vlan2 up; "
    "ip link set wan-peer up; ip netns add client; ip link set lan-peer netns client; "
    "ip -n client link set lan-peer up; ip -n client addr add 192.168.1.50/24 dev lan-peer";

// What start_lan leaves on br0, read from the kernel.
constexpr const char *kState =
    "echo members: $(ls /sys/class/net/br0/brif); "
    "echo stp: $(cat /sys/class/net/br0/bridge/stp_state) "
    "$(cat /sys/class/net/br0/bridge/forward_delay) $(cat /sys/class/net/br0/bridge/max_age); "
    "echo mac: $(cat /sys/class/net/br0/address); "
    "echo addr: $(ip -4 -o addr show dev br0 | awk '{print $4}'); "
    "echo flags: $(ip -o link show br0 | sed 's/.*<\\([^>]*\\)>.*/\\1/'); "
    "ip route show table main";

// The ping starts in the client namespace, so it succeeds only if vlan1, the bridge and its
// address work together. Its output is dropped and the exit status is the result; -W 3 limits the
// wait for an answer to three seconds.
constexpr const char *kPing = "ip netns exec client busybox ping -c 1 -W 3 192.168.1.1 >/dev/null";

// Common start of the LAN tests. The port setup is the first run(), so commands[0] is always
// kPorts and a test's own commands count from 1. A test may set one of these settings again
// afterwards, and its later value is the one that counts.
Scenario lan_case() {
    Scenario s;
    s.setting("lan_ipaddr", "192.168.1.1")
        .setting("lan_netmask", "255.255.255.0")
        .setting("lan_gateway", "0.0.0.0")
        .setting("wan_proto", "dhcp")
        .setting("wan_gateway", "0.0.0.0")
        .stub("gratarp")
        .stub("event")
        .run(kPorts);
    return s;
}

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string &text) {
    size_t end = text.find_last_not_of("\n");
    // Only newlines at the end are cut; spaces and inner newlines stay. For "vlan1\n" the last
    // other character is at index 4, so five characters are kept. Text that is empty or all
    // newlines gives npos and becomes "".
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

TEST(LanBringUp, BridgeWithMembersAddressAndRoutes) {
    Result r = lan_case()
                   .setting("wan_hostname", "gw")
                   .setting("lan_domain", "lan")
                   .collect("/tmp/hosts")
                   .run("service lan start")
                   .run(kState)
                   .run("ip -d link show br0; bridge link show")
                   .run(kPing)
                   .run("cat /sys/class/net/vlan1/address")
                   .exec();
    // The commands are 0 port setup, 1 start, 2 kState, 3 link details, 4 ping and 5 the MAC of
    // vlan1. Inserting a run() shifts the indices used below.
    ASSERT_EQ(r.commands.size(), 6u);
    ASSERT_EQ(r.commands[0].status, 0) << r.commands[0].err << r.sandbox_err;
    const std::string &state = r.commands[2].out;
    EXPECT_NE(state.find("members: vlan1\n"), std::string::npos) << state;  // vlan2 is the WAN
    // The kernel reports these times in hundredths of a second: STP is off, the forward delay is
    // 15 s and the maximum age 20 s.
    EXPECT_NE(state.find("stp: 0 1500 2000\n"), std::string::npos) << state;
    EXPECT_NE(state.find("addr: 192.168.1.1/24\n"), std::string::npos) << state;
    EXPECT_NE(state.find("192.168.1.0/24 dev br0 proto kernel scope link src 192.168.1.1"),
              std::string::npos)
        << state;
    // The kernel keeps its own loopback routes in the local table, so this entry in the main table
    // has to be added by the bring-up. The matched text has no "proto kernel", unlike the LAN
    // route above.
    EXPECT_NE(state.find("127.0.0.0/8 dev lo scope link"), std::string::npos) << state;
    EXPECT_EQ(state.find("default"), std::string::npos) << state;  // lan_gateway 0.0.0.0
    // The match covers the whole flag list, from the label to the newline, so an additional flag
    // fails it too. LOWER_UP means the bridge has carrier, which it gets from vlan1 and its live
    // far end.
    EXPECT_NE(state.find("flags: BROADCAST,MULTICAST,PROMISC,UP,LOWER_UP\n"), std::string::npos)
        << state;

    const std::string &links = r.commands[3].out;
    EXPECT_NE(links.find("bridge forward_delay 1500 hello_time 200 max_age 2000"),
              std::string::npos);
    // The other end of the pair is in the client namespace, so ip prints its index ("@if" and a
    // number) instead of a name.
    EXPECT_NE(links.find("vlan1@if"), std::string::npos);
    // With STP off a port forwards at once instead of waiting out the 15 s delay, and the ping
    // that follows depends on that.
    EXPECT_NE(links.find("master br0 state forwarding"), std::string::npos) << links;
    EXPECT_EQ(links.find("vlan2"), std::string::npos) << links;
    EXPECT_EQ(r.commands[4].status, 0) << "the LAN client cannot reach 192.168.1.1";

    // The bridge keeps the MAC it took from its first member, recorded as the LAN MAC.
    std::string port_mac = trimmed(r.commands[5].out);
    // sysfs prints MAC addresses in lower case, while the setting may hold capitals, so it is
    // lowered before the comparison.
    EXPECT_EQ(lower(r.setting("lan_hwaddr")), port_mac);
    EXPECT_NE(state.find("mac: " + port_mac + "\n"), std::string::npos) << state;
    EXPECT_EQ(r.setting("et0macaddr"), r.setting("lan_hwaddr"));  // no eth2 here

    EXPECT_EQ(r.setting("lan_ifname"), "br0");
    EXPECT_EQ(r.setting("wan_ifname"), "vlan2");
    EXPECT_EQ(r.setting("wan_ifnames"), "vlan2");
    // This list names candidates, not members: vlan2 is in it although it serves as the WAN, and
    // ra0 and ba0 are in it although the port setup creates no such interfaces.
    EXPECT_EQ(r.setting("lan_ifnames"), "vlan1 vlan2 ra0 ba0");
    // The setting must exist with an empty value, which is not the same as being absent, as
    // wan_hwaddr is below.
    EXPECT_TRUE(r.has_setting("sta_ifname"));
    EXPECT_EQ(r.setting("sta_ifname"), "");
    EXPECT_FALSE(r.has_setting("wan_hwaddr"));  // only with a station interface
    EXPECT_EQ(r.setting("net.ipv4.neigh.default.gc_interval"), "120");
    EXPECT_EQ(r.stub_calls("gratarp"), (std::vector<std::string>{"gratarp br0"}));
    EXPECT_EQ(r.file("/tmp/hosts"), "127.0.0.1\tlocalhost\n192.168.1.1\tgw\n192.168.1.1\tgw.lan\n");
}

// Three starts must give the same state: on a fresh system, on top of a running LAN, and after a
// stop. kState is compared as a whole, so a doubled route or a changed MAC would show.
TEST(LanBringUp, RepeatAndStopRestart) {
    Result r = lan_case()
                   .run("service lan start")
                   .run(kState)
                   .run("service lan start")
                   .run(kState)
                   .run("service lan stop")
                   .run("test -e /sys/class/net/br0 && echo br0 left; ip -o link show vlan1")
                   .run("service lan start")
                   .run(kState)
                   .run(kPing)
                   .exec();
    ASSERT_EQ(r.commands.size(), 10u);
    const std::string &first = r.commands[2].out;
    EXPECT_NE(first.find("members: vlan1\n"), std::string::npos) << first;
    EXPECT_EQ(r.commands[4].out, first);
    const std::string &stopped = r.commands[6].out;
    // The command prints "br0 left" if the bridge survived, and the link line of vlan1 would say
    // "master br0" if it were still a member. Either one trips these checks.
    EXPECT_EQ(stopped.find("br0"), std::string::npos) << stopped;
    EXPECT_EQ(stopped.find("master"), std::string::npos) << stopped;
    // stop_lan took vlan1 down; starting again must give the same working LAN.
    EXPECT_EQ(r.commands[8].out, first);
    EXPECT_EQ(r.commands[9].status, 0) << "the LAN client cannot reach 192.168.1.1 after a restart";
}

// A LAN address or netmask the bridge cannot use (none, /0, a broadcast address) gives br0 the
// factory address instead: the LAN client still reaches the router, the log names the setting,
// and the user's value stays in the store.
TEST(LanBringUp, UnusableAddressFallsBackToTheFactoryAddress) {
    const std::string ip =
        "lan: lan_ipaddr is not a host address of the LAN, using the factory 192.168.1.1\n";
    const std::string mask =
        "lan: lan_netmask is not a usable LAN netmask, using the factory 255.255.255.0\n";
    // The rows cover an address of zero, one with an octet above 255, the broadcast address of the
    // /24, a zero netmask, and a netmask whose one bits are not contiguous.
    struct Case {
        const char *ipaddr, *netmask;
        std::string logged;
    } cases[] = {
        {"0.0.0.0", "255.255.255.0", ip},       {"192.168.1.300", "255.255.255.0", ip},
        {"192.168.1.255", "255.255.255.0", ip}, {"192.168.1.1", "0.0.0.0", mask},
        {"192.168.1.1", "255.0.255.0", mask},
    };
    for (const Case &c : cases) {
        Result r = lan_case()
                       .setting("lan_ipaddr", c.ipaddr)
                       .setting("lan_netmask", c.netmask)
                       .run("service lan start")
                       .run("ip -4 -o addr show dev br0 | awk '{print $4}'")
                       .run(kPing)
                       .exec();
        std::string what = std::string(c.ipaddr) + " " + c.netmask;
        ASSERT_EQ(r.commands.size(), 4u) << what << r.sandbox_err;
        // In every row br0 ends up with the factory pair, so kPing can use its fixed target and
        // the client at .50 stays in the same subnet.
        EXPECT_EQ(r.commands[2].out, "192.168.1.1/24\n") << what;
        EXPECT_EQ(r.commands[3].status, 0) << what << ": the LAN client cannot reach 192.168.1.1";
        EXPECT_NE(r.syslog.find(c.logged), std::string::npos) << what << "\n" << r.syslog;
        // The fallback applies to the interface only. Writing it back to the store would lose what
        // the user entered.
        EXPECT_EQ(r.setting("lan_ipaddr"), c.ipaddr);
        EXPECT_EQ(r.setting("lan_netmask"), c.netmask);
    }
}

TEST(LanBringUp, CommitsOnlyWhenInterfaceNamesChange) {
    // The commit may land after the service command returns, so this polls the folder up to ten
    // times at 0.3 s, about three seconds in all, and then prints the number of entries.
    constexpr const char *kWaitCommit =
        "for i in 1 2 3 4 5 6 7 8 9 10; do [ -n \"$(ls -A /etc/nvram 2>/dev/null)\" ] && break; "
        "sleep 0.3; done; ls -A /etc/nvram 2>/dev/null | wc -l";
    Result changed = lan_case().run("service lan start").run(kWaitCommit).exec();
    ASSERT_EQ(changed.commands.size(), 3u);
    EXPECT_NE(trimmed(changed.commands[2].out), "0")
        << "the new interface names were not committed";

    // These three names equal what the bring-up works out, so nothing counts as changed.
    // wan_ifnames is not preset, and filling it in does not cause a commit by itself. An absent
    // commit cannot be polled for, so the command waits a fixed second before it counts.
    Result same = lan_case()
                      .setting("lan_ifname", "br0")
                      .setting("wan_ifname", "vlan2")
                      .setting("lan_ifnames", "vlan1 vlan2 ra0 ba0")
                      .run("service lan start")
                      .run("sleep 1; ls -A /etc/nvram 2>/dev/null | wc -l")
                      .exec();
    ASSERT_EQ(same.commands.size(), 3u);
    EXPECT_EQ(trimmed(same.commands[2].out), "0");
}

// The WAN port is taken out of the candidate list and the rest go on the bridge. By default that
// is vlan2; wan_ifname2 moves the role to vlan1, so the two swap places; with wan_proto disabled
// no port is taken and both WAN names become empty.
TEST(LanBringUp, WanPortChoice) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> settings;
        const char *members, *wan_ifname;
    } cases[] = {
        {{}, "vlan1", "vlan2"},
        {{{"wan_proto", "disabled"}}, "vlan1 vlan2", ""},  // no WAN: both ports on the LAN
        {{{"wan_ifname2", "vlan1"}}, "vlan2", "vlan1"},
    };
    for (const Case &c : cases) {
        Scenario s = lan_case();
        // These come after the defaults of lan_case, so a row can replace its wan_proto of "dhcp".
        for (const auto &[name, value] : c.settings) s.setting(name, value);
        Result r = s.run("service lan start").run("echo $(ls /sys/class/net/br0/brif)").exec();
        ASSERT_EQ(r.commands.size(), 3u);
        EXPECT_EQ(trimmed(r.commands[2].out), c.members) << c.wan_ifname;
        EXPECT_EQ(r.setting("wan_ifname"), c.wan_ifname);
        EXPECT_EQ(r.setting("wan_ifnames"), c.wan_ifname);
    }
}

TEST(LanBringUp, RoutedMembersKeepTheirOwnAddress) {
    // The sandbox refuses SIOCSIFTXQLEN (the kernel checks it against the initial namespace),
    // so the ifconfig program is recorded here instead of run; addresses and MACs are real.
    Result r = lan_case()
                   .stub("ifconfig")
                   .setting("wan_proto", "disabled")
                   .setting("vlan1_bridged", "0")
                   .setting("vlan1_ipaddr", "10.9.0.1")
                   .setting("vlan1_netmask", "255.255.255.0")
                   .setting("vlan1_hwaddr", "02:00:00:00:00:01")
                   .setting("vlan1_mtu", "1400")
                   .setting("vlan1_txq", "200")
                   .setting("vlan2_bridged", "0")  // no MAC, no address of its own
                   .run("cat /sys/class/net/vlan2/address")
                   .run("service lan start")
                   .run("echo members: $(ls /sys/class/net/br0/brif)")
                   .run(
                       "ip -o -4 addr show dev vlan1 | awk '{print $4}'; "
                       "cat /sys/class/net/vlan1/address /sys/class/net/vlan2/address; "
                       "ip -o -4 addr show dev vlan2 | wc -l")
                   .exec();
    // Command 1 reads the MAC of vlan2 before the start at command 2, so that command 4 can show
    // it is unchanged.
    ASSERT_EQ(r.commands.size(), 5u);
    EXPECT_EQ(r.commands[3].out, "members:\n");
    std::string vlan2_mac = trimmed(r.commands[1].out);
    // vlan1 has its configured address and MAC. vlan2 has neither setting, so it keeps its MAC and
    // the final count of IPv4 addresses is 0.
    EXPECT_EQ(r.commands[4].out, "10.9.0.1/24\n02:00:00:00:00:01\n" + vlan2_mac + "\n0\n");
    // The full call list is compared, so order and repeats matter. vlan1 uses its own MTU and
    // queue length, 1400 and 200, while vlan2 has no such settings and gets 1500 and 1000.
    EXPECT_EQ(r.stub_calls("ifconfig"),
              (std::vector<std::string>{"ifconfig br0 down", "ifconfig br0 promisc",
                                        "ifconfig vlan1 mtu 1400", "ifconfig vlan1 txqueuelen 200",
                                        "ifconfig vlan2 mtu 1500", "ifconfig vlan2 txqueuelen 1000",
                                        "ifconfig br0 promisc", "ifconfig br0 promisc",
                                        "ifconfig eth0:0 down"}));
    // Each routed member is announced in list order, even vlan2 without an address, and the bridge
    // comes last.
    EXPECT_EQ(r.stub_calls("gratarp"),
              (std::vector<std::string>{"gratarp vlan1", "gratarp vlan2", "gratarp br0"}));
}

// A member is bridged unless its setting is "0": an empty value reads as unset, as the DNS
// server's reading of the same setting has it.
TEST(LanBringUp, MembersAreBridgedUnlessZero) {
    // wan_proto is disabled so that vlan2 is a candidate too; as the WAN port it would be missing
    // from the bridge whatever its setting said. ifconfig is recorded because a routed member gets
    // its queue length set, which the sandbox refuses.
    Result r = lan_case()
                   .stub("ifconfig")
                   .setting("wan_proto", "disabled")
                   .setting("vlan1_bridged", "")
                   .setting("vlan2_bridged", "0")
                   .run("service lan start")
                   .run("echo members: $(ls /sys/class/net/br0/brif)")
                   .exec();
    ASSERT_EQ(r.commands.size(), 3u);
    EXPECT_EQ(r.commands[2].out, "members: vlan1\n");
}

// Without the right to raw sockets the bring-up stops before it touches an interface, even
// where it could still build bridges.
TEST(LanBringUp, NoRawSocketsNoChange) {
    // setpriv removes only net_raw, so the right to configure interfaces remains and a missing br0
    // is down to the early stop. The last command repeats the start with full rights as a control:
    // it must print 1, or the 0 before it would prove nothing.
    Result r = lan_case()
                   .run("setpriv --bounding-set=-net_raw --inh-caps=-net_raw service lan start")
                   .run("ls /sys/class/net | grep -c '^br0$'")
                   .run("service lan start; ls /sys/class/net | grep -c '^br0$'")
                   .exec();
    ASSERT_EQ(r.commands.size(), 4u);
    EXPECT_EQ(r.commands[2].out, "0\n") << r.commands[1].err;
    EXPECT_EQ(r.commands[3].out, "1\n");
}

TEST(LanBringUp, LanAndWirelessMacs) {
    struct Case {
        const char *clone, *def_hwaddr, *def_whwaddr;
        bool wifi0_changes;
    } cases[] = {
        {"1", "00:00:00:00:00:00", "02:aa:bb:cc:dd:ee", true},
        {"0", "00:00:00:00:00:00", "02:aa:bb:cc:dd:ee", false},
        // The wired clone is the WAN's; it must not put the wireless value on the radio.
        {"1", "02:12:34:56:78:9a", "00:00:00:00:00:00", false},
        {"1", "02:12:34:56:78:9a", "", false},
    };
    // The radio's MAC changes only when cloning is on and def_whwaddr holds a real address; all
    // zeros and an empty value both mean none. def_hwaddr never shows up on wifi0 or br0 in any
    // row.
    for (const Case &c : cases) {
        Result r = lan_case()
                       .setting("lan_hwaddr", "02:11:22:33:44:55")
                       .setting("et0macaddr", "02:11:22:33:44:00")
                       .setting("mac_clone_enable", c.clone)
                       .setting("def_hwaddr", c.def_hwaddr)
                       .setting("def_whwaddr", c.def_whwaddr)
                       .run(
                           "ip link add wifi0 address 02:00:00:00:0f:0f type veth peer name "
                           "wifi0-peer")
                       .run("service lan start")
                       .run("cat /sys/class/net/br0/address /sys/class/net/wifi0/address")
                       .exec();
        ASSERT_EQ(r.commands.size(), 4u);
        EXPECT_EQ(r.commands[3].out,
                  std::string("02:11:22:33:44:55\n") +
                      (c.wifi0_changes ? "02:aa:bb:cc:dd:ee\n" : "02:00:00:00:0f:0f\n"))
            << c.clone << " " << c.def_hwaddr << " " << c.def_whwaddr;
        // MACs already in the store are kept, even though the two differ here. They are filled in
        // from the first member when unset, as the first bring-up test shows.
        EXPECT_EQ(r.setting("lan_hwaddr"), "02:11:22:33:44:55");
        EXPECT_EQ(r.setting("et0macaddr"), "02:11:22:33:44:00");
    }
}

TEST(LanBringUp, LanGateway) {
    struct Case {
        const char *gateway, *dhcpgw, *defaults;
    } cases[] = {
        // No LAN gateway: the default route of the WAN port is left alone.
        {"0.0.0.0", "", "default via 10.0.2.254 dev vlan2 \n"},
        {"", "0.0.0.0", "default via 10.0.2.254 dev vlan2 \n"},
        {"192.168.1.254", "", "default via 192.168.1.254 dev br0 \n"},
        {"192.168.1.254", "192.168.1.253", "default via 192.168.1.253 dev br0 \n"},
        {"0.0.0.0", "192.168.1.253", "default via 192.168.1.253 dev br0 \n"},
    };
    for (const Case &c : cases) {
        // The default route through vlan2 is added before the start, so each row shows whether the
        // bring-up kept or replaced it.
        Result r = lan_case()
                       .setting("lan_gateway", c.gateway)
                       .setting("lan_dhcpgw", c.dhcpgw)
                       .run(
                           "ip addr add 10.0.2.1/24 dev vlan2 && ip route add default via "
                           "10.0.2.254")
                       .run("service lan start")
                       .run("ip route show default")
                       .exec();
        ASSERT_EQ(r.commands.size(), 4u);
        EXPECT_EQ(r.commands[3].out, c.defaults)
            << "lan_gateway '" << c.gateway << "' lan_dhcpgw '" << c.dhcpgw << "'";
    }
}

TEST(LanBringUp, HostTable) {
    // The lengths sit around the 99-character limit. 95 letters plus ".home" make 100, so the last
    // letter is lost and ".hom" remains. 120 letters are cut to 99 with or without the domain, so
    // both forms are equal and one line is written.
    const std::string a95(95, 'a'), b120(120, 'b');
    // wan_hostname goes before router_name, which is used when the former is empty. A wan_hostname
    // that is rejected does not fall back to router_name: the row with the tab ends up with
    // localhost alone. A bad domain drops just the name with domain, and the plain name stays.
    struct Case {
        std::string wan_hostname, router_name, domain, hosts;
    } cases[] = {
        {"", "router", "", "127.0.0.1\tlocalhost\n192.168.1.1\trouter\n"},
        {"gw", "router", "home", "127.0.0.1\tlocalhost\n192.168.1.1\tgw\n192.168.1.1\tgw.home\n"},
        {"", "", "home", "127.0.0.1\tlocalhost\n"},
        // Names that would add lines of their own are left out.
        {"gw\t10.6.6.6 evil", "router", "", "127.0.0.1\tlocalhost\n"},
        {"gw", "", "home\n10.6.6.6\tevil", "127.0.0.1\tlocalhost\n192.168.1.1\tgw\n"},
        // Entries are cut at 99 characters; a cut name with domain can equal the plain one.
        {a95, "", "home",
         "127.0.0.1\tlocalhost\n192.168.1.1\t" + a95 + "\n192.168.1.1\t" + a95 + ".hom\n"},
        {b120, "", "home", "127.0.0.1\tlocalhost\n192.168.1.1\t" + std::string(99, 'b') + "\n"},
    };
    for (const Case &c : cases) {
        Result r = lan_case()
                       .setting("wan_hostname", c.wan_hostname)
                       .setting("router_name", c.router_name)
                       .setting("lan_domain", c.domain)
                       .file("/tmp/hosts", "10.1.1.1\tstale\n")
                       .run("service lan start")
                       .run("cat /tmp/hosts")
                       .run("service lan start")
                       .run("cat /tmp/hosts")
                       .exec();
        ASSERT_EQ(r.commands.size(), 5u);
        EXPECT_EQ(r.commands[2].out, c.hosts) << c.wan_hostname << "/" << c.router_name;
        EXPECT_EQ(r.commands[4].out, c.hosts) << "a second start changed the table";
    }
}

}  // namespace
