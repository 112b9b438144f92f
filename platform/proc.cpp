// Processes by name: a /proc scan that reads as little as it can per process, since it runs
// on every conditional service start.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/utils.h"

namespace {

constexpr unsigned long PF_KTHREAD = 0x00200000;  // task flag of kernel threads
constexpr size_t COMM_MAX = 15;                    // the kernel keeps this much of a name

ssize_t read_at(int dirfd, const char *rel, char *buf, size_t size) {
    unique_fd fd(openat(dirfd, rel, O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    ssize_t n;
    do n = read(fd.get(), buf, size);
    while (n < 0 && errno == EINTR);
    return n;
}

// Whether the process of /proc/<pid> (pid as text, procfd the open /proc) is called name.
// One read of stat gives comm, state and flags; cmdline is read only when comm does not
// settle it.
bool process_called(int procfd, const char *pid, std::string_view name) {
    char rel[32];
    char buf[512];
    snprintf(rel, sizeof rel, "%s/stat", pid);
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
    unsigned long flags = std::strtoul(p + 1, nullptr, 10);
    if (flags & PF_KTHREAD) return false;
    if (name.size() <= COMM_MAX && comm == name) return true;

    char cmd[4096];
    snprintf(rel, sizeof rel, "%s/cmdline", pid);
    n = read_at(procfd, rel, cmd, sizeof cmd);
    if (n <= 0) return false;
    std::string_view argv0(cmd, strnlen(cmd, size_t(n)));
    size_t slash = argv0.rfind('/');
    if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
    return argv0 == name;
}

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
        pid_t pid = pid_t(std::strtol(e->d_name, nullptr, 10));
        if (pid == self || !process_called(procfd, e->d_name, name)) continue;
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
        if (kill(pid, sig) == 0) result = 0;
    return result;
}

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
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    char buf[64];
    ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return -1;
    buf[n] = '\0';
    char *end;
    errno = 0;
    long pid = std::strtol(buf, &end, 10);
    if (end == buf || errno) return -1;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') end++;
    if (*end || pid <= 1 || pid > 0x3fffffff) return -1;  // beyond the kernel's pid range
    return pid_t(pid);
}

int kill_pidfile(const char *path, std::string_view name, int sig) {
    pid_t pid = read_pidfile(path);
    if (pid <= 1 || pid == getpid()) return -1;
    unique_fd procfd(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char text[16];
    snprintf(text, sizeof text, "%d", int(pid));
    if (!procfd || !process_called(procfd.get(), text, name)) return -1;
    return kill(pid, sig) == 0 ? 0 : -1;
}
