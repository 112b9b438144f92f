// Wireless: the operations the service registry and other subsystems call.
#pragma once

// Declares the wireless entry points: the start and stop calls return nothing, so a caller learns
// no outcome from them, while the _main routines take command-line arguments and return an int
// status.
int beep_main(int argc, char **argv);
void start_checkhostapd();
void start_configurewifi();
void start_deconfigurewifi();
int ledtracking_main(int argc, char **argv);
int mesh_params_main(int argc, char **argv);
void start_restarthostapd();
void start_restarthostapd_ifneeded();
void start_ses_led_control();
int site_survey_main(int argc, char **argv);
int supplicant_main(int argc, char **argv);
void start_usteer();
void stop_usteer();
int vhtcaps_main(int argc, char **argv);
void start_vifs();
void stop_vifs();
void start_wland();
void stop_wland();
