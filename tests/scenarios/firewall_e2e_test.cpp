// The loaded firewall with real packets: a LAN client namespace behind the router (the sandbox's
// own namespace) and an ISP namespace on its WAN side, with small web servers that answer with
// their own name and the address they saw the request come from.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/scenarios/harness.h"

using scenario::Scenario;

namespace {

const char *kNetwork = R"(set -e
ip netns add lan; ip netns add isp
ip link add br0 type bridge
ip link add eth0 type veth peer name c0 netns lan
ip link set eth0 master br0; ip link set eth0 up; ip link set br0 up
ip addr add 192.168.1.1/24 dev br0
ip link add eth1 type veth peer name i0 netns isp
ip link set eth1 up; ip addr add 203.0.113.2/24 dev eth1
ip -n lan link set lo up; ip -n lan link set c0 up; ip -n lan addr add 192.168.1.100/24 dev c0
ip -n lan route add default via 192.168.1.1
ip -n isp link set lo up; ip -n isp link set i0 up; ip -n isp addr add 203.0.113.1/24 dev i0
# The ISP may address the LAN directly: only the firewall stands in the way.
ip -n isp route add 192.168.1.0/24 via 203.0.113.2
for name in router lan isp; do
  mkdir -p /srv/$name/cgi-bin
  # The server listens on IPv6 too: a v4 peer reads "[::ffff:a.b.c.d]".
  printf '#!/bin/sh\na=${REMOTE_ADDR#[::ffff:}\necho Content-Type: text/plain\necho\necho %s ${a%%]}\n' $name \
    > /srv/$name/cgi-bin/who
  chmod 755 /srv/$name/cgi-bin/who
done
busybox httpd -p 80 -h /srv/router; busybox httpd -p 22 -h /srv/router
ip netns exec lan busybox httpd -p 80 -h /srv/lan; ip netns exec lan busybox httpd -p 9999 -h /srv/lan
ip netns exec isp busybox httpd -p 7000 -h /srv/isp
)";

// probe FROM ADDRESS:PORT prints "FROM -> ADDRESS:PORT: " and what answered, or "no answer".
// FROM is a namespace, or "router" for the router itself.
const char *kProbe = R"(probe() {
  printf '%s -> %s: ' $1 $2
  in="ip netns exec $1"; [ $1 = router ] && in=
  timeout 3 $in busybox wget -q -O - http://$2/cgi-bin/who 2>/dev/null || echo no answer
}
)";

// Connects to the router's web server from the ISP again and again, each try given 50 ms, until
// /tmp/done appears; prints the connections that succeeded and the tries.
const char *kProber = R"(import os, socket
ok = tries = 0
while not os.path.exists('/tmp/done'):
    s = socket.socket()
    s.settimeout(0.05)
    try:
        s.connect(('203.0.113.2', 80))
        ok += 1
    except OSError:
        pass
    s.close()
    tries += 1
print(ok, tries)
)";

std::string probes(std::initializer_list<const char *> list) {
    std::string s = kProbe;
    for (const char *p : list) s += std::string("probe ") + p + "\n";
    return s;
}

Scenario gateway() {
    Scenario s;
    for (auto [k, v] : std::initializer_list<std::pair<const char *, const char *>>{
             {"wk_mode", "gateway"},
             {"lan_ifname", "br0"},
             {"lan_ipaddr", "192.168.1.1"},
             {"lan_netmask", "255.255.255.0"},
             {"wan_proto", "static"},
             {"wan_ifname", "eth1"},
             {"wan_ipaddr", "203.0.113.2"},
             {"wan_netmask", "255.255.255.0"},
             {"wan_gateway", "203.0.113.1"},
             {"filter", "on"},
             {"ipv6_enable", "0"},
             {"sfe", "0"},
             {"block_loopback", "1"},
             {"block_wan", "1"},
             {"block_ident", "1"},
             {"block_snmp", "1"},
             {"dr_wan_rx", "0"},
             {"dr_lan_rx", "0"},
             {"http_lanport", "80"},
             {"http_wanport", "8443"},
             {"remote_management", "0"},
             {"forward_spec", "web:on:tcp:8080>192.168.1.100:80"}})
        s.setting(k, v);
    return s;
}

