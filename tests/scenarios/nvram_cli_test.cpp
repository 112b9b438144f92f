// The `nvram` program against the real store: volatile until committed, safe for many writers,
// values of any text, and a refusal of malformed commands that changes nothing.
#include <gtest/gtest.h>

#include "tests/scenarios/harness.h"

using scenario::Scenario;

namespace {

TEST(NvramProgram, RoundTripsAnyTextAndShowsSorted) {
    // The value holds an equals sign, a newline, both kinds of quotes, a command substitution and
    // a backslash. Only the first equals sign may end the name, so "k=a=b..." must store "a=b..."
    // under k.
    const std::string nasty = "a=b\nsecond line \"quoted\" 'single' $(reboot) `x` \\ end";
    auto r = Scenario()
                 .run("nvram set " + scenario::shell_quote("k=" + nasty))
                 .run("nvram get k")
                 .run("nvram set zz=last; nvram set aa=; nvram show")
                 .run("nvram get missing")
                 .run("nvram unset missing; nvram unset zz; nvram get zz")
                 .exec();
    ASSERT_EQ(r.commands.size(), 5u) << r.sandbox_err;
    EXPECT_EQ(r.commands[0].status, 0);
    EXPECT_EQ(r.commands[1].out, nasty + "\n");
    // The settings were made in the order k, zz, aa, so this order comes from sorting by name. The
    // newline inside k is printed raw, which makes four output lines for three settings.
    EXPECT_EQ(r.commands[2].out, "aa=\nk=" + nasty + "\nzz=last\n");
    EXPECT_EQ(r.commands[3].status, 1);
    EXPECT_EQ(r.commands[3].out, "");
    // A command list joined by semicolons returns the status of its last command, so this 1 comes
    // from "nvram get zz". The status of unsetting a missing name is not checked.
    EXPECT_EQ(r.commands[4].status, 1) << "zz is gone";
    EXPECT_EQ(r.setting("k"), nasty);
    EXPECT_TRUE(r.has_setting("aa")) << "empty is not absent";
}

TEST(NvramProgram, MalformedCommandsChangeNothing) {
    Scenario s;
    // The listing taken here is the baseline for the comparison at the end. It is command 0, which
    // is why the malformed command i is found at index 1 + i below.
    s.setting("keep", "1").run("nvram show > /tmp/before");
    const char *bad[] = {"nvram",     "nvram frobnicate", "nvram set novalue", "nvram set =v",
                         "nvram get", "nvram unset",      "nvram get a b",     "nvram set"};
    for (const char *command : bad) s.run(command);
    // cmp reads the new listing from standard input, and "same" is echoed only if it matches the
    // baseline byte for byte.
    s.run("nvram show | cmp - /tmp/before && echo same");
    auto r = s.exec();
    ASSERT_EQ(r.commands.size(), 2u + std::size(bad)) << r.sandbox_err;
    for (size_t i = 0; i < std::size(bad); i++) {
        EXPECT_EQ(r.commands[1 + i].status, 1) << bad[i];
        EXPECT_NE(r.commands[1 + i].err, "") << bad[i];
        EXPECT_EQ(r.commands[1 + i].out, "") << bad[i];
    }
    EXPECT_EQ(r.commands.back().out, "same\n");
}

TEST(NvramProgram, OnlyCommittedSettingsSurviveAReboot) {
    // A reboot empties /tmp: the next process loads the persistent copy.
    auto r = Scenario()
                 .run("nvram set a=1; nvram set b=2; nvram commit; nvram set c=3; nvram unset b")
                 .run("nvram get c")
                 .run("rm -rf /tmp/nvram; nvram get a; nvram get b; nvram get c || echo no-c")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[1].out, "3\n") << "seen by the next process without a commit";
    // The commit came after b=2 but before c=3 and the unset of b. The reload therefore brings b
    // back and has no c, whose failing get triggers the echo.
    EXPECT_EQ(r.commands[2].out, "1\n2\nno-c\n");
}

TEST(NvramProgram, ManyWritersAtOnceLoseNothing) {
    auto r = Scenario()
                 .run(
                     "i=0; while [ $i -lt 50 ]; do nvram set key$i=value$i & i=$((i+1)); done; "
                     "wait; nvram show | grep -c '^key[0-9]*=value'")
                 .exec();
    ASSERT_EQ(r.commands.size(), 1u) << r.sandbox_err;
    // Each writer sets a different key, so a writer that overwrote the store with a stale copy
    // would drop another's key and lower the count below 50.
    EXPECT_EQ(r.commands[0].out, "50\n");
}

