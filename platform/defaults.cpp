// Factory defaults table, compiled from defaults.txt.
#include "platform/nvram.h"

namespace {

constexpr nvram_tuple kDefaults[] = {
#include "defaults_table.inc"
    {nullptr, nullptr},
};

}  // namespace

const nvram_tuple *load_defaults() { return kDefaults; }

// The table is static data; there is nothing to release.
void free_defaults(const nvram_tuple *) {}
