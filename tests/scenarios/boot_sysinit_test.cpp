// Early initialisation in the sandbox: the mounts and folders of devinit, the board table of
// sysinit (modules, switch, base MAC address from flash), and a whole first boot on an empty
// store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/scenarios/harness.h"

using scenario::Scenario;

namespace {

// Splits at white space. Runs of blanks count as one separator and blanks at either end are
// ignored, so no word is empty.
std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The module names of the recorded insmod calls, in order.
std::vector<std::string> modules_loaded(const scenario::Result &r) {
    std::vector<std::string> out;
    for (const std::string &call : r.stub_calls("insmod")) {
        auto w = words(call);
        // The second word is the module and its parameters are left out: "insmod mtdoops mtddev=3"
        // counts as "mtdoops". A call without arguments is skipped, as it has no w[1].
        if (w.size() >= 2) out.push_back(w[1]);
    }
    return out;
}

// Joins the lists in the order given and keeps duplicates, so the expected load order of a board
// can be put together from the groups below.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs in the test process, outside the sandbox, and so sees the host's own files. A file that
// cannot be opened gives an empty string, which compares equal before and after a run.
std::string read_host(const char *path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// insmod does not resolve dependencies as modprobe does, so the order within and between these
// groups is part of what is tested. The first entry is the one that disable_watchdog removes.
const std::vector<std::string> early = {"mt7621_wdt", "raeth", "rt2880_wdt"};
const std::vector<std::string> base = {"thermal_sys", "hwmon", "compat", "mac80211"};
// Boards 1093900 and 1057039 load this whole group when no_mt76 is "0"; other boards in the table
// load a few of these modules, listed in their own rows.
const std::vector<std::string> mt76_group = {"mt76",    "mt76-connac-lib", "mt7615-common",
                                             "mt7615e", "mt76x02-lib",     "mt76x2-common",
                                             "mt76x2e", "mt76x0-common",   "mt76x0e",
                                             "mt7603e"};
const std::vector<std::string> rt2x00 = {"rt2x00lib", "rt2x00mmio", "rt2x00soc", "rt2x00pci",
                                         "rt2800lib", "rt2800mmio", "rt2800soc"};

// The port lists are single arguments, hence the quotes inside the expected lines. For "0 1 2 3
// 6t" and "4 6t", ports 0 to 3 form VLAN 1 and port 4 forms VLAN 2, while port 6 is a tagged
// member of both, as the port to the CPU has to be. The apply call must come last: it puts the
// configuration made before it into effect.
std::vector<std::string> switch_calls(const char *lan, const char *wan) {
    return {"swconfig dev eth0 set reset 1", "swconfig dev eth0 set enable_vlan 1",
            std::string("swconfig dev eth0 vlan 1 set ports '") + lan + "'",
            std::string("swconfig dev eth0 vlan 2 set ports '") + wan + "'",
            "swconfig dev eth0 set apply"};
}

TEST(Devinit, MountsFoldersAndQuietFailures) {
    // The commit has to come first. devinit mounts a new file system on /tmp, and settings that
    // had not been written to flash would not come back from there.
    auto r = Scenario()
                 .setting("svqos_aqd", "pie")
                 .setting("tcp_congestion_control", "bbr")
                 .setting("mtdoops", "1")
                 .setting("mtdoops_dev", "2; reboot")
                 .stub("marker")
                 .file("/etc/hotplug2.startup", "#!/bin/sh\nmarker hotplug\n", 0755)
                 .run("nvram commit")
                 .run("service devinit start")
                 .run(
                     "stat -f -c %T /tmp; for d in /tmp/www /tmp/nvram /tmp/var /tmp/services "
                     "/tmp/eap_identities /var/tmp /var/log; do stat -c '%n %a' $d; done; "
                     "stat -f -c %T /dev/pts; test -c /dev/null && echo null")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[1].status, 0);
    // Device nodes, the clock and other host-wide powers are refused here: silently.
    EXPECT_EQ(r.commands[1].err, "starting hotplug\ndone\n");
    // The lines follow the order of the shell loop. The first and the last but one are file system
    // types, which show that /tmp and /dev/pts were really mounted; "null" is printed just when
    // /dev/null is a character device.
    EXPECT_EQ(scenario::split_lines(r.commands[2].out),
              (std::vector<std::string>{"ramfs", "/tmp/www 700", "/tmp/nvram 700", "/tmp/var 1777",
                                        "/tmp/services 755", "/tmp/eap_identities 700",
                                        "/var/tmp 1777", "/var/log 755", "devpts", "null"}));
    EXPECT_EQ(r.stub_calls("marker"), (std::vector<std::string>{"marker hotplug"}));
    // The qdisc module follows svqos_aqd; a crash-log device that is not a number is not used.
    EXPECT_EQ(r.stub_calls("insmod"), (std::vector<std::string>{"insmod sch_pie"}));
    // The settings came from flash into the new /tmp.
    EXPECT_EQ(r.setting("svqos_aqd"), "pie");
}

TEST(Devinit, CrashLogPartition) {
    // An entry in the board table wins over the settings: with mtd.oops=3 the module gets mtddev=3
    // although mtdoops is "0", and also when mtdoops_dev says 7. Without the entry, mtdoops must
    // be "1" for mtdoops_dev to be used. sch_sfq is the queueing module loaded when svqos_aqd is
    // not set by the test.
    struct Case {
        const char *board, *mtdoops, *dev;
        std::vector<std::string> calls;
    } cases[] = {
        {"mtd.oops=3\n", "0", "", {"insmod sch_sfq", "insmod mtdoops mtddev=3"}},
        {"mtd.oops=3\n", "1", "7", {"insmod sch_sfq", "insmod mtdoops mtddev=3"}},
        {"", "1", "4", {"insmod sch_sfq", "insmod mtdoops mtddev=4"}},
        {"", "0", "4", {"insmod sch_sfq"}},
    };
    for (const Case &c : cases) {
        // Commit and devinit share one run() and therefore count as one command in the result.
        auto r = Scenario()
                     .board(c.board)
                     .setting("mtdoops", c.mtdoops)
                     .setting("mtdoops_dev", c.dev)
                     .run("nvram commit; service devinit start")
                     .exec();
        ASSERT_EQ(r.commands.size(), 1u) << r.sandbox_err;
        EXPECT_EQ(r.stub_calls("insmod"), c.calls) << c.board << c.mtdoops << c.dev;
    }
}

TEST(Sysinit, BoardTable) {
    // Brand 0 stands for a board file without a brand line, the generic board. The two rows of
    // 1093900 differ in no_mt76 alone, and "1" takes away the mt76 group and nothing else; board
    // 58391 loads its mt76 modules in spite of the "1". Port numbers need not rise with the LAN
    // numbers: on 1093900 sw_lan1 is switch port 3 and sw_lan4 is port 0. An empty swconfig list
    // means that the switch must not be touched.
    struct Case {
        int brand;
        const char *no_mt76;
        std::vector<std::string> modules;
        std::vector<std::string> swconfig;
        std::vector<std::string> ports;  // sw_cpuport, sw_wan, sw_lan1..4; empty: none set
    } cases[] = {
        {1093900,
         "0",
         concat({early, base, mt76_group}),
         switch_calls("0 1 2 3 6t", "4 6t"),
         {"6", "4", "3", "2", "1", "0"}},
        {1093900,
         "1",
         concat({early, base}),
         switch_calls("0 1 2 3 6t", "4 6t"),
         {"6", "4", "3", "2", "1", "0"}},
        {1057039,
         "0",
         concat({early, base, mt76_group}),
         switch_calls("0 1 2 3 6t", "4 6t"),
         {"6", "4", "3", "2", "1", "0"}},
        {58391,
         "1",
         concat({early, base, {"mt76", "mt76x02-lib", "mt76x2-common", "mt76x2e"}}),
         switch_calls("1 2 3 4 6t", "0 6t"),
         {"6", "0", "1", "2", "3", "4"}},
        {57105, "0", concat({early, base, rt2x00}), {}, {}},
        {58129,
         "0",
         concat({early, base, rt2x00, {"mt76", "mt76x02-lib", "mt76x0-common", "mt76x0e"}}),
         {},
         {}},
        {0,
         "0",
         concat({early,
                 base,
                 rt2x00,
                 {"rt2800pci", "mt76", "mt76x02-lib", "mt76x2-common", "mt76x2e"}}),
         switch_calls("0 1 2 3 6t", "5 6t"),
         {"6", "5", "0", "1", "2", "3"}},
    };
    // In the same order as the ports column, since one index runs over both.
    const char *port_settings[] = {"sw_cpuport", "sw_wan",  "sw_lan1",
                                   "sw_lan2",    "sw_lan3", "sw_lan4"};
    for (const Case &c : cases) {
        SCOPED_TRACE("board " + std::to_string(c.brand) + " no_mt76 " + c.no_mt76);
        // port3vlans is set beforehand so that one port has a value of the user's that the
        // defaults must leave alone.
        auto r = Scenario()
                     .board(c.brand ? "brand=" + std::to_string(c.brand) + "\n" : "")
                     .setting("no_mt76", c.no_mt76)
                     .setting("port3vlans", "3 16000")
                     .run("service sysinit start")
                     .exec();
        ASSERT_EQ(r.commands.size(), 1u) << r.sandbox_err;
        EXPECT_EQ(r.commands[0].status, 0);
        EXPECT_EQ(modules_loaded(r), c.modules);
        EXPECT_EQ(r.stub_calls("swconfig"), c.swconfig);
        for (size_t i = 0; i < 6; i++) {
            // Boards without a switch configuration must leave these settings absent, so presence
            // is tested here and not the value.
            if (c.ports.empty())
                EXPECT_FALSE(r.has_setting(port_settings[i])) << port_settings[i];
            else
                EXPECT_EQ(r.setting(port_settings[i]), c.ports[i]) << port_settings[i];
        }
        // The name type has to be set before the VLANs are added, as it decides their names: with
        // this one, VLAN 2 on eth0 becomes vlan2, the name the WAN settings use.
        EXPECT_EQ(r.stub_calls("vconfig"),
                  (std::vector<std::string>{"vconfig set_name_type VLAN_PLUS_VID_NO_PAD",
                                            "vconfig add eth0 1", "vconfig add eth0 2"}));
        EXPECT_EQ(r.setting("wl0_ifname"), "ra0");
        // Port VLAN defaults only where nothing is set.
        EXPECT_EQ(r.setting("port0vlans"), "2");
        EXPECT_EQ(r.setting("port2vlans"), "1");
        EXPECT_EQ(r.setting("port3vlans"), "3 16000");
        EXPECT_EQ(r.setting("port5vlans"), "1 2 16000");
    }
}

TEST(Sysinit, WatchdogModuleCanBeTurnedOff) {
    auto r = Scenario().setting("disable_watchdog", "1").run("service sysinit start").exec();
    ASSERT_EQ(r.commands.size(), 1u) << r.sandbox_err;
    // With the watchdog module gone, raeth moves up from second to first place. The check for an
    // empty list protects the access to modules[0].
    auto modules = modules_loaded(r);
    ASSERT_FALSE(modules.empty());
    EXPECT_EQ(modules[0], "raeth");
}

// The base MAC address comes from the board's flash partition, here a file in its place.
TEST(Sysinit, BaseMacAddressFromFlash) {
    // The bytes are octal and are shown in hexadecimal: \042 is 0x22 and \146 is 0x66, so the
    // first row gives 00:22:33:44:55:66. The doubled backslashes are for C++, so that printf in
    // the shell receives single ones. Erased flash reads as 0xff throughout and leads to a fixed
    // fallback address. The row starting with \001 is refused because the lowest bit of the first
    // byte marks a multicast address.
    struct Case {
        int brand;
        const char *device;
        int offset;
        const char *bytes;  // octal escapes for printf; null: no partition
        const char *mac;    // on eth0 afterwards; null: eth0's own is kept
    } cases[] = {
        {0, "/dev/mtdblock/2", 4, "\\000\\042\\063\\104\\125\\146", "00:22:33:44:55:66"},
        {58129, "/dev/mtdblock/2", 40, "\\002\\252\\273\\314\\335\\356", "02:AA:BB:CC:DD:EE"},
        {1093900, "/dev/mtdblock/5", 4, "\\000\\001\\002\\003\\004\\005", "00:01:02:03:04:05"},
        // Erased flash.
        {0, "/dev/mtdblock/2", 4, "\\377\\377\\377\\377\\377\\377", "00:11:22:33:44:55"},
        // Addresses the kernel would refuse, a partition too short, none at all.
        {0, "/dev/mtdblock/2", 4, "\\001\\002\\003\\004\\005\\006", nullptr},
        {0, "/dev/mtdblock/2", 4, "\\000\\000\\000\\000\\000\\000", nullptr},
        {0, "/dev/mtdblock/2", 4, "\\000\\001", nullptr},
        {0, "/dev/mtdblock/2", 4, nullptr, nullptr},
        // The board reads another partition than the one present.
        {1093900, "/dev/mtdblock/2", 4, "\\000\\001\\002\\003\\004\\005", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("board " + std::to_string(c.brand) + " " + c.device + " " +
                     (c.bytes ? c.bytes : "(none)"));
        // eth0 gets a known address, so that a case in which it must stay unchanged has something
        // definite to compare with.
        std::string place = "ip link add eth0 address 02:00:00:00:00:01 type veth peer name eth0p";
        // The file is filled with zeros up to the offset, so the address begins exactly there: at
        // offset 4 come four zero bytes and then the six of the address. The braces send both
        // outputs into the one file. Without bytes no file is made, which is the case of the
        // missing partition.
        if (c.bytes)
            place += std::string("; mkdir -p /dev/mtdblock && { head -c ") +
                     std::to_string(c.offset) + " /dev/zero; printf '" + c.bytes + "'; } > " +
                     c.device;
        auto r = Scenario()
                     .board(c.brand ? "brand=" + std::to_string(c.brand) + "\n" : "")
                     .run(place)
                     .run("service sysinit start")
                     .run("cat /sys/class/net/eth0/address")
                     .exec();
        ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
        std::string mac = c.mac ? c.mac : "02:00:00:00:00:01";
        std::string shown = mac;
        // The kernel prints addresses in lower case in sysfs, while the message and the setting
        // use upper case: AA:BB in the table is read back as aa:bb.
        for (char &ch : shown) ch = char(tolower(ch));
        EXPECT_EQ(r.commands[2].out, shown + "\n");
        // The message appears when an address is put on eth0, the fallback for erased flash
        // included; when eth0 keeps its own, stderr stays empty.
        EXPECT_EQ(r.commands[1].err,
                  c.mac ? std::string("configure mac address to ") + c.mac + "\n" : "");
        // The setting holds the address eth0 ends up with, wherever it came from.
        EXPECT_EQ(r.setting("et0macaddr_safe"), mac);
    }
}

TEST(PostSysinit, TunablesHostNameAndLeds) {
    // An absent limit is filled in with 32768, while a value that is already set, 1000, is kept.
    struct Case {
        const char *conntrack_max;  // null: absent
        const char *result;
    } cases[] = {{nullptr, "32768"}, {"1000", "1000"}};
    for (const Case &c : cases) {
        Scenario s;
        // A null leaves the setting out altogether, so that the default can be tested.
        if (c.conntrack_max) s.setting("ip_conntrack_max", c.conntrack_max);
        // The two LEDs start at the opposite of what is expected afterwards, LED 0 lit and LED 8
        // dark, so both files must have been written for the checks to hold.
        auto r = s.board("brand=18199\nmem_free=104857600\nled.0=/etc/leds/0\nled.8=/etc/leds/8\n")
                     .file("/etc/leds/0/brightness", "1")
                     .file("/etc/leds/8/brightness", "0")
                     .collect("/etc/leds/0/brightness")
                     .collect("/etc/leds/8/brightness")
                     .setting("router_name", "gw1")
                     .setting("wan_domain", "example.net")
                     .setting("tcp_congestion_control", "reno")
                     .setting("ip_conntrack_tcp_timeouts", "7200")
                     .run("service post_sysinit start")
                     .run(
                         "hostname; domainname; cd /proc/sys/net; cat ipv4/ip_forward "
                         "ipv4/tcp_congestion_control "
                         "netfilter/nf_conntrack_tcp_timeout_established "
                         "netfilter/nf_conntrack_udp_timeout "
                         "/proc/sys/vm/dirty_writeback_centisecs")
                     .exec();
        ASSERT_EQ(r.commands.size(), 2u) << r.sandbox_err;
        EXPECT_EQ(r.commands[0].status, 0);
        // One line for each value, in the order of the commands. 7200 is the TCP timeout set
        // above; 180 is the default for the UDP timeout, which was not set and is also stored back
        // as a setting. The last value is expected without a newline, unlike the ones before it.
        EXPECT_EQ(r.commands[1].out, "gw1\nexample.net\n1\nreno\n7200\n180\n1500");
        EXPECT_EQ(r.setting("ip_conntrack_max"), c.result);
        EXPECT_EQ(r.setting("ip_conntrack_udp_timeouts"), "180");
        EXPECT_EQ(r.setting("vlan2hwname"), "et0");
        EXPECT_EQ(r.setting("ntp_done"), "0");
        EXPECT_EQ(r.file("/etc/leds/0/brightness"), "0");
        EXPECT_EQ(r.file("/etc/leds/8/brightness"), "1");
    }
}

// Everything a first boot of the generic board runs, on an empty store.
TEST(FirstBoot, EmptyStoreComesUpWithFactoryValues) {
    // One byte less than the buffer is offered, and the array starts as zeros, so the name is
    // terminated even if gethostname has to cut it short.
    char host_name[256] = {};
    gethostname(host_name, sizeof host_name - 1);
    const char *host_files[] = {"/proc/sys/net/ipv4/ip_forward",
                                "/proc/sys/net/ipv4/tcp_congestion_control",
                                "/proc/sys/vm/dirty_writeback_centisecs",
                                "/proc/sys/net/netfilter/nf_conntrack_max"};
    std::vector<std::string> before;
    // Taken before the sandbox runs, to be compared at the end: the boot writes kernel tunables
    // and a host name, and none of that may show outside.
    for (const char *f : host_files) before.push_back(read_host(f));

    // The services run in boot order in a single command joined by &&, so the first one that fails
    // stops the rest and its status becomes that of the whole command.
    auto r = Scenario()
                 .run("ip link add eth0 type veth peer name eth0p")
                 .run(
                     "service devinit start && service check_bootfails start && "
                     "service sysinit start && service post_sysinit start && "
                     "service init_start start")
                 .run(
                     "hostname; cat /proc/sys/net/ipv4/ip_forward; test -f /tmp/loginprompt "
                     "&& echo banner")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[1].status, 0) << r.commands[1].err;
    EXPECT_EQ(r.commands[2].out, "router\n1\nbanner\n");

    // sw_wan 5 and sw_cpuport 6 are the values of the generic board, the row with brand 0 in the
    // Sysinit.BoardTable test. They are written before the factory values are restored, so finding
    // them here shows that the restore kept them.
    const std::pair<const char *, const char *> expected[] = {
        {"router_name", "router"},
        {"nvram_ver", "13"},
        {"sv_restore_defaults", "0"},
        {"lan_ifname", "br0"},
        {"lan_ipaddr", "192.168.1.1"},
        {"wan_ifname", "vlan2"},
        {"sysup", "1"},
        {"boot_fails", "0"},
        {"os_version", "63020"},
        {"ip_conntrack_tcp_timeouts", "3600"},
        {"ip_conntrack_udp_timeouts", "180"},
        {"vm.dirty_writeback_centisecs", "1500"},
        // What the early boot wrote about the board survives the full restore.
        {"wl0_ifname", "ra0"},
        {"sw_wan", "5"},
        {"sw_cpuport", "6"},
        {"port5vlans", "1 2 16000"},
    };
    for (const auto &[name, value] : expected) EXPECT_EQ(r.setting(name), value) << name;
    // "$1$" marks an MD5 crypt hash. Such a hash contains a salt, so the prefix is compared and
    // not the full text.
    EXPECT_TRUE(r.setting("http_username").starts_with("$1$"));
    EXPECT_TRUE(r.setting("http_passwd").starts_with("$1$"));
    // eth0 was created without an address and the kernel gave it a random one, so the test can ask
    // no more than that some address was stored.
    EXPECT_FALSE(r.setting("et0macaddr_safe").empty());

    // Nothing of it reached the host.
    char after_name[256] = {};
    gethostname(after_name, sizeof after_name - 1);
    EXPECT_STREQ(after_name, host_name);
    for (size_t i = 0; i < std::size(host_files); i++)
        EXPECT_EQ(read_host(host_files[i]), before[i]) << host_files[i];
}

}  // namespace
