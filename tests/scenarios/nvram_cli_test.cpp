// The `nvram` program against the real store: volatile until committed, safe for many writers,
// values of any text, and a refusal of malformed commands that changes nothing.
#include <gtest/gtest.h>

#include "tests/scenarios/harness.h"

using scenario::Scenario;

namespace {

TEST(NvramProgram, RoundTripsAnyTextAndShowsSorted) {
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
    EXPECT_EQ(r.commands[2].out, "aa=\nk=" + nasty + "\nzz=last\n");
    EXPECT_EQ(r.commands[3].status, 1);
    EXPECT_EQ(r.commands[3].out, "");
    EXPECT_EQ(r.commands[4].status, 1) << "zz is gone";
    EXPECT_EQ(r.setting("k"), nasty);
    EXPECT_TRUE(r.has_setting("aa")) << "empty is not absent";
}

TEST(NvramProgram, MalformedCommandsChangeNothing) {
    Scenario s;
    s.setting("keep", "1").run("nvram show > /tmp/before");
    const char *bad[] = {"nvram", "nvram frobnicate", "nvram set novalue", "nvram set =v",
                         "nvram get", "nvram unset", "nvram get a b", "nvram set"};
    for (const char *command : bad) s.run(command);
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
    EXPECT_EQ(r.commands[2].out, "1\n2\nno-c\n");
}

TEST(NvramProgram, ManyWritersAtOnceLoseNothing) {
    auto r = Scenario()
                 .run("i=0; while [ $i -lt 50 ]; do nvram set key$i=value$i & i=$((i+1)); done; "
                      "wait; nvram show | grep -c '^key[0-9]*=value'")
                 .exec();
    ASSERT_EQ(r.commands.size(), 1u) << r.sandbox_err;
    EXPECT_EQ(r.commands[0].out, "50\n");
}

}  // namespace
