// The router's name-resolution files, written by the LAN, the WAN and the DNS server alike: the
// host table /tmp/hosts and the resolver files /tmp/resolv.conf and /tmp/resolv.dnsmasq.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// ---- host table /tmp/hosts -------------------------------------------------------------------
inline constexpr const char *HOSTS_FILE = "/tmp/hosts";
// Recreate the table: localhost, then the router's name (wan_hostname, else router_name) at
// the LAN address, plain and with lan_domain.
void rebuild_hosts();
// Append "address<TAB>name[.lan_domain]" (the entry cut at 99 characters) unless that entry is
// already a word of the table.
// Names must be plain host names and the address an IPv4 or IPv6 address; anything else is
// dropped with a log line, so no setting can add lines of its own.
void append_hosts_entry(const char *name, const char *address, bool with_domain);
bool valid_hostname(std::string_view name);

// ---- resolver files --------------------------------------------------------------------------
// The router's upstream DNS servers: wan_dns first, then those the WAN peer gave (wan_get_dns,
// and ipv6_get_dns with IPv6 on); addresses only, each once.
std::vector<std::string> wan_dns_servers();
// /tmp/resolv.dnsmasq with those servers; /tmp/resolv.conf the same, or the local resolver
// while dnsmasq answers DNS.
void dns_to_resolv();
