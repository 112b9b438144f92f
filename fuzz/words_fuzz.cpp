// Word lists and entry fields from settings: the byte-level input is split into a delimiter
// set (first byte: its length, at most 4) and the list text. Beyond not crashing, iteration,
// splitting and field access must agree with each other.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/utils.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    size_t ndelims = data[0] % 5;
    if (size < 1 + ndelims) return 0;
    std::string_view all(reinterpret_cast<const char *>(data), size);
    std::string_view delims = all.substr(1, ndelims);
    std::string list(all.substr(1 + ndelims));

    // Iteration stops at a NUL, as the C string it walks ends there.
    std::string_view text(list.c_str());
    auto words = split_words(text, delims);
    size_t i = 0;
    std::string word;
    for (const char *p = foreach_first(list.c_str(), word, delims); p;
         p = foreach_last(p, word, delims)) {
        check(i < words.size() && word == words[i]);
        check(!word.empty() && word.find_first_of(delims) == std::string::npos);
        i++;
    }
    check(i == words.size() && word.empty());

    // Every delimiter character ends a field: count + 1 fields whose lengths add up.
    std::string_view entry = list;
    std::string_view fields_delims = delims.empty() ? ENTRY_DELIMS : delims;
    size_t count = 0;
    for (char c : entry) count += fields_delims.find(c) != std::string_view::npos;
    size_t total = 0;
    std::string field;
    for (size_t idx = 0; idx <= count && idx < 256; idx++) {
        check(getentrybyidx(field, entry, int(idx), fields_delims));
        check(field.find_first_of(fields_delims) == std::string::npos);
        total += field.size();
        std::string d = getentrybyidx_d(entry, int(idx), fields_delims, "-");
        check(field.empty() ? d == "-" : d == field);
    }
    if (count < 256) {
        check(total + count == entry.size());
        check(!getentrybyidx(field, entry, int(count + 1), fields_delims) && field.empty());
    }

    std::string joined;
    for (std::string_view w : words) strspcattach(joined, w);
    if (delims == " ") check(split_words(joined) == words);
    return 0;
}
