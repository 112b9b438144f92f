// Text helpers, word lists and memory.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/utils.h"

std::string vstrformat(const char *format, va_list ap) {
    char small[256];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, format, ap);
    std::string out;
    if (n > 0 && size_t(n) < sizeof small) {
        out.assign(small, size_t(n));
    } else if (n > 0) {
        out.resize(size_t(n));
        vsnprintf(out.data(), size_t(n) + 1, format, again);
    }
    va_end(again);
    return out;
}

std::string strformat(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string out = vstrformat(format, ap);
    va_end(ap);
    return out;
}

int qx_snprintf(char *buffer, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, size, format, ap);
    va_end(ap);
    return n;
}

int qx_sprintf(char *buffer, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsprintf(buffer, format, ap);
    va_end(ap);
    return n;
}

void *qx_malloc(size_t size) {
    void *p = malloc(size ? size : 1);
    if (!p) abort();  // nothing sensible is left to do in a short-lived process
    return p;
}

std::vector<std::string_view> split_words(std::string_view list, std::string_view delims) {
    std::vector<std::string_view> words;
    if (delims.size() == 1) {
        // One delimiter (the usual blank): searched for as a character, not as a set, which
        // costs a call per character on lists of thousands of entries.
        char d = delims[0];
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
    return foreach_first(position, word, delims);
}

bool getentrybyidx(std::string &out, std::string_view entry, int idx, std::string_view delims) {
    out.clear();
    if (idx < 0) return false;
    size_t start = 0;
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
    text.resize(end == std::string::npos ? 0 : end + 1);
}

bool endswith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

bool startswith(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}
