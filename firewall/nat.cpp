// NAT table: DNS redirects, remote management, one-to-one NAT, UPnP mappings, port forwards,
// DMZ, source NAT, NAT loopback, port triggers and the raw-table NOTRACK rule.
//
// Every value taken from a forward, DMZ or range entry is checked (addresses, ports, protocol
// names) before it goes into a rule; an entry that fails is skipped whole.
#include <cstring>
#include <string>

#include "firewall/rules.h"
#include "platform/addr.h"
#include "platform/nvram.h"
#include "platform/utils.h"

namespace fw {

namespace {

// The fields of a list entry, split at each of the entry delimiters with empty fields kept (the
// entry splitter's rule), in one pass. Fields past the eighth are not needed by any list here.
struct Fields {
    std::string f[8];
    size_t count = 0;
    explicit Fields(std::string_view entry) {
        size_t start = 0;
        // The index runs one past the last character so that the end of the entry closes the last
        // field like a delimiter. "a>on>" therefore gives three fields, "a", "on" and "", and an
        // empty entry gives one empty field.
        for (size_t i = 0; i <= entry.size() && count < 8; i++) {
            if (i < entry.size() && !is_delim(entry[i])) continue;
            f[count++] = entry.substr(start, i - start);
            start = i + 1;
        }
    }
    static bool is_delim(char c) { return c == '>' || c == '<' || c == ':' || c == ','; }
    bool has(size_t n) const { return count >= n; }
    // An index past the last field yields a shared empty string, so callers can read an optional
    // trailing field without testing for it. The static object outlives the call, which keeps the
    // returned reference valid.
    const std::string &operator[](size_t i) const {
        static const std::string none;
        return i < count ? f[i] : none;
    }
};

bool valid_proto(std::string_view proto) {
    return proto == "tcp" || proto == "udp" || proto == "both";
}
bool proto_has(std::string_view proto, std::string_view p) { return proto == p || proto == "both"; }

// Two ports forming a range first..last.
bool valid_port_pair(const std::string &first, const std::string &last) {
    // The order matters: std::stoul throws on text that is no number, and the two port checks keep
    // such text from reaching it. Equal ports pass and form a range of one.
    return sv_valid_port(first) && sv_valid_port(last) && std::stoul(first) <= std::stoul(last);
}

}  // namespace

// Sends DNS queries from the LAN to the router, then handles the other interfaces, each with its
// own switch and server. The exclude argument names an interface to leave out, and nullptr leaves
// none out on that account.
void dns_redirect_rules(RuleSet &rs, const char *exclude) {
    const Params &p = rs.p;
    const char *lan = p.lan.c_str();
    const char *lan_addr = p.lan_addr.c_str();
    if (nvram_on("dnsmasq_enable") && *lan) {
        if (nvram_on("dns_redirectdot")) {
            // The target port is spelled out because the packets arrive for 853. The port 53 rules
            // further down name an address alone, so DNAT keeps their port.
            rs.rules_prerouting("-i %s -p udp --dport 853 -j DNAT --to %s:53", lan, lan_addr);
            rs.rules_prerouting("-i %s -p tcp --dport 853 -j DNAT --to %s:53", lan, lan_addr);
        }
        if (nvram_on("dns_redirect")) {
            rs.rules_prerouting("-i %s -p udp --dport 53 -j DNAT --to %s", lan, lan_addr);
            rs.rules_prerouting("-i %s -p tcp --dport 53 -j DNAT --to %s", lan, lan_addr);
        }
    }
    std::string lan_ifname = nvram_safe_get("lan_ifname");
    for (std::string_view word : split_words(p.if_list)) {
        std::string ifn(word);
        // The LAN interface is skipped here because the rules above already deal with it under its
        // own settings. Names that could not stand in a rule are dropped before they are used to
        // build setting names.
        if (!rule_ifname(ifn) || (exclude && ifn == exclude) || ifn == lan_ifname) continue;
        if (!nvram_on(ifn + "_dns_redirect") || !iface_eligible(p, ifn)) continue;
        std::string server = nvram_nget("%s_dns_ipaddr", ifn.c_str());
        // A missing, malformed or all-zero server falls back to the router's own LAN address.
        if (!sv_valid_ipaddr(server) || server == "0.0.0.0") server = p.lan_addr;
        rs.rules_prerouting("-i %s -p udp --dport 53 -j DNAT --to %s", ifn.c_str(), server.c_str());
        rs.rules_prerouting("-i %s -p tcp --dport 53 -j DNAT --to %s", ifn.c_str(), server.c_str());
    }
}

void raw_notrack_rule(RuleSet &rs) {
    // The fast-path modes that need connection tracking.
    std::string_view sfe = nvram_safe_get("sfe");
    if (sfe == "1" || sfe == "4" || sfe == "5") return;
    // Effects are carried out in the order they are queued, so the old rule goes before the new
    // one is appended. Without the delete, repeated rebuilds would stack copies of it.
    rs.effect_raw_notrack_delete();
    rs.effect_run({"iptables", "-t", "raw", "-A", "PREROUTING", "-j", "NOTRACK"});
}

// Runs twice per rebuild with a gateway and an active WAN NAT: mode 0 comes from the prerouting
// builder and writes the address aliases, the inbound DNAT and the filter lines, while mode 1
// comes from the postrouting builder and writes the matching outbound SNAT.
void one_to_one_nat_rules(RuleSet &rs, int mode) {
    const Params &p = rs.p;
    const char *wan = p.wan.c_str();
    int k = 0;
    for (std::string_view entry : split_words(nvram_safe_get("forward_ip"))) {
        Fields e(entry);
        if (!e.has(4)) continue;
        std::string state = e[1], pub = e[2], host = e[3];
        bool ok = sv_valid_ipaddr(pub) && sv_valid_ipaddr(host);
        if (ok && state != "off") {
            if (mode == 1) {
                rs.rules_postrouting("-o %s -s %s -j SNAT --to-source %s", wan, host.c_str(),
                                     pub.c_str());
            } else {
                rs.effect_ifconfig(
                    {strformat("%s:%d", wan, k), pub, "netmask", "255.255.255.255", "up"});
                // The filter line that follows matches the host, not the public address, because
                // FORWARD sees the packet after DNAT has rewritten its destination.
                rs.rules_prerouting("-i %s -d %s -j DNAT --to-destination %s", wan, pub.c_str(),
                                    host.c_str());
                rs.forward_rules_addf("-A FORWARD -i %s -d %s -j %s\n", wan, host.c_str(),
                                      rs.accept_target.c_str());
            }
        } else if (ok && mode == 0) {
            rs.forward_rules_addf("-A FORWARD -i %s -d %s -j tarpit\n", wan, host.c_str());
        }
        // Disabled entries and those with bad addresses still use up a number, so an alias keeps
        // its place in the list: with the first of two entries off, the second still becomes alias
        // 1.
        k++;
    }
}

// Clears one alias for each word of forward_ip, including words too short for one_to_one_nat_rules
// to number. The range cleared, 0 to count - 1, thus covers every alias number that the current
// list can produce. Returns that count.
int wan_alias_cleanup(RuleSet &rs, std::string_view wan) {
    int count = 0;
    for (std::string_view word : split_words(nvram_safe_get("forward_ip"))) {
        (void)word;
        // A string_view need not end in a null byte, so the name is printed with an explicit
        // length.
        rs.effect_ifconfig({strformat("%.*s:%d", int(wan.size()), wan.data(), count), "0.0.0.0"});
        count++;
    }
    return count;
}

// Writes the nat and filter halves of one forward. The nat rule matches the external port e and
// rewrites to t:tp; the filter line matches t and tp, since filtering comes after the rewrite.
// With e 8080 and tp 80, the filter line must therefore say 80. A disabled entry gets no DNAT, but
// its filter line is still written, with the tarpit verdict.
void port_spec_rules(RuleSet &rs, const char *proto, const std::string &s, const std::string &e,
                     const std::string &t, const std::string &tp, bool disabled) {
    const Params &p = rs.p;
    const char *wan = p.wan.c_str(), *wan_addr = p.wan_addr.c_str();
    const char *x = disabled ? "tarpit" : rs.accept_target.c_str();
    // Traffic rewritten to the router's own address passes through INPUT instead of FORWARD, so
    // its line has to go there. It is inserted at the head of the chain, ahead of the rules
    // already in it.
    bool to_router = t == p.lan_addr;
    if (!s.empty()) {
        if (!disabled) {
            rs.rules_prerouting("-p %s -m %s -s %s -d %s --dport %s -j DNAT --to-destination %s:%s",
                                proto, proto, s.c_str(), wan_addr, e.c_str(), t.c_str(),
                                tp.c_str());
            if (p.dual_access)
                rs.rules_prerouting("-i %s -p %s -m %s --dport %s -j DNAT --to-destination %s:%s",
                                    wan, proto, proto, e.c_str(), t.c_str(), tp.c_str());
        }
        rs.forward_rules_addf(to_router ? "-I INPUT -p %s -m %s -s %s -d %s --dport %s -j %s\n"
                                        : "-A FORWARD -p %s -m %s -s %s -d %s --dport %s -j %s\n",
                              proto, proto, s.c_str(), t.c_str(), tp.c_str(), x);
    } else {
        if (!disabled) {
            rs.rules_prerouting("-p %s -m %s -d %s --dport %s -j DNAT --to-destination %s:%s",
                                proto, proto, wan_addr, e.c_str(), t.c_str(), tp.c_str());
            // With dual access a second rule matches by interface instead of by the WAN address,
            // so packets arriving there for another address are forwarded as well.
            if (p.dual_access)
                rs.rules_prerouting("-i %s -p %s -m %s --dport %s -j DNAT --to-destination %s:%s",
                                    wan, proto, proto, e.c_str(), t.c_str(), tp.c_str());
        }
        rs.forward_rules_addf(to_router ? "-I INPUT -i %s -p %s -m %s -d %s --dport %s -j %s\n"
                                        : "-A FORWARD -i %s -p %s -m %s -d %s --dport %s -j %s\n",
                              wan, proto, proto, t.c_str(), tp.c_str(), x);
    }
}

namespace {

// One stored UPnP mapping "EXT>ADDR:INT:PROTO:STATE..." (ports may be ranges "a-b"; only the
// first number counts).
struct UpnpMapping {
    std::string ext, addr, internal, proto, state;
};

bool parse_upnp(std::string_view text, UpnpMapping &m) {
    size_t gt = text.find('>');
    if (gt == std::string_view::npos) return false;
    std::string_view ext = text.substr(0, gt);
    text.remove_prefix(gt + 1);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view addr = text.substr(0, colon);
    text.remove_prefix(colon + 1);
    std::string_view parts[3];
    for (int i = 0; i < 3; i++) {
        size_t end = text.find_first_of(":,");
        // The internal port and the protocol must each be followed by a delimiter. The state may
        // be the last thing in the text and then runs to its end.
        if (end == std::string_view::npos) {
            if (i < 2) return false;
            end = text.size();
        }
        parts[i] = text.substr(0, end);
        // The delimiter is removed along with the part, except at the end of the text, where there
        // is none: remove_prefix must not be given more than the remaining length.
        text.remove_prefix(end == text.size() ? end : end + 1);
    }
    // Without a dash, find returns npos and substr keeps the whole text, so a single port passes
    // through unchanged.
    auto first_number = [](std::string_view v) { return std::string(v.substr(0, v.find('-'))); };
    m.ext = first_number(ext);
    m.addr = std::string(addr);
    m.internal = first_number(parts[0]);
    m.proto = std::string(parts[1]);
    m.state = std::string(parts[2]);
    return sv_valid_port(m.ext) && sv_valid_port(m.internal) && sv_valid_ipaddr(m.addr) &&
           valid_proto(m.proto) && !m.state.empty();
}

// Reads the fifty numbered slots, skipping those that do not parse, so gaps between mappings do no
// harm. The DNAT rules go to the nat table's upnp chain, and the collected lines to the filter
// chain of the same name.
void upnp_rules(RuleSet &rs) {
    const Params &p = rs.p;
    const char *in = p.wan.empty() ? "br0" : p.wan.c_str();
    const char *wan_addr = p.wan_addr.c_str(), *prefix = p.lan_prefix.c_str();
    for (int i = 0; i < 50; i++) {
        UpnpMapping m;
        if (!parse_upnp(nvram_nget("forward_port%d", i), m)) continue;
        int host = get_single_ip(m.addr, 3);
        if (host == 0 || host == 255) continue;
        bool on = m.state != "off";
        if (proto_has(m.proto, "tcp")) {
            if (on)
                rs.rules_upnp("-i %s -p tcp -d %s --dport %s -j DNAT --to-destination %s%d:%s", in,
                              wan_addr, m.ext.c_str(), prefix, host, m.internal.c_str());
            // Written for a mapping that is off as well: it has no DNAT rule then, and the verdict
            // changes to tarpit here and to the drop target for UDP below.
            rs.forward_rules_addf("-A upnp -i %s -p tcp -m tcp -d %s%d --dport %s -j %s\n", in,
                                  prefix, host, m.internal.c_str(),
                                  on ? rs.accept_target.c_str() : "tarpit");
        }
        if (proto_has(m.proto, "udp")) {
            if (on)
                rs.rules_upnp("-i %s -p udp -d %s --dport %s -j DNAT --to-destination %s%d:%s", in,
                              wan_addr, m.ext.c_str(), prefix, host, m.internal.c_str());
            rs.forward_rules_addf("-A upnp -i %s -p udp -m udp -d %s%d --dport %s -j %s\n", in,
                                  prefix, host, m.internal.c_str(),
                                  on ? rs.accept_target.c_str() : rs.drop_target.c_str());
        }
    }
}

// Checks each single-port forward and passes it to port_spec_rules, once per protocol, so "both"
// produces two sets of rules.
void forward_spec_rules(RuleSet &rs) {
    for (std::string_view entry : split_words(nvram_safe_get("forward_spec"))) {
        Fields e(entry);
        // Six fields reach as far as the target port. The seventh, the source, is optional: when
        // absent it reads as empty, which port_spec_rules takes to mean no restriction on the
        // source.
        if (!e.has(6)) continue;
        const std::string &proto = e[2], &ext = e[3], &target = e[4], &tport = e[5], &source = e[6];
        if (!valid_proto(proto) || !sv_valid_port(ext) || !sv_valid_ipaddr(target) ||
            !sv_valid_port(tport) || (!source.empty() && !sv_valid_cidr(source)))
            continue;
        bool disabled = e[1] == "off";
        if (proto_has(proto, "tcp"))
            port_spec_rules(rs, "tcp", source, ext, target, tport, disabled);
        if (proto_has(proto, "udp"))
            port_spec_rules(rs, "udp", source, ext, target, tport, disabled);
    }
}

// Handles forwards of port ranges. DNAT is given no port, so the arriving port is kept and the
// filter line can test the same first:last range as the nat rule.
void forward_port_rules(RuleSet &rs) {
    const Params &p = rs.p;
    const char *wan = p.wan.c_str(), *wan_addr = p.wan_addr.c_str();
    // This may be no real address when the DMZ setting is unusable. It is compared further down
    // only after dmz_active, which requires a host number from 1 to 254.
    std::string dmz_host = p.lan_prefix + nvram_safe_get("dmz_ipaddr");
    bool dual = p.dual_access;
    for (std::string_view entry : split_words(nvram_safe_get("forward_port"))) {
        Fields e(entry);
        if (!e.has(6)) continue;
        const std::string &proto = e[2], &first = e[3], &last = e[4];
        std::string target = e[5];
        // A target may be given as a bare host number: "20" with the prefix "192.168.1." becomes
        // 192.168.1.20. A full address is left alone, and other text fails the check that follows.
        if (!sv_valid_ipaddr(target) && sv_valid_range(target, 1, 254))
            target = p.lan_prefix + target;
        if (!valid_proto(proto) || !valid_port_pair(first, last) || !sv_valid_ipaddr(target))
            continue;
        bool enabled = e[1] != "off";
        // A disabled forward must not shut the DMZ host off.
        bool keep_dmz = !enabled && p.dmz_active && target == dmz_host;
        const char *t = target.c_str(), *f = first.c_str(), *l = last.c_str();
        if (proto_has(proto, "tcp")) {
            if (enabled) {
                rs.rules_prerouting("-p tcp -d %s --dport %s:%s -j DNAT --to-destination %s",
                                    wan_addr, f, l, t);
                if (dual)
                    rs.rules_prerouting("-i %s -p tcp --dport %s:%s -j DNAT --to-destination %s",
                                        wan, f, l, t);
            }
            if (!keep_dmz)
                rs.forward_rules_addf("-A FORWARD -i %s -p tcp -m tcp -d %s --dport %s:%s -j %s\n",
                                      wan, t, f, l,
                                      enabled ? rs.accept_target.c_str() : rs.drop_target.c_str());
        }
        if (proto_has(proto, "udp")) {
            if (enabled) {
                rs.rules_prerouting("-p udp -d %s --dport %s:%s -j DNAT --to-destination %s",
                                    wan_addr, f, l, t);
                if (dual)
                    rs.rules_prerouting(
                        "-i %s -p udp -m udp --dport %s:%s -j DNAT --to-destination %s", wan, f, l,
                        t);
                rs.forward_rules_addf("-A FORWARD -i %s -p udp -m udp -d %s --dport %s:%s -j %s\n",
                                      wan, t, f, l, rs.accept_target.c_str());
            } else if (!keep_dmz) {
                rs.forward_rules_addf("-A FORWARD -i %s  -p udp -m udp -d %s --dport %s:%s -j %s\n",
                                      wan, t, f, l, rs.drop_target.c_str());
            }
        }
    }
}

}  // namespace

// The order of the rules sets their precedence, because the first DNAT that matches decides. DNS
// redirects and remote management come first, then one-to-one NAT and the configured forwards,
// then the upnp chain and port triggers, and last the DMZ, which takes whatever is left for the
// WAN address.
void nat_prerouting_rules(RuleSet &rs) {
    const Params &p = rs.p;
    const char *wan_addr = p.wan_addr.c_str(), *lan_addr = p.lan_addr.c_str();
    std::string any_source = nvram_default_get("remote_ip_any", "1");
    std::string remote_ip = nvram_default_get("remote_ip", "0.0.0.0 0");
    bool open_to_any = any_source == "1" || startswith(remote_ip, "0.0.0.0");

    dns_redirect_rules(rs, p.wan.c_str());

    std::string blocks;
    if (!open_to_any) {
        char first[64] = "", second[64] = "";
        // Both words are required, and the widths leave room for the terminating null. If the
        // setting does not parse, blocks stays empty and the loop below writes no remote
        // management rule, so a bad range closes access instead of opening it.
        if (sscanf(remote_ip.c_str(), "%63s %63s", first, second) == 2)
            blocks = range_to_cidrs(first, get_complete_ip(first, second));
    }
    const std::string ssh_port = port_setting("sshd_port", "22");
    const std::string web = std::to_string(p.web_port);
    // The lan_port member is a reference. The string made from "23" lives as long as the array,
    // because brace initialisation extends the life of a temporary bound to a member; the other
    // two refer to locals declared above.
    const struct {
        bool on;
        const char *wan_port;
        const std::string &lan_port;
    } services[] = {
        {p.remote_web, "http_wanport", web},
        {p.remote_ssh, "sshd_wanport", ssh_port},
        {p.remote_telnet, "telnet_wanport", "23"},
    };
    for (const auto &s : services) {
        if (!s.on) continue;
        // No check is needed here: compute_params sets the three switches only when the matching
        // port setting is a valid port.
        const char *port = nvram_safe_get(s.wan_port);
        if (open_to_any) {
            rs.rules_prerouting("-p tcp -d %s --dport %s -j DNAT --to-destination %s:%s", wan_addr,
                                port, lan_addr, s.lan_port.c_str());
            continue;
        }
        for (std::string_view block : split_words(blocks)) {
            std::string b(block);
            rs.rules_prerouting("-p tcp -s %s -d %s --dport %s -j DNAT --to-destination %s:%s",
                                b.c_str(), wan_addr, port, lan_addr, s.lan_port.c_str());
        }
    }
    rs.rules_prerouting("-p icmp -d %s -j DNAT --to-destination %s", wan_addr, lan_addr);

    // Must come before the builders below, which add their filter-table lines to the collection
    // that this call starts.
    rs.forward_rules_begin();
    if (has_gateway()) {
        // A forward entry of some 35 characters makes two or four rule lines of about 90.
        rs.reserve(12 * (strlen(nvram_safe_get("forward_spec")) + strlen(nvram_safe_get("forward_"
                                                                                        "port"))));
        rs.effect_sysnet("netfilter/nf_conntrack_helper",
                         nvram_default_get("net.netfilter.nf_conntrack_helper", "1"));
        one_to_one_nat_rules(rs, 0);
        if (nvram_on("upnp_enable")) upnp_rules(rs);
        forward_spec_rules(rs);
        forward_port_rules(rs);
        // The jump follows the configured forwards, so one of those wins over a UPnP mapping of
        // the same port.
        rs.rules_prerouting("-j upnp");
        rs.rules_prerouting("-d %s -j TRIGGER --trigger-type dnat", wan_addr);
    }
    if (p.dmz_active)
        rs.rules_prerouting("-d %s -j DNAT --to-destination %s%s", wan_addr, p.lan_prefix.c_str(),
                            nvram_safe_get("dmz_ipaddr"));
}

void nat_postrouting_rules(RuleSet &rs) {
    const Params &p = rs.p;
    const char *wan = p.wan.c_str(), *wan_addr = p.wan_addr.c_str();
    if (!has_gateway()) {
        raw_notrack_rule(rs);
        if (*wan && p.wan_active && nvram_on("wl_br1_enable"))
            rs.rules_postrouting("-o %s -j SNAT --to-source %s", wan, wan_addr);
        return;
    }
    int bits = netmask_bits(p.lan_mask);
    if (nvram_on("dtag_vlan8") && nvram_on("wan_vdsl")) {
        std::string from = nvram_safe_get("tvnicfrom"), addr = nvram_safe_get("tvnicaddr");
        if (rule_ifname(from) && sv_valid_ipaddr(addr))
            rs.rules_postrouting("-o %s -j SNAT --to-source %s", from.c_str(), addr.c_str());
    }
    if (*wan && p.wan_active && nvram_on("br0_nat", true)) {
        // These rules have to precede the SNAT for the whole LAN. The first match decides, and a
        // one-to-one host would otherwise leave with the ordinary WAN address.
        one_to_one_nat_rules(rs, 1);
        rs.rules_postrouting("-s %s/%d -o %s -j SNAT --to-source %s", p.lan_addr.c_str(), bits, wan,
                             wan_addr);
        // A static route gets source NAT for its network when field 5 is "1". An entry lacking
        // that field, or with a bad address or mask, is passed over.
        for (std::string_view entry : split_words(nvram_safe_get("static_route"))) {
            std::string net_addr, mask, nat;
            if (!getentrybyidx(net_addr, entry, 0) || !getentrybyidx(mask, entry, 1) ||
                !getentrybyidx(nat, entry, 5))
                continue;
            if (nat != "1" || !sv_valid_ipaddr(net_addr) || !sv_valid_netmask(mask)) continue;
            rs.rules_postrouting("-s %s/%d -o %s -j SNAT --to-source %s", net_addr.c_str(),
                                 netmask_bits(mask), wan, wan_addr);
        }
    }
    // The link beneath the tunnel needs source NAT of its own, with the address that interface
    // holds now. The wireless client interface is preferred to wan_ifname when there is one, and
    // without a valid address no rule is written.
    if (p.dual_access) {
        std::string sta = rs.net.sta();
        std::string phys = !sta.empty() ? sta : nvram_safe_get("wan_ifname");
        std::string addr = rule_ifname(phys) ? rs.net.if_addr(phys) : "";
        if (sv_valid_ipaddr(addr))
            rs.rules_postrouting("-o %s -j SNAT --to-source %s", phys.c_str(), addr.c_str());
    }

    std::string lan_ifname = nvram_safe_get("lan_ifname");
    std::string block_loopback = nvram_safe_get("block_loopback");
    bool filter_off = nvram_match("filter", "off");
    // An interface whose address or mask is invalid is kept with an empty addr and 0 bits. It gets
    // no NAT rules, but its loop setting must still be written further down.
    struct Routed {
        std::string name, addr;
        int bits;
    };
    std::vector<Routed> routed;
    for (std::string_view word : split_words(p.if_list)) {
        std::string ifn(word);
        if (!rule_ifname(ifn) || ifn == p.wan || ifn == lan_ifname || !iface_routed(rs.net, ifn))
            continue;
        if (std::string(nvram_default_nget("1", "%s_nat", ifn.c_str())) != "1") continue;
        std::string addr = nvram_nget("%s_ipaddr", ifn.c_str()),
                    mask = nvram_nget("%s_netmask", ifn.c_str());
        bool ok = sv_valid_ipaddr(addr) && sv_valid_netmask(mask);
        routed.push_back({ifn, ok ? addr : "", ok ? netmask_bits(mask) : 0});
        if (ok)
            rs.rules_postrouting("-s %s/%d -o %s -j SNAT --to-source %s", addr.c_str(),
                                 netmask_bits(mask), wan, wan_addr);
    }
    bool lan_loop = block_loopback == "0" || filter_off;
    if (lan_loop) rs.effect_modules("xt_pkttype");
    for (const Routed &r : routed) {
        const char *v = "0";
        // The interface's own setting defaults to the global block_loopback. With that at "0" and
        // no setting of its own, loopback is on for the interface.
        std::string bloop = nvram_default_nget(block_loopback.c_str(), "%s_bloop", r.name.c_str());
        if ((bloop == "0" || filter_off) && !r.addr.empty()) {
            // Broadcasts leave the chain before the MASQUERADE rule and so keep their source
            // address. The next rule rewrites traffic that goes back out to its own network, so
            // that replies return through the router instead of going straight to the other host.
            rs.rules_postrouting("-o %s -m pkttype --pkt-type broadcast -j RETURN", r.name.c_str());
            rs.rules_postrouting("-o %s -s %s/%d -d %s/%d -j MASQUERADE", r.name.c_str(),
                                 r.addr.c_str(), r.bits, r.addr.c_str(), r.bits);
            v = "1";
        }
        rs.effect_sysnet("ipv4/conf/" + r.name + "/loop", v);
    }
    if (lan_loop && !p.lan.empty()) {
        rs.rules_postrouting("-o %s -m pkttype --pkt-type broadcast -j RETURN", p.lan.c_str());
        rs.rules_postrouting("-o %s -s %s/%d -d %s/%d -j MASQUERADE", p.lan.c_str(),
                             p.lan_addr.c_str(), bits, p.lan_addr.c_str(), bits);
    }
    rs.effect_sysnet("ipv4/conf/br0/loop", lan_loop ? "1" : "0");
    // NAT depends on connection tracking, so a NOTRACK rule left from a time without a gateway or
    // an active WAN has to go.
    rs.effect_raw_notrack_delete();
}

// The upnp chain is declared whatever the WAN state. Without an active WAN, just the DNS redirects
// and the NOTRACK rule are handled, with no interface excluded since there is no WAN to leave out.
void nat_table_rules(RuleSet &rs) {
    const Params &p = rs.p;
    rs.rules_raw(
        "*nat\n:PREROUTING ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
        "\n:upnp - [0:0]");
    if (p.wan_active) {
        nat_prerouting_rules(rs);
        nat_postrouting_rules(rs);
    } else {
        dns_redirect_rules(rs, nullptr);
        raw_notrack_rule(rs);
    }
    rs.rules_raw("COMMIT");
}

// An outgoing connection to ports e[3]-e[4] opens ports e[5]-e[6] for traffic coming back. An
// entry "x>on>tcp>6000>6010>7000>7005" matches 6000:6010 and relates 7000-7005. Entries that are
// off, too short or with a bad range are skipped, and so is an unknown protocol, which fits
// neither branch below.
void port_trigger_rules(RuleSet &rs, std::string_view list) {
    for (std::string_view entry : split_words(list)) {
        Fields e(entry);
        if (!e.has(7) || e[1] == "off") continue;
        std::string proto = e[2], tf = e[3], tl = e[4], ff = e[5], fl = e[6];
        if (!valid_port_pair(tf, tl) || !valid_port_pair(ff, fl)) continue;
        const char *a = tf.c_str(), *b = tl.c_str(), *c = ff.c_str(), *d = fl.c_str();
        if (proto == "tcp" || proto == "udp") {
            const char *pr = proto.c_str();
            rs.rules_append(
                "trigger_out -p %s -m %s --dport %s:%s -j TRIGGER --trigger-type out "
                "--trigger-proto %s --trigger-match %s-%s --trigger-relate %s-%s",
                pr, pr, a, b, pr, a, b, c, d);
        } else if (proto == "both") {
            // One rule is written per protocol for the outgoing match, but each relates all
            // protocols, so a TCP trigger opens the ports for UDP too.
            for (const char *pr : {"tcp", "udp"})
                rs.rules_append(
                    "trigger_out -p %s --dport %s:%s -j TRIGGER --trigger-type out "
                    "--trigger-proto all --trigger-match %s-%s --trigger-relate %s-%s",
                    pr, a, b, a, b, c, d);
        }
    }
}

}  // namespace fw
