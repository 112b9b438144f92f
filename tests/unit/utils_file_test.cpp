// The file API against a temporary folder: whole-file writes through a rename, new files that
// never go through a link, appends, and reads that take only regular files and never block.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file.h"
#include "tests/unit/test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs the file functions on real files and looks at what is left on disk. Results are read
// through this separate reader, so a fault in the tested read_file cannot hide one in a write; the
// argument type picks the function, a path for the test's reader and a C string for the tested
// one. Links to a "victim" file show whether a write went through them. The fixture gives each
// test an empty folder and a strict umask.
std::string content(const fs::path &path) { return read_file(path); }  // the test's own reader

class FileApi : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process number keeps test programs running side by side apart; the folder is emptied
        // first in case an earlier process with the same number left one.
        dir = fs::temp_directory_path() / ("utils-file-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Under 077 a file created with mode 0644 would end up 0600, so the checks for 0644 pass
        // only if the mode is also set explicitly.
        old_umask = umask(077);  // the modes asked for are exact whatever the umask
    }
    void TearDown() override {
        // The umask belongs to the whole process and would otherwise reach later tests.
        umask(old_umask);
        fs::remove_all(dir);
    }
    // The string is a temporary, so its c_str() may be used only within the same statement.
    std::string path(const char *name) { return (dir / name).string(); }
    size_t entries() {
        // Links count as entries of their own, so a leftover temporary file or a planted link
        // raises the number.
        return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    fs::path dir;
    mode_t old_umask = 0;
};

TEST_F(FileApi, WholeFileThroughRename) {
    std::string target = path("dnsmasq.conf");
    EXPECT_EQ(write_file(target.c_str(), "first\n", 0644), 0);
    EXPECT_EQ(content(target), "first\n");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
    // The replaced file takes the mode now asked for and does not inherit 0644 from the old one.
    EXPECT_EQ(write_file(target.c_str(), "secret\n", 0600, FILE_SYNC), 0);
    EXPECT_EQ(content(target), "secret\n");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));

    // A link at the target is replaced, not written through; one planted at the first
    // temporary name is passed over.
    std::ofstream(dir / "victim") << "keep";
    fs::create_symlink(dir / "victim", dir / "linked.conf");
    // For process 1234 this is linked.conf.1234.0. The name has to match the form write_file uses,
    // or the plant is never met.
    fs::create_symlink(dir / "victim", path("linked.conf") + "." + std::to_string(getpid()) + ".0");
    EXPECT_EQ(write_file(path("linked.conf").c_str(), "new", 0600), 0);
    EXPECT_FALSE(fs::is_symlink(dir / "linked.conf"));
    EXPECT_EQ(content(dir / "linked.conf"), "new");
    EXPECT_EQ(content(dir / "victim"), "keep");

    EXPECT_EQ(write_file(path("empty").c_str(), "", 0600), 0);
    EXPECT_EQ(content(dir / "empty"), "");
    // A missing parent folder is an error; it is not created.
    EXPECT_NE(write_file(path("no/such/folder").c_str(), "x", 0600), 0);
    // The five are dnsmasq.conf, linked.conf, empty, victim and the planted link.
    EXPECT_EQ(entries(), 5u) << "no temporary file left behind";  // with victim and the plant
}

TEST_F(FileApi, NewFilesReplaceWhateverIsAtTheName) {
    std::ofstream(dir / "victim") << "keep";
    fs::create_symlink(dir / "victim", dir / ".rc_firewall");
    EXPECT_EQ(write_new_file(path(".rc_firewall").c_str(), "#!/bin/sh\n", 0700), 0);
    EXPECT_FALSE(fs::is_symlink(dir / ".rc_firewall")) << "the planted link is gone, not followed";
    EXPECT_EQ(content(dir / ".rc_firewall"), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(dir / ".rc_firewall").permissions(), fs::perms(0700));
    EXPECT_EQ(content(dir / "victim"), "keep");

    // The second call meets a regular file with mode 0700. Opening an existing file ignores the
    // mode argument, so the 0600 below shows that the mode is applied anew.
    EXPECT_EQ(write_new_file(path(".rc_firewall").c_str(), "", 0600), 0) << "an older file of ours";
    EXPECT_EQ(content(dir / ".rc_firewall"), "");
    EXPECT_EQ(fs::status(dir / ".rc_firewall").permissions(), fs::perms(0600));
    EXPECT_NE(write_new_file(path("no/such/folder").c_str(), "x", 0600), 0);
}

