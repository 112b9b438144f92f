// Default routes, the user's static routes and policy-routing rules, and the route scripts the
// DHCP clients leave behind.
//
// Every route and rule is run as an argument vector, never through a shell: entry fields come
// from settings and from a file in /tmp, and must not be able to add commands.
#include "wan/routes.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "framework/framework.h"
#include "platform/addr.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/utils.h"
#include "platform/wireless.h"
#include "wan/wan.h"

namespace {

// Policy rules to take away before the current ones are added, in the same entry format as
// pbr_rule; start_set_routes reads the file once and then removes it.
constexpr const char *PBR_OLD = "/tmp/pbr_old";
constexpr const char *ROUTE_SCRIPTS[] = {"/tmp/tvrouting", "/tmp/udhcpstaticroutes"};

// Bits of a static route's seventh field, written in hexadecimal. Each lets one optional field
// into the command: "5" is 0x1 + 0x4, so the source address and table are used and the rest
// ignored.
enum RouteFlag : unsigned { SRC = 0x1, SCOPE = 0x2, TABLE = 0x4, MTU = 0x8, ADVMSS = 0x10 };

// Ties one bit of a policy rule's flags to the position of its value in the entry and to the `ip
// rule` keyword put before that value.
struct RuleField {
    unsigned flag;
    int index;
    const char *keyword;
};
// In this order on the command line: oif follows iif although its bit is the highest.
constexpr RuleField RULE_FIELDS[] = {
    {0x2, 1, "from"},        {0x4, 2, "to"},
    {0x8, 3, "priority"},    {0x10, 4, "tos"},
    {0x20, 5, "fwmark"},     {0x40, 6, "realms"},
    {0x80, 7, "table"},      {0x100, 8, "suppress_prefixlength"},
    {0x200, 9, "iif"},       {0x8000, 15, "oif"},
    {0x400, 10, "nat"},      {0x800, 11, "type"},
    {0x1000, 12, "ipproto"}, {0x2000, 13, "sport"},
    {0x4000, 14, "dport"},
};

// A missing field and an empty one both come back as nullopt, so callers need only one test.
std::optional<std::string> field(std::string_view entry, int idx) {
    std::string out;
    if (!getentrybyidx(out, entry, idx) || out.empty()) return std::nullopt;
    return out;
}

// A value that reads as one plain word to `ip`: letters, digits and ._/+-, not an option.
bool plain_token(std::string_view word) {
    if (word.empty() || word.size() > 64 || word[0] == '-') return false;
    for (char c : word)
        if (!std::isalnum(static_cast<unsigned char>(c)) &&
            std::string_view("._/+-").find(c) == std::string_view::npos)
            return false;
    return true;
}

// Takes an optional 0x prefix and one to eight digits, which is as much as 32 bits hold; a bare
// "0x" is refused. On failure out may hold a partial value, so callers must drop it.
bool parse_hex(std::string_view text, unsigned &out) {
    if (startswith(text, "0x") || startswith(text, "0X")) text.remove_prefix(2);
    if (text.empty() || text.size() > 8) return false;
    out = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        // Setting bit 0x20 folds capitals to lower case: 'B' becomes 'b', and 'b' - 'a' + 10 is
        // 11.
        out = out * 16 + unsigned(std::isdigit(static_cast<unsigned char>(c))
                                      ? c - '0'
                                      : (c | 0x20) - 'a' + 10);
    }
    return true;
}

// The joined text serves the debug log only; what runs is the separate argument vector.
std::string joined(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &w : words) strspcattach(line, w);
    return line;
}

// The outcome is not passed on, so deleting a rule that does not exist does not stop the add that
// follows.
void run_logged(const std::vector<std::string> &argv) {
    qx_debug(2, "%s\n", joined(argv).c_str());
    _evalpid(argv, nullptr, 0, nullptr);
}

// An empty or garbled gateway must not delete the default route it cannot replace.
bool is_gateway(const char *value) {
    return sv_valid_ipaddr(value) && std::strcmp(value, "0.0.0.0") != 0;
}

// There is no default route between the two commands, so callers make sure beforehand that the
// gateway is a valid address other than 0.0.0.0.
void replace_default_route(const char *gateway) {
    eval_va("route", "del", "default");
    eval_va("route", "add", "default", "gw", gateway);
}

}  // namespace

std::optional<StaticRoute> parse_static_route(std::string_view entry) {
    std::optional<std::string> f[12];
    for (int i = 0; i < 12; i++) f[i] = field(entry, i);
    for (int i = 0; i < 5; i++)
        if (!f[i]) return std::nullopt;
    const std::string &dest = *f[0], &mask = *f[1], &gw = *f[2], &metric = *f[3], &dev = *f[4];
    if (!sv_valid_ipaddr(dest) || getmask(mask) < 0 || !sv_valid_ipaddr(gw) ||
        !sv_valid_range(metric, 0, 2147483647) || (dev != "any" && !valid_ifname(dev)))
        return std::nullopt;
    unsigned flags = 0;
    // Without a flags field the flags stay 0 and no optional field is looked at.
    if (f[6] && !parse_hex(*f[6], flags)) return std::nullopt;

    StaticRoute r;
    r.destination = dest;
    r.gateway = gw;
    r.prefix = getmask(mask);
    r.table_flag = flags & TABLE;
    r.command = {"ip", "route", "add", "to", dest + "/" + std::to_string(r.prefix)};
    if (gw != "0.0.0.0") r.command.insert(r.command.end(), {"via", gw});
    if (dev != "any") r.command.insert(r.command.end(), {"dev", dev});
    if (metric != "0") r.command.insert(r.command.end(), {"metric", metric});
    struct Option {
        unsigned flag;
        int index;
        const char *keyword;
        bool (*valid)(std::string_view);
    };
    static constexpr Option options[] = {
        {SRC, 7, "src", [](std::string_view v) { return sv_valid_ipaddr(v); }},
        {SCOPE, 8, "scope", plain_token},
        {TABLE, 9, "table", plain_token},
        {MTU, 10, "mtu", [](std::string_view v) { return sv_valid_range(v, 68, 65535); }},
        {ADVMSS, 11, "advmss", [](std::string_view v) { return sv_valid_range(v, 1, 65535); }},
    };
    for (const Option &o : options) {
        // A flagged field that is empty is passed over, but one with a bad value refuses the whole
        // entry.
        if (!(flags & o.flag) || !f[o.index]) continue;
        if (!o.valid(*f[o.index])) return std::nullopt;
        r.command.insert(r.command.end(), {o.keyword, *f[o.index]});
    }
    return r;
}

