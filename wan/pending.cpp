// Operations of services not built yet: each returns at once until its service is written;
// their command-line routines say so and fail. Stops that only end a daemon are whole already
// and move with their service into its own file.
#include "framework/framework.h"
#include "platform/file.h"
#include "wan/wan.h"

// PPP connections
void start_wan_pppoe(int) {}
void start_wan_pptp(int) {}
void connect_pppoe_dual(int) {}
void connect_l2tp(int) {}
int disconnected_pppoe_main(int, char **argv) { return routine_not_built(argv[0]); }
void start_l2tp_boot() {}
void start_l2tp_redial() {}
void stop_l2tp() {}
void start_pppmodules() {}
void stop_pppmodules() {}
void stop_pppoe() {}
void stop_pppoe_dual() {
    remove_file("/tmp/ppp/link");
    stop_process("pppd", "pppoe daemon");
}
void stop_pptp() {}

// PPP link events
int ipdown_main(int, char **argv) { return routine_not_built(argv[0]); }
int ipup_main(int, char **argv) { return routine_not_built(argv[0]); }

// IPv6
void remove_ipv6_tunnel(const char *) {}
void setup_6in4_tunnel(const char *) {}
int checkwanip_main(int, char **argv) { return routine_not_built(argv[0]); }
int dhcp6c_state_main(int, char **argv) { return routine_not_built(argv[0]); }
void start_dhcp6c() {}
void stop_dhcp6c() { stop_process("dhcp6c", "daemon"); }
void start_dhcp6s() {}
void stop_dhcp6s() { stop_process("dhcp6s", "daemon"); }
void start_ipv6() {}
void stop_ipv6() {}
void start_radvd() {}
void restart_radvd() {}
void stop_radvd() {
    stop_process("radvd", "daemon");
    remove_file("/var/run/radvd.pid");
}

// Redial, dial trigger and heartbeat login
void start_force_to_dial() {}
void stop_force_to_dial() {}
int hb_connect_main(int, char **argv) { return routine_not_built(argv[0]); }
int hb_disconnect_main(int, char **argv) { return routine_not_built(argv[0]); }
void stop_heartbeat() {
    stop_process("bpalogin", "bpalogin");
    remove_file("/tmp/ppp/link");
}
void start_heartbeat_boot() {}
void stop_heartbeat_boot() {}
void start_heartbeat_redial() {}
void stop_heartbeat_redial() {}
void start_redial() {}
void stop_redial() { stop_process("redial", "ppp redial daemon"); }
