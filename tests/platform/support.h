// Shared pieces of the platform layer's tests: a private desktop per test,
// child processes of the probe program, and memory access checks that do
// not crash the test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os2.h"
#include "process.h"

namespace platformtest {

// Every test gets a fresh temporary directory with BORDEX_DESKTOP naming
// "<dir>/desktop" (not yet created), and leaves no fault rule, replaced
// system call or clipboard hold behind.
class LayerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string strTmp;       // the test's own directory
    std::string strDesktop;   // its desktop

private:
    std::unique_ptr<testsupport::TempDir> pTmp;
};

// A layer test that connects to its desktop (Connect gives hab); the
// clipboard is closed and the connection ended after the test.
class DesktopTest : public LayerTest {
protected:
    void TearDown() override
    {
        if (hab != NULLHANDLE) {
            WinCloseClipbrd(hab);
            WinTerminate(hab);
        }
        LayerTest::TearDown();
    }

    void Connect()
    {
        hab = WinInitialize(0);
        ASSERT_NE(hab, NULLHANDLE) << "desktop " << strDesktop;
    }

    HAB hab = NULLHANDLE;
};

// The probe program next to the test binary (os2probe).
std::string ProbePath();

// A running probe with pipes to its standard input and output; its
// standard error is the test's.
using Child = testsupport::Child;

// Starts the probe with the arguments; extra environment "NAME=value".
Child StartProbe(const std::vector<std::string> &vstrArgs,
                 const std::vector<std::string> &vstrEnv = {});
// Next line of the child's output without the newline; "<eof>" at the end,
// "<timeout>" when nothing came within dSeconds.
std::string ReadLine(Child &child, double dSeconds = 20);
// Everything the child writes until it closes its output.
std::string ReadAll(Child &child);
void WriteLine(Child &child, const std::string &str);
// Ends the child's input, waits for its end and returns the wait status.
int Wait(Child &child);
// Kills the child alone (SIGKILL), not what it started.
void Kill(Child &child);
// Runs the probe to its end: its output and wait status.
int RunProbe(const std::vector<std::string> &vstrArgs, std::string *pstrOut,
             const std::vector<std::string> &vstrEnv = {});

// Whether one byte at p can be read / written, without touching it from
// this process's code (the kernel reports EFAULT instead of a signal).
bool CanRead(const void *p);
bool CanWrite(void *p);

// The start record with which the tool starts its reader, for the probe:
// a related background PM session inheriting handles and environment,
// reporting its end to the queue pszTermQ.
STARTDATA ProbeSession(const char *pszInputs, const char *pszTermQ);

// Names in a directory, "." and ".." left out, sorted.
std::vector<std::string> ListDir(const std::string &strDir);

}  // namespace platformtest
