// Operations of services not built yet: each returns at once until its service is written;
// their command-line routines say so and fail.
#include "framework/framework.h"
#include "system/system.h"

// Accounts and remote access
void start_httpd() {}
void start_mkfiles() {}
int setpasswd_main(int, char **argv) { return routine_not_built(argv[0]); }
int setuserpasswd_main(int, char **argv) { return routine_not_built(argv[0]); }
void start_sshd() {}
void start_telnetd() {}

// Logging, scheduling and storage
void start_cron() {}
void start_jffs2() {}
void stop_jffs2() {}
void start_syslog() {}

// Benchmark and overclocking
void start_benchmark() {}
void start_overclocking() {}

// Housekeeping services
void start_notifier() {}
void start_process_monitor() {}
void start_radio_off() {}
void start_radio_off_0() {}
void start_radio_off_1() {}
void start_radio_off_2() {}
void start_radio_on() {}
void start_radio_on_0() {}
void start_radio_on_1() {}
void start_radio_on_2() {}
void start_radio_timer() {}
void start_resetbutton() {}
void start_sysctl_cleanup() {}
void start_sysctl_config() {}
void start_ubus() {}
void start_watchdog() {}
