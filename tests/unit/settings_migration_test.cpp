// Settings written by older firmware: the list rewrites one by one, then a whole store of an old
// layout through the boot's clean-up and migrations, on a store in a temporary folder.
#include <gtest/gtest.h>

#include "tests/unit/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "platform/nvram.h"
#include "platform/utils.h"
#include "system/system.h"

namespace {

namespace fs = std::filesystem;

// Pins the exact text of each list rewrite, then checks that one boot applies them together. The
// first tests feed strings from tables straight to the rewrite functions, so a failure names the
// input that broke. The OldLayout tests instead fill an empty store with nvram_set, call
// start_nvram once and read the results back. Settings must be in the store before start_nvram
// runs, because what it finds there, such as nvram_ver, decides whether anything is migrated.
TEST(QosLists, MacEntries) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"00:11:22:33:44:55 100 200 laptop 1 2 |", "00:11:22:33:44:55 100 200 laptop 1 2 |"},
        // One or two numbers short: filled with 0.
        {"aa 1 2 phone 5 |", "aa 1 2 phone 5 0 |"},
        {"aa 1 2 phone |", "aa 1 2 phone 0 0 |"},
        {"aa 1 2 phone|bb 3 4 tv|", "aa 1 2 phone 0 0 | bb 3 4 tv 0 0 |"},
        // Entries of the router's own daemons go.
        {"aa 1 2 hostapd 1 2 | bb 1 2 pppd | cc 1 2 pc 1 2 |", "cc 1 2 pc 1 2 |"},
        // A short entry never takes a word of the next one, nor stops the rest.
        {"aa 1 | bb 3 4 tv |", "aa 1 | bb 3 4 tv 0 0 |"},
        {"aa 1 2 3 4 5 6 7 | bb 1 2 x 1 2 |", "aa 1 2 3 4 5 6 7 | bb 1 2 x 1 2 |"},
        // Over-long words are not cut into two.
        {"0123456789012345678901234567890123456789 1 2 x | bb 1 2 y |",
         "0123456789012345678901234567890123456789 1 2 x | bb 1 2 y 0 0 |"},
        // Blanks in between are tidied; an unterminated tail is kept as it is.
        {"  aa   1 2 x 1 2   |  | bb 1 2 y", "aa 1 2 x 1 2 | bb 1 2 y"},
        {"", ""},
        {"|||", ""},
    };
    // The 6 is the word count of a full entry and true switches on the dropping of daemon entries.
    // "aa 1 2 phone |" has four words and gains two zeros; "aa 1 |" is four words short, and eight
    // words are too many, so both come back as they were.
    for (const Case &c : cases) EXPECT_EQ(rewrite_qos_list(c.in, 6, true), c.out) << c.in;
}

// These entries carry no name word, so a full one has five words: three words gain two zeros and
// four gain one.
TEST(QosLists, AddressEntries) {
    EXPECT_EQ(rewrite_qos_list("10.0.0.1 1 2 |", 5, false), "10.0.0.1 1 2 0 0 |");
    EXPECT_EQ(rewrite_qos_list("10.0.0.1 1 2 3 |", 5, false), "10.0.0.1 1 2 3 0 |");
    EXPECT_EQ(rewrite_qos_list("10.0.0.0/8 1 2 3 4 |", 5, false), "10.0.0.0/8 1 2 3 4 |");
    // No daemon entries are dropped from the address list.
    EXPECT_EQ(rewrite_qos_list("10.0.0.1 1 2 pppd |", 5, false), "10.0.0.1 1 2 pppd 0 |");
    // Two words are three short of five, more than the two a rewrite fills in, so the entry is
    // kept unchanged instead of being padded with guesses.
    EXPECT_EQ(rewrite_qos_list("10.0.0.1 1 |", 5, false), "10.0.0.1 1 |");
}

