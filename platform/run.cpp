// Running programs from argument vectors (no shell), and the few shell lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "platform/effects.h"
#include "platform/utils.h"

extern char **environ;

namespace {

constexpr const char *DEFAULT_PATH = "/sbin:/bin:/usr/sbin:/usr/bin";
constexpr long GRACE_MS = 500;  // between SIGTERM and SIGKILL for an overrunning child
constexpr int STILL_RUNNING = -2;

// The file a program name runs: names with a slash as they are, others from PATH; "" when
// no executable file of that name is found.
std::string find_program(const std::string &name) {
    if (name.empty() || name.find('/') != std::string::npos) return name;
    const char *path = getenv("PATH");
    if (!path || !*path) path = DEFAULT_PATH;
    std::string_view rest = path;
    for (;;) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// The child's decoded status once it is reaped within ms milliseconds, else STILL_RUNNING;
// -1 when there is nothing to wait for. A pidfd lets poll() sleep until the exit itself.
int reap_within(pid_t pid, long ms) {
    long deadline = now_ms() + ms;
    unique_fd pidfd(int(syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode(status);
        if (r < 0 && errno != EINTR) return -1;
        long left = deadline - now_ms();
        if (left <= 0) return STILL_RUNNING;
        if (pidfd) {
            pollfd p = {pidfd.get(), POLLIN, 0};
            poll(&p, 1, int(left));
        } else {
            timespec ts = {0, (left < 10 ? left : 10) * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }
}

int reap(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return decode(status);
}

// Starts the program; 0 and the child's pid, or the exit status a shell would give.
int spawn(const std::vector<std::string> &argv, const char *redirect, pid_t &pid) {
    if (argv.empty()) return 127;
    std::string file = find_program(argv[0]);
    if (file.empty()) return 127;

    unique_fd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    unique_fd out;
    if (redirect && *redirect) {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC | O_NOFOLLOW;
        if (redirect[0] == '>' && redirect[1] == '>') {
            flags = (flags & ~O_TRUNC) | O_APPEND;
            redirect += 2;
        } else if (redirect[0] == '>') {
            redirect += 1;
        }
        out.reset(open(redirect, flags, 0644));
        if (!out) return 126;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (null_in)
        posix_spawn_file_actions_adddup2(&actions, null_in.get(), 0);
    else
        posix_spawn_file_actions_addclose(&actions, 0);
    if (out) {
        posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, out.get(), 2);
    }
    // The caller may block or ignore signals (a daemon's event script, a test); the child
    // starts clean.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char *> args;
    args.reserve(argv.size() + 2);
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid, file.c_str(), &actions, &attr, args.data(), environ);
    if (rc == ENOEXEC) {
        // A script without "#!" runs under the shell, as execvp would run it.
        args[0] = const_cast<char *>(file.c_str());
        args.insert(args.begin(), const_cast<char *>("/bin/sh"));
        rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, args.data(), environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) return 0;
    return rc == ENOENT ? 127 : 126;
}

// The command line a preview prints: the vector, then the redirect and "&" as a shell writes them.
void preview_run(const std::vector<std::string> &argv, const char *redirect, int timeout,
                 bool background) {
    std::string line;
    for (const std::string &word : argv) {
        if (!line.empty()) line += ' ';
        line += preview_word(word);
    }
    if (redirect && *redirect) {
        bool append = redirect[0] == '>' && redirect[1] == '>';
        const char *file = redirect + (append ? 2 : redirect[0] == '>' ? 1 : 0);
        line += (append ? " >> " : " > ") + preview_word(file) + " 2>&1";
    }
    if (background) line += " &";
    if (timeout > 0) line += " # timeout " + std::to_string(timeout) + " s";
    preview_record("run", "%s", line.c_str());
}

}  // namespace

int _evalpid(const std::vector<std::string> &argv, const char *redirect, int timeout,
             pid_t *pid_out) {
    pid_t pid = -1;
    if (preview_on()) {
        // No child exists: a caller that waits for it finds nothing to wait for.
        preview_run(argv, redirect, timeout, pid_out != nullptr);
        if (pid_out) *pid_out = -1;
        return 0;
    }
    int rc = spawn(argv, redirect, pid);
    if (pid_out) *pid_out = rc == 0 ? pid : -1;
    if (rc != 0 || pid_out) return rc;
    if (timeout <= 0) return reap(pid);

    int status = reap_within(pid, timeout * 1000L);
    if (status != STILL_RUNNING) return status;
    kill(pid, SIGTERM);
    if (reap_within(pid, GRACE_MS) == STILL_RUNNING) {
        kill(pid, SIGKILL);
        reap(pid);
    }
    return 124;  // as timeout(1) reports an overrun
}

int _log_evalpid(const std::vector<std::string> &argv, const char *redirect, int timeout,
                 pid_t *pid_out) {
    std::string line;
    for (const std::string &a : argv) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    qx_debug(2, "%s\n", line.c_str());
    return _evalpid(argv, redirect, timeout, pid_out);
}

std::string shell_quote(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

int qx_system(const char *command) {
    if (preview_on()) {
        preview_record("shell", "%s", preview_escape(command).c_str());
        return 0;
    }
    return _evalpid({"/bin/sh", "-c", command}, nullptr, 0, nullptr);
}

int sysprintf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string line = vstrformat(format, ap);
    va_end(ap);
    return qx_system(line.c_str());
}
