// On/off settings.
#include <string_view>

#include "platform/nvram.h"
#include "platform/utils.h"

// Only the exact values "1" and "0" decide; an absent, empty or other value gives unset_means_on.
bool nvram_on(std::string_view name, bool unset_means_on) {
    const char *value = nvram_get(name);
    std::string_view v = value ? value : "";
    if (v == "1") return true;
    if (v == "0") return false;
    return unset_means_on;
}