// A name counts when "ath" stands at the start or right after "bat_", is followed by digits with
// an optional ".digits", and then an underscore. Only the prefix changes: ath12.3_mode keeps its
// 12.3.
TEST(RadioNames, SettingNames) {
    EXPECT_EQ(renamed_radio_setting("ath0_ssid"), "wlan0_ssid");
    EXPECT_EQ(renamed_radio_setting("ath12.3_mode"), "wlan12.3_mode");
    EXPECT_EQ(renamed_radio_setting("bat_ath1_enable"), "bat_wlan1_enable");
    // nullopt means there is nothing to rename, which a caller can tell from a new name. An
    // already renamed wlan0_ssid is among these, so a second pass finds nothing to do.
    for (const char *kept : {"athena", "ath", "ath_x", "wlan0_ssid", "bat_athx", "xath0"})
        EXPECT_EQ(renamed_radio_setting(kept), std::nullopt) << kept;
}

TEST(RadioNames, ValueWords) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"vlan1 ath0 ath1", "vlan1 wlan0 wlan1"},
        {"ath0.1 ath0.2", "wlan0.1 wlan0.2"},
        {"ath0", "wlan0"},
        // Spacing is left as it was.
        {" ath0  ath1 ", " wlan0  wlan1 "},
        // Words that only begin like a radio name, and multi-line text, are not interface lists.
        {"ath0secretkey", "ath0secretkey"},
        {"ath0. athx ath", "ath0. athx ath"},
        {"#!/bin/sh\nifconfig ath0 up", "#!/bin/sh\nifconfig ath0 up"},
        {"", ""},
    };
    // Here the whole text comes back even if no word matched, unlike the nullopt for setting
    // names. A word must match in full: "ath0.1" does, "ath0." does not. A newline keeps the
    // entire value untouched, although the script contains ath0 as a word of its own.
    for (const Case &c : cases) EXPECT_EQ(renamed_radio_words(c.in), c.out) << c.in;
}

// The setting's name selects the layout: separator, number of fields and defaults. In bridgesif
// the last three fields default to 0, 1 and 100 whether missing or empty, so "br0>eth1>>>>"
// becomes "br0>eth1>>0>1>100" while its empty third field stays empty. In the other lists missing
// fields are added empty, as "a:b" shows by growing to six fields.
TEST(InterfaceLists, EntriesGetTheirFullFieldSet) {
    struct Case {
        const char *setting, *in, *out;
    } cases[] = {
        {"bridgesif", "br1>ath0>63", "br1>wlan0>63>0>1>100"},
        {"bridgesif", "br0>ath1.1>10>1>0>50 br0>eth1>>>>",
         "br0>wlan1.1>10>1>0>50 br0>eth1>>0>1>100"},
        {"vlan_tags", "ath0>10 eth0>20>1", "wlan0>10> eth0>20>1"},
        {"mdhcpd", "ath0>On>100", "wlan0>On>100>>"},
        {"olsrd_interfaces", "ath0>3>5", "wlan0>3>5>>>>>>>"},
        {"static_route", "10.0.0.0:255.0.0.0:192.168.1.2:1:ath0",
         "10.0.0.0:255.0.0.0:192.168.1.2:1:wlan0:"},
        {"static_route", "1.0.0.0:255.0.0.0:0.0.0.0:0:br0:", "1.0.0.0:255.0.0.0:0.0.0.0:0:br0:"},
        {"static_route", "a:b", "a:b::::"},
        // Fields beyond the layout stay.
        {"vlan_tags", "ath0>10>1>extra", "wlan0>10>1>extra"},
        {"vlan_tags", "", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rewrite_interface_list(c.in, c.setting), c.out) << c.setting << " " << c.in;
}

// Old numbers 16 to 31 move into the thousands, while 0 to 15 and 32 stay. It is not a plain
// multiplication: 18, 19 and 20 become 19000, 20000 and 21000, and 21 becomes 18000.
TEST(PortVlans, OldOptionNumbers) {
    EXPECT_EQ(remap_port_vlans("1 18 21"), "1 19000 18000");
    EXPECT_EQ(remap_port_vlans("0 15 16 17 19 20 22 31 32"),
              "0 15 16000 17000 20000 21000 22000 31000 32");
    // A number already in the new form and a word that is no number both pass through, so running
    // the rewrite twice does no harm.
    EXPECT_EQ(remap_port_vlans("16000 x"), "16000 x");
}

// ---- a whole store of the old layout ----------------------------------------------------------

std::map<std::string, std::string> read_fixture(const std::string &path) {
    std::map<std::string, std::string> settings;
    FILE *f = fopen(path.c_str(), "r");
    // An unreadable file gives an empty map, which the caller's ASSERT_FALSE on empty() turns into
    // a failure.
    if (!f) return settings;
    // fgets takes at most 4095 characters at a time, so a longer fixture line would be split and
    // its rest parsed as a line of its own.
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        std::string text = line;
        chomp(text);
        // The first "=" ends the name, so a value may contain more of them.
        size_t eq = text.find('=');
        if (text.empty() || text[0] == '#' || eq == std::string::npos) continue;
        std::string value;
        for (size_t i = eq + 1; i < text.size(); i++) {
            // "\n" in the fixture stands for a newline, which lets a script fit on one line; any
            // other escaped character stands for itself. A lone backslash at the end of the line
            // is kept.
            if (text[i] == '\\' && i + 1 < text.size()) {
                value += text[i + 1] == 'n' ? '\n' : text[i + 1];
                // Stepping over the escaped character stops it from starting an escape itself: two
                // backslashes and an n give one backslash and an n, not a newline.
                i++;
            } else {
                value += text[i];
            }
        }
        // A name listed twice keeps its last value.
        settings[text.substr(0, eq)] = value;
    }
    fclose(f);
    return settings;
}

