// Texts crossing between bordex and the other applications of the display,
// byte for byte, in both directions.
#include "x11_fixture.h"

#include <csignal>
#include <cstring>

namespace x11test {
namespace {

using testsupport::Printable;

struct Sample {
    const char *name;
    std::string text;
};

const Sample kSamples[] = {
    {"short", "hello"},
    {"CR LF line ends", "first line\r\nsecond line\r\n"},
    {"UTF-8", "gr\xC3\xBC\xC3\x9F""e \xE2\x82\xAC \xF0\x9F\x93\x8B\n"},
    {"bytes that are no UTF-8", "\xFF\xFE latin-1 caf\xE9 \x80\x81 ctrl-z \x1A end"},
};

const char *const kPeers[] = {"xclip", "xsel"};

class TransferTest : public X11Test {};

TEST_F(TransferTest, PeersReadWhatBordexWrote)
{
    for (const Sample &sample : kSamples) {
        Result write = Bordex({"-w"}, sample.text);
        ASSERT_EQ(write.status, 0) << sample.name << ": " << write.err;
        for (const char *peer : kPeers) {
            Result read = PeerRead(peer);
            EXPECT_EQ(read.status, 0) << sample.name << ", " << peer << ": " << read.err;
            EXPECT_EQ(read.out, sample.text)
                << sample.name << ", " << peer << " read " << Printable(read.out);
        }
    }
}

TEST_F(TransferTest, BordexReadsWhatPeersOwn)
{
    for (const char *peer : kPeers) {
        for (const Sample &sample : kSamples) {
            Background owner = StartOwner(peer, sample.text);
            Result read = Bordex({"-r"});
            EXPECT_EQ(read.status, 0) << sample.name << ", " << peer << ": " << read.err;
            EXPECT_EQ(read.out, sample.text)
                << sample.name << ", from " << peer << ": " << Printable(read.out);
            Stop(owner);
        }
    }
}

// bordex's helper receives another owner's text straight into the object
// it hands bordex, so the text is in memory once, not once as received and
// again as copied (the peak covers bordex and the helper it waited for).
// The test keeps no copy while bordex runs: a child's peak starts with
// what its parent held when it was forked.
TEST_F(TransferTest, AnotherOwnersTextIsInMemoryOnce)
{
    if (testsupport::kSanitized)
        GTEST_SKIP() << "the sanitizer's memory counts in the peak";
    const size_t size = 32 * 1000 * 1000;
    Background owner = StartOwner("xclip", LargeText(size));
    Result read = Bordex({"-r"}, "", {}, 120);
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(read.out == LargeText(size)) << "the text read differs";
    EXPECT_LT(read.peakKiB * 1024, (long) (size / 2 * 3))
        << "peak " << read.peakKiB << " KiB for a text of " << size / 1024 << " KiB";
    Stop(owner);
}

// A text of another desktop on the same display is read from its server,
// not from this desktop's store.
TEST_F(TransferTest, AnotherDesktopsTextComesThroughTheDisplay)
{
    ASSERT_TRUE(Write("this desktop's old text"));
    const std::string other = dir.file("other-desktop");
    Result write = Bordex({"-w"}, "the other desktop's text", {{"BORDEX_DESKTOP", other}});
    ASSERT_EQ(write.status, 0) << write.err;

    Result read = Bordex({"-r"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "the other desktop's text");
    for (pid_t pid : Servers(other))
        kill(pid, SIGKILL);
}

// -p and -a on a text that xclip owns, and on our own.
TEST_F(TransferTest, PrependAndAppendWorkOnTheDisplaysText)
{
    struct {
        const char *option;
        bool ownText;
        const char *expected;
    } cases[] = {{"-p", false, "input\r\nowned\r\n"}, {"-a", false, "owned\r\ninput\r\n"},
                 {"-p", true, "input\r\nowned\r\n"}, {"-a", true, "owned\r\ninput\r\n"}};
    for (const auto &c : cases) {
        const char *whose = c.ownText ? "own text" : "xclip's text";
        if (c.ownText)
            ASSERT_TRUE(Write("owned\r\n"));
        else
            StartOwner("xclip", "owned\r\n");
        Result result = Bordex({c.option}, "input\r\n");
        EXPECT_EQ(result.status, 0) << c.option << " on " << whose << ": " << result.err;
        Result read = PeerRead("xsel");
        EXPECT_EQ(read.out, c.expected) << c.option << " on " << whose;
    }
    EXPECT_TRUE(WaitFor([&] { return Servers().size() == 1; }, 10));
}

// Emptying leaves the selection owned by a server of this desktop that
// offers no text: applications (and clipboard managers, which restore a
// text when its owner goes) find nothing to paste.
TEST_F(TransferTest, ClearingLeavesTheDisplayWithoutText)
{
    // Our own text, another application's text, and -w with empty input.
    struct {
        const char *name;
        std::vector<std::string> clear;
        bool ownText;
    } cases[] = {
        {"-c after bordex -w", {"-c"}, true},
        {"-c after xclip", {"-c"}, false},
        {"-w with empty input", {"-w"}, true},
    };
    for (const auto &c : cases) {
        Background owner;
        if (c.ownText)
            ASSERT_TRUE(Write("to be cleared")) << c.name;
        else
            owner = StartOwner("xclip", "to be cleared");
        Result clear = Bordex(c.clear);
        EXPECT_EQ(clear.status, 0) << c.name << ": " << clear.err;
        EXPECT_TRUE(WaitFor([&] { return Servers().size() == 1; }, 10))
            << c.name << ": " << Servers().size() << " servers";
        std::string data, type;
        EXPECT_TRUE(Convert("TARGETS", XCB_CURRENT_TIME, &data, &type)) << c.name;
        EXPECT_EQ(AtomNames(data), (std::vector<std::string>{"TARGETS", "TIMESTAMP", "MULTIPLE"}))
            << c.name;
        EXPECT_FALSE(Convert("UTF8_STRING", XCB_CURRENT_TIME, &data, &type)) << c.name;
        Result xclip = PeerRead("xclip");
        EXPECT_NE(xclip.status, 0) << c.name << ": xclip still read " << Printable(xclip.out);
        EXPECT_EQ(PeerRead("xsel").out, "") << c.name;
        Result read = Bordex({"-r"});
        EXPECT_EQ(read.status, 8) << c.name;
        EXPECT_EQ(read.err, std::string(BordexPath()) + ": no text in clipboard\r\n") << c.name;
        if (!c.ownText) {
            EXPECT_TRUE(WaitFor([&] { return !IsRunning(owner.pid); }, 10))
                << c.name << ": xclip kept running after losing the selection";
        }
    }
    // The next write takes the selection from the empty server as usual.
    ASSERT_TRUE(Write("after the clearing"));
    EXPECT_EQ(PeerRead("xclip").out, "after the clearing");
    EXPECT_TRUE(WaitFor([&] { return Servers().size() == 1; }, 10));
}

// What the server offers, and what it refuses.  Not text/plain;charset=utf-8:
// GTK asks for that first and rewrites its line ends.
TEST_F(TransferTest, ServerAnswersTextTargetsAndRefusesTheRest)
{
    const std::string text = "caf\xC3\xA9\r\n";
    ASSERT_TRUE(Write(text));

    std::string data, type;
    ASSERT_TRUE(Convert("TARGETS", XCB_CURRENT_TIME, &data, &type));
    EXPECT_EQ(type, "ATOM");
    EXPECT_EQ(AtomNames(data), (std::vector<std::string>{"TARGETS", "TIMESTAMP", "MULTIPLE",
                                                         "UTF8_STRING", "STRING", "TEXT"}));

    struct {
        const char *target;
        const char *type;
    } texts[] = {{"UTF8_STRING", "UTF8_STRING"}, {"STRING", "STRING"}, {"TEXT", "STRING"}};
    for (const auto &t : texts) {
        data.clear();
        type.clear();
        EXPECT_TRUE(Convert(t.target, XCB_CURRENT_TIME, &data, &type)) << t.target;
        EXPECT_EQ(data, text) << t.target;
        EXPECT_EQ(type, t.type) << t.target;
    }

    ASSERT_TRUE(Convert("TIMESTAMP", XCB_CURRENT_TIME, &data, &type));
    ASSERT_EQ(data.size(), 4u);
    uint32_t owned;
    memcpy(&owned, data.data(), 4);
    EXPECT_NE(owned, 0u) << "the ownership time is a real server time";

    EXPECT_FALSE(Convert("image/png", XCB_CURRENT_TIME, &data, &type));
    EXPECT_FALSE(Convert("text/plain;charset=utf-8", XCB_CURRENT_TIME, &data, &type));
    EXPECT_FALSE(Convert("UTF8_STRING", owned - 1, &data, &type))
        << "a request from before the ownership is refused";
    EXPECT_TRUE(Convert("UTF8_STRING", owned, &data, &type));
}

// MULTIPLE, which every owner supports: each pair is answered or refused
// on its own, the refused ones with None in the list; a text over the piece
// size goes incrementally within it.  An empty server answers the pairs it
// can.  MULTIPLE within MULTIPLE is refused.
TEST_F(TransferTest, ServerAnswersEachPairOfMultiple)
{
    const std::string small = "pairs", large = LargeText(600 * 1000);
    for (const std::string &text : {small, large}) {
        ASSERT_TRUE(Write(text));
        std::vector<MultipleAnswer> answers;
        ASSERT_TRUE(ConvertMultiple({"UTF8_STRING", "image/png", "TARGETS", "MULTIPLE", "TEXT"},
                                    &answers));
        ASSERT_EQ(answers.size(), 5u);
        EXPECT_FALSE(answers[0].refused);
        EXPECT_EQ(answers[0].type, text.size() > 300000 ? "INCR" : "UTF8_STRING");
        if (text.size() < 300000) {
            EXPECT_EQ(answers[0].data, text);
        }
        EXPECT_TRUE(answers[1].refused);
        EXPECT_FALSE(answers[2].refused);
        EXPECT_EQ(answers[2].type, "ATOM");
        EXPECT_TRUE(answers[3].refused);
        EXPECT_FALSE(answers[4].refused);
        EXPECT_EQ(answers[4].type, text.size() > 300000 ? "INCR" : "STRING");
    }
    // The server is still whole: the large text reads in full.
    Result read = PeerRead("xclip");
    EXPECT_TRUE(read.out == large) << "xclip read " << read.out.size() << " bytes";

    ASSERT_EQ(Bordex({"-c"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Servers().size() == 1; }, 10));
    std::vector<MultipleAnswer> answers;
    ASSERT_TRUE(ConvertMultiple({"TIMESTAMP", "UTF8_STRING"}, &answers));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[0].refused);
    EXPECT_EQ(answers[0].type, "INTEGER");
    EXPECT_TRUE(answers[1].refused);
}

// The serving window says who serves: xprop, xdotool and the ignore lists
// of clipboard managers go by these.
TEST_F(TransferTest, ServerWindowNamesItsProgram)
{
    ASSERT_TRUE(Write("named"));
    std::vector<pid_t> servers = Servers();
    ASSERT_EQ(servers.size(), 1u);
    xcb_window_t owner = ClipboardOwner();
    std::string data, type;
    ASSERT_TRUE(WindowProperty(owner, "WM_CLASS", &data, &type));
    EXPECT_EQ(data, std::string("bordexsel\0bordexsel\0", 20));
    ASSERT_TRUE(WindowProperty(owner, "WM_NAME", &data, &type));
    EXPECT_EQ(data, "bordexsel");
    ASSERT_TRUE(WindowProperty(owner, "_NET_WM_PID", &data, &type));
    ASSERT_EQ(data.size(), 4u);
    uint32_t pid;
    memcpy(&pid, data.data(), 4);
    EXPECT_EQ(static_cast<pid_t>(pid), servers[0]);
}

// 60 MB go incrementally, with each peer as reader and as owner.
class LargeTransferTest : public X11Test {
protected:
    static const std::string &Text()
    {
        static const std::string text = LargeText(60 * 1000 * 1000);
        return text;
    }

