// Firewall driver: the lock, sysctls and modules, the rule buffer and its writers, the mangle
// section, loading, the IPv6 rules and the restarts of the services whose rules a rebuild wipes.
#include "firewall/firewall.h"

#include <netinet/in.h>  // before the kernel's netfilter header, which needs it first

#include <fcntl.h>
#include <linux/netfilter_ipv4/ip_tables.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "firewall/rules.h"
#include "framework/framework.h"
#include "platform/addr.h"
#include "platform/effects.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/utils.h"
#include "platform/wireless.h"

using namespace std::string_view_literals;

namespace fw {

std::string accept_target = "ACCEPT";
std::string drop_target = "DROP";
std::string reject_target = "REJECT";
std::string tcp_reject_target = "REJECT --reject-with tcp-reset";
int web_port = 80;

namespace {

constexpr const char *RULE_FILE = "/tmp/.ipt";
constexpr const char *LOADED_FILE = "/tmp/.ipt.load";  // the rule file less what the kernel lacks
constexpr const char *CLOSED_FILE = "/tmp/.ipt.closed";
constexpr const char *STOPPED_FILE = "/tmp/.ipt.stopped";
constexpr const char *BUILT_FILE = "/tmp/.fw_built";  // when the last complete rebuild began
constexpr const char *LOAD_ERRORS = "/tmp/.ipt.err";
constexpr const char *LOCK_FILE = "/tmp/.fw_lock";

constexpr const char *FW_MODULES =
    "iptable_raw iptable_mangle nf_conntrack_h323 xt_NFLOG xt_length xt_REDIRECT xt_CT xt_limit "
    "xt_TCPMSS xt_connbytes xt_connlimit xt_CLASSIFY xt_recent ipv6 xt_geoip xt_TARPIT xt_lscan "
    "xt_psd ipt_recent xt_conntrack xt_state xt_string xt_LOG xt_iprange xt_tcpmss xt_NETMAP "
    "compat_xtables ipt_MASQUERADE iptable_filter nf_reject_ipv4 ipt_REJECT nf_nat_h323 ipt_TRIGGER "
    "nf_nat_masquerade_ipv4 ipt_ah";
constexpr const char *IPV6_MODULES =
    "nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle";

struct Sysctl {
    const char *path;
    const char *setting;
    const char *def;
};
constexpr Sysctl NET_SYSCTLS[] = {
    {"core/netdev_max_backlog", "net.core.netdev_max_backlog", "2048"},
    {"ipv4/tcp_fin_timeout", "net.ipv4.tcp_fin_timeout", "40"},
    {"ipv4/tcp_keepalive_intvl", "net.ipv4.tcp_keepalive_intvl", "30"},
    {"ipv4/tcp_keepalive_probes", "net.ipv4.tcp_keepalive_probes", "5"},
    {"ipv4/tcp_keepalive_time", "net.ipv4.tcp_keepalive_time", "120"},
    {"ipv4/tcp_retries2", "net.ipv4.tcp_retries2", "5"},
    {"ipv4/tcp_syn_retries", "net.ipv4.tcp_syn_retries", "3"},
    {"ipv4/tcp_synack_retries", "net.ipv4.tcp_synack_retries", "3"},
    {"ipv4/tcp_tw_recycle", "net.ipv4.tcp_tw_recycle", "0"},
    {"ipv4/tcp_tw_reuse", "net.ipv4.tcp_tw_reuse", "1"},
    {"ipv4/icmp_ignore_bogus_error_responses", "net.ipv4.icmp_ignore_bogus_error_responses", "1"},
    {"ipv4/icmp_echo_ignore_broadcasts", "net.ipv4.icmp_echo_ignore_broadcasts", "1"},
    {"ipv4/tcp_rfc1337", "net.ipv4.tcp_rfc1337", "1"},
    {"ipv4/tcp_syncookies", "net.ipv4.tcp_syncookies", "1"},
    {"netfilter/nf_conntrack_checksum", "net.netfilter.nf_conntrack_checksum", "0"},
    {"ipv4/conf/default/arp_ignore", "net.ipv4.conf.default.arp_ignore", "1"},
    {"ipv4/conf/all/arp_ignore", "net.ipv4.conf.all.arp_ignore", "1"},
};

// ---- rule buffer ----

std::string rule_buffer;
std::string forward_buffer;
bool forward_open = false;
std::vector<Effect> effect_queue;

void vappend_to(std::string &buffer, const char *format, va_list ap) {
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        buffer.append(small, static_cast<size_t>(n));
        return;
    }
    size_t at = buffer.size();
    buffer.resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(buffer.data() + at, static_cast<size_t>(n) + 1, format, ap);
    buffer.pop_back();
}

void vappend(const char *prefix, const char *format, va_list ap) {
    if (prefix) {
        rule_buffer += prefix;
        rule_buffer += ' ';
    }
    vappend_to(rule_buffer, format, ap);
    rule_buffer += '\n';
}

}  // namespace

#define FW_WRITER(name, prefix)                 \
    void name(const char *format, ...) {        \
        va_list ap;                             \
        va_start(ap, format);                   \
        vappend(prefix, format, ap);            \
        va_end(ap);                             \
    }

void rules_write(const char *prefix, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vappend(prefix && *prefix ? prefix : nullptr, format, ap);
    va_end(ap);
}
FW_WRITER(rules_raw, nullptr)
FW_WRITER(rules_prerouting, "-A PREROUTING")
FW_WRITER(rules_postrouting, "-A POSTROUTING")
FW_WRITER(rules_forward, "-A FORWARD")
FW_WRITER(rules_input, "-A INPUT")
FW_WRITER(rules_security, "-A SECURITY")
FW_WRITER(rules_upnp, "-A upnp")
FW_WRITER(rules_append, "-A")
#undef FW_WRITER

void rules_ttl_insert(std::string_view wan) {
    rules_write("-I POSTROUTING", "-o %.*s -j TTL --ttl-set 65", int(wan.size()), wan.data());
}

void rules_reset() {
    rule_buffer.clear();
    rule_buffer.reserve(1 << 18);
    forward_buffer.clear();
    forward_open = false;
    effect_queue.clear();
}

const std::string &rules_text() { return rule_buffer; }

void forward_rules_begin() {
    forward_buffer.clear();
    forward_open = true;
}

