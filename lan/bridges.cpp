// Extra bridges (`bridges`), bridge ports (`bridgesif`), tagged VLAN sub-interfaces
// (`vlan_tags`) and the getbridge / setportprio command-line routines.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/framework.h"
#include "lan/lan.h"
#include "lan/lan_ops.h"
#include "platform/addr.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/utils.h"

namespace {

// The field, or nullopt when it is absent or empty.
std::optional<std::string> field(std::string_view entry, int idx) {
    std::string out;
    if (!getentrybyidx(out, entry, idx) || out.empty()) return std::nullopt;
    return out;
}

// An optional number field: true when absent (out untouched) or a number in range.
bool number_field(std::string_view entry, int idx, long low, long high, std::optional<int> &out) {
    // An empty field takes the same path as a missing one, so "br1>On>>1400" reads as having no
    // priority rather than a bad one.
    std::optional<std::string> text = field(entry, idx);
    if (!text) return true;
    if (!sv_valid_range(*text, low, high)) return false;
    // The range check has let through digits only, so atoi never meets a sign, a blank or trailing
    // letters, and the callers' upper bounds all fit an int.
    out = std::atoi(text->c_str());
    return true;
}

// The views own no text: a caller that keeps a name beyond the loop must copy it, as the entry
// parsers do with std::string.
std::vector<std::string_view> entries(const char *setting) {
    return split_words(nvram_safe_get(setting));
}

void skip_log(const char *setting) {
    qx_error("bridging", "skipping a malformed %s entry", setting);
}

// A sub-interface that is not bridged gets its own address when it has a valid one.
void bring_up_sub(const std::string &sub) {
    if (nvram_on(sub + "_bridged", true)) {
        // A bridged sub-interface carries no address of its own, since the bridge it joins holds
        // the address.
        ifconfig_command(sub, {"0.0.0.0", "up"});
        return;
    }
    const char *ip = nvram_nget("%s_ipaddr", sub.c_str());
    const char *mask = nvram_nget("%s_netmask", sub.c_str());
    // Address and netmask must both be valid. With only one of them usable the device still comes
    // up, but without an address.
    if (sv_valid_ipaddr(ip) && sv_valid_netmask(mask))
        ifconfig_command(sub, {ip, "netmask", mask, "up"});
    else
        ifconfig_command(sub, {"0.0.0.0", "up"});
}

// Every well-formed entry of vlan_tags, in list order; the others are logged and skipped.
std::vector<VlanEntry> vlan_entries() {
    // The list is parsed in full before a caller runs its first command, so both passes over it
    // see the same entries and a malformed one is logged once, not once per pass.
    std::vector<VlanEntry> out;
    for (std::string_view entry : entries("vlan_tags")) {
        if (std::optional<VlanEntry> e = parse_vlan_entry(entry))
            out.push_back(*e);
        else
            skip_log("vlan_tags");
    }
    return out;
}

}  // namespace

// ---- entry readers ---------------------------------------------------------------------------

std::optional<BridgeEntry> parse_bridge_entry(std::string_view entry) {
    BridgeEntry e;
    std::optional<std::string> name = field(entry, 0), stp = field(entry, 1);
    if (!name || !stp || !valid_ifname(*name)) return std::nullopt;
    e.name = *name;
    // The match is exact: any other text that is not empty, "off" included, turns spanning tree
    // on.
    e.stp = *stp != "Off";
    std::string ignored;
    // getentrybyidx is asked directly because field() cannot tell an empty priority from a missing
    // one, and start_bridging needs the difference.
    e.has_prio_field = getentrybyidx(ignored, entry, 2);
    e.prio = field(entry, 2).value_or("");
    e.mtu = field(entry, 3).value_or("");
    // A value that is present but out of range rejects the whole entry, while an empty one passes
    // as not given.
    if (!e.prio.empty() && !sv_valid_range(e.prio, 0, 65535)) return std::nullopt;
    if (!e.mtu.empty() && !sv_valid_range(e.mtu, 68, 65535)) return std::nullopt;
    // Rewriting the numbers drops leading zeros, so "01500" is stored as "1500".
    if (!e.prio.empty()) e.prio = std::to_string(std::atoi(e.prio.c_str()));
    if (!e.mtu.empty()) e.mtu = std::to_string(std::atoi(e.mtu.c_str()));
    std::optional<int> delay, age;
    // Defaults apply only to absent fields: a delay of "0" stays 0, a missing one becomes 15, and
    // "abc" rejects the entry.
    if (!number_field(entry, 4, 0, 1000, delay) || !number_field(entry, 5, 0, 1000, age))
        return std::nullopt;
    e.forward_delay = delay.value_or(15);
    e.max_age = age.value_or(20);
    return e;
}

