// The DNS/DHCP server's configuration text and the DHCP forwarder's, from settings fixtures in a
// store of the test's own. Every generated configuration is also handed to the real
// `dnsmasq --test`, which only parses it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/addr.h"
#include "platform/nvram.h"
#include "platform/utils.h"
#include "services/services.h"
#include "tests/unit/test_support.h"

namespace fs = std::filesystem;

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// An ordinary first boot: LAN 192.168.1.1/24 on br0 serving DHCP from .100, WAN by DHCP.
const Settings kFirstBoot = {
    {"lan_ifname", "br0"},  {"lan_ipaddr", "192.168.1.1"},   {"lan_netmask", "255.255.255.0"},
    {"lan_proto", "dhcp"},  {"dhcp_start", "192.168.1.100"}, {"dhcp_num", "50"},
    {"dhcp_lease", "1440"}, {"dnsmasq_enable", "1"},         {"dhcpfwd_enable", "0"},
    {"dns_dnsmasq", "1"},   {"auth_dnsmasq", "1"},           {"static_leasenum", "0"},
    {"wan_proto", "dhcp"},  {"wan_ifname", "eth1"},          {"ipv6_enable", "0"},
};

// The numbers follow from kFirstBoot: 50 addresses from .100 end at 100 + 50 - 1 = .149, the lease
// time of 1440 is written in minutes, and the lease limit is the 50 of the range plus no static
// leases. The text is compared as a whole, so a line added to the generator or moved within it
// must be changed here too.
const char kFirstBootConf[] =
    "interface=br0\n"
    "resolv-file=/tmp/resolv.dnsmasq\n"
    "dhcp-leasefile=/tmp/dnsmasq.leases\n"
    "dhcp-lease-max=50\n"
    "dhcp-option=br0,3,192.168.1.1\n"
    "dhcp-authoritative\n"
    "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m\n"
    "bogus-priv\n"
    "conf-file=/etc/rfc6761.conf\n"
    "clear-on-reload\n"
    "dhcp-option=252,\"\\n\"\n"
    "cache-size=1500\n"
    "dns-forward-max=150\n";

// What the code under test logged since SetUp, in order, each entry as "tag: line".
std::vector<std::string> logged;
// The log sink is a plain function without a context argument, so it can only store into a global.
void capture(const char *tag, const char *line) {
    logged.push_back(std::string(tag) + ": " + line);
}

// Splits without the newlines. A last line that has no newline still counts, and a closing newline
// adds no empty line.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Compares whole lines, so "cache-size=300" is not found in a line "cache-size=3000".
bool has_line(const std::string &text, const std::string &line) {
    for (const auto &l : lines_of(text))
        if (l == line) return true;
    return false;
}

