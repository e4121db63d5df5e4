// The preferred data-control protocol, ext_data_control_v1, through the
// test compositor (sway offers only wlroots' own), and a compositor that
// offers no data-control protocol at all.
#include "wayland_fixture.h"

#include "same_bytes.h"

#include <csignal>

namespace wltest {
namespace {

class ExtDataControlTest : public WaylandTest {
protected:
    void SetUp() override
    {
        WaylandTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        ASSERT_TRUE(StartCompositor({"testcompositor"}));
    }
};

// Between two desktops, so that each text crosses the compositor: one
// serves, the other receives.
TEST_F(ExtDataControlTest, TextsCrossBetweenDesktops)
{
    const std::string other = dir.file("other-desktop");
    const testsupport::Env otherEnv = {{"BORDEX_DESKTOP", other}};
    const std::string large = LargeText(3 * 1000 * 1000);
    for (const std::string &text : {std::string("caf\xC3\xA9\r\nline\r"), large}) {
        ASSERT_TRUE(Write(text));
        EXPECT_TRUE(SelectionIsOurs());
        Result read = Bordex({"-r"}, "", otherEnv);
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_TRUE(testsupport::SameBytes(read.out, text));
    }
    // The other way, and the first server has given way.
    ASSERT_TRUE(Write("from the other", otherEnv));
    EXPECT_TRUE(WaitFor([&] { return Servers().empty(); }, 10));
    EXPECT_EQ(Bordex({"-r"}).out, "from the other");
    Result append = Bordex({"-a"}, " and this", {});
    EXPECT_EQ(append.status, 0) << append.err;
    EXPECT_EQ(Bordex({"-r"}, "", otherEnv).out, "from the other and this");
    EXPECT_TRUE(WaitFor([&] { return Servers(other).empty(); }, 10));
    // Emptied for both.
    ASSERT_EQ(Bordex({"-c"}).status, 0);
    EXPECT_TRUE(SelectionTypes().empty());
    Result read = Bordex({"-r"}, "", otherEnv);
    EXPECT_EQ(read.status, 8);
    EXPECT_EQ(read.err, BordexPath() + ": no text in clipboard\r\n");
    EXPECT_TRUE(WaitFor([&] { return Servers().empty(); }, 10));
}

// The seat is the one XDG_SEAT names when the compositor has it, else the
// first one announced; each seat has a selection of its own.
TEST_F(ExtDataControlTest, SeatNamedByXdgSeatElseTheFirst)
{
    ASSERT_TRUE(StartCompositor({"testcompositor", "--seats", "2"}));
    const std::string other = dir.file("other-desktop");
    ASSERT_TRUE(Write("on seat1", {{"XDG_SEAT", "seat1"}}));
    const std::string none = BordexPath() + ": no text in clipboard\r\n";
    const struct {
        const char *seat;
        std::string out, err;
    } cases[] = {
        {"seat1", "on seat1", ""},
        {"seat0", "", none},
        {"no-such-seat", "", none},
        {testsupport::kUnset, "", none},
    };
    for (const auto &c : cases) {
        // Another desktop, so that the text comes through the compositor.
        Result read = Bordex({"-r"}, "", {{"XDG_SEAT", c.seat}, {"BORDEX_DESKTOP", other}});
        EXPECT_EQ(read.out, c.out) << "XDG_SEAT=" << c.seat;
        EXPECT_EQ(read.err, c.err) << "XDG_SEAT=" << c.seat;
    }
}

// A compositor without a data-control protocol is passed over without a
// word: the X display when there is one, else the store.
TEST_F(ExtDataControlTest, CompositorWithoutDataControlIsPassedOver)
{
    ASSERT_TRUE(StartCompositor({"testcompositor", "--no-data-control"}));
    ExpectPrivateStore("stored", {});
    EXPECT_EQ(Bordex({"-w"}, "quietly").err, "") << "passed over without a word";

    if (ProgramPath("Xvfb").empty()) {
        if (Required("BORDEX_REQUIRE_XVFB"))
            FAIL() << "Xvfb is missing (BORDEX_REQUIRE_XVFB=1)";
        GTEST_SKIP() << "Xvfb is missing: the X half is not tried";
    }
    std::optional<testsupport::Child> xvfb;
    std::string display;
    ASSERT_TRUE(testsupport::StartXvfb(&xvfb, &display));
    Result write = Bordex({"-w"}, "on the display", {{"DISPLAY", display}});
    EXPECT_EQ(write.status, 0) << write.err;
    // Another desktop reads it through the display.
    Result read = Bordex({"-r"}, "", {{"DISPLAY", display},
                                      {"BORDEX_DESKTOP", dir.file("other-desktop")}});
    EXPECT_EQ(read.out, "on the display") << read.err;
    for (pid_t pid : Servers())
        kill(pid, SIGKILL);
    xvfb->Kill(SIGTERM);
    xvfb->Wait(10);
}

}  // namespace
}  // namespace wltest
