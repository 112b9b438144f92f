// The simulated router of tools/router.sh: a first boot from an empty store with an ISP host and
// a LAN client in namespaces of their own, the checks and the report. What the report claims is
// held against what the hosts themselves recorded (leases on both servers, settings).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/scenarios/harness.h"

using scenario::Result;
using scenario::Scenario;

namespace {

namespace fs = std::filesystem;

const char kScript[] = "/usr/local/lib/simrouter/inside.sh";

Scenario simulated_router() {
    Scenario s;
    s.file(kScript, scenario::source_file("tools/simrouter/inside.sh"), 0755)
        .unstub("udhcpc")
        .run(std::string("/bin/sh ") + kScript)
        .collect("/run/isp/leases")
        .collect("/tmp/dnsmasq.leases")
        .collect("/harness/out/simrouter/boot.log")
        .timeout(150);
    return s;
}

// The first match of PATTERN's group 1 in TEXT, or "".
std::string find(const std::string &text, const std::string &pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

std::string failure(const Result &r) {
    return r.commands.empty()
               ? r.sandbox_err
               : r.commands[0].out + r.commands[0].err + "\n--- boot log:\n" +
                     r.file("/harness/out/simrouter/boot.log").value_or("") + r.sandbox_err;
}

const char *const kChecks[] = {
    "boots from an empty store: devinit, sysinit, post_sysinit, init_start",
    "WAN: lease from the ISP's DHCP server on vlan2",
    "LAN: the client got a lease from the router",
    "DNS: the client resolved www.isp.example through the router",
    "NAT: the client fetched http://www.isp.example/ and the ISP saw the router's address",
    "port forward: the client's web server is closed to the ISP without one",
    "port forward: after nvram set forward_spec=web:on:tcp:8080>",
    "firewall stop: the router's own web server stays closed to the ISP and open to the LAN",
    "preview: service --dry-run firewall start lists its effects and changes no rule",
};

TEST(SimulatedRouter, FirstBootServesTheLanThroughNatAndForwardsAPort) {
    Result r = simulated_router().exec();
    ASSERT_EQ(r.commands.size(), 1u) << r.sandbox_err;
    const std::string &report = r.commands[0].out;
    EXPECT_EQ(r.commands[0].status, 0) << failure(r);
    for (const char *c : kChecks)
        EXPECT_NE(report.find(std::string("  pass  ") + c), std::string::npos) << c << "\n"
                                                                               << report;
    EXPECT_NE(report.find("\n9 passed, 0 failed\n"), std::string::npos) << report;

    // The WAN address is one the ISP's server handed out, and the report shows that one.
    std::string wan = r.setting("wan_ipaddr");
    EXPECT_TRUE(std::regex_match(wan, std::regex(R"(203\.0\.113\.1[0-9][0-9])"))) << wan;
    EXPECT_NE(r.file("/run/isp/leases").value_or("").find(" " + wan + " "), std::string::npos)
        << r.file("/run/isp/leases").value_or("(no lease file)");
    EXPECT_EQ(find(report, R"(\nWAN lease +([^ ,]+),)"), wan + "/255.255.255.0") << report;
    EXPECT_EQ(r.setting("wanup"), "1");
    EXPECT_EQ(r.setting("sysup"), "1");

    // The client's lease is on the router's own server, under the client's MAC, and the port
    // forward was set to that address.
    std::string client = find(
        report, R"(\nLAN client lease +([0-9.]+)/24, gateway 192\.168\.1\.1, DNS 192\.168\.1\.1,)");
    ASSERT_FALSE(client.empty()) << report;
    EXPECT_NE(r.file("/tmp/dnsmasq.leases").value_or("").find(" 02:00:00:00:01:64 " + client + " "),
              std::string::npos)
        << r.file("/tmp/dnsmasq.leases").value_or("(no lease file)");
    EXPECT_EQ(r.setting("forward_spec"), "web:on:tcp:8080>" + client + ":80");

    EXPECT_TRUE(std::regex_search(report, std::regex(R"(\n  router: .*\bdnsmasq\b)"))) << report;
    EXPECT_TRUE(std::regex_search(report, std::regex(R"(\n  router: .*\budhcpc\b)"))) << report;
    EXPECT_TRUE(
        std::regex_search(report, std::regex(R"(\nFirewall rules +filter [1-9][0-9]*, nat [1-9])")))
        << report;
    EXPECT_TRUE(
        std::regex_search(report, std::regex(R"(\nBoot time +[0-9]+ ms \(devinit [0-9]+ ms,)")))
        << report;
    // In a sanitizer build every program of the boot reports here.
    std::string log = r.file("/harness/out/simrouter/boot.log").value_or("");
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
}

// A user's firewall hook that forwards nothing: the traffic checks see it and say so, the others
// still pass, and the exit status tells.
TEST(SimulatedRouter, ChecksFailWhenTheRouterForwardsNothing) {
    if (std::getenv("SCENARIO_QUICK"))
        GTEST_SKIP() << "slow: waits out the probes that get no answer";
    Result r = simulated_router()
                   .file("/etc/config/noforward.firewall",
                         "#!/bin/sh\niptables -I FORWARD -j DROP\n", 0755)
                   .exec();
    ASSERT_EQ(r.commands.size(), 1u) << r.sandbox_err;
    const std::string &report = r.commands[0].out;
    EXPECT_EQ(r.commands[0].status, 1) << failure(r);
    for (int i : {0, 1, 2, 3, 5, 7, 8})
        EXPECT_NE(report.find(std::string("  pass  ") + kChecks[i]), std::string::npos) << report;
    EXPECT_NE(report.find(std::string("  FAIL  ") + kChecks[4] + ": no answer\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(std::string("  FAIL  ") + kChecks[6]), std::string::npos) << report;
    EXPECT_NE(report.find("\n7 passed, 2 failed\n"), std::string::npos) << report;
}

}  // namespace
