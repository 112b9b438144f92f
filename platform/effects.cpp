// The preview switch, its printer, and the description of interface, bridge and route changes
// made through ioctl and rtnetlink.
#include "platform/effects.h"

#include <arpa/inet.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "platform/utils.h"

namespace {

// Both are set by preview_start(). Only the two hooks at the end test the switch; preview_record()
// prints regardless, so its callers must ask preview_on() first.
bool previewing = false;
FILE *records = stdout;

// Deletions already previewed: the same one again finds nothing left to delete.
std::set<std::string> &deleted() {
    static std::set<std::string> done;
    return done;
}

// Records a change; a deletion seen before is refused as the kernel would refuse it.
bool change(const std::string &text, bool deletion, int &result) {
    // The record text is the identity of a deletion: the same route with another metric is a
    // different one. The return value is true even for the refused case, because it only tells the
    // caller not to make the real call; success or failure travels in result.
    if (deletion && !deleted().insert(text).second) {
        errno = ESRCH;
        result = -1;
        return true;
    }
    // Passed through "%s" because the text holds interface names, and a percent sign in one must
    // not be taken as a format.
    preview_record("net", "%s", text.c_str());
    result = 0;
    return true;
}

// An index that no interface has now still gets a printable name: 7 becomes "if7".
std::string ifname_of(int index) {
    char name[IF_NAMESIZE] = {};
    if (index > 0 && if_indextoname(unsigned(index), name)) return name;
    return "if" + std::to_string(index);
}

// The bytes are read as an IPv4 sockaddr without a look at sa_family, so callers must pass nothing
// else.
std::string ipv4(const sockaddr &sa) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(sa).sin_addr, text, sizeof text);
    return text;
}

std::string mac(const unsigned char *bytes) {
    return strformat("%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3],
                     bytes[4], bytes[5]);
}

struct Named {
    unsigned value;
    const char *name;
};

constexpr Named IF_FLAGS[] = {{IFF_BROADCAST, "broadcast"}, {IFF_DEBUG, "debug"},
                              {IFF_LOOPBACK, "loopback"},   {IFF_POINTOPOINT, "pointopoint"},
                              {IFF_RUNNING, "running"},     {IFF_NOARP, "noarp"},
                              {IFF_PROMISC, "promisc"},     {IFF_ALLMULTI, "allmulti"},
                              {IFF_MASTER, "master"},       {IFF_SLAVE, "slave"},
                              {IFF_MULTICAST, "multicast"}, {IFF_DYNAMIC, "dynamic"}};

std::string flag_names(unsigned flags) {
    // The up state comes first and is missing from IF_FLAGS, so it is printed once: IFF_UP with
    // IFF_RUNNING gives "up running". Bits without a table entry are left out.
    std::string out = flags & IFF_UP ? "up" : "down";
    for (const Named &f : IF_FLAGS)
        if (flags & f.value) out += std::string(" ") + f.name;
    return out;
}

int prefix_of(const sockaddr &mask) {
    uint32_t m = ntohl(reinterpret_cast<const sockaddr_in &>(mask).sin_addr.s_addr);
    int bits = 0;
    while (bits < 32 && (m & (0x80000000u >> bits))) bits++;
    return bits;
}

std::string route_text(unsigned long request, const rtentry &rt) {
    std::string out = request == SIOCADDRT ? "route add " : "route del ";
    out += ipv4(rt.rt_dst) + "/" + std::to_string(prefix_of(rt.rt_genmask));
    if (rt.rt_flags & RTF_GATEWAY) out += " via " + ipv4(rt.rt_gateway);
    if (rt.rt_dev) out += std::string(" dev ") + rt.rt_dev;
    // In an rtentry the metric is stored one higher than its value, with 0 for "not given": a
    // field of 6 prints as metric 5.
    if (rt.rt_metric > 0) out += " metric " + std::to_string(rt.rt_metric - 1);
    return out;
}

