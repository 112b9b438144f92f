// Address arithmetic and the value checks that guard every rule built from settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/addr.h"

namespace {

TEST(FirewallAddr, TextChecks) {
    struct Case {
        const char *text;
        bool ipaddr, netmask, cidr, port, portrange;
    };
    const Case cases[] = {
        {"192.168.1.1", true, false, true, false, false},
        {"255.255.255.0", true, true, true, false, false},
        {"0.0.0.0", true, true, true, false, false},
        {"255.255.0.255", true, false, true, false, false},
        {"10.0.0.0/8", false, false, true, false, false},
        {"10.0.0.0/33", false, false, false, false, false},
        {"1.2.3", false, false, false, false, false},
        {"1.2.3.4.5", false, false, false, false, false},
        {"1.2.3.256", false, false, false, false, false},
        {"01.2.3.4", true, false, true, false, false},
        {"1.2.3.4 ", false, false, false, false, false},
        {"1.2.3.4\n", false, false, false, false, false},
        {"1..3.4", false, false, false, false, false},
        {"80", false, false, false, true, true},
        {"65535", false, false, false, true, true},
        {"65536", false, false, false, false, false},
        {"0", false, false, false, false, false},
        {"-1", false, false, false, false, false},
        {"+80", false, false, false, false, false},
        {"80:90", false, false, false, false, true},
        {"90:80", false, false, false, false, false},
        {"80:", false, false, false, false, false},
        {"", false, false, false, false, false},
    };
    for (const Case &c : cases) {
        // Names the failing row, since the expectations below are the same source lines for every
        // case.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sv_valid_ipaddr(c.text), c.ipaddr);
        EXPECT_EQ(sv_valid_netmask(c.text), c.netmask);
        EXPECT_EQ(sv_valid_cidr(c.text), c.cidr);
        EXPECT_EQ(sv_valid_port(c.text), c.port);
        EXPECT_EQ(sv_valid_portrange(c.text), c.portrange);
    }
    EXPECT_TRUE(sv_valid_range("254", 1, 254));
    // The text exceeds 32 bits. Cut to 32 bits it would become 1215752191, which lies inside the
    // range, so a wrapping parse would wrongly accept it.
    EXPECT_FALSE(sv_valid_range("99999999999", 0, 2147483647));
}

TEST(FirewallAddr, Arithmetic) {
    EXPECT_EQ(netmask_bits("255.255.255.0"), 24);
    EXPECT_EQ(netmask_bits("255.255.255.255"), 32);
    EXPECT_EQ(netmask_bits("0.0.0.0"), 0);
    // Octets are indexed from the left starting at 0, and -1 marks text that is not an address.
    EXPECT_EQ(get_single_ip("192.168.1.77", 3), 77);
    EXPECT_EQ(get_single_ip("192.168.1.77", 0), 192);
    EXPECT_EQ(get_single_ip("x", 3), -1);
    // The second argument may be a last octet, which replaces that of the first address, or a full
    // address, which is returned as is.
    EXPECT_EQ(get_complete_ip("192.168.5.10", "20"), "192.168.5.20");
    EXPECT_EQ(get_complete_ip("192.168.5.10", "10.0.0.1"), "10.0.0.1");
    EXPECT_EQ(get_complete_ip("192.168.5.10", "300"), "");
    EXPECT_TRUE(wanactive("203.0.113.2"));
    EXPECT_FALSE(wanactive("0.0.0.0"));
    EXPECT_FALSE(wanactive("xxx.xxx.xxx.xxx"));
}

TEST(FirewallAddr, RangeToCidrs) {
    // Each block is limited by alignment and by what remains: 10 is only 2-aligned, so /31; 16
    // could start a /28, but five addresses remain, so /30, leaving 20 as a /32. Every block is
    // followed by a space, the last included.
    EXPECT_EQ(range_to_cidrs("192.168.1.10", "192.168.1.20"),
              "192.168.1.10/31 192.168.1.12/30 192.168.1.16/30 192.168.1.20/32 ");
    EXPECT_EQ(range_to_cidrs("192.168.1.20", "192.168.1.30"),
              "192.168.1.20/30 192.168.1.24/30 192.168.1.28/31 192.168.1.30/32 ");
    EXPECT_EQ(range_to_cidrs("0.0.0.0", "255.255.255.255"), "0.0.0.0/0 ");
    EXPECT_EQ(range_to_cidrs("10.0.0.0", "10.255.255.255"), "10.0.0.0/8 ");
    EXPECT_EQ(range_to_cidrs("1.2.3.4", "1.2.3.4"), "1.2.3.4/32 ");
    EXPECT_EQ(range_to_cidrs("1.2.3.5", "1.2.3.4"), "") << "a reversed range is refused";
    EXPECT_EQ(range_to_cidrs("1.2.3", "1.2.3.4"), "");
}

// The blocks cover exactly the range, without overlap, for ranges of every shape.
TEST(FirewallAddr, RangeBlocksCoverExactly) {
    // The fixed seed gives the same ranges on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<std::pair<uint32_t, uint32_t>> ranges = {
        {0, 0}, {0, 0xffffffffu}, {1, 0xfffffffeu}, {0x7fffffffu, 0x80000000u}, {5, 6}, {6, 7}};
    for (int i = 0; i < 2000; i++) {
        // The random shift of 0 to 31 bits mixes tiny spans with huge ones.
        uint32_t a = rng(), span = rng() >> (rng() % 32);
        // Unsigned addition wraps, so a sum below a means overflow: 0xfffffff0 + 0x20 gives 0x10,
        // and the end is clamped to 0xffffffff.
        uint32_t b = a + span < a ? 0xffffffffu : a + span;
        ranges.push_back({a, b});
    }
    for (auto [first, last] : ranges) {
        SCOPED_TRACE(std::to_string(first) + "-" + std::to_string(last));
        // Needs 64 bits because it reaches 2^32 once a block ends at the top address.
        uint64_t next = first;
        for (const CidrBlock &b : range_cidr_blocks(first, last)) {
            uint64_t size = uint64_t{1} << (32 - b.bits);
            ASSERT_EQ(b.network % size, 0u) << "block not aligned";
            ASSERT_EQ(b.network, next) << "gap or overlap";
            next += size;
        }
        // Catches a list that stops short or is empty, which the checks inside the loop would let
        // through.
        EXPECT_EQ(next, uint64_t{last} + 1);
    }
}

}  // namespace
