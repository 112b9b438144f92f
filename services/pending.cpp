// Operations of services not built yet: each returns at once until its service is written;
// their command-line routines say so and fail. Stops that only end a daemon are whole already
// and move with their service into its own file.
#include "framework/framework.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "services/services.h"

// VPN client
void start_openvpn() {}
void stop_openvpn() {}
void stop_openvpn_wandone() {}

// VPN server
void start_openvpnserver() {}
void stop_openvpnserver() {}
void start_openvpnserversys() {}
void stop_openvpnserversys() {}
void start_openvpnserverwan() {}
void stop_openvpnserverwan() {}
void start_vpn_modules() {}
void stop_vpn_modules() {}

// Hotspot gateway
void start_chilli() {}
void stop_chilli() {}
void restart_chilli() {}

// RADIUS server
void start_freeradius() {}
void restart_freeradius() {}
void stop_freeradius() { stop_process("radiusd", "daemon"); }
void start_gen_radius_cert() {}
void stop_gen_radius_cert() {}

// PPPoE and PPTP servers
int addpppoeconnected_main(int, char **argv) { return routine_not_built(argv[0]); }
int addpppoetime_main(int, char **argv) { return routine_not_built(argv[0]); }
int delpppoeconnected_main(int, char **argv) { return routine_not_built(argv[0]); }
void start_pppoerelay() {}
void stop_pppoerelay() { stop_process("pppoe-relay", "daemon"); }
void start_pppoeserver() {}
void stop_pppoeserver() {}
void start_pptpd() {}
void stop_pptpd() {}
int pptpd_main(int, char **argv) { return routine_not_built(argv[0]); }

// Dynamic DNS
int ddns_success_main(int, char **argv) { return routine_not_built(argv[0]); }
void start_ddns() {}
void stop_ddns() {}

// Routing daemons
void start_olsrd() {}
void stop_olsrd() { stop_process("olsrd", "daemon"); }
void start_quagga_writememory() {}
void start_zebra() {}
void stop_zebra() {
    for (const char *daemon : {"watchquagga", "zebra", "ripd", "ospfd", "ospf6d", "bgpd"})
        stop_process(daemon, "daemon");
}

// Captive portals
void start_splashd() {}
void stop_splashd() { stop_process("nodogsplash", "nodogsplash daemon"); }
void start_wifidog() {}
void stop_wifidog() { stop_process("wifidog", "daemon"); }

// Small daemons
void stop_ntpc() { stop_process("ntpclient", "Network Time Protocol client"); }
void start_snmp() {}
void restart_snmp() {}
void stop_snmp() {
    stop_process("snmpd", "daemon");
    nvram_delstates(snmp_deps);
}
void start_ttraff() {}
void stop_ttraff() {
    stop_process("ttraff", "traffic counter daemon");
    nvram_delstates(ttraff_deps);
}
void start_upnpd() {}
void stop_upnpd() {
    stop_process("upnpd", "daemon");
    remove_file("/var/run/upnpd.pid");
}
void start_vncrepeater() {}
void stop_vncrepeater() {}
void start_wol() {}
void stop_wol() {
    stop_process("wol", "Wake On LAN Daemon");
    nvram_delstates(wol_deps);
}