// The change an interface ioctl asks for; "" for a query.
std::string ioctl_text(unsigned long request, const void *argument) {
    // Bridge requests carry a bare name, the others an ifreq.
    const auto &ifr = *static_cast<const ifreq *>(argument);
    // A name may fill all IFNAMSIZ bytes without a terminator, hence strnlen. These are lambdas so
    // that the ifreq fields are read only in the cases that carry one; a bare bridge name can be
    // shorter than the structure.
    auto name = [&ifr] { return std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ)); };
    auto link = [&name] { return "link " + name(); };
    switch (request) {
    case SIOCGIFFLAGS:
    case SIOCGIFADDR:
    case SIOCGIFNETMASK:
    case SIOCGIFHWADDR:
    case SIOCGIFMTU:
    case SIOCGIFTXQLEN:
    case SIOCGIFINDEX:
    case SIOCGIFNAME:
    case SIOCGIFBRDADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFCONF:
    case SIOCGIFMETRIC:
    // The empty text makes preview_ioctl() answer false, so the query reaches the kernel.
    case SIOCGIFMAP: return {};
    // ifr_flags is a signed short. Going through uint16_t keeps its top bit, IFF_DYNAMIC, from
    // spreading into the upper half of the word.
    case SIOCSIFFLAGS: return link() + " flags " + flag_names(unsigned(uint16_t(ifr.ifr_flags)));
    case SIOCSIFADDR: return link() + " address " + ipv4(ifr.ifr_addr);
    case SIOCSIFNETMASK: return link() + " netmask " + ipv4(ifr.ifr_netmask);
    case SIOCSIFBRDADDR: return link() + " broadcast " + ipv4(ifr.ifr_broadaddr);
    case SIOCSIFHWADDR:
        return link() + " hwaddr " +
               mac(reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data));
    case SIOCSIFMTU: return link() + " mtu " + std::to_string(ifr.ifr_mtu);
    case SIOCSIFTXQLEN: return link() + " txqueuelen " + std::to_string(ifr.ifr_qlen);
    case SIOCBRADDBR: return std::string("bridge add ") + static_cast<const char *>(argument);
    case SIOCBRDELBR: return std::string("bridge del ") + static_cast<const char *>(argument);
    case SIOCBRADDIF: return "bridge " + name() + " addif " + ifname_of(ifr.ifr_ifindex);
    case SIOCBRDELIF: return "bridge " + name() + " delif " + ifname_of(ifr.ifr_ifindex);
    case SIOCADDRT:
    // The argument here is an rtentry, so none of the ifreq helpers above may be used on it.
    case SIOCDELRT: return route_text(request, *static_cast<const rtentry *>(argument));
    }
    // Whatever else: recorded, never made.
    return strformat("ioctl 0x%lx", request);
}

// These are the requests change() refuses the second time; the others are recorded as often as
// they come.
bool is_deletion(unsigned long request) {
    return request == SIOCDELRT || request == SIOCBRDELBR || request == SIOCBRDELIF;
}

// ---- rtnetlink ----------------------------------------------------------------------------

struct Attr {
    uint16_t type;
    std::string_view data;
};

template <typename F>
void each_attr(std::string_view attrs, F f) {
    // Walks the attributes and hands each payload to f without its header; a nest is walked by
    // calling this again on the payload. A length below the header size or beyond the remaining
    // bytes ends the walk, since a length of 0 would otherwise never advance.
    while (attrs.size() >= sizeof(rtattr)) {
        const auto *rta = reinterpret_cast<const rtattr *>(attrs.data());
        // The mask takes off the flag bits for nesting and byte order, which would keep the type
        // from matching the tables.
        if (rta->rta_len < sizeof(rtattr) || rta->rta_len > attrs.size()) return;
        f(Attr{uint16_t(rta->rta_type & NLA_TYPE_MASK),
               attrs.substr(RTA_LENGTH(0), rta->rta_len - RTA_LENGTH(0))});
        // Attributes start on 4-byte boundaries, so a length of 5 advances by 8. The last one may
        // come without its padding; the minimum then keeps the step inside the view.
        attrs.remove_prefix(std::min<size_t>(RTA_ALIGN(rta->rta_len), attrs.size()));
    }
}

unsigned long number(std::string_view data) {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    // The size of the payload picks the type, in host byte order. memcpy avoids reading through a
    // pointer of a stricter alignment; a size other than 1, 2 or 4 gives 0.
    switch (data.size()) {
    case 1: std::memcpy(&u8, data.data(), 1); return u8;
    case 2: std::memcpy(&u16, data.data(), 2); return u16;
    case 4: std::memcpy(&u32, data.data(), 4); return u32;
    }
    return 0;
}

std::string hex(std::string_view data) {
    std::string out;
    for (unsigned char c : data) out += strformat("%02x", c);
    return out;
}

std::string address(int family, std::string_view data) {
    char text[INET6_ADDRSTRLEN] = "?";
    // The size must fit the family, or inet_ntop would read past the payload; a mismatch prints
    // "?".
    if ((family == AF_INET && data.size() == 4) || (family == AF_INET6 && data.size() == 16))
        inet_ntop(family, data.data(), text, sizeof text);
    return text;
}

// Attribute names: a table per kind of nest, the value printed by its size.
constexpr Named LINK_ATTRS[] = {{IFLA_MTU, "mtu"},           {IFLA_TXQLEN, "txqueuelen"},
                                {IFLA_MASTER, "master"},     {IFLA_OPERSTATE, "operstate"},
                                {IFLA_LINKMODE, "linkmode"}, {IFLA_GROUP, "group"}};
