// Operations of services not built yet: each returns at once until its service is written.
#include "lan/lan.h"

// LAN bring-up
void start_lan() {}
void stop_lan() {}

// Bridges and VLAN tagging
void start_bridgesif() {}
void stop_bridgesif() {}
void start_bridging() {}
void stop_bridging() {}
int getbridge_main(int, char **) { return 0; }
int setportprio_main(int, char **) { return 0; }
void start_vlantagging() {}
void stop_vlantagging() {}

// Switch port VLAN setup
void start_config_vlan() {}
void start_setup_vlans() {}

// Network hotplug
void start_hotplug_net() {}

// LAN auxiliaries
int dhcpc_tv_main(int, char **) { return 0; }
void start_duallink() {}
void start_igmprt() {}
void start_stabridge() {}
