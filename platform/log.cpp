// System log lines, debug output and the crash reporter.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/effects.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/utils.h"

namespace {

log_sink sink = nullptr;
int debug_enabled = -1;  // console_debug, read at the first qx_debug of the process

void emit(int priority, const char *tag, const char *line) {
    if (!tag) tag = "";
    if (preview_on()) {
        preview_record("log", "%s: %s", tag, preview_escape(line).c_str());
        return;
    }
    if (sink) {
        sink(tag, line);
        return;
    }
    // openlog keeps the pointer: the ident lives here, and is reopened only when the tag
    // changes.
    static std::string ident;
    if (ident != tag) {
        ident = tag;
        openlog(ident.c_str(), 0, LOG_USER);
    }
    syslog(priority, "%s", line);
}

}  // namespace

void qx_log_sink(log_sink s) { sink = s; }

void qx_loginfo(const char *tag, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string line = vstrformat(format, ap);
    va_end(ap);
    emit(LOG_INFO, tag, line.c_str());
}

void qx_error(const char *tag, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string line = vstrformat(format, ap);
    va_end(ap);
    emit(LOG_ERR, tag, line.c_str());
    if (isatty(2)) {
        std::string shown = std::string(tag ? tag : "") + ": " + line + "\n";
        write_all(2, shown);
    }
}

void qx_logstart(const char *tag, int status) {
    if (status == 0)
        qx_loginfo(tag, "%s successfully started", tag);
    else
        qx_loginfo(tag, "%s failed to start (status %d)", tag, status);
}

void qx_debug_reload() { debug_enabled = -1; }

void qx_debug(int, const char *format, ...) {
    if (debug_enabled < 0) debug_enabled = nvram_on("console_debug");
    if (!debug_enabled) return;
    va_list ap;
    va_start(ap, format);
    std::string text = vstrformat(format, ap);
    va_end(ap);
    write_all(2, text);
}

// ---- crash reporter ------------------------------------------------------------------------
// The handler may run with the heap in any state: it uses only static buffers and write(2).
namespace {

struct Fatal {
    int sig;
    const char *name;
};
constexpr Fatal fatal_signals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"},
};
constexpr size_t FATAL_COUNT = sizeof fatal_signals / sizeof fatal_signals[0];

struct sigaction previous[FATAL_COUNT];
char program[64] = "?";
char breadcrumb[256];
// A stack overflow can only be reported from a stack of its own.
alignas(16) char alt_stack[64 * 1024];

// Builds the report line in place; text past its end is dropped.
struct Line {
    char text[512];
    size_t len = 0;
    void put(const char *s) {
        while (*s && len < sizeof text) text[len++] = *s++;
    }
    void put_number(unsigned n) {
        char digits[12];
        int i = 0;
        do digits[i++] = char('0' + n % 10);
        while ((n /= 10) && i < 12);
        while (i > 0 && len < sizeof text) text[len++] = digits[--i];
    }
};

void copy_text(char *dst, size_t size, const char *src) {
    size_t i = 0;
    for (; src && src[i] && i + 1 < size; i++) dst[i] = src[i];
    dst[i] = '\0';
}

void on_fatal(int sig, siginfo_t *info, void *) {
    int saved_errno = errno;
    Line line;
    line.put(program);
    line.put(": fatal signal ");
    line.put_number(unsigned(sig));
    for (size_t i = 0; i < FATAL_COUNT; i++) {
        if (fatal_signals[i].sig != sig) continue;
        line.put(" (");
        line.put(fatal_signals[i].name);
        line.put(")");
        // Hand the signal on to what was there before: the default action, or a sanitizer.
        sigaction(sig, &previous[i], nullptr);
    }
    if (breadcrumb[0]) {
        line.put(" during ");
        line.put(breadcrumb);
    }
    if (line.len == sizeof line.text) line.len--;
    line.text[line.len++] = '\n';
    write_all(2, std::string_view(line.text, line.len));
    // A fault from the processor repeats when the handler returns and then reaches the
    // restored action with its own details; a sent signal has to be raised again.
    if (!info || info->si_code <= 0) raise(sig);
    errno = saved_errno;
}

}  // namespace

void airbag_init(int argc, char **argv) {
    // Twice would make our own handler the one to hand on to, and loop.
    static bool installed = false;
    if (installed) return;
    installed = true;
    if (argc > 0 && argv && argv[0]) {
        const char *slash = std::strrchr(argv[0], '/');
        copy_text(program, sizeof program, slash ? slash + 1 : argv[0]);
    }
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t ours = {};
        ours.ss_sp = alt_stack;
        ours.ss_size = sizeof alt_stack;
        sigaltstack(&ours, nullptr);
    }
    struct sigaction sa = {};
    sa.sa_sigaction = on_fatal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < FATAL_COUNT; i++) sigaction(fatal_signals[i].sig, &sa, &previous[i]);
}

void airbag_setpostinfo(const char *text) { copy_text(breadcrumb, sizeof breadcrumb, text); }
