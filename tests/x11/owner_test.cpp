// Owners that fail the reader: one that is frozen, one that is gone.
#include "x11_fixture.h"

#include <csignal>

namespace x11test {
namespace {

class OwnerTest : public X11Test {};

// A stopped owner answers nothing; every action that reads the text fails
// within seconds instead of waiting for it.
TEST_F(OwnerTest, FrozenOwnerGivesABoundedFailure)
{
    Background owner = StartOwner("xclip", "frozen text");
    kill(owner.pid, SIGSTOP);
    struct {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {{{"-r"}, ""}, {{"-a"}, "more"}, {{"-p"}, "more"}};
    for (const auto &c : cases) {
        Result result = Bordex(c.args, c.input, {}, 30);
        EXPECT_EQ(result.status, 8) << c.args[0];
        EXPECT_EQ(result.err, BordexPath() + ": bordexpm.exe: an error occured\r\n")
            << c.args[0];
    }
    EXPECT_NE(ClipboardOwner(), static_cast<xcb_window_t>(XCB_NONE))
        << "a failed read leaves the selection alone";
}

TEST_F(OwnerTest, KilledOwnerLeavesNoText)
{
    Background owner = StartOwner("xsel", "gone with its owner");
    Stop(owner);
    ASSERT_TRUE(WaitFor([&] { return ClipboardOwner() == XCB_NONE; }, 10));
    Result result = Bordex({"-r"});
    EXPECT_EQ(result.status, 8);
    EXPECT_EQ(result.err, BordexPath() + ": no text in clipboard\r\n");
}

// An owner whose targets hold no text has no text for us.
TEST_F(OwnerTest, OwnerWithoutTextTargetsHasNoText)
{
    StartOwner("xclip", "\x89PNG not a text", {"-t", "image/png"});
    Result result = Bordex({"-r"});
    EXPECT_EQ(result.status, 8);
    EXPECT_EQ(result.err, BordexPath() + ": no text in clipboard\r\n");
}

// With the selection owned by someone else, the store's own text (from an
// earlier write) is not what a read gives.
TEST_F(OwnerTest, StoreTextGivesWayToTheDisplaysOwner)
{
    ASSERT_TRUE(Write("ours"));
    StartOwner("xclip", "theirs");
    std::string stored;
    ASSERT_TRUE(StoredText(&stored));
    EXPECT_EQ(stored, "ours");
    EXPECT_EQ(Bordex({"-r"}).out, "theirs");
}

}  // namespace
}  // namespace x11test
