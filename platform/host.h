// The machine's own state: mounts, host and domain name, clock, console log level, reboot.
// Each returns 0 on success and -1 on failure (errno set); in a preview (platform/effects.h)
// each is recorded and succeeds.
#pragma once

#include <time.h>

#include <string_view>

int mount_fs(const char *source, const char *target, const char *type, unsigned long flags,
             const char *options);
int set_hostname(std::string_view name);
int set_domainname(std::string_view name);
int set_clock(time_t seconds);  // the real-time clock, in seconds since the epoch
int set_console_loglevel(int level);
// Asks init to reboot (SIGTERM to pid 1) and waits for the end; returns only when the reboot
// has not come within 20 seconds (or at once in a preview).
void reboot_system();
