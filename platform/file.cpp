// Whole files and the other file-system changes, with their preview.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/effects.h"
#include "platform/utils.h"

namespace {

// What the preview wrote or appended, with the mode, or removed (no text), by path.
struct Previewed {
    // Three states have to stay apart: no entry means the disk decides, an entry without text
    // means removed, and an entry with "" is an existing empty file.
    std::optional<std::string> text;
    mode_t mode = 0;
};

// Entries are keyed by the path as spelled, so "/tmp/a" and "/tmp//a" are separate. std::less<>
// allows a lookup by string_view without building a string.
std::map<std::string, Previewed, std::less<>> &previewed() {
    static std::map<std::string, Previewed, std::less<>> files;
    return files;
}

const Previewed *previewed_at(const char *path) {
    auto it = previewed().find(std::string_view(path));
    return it == previewed().end() ? nullptr : &it->second;
}

bool exists_now(const char *path) {
    // lstat semantics: a dangling link counts as present, as it does for unlink and mkdir.
    struct stat st;
    return file_lstat(path, &st) == 0;
}

void record_write(const char *kind, const char *path, std::string_view text, const char *mode) {
    preview_record(kind, "%s%s %zu bytes", preview_escape(path).c_str(), mode, text.size());
    preview_content(text);
}

std::string mode_text(mode_t mode) { return strformat(" %04o", unsigned(mode & 07777)); }

int sync_folder(const char *path) {
    std::string folder = path;
    size_t slash = folder.rfind('/');
    // "/tmp/a" gives "/tmp", "/a" gives "/" and "a" gives ".". Syncing the folder is what makes a
    // rename in it last through a power cut.
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    unique_fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0 ? 0 : -1;
}

// Writes and closes; the mode set on the descriptor, so the umask neither weakens nor alters it.
bool finish(unique_fd fd, std::string_view text, mode_t mode, bool sync) {
    // The sync comes last so that it covers the mode as well as the content.
    bool ok = write_all(fd.get(), text) && fchmod(fd.get(), mode) == 0 &&
              (!sync || fsync(fd.get()) == 0);
    // close stands first so it runs even after a failure, and its own error counts, since some
    // file systems report a failed write only there. release() prevents a second close by the
    // destructor.
    return close(fd.release()) == 0 && ok;
}

}  // namespace

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as failure; retrying it could loop forever.
        if (n <= 0) return false;
        text.remove_prefix(size_t(n));
    }
    return true;
}

std::optional<std::string> read_file(const char *path, unsigned flags) {
    if (preview_on())
        if (const Previewed *p = previewed_at(path)) return p->text;
    // FILE_OWNED implies not following a link, because the owner check is about the file named.
    bool nofollow = flags & (FILE_NOFOLLOW | FILE_OWNED);
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO. The type and owner are then
    // checked on the descriptor, so they belong to the very file that is read.
    unique_fd fd(
        open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0)));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) || ((flags & FILE_OWNED) && st.st_uid != geteuid())) {
        errno = EPERM;
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    // Reads until the end rather than trusting st_size, which is 0 for files in /proc. An error
    // midway drops what was read, so a partial text is not returned.
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, size_t(n));
    }
}

int write_file(const char *path, std::string_view text, mode_t mode, unsigned flags) {
    if (preview_on()) {
        record_write("write", path, text, mode_text(mode).c_str());
        previewed()[path] = {std::string(text), mode};
        return 0;
    }
    // The temporary name sits in the same folder, so the rename never crosses file systems;
    // O_EXCL|O_NOFOLLOW keep a planted file or link under that name from being written through.
    std::string base = std::string(path) + '.' + std::to_string(getpid()) + '.';
    // Only a taken name leads to another try: for /tmp/TZ and process 42, "/tmp/TZ.42.0" and then
    // "/tmp/TZ.42.1". Other errors end at once.
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string tmp = base + std::to_string(attempt);
        unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) {
            if (errno == EEXIST) continue;
            return -1;
        }
        bool sync = flags & FILE_SYNC;
        // The content is complete, and synced if asked, before the rename puts it in place, so
        // readers find either the old file or the whole new one. With FILE_SYNC, -1 can also mean
        // that the file was replaced but the folder sync failed.
        if (finish(std::move(fd), text, mode, sync) && rename(tmp.c_str(), path) == 0)
            return sync ? sync_folder(path) : 0;
        unlink(tmp.c_str());
        return -1;
    }
    return -1;
}

