// The dispatcher over a table of recording rows: conditional start, restarts, main routines,
// not-found paths and the trace lines. The settings store lives in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "framework/registry.h"
#include "platform/effects.h"
#include "platform/nvram.h"
#include "platform/utils.h"
#include "tests/unit/test_support.h"

namespace fs = std::filesystem;

namespace {

// Each routine appends its own text and a semicolon, so one string comparison checks which
// routines ran, how often and in what order.
std::string calls;  // what the rows did, in order
// tool_main overwrites this on each run and the other rows leave it alone, so a test may still
// read it after dispatching something else.
std::vector<std::string> main_seen;
// The "cond" row is built while this array is still empty and refers to its storage, so the name
// that SetUp writes here later reaches the constant table.
char proc_name[32];  // the daemon the "cond" row watches, named per test process

void start_plain() { calls += "start plain;"; }
void stop_plain() { calls += "stop plain;"; }
void start_cond() { calls += "start cond;"; }
// Drops the recorded values of the settings that the row lists in deps, so a start after a stop
// runs even when no setting has changed. The two lists must be kept alike.
void stop_cond() {
    calls += "stop cond;";
    nvram_delstates("cond_a cond_b");
}
void start_depsonly() { calls += "start depsonly;"; }
void restart_native() { calls += "restart native;"; }
void start_native() { calls += "start native;"; }
void stop_native() { calls += "stop native;"; }
// Returns 7 so that the routine's own status can be told from the dispatcher's 0 and -1.
int tool_main(int argc, char **argv) {
    main_seen.assign(argv, argv + argc);
    // "service tool main x" reaches the routine as "tool x", so the null that ends argv must still
    // follow the last word once the vector has been rearranged.
    EXPECT_EQ(argv[argc], nullptr);
    return 7;
}

// What a row leaves out decides what the dispatcher can do with it: "plain" has no deps and starts
// each time, "depsonly" has no stop and so no restart either, "native" brings its own restart, and
// "tool" can only be run as a main routine. The initialisers must keep the order in which
// ServiceEntry declares its fields, as C++20 demands.
const ServiceEntry table[] = {
    {.name = "plain", .start = start_plain, .stop = stop_plain},
    {.name = "cond",
     .start = start_cond,
     .deps = "cond_a cond_b",
     .proc = proc_name,
     .stop = stop_cond},
    {.name = "depsonly", .start = start_depsonly, .deps = "dep_x"},
    {.name = "native", .start = start_native, .stop = stop_native, .restart = restart_native},
    {.name = "tool", .main = tool_main},
};

// The rows that shutdown stops last, scattered among others and out of their order.
const ServiceEntry shutdown_table[] = {
    {.name = "lan", .stop = [] { calls += "stop lan;"; }},
    {.name = "a", .stop = [] { calls += "stop a;"; }},
    {.name = "syslog", .stop = [] { calls += "stop syslog;"; }},
    {.name = "bridging", .stop = [] { calls += "stop bridging;"; }},
    {.name = "plain", .start = start_plain},
    {.name = "wan", .stop = [] { calls += "stop wan;"; }},
    {.name = "bridgesif", .stop = [] { calls += "stop bridgesif;"; }},
    {.name = "b", .stop = [] { calls += "stop b;"; }},
    {.name = "vlantagging", .stop = [] { calls += "stop vlantagging;"; }},
};

// Gives each test a fresh record of calls and, on request, a live process for the "cond" row to
// find. The record is global because the rows are plain functions that cannot reach the fixture.
class Dispatcher : public TempStore {
  protected:
    // The base goes first: it provides the folder that the link below is made in. The globals are
    // cleared because tests run in one process would otherwise see each other's calls.
    void SetUp() override {
        TempStore::SetUp();
        calls.clear();
        main_seen.clear();
        // A daemon of our own under a name nothing else on the machine has.
        snprintf(proc_name, sizeof proc_name, "dsp%d", int(getpid()));
        // The link makes sleep run under the name in proc_name: test process 4321 gets "dsp4321",
        // so two test processes side by side do not find each other's daemon.
        fs::create_symlink("/bin/sleep", dir / proc_name);
    }
    // Runs after a failed assertion too, so the daemon does not outlive its test. It is stopped
    // before the base takes down the folder that holds its link.
    void TearDown() override {
        stop_daemon();
        TempStore::TearDown();
    }
    // Returns nothing because the ASSERT macros need a void function. A failure here leaves this
    // helper, not the test that called it.
    void start_daemon() {
        ASSERT_EQ(_evalpid({(dir / proc_name).string(), "60"}, nullptr, 0, &daemon), 0);
        // A new process bears its name only after it has executed the link, so this polls for up
        // to 100 times 10 ms, about one second.
        for (int i = 0; i < 100 && pidof(proc_name) == -1; i++) usleep(10000);
        ASSERT_NE(pidof(proc_name), -1);
    }
    // May be called at any time and more than once, since a test may stop the daemon itself before
    // TearDown does. The guard matters: kill with a pid of 0 would signal the whole process group,
    // this test included.
    void stop_daemon() {
        if (daemon > 0) {
            kill(daemon, SIGKILL);
            // Reaps the child, so that no dead entry with its name is left in the process table
            // for the next check to meet.
            waitpid(daemon, nullptr, 0);
            daemon = 0;
        }
    }
    // The words are taken by value because argv points into their own writable buffers, which must
    // stay in place until the dispatcher returns. argc leaves out the closing null.
    int dispatch(std::vector<std::string> words, std::span<const ServiceEntry> rows = table) {
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        return service_dispatch(rows, int(words.size()), argv.data());
    }
    // Reading also empties the record, so each expectation sees only the calls made since the one
    // before.
    std::string take_calls() { return std::exchange(calls, std::string()); }

