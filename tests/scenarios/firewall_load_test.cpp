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

// The golden file tests/fixtures/firewall/NAME (UPDATE_GOLDEN=1 writes `actual` there).
std::string fixture(const std::string &name, const std::string &actual) {
    return golden("tests/fixtures/firewall/" + name, actual);
}

// The router's own interfaces: the LAN bridge with one port and the WAN port (veth pairs whose
// far ends wait unused in a namespace of their own).
const char *kInterfaces =
    "ip netns add far && ip link add br0 type bridge && ip link add eth0 type veth peer name p0 "
    "netns far && "
    "ip link add eth1 type veth peer name p1 netns far && ip link set eth0 master br0 && "
    "for i in br0 eth0 eth1; do ip link set $i up; done && ip addr add 192.168.1.1/24 dev br0 && "
    "ip addr add 203.0.113.2/24 dev eth1";

// Each table as iptables-save prints it, without its time-stamp comments and with the chain
// counters zeroed (the box's own packets may pass OUTPUT meanwhile).
const char *kSave =
    "for t in mangle nat filter; do iptables-save -t $t | grep -v '^#' | sed "
    "'s/\\[[0-9]*:[0-9]*\\]/[0:0]/'; done";

// The closed filter table: only loopback and the LAN reach the router, nothing is forwarded.
const char *kClosedWithLan =
    "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
    "-A INPUT -i lo -j ACCEPT\n-A INPUT -i br0 -j ACCEPT\nCOMMIT\n";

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
             {"sshd_port", "22"}})
        s.setting(k, v);
    return s;
}

TEST(FirewallLoad, EveryKindOfRuleLoadsLessWhatTheKernelLacks) {
    Scenario s = gateway();
    for (auto [k, v] : std::initializer_list<std::pair<const char *, const char *>>{
             {"log_enable", "1"},
             {"log_level", "2"},
             {"log_dropped", "1"},
             {"log_accepted", "1"},
             {"log_rejected", "1"},
             {"block_portscan", "1"},
             {"block_tarpit", "1"},
             {"block_syncflood", "1"},
             {"block_udpflood", "1"},
             {"block_pod", "1"},
             {"filter_invalid", "1"},
             {"limit_ssh", "1"},
             {"block_cookie", "1"},
             {"block_loopback", "0"},
             {"remote_management", "1"},
             {"remote_ip_any", "0"},
             {"remote_ip", "198.51.100.10 20"},
             {"dmz_enable", "1"},
             {"dmz_ipaddr", "50"},
             {"forward_port", "games:on:both:27015:27030:60 old:off:tcp:81:81:192.168.1.61"},
             {"forward_spec",
              "web:on:tcp:8080>192.168.1.100:80 ssh:on:tcp:2222>192.168.1.100:22<198.51.100.0/24"},
             {"forward_ip", "srv:on:203.0.113.9:192.168.1.9"},
             {"upnp_enable", "1"},
             {"forward_port0", "5000>192.168.1.70:5000:udp:on:x"},
             {"port_trigger", "irc:on:tcp:6660:6669:113:113"},
             {"pptp_pass", "0"},
             {"filter_port", "tcp:135:139"}})
        s.setting(k, v);
    auto r = s.run(kInterfaces)
                 .run("service firewall start")
                 .run(kSave)
                 .run("cat /proc/sys/net/ipv4/ip_forward")
                 .collect("/tmp/.ipt")
                 .exec();
    ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
    ASSERT_EQ(r.commands[1].status, 0) << r.commands[1].err;
    EXPECT_EQ(r.commands[2].out, fixture("full.save", r.commands[2].out));
    EXPECT_EQ(r.commands[3].out, "1\n") << "forwarding on after a load";
    // The rule file keeps every line; only the loaded copy leaves out what the kernel lacks.
    const std::string rule_file = r.file("/tmp/.ipt").value_or("");
    EXPECT_EQ(rule_file, fixture("full.ipt", rule_file));
    EXPECT_EQ(r.syslog, fixture("full.syslog", r.syslog));
}

