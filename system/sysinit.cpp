// Early system initialisation: file systems and device nodes, board drivers, the switch and the
// base MAC address, kernel tunables, the host name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/framework.h"
#include "platform/addr.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/utils.h"
#include "system/system.h"

namespace {

// The kernel's magic mount value with no flag set.
constexpr unsigned long MOUNT_MAGIC = 0xC0ED0000;
constexpr long MIB = 1048576;

void mount_plain(const char *source, const char *target, const char *type) {
    mount_fs(source, target, type, MOUNT_MAGIC, nullptr);
}

// Directories every boot needs, with the mode each gets when it is created. Run-time state that
// root writes and later trusts (pid files, locks, logs) is not writable by others; the scratch
// folders are shared, but sticky, so nobody removes or replaces another user's files.
struct Folder {
    const char *path;
    mode_t mode;
};
constexpr Folder boot_folders[] = {
    {"/tmp/var", 01777}, {"/tmp/services", 0755},    {"/tmp/eap_identities", 0700},
    {"/var/lock", 0755}, {"/var/lock/subsys", 0755}, {"/var/log", 0755},
    {"/var/run", 0755},  {"/var/tmp", 01777},
};

// ---- boards ------------------------------------------------------------------------------------

constexpr const char *BASE_MODULES = "thermal_sys hwmon compat mac80211";
constexpr const char *MT76_GROUP =
    "mt76 mt76-connac-lib mt7615-common mt7615e mt76x02-lib mt76x2-common mt76x2e mt76x0-common "
    "mt76x0e mt7603e";
#define RT2X00 "rt2x00lib rt2x00mmio rt2x00soc rt2x00pci rt2800lib rt2800mmio rt2800soc"

struct Board {
    int brand;              // 0 ends the table: every other board
    const char *modules;    // after the base modules
    bool mt76_group;        // then the mt76 group, unless no_mt76 is "1"
    const char *lan_ports;  // null: the board has no switch to program
    const char *wan_ports;
    std::array<int, 6> ports;  // sw_cpuport, sw_wan, sw_lan1 .. sw_lan4
    const char *mac_device;    // flash partition that holds the base MAC address
    int mac_offset;
    bool port_leds;
};

constexpr Board boards[] = {
    {1093900, "", true, "0 1 2 3 6t", "4 6t", {6, 4, 3, 2, 1, 0}, "/dev/mtdblock/5", 4, true},
    {1097998, "", true, "0 1 2 3 6t", "4 6t", {6, 4, 3, 2, 1, 0}, "/dev/mtdblock/5", 4, false},
    {1102094, "", true, "0 1 2 3 6t", "4 6t", {6, 4, 3, 2, 1, 0}, "/dev/mtdblock/5", 4, false},
    {1057039, "", true, "0 1 2 3 6t", "4 6t", {6, 4, 3, 2, 1, 0}, "/dev/mtdblock/2", 4, false},
    {58391,
     "mt76 mt76x02-lib mt76x2-common mt76x2e",
     false,
     "1 2 3 4 6t",
     "0 6t",
     {6, 0, 1, 2, 3, 4},
     "/dev/mtdblock/2",
     4,
     false},
    {57105, RT2X00, false, nullptr, nullptr, {}, "/dev/mtdblock/2", 4, false},
    {58129,
     RT2X00 " mt76 mt76x02-lib mt76x0-common mt76x0e",
     false,
     nullptr,
     nullptr,
     {},
     "/dev/mtdblock/2",
     40,
     false},
    {0,
     RT2X00 " rt2800pci mt76 mt76x02-lib mt76x2-common mt76x2e",
     false,
     "0 1 2 3 6t",
     "5 6t",
     {6, 5, 0, 1, 2, 3},
     "/dev/mtdblock/2",
     4,
     false},
};

const Board &board_row(int brand) {
    for (const Board &b : boards)
        if (b.brand == brand || b.brand == 0) return b;
    return boards[std::size(boards) - 1];
}

constexpr const char *switch_port_settings[] = {"sw_cpuport", "sw_wan",  "sw_lan1",
                                                "sw_lan2",    "sw_lan3", "sw_lan4"};

// The base MAC address from flash. An erased area gives a fixed address; a short read, or an
// address the kernel would refuse (all zero, multicast), leaves the interface as it is.
void configure_base_mac(const Board &board) {
    unique_fd fd(open(board.mac_device, O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    unsigned char mac[6];
    if (pread(fd.get(), mac, sizeof mac, board.mac_offset) != ssize_t(sizeof mac)) return;
    bool erased = true, zero = true;
    for (unsigned char b : mac) {
        erased = erased && b == 0xFF;
        zero = zero && b == 0;
    }
    std::string text = erased ? "00:11:22:33:44:55" : mac_text(mac);
    if (!erased && (zero || (mac[0] & 1))) return;
    fprintf(stderr, "configure mac address to %s\n", text.c_str());
    set_hwaddr("eth0", text);
}

void program_switch(const Board &board) {
    eval_va("swconfig", "dev", "eth0", "set", "reset", "1");
    eval_va("swconfig", "dev", "eth0", "set", "enable_vlan", "1");
    eval_va("swconfig", "dev", "eth0", "vlan", "1", "set", "ports", board.lan_ports);
    eval_va("swconfig", "dev", "eth0", "vlan", "2", "set", "ports", board.wan_ports);
    eval_va("swconfig", "dev", "eth0", "set", "apply");
    for (size_t i = 0; i < board.ports.size(); i++)
        nvram_seti(switch_port_settings[i], board.ports[i]);
}

// Port LEDs driven by the switch: white shows a gigabit link, orange a slower one.
void configure_port_leds() {
    struct Port {
        const char *name, *mask;
    };
    constexpr Port ports[] = {
        {"wan", "0x10"}, {"lan1", "0x8"}, {"lan2", "0x4"}, {"lan3", "0x2"}, {"lan4", "0x1"}};
    struct Colour {
        const char *name, *speed_mask;
    };
    constexpr Colour colours[] = {{"white", "0x8"}, {"orange", "0x4"}};
    auto led = [](const char *colour, const char *port, const char *file, const char *value) {
        writeproc(strformat("/sys/class/leds/%s:%s/%s", colour, port, file).c_str(), value);
    };
    for (const Colour &c : colours)
        for (const Port &p : ports) led(c.name, p.name, "brightness", "0");
    for (const Colour &c : colours) {
        for (const Port &p : ports) {
            led(c.name, p.name, "trigger", "switch0");
            led(c.name, p.name, "port_mask", p.mask);
            led(c.name, p.name, "mode", "link");
            led(c.name, p.name, "speed_mask", c.speed_mask);
        }
    }
    writeproc("/sys/class/leds/white:wlan2g/trigger", "phy0radio");
    writeproc("/sys/class/leds/white:wlan5g/trigger", "phy1radio");
}

void set_ip_forward(char value) { writeprocsysnet("ipv4/ip_forward", std::string(1, value)); }

// A non-negative decimal number of at most 9 digits, or -1.
int small_number(std::string_view text) {
    return sv_valid_range(text, 0, 999999999) ? std::atoi(std::string(text).c_str()) : -1;
}

}  // namespace

std::string conntrack_max_default() {
    long free = getmemfree();
    if (free > 512 * MIB) return "65536";
    if (free > 64 * MIB) return "32768";
    return "4096";
}

void plant_switch_port_defaults() {
    nvram_default_get("port0vlans", "2");
    for (int port = 1; port <= 4; port++) nvram_default_nget("1", "port%dvlans", port);
    nvram_default_get("port5vlans", "1 2 16000");
}

void start_devinit() {
    remove_file("/etc/nvram/.lock");
    mount_plain("proc", "/proc", "proc");
    mount_plain("sysfs", "/sys", "sysfs");
    mount_plain("debugfs", "/sys/kernel/debug", "debugfs");
    mount_plain("ramfs", "/tmp", "ramfs");
    // The settings store lives under /tmp: reopen it in the file system just mounted.
    nvram_close();

    // No hotplug helper: events are handled by the hotplug daemon started below.
    writeprocsys("kernel/hotplug", "\n");
    mount_fs("none", "/dev", "tmpfs", MOUNT_MAGIC, "size=512K");

    make_node("/dev/console", S_IFCHR, 0644, 5, 1);
    // Everyone writes to /dev/null.
    make_node("/dev/null", S_IFCHR, 0666, 1, 3);
    make_dir("/dev/pts", 0700);
    make_node("/dev/nvram", S_IFCHR, 0644, 229, 0);
    make_node("/dev/watchdog", S_IFCHR, 0644, 10, 130);
    mount_plain("devpts", "/dev/pts", "devpts");
    mount_plain("devpts", "/proc/bus/usb", "usbfs");

    make_dir("/tmp/www", 0700);
    remove_file("/tmp/nvram/.lock");
    make_dir("/tmp/nvram", 0700);
    for (const Folder &f : boot_folders) make_dir(f.path, f.mode);

    fputs("starting hotplug\n", stderr);
    if (f_exists("/etc/hotplug2.startup")) eval_va("/etc/hotplug2.startup");

    struct Qdisc {
        const char *aqd, *module, *name;
    };
    constexpr Qdisc qdiscs[] = {{"fq_codel", "sch_fq_codel", "fq_codel"},
                                {"pie", "sch_pie", "pie"}};
    Qdisc selected = {"", "sch_sfq", "sfq"};
    for (const Qdisc &q : qdiscs)
        if (nvram_match("svqos_aqd", q.aqd)) selected = q;
    insmod(selected.module);
    writeprocsysnet("core/default_qdisc", selected.name);
    if (nvram_match("tcp_congestion_control", "bbr"))
        writeprocsysnet("core/default_qdisc", "fq_codel");

    // Crash log partition: the board's own, else the one set by hand (a plain number only).
    int oops = getMTD("oops");
    if (oops <= 0) oops = nvram_on("mtdoops") ? small_number(nvram_safe_get("mtdoops_dev")) : -1;
    if (oops >= 0) eval_va("insmod", "mtdoops", strformat("mtddev=%d", oops));

    mount_plain("pstore", "/sys/fs/pstore", "pstore");
    fputs("done\n", stderr);
}

void start_sysinit() {
    constexpr const char *mmc[] = {"/dev/mmc", "/dev/mmc0", "/dev/mmc1", "/dev/mmc2", "/dev/mmc3"};
    for (unsigned i = 0; i < std::size(mmc); i++) make_node(mmc[i], S_IFBLK, 0660, 126, i);
    make_node("/dev/gpio", S_IFCHR, 0644, 252, 0);

    set_console_loglevel(nvram_geti("console_loglevel"));
    if (!nvram_on("disable_watchdog")) insmod("mt7621_wdt");
    set_clock(0);

    nvram_set("wl0_ifname", "ra0");
    insmod("raeth rt2880_wdt");

    const Board &board = board_row(getRouterBrand());
    configure_base_mac(board);

    insmod(BASE_MODULES);
    insmod(board.modules);
    if (board.mt76_group && !nvram_on("no_mt76")) insmod(MT76_GROUP);
    if (board.lan_ports) program_switch(board);
    if (board.port_leds) configure_port_leds();

    ifconfig("eth0", IFUP_ONLY, nullptr, nullptr);
    plant_switch_port_defaults();
    eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD");
    eval_va("vconfig", "add", "eth0", "1");
    eval_va("vconfig", "add", "eth0", "2");

    std::string mac = get_hwaddr("eth0");
    if (!mac.empty()) nvram_set("et0macaddr_safe", mac);
}

void start_post_sysinit() {
    int brand = getRouterBrand();
    nvram_set("ntp_done", "0");

    constexpr std::pair<int, int> leds[] = {{0, 0},  {8, 1},  {9, 1},  {1, 1}, {6, 1},
                                            {11, 1}, {12, 1}, {13, 1}, {4, 1}, {3, 1},
                                            {7, 1},  {29, 1}, {30, 1}, {31, 1}};
    for (auto [led, action] : leds) led_control(led, action);

    start_nvram();
    if (brand == 18199 || brand == 23318) nvram_set("vlan2hwname", "et0");
    start_restore_defaults();
    set_ip_forward('1');
    apply_tcp_tuning();
    writeprocsys("vm/dirty_writeback_centisecs",
                 nvram_default_get("vm.dirty_writeback_centisecs", "1500"));
    start_mkfiles();
    start_hostname();
    stop_httpd();
    // The SSH server shows this banner and refuses to start without the file.
    write_file("/tmp/loginprompt", "", 0644);
}

void apply_tcp_tuning() {
    start_conntrack();
    if (f_exists("/proc/sys/net/ipv4/tcp_available_congestion_control")) {
        writeprocsysnet("ipv4/tcp_congestion_control",
                        nvram_default_get("tcp_congestion_control", "westwood"));
        return;
    }
    bool westwood = nvram_match("tcp_congestion_control", "westwood");
    bool bic = nvram_match("tcp_congestion_control", "bic");
    writeprocsysnet("ipv4/tcp_westwood", westwood ? "1" : "0");
    writeprocsysnet("ipv4/tcp_vegas_cong_avoid", westwood || bic ? "0" : "1");
    writeprocsysnet("ipv4/tcp_bic", bic ? "1" : "0");
    writeprocsysnet("ipv4/tcp_vegas_alpha", nvram_default_get("net.ipv4.vegas_alpha", "3"));
    writeprocsysnet("ipv4/tcp_vegas_beta", nvram_default_get("net.ipv4.vegas_beta", "3"));
}

void start_conntrack() {
    nvram_default_get("ip_conntrack_max", conntrack_max_default());
    std::string max = nvram_safe_get("ip_conntrack_max");
    std::string tcp = nvram_default_get("ip_conntrack_tcp_timeouts", "3600");
    std::string udp = nvram_default_get("ip_conntrack_udp_timeouts", "180");
    // Older and newer kernels name the same limits differently; the missing ones are skipped.
    writeprocsysnet("ipv4/ip_conntrack_max", max);
    writeprocsysnet("ipv4/netfilter/ip_conntrack_max", max);
    writeprocsysnet("nf_conntrack_max", max);
    writeprocsysnet("ipv4/netfilter/ip_conntrack_tcp_timeout_established", tcp);
    writeprocsysnet("netfilter/nf_conntrack_tcp_timeout_established", tcp);
    writeprocsysnet("ipv4/netfilter/ip_conntrack_udp_timeout", udp);
    writeprocsysnet("netfilter/nf_conntrack_udp_timeout", udp);
}

void start_hostname() {
    std::string name = nvram_safe_get("router_name");
    if (name.empty()) name = "tavrel";
    set_hostname(name);
    std::string domain = nvram_safe_get("wan_domain");
    if (!domain.empty()) set_domainname(domain);
}
