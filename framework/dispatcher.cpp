// The dispatcher: `service <name> start|stop|restart|main [args] [-f]`, `service shutdown`, and
// the command-line routines reached through a link named after their row.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "framework/registry.h"
#include "platform/effects.h"
#include "platform/nvram.h"
#include "platform/utils.h"

// Sanitizer builds end their processes normally, for the leak check at exit.
#if defined(__SANITIZE_ADDRESS__)
#define LEAK_CHECK_AT_EXIT
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LEAK_CHECK_AT_EXIT
#endif
#endif

namespace {

bool force_start;  // "-f" as word 3: start even when nothing changed

const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void print_row(const char *name, const char *flags) {
    size_t len = std::strlen(name);
    if (len < 8)
        printf("\t%s\t\t\t%s\n", name, flags);
    else if (len < 16)
        printf("\t%s\t\t%s\n", name, flags);
    else
        printf("\t%s\t%s\n", name, flags);
}

// The text is the system's own, byte for byte, and pinned by tests/fixtures/usage.txt: its
// spelling ("neccessary"), its wording ("restart [cold] : stops") and its layout stay as they
// are; do not correct them.
int usage(std::span<const ServiceEntry> table, const char *argv0) {
    printf("%s servicename start|stop|restart|shutdown|main args... [-f]\n", argv0);
    fputs("commands:\n", stdout);
    fputs("start          : starts a registered service\n", stdout);
    fputs("stop           : stops a registered service\n", stdout);
    fputs("restart [cold] : stops a registered service\n", stdout);
    fputs("shutdown       : shutdown all services\n\n", stdout);
    fputs("options:\n", stdout);
    fputs("-f : force start of a service, no matter if neccessary\n", stdout);
    fputs("List of services:\n", stdout);
    for (const ServiceEntry &e : table) {
        if (!e.start && !e.stop) continue;
        std::string flags;
        if (e.start) flags += "[start] ";
        if (e.stop) flags += "[stop] ";
        if (e.restart)
            flags += "[restart] (native) ";
        else if (e.start && e.stop)
            flags += "[restart] (emulated) ";
        print_row(e.name, flags.c_str());
    }
    fputs("\nList of main routines:\n", stdout);
    for (const ServiceEntry &e : table)
        if (e.main) print_row(e.name, "[main]");
    return -1;
}

// The rows that shutdown stops last, in this order, after every other row's stop in table order.
constexpr const char *shutdown_last[] = {"wan",      "vlantagging", "bridgesif",
                                         "bridging", "syslog",      "lan"};

int shutdown_all(std::span<const ServiceEntry> table) {
    for (const ServiceEntry &e : table) {
        bool later = false;
        for (const char *name : shutdown_last) later = later || std::strcmp(e.name, name) == 0;
        if (!later && e.stop) e.stop();
    }
    for (const char *name : shutdown_last) service_call(table, name, ServiceOp::stop);
    return 0;
}

int start_service(const ServiceEntry &e) {
    qx_debug(2, "call start for %s\n", e.name);
    if (!e.deps) {
        e.start();
        return 0;
    }
    const char *list = e.deps;
    qx_debug(2, "%s_deps exists, check nvram params %s\n", e.name, list);
    int changed = nvram_states(list);
    if (!changed && e.proc) {
        qx_debug(2, "%s_proc exists, check process\n", e.name);
        if (pidof(e.proc) == -1) {
            qx_debug(2, "process died or is not existing, trigger restart\n");
            changed = 1;
        }
    }
    if (!changed && !force_start) return 0;
    e.start();
    nvram_states(list);  // record the values in force after the start
    return 0;
}

void restart_row(const ServiceEntry &e, bool native) {
    if (native) {
        e.restart();
    } else {
        e.stop();
        e.start();
    }
}

// Whether a by-name call finds the operation (a restart is native or emulated).
bool has_operation(const ServiceEntry &e, ServiceOp op) {
    switch (op) {
    case ServiceOp::start: return e.start;
    case ServiceOp::stop: return e.stop;
    case ServiceOp::restart: return e.restart || (e.start && e.stop);
    }
    return false;
}

int restart_service(const ServiceEntry &e, int argc, char **argv) {
    bool native = e.restart && !(argc >= 4 && std::strcmp(argv[3], "cold") == 0);
    qx_debug(2, "call restart for %s\n", e.name);
    restart_row(e, native);
    return 0;
}

int run_main(const ServiceEntry &e, int argc, char **argv) {
    qx_debug(2, "call main for %s\n", e.name);
    char **vector = main_arguments(argc, argv);
    return e.main(argc - 2, vector);
}

int multi_call(std::span<const ServiceEntry> table, const char *name, int argc, char **argv) {
    for (const ServiceEntry &e : table) {
        if (e.main && std::strcmp(e.name, name) == 0) {
            qx_debug(2, "call main for %s\n", name);
            return e.main(argc, argv);
        }
    }
    fprintf(stderr, "cannot find method %s\n", name);
    return -1;
}

}  // namespace

