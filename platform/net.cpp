// Interfaces, addresses, routes and bridges through ioctl and rtnetlink.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/addr.h"
#include "platform/effects.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/utils.h"
#include "platform/wireless.h"

namespace {

// The socket is only a handle for interface ioctls; nothing is sent through it. SOCK_CLOEXEC keeps
// it out of the programs this process starts.
unique_fd inet_socket() { return unique_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

// Every interface ioctl: a change is recorded instead while a preview runs.
int net_ioctl(int s, unsigned long request, void *argument) {
    // result is read only when preview_ioctl says it answered the request. Otherwise the real
    // ioctl runs, and a positive return is folded to 0 so callers need to test only for -1.
    int result;
    if (preview_ioctl(request, argument, result)) return result;
    return ioctl(s, request, argument) < 0 ? -1 : 0;
}

// Fills ifr_name; false (errno EINVAL) for a name the kernel could not hold.
bool fill_ifreq(ifreq &ifr, std::string_view name) {
    // Clearing the whole structure supplies the zero after the name, because the copy below brings
    // none. valid_ifname limits the name to IFNAMSIZ - 1 bytes, so at least one zero remains.
    std::memset(&ifr, 0, sizeof ifr);
    if (!valid_ifname(name)) {
        errno = EINVAL;
        return false;
    }
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    return true;
}

// For a single request on a socket of its own. ifr goes both ways: for the SIOCGIF requests the
// kernel's answer is in it afterwards.
int if_ioctl(unsigned long request, ifreq &ifr) {
    unique_fd s = inet_socket();
    if (!s) return -1;
    return net_ioctl(s.get(), request, &ifr);
}

// Expects ifr_name to be filled already and overwrites only the address part, so one ifreq can
// serve the address and then the netmask. ifr_addr and ifr_netmask share the same storage, which
// is why one copy suits both requests. Text that is no IPv4 address returns false before the
// kernel is asked.
bool set_inet_field(int s, unsigned long request, ifreq &ifr, const char *text) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = a;
    std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    return net_ioctl(s, request, &ifr) == 0;
}

// A missing or refused file reads as empty, so callers that search the text need no separate
// failure path.
std::string read_small_file(const std::string &path) {
    return read_file(path.c_str()).value_or("");
}

// Callers check ifname with valid_ifname first; a name with a slash or ".." would lead out of the
// interface's folder.
std::string sysfs_net(std::string_view ifname, const char *rest) {
    return "/sys/class/net/" + std::string(ifname) + "/" + rest;
}

std::string lan_bridge() {
    const char *lan = nvram_safe_get("lan_ifname");
    return valid_ifname(lan) ? lan : "br0";
}

// ---- rtnetlink ---------------------------------------------------------------------------
int nl_send(int s, nlmsghdr *request) {
    // Port id 0, left by the zeroed address, means the kernel. The sequence number can be constant
    // because every caller opens a fresh socket for one request, so no answers to different
    // requests can mix.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    request->nlmsg_seq = 1;
    return sendto(s, request, request->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
                  sizeof kernel) < 0
               ? -1
               : 0;
}

// Reads the kernel's answers to a request, handing each message to take (a dump's parts), until
// the acknowledgement, the end of a dump or an error: 0, or -1 with errno.
template <typename Take>
int nl_answers(int s, Take take) {
    // Room for the largest part of a dump the kernel sends at once; a cut one is an error.
    alignas(nlmsghdr) char reply[32768];
    // One datagram can carry several messages and a dump can span several datagrams, hence a loop
    // within a loop. Only a final message or an error leaves it.
    for (;;) {
        // MSG_TRUNC makes recv return the datagram's real length even when it did not fit, which
        // is what the size check below relies on.
        ssize_t n = recv(s, reply, sizeof reply, MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        if (size_t(n) > sizeof reply) {
            errno = EMSGSIZE;
            return -1;
        }
        for (auto *h = reinterpret_cast<nlmsghdr *>(reply); NLMSG_OK(h, size_t(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE) return 0;
            if (h->nlmsg_type != NLMSG_ERROR) {
                take(h);
                continue;
            }
            // An acknowledgement is an NLMSG_ERROR message whose error is 0. A failure carries a
            // negative errno value: -17 becomes errno 17, EEXIST.
            int error = static_cast<nlmsgerr *>(NLMSG_DATA(h))->error;
            if (error == 0) return 0;
            errno = -error;
            return -1;
        }
    }
}

// Sends one request and waits for its acknowledgement.
int nl_transact(nlmsghdr *request) {
    // While a preview answers, no socket is opened. Otherwise the empty callback discards whatever
    // comes before the acknowledgement, since callers want only success or failure.
    int result;
    if (preview_netlink(request, result)) return result;
    unique_fd s(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!s || nl_send(s.get(), request) < 0) return -1;
    return nl_answers(s.get(), [](const nlmsghdr *) {});
}

// One request message built in place: header, a fixed part, then attributes (nests allowed).
class NlRequest {
  public:
    // NLM_F_ACK is set on every request because nl_answers keeps reading until an acknowledgement;
    // without one, a successful change would leave it blocked in recv. The buffer is sized with
    // padding while nlmsg_len counts without it: a 16-byte ifinfomsg gives a length of 32.
    NlRequest(uint16_t type, uint16_t flags, const void *fixed, size_t fixed_len) {
        buf_.resize(NLMSG_SPACE(fixed_len));
        auto *h = header();
        h->nlmsg_type = type;
        h->nlmsg_flags = uint16_t(NLM_F_REQUEST | NLM_F_ACK | flags);
        std::memcpy(NLMSG_DATA(h), fixed, fixed_len);
        h->nlmsg_len = uint32_t(NLMSG_LENGTH(fixed_len));
    }
    void put(uint16_t type, const void *data, size_t len) {
        // Each attribute starts on a 4-byte boundary, but its recorded length leaves the padding
        // out. Adding the 6 bytes of "bridge" at offset 36 gives rta_len 10 and nlmsg_len 46, and
        // the next attribute starts at 48. resize fills the padding with zeros and may move the
        // buffer, so header() is called again afterwards instead of keeping an earlier pointer.
        size_t at = NLMSG_ALIGN(header()->nlmsg_len);
        buf_.resize(at + RTA_SPACE(len));
        auto *rta = reinterpret_cast<rtattr *>(buf_.data() + at);
        rta->rta_type = type;
        rta->rta_len = uint16_t(RTA_LENGTH(len));
        if (len) std::memcpy(RTA_DATA(rta), data, len);
        header()->nlmsg_len = uint32_t(at + RTA_LENGTH(len));
    }
    template <typename T>
    void put_value(uint16_t type, T value) {
        // The value goes in as its raw bytes in host order, so the width of T must be the one the
        // kernel expects for that attribute. Callers therefore name the type explicitly.
        put(type, &value, sizeof value);
    }
    // Opens a nest as an empty attribute and returns its offset, not a pointer, because later put
    // calls may move the buffer. Pass the offset to end_nest once the contents are in.
    size_t begin_nest(uint16_t type) {
        size_t at = NLMSG_ALIGN(header()->nlmsg_len);
        put(type, nullptr, 0);
        return at;
    }
    void end_nest(size_t at) {
        auto *rta = reinterpret_cast<rtattr *>(buf_.data() + at);
        // The nest's length runs from its own header to the current end of the message, so inner
        // nests must be closed before anything follows them and outer ones last. In bridge_attr
        // with a 32-bit value the message ends at 60: the data nest at 48 gets length 12 and the
        // info nest at 32 gets 28.
        rta->rta_len = uint16_t(header()->nlmsg_len - at);
    }
    nlmsghdr *header() { return reinterpret_cast<nlmsghdr *>(buf_.data()); }

    // Sends the request and waits for the kernel's acknowledgement: 0, or -1 with errno.
    int run() { return nl_transact(header()); }

  private:
    std::vector<char> buf_;
};

// Returns 0 on failure, which is never a valid interface index. The string copy provides the
// terminating zero that if_nametoindex needs.
int ifindex_of(std::string_view name) {
    if (!valid_ifname(name)) {
        errno = EINVAL;
        return 0;
    }
    return int(if_nametoindex(std::string(name).c_str()));
}

// Changes one attribute of a bridge device (what `ip link set <br> type bridge ...` does).
template <typename T>
int bridge_attr(std::string_view bridge, uint16_t attr, T value) {
    // The check comes before the message is built, so a missing or ordinary interface gives ENODEV
    // and is never sent bridge settings.
    if (!isbridge(bridge)) {
        errno = ENODEV;
        return -1;
    }
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = ifindex_of(bridge);
    // Without NLM_F_CREATE in the flags, RTM_NEWLINK changes an existing link and does not make
    // one.
    NlRequest req(RTM_NEWLINK, 0, &ifi, sizeof ifi);
    size_t info = req.begin_nest(IFLA_LINKINFO);
    // The kind is sent as its 6 letters, without the terminating zero.
    req.put(IFLA_INFO_KIND, "bridge", 6);
    size_t data = req.begin_nest(IFLA_INFO_DATA);
    req.put_value(attr, value);
    req.end_nest(data);
    req.end_nest(info);
    return req.run();
}

// Changes one attribute of a bridge port, after checking that it is a port of that bridge.
template <typename T>
int port_attr(std::string_view bridge, std::string_view port, uint16_t attr, T value) {
    // bridge_of_port returns "" for an interface that is no port. Testing the bridge name first
    // keeps an empty bridge name from matching that "".
    if (!valid_ifname(bridge) || bridge_of_port(port) != bridge) {
        errno = ENOENT;
        return -1;
    }
    ifinfomsg ifi{};
    // AF_BRIDGE directs the request to the bridge code, with the port's index and not the
    // bridge's. The nested flag on IFLA_PROTINFO matters: without it the kernel takes the payload
    // for a bare port state and not for a list of attributes.
    ifi.ifi_family = AF_BRIDGE;
    ifi.ifi_index = ifindex_of(port);
    NlRequest req(RTM_SETLINK, 0, &ifi, sizeof ifi);
    size_t nest = req.begin_nest(IFLA_PROTINFO | NLA_F_NESTED);
    req.put_value(attr, value);
    req.end_nest(nest);
    return req.run();
}

// The requests that add and delete a bridge take the bare name as their argument, not an ifreq.
// The bridge need not exist yet, so only the form of the name is checked here.
int bridge_ioctl(unsigned long request, std::string_view bridge) {
    if (!valid_ifname(bridge)) {
        errno = EINVAL;
        return -1;
    }
    unique_fd s = inet_socket();
    if (!s) return -1;
    std::string name(bridge);
    return net_ioctl(s.get(), request, name.data());
}

// Adding or removing a port names the bridge in ifr_name and the port by its index. A port that
// cannot be found gives ENODEV, even where ifindex_of had set EINVAL for a malformed name.
int port_ioctl(unsigned long request, std::string_view bridge, std::string_view ifname) {
    ifreq ifr;
    int index = ifindex_of(ifname);
    if (!index || !fill_ifreq(ifr, bridge)) {
        if (!index) errno = ENODEV;
        return -1;
    }
    ifr.ifr_ifindex = index;
    return if_ioctl(request, ifr);
}

// The `bridges` entry of a bridge ("" when none is named so).
std::string bridges_entry(std::string_view bridge) {
    // Field 0 of an entry is the bridge name, and the first entry that matches wins.
    for (std::string_view entry : split_words(nvram_safe_get("bridges"))) {
        std::string name;
        if (getentrybyidx(name, entry, 0) && name == bridge) return std::string(entry);
    }
    return {};
}

// A field that is missing, not a number or outside 0 to 100000 gives def. The range check has to
// come first because stoi throws on text it cannot convert.
int entry_number(const std::string &entry, int idx, int def) {
    std::string field = getentrybyidx_d(entry, idx, ENTRY_DELIMS, "");
    return sv_valid_range(field, 0, 100000) ? std::stoi(field) : def;
}

int route_ioctl(unsigned long request, const char *name, int metric, const char *dst,
                const char *gateway, const char *genmask) {
    rtentry rt{};
    auto put = [](sockaddr &sa, const char *text) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        if (text && *text && inet_pton(AF_INET, text, &sin.sin_addr) != 1) return false;
        std::memcpy(&sa, &sin, sizeof sin);
        return true;
    };
    if (!put(rt.rt_dst, dst) || !put(rt.rt_gateway, gateway) || !put(rt.rt_genmask, genmask)) {
        errno = EINVAL;
        return -1;
    }
    rt.rt_flags = RTF_UP;
    if (reinterpret_cast<sockaddr_in &>(rt.rt_gateway).sin_addr.s_addr != 0)
        rt.rt_flags |= RTF_GATEWAY;
    if (reinterpret_cast<sockaddr_in &>(rt.rt_genmask).sin_addr.s_addr == 0xffffffff)
        rt.rt_flags |= RTF_HOST;
    // The kernel stores rt_metric - 1; 0 means "not given".
    rt.rt_metric = short(metric + 1);
    // Declared outside the block below because rt_dev points into it and the kernel reads it in
    // the ioctl at the end. With no name given, rt_dev stays null and the kernel chooses the
    // interface.
    std::string dev;
    if (name && *name) {
        if (!valid_ifname(name)) {
            errno = EINVAL;
            return -1;
        }
        dev = name;
        rt.rt_dev = dev.data();
    }
    unique_fd s = inet_socket();
    if (!s) return -1;
    return net_ioctl(s.get(), request, &rt);
}

bool mac_step(std::string &mac, int delta) {
    unsigned char b[6];
    if (!parse_mac(mac, b)) return false;
    // Only the last three bytes take part, so the maker's prefix never changes and the count wraps
    // within 24 bits: 00:11:22:00:00:FF plus 1 is 00:11:22:00:01:00, and 00:11:22:FF:FF:FF plus 1
    // is 00:11:22:00:00:00. A delta of -1 works through unsigned wraparound. Text that does not
    // parse leaves mac as it was.
    uint32_t low = (uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5]) + uint32_t(delta);
    b[3] = uint8_t(low >> 16);
    b[4] = uint8_t(low >> 8);
    b[5] = uint8_t(low);
    mac = mac_text(b);
    return true;
}

// The comparison is exact, so a variant such as "pppoe_dual" needs an entry of its own.
// safe_get_wan_face uses the answer to choose the PPP interface over the one beneath it.
bool is_ppp_proto(std::string_view proto) {
    static constexpr std::string_view ppp[] = {"pppoe", "pppoe_dual", "pptp",
                                               "l2tp",  "pppoa",      "3g"};
    for (std::string_view p : ppp)
        if (proto == p) return true;
    return false;
}

}  // namespace

