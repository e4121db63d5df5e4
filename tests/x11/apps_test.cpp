// Real applications on the test's display: Tk and GTK 3 paste what bordex
// wrote and copy what bordex reads, byte for byte, and an emptied clipboard
// stays empty while a clipboard manager (parcellite) runs.
//
// The toolkits run in the small scripts of tests/apps/, under the first Python
// that has them: the system's own (where the distribution's packages put
// them), then python3 along PATH.  Every application gets a home and XDG
// folders of the test's own and no session bus.  Without a toolkit or
// parcellite the tests skip, unless BORDEX_REQUIRE_XVFB=1; then they fail.
#include "x11_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "same_bytes.h"

namespace x11test {
namespace {

using testsupport::SameBytes;

struct Toolkit {
    const char *name;
    const char *script;      // in apps/
    const char *probe;       // Python that runs where the toolkit is there
};

const Toolkit kTk = {"Tk", "tk_clipboard.py", "import tkinter"};
const Toolkit kGtk = {"GTK", "gtk_clipboard.py",
                      "import gi; gi.require_version('Gtk', '3.0'); "
                      "from gi.repository import Gtk"};

std::string ToolkitName(const ::testing::TestParamInfo<Toolkit> &info)
{
    return info.param.name;
}

void PrintTo(const Toolkit &kit, std::ostream *os)
{
    *os << kit.name;
}

// n bytes of lines ending in CR LF, of ASCII and of two- and three-byte
// characters.
std::string LinesOfText(size_t n)
{
    const std::string line = "line of text, gr\xC3\xBC\xC3\x9F""e \xE2\x82\xAC "
                             "na\xC3\xAF""ve \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\r\n";
    std::string text;
    text.reserve(n);
    while (text.size() + line.size() <= n)
        text += line;
    text.append(n - text.size(), '.');
    return text;
}

struct Sample {
    const char *name;
    std::string text;
};

// 600 KB and 5 MB go incrementally, in several pieces, and are each more
// than the 400,000 bytes Tk takes in one property.
const std::vector<Sample> &Samples()
{
    static const std::vector<Sample> samples = {
        {"CR LF, a lone CR and a lone LF", "one\r\ntwo\rthree\nfour\r\n"},
        {"UTF-8 beyond the BMP",
         "gr\xC3\xBC\xC3\x9F""e \xE2\x82\xAC \xF0\x9F\x93\x8B \xF0\x9F\x98\x80 "
         "\xF0\x9D\x84\x9E\r\n"},
        {"600 KB", LinesOfText(600 * 1000)},
        {"5 MB", LinesOfText(5 * 1000 * 1000)},
    };
    return samples;
}

class AppsTest : public X11Test {
protected:
    // Skips the test, or fails it when the tests must run.
    static void Missing(const std::string &what)
    {
        if (Required("BORDEX_REQUIRE_XVFB"))
            FAIL() << what << " is missing (BORDEX_REQUIRE_XVFB=1)";
        GTEST_SKIP() << what << " is missing";
    }

    Env AppEnv() { return ApplicationEnv(); }
};

class ToolkitTest : public AppsTest, public ::testing::WithParamInterface<Toolkit> {
protected:
    void SetUp() override
    {
        AppsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        python = PythonWith(GetParam().probe);
        if (!python.empty())
            return;
        Missing(std::string("a Python with ") + GetParam().name);
    }

    std::string Script() const { return std::string(APPS_DIR "/") + GetParam().script; }

    // The toolkit's paste: what it inserted, on standard output.
    Result Paste() { return Run({python, Script(), "paste"}, "", AppEnv(), 120); }

    // The toolkit copies text and serves it until Stop.
    Background StartCopy(const std::string &text)
    {
        const std::string file = dir.file("copied");
        testsupport::WriteFile(file, text);
        Background app = StartTalking({python, Script(), "copy", file}, AppEnv());
        EXPECT_EQ(Says(app, 60), "owner") << GetParam().name << " did not take the clipboard";
        return app;
    }

