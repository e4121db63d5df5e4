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

    // Starts program (a bordexsel) for text as no writer does: with the
    // pipe of its ready report (descriptor 4) closed.  Succeeds once it
    // owns the selection.
    ::testing::AssertionResult StartServerWithoutWriter(const std::string &program,
                                                        const std::string &text,
                                                        Background *pServer)
    {
        const std::string textFile = dir.file("text");
        testsupport::WriteFile(textFile, text);
        struct stat st;
        if (stat(desktop.c_str(), &st) != 0)
            return ::testing::AssertionFailure() << "no desktop";
        std::string desktopId = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        xcb_window_t before = ClipboardOwner();
        *pServer = Start({"sh", "-c", "exec \"$0\" x11 \"$DISPLAY\" 0:\"$4\" \"$1\" \"$2\" "
                                      "3<\"$3\" 4>&-",
                          program, desktopId, desktop, textFile, std::to_string(text.size())});
        if (!WaitFor([&] {
                xcb_window_t now = ClipboardOwner();
                return now != XCB_NONE && now != before;
            }, 10))
            return ::testing::AssertionFailure() << "the server did not take the selection";
        return ::testing::AssertionSuccess();
    }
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

// Every answer of the owner is a step: one that answers 1.2 s late and
// sends each piece 1.2 s after the last was taken never lets 2 s pass
// without a step, and its text comes through.
TEST_F(HostileTest, OwnerWhoseEveryAnswerComesWithinAStepIsRead)
{
    Background owner = StartPeer({"owner", "slow-steps", "slow steps!"});
    ASSERT_EQ(PeerSays(owner), "owning");
    Result read = Bordex({"-r"}, "", {}, 60);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "slow steps!");
}

// Only an answer of the type asked for, in 8-bit units, is text (ATOM and
// INTEGER in bytes are not); a piece of an incremental transfer that is
// gone when announced ends the transfer as a failure, never as a text cut
// short.
TEST_F(HostileTest, AnswersThatAreNotTextFailTheRead)
{
    for (const char *behaviour :
         {"type-atom", "atom8", "integer8", "format16", "vanishing-piece"}) {
        Background owner = StartPeer({"owner", behaviour, "not quite a text"});
        ASSERT_EQ(PeerSays(owner), "owning") << behaviour;
        Result read = Bordex({"-r"}, "", {}, 30);
        EXPECT_EQ(read.status, 8) << behaviour;
        EXPECT_EQ(read.out, "") << behaviour;
        EXPECT_EQ(read.err, Failed()) << behaviour;
        Stop(owner);
    }
}

// A text larger than the reader's 64 MiB object is not read to its end,
// whether the reader (an owner with TARGETS) or bordex (an owner without,
// asked for the text itself) converts it: 67,108,864 bytes are taken up to
// the bound and the end is never asked for, and an endless text stops
// there too.  Either way the read fails, and the owner is asked once.
TEST_F(HostileTest, TextOverTheBoundIsNotReadToItsEnd)
{
    const size_t bound = 64 * 1024 * 1024 - 1;   // the object holds a NUL too
    const size_t piece = 256 * 1024;
    for (const char *behaviour : {"sized", "sized/no-targets", "endless", "endless/no-targets"}) {
        Background owner = StartPeer({"owner", behaviour, std::to_string(bound + 1)});
        ASSERT_EQ(PeerSays(owner), "owning") << behaviour;
        Result read = Bordex({"-r"}, "", {}, 120);
        EXPECT_FALSE(read.timedOut) << behaviour;
        EXPECT_EQ(read.status, 8) << behaviour;
        EXPECT_EQ(read.out, "") << behaviour;
        EXPECT_EQ(read.err, Failed()) << behaviour;
        // The owner says how far a requestor took the text once it sees the
        // requestor's window go; a second transfer would follow soon after.
        std::vector<std::string> said, stops;
        for (std::string line;
             (line = PeerSays(owner, stops.empty() ? 60 : 3)) != "<timeout>" && line != "<eof>";) {
            said.push_back(line);
            if (line.rfind("asked ", 0) != 0)
                stops.push_back(line);
        }
        ASSERT_EQ(stops.size(), 1u) << behaviour << ": " << testing::PrintToString(said);
        ASSERT_EQ(stops[0].rfind("stopped ", 0), 0u) << behaviour << ": " << stops[0];
        size_t taken = std::stoull(stops[0].substr(8));
        EXPECT_LE(taken, bound + piece) << behaviour;
        EXPECT_GE(taken, bound + 1 - piece) << behaviour;
        Stop(owner);
    }
}

