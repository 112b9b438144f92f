// What `service NAME start` costs when it has nothing to do, beyond starting any program: the
// page faults of the whole process, less those of /bin/true, with address randomisation off so
// the counts repeat from run to run. Here a page fault costs about as much as a system call
// that does real work, so a regression on this path (a static initialiser that allocates, a
// second store open, a process scan that reads more than it needs) shows as faults long before
// a timing could show it; bench/startup.sh gives the times.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/scenarios/harness.h"

using scenario::Scenario;

namespace {

// Minor faults of each command, as its parent shell counts them for the children it waited for
// (field 11 of /proc/PID/stat).
const char *kFaults =
    "faults() { setarch -R sh -c \"$* >/dev/null 2>&1; cat /proc/\\$\\$/stat\" | "
    "sed 's/.*) //' | cut -d' ' -f9; }; ";

TEST(Startup, NothingToDoCostsFewPageFaultsBeyondAProgramStart) {
    auto r = Scenario()
                 .stub_daemon("snmpd")
                 .run("snmpd; service snmp start; service snmp start")
                 .run(std::string(kFaults) +
                      "echo $(faults /bin/true) $(faults service arch_defaults start) "
                      "$(faults service snmp start)")
                 .run("grep -c libasan /sbin/service")
                 .exec();
    ASSERT_EQ(r.commands.size(), 3u) << r.sandbox_err;
    if (r.commands[2].out != "0\n") GTEST_SKIP() << "a sanitizer build pages in its own run time";
    std::istringstream in(r.commands[1].out);
    int program = 0, plain = 0, conditional = 0;
    ASSERT_TRUE(in >> program >> plain >> conditional) << r.commands[1].out;
    ASSERT_GT(program, 0);
    // A row without deps: the store opened for console_debug, the empty start.
    EXPECT_LE(plain - program, 17) << plain << " against " << program;
    // A row with deps and proc: the recorded values compared, snmpd found in /proc.
    EXPECT_LE(conditional - program, 21) << conditional << " against " << program;
}

}  // namespace