bool valid_ifname(std::string_view name) {
    // Accepted names go into /sys paths and onto command lines. Refusing ".", ".." and the slash
    // keeps a path in its folder, and refusing a leading "-" keeps a name from being read as an
    // option. With IFNAMSIZ at 16 the longest name is 15 characters. A colon is refused too, so
    // alias names are split before they are checked.
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == ".." || name[0] == '-')
        return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

int ifconfig(const char *name, int flags, const char *address, const char *netmask) {
    ifreq ifr;
    if (!name || !fill_ifreq(ifr, name)) return -1;
    unique_fd s = inet_socket();
    if (!s) return -1;
    // A failed address or netmask is remembered but does not stop the flags from being changed.
    // The caller then gets -1 although the interface may have come up.
    int rc = 0;
    if (address && !set_inet_field(s.get(), SIOCSIFADDR, ifr, address)) rc = -1;
    // Without an address the kernel has no netmask to change; 0.0.0.0 has just removed it.
    if (netmask && address && std::strcmp(address, "0.0.0.0") != 0 &&
        !set_inet_field(s.get(), SIOCSIFNETMASK, ifr, netmask))
        rc = -1;
    // The address requests used the same storage as the flags, so the structure is filled afresh.
    // The current flags are read first so that the write below keeps those the caller did not
    // mention.
    fill_ifreq(ifr, name);
    if (net_ioctl(s.get(), SIOCGIFFLAGS, &ifr) < 0) return -1;
    // IFDOWN is treated as a command: it clears IFF_UP and nothing else. Other values are only
    // added, so this function cannot switch off any other flag.
    if (flags == IFDOWN)
        ifr.ifr_flags = short(ifr.ifr_flags & ~IFF_UP);
    else
        ifr.ifr_flags = short(ifr.ifr_flags | flags);
    if (net_ioctl(s.get(), SIOCSIFFLAGS, &ifr) < 0) return -1;
    return rc;
}

