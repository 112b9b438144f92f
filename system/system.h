// Boot and system lifecycle: the operations the service registry and other subsystems call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/nvram.h"

void start_benchmark();
void start_check_bootfails();
void start_conntrack();
void start_cron();
void stop_cron();
void start_defaults();
void start_devinit();
int getipmask_main(int argc, char **argv);
int getmask_main(int argc, char **argv);
int gpio_main(int argc, char **argv);
void start_hostname();
void start_httpd();
void stop_httpd();
void start_init_restart();
void start_init_start();
void start_init_stop();
int ipfmt_main(int argc, char **argv);
void start_jffs2();
void stop_jffs2();
void start_mkfiles();
void start_notifier();
void stop_notifier();
void start_nvram();
void start_overclocking();
void start_post_sysinit();
void start_process_monitor();
void stop_process_monitor();
void start_radio_off();
void start_radio_off_0();
void start_radio_off_1();
void start_radio_off_2();
void start_radio_on();
void start_radio_on_0();
void start_radio_on_1();
void start_radio_on_2();
void start_radio_timer();
void stop_radio_timer();
void start_reset_bootfails();
void start_resetbutton();
void stop_resetbutton();
void start_restore_defaults();
int setpasswd_main(int argc, char **argv);
int setuserpasswd_main(int argc, char **argv);
void start_sshd();
void stop_sshd();
void start_sysctl_cleanup();
void start_sysctl_config();
void start_sysinit();
void start_syslog();
void stop_syslog();
void start_telnetd();
void stop_telnetd();
void start_ubus();
void stop_ubus();
void start_watchdog();
void stop_watchdog();

// What the conditional starts check (the registry's deps and proc): the settings each running
// daemon depends on, and the daemon whose absence makes the next start run again. A stop that
// forgets the recorded values names the same list.
inline constexpr const char *notifier_deps = "warn_enabled";
inline constexpr const char *notifier_proc = "notifier";
inline constexpr const char *sshd_deps =
    "sshd_enable http_username http_passwd sshd_ed25519_host_key sshd_authorized_keys "
    "sshd_port sshd_rw sshd_passwd_auth sshd_forwarding";
inline constexpr const char *sshd_proc = "dropbear";
inline constexpr const char *syslog_deps = "syslogd_enable syslogd_rem_ip klogd_enable";
inline constexpr const char *syslog_proc = "syslogd";
inline constexpr const char *telnetd_deps = "telnetd_enable http_username http_passwd";
inline constexpr const char *telnetd_proc = "telnetd";

// ---- boot and system initialisation ---------------------------------------------------------
// TCP congestion control and connection-tracking limits (post_sysinit and init_start).
void apply_tcp_tuning();
// Default connection-tracking limit by free memory: "65536", "32768" or "4096".
std::string conntrack_max_default();
// The switch's port VLAN defaults, planted where absent.
void plant_switch_port_defaults();

// ---- settings maintenance -------------------------------------------------------------------
// Factory-default web credentials (MD5-crypt hashes), fixed by the build.
const char *factory_http_username();
const char *factory_http_passwd();
// Plant the factory defaults: the board's override table, then the table (everything when
// full, else only what is absent), leaving out settings of radios the board lacks.
void plant_factory_defaults(const nvram_tuple *table, bool full, int radios);
// The factory credentials where the user name is empty or the plain "admin"; a password that is
// already a crypt hash is kept.
void plant_factory_credentials();
// A dhcp_start of only the last number ("100") completed from the LAN address; anything else
// as it is.
std::string complete_dhcp_start(std::string_view dhcp_start, std::string_view lan_ipaddr);
// svqos_macs (6 fields, entries of hostapd and pppd dropped) and svqos_ips (5 fields) in the
// current layout: entries end at "|"; an entry one or two numbers short gets "0" for them;
// entries that are not of either form are kept unchanged.
std::string rewrite_qos_list(std::string_view list, size_t fields, bool drop_daemons);
// Old radio interface names ("ath0") become "wlan0": in a setting name, and as words of a
// one-line value.
std::optional<std::string> renamed_radio_setting(std::string_view name);
std::string renamed_radio_words(std::string_view value);
// bridgesif, vlan_tags, static_route, mdhcpd, olsrd_interfaces: the interface field renamed and
// each entry written with its full set of fields.
std::string rewrite_interface_list(std::string_view list, std::string_view setting);
// port<N>vlans: the port option numbers 16..31 of the old layout as their current values.
std::string remap_port_vlans(std::string_view value);

// ---- command-line utilities -----------------------------------------------------------------
// "a.b.c.d/n" as an address and a netmask; false unless exactly that form with n 0..32.
bool inet_cidr_to_addr(std::string_view cidr, uint32_t &address, uint32_t &netmask);
// ipfmt with its output streams.
int ipfmt(int argc, char **argv, FILE *out, FILE *err);
