// The exit-list routines release only what was acquired, in their order,
// whatever way the run ends: the test build of the programs lists every
// platform call in a trace file (OS2_TRACE), and the calls after the last
// step of the run are the clean-up's.
#include "tool_fixture.h"

#include <algorithm>
#include <sstream>
#include <unistd.h>

namespace tooltest {
namespace {

using Calls = std::vector<std::string>;

// The calls of one program, in order; the asking for an error's words
// (after a failure, for its line) acquires nothing and is left out.
Calls CallsOf(const std::string &trace, const std::string &program)
{
    Calls calls;
    std::istringstream lines(trace);
    std::string who, call;
    while (lines >> who >> call)
        if (who == program && call != "WinGetErrorInfo" && call != "WinFreeErrorInfo")
            calls.push_back(call);
    return calls;
}

// The release calls at the end: everything after the last other call.
Calls Releases(const Calls &calls)
{
    static const std::vector<std::string> release = {
        "DosFreeMem", "DosClose", "WinCloseClipbrd", "WinDestroyMsgQueue", "WinTerminate"};
    size_t from = calls.size();
    while (from > 0 && std::find(release.begin(), release.end(), calls[from - 1]) != release.end())
        from--;
    return Calls(calls.begin() + static_cast<long>(from), calls.end());
}

struct CleanUpCase {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    std::string faults;
    int status;
    std::string lastStep;   // the bordex call just before the clean-up
    Calls releases;         // what the clean-up then calls
};

void PrintTo(const CleanUpCase &c, std::ostream *os)
{
    std::vector<std::pair<std::string, std::string>> env;
    if (!c.faults.empty())
        env = {{"OS2_FAULTS", c.faults}};
    *os << Shown("bordex", c.args, env);
    if (!c.input.empty())
        *os << ", input " << testsupport::Excerpt(c.input);
}

class CleanUpTest : public ToolTest, public ::testing::WithParamInterface<CleanUpCase> {};

TEST_P(CleanUpTest, ReleasesWhatWasAcquiredInOrder)
{
    const CleanUpCase &c = GetParam();
    SetClip("previous");

    Invocation how;
    how.args = c.args;
    how.input = c.input;
    how.faults = c.faults;
    how.testBuild = true;
    how.env = {{"OS2_TRACE", dir.file("trace")}};
    Result r = Bordex(how);
    EXPECT_EQ(r.status, c.status) << r.err;

    Calls calls = CallsOf(testsupport::ReadFile(dir.file("trace")), "bordex");
    Calls releases = Releases(calls);
    ASSERT_GT(calls.size(), releases.size());
    EXPECT_EQ(calls[calls.size() - releases.size() - 1], c.lastStep);
    EXPECT_EQ(releases, c.releases);
}

const Calls kNothing = {};

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanUpTest,
    ::testing::Values(
        // The given text object is the clipboard's: only the input reserve
        // is freed, then the clipboard closed and the anchor block let go.
        CleanUpCase{"Replace", {"-w"}, "new", "", 0, "WinSetClipbrdData",
                    {"DosFreeMem", "WinCloseClipbrd", "WinTerminate"}},
        // Not taken: the text object goes first.
        CleanUpCase{"ReplaceRefused", {"-w"}, "new", "WinSetClipbrdData=1", 8, "WinSetClipbrdData",
                    {"DosFreeMem", "DosFreeMem", "WinCloseClipbrd", "WinTerminate"}},
        // The pipe's write end was closed once the helper had its own: the
        // read end is left.
        CleanUpCase{"Append", {"-a"}, "new", "", 0, "WinSetClipbrdData",
                    {"DosFreeMem", "DosFreeMem", "DosClose", "WinCloseClipbrd",
                     "WinTerminate"}},
        // Reading never opens the clipboard.
        CleanUpCase{"Read", {"-r"}, "", "", 0, "DosWrite",
                    {"DosFreeMem", "DosClose", "WinTerminate"}},
        CleanUpCase{"Clear", {"-c"}, "", "", 0, "WinEmptyClipbrd",
                    {"WinCloseClipbrd", "WinTerminate"}},
        CleanUpCase{"CaptureFailed", {"-p"}, "new", "DosRead=109", 8, "DosRead",
                    {"DosFreeMem", "WinTerminate"}},
        CleanUpCase{"HelperFailed", {"-r"}, "", "bordexpm:WinOpenClipbrd=1", 8, "DosReadQueue",
                    {"DosFreeMem", "DosFreeMem", "DosClose", "WinTerminate"}},
        // Nothing acquired: the routine only says it is done.
        CleanUpCase{"NoDesktop", {"-r"}, "", "WinInitialize=1", 8, "WinInitialize", kNothing},
        CleanUpCase{"NoExitList", {"-r"}, "", "DosExitList=8", 8, "DosExitList", kNothing}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToolTest, UsageComesBeforeAnyPlatformCall)
{
    Invocation how;
    how.args = {"-h"};
    how.testBuild = true;
    how.env = {{"OS2_TRACE", dir.file("trace")}};
    Result r = Bordex(how);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(access(dir.file("trace").c_str(), F_OK), -1) << "the usage path called the platform";
}

TEST_F(ToolTest, HelperReleasesInItsOrder)
{
    SetClip("text");
    Invocation how;
    how.args = {"-r"};
    how.testBuild = true;
    how.env = {{"OS2_TRACE", dir.file("trace")}};
    ASSERT_EQ(Bordex(how).status, 0);

    Calls calls = CallsOf(testsupport::ReadFile(dir.file("trace")), "bordexpm");
    Calls expected = {"DosExitList", "WinInitialize", "WinCreateMsgQueue",
                      "WinQueryClipbrdFmtInfo", "WinOpenClipbrd", "WinQueryClipbrdData",
                      "DosGetSharedMem", "DosSetMem", "DosWrite",
                      "WinCloseClipbrd", "WinDestroyMsgQueue", "WinTerminate"};
    EXPECT_EQ(calls, expected);
}

}  // namespace
}  // namespace tooltest
