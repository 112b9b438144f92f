// The DNS/DHCP server in the sandbox: the real dnsmasq serving real DHCP clients on the LAN
// bridge, and the start, stop and restart paths with dnsmasq and the forwarder recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/scenarios/harness.h"

using scenario::Scenario;

namespace {

namespace fs = std::filesystem;

// A LAN like the first boot's, with the image's files in place: /etc/hosts is the host table.
Scenario lan_router() {
    // The ln command at the end is commands[0] of each test built on this, so a test's own first
    // run() is commands[1] and its expected count is one more than the runs it adds. A test
    // changes a value by calling setting() again with the same name.
    Scenario s;
    s.setting("lan_ipaddr", "192.168.1.1")
        .setting("lan_netmask", "255.255.255.0")
        .setting("lan_proto", "dhcp")
        .setting("lan_stp", "0")
        .setting("lan_domain", "lan")
        .setting("router_name", "gw")
        .setting("dhcp_start", "192.168.1.100")
        .setting("dhcp_num", "50")
        .setting("dhcp_lease", "1440")
        .setting("dnsmasq_enable", "1")
        .setting("dhcpfwd_enable", "0")
        .setting("dns_dnsmasq", "1")
        .setting("auth_dnsmasq", "1")
        .setting("static_leasenum", "0")
        .setting("wan_proto", "dhcp")
        .file("/etc/rfc6761.conf", scenario::source_file("rootfs/etc/rfc6761.conf"))
        .run("ln -sf /tmp/hosts /etc/hosts");
    return s;
}

// What the client's DHCP script saw on "bound".
const char kLeaseScript[] =
    "#!/bin/sh\n"
    "[ \"$1\" = bound ] || exit 0\n"
    "ip addr add \"$ip/$mask\" dev \"$interface\"\n"
    "echo \"ip=$ip router=$router dns=$dns\"\n";

// A client namespace behind a veth whose other end is the LAN member vlan1 (or a second port).
std::string client(const std::string &name, const std::string &port, const std::string &mac) {
    // The background sleep keeps the network namespace alive for 60 seconds, and unshare execs it,
    // so $! is the pid of a process inside the namespace. The 0.2 second pause lets unshare finish
    // first: moved too early, the peer would land in the namespace the shell already has. The name
    // serves as both interface name and pid file name, so it must be a valid, short interface
    // name.
    return "unshare -n sleep 60 & echo $! >/run/" + name +
           ".pid; sleep 0.2; "
           "ip link add " +
           port + " type veth peer name " + name +
           " && "
           "ip link set " +
           name + " address " + mac + " netns $(cat /run/" + name + ".pid)";
}

// Needs client() to have run with the same name, for its pid file. Only the network namespace is
// entered, so the command still sees the sandbox's files, such as /root/lease.sh. Quoting the
// whole command hands it to the inner sh as one argument, while the pid is read by the outer
// shell.
std::string in_client(const std::string &name, const std::string &command) {
    return "nsenter -t $(cat /run/" + name + ".pid) -n sh -c " + scenario::shell_quote(command);
}

TEST(DnsmasqLive, ClientsGetLeasesAndResolveTheHostTable) {
    // The static lease reads MAC, host name, address and lease time, split by "=". Its address .50
    // lies outside the dynamic range, so cl1 can only get it through its MAC. port1 is attached by
    // hand after "service lan start", because br0 must exist by then. udhcpc runs in the
    // foreground, quits once it has a lease and gives up after ten tries one second apart, so a
    // silent server ends in a failed check and not in a hang.
    auto r = lan_router()
                 .setting("static_leasenum", "1")
                 .setting("static_leases", "02:00:00:00:00:42=pc=192.168.1.50=60")
                 .file("/root/lease.sh", kLeaseScript, 0755)
                 .unstub("udhcpc")
                 .run(client("cl0", "vlan1", "02:00:00:00:00:10"))
                 .run("service lan start")
                 .run(client("cl1", "port1", "02:00:00:00:00:42") +
                      " && ip link set port1 master br0 up")
                 .run(
                     "service dnsmasq start && sleep 0.5 && pidof dnsmasq >/dev/null && echo "
                     "running")
                 .run(in_client("cl0",
                                "ip link set lo up; ip link set cl0 up; "
                                "busybox udhcpc -f -q -n -t 10 -T 1 -A 1 -i cl0 -s /root/lease.sh"))
                 .run(in_client("cl1",
                                "ip link set cl1 up; "
                                "busybox udhcpc -f -q -n -t 10 -T 1 -A 1 -i cl1 -s /root/lease.sh"))
                 .run(in_client("cl0",
                                "busybox nslookup -type=a gw.lan 192.168.1.1; "
                                "busybox nslookup -type=a pc.lan 192.168.1.1"))
                 .collect("/tmp/hosts")
                 .collect("/tmp/dnsmasq.leases")
                 .timeout(90)
                 .exec();
    ASSERT_EQ(r.commands.size(), 8u) << r.sandbox_err;
    EXPECT_EQ(r.commands[4].out, "running\n") << r.commands[4].err << r.syslog;

    // The dynamic client: an address of the range, the router as gateway and DNS server.
    const std::string &dyn = r.commands[5].out;
    // Stops the test if the prefix is absent, because the next line reads from just behind it and
    // would otherwise point past the end of a shorter string.
    ASSERT_EQ(dyn.rfind("ip=192.168.1.", 0), 0u) << dyn << r.commands[5].err << r.syslog;
    int host = std::atoi(dyn.c_str() + std::string("ip=192.168.1.").size());
    EXPECT_GE(host, 100) << dyn;
    // dhcp_start is .100 and dhcp_num is 50, so the last address is 100 + 50 - 1 = 149.
    EXPECT_LE(host, 149) << dyn;
    EXPECT_NE(dyn.find(" router=192.168.1.1 dns=192.168.1.1\n"), std::string::npos) << dyn;

    EXPECT_EQ(r.commands[6].out, "ip=192.168.1.50 router=192.168.1.1 dns=192.168.1.1\n")
        << r.commands[6].err << r.syslog;

    // The router is listed under its bare name and with the domain, the static lease with the
    // domain only. The dynamic client does not appear.
    EXPECT_EQ(r.file("/tmp/hosts").value_or(""),
              "127.0.0.1\tlocalhost\n192.168.1.1\tgw\n192.168.1.1\tgw.lan\n192.168.1.50\tpc.lan\n");
    const std::string &dns = r.commands[7].out;
    // Name and address are matched as one string, so an address printed elsewhere in nslookup's
    // output cannot satisfy the check.
    EXPECT_NE(dns.find("Name:\tgw.lan\nAddress: 192.168.1.1\n"), std::string::npos)
        << dns << r.commands[7].err;
    EXPECT_NE(dns.find("Name:\tpc.lan\nAddress: 192.168.1.50\n"), std::string::npos)
        << dns << r.commands[7].err;
    // A dnsmasq lease line starts with its expiry time, which varies from run to run, so the match
    // begins at the blank before the MAC.
    EXPECT_NE(r.file("/tmp/dnsmasq.leases").value_or("").find(" 02:00:00:00:00:42 192.168.1.50 "),
              std::string::npos);
}

// Settings that would make dnsmasq refuse its file: the real dnsmasq still starts on what
// remains and answers DNS.
TEST(DnsmasqLive, MalformedRangeSettingsStillStartTheServer) {
    // 300 is no valid last octet and -5 no valid count. The newline in wan_get_domain would put a
    // server= line of its own into dnsmasq.conf if the value were copied as it stands.
    auto r = lan_router()
                 .setting("dhcp_start", "192.168.1.300")
                 .setting("dhcp_num", "-5")
                 .setting("wan_get_domain", "isp.example\nserver=/x/10.6.6.6")
                 .run("service lan start")
                 .run(
                     "service dnsmasq start && sleep 0.5 && pidof dnsmasq >/dev/null && echo "
                     "running")
                 .run("busybox nslookup -type=a gw 127.0.0.1")
                 .collect("/tmp/dnsmasq.conf")
                 .exec();
    ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
    EXPECT_EQ(r.commands[2].out, "running\n") << r.commands[2].err << r.syslog;
    // Asked from the router itself over loopback: without a DHCP range there is no lease to test,
    // but the host table must still be served.
    EXPECT_NE(r.commands[3].out.find("Address: 192.168.1.1\n"), std::string::npos)
        << r.commands[3].out;
    std::string conf = r.file("/tmp/dnsmasq.conf").value_or("");
    // A malformed range is left out whole, with no attempt to clamp it to something usable, and
    // the log line checked below names both settings.
    EXPECT_EQ(conf.find("dhcp-range="), std::string::npos) << conf;
    EXPECT_EQ(conf.find("server=/x/"), std::string::npos) << conf;
    EXPECT_NE(r.syslog.find("dnsmasq: no DHCP range on br0: dhcp_start or dhcp_num is malformed\n"),
              std::string::npos)
        << r.syslog;
}

// One bad value per line of the file (quotes, overlong names, interface lists with blanks and
// punctuation, a lease script the image lacks): the real dnsmasq still starts on the rest, a LAN
// client gets a lease and a DNS answer, and each value left out is logged by its setting's name.
TEST(DnsmasqLive, BadValuesAreLeftOutAndTheRestIsServed) {
    // Each case carries the settings to change and the exact log lines they must cause. The first
    // two settings also label failures, so a case needs at least two.
    struct Case {
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<std::string> logged;
    } cases[] = {
        {{{"wan_domain", "lan\"x"},
          {"dnsmasq_addif", "eth9 x;y"},
          {"dnsmasq_addifvpn", "tun1,\"vpn\""}},
         {"dnsmasq: wan_domain is not a domain name: no domain served",
          "dnsmasq: dnsmasq_addif: a word that is not an interface name left out",
          "dnsmasq: dnsmasq_addifvpn: a word that is not an interface name left out"}},
        {{{"wan_domain", std::string(5000, 'a')}, {"dhcpd_usenvram", "1"}},
         {"dnsmasq: wan_domain is not a domain name: no domain served",
          "dnsmasq: dhcpd_usenvram: /etc/lease_update.sh is missing, leases kept in "
          "/tmp/dnsmasq.leases"}},
    };
    // A fresh sandbox per case keeps one case's files, log and daemon from influencing the next.
    for (const Case &c : cases) {
        Scenario s = lan_router();
        for (const auto &[name, value] : c.settings) s.setting(name, value);
        // The start is followed by ";" and not "&&", so "running" depends on whether a dnsmasq
        // process exists, whatever status the service command returned.
        auto r = s.file("/root/lease.sh", kLeaseScript, 0755)
                     .unstub("udhcpc")
                     .run(client("cl0", "vlan1", "02:00:00:00:00:10"))
                     .run("service lan start")
                     .run(
                         "service dnsmasq start; sleep 0.5; pidof dnsmasq >/dev/null && echo "
                         "running")
                     .run(in_client("cl0",
                                    "ip link set lo up; ip link set cl0 up; "
                                    "busybox udhcpc -f -q -n -t 10 -T 1 -A 1 -i cl0 -s "
                                    "/root/lease.sh"))
                     .run(in_client("cl0", "busybox nslookup -type=a gw 192.168.1.1"))
                     .collect("/tmp/dnsmasq.conf")
                     .timeout(90)
                     .exec();
        std::string what = c.settings[0].first + " " + c.settings[1].first;
        ASSERT_EQ(r.commands.size(), 6u) << what << r.sandbox_err;
        EXPECT_EQ(r.commands[3].out, "running\n")
            << what << r.commands[3].err << r.syslog << r.file("/tmp/dnsmasq.conf").value_or("");
        EXPECT_EQ(r.commands[4].out.rfind("ip=192.168.1.", 0), 0u) << what << r.commands[4].err;
        EXPECT_NE(r.commands[5].out.find("Address: 192.168.1.1\n"), std::string::npos)
            << what << r.commands[5].out << r.commands[5].err;
        // With the newline appended the end of the message is pinned too, so a message that went
        // on to quote the value would not match.
        for (const std::string &line : c.logged)
            EXPECT_NE(r.syslog.find(line + "\n"), std::string::npos) << what << "\n"
                                                                     << line << "\n"
                                                                     << r.syslog;
        for (const auto &[name, value] : c.settings) {
            // Rejected values must not be echoed into the log. Very short ones are skipped because
            // they would turn up by chance: the "1" of dhcpd_usenvram also occurs in any logged
            // 192.168.1.1.
            if (value.size() > 3) {
                EXPECT_EQ(r.syslog.find(value), std::string::npos) << name << " was logged";
            }
        }
    }
}

// The administrator's own lines are not checked: when dnsmasq refuses them it is started again
// without them. A start that still fails (here an older dnsmasq holds the DNS port) is logged.
TEST(DnsmasqLive, RefusedUserLinesAreDroppedAndAFailedStartIsLogged) {
    // log-dhcp is an option dnsmasq knows and no-such-option is not. One unknown line is enough
    // for dnsmasq to refuse the whole file, and the retry then drops the setting as a whole, not
    // line by line.
    auto r = lan_router()
                 .setting("dnsmasq_options", "log-dhcp\nno-such-option\n")
                 .run("service lan start")
                 .run("service dnsmasq start; sleep 0.5; pidof dnsmasq >/dev/null && echo running")
                 .run("busybox nslookup -type=a gw 127.0.0.1")
                 .collect("/tmp/dnsmasq.conf")
                 .exec();
    ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
    EXPECT_EQ(r.commands[2].out, "running\n") << r.commands[2].err << r.syslog;
    EXPECT_NE(r.commands[3].out.find("Address: 192.168.1.1\n"), std::string::npos)
        << r.commands[3].out;
    std::string conf = r.file("/tmp/dnsmasq.conf").value_or("");
    EXPECT_EQ(conf.find("no-such-option"), std::string::npos) << conf;
    // A generated line is still there, so the second start used the normal configuration minus the
    // administrator's lines and not an empty file.
    EXPECT_NE(conf.find("\ncache-size=1500\n"), std::string::npos) << conf;
    EXPECT_NE(r.syslog.find("dnsmasq: dnsmasq did not start (status 1): starting it again without "
                            "dnsmasq_options\n"),
              std::string::npos)
        << r.syslog;
    // The final failure message must be absent here, because the second start succeeded.
    EXPECT_EQ(r.syslog.find("the LAN has no DNS or DHCP server"), std::string::npos) << r.syslog;

    // The older server is started by hand with an empty configuration and a pid file of its own,
    // and takes the DNS port before the service tries to.
    auto busy = lan_router()
                    .run("service lan start")
                    .run("dnsmasq --conf-file=/dev/null --pid-file=/run/old.pid")
                    .run("service dnsmasq start")
                    .exec();
    ASSERT_EQ(busy.commands.size(), 4u) << busy.sandbox_err;
    // If the older dnsmasq had not started, the port would be free and the service's start would
    // succeed, so the check below would prove nothing.
    ASSERT_EQ(busy.commands[2].status, 0) << busy.commands[2].err;
    // Status 2 is dnsmasq's exit code for a network problem such as an address in use, as opposed
    // to the 1 for a bad configuration seen above.
    EXPECT_NE(busy.syslog.find("dnsmasq: dnsmasq did not start (status 2): the LAN has no DNS or "
                               "DHCP server\n"),
              std::string::npos)
        << busy.syslog << busy.commands[3].err;
}

TEST(Dnsmasq, StartWritesTheFilesAndRunsTheDaemon) {
    // dnsmasq is only recorded here, so the generated files can be compared without a server
    // running. Several inputs are awkward on purpose: dnsmasq_enable is 0 on a DHCP LAN,
    // wan_get_dns holds a word that is no address and a repeat of wan_dns, one static lease has no
    // time and the other has 0, and a stored lease exists for .50.
    auto r = lan_router()
                 .setting("lan_ifname", "br0")
                 .setting("dnsmasq_enable", "0")
                 .setting("wan_dns", "192.0.2.1")
                 .setting("wan_get_dns", "198.51.100.1 not-an-address 192.0.2.1")
                 .setting("static_leasenum", "2")
                 .setting("static_leases",
                          "00:11:22:33:44:55=pc=192.168.1.50 00:11:22:33:44:66=tv=192.168.1.51=0")
                 .setting("dnsmasq_lease_192.168.1.50", "stale")
                 .setting("time_zone", "CET-1CEST,M3.5.0,M10.5.0/3")
                 .stub("dnsmasq")
                 .file("/etc/lease_update.sh", "#!/bin/sh\n", 0755)
                 .run("service dnsmasq start")
                 .run("stat -c %a /etc/lease_update.sh")
                 .collect("/tmp/dnsmasq.conf")
                 .collect("/tmp/resolv.dnsmasq")
                 .collect("/tmp/resolv.conf")
                 .collect("/tmp/hosts")
                 .collect("/tmp/TZ")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.file("/tmp/TZ").value_or("-"), "CET-1CEST,M3.5.0,M10.5.0/3\n");
    EXPECT_EQ(r.stub_calls("dnsmasq"), (std::vector<std::string>{"dnsmasq -u root -g root -C "
                                                                 "/tmp/dnsmasq.conf"}));
    EXPECT_EQ(r.setting("dnsmasq_enable"), "1") << "forced on for a DHCP LAN";
    EXPECT_FALSE(r.has_setting("dnsmasq_lease_192.168.1.50")) << "the leases changed";
    // The script was installed with mode 0755, so 700 shows that the start itself tightened it.
    EXPECT_EQ(r.commands[2].out, "700\n");
    EXPECT_EQ(r.file("/tmp/resolv.dnsmasq").value_or("-"),
              "nameserver 192.0.2.1\nnameserver 198.51.100.1\n");
    EXPECT_EQ(r.file("/tmp/resolv.conf").value_or("-"), "nameserver 127.0.0.1\n");
    EXPECT_EQ(r.file("/tmp/hosts").value_or("-"),
              "127.0.0.1\tlocalhost\n192.168.1.1\tgw\n192.168.1.1\tgw.lan\n"
              "192.168.1.50\tpc.lan\n192.168.1.51\ttv.lan\n");
    std::string conf = r.file("/tmp/dnsmasq.conf").value_or("");
    // A lease time that is missing and one of 0 both come out as "infinite".
    EXPECT_NE(conf.find("\ndhcp-host=00:11:22:33:44:55,pc,192.168.1.50,infinite\n"
                        "dhcp-host=00:11:22:33:44:66,tv,192.168.1.51,infinite\n"),
              std::string::npos)
        << conf;
    EXPECT_EQ(r.file_mode("/tmp/dnsmasq.conf").value_or(0), 0644u);
}

