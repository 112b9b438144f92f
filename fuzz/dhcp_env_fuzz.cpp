// The udhcpc event environment: the input is a list of NAME=VALUE entries separated by NUL
// bytes, as a process environment is laid out. Whatever the peer sent, every value that is kept
// must be of its variable's form, so it can go into a setting, a command line or a file line,
// and the addresses left must be fit for the WAN: a host address outside the LAN, a gateway the
// leased interface reaches.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/addr.h"
#include "platform/net.h"
#include "platform/utils.h"
#include "wan/dhcp_env.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

bool no_control(const std::string &value) {
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

uint32_t address_of(const std::optional<std::string> &text) {
    uint32_t a = 0;
    check(text && parse_ipv4(*text, a));
    return a;
}

// Nobody's own address: 0/8, 127/8, multicast, reserved and the broadcast address.
bool host_address(uint32_t a) {
    unsigned first = a >> 24;
    return first != 0 && first != 127 && first < 224;
}

// The address checks, fed the same lease and a LAN subnet from the input (lan_ipaddr and
// lan_netmask entries, else 192.168.1.1/24; side=lan for a lease of the LAN bridge). Whatever
// is left must be usable as the WAN's address, netmask and gateway.
void check_addresses(LeaseCheck c, const std::map<std::string, std::string> &env) {
    auto entry = [&](const char *name, const char *fallback) {
        auto it = env.find(name);
        return it == env.end() ? std::string(fallback) : it->second;
    };
    Ipv4Subnet lan{0xc0a80101, 0xffffff00};
    if (!parse_ipv4(entry("lan_ipaddr", "192.168.1.1"), lan.address) ||
        !parse_ipv4(entry("lan_netmask", "255.255.255.0"), lan.netmask))
        lan = {0xc0a80101, 0xffffff00};
    bool lan_side = entry("side", "") == "lan";
    const DhcpLease before = c.lease;
    size_t earlier = c.problems.size();
    check_lease_addresses(c, lan_side ? nullptr : &lan);
    const DhcpLease &l = c.lease;

    // Only refusals: nothing is added or changed, and each refusal is said.
    for (const auto field : {&DhcpLease::ip, &DhcpLease::subnet, &DhcpLease::router}) {
        if (l.*field) check(l.*field == before.*field);
        if (before.*field && !(l.*field)) check(c.problems.size() > earlier);
    }
    check(l.interface == before.interface && l.dns == before.dns && l.domain == before.domain &&
          l.lease == before.lease);
    for (size_t i = earlier; i < c.problems.size(); i++)
        check(env.count(c.problems[i].variable) == 1);
    // Address and netmask stand or fall together.
    check((bool(l.ip) == bool(before.ip) && bool(l.subnet) == bool(before.subnet)) ||
          (!l.ip && !l.subnet));

    bool lan_known = !lan_side && lan.address && lan.netmask;
    auto in_lan = [&](uint32_t a) { return lan_known && ((a ^ lan.address) & lan.netmask) == 0; };
    uint32_t ip = 0, mask = 0;
    if (l.subnet) {
        mask = address_of(l.subnet);
        check(mask != 0);
    }
    if (l.ip) {
        ip = address_of(l.ip);
        check(host_address(ip) && !in_lan(ip));
        if (l.subnet && mask < 0xfffffffe) check((ip & ~mask) != 0 && (ip & ~mask) != ~mask);
    }
    if (l.router) {
        uint32_t router = address_of(l.router);
        check(host_address(router) && !in_lan(router));
        if (l.ip) check(router != ip);
        if (l.ip && l.subnet) {
            check(((router ^ ip) & mask) == 0);
            if (mask < 0xfffffffe) check((router & ~mask) != 0 && (router & ~mask) != ~mask);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    std::map<std::string, std::string> env;
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    while (!rest.empty()) {
        size_t end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        size_t eq = entry.find('=');
        if (eq != std::string_view::npos)
            env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    LeaseCheck c = read_lease([&](const char *name) -> const char * {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    const DhcpLease &l = c.lease;
    for (const auto *v : {&l.interface, &l.ip, &l.subnet, &l.router, &l.dns, &l.domain, &l.lease})
        if (*v) check(no_control(**v) && (*v)->size() <= LEASE_VALUE_MAX);
    if (l.interface) check(valid_ifname(*l.interface));
    if (l.ip) check(sv_valid_ipaddr(*l.ip));
    if (l.subnet) check(sv_valid_netmask(*l.subnet));
    if (l.router) check(sv_valid_ipaddr(*l.router));
    if (l.domain) check(plain_domain(*l.domain));
    if (l.lease) check(sv_valid_range(*l.lease, 0, 4294967295L));
    if (l.dns) {
        auto words = split_words(*l.dns);
        check(words.size() <= LEASE_DNS_MAX);
        std::string joined;
        for (auto w : words) {
            check(sv_valid_ipaddr(w));
            strspcattach(joined, w);
        }
        check(joined == *l.dns);
    }
    // A variable the client did not set is never reported, nor is one that was kept whole.
    for (const LeaseProblem &p : c.problems) check(env.count(p.variable) == 1);

    check_addresses(c, env);
    return 0;
}
