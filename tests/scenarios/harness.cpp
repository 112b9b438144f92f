/*
 * Turns a chained test description into one shell script, runs it through an external sandbox
 * launcher and reads the results back from files. The Scenario setters only record what is asked
 * for; nothing touches the disk until exec(), which lays out a fresh state folder, spawns the
 * launcher, waits for it and fills a Result. That folder is the channel between both sides: the
 * script sees it as /harness, and numbered file names tie each output to its command or collected
 * path. A gtest listener deletes the folders of tests that did not fail, so a Result holds copies,
 * not paths.
 */
#include "tests/scenarios/harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

extern char **environ;

namespace fs = std::filesystem;

namespace scenario {

// exec() links these names only where the stage lacks the program, so a new entry changes every
// case on such a stage that does not call unstub() for it.
const std::vector<std::string> kDefaultStubs = {
    // kernel modules (this kernel has none), switch, VLAN and wireless tools
    "insmod", "rmmod", "modprobe", "lsmod", "swconfig", "vconfig", "brctl", "iw", "iwconfig",
    "iwpriv", "wlanconfig", "wl", "wlconf", "nas", "eapd", "hostapd", "hostapd_cli",
    "wpa_supplicant", "wpa_cli",
    // flash, LEDs, buttons, clock, power
    "mtd", "flash_erase", "ledtool", "gpio", "hwclock", "watchdog", "reboot", "halt", "poweroff",
    // daemons and clients that are absent here
    "udhcpc", "pppd", "xl2tpd", "pppoecd", "pppoe-server", "pppoe-relay", "pptp", "syslogd",
    "klogd", "cron", "crond", "httpd", "dropbear", "dropbearkey", "dropbearconvert", "telnetd",
    "upnpd", "miniupnpd", "snmpd", "radvd", "dhcp6c", "dhcp6s", "dhcpfwd", "chilli", "wifidog",
    "nodogsplash", "igmprt", "igmpproxy", "openvpn", "inadyn", "ntpclient", "bpalogin", "zebra",
    "ripd", "ospfd", "watchquagga", "usteerd", "ubusd", "ubus"};

std::string stage_dir() {
    const char *v = getenv("SCENARIO_STAGE");
    return v && *v ? v : SCENARIO_DEFAULT_STAGE;
}

// Example: a'b becomes 'a'\''b', which closes the quotes, adds an escaped quote and opens them
// again. An empty word becomes '' and so still counts as an argument.
std::string shell_quote(std::string_view word) {
    std::string q = "'";
    for (char c : word) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    q += '\'';
    return q;
}

std::string source_file(std::string_view path) {
    // Three parent_path() steps lead from this source file past scenarios and tests to the top of
    // the tree. A stream that failed to open yields no characters, hence the empty string.
    std::ifstream in(fs::path(__FILE__).parent_path().parent_path().parent_path() / path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A final newline adds no empty last line, but blank lines inside are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        size_t end = text.find('\n');
        out.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
}

namespace {

std::string env_or(const char *name, const char *fallback) {
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path &path, std::string_view content, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // The stream is tested after close(), so a failed flush is noticed too. chmod sets the exact
    // mode, which the umask could have narrowed at creation.
    if (!out || chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot write " + path.string());
}

fs::path state_root() { return env_or("SCENARIO_STATE", SCENARIO_DEFAULT_STATE); }

std::string test_folder(const ::testing::TestInfo *info) {
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name()
                            : "outside-a-test";
    // Parameterized tests have slashes in their names, which would otherwise make nested folders.
    for (char &c : name)
        if (c == '/') c = '_';
    return name;
}

// The state of a test that passed says nothing: remove it, keep a failed one for a look.
class RemoveStateOfPassedTests : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &info) override {
        if (info.result()->Failed()) return;
        // With an error code the removal cannot throw on a file system error, so left-over files
        // do not disturb the test run.
        std::error_code ignored;
        fs::remove_all(state_root() / test_folder(&info), ignored);
    }
};

// The initializer registers the listener during static initialization, without any call from a
// test. release() hands the object to gtest, which then owns and deletes it.
const bool listener_added = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(
        std::make_unique<RemoveStateOfPassedTests>().release());
    return true;
}();

bool stage_has(const fs::path &stage, const std::string &name) {
    for (const char *dir : {"sbin", "bin", "usr/sbin", "usr/bin"}) {
        std::error_code ec;
        // symlink_status does not follow links: a link in the stage may point to an absolute path
        // that exists only inside the sandbox, and it must still count as a program.
        if (fs::symlink_status(stage / dir / name, ec).type() != fs::file_type::not_found)
            return true;
    }
    return false;
}

// Runs args[0] as a path, without a PATH search, and blocks until it ends. Its output goes to the
// two files, so a chatty child cannot stall on a full pipe.
int run_launcher(const std::vector<std::string> &args, const fs::path &out, const fs::path &err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    // The pointers borrow the strings in args, which outlive the spawn call.
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so rc is used here and not errno.
    if (rc != 0) throw std::runtime_error("cannot run " + args[0] + ": " + strerror(rc));
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("wait for the sandbox failed");
    }
    // Death by a signal is reported as a shell would: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Example: in "dnsmasq[123]: up" the colon is at 12 and the bracket at 7, so five characters go
// and "dnsmasq: up" remains. Only the first ": " is looked at, and empty or non-numeric brackets
// leave the line as it is.
std::string without_pid(std::string line) {
    size_t colon = line.find(": ");
    if (colon == std::string::npos || colon == 0 || line[colon - 1] != ']') return line;
    size_t open = line.rfind('[', colon);
    if (open == std::string::npos || open + 2 > colon - 1) return line;
    for (size_t i = open + 1; i < colon - 1; ++i)
        if (line[i] < '0' || line[i] > '9') return line;
    line.erase(open, colon - open);
    return line;
}

}  // namespace

