// WAN bring-up and teardown: the WAN interface's MAC, MTU and queue, the branch by wan_proto,
// and the WAN's command-line queries.
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/framework.h"
#include "platform/addr.h"
#include "platform/effects.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/utils.h"
#include "platform/wireless.h"
#include "wan/dhcp_env.h"
#include "wan/wan.h"

namespace {

// Takes the WAN link up and down from nvram settings. start_wan chooses the interface to prepare
// (the port or station under a tunnelling protocol, otherwise the WAN face), has prepare_port give
// it a MAC and MTU, raises it and hands over to the BRANCHES entry for wan_proto. The static
// branch and the early exit for a disabled WAN call wan_done themselves, while the other branches
// only start a client or tunnel. stop_wan clears wanup first, then stops services and clients, and
// lowers the face last.
constexpr const char *ZERO_MAC = "00:00:00:00:00:00";

bool one_of(std::string_view value, std::initializer_list<std::string_view> list) {
    for (std::string_view v : list)
        if (value == v) return true;
    return false;
}

// Protocols whose link runs over the physical WAN port rather than being the WAN face.
bool tunnels_over_port(std::string_view proto) {
    return one_of(proto, {"pppoe", "pppoe_dual", "pptp", "l2tp"});
}

int number(std::string_view text, int def) {
    // Text outside 0 to 1000000 yields def, so atoi is not handed a value that overflows int.
    return sv_valid_range(text, 0, 1000000) ? std::atoi(std::string(text).c_str()) : def;
}

void set_or_unset_tvnicfrom() {
    if (nvram_on("pptp_iptv"))
        nvram_set("tvnicfrom", nvram_safe_get("wan_iface"));
    else
        nvram_unset("tvnicfrom");
}

// The interface a DHCP client serves when DHCP only gives the address a tunnel runs over.
std::string underlying_interface() {
    const char *sta = getSTA();
    return sta ? sta : nvram_safe_get("wan_ifname");
}

void start_underlying_dhcp() {
    // Cleared before the client starts, so DNS servers stored for an earlier link are not mistaken
    // for the new lease's.
    nvram_set("wan_get_dns", "");
    start_dhcp_client(underlying_interface().c_str(), nullptr, nullptr);
}

void delete_routes(const char *ifname) {
    // Bounded: a deletion that kept succeeding must not hang the bring-up.
    for (int i = 0; i < 64 && route_del(ifname, 0, nullptr, nullptr, nullptr) == 0; i++) {
    }
}

// Every handler has the same signature so that one table can hold them all; the PPP handlers
// ignore face, and the DHCP and static ones ignore mode.
struct Branch {
    const char *proto;
    void (*run)(const std::string &face, int mode);
};

void branch_pppoe(const std::string &, int mode) { start_wan_pppoe(mode); }

void branch_pppoe_dual(const std::string &, int mode) {
    set_or_unset_tvnicfrom();
    // With DHCP only the client for the underlying interface starts here and mode is dropped; the
    // tunnel is connected directly only when the addressing is already static.
    if (nvram_on("pptp_use_dhcp"))
        start_underlying_dhcp();
    else
        connect_pppoe_dual(mode);
}

void branch_dhcp(const std::string &face, int) {
    start_dhcp_client(face.c_str(), nullptr, nullptr);
}

void branch_pptp(const std::string &, int mode) {
    set_or_unset_tvnicfrom();
    start_wan_pptp(mode);
}

void branch_l2tp(const std::string &, int mode) {
    set_or_unset_tvnicfrom();
    if (nvram_on("l2tp_use_dhcp"))
        start_underlying_dhcp();
    else
        connect_l2tp(mode);
}

void branch_static(const std::string &face, int) {
    ifconfig(face.c_str(), IFUP, nvram_safe_get("wan_ipaddr"), nvram_safe_get("wan_netmask"));
    // Comes after the address is set, because the default route wan_done adds needs a gateway that
    // is reachable through the face.
    wan_done(face.c_str());
    log_eval_va("gratarp", face);
}

constexpr Branch BRANCHES[] = {
    {"pppoe", branch_pppoe},    {"pppoe_dual", branch_pppoe_dual},
    {"dhcp", branch_dhcp},      {"dhcp_auth", branch_dhcp},
    {"pptp", branch_pptp},      {"l2tp", branch_l2tp},
    {"heartbeat", branch_dhcp},
};

void run_branch(std::string_view proto, const std::string &face, int mode) {
    for (const Branch &b : BRANCHES) {
        if (proto == b.proto) {
            b.run(face, mode);
            return;
        }
    }
    // A wan_proto with no table entry ends up here, so a misspelt protocol is treated as static
    // addressing rather than rejected.
    branch_static(face, mode);
}

// The port before it comes up: its MAC (unless the WAN is off) and its MTU.
void prepare_port(const std::string &ifname, const std::string &face, std::string_view proto) {
    ifconfig(ifname.c_str(), IFDOWN, nullptr, nullptr);
    std::string mac = choose_wan_hwaddr(ifname);
    unsigned char bytes[6] = {};
    // A failed parse may leave some bytes filled in; zeroing them lets the one test below catch
    // both unreadable and all-zero MACs.
    if (!parse_mac(mac, bytes)) std::memset(bytes, 0, sizeof bytes);
    if (proto != "disabled") {
        static constexpr unsigned char zero[6] = {};
        if (std::memcmp(bytes, zero, sizeof bytes) == 0) {
            // Only logged: the interface keeps the MAC it has, and the MTU step and the rest of
            // the bring-up still run.
            qx_error("wan", "Write WAN mac fail : no usable MAC address");
        } else if (!getSTA() && !getWET() && face != "br0" && face != "wwan0") {
            ifconfig(ifname.c_str(), IFDOWN, nullptr, nullptr);
            set_hwaddr(ifname, mac_text(bytes));
        }
    }

    bool enabled = nvram_on("mtu_enable");
    WanMtu m = wan_mtu_rule(proto, enabled, number(nvram_safe_get("wan_mtu"), 0));
    // The corrected settings are written back only when they differ. PPPoE with mtu_enable off and
    // wan_mtu 1400 stores 1492 and turns mtu_enable on; the next run clamps 1492 to itself and
    // writes nothing.
    if (m.mtu_enable != enabled) nvram_seti("mtu_enable", m.mtu_enable);
    if (std::to_string(m.mtu) != nvram_safe_get("wan_mtu")) nvram_seti("wan_mtu", m.mtu);
    int mtu = m.mtu;
    // For a tunnel, wan_mtu describes the PPP link and not the port below it, so the port takes
    // its own configured MTU, or 1500 if that is no number.
    if (tunnels_over_port(proto) || mtu == 1500) mtu = number(getMTU(ifname), 1500);
    set_mtu(ifname, mtu);
}

}  // namespace