    // 0 means that no daemon is running.
    pid_t daemon = 0;
};

TEST_F(Dispatcher, ConditionalStartWithDepsAndProc) {
    // start_cond only records its call, so the test has to provide the watched process itself.
    // Without it every start would run because the process is missing.
    start_daemon();
    EXPECT_EQ(dispatch({"service", "cond", "start"}), 0);
    EXPECT_EQ(take_calls(), "start cond;") << "nothing recorded yet: starts once";
    EXPECT_EQ(dispatch({"service", "cond", "start"}), 0);
    EXPECT_EQ(take_calls(), "") << "unchanged and alive: skipped";
    // Not among the row's "cond_a cond_b", so its change must not cause a start.
    nvram_set("unrelated", "1");
    EXPECT_EQ(dispatch({"service", "cond", "start"}), 0);
    EXPECT_EQ(take_calls(), "");
    nvram_set("cond_b", "x");
    EXPECT_EQ(dispatch({"service", "cond", "start"}), 0);
    EXPECT_EQ(take_calls(), "start cond;") << "a listed setting changed";
    EXPECT_EQ(dispatch({"service", "cond", "start", "-f"}), 0);
    EXPECT_EQ(take_calls(), "start cond;") << "forced";
    EXPECT_EQ(dispatch({"service", "cond", "start"}), 0);
    EXPECT_EQ(take_calls(), "") << "the force flag lasts one invocation";
    // The settings stay as recorded here, so only the process check can cause the next start.
    stop_daemon();
    EXPECT_EQ(dispatch({"service", "cond", "start"}), 0);
    EXPECT_EQ(take_calls(), "start cond;") << "its process is gone";
    // The new process has another pid but the same name, and the name is what the row watches.
    start_daemon();
    EXPECT_EQ(dispatch({"service", "cond", "start"}), 0);
    EXPECT_EQ(take_calls(), "");
    // The record is not read between the stop and the start, so the two appear together below.
    EXPECT_EQ(dispatch({"service", "cond", "stop"}), 0);
    EXPECT_EQ(dispatch({"service", "cond", "start"}), 0);
    EXPECT_EQ(take_calls(), "stop cond;start cond;") << "the stop forgot the recorded values";
}

TEST_F(Dispatcher, DepsWithoutProcStartsOnlyOnChangeOrForce) {
    EXPECT_EQ(dispatch({"service", "depsonly", "start"}), 0);
    EXPECT_EQ(take_calls(), "start depsonly;");
    EXPECT_EQ(dispatch({"service", "depsonly", "start"}), 0);
    EXPECT_EQ(take_calls(), "");
    // The first start recorded dep_x while it was unset, so setting it to an empty string counts
    // as a change.
    nvram_set("dep_x", "");  // absent and empty are different values
    EXPECT_EQ(dispatch({"service", "depsonly", "start"}), 0);
    EXPECT_EQ(take_calls(), "start depsonly;");
    EXPECT_EQ(dispatch({"service", "depsonly", "start", "-f"}), 0);
    EXPECT_EQ(take_calls(), "start depsonly;");
}

TEST_F(Dispatcher, RowsWithoutDepsAlwaysStart) {
    for (int i = 0; i < 2; i++) EXPECT_EQ(dispatch({"service", "plain", "start"}), 0);
    EXPECT_EQ(take_calls(), "start plain;start plain;");
}

TEST_F(Dispatcher, RestartNativeColdAndEmulated) {
    EXPECT_EQ(dispatch({"service", "native", "restart"}), 0);
    EXPECT_EQ(take_calls(), "restart native;");
    // "cold" passes over the row's own restart routine and runs its stop and then its start.
    EXPECT_EQ(dispatch({"service", "native", "restart", "cold"}), 0);
    EXPECT_EQ(take_calls(), "stop native;start native;");
    // This row has no restart routine, so the dispatcher puts one together from stop and start.
    EXPECT_EQ(dispatch({"service", "plain", "restart"}), 0);
    EXPECT_EQ(take_calls(), "stop plain;start plain;");
    nvram_set("cond_a", "1");
    EXPECT_EQ(dispatch({"service", "cond", "restart"}), 0);
    EXPECT_EQ(take_calls(), "stop cond;start cond;") << "emulated restart checks no deps";
}

TEST_F(Dispatcher, MainRoutineVectors) {
    // The routine's own arguments begin after "main", and the service name takes the place of
    // argv[0].
    EXPECT_EQ(dispatch({"service", "tool", "main", "255.255.255.0", "x"}), 7);
    EXPECT_EQ(main_seen, (std::vector<std::string>{"tool", "255.255.255.0", "x"}));
    EXPECT_EQ(dispatch({"service", "tool", "main"}), 7);
    EXPECT_EQ(main_seen, (std::vector<std::string>{"tool"}));
    // Called under its own name the routine gets the words untouched, path included, while the row
    // is looked up by the last part of the path.
    EXPECT_EQ(dispatch({"/usr/local/bin/tool", "255.255.255.0"}), 7);
    EXPECT_EQ(main_seen, (std::vector<std::string>{"/usr/local/bin/tool", "255.255.255.0"}));
}

TEST_F(Dispatcher, NotFoundPathsAndTraces) {
    // Turns on the trace lines that the expected texts below contain.
    nvram_set("console_debug", "1");
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string err;  // traces and messages on standard error
    };
    // The operation is the third word whatever it looks like, so "-f" before "start" is looked up
    // as "-f_plain". An unknown service gets one message more than a known service that lacks the
    // operation. Called by its own name, "plain" is not found although the row exists, because it
    // has no main routine.
    const Case cases[] = {
        {{"service", "nosuch", "start"},
         -1,
         "call service for nosuch\nfunction start_nosuch not found\nmethod nosuch not found\n"},
        {{"service", "tool", "start"},
         -1,
         "call service for tool\nfunction start_tool not found\n"},
        {{"service", "depsonly", "stop"},
         -1,
         "call service for depsonly\nfunction stop_depsonly not found\n"},
        {{"service", "depsonly", "restart"},
         -1,
         "call service for depsonly\nfunction restart_depsonly not found\n"},
        {{"service", "plain", "-f", "start"},
         -1,
         "call service for plain\nfunction -f_plain not found\n"},
        {{"service", "plain", "main"},
         -1,
         "call service for plain\nfunction main_plain not found\n"},
        {{"plain", "x"}, -1, "cannot find method plain\n"},
        {{"/tmp/nosuch"}, -1, "cannot find method nosuch\n"},
        {{"service", "plain", "stop"}, 0, "call service for plain\ncall stop for plain\n"},
        {{"service", "depsonly", "start"},
         0,
         "call service for depsonly\ncall start for depsonly\n"
         "depsonly_deps exists, check nvram params dep_x\n"},
        {{"tool"}, 7, "call main for tool\n"},
        {{"service", "tool", "main"}, 7, "call service for tool\ncall main for tool\n"},
        {{"service", "native", "restart"}, 0, "call service for native\ncall restart for native\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        int status = dispatch(c.words);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.words[1];
        EXPECT_EQ(status, c.status) << c.words[1];
    }
}

TEST_F(Dispatcher, ProcessGoneTrace) {
    nvram_set("console_debug", "1");
    // No daemon is started in this test. The first start records the settings, so the second finds
    // them unchanged and goes on to the process check, whose trace is wanted.
    dispatch({"service", "cond", "start"});
    testing::internal::CaptureStderr();
    dispatch({"service", "cond", "start"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "call service for cond\ncall start for cond\n"
              "cond_deps exists, check nvram params cond_a cond_b\n"
              "cond_proc exists, check process\n"
              "process died or is not existing, trigger restart\n");
    EXPECT_EQ(take_calls(), "start cond;start cond;");
}

TEST_F(Dispatcher, UsageForTooFewWords) {
    // Neither line names both a service and an operation, so nothing may run and the usage text is
    // printed instead.
    for (std::vector<std::string> words : {std::vector<std::string>{"service"},
                                           std::vector<std::string>{"/sbin/service", "plain"}}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(dispatch(words), -1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.substr(0, out.find('\n')),
                  words[0] + " servicename start|stop|restart|shutdown|main args... [-f]");
        // "(emulated)" marks a restart made of stop and start. "depsonly" has no stop, so the next
        // check expects neither operation for it.
        EXPECT_NE(out.find("\tplain\t\t\t[start] [stop] [restart] (emulated) \n"),
                  std::string::npos);
        EXPECT_NE(out.find("\tdepsonly\t\t[start] \n"), std::string::npos);
        EXPECT_NE(out.find("\nList of main routines:\n\ttool\t\t\t[main]\n"), std::string::npos);
    }
    EXPECT_EQ(take_calls(), "");
}

TEST_F(Dispatcher, CallByNameRunsTheOperationAsItIs) {
    // With traces on, the empty trace of the successful cases shows that a call by name writes
    // none of the dispatcher's lines.
    nvram_set("console_debug", "1");
    struct Case {
        const char *name;
        ServiceOp op;
        std::string calls;
        std::string trace;
    };
    const Case cases[] = {
        {"plain", ServiceOp::start, "start plain;", ""},
        {"plain", ServiceOp::stop, "stop plain;", ""},
        {"plain", ServiceOp::restart, "stop plain;start plain;", ""},
        {"native", ServiceOp::restart, "restart native;", ""},
        {"depsonly", ServiceOp::start, "start depsonly;", ""},
        // A caller's mistake runs nothing and says so.
        {"nosuch", ServiceOp::start, "", "no operation start_nosuch to call by name\n"},
        {"tool", ServiceOp::stop, "", "no operation stop_tool to call by name\n"},
        {"depsonly", ServiceOp::restart, "", "no operation restart_depsonly to call by name\n"},
        {"PLAIN", ServiceOp::start, "", "no operation start_PLAIN to call by name\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        service_call(table, c.name, c.op);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.trace) << c.name;
        EXPECT_EQ(take_calls(), c.calls) << c.name;
    }
}

TEST_F(Dispatcher, StartByNameChecksAndRecordsNoSettings) {
    start_daemon();
    dispatch({"service", "cond", "start"});
    dispatch({"service", "cond", "start"});
    EXPECT_EQ(take_calls(), "start cond;") << "unchanged and alive: the dispatcher skips";
    service_call(table, "cond", ServiceOp::start);
    EXPECT_EQ(take_calls(), "start cond;") << "by name it runs all the same";
    // The call by name below starts the row without recording the new value, so the dispatcher
    // still sees a change and starts it again: two calls. Had the value been recorded, there would
    // be one.
    nvram_set("cond_a", "new");
    service_call(table, "cond", ServiceOp::start);
    dispatch({"service", "cond", "start"});
    EXPECT_EQ(take_calls(), "start cond;start cond;") << "the change is news to the dispatcher";
}

TEST_F(Dispatcher, ShutdownStopsTheFixedTailLastInItsOrder) {
    // "a" and "b" stop first, in table order, then the fixed tail from "wan" to "lan". "plain" has
    // no stop routine and is passed over without changing the status.
    EXPECT_EQ(dispatch({"service", "shutdown", "now"}, shutdown_table), 0);
    EXPECT_EQ(take_calls(),
              "stop a;stop b;stop wan;stop vlantagging;stop bridgesif;stop bridging;"
              "stop syslog;stop lan;");
}

// "--dry-run" before the service word: the usual command line, run as a preview whose records
// go to standard output; the routine's own answer is the exit status.
TEST_F(Dispatcher, DryRunIsAnOptionBeforeTheServiceWord) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string calls, out;
    };
    // The row routines do run in a preview, as the calls show. What is held back and printed
    // instead is the effect, here the recording of dep_x.
    const Case cases[] = {
        {{"service", "--dry-run", "depsonly", "start"},
         0,
         "start depsonly;",
         "nvram: states dep_x\n"},
        {{"service", "--dry-run", "tool", "main", "x"}, 7, "", ""},
        {{"service", "--dry-run", "native", "restart", "cold"}, 0, "stop native;start native;", ""},
        {{"service", "--dry-run", "nosuch", "start"}, -1, "", ""},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(dispatch(c.words), c.status) << c.words[2];
        // The preview outlasts the dispatch, so the test has to end it, or the next dispatch would
        // be a preview as well.
        EXPECT_TRUE(preview_on());
        preview_stop();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.words[2];
        EXPECT_EQ(take_calls(), c.calls) << c.words[2];
    }
    // Left by the second case, as the later cases run no main routine.
    EXPECT_EQ(main_seen, (std::vector<std::string>{"tool", "x"}));
    EXPECT_EQ(dispatch({"service", "depsonly", "start"}), 0);
    EXPECT_EQ(take_calls(), "start depsonly;") << "the preview recorded no settings";

    testing::internal::CaptureStdout();
    // The option is not counted as a word of the command, so this line is too short and gets the
    // usage text.
    EXPECT_EQ(dispatch({"/sbin/service", "--dry-run"}), -1);
    preview_stop();
    std::string usage = testing::internal::GetCapturedStdout();
    EXPECT_EQ(usage.substr(0, usage.find('\n')),
              "/sbin/service servicename start|stop|restart|shutdown|main args... [-f]");
    // In this place "--dry-run" is taken as the operation, which no row has, and no preview
    // begins.
    EXPECT_EQ(dispatch({"service", "plain", "--dry-run"}), -1)
        << "an option only before the service word";
    EXPECT_FALSE(preview_on());
}

}  // namespace