// The kernel refuses the rule set: the filter table is replaced by one that lets in only
// loopback and the LAN, and the router does not forward.
TEST(FirewallLoad, RouterStaysClosedWhenTheRulesDoNotLoad) {
    const char *refusing =
        "#!/bin/sh\ncase \"$*\" in *.ipt.closed) exec /usr/sbin/iptables-legacy-restore \"$@\";; "
        "esac\n"
        "echo 'iptables-restore: unable to initialize table' >&2\nexit 1\n";
    auto r = gateway()
                 .file("/usr/local/sbin/iptables-restore", refusing, 0755)
                 .run(kInterfaces)
                 .run(
                     "echo 1 > /proc/sys/net/ipv4/ip_forward; PATH=/usr/local/sbin:$PATH service "
                     "firewall start")
                 .run(
                     "iptables-save -t filter | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]/[0:0]/'; "
                     "cat /proc/sys/net/ipv4/ip_forward")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[2].out, std::string(kClosedWithLan) + "0\n");
    EXPECT_NE(r.syslog.find("firewall: rules did not load (iptables-restore status 1): router "
                            "closed, forwarding off"),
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
                 .run(
                     "iptables-save -t mangle | grep -c '^-A'; iptables-save -t filter | grep -c "
                     "'^-A INPUT -j tarpit'; "
                     "cat /proc/sys/net/ipv4/ip_forward")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[2].out, "0\n1\n1\n");
    EXPECT_NE(r.syslog.find("firewall: rule left out (kernel refused it): -A FORWARD -p tcp "
                            "--tcp-flags SYN,RST SYN "
                            "-j TCPMSS --clamp-mss-to-pmtu\n"),
              std::string::npos)
        << r.syslog;
}

// Stopping empties the tables (user chains stay) and stops forwarding, and clears the WAN aliases
// of one-to-one NAT; what arrives new on the WAN is still dropped.
TEST(FirewallLoad, StopEmptiesTheTablesButKeepsTheWanClosed) {
    auto r = gateway()
                 .setting("forward_ip", "srv:on:203.0.113.9:192.168.1.9")
                 .run(kInterfaces)
                 .run(
                     "service firewall start; cat /proc/sys/net/ipv4/ip_forward; ip -4 -o addr "
                     "show dev eth1 | wc -l")
                 .run(
                     "service firewall stop; cat /proc/sys/net/ipv4/ip_forward; ip -4 -o addr show "
                     "dev eth1 | wc -l")
                 .run(
                     "for t in raw mangle nat; do iptables-save -t $t | grep -c '^-A'; done; "
                     "iptables-save -t filter | grep -c '^:grp_'; iptables-save -t filter | grep "
                     "-e '^-A' -e '^:[A-Z]* ACCEPT' | sed 's/\\[[0-9]*:[0-9]*\\]/[0:0]/'")
                 .exec();
    ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
    EXPECT_EQ(r.commands[1].out, "1\n2\n") << "the alias address added";
    EXPECT_EQ(r.commands[2].out, "0\n1\n") << "forwarding off, alias gone";
    EXPECT_EQ(r.commands[3].out,
              "0\n0\n0\n20\n"
              ":INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
              "-A INPUT -i eth1 -m state --state INVALID,NEW -j DROP\n"
              "-A FORWARD -i eth1 -m state --state INVALID,NEW -j DROP\n");
}

// Reader of the settings store that takes every reader slot and holds them (as many live
// readers would), then writes its pid to /tmp/full.
const char *kFillReaders = R"(import ctypes, os, time
lmdb = ctypes.CDLL('liblmdb.so.0')
env = ctypes.c_void_p()
lmdb.mdb_env_create(ctypes.byref(env))
lmdb.mdb_env_set_maxdbs(env, 2)
NOTLS, RDONLY = 0x200000, 0x20000
assert lmdb.mdb_env_open(env, b'/tmp/nvram', NOTLS | RDONLY, 0o600) == 0
txn = ctypes.c_void_p()
while lmdb.mdb_txn_begin(env, None, RDONLY, ctypes.byref(txn)) == 0:
    pass
open('/tmp/full', 'w').write(str(os.getpid()))
time.sleep(60)
)";

