/* Recording stand-in for a program that is absent here or must not run in a test. Linked under
 * the program's name; appends one line per call to /harness/out/stubs.log and exits with the
 * status the test chose. The behaviour files and the log format are described in
 * tests/scenarios/harness.h. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef STUB_HOME
#define STUB_HOME "/harness"
#endif

struct buf {
    char *data;
    size_t len, cap;
};

static void put(struct buf *b, const char *s, size_t n) {
    if (b->len + n + 1 > b->cap) {
        size_t cap = (b->len + n + 1) * 2;
        char *d = realloc(b->data, cap);
        if (!d) _exit(125);
        b->data = d;
        b->cap = cap;
    }
    memcpy(b->data + b->len, s, n);
    b->len += n;
    b->data[b->len] = '\0';
}

static void puts_(struct buf *b, const char *s) { put(b, s, strlen(s)); }

static int plain_char(unsigned char c) {
    return c >= 0x20 && c != 0x7f && c != ' ' && c != '\'' && c != '\\';
}

/* A word as written in the log: bare when it needs no quoting, else in single quotes. */
static void put_word(struct buf *b, const char *w) {
    const unsigned char *p = (const unsigned char *)w;
    int bare = *p != '\0';
    for (; *p; ++p) bare = bare && plain_char(*p);
    if (bare) {
        puts_(b, w);
        return;
    }
    puts_(b, "'");
    for (p = (const unsigned char *)w; *p; ++p) {
        char esc[8];
        if (plain_char(*p) || *p == ' ')
            put(b, (const char *)p, 1);
        else if (*p == '\'')
            puts_(b, "'\\''");
        else if (*p == '\\')
            puts_(b, "\\\\");
        else if (*p == '\n')
            puts_(b, "\\n");
        else if (*p == '\t')
            puts_(b, "\\t");
        else if (*p == '\r')
            puts_(b, "\\r");
        else {
            snprintf(esc, sizeof esc, "\\x%02x", *p);
            puts_(b, esc);
        }
    }
    puts_(b, "'");
}

/* Contents of a behaviour file, or NULL when it does not exist. */
static char *setting(const char *name, const char *suffix) {
    char path[4096];
    snprintf(path, sizeof path, "%s/stub/%s.%s", STUB_HOME, name, suffix);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NULL;
    struct buf b = {0};
    put(&b, "", 0);
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) put(&b, chunk, (size_t)n);
    close(fd);
    return b.data;
}

/* One write() on an O_APPEND descriptor: lines of concurrent callers never interleave. */
static void append_line(struct buf *b) {
    char path[4096];
    snprintf(path, sizeof path, "%s/out/stubs.log", STUB_HOME);
    put(b, "\n", 1);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, b->data, b->len) != (ssize_t)b->len) {
        fprintf(stderr, "stub: cannot log to %s: %s\n", path, strerror(errno));
    }
    if (fd >= 0) close(fd);
    b->len = 0;
}

static const struct {
    int sig;
    const char *name;
} logged_signals[] = {{SIGHUP, "SIGHUP"},
                      {SIGINT, "SIGINT"},
                      {SIGUSR1, "SIGUSR1"},
                      {SIGUSR2, "SIGUSR2"},
                      {SIGTERM, "SIGTERM"}};
static volatile sig_atomic_t pending[sizeof logged_signals / sizeof logged_signals[0]];

static void on_signal(int sig) {
    for (size_t i = 0; i < sizeof logged_signals / sizeof logged_signals[0]; ++i)
        if (logged_signals[i].sig == sig) pending[i] = 1;
}

/* Signals are caught from before the fork on, so the background copy never meets one with the
 * default action (a caller may signal it as soon as the foreground copy has returned). */
static void catch_signals(sigset_t *wait_mask) {
    sigset_t block;
    sigemptyset(&block);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    for (size_t i = 0; i < sizeof logged_signals / sizeof logged_signals[0]; ++i) {
        sigaddset(&block, logged_signals[i].sig);
        sigaction(logged_signals[i].sig, &sa, NULL);
    }
    sigprocmask(SIG_BLOCK, &block, wait_mask);
}

/* The background copy: found by pidof under the stub's name, records the signals it gets. */
static void stay_in_background(const char *name, int ignore_term, const sigset_t *wait_mask) {
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
        if (null >= 0)
            dup2(null, fd);
        else
            close(fd);
    }
    if (null > 2) close(null);
    for (;;) {
        sigsuspend(wait_mask);
        for (size_t i = 0; i < sizeof logged_signals / sizeof logged_signals[0]; ++i) {
            if (!pending[i]) continue;
            pending[i] = 0;
            struct buf line = {0};
            puts_(&line, "!");
            puts_(&line, name);
            puts_(&line, " ");
            puts_(&line, logged_signals[i].name);
            append_line(&line);
            free(line.data);
            if (logged_signals[i].sig == SIGTERM && !ignore_term) _exit(0);
        }
    }
}

/* The pid is written before the caller gets control back, so it can be read at once. */
static void write_pidfile(const char *name, pid_t pid) {
    char *path = setting(name, "pidfile");
    if (!path) return;
    path[strcspn(path, "\n")] = '\0';
    FILE *f = fopen(path, "we");
    if (f) {
        fprintf(f, "%d\n", (int)pid);
        fclose(f);
    }
    free(path);
}

int main(int argc, char **argv) {
    const char *name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];

    struct buf line = {0};
    put_word(&line, name);
    for (int i = 1; i < argc; ++i) {
        puts_(&line, " ");
        put_word(&line, argv[i]);
    }
    char *vars = setting(name, "env");
    if (vars) {
        const char *sep = "\t";
        for (char *save = NULL, *v = strtok_r(vars, " \t\n", &save); v;
             v = strtok_r(NULL, " \t\n", &save)) {
            puts_(&line, sep);
            sep = " ";
            puts_(&line, v);
            const char *value = getenv(v);
            if (value) {
                puts_(&line, "=");
                put_word(&line, value);
            }
        }
        free(vars);
    }
    append_line(&line);
    free(line.data);

    char *text = setting(name, "status");
    int status = text ? atoi(text) : 0;
    free(text);
    text = setting(name, "stdout");
    if (text) {
        fputs(text, stdout);
        fflush(stdout);
        free(text);
    }

    char *ignore_term = setting(name, "ignore-term");
    char *daemon = setting(name, "daemon");
    if (daemon || ignore_term) {
        sigset_t wait_mask;
        catch_signals(&wait_mask);
        fflush(NULL);
        pid_t pid = fork();
        if (pid == 0) stay_in_background(name, ignore_term != NULL, &wait_mask);
        if (pid > 0) write_pidfile(name, pid);
    }
    return status;
}
