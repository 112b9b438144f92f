// Firewall internals shared by the driver, the table builders and the loader: the rule set (its
// buffer, writers, verdict names, per-run values and queued side effects), the interface facts
// the builders read, the loader and the lock.
//
// Building a rule set is kept free of system changes: the builders append text to the rule
// set's buffer and queue every command, module load or sysctl write they need as an Effect. The
// driver carries the effects out, in order, before the rules are loaded. So a whole rule set can
// be produced, and compared as text, from a settings store and a table of interface facts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#define FW_PRINTF(f, a) __attribute__((format(printf, f, a)))

namespace fw {

// ---- interface facts ------------------------------------------------------------------------
// What the builders ask of the running system. The driver uses the live system; tests hand in
// a table.
struct NetFacts {
    virtual ~NetFacts() = default;
    virtual std::string wan_face() = 0;    // interface that carries WAN traffic
    virtual std::string wan_ipaddr() = 0;  // its IPv4 address
    virtual std::string lan_ipaddr() = 0;
    virtual std::string lan_netmask() = 0;
    virtual std::string if_lists() = 0;  // the router's interfaces, blank-separated
    virtual std::string sta() = 0;       // wireless client interface, "" when none
    virtual bool is_bridge(const std::string &name) = 0;
    virtual bool is_vlan(const std::string &name) = 0;
    virtual bool if_exists(const std::string &name) = 0;
    virtual std::string if_addr(const std::string &name) = 0;  // IPv4 address, "" when none
    virtual int multicast() = 0;  // > 0 when multicast forwarding is on
};
NetFacts &live_net();  // the running system

// ---- values computed once per rebuild -------------------------------------------------------
struct Params {
    std::string wan;          // WAN interface ("" when none or not a valid name)
    std::string wan_face;     // the WAN face as reported, without the PPTP substitution
    std::string wan_addr;     // WAN address
    bool wan_active = false;  // the WAN address is usable and there is an interface to name
    std::string lan;          // lan_ifname ("" when it cannot stand in a rule or names the WAN)
    std::string lan_ifname;   // the setting as it is
    std::string lan_addr;     // router's LAN address (0.0.0.0 when the setting is no address)
    std::string lan_mask;     // LAN netmask
    std::string lan_prefix;   // "a.b.c." of the LAN address
    std::string sta;          // wireless client interface, "" when none
    int web_block_flags = 0;
    bool dmz_active = false;
    bool remote_web = false;
    bool remote_ssh = false;
    bool remote_telnet = false;
    bool dual_access = false;  // wan_dual_access()
    int web_port = 80;         // router's own web port that remote management reaches
    std::string if_list;
};

// ---- side effects queued by the builders ----------------------------------------------------
enum class EffectKind { Run, Ifconfig, Modules, SysNet, Log, VpnModules, RawNotrackDelete };
struct Effect {
    EffectKind kind;
    // Run: argv; Ifconfig: interface and arguments; Modules: list; SysNet: path, value; Log: tag,
    // text
    std::vector<std::string> args;
};
void effects_apply(const std::vector<Effect> &effects);
// One line per effect ("run ARG ARG...", "modules LIST", "sysnet PATH=VALUE", "log TAG: TEXT",
// "call start_vpn_modules"): how tests compare what a rebuild would do.
std::string effect_text(const Effect &effect);

// ---- the rule set ---------------------------------------------------------------------------
// One rule file in the making (the IPv4 tables, or the IPv6 ones) with everything its builders
// share: the verdict names, the per-run values, the filter-table lines the nat builders collect,
// and the effects they queue.
class RuleSet {
  public:
    explicit RuleSet(NetFacts &facts) : net(facts) { buffer_.reserve(1 << 16); }
    RuleSet(const RuleSet &) = delete;
    RuleSet &operator=(const RuleSet &) = delete;

    NetFacts &net;
    Params p;
    int level = 0;                         // log level the verdicts were chosen for
    std::string accept_target = "ACCEPT";  // A
    std::string drop_target = "DROP";      // D
    std::string reject_target = "REJECT";  // R
    std::string tcp_reject_target = "REJECT --reject-with tcp-reset";  // T
    void set_verdicts(int log_level);