// A store that cannot be opened or read answers "absent" for every setting. The firewall does
// not build from that: it closes the router (IPv4 and IPv6) and keeps forwarding off, on start
// and on stop.
TEST(FirewallLoad, UnreadableStoreClosesTheRouter) {
    struct Case {
        const char *name, *damage, *repair;
    };
    const Case cases[] = {
        {"data file cut short", "truncate -s 4096 /tmp/nvram/data.mdb", ""},
        {"data file overwritten",
         "dd if=/dev/urandom of=/tmp/nvram/data.mdb bs=4096 count=2 conv=notrunc 2>/dev/null", ""},
        {"every reader slot taken",
         "python3 /tmp/fill.py & while ! test -s /tmp/full; do sleep 0.05; done",
         "kill $(cat /tmp/full)"},
    };
    const std::string closed =
        "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n-A INPUT -i lo -j "
        "ACCEPT\nCOMMIT\n";
    const std::string tables =
        "for c in iptables ip6tables; do $c-save -t filter | grep -v '^#' | sed "
        "'s/\\[[0-9]*:[0-9]*\\]/[0:0]/'; done; "
        "cat /proc/sys/net/ipv4/ip_forward /proc/sys/net/ipv6/conf/all/forwarding";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = gateway()
                     .file("/tmp/fill.py", kFillReaders)
                     .run(kInterfaces)
                     .run(
                         "service firewall start; echo 1 > /proc/sys/net/ipv6/conf/all/forwarding; "
                         "iptables-save -t filter | grep -c '^-A'; cat "
                         "/proc/sys/net/ipv4/ip_forward")
                     .run(c.damage)
                     .run("nvram get lan_ifname; service firewall stop; " + tables)
                     .run("iptables -P INPUT ACCEPT; iptables -F; service firewall start; " +
                          tables)
                     .run(c.repair)
                     .exec();
        ASSERT_EQ(r.commands.size(), 6u) << r.sandbox_err;
        EXPECT_NE(r.commands[1].out, "0\n1\n") << "rules loaded while the store was sound";
        EXPECT_EQ(r.commands[1].out.substr(r.commands[1].out.size() - 2), "1\n");
        EXPECT_EQ(r.commands[3].out, closed + closed + "0\n0\n") << "stop";
        EXPECT_EQ(r.commands[4].out, closed + closed + "0\n0\n") << "start";
        EXPECT_NE(r.syslog.find("firewall: settings store unreadable: router closed, forwarding "
                                "off\n"),
                  std::string::npos)
            << r.syslog;
    }
}

// Many starts at once end with the rules of one, one rebuild at a time, and soon.
TEST(FirewallLoad, ParallelStartsEndWithTheRulesOfOne) {
    std::string save = std::string(kSave) + " > /tmp/";
    auto r = gateway()
                 .file("/etc/config/order.prewall", "#!/bin/sh\necho start >> /tmp/order\n", 0755)
                 .file("/etc/config/order.firewall", "#!/bin/sh\necho end >> /tmp/order\n", 0755)
                 .run(kInterfaces)
                 .run("service firewall start; " + save + "one; rm /tmp/order")
                 .run("for t in mangle nat filter; do iptables -t $t -F; iptables -t $t -X; done")
                 .run(
                     "s=$(date +%s%N); for i in $(seq 30); do service firewall start & done; wait; "
                     "echo $(( ($(date +%s%N) - s) / 1000000 ))")
                 .run(save +
                      "many; cmp /tmp/one /tmp/many && echo same; test -e /tmp/.fw_lock || echo "
                      "free; "
                      "grep -c . /tmp/one")
                 .collect("/tmp/order")
                 .exec();
    ASSERT_EQ(r.commands.size(), 5u) << r.sandbox_err;
    int ms = std::atoi(r.commands[3].out.c_str());
    EXPECT_LT(ms, 5000) << r.commands[3].out;
    EXPECT_EQ(r.commands[4].out.substr(0, 10), "same\nfree\n") << r.commands[4].out;
    EXPECT_GT(std::atoi(r.commands[4].out.substr(10).c_str()), 50) << "a whole rule set compared";
    // Rebuilds never overlap; a start that finds a rebuild begun after it was asked for is done.
    std::string order = r.file("/tmp/order").value_or("");
    size_t rebuilds = order.size() / std::string("start\nend\n").size();
    EXPECT_GE(rebuilds, 1u);
    EXPECT_LE(rebuilds, 30u);
    std::string expected;
    for (size_t i = 0; i < rebuilds; i++) expected += "start\nend\n";
    EXPECT_EQ(order, expected);
    EXPECT_EQ(r.syslog.find("gives up"), std::string::npos) << r.syslog;
}

