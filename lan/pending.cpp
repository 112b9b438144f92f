// Operations of services not built yet: each returns at once until its service is written;
// their command-line routines say so and fail. Stops that only end a daemon are whole already
// and move with their service into its own file.
#include "framework/framework.h"
#include "lan/lan.h"

// Switch port VLAN setup
void start_config_vlan() {}
void start_setup_vlans() {}

// LAN auxiliaries
int dhcpc_tv_main(int, char **argv) { return routine_not_built(argv[0]); }
void start_duallink() {}
void start_igmprt() {}
void stop_igmprt() { stop_process("igmprt", "multicast daemon"); }
void start_stabridge() {}
void stop_stabridge() { stop_process("relayd", "Client Bridge Relay Daemon"); }
