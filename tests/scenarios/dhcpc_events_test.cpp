// udhcpc's events handed to /tmp/dhcpc by hand: what each does to the WAN port, the settings and
// the resolver files, what a hostile environment cannot do, and how the client is started and
// stopped (recorded through a stub udhcpc).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/scenarios/harness.h"

using scenario::Result;
using scenario::Scenario;
using scenario::shell_quote;

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// The event as udhcpc runs it: its script with the event name and the lease in a clean
// environment.
std::string event(const std::string &name, const Vars &vars) {
    std::string line = "env -i PATH=/harness/stubs:/sbin:/bin:/usr/sbin:/usr/bin";
    for (const auto &[k, v] : vars) line += " " + shell_quote(k + "=" + v);
    return line + " /tmp/dhcpc " + name + "; echo status=$?; ";
}

const Vars kLease = {{"interface", "vlan2"},  {"ip", "10.64.0.120"}, {"subnet", "255.255.255.0"},
                     {"router", "10.64.0.1"}, {"dns", "10.64.0.53"}, {"domain", "isp.example"},
                     {"lease", "120"}};

// The variables with one set to another value (added when absent).
Vars with(Vars vars, const std::string &name, const std::string &value) {
    for (auto &[k, v] : vars) {
        if (k != name) continue;
        v = value;
        return vars;
    }
    vars.emplace_back(name, value);
    return vars;
}

const std::string kProbe =
    "echo addr=$(ip -4 -o addr show dev vlan2 | awk '{print $4}'); "
    "echo default=$(ip route show default); "
    "for n in wan_ipaddr wan_netmask wan_gateway wan_get_dns wan_get_domain wan_lease wanup "
    "dhcpc_done; do "
    "echo $n=$(nvram get $n); done; "
    "echo resolv=$(cat /tmp/resolv.dnsmasq 2>/dev/null); "
    "echo ipup=$(cat /run/ipup.count 2>/dev/null | wc -l)";

std::string state(const std::string &addr, const std::string &gw, const std::string &dns,
                  const std::string &lease, const std::string &done, int ipups) {
    std::string ip = addr.substr(0, addr.find('/'));
    return "addr=" + addr + "\ndefault=default via " + gw + " dev vlan2\nwan_ipaddr=" + ip +
           "\nwan_netmask=255.255.255.0\nwan_gateway=" + gw + "\nwan_get_dns=" + dns +
           "\nwan_get_domain=isp.example\nwan_lease=" + lease + "\nwanup=1\ndhcpc_done=" + done +
           "\nresolv=nameserver " + dns + "\nipup=" + std::to_string(ipups) + "\n";
}

Scenario wan_port() {
    Scenario s;
    s.setting("wan_proto", "dhcp")
        .setting("wan_ifname", "vlan2")
        .setting("lan_ifname", "br0")
        .setting("lan_ipaddr", "192.168.1.1")
        .setting("lan_netmask", "255.255.255.0")
        .setting("dnsmasq_enable", "0")
        .file("/etc/config/count.ipup", "#!/bin/sh\necho up >>/run/ipup.count\n", 0755)
        .stub("gratarp")
        .run(
            "set -e; ip link add vlan2 type veth peer name isp0; ip link set isp0 up; "
            "ip link set vlan2 up; ln -s /sbin/rc /tmp/dhcpc");
    return s;
}

std::string failure(const Result &r, size_t i) {
    return r.commands[i].err + "\n--- syslog:\n" + r.syslog + r.sandbox_err;
}