// A live holder is waited for, never overruled: after the bound the waiter gives up, logs it and
// changes nothing. A lock file whose holder is gone is taken at once.
TEST(FirewallLoad, LockWaitsForALiveHolderAndTakesALeftOverFile) {
    if (std::getenv("SCENARIO_QUICK")) GTEST_SKIP() << "slow: waits for the lock's bound";
    auto r = gateway()
                 .run(kInterfaces)
                 .run(
                     "flock /tmp/.fw_lock sleep 25 & sleep 0.5; s=$(date +%s); service firewall "
                     "start; "
                     "echo $(( $(date +%s) - s )); kill -0 $! && echo holder alive; "
                     "iptables-save -t filter | grep -c '^-A'; wait")
                 .run(
                     "printf L > /tmp/.fw_lock; s=$(date +%s%N); service firewall start; "
                     "echo $(( ($(date +%s%N) - s) / 1000000 )); test -e /tmp/.fw_lock || echo "
                     "free; "
                     "iptables-save -t filter | grep -c '^-A INPUT -j tarpit$'")
                 .timeout(90)
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    std::vector<std::string> waited = scenario::split_lines(r.commands[1].out);
    ASSERT_EQ(waited.size(), 3u) << r.commands[1].out;
    EXPECT_GE(std::atoi(waited[0].c_str()), 19);
    EXPECT_LE(std::atoi(waited[0].c_str()), 22);
    EXPECT_EQ(waited[1], "holder alive");
    EXPECT_EQ(waited[2], "0") << "the waiter that gave up loaded nothing";
    EXPECT_NE(r.syslog.find("firewall: /tmp/.fw_lock still held by a running rebuild after 20 s: "
                            "this one gives "
                            "up, the rules stay as they are\n"),
              std::string::npos)
        << r.syslog;
    std::vector<std::string> stale = scenario::split_lines(r.commands[2].out);
    ASSERT_EQ(stale.size(), 3u) << r.commands[2].out;
    EXPECT_LT(std::atoi(stale[0].c_str()), 3000) << "a left-over lock file is taken at once";
    EXPECT_EQ(stale[1], "free");
    EXPECT_EQ(stale[2], "1");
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
                 .run(
                     "ip6tables-save -t filter | grep -v '^#' | sed 's/\\[[0-9]*:[0-9]*\\]/[0:0]/'")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[1].status, 0);
    // The SSH port setting is no port: the rule opens the default one, nothing more.
    EXPECT_EQ(r.commands[2].out, fixture("ipv6.save", r.commands[2].out));
}

// The IPv6 rules load in one step: one ip6tables-restore and no ip6tables command, with the
// lines whose extension this kernel lacks left out of the loaded copy and logged once each.
TEST(FirewallLoad, Ipv6RulesLoadInOneStepLessWhatTheKernelLacks) {
    // Records each call, then runs the real program.
    auto recording = [](const char *real) {
        return std::string("#!/bin/sh\necho \"${0##*/} $*\" >> /tmp/calls\nexec ") + real +
               " \"$@\"\n";
    };
    auto r = gateway()
                 .setting("ipv6_enable", "1")
                 .setting("block_portscan", "1")
                 .setting("block_tarpit", "1")
                 .setting("wan_proto", "3g")
                 .file("/usr/local/sbin/ip6tables", recording("/usr/sbin/ip6tables-legacy"), 0755)
                 .file("/usr/local/sbin/ip6tables-restore",
                       recording("/usr/sbin/ip6tables-legacy-restore"), 0755)
                 .run(kInterfaces)
                 .run("PATH=/usr/local/sbin:$PATH service firewall start")
                 .run(
                     "for t in filter mangle; do ip6tables-save -t $t | grep -v '^#' | sed "
                     "'s/\\[[0-9]*:[0-9]*\\]/[0:0]/'; done")
                 .collect("/tmp/calls")
                 .collect("/tmp/.ipt6")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[1].status, 0) << r.commands[1].err;
    EXPECT_EQ(r.file("/tmp/calls").value_or(""), "ip6tables-restore /tmp/.ipt6.load\n");
    EXPECT_EQ(r.commands[2].out, fixture("ipv6_lacking.save", r.commands[2].out));
    // The written file keeps every rule.
    std::string written = r.file("/tmp/.ipt6").value_or("");
    EXPECT_NE(written.find("\n-i ppp0 -A FORWARD -m psd --psd-weight-threshold 15 "
                           "--psd-hi-ports-weight 3 -j DROP\n"),
              std::string::npos)
        << written;
    std::vector<std::string> left_out;
    for (const std::string &line : scenario::split_lines(r.syslog))
        if (line.find("IPv6 rule") != std::string::npos) left_out.push_back(line);
    EXPECT_EQ(left_out,
              (std::vector<std::string>{"firewall: IPv6 rule left out (kernel lacks TARPIT): -A "
                                        "tarpit -p tcp -j TARPIT",
                                        "firewall: IPv6 rule left out (kernel lacks psd): -i ppp0 "
                                        "-A INPUT -m psd --psd-weight-threshold 15 "
                                        "--psd-hi-ports-weight 3 -j DROP",
                                        "firewall: IPv6 rule left out (kernel lacks psd): -i ppp0 "
                                        "-A FORWARD -m psd --psd-weight-threshold 15 "
                                        "--psd-hi-ports-weight 3 -j DROP"}));
}

