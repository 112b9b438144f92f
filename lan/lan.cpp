// LAN bring-up and teardown: the interface names, the LAN bridge br0 with its members, MAC and
// address, the loopback, the LAN gateway and the host table.

#include <cstring>
#include <string>

#include "framework/framework.h"
#include "lan/lan.h"
#include "lan/lan_ops.h"
#include "platform/addr.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/resolv.h"
#include "platform/utils.h"
#include "platform/wireless.h"

namespace {

constexpr const char *LAN_BRIDGE = "br0";
constexpr const char *ZERO_MAC = "00:00:00:00:00:00";

// One board's interfaces: members is the space-separated list saved as lan_ifnames, and wan is the
// one among them that rebuild_lan_bridge normally leaves out of the bridge.
struct BoardPorts {
    int brand;
    const char *members;
    const char *wan;
};
// Boards whose single Ethernet port serves the WAN; every other board has the switch VLANs.
constexpr BoardPorts SINGLE_PORT_BOARDS[] = {
    {26907, "eth2 ra0 ba0", "eth2"},
    {32784, "eth2 ra0 ba0", "eth2"},
    {46362, "eth2 ra0 ba0", "eth2"},
};
// The fallback for brands not in the table; its brand value is never compared.
constexpr BoardPorts SWITCH_BOARD = {0, "vlan1 vlan2 ra0 ba0", "vlan2"};

// The reference points into constant tables that last as long as the program, so callers may keep
// it.
const BoardPorts &board_ports() {
    int brand = getRouterBrand();
    for (const BoardPorts &b : SINGLE_PORT_BOARDS)
        if (b.brand == brand) return b;
    return SWITCH_BOARD;
}

// A gateway setting names a gateway only when it is an address other than 0.0.0.0; an empty or
// garbled one must not turn into `ip route ... via ""`.
bool is_gateway(const char *value) {
    return sv_valid_ipaddr(value) && std::strcmp(value, "0.0.0.0");
}

bool bridged(std::string_view ifname) { return nvram_on(std::string(ifname) + "_bridged", true); }

std::string choose_wan_ifname(const BoardPorts &ports) {
    // An empty name matches no member, so in these modes rebuild_lan_bridge puts the port that
    // would have been the WAN into the bridge as well.
    if (getSTA() || getWET() || nvram_match("wan_proto", "disabled")) return "";
    // A wan_ifname2 setting takes precedence over the board's own port.
    const char *second = nvram_safe_get("wan_ifname2");
    return *second ? second : ports.wan;
}

void attach_wl0() {
    led_control(6, 1);
    std::string_view mode = nvram_nget("wl%d_mode", 0);
    // These modes join the bridge directly, without the bridged test and routed setup that
    // attach_lan_interface would apply.
    if (mode == "wet" || mode == "apstawet") {
        ifconfig("wl0", IFUP_ALLMULTI, nullptr, nullptr);
        br_add_interface(getBridge("wl0"), "wl0");
        led_control(6, 0);
    } else if (mode == "ap") {
        attach_lan_interface("wl0");
    } else if (mode == "apsta" || mode == "sta") {
        // Here wl0 is only brought up and is not added to the bridge. A mode that matches no
        // branch leaves the interface as it was.
        ifconfig("wl0", IFUP_ALLMULTI, nullptr, nullptr);
    } else if (mode == "infra") {
        eval_va("wl", "-i", "wl0", "infra", "0");
        ifconfig("wl0", IFUP_ALLMULTI, nullptr, nullptr);
        eval_va("wl", "-i", "wl0", "ssid", nvram_nget("wl%d_ssid", 0));
        attach_lan_interface("wl0");
    }
}

void rebuild_lan_bridge(std::string_view members, std::string_view wan_ifname) {
    // A bridge has to be down before the kernel lets it be deleted, and starting from a new one
    // drops any members and settings left from an earlier run.
    ifconfig_command(LAN_BRIDGE, {"down"});
    br_del_bridge(LAN_BRIDGE);
    br_add_bridge(LAN_BRIDGE);
    br_set_stp_state(LAN_BRIDGE, getBridgeSTPType(LAN_BRIDGE) != "Off");
    ifconfig_command(LAN_BRIDGE, {"promisc"});
    // This second write decides the spanning tree state; the one before it holds only until here.
    br_set_stp_state(LAN_BRIDGE, getBridgeSTP(LAN_BRIDGE));
    br_set_bridge_max_age(LAN_BRIDGE, getBridgeMaxAge(LAN_BRIDGE));
    br_set_bridge_forward_delay(LAN_BRIDGE, getBridgeForwardDelay(LAN_BRIDGE));
    for (std::string_view name : split_words(members)) {
        // Names that do not exist are skipped, so one member list can serve boards that lack some
        // of the interfaces. The WAN port stays out so that its traffic is not bridged into the
        // LAN.
        if (!ifexists(name) || name == wan_ifname) continue;
        if (name == "wl0")
            attach_wl0();
        else
            attach_lan_interface(name);
    }
}

void set_lan_gateways() {
    const char *gateway = nvram_safe_get("lan_gateway");
    const char *dhcpgw = nvram_safe_get("lan_dhcpgw");
    if (is_gateway(gateway))
        eval_va("ip", "route", "add", "default", "via", gateway, "dev", LAN_BRIDGE);
    if (is_gateway(dhcpgw)) {
        // lan_dhcpgw wins over lan_gateway. The first default route is withdrawn before the second
        // is added, because the kernel refuses another default route of the same metric.
        if (is_gateway(gateway))
            eval_va("ip", "route", "del", "default", "via", gateway, "dev", LAN_BRIDGE);
        eval_va("ip", "route", "add", "default", "via", dhcpgw, "dev", LAN_BRIDGE);
    }
}

}  // namespace

