// The bridge against clients that misbehave (x11peer.cpp): owners that
// trickle or answer with what is not text, requestors that stall, forged
// events, and a display that stops answering one connection.
#include "x11_fixture.h"

#include <cstring>

#include <sys/stat.h>

namespace x11test {
namespace {

class HostileTest : public X11Test {
protected:
    std::string Failed() const { return BordexPath() + ": bordexpm.exe: an error occured\r\n"; }
};

// An owner that sends its text (or its list of targets) a byte every 1.5 s
// keeps to every step's deadline, but not to the bound on the whole: the
// read fails within about 10 s, and the desktop is free again at once.
TEST_F(HostileTest, TricklingOwnerFailsWithinTheWholeBound)
{
    for (const char *behaviour : {"trickle", "trickle-targets"}) {
        Background owner = StartPeer({"owner", behaviour, std::string(64, 'x')});
        ASSERT_EQ(PeerSays(owner), "owning") << behaviour;
        Result read;
        double seconds = Seconds([&] { read = Bordex({"-r"}, "", {}, 60); });
        EXPECT_EQ(read.status, 8) << behaviour;
        EXPECT_EQ(read.err, Failed()) << behaviour;
        EXPECT_LT(seconds, 16) << behaviour;
        // Nothing of the read holds the desktop any more.
        Result write;
        seconds = Seconds([&] { write = Bordex({"-w"}, "next", {}, 20); });
        EXPECT_EQ(write.status, 0) << behaviour << ": " << write.err;
        EXPECT_LT(seconds, 6) << behaviour;
        Stop(owner);
    }
}

// Only an answer of the type asked for, in 8-bit units, is text; a piece
// of an incremental transfer that is gone when announced ends the
// transfer as a failure, never as a text cut short.
TEST_F(HostileTest, AnswersThatAreNotTextFailTheRead)
{
    for (const char *behaviour : {"type-atom", "format16", "vanishing-piece"}) {
        Background owner = StartPeer({"owner", behaviour, "not quite a text"});
        ASSERT_EQ(PeerSays(owner), "owning") << behaviour;
        Result read = Bordex({"-r"}, "", {}, 30);
        EXPECT_EQ(read.status, 8) << behaviour;
        EXPECT_EQ(read.out, "") << behaviour;
        EXPECT_EQ(read.err, Failed()) << behaviour;
        Stop(owner);
    }
}

// Any client can send the owner a SelectionClear; only the X server's own
// means that the selection is gone.
TEST_F(HostileTest, ForgedSelectionClearIsIgnored)
{
    ASSERT_TRUE(Write("still here"));
    xcb_window_t owner = ClipboardOwner();
    Background forger = StartPeer({"forge-clear"});
    ASSERT_EQ(PeerSays(forger), "sent");
    Result read = PeerRead("xclip");
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "still here");
    EXPECT_EQ(ClipboardOwner(), owner);
    EXPECT_EQ(Servers().size(), 1u);
}

// Requestors that start an incremental transfer and never take a piece
// do not keep others from reading.
TEST_F(HostileTest, StalledRequestorsDoNotKeepOthersOut)
{
    const std::string text = LargeText(1000 * 1000);
    ASSERT_TRUE(Write(text));
    Background stalled = StartPeer({"stall", "100"});
    EXPECT_EQ(PeerSays(stalled), "stalled 100");
    Result read = Run({"xclip", "-selection", "clipboard", "-o"}, "", {}, 10);
    EXPECT_FALSE(read.timedOut);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(read.out == text) << "xclip read " << read.out.size() << " bytes";
    EXPECT_EQ(Servers().size(), 1u);
}

// The server waits 5 s for a requestor to take the next piece: one that
// comes back after 1 s gets it, one that comes back after 7 s has been
// dropped.
TEST_F(HostileTest, ServerDropsARequestorThatTakesNoPiece)
{
    ASSERT_TRUE(Write(LargeText(1000 * 1000)));
    Background soon = StartPeer({"stall", "1", "1"});
    Background late = StartPeer({"stall", "1", "7"});
    EXPECT_EQ(PeerSays(soon), "stalled 1");
    EXPECT_EQ(PeerSays(late), "stalled 1");
    EXPECT_EQ(PeerSays(soon), "served");
    EXPECT_EQ(PeerSays(late), "dropped");
    EXPECT_EQ(Servers().size(), 1u);
}

// A server that owns the selection serves its text whether or not its
// ready report reaches the writer (a writer killed meanwhile, or one that
// stopped waiting): the text is in the store already.
TEST_F(HostileTest, ServerServesOnWhenItsReportFindsNoWriter)
{
    ASSERT_TRUE(Write("old text"));
    const std::string textFile = dir.file("text");
    testsupport::WriteFile(textFile, "new text");
    struct stat st;
    ASSERT_EQ(stat(desktop.c_str(), &st), 0);
    std::string desktopId = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // Descriptor 4, the report's pipe, is closed: the report cannot go.
    xcb_window_t before = ClipboardOwner();
    Background server = Start({"sh", "-c", "exec \"$0\" x11 \"$DISPLAY\" 0:8 \"$1\" \"$2\" "
                                           "3<\"$3\" 4>&-",
                               BordexselPath(), desktopId, desktop, textFile});
    ASSERT_TRUE(WaitFor([&] {
        xcb_window_t now = ClipboardOwner();
        return now != XCB_NONE && now != before;
    }, 10)) << "the server did not take the selection";
    Result read = PeerRead("xclip");
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "new text");
    EXPECT_TRUE(IsRunning(server.pid)) << "the server ended";
}

// The reader reads the clipboard its starter found: when it cannot reach
// that display, the read fails; it never falls back to the store's text.
TEST_F(HostileTest, ReaderThatCannotReachTheDisplayFails)
{
    ASSERT_TRUE(Write("ours, stored"));
    StartOwner("xclip", "theirs");
    // bordex's connection passes; the reader's is never answered.
    Background proxy = StartPeer({"proxy", display, "pass", "deaf"});
    std::string proxied = PeerSays(proxy);
    ASSERT_EQ(proxied.rfind(":", 0), 0u) << proxied;
    Result read = Bordex({"-r"}, "", {{"DISPLAY", proxied}}, 30);
    EXPECT_EQ(read.status, 8);
    EXPECT_EQ(read.out, "");
    EXPECT_EQ(read.err, Failed());
}

// A display that takes the connection and then leaves the question who
// owns the selection unanswered: the read fails as for any owner that does
// not answer, rather than finding no text.
TEST_F(HostileTest, UnansweredOwnerQueryIsAFailure)
{
    StartOwner("xclip", "theirs");
    // 23: GetSelectionOwner.
    Background proxy = StartPeer({"proxy", display, "stall-on=23", "pass"});
    std::string proxied = PeerSays(proxy);
    ASSERT_EQ(proxied.rfind(":", 0), 0u) << proxied;
    Result read;
    double seconds = Seconds([&] { read = Bordex({"-r"}, "", {{"DISPLAY", proxied}}, 30); });
    EXPECT_EQ(read.status, 8);
    EXPECT_EQ(read.err, Failed());
    EXPECT_LT(seconds, 6);
}

}  // namespace
}  // namespace x11test
