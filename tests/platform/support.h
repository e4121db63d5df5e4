// Shared pieces of the platform layer's tests: a private desktop per test,
// child processes of the probe program, and memory access checks that do
// not crash the test.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "os2.h"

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
};

// The probe program next to the test binary (os2probe).
std::string ProbePath();

// A running probe with pipes to its standard input and output.
struct Child {
    pid_t pid = -1;
    int   fdIn = -1;    // its standard input
    int   fdOut = -1;   // its standard output
};

// Starts the probe with the arguments; extra environment "NAME=value".
Child StartProbe(const std::vector<std::string> &vstrArgs,
                 const std::vector<std::string> &vstrEnv = {});
// Next line of the child's output without the newline; "<eof>" at the end,
// "<timeout>" when nothing came within dSeconds.
std::string ReadLine(const Child &child, double dSeconds = 20);
// Everything the child writes until it closes its output.
std::string ReadAll(const Child &child);
void WriteLine(const Child &child, const std::string &str);
// Waits for the child's end and returns the wait status.
int Wait(Child &child);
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
