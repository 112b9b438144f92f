// Settings store: each test runs on a store of its own in a temporary folder.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/nvram.h"
#include "platform/utils.h"
#include "tests/unit/test_support.h"

namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link is described itself and not its target. The mask keeps the
// permission, set-id and sticky bits. A path that cannot be examined gives 0, which fails the
// comparisons with 0600 and 0700.
mode_t mode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs body in a forked child; returns its exit status (body's result), or -1 when it died.
template <typename F>
int in_child(F body) {
    // The child works on a copy of this process's memory, so an EXPECT inside body would not be
    // counted here. Results have to travel back as the exit status, which keeps only the low 8
    // bits: body should return 0 to 255.
    pid_t pid = fork();
    // _exit skips exit handlers and static destructors, so the child neither runs the rest of the
    // test program's shutdown nor closes the store handle it holds.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Fixture for the store tests. Its two folders model the hardware: one stands for memory that a
// power cycle wipes, the other for flash that keeps the committed copy. Tests change the store
// through the nvram calls, then use reboot() to see what only flash preserved, and getall() to
// compare the complete contents byte for byte.
class NvramTest : public TempStore {
  protected:
    // The base SetUp has to come first, because the paths are derived from dir as it stands
    // afterwards.
    void SetUp() override {
        TempStore::SetUp();
        root_ = dir.string();
        vol_ = root_ + "/volatile";
        flash_ = root_ + "/flash";
    }
    // Power cycle: the volatile store is lost, the next access loads the flash copy.
    void reboot() {
        // The handle is dropped before the folder goes, so the next access has to open the store
        // anew and does not go on using the deleted files. The flash folder is left alone, and
        // remove_all accepts a folder that does not exist.
        nvram_close();
        fs::remove_all(vol_);
    }
    // Returns the whole listing: name=value entries, each ended by a NUL, then one more NUL. The
    // buffer has exactly nvram_size() bytes, so the expected 0 also proves that this size is
    // enough. The 'x' filling makes a byte that was not written show up in a comparison.
    std::string getall() {
        std::string buf(static_cast<size_t>(nvram_size()), 'x');
        EXPECT_EQ(nvram_getall(buf.data(), static_cast<int>(buf.size())), 0);
        return buf;
    }

    // vol_ holds the live data (data.mdb); flash_ holds the committed copy under the name
    // settings, and during a commit its temporary settings.new.
    std::string root_, vol_, flash_;
};

// Pins the difference between a name that is absent and one set to "". nvram_get tells them apart
// (null against ""), as does nvram_exists; nvram_safe_get and nvram_empty treat both alike.
TEST_F(NvramTest, SetGetUnsetAndEmptyIsNotAbsent) {
    EXPECT_EQ(nvram_get("a"), nullptr);
    EXPECT_STREQ(nvram_safe_get("a"), "");
    EXPECT_FALSE(nvram_exists("a"));
    EXPECT_TRUE(nvram_empty("a"));
    EXPECT_EQ(nvram_unset("a"), 0);  // absent: still a success
    EXPECT_EQ(nvram_safe_unset("a"), 0);

    ASSERT_EQ(nvram_set("a", "1"), 0);
    EXPECT_STREQ(nvram_get("a"), "1");
    EXPECT_FALSE(nvram_empty("a"));
    ASSERT_EQ(nvram_set("a", "two"), 0);
    EXPECT_STREQ(nvram_safe_get("a"), "two");

    ASSERT_EQ(nvram_set("e", ""), 0);
    ASSERT_NE(nvram_get("e"), nullptr);
    EXPECT_STREQ(nvram_get("e"), "");
    EXPECT_TRUE(nvram_exists("e"));
    EXPECT_TRUE(nvram_empty("e"));
    EXPECT_STREQ(nvram_default_get("e", "planted"), "");  // "" is a value: nothing planted
    EXPECT_STREQ(nvram_get("e"), "");

    EXPECT_EQ(nvram_unset("a"), 0);
    EXPECT_EQ(nvram_get("a"), nullptr);
    EXPECT_TRUE(nvram_exists("e"));

    nvram_clear();
    EXPECT_FALSE(nvram_exists("e"));
    // An empty store lists as a single NUL, the terminator with no entries before it. Other tests
    // use the same one-byte string to recognise an empty store.
    EXPECT_EQ(getall(), std::string(1, '\0'));
}

// A name must have 1 to 511 bytes and contain neither '=' nor NUL, and a value may not contain
// NUL. Those two characters separate names, values and entries in the listing, so accepting them
// would make it ambiguous.
TEST_F(NvramTest, RefusesBadNamesAndValues) {
    const std::string long_name(512, 'n');
    // The explicit length 3 keeps the embedded NUL in the view; built from the literal alone it
    // would end after "a" and test a valid name.
    for (std::string_view name : {std::string_view(""), std::string_view("a=b"),
                                  std::string_view("a\0b", 3), std::string_view(long_name)}) {
        EXPECT_EQ(nvram_set(name, "v"), -1) << name.size();
        EXPECT_EQ(nvram_get(name), nullptr);
    }
    EXPECT_EQ(nvram_set("ok", std::string_view("a\0b", 3)), -1);
    // 511 is the longest accepted name, one byte below the refused long_name.
    EXPECT_EQ(nvram_set(std::string(511, 'n'), "v"), 0);
    EXPECT_STREQ(nvram_get(std::string(511, 'n')), "v");
    EXPECT_FALSE(nvram_exists("ok"));
}

// The default getters write their default into the store when the name is absent, so the first
// default wins: after 42 was planted, asking with 7 still gives 42. In the n forms the default
// comes first, followed by the format and its arguments that build the name.
TEST_F(NvramTest, DefaultGetPlantsOnlyWhenAbsent) {
    EXPECT_STREQ(nvram_default_get("d", "first"), "first");
    EXPECT_STREQ(nvram_get("d"), "first");
    EXPECT_STREQ(nvram_default_get("d", "second"), "first");

    EXPECT_EQ(nvram_default_geti("n", 42), 42);
    EXPECT_STREQ(nvram_get("n"), "42");
    EXPECT_EQ(nvram_default_geti("n", 7), 42);
    EXPECT_STREQ(nvram_default_nget("x", "wl%d_%s", 0, "mode"), "x");
    EXPECT_STREQ(nvram_get("wl0_mode"), "x");
    EXPECT_EQ(nvram_default_ngeti(5, "port%dvlans", 1), 5);
    EXPECT_STREQ(nvram_get("port1vlans"), "5");
}

// Reads take leading blanks, a sign and digits, stop at the first other character, give 0 when
// there is no number, and clamp to the int range: "12abc" gives 12, "99999999999" gives INT_MAX.
TEST_F(NvramTest, IntegerFormsReadLikeAtoi) {
    struct Case {
        const char *value;  // null: absent
        int expect;
    };
    const Case cases[] = {
        {"", 0},
        {"0", 0},
        {"12", 12},
        {"-3", -3},
        {" 7", 7},
        {"12abc", 12},
        {"abc", 0},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
        {nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        // The cases share one name, so the absent case has to remove what the case before it
        // stored.
        if (c.value)
            ASSERT_EQ(nvram_set("i", c.value), 0);
        else
            nvram_unset("i");
        EXPECT_EQ(nvram_geti("i"), c.expect);
        EXPECT_EQ(nvram_ngeti("%c", 'i'), c.expect);
        // Needs a number that differs from the expected one; adding 1 to INT_MAX would overflow,
        // so that case uses 0.
        const int other = c.expect == INT_MAX ? 0 : c.expect + 1;
        // An absent name compares as 0 here, unlike the string compare, where absent does not
        // match "".
        EXPECT_TRUE(nvram_matchi("i", c.expect));
        EXPECT_FALSE(nvram_invmatchi("i", c.expect));
        EXPECT_FALSE(nvram_matchi("i", other));
        EXPECT_TRUE(nvram_invmatchi("i", other));
        // The default stands in only for an absent name.
        EXPECT_TRUE(nvram_default_matchi("i", c.value ? c.expect : 9, 9));
        EXPECT_TRUE(nvram_default_nmatchi(c.value ? c.expect : 9, 9, "%s", "i"));
    }
    // Relies on the absent case being the last in the table: the name was unset there, and only
    // the default compares could have brought it back.
    EXPECT_FALSE(nvram_exists("i")) << "default_matchi must not plant";
    ASSERT_EQ(nvram_seti("s", -17), 0);
    EXPECT_STREQ(nvram_get("s"), "-17");
    ASSERT_EQ(nvram_nseti(3, "wan%d_%s", 1, "mtu"), 0);
    EXPECT_STREQ(nvram_nget("wan%d_mtu", 1), "3");
}

// String compares are exact, with no prefix match and no trimming. An absent name equals no
// string, not even "", so nvram_invmatch is true for it. The default forms put the default in
// place of an absent name only: "empty" holds "" and therefore does not match "def".
TEST_F(NvramTest, StringCompares) {
    ASSERT_EQ(nvram_set("wan_proto", "dhcp"), 0);
    ASSERT_EQ(nvram_set("empty", ""), 0);
    ASSERT_EQ(nvram_set("wl0_ssid", "home"), 0);

    EXPECT_TRUE(nvram_match("wan_proto", "dhcp"));
    EXPECT_FALSE(nvram_match("wan_proto", "dhc"));
    EXPECT_FALSE(nvram_match("wan_proto", "dhcp "));
    EXPECT_TRUE(nvram_invmatch("wan_proto", "static"));
    EXPECT_FALSE(nvram_invmatch("wan_proto", "dhcp"));
    EXPECT_TRUE(nvram_match("empty", ""));
    EXPECT_FALSE(nvram_match("absent", ""));  // absent is not ""
    EXPECT_TRUE(nvram_invmatch("absent", ""));
    EXPECT_TRUE(nvram_nmatch("home", "wl%d_ssid", 0));
    EXPECT_FALSE(nvram_nmatch("home", "wl%d_ssid", 1));
    // The arguments are the name and then the prefix, joined with an underscore: "ssid" and "wl0"
    // read wl0_ssid. An absent result reads as "".
    EXPECT_STREQ(nvram_prefix_get("ssid", "wl0"), "home");
    EXPECT_STREQ(nvram_prefix_get("ssid", "wl1"), "");

    EXPECT_TRUE(nvram_default_match("absent", "def", "def"));
    EXPECT_FALSE(nvram_default_match("absent", "other", "def"));
    EXPECT_TRUE(nvram_default_match("empty", "", "def"));
    EXPECT_FALSE(nvram_default_match("empty", "def", "def"));
    EXPECT_TRUE(nvram_default_match("wan_proto", "dhcp", "static"));
    EXPECT_FALSE(nvram_exists("absent"));
}

// A word counts only when it stands between blanks or the ends of the value, so "ps" is not found
// in "psk psk2 wep" and "psk" is not found in "psk2". Extra blanks are skipped, and an empty word
// or one with a blank in it is not found in these values.
TEST_F(NvramTest, NvhasFindsWholeWords) {
    struct Case {
        const char *value;  // null: absent
        const char *word;
        bool has;
    };
    const Case cases[] = {
        {"psk psk2 wep", "psk", true}, {"psk psk2 wep", "psk2", true},
        {"psk psk2 wep", "wep", true}, {"psk psk2 wep", "ps", false},
        {"psk2", "psk", false},        {"  psk   wep  ", "wep", true},
        {"psk", "psk wep", false},     {"", "psk", false},
        {nullptr, "psk", false},       {"psk", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "(absent)") + " / " + c.word);
        if (c.value)
            ASSERT_EQ(nvram_set("akm", c.value), 0);
        else
            nvram_unset("akm");
        // Only zero or non-zero matters in the result, so it is reduced to a bool before the
        // comparison.
        EXPECT_EQ(nvhas("akm", c.word) != 0, c.has);
    }
}

// Values have to come back byte for byte, first from the live store and then from flash. The set
// covers what a text format could spoil: '=', line breaks, quotes, a backslash, bytes above 0x7f,
// an empty value and one of 200000 bytes.
TEST_F(NvramTest, ValuesRoundTripThroughGetallAndFlash) {
    // The blank after \xff ends the hex escape; without it the letters "caf" would be read as
    // further hex digits.
    const std::string high = "\x80\xfe\xff caf\xc3\xa9";
    const std::string big(200000, 'k');
    // The expected listing is built by walking this vector, so a new entry has to be put at its
    // sorted place or the comparison with getall() fails.
    const std::vector<std::pair<std::string, std::string>> values = {
        // sorted by name
        {"a_eq", "x=y=z"}, {"b_script", "#!/bin/sh\necho \"a=b\" 'c'\n\ttab\r\n"},
        {"c_high", high},  {"d_empty", ""},
        {"e_big", big},    {"f_pem", "-----BEGIN KEY-----\nMIIB\\n+/=\n-----END KEY-----\n"},
    };
    for (auto &[n, v] : values) ASSERT_EQ(nvram_set(n, v), 0);

    std::string expect;
    for (auto &[n, v] : values) {
        EXPECT_TRUE(nvram_safe_get(n) == v) << n;  // (no dump of the big value on failure)
        // Only the first '=' separates name and value: a_eq is listed as a_eq=x=y=z, and the rest
        // belongs to the value.
        expect += n + "=" + v + '\0';
    }
    expect += '\0';
    EXPECT_EQ(nvram_size(), static_cast<int>(expect.size()));
    EXPECT_TRUE(getall() == expect);

    ASSERT_EQ(nvram_commit(), 0);
    reboot();
    for (auto &[n, v] : values) EXPECT_TRUE(nvram_safe_get(n) == v) << n;
    EXPECT_TRUE(getall() == expect);
}

// Entries are ordered by byte value, whatever the order they were set in: "Z" comes before "a",
// and "lan_ipaddr" before "lan_ipaddr_1", which it begins.
TEST_F(NvramTest, GetallSortsAndRefusesShortBuffers) {
    for (const char *n : {"wan_proto", "lan_ipaddr", "a", "Z", "lan_ipaddr_1"})
        ASSERT_EQ(nvram_set(n, n), 0);
    std::string expect;
    for (const char *n : {"Z", "a", "lan_ipaddr", "lan_ipaddr_1"})
        expect += std::string(n) + "=" + n + '\0';
    const size_t all_but_last = expect.size();
    expect += std::string("wan_proto=wan_proto") + '\0' + '\0';
    EXPECT_EQ(getall(), expect);
    // One byte short: the last entry is left out and the buffer still ends with an empty entry.
    std::string buf(expect.size() - 1, 'x');
    EXPECT_EQ(nvram_getall(buf.data(), static_cast<int>(buf.size())), -1);
    EXPECT_EQ(buf.substr(0, all_but_last + 1), expect.substr(0, all_but_last) + '\0');
    // A null buffer is refused whatever size is claimed for it.
    EXPECT_EQ(nvram_getall(nullptr, 100), -1);
}

// Callers may keep a returned pointer across later sets, an unset and even nvram_close. It is a
// snapshot, not a live view: one still reads "one" after the name was set to "two".
TEST_F(NvramTest, ReturnedStringsStayValid) {
    ASSERT_EQ(nvram_set("k", "one"), 0);
    const char *one = nvram_get("k");
    ASSERT_EQ(nvram_set("k", "two"), 0);
    const char *two = nvram_get("k");
    // A thousand more writes give the store every chance to reuse or move the memory behind the
    // two pointers.
    for (int i = 0; i < 1000; i++) nvram_set("filler" + std::to_string(i), std::string(100, 'f'));
    nvram_unset("k");
    nvram_close();
    EXPECT_STREQ(one, "one");
    EXPECT_STREQ(two, "two");
    // The same text read again is the same string: repeated reads do not pile up copies.
    ASSERT_EQ(nvram_set("k", "one"), 0);
    EXPECT_EQ(nvram_get("k"), one);
    // Sharing goes by text and not by name: both fillers hold the same 100 letters, so their
    // pointers are equal.
    EXPECT_EQ(nvram_get("filler1"), nvram_get("filler999"));
}

// Descriptors of this process open on the file.
int open_count(const std::string &file) {
    int n = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor may close while the folder is being listed. The error_code form then yields
        // an empty path, which matches no file, where the other form would throw.
        if (fs::read_symlink(e.path(), ec) == file) n++;
    }
    return n;
}

TEST_F(NvramTest, WritesAreSeenByOtherProcessesBeforeACommit) {
    ASSERT_EQ(nvram_set("from_parent", "p"), 0);  // the child inherits an open handle
    const std::string data = vol_ + "/data.mdb";
    // The body returns a different number for each step that can fail, so the reported status
    // names the step; 0 means that all of them passed.
    EXPECT_EQ(in_child([&] {
                  // Counted before the child's first access, so it holds only what fork passed on.
                  // The count has to grow after the read, which shows that the child does not work
                  // through its parent's handle.
                  int inherited = open_count(data);
                  if (!nvram_match("from_parent", "p")) return 1;
                  if (open_count(data) <= inherited) return 3;  // the child opened its own handle
                  return nvram_set("from_child", "c\nline") == 0 ? 0 : 2;
              }),
              0);
    EXPECT_STREQ(nvram_get("from_child"), "c\nline");
    // Sharing between processes goes through the volatile store alone; nothing reaches flash
    // without a commit.
    EXPECT_FALSE(fs::exists(flash_ + "/settings"));
    // The parent's handle still works after the child used and dropped its own.
    EXPECT_EQ(nvram_set("after", "1"), 0);
    EXPECT_STREQ(nvram_get("after"), "1");
}

// A reboot returns exactly to the last commit, in both directions: a setting made afterwards
// disappears, and one unset afterwards comes back, here with its empty value.
TEST_F(NvramTest, OnlyCommittedSettingsSurviveAReboot) {
    ASSERT_EQ(nvram_set("lost", "1"), 0);
    reboot();
    EXPECT_FALSE(nvram_exists("lost"));

    ASSERT_EQ(nvram_set("kept", "1"), 0);
    ASSERT_EQ(nvram_set("kept_empty", ""), 0);
    ASSERT_EQ(nvram_commit(), 0);
    ASSERT_EQ(nvram_set("after_commit", "1"), 0);
    ASSERT_EQ(nvram_unset("kept_empty"), 0);
    reboot();
    EXPECT_STREQ(nvram_get("kept"), "1");
    EXPECT_STREQ(nvram_get("kept_empty"), "");
    EXPECT_FALSE(nvram_exists("after_commit"));

    // A second open of the same volatile store does not load the copy again.
    ASSERT_EQ(nvram_set("kept", "changed"), 0);
    // Closing is not a reboot: the volatile folder is still there, so the uncommitted "changed"
    // has to win over the "1" in flash.
    nvram_close();
    EXPECT_STREQ(nvram_get("kept"), "changed");
}

// Collects the log lines for the tests that check them. It lives outside the fixture because the
// sink is a plain function and has no access to a test object, so tests clear it before the step
// they examine.
std::string store_log;
// Adds one line as "tag: text", which is why the expected logs start with "nvram: ".
void capture_log(const char *tag, const char *line) {
    store_log += std::string(tag) + ": " + line + "\n";
}

// Replaces the whole content of the file. The function returns void because ASSERT_NE leaves by a
// plain return; a failure there ends this helper but not the calling test.
void write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Each round plants a damaged copy, boots, and expects three things: an empty store with the
// failed flag set, one log line, and the damaged bytes kept under a numbered name. The commit at
// the end of a round puts a good copy back in place, which the next round overwrites.
TEST_F(NvramTest, DamagedCopyIsKeptAsideBeforeAnythingIsCommitted) {
    qx_log_sink(capture_log);
    ASSERT_EQ(nvram_set("a", "1"), 0);
    ASSERT_EQ(nvram_set("b", "2"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    const std::string copy = flash_ + "/settings";
    const std::string good = read_file(copy);
    ASSERT_FALSE(good.empty());

    std::string flipped = good;
    // The offset 2 skips "a=", so the stored value 1 becomes 9 while the length stays the same.
    // The change can be noticed only by checking the content.
    flipped[good.find("a=1") + 2] = '9';
    // An empty file counts as damage too, not as a flash without a copy. The two cuts and the lost
    // first bytes cover both ends and the middle.
    const std::pair<const char *, std::string> damages[] = {
        {"flipped byte", flipped},
        {"cut short", good.substr(0, good.size() - 5)},
        {"cut in the body", good.substr(0, good.size() / 2)},
        {"empty", ""},
        {"no header", good.substr(3)},
    };
    int n = 0;
    for (const auto &[what, text] : damages) {
        SCOPED_TRACE(what);
        write_file(copy, text);
        store_log.clear();
        reboot();
        // This is the first access since the reboot, so it triggers the load that sets the flag
        // and writes the log line checked below.
        EXPECT_EQ(getall(), std::string(1, '\0'));
        EXPECT_TRUE(nvram_failed()) << "its reads answered \"absent\" for settings the user had";
        // The number goes up with each damage, from settings.damaged-1 to settings.damaged-5, so a
        // new one does not take the name of an old one.
        const std::string aside = flash_ + "/settings.damaged-" + std::to_string(++n);
        EXPECT_EQ(store_log, "nvram: " + copy + " is damaged, kept as " + aside +
                                 "; starting with an empty store\n");
        // The factory restore that follows commits: the damaged copy is still there, whole.
        ASSERT_EQ(nvram_set("router_name", "router"), 0);
        ASSERT_EQ(nvram_commit(), 0);
        EXPECT_TRUE(read_file(aside) == text);
        EXPECT_EQ(mode_of(aside), 0600u);
    }
    // The sink is global, so it is reset before later tests run.
    qx_log_sink(nullptr);
    // No later damage replaced an earlier one.
    for (int i = 0; i < n; i++) {
        const std::string aside = flash_ + "/settings.damaged-" + std::to_string(i + 1);
        EXPECT_TRUE(read_file(aside) == damages[i].second) << aside;
    }
    reboot();
    EXPECT_STREQ(nvram_get("router_name"), "router");
    // The flag describes the latest load: it is clear again after a boot that read a good copy.
    EXPECT_FALSE(nvram_failed());
}

// Whatever lies where the copy belongs, when it cannot be read, stays as it is: the store starts
// empty (the boot goes on with factory values) and nothing is committed over it until the next
// boot, which tries again.
TEST_F(NvramTest, UnreadableCopyIsLeftAloneAndNeverCommittedOver) {
    ASSERT_EQ(nvram_set("a", "1"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    const std::string copy = flash_ + "/settings";
    const std::string real = root_ + "/real-copy";
    // Moves the good copy away so that its place is free for the planted objects; the link case
    // points back to it here.
    ASSERT_EQ(rename(copy.c_str(), real.c_str()), 0);
    const std::string good = read_file(real);
    struct Case {
        const char *what, *reason;
        // Puts the obstacle at copy and returns 0 on success, like the system calls it wraps. The
        // lambdas capture nothing, so they convert to this function pointer.
        int (*plant)(const std::string &copy, const std::string &real);
    };
    // The link leads to an intact copy and is still refused: what counts is the object at the
    // path, not what it points to. Opening a FIFO for reading normally waits for a writer, so a
    // load that did this would hang the test.
    const Case cases[] = {
        {"a link to the real copy", "a symbolic link",
         [](const std::string &c, const std::string &r) { return symlink(r.c_str(), c.c_str()); }},
        {"a directory", "a directory",
         [](const std::string &c, const std::string &) { return mkdir(c.c_str(), 0700); }},
        {"a FIFO", "not a regular file",
         [](const std::string &c, const std::string &) { return mkfifo(c.c_str(), 0600); }},
    };
    qx_log_sink(capture_log);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.plant(copy, real), 0);
        // lstat records the planted object itself. The same inode and mode afterwards show that it
        // was neither replaced nor had its permissions changed.
        struct stat before {};
        ASSERT_EQ(lstat(copy.c_str(), &before), 0);
        store_log.clear();
        reboot();
        EXPECT_EQ(getall(), std::string(1, '\0'));
        EXPECT_TRUE(nvram_failed());
        ASSERT_EQ(nvram_set("router_name", "router"), 0);
        EXPECT_EQ(nvram_commit(), -1);
        // The child also gets a refusal, so the hold is not just a flag in the process that loaded
        // the store. Its log line lands in its own copy of store_log, which is why the text
        // expected below has only one "not committing" line.
        EXPECT_EQ(in_child([] { return nvram_commit() == 0 ? 1 : 0; }), 0)
            << "held for every process";
        EXPECT_EQ(store_log, "nvram: cannot read " + copy + " (" + c.reason +
                                 "): starting with an empty store; nothing is committed over it "
                                 "until the "
                                 "next boot\nnvram: not committing over " +
                                 copy + ": it could not be loaded at boot\n");
        struct stat after {};
        ASSERT_EQ(lstat(copy.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(read_file(real), good);
        // Clears the place for the next round; for the link this removes the link and leaves the
        // real copy.
        fs::remove(copy);
    }
    qx_log_sink(nullptr);
    // Mended by hand: the next boot loads the copy and commits again.
    ASSERT_EQ(rename(real.c_str(), copy.c_str()), 0);
    reboot();
    EXPECT_STREQ(nvram_get("a"), "1");
    EXPECT_FALSE(nvram_failed());
    ASSERT_EQ(nvram_set("b", "2"), 0);
    EXPECT_EQ(nvram_commit(), 0);
}

// The volatile store's data file removed or emptied while its ready marker stays: the store is
// loaded again from flash (with a log line), and a process that still maps the lost file commits
// nothing over the good copy.
TEST_F(NvramTest, LostVolatileStoreIsLoadedAgainFromFlash) {
    const std::string data = vol_ + "/data.mdb";
    const std::pair<const char *, void (*)(const std::string &)> losses[] = {
        {"data file removed", [](const std::string &f) { ASSERT_EQ(unlink(f.c_str()), 0); }},
        {"data file emptied", [](const std::string &f) { ASSERT_EQ(truncate(f.c_str(), 0), 0); }},
    };
    const std::string lost_log = "nvram: the store in " + vol_ + " lost its data: loading " +
                                 flash_ + "/settings again\n";
    qx_log_sink(capture_log);
    for (const auto &[what, lose] : losses) {
        SCOPED_TRACE(what);
        // The second round starts from the flash copy left by the first, which holds "after".
        // Clearing it keeps the exact listing checked further down the same in both rounds.
        reboot();
        nvram_clear();
        ASSERT_EQ(nvram_set("kept", "1"), 0);
        ASSERT_EQ(nvram_set("kept_empty", ""), 0);
        ASSERT_EQ(nvram_commit(), 0);
        // Set after the commit, so flash does not have it; its absence from the later listing
        // shows that the data really came from flash.
        ASSERT_EQ(nvram_set("since_commit", "x"), 0);

        // This process has the store open when it is lost.
        store_log.clear();
        lose(data);
        // The commit has to fail: writing the lost store's content would replace the good copy
        // with whatever is left.
        EXPECT_EQ(nvram_commit(), -1);
        EXPECT_TRUE(nvram_failed());
        EXPECT_STREQ(nvram_get("kept"), "1");
        // The order is part of the check: the refusal is logged first, then the reload, and each
        // only once.
        EXPECT_EQ(store_log, "nvram: the store in " + vol_ +
                                 " lost its data: not committing over " + flash_ + "/settings\n" +
                                 lost_log);

        // A process that opens it only afterwards.
        nvram_close();
        // The handle is closed before the loss this time, so the commit refusal does not appear
        // and only the reload is logged.
        store_log.clear();
        lose(data);
        EXPECT_STREQ(nvram_get("kept"), "1");
        EXPECT_TRUE(nvram_failed()) << "settings written since the commit are gone";
        EXPECT_EQ(store_log, lost_log);
        // The length 20 is needed because of the NULs inside: 7 bytes for kept=1, 12 for
        // kept_empty= and 1 for the terminator.
        EXPECT_EQ(getall(), std::string("kept=1\0kept_empty=\0\0", 20));
        EXPECT_EQ(nvram_set("after", "2"), 0);
        // The refusal does not last: once the store was loaded again, a commit succeeds and
        // survives the reboot that follows.
        EXPECT_EQ(nvram_commit(), 0);
        reboot();
        EXPECT_STREQ(nvram_get("kept"), "1");
        EXPECT_STREQ(nvram_get("after"), "2");
    }
    qx_log_sink(nullptr);
}

// A power cut at any point of a commit: before the new copy replaced the old one the boot finds
// every setting of the previous commit, after it the new ones.
TEST_F(NvramTest, PowerCutAtEveryByteOfACommitKeepsOneWholeCopy) {
    const std::pair<const char *, const char *> first[] = {
        {"a", "1"}, {"empty", ""}, {"multi", "x\ny=z"}, {"gone", "soon"}};
    for (auto &[n, v] : first) ASSERT_EQ(nvram_set(n, v), 0);
    ASSERT_EQ(nvram_commit(), 0);
    const std::string old_all = getall();
    // Applied afresh in every pass, because the reboot before it rolled the store back. It
    // changes, removes and adds a setting, so a mixture of old and new could not pass for either
    // version.
    auto change = [] {
        ASSERT_EQ(nvram_set("a", "2"), 0);
        ASSERT_EQ(nvram_unset("gone"), 0);
        ASSERT_EQ(nvram_set("new", "v"), 0);
    };
    const std::string temp = flash_ + "/settings.new";
    long at = 0;
    for (;; at++) {
        SCOPED_TRACE("cut after " + std::to_string(at) + " bytes");
        change();
        nvram_cut_commits(at);
        EXPECT_EQ(nvram_commit(), -1);
        nvram_cut_commits(NVRAM_CUT_NONE);
        // The size of the temporary file tells how far the commit got. For a copy of N bytes, a
        // cut at N still writes N and the loop goes on; a cut at N + 1 also writes only N, which
        // is less than the limit, and the loop ends.
        const auto written = static_cast<long>(fs::file_size(temp));
        reboot();
        ASSERT_EQ(getall(), old_all);
        if (written < at) break;  // the whole copy was written and the cut came before the rename
        ASSERT_EQ(written, at);
    }
    // Guards against a loop that ended after a few passes and so tested hardly any cuts.
    EXPECT_GT(at, 60);
    change();
    const std::string new_all = getall();
    // This commit also returns -1, yet the new copy is already in place. A failed commit therefore
    // does not promise that flash still holds the old settings.
    nvram_cut_commits(NVRAM_CUT_AFTER_REPLACE);
    EXPECT_EQ(nvram_commit(), -1);
    nvram_cut_commits(NVRAM_CUT_NONE);
    reboot();
    EXPECT_EQ(getall(), new_all);
    EXPECT_FALSE(nvram_failed());
}

TEST_F(NvramTest, FiftyProcessesAtBootLoseNothing) {
    ASSERT_EQ(nvram_set("committed", "yes"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    reboot();  // every child finds no volatile store: they race to load the copy

    // Serves as a starting gate: nothing is written to it, and the children wait in read until the
    // last write end is closed and they all see the end of the file.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 50; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            // A child that kept its own write end would hold the gate shut for everyone, itself
            // included.
            close(gate[1]);
            char c;
            (void)!read(gate[0], &c, 1);  // released all at once
            int bad = 0;
            // Collects a failure of any of the 20 writes. The names hold both the child's and the
            // write's number, so 1000 different settings have to be there at the end.
            for (int j = 0; j < 20; j++) bad |= nvram_nseti(j, "child%d_%d", i, j);
            _exit(bad ? 1 : 0);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    close(gate[0]);
    // Releases the children; it has to come after the last fork and before the waits, which would
    // otherwise not return.
    close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_STREQ(nvram_get("committed"), "yes");
    for (int i = 0; i < 50; i++)
        for (int j = 0; j < 20; j++) ASSERT_EQ(nvram_ngeti("child%d_%d", i, j), j) << i << "/" << j;
    EXPECT_EQ(nvram_ngeti("child%d_%d", 0, 0), 0);
    // An absent name also reads as 0, so the check above proves nothing for j = 0; this one shows
    // that the setting exists.
    EXPECT_TRUE(nvram_exists("child0_0"));
}

TEST_F(NvramTest, DeadProcessesDoNotUseUpTheStore) {
    ASSERT_EQ(nvram_set("k", "v"), 0);
    // More processes than the store has reader slots, each gone without closing its handle
    // (in_child leaves by _exit, as a killed process would).
    for (int i = 0; i < 600; i++)
        ASSERT_EQ(in_child([] { return nvram_match("k", "v") ? 0 : 1; }), 0) << i;
    // A new process can still write as well as read after all of these, and the parent, whose
    // handle stayed open throughout, sees the new value.
    EXPECT_EQ(in_child([] { return nvram_set("k", "w") == 0 && nvram_match("k", "w") ? 0 : 1; }),
              0);
    EXPECT_STREQ(nvram_get("k"), "w");
}

// In each round a child commits one version after another until it is killed at a random moment.
// The boot that follows has to find one complete version: the three markers agree and the bulk is
// intact.
TEST_F(NvramTest, KilledCommitLeavesPreviousCopyWhole) {
    // A store large enough that a commit takes a while; gen, aaa and zzz mark the version, at
    // both ends of the sorted copy.
    const std::string bulk(300, 'b');
    for (int i = 0; i < 2000; i++) ASSERT_EQ(nvram_nset(bulk.c_str(), "bulk%04d", i), 0);
    ASSERT_EQ(nvram_seti("gen", 0), 0);
    ASSERT_EQ(nvram_seti("aaa", 0), 0);
    ASSERT_EQ(nvram_seti("zzz", 0), 0);
    ASSERT_EQ(nvram_commit(), 0);

    // The fixed seed gives the same series of delays in every run, from 2000 to 41999
    // microseconds; where the kill lands still depends on the timing of the machine.
    std::mt19937 rng(12345);
    // The version that flash held after the previous round; the next child counts on from there.
    int start = 0;
    for (int round = 0; round < 8; round++) {
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(done[0]);
            for (int v = start + 1;; v++) {
                nvram_seti("aaa", v);
                nvram_seti("gen", v);
                nvram_seti("zzz", v);
                if (nvram_commit() != 0) _exit(1);
                (void)!write(done[1], &v, sizeof v);
            }
        }
        // Without this the parent would hold a write end itself, and the reading loop further down
        // would wait for an end of file that does not come.
        close(done[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // Shows that the child was still committing when it was killed; one that met a failed
        // commit would have left with status 1 instead.
        ASSERT_TRUE(WIFSIGNALED(status));
        // Starts at the old version, for a child killed before its first report; the loop then
        // keeps the last number that was sent.
        int last = start, v;
        while (read(done[0], &v, sizeof v) == sizeof v) last = v;
        close(done[0]);

        // Throws away the child's uncommitted writes, so that the checks see only what flash
        // holds.
        reboot();
        int gen = nvram_geti("gen");
        SCOPED_TRACE("round " + std::to_string(round) + " last reported " + std::to_string(last));
        // Either the last reported commit or the one killed after its rename.
        EXPECT_TRUE(gen == last || gen == last + 1) << gen;
        EXPECT_EQ(nvram_geti("aaa"), gen);
        EXPECT_EQ(nvram_geti("zzz"), gen);
        EXPECT_STREQ(nvram_get("bulk0000"), bulk.c_str());
        EXPECT_STREQ(nvram_get("bulk1999"), bulk.c_str());
        // A bulk entry takes 8 + 1 + 300 + 1 = 310 bytes, so 2000 of them take 620000. Each marker
        // adds 5 bytes and its digits, and the terminator adds 1: for version 12 the sum is 620000
        // + 15 + 6 + 1 = 620022.
        EXPECT_EQ(nvram_size(), static_cast<int>(2000 * (8 + 1 + 300 + 1) + 3 * 5 +
                                                 3 * std::to_string(gen).size() + 1));
        // Goes by what was found and not by what was reported, as the two may differ by one.
        start = gen;
    }
}

TEST_F(NvramTest, AsyncCommitReachesFlash) {
    ASSERT_EQ(nvram_set("late", "v"), 0);
    ASSERT_EQ(nvram_async_commit(), 0);
    const std::string copy = flash_ + "/settings";
    // The call may return before the copy is written, so the test polls for up to 500 times 10 ms,
    // about 5 seconds. The copy gets its final name by a rename, so once it exists it is complete.
    for (int i = 0; i < 500 && !fs::exists(copy); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(copy));
    reboot();
    EXPECT_STREQ(nvram_get("late"), "v");
}

// nvram_states answers whether a listed setting differs from what the last call with exactly the
// same list text recorded, and then records the current values. A first call has nothing to
// compare with and reports a change.
TEST_F(NvramTest, StatesReportChangesPerListText) {
    ASSERT_EQ(nvram_set("a", "1"), 0);
    EXPECT_TRUE(nvram_states("a b"));  // nothing recorded yet
    EXPECT_FALSE(nvram_states("a b"));
    EXPECT_TRUE(nvram_states("b a"));  // another text, another record
    // Even a second blank makes another text, so callers have to spell a list the same way each
    // time.
    EXPECT_TRUE(nvram_states("a  b"));

    ASSERT_EQ(nvram_set("b", ""), 0);  // absent -> "" is a change
    EXPECT_TRUE(nvram_states("a b"));
    EXPECT_FALSE(nvram_states("a b"));
    ASSERT_EQ(nvram_unset("b"), 0);  // "" -> absent too
    EXPECT_TRUE(nvram_states("a b"));
    ASSERT_EQ(nvram_set("a", "1"), 0);  // rewriting the same value is no change
    EXPECT_FALSE(nvram_states("a b"));
    // Values that concatenate alike are still told apart.
    ASSERT_EQ(nvram_set("a", "x"), 0);
    ASSERT_EQ(nvram_set("b", "y"), 0);
    EXPECT_TRUE(nvram_states("a b"));
    // Joined together, "x" and "y" give the same text as "xy" and "", so a record that merely
    // strung the values together would miss this change.
    ASSERT_EQ(nvram_set("a", "xy"), 0);
    ASSERT_EQ(nvram_set("b", ""), 0);
    EXPECT_TRUE(nvram_states("a b"));

    // Each list text has its own record: "b a" still holds the values of its last call.
    EXPECT_TRUE(nvram_states("b a"));
    EXPECT_FALSE(nvram_states("b a"));
    // Removes the record of this one text, so its next call reports a change again, while "b a"
    // keeps its own.
    nvram_delstates("a b");
    EXPECT_TRUE(nvram_states("a b"));
    EXPECT_FALSE(nvram_states("b a"));
    nvram_delstates("never recorded");

    // A one-name change check shares the record of the one-name list.
    EXPECT_TRUE(nvram_state_change("a"));
    EXPECT_FALSE(nvram_states("a"));
    ASSERT_EQ(nvram_set("a", "z"), 0);
    EXPECT_TRUE(nvram_state_change("a"));
    EXPECT_FALSE(nvram_state_change("a"));

    // An empty list follows the same rule: the first call reports a change, the second does not.
    EXPECT_TRUE(nvram_states(""));
    EXPECT_FALSE(nvram_states(""));
}

// Both texts hold the same 100 names in opposite order and have 1890 bytes each, far beyond the
// 511 allowed for a setting's name. Records that were cut short or mixed up would give wrong
// answers here.
TEST_F(NvramTest, LongListTextsKeepTheirOwnRecords) {
    std::string list_a, list_b;
    for (int i = 0; i < 100; i++) {
        list_a += "service_setting_" + std::to_string(i) + " ";
        list_b += "service_setting_" + std::to_string(99 - i) + " ";
        ASSERT_EQ(nvram_nseti(i, "service_setting_%d", i), 0);
    }
    ASSERT_GT(list_a.size(), 600u);
    EXPECT_TRUE(nvram_states(list_a));
    EXPECT_FALSE(nvram_states(list_a));
    EXPECT_TRUE(nvram_states(list_b));
    ASSERT_EQ(nvram_set("service_setting_50", "changed"), 0);
    EXPECT_TRUE(nvram_states(list_a));
    EXPECT_FALSE(nvram_states(list_a));
    nvram_delstates(list_a);
    EXPECT_TRUE(nvram_states(list_a));
    // True because service_setting_50 changed after this list was recorded; its record was not
    // touched by the calls for the other list.
    EXPECT_TRUE(nvram_states(list_b));
}

// The records live beside the settings in the volatile store: they survive nvram_close but not a
// reboot, and neither the listing nor the flash copy contains them.
TEST_F(NvramTest, StatesAreNeitherListedNorCommitted) {
    ASSERT_EQ(nvram_set("a", "1"), 0);
    EXPECT_TRUE(nvram_states("a"));
    // The length 5 keeps both NULs of the literal: three characters, the end of the entry and the
    // terminator.
    EXPECT_EQ(getall(), std::string("a=1\0\0", 5));
    ASSERT_EQ(nvram_commit(), 0);
    nvram_close();
    EXPECT_FALSE(nvram_states("a"));  // same boot: kept in the volatile store
    reboot();
    EXPECT_TRUE(nvram_states("a"));  // after a reboot every service starts once
    EXPECT_STREQ(nvram_get("a"), "1");
    nvram_clear();  // clearing the settings is a change for a recorded list
    EXPECT_TRUE(nvram_states("a"));
}

// The file writers must store the exact bytes with nothing added, create the file with mode 0600,
// and replace whatever name was at the path.
TEST_F(NvramTest, ValuesToFiles) {
    const std::string value = "line1\nline2 \"q\" \xff";
    ASSERT_EQ(nvram_set("pem", value), 0);
    struct Writer {
        const char *what;
        int (*write)(const char *path);
    };
    // The lambdas hide the differing argument order: write_nvram takes the path first, the other
    // two take the name first.
    const Writer writers[] = {
        {"writenvram", [](const char *p) { return writenvram("pem", p); }},
        {"write_nvram", [](const char *p) { return write_nvram(p, "pem"); }},
        {"nvram2file", [](const char *p) { return nvram2file("pem", p); }},
    };
    for (const Writer &w : writers) {
        SCOPED_TRACE(w.what);
        const std::string path = root_ + "/" + w.what;
        const std::string target = root_ + "/target";
        // A link planted at the path is replaced, not followed.
        {
            FILE *f = fopen(target.c_str(), "w");
            fputs("keep", f);
            fclose(f);
        }
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        ASSERT_EQ(w.write(path.c_str()), 0);
        EXPECT_EQ(read_file(path), value);
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(read_file(target), "keep");
    }
    // An absent setting is no error: it gives an empty file and a success, so the result does not
    // tell whether the setting existed. A folder that does not exist does give an error.
    EXPECT_EQ(writenvram("absent", (root_ + "/absent").c_str()), 0);
    EXPECT_TRUE(fs::exists(root_ + "/absent"));
    EXPECT_EQ(read_file(root_ + "/absent"), "");
    EXPECT_NE(writenvram("pem", (root_ + "/no/such/dir/f").c_str()), 0);

    char *text = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&text, &size);
    // Text already in the stream has to stay, as fwritenvram only adds at the current position;
    // the absent setting adds nothing.
    fputs("before:", mem);
    EXPECT_EQ(fwritenvram("pem", mem), 0);
    EXPECT_EQ(fwritenvram("absent", mem), 0);
    // The buffer and its size are valid only after a flush or close of the memory stream, and the
    // buffer then belongs to the caller.
    fclose(mem);
    EXPECT_EQ(std::string(text, size), "before:" + value);
    free(text);
}

TEST_F(NvramTest, FilesAreRootOnlyAndDescriptorsCloseOnExec) {
    auto fds = [] {
        std::set<int> out;
        DIR *d = opendir("/proc/self/fd");
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.insert(atoi(e->d_name));
        closedir(d);
        return out;
    };
    mode_t old_mask = umask(0);  // modes must not rely on the caller's umask
    // Taken before the first store access, so that only descriptors opened by the set and the
    // commit are checked below.
    std::set<int> before = fds();
    ASSERT_EQ(nvram_set("secret", "s3cr3t"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    std::set<int> after = fds();
    umask(old_mask);
    for (int fd : after) {
        int flags = fcntl(fd, F_GETFD);  // -1: the listing's own descriptor, closed since
        // Skips descriptors that were open before, which the store does not answer for, and
        // numbers that are no longer open.
        if (!before.count(fd) && flags >= 0) {
            EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd;
        }
    }

    EXPECT_EQ(mode_of(vol_), 0700u);
    EXPECT_EQ(mode_of(flash_), 0700u);
    // Walks everything in both folders, so any helper file the store leaves there has to be 0600
    // as well.
    for (const std::string &dir : {vol_, flash_})
        for (const auto &e : fs::directory_iterator(dir))
            EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
}

// Neither closing the store nor fetching the table of defaults may create files; the first read
// does, and it finds an empty store because the defaults are not copied into it.
TEST_F(NvramTest, OpensOnlyWhenUsed) {
    nvram_close();
    EXPECT_FALSE(fs::exists(vol_));
    (void)load_defaults();
    EXPECT_FALSE(fs::exists(vol_));
    // Opening plants no defaults.
    EXPECT_EQ(getall(), std::string(1, '\0'));
    EXPECT_TRUE(fs::exists(vol_));
}

// Checks the table of defaults alone, so it needs no store and no fixture. Names have to be unique
// and free of '=', values may not be null, and an entry with both fields null ends the table.
TEST(NvramDefaults, TableHoldsTheBaseSettings) {
    std::set<std::string> names;
    const nvram_tuple *table = load_defaults();
    const nvram_tuple *t = table;
    for (; t->name; t++) {
        EXPECT_TRUE(names.insert(t->name).second) << "listed twice: " << t->name;
        EXPECT_EQ(strchr(t->name, '='), nullptr) << t->name;
        ASSERT_NE(t->value, nullptr) << t->name;
    }
    EXPECT_EQ(t->value, nullptr);
    // Gives a readable text for a name that is not in the table. As that text is not empty,
    // router_name needs the second check below as well.
    auto value_of = [&](const char *name) -> std::string {
        for (const nvram_tuple *e = table; e->name; e++)
            if (!strcmp(e->name, name)) return e->value;
        return "(absent)";
    };
    EXPECT_FALSE(value_of("router_name").empty());
    EXPECT_NE(value_of("router_name"), "(absent)");
    EXPECT_EQ(value_of("nvram_ver"), "13");
    EXPECT_EQ(value_of("sv_restore_defaults"), "0");
    EXPECT_EQ(value_of("console_debug"), "0");
    EXPECT_EQ(value_of("console_loglevel"), "1");
    // Comes last, since value_of walks the table on every call.
    free_defaults(table);
}

// Calls the command's entry function directly in this process, so the command and the fixture's
// helpers work on the same store.
class NvramCommandTest : public NvramTest {
  protected:
    struct Result {
        int status;
        std::string out, err;
    };
    // Runs one command line and returns its status and both outputs. The arguments are taken by
    // value because the program name is put in front of them.
    Result run(std::vector<std::string> args) {
        args.insert(args.begin(), "nvram");
        std::vector<char *> argv;
        // These pointers lead into the strings of args, which must not change from here until the
        // command has returned. The null at the end follows the argv convention and is not part of
        // the count.
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        char *out = nullptr, *err = nullptr;
        size_t out_size = 0, err_size = 0;
        FILE *o = open_memstream(&out, &out_size), *e = open_memstream(&err, &err_size);
        int status = nvram_command(static_cast<int>(args.size()), argv.data(), o, e);
        // Closing completes the text and size of the memory streams, so it has to happen before
        // they are copied into the result.
        fclose(o);
        fclose(e);
        Result r{status, std::string(out, out_size), std::string(err, err_size)};
        free(out);
        free(err);
        return r;
    }
};

// The cases run in order on one store and build on each other: the show line needs the three sets
// before it, and the unset of b comes before the commit, so b is gone after the reboot too.
TEST_F(NvramCommandTest, Verbs) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{"set", "b=two=2"}, 0, ""},  // split at the first "="
        {{"get", "b"}, 0, "two=2\n"},
        {{"set", "a="}, 0, ""},
        {{"get", "a"}, 0, "\n"},
        {{"set", "c=x\ny"}, 0, ""},
        {{"show"}, 0, "a=\nb=two=2\nc=x\ny\n"},
        {{"get", "missing"}, 1, ""},
        {{"unset", "missing"}, 0, ""},
        {{"unset", "b"}, 0, ""},
        {{"get", "b"}, 1, ""},
        {{"commit"}, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    reboot();
    EXPECT_EQ(run({"show"}).out, "a=\nc=x\ny\n");
}

// A wrong number of arguments, an unknown verb, an empty name or a set without '=' must give
// status 1, print nothing on the normal output and leave the store alone. Extra arguments refuse
// the whole command: "set x=1 y=2" does not set x either.
TEST_F(NvramCommandTest, BadUsageChangesNothing) {
    ASSERT_EQ(nvram_set("keep", "1"), 0);
    const std::vector<std::string> cases[] = {
        {},
        {"frobnicate"},
        {"set", "novalue"},
        {"set", "=value"},
        {"set"},
        {"get"},
        {"get", ""},
        {"unset", ""},
        {"unset"},
        {"get", "keep", "extra"},
        {"set", "x=1", "y=2"},
        {"unset", "keep", "extra"},
        {"show", "extra"},
        {"commit", "now"},
    };
    for (const auto &args : cases) {
        std::string line;
        for (auto &a : args) line += a + " ";
        SCOPED_TRACE(line);
        Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // rfind with position 0 can match only at the start, so this tests that the message begins
        // with the usage line.
        EXPECT_EQ(r.err.rfind("usage: nvram", 0), 0u) << r.err;
    }
    EXPECT_EQ(getall(), std::string("keep=1\0\0", 8));
    // "commit now" was refused like the others, so no copy may have reached flash.
    EXPECT_FALSE(fs::exists(flash_ + "/settings"));
}

}  // namespace
