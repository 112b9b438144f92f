// IPv4 address arithmetic and validation of address and number texts.
#include "platform/addr.h"

#include "platform/nvram.h"
#include "platform/utils.h"

namespace {

// A run of 1..max_digits decimal digits; value in out.
bool parse_number(std::string_view text, size_t max_digits, unsigned long &out) {
    // The length limit counts leading zeros too, so "0080" fails where three digits are allowed.
    // On failure out keeps its old value.
    if (text.empty() || text.size() > max_digits) return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    out = v;
    return true;
}

// The factory value of a setting; "" when the table has none.
std::string factory_value(std::string_view name) {
    const nvram_tuple *table = load_defaults();
    // The value is copied into a string because the table is released before the return.
    std::string value;
    for (const nvram_tuple *t = table; t && t->name; t++)
        if (name == t->name) value = t->value;
    free_defaults(table);
    return value;
}

// Zero bits is a case of its own, since shifting a 32-bit value by 32 is undefined. 24 bits give
// 0xffffff00.
uint32_t block_mask(int bits) { return bits <= 0 ? 0 : ~uint32_t{0} << (32 - bits); }

// Appends, in ascending order, the CIDR blocks that exactly cover p to q, where p must not exceed
// q. A range that is no single block is split where the two ends first differ, and each half is
// solved alone. Taking last octets, 1 to 6 splits into 1-3 and 4-6 and gives 1/32, 2/31, 4/31 and
// 6/32.
void cover(uint32_t p, uint32_t q, std::vector<CidrBlock> &out) {
    // Equal ends must be handled before the next step, because __builtin_clz is undefined for
    // zero.
    if (p == q) {
        out.push_back({p, 32});
        return;
    }
    int n = __builtin_clz(p ^ q);  // leading bits p and q share
    if (n == 31) {
        out.push_back({p, 31});
        return;
    }
    uint32_t mask = block_mask(n);
    // The range is one whole block when p has only zeros and q only ones after the shared bits.
    if ((p & ~mask) == 0 && (q | mask) == ~uint32_t{0}) {
        out.push_back({p, n});
        return;
    }
    uint32_t half = block_mask(n + 1);
    uint32_t b1 = p | ~half;  // broadcast of p's (n+1)-bit block
    uint32_t n2 = q & half;   // network of q's (n+1)-bit block
    // When p is the last address of its half, only that address is needed; when it is the first,
    // the whole half is. Otherwise the recursion goes on with ends that share more bits, so it
    // must finish.
    if (p == b1)
        out.push_back({p, 32});
    else if ((p & ~half) == 0)
        out.push_back({p, n + 1});
    else
        cover(p, b1, out);
    if (q == n2)
        out.push_back({q, 32});
    else if ((q | half) == ~uint32_t{0})
        out.push_back({n2, n + 1});
    else
        cover(n2, q, out);
}

}  // namespace

bool sv_valid_range(std::string_view value, long low, long high) {
    unsigned long v;
    if (!parse_number(value, 10, v)) return false;
    // The signed comparison keeps a negative low from turning into a huge unsigned number.
    return static_cast<long long>(v) >= low && static_cast<long long>(v) <= high;
}

bool parse_ipv4(std::string_view text, uint32_t &out) {
    uint32_t address = 0;
    for (int i = 0; i < 4; i++) {
        // The last octet takes all remaining text, so in "1.2.3.4.5" it is "4.5" and fails as a
        // number.
        size_t dot = i < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return false;
        unsigned long octet;
        if (!parse_number(text.substr(0, dot), 3, octet) || octet > 255) return false;
        address = address << 8 | static_cast<uint32_t>(octet);
        text.remove_prefix(i < 3 ? dot + 1 : dot);
    }
    if (!text.empty()) return false;
    out = address;
    return true;
}

