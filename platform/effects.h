// Preview: every effect on the system recorded instead of done.
//
// `service --dry-run NAME ACTION [ARGS]`, or SERVICE_DRY_RUN=1 in the environment of `service`
// (all its forms and links), switches it on for the rest of the process. Each effect point of
// the platform layer then prints one line on standard output, in order, and answers as if the
// effect had succeeded; nothing on the machine changes. The lines (README, "Preview"):
//
//   run: WORD...              a program with its argument vector (words shell-quoted where
//                             needed); " > FILE 2>&1" or " >> FILE 2>&1" for a redirect, " &"
//                             for a start that is not waited for
//   shell: LINE               a shell line (sysprintf, qx_system)
//   write: PATH MODE N bytes  a whole file written (MODE four octal digits); the content
//   append: PATH N bytes      follows, one "| LINE" per line
//   remove: PATH   mkdir: PATH MODE   chmod: PATH MODE   symlink: PATH -> TARGET
//   mknod: PATH c|b MAJOR:MINOR MODE
//   proc: PATH VALUE          a kernel file written (writeproc*: /proc, /sys)
//   read: PATH                a kernel file read for its effect (the connection-table flush)
//   module: insmod|rmmod NAME
//   signal: SIG PID [NAME]
//   net: ...                  an interface, address, bridge or route change (ioctl, rtnetlink)
//   nvram: set NAME=VALUE | unset NAME | clear | commit | states LIST | delstates LIST
//   mount: SOURCE TARGET TYPE [OPTIONS]   hostname: NAME   domainname: NAME
//   clock: SECONDS   klog: LEVEL   reboot: init
//   log: TAG: TEXT            a system log line
//
// Values and content lines are printed with "\\", "\n", "\r" and the other control bytes but
// the tab escaped ("\xHH"), so a record stays one line. Reads see the machine as it is, except
// that files written, appended or removed and settings written in the same process read back as
// previewed. A program whose output the operation would read is not run: the answer is empty,
// with status 0.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

bool preview_on();
// Records go to out (standard output; tests take them elsewhere).
void preview_start(FILE *out = stdout);
void preview_stop();  // for tests

// One record: "KIND: TEXT\n" on standard output.
void preview_record(const char *kind, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Content lines of a file record: "| LINE\n" each, escaped as values are.
void preview_content(std::string_view text);
// A value made printable on one line.
std::string preview_escape(std::string_view text);
// A word as the shell would read it back: as it is when it holds only safe characters.
std::string preview_word(std::string_view word);

// The platform's low-level calls that change an interface, bridge or route. While a preview
// runs, a change is recorded and the hook returns true with result set to what the caller
// returns instead of making the call: 0, or -1 with errno ESRCH for a deletion repeated in the
// same process (the kernel would find nothing left to delete, so loops that delete until a
// failure end). Queries, and every call outside a preview, return false: the call goes ahead.
bool preview_ioctl(unsigned long request, const void *argument, int &result);
bool preview_netlink(const void *message, int &result);  // a struct nlmsghdr request
