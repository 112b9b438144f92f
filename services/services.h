// Network services: the operations the service registry and other subsystems call.
#pragma once

#include <functional>
#include <string>
#include <vector>

int addpppoeconnected_main(int argc, char **argv);
int addpppoetime_main(int argc, char **argv);
void start_chilli();
void stop_chilli();
void restart_chilli();
int ddns_success_main(int argc, char **argv);
void start_ddns();
void stop_ddns();
int delpppoeconnected_main(int argc, char **argv);
void start_dhcpfwd();
void stop_dhcpfwd();
void start_dns_clear_resolv();
int restart_dns_main(int argc, char **argv);
void start_dnsmasq();
void stop_dnsmasq();
void restart_dnsmasq();

// DNS and DHCP server configuration. Besides the settings it depends on these facts of the
// running system, gathered by start_dnsmasq (tests supply their own).
struct DnsmasqHost {
    bool client_bridge = false;            // a wireless client-bridge interface exists
    std::string wan_face;                  // safe_get_wan_face()
    std::string iflist;                    // the system's interfaces, blank-separated
    std::vector<std::string> dns_servers;  // the router's upstream DNS servers
    bool jffs_leases = false;              // the lease file lives on /jffs
    std::function<std::string(const std::string &ifname)> ipv6_of;  // an interface's IPv6 address
    bool lease_script = false;  // the image has the lease script /etc/lease_update.sh
};
// One static lease of static_leases: MAC=name=address[=minutes].
struct StaticLease {
    std::string mac, name, ip, lease;
};
struct DnsmasqConfig {
    std::string text;                 // /tmp/dnsmasq.conf
    std::vector<StaticLease> leases;  // the static leases written, for the host table
};
// Without user_options the administrator's dnsmasq_options are left out (for a second start
// after dnsmasq refused the whole file).
DnsmasqConfig dnsmasq_config(const DnsmasqHost &host, bool user_options = true);
std::vector<StaticLease> static_lease_entries();
// One entry of the multi-subnet DHCP list mdhcpd (ifname>state>start>count[>lease]); the
// first mdhcpd_count entries, none while mdhcpd_count is absent.
struct MdhcpdEntry {
    std::string ifname, state, start, count, lease;
};
std::vector<MdhcpdEntry> mdhcpd_entries();
// /tmp/dhcp-fwd/dhcp-fwd.conf for the DHCP forwarder; sta_ifname is the wireless station
// interface ("" when none).
std::string dhcpfwd_config(const std::string &sta_ifname);
void start_freeradius();
void restart_freeradius();
void stop_freeradius();
void start_gen_radius_cert();
void stop_gen_radius_cert();
void stop_ntpc();
void start_olsrd();
void stop_olsrd();
void start_openvpn();
void stop_openvpn();
void start_openvpnserver();
void stop_openvpnserver();
void start_openvpnserversys();
void stop_openvpnserversys();
void start_openvpnserverwan();
void stop_openvpnserverwan();
void stop_openvpn_wandone();
void start_pppoerelay();
void stop_pppoerelay();
void start_pppoeserver();
void stop_pppoeserver();
void start_pptpd();
void stop_pptpd();
int pptpd_main(int argc, char **argv);
void start_quagga_writememory();
void start_snmp();
void restart_snmp();
void stop_snmp();
void start_splashd();
void stop_splashd();
void start_ttraff();
void stop_ttraff();
void start_upnpd();
void stop_upnpd();
void start_vncrepeater();
void stop_vncrepeater();
void start_vpn_modules();
void stop_vpn_modules();
void start_wifidog();
void stop_wifidog();
void start_wol();
void stop_wol();
void start_zebra();
void stop_zebra();

// What the conditional starts check (the registry's deps and proc): the settings each running
// daemon depends on, and the daemon whose absence makes the next start run again. A stop that
// forgets the recorded values names the same list.
inline constexpr const char *snmp_deps =
    "snmpd_enable snmpd_syslocation snmpd_syscontact snmpd_sysname snmpd_rocommunity "
    "snmpd_rwcommunity";
inline constexpr const char *snmp_proc = "snmpd";
inline constexpr const char *ttraff_deps = "ttraff_enable ttraff_iface wan_proto";
inline constexpr const char *ttraff_proc = "ttraff";
inline constexpr const char *vncrepeater_deps = "vncr_enable";
inline constexpr const char *vncrepeater_proc = "repeater";
inline constexpr const char *vpn_modules_deps = "pptp_pass";
inline constexpr const char *wol_deps = "wol_enable";
inline constexpr const char *wol_proc = "wol";
