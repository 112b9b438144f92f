// The settings store's files damaged on disk, in the sandbox: whatever happens to the flash copy
// or the volatile store, the boot's factory restore and its commits never destroy the last copy
// of the user's settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/scenarios/harness.h"

using scenario::Scenario;

namespace {

// The "nvram:" lines of the log, each once, in the order they first appear.
std::vector<std::string> store_lines(const std::string &syslog) {
    std::vector<std::string> out;
    for (const std::string &line : scenario::split_lines(syslog))
        if (line.starts_with("nvram: ") && std::find(out.begin(), out.end(), line) == out.end())
            out.push_back(line);
    return out;
}

TEST(DamagedStore, TheUsersSettingsAreNeverCommittedAway) {
    const std::string cannot_read = "nvram: cannot read /etc/nvram/settings (";
    const std::string held =
        "): starting with an empty store; nothing is committed over it until the next boot";
    const std::string not_committing =
        "nvram: not committing over /etc/nvram/settings: it could not be loaded at boot";
    const std::string kept_aside =
        "nvram: /etc/nvram/settings is damaged, kept as /etc/nvram/settings.damaged-1; "
        "starting with an empty store";
    const std::string lost =
        "nvram: the store in /tmp/nvram lost its data: loading /etc/nvram/settings again";
    struct Case {
        const char *what;
        const char *damage;  // the damage, then a power cycle where it lies on flash
        const char *check;   // prints what must hold of the flash folder after the boot
        const char *check_out;
        std::vector<std::string> log;
        bool committed;            // the commit after the factory restore
        const char *custom_after;  // "custom" at the next boot ("": absent)
    } cases[] = {
        {"flash copy with a flipped byte",
         "printf 9 | dd of=/etc/nvram/settings bs=1 seek=20 conv=notrunc 2>/dev/null; "
         "cp /etc/nvram/settings /tmp/damaged; rm -rf /tmp/nvram",
         "cmp /etc/nvram/settings.damaged-1 /tmp/damaged && echo kept",
         "kept\n",
         {kept_aside},
         true,
         ""},
        {"flash copy cut short",
         "truncate -s -7 /etc/nvram/settings; cp /etc/nvram/settings /tmp/damaged; rm -rf "
         "/tmp/nvram",
         "cmp /etc/nvram/settings.damaged-1 /tmp/damaged && echo kept",
         "kept\n",
         {kept_aside},
         true,
         ""},
        {"flash copy behind a link",
         "mv /etc/nvram/settings /jffs/settings; ln -s /jffs/settings /etc/nvram/settings; rm -rf "
         "/tmp/nvram",
         "readlink /etc/nvram/settings; cmp /jffs/settings /tmp/good && echo intact",
         "/jffs/settings\nintact\n",
         {cannot_read + "a symbolic link" + held, not_committing},
         false,
         ""},
        {"a directory where the copy belongs",
         "mkdir /tmp/d; mv /etc/nvram/settings /tmp/d/; mv /tmp/d /etc/nvram/settings; rm -rf "
         "/tmp/nvram",
         "cmp /etc/nvram/settings/settings /tmp/good && echo intact",
         "intact\n",
         {cannot_read + "a directory" + held, not_committing},
         false,
         ""},
        {"volatile data file removed",
         "rm /tmp/nvram/data.mdb",
         "ls /etc/nvram | grep -c damaged",
         "0\n",
         {lost},
         true,
         "mine"},
        {"volatile data file emptied",
         ": > /tmp/nvram/data.mdb",
         "ls /etc/nvram | grep -c damaged",
         "0\n",
         {lost},
         true,
         "mine"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = Scenario()
                     .setting("router_name", "mine")
                     .setting("custom", "mine")
                     .run("nvram commit && cp /etc/nvram/settings /tmp/good")
                     .run(c.damage)
                     // The settings part of the boot; the commits it makes in the background
                     // are waited for.
                     .run(
                         "service check_bootfails start; service nvram start; "
                         "service restore_defaults start; nvram commit; echo $?; "
                         "while pidof service >/dev/null; do sleep 0.05; done")
                     .run(c.check)
                     .run("rm -rf /tmp/nvram; nvram get custom")
                     .exec();
        ASSERT_EQ(r.commands.size(), 5u) << r.sandbox_err;
        EXPECT_EQ(r.commands[2].out, c.committed ? "0\n" : "1\n");
        EXPECT_EQ(r.commands[3].out, c.check_out);
        EXPECT_EQ(store_lines(r.syslog), c.log);
        EXPECT_EQ(r.commands[4].out, *c.custom_after ? std::string(c.custom_after) + "\n" : "");
    }
}

}  // namespace