void attach_lan_interface(std::string_view ifname) {
    std::string name(ifname);
    if (bridged(name)) {
        // stop_lan takes the members down; bring them back so a restart gives a working LAN.
        ifconfig(name.c_str(), IFUP, nullptr, nullptr);
        br_add_interface(getBridge(name), name);
        return;
    }
    // Wireless interfaces are brought up without an address first; the real one follows below,
    // once MTU, queue length and MAC are set.
    if (startswith(name, "wl")) ifconfig(name.c_str(), IFUP, "0.0.0.0", nullptr);
    ifconfig_command(name, {"mtu", getMTU(name)});
    ifconfig_command(name, {"txqueuelen", getTXQ(name)});
    const char *hwaddr = nvram_nget("%s_hwaddr", name.c_str());
    if (*hwaddr) set_hwaddr(name, hwaddr);
    ifconfig(name.c_str(), IFUP, nvram_nget("%s_ipaddr", name.c_str()),
             nvram_nget("%s_netmask", name.c_str()));
    // Announcing comes last, so that neighbours learn the final pairing of MAC and address.
    log_eval_va("gratarp", name);
}

void set_lan_hwaddr(std::string_view bridge) {
    std::string current = get_hwaddr(bridge);
    // Without a readable bridge MAC this whole block is skipped, and lan_hwaddr can then only be
    // filled from et0macaddr below.
    if (!current.empty()) {
        if (nvram_empty("lan_hwaddr")) nvram_set("lan_hwaddr", current);
        std::string wl0 = nvram_safe_get("wl0_hwaddr");
        // A MAC with colons is 17 characters long, so a length of 12 picks out one written without
        // separators. MAC_SUB is evaluated last, only when brand and length already match.
        if (getRouterBrand() == 15895 && std::strlen(nvram_safe_get("et0macaddr")) == 12 &&
            MAC_SUB(wl0)) {
            nvram_set("et0macaddr", wl0);
            // Clearing lan_hwaddr makes the fallback after this block fill it again from the
            // et0macaddr just stored.
            nvram_unset("lan_hwaddr");
            nvram_unset("wan_hwaddr");
            nvram_commit();
            eval_va("event", "5", "1", "15");
        }
        if (nvram_empty("et0macaddr")) {
            const char *safe = nvram_safe_get("et0macaddr_safe");
            nvram_set("et0macaddr", *safe ? safe : nvram_safe_get("lan_hwaddr"));
        }
    }
    if (nvram_empty("lan_hwaddr")) nvram_set("lan_hwaddr", nvram_safe_get("et0macaddr"));
    set_hwaddr(bridge, nvram_safe_get("lan_hwaddr"));
}

