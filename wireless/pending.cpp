// Operations of services not built yet: each returns at once until its service is written;
// their command-line routines say so and fail. Stops that only end a daemon are whole already
// and move with their service into its own file.
#include "framework/framework.h"
#include "wireless/wireless.h"

// Wireless bring-up
void start_checkhostapd() {}
void start_configurewifi() {}
void start_deconfigurewifi() {}
void start_restarthostapd() {}
void start_restarthostapd_ifneeded() {}
void start_wland() {}
void stop_wland() { stop_process("wland", "daemon"); }

// Radio interface configuration (mac80211 radios)
void start_vifs() {}
void stop_vifs() {}

// Station supplicant configuration
int supplicant_main(int, char **argv) { return routine_not_built(argv[0]); }

// Site survey and scan parsing
int site_survey_main(int, char **argv) { return routine_not_built(argv[0]); }

// Steering, mesh and signal tools
int beep_main(int, char **argv) { return routine_not_built(argv[0]); }
int ledtracking_main(int, char **argv) { return routine_not_built(argv[0]); }
int mesh_params_main(int, char **argv) { return routine_not_built(argv[0]); }
void start_ses_led_control() {}
void start_usteer() {}
void stop_usteer() { stop_process("usteerd", "daemon"); }
int vhtcaps_main(int, char **argv) { return routine_not_built(argv[0]); }