TEST(DhcpcEvents, BoundRenewUpdateDeconfig) {
    Vars moved = with(with(kLease, "ip", "10.64.0.121"), "lease", "300");
    Result r = wan_port()
                   .run(event("bound", kLease) + kProbe)
                   // The same lease again: nothing is restarted and the hand-shake stays open.
                   .run(event("renew", kLease) + kProbe)
                   // A new address reconfigures the port and completes the WAN again.
                   .run(event("renew", moved) + kProbe)
                   // New DNS servers alone: the resolver files follow, nothing else does.
                   .run(event("bound", with(moved, "dns", "10.64.0.54")) + kProbe)
                   // update stores what changed and touches neither port nor resolver files.
                   .run(event("update", with(with(moved, "dns", "10.64.0.55"), "lease", "600")) +
                        kProbe)
                   .run(event("deconfig", {{"interface", "vlan2"}}) + kProbe +
                        "; echo expires=$(cat /tmp/udhcpc.expires) uptime=$(cut -d. -f1 "
                        "/proc/uptime)")
                   .exec();
    ASSERT_EQ(r.commands.size(), 7u) << r.sandbox_err;
    ASSERT_EQ(r.commands[0].status, 0) << r.commands[0].err << r.sandbox_err;
    EXPECT_EQ(r.commands[1].out,
              "status=0\n" + state("10.64.0.120/24", "10.64.0.1", "10.64.0.53", "120", "1", 1))
        << failure(r, 1);
    EXPECT_EQ(r.commands[2].out,
              "status=0\n" + state("10.64.0.120/24", "10.64.0.1", "10.64.0.53", "120", "", 1))
        << failure(r, 2);
    EXPECT_EQ(r.commands[3].out,
              "status=0\n" + state("10.64.0.121/24", "10.64.0.1", "10.64.0.53", "300", "1", 2))
        << failure(r, 3);
    EXPECT_EQ(r.commands[4].out,
              "status=0\n" + state("10.64.0.121/24", "10.64.0.1", "10.64.0.54", "300", "", 2))
        << failure(r, 4);
    std::string updated = state("10.64.0.121/24", "10.64.0.1", "10.64.0.54", "600", "", 2);
    updated.replace(updated.find("wan_get_dns=10.64.0.54"), 22, "wan_get_dns=10.64.0.55");
    EXPECT_EQ(r.commands[5].out, "status=0\n" + updated) << failure(r, 5);

    const std::string &gone = r.commands[6].out;
    EXPECT_EQ(gone.substr(0, gone.find("expires=")),
              "status=0\naddr=\ndefault=\nwan_ipaddr=0.0.0.0\nwan_netmask=0.0.0.0\nwan_gateway=0.0."
              "0.0\n"
              "wan_get_dns=\nwan_get_domain=isp.example\nwan_lease=0\nwanup=1\ndhcpc_done=\n"
              "resolv=nameserver 10.64.0.54\nipup=2\n")
        << failure(r, 6);
    // The lease's end, in seconds of uptime: now, for a lease of 0 (the kernel rounds up).
    std::string times = gone.substr(gone.find("expires="));
    long expires = std::stol(times.substr(8)),
         uptime = std::stol(times.substr(times.find("uptime=") + 7));
    EXPECT_LE(expires, uptime + 1) << times;
    EXPECT_GE(expires, uptime - 5) << times;
}

