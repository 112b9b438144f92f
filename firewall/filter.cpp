// Filter table: chain declarations, brute-force limiter, flood protection, INPUT, FORWARD, the
// tarpit sink and the logging chains.
#include <string>

#include "firewall/rules.h"
#include "platform/addr.h"
#include "platform/nvram.h"
#include "platform/utils.h"

namespace fw {

namespace {

// Settings of this table are compared as text: only "1" switches a rule on ("01" or " 1" do not).
bool is1(const char *name) { return nvram_match(name, "1"); }

// A setting that absent must read as "0" (a service not configured is not opened).
bool not0(const char *name) { return !nvram_default_match(name, "0", "0"); }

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
    std::string current_wan = net().wan_face();
    std::string lan_ifname = nvram_safe_get("lan_ifname");
    for (std::string_view w : split_words(p.if_list)) {
        std::string ifn(w);
        if (rule_ifname(ifn) && ifn != current_wan && ifn != lan_ifname && iface_eligible(ifn)) names.push_back(ifn);
    }
    return names;
}

bool restrictions_active() {
    for (int n = 1; n <= 20; n++) {
        if (!nvram_empty(strformat("filter_web_host%d", n)) || !nvram_empty(strformat("filter_web_url%d", n)))
            return true;
        std::string rule = nvram_nget("filter_rule%d", n);
        if (startswith(rule, "$STAT:1") || startswith(rule, "$STAT:2")) return true;
    }
    return false;
}

void declarations(int level) {
    rules_raw("*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:SECURITY - [0:0]\n"
              ":tarpit - [0:0]\n:portscan - [0:0]");
    if (level > 0) rules_raw(":logaccept - [0:0]\n:logdrop - [0:0]\n:logreject - [0:0]\n:logreject_tcp - [0:0]");
    rules_raw(":trigger_out - [0:0]\n:upnp - [0:0]\n:lan2wan - [0:0]");
    for (int n = 1; n <= 20; n++) {
        rules_raw(":grp_%d - [0:0]", n);
        rules_raw(":advgrp_%d - [0:0]", n);
    }
}

void brute_force_chain() {
    if (!is1("limit_telnet") && !is1("limit_pptp") && !is1("limit_ssh") && !is1("limit_ftp")) return;
    rules_raw(":logbrute - [0:0]");
    rules_append("logbrute -m recent --set --name BRUTEFORCE --rsource");
    rules_append("logbrute -m recent ! --update --seconds 60 --hitcount 4 --name BRUTEFORCE --rsource -j RETURN");
    rules_append("logbrute -m limit --limit 1/min --limit-burst 1 -j RETURN");
    if (is1("log_enable") && is1("log_dropped"))
        rules_append("logbrute -j LOG --log-prefix \"[DROP BRUTEFORCE] : \" --log-tcp-options --log-ip-options");
    rules_append("logbrute -j DROP");
}

void flood_rules(const char *wan) {
    const char *D = drop_target.c_str();
    if (is1("block_syncflood")) {
        rules_security("-i %s -m recent --rcheck --name synflood --seconds 60 --reap", wan);
        // The second recent match names its list: unnamed it would count in "DEFAULT" and never fire.
        rules_security("-i %s -p tcp -m tcp --syn -m recent --set --name synflood -m recent --rcheck --name synflood "
                       "--seconds 60 --hitcount %s -j %s",
                       wan, maxhit("tcp_maxhit", "100").c_str(), D);
    }
    if (is1("block_udpflood")) {
        rules_security("-i %s -p udp -m limit --limit %s/s -j RETURN", wan, maxhit("udp_maxhit", "5").c_str());
        rules_security("-i %s -p udp -j %s", wan, D);
    }
    if (is1("block_pod")) {
        rules_security("-i %s -p icmp --icmp-type 8 -m limit --limit %s/s -j RETURN", wan, maxhit("icmp_maxhit", "5").c_str());
        rules_security("-i %s -p icmp --icmp-type 8 -j %s", wan, D);
    }
}

void portscan_rules(void (*writer)(const char *, ...), const char *wan, const char *seconds) {
    const char *D = drop_target.c_str();
    writer("-i %s -m recent --name portscan --rcheck --seconds %s -j %s", wan, seconds, D);
    writer("-i %s -m recent --name portscan --remove", wan);
    writer("-i %s -p tcp -m tcp --dport 139 -m recent --name portscan --set -j portscan", wan);
    writer("-i %s -m psd --psd-weight-threshold 15 --psd-hi-ports-weight 3 -j %s", wan, D);
}

void isolation_and_routed_input(const Params &p) {
    const char *A = accept_target.c_str(), *D = drop_target.c_str();
    for (const std::string &ifn : other_ifaces(p)) {
        const char *i = ifn.c_str();
        if (nvram_nmatch("1", "%s_isolation", i)) {
            rules_input("-i %s -p udp --dport 67 -j %s", i, A);
            rules_input("-i %s -p udp --dport 53 -j %s", i, A);
            rules_input("-i %s -p tcp --dport 53 -j %s", i, A);
            rules_input("-i %s -m state --state NEW -j %s", i, D);
        }
        if (iface_routed(ifn)) rules_input("-i %s -j %s", i, A);
    }
}

void input_service_rules(const Params &p) {
    const char *A = accept_target.c_str(), *D = drop_target.c_str();
    const char *wan = p.wan.c_str(), *lan = p.lan.c_str(), *lan_addr = p.lan_addr.c_str();
    std::string ssh_port = port_setting("sshd_port", "22");

    rules_input("-m state --state RELATED,ESTABLISHED -j %s", A);
    if (is1("filter_invalid")) rules_input("-m state --state INVALID -j %s", D);
    if (is1("dtag_vlan8") && is1("wan_vdsl")) {
        std::string tv = nvram_safe_get("tvnicfrom");
        if (rule_ifname(tv)) rules_input("-i %s -j %s", tv.c_str(), A);
    }
    if (is1("pptpd_enable") && is1("limit_pptp")) rules_input("-i %s -p tcp --dport 1723 -j logbrute", wan);
    if (nvram_match("wan_proto", "dhcp") || nvram_match("wan_proto", "dhcp_auth"))
        rules_input("-i %s -p udp --sport 67 --dport 68 -j %s", wan, A);
    if (is1("pptpd_enable") || is1("pptpd_client_enable") || nvram_match("wan_proto", "pptp")) {
        rules_input("-i %s -p tcp --dport 1723 -j %s", wan, A);
        rules_input("-i %s -p 47 -j %s", wan, A);
        if (is1("pptpd_lockdown") && *lan) {
            rules_input("-i %s -p udp --sport 67 --dport 68 -j %s", lan, A);
            rules_input("-i %s -j %s", lan, D);
        }
    }
    if (is1("openvpn_enable")) {
        std::string proto = nvram_safe_get("openvpn_proto");
        std::string port = port_setting("openvpn_port", "1194");
        if (proto == "udp" || proto == "udp4" || proto == "udp6")
            rules_input("-i %s -p udp --dport %s -j %s", wan, port.c_str(), A);
        if (proto == "tcp-server" || proto == "tcp4-server" || proto == "tcp6-server")
            rules_input("-i %s -p tcp --dport %s -j %s", wan, port.c_str(), A);
        if (nvram_match("openvpn_tuntap", "tun")) {
            rules_input("-i tun2 -j %s", A);
            rules_forward("-i tun2 -j %s", A);
        }
    }
    if (p.wan_active && not0("dr_wan_rx")) rules_input("-p udp -i %s --dport 520 -j %s", wan, A);
    if (not0("dr_lan_rx") && *lan) rules_input("-p udp -i %s --dport 520 -j %s", lan, A);
    for (const std::string &w : ifnames_of("no_route_if")) rules_input("-p udp -i %s --dport 520 -j %s", w.c_str(), D);
    if (is1("ipv6_enable")) rules_input("-i %s -p 41 -j %s", wan, A);
    if (nvram_match("wk_mode", "ospf")) rules_input("-i %s -p ospf -j %s", wan, A);
    if (nvram_match("wk_mode", "bgp")) rules_input("-i %s -p tcp --dport 179 -j %s", wan, A);
    if (nvram_match("wk_mode", "olsr")) rules_input("-i %s -p udp --dport 698 -j %s", wan, A);
    if (is1("wl0_br1_enable") && nvram_invmatch("wl0_br1_nat", "1") && nvram_invmatch("wl0_br1_nat", "2"))
        rules_input("-i br1 -j %s", A);
    if (is1("wl1_br1_enable") && nvram_invmatch("wl1_br1_nat", "1") && nvram_invmatch("wl1_br1_nat", "2"))
        rules_input("-i br1 -j %s", A);
    if (p.remote_web) rules_input("-i %s -p tcp -d %s --dport %d -j %s", wan, lan_addr, web_port, A);
    if (p.remote_ssh) {
        if (is1("limit_ssh")) rules_input("-i %s -p tcp -d %s --dport %s -j logbrute", wan, lan_addr, ssh_port.c_str());
        rules_input("-i %s -p tcp -d %s --dport %s -j %s", wan, lan_addr, ssh_port.c_str(), A);
    }
    if (p.remote_telnet) {
        if (is1("limit_telnet")) rules_input("-i %s -p tcp -d %s --dport 23 -j logbrute", wan, lan_addr);
        rules_input("-i %s -p tcp -d %s --dport 23 -j %s", wan, lan_addr, A);
    }
    if (p.wan_active)
        rules_input("-i %s -p icmp -j %s", wan, nvram_invmatch("filter", "off") && is1("block_wan") ? D : A);
    rules_input("-i %s -p igmp -j %s", wan, net().multicast() > 0 ? A : D);
    if (is1("snmpd_enable") && nvram_match("block_snmp", "0")) rules_input("-i %s -p udp --dport 161 -j %s", wan, A);
    if (is1("vncr_enable") && *wan) {
        rules_input("-p tcp -i %s --dport 5900 -j %s", wan, A);
        rules_input("-p tcp -i %s --dport 5500 -j %s", wan, A);
    }
    if (nvram_match("block_ident", "0")) rules_input("-i %s -p tcp --dport 113 -j %s", wan, A);
    rules_input("-i lo -m state --state NEW -j ACCEPT");
    if (*lan) rules_input("-i %s -m state --state NEW -j %s", lan, A);
    for (const std::string &w : ifnames_of("no_firewall_if")) rules_input("-i %s -m state --state NEW -j %s", w.c_str(), A);
    isolation_and_routed_input(p);
    bridge_rules(p, "INPUT", false);
    rules_input("-j tarpit");
    if (is1("wl0_br1_enable") && nvram_invmatch("wl0_br1_nat", "1") && nvram_invmatch("wl_br1_nat", "2"))
        rules_append("OUTPUT -o br1 -j %s", A);
    if (is1("wl1_br1_enable") && nvram_invmatch("wl1_br1_nat", "1") && nvram_invmatch("wl_br1_nat", "2"))
        rules_append("OUTPUT -o br1 -j %s", A);
    bridge_rules(p, "OUTPUT", false);
}

void log_chains() {
    const char *full = "--log-tcp-sequence --log-tcp-options --log-ip-options";
    if (is1("log_accepted")) rules_append("logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \" %s", full);
    rules_append("logaccept -j ACCEPT");
    if (is1("log_dropped")) {
        rules_append("logdrop -m state --state NEW -j LOG --log-prefix \"DROP \" %s", full);
        if (has_gateway() && is1("filter_invalid"))
            rules_append("logdrop -m state --state INVALID -j LOG --log-prefix \"DROP \" %s", full);
    }
    rules_append("logdrop -j DROP");
    if (is1("log_rejected")) {
        rules_append("logreject -j LOG --log-prefix \"REJECT \" --log-ip-options");
        rules_append("logreject_tcp -j LOG --log-prefix \"REJECT \" %s", full);
    }
    rules_append("logreject -j REJECT");
    rules_append("logreject_tcp -p tcp -j REJECT --reject-with tcp-reset");
}

}  // namespace

