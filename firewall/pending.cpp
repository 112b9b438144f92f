// Operations of services not built yet: each returns at once until its service is written.
#include "firewall/firewall.h"
#include "firewall/rules.h"

// Access restrictions and time rules
int filter_main(int, char **) { return 0; }
int filtersync_main(int, char **) { return 0; }
void fw::restriction_rules(const fw::Params &) {}

// Forwarding fast path
void start_iptqueue() {}
void start_sfe() {}
void stop_sfe() {}