// Each event carries one hostile or broken value among good ones, after a good lease: none of
// them changes anything, runs anything, or reaches a file.
TEST(DhcpcEvents, HostileEnvironmentsChangeNothing) {
    const char *owned = "$(touch /tmp/owned)";
    struct Case {
        const char *variable;
        std::string value;
        const char *log;
    } cases[] = {
        {"ip", "10.64.0.122;touch /tmp/owned", "lease variable ip: not an IPv4 address"},
        {"ip", "10.64.0.122\n10.6.6.6", "lease variable ip: not an IPv4 address"},
        {"subnet", "255.255.0.255", "lease variable subnet: not a netmask"},
        {"interface", std::string("vlan2") + owned,
         "lease variable interface: not an interface name"},
        {"router", owned, "lease variable router: not an IPv4 address"},
        {"dns", "10.64.0.53;touch /tmp/owned",
         "lease variable dns: words that are not IPv4 addresses dropped"},
        {"domain", "isp.example\nserver=/x/10.6.6.6",
         "lease variable domain: not a plain domain name"},
        {"domain", std::string(300, 'd'), "lease variable domain: not a plain domain name"},
        {"lease", "120;reboot", "lease variable lease: not a number of seconds"},
        {"router", std::string(2000, '1'), "lease variable router: too long"},
    };
    Scenario s = wan_port();
    s.run(event("bound", kLease) + kProbe);
    for (const Case &c : cases) s.run(event("bound", with(kLease, c.variable, c.value)));
    s.run(event("update", with(kLease, "domain", "isp example")));
    s.run(kProbe + "; echo owned=$(ls /tmp/owned 2>/dev/null)");
    Result r = s.collect("/tmp/resolv.dnsmasq").collect("/tmp/resolv.conf").exec();

    size_t n = std::size(cases);
    ASSERT_EQ(r.commands.size(), n + 4) << r.sandbox_err;
    ASSERT_EQ(r.commands[0].status, 0) << r.commands[0].err << r.sandbox_err;
    const std::string leased = state("10.64.0.120/24", "10.64.0.1", "10.64.0.53", "120", "1", 1);
    EXPECT_EQ(r.commands[1].out, "status=0\n" + leased) << failure(r, 1);
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(r.commands[2 + i].out, "status=0\n") << cases[i].variable;
    // A refused address, netmask or interface leaves no lease to apply; dhcpc_done says so.
    std::string after = leased;
    after.replace(after.find("dhcpc_done=1"), 12, "dhcpc_done=");
    EXPECT_EQ(r.commands[n + 3].out, after + "owned=\n") << failure(r, n + 3);
    EXPECT_EQ(r.file("/tmp/resolv.dnsmasq").value_or("-"), "nameserver 10.64.0.53\n");
    EXPECT_EQ(r.file("/tmp/resolv.conf").value_or("-"), "nameserver 10.64.0.53\n");
    size_t from = 0;
    for (const Case &c : cases) {
        size_t at = r.syslog.find(std::string("dhcpc: ") + c.log + "\n", from);
        EXPECT_NE(at, std::string::npos) << c.log << "\n" << r.syslog;
        if (at != std::string::npos) from = at;
    }
    EXPECT_NE(r.syslog.find("dhcpc: lease variable domain: not a plain domain name\n", from),
              std::string::npos)
        << r.syslog;
    EXPECT_EQ(r.syslog.find("6.6.6"), std::string::npos) << r.syslog;
    EXPECT_EQ(r.syslog.find("owned"), std::string::npos) << r.syslog;
}

// A LAN bridge beside the WAN port, as the router has one: a gateway that is a LAN host would
// route the WAN's traffic into it.
Scenario wan_and_lan() {
    Scenario s = wan_port();
    s.run(
        "set -e; ip link add br0 type bridge; ip addr add 192.168.1.1/24 dev br0; ip link set br0 "
        "up");
    return s;
}

const std::string kRoutesProbe =
    "echo addr=$(ip -4 -o addr show dev vlan2 | awk '{print $4}'); "
    "ip route show default | sed 's/^/route: /'; "
    "for n in wan_ipaddr wan_gateway dhcpc_done; do echo $n=$(nvram get $n); done";

