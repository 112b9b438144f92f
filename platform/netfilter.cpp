// The kernel's packet-filter extensions, asked for through the iptables socket options.
#include "platform/netfilter.h"

#include <netinet/in.h>  // before the kernel's netfilter header, which needs it first

#include <linux/netfilter_ipv4/ip_tables.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/effects.h"
#include "platform/utils.h"

bool nf_request_extension(std::string_view name, bool target) {
    xt_get_revision rev{};
    if (name.empty() || name.size() >= sizeof rev.name) return false;
    if (preview_on()) {
        preview_record("module", "request ipt_%.*s", int(name.size()), name.data());
        return false;
    }
    std::memcpy(rev.name, name.data(), name.size());
    rev.revision = 0;
    // The raw socket is only the handle of the netfilter socket options; nothing is sent on it.
    unique_fd s(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    if (!s) return false;
    socklen_t len = sizeof rev;
    int option = target ? IPT_SO_GET_REVISION_TARGET : IPT_SO_GET_REVISION_MATCH;
    // The answer is the highest revision when revision 0 is supported; ENOENT when the kernel
    // has no such extension (and no module of it).
    return getsockopt(s.get(), IPPROTO_IP, option, &rev, &len) >= 0 || errno == EPROTONOSUPPORT;
}
