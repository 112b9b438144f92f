// The rule set: its buffer and writers, the verdict names, the collected filter-table lines, and
// the effects the builders queue, carried out by the driver.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "firewall/rules.h"
#include "framework/framework.h"
#include "platform/net.h"
#include "platform/netfilter.h"
#include "platform/nvram.h"
#include "platform/utils.h"

namespace fw {

namespace {

// Every writer ends here, so each call yields one line: the prefix and a space when there is a
// prefix, the formatted text, then the newline. With "-A INPUT" and a format producing "-j DROP"
// the buffer gains "-A INPUT -j DROP". Formats therefore carry no newline of their own.
void append_line(std::string &out, const char *prefix, const char *format, va_list ap) {
    if (prefix) {
        out += prefix;
        out += ' ';
    }
    vstrappend(out, format, ap);
    out += '\n';
}

}  // namespace

// The two thresholds differ: at level 1 drops and rejects go to the log chains while accepts stay
// plain ACCEPT; from level 2 accepts are logged too. Lines already written keep the old names, so
// this has to run before any builder reads the targets.
void RuleSet::set_verdicts(int log_level) {
    level = log_level;
    drop_target = level >= 1 ? "logdrop" : "DROP";
    accept_target = level >= 2 ? "logaccept" : "ACCEPT";
    reject_target = level >= 1 ? "logreject" : "REJECT";
    // At level 0 this is a target plus its option, so it fits only where it directly follows "-j",
    // not where a bare chain name is expected.
    tcp_reject_target = level >= 1 ? "logreject_tcp" : "REJECT --reject-with tcp-reset";
}

// With log_enable off the result is 0 whatever log_level holds, which selects the plain verdicts
// in set_verdicts.
int log_level() { return nvram_on("log_enable") ? nvram_geti("log_level") : 0; }

void RuleSet::rules_write(const char *prefix, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    // An empty prefix becomes null; otherwise the line would start with a stray space.
    append_line(buffer_, prefix && *prefix ? prefix : nullptr, format, ap);
    va_end(ap);
}

// C varargs cannot be passed on through another "..." function, so each writer opens its own
// va_list. The caller's format continues after the prefix; for rules_append, whose prefix is a
// bare "-A", it must begin with the chain name.
#define FW_WRITER(name, prefix)                   \
    void RuleSet::name(const char *format, ...) { \
        va_list ap;                               \
        va_start(ap, format);                     \
        append_line(buffer_, prefix, format, ap); \
        va_end(ap);                               \
    }
FW_WRITER(rules_raw, nullptr)
FW_WRITER(rules_prerouting, "-A PREROUTING")
FW_WRITER(rules_postrouting, "-A POSTROUTING")
FW_WRITER(rules_forward, "-A FORWARD")
FW_WRITER(rules_input, "-A INPUT")
FW_WRITER(rules_security, "-A SECURITY")
FW_WRITER(rules_upnp, "-A upnp")
FW_WRITER(rules_append, "-A")
#undef FW_WRITER

void RuleSet::rules_ttl_insert(std::string_view wan) {
    // The view need not end in a NUL, hence the explicit length. "-I" puts the rule at the head of
    // the chain, ahead of those appended earlier.
    rules_write("-I POSTROUTING", "-o %.*s -j TTL --ttl-set 65", int(wan.size()), wan.data());
}

// Copied without formatting, so percent signs survive. One newline is added: text that already
// ends in one leaves a blank line.
void RuleSet::rules_text(std::string_view text) {
    buffer_ += text;
    buffer_ += '\n';
}

void RuleSet::reserve(size_t bytes) {
    // The size is room beyond what is already held, not a total.
    buffer_.reserve(buffer_.size() + bytes);
    forward_.reserve(forward_.size() + bytes / 2);
}

// Queued effects are discarded without being run; the level and the verdict names stay.
void RuleSet::clear() {
    buffer_.clear();
    forward_.clear();
    forward_open_ = false;
    effects_.clear();
}

void RuleSet::forward_rules_begin() {
    forward_.clear();
    forward_open_ = true;
}

// Text arriving outside a begin/take pair is dropped silently. No newline is added here, so the
// caller supplies it.
void RuleSet::forward_rules_add(std::string_view text) {
    if (forward_open_) forward_ += text;
}

void RuleSet::forward_rules_addf(const char *format, ...) {
    if (!forward_open_) return;
    va_list ap;
    va_start(ap, format);
    vstrappend(forward_, format, ap);
    va_end(ap);
}

std::string RuleSet::forward_rules_take() {
    forward_open_ = false;
    // The exchange leaves an empty string behind, so a second take without a new begin returns
    // nothing.
    return std::exchange(forward_, std::string());
}

// Nothing runs at this point. The queue keeps call order, and the position of each argument is a
// contract with effects_apply, which indexes them unchecked.
void RuleSet::effect_run(std::vector<std::string> argv) {
    effects_.push_back({EffectKind::Run, std::move(argv)});
}
void RuleSet::effect_ifconfig(std::vector<std::string> args) {
    effects_.push_back({EffectKind::Ifconfig, std::move(args)});
}
void RuleSet::effect_modules(std::string_view list) {
    effects_.push_back({EffectKind::Modules, {std::string(list)}});
}
void RuleSet::effect_sysnet(std::string_view path, std::string_view value) {
    effects_.push_back({EffectKind::SysNet, {std::string(path), std::string(value)}});
}
void RuleSet::effect_log(std::string_view tag, std::string_view text) {
    effects_.push_back({EffectKind::Log, {std::string(tag), std::string(text)}});
}
void RuleSet::effect_vpn_modules() { effects_.push_back({EffectKind::VpnModules, {}}); }
void RuleSet::effect_raw_notrack_delete() {
    effects_.push_back({EffectKind::RawNotrackDelete,
                        {"iptables", "-t", "raw", "-D", "PREROUTING", "-j", "NOTRACK"}});
}

// Taking empties the queue, so the same effects are not handed out twice.
std::vector<Effect> RuleSet::effects_take() { return std::exchange(effects_, {}); }

namespace {

// The firewall's interface changes come in two shapes: "NAME up" or "NAME 0.0.0.0", and
// "NAME ADDRESS netmask MASK up".
void run_ifconfig(const std::vector<std::string> &a) {
    // The word count alone selects the shape, interface name included; any other count runs
    // nothing.
    if (a.size() == 2)
        ifconfig_command(a[0], {a[1]});
    else if (a.size() == 5)
        ifconfig_command(a[0], {a[1], a[2], a[3], a[4]});
}

}  // namespace

void effects_apply(const std::vector<Effect> &effects) {
    for (const Effect &e : effects) {
        switch (e.kind) {
        case EffectKind::Run: _evalpid(e.args, nullptr, 0, nullptr); break;
        case EffectKind::Ifconfig: run_ifconfig(e.args); break;
        case EffectKind::Modules: insmod(e.args[0]); break;
        case EffectKind::SysNet: writeprocsysnet(e.args[0].c_str(), e.args[1]); break;
        // The text goes through "%s" so that a percent sign in it is not read as a format.
        case EffectKind::Log: qx_loginfo(e.args[0].c_str(), "%s", e.args[1].c_str()); break;
        case EffectKind::VpnModules: service_start("vpn_modules"); break;
        case EffectKind::RawNotrackDelete:
            // A raw table with nothing but its two policies and the end marker has no rule to
            // delete: spare the command.
            if (nf_table_entries("raw") != 3) _evalpid(e.args, nullptr, 0, nullptr);
            break;
        }
    }
}

// Arguments are joined by spaces without quoting, so this is for reading, not for execution. A
// RawNotrackDelete shows as a run even though effects_apply may skip it.
std::string effect_text(const Effect &e) {
    std::string s;
    switch (e.kind) {
    case EffectKind::Run:
    case EffectKind::RawNotrackDelete:
        s = "run";
        for (const std::string &a : e.args) s += " " + a;
        return s;
    case EffectKind::Ifconfig:
        s = "run ifconfig";
        for (const std::string &a : e.args) s += " " + a;
        return s;
    case EffectKind::Modules: return "modules " + e.args[0];
    case EffectKind::SysNet: return "sysnet " + e.args[0] + "=" + e.args[1];
    case EffectKind::Log: return "log " + e.args[0] + ": " + e.args[1];
    case EffectKind::VpnModules: return "call start_vpn_modules";
    }
    return s;
}

}  // namespace fw
