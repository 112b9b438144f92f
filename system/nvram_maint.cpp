// Settings maintenance: the failed-boot counter, factory defaults, the clean-up of run-time
// values left by the previous boot, and the migration of settings written by older firmware.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "platform/addr.h"
#include "platform/host.h"
#include "platform/nvram.h"
#include "platform/utils.h"
#include "system/factory_credentials.h"
#include "system/system.h"

namespace {

constexpr long MIB = 1048576;
// The value nvram_ver holds once migrate_layout has run to its end. That function returns at once
// for a store at this number or above, so a further migration step needs a higher number here, or
// stores already at 13 would never reach it.
constexpr int LAYOUT_VERSION = 13;

// Factory values of this board that win over the platform's defaults table.
constexpr nvram_tuple override_table[] = {
    {"lan_ifname", "br0"},    {"lan_ifnames", "vlan1 vlan2 ra0 ba0"},
    {"wan_ifname2", "vlan2"}, {"wan_ifname", "vlan2"},
    {"wan_default", "vlan2"}, {"wan_ifnames", "vlan2"},
};

// plant_factory_defaults skips these names when it walks the platform's table. Without that, a
// full restore would write the board's value first and then replace it with the platform's.
bool in_override_table(std::string_view name) {
    for (const nvram_tuple &t : override_table)
        if (name == t.name) return true;
    return false;
}

// Facts about the hardware that the early boot writes before the settings are restored, and the
// failed-boot count: removing every setting must not lose them.
constexpr const char *hardware_settings[] = {
    "et0macaddr", "et1macaddr", "et0macaddr_safe", "wl0_ifname", "vlan2hwname",
    "sw_cpuport", "sw_wan",     "sw_lan1",         "sw_lan2",    "sw_lan3",
    "sw_lan4",    "boot_fails", "boot_last_fail",
};

// The kept values are copied into strings before the store is cleared and written back afterwards.
// A listed setting that was absent stays absent instead of coming back empty.
void remove_every_setting() {
    std::vector<std::pair<const char *, std::string>> kept;
    for (const char *name : hardware_settings)
        if (const char *value = nvram_get(name)) kept.emplace_back(name, value);
    nvram_clear();
    for (const auto &[name, value] : kept) nvram_set(name, value);
}

// Linear search up to the entry whose name is null; the first match wins. The result points to
// what the table entry holds, so callers use it before they hand the table to free_defaults.
const char *factory_value(const nvram_tuple *table, std::string_view name) {
    for (const nvram_tuple *t = table; t->name; t++)
        if (name == t->name) return t->value;
    return nullptr;
}

// Board-specific hardware facts, from the board file.
int check_hw_type() { return std::atoi(board_get("hw_type", "0").c_str()); }
bool check_now_boot() { return board_get("now_boot") == "1"; }

// Entries starting with a dot are left out, which covers "." and "..". A folder that cannot be
// opened gives an empty list, and start_restore_defaults then leaves router_style alone.
std::vector<std::string> style_names(const char *folder) {
    std::vector<std::string> names;
    DIR *dir = opendir(folder);
    if (!dir) return names;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(dir);
    // readdir promises no order. Sorting makes the fallback style chosen from this list the same
    // on every boot with the same folders.
    std::sort(names.begin(), names.end());
    return names;
}

// Reached from start_check_bootfails when the count found is 4 or 5. Everything that must outlive
// the wipe is read first, then the store is cleared, refilled with a minimum, committed and the
// router restarted.
void wipe_after_failed_boots() {
    qx_loginfo("init", "boot failed %d times, do reset and reboot", 5);
    const std::string kept_address[] = {nvram_safe_get("lan_ipaddr"), nvram_safe_get("lan_netmask"),
                                        nvram_safe_get("lan_gateway")};
    constexpr const char *address_settings[] = {"lan_ipaddr", "lan_netmask", "lan_gateway"};
    // Both switches are read before the clearing because they are not among the hardware settings
    // that survive it.
    int fail_open = nvram_geti("boot_fail_open");
    int keep_ip = nvram_geti("boot_fail_keepip");

    remove_every_setting();
    nvram_seti("boot_last_fail", 6);
    // This replaces the count that remove_every_setting carried over. A count of 6 lands in the
    // last branch of start_check_bootfails, so a boot that fails after the wipe does not start
    // another one.
    nvram_seti("boot_fails", 6);
    // Mark the store as set up in the current layout: the next boot then plants the missing
    // factory values around what is kept here, instead of a full restore that would drop the
    // count, the disabled radios and the kept address again.
    const nvram_tuple *table = load_defaults();
    // A router_name has to exist, since start_restore_defaults takes its absence as a reason for a
    // full restore. The fixed word serves when the table has no such entry or no value for it.
    const char *router_name = factory_value(table, "router_name");
    nvram_set("router_name", router_name ? router_name : "router");
    nvram_seti("nvram_ver", LAYOUT_VERSION);
    free_defaults(table);
    // With boot_fail_open at 0 the radios stay off after the wipe: wlan0_net_mode to
    // wlan3_net_mode and wl0_net_mode to wl3_net_mode become "disabled". The next boot's planting
    // leaves them so, because it fills in absent settings alone.
    if (fail_open == 0) {
        for (int i = 0; i < 4; i++) {
            nvram_nset("disabled", "wlan%d_net_mode", i);
            nvram_nset("disabled", "wl%d_net_mode", i);
        }
    }
    // An address part that was empty before the wipe is not written, which leaves it absent for
    // the factory value to be planted on the next boot.
    if (keep_ip != 0) {
        for (size_t i = 0; i < std::size(address_settings); i++)
            if (!kept_address[i].empty()) nvram_set(address_settings[i], kept_address[i]);
    }
    // The restart follows directly, so the commit here is the direct one and not the asynchronous
    // one used for ordinary count changes.
    nvram_commit();
    reboot_system();
}

// ---- migrations ----------------------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An old radio interface name: "ath" and a number, optionally a virtual interface suffix
// ("ath0", "ath1.2"). Other words that merely begin with "ath" are left alone.
bool is_old_radio_name(std::string_view word) {
    // The length test comes before word[3] is read. "athens" fails here because a digit must
    // follow the prefix.
    if (!word.starts_with("ath") || word.size() < 4 || !is_digit(word[3])) return false;
    size_t i = 3;
    while (i < word.size() && is_digit(word[i])) i++;
    if (i == word.size()) return true;
    // After the number nothing but a dot with at least one character behind it may follow: "ath0."
    // and "ath0>on" are both refused. The second form belongs to the delimited lists, which
    // rewrite_list_entry handles.
    if (word[i] != '.' || i + 1 == word.size()) return false;
    for (char c : word.substr(i + 1))
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

// Describes how one setting packs its entries, so that a single routine can rewrite them all.
// interface_field counts from zero and must be below fields, because rewrite_list_entry indexes it
// after padding the entry to that length.
struct ListLayout {
    const char *setting;
    char delimiter;
    size_t interface_field;
    size_t fields;
    bool trailing_delimiter;           // every field is followed by the delimiter
    std::array<const char *, 6> fill;  // for an empty field (bridgesif: fourth to sixth)
};

constexpr ListLayout interface_lists[] = {
    {"bridgesif", '>', 1, 6, false, {nullptr, nullptr, nullptr, "0", "1", "100"}},
    {"vlan_tags", '>', 0, 3, false, {}},
    {"static_route", ':', 4, 5, true, {}},
    {"mdhcpd", '>', 0, 5, false, {}},
    {"olsrd_interfaces", '>', 0, 10, false, {}},
};

// Splits one entry, pads it, fills empty columns, renames the interface and joins it again. With
// the bridgesif layout "br0>ath0" becomes "br0>wlan0>>0>1>100": the third column has no fill value
// and stays empty.
std::string rewrite_list_entry(std::string_view entry, const ListLayout &layout) {
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        size_t end = entry.find(layout.delimiter, start);
        // For the last field end is npos; the length is then far too large and substr cuts it at
        // the end of the entry.
        fields.emplace_back(entry.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // A trailing delimiter ends the last field rather than starting an empty one.
    if (layout.trailing_delimiter && fields.size() > 1 && fields.back().empty()) fields.pop_back();
    // Fields beyond the layout are kept: the rewrite never loses data.
    if (fields.size() < layout.fields) fields.resize(layout.fields);
    // Filling comes after the padding, so a column that was missing and one that was present but
    // empty get the same value.
    for (size_t i = 0; i < layout.fill.size() && i < fields.size(); i++)
        if (fields[i].empty() && layout.fill[i]) fields[i] = layout.fill[i];
    std::string &iface = fields[layout.interface_field];
    // The field as a whole is an interface name, so the prefix is enough here; no digit is
    // required as it is in is_old_radio_name.
    if (iface.starts_with("ath")) iface = "wlan" + iface.substr(3);
    std::string out;
    for (size_t i = 0; i < fields.size(); i++) {
        // Two ways of joining: plain lists get the delimiter between fields, static_route gets it
        // after each field, the last one included.
        if (i > 0 && !layout.trailing_delimiter) out += layout.delimiter;
        out += fields[i];
        if (layout.trailing_delimiter) out += layout.delimiter;
    }
    return out;
}

// Works on a snapshot of the whole store: it first collects the settings whose name or value
// changes, then applies them. For example ath0_net_mode moves to wlan0_net_mode with its value. If
// the snapshot cannot be read, nothing is changed.
void rename_radio_settings() {
    int size = nvram_size();
    // At least one byte is allocated, and the buffer starts out zeroed, so an empty store still
    // ends the walk below at once.
    std::string all(size_t(size > 0 ? size : 1), '\0');
    if (nvram_getall(all.data(), int(all.size())) != 0) return;
    struct Change {
        std::string old_name, name, value;
    };
    std::vector<Change> changes;
    // The snapshot is a run of zero-terminated "name=value" strings closed by an empty one; the
    // step goes over the string and its terminator.
    for (const char *p = all.c_str(); *p; p += std::strlen(p) + 1) {
        std::string_view entry = p;
        // The first "=" separates name and value, so a value may contain further ones.
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = entry.substr(0, eq);
        std::optional<std::string> renamed = renamed_radio_setting(name);
        std::string value = renamed_radio_words(entry.substr(eq + 1));
        if (renamed || value != entry.substr(eq + 1))
            changes.push_back({std::string(name), renamed.value_or(std::string(name)), value});
    }
    for (const Change &c : changes) {
        // Removing comes before setting because the name is often unchanged and just the value
        // differs; in the other order the new value would be deleted.
        nvram_unset(c.old_name);
        nvram_set(c.name, c.value);
    }
}

// A ladder: each step taken raises nvram_ver, and the next condition reads it again. A store at 7
// therefore skips the first three steps, goes to 9 and 10 and ends at LAYOUT_VERSION. New steps
// belong in ascending order.
void migrate_layout() {
    if (nvram_geti("nvram_ver") >= LAYOUT_VERSION) return;
    if (nvram_geti("nvram_ver") < 5) {
        nvram_seti("nvram_ver", 5);
        nvram_seti("block_multicast", 1);
        // Renames setting names and blank-separated words throughout the store. Names inside
        // delimited entries such as "br0>ath0" are not matched by it, hence the separate pass over
        // interface_lists that follows.
        rename_radio_settings();
        for (const ListLayout &layout : interface_lists)
            if (const char *list = nvram_get(layout.setting))
                nvram_set(layout.setting, rewrite_interface_list(list, layout.setting));
        nvram_async_commit();
    }
    if (nvram_geti("nvram_ver") < 6) {
        nvram_seti("nvram_ver", 6);
        nvram_seti("portvlan_count", 16);
        for (int port = 0; port <= 6; port++) {
            std::string name = strformat("port%dvlans", port);
            if (const char *value = nvram_get(name)) nvram_set(name, remap_port_vlans(value));
        }
        nvram_set("portvlanlist", "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15");
    }
    if (nvram_geti("nvram_ver") < 7) {
        nvram_seti("nvram_ver", 7);
        nvram_set("wifi_display", "wlan0");
    }
    // Versions 7 and 8 need no change to the settings, just the new number.
    if (nvram_geti("nvram_ver") < 9) nvram_seti("nvram_ver", 9);
    if (nvram_geti("nvram_ver") < 10) {
        nvram_seti("nvram_ver", 10);
        for (int port = 0; port <= 6; port++) nvram_unset(strformat("port%dvlans", port));
        nvram_seti("vlans", 0);
        nvram_commit();
    }
    if (nvram_geti("nvram_ver") < LAYOUT_VERSION) {
        // Only a value that is there moves: an absent one must not blank lan_dns.
        if (const char *dns = nvram_get("sv_localdns")) nvram_set("lan_dns", dns);
        nvram_unset("sv_localdns");
        nvram_seti("nvram_ver", LAYOUT_VERSION);
    }
    // The layout reached is kept even when this boot goes no further.
    nvram_commit();
}

}  // namespace

const char *factory_http_username() { return FACTORY_HTTP_USERNAME; }
const char *factory_http_passwd() { return FACTORY_HTTP_PASSWD; }

std::string rewrite_qos_list(std::string_view list, size_t fields, bool drop_daemons) {
    std::string out;
    auto append = [&](std::string_view text) {
        if (!out.empty()) out += ' ';
        out += text;
    };
    size_t start = 0;
    // The step expression moves past the bar even after a continue. When the loop ends, start
    // marks the text behind the last bar, which is handled below as the unfinished entry.
    for (size_t bar; (bar = list.find('|', start)) != std::string_view::npos; start = bar + 1) {
        std::string_view entry = list.substr(start, bar - start);
        std::vector<std::string_view> words = split_words(entry, " ");
        if (words.empty()) continue;
        bool long_word = std::any_of(words.begin(), words.end(),
                                     [](std::string_view w) { return w.size() > 31; });
        // Older layouts lack the last one or two numbers; anything else is not an entry this
        // firmware wrote, and stays as it is.
        if (long_word || words.size() + 2 < fields || words.size() > fields) {
            // Trimming cannot miss: words was not empty, so the entry has at least one character
            // that is not a blank.
            std::string_view trimmed = entry.substr(entry.find_first_not_of(' '));
            append(std::string(trimmed.substr(0, trimmed.find_last_not_of(' ') + 1)) + " |");
            continue;
        }
        // Index 3 exists only if entries have at least four words. The length check above ensures
        // that for fields of 6 or more, so drop_daemons must not be combined with a smaller
        // number; the IP list with 5 passes false.
        if (drop_daemons && (words[3] == "hostapd" || words[3] == "pppd")) continue;
        std::string rebuilt;
        for (size_t i = 0; i < fields; i++) {
            strspcattach(rebuilt, i < words.size() ? words[i] : "0");
        }
        append(rebuilt + " |");
    }
    // A last entry without its "|" is kept as it is.
    std::vector<std::string_view> rest = split_words(list.substr(start), " ");
    if (!rest.empty()) {
        std::string_view tail = list.substr(start);
        tail.remove_prefix(tail.find_first_not_of(' '));
        append(tail);
    }
    return out;
}

// Gives nullopt for a name that needs no change. Anything may follow the first digit, since a
// setting name goes on after the interface: ath0_ssid becomes wlan0_ssid, and bat_ath1_x becomes
// bat_wlan1_x.
std::optional<std::string> renamed_radio_setting(std::string_view name) {
    if (name.size() > 3 && name.starts_with("ath") && is_digit(name[3]))
        return "wlan" + std::string(name.substr(3));
    if (name.size() > 7 && name.starts_with("bat_ath") && is_digit(name[7]))
        return "bat_wlan" + std::string(name.substr(7));
    return std::nullopt;
}

std::string renamed_radio_words(std::string_view value) {
    // Scripts, keys and other multi-line text are not interface lists.
    if (value.find('\n') != std::string_view::npos) return std::string(value);
    std::string out;
    // The text is walked by hand so that runs of blanks and a trailing blank come out as they
    // were. rename_radio_settings compares the result with the original, and changed spacing would
    // count as a change.
    size_t pos = 0;
    while (pos < value.size()) {
        size_t end = value.find(' ', pos);
        if (end == std::string_view::npos) end = value.size();
        std::string_view word = value.substr(pos, end - pos);
        if (is_old_radio_name(word))
            out += "wlan" + std::string(word.substr(3));
        else
            out += word;
        if (end < value.size()) out += ' ';
        // After the last word this goes one past the end of the value, which ends the loop.
        pos = end + 1;
    }
    return out;
}

// A setting without a row in interface_lists comes back unchanged. Otherwise the entries are
// separated by blanks and each goes through rewrite_list_entry.
std::string rewrite_interface_list(std::string_view list, std::string_view setting) {
    const ListLayout *layout = nullptr;
    for (const ListLayout &l : interface_lists)
        if (setting == l.setting) layout = &l;
    if (!layout) return std::string(list);
    std::string out;
    for (std::string_view entry : split_words(list, " "))
        strspcattach(out, rewrite_list_entry(entry, *layout));
    return out;
}

// Numbers in the 16 to 31 range move to thousands, with 18 to 21 changing places on the way: "1 18
// 21" becomes "1 19000 18000". Results such as 19000 lie outside the range, so a second pass would
// leave them alone.
std::string remap_port_vlans(std::string_view value) {
    std::string out;
    for (std::string_view word : split_words(value, " ")) {
        if (sv_valid_range(word, 16, 31)) {
            int n = std::atoi(std::string(word).c_str());
            // One switch with a break per case moves a number once. Separate tests in sequence
            // would carry 18 on to 19, 20 and 21.
            switch (n) {
            case 21: n = 18; break;
            case 18: n = 19; break;
            case 19: n = 20; break;
            case 20: n = 21; break;
            }
            strspcattach(out, std::to_string(n * 1000));
        } else {
            strspcattach(out, word);
        }
    }
    return out;
}

std::string complete_dhcp_start(std::string_view dhcp_start, std::string_view lan_ipaddr) {
    uint32_t lan;
    if (dhcp_start.empty() || dhcp_start.size() >= 4 || !sv_valid_range(dhcp_start, 0, 255) ||
        !parse_ipv4(lan_ipaddr, lan))
        return std::string(dhcp_start);
    return strformat("%u.%u.%u.%.*s", lan >> 24, (lan >> 16) & 0xFF, (lan >> 8) & 0xFF,
                     int(dhcp_start.size()), dhcp_start.data());
}

void plant_factory_credentials() {
    // A user name other than "admin" counts as chosen by the administrator, and then the password
    // is not touched either.
    if (!nvram_empty("http_username") && !nvram_match("http_username", "admin")) return;
    nvram_set("http_username", factory_http_username());
    // A password the administrator set (a crypt hash) is never replaced by the well-known one;
    // only a missing or plain-text one is.
    if (!std::string_view(nvram_safe_get("http_passwd")).starts_with("$1$"))
        nvram_set("http_passwd", factory_http_passwd());
}

// With full set every value is written over what is there; without it absent settings alone are
// filled in, so the user's choices survive a normal boot. The board's table goes first and its
// names are skipped in the platform's.
void plant_factory_defaults(const nvram_tuple *table, bool full, int radios) {
    for (const nvram_tuple &t : override_table)
        if (full || !nvram_exists(t.name)) nvram_set(t.name, t.value);
    for (const nvram_tuple *t = table; t->name; t++) {
        std::string_view name = t->name;
        // The radio test after this needs at least two radios for wl1_ names and at least three
        // for wl2_ names; names starting with wlan are not affected by it.
        if ((!full && nvram_exists(name)) || in_override_table(name)) continue;
        // Settings of radios the board does not have are not planted.
        if ((name.starts_with("wl1_") && radios < 2) || (name.starts_with("wl2_") && radios <= 2))
            continue;
        nvram_set(name, t->value);
    }
}

// Counts a boot as failed in advance; start_reset_bootfails takes that back once start_init_start
// is nearly through. Five starts in a row without completion go 0 to 1, 1 to 2, 2 to 3, 3 to 4,
// and the fifth finds 4 and wipes.
void start_check_bootfails() {
    int fails = nvram_geti("boot_fails");
    if (nvram_on("no_bootfails")) return;
    if (fails <= 0) {
        qx_loginfo("init", "no previous bootfails detected! (all ok)");
        nvram_seti("boot_fails", 1);
        nvram_async_commit();
    } else if (fails >= 1 && fails <= 4) {
        qx_loginfo("init", "boot failed %d times, will reset after 5 attempts", fails);
        if (fails == 4) {
            wipe_after_failed_boots();
            return;
        }
        nvram_seti("boot_last_fail", fails + 1);
        nvram_seti("boot_fails", fails + 1);
        nvram_async_commit();
    } else if (fails == 5) {
        wipe_after_failed_boots();
    } else {
        qx_loginfo("init", "boot still failed after reset. hopeless. do not alter count anymore");
    }
}

// Writes and commits only when there is a count to clear, so a boot with the counter already at 0
// costs no store write here. boot_last_fail is left as a record.
void start_reset_bootfails() {
    if (nvram_geti("boot_fails") != 0) {
        nvram_seti("boot_fails", 0);
        nvram_async_commit();
    }
}

// Writes the complete platform table, without the radio filter of plant_factory_defaults. What
// hardware_settings lists is carried through the clearing.
void start_defaults() {
    fputs("restore nvram to defaults\n", stderr);
    remove_every_setting();
    const nvram_tuple *table = load_defaults();
    for (const nvram_tuple *t = table; t->name; t++) nvram_set(t->name, t->value);
    // The board's own values win here as they do at boot.
    for (const nvram_tuple &t : override_table) nvram_set(t.name, t.value);
    free_defaults(table);
    nvram_commit();
}

// Decides between a full restore and filling gaps, plants the defaults, then resets what described
// the previous boot. A set sv_restore_defaults, the INSPECTION product name or a missing
// router_name each lead to the full restore.
void start_restore_defaults() {
    nvram_safe_get("et0macaddr");
    nvram_safe_get("et1macaddr");
    const nvram_tuple *table = load_defaults();
    int brand = getRouterBrand();

    bool full = nvram_geti("sv_restore_defaults") != 0;
    if (nvram_match("product_name", "INSPECTION")) {
        nvram_unset("product_name");
        full = true;
    }
    if (!nvram_exists("router_name")) full = true;
    // Must come before the planting below. It also removes sv_restore_defaults, the request that
    // led here.
    if (full) remove_every_setting();

    int radios = getdevicecount();
    if (brand == 46106 || brand == 43797) radios = 2;
    run_hooks(".pf");
    plant_factory_defaults(table, full, radios);
    free_defaults(table);
    // The switch port defaults of the early boot went with the other settings.
    if (full) plant_switch_port_defaults();

    // Runs after the planting, so a user name "admin" that came from the defaults table is
    // replaced as well.
    plant_factory_credentials();
    if (full) nvram_set("lan_ipaddr", "192.168.1.1");
    nvram_default_get("ip_conntrack_tcp_timeouts", "3600");
    nvram_default_get("ip_conntrack_max", conntrack_max_default());
    nvram_default_get("sshd_rw", getmemtotal() > 128 * MIB ? "262144" : "24576");

    nvram_set("os_version", "63020");
    nvram_set("os_date", "Dec 10 2025");
    for (const char *name : {"shutdown", "cert_running", "probe_working", "probe_blacklist"})
        nvram_unset(name);

    if (!nvram_exists("overclocking") && nvram_exists("clkfreq")) {
        std::string_view clkfreq = nvram_safe_get("clkfreq");
        // Takes the text before the first comma, at most 63 characters: "600,300" gives "600".
        // Without a comma find returns npos and the limit of 63 applies.
        nvram_set("overclocking", clkfreq.substr(0, std::min<size_t>(clkfreq.find(','), 63)));
    }
    start_overclocking();

    nvram_unset("flash_active");
    // These report progress of the running system and start each boot at 0; sysup, for one, is set
    // to 1 by start_init_start after startservices.
    for (const char *name : {"service_running", "ntp_success", "wanup", "sysup", "ddns_once"})
        nvram_seti(name, 0);
    for (const char *name :
         {"rc_opt_run", "lan_dhcpaddr", "lan_dhcpmask", "lan_dhcpgw", "lan_dhcpdns", "ipv6_get_dns",
          "ipv6_get_domain", "ipv6_get_sip_name", "ipv6_get_sip_servers"})
        nvram_unset(name);

    // Comes after lan_ipaddr has received its factory value, because the first three octets are
    // taken from it.
    if (const char *start = nvram_get("dhcp_start")) {
        std::string completed = complete_dhcp_start(start, nvram_safe_get("lan_ipaddr"));
        if (completed != start) nvram_set("dhcp_start", completed);
    }
    if (check_now_boot()) nvram_seti("portprio_support", 0);

    std::vector<std::string> styles = style_names("/www/style");
    auto fallback = std::find_if(styles.begin(), styles.end(),
                                 [](const std::string &s) { return s != "pwc"; });
    // A router_style without a matching folder is replaced by the first style in sorted order
    // other than "pwc". If there is no such style, the setting stays as it is.
    if (fallback != styles.end() &&
        std::find(styles.begin(), styles.end(), nvram_safe_get("router_style")) == styles.end()) {
        nvram_set("router_style", *fallback);
        // A full restore commits at its end anyway, so the extra request is for a normal boot.
        if (!full) nvram_async_commit();
    }

    if (full) {
        constexpr const char *account_settings[] = {
            "ppp_username_1",       "ppp_passwd_1",       "ppp_idletime_1",
            "ppp_demand_1",         "ppp_redialperiod_1", "ppp_service_1",
            "mpppoe_enable",        "mpppoe_dname",       "hsiab_mode",
            "hsiab_provider",       "hsiab_device_id",    "hsiab_device_password",
            "hsiab_admin_url",      "hsiab_registered",   "hsiab_configured",
            "hsiab_register_ops",   "hsiab_session_ops",  "hsiab_config_ops",
            "hsiab_manual_reg_ops", "hsiab_proxy_host",   "hsiab_proxy_port",
            "hsiab_conf_time",      "hsiab_stats_time",   "hsiab_session_time",
            "hsiab_sync",           "hsiab_config",       "artemis_enable",
            "artemis_SVCGLOB",      "artemis_HB_DB",      "artemis_provisioned"};
        // Done after the planting, so that values the defaults table may hold for these names do
        // not stay either.
        for (const char *name : account_settings) nvram_safe_unset(name);
        nvram_async_commit();
    }
}

// Clears what the previous boot left behind and brings old value spellings up to date. Settings in
// the second list become empty instead of absent; those in the first are removed.
void start_nvram() {
    for (const char *name : {"wl0_hwaddr", "wg_get_dns", "action_service", "sshd_keyready"})
        nvram_unset(name);
    for (const char *name : {"wan_get_dns", "openvpn_get_dns", "ddns_change", "wan_get_domain",
                             "ping_ip", "ping_times", "filter_port", "upnp_wan_proto"})
        nvram_set(name, "");
    nvram_seti("filter_id", 1);
    for (int i = 0; i < 1000; i++) {
        std::string name = strformat("forward_port%d", i);
        if (nvram_exists(name)) nvram_unset(name);
    }
    nvram_seti("forward_cur", 0);
    if (check_hw_type() == 6) {
        nvram_seti("opo", 0);
        nvram_seti("ag0", 0);
    }
    for (int i = 1; i <= 4; i++)
        if (nvram_nmatch("full", "svqos_port%dbw", i)) nvram_nset("FULL", "svqos_port%dbw", i);
    for (int i = 0; i <= 7; i++) nvram_unset(strformat("filter_services%d", i));
    for (int i = 1; i <= 20; i++) nvram_unset(strformat("tod%d_enabled", i));
    for (const char *name :
         {"3gcontrol", "3gdata", "wan_3g_mode", "wan_3g_signal", "wan_3g_status", "wan_3g_imsi"})
        nvram_unset(name);
    for (int i = 0; i <= 7; i++) nvram_unset(strformat("wlan%d_off", i));
    // The old on/off texts of the compression settings become the words the daemon takes.
    for (const char *name : {"openvpn_lzo", "openvpncl_lzo"}) {
        // Other values, including words converted on an earlier boot, match neither test and stay,
        // so repeating this on every boot changes nothing more.
        std::string_view old = nvram_safe_get(name);
        if (old == "0")
            nvram_set(name, "no");
        else if (old == "1")
            nvram_set(name, "adaptive");
    }
    for (const char *name : {"vdsl_state", "fromvdsl", "do_reboot"}) nvram_unset(name);
    nvram_seti("auth_time", 0);
    nvram_set("dist_type", "std");
    // The two belong together: if either is empty, both are written.
    if (nvram_empty("hopseq") || nvram_empty("hopdwell")) {
        nvram_seti("hopdwell", 1000);
        nvram_seti("hopseq", 0);
    }
    nvram_unset("lasthour");
    // An absent or unknown queue name falls back to sfq as well, not just an outdated one.
    if (!nvram_match("svqos_aqd", "fq_codel") && !nvram_match("svqos_aqd", "pie"))
        nvram_set("svqos_aqd", "sfq");
    if (const char *macs = nvram_get("svqos_macs"))
        nvram_set("svqos_macs", rewrite_qos_list(macs, 6, true));
    if (const char *ips = nvram_get("svqos_ips"))
        nvram_set("svqos_ips", rewrite_qos_list(ips, 5, false));

    // A store that was never set up has nothing to migrate: the factory values follow with
    // the current layout, and migrating first would only remove what the early boot wrote.
    if (nvram_exists("router_name")) migrate_layout();
}
