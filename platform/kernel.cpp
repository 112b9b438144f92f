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

#include "platform/effects.h"
#include "platform/file.h"
#include "platform/utils.h"

namespace {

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
        if (preview_on())
            preview_record("module", "%s %s", loader, preview_escape(word).c_str());
        else
            _evalpid({loader, std::string(word)}, "/dev/null", 0, nullptr);
    }
}

}  // namespace

void insmod(std::string_view list) { run_per_word("insmod", list, true); }
void rmmod(std::string_view list) { run_per_word("rmmod", list, false); }
void modules_use_file(const char *path) { modules_file = path; }

int writeproc(const char *path, std::string_view text) {
    if (preview_on()) {
        if (access(path, W_OK) != 0) return -1;
        preview_record("proc", "%s %s", preview_escape(path).c_str(), preview_escape(text).c_str());
        return 0;
    }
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

int readproc_all(const char *path) {
    if (preview_on()) {
        if (access(path, R_OK) != 0) return -1;
        preview_record("read", "%s", preview_escape(path).c_str());
        return 0;
    }
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    }
    return n == 0 ? 0 : -1;
}