// A failure is an error line of the service's own, not text on a stderr nobody reads, and the
// daemon is not started on a file that was not written.
TEST(Dnsmasq, AnUnwritableConfigurationIsLoggedAsAnError) {
    // A directory with something in it stands where the file should go. That defeats opening it
    // for writing, and also replacing it by rename, and unlike permission bits it works against
    // root.
    auto r = lan_router()
                 .stub("dnsmasq")
                 .run("mkdir -p /tmp/dnsmasq.conf/held")
                 .run("service dnsmasq start")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    // The command still reports success with an empty stderr, so the log is the only place where
    // the failure shows.
    EXPECT_EQ(r.commands[2].status, 0);
    EXPECT_EQ(r.commands[2].err, "");
    EXPECT_TRUE(r.stub_calls("dnsmasq").empty()) << r.stub_log;
    // syslog_raw is used because it keeps the "user.err" facility and priority, which the plain
    // syslog text compared in other tests does not have.
    EXPECT_NE(r.syslog_raw.find("user.err dnsmasq: cannot write /tmp/dnsmasq.conf: dnsmasq not "
                                "started\n"),
              std::string::npos)
        << r.syslog_raw;
}

TEST(Dnsmasq, DisabledStopsTheRunningServer) {
    // lan_proto has to be static as well: on a DHCP LAN a dnsmasq_enable of 0 is forced back to 1,
    // as the start test above checks.
    auto r = lan_router()
                 .setting("lan_proto", "static")
                 .setting("dnsmasq_enable", "0")
                 .stub_daemon("dnsmasq")
                 .run("dnsmasq; echo x >/tmp/resolv.dnsmasq")
                 .run("service dnsmasq start")
                 .run(
                     "pidof dnsmasq || echo gone; ls /tmp/resolv.dnsmasq /tmp/dnsmasq.conf 2>&1 | "
                     "wc -l")
                 .exec();
    ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
    EXPECT_EQ(r.commands[3].out, "gone\n2\n") << "stopped, resolver file removed, nothing written";
    // The one recorded call is the test's own bare "dnsmasq". A start by the service would show up
    // as a second entry with its options.
    EXPECT_EQ(r.stub_calls("dnsmasq"), (std::vector<std::string>{"dnsmasq"}));
    // The whole log is compared, so an extra message, such as one about a failed start, would fail
    // the test too.
    EXPECT_EQ(r.syslog, "dnsmasq: daemon successfully stopped\n");
}

