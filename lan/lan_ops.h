// LAN operations the LAN's files share besides the registry's, and the readers of the bridge,
// bridge-port and VLAN list entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- LAN bring-up ----------------------------------------------------------------------------
// Join a LAN member to its bridge, or give a routed member (<ifname>_bridged not 1) its own
// MTU, queue length, MAC and address.
void attach_lan_interface(std::string_view ifname);
// Settle lan_hwaddr / et0macaddr and give the bridge the LAN MAC.
void set_lan_hwaddr(std::string_view bridge);

// ---- list entries ----------------------------------------------------------------------------
// Fields are split by getentrybyidx (">", "<", ":" or ","); an empty field counts as absent.
// An entry with a missing required field or a malformed one reads as nullopt: callers skip it
// and go on with the next.

// `bridges`: name>stp>priority>mtu>forward delay>max age
struct BridgeEntry {
    std::string name;
    bool stp = true;              // stp field other than "Off"
    bool has_prio_field = false;  // a priority field exists (possibly empty)
    std::string prio;             // "" when not given
    std::string mtu;              // "" when not given
    int forward_delay = 15;
    int max_age = 20;
};
std::optional<BridgeEntry> parse_bridge_entry(std::string_view entry);

// `bridgesif`: bridge>ifname>prio>hairpin>stp>cost
struct PortEntry {
    std::string bridge, ifname;
    std::optional<int> prio, hairpin, stp, cost;
};
std::optional<PortEntry> parse_port_entry(std::string_view entry);
// Set the entry's optional port settings, in the order prio, hairpin, stp, cost, on the port
// `port` of `bridge`.
void apply_port_settings(std::string_view bridge, std::string_view port, const PortEntry &e);

// `vlan_tags`: ifname>vid>prio>type; the sub-interface is <ifname>.<vid>
enum class VlanType { dot1q, dot1ad, other };
struct VlanEntry {
    std::string ifname, vid, prio, sub;
    VlanType type = VlanType::dot1q;
};
std::optional<VlanEntry> parse_vlan_entry(std::string_view entry);
// The command that creates an 802.1ad sub-interface, every priority mapped to the entry's.
std::vector<std::string> dot1ad_add_command(const VlanEntry &e);
