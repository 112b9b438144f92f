// The administrator's scripts: suffix hooks, K/S init scripts and scripts kept in settings.
#include <gtest/gtest.h>

#include "tests/scenarios/harness.h"

using scenario::Result;
using scenario::Scenario;

namespace {

// A hook that notes its name (and arguments) in /tmp/hooklog.
std::string note(const std::string &name) {
    // Appending keeps the lines in the order the hooks ran, so the log can be compared as one
    // string. With no arguments "$@" expands to nothing and echo prints the bare name; an argument
    // would show up after it and break the comparison.
    return "#!/bin/sh\necho " + name + " \"$@\" >> /tmp/hooklog\n";
}

// The expected log shows that the directory ranks above the file name: etc-z comes before jffs-a
// although z sorts after a. Names are sorted only within one directory, as jffs-a before jffs-b
// shows. The suffix has to match to its end, so z.wanupx is not taken for a wanup hook.
TEST(Hooks, SuffixHooksRunDirectoryByDirectoryThenByName) {
    auto r = Scenario()
                 .file("/jffs/etc/config/a.wanup", note("jffs-a"), 0755)
                 .file("/jffs/etc/config/b.wanup", note("jffs-b"), 0755)
                 .file("/etc/config/z.wanup", note("etc-z"), 0755)
                 .file("/opt/etc/init.d/m.wanup", note("opt-m"), 0755)
                 .file("/tmp/etc/config/y.wanup", note("tmp-y"), 0755)
                 .file("/etc/config/z.wanupx", note("wrong-suffix"), 0755)
                 .file("/jffs/etc/config/x.startup", note("not-executable"), 0644)
                 .file("/jffs/etc/config/s.startup", note("startup"), 0755)
                 .file("/sd/etc/config/foreign.wanup", note("foreign"), 0755)
                 .run("chown 1000 /sd/etc/config/foreign.wanup")
                 .run("service wanup start")
                 .run("service modules start")
                 .collect("/tmp/hooklog")
                 .exec();
    // One result is expected per run() call, so index 0 is the chown, 1 the wanup service and 2
    // the modules service. The assertion ends the test here if a command is missing, before the
    // indexing below could go out of range.
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.commands[1].status, 0);
    EXPECT_EQ(r.commands[2].status, 0);
    // The hook that cannot run is x.startup, with mode 0644. The s.startup hook beside it still
    // runs and supplies the last line of the log.
    EXPECT_EQ(r.commands[2].err, "") << "a hook that cannot run is skipped silently";
    // A file another user owns is never run as root.
    EXPECT_EQ(r.file("/tmp/hooklog").value_or(""),
              "etc-z\njffs-a\njffs-b\ntmp-y\nopt-"
              "m\nstartup\n");
}

// A name needs the letter, exactly two digits and something after them. S5foo has one digit,
// S100foo has three and S11 ends after its digits, so none of them runs. S30other has a good name,
// but /etc/config is not searched for S scripts, while K scripts are found there and in
// /jffs/etc/config.
TEST(Hooks, InitScriptsByLetterAndTwoDigits) {
    auto r = Scenario()
                 .file("/opt/etc/init.d/S10foo", note("S10foo"), 0755)
                 .file("/opt/etc/init.d/S20noexec", note("S20noexec"), 0644)
                 .file("/opt/etc/init.d/S5foo", note("S5foo"), 0755)
                 .file("/opt/etc/init.d/S100foo", note("S100foo"), 0755)
                 .file("/opt/etc/init.d/S11", note("S11"), 0755)
                 .file("/etc/config/S30other", note("S30other"), 0755)
                 .file("/jffs/etc/config/K10foo", note("K10foo"), 0755)
                 .file("/etc/config/K20bar", note("K20bar"), 0755)
                 .file("/etc/config/K30noexec", note("K30noexec"), 0644)
                 .run("service run_rc_startup start; echo --- >> /tmp/hooklog")
                 .run("service run_rc_shutdown start")
                 .collect("/tmp/hooklog")
                 .exec();
    ASSERT_EQ(r.commands.size(), 2u) << r.sandbox_err;
    // The first command writes "---" once startup has returned, which separates the S scripts from
    // the K scripts. K20bar runs before K10foo because /etc/config is finished before
    // /jffs/etc/config; the number orders scripts within a directory, not across them.
    EXPECT_EQ(r.file("/tmp/hooklog").value_or(""), "S10foo\n---\nK20bar\nK10foo\n");
}

