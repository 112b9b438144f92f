// Times whole commands side by side: A and B run in turn, N times each after a warm-up, and the
// medians and the median of the pairwise ratios A/B are printed, for the wall time and for the
// processor time the kernel accounts to each (user and system, the children it waited for
// included). The order alternates (A B, B A, ...), so neither command always runs just after
// the other's exit.
//   whole_process [-n RUNS] -- COMMAND_A ARGS... -- COMMAND_B ARGS...
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char **environ;

namespace {

struct Cost {
    double wall = 0;
    double cpu = 0;
};

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double seconds(const timeval &tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

Cost run_once(std::vector<char *> &argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    double start = now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        perror(argv[0]);
        exit(2);
    }
    int status;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Cost cost;
    cost.wall = now() - start;
    cost.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    posix_spawn_file_actions_destroy(&actions);
    return cost;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Series {
    std::vector<double> a, b, ratio;
    void add(double x, double y) {
        a.push_back(x);
        b.push_back(y);
        ratio.push_back(y > 0 ? x / y : 0);
    }
};

}  // namespace

int main(int argc, char **argv) {
    int runs = 200;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "-n") == 0) {
        runs = std::atoi(argv[i + 1]);
        i += 2;
    }
    std::vector<char *> a, b;
    std::vector<char *> *cur = nullptr;
    for (; i < argc; i++) {
        if (std::strcmp(argv[i], "--") == 0) {
            cur = cur ? &b : &a;
            continue;
        }
        if (cur) cur->push_back(argv[i]);
    }
    if (a.empty() || b.empty() || runs < 1) {
        fprintf(stderr, "usage: %s [-n RUNS] -- COMMAND_A... -- COMMAND_B...\n", argv[0]);
        return 2;
    }
    a.push_back(nullptr);
    b.push_back(nullptr);
    for (int w = 0; w < 10; w++) run_once(a), run_once(b);
    Series wall, cpu;
    for (int r = 0; r < runs; r++) {
        Cost x, y;
        if (r % 2 == 0) {
            x = run_once(a);
            y = run_once(b);
        } else {
            y = run_once(b);
            x = run_once(a);
        }
        wall.add(x.wall, y.wall);
        cpu.add(x.cpu, y.cpu);
    }
    printf("A median %.1f us, B median %.1f us, ratio A/B median %.2f (%d pairs)\n",
           median(wall.a) * 1e6, median(wall.b) * 1e6, median(wall.ratio), runs);
    printf("processor time: A median %.1f us, B median %.1f us, ratio A/B median %.2f\n",
           median(cpu.a) * 1e6, median(cpu.b) * 1e6, median(cpu.ratio));
    return 0;
}
