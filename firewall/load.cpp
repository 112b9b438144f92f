// Loading a rule file so that the router is never open: lines whose extension the running
// kernel lacks are left out of the loaded copy (the written rule file keeps them), a line the
// kernel still refuses is found with a test load and left out too, and when the rules do not
// load at all the filter table is replaced by a closed one.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "firewall/rules.h"
#include "platform/file.h"
#include "platform/netfilter.h"
#include "platform/utils.h"

using namespace std::string_view_literals;

namespace fw {

struct Family {
    bool ipv6;
    const char *label;    // before "rule" in log lines
    const char *restore;  // the restore program
    const char *matches;  // the kernel's extension lists
    const char *targets;
    const char *closed;  // what a failed load closes
    const char *rule_file;
    const char *loaded_file;  // the rule file less what the kernel lacks
    const char *closed_file;
    const char *errors;  // the test load's messages
};

const Family IPV4 = {false,
                     "",
                     "iptables-restore",
                     "/proc/net/ip_tables_matches",
                     "/proc/net/ip_tables_targets",
                     "router",
                     "/tmp/.ipt",
                     "/tmp/.ipt.load",
                     "/tmp/.ipt.closed",
                     "/tmp/.ipt.err"};
const Family IPV6 = {true,
                     "IPv6 ",
                     "ip6tables-restore",
                     "/proc/net/ip6_tables_matches",
                     "/proc/net/ip6_tables_targets",
                     "IPv6",
                     "/tmp/.ipt6",
                     "/tmp/.ipt6.load",
                     "/tmp/.ipt6.closed",
                     "/tmp/.ipt6.err"};

namespace {

bool builtin_target(std::string_view name) {
    return name == "ACCEPT"sv || name == "DROP"sv || name == "RETURN"sv || name == "QUEUE"sv;
}

// Words of a rule line; a double-quoted text is one word.
std::vector<std::string_view> rule_words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') i++;
        if (i >= line.size()) break;
        size_t start = i;
        if (line[i] == '"') {
            size_t close = line.find('"', i + 1);
            i = close == std::string_view::npos ? line.size() : close + 1;
        } else {
            while (i < line.size() && line[i] != ' ') i++;
        }
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::vector<std::string> read_names(const char *path) {
    std::vector<std::string> names;
    FILE *f = fopen(path, "re");
    if (!f) return names;
    char line[128];
    while (fgets(line, sizeof line, f)) {
        std::string name = line;
        chomp(name);
        if (!name.empty()) names.push_back(name);
    }
    fclose(f);
    return names;
}

// Names the kernel lists. Rule files name a few extensions over and over: the last one found is
// remembered, so most words are settled by one comparison.
class KnownNames {
  public:
    explicit KnownNames(const std::vector<std::string> &names)
        : names_(names.begin(), names.end()) {}
    bool has(std::string_view name) {
        if (name.size() == last_.size() && name == last_) return true;
        if (!names_.count(name)) return false;
        last_ = name;
        return true;
    }