    // Rule writers: one line each, the prefix and a blank before the formatted text.
    void rules_write(const char *prefix, const char *format, ...) FW_PRINTF(3, 4);
    void rules_raw(const char *format, ...) FW_PRINTF(2, 3);
    void rules_prerouting(const char *format, ...) FW_PRINTF(2, 3);
    void rules_postrouting(const char *format, ...) FW_PRINTF(2, 3);
    void rules_forward(const char *format, ...) FW_PRINTF(2, 3);
    void rules_input(const char *format, ...) FW_PRINTF(2, 3);
    void rules_security(const char *format, ...) FW_PRINTF(2, 3);
    void rules_upnp(const char *format, ...) FW_PRINTF(2, 3);
    void rules_append(const char *format, ...) FW_PRINTF(2, 3);  // format begins with the chain
    void rules_ttl_insert(std::string_view wan);
    void rules_text(std::string_view text);  // a text written as it is, then a newline
    // Room for about this many more bytes of rules, half of them collected filter-table lines:
    // spares copying megabytes of text as it grows.
    void reserve(size_t bytes);
    const std::string &text() const { return buffer_; }
    // Empties the buffer, the collected lines and the effect queue; the values stay, so the
    // same set goes on to the next file of a rebuild.
    void clear();

    // Filter-table lines collected while the nat section is written.
    void forward_rules_begin();
    void forward_rules_add(std::string_view text);
    void forward_rules_addf(const char *format, ...) FW_PRINTF(2, 3);  // formatted, appended as is
    std::string forward_rules_take();  // the text so far; the collection ends

    void effect_run(std::vector<std::string> argv);
    // `ifconfig NAME ARGS...`, through the platform's interface calls.
    void effect_ifconfig(std::vector<std::string> args);
    void effect_modules(std::string_view list);
    void effect_sysnet(std::string_view path, std::string_view value);
    void effect_log(std::string_view tag, std::string_view text);
    void effect_vpn_modules();
    // `iptables -t raw -D PREROUTING -j NOTRACK`, run only when the raw table holds any rule.
    void effect_raw_notrack_delete();
    std::vector<Effect> effects_take();

