// Utility library: running programs, processes, modules, kernel files, logging, crash
// reporting, word lists, on/off settings, events, board facts and text helpers.
//
// Failures. A start or stop operation runs each step whatever the step before gave, so these
// results may be ignored: the exit status of the programs it runs (eval_va, _evalpid,
// sysprintf), kernel file writes (writeproc*), module loads (insmod, rmmod), signals to daemons
// (killall, kill_pidfile, stop_process), and the interface, bridge and route changes of net.h;
// a missing program, module, file or kernel entry is skipped and the next step runs.
// Callers must not ignore:
// - a configuration file or script that could not be written (write_file): report it, and do
//   not start the daemon that would read an old or missing file;
// - whatever keeps the router closed: the firewall's rule load and its lock (a failed load
//   leaves forwarding off, never the rules open);
// - a store that could not be read (nvram_failed()) where "absent" is not a safe answer;
// - a guard a step depends on: the raw-socket check of the LAN and WAN bring-ups
//   (raw_socket_allowed), a pid file's pid (read_pidfile) before anything is signalled;
// - in a command-line routine, the result of its own work, which becomes its exit status.
// Errors are reported once, through qx_error: the system log under the service's tag, and
// standard error too when that is a terminal. Nothing uses perror: errno belongs to the call
// that has just failed, so a line that shows it takes strerror(errno) right after that call.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define UTILS_PRINTF(f, a) __attribute__((format(printf, f, a)))

// ---- descriptors -------------------------------------------------------------------------------
// Owns one file descriptor and closes it when it goes out of scope.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// ---- text ------------------------------------------------------------------------------------
std::string strformat(const char *format, ...) UTILS_PRINTF(1, 2);
std::string vstrformat(const char *format, va_list ap) UTILS_PRINTF(1, 0);
// The same text appended to out (for texts built from many formatted pieces).
void vstrappend(std::string &out, const char *format, va_list ap) UTILS_PRINTF(2, 0);

// ---- running programs (argument vectors, no shell) ---------------------------------------------
// Looks the program up on PATH ("/sbin:/bin:/usr/sbin:/usr/bin" when unset), gives the child
// /dev/null as stdin, an empty signal mask and default signal actions, waits (through EINTR)
// and returns the exit status: 127 when the program is missing, 126 when it (or the redirect
// file) cannot be opened, 128+n when killed by signal n. redirect, when set, names a file that
// receives the child's stdout and stderr ("file" or ">file" truncates, ">>file" appends).
// timeout > 0 (seconds) ends an overrunning child: SIGTERM, then SIGKILL after half a second,
// and the result is 124. With pid_out the call returns 0 as soon as the child runs and stores
// its pid (the caller owns reaping it; no timeout applies); on failure it stores -1 and returns
// 126 or 127. The log_ forms first write the command line through qx_debug (never to the
// system log: command lines can carry secrets).
int _evalpid(const std::vector<std::string> &argv, const char *redirect, int timeout,
             pid_t *pid_out);
int _log_evalpid(const std::vector<std::string> &argv, const char *redirect, int timeout,
                 pid_t *pid_out);
template <typename... Args>
int eval_va(const Args &...args) {
    return _evalpid({std::string(std::string_view(args))...}, nullptr, 0, nullptr);
}
template <typename... Args>
int log_eval_va(const Args &...args) {
    return _log_evalpid({std::string(std::string_view(args))...}, nullptr, 0, nullptr);
}

// ---- shell (only where a redirection, pipe or shell construct is the point) --------------------
// Quote one word for /bin/sh: the result always reads back as exactly the input
// ('...' with '\'' for each quote; the empty word gives '').
std::string shell_quote(std::string_view word);
// Run "/bin/sh -c line" like _evalpid (stdin /dev/null, waited for); the shell's exit status.
int sysprintf(const char *format, ...) UTILS_PRINTF(1, 2);
int qx_system(const char *command);