void bridge_rules(const Params &p, const char *chain, bool forward) {
    const char *A = accept_target.c_str();
    for (std::string_view entry : split_words(nvram_safe_get("bridges"))) {
        std::string name;
        if (!getentrybyidx(name, entry, 0) || name.empty()) break;
        if (!rule_ifname(name) || !net().if_exists(name)) continue;
        std::string addr = nvram_nget("%s_ipaddr", name.c_str()), mask = nvram_nget("%s_netmask", name.c_str());
        if (!sv_valid_ipaddr(addr) || !sv_valid_ipaddr(mask) || addr == "0.0.0.0" || mask == "0.0.0.0")
            effect_run({"ifconfig", name, "up"});
        else
            effect_run({"ifconfig", name, addr, "netmask", mask, "up"});
        if (forward && !p.wan.empty())
            rules_forward("-i %s -o %s -j %s", name.c_str(), p.wan.c_str(), A);
        else if (std::string_view(chain) == "OUTPUT")
            rules_append("OUTPUT -o %s -j %s", name.c_str(), A);
        else
            rules_append("%s -i %s -j %s", chain, name.c_str(), A);
    }
}

void forward_chain_rules(const Params &p) {
    const char *A = accept_target.c_str(), *D = drop_target.c_str();
    const char *wan = p.wan.c_str(), *lan = p.lan.c_str();
    bool filter_on = nvram_invmatch("filter", "off");
    std::string current_wan = net().wan_face();
    std::vector<std::string> others = other_ifaces(p);

    if (is1("chilli_enable") || is1("hotss_enable")) {
        effect_modules("xt_coova");
        std::string ifn = nvram_safe_get(is1("hotss_enable") ? "hotss_interface" : "chilli_interface");
        if (rule_ifname(ifn)) {
            rules_forward("-i %s -m coova --name chilli -j ACCEPT", ifn.c_str());
            rules_forward("-o %s -m coova --name chilli --dest -j ACCEPT", ifn.c_str());
        }
    }
    if (is1("block_portscan")) portscan_rules(rules_forward, wan, "3600");
    rules_forward("-j SECURITY");
    bool restricted = restrictions_active();
    if (is1("openvpncl_enable") && is1("openvpncl_killswitch") && nvram_invmatch("openvpncl_spbr", "1")) {
        rules_forward("-o %s -j %s", wan, D);
        effect_log("openvpn", "General Killswitch for OpenVPN enabled via Firewall");
    }
    for (const std::string &ifn : others)
        if (nvram_nmatch("1", "%s_isolation", ifn.c_str()))
            rules_forward("-i %s -d %s/%s -m state --state NEW -j %s", ifn.c_str(), p.lan_addr.c_str(),
                          p.lan_mask.c_str(), D);
    if (!restricted) rules_forward("-m state --state RELATED,ESTABLISHED -j %s", A);
    if (is1("filter_invalid")) {
        std::string wan_ip = nvram_safe_get("wan_ipaddr");
        if (sv_valid_ipaddr(wan_ip))
            rules_forward("! -s %s -o %s -p tcp -m state --state INVALID -j tarpit", wan_ip.c_str(), wan);
    }
    rules_forward("-j upnp");
    std::string tv = nvram_safe_get("tvnicfrom");
    bool tv_ok = rule_ifname(tv);
    if (is1("dtag_vlan8") && is1("wan_vdsl") && tv_ok) {
        rules_forward("-i %s -j %s", tv.c_str(), A);
        rules_forward("-o %s -j %s", tv.c_str(), A);
    }
    for (const std::string &ifn : others)
        if (iface_routed(ifn) && nvram_nmatch("1", "%s_nat", ifn.c_str())) rules_forward("-i %s -j lan2wan", ifn.c_str());
    rules_forward("-j lan2wan");
    if (filter_on && p.web_block_flags != 0 && *wan && *lan) {
        effect_modules("ipt_webstr");
        rules_forward("-i %s -o %s -p tcp -m webstr --content %d -j %s", lan, wan, p.web_block_flags,
                      tcp_reject_target.c_str());
    }
    if (restricted) rules_forward("-m state --state RELATED,ESTABLISHED -j %s", A);
    if (*lan) rules_forward("-i %s -o %s -j %s", lan, lan, A);
    if (is1("pptpd_lockdown") && *lan) rules_forward("-i %s -j %s", lan, D);
    if (filter_on && *lan) {
        for (std::string_view entry : split_words(nvram_safe_get("filter_port"))) {
            std::string proto, first, last;
            if (!getentrybyidx(proto, entry, 0) || !getentrybyidx(first, entry, 1) || !getentrybyidx(last, entry, 2))
                continue;
            if (proto == "disable" || !sv_valid_portrange(first + ":" + last)) continue;
            if (proto == "tcp" || proto == "both")
                rules_forward("-i %s -p tcp --dport %s:%s -j tarpit", lan, first.c_str(), last.c_str());
            if (proto == "udp" || proto == "both")
                rules_forward("-i %s -p udp --dport %s:%s -j %s", lan, first.c_str(), last.c_str(), D);
        }
    }
    if (nvram_match("wk_mode", "ospf")) rules_forward("-p ospf -j %s", A);
    if (nvram_match("wk_mode", "bgp")) {
        rules_forward("-p tcp --sport 179 -j %s", A);
        rules_forward("-p tcp --dport 179 -j %s", A);
    }
    if (nvram_match("wk_mode", "olsr")) {
        rules_forward("-p udp --dport 698 -j %s", A);
        rules_forward("-p udp --sport 698 -j %s", A);
    }
    if (is1("wl0_br1_enable")) {
        if (nvram_match("wl0_br1_nat", "1")) {
            rules_forward("-i br0 -o br1 -j %s", A);
            rules_forward("-o br0 -i br1 -m state --state ESTABLISHED,RELATED -j %s", A);
        } else if (nvram_match("wl0_br1_nat", "2")) {
            rules_forward("-o br0 -i br1 -j %s", A);
            rules_forward("-i br0 -o br1 -m state --state ESTABLISHED,RELATED -j %s", A);
        } else {
            rules_forward("-i br1 -o br0 -j %s", A);
        }
        if (rule_ifname(current_wan)) rules_forward("-i br1 -o %s -j %s", current_wan.c_str(), A);
    }
    if (nvram_states("pptp_pass")) effect_vpn_modules();
    if (filter_on && *wan) {
        int bits = netmask_bits(p.lan_mask);
        if (is1("pptp_pass")) {
            rules_forward("-o %s -s %s/%d -p tcp --dport 1723 -j %s", wan, p.lan_addr.c_str(), bits, A);
            rules_forward("-o %s -s %s/%d -p gre -j %s", wan, p.lan_addr.c_str(), bits, A);
        }
        if (nvram_match("pptp_pass", "0")) rules_forward("-o %s -p tcp --dport 1723 -j tarpit", wan);
        if (nvram_match("l2tp_pass", "0")) rules_forward("-o %s -p udp --dport 1701 -j tarpit", wan);
        if (nvram_match("ipsec_pass", "0")) rules_forward("-o %s -p udp --dport 500 -j tarpit", wan);
    }
    bool iptv = (is1("dtag_vlan8") && is1("wan_vdsl")) ||
                ((nvram_match("wan_proto", "pptp") || nvram_match("wan_proto", "l2tp") ||
                  nvram_match("wan_proto", "pppoe_dual")) &&
                 is1("pptp_iptv") && nvram_exists("tvnicfrom"));
    bool multicast = net().multicast() > 0;
    if (iptv) {
        if (multicast && tv_ok) rules_forward("-i %s -p udp --destination 224.0.0.0/4 -j %s", tv.c_str(), A);
    } else if (multicast && *wan) {
        rules_forward("-i %s -p udp --destination 224.0.0.0/4 -j %s", wan, A);
    }
    // Written whole; the raw writer's own newline leaves an empty line after it.
    std::string collected = forward_rules_take();
    if (!collected.empty()) rules_raw("%s", collected.c_str());
    if (*wan && *lan) {
        rules_forward("-i %s -o %s -j TRIGGER --trigger-type in", wan, lan);
        rules_forward("-i %s -j trigger_out", lan);
    }
    if (p.dmz_active && *lan) rules_forward("-o %s -d %s%s -j %s", lan, p.lan_prefix.c_str(), nvram_safe_get("dmz_ipaddr"), A);
    // Under PPP the physical WAN interface is not the WAN face but still faces the outside.
    std::string wan_ifname = nvram_safe_get("wan_ifname");
    for (const std::string &ifn : others) {
        if (ifn == wan_ifname) continue;
        const char *i = ifn.c_str();
        if (nvram_nmatch("1", "%s_isolation", i)) {
            rules_forward("-i br0 -o %s -m state --state NEW -j %s", i, D);
            if (is1("privoxy_transp_enable"))
                rules_raw("-I INPUT -i %s -d %s/%s -p tcp --dport 8118 -j %s", i, p.lan_addr.c_str(), p.lan_mask.c_str(), A);
        }
        if (*wan) {
            rules_forward("-i %s -o %s -j TRIGGER --trigger-type in", wan, i);
            rules_forward("-i %s -j trigger_out", i);
            rules_forward("-i %s -m state --state NEW -j %s", i, A);
        }
    }
    if (*lan) rules_forward("-i %s -m state --state NEW -j %s", lan, A);
    bridge_rules(p, "FORWARD", true);
    if (filter_on) rules_forward("-j tarpit");
    restriction_rules(p);
    port_trigger_rules(nvram_safe_get("port_trigger"));
}

