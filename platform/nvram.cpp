// Settings store on LMDB.
//
// The volatile store is an LMDB environment in the volatile folder with two tables: "settings"
// (name -> value) and "states" (list text -> values recorded by nvram_states). Every operation is
// one LMDB transaction, so a reader never sees a torn write and writers never lose each other's
// updates. A commit serialises the settings table to a copy in the flash folder:
//
//   "nvram-copy 1\n"   then "name=value\0" for each setting, sorted by name,
//   then "end <body length, 16 hex digits> <CRC-32 of the body, 8 hex digits>\n".
//
// The copy is written to a temporary file, synced and renamed over the old one, so a process killed
// (or a power cut) during a commit leaves the previous copy whole. A copy that fails the check
// loads as empty and is first kept aside under a name of its own, so no later commit replaces
// the only copy of the user's settings; a copy that cannot be read at all is left as it is and
// nothing is committed over it until the store is loaded again (the next boot).
//
// Each read is its own read transaction, ended before the caller goes on: a process holds one
// of the store's reader slots only while it reads, never while it waits on a pipe or a child.
#include "platform/nvram.h"
#include "platform/effects.h"
#include "platform/file.h"
#include "platform/utils.h"

#include <fcntl.h>
#include <lmdb.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

constexpr size_t kMapSize = size_t{64} << 20;  // address space only: tmpfs holds what is used
constexpr unsigned kMaxReaders = 510;          // one slot per process that has the store open
constexpr size_t kMaxName = 511;               // LMDB's key limit
constexpr std::string_view kMagic = "nvram-copy 1\n";
constexpr size_t kTrailerSize = 30;  // "end " 16 hex, " ", 8 hex, "\n"
constexpr std::string_view kSpaces = " \t\r\n";

// Files in the volatile folder (not ".lock": the boot code removes that name).
constexpr const char *kReady = "/ready";         // the store holds the loaded copy
constexpr const char *kLoadLock = "/load.lock";  // one process loads the copy at boot
constexpr const char *kData = "/data.mdb";       // LMDB's own files
constexpr const char *kLmdbLock = "/lock.mdb";
constexpr const char *kCommitsHeld = "/commits.held";  // the copy could not be read: keep off it
// Files in the flash folder.
constexpr const char *kCopy = "/settings";
constexpr const char *kCopyTemp = "/settings.new";
constexpr const char *kCopyAside = "/settings.damaged-";  // and a number: damaged copies kept
constexpr const char *kCommitLock = "/commit.lock";
constexpr int kMaxAside = 1000;

