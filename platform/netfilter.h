// The kernel's packet-filter extensions.
#pragma once

#include <string_view>

// Asks the kernel whether it has the IPv4 (or, with ipv6, the IPv6) match (target false) or
// target of this name, the way iptables itself asks for an extension's revision. A kernel with
// loadable modules loads the extension's module on that question (through its "ipt_<name>" or
// "ip6t_<name>" alias), so afterwards the extension lists under /proc/net name it. True when
// the kernel has it. In a preview the question is recorded and answered "no": it may load a
// module.
bool nf_request_extension(std::string_view name, bool target, bool ipv6 = false);
// Number of entries in a loaded IPv4 table (its chains' policies and end marker included); -1
// when it cannot be read.
int nf_table_entries(const char *table);
