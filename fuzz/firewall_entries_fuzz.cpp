// Port forward, one-to-one NAT, UPnP, port trigger, DMZ and remote-range settings: whatever the
// bytes, the rule file they produce holds only lines the builders write themselves. No value can
// add a line or an option: every word of a rule that begins with "-" is an option the builders
// use, and no control character or quote reaches a rule outside the fixed log prefixes. The
// remote range's CIDR blocks cover exactly the range.
//
// Input: the values of the settings below, one per line, in order; a line after them, when not
// empty, is the LAN interface setting (br0 otherwise): a LAN interface that cannot stand in a rule
// or names the WAN interface leaves the LAN's rules out whole.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "firewall/rules.h"
#include "platform/addr.h"
#include "platform/nvram.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

struct Net final : fw::NetFacts {
    std::string wan_face() override { return "eth1"; }
    std::string wan_ipaddr() override { return "203.0.113.2"; }
    std::string lan_ipaddr() override { return "192.168.1.1"; }
    std::string lan_netmask() override { return "255.255.255.0"; }
    std::string if_lists() override { return "eth0 eth1 br0"; }
    std::string sta() override { return ""; }
    bool is_bridge(const std::string &n) override { return n == "br0"; }
    bool is_vlan(const std::string &) override { return false; }
    bool if_exists(const std::string &) override { return true; }
    std::string if_addr(const std::string &) override { return ""; }
    int multicast() override { return 0; }
};

constexpr const char *kFuzzed[] = {"forward_port", "forward_spec", "forward_ip", "forward_port0",
                                   "port_trigger", "dmz_ipaddr",   "remote_ip"};

const std::set<std::string_view> kOptions = {"-A",
                                             "-I",
                                             "-p",
                                             "-m",
                                             "-s",
                                             "-d",
                                             "-i",
                                             "-o",
                                             "-j",
                                             "--dport",
                                             "--to",
                                             "--to-destination",
                                             "--to-source",
                                             "--trigger-type",
                                             "--trigger-proto",
                                             "--trigger-match",
                                             "--trigger-relate",
                                             "--state",
                                             "--tcp-flags",
                                             "--clamp-mss-to-pmtu",
                                             "--log-prefix",
                                             "--log-tcp-sequence",
                                             "--log-tcp-options",
                                             "--log-ip-options",
                                             "--reject-with",
                                             "--pkt-type",
                                             "--icmp-type"};

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    static const auto dir = std::filesystem::temp_directory_path() /
                            ("fw-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "flash");
    std::atexit([] {
        nvram_close();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    });
    nvram_use_dirs((dir / "volatile").c_str(), (dir / "flash").c_str());
    for (auto [k, v] : {std::pair{"wk_mode", "gateway"},
                        {"lan_ifname", "br0"},
                        {"wan_proto", "static"},
                        {"wan_ifname", "eth1"},
                        {"filter", "on"},
                        {"dmz_enable", "1"},
                        {"upnp_enable", "1"},
                        {"remote_management", "1"},
                        {"http_wanport", "8080"},
                        {"remote_ip_any", "0"}})
        nvram_set(k, v);
}

void check_rules(std::string_view rules) {
    while (!rules.empty()) {
        size_t nl = rules.find('\n');
        std::string_view line = rules.substr(0, nl);
        rules.remove_prefix(nl == std::string_view::npos ? rules.size() : nl + 1);
        for (char c : line) check(c >= ' ' && c < 127);
        if (line.empty() || line[0] == '*' || line[0] == ':' || line == "COMMIT") continue;
        check(line.rfind("-A ", 0) == 0 || line.rfind("-I ", 0) == 0);
        bool quoted = false;
        size_t start = 0;
        while (start < line.size()) {
            size_t end = line.find(' ', start);
            if (end == std::string_view::npos) end = line.size();
            std::string_view word = line.substr(start, end - start);
            start = end + 1;
            if (word.empty()) continue;
            // An interface option is always followed by a name, never by the next option.
            if (!quoted && (word == "-i" || word == "-o")) {
                size_t next = line.find_first_not_of(' ', start);
                check(next == start && next < line.size() && line[next] != '-');
            }
            if (word.find('"') != std::string_view::npos) {
                check(line.find("--log-prefix \"") != std::string_view::npos);
                quoted = !quoted;
                continue;
            }
            if (!quoted && word[0] == '-') check(kOptions.count(word) > 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    setup();
    std::string_view input(reinterpret_cast<const char *>(data), size);
    for (const char *name : kFuzzed) {
        size_t nl = input.find('\n');
        nvram_set(name, input.substr(0, nl));
        input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    }
    std::string_view lan = input.substr(0, input.find('\n'));
    nvram_set("lan_ifname", lan.empty() ? "br0" : lan);
    static Net net;
    fw::RuleSet rs(net);
    rs.set_verdicts(0);
    fw::compute_params(rs);
    check_rules(fw::build_rule_file(rs));

    char first[64] = "", second[64] = "";
    if (sscanf(nvram_safe_get("remote_ip"), "%63s %63s", first, second) == 2) {
        uint32_t a, b;
        if (parse_ipv4(first, a) && parse_ipv4(get_complete_ip(first, second), b)) {
            uint64_t next = a;
            for (const CidrBlock &block : range_cidr_blocks(a, b)) {
                check(block.network == next);
                next += uint64_t{1} << (32 - block.bits);
            }
            check(a > b ? next == a : next == uint64_t{b} + 1);
        }
    }
    return 0;
}
