// Firewall: the operations the service registry and other subsystems call.
#pragma once

int filter_main(int argc, char **argv);
int filtersync_main(int argc, char **argv);
void start_firewall();
void stop_firewall();
void start_iptqueue();
void stop_iptqueue();
void start_loadfwmodules();
void start_sfe();
void stop_sfe();

// The firewall lock /tmp/.fw_lock, held while the rules are changed: waits about ten seconds
// for a holder, then takes over a lock whose holder is gone (a live holder is given up to a
// minute more). Held until firewall_unlock() or the end of the process.
void firewall_lock();
void firewall_unlock();
