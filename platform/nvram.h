// Settings store: the router's persistent key/value configuration.
//
// A volatile store (LMDB under /tmp/nvram) holds the live values: every write is seen by the
// next process at once. A commit copies it atomically to the flash folder; a boot (no volatile
// store yet) loads that copy. Strings returned by reads stay valid for the whole process.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#define NVRAM_PRINTF(f, a) __attribute__((format(printf, f, a)))

// Folders of the store. The program always uses the fixed ones; tests and benchmarks point a
// process at folders of their own before the first access (or after nvram_close()).
inline constexpr const char *NVRAM_VOLATILE_DIR = "/tmp/nvram";
#ifndef NVRAM_FLASH_DIR
#define NVRAM_FLASH_DIR "/etc/nvram"
#endif
void nvram_use_dirs(const char *volatile_dir, const char *flash_dir);
void nvram_close();  // drop the process's handle; the next access reopens

// Nonzero once this process could not open or read the store, loaded a flash copy that was
// damaged or unreadable, or found the volatile store lost and loaded the flash copy again: its
// reads then answered "absent" for values that may well be set. A caller whose safe answer is not "absent" (the firewall must
// not read a failed store as "off") checks this after reading. nvram_close() clears it.
int nvram_failed();

// For tests: the next commits stop as a power cut would, after the first `bytes` bytes of the new
// copy are written (NVRAM_CUT_AFTER_REPLACE: just after the new copy replaced the old one), and
// return -1. NVRAM_CUT_NONE ends it.
inline constexpr long NVRAM_CUT_NONE = -1;
inline constexpr long NVRAM_CUT_AFTER_REPLACE = -2;
void nvram_cut_commits(long bytes);

// Names are non-empty, hold no "=" and no NUL, and are at most 511 bytes; anything else is refused
// (writes return -1, reads find nothing).

// Read. Absent names read as "" (safe_get) or null (get); "" is a value, not an absence.
// The integer forms read like atoi: absent, "" and non-numeric text are 0.
const char *nvram_get(std::string_view name);
const char *nvram_safe_get(std::string_view name);
const char *nvram_nget(const char *format, ...) NVRAM_PRINTF(1, 2);
const char *nvram_prefix_get(std::string_view name, std::string_view prefix);  // prefix_name
int nvram_geti(std::string_view name);
int nvram_ngeti(const char *format, ...) NVRAM_PRINTF(1, 2);

// Read with default: an absent name is planted with the default first.
const char *nvram_default_get(std::string_view name, std::string_view def);
int nvram_default_geti(std::string_view name, int def);
const char *nvram_default_nget(const char *def, const char *format, ...) NVRAM_PRINTF(2, 3);
int nvram_default_ngeti(int def, const char *format, ...) NVRAM_PRINTF(2, 3);

// Compare (nonzero when true). The integer forms compare the value read as geti does, so
// absent, "" and non-numeric text all match 0. The inv forms are the plain negations (an absent
// name is "different"). The default forms let def stand for an absent name; they plant nothing.
int nvram_match(std::string_view name, std::string_view value);
int nvram_invmatch(std::string_view name, std::string_view value);
int nvram_matchi(std::string_view name, int value);
int nvram_invmatchi(std::string_view name, int value);
int nvram_nmatch(const char *value, const char *format, ...) NVRAM_PRINTF(2, 3);
int nvram_default_match(std::string_view name, std::string_view value, std::string_view def);
int nvram_default_matchi(std::string_view name, int value, int def);
int nvram_default_nmatchi(int value, int def, const char *format, ...) NVRAM_PRINTF(3, 4);
int nvhas(std::string_view name, std::string_view word);  // word in the space-separated value
int nvram_exists(std::string_view name);
int nvram_empty(std::string_view name);  // absent or ""

// Write: 0 on success, -1 on failure. Values may hold any byte but NUL. unset of an absent name
// succeeds.
int nvram_set(std::string_view name, std::string_view value);
int nvram_seti(std::string_view name, int value);
int nvram_nset(const char *value, const char *format, ...) NVRAM_PRINTF(2, 3);
int nvram_nseti(int value, const char *format, ...) NVRAM_PRINTF(2, 3);
int nvram_unset(std::string_view name);
int nvram_safe_unset(std::string_view name);
void nvram_clear();

// Persist: only a commit survives a reboot. 0 on success. The async form returns at once; a
// detached process opens the store afresh and commits it. A commit is refused (-1, logged) for the
// rest of a boot whose flash copy could not be read, and by a process whose volatile store lost
// its data file under it. A damaged flash copy is kept aside ("settings.damaged-N") at boot.
int nvram_commit();
int nvram_async_commit();

// Whole store: entries "name=value\0" sorted by name, then an empty entry. nvram_size() is the
// bytes that takes; nvram_getall fills whole entries and returns 0, or -1 when they did not all
// fit (the buffer still ends with an empty entry when size > 0).
int nvram_size();
int nvram_getall(char *buffer, int size);

// Factory defaults, ended by a null name.
struct nvram_tuple {
    const char *name;
    const char *value;
};
const nvram_tuple *load_defaults();
void free_defaults(const nvram_tuple *table);

// Values to files: the value (nothing for an absent name) replaces the file, created 0600 through a
// temporary name in the same folder. 0 on success.
int writenvram(std::string_view name, const char *path);
int write_nvram(const char *path, std::string_view name);
int nvram2file(std::string_view name, const char *path);
int fwritenvram(std::string_view name, FILE *stream);

// Change detection, recorded per list text in the volatile store only.
int nvram_states(std::string_view list);        // nonzero when changed since the last call; records
void nvram_delstates(std::string_view list);    // forget, so the next nvram_states reports a change
int nvram_state_change(std::string_view name);  // nvram_states of a one-name list

// The nvram program: get NAME, set NAME=VALUE, unset NAME, show, commit. Returns the exit status;
// output goes to out, the usage line to err. Uses the folders the process is pointed at.
int nvram_command(int argc, char **argv, FILE *out, FILE *err);