    // The read ended well with the whole text, byte for byte.
    static void ExpectWholeText(const Result &read, const std::string &how)
    {
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(read.out.size(), Text().size());
        EXPECT_TRUE(read.out == Text()) << "the text " << how << " differs";
    }
};

TEST_F(LargeTransferTest, XclipReadsFromTheServer)
{
    ASSERT_TRUE(Write(Text()));
    Result read = PeerRead("xclip");
    ExpectWholeText(read, "xclip read");
}

TEST_F(LargeTransferTest, XselReadsFromTheServer)
{
    ASSERT_TRUE(Write(Text()));
    Result read = PeerRead("xsel");
    ExpectWholeText(read, "xsel read");
}

TEST_F(LargeTransferTest, BordexReadsFromXclip)
{
    StartOwner("xclip", Text());
    Result read = Bordex({"-r"}, "", {}, 180);
    ExpectWholeText(read, "read from xclip");
}

TEST_F(LargeTransferTest, BordexReadsFromXsel)
{
    StartOwner("xsel", Text());
    Result read = Bordex({"-r"}, "", {}, 180);
    ExpectWholeText(read, "read from xsel");
}

// bordex reads a large text from a server of another desktop, through the
// display.
TEST_F(LargeTransferTest, BordexReadsFromAnotherDesktopsServer)
{
    const std::string other = dir.file("other-desktop");
    ASSERT_TRUE(Write(Text(), {{"BORDEX_DESKTOP", other}}));
    Result read = Bordex({"-r"}, "", {}, 180);
    ExpectWholeText(read, "read from the other server");
    for (pid_t pid : Servers(other))
        kill(pid, SIGKILL);
}

// The largest text the reader's 64 MB object takes with its NUL comes
// through; one byte more fails in the helper, like any text its object
// cannot take.
TEST_F(LargeTransferTest, TextsUpToTheReadersObjectComeThrough)
{
    const size_t limit = 64 * 1024 * 1024 - 1;
    for (size_t size : {limit, limit + 1}) {
        std::string text = LargeText(size);
        Background owner = StartOwner("xclip", text);
        Result read = Bordex({"-r"}, "", {}, 180);
        if (size == limit) {
            EXPECT_EQ(read.status, 0) << read.err;
            EXPECT_TRUE(read.out == text) << "the largest text differs";
        } else {
            EXPECT_EQ(read.status, 8);
            EXPECT_EQ(read.err,
                      std::string(BordexPath()) + ": bordexpm.exe: an error occured\r\n");
            EXPECT_EQ(read.out, "");
        }
        Stop(owner);
    }
}

}  // namespace
}  // namespace x11test
