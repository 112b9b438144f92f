// IPv6 rules: the filter table and the mangle rules as one ip6tables-restore file, so the IPv6
// table is replaced in one step and never stands half built.
#include "firewall/rules.h"
#include "platform/addr.h"
#include "platform/nvram.h"
#include "platform/utils.h"

namespace fw {

namespace {

constexpr const char *IPV6_MODULES =
    "nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle";

// Each number in types becomes a rule of its own. link_local adds a match on sources in fe80::/10,
// and a non-null hop_limit adds a match on that exact value.
struct Icmp6Group {
    const char *chain;
    bool link_local;
    const char *types;
    // Routers lower the hop limit, so a packet arriving with 255 was sent on this very link;
    // nullptr leaves the hop limit unchecked.
    const char *hop_limit;
};
// For example, the row with "151 152 153" gives three INPUT rules, the first being "-s fe80::/10
// -p ipv6-icmp -m icmp6 --icmpv6-type 151 -m hl --hl-eq 1".
constexpr Icmp6Group ICMP6_GROUPS[] = {
    {"INPUT", false, "1 2 3 4 128 129", nullptr},
    {"INPUT", false, "133 134 135 136 141 142", "255"},
    {"INPUT", true, "130 131 132 143", nullptr},
    {"INPUT", false, "148 149", "255"},
    {"INPUT", true, "151 152 153", "1"},
    {"INPUT", false, "144 145 146 147", nullptr},
    {"FORWARD", false, "1 2 3 4 128 129", nullptr},
};

// The order matters: a source listed within the last 86400 s (24 hours) goes to tarpit first, so
// the second rule, which has no target and lets the packet continue, only clears older entries.
// Then a try at port 139 lists the source. The caller must pass a non-empty wan, since it is
// written straight after "-i".
void portscan_rules(RuleSet &rs, const char *wan) {
    const std::string portscan[] = {
        "-m recent --name portscan --rcheck --seconds 86400 -j tarpit",
        "-m recent --name portscan --remove",
        "-p tcp -m tcp --dport 139 -m recent --name portscan --set -j portscan",
        "-m psd --psd-weight-threshold 15 --psd-hi-ports-weight 3 -j " + rs.drop_target,
    };
    // Each rule for INPUT, then for FORWARD, the interface named before the chain.
    for (const std::string &rule : portscan)
        for (const char *chain : {"INPUT", "FORWARD"})
            rs.rules_raw("-i %s -A %s %s", wan, chain, rule.c_str());
}

void icmp6_rules(RuleSet &rs) {
    const char *A = rs.accept_target.c_str();
    for (const Icmp6Group &g : ICMP6_GROUPS) {
        for (std::string_view type : split_words(g.types)) {
            // The copy supplies the terminating zero that %s needs; the view points into the
            // middle of the list.
            std::string t(type);
            if (g.hop_limit)
                rs.rules_append(
                    "%s %s-p ipv6-icmp -m icmp6 --icmpv6-type %s -m hl --hl-eq %s -j %s", g.chain,
                    g.link_local ? "-s fe80::/10 " : "", t.c_str(), g.hop_limit, A);
            else
                rs.rules_append("%s %s-p ipv6-icmp -m icmp6 --icmpv6-type %s -j %s", g.chain,
                                g.link_local ? "-s fe80::/10 " : "", t.c_str(), A);
        }
    }
}

// The closing verdicts of INPUT and FORWARD, then the logging chains they may jump to.
void final_rules(RuleSet &rs) {
    const char *A = rs.accept_target.c_str(), *R = rs.reject_target.c_str();
    bool log_chains_used;
    if (nvram_match("filter", "off") || nvram_match("wan_proto", "disabled")) {
        // Inserted at the head, so the accept comes before every rule appended so far.
        rs.rules_write("-I INPUT", "-j %s", A);
        rs.rules_write("-I FORWARD", "-j %s", A);
        log_chains_used = rs.level > 0;
    } else if (rs.level > 0) {
        rs.rules_input("-j %s", R);
        rs.rules_forward("-j %s", R);
        log_chains_used = true;
    } else {
        rs.rules_input("-j REJECT --reject-with icmp6-adm-prohibited");
        rs.rules_forward("-j REJECT --reject-with icmp6-adm-prohibited");
        log_chains_used = false;
    }
    // In all three branches this comes down to rs.level > 0, the condition under which
    // filter_table declares the log chains. The two must stay in step, because restore refuses
    // rules for an undeclared chain.
    if (log_chains_used) log_chains(rs, true);
}

// Runs after final_rules and still takes effect because its rules are inserted at the head, ahead
// of the closing reject. The port is opened only with a WAN name and a listed protocol; the tun2
// rules need neither.
void openvpn_rules(RuleSet &rs, const char *wan) {
    if (!nvram_on("openvpn_enable") || nvram_empty("openvpn_v6netmask") || !nvram_on("ipv6_enable"))
        return;
    const char *A = rs.accept_target.c_str();
    std::string proto = nvram_safe_get("openvpn_proto");
    std::string port = port_setting("openvpn_port", "1194");
    if (*wan && (proto == "udp" || proto == "udp6"))
        rs.rules_write("-I INPUT", "-p udp --dport %s -i %s -j %s", port.c_str(), wan, A);
    if (*wan && (proto == "tcp-server" || proto == "tcp6-server"))
        rs.rules_write("-I INPUT", "-p tcp --dport %s -i %s -j %s", port.c_str(), wan, A);
    if (nvram_match("openvpn_tuntap", "tun")) {
        rs.rules_write("-I INPUT", "-i tun2 -j %s", A);
        rs.rules_write("-I FORWARD", "-i tun2 -j %s", A);
    }
}

// The tunnels' IPv4 side is opened in the IPv4 table, by command.
void tunnel_rules(RuleSet &rs) {
    const std::string &A = rs.accept_target;
    std::string typ = nvram_safe_get("ipv6_typ");
    // Protocol 41 is IPv6 carried inside IPv4, which all three tunnel types use.
    if (typ == "ipv6rd" || typ == "ipv6in4" || typ == "ipv6to4")
        rs.effect_run({"iptables", "-I", "INPUT", "-p", "41", "-j", A});
    if (typ == "ipv6in4") {
        std::string end = nvram_safe_get("ipv6_tun_end_ipv4");
        if (sv_valid_ipaddr(end) && end != "0.0.0.0")
            rs.effect_run({"iptables", "-I", "INPUT", "-p", "icmp", "-s", end, "-j", A});
        // Appended, so tunnel_rules has to run before final_rules or the closing reject would
        // decide first.
        rs.rules_forward("-o ip6tun -j %s", A.c_str());
    }
}

void filter_table(RuleSet &rs, const char *wan) {
    const Params &p = rs.p;
    const char *A = rs.accept_target.c_str(), *D = rs.drop_target.c_str();
    const char *lan = p.lan.c_str();
    rs.rules_raw(
        "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n:tarpit - [0:0]\n"
        ":portscan - [0:0]\n:SECURITY - [0:0]");
    // Declared before any rule is written, since the targets may name these chains.
    if (rs.level > 0)
        rs.rules_raw(
            ":logdrop - [0:0]\n:logaccept - [0:0]\n:logreject - [0:0]\n:logreject_tcp - [0:0]");
    // Rules bound to the WAN side are left out while there is no WAN interface to name.
    if (*wan) flood_rules(rs, wan, true);
    // TARPIT handles TCP only; other packets, or all of them when the setting is off, fall to the
    // drop target on the next line.
    if (nvram_on("block_tarpit")) rs.rules_append("tarpit -p tcp -j TARPIT");
    rs.rules_append("tarpit -j %s", D);
    rs.rules_append("portscan -j LOG --log-prefix portscan:");
    rs.rules_append("portscan -j %s", D);
    if (nvram_on("block_portscan") && *wan) portscan_rules(rs, wan);
    rs.rules_input("-j SECURITY");
    rs.rules_forward("-j SECURITY");
    // Placed ahead of the ESTABLISHED accepts, so packets of a known connection are checked for
    // the type 0 routing header too.
    for (const char *chain : {"INPUT", "FORWARD", "OUTPUT"})
        rs.rules_append("%s -m rt --rt-type 0 -j %s", chain, D);
    rs.rules_input("-m conntrack --ctstate RELATED,ESTABLISHED -j %s", A);
    if (nvram_on("filter_invalid")) rs.rules_input("-m conntrack --ctstate INVALID -j %s", D);
    if (*wan) {
        if (p.remote_web) rs.rules_input("-i %s -p tcp --dport %d -j %s", wan, p.web_port, A);
        if (p.remote_ssh)
            rs.rules_input("-i %s -p tcp --dport %s -j %s", wan,
                           port_setting("sshd_port", "22").c_str(), A);
        if (p.remote_telnet) rs.rules_input("-i %s -p tcp --dport 23 -j %s", wan, A);
    }
    rs.rules_input("-i lo -j %s", A);
    // The loopback address is legitimate only on lo, which the line above has already accepted.
    rs.rules_input("! -i lo -s ::1/128 -j tarpit");
    rs.rules_forward("-s ::1/128 -j tarpit");
    if (*wan) {
        // Unique local addresses are not routed on the Internet, so none should arrive as a source
        // from the WAN.
        rs.rules_input("-i %s -s fc00::/7 -j tarpit", wan);
        rs.rules_forward("-i %s -s fc00::/7 -j tarpit", wan);
    }
    rs.rules_forward("-m conntrack --ctstate RELATED,ESTABLISHED -j %s", A);
    // A DHCPv6 client asks a multicast address and is answered from the server's own, so conntrack
    // sees the answer as NEW and the ESTABLISHED rule misses it.
    rs.rules_input("-p udp --sport 547 --dport 546 -m conntrack --ctstate NEW -j %s", A);
    if (*lan) rs.rules_input("-i %s -j %s", lan, A);
    rs.rules_input("-s fe80::/10 -j %s", A);
    rs.rules_input("-d ff00::/8 -j %s", A);
    if (*lan) rs.rules_forward("-m conntrack --ctstate NEW -i %s -j %s", lan, A);
    // Further routed interfaces get the same two accepts as the LAN. The WAN must be skipped here,
    // or everything arriving on it would be accepted.
    for (std::string_view word : split_words(p.if_list)) {
        std::string ifn(word.substr(0, 31));
        if (!rule_ifname(ifn) || !iface_eligible(p, ifn) || ifn == wan || ifn == p.lan_ifname ||
            !iface_routed(rs.net, ifn))
            continue;
        rs.rules_forward("-m conntrack --ctstate NEW -i %s -j %s", ifn.c_str(), A);
        rs.rules_input("-i %s -j %s", ifn.c_str(), A);
    }
    icmp6_rules(rs);
    tunnel_rules(rs);
    final_rules(rs);
    openvpn_rules(rs, wan);
    rs.rules_raw("COMMIT");
}

// Loaded whole like the IPv4 mangle table: the WAN priority marks and the type-of-service reset
// (when IPv6 is on), MSS clamping and the hop limit of mobile links.
void mangle_table(RuleSet &rs, const char *wan) {
    const Params &p = rs.p;
    rs.rules_raw("*mangle\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]");
    if (nvram_on("ipv6_enable")) {
        // The marks use p.wan, while the hop limit rule below uses the wan argument, taken from
        // p.wan_face; the two may differ.
        const char *w = p.wan.c_str();
        if (nvram_on("wan_priority") && *w && rs.net.is_vlan(p.wan)) {
            rs.rules_prerouting("-i %s -j MARK --set-mark 0x100000", w);
            rs.rules_postrouting("-o %s -j MARK --set-mark 0x100000", w);
            rs.rules_postrouting("-m mark --mark 0x100000 -j CLASSIFY --set-class 0:1");
            // CLASSIFY does not end the walk through the chain, so this later rule wins: marked
            // DHCPv6 requests get 0:1 above and leave with 0:0.
            rs.rules_postrouting("-o %s -p udp --dport 547 -j CLASSIFY --set-class 0:0", w);
        }
        if (nvram_on("filter_tos"))
            rs.rules_postrouting("-m mark --mark 0x100000 -j TOS --set-tos 0x00");
    }
    // Only the opening SYN carries the MSS option. With a path MTU of 1492, it is lowered to at
    // most 1492 - 60 = 1432, the 60 being the IPv6 and TCP headers.
    rs.rules_forward("-p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");
    if (mobile_wan() && *wan) {
        rs.effect_modules("xt_HL");
        // POSTROUTING comes after the router has lowered the hop limit, so forwarded packets and
        // the router's own both leave with 65.
        rs.rules_write("-I POSTROUTING", "-o %s -j HL --hl-set 65", wan);
    }
    rs.rules_raw("COMMIT");
}

}  // namespace

// Starts from an emptied rs and returns its text, so the caller must use or copy the result before
// rs is written again. An unusable WAN name becomes an empty string, on which both tables omit
// their WAN rules.
const std::string &ipv6_rules(RuleSet &rs) {
    rs.clear();
    // The WAN face as reported, without the PPTP substitution of the IPv4 rules.
    std::string wan = rule_ifname(rs.p.wan_face) ? rs.p.wan_face : "";
    rs.effect_modules(IPV6_MODULES);
    filter_table(rs, wan.c_str());
    mangle_table(rs, wan.c_str());
    return rs.text();
}

}  // namespace fw