void filter_table_rules(const Params &p) {
    int level = log_level();
    const char *wan = p.wan.c_str();
    declarations(level);
    brute_force_chain();
    rules_append("portscan -j LOG --log-prefix \"portscan:\"");
    rules_append("portscan -j %s", drop_target.c_str());
    if (p.wan_active) {
        flood_rules(wan);
        if (is1("block_portscan")) portscan_rules(rules_input, wan, "86400");
        rules_input("-j SECURITY");
        if (nvram_invmatch("filter", "off") && has_gateway()) {
            input_service_rules(p);
        } else if (*wan) {
            if (!p.remote_web) {
                std::string http = nvram_safe_get("http_wanport");
                if (sv_valid_port(http)) rules_input("-p tcp -i %s --dport %s -j tarpit", wan, http.c_str());
                for (const char *port : {"80", "443", "69"}) rules_input("-p tcp -i %s --dport %s -j tarpit", wan, port);
            }
            if (!p.remote_ssh) rules_input("-i %s -p tcp --dport %s -j tarpit", wan, port_setting("sshd_port", "22").c_str());
            if (!p.remote_telnet) rules_input("-p tcp -i %s --dport 23 -j tarpit", wan);
        }
        forward_chain_rules(p);
    } else {
        rules_input("-j SECURITY");
        // Until the WAN has an address nothing new may come in from it.
        for (const std::string &w : wan_side_ifaces(p)) {
            rules_input("-i %s -m state --state NEW,INVALID -j %s", w.c_str(), drop_target.c_str());
            rules_forward("-i %s -m state --state NEW,INVALID -j %s", w.c_str(), drop_target.c_str());
        }
        isolation_and_routed_input(p);
    }
    if (nvram_match("block_tarpit", "1")) rules_append("tarpit -p tcp -j TARPIT");
    rules_append("tarpit -j %s", drop_target.c_str());
    if (level > 0) log_chains();
    rules_raw("COMMIT");
}

}  // namespace fw