bool ifexists(std::string_view name) { return ifindex_of(name) != 0; }

int ifconfig_command(std::string_view name, std::initializer_list<std::string_view> args) {
    size_t colon = name.find(':');
    std::string_view alias = colon == std::string_view::npos ? "0" : name.substr(colon + 1);
    if (!valid_ifname(name.substr(0, colon)) || name.size() >= IFNAMSIZ || alias.empty() ||
        alias.find_first_not_of("0123456789") != std::string_view::npos)
        return -1;
    std::vector<std::string> argv = {"ifconfig", std::string(name)};
    for (std::string_view a : args) argv.emplace_back(a);
    return _evalpid(argv, nullptr, 0, nullptr);
}

bool raw_socket_allowed() {
    // Finds out by trying: opening a raw socket needs the privilege in question. The temporary
    // closes the socket again at the end of the expression.
    return bool(unique_fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)));
}

int set_mtu(std::string_view ifname, int mtu) {
    ifreq ifr;
    // Only the name is checked here; which sizes are allowed is left to the kernel and the driver.
    if (!fill_ifreq(ifr, ifname)) return -1;
    ifr.ifr_mtu = mtu;
    return if_ioctl(SIOCSIFMTU, ifr);
}

int set_txqueuelen(std::string_view ifname, int length) {
    int index = ifindex_of(ifname);
    if (length < 0 || !index) {
        // A negative length is reported as EINVAL even if the interface is missing as well.
        errno = length < 0 ? EINVAL : ENODEV;
        return -1;
    }
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = index;
    NlRequest req(RTM_NEWLINK, 0, &ifi, sizeof ifi);
    req.put_value<uint32_t>(IFLA_TXQLEN, uint32_t(length));
    return req.run();
}

