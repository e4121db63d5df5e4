// Texts crossing between bordex and the other Wayland clients, byte for
// byte, in both directions; the types offered; prepending, appending and
// emptying on the seat's selection.
#include "wayland_fixture.h"

#include "same_bytes.h"

#include <algorithm>

namespace wltest {
namespace {

using testsupport::SameBytes;

struct Sample {
    const char *name;
    std::string text;
};

const std::vector<Sample> &Samples()
{
    static const std::vector<Sample> samples = {
        {"short", "hello"},
        {"CR LF and a lone CR", "first line\r\nsecond\rline\r\n"},
        {"UTF-8 outside the BMP", "gr\xC3\xBC\xC3\x9F""e \xE2\x82\xAC \xF0\x9F\x93\x8B \xF0\x9D\x84\x9E\n"},
        {"bytes 0x80-0xFF", "\xFF\xFE latin-1 caf\xE9 \x80\x81\x9F\xA0 ctrl-z \x1A end"},
        {"2 MB", LargeText(2 * 1000 * 1000)},
        {"60 MB", LargeText(60 * 1000 * 1000)},
    };
    return samples;
}

class WaylandTransferTest : public WaylandTest {};

TEST_F(WaylandTransferTest, WlPasteReadsWhatBordexWrote)
{
    for (const Sample &sample : Samples()) {
        Result write = Bordex({"-w"}, sample.text);
        ASSERT_EQ(write.status, 0) << sample.name << ": " << write.err;
        EXPECT_TRUE(SelectionIsOurs()) << sample.name;
        Result read = PeerRead();
        EXPECT_EQ(read.status, 0) << sample.name << ": " << read.err;
        EXPECT_TRUE(SameBytes(read.out, sample.text)) << sample.name;
    }
}

TEST_F(WaylandTransferTest, BordexReadsWhatWlCopyOwns)
{
    for (const Sample &sample : Samples()) {
        Background owner = StartOwner(sample.text);
        Result read = Bordex({"-r"});
        EXPECT_EQ(read.status, 0) << sample.name << ": " << read.err;
        EXPECT_TRUE(SameBytes(read.out, sample.text)) << sample.name;
        Stop(owner);
    }
}

// bordex's helper receives another client's text straight into the object
// it hands bordex, so the text is in memory once, not once as received and
// again as copied (the peak covers bordex and the helper it waited for).
// The test keeps no copy while bordex runs: a child's peak starts with
// what its parent held when it was forked.
TEST_F(WaylandTransferTest, AnotherClientsTextIsInMemoryOnce)
{
    if (testsupport::kSanitized)
        GTEST_SKIP() << "the sanitizer's memory counts in the peak";
    const size_t size = 32 * 1000 * 1000;
    Background owner = StartOwner(LargeText(size));
    Result read = Bordex({"-r"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(SameBytes(read.out, LargeText(size)));
    EXPECT_LT(read.peakKiB * 1024, (long) (size / 2 * 3))
        << "peak " << read.peakKiB << " KiB for a text of " << size / 1024 << " KiB";
    Stop(owner);
}

// Every text type the server offers gives the same bytes, and the private
// type names this desktop's text.
TEST_F(WaylandTransferTest, ServerOffersEveryTextTypeAndItsIdentity)
{
    const std::string text = "caf\xC3\xA9\r\nline\r";
    ASSERT_TRUE(Write(text));
    std::vector<std::string> types = SelectionTypes();
    std::vector<std::string> textTypes = {"text/plain;charset=utf-8", "text/plain",
                                          "UTF8_STRING", "STRING", "TEXT"};
    ASSERT_EQ(types.size(), textTypes.size() + 1);
    EXPECT_EQ(types.back().rfind("application/x-bordex-text;boot=", 0), 0u) << types.back();
    types.pop_back();
    std::sort(types.begin(), types.end());
    std::sort(textTypes.begin(), textTypes.end());
    EXPECT_EQ(types, textTypes);
    for (const std::string &type : textTypes) {
        Result read = PeerRead(type);
        EXPECT_EQ(read.status, 0) << type << ": " << read.err;
        EXPECT_TRUE(SameBytes(read.out, text)) << type;
    }
}

// A text offered as only one of the text types is read as that type.
TEST_F(WaylandTransferTest, BordexReadsEachTextType)
{
    for (const char *type :
         {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"}) {
        const std::string text = std::string("as ") + type + "\r\n";
        Background owner = StartOwner(text, {"--type", type});
        Result read = Bordex({"-r"});
        EXPECT_EQ(read.status, 0) << type << ": " << read.err;
        EXPECT_EQ(read.out, text) << type;
        Stop(owner);
    }
    // An offer without a text type holds no text.
    StartOwner("\x89PNG not a text", {"--type", "image/png"});
    Result read = Bordex({"-r"});
    EXPECT_EQ(read.status, 8);
    EXPECT_EQ(read.err, BordexPath() + ": no text in clipboard\r\n");
}

TEST_F(WaylandTransferTest, PrependAndAppendWorkOnAnotherClientsText)
{
    struct {
        const char *option;
        std::string expected;
    } cases[] = {{"-p", "new old"}, {"-a", "old new"}};
    for (const auto &c : cases) {
        Background owner = StartOwner("old");
        Result result = Bordex({c.option}, c.option == std::string("-p") ? "new " : " new");
        EXPECT_EQ(result.status, 0) << c.option << ": " << result.err;
        EXPECT_EQ(PeerRead().out, c.expected) << c.option;
        EXPECT_TRUE(SelectionIsOurs()) << c.option;
        Stop(owner);
    }
    EXPECT_TRUE(WaitFor([&] { return Servers().size() == 1; }, 10));
}

// Emptying unsets the selection: nothing to paste, no server left.
TEST_F(WaylandTransferTest, ClearingLeavesTheSeatWithoutSelection)
{
    struct {
        const char *name;
        std::vector<std::string> clear;
        bool ownText;
    } cases[] = {
        {"-c after bordex -w", {"-c"}, true},
        {"-c after wl-copy", {"-c"}, false},
        {"-w with empty input", {"-w"}, true},
    };
    for (const auto &c : cases) {
        Background owner;
        if (c.ownText)
            ASSERT_TRUE(Write("to be cleared")) << c.name;
        else
            owner = StartOwner("to be cleared");
        Result clear = Bordex(c.clear);
        EXPECT_EQ(clear.status, 0) << c.name << ": " << clear.err;
        EXPECT_TRUE(SelectionTypes().empty()) << c.name;
        EXPECT_NE(PeerRead().status, 0) << c.name;
        Result read = Bordex({"-r"});
        EXPECT_EQ(read.status, 8) << c.name;
        EXPECT_EQ(read.err, BordexPath() + ": no text in clipboard\r\n") << c.name;
        EXPECT_TRUE(WaitFor([&] { return Servers().empty(); }, 10)) << c.name;
        if (!c.ownText) {
            EXPECT_TRUE(WaitFor([&] { return !IsRunning(owner.pid); }, 10))
                << c.name << ": wl-copy kept running after losing the selection";
        }
    }
}

// Another client takes the selection: our server ends, and a read gives
// the new text, not the store's.
TEST_F(WaylandTransferTest, TextTakenOverByAnotherClient)
{
    ASSERT_TRUE(Write("ours"));
    ASSERT_EQ(Servers().size(), 1u);
    StartOwner("theirs");
    EXPECT_TRUE(WaitFor([&] { return Servers().empty(); }, 10))
        << "the server outlived its selection";
    std::string stored;
    ASSERT_TRUE(StoredText(&stored));
    EXPECT_EQ(stored, "ours");
    EXPECT_EQ(Bordex({"-r"}).out, "theirs");
}

// A text of another desktop on the same seat is read from its server, not
// from this desktop's store.
TEST_F(WaylandTransferTest, AnotherDesktopsTextComesThroughTheCompositor)
{
    ASSERT_TRUE(Write("this desktop's"));
    const std::string other = dir.file("other-desktop");
    ASSERT_TRUE(Write(LargeText(3 * 1000 * 1000), {{"BORDEX_DESKTOP", other}}));
    Result read = Bordex({"-r"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(SameBytes(read.out, LargeText(3 * 1000 * 1000)));
    for (pid_t pid : Servers(other))
        kill(pid, SIGKILL);
}

// The largest text a read brings back is what the reader's 64 MiB object
// holds with its NUL; a longer one fails the read.
TEST_F(WaylandTransferTest, TextsUpToTheReadersObjectComeThrough)
{
    const size_t limit = 64 * 1024 * 1024 - 1;
    for (size_t size : {limit, limit + 1}) {
        const std::string text = LargeText(size);
        Background owner = StartOwner(text);
        Result read = Bordex({"-r"}, "", {}, 180);
        if (size == limit) {
            EXPECT_EQ(read.status, 0) << read.err;
            EXPECT_TRUE(SameBytes(read.out, text)) << "the largest text";
        } else {
            EXPECT_EQ(read.status, 8);
            EXPECT_EQ(read.err, BordexPath() + ": bordexpm.exe: an error occured\r\n");
            EXPECT_EQ(read.out, "");
        }
        Stop(owner);
    }
}

}  // namespace
}  // namespace wltest
