// Board facts from board files of a temporary folder, LEDs and GPIO lines there.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include "tests/unit/test_support.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/utils.h"

namespace fs = std::filesystem;

namespace {

// Follows a board file from its text to the values and device files the platform functions use.
// BoardParse hands text straight to board_parse; the fixture tests write a file with board(),
// which also points the platform at it, and then call the getters. LED and GPIO paths come from
// that same file, so the writes land in the temporary folder and not on real devices.
class Board : public TempStore {};

TEST(BoardParse, Lines) {
    using Facts = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string_view text;
        Facts facts;
    };
    const Case cases[] = {
        {"", {}},
        {"brand=5", {{"brand", "5"}}},
        {"brand=5\nradios=2\n", {{"brand", "5"}, {"radios", "2"}}},
        {"brand=5\r\n", {{"brand", "5"}}},
        {"# comment=1\n\n=orphan\nnoequals\nname=\n", {{"name", ""}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"brand=1\nbrand=2", {{"brand", "1"}, {"brand", "2"}}},
        {" brand = 3", {{" brand ", " 3"}}},
    };
    // Names and values are not trimmed, so " brand " is a different name from "brand"; only the
    // line ending goes, including a carriage return. An empty value is kept but an empty name is
    // not. Repeated names stay in order, and choosing between them is left to the lookup.
    for (const Case &c : cases) EXPECT_EQ(board_parse(c.text), c.facts) << c.text;
}

TEST_F(Board, FactsAndGenericValues) {
    board(
        "brand=46106\nradios=2\ncpu_cores=4\nmem_total=268435456\nmem_free=1048576\n"
        "mtd.linux=3\nmtd.nvram=0\nbrand=46107\n");
    EXPECT_EQ(getRouterBrand(), 46107) << "a later line wins";
    EXPECT_EQ(getdevicecount(), 2);
    EXPECT_EQ(getlogicalcores(), 4);
    EXPECT_EQ(getmemtotal(), 268435456L);
    EXPECT_EQ(getmemfree(), 1048576L);
    EXPECT_EQ(getMTD("linux"), 3);
    EXPECT_EQ(getMTD("nvram"), 0);
    // Absence has to be -1, because 0 is a valid number, as mtd.nvram shows.
    EXPECT_EQ(getMTD("oops"), -1);
    EXPECT_EQ(board_get("mtd.linux"), "3");
    EXPECT_EQ(board_get("nothing", "dflt"), "dflt");

    // Without a usable cpu_cores the running machine's count is expected, or 1 if sysconf cannot
    // tell.
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // A malformed value counts as missing and is not read in part: "12x" does not become 12, and a
    // negative radio count gives 0.
    for (const char *generic : {"", "brand=abc\nradios=-1\ncpu_cores=0\nmem_total=12x\nmtd.a=\n"}) {
        board(generic);
        EXPECT_EQ(getRouterBrand(), 0) << generic;
        EXPECT_EQ(getdevicecount(), 0) << generic;
        EXPECT_EQ(getlogicalcores(), cores > 0 ? int(cores) : 1) << generic;
        // The fallback comes from the machine running the test, so only its bounds can be checked.
        EXPECT_GT(getmemtotal(), 0) << generic;
        EXPECT_GE(getmemtotal(), getmemfree()) << generic;
        EXPECT_EQ(getMTD("a"), -1) << generic;
    }
    // A missing board file gives the same fallbacks as an empty one.
    board_use_file((dir / "absent").c_str());
    EXPECT_EQ(getRouterBrand(), 0);
    EXPECT_EQ(getMTD("linux"), -1);
}

TEST_F(Board, LedsAndGpiosWhereTheBoardSays) {
    fs::create_directories(dir / "led1");
    fs::create_directories(dir / "gpio5");
    fs::create_directories(dir / "led2");  // no brightness file
    std::ofstream(dir / "led1" / "brightness") << "0";
    std::ofstream(dir / "gpio5" / "value") << "0\n";
    board("led.1=" + (dir / "led1").string() + "\nled.2=" + (dir / "led2").string() +
          "\ngpio=" + dir.string() + "\n");

    led_control(1, 1);
    EXPECT_EQ(read_file(dir / "led1" / "brightness"), "1");
    led_control(1, 7);
    EXPECT_EQ(read_file(dir / "led1" / "brightness"), "1") << "unknown action ignored";
    led_control(1, 0);
    EXPECT_EQ(read_file(dir / "led1" / "brightness"), "0");
    // LED 2 has a folder without a brightness file and LED 3 has no line at all; both calls must
    // pass quietly and create nothing.
    led_control(2, 1);
    led_control(3, 1);
    EXPECT_FALSE(fs::exists(dir / "led2" / "brightness"));

    EXPECT_EQ(get_gpio(5), 0);
    EXPECT_EQ(set_gpio(5, 1), 0);
    // The old "0" and its newline are both gone, so the write replaces the content; the reader
    // accepts a value with or without a newline.
    EXPECT_EQ(read_file(dir / "gpio5" / "value"), "1");
    EXPECT_EQ(get_gpio(5), 1);
    // There is no gpio6 folder, so the write reports -1 and must not create one.
    EXPECT_EQ(set_gpio(6, 1), -1);
    EXPECT_FALSE(fs::exists(dir / "gpio6"));
    EXPECT_EQ(get_gpio(6), -1);
    EXPECT_EQ(get_gpio(-1), -1);
}

}  // namespace
