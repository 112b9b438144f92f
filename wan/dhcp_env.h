// The environment udhcpc hands its event script: every value comes from the DHCP server or
// the client, so each is checked before anything uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Longest value read at all; anything longer is refused whole.
inline constexpr size_t LEASE_VALUE_MAX = 1024;
// DNS servers kept from one lease; the rest of a longer list is cut.
inline constexpr size_t LEASE_DNS_MAX = 8;

// The lease variables, each absent when the client did not set it or its value was refused.
struct DhcpLease {
    std::optional<std::string> interface;  // a kernel interface name
    std::optional<std::string> ip;         // dotted IPv4 address
    std::optional<std::string> subnet;     // dotted IPv4 netmask
    std::optional<std::string> router;     // the first router the server named
    std::optional<std::string> dns;        // the IPv4 server addresses, blank-separated
    std::optional<std::string> domain;     // a plain name: letters, digits, "-", "_", "."
    std::optional<std::string> lease;      // seconds, decimal, 0..4294967295
};

// A refused or shortened variable and why, for the log (the value itself is never repeated).
struct LeaseProblem {
    std::string variable;
    std::string reason;
};

struct LeaseCheck {
    DhcpLease lease;
    std::vector<LeaseProblem> problems;
};

// Read the lease through get (null: unset). Trailing newlines are dropped first. A value that
// is not of its variable's form is refused; a router list keeps its first address; a DNS list
// keeps its addresses (at most LEASE_DNS_MAX) and drops every other word. Each refusal and
// each cut is listed in problems.
LeaseCheck read_lease(const std::function<const char *(const char *name)> &get);
// The same from the process environment.
LeaseCheck read_lease_env();

// An IPv4 subnet: any address in it and its netmask, host order.
struct Ipv4Subnet {
    uint32_t address;
    uint32_t netmask;
};

// Whether the addresses of a read lease can be used, given the LAN's subnet (null for a lease
// of the LAN bridge itself). The address must be a usable host address (not in 0/8, 127/8,
// multicast or reserved space, not its subnet's network or broadcast address) outside the LAN's
// subnet, and the netmask other than 0.0.0.0; address and netmask are refused together. The
// router must be a usable host address outside the LAN's subnet, other than the leased address,
// and inside the leased subnet (not its network or broadcast address), so that it is reached
// through the leased interface; what needs an address or netmask the lease lacks is not judged.
// Each refused value is cleared from the lease and listed in problems. A LAN whose address or
// netmask is 0.0.0.0 is no subnet to keep out of.
void check_lease_addresses(LeaseCheck &c, const Ipv4Subnet *lan);

// A domain or host name as the lease may carry it: 1..253 bytes of letters, digits, "-", "_"
// and ".".
bool plain_domain(std::string_view name);