  private:
    std::unordered_set<std::string_view> names_;
    std::string_view last_;
};

// Whether a rule line names an extension the kernel lacks, and which.
// Only the word after "-m" or "-j" (or their long forms) names an extension; a double-quoted text
// (a log prefix) is no option; the line's first word is its command. One pass over the
// characters: a rule file has tens of thousands of lines.
bool lacks_extension(std::string_view line, KnownNames &matches, KnownNames &targets,
                     const std::unordered_set<std::string_view> &chains, std::string_view &name,
                     bool &target) {
    const char *p = line.data(), *end = p + line.size();
    auto word_end = [end](const char *w) {
        while (w < end && *w != ' ') w++;
        return w;
    };
    bool quoted = false;
    for (const char *w = word_end(p); w < end;) {
        const char *start = w + 1, *stop = start;
        bool option = !quoted && start < end && *start == '-';
        for (; stop < end && *stop != ' '; stop++)
            if (*stop == '"') quoted = !quoted;
        w = stop;
        if (!option) continue;
        // (compared by hand: this runs for every option of every line)
        size_t n = size_t(stop - start);
        bool is_match = (n == 2 && start[1] == 'm') || (n == 7 && memcmp(start, "--match", 7) == 0);
        bool is_target = (n == 2 && start[1] == 'j') || (n == 6 && memcmp(start, "--jump", 6) == 0);
        if (!is_match && !is_target) continue;
        if (stop >= end) break;
        const char *name_end = word_end(stop + 1);
        name = std::string_view(stop + 1, size_t(name_end - stop - 1));
        w = name_end;
        target = is_target;
        bool known = is_match ? matches.has(name)
                              : builtin_target(name) || chains.count(name) || targets.has(name);
        if (!known) return true;
    }
    return false;
}

}  // namespace

std::vector<MissingExtension> lines_lacking(std::string_view rules,
                                            const std::vector<std::string> &matches,
                                            const std::vector<std::string> &targets) {
    KnownNames known_matches(matches), known_targets(targets);
    std::unordered_set<std::string_view> chains;
    std::vector<MissingExtension> missing;
    size_t number = 0;
    while (!rules.empty()) {
        size_t nl = rules.find('\n');
        std::string_view line = rules.substr(0, nl);
        rules.remove_prefix(nl == std::string_view::npos ? rules.size() : nl + 1);
        number++;
        if (line.empty()) continue;
        if (line[0] == '*') {
            chains.clear();
        } else if (line[0] == ':') {
            chains.insert(line.substr(1, line.find(' ') - 1));
        } else if (line[0] == '-') {
            std::string_view name;
            bool target = false;
            if (lacks_extension(line, known_matches, known_targets, chains, name, target))
                missing.push_back({number, std::string(name), line, target});
        }
    }
    return missing;
}

std::string without_lines(std::string_view rules, const std::vector<MissingExtension> &drop) {
    std::string out;
    out.reserve(rules.size());
    size_t number = 0, next = 0;
    while (!rules.empty()) {
        size_t nl = rules.find('\n');
        std::string_view line = rules.substr(0,
                                             nl == std::string_view::npos ? rules.size() : nl + 1);
        rules.remove_prefix(line.size());
        number++;
        while (next < drop.size() && drop[next].line < number) next++;
        if (next < drop.size() && drop[next].line == number) continue;
        out += line;
    }
    return out;
}

namespace {

std::string_view line_at(std::string_view text, size_t number) {
    for (size_t n = 1; !text.empty(); n++) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (n == number) return line;
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return {};
}

// Line number that the restore reported as failing ("Error occurred at line: N" for a line it
// could not parse, "line N failed" for one the kernel refused); 0 when none.
size_t failed_line(const Family &family) {
    FILE *f = fopen(family.errors, "re");
    if (!f) return 0;
    char text[512];
    size_t line = 0;
    while (!line && fgets(text, sizeof text, f)) {
        unsigned long n;
        const char *at;
        if ((at = strstr(text, "Error occurred at line: ")) &&
            sscanf(at, "Error occurred at line: %lu", &n) == 1)
            line = n;
        else if ((at = strstr(text, "line ")) && sscanf(at, "line %lu failed", &n) == 1)
            line = n;
    }
    fclose(f);
    return line;
}

// The restore's messages go to a file of our own, never through a link placed at that name.
int test_load(const Family &family, const char *path) {
    if (write_new_file(family.errors, "", 0600) != 0) return -1;
    return _evalpid({family.restore, "--test", path}, family.errors, 0, nullptr);
}

bool uses_extension(std::string_view line) {
    std::vector<std::string_view> w = rule_words(line);
    for (size_t i = 0; i + 1 < w.size(); i++) {
        if (w[i] == "-m" || w[i] == "--match") return true;
        if ((w[i] == "-j" || w[i] == "--jump") && !builtin_target(w[i + 1])) return true;
    }
    return false;
}

void log_left_out(const Family &family, std::string_view line, std::string_view why) {
    qx_loginfo("firewall", "%srule left out (%.*s): %.*s", family.label, int(why.size()),
               why.data(), int(line.size()), line.data());
}

}  // namespace

void load_closed(const Family &family, std::string_view lan) {
    std::string text =
        "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
        "-A INPUT -i lo -j ACCEPT\n";
    if (!lan.empty()) text += "-A INPUT -i " + std::string(lan) + " -j ACCEPT\n";
    text += "COMMIT\n";
    if (write_new_file(family.closed_file, text, 0600) == 0)
        eval_va(family.restore, family.closed_file);
}

// The lines whose extension the kernel lacks. A kernel with loadable modules lists only the
// extensions loaded so far; asked for one (as iptables itself asks), it loads its module: so a
// name missing from the lists is asked for, once, before its lines are left out.
std::vector<MissingExtension> lacking_lines(const Family &family, std::string_view text) {
    std::vector<std::string> matches = read_names(family.matches);
    std::vector<std::string> targets = read_names(family.targets);
    if (matches.empty() || targets.empty()) return {};  // the kernel does not say
    std::vector<MissingExtension> missing = lines_lacking(text, matches, targets);
    bool found = false;
    for (const MissingExtension &m : missing) {
        std::vector<std::string> &known = m.target ? targets : matches;
        if (std::find(known.begin(), known.end(), m.name) != known.end())
            continue;  // asked already
        if (nf_request_extension(m.name, m.target, family.ipv6)) {
            known.push_back(m.name);
            found = true;
        }
    }
    return found ? lines_lacking(text, matches, targets) : missing;
}

bool load_rules(const Family &family, const std::string &text, std::string_view lan) {
    if (write_new_file(family.rule_file, text, 0644) != 0) {
        qx_loginfo("firewall", "cannot write %s: %s closed, forwarding off", family.rule_file,
                   family.closed);
        load_closed(family, lan);
        return false;
    }
    std::vector<MissingExtension> missing = lacking_lines(family, text);
    std::string loaded;
    const char *path = family.rule_file;
    if (missing.empty()) {
        remove_file(family.loaded_file);  // no copy of an earlier load is left to mislead
    } else {
        for (const MissingExtension &m : missing)
            log_left_out(family, m.text, "kernel lacks " + m.name);
        loaded = without_lines(text, missing);
        path = family.loaded_file;
        if (write_new_file(path, loaded, 0600) != 0) {
            qx_loginfo("firewall", "cannot write %s: %s closed, forwarding off", path,
                       family.closed);
            load_closed(family, lan);
            return false;
        }
    }
    int status = eval_va(family.restore, path);
    // A line the lists could not rule out (an option the kernel's extension lacks): find it with
    // a test load and leave it out too, a few times at most.
    for (int tries = 0; status != 0 && tries < 8; tries++) {
        if (loaded.empty()) loaded = text;
        size_t bad = test_load(family, path) == 0 ? 0 : failed_line(family);
        std::string_view line = line_at(loaded, bad);
        if (!bad || !uses_extension(line)) break;
        log_left_out(family, line, "kernel refused it");
        loaded = without_lines(loaded, {{bad, ""}});
        path = family.loaded_file;
        if (write_new_file(path, loaded, 0600) != 0) break;
        status = eval_va(family.restore, path);
    }
    if (status == 0) return true;
    qx_loginfo("firewall", "%srules did not load (%s status %d): %s closed, forwarding off",
               family.label, family.restore, status, family.closed);
    load_closed(family, lan);
    return false;
}

void load_stopped(RuleSet &rs) {
    std::string text =
        "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n-F\n";
    // Literal DROP: the log chains are emptied along with the rest.
    for (const std::string &wan : wan_side_ifaces(rs))
        for (const char *chain : {"INPUT", "FORWARD"})
            text += strformat("-A %s -i %s -m state --state NEW,INVALID -j DROP\n", chain,
                              wan.c_str());
    text += "COMMIT\n";
    // --noflush with "-F": every chain is emptied as `iptables -F` would, user chains kept, and
    // the WAN rules are in place in the same step.
    constexpr const char *STOPPED_FILE = "/tmp/.ipt.stopped";
    if (write_new_file(STOPPED_FILE, text, 0600) == 0 &&
        eval_va("iptables-restore", "--noflush", STOPPED_FILE) == 0)
        return;
    qx_loginfo("firewall", "the stopped firewall did not load: router closed");
    load_closed(IPV4, rs.p.lan);
}

}  // namespace fw