TEST(Hooks, ScriptsKeptInSettings) {
    // The third command copies /tmp/.rc_startup before it empties the setting, so /tmp/first holds
    // exactly what the first start wrote. The start that follows then has no setting text to write
    // and can only use the file already there.
    auto r = Scenario()
                 .setting("rc_startup",
                          "echo from-setting >> /tmp/hooklog\r\necho two >> /tmp/hooklog\r\n")
                 .setting("rc_shutdown", "#!/bin/sh\necho shutdown >> /tmp/hooklog\n")
                 .run("service run_rc_startup start")
                 .run("service run_rc_shutdown start")
                 .run(
                     "cp /tmp/.rc_startup /tmp/first; nvram set rc_startup=; "
                     "service run_rc_startup start")
                 .collect("/tmp/first")
                 .collect("/tmp/.rc_shutdown")
                 .collect("/tmp/hooklog")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    // The setting was entered with CRLF line ends and no interpreter line. The script on disk has
    // bare newlines and a "#!/bin/sh" in front; a carriage return left in place would become part
    // of the last word of each command.
    EXPECT_EQ(r.file("/tmp/first").value_or(""),
              "#!/bin/sh\necho from-setting >> /tmp/hooklog\necho two >> /tmp/hooklog\n");
    // This setting already starts with "#!", so no second interpreter line is put before it.
    EXPECT_EQ(r.file("/tmp/.rc_shutdown").value_or(""),
              "#!/bin/sh\necho shutdown >> /tmp/hooklog\n");
    // Mode 0700 leaves the script readable, writable and executable by its owner alone.
    EXPECT_EQ(r.file_mode("/tmp/.rc_shutdown").value_or(0), 0700u);
    // An emptied setting leaves the older script in place, and it runs again.
    EXPECT_EQ(r.file("/tmp/hooklog").value_or(""),
              "from-setting\ntwo\nshutdown\nfrom-setting\ntwo\n");
}

TEST(Hooks, UsbScriptGetsReasonAndDeviceAndTheyAreCleared) {
    // The first command runs with rc_usb unset. In the second, the single quotes keep the outer
    // shell from expanding $1 and $2, so they reach the stored script as they are and are filled
    // in when it runs.
    auto r = Scenario()
                 .setting("usb_reason", "add")
                 .setting("usb_dev", "sda1")
                 .run("service run_rc_usb start; nvram get usb_reason; nvram get usb_dev; echo end")
                 .run(
                     "nvram set 'rc_usb=echo usb \"$1\" \"$2\" >> /tmp/hooklog'; "
                     "nvram set usb_reason=remove; nvram set 'usb_dev=sd b1'; "
                     "service run_rc_usb start")
                 .collect("/tmp/hooklog")
                 .exec();
    ASSERT_EQ(r.commands.size(), 2u) << r.sandbox_err;
    EXPECT_EQ(r.commands[0].out, "end\n") << "cleared even without a script";
    // The device name "sd b1" holds a space and must arrive as one argument. Were it split, $2
    // would be just "sd" and the line would read "usb remove sd".
    EXPECT_EQ(r.file("/tmp/hooklog").value_or(""), "usb remove sd b1\n");
    // Both settings must be gone from the store, not merely empty, so a later event cannot pick up
    // an old reason or device.
    EXPECT_FALSE(r.has_setting("usb_reason"));
    EXPECT_FALSE(r.has_setting("usb_dev"));
}

// One service call goes through the whole boot order. The rcS in /opt is group-writable (0775), so
// it is refused and logged, yet the steps after it still run.
TEST(Hooks, ModulesWaitRunsRcsThenStartupHooksThenCustomThenStartup) {
    auto r = Scenario()
                 .file("/etc/init.d/rcS", note("etc-rcS"), 0755)
                 .file("/jffs/etc/init.d/rcS", note("jffs-rcS"), 0755)
                 .file("/mmc/etc/init.d/rcS", note("mmc-rcS"), 0755)
                 .file("/opt/etc/init.d/rcS", note("writable-rcS"), 0775)
                 .file("/etc/config/boot.startup", note("startup-hook"), 0755)
                 .file("/opt/etc/init.d/S50last", note("S50last"), 0755)
                 .setting("rc_custom", "custom script\n")
                 .setting("rc_startup", "echo rc_startup >> /tmp/hooklog")
                 .run("service modules_wait start")
                 .collect("/tmp/hooklog")
                 .collect("/tmp/.rc_custom")
                 .exec();
    ASSERT_EQ(r.commands.size(), 1u) << r.sandbox_err;
    // The script from the rc_startup setting runs before the S scripts, so "rc_startup" precedes
    // "S50last".
    EXPECT_EQ(r.file("/tmp/hooklog").value_or(""),
              "etc-rcS\njffs-rcS\nmmc-rcS\nstartup-hook\nrc_startup\nS50last\n");
    // The text of rc_custom is stored unchanged: unlike rc_startup, it gets no "#!/bin/sh" line in
    // front.
    EXPECT_EQ(r.file("/tmp/.rc_custom").value_or(""), "custom script\n");
    EXPECT_EQ(r.file_mode("/tmp/.rc_custom").value_or(0), 0700u);
    EXPECT_NE(r.syslog.find("hooks: not running /opt/etc/init.d/rcS:"), std::string::npos)
        << r.syslog;
}

}  // namespace

