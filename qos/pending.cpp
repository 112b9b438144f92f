// Operations of services not built yet: each returns at once until its service is written;
// their command-line routines say so and fail.
#include "framework/framework.h"
#include "qos/qos.h"

// QoS driver
int get_nfmark_main(int, char **argv) { return routine_not_built(argv[0]); }
void start_qos() {}
void stop_qos() {}
