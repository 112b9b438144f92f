// DNS and DHCP server: the dnsmasq configuration, its start, stop and restart.
//
// Every start writes the whole configuration afresh. Values from the settings never add lines
// (line breaks are dropped), and values dnsmasq would refuse (a malformed address, number or host
// name) are left out with a log line: one bad setting must not leave the LAN without DNS and DHCP.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"
#include "platform/addr.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/resolv.h"
#include "platform/utils.h"
#include "platform/wireless.h"
#include "services/services.h"

namespace {

constexpr const char *kTag = "dnsmasq";
constexpr const char *kConfPath = "/tmp/dnsmasq.conf";
constexpr const char *kResolvPath = "/tmp/resolv.dnsmasq";
constexpr const char *kLeaseScript = "/etc/lease_update.sh";
constexpr const char *kJffsLeases = "/jffs/dnsmasq.leases";
constexpr const char *kTmpLeases = "/tmp/dnsmasq.leases";

// Names answered locally (never forwarded) while the matching telemetry group is blocked by the
// access restrictions, and the names that make clients keep the router's resolver. These are
// data of outside services; a group whose list is empty writes no lines.
constexpr std::array<std::string_view, 0> kOsTelemetryHosts{};
constexpr std::array<std::string_view, 0> kDeviceTelemetryHosts{};
constexpr std::array<std::string_view, 1> kEncryptedDnsHosts{"use-application-dns.net"};

std::string one_line(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value)
        if (c != '\n' && c != '\r') out += c;
    return out;
}

// A setting as one line of text.
std::string get(std::string_view name) { return one_line(nvram_safe_get(name)); }

bool is_ipv6(std::string_view text) {
    std::string s(text);
    in6_addr a;
    return !s.empty() && inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool is_address(std::string_view text) { return sv_valid_ipaddr(text) || is_ipv6(text); }

bool is_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A host or domain name that dnsmasq takes as it is and that can do nothing but name a host:
// letters, digits, "-", "_" and ".", beginning with a letter or digit, in labels of 1 to 63
// characters (dnsmasq refuses the whole file for a longer one).
bool is_plain_name(std::string_view name) {
    if (name.empty() || name.size() > 253 || !is_alnum(name[0])) return false;
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if ((!is_alnum(c) && c != '-' && c != '_') || ++label > 63) return false;
    }
    return label > 0;
}

// An interface name for dnsmasq's interface list, which also takes a trailing "*" wildcard.
bool is_interface_word(std::string_view word) {
    if (word.size() > 1 && word.back() == '*') word.remove_suffix(1);
    return valid_ifname(word);
}

// Six groups of one or two hexadecimal digits (or the wildcard "*"), joined by ":" or "-".
bool is_mac(std::string_view mac) {
    int groups = 0;
    size_t i = 0;
    while (i <= mac.size()) {
        size_t end = mac.find_first_of(":-", i);
        if (end == std::string_view::npos) end = mac.size();
        std::string_view g = mac.substr(i, end - i);
        if (g.empty() || g.size() > 2) return false;
        if (g != "*")
            for (char c : g)
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
                    return false;
        groups++;
        i = end + 1;
    }
    return groups == 6;
}

bool unset_or_zero_address(std::string_view value) { return value.empty() || value == "0.0.0.0"; }

// The LAN as dnsmasq serves it: the bridge's name and the address and netmask it carries.
struct Lan {
    std::string ifname, ipaddr, netmask;
};

Lan lan_in_use() {
    Lan lan;
    lan.ifname = get("lan_ifname");
    if (!valid_ifname(lan.ifname)) {
        if (!lan.ifname.empty()) qx_error(kTag, "lan_ifname is not an interface name, serving br0");
        lan.ifname = "br0";
    }
    LanAddress address = lan_address_in_use(kTag);
    lan.ipaddr = address.ipaddr;
    lan.netmask = address.netmask;
    return lan;
}

// The interface names of a list setting (words separated by commas or blanks); a word that is
// no interface name is left out, so the rest can still be served.
std::vector<std::string> interface_words(const char *setting) {
    std::vector<std::string> names;
    bool dropped = false;
    for (auto word : split_words(nvram_safe_get(setting), ", \t\r\n")) {
        if (is_interface_word(word))
            names.emplace_back(word);
        else
            dropped = true;
    }
    if (dropped) qx_error(kTag, "%s: a word that is not an interface name left out", setting);
    return names;
}

