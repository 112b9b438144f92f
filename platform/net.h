// Interfaces, addresses, routes and bridges: the network part of the utility library, and the
// one way the subsystems change an interface (flags, addresses, hardware address, MTU, queue
// length): no subsystem opens a socket or runs `ifconfig` for it.
//
// Everything here talks to the kernel through interface ioctls and rtnetlink; the one program
// run is `ifconfig`, by ifconfig_command, for the few steps whose command line is itself the
// effect asked for. Interface names are checked before use (valid_ifname), so a name from the
// settings can never address another file below /sys or /proc. Functions that change something
// return 0 on success and -1 on failure (errno set); a start or stop operation may ignore that
// (utils.h says which failures callers must not ignore).
#pragma once

#include <sys/socket.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// ---- flag sets for ifconfig() --------------------------------------------------------------
inline constexpr int IFDOWN = 0;              // take the interface down
inline constexpr int IFUP = 0x1043;           // 4163: up, broadcast, running, multicast
inline constexpr int IFUP_ALLMULTI = 0x1243;  // 4675: the same plus all-multicast (bridged radios)
inline constexpr int IFUP_ONLY = 0x1;         // IFF_UP alone: what `ifconfig <if> up` changes

// An interface name this system accepts: 1..15 letters, digits, ".", "_" or "-", not starting
// with "-", and neither "." nor "..". Stricter than the kernel: no "/" (a path), ":" (an
// old-style alias), white space, shell characters or option look-alikes, so a checked name is
// safe in a path or an argument vector.
bool valid_ifname(std::string_view name);

// flags 0 clears IFF_UP and nothing else. Any other set is added to the interface's current
// flags (so promiscuous mode set before survives); the address and netmask are set first when given (null leaves them alone; address
// "0.0.0.0" removes the interface's IPv4 address).
int ifconfig(const char *name, int flags, const char *address, const char *netmask);
bool ifexists(std::string_view name);
bool ifisup(std::string_view name);

// Runs the program `ifconfig <name> <args...>` and returns its exit status (-1, nothing run,
// for a name that is neither a valid_ifname nor such a name with an alias ":<number>"). Only
// for the steps whose `ifconfig` command line is itself the effect wanted (an alias such as
// eth0:0, promiscuous mode as the program sets it, the recorded bring-up of routed ports and
// VLAN sub-interfaces); every other change goes through the calls of this header.
int ifconfig_command(std::string_view name, std::initializer_list<std::string_view> args);

// The LAN and WAN bring-ups change nothing unless the process may open a raw IPv4 socket
// (protocol 255): a run without the network privileges, such as a user's at a shell, stops
// before it leaves an interface half configured. The socket is opened and closed at once.
bool raw_socket_allowed();

// MTU by SIOCSIFMTU; the queue length by rtnetlink, since the kernel refuses SIOCSIFTXQLEN
// inside a user namespace. -1 (EINVAL) for an invalid name or a negative length.
int set_mtu(std::string_view ifname, int mtu);
int set_txqueuelen(std::string_view ifname, int length);
int get_txqueuelen(std::string_view ifname);  // -1 when it cannot be read

// First IPv4 address (family AF_INET) or first global IPv6 address (AF_INET6) of the
// interface; "" when it has none. getifaddr_any also takes link-local IPv6 addresses.
std::string getifaddr(std::string_view ifname, int family = AF_INET);
std::string getifaddr_any(std::string_view ifname, int family = AF_INET);
// The netmask of the interface's first IPv4 address; "" when it has none.
std::string getifnetmask(std::string_view ifname);

// The LAN address and netmask the bridge carries: lan_ipaddr / lan_netmask, or their factory
// values where those are unusable (lan_address_in_use), so every rule agrees with br0.
std::string get_lan_ipaddr();
std::string get_lan_netmask();
// The WAN address in wan_ipaddr; "0.0.0.0" when it is not a valid address or wan_proto is
// "disabled".
std::string get_wan_ipaddr();
// The interface that carries WAN traffic. PPP protocols (pppoe, pppoe_dual, pptp, l2tp, pppoa,
// 3g): pppd_pppifname, else "ppp0". Otherwise the wireless station interface when there is
// one, else wan_ifname. With wan_proto "disabled", or when that leaves no name (a client
// bridge has no WAN port), the LAN bridge: lan_ifname, else "br0". Never empty.
std::string safe_get_wan_face();

// ---- bridges -------------------------------------------------------------------------------
// The bridge an interface is meant to belong to: the bridge field of the first bridgesif entry
// (fields ">"-separated: bridge>ifname>...) naming it that is not an "EOP..." tunnel entry,
// else the LAN bridge (lan_ifname, else "br0"). Settings only: the kernel is not asked, so it
// also answers for an interface that is about to be added.
std::string getBridge(std::string_view ifname);
bool isbridge(std::string_view name);  // a kernel bridge device
bool isvlan(std::string_view name);    // a kernel 802.1Q/802.1ad device
// The bridge a port is currently enslaved to; "" when none.
std::string bridge_of_port(std::string_view port);

