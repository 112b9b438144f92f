// bridges, bridgesif and vlan_tags entries and host names from the settings: whatever the
// bytes, what an accepted entry hands on is a valid interface name and numbers in range.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lan/lan_ops.h"
#include "platform/net.h"
#include "platform/resolv.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::string_view entry(reinterpret_cast<const char *>(data), size);

    if (auto b = parse_bridge_entry(entry)) {
        check(valid_ifname(b->name));
        check(b->forward_delay >= 0 && b->forward_delay <= 1000);
        check(b->max_age >= 0 && b->max_age <= 1000);
        check(b->prio.empty() || (b->prio.size() <= 5 && b->has_prio_field));
    }
    if (auto p = parse_port_entry(entry)) {
        check(valid_ifname(p->ifname));
        check(valid_ifname(p->bridge) || p->bridge.rfind("EOP", 0) == 0);
        check(!p->hairpin || *p->hairpin == 0 || *p->hairpin == 1);
        check(!p->cost || *p->cost >= 1);
    }
    if (auto v = parse_vlan_entry(entry)) {
        check(valid_ifname(v->ifname) && valid_ifname(v->sub));
        check(v->sub == v->ifname + "." + v->vid);
        check(v->prio.size() == 1 && v->prio[0] >= '0' && v->prio[0] <= '7');
        check(dot1ad_add_command(*v).size() == 22);
    }
    if (valid_hostname(entry))
        for (char c : entry) check(c != '\t' && c != '\n' && c != ' ');
    return 0;
}
