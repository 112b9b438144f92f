// Static routes and policy rules: the operations other subsystems call besides the registry's
// start_set_routes, and the readers of the route and rule entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Run `ip rule <verb> <selector>` for every entry of a pbr_rule-format list (blank-separated);
// for "add" the same rule is deleted first so repeated calls do not pile up copies.
void apply_policy_rules(const char *verb, std::string_view list);
// `ifconfig <name> up` for every blank-separated name that is not a mac80211 radio, then the
// routes again; nothing at all for an empty list.
void reup_shaped_interfaces(std::string_view names);

// A static_route entry: dest:netmask:gateway:metric:ifname:name:flags:src:scope:table:mtu:advmss
// (any of "><:," separates). nullopt when one of the first five fields is missing or a field is
// malformed.
struct StaticRoute {
    std::string destination, gateway;  // gateway "0.0.0.0" = none
    int prefix = 0;
    bool table_flag = false;
    std::vector<std::string> command;  // ip route add to <dest>/<prefix> ...
};
std::optional<StaticRoute> parse_static_route(std::string_view entry);

// The selector words of a pbr_rule entry (flags in hexadecimal first); empty when no flagged
// field is present; nullopt when the entry is malformed.
std::optional<std::vector<std::string>> policy_rule_selector(std::string_view entry);
