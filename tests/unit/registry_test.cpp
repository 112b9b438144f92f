// The registry's shape: row order, operations, and the links installed for its routines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "framework/registry.h"
#include "tests/unit/test_support.h"

// Holds the services table to the rules that its users rely on. One group of tests looks at the
// table itself: the rows at known positions, which operations need one another, and lookup by
// name. The others compare it with things kept elsewhere, the installed links file and the calls
// by name found in the sources. A change to a row can therefore fail here although the table still
// compiles.
TEST(Registry, InstalledLinksAreExactlyTheRowsWithAMainRoutine) {
    std::ifstream in(SERVICE_LINKS_FILE);
    ASSERT_TRUE(in) << SERVICE_LINKS_FILE;
    std::string links, word;
    std::getline(in, links);
    std::string expected;
    for (const ServiceEntry &e : services)
        if (e.main) expected += (expected.empty() ? "" : " ") + std::string(e.name);
    EXPECT_EQ(links, expected);
}

// Adding or removing a row shifts all rows after it, so the positions here must then be updated.
TEST(Registry, RowsAtFixedPositions) {
    struct Row {
        size_t index;
        const char *name;
        const char *ops;  // s=start d=deps p=proc t=stop m=main r=restart
    };
    const Row rows[] = {
        {0, "addpppoeconnected", "m"},
        {10, "chilli", "str"},
        {25, "dhcpc", "tm"},
        {70, "lan", "st"},
        {77, "notifier", "sdpt"},
        {93, "pptpd", "stm"},
        {125, "snmp", "sdptr"},
        {143, "vpn_modules", "sdt"},
        {148, "wan", "t"},
        {155, "zebra", "st"},
    };
    for (const Row &r : rows) {
        const ServiceEntry &e = services[r.index];
        EXPECT_STREQ(e.name, r.name);
        // Letters are added in the fixed order s, d, p, t, m, r, and the expected strings must
        // follow it: start, stop and restart give "str".
        std::string ops;
        if (e.start) ops += 's';
        if (e.deps) ops += 'd';
        if (e.proc) ops += 'p';
        if (e.stop) ops += 't';
        if (e.main) ops += 'm';
        if (e.restart) ops += 'r';
        EXPECT_EQ(ops, r.ops) << r.name;
    }
}

// Both rules run one way. In the rows above, notifier has start and stop without restart, and
// vpn_modules has deps without proc.
TEST(Registry, RestartNeedsStartAndStopProcNeedsDeps) {
    for (const ServiceEntry &e : services) {
        if (e.restart) {
            EXPECT_TRUE(e.start && e.stop) << e.name;
        }
        if (e.proc) {
            EXPECT_TRUE(e.deps) << e.name;
        }
    }
}

TEST(Registry, NamesAreUniqueAndFoundByExactName) {
    // Comparing addresses proves uniqueness too: of two rows with one name, the lookup could
    // return just one, and the other would fail.
    for (const ServiceEntry &e : services) EXPECT_EQ(find_service(services, e.name), &e) << e.name;
    EXPECT_EQ(find_service(services, "LAN"), nullptr);
    EXPECT_EQ(find_service(services, "la"), nullptr);
    EXPECT_EQ(find_service(services, ""), nullptr);
}

// A call by name is checked when it runs, not when it is built: every name the subsystems call
// must find its row and operation, or the call would do nothing.
TEST(Registry, EveryCallByNameInTheSourcesFindsItsOperation) {
    // Matches a call whose only argument is a string literal, with or without the service_ prefix.
    // The word boundary keeps "restart" from being read as "start" and skips names such as
    // my_start. Calls that pass a variable are not checked.
    const std::regex call(R"re(\b(?:service_)?(start|stop|restart)\("([^"]*)"\))re");
    std::set<std::string> seen;
    for (const char *folder :
         {"framework", "system", "lan", "wan", "firewall", "qos", "wireless", "services"}) {
        std::filesystem::path dir = std::filesystem::path(SOURCE_ROOT) / folder;
        // Looks at the files directly in the folder and does not go into subfolders.
        for (const auto &file : std::filesystem::directory_iterator(dir)) {
            if (file.path().extension() != ".cpp") continue;
            std::string text = read_file(file.path());
            for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) {
                std::string op = (*m)[1], name = (*m)[2];
                seen.insert(op + " " + name);
                const ServiceEntry *e = find_service(services, name);
                ASSERT_NE(e, nullptr) << file.path() << ": " << op << " " << name;
                // A restart needs no routine of its own: a row with both start and stop will do.
                bool found = op == "start"  ? e->start != nullptr
                             : op == "stop" ? e->stop != nullptr
                                            : e->restart || (e->start && e->stop);
                EXPECT_TRUE(found) << file.path() << ": " << op << " " << name;
            }
        }
    }
    // The scan itself works: calls of each kind that the WAN, the firewall and the boot make.
    for (const char *known : {"start firewall", "restart dnsmasq", "stop qos", "start wan_boot"})
        EXPECT_EQ(seen.count(known), 1u) << known;
}