// Routed interfaces with an address of their own, served besides the LAN bridge.
std::vector<std::string> extra_ifnames(const DnsmasqHost &host, const std::string &lan_ifname) {
    std::vector<std::string> names;
    for (auto word : split_words(host.iflist, " \t\r\n")) {
        std::string name(word);
        if (name == host.wan_face || name == lan_ifname || startswith(name, "oet")) continue;
        if (unset_or_zero_address(nvram_nget("%s_ipaddr", name.c_str()))) continue;
        if (nvram_on(name + "_bridged", true)) continue;
        if (!valid_ifname(name)) {
            qx_error(kTag, "a routed interface whose name dnsmasq cannot take is not served");
            continue;
        }
        names.push_back(name);
    }
    return names;
}

// lan_served: dnsmasq also serves the LAN itself (not only what the forwarder leaves it).
bool lan_served() { return !nvram_on("dhcpfwd_enable") || nvram_on("dns_crypt"); }

bool lan_dhcp_server(const DnsmasqHost &host) {
    return !host.client_bridge && nvram_match("lan_proto", "dhcp") && !nvram_on("dhcpfwd_enable") &&
           nvram_empty("lan_dhcpaddr");
}

// The last address of a range that starts at first, kept inside first's subnet: a range that
// runs past the subnet makes dnsmasq refuse the whole file. False when first is no host address
// of a subnet that has any.
bool fit_range(uint32_t first, uint64_t last, std::string_view netmask, uint32_t &fitted) {
    uint32_t mask;
    int bits = netmask_bits(netmask);
    if (!sv_valid_netmask(netmask) || !parse_ipv4(netmask, mask) || bits > 30) return false;
    uint32_t net = first & mask, broadcast = net | ~mask;
    if (first == net || first == broadcast) return false;
    fitted = last >= broadcast ? broadcast - 1 : static_cast<uint32_t>(last);
    return fitted >= first;
}

// An mdhcpd entry dnsmasq can serve: its interface has a usable address and netmask.
bool has_subnet(const MdhcpdEntry &e) {
    return !e.ifname.empty() && sv_valid_ipaddr(nvram_nget("%s_ipaddr", e.ifname.c_str())) &&
           sv_valid_netmask(nvram_nget("%s_netmask", e.ifname.c_str()));
}

bool dhcp_on(const MdhcpdEntry &e) { return e.state == "On" && has_subnet(e); }

// A lease time in minutes as dnsmasq takes it ("m" alone for an empty one, as dnsmasq accepts
// it); "" for text dnsmasq would refuse, which leaves the field out (dnsmasq's default).
std::string lease_minutes(std::string_view value, const char *what) {
    if (value.empty() || is_digits(value)) return std::string(value) + "m";
    qx_error(kTag, "%s is not a number of minutes, using the default lease time", what);
    return "";
}

// ---- the listen line -------------------------------------------------------------------------

class ListenLine {
  public:
    explicit ListenLine(std::string head) : text_(std::move(head)) {}
    // ",item", the pieces the line is made of.
    void add(std::string_view item) {
        text_ += ',';
        text_ += item;
    }
    // An item after which the line may already end in a separator: a second one is not needed,
    // a missing one would glue two names or addresses into one.
    void add_after(bool comma, std::string_view item) {
        if (comma || (text_.back() != '=' && text_.back() != ',')) text_ += ',';
        text_ += item;
    }
    std::string &text() { return text_; }
    // The line and its newline. dnsmasq takes lines of at most kMaxLine characters and refuses
    // the whole file for a longer one; a longer list goes on as lines of the same option, which
    // dnsmasq adds up.
    std::string lines() const {
        if (text_.size() <= kMaxLine) return text_ + '\n';
        size_t eq = text_.find('=') + 1;
        std::string key = text_.substr(0, eq), out, line = key;
        for (auto item : split_words(std::string_view(text_).substr(eq), ",")) {
            if (line.size() > key.size() && line.size() + 1 + item.size() > kMaxLine) {
                out += line + '\n';
                line = key;
            }
            if (line.size() > key.size()) line += ',';
            line += item;
        }
        return out + line + '\n';
    }

