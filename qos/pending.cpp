// Operations of services not built yet: each returns at once until its service is written.
#include "qos/qos.h"

// QoS driver
int get_nfmark_main(int, char **) { return 0; }
void start_qos() {}
void stop_qos() {}