// The IPv6 rules do not load (here the restore refuses any file holding the rule for invalid
// packets, as a kernel refusing the table would): the IPv6 filter table is replaced by the
// closed one and IPv6 forwarding stays off, while IPv4 goes on as loaded.
TEST(FirewallLoad, Ipv6TableIsClosedWhenItsRulesDoNotLoad) {
    const char *refusing =
        "#!/bin/sh\nfor f; do :; done\n"
        "if grep -q 'ctstate INVALID' \"$f\"; then echo \"ip6tables-restore: unable to initialize "
        "table 'filter'\" >&2; exit 1; fi\n"
        "exec /usr/sbin/ip6tables-legacy-restore \"$@\"\n";
    auto r = gateway()
                 .setting("ipv6_enable", "1")
                 .setting("filter_invalid", "1")
                 .setting("block_portscan", "1")
                 .file("/usr/local/sbin/ip6tables-restore", refusing, 0755)
                 .run(kInterfaces)
                 .run(
                     "echo 1 > /proc/sys/net/ipv6/conf/all/forwarding; PATH=/usr/local/sbin:$PATH "
                     "service firewall start")
                 .run(
                     "ip6tables-save -t filter | grep -v '^#' | sed "
                     "'s/\\[[0-9]*:[0-9]*\\]/[0:0]/'; "
                     "cat /proc/sys/net/ipv6/conf/all/forwarding /proc/sys/net/ipv4/ip_forward")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[2].out, std::string(kClosedWithLan) + "0\n1\n");
    EXPECT_NE(r.syslog.find("firewall: IPv6 rule left out (kernel lacks psd): -i eth1 -A INPUT -m "
                            "psd"),
              std::string::npos)
        << r.syslog;
    EXPECT_NE(r.syslog.find("firewall: IPv6 rules did not load (ip6tables-restore status 1): IPv6 "
                            "closed, forwarding off\n"),
              std::string::npos)
        << r.syslog;
}

// A module that has no file for the running kernel costs no loader process: the module tree
// says which it has, by modules.dep (and modules.alias for names given to a module) or else by
// its files. (Without a tree nothing says, and each module is tried.)
TEST(FirewallLoad, ModulesWithoutAFileForTheKernelAreNotTried) {
    struct Case {
        const char *name, *tree;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"modules.dep and modules.alias",
         "printf 'kernel/net/netfilter/xt_recent.ko.xz:\\n"
         "kernel/net/ipv4/ipt_REJECT.ko: kernel/x/nf_reject.ko\\n"
         "kernel/net/xt_MASQUERADE.ko:\\nkernel/net/xt_layer7.ko.zst:\\n' > $t/modules.dep; "
         "printf 'alias ipt_MASQUERADE xt_MASQUERADE\\nalias pci:v*d* ipt_ah\\n"
         "alias ipt_ah* xt_ah\\n' > $t/modules.alias",
         {"insmod xt_recent", "insmod ipt_MASQUERADE", "insmod ipt_REJECT"}},
        {"files only",
         "mkdir -p $t/kernel/net && touch $t/kernel/net/xt-state.ko $t/kernel/net/xt_LOG.ko.gz "
         "$t/kernel/net/x.txt",
         {"insmod xt_state", "insmod xt_LOG"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = gateway()
                     .run(kInterfaces)
                     .run(std::string("t=/lib/modules/$(uname -r); mkdir -p $t && ") + c.tree)
                     .run("service firewall start")
                     .exec();
        ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
        EXPECT_EQ(r.commands[1].status, 0) << r.commands[1].err;
        EXPECT_EQ(r.stub_calls("insmod"), c.calls);
    }
}

}  // namespace
