// Traffic shaping: the operations the service registry and other subsystems call.
#pragma once

int get_nfmark_main(int argc, char **argv);
void start_qos();
void stop_qos();
