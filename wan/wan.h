// WAN connection: the operations the service registry and other subsystems call.
#pragma once

int checkwanip_main(int argc, char **argv);
int dhcp6c_state_main(int argc, char **argv);
void start_dhcp6c();
void start_dhcp6s();
void stop_dhcpc();
int dhcpc_main(int argc, char **argv);
int disconnected_pppoe_main(int argc, char **argv);
void start_force_to_dial();
void stop_force_to_dial();
int get_wanface_main(int argc, char **argv);
int get_wanip_main(int argc, char **argv);
int hb_connect_main(int argc, char **argv);
int hb_disconnect_main(int argc, char **argv);
void start_heartbeat_boot();
void stop_heartbeat_boot();
void start_heartbeat_redial();
void stop_heartbeat_redial();
int ipdown_main(int argc, char **argv);
int ipup_main(int argc, char **argv);
void start_ipv6();
void stop_ipv6();
void start_l2tp_boot();
void start_l2tp_redial();
void stop_l2tp();
void start_pppmodules();
void stop_pppmodules();
void stop_pppoe();
void stop_pptp();
void start_radvd();
void restart_radvd();
void start_redial();
void start_set_routes();
void start_wan_redial();
void start_wan_service();
void stop_wan();
