// Mounts, names, clock, console log level and reboot, with their preview.
#include "platform/host.h"

#include <signal.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "platform/effects.h"

namespace {

constexpr int KLOG_CONSOLE_LEVEL = 8;  // syslog(2): set the console log level

std::string text(std::string_view name) { return preview_escape(name); }

}  // namespace

int mount_fs(const char *source, const char *target, const char *type, unsigned long flags,
             const char *options) {
    if (!preview_on()) return mount(source, target, type, flags, options);
    // A null options drops out together with its separating space, so the recorded line holds
    // either three or four fields. The temporaries behind c_str() live until the call has
    // returned.
    preview_record("mount", "%s %s %s%s%s", text(source).c_str(), text(target).c_str(),
                   text(type).c_str(), options ? " " : "", options ? text(options).c_str() : "");
    return 0;
}

int set_hostname(std::string_view name) {
    // The length travels with the pointer, so the view needs no terminating zero.
    if (!preview_on()) return sethostname(name.data(), name.size());
    preview_record("hostname", "%s", text(name).c_str());
    return 0;
}

int set_domainname(std::string_view name) {
    if (!preview_on()) return setdomainname(name.data(), name.size());
    preview_record("domainname", "%s", text(name).c_str());
    return 0;
}

int set_clock(time_t seconds) {
    if (!preview_on()) {
        // The fraction is zero, so the clock lands on the start of the given second.
        timespec t = {seconds, 0};
        return clock_settime(CLOCK_REALTIME, &t);
    }
    preview_record("clock", "%lld", static_cast<long long>(seconds));
    return 0;
}

int set_console_loglevel(int level) {
    // klogctl takes the level in its length argument and needs no buffer for this action.
    if (!preview_on()) return klogctl(KLOG_CONSOLE_LEVEL, nullptr, level) < 0 ? -1 : 0;
    preview_record("klog", "%d", level);
    return 0;
}

void reboot_system() {
    // A preview must leave before the signal, and it also skips the wait.
    if (preview_on()) {
        preview_record("reboot", "init");
        return;
    }
    kill(1, SIGTERM);
    sleep(20);
}
