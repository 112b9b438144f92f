// The firmware built for the boards' MIPS32 little-endian processors, run in the sandbox under the
// user-mode emulator: the dispatcher's error paths, the command-line routines, the settings store
// and the platform commands answer byte for byte as this machine's build does, with the C library
// shared and fully static. Where the answer is known it is pinned as well, so that a fault both
// builds share cannot pass unseen there (usage, not found, addresses, the store round trip).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/scenarios/harness.h"

namespace fs = std::filesystem;
using scenario::Scenario;

namespace {

constexpr const char *kEmulatorPath = "/usr/bin/qemu-mipsel";
// Every target program runs through this; "@" in a step marks where.
constexpr const char *kEmulator =
    "qemu-mipsel -L /usr/mipsel-linux-gnu -E LD_LIBRARY_PATH=/usr/lib/mipsel-linux-gnu ";

struct Variant {
    const char *name;
    const char *env;  // overrides the stage folder
    const char *stage;
};
constexpr Variant kVariants[] = {{"shared", "CROSS_STAGE_SHARED", CROSS_STAGE_SHARED},
                                 {"static", "CROSS_STAGE_STATIC", CROSS_STAGE_STATIC}};

struct Expect {
    int status;
    std::string out, err;
};

struct Step {
    std::string line;              // a shell line; "@" before each firmware program's path
    std::optional<Expect> expect;  // known answer on the target, besides matching this machine's
};

struct Case {
    const char *name;
    std::vector<Step> steps;
    std::vector<std::string> stubs;       // on PATH ahead of the firmware
    std::vector<std::string> stub_calls;  // expected calls, in order, when non-empty
};

void PrintTo(const Variant &v, std::ostream *os) { *os << v.name; }
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::string fixture(const char *name) {
    std::ifstream in(fs::path(FIXTURES_DIR) / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string with_programs(const std::string &line, const char *prefix) {
    std::string out;
    for (char c : line) {
        if (c == '@')
            out += prefix;
        else
            out += c;
    }
    return out;
}

// Equal texts, or the first line where they part: the usage text alone is 6 kB.
::testing::AssertionResult same_text(const std::string &got, const std::string &want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    size_t start = got.rfind('\n', at == 0 ? 0 : at - 1);
    start = (at == 0 || start == std::string::npos) ? 0 : start + 1;
    size_t line = 1 + static_cast<size_t>(std::count(got.begin(), got.begin() + start, '\n'));
    auto line_of = [start](const std::string &s) {
        return ::testing::PrintToString(s.substr(start, s.find('\n', start) - start));
    };
    return ::testing::AssertionFailure()
           << "line " << line << " differs (" << got.size() << " bytes, wanted " << want.size()
           << ")\n  got:    " << line_of(got) << "\n  wanted: " << line_of(want);
}

std::vector<Case> cases() {
    const std::string usage = fixture("usage.txt");
    const std::string ipfmt_usage =
        "ipfmt <print option> <addr> <netmask>\nipfmt <print option> <addr/cidr>\n\nprint "
        "options:\n"
        "        b  : broadcast\n        n  : network\n        c  : cidr\n        N  : netmask\n\n";
    const std::string value = "a b=c 'q' \"dq\" $(x)";
    return {
        {"Dispatcher",
         {
             {"@/sbin/service", Expect{255, usage, ""}},
             {"@/sbin/service nosuch start", Expect{255, "", "method nosuch not found\n"}},
             {"@/sbin/service ipfmt start", Expect{255, "", ""}},
             {"@/sbin/service lan -f start", Expect{255, "", ""}},
             {"ln -s /sbin/service /tmp/nosuch && @/tmp/nosuch a b",
              Expect{255, "", "cannot find method nosuch\n"}},
             // Address arithmetic: where byte order and word size would show.
             {"@/sbin/getmask 255.255.240.0", Expect{0, "20", ""}},
             {"@/sbin/service getmask main 255.255.240.0", Expect{0, "20", ""}},
             {"@/sbin/getmask", Expect{1, "", "/sbin/getmask <netmask>\n"}},
             {"@/sbin/ipfmt n 192.168.1.77 255.255.255.0", Expect{0, "192.168.1.0\n", ""}},
             {"@/sbin/ipfmt b 192.168.1.77/24", Expect{0, "192.168.1.255\n", ""}},
             {"@/sbin/ipfmt N 10.1.2.3/8", Expect{0, "255.0.0.0\n", ""}},
             {"@/sbin/ipfmt c 10.1.2.3 255.255.0.0", {}},
             {"@/sbin/ipfmt b 300.1.1.1 255.0.0.0", Expect{1, "", "invalid address\n"}},
             {"@/sbin/ipfmt n 1.2.3.4/33", {}},
             {"@/sbin/ipfmt x 1.2.3.4 255.0.0.0", Expect{0, "", "invalid option\n" + ipfmt_usage}},
         },
         {},
         {}},
        {"SettingsStore",
         {
             {"@/sbin/nvram set " + scenario::shell_quote("smoke=" + value), Expect{0, "", ""}},
             {"@/sbin/nvram get smoke", Expect{0, value + "\n", ""}},
             {"@/sbin/nvram get absent", Expect{1, "", ""}},
             {"@/sbin/nvram set novalue", {}},
             {"@/sbin/nvram", {}},
             {"@/sbin/nvram commit", Expect{0, "", ""}},
             // Power lost: the volatile store goes, the next process loads the flash copy.
             {"rm -rf /tmp/nvram && @/sbin/nvram get smoke", Expect{0, value + "\n", ""}},
             {"@/sbin/nvram show", {}},
             {"@/sbin/nvram unset smoke && @/sbin/nvram get smoke", Expect{1, "", ""}},
             // Writers in parallel take the store's process-shared lock in turn.
             {"i=0; while [ $i -lt 16 ]; do @/sbin/nvram set key$i=value$i & i=$((i+1)); done; "
              "wait; "
              "@/sbin/nvram show | grep -c '^key[0-9]*=value'",
              Expect{0, "16\n", ""}},
             // The dispatcher reads the store for its traces.
             {"@/sbin/nvram set console_debug=1 && @/sbin/service lan -f start",
              Expect{255, "", "call service for lan\nfunction -f_lan not found\n"}},
         },
         {},
         {}},
        {"PlatformCommands",
         {
             {"@/sbin/startservice lan", {}},
             {"@/sbin/startservice_f lan", {}},
             {"@/sbin/stopservice lan", {}},
             {"@/sbin/startservices", {}},
             {"@/sbin/stopservices", {}},
         },
         {"service"},
         {"service lan start", "service lan start -f", "service lan stop"}},
    };
}

scenario::Result run_case(const Case &c, const char *stage, const char *prefix) {
    if (stage)
        setenv("SCENARIO_STAGE", stage, 1);
    else
        unsetenv("SCENARIO_STAGE");  // this machine's build
    Scenario s;
    for (const auto &name : c.stubs) s.stub(name);
    for (const auto &step : c.steps) s.run(with_programs(step.line, prefix));
    s.timeout(120);
    scenario::Result r = s.exec();
    unsetenv("SCENARIO_STAGE");
    return r;
}

class CrossSmoke : public ::testing::TestWithParam<std::tuple<Variant, Case>> {
  protected:
    void SetUp() override {
        const Variant &v = std::get<0>(GetParam());
        const char *over = getenv(v.env);
        stage_ = over && *over ? over : v.stage;
        std::string missing;
        if (!fs::exists(fs::path(stage_) / "sbin" / "service"))
            missing = "no mipsel stage at " + stage_ + ": run tools/cross-build.sh";
        else if (access(kEmulatorPath, X_OK) != 0)
            missing = std::string("no ") + kEmulatorPath + ": run tools/setup.sh";
        if (missing.empty()) return;
        const char *required = getenv("CROSS_REQUIRED");
        if (required && std::string(required) == "1") FAIL() << missing;
        GTEST_SKIP() << missing;
    }
    std::string stage_;
};

TEST_P(CrossSmoke, AnswersAsThisMachinesBuild) {
    const Case &c = std::get<1>(GetParam());
    const scenario::Result target = run_case(c, stage_.c_str(), kEmulator);
    const scenario::Result native = run_case(c, nullptr, "");
    ASSERT_EQ(native.commands.size(), c.steps.size()) << native.sandbox_err;
    ASSERT_EQ(target.commands.size(), c.steps.size()) << target.sandbox_err;
    for (size_t i = 0; i < c.steps.size(); i++) {
        const Step &step = c.steps[i];
        const scenario::CommandResult &t = target.commands[i], &n = native.commands[i];
        if (step.expect) {
            EXPECT_EQ(t.status, step.expect->status) << step.line << "\n" << t.err;
            EXPECT_TRUE(same_text(t.out, step.expect->out)) << "stdout of " << step.line;
            EXPECT_TRUE(same_text(t.err, step.expect->err)) << "stderr of " << step.line;
        }
        EXPECT_EQ(t.status, n.status) << step.line << "\n" << t.err;
        EXPECT_TRUE(same_text(t.out, n.out))
            << "stdout of " << step.line << ", against this machine's";
        EXPECT_TRUE(same_text(t.err, n.err))
            << "stderr of " << step.line << ", against this machine's";
    }
    EXPECT_TRUE(same_text(target.stub_log, native.stub_log))
        << "calls of the stubs, against this machine's";
    if (!c.stub_calls.empty()) {
        std::vector<std::string> calls = target.stub_calls(c.stubs.front());
        calls.resize(std::min(calls.size(), c.stub_calls.size()));
        EXPECT_EQ(calls, c.stub_calls);
    }
}

std::string case_name(const ::testing::TestParamInfo<CrossSmoke::ParamType> &info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Mipsel, CrossSmoke,
                         ::testing::Combine(::testing::ValuesIn(kVariants),
                                            ::testing::ValuesIn(cases())),
                         case_name);

}  // namespace