std::optional<std::vector<std::string>> policy_rule_selector(std::string_view entry) {
    std::string flag_text;
    unsigned flags = 0;
    if (!getentrybyidx(flag_text, entry, 0) || !parse_hex(flag_text, flags)) return std::nullopt;
    std::vector<std::string> words;
    // This bit has no value field. Keywords and values are added in pairs, so a list of exactly
    // one word can only be this "not".
    if (flags & 0x1) words.push_back("not");
    for (const RuleField &r : RULE_FIELDS) {
        if (!(flags & r.flag)) continue;
        std::optional<std::string> value = field(entry, r.index);
        if (!value) continue;
        if (!plain_token(*value)) return std::nullopt;
        words.push_back(r.keyword);
        words.push_back(*value);
    }
    // "not" alone selects nothing.
    if (words.size() == 1) words.clear();
    return words;
}

void apply_policy_rules(const char *verb, std::string_view list) {
    bool add = std::strcmp(verb, "add") == 0;
    for (std::string_view entry : split_words(list, " \t\r\n")) {
        std::optional<std::vector<std::string>> selector = policy_rule_selector(entry);
        if (!selector) {
            qx_error("routes", "skipping a malformed policy rule");
            continue;
        }
        // Without a selector the commands below would not say which rule they mean.
        if (selector->empty()) continue;
        std::vector<std::string> del = {"ip", "rule", "del"};
        del.insert(del.end(), selector->begin(), selector->end());
        // The delete runs for either verb; any verb other than "add" ends here.
        run_logged(del);
        if (add) {
            std::vector<std::string> cmd = {"ip", "rule", "add"};
            cmd.insert(cmd.end(), selector->begin(), selector->end());
            run_logged(cmd);
        }
    }
}

void start_set_routes() {
    const char *lan_gateway = nvram_safe_get("lan_gateway");
    const char *lan_dhcpgw = nvram_safe_get("lan_dhcpgw");
    // Each usable gateway replaces the one before, so the last wins: the DHCP-given LAN gateway
    // over the fixed one, then the WAN's over both.
    if (is_gateway(lan_gateway)) replace_default_route(lan_gateway);
    if (is_gateway(lan_dhcpgw)) replace_default_route(lan_dhcpgw);

    std::string_view proto = nvram_safe_get("wan_proto");
    const char *wan_gateway = proto == "pptp"   ? nvram_safe_get("pptp_get_ip")
                              : proto == "l2tp" ? nvram_safe_get("l2tp_get_ip")
                                                : nvram_safe_get("wan_gateway");
    // With the WAN disabled, a leftover WAN gateway must not displace the LAN gateway set above.
    if (is_gateway(wan_gateway) && proto != "disabled") replace_default_route(wan_gateway);

    for (std::string_view entry : split_words(nvram_safe_get("static_route"), " \t\r\n")) {
        std::optional<StaticRoute> r = parse_static_route(entry);
        if (!r) {
            qx_error("routes", "skipping a malformed static route");
            continue;
        }
        if (r->destination == "0.0.0.0") {
            // A default route without a gateway is skipped, whatever device it names.
            if (r->gateway == "0.0.0.0") continue;
            // An entry meant for its own table leaves the main default route alone.
            if (!r->table_flag) replace_default_route(r->gateway.c_str());
        }
        run_logged(r->command);
    }

    // Old rules go before the current ones are added; the other way round, a rule found in both
    // lists would be deleted again.
    if (f_exists(PBR_OLD)) {
        std::string old = read_file(PBR_OLD, FILE_NOFOLLOW).value_or("");
        if (!old.empty()) apply_policy_rules("del", old);
        remove_file(PBR_OLD);
    }
    apply_policy_rules("add", nvram_safe_get("pbr_rule"));

    // /tmp is writable by everyone here: run a route script only when root wrote it and no one
    // else can change it.
    for (const char *script : ROUTE_SCRIPTS) {
        // A script that is absent is normal and is not logged.
        if (!f_exists(script)) continue;
        if (trusted_script(script))
            eval_va("sh", script);
        else
            qx_error("routes", "not running %s: not a root-owned file only root can write", script);
    }
}

void reup_shaped_interfaces(std::string_view names) {
    std::vector<std::string_view> list = split_words(names);
    if (list.empty()) return;
    // The name is copied into a string because a view into the list has no terminating null for
    // ifconfig.
    for (std::string_view name : list)
        if (valid_ifname(name) && !is_mac80211(name))
            ifconfig(std::string(name).c_str(), IFUP_ONLY, nullptr, nullptr);
    // Linux drops the routes through an interface when it goes down, so they are set again once,
    // after the whole list is up.
    start_set_routes();
}