  private:
    static constexpr size_t kMaxLine = 1024;
    std::string text_;
};

void listen_addresses(ListenLine &line, const DnsmasqHost &host, const Lan &lan, bool served,
                      const std::vector<std::string> &extras) {
    auto add_address = [&](const std::string &address) {
        if (is_address(address))
            line.add(address);
        else if (!address.empty())
            qx_error(kTag, "not listening on a listen address that is not an address");
    };
    if (served) {
        add_address(lan.ipaddr);
        if (nvram_on("ipv6_enable") && host.ipv6_of) {
            std::string v6 = host.ipv6_of(lan.ifname);
            if (!v6.empty()) add_address(v6);
        }
    }
    for (const auto &ifname : extras) add_address(get(ifname + "_ipaddr"));
    int tunnels = nvram_geti("oet_tunnels");
    for (int i = 1; i <= tunnels; i++) {
        if (nvram_ngeti("oet%d_en", i) == 0) continue;
        std::string address = one_line(nvram_nget("oet%d_ipaddr", i));
        if (!unset_or_zero_address(address)) add_address(address);
    }
    std::string more = get("dnsmasq_addlisten");
    for (auto address : split_words(more, ", ")) add_address(std::string(address));
}

std::string listen_line(const DnsmasqHost &host, const Lan &lan,
                        const std::vector<MdhcpdEntry> &entries) {
    bool served = lan_served();
    const std::string &lan_ifname = lan.ifname;
    std::vector<std::string> extras = extra_ifnames(host, lan_ifname);
    bool addresses = false;  // a listen-address line rather than an interface line
    ListenLine line("");
    if (nvram_on("chilli_enable") || nvram_on("hotss_enable")) {
        const char *setting = nvram_on("hotss_enable") ? "hotss_interface" : "chilli_interface";
        std::string hotspot = get(setting);
        if (!valid_ifname(hotspot)) {
            qx_error(kTag, "%s is not an interface name: the hotspot is not served", setting);
            hotspot.clear();
        }
        line = ListenLine("interface=" + hotspot);
        if (served && hotspot != lan_ifname) line.add_after(false, lan_ifname);
        if (!served) line.text() += ',';
    } else if (nvram_on("pptpd_enable")) {
        addresses = true;
        line = ListenLine("listen-address=127.0.0.1");
        listen_addresses(line, host, lan, served, extras);
    } else {
        line = ListenLine("interface=" + (served ? lan_ifname : std::string()));
        for (const auto &ifname : extras) line.add(ifname);
        int tunnels = nvram_geti("oet_tunnels");
        for (int i = 1; i <= tunnels; i++)
            if (nvram_ngeti("oet%d_en", i) != 0) line.add("oet" + std::to_string(i));
        for (const char *setting : {"dnsmasq_addif", "dnsmasq_addifvpn"})
            for (const auto &name : interface_words(setting)) line.add(name);
    }
    for (size_t i = 0; i < entries.size(); i++) {
        const MdhcpdEntry &e = entries[i];
        if (e.state == "Off" || !has_subnet(e)) continue;
        if (!addresses) {
            line.add_after(i > 0 || served, e.ifname);
            continue;
        }
        line.add_after(i > 0 || served, get(e.ifname + "_ipaddr"));
        if (nvram_on("ipv6_enable") && host.ipv6_of) {
            std::string v6 = host.ipv6_of(e.ifname);
            if (is_ipv6(v6)) line.add(v6);
        }
    }
    return line.lines();
}

// ---- IPv6 router advertisements ----------------------------------------------------------------

