// What the tests of the desktop bridge share, whichever desktop they run on
// (an Xvfb display, a headless Wayland compositor): a desktop directory of
// the test's own, the built programs run against it with the test's
// environment, programs left running in the background, the bordexsel
// servers of a desktop, and waiting for a condition.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "process.h"

namespace testsupport {

using Env = std::vector<std::pair<std::string, std::string>>;

// An Env value that removes the variable.
extern const char kUnset[];

// A program that runs in the background until the test ends it.
struct Background {
    pid_t pid = -1;
};

class DesktopTest : public ::testing::Test {
public:
    // The path of a program along PATH; empty when there is none.
    static std::string ProgramPath(const std::string &name);

protected:
    DesktopTest();
    // Ends what the test started and the servers of its desktop.
    void TearDown() override;

    // The variables of this test's desktop (its display or compositor);
    // every program the test runs gets them, then the desktop directory.
    virtual Env DesktopEnv() const = 0;

    // bordex on this test's desktop; env entries are added (kUnset removes
    // a variable).
    Result Bordex(std::vector<std::string> args, const std::string &input = "",
                  const Env &env = {}, double timeoutSeconds = 60);
    // bordex -w text: success, or what it said.
    ::testing::AssertionResult Write(const std::string &text, const Env &env = {});
    // Another program (a peer, sh) on this test's desktop; argv[0] is found
    // along PATH.
    Result Run(std::vector<std::string> argv, const std::string &input = "",
               const Env &env = {}, double timeoutSeconds = 60);

    // Starts a program in the background with input as its standard input
    // (from a file) and its output and errors on /dev/null; the test ends
    // it (Stop, or at its end).
    Background Start(std::vector<std::string> argv, const std::string &input = "",
                     const Env &env = {});
    // Starts a program in the background whose standard output the test
    // reads line by line (Says).
    Background StartTalking(std::vector<std::string> argv, const Env &env = {});
    // The next line a program started by StartTalking writes; "<timeout>"
    // when none came in time.
    std::string Says(const Background &process, double seconds = 30);
    // Ends a background program (SIGKILL) and collects it.
    void Stop(Background &process);

    // The bordexsel processes that serve a desktop (the last argument of
    // their command line names it).
    static std::vector<pid_t> Servers(const std::string &desktopPath);
    std::vector<pid_t> Servers() const { return Servers(desktop); }

    // The text stored in this desktop's store as CF_TEXT (up to its NUL);
    // false when there is none.
    bool StoredText(std::string *pText) const;

    // Writes name as the text, reads it back and empties the clipboard with
    // env, and checks that the desktop's store alone was the clipboard: the
    // text went there, and no server was started.
    void ExpectPrivateStore(const std::string &name, const Env &env);
    // Checks that with env the clipboard is neither the desktop named
    // there nor the store: a write, a read, an append and an emptying each
    // end with status 8 within `seconds` and one error line whose words
    // start with why ("X display :N refused the connection"), and the
    // store keeps the text it had.
    void ExpectNamedDesktopFails(const std::string &name, const Env &env,
                                 const std::string &why, double seconds);

    // bordex -w text in a terminal session that then goes away (its
    // controlling process gets SIGHUP); success once the writer said it
    // had written and the session's shell has ended.
    ::testing::AssertionResult WriteFromClosingTerminal(const std::string &text);

    // Checks cond every 10 ms until it holds or the time is up.
    static bool WaitFor(const std::function<bool()> &cond, double seconds);
    static bool IsRunning(pid_t pid);
    // The seconds a call takes.
    static double Seconds(const std::function<void()> &call);

    // What real applications get: a home and XDG folders of the test's own
    // (made at the first call), a session bus address that leads nowhere,
    // settings kept in memory, no accessibility bus.
    Env ApplicationEnv();
    std::string ApplicationHome() const { return dir.file("home"); }
    // The first Python that runs probe (the system's own, where the
    // distribution's packages put the toolkits, then python3 along PATH);
    // empty when none does.
    std::string PythonWith(const std::string &probe);

    // Whether the tests of a desktop must run (CI sets the variable to 1):
    // then a missing program is a failure instead of a reason to skip.
    static bool Required(const char *pszVariable);

    // How a program is run on this test's desktop: argv[0] found along
    // PATH, the desktop's variables, then env.
    testsupport::Run MakeRun(std::vector<std::string> argv, const std::string &input,
                             const Env &env) const;

    TempDir dir;
    std::string desktop;
    std::vector<Child> started;    // by Start and StartTalking
};

// Starts an Xvfb on a free display (it names the display itself): the
// server in *pXvfb, the display (":N") in *pDisplay; false when it did not
// start.
bool StartXvfb(std::optional<Child> *pXvfb, std::string *pDisplay,
               const std::vector<std::string> &extra = {});

// A text of n bytes with every byte value but NUL, in lines ending in CR LF.
std::string LargeText(size_t n);

std::string BordexPath();
std::string BordexselPath();

}  // namespace testsupport
