// Readers of static_route and pbr_rule entries: the commands they give and the entries they
// refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wan/routes.h"

namespace {

using Words = std::vector<std::string>;

TEST(StaticRoutes, Commands) {
    struct Case {
        const char *entry;
        Words command;
    } cases[] = {
        {"192.168.5.0:255.255.255.0:0.0.0.0:0:any", {"ip", "route", "add", "to", "192.168.5.0/24"}},
        {"10.0.0.0:255.0.0.0:192.168.1.254:5:br0:office",
         {"ip", "route", "add", "to", "10.0.0.0/8", "via", "192.168.1.254", "dev", "br0", "metric",
          "5"}},
        // Options follow their flags (1 src, 2 scope, 4 table, 8 mtu, 0x10 advmss), in order.
        {"10.1.0.0:255.255.0.0:0.0.0.0:0:vlan2:x:1f:10.0.0.1:link:100:1400:1360",
         {"ip", "route", "add", "to", "10.1.0.0/16", "dev", "vlan2", "src", "10.0.0.1", "scope",
          "link", "table", "100", "mtu", "1400", "advmss", "1360"}},
        // A flag without its field, and a field without its flag, add nothing.
        {"10.2.0.0:255.255.0.0:0.0.0.0:0:vlan2:x:4::link",
         {"ip", "route", "add", "to", "10.2.0.0/16", "dev", "vlan2"}},
        {"0.0.0.0:0.0.0.0:192.168.1.1:0:any",
         {"ip", "route", "add", "to", "0.0.0.0/0", "via", "192.168.1.1"}},
    };
    for (const Case &c : cases) {
        auto r = parse_static_route(c.entry);
        ASSERT_TRUE(r) << c.entry;
        EXPECT_EQ(r->command, c.command) << c.entry;
    }
    auto r = parse_static_route("0.0.0.0:0.0.0.0:192.168.1.1:0:any:x:4::::");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->table_flag);
    EXPECT_EQ(r->gateway, "192.168.1.1");
}

TEST(StaticRoutes, RefusedEntries) {
    for (const char *bad : {
             "",
             "10.0.0.0:255.0.0.0:0.0.0.0:0",                   // no interface field
             "10.0.0.0:255.0.0.0::0:any",                      // empty gateway
             "10.0.0.0:255.0.255.0:0.0.0.0:0:any",             // not a netmask
             "10.0.0:255.0.0.0:0.0.0.0:0:any",                 // not an address
             "10.0.0.0:255.0.0.0:0.0.0.0:-1:any",              // not a metric
             "10.0.0.0:255.0.0.0:0.0.0.0:0:abcdefghijklmnop",  // not an interface name
             "10.0.0.0:255.0.0.0:0.0.0.0:0:br0;reboot",
             "10.0.0.0:255.0.0.0:0.0.0.0:0:any:x:zz",  // flags not hexadecimal
             "10.0.0.0:255.0.0.0:0.0.0.0:0:any:x:1:$(reboot)",
             "10.0.0.0:255.0.0.0:0.0.0.0:0:any:x:4:::-h",
             "10.0.0.0:255.0.0.0:0.0.0.0:0:any:x:8::::9",
         })
        EXPECT_FALSE(parse_static_route(bad)) << bad;
}

TEST(PolicyRules, Selectors) {
    struct Case {
        const char *entry;
        Words selector;
    } cases[] = {
        {"8002:192.168.1.0/24::::::::::::::wan0", {"from", "192.168.1.0/24", "oif", "wan0"}},
        // oif comes right after iif; nat and the rest follow.
        {"fe00:1.2.3.4::::::::eth1:5.6.7.8:unicast:tcp:1000-2000:80:eth2",
         {"iif", "eth1", "oif", "eth2", "nat", "5.6.7.8", "type", "unicast", "ipproto", "tcp",
          "sport", "1000-2000", "dport", "80"}},
        {"0x1ff:10.0.0.0/8:10.1.0.0/16:100:0x10:0x1/0xff:2:200:8",
         {"not", "from", "10.0.0.0/8", "to", "10.1.0.0/16", "priority", "100", "tos", "0x10",
          "fwmark", "0x1/0xff", "realms", "2", "table", "200", "suppress_prefixlength", "8"}},
        {"8002", {}},  // flagged fields all absent
        {"1", {}},     // "not" selects nothing on its own
        {"0:1.2.3.4", {}},
    };
    for (const Case &c : cases) {
        auto s = policy_rule_selector(c.entry);
        ASSERT_TRUE(s) << c.entry;
        EXPECT_EQ(*s, c.selector) << c.entry;
    }
    EXPECT_FALSE(policy_rule_selector(std::string("2:any\0x", 7)));
    for (const char *bad : {"", "xyz:1.2.3.4", "2:1.2.3.4;reboot", "2:-h", "2:$(id)",
                            "8000:::::::::::::::-x", "123456789"})
        EXPECT_FALSE(policy_rule_selector(bad)) << bad;
}

}  // namespace