// ---- processes -------------------------------------------------------------------------------
// A process is called name when its comm (/proc/<pid>/stat) equals name, or when the base name
// of its argv[0] does. comm holds only 15 bytes, so a longer name is matched by argv[0] alone.
// The caller, zombies and kernel threads never match.
pid_t pidof(std::string_view name);                // lowest matching pid, -1 when none
std::vector<pid_t> pidsof(std::string_view name);  // ascending
int killall(std::string_view name, int sig);       // 0 when at least one was signalled, else -1
// kill(2) of one process the caller already knows (its pid from pidof, the init process).
int signal_process(pid_t pid, int sig);
// Polls every 50 ms: 0 once none is left, -1 when the seconds have passed first.
int waitfordead(std::string_view name, int seconds);
// The pid a pid file names (decimal, surrounding white space allowed); -1 when the file is
// missing, is not a regular file of the caller's effective user (a link, a FIFO or a device is
// never opened for reading, nor waited on), holds anything else, or the number is not above 1.
// Every pid file and marker is read through this.
pid_t read_pidfile(const char *path);
// Signal that pid, only when that process is called name (never the caller); 0 when
// signalled, -1 otherwise.
int kill_pidfile(const char *path, std::string_view name, int sig);

// ---- modules ---------------------------------------------------------------------------------
// `insmod <name>` / `rmmod <name>` for each word in order, output dropped, failures skipped.
// A module the kernel already has is not loaded again, nor one it lacks unloaded (going by
// /proc/modules; without it every word runs), nor one that has no file for the running kernel
// loaded (going by /lib/modules/<release>: modules.dep, or its files, and the plain names of
// modules.alias; read once; without that folder every word runs).
void insmod(std::string_view list);
void rmmod(std::string_view list);
void modules_use_file(const char *path);  // for tests: another list of loaded modules

// ---- kernel files (opened without O_CREAT: a missing entry is skipped) --------------------------
// 0 when the whole text was written, -1 otherwise (missing entry included, nothing logged).
int writeproc(const char *path, std::string_view text);
int writeprocsys(const char *name, std::string_view text);     // under /proc/sys/
int writeprocsysnet(const char *name, std::string_view text);  // under /proc/sys/net/
int writevaproc(const char *text, const char *format, ...) UTILS_PRINTF(2, 3);  // path from format
int writeint(const char *path, int value);  // decimal, no newline
int writestr(const char *path, std::string_view text);
// Reads a kernel file to its end, for the entries whose reading is itself the action (the
// connection table's flush); -1 when the entry is missing.
int readproc_all(const char *path);
// 1 when the path names anything (symlinks followed), else 0. Whole files: platform/file.h.
int f_exists(const char *path);

// ---- logging ---------------------------------------------------------------------------------
// syslog(3) at LOG_INFO, facility LOG_USER, ident = tag, no pid in the line: the lines a
// service logs as part of its work ("WAN is up", "%s successfully stopped").
void qx_loginfo(const char *tag, const char *format, ...) UTILS_PRINTF(2, 3);
// A failure or a refused value: the same line at LOG_ERR, and "<tag>: <text>\n" on standard
// error as well when that is a terminal (a user at a shell sees it; daemons' event runs and
// the boot do not write into whatever their stderr is). The tag is the service's.
void qx_error(const char *tag, const char *format, ...) UTILS_PRINTF(2, 3);
// Under tag: "<tag> successfully started" for status 0, else "<tag> failed to start (status N)".
void qx_logstart(const char *tag, int status);
// Diagnostics to standard error while the setting console_debug is "1" (read once per
// process); the category is not printed.
void qx_debug(int category, const char *format, ...) UTILS_PRINTF(2, 3);
// Forget the value read; the next qx_debug reads console_debug again (for a process that
// switches settings stores, such as a test).
void qx_debug_reload();
// Where qx_loginfo and qx_error lines go instead of syslog (null: syslog again). For tests and
// tools that must not write to the host's system log.
using log_sink = void (*)(const char *tag, const char *line);
void qx_log_sink(log_sink sink);

// ---- crash reporter ----------------------------------------------------------------------------
// Handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT write "<program>: fatal signal N
// (NAME) during <breadcrumb>" to standard error, then hand the signal to the action that was
// installed before (the default one, or a sanitizer's).
void airbag_init(int argc, char **argv);
void airbag_setpostinfo(const char *text);  // copied, at most 255 bytes kept

