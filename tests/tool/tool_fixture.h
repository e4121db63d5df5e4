// Shared fixture of the bordex end-to-end tests: each test gets a desktop of
// its own, runs the built programs as child processes and looks at the
// clipboard through clipctl, a separate program on the same desktop.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace tooltest {

using testsupport::Handle;
using testsupport::Result;

// The usage text, each line ending in CR LF as a text stream writes it.
std::string UsageText();

// An error line of the tool as its standard error shows it.
std::string ErrorLine(const std::string &program, const std::string &message);

// A command as a shell line, with the settings it runs with, for naming
// test cases: OS2_FAULTS=DosRead=109 bordex -p.
std::string Shown(const std::string &program, const std::vector<std::string> &args,
                  const std::vector<std::pair<std::string, std::string>> &env = {});

struct Invocation {
    std::vector<std::string> args;
    Handle in = Handle::Pipe;
    std::string input;
    Handle out = Handle::Pipe;
    std::vector<std::pair<std::string, std::string>> env;
    std::string faults;        // OS2_FAULTS rules; runs the fault-injecting build
    bool testBuild = false;    // run the fault-injecting build even without rules
    std::string program;       // another bordex binary (default: the built one)
    std::string cwd;
};

class ToolTest : public ::testing::Test {
protected:
    ToolTest();

    // Runs bordex.
    Result Bordex(const Invocation &how);
    // Shorthands: bordex ARGS with input through a pipe, output to a pipe.
    Result Bordex(std::initializer_list<std::string> args, const std::string &input = "");

    // The clipboard's text as CF_TEXT readers see it (up to the first NUL);
    // nullopt when the clipboard holds no text.
    std::optional<std::string> ClipText();
    // The whole object stored as CF_TEXT, every byte (NULs included).
    std::optional<std::string> StoredText();
    // Puts bytes into the clipboard as CF_TEXT (information word CFI_POINTER
    // unless told otherwise), or as another format.
    void SetClip(const std::string &bytes, unsigned format = 1, unsigned info = 0x400);
    void SetClipHandle(unsigned format, unsigned info, unsigned value);
    // clipctl get FORMAT: status and output.
    Result GetClip(unsigned format);

    // Nothing the tool leaves behind: no helper still running on this
    // desktop, no unfinished files in the store.
    void ExpectNothingLeftBehind();

    Result Clipctl(std::vector<std::string> args, const std::string &input = "");

    testsupport::TempDir dir;
    std::string desktop;
    std::vector<std::pair<std::string, std::string>> baseEnv;
};

// Paths of the built programs.
std::string BordexPath();
std::string BordexpmPath();
std::string FaultyBordexPath();
std::string ClipctlPath();

}  // namespace tooltest
