// The firewall rebuild in the sandbox: the generated rules loaded with the real iptables-restore
// (legacy backend), what this kernel lacks left out and logged, the lock, and the closed router
// when the rules do not load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/scenarios/harness.h"

using scenario::Scenario;

namespace {

std::string fixture(const std::string &name) {
    return scenario::source_file("tests/fixtures/firewall/" + name);
}

// The router's own interfaces: the LAN bridge with one port and the WAN port (veth pairs whose
// far ends wait unused in a namespace of their own).
const char *kInterfaces =
    "ip netns add far && ip link add br0 type bridge && ip link add eth0 type veth peer name p0 netns far && "
    "ip link add eth1 type veth peer name p1 netns far && ip link set eth0 master br0 && "
    "for i in br0 eth0 eth1; do ip link set $i up; done && ip addr add 192.168.1.1/24 dev br0 && "
    "ip addr add 203.0.113.2/24 dev eth1";

// Each table as iptables-save prints it, without its time-stamp comments and with the chain
// counters zeroed (the box's own packets may pass OUTPUT meanwhile).
const char *kSave = "for t in mangle nat filter; do iptables-save -t $t | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]/[0:0]/'; done";

Scenario gateway() {
    Scenario s;
    for (auto [k, v] : std::initializer_list<std::pair<const char *, const char *>>{
             {"wk_mode", "gateway"}, {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"},
             {"lan_netmask", "255.255.255.0"}, {"wan_proto", "static"}, {"wan_ifname", "eth1"},
             {"wan_ipaddr", "203.0.113.2"}, {"wan_netmask", "255.255.255.0"}, {"filter", "on"},
             {"ipv6_enable", "0"}, {"sfe", "0"}, {"block_loopback", "1"}, {"block_wan", "1"},
             {"block_ident", "1"}, {"block_snmp", "1"}, {"dr_wan_rx", "0"}, {"dr_lan_rx", "0"},
             {"http_lanport", "80"}, {"http_wanport", "8443"}, {"sshd_port", "22"}})
        s.setting(k, v);
    return s;
}

TEST(FirewallLoad, EveryKindOfRuleLoadsLessWhatTheKernelLacks) {
    Scenario s = gateway();
    for (auto [k, v] : std::initializer_list<std::pair<const char *, const char *>>{
             {"log_enable", "1"}, {"log_level", "2"}, {"log_dropped", "1"}, {"log_accepted", "1"},
             {"log_rejected", "1"}, {"block_portscan", "1"}, {"block_tarpit", "1"}, {"block_syncflood", "1"},
             {"block_udpflood", "1"}, {"block_pod", "1"}, {"filter_invalid", "1"}, {"limit_ssh", "1"},
             {"block_cookie", "1"}, {"block_loopback", "0"}, {"remote_management", "1"},
             {"remote_ip_any", "0"}, {"remote_ip", "198.51.100.10 20"}, {"dmz_enable", "1"}, {"dmz_ipaddr", "50"},
             {"forward_port", "games:on:both:27015:27030:60 old:off:tcp:81:81:192.168.1.61"},
             {"forward_spec", "web:on:tcp:8080>192.168.1.100:80 ssh:on:tcp:2222>192.168.1.100:22<198.51.100.0/24"},
             {"forward_ip", "srv:on:203.0.113.9:192.168.1.9"}, {"upnp_enable", "1"},
             {"forward_port0", "5000>192.168.1.70:5000:udp:on:x"},
             {"port_trigger", "irc:on:tcp:6660:6669:113:113"}, {"pptp_pass", "0"}, {"filter_port", "tcp:135:139"}})
        s.setting(k, v);
    auto r = s.run(kInterfaces)
                 .run("service firewall start")
                 .run(kSave)
                 .run("cat /proc/sys/net/ipv4/ip_forward")
                 .collect("/tmp/.ipt")
                 .exec();
    ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
    ASSERT_EQ(r.commands[1].status, 0) << r.commands[1].err;
    EXPECT_EQ(r.commands[2].out, fixture("full.save"));
    EXPECT_EQ(r.commands[3].out, "1\n") << "forwarding on after a load";
    // The rule file keeps every line; only the loaded copy leaves out what the kernel lacks.
    EXPECT_EQ(r.file("/tmp/.ipt").value_or(""), fixture("full.ipt"));
    EXPECT_EQ(r.syslog, fixture("full.syslog"));
}

// The kernel refuses the rule set: the filter table is replaced by one that lets in only
// loopback and the LAN, and the router does not forward.
TEST(FirewallLoad, RouterStaysClosedWhenTheRulesDoNotLoad) {
    const char *refusing =
        "#!/bin/sh\ncase \"$*\" in *.ipt.closed) exec /usr/sbin/iptables-legacy-restore \"$@\";; esac\n"
        "echo 'iptables-restore: unable to initialize table' >&2\nexit 1\n";
    auto r = gateway()
                 .file("/usr/local/sbin/iptables-restore", refusing, 0755)
                 .run(kInterfaces)
                 .run("echo 1 > /proc/sys/net/ipv4/ip_forward; PATH=/usr/local/sbin:$PATH service firewall start")
                 .run("iptables-save -t filter | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]/[0:0]/'; cat /proc/sys/net/ipv4/ip_forward")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[2].out,
              "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n-A INPUT -i lo -j ACCEPT\n"
              "-A INPUT -i br0 -j ACCEPT\nCOMMIT\n0\n");
    EXPECT_NE(r.syslog.find("firewall: rules did not load (iptables-restore status 1): router closed, forwarding off"),
              std::string::npos)
        << r.syslog;
}

// A line the extension lists let through but the kernel refuses (here the TCPMSS rule, as a
// kernel whose TCPMSS target lacks an option would) is found with a test load and left out; the
// rest loads and the router forwards.
TEST(FirewallLoad, ALineTheKernelRefusesIsLeftOutAfterATestLoad) {
    const char *picky =
        "#!/bin/sh\nfor f; do :; done\n"
        "if grep -q TCPMSS \"$f\"; then echo 'Error occurred at line: 4' >&2; exit 2; fi\n"
        "exec /usr/sbin/iptables-legacy-restore \"$@\"\n";
    auto r = gateway()
                 .file("/usr/local/sbin/iptables-restore", picky, 0755)
                 .run(kInterfaces)
                 .run("PATH=/usr/local/sbin:$PATH service firewall start")
                 .run("iptables-save -t mangle | grep -c '^-A'; iptables-save -t filter | grep -c '^-A INPUT -j tarpit'; "
                      "cat /proc/sys/net/ipv4/ip_forward")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[2].out, "0\n1\n1\n");
    EXPECT_NE(r.syslog.find("firewall: rule left out (kernel refused it): -A FORWARD -p tcp --tcp-flags SYN,RST SYN "
                            "-j TCPMSS --clamp-mss-to-pmtu\n"),
              std::string::npos)
        << r.syslog;
}