    std::string python;
};

TEST_P(ToolkitTest, PastesWhatBordexWrote)
{
    for (const Sample &sample : Samples()) {
        ASSERT_TRUE(Write(sample.text)) << sample.name;
        Result paste = Paste();
        EXPECT_EQ(paste.status, 0) << sample.name << ": " << paste.err;
        EXPECT_TRUE(SameBytes(paste.out, sample.text))
            << GetParam().name << " pasted " << sample.name << "; it said: " << paste.err;
    }
}

TEST_P(ToolkitTest, BordexReadsWhatItCopied)
{
    for (const Sample &sample : Samples()) {
        Background app = StartCopy(sample.text);
        Result read = Bordex({"-r"});
        EXPECT_EQ(read.status, 0) << sample.name << ": " << read.err;
        EXPECT_TRUE(SameBytes(read.out, sample.text))
            << "read " << sample.name << " from " << GetParam().name;
        Stop(app);
    }
}

INSTANTIATE_TEST_SUITE_P(Apps, ToolkitTest, ::testing::Values(kTk, kGtk), ToolkitName);

// A four-byte character cut between two pieces of an incremental transfer.
// The text is lines of seven bytes, a four-byte character, "a" and CR LF:
// unless the piece size is a multiple of seven, the ends of the first seven
// pieces fall at every offset of a line, after the character's third byte
// among them.  GTK joins the pieces before it decodes them; Tk 8.6 decodes
// each piece on its own and would turn the three bytes at a piece's end
// into three other characters, so the server ends every piece of
// UTF8_STRING between characters.
class CutCharacterTest : public ToolkitTest {};

TEST_P(CutCharacterTest, PastesFourByteCharactersCutBetweenPieces)
{
    std::string text;
    for (int i = 0; i < 300000; i++)
        text += "\xF0\x9F\x93\x8B""a\r\n";
    ASSERT_TRUE(Write(text));
    Result paste = Paste();
    EXPECT_EQ(paste.status, 0) << paste.err;
    EXPECT_TRUE(SameBytes(paste.out, text)) << GetParam().name << " pasted; it said: " << paste.err;
}

INSTANTIATE_TEST_SUITE_P(Apps, CutCharacterTest, ::testing::Values(kTk, kGtk), ToolkitName);

// parcellite puts the last text it saw back on the clipboard when the
// selection has no owner: a clipboard emptied by giving the selection up
// would show the old text again within a second.
TEST_F(AppsTest, EmptiedClipboardStaysEmptyUnderParcellite)
{
    const std::string parcellite = ProgramPath("parcellite");
    if (parcellite.empty())
        return Missing("parcellite");
    Background manager = Start({parcellite, "-n"}, "", AppEnv());

    // It runs once it has taken a text into its history and puts it back
    // when its owner ends.
    const std::string history = ApplicationHome() + "/data/parcellite/history";
    const std::string copied = "copied before the manager's eyes";
    Background xclip = StartOwner("xclip", copied);
    ASSERT_TRUE(WaitFor([&] {
        return access(history.c_str(), R_OK) == 0 &&
               testsupport::ReadFile(history).find(copied) != std::string::npos;
    }, 30)) << "parcellite kept no history of the clipboard";
    Stop(xclip);
    ASSERT_TRUE(WaitFor([&] { return ClipboardOwner() != XCB_NONE; }, 10))
        << "parcellite did not put back the text of an owner that ended";
    ASSERT_EQ(PeerRead("xclip").out, copied);

    ASSERT_TRUE(Write("written"));
    Result clear = Bordex({"-c"});
    ASSERT_EQ(clear.status, 0) << clear.err;
    // parcellite looks at the clipboard a few times a second.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(IsRunning(manager.pid)) << "parcellite ended";

    Result read = Bordex({"-r"});
    EXPECT_EQ(read.status, 8) << "read " << testsupport::Printable(read.out);
    EXPECT_EQ(read.err, BordexPath() + ": no text in clipboard\r\n");
    Result xclipRead = PeerRead("xclip");
    EXPECT_NE(xclipRead.status, 0) << "xclip read " << testsupport::Printable(xclipRead.out);
    EXPECT_EQ(xclipRead.out, "");
}

}  // namespace
}  // namespace x11test