// Every way of restarting ends the old daemon before the new one is started.
TEST(Dnsmasq, RestartsStopThenStart) {
    // The last two reach the DNS restart through the restart_dns service and through the link of
    // the same name. Each command gets its own sandbox with a daemon already running.
    for (const char *command : {"service dnsmasq restart", "service dnsmasq restart cold",
                                "service restart_dns main", "restart_dns"}) {
        auto r = lan_router()
                     .stub_daemon("dnsmasq")
                     .run("dnsmasq -u root -g root -C /tmp/dnsmasq.conf")
                     .run(command)
                     .run("pidof dnsmasq >/dev/null && echo running")
                     .exec();
        ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
        EXPECT_EQ(r.commands[2].status, 0) << command << r.commands[2].err;
        // Exactly one signal is expected: the old daemon is asked to end once and the new one is
        // left alone.
        EXPECT_EQ(r.stub_signals("dnsmasq"), (std::vector<std::string>{"SIGTERM"})) << command;
        // One call is the test's own start and the other is the restart's, so a restart that
        // launched the daemon twice would give 3.
        EXPECT_EQ(r.stub_calls("dnsmasq").size(), 2u) << command << r.stub_log;
        EXPECT_EQ(r.commands[3].out, "running\n") << command;
        EXPECT_EQ(r.syslog, "dnsmasq: daemon successfully stopped\n") << command;
    }
}

