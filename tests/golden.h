// Golden files: expected outputs kept under tests/fixtures/ and compared byte for byte.
//
//   EXPECT_EQ(text, golden("tests/fixtures/usage.txt", text));
//
// golden() returns the file's text. With UPDATE_GOLDEN=1 in the environment it first writes
// `text` into the file, so the comparison passes and the file holds what the program makes now:
//
//   UPDATE_GOLDEN=1 ctest -j 8      (in the build folder), then review `git diff tests/fixtures`
//
// and run the tests again without the switch. A file that two comparisons share gets the text
// of the last one; the run without the switch shows whether they agree.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

inline bool golden_updating() {
    const char *v = std::getenv("UPDATE_GOLDEN");
    return v && std::string_view(v) == "1";
}

// The same for a file given by its full path.
inline std::string golden_file(const std::filesystem::path &file, std::string_view actual) {
    if (golden_updating()) {
        // Through a new name and a rename: tests running side by side may share a file.
        std::filesystem::path temp = file;
        temp += ".new-" + std::to_string(getpid());
        std::ofstream(temp, std::ios::binary).write(actual.data(), std::streamsize(actual.size()));
        std::filesystem::rename(temp, file);
    }
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `path` from the top of the source tree.
inline std::string golden(std::string_view path, std::string_view actual) {
    return golden_file(std::filesystem::path(__FILE__).parent_path().parent_path() / path, actual);
}