constexpr Named BRIDGE_ATTRS[] = {{IFLA_BR_FORWARD_DELAY, "forward_delay"},
                                  {IFLA_BR_HELLO_TIME, "hello_time"},
                                  {IFLA_BR_MAX_AGE, "max_age"},
                                  {IFLA_BR_AGEING_TIME, "ageing_time"},
                                  {IFLA_BR_STP_STATE, "stp_state"},
                                  {IFLA_BR_PRIORITY, "priority"},
                                  {IFLA_BR_VLAN_FILTERING, "vlan_filtering"}};
constexpr Named PORT_ATTRS[] = {{IFLA_BRPORT_STATE, "state"}, {IFLA_BRPORT_PRIORITY, "priority"},
                                {IFLA_BRPORT_COST, "cost"},   {IFLA_BRPORT_MODE, "hairpin"},
                                {IFLA_BRPORT_GUARD, "guard"}, {IFLA_BRPORT_LEARNING, "learning"}};

template <size_t N>
std::string named_value(const Named (&table)[N], const Attr &a) {
    // A type outside the table is still shown, by number with its raw bytes, so the record hides
    // nothing: type 99 holding one byte 1 gives " attr99 01". The leading blank lets callers
    // append the result directly.
    for (const Named &n : table)
        if (n.value == a.type)
            return std::string(" ") + n.name + " " + std::to_string(number(a.data));
    return strformat(" attr%u %s", unsigned(a.type), hex(a.data).c_str());
}

// The terminator is optional: without one, find gives npos and the whole payload is taken.
std::string text_of(std::string_view data) { return std::string(data.substr(0, data.find('\0'))); }

std::string link_text(const nlmsghdr *h, std::string_view attrs) {
    const auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
    std::string out = (h->nlmsg_type == RTM_DELLINK ? "link del " : "link ") +
                      ifname_of(ifi->ifi_index);
    // Masking first leaves flags outside the change mask unnamed even if set. A mask of IFF_UP
    // with the flag clear prints " flags down".
    if (ifi->ifi_change) out += " flags " + flag_names(ifi->ifi_flags & ifi->ifi_change);
    each_attr(attrs, [&](const Attr &a) {
        if (a.type == IFLA_IFNAME) {
            out += " name " + text_of(a.data);
        } else if (a.type == IFLA_ADDRESS && a.data.size() == 6) {
            out += " hwaddr " + mac(reinterpret_cast<const unsigned char *>(a.data.data()));
        } else if (a.type == IFLA_PROTINFO) {
            each_attr(a.data, [&](const Attr &p) { out += " port" + named_value(PORT_ATTRS, p); });
        } else if (a.type == IFLA_LINKINFO) {
            // Two levels: the kind is a string, while the data is a nest of its own. The lambdas
            // append to the same out, so the text follows the order of the message.
            each_attr(a.data, [&](const Attr &i) {
                if (i.type == IFLA_INFO_KIND)
                    out += " type " + text_of(i.data);
                else if (i.type == IFLA_INFO_DATA)
                    each_attr(i.data, [&](const Attr &b) { out += named_value(BRIDGE_ATTRS, b); });
            });
        } else {
            out += named_value(LINK_ATTRS, a);
        }
    });
    return out;
}

std::string route_text(const nlmsghdr *h, std::string_view attrs) {
    const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
    int family = rt->rtm_family;
    std::string dst = family == AF_INET6 ? "::" : "0.0.0.0", via, dev, metric;
    // The header field is one byte wide; a table number such as 1000 needs RTA_TABLE, which
    // therefore overrides it.
    unsigned table = rt->rtm_table;
    each_attr(attrs, [&](const Attr &a) {
        if (a.type == RTA_DST) dst = address(family, a.data);
        if (a.type == RTA_GATEWAY) via = " via " + address(family, a.data);
        if (a.type == RTA_OIF) dev = " dev " + ifname_of(int(number(a.data)));
        if (a.type == RTA_PRIORITY) metric = " metric " + std::to_string(number(a.data));
        if (a.type == RTA_TABLE) table = unsigned(number(a.data));
    });
    // The parts are collected first and joined in a fixed order, so the same route gives the same
    // text however its attributes are ordered. change() relies on that to recognise a repeated
    // deletion.
    return std::string(h->nlmsg_type == RTM_DELROUTE ? "route del " : "route add ") + dst + "/" +
           std::to_string(rt->rtm_dst_len) + via + dev + metric + " table " + std::to_string(table);
}

