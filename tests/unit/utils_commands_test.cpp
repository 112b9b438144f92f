// The platform commands' argument vectors, order and exit statuses, with a recording runner in
// place of `service` (the program itself runs only in the sandbox).
#define PLATFORM_COMMANDS_NO_MAIN
#include "platform/commands.cpp"

#include <gtest/gtest.h>

namespace {

// Checks which service calls a platform command makes, in what order, and what it returns. The
// command function builds an argument vector and hands it to platform_command together with
// record, which notes each call as a line in calls and answers with service_status. These two
// globals carry state between the cases, so the loop resets both before each command.
std::vector<std::string> calls;
int service_status = 0;

int record(const std::vector<std::string> &argv) {
    std::string line;
    // Words are joined by single blanks, so the expected calls can be written as plain lines; an
    // argument containing a blank would look like two.
    for (const std::string &w : argv) line += (line.empty() ? "" : " ") + w;
    calls.push_back(line);
    return service_status;
}

int command(std::vector<std::string> words) {
    std::vector<char *> argv;
    // The pointers lead into words, which lives until platform_command returns. With no words the
    // count is 0 and argv[0] is the null added below.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return platform_command(int(words.size()), argv.data(), record);
}

TEST(PlatformCommands, VectorsOrderAndStatus) {
    // The order matters: starts follow this list and stops run through it backwards, from "service
    // watchdog stop" to "service dnsmasq stop".
    const std::vector<std::string> listed = {"dnsmasq",         "cron",    "sshd",
                                             "telnetd",         "snmp",    "upnpd",
                                             "process_monitor", "watchdog"};
    std::vector<std::string> starts, stops;
    for (const std::string &s : listed) starts.push_back("service " + s + " start");
    for (auto it = listed.rbegin(); it != listed.rend(); ++it)
        stops.push_back("service " + *it + " stop");
    struct Case {
        std::vector<std::string> words;
        int status;  // what `service` exits with
        int result;
        std::vector<std::string> calls;
        bool usage;
    };
    // A single-service command passes on the exit status, such as 3 or 255. The two bulk commands
    // make all eight calls and return 0 although each call here fails with 1. A folder before the
    // command name and words after the service name are ignored; a missing or empty service name
    // gives the usage and no call.
    const Case cases[] = {
        {{"startservice", "lan"}, 0, 0, {"service lan start"}, false},
        {{"/sbin/startservice", "wan", "extra"}, 3, 3, {"service wan start"}, false},
        {{"startservice_f", "firewall"}, 0, 0, {"service firewall start -f"}, false},
        {{"stopservice", "dnsmasq"}, 255, 255, {"service dnsmasq stop"}, false},
        {{"startservices"}, 1, 0, starts, false},
        {{"stopservices"}, 1, 0, stops, false},
        {{"startservice"}, 0, 1, {}, true},
        {{"stopservice", ""}, 0, 1, {}, true},
        {{"platform_commands", "lan"}, 0, 1, {}, true},
        {{}, 0, 1, {}, true},
    };
    for (const Case &c : cases) {
        calls.clear();
        service_status = c.status;
        testing::internal::CaptureStderr();
        EXPECT_EQ(command(c.words), c.result) << (c.words.empty() ? "" : c.words[0]);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(calls, c.calls) << (c.words.empty() ? "" : c.words[0]);
        // rfind from position 0 tests whether the text begins with "usage: ", so other error
        // output would not fail a case that expects no usage.
        EXPECT_EQ(err.rfind("usage: ", 0) == 0, c.usage) << err;
    }
}

}  // namespace
