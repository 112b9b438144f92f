// ipfmt's command line: the input is split at NUL bytes into the arguments after the program
// name. Beyond not crashing: the status is 0 or 1, an error writes nothing to standard output,
// and a result is one line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "system/system.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1024) return 0;
    std::vector<std::string> args = {"ipfmt"};
    std::string current;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += char(data[i]);
        }
    }
    args.push_back(current);
    if (args.size() > 6) return 0;
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    char *out_text = nullptr, *err_text = nullptr;
    size_t out_size = 0, err_size = 0;
    FILE *out = open_memstream(&out_text, &out_size);
    FILE *err = open_memstream(&err_text, &err_size);
    int status = ipfmt(int(args.size()), argv.data(), out, err);
    fclose(out);
    fclose(err);
    std::string printed(out_text, out_size), errors(err_text, err_size);
    free(out_text);
    free(err_text);

    check(status == 0 || status == 1);
    if (status == 1) check(printed.empty() && !errors.empty());
    if (status == 0 && args.size() >= 3 && errors.empty())
        check(!printed.empty() && printed.find('\n') == printed.size() - 1);

    uint32_t address = 0, netmask = 0;
    if (args.size() >= 3 && inet_cidr_to_addr(args[2], address, netmask))
        check((netmask & (~netmask >> 1)) == 0);  // ones followed by zeros
    return 0;
}