std::string addr_text(const nlmsghdr *h, std::string_view attrs) {
    const auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
    std::string local;
    each_attr(attrs, [&](const Attr &a) {
        // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL our own address.
        // IFA_LOCAL therefore overwrites, and IFA_ADDRESS only fills a gap, whichever comes first.
        if (a.type == IFA_LOCAL || (a.type == IFA_ADDRESS && local.empty()))
            local = address(ifa->ifa_family, a.data);
    });
    return std::string(h->nlmsg_type == RTM_DELADDR ? "addr del " : "addr add ") + local + "/" +
           std::to_string(ifa->ifa_prefixlen) + " dev " + ifname_of(int(ifa->ifa_index));
}

std::string netlink_text(const nlmsghdr *h) {
    // The bytes behind the fixed structure, where the attributes begin. A message that ends with
    // that structure gives an empty view, as the aligned start can lie at or past the end.
    auto rest = [h](size_t fixed) {
        const char *start = static_cast<const char *>(NLMSG_DATA(h)) + NLMSG_ALIGN(fixed);
        const char *end = reinterpret_cast<const char *>(h) + h->nlmsg_len;
        return start < end ? std::string_view(start, size_t(end - start)) : std::string_view();
    };
    switch (h->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_SETLINK:
    case RTM_DELLINK:
        // The length is checked before the fixed structure is read; a message too short for it
        // falls through to the generic line at the end.
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg)))
            return link_text(h, rest(sizeof(ifinfomsg)));
        break;
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) return route_text(h, rest(sizeof(rtmsg)));
        break;
    case RTM_NEWADDR:
    case RTM_DELADDR:
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg)))
            return addr_text(h, rest(sizeof(ifaddrmsg)));
        break;
    }
    return strformat("netlink type %u flags 0x%x length %u", unsigned(h->nlmsg_type),
                     unsigned(h->nlmsg_flags), unsigned(h->nlmsg_len));
}

bool is_query(const nlmsghdr *h) {
    // NLM_F_DUMP is two bits, and each alone means something else in a request that creates, so
    // both must be set. Message types come in fours from RTM_BASE (16) as new, delete, get, set:
    // RTM_GETLINK is 18, and 18 - 16 leaves 2.
    return (h->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP ||
           (h->nlmsg_type >= RTM_BASE && (h->nlmsg_type - RTM_BASE) % 4 == 2);
}

bool is_deletion(const nlmsghdr *h) {
    // Remainder 1 is the delete of each group: RTM_DELROUTE is 25, and 9 % 4 is 1.
    return h->nlmsg_type >= RTM_BASE && (h->nlmsg_type - RTM_BASE) % 4 == 1;
}

}  // namespace

bool preview_on() { return previewing; }
void preview_start(FILE *out) {
    // The stream stays the caller's: it is not closed here and must remain open while records are
    // printed.
    records = out;
    previewing = true;
}
void preview_stop() {
    previewing = false;
    // Otherwise the first deletion in the next preview could be refused because of one recorded in
    // this preview.
    deleted().clear();
}

void preview_record(const char *kind, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    // The text goes out as given, so a value that may hold control bytes must pass through
    // preview_escape() first or it could split the record.
    std::string text = vstrformat(format, ap);
    va_end(ap);
    fprintf(records, "%s: %s\n", kind, text.c_str());
}

void preview_content(std::string_view text) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        fprintf(records, "| %s\n", preview_escape(text.substr(0, nl)).c_str());
        // A last line without a newline is taken whole. "a\nb" prints two lines, "a\n" one, and an
        // empty text none.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
}

std::string preview_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that UTF-8 bytes do not compare as negative and get escaped as control bytes;
    // they pass unchanged. The backslash is doubled to tell a literal "\n" in the value from an
    // escaped newline.
    for (unsigned char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                out += strformat("\\x%02x", c);
            else
                out += char(c);
        }
    }
    return out;
}

std::string preview_word(std::string_view word) {
    // An empty word must be quoted or it would vanish from the line. In the loop, the test of c
    // itself matters because strchr also finds the terminator, which would let a zero byte count
    // as plain.
    bool plain = !word.empty();
    for (unsigned char c : word)
        plain = plain && c && (std::isalnum(c) || std::strchr("_./:=,+@%^-", c));
    return plain ? std::string(word) : preview_escape(shell_quote(word));
}

bool preview_ioctl(unsigned long request, const void *argument, int &result) {
    if (!previewing) return false;
    std::string text = ioctl_text(request, argument);
    // For a query the text is empty and change() is not reached, so result stays untouched.
    return !text.empty() && change(text, is_deletion(request), result);
}

bool preview_netlink(const void *message, int &result) {
    const auto *h = static_cast<const nlmsghdr *>(message);
    if (!previewing || is_query(h)) return false;
    return change(netlink_text(h), is_deletion(h), result);
}
