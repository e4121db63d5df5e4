// Shared fixture of the terminal side's tests: bordex run with a pseudo-
// terminal of the test's own as its controlling terminal, the test
// playing the terminal (what bordex shows on it, what the terminal
// answers, its mode before and after); and what the tests with real
// terminals (tmux, xterm, foot) need.
#pragma once

#include <functional>
#include <string>

#include <termios.h>

#include "desktop_fixture.h"

namespace termtest {

using testsupport::Env;
using testsupport::kUnset;
using testsupport::Result;

// The sequence that sets the terminal's clipboard to text.
std::string SetSequence(const std::string &text);
std::string Base64(const std::string &bytes);

// The shell words that record the last command's status in the file at
// path, which appears whole (written aside, then renamed).
std::string RecordStatus(const std::string &path);

// Whether the pseudo-terminal's mode is the same (flags and control
// characters).
bool SameMode(const termios &a, const termios &b);

struct TerminalRun {
    Result result;          // status, standard output and error (files)
    std::string shown;      // what the program wrote to the terminal
    termios before{}, after{};
    double seconds = 0;
};

// How the test plays the terminal.
struct Terminal {
    bool reads = true;      // false: its input is never read, so writes block
    // Called with what was shown so far whenever more came; what it returns
    // is typed into the terminal (once: the first non-empty answer).
    std::function<std::string(const std::string &shown)> answer;
    // Typed at once, before bordex runs (keys typed ahead).
    std::string typedAhead;
    // Typed after the answer, one piece every 100 ms (an answer that comes
    // in pieces).
    std::vector<std::string> later;
    // Called with the program's pid once the query was shown (for signals).
    std::function<void(pid_t)> onQuery;
    // bordex runs as a job in the background (a process group that is not
    // the terminal's foreground, as after `bordex &`), with tostop set.
    bool background = false;
};

class TerminalTest : public testsupport::DesktopTest {
protected:
    Env DesktopEnv() const override { return {}; }

    // bordex args with input on standard input (a file), standard output and
    // error in files, and a new pseudo-terminal as its controlling terminal.
    TerminalRun InTerminal(const std::vector<std::string> &args, const std::string &input,
                           const Env &env, const Terminal &terminal = {},
                           double timeoutSeconds = 60);

    // Skips the test when a program is missing, or fails it when
    // BORDEX_REQUIRE_TERMINAL=1 (CI) is set; the caller returns when the
    // test is skipped or failed.
    void Need(const std::vector<std::string> &programs);
};

}  // namespace termtest