std::optional<PortEntry> parse_port_entry(std::string_view entry) {
    PortEntry e;
    std::optional<std::string> bridge = field(entry, 0), ifname = field(entry, 1);
    if (!bridge || !ifname || !valid_ifname(*ifname)) return std::nullopt;
    e.bridge = *bridge;
    e.ifname = *ifname;
    // Tunnel entries ("EOP...") are not bridge names; the others must be.
    if (!startswith(e.bridge, "EOP") && !valid_ifname(e.bridge)) return std::nullopt;
    // Absent fields stay nullopt. "br0>eth1>>1" yields hairpin 1 and leaves prio, stp and cost
    // unset.
    if (!number_field(entry, 2, 0, 65535, e.prio) || !number_field(entry, 3, 0, 1, e.hairpin) ||
        !number_field(entry, 4, 0, 1, e.stp) || !number_field(entry, 5, 1, 65535, e.cost))
        return std::nullopt;
    return e;
}

void apply_port_settings(std::string_view bridge, std::string_view port, const PortEntry &e) {
    // The tests ask whether a field was given, not whether it is nonzero: a prio of 0 is written,
    // while an absent one leaves the port's present value alone.
    if (e.prio) br_set_port_prio(bridge, port, *e.prio);
    if (e.hairpin) br_set_port_hairpin(bridge, port, *e.hairpin);
    if (e.stp) br_set_port_stp(bridge, port, *e.stp);
    if (e.cost) br_set_path_cost(bridge, port, *e.cost);
}

std::optional<VlanEntry> parse_vlan_entry(std::string_view entry) {
    VlanEntry e;
    std::optional<std::string> ifname = field(entry, 0), vid = field(entry, 1);
    if (!ifname || !vid || !valid_ifname(*ifname) || !sv_valid_range(*vid, 0, 4094))
        return std::nullopt;
    e.ifname = *ifname;
    // Numbers are written without leading zeros, as vconfig names the device ("eth0.10").
    e.vid = std::to_string(std::atoi(vid->c_str()));
    std::string prio = field(entry, 2).value_or("0");
    if (!sv_valid_range(prio, 0, 7)) return std::nullopt;
    e.prio = std::to_string(std::atoi(prio.c_str()));
    std::string type = field(entry, 3).value_or("0");
    // The type is compared as text, so a missing field means dot1q, and something like "2" or "00"
    // becomes other, which neither start_vlantagging nor stop_vlantagging acts on.
    e.type = type == "0" ? VlanType::dot1q : type == "1" ? VlanType::dot1ad : VlanType::other;
    // The kernel would give a longer name another device's name; refuse it instead.
    e.sub = e.ifname + "." + e.vid;
    if (!valid_ifname(e.sub)) return std::nullopt;
    return e;
}

std::vector<std::string> dot1ad_add_command(const VlanEntry &e) {
    std::vector<std::string> argv = {"ip",      "link", "add",  "link",          e.ifname,
                                     "name",    e.sub,  "type", "vlan",          "proto",
                                     "802.1ad", "id",   e.vid,  "egress-qos-map"};
    // The pairs must stay last in the command, as they are the arguments of egress-qos-map. With
    // priority 3 they run from "0:3" to "7:3".
    for (int n = 0; n < 8; n++) argv.push_back(strformat("%d:%s", n, e.prio.c_str()));
    return argv;
}

// ---- bridges ---------------------------------------------------------------------------------

void start_bridging() {
    for (std::string_view entry : entries("bridges")) {
        std::optional<BridgeEntry> e = parse_bridge_entry(entry);
        if (!e) {
            skip_log("bridges");
            continue;
        }
        const std::string &name = e->name;
        // The MTU is not set on the device here, only saved as <name>_mtu.
        if (e->has_prio_field && !e->mtu.empty())
            nvram_nset(e->mtu.c_str(), "%s_mtu", name.c_str());
        br_add_bridge(name);
        br_set_stp_state(name, e->stp);
        br_set_bridge_max_age(name, e->max_age);
        br_set_bridge_forward_delay(name, e->forward_delay);
        // Without a priority in the entry the bridge keeps the one it was created with.
        if (!e->prio.empty()) br_set_bridge_prio(name, std::atoi(e->prio.c_str()));
        const char *own = nvram_nget("%s_hwaddr", name.c_str());
        // br0 takes lan_hwaddr whatever br0_hwaddr says. Another bridge uses its own setting and
        // falls back to lan_hwaddr when that is empty.
        set_hwaddr(name, name == "br0" || !*own ? nvram_safe_get("lan_hwaddr") : own);
        ifconfig(name.c_str(), IFUP_ONLY, nullptr, nullptr);
    }
    // Routes are set once, after the loop, because a route through a bridge needs that bridge to
    // exist.
    service_start("set_routes");
}

