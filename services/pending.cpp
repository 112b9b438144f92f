// Operations of services not built yet: each returns at once until its service is written;
// their command-line routines say so and fail.
#include "framework/framework.h"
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
void start_gen_radius_cert() {}
void stop_gen_radius_cert() {}

// PPPoE and PPTP servers
int addpppoeconnected_main(int, char **argv) { return routine_not_built(argv[0]); }
int addpppoetime_main(int, char **argv) { return routine_not_built(argv[0]); }
int delpppoeconnected_main(int, char **argv) { return routine_not_built(argv[0]); }
void start_pppoerelay() {}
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
void start_quagga_writememory() {}
void start_zebra() {}

// Captive portals
void start_splashd() {}
void start_wifidog() {}

// Small daemons
void start_snmp() {}
void restart_snmp() {}
void start_ttraff() {}
void start_upnpd() {}
void start_vncrepeater() {}
void stop_vncrepeater() {}
void start_wol() {}
