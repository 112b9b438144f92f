// The values a rebuild computes once and hands to every builder, the interface facts of the
// running system, and the predicates the builders share.
#include <algorithm>
#include <cctype>

#include "firewall/rules.h"
#include "platform/addr.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/utils.h"
#include "platform/wireless.h"

namespace fw {

namespace {

struct LiveNet final : NetFacts {
    std::string wan_face() override { return safe_get_wan_face(); }
    std::string wan_ipaddr() override { return get_wan_ipaddr(); }
    std::string lan_ipaddr() override { return get_lan_ipaddr(); }
    std::string lan_netmask() override { return get_lan_netmask(); }
    std::string if_lists() override { return getIfLists(); }
    std::string sta() override {
        const char *s = getSTA();
        return s ? s : "";
    }
    bool is_bridge(const std::string &name) override { return isbridge(name); }
    bool is_vlan(const std::string &name) override { return isvlan(name); }
    bool if_exists(const std::string &name) override { return ifexists(name); }
    std::string if_addr(const std::string &name) override { return getifaddr(name); }
    // Multicast is forwarded (through the IGMP proxy) unless it is blocked.
    int multicast() override { return nvram_default_match("block_multicast", "0", "1") ? 1 : 0; }
};

// A remote-management port setting that is switched on: a valid port other than "0".
bool remote_port_on(const char *name) { return sv_valid_port(nvram_safe_get(name)); }

}  // namespace

NetFacts &live_net() {
    static LiveNet net;  // holds nothing: every answer is read from the system when asked
    return net;
}

bool rule_ifname(std::string_view name) {
    if (name.empty() || name.size() > 15 || name[0] == '-') return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
              c == '+' || c == '@'))
            return false;
    return true;
}

std::string port_setting(const char *name, const char *def) {
    const char *v = nvram_safe_get(name);
    return sv_valid_port(v) ? v : def;
}

bool wan_dual_access() {
    return nvram_match("wan_proto", "pppoe_dual") ||
           ((nvram_match("wan_proto", "pptp") || nvram_match("wan_proto", "l2tp")) &&
            nvram_on("wan_dualaccess"));
}

bool mobile_wan() {
    return nvram_match("wan_proto", "iphone") || nvram_match("wan_proto", "android") ||
           nvram_match("wan_proto", "3g");
}

bool iface_eligible(const Params &p, std::string_view name) {
    if (startswith(name, "bond")) return false;
    return p.sta.empty() || !startswith(name, p.sta);
}

bool iface_routed(NetFacts &net, std::string_view name) {
    std::string n(name);
    return !nvram_on(n + "_bridged", true) || net.is_bridge(n);
}

std::vector<std::string> wan_side_ifaces(RuleSet &rs) {
    std::vector<std::string> names;
    if (nvram_match("wan_proto", "disabled")) return names;
    std::string wan_ifname = nvram_safe_get("wan_ifname");
    const std::string &face = rs.p.wan_face;
    // Without a WAN interface of its own the face is the LAN bridge: there is no WAN side then.
    const std::string &lan_ifname = rs.p.lan_ifname;
    bool fallback = !valid_ifname(wan_ifname) &&
                    face == (valid_ifname(lan_ifname) ? lan_ifname : "br0");
    for (const std::string &name : {face, rs.p.wan, wan_ifname}) {
        if (!rule_ifname(name) || (fallback && name == face)) continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

void compute_params(RuleSet &rs) {
    Params &p = rs.p;
    p = Params();
    p.if_list = rs.net.if_lists();
    p.sta = rs.net.sta();
    p.wan_face = rs.net.wan_face();
    std::string wan = p.wan_face;
    if (nvram_match("wan_proto", "pptp") && nvram_empty("pptp_get_ip"))
        wan = !p.sta.empty() ? p.sta : nvram_safe_get("wan_ifname");
    p.wan = rule_ifname(wan) ? wan : "";
    std::string wan_addr = rs.net.wan_ipaddr();
    p.wan_addr = sv_valid_ipaddr(wan_addr) ? wan_addr : "xxx.xxx.xxx.xxx";
    // Without an interface to name in the rules the WAN cannot be treated as up.
    p.wan_active = !p.wan.empty() && wanactive(p.wan_addr);
    p.lan_ifname = nvram_safe_get("lan_ifname");
    p.lan = rule_ifname(p.lan_ifname) ? p.lan_ifname : "";
    // Rules for the LAN accept everything new from it: never from the outside.
    std::vector<std::string> wan_side = wan_side_ifaces(rs);
    if (!p.lan.empty() && std::find(wan_side.begin(), wan_side.end(), p.lan) != wan_side.end()) {
        rs.effect_log("firewall", "LAN interface " + p.lan + " is the WAN interface: refused, " +
                                      "no rule accepts it as the LAN");
        p.lan.clear();
    }
    std::string lan_addr = rs.net.lan_ipaddr();
    uint32_t a;
    if (parse_ipv4(lan_addr, a)) {
        p.lan_addr = lan_addr;
        p.lan_prefix = strformat("%u.%u.%u.", a >> 24, (a >> 16) & 255, (a >> 8) & 255);
    } else {
        p.lan_addr = "0.0.0.0";
        p.lan_prefix = "xxx.xxx.xxx.";
    }
    std::string mask = rs.net.lan_netmask();
    p.lan_mask = sv_valid_netmask(mask) ? mask : "255.255.255.255";
    p.web_block_flags = (nvram_on("block_cookie") ? 4 : 0) + (nvram_on("block_java") ? 1 : 0) +
                        (nvram_on("block_activex") ? 2 : 0) + (nvram_on("block_proxy") ? 8 : 0);
    // The DMZ host is a last octet; anything else would reach the rules as raw text.
    p.dmz_active = has_gateway() && nvram_on("dmz_enable") &&
                   sv_valid_range(nvram_safe_get("dmz_ipaddr"), 1, 254);
    p.remote_web = nvram_on("remote_management") && remote_port_on("http_wanport");
    p.remote_ssh = nvram_on("remote_mgt_ssh") && remote_port_on("sshd_wanport") &&
                   nvram_on("sshd_enable");
    p.remote_telnet = nvram_on("remote_mgt_telnet") && remote_port_on("telnet_wanport") &&
                      nvram_on("telnetd_enable");
    p.dual_access = wan_dual_access();
    bool https = nvram_on("remote_mgt_https");
    int port = nvram_geti(https ? "https_lanport" : "http_lanport");
    p.web_port = port < 1 || port > 65535 ? (https ? 443 : 80) : port;
}

}  // namespace fw
