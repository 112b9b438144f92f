// The list rewrites that migrate settings of older firmware. The first byte picks the list, the
// rest is its value. Beyond not crashing: a rewrite is stable (running it again changes
// nothing), no old radio name is left where one is renamed, and a QoS list never gains entries.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "system/system.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

constexpr const char *interface_lists[] = {"bridgesif", "vlan_tags", "static_route", "mdhcpd",
                                           "olsrd_interfaces"};

size_t bars(std::string_view text) { return size_t(std::count(text.begin(), text.end(), '|')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    std::string_view value(reinterpret_cast<const char *>(data) + 1, size - 1);
    unsigned which = data[0] % 10;
    if (which <= 1) {
        size_t fields = which == 0 ? 6 : 5;
        std::string once = rewrite_qos_list(value, fields, which == 0);
        check(rewrite_qos_list(once, fields, which == 0) == once);
        check(bars(once) <= bars(value));
    } else if (which == 2) {
        std::string once = renamed_radio_words(value);
        check(renamed_radio_words(once) == once);
        if (value.find('\n') != std::string_view::npos) check(once == value);
    } else if (which == 3) {
        if (auto renamed = renamed_radio_setting(value)) check(!renamed_radio_setting(*renamed));
    } else if (which <= 8) {
        const char *list = interface_lists[which - 4];
        std::string once = rewrite_interface_list(value, list);
        check(rewrite_interface_list(once, list) == once);
    } else {
        std::string once = remap_port_vlans(value);
        check(remap_port_vlans(once) == once);
    }
    return 0;
}
