// The board file: whatever the bytes, parsing yields only well-formed NAME=VALUE facts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/utils.h"

// Hands the input to board_parse once and aborts on the first broken rule, which the fuzzer
// records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    // Starts at one because the last line may lack a newline: "A=1\nB=2" has one newline but
    // allows two facts.
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    auto facts = board_parse(text);
    if (facts.size() > lines) abort();
    for (const auto &[name, value] : facts) {
        if (name.empty() || name[0] == '#' || name.find('=') != std::string::npos ||
            name.find('\n') != std::string::npos || value.find('\n') != std::string::npos)
            abort();
        // The pair must occur verbatim in the input, so a parser that trimmed blanks around "="
        // would abort here.
        if (text.find(name + "=" + value) == std::string_view::npos) abort();
    }
    return 0;
}
