// Mangle table: the WAN priority marks and classes, type-of-service reset, MSS clamping and the
// TTL of mobile links. The IPv6 twins of these rules are part of the IPv6 rule file.
#include "firewall/rules.h"
#include "platform/nvram.h"
#include "platform/utils.h"

namespace fw {

// Writes the IPv4 mangle table into the rule set's buffer, then runs the three table builders into
// one rule file. The mark 0x100000 ties the rules together: it is set on WAN traffic, and later
// rules in the chain select by it. The nat table must be written before the filter table, because
// the nat builders collect lines meant for the latter.
void mangle_table_rules(RuleSet &rs) {
    const Params &p = rs.p;
    const char *wan = p.wan.c_str();
    rs.rules_raw("*mangle\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]");
    bool priority = nvram_on("wan_priority") && *wan && rs.net.is_vlan(p.wan);
    if (priority) {
        // The map turns packet priority into VLAN priority: class 0:1 leaves as 0, class 0:0 as 6.
        // CLASSIFY does not end the chain, so the later port 67 rule overrides 0:1 for DHCP.
        rs.effect_run({"vconfig", "set_egress_map", wan, "0", "6"});
        rs.effect_run({"vconfig", "set_egress_map", wan, "1", "0"});
        rs.effect_modules(
            "nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter "
            "ip6table_mangle xt_DSCP xt_CLASSIFY");
        rs.rules_prerouting("-i %s -j MARK --set-mark 0x100000", wan);
        rs.rules_postrouting("-o %s -j MARK --set-mark 0x100000", wan);
        rs.rules_postrouting("-m mark --mark 0x100000 -j CLASSIFY --set-class 0:1");
        rs.rules_postrouting("-o %s -p udp --dport 67 -j CLASSIFY --set-class 0:0", wan);
    }
    if (nvram_on("filter_tos")) {
        rs.effect_modules("xt_DSCP");
        if (!priority && *wan) {
            rs.rules_prerouting("-i %s -j MARK --set-mark 0x100000", wan);
            rs.rules_postrouting("-o %s -j MARK --set-mark 0x100000", wan);
        }
        rs.rules_postrouting("-m mark --mark 0x100000 -j TOS --set-tos 0x00");
    }
    rs.rules_forward("-p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");
    if (mobile_wan() && *wan) {
        rs.effect_modules("xt_HL");
        rs.rules_ttl_insert(p.wan);
    }
    rs.rules_raw("COMMIT");
}

const std::string &build_rule_file(RuleSet &rs) {
    mangle_table_rules(rs);
    nat_table_rules(rs);
    filter_table_rules(rs);
    return rs.text();
}

}  // namespace fw