// Leases whose address, netmask or router would put the WAN on an address no host may have, on
// the LAN's subnet, or behind a gateway the WAN port does not reach. Each comes after a
// deconfig, as udhcpc sends one before every new lease; a refused address leaves the port
// without one, a refused router leaves the WAN without a default route.
TEST(DhcpcEvents, HostileLeasesAreRefused) {
    struct Case {
        const char *ip, *subnet, *router;
        const char *log;  // the refusal, by variable
    } cases[] = {
        {"0.0.0.0", "255.255.255.0", "10.64.0.1", "ip: not a usable host address"},
        {"127.0.0.1", "255.0.0.0", "127.0.0.2", "ip: not a usable host address"},
        {"224.0.0.5", "255.255.255.0", "10.64.0.1", "ip: not a usable host address"},
        {"255.255.255.255", "255.255.255.0", "10.64.0.1", "ip: not a usable host address"},
        {"10.64.0.0", "255.255.255.0", "10.64.0.1",
         "ip: the network or broadcast address of its subnet"},
        {"10.64.0.255", "255.255.255.0", "10.64.0.1",
         "ip: the network or broadcast address of its subnet"},
        {"192.168.1.77", "255.255.255.0", "192.168.1.50", "ip: in the LAN's subnet"},
        {"192.168.1.1", "255.255.255.0", "192.168.1.254", "ip: in the LAN's subnet"},
        {"10.64.0.120", "0.0.0.0", "10.64.0.1", "subnet: netmask 0.0.0.0"},
        // The address is fine, the gateway is not.
        {"10.64.0.120", "255.255.255.0", "192.168.1.50", "router: outside the leased subnet"},
        {"10.64.0.120", "255.255.255.0", "10.65.0.1", "router: outside the leased subnet"},
        {"10.64.0.120", "255.255.255.0", "10.64.0.120", "router: the leased address itself"},
        {"10.64.0.120", "255.255.255.0", "10.64.0.255",
         "router: the network or broadcast address of the leased subnet"},
        {"192.168.0.10", "255.255.0.0", "192.168.1.50", "router: in the LAN's subnet"},
    };
    Scenario s = wan_and_lan();
    for (const Case &c : cases)
        s.run(event("deconfig", {{"interface", "vlan2"}}) +
              event("bound",
                    with(with(with(kLease, "ip", c.ip), "subnet", c.subnet), "router", c.router)) +
              kRoutesProbe);
    Result r = s.exec();
    ASSERT_EQ(r.commands.size(), std::size(cases) + 2) << r.sandbox_err;
    ASSERT_EQ(r.commands[1].status, 0) << r.commands[1].err << r.sandbox_err;
    size_t from = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        bool router_only = std::string_view(c.log).substr(0, 7) == "router:";
        std::string prefix = std::string(c.subnet) == "255.255.0.0" ? "/16" : "/24";
        std::string expected = router_only
                                   ? "addr=" + std::string(c.ip) + prefix + "\nwan_ipaddr=" + c.ip +
                                         "\nwan_gateway=0.0.0.0\ndhcpc_done=1\n"
                                   : "addr=\nwan_ipaddr=0.0.0.0\nwan_gateway=0.0.0.0\ndhcpc_done="
                                     "\n";
        EXPECT_EQ(r.commands[2 + i].out, "status=0\nstatus=0\n" + expected)
            << c.ip << "/" << c.subnet << " router " << c.router << "\n"
            << failure(r, 2 + i);
        size_t at = r.syslog.find(std::string("dhcpc: lease variable ") + c.log + "\n", from);
        EXPECT_NE(at, std::string::npos) << c.log << "\n" << r.syslog;
        if (at != std::string::npos) from = at;
    }
    // Refusals name the variable, never the value.
    for (const char *value :
         {"192.168.1.50", "10.65.0.1", "224.0.0.5", "127.0.0.", "255.255.255.255"})
        EXPECT_EQ(r.syslog.find(value), std::string::npos) << value << "\n" << r.syslog;
}

// Default routes left by an earlier lease or put in by hand, of any metric, type or TOS, are all
// replaced by the next lease's, and a deconfig leaves none of the main table.
TEST(DhcpcEvents, DefaultRoutesAreReplacedAndRemoved) {
    const std::string plant =
        "ip route add default via 192.168.1.50 dev br0; "
        "ip route add default via 192.168.1.60 dev br0 metric 5; "
        "ip route add default via 192.168.1.61 dev br0 tos 0x10; "
        "ip route add unreachable default metric 9; "
        "ip route add default via 192.168.1.62 dev br0 table 100; ";
    const std::string routes =
        "ip route show default | sed 's/^/route: /'; ip route show table 100 | sed 's/^/table 100: "
        "/'";
    Result r = wan_and_lan()
                   .run(plant + event("bound", kLease) + routes)
                   .run(plant + event("renew", with(kLease, "ip", "10.64.0.121")) + routes)
                   .run(plant + event("deconfig", {{"interface", "vlan2"}}) + routes)
                   // A PPPoE link over the leased port outlives the lease: its route stays.
                   .run(
                       "nvram set wan_proto=pppoe_dual; nvram set pptp_use_dhcp=1; "
                       "ip link add ppp0 type veth peer name ppp0peer; ip link set ppp0peer up; "
                       "ip link set ppp0 up; ip route add default dev ppp0; " +
                       event("deconfig", {{"interface", "vlan2"}}) + routes)
                   .exec();
    ASSERT_EQ(r.commands.size(), 6u) << r.sandbox_err;
    ASSERT_EQ(r.commands[1].status, 0) << r.commands[1].err << r.sandbox_err;
    // Another table is not the WAN's.
    const std::string other = "table 100: default via 192.168.1.62 dev br0 \n";
    const std::string leased = "status=0\nroute: default via 10.64.0.1 dev vlan2 \n";
    EXPECT_EQ(r.commands[2].out, leased + other) << failure(r, 2);
    EXPECT_EQ(r.commands[3].out, leased + other) << failure(r, 3);
    EXPECT_EQ(r.commands[4].out, "status=0\n" + other) << failure(r, 4);
    EXPECT_EQ(r.commands[5].out, "status=0\nroute: default dev ppp0 scope link \n" + other)
        << failure(r, 5);
}