namespace {

TEST(Hooks, SettingScriptsPlantedByOthersNeverRun) {
    // With the setting empty the file under /tmp is used as it is: only when root's own.
    auto r = Scenario()
                 .file("/tmp/.rc_startup", note("planted"), 0755)
                 .file("/tmp/.rc_usb", note("planted-usb"), 0777)
                 .run("chown 1000 /tmp/.rc_startup; service run_rc_startup start")
                 .run("service run_rc_usb start")
                 .collect("/tmp/hooklog")
                 .exec();
    ASSERT_EQ(r.commands.size(), 2u) << r.sandbox_err;
    // The log is created by the first script that writes to it, so a missing file proves that
    // neither ran.
    EXPECT_FALSE(r.file("/tmp/hooklog")) << r.file("/tmp/hooklog").value_or("");
    EXPECT_NE(r.syslog.find("hooks: not running /tmp/.rc_startup"), std::string::npos) << r.syslog;
}

}  // namespace

namespace {

// Only a hook root put there runs: every name on the way is root's, in a folder only root can
// change, and the file reached is root's and writable by nobody else.
TEST(Hooks, HostileHooksNeverRun) {
    struct Hook {
        const char *path, *what;
        bool runs;
    };
    // This table only drives the log check at the end; the files and links themselves are made
    // below and must use the same paths. The sticky folder counts as good because there other
    // users cannot rename or delete root's file, although they may add their own.
    const Hook hooks[] = {
        {"/etc/config/a.wanup", "a plain hook", true},
        {"/etc/config/b.wanup", "root's link to a good file", true},
        {"/etc/config/c.wanup", "root's relative link to a good file", true},
        {"/etc/config/d.wanup", "group-writable", false},
        {"/etc/config/e.wanup", "writable by others", false},
        {"/jffs/etc/config/f.wanup", "another user's link to a good file", false},
        {"/jffs/etc/config/g.wanup", "root's link to another user's link", false},
        {"/jffs/etc/config/h.wanup", "root's link into a folder others can write", false},
        {"/mmc/etc/config/i.wanup", "in a sticky folder", true},
        {"/sd/etc/config/j.wanup", "in a folder others can write", false},
        {"/jffs/etc/config/K10bad", "init script writable by others", false},
    };
    Scenario s;
    // Links are made by a shell command, where chown -h changes the owner of the link itself and
    // not of its target. The g hook is root's link, but it passes through /tmp/user-link, which
    // belongs to user 1000, so one bad step on the way is enough to refuse it.
    s.file("/etc/config/a.wanup", note("a"), 0755)
        .file("/etc/hookfiles/good", note("linked"), 0755)
        .file("/etc/config/d.wanup", note("d"), 0775)
        .file("/etc/config/e.wanup", note("e"), 0757)
        .file("/tmp/open/h", note("h"), 0755)
        .file("/mmc/etc/config/i.wanup", note("i"), 0755)
        .file("/sd/etc/config/j.wanup", note("j"), 0755)
        .file("/jffs/etc/config/K10bad", note("K10bad"), 0777)
        .file("/jffs/etc/config/K20good", note("K20good"), 0755)
        .run(
            "set -e; ln -s /etc/hookfiles/good /etc/config/b.wanup; "
            "ln -s ../hookfiles/good /etc/config/c.wanup; "
            "ln -s /etc/hookfiles/good /jffs/etc/config/f.wanup; chown -h 1000 "
            "/jffs/etc/config/f.wanup; "
            "ln -s /etc/hookfiles/good /tmp/user-link; chown -h 1000 /tmp/user-link; "
            "ln -s /tmp/user-link /jffs/etc/config/g.wanup; "
            "chmod 0777 /tmp/open; ln -s /tmp/open/h /jffs/etc/config/h.wanup; "
            "chmod 01777 /mmc/etc/config; chmod 0777 /sd/etc/config")
        .run("service wanup start; echo --- >> /tmp/hooklog; service run_rc_shutdown start")
        .collect("/tmp/hooklog");
    Result r = s.exec();
    ASSERT_EQ(r.commands.size(), 2u) << r.sandbox_err;
    // With set -e a failed ln, chown or chmod gives a non-zero status. Without this check a hook
    // could be absent for want of its link and look as if it had been refused.
    ASSERT_EQ(r.commands[0].status, 0) << r.commands[0].err;
    EXPECT_EQ(r.commands[1].err, "");
    // "linked" appears twice because b and c both lead to /etc/hookfiles/good. After the divider
    // K20good still runs, so refusing K10bad does not end the shutdown pass.
    EXPECT_EQ(r.file("/tmp/hooklog").value_or(""), "a\nlinked\nlinked\ni\n---\nK20good\n");
    for (const Hook &h : hooks) {
        // The refusal names the hook's own path, not the target of a link, and the colon ends the
        // match right after that path.
        bool logged = r.syslog.find(std::string("hooks: not running ") + h.path + ":") !=
                      std::string::npos;
        // The check works both ways: a refused hook must be logged, and one that ran must not be.
        EXPECT_EQ(logged, !h.runs) << h.what << "\n" << r.syslog;
    }
}

}  // namespace
