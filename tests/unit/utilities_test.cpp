// ipfmt: address arithmetic for shell scripts, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "system/system.h"

namespace {

// Calls ipfmt inside the test process and compares its status, standard output and error output
// exactly. Each test lists the words after the program name; run_ipfmt turns them into an argument
// vector, passes two temporary files as the streams and reads them back through drain. Usage
// requests and unknown options end with status 0, bad addresses with 1. The last test skips the
// command and checks the numbers inet_cidr_to_addr produces.
constexpr const char USAGE[] =
    "ipfmt <print option> <addr> <netmask>\n"
    "ipfmt <print option> <addr/cidr>\n"
    "\n"
    "print options:\n"
    "        b  : broadcast\n"
    "        n  : network\n"
    "        c  : cidr\n"
    "        N  : netmask\n"
    "\n";

// The two streams are kept apart so that a test can require one of them to be empty.
struct Output {
    int status;
    std::string out, err;
};

std::string drain(FILE *f) {
    std::string text;
    // ipfmt leaves the position at the end of what it wrote, and C demands a repositioning between
    // writing and reading the same stream.
    rewind(f);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // Closing also deletes the temporary file, so a stream can be drained only once.
    fclose(f);
    return text;
}

Output run_ipfmt(std::vector<std::string> args) {
    // The program name goes in before any pointer is taken, since inserting moves the strings.
    args.insert(args.begin(), "ipfmt");
    std::vector<char *> argv;
    // The pointers lead into args, this function's own copy, which must stay unchanged until ipfmt
    // returns.
    for (std::string &a : args) argv.push_back(a.data());
    // The closing null is not part of the count passed to ipfmt, which is args.size().
    argv.push_back(nullptr);
    FILE *out = tmpfile(), *err = tmpfile();
    int status = ipfmt(int(args.size()), argv.data(), out, err);
    return {status, drain(out), drain(err)};
}

TEST(Ipfmt, UsageTextIsExact) {
    // The length is pinned as a number because the other checks compare against this same constant
    // and would accept an edit made on both sides. The 1 taken off is the terminating zero.
    EXPECT_EQ(sizeof USAGE - 1, 171u);
    // No words, or an option without an address, is too little to work on. The usage then goes to
    // standard output with one extra newline, which the unknown-option case does not have.
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"n"}}) {
        Output r = run_ipfmt(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(USAGE) + "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Ipfmt, Options) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"n", "192.168.1.77", "255.255.255.0"}, "192.168.1.0\n"},
        {{"b", "192.168.1.77", "255.255.255.0"}, "192.168.1.255\n"},
        {{"N", "192.168.1.77", "255.255.255.0"}, "255.255.255.0\n"},
        {{"c", "192.168.1.77", "255.255.255.0"}, "192.168.1.77/24\n"},
        {{"b", "192.168.1.77/24"}, "192.168.1.255\n"},
        {{"N", "10.1.2.3/8"}, "255.0.0.0\n"},
        {{"n", "10.1.2.3/8"}, "10.0.0.0\n"},
        {{"c", "10.1.2.3/8"}, "10.1.2.3/8\n"},
        // The option is the first character; further words after the netmask are ignored.
        {{"network", "172.16.5.4", "255.255.240.0", "extra"}, "172.16.0.0\n"},
        // The edges of the prefix range: /0 is the whole space, /32 one host.
        {{"N", "8.8.8.8/0"}, "0.0.0.0\n"},
        {{"b", "8.8.8.8/0"}, "255.255.255.255\n"},
        {{"n", "8.8.8.8/32"}, "8.8.8.8\n"},
        {{"b", "8.8.8.8/32"}, "8.8.8.8\n"},
        {{"c", "1.2.3.4", "0.0.0.0"}, "1.2.3.4/0\n"},
    };
    for (const Case &c : cases) {
        Output r = run_ipfmt(c.args);
        EXPECT_EQ(r.status, 0) << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.err, "");
    }
}

// An empty option is treated like an unknown one. The status stays 0, so a script can notice the
// mistake only by its empty output.
TEST(Ipfmt, UnknownOptionPrintsUsageToStderrOnly) {
    for (auto args : {std::vector<std::string>{"x", "1.2.3.4", "255.0.0.0"},
                      std::vector<std::string>{"", "1.2.3.4/8"}}) {
        Output r = run_ipfmt(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("invalid option\n") + USAGE);
    }
}

TEST(Ipfmt, BadAddresses) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"n", "1.2.3.4"}, "invalid cidr string\n"},
        {{"n", "1.2.3.4/"}, "invalid cidr string\n"},
        {{"n", "1.2.3.4/33"}, "invalid cidr string\n"},
        {{"n", "1.2.3.4/-1"}, "invalid cidr string\n"},
        {{"n", "1.2.3.4/8x"}, "invalid cidr string\n"},
        {{"n", "1.2.3.4/8/8"}, "invalid cidr string\n"},
        {{"n", "1.2.3/8"}, "invalid cidr string\n"},
        {{"n", "256.2.3.4/8"}, "invalid cidr string\n"},
        {{"n", "/8"}, "invalid cidr string\n"},
        // The address is checked before the option.
        {{"x", "junk"}, "invalid cidr string\n"},
        {{"n", "1.2.3", "255.0.0.0"}, "invalid address\n"},
        {{"n", "1.2.3.4 ", "255.0.0.0"}, "invalid address\n"},
        {{"n", "", "255.0.0.0"}, "invalid address\n"},
        {{"n", "1.2.3.4", "255.0.0"}, "invalid netmask\n"},
        {{"n", "1.2.3.4", "255.0.0.0.0"}, "invalid netmask\n"},
        {{"n", "junk", "junk"}, "invalid address\n"},
    };
    // The number of words selects the message: an address alone is read as cidr text, while with a
    // netmask the address is checked first, so "junk junk" reports the address. Standard output
    // must stay empty, so a script never captures a partial result.
    for (const Case &c : cases) {
        Output r = run_ipfmt(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(r.out, "") << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
}

TEST(Ipfmt, CidrText) {
    uint32_t address = 0, mask = 0;
    ASSERT_TRUE(inet_cidr_to_addr("192.168.1.77/20", address, mask));
    EXPECT_EQ(address, 0xC0A8014Du);
    EXPECT_EQ(mask, 0xFFFFF000u);
    ASSERT_TRUE(inet_cidr_to_addr("0.0.0.0/0", address, mask));
    EXPECT_EQ(mask, 0u);
    // The prefix is checked as text, not just by value: "008" and "+8" would both convert to 8 and
    // are still refused.
    EXPECT_FALSE(inet_cidr_to_addr("1.2.3.4/008", address, mask));
    EXPECT_FALSE(inet_cidr_to_addr("1.2.3.4/+8", address, mask));
}

}  // namespace
