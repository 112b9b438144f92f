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

// The firewall lock /tmp/.fw_lock, held while the rules are changed. Waiters block on it; a
// holder that is gone has let go, a live one is waited for up to 20 seconds, after which the
// waiter gives up (false, logged) and must change nothing. Held until firewall_unlock() or the
// end of the process.
bool firewall_lock();
void firewall_unlock();