// What bordex learned of the owner goes down to the reader it starts, so
// no request is sent twice: the reader asks at once for the one text type
// the owner lists, and the text of an owner without TARGETS, which bordex
// had to receive to know it was there, is not asked for again.
TEST_F(HostileTest, OwnerIsAskedNothingTwice)
{
    struct {
        const char *behaviour;
        std::vector<std::string> asked;
    } cases[] = {
        {"plain", {"asked TARGETS", "asked UTF8_STRING"}},
        {"string-only", {"asked TARGETS", "asked STRING"}},
        {"plain/no-targets", {"asked TARGETS", "asked UTF8_STRING"}},
    };
    for (const auto &c : cases) {
        Background owner = StartPeer({"owner", c.behaviour, "asked once"});
        ASSERT_EQ(PeerSays(owner), "owning") << c.behaviour;
        Result read = Bordex({"-r"}, "", {}, 30);
        EXPECT_EQ(read.status, 0) << c.behaviour << ": " << read.err;
        EXPECT_EQ(read.out, "asked once") << c.behaviour;
        std::vector<std::string> asked;
        for (std::string line; (line = PeerSays(owner, 1)) != "<timeout>";)
            asked.push_back(line);
        EXPECT_EQ(asked, c.asked) << c.behaviour;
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

// With the table of transfers full, the transfer whose requestor has
// waited longest gives way to a newcomer, never the one served last: with
// a table of 4 filled by stalled requestors, one newcomer and then another
// come; the first newcomer is still served when it comes back for its
// next piece, and the first of the four, back within its 5 s, finds its
// transfer gone.
TEST_F(HostileTest, LongestWaitingTransferGivesWayWhenTheTableIsFull)
{
    ASSERT_TRUE(Write("before"));
    Background server;
    ASSERT_TRUE(StartServerWithoutWriter(SMALL_TABLE_BORDEXSEL_BIN, LargeText(1000 * 1000),
                                         &server));
    Background filling = StartPeer({"stall", "4", "3"});
    ASSERT_EQ(PeerSays(filling), "stalled 4");
    Background first = StartPeer({"stall", "1", "3"});
    ASSERT_EQ(PeerSays(first), "stalled 1");
    Background second = StartPeer({"stall", "1"});
    ASSERT_EQ(PeerSays(second), "stalled 1");
    EXPECT_EQ(PeerSays(filling), "dropped") << "the table kept more than 4 transfers";
    EXPECT_EQ(PeerSays(first), "served") << "the transfer served last gave way";
    Stop(server);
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
    // Descriptor 4, the report's pipe, is closed: the report cannot go.
    Background server;
    ASSERT_TRUE(StartServerWithoutWriter(BordexselPath(), "new text", &server));
    Result read = PeerRead("xclip");
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "new text");
    EXPECT_TRUE(IsRunning(server.pid)) << "the server ended";
}

// bordex receives another owner's text itself and hands it to its reader,
// which then needs no connection of its own: with every connection after
// bordex's left unanswered, the read gives the owner's text at once, never
// the store's.  (A reader that has to reach the display and cannot fails:
// OwnerTest.TheReaderFollowsTheDecisionHandedDown.)
TEST_F(HostileTest, ReaderNeedsNoConnectionOfItsOwn)
{
    ASSERT_TRUE(Write("ours, stored"));
    StartOwner("xclip", "theirs");
    // bordex's connection passes; any other is never answered.
    std::string proxied = StartProxy({"pass", "deaf"});
    ASSERT_EQ(proxied.rfind(":", 0), 0u) << proxied;
    Result read = Bordex({"-r"}, "", {{"DISPLAY", proxied}}, 30);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "theirs");
}

// A display that takes the connection and then leaves the question who
// owns the selection unanswered: the read fails as for any owner that does
// not answer, rather than finding no text.
TEST_F(HostileTest, UnansweredOwnerQueryIsAFailure)
{
    StartOwner("xclip", "theirs");
    // 23: GetSelectionOwner.
    std::string proxied = StartProxy({"stall-on=23", "pass"});
    ASSERT_EQ(proxied.rfind(":", 0), 0u) << proxied;
    Result read;
    double seconds = Seconds([&] { read = Bordex({"-r"}, "", {{"DISPLAY", proxied}}, 30); });
    EXPECT_EQ(read.status, 8);
    EXPECT_EQ(read.err, Failed());
    EXPECT_LT(seconds, 6);
}

}  // namespace
}  // namespace x11test