std::string ipv6_lines() {
    std::string out;
    if (!nvram_on("ipv6_enable") || !nvram_on("dnsipv6_enable")) return out;
    int rastate = nvram_geti("dnsipv6_rastate");
    const char *mode = rastate == 1 ? "slaac" : rastate == 0 ? "ra-stateless" : "ra-only";
    std::string leasetime = get("dnsipv6_leasetime");
    std::string lease = leasetime == "0" ? "infinite"
                                         : lease_minutes(leasetime, "dnsipv6_leasetime");
    std::string range_start = get("dnsipv6_range_start"), range_end = get("dnsipv6_range_end");
    bool range_ok = is_ipv6("::" + range_start) && is_ipv6("::" + range_end);
    std::string ralifetime = get("dnsipv6_ralifetime");
    if (!ralifetime.empty() && !is_digits(ralifetime)) {
        qx_error(kTag, "dnsipv6_ralifetime is not a number, using the default router lifetime");
        ralifetime.clear();
    }
    for (auto ifname : split_words(nvram_safe_get("dnsipv6_interfaces"), " \t\r\n")) {
        std::string name(ifname);
        if (!valid_ifname(name)) {
            qx_error(kTag,
                     "no IPv6 advertisements on a dnsipv6_interfaces word that is not an interface "
                     "name");
            continue;
        }
        if (rastate == 2) {
            out += strformat("dhcp-range=::,constructor:%s,%s\n", name.c_str(), mode);
        } else if (range_ok) {
            out += strformat("dhcp-range=::%s,::%s,constructor:%s,ra-names,%s", range_start.c_str(),
                             range_end.c_str(), name.c_str(), mode);
            if (!lease.empty()) out += "," + lease;
            out += '\n';
        } else {
            qx_error(kTag, "no IPv6 range on %s: dnsipv6_range_start/end are not addresses",
                     name.c_str());
        }
        out += strformat("ra-param=%s%s%s\n", name.c_str(), ",10,", ralifetime.c_str());
    }
    out += "enable-ra\n";
    out += "quiet-dhcp6\nquiet-ra\n";
    return out;
}

// ---- the DHCP block --------------------------------------------------------------------------

std::string lan_range(const Lan &lan) {
    const std::string &lan_ifname = lan.ifname, &netmask = lan.netmask;
    std::string start = get("dhcp_start"), num = get("dhcp_num");
    uint32_t first, last;
    if (!parse_ipv4(start, first) || !sv_valid_range(num, 1, INT_MAX)) {
        qx_error(kTag, "no DHCP range on %s: dhcp_start or dhcp_num is malformed",
                 lan_ifname.c_str());
        return "";
    }
    uint64_t wanted = uint64_t(first) + std::stoul(num) - 1;
    if (!fit_range(first, wanted, netmask, last)) {
        qx_error(kTag, "no DHCP range on %s: dhcp_start is no host of a %s subnet",
                 lan_ifname.c_str(), netmask.c_str());
        return "";
    }
    if (last != wanted)
        qx_error(kTag, "DHCP range on %s ends at %s, the subnet's last host", lan_ifname.c_str(),
                 ipv4_text(last).c_str());
    std::string out = strformat("dhcp-range=%s,", lan_ifname.c_str());
    out += ipv4_text(first) + ',' + ipv4_text(last) + ',' + netmask;
    std::string lease = lease_minutes(get("dhcp_lease"), "dhcp_lease");
    if (!lease.empty()) out += ',' + lease;
    return out + '\n';
}

std::string subnet_range(const MdhcpdEntry &e) {
    std::string address = get(e.ifname + "_ipaddr"), netmask = get(e.ifname + "_netmask");
    uint32_t addr, mask, last;
    parse_ipv4(address, addr);
    parse_ipv4(netmask, mask);
    if (!sv_valid_range(e.start, 0, 255) || !sv_valid_range(e.count, 1, INT_MAX)) {
        qx_error(kTag, "no DHCP range on %s: start or count is malformed", e.ifname.c_str());
        return "";
    }
    uint32_t net = addr & mask, start = std::stoul(e.start);
    uint32_t first = (net & 0xffffff00u) | start;
    uint64_t wanted = uint64_t(net) + start + std::stoul(e.count) - 1;
    if ((first & mask) != net || !fit_range(first, wanted, netmask, last)) {
        qx_error(kTag, "no DHCP range on %s: its start is no host of the interface's subnet",
                 e.ifname.c_str());
        return "";
    }
    std::string out = strformat("dhcp-range=%s,", e.ifname.c_str());
    out += ipv4_text(first) + ',' + ipv4_text(last) + ',' + netmask;
    std::string lease = lease_minutes(e.lease, "a subnet's lease time");
    if (!lease.empty()) out += ',' + lease;
    return out + '\n';
}

