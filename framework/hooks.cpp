// Administrator's scripts: suffix hooks in the configuration directories, init-style K/S
// scripts, and scripts kept in settings.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/utils.h"

namespace {

constexpr const char *hook_dirs[] = {"/etc/config",     "/jffs/etc/config",      "/mmc/etc/config",
                                     "/tmp/etc/config", "/usr/local/etc/config", "/sd/etc/config",
                                     "/opt/etc/init.d"};

// "K**"/"S**": exactly the first three characters from the letter and the digits, then more.
bool is_init_script(const std::string &name, char letter) {
    if (name.size() < 4 || name[0] != letter) return false;
    const char allowed[] = {letter, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '\0'};
    return std::strspn(name.c_str(), allowed) == 3;
}

// A chain of links longer than this is refused, as a loop would be.
constexpr int MAX_LINK_HOPS = 8;

bool writable_by_others(const struct stat &st) { return st.st_mode & (S_IWGRP | S_IWOTH); }

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A folder whose entries only root can add, remove or rename: root's, and writable by nobody
// else unless sticky (then others still cannot touch root's entries).
bool closed_folder(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (!writable_by_others(st) || (st.st_mode & S_ISVTX));
}

// Hooks run as root, and the card, add-on and /tmp folders are reachable by others: a hook runs
// only when every name on the way to the file is root's, in a folder only root can change (each
// link followed by hand), and the file reached is a regular file of root's that nobody else can
// write.
bool trusted_hook(const std::string &path) {
    std::string at = path;
    for (int hop = 0; hop <= MAX_LINK_HOPS; hop++) {
        std::string folder = folder_of(at);
        struct stat st;
        if (!closed_folder(folder) || lstat(at.c_str(), &st) != 0 || st.st_uid != geteuid())
            return false;
        if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode) && !writable_by_others(st);
        char target[4096];
        ssize_t n = readlink(at.c_str(), target, sizeof target);
        if (n <= 0 || size_t(n) == sizeof target) return false;
        at.assign(target, size_t(n));
        if (at[0] != '/') at = folder + "/" + at;
    }
    return false;
}

// Runs a hook that exists; one that is not trusted is reported and skipped.
void run_hook(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (trusted_hook(path))
        eval_va(path);
    else
        qx_error("hooks", "not running %s: not a file of root's that only root can change",
                 path.c_str());
}

void run_setting_script(const char *path) {
    if (!f_exists(path)) return;
    if (trusted_script(path))
        eval_va(path);
    else
        qx_error("hooks", "not running %s: not a file of root's that only root can write", path);
}

}  // namespace

void run_dir_hooks(const char *directory, const char *pattern) {
    DIR *dir = opendir(directory);
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent *entry = readdir(dir)) names.emplace_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());  // byte order

    std::string_view pat = pattern;
    for (const std::string &name : names) {
        bool init = (pat == "K**" && is_init_script(name, 'K')) ||
                    (pat == "S**" && is_init_script(name, 'S'));
        if (!init && !endswith(name, pat)) continue;
        std::string path = std::string(directory) + "/" + name;
        struct stat st;
        // Folders and dangling links hold nothing to run.
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (init && !(st.st_mode & S_IXUSR)) continue;
        run_hook(path);
    }
}

bool trusted_script(const char *path) {
    struct stat st;
    return file_lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

void run_hooks(const char *pattern) {
    for (const char *dir : hook_dirs) run_dir_hooks(dir, pattern);
}

void write_rc_script(const char *setting) {
    std::string text = nvram_safe_get(setting);
    if (text.empty()) return;
    std::string out;
    if (text.size() < 3 || text.compare(0, 2, "#!") != 0) out = "#!/bin/sh\n";
    for (char c : text)
        if (c != '\r') out += c;
    write_new_file((std::string("/tmp/.") + setting).c_str(), out, 0700);
}

void start_modules() { run_hooks(".startup"); }

void start_wanup() { run_hooks(".wanup"); }

void start_run_rc_startup() {
    write_rc_script("rc_startup");
    run_setting_script("/tmp/.rc_startup");
    run_dir_hooks("/opt/etc/init.d", "S**");
}

void start_run_rc_shutdown() {
    led_control(1, 0);
    run_hooks("K**");
    write_rc_script("rc_shutdown");
    run_setting_script("/tmp/.rc_shutdown");
}

void start_run_rc_usb() {
    write_rc_script("rc_usb");
    if (f_exists("/tmp/.rc_usb") && trusted_script("/tmp/.rc_usb"))
        eval_va("/tmp/.rc_usb", nvram_safe_get("usb_reason"), nvram_safe_get("usb_dev"));
    nvram_unset("usb_reason");
    nvram_unset("usb_dev");
}

void start_modules_wait() {
    for (const char *rcs :
         {"/etc/init.d/rcS", "/opt/etc/init.d/rcS", "/jffs/etc/init.d/rcS", "/mmc/etc/init.d/rcS"})
        run_hook(rcs);
    start_modules();
    if (!nvram_empty("rc_custom")) {
        nvram2file("rc_custom", "/tmp/.rc_custom");
        change_mode("/tmp/.rc_custom", 0700);
    }
    start_run_rc_startup();
}
