// Text helpers and word lists.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/utils.h"

namespace {

// Takes the magnitude and the sign separately, so the most negative int needs no special case.
// Digits come out lowest first and are then copied in reverse: 305 is stored as 5, 0, 3. A 64-bit
// value has at most 20 digits, so the buffer holds them.
void append_decimal(std::string &out, unsigned long value, bool negative) {
    char digits[24];
    size_t n = 0;
    // The body runs before the test, so 0 still gives one digit.
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    if (negative) out += '-';
    while (n) out += digits[--n];
}

void append_printf(std::string &out, const char *format, va_list ap) {
    char small[256];
    va_list again;
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, format, ap);
    // n leaves out the terminator: 255 characters fit, 256 do not. An error or an empty result
    // appends nothing.
    if (n > 0 && size_t(n) < sizeof small) {
        out.append(small, size_t(n));
    } else if (n > 0) {
        size_t at = out.size();
        out.resize(at + size_t(n));
        // The terminator lands on the string's own closing null, hence n + 1 after a resize by n.
        vsnprintf(out.data() + at, size_t(n) + 1, format, again);
    }
    va_end(again);
}

}  // namespace

void vstrappend(std::string &out, const char *format, va_list ap) {
    // Most formats hold only %s, %d, %u and %.*s (the firewall's rule lines come by the ten
    // thousand): those are copied here directly; any other conversion goes to vsnprintf.
    va_list whole;
    // Taken before any argument is read, so the fallback can start again from the first one.
    va_copy(whole, ap);
    const size_t start = out.size();
    for (const char *f = format;;) {
        const char *pct = strchr(f, '%');
        out.append(f, pct ? size_t(pct - f) : strlen(f));
        if (!pct) break;
        if (pct[1] == 's') {
            const char *text = va_arg(ap, const char *);
            out.append(text ? text : "(null)");
            f = pct + 2;
        } else if (pct[1] == 'd') {
            int v = va_arg(ap, int);
            // Negating as unsigned avoids overflow: -5 gives 5, and INT_MIN gives 2147483648.
            append_decimal(out,
                           v < 0 ? 0ul - static_cast<unsigned long>(v)
                                 : static_cast<unsigned long>(v),
                           v < 0);
            f = pct + 2;
        } else if (pct[1] == 'u') {
            append_decimal(out, va_arg(ap, unsigned), false);
            f = pct + 2;
        } else if (pct[1] == '%') {
            out += '%';
            f = pct + 2;
        } else if (pct[1] == '.' && pct[2] == '*' && pct[3] == 's') {
            int n = va_arg(ap, int);
            const char *text = va_arg(ap, const char *);
            // A negative precision counts as none. Otherwise strnlen stops after n bytes, so the
            // text needs no terminator within them.
            out.append(text, n < 0 ? strlen(text) : strnlen(text, size_t(n)));
            f = pct + 4;
        } else {
            // Drops the pieces copied so far, since the whole format is run again: for "%s=%x" the
            // finished "a=" is removed first. What out held before the call stays.
            out.resize(start);
            append_printf(out, format, whole);
            break;
        }
    }
    va_end(whole);
}

std::string vstrformat(const char *format, va_list ap) {
    std::string out;
    vstrappend(out, format, ap);
    return out;
}

std::string strformat(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string out = vstrformat(format, ap);
    va_end(ap);
    return out;
}

// The words are views into the list's own memory, so that text must outlive them.
std::vector<std::string_view> split_words(std::string_view list, std::string_view delims) {
    std::vector<std::string_view> words;
    if (delims.size() == 1) {
        // One delimiter (the usual blank): searched for as a character, not as a set, which
        // costs a call per character on lists of thousands of entries.
        char d = delims[0];
        // With "a  b" and a blank, the words are cut at 0 to 1 and 3 to 4; min turns "not found"
        // into the list's end for the last one.
        for (size_t pos = 0; (pos = list.find_first_not_of(d, pos)) != std::string_view::npos;) {
            size_t end = std::min(list.find(d, pos), list.size());
            words.push_back(list.substr(pos, end - pos));
            pos = end;
        }
        return words;
    }
    size_t pos = 0;
    while ((pos = list.find_first_not_of(delims, pos)) != std::string_view::npos) {
        size_t end = list.find_first_of(delims, pos);
        if (end == std::string_view::npos) end = list.size();
        words.push_back(list.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

const char *foreach_first(const char *list, std::string &word, std::string_view delims) {
    // Cleared before the list is read, so every null return leaves "", and list must not point
    // into word itself.
    word.clear();
    if (!list) return nullptr;
    const char *p = list;
    auto is_delim = [&](char c) { return delims.find(c) != std::string_view::npos; };
    while (*p && is_delim(*p)) p++;
    if (!*p) return nullptr;
    const char *start = p;
    while (*p && !is_delim(*p)) p++;
    word.assign(start, size_t(p - start));
    return p;
}

const char *foreach_last(const char *position, std::string &word, std::string_view delims) {
    // The position rests on a delimiter or the terminator, which the leading skip handles; a null
    // position gives null again.
    return foreach_first(position, word, delims);
}

bool getentrybyidx(std::string &out, std::string_view entry, int idx, std::string_view delims) {
    out.clear();
    if (idx < 0) return false;
    size_t start = 0;
    // Each turn moves past one delimiter: for field 2 of "a::b" start goes 0, 2, 3. After a
    // closing delimiter start equals the size, which is still a valid, empty field.
    for (int i = 0; i < idx; i++) {
        size_t d = entry.find_first_of(delims, start);
        if (d == std::string_view::npos) return false;
        start = d + 1;
    }
    size_t end = entry.find_first_of(delims, start);
    if (end == std::string_view::npos) end = entry.size();
    out.assign(entry.substr(start, end - start));
    return true;
}

std::string getentrybyidx_d(std::string_view entry, int idx, std::string_view delims,
                            std::string_view def) {
    std::string out;
    // A field that is present but empty returns true, so it needs its own test.
    if (!getentrybyidx(out, entry, idx, delims) || out.empty()) out.assign(def);
    return out;
}

void strspcattach(std::string &buffer, std::string_view word) {
    if (word.empty()) return;
    if (!buffer.empty()) buffer += ' ';
    buffer += word;
}

void chomp(std::string &text) {
    size_t end = text.find_last_not_of("\r\n");
    // Text of nothing but line ends becomes empty; "ab\r\n" has its last kept character at 1 and
    // shrinks to 2.
    text.resize(end == std::string::npos ? 0 : end + 1);
}

bool endswith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

bool startswith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
