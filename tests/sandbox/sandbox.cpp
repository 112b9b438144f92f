// sandbox: runs a command as root of fresh user, mount, network, pid, uts and ipc namespaces, on a
// copy-on-write view of this system with the staged firmware installed at /, so that nothing the
// command does (mounts, sysctls, interfaces, host name, signals, files) reaches the host.
//
//   sandbox [--stage DIR] --state DIR [--timeout SECONDS] [--env NAME=VALUE]... [--] COMMAND [ARG]...
//
// Run as host root. Inside ids 0..65535 are host ids 100000..165535, so the kernel's uid checks on
// global tunables (/proc/sys/kernel, /proc/sys/vm, global /sys files) refuse the sandbox even on a
// fresh proc or sysfs mount, while daemons can still drop privileges and call setgroups.
//
// The state folder is bound at /harness. The launcher uses from it:
//   files/  a tree copied over / after the stage (placed files, stubs at absolute paths)
//   stubs/  first on PATH
//   out/syslog   every syslog line, "FACILITY.LEVEL TAG: TEXT" (control characters as ^X)
//   run/log      the syslog socket (/dev/log points to it; it stays reachable when /dev is remounted)
// out/, run/ and files/ are given to the sandbox's root (host id 100000); the rest must be
// readable by others.
// Exit status: the command's (128+N when it died of signal N), 124 on timeout, 125 when the
// sandbox could not be set up, 126/127 when the command cannot be run.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ftw.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/sandbox/machine.h"

namespace {

using namespace machine;

constexpr uid_t kHostBase = 100000;  // host id of the sandbox's root
constexpr unsigned kIdCount = 65536;
constexpr int kSetupFailed = 125;
constexpr const char
    *kNewRoot = "/tmp";  // where the new root is assembled, in our mount namespace only
constexpr const char *kPath = "PATH=/harness/stubs:/sbin:/bin:/usr/sbin:/usr/bin";
constexpr const char *kHostname = "sandbox";

// Copy-on-write views of the host; the merged-/usr links are mirrored instead.
constexpr const char *kOverlayDirs[] = {"usr", "etc", "var", "opt", "root", "home"};
constexpr const char *kLinkDirs[] = {"bin", "sbin", "lib", "lib32", "lib64", "libx32"};
constexpr const char *kEmptyDirs[] = {"jffs", "mmc", "sd",  "mnt", "proc",
                                      "sys",  "dev", "tmp", "run", "harness"};
constexpr std::pair<const char *, const char *> kDevLinks[] = {
    {"fd", "/proc/self/fd"},       {"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"},
    {"stderr", "/proc/self/fd/2"}, {"ptmx", "pts/ptmx"},         {"log", "/harness/run/log"}};
// What `update-alternatives --set ... -legacy` would select.

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void write_file(const std::string &path, std::string_view data) {
    Fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd || !write_all(fd.get(), data)) die("write %s", path.c_str());
}

