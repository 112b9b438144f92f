// Operations of services not built yet: each returns at once until its service is written.
#include "firewall/firewall.h"

// Firewall driver
void start_firewall() {}
void stop_firewall() {}
void start_loadfwmodules() {}

// Access restrictions and time rules
int filter_main(int, char **) { return 0; }
int filtersync_main(int, char **) { return 0; }

// Forwarding fast path
void start_iptqueue() {}
void start_sfe() {}
void stop_sfe() {}
