// The firewall lock, and the record of the last complete rebuild that lets a burst of starts
// end with one rebuild after the last request.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "firewall/rules.h"
#include "platform/effects.h"
#include "platform/file.h"
#include "platform/utils.h"

namespace fw {

namespace {

constexpr const char *LOCK_FILE = "/tmp/.fw_lock";
constexpr int LOCK_WAIT_SECONDS =
    20;  // a rebuild takes well under a second; QoS and restarts a few
constexpr const char *BUILT_FILE = "/tmp/.fw_built";  // when the last complete rebuild began

void on_alarm(int) {}

// Interrupts a blocking call once the given seconds have passed, and every tenth of a second
// after that, so that a wait begun just after the deadline cannot block on.
class Deadline {
  public:
    explicit Deadline(int seconds) {
        clock_gettime(CLOCK_MONOTONIC, &end_);
        end_.tv_sec += seconds;
        struct sigaction sa {};
        sa.sa_handler = on_alarm;  // no SA_RESTART: the signal ends the wait with EINTR
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        itimerval t{};
        t.it_value.tv_sec = seconds;
        t.it_value.tv_usec = seconds > 0 ? 0 : 1;
        t.it_interval.tv_usec = 100000;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;
    ~Deadline() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    bool passed() const {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec > end_.tv_sec ||
               (now.tv_sec == end_.tv_sec && now.tv_nsec >= end_.tv_nsec);
    }

  private:
    timespec end_{};
    struct sigaction old_ {};
};

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int lock_file(const char *path, int seconds) {
    Deadline deadline(seconds);
    while (!deadline.passed()) {
        unique_fd fd(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        struct stat st;
        if (!fd && errno == ELOOP) {
            unlink(path);  // a link placed at the name is never followed
            continue;
        }
        if (!fd || fstat(fd.get(), &st) != 0) return LOCK_UNAVAILABLE;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            // Not a lock file of ours: a file someone else placed there never holds a rebuild back.
            if (unlink(path) != 0) return LOCK_UNAVAILABLE;
            continue;
        }
        // Blocks on the lock itself: the holder's end (or death) wakes this at once.
        while (flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return LOCK_UNAVAILABLE;
            if (deadline.passed()) return LOCK_TIMED_OUT;
        }
        // The holder before removed the file as it let go: a lock on a removed file locks nothing.
        struct stat now;
        if (stat(path, &now) != 0 || !same_file(st, now)) continue;
        if (pwrite(fd.get(), "L", 1, 0) != 1) {
            // the lock is the flock; the content is informational
        }
        return fd.release();
    }
    return LOCK_TIMED_OUT;
}

void unlock_file(const char *path, int fd) {
    // Removed while still locked, so that no one takes the lock of a file on its way out.
    unlink(path);
    close(fd);
}

// A preview changes nothing, so it waits for no rebuild and holds none back.
Lock::Lock() : fd_(preview_on() ? LOCK_UNAVAILABLE : lock_file(LOCK_FILE, LOCK_WAIT_SECONDS)) {
    if (fd_ == LOCK_TIMED_OUT)
        qx_loginfo("firewall",
                   "%s still held by a running rebuild after %d s: "
                   "this one gives up, the rules stay as they are",
                   LOCK_FILE, LOCK_WAIT_SECONDS);
}

Lock::~Lock() { release(); }

void Lock::release() {
    if (fd_ >= 0) unlock_file(LOCK_FILE, fd_);
    fd_ = LOCK_UNAVAILABLE;
}

// Nanoseconds since boot; the same clock for every process.
uint64_t boot_clock() {
    timespec t;
    clock_gettime(CLOCK_BOOTTIME, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// A complete rebuild that began after `requested` read every setting after the caller asked for
// this one, so its rules are the ones this rebuild would load. (/tmp is new at each boot; a time
// yet to come is no record of ours.)
bool rebuilt_since(uint64_t requested) {
    unique_fd fd(open(BUILT_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return false;
    char text[32] = {};
    if (read(fd.get(), text, sizeof text - 1) <= 0) return false;
    char *end;
    errno = 0;
    unsigned long long began = strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && began > requested && began <= boot_clock();
}

void mark_rebuilt(uint64_t began) { write_new_file(BUILT_FILE, std::to_string(began), 0600); }

void forget_rebuilt() { remove_file(BUILT_FILE); }

}  // namespace fw
