// Scenario tests: run the installed firmware programs in the sandbox (tests/sandbox) and read
// back what they did.
//
//   auto r = Scenario()
//                .setting("lan_ipaddr", "192.168.1.1")
//                .stub("brctl")
//                .collect("/tmp/dnsmasq.conf")
//                .run("service dnsmasq start")
//                .exec();
//   EXPECT_EQ(r.commands[0].status, 0);
//   EXPECT_EQ(r.stub_calls("brctl"), (std::vector<std::string>{"brctl addbr br0"}));
//
// A case runs as one script in one sandbox: the settings are planted with `nvram set` (into the
// volatile store; a case that boots plants them for the flash copy with .run("nvram commit")
// first), then the commands run in order, each through `/bin/sh -c` with stdin /dev/null, and
// at the end the collected files and the settings are brought back. Environment inside:
// PATH=/harness/stubs:/sbin:/bin:/usr/sbin:/usr/bin, HOME=/root, nothing else.
//
// The machine inside (tests/sandbox/sandbox.cpp): root of its own namespaces, host name
// "sandbox", only lo (up); /usr /etc /var /opt /root /home copy-on-write views of the host with
// the stage installed over them and the legacy iptables selected; empty /tmp /run /jffs /mmc /sd.
// /proc/sys outside net/ holds scratch copies (a write reads back; a fresh proc mount shows the
// real ones, which refuse writes). When a case mounts a new /dev, the device nodes and /dev/log
// are put back into it. Whatever a case leaves running ends with it; a reboot(2) ends the case
// with status 129 (halt and power-off: 130).
//
// Stubs. /harness/stubs holds one link per stubbed name to the recording stub; it comes first on
// PATH. kDefaultStubs are stubbed unless the stage installs a program of that name or the case
// calls unstub(). The stub's behaviour is chosen per base name by files in /harness/stub/:
//   NAME.status       exit status (decimal; default 0)
//   NAME.stdout       text the stub prints on stdout
//   NAME.env          names of environment variables to record (blank-separated)
//   NAME.daemon       present: after logging, a copy stays in the background under NAME
//                     (comm and argv[0] as called, so pidof finds it); the caller gets the status
//   NAME.ignore-term  present: as daemon, and the copy survives SIGTERM (SIGKILL ends it)
//   NAME.pidfile      a path: the background copy's pid is written there before the call returns
// Log /harness/out/stubs.log, one line per event, appended with one write() (O_APPEND), so lines
// of concurrent callers never mix:
//   call:    BASENAME ARG...          words separated by one space; then, when NAME.env lists
//            variables, a TAB and "VAR=VALUE" per listed variable, separated by one space
//            ("VAR" alone when it is unset).
//   signal:  !BASENAME SIGNAME        SIGHUP, SIGINT, SIGUSR1, SIGUSR2 or SIGTERM received by a
//            background copy.
// A word (argument or VALUE) that is empty or holds a space, a quote, a backslash or a control
// character is written in single quotes; inside them a quote is '\'' , a backslash \\ , and a
// control character \n, \t, \r or \xHH. Other bytes are written as they are.
//
// Syslog. Every line sent to /dev/log is written to /harness/out/syslog as
// "FACILITY.LEVEL TAG[PID]: TEXT" (the sender's time stamp dropped, control characters as ^X);
// Result::syslog holds the "TAG: TEXT" parts (any [PID] dropped), one per line, in order.
//
// Settings come back exactly (values with newlines too) from a dump of the store taken after
// the commands, when the store exists (/tmp/nvram).
//
// State: each exec() uses a fresh folder under $SCENARIO_STATE (default build/scenario-state),
// named after the running test; the folders of a test that passes are removed. The stage is
// $SCENARIO_STAGE (default: this build's stage), the launcher $SCENARIO_SANDBOX.
//
// Golden files (tests/golden.h): a case compares a whole output with a file of tests/fixtures/
// as EXPECT_EQ(out, golden("tests/fixtures/NAME", out)); UPDATE_GOLDEN=1 in the environment
// rewrites the files with what the cases produce instead of comparing.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/golden.h"

namespace scenario {

// Programs absent on this machine, or that must not run in a test.
extern const std::vector<std::string> kDefaultStubs;

// The stage folder in use ($SCENARIO_STAGE or this build's).
std::string stage_dir();

// The word in single quotes for /bin/sh ('\'' for a quote inside).
std::string shell_quote(std::string_view word);

// A file of the project's source tree, by its path from the top ("tests/fixtures/usage.txt");
// "" when it cannot be read.
std::string source_file(std::string_view path);

// The lines of a text, without their newlines.
std::vector<std::string> split_lines(std::string_view text);

struct CommandResult {
    std::string out, err;
    int status = -1;  // -1: the command did not finish (the case was ended)
};

struct Result {
    std::vector<CommandResult> commands;  // in run() order
    std::string stub_log;                 // the whole log, lines in call order
    std::string syslog;                   // "TAG: TEXT\n" per line, in order
    std::string syslog_raw;               // the receiver's file as written
    std::map<std::string, std::string> settings;
    std::map<std::string, std::string> files;  // collected, by path; absent files are not here
    std::map<std::string, mode_t> modes;       // their permission bits
    int exit_status = -1;  // of the case script (the launcher's: 124 timeout, 125 set-up failure)
    std::string sandbox_err;  // what the launcher itself said, for failure messages

    std::vector<std::string> stub_calls(std::string_view name) const;    // call lines of one stub
    std::vector<std::string> stub_signals(std::string_view name) const;  // "SIGHUP", ... in order
    std::optional<std::string> file(std::string_view path) const;        // nullopt: absent
    std::optional<mode_t> file_mode(std::string_view path) const;
    std::string setting(std::string_view name) const;  // "" when absent
    bool has_setting(std::string_view name) const;
};

class Scenario {
  public:
    Scenario &setting(std::string name, std::string value);  // planted before the commands
    Scenario &board(std::string text);                       // /etc/board
    Scenario &file(std::string path, std::string content, mode_t mode = 0644);
    Scenario &stub(std::string name, int status = 0);  // a stub on PATH
    Scenario &stub_daemon(std::string name, bool ignore_term = false, std::string pidfile = "");
    Scenario &stub_at(std::string abs_path, int status = 0);  // a stub at that path inside
    Scenario &stub_env(std::string name, std::vector<std::string> vars);
    Scenario &stub_output(std::string name, std::string text);
    Scenario &unstub(std::string name);     // run the real program (or none) under this name
    Scenario &collect(std::string path);    // bring this file back
    Scenario &run(std::string shell_line);  // in order, through /bin/sh -c
    Scenario &timeout(unsigned seconds);    // for the whole case; default 60
    Result exec();

  private:
    struct File {
        std::string path, content;
        mode_t mode;
        bool link;  // content is the link's target
    };
    std::vector<std::pair<std::string, std::string>> settings_;
    std::vector<File> files_;
    std::map<std::string, bool> path_stubs_;  // name -> stubbed on PATH
    std::map<std::string, std::map<std::string, std::string>> behaviour_;  // name -> file -> text
    std::vector<std::string> collect_, commands_;
    unsigned timeout_ = 60;
};

}  // namespace scenario