  private:
    std::string buffer_;
    std::string forward_;
    bool forward_open_ = false;
    std::vector<Effect> effects_;
};

// log_level when log_enable is 1, else 0.
int log_level();
// The values of the rebuild (Params) for the current settings and interface facts.
void compute_params(RuleSet &rs);

// ---- shared predicates and value checks ------------------------------------------------------
bool iface_eligible(const Params &p, std::string_view name);
bool iface_routed(NetFacts &net, std::string_view name);
// An interface name that can stand in a rule: 1..15 characters of letters, digits and
// "._-+@", not beginning with "-".
bool rule_ifname(std::string_view name);
// A setting holding a port: its value when valid, else def.
std::string port_setting(const char *name, const char *def);
// wan_proto is "pppoe_dual", or "pptp"/"l2tp" with wan_dualaccess 1.
bool wan_dual_access();
// wan_proto is one of the mobile links whose outgoing packets leave with a fixed TTL.
bool mobile_wan();
// The interfaces that face the outside: the WAN face and, when another, the physical WAN
// interface (a PPP link runs over it). None with the WAN disabled, nor when the face only fell
// back to the LAN bridge for want of a WAN interface.
std::vector<std::string> wan_side_ifaces(RuleSet &rs);

// ---- table builders ----------------------------------------------------------------------
void mangle_table_rules(RuleSet &rs);
void nat_table_rules(RuleSet &rs);  // header, the builders below by WAN state, COMMIT
void nat_prerouting_rules(RuleSet &rs);
void nat_postrouting_rules(RuleSet &rs);
void dns_redirect_rules(RuleSet &rs, const char *exclude);
void raw_notrack_rule(RuleSet &rs);
void one_to_one_nat_rules(RuleSet &rs, int mode);
// One forward_spec entry for one protocol: source (may be ""), external port, target, target port.
void port_spec_rules(RuleSet &rs, const char *proto, const std::string &source,
                     const std::string &ext_port, const std::string &target,
                     const std::string &target_port, bool disabled);
void port_trigger_rules(RuleSet &rs, std::string_view list);
int wan_alias_cleanup(RuleSet &rs, std::string_view wan);
void filter_table_rules(RuleSet &rs);
void forward_chain_rules(RuleSet &rs);
void bridge_rules(RuleSet &rs, const char *chain, bool forward);
// The SECURITY chain's flood limits for what comes from the WAN, the ping rules of either family.
void flood_rules(RuleSet &rs, const char *wan, bool ipv6);
// The logaccept, logdrop, logreject and logreject_tcp chains, with the family's reject.
void log_chains(RuleSet &rs, bool ipv6);
// The access restrictions of the FORWARD chain (grp_<n>, advgrp_<n>, lan2wan jumps).
void restriction_rules(RuleSet &rs);

// The IPv4 rule file for the current settings: the mangle, nat and filter tables, in the rule
// set's buffer. Effects are queued, not applied.
const std::string &build_rule_file(RuleSet &rs);
// The IPv6 rule file: its filter and mangle tables, in the rule set's buffer (which it empties
// first). The few IPv4 commands of the IPv6 tunnels and the module loads are queued effects.
const std::string &ipv6_rules(RuleSet &rs);

// ---- loading --------------------------------------------------------------------------------
// Lines of a rule file whose match ("-m NAME") or target ("-j NAME") is neither built in nor a
// chain of that table nor in the given kernel lists. Each entry: line number (from 1), the
// missing extension and the line itself (a view into the rules).
struct MissingExtension {
    size_t line;
    std::string name;
    std::string_view text = {};
    bool target = false;  // the name follows -j (else -m)
};
std::vector<MissingExtension> lines_lacking(std::string_view rules,
                                            const std::vector<std::string> &matches,
                                            const std::vector<std::string> &targets);
// The rule file without the given lines (sorted by line number).
std::string without_lines(std::string_view rules, const std::vector<MissingExtension> &drop);

// The address families the loader knows: their restore program, the kernel's extension lists
// and their files under /tmp.
struct Family;
extern const Family IPV4;
extern const Family IPV6;

// Writes the rule file and loads it into the kernel, leaving out (and logging once each) the
// lines the running kernel cannot take: an extension its lists lack is asked for first, which
// loads its module on a modular kernel. False when it did not load: the family's filter table
// is then closed to everything but loopback and the LAN interface given.
bool load_rules(const Family &family, const std::string &text, std::string_view lan);
// The closed filter table: INPUT and FORWARD drop, only loopback and the LAN reach the router.
void load_closed(const Family &family, std::string_view lan);
// The IPv4 filter table of a stopped firewall: every chain emptied, user chains kept, and what
// arrives new on the WAN side dropped, in one step.
void load_stopped(RuleSet &rs);

// ---- the lock -------------------------------------------------------------------------------
// Takes the lock file at path with flock, waiting for a live holder at most `seconds` (a holder
// that is gone has let go). The locked descriptor, or one of these:
inline constexpr int LOCK_TIMED_OUT = -1;
inline constexpr int LOCK_UNAVAILABLE = -2;  // the file cannot be made
int lock_file(const char *path, int seconds);
void unlock_file(const char *path, int fd);  // removes the file, then lets go

// The firewall lock /tmp/.fw_lock, held while the rules are changed, from construction to
// destruction. Waiters block on it; a holder that is gone has let go, a live one is waited for
// up to 20 seconds, after which the waiter gives up (logged) and must change nothing. Without a
// lock file the change goes on unlocked; a preview takes no lock.
class Lock {
  public:
    Lock();
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    bool gave_up() const { return fd_ == LOCK_TIMED_OUT; }
    void release();  // lets go before the end of the scope

  private:
    int fd_;
};
// True when a complete rebuild began after `requested` (nanoseconds of the boot clock).
bool rebuilt_since(uint64_t requested);
void mark_rebuilt(uint64_t began);
void forget_rebuilt();
uint64_t boot_clock();

}  // namespace fw