TEST(DhcpcEvents, ExitStatus) {
    Result r = wan_port()
                   .run("/tmp/dhcpc; echo status=$?")
                   .run("/tmp/dhcpc leasefail; echo status=$?")
                   // The web server at work on a configuration: the event waits for the next one.
                   .run("ln -s /bin/sleep /tmp/httpd; /tmp/httpd 30 & echo $! >/tmp/.action; " +
                        event("bound", kLease) + "echo wan_ipaddr=$(nvram get wan_ipaddr); kill $!")
                   .exec();
    ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
    EXPECT_EQ(r.commands[1].out, "status=22\n") << failure(r, 1);
    EXPECT_EQ(r.commands[2].out, "status=22\n") << failure(r, 2);
    EXPECT_EQ(r.commands[3].out, "status=255\nwan_ipaddr=\n") << failure(r, 3);
}

// DHCP that only gives the address a PPTP tunnel runs over: a full-length address is applied as
// it is, and the netmask is not taken for the WAN's.
TEST(DhcpcEvents, TunnelModeAppliesTheAddressOnly) {
    Result r = wan_port()
                   .setting("wan_proto", "pptp")
                   .setting("pptp_use_dhcp", "1")
                   .setting("wan_netmask", "255.255.255.255")
                   .run(event("bound", with(with(with(kLease, "ip", "192.168.100.100"), "router",
                                                 "192.168.100.1"),
                                            "subnet", "255.255.0.0")) +
                        "ip -4 -o addr show dev vlan2 | awk '{print $4}'; nvram get wan_ipaddr; "
                        "nvram get wan_netmask; nvram get wan_gateway_buf; ip route show default")
                   .exec();
    ASSERT_EQ(r.commands.size(), 2u) << r.sandbox_err;
    EXPECT_EQ(r.commands[1].out,
              "status=0\n192.168.100.100/16\n192.168.100.100\n255.255.255.255\n192.168.100.1\n"
              "default via 192.168.100.1 dev vlan2 \n")
        << failure(r, 1);
}

