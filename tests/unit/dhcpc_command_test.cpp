// The udhcpc command line built from the settings.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/nvram.h"
#include "tests/unit/test_support.h"
#include "wan/wan.h"

namespace {

// Checks the argument list that udhcpc_command builds from nvram settings and its three
// parameters. Each test writes settings into the store prepared by the fixture, calls the function
// and compares the words it returns, so no client is started. The store is shared state within a
// test, which is why the table test clears its settings before each row.
class DhcpcCommand : public TempStore {
  protected:
    // The base set-up comes first because nvram_set needs the store in place. With br0 as the LAN
    // interface, the bridge row can expect -B.
    void SetUp() override {
        TempStore::SetUp();
        nvram_set("lan_ifname", "br0");
    }
};

// The separator is added only once out has text, so "udhcpc" and "-i" give "udhcpc -i" with no
// leading space.
std::string joined(const std::vector<std::string> &argv) {
    std::string out;
    for (const auto &w : argv) out += (out.empty() ? "" : " ") + w;
    return out;
}

// The pid file and script here are the defaults, used when the caller passes nullptr for both.
constexpr const char *MAIN = "udhcpc -i vlan2 -p /var/run/udhcpc.pid -s /tmp/dhcpc";

TEST_F(DhcpcCommand, Variants) {
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, const char *>> settings;
        const char *ifname, *pidfile, *script;
        std::string argv;
    };
    const std::string routes = " -O routes -O msstaticroutes -O staticroutes";
    // Argument order is part of the expectation. The user class is written as hex bytes: abc
    // becomes 616263, and the bytes ff 01 become FF01 in upper case.
    const Case cases[] = {
        {"plain WAN client", {{"wan_proto", "dhcp"}}, "vlan2", nullptr, nullptr, MAIN + routes},
        {"classless routes off",
         {{"wan_proto", "dhcp"}, {"dhcpc_121", "0"}},
         "vlan2",
         nullptr,
         nullptr,
         std::string(MAIN) + " -O routes"},
        {"the LAN bridge asks for broadcast replies",
         {{"lan_dhcp", "1"}},
         "br0",
         nullptr,
         nullptr,
         "udhcpc -i br0 -p /var/run/udhcpc.pid -s /tmp/dhcpc -B" + routes},
        {"vendor class, requested address, host name",
         {{"wan_proto", "dhcp"},
          {"dhcpc_vendorclass", "box 1"},
          {"dhcpc_requestip", "10.64.0.120"},
          {"wan_hostname", "gw"}},
         "vlan2",
         nullptr,
         nullptr,
         MAIN + routes + " -V box 1 -r 10.64.0.120 -x hostname:gw"},
        {"authentication: its order, and no second vendor class",
         {{"wan_proto", "dhcp_auth"},
          {"dhcp_authentication", "secret"},
          {"dhcp_clientid", "01aabb"},
          {"dhcpc_vendorclass", "box"},
          {"dhcp_userclass", "abc"}},
         "vlan2",
         nullptr,
         nullptr,
         MAIN + routes + " -x 0x5a:secret -x 0x3d:01aabb -V box -x 0x4d:616263"},
        {"authentication options only when set",
         {{"wan_proto", "dhcp_auth"}, {"dhcp_userclass", "\xff\x01"}},
         "vlan2",
         nullptr,
         nullptr,
         MAIN + routes + " -x 0x4d:FF01"},
        {"client ids belong to the authenticating protocol only",
         {{"wan_proto", "dhcp"}, {"dhcp_clientid", "01aabb"}, {"dhcp_authentication", "secret"}},
         "vlan2",
         nullptr,
         nullptr,
         MAIN + routes},
        {"a second client: its own pid file and script, none of the main client's options",
         {{"wan_proto", "dhcp"},
          {"dhcpc_vendorclass", "box"},
          {"dhcpc_requestip", "10.0.0.9"},
          {"wan_hostname", "gw"}},
         "vlan3",
         "/var/run/udhcpc_tv.pid",
         "/tmp/dhcpc_tv",
         "udhcpc -i vlan3 -p /var/run/udhcpc_tv.pid -s /tmp/dhcpc_tv" + routes},
    };
    for (const Case &c : cases) {
        // A setting used by a new row must be added to this list, or it stays in the store for the
        // rows after it. lan_ifname is left out because SetUp provides it for the whole test.
        for (const char *name :
             {"wan_proto", "dhcpc_121", "lan_dhcp", "dhcpc_vendorclass", "dhcpc_requestip",
              "wan_hostname", "dhcp_authentication", "dhcp_clientid", "dhcp_userclass"})
            nvram_unset(name);
        for (const auto &[name, value] : c.settings) nvram_set(name, value);
        EXPECT_EQ(joined(udhcpc_command(c.ifname, c.pidfile, c.script)), c.argv) << c.what;
    }
}

TEST_F(DhcpcCommand, HostNameOptionStopsAt127Characters) {
    nvram_set("wan_proto", "dhcp");
    nvram_set("wan_hostname", std::string(200, 'h'));
    std::vector<std::string> argv = udhcpc_command("vlan2", nullptr, nullptr);
    // Guards the size() - 2 index below, which would wrap around on a shorter list.
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[argv.size() - 2], "-x");
    // The limit counts the prefix too: "hostname:" takes 9 characters, so 118 of the 200 remain.
    EXPECT_EQ(argv.back(), "hostname:" + std::string(127 - 9, 'h'));
}

}  // namespace
