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

void stop_cron();
void stop_dhcp6c();
void stop_dhcp6s();
void stop_freeradius();
void stop_heartbeat();
void stop_httpd();
void stop_igmprt();
void stop_iptqueue();
void start_modules();
void start_modules_wait();
const char *notifier_deps();
const char *notifier_proc();
void stop_notifier();
void stop_ntpc();
void stop_olsrd();
void stop_pppoerelay();
void stop_pppoe_dual();
void stop_process_monitor();
void stop_radio_timer();
void stop_radvd();
void stop_redial();
void stop_resetbutton();
void start_run_rc_shutdown();
void start_run_rc_startup();
void start_run_rc_usb();
const char *snmp_deps();
const char *snmp_proc();
void stop_snmp();
void stop_splashd();
const char *sshd_deps();
const char *sshd_proc();
void stop_sshd();
void stop_stabridge();
const char *syslog_deps();
const char *syslog_proc();
void stop_syslog();
const char *telnetd_deps();
const char *telnetd_proc();
void stop_telnetd();
const char *ttraff_deps();
const char *ttraff_proc();
void stop_ttraff();
void stop_ubus();
void stop_upnpd();
void stop_usteer();
const char *vncrepeater_deps();
const char *vncrepeater_proc();
const char *vpn_modules_deps();
void start_wanup();
void stop_watchdog();
void stop_wifidog();
void stop_wland();
const char *wol_deps();
const char *wol_proc();
void stop_wol();
void stop_zebra();
