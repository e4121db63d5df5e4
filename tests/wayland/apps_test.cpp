// A real Wayland application: GTK 3 (GDK_BACKEND=wayland) under the
// test's sway pastes what bordex wrote, and bordex reads what it copied.
//
// A Wayland client learns the selection only while it has the keyboard's
// focus, and may set it only for an input event.  A headless sway has no
// keyboard, so a virtual one (wtype) is made before the window opens, and
// a second wtype presses a key once the window has the focus.
//
// What GTK 3 does with the bytes on Wayland, whoever offers them (wl-copy
// the same as bordexsel, and for every text type): its paste turns CR LF
// and a lone CR into LF; as an owner it serves text/plain;charset=utf-8
// and UTF8_STRING byte for byte, but text/plain, STRING and TEXT with its
// line ends turned into LF.  So bordex asks for text/plain;charset=utf-8
// first, and the paste is held to what GTK makes of a text from wl-copy.
#include "wayland_fixture.h"

#include "same_bytes.h"

namespace wltest {
namespace {

using testsupport::SameBytes;

const char kGtkProbe[] =
    "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk";

class GtkWaylandTest : public WaylandTest {
protected:
    void SetUp() override
    {
        WaylandTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        python = PythonWith(kGtkProbe);
        for (const std::string &missing :
             {python.empty() ? std::string("a Python with GTK 3") : "",
              ProgramPath("wtype").empty() ? std::string("wtype") : ""}) {
            if (missing.empty())
                continue;
            if (Required("BORDEX_REQUIRE_WAYLAND"))
                FAIL() << missing << " is missing (BORDEX_REQUIRE_WAYLAND=1)";
            GTEST_SKIP() << missing << " is missing";
        }
        // The virtual keyboard stays until the test ends it.
        Start({"wtype", "-s", "600000", "x"});
        ASSERT_TRUE(WaitFor([&] { return SeatHasKeyboard(); }, 20)) << "no keyboard came";
    }

    // Starts the GTK script in mode (with --on-key) and waits until its
    // window has the focus.
    Background StartGtk(const std::vector<std::string> &mode)
    {
        std::vector<std::string> argv = {python, APPS_DIR "/gtk_clipboard.py"};
        argv.insert(argv.end(), mode.begin(), mode.end());
        argv.push_back("--on-key");
        Env env = ApplicationEnv();
        env.emplace_back("GDK_BACKEND", "wayland");
        Background app = StartTalking(argv, env);
        EXPECT_EQ(Says(app, 60), "ready") << "the window did not get the focus";
        return app;
    }

    void PressKey() { EXPECT_EQ(Run({"wtype", "y"}).status, 0); }

    // What GTK's paste inserts.
    std::string Paste()
    {
        Background app = StartGtk({"paste"});
        PressKey();
        for (testsupport::Child &child : started)
            if (child.Pid() == app.pid)
                return child.Wait(60).out;
        return "<no paste>";
    }

    std::string python;
};

struct Sample {
    const char *name;
    std::string text;
};

const Sample kSamples[] = {
    {"CR LF and a lone CR", "one\r\ntwo\rthree\nfour\r\n"},
    {"UTF-8 beyond the BMP",
     "gr\xC3\xBC\xC3\x9F""e \xE2\x82\xAC \xF0\x9F\x93\x8B \xF0\x9F\x98\x80 \xF0\x9D\x84\x9E\n"},
};

TEST_F(GtkWaylandTest, PastesWhatBordexWroteAsFromAnyOtherClient)
{
    for (const Sample &sample : kSamples) {
        Background owner = StartOwner(sample.text);
        std::string fromWlCopy = Paste();
        Stop(owner);
        ASSERT_TRUE(Write(sample.text)) << sample.name;
        std::string fromBordex = Paste();
        EXPECT_TRUE(SameBytes(fromBordex, fromWlCopy)) << sample.name;
        if (sample.text.find('\r') == std::string::npos) {
            EXPECT_TRUE(SameBytes(fromBordex, sample.text)) << sample.name;
        }
    }
}

TEST_F(GtkWaylandTest, BordexReadsWhatGtkCopied)
{
    for (const Sample &sample : kSamples) {
        const std::string file = dir.file("copied");
        testsupport::WriteFile(file, sample.text);
        Background app = StartGtk({"copy", file});
        PressKey();
        EXPECT_EQ(Says(app, 60), "owner") << sample.name;
        EXPECT_TRUE(WaitFor([&] { return !SelectionTypes().empty() && !SelectionIsOurs(); }, 20))
            << sample.name << ": GTK did not set the selection";
        Result read = Bordex({"-r"});
        EXPECT_EQ(read.status, 0) << sample.name << ": " << read.err;
        EXPECT_TRUE(SameBytes(read.out, sample.text)) << sample.name;
        Stop(app);
    }
}

}  // namespace
}  // namespace wltest
