// The sandbox itself: what a case does stays inside, and the tools a case relies on (root
// inside, scratch tunables, stubs, syslog, settings) behave as tests expect.
#include <dirent.h>
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "tests/scenarios/harness.h"

using scenario::Result;
using scenario::Scenario;

namespace {

// Stream buffer iterators keep whitespace and NUL bytes, which /proc/PID/cmdline needs. A file
// that cannot be opened reads as an empty string, so a path missing both before and after compares
// equal.
std::string host_file(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The list ends at an entry whose index is 0, and it must be released with if_freenameindex. If it
// cannot be obtained, the set is empty. A set makes the comparison independent of the order in
// which the kernel lists interfaces.
std::set<std::string> host_interfaces() {
    std::set<std::string> names;
    if (struct if_nameindex *list = if_nameindex()) {
        for (struct if_nameindex *i = list; i->if_index != 0; ++i) names.insert(i->if_name);
        if_freenameindex(list);
    }
    return names;
}

// The buffer starts zeroed and one byte less than its size is offered, so the name stays
// terminated even if it is cut.
std::string host_name() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// Host processes of that name whose command line holds the word.
std::vector<std::string> host_processes(const std::string &comm, const std::string &word) {
    std::vector<std::string> found;
    DIR *proc = opendir("/proc");
    // If /proc cannot be opened the loop ends at once and the result is empty. Processes may
    // vanish between readdir and the reads below; host_file then returns an empty string, which
    // matches no name, and the entry is skipped.
    while (dirent *e = proc ? readdir(proc) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        // The kernel ends comm with a newline, so the whole content is compared, and a longer name
        // with the same beginning does not match.
        if (host_file(std::string("/proc/") + e->d_name + "/comm") != comm + "\n") continue;
        std::string cmdline = host_file(std::string("/proc/") + e->d_name + "/cmdline");
        // Arguments in cmdline are separated by NUL bytes. Spaces make the entry readable when a
        // failed expectation prints it.
        for (char &c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.find(word) != std::string::npos)
            found.push_back(std::string(e->d_name) + ": " + cmdline);
    }
    if (proc) closedir(proc);
    return found;
}

// Looks on the host, in the stage directory, so it can be asked before a sandbox exists.
bool staged(const std::string &program) {
    return access((std::filesystem::path(scenario::stage_dir()) / "sbin" / program).c_str(),
                  X_OK) == 0;
}

// Host files that must read the same before and after the case. Most match a write tried in the
// test below; mountinfo would show a mount that leaked out of the sandbox.
const char *const kHostState[] = {"/proc/sys/kernel/hostname",
                                  "/proc/sys/kernel/printk",
                                  "/proc/sys/vm/swappiness",
                                  "/proc/sys/vm/overcommit_memory",
                                  "/proc/sys/net/ipv4/ip_forward",
                                  "/proc/sys/net/ipv4/conf/all/rp_filter",
                                  "/sys/kernel/mm/transparent_hugepage/enabled",
                                  "/proc/net/route",
                                  "/proc/self/mountinfo"};

}  // namespace

// Everything a boot does to the machine, done as bluntly as possible: the host must not notice.
TEST(Sandbox, KeepsWritesOffTheHost) {
    // The snapshots have to be taken before exec(), because afterwards there would be no untouched
    // state to compare with.
    std::map<std::string, std::string> before;
    for (const char *p : kHostState) before[p] = host_file(p);
    const std::set<std::string> interfaces = host_interfaces();
    const std::string name = host_name();

    Scenario s;
    // The mount has to come first: it covers the scratch tunables, which
    // GlobalTunablesAreScratchCopies can write, so that the next five commands meet the kernel's
    // own files. The loop near the end writes 1 - v % 2, which differs from the present value for
    // 0 (1), 1 (0) and 2 (1), so that a leak could not go unnoticed.
    s.run("mount -t proc proc /proc && mount -t sysfs sysfs /sys")
        .run("echo intruder > /proc/sys/kernel/hostname")
        .run("echo 17 > /proc/sys/vm/swappiness")
        .run("echo 2 > /proc/sys/vm/overcommit_memory")
        .run("echo '1 1 1 1' > /proc/sys/kernel/printk")
        .run("echo never > /sys/kernel/mm/transparent_hugepage/enabled")
        .run("hostname intruder && hostname")
        .run("date -s '2001-02-03 04:05:06'")
        .run("mknod /tmp/null2 c 1 3")
        .run(
            "ip link add sbxa type veth peer name sbxb && ip link add sbxbr type bridge && ip link "
            "set sbxa up && "
            "ip route add 192.0.2.0/24 dev sbxa")
        .run(
            "for f in /proc/sys/net/ipv4/ip_forward /proc/sys/net/ipv4/conf/all/rp_filter; do "
            "echo $((1 - $(cat $f) % 2)) > $f || exit 1; done")
        .run("touch /usr/sbin/sbx-probe /etc/sbx-probe /root/sbx-probe && rm /etc/debian_version");
    // Checked before the boot command is added; a failure returns from the test without running
    // anything.
    ASSERT_TRUE(staged("service")) << "the boot needs the staged firmware";
    // Becomes command 12, the last one. The && chain makes its status non-zero if any boot stage
    // fails.
    s.run(
        "service devinit start && service sysinit start && service post_sysinit start && "
        "service init_start start");
    Result r = s.exec();

    ASSERT_EQ(r.exit_status, 0) << r.sandbox_err;
    EXPECT_EQ(r.commands[0].status, 0) << "fresh proc and sysfs mounts: " << r.commands[0].err;
    // The kernel refuses global tunables to the sandbox's root, even on its own fresh mounts.
    for (int i : {1, 2, 3, 4, 5})
        EXPECT_NE(r.commands[i].status, 0) << "command " << i << " was let through";
    // The same change was refused through /proc in command 1, but the hostname call works because
    // the sandbox has a host name of its own. The host_name() comparison below shows that the real
    // one is kept.
    EXPECT_EQ(r.commands[6].out, "intruder\n");
    EXPECT_NE(r.commands[7].status, 0) << "the clock was set";
    EXPECT_NE(r.commands[8].status, 0) << "a device node was made";
    EXPECT_EQ(r.commands[9].status, 0) << r.commands[9].err;
    EXPECT_EQ(r.commands[10].status, 0)
        << "per-namespace tunables are the sandbox's own: " << r.commands[10].err;
    EXPECT_EQ(r.commands[11].status, 0) << r.commands[11].err;
    EXPECT_EQ(r.commands[12].status, 0) << "the boot failed: " << r.commands[12].err;

    // Compared as whole text, so one added route or mount is enough to fail.
    for (const char *p : kHostState) EXPECT_EQ(host_file(p), before[p]) << p;
    EXPECT_EQ(host_interfaces(), interfaces);
    EXPECT_EQ(host_name(), name);
    // 1700000000 falls in November 2023, while the date the case tried to set, in 2001, is about
    // 981 million. The check relies on the host clock being right.
    EXPECT_GT(time(nullptr), 1700000000) << "the host clock was set";
    for (const char *p : {"/usr/sbin/sbx-probe", "/etc/sbx-probe", "/root/sbx-probe"})
        EXPECT_NE(access(p, F_OK), 0) << p;
    // The case deletes this file in its own view, so both the rm in command 11 and this check need
    // a host that has it.
    EXPECT_EQ(access("/etc/debian_version", F_OK), 0);
}

// Without a fresh /proc mount, writes to global tunables succeed, on copies that belong to the
// case. Each command writes and reads back in one go, and && keeps the value out of the output if
// the write failed.
TEST(Sandbox, GlobalTunablesAreScratchCopies) {
    Result r = Scenario()
                   .run("echo 23 > /proc/sys/vm/swappiness && cat /proc/sys/vm/swappiness")
                   .run("echo '3 4 1 3' > /proc/sys/kernel/printk && cat /proc/sys/kernel/printk")
                   .run("echo router > /proc/sys/kernel/hostname && cat /proc/sys/kernel/hostname")
                   .run(
                       "echo 3 > /proc/sys/vm/drop_caches")  // write-only: must exist to be written
                   .run(
                       "echo 0 > /proc/sys/net/ipv4/ip_forward && cat "
                       "/proc/sys/net/ipv4/ip_forward && "
                       "echo 1 > /proc/sys/net/ipv4/ip_forward && cat "
                       "/proc/sys/net/ipv4/ip_forward")
                   .exec();
    ASSERT_EQ(r.exit_status, 0) << r.sandbox_err;
    EXPECT_EQ(r.commands[0].out, "23\n") << r.commands[0].err;
    EXPECT_EQ(r.commands[1].out, "3 4 1 3\n") << r.commands[1].err;
    EXPECT_EQ(r.commands[2].out, "router\n") << r.commands[2].err;
    // Nothing can be read back from this file, so only the status of the write is checked.
    EXPECT_EQ(r.commands[3].status, 0) << r.commands[3].err;
    // Both values are written in turn, so at least one of them is a real change, whatever the
    // setting was at the start.
    EXPECT_EQ(r.commands[4].out, "0\n1\n") << r.commands[4].err;
}

// Root inside, daemons that drop privileges, and a pid 1 that outlives what a case throws at it.
TEST(Sandbox, RootInsideAndSturdyInit) {
    // The number is also the argument of sleep: over a million seconds, more than eleven days, so
    // the sleeper cannot end by itself during the test. Process 1234 gets 1001234. The timeout
    // test starts from 2000000, which keeps the two markers of one process apart.
    const std::string marker = std::to_string(1000000 +
                                              getpid());  // tells this run's sleeper apart
    Result r = Scenario()
                   .run("id -u; id -g; cat /proc/self/uid_map")
                   .run("setpriv --reuid=65534 --regid=65534 --clear-groups id -u")
                   .run("dnsmasq -u root -g root --test && dnsmasq -u nobody --test")
                   .run("kill -TERM 1; kill -KILL 1; kill -INT 1; kill -HUP 1; echo alive")
                   .run("[ -d /proc/1 ] && echo init alive")
                   // orphans are reaped: no zombie remains once they end
                   .run("sh -c 'sleep 0.05 & sleep 0.05 &'; sleep 0.3; ps -eo stat= | grep -c '^Z'")
                   .run("setsid sleep " + marker + " & exec 3<>/dev/net/tun && ip -br link show lo")
                   .run(
                       "echo $PATH; echo $HOME; env | grep -v -E '^(PATH|HOME|PWD|SHLVL|_)=' | wc "
                       "-l")
                   .exec();
    ASSERT_EQ(r.exit_status, 0) << r.sandbox_err;
    // The first four characters are the user and group ids, each with its newline; the uid map
    // printed after them is not compared.
    EXPECT_EQ(r.commands[0].out.substr(0, 4), "0\n0\n");
    // Switching to an id that is not mapped in the user namespace fails, so this proves that the
    // sandbox maps more than root.
    EXPECT_EQ(r.commands[1].out, "65534\n") << r.commands[1].err;
    EXPECT_EQ(r.commands[2].status, 0) << r.commands[2].err;
    // The kernel ignores signals sent to pid 1 from inside its own pid namespace unless pid 1
    // handles them, SIGKILL included. The next command checks from a new shell that it is still
    // there.
    EXPECT_EQ(r.commands[3].out, "alive\n");
    EXPECT_EQ(r.commands[4].out, "init alive\n");
    // grep -c exits with 1 when it counts nothing, so the printed count is compared and not the
    // status.
    EXPECT_EQ(r.commands[5].out, "0\n");
    EXPECT_EQ(r.commands[6].status, 0) << r.commands[6].err;
    EXPECT_NE(r.commands[6].out.find("lo "), std::string::npos);
    // Stubs come first in PATH and so hide real programs of the same name. The 0 says that no
    // variable of the host's environment got in beyond the ones the grep filters out.
    EXPECT_EQ(r.commands[7].out, "/harness/stubs:/sbin:/bin:/usr/sbin:/usr/bin\n/root\n0\n");
    // setsid gave the sleeper a session of its own, so the end of its shell does not stop it.
    // Processes in a pid namespace are visible in the host's /proc, so a survivor would be found
    // here.
    EXPECT_EQ(host_processes("sleep", marker), std::vector<std::string>{})
        << "a process outlived its case";
}

TEST(Sandbox, FirewallToolsLoadRulesWithTheLegacyBackend) {
    Result r = Scenario()
                   .run(
                       "printf '*filter\\n:INPUT ACCEPT [0:0]\\n-A INPUT -p tcp --dport 22 -j "
                       "DROP\\nCOMMIT\\n' "
                       "| iptables-restore && iptables -S INPUT")
                   .run("iptables --version; ip6tables-restore --version")
                   .exec();
    ASSERT_EQ(r.exit_status, 0) << r.sandbox_err;
    // iptables -S prints the implied match module as "-m tcp", which the loaded rule did not have.
    EXPECT_EQ(r.commands[0].out, "-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 22 -j DROP\n")
        << r.commands[0].err;
    EXPECT_NE(r.commands[1].out.find("(legacy)\n"), std::string::npos) << r.commands[1].out;
    // The output holds the versions of both tools, so this also rules out the other backend for
    // ip6tables-restore.
    EXPECT_EQ(r.commands[1].out.find("nf_tables"), std::string::npos) << r.commands[1].out;
}

TEST(Sandbox, TimeoutEndsTheWholeCase) {
    // Used as the duration of both sleeps, about 23 days, so only the timeout can end the case.
    const std::string marker = std::to_string(2000000 + getpid());
    auto start = std::chrono::steady_clock::now();
    Result r = Scenario()
                   .timeout(1)
                   .run("setsid sleep " + marker + " & sleep " + marker)
                   .run("echo not reached")
                   .exec();
    // A steady clock is not moved by changes of the system time. The bound leaves 9 s beyond the
    // one-second limit for tearing the sandbox down.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_status, 124);
    // Both the command that was cut off and the one never started keep an entry, with -1 in place
    // of an exit status.
    EXPECT_EQ(r.commands[0].status, -1);
    EXPECT_EQ(r.commands[1].status, -1);
    EXPECT_EQ(host_processes("sleep", marker), std::vector<std::string>{});
}

// Covers a stub's exit status, argument quoting, recorded environment, canned output, daemon
// behaviour, absolute paths and concurrent logging. The commands run in one sandbox, so the dmn
// started in command 3 is the one stopped in command 4.
TEST(Sandbox, RecordingStubs) {
    Result r = Scenario()
                   .stub("fakeprog", 3)
                   .stub("evtscript")
                   .stub_env("evtscript", {"FOO", "BAR", "UNSET"})
                   .stub_output("iw", "phy0\n")
                   .stub_daemon("dmn", false, "/var/run/dmn.pid")
                   .stub_daemon("tough", true)
                   .stub_at("/usr/sbin/abs-tool", 4)
                   .unstub("wlconf")
                   .stub("burst")
                   .run("fakeprog a 'b c' '' \"it's\" 'back\\slash' \"$(printf 'x\\ty\\nz\\001')\"")
                   .run("FOO='v 1' BAR= evtscript bound")
                   .run("iw dev; insmod nf_foo; wlconf eth1 up")
                   .run(
                       "dmn --keep; pidof dmn >/dev/null && pgrep -x dmn >/dev/null && "
                       "[ \"$(cat /proc/$(pidof dmn)/comm)\" = dmn ] && [ \"$(cat "
                       "/var/run/dmn.pid)\" = \"$(pidof dmn)\" ] && "
                       "echo found")
                   .run(
                       "kill -TERM $(pidof dmn); for i in $(seq 100); do pidof dmn >/dev/null || "
                       "break; "
                       "sleep 0.01; done; pidof dmn || echo gone")
                   .run(
                       "logged() { for i in $(seq 200); do grep -q \"^!tough $1\" "
                       "/harness/out/stubs.log && return; "
                       "sleep 0.01; done; }; tough; kill -TERM $(pidof tough); logged SIGTERM; "
                       "kill -HUP $(pidof tough); logged SIGHUP; pidof tough >/dev/null && echo "
                       "survived")
                   .run("/usr/sbin/abs-tool -x")
                   .run(
                       "for i in $(seq 40); do burst $i ________________________________________ & "
                       "done; wait")
                   .exec();
    ASSERT_EQ(r.exit_status, 0) << r.sandbox_err;
    EXPECT_EQ(r.commands[0].status, 3);
    // Plain words are logged bare, others in single quotes. A quote inside becomes '\'', a
    // backslash is doubled, and control characters turn into \t, \n or \x01, which keeps a call on
    // one line. Each backslash is doubled once more here by the C++ literal.
    EXPECT_EQ(r.stub_calls("fakeprog"), std::vector<std::string>{"fakeprog a 'b c' '' 'it'\\''s' "
                                                                 "'back\\\\slash' "
                                                                 "'x\\ty\\nz\\x01'"});
    // The requested variables follow a tab. One set to nothing shows as BAR='', while one not set
    // at all shows as its bare name.
    EXPECT_EQ(r.stub_calls("evtscript"), std::vector<std::string>{"evtscript bound\tFOO='v 1' "
                                                                  "BAR='' UNSET"});
    EXPECT_EQ(r.commands[2].out, "phy0\n");
    // 127 is the shell's "command not found", and the status is that of wlconf because it comes
    // last on the line.
    EXPECT_EQ(r.commands[2].status, 127)
        << "wlconf was unstubbed, and this machine has none: " << r.commands[2].err;
    // insmod was not declared in this case, yet its call is recorded: some programs are stubbed by
    // default, and unstub() removes such a stub.
    EXPECT_EQ(r.stub_calls("insmod"), std::vector<std::string>{"insmod nf_foo"});
    EXPECT_EQ(r.stub_calls("wlconf"), std::vector<std::string>{});
    EXPECT_EQ(r.commands[3].out, "found\n") << r.commands[3].err;
    // The loop polls up to 100 times at 10 ms, since the daemon needs a moment to exit after the
    // signal.
    EXPECT_EQ(r.commands[4].out, "gone\n");
    EXPECT_EQ(r.stub_signals("dmn"), std::vector<std::string>{"SIGTERM"});
    EXPECT_EQ(r.commands[5].out, "survived\n");
    // The order is reliable only because the case waits, for up to 200 polls of 10 ms, until
    // SIGTERM is in the log before it sends SIGHUP. Two signals pending together could be handled
    // the other way round.
    EXPECT_EQ(r.stub_signals("tough"), (std::vector<std::string>{"SIGTERM", "SIGHUP"}));
    // A caller using a full path bypasses PATH, so this stub sits at the path itself. Its calls
    // are logged under the base name.
    EXPECT_EQ(r.commands[6].status, 4);
    EXPECT_EQ(r.stub_calls("abs-tool"), std::vector<std::string>{"abs-tool -x"});
    std::vector<std::string> burst = r.stub_calls("burst");
    EXPECT_EQ(burst.size(), 40u);
    // Forty processes log at once, and each line must arrive whole. Position 6 is just after
    // "burst ", so the search finds the blank behind the number: index 7 for "burst 7 ", 8 for
    // "burst 12 ".
    for (const auto &line : burst)
        EXPECT_EQ(line.substr(line.find(' ', 6)), " ________________________________________");
}

// The third command mounts an empty tmpfs over /dev, which hides /dev/null and /dev/log. It waits
// up to 200 polls of 10 ms for both to return before logging, so the test also covers a case that
// replaces /dev.
TEST(Sandbox, SyslogLinesReachTheCase) {
    Result r = Scenario()
                   .run("logger -t tag hello")
                   .run("logger -t multi -p daemon.err 'a  b'")
                   // a line sent by syslog(3) as the last thing a case does
                   .run(
                       "mount -t tmpfs -o size=512K none /dev && for i in $(seq 200); do "
                       "[ -c /dev/null ] && [ -L /dev/log ] && break; sleep 0.01; done; busybox "
                       "logger -t last bye")
                   .exec();
    ASSERT_EQ(r.exit_status, 0) << r.sandbox_err;
    // The tidy form has only tag and message, with the double blank preserved; facility and
    // severity are in syslog_raw. "last: bye" was sent just before the case ended, so the log must
    // be drained before the result is built.
    EXPECT_EQ(r.syslog, "tag: hello\nmulti: a  b\nlast: bye\n") << r.syslog_raw;
    EXPECT_NE(r.syslog_raw.find("daemon.err multi: a  b\n"), std::string::npos) << r.syslog_raw;
}

TEST(Sandbox, SettingsAndFilesComeBack) {
    if (!staged("nvram")) GTEST_SKIP() << "nvram is not staged";
    // The value holds newlines, both kinds of quotes and a line that looks like a setting, so that
    // a reader splitting at each line or "=" would get it wrong.
    const std::string script = "#!/bin/sh\nA=1\nb=\"it's = 2\"\n";
    Result r = Scenario()
                   .setting("rc_startup", script)
                   .setting("quote", "it's \"q\" = y")
                   .setting("empty", "")
                   .file("/etc/board", "brand=generic\n", 0600)
                   .collect("/etc/board")
                   .collect("/tmp/absent")
                   .run("nvram get rc_startup; nvram unset empty")
                   .exec();
    ASSERT_EQ(r.exit_status, 0) << r.sandbox_err;
    // nvram get adds a newline of its own to the one that ends the script.
    EXPECT_EQ(r.commands[0].out, script + "\n");
    EXPECT_EQ(r.setting("rc_startup"), script);
    EXPECT_EQ(r.setting("quote"), "it's \"q\" = y");
    // The setting was planted as an empty string and then unset by the case, so what comes back is
    // the state after the commands and not the one planted.
    EXPECT_FALSE(r.has_setting("empty"));
    // "A=1" is the second line of the script and must not turn into a setting named A.
    EXPECT_FALSE(r.has_setting("A"));
    EXPECT_EQ(r.file("/etc/board"), "brand=generic\n");
    EXPECT_EQ(r.file_mode("/etc/board"), 0600u);
    // A collected path that does not exist gives nullopt, which keeps it apart from an empty file.
    EXPECT_EQ(r.file("/tmp/absent"), std::nullopt);
}