int get_txqueuelen(std::string_view ifname) {
    ifreq ifr;
    if (!fill_ifreq(ifr, ifname) || if_ioctl(SIOCGIFTXQLEN, ifr) < 0) return -1;
    return ifr.ifr_qlen;
}

bool ifisup(std::string_view name) {
    ifreq ifr;
    if (!fill_ifreq(ifr, name) || if_ioctl(SIOCGIFFLAGS, ifr) < 0) return false;
    // IFF_UP says the interface is switched on, not that a cable or link is present. One that does
    // not exist counts as down.
    return ifr.ifr_flags & IFF_UP;
}

namespace {

std::string address_text(const sockaddr *sa, int family) {
    // INET6_ADDRSTRLEN has room for either family, and the empty initial text is what a failed
    // conversion returns.
    char text[INET6_ADDRSTRLEN] = "";
    if (family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text,
                  sizeof text);
    return text;
}

// The first address of the family on the interface (IPv6: global ones unless any_scope), or
// with want_netmask that address's netmask.
std::string first_address(std::string_view ifname, int family, bool any_scope,
                          bool want_netmask = false) {
    if (!valid_ifname(ifname) || (family != AF_INET && family != AF_INET6)) return {};
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) < 0) return {};
    std::string out;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        // getifaddrs also lists interfaces that have no address, with a null ifa_addr, so that
        // test must come before sa_family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != family || ifname != a->ifa_name) continue;
        // The cast is made for either family, but sin6 is followed only after the test for
        // AF_INET6.
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr);
        if (family == AF_INET6 && !any_scope &&
            (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr)))
            continue;
        // The search ends at the first matching address even when it has no netmask; the result is
        // then empty and not the netmask of a later address.
        const sockaddr *wanted = want_netmask ? a->ifa_netmask : a->ifa_addr;
        if (wanted) out = address_text(wanted, family);
        break;
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