// Spanning-tree parameters of a bridge. A bridge listed in `bridges` takes them from its entry
// (name>stp>prio>mtu>forward delay>max age; stp "Off" = off, delays default 15 and 20). The LAN
// bridge without an entry: lan_stp "1" = "STP", else "Off"; 15 and 20 seconds.
std::string getBridgeSTPType(std::string_view bridge);
int getBridgeSTP(std::string_view bridge);  // 1 unless the STP type is "Off"
int getBridgeMaxAge(std::string_view bridge);
int getBridgeForwardDelay(std::string_view bridge);

int br_add_bridge(std::string_view bridge);
int br_del_bridge(std::string_view bridge);  // takes it down first; the kernel refuses an up one
int br_add_interface(std::string_view bridge, std::string_view ifname);
int br_del_interface(std::string_view bridge, std::string_view ifname);
// Bridge timers are in seconds (the kernel keeps hundredths).
int br_set_stp_state(std::string_view bridge, int on);
int br_set_bridge_max_age(std::string_view bridge, int seconds);
int br_set_bridge_forward_delay(std::string_view bridge, int seconds);
int br_set_bridge_prio(std::string_view bridge, int prio);
// Port settings; -1 (ENOENT) when port is not a port of bridge.
int br_set_port_prio(std::string_view bridge, std::string_view port, int prio);
int br_set_port_hairpin(std::string_view bridge, std::string_view port, int on);
int br_set_path_cost(std::string_view bridge, std::string_view port, int cost);
// Linux has no per-port spanning-tree switch: this only checks the port and reports
// EOPNOTSUPP, so callers that apply a whole entry go on with its other fields.
int br_set_port_stp(std::string_view bridge, std::string_view port, int on);

// ---- routes (main table) -------------------------------------------------------------------
// dst/genmask null stand for 0.0.0.0 (the default route); gateway null or "0.0.0.0" for none;
// name null or "" for any interface. metric as `route` shows it.
int route_add(const char *name, int metric, const char *dst, const char *gateway,
              const char *genmask);
int route_del(const char *name, int metric, const char *dst, const char *gateway,
              const char *genmask);
// Removes every IPv4 default route (0.0.0.0/0) of the main table: any interface, gateway,
// metric, TOS or type. 0 when each one found is gone, -1 (errno set) otherwise.
int route_del_defaults();

// ---- hardware addresses --------------------------------------------------------------------
// MAC texts are six hexadecimal pairs joined by ":"; written upper-case.
bool parse_mac(std::string_view text, unsigned char out[6]);
std::string mac_text(const unsigned char mac[6]);
int set_hwaddr(std::string_view ifname, std::string_view mac);  // -1 for a malformed MAC
std::string get_hwaddr(std::string_view ifname);  // "" unless an Ethernet-type interface
// Add / subtract one, carrying through the last three bytes only (the maker prefix stays).
// The text is rewritten upper-case; false (text unchanged) when it is not a MAC.
bool MAC_ADD(std::string &mac);
bool MAC_SUB(std::string &mac);
// The board's own MAC: et0macaddr when valid, else et0macaddr_safe when valid, else "".
std::string getSystemMac();
// The WAN MAC: the system MAC plus one (plus one more, from et1macaddr when set, with
// port_swap 1); the system MAC itself with wan_proto "disabled" or on board 48409. "" when the
// board has no valid system MAC (and port_swap brings no et1macaddr).
std::string compute_wan_hwaddr();

// ---- interface parameters from the settings --------------------------------------------------
// <ifname>_mtu when it is a number 68..65535, else "1500".
std::string getMTU(std::string_view ifname);
// <ifname>_txq when it is a number 0..100000, else the interface's current queue length, else
// "1000".
std::string getTXQ(std::string_view ifname);

// ---- interface lists -------------------------------------------------------------------------
// Names of the system's interfaces in index order, joined by blanks, "lo" left out.
std::string getIfLists();
// The same, keeping only names that begin with one of the blank-separated prefixes.
std::string getIfList(std::string_view prefixes);

// ---- address text ----------------------------------------------------------------------------
// Prefix length of a netmask; -1 when the text is not a netmask (ones followed by zeros).
int getmask(std::string_view netmask);
// Broadcast address of an address and netmask; "" when either is malformed.
std::string get_broadcast(std::string_view address, std::string_view netmask);
// First IPv4 address a host name (or dotted address) resolves to; "" when none.
std::string getIPFromName(std::string_view name);
