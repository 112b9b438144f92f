// Firewall internals shared by the driver and the table builders: the rule buffer and its
// writers, the verdict names, the per-run values, the side effects that the builders ask for,
// and the interface facts they read.
//
// Building the rule set is kept free of system changes: the builders append text to the rule
// buffer and queue every command, module load or sysctl write they need as an Effect. The
// driver carries the effects out, in order, before the rules are loaded. So the whole rule set
// can be produced, and compared as text, from a settings store alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#define FW_PRINTF(f, a) __attribute__((format(printf, f, a)))

namespace fw {

// ---- verdict names and log level ----------------------------------------------------------
extern std::string accept_target;      // A
extern std::string drop_target;        // D
extern std::string reject_target;      // R
extern std::string tcp_reject_target;  // T
extern int web_port;                   // router's own web port that remote management reaches

// log_level when log_enable is 1, else 0.
int log_level();
void set_verdicts(int level);

// ---- rule buffer ---------------------------------------------------------------------------
void rules_reset();  // empties the buffer, forward_rules and the effect queue
const std::string &rules_text();
void rules_write(const char *prefix, const char *format, ...) FW_PRINTF(2, 3);
void rules_raw(const char *format, ...) FW_PRINTF(1, 2);
void rules_prerouting(const char *format, ...) FW_PRINTF(1, 2);
void rules_postrouting(const char *format, ...) FW_PRINTF(1, 2);
void rules_forward(const char *format, ...) FW_PRINTF(1, 2);
void rules_input(const char *format, ...) FW_PRINTF(1, 2);
void rules_security(const char *format, ...) FW_PRINTF(1, 2);
void rules_upnp(const char *format, ...) FW_PRINTF(1, 2);
void rules_append(const char *format, ...) FW_PRINTF(1, 2);  // format begins with the chain
void rules_ttl_insert(std::string_view wan);

// Filter-table lines collected while the nat section is written.
void forward_rules_begin();
void forward_rules_add(std::string_view text);
void forward_rules_addf(const char *format, ...) FW_PRINTF(1, 2);  // formatted, appended as is
std::string forward_rules_take();  // the text so far; the accumulator is released

// ---- side effects queued by the builders ----------------------------------------------------
enum class EffectKind { Run, Modules, SysNet, Log, VpnModules, RawNotrackDelete };
struct Effect {
    EffectKind kind;
    std::vector<std::string> args;  // Run: argv; Modules: list; SysNet: path, value; Log: tag, text
};
void effect_run(std::vector<std::string> argv);
void effect_modules(std::string_view list);
void effect_sysnet(std::string_view path, std::string_view value);
void effect_log(std::string_view tag, std::string_view text);
void effect_vpn_modules();
// `iptables -t raw -D PREROUTING -j NOTRACK`, run only when the raw table holds any rule.
void effect_raw_notrack_delete();
std::vector<Effect> effects_take();
void effects_apply(const std::vector<Effect> &effects);
// One line per effect ("run ARG ARG...", "modules LIST", "sysnet PATH=VALUE", "log TAG: TEXT",
// "call start_vpn_modules"): how tests compare what a rebuild would do.
std::string effect_text(const Effect &effect);

// ---- interface facts ------------------------------------------------------------------------
// What the builders ask of the running system. The driver uses the live system; tests hand in
// a table.
struct NetFacts {
    virtual ~NetFacts() = default;
    virtual std::string wan_face() = 0;     // interface that carries WAN traffic
    virtual std::string wan_ipaddr() = 0;   // its IPv4 address
    virtual std::string lan_ipaddr() = 0;
    virtual std::string lan_netmask() = 0;
    virtual std::string if_lists() = 0;     // the router's interfaces, blank-separated
    virtual std::string sta() = 0;          // wireless client interface, "" when none
    virtual bool is_bridge(const std::string &name) = 0;
    virtual bool is_vlan(const std::string &name) = 0;
    virtual bool if_exists(const std::string &name) = 0;
    virtual std::string if_addr(const std::string &name) = 0;  // IPv4 address, "" when none
    virtual int multicast() = 0;            // > 0 when multicast forwarding is on
};
NetFacts &net();
void set_net(NetFacts *facts);  // null restores the live system

// ---- values computed once per rebuild -------------------------------------------------------
struct Params {
    std::string wan;         // WAN interface ("" when none or not a valid name)
    std::string wan_addr;    // WAN address
    bool wan_active = false; // the WAN address is usable and there is an interface to name
    std::string lan;         // lan_ifname
    std::string lan_addr;    // router's LAN address (0.0.0.0 when the setting is no address)
    std::string lan_mask;    // LAN netmask
    std::string lan_prefix;  // "a.b.c." of the LAN address
    int web_block_flags = 0;
    bool dmz_active = false;
    bool remote_web = false;
    bool remote_ssh = false;
    bool remote_telnet = false;
    bool dual_access = false;  // wan_dual_access()
    std::string if_list;
};
Params compute_params();

// ---- shared predicates and value checks ------------------------------------------------------
bool iface_eligible(std::string_view name);
bool iface_routed(std::string_view name);
// An interface name that can stand in a rule: 1..15 characters of letters, digits and
// "._-+@", not beginning with "-".
bool rule_ifname(std::string_view name);
// A setting holding a port: its value when valid, else def.
std::string port_setting(const char *name, const char *def);
// wan_proto is "pppoe_dual", or "pptp"/"l2tp" with wan_dualaccess 1.
bool wan_dual_access();
// The interfaces that face the outside: the WAN face and, when another, the physical WAN
// interface (a PPP link runs over it). None with the WAN disabled, nor when the face only fell
// back to the LAN bridge for want of a WAN interface.
std::vector<std::string> wan_side_ifaces(const Params &p);

// ---- table builders ----------------------------------------------------------------------
void mangle_table_rules(const Params &p);
void nat_table_rules(const Params &p);  // header, the builders below by WAN state, COMMIT
void nat_prerouting_rules(const Params &p);
void nat_postrouting_rules(const Params &p);
void dns_redirect_rules(const char *exclude, const Params &p);
void raw_notrack_rule();
void one_to_one_nat_rules(int mode, const Params &p);
void port_spec_rules(const Params &p, const char *proto, std::string_view source,
                     std::string_view ext_port, std::string_view target, std::string_view target_port,
                     bool disabled);
void port_trigger_rules(std::string_view list);
int wan_alias_cleanup(std::string_view wan);
void filter_table_rules(const Params &p);
void forward_chain_rules(const Params &p);
void bridge_rules(const Params &p, const char *chain, bool forward);
// The access restrictions of the FORWARD chain (grp_<n>, advgrp_<n>, lan2wan jumps).
void restriction_rules(const Params &p);

// The IPv4 rule file for the current settings: steps from the verdict names to the filter
// COMMIT, in the rule buffer. Effects are queued, not applied.
const std::string &build_rule_file(const Params &p);
// The IPv6 filter rules as queued effects (ip6tables argument vectors).
void ipv6_rules(const Params &p);

// ---- loading --------------------------------------------------------------------------------
// Lines of a rule file whose match ("-m NAME") or target ("-j NAME") is neither built in nor a
// chain of that table nor in the given kernel lists. Each entry: line number (from 1) and the
// missing extension.
struct MissingExtension {
    size_t line;
    std::string name;
};
std::vector<MissingExtension> lines_lacking(std::string_view rules,
                                            const std::vector<std::string> &matches,
                                            const std::vector<std::string> &targets);
// The rule file without the given lines (sorted by line number).
std::string without_lines(std::string_view rules, const std::vector<MissingExtension> &drop);
// ---- the lock -------------------------------------------------------------------------------
// Takes the lock file at path with flock, waiting for a live holder at most `seconds` (a holder
// that is gone has let go). The locked descriptor, or one of these:
inline constexpr int LOCK_TIMED_OUT = -1;
inline constexpr int LOCK_UNAVAILABLE = -2;  // the file cannot be made
int lock_file(const char *path, int seconds);
void unlock_file(const char *path, int fd);  // removes the file, then lets go

// Loads a rule file (written to /tmp/.ipt before) into the kernel, leaving out lines the running
// kernel cannot take, each logged. False when it did not load; the filter table is then closed
// to everything but loopback and the LAN.
bool load_rule_file(const std::string &text, const Params &p);

}  // namespace fw
