// Interface names, MAC texts and address texts of the network layer (pure functions).
#include <gtest/gtest.h>

#include <string>

#include "platform/net.h"

namespace {

// Pins the text rules for interface names, MACs and netmasks with tables of inputs and expected
// results. Parsed MAC bytes come back as upper-case text, and the stepping functions edit the
// string they are given and report success. Bad input is signalled by each function's own marker:
// false, -1 or an empty text.
TEST(NetText, InterfaceNames) {
    struct Case {
        const char *name;
        bool valid;
    } cases[] = {
        {"br0", true},
        {"wlan0.sta1", true},
        {"abcdefghijklmno", true},
        {"abcdefghijklmnop", false},  // 16 bytes: longer than the kernel holds
        {"", false},
        {".", false},
        {"..", false},
        {"../../etc", false},
        {"a/b", false},
        {"eth0:0", false},
        {"a b", false},
        {"a\nb", false},
        {"a\tb", false},
        {"\x7f", false},
        {"br-lan", true},
        {"tun_1", true},
        {"a;b", false},
        {"$(x)", false},
        {"a`b", false},
        {"-a", false},
    };
    for (const Case &c : cases) EXPECT_EQ(valid_ifname(c.name), c.valid) << c.name;
}

TEST(NetText, MacParsingNormalisesCase) {
    unsigned char b[6];
    ASSERT_TRUE(parse_mac("0a:1B:2c:3D:4e:5F", b));
    EXPECT_EQ(mac_text(b), "0A:1B:2C:3D:4E:5F");
    // The last two have the usual 17 characters, so a length check alone would let them through:
    // one has its digits wrongly grouped, the other a space where a digit belongs.
    for (const char *bad : {"", "00:11:22:33:44", "00:11:22:33:44:55:66", "00-11-22-33-44-55",
                            "0g:11:22:33:44:55", "001:1:22:33:44:55", " 0:11:22:33:44:55"})
        EXPECT_FALSE(parse_mac(bad, b)) << bad;
}

TEST(NetText, MacStepCarriesInsideTheDevicePart) {
    struct Case {
        const char *in;
        int delta;
        const char *out;
    } cases[] = {
        {"00:11:22:33:44:55", 1, "00:11:22:33:44:56"},
        {"00:11:22:33:44:ff", 1, "00:11:22:33:45:00"},
        {"00:11:22:ff:ff:ff", 1, "00:11:22:00:00:00"},  // the maker prefix never changes
        {"00:11:22:33:45:00", -1, "00:11:22:33:44:FF"},
        {"00:11:22:00:00:00", -1, "00:11:22:FF:FF:FF"},
    };
    for (const Case &c : cases) {
        std::string mac = c.in;
        // Only the sign of delta counts; it picks the function, and both step by one.
        EXPECT_TRUE(c.delta > 0 ? MAC_ADD(mac) : MAC_SUB(mac));
        EXPECT_EQ(mac, c.out) << c.in;
    }
    std::string bad = "not a mac";
    EXPECT_FALSE(MAC_ADD(bad));
    EXPECT_EQ(bad, "not a mac");
}

TEST(NetText, NetmaskPrefixAndBroadcast) {
    struct Case {
        const char *mask;
        int bits;
    } cases[] = {
        {"255.255.255.0", 24}, {"255.255.255.255", 32}, {"0.0.0.0", 0}, {"255.255.128.0", 17},
        {"255.0.255.0", -1},   {"255.255.255", -1},     {"", -1},       {"24", -1}};
    for (const Case &c : cases) EXPECT_EQ(getmask(c.mask), c.bits) << c.mask;

    EXPECT_EQ(get_broadcast("192.168.1.1", "255.255.255.0"), "192.168.1.255");
    // The mask byte 240 leaves the low four bits of the third byte to the host: 2 with those bits
    // set is 15, and the last byte becomes 255.
    EXPECT_EQ(get_broadcast("10.1.2.3", "255.255.240.0"), "10.1.15.255");
    EXPECT_EQ(get_broadcast("10.1.2.3", "255.0.255.0"), "");
    EXPECT_EQ(get_broadcast("10.1.2", "255.255.255.0"), "");
}

}  // namespace
