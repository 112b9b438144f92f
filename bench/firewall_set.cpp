// Sets a setting to the contents of a file: lists of thousands of port forwards are longer than
// one command-line argument may be. Built and run by firewall_bench.sh, inside the sandbox only.
//   firewall_set NAME FILE
#include <cstdio>
#include <string>

#include "platform/nvram.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: firewall_set NAME FILE\n");
        return 2;
    }
    FILE *f = fopen(argv[2], "re");
    if (!f) return 1;
    std::string text;
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    fclose(f);
    return nvram_set(argv[1], text) == 0 ? 0 : 1;
}
