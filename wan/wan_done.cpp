// WAN up completion: what follows once the WAN face has its address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
#include "wan/wan.h"

namespace {

// Completes the bring-up once the face has an address. wan_done first empties the old routes, then
// installs the default, tunnel and IPv6 routes and the resolver data, and only then restarts the
// services that depend on them. Each step reads its settings from nvram when it runs, so the order
// in which keys are rewritten matters. wanup is set last, after all the other steps have been
// started.
constexpr const char *HOST_MASK = "255.255.255.255";

// Deleting the routes of an interface: its default routes go one by one until none is left
// (bounded, so a deletion that kept succeeding cannot hang the completion).
void delete_routes(const std::string &ifname) {
    // An nvram name passed in may be unset, and an empty one must not reach route_del.
    if (ifname.empty()) return;
    for (int i = 0; i < 64 && route_del(ifname.c_str(), 0, nullptr, nullptr, nullptr) == 0; i++) {
    }
}

// A gateway only when it is an address other than 0.0.0.0; an empty one is none as well.
bool is_gateway(std::string_view gateway) {
    return sv_valid_ipaddr(gateway) && gateway != "0.0.0.0";
}

// The new default route replaces every other of the main table: one left by an earlier lease,
// a tunnel's underlying link or anyone else would otherwise keep taking traffic beside it, and
// alone once this one goes.
void default_route(const std::string &face, std::string_view proto) {
    // A disabled WAN returns before the purge, so whatever default route the LAN side has stays in
    // place.
    if (proto == "disabled") return;
    route_del_defaults();
    std::string gateway = nvram_safe_get(proto == "pptp" ? "pptp_get_ip" : "wan_gateway");
    // The old defaults are already gone here, so a missing gateway leaves the main table without a
    // default route.
    if (!is_gateway(gateway)) return;
    bool demand = (proto == "pppoe" || proto == "pppoa" || proto == "pppoe_dual") &&
                  nvram_on("ppp_demand");
    for (int attempt = 1;; attempt++) {
        if (route_add(face.c_str(), 0, "0.0.0.0", gateway.c_str(), "0.0.0.0") == 0) return;
        // Only dial-on-demand PPP retries: six attempts with a one-second sleep between them, so
        // about five seconds at most. Other protocols get one attempt, and a failure is not
        // reported.
        if (!demand || attempt == 6) return;
        sleep(1);
    }
}

void tunnel_host_routes(std::string_view proto) {
    // wan_done rewrites wan_iface only later, so this is still the value stored before the
    // completion began.
    const char *iface = nvram_safe_get("wan_iface");
    if (proto == "pptp") {
        route_del(iface, 0, nvram_safe_get("wan_gateway"), nullptr, HOST_MASK);
        route_del(iface, 0, nvram_safe_get("pptp_server_ip"), nullptr, HOST_MASK);
        route_add(iface, 0, nvram_safe_get("pptp_get_ip"), nullptr, HOST_MASK);
    } else if (proto == "l2tp") {
        route_del(iface, 0, nvram_safe_get("wan_gateway"), nullptr, HOST_MASK);
        route_add(iface, 0, nvram_safe_get("l2tp_get_ip"), nullptr, HOST_MASK);
        // The default route now leads into the tunnel, so the L2TP server needs its own route over
        // the underlying interface; without it the tunnel's packets would be routed into the
        // tunnel itself.
        if (nvram_on("l2tp_use_dhcp"))
            route_add(nvram_safe_get("wan_ifname"), 0, nvram_safe_get("l2tp_server_ip"),
                      nvram_safe_get("wan_gateway_buf"), HOST_MASK);
    }
}

void accept_router_adverts(const std::string &ifname) {
    // The value 2 makes Linux accept router advertisements even while forwarding is on, where 1
    // would ignore them. The name becomes part of a /proc path, hence the check before it is used.
    if (valid_ifname(ifname)) writeprocsysnet(("ipv6/conf/" + ifname + "/accept_ra").c_str(), "2");
}

// The LAN's IPv6 address: ipv6_addr as given, else the ::1 address of ipv6_prefix.
std::string lan_ipv6_address() {
    in6_addr a;
    const char *addr = nvram_safe_get("ipv6_addr");
    if (*addr) {
        // A set but unreadable ipv6_addr gives an empty result and does not fall back to the
        // prefix; wan_ipv6 then adds no LAN address.
        if (inet_pton(AF_INET6, addr, &a) != 1) return {};
    } else {
        // inet_pton takes no length suffix, so ipv6_prefix must be stored without one. Only the
        // last two bytes are replaced: a prefix ending in :: comes out ending in ::1.
        if (inet_pton(AF_INET6, nvram_safe_get("ipv6_prefix"), &a) != 1) return {};
        a.s6_addr[14] = 0;
        a.s6_addr[15] = 1;
    }
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &a, text, sizeof text) ? text : "";
}

