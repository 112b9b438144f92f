// Shared pieces of the unit tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/nvram.h"
#include "platform/utils.h"

inline std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A settings store and a board file of the test's own, in a fresh temporary folder, so that
// nothing touches the machine's /tmp/nvram, flash folder or /etc/board. The store makes its
// folders dir/volatile and dir/flash itself when it first needs them, as on the router.
class TempStore : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/unit-store.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        nvram_close();
        nvram_use_dirs((dir / "volatile").c_str(), (dir / "flash").c_str());
        qx_debug_reload();
        board("");
    }
    void TearDown() override {
        nvram_close();
        board_use_file(BOARD_FILE);
        // An asynchronous commit may still be writing the flash copy: retry until it is done.
        std::error_code ec;
        for (int i = 0; i < 100; i++) {
            std::filesystem::remove_all(dir, ec);
            if (!ec) break;
            usleep(20000);
        }
    }
    void board(const std::string &text) {
        std::ofstream(dir / "board") << text;
        board_use_file((dir / "board").c_str());
    }
    std::filesystem::path dir;
};
