// The DHCP client: udhcpc's start and stop, and its events (deconfig, bound, renew, update)
// turned into settings, interface addresses and the rest of the WAN bring-up.
#include <signal.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "platform/addr.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/resolv.h"
#include "platform/utils.h"
#include "wan/dhcp_env.h"
#include "wan/wan.h"

namespace {

constexpr const char *EXPIRES_FILE = "/tmp/udhcpc.expires";
constexpr const char *HOST_MASK = "255.255.255.255";

std::string hex_upper(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void write_lease_expiry(long long seconds) {
    struct sysinfo info {};
    sysinfo(&info);
    if (write_file(EXPIRES_FILE, std::to_string(seconds + info.uptime), 0644) != 0)
        qx_error("dhcpc", "cannot write %s", EXPIRES_FILE);
}

void remove_lease_time_files() {
    remove_file("/tmp/get_lease_time");
    remove_file("/tmp/lease_time");
}

// DHCP gives only the address a PPTP, L2TP or dual-access PPPoE tunnel runs over.
bool tunnel_mode() {
    std::string_view proto = nvram_safe_get("wan_proto");
    return (proto == "pptp" && nvram_on("pptp_use_dhcp")) ||
           (proto == "l2tp" && nvram_on("l2tp_use_dhcp")) ||
           (proto == "pppoe_dual" && nvram_on("pptp_use_dhcp"));
}

// Store a lease value; true when it differs from what the setting held.
bool store(const char *name, const std::optional<std::string> &value) {
    if (!value) return false;
    bool changed = *value != nvram_safe_get(name);
    if (changed) nvram_set(name, *value);
    return changed;
}

// Peers' values are checked before anything sees them; what is refused is said once, by name.
// A WAN lease must also keep out of the LAN's subnet (the one the bridge carries), so that
// neither the WAN address nor its gateway can take the place of a LAN host.
DhcpLease checked_lease() {
    LeaseCheck c = read_lease_env();
    LanAddress in_use = lan_address_in_use();
    Ipv4Subnet lan{};
    bool lan_side = c.lease.interface && *c.lease.interface == nvram_safe_get("lan_ifname");
    bool lan_known = parse_ipv4(in_use.ipaddr, lan.address) &&
                     parse_ipv4(in_use.netmask, lan.netmask);
    check_lease_addresses(c, lan_side || !lan_known ? nullptr : &lan);
    for (const LeaseProblem &p : c.problems)
        qx_error("dhcpc", "lease variable %s: %s", p.variable.c_str(), p.reason.c_str());
    return std::move(c.lease);
}

bool is_lan_side(const DhcpLease &l) {
    return l.interface && *l.interface == nvram_safe_get("lan_ifname");
}

void add_dns_host_routes(const std::string &ifname, const char *gateway) {
    for (const std::string &server : wan_dns_servers())
        if (sv_valid_ipaddr(server))
            route_add(ifname.c_str(), 0, server.c_str(), gateway, HOST_MASK);
}

void keep_gateway_copy() {
    if (nvram_exists("wan_gateway"))
        nvram_set("wan_gateway_buf", nvram_safe_get("wan_gateway"));
    else
        nvram_unset("wan_gateway_buf");
}

// The tunnel server by name, stored as an address unless it does not resolve.
void resolve_server(const char *name_setting, const char *ip_setting) {
    std::string ip = getIPFromName(nvram_safe_get(name_setting));
    if (!ip.empty() && ip != "0.0.0.0") nvram_set(ip_setting, ip);
}

void continue_heartbeat(const std::string &ifname) {
    for (int failures = 0, rounds = 0; failures < 11 && rounds < 64; rounds++)
        if (route_del(ifname.c_str(), 0, nullptr, nullptr, nullptr) != 0) failures++;
    route_del_defaults();
    route_add(ifname.c_str(), 0, "0.0.0.0", nvram_safe_get("wan_gateway"), "0.0.0.0");
    dns_to_resolv();
    service_start("firewall");
    service_stop("wland");
    service_start("wland");
    start_heartbeat_boot();
}

void continue_pptp(const std::string &ifname) {
    dns_to_resolv();
    const char *gateway = nvram_safe_get("wan_gateway");
    add_dns_host_routes(ifname, gateway);
    route_del_defaults();
    route_add(ifname.c_str(), 0, "0.0.0.0", gateway, "0.0.0.0");
    keep_gateway_copy();
    resolve_server("pptp_server_name", "pptp_server_ip");
    const char *server = nvram_safe_get("pptp_server_ip");
    if (!sv_valid_ipaddr(server)) return;
    if (nvram_match("wan_gateway", "0.0.0.0") || nvram_match("wan_netmask", "0.0.0.0"))
        route_add(ifname.c_str(), 0, server, nvram_safe_get("wan_gateway_buf"), HOST_MASK);
    else
        route_add(ifname.c_str(), 0, server, nvram_safe_get("wan_gateway"),
                  nvram_safe_get("wan_netmask"));
}

void continue_l2tp(const std::string &ifname) {
    dns_to_resolv();
    add_dns_host_routes(ifname, nvram_safe_get("wan_gateway"));
    keep_gateway_copy();
    resolve_server("l2tp_server_name", "l2tp_server_ip");
    route_del(ifname.c_str(), 0, nvram_safe_get("wan_gateway"), nullptr, HOST_MASK);
    if (const char *server = nvram_safe_get("l2tp_server_ip"); sv_valid_ipaddr(server))
        route_add(ifname.c_str(), 0, server, nvram_safe_get("wan_gateway_buf"), HOST_MASK);
    service_start("firewall");
    start_l2tp_boot();
}

void continue_pppoe_dual() {
    dns_to_resolv();
    service_start("firewall");
    connect_pppoe_dual(0);
}

void bound_lan(const DhcpLease &l) {
    const std::string &ifname = *l.interface;
    store("wan_get_domain", l.domain);
    store("lan_dhcpdns", l.dns);
    store("lan_dhcpgw", l.router);
    if (!l.ip || !l.subnet) return;
    nvram_set("lan_dhcpaddr", *l.ip);
    nvram_set("lan_dhcpmask", *l.subnet);
    ifconfig(ifname.c_str(), IFUP, l.ip->c_str(), l.subnet->c_str());
    rebuild_hosts();
    start_set_routes();
    dns_to_resolv();
    service_restart("dnsmasq");
    start_wan_service();
    nvram_seti("dhcpc_done", 1);
}

int bound(const DhcpLease &l) {
    nvram_unset("dhcpc_done");
    nvram_unset("lan_dhcpaddr");
    nvram_unset("lan_dhcpmask");
    if (is_lan_side(l)) {
        bound_lan(l);
        return 0;
    }
    // Without a usable interface or address there is nothing to configure.
    if (!l.interface || !l.ip || !l.subnet) {
        qx_error("dhcpc", "lease not applied: no valid interface, address or netmask");
        return 0;
    }
    const std::string &ifname = *l.interface;
    std::string_view proto = nvram_safe_get("wan_proto");
    if (proto == "iphone") stop_process("ipheth-loop", "tethering pairing daemon");
    if (f_exists("/etc/cidrroute.sh")) qx_system("/etc/cidrroute.sh /tmp/udhcpstaticroutes");

    bool tunnel = tunnel_mode();
    int changes = 0;
    // A tunnel's underlying address is applied but not kept as the WAN netmask; a new address
    // still counts, or the new lease would never be applied.
    changes += store("wan_ipaddr", l.ip);
    if (!tunnel) changes += store("wan_netmask", l.subnet);
    changes += store("wan_gateway", l.router);
    bool dns_changed = store("wan_get_dns", l.dns);
    changes += store("wan_get_domain", l.domain);
    if (l.lease) {
        nvram_set("wan_lease", *l.lease);
        write_lease_expiry(std::atoll(l.lease->c_str()));
    }
    if (!changes) {
        // Same lease: only new DNS servers need the resolver files.
        if (dns_changed) dns_to_resolv();
        return 0;
    }

    // No firewall stop here: the start at the end of the completion replaces the tables, so
    // the router is never without rules in between.
    if (tunnel)
        ifconfig(ifname.c_str(), IFUP, l.ip->c_str(), l.subnet->c_str());
    else
        ifconfig(ifname.c_str(), IFUP, nvram_safe_get("wan_ipaddr"), nvram_safe_get("wan_netmask"));

    if (proto == "heartbeat")
        continue_heartbeat(ifname);
    else if (proto == "pptp" && nvram_on("pptp_use_dhcp"))
        continue_pptp(ifname);
    else if (proto == "l2tp" && nvram_on("l2tp_use_dhcp"))
        continue_l2tp(ifname);
    else if (proto == "pppoe_dual" && nvram_on("pptp_use_dhcp"))
        continue_pppoe_dual();
    else
        wan_done(ifname.c_str());
    nvram_seti("dhcpc_done", 1);
    return 0;
}

int deconfig(const DhcpLease &l) {
    airbag_setpostinfo("dhcpc deconfig");
    for (const char *name : {"lan_dhcpaddr", "lan_dhcpmask", "lan_dhcpgw", "lan_dhcpdns"})
        nvram_unset(name);
    if (is_lan_side(l)) {
        write_lease_expiry(0);
        remove_lease_time_files();
        nvram_seti("wan_lease", 0);
        return 0;
    }
    if (l.interface) ifconfig(l.interface->c_str(), IFUP, "0.0.0.0", nullptr);
    // The lease is gone, and with it the WAN's default route, wherever it was put; a tunnel's
    // own default route is the tunnel's, and a PPPoE link outlives the lease under it.
    if (!tunnel_mode()) route_del_defaults();
    write_lease_expiry(0);
    for (const char *name : {"wan_ipaddr", "wan_netmask", "wan_gateway"})
        nvram_set(name, "0.0.0.0");
    nvram_set("wan_get_dns", "");
    nvram_seti("wan_lease", 0);
    remove_lease_time_files();
    return 0;
}

int update(const DhcpLease &l) {
    airbag_setpostinfo("dhcpc update");
    if (is_lan_side(l)) return 0;
    int changes = store("wan_ipaddr", l.ip) + store("wan_netmask", l.subnet) +
                  store("wan_gateway", l.router) + store("wan_get_dns", l.dns) +
                  store("wan_get_domain", l.domain) + store("wan_lease", l.lease);
    if (l.lease) write_lease_expiry(std::atoll(l.lease->c_str()));
    if (changes) set_host_domain_name();
    return 0;
}

int mbim(const DhcpLease &) {
    airbag_setpostinfo("dhcpc renew");
    wan_done(nvram_safe_get("wan_ifname"));
    nvram_seti("dhcpc_done", 1);
    return 0;
}

struct Event {
    const char *name;
    const char *breadcrumb;  // null: the handler sets its own
    int (*handle)(const DhcpLease &);
};
constexpr Event EVENTS[] = {
    {"deconfig", nullptr, deconfig}, {"bound", "dhcpc bound", bound},
    {"renew", "dhcpc renew", bound}, {"update", nullptr, update},
    {"mbim", nullptr, mbim},
};

// The uplink's own traffic leaves with VLAN priority 6 (egress map and mangle marks); each rule
// is deleted before it is appended, so repeated starts do not pile up copies.
void uplink_priority(const std::string &ifname) {
    eval_va("vconfig", "set_egress_map", ifname, "0", "6");
    eval_va("vconfig", "set_egress_map", ifname, "1", "0");
    insmod(
        "nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter "
        "ip6table_mangle xt_DSCP xt_CLASSIFY");
    const std::vector<std::vector<std::string>> rules = {
        {"PREROUTING", "-i", ifname, "-j", "MARK", "--set-mark", "0x100000"},
        {"POSTROUTING", "-o", ifname, "-j", "MARK", "--set-mark", "0x100000"},
        {"POSTROUTING", "-m", "mark", "--mark", "0x100000", "-j", "CLASSIFY", "--set-class", "0:1"},
    };
    auto pair = [](const char *program, const std::vector<std::string> &rule) {
        for (const char *verb : {"-D", "-A"}) {
            std::vector<std::string> argv = {program, "-t", "mangle", verb};
            argv.insert(argv.end(), rule.begin(), rule.end());
            _evalpid(argv, nullptr, 0, nullptr);
        }
    };
    for (const auto &rule : rules) pair("iptables", rule);
    if (nvram_on("ipv6_enable")) {
        for (const auto &rule : rules) pair("ip6tables", rule);
        pair("ip6tables", {"POSTROUTING", "-o", ifname, "-p", "udp", "--dport", "547", "-j",
                           "CLASSIFY", "--set-class", "0:0"});
    }
}

}  // namespace

std::vector<std::string> udhcpc_command(const char *ifname, const char *pidfile,
                                        const char *script) {
    bool main_client = pidfile == nullptr;
    std::vector<std::string> argv = {"udhcpc",
                                     "-i",
                                     ifname,
                                     "-p",
                                     main_client ? DHCPC_PIDFILE : pidfile,
                                     "-s",
                                     script ? script : DHCPC_SCRIPT};
    auto add = [&](const char *option, std::string value) {
        argv.emplace_back(option);
        argv.push_back(std::move(value));
    };
    if (nvram_match("lan_ifname", ifname)) argv.emplace_back("-B");
    add("-O", "routes");
    if (nvram_on("dhcpc_121", true)) {
        add("-O", "msstaticroutes");
        add("-O", "staticroutes");
    }
    const char *vendor = nvram_safe_get("dhcpc_vendorclass");
    bool auth = nvram_match("wan_proto", "dhcp_auth");
    if (auth) {
        if (const char *v = nvram_safe_get("dhcp_authentication"); *v)
            add("-x", std::string("0x5a:") + v);
        if (const char *v = nvram_safe_get("dhcp_clientid"); *v)
            add("-x", std::string("0x3d:") + v);
        if (*vendor) add("-V", vendor);
        if (const char *v = nvram_safe_get("dhcp_userclass"); *v) add("-x", "0x4d:" + hex_upper(v));
    }
    if (main_client) {
        if (*vendor && !auth) add("-V", vendor);
        if (const char *v = nvram_safe_get("dhcpc_requestip"); *v) add("-r", v);
        if (const char *v = nvram_safe_get("wan_hostname"); *v)
            add("-x", (std::string("hostname:") + v).substr(0, 127));
    }
    return argv;
}

void start_dhcp_client(const char *ifname, const char *pidfile, const char *script) {
    if (!ifname || !valid_ifname(ifname)) return;
    std::vector<std::string> argv = udhcpc_command(ifname, pidfile, script);
    // udhcpc runs this as root: whatever else sits under the name is replaced.
    char target[64];
    ssize_t len = readlink(DHCPC_SCRIPT, target, sizeof target - 1);
    if (len < 0 || std::string_view(target, size_t(len)) != "/sbin/rc") {
        remove_file(DHCPC_SCRIPT);
        if (make_symlink("/sbin/rc", DHCPC_SCRIPT) != 0)
            qx_error("dhcpc", "cannot link %s to /sbin/rc: %s", DHCPC_SCRIPT, strerror(errno));
    }
    for (const char *name :
         {"wan_get_dns", "wan_gateway", "wan_ipaddr", "wan_netmask", "wan_get_domain"})
        nvram_set(name, "");
    stop_process("udhcpc", "DHCP client");

    if (nvram_on("wan_priority") && isvlan(ifname)) uplink_priority(ifname);

    // Started, not waited for: the client stays to renew its lease, and a server that never
    // answers must not hold up the caller.
    pid_t pid = -1;
    bool secret = false;
    for (const std::string &word : argv) secret = secret || startswith(word, "0x5a:");
    if (secret)
        _evalpid(argv, nullptr, 0, &pid);
    else
        _log_evalpid(argv, nullptr, 0, &pid);
}

void stop_dhcpc() {
    if (read_pidfile(DHCPC_PIDFILE) < 0) return;
    if (kill_pidfile(DHCPC_PIDFILE, "udhcpc", SIGTERM) == 0)
        qx_loginfo("udhcpc", "udhcp client process successfully stopped");
}

int dhcpc_main(int argc, char **argv) {
    if (check_action()) return -1;
    if (argc < 2 || !argv[1]) return 22;
    for (const Event &e : EVENTS) {
        if (!std::strstr(argv[1], e.name)) continue;
        if (e.breadcrumb) airbag_setpostinfo(e.breadcrumb);
        return e.handle(checked_lease());
    }
    return 22;
}