// ---- Result ----

std::vector<std::string> Result::stub_calls(std::string_view name) const {
    std::vector<std::string> out;
    for (auto &l : split_lines(stub_log)) {
        std::string_view v = l;
        // The name must end at a blank, a tab or the end of the line, so asking for "ip" does not
        // return calls of "iptables". Signal lines begin with "!" and do not match a plain name.
        if (v.substr(0, name.size()) == name &&
            (v.size() == name.size() || v[name.size()] == ' ' || v[name.size()] == '\t'))
            out.push_back(l);
    }
    return out;
}

std::vector<std::string> Result::stub_signals(std::string_view name) const {
    std::vector<std::string> out;
    std::string prefix = "!" + std::string(name) + " ";
    for (auto &l : split_lines(stub_log))
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l.substr(prefix.size()));
    return out;
}

std::optional<std::string> Result::file(std::string_view path) const {
    // The key is the exact text given to collect(); another spelling of the same path is not
    // found.
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
}

std::optional<mode_t> Result::file_mode(std::string_view path) const {
    auto it = modes.find(std::string(path));
    if (it == modes.end()) return std::nullopt;
    return it->second;
}

std::string Result::setting(std::string_view name) const {
    auto it = settings.find(std::string(name));
    // An absent setting and an empty one look alike here; has_setting() tells them apart.
    return it == settings.end() ? std::string() : it->second;
}

bool Result::has_setting(std::string_view name) const {
    return settings.count(std::string(name)) != 0;
}

// ---- Scenario ----

Scenario &Scenario::setting(std::string name, std::string value) {
    settings_.emplace_back(std::move(name), std::move(value));
    return *this;
}

Scenario &Scenario::board(std::string text) { return file("/etc/board", std::move(text)); }

Scenario &Scenario::file(std::string path, std::string content, mode_t mode) {
    files_.push_back({std::move(path), std::move(content), mode, false});
    return *this;
}

Scenario &Scenario::stub(std::string name, int status) {
    // The name is moved from only in the last statement, since both maps need it. Of stub() and
    // unstub() for one name, the later call wins.
    behaviour_[name]["status"] = std::to_string(status);
    path_stubs_[std::move(name)] = true;
    return *this;
}

Scenario &Scenario::stub_daemon(std::string name, bool ignore_term, std::string pidfile) {
    // The presence of the entry is what counts, so its text is empty. A status set by stub() for
    // the same name is kept.
    behaviour_[name][ignore_term ? "ignore-term" : "daemon"] = "";
    if (!pidfile.empty()) behaviour_[name]["pidfile"] = pidfile + "\n";
    path_stubs_[std::move(name)] = true;
    return *this;
}

