// Owners that fail the reader: one that is frozen, one that is gone.
#include "x11_fixture.h"

#include <csignal>
#include <fstream>

#include <sys/stat.h>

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

// What a reader is handed down by the bordex that started it ("our server
// of the store's current text owned the selection a moment ago") spares it
// a connection, and holds only while the store's text and the display are
// the ones named: otherwise the reader asks the display itself.
TEST_F(OwnerTest, AHandedDownOwnerHoldsOnlyForTheStoresCurrentText)
{
    ASSERT_TRUE(Write("ours"));
    StartOwner("xclip", "theirs");

    std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
    std::string boot;
    std::getline(bootFile, boot);
    struct stat stDesktop, stText;
    ASSERT_EQ(stat(desktop.c_str(), &stDesktop), 0);
    ASSERT_EQ(stat((desktop + "/clipboard/fmt-1").c_str(), &stText), 0);
    auto identity = [&](unsigned long long inoText) {
        return "boot=" + boot + " desktop=" + std::to_string(stDesktop.st_dev) + ":" +
               std::to_string(stDesktop.st_ino) + " text=" +
               std::to_string(stText.st_dev) + ":" + std::to_string(inoText);
    };
    const struct {
        const char *what;
        std::string value;
        std::string expected;
    } cases[] = {
        {"the store's current text", identity(stText.st_ino) + ";" + display, "ours"},
        {"another text of the store", identity(stText.st_ino + 1) + ";" + display, "theirs"},
        {"another display", identity(stText.st_ino) + ";:999", "theirs"},
        {"no display named", identity(stText.st_ino), "theirs"},
    };
    for (const auto &c : cases) {
        Result result = Bordex({"-r"}, "", {{"OS2API_X11_OWNER", c.value}});
        EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
        EXPECT_EQ(result.out, c.expected) << c.what;
    }
}

}  // namespace
}  // namespace x11test
