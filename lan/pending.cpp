// Operations of services not built yet: each returns at once until its service is written.
#include "lan/lan.h"

// Switch port VLAN setup
void start_config_vlan() {}
void start_setup_vlans() {}

// LAN auxiliaries
int dhcpc_tv_main(int, char **) { return 0; }
void start_duallink() {}
void start_igmprt() {}
void start_stabridge() {}
