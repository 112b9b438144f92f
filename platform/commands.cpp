// The platform commands, one program under five names: startservice, startservice_f and
// stopservice run one `service` operation; startservices and stopservices start and stop the
// services that the boot sequence does not start itself.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/utils.h"

namespace {

// Each still checks its own settings when started, so starting all of them is safe.
constexpr const char *listed_services[] = {"dnsmasq",         "cron",    "sshd",
                                           "telnetd",         "snmp",    "upnpd",
                                           "process_monitor", "watchdog"};

struct Single {
    const char *command;
    const char *operation;
    bool force;
};
constexpr Single singles[] = {
    {"startservice", "start", false},
    {"startservice_f", "start", true},
    {"stopservice", "stop", false},
};

using Runner = int (*)(const std::vector<std::string> &argv);

int platform_command(int argc, char **argv, Runner run) {
    const char *name = argc > 0 ? argv[0] : "";
    if (const char *slash = std::strrchr(name, '/')) name = slash + 1;

    for (const Single &s : singles) {
        if (std::strcmp(name, s.command) != 0) continue;
        if (argc < 2 || !*argv[1]) {
            fprintf(stderr, "usage: %s NAME\n", s.command);
            return 1;
        }
        std::vector<std::string> words = {"service", argv[1], s.operation};
        if (s.force) words.push_back("-f");
        int status = run(words);
        return status < 0 ? 1 : status;
    }
    if (std::strcmp(name, "startservices") == 0) {
        for (const char *service : listed_services) run({"service", service, "start"});
        return 0;
    }
    if (std::strcmp(name, "stopservices") == 0) {
        for (size_t i = std::size(listed_services); i-- > 0;)
            run({"service", listed_services[i], "stop"});
        return 0;
    }
    fprintf(stderr,
            "usage: startservice NAME | startservice_f NAME | stopservice NAME | startservices | "
            "stopservices\n");
    return 1;
}

}  // namespace

#ifndef PLATFORM_COMMANDS_NO_MAIN
int main(int argc, char **argv) {
    airbag_init(argc, argv);
    // `service` by PATH lookup, so the firmware's and a test root's are found alike.
    return platform_command(argc, argv, [](const std::vector<std::string> &words) {
        return _evalpid(words, nullptr, 0, nullptr);
    });
}
#endif