TEST(Dnsmasq, ClearResolvStopsTheServerAndBlanksTheResolver) {
    // The file is collected after both commands, so the check covers the state that "stop" leaves
    // behind, not just what "start" wrote.
    auto r = lan_router()
                 .stub_daemon("dnsmasq")
                 .run("dnsmasq; echo 'nameserver 192.0.2.1' >/tmp/resolv.conf")
                 .run("service dns_clear_resolv start")
                 .run("pidof dnsmasq || echo gone")
                 .run("service dns_clear_resolv stop")
                 .collect("/tmp/resolv.conf")
                 .exec();
    ASSERT_EQ(r.commands.size(), 5u) << r.sandbox_err;
    EXPECT_EQ(r.commands[3].out, "gone\n");
    // The file holds a single blank and no newline. The "-" default tells a missing file apart
    // from a blank one.
    EXPECT_EQ(r.file("/tmp/resolv.conf").value_or("-"), " ");
    EXPECT_EQ(r.commands[4].status, 0);
}

TEST(Dnsmasq, StartservicesStartsTheServer) {
    // The full list of calls is compared, so the server must be started by startservices exactly
    // once and with the same command line as "service dnsmasq start".
    auto r = lan_router().stub("dnsmasq").run("startservices").exec();
    ASSERT_EQ(r.commands.size(), 2u) << r.sandbox_err;
    EXPECT_EQ(r.stub_calls("dnsmasq"), (std::vector<std::string>{"dnsmasq -u root -g root -C "
                                                                 "/tmp/dnsmasq.conf"}))
        << r.stub_log;
}

