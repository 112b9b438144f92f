// Operations of services not built yet: each returns at once until its service is written;
// their command-line routines say so and fail. Stops that only end a daemon are whole already
// and move with their service into its own file.
#include "framework/framework.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "system/system.h"

// Accounts and remote access
void start_httpd() {}
void stop_httpd() {
    stop_process("httpd", "daemon");
    remove_file("/var/run/httpd.pid");
}
void start_mkfiles() {}
int setpasswd_main(int, char **argv) { return routine_not_built(argv[0]); }
int setuserpasswd_main(int, char **argv) { return routine_not_built(argv[0]); }
void start_sshd() {}
void stop_sshd() {
    stop_process("dropbear", "ssh daemon");
    nvram_delstates(sshd_deps);
}
void start_telnetd() {}
void stop_telnetd() {
    stop_process("telnetd", "daemon");
    nvram_delstates(telnetd_deps);
}

// Logging, scheduling and storage
void start_cron() {}
void stop_cron() { stop_process("cron", "daemon"); }
void start_jffs2() {}
void stop_jffs2() {}
void start_syslog() {}
void stop_syslog() {
    stop_process("klogd", "kernel log daemon");
    stop_process("syslogd", "syslog daemon");
    nvram_delstates(syslog_deps);
}

// Benchmark and overclocking
void start_benchmark() {}
void start_overclocking() {}

// Housekeeping services
void start_notifier() {}
void stop_notifier() { stop_process("notifier", "conntrack notifier"); }
void start_process_monitor() {}
void stop_process_monitor() { stop_process("process_monitor", "daemon"); }
void start_radio_off() {}
void start_radio_off_0() {}
void start_radio_off_1() {}
void start_radio_off_2() {}
void start_radio_on() {}
void start_radio_on_0() {}
void start_radio_on_1() {}
void start_radio_on_2() {}
void start_radio_timer() {}
void stop_radio_timer() { stop_process("radio_timer", "daemon"); }
void start_resetbutton() {}
void stop_resetbutton() { stop_process("resetbutton", "daemon"); }
void start_sysctl_cleanup() {}
void start_sysctl_config() {}
void start_ubus() {}
void stop_ubus() { stop_process("ubusd", "daemon"); }
void start_watchdog() {}
void stop_watchdog() { stop_process("watchdog", "watchdog timer"); }
