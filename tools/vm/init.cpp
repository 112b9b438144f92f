// init: the first process of the test machine that tools/vm/run.sh boots. Linked statically and
// placed in the initramfs beside the kernel modules it needs, it
//   1. loads those modules (virtio, 9p, overlayfs) in the order /modules/order lists them;
//   2. mounts the run's own folder (9p tag "vmjob", read-write) and reads its "config";
//   3. builds the machine's root: a tmpfs with copy-on-write overlays of the host's trees (9p,
//      read-only, tmpfs above), the host's merged-/usr links, the project's folders read-only at
//      their host paths, the kernel package's modules, fresh /proc, /sys, /dev, /tmp and /run,
//      the staged firmware copied over / and the legacy iptables selected;
//   4. runs the command as root of the machine, with a time limit, while it keeps the harness's
//      services as the sandbox's first process does: a syslog receiver writing /harness/out/syslog,
//      /dev refilled whenever something mounts a new one, orphans reaped;
//   5. writes the command's exit status to /vm/status and powers the machine off.
// Every failure is said on the console (the runner keeps its log) and powers off at once.
//
// config, one directive a line, words separated by one blank (the last takes the rest):
//   overlay TAG DIR     /DIR is the 9p tree TAG seen copy-on-write
//   link NAME TARGET    /NAME is a symbolic link to TARGET
//   share TAG PATH      the 9p tree TAG read-only at PATH
//   modules TAG         the 9p tree TAG at /usr/lib/modules/<release>
//   stage PATH          a tree (a path inside) copied over / before the command
//   timeout SECONDS     the command's time limit (0: none)
//   console             the command's terminal is the virtual console (hvc0), else /dev/null in
//                       and /vm/stdout, /vm/stderr out
//   env NAME=VALUE      added to the command's environment
//   arg WORD            the command's words, in order
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/sendfile.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

constexpr const char *kNewRoot = "/newroot";
constexpr const char *kJob = "/vm";
constexpr const char *kPath = "PATH=/harness/stubs:/sbin:/bin:/usr/sbin:/usr/bin";
constexpr const char *kHostname = "vm";
constexpr const char *kShareOptions = "trans=virtio,version=9p2000.L,msize=262144,cache=loose";
constexpr const char *kJobOptions = "trans=virtio,version=9p2000.L,msize=262144";
constexpr const char *kEmptyDirs[] = {"proc", "sys", "dev",  "tmp", "run", "root",
                                      "home", "mnt", "jffs", "mmc", "sd",  "harness"};

struct DevNode {
    const char *name;
    unsigned major, minor;
};
constexpr DevNode kDevices[] = {{"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
                                {"random", 1, 8}, {"urandom", 1, 9}, {"kmsg", 1, 11},
                                {"tty", 5, 0},    {"console", 5, 1}, {"net/tun", 10, 200},
                                {"ppp", 108, 0}};
constexpr std::pair<const char *, const char *> kDevLinks[] = {
    {"fd", "/proc/self/fd"},       {"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"},
    {"stderr", "/proc/self/fd/2"}, {"ptmx", "pts/ptmx"},         {"log", "/harness/run/log"}};

struct Config {
    std::vector<std::pair<std::string, std::string>> overlays, links,
        shares;  // tag/name, dir/target/path
    std::string modules, stage;
    unsigned timeout = 0;
    bool console = false;
    std::vector<std::string> env, args;
};

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    dprintf(2, "vm-init: %s\n", text);
}

[[noreturn]] void power_off() {
    sync();
    reboot(RB_POWER_OFF);
    for (;;) pause();
}

void write_file(const std::string &path, std::string_view data) {
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || !write_all(fd.get(), data)) die("write %s", path.c_str());
}

std::string read_file(const std::string &path) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) die("open %s", path.c_str());
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

void make_dirs(const std::string &path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        make_dir(path.substr(0, at));
    make_dir(path);
}

void do_mount(const char *source, const std::string &target, const char *type, unsigned long flags,
              const char *options = nullptr) {
    if (mount(source, target.c_str(), type, flags, options) != 0)
        die("mount %s on %s", source ? source : "(remount)", target.c_str());
}

// ---- stage 1: the initramfs --------------------------------------------------------------------

void load_modules() {
    std::string order = read_file("/modules/order");
    for (size_t at = 0; at < order.size();) {
        size_t nl = order.find('\n', at);
        std::string name = order.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? order.size() : nl + 1;
        if (name.empty()) continue;
        std::string path = join("/modules", name);
        Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) die("open %s", path.c_str());
        if (syscall(SYS_finit_module, fd.get(), "", 0) != 0 && errno != EEXIST)
            die("load %s", name.c_str());
    }
}

