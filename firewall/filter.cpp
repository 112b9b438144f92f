// Filter table: chain declarations, brute-force limiter, flood protection, INPUT, FORWARD, the
// tarpit sink and the logging chains.
#include <string>

#include "firewall/rules.h"
#include "platform/addr.h"
#include "platform/nvram.h"
#include "platform/utils.h"

namespace fw {

namespace {

// The mode of a radio's second bridge: 1 and 2 are its two ways of NAT, anything else none.
bool br1_nat_is(const char *name, std::string_view mode) { return nvram_safe_get(name) == mode; }

// A setting that absent must read as "0" (a service not configured is not opened).
bool not0(const char *name) { return !nvram_default_match(name, "0", "0"); }

// Gives the setting back as text, since the callers paste it into a rule with %s. A value outside
// 1 to 1000000 falls back on def: a tcp_maxhit of "0" becomes "100", so a bad setting can neither
// break the rule nor set a zero limit.
std::string maxhit(const char *name, const char *def) {
    const char *v = nvram_default_get(name, def);
    return sv_valid_range(v, 1, 1000000) ? v : def;
}

// Interface names of a blank-separated setting that can stand in a rule.
std::vector<std::string> ifnames_of(const char *setting) {
    std::vector<std::string> names;
    for (std::string_view w : split_words(nvram_safe_get(setting)))
        if (rule_ifname(w)) names.emplace_back(w);
    return names;
}

// Other interfaces of the router: not the current WAN interface, not the LAN, eligible.
std::vector<std::string> other_ifaces(const Params &p) {
    std::vector<std::string> names;
    for (std::string_view w : split_words(p.if_list)) {
        std::string ifn(w);
        // The test is against the WAN face, so under PPP the physical WAN interface can still be
        // in the result. forward_chain_rules skips that one itself where it matters.
        if (rule_ifname(ifn) && ifn != p.wan_face && ifn != p.lan_ifname && iface_eligible(p, ifn))
            names.push_back(ifn);
    }
    return names;
}

// Tells whether access restrictions may apply: a blocked host or URL list in one of the 20 slots
// is enough, whatever the state of that slot's rule. forward_chain_rules uses the answer to decide
// whether established connections are accepted before or after the restriction chains.
bool restrictions_active() {
    for (int n = 1; n <= 20; n++) {
        if (!nvram_empty(strformat("filter_web_host%d", n)) ||
            !nvram_empty(strformat("filter_web_url%d", n)))
            return true;
        std::string rule = nvram_nget("filter_rule%d", n);
        if (startswith(rule, "$STAT:1") || startswith(rule, "$STAT:2")) return true;
    }
    return false;
}

// Writes the head of the table in iptables-restore form. A chain must be declared before a rule
// names it, so this runs first. The built-in chains have policy ACCEPT: what no rule catches is
// let through, and closing the router is left to the last rules of each chain.
void declarations(RuleSet &rs, int level) {
    rs.rules_raw(
        "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
        ":SECURITY - [0:0]\n:tarpit - [0:0]\n:portscan - [0:0]");
    // Declared under the same test that filter_table_rules uses before filling them with
    // log_chains; the two must stay in step.
    if (level > 0)
        rs.rules_raw(
            ":logaccept - [0:0]\n:logdrop - [0:0]\n:logreject - [0:0]\n:logreject_tcp - [0:0]");
    rs.rules_raw(":trigger_out - [0:0]\n:upnp - [0:0]\n:lan2wan - [0:0]");
    // One pair of chains for each of the 20 restriction slots that restrictions_active looks at.
    for (int n = 1; n <= 20; n++) {
        rs.rules_raw(":grp_%d - [0:0]", n);
        rs.rules_raw(":advgrp_%d - [0:0]", n);
    }
}

// Builds the limiter chain for logins from the WAN. It exists only when one of the four limiters
// is on, so a new jump to logbrute needs its setting in this test too, or the table would name an
// undeclared chain and fail to load.
void brute_force_chain(RuleSet &rs) {
    if (!nvram_on("limit_telnet") && !nvram_on("limit_pptp") && !nvram_on("limit_ssh") &&
        !nvram_on("limit_ftp"))
        return;
    rs.rules_raw(":logbrute - [0:0]");
    // No target here: the rule only records the source address, and the packet goes on to the next
    // rule.
    rs.rules_append("logbrute -m recent --set --name BRUTEFORCE --rsource");
    // Sources with fewer than four entries in the last 60 seconds go back to the calling chain,
    // where the next rule accepts them.
    rs.rules_append(
        "logbrute -m recent ! --update --seconds 60 --hitcount 4 --name BRUTEFORCE "
        "--rsource -j RETURN");
    // Past the threshold one packet a minute is still let back. This limit is counted for the rule
    // as a whole, not for each source.
    rs.rules_append("logbrute -m limit --limit 1/min --limit-burst 1 -j RETURN");
    if (nvram_on("log_enable") && nvram_on("log_dropped"))
        rs.rules_append(
            "logbrute -j LOG --log-prefix \"[DROP BRUTEFORCE] : \" "
            "--log-tcp-options --log-ip-options");
    rs.rules_append("logbrute -j DROP");
}

// The order matters: a listed source is dropped while its entry is younger than the given seconds,
// and only those that pass this check have an old entry removed. With the removal first, the list
// would be empty before it was checked. The check does not renew the entry, so the ban runs from
// the packet that set it.
void portscan_rules(RuleSet &rs, const char *chain, const char *wan, const char *seconds) {
    const char *D = rs.drop_target.c_str();
    rs.rules_append("%s -i %s -m recent --name portscan --rcheck --seconds %s -j %s", chain, wan,
                    seconds, D);
    rs.rules_append("%s -i %s -m recent --name portscan --remove", chain, wan);
    // One TCP packet to port 139 is enough to be listed; the portscan chain then logs and drops
    // it.
    rs.rules_append(
        "%s -i %s -p tcp -m tcp --dport 139 -m recent --name portscan --set -j portscan", chain,
        wan);
    // This detector drops without listing the source. High ports weigh 3 each, so five of them
    // reach the threshold of 15.
    rs.rules_append("%s -i %s -m psd --psd-weight-threshold 15 --psd-hi-ports-weight 3 -j %s",
                    chain, wan, D);
}

// Lets an isolated interface reach only DHCP and DNS on the router. Those accepts must come before
// the drop of new connections, or its clients would get neither an address nor name lookups. If
// the interface is also routed, the wide accept comes after that drop and so serves only packets
// that are not NEW.
void isolation_and_routed_input(RuleSet &rs) {
    const Params &p = rs.p;
    const char *A = rs.accept_target.c_str(), *D = rs.drop_target.c_str();
    for (const std::string &ifn : other_ifaces(p)) {
        const char *i = ifn.c_str();
        if (nvram_on(strformat("%s_isolation", i))) {
            rs.rules_input("-i %s -p udp --dport 67 -j %s", i, A);
            rs.rules_input("-i %s -p udp --dport 53 -j %s", i, A);
            rs.rules_input("-i %s -p tcp --dport 53 -j %s", i, A);
            rs.rules_input("-i %s -m state --state NEW -j %s", i, D);
        }
        if (iface_routed(rs.net, ifn)) rs.rules_input("-i %s -j %s", i, A);
    }
}

// Writes the INPUT rules for a gateway with the filter on. The first matching rule decides, so
// limiters and drops stand before the accepts they are to restrict, and the tarpit jump near the
// end takes whatever is left. The C strings point into rs.p, which must not change while they are
// in use.
void input_service_rules(RuleSet &rs) {
    const Params &p = rs.p;
    const char *A = rs.accept_target.c_str(), *D = rs.drop_target.c_str();
    const char *wan = p.wan.c_str(), *lan = p.lan.c_str(), *lan_addr = p.lan_addr.c_str();
    std::string ssh_port = port_setting("sshd_port", "22");

    // Replies are accepted first, so the service rules below mostly decide about new connections.
    rs.rules_input("-m state --state RELATED,ESTABLISHED -j %s", A);
    if (nvram_on("filter_invalid")) rs.rules_input("-m state --state INVALID -j %s", D);
    if (nvram_on("dtag_vlan8") && nvram_on("wan_vdsl")) {
        std::string tv = nvram_safe_get("tvnicfrom");
        if (rule_ifname(tv)) rs.rules_input("-i %s -j %s", tv.c_str(), A);
    }
    // Must stay ahead of the accept for port 1723: logbrute returns the connections it lets
    // through, and that later rule accepts them.
    if (nvram_on("pptpd_enable") && nvram_on("limit_pptp"))
        rs.rules_input("-i %s -p tcp --dport 1723 -j logbrute", wan);
    if (nvram_match("wan_proto", "dhcp") || nvram_match("wan_proto", "dhcp_auth"))
        rs.rules_input("-i %s -p udp --sport 67 --dport 68 -j %s", wan, A);
    if (nvram_on("pptpd_enable") || nvram_on("pptpd_client_enable") ||
        nvram_match("wan_proto", "pptp")) {
        rs.rules_input("-i %s -p tcp --dport 1723 -j %s", wan, A);
        // Protocol 47 is GRE, which carries the PPTP tunnel's data; port 1723 is only its control
        // connection.
        rs.rules_input("-i %s -p 47 -j %s", wan, A);
        // Lockdown leaves the LAN just DHCP on the router. The drop works because it comes before
        // the general accept for new LAN connections.
        if (nvram_on("pptpd_lockdown") && *lan) {
            rs.rules_input("-i %s -p udp --sport 67 --dport 68 -j %s", lan, A);
            rs.rules_input("-i %s -j %s", lan, D);
        }
    }
    if (nvram_on("openvpn_enable")) {
        std::string proto = nvram_safe_get("openvpn_proto");
        std::string port = port_setting("openvpn_port", "1194");
        if (proto == "udp" || proto == "udp4" || proto == "udp6")
            rs.rules_input("-i %s -p udp --dport %s -j %s", wan, port.c_str(), A);
        if (proto == "tcp-server" || proto == "tcp4-server" || proto == "tcp6-server")
            rs.rules_input("-i %s -p tcp --dport %s -j %s", wan, port.c_str(), A);
        // The tunnel interface needs both rules: INPUT for traffic to the router itself, FORWARD
        // for traffic to the networks behind it.
        if (nvram_match("openvpn_tuntap", "tun")) {
            rs.rules_input("-i tun2 -j %s", A);
            rs.rules_forward("-i tun2 -j %s", A);
        }
    }
    if (p.wan_active && not0("dr_wan_rx")) rs.rules_input("-p udp -i %s --dport 520 -j %s", wan, A);
    if (not0("dr_lan_rx") && *lan) rs.rules_input("-p udp -i %s --dport 520 -j %s", lan, A);
    for (const std::string &w : ifnames_of("no_route_if"))
        rs.rules_input("-p udp -i %s --dport 520 -j %s", w.c_str(), D);
    // Protocol 41 is IPv6 carried inside IPv4, as tunnels use it.
    if (nvram_on("ipv6_enable")) rs.rules_input("-i %s -p 41 -j %s", wan, A);
    if (nvram_match("wk_mode", "ospf")) rs.rules_input("-i %s -p ospf -j %s", wan, A);
    if (nvram_match("wk_mode", "bgp")) rs.rules_input("-i %s -p tcp --dport 179 -j %s", wan, A);
    if (nvram_match("wk_mode", "olsr")) rs.rules_input("-i %s -p udp --dport 698 -j %s", wan, A);
    if (nvram_on("wl0_br1_enable") && !br1_nat_is("wl0_br1_nat", "1") &&
        !br1_nat_is("wl0_br1_nat", "2"))
        rs.rules_input("-i br1 -j %s", A);
    if (nvram_on("wl1_br1_enable") && !br1_nat_is("wl1_br1_nat", "1") &&
        !br1_nat_is("wl1_br1_nat", "2"))
        rs.rules_input("-i br1 -j %s", A);
    // The destination is the LAN address because PREROUTING runs before INPUT: a packet from the
    // WAN shows that address here once the nat table has redirected it.
    if (p.remote_web)
        rs.rules_input("-i %s -p tcp -d %s --dport %d -j %s", wan, lan_addr, p.web_port, A);
    if (p.remote_ssh) {
        // The limiter comes first and returns what it tolerates to the accept below; in the other
        // order it would see nothing. Telnet follows the same pattern.
        if (nvram_on("limit_ssh"))
            rs.rules_input("-i %s -p tcp -d %s --dport %s -j logbrute", wan, lan_addr,
                           ssh_port.c_str());
        rs.rules_input("-i %s -p tcp -d %s --dport %s -j %s", wan, lan_addr, ssh_port.c_str(), A);
    }
    if (p.remote_telnet) {
        if (nvram_on("limit_telnet"))
            rs.rules_input("-i %s -p tcp -d %s --dport 23 -j logbrute", wan, lan_addr);
        rs.rules_input("-i %s -p tcp -d %s --dport 23 -j %s", wan, lan_addr, A);
    }
    // Ping and other ICMP are dropped only when the filter and block_wan are both on.
    if (p.wan_active)
        rs.rules_input("-i %s -p icmp -j %s", wan,
                       nvram_invmatch("filter", "off") && nvram_on("block_wan") ? D : A);
    rs.rules_input("-i %s -p igmp -j %s", wan, rs.net.multicast() > 0 ? A : D);
    if (nvram_on("snmpd_enable") && !nvram_on("block_snmp", true))
        rs.rules_input("-i %s -p udp --dport 161 -j %s", wan, A);
    if (nvram_on("vncr_enable") && *wan) {
        rs.rules_input("-p tcp -i %s --dport 5900 -j %s", wan, A);
        rs.rules_input("-p tcp -i %s --dport 5500 -j %s", wan, A);
    }
    if (!nvram_on("block_ident", true)) rs.rules_input("-i %s -p tcp --dport 113 -j %s", wan, A);
    // Plain ACCEPT instead of the accept target, so the router's talk with itself does not pass
    // through a logging chain.
    rs.rules_input("-i lo -m state --state NEW -j ACCEPT");
    if (*lan) rs.rules_input("-i %s -m state --state NEW -j %s", lan, A);
    for (const std::string &w : ifnames_of("no_firewall_if"))
        rs.rules_input("-i %s -m state --state NEW -j %s", w.c_str(), A);
    // The rules for other interfaces and bridges must come before the tarpit jump below, which
    // ends INPUT for any packet that reaches it.
    isolation_and_routed_input(rs);
    bridge_rules(rs, "INPUT", false);
    rs.rules_input("-j tarpit");
    if (nvram_on("wl0_br1_enable") && !br1_nat_is("wl0_br1_nat", "1") &&
        !br1_nat_is("wl_br1_nat", "2"))
        rs.rules_append("OUTPUT -o br1 -j %s", A);
    if (nvram_on("wl1_br1_enable") && !br1_nat_is("wl1_br1_nat", "1") &&
        !br1_nat_is("wl_br1_nat", "2"))
        rs.rules_append("OUTPUT -o br1 -j %s", A);
    bridge_rules(rs, "OUTPUT", false);
}

}  // namespace

// Fills the logging chains for either address family. LOG does not end a packet's path, so each
// chain needs a verdict after it. That verdict is written even when its logging is off; without it
// packets would return to the caller and go on to later rules.
void log_chains(RuleSet &rs, bool ipv6) {
    const char *full = "--log-tcp-sequence --log-tcp-options --log-ip-options";
    if (nvram_on("log_accepted"))
        rs.rules_append("logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \" %s", full);
    rs.rules_append("logaccept -j ACCEPT");
    if (nvram_on("log_dropped")) {
        rs.rules_append("logdrop -m state --state NEW -j LOG --log-prefix \"DROP \" %s", full);
        if (has_gateway() && nvram_on("filter_invalid"))
            rs.rules_append("logdrop -m state --state INVALID -j LOG --log-prefix \"DROP \" %s",
                            full);
    }
    rs.rules_append("logdrop -j DROP");
    if (nvram_on("log_rejected")) {
        rs.rules_append("logreject -j LOG --log-prefix \"REJECT \" --log-ip-options");
        rs.rules_append("logreject_tcp -j LOG --log-prefix \"REJECT \" %s", full);
    }
    // The families differ in how TCP is refused: IPv4 answers with a reset, IPv6 with an ICMPv6
    // "administratively prohibited" message.
    if (ipv6) {
        rs.rules_append("logreject_tcp -p tcp -j REJECT --reject-with icmp6-adm-prohibited");
        rs.rules_append("logreject -j REJECT");
    } else {
        rs.rules_append("logreject -j REJECT");
        rs.rules_append("logreject_tcp -p tcp -j REJECT --reject-with tcp-reset");
    }
}

// Fills SECURITY, which INPUT and FORWARD jump to early. RETURN sends a packet back for the normal
// rules to judge, so staying below a limit is not yet an accept.
void flood_rules(RuleSet &rs, const char *wan, bool ipv6) {
    const char *D = rs.drop_target.c_str();
    if (nvram_on("block_syncflood")) {
        // Has no target: it is there for --reap, which purges entries older than 60 seconds.
        rs.rules_security("-i %s -m recent --rcheck --name synflood --seconds 60 --reap", wan);
        // The second recent match names its list: unnamed it would count in "DEFAULT" and never fire.
        rs.rules_security(
            "-i %s -p tcp -m tcp --syn -m recent --set --name synflood "
            "-m recent --rcheck --name synflood --seconds 60 --hitcount %s -j %s",
            wan, maxhit("tcp_maxhit", "100").c_str(), D);
    }
    if (nvram_on("block_udpflood")) {
        // UDP within the rate returns and the rest meets the drop below. With the default that is
        // 5 packets a second for the whole interface, not for each source.
        rs.rules_security("-i %s -p udp -m limit --limit %s/s -j RETURN", wan,
                          maxhit("udp_maxhit", "5").c_str());
        rs.rules_security("-i %s -p udp -j %s", wan, D);
    }
    // Leaves early because only the ping limit follows; a protection added below this line would
    // depend on block_pod as well.
    if (!nvram_on("block_pod")) return;
    std::string limit = maxhit("icmp_maxhit", "5");
    // Echo request is type 128 in ICMPv6 and type 8 in ICMP. Other ICMP types are not limited
    // here.
    if (ipv6) {
        rs.rules_security("-i %s -p ipv6-icmp --icmpv6-type 128 -j RETURN -m limit --limit %s/s",
                          wan, limit.c_str());
        rs.rules_security("-i %s -p ipv6-icmp --icmpv6-type 128 -j %s", wan, D);
    } else {
        rs.rules_security("-i %s -p icmp --icmp-type 8 -m limit --limit %s/s -j RETURN", wan,
                          limit.c_str());
        rs.rules_security("-i %s -p icmp --icmp-type 8 -j %s", wan, D);
    }
}

// Accepts traffic of the user's own bridges in the given chain and queues the ifconfig calls that
// bring them up. start_firewall applies queued effects before it loads the rules. As it runs once
// for each of INPUT, OUTPUT and FORWARD, the same ifconfig is queued again, so that step must stay
// harmless to repeat.
void bridge_rules(RuleSet &rs, const char *chain, bool forward) {
    const Params &p = rs.p;
    const char *A = rs.accept_target.c_str();
    for (std::string_view entry : split_words(nvram_safe_get("bridges"))) {
        std::string name;
        // An entry without a name ends the list, while a bad or missing interface on the next line
        // only skips that entry.
        if (!getentrybyidx(name, entry, 0) || name.empty()) break;
        if (!rule_ifname(name) || !rs.net.if_exists(name)) continue;
        std::string addr = nvram_nget("%s_ipaddr", name.c_str()),
                    mask = nvram_nget("%s_netmask", name.c_str());
        // Without a usable address and mask the bridge is only brought up, and its address is left
        // alone.
        if (!sv_valid_ipaddr(addr) || !sv_valid_ipaddr(mask) || addr == "0.0.0.0" ||
            mask == "0.0.0.0")
            rs.effect_ifconfig({name, "up"});
        else
            rs.effect_ifconfig({name, addr, "netmask", mask, "up"});
        // With a WAN the bridge may only forward towards it; with no WAN name the last branch
        // accepts whatever enters from the bridge.
        if (forward && !p.wan.empty())
            rs.rules_forward("-i %s -o %s -j %s", name.c_str(), p.wan.c_str(), A);
        else if (std::string_view(chain) == "OUTPUT")
            rs.rules_append("OUTPUT -o %s -j %s", name.c_str(), A);
        else
            rs.rules_append("%s -i %s -j %s", chain, name.c_str(), A);
    }
}

// Writes the FORWARD rules, where order is the policy: cut-offs that must also hit open
// connections, then the accept for replies, then blocks on new traffic, then the accepts for new
// connections, and last the tarpit. Before moving a rule, check which side of the
// RELATED,ESTABLISHED accept it lands on.
void forward_chain_rules(RuleSet &rs) {
    const Params &p = rs.p;
    const char *A = rs.accept_target.c_str(), *D = rs.drop_target.c_str();
    const char *wan = p.wan.c_str(), *lan = p.lan.c_str();
    bool filter_on = nvram_invmatch("filter", "off");
    const std::string &current_wan = p.wan_face;
    std::vector<std::string> others = other_ifaces(p);

    if (nvram_on("chilli_enable") || nvram_on("hotss_enable")) {
        rs.effect_modules("xt_coova");
        // With both services on, the hotss interface wins.
        std::string ifn = nvram_safe_get(nvram_on("hotss_enable") ? "hotss_interface"
                                                                  : "chilli_interface");
        if (rule_ifname(ifn)) {
            rs.rules_forward("-i %s -m coova --name chilli -j ACCEPT", ifn.c_str());
            rs.rules_forward("-o %s -m coova --name chilli --dest -j ACCEPT", ifn.c_str());
        }
    }
    if (nvram_on("block_portscan")) portscan_rules(rs, "FORWARD", wan, "3600");
    rs.rules_forward("-j SECURITY");
    bool restricted = restrictions_active();
    // Placed before replies are accepted, so connections already open towards the WAN are cut too.
    if (nvram_on("openvpncl_enable") && nvram_on("openvpncl_killswitch") &&
        !nvram_on("openvpncl_spbr")) {
        rs.rules_forward("-o %s -j %s", wan, D);
        rs.effect_log("openvpn", "General Killswitch for OpenVPN enabled via Firewall");
    }
    for (const std::string &ifn : others)
        if (nvram_on(ifn + "_isolation"))
            rs.rules_forward("-i %s -d %s/%s -m state --state NEW -j %s", ifn.c_str(),
                             p.lan_addr.c_str(), p.lan_mask.c_str(), D);
    // Without restrictions, open connections take this short way. With them, the accept waits
    // until after lan2wan, so that restrictions can also reach connections that are already open.
    if (!restricted) rs.rules_forward("-m state --state RELATED,ESTABLISHED -j %s", A);
    // Connection tracking does not translate INVALID packets, so they could leave with a LAN
    // source address. Whatever does not carry the WAN address is stopped; without a valid address
    // there is nothing to compare and no rule is written.
    if (nvram_on("filter_invalid")) {
        std::string wan_ip = nvram_safe_get("wan_ipaddr");
        if (sv_valid_ipaddr(wan_ip))
            rs.rules_forward("! -s %s -o %s -p tcp -m state --state INVALID -j tarpit",
                             wan_ip.c_str(), wan);
    }
    rs.rules_forward("-j upnp");
    std::string tv = nvram_safe_get("tvnicfrom");
    bool tv_ok = rule_ifname(tv);
    if (nvram_on("dtag_vlan8") && nvram_on("wan_vdsl") && tv_ok) {
        rs.rules_forward("-i %s -j %s", tv.c_str(), A);
        rs.rules_forward("-o %s -j %s", tv.c_str(), A);
    }
    for (const std::string &ifn : others)
        if (iface_routed(rs.net, ifn) && nvram_on(ifn + "_nat"))
            rs.rules_forward("-i %s -j lan2wan", ifn.c_str());
    rs.rules_forward("-j lan2wan");
    if (filter_on && p.web_block_flags != 0 && *wan && *lan) {
        rs.effect_modules("ipt_webstr");
        rs.rules_forward("-i %s -o %s -p tcp -m webstr --content %d -j %s", lan, wan,
                         p.web_block_flags, rs.tcp_reject_target.c_str());
    }
    if (restricted) rs.rules_forward("-m state --state RELATED,ESTABLISHED -j %s", A);
    // Traffic that enters and leaves by the LAN interface is accepted before the lockdown and port
    // blocks below.
    if (*lan) rs.rules_forward("-i %s -o %s -j %s", lan, lan, A);
    // Replies were accepted above, so this stops what the LAN starts; the LAN rules further down
    // are then never reached.
    if (nvram_on("pptpd_lockdown") && *lan) rs.rules_forward("-i %s -j %s", lan, D);
    if (filter_on && *lan) {
        // Each entry holds protocol, first port and last port. For tcp, 6881 and 6889 the rule is
        // "-p tcp --dport 6881:6889 -j tarpit"; "both" writes a TCP and a UDP rule. Incomplete,
        // disabled or invalid entries are skipped so that they cannot spoil the table.
        for (std::string_view entry : split_words(nvram_safe_get("filter_port"))) {
            std::string proto, first, last;
            if (!getentrybyidx(proto, entry, 0) || !getentrybyidx(first, entry, 1) ||
                !getentrybyidx(last, entry, 2))
                continue;
            if (proto == "disable" || !sv_valid_portrange(first + ":" + last)) continue;
            if (proto == "tcp" || proto == "both")
                rs.rules_forward("-i %s -p tcp --dport %s:%s -j tarpit", lan, first.c_str(),
                                 last.c_str());
            if (proto == "udp" || proto == "both")
                rs.rules_forward("-i %s -p udp --dport %s:%s -j %s", lan, first.c_str(),
                                 last.c_str(), D);
        }
    }
    if (nvram_match("wk_mode", "ospf")) rs.rules_forward("-p ospf -j %s", A);
    if (nvram_match("wk_mode", "bgp")) {
        // Either neighbour may open the BGP connection, so port 179 is matched as source and as
        // destination.
        rs.rules_forward("-p tcp --sport 179 -j %s", A);
        rs.rules_forward("-p tcp --dport 179 -j %s", A);
    }
    if (nvram_match("wk_mode", "olsr")) {
        rs.rules_forward("-p udp --dport 698 -j %s", A);
        rs.rules_forward("-p udp --sport 698 -j %s", A);
    }
    if (nvram_on("wl0_br1_enable")) {
        // Mode 1 lets br0 open connections to br1 and only replies come back; mode 2 is the mirror
        // image. In any other mode br1 may open connections to br0.
        if (br1_nat_is("wl0_br1_nat", "1")) {
            rs.rules_forward("-i br0 -o br1 -j %s", A);
            rs.rules_forward("-o br0 -i br1 -m state --state ESTABLISHED,RELATED -j %s", A);
        } else if (br1_nat_is("wl0_br1_nat", "2")) {
            rs.rules_forward("-o br0 -i br1 -j %s", A);
            rs.rules_forward("-i br0 -o br1 -m state --state ESTABLISHED,RELATED -j %s", A);
        } else {
            rs.rules_forward("-i br1 -o br0 -j %s", A);
        }
        if (rule_ifname(current_wan))
            rs.rules_forward("-i br1 -o %s -j %s", current_wan.c_str(), A);
    }
    if (nvram_states("pptp_pass")) rs.effect_vpn_modules();
    if (filter_on && *wan) {
        int bits = netmask_bits(p.lan_mask);
        if (nvram_on("pptp_pass")) {
            rs.rules_forward("-o %s -s %s/%d -p tcp --dport 1723 -j %s", wan, p.lan_addr.c_str(),
                             bits, A);
            rs.rules_forward("-o %s -s %s/%d -p gre -j %s", wan, p.lan_addr.c_str(), bits, A);
        }
        if (!nvram_on("pptp_pass", true))
            rs.rules_forward("-o %s -p tcp --dport 1723 -j tarpit", wan);
        // The tarpit holds only TCP; UDP sent there, as for L2TP and IPsec here, falls to that
        // chain's final drop.
        if (!nvram_on("l2tp_pass", true))
            rs.rules_forward("-o %s -p udp --dport 1701 -j tarpit", wan);
        if (!nvram_on("ipsec_pass", true))
            rs.rules_forward("-o %s -p udp --dport 500 -j tarpit", wan);
    }
    bool iptv = (nvram_on("dtag_vlan8") && nvram_on("wan_vdsl")) ||
                ((nvram_match("wan_proto", "pptp") || nvram_match("wan_proto", "l2tp") ||
                  nvram_match("wan_proto", "pppoe_dual")) &&
                 nvram_on("pptp_iptv") && nvram_exists("tvnicfrom"));
    bool multicast = rs.net.multicast() > 0;
    if (iptv) {
        if (multicast && tv_ok)
            rs.rules_forward("-i %s -p udp --destination 224.0.0.0/4 -j %s", tv.c_str(), A);
    } else if (multicast && *wan) {
        rs.rules_forward("-i %s -p udp --destination 224.0.0.0/4 -j %s", wan, A);
    }
    // Written whole; the raw writer's own newline leaves an empty line after it.
    std::string collected = rs.forward_rules_take();
    if (!collected.empty()) rs.rules_text(collected);
    if (*wan && *lan) {
        rs.rules_forward("-i %s -o %s -j TRIGGER --trigger-type in", wan, lan);
        rs.rules_forward("-i %s -j trigger_out", lan);
    }
    // The setting holds only the end of the address: prefix "192.168.1." and "50" give
    // 192.168.1.50. The rule names no port or protocol, so the DMZ host receives whatever earlier
    // rules did not stop.
    if (p.dmz_active && *lan)
        rs.rules_forward("-o %s -d %s%s -j %s", lan, p.lan_prefix.c_str(),
                         nvram_safe_get("dmz_ipaddr"), A);
    // Under PPP the physical WAN interface is not the WAN face but still faces the outside.
    std::string wan_ifname = nvram_safe_get("wan_ifname");
    for (const std::string &ifn : others) {
        if (ifn == wan_ifname) continue;
        const char *i = ifn.c_str();
        if (nvram_on(strformat("%s_isolation", i))) {
            // The other half of the isolation: the earlier rule stops new connections into the
            // LAN, this one those from br0 to the isolated interface.
            rs.rules_forward("-i br0 -o %s -m state --state NEW -j %s", i, D);
            // -I puts the rule at the head of INPUT, ahead of the isolation drop that would
            // otherwise refuse the proxy's port to this interface.
            if (nvram_on("privoxy_transp_enable"))
                rs.rules_raw("-I INPUT -i %s -d %s/%s -p tcp --dport 8118 -j %s", i,
                             p.lan_addr.c_str(), p.lan_mask.c_str(), A);
        }
        if (*wan) {
            rs.rules_forward("-i %s -o %s -j TRIGGER --trigger-type in", wan, i);
            rs.rules_forward("-i %s -j trigger_out", i);
            rs.rules_forward("-i %s -m state --state NEW -j %s", i, A);
        }
    }
    // Gives the LAN its way out, so a block on new LAN connections must be written above this
    // line.
    if (*lan) rs.rules_forward("-i %s -m state --state NEW -j %s", lan, A);
    bridge_rules(rs, "FORWARD", true);
    // With the filter off, the chain's ACCEPT policy decides about the rest.
    if (filter_on) rs.rules_forward("-j tarpit");
    restriction_rules(rs);
    port_trigger_rules(rs, nvram_safe_get("port_trigger"));
}

// Writes the whole filter table, from its declarations to COMMIT. The verdict targets, the log
// level and the parameters in rs must be set beforehand, as start_firewall does. An active WAN
// gets the full rules; without one, only new traffic from the WAN side is closed off.
void filter_table_rules(RuleSet &rs) {
    const Params &p = rs.p;
    int level = rs.level;
    const char *wan = p.wan.c_str();
    declarations(rs, level);
    brute_force_chain(rs);
    rs.rules_append("portscan -j LOG --log-prefix \"portscan:\"");
    rs.rules_append("portscan -j %s", rs.drop_target.c_str());
    if (p.wan_active) {
        flood_rules(rs, wan, false);
        // INPUT bans a scanner for 86400 seconds, a day; FORWARD uses 3600, an hour.
        if (nvram_on("block_portscan")) portscan_rules(rs, "INPUT", wan, "86400");
        rs.rules_input("-j SECURITY");
        // With the filter off, or when not a gateway, only the management ports that are not
        // opened for remote use are closed; the rest of INPUT falls to the ACCEPT policy.
        if (nvram_invmatch("filter", "off") && has_gateway()) {
            input_service_rules(rs);
        } else if (*wan) {
            if (!p.remote_web) {
                std::string http = nvram_safe_get("http_wanport");
                if (sv_valid_port(http))
                    rs.rules_input("-p tcp -i %s --dport %s -j tarpit", wan, http.c_str());
                for (const char *port : {"80", "443", "69"})
                    rs.rules_input("-p tcp -i %s --dport %s -j tarpit", wan, port);
            }
            if (!p.remote_ssh)
                rs.rules_input("-i %s -p tcp --dport %s -j tarpit", wan,
                               port_setting("sshd_port", "22").c_str());
            if (!p.remote_telnet) rs.rules_input("-p tcp -i %s --dport 23 -j tarpit", wan);
        }
        forward_chain_rules(rs);
    } else {
        // No flood rules are written in this branch, so they add nothing to SECURITY and the jump
        // comes straight back.
        rs.rules_input("-j SECURITY");
        // Until the WAN has an address nothing new may come in from it.
        for (const std::string &w : wan_side_ifaces(rs)) {
            rs.rules_input("-i %s -m state --state NEW,INVALID -j %s", w.c_str(),
                           rs.drop_target.c_str());
            rs.rules_forward("-i %s -m state --state NEW,INVALID -j %s", w.c_str(),
                             rs.drop_target.c_str());
        }
        // No tarpit jump follows here, so the LAN still reaches the router through the ACCEPT
        // policy.
        isolation_and_routed_input(rs);
    }
    // With the setting on, TCP is held open by TARPIT and only other protocols reach the drop
    // below; with it off, the chain is a plain drop. Either way nothing returns to the caller.
    if (nvram_on("block_tarpit")) rs.rules_append("tarpit -p tcp -j TARPIT");
    rs.rules_append("tarpit -j %s", rs.drop_target.c_str());
    if (level > 0) log_chains(rs, false);
    // iptables-restore puts the table in place only at COMMIT, so this must remain the last line.
    rs.rules_raw("COMMIT");
}

}  // namespace fw