// PPPoE tops out at 1492 because its headers take 8 of Ethernet's 1500 bytes. An unreadable
// wan_mtu arrives as 0 and is lifted to the floor: 576 for PPPoE with mtu_enable on, 1200 for PPTP
// and L2TP. The last two are clamped even with mtu_enable off, so 1500 becomes 1460. Other
// protocols have a floor but no ceiling.
WanMtu wan_mtu_rule(std::string_view proto, bool mtu_enable, int wan_mtu) {
    if (proto == "pppoe" || proto == "pppoe_dual") {
        if (!mtu_enable) return {1492, true};
        return {std::clamp(wan_mtu, 576, 1492), true};
    }
    if (proto == "pptp" || proto == "l2tp") return {std::clamp(wan_mtu, 1200, 1460), mtu_enable};
    if (!mtu_enable) return {1500, false};
    return {std::max(wan_mtu, 576), true};
}

std::string choose_wan_hwaddr(std::string_view ifname) {
    const char *clone = nvram_safe_get("def_hwaddr");
    // A cloned MAC wins over everything below and is returned unparsed; prepare_port decides
    // whether it can be used.
    if (nvram_on("mac_clone_enable") && *clone && std::strcmp(clone, ZERO_MAC) != 0) return clone;

    const char *sta = getSTA();
    const char *wet = getWET();
    const char *client = sta ? sta : wet;
    // The station-derived MAC below applies only when ifname is the wireless client interface
    // itself or a tunnel protocol is in use; everything else gets the computed one.
    if (!client || (ifname != client && !tunnels_over_port(nvram_safe_get("wan_proto"))))
        return compute_wan_hwaddr();

    std::string mac;
    if (nvram_on("port_swap")) {
        const char *et1 = nvram_safe_get("et1macaddr");
        // The number of MAC_ADD steps depends on the base: two from et1macaddr, three when that is
        // empty and et0macaddr stands in.
        int steps = *et1 ? 2 : 3;
        mac = *et1 ? et1 : nvram_safe_get("et0macaddr");
        for (int i = 0; i < steps; i++) MAC_ADD(mac);
        return mac;
    }
    if (getRouterBrand() == 48409) return nvram_safe_get("pci/1/1/macaddr");
    mac = getSystemMac();
    MAC_ADD(mac);
    MAC_ADD(mac);
    return mac;
}

void set_host_domain_name() {
    std::string host = nvram_safe_get("wan_hostname");
    // The fallback covers only an empty value. A wan_hostname that is set but fails plain_domain
    // leaves the system name unchanged and does not fall back to router_name.
    if (host.empty()) host = nvram_safe_get("router_name");
    if (plain_domain(host)) set_hostname(host);
    std::string domain = nvram_safe_get("wan_domain");
    if (domain.empty()) domain = nvram_safe_get("wan_get_domain");
    if (plain_domain(domain)) set_domainname(domain);
}