// Stopping empties the tables (user chains stay) and stops forwarding, and clears the WAN aliases
// of one-to-one NAT.
TEST(FirewallLoad, StopFlushesAndStopsForwarding) {
    auto r = gateway()
                 .setting("forward_ip", "srv:on:203.0.113.9:192.168.1.9")
                 .run(kInterfaces)
                 .run("service firewall start; cat /proc/sys/net/ipv4/ip_forward; ip -4 -o addr show dev eth1 | wc -l")
                 .run("service firewall stop; cat /proc/sys/net/ipv4/ip_forward; ip -4 -o addr show dev eth1 | wc -l")
                 .run("for t in raw mangle nat filter; do iptables-save -t $t | grep -c '^-A'; done; "
                      "iptables-save -t filter | grep -c '^:grp_'")
                 .exec();
    ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
    EXPECT_EQ(r.commands[1].out, "1\n2\n") << "the alias address added";
    EXPECT_EQ(r.commands[2].out, "0\n1\n") << "forwarding off, alias gone";
    EXPECT_EQ(r.commands[3].out, "0\n0\n0\n0\n20\n");
}

// Two rebuilds at once run one after the other, even when the first holds the lock longer than
// the ten seconds after which a lock is considered left over; a left-over lock only delays.
TEST(FirewallLoad, LockSerialisesRebuildsAndOutlivesAStaleFile) {
    if (std::getenv("SCENARIO_QUICK")) GTEST_SKIP() << "slow: measures waiting";
    auto r = gateway()
                 .file("/etc/config/order.prewall", "#!/bin/sh\necho start >> /tmp/order\nsleep 12\n", 0755)
                 .file("/etc/config/order.firewall", "#!/bin/sh\necho end >> /tmp/order\n", 0755)
                 .run(kInterfaces)
                 .run("service firewall start & sleep 1; service firewall start; wait")
                 .run("iptables-save -t filter | grep -c -e '^-A INPUT -j tarpit$'; test -e /tmp/.fw_lock || echo free")
                 .run("rm /etc/config/order.prewall; printf L > /tmp/.fw_lock; s=$(date +%s); service firewall start; "
                      "echo $(( $(date +%s) - s )); test -e /tmp/.fw_lock || echo free")
                 .collect("/tmp/order")
                 .timeout(90)
                 .exec();
    ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
    EXPECT_EQ(r.file("/tmp/order").value_or(""), "start\nend\nstart\nend\nend\n");
    EXPECT_EQ(r.commands[2].out, "1\nfree\n");
    int waited = std::atoi(r.commands[3].out.c_str());
    EXPECT_GE(waited, 9) << r.commands[3].out;
    EXPECT_LE(waited, 13) << r.commands[3].out;
    EXPECT_NE(r.commands[3].out.find("\nfree\n"), std::string::npos);
}

TEST(FirewallLoad, Ipv6FilterRules) {
    auto r = gateway()
                 .setting("ipv6_enable", "1")
                 .setting("remote_mgt_ssh", "1")
                 .setting("sshd_wanport", "2222")
                 .setting("sshd_enable", "1")
                 .setting("sshd_port", "22 -j ACCEPT")
                 .run(kInterfaces)
                 .run("service firewall start")
                 .run("ip6tables-save -t filter | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]/[0:0]/'")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[1].status, 0);
    // The SSH port setting is no port: the rule opens the default one, nothing more.
    EXPECT_EQ(r.commands[2].out, fixture("ipv6.save"));
}

}  // namespace