Config read_config(const std::string &path) {
    Config c;
    std::string text = read_file(path);
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp),
                    rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        size_t sp2 = rest.find(' ');
        std::string first = rest.substr(0, sp2),
                    second = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
        if (key == "overlay")
            c.overlays.emplace_back(first, second);
        else if (key == "link")
            c.links.emplace_back(first, second);
        else if (key == "share")
            c.shares.emplace_back(first, second);
        else if (key == "modules")
            c.modules = rest;
        else if (key == "stage")
            c.stage = rest;
        else if (key == "timeout")
            c.timeout = static_cast<unsigned>(strtoul(rest.c_str(), nullptr, 10));
        else if (key == "console")
            c.console = true;
        else if (key == "env")
            c.env.push_back(rest);
        else if (key == "arg")
            c.args.push_back(rest);
        else if (!key.empty())
            say("config: ignoring \"%s\"", line.c_str());
    }
    if (c.args.empty()) {
        errno = EINVAL;
        die("config: no command");
    }
    return c;
}

void mount_share(const std::string &tag, const std::string &target, bool read_only) {
    do_mount(tag.c_str(), target, "9p", read_only ? MS_RDONLY : 0,
             read_only ? kShareOptions : kJobOptions);
}

std::string kernel_release() {
    utsname u{};
    uname(&u);
    return u.release;
}

// Assembles the machine's root under kNewRoot and moves into it.
void build_root(const Config &c) {
    std::string root = kNewRoot;
    make_dir(root);
    do_mount("root", root, "tmpfs", 0, "mode=0755");
    std::string lower = "/lower", rw = "/rw";
    make_dir(lower);
    make_dir(rw);
    do_mount("rw", rw, "tmpfs", 0, "mode=0700");
    for (const auto &[tag, dir] : c.overlays) {
        std::string low = join(lower, dir), up = join(rw, dir), dst = join(root, dir);
        make_dir(low);
        make_dir(up);
        make_dir(join(up, "upper"));
        make_dir(join(up, "work"));
        make_dir(dst);
        mount_share(tag, low, true);
        struct stat st;
        if (stat(low.c_str(), &st) == 0) chmod(join(up, "upper").c_str(), st.st_mode & 07777);
        std::string options = "lowerdir=" + low + ",upperdir=" + up + "/upper,workdir=" + up +
                              "/work";
        do_mount("overlay", dst, "overlay", 0, options.c_str());
    }
    for (const auto &[name, target] : c.links)
        if (symlink(target.c_str(), join(root, name).c_str()) != 0)
            die("symlink /%s", name.c_str());
    for (const char *d : kEmptyDirs) make_dir(join(root, d));
    chmod(join(root, "tmp").c_str(), 01777);
    chmod(join(root, "root").c_str(), 0700);
    for (const auto &[tag, path] : c.shares) {
        std::string dst = join(root, path);
        make_dirs(dst);
        mount_share(tag, dst, true);
    }
    if (!c.modules.empty()) {
        std::string dst = join(root, "usr/lib/modules/" + kernel_release());
        make_dirs(dst);
        mount_share(c.modules, dst, true);
    }
    std::string job = join(root, kJob);
    make_dir(job);
    do_mount(kJob, job, nullptr, MS_MOVE);

    if (chdir(root.c_str()) != 0) die("chdir %s", root.c_str());
    do_mount(".", "/", nullptr, MS_MOVE);
    if (chroot(".") != 0) die("chroot");
    if (chdir("/") != 0) die("chdir /");
}

// ---- stage 2: the machine ----------------------------------------------------------------------

// Fills a (possibly just remounted) /dev; what exists is left alone. False when something could
// not be made: fatal while setting up, ignored later (the command may have put anything there).
bool populate_dev() {
    bool ok = true;
    struct stat st;
    for (const char *d : {"/dev/net", "/dev/pts", "/dev/shm"})
        ok = (mkdir(d, 0755) == 0 || errno == EEXIST) && ok;
    chmod("/dev/shm", 01777);
    for (const DevNode &d : kDevices) {
        std::string node = join("/dev", d.name);
        if (lstat(node.c_str(), &st) == 0) continue;
        ok = mknod(node.c_str(), S_IFCHR | 0666, makedev(d.major, d.minor)) == 0 && ok;
        chmod(node.c_str(), 0666);
    }
    for (const auto &[name, target] : kDevLinks) {
        std::string link = join("/dev", name);
        if (lstat(link.c_str(), &st) != 0) ok = symlink(target, link.c_str()) == 0 && ok;
    }
    return ok;
}

bool dev_intact() {
    struct stat st;
    return lstat("/dev/log", &st) == 0 && stat("/dev/urandom", &st) == 0 && S_ISCHR(st.st_mode);
}

void bring_up_lo() {
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    strcpy(ifr.ifr_name, "lo");
    if (!s || ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) die("lo");
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) die("bring up lo");
}

