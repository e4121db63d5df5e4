// Every failure line of bordex, each produced by making one platform
// service fail in a test build of the programs, and where a real cause is
// easy to set up, by that cause too; afterwards the clipboard still holds
// what it held before and nothing is left behind.
#include "tool_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "same_bytes.h"

namespace tooltest {
namespace {

using testsupport::Printable;

// One injected fault, the command that runs into it and the single line bordex must then print.
// The name becomes the last part of the test's name, so it must be unique within one instantiation
// and hold only letters, digits or underscores.
struct FaultCase {
    const char *name;
    // A rule is SERVICE=CODE. As the cases use it, @N picks the Nth call, a leading "bordex:" or
    // "bordexpm:" limits it to that program, and "short" in place of a code makes a write take
    // only part of its data. DosRead@2=30 thus lets the first read pass and fails the second with
    // 30.
    std::string faults;     // OS2_FAULTS rules
    std::vector<std::string> args;
    std::string input;
    std::string message;    // the error line, without program name and CR LF
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FaultCase; a failing case then shows as a command line instead of raw bytes.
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
    // The 8 bytes of this text are also what the short-write cases of -r and -xe count in "4 of 8
    // bytes written", so changing it changes their messages.
    SetClip("previous");
    // A second format beside the text shows up a run that emptied the clipboard and put only the
    // text back.
    SetClipHandle(2, 0x200, 0x77);

    Invocation how;
    how.args = c.args;
    how.input = c.input;
    how.faults = c.faults;
    Result r = Bordex(how);

    EXPECT_EQ(r.status, 8);
    // The error line starts with the path of the program that ran, which for injected faults is
    // the test build.
    EXPECT_EQ(Printable(r.err), Printable(ErrorLine(FaultyBordexPath(), c.message)));
    EXPECT_EQ(ClipText(), "previous");
    // 0x200 has no CFI_POINTER bit, so clipctl prints the information word, a newline and the
    // handle word, with no newline at the end.
    EXPECT_EQ(GetClip(2).out, "0x200\n0x77");
    ExpectNothingLeftBehind();
}

const char *const kQueueMessage = "error 332 on DosCreateQueue (\\QUEUES\\SG\\CLIPBOARD)";

// Each command is chosen so that it reaches the failing call: -we for the echo, and 5000 bytes for
// LaterCommit, so that a second DosSetMem is needed. AppendTextObject fails the second
// DosAllocSharedMem because the first belongs to the fetch that precedes an append. The read-out
// cases name bordex in their rules since the helper calls DosWrite too.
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

// Faults in bordex's own half of a fetch. FormatQuery needs the "bordex:" prefix because the
// helper makes the same query, and its failure is reported as a clipboard without text, not as an
// error code.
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

// The cases follow the helper's order of calls, from DosExitList to the DosWrite that sends to the
// pipe. The prefix leaves bordex's own calls of the same services working, and whichever step
// fails, bordex prints the same line without the helper's code.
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

// The same lines from real causes, where one is easy to set up: the
// standard handles as a shell can leave them, and a desktop's queue lock
// that is not a file.  bordex runs through bash, which sets up the cause
// and then runs bordex in its own place.
struct CauseCase {
    const char *name;
    // Must not be empty: the script continues with "; exec", and bash rejects a leading semicolon.
    // A case that needs no setup uses "true".
    std::string setup;          // bash commands before bordex runs
    std::vector<std::string> args;
    // Standard output as bash receives it; the setup may still close or redirect it before bordex
    // starts.
    Handle out;
    std::string message;
};

void PrintTo(const CauseCase &c, std::ostream *os)
{
    *os << c.setup << "; " << Shown("bordex", c.args) << ", output " << c.out;
}

class CauseTest : public ToolTest, public ::testing::WithParamInterface<CauseCase> {};

TEST_P(CauseTest, ReportsTheLineOfItsService)
{
    const CauseCase &c = GetParam();
    // The length appears in the OutputDiskFull message, "0 of 10000 bytes written".
    const std::string text(10000, 't');
    SetClip(text);

    Invocation how;
    how.program = "/bin/bash";
    // After -c and the script, bash takes the next argument as $0 and the rest as "$@", so the
    // path and options need no quoting. The exec hands bordex the altered handles and makes its
    // exit status the one checked below.
    how.args = {"-c", c.setup + "; exec \"$0\" \"$@\"", BordexPath()};
    how.args.insert(how.args.end(), c.args.begin(), c.args.end());
    how.input = "new text";
    how.out = c.out;
    how.env = {{"SCRATCH", dir.path()}};
    Result r = Bordex(how);

    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(Printable(r.err), Printable(ErrorLine(BordexPath(), c.message)));
    std::optional<std::string> stored = StoredText();
    // Stops the test here if no text is stored, since the next line dereferences the optional.
    ASSERT_TRUE(stored);
    EXPECT_TRUE(testsupport::SameBytes(*stored, text)) << "the clipboard changed";
    ExpectNothingLeftBehind();
}

// OutputReadOnly opens handle 1 for reading only, so a write fails just as on a closed handle,
// with error 6. Every write to /dev/full fails for lack of space, which bordex reports as a short
// write of 0 bytes and not as an error number.
INSTANTIATE_TEST_SUITE_P(
    RealCause, CauseTest,
    ::testing::Values(
        CauseCase{"InputIsADirectory", "exec < \"$SCRATCH\"", {"-w"}, Handle::Pipe,
                  "error 5 on DosRead"},
        CauseCase{"OutputClosed", "exec >&-", {"-r"}, Handle::Pipe, "error 6 on DosWrite"},
        CauseCase{"OutputReadOnly", "exec 1< /dev/zero", {"-we"}, Handle::Pipe,
                  "error 6 on DosWrite"},
        CauseCase{"OutputReaderGone", "true", {"-r"}, Handle::PipeWithoutReader,
                  "error 109 on DosWrite"},
        // A full disk takes nothing.
        CauseCase{"OutputDiskFull", "exec > /dev/full", {"-r"}, Handle::Pipe,
                  "clipboard text cut short on standard output: 0 of 10000 bytes written"}),
    [](const auto &info) { return std::string(info.param.name); });

// The queue name's lock in the desktop is a directory: the fetch cannot
// take the name.
TEST_F(ToolTest, AQueueLockThatIsADirectoryFailsTheFetch)
{
    SetClip("text");
    ASSERT_EQ(Bordex({"-r"}).status, 0) << "a first fetch leaves the name's lock file";
    const std::string queues = desktop + "/queues";
    std::vector<std::string> locks;
    for (const auto &entry : std::filesystem::directory_iterator(queues))
        locks.push_back(entry.path().filename());
    // The lock is found by listing the directory, so its file name is not fixed here; exactly one
    // entry makes locks[0] the right one.
    ASSERT_EQ(locks.size(), 1u) << "expected the one lock of the fetch";
    const std::string lock = queues + "/" + locks[0];
    // The file has to go first, as mkdir fails on a name that exists.
    ASSERT_EQ(unlink(lock.c_str()), 0);
    ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);

    Result r = Bordex({"-r"});
    EXPECT_EQ(r.status, 8);
    // Error 5 tells a lock that cannot be opened from a name already taken, which gives 332.
    EXPECT_EQ(r.err, ErrorLine(BordexPath(),
                               "error 5 on DosCreateQueue (\\QUEUES\\SG\\CLIPBOARD)"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ClipText(), "text");
}

}  // namespace
}  // namespace tooltest