void stop_bridging() {
    for (std::string_view entry : entries("bridges")) {
        // Only the name is read here, so a bridge is still removed when another field of its entry
        // has since become malformed.
        std::optional<std::string> name = field(entry, 0);
        if (!name || !valid_ifname(*name)) {
            skip_log("bridges");
            continue;
        }
        if (!ifexists(*name)) continue;
        // The kernel refuses to delete a bridge that is up, so it has to go down first.
        ifconfig(name->c_str(), IFDOWN, nullptr, nullptr);
        br_del_bridge(*name);
    }
}

void start_bridgesif() {
    for (std::string_view entry : entries("bridgesif")) {
        std::optional<PortEntry> e = parse_port_entry(entry);
        if (!e) {
            skip_log("bridgesif");
            continue;
        }
        // Tunnel entries are well-formed but name no bridge to join, so they are passed over
        // without a log line.
        if (startswith(e->bridge, "EOP")) continue;
        br_add_interface(e->bridge, e->ifname);
        // These are attributes of a bridge port, so the interface must have joined the bridge
        // before they can be set.
        apply_port_settings(e->bridge, e->ifname, *e);
    }
}

void stop_bridgesif() {
    for (std::string_view entry : entries("bridgesif")) {
        std::optional<PortEntry> e = parse_port_entry(entry);
        if (!e) {
            skip_log("bridgesif");
            continue;
        }
        if (startswith(e->bridge, "EOP") || !ifexists(e->ifname)) continue;
        br_del_interface(e->bridge, e->ifname);
    }
}

int setportprio_main(int argc, char **argv) {
    if (argc < 3) {
        fputs("syntax: setportprio [bridge] [ifname]\n", stderr);
        return -1;
    }
    std::string_view bridge = argv[1], ifname = argv[2];
    for (std::string_view entry : entries("bridgesif")) {
        std::optional<PortEntry> e = parse_port_entry(entry);
        // The bridge comes from the command line and the entry's own bridge is not compared. If
        // several entries name the interface, they are applied in list order and the last value
        // given for a setting stays.
        if (e && e->ifname == ifname) apply_port_settings(bridge, ifname, *e);
    }
    return 0;
}

int getbridge_main(int argc, char **argv) {
    if (argc < 2) {
        fputs("syntax: getbridge [ifname]\n", stderr);
        return -1;
    }
    printf("%s\n", getBridge(argv[1]).c_str());
    return 0;
}

// ---- VLAN sub-interfaces ---------------------------------------------------------------------

void start_vlantagging() {
    std::vector<VlanEntry> vlans = vlan_entries();
    // The 802.1ad devices are created in a pass of their own before the 802.1Q ones, so a tag
    // stacked on one of them, such as eth0.100.5 on eth0.100, finds its parent whatever the list
    // order.
    for (const VlanEntry &e : vlans) {
        if (e.type != VlanType::dot1ad) continue;
        _evalpid(dot1ad_add_command(e), nullptr, 0, nullptr);
        bring_up_sub(e.sub);
    }
    for (const VlanEntry &e : vlans) {
        if (e.type != VlanType::dot1q) continue;
        // The naming scheme must be chosen before the add: the commands below address the device
        // as e.sub, and another scheme would name it differently, for example with a padded
        // number.
        eval_va("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD");
        eval_va("vconfig", "add", e.ifname, e.vid);
        for (int n = 0; n < 8; n++)
            eval_va("vconfig", "set_egress_map", e.sub, std::to_string(n), e.prio);
        bring_up_sub(e.sub);
    }
    service_start("set_routes");
}

void stop_vlantagging() {
    eval_va("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD");
    std::vector<VlanEntry> vlans = vlan_entries();
    // Removal runs in the reverse order of start_vlantagging, so stacked 802.1Q devices go before
    // the 802.1ad ones beneath them.
    for (const VlanEntry &e : vlans)
        if (e.type == VlanType::dot1q && ifexists(e.sub)) eval_va("vconfig", "rem", e.sub);
    for (const VlanEntry &e : vlans)
        if (e.type == VlanType::dot1ad && ifexists(e.sub)) eval_va("ip", "link", "delete", e.sub);
}
