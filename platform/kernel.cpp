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

// The running kernel's module tree: the modules that have a file there (those modules.dep
// lists, else the module files of the tree) and, read when a name is none of those, the plain
// names modules.alias gives to them ("ipt_MASQUERADE" for xt_MASQUERADE).
struct ModuleTree {
    std::string dir;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> aliases;
    bool aliases_read = false;
};

// nullptr when there is no tree for the running kernel to say. Read once.
ModuleTree *module_tree() {
    static std::optional<ModuleTree> tree = []() -> std::optional<ModuleTree> {
        utsname u;
        if (uname(&u) != 0) return std::nullopt;
        ModuleTree t;
        t.dir = "/lib/modules/" + std::string(u.release);
        struct stat st;
        if (stat(t.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
        if (std::optional<std::string> dep = read_file((t.dir + "/modules.dep").c_str())) {
            for (std::string_view line : split_words(*dep, "\n")) {
                size_t colon = line.find(':');
                if (colon != std::string_view::npos)
                    t.files.push_back(module_of_file(line.substr(0, colon)));
            }
        } else {
            tree_files(t.dir, t.files);
        }
        std::sort(t.files.begin(), t.files.end());
        return t;
    }();
    return tree ? &*tree : nullptr;
}

void read_aliases(ModuleTree &t) {
    t.aliases_read = true;
    std::optional<std::string> text = read_file((t.dir + "/modules.alias").c_str());
    if (!text) return;
    for (std::string_view line : split_words(*text, "\n")) {
        std::vector<std::string_view> w = split_words(line);
        // Plain names only: device aliases carry ":" and patterns "*", "?" or "[".
        if (w.size() == 3 && w[0] == "alias" &&
            w[1].find_first_of(":*?[") == std::string_view::npos)
            t.aliases.emplace_back(module_key(w[1]), module_key(w[2]));
    }
    std::sort(t.aliases.begin(), t.aliases.end());
}

// The module a name stands for on the running kernel: the name itself when a file holds it, the
// aliased module, or "" when the kernel has no module of that name.
std::string module_named(ModuleTree &t, const std::string &key) {
    if (std::binary_search(t.files.begin(), t.files.end(), key)) return key;
    if (!t.aliases_read) read_aliases(t);
    auto it = std::lower_bound(t.aliases.begin(), t.aliases.end(),
                               std::make_pair(key, std::string()));
    return it != t.aliases.end() && it->first == key ? it->second : "";
}

// Lists name alternatives for different kernels, so a module that is missing or refused is
// expected and says nothing. A module already loaded (insmod; by its own name or, for a name the
// tree gives to a module, by that module's), one that has no file for the running kernel
// (insmod) or one not loaded (rmmod) costs no process: the firewall and QoS starts name dozens
// of them on every rebuild.
void run_per_word(const char *loader, std::string_view list, bool wanted_loaded) {
    auto loaded = loaded_modules();
    ModuleTree *tree = wanted_loaded ? module_tree() : nullptr;
    for (std::string_view word : split_words(list, " \t\n")) {
        std::string module = module_key(word);
        if (tree) {
            module = module_named(*tree, module);
            if (module.empty()) continue;  // no file for this kernel: built in, or absent
        }
        if (loaded) {
            bool is_loaded = std::find(loaded->begin(), loaded->end(), module) != loaded->end();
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