void start_lan() {
    writeprocsysnet("bridge/bridge-nf-call-arptables", "0");
    writeprocsysnet("bridge/bridge-nf-call-ip6tables", "0");
    writeprocsysnet("bridge/bridge-nf-call-iptables", "0");
    writeprocsysnet("ipv4/neigh/default/gc_thresh1", "1");
    writeprocsysnet("ipv4/neigh/default/gc_interval",
                    nvram_default_get("net.ipv4.neigh.default.gc_interval", "120"));

    // The old values are copied before any of these settings is written, so the comparison further
    // down can tell whether something really changed.
    std::string old_lan = nvram_safe_get("lan_ifname");
    std::string old_wan = nvram_safe_get("wan_ifname");
    std::string old_members = nvram_safe_get("lan_ifnames");

    // Stopping here leaves the bridge, its members and the settings untouched; only the kernel
    // parameters above have been written.
    if (!raw_socket_allowed()) return;

    const BoardPorts &ports = board_ports();
    std::string members = ports.members;
    std::string wan = choose_wan_ifname(ports);
    nvram_set("wan_ifnames", wan);

    if (nvram_empty("et0macaddr")) {
        // Most boards have no eth2: keep the setting empty rather than store nothing useful.
        std::string mac = get_hwaddr("eth2");
        if (!mac.empty()) nvram_set("et0macaddr", mac);
    }
    // Saving only on a difference avoids a needless commit on every restart.
    if (old_lan != LAN_BRIDGE || old_wan != wan || old_members != members) {
        nvram_set("lan_ifname", LAN_BRIDGE);
        nvram_set("wan_ifname", wan);
        nvram_set("lan_ifnames", members);
        nvram_async_commit();
    }

    std::string wdev = get_wdev();
    service_start("deconfigurewifi");
    // The wireless device is down while wan_hwaddr is worked out for station mode, and comes back
    // up before the bridge is rebuilt.
    if (!wdev.empty()) ifconfig(wdev.c_str(), IFDOWN, nullptr, nullptr);
    if (getSTA()) nvram_set("wan_hwaddr", compute_wan_hwaddr());
    if (!wdev.empty()) ifconfig(wdev.c_str(), IFUP, nullptr, nullptr);

    rebuild_lan_bridge(members, wan);

    ifconfig(LAN_BRIDGE, IFUP, nullptr, nullptr);
    ifconfig_command(LAN_BRIDGE, {"promisc"});
    ifconfig_command(LAN_BRIDGE, {"promisc"});
    ifconfig_command("eth0:0", {"down"});

    // Only the wireless clone belongs to the LAN side; the wired one (def_hwaddr) is the WAN's.
    const char *whwaddr = nvram_safe_get("def_whwaddr");
    // An empty or all-zero clone MAC counts as none. The device goes down first because many
    // drivers refuse a new MAC while up.
    if (nvram_on("mac_clone_enable") && *whwaddr && std::strcmp(whwaddr, ZERO_MAC)) {
        ifconfig("wifi0", IFDOWN, nullptr, nullptr);
        set_hwaddr("wifi0", whwaddr);
    }

    // An unusable address or netmask would leave the bridge without an address (or with /0):
    // the factory values keep the router reachable from the LAN.
    LanAddress lan = lan_address_in_use("lan");
    ifconfig(LAN_BRIDGE, IFUP, lan.ipaddr.c_str(), lan.netmask.c_str());
    service_start("configurewifi");
    const char *sta = getSTA();
    nvram_set("sta_ifname", sta ? sta : "");
    // The MAC is settled only after the wireless setup has run. The address is then applied again
    // and announced, so neighbours do not keep an older MAC for it.
    set_lan_hwaddr(LAN_BRIDGE);
    ifconfig(LAN_BRIDGE, IFUP, lan.ipaddr.c_str(), lan.netmask.c_str());
    log_eval_va("gratarp", LAN_BRIDGE);

    // Gateways follow the address: the kernel rejects a route whose next hop lies in no connected
    // subnet.
    set_lan_gateways();
    ifconfig("lo", IFUP, "127.0.0.1", "255.0.0.0");
    route_add("lo", 0, "127.0.0.0", "0.0.0.0", "255.0.0.0");
    service_start("set_routes");
    br_set_stp_state(LAN_BRIDGE, getBridgeSTP(LAN_BRIDGE));
    rebuild_hosts();
}

void stop_lan() {
    std::string lan = nvram_safe_get("lan_ifname");
    ifconfig(lan.c_str(), IFDOWN, nullptr, nullptr);
    // Without a bridge as LAN interface there are no members to release, so taking it down is
    // enough.
    if (!startswith(lan, "br")) return;
    std::string wan = nvram_safe_get("wan_ifname");
    for (std::string_view name : split_words(nvram_safe_get("lan_ifnames"))) {
        // The WAN port is neither taken down nor detached, so stopping the LAN does not cut it
        // off.
        if (name == wan || !ifexists(name)) continue;
        ifconfig(std::string(name).c_str(), IFDOWN, nullptr, nullptr);
        br_del_interface(lan, name);
    }
    // The bridge went down at the start, which the kernel requires for its deletion.
    br_del_bridge(lan);
}
