// The udhcpc event environment: the input is a list of NAME=VALUE entries separated by NUL
// bytes, as a process environment is laid out. Whatever the peer sent, every value that is kept
// must be of its variable's form, so it can go into a setting, a command line or a file line.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "platform/addr.h"
#include "platform/net.h"
#include "platform/utils.h"
#include "wan/dhcp_env.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

bool no_control(const std::string &value) {
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    std::map<std::string, std::string> env;
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    while (!rest.empty()) {
        size_t end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        size_t eq = entry.find('=');
        if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    LeaseCheck c = read_lease([&](const char *name) -> const char * {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    const DhcpLease &l = c.lease;
    for (const auto *v : {&l.interface, &l.ip, &l.subnet, &l.router, &l.dns, &l.domain, &l.lease})
        if (*v) check(no_control(**v) && (*v)->size() <= LEASE_VALUE_MAX);
    if (l.interface) check(valid_ifname(*l.interface));
    if (l.ip) check(sv_valid_ipaddr(*l.ip));
    if (l.subnet) check(sv_valid_netmask(*l.subnet));
    if (l.router) check(sv_valid_ipaddr(*l.router));
    if (l.domain) check(plain_domain(*l.domain));
    if (l.lease) check(sv_valid_range(*l.lease, 0, 4294967295L));
    if (l.dns) {
        auto words = split_words(*l.dns);
        check(words.size() <= LEASE_DNS_MAX);
        std::string joined;
        for (auto w : words) {
            check(sv_valid_ipaddr(w));
            strspcattach(joined, w);
        }
        check(joined == *l.dns);
    }
    // A variable the client did not set is never reported, nor is one that was kept whole.
    for (const LeaseProblem &p : c.problems) check(env.count(p.variable) == 1);
    return 0;
}
