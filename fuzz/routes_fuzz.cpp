// static_route and pbr_rule entries from the settings (and /tmp/pbr_old): whatever the bytes, an
// accepted entry gives only plain words to `ip`, none of them an option or a second command.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wan/routes.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void check_words(const std::vector<std::string> &words) {
    for (const std::string &w : words) {
        check(!w.empty() && w[0] != '-');
        for (unsigned char c : w) check(c > ' ' && c < 0x7f && c != ';' && c != '$' && c != '`');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::string_view entry(reinterpret_cast<const char *>(data), size);

    if (auto route = parse_static_route(entry)) {
        const std::vector<std::string> &cmd = route->command;
        check(cmd.size() >= 5 && cmd[0] == "ip" && cmd[1] == "route" && cmd[2] == "add" &&
              cmd[3] == "to" && cmd.size() % 2 == 1);
        check(route->prefix >= 0 && route->prefix <= 32);
        check(cmd[4] == route->destination + "/" + std::to_string(route->prefix));
        check_words(cmd);
    }
    if (auto selector = policy_rule_selector(entry)) {
        // Keyword and value pairs, after an optional "not"; nothing at all or at least a pair.
        size_t first = !selector->empty() && (*selector)[0] == "not" ? 1 : 0;
        check(selector->empty() ||
              (selector->size() > first && (selector->size() - first) % 2 == 0));
        check_words(*selector);
    }
    return 0;
}
