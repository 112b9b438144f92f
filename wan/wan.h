// WAN connection: the operations the service registry and other subsystems call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

int checkwanip_main(int argc, char **argv);
int dhcp6c_state_main(int argc, char **argv);
void start_dhcp6c();
void stop_dhcp6c();
void start_dhcp6s();
void stop_dhcp6s();
void stop_dhcpc();
int dhcpc_main(int argc, char **argv);
int disconnected_pppoe_main(int argc, char **argv);
void start_force_to_dial();
void stop_force_to_dial();
int get_wanface_main(int argc, char **argv);
int get_wanip_main(int argc, char **argv);
int hb_connect_main(int argc, char **argv);
int hb_disconnect_main(int argc, char **argv);
void stop_heartbeat();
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
void stop_pppoe_dual();
void stop_pptp();
void start_radvd();
void restart_radvd();
void stop_radvd();
void start_redial();
void stop_redial();
void start_set_routes();
void start_wan_boot();
void start_wan_redial();
void start_wan_service();
void stop_wan();

// ---- WAN bring-up and completion ---------------------------------------------------------------
// Bring the WAN up by wan_proto: mode 0 at boot, 1 to redial (PPP paths skip one-time set-up).
void start_wan(int mode);
// The WAN face has its address: default route, resolver files, IPv6, static routes, the
// .ipup hooks, /tmp/.wanuptime, the dependent restarts and the firewall; then wanup=1.
void wan_done(const char *face);
// The system host name (wan_hostname, else router_name) and domain name (wan_domain, else the
// domain the WAN peer gave); values that are not plain names are left out.
void set_host_domain_name();

// ---- DHCP client -----------------------------------------------------------------------------
inline constexpr const char *DHCPC_PIDFILE = "/var/run/udhcpc.pid";
inline constexpr const char *DHCPC_SCRIPT = "/tmp/dhcpc";
// Start udhcpc on ifname without waiting for it. pidfile null: the main WAN client (its pid
// file DHCPC_PIDFILE, plus the vendor class, requested address and host name options);
// script null: DHCPC_SCRIPT, a link to /sbin/rc that reaches dhcpc_main.
void start_dhcp_client(const char *ifname, const char *pidfile, const char *script);
// The argument vector start_dhcp_client runs, from the settings.
std::vector<std::string> udhcpc_command(const char *ifname, const char *pidfile,
                                        const char *script);

// ---- pieces of the bring-up, exposed for their tests -------------------------------------------
// wan_mtu and mtu_enable after the protocol's MTU rule (wan_mtu absent or garbled reads as 0).
struct WanMtu {
    int mtu;
    bool mtu_enable;
};
WanMtu wan_mtu_rule(std::string_view proto, bool mtu_enable, int wan_mtu);
// The MAC the WAN interface ifname is given (cloned, derived from the board's MAC, or the
// station's); "" when none can be had.
std::string choose_wan_hwaddr(std::string_view ifname);
// Whether two IPv4 networks overlap by either netmask (a clash the LEDs report); false when a
// text is not an address.
bool wan_lan_clash(std::string_view wan_ip, std::string_view wan_mask, std::string_view lan_ip,
                   std::string_view lan_mask);

// ---- operations of the PPP, IPv6 and tunnel paths ----------------------------------------------
void start_wan_pppoe(int mode);     // PPPoE branch of start_wan
void start_wan_pptp(int mode);      // PPTP branch of start_wan
void connect_pppoe_dual(int mode);  // dual-access PPPoE over an addressed interface
void connect_l2tp(int mode);
void remove_ipv6_tunnel(const char *face);
void setup_6in4_tunnel(const char *face);
