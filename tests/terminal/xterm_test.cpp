// xterm as the terminal in front of bordex, on an Xvfb of the test's own:
// what bordex -w sends there becomes the display's CLIPBOARD (xclip reads
// it), and with reading allowed bordex -r returns what xclip set.  xterm
// runs with the test's resources alone (-xrm; no user resources): its
// disallowedWindowOps without SetSelection and GetSelection, or with
// GetSelection, when it refuses to be read.
//
// bordex runs in xterm without DISPLAY, as on a remote machine.
#include "terminal_fixture.h"

#include <optional>

#include "same_bytes.h"

namespace termtest {
namespace {

using testsupport::SameBytes;

class XtermTest : public TerminalTest {
protected:
    void SetUp() override
    {
        Need({"xterm", "Xvfb", "xclip"});
        if (IsSkipped() || HasFailure())
            return;
        ASSERT_TRUE(testsupport::StartXvfb(&xvfb, &display)) << "Xvfb did not start";
    }

    void TearDown() override
    {
        TerminalTest::TearDown();
        xvfb.reset();
    }

    Env XEnv() { return {{"DISPLAY", display}, {"HOME", dir.path()}, {"XENVIRONMENT", kUnset},
                         {"XAPPLRESDIR", dir.file("no-resources")}, {"LC_ALL", "C.UTF-8"}}; }

    // Runs the shell script in an xterm that refuses the window operations
    // disallowed; the xterm stays until the test ends (it may own the
    // selection).  True once the script has made the file named (at its
    // end, "done").
    bool InXterm(const std::string &script, const std::string &disallowed,
                 const std::string &made = "done")
    {
        testsupport::WriteFile(dir.file("script"), script + "\necho > '" + dir.file("done") +
                                                       "'\nsleep 120\n");
        Start({"xterm", "-u8", "-xrm", "XTerm*disallowedWindowOps: " + disallowed, "-e", "sh",
               dir.file("script")},
              "", XEnv());
        return WaitFor([&] { return access(dir.file(made).c_str(), F_OK) == 0; }, 30);
    }

    // bordex as run inside: no display, as over ssh.
    std::string BordexLine(const std::string &args)
    {
        return "env -u DISPLAY SSH_CONNECTION='192.0.2.1 1 192.0.2.2 22' '" +
               testsupport::BordexPath() + "' " + args;
    }

    std::optional<testsupport::Child> xvfb;
    std::string display;
};

// Allowed: the default list without SetSelection and GetSelection.
const char kAllowing[] = "20,21,SetXprop";
const char kRefusingReads[] = "20,21,SetXprop,GetSelection";

const std::string kText = "from bordex\r\n\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\r\n";

TEST_F(XtermTest, WriteBecomesTheDisplaysClipboardAndEmptyingEmptiesIt)
{
    testsupport::WriteFile(dir.file("text"), kText);
    // The write, then (once the test has looked) the emptying.
    ASSERT_TRUE(InXterm(BordexLine("-w < '" + dir.file("text") + "'; " +
                                   RecordStatus(dir.file("rc"))) +
                            "\nwhile [ ! -e '" + dir.file("go") + "' ]; do sleep 0.05; done\n" +
                            BordexLine("-c; " + RecordStatus(dir.file("rc-c"))),
                        kAllowing, "rc"));
    EXPECT_EQ(testsupport::ReadFile(dir.file("rc")), "0\n");
    Result paste;
    WaitFor([&] {
        paste = Run({"xclip", "-o", "-selection", "clipboard"}, "", XEnv());
        return paste.status == 0 && paste.out == kText;
    }, 10);
    EXPECT_TRUE(SameBytes(paste.out, kText)) << paste.err;

    testsupport::WriteFile(dir.file("go"), "");
    ASSERT_TRUE(WaitFor([&] { return access(dir.file("rc-c").c_str(), F_OK) == 0; }, 20));
    EXPECT_EQ(testsupport::ReadFile(dir.file("rc-c")), "0\n");
    EXPECT_TRUE(WaitFor([&] {
        return Run({"xclip", "-o", "-selection", "clipboard"}, "", XEnv()).out.empty();
    }, 10)) << "xterm still has the text";
}

TEST_F(XtermTest, ReadReturnsWhatXclipSet)
{
    Start({"xclip", "-quiet", "-i", "-selection", "clipboard"}, kText, XEnv());
    ASSERT_TRUE(WaitFor([&] {
        return Run({"xclip", "-o", "-selection", "clipboard"}, "", XEnv()).out == kText;
    }, 10));
    ASSERT_TRUE(InXterm("BORDEX_TERMINAL=read " + BordexLine("-r > '" + dir.file("out") +
                                                             "'; " + RecordStatus(dir.file("rc"))),
                        kAllowing));
    EXPECT_EQ(testsupport::ReadFile(dir.file("rc")), "0\n");
    EXPECT_TRUE(SameBytes(testsupport::ReadFile(dir.file("out")), kText));
}

TEST_F(XtermTest, ARefusedReadFailsInTimeAndRestoresTheMode)
{
    Start({"xclip", "-quiet", "-i", "-selection", "clipboard"}, kText, XEnv());
    ASSERT_TRUE(Write("stored"));    // the desktop's text, never given instead
    const std::string out = dir.file("out"), err = dir.file("err");
    ASSERT_TRUE(InXterm("stty -a > '" + dir.file("before") + "'\n"
                        "start=$(date +%s%N)\n"
                        "BORDEX_TERMINAL=read " + BordexLine("-r > '" + out + "' 2> '" + err +
                                                             "'; " + RecordStatus(dir.file("rc"))) +
                        "\necho $(( ($(date +%s%N) - start) / 1000000 )) > '" + dir.file("ms") + "'\n"
                        "stty -a > '" + dir.file("after") + "'",
                        kRefusingReads));
    EXPECT_EQ(testsupport::ReadFile(dir.file("rc")), "8\n");
    EXPECT_EQ(testsupport::ReadFile(out), "");
    EXPECT_EQ(testsupport::ReadFile(err),
              testsupport::BordexPath() + ": bordexpm.exe: an error occured\r\n");
    EXPECT_LT(std::stol(testsupport::ReadFile(dir.file("ms"))), 4000);
    EXPECT_EQ(testsupport::ReadFile(dir.file("before")), testsupport::ReadFile(dir.file("after")));
}

}  // namespace
}  // namespace termtest
