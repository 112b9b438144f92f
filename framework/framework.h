// Service framework: process control, script hooks and the framework's own registry operations.
#pragma once

#include <string_view>

// Operations that exist only so the registry lists them; they return at once.
void empty_operation();

// End every process of this name: SIGTERM, up to 4 s, then SIGKILL and 4 s more.
// 0 when none was running, 1 otherwise.
int stop_process(const char *name, const char *label);
// SIGHUP to the first process of this name: 0 when signalled, -1 when none runs.
int reload_process(const char *name);

// Suffix hooks and init-style scripts of the hook directories.
void run_hooks(const char *pattern);
void run_dir_hooks(const char *directory, const char *pattern);
// Write a script kept in a setting to /tmp/.<setting>.
void write_rc_script(const char *setting);
// A script root may run from a folder others can write: a regular file of our own that
// nobody else can change.
bool trusted_script(const char *path);
// The routine of a service that is not built yet: says so and fails.
int routine_not_built(const char *name);

// Another service's start, stop or restart by its registry name, run in this process with no
// settings or process check: the way one subsystem drives another's service without depending
// on it. The restart is the row's native one, else its stop and then its start. A name without
// that operation is a caller's mistake: traced, and nothing runs.
void service_start(const char *name);
void service_stop(const char *name);
void service_restart(const char *name);

// The framework's own registry operations: user scripts at their moments.
void start_modules();
void start_modules_wait();
void start_run_rc_shutdown();
void start_run_rc_startup();
void start_run_rc_usb();
void start_wanup();
