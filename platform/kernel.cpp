// Kernel modules and kernel files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/utils.h"

namespace {

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(size_t(n));
    }
    return true;
}

std::string modules_file = "/proc/modules";

// The kernel treats "-" and "_" in module names alike.
std::string module_key(std::string_view name) {
    std::string key(name);
    for (char &c : key)
        if (c == '-') c = '_';
    return key;
}

// Modules the kernel has now; nullopt when it does not say (no module support, no /proc).
std::optional<std::vector<std::string>> loaded_modules() {
    FILE *f = fopen(modules_file.c_str(), "re");
    if (!f) return std::nullopt;
    std::vector<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        std::string_view text = line;
        names.push_back(module_key(text.substr(0, text.find(' '))));
    }
    fclose(f);
    return names;
}

// The module a file of the module tree holds ("kernel/net/xt_foo.ko.xz" holds xt_foo); "" when
// the name is no module file.
std::string module_of_file(std::string_view path) {
    std::string_view base = path.substr(path.rfind('/') + 1);
    size_t ko = base.find(".ko");
    if (ko == std::string_view::npos || ko == 0) return "";
    std::string_view rest = base.substr(ko);
    if (rest != ".ko" && rest != ".ko.gz" && rest != ".ko.xz" && rest != ".ko.zst") return "";
    return module_key(base.substr(0, ko));
}

void tree_files(const std::string &folder, std::vector<std::string> &names) {
    DIR *dir = opendir(folder.c_str());
    if (!dir) return;
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            tree_files(path, names);
        } else {
            std::string module = module_of_file(name);
            if (!module.empty()) names.push_back(module);
        }
    }
    closedir(dir);
}

// Modules that have a file for the running kernel: those modules.dep lists, else the module
// files of its tree; nullopt when there is no tree for the running kernel to say. Read once.
const std::optional<std::vector<std::string>> &module_files() {
    static const std::optional<std::vector<std::string>> files = [] {
        std::optional<std::vector<std::string>> none;
        utsname u;
        if (uname(&u) != 0) return none;
        std::string tree = "/lib/modules/" + std::string(u.release);
        struct stat st;
        if (stat(tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return none;
        std::vector<std::string> names;
        if (FILE *f = fopen((tree + "/modules.dep").c_str(), "re")) {
            char line[4096];
            while (fgets(line, sizeof line, f)) {
                std::string_view text = line;
                size_t colon = text.find(':');
                if (colon != std::string_view::npos)
                    names.push_back(module_of_file(text.substr(0, colon)));
            }
            fclose(f);
        } else {
            tree_files(tree, names);
        }
        std::sort(names.begin(), names.end());
        return std::optional<std::vector<std::string>>(std::move(names));
    }();
    return files;
}

// Lists name alternatives for different kernels, so a module that is missing or refused is
// expected and says nothing. A module already loaded (insmod), one that has no file for the
// running kernel (insmod) or one not loaded (rmmod) costs no process: the firewall and QoS
// starts name dozens of them on every rebuild.
void run_per_word(const char *loader, std::string_view list, bool wanted_loaded) {
    auto loaded = loaded_modules();
    for (std::string_view word : split_words(list, " \t\n")) {
        std::string key = module_key(word);
        if (loaded) {
            bool is_loaded = std::find(loaded->begin(), loaded->end(), key) != loaded->end();
            if (is_loaded == wanted_loaded) continue;
        }
        if (wanted_loaded) {
            const auto &files = module_files();
            if (files && !std::binary_search(files->begin(), files->end(), key)) continue;
        }
        _evalpid({loader, std::string(word)}, "/dev/null", 0, nullptr);
    }
}

}  // namespace

void insmod(std::string_view list) { run_per_word("insmod", list, true); }
void rmmod(std::string_view list) { run_per_word("rmmod", list, false); }
void modules_use_file(const char *path) { modules_file = path; }

int writeproc(const char *path, std::string_view text) {
    // No O_CREAT: an entry this kernel lacks must not turn into a stray file.
    unique_fd fd(open(path, O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) return -1;
    bool ok = write_all(fd.get(), text);
    return close(fd.release()) == 0 && ok ? 0 : -1;
}

int writeprocsys(const char *name, std::string_view text) {
    return writeproc(("/proc/sys/" + std::string(name)).c_str(), text);
}

int writeprocsysnet(const char *name, std::string_view text) {
    return writeproc(("/proc/sys/net/" + std::string(name)).c_str(), text);
}

int writevaproc(const char *text, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string path = vstrformat(format, ap);
    va_end(ap);
    return writeproc(path.c_str(), text);
}

int writeint(const char *path, int value) { return writeproc(path, std::to_string(value)); }

int writestr(const char *path, std::string_view text) { return writeproc(path, text); }

int f_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? 1 : 0;
}

int buf_to_file(const char *path, std::string_view text, mode_t mode) {
    // The temporary name sits in the same folder, so the rename never crosses file systems;
    // O_EXCL|O_NOFOLLOW keep a planted file or link under that name from being written through.
    std::string base = std::string(path) + '.' + std::to_string(getpid()) + '.';
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string tmp = base + std::to_string(attempt);
        unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) {
            if (errno == EEXIST) continue;
            return -1;
        }
        // fchmod: the umask must not weaken or alter the mode asked for.
        bool ok = write_all(fd.get(), text) && fchmod(fd.get(), mode) == 0;
        ok = close(fd.release()) == 0 && ok;
        if (ok && rename(tmp.c_str(), path) == 0) return 0;
        unlink(tmp.c_str());
        return -1;
    }
    return -1;
}
