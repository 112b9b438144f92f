// Processes by name: a /proc scan that reads as little as it can per process, since it runs
// on every conditional service start; pid files and the configuration-action marker.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/effects.h"
#include "platform/file.h"
#include "platform/utils.h"

namespace {

constexpr unsigned long PF_KTHREAD = 0x00200000;  // task flag of kernel threads
constexpr size_t COMM_MAX = 15;                   // the kernel keeps this much of a name

ssize_t read_at(int dirfd, const char *rel, char *buf, size_t size) {
    unique_fd fd(openat(dirfd, rel, O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    ssize_t n;
    do n = read(fd.get(), buf, size);
    while (n < 0 && errno == EINTR);
    return n;
}

// "<pid>/<leaf>", a file of the process relative to /proc. Built by hand, like the numbers
// below: the scan runs at every conditional start, and the C library's formatter and number
// parsers would each cost their first call's set-up in every one of those processes.
bool process_file(char (&rel)[32], const char *pid, const char *leaf) {
    size_t p = std::strlen(pid), l = std::strlen(leaf);
    if (p + 1 + l >= sizeof rel) return false;
    std::memcpy(rel, pid, p);
    rel[p] = '/';
    std::memcpy(rel + p + 1, leaf, l + 1);
    return true;
}

// The decimal number at the head of text (digits only; -1 when there are none or too many).
long leading_number(const char *text) {
    long value = 0;
    int digits = 0;
    for (; *text >= '0' && *text <= '9'; text++, digits++) {
        if (digits == 18) return -1;
        value = value * 10 + (*text - '0');
    }
    return digits ? value : -1;
}

// Whether the process of /proc/<pid> (pid as text, procfd the open /proc) is called one of
// names. One read of stat gives comm, state and flags; cmdline is read only when comm does not
// settle it.
bool process_called(int procfd, const char *pid, std::span<const std::string_view> names) {
    char rel[32];
    char buf[512];
    if (!process_file(rel, pid, "stat")) return false;
    ssize_t n = read_at(procfd, rel, buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = '\0';
    // "pid (comm) S ppid pgrp session tty tpgid flags ...": comm may hold ")" and spaces.
    char *open = std::strchr(buf, '(');
    char *close = std::strrchr(buf, ')');
    if (!open || !close || close < open || close[1] != ' ' || !close[2]) return false;
    std::string_view comm(open + 1, size_t(close - open - 1));
    char state = close[2];
    if (state == 'Z' || state == 'X' || state == 'x') return false;
    char *p = close + 3;
    for (int skip = 0; skip < 5 && p; skip++) p = std::strchr(p + 1, ' ');
    if (!p) return false;
    long flags = leading_number(p + 1);
    if (flags < 0 || (flags & PF_KTHREAD)) return false;
    for (std::string_view name : names)
        if (name.size() <= COMM_MAX && comm == name) return true;

    char cmd[4096];
    if (!process_file(rel, pid, "cmdline")) return false;
    n = read_at(procfd, rel, cmd, sizeof cmd);
    if (n <= 0) return false;
    std::string_view argv0(cmd, strnlen(cmd, size_t(n)));
    size_t slash = argv0.rfind('/');
    if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
    return std::find(names.begin(), names.end(), argv0) != names.end();
}

// Processes a previewed signal has ended: a preview goes on as if they were gone, so a stop's
// wait for its daemon returns at once.
std::vector<pid_t> previewed_gone;

bool gone(pid_t pid) {
    return preview_on() &&
           std::find(previewed_gone.begin(), previewed_gone.end(), pid) != previewed_gone.end();
}

// In a preview: the signal recorded, and the process taken as gone when the signal ends it.
int preview_signal(pid_t pid, int sig, std::string_view name) {
    const char *abbrev = sigabbrev_np(sig);
    preview_record("signal", "%s %d%s%.*s", abbrev ? abbrev : std::to_string(sig).c_str(), int(pid),
                   name.empty() ? "" : " ", int(name.size()), name.data());
    if (sig == SIGTERM || sig == SIGKILL || sig == SIGINT || sig == SIGQUIT)
        previewed_gone.push_back(pid);
    return 0;
}

int send_signal(pid_t pid, int sig, std::string_view name) {
    if (preview_on()) return preview_signal(pid, sig, name);
    return kill(pid, sig);
}

// The pid (not the caller) is a process called one of names.
bool pid_called(pid_t pid, std::span<const std::string_view> names) {
    if (pid <= 1 || pid == getpid() || gone(pid)) return false;
    unique_fd procfd(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char text[16];
    snprintf(text, sizeof text, "%d", int(pid));
    return procfd && process_called(procfd.get(), text, names);
}

// Who sets the configuration-action marker: the web server, while it applies a configuration
// (itself or a child it forked), or this program and its platform commands when the web server
// runs them for that. Any other live process only holds a recycled pid.
constexpr std::string_view ACTION_HOLDERS[] = {"httpd",          "service",     "startservice",
                                               "startservice_f", "stopservice", "startservices",
                                               "stopservices"};

bool is_pid_name(const char *s) {
    if (*s < '1' || *s > '9') return false;
    while (*s >= '0' && *s <= '9') s++;
    return *s == '\0';
}

// Calls found(pid) for each process called name, in ascending pid order, until it returns
// false.
template <typename F>
void scan(std::string_view name, F found) {
    if (name.empty()) return;
    DIR *dir = opendir("/proc");
    if (!dir) return;
    int procfd = dirfd(dir);
    pid_t self = getpid();
    while (dirent *e = readdir(dir)) {
        if (!is_pid_name(e->d_name)) continue;
        pid_t pid = pid_t(leading_number(e->d_name));
        if (pid == self || gone(pid) || !process_called(procfd, e->d_name, {&name, 1})) continue;
        if (!found(pid)) break;
    }
    closedir(dir);
}

long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

pid_t pidof(std::string_view name) {
    // /proc lists processes in ascending pid order, so the first match is the lowest.
    pid_t first = -1;
    scan(name, [&](pid_t pid) {
        first = pid;
        return false;
    });
    return first;
}

std::vector<pid_t> pidsof(std::string_view name) {
    std::vector<pid_t> pids;
    scan(name, [&](pid_t pid) {
        pids.push_back(pid);
        return true;
    });
    std::sort(pids.begin(), pids.end());
    return pids;
}

int killall(std::string_view name, int sig) {
    int result = -1;
    for (pid_t pid : pidsof(name))
        if (send_signal(pid, sig, name) == 0) result = 0;
    return result;
}

int signal_process(pid_t pid, int sig) { return send_signal(pid, sig, {}); }

int waitfordead(std::string_view name, int seconds) {
    long deadline = now_ms() + seconds * 1000L;
    for (;;) {
        if (pidof(name) == -1) return 0;
        long left = deadline - now_ms();
        if (left <= 0) return -1;
        timespec ts = {0, (left < 50 ? left : 50) * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

pid_t read_pidfile(const char *path) {
    // Without blocking, and only a plain file of our own user's: a FIFO would wait for a writer
    // that never comes, a device may do anything when read, and a file another user planted
    // names whatever they like.
    std::optional<std::string> text = read_file(path, FILE_OWNED);
    if (!text || text->empty()) return -1;
    const char *start = text->c_str();
    char *end;
    errno = 0;
    long pid = std::strtol(start, &end, 10);
    if (end == start || errno) return -1;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') end++;
    if (*end || pid <= 1 || pid > 0x3fffffff) return -1;  // beyond the kernel's pid range
    return pid_t(pid);
}

int kill_pidfile(const char *path, std::string_view name, int sig) {
    pid_t pid = read_pidfile(path);
    if (name.empty() || !pid_called(pid, {&name, 1})) return -1;
    return send_signal(pid, sig, name) == 0 ? 0 : -1;
}

int check_action_file(const char *path) {
    return pid_called(read_pidfile(path), ACTION_HOLDERS) ? 1 : 0;
}

int check_action() { return check_action_file("/tmp/.action"); }