TEST_F(FileApi, AppendsCreateButNeverFollowALink) {
    EXPECT_EQ(append_file(path("hosts").c_str(), "127.0.0.1\tlocalhost\n", 0644), 0);
    EXPECT_EQ(append_file(path("hosts").c_str(), "10.0.0.1\trouter\n", 0600), 0);
    EXPECT_EQ(content(dir / "hosts"), "127.0.0.1\tlocalhost\n10.0.0.1\trouter\n");
    EXPECT_EQ(fs::status(dir / "hosts").permissions(), fs::perms(0644))
        << "the mode of a new file only";

    std::ofstream(dir / "victim") << "keep";
    fs::create_symlink(dir / "victim", dir / "link");
    // The append must fail outright, since following the link would add to a file the caller did
    // not name.
    EXPECT_NE(append_file(path("link").c_str(), "x"), 0);
    EXPECT_EQ(content(dir / "victim"), "keep");
}

TEST_F(FileApi, ReadsRegularFilesOnlyAndNeverBlock) {
    std::ofstream(dir / "file") << "text\n";
    fs::create_symlink(dir / "file", dir / "link");
    // Opening a FIFO for reading normally waits for a writer, so a reader without protection would
    // hang this test instead of failing it.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);

    EXPECT_EQ(read_file(path("file").c_str()), "text\n");
    EXPECT_EQ(read_file(path("link").c_str()), "text\n") << "links are followed unless asked";
    EXPECT_EQ(read_file(path("link").c_str(), FILE_NOFOLLOW), std::nullopt);
    // Asking for an owned file also refuses a link, even one whose target belongs to this user.
    EXPECT_EQ(read_file(path("link").c_str(), FILE_OWNED), std::nullopt);
    EXPECT_EQ(read_file(path("fifo").c_str()), std::nullopt)
        << "a FIFO with no writer: refused at once";
    EXPECT_EQ(read_file(dir.c_str()), std::nullopt);
    EXPECT_EQ(read_file(path("none").c_str()), std::nullopt);
    EXPECT_EQ(read_file(path("file").c_str(), FILE_OWNED), "text\n");
    // Giving a file to another user takes root, so this part is skipped for ordinary users.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path("file").c_str(), 1, 1), 0);
        EXPECT_EQ(read_file(path("file").c_str(), FILE_OWNED), std::nullopt)
            << "another user's file";
        EXPECT_EQ(read_file(path("file").c_str()), "text\n");
    }
    // Kernel files say they are empty and still have content.
    std::optional<std::string> status = read_file("/proc/self/status");
    // A reader that trusted the reported size of 0 would return empty text. The assertion also
    // keeps the next line from using an empty optional.
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST_F(FileApi, FoldersModesLinksAndRemoval) {
    EXPECT_EQ(make_dir(path("ppp").c_str(), 0750), 0);
    // With the fixture's umask a bare mkdir would leave 0700, so the mode must be set separately.
    EXPECT_EQ(fs::status(dir / "ppp").permissions(), fs::perms(0750));
    // An existing folder counts as a failure, so a caller that accepts one has to allow for a
    // result other than 0.
    EXPECT_NE(make_dir(path("ppp").c_str(), 0700), 0);
    EXPECT_EQ(fs::status(dir / "ppp").permissions(), fs::perms(0750))
        << "an existing folder is left alone";
    // The target comes first, then the name of the link. The target is stored as plain text and
    // need not exist, and read_symlink returns that text without following it.
    EXPECT_EQ(make_symlink("/sbin/rc", path("udhcpc.script").c_str()), 0);
    EXPECT_EQ(fs::read_symlink(dir / "udhcpc.script"), "/sbin/rc");
    std::ofstream(dir / "script") << "x";
    EXPECT_EQ(change_mode(path("script").c_str(), 0700), 0);
    EXPECT_EQ(fs::status(dir / "script").permissions(), fs::perms(0700));
    EXPECT_EQ(remove_file(path("script").c_str()), 0);
    // Removing a file that is already gone is reported as a failure, not as done.
    EXPECT_NE(remove_file(path("script").c_str()), 0);
    EXPECT_FALSE(fs::exists(dir / "script"));
}

}  // namespace