std::string read_fd(int fd) {
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

void do_mount(const char *source, const std::string &target, const char *type, unsigned long flags,
              const char *options = nullptr) {
    if (mount(source, target.c_str(), type, flags, options) != 0)
        die("mount %s on %s", source ? source : "(remount)", target.c_str());
}

// --- the host's global tunables, copied so the sandbox gets scratch versions ---

struct SysctlEntry {
    std::string path;  // below /proc/sys
    mode_t mode;
    bool dir;
    std::string data;
};

void snapshot_sysctl(const std::string &rel, std::vector<SysctlEntry> &out) {
    std::string abs = "/proc/sys/" + rel;
    Fd dfd(open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) return;
    DIR *dir = fdopendir(fcntl(dfd.get(), F_DUPFD_CLOEXEC, 0));  // the listing owns its own copy
    if (!dir) return;
    std::vector<std::pair<std::string, bool>> names;
    while (dirent *e = readdir(dir)) {
        std::string_view n = e->d_name;
        if (n == "." || n == ".." || (rel.empty() && n == "net")) continue;
        names.emplace_back(std::string(n), e->d_type == DT_DIR);
    }
    closedir(dir);
    for (auto &[name, is_dir] : names) {
        std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (fstatat(dfd.get(), name.c_str(), &st, 0) != 0) continue;
        if (is_dir) {
            out.push_back({path, st.st_mode & 07777, true, {}});
            snapshot_sysctl(path, out);
        } else {
            std::string data;
            Fd f(openat(dfd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            if (f) data = read_fd(f.get());  // write-only entries become empty files
            out.push_back({path, st.st_mode & 07777, false, std::move(data)});
        }
    }
}

void write_sysctl_copy(const std::string &root, const std::vector<SysctlEntry> &entries) {
    for (const auto &e : entries) {
        std::string path = join(root, e.path);
        if (e.dir) {
            make_dir(path, e.mode);
            continue;
        }
        Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, e.mode));
        if (!fd || !write_all(fd.get(), e.data)) die("write %s", path.c_str());
    }
}

// --- copying a tree (the stage, the case's files) into the new root ---

// --- /dev ---

// The kernel refuses mknod inside, so the launcher makes the nodes on a small tmpfs of its own
// that is never attached on the host; /dev inside holds binds of them.
struct DevNode {
    const char *name;
    unsigned major, minor;
};
constexpr DevNode kDevices[] = {{"null", 1, 3},      {"zero", 1, 5},    {"full", 1, 7},
                                {"random", 1, 8},    {"urandom", 1, 9}, {"tty", 5, 0},
                                {"net/tun", 10, 200}};

struct DevSources {
    Fd tree;                // the launcher's node tmpfs, before it is attached
    std::vector<Fd> nodes;  // O_PATH handles of its nodes, in kDevices order
};

// Fills a (possibly just remounted) /dev; entries that exist are left alone. False when something
// could not be made: fatal while setting up, ignored later (the case may have put anything there).
bool populate_dev(const std::string &dev, const DevSources &src) {
    bool ok = true;
    struct stat st;
    for (const char *d : {"net", "pts", "shm"}) {
        std::string dir = join(dev, d);
        ok = (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) && ok;
    }
    chmod(join(dev, "shm").c_str(), 01777);
    for (size_t i = 0; i < std::size(kDevices) && i < src.nodes.size(); ++i) {
        std::string node = join(dev, kDevices[i].name);
        if (!src.nodes[i] || lstat(node.c_str(), &st) == 0) continue;
        Fd f(open(node.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ok = f &&
             mount(fd_path(src.nodes[i].get()).c_str(), node.c_str(), nullptr, MS_BIND, nullptr) ==
                 0 &&
             mount(nullptr, node.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID,
                   nullptr) == 0 &&
             ok;
    }
    for (const auto &[name, target] : kDevLinks) {
        std::string link = join(dev, name);
        if (lstat(link.c_str(), &st) != 0) ok = symlink(target, link.c_str()) == 0 && ok;
    }
    return ok;
}

// Attaches the launcher's node tree at /dev, where the sandbox's own /dev tmpfs will hide it
// (binds need their source in this mount namespace), and keeps handles of its nodes.
void open_dev_sources(const std::string &dev, DevSources &src) {
    if (move_mount(src.tree.get(), "", AT_FDCWD, dev.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
        die("attach the device nodes");
    src.tree.reset();
    for (const auto &d : kDevices)
        src.nodes.emplace_back(open(join(dev, d.name).c_str(), O_PATH | O_CLOEXEC));
}

bool dev_intact() {
    struct stat st;
    return stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

// --- syslog receiver ---

// One datagram "<PRI>Mmm dd hh:mm:ss TAG: TEXT" becomes "FACILITY.LEVEL TAG: TEXT\n".

// --- /sys ---

// The kernel refuses to mount a file system on top of itself, and the boot mounts sysfs on /sys.
// So /sys is a read-only tmpfs holding binds of the sysfs folders; the sysfs itself stays mounted
// beneath it, which the kernel also wants before it lets the sandbox mount another one.
void mount_sys(const std::string &sys) {
    constexpr unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    do_mount("sysfs", sys, "sysfs", flags);
    std::vector<std::pair<std::string, Fd>> tops;
    Fd dfd(open(sys.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *dir = fdopendir(fcntl(dfd.get(), F_DUPFD_CLOEXEC, 0));
    if (!dir) die("list %s", sys.c_str());
    while (dirent *e = readdir(dir)) {
        if (e->d_type != DT_DIR || strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        tops.emplace_back(e->d_name,
                          Fd(openat(dfd.get(), e->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC)));
    }
    closedir(dir);
    do_mount("tmpfs", sys, "tmpfs", flags, "mode=0555");
    for (const auto &[name, fd] : tops) {
        std::string target = join(sys, name);
        make_dir(target);
        do_mount(fd_path(fd.get()).c_str(), target, nullptr, MS_BIND | MS_REC);
    }
    do_mount(nullptr, sys, nullptr, MS_REMOUNT | MS_RDONLY | flags, "mode=0555");
}

// --- the pid 1 of the sandbox ---

struct Options {
    std::string stage, state;
    unsigned timeout = 0;
    std::vector<std::string> env;
    std::vector<char *> command;
};

struct Handles {
    Fd stage;
    std::vector<SysctlEntry> sysctl;
    std::vector<std::string> overlays;  // host top-level folders shown copy-on-write
};

std::vector<std::string> overlay_dirs() {
    std::vector<std::string> dirs;
    for (const char *d : kOverlayDirs) dirs.emplace_back(d);
    // A host that is not merged-/usr has real folders here: show them the same way.
    for (const char *d : kLinkDirs) {
        struct stat st;
        if (lstat(join("/", d).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.emplace_back(d);
    }
    return dirs;
}

void bring_up_lo() {
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    if (!s || ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) die("lo");
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) die("bring up lo");
}

// Receives the launcher's detached mounts: one idmapped tree per overlay folder, then the
// device nodes.
std::vector<Fd> receive_trees(int sock) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 32)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n != 1) _exit(kSetupFailed);  // the launcher is gone or failed; it said why
    std::vector<Fd> fds;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.emplace_back(fd);
        }
    }
    return fds;
}

[[noreturn]] void run_command(const Options &opt) {
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    setsid();
    if (chdir("/") != 0) _exit(kSetupFailed);
    clearenv();
    putenv(const_cast<char *>(kPath));
    putenv(const_cast<char *>("HOME=/root"));
    for (const auto &e : opt.env) putenv(const_cast<char *>(e.c_str()));
    execvp(opt.command[0], opt.command.data());
    int err = errno;
    fprintf(stderr, "sandbox: cannot run %s: %s\n", opt.command[0], strerror(err));
    _exit(err == ENOENT ? 127 : 126);
}

[[noreturn]] void init_main(const Options &opt, Handles &h, int sock) {
    std::vector<Fd> trees = receive_trees(sock);
    if (trees.size() != h.overlays.size() + 1) _exit(kSetupFailed);

    // Become root inside: ids are mapped now. Before this the process still has host uid 0.
    if (setresgid(0, 0, 0) != 0 || setgroups(0, nullptr) != 0 || setresuid(0, 0, 0) != 0)
        die("become root");
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // credentials changed: set it again, then check the launcher
    char ack = 1;
    if (send(sock, &ack, 1, MSG_NOSIGNAL) != 1) _exit(kSetupFailed);
    close(sock);
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC) != 0) die("unshare");

    if (sethostname(kHostname, strlen(kHostname)) != 0) die("sethostname");
    for (auto &e : h.sysctl)
        if (e.path == "kernel/hostname") e.data = std::string(kHostname) + "\n";

    std::string root = kNewRoot;
    do_mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);
    // Opened again in this mount namespace: a bind needs a source mount of its own namespace.
    Fd state(open(opt.state.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!state) die("open %s", opt.state.c_str());
    do_mount("tmpfs", root, "tmpfs", 0, "mode=0755");
    std::string lower = join(root, ".lower"), rw = join(root, ".rw");
    make_dir(lower);
    make_dir(rw);
    do_mount("tmpfs", rw, "tmpfs", 0, "mode=0700");
    for (size_t i = 0; i < h.overlays.size(); ++i) {
        const std::string &d = h.overlays[i];
        std::string low = join(lower, d), up = join(rw, d), dst = join(root, d);
        make_dir(low);
        make_dir(up);
        make_dir(join(up, "upper"));
        make_dir(join(up, "work"));
        make_dir(dst);
        struct stat st;
        if (fstat(trees[i].get(), &st) == 0) {
            if (chmod(join(up, "upper").c_str(), st.st_mode & 07777) != 0)
                die("chmod %s", d.c_str());
        }
        if (move_mount(trees[i].get(), "", AT_FDCWD, low.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
            die("attach /%s", d.c_str());
        std::string options = "lowerdir=" + low + ",upperdir=" + up + "/upper,workdir=" + up +
                              "/work,userxattr";
        do_mount("overlay", dst, "overlay", 0, options.c_str());
        if (umount2(low.c_str(), MNT_DETACH) != 0) die("detach %s", low.c_str());
        rmdir(low.c_str());
    }
    if (umount2(rw.c_str(), MNT_DETACH) != 0) die("detach %s", rw.c_str());
    rmdir(rw.c_str());
    rmdir(lower.c_str());

    for (const char *d : kLinkDirs) {
        char target[4096];
        ssize_t n = readlink(join("/", d).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (symlink(target, join(root, d).c_str()) != 0) die("symlink /%s", d);
    }
    for (const char *d : kEmptyDirs) make_dir(join(root, d));
    chmod(join(root, "tmp").c_str(), 01777);
    do_mount("tmpfs", join(root, "tmp"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    do_mount("tmpfs", join(root, "run"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");

    // proc with scratch copies of the global tunables; net/ is the sandbox's own.
    std::string proc = join(root, "proc");
    do_mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    std::string scratch = join(root, ".sysctl");
    make_dir(scratch);
    do_mount("tmpfs", scratch, "tmpfs", 0, "mode=0555");
    write_sysctl_copy(scratch, h.sysctl);
    for (const auto &e : h.sysctl) {
        if (!e.dir || e.path.find('/') != std::string::npos) continue;
        std::string target = join(proc, "sys/" + e.path);
        struct stat st;
        if (stat(target.c_str(), &st) == 0)
            do_mount(join(scratch, e.path).c_str(), target, nullptr, MS_BIND | MS_REC);
    }
    umount2(scratch.c_str(), MNT_DETACH);
    rmdir(scratch.c_str());
    mount_sys(join(root, "sys"));

    DevSources dev;
    dev.tree = std::move(trees[h.overlays.size()]);
    trees.clear();
    std::string devdir = join(root, "dev");
    open_dev_sources(devdir, dev);
    do_mount("tmpfs", devdir, "tmpfs", MS_NOSUID, "mode=0755,size=1m");
    if (!populate_dev(devdir, dev)) die("populate %s", devdir.c_str());
    do_mount("devpts", join(devdir, "pts"), "devpts", MS_NOSUID | MS_NOEXEC,
             "newinstance,ptmxmode=0666,mode=0620,gid=5");
    do_mount("tmpfs", join(devdir, "shm"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");

    do_mount(fd_path(state.get()).c_str(), join(root, "harness"), nullptr, MS_BIND | MS_REC);
    do_mount(nullptr, join(root, "harness"), nullptr, MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV);

    if (chdir(root.c_str()) != 0) die("chdir %s", root.c_str());
    if (syscall(SYS_pivot_root, ".", ".") != 0) die("pivot_root");
    if (umount2(".", MNT_DETACH) != 0) die("detach the old root");
    if (chdir("/") != 0) die("chdir /");

    if (h.stage) copy_tree(h.stage.get(), "/");
    h.stage.reset();
    {
        Fd placed(open("/harness/files", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (placed) copy_tree(placed.get(), "/");
    }
    select_legacy_iptables();
    bring_up_lo();

    Fd log(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/harness/run/log");
    unlink(addr.sun_path);
    if (!log || bind(log.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        die("bind %s", addr.sun_path);
    chmod(addr.sun_path, 0666);
    int rcvbuf = 4 << 20;
    setsockopt(log.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    Fd out(open("/harness/out/syslog", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!out) die("open /harness/out/syslog");
    Fd mounts(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));

    // Pid 1 installs no handlers: the kernel then drops every signal sent to it from inside.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    Fd sigfd(signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!sigfd) die("signalfd");

    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) run_command(opt);

    int status = 0;
    for (bool done = false; !done;) {
        pollfd fds[] = {{sigfd.get(), POLLIN, 0},
                        {log.get(), POLLIN, 0},
                        {mounts.get(), POLLPRI, 0}};
        if (poll(fds, mounts ? 3 : 2, -1) < 0 && errno != EINTR) die("poll");
        if (fds[1].revents & POLLIN) drain_syslog(log.get(), out.get());
        if (fds[2].revents & (POLLPRI | POLLERR)) {
            if (!dev_intact()) populate_dev("/dev", dev);
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            while (read(sigfd.get(), &si, sizeof si) > 0) {
            }
            for (;;) {
                int st;
                pid_t p = waitpid(-1, &st, WNOHANG);
                if (p <= 0) break;
                if (p == child) {
                    status = st;
                    done = true;
                }
            }
        }
    }
    // Every line sent before the command ended is queued on the socket by now.
    drain_syslog(log.get(), out.get());
    // Leaving ends the pid namespace: the kernel kills whatever the command left running.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// --- the launcher, on the host ---

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: sandbox [--stage DIR] --state DIR [--timeout SECONDS] [--env NAME=VALUE]... "
            "[--] COMMAND [ARG]...\n");
    exit(2);
}

Options parse(int argc, char **argv) {
    Options opt;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.size() < 2 || a.substr(0, 2) != "--") break;
        if (i + 1 >= argc) usage();
        if (a == "--stage")
            opt.stage = argv[++i];
        else if (a == "--state")
            opt.state = argv[++i];
        else if (a == "--timeout")
            opt.timeout = static_cast<unsigned>(strtoul(argv[++i], nullptr, 10));
        else if (a == "--env")
            opt.env.emplace_back(argv[++i]);
        else
            usage();
    }
    if (opt.state.empty()) usage();
    for (; i < argc; ++i) opt.command.push_back(argv[i]);
    if (opt.command.empty()) opt.command.push_back(const_cast<char *>("/bin/sh"));
    opt.command.push_back(nullptr);
    return opt;
}

int chown_entry(const char *path, const struct stat *, int, FTW *) {
    if (lchown(path, kHostBase, kHostBase) != 0) die("chown %s", path);
    return 0;
}

// A read-only clone of a host folder whose owners show inside as they are on the host (root as
// root), so the overlays above it can copy files up with their owners.
Fd idmapped_tree(const std::string &path, int userns) {
    Fd tree(open_tree(AT_FDCWD, path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
    if (!tree) die("clone %s", path.c_str());
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_IDMAP | MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    attr.userns_fd = static_cast<__u64>(userns);
    if (mount_setattr(tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0)
        die("idmap %s", path.c_str());
    return tree;
}

// A tmpfs that is never attached on the host, holding the nodes /dev inside binds.
Fd device_nodes(int userns) {
    Fd fs(fsopen("tmpfs", FSOPEN_CLOEXEC));
    if (!fs || fsconfig(fs.get(), FSCONFIG_SET_STRING, "size", "64k", 0) != 0 ||
        fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
        die("make the device tmpfs");
    Fd mnt(fsmount(fs.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC));
    if (!mnt) die("mount the device tmpfs");
    if (mkdirat(mnt.get(), "net", 0755) != 0) die("mkdir net");
    for (const auto &d : kDevices) {
        if (mknodat(mnt.get(), d.name, S_IFCHR | 0666, makedev(d.major, d.minor)) != 0 ||
            fchmodat(mnt.get(), d.name, 0666, 0) != 0)
            die("mknod %s", d.name);
    }
    // Shown as root's inside, like the host's.
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_IDMAP;
    attr.userns_fd = static_cast<__u64>(userns);
    mount_setattr(mnt.get(), "", AT_EMPTY_PATH, &attr, sizeof attr);
    return mnt;
}

void send_trees(int sock, const std::vector<Fd> &trees) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 32)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * trees.size());
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * trees.size());
    for (size_t i = 0; i < trees.size(); ++i) {
        int fd = trees[i].get();
        memcpy(CMSG_DATA(c) + i * sizeof(int), &fd, sizeof fd);
    }
    if (sendmsg(sock, &msg, MSG_NOSIGNAL) != 1) die("hand over the mounts");
}

int wait_for(pid_t pid, unsigned timeout) {
    Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (timeout > 0 && pidfd) {
        pollfd p{pidfd.get(), POLLIN, 0};
        int r;
        while ((r = poll(&p, 1, static_cast<int>(timeout * 1000))) < 0 && errno == EINTR) {
        }
        if (r == 0) {
            fprintf(stderr, "sandbox: timed out after %u s\n", timeout);
            kill(pid, SIGKILL);  // the whole pid namespace goes with its init
            waitpid(pid, nullptr, 0);
            return 124;
        }
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) die("wait");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

void die(const char *format, ...) {
    int err = errno;
    char what[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(what, sizeof what, format, ap);
    va_end(ap);
    fprintf(stderr, "sandbox: %s: %s\n", what, strerror(err));
    _exit(kSetupFailed);
}

int main(int argc, char **argv) {
    Options opt = parse(argc, argv);
    if (geteuid() != 0) {
        fprintf(stderr, "sandbox: must be run as root\n");
        return kSetupFailed;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a killed test takes its sandbox along

    Handles h;
    char *state = realpath(opt.state.c_str(), nullptr);
    if (!state) die("%s", opt.state.c_str());
    opt.state = state;
    free(state);
    if (opt.state == "/") {
        fprintf(stderr, "sandbox: / cannot be the state folder\n");
        return kSetupFailed;
    }
    for (const char *d : {"out", "run", "files"}) {
        std::string dir = join(opt.state, d);
        make_dir(dir);
        if (nftw(dir.c_str(), chown_entry, 16, FTW_PHYS) != 0) die("chown %s", dir.c_str());
    }
    if (!opt.stage.empty()) {
        h.stage = Fd(open(opt.stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!h.stage) die("open %s", opt.stage.c_str());
    }
    snapshot_sysctl("", h.sysctl);
    h.overlays = overlay_dirs();

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
    fflush(nullptr);
    // The other namespaces are made by the child once the ids are mapped, so that what the kernel
    // creates with them (lo, its sysfs files) belongs to the sandbox's root.
    long pid = syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr,
                       nullptr);
    if (pid < 0) die("clone");
    if (pid == 0) {
        close(sv[0]);
        init_main(opt, h, sv[1]);
    }
    close(sv[1]);
    Fd sock(sv[0]);

    std::string map = "0 " + std::to_string(kHostBase) + " " + std::to_string(kIdCount) + "\n";
    std::string procdir = "/proc/" + std::to_string(pid);
    write_file(procdir + "/uid_map", map);
    write_file(procdir + "/gid_map", map);
    Fd userns(open((procdir + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
    if (!userns) die("open %s/ns/user", procdir.c_str());
    std::vector<Fd> trees;
    for (const auto &d : h.overlays) trees.push_back(idmapped_tree(join("/", d), userns.get()));
    trees.push_back(device_nodes(userns.get()));
    send_trees(sock.get(), trees);
    trees.clear();
    // Keep the socket until the child is root inside: from then on its parent-death signal
    // watches this process (a failed child has said why on stderr).
    char ack;
    (void)!recv(sock.get(), &ack, 1, 0);
    sock.reset();
    return wait_for(static_cast<pid_t>(pid), opt.timeout);
}
