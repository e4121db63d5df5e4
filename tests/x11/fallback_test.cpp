// Without a display that answers, the clipboard is the desktop's private
// store, exactly as without the bridge.
#include "x11_fixture.h"


namespace x11test {
namespace {

class FallbackTest : public X11Test {
protected:
    // The store is the clipboard, and nothing reaches the display.
    void ExpectPrivateStore(const std::string &name, const Env &env)
    {
        X11Test::ExpectPrivateStore(name, env);
        if (!frozen) {
            EXPECT_EQ(ClipboardOwner(), static_cast<xcb_window_t>(XCB_NONE)) << name;
        }
    }
};

TEST_F(FallbackTest, NoDisplayOrSwitchedOff)
{
    ExpectPrivateStore("no DISPLAY", {{"DISPLAY", "<unset>"}});
    ExpectPrivateStore("empty DISPLAY", {{"DISPLAY", ""}});
    for (const char *off : {"off", "0", "no", "false", "OFF", "False"})
        ExpectPrivateStore(std::string("BORDEX_X11=") + off, {{"BORDEX_X11", off}});
}

TEST_F(FallbackTest, SwitchWithAnyOtherValueUsesTheDisplay)
{
    for (const char *on : {"on", "1", "yes", ""}) {
        Result write = Bordex({"-w"}, on, {{"BORDEX_X11", on}});
        EXPECT_EQ(write.status, 0) << write.err;
        EXPECT_EQ(PeerRead("xclip").out, on) << "BORDEX_X11=" << on;
    }
}

// Nothing listens where the display is named: the desktop is gone, and
// the store is the clipboard.  (A display that takes the connection and
// then refuses or does not answer is a failure: named_test.cpp.)
TEST_F(FallbackTest, UnreachableDisplay)
{
    // A display number nobody serves: no socket at all.
    ExpectPrivateStore("display nobody serves", {{"DISPLAY", ":4093"}});
}

}  // namespace
}  // namespace x11test
