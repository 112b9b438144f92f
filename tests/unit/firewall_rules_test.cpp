// Firewall rule generation from settings: the IPv4 rule file and the queued commands, compared as
// text, with the interface facts handed in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "firewall/rules.h"
#include "platform/nvram.h"
#include "platform/utils.h"
#include "tests/golden.h"
#include "tests/unit/test_support.h"

namespace fs = std::filesystem;

namespace {

struct FakeNet final : fw::NetFacts {
    std::string face = "eth1", wan_ip = "203.0.113.2", interfaces = "eth0 eth1 br0", station;
    // A name has to be in `existing` before if_exists() reports it. Being named in `interfaces` or
    // in a setting is not enough, and the extra bridges test relies on that difference.
    std::set<std::string> bridges = {"br0"}, vlans, existing = {"br0", "eth0", "eth1"};
    std::map<std::string, std::string> addrs;
    int mcast = 0;
    std::string wan_face() override { return face; }
    std::string wan_ipaddr() override { return wan_ip; }
    std::string lan_ipaddr() override { return nvram_safe_get("lan_ipaddr"); }
    std::string lan_netmask() override { return nvram_safe_get("lan_netmask"); }
    std::string if_lists() override { return interfaces; }
    std::string sta() override { return station; }
    bool is_bridge(const std::string &n) override { return bridges.count(n) > 0; }
    bool is_vlan(const std::string &n) override { return vlans.count(n) > 0; }
    bool if_exists(const std::string &n) override { return existing.count(n) > 0; }
    // An interface without an entry reports an empty address. The count comes first because
    // operator[] would add an empty entry for each unknown name asked about.
    std::string if_addr(const std::string &n) override { return addrs.count(n) ? addrs[n] : ""; }
    int multicast() override { return mcast; }
};

using Settings = std::vector<std::pair<std::string, std::string>>;

// A gateway on a DHCP WAN as after a first boot: firewall on, NAT, nothing open from outside.
const Settings kGateway = {
    {"wk_mode", "gateway"},
    {"lan_ifname", "br0"},
    {"lan_ipaddr", "192.168.1.1"},
    {"lan_netmask", "255.255.255.0"},
    {"wan_proto", "dhcp"},
    {"wan_ifname", "eth1"},
    {"wan_ipaddr", "203.0.113.2"},
    {"filter", "on"},
    {"log_enable", "0"},
    {"log_level", "0"},
    {"remote_management", "0"},
    {"http_wanport", "8080"},
    {"http_lanport", "80"},
    {"sshd_port", "22"},
    {"sshd_wanport", "2222"},
    {"sshd_enable", "1"},
    {"telnet_wanport", "2323"},
    {"telnetd_enable", "1"},
    {"block_loopback", "1"},
    {"block_wan", "1"},
    {"block_ident", "1"},
    {"block_snmp", "1"},
    {"dr_wan_rx", "0"},
    {"dr_lan_rx", "0"},
    {"ipv6_enable", "0"},
    {"sfe", "0"},
    {"upnp_enable", "0"},
    {"pptp_pass", "1"},
    {"l2tp_pass", "1"},
    {"ipsec_pass", "1"},
    {"dmz_enable", "0"},
    {"block_tarpit", "0"},
    {"dnsmasq_enable", "1"},
};

// What one run produces: the rule file as one text, and the queued side effects in the order they
// were taken, each turned into a line of text so that tests can compare them as plain strings.
struct Generated {
    std::string rules;
    std::vector<std::string> effects;
    // Compares the whole text of an effect, so a command with one more or one less argument does
    // not count as found.
    bool has_effect(const std::string &e) const {
        return std::find(effects.begin(), effects.end(), e) != effects.end();
    }
};

// The newline that ends a text adds no empty last line, so back() gives the last written line,
// such as COMMIT. Empty lines in the middle are kept as empty strings.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The lines of one table that append or insert to a chain, in file order.
std::vector<std::string> chain(const std::string &rules, const std::string &table,
                               const std::string &name) {
    std::vector<std::string> out;
    std::string current;
    for (const std::string &l : lines_of(rules)) {
        // A "*nat" line sets the current table to "nat". The name stays until the next "*" line,
        // as COMMIT does not clear it.
        if (!l.empty() && l[0] == '*') current = l.substr(1);
        if (current != table) continue;
        // rfind at position 0 is a starts-with test. The space after the chain name keeps a chain
        // from matching another whose name merely begins the same way. Lines that put the
        // interface before -A, as the IPv6 port-scan rules do, are not found by this helper.
        if (l.rfind("-A " + name + " ", 0) == 0 || l.rfind("-I " + name + " ", 0) == 0)
            out.push_back(l);
    }
    return out;
}

// The lines of one table after its "*" line, up to its COMMIT.
std::vector<std::string> table(const std::string &rules, const std::string &name) {
    // Unlike chain(), this keeps everything in the block: the ":CHAIN POLICY" headers, the rules
    // and any empty lines. A table that is not in the file gives an empty list, so callers that
    // index the result check its size first.
    std::vector<std::string> out;
    bool in = false;
    for (const std::string &l : lines_of(rules)) {
        if (l == "*" + name)
            in = true;
        else if (in && l == "COMMIT")
            break;
        else if (in)
            out.push_back(l);
    }
    return out;
}

// Matches a complete line in any table. A rule with an extra option is not a match, and finding a
// line says nothing about its place among the others; tests that care about order compare chain()
// lists instead.
bool contains_line(const std::string &rules, const std::string &line) {
    for (const std::string &l : lines_of(rules))
        if (l == line) return true;
    return false;
}

// Each test starts with the kGateway settings and a fresh FakeNet, then changes what it needs and
// calls gen() or gen_ipv6(). Tests that loop over cases call SetUp() themselves to write the
// defaults again. That does not touch `net`, so a case that depends on its fields has to assign
// them itself.
class FirewallRules : public TempStore {
  protected:
    FakeNet net;
    void SetUp() override {
        TempStore::SetUp();
        for (const auto &[k, v] : kGateway) nvram_set(k, v);
    }
    void TearDown() override { TempStore::TearDown(); }
    // Overwrites the named settings and leaves the rest alone, so calls within one test add up. To
    // switch something off again, a later call has to set it explicitly.
    void set(const Settings &s) {
        for (const auto &[k, v] : s) nvram_set(k, v);
    }
    // Builds everything anew from the current settings and `net`, so calls do not share a RuleSet.
    // The order matters: the verdicts and parameters are set before the file is built, and the
    // effects are taken last because building the rules queues some of them, such as the ifconfig
    // calls for extra bridges.
    Generated gen() {
        fw::RuleSet rs(net);
        rs.set_verdicts(fw::log_level());
        fw::compute_params(rs);
        Generated g;
        g.rules = fw::build_rule_file(rs);
        for (const fw::Effect &e : rs.effects_take()) g.effects.push_back(fw::effect_text(e));
        return g;
    }
    // The IPv6 rule file (in `rules`) and what goes with it.
    Generated gen_ipv6() {
        // Takes the same steps as gen() with the IPv6 builder at the end, so both families see the
        // same verdicts and computed parameters.
        fw::RuleSet rs(net);
        rs.set_verdicts(fw::log_level());
        fw::compute_params(rs);
        Generated g;
        g.rules = fw::ipv6_rules(rs);
        for (const fw::Effect &e : rs.effects_take()) g.effects.push_back(fw::effect_text(e));
        return g;
    }
};

// The defaults are compared as one complete text, so a moved line, a changed chain header or a new
// table shows up here even when the tests for single chains still pass. The effects are compared
// as a full list, where an extra, missing or reordered one fails too.
TEST_F(FirewallRules, GatewayOnDhcpWanMatchesTheReferenceFile) {
    Generated g = gen();
    EXPECT_EQ(g.rules, golden("tests/fixtures/firewall/gateway_dhcp.ipt", g.rules));
    // Loopback NAT off for the LAN, tracking helpers on; the NOTRACK rule of a plain router removed.
    EXPECT_EQ(g.effects, (std::vector<std::string>{"sysnet netfilter/nf_conntrack_helper=1",
                                                   "sysnet ipv4/conf/br0/loop=0",
                                                   "run iptables -t raw -D PREROUTING -j NOTRACK",
                                                   "call start_vpn_modules"}));
}

TEST_F(FirewallRules, WanStates) {
    struct Case {
        const char *name;
        Settings settings;
        std::string face, wan_ip;
        std::vector<std::string> nat_pre, input, forward;
    };
    // With an address, INPUT goes through state, LAN and tarpit rules. Without one it shrinks to
    // SECURITY plus a drop of NEW and INVALID packets for each WAN-side port. PPPoE has two of
    // those, ppp0 and the eth1 it runs over. The DNS redirect is bound to br0 and needs no WAN
    // address, so it is expected even without a lease.
    const std::vector<Case> cases = {
        {"static WAN: no DHCP reply rule",
         {{"wan_proto", "static"}},
         "eth1",
         "203.0.113.2",
         {"-A PREROUTING -p icmp -d 203.0.113.2 -j DNAT --to-destination 192.168.1.1",
          "-A PREROUTING -j upnp", "-A PREROUTING -d 203.0.113.2 -j TRIGGER --trigger-type dnat"},
         {"-A INPUT -j SECURITY", "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT",
          "-A INPUT -i eth1 -p icmp -j DROP", "-A INPUT -i eth1 -p igmp -j DROP",
          "-A INPUT -i lo -m state --state NEW -j ACCEPT",
          "-A INPUT -i br0 -m state --state NEW -j ACCEPT", "-A INPUT -j tarpit"},
         {}},
        {"DHCP WAN without a lease: nothing new from the WAN",
         {{"dns_redirect", "1"}},
         "eth1",
         "0.0.0.0",
         {"-A PREROUTING -i br0 -p udp --dport 53 -j DNAT --to 192.168.1.1",
          "-A PREROUTING -i br0 -p tcp --dport 53 -j DNAT --to 192.168.1.1"},
         {"-A INPUT -j SECURITY", "-A INPUT -i eth1 -m state --state NEW,INVALID -j DROP"},
         {"-A FORWARD -i eth1 -m state --state NEW,INVALID -j DROP"}},
        {"PPPoE link not up: the PPP face and the physical port both closed",
         {{"wan_proto", "pppoe"}},
         "ppp0",
         "0.0.0.0",
         {},
         {"-A INPUT -j SECURITY", "-A INPUT -i ppp0 -m state --state NEW,INVALID -j DROP",
          "-A INPUT -i eth1 -m state --state NEW,INVALID -j DROP"},
         {"-A FORWARD -i ppp0 -m state --state NEW,INVALID -j DROP",
          "-A FORWARD -i eth1 -m state --state NEW,INVALID -j DROP"}},
        {"WAN disabled: the LAN bridge is never closed",
         {{"wan_proto", "disabled"}},
         "br0",
         "0.0.0.0",
         {},
         {"-A INPUT -j SECURITY"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set(c.settings);
        // SetUp() has put the settings back but not these fields, so each case sets both.
        // Otherwise the ppp0 of one case would carry over into the next.
        net.face = c.face;
        net.wan_ip = c.wan_ip;
        Generated g = gen();
        EXPECT_EQ(chain(g.rules, "nat", "PREROUTING"), c.nat_pre);
        EXPECT_EQ(chain(g.rules, "filter", "INPUT"), c.input);
        // Skips the FORWARD comparison for a case whose name starts with "s", which is the static
        // WAN; its `forward` list is left empty for that reason. A new case named with a leading
        // "s" would skip the check as well.
        if (c.name[0] != 's') {
            EXPECT_EQ(chain(g.rules, "filter", "FORWARD"), c.forward);
        }
        // Source NAT needs an address to translate to, so POSTROUTING has to be empty here. The
        // last two effects first delete the NOTRACK rule and then append it, which keeps repeated
        // runs from piling up copies.
        if (c.wan_ip == "0.0.0.0") {
            EXPECT_TRUE(chain(g.rules, "nat", "POSTROUTING").empty());
            // Without NAT, tracking is switched off (one copy of the rule).
            EXPECT_EQ(std::vector<std::string>(g.effects.end() - 2, g.effects.end()),
                      (std::vector<std::string>{"run iptables -t raw -D PREROUTING -j NOTRACK",
                                                "run iptables -t raw -A PREROUTING -j NOTRACK"}));
        }
        TearDown();
    }
}

// A LAN interface setting that names the WAN interface would accept everything new from the
// outside as LAN traffic: it is refused, and every other rule still stands.
TEST_F(FirewallRules, LanInterfaceNamingTheWanIsRefused) {
    // `refused` says whether the LAN name must be rejected. It decides three things below: the
    // accept rules, the log message and how INPUT ends.
    struct Case {
        const char *name;
        Settings settings;
        std::string face, wan_ip;
        bool refused;
    };
    // A name is refused when it is the WAN face or the physical port under it: with PPPoE both
    // ppp0 and eth1 count. The last two cases show why comparing the LAN name with the face alone
    // is not enough. There the face is br0 because no separate WAN exists, and refusing it would
    // shut out the LAN.
    const std::vector<Case> cases = {
        {"the WAN port", {{"lan_ifname", "eth1"}}, "eth1", "203.0.113.2", true},
        {"the WAN port, no lease yet", {{"lan_ifname", "eth1"}}, "eth1", "0.0.0.0", true},
        {"the port a PPPoE link runs over",
         {{"lan_ifname", "eth1"}, {"wan_proto", "pppoe"}},
         "ppp0",
         "203.0.113.2",
         true},
        {"the PPP link",
         {{"lan_ifname", "ppp0"}, {"wan_proto", "pppoe"}},
         "ppp0",
         "203.0.113.2",
         true},
        {"WAN disabled: the face is the LAN bridge",
         {{"wan_proto", "disabled"}},
         "br0",
         "192.168.1.1",
         false},
        {"no WAN port configured: the face falls back to the LAN bridge",
         {{"wan_ifname", ""}},
         "br0",
         "192.168.1.1",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set(c.settings);
        net.face = c.face;
        net.wan_ip = c.wan_ip;
        Generated g = gen();
        std::string lan = nvram_safe_get("lan_ifname");
        std::string accept_new = "-i " + lan + " -m state --state NEW -j ACCEPT";
        // The accept rule for new LAN connections is written only when the name was not refused
        // and the WAN has an address. Without an address INPUT has no such rule even for a proper
        // LAN, as the WAN state cases show.
        EXPECT_EQ(contains_line(g.rules, "-A INPUT " + accept_new),
                  !c.refused && c.wan_ip != "0.0.0.0");
        // Only refused cases are tested here; for the others the condition is false before the
        // FORWARD rule is looked up.
        EXPECT_FALSE(c.refused && contains_line(g.rules, "-A FORWARD " + accept_new));
        // Checked in both directions: a refusal has to be logged, and a LAN that is in order must
        // not produce the message.
        EXPECT_EQ(g.has_effect("log firewall: LAN interface " + lan +
                               " is the WAN interface: refused, no rule accepts it as the LAN"),
                  c.refused);
        // The rules for the LAN are left out whole, never written with an empty interface.
        EXPECT_EQ(g.rules.find("-i  "), std::string::npos);
        // An empty name would leave two spaces after the option. A doubled space after a real
        // name, as in the "-i eth1  -p udp" line of a disabled port forward, is not caught by this
        // search and is allowed.
        EXPECT_EQ(g.rules.find("-o  "), std::string::npos);
        // Catches the other form of an empty name, where the next option follows directly after
        // -i.
        EXPECT_EQ(g.rules.find(" -i -"), std::string::npos);
        if (c.refused && c.wan_ip == "0.0.0.0") {
            EXPECT_TRUE(
                contains_line(g.rules, "-A INPUT -i eth1 -m state --state NEW,INVALID -j DROP"));
        } else if (c.refused) {
            // With an address the chain still has to run to its closing tarpit, so new connections
            // that no rule accepted do not fall through to the chain policy.
            EXPECT_EQ(chain(g.rules, "filter", "INPUT").back(), "-A INPUT -j tarpit");
        }
        TearDown();
    }
}

// Logging needs both settings: log_enable on and a log_level of at least 1. From level 1 drops go
// through logdrop, and from level 2 the accepted new LAN connections also go through logaccept.
// The last FORWARD rule names tarpit at each level, because the choice is made inside that chain.
TEST_F(FirewallRules, LogLevelsChooseTheVerdicts) {
    struct Case {
        Settings settings;
        bool log_chains;
        std::string icmp, lan_new, final_forward;
    };
    // The first two cases turn off one half of the pair each and expect the same rules. Both
    // settings are given in each case since the loop does not call SetUp(), and log_level has to
    // stay second because the trace message reads settings[1].
    const std::vector<Case> cases = {
        {{{"log_enable", "0"}, {"log_level", "2"}},
         false,
         "-A INPUT -i eth1 -p icmp -j DROP",
         "-A INPUT -i br0 -m state --state NEW -j ACCEPT",
         "-A FORWARD -j tarpit"},
        {{{"log_enable", "1"}, {"log_level", "0"}},
         false,
         "-A INPUT -i eth1 -p icmp -j DROP",
         "-A INPUT -i br0 -m state --state NEW -j ACCEPT",
         "-A FORWARD -j tarpit"},
        {{{"log_enable", "1"}, {"log_level", "1"}},
         true,
         "-A INPUT -i eth1 -p icmp -j logdrop",
         "-A INPUT -i br0 -m state --state NEW -j ACCEPT",
         "-A FORWARD -j tarpit"},
        {{{"log_enable", "1"}, {"log_level", "2"}},
         true,
         "-A INPUT -i eth1 -p icmp -j logdrop",
         "-A INPUT -i br0 -m state --state NEW -j logaccept",
         "-A FORWARD -j tarpit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings[1].second);
        set(c.settings);
        set({{"log_dropped", "1"}, {"log_accepted", "0"}, {"log_rejected", "1"}});
        Generated g = gen();
        EXPECT_EQ(contains_line(g.rules, ":logdrop - [0:0]"), c.log_chains);
        EXPECT_TRUE(contains_line(g.rules, c.icmp));
        EXPECT_TRUE(contains_line(g.rules, c.lan_new));
        // The tarpit chain ends in the drop verdict, so its final line shows whether drops are
        // being logged.
        EXPECT_TRUE(contains_line(g.rules, "-A tarpit -j " +
                                               std::string(c.log_chains ? "logdrop" : "DROP")));
        // The log_dropped switch adds the LOG line, and that has to stand before the DROP, which
        // ends the packet's way through the rules. With log_accepted at 0, logaccept exists but
        // holds just its ACCEPT, so the connection passes without a log entry.
        std::vector<std::string> logdrop = chain(g.rules, "filter", "logdrop");
        if (c.log_chains) {
            EXPECT_EQ(logdrop, (std::vector<std::string>{"-A logdrop -m state --state NEW -j LOG "
                                                         "--log-prefix \"DROP \" "
                                                         "--log-tcp-sequence "
                                                         "--log-tcp-options --log-ip-options",
                                                         "-A logdrop -j DROP"}));
            EXPECT_EQ(chain(g.rules, "filter", "logaccept"),
                      (std::vector<std::string>{"-A logaccept -j ACCEPT"}));
            // Only the last line is pinned; what log_rejected puts before it is left open.
            EXPECT_EQ(chain(g.rules, "filter", "logreject_tcp").back(),
                      "-A logreject_tcp -p tcp -j REJECT --reject-with tcp-reset");
        } else {
            EXPECT_TRUE(logdrop.empty());
        }
    }
}

TEST_F(FirewallRules, PortForwards) {
    set({{"forward_port",
          "web:on:tcp:8000:8010:192.168.1.20 game:on:both:27015:27016:25 "
          "off:off:udp:5000:5000:192.168.1.30 far:on:tcp:3000:3000:300"},
         {"forward_spec",
          "ssh:on:tcp:2200>192.168.1.40:22 dns:on:both:53>192.168.1.41:53<198.51.100.0/24 "
          "self:on:tcp:8443>192.168.1.1:443 dis:off:tcp:9000>192.168.1.42:9000"}});
    Generated g = gen();
    // The forward_spec entries come before the forward_port ranges, although the settings are
    // given the other way round. "both" becomes a TCP and a UDP rule. A bare 25 is completed from
    // the LAN address to 192.168.1.25. Entries that are off have no line here, and the upnp and
    // trigger rules come last so that fixed forwards are matched first.
    EXPECT_EQ(chain(g.rules, "nat", "PREROUTING"),
              (std::vector<std::string>{
                  "-A PREROUTING -p icmp -d 203.0.113.2 -j DNAT --to-destination 192.168.1.1",
                  "-A PREROUTING -p tcp -m tcp -d 203.0.113.2 --dport 2200 -j DNAT "
                  "--to-destination 192.168.1.40:22",
                  "-A PREROUTING -p tcp -m tcp -s 198.51.100.0/24 -d 203.0.113.2 --dport 53 -j "
                  "DNAT "
                  "--to-destination 192.168.1.41:53",
                  "-A PREROUTING -p udp -m udp -s 198.51.100.0/24 -d 203.0.113.2 --dport 53 -j "
                  "DNAT "
                  "--to-destination 192.168.1.41:53",
                  "-A PREROUTING -p tcp -m tcp -d 203.0.113.2 --dport 8443 -j DNAT "
                  "--to-destination 192.168.1.1:443",
                  "-A PREROUTING -p tcp -d 203.0.113.2 --dport 8000:8010 -j DNAT --to-destination "
                  "192.168.1.20",
                  "-A PREROUTING -p tcp -d 203.0.113.2 --dport 27015:27016 -j DNAT "
                  "--to-destination 192.168.1.25",
                  "-A PREROUTING -p udp -d 203.0.113.2 --dport 27015:27016 -j DNAT "
                  "--to-destination 192.168.1.25",
                  "-A PREROUTING -j upnp",
                  "-A PREROUTING -d 203.0.113.2 -j TRIGGER --trigger-type dnat",
              }));
    // The filter-side lines follow the VPN pass-through rules, in the order of the entries.
    std::vector<std::string> fwd = chain(g.rules, "filter", "FORWARD");
    // The search starts at the first forward's rule, so the lines before it can change without
    // breaking this test. The assertion has to stop the test when nothing is found, as the next
    // step reads on from that position.
    auto at = std::find(fwd.begin(), fwd.end(),
                        "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.40 --dport 22 -j ACCEPT");
    ASSERT_NE(at, fwd.end());
    // These rules see packets after the destination was rewritten, so they name the inner host and
    // port: 2200 outside is 22 here. An entry that is off still gets a line, to the tarpit for
    // forward_spec and to DROP for forward_port. The 8 must match the number of expected lines
    // when entries are added.
    EXPECT_EQ(std::vector<std::string>(at, at + 8),
              (std::vector<std::string>{
                  "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.40 --dport 22 -j ACCEPT",
                  "-A FORWARD -p tcp -m tcp -s 198.51.100.0/24 -d 192.168.1.41 --dport 53 -j "
                  "ACCEPT",
                  "-A FORWARD -p udp -m udp -s 198.51.100.0/24 -d 192.168.1.41 --dport 53 -j "
                  "ACCEPT",
                  "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.42 --dport 9000 -j tarpit",
                  "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.20 --dport 8000:8010 -j ACCEPT",
                  "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.25 --dport 27015:27016 -j ACCEPT",
                  "-A FORWARD -i eth1 -p udp -m udp -d 192.168.1.25 --dport 27015:27016 -j ACCEPT",
                  "-A FORWARD -i eth1  -p udp -m udp -d 192.168.1.30 --dport 5000:5000 -j DROP",
              }));
    // A forward to the router itself opens INPUT instead.
    // The collected lines are written as one text, so an empty line follows them.
    EXPECT_NE(g.rules.find("-A FORWARD -i eth1  -p udp -m udp -d 192.168.1.30 --dport 5000:5000 -j "
                           "DROP\n\n-A FORWARD "),
              std::string::npos);
    // Port 8443 has already become 443 when INPUT is reached. The rule is inserted with -I, so it
    // stands at the head of the chain and ahead of the closing tarpit.
    EXPECT_TRUE(contains_line(
        g.rules, "-I INPUT -i eth1 -p tcp -m tcp -d 192.168.1.1 --dport 443 -j ACCEPT"));
    EXPECT_EQ(g.rules.find("192.168.1.44"), std::string::npos);
    // The port range of that entry is 3000:3000, which contains ":300" too. So the search would
    // also find a rule that kept the range but had some other target.
    EXPECT_EQ(g.rules.find(":300"), std::string::npos) << "a target of 300 is no address";
}

TEST_F(FirewallRules, MalformedEntriesAreSkippedOneByOne) {
    // The reference is the output of the defaults alone. A skipped entry has to leave the file
    // exactly like this, without even an extra empty line.
    Generated clean = gen();
    // Each item breaks one rule: a port above 65535 (70000), a range that runs backwards (90 to
    // 80), a port not written in decimal (0x50), an octet of 256, a prefix of 33, a missing field,
    // or text that would add options or lines to the rule file. Host parts 0 and 255 are refused
    // as targets, since they are the network and broadcast addresses of the /24.
    const std::vector<Settings> bad = {
        {{"forward_port", "a:on:tcp:80:80:192.168.1.5\n-A\tINPUT\t-j\tACCEPT"}},
        {{"forward_port", "a:on:tcp:80:70000:192.168.1.5"}},
        {{"forward_port", "a:on:tcp:90:80:192.168.1.5"}},
        {{"forward_port", "a:on:icmp:80:80:192.168.1.5"}},
        {{"forward_port", "a:on:tcp:0x50:80:192.168.1.5"}},
        {{"forward_port", "a:on:tcp:80:80:192.168.1.256"}},
        {{"forward_port", "a:on:tcp:80:80:0"}},
        {{"forward_port", "a:on:tcp:80:80"}},
        {{"forward_spec", "a:on:tcp:80>192.168.1.5:22<1.2.3.4/33"}},
        {{"forward_spec", "a:on:tcp:80>192.168.1.5:-j"}},
        {{"forward_spec", "a:on:tcp:80>192.168.1.5\"x:22"}},
        {{"forward_spec", "a:on:tcp:>192.168.1.5:22"}},
        {{"forward_ip", "a:on:203.0.113.9:192.168.1.5;reboot"}},
        {{"port_trigger", "a:on:tcp:6000:6001:7000:x"}},
        {{"dmz_enable", "1"}, {"dmz_ipaddr", "50 -j ACCEPT"}},
        {{"dmz_enable", "1"}, {"dmz_ipaddr", "1.2.3.4"}},
        {{"dmz_enable", "1"}, {"dmz_ipaddr", "255"}},
        {{"dmz_enable", "1"}, {"dmz_ipaddr", "0"}},
        {{"upnp_enable", "1"}, {"forward_port0", "80>192.168.1.5:80:tcp"}},
        {{"upnp_enable", "1"}, {"forward_port0", "80>192.168.1.255:80:tcp:on:x"}},
        {{"upnp_enable", "1"}, {"forward_port0", "80 -j ACCEPT>192.168.1.5:80:tcp:on:x"}},
        {{"remote_management", "1"}, {"http_wanport", "80 --dport 22"}},
        {{"remote_mgt_ssh", "1"}, {"sshd_wanport", "\n-A INPUT -j ACCEPT"}},
        // Switches of the filter table are on only when exactly "1".
        {{"limit_ssh", "01"}},
        {{"block_syncflood", " 1"}},
        {{"pptpd_enable", "1x"}},
        {{"wl0_br1_enable", "+1"}},
    };
    // The defaults are written again for each item, so one bad entry cannot hide behind another. A
    // new item has to be wrong on its own, because a valid one would add rules and differ from the
    // reference.
    for (const Settings &s : bad) {
        SCOPED_TRACE(s[0].second);
        SetUp();
        set(s);
        Generated g = gen();
        // Compares the rule text only; the queued effects are not looked at in this test.
        EXPECT_EQ(g.rules, clean.rules);
        TearDown();
    }
}

TEST_F(FirewallRules, Dmz) {
    set({{"dmz_enable", "1"},
         {"dmz_ipaddr", "50"},
         {"forward_port", "old:off:both:80:80:192.168.1.50 other:off:tcp:81:81:192.168.1.51"}});
    Generated g = gen();
    // This DNAT names no port and takes everything sent to the WAN address, so it has to come
    // after the port forwards. Placed earlier it would take their traffic. The 50 is completed
    // from the LAN address to 192.168.1.50.
    EXPECT_EQ(chain(g.rules, "nat", "PREROUTING").back(),
              "-A PREROUTING -d 203.0.113.2 -j DNAT --to-destination 192.168.1.50");
    EXPECT_TRUE(contains_line(g.rules, "-A FORWARD -o br0 -d 192.168.1.50 -j ACCEPT"));
    // A disabled forward to the DMZ host does not shut it off; one to another host still drops.
    EXPECT_EQ(g.rules.find("-d 192.168.1.50 --dport 80:80"), std::string::npos);
    EXPECT_TRUE(contains_line(
        g.rules, "-A FORWARD -i eth1 -p tcp -m tcp -d 192.168.1.51 --dport 81:81 -j DROP"));

    set({{"wk_mode", "router"}});
    // The DMZ settings from above are still in place and only the mode differs. The search covers
    // the whole file, so a leftover FORWARD rule for the host would be found as well as a DNAT.
    EXPECT_EQ(gen().rules.find("192.168.1.50"), std::string::npos) << "no DMZ without NAT";
}

// Remote access takes two rules: a DNAT from the outer port to the router's LAN address, and an
// INPUT rule for the inner port. The first half checks both for web, SSH and telnet, the second
// checks how the allowed source range is written.
TEST_F(FirewallRules, RemoteManagement) {
    set({{"remote_management", "1"},
         {"remote_mgt_ssh", "1"},
         {"remote_mgt_telnet", "1"},
         {"limit_ssh", "1"},
         {"remote_mgt_https", "1"},
         {"https_lanport", "0"}});
    Generated g = gen();
    std::vector<std::string> pre = chain(g.rules, "nat", "PREROUTING");
    ASSERT_GE(pre.size(), 3u);
    // The management rules have to be the first in the chain, so that no later forward or
    // catch-all gets their ports. With remote_mgt_https on, port 8080 leads to 443 and not to
    // http_lanport, and an https_lanport of 0 gives 443 as well.
    EXPECT_EQ(std::vector<std::string>(pre.begin(), pre.begin() + 3),
              (std::vector<std::string>{"-A PREROUTING -p tcp -d 203.0.113.2 --dport 8080 -j DNAT "
                                        "--to-destination 192.168.1.1:443",
                                        "-A PREROUTING -p tcp -d 203.0.113.2 --dport 2222 -j DNAT "
                                        "--to-destination 192.168.1.1:22",
                                        "-A PREROUTING -p tcp -d 203.0.113.2 --dport 2323 -j DNAT "
                                        "--to-destination 192.168.1.1:23"}));
    // limit_ssh adds the jump to logbrute and its chain header. This loop checks that the lines
    // are present, not the order they stand in.
    for (const char *line :
         {"-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 443 -j ACCEPT",
          "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 22 -j logbrute",
          "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 22 -j ACCEPT",
          "-A INPUT -i eth1 -p tcp -d 192.168.1.1 --dport 23 -j ACCEPT", ":logbrute - [0:0]"})
        EXPECT_TRUE(contains_line(g.rules, line)) << line;

    struct Range {
        const char *remote_ip, *any;
        std::vector<std::string> sources;  // "" stands for any source
    };
    const std::vector<Range> ranges = {
        {"192.168.5.10 20",
         "0",
         {"192.168.5.10/31", "192.168.5.12/30", "192.168.5.16/30", "192.168.5.20/32"}},
        {"198.51.100.7 198.51.100.7", "0", {"198.51.100.7/32"}},
        {"0.0.0.0 0", "0", {""}},
        {"198.51.100.7 1", "1", {""}},
        {"198.51.100.9 3", "0", {}},  // reversed: refused, not widened
        {"x 3", "0", {}},
    };
    set({{"remote_mgt_ssh", "0"}, {"remote_mgt_telnet", "0"}});
    for (const Range &r : ranges) {
        SCOPED_TRACE(r.remote_ip);
        set({{"remote_ip", r.remote_ip}, {"remote_ip_any", r.any}});
        std::vector<std::string> expected;
        // An empty source leaves out -s altogether. An empty list of sources expects no rule at
        // all, which is how the reversed range and the unreadable one are checked.
        for (const std::string &s : r.sources)
            expected.push_back("-A PREROUTING -p tcp " + (s.empty() ? "" : "-s " + s + " ") +
                               "-d 203.0.113.2 --dport 8080 -j DNAT --to-destination "
                               "192.168.1.1:443");
        std::vector<std::string> got;
        // chain() returns copies of the lines, so they stay valid after the temporary result of
        // gen() is gone.
        for (const std::string &l : chain(gen().rules, "nat", "PREROUTING"))
            if (l.find("--dport 8080") != std::string::npos) got.push_back(l);
        EXPECT_EQ(got, expected);
    }
}

TEST_F(FirewallRules, LoopbackNat) {
    // eth2 has to be in the interface list to be considered; eth2_bridged at 0 then makes it a
    // routed interface with its own subnet.
    net.interfaces = "eth0 eth1 br0 eth2";
    set({{"block_loopback", "0"},
         {"eth2_bridged", "0"},
         {"eth2_ipaddr", "10.9.0.1"},
         {"eth2_netmask", "255.255.0.0"}});
    Generated g = gen();
    EXPECT_EQ(chain(g.rules, "nat", "POSTROUTING"),
              (std::vector<std::string>{
                  "-A POSTROUTING -s 192.168.1.1/24 -o eth1 -j SNAT --to-source 203.0.113.2",
                  "-A POSTROUTING -s 10.9.0.1/16 -o eth1 -j SNAT --to-source 203.0.113.2",
                  "-A POSTROUTING -o eth2 -m pkttype --pkt-type broadcast -j RETURN",
                  "-A POSTROUTING -o eth2 -s 10.9.0.1/16 -d 10.9.0.1/16 -j MASQUERADE",
                  "-A POSTROUTING -o br0 -m pkttype --pkt-type broadcast -j RETURN",
                  "-A POSTROUTING -o br0 -s 192.168.1.1/24 -d 192.168.1.1/24 -j MASQUERADE"}));
    EXPECT_TRUE(g.has_effect("modules xt_pkttype"));
    // The opposite of the default case, where loop=0 is queued for br0. The routed interface needs
    // its own switch besides the bridge.
    EXPECT_TRUE(g.has_effect("sysnet ipv4/conf/eth2/loop=1"));
    EXPECT_TRUE(g.has_effect("sysnet ipv4/conf/br0/loop=1"));
    // The routed interface's own traffic is accepted in and through the router.
    EXPECT_TRUE(contains_line(g.rules, "-A INPUT -i eth2 -j ACCEPT"));
    // Its clients are translated like the LAN's, so the access restrictions apply to them too.
    EXPECT_TRUE(contains_line(g.rules, "-A FORWARD -i eth2 -j lan2wan"));
    EXPECT_TRUE(contains_line(g.rules, "-A FORWARD -i eth2 -m state --state NEW -j ACCEPT"));
}

TEST_F(FirewallRules, PlainRouterTranslatesNothing) {
    set({{"wk_mode", "router"}, {"forward_port", "web:on:tcp:80:80:192.168.1.20"}});
    Generated g = gen();
    // The configured port forward must not show up, since it depends on NAT. The rule that answers
    // ping on the WAN address is expected all the same.
    EXPECT_EQ(chain(g.rules, "nat", "PREROUTING"),
              (std::vector<std::string>{"-A PREROUTING -p icmp -d 203.0.113.2 -j DNAT "
                                        "--to-destination 192.168.1.1"}));
    EXPECT_TRUE(chain(g.rules, "nat", "POSTROUTING").empty());
    // Untracked packets never count as NEW or ESTABLISHED, so the INPUT list below has no state
    // rules and closes single ports instead.
    EXPECT_TRUE(g.has_effect("run iptables -t raw -A PREROUTING -j NOTRACK"));
    // Without the service rules the management ports still end in the tarpit.
    EXPECT_EQ(chain(g.rules, "filter", "INPUT"),
              (std::vector<std::string>{"-A INPUT -j SECURITY",
                                        "-A INPUT -p tcp -i eth1 --dport 8080 -j tarpit",
                                        "-A INPUT -p tcp -i eth1 --dport 80 -j tarpit",
                                        "-A INPUT -p tcp -i eth1 --dport 443 -j tarpit",
                                        "-A INPUT -p tcp -i eth1 --dport 69 -j tarpit",
                                        "-A INPUT -i eth1 -p tcp --dport 22 -j tarpit",
                                        "-A INPUT -p tcp -i eth1 --dport 23 -j tarpit"}));
}

TEST_F(FirewallRules, ExtraBridges) {
    // br9 is left out on purpose, so it is dropped because if_exists() denies it. br5 is put in,
    // so its absence later can only come from the list ending early.
    net.existing.insert({"br1", "br2", "br3", "br5"});
    // br3's name ends at the entry splitter's ":"; br9 does not exist; the entry without a name
    // ends the list, so br5 is never reached.
    set({{"bridges", "br1>On>32768 br2>Off>32768>1500 br9>On>1 br3:On >On>1 br5>On"},
         {"br1_ipaddr", "10.1.0.1"},
         {"br1_netmask", "255.255.255.0"},
         {"br3_ipaddr", "0.0.0.0"},
         {"br3_netmask", "255.255.255.0"}});
    Generated g = gen();
    std::vector<std::string> ifconfigs;
    for (const std::string &e : g.effects)
        if (e.rfind("run ifconfig", 0) == 0) ifconfigs.push_back(e);
    std::vector<std::string> once = {"run ifconfig br1 10.1.0.1 netmask 255.255.255.0 up",
                                     "run ifconfig br2 up", "run ifconfig br3 up"};
    std::vector<std::string> thrice;
    for (int i = 0; i < 3; i++) thrice.insert(thrice.end(), once.begin(), once.end());
    EXPECT_EQ(ifconfigs, thrice) << "once each for INPUT, OUTPUT and FORWARD";
    std::vector<std::string> input = chain(g.rules, "filter", "INPUT");
    ASSERT_GE(input.size(), 4u);
    // The bridge rules have to stand before the closing tarpit, because behind it they would never
    // be reached.
    EXPECT_EQ(std::vector<std::string>(input.end() - 4, input.end()),
              (std::vector<std::string>{"-A INPUT -i br1 -j ACCEPT", "-A INPUT -i br2 -j ACCEPT",
                                        "-A INPUT -i br3 -j ACCEPT", "-A INPUT -j tarpit"}));
    EXPECT_EQ(chain(g.rules, "filter", "OUTPUT"),
              (std::vector<std::string>{"-A OUTPUT -o br1 -j ACCEPT", "-A OUTPUT -o br2 -j ACCEPT",
                                        "-A OUTPUT -o br3 -j ACCEPT"}));
    for (const char *line :
         {"-A FORWARD -i br1 -o eth1 -j ACCEPT", "-A FORWARD -i br2 -o eth1 -j ACCEPT",
          "-A FORWARD -i br3 -o eth1 -j ACCEPT"})
        EXPECT_TRUE(contains_line(g.rules, line)) << line;
    EXPECT_EQ(g.rules.find("br5"), std::string::npos);
    EXPECT_EQ(g.rules.find("br9"), std::string::npos);
}

TEST_F(FirewallRules, FloodProtectionNamesItsList) {
    set({{"block_syncflood", "1"},
         {"tcp_maxhit", ""},
         {"block_udpflood", "1"},
         {"udp_maxhit", "9"},
         {"block_pod", "1"},
         {"icmp_maxhit", "5/s -j ACCEPT"}});
    // Shows what happens to each kind of limit value: an empty one becomes 100, a plain 9 becomes
    // 9/s, and of "5/s -j ACCEPT" only the 5 is used, so the rest never reaches the rule. For UDP
    // and ping the RETURN line lets packets within the limit leave the chain, and the DROP after
    // it takes what exceeds it, so the two must not change places.
    EXPECT_EQ(chain(gen().rules, "filter", "SECURITY"),
              (std::vector<std::string>{"-A SECURITY -i eth1 -m recent --rcheck --name synflood "
                                        "--seconds 60 --reap",
                                        "-A SECURITY -i eth1 -p tcp -m tcp --syn -m recent --set "
                                        "--name synflood -m recent --rcheck "
                                        "--name synflood --seconds 60 --hitcount 100 -j DROP",
                                        "-A SECURITY -i eth1 -p udp -m limit --limit 9/s -j RETURN",
                                        "-A SECURITY -i eth1 -p udp -j DROP",
                                        "-A SECURITY -i eth1 -p icmp --icmp-type 8 -m limit "
                                        "--limit 5/s -j RETURN",
                                        "-A SECURITY -i eth1 -p icmp --icmp-type 8 -j DROP"}));
}

TEST_F(FirewallRules, UpnpMappings) {
    set({{"upnp_enable", "1"},
         {"forward_port0", "8080-8090>192.168.1.20:80-90:tcp:on:desc"},
         {"forward_port1", "5000>192.168.1.21:5001:both:off,"},
         {"forward_port2", "53>192.168.1.0:53:udp:on:"}});
    Generated g = gen();
    EXPECT_EQ(chain(g.rules, "nat", "upnp"),
              (std::vector<std::string>{"-A upnp -i eth1 -p tcp -d 203.0.113.2 --dport 8080 -j "
                                        "DNAT --to-destination 192.168.1.20:80"}));
    // A mapping that is off is closed in the filter table: its TCP half goes to the tarpit, its
    // UDP half straight to DROP.
    EXPECT_EQ(chain(g.rules, "filter", "upnp"),
              (std::vector<std::string>{
                  "-A upnp -i eth1 -p tcp -m tcp -d 192.168.1.20 --dport 80 -j ACCEPT",
                  "-A upnp -i eth1 -p tcp -m tcp -d 192.168.1.21 --dport 5001 -j tarpit",
                  "-A upnp -i eth1 -p udp -m udp -d 192.168.1.21 --dport 5001 -j DROP"}));
}

TEST_F(FirewallRules, OneToOneNatAndTriggers) {
    set({{"forward_ip", "srv:on:203.0.113.9:192.168.1.9 old:off:203.0.113.10:192.168.1.10"},
         {"port_trigger",
          "irc:on:tcp:6660:6669:113:113 v:on:both:7000:7001:8000:8010 x:off:udp:1:2:3:4"}});
    Generated g = gen();
    // Each outside address becomes an alias of the WAN interface with a host mask. The disabled
    // second entry must not bring up its alias, eth1:1.
    EXPECT_TRUE(g.has_effect("run ifconfig eth1:0 203.0.113.9 netmask 255.255.255.255 up"));
    EXPECT_FALSE(g.has_effect("run ifconfig eth1:1 203.0.113.10 netmask 255.255.255.255 up"));
    EXPECT_TRUE(contains_line(
        g.rules, "-A PREROUTING -i eth1 -d 203.0.113.9 -j DNAT --to-destination 192.168.1.9"));
    // The counterpart of the DNAT: connections the inner host opens itself leave with the same
    // outside address.
    EXPECT_TRUE(contains_line(
        g.rules, "-A POSTROUTING -o eth1 -s 192.168.1.9 -j SNAT --to-source 203.0.113.9"));
    EXPECT_TRUE(contains_line(g.rules, "-A FORWARD -i eth1 -d 192.168.1.9 -j ACCEPT"));
    // The disabled entry has no NAT rules to match but still closes the way to its host.
    EXPECT_TRUE(contains_line(g.rules, "-A FORWARD -i eth1 -d 192.168.1.10 -j tarpit"));
    // An entry for one protocol gives one rule. "both" gives a TCP and a UDP rule that share the
    // trigger protocol "all". The port range is written with a colon for --dport and with a dash
    // for the trigger options. The entry that is off leaves nothing.
    EXPECT_EQ(chain(g.rules, "filter", "trigger_out"),
              (std::vector<std::string>{"-A trigger_out -p tcp -m tcp --dport 6660:6669 -j TRIGGER "
                                        "--trigger-type out --trigger-proto tcp "
                                        "--trigger-match 6660-6669 --trigger-relate 113-113",
                                        "-A trigger_out -p tcp --dport 7000:7001 -j TRIGGER "
                                        "--trigger-type out --trigger-proto all "
                                        "--trigger-match 7000-7001 --trigger-relate 8000-8010",
                                        "-A trigger_out -p udp --dport 7000:7001 -j TRIGGER "
                                        "--trigger-type out --trigger-proto all "
                                        "--trigger-match 7000-7001 --trigger-relate 8000-8010"}));
    // The clean-up works from the settings alone, without computed parameters. It counts both
    // entries, the disabled one included, so an alias left from a time when that entry was on is
    // cleared too.
    fw::RuleSet rs(net);
    EXPECT_EQ(fw::wan_alias_cleanup(rs, "eth1"), 2);
    std::vector<std::string> cleanup;
    for (const fw::Effect &e : rs.effects_take()) cleanup.push_back(fw::effect_text(e));
    EXPECT_EQ(cleanup, (std::vector<std::string>{"run ifconfig eth1:0 0.0.0.0",
                                                 "run ifconfig eth1:1 0.0.0.0"}));
}

// The IPv6 rules are one restore file: the filter table replaced whole (policies in its
// header), then the mangle rules.
TEST_F(FirewallRules, Ipv6Rules) {
    set({{"ipv6_enable", "1"},
         {"block_syncflood", "1"},
         {"tcp_maxhit", ""},
         {"remote_mgt_ssh", "1"},
         {"sshd_port", "22; reboot"}});
    Generated g = gen_ipv6();
    std::vector<std::string> filter = table(g.rules, "filter");
    ASSERT_GE(filter.size(), 3u) << g.rules;
    // The policies have to be right in the header: INPUT and FORWARD drop by default, so what the
    // rules do not accept stays closed.
    EXPECT_EQ(std::vector<std::string>(filter.begin(), filter.begin() + 3),
              (std::vector<std::string>{":INPUT DROP [0:0]", ":FORWARD DROP [0:0]",
                                        ":OUTPUT ACCEPT [0:0]"}));
    // SSH is opened on sshd_port, 22, and not on the outer port 2222, because there is no DNAT in
    // these IPv6 rules. Of "22; reboot" only the number is used, and the empty tcp_maxhit becomes
    // 100 as in the IPv4 file.
    for (const char *line : {
             "-A SECURITY -i eth1 -p tcp -m tcp --syn -m recent --set --name synflood -m recent "
             "--rcheck "
             "--name synflood --seconds 60 --hitcount 100 -j DROP",
             "-A INPUT -i eth1 -p tcp --dport 22 -j ACCEPT",
             "-A INPUT -s fe80::/10 -p ipv6-icmp -m icmp6 --icmpv6-type 151 -m hl --hl-eq 1 -j "
             "ACCEPT",
             "-A INPUT -i br0 -j ACCEPT",
         })
        EXPECT_TRUE(std::count(filter.begin(), filter.end(), line)) << line;
    EXPECT_EQ(filter.back(), "-A FORWARD -j REJECT --reject-with icmp6-adm-prohibited");
    EXPECT_EQ(table(g.rules, "mangle"),
              (std::vector<std::string>{":PREROUTING ACCEPT [0:0]", ":OUTPUT ACCEPT [0:0]",
                                        "-A FORWARD -p tcp -m tcp --tcp-flags SYN,RST SYN -j "
                                        "TCPMSS --clamp-mss-to-pmtu"}));
    // A restore file takes effect table by table at each COMMIT, so without this last line the
    // mangle rules would not be applied.
    EXPECT_EQ(lines_of(g.rules).back(), "COMMIT");
    EXPECT_EQ(g.effects, (std::vector<std::string>{"modules nf_defrag_ipv6 nf_log_ipv6 ip6_tables "
                                                   "nf_conntrack_ipv6 "
                                                   "ip6table_filter ip6table_mangle"}));

    // Port-scan rules: each one for INPUT, then for FORWARD.
    set({{"block_portscan", "1"}});
    g = gen_ipv6();
    std::vector<std::string> portscan;
    for (const std::string &l : lines_of(g.rules))
        if (l.rfind("-i eth1 -A ", 0) == 0) portscan.push_back(l);
    // The order of the pairs matters. A source that is on the list and was seen within 86400
    // seconds, one day, goes to the tarpit first. One that gets past that check is removed from
    // the list, and only then can a connection to port 139 put it on again.
    EXPECT_EQ(portscan,
              (std::vector<std::string>{"-i eth1 -A INPUT -m recent --name portscan --rcheck "
                                        "--seconds 86400 -j tarpit",
                                        "-i eth1 -A FORWARD -m recent --name portscan --rcheck "
                                        "--seconds 86400 -j tarpit",
                                        "-i eth1 -A INPUT -m recent --name portscan --remove",
                                        "-i eth1 -A FORWARD -m recent --name portscan --remove",
                                        "-i eth1 -A INPUT -p tcp -m tcp --dport 139 -m recent "
                                        "--name portscan --set -j portscan",
                                        "-i eth1 -A FORWARD -p tcp -m tcp --dport 139 -m recent "
                                        "--name portscan --set -j portscan",
                                        "-i eth1 -A INPUT -m psd --psd-weight-threshold 15 "
                                        "--psd-hi-ports-weight 3 -j DROP",
                                        "-i eth1 -A FORWARD -m psd --psd-weight-threshold 15 "
                                        "--psd-hi-ports-weight 3 -j DROP"}));
    set({{"block_portscan", "0"}});

    set({{"filter", "off"}, {"log_enable", "1"}, {"log_level", "1"}});
    // With the filter off the table is still written, now with an accept at the head of INPUT. The
    // log chains belong to the log settings and appear regardless.
    g = gen_ipv6();
    filter = table(g.rules, "filter");
    EXPECT_TRUE(std::count(filter.begin(), filter.end(), "-I INPUT -j ACCEPT"));
    EXPECT_TRUE(std::count(filter.begin(), filter.end(), ":logdrop - [0:0]"));
    EXPECT_EQ(filter.back(), "-A logreject -j REJECT");

    // A mobile link, a VLAN WAN with priority and the type-of-service reset: the mangle rules
    // in their order, the hop limit inserted at the top; the tunnel opened in the IPv4 table.
    set({{"wan_proto", "3g"},
         {"wan_priority", "1"},
         {"filter_tos", "1"},
         {"ipv6_typ", "ipv6in4"},
         {"ipv6_tun_end_ipv4", "198.51.100.1"}});
    // The priority marking below needs eth1 to be a VLAN as well as wan_priority set to 1. `net`
    // keeps this entry, so the gen() call at the end of the test runs with it too.
    net.vlans.insert("eth1");
    g = gen_ipv6();
    // The hop limit line is the last in the file but uses -I, so it ends up first in POSTROUTING.
    // The other lines are appended and keep the order shown, with the mark set before the rules
    // that match on it.
    EXPECT_EQ(table(g.rules, "mangle"),
              (std::vector<std::string>{
                  ":PREROUTING ACCEPT [0:0]", ":OUTPUT ACCEPT [0:0]",
                  "-A PREROUTING -i eth1 -j MARK --set-mark 0x100000",
                  "-A POSTROUTING -o eth1 -j MARK --set-mark 0x100000",
                  "-A POSTROUTING -m mark --mark 0x100000 -j CLASSIFY --set-class 0:1",
                  "-A POSTROUTING -o eth1 -p udp --dport 547 -j CLASSIFY --set-class 0:0",
                  "-A POSTROUTING -m mark --mark 0x100000 -j TOS --set-tos 0x00",
                  "-A FORWARD -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu",
                  "-I POSTROUTING -o eth1 -j HL --hl-set 65"}));
    // Protocol 41 carries IPv6 inside IPv4, so the tunnel has to be let in by the IPv4 table. The
    // IPv6 restore file cannot do that, which is why these two rules are queued as commands.
    EXPECT_TRUE(g.has_effect("run iptables -I INPUT -p 41 -j ACCEPT"));
    EXPECT_TRUE(g.has_effect("run iptables -I INPUT -p icmp -s 198.51.100.1 -j ACCEPT"));
    EXPECT_TRUE(g.has_effect("modules xt_HL"));
    filter = table(g.rules, "filter");
    EXPECT_TRUE(std::count(filter.begin(), filter.end(), "-A FORWARD -o ip6tun -j ACCEPT"));
    // The IPv4 mangle table no longer runs the IPv6 twins by command.
    for (const std::string &e : gen().effects)
        EXPECT_EQ(e.find("ip6tables"), std::string::npos) << e;
}

TEST_F(FirewallRules, KernelLackingExtensionsLeaveOnlyThoseLines) {
    // A small rule file with one line for each reason to drop a rule and several that only look
    // like one: jumps to the file's own chains upnp and tarpit, the built-in DROP, and a log
    // prefix that contains the text "-j TRIGGER".
    const std::string rules =
        "*nat\n:PREROUTING ACCEPT [0:0]\n:upnp - [0:0]\n-A PREROUTING -j upnp\n"
        "-A PREROUTING -d 1.2.3.4 -j TRIGGER --trigger-type dnat\nCOMMIT\n"
        "*filter\n:INPUT ACCEPT [0:0]\n:tarpit - [0:0]\n-A tarpit -p tcp -j TARPIT\n-A tarpit -j "
        "DROP\n"
        "-A INPUT -m psd --psd-weight-threshold 15 -j DROP\n-A INPUT -m state --state NEW -j "
        "tarpit\n"
        "-A INPUT -j LOG --log-prefix \"-j TRIGGER \"\nCOMMIT\n";
    // The first list holds the matches the kernel has, the second its targets. TRIGGER, TARPIT and
    // psd are in neither and are reported in file order. Chains declared in the file and DROP are
    // not reported although they are not listed, and neither is the text inside the quotes.
    auto missing = fw::lines_lacking(rules, {"state", "tcp"}, {"LOG", "DNAT"});
    ASSERT_EQ(missing.size(), 3u);
    EXPECT_EQ(missing[0].line, 5u);
    EXPECT_EQ(missing[0].name, "TRIGGER");
    EXPECT_EQ(missing[1].name, "TARPIT");
    EXPECT_EQ(missing[2].name, "psd");
    // Whole lines go and nothing else changes. The tarpit chain loses its TARPIT rule but keeps
    // its header and the DROP, so jumps to it still resolve and still end in a drop.
    EXPECT_EQ(fw::without_lines(rules, missing),
              "*nat\n:PREROUTING ACCEPT [0:0]\n:upnp - [0:0]\n-A PREROUTING -j upnp\nCOMMIT\n"
              "*filter\n:INPUT ACCEPT [0:0]\n:tarpit - [0:0]\n-A tarpit -j DROP\n"
              "-A INPUT -m state --state NEW -j tarpit\n-A INPUT -j LOG --log-prefix \"-j TRIGGER "
              "\"\nCOMMIT\n");
}

}  // namespace
