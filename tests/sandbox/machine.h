// Parts shared by the two first processes of the test machines: the sandbox launcher
// (tests/sandbox/sandbox.cpp) and the QEMU test machine's init (tools/vm/init.cpp). Header only,
// and free of firmware code on purpose: the sandbox is the host's protection and links nothing of
// what it tests. Each program defines die(): report and end, in its own way.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Copies directory trees, turns syslog datagrams into text lines and points the iptables links at
// the legacy binaries. copy_tree lists a folder and hands each name to copy_entry, which calls
// copy_tree again for a subfolder, so the two walk the tree together. drain_syslog passes each
// datagram through syslog_line and write_all. The copying and linking helpers end the process
// through die() on failure, while write_all returns false and leaves the decision to its caller.
[[noreturn]] void die(const char *format, ...) __attribute__((format(printf, 1, 2)));

namespace machine {

constexpr std::pair<const char *, const char *> kLegacyIptables[] = {
    {"iptables", "iptables-legacy"},
    {"iptables-restore", "iptables-legacy-restore"},
    {"iptables-save", "iptables-legacy-save"},
    {"ip6tables", "ip6tables-legacy"},
    {"ip6tables-restore", "ip6tables-legacy-restore"},
    {"ip6tables-save", "ip6tables-legacy-save"}};
// Indexed by facility number, so the order matters: 3 is daemon, 16 is local0.
constexpr const char *kFacilities[] = {"kern",     "user",   "mail",   "daemon",   "auth",
                                       "syslog",   "lpr",    "news",   "uucp",     "cron",
                                       "authpriv", "ftp",    "ntp",    "security", "console",
                                       "mark",     "local0", "local1", "local2",   "local3",
                                       "local4",   "local5", "local6", "local7"};
// Indexed by the low three bits of the priority; with eight entries no bounds check is needed.
constexpr const char *kLevels[] = {"emerg",   "alert",  "crit", "err",
                                   "warning", "notice", "info", "debug"};

// Sole owner of a descriptor: a move leaves -1 behind, so only one object closes it.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&o) noexcept {
        // On self-assignment reset() would close the descriptor that is meant to be kept.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

inline std::string join(std::string_view a, std::string_view b) {
    std::string s(a);
    if (s.empty() || s.back() != '/') s += '/';
    while (!b.empty() && b.front() == '/') b.remove_prefix(1);
    s += b;
    return s;
}

inline bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, since retrying without progress could loop forever.
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// An existing path is accepted and keeps its mode.
inline void make_dir(const std::string &path, mode_t mode = 0755) {
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) die("mkdir %s", path.c_str());
}

inline void copy_tree(int src_dir, const std::string &dst);
// Symlinks are recreated, not followed, and owners are not carried over. Error texts name the
// destination.
inline void copy_entry(int src_dir, const char *name, const std::string &dst) {
    struct stat st;
    if (fstatat(src_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) die("stat %s", dst.c_str());
    if (S_ISDIR(st.st_mode)) {
        struct stat dst_st;
        // stat follows links, so a destination such as /bin -> usr/bin counts as a folder: the
        // contents merge through the link instead of replacing it.
        if (stat(dst.c_str(), &dst_st) != 0 || !S_ISDIR(dst_st.st_mode)) {
            // A file or dangling link must go first, because make_dir would take its EEXIST for
            // success.
            unlink(dst.c_str());
            make_dir(dst, st.st_mode & 07777);
        }
        Fd sub(openat(src_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) die("open %s", dst.c_str());
        copy_tree(sub.get(), dst);
        return;
    }
    // Replace what the host has there (/sbin/service is Debian's own otherwise).
    if (unlink(dst.c_str()) != 0 && errno != ENOENT) die("unlink %s", dst.c_str());
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlinkat(src_dir, name, target, sizeof target - 1);
        if (n < 0) die("readlink %s", dst.c_str());
        target[n] = '\0';
        if (symlink(target, dst.c_str()) != 0) die("symlink %s", dst.c_str());
    } else if (S_ISREG(st.st_mode)) {
        Fd in(openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in) die("open %s for copying", dst.c_str());
        Fd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) die("create %s", dst.c_str());
        // sendfile may move less than asked, and advances the input's own offset. Zero before all
        // st_size bytes are copied means the source shrank.
        for (off_t left = st.st_size; left > 0;) {
            ssize_t n = sendfile(out.get(), in.get(), nullptr, static_cast<size_t>(left));
            if (n <= 0) die("copy %s", dst.c_str());
            left -= n;
        }
        // Unlike the mode given to open, this one is not cut by the umask.
        if (fchmod(out.get(), st.st_mode & 07777) != 0) die("chmod %s", dst.c_str());
    }
}

inline void copy_tree(int src_dir, const std::string &dst) {
    // closedir closes the descriptor it was given, so a duplicate keeps the caller's src_dir open.
    DIR *dir = fdopendir(fcntl(src_dir, F_DUPFD_CLOEXEC, 0));
    if (!dir) die("opendir %s", dst.c_str());
    std::vector<std::string> names;
    while (dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(dir);
    for (const auto &n : names) copy_entry(src_dir, n.c_str(), join(dst, n));
}

// For example, "<30>Jan  2 03:04:05 httpd: up" gives "daemon.info httpd: up": 30 >> 3 is 3 and 30
// & 7 is 6.
inline std::string syslog_line(std::string_view msg) {
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\0')) msg.remove_suffix(1);
    unsigned pri = 13;  // user.notice, as syslog daemons assume for a line without a priority
    if (!msg.empty() && msg[0] == '<') {
        size_t end = msg.find('>');
        // Accepts one to three characters between the brackets; otherwise the text stays whole and
        // the default priority holds.
        if (end != std::string_view::npos && end > 1 && end < 5) {
            pri = static_cast<unsigned>(atoi(std::string(msg.substr(1, end - 1)).c_str()));
            msg.remove_prefix(end + 1);
        }
    }
    // The sender's time stamp, "Mmm dd hh:mm:ss ", says nothing a test can use.
    if (msg.size() >= 16 && msg[3] == ' ' && msg[6] == ' ' && msg[9] == ':' && msg[12] == ':' &&
        msg[15] == ' ')
        msg.remove_prefix(16);
    unsigned facility = pri >> 3;
    std::string line = facility < std::size(kFacilities) ? kFacilities[facility]
                                                         : std::to_string(facility);
    line += '.';
    line += kLevels[pri & 7];
    line += ' ';
    for (char c : msg) {
        // An inner newline becomes ^J, keeping one datagram on one line. The cast stops UTF-8
        // bytes from comparing as negative where char is signed.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            line += '^';
            line += static_cast<char>(c == 0x7f ? '?' : c + '@');
        } else {
            line += c;
        }
    }
    line += '\n';
    return line;
}

// Reads until the queue is empty and never blocks, so a poll loop can call it. An empty datagram
// still yields a line.
inline void drain_syslog(int sock, int out) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        write_all(out, syslog_line(std::string_view(buf, static_cast<size_t>(n))));
    }
}

inline void select_legacy_iptables() {
    for (const auto &[name, legacy] : kLegacyIptables) {
        std::string target = join("/usr/sbin", legacy);
        std::string link = join("/etc/alternatives", name);
        // Without an executable legacy binary the existing link stays as it is.
        if (access(target.c_str(), X_OK) != 0) continue;
        unlink(link.c_str());
        if (symlink(target.c_str(), link.c_str()) != 0) die("symlink %s", link.c_str());
    }
}

}  // namespace machine
