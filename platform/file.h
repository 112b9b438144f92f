// Files: whole-file reads and writes, new files made safely, appends, and the few other changes
// to the file system (remove, folders, modes, links, device nodes).
//
// Every file the program reads or writes itself goes through here; while a preview runs
// (platform/effects.h) the changes are recorded instead, and reads of a path the process has
// written, appended or removed see the previewed content. Functions that change something return
// 0 on success and -1 on failure (errno set); callers that follow the firmware's habit of
// checking nothing may ignore it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

inline constexpr unsigned FILE_NOFOLLOW = 1;  // read: a link at the name is refused
inline constexpr unsigned FILE_OWNED =
    2;  // read: only a file of the caller's own user (and no link)
inline constexpr unsigned FILE_SYNC = 4;  // write: on disk before the rename, the folder after it

// The whole content. Opened without blocking, and only a regular file is read (a FIFO or a
// device at the name is never read from); kernel files under /proc and /sys are regular.
// nullopt when the file is missing or refused.
std::optional<std::string> read_file(const char *path, unsigned flags = 0);

// The whole file replaced through a temporary name in the same folder (O_EXCL|O_NOFOLLOW) and a
// rename, so readers see the old file or the new one, never a part; the file gets exactly mode
// (0600 for anything holding a secret), whatever the umask. A link at the name is replaced, not
// written through. Nothing is left behind on failure.
int write_file(const char *path, std::string_view text, mode_t mode = 0644, unsigned flags = 0);
// A file created afresh, for files under /tmp that root later runs or writes: whatever is at the
// name (a file, a link someone placed) is removed and the file made with O_CREAT|O_EXCL|O_NOFOLLOW,
// exactly mode.
int write_new_file(const char *path, std::string_view text, mode_t mode);
// Appends (O_APPEND, never through a link); a missing file is created with mode.
int append_file(const char *path, std::string_view text, mode_t mode = 0644);

// lstat(2); in a preview a file it wrote is a regular file of the caller's with the mode given,
// and one it removed is missing (ENOENT).
int file_lstat(const char *path, struct stat *st);
int remove_file(const char *path);            // unlink; -1 (ENOENT) when nothing is there
int make_dir(const char *path, mode_t mode);  // exactly mode; -1 (EEXIST) when it exists
int change_mode(const char *path, mode_t mode);
int make_symlink(const char *target, const char *path);
// A device node (type S_IFCHR or S_IFBLK), exactly mode.
int make_node(const char *path, mode_t type, mode_t mode, unsigned major, unsigned minor);

// All of text to a descriptor, through short writes and EINTR; false on an error. Safe in a
// signal handler.
bool write_all(int fd, std::string_view text);