void service_call(std::span<const ServiceEntry> table, const char *name, ServiceOp op) {
    static constexpr const char *op_names[] = {"start", "stop", "restart"};
    const ServiceEntry *e = find_service(table, name);
    if (!e || !has_operation(*e, op)) {
        qx_debug(2, "no operation %s_%s to call by name\n", op_names[int(op)], name);
        return;
    }
    switch (op) {
    case ServiceOp::start: e->start(); break;
    case ServiceOp::stop: e->stop(); break;
    case ServiceOp::restart: restart_row(*e, e->restart != nullptr); break;
    }
}

void service_start(const char *name) { service_call(services, name, ServiceOp::start); }
void service_stop(const char *name) { service_call(services, name, ServiceOp::stop); }
void service_restart(const char *name) { service_call(services, name, ServiceOp::restart); }

char **main_arguments(int argc, char **argv) {
    // The routine sees its own name as word 0, then the words after "main". It lives as long as
    // the process.
    static std::vector<char *> vector;
    vector.assign(1, argv[1]);
    for (int i = 3; i < argc; i++) vector.push_back(argv[i]);
    vector.push_back(nullptr);
    return vector.data();
}

int service_main(int argc, char **argv) {
    airbag_init(argc, argv);
    // The preview for every form, the command-line routines reached through links included.
    if (const char *dry = getenv("SERVICE_DRY_RUN"); dry && std::strcmp(dry, "1") == 0)
        preview_start();
    // A caller that ignores SIGCHLD would leave us no exit status of the programs we run.
    signal(SIGCHLD, SIG_DFL);
    int status = service_dispatch(services, argc, argv);
#ifndef LEAK_CHECK_AT_EXIT
    // What was printed is flushed; the static destructors are skipped: at the end of a
    // short-lived process they would page in their code and data only to free memory.
    fflush(nullptr);
    _exit(status);
#endif
    return status;
}

int service_dispatch(std::span<const ServiceEntry> table, int argc, char **argv) {
    force_start = false;
    const char *name = base_name(argc > 0 ? argv[0] : "service");
    if (std::strcmp(name, "service") != 0) return multi_call(table, name, argc, argv);
    // "--dry-run" before the service word: the rest is the command line as usual, previewed.
    if (argc >= 2 && std::strcmp(argv[1], "--dry-run") == 0) {
        preview_start();
        for (int i = 1; i < argc; i++) argv[i] = argv[i + 1];
        argc--;
    }

    if (argc < 2 || (argc == 2 && std::strcmp(argv[1], "shutdown") != 0))
        return usage(table, argc > 0 ? argv[0] : "service");
    qx_debug(2, "call service for %s\n", argv[1]);
    if (argc >= 4 && std::strcmp(argv[3], "-f") == 0) force_start = true;
    airbag_setpostinfo(argv[1]);
    if (std::strcmp(argv[1], "shutdown") == 0) return shutdown_all(table);

    const ServiceEntry *e = find_service(table, argv[1]);
    if (!e) {
        qx_debug(2, "function %s_%s not found\n", argv[2], argv[1]);
        fprintf(stderr, "method %s not found\n", argv[1]);
        return -1;
    }
    const char *op = argv[2];
    if (std::strcmp(op, "start") == 0 && e->start) return start_service(*e);
    if (std::strcmp(op, "stop") == 0 && e->stop) {
        qx_debug(2, "call stop for %s\n", e->name);
        e->stop();
        return 0;
    }
    if (std::strcmp(op, "restart") == 0 && (e->restart || (e->start && e->stop)))
        return restart_service(*e, argc, argv);
    if (std::strcmp(op, "main") == 0 && e->main) return run_main(*e, argc, argv);
    qx_debug(2, "function %s_%s not found\n", op, e->name);
    return -1;
}