void set_up_machine(const Config &c) {
    do_mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    do_mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    do_mount("dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755,size=1m");
    do_mount("tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    do_mount("run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    do_mount("harness", "/harness", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    for (const char *d :
         {"/harness/out", "/harness/run", "/harness/stubs", "/harness/stub", "/vm/out"})
        make_dir(d);
    do_mount("/vm/out", "/harness/out", nullptr, MS_BIND);
    if (!populate_dev()) die("populate /dev");
    do_mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
             "newinstance,ptmxmode=0666,mode=0620,gid=5");
    do_mount("shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    if (c.console && mknod("/dev/hvc0", S_IFCHR | 0600, makedev(229, 0)) != 0 && errno != EEXIST)
        die("mknod /dev/hvc0");
    if (!c.stage.empty()) {
        Fd stage(open(c.stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!stage) die("open the stage %s", c.stage.c_str());
        copy_tree(stage.get(), "/");
    }
    select_legacy_iptables();
    if (sethostname(kHostname, strlen(kHostname)) != 0) die("sethostname");
    bring_up_lo();
}

// One datagram "<PRI>Mmm dd hh:mm:ss TAG: TEXT" becomes "FACILITY.LEVEL TAG: TEXT\n", as the
// sandbox writes it.

Fd syslog_socket() {
    Fd log(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/harness/run/log");
    if (!log || bind(log.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        die("bind %s", addr.sun_path);
    chmod(addr.sun_path, 0666);
    int rcvbuf = 4 << 20;
    setsockopt(log.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    return log;
}

[[noreturn]] void run_command(const Config &c) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    int in, out, err;
    if (c.console) {
        in = out = err = open("/dev/hvc0", O_RDWR);
        if (in >= 0) ioctl(in, TIOCSCTTY, 0);
    } else {
        in = open("/dev/null", O_RDONLY);
        out = open("/vm/stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        err = open("/vm/stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir("/") != 0) _exit(126);
    clearenv();
    putenv(const_cast<char *>(kPath));
    putenv(const_cast<char *>("HOME=/root"));
    for (const std::string &e : c.env) putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> argv;
    for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    int e = errno;
    dprintf(2, "vm-init: cannot run %s: %s\n", argv[0], strerror(e));
    _exit(e == ENOENT ? 127 : 126);
}

long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000;
}

// Runs the command and keeps the harness's services until it ends; its exit status, 124 when
// the time limit ended it.
int supervise(const Config &c) {
    Fd log = syslog_socket();
    Fd out(open("/harness/out/syslog", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!out) die("open /harness/out/syslog");
    Fd mounts(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    Fd sigfd(signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!sigfd) die("signalfd");

    write_file("/vm/booted", "");
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) run_command(c);

    long deadline = c.timeout ? now_ms() + c.timeout * 1000L : 0;
    int status = -1;
    while (status < 0) {
        int wait_ms = -1;
        if (deadline) {
            long left = deadline - now_ms();
            if (left <= 0) {
                dprintf(2, "vm-init: the command did not finish within %u s\n", c.timeout);
                Fd err(open("/vm/stderr", O_WRONLY | O_APPEND | O_CLOEXEC));
                if (err)
                    dprintf(err.get(), "vm-init: the command did not finish within %u s\n",
                            c.timeout);
                status = 124;
                break;
            }
            wait_ms = static_cast<int>(left);
        }
        pollfd fds[] = {{sigfd.get(), POLLIN, 0},
                        {log.get(), POLLIN, 0},
                        {mounts.get(), POLLPRI, 0}};
        if (poll(fds, 3, wait_ms) < 0 && errno != EINTR) die("poll");
        if (fds[1].revents & POLLIN) drain_syslog(log.get(), out.get());
        if ((fds[2].revents & (POLLPRI | POLLERR)) && !dev_intact()) populate_dev();
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            while (read(sigfd.get(), &si, sizeof si) > 0) {
            }
            for (;;) {
                int st;
                pid_t p = waitpid(-1, &st, WNOHANG);
                if (p <= 0) break;
                if (p == child) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
        }
    }
    drain_syslog(log.get(), out.get());
    // What the command left running ends with the machine; first let it go quietly.
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    return status;
}

}  // namespace

void die(const char *format, ...) {
    int err = errno;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    dprintf(2, "vm-init: %s: %s\n", text, strerror(err));
    power_off();
}

int main() {
    if (getpid() != 1) {
        fprintf(stderr,
                "vm-init: this is the test machine's first process; tools/vm/run.sh boots it\n");
        return 2;
    }
    umask(022);
    // The initramfs's own view, for loading modules and mounting the shares.
    mkdir("/proc", 0755);
    mkdir("/dev", 0755);
    mount("proc", "/proc", "proc", 0, nullptr);
    mount("dev", "/dev", "devtmpfs", 0, nullptr);
    // The initramfs has no device nodes of its own: the console comes from devtmpfs.
    int console = open("/dev/console", O_RDWR);
    if (console >= 0) {
        for (int fd = 0; fd < 3; fd++) dup2(console, fd);
        if (console > 2) close(console);
    }
    load_modules();
    make_dir(kJob);
    mount_share("vmjob", kJob, false);
    Config c = read_config(join(kJob, "config"));
    umount2("/proc", MNT_DETACH);
    build_root(c);
    set_up_machine(c);
    int status = supervise(c);
    write_file("/vm/status", std::to_string(status) + "\n");
    umount2("/vm", 0);
    power_off();
}