void forward_rules_add(std::string_view text) {
    if (forward_open) forward_buffer += text;
}

void forward_rules_addf(const char *format, ...) {
    if (!forward_open) return;
    va_list ap;
    va_start(ap, format);
    vappend_to(forward_buffer, format, ap);
    va_end(ap);
}

std::string forward_rules_take() {
    forward_open = false;
    return std::exchange(forward_buffer, std::string());
}

// ---- effects ----

void effect_run(std::vector<std::string> argv) { effect_queue.push_back({EffectKind::Run, std::move(argv)}); }
void effect_modules(std::string_view list) { effect_queue.push_back({EffectKind::Modules, {std::string(list)}}); }
void effect_sysnet(std::string_view path, std::string_view value) {
    effect_queue.push_back({EffectKind::SysNet, {std::string(path), std::string(value)}});
}
void effect_log(std::string_view tag, std::string_view text) {
    effect_queue.push_back({EffectKind::Log, {std::string(tag), std::string(text)}});
}
void effect_vpn_modules() { effect_queue.push_back({EffectKind::VpnModules, {}}); }
void effect_raw_notrack_delete() {
    effect_queue.push_back({EffectKind::RawNotrackDelete, {"iptables", "-t", "raw", "-D", "PREROUTING", "-j", "NOTRACK"}});
}

namespace {

// Number of entries in a loaded IPv4 table (its chains' policies and end marker included); -1
// when it cannot be read.
int table_entries(const char *table) {
    unique_fd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    if (!fd) return -1;
    ipt_getinfo info{};
    std::strncpy(info.name, table, sizeof info.name - 1);
    socklen_t size = sizeof info;
    if (getsockopt(fd.get(), IPPROTO_IP, IPT_SO_GET_INFO, &info, &size) != 0) return -1;
    return static_cast<int>(info.num_entries);
}

}  // namespace
std::vector<Effect> effects_take() { return std::exchange(effect_queue, {}); }

void effects_apply(const std::vector<Effect> &effects) {
    for (const Effect &e : effects) {
        switch (e.kind) {
        case EffectKind::Run: _evalpid(e.args, nullptr, 0, nullptr); break;
        case EffectKind::Modules: insmod(e.args[0]); break;
        case EffectKind::SysNet: writeprocsysnet(e.args[0].c_str(), e.args[1]); break;
        case EffectKind::Log: qx_loginfo(e.args[0].c_str(), "%s", e.args[1].c_str()); break;
        case EffectKind::VpnModules: service_start("vpn_modules"); break;
        case EffectKind::RawNotrackDelete:
            // A raw table with nothing but its two policies and the end marker has no rule to
            // delete: spare the command.
            if (table_entries("raw") != 3) _evalpid(e.args, nullptr, 0, nullptr);
            break;
        }
    }
}

std::string effect_text(const Effect &e) {
    std::string s;
    switch (e.kind) {
    case EffectKind::Run:
    case EffectKind::RawNotrackDelete:
        s = "run";
        for (const std::string &a : e.args) s += " " + a;
        return s;
    case EffectKind::Modules: return "modules " + e.args[0];
    case EffectKind::SysNet: return "sysnet " + e.args[0] + "=" + e.args[1];
    case EffectKind::Log: return "log " + e.args[0] + ": " + e.args[1];
    case EffectKind::VpnModules: return "call start_vpn_modules";
    }
    return s;
}

// ---- interface facts of the live system ----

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

LiveNet live_net;
NetFacts *current_net = &live_net;

}  // namespace

NetFacts &net() { return *current_net; }
void set_net(NetFacts *facts) { current_net = facts ? facts : &live_net; }

// ---- per-run values ----

int log_level() { return nvram_matchi("log_enable", 1) ? nvram_geti("log_level") : 0; }

void set_verdicts(int level) {
    drop_target = level >= 1 ? "logdrop" : "DROP";
    accept_target = level >= 2 ? "logaccept" : "ACCEPT";
    reject_target = level >= 1 ? "logreject" : "REJECT";
    tcp_reject_target = level >= 1 ? "logreject_tcp" : "REJECT --reject-with tcp-reset";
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
            nvram_matchi("wan_dualaccess", 1));
}

bool iface_eligible(std::string_view name) {
    if (startswith(name, "bond")) return false;
    std::string sta = net().sta();
    return sta.empty() || !startswith(name, sta);
}

bool iface_routed(std::string_view name) {
    std::string n(name);
    return nvram_nmatch("0", "%s_bridged", n.c_str()) || net().is_bridge(n);
}

namespace {

// A remote-management port setting that is switched on: a valid port other than "0".
bool remote_port_on(const char *name) { return sv_valid_port(nvram_safe_get(name)); }

std::string valid_or(std::string value, bool ok, const char *fallback) { return ok ? value : fallback; }

}  // namespace