// ---- the DHCP forwarder ----------------------------------------------------------------------

TEST(Dhcpfwd, StartWritesItsFileAndHandsTheLanOver) {
    // Only dhcpfwd_enable, the server address and the two interface names are added to the usual
    // LAN, which begins with lan_proto set to dhcp.
    auto r = lan_router()
                 .setting("lan_ifname", "br0")
                 .setting("wan_ifname", "eth1")
                 .setting("dhcpfwd_enable", "1")
                 .setting("dhcpfwd_ip", "10.0.0.2")
                 .run("service dhcpfwd start")
                 .run("stat -c %a /tmp/dhcp-fwd /var/run/dhcp-fwd")
                 .collect("/tmp/dhcp-fwd/dhcp-fwd.conf")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_EQ(r.stub_calls("dhcpfwd"), (std::vector<std::string>{"dhcpfwd -c "
                                                                 "/tmp/dhcp-fwd/dhcp-fwd.conf"}));
    // Starting the forwarder rewrites lan_proto from dhcp to static, so the router no longer
    // counts as the DHCP server of its LAN. Code that runs afterwards sees the changed setting.
    EXPECT_EQ(r.setting("lan_proto"), "static");
    // Both directories are created by the start and are open to their owner only.
    EXPECT_EQ(r.commands[2].out, "700\n700\n");
    std::string conf = r.file("/tmp/dhcp-fwd/dhcp-fwd.conf").value_or("");
    // Fields are separated by tabs. The LAN and WAN rows differ in their first two flags, which
    // are swapped: true false for br0, false true for eth1. The literal is split inside "ws-c",
    // and the two pieces join without a gap.
    EXPECT_NE(conf.find("\nif\tbr0\ttrue\tfalse\ttrue\nif\teth1\tfalse\ttrue\ttrue\nname\tbr0\tws-"
                        "c\n"
                        "server\tip\t10.0.0.2\n"),
              std::string::npos)
        << conf;
}

