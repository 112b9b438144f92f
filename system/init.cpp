// The whole-system sequences: bring every service up after the early initialisation, take them
// down before a reboot, and the WAN's boot-time entry.
#include <signal.h>

#include "framework/framework.h"
#include "lan/lan.h"
#include "platform/nvram.h"
#include "platform/utils.h"
#include "services/services.h"
#include "system/system.h"
#include "wan/wan.h"
#include "wireless/wireless.h"

namespace {

// A crash report names the step under way; with console_debug the steps are traced as well.
void step(const char *name, void (*operation)()) {
    airbag_setpostinfo(name);
    qx_debug(2, "boot step %s\n", name);
    operation();
}

void copy_lazy_wds() { nvram_set("wl0_lazy_wds", nvram_safe_get("wl_lazy_wds")); }

}  // namespace

void start_init_start() {
    apply_tcp_tuning();
    copy_lazy_wds();
    nvram_set("IPTABLES", "iptables");
    nvram_set("IP6TABLES", "ip6tables");

    step("start_jffs2", start_jffs2);
    step("start_syslog", start_syslog);
    step("start_ipv6", start_ipv6);
    step("start_resetbutton", start_resetbutton);
    step("start_setup_vlans", start_setup_vlans);
    step("start_bridging", start_bridging);
    step("start_ubus", start_ubus);
    step("start_lan", start_lan);
    // The VLAN interfaces again, now that the LAN bridge exists to take them.
    step("start_setup_vlans", start_setup_vlans);
    step("start_stabridge", start_stabridge);
    step("start_vlantagging", start_vlantagging);
    step("start_bridgesif", start_bridgesif);
    step("start_usteer", start_usteer);

    eval_va("startservices");
    nvram_seti("sysup", 1);
    step("start_wan_boot", start_wan_boot);
    step("start_ttraff", start_ttraff);
    if (nvram_matchi("radiooff_button", 1) && nvram_matchi("radiooff_boot_off", 1)) {
        step("start_radio_off", start_radio_off);
        for (int led : {29, 30, 31}) led_control(led, 1);
    } else {
        step("start_radio_on", start_radio_on);
    }
    step("start_radio_timer", start_radio_timer);
    step("start_chilli", start_chilli);
    step("start_wifidog", start_wifidog);
    step("start_httpd", start_httpd);
    led_control(1, 1);
    step("stop_resetbutton", stop_resetbutton);
    step("start_resetbutton", start_resetbutton);
    // Only a boot that got this far counts as completed.
    start_reset_bootfails();
    eval_va("startservice_f", "modules_wait");
}

void start_init_stop() {
    killall("udhcpc", SIGKILL);
    eval_va("stopservices");
    step("stop_radio_timer", stop_radio_timer);
    step("stop_ttraff", stop_ttraff);
    step("stop_wan", stop_wan);
    step("stop_stabridge", stop_stabridge);
    step("stop_bridging", stop_bridging);
    step("stop_bridgesif", stop_bridgesif);
    step("stop_vlantagging", stop_vlantagging);
    step("stop_usteer", stop_usteer);
    step("stop_ubus", stop_ubus);
    step("stop_lan", stop_lan);
    step("stop_resetbutton", stop_resetbutton);
    step("stop_ipv6", stop_ipv6);
    step("start_run_rc_shutdown", start_run_rc_shutdown);
}

void start_init_restart() {
    start_overclocking();
    copy_lazy_wds();
}

void start_wan_boot() { start_wan(0); }