std::string dns_server_options(const DnsmasqHost &host) {
    std::string out = "port=0\n", v6, v4;
    for (const auto &server : host.dns_servers) {
        bool six = server.find(':') != std::string::npos;
        if (six ? !is_ipv6(server) : !sv_valid_ipaddr(server)) continue;
        std::string item = six ? ",[" + server + "]" : "," + server;
        std::string &list = six ? v6 : v4;
        // The lists are kept to the length the option's field has always had.
        if (list.size() + item.size() <= 255) list += item;
    }
    if (nvram_on("ipv6_enable") && nvram_on("dnsipv6_enable") && !v6.empty())
        out += "dhcp-option=option6:dns-server" + v6 + "\n";
    if (!v4.empty()) out += "dhcp-option=option:dns-server" + v4 + "\n";
    return out;
}

std::string static_lease_lines(std::vector<StaticLease> &written) {
    std::string out;
    for (const StaticLease &l : static_lease_entries()) {
        if (l.mac.empty() || l.name.empty() || l.ip.empty()) continue;
        if (!is_mac(l.mac) || !is_plain_name(l.name) || !sv_valid_ipaddr(l.ip)) {
            qx_error(kTag, "a static lease left out: malformed MAC, name or address");
            continue;
        }
        out += strformat("dhcp-host=%s,%s,%s", l.mac.c_str(), l.name.c_str(), l.ip.c_str());
        if (l.lease.empty() || l.lease == "infinite" || l.lease == "static" || l.lease == "0")
            out += ",infinite";
        else if (is_digits(l.lease))
            out += "," + l.lease + "m";
        else
            qx_error(kTag, "static lease %s: lease time is not a number of minutes", l.ip.c_str());
        out += '\n';
        written.push_back(l);
    }
    return out;
}

std::string dhcp_block(const DnsmasqHost &host, const Lan &lan,
                       const std::vector<MdhcpdEntry> &entries, std::vector<StaticLease> &leases) {
    std::string out;
    bool server = lan_dhcp_server(host);
    const std::string &lan_ifname = lan.ifname;
    const char *lease_file = host.jffs_leases ? kJffsLeases : kTmpLeases;
    // dnsmasq does not start when the script it is told to run is missing.
    bool script = nvram_on("dhcpd_usenvram") && host.lease_script;
    if (nvram_on("dhcpd_usenvram") && !host.lease_script)
        qx_error(kTag, "dhcpd_usenvram: %s is missing, leases kept in %s", kLeaseScript,
                 lease_file);
    if (script)
        out += strformat("leasefile-ro\ndhcp-script=%s\n", kLeaseScript);
    else
        out += strformat("dhcp-leasefile=%s\n", lease_file);

    long long lease_max = server ? (long long)nvram_geti("dhcp_num") + nvram_geti("static_leasenum")
                                 : 0;
    for (const auto &e : entries)
        if (dhcp_on(e) && sv_valid_range(e.count, 0, INT_MAX)) lease_max += std::stoll(e.count);
    // dnsmasq refuses a negative maximum or one past its integer range.
    lease_max = std::clamp(lease_max, 0LL, (long long)INT_MAX);
    out += strformat("dhcp-lease-max=%lld\n", lease_max);

    if (server && !lan.ipaddr.empty())
        out += strformat("dhcp-option=%s,3,%s\n", lan_ifname.c_str(), lan.ipaddr.c_str());
    for (const auto &e : entries)
        if (dhcp_on(e)) out += "dhcp-option=" + e.ifname + ",3," + get(e.ifname + "_ipaddr") + "\n";

    std::string wins = get("wan_wins");
    if (!unset_or_zero_address(wins)) {
        if (sv_valid_ipaddr(wins))
            out += strformat("dhcp-option=44,%s\n", wins.c_str());
        else
            qx_error(kTag, "wan_wins is not an address");
    }
    if (!nvram_on("dns_dnsmasq")) out += dns_server_options(host);
    if (nvram_on("auth_dnsmasq")) out += "dhcp-authoritative\n";
    if (server) out += lan_range(lan);
    for (const auto &e : entries)
        if (dhcp_on(e)) out += subnet_range(e);
    if (nvram_geti("static_leasenum") > 0) out += static_lease_lines(leases);
    return out;
}

// "server=/name/" answers a name locally and never forwards it.
std::string local_only(std::span<const std::string_view> names) {
    std::string out;
    for (auto name : names)
        if (!name.empty()) out += "server=/" + std::string(name) + "/\n";
    return out;
}

