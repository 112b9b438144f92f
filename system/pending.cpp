// Operations of services not built yet: each returns at once until its service is written.
#include "system/system.h"

// Boot sequence
void start_init_restart() {}
void start_init_start() {}
void start_init_stop() {}
void start_wan_boot() {}

// System initialisation
void start_conntrack() {}
void start_devinit() {}
void start_hostname() {}
void start_post_sysinit() {}
void start_sysinit() {}

// Settings maintenance
void start_check_bootfails() {}
void start_defaults() {}
void start_nvram() {}
void start_reset_bootfails() {}
void start_restore_defaults() {}

// Accounts and remote access
void start_httpd() {}
void start_mkfiles() {}
int setpasswd_main(int, char **) { return 0; }
int setuserpasswd_main(int, char **) { return 0; }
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

// Command-line utilities
int getipmask_main(int, char **) { return 0; }
int getmask_main(int, char **) { return 0; }
int gpio_main(int, char **) { return 0; }
int ipfmt_main(int, char **) { return 0; }
