// Firewall driver: the rebuild and the stop in their order, the sysctls and modules around them,
// and the restarts of the services whose rules a rebuild wipes.
#include "firewall/firewall.h"

#include <cstdlib>

#include "firewall/rules.h"
#include "framework/framework.h"
#include "platform/addr.h"
#include "platform/nvram.h"
#include "platform/utils.h"

namespace {

constexpr const char *FW_MODULES =
    "iptable_raw iptable_mangle nf_conntrack_h323 xt_NFLOG xt_length xt_REDIRECT xt_CT xt_limit "
    "xt_TCPMSS xt_connbytes xt_connlimit xt_CLASSIFY xt_recent ipv6 xt_geoip xt_TARPIT xt_lscan "
    "xt_psd ipt_recent xt_conntrack xt_state xt_string xt_LOG xt_iprange xt_tcpmss xt_NETMAP "
    "compat_xtables ipt_MASQUERADE iptable_filter nf_reject_ipv4 ipt_REJECT nf_nat_h323 "
    "ipt_TRIGGER nf_nat_masquerade_ipv4 ipt_ah";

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

// A store that cannot be read answers "absent" for every setting, and absent reads as "off" for
// most of them: nothing built from it can be trusted.
constexpr const char *STORE_UNREADABLE = "settings store unreadable";

void flush_conntrack() {
    // Reading these files flushes the connection table; either may be missing.
    for (const char *path :
         {"/proc/net/ip_conntrack_flush", "/proc/sys/net/netfilter/nf_conntrack_flush"})
        readproc_all(path);
}

void apply_sysctls() {
    for (const Sysctl &s : NET_SYSCTLS) {
        const char *value = nvram_default_get(s.setting, s.def);
        writeprocsysnet(s.path, sv_valid_range(value, 0, 2147483647) ? value : s.def);
    }
}

void enable_forwarding() {
    if (writeprocsysnet("ipv4/ip_forward", "1") != 0)
        qx_error("firewall", "cannot turn IP forwarding on");
}

bool store_unreadable() {
    nvram_get("wan_proto");  // opens the store when nothing has read it yet
    return nvram_failed() != 0;
}

void close_router(const char *why) {
    writeprocsysnet("ipv4/ip_forward", "0");
    writeprocsysnet("ipv6/conf/all/forwarding", "0");
    qx_loginfo("firewall", "%s: router closed, forwarding off", why);
    fw::load_closed(fw::IPV4, "");
    // The IPv6 table too: whether IPv6 is in use is one of the settings that could not be read.
    fw::load_closed(fw::IPV6, "");
}

void restart(const char *service) {
    service_stop(service);
    service_start(service);
}

void restart_dependents() {
    if (nvram_on("wd_enable")) restart("wifidog");
    if (nvram_on("chilli_enable") || nvram_on("hotss_enable")) restart("chilli");
    if (nvram_on("openvpncl_enable")) eval_va("/tmp/openvpncl_fw.sh");
    if (nvram_on("openvpn_enable")) eval_va("/tmp/openvpnsrv_fw.sh");
    if (nvram_on("pppoeserver_enabled")) restart("pppoeserver");
}

void prepare_kernel(bool ipv6) {
    writeprocsysnet("ipv4/ip_forward", "0");
    if (ipv6) writeprocsysnet("ipv6/conf/all/forwarding", "0");
    if (nvram_on("sfe", true)) stop_sfe();
    run_hooks(".prewall");
    start_loadfwmodules();
    flush_conntrack();
    writeproc("/proc/net/arp_spoofing_enable", nvram_on("arp_spoofing") ? "1" : "0");
    writeint("/sys/fast_classifier/skip_to_bridge_ingress", 1);
    apply_sysctls();
}

void run_user_rules() {
    run_hooks(".firewall");
    write_rc_script("rc_firewall");
    if (f_exists("/tmp/.rc_firewall") && trusted_script("/tmp/.rc_firewall")) {
        setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
        qx_system("/tmp/.rc_firewall");
    }
    start_wanup();
}

}  // namespace

void start_loadfwmodules() { insmod(FW_MODULES); }

void start_firewall() {
    uint64_t requested = fw::boot_clock();
    fw::Lock lock;
    if (lock.gave_up()) return;
    // Many starts at once (a burst of events) need one rebuild after the last request, not one each.
    if (fw::rebuilt_since(requested)) return;
    uint64_t began = fw::boot_clock();
    if (store_unreadable()) return close_router(STORE_UNREADABLE);
    bool ipv6 = nvram_on("ipv6_enable");
    prepare_kernel(ipv6);

    fw::RuleSet rs(fw::live_net());
    rs.set_verdicts(fw::log_level());
    fw::compute_params(rs);
    const std::string &text = fw::build_rule_file(rs);
    if (nvram_failed()) return close_router(STORE_UNREADABLE);
    fw::effects_apply(rs.effects_take());
    bool loaded = fw::load_rules(fw::IPV4, text, rs.p.lan);
    bool loaded6 = true;
    if (nvram_on("ipv6_enable", true)) {
        const std::string &text6 = fw::ipv6_rules(rs);
        fw::effects_apply(rs.effects_take());
        loaded6 = fw::load_rules(fw::IPV6, text6, rs.p.lan);
    }
    run_user_rules();
    // Never route without the rules in place.
    if (loaded) enable_forwarding();
    if (ipv6 && loaded6)
        writeprocsysnet("ipv6/conf/all/forwarding",
                        nvram_default_get("net.ipv6.conf.all.forwarding", "1"));
    restart_dependents();
    start_sfe();
    restart("splashd");
    service_start("sysctl_config");
    eval_va("vekbwmon", "setup", "/tmp/bw.db");
    service_start("qos");
    if (loaded && loaded6 && !nvram_failed()) fw::mark_rebuilt(began);
}

void stop_firewall() {
    fw::Lock lock;
    if (lock.gave_up()) return;
    fw::forget_rebuilt();  // a start that waited through this stop rebuilds after it
    // Forwarding off first: with the nat table emptied the LAN would leave unmasqueraded.
    writeprocsysnet("ipv4/ip_forward", "0");
    if (store_unreadable()) return close_router(STORE_UNREADABLE);
    service_stop("qos");
    eval_va("iptables", "-t", "raw", "-F");
    if (nvram_on("sfe", true)) stop_sfe();
    // Stopped, the router still takes no new connection from the WAN (the filter table is
    // replaced in one step, so a restart is never open in between).
    fw::RuleSet rs(fw::live_net());
    fw::compute_params(rs);
    fw::load_stopped(rs);
    eval_va("iptables", "-t", "nat", "-F");
    eval_va("iptables", "-t", "mangle", "-F");
    rmmod("ipt_webstr ipt_layer7 xt_layer7 ipt_ipp2p xt_ipp2p");
    if (nvram_on("apd_enable", true)) rmmod("ipt_mark xt_mark ipt_mac xt_mac");
    if (fw::rule_ifname(rs.p.wan_face)) fw::wan_alias_cleanup(rs, rs.p.wan_face);
    fw::effects_apply(rs.effects_take());
    start_sfe();
    lock.release();
    eval_va("vekbwmon", "setup", "/tmp/bw.db");
}
