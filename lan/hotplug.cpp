// Network hotplug: spread a new interface's queues over the processor cores and join a
// wireless station interface to its radio's bridge.
#include <cstdlib>
#include <string>

#include "lan/lan.h"
#include "lan/lan_ops.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/utils.h"

namespace {

constexpr int QUEUES = 8;

// A missing queue file (fewer queues than eight) is passed over silently.
void write_queue_attr(const std::string &path, const std::string &value, std::string_view ifname) {
    writeproc(("/sys/class/net/" + std::string(ifname) + "/" + path).c_str(), value);
}

// Queue i is served by core i alone; queues beyond the last core get no core.
void tune_queues(std::string_view ifname, int cores) {
    auto mask = [cores](int i) { return strformat("%x", i < cores ? 1u << i : 0u); };
    for (int i = 0; i < QUEUES; i++)
        write_queue_attr(strformat("queues/rx-%d/rps_cpus", i), mask(i), ifname);
    for (int i = 0; i < QUEUES; i++)
        write_queue_attr(strformat("queues/tx-%d/xps_cpus", i), mask(i), ifname);
    for (int i = 0; i < QUEUES; i++)
        write_queue_attr(strformat("queues/rx-%d/rps_flow_cnt", i), "256", ifname);
    writeprocsysnet("core/rps_sock_flow_entries", "1024");
}

// The radio interface a station interface hangs off ("wlan0" for "wlan0.sta1"), or "".
std::string station_base(std::string_view ifname) {
    size_t dot = ifname.rfind('.');
    if (!startswith(ifname, "wlan") || dot == std::string_view::npos ||
        !startswith(ifname.substr(dot + 1), "sta"))
        return {};
    return std::string(ifname.substr(0, dot));
}

}  // namespace

void start_hotplug_net() {
    const char *ifname = getenv("INTERFACE");
    const char *action = getenv("ACTION");
    if (!ifname || !action) return;
    // The name comes from the environment and becomes a path below /sys: only real names.
    if (!valid_ifname(ifname)) return;
    std::string_view act = action;

    int cores = getlogicalcores();
    if (act == "add" && cores >= 2) tune_queues(ifname, cores);

    std::string base = station_base(ifname);
    if (base.empty()) return;
    bool bridged = nvram_on(base + "_bridged");
    if (act == "add") {
        ifconfig(ifname, IFUP_ONLY, nullptr, nullptr);
        if (!bridged) return;
        br_add_interface(getBridge(base), ifname);
        for (std::string_view entry : split_words(nvram_safe_get("bridgesif"))) {
            std::optional<PortEntry> e = parse_port_entry(entry);
            if (e && e->ifname == base) apply_port_settings(e->bridge, ifname, *e);
        }
    } else if (act == "remove") {
        ifconfig(ifname, IFDOWN, nullptr, nullptr);
        if (bridged) br_del_interface(getBridge(base), ifname);
    }
}
