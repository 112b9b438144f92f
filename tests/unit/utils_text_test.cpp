// Word lists, entry fields and text helpers: the edge cases list settings really hold.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/utils.h"

namespace {

// Checks the list and text helpers against tables of input and expected result, mostly edge cases
// such as empty text, doubled delimiters and missing fields. Word lists skip empty pieces, while
// entry fields keep them, because a field is known by its position. This helper collects words
// through foreach_first and foreach_last so that the iterating form can be compared with
// split_words on the same input. Output strings often start as "stale" to show that a call with no
// result clears them.
std::vector<std::string> walk(const char *list, std::string_view delims) {
    std::vector<std::string> words;
    std::string word;
    for (const char *p = foreach_first(list, word, delims); p; p = foreach_last(p, word, delims))
        words.push_back(word);
    EXPECT_EQ(word, "") << "the word is empty once the list is used up";
    return words;
}

TEST(WordLists, SplitAndIterateAgree) {
    struct Case {
        const char *list;
        std::string_view delims;
        std::vector<std::string> words;
    };
    // Runs of delimiters and those at either end yield no words. Only the given characters split,
    // so a tab stays inside a word when the delimiter is a space, and with no delimiters the whole
    // list is one word.
    const Case cases[] = {
        {"", " ", {}},
        {"   ", " ", {}},
        {"eth0", " ", {"eth0"}},
        {"eth0 eth1", " ", {"eth0", "eth1"}},
        {"  eth0   eth1  ", " ", {"eth0", "eth1"}},
        {"wlan0\twlan1", " ", {"wlan0\twlan1"}},
        {"a,b;;c", ",;", {"a", "b", "c"}},
        {"br0>eth1>1", ">", {"br0", "eth1", "1"}},
        {"x", "", {"x"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> split;
        for (std::string_view w : split_words(c.list, c.delims)) split.emplace_back(w);
        EXPECT_EQ(split, c.words) << '"' << c.list << '"';
        EXPECT_EQ(walk(c.list, c.delims), c.words) << '"' << c.list << '"';
    }
}

TEST(WordLists, WordLoopFormAndNullList) {
    std::string word = "stale";
    EXPECT_EQ(foreach_first(nullptr, word), nullptr);
    EXPECT_EQ(word, "");
    std::vector<std::string> seen;
    const char *list = "vlan1 vlan2";
    const char *next = foreach_first(list, word);
    // This loop stops on the empty word, whereas walk() stops on the null pointer; both signs must
    // come together at the end of the list.
    for (; !word.empty(); next = foreach_last(next, word)) seen.push_back(word);
    EXPECT_EQ(seen, (std::vector<std::string>{"vlan1", "vlan2"}));
    EXPECT_EQ(next, nullptr);
}

TEST(Entries, FieldsKeepTheirPositions) {
    struct Case {
        std::string_view entry;
        int idx;
        bool found;
        std::string field;
    };
    // Two delimiters make three fields, so index 3 of "br0>eth1>100" is absent. An empty field is
    // found: "x:" has an empty field 1 but no field 2, and an empty entry has one empty field.
    const Case cases[] = {
        {"br0>eth1>100", 0, true, "br0"},
        {"br0>eth1>100", 2, true, "100"},
        {"br0>eth1>100", 3, false, ""},
        {"a::c", 1, true, ""},
        {"a::c", 2, true, "c"},
        {":x", 0, true, ""},
        {"x:", 1, true, ""},
        {"x:", 2, false, ""},
        {"", 0, true, ""},
        {"", 1, false, ""},
        {"10.0.0.0:255.0.0.0:1.2.3.4:1:br0", 4, true, "br0"},
        {"a>b<c:d,e", 4, true, "e"},
        {"abc", -1, false, ""},
    };
    for (const Case &c : cases) {
        std::string out = "stale";
        EXPECT_EQ(getentrybyidx(out, c.entry, c.idx), c.found) << c.entry << " #" << c.idx;
        EXPECT_EQ(out, c.field) << c.entry << " #" << c.idx;
    }
    std::string out;
    EXPECT_TRUE(getentrybyidx(out, "a b:c", 1, " "));
    EXPECT_EQ(out, "b:c") << "only the given delimiters split";
}

TEST(Entries, DefaultForAbsentOrEmptyField) {
    // The fields are "br0", "1", "" and "5". Index 2 is empty and index 4 absent, and both give
    // the default "9".
    EXPECT_EQ(getentrybyidx_d("br0>1>>5", 1, "><:,", "9"), "1");
    EXPECT_EQ(getentrybyidx_d("br0>1>>5", 2, "><:,", "9"), "9");
    EXPECT_EQ(getentrybyidx_d("br0>1>>5", 3, "><:,", "9"), "5");
    EXPECT_EQ(getentrybyidx_d("br0>1>>5", 4, "><:,", "9"), "9");
    EXPECT_EQ(getentrybyidx_d("", 0, ",", ""), "");
}

TEST(Text, SmallHelpers) {
    struct Attach {
        std::string buffer;
        std::string_view word;
        std::string result;
    };
    // A space goes in only between two non-empty parts, so an empty buffer or word leaves none at
    // the edge.
    for (const Attach &c : {Attach{"", "eth0", "eth0"}, Attach{"eth0", "eth1", "eth0 eth1"},
                            Attach{"eth0", "", "eth0"}, Attach{"", "", ""}}) {
        std::string b = c.buffer;
        strspcattach(b, c.word);
        EXPECT_EQ(b, c.result);
    }
    struct Chomp {
        std::string in, out;
    };
    // Trailing carriage returns and newlines all go, however many; an inner newline and a trailing
    // space stay.
    for (const Chomp &c : {Chomp{"x\n", "x"}, Chomp{"x\r\n\n", "x"}, Chomp{"\n", ""},
                           Chomp{"a\nb", "a\nb"}, Chomp{"x \n", "x "}, Chomp{"", ""}}) {
        std::string t = c.in;
        chomp(t);
        EXPECT_EQ(t, c.out);
    }
    EXPECT_TRUE(endswith("script.startup", ".startup"));
    EXPECT_TRUE(endswith("x", ""));
    EXPECT_FALSE(endswith("up", ".startup"));
    EXPECT_TRUE(startswith("wlan0.1", "wlan0"));
    EXPECT_FALSE(startswith("wl", "wlan0"));
}

// vstrappend takes a va_list, so a variadic function is needed to build one for it.
void va_test_append(std::string &out, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vstrappend(out, format, ap);
    va_end(ap);
}

TEST(Text, FormattingPastTheSmallBuffer) {
    std::string long_word(1000, 'x');
    EXPECT_EQ(strformat("%s-%d", long_word.c_str(), 7), long_word + "-7");
    EXPECT_EQ(strformat("%s", ""), "");
    // Either side of the first buffer's end: 255 bytes fit with the terminator, 256 do not.
    for (size_t n : {255u, 256u, 257u})
        EXPECT_EQ(strformat("%s", std::string(n, 'y').c_str()).size(), n);
}

// The conversions copied without vsnprintf give what vsnprintf gives; any other conversion in a
// format sends the whole format to vsnprintf, arguments read before it included.
TEST(Text, FormattingAsPrintfDoes) {
    // The reference text comes from the C library itself; each conversion tested with it fits
    // easily in 512 bytes.
    auto printf_text = [](const char *format, auto... args) {
        char buffer[512];
        snprintf(buffer, sizeof buffer, format, args...);
        return std::string(buffer);
    };
    EXPECT_EQ(strformat("-A %s -i %s -j %s", "INPUT", "eth1", "DROP"), "-A INPUT -i eth1 -j DROP");
    // The lowest int is written as a subtraction because 2147483648 does not fit an int, so
    // negating it would give a wider type.
    for (int v : {0, 7, -7, 2147483647, -2147483647 - 1})
        EXPECT_EQ(strformat("<%d>", v), printf_text("<%d>", v)) << v;
    EXPECT_EQ(strformat("%u.%u", 4294967295u, 0u), "4294967295.0");
    // The precision is an upper limit: 3 cuts "abcdef" to "abc", 9 leaves "ab" whole, and a
    // negative one counts as not given.
    EXPECT_EQ(strformat("%.*s|%.*s|%.*s", 3, "abcdef", 9, "ab", -1, "whole"), "abc|ab|whole");
    EXPECT_EQ(strformat("100%% %s", "sure"), "100% sure");
    // The first %s comes before a conversion that needs vsnprintf, so "a" must appear exactly once
    // and the later arguments must still line up.
    EXPECT_EQ(strformat("%s %02d %x %s", "a", 5, 255u, "b"), "a 05 ff b");
    // Formatting adds to what the string already holds; %-3d pads 4 on the right to three
    // characters.
    std::string out = "kept ";
    va_test_append(out, "%s:%-3d|", "n", 4);
    EXPECT_EQ(out, "kept n:4  |");
}

}  // namespace
