// Checks of the udhcpc event environment.
#include "wan/dhcp_env.h"

#include <cctype>
#include <cstdlib>

#include "platform/addr.h"
#include "platform/net.h"
#include "platform/utils.h"

namespace {

using Check = bool (*)(std::string_view);

bool check_interface(std::string_view v) { return valid_ifname(v); }
bool check_address(std::string_view v) { return sv_valid_ipaddr(v); }
bool check_netmask(std::string_view v) { return sv_valid_netmask(v); }
bool check_lease(std::string_view v) { return sv_valid_range(v, 0, 4294967295L); }

// Variables that hold exactly one value of a fixed form.
struct SingleValue {
    const char *name;
    std::optional<std::string> DhcpLease::*field;
    Check check;
    const char *reason;
};
constexpr SingleValue SINGLE_VALUES[] = {
    {"interface", &DhcpLease::interface, check_interface, "not an interface name"},
    {"ip", &DhcpLease::ip, check_address, "not an IPv4 address"},
    {"subnet", &DhcpLease::subnet, check_netmask, "not a netmask"},
    {"domain", &DhcpLease::domain, plain_domain, "not a plain domain name"},
    {"lease", &DhcpLease::lease, check_lease, "not a number of seconds"},
};

constexpr std::string_view LIST_BLANKS = " \t";

}  // namespace

bool plain_domain(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
    return true;
}

LeaseCheck read_lease(const std::function<const char *(const char *name)> &get) {
    LeaseCheck out;
    auto problem = [&](const char *name, const char *reason) {
        out.problems.push_back({name, reason});
    };
    // The raw text of a variable, or nullopt when unset or too long to be anything we use.
    auto raw = [&](const char *name) -> std::optional<std::string> {
        const char *value = get(name);
        if (!value) return std::nullopt;
        std::string text(value);
        if (text.size() > LEASE_VALUE_MAX) {
            problem(name, "too long");
            return std::nullopt;
        }
        chomp(text);
        return text;
    };

    for (const SingleValue &v : SINGLE_VALUES) {
        std::optional<std::string> text = raw(v.name);
        if (!text) continue;
        if (v.check(*text))
            out.lease.*v.field = std::move(*text);
        else
            problem(v.name, v.reason);
    }

    // Several routers come blank-separated; the WAN has one gateway.
    if (std::optional<std::string> text = raw("router")) {
        std::vector<std::string_view> words = split_words(*text, LIST_BLANKS);
        if (!words.empty() && sv_valid_ipaddr(words[0])) {
            out.lease.router = std::string(words[0]);
            if (words.size() > 1) problem("router", "more than one router, the first one kept");
        } else {
            problem("router", "not an IPv4 address");
        }
    }

    if (std::optional<std::string> text = raw("dns")) {
        std::string kept;
        size_t count = 0;
        bool dropped = false, cut = false;
        for (std::string_view word : split_words(*text, LIST_BLANKS)) {
            if (!sv_valid_ipaddr(word)) {
                dropped = true;
            } else if (count == LEASE_DNS_MAX) {
                cut = true;
            } else {
                strspcattach(kept, word);
                count++;
            }
        }
        if (dropped) problem("dns", "words that are not IPv4 addresses dropped");
        if (cut) problem("dns", "more servers than are kept, the list cut");
        // An empty list is a value too: the server names no DNS server.
        if (!dropped || count) out.lease.dns = std::move(kept);
    }
    return out;
}

LeaseCheck read_lease_env() {
    return read_lease([](const char *name) -> const char * { return std::getenv(name); });
}
