// Every failure line of bordex, each produced by making one platform
// service fail in a test build of the programs; afterwards the clipboard
// still holds what it held before and nothing is left behind.
#include "tool_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tooltest {
namespace {

using testsupport::Printable;

struct FaultCase {
    const char *name;
    std::string faults;     // OS2_FAULTS rules
    std::vector<std::string> args;
    std::string input;
    std::string message;    // the error line, without program name and CR LF
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << Shown("bordex", c.args, {{"OS2_FAULTS", c.faults}});
    if (!c.input.empty())
        *os << ", input " << testsupport::Excerpt(c.input);
}

class FaultTest : public ToolTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, ReportsOneLineAndChangesNothing)
{
    const FaultCase &c = GetParam();
    SetClip("previous");
    SetClipHandle(2, 0x200, 0x77);

    Invocation how;
    how.args = c.args;
    how.input = c.input;
    how.faults = c.faults;
    Result r = Bordex(how);

    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(Printable(r.err), Printable(ErrorLine(FaultyBordexPath(), c.message)));
    EXPECT_EQ(ClipText(), "previous");
    EXPECT_EQ(GetClip(2).out, "0x200\n0x77");
    ExpectNothingLeftBehind();
}

const char *const kQueueMessage = "error 332 on DosCreateQueue (\\QUEUES\\SG\\CLIPBOARD)";

INSTANTIATE_TEST_SUITE_P(
    Tool, FaultTest,
    ::testing::Values(
        FaultCase{"ExitList", "DosExitList=8", {"-r"}, "", "error on DosExitList"},
        FaultCase{"Initialize", "WinInitialize=1", {"-w"}, "new", "error on WiniInitialize"},
        FaultCase{"Reserve", "DosAllocMem=8", {"-w"}, "new", "error 8 on DosAllocMem"},
        FaultCase{"FirstCommit", "DosSetMem@1=8", {"-w"}, "new", "error 8 on DosSetMem"},
        FaultCase{"LaterCommit", "DosSetMem@2=87", {"-a"}, std::string(5000, 'x'),
                  "error 87 on DosSetMem"},
        FaultCase{"Read", "DosRead@1=109", {"-p"}, "new", "error 109 on DosRead"},
        FaultCase{"SecondRead", "DosRead@2=30", {"-w"}, "new", "error 30 on DosRead"},
        FaultCase{"Echo", "DosWrite@1=5", {"-we"}, "new", "error 5 on DosWrite"},
        FaultCase{"ShortEcho", "DosWrite@1=short", {"-we"}, "new text",
                  "echo cut short on standard output: 4 of 8 bytes written"},
        FaultCase{"NewTextObject", "DosAllocSharedMem=8", {"-w"}, "new",
                  "error 8 on DosAllocSharedMem"},
        FaultCase{"AppendTextObject", "bordex:DosAllocSharedMem@2=8", {"-a"}, "new",
                  "error 8 on DosAllocSharedMem"},
        FaultCase{"Open", "WinOpenClipbrd=1", {"-w"}, "new", "error on WinOpenClipbrd"},
        FaultCase{"OpenToClear", "WinOpenClipbrd=1", {"-c"}, "", "error on WinOpenClipbrd"},
        FaultCase{"SetText", "WinSetClipbrdData=1", {"-p"}, "new", "error on WinSetClipbrdData"},
        FaultCase{"Clear", "WinEmptyClipbrd=1", {"-c"}, "", "error on WinClearClipbrd"},
        FaultCase{"EmptyInputClear", "WinEmptyClipbrd=1", {"-w"}, "", "error on WinClearClipbrd"},
        FaultCase{"ReadOut", "bordex:DosWrite@1=112", {"-r"}, "", "error 112 on DosWrite"},
        FaultCase{"ShortReadOut", "bordex:DosWrite@1=short", {"-r"}, "",
                  "clipboard text cut short on standard output: 4 of 8 bytes written"},
        FaultCase{"ShortExecuteEcho", "bordex:DosWrite@1=short", {"-xe"}, "",
                  "clipboard text cut short on standard output: 4 of 8 bytes written"}),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Fetch, FaultTest,
    ::testing::Values(
        FaultCase{"FormatQuery", "bordex:WinQueryClipbrdFmtInfo=1", {"-r"}, "",
                  "no text in clipboard"},
        FaultCase{"Pipe", "DosCreatePipe=4", {"-r"}, "", "error 4 on DosCreatePipe"},
        FaultCase{"Queue", "DosCreateQueue=332", {"-x"}, "", kQueueMessage},
        FaultCase{"ReaderObject", "bordex:DosAllocSharedMem@1=8", {"-r"}, "",
                  "error 8 on DosAllocSharedMem"},
        FaultCase{"Start", "DosStartSession=8", {"-a"}, "new",
                  "bordexpm.exe: error 8 on DosStartSession"},
        FaultCase{"Wait", "DosReadQueue=95", {"-r"}, "", "error 95 on DosReadQueue"},
        FaultCase{"PipeRead", "bordex:DosRead@1=109", {"-r"}, "",
                  "error 109 on DosRead from pipe"}),
    [](const auto &info) { return std::string(info.param.name); });

// Failures of the helper: it ends with 8 and the tool says so.
const char *const kHelperMessage = "bordexpm.exe: an error occured";

INSTANTIATE_TEST_SUITE_P(
    Helper, FaultTest,
    ::testing::Values(
        FaultCase{"ExitList", "bordexpm:DosExitList=8", {"-r"}, "", kHelperMessage},
        FaultCase{"Initialize", "bordexpm:WinInitialize=1", {"-r"}, "", kHelperMessage},
        FaultCase{"MessageQueue", "bordexpm:WinCreateMsgQueue=1", {"-r"}, "", kHelperMessage},
        FaultCase{"FormatQuery", "bordexpm:WinQueryClipbrdFmtInfo=1", {"-a"}, "new",
                  kHelperMessage},
        FaultCase{"Open", "bordexpm:WinOpenClipbrd=1", {"-r"}, "", kHelperMessage},
        FaultCase{"Data", "bordexpm:WinQueryClipbrdData=1", {"-p"}, "new", kHelperMessage},
        FaultCase{"Get", "bordexpm:DosGetSharedMem=5", {"-r"}, "", kHelperMessage},
        FaultCase{"Commit", "bordexpm:DosSetMem=8", {"-x"}, "", kHelperMessage},
        FaultCase{"SizeWord", "bordexpm:DosWrite=109", {"-r"}, "", kHelperMessage}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tooltest
