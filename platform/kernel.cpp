// Kernel modules and kernel files.
#include <fcntl.h>
#include <sys/stat.h>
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

// Lists name alternatives for different kernels, so a module that is missing or refused is
// expected and says nothing. A module already loaded (insmod) or not loaded (rmmod) costs no
// process: the firewall and QoS starts name dozens of them on every rebuild.
void run_per_word(const char *loader, std::string_view list, bool wanted_loaded) {
    auto loaded = loaded_modules();
    for (std::string_view word : split_words(list, " \t\n")) {
        if (loaded) {
            bool is_loaded = std::find(loaded->begin(), loaded->end(), module_key(word)) != loaded->end();
            if (is_loaded == wanted_loaded) continue;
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
