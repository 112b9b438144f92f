// The preview at the platform's effect points: each effect is printed instead of done, reads of
// what the process wrote see it, and the machine (here a temporary folder, a store of the test's
// own and a child of its own) is left as it was.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "framework/framework.h"
#include "platform/effects.h"
#include "platform/file.h"
#include "tests/unit/test_support.h"

namespace fs = std::filesystem;

namespace {

// Tests of the preview by exact text: calls go through the platform API, output() gives the
// records they left, and later checks look past the preview at the real files, store or child. The
// Preview fixture turns the preview on before the test body and off after it. A test that needs
// real effects first calls preview_stop, makes them, then calls restart. The argument type picks
// the reader: on_disk passes an fs::path and gets the disk, while read_file with a C string goes
// to the platform and gets the previewed content.
std::string on_disk(const fs::path &path) { return read_file(path); }  // the test's own reader

// The records go to a file of the test's own; output() takes what came since the last call.
class Preview : public TempStore {
  protected:
    // The folder and store are set up before the preview starts, so that work is not itself
    // recorded.
    void SetUp() override {
        TempStore::SetUp();
        records = tmpfile();
        ASSERT_NE(records, nullptr);
        preview_start(records);
    }
    // The preview stops before the file closes, because it writes its records to that file. Some
    // tests have already stopped it, so this may be a second stop in a row.
    void TearDown() override {
        preview_stop();
        fclose(records);
        TempStore::TearDown();
    }
    // Goes on with the same file and leaves read_at alone, so the next output() still begins after
    // the last record taken.
    void restart() { preview_start(records); }
    // Flushes what is buffered, then reads from read_at to the end of the file. A second call with
    // nothing recorded in between gives an empty string.
    std::string output() {
        fflush(records);
        std::string text;
        char buf[4096];
        size_t n;
        fseek(records, read_at, SEEK_SET);
        while ((n = fread(buf, 1, sizeof buf, records)) > 0) text.append(buf, n);
        // Reading has stopped at the end of the file, so this is its length, and the next record
        // lands after the earlier ones instead of over them.
        read_at = ftell(records);
        return text;
    }
    std::string path(const char *name) { return (dir / name).string(); }
    // nvram_getall's entries, each followed by ";".
    std::string listed() {
        std::vector<char> all(static_cast<size_t>(nvram_size()));
        EXPECT_EQ(nvram_getall(all.data(), int(all.size())), 0);
        std::string out;
        // The buffer holds name=value strings, each with its terminator, and an empty string ends
        // the list. Adding strlen + 1 steps over the terminator, so "a=1", "b=2" and the empty
        // string give "a=1;b=2;".
        for (const char *e = all.data(); *e; e += strlen(e) + 1) out += std::string(e) + ";";
        return out;
    }
    FILE *records = nullptr;
    // Byte offset in records up to which output() has already read.
    long read_at = 0;
};

TEST_F(Preview, FilesAreRecordedAndReadBackNotWritten) {
    // A plain stream does not pass through the platform API, so these two files really exist
    // although the preview is on.
    std::ofstream(dir / "hosts") << "127.0.0.1\tlocalhost\n";
    std::ofstream(dir / "old.pid") << "123\n";
    std::string conf = path("dnsmasq.conf"), hosts = path("hosts"), pid = path("old.pid");

    EXPECT_EQ(write_file(conf.c_str(), "port=53\nno-resolv", 0644), 0);
    EXPECT_EQ(append_file(hosts.c_str(), "10.0.0.1\trouter\n"), 0);
    EXPECT_EQ(remove_file(pid.c_str()), 0);
    EXPECT_NE(remove_file(path("absent").c_str()), 0) << "nothing there to remove";
    EXPECT_EQ(write_new_file(path(".rc_startup").c_str(), "#!/bin/sh\n", 0700), 0);
    EXPECT_EQ(make_dir(path("ppp").c_str(), 0700), 0);
    EXPECT_NE(make_dir(dir.c_str(), 0700), 0) << "the folder exists";
    // The size counts the content as given: "port=53", a newline and "no-resolv" make 7 + 1 + 9 =
    // 17 bytes. Each content line follows "| ", and a last line without a newline gets one in the
    // record. The two calls that fail, on the absent file and the existing folder, leave no
    // record.
    EXPECT_EQ(output(), "write: " + conf +
                            " 0644 17 bytes\n| port=53\n| no-resolv\n"
                            "append: " +
                            hosts +
                            " 16 bytes\n| 10.0.0.1\trouter\n"
                            "remove: " +
                            pid +
                            "\n"
                            "write: " +
                            path(".rc_startup") +
                            " 0700 10 bytes\n| #!/bin/sh\n"
                            "mkdir: " +
                            path("ppp") + " 0700\n");

    EXPECT_EQ(read_file(conf.c_str()), "port=53\nno-resolv");
    // An append keeps what the disk holds and adds the recorded text after it, so the reader sees
    // both lines while the file still has one.
    EXPECT_EQ(read_file(hosts.c_str()), "127.0.0.1\tlocalhost\n10.0.0.1\trouter\n");
    EXPECT_EQ(read_file(pid.c_str()), std::nullopt);
    EXPECT_EQ(read_pidfile(pid.c_str()), -1) << "pid files read through the same API";
    EXPECT_EQ(f_exists(conf.c_str()), 1);
    EXPECT_EQ(f_exists(pid.c_str()), 0);

    // From here on the checks go to the disk directly, where the new files must be missing and the
    // old ones unchanged.
    EXPECT_FALSE(fs::exists(conf));
    EXPECT_FALSE(fs::exists(dir / ".rc_startup"));
    EXPECT_FALSE(fs::exists(dir / "ppp"));
    EXPECT_EQ(on_disk(dir / "hosts"), "127.0.0.1\tlocalhost\n");
    EXPECT_EQ(on_disk(dir / "old.pid"), "123\n");
}

TEST_F(Preview, SettingsWritesAreSeenByThisProcessOnly) {
    // These values must be in the real store, so that the end of the test can show they outlived
    // the previewed changes.
    preview_stop();
    ASSERT_EQ(nvram_set("lan_ipaddr", "192.168.1.1"), 0);
    ASSERT_EQ(nvram_set("gone", "soon"), 0);
    ASSERT_EQ(nvram_set("rc_startup", "line 1\nline 2"), 0);
    restart();

    EXPECT_EQ(nvram_set("lan_ipaddr", "10.0.0.1"), 0);
    EXPECT_EQ(nvram_unset("gone"), 0);
    // Unsetting a name that is not there succeeds but changes nothing, so no record is expected
    // for it.
    EXPECT_EQ(nvram_unset("never_set"), 0);
    EXPECT_STREQ(nvram_default_get("planted", "yes"), "yes");
    // The name has a value, the one set under the preview, so the default is ignored and no record
    // is made. The absent "planted" above is set and recorded.
    EXPECT_STREQ(nvram_default_get("lan_ipaddr", "unused"), "10.0.0.1");
    // A record must stay on one line, so the newline is printed as backslash n and the backslash
    // is doubled. The value itself is kept raw, as listed() shows below.
    EXPECT_EQ(nvram_set("script", "a\nb\\c"), 0);
    // The first call reports a change and records the new state; the second finds nothing changed
    // since, returns 0 and adds no record.
    EXPECT_EQ(nvram_states("lan_ipaddr planted"), 1);
    EXPECT_EQ(nvram_states("lan_ipaddr planted"), 0) << "recorded for this process";
    EXPECT_EQ(nvram_commit(), 0);
    EXPECT_EQ(nvram_async_commit(), 0);
    EXPECT_EQ(output(),
              "nvram: set lan_ipaddr=10.0.0.1\n"
              "nvram: unset gone\n"
              "nvram: set planted=yes\n"
              "nvram: set script=a\\nb\\\\c\n"
              "nvram: states lan_ipaddr planted\n"
              "nvram: commit\nnvram: commit\n");

    EXPECT_STREQ(nvram_safe_get("lan_ipaddr"), "10.0.0.1");
    EXPECT_EQ(nvram_get("gone"), nullptr);
    // The list merges the store with the previewed changes in name order: lan_ipaddr has its new
    // value, "gone" is left out and "planted" is in its place.
    EXPECT_EQ(listed(),
              "lan_ipaddr=10.0.0.1;planted=yes;rc_startup=line 1\nline "
              "2;script=a\nb\\c;");

    preview_stop();
    // With the store closed, the reads below open it afresh and show what it really holds, not
    // what this process had at hand.
    nvram_close();
    EXPECT_STREQ(nvram_safe_get("lan_ipaddr"), "192.168.1.1");
    EXPECT_STREQ(nvram_safe_get("gone"), "soon");
    EXPECT_EQ(nvram_get("planted"), nullptr);
    EXPECT_FALSE(fs::exists(dir / "flash" / "settings")) << "nothing committed";
    EXPECT_EQ(nvram_states("lan_ipaddr planted"), 1) << "no change record was stored";
}

TEST_F(Preview, ClearedStoreListsOnlyWhatThePreviewSetAfter) {
    preview_stop();
    ASSERT_EQ(nvram_set("old", "1"), 0);
    restart();
    // The clear hides every stored value from this process, and later sets build on the empty
    // result. The real store keeps "old", as the last check shows.
    nvram_clear();
    nvram_set("new", "2");
    EXPECT_EQ(nvram_get("old"), nullptr);
    EXPECT_EQ(listed(), "new=2;");
    EXPECT_EQ(output(), "nvram: clear\nnvram: set new=2\n");
    preview_stop();
    EXPECT_STREQ(nvram_safe_get("old"), "1");
}

// Early in a boot the store has not been loaded yet: the preview answers from the flash copy
// and makes no store of its own.
TEST_F(Preview, AStoreNeverLoadedIsReadFromFlashWithoutLoadingIt) {
    preview_stop();
    ASSERT_EQ(nvram_set("lan_ipaddr", "192.168.1.1"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    // Set after the commit, so it is in the volatile store but not in the flash copy. Reading it
    // back as null below proves that the answer came from flash.
    ASSERT_EQ(nvram_set("volatile_only", "x"), 0);
    nvram_close();
    fs::remove_all(dir / "volatile");  // what a reboot leaves
    restart();

    EXPECT_STREQ(nvram_safe_get("lan_ipaddr"), "192.168.1.1");
    EXPECT_EQ(nvram_get("volatile_only"), nullptr);
    EXPECT_EQ(nvram_set("wan_proto", "dhcp"), 0);
    EXPECT_STREQ(nvram_safe_get("wan_proto"), "dhcp");
    // Change records work without a loaded store too: 1 for the first call, then 0 because the
    // preview remembers it.
    EXPECT_EQ(nvram_states("lan_ipaddr"), 1);
    EXPECT_EQ(nvram_states("lan_ipaddr"), 0);
    EXPECT_EQ(listed(), "lan_ipaddr=192.168.1.1;wan_proto=dhcp;");
    EXPECT_EQ(nvram_failed(), 0);
    // Reads, a set, a listing and both state calls have run by now, and none of them may have
    // created the volatile folder.
    EXPECT_FALSE(fs::exists(dir / "volatile")) << "the preview loaded the store";
    EXPECT_EQ(output(), "nvram: set wan_proto=dhcp\nnvram: states lan_ipaddr\n");
}

TEST_F(Preview, CommandsAreRecordedNotRun) {
    std::string made = path("made");
    EXPECT_EQ(eval_va("touch", made), 0);
    EXPECT_EQ(eval_va("iptables-restore", "--test", "/tmp/.ipt"), 0);
    // Starts at 0, so the -1 below must have been written by the call.
    pid_t pid = 0;
    // A non-null pid pointer asks for a background child, which the record shows as "&", and ">>"
    // in the output path becomes an append. Words are quoted where the shell would need it: the
    // one with a space and the empty one.
    EXPECT_EQ(_evalpid({"udhcpc", "-x", "hostname:my router", ""}, ">>/tmp/log", 0, &pid), 0);
    EXPECT_EQ(pid, -1) << "no child to wait for";
    // Without a pid pointer the command is one to wait for, so there is no "&", and the limit of 5
    // seconds is added as a shell comment.
    EXPECT_EQ(_evalpid({"insmod", "x"}, "/dev/null", 5, nullptr), 0);
    // The script would end with status 3, but it is not run, so the result is 0. Its newline is
    // escaped to keep the record on one line.
    EXPECT_EQ(qx_system(("echo x > " + made + "\nexit 3").c_str()), 0);
    EXPECT_EQ(output(), "run: touch " + made +
                            "\n"
                            "run: iptables-restore --test /tmp/.ipt\n"
                            "run: udhcpc -x 'hostname:my router' '' >> /tmp/log 2>&1 &\n"
                            "run: insmod x > /dev/null 2>&1 # timeout 5 s\n"
                            "shell: echo x > " +
                            made + "\\nexit 3\n");
    EXPECT_FALSE(fs::exists(made));
}

TEST_F(Preview, KernelFilesAndModules) {
    std::ofstream(dir / "ip_forward") << "1";
    EXPECT_EQ(writeproc(path("ip_forward").c_str(), "0"), 0);
    EXPECT_NE(writeproc(path("missing").c_str(), "0"), 0)
        << "a missing entry is skipped, as always";
    EXPECT_EQ(writeint(path("ip_forward").c_str(), 7), 0);
    // Reading a kernel file for its effect is recorded as well, as "read:", since such a read can
    // change kernel state.
    EXPECT_EQ(readproc_all(path("ip_forward").c_str()), 0);

    // A loader on PATH that would leave a trace if it ran.
    std::ofstream(dir / "insmod") << "#!/bin/sh\ntouch " << path("loaded") << "\n";
    fs::permissions(dir / "insmod", fs::perms::owner_all);
    // Copied into a string, because the setenv below may invalidate the pointer that getenv
    // returned.
    std::string saved = getenv("PATH");
    setenv("PATH", dir.c_str(), 1);
    // The list of loaded modules now comes from a file that does not exist, so the modules of this
    // machine cannot affect the records. The real list is put back before the checks.
    modules_use_file(path("no-such-modules").c_str());
    // One call with two names gives two records, in the order of the names.
    insmod("nf_nat xt_mark");
    rmmod("xt_mark");
    modules_use_file("/proc/modules");
    setenv("PATH", saved.c_str(), 1);

    EXPECT_EQ(output(), "proc: " + path("ip_forward") +
                            " 0\n"
                            "proc: " +
                            path("ip_forward") +
                            " 7\n"
                            "read: " +
                            path("ip_forward") +
                            "\n"
                            "module: insmod nf_nat\nmodule: insmod xt_mark\nmodule: rmmod "
                            "xt_mark\n");
    EXPECT_EQ(on_disk(dir / "ip_forward"), "1");
    EXPECT_FALSE(fs::exists(dir / "loaded"));
}

// A copy of sleep under a name nothing else on the machine has: only our own child is ever
// looked at.
TEST_F(Preview, AStopTakesTheSignalledDaemonAsGone) {
    std::string name = "prvw" + std::to_string(getpid());
    fs::copy_file("/bin/sleep", dir / name);
    preview_stop();
    pid_t child = -1;
    ASSERT_EQ(_evalpid({(dir / name).string(), "30"}, nullptr, 0, &child), 0);
    // After the fork the child keeps the test program's name until it executes the copy. The loop
    // waits for the new name for up to 200 times 5 ms, about one second.
    for (int i = 0; i < 200 && pidof(name) != child; i++) usleep(5000);
    ASSERT_EQ(pidof(name), child);
    ASSERT_EQ(pidsof(name), std::vector<pid_t>{child});
    restart();

    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(stop_process(name.c_str(), "daemon"), 1);
    clock_gettime(CLOCK_MONOTONIC, &end);
    // The clock is monotonic, so a change of the system time cannot disturb this. The previewed
    // stop must return without waiting for an exit that will not come.
    EXPECT_LT(end.tv_sec - start.tv_sec, 2) << "no wait for a process that was never signalled";
    EXPECT_EQ(pidof(name), -1);
    // The recorded TERM made the name unknown, so this finds nobody, returns -1 and leaves no
    // record.
    EXPECT_EQ(killall(name, SIGKILL), -1) << "gone for the rest of the preview";
    // A signal by process id is still accepted and recorded, without a name.
    EXPECT_EQ(signal_process(child, SIGHUP), 0);
    EXPECT_EQ(output(), "signal: TERM " + std::to_string(child) + " " + name +
                            "\n"
                            "log: " +
                            name +
                            ": daemon successfully stopped\n"
                            "signal: HUP " +
                            std::to_string(child) + "\n");

    preview_stop();
    // With WNOHANG, waitpid returns 0 while the child has not ended, so the TERM above was not
    // sent.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the child still runs";
    EXPECT_EQ(pidof(name), child);
    // Sent by the system call with the preview off, so the child really ends, and the waitpid
    // after it leaves no zombie.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

ifreq interface(const char *name) {
    // The zeroed structure and the limit of IFNAMSIZ - 1 keep the name terminated even when it is
    // cut.
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    return ifr;
}

sockaddr inet(const char *text) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin.sin_addr);
    sockaddr sa;
    // ifreq and rtentry hold the generic sockaddr, which has the size of sockaddr_in, so the IPv4
    // address is copied over byte by byte.
    std::memcpy(&sa, &sin, sizeof sin);
    return sa;
}

// The hooks alone: they never make a call themselves, so no interface of this machine is at risk.
TEST_F(Preview, InterfaceChangesAreDescribedQueriesPassed) {
    // Neither 0 nor -1, so the checks below show that the hook itself stored the result.
    int result = 1;
    ifreq flags = interface("eth9");
    flags.ifr_flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
    EXPECT_TRUE(preview_ioctl(SIOCSIFFLAGS, &flags, result));
    EXPECT_EQ(result, 0);
    ifreq down = interface("eth9");
    // IFF_UP is missing, which the record states as "down" before the flags that are set.
    down.ifr_flags = IFF_BROADCAST | IFF_PROMISC;
    EXPECT_TRUE(preview_ioctl(SIOCSIFFLAGS, &down, result));
    ifreq addr = interface("br0");
    addr.ifr_addr = inet("192.168.1.1");
    EXPECT_TRUE(preview_ioctl(SIOCSIFADDR, &addr, result));
    ifreq mtu = interface("eth1");
    mtu.ifr_mtu = 1492;
    EXPECT_TRUE(preview_ioctl(SIOCSIFMTU, &mtu, result));
    // This request takes the bridge name itself, not an ifreq.
    char bridge[] = "br7";
    EXPECT_TRUE(preview_ioctl(SIOCBRADDBR, bridge, result));
    ifreq port = interface("br7");
    // A bridge port is given by index, and the record must show its name. The loopback interface
    // serves because its index can be turned back into "lo".
    port.ifr_ifindex = int(if_nametoindex("lo"));
    EXPECT_TRUE(preview_ioctl(SIOCBRADDIF, &port, result));
    rtentry rt{};
    rt.rt_dst = inet("0.0.0.0");
    rt.rt_genmask = inet("0.0.0.0");
    rt.rt_gateway = inet("10.0.0.1");
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    // The kernel takes rt_metric as the metric plus one, so 1 is printed as metric 0.
    rt.rt_metric = 1;
    char dev[] = "eth1";
    rt.rt_dev = dev;
    EXPECT_TRUE(preview_ioctl(SIOCDELRT, &rt, result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(preview_ioctl(SIOCDELRT, &rt, result)) << "the same deletion again";
    EXPECT_EQ(result, -1) << "nothing left to delete: a delete-until-failure loop ends";
    ifreq query = interface("lo");
    // False means the hook did not handle the request, so the caller goes on to make the real
    // call.
    EXPECT_FALSE(preview_ioctl(SIOCGIFFLAGS, &query, result));

    // A netlink message laid out by hand: header, interface part and one attribute, 16 + 16 + 4 +
    // 4 = 40 bytes with no padding, so sizeof gives the message length.
    struct {
        nlmsghdr h;
        ifinfomsg ifi;
        rtattr a;
        uint32_t qlen;
    } link{};
    link.h.nlmsg_len = sizeof link;
    link.h.nlmsg_type = RTM_NEWLINK;
    link.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    link.ifi.ifi_index = int(if_nametoindex("lo"));
    link.a.rta_type = IFLA_TXQLEN;
    // The attribute length includes its own header: 4 + 4 = 8.
    link.a.rta_len = RTA_LENGTH(sizeof link.qlen);
    link.qlen = 1000;
    EXPECT_TRUE(preview_netlink(&link, result));
    struct {
        nlmsghdr h;
        rtmsg rt;
    } dump{};
    dump.h.nlmsg_len = sizeof dump;
    dump.h.nlmsg_type = RTM_GETROUTE;
    dump.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    EXPECT_FALSE(preview_netlink(&dump, result));

    // The repeated route deletion, the flags query and the route dump leave no line here.
    EXPECT_EQ(output(),
              "net: link eth9 flags up broadcast running multicast\n"
              "net: link eth9 flags down broadcast promisc\n"
              "net: link br0 address 192.168.1.1\n"
              "net: link eth1 mtu 1492\n"
              "net: bridge add br7\n"
              "net: bridge br7 addif lo\n"
              "net: route del 0.0.0.0/0 via 10.0.0.1 dev eth1 metric 0\n"
              "net: link lo txqueuelen 1000\n");
    preview_stop();
    EXPECT_FALSE(preview_ioctl(SIOCSIFFLAGS, &flags, result))
        << "outside a preview the call goes ahead";
}

}  // namespace