// rfind from position 0 can match only at the start of a line. The injection cases rest on this: a
// harmful word may remain inside a line as part of a value, but must not begin one of its own.
bool has_line_starting(const std::string &text, const std::string &prefix) {
    for (const auto &l : lines_of(text))
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// A test name from a case's description.
std::string case_name(const char *description) {
    std::string name;
    // googletest takes only letters, digits and underscores in a test name and wants each name
    // once, so two descriptions that differ only in punctuation would clash. The cast is needed
    // because isalnum is undefined for negative char values.
    for (const char *c = description; *c; c++)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

// Each test starts from the first-boot settings in a store of its own and adds what it needs.
// conf() stores the additions and generates the text from the store and the host, and
// dnsmasq_verdict() then puts that text before the real parser.
class DnsmasqConf : public TempStore {
  protected:
    // The store must exist before the settings are loaded, and the record is emptied before the
    // sink is set, so that it holds only this test's lines.
    void SetUp() override {
        TempStore::SetUp();
        logged.clear();
        qx_log_sink(capture);
        load(kFirstBoot);
    }
    // Takes the sink away first, so that nothing logged while the store is taken down lands in the
    // record.
    void TearDown() override {
        qx_log_sink(nullptr);
        TempStore::TearDown();
    }
    // Only adds or overwrites. A setting that an earlier call stored stays until it is unset,
    // which matters to tests that go through several cases in one store.
    void load(const Settings &settings) {
        for (const auto &[name, value] : settings) nvram_set(name, value);
    }
    // The settings stay in the store after the call, so a second call within a test builds on the
    // first.
    std::string conf(const Settings &settings = {}) {
        load(settings);
        return dnsmasq_config(host).text;
    }
    // What `dnsmasq --test` says of the text; "" when it accepts it. The include of the
    // special-use names points at the copy the firmware image ships.
    std::string dnsmasq_verdict(std::string text) {
        // The installed path need not exist on the machine that runs the tests, and dnsmasq reads
        // included files even when it only checks, so the line is pointed at the copy in the
        // source tree.
        const std::string include = "conf-file=/etc/rfc6761.conf\n";
        size_t at = text.find(include);
        EXPECT_NE(at, std::string::npos);
        // The expectation above does not end the function, and replace() would throw for a
        // position of npos.
        if (at != std::string::npos)
            text.replace(at, include.size(), "conf-file=" + rfc6761().string() + "\n");
        fs::path file = dir / "dnsmasq.conf", out = dir / "dnsmasq.out";
        // The temporary stream is closed at the end of this statement, so the whole text is on
        // disk before dnsmasq opens the file.
        std::ofstream(file) << text;
        int status = _evalpid({"dnsmasq", "--test", "-C", file.string()}, out.c_str(), 20, nullptr);
        if (status == 0) return "";
        std::ifstream in(out);
        std::stringstream said;
        said << in.rdbuf();
        // The status, dnsmasq's message and the full text go into one string, so a failed
        // comparison with "" shows everything needed to find the refused line.
        return "status " + std::to_string(status) + ": " + said.str() + "\n---\n" + text;
    }
    // Goes up from tests/unit/dnsmasq_test.cpp to the root of the tree: one step drops the file
    // name, the next two "unit" and "tests". Moving this file to another depth means changing the
    // number of steps.
    static fs::path rfc6761() {
        return fs::path(__FILE__).parent_path().parent_path().parent_path() /
               "rootfs/etc/rfc6761.conf";
    }

    // What the generator learns about the machine other than from the settings: eth1 is the WAN
    // side, the interfaces are eth0, eth1 and br0, and there are no upstream servers and no IPv6
    // lookup. Each test has its own copy and changes it before it generates the text.
    DnsmasqHost host{false, "eth1", "eth0 eth1 br0", {}, false, nullptr};
};

TEST_F(DnsmasqConf, FirstBootIsExactAndAccepted) {
    std::string text = conf();
    EXPECT_EQ(text, kFirstBootConf);
    EXPECT_EQ(dnsmasq_verdict(text), "");
}

struct LineCase {
    const char *name;
    // Stored over the first-boot settings, so a case names only what differs from them.
    Settings settings;
    std::vector<std::string> present;  // whole lines
    std::vector<std::string> absent;   // no line begins with these
};

// Each case adds to the first-boot settings; each result must also pass dnsmasq's own check.
const LineCase kLineCases[] = {
    {"range end carries within a wider subnet",
     {{"lan_netmask", "255.255.0.0"}, {"dhcp_num", "200"}},
     {"dhcp-range=br0,192.168.1.100,192.168.2.43,255.255.0.0,1440m", "dhcp-lease-max=200"},
     {}},
    {"range end kept inside the subnet",
     {{"dhcp_num", "200"}},
     {"dhcp-range=br0,192.168.1.100,192.168.1.254,255.255.255.0,1440m"},
     {}},
    {"multi-subnet entry served",
     {{"mdhcpd_count", "1"},
      {"mdhcpd", "eth2>On>100>50"},
      {"eth2_ipaddr", "10.1.2.1"},
      {"eth2_netmask", "255.255.255.0"}},
     {"interface=br0,eth2", "dhcp-lease-max=100", "dhcp-option=eth2,3,10.1.2.1",
      "dhcp-range=eth2,10.1.2.100,10.1.2.149,255.255.255.0,3660m"},
     {}},
    {"multi-subnet entry with its own lease time and a range past its subnet",
     {{"mdhcpd_count", "1"},
      {"mdhcpd", "eth2>On>200>100>60"},
      {"eth2_ipaddr", "10.1.2.1"},
      {"eth2_netmask", "255.255.255.0"}},
     {"dhcp-range=eth2,10.1.2.200,10.1.2.254,255.255.255.0,60m"},
     {}},
    {"multi-subnet entries without address or switched off are not served",
     {{"mdhcpd_count", "3"},
      {"mdhcpd", "eth2>On>100>50 eth3>Off>100>50 eth4>On>100>50"},
      {"eth3_ipaddr", "10.3.0.1"},
      {"eth3_netmask", "255.255.255.0"},
      {"eth4_ipaddr", "10.4.0.1"}},
     {"interface=br0", "dhcp-lease-max=50"},
     {"dhcp-range=eth", "dhcp-option=eth"}},
    {"multi-subnet list with nothing on still writes the DHCP block",
     {{"lan_proto", "static"}, {"mdhcpd_count", "1"}, {"mdhcpd", "eth2>Off>100>50"}},
     {"dhcp-leasefile=/tmp/dnsmasq.leases", "dhcp-lease-max=0"},
     {"dhcp-range=", "dhcp-option=br0,3"}},
    {"a LAN with a static protocol gets no DHCP block",
     {{"lan_proto", "static"}},
     {"interface=br0"},
     {"dhcp-range=", "dhcp-leasefile=", "dhcp-lease-max=", "dhcp-option=br0"}},
    {"forwarder without DNS encryption and nothing else listens nowhere",
     {{"dhcpfwd_enable", "1"}},
     {"interface="},
     {"dhcp-range=", "dhcp-leasefile="}},
    {"forwarder with DNS encryption still serves the LAN name",
     {{"dhcpfwd_enable", "1"}, {"dns_crypt", "1"}},
     {"interface=br0"},
     {"dhcp-range="}},
    {"first multi-subnet entry after an interface-less start gets no leading comma",
     {{"dhcpfwd_enable", "1"},
      {"mdhcpd_count", "1"},
      {"mdhcpd", "eth2>On>100>50"},
      {"eth2_ipaddr", "10.1.2.1"},
      {"eth2_netmask", "255.255.255.0"}},
     {"interface=eth2", "dhcp-range=eth2,10.1.2.100,10.1.2.149,255.255.255.0,3660m"},
     {}},
    {"a routed interface and a multi-subnet entry are two names",
     {{"dhcpfwd_enable", "1"},
      {"eth0_ipaddr", "10.5.0.1"},
      {"eth0_bridged", "0"},
      {"mdhcpd_count", "1"},
      {"mdhcpd", "eth2>On>100>50"},
      {"eth2_ipaddr", "10.1.2.1"},
      {"eth2_netmask", "255.255.255.0"}},
     {"interface=,eth0,eth2"},
     {}},
    {"listen addresses with the forwarder: the entry's address is a separate item",
     {{"pptpd_enable", "1"},
      {"dhcpfwd_enable", "1"},
      {"mdhcpd_count", "1"},
      {"mdhcpd", "eth2>On>100>50"},
      {"eth2_ipaddr", "10.1.2.1"},
      {"eth2_netmask", "255.255.255.0"}},
     {"listen-address=127.0.0.1,10.1.2.1"},
     {}},
    {"listen addresses of LAN, routed interfaces, tunnels and the user's own",
     {{"pptpd_enable", "1"},
      {"eth0_ipaddr", "10.5.0.1"},
      {"eth0_bridged", "0"},
      {"oet_tunnels", "2"},
      {"oet1_en", "1"},
      {"oet1_ipaddr", "10.7.0.1"},
      {"oet2_en", "0"},
      {"oet2_ipaddr", "10.8.0.1"},
      {"dnsmasq_addlisten", "10.9.0.1"}},
     {"listen-address=127.0.0.1,192.168.1.1,10.5.0.1,10.7.0.1,10.9.0.1"},
     {}},
    {"listen addresses leave out what is no address",
     {{"pptpd_enable", "1"},
      {"oet_tunnels", "1"},
      {"oet1_en", "1"},
      {"oet1_ipaddr", "10.7.0.x"},
      {"dnsmasq_addlisten", "br0"}},
     {"listen-address=127.0.0.1,192.168.1.1"},
     {}},
    {"interfaces: routed ones, tunnels, the user's and the VPN's",
     {{"eth0_ipaddr", "10.5.0.1"},
      {"eth0_bridged", "0"},
      {"eth1_ipaddr", "10.6.0.1"},
      {"eth1_bridged", "0"},
      {"oet_tunnels", "2"},
      {"oet1_en", "1"},
      {"oet2_en", "0"},
      {"dnsmasq_addif", "eth9"},
      {"dnsmasq_addifvpn", "tun1"}},
     {"interface=br0,eth0,oet1,eth9,tun1"},
     {}},
    {"hotspot interface with the LAN",
     {{"chilli_enable", "1"}, {"chilli_interface", "wlan0"}},
     {"interface=wlan0,br0"},
     {}},
    {"hotspot interface without the LAN, then a subnet",
     {{"hotss_enable", "1"},
      {"hotss_interface", "wlan1"},
      {"chilli_interface", "wlan0"},
      {"dhcpfwd_enable", "1"},
      {"mdhcpd_count", "1"},
      {"mdhcpd", "eth2>On>100>50"},
      {"eth2_ipaddr", "10.1.2.1"},
      {"eth2_netmask", "255.255.255.0"}},
     {"interface=wlan1,eth2"},
     {}},
    {"strict order, the optional switches and the WINS server",
     {{"dnsmasq_strict", "1"},
      {"dnssec_proxy", "1"},
      {"dnsmasq_rc", "1"},
      {"dnsmasq_no_dns_rebind", "1"},
      {"dnsmasq_add_mac", "1"},
      {"wan_wins", "192.168.1.5"}},
     {"strict-order", "proxy-dnssec", "dhcp-rapid-commit", "stop-dns-rebind", "add-mac",
      "dhcp-option=44,192.168.1.5"},
     {}},
    {"a WINS server that is no address is left out",
     {{"wan_wins", "wins.example"}},
     {},
     {"dhcp-option=44"}},
    {"user's cache size wins, the forward limit stays",
     {{"dnsmasq_options", "cache-size=300\nlog-queries\n"}},
     {"cache-size=300", "log-queries", "dns-forward-max=150"},
     {"cache-size=1500"}},
    {"cache size and forward limit from the settings",
     {{"dnsmasq_cachesize", "4000"}, {"dnsmasq_forward_max", "300"}},
     {"cache-size=4000", "dns-forward-max=300"},
     {}},
    {"malformed cache size and forward limit take the defaults",
     {{"dnsmasq_cachesize", "-1"}, {"dnsmasq_forward_max", "many"}},
     {"cache-size=1500", "dns-forward-max=150"},
     {}},
    {"user domain",
     {{"wan_domain", "home.example"}, {"wan_get_domain", "isp.example"}},
     {"domain=home.example"},
     {"domain=isp.example"}},
    {"domain from the upstream DHCP server",
     {{"wan_get_domain", "isp.example"}},
     {"domain=isp.example"},
     {}},
    {"domain from the upstream DHCP server that is no plain name",
     {{"wan_get_domain", "isp.example\nserver=/bank.example/10.6.6.6"}},
     {},
     {"domain=", "server=/bank.example/"}},
    {"upstream servers handed out when dnsmasq does no DNS",
     {{"dns_dnsmasq", "0"}},
     {"port=0", "dhcp-option=option:dns-server,192.0.2.53,198.51.100.53"},
     {"dhcp-option=option6:"}},
    {"IPv6 upstream servers with IPv6 on",
     {{"dns_dnsmasq", "0"}, {"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}},
     {"dhcp-option=option6:dns-server,[2001:db8::53]",
      "dhcp-option=option:dns-server,192.0.2.53,198.51.100.53"},
     {}},
    {"IPv6 stateless advertisements",
     {{"ipv6_enable", "1"},
      {"dnsipv6_enable", "1"},
      {"dnsipv6_rastate", "0"},
      {"dnsipv6_leasetime", "1440"},
      {"dnsipv6_range_start", "1000"},
      {"dnsipv6_range_end", "1fff"},
      {"dnsipv6_ralifetime", "1800"},
      {"dnsipv6_interfaces", "br0 eth2"}},
     {"dhcp-range=::1000,::1fff,constructor:br0,ra-names,ra-stateless,1440m",
      "ra-param=br0,10,1800",
      "dhcp-range=::1000,::1fff,constructor:eth2,ra-names,ra-stateless,1440m",
      "ra-param=eth2,10,1800", "enable-ra", "quiet-dhcp6", "quiet-ra"},
     {}},
    {"IPv6 SLAAC with infinite leases",
     {{"ipv6_enable", "1"},
      {"dnsipv6_enable", "1"},
      {"dnsipv6_rastate", "1"},
      {"dnsipv6_leasetime", "0"},
      {"dnsipv6_range_start", "100"},
      {"dnsipv6_range_end", "1ff"},
      {"dnsipv6_ralifetime", "600"},
      {"dnsipv6_interfaces", "br0"}},
     {"dhcp-range=::100,::1ff,constructor:br0,ra-names,slaac,infinite", "ra-param=br0,10,600"},
     {}},
    {"IPv6 advertisements only",
     {{"ipv6_enable", "1"},
      {"dnsipv6_enable", "1"},
      {"dnsipv6_rastate", "2"},
      {"dnsipv6_ralifetime", "600"},
      {"dnsipv6_interfaces", "br0"}},
     {"dhcp-range=::,constructor:br0,ra-only", "ra-param=br0,10,600", "enable-ra"},
     {"dhcp-range=::1"}},
    {"IPv6 advertisements off without the server switch",
     {{"ipv6_enable", "1"}, {"dnsipv6_enable", "0"}, {"dnsipv6_interfaces", "br0"}},
     {},
     {"enable-ra", "ra-param="}},
    {"redirected encrypted DNS",
     {{"dns_redirectdot", "1"}},
     {"address=/use-application-dns.net/"},
     {}},
    {"user's options after everything else",
     {{"dnsmasq_options", "address=/printer.lan/192.168.1.9"}},
     {"address=/printer.lan/192.168.1.9"},
     {}},
};

// googletest finds this through the namespace of the type and prints the description. Without it a
// failure would show the bytes of the structure.
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

// Joins the fixture with the parameter, so that every case runs as a test of its own with a fresh
// store.
class DnsmasqLines : public DnsmasqConf, public ::testing::WithParamInterface<LineCase> {};

TEST_P(DnsmasqLines, WritesTheLines) {
    const LineCase &c = GetParam();
    // One list serves all cases. When dnsmasq does no DNS, the two IPv4 servers are expected
    // together in one option and the IPv6 server in another, that one only with IPv6 on. The last
    // word is no address and must show up in neither.
    host.dns_servers = {"192.0.2.53", "2001:db8::53", "198.51.100.53", "not-an-address"};
    // The lease limit sums what is served: the LAN's 50 and a subnet's 50 give 100, and a static
    // LAN with its one entry switched off gives 0.
    std::string text = conf(c.settings);
    for (const auto &line : c.present)
        EXPECT_TRUE(has_line(text, line)) << line << "\n---\n" << text;
    for (const auto &prefix : c.absent)
        EXPECT_FALSE(has_line_starting(text, prefix)) << prefix << "\n---\n" << text;
    // A line can be right by itself and still be refused next to the others, so the whole text is
    // checked for every case.
    EXPECT_EQ(dnsmasq_verdict(text), "");
}

// The test names come from the descriptions, so a new case needs one that is still unique after
// case_name.
INSTANTIATE_TEST_SUITE_P(Cases, DnsmasqLines, ::testing::ValuesIn(kLineCases),
                         [](const auto &info) { return case_name(info.param.name); });

TEST_F(DnsmasqConf, LineOrderFollowsTheFile) {
    host.dns_servers = {"192.0.2.53"};
    // Switches on one thing from nearly every part of the generator, so that a moved block shows.
    // The static lease adds one to the limit, 50 + 1 = 51, and its fourth field, 60, becomes
    // "60m".
    std::string text = conf({{"dns_dnsmasq", "0"},
                             {"wan_domain", "lan"},
                             {"dnsmasq_strict", "1"},
                             {"wan_wins", "192.168.1.5"},
                             {"static_leasenum", "1"},
                             {"static_leases", "00:11:22:33:44:55=pc=192.168.1.50=60"},
                             {"dnsmasq_add_mac", "1"},
                             {"dnsmasq_options", "log-dhcp"}});
    // The last line has no newline: the user's text is appended as it was given, after everything
    // else.
    EXPECT_EQ(text,
              "interface=br0\n"
              "resolv-file=/tmp/resolv.dnsmasq\n"
              "strict-order\n"
              "domain=lan\n"
              "dhcp-leasefile=/tmp/dnsmasq.leases\n"
              "dhcp-lease-max=51\n"
              "dhcp-option=br0,3,192.168.1.1\n"
              "dhcp-option=44,192.168.1.5\n"
              "port=0\n"
              "dhcp-option=option:dns-server,192.0.2.53\n"
              "dhcp-authoritative\n"
              "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m\n"
              "dhcp-host=00:11:22:33:44:55,pc,192.168.1.50,60m\n"
              "bogus-priv\n"
              "conf-file=/etc/rfc6761.conf\n"
              "clear-on-reload\n"
              "add-mac\n"
              "dhcp-option=252,\"\\n\"\n"
              "cache-size=1500\n"
              "dns-forward-max=150\n"
              "log-dhcp");
    EXPECT_EQ(dnsmasq_verdict(text), "");
}

TEST_F(DnsmasqConf, ListenAddressesWithIpv6) {
    // Stands in for the machine's interfaces: the LAN bridge and eth2 have an IPv6 address, and
    // any other name yields an empty string.
    host.ipv6_of = [](const std::string &ifname) {
        return ifname == "br0" ? std::string("fd00::1") : ifname == "eth2" ? "fd02::1" : "";
    };
    std::string text = conf({{"pptpd_enable", "1"},
                             {"ipv6_enable", "1"},
                             {"mdhcpd_count", "1"},
                             {"mdhcpd", "eth2>On>100>50"},
                             {"eth2_ipaddr", "10.1.2.1"},
                             {"eth2_netmask", "255.255.255.0"}});
    // With pptpd_enable on, the file begins with listen-address instead of interface. Each
    // interface contributes its IPv4 address and then its IPv6 address, the LAN before the subnet.
    EXPECT_EQ(lines_of(text)[0], "listen-address=127.0.0.1,192.168.1.1,fd00::1,10.1.2.1,fd02::1");
    EXPECT_EQ(dnsmasq_verdict(text), "");
}

TEST_F(DnsmasqConf, RoutedInterfacesExcludeWanLanBridgedAndTunnels) {
    host.iflist = "eth0 eth1 eth2 eth3 oet1 br0";
    host.wan_face = "eth1";
    std::string text = conf({{"eth0_ipaddr", "10.0.0.1"},
                             {"eth0_bridged", "0"},
                             {"eth1_ipaddr", "10.1.0.1"},
                             {"eth1_bridged", "0"},
                             {"eth2_ipaddr", "10.2.0.1"},  // bridged by default
                             {"eth3_ipaddr", "0.0.0.0"},
                             {"eth3_bridged", "0"},
                             {"oet1_ipaddr", "10.4.0.1"},
                             {"oet1_bridged", "0"},
                             {"br0_ipaddr", "192.168.1.1"},
                             {"br0_bridged", "0"}});
    // An exact comparison, so it also shows that br0 is not named twice.
    EXPECT_EQ(lines_of(text)[0], "interface=br0,eth0");
}

TEST_F(DnsmasqConf, StaticLeaseTimes) {
    // The fourth field is the lease time in minutes. 0, "static", "infinite", an empty field and a
    // missing one all mean a lease without end, and only a real number such as 90 is written with
    // the minutes suffix.
    std::string text = conf(
        {{"static_leasenum", "6"},
         {"static_leases",
          "00:00:00:00:00:01=a=192.168.1.11=0 00:00:00:00:00:02=b=192.168.1.12=static "
          "00:00:00:00:00:03=c=192.168.1.13=infinite 00:00:00:00:00:04=d=192.168.1.14 "
          "00:00:00:00:00:05=e=192.168.1.15= 00:00:00:00:00:06=f=192.168.1.16=90"}});
    for (const char *line : {"dhcp-host=00:00:00:00:00:01,a,192.168.1.11,infinite",
                             "dhcp-host=00:00:00:00:00:02,b,192.168.1.12,infinite",
                             "dhcp-host=00:00:00:00:00:03,c,192.168.1.13,infinite",
                             "dhcp-host=00:00:00:00:00:04,d,192.168.1.14,infinite",
                             "dhcp-host=00:00:00:00:00:05,e,192.168.1.15,infinite",
                             "dhcp-host=00:00:00:00:00:06,f,192.168.1.16,90m"})
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
    // The 50 addresses of the range and the six static leases.
    EXPECT_TRUE(has_line(text, "dhcp-lease-max=56"));
    EXPECT_EQ(dnsmasq_verdict(text), "");
}

TEST_F(DnsmasqConf, StaticLeasesCountedByTheirNumberAndReturnedForTheHostTable) {
    // Three entries stand in the list but the count says two, and the second has no address field.
    // So only the first is usable.
    load({{"static_leasenum", "2"},
          {"static_leases",
           "00:00:00:00:00:01=a=192.168.1.11 00:00:00:00:00:02=b "
           "00:00:00:00:00:03=c=192.168.1.13"}});
    DnsmasqConfig c = dnsmasq_config(host);
    // Ends the test on a wrong size, because the lines below read the first element.
    ASSERT_EQ(c.leases.size(), 1u)
        << "the second entry has no address, the third is past the count";
    EXPECT_EQ(c.leases[0].name, "a");
    EXPECT_EQ(c.leases[0].ip, "192.168.1.11");
    EXPECT_FALSE(has_line_starting(c.text, "dhcp-host=00:00:00:00:00:03"));
}

// Values that would add lines, or that dnsmasq refuses, from settings and from peers: the file
// keeps its shape and dnsmasq still accepts it.
struct BadCase {
    const char *name;
    // Stored over the first-boot settings, so everything around the bad value is well formed.
    Settings settings;
    std::vector<std::string> absent;  // no line begins with these
};

const BadCase kBadCases[] = {
    {"static lease name with a new line",
     {{"static_leasenum", "1"},
      {"static_leases", "00:11:22:33:44:55=pc\nserver=/x/1.2.3.4=192.168.1.50"}},
     {"server=/x/", "dhcp-host="}},
    {"static lease name with shell characters",
     {{"static_leasenum", "1"}, {"static_leases", "00:11:22:33:44:55=$(reboot);x=192.168.1.50"}},
     {"dhcp-host="}},
    {"static lease with a malformed MAC or address",
     {{"static_leasenum", "2"},
      {"static_leases", "zz:11:22:33:44:55=pc=192.168.1.50 00:11:22:33:44:55=pc=192.168.1.5x"}},
     {"dhcp-host="}},
    {"static lease with a lease time that is no number",
     {{"static_leasenum", "1"}, {"static_leases", "00:11:22:33:44:55=pc=192.168.1.50=-5"}},
     {"dhcp-host=00:11:22:33:44:55,pc,192.168.1.50,"}},
    {"carriage return and new line in the LAN interface name",
     {{"lan_ifname", "br0\r\nserver=/x/1.2.3.4"}},
     {"server=/x/"}},
    {"new line in the user's domain", {{"wan_domain", "lan\nserver=/x/1.2.3.4"}}, {"server=/x/"}},
    {"new line in an extra interface setting",
     {{"dnsmasq_addif", "eth9\naddress=/#/1.2.3.4"}},
     {"address=/#/"}},
    {"new line in the IPv6 interfaces and numbers",
     {{"ipv6_enable", "1"},
      {"dnsipv6_enable", "1"},
      {"dnsipv6_interfaces", "br0\naddress=/#/1.2.3.4"},
      {"dnsipv6_ralifetime", "x\nport=0"},
      {"dnsipv6_leasetime", "ten"},
      {"dnsipv6_range_start", "zz"}},
     {"address=/#/", "port=0"}},
    {"empty dhcp_start", {{"dhcp_start", ""}}, {"dhcp-range="}},
    {"dhcp_start a last octet only", {{"dhcp_start", "100"}}, {"dhcp-range="}},
    {"dhcp_start with trailing text", {{"dhcp_start", "192.168.1.100,evil"}}, {"dhcp-range="}},
    {"dhcp_start is the subnet's broadcast address",
     {{"dhcp_start", "192.168.1.255"}},
     {"dhcp-range="}},
    {"dhcp_num empty", {{"dhcp_num", ""}}, {"dhcp-range="}},
    {"dhcp_num zero", {{"dhcp_num", "0"}}, {"dhcp-range="}},
    {"dhcp_num negative", {{"dhcp_num", "-5"}}, {"dhcp-range=", "dhcp-lease-max=-"}},
    {"dhcp_num huge", {{"dhcp_num", "99999999999"}}, {}},
    {"dhcp_lease no number", {{"dhcp_lease", "1 day"}}, {}},
    {"multi-subnet entry with malformed numbers",
     {{"mdhcpd_count", "2"},
      {"mdhcpd", "eth2>On>x>50 eth3>On>300>50"},
      {"eth2_ipaddr", "10.1.2.1"},
      {"eth2_netmask", "255.255.255.0"},
      {"eth3_ipaddr", "10.1.3.1"},
      {"eth3_netmask", "255.255.255.0"}},
     {"dhcp-range=eth"}},
    {"multi-subnet entry whose start lies outside a small subnet",
     {{"mdhcpd_count", "1"},
      {"mdhcpd", "eth2>On>10>5"},
      {"eth2_ipaddr", "10.1.2.129"},
      {"eth2_netmask", "255.255.255.128"}},
     {"dhcp-range=eth2"}},
    {"multi-subnet interface with a malformed address",
     {{"mdhcpd_count", "1"},
      {"mdhcpd", "eth2>On>100>50"},
      {"eth2_ipaddr", "10.1.2.1\nport=0"},
      {"eth2_netmask", "255.255.255.0"}},
     {"dhcp-range=eth2", "dhcp-option=eth2", "port=0"}},
    {"huge multi-subnet count", {{"mdhcpd_count", "2000000000"}, {"mdhcpd", "eth2>On>100>50"}}, {}},
    {"upstream peer DNS servers that are no addresses",
     {{"dns_dnsmasq", "0"}},
     {"dhcp-option=option:dns-server"}},
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

// A class of its own, because a parameterised fixture is tied to one parameter type.
class DnsmasqBadInput : public DnsmasqConf, public ::testing::WithParamInterface<BadCase> {};

TEST_P(DnsmasqBadInput, KeepsTheFileWhole) {
    const BadCase &c = GetParam();
    // Every case also gets upstream servers that are not addresses, the first with a line of its
    // own hidden behind a newline. They matter most in the case that hands the upstream servers
    // out: with no valid address left, the whole option must be missing.
    host.dns_servers = {"1.2.3.4\nserver=/y/5.6.7.8", "host.example"};
    std::string text = conf(c.settings);
    for (const auto &prefix : c.absent)
        EXPECT_FALSE(has_line_starting(text, prefix)) << prefix << "\n---\n" << text;
    // Holds for every case, whatever settings it brings, since the bad server comes from the host
    // and not from the table.
    EXPECT_FALSE(has_line_starting(text, "server=/y/")) << text;
    EXPECT_EQ(dnsmasq_verdict(text), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DnsmasqBadInput, ::testing::ValuesIn(kBadCases),
                         [](const auto &info) { return case_name(info.param.name); });

// A value dnsmasq would refuse, so that it refused the whole file (the LAN left without DNS and
// DHCP): only that value is left out, the rest is served, and the log names the setting.
struct RefusedCase {
    // Becomes the test's name through case_name, and is what PrintTo shows.
    const char *name;
    Settings settings;
    std::vector<std::string> present;  // whole lines
    std::vector<std::string> absent;   // no line begins with these
    // Compared as a whole, so a missing message, an extra one or a change of order fails the case.
    std::vector<std::string> logged;   // every line logged, in order
};

// A DNS label may have at most 63 bytes, so this is the shortest one that is too long. It must
// stand before the table, which uses it while the globals are being initialised in order.
const std::string kLabel64(64, 'a');

const RefusedCase kRefusedCases[] = {
    {"user domain with a quote",
     {{"wan_domain", "lan\"x"}},
     {"interface=br0"},
     {"domain="},
     {"dnsmasq: wan_domain is not a domain name: no domain served"}},
    {"user domain of 5,000 bytes",
     {{"wan_domain", std::string(5000, 'a')}},
     {"dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m"},
     {"domain="},
     {"dnsmasq: wan_domain is not a domain name: no domain served"}},
    {"user domain with a label dnsmasq finds too long",
     {{"wan_domain", "home." + kLabel64}},
     {},
     {"domain="},
     {"dnsmasq: wan_domain is not a domain name: no domain served"}},
    {"upstream domain with a label dnsmasq finds too long",
     {{"wan_get_domain", kLabel64 + ".example"}},
     {},
     {"domain="},
     {"dnsmasq: ignoring the domain from the upstream DHCP server: not a plain name"}},
    {"extra interface lists with blanks, punctuation and quotes",
     {{"dnsmasq_addif", "eth9 x;y,eth8"}, {"dnsmasq_addifvpn", "tun1,\"vpn\",tap*"}},
     {"interface=br0,eth9,eth8,tun1,tap*"},
     {},
     {"dnsmasq: dnsmasq_addif: a word that is not an interface name left out",
      "dnsmasq: dnsmasq_addifvpn: a word that is not an interface name left out"}},
    {"hotspot interface with a quote",
     {{"chilli_enable", "1"}, {"chilli_interface", "wl\"0"}},
     {"interface=br0"},
     {},
     {"dnsmasq: chilli_interface is not an interface name: the hotspot is not served"}},
    {"LAN interface name with a blank",
     {{"lan_ifname", "br0 x"}},
     {"interface=br0", "dhcp-option=br0,3,192.168.1.1",
      "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m"},
     {},
     {"dnsmasq: lan_ifname is not an interface name, serving br0"}},
    {"multi-subnet entry on an interface name dnsmasq cannot take",
     {{"mdhcpd_count", "2"},
      {"mdhcpd", "e\"2>On>100>50 eth3>On>100>50"},
      {"e\"2_ipaddr", "10.1.2.1"},
      {"e\"2_netmask", "255.255.255.0"},
      {"eth3_ipaddr", "10.1.3.1"},
      {"eth3_netmask", "255.255.255.0"}},
     {"interface=br0,eth3", "dhcp-range=eth3,10.1.3.100,10.1.3.149,255.255.255.0,3660m"},
     {"dhcp-range=e\"", "dhcp-option=e\""},
     {"dnsmasq: mdhcpd: an entry whose interface is not an interface name left out"}},
    {"static lease name with a label dnsmasq finds too long",
     {{"static_leasenum", "2"},
      {"static_leases",
       "00:11:22:33:44:55=" + kLabel64 + "=192.168.1.50 00:11:22:33:44:66=tv=192.168.1.51"}},
     {"dhcp-host=00:11:22:33:44:66,tv,192.168.1.51,infinite"},
     {"dhcp-host=00:11:22:33:44:55"},
     {"dnsmasq: a static lease left out: malformed MAC, name or address"}},
    {"LAN address that is the subnet's broadcast address",
     {{"lan_ipaddr", "192.168.1.255"}},
     {"dhcp-option=br0,3,192.168.1.1"},
     {},
     {"dnsmasq: lan_ipaddr is not a host address of the LAN, using the factory 192.168.1.1"}},
    {"LAN netmask 0.0.0.0",
     {{"lan_netmask", "0.0.0.0"}},
     {"dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m"},
     {},
     {"dnsmasq: lan_netmask is not a usable LAN netmask, using the factory 255.255.255.0"}},
    {"lease script the image lacks",
     {{"dhcpd_usenvram", "1"}},
     {"dhcp-leasefile=/tmp/dnsmasq.leases"},
     {"dhcp-script=", "leasefile-ro"},
     {"dnsmasq: dhcpd_usenvram: /etc/lease_update.sh is missing, leases kept in "
      "/tmp/dnsmasq.leases"}},
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class DnsmasqRefusedValues : public DnsmasqConf,
                             public ::testing::WithParamInterface<RefusedCase> {};

// Checks both sides of the rule: the bad value is gone and reported, and the lines that do not
// depend on it are still there.
TEST_P(DnsmasqRefusedValues, LeavesOutOnlyThatValue) {
    const RefusedCase &c = GetParam();
    std::string text = conf(c.settings);
    for (const auto &line : c.present)
        EXPECT_TRUE(has_line(text, line)) << line << "\n---\n" << text;
    for (const auto &prefix : c.absent)
        EXPECT_FALSE(has_line_starting(text, prefix)) << prefix << "\n---\n" << text;
    // Compared before dnsmasq is run, so the record holds only what loading the settings and
    // generating the text have logged.
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(dnsmasq_verdict(text), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DnsmasqRefusedValues, ::testing::ValuesIn(kRefusedCases),
                         [](const auto &info) { return case_name(info.param.name); });

// dnsmasq refuses the whole file for a line over 1,024 characters: a long list of interfaces
// or listen addresses goes on as further lines of the same option, every item kept.
TEST_F(DnsmasqConf, LongListenListsGoOnAsLinesOfTheSameOption) {
    // The store is not emptied between the two cases, so the long interface list is still set
    // during the second. That does no harm, as only the lines of the case's own option are
    // collected.
    struct Case {
        Settings settings;  // the last one gets the long list
        std::string option;
        std::vector<std::string> want;  // the items before the list's
    } cases[] = {
        {{{"dnsmasq_addif", ""}}, "interface=", {"br0"}},
        {{{"pptpd_enable", "1"}, {"dnsmasq_addlisten", ""}},
         "listen-address=",
         {"127.0.0.1", "192.168.1.1"}},
    };
    for (Case &c : cases) {
        // One option takes interface names and the other addresses, and the items must be valid
        // for theirs, or the generator would leave them out.
        bool names = c.option == "interface=";
        std::string list;
        for (uint32_t i = 0; i < 400; i++) {
            std::string item = names ? "vlan" + std::to_string(i) : ipv4_text(0x0a000001 + i);
            list += (i ? "," : "") + item;
            c.want.push_back(item);
        }
        // Fills the last setting of the case, so in the table that one must be the list.
        c.settings.back().second = list;
        std::string text = conf(c.settings);
        std::vector<std::string> got;
        for (const auto &line : lines_of(text)) {
            // Checks every line of the file, not just those of the option. The newline is not
            // counted, as lines_of has removed it.
            EXPECT_LE(line.size(), 1024u) << line;
            if (line.rfind(c.option, 0) != 0) continue;
            std::stringstream items(line.substr(c.option.size()));
            // Puts the items of all lines of the option back into one list. Comparing it with the
            // expected one shows that no item was lost, repeated or moved at a line break, and a
            // stray comma at the start of a line would show as an empty item.
            for (std::string item; std::getline(items, item, ',');) got.push_back(item);
        }
        EXPECT_EQ(got, c.want) << text;
        EXPECT_EQ(dnsmasq_verdict(text), "");
    }
}

TEST_F(DnsmasqConf, LeaseScriptNamedWhenTheImageHasIt) {
    // The counterpart of the refused case above: the same setting, but now the host says that the
    // script is there. The leases are then left to the script, so no lease file may be named and
    // nothing is logged.
    host.lease_script = true;
    std::string text = conf({{"dhcpd_usenvram", "1"}});
    EXPECT_TRUE(has_line(text, "leasefile-ro")) << text;
    EXPECT_TRUE(has_line(text, "dhcp-script=/etc/lease_update.sh")) << text;
    EXPECT_FALSE(has_line_starting(text, "dhcp-leasefile=")) << text;
    EXPECT_TRUE(logged.empty());
}

TEST_F(DnsmasqConf, SecondStartLeavesOutTheUsersLines) {
    // Both lines would show if they were used: the first replaces the default cache size, the
    // second is no option of dnsmasq.
    load({{"dnsmasq_options", "cache-size=300\nno-such-option"}});
    // The second argument leaves the user's lines out. The text is then the plain first-boot one,
    // with the cache size back at 1500, so the user's value no longer holds back the default
    // either.
    std::string text = dnsmasq_config(host, false).text;
    EXPECT_EQ(text, kFirstBootConf);
}

TEST_F(DnsmasqConf, DroppedValuesAreLogged) {
    // Only the log is of interest here, so the text is dropped.
    conf({{"dhcp_start", "garbage"}, {"wan_get_domain", "a b"}});
    // Ends the test on a wrong count, since the entries are read by index below. Their order is
    // that of the text: the domain is handled before the DHCP range.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0],
              "dnsmasq: ignoring the domain from the upstream DHCP server: not a plain name");
    EXPECT_EQ(logged[1], "dnsmasq: no DHCP range on br0: dhcp_start or dhcp_num is malformed");
}

TEST_F(DnsmasqConf, LeaseFileOnJffs) {
    host.jffs_leases = true;
    EXPECT_TRUE(has_line(conf(), "dhcp-leasefile=/jffs/dnsmasq.leases"));
}

TEST_F(DnsmasqConf, ClientBridgeServesNoLanDhcp) {
    // The settings still ask for DHCP on the LAN, so it is this flag alone that takes the DHCP
    // lines away. DNS goes on being served, which is why the interface line is expected to stay.
    host.client_bridge = true;
    std::string text = conf();
    for (const char *prefix :
         {"dhcp-range=", "dhcp-leasefile=", "dhcp-lease-max=", "dhcp-option=br0"})
        EXPECT_FALSE(has_line_starting(text, prefix)) << text;
    EXPECT_TRUE(has_line(text, "interface=br0"));
}

TEST_F(DnsmasqConf, MultiSubnetEntries) {
    // Entries are separated by blanks and their fields by ">": interface, state, start, count and
    // an optional lease time. The third entry is well formed, so only the count of 2 can keep it
    // out.
    load({{"mdhcpd_count", "2"}, {"mdhcpd", "eth2>On>100>50 eth3>fwd>10>20>120 eth4>On>1>1"}});
    std::vector<MdhcpdEntry> e = mdhcpd_entries();
    // The entries are read by index below, so a wrong size has to end the test here.
    ASSERT_EQ(e.size(), 2u) << "only the counted entries";
    EXPECT_EQ(e[0].ifname, "eth2");
    EXPECT_EQ(e[0].state, "On");
    EXPECT_EQ(e[0].start, "100");
    EXPECT_EQ(e[0].count, "50");
    EXPECT_EQ(e[0].lease, "3660") << "absent lease time";
    EXPECT_EQ(e[1].state, "fwd");
    EXPECT_EQ(e[1].lease, "120");
    // The list itself is still set. Without the count no entry of it is used.
    nvram_unset("mdhcpd_count");
    EXPECT_TRUE(mdhcpd_entries().empty());
}

// ---- the DHCP forwarder ----------------------------------------------------------------------

const char kFwdHeader[] =
    "user\t\troot\ngroup\t\troot\nchroot\t\t/var/run/dhcp-fwd\nlogfile\t\t/tmp/dhcp-fwd.log\n"
    "loglevel\t1\npidfile\t\t/var/run/dhcp-fwd.pid\nulimit core\t0\nulimit stack\t64K\n"
    "ulimit data\t32K\nulimit rss\t200K\nulimit nproc\t0\nulimit nofile\t0\nulimit as\t0\n";

TEST_F(DnsmasqConf, ForwarderForLanAndSubnets) {
    // eth2 has the state "fwd" and is forwarded. eth3 is "On", which means that dnsmasq serves it,
    // so the forwarder must not mention it.
    load({{"dhcpfwd_enable", "1"},
          {"dhcpfwd_ip", "10.0.0.2"},
          {"mdhcpd_count", "2"},
          {"mdhcpd", "eth2>fwd>100>50 eth3>On>100>50"}});
    // The LAN and the forwarded subnet get "true false" and the WAN side, eth1, the reverse. The
    // WAN side has no name line, and the server comes last.
    EXPECT_EQ(dhcpfwd_config(""), std::string(kFwdHeader) +
                                      "if\tbr0\ttrue\tfalse\ttrue\n"
                                      "if\teth2\ttrue\tfalse\ttrue\n"
                                      "if\teth1\tfalse\ttrue\ttrue\n"
                                      "name\tbr0\tws-c\n"
                                      "name\teth2\tws-c\n"
                                      "server\tip\t10.0.0.2\n");
}

TEST_F(DnsmasqConf, ForwarderServerSide) {
    struct Case {
        Settings settings;
        // The first is the argument passed to dhcpfwd_config, the second the one interface line
        // that differs between the cases.
        std::string sta, line;
    };
    // With the protocol "dhcp" the server side is the WAN interface of the first-boot settings,
    // the tunnelling protocols use ppp0, and a name passed as the argument is used in the static
    // case. dhcpfwd_ifname goes before all that: the last case would otherwise give ppp0.
    const Case cases[] = {
        {{{"wan_proto", "dhcp"}}, "", "if\teth1\tfalse\ttrue\ttrue\n"},
        {{{"wan_proto", "static"}}, "wlan0", "if\twlan0\tfalse\ttrue\ttrue\n"},
        {{{"wan_proto", "pppoe"}}, "", "if\tppp0\tfalse\ttrue\ttrue\n"},
        {{{"wan_proto", "pptp"}}, "", "if\tppp0\tfalse\ttrue\ttrue\n"},
        {{{"wan_proto", "pppoe_dual"}}, "", "if\tppp0\tfalse\ttrue\ttrue\n"},
        {{{"wan_proto", "l2tp"}}, "", "if\tppp0\tfalse\ttrue\ttrue\n"},
        {{{"wan_proto", "heartbeat"}}, "", "if\tppp0\tfalse\ttrue\ttrue\n"},
        {{{"wan_proto", "pppoe"}, {"dhcpfwd_ifname", "vlan3"}},
         "",
         "if\tvlan3\tfalse\ttrue\ttrue\n"},
    };
    for (const auto &c : cases) {
        // load() cannot remove a setting, so this keeps a forced interface from reaching a later
        // case, whatever their order.
        nvram_unset("dhcpfwd_ifname");
        load(c.settings);
        load({{"dhcpfwd_enable", "1"}, {"dhcpfwd_ip", "10.0.0.2"}});
        std::string text = dhcpfwd_config(c.sta);
        // Skips the fixed header, so only the interface, name and server lines are compared.
        // sizeof counts the closing null of the array as well, hence the - 1.
        EXPECT_EQ(text.substr(sizeof kFwdHeader - 1), "if\tbr0\ttrue\tfalse\ttrue\n" + c.line +
                                                          "name\tbr0\tws-c\nserver\tip\t10.0.0.2\n")
            << c.settings[0].second;
    }
}

TEST_F(DnsmasqConf, ForwarderValuesStayOnTheirLines) {
    // Tabs separate the fields of this file and newlines its entries, so both values carry what
    // would be a complete entry of their own if they were written as they are.
    load({{"dhcpfwd_enable", "1"},
          {"dhcpfwd_ip", "10.0.0.2\nserver\tip\t6.6.6.6"},
          {"lan_ifname", "br0\nif\tevil"}});
    std::string text = dhcpfwd_config("");
    // The test asks only that no such entry appears. What is written in place of the bad values is
    // left open.
    EXPECT_FALSE(has_line(text, "server\tip\t6.6.6.6")) << text;
    EXPECT_FALSE(has_line_starting(text, "if\tevil")) << text;
}

}  // namespace
