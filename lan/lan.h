// LAN and bridging: the operations the service registry and other subsystems call.
#pragma once

void start_bridgesif();
void stop_bridgesif();
void start_bridging();
void stop_bridging();
void start_config_vlan();
int dhcpc_tv_main(int argc, char **argv);
void start_duallink();
int getbridge_main(int argc, char **argv);
void start_hotplug_net();
void start_igmprt();
void stop_igmprt();
void start_lan();
void stop_lan();
int setportprio_main(int argc, char **argv);
void start_setup_vlans();
void start_stabridge();
void stop_stabridge();
void start_vlantagging();
void stop_vlantagging();
