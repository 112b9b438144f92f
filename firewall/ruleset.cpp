// The rule set: its buffer and writers, the verdict names, the collected filter-table lines, and
// the effects the builders queue, carried out by the driver.
#include <netinet/in.h>  // before the kernel's netfilter header, which needs it first

#include <linux/netfilter_ipv4/ip_tables.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "firewall/rules.h"
#include "framework/framework.h"
#include "platform/nvram.h"
#include "platform/utils.h"

namespace fw {

namespace {

void append_decimal(std::string &out, unsigned long value, bool negative) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    if (negative) out += '-';
    while (n) out += digits[--n];
}

// Appends the formatted text. A rule file holds thousands of lines and their formats use only
// %s, %d, %u and %.*s: those are copied here directly, anything else goes to vsnprintf.
void append_format(std::string &out, const char *format, va_list ap) {
    va_list whole;
    va_copy(whole, ap);
    const size_t start = out.size();
    for (const char *f = format;;) {
        const char *pct = strchr(f, '%');
        out.append(f, pct ? size_t(pct - f) : strlen(f));
        if (!pct) break;
        if (pct[1] == 's') {
            const char *s = va_arg(ap, const char *);
            out.append(s ? s : "(null)");
            f = pct + 2;
        } else if (pct[1] == 'd') {
            int v = va_arg(ap, int);
            append_decimal(out,
                           v < 0 ? 0ul - static_cast<unsigned long>(v)
                                 : static_cast<unsigned long>(v),
                           v < 0);
            f = pct + 2;
        } else if (pct[1] == 'u') {
            append_decimal(out, va_arg(ap, unsigned), false);
            f = pct + 2;
        } else if (pct[1] == '%') {
            out += '%';
            f = pct + 2;
        } else if (pct[1] == '.' && pct[2] == '*' && pct[3] == 's') {
            int n = va_arg(ap, int);
            const char *s = va_arg(ap, const char *);
            out.append(s, n < 0 ? strlen(s) : strnlen(s, size_t(n)));
            f = pct + 4;
        } else {
            out.resize(start);
            out += vstrformat(format, whole);
            break;
        }
    }
    va_end(whole);
}

void append_line(std::string &out, const char *prefix, const char *format, va_list ap) {
    if (prefix) {
        out += prefix;
        out += ' ';
    }
    append_format(out, format, ap);
    out += '\n';
}

}  // namespace

void RuleSet::set_verdicts(int log_level) {
    level = log_level;
    drop_target = level >= 1 ? "logdrop" : "DROP";
    accept_target = level >= 2 ? "logaccept" : "ACCEPT";
    reject_target = level >= 1 ? "logreject" : "REJECT";
    tcp_reject_target = level >= 1 ? "logreject_tcp" : "REJECT --reject-with tcp-reset";
}

int log_level() { return nvram_matchi("log_enable", 1) ? nvram_geti("log_level") : 0; }

void RuleSet::rules_write(const char *prefix, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    append_line(buffer_, prefix && *prefix ? prefix : nullptr, format, ap);
    va_end(ap);
}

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
    rules_write("-I POSTROUTING", "-o %.*s -j TTL --ttl-set 65", int(wan.size()), wan.data());
}

void RuleSet::rules_text(std::string_view text) {
    buffer_ += text;
    buffer_ += '\n';
}

void RuleSet::reserve(size_t bytes) {
    buffer_.reserve(buffer_.size() + bytes);
    forward_.reserve(forward_.size() + bytes / 2);
}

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

void RuleSet::forward_rules_add(std::string_view text) {
    if (forward_open_) forward_ += text;
}

void RuleSet::forward_rules_addf(const char *format, ...) {
    if (!forward_open_) return;
    va_list ap;
    va_start(ap, format);
    append_format(forward_, format, ap);
    va_end(ap);
}

std::string RuleSet::forward_rules_take() {
    forward_open_ = false;
    return std::exchange(forward_, std::string());
}

void RuleSet::effect_run(std::vector<std::string> argv) {
    effects_.push_back({EffectKind::Run, std::move(argv)});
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

std::vector<Effect> RuleSet::effects_take() { return std::exchange(effects_, {}); }

namespace {

// Number of entries in a loaded IPv4 table (its chains' policies and end marker included); -1
// when it cannot be read.
int table_entries(const char *table) {
    unique_fd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    if (!fd) return -1;
    ipt_getinfo info{};
    std::strncpy(info.name, table, sizeof info.name - 1);
    socklen_t size = sizeof info;
    if (getsockopt(fd.get(), IPPROTO_IP, IPT_SO_GET_INFO, &info, &size) != 0) return -1;
    return static_cast<int>(info.num_entries);
}

}  // namespace

void effects_apply(const std::vector<Effect> &effects) {
    for (const Effect &e : effects) {
        switch (e.kind) {
        case EffectKind::Run: _evalpid(e.args, nullptr, 0, nullptr); break;
        case EffectKind::Modules: insmod(e.args[0]); break;
        case EffectKind::SysNet: writeprocsysnet(e.args[0].c_str(), e.args[1]); break;
        case EffectKind::Log: qx_loginfo(e.args[0].c_str(), "%s", e.args[1].c_str()); break;
        case EffectKind::VpnModules: service_start("vpn_modules"); break;
        case EffectKind::RawNotrackDelete:
            // A raw table with nothing but its two policies and the end marker has no rule to
            // delete: spare the command.
            if (table_entries("raw") != 3) _evalpid(e.args, nullptr, 0, nullptr);
            break;
        }
    }
}

std::string effect_text(const Effect &e) {
    std::string s;
    switch (e.kind) {
    case EffectKind::Run:
    case EffectKind::RawNotrackDelete:
        s = "run";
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
