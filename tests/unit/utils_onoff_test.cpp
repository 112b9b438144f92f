// On/off settings: "1" on, "0" off, every other value as unset, whatever the default.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/nvram.h"
#include "platform/utils.h"
#include "tests/unit/test_support.h"

namespace {

using OnOff = TempStore;

// Writes or removes one flag for each sample, then asks nvram_on for it twice, without a default
// and with true. Only the exact texts "1" and "0" answer alike both times; "01" or "1\n" gives
// false, then true.
TEST_F(OnOff, OneIsOnZeroIsOffTheRestTakesTheDefault) {
    struct Case {
        std::optional<std::string> value;  // nullopt: absent
        bool unset_off, unset_on;          // nvram_on(name), nvram_on(name, true)
    } cases[] = {
        {"1", true, true},   {"0", false, false}, {std::nullopt, false, true}, {"", false, true},
        {"2", false, true},  {"11", false, true}, {"01", false, true},         {" 1", false, true},
        {"00", false, true}, {"on", false, true}, {"1\n", false, true},
    };
    for (const Case &c : cases) {
        // Every case shares one name, so an absent value has to be unset or the previous case's
        // text would answer.
        if (c.value)
            nvram_set("flag", *c.value);
        else
            nvram_unset("flag");
        std::string shown = c.value ? "'" + *c.value + "'" : "absent";
        EXPECT_EQ(nvram_on("flag"), c.unset_off) << shown;
        EXPECT_EQ(nvram_on("flag", true), c.unset_on) << shown;
    }
}

}  // namespace
