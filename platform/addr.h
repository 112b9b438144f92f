// IPv4 address arithmetic and validation of address and number texts.
//
// Everything here is pure except has_gateway() and lan_address_in_use(), which read the settings
// store. Texts are parsed strictly: an address is exactly four decimal numbers 0..255 joined by
// dots, with nothing before, between or after them, so a value that passes can go into a command
// line or rule unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A decimal number (digits only, at most 10 of them) within [low, high].
bool sv_valid_range(std::string_view value, long low, long high);
// A dotted IPv4 address.
bool sv_valid_ipaddr(std::string_view value);
// A netmask: a dotted address whose bits are ones followed by zeros.
bool sv_valid_netmask(std::string_view value);
// A netmask a LAN can use: contiguous with 1 to 31 one bits (0.0.0.0 claims every address for the
// LAN, a /32 leaves the router no neighbour on it).
bool sv_valid_lan_netmask(std::string_view netmask);
// A unicast address (not in 0/8, 127/8 or 224/3) that is a host of the subnet the netmask gives:
// in a subnet of more than two addresses, neither its network nor its broadcast address.
bool sv_valid_host_address(std::string_view address, std::string_view netmask);
// An address with an optional "/0".."/32".
bool sv_valid_cidr(std::string_view value);
// A port 1..65535.
bool sv_valid_port(std::string_view value);
// One port or a range "first:last" of two ports with first <= last.
bool sv_valid_portrange(std::string_view value);

// Parse a dotted address into host order; false when the text is not one.
bool parse_ipv4(std::string_view text, uint32_t &out);
std::string ipv4_text(uint32_t address);
// Prefix length of a netmask text, counting its leading one bits; 0 when it is not an address.
int netmask_bits(std::string_view netmask);
// The octet `which` (0..3) of an address; -1 when the text is not an address.
int get_single_ip(std::string_view address, int which);
// The end of a range written as a start address and a second field: a full address stands for
// itself, a number 0..255 replaces the last octet of the start. "" when neither applies.
std::string get_complete_ip(std::string_view first, std::string_view second);
// A WAN address that can carry traffic: an address other than 0.0.0.0.
bool wanactive(std::string_view address);
// The router translates addresses for its LAN (operating mode "gateway").
bool has_gateway();

// The address and netmask the LAN bridge carries: lan_ipaddr and lan_netmask, each replaced by
// its factory value when it is unusable (and both when the pair still gives no host address),
// so the router stays reachable from the LAN. With a tag, each replacement is logged under it
// (by the setting's name; the value is never logged).
struct LanAddress {
    std::string ipaddr, netmask;
    bool factory_ipaddr = false, factory_netmask = false;
};
LanAddress lan_address_in_use(const char *log_tag = nullptr);

struct CidrBlock {
    uint32_t network;
    int bits;
};
// The CIDR blocks that together cover exactly [first, last], lowest first. Empty when
// first > last: a reversed range is refused rather than widened.
std::vector<CidrBlock> range_cidr_blocks(uint32_t first, uint32_t last);
// The same for address texts, each block written "a.b.c.d/n " (with a trailing blank). "" when
// either text is not an address or the range is reversed.
std::string range_to_cidrs(std::string_view first, std::string_view last);
