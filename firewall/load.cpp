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
#include "platform/utils.h"

using namespace std::string_view_literals;

namespace fw {

struct Family {
    const char *label;    // before "rule" in log lines
    const char *restore;  // the restore program
    const char *matches;  // the kernel's extension lists
    const char *targets;
    const char *closed;   // what a failed load closes
    const char *rule_file;
    const char *loaded_file;  // the rule file less what the kernel lacks
    const char *closed_file;
    const char *errors;       // the test load's messages
};

const Family IPV4 = {"",
                     "iptables-restore",
                     "/proc/net/ip_tables_matches",
                     "/proc/net/ip_tables_targets",
                     "router",
                     "/tmp/.ipt",
                     "/tmp/.ipt.load",
                     "/tmp/.ipt.closed",
                     "/tmp/.ipt.err"};
const Family IPV6 = {"IPv6 ",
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

}  // namespace

std::vector<MissingExtension> lines_lacking(std::string_view rules, const std::vector<std::string> &matches,
                                            const std::vector<std::string> &targets) {
    std::unordered_set<std::string_view> known_matches(matches.begin(), matches.end());
    std::unordered_set<std::string_view> known_targets(targets.begin(), targets.end());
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
            continue;
        }
        if (line[0] == ':') {
            chains.insert(line.substr(1, line.find(' ') - 1));
            continue;
        }
        if (line[0] != '-') continue;
        // Only the word after " -m " or " -j " (or their long forms) names an extension; a
        // double-quoted text (a log prefix) is no option.
        bool quoted = false;
        for (size_t i = 1; i + 1 < line.size(); i++) {
            char c = line[i];
            if (c == '"') quoted = !quoted;
            if (quoted || c != '-' || line[i - 1] != ' ') continue;
            size_t end = std::min(line.find(' ', i), line.size());
            std::string_view option = line.substr(i, end - i);
            bool is_match = option == "-m"sv || option == "--match"sv;
            bool is_target = option == "-j"sv || option == "--jump"sv;
            i = end;
            if (!is_match && !is_target) continue;
            size_t start = end + 1;
            if (start >= line.size()) break;
            end = std::min(line.find(' ', start), line.size());
            std::string_view word = line.substr(start, end - start);
            bool lacking = is_match ? !known_matches.count(word)
                                    : !builtin_target(word) && !chains.count(word) && !known_targets.count(word);
            if (lacking) {
                missing.push_back({number, std::string(word), line});
                break;
            }
            i = end;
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
        std::string_view line = rules.substr(0, nl == std::string_view::npos ? rules.size() : nl + 1);
        rules.remove_prefix(line.size());
        number++;
        while (next < drop.size() && drop[next].line < number) next++;
        if (next < drop.size() && drop[next].line == number) continue;
        out += line;
    }
    return out;
}

bool write_new_file(const char *path, std::string_view text, mode_t mode) {
    unlink(path);
    unique_fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return false;
    while (!text.empty()) {
        ssize_t n = write(fd.get(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return close(fd.release()) == 0;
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
        if ((at = strstr(text, "Error occurred at line: ")) && sscanf(at, "Error occurred at line: %lu", &n) == 1)
            line = n;
        else if ((at = strstr(text, "line ")) && sscanf(at, "line %lu failed", &n) == 1)
            line = n;
    }
    fclose(f);
    return line;
}

// The restore's messages go to a file of our own, never through a link placed at that name.
int test_load(const Family &family, const char *path) {
    if (!write_new_file(family.errors, "", 0600)) return -1;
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
    qx_loginfo("firewall", "%srule left out (%.*s): %.*s", family.label, int(why.size()), why.data(),
               int(line.size()), line.data());
}

}  // namespace

void load_closed(const Family &family, std::string_view lan) {
    std::string text = "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
                       "-A INPUT -i lo -j ACCEPT\n";
    if (!lan.empty()) text += "-A INPUT -i " + std::string(lan) + " -j ACCEPT\n";
    text += "COMMIT\n";
    if (write_new_file(family.closed_file, text, 0600)) eval_va(family.restore, family.closed_file);
}

bool load_rules(const Family &family, const std::string &text, std::string_view lan) {
    if (!write_new_file(family.rule_file, text, 0644)) {
        qx_loginfo("firewall", "cannot write %s: %s closed, forwarding off", family.rule_file, family.closed);
        load_closed(family, lan);
        return false;
    }
    std::vector<std::string> matches = read_names(family.matches);
    std::vector<std::string> targets = read_names(family.targets);
    std::vector<MissingExtension> missing;
    if (!matches.empty() && !targets.empty()) missing = lines_lacking(text, matches, targets);
    std::string loaded;
    const char *path = family.rule_file;
    if (missing.empty()) {
        unlink(family.loaded_file);  // no copy of an earlier load is left to mislead
    } else {
        for (const MissingExtension &m : missing) log_left_out(family, m.text, "kernel lacks " + m.name);
        loaded = without_lines(text, missing);
        path = family.loaded_file;
        if (!write_new_file(path, loaded, 0600)) {
            qx_loginfo("firewall", "cannot write %s: %s closed, forwarding off", path, family.closed);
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
        if (!write_new_file(path, loaded, 0600)) break;
        status = eval_va(family.restore, path);
    }
    if (status == 0) return true;
    qx_loginfo("firewall", "%srules did not load (%s status %d): %s closed, forwarding off", family.label,
               family.restore, status, family.closed);
    load_closed(family, lan);
    return false;
}

void load_stopped(RuleSet &rs) {
    std::string text = "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n-F\n";
    // Literal DROP: the log chains are emptied along with the rest.
    for (const std::string &wan : wan_side_ifaces(rs))
        for (const char *chain : {"INPUT", "FORWARD"})
            text += strformat("-A %s -i %s -m state --state NEW,INVALID -j DROP\n", chain, wan.c_str());
    text += "COMMIT\n";
    // --noflush with "-F": every chain is emptied as `iptables -F` would, user chains kept, and
    // the WAN rules are in place in the same step.
    constexpr const char *STOPPED_FILE = "/tmp/.ipt.stopped";
    if (write_new_file(STOPPED_FILE, text, 0600) && eval_va("iptables-restore", "--noflush", STOPPED_FILE) == 0)
        return;
    qx_loginfo("firewall", "the stopped firewall did not load: router closed");
    load_closed(IPV4, rs.p.lan);
}

}  // namespace fw