// Readers hold none of the store's reader slots while they wait: more `nvram show` than there are
// slots, each blocked on a full pipe, leave every other reader and writer working.
TEST(NvramProgram, ReadersBlockedOnOutputDoNotStopOthers) {
    // The 70000 bytes exceed the usual 64 KiB capacity of a Linux pipe, so head fills it before
    // the readers start. The sleep holds the read end open without reading, so writers block
    // instead of dying of SIGPIPE. The polling loop gives the 520 processes time to appear, and
    // the short sleep after it lets them reach their write.
    auto r = Scenario()
                 .setting("k", "v")
                 .run(
                     "{ head -c 70000 /dev/zero & "
                     "  until [ \"$(awk '/^wchar/ {print $2}' /proc/$!/io)\" -ge 60000 ]; do "
                     "    sleep 0.01; done; "
                     "  i=0; while [ $i -lt 520 ]; do nvram show & i=$((i+1)); done; wait; } | "
                     "sleep 60 & "
                     "for t in $(seq 100); do "
                     "  [ \"$(pidof nvram | wc -w)\" -ge 520 ] && break; sleep 0.05; done; "
                     "sleep 0.2; pidof nvram | wc -w")
                 .run("nvram get k")
                 .run("nvram set after=1 && nvram get after")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[0].out, "520\n") << "every reader is still waiting on its output";
    EXPECT_EQ(r.commands[1].out, "v\n");
    EXPECT_EQ(r.commands[1].err, "");
    EXPECT_EQ(r.commands[2].status, 0) << r.commands[2].err;
    EXPECT_EQ(r.commands[2].out, "1\n");
}

// While a writer adds large values one after another, every `nvram show` prints one moment of the
// store: all settings present before, a gapless run of the added ones, each value whole.
TEST(NvramProgram, ShowUnderWritersPrintsOneWholeStore) {
    constexpr int kValue = 20000;
    // Each pass prints one line: the status of show, the number of w settings, the name of the
    // last one, the number of base settings and the number of w lines of the wrong length. A whole
    // line is "w000=" plus the value, so 5 + 20000 = 20005 characters.
    auto r = Scenario()
                 .setting("base1", "1")
                 .setting("base2", "2")
                 .run("big=$(head -c " + std::to_string(kValue) +
                      " /dev/zero | tr '\\0' v); "
                      "(i=0; while [ $i -lt 300 ]; do nvram set w$(printf %03d $i)=$big; "
                      "i=$((i+1)); done) & "
                      "w=$!; "
                      "while kill -0 $w 2>/dev/null; do nvram show > /tmp/s; echo $? $(awk -v "
                      "len=" +
                      std::to_string(kValue + 5) +
                      " 'BEGIN { last = \"-\" } "
                      "/^w/ { n++; last = substr($0, 1, 4); if (length($0) != len) bad++ } "
                      "/^base/ { base++ } END { print n + 0, last, base + 0, bad + 0 }' /tmp/s); "
                      "done")
                 .exec();
    ASSERT_EQ(r.commands.size(), 1u) << r.sandbox_err;
    std::vector<std::string> lines = scenario::split_lines(r.commands[0].out);
    // Too few listings would mean that show hardly overlapped the writer, and the checks below
    // would prove little.
    EXPECT_GE(lines.size(), 10u);
    for (const std::string &line : lines) {
        // Starting at -1 makes a line that sscanf cannot fully parse fail the checks on status,
        // base or short_values.
        int status = -1, added = -1, base = -1, short_values = -1;
        char last[8] = "";
        sscanf(line.c_str(), "%d %d %7s %d %d", &status, &added, last, &base, &short_values);
        SCOPED_TRACE(line);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(base, 2);
        EXPECT_EQ(short_values, 0);
        char expect[8] = "-";  // none added yet
        // Names are numbered from w000 and listed in sorted order, so n settings without a gap end
        // at n - 1: three added settings must end at w002. A missing one would leave the last name
        // ahead of the count. The writer adds at most 300, so the modulo does not alter the count.
        if (added > 0) snprintf(expect, sizeof expect, "w%03d", added % 1000 - 1);
        EXPECT_STREQ(last, expect) << "a gapless run of the added settings";
    }
}

}  // namespace