TEST(FirewallTraffic, MasqueradingForwardsDmzAndRemoteManagement) {
    if (std::getenv("SCENARIO_QUICK")) GTEST_SKIP() << "slow: real traffic with timeouts";
    auto r = gateway()
                 .run(kNetwork)
                 // Without rules the router is wide open: the probe sees it.
                 .run(probes({"isp 203.0.113.2:80"}))
                 .run("service firewall start")
                 .run(probes({"lan 203.0.113.1:7000", "isp 203.0.113.2:80", "isp 203.0.113.2:22",
                              "isp 192.168.1.100:9999", "isp 203.0.113.2:8080",
                              "isp 203.0.113.2:9999"}))
                 .run("nvram set remote_management=1; service firewall start")
                 .run(probes({"isp 203.0.113.2:8443", "isp 203.0.113.2:80", "isp 203.0.113.2:22"}))
                 .run(
                     "nvram set remote_management=0; nvram set dmz_enable=1; nvram set "
                     "dmz_ipaddr=100; "
                     "service firewall start")
                 .run(probes({"isp 203.0.113.2:9999", "lan 203.0.113.1:7000"}))
                 .timeout(120)
                 .exec();
    ASSERT_EQ(r.commands.size(), 8u) << r.sandbox_err;
    ASSERT_EQ(r.commands[0].status, 0) << r.commands[0].err;
    EXPECT_EQ(r.commands[1].out, "isp -> 203.0.113.2:80: router 203.0.113.1\n");
    // This kernel lacks a target the rule file uses; the router is closed from the WAN all the same.
    EXPECT_NE(r.syslog.find("firewall: rule left out (kernel lacks TRIGGER)"), std::string::npos)
        << r.syslog;
    EXPECT_EQ(r.commands[3].out,
              "lan -> 203.0.113.1:7000: isp 203.0.113.2\n"  // masqueraded
              "isp -> 203.0.113.2:80: no answer\n"
              "isp -> 203.0.113.2:22: no answer\n"
              "isp -> 192.168.1.100:9999: no answer\n"
              "isp -> 203.0.113.2:8080: lan 203.0.113.1\n"  // the port forward
              "isp -> 203.0.113.2:9999: no answer\n");
    EXPECT_EQ(r.commands[5].out,
              "isp -> 203.0.113.2:8443: router 203.0.113.1\n"
              "isp -> 203.0.113.2:80: no answer\n"
              "isp -> 203.0.113.2:22: no answer\n");
    EXPECT_EQ(r.commands[7].out,
              "isp -> 203.0.113.2:9999: lan 203.0.113.1\n"
              "lan -> 203.0.113.1:7000: isp 203.0.113.2\n");
}

// Stopped, the router takes nothing new from the WAN, while the LAN and the router's own
// connections out still work; restarting it never opens it, not for a moment.
TEST(FirewallTraffic, StoppedOrRestartingTheRouterStaysClosedToTheWan) {
    if (std::getenv("SCENARIO_QUICK")) GTEST_SKIP() << "slow: real traffic with timeouts";
    auto r = gateway()
                 .file("/tmp/prober.py", kProber)
                 .run(kNetwork)
                 .run(
                     "service firewall start; service firewall stop; cat "
                     "/proc/sys/net/ipv4/ip_forward")
                 .run(probes({"isp 203.0.113.2:80", "isp 203.0.113.2:22", "lan 192.168.1.1:80",
                              "router 203.0.113.1:7000"}))
                 .run(
                     "ip netns exec isp python3 /tmp/prober.py > /tmp/probed & sleep 0.3; "
                     "for i in $(seq 20); do service firewall restart; done; touch /tmp/done; "
                     "wait; cat /tmp/probed")
                 .run(probes({"isp 203.0.113.2:80", "lan 203.0.113.1:7000"}))
                 .timeout(120)
                 .exec();
    ASSERT_EQ(r.commands.size(), 5u) << r.sandbox_err;
    EXPECT_EQ(r.commands[1].out, "0\n");
    EXPECT_EQ(r.commands[2].out,
              "isp -> 203.0.113.2:80: no answer\n"
              "isp -> 203.0.113.2:22: no answer\n"
              "lan -> 192.168.1.1:80: router 192.168.1.100\n"
              "router -> 203.0.113.1:7000: isp 203.0.113.2\n");
    std::vector<std::string> probed = scenario::split_lines(r.commands[3].out);
    ASSERT_EQ(probed.size(), 1u) << r.commands[3].out << r.commands[3].err;
    EXPECT_EQ(probed[0].substr(0, 2), "0 ") << "connections from the WAN that got through";
    EXPECT_GE(std::atoi(probed[0].c_str() + 2), 10) << "tries";
    EXPECT_EQ(r.commands[4].out,
              "isp -> 203.0.113.2:80: no answer\n"
              "lan -> 203.0.113.1:7000: isp 203.0.113.2\n");
}

// A LAN interface setting that names the WAN port opens nothing to the WAN.
TEST(FirewallTraffic, LanInterfaceNamingTheWanPortOpensNothing) {
    if (std::getenv("SCENARIO_QUICK")) GTEST_SKIP() << "slow: real traffic with timeouts";
    auto r = gateway()
                 .setting("lan_ifname", "eth1")
                 .run(kNetwork)
                 .run("service firewall start")
                 .run(probes({"isp 203.0.113.2:80", "isp 203.0.113.2:22"}))
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[2].out,
              "isp -> 203.0.113.2:80: no answer\n"
              "isp -> 203.0.113.2:22: no answer\n");
    EXPECT_NE(r.syslog.find("firewall: LAN interface eth1 is the WAN interface: refused"),
              std::string::npos)
        << r.syslog;
}

}  // namespace