std::vector<std::string> wan_side_ifaces(const Params &p) {
    std::vector<std::string> names;
    if (nvram_match("wan_proto", "disabled")) return names;
    std::string wan_ifname = nvram_safe_get("wan_ifname");
    std::string lan_ifname = nvram_safe_get("lan_ifname");
    std::string face = net().wan_face();
    // Without a WAN interface of its own the face is the LAN bridge: there is no WAN side then.
    bool fallback = !valid_ifname(wan_ifname) && face == (valid_ifname(lan_ifname) ? lan_ifname : "br0");
    for (const std::string &name : {face, p.wan, wan_ifname}) {
        if (!rule_ifname(name) || (fallback && name == face)) continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

Params compute_params() {
    Params p;
    p.if_list = net().if_lists();
    std::string wan = net().wan_face();
    if (nvram_match("wan_proto", "pptp") && nvram_empty("pptp_get_ip")) {
        std::string sta = net().sta();
        wan = !sta.empty() ? sta : nvram_safe_get("wan_ifname");
    }
    p.wan = rule_ifname(wan) ? wan : "";
    std::string wan_addr = net().wan_ipaddr();
    p.wan_addr = sv_valid_ipaddr(wan_addr) ? wan_addr : "xxx.xxx.xxx.xxx";
    // Without an interface to name in the rules the WAN cannot be treated as up.
    p.wan_active = !p.wan.empty() && wanactive(p.wan_addr);
    std::string lan = nvram_safe_get("lan_ifname");
    p.lan = rule_ifname(lan) ? lan : "";
    // Rules for the LAN accept everything new from it: never from the outside.
    std::vector<std::string> wan_side = wan_side_ifaces(p);
    if (!p.lan.empty() && std::find(wan_side.begin(), wan_side.end(), p.lan) != wan_side.end()) {
        effect_log("firewall", "LAN interface " + p.lan + " is the WAN interface: refused, no rule accepts it as the LAN");
        p.lan.clear();
    }
    std::string lan_addr = net().lan_ipaddr();
    uint32_t a;
    if (parse_ipv4(lan_addr, a)) {
        p.lan_addr = lan_addr;
        p.lan_prefix = strformat("%u.%u.%u.", a >> 24, (a >> 16) & 255, (a >> 8) & 255);
    } else {
        p.lan_addr = "0.0.0.0";
        p.lan_prefix = "xxx.xxx.xxx.";
    }
    std::string mask = net().lan_netmask();
    p.lan_mask = valid_or(mask, sv_valid_netmask(mask), "255.255.255.255");
    p.web_block_flags = (nvram_matchi("block_cookie", 1) ? 4 : 0) + (nvram_matchi("block_java", 1) ? 1 : 0) +
                        (nvram_matchi("block_activex", 1) ? 2 : 0) + (nvram_matchi("block_proxy", 1) ? 8 : 0);
    // The DMZ host is a last octet; anything else would reach the rules as raw text.
    p.dmz_active = has_gateway() && nvram_matchi("dmz_enable", 1) &&
                   sv_valid_range(nvram_safe_get("dmz_ipaddr"), 1, 254);
    p.remote_web = nvram_matchi("remote_management", 1) && remote_port_on("http_wanport");
    p.remote_ssh = nvram_matchi("remote_mgt_ssh", 1) && remote_port_on("sshd_wanport") &&
                   nvram_matchi("sshd_enable", 1);
    p.remote_telnet = nvram_matchi("remote_mgt_telnet", 1) && remote_port_on("telnet_wanport") &&
                      nvram_matchi("telnetd_enable", 1);
    p.dual_access = wan_dual_access();
    bool https = nvram_matchi("remote_mgt_https", 1);
    int port = nvram_geti(https ? "https_lanport" : "http_lanport");
    web_port = port < 1 || port > 65535 ? (https ? 443 : 80) : port;
    return p;
}

// ---- mangle section ----

void mangle_table_rules(const Params &p) {
    const char *wan = p.wan.c_str();
    bool ipv6 = nvram_match("ipv6_enable", "1");
    auto ip6_mangle = [](const char *chain, std::vector<std::string> rule) {
        std::vector<std::string> del = {"ip6tables", "-t", "mangle", "-D", chain};
        del.insert(del.end(), rule.begin(), rule.end());
        std::vector<std::string> add = del;
        add[3] = "-A";
        effect_run(std::move(del));
        effect_run(std::move(add));
    };
    rules_raw("*mangle\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]");
    bool priority = nvram_matchi("wan_priority", 1) && *wan && net().is_vlan(p.wan);
    if (priority) {
        effect_run({"vconfig", "set_egress_map", wan, "0", "6"});
        effect_run({"vconfig", "set_egress_map", wan, "1", "0"});
        effect_modules(std::string(IPV6_MODULES) + " xt_DSCP xt_CLASSIFY");
        rules_prerouting("-i %s -j MARK --set-mark 0x100000", wan);
        rules_postrouting("-o %s -j MARK --set-mark 0x100000", wan);
        rules_postrouting("-m mark --mark 0x100000 -j CLASSIFY --set-class 0:1");
        rules_postrouting("-o %s -p udp --dport 67 -j CLASSIFY --set-class 0:0", wan);
        if (ipv6) {
            ip6_mangle("PREROUTING", {"-i", wan, "-j", "MARK", "--set-mark", "0x100000"});
            ip6_mangle("POSTROUTING", {"-o", wan, "-j", "MARK", "--set-mark", "0x100000"});
            ip6_mangle("POSTROUTING", {"-m", "mark", "--mark", "0x100000", "-j", "CLASSIFY", "--set-class", "0:1"});
            ip6_mangle("POSTROUTING", {"-o", wan, "-p", "udp", "--dport", "547", "-j", "CLASSIFY", "--set-class", "0:0"});
        }
    }
    if (nvram_matchi("filter_tos", 1)) {
        effect_modules("xt_DSCP");
        if (!priority && *wan) {
            rules_prerouting("-i %s -j MARK --set-mark 0x100000", wan);
            rules_postrouting("-o %s -j MARK --set-mark 0x100000", wan);
        }
        rules_postrouting("-m mark --mark 0x100000 -j TOS --set-tos 0x00");
        if (ipv6) ip6_mangle("POSTROUTING", {"-m", "mark", "--mark", "0x100000", "-j", "TOS", "--set-tos", "0x00"});
    }
    rules_forward("-p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");
    if ((nvram_match("wan_proto", "iphone") || nvram_match("wan_proto", "android") ||
         nvram_match("wan_proto", "3g")) && *wan) {
        effect_modules("xt_HL");
        rules_ttl_insert(p.wan);
    }
    rules_raw("COMMIT");
}

const std::string &build_rule_file(const Params &p) {
    mangle_table_rules(p);
    nat_table_rules(p);
    filter_table_rules(p);
    return rule_buffer;
}

// ---- IPv6 rules ----

void ipv6_rules(const Params &p) {
    int level = log_level();
    std::string wan = net().wan_face();
    if (!rule_ifname(wan)) wan.clear();
    const std::string &lan = p.lan;
    const std::string &A = accept_target, &D = drop_target, &R = reject_target;
    auto ip6 = [](std::initializer_list<std::string> args) {
        std::vector<std::string> argv = {"ip6tables"};
        argv.insert(argv.end(), args.begin(), args.end());
        effect_run(std::move(argv));
    };
    // Rules bound to the WAN side are left out while there is no WAN interface to name.
    auto ip6_wan = [&](std::initializer_list<std::string> args) {
        if (!wan.empty()) ip6(args);
    };
    auto maxhit = [](const char *name, const char *def) {
        const char *v = nvram_safe_get(name);
        return std::string(sv_valid_range(v, 1, 1000000) ? v : def);
    };

    effect_modules(IPV6_MODULES);
    for (const char *chain : {"INPUT", "FORWARD", "OUTPUT"}) ip6({"-F", chain});
    ip6({"-F"});
    ip6({"-X"});
    for (const char *chain : {"tarpit", "portscan", "SECURITY"}) ip6({"-N", chain});
    if (level > 0)
        for (const char *chain : {"logdrop", "logaccept", "logreject", "logreject_tcp"}) ip6({"-N", chain});
    ip6({"-P", "INPUT", "DROP"});
    ip6({"-P", "FORWARD", "DROP"});
    ip6({"-P", "OUTPUT", "ACCEPT"});
    if (nvram_matchi("block_syncflood", 1)) {
        ip6_wan({"-A", "SECURITY", "-i", wan, "-m", "recent", "--rcheck", "--name", "synflood", "--seconds", "60", "--reap"});
        ip6_wan({"-A", "SECURITY", "-i", wan, "-p", "tcp", "-m", "tcp", "--syn", "-m", "recent", "--set", "--name",
                 "synflood", "-m", "recent", "--rcheck", "--name", "synflood", "--seconds", "60", "--hitcount",
                 maxhit("tcp_maxhit", "100"), "-j", D});
    }
    if (nvram_matchi("block_udpflood", 1)) {
        ip6_wan({"-A", "SECURITY", "-i", wan, "-p", "udp", "-m", "limit", "--limit", maxhit("udp_maxhit", "5") + "/s", "-j", "RETURN"});
        ip6_wan({"-A", "SECURITY", "-i", wan, "-p", "udp", "-j", D});
    }
    if (nvram_matchi("block_pod", 1)) {
        ip6_wan({"-A", "SECURITY", "-i", wan, "-p", "ipv6-icmp", "--icmpv6-type", "128", "-j", "RETURN", "-m", "limit",
                 "--limit", maxhit("icmp_maxhit", "5") + "/s"});
        ip6_wan({"-A", "SECURITY", "-i", wan, "-p", "ipv6-icmp", "--icmpv6-type", "128", "-j", D});
    }
    if (nvram_match("block_tarpit", "1")) ip6({"-A", "tarpit", "-p", "tcp", "-j", "TARPIT"});
    ip6({"-A", "tarpit", "-j", D});
    ip6({"-A", "portscan", "-j", "LOG", "--log-prefix", "portscan:"});
    ip6({"-A", "portscan", "-j", D});
    if (nvram_matchi("block_portscan", 1) && !wan.empty()) {
        // Each rule for INPUT, then for FORWARD.
        const std::vector<std::string> portscan[] = {
            {"-m", "recent", "--name", "portscan", "--rcheck", "--seconds", "86400", "-j", "tarpit"},
            {"-m", "recent", "--name", "portscan", "--remove"},
            {"-p", "tcp", "-m", "tcp", "--dport", "139", "-m", "recent", "--name", "portscan", "--set", "-j", "portscan"},
            {"-m", "psd", "--psd-weight-threshold", "15", "--psd-hi-ports-weight", "3", "-j", D},
        };
        for (const std::vector<std::string> &rule : portscan) {
            for (const char *chain : {"INPUT", "FORWARD"}) {
                std::vector<std::string> argv = {"ip6tables", "-i", wan, "-A", chain};
                argv.insert(argv.end(), rule.begin(), rule.end());
                effect_run(std::move(argv));
            }
        }
    }
    ip6({"-A", "INPUT", "-j", "SECURITY"});
    ip6({"-A", "FORWARD", "-j", "SECURITY"});
    for (const char *chain : {"INPUT", "FORWARD", "OUTPUT"}) ip6({"-A", chain, "-m", "rt", "--rt-type", "0", "-j", D});
    ip6({"-A", "INPUT", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", A});
    if (nvram_matchi("filter_invalid", 1)) ip6({"-A", "INPUT", "-m", "conntrack", "--ctstate", "INVALID", "-j", D});
    if (p.remote_web) ip6_wan({"-A", "INPUT", "-i", wan, "-p", "tcp", "--dport", std::to_string(web_port), "-j", A});
    if (p.remote_ssh) ip6_wan({"-A", "INPUT", "-i", wan, "-p", "tcp", "--dport", port_setting("sshd_port", "22"), "-j", A});
    if (p.remote_telnet) ip6_wan({"-A", "INPUT", "-i", wan, "-p", "tcp", "--dport", "23", "-j", A});
    ip6({"-A", "INPUT", "-i", "lo", "-j", A});
    ip6({"-A", "INPUT", "!", "-i", "lo", "-s", "::1/128", "-j", "tarpit"});
    ip6({"-A", "FORWARD", "-s", "::1/128", "-j", "tarpit"});
    ip6_wan({"-A", "INPUT", "-i", wan, "-s", "fc00::/7", "-j", "tarpit"});
    ip6_wan({"-A", "FORWARD", "-i", wan, "-s", "fc00::/7", "-j", "tarpit"});
    ip6({"-A", "FORWARD", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", A});
    ip6({"-A", "INPUT", "-p", "udp", "--sport", "547", "--dport", "546", "-m", "conntrack", "--ctstate", "NEW", "-j", A});
    if (!lan.empty()) ip6({"-A", "INPUT", "-i", lan, "-j", A});
    ip6({"-A", "INPUT", "-s", "fe80::/10", "-j", A});
    ip6({"-A", "INPUT", "-d", "ff00::/8", "-j", A});
    if (!lan.empty()) ip6({"-A", "FORWARD", "-m", "conntrack", "--ctstate", "NEW", "-i", lan, "-j", A});
    std::string lan_ifname = nvram_safe_get("lan_ifname");
    for (std::string_view word : split_words(p.if_list)) {
        std::string ifn(word.substr(0, 31));
        if (!rule_ifname(ifn) || !iface_eligible(ifn) || ifn == wan || ifn == lan_ifname || !iface_routed(ifn)) continue;
        ip6({"-A", "FORWARD", "-m", "conntrack", "--ctstate", "NEW", "-i", ifn, "-j", A});
        ip6({"-A", "INPUT", "-i", ifn, "-j", A});
    }
    ip6({"-t", "mangle", "-D", "FORWARD", "-p", "tcp", "-m", "tcp", "--tcp-flags", "SYN,RST", "SYN", "-j", "TCPMSS", "--clamp-mss-to-pmtu"});
    ip6({"-t", "mangle", "-A", "FORWARD", "-p", "tcp", "-m", "tcp", "--tcp-flags", "SYN,RST", "SYN", "-j", "TCPMSS", "--clamp-mss-to-pmtu"});
    if (nvram_match("wan_proto", "iphone") || nvram_match("wan_proto", "android") || nvram_match("wan_proto", "3g")) {
        effect_modules("xt_HL");
        ip6_wan({"-t", "mangle", "-D", "POSTROUTING", "-o", wan, "-j", "HL", "--hl-set", "65"});
        ip6_wan({"-t", "mangle", "-I", "POSTROUTING", "-o", wan, "-j", "HL", "--hl-set", "65"});
    }

    struct Icmp6Group {
        const char *chain;
        bool link_local;
        const char *types;
        const char *hop_limit;
    };
    static constexpr Icmp6Group icmp6_groups[] = {
        {"INPUT", false, "1 2 3 4 128 129", nullptr},
        {"INPUT", false, "133 134 135 136 141 142", "255"},
        {"INPUT", true, "130 131 132 143", nullptr},
        {"INPUT", false, "148 149", "255"},
        {"INPUT", true, "151 152 153", "1"},
        {"INPUT", false, "144 145 146 147", nullptr},
        {"FORWARD", false, "1 2 3 4 128 129", nullptr},
    };
    for (const Icmp6Group &g : icmp6_groups) {
        for (std::string_view type : split_words(g.types)) {
            std::vector<std::string> argv = {"ip6tables", "-A", g.chain};
            if (g.link_local) argv.insert(argv.end(), {"-s", "fe80::/10"});
            argv.insert(argv.end(), {"-p", "ipv6-icmp", "-m", "icmp6", "--icmpv6-type", std::string(type)});
            if (g.hop_limit) argv.insert(argv.end(), {"-m", "hl", "--hl-eq", g.hop_limit});
            argv.insert(argv.end(), {"-j", A});
            effect_run(std::move(argv));
        }
    }

    std::string typ = nvram_safe_get("ipv6_typ");
    if (typ == "ipv6rd" || typ == "ipv6in4" || typ == "ipv6to4") effect_run({"iptables", "-I", "INPUT", "-p", "41", "-j", A});
    if (typ == "ipv6in4") {
        std::string end = nvram_safe_get("ipv6_tun_end_ipv4");
        if (sv_valid_ipaddr(end) && end != "0.0.0.0") effect_run({"iptables", "-I", "INPUT", "-p", "icmp", "-s", end, "-j", A});
        ip6({"-A", "FORWARD", "-o", "ip6tun", "-j", A});
    }

    bool log_chains;
    if (nvram_match("filter", "off") || nvram_match("wan_proto", "disabled")) {
        ip6({"-I", "INPUT", "-j", A});
        ip6({"-I", "FORWARD", "-j", A});
        log_chains = level > 0;
    } else if (level > 0) {
        ip6({"-A", "INPUT", "-j", R});
        ip6({"-A", "FORWARD", "-j", R});
        log_chains = true;
    } else {
        ip6({"-A", "INPUT", "-j", "REJECT", "--reject-with", "icmp6-adm-prohibited"});
        ip6({"-A", "FORWARD", "-j", "REJECT", "--reject-with", "icmp6-adm-prohibited"});
        log_chains = false;
    }
    if (log_chains) {
        const char *full_log[] = {"--log-tcp-sequence", "--log-tcp-options", "--log-ip-options"};
        if (nvram_matchi("log_accepted", 1))
            ip6({"-A", "logaccept", "-m", "state", "--state", "NEW", "-j", "LOG", "--log-prefix", "ACCEPT ",
                 full_log[0], full_log[1], full_log[2]});
        ip6({"-A", "logaccept", "-j", "ACCEPT"});
        if (nvram_matchi("log_dropped", 1)) {
            ip6({"-A", "logdrop", "-m", "state", "--state", "NEW", "-j", "LOG", "--log-prefix", "DROP ", full_log[0],
                 full_log[1], full_log[2]});
            if (has_gateway() && nvram_matchi("filter_invalid", 1))
                ip6({"-A", "logdrop", "-m", "state", "--state", "INVALID", "-j", "LOG", "--log-prefix", "DROP ",
                     full_log[0], full_log[1], full_log[2]});
        }
        ip6({"-A", "logdrop", "-j", "DROP"});
        if (nvram_matchi("log_rejected", 1)) {
            ip6({"-A", "logreject", "-j", "LOG", "--log-prefix", "REJECT ", "--log-ip-options"});
            ip6({"-A", "logreject_tcp", "-j", "LOG", "--log-prefix", "REJECT ", full_log[0], full_log[1], full_log[2]});
        }
        ip6({"-A", "logreject_tcp", "-p", "tcp", "-j", "REJECT", "--reject-with", "icmp6-adm-prohibited"});
        ip6({"-A", "logreject", "-j", "REJECT"});
    }

    if (nvram_matchi("openvpn_enable", 1) && !nvram_empty("openvpn_v6netmask") && nvram_matchi("ipv6_enable", 1)) {
        std::string proto = nvram_safe_get("openvpn_proto");
        std::string port = port_setting("openvpn_port", "1194");
        if (proto == "udp" || proto == "udp6") ip6_wan({"-I", "INPUT", "-p", "udp", "--dport", port, "-i", wan, "-j", A});
        if (proto == "tcp-server" || proto == "tcp6-server")
            ip6_wan({"-I", "INPUT", "-p", "tcp", "--dport", port, "-i", wan, "-j", A});
        if (nvram_match("openvpn_tuntap", "tun")) {
            ip6({"-I", "INPUT", "-i", "tun2", "-j", A});
            ip6({"-I", "FORWARD", "-i", "tun2", "-j", A});
        }
    }
}

// ---- loading ----

namespace {

bool builtin_target(std::string_view name) {
    return name == "ACCEPT"sv || name == "DROP"sv || name == "RETURN"sv || name == "QUEUE"sv;
}

// Words of a rule line; a double-quoted text is one word.
std::vector<std::string_view> rule_words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') i++;
        if (i >= line.size()) break;
        size_t start = i;
        if (line[i] == '"') {
            size_t close = line.find('"', i + 1);
            i = close == std::string_view::npos ? line.size() : close + 1;
        } else {
            while (i < line.size() && line[i] != ' ') i++;
        }
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::vector<std::string> read_names(const char *path) {
    std::vector<std::string> names;
    FILE *f = fopen(path, "re");
    if (!f) return names;
    char line[128];
    while (fgets(line, sizeof line, f)) {
        std::string name = line;
        chomp(name);
        if (!name.empty()) names.push_back(name);
    }
    fclose(f);
    return names;
}

}  // namespace

std::vector<MissingExtension> lines_lacking(std::string_view rules, const std::vector<std::string> &matches,
                                            const std::vector<std::string> &targets) {
    std::unordered_set<std::string_view> known_matches(matches.begin(), matches.end());
    std::unordered_set<std::string_view> known_targets(targets.begin(), targets.end());
    std::unordered_set<std::string_view> chains;
    std::vector<MissingExtension> missing;
    size_t number = 0;
    while (!rules.empty()) {
        size_t nl = rules.find('\n');
        std::string_view line = rules.substr(0, nl);
        rules.remove_prefix(nl == std::string_view::npos ? rules.size() : nl + 1);
        number++;
        if (line.empty()) continue;
        if (line[0] == '*') {
            chains.clear();
            continue;
        }
        if (line[0] == ':') {
            chains.insert(line.substr(1, line.find(' ') - 1));
            continue;
        }
        if (line[0] != '-') continue;
        // Only the word after " -m " or " -j " (or their long forms) names an extension; a
        // double-quoted text (a log prefix) is no option.
        bool quoted = false;
        for (size_t i = 1; i + 1 < line.size(); i++) {
            char c = line[i];
            if (c == '"') quoted = !quoted;
            if (quoted || c != '-' || line[i - 1] != ' ') continue;
            size_t end = i;
            while (end < line.size() && line[end] != ' ') end++;
            std::string_view option = line.substr(i, end - i);
            bool is_match = option == "-m"sv || option == "--match"sv;
            bool is_target = option == "-j"sv || option == "--jump"sv;
            i = end;
            if (!is_match && !is_target) continue;
            size_t start = end + 1;
            if (start >= line.size()) break;
            end = start;
            while (end < line.size() && line[end] != ' ') end++;
            std::string_view word = line.substr(start, end - start);
            bool lacking = is_match ? !known_matches.count(word)
                                    : !builtin_target(word) && !chains.count(word) && !known_targets.count(word);
            if (lacking) {
                missing.push_back({number, std::string(word)});
                break;
            }
            i = end;
        }
    }
    return missing;
}

std::string without_lines(std::string_view rules, const std::vector<MissingExtension> &drop) {
    std::string out;
    out.reserve(rules.size());
    size_t number = 0, next = 0;
    while (!rules.empty()) {
        size_t nl = rules.find('\n');
        std::string_view line = rules.substr(0, nl == std::string_view::npos ? rules.size() : nl + 1);
        rules.remove_prefix(line.size());
        number++;
        while (next < drop.size() && drop[next].line < number) next++;
        if (next < drop.size() && drop[next].line == number) continue;
        out += line;
    }
    return out;
}

namespace {

// Line number that iptables-restore reported as failing ("Error occurred at line: N" for a line
// it could not parse, "line N failed" for one the kernel refused); 0 when none.
size_t failed_line() {
    FILE *f = fopen(LOAD_ERRORS, "re");
    if (!f) return 0;
    char text[512];
    size_t line = 0;
    while (!line && fgets(text, sizeof text, f)) {
        unsigned long n;
        const char *at;
        if ((at = strstr(text, "Error occurred at line: ")) && sscanf(at, "Error occurred at line: %lu", &n) == 1)
            line = n;
        else if ((at = strstr(text, "line ")) && sscanf(at, "line %lu failed", &n) == 1)
            line = n;
    }
    fclose(f);
    return line;
}

// The restore's messages go to a file of our own, never through a link placed at that name.
int test_load(const char *path) {
    if (write_new_file(LOAD_ERRORS, "", 0600) != 0) return -1;
    return _evalpid({"iptables-restore", "--test", path}, LOAD_ERRORS, 0, nullptr);
}

bool uses_extension(std::string_view line) {
    std::vector<std::string_view> w = rule_words(line);
    for (size_t i = 0; i + 1 < w.size(); i++) {
        if (w[i] == "-m" || w[i] == "--match") return true;
        if ((w[i] == "-j" || w[i] == "--jump") && !builtin_target(w[i + 1])) return true;
    }
    return false;
}

std::string_view line_at(std::string_view text, size_t number) {
    for (size_t n = 1; !text.empty(); n++) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (n == number) return line;
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return {};
}

void log_left_out(std::string_view line, std::string_view why) {
    qx_loginfo("firewall", "rule left out (%.*s): %.*s", int(why.size()), why.data(), int(line.size()),
               line.data());
}

// A filter table that lets only loopback and the LAN reach the router and forwards nothing.
void load_closed(std::string_view lan) {
    std::string text = "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
                       "-A INPUT -i lo -j ACCEPT\n";
    if (!lan.empty()) text += "-A INPUT -i " + std::string(lan) + " -j ACCEPT\n";
    text += "COMMIT\n";
    if (write_new_file(CLOSED_FILE, text, 0600) == 0) eval_va("iptables-restore", CLOSED_FILE);
}

void close_router(const char *why) {
    writeprocsysnet("ipv4/ip_forward", "0");
    writeprocsysnet("ipv6/conf/all/forwarding", "0");
    qx_loginfo("firewall", "%s: router closed, forwarding off", why);
    load_closed("");
    // The IPv6 table too: whether IPv6 is in use is one of the settings that could not be read.
    // The policy goes first, so the chain is never open on the way.
    for (const char *chain : {"INPUT", "FORWARD"}) {
        eval_va("ip6tables", "-P", chain, "DROP");
        eval_va("ip6tables", "-F", chain);
    }
    eval_va("ip6tables", "-A", "INPUT", "-i", "lo", "-j", "ACCEPT");
}

bool store_unreadable() {
    nvram_get("wan_proto");  // opens the store when nothing has read it yet
    return nvram_failed() != 0;
}

void load_stopped(const Params &p) {
    std::string text = "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n-F\n";
    // Literal DROP: the log chains are emptied along with the rest.
    for (const std::string &wan : wan_side_ifaces(p))
        for (const char *chain : {"INPUT", "FORWARD"})
            text += strformat("-A %s -i %s -m state --state NEW,INVALID -j DROP\n", chain, wan.c_str());
    text += "COMMIT\n";
    // --noflush with "-F": every chain is emptied as `iptables -F` would, user chains kept, and
    // the WAN rules are in place in the same step.
    if (write_new_file(STOPPED_FILE, text, 0600) == 0 && eval_va("iptables-restore", "--noflush", STOPPED_FILE) == 0)
        return;
    qx_loginfo("firewall", "the stopped firewall did not load: router closed");
    load_closed(p.lan);
}

}  // namespace

// Loads the rule file, leaving out what the running kernel cannot take. False when the rules did
// not load; the router is then closed except for loopback and the LAN.
bool load_rule_file(const std::string &text, const Params &p) {
    std::vector<std::string> matches = read_names("/proc/net/ip_tables_matches");
    std::vector<std::string> targets = read_names("/proc/net/ip_tables_targets");
    std::vector<MissingExtension> missing;
    if (!matches.empty() && !targets.empty()) missing = lines_lacking(text, matches, targets);
    std::string loaded;
    const char *path = RULE_FILE;
    if (!missing.empty()) {
        for (const MissingExtension &m : missing) log_left_out(line_at(text, m.line), "kernel lacks " + m.name);
        loaded = without_lines(text, missing);
        path = LOADED_FILE;
        if (write_new_file(path, loaded, 0600) != 0) {
            load_closed(p.lan);
            return false;
        }
    }
    int status = eval_va("iptables-restore", path);
    // A line the lists could not rule out (an option the kernel's extension lacks): find it with
    // a test load and leave it out too, a few times at most.
    for (int tries = 0; status != 0 && tries < 8; tries++) {
        if (loaded.empty()) loaded = text;
        size_t bad = test_load(path) == 0 ? 0 : failed_line();
        std::string_view line = line_at(loaded, bad);
        if (!bad || !uses_extension(line)) break;
        log_left_out(line, "kernel refused it");
        loaded = without_lines(loaded, {{bad, ""}});
        path = LOADED_FILE;
        if (write_new_file(path, loaded, 0600) != 0) break;
        status = eval_va("iptables-restore", path);
    }
    if (status == 0) return true;
    qx_loginfo("firewall", "rules did not load (iptables-restore status %d): router closed, forwarding off", status);
    load_closed(p.lan);
    return false;
}

}  // namespace fw

// ---- the firewall lock ----

namespace fw {

namespace {

void on_alarm(int) {}

// Interrupts a blocking call once the given seconds have passed, and every tenth of a second
// after that, so that a wait begun just after the deadline cannot block on.
class Deadline {
  public:
    explicit Deadline(int seconds) {
        clock_gettime(CLOCK_MONOTONIC, &end_);
        end_.tv_sec += seconds;
        struct sigaction sa {};
        sa.sa_handler = on_alarm;  // no SA_RESTART: the signal ends the wait with EINTR
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        itimerval t{};
        t.it_value.tv_sec = seconds;
        t.it_value.tv_usec = seconds > 0 ? 0 : 1;
        t.it_interval.tv_usec = 100000;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;
    ~Deadline() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    bool passed() const {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec > end_.tv_sec || (now.tv_sec == end_.tv_sec && now.tv_nsec >= end_.tv_nsec);
    }

  private:
    timespec end_{};
    struct sigaction old_ {};
};

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

int lock_file(const char *path, int seconds) {
    Deadline deadline(seconds);
    while (!deadline.passed()) {
        unique_fd fd(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        struct stat st;
        if (!fd && errno == ELOOP) {
            unlink(path);  // a link placed at the name is never followed
            continue;
        }
        if (!fd || fstat(fd.get(), &st) != 0) return LOCK_UNAVAILABLE;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            // Not a lock file of ours: a file someone else placed there never holds a rebuild back.
            if (unlink(path) != 0) return LOCK_UNAVAILABLE;
            continue;
        }
        // Blocks on the lock itself: the holder's end (or death) wakes this at once.
        while (flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return LOCK_UNAVAILABLE;
            if (deadline.passed()) return LOCK_TIMED_OUT;
        }
        // The holder before removed the file as it let go: a lock on a removed file locks nothing.
        struct stat now;
        if (stat(path, &now) != 0 || !same_file(st, now)) continue;
        if (pwrite(fd.get(), "L", 1, 0) != 1) {
            // the lock is the flock; the content is informational
        }
        return fd.release();
    }
    return LOCK_TIMED_OUT;
}

void unlock_file(const char *path, int fd) {
    // Removed while still locked, so that no one takes the lock of a file on its way out.
    unlink(path);
    close(fd);
}

}  // namespace fw

namespace {

constexpr int LOCK_WAIT_SECONDS = 20;  // a rebuild takes well under a second; QoS and restarts a few
int lock_fd = -1;

// Nanoseconds since boot; the same clock for every process.
uint64_t boot_clock() {
    timespec t;
    clock_gettime(CLOCK_BOOTTIME, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// True when a complete rebuild began after `requested`: it read every setting after the caller
// asked for this one, so its rules are the ones this rebuild would load. (/tmp is new at each
// boot; a time yet to come is no record of ours.)
bool rebuilt_since(uint64_t requested) {
    unique_fd fd(open(fw::BUILT_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
    char text[32] = {};
    if (read(fd.get(), text, sizeof text - 1) <= 0) return false;
    char *end;
    errno = 0;
    unsigned long long began = strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && began > requested && began <= boot_clock();
}

void mark_rebuilt(uint64_t began) { write_new_file(fw::BUILT_FILE, std::to_string(began), 0600); }

}  // namespace

bool firewall_lock() {
    // A preview changes nothing, so it waits for no rebuild and holds none back.
    if (lock_fd >= 0 || preview_on()) return true;
    int fd = fw::lock_file(fw::LOCK_FILE, LOCK_WAIT_SECONDS);
    if (fd == fw::LOCK_TIMED_OUT) {
        qx_loginfo("firewall", "%s still held by a running rebuild after %d s: this one gives up, the rules stay as they are",
                   fw::LOCK_FILE, LOCK_WAIT_SECONDS);
        return false;
    }
    // Without a lock file the rebuild goes on unlocked, as it always has.
    if (fd >= 0) lock_fd = fd;
    return true;
}

void firewall_unlock() {
    if (lock_fd < 0) return;
    fw::unlock_file(fw::LOCK_FILE, lock_fd);
    lock_fd = -1;
}

// ---- registry operations ----

void start_loadfwmodules() { insmod(fw::FW_MODULES); }

namespace {

void flush_conntrack() {
    // Reading these files flushes the connection table; either may be missing.
    for (const char *path : {"/proc/net/ip_conntrack_flush", "/proc/sys/net/netfilter/nf_conntrack_flush"})
        readproc_all(path);
}

void apply_sysctls() {
    for (const fw::Sysctl &s : fw::NET_SYSCTLS) {
        const char *value = nvram_default_get(s.setting, s.def);
        writeprocsysnet(s.path, sv_valid_range(value, 0, 2147483647) ? value : s.def);
    }
}

void enable_forwarding() {
    if (writeprocsysnet("ipv4/ip_forward", "1") != 0) qx_error("firewall", "cannot turn IP forwarding on");
}

// A store that cannot be read answers "absent" for every setting, and absent reads as "off" for
// most of them: nothing built from it can be trusted.
constexpr const char *STORE_UNREADABLE = "settings store unreadable";

void restart_dependents() {
    if (nvram_matchi("wd_enable", 1)) {
        service_stop("wifidog");
        service_start("wifidog");
    }
    if (nvram_matchi("chilli_enable", 1) || nvram_matchi("hotss_enable", 1)) {
        service_stop("chilli");
        service_start("chilli");
    }
    if (nvram_matchi("openvpncl_enable", 1)) eval_va("/tmp/openvpncl_fw.sh");
    if (nvram_matchi("openvpn_enable", 1)) eval_va("/tmp/openvpnsrv_fw.sh");
    if (nvram_matchi("pppoeserver_enabled", 1)) {
        service_stop("pppoeserver");
        service_start("pppoeserver");
    }
}

}  // namespace

void start_firewall() {
    uint64_t requested = boot_clock();
    if (!firewall_lock()) return;
    // Many starts at once (a burst of events) need one rebuild after the last request, not one each.
    if (rebuilt_since(requested)) {
        firewall_unlock();
        return;
    }
    uint64_t began = boot_clock();
    if (fw::store_unreadable()) {
        fw::close_router(STORE_UNREADABLE);
        firewall_unlock();
        return;
    }
    writeprocsysnet("ipv4/ip_forward", "0");
    if (nvram_matchi("ipv6_enable", 1)) writeprocsysnet("ipv6/conf/all/forwarding", "0");
    if (nvram_invmatch("sfe", "0")) stop_sfe();
    run_hooks(".prewall");
    start_loadfwmodules();
    flush_conntrack();
    writeproc("/proc/net/arp_spoofing_enable", nvram_matchi("arp_spoofing", 1) ? "1" : "0");
    writeint("/sys/fast_classifier/skip_to_bridge_ingress", 1);
    apply_sysctls();

    fw::rules_reset();
    fw::set_verdicts(fw::log_level());
    fw::Params p = fw::compute_params();
    const std::string &text = fw::build_rule_file(p);
    if (nvram_failed()) {
        fw::close_router(STORE_UNREADABLE);
        firewall_unlock();
        return;
    }
    fw::effects_apply(fw::effects_take());
    bool loaded = false;
    if (write_new_file(fw::RULE_FILE, text, 0644) == 0) {
        loaded = fw::load_rule_file(text, p);
    } else {
        qx_loginfo("firewall", "cannot write %s: router closed, forwarding off", fw::RULE_FILE);
        fw::load_closed(p.lan);
    }

    if (nvram_invmatch("ipv6_enable", "0")) {
        fw::ipv6_rules(p);
        fw::effects_apply(fw::effects_take());
    }
    run_hooks(".firewall");
    write_rc_script("rc_firewall");
    if (f_exists("/tmp/.rc_firewall") && trusted_script("/tmp/.rc_firewall")) {
        setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
        qx_system("/tmp/.rc_firewall");
    }
    start_wanup();
    // Never route without the rules in place.
    if (loaded) enable_forwarding();
    if (nvram_matchi("ipv6_enable", 1))
        writeprocsysnet("ipv6/conf/all/forwarding", nvram_default_get("net.ipv6.conf.all.forwarding", "1"));
    restart_dependents();
    start_sfe();
    service_stop("splashd");
    service_start("splashd");
    service_start("sysctl_config");
    eval_va("vekbwmon", "setup", "/tmp/bw.db");
    service_start("qos");
    if (loaded && !nvram_failed()) mark_rebuilt(began);
    firewall_unlock();
}

void stop_firewall() {
    if (!firewall_lock()) return;
    remove_file(fw::BUILT_FILE);  // a start that waited through this stop rebuilds after it
    // Forwarding off first: with the nat table emptied the LAN would leave unmasqueraded.
    writeprocsysnet("ipv4/ip_forward", "0");
    if (fw::store_unreadable()) {
        fw::close_router(STORE_UNREADABLE);
        firewall_unlock();
        return;
    }
    service_stop("qos");
    eval_va("iptables", "-t", "raw", "-F");
    if (nvram_invmatch("sfe", "0")) stop_sfe();
    // Stopped, the router still takes no new connection from the WAN (the filter table is
    // replaced in one step, so a restart is never open in between).
    fw::rules_reset();
    fw::Params p = fw::compute_params();
    fw::load_stopped(p);
    eval_va("iptables", "-t", "nat", "-F");
    eval_va("iptables", "-t", "mangle", "-F");
    rmmod("ipt_webstr ipt_layer7 xt_layer7 ipt_ipp2p xt_ipp2p");
    if (nvram_invmatch("apd_enable", "0")) rmmod("ipt_mark xt_mark ipt_mac xt_mac");
    std::string wan = safe_get_wan_face();
    if (fw::rule_ifname(wan)) fw::wan_alias_cleanup(wan);
    fw::effects_apply(fw::effects_take());
    start_sfe();
    firewall_unlock();
    eval_va("vekbwmon", "setup", "/tmp/bw.db");
}
