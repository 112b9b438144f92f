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
