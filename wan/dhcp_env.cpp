// Checks of the udhcpc event environment.
#include "wan/dhcp_env.h"

#include <cctype>
#include <cstdlib>

#include "platform/addr.h"
#include "platform/net.h"
#include "platform/utils.h"

namespace {

using Check = bool (*)(std::string_view);

bool check_interface(std::string_view v) { return valid_ifname(v); }
bool check_address(std::string_view v) { return sv_valid_ipaddr(v); }
bool check_netmask(std::string_view v) { return sv_valid_netmask(v); }
bool check_lease(std::string_view v) { return sv_valid_range(v, 0, 4294967295L); }

// Variables that hold exactly one value of a fixed form.
struct SingleValue {
    const char *name;
    std::optional<std::string> DhcpLease::*field;
    Check check;
    const char *reason;
};
constexpr SingleValue SINGLE_VALUES[] = {
    {"interface", &DhcpLease::interface, check_interface, "not an interface name"},
    {"ip", &DhcpLease::ip, check_address, "not an IPv4 address"},
    {"subnet", &DhcpLease::subnet, check_netmask, "not a netmask"},
    {"domain", &DhcpLease::domain, plain_domain, "not a plain domain name"},
    {"lease", &DhcpLease::lease, check_lease, "not a number of seconds"},
};

constexpr std::string_view LIST_BLANKS = " \t";

// Address blocks that are never a host's own address: "this network", loopback, multicast and
// the reserved block with the limited broadcast address.
struct Block {
    uint32_t network;
    uint32_t netmask;
};
constexpr Block NOT_HOST_BLOCKS[] = {
    {0x00000000, 0xff000000},  // 0.0.0.0/8
    {0x7f000000, 0xff000000},  // 127.0.0.0/8
    {0xe0000000, 0xf0000000},  // 224.0.0.0/4
    {0xf0000000, 0xf0000000},  // 240.0.0.0/4, 255.255.255.255 included
};

bool in_subnet(uint32_t address, uint32_t network, uint32_t netmask) {
    return ((address ^ network) & netmask) == 0;
}

bool usable_host(uint32_t address) {
    for (const Block &b : NOT_HOST_BLOCKS)
        if (in_subnet(address, b.network, b.netmask)) return false;
    return true;
}

// A /31 has no network or broadcast address (both are hosts) and a /32 is one host.
bool network_or_broadcast(uint32_t address, uint32_t netmask) {
    uint32_t host = address & ~netmask;
    return netmask < 0xfffffffe && (host == 0 || host == ~netmask);
}

bool in_lan(uint32_t address, const Ipv4Subnet *lan) {
    return lan && lan->netmask && lan->address && in_subnet(address, lan->address, lan->netmask);
}

// Why the leased address cannot be used; null when it can. Without its netmask only what the
// address alone shows is judged.
const char *address_refusal(uint32_t ip, const uint32_t *netmask, const Ipv4Subnet *lan) {
    if (!usable_host(ip)) return "not a usable host address";
    if (netmask && network_or_broadcast(ip, *netmask))
        return "the network or broadcast address of its subnet";
    if (in_lan(ip, lan)) return "in the LAN's subnet";
    return nullptr;
}

// The same for the router, against the leased address and netmask where the lease has them.
const char *router_refusal(uint32_t router, const uint32_t *ip, const uint32_t *netmask,
                           const Ipv4Subnet *lan) {
    if (!usable_host(router)) return "not a usable host address";
    if (ip && router == *ip) return "the leased address itself";
    if (ip && netmask) {
        if (!in_subnet(router, *ip, *netmask)) return "outside the leased subnet";
        if (network_or_broadcast(router, *netmask))
            return "the network or broadcast address of the leased subnet";
    }
    if (in_lan(router, lan)) return "in the LAN's subnet";
    return nullptr;
}

}  // namespace

bool plain_domain(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

LeaseCheck read_lease(const std::function<const char *(const char *name)> &get) {
    LeaseCheck out;
    auto problem = [&](const char *name, const char *reason) {
        out.problems.push_back({name, reason});
    };
    // The raw text of a variable, or nullopt when unset or too long to be anything we use.
    auto raw = [&](const char *name) -> std::optional<std::string> {
        const char *value = get(name);
        if (!value) return std::nullopt;
        std::string text(value);
        if (text.size() > LEASE_VALUE_MAX) {
            problem(name, "too long");
            return std::nullopt;
        }
        chomp(text);
        return text;
    };

    for (const SingleValue &v : SINGLE_VALUES) {
        std::optional<std::string> text = raw(v.name);
        if (!text) continue;
        if (v.check(*text))
            out.lease.*v.field = std::move(*text);
        else
            problem(v.name, v.reason);
    }

    // Several routers come blank-separated; the WAN has one gateway.
    if (std::optional<std::string> text = raw("router")) {
        std::vector<std::string_view> words = split_words(*text, LIST_BLANKS);
        if (!words.empty() && sv_valid_ipaddr(words[0])) {
            out.lease.router = std::string(words[0]);
            if (words.size() > 1) problem("router", "more than one router, the first one kept");
        } else {
            problem("router", "not an IPv4 address");
        }
    }

    if (std::optional<std::string> text = raw("dns")) {
        std::string kept;
        size_t count = 0;
        bool dropped = false, cut = false;
        for (std::string_view word : split_words(*text, LIST_BLANKS)) {
            if (!sv_valid_ipaddr(word)) {
                dropped = true;
            } else if (count == LEASE_DNS_MAX) {
                cut = true;
            } else {
                strspcattach(kept, word);
                count++;
            }
        }
        if (dropped) problem("dns", "words that are not IPv4 addresses dropped");
        if (cut) problem("dns", "more servers than are kept, the list cut");
        // An empty list is a value too: the server names no DNS server.
        if (!dropped || count) out.lease.dns = std::move(kept);
    }
    return out;
}

void check_lease_addresses(LeaseCheck &c, const Ipv4Subnet *lan) {
    DhcpLease &l = c.lease;
    auto refuse = [&](const char *variable, const char *why) {
        c.problems.push_back({variable, why});
    };
    uint32_t ip = 0, netmask = 0, router = 0;
    bool have_ip = l.ip && parse_ipv4(*l.ip, ip);
    bool have_mask = l.subnet && parse_ipv4(*l.subnet, netmask);
    bool refused = false;
    if (have_mask && netmask == 0) {
        refuse("subnet", "netmask 0.0.0.0");
        refused = true;
    } else if (have_ip) {
        if (const char *why = address_refusal(ip, have_mask ? &netmask : nullptr, lan)) {
            refuse("ip", why);
            refused = true;
        }
    }
    // Address and netmask are applied together: one refused takes the other with it.
    if (refused) {
        l.ip.reset();
        l.subnet.reset();
        have_ip = have_mask = false;
    }
    if (!l.router) return;
    const char *why = !parse_ipv4(*l.router, router)
                          ? "not an IPv4 address"
                          : router_refusal(router, have_ip ? &ip : nullptr,
                                           have_mask ? &netmask : nullptr, lan);
    if (why) {
        refuse("router", why);
        l.router.reset();
    }
}

LeaseCheck read_lease_env() {
    return read_lease([](const char *name) -> const char * { return std::getenv(name); });
}