std::string getifaddr(std::string_view ifname, int family) {
    return first_address(ifname, family, false);
}

std::string getifaddr_any(std::string_view ifname, int family) {
    return first_address(ifname, family, true);
}

std::string getifnetmask(std::string_view ifname) {
    return first_address(ifname, AF_INET, false, true);
}

std::string get_lan_ipaddr() { return lan_address_in_use().ipaddr; }

std::string get_lan_netmask() { return lan_address_in_use().netmask; }

std::string get_wan_ipaddr() {
    const char *ip = nvram_safe_get("wan_ipaddr");
    if (nvram_match("wan_proto", "disabled") || !sv_valid_ipaddr(ip)) return "0.0.0.0";
    return ip;
}

std::string safe_get_wan_face() {
    // The order decides. A disabled WAN falls back to the LAN bridge, and a PPP protocol uses its
    // PPP interface whatever lies underneath. Only then does a name from getSTA take precedence
    // over wan_ifname. Names from the settings are checked, so a bad one gives the fallback.
    std::string_view proto = nvram_safe_get("wan_proto");
    if (proto == "disabled") return lan_bridge();
    if (is_ppp_proto(proto)) {
        const char *ppp = nvram_safe_get("pppd_pppifname");
        return valid_ifname(ppp) ? ppp : "ppp0";
    }
    if (const char *sta = getSTA()) return sta;
    const char *wan = nvram_safe_get("wan_ifname");
    return valid_ifname(wan) ? wan : lan_bridge();
}

// ---- bridges -------------------------------------------------------------------------------

std::string getBridge(std::string_view ifname) {
    // Each entry has the bridge in field 0 and the member in field 1; incomplete entries are
    // passed over. Bridges whose name starts with "EOP" never match, and an interface found in no
    // entry is taken to belong to the LAN bridge.
    for (std::string_view entry : split_words(nvram_safe_get("bridgesif"))) {
        std::string bridge, member;
        if (!getentrybyidx(bridge, entry, 0) || !getentrybyidx(member, entry, 1)) continue;
        if (member == ifname && valid_ifname(bridge) && !startswith(bridge, "EOP")) return bridge;
    }
    return lan_bridge();
}

