// Radio facts from the board file and the per-radio mode settings.
#include "platform/wireless.h"

#include <string>

#include "platform/nvram.h"
#include "platform/utils.h"

namespace {

// Names handed out stay valid for the whole process, like the library's static buffers.
const char *radio_in_mode(std::initializer_list<std::string_view> modes) {
    static std::string names[16];
    int radios = getdevicecount();
    for (int n = 0; n < radios && n < 16; n++) {
        std::string_view mode = nvram_nget("wlan%d_mode", n);
        for (std::string_view m : modes) {
            if (mode != m) continue;
            names[n] = "wlan" + std::to_string(n);
            return names[n].c_str();
        }
    }
    return nullptr;
}

}  // namespace

const char *getSTA() { return radio_in_mode({"sta", "wdssta", "apsta"}); }

const char *getWET() { return radio_in_mode({"wet", "apstawet"}); }

const char *get_wdev() { return getdevicecount() > 0 ? "wlan0" : ""; }

bool is_mac80211(std::string_view ifname) {
    return getdevicecount() > 0 && startswith(ifname, "wlan");
}
