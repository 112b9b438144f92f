// Default routes, static routes and policy rules installed by `service set_routes start`,
// read back with ip route / ip rule.
#include <gtest/gtest.h>

#include <string>

#include "tests/scenarios/harness.h"

using scenario::Result;
using scenario::Scenario;

namespace {

// A WAN port with 10.0.2.1/24 and a LAN bridge with 192.168.1.1/24, both up.
constexpr const char *kLinks =
    "set -e; ip link add vlan2 type veth peer name wan-peer; ip link set wan-peer up; "
    "ip addr add 10.0.2.1/24 dev vlan2; ip link set vlan2 up; "
    "ip link add br0 type bridge; ip addr add 192.168.1.1/24 dev br0; ip link set br0 up";

// Plain substring search over the whole output, not a line match. Callers end the text with "\n"
// to pin the end of a line, so that an unexpected trailing attribute makes the check fail.
bool has(const std::string &text, const std::string &line) {
    return text.find(line) != std::string::npos;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". Counting "\n" gives the number of lines.
int count(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

TEST(SetRoutes, StaticRoutesAndRules) {
    Result r = Scenario()
                   .setting("wan_proto", "dhcp")
                   .setting("wan_gateway", "10.0.2.254")
                   .setting("lan_gateway", "0.0.0.0")
                   .setting("static_route",
                            "10.10.0.0:255.255.0.0:10.0.2.9:5:vlan2:office "
                            "bad:entry "
                            "172.16.0.0:255.240.0.0:0.0.0.0:0:br0 "
                            "10.40.0.0:255.0.255.0:10.0.2.9:0:vlan2 "
                            "10.30.0.0:255.255.0.0:10.0.2.9:0:vlan2:x:4:::100 "
                            "192.168.9.0:255.255.255.0:10.0.2.9:0:vlan2;touch${IFS}/tmp/pwned "
                            "10.20.0.0:255.255.0.0:10.0.2.9:0:any:x:1:10.0.2.1")
                   .setting("pbr_rule",
                            "82:192.168.1.0/24::::::100 "
                            "8002:192.168.2.0/24::::::::::::::vlan2 "
                            "2:$(touch${IFS}/tmp/pwned) "
                            "8")
                   .file("/tmp/pbr_old", "82:10.5.0.0/16::::::200\n")
                   .file("/tmp/tvrouting", "touch /tmp/tv-ran\n", 0700)
                   .file("/tmp/udhcpstaticroutes", "touch /tmp/udhcp-ran\n", 0666)
                   .run(kLinks)
                   .run("ip rule add from 10.5.0.0/16 lookup 200")
                   .run("service set_routes start")
                   .run("ip route show; echo table 100:; ip route show table 100; ip rule show")
                   .run("service set_routes start")
                   .run("ip rule show")
                   .run("ls /tmp")
                   .exec();
    // Index 3 holds the routes and rules after the first run, 5 the rules after the second, and 6
    // the listing of /tmp. A wrong count ends the test before any of them is read.
    ASSERT_EQ(r.commands.size(), 7u);
    const std::string &routes = r.commands[3].out;
    EXPECT_TRUE(has(routes, "default via 10.0.2.254 dev vlan2 \n")) << routes;
    EXPECT_TRUE(has(routes, "10.10.0.0/16 via 10.0.2.9 dev vlan2 metric 5 \n")) << routes;
    EXPECT_TRUE(has(routes, "172.16.0.0/12 dev br0 scope link \n")) << routes;
    EXPECT_TRUE(has(routes, "10.20.0.0/16 via 10.0.2.9 dev vlan2 src 10.0.2.1 \n")) << routes;
    // The match spans the echoed heading and the line after it, which proves that the route is in
    // table 100 and not merely somewhere in the output.
    EXPECT_TRUE(has(routes, "table 100:\n10.30.0.0/16 via 10.0.2.9 dev vlan2 \n")) << routes;
    EXPECT_FALSE(has(routes, "10.40.")) << routes;  // not a netmask
    EXPECT_FALSE(has(routes, "192.168.9.")) << routes;

    EXPECT_TRUE(has(routes, "from 192.168.1.0/24 lookup 100")) << routes;
    // This rule names an output interface and no table, so its lookup goes to main.
    EXPECT_TRUE(has(routes, "from 192.168.2.0/24 oif vlan2 lookup main")) << routes;
    EXPECT_FALSE(has(routes, "10.5.0.0/16")) << "the rule in /tmp/pbr_old stayed\n" << routes;
    // A second run replaces the rules instead of adding copies.
    const std::string &rules = r.commands[5].out;
    EXPECT_EQ(count(rules, "from 192.168.1.0/24 lookup 100"), 1) << rules;
    EXPECT_EQ(count(rules, "from 192.168.2.0/24 oif vlan2 lookup main"), 1) << rules;
    // The kernel starts with three rules (local, main, default), and the two valid pbr_rule
    // entries make five. A leftover or a copy from the first run would raise the number.
    EXPECT_EQ(count(rules, "\n"), 5) << rules;

    const std::string &tmp = r.commands[6].out;
    // The two hook files differ in their mode: tvrouting has 0700 and is run, udhcpstaticroutes
    // has 0666 and is refused with the log line checked below.
    EXPECT_TRUE(has(tmp, "tv-ran\n")) << tmp;
    EXPECT_FALSE(has(tmp, "udhcp-ran")) << "a script anyone may write was run";
    EXPECT_FALSE(has(tmp, "pwned")) << "an entry field reached a shell";
    EXPECT_FALSE(has(tmp, "pbr_old")) << tmp;
    EXPECT_TRUE(has(r.syslog, "routes: not running /tmp/udhcpstaticroutes")) << r.syslog;
    // This and the next check ask for at least one such line, not for one per bad entry.
    EXPECT_TRUE(has(r.syslog, "routes: skipping a malformed static route")) << r.syslog;
    EXPECT_TRUE(has(r.syslog, "routes: skipping a malformed policy rule")) << r.syslog;
}

TEST(SetRoutes, DefaultRoute) {
    struct Case {
        const char *lan_gateway, *lan_dhcpgw, *proto, *wan_gateway, *static_route, *defaults;
        // It comes last and has a default, so that rows not about tunnels can leave it out.
        const char *tunnel_gateway = "";  // pptp_get_ip and l2tp_get_ip
    } cases[] = {
        // The WAN gateway is installed last and stays.
        {"192.168.1.254", "192.168.1.253", "dhcp", "10.0.2.254", "",
         "default via 10.0.2.254 dev vlan2 \n"},
        {"192.168.1.254", "", "disabled", "10.0.2.254", "", "default via 192.168.1.254 dev br0 \n"},
        {"0.0.0.0", "192.168.1.253", "static", "0.0.0.0", "",
         "default via 192.168.1.253 dev br0 \n"},
        // No usable gateway anywhere: the existing default route is not deleted.
        {"", "", "dhcp", "", "", "default via 10.0.2.250 dev vlan2 \n"},
        {"0.0.0.0", "", "dhcp", "10.0.2", "", "default via 10.0.2.250 dev vlan2 \n"},
        // Tunnels take the gateway their client learned, not wan_gateway.
        {"0.0.0.0", "", "pptp", "10.0.2.254", "", "default via 10.0.2.6 dev vlan2 \n", "10.0.2.6"},
        {"0.0.0.0", "", "l2tp", "10.0.2.254", "", "default via 10.0.2.6 dev vlan2 \n", "10.0.2.6"},
        {"0.0.0.0", "", "dhcp", "10.0.2.254", "", "default via 10.0.2.254 dev vlan2 \n",
         "10.0.2.6"},
        // A static route to 0.0.0.0 with a gateway replaces the default route...
        {"0.0.0.0", "", "dhcp", "0.0.0.0", "0.0.0.0:0.0.0.0:10.0.2.7:0:any",
         "default via 10.0.2.7 dev vlan2 \n"},
        // ...unless it goes to a table of its own, or has no gateway.
        {"0.0.0.0", "", "dhcp", "0.0.0.0", "0.0.0.0:0.0.0.0:10.0.2.7:0:any:x:4:::7",
         "default via 10.0.2.250 dev vlan2 \n"},
        {"0.0.0.0", "", "dhcp", "0.0.0.0", "0.0.0.0:0.0.0.0:0.0.0.0:0:vlan2",
         "default via 10.0.2.250 dev vlan2 \n"},
    };
    for (const Case &c : cases) {
        Result r = Scenario()
                       .setting("lan_gateway", c.lan_gateway)
                       .setting("lan_dhcpgw", c.lan_dhcpgw)
                       .setting("wan_proto", c.proto)
                       .setting("wan_gateway", c.wan_gateway)
                       .setting("static_route", c.static_route)
                       .setting("pptp_get_ip", c.tunnel_gateway)
                       .setting("l2tp_get_ip", c.tunnel_gateway)
                       .run(kLinks)
                       .run("ip route add default via 10.0.2.250")
                       .run("service set_routes start")
                       .run("ip route show default")
                       .exec();
        ASSERT_EQ(r.commands.size(), 4u);
        // The whole output is compared, so a second default route beside the right one also fails.
        // The message prints the row's settings because the line number is the same for all rows.
        EXPECT_EQ(r.commands[3].out, c.defaults)
            << c.lan_gateway << " / " << c.lan_dhcpgw << " / " << c.proto << " " << c.wan_gateway
            << " / " << c.static_route;
    }
}

}  // namespace
