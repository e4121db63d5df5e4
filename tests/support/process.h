// Runs a program as a child process with chosen kinds of standard handles
// and collects what it writes, for end-to-end tests of the kit's programs.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// What a standard handle of the child is connected to.
enum class Handle {
    Pipe,      // a pipe to or from the test
    File,      // a regular file (input: holds the data; output: read back)
    DevNull,   // /dev/null, a character device that is no terminal
    Pty,       // the slave side of a pseudo-terminal in raw mode
    CookedPty, // the same in the terminal's default (canonical) mode: the
               // line discipline edits input, Ctrl-D at a line's start is
               // end of file, Ctrl-V quotes the next character
    Closed,    // not open at all
};

struct Run {
    std::vector<std::string> argv;               // argv[0] is the program
    std::vector<std::pair<std::string, std::string>> setenv;
    std::vector<std::string> unsetenv;
    std::string cwd;                              // empty: the test's own
    Handle in = Handle::Pipe;
    Handle out = Handle::Pipe;
    std::string input;                            // for Pipe, File and Pty input
    double timeoutSeconds = 60;
};

struct Result {
    int status = -1;        // exit status, or -1 when ended by a signal
    int signal = 0;         // the signal that ended it
    bool timedOut = false;  // killed by the harness at the time limit
    std::string out;        // standard output (Pipe, File or Pty)
    std::string err;        // standard error (always a pipe)
};

Result RunProgram(const Run &run);

// A private directory under $TMPDIR, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
private:
    std::string path_;
};

void WriteFile(const std::string &path, const std::string &data);
std::string ReadFile(const std::string &path);

// Bytes shown readably in failure messages: control bytes and bytes above
// 0x7E as \xNN, long texts shortened in the middle.
std::string Printable(const std::string &bytes);

}  // namespace testsupport
