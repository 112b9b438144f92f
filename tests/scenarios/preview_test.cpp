// The preview (`service --dry-run`, SERVICE_DRY_RUN=1) on a booted router in the sandbox: every
// operation of every registry row is previewed and the machine is the same before and after,
// and a preview prints the effects an operation would have, in order, in the documented lines.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/scenarios/harness.h"

using scenario::Result;
using scenario::Scenario;
using scenario::split_lines;

namespace {

// The router's own interfaces: the LAN port and the WAN port (veth pairs whose far ends are up,
// unused, in a namespace of their own). Their addresses skip duplicate detection, so none turns
// from tentative to valid during a case.
constexpr const char *kInterfaces =
    "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad && ip netns add far && ip link add vlan1 "
    "type veth peer name p0 netns far && "
    "ip link add eth1 type veth peer name p1 netns far && ip -n far link set p0 up && ip -n far "
    "link set p1 up";

// Until the kernel has caught up with the links' carrier (it reports it a moment late).
constexpr const char *kSettled =
    "for i in $(seq 40); do ip -o link show | grep -v ': lo:' | grep -q -e UNKNOWN -e DOWN -e "
    "NO-CARRIER || "
    "ip addr show | grep -q tentative || break; "
    "sleep 0.05; done";

Scenario router() {
    Scenario s;
    for (auto [k, v] : std::initializer_list<std::pair<const char *, const char *>>{
             {"lan_ipaddr", "192.168.1.1"},
             {"lan_netmask", "255.255.255.0"},
             {"lan_proto", "dhcp"},
             {"dhcp_start", "100"},
             {"dhcp_num", "50"},
             {"wan_proto", "static"},
             {"wan_ifname2", "eth1"},
             {"wan_ipaddr", "203.0.113.2"},
             {"wan_netmask", "255.255.255.0"},
             {"wan_gateway", "203.0.113.1"},
             {"wan_dns", "198.51.100.53"},
             {"router_name", "preview"},
             {"dnsmasq_enable", "1"},
             {"ipv6_enable", "0"},
             {"sfe", "0"},
             {"filter", "on"},
             {"forward_spec", "web:on:tcp:8080>192.168.1.100:80"},
             {"rc_firewall", "echo hook"},
             {"static_route", "10.9.0.0:255.255.0.0:192.168.1.254:1:br0"},
             {"rc_custom", "echo custom"},
             {"wk_mode", "gateway"},
             {"lan_ifname", "br0"},
             {"wan_ifname", "eth1"}})
        s.setting(k, v);
    s.run(kInterfaces);
    return s;
}

// Everything a preview must leave as it was. Lines naming this shell or its own children (the
// snapshot's tools) are left out of the process list; the store's reader table (lock.mdb) changes
// with every read and is compared through the settings instead.
constexpr const char *kSnapshot =
    "find /tmp /var /etc /jffs -path /tmp/nvram/lock.mdb -prune -o -printf '%p %y %m %U %s %T@ "
    "%l\\n' | sort; "
    "echo '## settings'; nvram show; "
    "echo '## net'; ip -d link show | sed 's/_timer *[0-9.]*/_timer/g'; ip addr show; ip route "
    "show table all; ip -6 route show table all; "
    "ip rule show; ip -6 rule show; "
    "echo '## tables'; for c in iptables-save ip6tables-save; do $c | grep -v '^#' | "
    "sed 's/\\[[0-9]*:[0-9]*\\]/[0:0]/'; done; "
    "echo '## sysctl'; grep -r . /proc/sys 2>/dev/null | "
    "grep -v -e '^/proc/sys/kernel/random/' -e 'ns_last_pid' -e '/fs/.*-nr:' -e '/fs/.*-state:' -e "
    "'nf_conntrack_count'; "
    "echo '## host'; hostname; domainname; cat /proc/self/mountinfo; "
    "echo '## processes'; ps -e -o pid=,ppid=,stat=,args= | awk -v me=$$ '$1 != me && $2 != me'";

// The operations of every row, from the pinned usage listing: start, stop and restart where
// the row lists them, main (no arguments) for each command-line routine, and the shutdown.
std::vector<std::string> every_operation() {
    std::vector<std::string> ops;
    bool mains = false;
    for (const std::string &line : split_lines(scenario::source_file("tests/fixtures/usage.txt"))) {
        if (line == "List of main routines:") mains = true;
        if (line.empty() || line[0] != '\t') continue;
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (mains) {
            ops.push_back(name + " main");
            continue;
        }
        for (const char *op : {"start", "stop", "restart"})
            if (line.find(std::string("[") + op + "]") != std::string::npos)
                ops.push_back(name + " " + op);
    }
    ops.push_back("shutdown");
    return ops;
}

// The record lines of a preview: "KIND: TEXT" of a documented kind, or a content line.
const std::regex kRecord(
    "(run|shell|write|append|remove|mkdir|chmod|symlink|mknod|proc|read|module|signal|net|nvram|"
    "mount|"
    "hostname|domainname|clock|klog|reboot|log): .+|\\| .*");

// A preview's output split by the markers the loop prints around each operation.
struct Preview {
    std::string op;
    std::vector<std::string> lines;
    int status = -1;
};

std::vector<Preview> previews(const std::string &out) {
    std::vector<Preview> found;
    for (const std::string &line : split_lines(out)) {
        if (line.starts_with("=== begin ")) {
            found.push_back({line.substr(10), {}, -1});
        } else if (line.starts_with("=== status ") && !found.empty()) {
            found.back().status = std::stoi(line.substr(11));
        } else if (!found.empty()) {
            found.back().lines.push_back(line);
        }
    }
    return found;
}

// The lines of want, in this order, among the lines of got (others may come between).
::testing::AssertionResult in_order(const std::vector<std::string> &got,
                                    const std::vector<std::regex> &want,
                                    const std::vector<std::string> &want_text) {
    size_t at = 0;
    for (size_t i = 0; i < want.size(); i++) {
        while (at < got.size() && !std::regex_match(got[at], want[i])) at++;
        if (at == got.size()) {
            std::string all;
            for (const std::string &l : got) all += l + "\n";
            return ::testing::AssertionFailure()
                   << "no line \"" << want_text[i] << "\" after the ones before it in:\n"
                   << all;
        }
        at++;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult in_order(const std::vector<std::string> &got,
                                    const std::vector<std::string> &want) {
    std::vector<std::regex> patterns;
    for (const std::string &w : want) patterns.emplace_back(w);
    return in_order(got, patterns, want);
}

// The lines that only one of two snapshots has, each marked "-" (before) or "+" (after).
std::string difference(const std::string &before, const std::string &after) {
    std::vector<std::string> a = split_lines(before), b = split_lines(after);
    std::multiset<std::string> in_a(a.begin(), a.end()), in_b(b.begin(), b.end());
    std::string out;
    for (const std::string &line : a)
        if (in_b.count(line) == 0) out += "-" + line + "\n";
    for (const std::string &line : b)
        if (in_a.count(line) == 0) out += "+" + line + "\n";
    if (out.empty() && a != b) out = "(the same lines in another order)\n";
    return out;
}

// A booted router: bridge, firewall, DNS server and a few daemons that the stops end (one of them
// ignores SIGTERM, so a real stop would wait for it).
Scenario booted() {
    Scenario s = router();
    // The settings go to the flash copy, which the boot loads into its new /tmp.
    s.run("nvram commit");
    s.stub_daemon("httpd")
        .stub_daemon("dropbear")
        .stub_daemon("cron")
        .stub_daemon("snmpd", true)
        .stub_daemon("radvd")
        .stub_daemon("udhcpc", false, "/var/run/udhcpc.pid")
        .run(
            "service devinit start && service sysinit start && service post_sysinit start && "
            "service init_start start >/dev/null 2>&1; httpd; dropbear; cron; snmpd; radvd; "
            "udhcpc; true");
    return s;
}

}  // namespace

// Every row's every operation previewed on one booted router: nothing on the machine changes,
// each preview prints only record lines, and a stop that would wait for its daemon does not.
TEST(Preview, EveryOperationLeavesTheMachineAsItWas) {
    std::vector<std::string> ops = every_operation();
    ASSERT_GT(ops.size(), 250u) << "the usage listing was not read";
    std::string loop = "for op in";
    for (const std::string &op : ops) loop += " '" + op + "'";
    loop +=
        "; do echo \"=== begin $op\"; service --dry-run $op 2>>/harness/out/preview.err; echo "
        "\"=== status $?\"; done";
    // The command-line routines under their own names, the routine's environment taken as given.
    loop +=
        "; for link in /sbin/*; do [ \"$(readlink $link)\" = service ] || continue; "
        "echo \"=== begin $link (link)\"; SERVICE_DRY_RUN=1 $link 2>>/harness/out/preview.err; "
        "echo \"=== status $?\"; done";
    loop +=
        "; echo '=== begin dhcpc bound (link)'; SERVICE_DRY_RUN=1 interface=eth1 ip=203.0.113.7 "
        "subnet=255.255.255.0 router=203.0.113.1 dns=198.51.100.53 lease=3600 dhcpc bound "
        "2>>/harness/out/preview.err; "
        "echo \"=== status $?\"";

    Result r = booted()
                   .run(kSettled)
                   .run(kSnapshot)
                   .run(loop)
                   .run(
                       "start=$(date +%s%N); service --dry-run snmp stop; echo $(( ($(date +%s%N) "
                       "- start) / 1000000 ))")
                   .run(kSnapshot)
                   .run("cat /harness/out/preview.err")
                   .timeout(240)
                   .exec();
    ASSERT_EQ(r.commands.size(), 9u) << r.sandbox_err;
    ASSERT_EQ(r.commands[2].status, 0) << "the boot: " << r.commands[2].err;
    const std::string &before = r.commands[4].out, &after = r.commands[7].out;
    ASSERT_NE(before.find("dnsmasq -u root"), std::string::npos)
        << "the boot started the DNS server:\n"
        << before;
    ASSERT_NE(before.find("-A INPUT"), std::string::npos) << "the boot loaded the firewall";
    EXPECT_EQ(difference(before, after), "") << "the previews changed the machine";

    std::vector<Preview> found = previews(r.commands[5].out);
    ASSERT_GT(found.size(), ops.size() + 30) << "the routines' links were not found";
    std::set<std::string> kinds;
    for (const Preview &p : found) {
        SCOPED_TRACE(p.op);
        bool routine = p.op.ends_with(" main") || p.op.ends_with("(link)");
        if (!routine) {
            EXPECT_EQ(p.status, 0);
        }
        for (const std::string &line : p.lines) {
            // A routine prints its own answer (usage, a result) beside the records.
            if (!routine) {
                EXPECT_TRUE(std::regex_match(line, kRecord)) << line;
            }
            kinds.insert(line.substr(0, line.find(':')));
        }
    }
    // The previews reached the effects of every kind a boot and its services have.
    for (const char *kind :
         {"run", "shell", "write", "append", "remove", "mkdir", "proc", "module", "signal", "net",
          "nvram", "mount", "mknod", "hostname", "clock", "klog", "log", "chmod"})
        EXPECT_TRUE(kinds.count(kind)) << kind;

    // The sanitizer build reports a fault on standard error (and no exit status may show it).
    EXPECT_EQ(r.commands[8].out.find("Sanitizer"), std::string::npos) << r.commands[8].out;
    EXPECT_EQ(r.commands[8].out.find("runtime error"), std::string::npos) << r.commands[8].out;

    std::vector<std::string> stop = split_lines(r.commands[6].out);
    EXPECT_TRUE(
        in_order(stop, {"signal: TERM [0-9]+ snmpd", "log: snmpd: daemon successfully stopped"}));
    ASSERT_FALSE(stop.empty());
    EXPECT_LT(std::stoi(stop.back()), 2000)
        << "a previewed stop waited for a daemon that ignores SIGTERM";
}

// The kinds of lines of a firewall and a LAN start, in the order the operations have them.
TEST(Preview, FirewallAndLanStartsPrintTheirEffectsInOrder) {
    Result r = router()
                   .run("service --dry-run firewall start")
                   .run("service lan start >/dev/null 2>&1 && service --dry-run lan start")
                   .run("iptables-save | grep -c -e '^-A' ; ip -br link show br0")
                   .exec();
    ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
    ASSERT_EQ(r.commands[1].status, 0) << r.commands[1].err;
    std::vector<std::string> fw = split_lines(r.commands[1].out);
    EXPECT_TRUE(in_order(fw, {
                                 "proc: /proc/sys/net/ipv4/ip_forward 0",
                                 "module: insmod .+",
                                 "proc: /proc/sys/net/ipv4/tcp_syncookies .",
                                 "write: /tmp/\\.ipt 0644 [0-9]+ bytes",
                                 "\\| \\*mangle",
                                 "\\| -A PREROUTING .*--dport 8080 .*DNAT --to-destination "
                                 "192\\.168\\.1\\.100:80",
                                 "\\| COMMIT",
                                 // The loaded copy leaves out what this kernel lacks (TRIGGER).
                                 "log: firewall: rule left out \\(kernel lacks TRIGGER\\): .*",
                                 "write: /tmp/\\.ipt\\.load 0600 [0-9]+ bytes",
                                 "run: iptables-restore /tmp/\\.ipt\\.load",
                                 "write: /tmp/\\.rc_firewall 0700 [0-9]+ bytes",
                                 "\\| echo hook",
                                 "shell: /tmp/\\.rc_firewall",
                                 "proc: /proc/sys/net/ipv4/ip_forward 1",
                                 "run: vekbwmon setup /tmp/bw\\.db",
                             }));
    for (const std::string &line : fw) EXPECT_TRUE(std::regex_match(line, kRecord)) << line;

    ASSERT_EQ(r.commands[2].status, 0) << r.commands[2].err;
    std::vector<std::string> lan = split_lines(r.commands[2].out);
    EXPECT_TRUE(in_order(lan, {
                                  "proc: /proc/sys/net/bridge/bridge-nf-call-iptables 0",
                                  "nvram: set wan_ifnames=eth1",
                                  "run: ifconfig br0 down",
                                  "net: link br0 flags down .*",
                                  "net: bridge del br0",
                                  "net: bridge add br0",
                                  "net: link br0 type bridge stp_state 0",
                                  "net: link vlan1 flags up .*",
                                  "net: bridge br0 addif vlan1",
                                  "net: link br0 address 192\\.168\\.1\\.1",
                                  "net: link br0 netmask 255\\.255\\.255\\.0",
                                  "run: gratarp br0",
                                  "net: route add 127\\.0\\.0\\.0/8 dev lo metric 0",
                                  "run: ip route add to 10\\.9\\.0\\.0/16 via 192\\.168\\.1\\.254 "
                                  "dev br0 metric 1",
                                  "write: /tmp/hosts 0644 0 bytes",
                                  "append: /tmp/hosts [0-9]+ bytes",
                                  "\\| 127\\.0\\.0\\.1\tlocalhost",
                              }));
    for (const std::string &line : lan) EXPECT_TRUE(std::regex_match(line, kRecord)) << line;
    EXPECT_EQ(split_lines(r.commands[3].out).front(), "0")
        << "the previewed firewall loaded no rule";
}
