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
    EXPECT_EQ(c.lease.dns,
              "10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 10.0.0.5 10.0.0.6 10.0.0.7 10.0.0.8");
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

// The addresses of a well-formed lease: what may be applied to the WAN (or the LAN bridge)
// and what is refused, against the LAN 192.168.1.1/24.
TEST(DhcpcLease, AddressesOutsideTheLeaseOrInsideTheLanAreRefused) {
    struct Case {
        const char *ip, *subnet, *router;
        bool lan_side;     // a lease of the LAN bridge itself: no LAN subnet to keep out of
        const char *kept;  // of ip, subnet, router
        const char *problems;
    } cases[] = {
        {"10.64.0.120", "255.255.255.0", "10.64.0.1", false, "ip subnet router", ""},
        // Not a host address of anyone's.
        {"0.0.0.0", "255.255.255.0", "10.64.0.1", false, "router",
         "ip: not a usable host address\n"},
        {"0.64.0.120", "255.0.0.0", "", false, "", "ip: not a usable host address\n"},
        {"127.0.0.1", "255.0.0.0", "", false, "", "ip: not a usable host address\n"},
        {"127.64.0.120", "255.255.255.0", "", false, "", "ip: not a usable host address\n"},
        {"224.0.0.1", "255.255.255.0", "", false, "", "ip: not a usable host address\n"},
        {"239.255.255.250", "255.255.255.0", "", false, "", "ip: not a usable host address\n"},
        {"240.0.0.1", "255.255.255.0", "", false, "", "ip: not a usable host address\n"},
        {"255.255.255.255", "255.255.255.255", "", false, "", "ip: not a usable host address\n"},
        {"10.64.0.120", "0.0.0.0", "10.64.0.1", false, "router", "subnet: netmask 0.0.0.0\n"},
        // The subnet's own network and broadcast addresses; a /31 has neither, a /32 is one host.
        {"10.64.0.0", "255.255.255.0", "", false, "",
         "ip: the network or broadcast address of its subnet\n"},
        {"10.64.0.255", "255.255.255.0", "", false, "",
         "ip: the network or broadcast address of its subnet\n"},
        {"10.64.0.128", "255.255.255.128", "", false, "",
         "ip: the network or broadcast address of its subnet\n"},
        {"10.64.0.0", "255.255.255.254", "10.64.0.1", false, "ip subnet router", ""},
        {"10.64.0.120", "255.255.255.255", "10.64.0.1", false, "ip subnet",
         "router: outside the leased subnet\n"},
        // Inside the LAN: the router's own address, a LAN host, a wider netmask over the LAN.
        {"192.168.1.1", "255.255.255.0", "192.168.1.254", false, "",
         "ip: in the LAN's subnet\nrouter: in the LAN's subnet\n"},
        {"192.168.1.77", "255.255.255.0", "", false, "", "ip: in the LAN's subnet\n"},
        {"192.168.1.77", "255.255.0.0", "", false, "", "ip: in the LAN's subnet\n"},
        // Routers the leased interface does not reach, or reaches only as a LAN host.
        {"10.64.0.120", "255.255.255.0", "192.168.1.50", false, "ip subnet",
         "router: outside the leased subnet\n"},
        {"10.64.0.120", "255.255.255.0", "10.65.0.1", false, "ip subnet",
         "router: outside the leased subnet\n"},
        {"10.64.0.120", "255.255.255.0", "10.64.0.120", false, "ip subnet",
         "router: the leased address itself\n"},
        {"10.64.0.120", "255.255.255.0", "10.64.0.255", false, "ip subnet",
         "router: the network or broadcast address of the leased subnet\n"},
        {"10.64.0.120", "255.255.255.0", "10.64.0.0", false, "ip subnet",
         "router: the network or broadcast address of the leased subnet\n"},
        {"10.64.0.120", "255.255.255.0", "0.0.0.0", false, "ip subnet",
         "router: not a usable host address\n"},
        {"192.168.0.10", "255.255.0.0", "192.168.1.50", false, "ip subnet",
         "router: in the LAN's subnet\n"},
        {"192.168.0.10", "255.255.0.0", "192.168.0.1", false, "ip subnet router", ""},
        // Without the netmask, only what the router alone shows.
        {"", "", "192.168.1.50", false, "", "router: in the LAN's subnet\n"},
        {"", "", "10.65.0.1", false, "router", ""},
        // The LAN bridge's own lease lies in the LAN, naturally.
        {"192.168.1.20", "255.255.255.0", "192.168.1.254", true, "ip subnet router", ""},
        {"", "", "192.168.1.254", true, "router", ""},
        {"192.168.1.20", "255.255.255.0", "127.0.0.1", true, "ip subnet",
         "router: not a usable host address\n"},
        {"192.168.1.255", "255.255.255.0", "", true, "",
         "ip: the network or broadcast address of its subnet\n"},
    };
    const Ipv4Subnet lan{0xc0a80101, 0xffffff00};
    for (const Case &k : cases) {
        Env env;
        for (auto [name, value] :
             {std::pair{"ip", k.ip}, {"subnet", k.subnet}, {"router", k.router}})
            if (*value) env[name] = value;
        LeaseCheck c = check(env);
        ASSERT_EQ(problems(c), "") << k.ip;
        check_lease_addresses(c, k.lan_side ? nullptr : &lan);
        std::string kept;
        for (auto [name, field] : {std::pair{"ip", &c.lease.ip},
                                   {"subnet", &c.lease.subnet},
                                   {"router", &c.lease.router}})
            if (*field) kept += (kept.empty() ? "" : " ") + std::string(name);
        std::string label = std::string(k.ip) + "/" + k.subnet + " router " + k.router;
        EXPECT_EQ(kept, k.kept) << label;
        EXPECT_EQ(problems(c), k.problems) << label;
        // What is kept is kept unchanged.
        EXPECT_EQ(c.lease.ip.value_or(k.ip), k.ip) << label;
        EXPECT_EQ(c.lease.router.value_or(k.router), k.router) << label;
    }
}

// A LAN address or netmask of 0.0.0.0 is no LAN to keep out of: every lease would lie in it.
TEST(DhcpcLease, AnUnsetLanSubnetRefusesNothing) {
    for (Ipv4Subnet lan : {Ipv4Subnet{0xc0a80101, 0}, Ipv4Subnet{0, 0xffffff00}}) {
        LeaseCheck c = check(
            {{"ip", "10.64.0.120"}, {"subnet", "255.255.255.0"}, {"router", "10.64.0.1"}});
        check_lease_addresses(c, &lan);
        EXPECT_EQ(problems(c), "");
        EXPECT_TRUE(c.lease.ip && c.lease.subnet && c.lease.router);
    }
}
