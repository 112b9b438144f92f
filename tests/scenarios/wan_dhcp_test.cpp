// The WAN by DHCP against a real server: an ISP namespace runs dnsmasq on the far end of a veth
// whose near end is the WAN port vlan2, and the router runs busybox's udhcpc, whose events come
// back through /tmp/dhcpc. Checked from the kernel (address, routes, MAC), the settings and the
// files, across boot, renew, release, stop and redial.
#include <gtest/gtest.h>

#include <string>

#include "tests/scenarios/harness.h"

using scenario::Result;
using scenario::Scenario;

namespace {

// The ISP: gateway 10.64.0.1, DNS server 10.64.0.53, and the router's WAN MAC (et0macaddr plus
// one) pinned to 10.64.0.120. No ping before an offer: it only slows the first lease down.
const std::string kIspConf =
    "port=0\ninterface=isp0\nbind-interfaces\ndhcp-authoritative\nno-ping\n"
    "dhcp-range=10.64.0.100,10.64.0.150,255.255.255.0,2m\n"
    "dhcp-host=02:10:18:00:00:11,10.64.0.120\n"
    "dhcp-leasefile=/run/isp.leases\n";
const std::string kIspOptions =
    "dhcp-option=option:router,10.64.0.1\n"
    "dhcp-option=option:dns-server,10.64.0.53\n"
    "dhcp-option=option:domain-name,isp.example\n";

// The WAN port and the ISP behind it. The server runs under a name of its own, so that the
// router's stops of its own dnsmasq leave it alone; `udhcpc` is busybox's.
const std::string kIsp =
    "set -e; ip link add vlan2 type veth peer name isp0; ip netns add isp; "
    "ip link set isp0 netns isp; ip -n isp link set lo up; "
    "ip -n isp addr add 10.64.0.1/24 dev isp0; ip -n isp link set isp0 up; "
    "ln -s /bin/busybox /usr/sbin/udhcpc; ln -s /usr/sbin/dnsmasq /run/ispdhcpd";
const std::string kIspServer =
    "ip netns exec isp /run/ispdhcpd -C /etc/isp-dhcp.conf -u root -g root --pid-file=/run/isp.pid";

// The state a check compares, read from the kernel, the settings and the files.
const std::string kProbe =
    "echo link=$(ip -br link show vlan2 | awk '{print $2}'); "
    "echo addr=$(ip -4 -o addr show dev vlan2 | awk '{print $4}'); "
    "echo default=$(ip route show default); "
    "echo mac=$(cat /sys/class/net/vlan2/address); "
    "for n in wan_ipaddr wan_netmask wan_gateway wan_get_dns wan_get_domain wanup dhcpc_done; do "
    "echo $n=$(nvram get $n); done; "
    "echo resolv.dnsmasq=$(cat /tmp/resolv.dnsmasq 2>/dev/null); "
    "echo resolv.conf=$(cat /tmp/resolv.conf 2>/dev/null); "
    "echo wanuptime=$([ -f /tmp/.wanuptime ] && echo yes || echo no); "
    "echo udhcpc=$(pidof udhcpc >/dev/null && echo running || echo none); "
    "echo ipup=$(cat /run/ipup.count 2>/dev/null | wc -l); "
    "echo ping=$(busybox ping -c 1 -W 2 10.64.0.1 >/dev/null 2>&1 && echo ok || echo fail)";

// Wait (up to about ten seconds) until a shell condition holds.
std::string await(const std::string &condition) {
    return "i=0; until " + condition +
           "; do i=$((i+1)); [ $i -lt 100 ] || { echo 'timed out: " + condition +
           "' >&2; break; }; sleep 0.1; done; ";
}
const std::string kUp = await("[ \"$(nvram get wanup)\" = 1 ]");
const std::string kUdhcpcGone = await("! pidof udhcpc >/dev/null");

const std::string kLeased =
    "link=UP\naddr=10.64.0.120/24\ndefault=default via 10.64.0.1 dev vlan2\n"
    "mac=02:10:18:00:00:11\nwan_ipaddr=10.64.0.120\nwan_netmask=255.255.255.0\n"
    "wan_gateway=10.64.0.1\nwan_get_dns=10.64.0.53\nwan_get_domain=isp.example\nwanup=1\n"
    "dhcpc_done=1\nresolv.dnsmasq=nameserver 10.64.0.53\nresolv.conf=nameserver 10.64.0.53\n"
    "wanuptime=yes\nudhcpc=running\n";

Scenario dhcp_router(const std::string &options = kIspOptions) {
    Scenario s;
    s.setting("wan_proto", "dhcp")
        .setting("wan_ifname", "vlan2")
        .setting("lan_ifname", "br0")
        .setting("lan_ipaddr", "192.168.1.1")
        .setting("lan_netmask", "255.255.255.0")
        .setting("et0macaddr", "02:10:18:00:00:10")
        .setting("wan_hostname", "gw")
        .setting("mtu_enable", "0")
        .setting("dnsmasq_enable", "0")
        .file("/etc/isp-dhcp.conf", kIspConf + options)
        // Counts the completions: every WAN-up runs the .ipup hooks once.
        .file("/etc/config/count.ipup", "#!/bin/sh\necho up >>/run/ipup.count\n", 0755)
        .unstub("udhcpc")
        .stub("gratarp")
        .timeout(90)
        .run(kIsp);
    return s;
}

std::string failure(const Result &r, size_t i) {
    return r.commands[i].err + "\n--- syslog:\n" + r.syslog + r.sandbox_err;
}

TEST(WanDhcpLive, BootRenewReleaseAndRebind) {
    Result r = dhcp_router()
                   .run(kIspServer)
                   .run("service wan_boot start")
                   .run(kUp + kProbe)
                   // A renewal of the same lease: stored again, nothing restarted.
                   .run("nvram set wan_lease=stale; kill -USR1 $(cat /var/run/udhcpc.pid); " +
                        await("[ \"$(nvram get wan_lease)\" != stale ]") + kProbe +
                        "; echo wan_lease=$(nvram get wan_lease)")
                   // A release: the address goes, the WAN settings say so.
                   .run("kill -USR2 $(cat /var/run/udhcpc.pid); " +
                        await("[ \"$(nvram get wan_ipaddr)\" = 0.0.0.0 ]") + kProbe)
                   // And back: a new bound completes the WAN again.
                   .run("kill -USR1 $(cat /var/run/udhcpc.pid); " +
                        await("[ \"$(nvram get dhcpc_done)\" = 1 ]") + kProbe)
                   .run("cat /run/isp.leases")
                   .exec();
    ASSERT_EQ(r.commands.size(), 8u) << r.sandbox_err;
    ASSERT_EQ(r.commands[0].status, 0) << r.commands[0].err << r.sandbox_err;
    EXPECT_EQ(r.commands[2].status, 0) << failure(r, 2);
    EXPECT_EQ(r.commands[3].out, kLeased + "ipup=1\nping=ok\n") << failure(r, 3);
    EXPECT_EQ(r.commands[4].out,
              "link=UP\naddr=10.64.0.120/24\ndefault=default via 10.64.0.1 dev vlan2\n"
              "mac=02:10:18:00:00:11\nwan_ipaddr=10.64.0.120\nwan_netmask=255.255.255.0\n"
              "wan_gateway=10.64.0.1\nwan_get_dns=10.64.0.53\nwan_get_domain=isp.example\nwanup=1\n"
              "dhcpc_done=\nresolv.dnsmasq=nameserver 10.64.0.53\nresolv.conf=nameserver "
              "10.64.0.53\n"
              "wanuptime=yes\nudhcpc=running\nipup=1\nping=ok\nwan_lease=120\n")
        << failure(r, 4);
    EXPECT_EQ(r.commands[5].out,
              "link=UP\naddr=\ndefault=\nmac=02:10:18:00:00:11\nwan_ipaddr=0.0.0.0\n"
              "wan_netmask=0.0.0.0\nwan_gateway=0.0.0.0\nwan_get_dns=\nwan_get_domain=isp.example\n"
              "wanup=1\ndhcpc_done=\nresolv.dnsmasq=nameserver 10.64.0.53\n"
              "resolv.conf=nameserver "
              "10.64.0.53\nwanuptime=yes\nudhcpc=running\nipup=1\nping=fail\n")
        << failure(r, 5);
    EXPECT_EQ(r.commands[6].out, kLeased + "ipup=2\nping=ok\n") << failure(r, 6);
    // The server saw the host name the client was started with.
    EXPECT_NE(r.commands[7].out.find(" 02:10:18:00:00:11 10.64.0.120 gw "), std::string::npos)
        << r.commands[7].out;
    EXPECT_NE(r.syslog.find("wan: WAN is up. IP: 10.64.0.120\n"), std::string::npos) << r.syslog;
}

TEST(WanDhcpLive, StopAndRedial) {
    Result r = dhcp_router()
                   .run(kIspServer)
                   .run("service wan_boot start; " + kUp)
                   .run("service wan stop; " + kUdhcpcGone + kProbe)
                   .run("service wan_redial start; " + kUp + kProbe)
                   .exec();
    ASSERT_EQ(r.commands.size(), 5u) << r.sandbox_err;
    ASSERT_EQ(r.commands[0].status, 0) << r.commands[0].err << r.sandbox_err;
    // Down, no default route, no client, not up; the last lease stays recorded.
    EXPECT_EQ(r.commands[3].out,
              "link=DOWN\naddr=10.64.0.120/24\ndefault=\nmac=02:10:18:00:00:11\n"
              "wan_ipaddr=10.64.0.120\nwan_netmask=255.255.255.0\nwan_gateway=10.64.0.1\n"
              "wan_get_dns=\nwan_get_domain=isp.example\nwanup=0\ndhcpc_done=1\n"
              "resolv.dnsmasq=nameserver 10.64.0.53\nresolv.conf=nameserver 10.64.0.53\n"
              "wanuptime=no\nudhcpc=none\nipup=1\nping=fail\n")
        << failure(r, 3);
    EXPECT_EQ(r.commands[4].out, kLeased + "ipup=2\nping=ok\n") << failure(r, 4);
}

// What a hostile server can get past the client: several routers and a long DNS list (busybox
// itself replaces a domain that is not a host name). The WAN takes the first router, at most
// eight servers, and nothing else of it.
TEST(WanDhcpLive, HostileServerOptionsAreCut) {
    std::string servers, kept, resolv;
    for (int i = 51; i <= 60; i++) servers += ",10.64.0." + std::to_string(i);
    for (int i = 51; i <= 58; i++) {
        kept += (kept.empty() ? "" : " ") + std::string("10.64.0.") + std::to_string(i);
        resolv += "nameserver 10.64.0." + std::to_string(i) + "\n";
    }
    Result r = dhcp_router(
                   "dhcp-option=option:router,10.64.0.1,10.64.0.2\n"
                   "dhcp-option=option:dns-server" +
                   servers +
                   "\n"
                   "dhcp-option=option:domain-name,\"isp.example;touch /tmp/owned\"\n")
                   .run(kIspServer)
                   .run("service wan_boot start; " + kUp +
                        "echo default=$(ip route show default); "
                        "for n in wan_gateway wan_get_dns wan_get_domain wanup; do echo $n=$(nvram "
                        "get $n); done; "
                        "echo owned=$(ls /tmp/owned 2>/dev/null)")
                   .collect("/tmp/resolv.dnsmasq")
                   .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    ASSERT_EQ(r.commands[0].status, 0) << r.commands[0].err << r.sandbox_err;
    // busybox hands a domain that is no host name on as "bad"; it is a plain name, so kept.
    EXPECT_EQ(r.commands[2].out,
              "default=default via 10.64.0.1 dev vlan2\nwan_gateway=10.64.0.1\n"
              "wan_get_dns=" +
                  kept + "\nwan_get_domain=bad\nwanup=1\nowned=\n")
        << failure(r, 2);
    EXPECT_EQ(r.file("/tmp/resolv.dnsmasq").value_or("-"), resolv);
    EXPECT_NE(r.syslog.find("dhcpc: lease variable router: more than one router, the first one "
                            "kept\n"),
              std::string::npos)
        << r.syslog;
    EXPECT_NE(r.syslog.find("dhcpc: lease variable dns: more servers than are kept, the list "
                            "cut\n"),
              std::string::npos)
        << r.syslog;
}

// A hostile server's lease as busybox hands it on: a gateway on the LAN, the network address of
// the leased subnet, an address inside the LAN's subnet. The WAN takes none of them, and a
// default route put in by hand before the lease does not outlive it.
TEST(WanDhcpLive, HostileLeasesAreRefused) {
    const std::string others =
        "dhcp-option=option:dns-server,10.64.0.53\ndhcp-option=option:domain-name,isp.example\n";
    // A refused lease sets nothing to wait for but its log line (the harness's syslog file).
    const std::string refused = "grep -q 'dhcpc: lease not applied' /harness/out/syslog";
    struct Case {
        std::string options, lan_ipaddr, settled, expected, log;
    } cases[] = {
        {"dhcp-option=option:router,192.168.1.50\n" + others, "192.168.1.1",
         "[ \"$(nvram get wanup)\" = 1 ]",
         "addr=10.64.0.120/24\nwan_ipaddr=10.64.0.120\nwan_gateway=0.0.0.0\nwanup=1\n",
         "dhcpc: lease variable router: outside the leased subnet\n"},
        // The router's pinned address, 10.64.0.120, is the network address of 10.64.0.120/29.
        {"dhcp-option=option:router,10.64.0.121\ndhcp-option=option:netmask,255.255.255.248\n" +
             others,
         "192.168.1.1", refused, "addr=\nwan_ipaddr=0.0.0.0\nwan_gateway=0.0.0.0\nwanup=\n",
         "dhcpc: lease variable ip: the network or broadcast address of its subnet\n"},
        {kIspOptions, "10.64.0.254", refused,
         "addr=\nwan_ipaddr=0.0.0.0\nwan_gateway=0.0.0.0\nwanup=\n",
         "dhcpc: lease variable ip: in the LAN's subnet\n"},
    };
    for (const Case &c : cases) {
        Result r = dhcp_router(c.options)
                       .setting("lan_ipaddr", c.lan_ipaddr)
                       .run(
                           "ip link add br0 type bridge; ip addr add 192.168.1.1/24 dev br0; ip "
                           "link set br0 up; "
                           "ip route add default via 192.168.1.60 dev br0 metric 5")
                       .run(kIspServer)
                       .run("service wan_boot start; " + await(c.settled) +
                            "echo addr=$(ip -4 -o addr show dev vlan2 | awk '{print $4}'); "
                            "ip route show default | sed 's/^/route: /'; "
                            "for n in wan_ipaddr wan_gateway wanup; do echo $n=$(nvram get $n); "
                            "done")
                       .exec();
        ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
        ASSERT_EQ(r.commands[0].status, 0) << r.commands[0].err << r.sandbox_err;
        EXPECT_EQ(r.commands[3].out, c.expected) << c.log << failure(r, 3);
        EXPECT_NE(r.syslog.find(c.log), std::string::npos) << r.syslog;
    }
}

// No server answers: the boot goes on while the client keeps trying in the background.
TEST(WanDhcpLive, SilentServerDoesNotHoldUpTheBoot) {
    Result r = dhcp_router()
                   .run(
                       "start=$(date +%s); service wan_boot start; echo took=$(( $(date +%s) - "
                       "start ))")
                   .run(kProbe)
                   .run("cat /proc/$(cat /var/run/udhcpc.pid)/cmdline | tr '\\0' ' '")
                   .exec();
    ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
    ASSERT_EQ(r.commands[0].status, 0) << r.commands[0].err << r.sandbox_err;
    const std::string &took = r.commands[1].out;
    ASSERT_EQ(took.rfind("took=", 0), 0u) << took << failure(r, 1);
    EXPECT_LT(std::stoi(took.substr(5)), 8) << failure(r, 1);
    const std::string &state = r.commands[2].out;
    EXPECT_NE(state.find("udhcpc=running\n"), std::string::npos) << state;
    EXPECT_NE(state.find("default=\n"), std::string::npos) << state;
    EXPECT_NE(state.find("wanup=\n"), std::string::npos) << state;
    EXPECT_NE(state.find("wanuptime=no\n"), std::string::npos) << state;
    EXPECT_EQ(r.commands[3].out,
              "udhcpc -i vlan2 -p /var/run/udhcpc.pid -s /tmp/dhcpc -O routes -O msstaticroutes "
              "-O staticroutes -x hostname:gw ")
        << failure(r, 3);
}

}  // namespace
