// The one harness of the tests for child processes and scratch files:
// programs run with chosen kinds of standard handles, environment, working
// directory and resource limits, either to their end (RunProgram) or left
// running to be talked to (Child); private temporary directories; whole
// files read and written; byte feeds for readers under test.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// What a standard handle of the child is connected to.
enum class Handle {
    Pipe,               // a pipe to or from the test
    File,               // a regular file (input: holds the data; output: read back)
    DevNull,            // /dev/null, a character device that is no terminal
    Pty,                // the slave side of a pseudo-terminal in raw mode
    CookedPty,          // the same in the terminal's default (canonical) mode:
                        // the line discipline edits input, Ctrl-D at a line's
                        // start is end of file, Ctrl-V quotes the next byte
    Closed,             // not open at all
    PipeWithoutReader,  // output: a pipe whose reading end is already closed
    SameAsOutput,       // standard error: wherever standard output goes (2>&1)
    Inherit,            // the test's own handle
};

// Shown in failure messages and test parameters: "pipe", "file", ...
std::ostream &operator<<(std::ostream &os, Handle handle);

// A resource limit of the child (setrlimit), soft and hard alike.
struct Limit {
    int resource;       // RLIMIT_AS, RLIMIT_NOFILE, ...
    rlim_t value;
};

struct Run {
    std::vector<std::string> argv;                // argv[0] is the program's path
    std::vector<std::pair<std::string, std::string>> setenv;
    std::vector<std::string> unsetenv;
    std::string cwd;                              // empty: the test's own
    Handle in = Handle::Pipe;                     // Pipe, File, DevNull, Pty, Closed, Inherit
    Handle out = Handle::Pipe;                    // the same, or PipeWithoutReader
    Handle err = Handle::Pipe;                    // Pipe, DevNull, SameAsOutput or Inherit
    std::string input;                            // for Pipe, File and Pty input
    std::vector<Limit> limits;
    double timeoutSeconds = 60;
};

struct Result {
    int status = -1;        // exit status, or -1 when ended by a signal
    int signal = 0;         // the signal that ended it
    int waitStatus = -1;    // as waitpid reported it
    bool timedOut = false;  // killed by the harness at the time limit
    std::string out;        // standard output (Pipe, File or Pty)
    std::string err;        // standard error (Pipe)
    long peakKiB = 0;       // peak resident memory of the program and of the
                            // children it waited for (wait4's ru_maxrss)
};

// Whether the programs (built with the tests) run under AddressSanitizer:
// their memory is then the sanitizer's as much as theirs, and a peak
// says nothing of them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Runs the program to its end, feeding it run.input and collecting what it
// writes; at run.timeoutSeconds its process group is killed.
Result RunProgram(const Run &run);

// A program started and left running, for tests that talk to it while it
// runs.  It leads a process group of its own.  Destroying a Child that is
// still running kills that group and reaps the child.
class Child {
public:
    // Starts run.argv.  run.input (Pipe or Pty input) goes ahead of what
    // Write sends, or is sent by Wait.
    explicit Child(const Run &run);
    ~Child();
    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) noexcept;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t Pid() const { return pid_; }

    // Sends bytes to its standard input (Pipe or Pty), waiting at most
    // `seconds` for room; false when it takes no more.
    bool Write(const std::string &bytes, double seconds = 20);
    // Ends its standard input (a Pipe), so a reader sees end of file.
    void CloseInput();
    // Next line of its standard output without the newline; "<eof>" at the
    // end, "<timeout>" when no whole line came within `seconds`.
    std::string ReadLine(double seconds = 20);
    // What it writes on standard output until it closes it (at most
    // `seconds`).
    std::string ReadAll(double seconds = 60);
    // Whether it has ended, without waiting for it.
    bool Ended();
    // Sends the signal to the child alone, not to what it started.
    void Kill(int signal = SIGKILL);
    // Sends the rest of the input, ends it, collects the rest of standard
    // output and error and waits for the end; after `seconds` the child's
    // process group is killed and timedOut set.  Called again, returns the
    // same result.
    Result Wait(double seconds = 60);

private:
    void Release();
    bool Reap(bool block);
    bool Unsent() const { return sent_ < pending_.size(); }
    bool SendPending();
    void Pump(double seconds);

    pid_t pid_ = -1;
    Handle in_ = Handle::Pipe, out_ = Handle::Pipe;
    int inFd_ = -1, outFd_ = -1, errFd_ = -1, ptyFd_ = -1;
    std::string pending_;      // input to send, of which sent_ bytes are sent
    size_t sent_ = 0;
    std::string outFile_;      // output of kind File, read back at the end
    std::string scratch_;      // the directory holding the File handles
    bool ended_ = false, waited_ = false;
    Result result_;
};

// A private directory under the system's temporary directory ($TMPDIR,
// else /tmp), removed with everything in it, whatever its modes.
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

// Whole files, byte for byte; failures throw std::runtime_error.  WriteFile
// creates the file's missing parent directories.
void WriteFile(const std::string &path, const std::string &data);
std::string ReadFile(const std::string &path);

// A descriptor that delivers bytes to a reader under test: an unlinked
// disk file, or a pipe fed by a thread in writes of `chunk` bytes (the
// writer stops when the reader closes its end).
class Feed {
public:
    enum Kind { Disk, Stream };
    Feed(const std::string &bytes, Kind kind, size_t chunk = 65536);
    ~Feed();
    Feed(const Feed &) = delete;
    Feed &operator=(const Feed &) = delete;
    int fd() const { return fd_; }
private:
    int fd_ = -1;
    std::thread writer_;
};

// Bytes shown readably in failure messages: control bytes and bytes above
// 0x7E as \xNN, long texts shortened in the middle.
std::string Printable(const std::string &bytes);

// The start of bytes, printable and quoted, with their size when longer:
// "abc" or "abcdefgh..." (3145745 bytes).  For naming test cases.
std::string Excerpt(const std::string &bytes, size_t shown = 24);

// Words as a shell line shows them: printable, quoted where empty or
// holding blanks or quotes ("bordex -w 'two words'").
std::string CommandLine(const std::vector<std::string> &words);

}  // namespace testsupport
