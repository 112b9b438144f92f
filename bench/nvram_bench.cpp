// Settings store costs on a store of 5,000 settings in a temporary folder: one read, one write.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/nvram.h"

namespace {

constexpr int kKeys = 5000;

// One store for the whole run, removed at exit.
struct Store {
    std::string root;
    Store() {
        char tmpl[] = "/tmp/nvbench.XXXXXX";
        root = mkdtemp(tmpl);
        nvram_use_dirs((root + "/vol").c_str(), (root + "/flash").c_str());
        for (int i = 0; i < kKeys; i++) nvram_nset("value of a typical setting", "setting_%04d", i);
    }
    ~Store() {
        nvram_close();
        std::filesystem::remove_all(root);
    }
};

Store &store() {
    static Store s;
    return s;
}

std::string name(int i) {
    char buf[32];
    snprintf(buf, sizeof buf, "setting_%04d", i % kKeys);
    return buf;
}

void BM_Get(benchmark::State &state) {
    store();
    int i = 0;
    for (auto _ : state) {
        std::string n = name(i += 7);
        benchmark::DoNotOptimize(nvram_safe_get(n));
    }
}
BENCHMARK(BM_Get);

void BM_Set(benchmark::State &state) {
    store();
    int i = 0;
    for (auto _ : state) {
        std::string n = name(i += 7);
        benchmark::DoNotOptimize(
            nvram_set(n, i & 1 ? "value of a typical setting" : "another value"));
    }
}
BENCHMARK(BM_Set);

}  // namespace