// The multi-subnet entries whose interface dnsmasq can name; the others are left out.
std::vector<MdhcpdEntry> served_entries() {
    std::vector<MdhcpdEntry> entries = mdhcpd_entries();
    size_t before = entries.size();
    std::erase_if(entries, [](const MdhcpdEntry &e) {
        return !e.ifname.empty() && !valid_ifname(e.ifname);
    });
    if (entries.size() != before)
        qx_error(kTag, "mdhcpd: an entry whose interface is not an interface name left out");
    return entries;
}

int setting_or(std::string_view name, int def) {
    std::string_view value = nvram_safe_get(name);
    return sv_valid_range(value, 0, 0x7fffffff) ? std::stoi(std::string(value)) : def;
}

}  // namespace

std::vector<MdhcpdEntry> mdhcpd_entries() {
    std::vector<MdhcpdEntry> entries;
    if (!nvram_exists("mdhcpd_count")) return entries;
    int count = nvram_geti("mdhcpd_count");
    auto words = split_words(nvram_safe_get("mdhcpd"), " \t\r\n");
    for (int i = 0; i < count && size_t(i) < words.size(); i++) {
        std::string_view w = words[i];
        MdhcpdEntry e;
        getentrybyidx(e.ifname, w, 0);
        getentrybyidx(e.state, w, 1);
        getentrybyidx(e.start, w, 2);
        getentrybyidx(e.count, w, 3);
        e.lease = getentrybyidx_d(w, 4, ENTRY_DELIMS, "3660");
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<StaticLease> static_lease_entries() {
    std::vector<StaticLease> leases;
    int count = nvram_geti("static_leasenum");
    auto words = split_words(nvram_safe_get("static_leases"), " \t\r\n");
    for (int i = 0; i < count && size_t(i) < words.size(); i++) {
        StaticLease l;
        getentrybyidx(l.mac, words[i], 0, "=");
        getentrybyidx(l.name, words[i], 1, "=");
        getentrybyidx(l.ip, words[i], 2, "=");
        getentrybyidx(l.lease, words[i], 3, "=");
        leases.push_back(std::move(l));
    }
    return leases;
}

DnsmasqConfig dnsmasq_config(const DnsmasqHost &host, bool user_options) {
    DnsmasqConfig conf;
    std::string &out = conf.text;
    std::vector<MdhcpdEntry> entries = served_entries();
    Lan lan = lan_in_use();

    out += listen_line(host, lan, entries);
    out += "resolv-file=/tmp/resolv.dnsmasq\n";
    if (nvram_on("dnsmasq_strict")) out += "strict-order\n";
    out += ipv6_lines();

    // The domain the user set, else the one the upstream DHCP server gave; either only when it
    // is a plain name.
    if (!nvram_empty("wan_domain")) {
        std::string domain = nvram_safe_get("wan_domain");
        if (is_plain_name(domain))
            out += strformat("domain=%s\n", domain.c_str());
        else
            qx_error(kTag, "wan_domain is not a domain name: no domain served");
    } else if (!nvram_empty("wan_get_domain")) {
        std::string domain = nvram_safe_get("wan_get_domain");
        if (is_plain_name(domain))
            out += strformat("domain=%s\n", domain.c_str());
        else
            qx_error(kTag, "ignoring the domain from the upstream DHCP server: not a plain name");
    }

    if (lan_dhcp_server(host) || nvram_geti("mdhcpd_count") >= 1)
        out += dhcp_block(host, lan, entries, conf.leases);

    out += "bogus-priv\n";
    out += "conf-file=/etc/rfc6761.conf\n";
    out += "clear-on-reload\n";
    if (nvram_on("dnssec_proxy")) out += "proxy-dnssec\n";
    if (nvram_on("dnsmasq_rc")) out += "dhcp-rapid-commit\n";
    if (nvram_on("dnsmasq_no_dns_rebind")) out += "stop-dns-rebind\n";
    if (nvram_on("dnsmasq_add_mac")) out += "add-mac\n";
    // An empty proxy auto-configuration answer.
    out += "dhcp-option=252,\"\\n\"\n";

    std::string_view options = user_options ? nvram_safe_get("dnsmasq_options") : "";
    if (options.find("cache-size=") == std::string_view::npos)
        out += strformat("cache-size=%d\n", setting_or("dnsmasq_cachesize", 1500));
    if (options.find("dns-forward-max=") == std::string_view::npos)
        out += strformat("dns-forward-max=%d\n", setting_or("dnsmasq_forward_max", 150));

    if (nvram_on("dnsmasq_ms_telemetry")) out += local_only(kOsTelemetryHosts);
    if (nvram_on("dnsmasq_ubnt_telemetry")) out += local_only(kDeviceTelemetryHosts);
    if (nvram_on("dns_redirectdot")) {
        // Clients that find these names answered keep using the router's resolver.
        std::string line = "address=/";
        for (auto name : kEncryptedDnsHosts) line += std::string(name) + "/";
        out += line + "\n";
    }
    // The administrator's own lines, as they are.
    out += options;
    return conf;
}

namespace {

// The lease file stays on /jffs across reboots when the user asked for it and it can be written.
bool jffs_lease_file() {
    if (!nvram_on("jffs_mounted") || !nvram_on("dhcpd_usejffs")) return false;
    return append_file(kJffsLeases, "", 0644) == 0;
}

DnsmasqHost current_host() {
    DnsmasqHost host;
    host.client_bridge = getWET() != nullptr;
    host.wan_face = safe_get_wan_face();
    host.iflist = getIfLists();
    host.dns_servers = wan_dns_servers();
    host.jffs_leases = jffs_lease_file();
    struct stat st;
    host.lease_script = stat(kLeaseScript, &st) == 0 && S_ISREG(st.st_mode);
    host.ipv6_of = [](const std::string &ifname) { return getifaddr_any(ifname, AF_INET6); };
    return host;
}

// dnsmasq reports a file it refuses, or a start that fails, in its exit status.
int run_dnsmasq() { return log_eval_va("dnsmasq", "-u", "root", "-g", "root", "-C", kConfPath); }

}  // namespace

void start_dnsmasq() {
    if (nvram_match("lan_proto", "dhcp") && !nvram_on("dnsmasq_enable")) {
        nvram_seti("dnsmasq_enable", 1);
        nvram_async_commit();
    }
    if (!nvram_on("dnsmasq_enable")) {
        stop_dnsmasq();
        return;
    }
    bool leases_changed = nvram_state_change("static_leases") != 0;
    update_timezone();

    DnsmasqHost host = current_host();
    DnsmasqConfig conf = dnsmasq_config(host);
    if (write_file(kConfPath, conf.text, 0644) != 0) {
        qx_error(kTag, "cannot write %s: dnsmasq not started", kConfPath);
        return;
    }
    // The host table names every static lease, so dnsmasq answers for them.
    if (!conf.leases.empty()) rebuild_hosts();
    for (const StaticLease &l : conf.leases) {
        std::string recorded = "dnsmasq_lease_" + l.ip;
        if (leases_changed && nvram_exists(recorded)) nvram_unset(recorded);
        append_hosts_entry(l.name.c_str(), l.ip.c_str(), true);
    }
    dns_to_resolv();
    change_mode(kLeaseScript, 0700);
    int status = run_dnsmasq();
    // The administrator's own lines are the one part left unchecked: when dnsmasq refuses to
    // start, it is started once more without them, so a typo there keeps DNS and DHCP up.
    if (status != 0 && !nvram_empty("dnsmasq_options")) {
        qx_error(kTag,
                 "dnsmasq did not start (status %d): starting it again without dnsmasq_options",
                 status);
        if (write_file(kConfPath, dnsmasq_config(host, false).text, 0644) == 0)
            status = run_dnsmasq();
    }
    if (status != 0)
        qx_error(kTag, "dnsmasq did not start (status %d): the LAN has no DNS or DHCP server",
                 status);
}

void stop_dnsmasq() {
    if (stop_process("dnsmasq", "daemon")) remove_file(kResolvPath);
}

void restart_dnsmasq() {
    stop_dnsmasq();
    start_dnsmasq();
}

int restart_dns_main(int, char **) {
    restart_dnsmasq();
    return 0;
}

// Leaves the router without a resolver until the next WAN connection writes one.
void start_dns_clear_resolv() {
    stop_process("dnsmasq", "daemon");
    if (write_file("/tmp/resolv.conf", " ", 0644) != 0)
        qx_error(kTag, "cannot write /tmp/resolv.conf");
}