Scenario &Scenario::stub_at(std::string abs_path, int status) {
    // Behaviour is keyed by base name, so this status also applies to a PATH stub of the same
    // name.
    behaviour_[fs::path(abs_path).filename().string()]["status"] = std::to_string(status);
    files_.push_back({std::move(abs_path), "/harness/stubs/.stub", 0777, true});
    return *this;
}

Scenario &Scenario::stub_env(std::string name, std::vector<std::string> vars) {
    std::string text;
    for (const auto &v : vars) text += v + "\n";
    // This sets behaviour only; the name is stubbed by default or through one of the stub calls. A
    // second call replaces the list.
    behaviour_[std::move(name)]["env"] = text;
    return *this;
}

Scenario &Scenario::stub_output(std::string name, std::string text) {
    behaviour_[std::move(name)]["stdout"] = std::move(text);
    return *this;
}

Scenario &Scenario::unstub(std::string name) {
    // Storing false, not erasing the entry, is what lets exec() take a default stub away.
    path_stubs_[std::move(name)] = false;
    return *this;
}

Scenario &Scenario::collect(std::string path) {
    collect_.push_back(std::move(path));
    return *this;
}

Scenario &Scenario::run(std::string shell_line) {
    commands_.push_back(std::move(shell_line));
    return *this;
}

Scenario &Scenario::timeout(unsigned seconds) {
    timeout_ = seconds;
    return *this;
}