// Gives these tests their own suite name; TempStore's SetUp hands each one a new, empty store.
class OldLayout : public TempStore {};

TEST_F(OldLayout, MigratesToTheCurrentLayout) {
    // The path is built from __FILE__, so if the compiler was given a relative name, the test must
    // run from the folder that name is relative to.
    fs::path fixture = fs::path(__FILE__).parent_path() / "../fixtures/boot/layout_v4.txt";
    auto old = read_fixture(fixture);
    ASSERT_FALSE(old.empty()) << fixture;
    for (const auto &[name, value] : old) nvram_set(name, value);

    start_nvram();

    // Only the settings named here are compared, so another setting that changes goes unnoticed.
    // An empty value, as for wan_get_dns, means present but empty, unlike the names checked as
    // gone below.
    std::map<std::string, std::string> expected = {
        {"nvram_ver", "13"},
        {"block_multicast", "1"},
        {"wlan0_ssid", "home"},
        {"wlan0_net_mode", "mixed"},
        {"wlan0.1_ssid", "guest"},
        {"bat_wlan0_enable", "1"},
        {"wlan0_vifs", "wlan0.1 wlan0.2"},
        {"athena_mode", "kept"},
        {"lan_ifnames", "vlan1 wlan0 wlan1"},
        {"wl0_wpa_psk", "ath0secretkey"},
        {"rc_startup", "#!/bin/sh\nifconfig ath0 up"},
        {"bridgesif", "br1>wlan0>63>0>1>100 br0>wlan1.1>10>1>0>50"},
        {"vlan_tags", "wlan0>10> eth0>20>1"},
        {"static_route",
         "10.0.0.0:255.0.0.0:192.168.1.2:1:wlan0: 172.16.0.0:255.255.0.0:0.0.0.0:0:br0:"},
        {"mdhcpd", "wlan0>On>100>50>3600"},
        {"olsrd_interfaces", "wlan0>3>5>>>>>>>"},
        {"svqos_macs", "00:11:22:33:44:55 100 200 laptop 0 0 | AA:BB:CC:DD:EE:FF 1 2 phone 5 0 |"},
        {"svqos_ips", "192.168.1.10 100 200 0 0 | 192.168.1.11 1 2 3 4 |"},
        {"svqos_aqd", "sfq"},
        {"svqos_port2bw", "FULL"},
        {"openvpn_lzo", "adaptive"},
        {"openvpncl_lzo", "no"},
        {"portvlan_count", "16"},
        {"portvlanlist", "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"},
        {"wifi_display", "wlan0"},
        {"vlans", "0"},
        {"lan_dns", "192.168.1.53"},
        {"forward_cur", "0"},
        {"filter_id", "1"},
        {"wan_get_dns", ""},
        {"hopseq", "0"},
        {"hopdwell", "1000"},
        {"dist_type", "std"},
        {"router_name", "oldrouter"},
    };
    for (const auto &[name, value] : expected) {
        // An absent setting is a null pointer, so it is tested before the comparison and replaced
        // by a text in the message.
        const char *now = nvram_get(name);
        EXPECT_TRUE(now && value == now) << name << " is \"" << (now ? now : "(absent)") << "\"";
    }
    // nvram_get is used because null proves the setting is absent; a setting left behind with an
    // empty value would fail here.
    for (const char *gone : {"ath0_ssid", "ath0.1_ssid", "bat_ath0_enable", "ath0_vifs",
                             "port0vlans", "port2vlans", "sv_localdns", "forward_port5",
                             "forward_port999", "filter_services3", "tod7_enabled", "wlan2_off"})
        EXPECT_EQ(nvram_get(gone), nullptr) << gone;

    // The new layout is on flash: a reboot does not migrate again.
    nvram_close();
    // With the store closed and the volatile copy deleted, the version can only be read back from
    // the flash folder.
    fs::remove_all(dir / "volatile");
    EXPECT_STREQ(nvram_safe_get("nvram_ver"), "13");
}