bool isbridge(std::string_view name) {
    struct stat st;
    // The kernel gives an interface a "bridge" folder in sysfs only when it is a bridge, so the
    // test reads live state and not the settings.
    return valid_ifname(name) && stat(sysfs_net(name, "bridge").c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

bool isvlan(std::string_view name) {
    if (!valid_ifname(name)) return false;
    std::string uevent = read_small_file(sysfs_net(name, "uevent"));
    // The newline is part of the search so that a longer type beginning with "vlan" does not
    // match.
    return uevent.find("DEVTYPE=vlan\n") != std::string::npos;
}

std::string bridge_of_port(std::string_view port) {
    if (!valid_ifname(port)) return {};
    char target[256];
    // readlink adds no terminating zero, so the length it returns bounds the view. Only the last
    // part of the link counts: "../br0" gives "br0". An interface that is no port has no such link
    // and gives "".
    ssize_t n = readlink(sysfs_net(port, "brport/bridge").c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    std::string_view link(target, size_t(n));
    size_t slash = link.rfind('/');
    return std::string(slash == std::string_view::npos ? link : link.substr(slash + 1));
}

std::string getBridgeSTPType(std::string_view bridge) {
    // An entry in bridges takes precedence over lan_stp, even for the LAN bridge. Within an entry,
    // anything but exactly "Off" counts as on; a bridge found in neither place is off.
    std::string entry = bridges_entry(bridge);
    if (!entry.empty()) {
        std::string stp;
        getentrybyidx(stp, entry, 1);
        return stp == "Off" ? "Off" : "STP";
    }
    if (bridge == lan_bridge()) return nvram_on("lan_stp") ? "STP" : "Off";
    return "Off";
}

int getBridgeSTP(std::string_view bridge) { return getBridgeSTPType(bridge) != "Off"; }

// In seconds, from field 5 of the entry counting from 0, or 20 when the bridge has no usable
// value.
int getBridgeMaxAge(std::string_view bridge) { return entry_number(bridges_entry(bridge), 5, 20); }

int getBridgeForwardDelay(std::string_view bridge) {
    // Field 4 of the same entry, in seconds, with 15 as the fallback.
    return entry_number(bridges_entry(bridge), 4, 15);
}

int br_add_bridge(std::string_view bridge) { return bridge_ioctl(SIOCBRADDBR, bridge); }

int br_del_bridge(std::string_view bridge) {
    // Checked before anything is changed, because the next step would otherwise take an ordinary
    // interface down.
    if (!isbridge(bridge)) {
        errno = ENODEV;
        return -1;
    }
    // The kernel refuses to delete a bridge that is up, so it goes down first. The result is not
    // checked, since the deletion reports the failure if this did not work.
    ifconfig(std::string(bridge).c_str(), IFDOWN, nullptr, nullptr);
    return bridge_ioctl(SIOCBRDELBR, bridge);
}

int br_add_interface(std::string_view bridge, std::string_view ifname) {
    return port_ioctl(SIOCBRADDIF, bridge, ifname);
}

int br_del_interface(std::string_view bridge, std::string_view ifname) {
    return port_ioctl(SIOCBRDELIF, bridge, ifname);
}

int br_set_stp_state(std::string_view bridge, int on) {
    return bridge_attr<uint32_t>(bridge, IFLA_BR_STP_STATE, on ? 1 : 0);
}

int br_set_bridge_max_age(std::string_view bridge, int seconds) {
    // The kernel takes bridge times in hundredths of a second, so 20 becomes 2000. The limit of
    // 1000 seconds keeps the product small; the kernel applies its own narrower limits after that.
    if (seconds < 0 || seconds > 1000) {
        errno = ERANGE;
        return -1;
    }
    return bridge_attr<uint32_t>(bridge, IFLA_BR_MAX_AGE, uint32_t(seconds) * 100);
}

int br_set_bridge_forward_delay(std::string_view bridge, int seconds) {
    // Same unit and limits as the maximum age: 15 seconds are sent as 1500.
    if (seconds < 0 || seconds > 1000) {
        errno = ERANGE;
        return -1;
    }
    return bridge_attr<uint32_t>(bridge, IFLA_BR_FORWARD_DELAY, uint32_t(seconds) * 100);
}

int br_set_bridge_prio(std::string_view bridge, int prio) {
    // The range is checked before the value is narrowed to 16 bits; otherwise 65536 would silently
    // become 0.
    if (prio < 0 || prio > 65535) {
        errno = ERANGE;
        return -1;
    }
    return bridge_attr<uint16_t>(bridge, IFLA_BR_PRIORITY, uint16_t(prio));
}

int br_set_port_prio(std::string_view bridge, std::string_view port, int prio) {
    if (prio < 0 || prio > 65535) {
        errno = ERANGE;
        return -1;
    }
    return port_attr<uint16_t>(bridge, port, IFLA_BRPORT_PRIORITY, uint16_t(prio));
}

int br_set_port_hairpin(std::string_view bridge, std::string_view port, int on) {
    // IFLA_BRPORT_MODE is the hairpin switch, which lets a frame leave by the port it came in on.
    // It is a single byte, hence uint8_t.
    return port_attr<uint8_t>(bridge, port, IFLA_BRPORT_MODE, on ? 1 : 0);
}

int br_set_path_cost(std::string_view bridge, std::string_view port, int cost) {
    // A cost of 0 or less is refused here; the upper limit is left to the kernel.
    if (cost < 1) {
        errno = ERANGE;
        return -1;
    }
    return port_attr<uint32_t>(bridge, port, IFLA_BRPORT_COST, uint32_t(cost));
}

int br_set_port_stp(std::string_view bridge, std::string_view port, int) {
    // Changes nothing and always fails. errno tells a real port of that bridge (EOPNOTSUPP) from
    // an interface that is not one (ENOENT).
    errno = valid_ifname(bridge) && bridge_of_port(port) == bridge ? EOPNOTSUPP : ENOENT;
    return -1;
}

// ---- routes --------------------------------------------------------------------------------

int route_add(const char *name, int metric, const char *dst, const char *gateway,
              const char *genmask) {
    return route_ioctl(SIOCADDRT, name, metric, dst, gateway, genmask);
}

int route_del(const char *name, int metric, const char *dst, const char *gateway,
              const char *genmask) {
    return route_ioctl(SIOCDELRT, name, metric, dst, gateway, genmask);
}

namespace {

// An IPv4 route of the main table with destination 0.0.0.0/0, of any type, TOS or metric.
bool main_default_route(const nlmsghdr *h) {
    // The length is tested before the rtmsg is read, so a short message is turned away and not
    // read past its end.
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
    if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0) return false;
    // rtm_table has only 8 bits, so it serves as the starting value and an RTA_TABLE attribute,
    // which carries the full 32-bit number, replaces it.
    uint32_t table = rt->rtm_table;
    int len = int(RTM_PAYLOAD(h));
    for (const rtattr *a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len))
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof table)
            std::memcpy(&table, RTA_DATA(a), sizeof table);
    return table == RT_TABLE_MAIN;
}

}  // namespace