TEST(Dhcpfwd, NothingToForward) {
    // dhcpfwd_enable stays at the 0 set by lan_router(), so the start must leave no trace: no
    // process, no directory and an unchanged lan_proto.
    auto r = lan_router()
                 .run("service dhcpfwd start")
                 .run("ls /tmp/dhcp-fwd 2>/dev/null | wc -l")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    EXPECT_TRUE(r.stub_calls("dhcpfwd").empty());
    EXPECT_EQ(r.setting("lan_proto"), "dhcp");
    // ls prints nothing on stdout for a directory that does not exist, so the count is 0.
    EXPECT_EQ(r.commands[2].out, "0\n");
}

TEST(Dhcpfwd, StopEndsTheForwarder) {
    // dhcpfwd_enable is 0 here too, so stopping must not depend on the setting: a forwarder still
    // running after it was switched off has to end.
    auto r = lan_router()
                 .stub_daemon("dhcpfwd")
                 .run("dhcpfwd")
                 .run("service dhcpfwd stop")
                 .run("pidof dhcpfwd || echo gone")
                 .exec();
    ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
    EXPECT_EQ(r.commands[3].out, "gone\n");
    EXPECT_EQ(r.syslog, "dhcpfwd: dhcp forwarder successfully stopped\n");
}

}  // namespace
