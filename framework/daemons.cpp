// Services whose conditional start depends on settings, and the stops that are nothing but
// stop_process calls.
#include <unistd.h>

#include "framework/framework.h"
#include "platform/nvram.h"

// What each conditional start checks: the settings the running daemon depends on, and the
// daemon whose absence makes the next start run again.
const char *notifier_deps() { return "warn_enabled"; }
// start_service looks this name up with pidof, so it has to be the process name, the same one the
// matching stop function passes to stop_process.
const char *notifier_proc() { return "notifier"; }
// One space-separated list. The compiler joins the two literals, and the space ending the first
// keeps its last name apart from the next.
const char *snmp_deps() {
    return "snmpd_enable snmpd_syslocation snmpd_syscontact snmpd_sysname snmpd_rocommunity "
           "snmpd_rwcommunity";
}
const char *snmp_proc() { return "snmpd"; }
// The http_ login settings are listed too, so changing them makes the next conditional start run
// again.
const char *sshd_deps() {
    return "sshd_enable http_username http_passwd sshd_ed25519_host_key sshd_authorized_keys "
           "sshd_port sshd_rw sshd_passwd_auth sshd_forwarding";
}
// The process is called dropbear, not sshd; looking for the service name would find nothing and
// force a start each time.
const char *sshd_proc() { return "dropbear"; }
const char *syslog_deps() { return "syslogd_enable syslogd_rem_ip klogd_enable"; }
const char *syslog_proc() { return "syslogd"; }
const char *telnetd_deps() { return "telnetd_enable http_username http_passwd"; }
const char *telnetd_proc() { return "telnetd"; }
const char *ttraff_deps() { return "ttraff_enable ttraff_iface wan_proto"; }
const char *ttraff_proc() { return "ttraff"; }
const char *vncrepeater_deps() { return "vncr_enable"; }
const char *vncrepeater_proc() { return "repeater"; }
// No process name goes with this list; start_service makes its process check only for a row that
// has one.
const char *vpn_modules_deps() { return "pptp_pass"; }
const char *wol_deps() { return "wol_enable"; }
const char *wol_proc() { return "wol"; }

void stop_iptqueue() { stop_process("iptqueue", "daemon"); }
void stop_resetbutton() { stop_process("resetbutton", "daemon"); }
void stop_ntpc() { stop_process("ntpclient", "Network Time Protocol client"); }
void stop_igmprt() { stop_process("igmprt", "multicast daemon"); }
// The pid file goes after the process has ended, so no stale number is left behind. If the file is
// missing, unlink merely fails and the result is ignored.
void stop_httpd() {
    stop_process("httpd", "daemon");
    unlink("/var/run/httpd.pid");
}
void stop_cron() { stop_process("cron", "daemon"); }
// klogd hands kernel messages to syslogd, so it is stopped first, while its receiver still runs.
// The list given to nvram_delstates comes from the function that describes the start check, which
// keeps both on the same settings.
void stop_syslog() {
    stop_process("klogd", "kernel log daemon");
    stop_process("syslogd", "syslog daemon");
    nvram_delstates(syslog_deps());
}
void stop_redial() { stop_process("redial", "ppp redial daemon"); }
// The link file goes first, since ending the process can take up to 8 s. stop_process matches by
// name, so every running pppd ends, whoever started it.
void stop_pppoe_dual() {
    unlink("/tmp/ppp/link");
    stop_process("pppd", "pppoe daemon");
}
void stop_ttraff() {
    stop_process("ttraff", "traffic counter daemon");
    nvram_delstates(ttraff_deps());
}
void stop_radio_timer() { stop_process("radio_timer", "daemon"); }
void stop_process_monitor() { stop_process("process_monitor", "daemon"); }
void stop_wland() { stop_process("wland", "daemon"); }
void stop_notifier() { stop_process("notifier", "conntrack notifier"); }
void stop_watchdog() { stop_process("watchdog", "watchdog timer"); }
void stop_ubus() { stop_process("ubusd", "daemon"); }
void stop_usteer() { stop_process("usteerd", "daemon"); }
void stop_dhcp6s() { stop_process("dhcp6s", "daemon"); }
void stop_dhcp6c() { stop_process("dhcp6c", "daemon"); }
void stop_stabridge() { stop_process("relayd", "Client Bridge Relay Daemon"); }
void stop_wifidog() { stop_process("wifidog", "daemon"); }
void stop_pppoerelay() { stop_process("pppoe-relay", "daemon"); }
// Removes the same link file as stop_pppoe_dual, but only once the process is gone.
void stop_heartbeat() {
    stop_process("bpalogin", "bpalogin");
    unlink("/tmp/ppp/link");
}
void stop_upnpd() {
    stop_process("upnpd", "daemon");
    unlink("/var/run/upnpd.pid");
}
void stop_telnetd() {
    stop_process("telnetd", "daemon");
    nvram_delstates(telnetd_deps());
}
void stop_sshd() {
    stop_process("dropbear", "ssh daemon");
    nvram_delstates(sshd_deps());
}
void stop_radvd() {
    stop_process("radvd", "daemon");
    unlink("/var/run/radvd.pid");
}
void stop_freeradius() { stop_process("radiusd", "daemon"); }
// watchquagga restarts routing daemons it finds dead, so it must go before them. Names that are
// not running are passed over; if all six resisted SIGTERM and SIGKILL, the loop could take 6 x 8
// = 48 s.
void stop_zebra() {
    for (const char *daemon : {"watchquagga", "zebra", "ripd", "ospfd", "ospf6d", "bgpd"})
        stop_process(daemon, "daemon");
}
void stop_snmp() {
    stop_process("snmpd", "daemon");
    nvram_delstates(snmp_deps());
}
void stop_wol() {
    stop_process("wol", "Wake On LAN Daemon");
    nvram_delstates(wol_deps());
}
void stop_splashd() { stop_process("nodogsplash", "nodogsplash daemon"); }
void stop_olsrd() { stop_process("olsrd", "daemon"); }
