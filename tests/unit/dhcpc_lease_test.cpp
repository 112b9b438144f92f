// The checks of udhcpc's event environment: what a hostile or broken DHCP server (or a
// hand-made environment) can put there, and what is left of it.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "wan/dhcp_env.h"

namespace {

using Env = std::map<std::string, std::string>;

LeaseCheck check(const Env &env) {
    return read_lease([&](const char *name) -> const char * {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

std::string problems(const LeaseCheck &c) {
    std::string out;
    for (const auto &p : c.problems) out += p.variable + ": " + p.reason + "\n";
    return out;
}

TEST(DhcpcLease, AnOrdinaryLeasePassesWhole) {
    LeaseCheck c = check({{"interface", "vlan2"},
                          {"ip", "10.64.0.120"},
                          {"subnet", "255.255.255.0"},
                          {"router", "10.64.0.1"},
                          {"dns", "10.64.0.53 10.64.0.54"},
                          {"domain", "isp.example"},
                          {"lease", "120\n"},
                          {"serverid", "not read at all;"}});
    EXPECT_EQ(problems(c), "");
    EXPECT_EQ(c.lease.interface, "vlan2");
    EXPECT_EQ(c.lease.ip, "10.64.0.120");
    EXPECT_EQ(c.lease.subnet, "255.255.255.0");
    EXPECT_EQ(c.lease.router, "10.64.0.1");
    EXPECT_EQ(c.lease.dns, "10.64.0.53 10.64.0.54");
    EXPECT_EQ(c.lease.domain, "isp.example");
    EXPECT_EQ(c.lease.lease, "120");  // trailing newline dropped
}

TEST(DhcpcLease, UnsetVariablesStayAbsent) {
    LeaseCheck c = check({{"interface", "vlan2"}});
    EXPECT_EQ(problems(c), "");
    EXPECT_FALSE(c.lease.ip || c.lease.subnet || c.lease.router || c.lease.dns || c.lease.domain ||
                 c.lease.lease);
    // Set but empty: a server that names no DNS server, not a refusal.
    c = check({{"dns", ""}});
    EXPECT_EQ(c.lease.dns, "");
    EXPECT_EQ(problems(c), "");
}

struct Refusal {
    const char *variable;
    std::string value;
};

TEST(DhcpcLease, MalformedValuesAreRefusedAndNamed) {
    const Refusal cases[] = {
        {"interface", "../../etc"},
        {"interface", "vlan2 up"},
        {"interface", "a-name-of-16-chr"},
        {"ip", "10.64.0.120;reboot"},
        {"ip", "10.64.0.120 10.64.0.121"},
        {"ip", "10.64.0.256"},
        {"ip", "10.64.0"},
        {"ip", "$(reboot)"},
        {"ip", "10.64.0.1\n10.6.6.6"},  // only trailing newlines go
        {"subnet", "255.0.255.0"},
        {"subnet", "255.255.255.0 up"},
        {"router", "gw.isp.example"},
        {"router", "`reboot` 10.64.0.1"},
        {"router", ""},
        {"domain", "isp.example;reboot"},
        {"domain", "isp.example\nserver=/x/10.6.6.6"},
        {"domain", "isp example"},
        {"domain", "isp.example\tx"},
        {"domain", std::string(254, 'a')},
        {"domain", ""},
        {"lease", "-1"},
        {"lease", "4294967296"},
        {"lease", "12 34"},
        {"lease", "0x10"},
        {"dns", std::string(LEASE_VALUE_MAX + 1, '1')},
        {"dns", "dns.isp.example"},
    };
    for (const Refusal &r : cases) {
        LeaseCheck c = check({{r.variable, r.value}});
        const std::optional<std::string> DhcpLease::*fields[] = {
            &DhcpLease::interface, &DhcpLease::ip,     &DhcpLease::subnet, &DhcpLease::router,
            &DhcpLease::dns,       &DhcpLease::domain, &DhcpLease::lease};
        for (auto field : fields) EXPECT_FALSE(c.lease.*field) << r.variable << "=" << r.value;
        ASSERT_EQ(c.problems.size(), 1u) << r.variable << "=" << r.value << "\n" << problems(c);
        EXPECT_EQ(c.problems[0].variable, r.variable);
    }
}

TEST(DhcpcLease, ListsAreCutToWhatIsUsed) {
    // Several routers: the WAN has one gateway, the first.
    LeaseCheck c = check({{"router", "10.64.0.1 10.64.0.2  10.64.0.3"}});
    EXPECT_EQ(c.lease.router, "10.64.0.1");
    EXPECT_EQ(problems(c), "router: more than one router, the first one kept\n");

    // DNS words that are not addresses go; injected lines cannot survive as lines.
    c = check({{"dns", "10.64.0.53 evil;reboot\tnameserver 10.64.0.54"}});
    EXPECT_EQ(c.lease.dns, "10.64.0.53 10.64.0.54");
    EXPECT_EQ(problems(c), "dns: words that are not IPv4 addresses dropped\n");

    std::string many;
    for (int i = 1; i <= 12; i++) many += "10.0.0." + std::to_string(i) + " ";
    c = check({{"dns", many}});
    EXPECT_EQ(c.lease.dns, "10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 10.0.0.5 10.0.0.6 10.0.0.7 10.0.0.8");
    EXPECT_EQ(problems(c), "dns: more servers than are kept, the list cut\n");

    // At the length limit a value is still read.
    std::string longest = "10.0.0.1";
    longest.resize(LEASE_VALUE_MAX, ' ');
    c = check({{"dns", longest}});
    EXPECT_EQ(c.lease.dns, "10.0.0.1");
    EXPECT_EQ(problems(c), "");
}

TEST(DhcpcLease, PlainDomainNames) {
    for (const char *good : {"isp.example", "a", "host_1.isp-2.example.", "123"})
        EXPECT_TRUE(plain_domain(good)) << good;
    EXPECT_TRUE(plain_domain(std::string(253, 'a')));
    for (const char *bad : {"", "a b", "a;b", "a/b", "a\nb", "ä.example", "a$b"})
        EXPECT_FALSE(plain_domain(bad)) << bad;
}

}  // namespace