// ---- word lists ------------------------------------------------------------------------------
// Words of a list split at any delimiter character; runs of delimiters make no empty words.
std::vector<std::string_view> split_words(std::string_view list, std::string_view delims = " ");
// Iteration in the firmware's style: word gets the next word ("" when the list is used up);
// the result is where the rest begins, just past that word (null, with word "", when no word
// was left). Both loop forms work:
//   for (const char *p = foreach_first(list, w); p; p = foreach_last(p, w)) ...
//   for (const char *p = foreach_first(list, w); !w.empty(); p = foreach_last(p, w)) ...
const char *foreach_first(const char *list, std::string &word, std::string_view delims = " ");
const char *foreach_last(const char *position, std::string &word, std::string_view delims = " ");
// Field idx (from 0) of an entry, fields split at each delimiter character; empty fields keep
// their position ("a::b" has fields "a", "", "b"; "" has one empty field). Returns false (and
// out "") when the entry has fewer fields or idx is negative. The default set covers the
// entry lists of the settings (bridges, VLAN tags, static routes, DHCP ranges).
inline constexpr std::string_view ENTRY_DELIMS = "><:,";
bool getentrybyidx(std::string &out, std::string_view entry, int idx,
                   std::string_view delims = ENTRY_DELIMS);
// The field, or def when it is absent or empty.
std::string getentrybyidx_d(std::string_view entry, int idx, std::string_view delims,
                            std::string_view def);
// Append a word, after a space unless the buffer is empty; an empty word adds nothing.
void strspcattach(std::string &buffer, std::string_view word);
void chomp(std::string &text);  // drop trailing newlines and carriage returns
bool endswith(std::string_view text, std::string_view suffix);
bool startswith(std::string_view text, std::string_view prefix);

// ---- on/off settings -------------------------------------------------------------------------
// The one reading of a setting that switches something on or off: "1" is on, "0" is off, and
// every other value (absent, "", any other text or number) reads as unset and takes the
// default: off for nvram_on(name), on for nvram_on(name, true). A setting documented as
// "1 = on" and one documented as "on unless 0" thus read alike for 0 and 1, and differ only in
// what an unset (or unreadable) value means. Settings that are numbers whose meaning is
// "non-zero" (boot_fail_open, boot_fail_keepip, sv_restore_defaults, oet<N>_en) are not on/off
// settings: they are read as numbers (nvram_geti(name) != 0).
bool nvram_on(std::string_view name, bool unset_means_on = false);

// ---- events ----------------------------------------------------------------------------------
// Nonzero while /tmp/.action (read as a pid file) names a live process of the web server
// ("httpd") or of this program ("service" and the platform commands): a configuration action
// in progress. A missing, empty, garbage or stale file gives 0, and so does a pid that another
// program has taken over since.
int check_action();
int check_action_file(const char *path);  // the same test for another marker file

// ---- board facts (from /etc/board, NAME=VALUE lines; absent file or key: the generic board) ---
// The file is read once per process. Lines: NAME=VALUE split at the first "=", a trailing "\r"
// dropped; blank lines, lines starting with "#", lines without "=" or with an empty name are
// ignored; a later line wins. Keys: brand, radios, cpu_cores, mem_total, mem_free (bytes),
// mtd.<name>=<index>, led.<n>=<LED folder in sysfs>, gpio=<folder of the gpio<pin> folders>.
// A numeric key whose value is not a whole decimal number counts as absent.
inline constexpr const char *BOARD_FILE = "/etc/board";
void board_use_file(const char *path);  // read another file instead (tests, simulated router)
std::vector<std::pair<std::string, std::string>> board_parse(std::string_view text);
int getRouterBrand();               // board number; 0 for the generic board
int getdevicecount();               // radios; 0 for the generic board
int getlogicalcores();              // generic: online processors, at least 1
long getmemtotal();                 // bytes; generic: MemTotal of /proc/meminfo
long getmemfree();                  // bytes; generic: MemFree of /proc/meminfo
int getMTD(const char *partition);  // flash partition index, -1 when the board has none
std::string board_get(std::string_view key, std::string_view def = "");
// LED n is board key led.<n>: action 0 writes "0" and 1 writes "1" to its brightness file;
// other actions and LEDs the board lacks do nothing (the generic board has none).
void led_control(int led, int action);
// The C library takes the local time zone from /tmp/TZ (the image links /etc/TZ there): the
// POSIX rule in the setting time_zone (e.g. "CET-1CEST,M3.5.0,M10.5.0/3"), UTC when it is empty
// or not such a rule.
void update_timezone();
// <gpio folder>/gpio<pin>/value (default folder /sys/class/gpio). set: 0 when written, -1
// when the pin is missing; get: 0 or 1, -1 when the pin is missing or unreadable.
int set_gpio(int pin, int value);
int get_gpio(int pin);
