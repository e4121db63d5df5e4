// Owners that fail the reader: one that is frozen, one that is gone.
#include "x11_fixture.h"

#include <csignal>
#include <fstream>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace x11test {
namespace {

class OwnerTest : public X11Test {};

// A stopped owner answers nothing; every action that reads the text fails
// once the owner has let its 2 s pass, instead of waiting for it (bordex
// asks it once; the reader it starts does not ask it again).
TEST_F(OwnerTest, FrozenOwnerGivesABoundedFailure)
{
    Background owner = StartOwner("xclip", "frozen text");
    kill(owner.pid, SIGSTOP);
    struct {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {{{"-r"}, ""}, {{"-a"}, "more"}, {{"-p"}, "more"}};
    for (const auto &c : cases) {
        Result result;
        double seconds = Seconds([&] { result = Bordex(c.args, c.input, {}, 30); });
        EXPECT_EQ(result.status, 8) << c.args[0];
        EXPECT_EQ(result.err, BordexPath() + ": bordexpm.exe: an error occured\r\n")
            << c.args[0];
        // 2 s, with room for a loaded machine; far below a second wait.
        EXPECT_LT(seconds, 3.5) << c.args[0];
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

// A reader follows the decision of the bordex that started it: the
// clipboard it names, and the owner it found there.  "Our server of the
// store's current text" spares the reader a connection, and holds only
// while the store's text is the one named; a desktop named is the one
// read, and one that cannot be reached makes the read fail, never falls
// back to another clipboard.  What the starter learned of another owner
// holds for that owner alone, and a received text must be a memory file.
TEST_F(OwnerTest, TheReaderFollowsTheDecisionHandedDown)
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
    const std::string failed = BordexPath() + ": bordexpm.exe: an error occured\r\n";
    const std::string owner = std::to_string(ClipboardOwner());
    const struct {
        const char *what;
        std::string value;
        std::string out, err;
        std::string onDescriptor5 = "";   // a file's text bordex gets as 5
        bool memoryFile = false;          // a memory file holding "handed" instead
    } cases[] = {
        {"ours, the store's current text", "x11;ours;" + identity(stText.st_ino) + ";" + display,
         "ours", ""},
        {"ours, another text of the store",
         "x11;ours;" + identity(stText.st_ino + 1) + ";" + display, "theirs", ""},
        {"another owner", "x11;other;;" + display, "theirs", ""},
        {"the store", "store", "ours", ""},
        {"a display nobody serves", "x11;other;;:4093", "", failed},
        {"an owner that did not answer", "x11;stuck;;" + display, "", failed},
        {"not a decision: the reader decides", "x11;ours", "theirs", ""},
        // Handed that the text is over the bound, the reader fails at
        // once, asking nobody, whatever owner it names.
        {"learned of another owner", "x11;other,owner=1,large;;" + display, "", failed},
        {"a received text that is standard input",
         "x11;other,owner=" + owner + ",text=0:6;;" + display, "theirs", ""},
        {"a received text that is no descriptor",
         "x11;other,owner=" + owner + ",text=900:6;;" + display, "theirs", ""},
        {"a received text that is a plain file",
         "x11;other,owner=" + owner + ",text=5:6;;" + display, "theirs", "", "forged"},
        {"learned that the owner's text is too large",
         "x11;other,owner=" + owner + ",large;;" + display, "", failed},
        // A text received already, in a memory file, is the reader's in
        // hand: it needs no display for it, not even one that exists.
        {"a received text in a memory file",
         "x11;other,owner=" + owner + ",text=5:6;;" + display, "handed", "", "", true},
        {"a received text, the display nobody serves",
         "x11;other,text=5:6;;:4093", "handed", "", "", true},
    };
    const std::string file = dir.file("on descriptor 5");
    // A memory file with sealing allowed, as a received text is; opened
    // anew through /proc by the shell that starts bordex.
    int memory = memfd_create("handed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(memory, 0);
    ASSERT_EQ(write(memory, "handed", 6), 6);
    const std::string memoryPath = "/proc/" + std::to_string(getpid()) + "/fd/" +
                                   std::to_string(memory);
    for (const auto &c : cases) {
        Result result;
        if (c.onDescriptor5.empty() && !c.memoryFile) {
            result = Bordex({"-r"}, "", {{"OS2API_CLIPBOARD", c.value}});
        } else {
            if (!c.memoryFile)
                testsupport::WriteFile(file, c.onDescriptor5);
            result = Run({"sh", "-c", "exec \"$0\" -r 5<\"$1\"", BordexPath(),
                          c.memoryFile ? memoryPath : file},
                         "", {{"OS2API_CLIPBOARD", c.value}});
        }
        EXPECT_EQ(result.out, c.out) << c.what;
        EXPECT_EQ(result.err, c.err) << c.what;
    }
    close(memory);
}

}  // namespace
}  // namespace x11test
