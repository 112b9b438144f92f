// The kernel's packet-filter extensions, asked for through the iptables socket options.
#include "platform/netfilter.h"

#include <netinet/in.h>  // before the kernel's netfilter header, which needs it first

#include <linux/netfilter_ipv4/ip_tables.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/effects.h"
#include "platform/utils.h"

bool nf_request_extension(std::string_view name, bool target, bool ipv6) {
    xt_get_revision rev{};
    if (name.empty() || name.size() >= sizeof rev.name) return false;
    if (preview_on()) {
        preview_record("module", "request %s_%.*s", ipv6 ? "ip6t" : "ipt", int(name.size()),
                       name.data());
        return false;
    }
    std::memcpy(rev.name, name.data(), name.size());
    rev.revision = 0;
    // The raw socket is only the handle of the netfilter socket options; nothing is sent on it.
    unique_fd s(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    if (!s) return false;
    socklen_t len = sizeof rev;
    int level = ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
    int option = ipv6 ? (target ? IP6T_SO_GET_REVISION_TARGET : IP6T_SO_GET_REVISION_MATCH)
                      : (target ? IPT_SO_GET_REVISION_TARGET : IPT_SO_GET_REVISION_MATCH);
    // The answer is the highest revision when revision 0 is supported; ENOENT when the kernel
    // has no such extension (and no module of it).
    return getsockopt(s.get(), level, option, &rev, &len) >= 0 || errno == EPROTONOSUPPORT;
}

int nf_table_entries(const char *table) {
    unique_fd s(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    if (!s) return -1;
    ipt_getinfo info{};
    std::strncpy(info.name, table, sizeof info.name - 1);
    socklen_t size = sizeof info;
    if (getsockopt(s.get(), IPPROTO_IP, IPT_SO_GET_INFO, &info, &size) != 0) return -1;
    return static_cast<int>(info.num_entries);
}
