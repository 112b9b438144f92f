// DHCP forwarder: relays the LAN's DHCP requests to another server instead of serving them.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/utils.h"
#include "platform/wireless.h"
#include "services/services.h"

namespace {

constexpr const char *kConfPath = "/tmp/dhcp-fwd/dhcp-fwd.conf";

// A setting as one line of text.
std::string get(std::string_view name) {
    std::string out;
    for (char c : std::string_view(nvram_safe_get(name)))
        if (c != '\n' && c != '\r') out += c;
    return out;
}

// The match is exact: entries in state "On" are left to dnsmasq's own ranges, and an empty
// interface name would write a broken line.
bool forwards(const MdhcpdEntry &e) { return e.state == "fwd" && !e.ifname.empty(); }

// Protocols whose uplink to the DHCP server is the PPP link.
constexpr std::string_view kPppUplinks[] = {"pptp", "pppoe_dual", "l2tp", "heartbeat"};

}  // namespace

// Builds tab-separated text without touching files. In an "if" line the flags after the name mean
// clients, servers and broadcasts, so client interfaces get "true false true" and the uplink
// "false true true".
std::string dhcpfwd_config(const std::string &sta_ifname) {
    std::string out =
        "user\t\troot\ngroup\t\troot\nchroot\t\t/var/run/dhcp-fwd\nlogfile\t\t/tmp/dhcp-fwd.log\n"
        "loglevel\t1\npidfile\t\t/var/run/dhcp-fwd.pid\nulimit core\t0\nulimit stack\t64K\n"
        "ulimit data\t32K\nulimit rss\t200K\nulimit nproc\t0\nulimit nofile\t0\nulimit as\t0\n";
    std::vector<MdhcpdEntry> entries = mdhcpd_entries();
    bool lan = nvram_on("dhcpfwd_enable");
    std::string lan_ifname = get("lan_ifname");

    if (lan) out += strformat("if\t%s\ttrue\tfalse\ttrue\n", lan_ifname.c_str());
    for (const auto &e : entries)
        if (forwards(e)) out += strformat("if\t%s\ttrue\tfalse\ttrue\n", e.ifname.c_str());

    std::string proto = get("wan_proto");
    bool ppp = false;
    for (auto p : kPppUplinks) ppp = ppp || proto == p;
    // The first match wins: dhcpfwd_ifname, then ppp0 for PPP protocols, then sta_ifname, then
    // wan_ifname. With wan_proto "l2tp" and no dhcpfwd_ifname, the uplink is ppp0 even if
    // sta_ifname is given.
    if (!nvram_empty("dhcpfwd_ifname"))
        out += strformat("if\t%s\tfalse\ttrue\ttrue\n", get("dhcpfwd_ifname").c_str());
    else if (proto == "pppoe" || ppp)
        out += "if\tppp0\tfalse\ttrue\ttrue\n";
    else
        out += strformat("if\t%s\tfalse\ttrue\ttrue\n",
                         (sta_ifname.empty() ? get("wan_ifname") : sta_ifname).c_str());

    // Repeats the conditions of the client "if" lines above, so both sets name the same
    // interfaces; change them together.
    if (lan) out += strformat("name\t%s\tws-c\n", lan_ifname.c_str());
    for (const auto &e : entries)
        if (forwards(e)) out += strformat("name\t%s\tws-c\n", e.ifname.c_str());
    out += strformat("server\tip\t%s\n", get("dhcpfwd_ip").c_str());
    return out;
}

void start_dhcpfwd() {
    // A client bridge runs no forwarder, but "static" still keeps start_dnsmasq from switching
    // dnsmasq_enable back on.
    if (getWET()) {
        nvram_set("lan_proto", "static");
        return;
    }
    // One forwarding entry is enough to start, even with dhcpfwd_enable off.
    bool entries = false;
    for (const auto &e : mdhcpd_entries()) entries = entries || forwards(e);
    if (!entries && !nvram_on("dhcpfwd_enable")) return;

    // The forwarder answers the LAN now: dnsmasq's DHCP block stays off for it.
    nvram_set("lan_proto", "static");
    // Both must exist before launch: the first holds the configuration, the second is its chroot.
    make_dir("/tmp/dhcp-fwd", 0700);
    make_dir("/var/run/dhcp-fwd", 0700);
    // May be null, which std::string cannot take; an empty name selects wan_ifname instead.
    const char *sta = getSTA();
    if (write_file(kConfPath, dhcpfwd_config(sta ? sta : ""), 0644) != 0) {
        qx_error("dhcpfwd", "cannot write %s: the forwarder is not started", kConfPath);
        return;
    }
    log_eval_va("dhcpfwd", "-c", kConfPath);
}

// The lan_proto set by start_dhcpfwd is not put back here.
void stop_dhcpfwd() { stop_process("dhcpfwd", "dhcp forwarder"); }