void wan_ipv6(const std::string &face, std::string_view proto) {
    if (!nvram_on("ipv6_enable")) return;
    // No device is named, so global IPv6 addresses go from every interface, the LAN included; the
    // native branch below puts the LAN one back.
    eval_va("ip", "-6", "addr", "flush", "scope", "global");
    std::string lan = nvram_safe_get("lan_ifname");
    std::string uplink = proto == "disabled" ? lan : face;
    std::string_view type = nvram_safe_get("ipv6_typ");
    if (type == "ipv6native") {
        accept_router_adverts(uplink);
        std::string address = lan_ipv6_address();
        if (!address.empty()) {
            int len = nvram_geti("ipv6_pf_len");
            // An unset, zero or negative length falls back to 64, the usual size of a LAN prefix.
            if (len <= 0) len = 64;
            eval_va("ip", "-6", "addr", "add", address + "/" + std::to_string(len), "dev", lan);
        }
        // Linux prefers the lower metric, so a default route learned with a smaller value wins
        // over this one.
        eval_va("ip", "-6", "route", "add", "::/0", "dev", uplink, "metric", "2048");
    } else if (type == "ipv6pd") {
        accept_router_adverts(face);
        eval_va("stopservice", "dhcp6c", "-f");
        eval_va("startservice", "dhcp6c", "-f");
        eval_va("ip", "-6", "route", "add", "::/0", "dev", uplink, "metric", "2048");
    } else if (type == "ipv6in4") {
        remove_ipv6_tunnel(face.c_str());
        setup_6in4_tunnel(face.c_str());
    }
    // Runs for every type, after the LAN address and prefix client have been dealt with.
    eval_va("stopservice", "dhcp6s", "-f");
    eval_va("startservice", "dhcp6s", "-f");
}

void pptp_custom_ipup() {
    constexpr const char *script = "/tmp/ppp/sh_pptp_customipup";
    make_dir("/tmp/ppp", 0700);
    writenvram("pptp_customipup", script);
    // The script has to be written and made executable before it can be run by path.
    change_mode(script, 0744);
    eval_va(script);
}

void clash_warning(std::string_view proto) {
    std::string wan = get_wan_ipaddr();
    // With no WAN address yet there is nothing to compare.
    if (wan == "0.0.0.0" || proto == "disabled") return;
    if (wan_lan_clash(wan, nvram_safe_get("wan_netmask"), get_lan_ipaddr(), get_lan_netmask()))
        eval_va("ledtool", "5");
}

unsigned uptime_seconds() {
    // Zero-initialised, so a failing sysinfo call reads as an uptime of 0.
    struct sysinfo info {};
    sysinfo(&info);
    return static_cast<unsigned>(info.uptime);
}

}  // namespace

bool wan_lan_clash(std::string_view wan_ip, std::string_view wan_mask, std::string_view lan_ip,
                   std::string_view lan_mask) {
    uint32_t wan, wmask, lan, lmask;
    if (!parse_ipv4(wan_ip, wan) || !parse_ipv4(wan_mask, wmask) || !parse_ipv4(lan_ip, lan) ||
        !parse_ipv4(lan_mask, lmask))
        return false;
    uint32_t d = wan ^ lan;
    return (d & lmask) == 0 || (d & wmask) == 0;
}

void wan_done(const char *face_name) {
    if (nvram_on("wan_testmode")) {
        fputs("[WAN IF] testmode: skipping wan_done\n", stderr);
        return;
    }
    std::string face = face_name ? face_name : "";
    std::string proto = nvram_safe_get("wan_proto");

    if (proto == "l2tp") delete_routes(nvram_safe_get("wan_ifname"));
    // Has to come before default_route and tunnel_host_routes, or the routes they add would be
    // removed again.
    delete_routes(face);
    if ((proto == "pppoe" || proto == "pppoe_dual") && ifexists(nvram_safe_get("wan_ifname_1")) &&
        ifisup(nvram_safe_get("wan_ifname_1")))
        delete_routes(nvram_safe_get("wan_ifname_1"));

    default_route(face, proto);
    tunnel_host_routes(proto);
    dns_to_resolv();
    wan_ipv6(face, proto);
    start_set_routes();

    service_stop("upnpd");
    service_stop("zebra");
    service_start("zebra");
    service_start("upnpd");
    service_stop("wland");
    service_start("wland");

    if (proto == "pptp" && !nvram_empty("pptp_customipup")) pptp_custom_ipup();
    std::string lan = nvram_safe_get("lan_ifname");
    br_set_stp_state(lan, getBridgeSTP(lan));
    clash_warning(proto);
    run_hooks(".ipup");

    led_control(4, 1);
    // A disabled WAN also gets this far, but keeps the LED state stop_wan leaves and starts no
    // redial.
    if (proto != "disabled") {
        led_control(4, 0);
        qx_loginfo("wan", "WAN is up. IP: %s", get_wan_ipaddr().c_str());
        if (proto == "3g") {
            stop_redial();
            start_redial();
        }
    }
    write_file("/tmp/.wanuptime", strformat("%u", uptime_seconds()), 0644);
    // Moves wan_iface to wan_ifname only now, after tunnel_host_routes has used the earlier value.
    nvram_set("wan_iface", nvram_safe_get("wan_ifname"));

    service_restart("dnsmasq");
    service_stop("openvpn_wandone");
    service_start("openvpn");
    service_stop("openvpnserverwan");
    service_start("openvpnserverwan");
    service_stop("dhcpfwd");
    service_start("dhcpfwd");
    stop_radvd();
    start_radvd();

    if (!nvram_on("wan_vdsl") || (!nvram_on("dtag_vlan8") && !nvram_on("dtag_bng")))
        service_stop("igmprt");
    service_start("igmprt");
    service_start("duallink");
    service_start("firewall");

    if (nvram_on("ipv6_enable") && nvram_match("ipv6_typ", "ipv6in4")) {
        eval_va("wget", nvram_safe_get("ipv6_tun_upd_url"), "-O", "/tmp/tunnelstat");
        if (nvram_on("wshaper_enable")) {
            // wan_ipv6 already built this tunnel; with wshaper_enable on it is torn down and built
            // once more after the firewall start.
            remove_ipv6_tunnel(face.c_str());
            setup_6in4_tunnel(face.c_str());
        }
    }
    start_wan_service();
    nvram_seti("wanup", 1);
}
