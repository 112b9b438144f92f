// Kernel-file writers against files of a temporary folder, and the module loaders with a
// recording loader first on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include "tests/unit/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/utils.h"

namespace fs = std::filesystem;

namespace {

// Checks that the kernel-file writers change only entries that exist, that f_exists looks through
// links, and that the module loaders run one command per word. For the modules, small scripts
// named insmod and rmmod stand in the test's folder, PATH is narrowed to it, and each script adds
// its call to a file the test reads back. PATH and the file set by modules_use_file apply to the
// whole process, so the test puts both back.
class KernelFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("utils-kernel-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const char *name) { return (dir / name).string(); }
    fs::path dir;
};

TEST_F(KernelFiles, WritersReplaceExistingEntriesOnly) {
    // The first content is longer than what follows, so a write that failed to truncate would
    // show: "0" over it would leave "0234567".
    std::ofstream(dir / "entry") << "1234567\n";
    EXPECT_EQ(writeproc(path("entry").c_str(), "0"), 0);
    EXPECT_EQ(read_file(dir / "entry"), "0");
    EXPECT_EQ(writeint(path("entry").c_str(), -42), 0);
    EXPECT_EQ(read_file(dir / "entry"), "-42");
    EXPECT_EQ(writestr(path("entry").c_str(), "text"), 0);
    EXPECT_EQ(read_file(dir / "entry"), "text");
    // The value comes first; the format and its arguments build the path.
    EXPECT_EQ(writevaproc("1", "%s/%s", dir.c_str(), "entry"), 0);
    EXPECT_EQ(read_file(dir / "entry"), "1");

    EXPECT_NE(writeproc(path("missing").c_str(), "1"), 0);
    EXPECT_NE(writeint(path("missing").c_str(), 1), 0);
    EXPECT_NE(writevaproc("1", "%s/missing", dir.c_str()), 0);
    EXPECT_FALSE(fs::exists(dir / "missing")) << "a missing entry is never created";
    // These two take a name instead of a full path, so an entry that does not exist is used and no
    // setting of the machine changes.
    EXPECT_NE(writeprocsys("utils-test-no-such-entry", "1"), 0);
    EXPECT_NE(writeprocsysnet("utils-test-no-such-entry", "1"), 0);
}

TEST_F(KernelFiles, Exists) {
    std::ofstream(dir / "file");
    fs::create_symlink(dir / "file", dir / "link");
    // The link itself exists but its target does not, so a check that did not follow links would
    // answer 1.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(f_exists(path("file").c_str()), 1);
    EXPECT_EQ(f_exists(dir.c_str()), 1);
    EXPECT_EQ(f_exists(path("link").c_str()), 1);
    EXPECT_EQ(f_exists(path("dangling").c_str()), 0);
    EXPECT_EQ(f_exists(path("none").c_str()), 0);
}

TEST_F(KernelFiles, ModulesLoadPerWordQuietly) {
    // A stand-in loader that records its calls, chatters, and fails for "bad".
    for (const char *loader : {"insmod", "rmmod"}) {
        // The script writes its own name without the folder, then its arguments. It uses only what
        // the shell has built in, as PATH will hold no other programs. The closing test gives a
        // failing exit status for "bad".
        std::ofstream(dir / loader) << "#!/bin/sh\n"
                                       "echo \"${0##*/} $*\" >> "
                                    << path("calls")
                                    << "\n"
                                       "echo noise; echo noise >&2\n"
                                       "[ \"$1\" != bad ]\n";
        fs::permissions(dir / loader, fs::perms::owner_all);
    }
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    std::string saved = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", dir.c_str(), 1);
    modules_use_file(path("no-such-modules").c_str());  // a kernel that does not say
    // The capture works on the file descriptors, so it also catches what the child processes
    // print.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The double blank must not produce an empty call, and the failure of "bad" must not keep
    // xt_mark from being loaded. The empty list after it makes no call at all.
    insmod("nf_conntrack bad  xt_mark");
    rmmod("");
    rmmod("xt_mark bad");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(read_file(dir / "calls"),
              "insmod nf_conntrack\ninsmod bad\ninsmod xt_mark\nrmmod xt_mark\nrmmod bad\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");

    // What the kernel already has is not loaded again, and what it lacks is not unloaded;
    // "-" and "_" name the same module.
    std::ofstream(dir / "modules") << "nf_conntrack 155648 3 xt_state, Live 0x0\n"
                                      "xt_mark 16384 0 - Live 0x0\n";
    modules_use_file(path("modules").c_str());
    // Removes the first round's calls so that the comparison at the end sees only the second.
    fs::remove(dir / "calls");
    setenv("PATH", dir.c_str(), 1);
    // nf-conntrack and xt_mark are listed as loaded, so only ip_tables is loaded. The scripts do
    // not update the list, so ip_tables is still missing from it when rmmod runs and is skipped
    // along with nf_nat; xt-mark is unloaded under the spelling the caller gave.
    insmod("nf-conntrack ip_tables xt_mark");
    rmmod("ip_tables xt-mark nf_nat");
    setenv("PATH", saved.c_str(), 1);
    // Later tests in this process would otherwise look up modules in a deleted file.
    modules_use_file("/proc/modules");
    EXPECT_EQ(read_file(dir / "calls"), "insmod ip_tables\nrmmod xt-mark\n");
}

}  // namespace