int write_new_file(const char *path, std::string_view text, mode_t mode) {
    if (preview_on()) {
        record_write("write", path, text, mode_text(mode).c_str());
        previewed()[path] = {std::string(text), mode};
        return 0;
    }
    // Twice: someone may put a name back between the removal and the creation.
    for (int attempt = 0; attempt < 2; attempt++) {
        // The result is ignored because a missing file is fine; if the removal failed, the
        // exclusive open reports it. Unlike write_file(), a later failure leaves neither the old
        // file nor a new one.
        unlink(path);
        unique_fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) {
            if (errno == EEXIST) continue;
            return -1;
        }
        if (finish(std::move(fd), text, mode, false)) return 0;
        unlink(path);
        return -1;
    }
    return -1;
}

int append_file(const char *path, std::string_view text, mode_t mode) {
    if (preview_on()) {
        record_write("append", path, text, "");
        struct stat st;
        // Mode and old content come from the preview if it has the path, else from the disk. The
        // joined text is stored whole, so a later read_file() needs no second source.
        if (file_lstat(path, &st) == 0) mode = st.st_mode;
        std::string before = read_file(path, FILE_NOFOLLOW).value_or("");
        previewed()[path] = {before + std::string(text), mode};
        return 0;
    }
    // A file made here gets exactly mode; one that is there keeps its own.
    constexpr int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    unique_fd fd(open(path, flags | O_CREAT | O_EXCL, mode));
    // The exclusive open tells a file made here from one that was there, and only the former gets
    // its mode set.
    bool made = bool(fd);
    if (!fd && errno == EEXIST) fd.reset(open(path, flags));
    if (!fd) return -1;
    bool ok = (!made || fchmod(fd.get(), mode) == 0) && write_all(fd.get(), text);
    return close(fd.release()) == 0 && ok ? 0 : -1;
}

int remove_file(const char *path) {
    if (!preview_on()) return unlink(path);
    if (!exists_now(path)) {
        errno = ENOENT;
        return -1;
    }
    preview_record("remove", "%s", preview_escape(path).c_str());
    // An entry without text hides the file still on disk from read_file(), file_lstat() and
    // f_exists().
    previewed()[path] = {};
    return 0;
}

int make_dir(const char *path, mode_t mode) {
    if (preview_on()) {
        if (exists_now(path)) {
            errno = EEXIST;
            return -1;
        }
        preview_record("mkdir", "%s%s", preview_escape(path).c_str(), mode_text(mode).c_str());
        return 0;
    }
    // mkdir honours the umask; the mode asked for is exact.
    return mkdir(path, mode) == 0 ? chmod(path, mode) : -1;
}

int change_mode(const char *path, mode_t mode) {
    if (!preview_on()) return chmod(path, mode);
    if (!exists_now(path)) {
        errno = ENOENT;
        return -1;
    }
    preview_record("chmod", "%s%s", preview_escape(path).c_str(), mode_text(mode).c_str());
    return 0;
}

int make_symlink(const char *target, const char *path) {
    if (!preview_on()) return symlink(target, path);
    preview_record("symlink", "%s -> %s", preview_escape(path).c_str(),
                   preview_escape(target).c_str());
    return 0;
}

int make_node(const char *path, mode_t type, mode_t mode, unsigned major, unsigned minor) {
    if (preview_on()) {
        if (exists_now(path)) {
            errno = EEXIST;
            return -1;
        }
        preview_record("mknod", "%s %c %u:%u%s", preview_escape(path).c_str(),
                       type == S_IFBLK ? 'b' : 'c', major, minor, mode_text(mode).c_str());
        return 0;
    }
    // mknod is subject to the umask like mkdir, so chmod sets the exact mode afterwards.
    return mknod(path, type | mode, makedev(major, minor)) == 0 ? chmod(path, mode) : -1;
}

int file_lstat(const char *path, struct stat *st) {
    const Previewed *p = preview_on() ? previewed_at(path) : nullptr;
    if (!p) return lstat(path, st);
    if (!p->text) {
        errno = ENOENT;
        return -1;
    }
    // What the write would have left: a regular file of ours with that mode and size.
    *st = {};
    // The mask is needed because append_file() may store a full st_mode, type bits included.
    st->st_mode = S_IFREG | (p->mode & 07777);
    st->st_uid = geteuid();
    st->st_gid = getegid();
    st->st_nlink = 1;
    st->st_size = off_t(p->text->size());
    return 0;
}

int f_exists(const char *path) {
    if (preview_on())
        if (const Previewed *p = previewed_at(path)) return p->text ? 1 : 0;
    // stat follows links, so a dangling link counts as absent here, unlike in exists_now().
    struct stat st;
    return stat(path, &st) == 0 ? 1 : 0;
}
