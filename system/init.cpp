// The whole-system sequences: bring every service up after the early initialisation and take
// them down before a reboot.
#include <signal.h>

#include <string>

#include "framework/framework.h"
#include "platform/nvram.h"
#include "platform/utils.h"
#include "system/system.h"

namespace {

// A step is a service's start or stop, called by its registry name. A crash report names the
// step under way (start_<name>, stop_<name>); with console_debug the steps are traced as well.
void step(const char *action, const char *service, void (*call)(const char *)) {
    std::string name = action + std::string(service);
    airbag_setpostinfo(name.c_str());
    qx_debug(2, "boot step %s\n", name.c_str());
    call(service);
}
void start(const char *service) { step("start_", service, service_start); }
void stop(const char *service) { step("stop_", service, service_stop); }

void copy_lazy_wds() { nvram_set("wl0_lazy_wds", nvram_safe_get("wl_lazy_wds")); }

}  // namespace

void start_init_start() {
    apply_tcp_tuning();
    copy_lazy_wds();
    nvram_set("IPTABLES", "iptables");
    nvram_set("IP6TABLES", "ip6tables");

    start("jffs2");
    start("syslog");
    start("ipv6");
    start("resetbutton");
    start("setup_vlans");
    start("bridging");
    start("ubus");
    start("lan");
    // The VLAN interfaces again, now that the LAN bridge exists to take them.
    start("setup_vlans");
    start("stabridge");
    start("vlantagging");
    start("bridgesif");
    start("usteer");

    eval_va("startservices");
    nvram_seti("sysup", 1);
    start("wan_boot");
    start("ttraff");
    if (nvram_on("radiooff_button") && nvram_on("radiooff_boot_off")) {
        start("radio_off");
        for (int led : {29, 30, 31}) led_control(led, 1);
    } else {
        start("radio_on");
    }
    start("radio_timer");
    start("chilli");
    start("wifidog");
    start("httpd");
    led_control(1, 1);
    stop("resetbutton");
    start("resetbutton");
    // Only a boot that got this far counts as completed.
    start_reset_bootfails();
    eval_va("startservice_f", "modules_wait");
}

void start_init_stop() {
    killall("udhcpc", SIGKILL);
    eval_va("stopservices");
    stop("radio_timer");
    stop("ttraff");
    stop("wan");
    stop("stabridge");
    stop("bridging");
    stop("bridgesif");
    stop("vlantagging");
    stop("usteer");
    stop("ubus");
    stop("lan");
    stop("resetbutton");
    stop("ipv6");
    start("run_rc_shutdown");
}

void start_init_restart() {
    start_overclocking();
    copy_lazy_wds();
}
