// foot as the terminal in front of bordex, under the test's own headless
// sway: bordex -w inside foot, with no WAYLAND_DISPLAY in its environment
// (as on a remote machine), and wl-paste reads the text from the seat; then
// bordex -c there leaves the seat without it.
//
// foot takes OSC 52 only while its window has the keyboard's focus, and a
// headless sway has no keyboard: a virtual one (wtype) is made before the
// window opens.
#include "terminal_fixture.h"
#include "wayland_fixture.h"

#include "same_bytes.h"

namespace termtest {
namespace {

using testsupport::SameBytes;

class FootTest : public wltest::WaylandTest {
protected:
    void SetUp() override
    {
        for (const char *program : {"foot", "wtype"}) {
            if (!ProgramPath(program).empty())
                continue;
            if (Required("BORDEX_REQUIRE_TERMINAL"))
                FAIL() << program << " is missing (BORDEX_REQUIRE_TERMINAL=1)";
            GTEST_SKIP() << program << " is missing";
        }
        WaylandTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        Start({"wtype", "-s", "600000", "x"});
        ASSERT_TRUE(WaitFor([&] { return SeatHasKeyboard(); }, 20)) << "no keyboard came";
    }
};

TEST_F(FootTest, WriteBecomesTheSeatsSelectionAndEmptyingEmptiesIt)
{
    const std::string text = "from foot\r\n\xc3\xa9\xf0\x9f\x98\x80 end";
    testsupport::WriteFile(dir.file("text"), text);
    testsupport::WriteFile(dir.file("foot.ini"), "");
    // The window may get the focus after the shell starts: with focus
    // reports on, foot says ESC [ I when it does (at most 3 s are waited
    // for it, in case it had the focus already).
    testsupport::WriteFile(dir.file("script"),
                           "printf '\\033[?1004h'; stty -icanon -echo min 0 time 30\n"
                           "while c=$(dd bs=1 count=1 2>/dev/null) && [ -n \"$c\" ] && "
                           "[ \"$c\" != I ]; do :; done\n"
                           "printf '\\033[?1004l'; stty sane\n"
                           "env -u WAYLAND_DISPLAY SSH_CONNECTION='192.0.2.1 1 192.0.2.2 22' '" +
                               testsupport::BordexPath() + "' -w < '" + dir.file("text") +
                               "'; " + RecordStatus(dir.file("rc")) +
                               // Then (once the test has looked) the emptying.
                               "\nwhile [ ! -e '" + dir.file("go") +
                               "' ]; do sleep 0.05; done\n"
                               "env -u WAYLAND_DISPLAY SSH_CONNECTION='192.0.2.1 1 192.0.2.2 22' '" +
                               testsupport::BordexPath() + "' -c; " +
                               RecordStatus(dir.file("rc-c")) + "\nsleep 120\n");
    Env env = ApplicationEnv();
    Start({"foot", "--config=" + dir.file("foot.ini"), "sh", dir.file("script")}, "", env);
    ASSERT_TRUE(WaitFor([&] { return access(dir.file("rc").c_str(), F_OK) == 0; }, 30))
        << "bordex did not run in foot";
    EXPECT_EQ(testsupport::ReadFile(dir.file("rc")), "0\n");
    Result paste;
    WaitFor([&] { return (paste = PeerRead()).out == text; }, 10);
    EXPECT_TRUE(SameBytes(paste.out, text)) << paste.err;

    testsupport::WriteFile(dir.file("go"), "");
    ASSERT_TRUE(WaitFor([&] { return access(dir.file("rc-c").c_str(), F_OK) == 0; }, 20));
    EXPECT_EQ(testsupport::ReadFile(dir.file("rc-c")), "0\n");
    EXPECT_TRUE(WaitFor([&] { return (paste = PeerRead()).out.empty(); }, 10))
        << "foot still has the text";
}

}  // namespace
}  // namespace termtest
