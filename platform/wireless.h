// Radio facts of the wireless library that the LAN and WAN code ask for.
//
// Radios come from the board file (getdevicecount); the generic board has none, so every
// answer here is "no such interface". With radios, radio N's interface is wlan<N> and its mode
// the setting wlan<N>_mode.
#pragma once

#include <string_view>

// The first radio interface in station mode ("sta", "wdssta", "apsta"), or null.
const char *getSTA();
// The first radio interface in client-bridge mode ("wet", "apstawet"), or null.
const char *getWET();
// The first radio's device name, "" when the board has no radio.
const char *get_wdev();
// A radio interface driven by mac80211: a "wlan" interface of a board that has radios.
bool is_mac80211(std::string_view ifname);