Result Scenario::exec() {
    // The counter is shared by all scenarios in the process, so several exec() calls in one test
    // get separate folders.
    static std::atomic<unsigned> sequence{0};
    const fs::path stage = stage_dir();
    const fs::path state = state_root() /
                           test_folder(::testing::UnitTest::GetInstance()->current_test_info()) /
                           std::to_string(sequence++);
    // An earlier run may have left this folder, and the copies and links made below fail on names
    // that already exist.
    fs::remove_all(state);
    // The sandbox's root is an unmapped user for these: they must be readable by others.
    for (const char *dir : {"out/cmd", "out/files", "stub", "stubs", "tools"}) {
        fs::create_directories(state / dir);
        fs::permissions(state / dir, fs::perms(0755));
    }
    fs::permissions(state, fs::perms(0755));

    // Stubs: the defaults the stage does not provide, plus the case's own, less the unstubbed.
    fs::copy_file(env_or("SCENARIO_STUB", SCENARIO_DEFAULT_STUB), state / "stubs" / ".stub");
    fs::permissions(state / "stubs" / ".stub", fs::perms(0755));
    std::set<std::string> stubbed;
    for (const auto &name : kDefaultStubs)
        if (!stage_has(stage, name)) stubbed.insert(name);
    // The case's own choices come after the defaults, so they override both the default list and
    // what the stage provides.
    for (const auto &[name, on] : path_stubs_) {
        if (on)
            stubbed.insert(name);
        else
            stubbed.erase(name);
    }
    // The relative target resolves within the stubs folder, both on the host and under /harness.
    for (const auto &name : stubbed) fs::create_symlink(".stub", state / "stubs" / name);
    for (const auto &[name, kinds] : behaviour_)
        for (const auto &[kind, text] : kinds)
            write_file(state / "stub" / (name + "." + kind), text);

    for (const auto &f : files_) {
        // relative_path() drops the leading slash; joining an absolute path would discard the
        // state folder. /etc/board thus lands in files/etc/board below it.
        fs::path target = state / "files" / fs::path(f.path).relative_path();
        if (f.link) {
            fs::create_directories(target.parent_path());
            // create_symlink fails on an existing name, so a file planted earlier at this path is
            // removed first.
            fs::remove(target);
            fs::create_symlink(f.content, target);
        } else {
            write_file(target, f.content, f.mode);
        }
    }
    fs::copy_file(env_or("SCENARIO_SETTINGS_DUMP", SCENARIO_DEFAULT_SETTINGS_DUMP),
                  state / "tools" / "settings-dump");
    fs::permissions(state / "tools" / "settings-dump", fs::perms(0755));

    std::string script = "#!/bin/sh\n";
    for (const auto &[name, value] : settings_) {
        // Quoting name and value as one word keeps blanks and newlines intact. A failed set ends
        // the script before any command runs, with the status the launcher uses for set-up
        // failures.
        script += "nvram set " + shell_quote(name + "=" + value) + " >/dev/null || { echo " +
                  shell_quote("sandbox case: cannot plant " + name) + " >&2; exit 125; }\n";
    }
    for (size_t i = 0; i < commands_.size(); ++i) {
        std::string out = "/harness/out/cmd/" + std::to_string(i);
        // Each command gets its own shell, so an exit, a cd or a variable in one does not reach
        // the next.
        script += "/bin/sh -c " + shell_quote(commands_[i]) + " </dev/null >" + out + ".out 2>" +
                  out + ".err\n";
        // This must directly follow the command, as any other command in between would replace $?.
        script += "echo $? >" + out + ".status\n";
    }
    for (size_t i = 0; i < collect_.size(); ++i) {
        std::string p = shell_quote(collect_[i]), out = "/harness/out/files/" + std::to_string(i);
        script += "if [ -f " + p + " ]; then cat " + p + " >" + out + "; stat -c %a " + p + " >" +
                  out + ".mode; fi\n";
    }
    // The final exit 0 keeps a failing command out of the case's exit status; it shows only in
    // that command's own status.
    script +=
        "if [ -d /tmp/nvram ]; then /harness/tools/settings-dump >/harness/out/settings; fi\nexit "
        "0\n";
    write_file(state / "case.sh", script, 0755);

    Result r;
    r.exit_status = run_launcher({env_or("SCENARIO_SANDBOX", SCENARIO_DEFAULT_SANDBOX), "--stage",
                                  stage.string(), "--state", state.string(), "--timeout",
                                  std::to_string(timeout_), "--", "/bin/sh", "/harness/case.sh"},
                                 state / "sandbox.out", state / "sandbox.err");
    r.sandbox_err = read_file(state / "sandbox.out").value_or("") +
                    read_file(state / "sandbox.err").value_or("");

    for (size_t i = 0; i < commands_.size(); ++i) {
        fs::path base = state / "out" / "cmd" / std::to_string(i);
        CommandResult c;
        c.out = read_file(base.string() + ".out").value_or("");
        c.err = read_file(base.string() + ".err").value_or("");
        // Without a status file the default -1 stays, which marks a command that did not finish.
        if (auto s = read_file(base.string() + ".status")) c.status = atoi(s->c_str());
        r.commands.push_back(std::move(c));
    }
    for (size_t i = 0; i < collect_.size(); ++i) {
        fs::path base = state / "out" / "files" / std::to_string(i);
        auto content = read_file(base);
        auto mode = read_file(base.string() + ".mode");
        // Both parts are required, so files and modes hold the same paths even if the case ended
        // between the two writes.
        if (!content || !mode) continue;
        r.files[collect_[i]] = *content;
        // stat printed the mode in octal, so "644" is parsed in base 8 to 0644.
        r.modes[collect_[i]] = static_cast<mode_t>(strtoul(mode->c_str(), nullptr, 8));
    }
    r.stub_log = read_file(state / "out" / "stubs.log").value_or("");
    r.syslog_raw = read_file(state / "out" / "syslog").value_or("");
    for (auto &l : split_lines(r.syslog_raw)) {
        // The text up to the first space is the facility and level: "daemon.info dnsmasq[12]: up"
        // becomes "dnsmasq: up". A line without a space is kept whole.
        size_t sp = l.find(' ');
        r.syslog += without_pid(sp == std::string::npos ? l : l.substr(sp + 1)) + "\n";
    }
    std::string dump = read_file(state / "out" / "settings").value_or("");
    // Entries are separated by NUL bytes, so values may hold newlines. The views point into dump,
    // which must stay unchanged during the loop.
    for (std::string_view rest = dump; !rest.empty();) {
        size_t end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Only the first equals sign splits, so "b=x=y" gives b the value "x=y". An entry without
        // one is skipped.
        size_t eq = entry.find('=');
        if (eq != std::string_view::npos)
            r.settings[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    return r;
}

}  // namespace scenario