// At version 13 nothing is rewritten, even an ath0 name and the port numbers 18 and 21, which an
// older store would have converted.
TEST_F(OldLayout, CurrentLayoutIsLeftAlone) {
    nvram_set("router_name", "r");
    nvram_set("nvram_ver", "13");
    nvram_set("ath0_ssid", "stays");
    nvram_set("port2vlans", "1 18 21");
    nvram_set("lan_dns", "1.1.1.1");
    start_nvram();
    EXPECT_STREQ(nvram_safe_get("ath0_ssid"), "stays");
    EXPECT_STREQ(nvram_safe_get("port2vlans"), "1 18 21");
    EXPECT_STREQ(nvram_safe_get("lan_dns"), "1.1.1.1");
}

// Neither router_name nor nvram_ver is set, which is how this store differs from the old ones in
// the other tests. The version must stay absent too, not be stamped 13.
TEST_F(OldLayout, StoreNeverSetUpIsNotMigrated) {
    // The early boot's switch defaults survive on a first boot.
    nvram_set("port0vlans", "2");
    start_nvram();
    EXPECT_STREQ(nvram_safe_get("port0vlans"), "2");
    EXPECT_EQ(nvram_get("nvram_ver"), nullptr);
    EXPECT_STREQ(nvram_safe_get("svqos_aqd"), "sfq");  // the clean-up still runs
}

// Version 12 is one step behind, so a migration does run. With no sv_localdns in the store, that
// step must not overwrite lan_dns with nothing.
TEST_F(OldLayout, MissingLocalDnsKeepsLanDns) {
    nvram_set("router_name", "r");
    nvram_set("nvram_ver", "12");
    nvram_set("lan_dns", "9.9.9.9");
    start_nvram();
    EXPECT_STREQ(nvram_safe_get("lan_dns"), "9.9.9.9");
    EXPECT_STREQ(nvram_safe_get("nvram_ver"), "13");
}

}  // namespace