void start_wan(int mode) {
    std::string face = safe_get_wan_face();
    // Gives the station interface about ten seconds to appear, then carries on whether it did or
    // not.
    if (const char *sta = getSTA())
        for (int i = 0; i < 10 && !ifexists(sta); i++) sleep(1);
    rmmod("n_hdlc");

    std::string lan = nvram_safe_get("lan_ifname");
    std::string wan_ifname = nvram_safe_get("wan_ifname");
    if (lan != face && face != "wwan0")
        ifconfig(wan_ifname.c_str(), IFF_ALLMULTI | IFF_PROMISC, nullptr, nullptr);
    // By path: the name alone may find the distribution's own `service`.
    eval_va("/sbin/service", "firewall", "start");
    if (nvram_on("wan_testmode")) {
        fputs("[SERVICE WAN] testmode\n", stderr);
        // Test mode does not stop the bring-up, it only forces boot mode; wan_done is what returns
        // early under the same setting.
        mode = 0;
    }

    std::string port = wan_ifname;
    if (!nvram_on("wan_vdsl") || (!nvram_on("dtag_vlan8") && nvram_on("dtag_bng")))
        service_stop("igmprt");
    const char *sta = getSTA();
    if (sta) port = sta;

    if (!raw_socket_allowed()) return;

    std::string proto = nvram_safe_get("wan_proto");
    // Cut to IFNAMSIZ - 1 characters, since the kernel's name field also needs room for the
    // terminating null.
    std::string ifname = (tunnels_over_port(proto) ? port : face).substr(0, IFNAMSIZ - 1);
    // When the face is the LAN interface itself, its MAC and MTU are left alone so that the LAN is
    // not taken down.
    if (lan != face) prepare_port(ifname, face, proto);
    set_txqueuelen(face, number(getTXQ(face), 1000));

    bool lan_dhcp = nvram_on("lan_dhcp");
    if (proto == "disabled" || lan == face || lan_dhcp) {
        // lan_dhcp takes precedence over wan_proto: the client then serves the LAN interface and
        // no protocol branch runs.
        if (lan_dhcp || (lan == face && lan == nvram_safe_get("wan_ifname2"))) {
            start_dhcp_client(lan.c_str(), nullptr, nullptr);
        } else {
            std::string hw = get_hwaddr(face);
            if (!hw.empty()) nvram_set("wan_hwaddr", hw);
            wan_done(face.c_str());
        }
        return;
    }

    ifconfig(ifname.c_str(), IFUP, nullptr, nullptr);
    if (nvram_match("wl0_mode", "infra")) {
        eval_va("wl", "infra", "0");
        eval_va("wl", "ssid", nvram_safe_get("wl0_ssid"));
    }
    set_host_domain_name();
    // Must precede run_branch, or a PPP name from the previous session could be taken for the new
    // one.
    nvram_set("pppd_pppifname", "");
    run_branch(proto, face, mode);

    // A PPP link has no Ethernet address, so the MAC recorded is that of the interface beneath it.
    std::string named = startswith(face, "ppp") ? wan_ifname : face;
    std::string hw = get_hwaddr(named);
    if (!hw.empty()) nvram_set("wan_hwaddr", hw);
    if (proto == "l2tp") delete_routes(face.c_str());
    br_set_stp_state("br0", getBridgeSTP("br0"));
}

void start_wan_boot() { start_wan(0); }
void start_wan_redial() { start_wan(1); }

void stop_wan() {
    // Read before the clients stop and pppd_pppifname is cleared, so the tunnel removal and the
    // final IFDOWN act on the same interface.
    std::string face = safe_get_wan_face();
    nvram_seti("wanup", 0);
    led_control(4, 1);
    remove_file("/tmp/.wanuptime");

    service_stop("openvpnserverwan");
    service_stop("openvpn_wandone");
    service_stop("dhcpfwd");
    service_stop("firewall");
    remove_ipv6_tunnel(face.c_str());
    // The stop calls do not look at wan_proto, so a link started before the protocol setting was
    // changed is ended too.
    stop_pppoe();
    stop_pppoe_dual();
    stop_l2tp();
    stop_dhcpc();
    stop_heartbeat();
    stop_pptp();
    service_stop("ntpc");
    stop_redial();

    nvram_set("wan_get_dns", "");
    nvram_set("pppd_pppifname", "");
    ifconfig(face.c_str(), IFDOWN, nullptr, nullptr);
}

void start_wan_service() {
    service_stop("process_monitor");
    service_stop("ddns");
    service_start("process_monitor");
    service_start("ddns");
}

int get_wanface_main(int, char **) {
    // Printed without a newline, as is the address in get_wanip_main.
    fputs(safe_get_wan_face().c_str(), stdout);
    return 0;
}

int get_wanip_main(int, char **) {
    fputs(get_wan_ipaddr().c_str(), stdout);
    return 0;
}
