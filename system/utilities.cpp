// Small command-line tools for shell scripts: address arithmetic, an interface's address, GPIO
// pins.
#include <cstdio>
#include <cstdlib>

#include "platform/addr.h"
#include "platform/net.h"
#include "platform/utils.h"
#include "system/system.h"

namespace {

constexpr const char IPFMT_USAGE[] =
    "ipfmt <print option> <addr> <netmask>\n"
    "ipfmt <print option> <addr/cidr>\n"
    "\n"
    "print options:\n"
    "        b  : broadcast\n"
    "        n  : network\n"
    "        c  : cidr\n"
    "        N  : netmask\n"
    "\n";

// A prefix of 0 is answered separately because shifting a 32-bit value by 32 is undefined in C++.
// For 24 the shift is 8, which gives 0xFFFFFF00.
uint32_t prefix_mask(int bits) { return bits <= 0 ? 0 : ~uint32_t(0) << (32 - bits); }

// The address of an interface with the length of its netmask, "192.168.1.1/24"; "" when the
// interface does not exist or has no IPv4 address.
std::string get_ipfrominterface(const char *ifname) {
    std::string address = getifaddr(ifname), netmask = getifnetmask(ifname);
    if (address.empty() || netmask.empty()) return {};
    return strformat("%s/%d", address.c_str(), netmask_bits(netmask));
}

}  // namespace

bool inet_cidr_to_addr(std::string_view cidr, uint32_t &address, uint32_t &netmask) {
    size_t slash = cidr.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view bits = cidr.substr(slash + 1);
    // The address is parsed first, so it may already be written when the prefix is then rejected;
    // callers use the two outputs only after true. The length limit also turns away padded
    // prefixes such as "024".
    if (!parse_ipv4(cidr.substr(0, slash), address) || bits.size() > 2 ||
        !sv_valid_range(bits, 0, 32))
        return false;
    // atoi needs a terminated string, which a string_view does not promise, hence the copy.
    netmask = prefix_mask(std::atoi(std::string(bits).c_str()));
    return true;
}

// Three arguments mean the address/prefix form, four or more the address and netmask form, with
// anything past the fourth ignored. Both forms fill the same two numbers, so the options below
// need not know which was used.
int ipfmt(int argc, char **argv, FILE *out, FILE *err) {
    if (argc < 3) {
        fprintf(out, "%s\n", IPFMT_USAGE);
        return 0;
    }
    // Only the first character counts, so "network" works like "n".
    char option = argv[1][0];
    uint32_t address, netmask;
    if (argc == 3) {
        if (!inet_cidr_to_addr(argv[2], address, netmask)) {
            fputs("invalid cidr string\n", err);
            return 1;
        }
    } else {
        if (!parse_ipv4(argv[2], address)) {
            fputs("invalid address\n", err);
            return 1;
        }
        if (!parse_ipv4(argv[3], netmask)) {
            fputs("invalid netmask\n", err);
            return 1;
        }
    }
    uint32_t network = address & netmask;
    switch (option) {
    case 'n': fprintf(out, "%s\n", ipv4_text(network).c_str()); break;
    case 'b': fprintf(out, "%s\n", ipv4_text(network | ~netmask).c_str()); break;
    case 'N': fprintf(out, "%s\n", ipv4_text(netmask).c_str()); break;
    case 'c':
        // Prints the address as given, host bits included, not the network.
        fprintf(out, "%s/%d\n", ipv4_text(address).c_str(), netmask_bits(ipv4_text(netmask)));
        break;
    default: fprintf(err, "invalid option\n%s", IPFMT_USAGE); break;
    }
    return 0;
}

int ipfmt_main(int argc, char **argv) { return ipfmt(argc, argv, stdout, stderr); }

int getmask_main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "%s <netmask>\n", argv[0]);
        return 1;
    }
    // No newline follows the number; the cross smoke test pins this output exactly.
    printf("%d", getmask(argv[1]));
    return 0;
}

int getipmask_main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "%s <ifname>\n", argv[0]);
        return 1;
    }
    // An interface without an address prints nothing and still returns 0, so a script has to check
    // for empty output.
    fputs(get_ipfrominterface(argv[1]).c_str(), stdout);
    return 0;
}

int gpio_main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "%s <poll | enable | disable> <pin>\n", argv[0]);
        return 1;
    }
    std::string_view verb = argv[1];
    int pin = std::atoi(argv[2]);
    if (verb == "poll") {
        int last = 0;
        // The first reading is printed whatever it is, later ones only when they differ. The loop
        // has no exit: polling lasts until the process is ended.
        for (bool first = true;; first = false) {
            int value = get_gpio(pin);
            if (first || value != last) {
                printf("%02X\n", unsigned(value));
                fflush(stdout);  // the reader is a script waiting for each change
            }
            last = value;
        }
    }
    if (verb == "init")
        get_gpio(pin);
    else if (verb == "enable")
        set_gpio(pin, 1);
    else if (verb == "disable")
        set_gpio(pin, 0);
    return 0;
}
