// reload_process signals the first daemon of a name and only that one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "framework/framework.h"
#include "platform/nvram.h"
#include "platform/utils.h"

namespace fs = std::filesystem;

namespace {

std::string logged;
void capture(const char *tag, const char *line) { logged += std::string(tag) + ": " + line + "\n"; }

TEST(ReloadProcess, HangsUpOnlyTheFirstOfTwoAndReportsNone) {
    fs::path dir = fs::temp_directory_path() / ("reload-" + std::to_string(getpid()));
    fs::create_directories(dir);
    nvram_use_dirs((dir / "volatile").c_str(), (dir / "flash").c_str());
    qx_log_sink(capture);
    const std::string name = "rld" + std::to_string(getpid());  // nothing else has this name
    fs::create_symlink("/bin/sleep", dir / name);

    EXPECT_EQ(reload_process(name.c_str()), -1);
    pid_t first = 0, second = 0;
    ASSERT_EQ(_evalpid({(dir / name).string(), "30"}, nullptr, 0, &first), 0);
    ASSERT_EQ(_evalpid({(dir / name).string(), "30"}, nullptr, 0, &second), 0);
    for (int i = 0; i < 100 && pidsof(name).size() < 2; i++) usleep(10000);
    ASSERT_EQ(pidsof(name).size(), 2u);

    EXPECT_EQ(reload_process(name.c_str()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);  // sleep ends on a hang-up
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);
    EXPECT_EQ(waitpid(second, &status, WNOHANG), 0) << "the second instance was not signalled";
    EXPECT_EQ(logged, name + ": config reloaded\n");

    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
    qx_log_sink(nullptr);
    nvram_close();
    fs::remove_all(dir);
}

}  // namespace