int route_del_defaults() {
    struct {
        nlmsghdr h;
        rtmsg rt;
    } dump{};
    dump.h.nlmsg_len = NLMSG_LENGTH(sizeof dump.rt);
    dump.h.nlmsg_type = RTM_GETROUTE;
    // No acknowledgement is asked for: a dump ends with NLMSG_DONE, which nl_answers accepts as
    // the end.
    dump.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    dump.rt.rtm_family = AF_INET;
    // The routes are collected first and deleted afterwards, so the table does not change under
    // the running dump. Each message is copied because nl_answers reuses its buffer. The dump only
    // reads, so it runs in a preview as well, while the deletions go through nl_transact.
    std::vector<std::vector<char>> found;
    {
        unique_fd s(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (!s || nl_send(s.get(), &dump.h) < 0) return -1;
        int rc = nl_answers(s.get(), [&](const nlmsghdr *h) {
            if (main_default_route(h)) {
                const char *bytes = reinterpret_cast<const char *>(h);
                found.emplace_back(bytes, bytes + h->nlmsg_len);
            }
        });
        // A dump that breaks off ends the function before anything has been deleted.
        if (rc < 0) return -1;
    }
    // Each route goes by its own description, as the kernel gave it, so a route that differs
    // from the others only in TOS, metric or type is matched too.
    int rc = 0;
    for (std::vector<char> &message : found) {
        auto *h = reinterpret_cast<nlmsghdr *>(message.data());
        // The copied answer becomes the request: only type and flags change, while the route
        // description and the length stay as received.
        h->nlmsg_type = RTM_DELROUTE;
        h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        // ESRCH means the route is already gone, which is the wanted outcome. Any other failure is
        // remembered, and the remaining routes are still tried.
        if (nl_transact(h) < 0 && errno != ESRCH) rc = -1;
    }
    return rc;
}

// ---- hardware addresses --------------------------------------------------------------------

bool parse_mac(std::string_view text, unsigned char out[6]) {
    // Six pairs of digits and five colons make 17 characters. Byte i has its digits at 3i and 3i +
    // 1 and its colon at 3i + 2.
    if (text.size() != 17) return false;
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (int i = 0; i < 6; i++) {
        int hi = hex(text[size_t(i) * 3]), lo = hex(text[size_t(i) * 3 + 1]);
        // The last byte has no colon after it; position 17 would lie past the end, hence i < 5. On
        // failure, bytes before the bad one may already be in out.
        if (hi < 0 || lo < 0 || (i < 5 && text[size_t(i) * 3 + 2] != ':')) return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

std::string mac_text(const unsigned char mac[6]) {
    return strformat("%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                     mac[5]);
}

int set_hwaddr(std::string_view ifname, std::string_view mac) {
    ifreq ifr;
    unsigned char bytes[6];
    // The address is parsed before the kernel is involved, so malformed text gives EINVAL and the
    // interface is left alone.
    if (!parse_mac(mac, bytes)) {
        errno = EINVAL;
        return -1;
    }
    if (!fill_ifreq(ifr, ifname)) return -1;
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, bytes, 6);
    return if_ioctl(SIOCSIFHWADDR, ifr);
}

std::string get_hwaddr(std::string_view ifname) {
    ifreq ifr;
    // An interface that is not Ethernet, a PPP link for example, has no address of this form and
    // gives "".
    if (!fill_ifreq(ifr, ifname) || if_ioctl(SIOCGIFHWADDR, ifr) < 0 ||
        ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        return {};
    return mac_text(reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data));
}

bool MAC_ADD(std::string &mac) { return mac_step(mac, 1); }
bool MAC_SUB(std::string &mac) { return mac_step(mac, -1); }

std::string getSystemMac() {
    unsigned char b[6];
    // The first of the two settings that parses is used, so a malformed et0macaddr falls through
    // to et0macaddr_safe. Going through mac_text also brings the result to upper case.
    for (const char *name : {"et0macaddr", "et0macaddr_safe"}) {
        const char *mac = nvram_safe_get(name);
        if (parse_mac(mac, b)) return mac_text(b);
    }
    return {};
}

std::string compute_wan_hwaddr() {
    std::string mac = getSystemMac();
    if (getRouterBrand() == 48409 || nvram_match("wan_proto", "disabled")) return mac;
    // Normally the WAN address is the system address plus one: 00:11:22:33:44:55 gives ...:56.
    // With port_swap and no et1macaddr it goes up once more, to ...:57. If et1macaddr is set, it
    // replaces the result so far, and the WAN address is that one plus one. An empty system
    // address stays empty, because MAC_ADD leaves text it cannot parse alone.
    MAC_ADD(mac);
    if (nvram_on("port_swap")) {
        const char *et1 = nvram_safe_get("et1macaddr");
        if (*et1) mac = et1;
        MAC_ADD(mac);
    }
    return mac;
}

// ---- interface parameters ------------------------------------------------------------------

std::string getMTU(std::string_view ifname) {
    // The precision in "%.*s" passes the view's length, since a view need not end in a zero. A
    // value that is unset or outside 68 to 65535 gives 1500.
    const char *mtu = nvram_nget("%.*s_mtu", int(ifname.size()), ifname.data());
    return sv_valid_range(mtu ? mtu : "", 68, 65535) ? mtu : "1500";
}

std::string getTXQ(std::string_view ifname) {
    const char *txq = nvram_nget("%.*s_txq", int(ifname.size()), ifname.data());
    // A valid setting comes first, then the length the interface has now, and 1000 only when
    // neither can be had.
    if (txq && sv_valid_range(txq, 0, 100000)) return txq;
    int current = get_txqueuelen(ifname);
    return current >= 0 ? std::to_string(current) : "1000";
}

// ---- interface lists -----------------------------------------------------------------------

std::string getIfList(std::string_view prefixes) {
    std::string out;
    struct if_nameindex *names = if_nameindex();
    if (!names) return out;
    std::vector<std::string_view> wanted = split_words(prefixes);
    // The array from if_nameindex ends with an entry whose index is 0.
    for (struct if_nameindex *n = names; n->if_index; n++) {
        std::string_view name = n->if_name;
        if (name == "lo") continue;
        // With no prefixes every interface but lo is kept; otherwise one matching prefix is
        // enough, so "eth" keeps eth0 and eth1.
        bool keep = wanted.empty();
        for (std::string_view p : wanted) keep = keep || startswith(name, p);
        if (keep) strspcattach(out, name);
    }
    if_freenameindex(names);
    return out;
}

std::string getIfLists() { return getIfList(""); }

// ---- address text --------------------------------------------------------------------------

int getmask(std::string_view netmask) {
    return sv_valid_netmask(netmask) ? netmask_bits(netmask) : -1;
}

std::string get_broadcast(std::string_view address, std::string_view netmask) {
    uint32_t a, m;
    if (!parse_ipv4(address, a) || !sv_valid_netmask(netmask) || !parse_ipv4(netmask, m)) return {};
    return ipv4_text(a | ~m);
}

std::string getIPFromName(std::string_view name) {
    // 253 characters is the longest a DNS name can be in text form, so longer input is refused
    // without a lookup.
    if (name.empty() || name.size() > 253) return {};
    addrinfo hints{};
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid. The first address of
    // the answer is used, and the call blocks until the resolver replies or gives up.
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (getaddrinfo(std::string(name).c_str(), nullptr, &hints, &res) != 0 || !res) return {};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
}
