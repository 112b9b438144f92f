// settings-dump: writes every setting as NAME=VALUE followed by a NUL byte, in name order. Values
// may hold newlines but never NUL, so a test reads them back exactly, which `nvram show` (one
// NAME=VALUE per line) cannot promise. Runs inside the sandbox only, like everything that opens
// the store at its fixed place.
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/nvram.h"

int main() {
    std::string all;
    // The store may grow between the two calls (a daemon left running): ask again then.
    for (int tries = 0; tries < 5; ++tries) {
        all.assign(static_cast<size_t>(nvram_size()) + 4096, '\0');
        if (nvram_getall(all.data(), static_cast<int>(all.size())) == 0) break;
        all.clear();
    }
    if (all.empty()) return 1;
    // The entries end with an empty one: stop at the first double NUL.
    size_t end = all.find(std::string_view("\0\0", 2));
    all.resize(end == std::string::npos ? all.size() : end + 1);
    if (all == std::string_view("\0", 1)) all.clear();
    for (std::string_view rest = all; !rest.empty();) {
        ssize_t n = write(STDOUT_FILENO, rest.data(), rest.size());
        if (n <= 0) return 1;
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}