std::string ipv4_text(uint32_t a) {
    return strformat("%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

bool sv_valid_ipaddr(std::string_view value) {
    uint32_t a;
    return parse_ipv4(value, a);
}

bool sv_valid_netmask(std::string_view value) {
    uint32_t m;
    if (!parse_ipv4(value, m)) return false;
    // For a /24 the inverted mask is 0xff, and 0xff & 0x100 is 0. A mask with a gap, such as
    // 0xff00ff00, leaves 0x00ff0000 and fails. Masks of all zeros and all ones both pass.
    return (~m & (~m + 1)) == 0;  // the zero bits are one trailing run
}

bool sv_valid_lan_netmask(std::string_view netmask) {
    // Unreadable text gives 0 bits. The bounds also refuse /0 and /32, which the general netmask
    // check accepts.
    int bits = netmask_bits(netmask);
    return sv_valid_netmask(netmask) && bits >= 1 && bits <= 31;
}

bool sv_valid_host_address(std::string_view address, std::string_view netmask) {
    uint32_t a, m;
    if (!parse_ipv4(address, a) || !sv_valid_netmask(netmask) || !parse_ipv4(netmask, m))
        return false;
    uint8_t first = a >> 24;
    // These ranges are "this network", loopback, and multicast with the reserved block above it.
    if (first == 0 || first == 127 || first >= 224) return false;
    // Blocks of one or two addresses set none aside for network or broadcast, so the host-bit test
    // below would wrongly refuse them.
    if (netmask_bits(netmask) >= 31) return true;
    return (a & ~m) != 0 && (a & ~m) != ~m;
}

bool sv_valid_cidr(std::string_view value) {
    size_t slash = value.find('/');
    if (slash == std::string_view::npos) return sv_valid_ipaddr(value);
    return sv_valid_ipaddr(value.substr(0, slash)) &&
           sv_valid_range(value.substr(slash + 1), 0, 32);
}

bool sv_valid_port(std::string_view value) { return sv_valid_range(value, 1, 65535); }

bool sv_valid_portrange(std::string_view value) {
    size_t colon = value.find(':');
    if (colon == std::string_view::npos) return sv_valid_port(value);
    std::string_view a = value.substr(0, colon), b = value.substr(colon + 1);
    unsigned long x, y;
    // Equal ends form a range of one port; "90:80" fails because the order is reversed.
    return sv_valid_port(a) && sv_valid_port(b) && parse_number(a, 5, x) && parse_number(b, 5, y) &&
           x <= y;
}

int netmask_bits(std::string_view netmask) {
    uint32_t m;
    if (!parse_ipv4(netmask, m)) return 0;
    // Only the leading ones are counted, so a mask with a gap still gives a number; callers that
    // need a proper mask must also ask sv_valid_netmask. All ones is split off because
    // __builtin_clz(0) is undefined.
    return ~m == 0 ? 32 : __builtin_clz(~m);
}

int get_single_ip(std::string_view address, int which) {
    uint32_t a;
    if (which < 0 || which > 3 || !parse_ipv4(address, a)) return -1;
    // Index 0 is the leftmost octet, shifted down by 24 bits, and index 3 the rightmost.
    return static_cast<int>((a >> (8 * (3 - which))) & 255);
}

std::string get_complete_ip(std::string_view first, std::string_view second) {
    // A complete second address is returned as it stands. Otherwise it must be a last octet: "50"
    // replaces the final octet of first and keeps the other three.
    if (sv_valid_ipaddr(second)) return std::string(second);
    uint32_t a;
    if (!parse_ipv4(first, a) || !sv_valid_range(second, 0, 255)) return "";
    return ipv4_text((a & 0xffffff00u) | static_cast<uint32_t>(std::stoul(std::string(second))));
}

bool wanactive(std::string_view address) {
    uint32_t a;
    return parse_ipv4(address, a) && a != 0;
}

bool has_gateway() { return nvram_match("wk_mode", "gateway"); }

LanAddress lan_address_in_use(const char *log_tag) {
    LanAddress lan{nvram_safe_get("lan_ipaddr"), nvram_safe_get("lan_netmask")};
    // The netmask is settled first because the address is judged against it.
    if (!sv_valid_lan_netmask(lan.netmask)) {
        lan.netmask = factory_value("lan_netmask");
        lan.factory_netmask = true;
    }
    if (!sv_valid_host_address(lan.ipaddr, lan.netmask)) {
        lan.ipaddr = factory_value("lan_ipaddr");
        lan.factory_ipaddr = true;
        // The factory address may be no host of the user's subnet (a /31 elsewhere).
        if (!sv_valid_host_address(lan.ipaddr, lan.netmask)) {
            lan.netmask = factory_value("lan_netmask");
            lan.factory_netmask = true;
        }
    }
    if (log_tag && lan.factory_ipaddr)
        qx_error(log_tag, "lan_ipaddr is not a host address of the LAN, using the factory %s",
                 lan.ipaddr.c_str());
    if (log_tag && lan.factory_netmask)
        qx_error(log_tag, "lan_netmask is not a usable LAN netmask, using the factory %s",
                 lan.netmask.c_str());
    return lan;
}

std::vector<CidrBlock> range_cidr_blocks(uint32_t first, uint32_t last) {
    std::vector<CidrBlock> out;
    // A reversed range gives an empty list, which also keeps the p <= q condition that cover
    // relies on.
    if (first <= last) cover(first, last, out);
    return out;
}

std::string range_to_cidrs(std::string_view first, std::string_view last) {
    uint32_t p, q;
    if (!parse_ipv4(first, p) || !parse_ipv4(last, q)) return "";
    std::string text;
    // Each block is followed by a space, the last one too. Unreadable ends and a reversed range
    // both give an empty text.
    for (const CidrBlock &b : range_cidr_blocks(p, q))
        text += ipv4_text(b.network) + "/" + std::to_string(b.bits) + " ";
    return text;
}
