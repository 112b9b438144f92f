// Golden files (tests/golden.h): compared as they are, rewritten only under UPDATE_GOLDEN=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/golden.h"
#include "tests/unit/test_support.h"

namespace {

// Checks that golden texts are handed back from disk untouched unless UPDATE_GOLDEN is exactly 1,
// in which case the text made by the test replaces them. The fixture clears the variable before
// the base teardown, so one test's setting cannot reach the next.
class Golden : public TempStore {
  protected:
    void TearDown() override {
        unsetenv("UPDATE_GOLDEN");
        TempStore::TearDown();
    }
};

TEST_F(Golden, ComparedAsTheyAreUnlessUpdating) {
    const std::filesystem::path file = dir / "expected.txt";
    std::ofstream(file) << "old\n";
    for (const char *value : {(const char *)nullptr, "", "0", "yes", "11"}) {
        if (value)
            setenv("UPDATE_GOLDEN", value, 1);
        else
            unsetenv("UPDATE_GOLDEN");
        EXPECT_EQ(golden_file(file, "new\n"), "old\n") << (value ? value : "(unset)");
        EXPECT_EQ(read_file(file), "old\n");
    }
}

TEST_F(Golden, UpdateWritesWhatTheTestMadeAndLeavesNoTemporary) {
    setenv("UPDATE_GOLDEN", "1", 1);
    const std::filesystem::path file = dir / "expected.txt";
    std::ofstream(file) << "old\n";
    // The explicit length of 16 keeps the bytes after the embedded NUL, where a plain C string
    // would stop at 4.
    const std::string made("new\n\0with a NUL\n", 16);
    EXPECT_EQ(golden_file(file, made), made);
    EXPECT_EQ(read_file(file), made);
    EXPECT_EQ(golden_file(dir / "fresh.txt", "first\n"), "first\n") << "an absent file is made";
    for (const auto &e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".new"), std::string::npos) << e.path();
}

TEST(GoldenPath, FromTheTopOfTheTree) {
    // Without this, a value of 1 inherited from the shell would have usage.txt rewritten with the
    // empty text.
    unsetenv("UPDATE_GOLDEN");
    EXPECT_EQ(golden("tests/fixtures/usage.txt", "").substr(0, 14), "/sbin/service ");
}

}  // namespace
