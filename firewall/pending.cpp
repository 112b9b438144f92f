// Operations of services not built yet: each returns at once until its service is written;
// their command-line routines say so and fail. Stops that only end a daemon are whole already
// and move with their service into its own file.
#include "firewall/firewall.h"
#include "firewall/rules.h"
#include "framework/framework.h"

// Access restrictions and time rules
int filter_main(int, char **argv) { return routine_not_built(argv[0]); }
int filtersync_main(int, char **argv) { return routine_not_built(argv[0]); }
void fw::restriction_rules(fw::RuleSet &) {}

// Forwarding fast path
void start_iptqueue() {}
void stop_iptqueue() { stop_process("iptqueue", "daemon"); }
void start_sfe() {}
void stop_sfe() {}