// Keeps an object alive for the whole process: returned strings must outlive every static
// destructor, and a forked child that exits must not tear down its parent's handle.
template <typename T>
class Immortal {
  public:
    Immortal() { ::new (static_cast<void *>(storage_)) T(); }
    T &get() { return *std::launder(reinterpret_cast<T *>(storage_)); }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Store {
    std::mutex lock;
    std::string volatile_dir = NVRAM_VOLATILE_DIR;
    std::string flash_dir = NVRAM_FLASH_DIR;
    MDB_env *env = nullptr;
    MDB_dbi settings = 0;
    MDB_dbi states = 0;
    bool inherited = false;  // this process is a fork child: the handle is the parent's
    // Most runs only read: the environment is opened read-only (no writer buffers to set up) and
    // reopened for writing at the first write.
    bool read_only = false;
    bool want_write = false;
    bool failure_logged = false;
    bool failed = false;           // an open or a read failed in this process
    long cut_at = NVRAM_CUT_NONE;  // tests: where commits stop as a power cut would
    // Every string a read returned; the same text is kept once.
    std::unordered_set<std::string, Hash, std::equal_to<>> strings;
    // A preview's writes, seen by this process's later reads and never stored: settings set
    // (nullopt: unset), whether the store was cleared first, and change-detection records.
    std::map<std::string, std::optional<std::string>, std::less<>> preview_values;
    bool preview_cleared = false;
    bool preview_flash_read = false;  // a store never loaded: the preview read the flash copy
    std::map<std::string, std::optional<std::string>, std::less<>> preview_states;
};

void fork_prepare();
void fork_parent();
void fork_child();

Store &store() {
    static Immortal<Store> s;
    static const bool hooked = [] {
        pthread_atfork(fork_prepare, fork_parent, fork_child);
        return true;
    }();
    (void)hooked;
    return s.get();
}

void fork_prepare() { store().lock.lock(); }
void fork_parent() { store().lock.unlock(); }
// LMDB handles must not be used across fork: the child opens its own at its next access.
void fork_child() {
    Store &s = store();
    if (s.env) s.inherited = true;
    s.lock.unlock();
}

bool valid_name(std::string_view name) {
    return !name.empty() && name.size() <= kMaxName && name.find('=') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool valid_value(std::string_view value) { return value.find('\0') == std::string_view::npos; }

MDB_val as_val(std::string_view s) { return MDB_val{s.size(), const_cast<char *>(s.data())}; }
std::string_view as_view(const MDB_val &v) {
    return {static_cast<const char *>(v.mv_data), v.mv_size};
}

// In the variadic forms: the setting name built from their format and arguments.
#define FORMAT_NAME(out)                       \
    va_list ap_;                               \
    va_start(ap_, format);                     \
    std::string out = vstrformat(format, ap_); \
    va_end(ap_)

uint32_t crc32(std::string_view data) {
    static constexpr auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

int make_dirs(const std::string &path) {
    for (size_t pos = 1; pos <= path.size(); pos++) {
        if (pos < path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

// What lies where the flash copy belongs.
struct CopyFile {
    bool absent = false;  // nothing: the first boot
    std::string problem;  // why it cannot be read ("" when it was read)
    std::string text;
};

// Why a file of this type is not a copy that a commit wrote; null for a plain file.
const char *not_a_copy(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    return S_ISREG(mode) ? nullptr : "not a regular file";
}

CopyFile read_copy(const std::string &path) {
    CopyFile out;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            out.absent = true;
        else
            out.problem = strerror(errno);
        return out;
    }
    // Never followed nor opened blocking (a FIFO would hang the boot).
    if (const char *why = not_a_copy(st.st_mode)) {
        out.problem = why;
        return out;
    }
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        out.problem = strerror(errno);
        return out;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.problem = strerror(errno);
            out.text.clear();
            return out;
        }
        if (n == 0) return out;
        out.text.append(buf, static_cast<size_t>(n));
    }
}

int sync_dir(const std::string &dir) {
    unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0 ? 0 : -1;
}

// Moves a damaged copy to a name of its own (the first free "settings.damaged-N": an earlier
// one is never replaced). The aside name, or "" when it could not be kept.
std::string keep_aside(Store &s, const std::string &path) {
    for (int n = 1; n <= kMaxAside; n++) {
        std::string aside = s.flash_dir + kCopyAside + std::to_string(n);
        if (link(path.c_str(), aside.c_str()) == 0) {
            unlink(path.c_str());
            sync_dir(s.flash_dir);
            return aside;
        }
        if (errno != EEXIST) break;
    }
    return {};
}

std::string encode_copy(std::string_view body) {
    char trailer[kTrailerSize + 1];
    snprintf(trailer, sizeof trailer, "end %016llx %08x\n",
             static_cast<unsigned long long>(body.size()), crc32(body));
    std::string out;
    out.reserve(kMagic.size() + body.size() + kTrailerSize);
    out.append(kMagic).append(body).append(trailer, kTrailerSize);
    return out;
}

// Entries of a copy; nullopt when any check fails, so a damaged copy never half-loads.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> decode_copy(
    std::string_view file) {
    if (file.size() < kMagic.size() + kTrailerSize || file.substr(0, kMagic.size()) != kMagic)
        return std::nullopt;
    std::string_view body = file.substr(kMagic.size(), file.size() - kMagic.size() - kTrailerSize);
    std::string trailer(file.substr(file.size() - kTrailerSize));
    unsigned long long length = 0;
    unsigned crc = 0;
    int used = 0;
    if (sscanf(trailer.c_str(), "end %16llx %8x\n%n", &length, &crc, &used) != 2 ||
        used != static_cast<int>(kTrailerSize) || length != body.size() || crc != crc32(body))
        return std::nullopt;
    std::vector<std::pair<std::string_view, std::string_view>> entries;
    while (!body.empty()) {
        size_t end = body.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view entry = body.substr(0, end);
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos || !valid_name(entry.substr(0, eq))) return std::nullopt;
        entries.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        body.remove_prefix(end + 1);
    }
    return entries;
}

const char *intern(Store &s, std::string_view text) {
    auto it = s.strings.find(text);
    if (it == s.strings.end()) it = s.strings.emplace(text).first;
    return it->c_str();
}

void forget_preview(Store &s) {
    s.preview_values.clear();
    s.preview_cleared = false;
    s.preview_flash_read = false;
    s.preview_states.clear();
}

void drop_handle(Store &s) {
    // An inherited handle is left alone: closing it would touch the parent's shared state.
    if (s.env && !s.inherited) mdb_env_close(s.env);
    s.env = nullptr;
    s.inherited = false;
}

// Nothing is committed over the flash copy while this marker is in the volatile folder.
int hold_commits(Store &s, bool hold) {
    std::string marker = s.volatile_dir + kCommitsHeld;
    if (!hold) return unlink(marker.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    unique_fd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    return fd ? 0 : errno;
}

bool commits_held(Store &s) {
    struct stat st;
    return lstat((s.volatile_dir + kCommitsHeld).c_str(), &st) == 0;
}

// The entries of the flash copy. A damaged copy is kept aside, one that cannot be read is left
// alone and commits are held; either way the store starts empty and the process reports a failed
// read (its answers so far were "absent" for settings the user had).
std::vector<std::pair<std::string, std::string>> read_flash(Store &s, bool &hold) {
    std::vector<std::pair<std::string, std::string>> entries;
    const std::string path = s.flash_dir + kCopy;
    CopyFile file = read_copy(path);
    hold = false;
    if (file.absent) return entries;
    if (!file.problem.empty()) {
        qx_loginfo("nvram",
                   "cannot read %s (%s): starting with an empty store; nothing is committed over "
                   "it "
                   "until the next boot",
                   path.c_str(), file.problem.c_str());
        hold = true;
    } else if (auto decoded = decode_copy(file.text)) {
        for (auto &[name, value] : *decoded) entries.emplace_back(name, value);
        return entries;
    } else if (std::string aside = keep_aside(s, path); !aside.empty()) {
        qx_loginfo("nvram", "%s is damaged, kept as %s; starting with an empty store", path.c_str(),
                   aside.c_str());
    } else {
        qx_loginfo("nvram",
                   "%s is damaged and cannot be kept aside (%s): starting with an empty store; "
                   "nothing "
                   "is committed over it until the next boot",
                   path.c_str(), strerror(errno));
        hold = true;
    }
    s.failed = true;
    return entries;
}

// Fills the volatile store from the flash copy, replacing whatever a killed loader left.
int load_copy(Store &s, MDB_env *env) {
    bool hold = false;
    std::vector<std::pair<std::string, std::string>> entries = read_flash(s, hold);
    int rc = hold_commits(s, hold);
    if (rc != 0) return rc;
    MDB_txn *txn = nullptr;
    if ((rc = mdb_txn_begin(env, nullptr, 0, &txn)) != 0) return rc;
    MDB_dbi settings, states;
    if ((rc = mdb_dbi_open(txn, "settings", MDB_CREATE, &settings)) == 0 &&
        (rc = mdb_dbi_open(txn, "states", MDB_CREATE, &states)) == 0 &&
        (rc = mdb_drop(txn, settings, 0)) == 0 && (rc = mdb_drop(txn, states, 0)) == 0) {
        for (auto &[name, value] : entries) {
            MDB_val k = as_val(name), v = as_val(value);
            if ((rc = mdb_put(txn, settings, &k, &v, 0)) != 0) break;
        }
    }
    if (rc != 0) {
        mdb_txn_abort(txn);
        return rc;
    }
    return mdb_txn_commit(txn);
}

// Clears reader slots of killed processes, which pin old pages and take slots.
void reclaim_readers(MDB_env *env) {
    int dead = 0;
    mdb_reader_check(env, &dead);
}

int begin_reader(MDB_env *env, MDB_txn **txn) {
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, txn);
    if (rc != MDB_READERS_FULL) return rc;
    reclaim_readers(env);
    return mdb_txn_begin(env, nullptr, MDB_RDONLY, txn);
}

// The two tables; MDB_NOTFOUND when the store lost them.
int open_tables(Store &s, MDB_env *env) {
    MDB_txn *txn = nullptr;
    int rc = begin_reader(env, &txn);
    if (rc != 0) return rc;
    rc = mdb_dbi_open(txn, "settings", 0, &s.settings);
    if (rc == 0) rc = mdb_dbi_open(txn, "states", 0, &s.states);
    if (rc == 0) return mdb_txn_commit(txn);
    mdb_txn_abort(txn);
    return rc;
}

int open_lmdb(Store &s, bool read_only, MDB_env **out) {
    MDB_env *env = nullptr;
    int rc = mdb_env_create(&env);
    if (rc != 0) return rc;
    mdb_env_set_maxdbs(env, 2);
    mdb_env_set_mapsize(env, kMapSize);
    mdb_env_set_maxreaders(env, kMaxReaders);
    // NOSYNC: the volatile store lives in RAM; durability comes from commits.
    rc = mdb_env_open(env, s.volatile_dir.c_str(),
                      MDB_NOSYNC | MDB_NOTLS | (read_only ? MDB_RDONLY : 0), 0600);
    if (rc != 0) {
        mdb_env_close(env);
        return rc;
    }
    // LMDB leaves its data descriptor inheritable; children exec other programs.
    mdb_filehandle_t fd;
    if (mdb_env_get_fd(env, &fd) == 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    *out = env;
    return 0;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool data_file_present(Store &s) {
    struct stat st;
    return stat((s.volatile_dir + kData).c_str(), &st) == 0 && st.st_size > 0;
}

// At boot (no store yet), or when a ready store lost its data (its data file removed or emptied):
// one process loads the flash copy, the others wait on the lock and then find it loaded.
int load_store(Store &s) {
    const std::string ready = s.volatile_dir + kReady;
    if (make_dirs(s.volatile_dir) != 0) return errno;
    unique_fd load_lock(::open((s.volatile_dir + kLoadLock).c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!load_lock) return errno;
    while (flock(load_lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) return errno;
    const bool was_ready = exists(ready);
    if (was_ready && !data_file_present(s)) {
        // Start on fresh files: a process still holding the old ones keeps its own world.
        unlink((s.volatile_dir + kData).c_str());
        unlink((s.volatile_dir + kLmdbLock).c_str());
    }
    MDB_env *env = nullptr;
    int rc = open_lmdb(s, false, &env);
    if (rc != 0) return rc;
    rc = was_ready ? open_tables(s, env) : MDB_NOTFOUND;
    if (rc == MDB_NOTFOUND) {
        if (was_ready) {
            qx_loginfo("nvram", "the store in %s lost its data: loading %s%s again",
                       s.volatile_dir.c_str(), s.flash_dir.c_str(), kCopy);
            s.failed = true;  // settings written since the last commit are gone
        }
        reclaim_readers(env);
        rc = load_copy(s, env);
        if (rc == 0) {
            unique_fd mark(
                ::open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            rc = mark ? open_tables(s, env) : errno;
        }
    }
    if (rc != 0) {
        mdb_env_close(env);
        return rc;
    }
    s.env = env;
    s.read_only = false;
    return 0;
}

int open_env(Store &s) {
    if (exists(s.volatile_dir + kReady) && data_file_present(s)) {
        MDB_env *env = nullptr;
        const bool read_only = !s.want_write;
        int rc = open_lmdb(s, read_only, &env);
        if (rc != 0) return rc;
        if ((rc = open_tables(s, env)) == 0) {
            s.env = env;
            s.read_only = read_only;
            return 0;
        }
        mdb_env_close(env);
        if (rc != MDB_NOTFOUND) return rc;
    }
    return load_store(s);
}

void log_failure(Store &s, const char *what, int rc) {
    if (s.failure_logged) return;
    s.failure_logged = true;
    qx_loginfo("nvram", "cannot %s the store in %s: %s", what, s.volatile_dir.c_str(),
               mdb_strerror(rc));
}

// A preview on a machine whose store was never loaded (early in a boot) loads nothing: it reads
// the flash copy, as the load would, and answers from that. True while it does.
bool preview_from_flash(Store &s) {
    if (!preview_on() || s.env) return false;
    if (s.preview_flash_read) return true;
    if (exists(s.volatile_dir + kReady) && data_file_present(s)) return false;
    s.preview_flash_read = true;
    s.preview_cleared = true;
    CopyFile copy = read_copy(s.flash_dir + kCopy);
    auto entries = copy.absent || !copy.problem.empty() ? std::nullopt : decode_copy(copy.text);
    if (!copy.absent && !entries) s.failed = true;  // the load would start empty, and say so
    if (entries)
        for (auto &[name, value] : *entries)
            s.preview_values.emplace(std::string(name), std::string(value));
    return true;
}

// Opens the store at the first access of the process (or of a fork child).
bool ensure_open(Store &s) {
    if (s.inherited) drop_handle(s);
    if (s.env) return true;
    if (preview_from_flash(s)) return false;
    int rc = open_env(s);
    if (rc == 0) return true;
    s.failed = true;
    log_failure(s, "open", rc);
    return false;
}

// Runs body in a read transaction of its own; false when the store is unavailable. The
// transaction ends before the caller goes on (and writes out what it read), so its reader slot
// is free again at once.
template <typename F>
bool read_txn(Store &s, F &&body) {
    if (!ensure_open(s)) return false;
    MDB_txn *txn = nullptr;
    if (int rc = begin_reader(s.env, &txn); rc != 0) {
        s.failed = true;
        log_failure(s, "read", rc);
        return false;
    }
    body(txn);
    mdb_txn_abort(txn);
    return true;
}

constexpr int kNoChange = -1;  // body's answer: abort the transaction, yet succeed

// Runs body in one write transaction, committed when body returns 0. Returns 0 on success.
template <typename F>
int write_txn(Store &s, F &&body) {
    if (s.env && s.read_only && !s.inherited) drop_handle(s);
    s.want_write = true;
    if (!ensure_open(s)) return -1;
    for (int attempt = 0; attempt < 2; attempt++) {
        MDB_txn *txn = nullptr;
        int rc = mdb_txn_begin(s.env, nullptr, 0, &txn);
        if (rc == 0) {
            rc = body(txn);
            if (rc == kNoChange) {
                mdb_txn_abort(txn);
                return 0;
            }
            if (rc == 0) {
                rc = mdb_txn_commit(txn);
            } else {
                mdb_txn_abort(txn);
            }
            if (rc == 0) return 0;
        }
        if (rc != MDB_MAP_FULL && rc != MDB_READERS_FULL) return -1;
        reclaim_readers(s.env);
    }
    return -1;
}

std::optional<std::string_view> get_in(MDB_txn *txn, MDB_dbi dbi, std::string_view key) {
    MDB_val k = as_val(key), v;
    if (mdb_get(txn, dbi, &k, &v) != 0) return std::nullopt;
    return as_view(v);
}

// A preview's value of a setting: nullopt when it did not write it, else the value it left
// (a null inner value: absent).
std::optional<const std::string *> previewed_value(Store &s, std::string_view name) {
    if (!preview_on()) return std::nullopt;
    preview_from_flash(s);
    auto it = s.preview_values.find(name);
    if (it != s.preview_values.end()) return it->second ? &*it->second : nullptr;
    if (s.preview_cleared) return nullptr;
    return std::nullopt;
}

const char *lookup(std::string_view name) {
    if (!valid_name(name)) return nullptr;
    Store &s = store();
    std::lock_guard guard(s.lock);
    if (auto v = previewed_value(s, name)) return *v ? intern(s, **v) : nullptr;
    const char *result = nullptr;
    read_txn(s, [&](MDB_txn *txn) {
        if (auto v = get_in(txn, s.settings, name)) result = intern(s, *v);
    });
    return result;
}

// All settings as "name=value\0" entries, sorted (without the closing empty entry).
std::optional<std::string> snapshot(Store &s) {
    std::string out;
    bool ok = false;
    read_txn(s, [&](MDB_txn *txn) {
        MDB_cursor *cursor = nullptr;
        if (mdb_cursor_open(txn, s.settings, &cursor) != 0) return;
        MDB_val k, v;
        while (mdb_cursor_get(cursor, &k, &v, MDB_NEXT) == 0)
            out.append(as_view(k)).append(1, '=').append(as_view(v)).append(1, '\0');
        mdb_cursor_close(cursor);
        ok = true;
    });
    if (!ok && !preview_from_flash(s)) return std::nullopt;
    if (!preview_on() || (s.preview_values.empty() && !s.preview_cleared)) return out;
    // The store as the preview left it.
    std::map<std::string, std::string, std::less<>> merged;
    for (std::string_view rest = s.preview_cleared ? std::string_view() : out; !rest.empty();) {
        std::string_view entry = rest.substr(0, rest.find('\0'));
        rest.remove_prefix(entry.size() + 1);
        size_t eq = entry.find('=');
        merged.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    for (const auto &[name, value] : s.preview_values) {
        if (value)
            merged[name] = *value;
        else
            merged.erase(name);
    }
    out.clear();
    for (const auto &[name, value] : merged)
        out.append(name).append(1, '=').append(value).append(1, '\0');
    return out;
}

int parse_int(const char *text) {
    if (!text) return 0;
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Record of a list's values: per name 'A' (absent) or 'V', the value and a NUL.
template <typename Get>
std::string state_record(Get value_of, std::string_view list) {
    std::string record;
    size_t pos = 0;
    while ((pos = list.find_first_not_of(kSpaces, pos)) != std::string_view::npos) {
        size_t end = list.find_first_of(kSpaces, pos);
        std::string_view name = list.substr(pos, end == std::string_view::npos ? list.size() - pos
                                                                               : end - pos);
        pos = end;
        std::optional<std::string_view> value;
        if (valid_name(name)) value = value_of(name);
        if (value)
            record.append(1, 'V').append(*value).append(1, '\0');
        else
            record.append(1, 'A');
    }
    return record;
}

// Records are keyed by the list text itself; a text too long for a key is keyed by its hash and
// carries the text at the head of its record, so two texts never share one.
std::string state_key(std::string_view list, std::string &record_head) {
    if (list.size() < kMaxName) return "L" + std::string(list);
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : list) h = (h ^ c) * 1099511628211ull;
    char key[20];
    snprintf(key, sizeof key, "H%016llx", static_cast<unsigned long long>(h));
    record_head = std::string(list) + '\0';
    return key;
}

// The data file this process maps is still the store's: not removed or emptied under it.
bool data_file_current(Store &s) {
    mdb_filehandle_t fd;
    struct stat mine, now;
    if (mdb_env_get_fd(s.env, &fd) != 0 || fstat(fd, &mine) != 0 || mine.st_nlink == 0 ||
        mine.st_size == 0)
        return false;
    return stat((s.volatile_dir + kData).c_str(), &now) == 0 && now.st_dev == mine.st_dev &&
           now.st_ino == mine.st_ino;
}

int commit_locked(Store &s) {
    if (!ensure_open(s)) return -1;
    const std::string path = s.flash_dir + kCopy;
    if (!data_file_current(s)) {
        // What this process still sees may not be the store any more: commit nothing, and
        // reopen (which loads the flash copy again) at the next access.
        qx_loginfo("nvram", "the store in %s lost its data: not committing over %s",
                   s.volatile_dir.c_str(), path.c_str());
        drop_handle(s);
        s.failed = true;
        return -1;
    }
    if (commits_held(s)) {
        qx_loginfo("nvram", "not committing over %s: it could not be loaded at boot", path.c_str());
        return -1;
    }
    if (make_dirs(s.flash_dir) != 0) return -1;
    unique_fd lock(::open((s.flash_dir + kCommitLock).c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return -1;
    while (flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) return -1;
    // The snapshot is taken under the lock, so the copy renamed last holds the latest store.
    std::optional<std::string> body = snapshot(s);
    if (!body) return -1;
    const std::string copy = encode_copy(*body);
    std::string_view data = copy;
    const bool cut = s.cut_at >= 0;
    if (cut) data = data.substr(0, static_cast<size_t>(s.cut_at));
    std::string temp = s.flash_dir + kCopyTemp;
    unique_fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), data)) return -1;
    if (cut) return -1;  // the power went: the temporary file stays as far as it was written
    if (fsync(fd.get()) != 0 || ::close(fd.release()) != 0 ||
        rename(temp.c_str(), path.c_str()) != 0)
        return -1;
    if (s.cut_at == NVRAM_CUT_AFTER_REPLACE) return -1;
    return sync_dir(s.flash_dir);
}

int value_to_file(std::string_view name, const char *path) {
    if (!path || !*path) return -1;
    const char *value = nvram_get(name);
    return write_file(path, value ? value : "", 0600);
}

void preview_set(Store &s, std::string_view name, std::string_view value) {
    preview_record("nvram", "set %.*s=%s", int(name.size()), name.data(),
                   preview_escape(value).c_str());
    s.preview_values[std::string(name)] = std::string(value);
}

// The change-detection record of a list as the preview sees the settings, and the one kept
// for it (the preview's own, else the store's).
std::pair<std::string, std::optional<std::string>> preview_state(Store &s, std::string_view list,
                                                                 const std::string &key) {
    auto from = [&](MDB_txn *txn) {
        return [&s, txn](std::string_view name) -> std::optional<std::string_view> {
            if (auto v = previewed_value(s, name))
                return *v ? std::optional<std::string_view>(**v) : std::nullopt;
            return txn ? get_in(txn, s.settings, name) : std::nullopt;
        };
    };
    std::string record;
    state_key(list, record);
    std::optional<std::string> kept;
    bool read = read_txn(s, [&](MDB_txn *txn) {
        record += state_record(from(txn), list);
        if (auto old = get_in(txn, s.states, key)) kept = std::string(*old);
    });
    if (!read) record += state_record(from(nullptr), list);
    if (auto it = s.preview_states.find(key); it != s.preview_states.end()) kept = it->second;
    return {record, kept};
}

}  // namespace

void nvram_use_dirs(const char *volatile_dir, const char *flash_dir) {
    Store &s = store();
    std::lock_guard guard(s.lock);
    drop_handle(s);
    forget_preview(s);  // it belonged to the other store
    s.volatile_dir = volatile_dir ? volatile_dir : NVRAM_VOLATILE_DIR;
    s.flash_dir = flash_dir ? flash_dir : NVRAM_FLASH_DIR;
    s.failure_logged = false;
}

void nvram_close() {
    Store &s = store();
    std::lock_guard guard(s.lock);
    drop_handle(s);
    s.failed = false;
}

int nvram_failed() {
    Store &s = store();
    std::lock_guard guard(s.lock);
    return s.failed;
}

void nvram_cut_commits(long bytes) {
    Store &s = store();
    std::lock_guard guard(s.lock);
    s.cut_at = bytes;
}

// ---- read ----------------------------------------------------------------------------------------

const char *nvram_get(std::string_view name) { return lookup(name); }

const char *nvram_safe_get(std::string_view name) {
    const char *v = lookup(name);
    return v ? v : "";
}

const char *nvram_nget(const char *format, ...) {
    FORMAT_NAME(name);
    return nvram_safe_get(name);
}

const char *nvram_prefix_get(std::string_view name, std::string_view prefix) {
    std::string full;
    full.append(prefix).append(1, '_').append(name);
    return nvram_safe_get(full);
}

int nvram_geti(std::string_view name) { return parse_int(lookup(name)); }

int nvram_ngeti(const char *format, ...) {
    FORMAT_NAME(name);
    return nvram_geti(name);
}

const char *nvram_default_get(std::string_view name, std::string_view def) {
    if (const char *v = lookup(name)) return v;
    Store &s = store();
    std::lock_guard guard(s.lock);
    if (preview_on()) {
        if (!valid_name(name) || !valid_value(def)) return intern(s, def.substr(0, def.find('\0')));
        preview_set(s, name, def);
        return intern(s, def);
    }
    const char *result = nullptr;
    if (valid_name(name) && valid_value(def)) {
        write_txn(s, [&](MDB_txn *txn) {
            MDB_val k = as_val(name), v = as_val(def);
            int rc = mdb_put(txn, s.settings, &k, &v, MDB_NOOVERWRITE);
            if (rc == MDB_KEYEXIST) {  // planted by another process meanwhile: v holds its value
                result = intern(s, as_view(v));
                return kNoChange;
            }
            return rc;
        });
    }
    return result ? result : intern(s, def.substr(0, def.find('\0')));
}

int nvram_default_geti(std::string_view name, int def) {
    return parse_int(nvram_default_get(name, std::to_string(def)));
}

const char *nvram_default_nget(const char *def, const char *format, ...) {
    FORMAT_NAME(name);
    return nvram_default_get(name, def ? def : "");
}

int nvram_default_ngeti(int def, const char *format, ...) {
    FORMAT_NAME(name);
    return nvram_default_geti(name, def);
}

// ---- compare -------------------------------------------------------------------------------------

int nvram_match(std::string_view name, std::string_view value) {
    const char *v = lookup(name);
    return v && value == v;
}

int nvram_invmatch(std::string_view name, std::string_view value) {
    return !nvram_match(name, value);
}
int nvram_matchi(std::string_view name, int value) { return nvram_geti(name) == value; }
int nvram_invmatchi(std::string_view name, int value) { return !nvram_matchi(name, value); }

int nvram_nmatch(const char *value, const char *format, ...) {
    FORMAT_NAME(name);
    return nvram_match(name, value ? value : "");
}

int nvram_default_match(std::string_view name, std::string_view value, std::string_view def) {
    const char *v = lookup(name);
    return v ? value == v : value == def;
}

int nvram_default_matchi(std::string_view name, int value, int def) {
    const char *v = lookup(name);
    return (v ? parse_int(v) : def) == value;
}

int nvram_default_nmatchi(int value, int def, const char *format, ...) {
    FORMAT_NAME(name);
    return nvram_default_matchi(name, value, def);
}

int nvhas(std::string_view name, std::string_view word) {
    const char *v = lookup(name);
    if (!v || word.empty()) return 0;
    std::string_view list = v;
    size_t pos = 0;
    while ((pos = list.find_first_not_of(' ', pos)) != std::string_view::npos) {
        size_t end = list.find(' ', pos);
        if (list.substr(pos, end == std::string_view::npos ? list.npos : end - pos) == word)
            return 1;
        pos = end;
    }
    return 0;
}

int nvram_exists(std::string_view name) { return lookup(name) != nullptr; }

int nvram_empty(std::string_view name) {
    const char *v = lookup(name);
    return !v || !*v;
}

// ---- write ---------------------------------------------------------------------------------------

int nvram_set(std::string_view name, std::string_view value) {
    if (!valid_name(name) || !valid_value(value)) return -1;
    Store &s = store();
    std::lock_guard guard(s.lock);
    if (preview_on()) {
        preview_set(s, name, value);
        return 0;
    }
    return write_txn(s, [&](MDB_txn *txn) {
        MDB_val k = as_val(name), v = as_val(value);
        return mdb_put(txn, s.settings, &k, &v, 0);
    });
}

int nvram_seti(std::string_view name, int value) { return nvram_set(name, std::to_string(value)); }

int nvram_nset(const char *value, const char *format, ...) {
    FORMAT_NAME(name);
    return nvram_set(name, value ? value : "");
}

int nvram_nseti(int value, const char *format, ...) {
    FORMAT_NAME(name);
    return nvram_seti(name, value);
}

int nvram_unset(std::string_view name) {
    if (!valid_name(name)) return -1;
    if (preview_on()) {
        bool present = lookup(name) != nullptr;  // unsetting an absent name writes nothing
        Store &s = store();
        std::lock_guard guard(s.lock);
        if (present) {
            preview_record("nvram", "unset %.*s", int(name.size()), name.data());
            s.preview_values[std::string(name)] = std::nullopt;
        }
        return 0;
    }
    Store &s = store();
    std::lock_guard guard(s.lock);
    return write_txn(s, [&](MDB_txn *txn) {
        MDB_val k = as_val(name);
        int rc = mdb_del(txn, s.settings, &k, nullptr);
        return rc == MDB_NOTFOUND ? kNoChange : rc;
    });
}

int nvram_safe_unset(std::string_view name) { return nvram_unset(name); }

void nvram_clear() {
    Store &s = store();
    std::lock_guard guard(s.lock);
    if (preview_on()) {
        preview_record("nvram", "clear");
        preview_from_flash(s);  // what it read later must not bring the cleared settings back
        s.preview_values.clear();
        s.preview_cleared = true;
        return;
    }
    write_txn(s, [&](MDB_txn *txn) { return mdb_drop(txn, s.settings, 0); });
}

// ---- persist -------------------------------------------------------------------------------------

int nvram_commit() {
    if (preview_on()) {
        preview_record("nvram", "commit");
        return 0;
    }
    Store &s = store();
    std::lock_guard guard(s.lock);
    return commit_locked(s);
}

int nvram_async_commit() {
    if (preview_on()) return nvram_commit();
    pid_t child = fork();
    if (child < 0) return nvram_commit();
    if (child == 0) {
        // The middle process exits at once, so the caller has no child left to reap.
        pid_t worker = fork();
        if (worker == 0) {
            setsid();
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                if (null > 2) ::close(null);
            }
            _exit(nvram_commit() == 0 ? 0 : 1);
        }
        _exit(worker < 0 && nvram_commit() != 0 ? 1 : 0);
    }
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

// ---- whole store ---------------------------------------------------------------------------------

int nvram_size() {
    Store &s = store();
    std::lock_guard guard(s.lock);
    std::optional<std::string> all = snapshot(s);
    return all ? static_cast<int>(all->size() + 1) : 1;
}

int nvram_getall(char *buffer, int size) {
    if (!buffer || size <= 0) return -1;
    std::optional<std::string> all;
    {
        Store &s = store();
        std::lock_guard guard(s.lock);
        all = snapshot(s);
    }
    std::string_view rest = all ? std::string_view(*all) : std::string_view();
    size_t room = static_cast<size_t>(size) - 1, used = 0;
    while (!rest.empty()) {
        size_t n = rest.find('\0') + 1;
        if (n > room - used) break;
        memcpy(buffer + used, rest.data(), n);
        used += n;
        rest.remove_prefix(n);
    }
    buffer[used] = '\0';
    return all && rest.empty() ? 0 : -1;
}

// ---- values to files -----------------------------------------------------------------------------

int writenvram(std::string_view name, const char *path) { return value_to_file(name, path); }
int write_nvram(const char *path, std::string_view name) { return value_to_file(name, path); }
int nvram2file(std::string_view name, const char *path) { return value_to_file(name, path); }

int fwritenvram(std::string_view name, FILE *stream) {
    if (!stream) return -1;
    const char *v = nvram_get(name);
    if (v && *v && fwrite(v, 1, strlen(v), stream) != strlen(v)) return -1;
    return ferror(stream) ? -1 : 0;
}

// ---- change detection ----------------------------------------------------------------------------

int nvram_states(std::string_view list) {
    Store &s = store();
    std::lock_guard guard(s.lock);
    if (preview_on()) {
        std::string head;
        std::string key = state_key(list, head);
        auto [record, kept] = preview_state(s, list, key);
        if (kept && *kept == record) return 0;
        preview_record("nvram", "states %s", preview_escape(list).c_str());
        s.preview_states[key] = record;
        return 1;
    }
    // Most calls find nothing changed: answer those from a read transaction, without taking
    // the writer's lock.
    bool unchanged = false;
    read_txn(s, [&](MDB_txn *txn) {
        std::string record;
        std::string key = state_key(list, record);
        record += state_record([&](std::string_view name) { return get_in(txn, s.settings, name); },
                               list);
        std::optional<std::string_view> old = get_in(txn, s.states, key);
        unchanged = old && *old == record;
    });
    if (unchanged) return 0;
    int changed = 1;
    int rc = write_txn(s, [&](MDB_txn *txn) {
        std::string record;
        std::string key = state_key(list, record);
        record += state_record([&](std::string_view name) { return get_in(txn, s.settings, name); },
                               list);
        std::optional<std::string_view> old = get_in(txn, s.states, key);
        if (old && *old == record) {
            changed = 0;
            return kNoChange;
        }
        MDB_val k = as_val(key), v = as_val(record);
        return mdb_put(txn, s.states, &k, &v, 0);
    });
    return rc == 0 ? changed : 1;  // when in doubt, report a change: the service restarts
}

void nvram_delstates(std::string_view list) {
    Store &s = store();
    std::lock_guard guard(s.lock);
    if (preview_on()) {
        std::string head;
        std::string key = state_key(list, head);
        if (!preview_state(s, list, key).second) return;  // nothing recorded: nothing to forget
        preview_record("nvram", "delstates %s", preview_escape(list).c_str());
        s.preview_states[key] = std::nullopt;
        return;
    }
    write_txn(s, [&](MDB_txn *txn) {
        std::string head;
        std::string key = state_key(list, head);
        MDB_val k = as_val(key);
        int rc = mdb_del(txn, s.states, &k, nullptr);
        return rc == MDB_NOTFOUND ? kNoChange : rc;
    });
}

int nvram_state_change(std::string_view name) { return nvram_states(name); }

// ---- the nvram program ---------------------------------------------------------------------------

int nvram_command(int argc, char **argv, FILE *out, FILE *err) {
    auto usage = [err] {
        fputs("usage: nvram [get name] [set name=value] [unset name] [show] [commit]\n", err);
        return 1;
    };
    if (argc < 2) return usage();
    std::string_view verb = argv[1];
    bool takes_name = verb == "get" || verb == "set" || verb == "unset";
    if (!takes_name && verb != "show" && verb != "commit") return usage();
    if (argc != (takes_name ? 3 : 2)) return usage();

    if (verb == "show") {
        // One read of the whole store, ended before the first byte goes out.
        std::optional<std::string> all;
        {
            Store &s = store();
            std::lock_guard guard(s.lock);
            all = snapshot(s);
        }
        if (!all) {
            fputs("nvram: cannot read the store\n", err);
            return 1;
        }
        for (std::string_view rest = *all; !rest.empty();) {
            size_t end = rest.find('\0');
            fwrite(rest.data(), 1, end, out);
            fputc('\n', out);
            rest.remove_prefix(end + 1);
        }
        return fflush(out) == 0 && !ferror(out) ? 0 : 1;
    }
    if (verb == "commit") {
        if (nvram_commit() == 0) return 0;
        fputs("nvram: commit failed\n", err);
        return 1;
    }

    std::string_view arg = argv[2];
    if (verb == "set") {
        size_t eq = arg.find('=');
        if (eq == std::string_view::npos || !valid_name(arg.substr(0, eq))) return usage();
        if (nvram_set(arg.substr(0, eq), arg.substr(eq + 1)) == 0) return 0;
        fputs("nvram: set failed\n", err);
        return 1;
    }
    if (!valid_name(arg)) return usage();
    if (verb == "unset") {
        if (nvram_unset(arg) == 0) return 0;
        fputs("nvram: unset failed\n", err);
        return 1;
    }
    const char *value = nvram_get(arg);
    if (!value) {
        // Absent prints nothing; a store that could not be read says so.
        if (nvram_failed()) fputs("nvram: cannot read the store\n", err);
        return 1;
    }
    fputs(value, out);
    fputc('\n', out);
    return fflush(out) == 0 && !ferror(out) ? 0 : 1;
}
