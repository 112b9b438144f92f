// Stopping and reloading daemons by process name.
#include <signal.h>

#include <cstdio>

#include "framework/framework.h"
#include "platform/nvram.h"
#include "platform/utils.h"

void empty_operation() {}

int routine_not_built(const char *name) {
    fprintf(stderr, "%s: not available in this build\n", name);
    return 1;
}

int stop_process(const char *name, const char *label) {
    if (nvram_on("console_debug")) qx_loginfo(name, "%s trying to stop", label);
    if (pidof(name) <= 0) return 0;
    killall(name, SIGTERM);
    waitfordead(name, 4);
    if (pidof(name) > 0) {
        qx_loginfo(name, "%s hanging, send SIGKILL", label);
        killall(name, SIGKILL);
        waitfordead(name, 4);
    }
    // A process stuck in the kernel survives even SIGKILL: say so instead of claiming success.
    if (pidof(name) > 0)
        qx_error(name, "%s still running after SIGKILL", label);
    else
        qx_loginfo(name, "%s successfully stopped", label);
    return 1;
}

int reload_process(const char *name) {
    pid_t pid = pidof(name);
    if (pid < 1) return -1;
    signal_process(pid, SIGHUP);
    qx_loginfo(name, "config reloaded");
    return 0;
}