// A lease for the LAN bridge: without a netmask only gateway and DNS are kept; with one the
// bridge is configured, and the WAN settings stay as they were.
TEST(DhcpcEvents, LanBridgeLease) {
    Vars lan = {{"interface", "br0"},
                {"ip", "192.168.1.20"},
                {"router", "192.168.1.254"},
                {"dns", "192.168.1.254"},
                {"domain", "home.example"}};
    Result r = wan_port()
                   .setting("wan_ipaddr", "10.64.0.120")
                   .run("ip link add br0 type bridge; ip link set br0 up")
                   .run(event("bound", lan) +
                        "for n in lan_dhcpaddr lan_dhcpmask lan_dhcpgw lan_dhcpdns wan_get_domain "
                        "dhcpc_done; do "
                        "echo $n=$(nvram get $n); done; ip -4 -o addr show dev br0 | wc -l")
                   .run(event("bound", with(lan, "subnet", "255.255.255.0")) +
                        "for n in lan_dhcpaddr lan_dhcpmask dhcpc_done wan_ipaddr; do echo "
                        "$n=$(nvram get $n); done; "
                        "ip -4 -o addr show dev br0 | awk '{print $4}'")
                   .run(event("deconfig", {{"interface", "br0"}}) +
                        "for n in lan_dhcpaddr lan_dhcpgw wan_ipaddr wan_lease; do echo $n=$(nvram "
                        "get $n); done")
                   .exec();
    ASSERT_EQ(r.commands.size(), 5u) << r.sandbox_err;
    EXPECT_EQ(r.commands[2].out,
              "status=0\nlan_dhcpaddr=\nlan_dhcpmask=\nlan_dhcpgw=192.168.1.254\nlan_dhcpdns=192."
              "168.1.254\n"
              "wan_get_domain=home.example\ndhcpc_done=\n0\n")
        << failure(r, 2);
    EXPECT_EQ(r.commands[3].out,
              "status=0\nlan_dhcpaddr=192.168.1.20\nlan_dhcpmask=255.255.255.0\ndhcpc_done=1\n"
              "wan_ipaddr=10.64.0.120\n192.168.1.20/24\n")
        << failure(r, 3);
    EXPECT_EQ(r.commands[4].out,
              "status=0\nlan_dhcpaddr=\nlan_dhcpgw=\nwan_ipaddr=10.64.0.120\nwan_lease=0\n")
        << failure(r, 4);
}

// The start as the WAN bring-up does it, with udhcpc recorded: its vector, the script link, the
// settings it clears; and the stop, which signals only a udhcpc.
TEST(DhcpcStart, CommandLinkAndStop) {
    Result r = Scenario()
                   .setting("wan_proto", "dhcp_auth")
                   .setting("wan_ifname", "vlan2")
                   .setting("lan_ifname", "br0")
                   .setting("wan_priority", "1")
                   .setting("dhcp_authentication", "secret")
                   .setting("dhcpc_vendorclass", "box")
                   .setting("wan_hostname", "gw")
                   .setting("wan_ipaddr", "10.64.0.120")
                   .setting("wan_get_dns", "10.64.0.53")
                   .stub_daemon("udhcpc", false, "/var/run/udhcpc.pid")
                   .stub("gratarp")
                   .run("ip link add vlan2 type veth peer name isp0")
                   .run(
                       "service wan_boot start; readlink /tmp/dhcpc; pidof udhcpc >/dev/null && "
                       "echo running; "
                       "for n in wan_ipaddr wan_get_dns; do echo $n=$(nvram get $n); done")
                   .run("service dhcpc stop; sleep 0.2; pidof udhcpc >/dev/null || echo stopped")
                   // A pid file that names some other process: left alone.
                   .run(
                       "sleep 30 & echo $! >/var/run/udhcpc.pid; service dhcpc stop; "
                       "kill -0 $! && echo alive; kill $!")
                   .exec();
    ASSERT_EQ(r.commands.size(), 4u) << r.sandbox_err;
    EXPECT_EQ(r.commands[1].out, "/sbin/rc\nrunning\nwan_ipaddr=\nwan_get_dns=\n") << failure(r, 1);
    EXPECT_EQ(r.stub_calls("udhcpc"),
              (std::vector<std::string>{
                  "udhcpc -i vlan2 -p /var/run/udhcpc.pid -s /tmp/dhcpc -O routes "
                  "-O msstaticroutes -O staticroutes -x 0x5a:secret -V box -x hostname:gw"}));
    // vlan2 is no 802.1Q device here: no VLAN priority.
    EXPECT_EQ(r.stub_calls("vconfig"), std::vector<std::string>{});
    EXPECT_EQ(r.commands[2].out, "stopped\n") << failure(r, 2);
    EXPECT_EQ(r.stub_signals("udhcpc"), std::vector<std::string>{"SIGTERM"});
    EXPECT_EQ(r.commands[3].out, "alive\n") << failure(r, 3);
    size_t first = r.syslog.find("udhcpc: udhcp client process successfully stopped\n");
    EXPECT_NE(first, std::string::npos) << r.syslog;
    EXPECT_EQ(r.syslog.find("udhcpc: udhcp client process successfully stopped\n", first + 1),
              std::string::npos)
        << r.syslog;
}

}  // namespace
