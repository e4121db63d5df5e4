// bordex's actions end to end: what each leaves in the clipboard and on
// standard output, byte for byte.
#include "tool_fixture.h"

#include "same_bytes.h"

namespace tooltest {
namespace {

using testsupport::Printable;

// The counter is an int because a char could not reach 256 to end the loop; the result is 255
// bytes, 0x01 to 0xFF. NUL is left out since -r stops at the first one and the round trip could
// not give the rest back.
std::string AllBytesButNul()
{
    std::string bytes;
    for (int c = 1; c < 256; c++)
        bytes += static_cast<char>(c);
    return bytes;
}

// The period of 26 does not divide 4096 (4096 = 157 * 26 + 14), so the letter at offset 4096 is
// 'o' where offset 0 has 'a'. A block of that size lost, repeated or swapped therefore shows up as
// a difference.
std::string Pattern(size_t size)
{
    std::string text(size, ' ');
    for (size_t i = 0; i < size; i++)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// The name becomes the last part of the test's name, so it must be unique in the list and made of
// letters, digits and underscores.
struct RoundTrip {
    const char *name;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup; the excerpt keeps the parameter of some 3 MB
// from being printed whole.
void PrintTo(const RoundTrip &c, std::ostream *os)
{
    *os << testsupport::Excerpt(c.text);
}

class RoundTripTest : public ToolTest, public ::testing::WithParamInterface<RoundTrip> {};

// Whatever goes in with -w comes out of -r unchanged: no line-end
// translation, no end at Ctrl-Z, nothing added; and the clipboard holds the
// text with one NUL after it.
TEST_P(RoundTripTest, WriteThenReadGivesTheSameBytes)
{
    const std::string &text = GetParam().text;
    // Two kinds of input, each read back through two kinds of output, give four paths per text.
    for (Handle in : {Handle::Pipe, Handle::File}) {
        Invocation write;
        write.args = {"-w"};
        write.in = in;
        write.input = text;
        Result w = Bordex(write);
        ASSERT_EQ(w.status, 0) << w.err;
        std::optional<std::string> stored = StoredText();
        // Stops the test here when nothing is stored, as the optional is dereferenced next.
        ASSERT_TRUE(stored) << "no text stored";
        // The NUL is appended as a char; the literal "\0" would count as an empty C string and add
        // nothing.
        EXPECT_TRUE(testsupport::SameBytes(*stored, text + '\0')) << "stored from " << in;

        for (Handle out : {Handle::Pipe, Handle::File}) {
            Invocation read;
            read.args = {"-r"};
            read.out = out;
            Result r = Bordex(read);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(testsupport::SameBytes(r.out, text)) << "read into " << out;
        }
    }
}

// The sizes step across 4096 from just below to just above, then go on to 28672 and 3145745 bytes,
// the last no multiple of 4096. "before\x1a" and "after" are separate literals because the 'a'
// would otherwise be read as a further hex digit of the escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, RoundTripTest,
    ::testing::Values(
        RoundTrip{"Word", "abc"},
        RoundTrip{"CrLfLines", "one\r\ntwo\r\n"},
        RoundTrip{"LoneCrAndLf", "a\rb\nc\r"},
        RoundTrip{"CtrlZInside", "before\x1a" "after"},
        RoundTrip{"CtrlZLast", "text\x1a"},
        RoundTrip{"CtrlZOnly", "\x1a"},
        RoundTrip{"EveryByteButNul", AllBytesButNul()},
        RoundTrip{"OneByteUnderStretch", Pattern(4095)},
        RoundTrip{"ExactlyOneStretch", Pattern(4096)},
        RoundTrip{"OneByteOverStretch", Pattern(4097)},
        RoundTrip{"ThreeStretchesFull", Pattern(4096 * 7)},
        RoundTrip{"Large", Pattern(3 * 1024 * 1024 + 17)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToolTest, NulBytesAreStoredButReadersStopAtTheFirst)
{
    // The explicit length is needed: built from the literal alone, the string would end at the NUL
    // after "ab".
    std::string text("ab\0cd", 5);
    ASSERT_EQ(Bordex({"-w"}, text).status, 0);
    // All five input bytes are stored, plus one NUL. StoredText shows the bytes past the first
    // NUL, while ClipText below ends there.
    EXPECT_EQ(StoredText(), std::string("ab\0cd\0", 6));
    EXPECT_EQ(Bordex({"-r"}).out, "ab");
    EXPECT_EQ(ClipText(), "ab");
}

TEST_F(ToolTest, FinalNulOfInputIsTheTerminator)
{
    ASSERT_EQ(Bordex({"-w"}, std::string("abc\0", 4)).status, 0);
    // Four bytes, not five: an input that already ends in NUL gets no second one.
    EXPECT_EQ(StoredText(), std::string("abc\0", 4));

    // The echo leaves that NUL out, as it is the terminator.
    Result echo = Bordex({"-we"}, std::string("xyz\0", 4));
    EXPECT_EQ(echo.out, "xyz");
}

TEST_F(ToolTest, EchoPassesTheInputOnUnchanged)
{
    // Ctrl-Z is the seventh byte, so treating it as the end here would cut the text to six bytes.
    std::string text = "line\r\n\x1a" + Pattern(10000) + "\n";
    Result r = Bordex({"-we"}, text);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text);
    EXPECT_EQ(ClipText(), text);
}

TEST_F(ToolTest, TerminalInputEndsAtCtrlZ)
{
    // The terminal is in raw mode, so CR, LF and Ctrl-Z reach the program as typed. Ctrl-Z ends
    // the input here and is not stored, whereas from a pipe or file it is data.
    struct Case {
        std::string typed, text;
    } cases[] = {
        {"abc\x1a" "rest of line\r", "abc"},
        {"two\r\nlines\x1a", "two\r\nlines"},
    };
    for (const Case &c : cases) {
        Invocation how;
        how.args = {"-w"};
        how.in = Handle::Pty;
        how.input = c.typed;
        Result r = Bordex(how);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(StoredText(), c.text + '\0') << Printable(c.typed);
    }
}

TEST_F(ToolTest, EmptyInputEmptiesTheClipboardOnWrite)
{
    SetClip("old text");
    SetClip(std::string("other\0", 6), 3);   // another format goes too
    for (Handle in : {Handle::Pipe, Handle::File}) {
        Invocation how;
        how.args = {"-w"};
        how.in = in;
        Result r = Bordex(how);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ClipText(), std::nullopt);
        // GetClip's status 1 means the clipboard does not hold that format; 0 comes with its
        // contents.
        EXPECT_EQ(GetClip(3).status, 1);
    }

    // So does Ctrl-Z as the first byte typed.
    SetClip("old text");
    // The text was put back first because the loop above left the clipboard empty.
    Invocation typed;
    typed.args = {"-w"};
    typed.in = Handle::Pty;
    typed.input = "\x1a";
    EXPECT_EQ(Bordex(typed).status, 0);
    EXPECT_EQ(ClipText(), std::nullopt);
}

TEST_F(ToolTest, WriteLeavesOtherFormatsInPlace)
{
    SetClip(std::string("display text\0", 13), 3);
    SetClipHandle(2, 0x200, 0x1234);
    // Only a write with input spares the other formats; with empty input -w clears them too.
    ASSERT_EQ(Bordex({"-w"}, "new").status, 0);

    EXPECT_EQ(ClipText(), "new");
    Result dsp = GetClip(3);
    EXPECT_EQ(dsp.status, 0);
    // GetClip prints the information word on a line of its own, then the text without its NUL, or
    // for a handle its value in hex.
    EXPECT_EQ(dsp.out, "0x400\ndisplay text");
    Result bitmap = GetClip(2);
    EXPECT_EQ(bitmap.status, 0);
    EXPECT_EQ(bitmap.out, "0x200\n0x1234");
}

// The clipboard and result strings spell out their NULs, since the comparison is with every stored
// byte.
struct Layout {
    const char *name;
    std::vector<std::string> args;
    std::string clipboard, input, result;
};

void PrintTo(const Layout &c, std::ostream *os)
{
    *os << Shown("bordex", c.args) << " on " << testsupport::Excerpt(c.clipboard) << ", input "
        << testsupport::Excerpt(c.input);
}

class LayoutTest : public ToolTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(LayoutTest, BuildsTheText)
{
    const Layout &c = GetParam();
    SetClip(c.clipboard);
    Invocation how;
    how.args = c.args;
    how.input = c.input;
    Result r = Bordex(how);
    ASSERT_EQ(r.status, 0) << r.err;
    // Checking StoredText rather than ClipText also shows that the old terminator is gone from the
    // middle: "abc\0" with "xyz" appended is 3 + 3 + 1 = 7 bytes.
    EXPECT_EQ(StoredText(), c.result);
}

// A clipboard of a single NUL holds an empty text, which can be added to; a clipboard with no text
// at all makes -a and -p fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutTest,
    ::testing::Values(
        Layout{"Append", {"-a"}, std::string("abc\0", 4), "xyz", std::string("abcxyz\0", 7)},
        Layout{"Prepend", {"-p"}, std::string("abc\0", 4), "xyz", std::string("xyzabc\0", 7)},
        Layout{"Replace", {"-w"}, std::string("abc\0", 4), "xyz", std::string("xyz\0", 4)},
        Layout{"AppendToEmptyText", {"-a"}, std::string("\0", 1), "xyz", std::string("xyz\0", 4)},
        Layout{"PrependToEmptyText", {"-p"}, std::string("\0", 1), "xyz", std::string("xyz\0", 4)},
        Layout{"AppendKeepsLineEnds", {"-A"}, std::string("one\r\n\0", 6), "two\r\n",
               std::string("one\r\ntwo\r\n\0", 11)},
        // The clipboard's text ends at its first NUL; what follows it is
        // not part of the text that is fetched.
        Layout{"AppendAfterTextWithNul", {"-a"}, std::string("ab\0zz\0", 6), "c",
               std::string("abc\0", 4)},
        // Input with a NUL inside goes in whole.
        Layout{"PrependInputWithNul", {"-p"}, std::string("abc\0", 4), std::string("x\0y", 3),
               std::string("x\0yabc\0", 7)},
        Layout{"AppendEchoes", {"-ae"}, std::string("abc\0", 4), "xyz", std::string("abcxyz\0", 7)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToolTest, AppendAndPrependEchoTheInputOnly)
{
    SetClip("abc");
    EXPECT_EQ(Bordex({"-ae"}, "xyz").out, "xyz");
    EXPECT_EQ(Bordex({"-pe"}, "123").out, "123");
    // Shows both steps in order: "abc" became "abcxyz", then "123" went in front.
    EXPECT_EQ(ClipText(), "123abcxyz");
}

TEST_F(ToolTest, AppendAndPrependWithoutInputLeaveTheClipboardAlone)
{
    // Nothing is fetched, so even a clipboard without text is no error.
    for (const char *letter : {"-a", "-p"}) {
        Result r = Bordex({letter}, "");
        EXPECT_EQ(r.status, 0) << letter << ": " << r.err;
        EXPECT_EQ(ClipText(), std::nullopt);
    }
    SetClip("kept");
    for (const char *letter : {"-a", "-p"}) {
        EXPECT_EQ(Bordex({letter}, "").status, 0);
        // "kept" was stored without a NUL, so a rewrite of the same text would show as a fifth
        // byte.
        EXPECT_EQ(StoredText(), std::string("kept"));
    }
}

TEST_F(ToolTest, ActionsNeedingTextFailWhenThereIsNone)
{
    // The bitmap also shows that a failed action changes nothing: each pass expects to find it
    // still there.
    SetClipHandle(2, 0x200, 7);   // a clipboard with a bitmap but no text
    for (const char *letter : {"-a", "-p", "-r", "-x"}) {
        Result r = Bordex({letter}, "input");
        EXPECT_EQ(r.status, 8) << letter;
        EXPECT_EQ(r.err, ErrorLine(BordexPath(), "no text in clipboard")) << letter;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ClipText(), std::nullopt);
        EXPECT_EQ(GetClip(2).out, "0x200\n0x7");
    }
}

TEST_F(ToolTest, ReadOfEmptyTextWritesNothing)
{
    // One NUL is a text of length zero, so -r ends with 0 here and not with the 8 for a missing
    // text.
    SetClip(std::string("\0", 1));
    Result r = Bordex({"-r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(ToolTest, ClearEmptiesEveryFormat)
{
    SetClip("text");
    SetClipHandle(2, 0x200, 9);
    Result r = Bordex({"-c"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ClipText(), std::nullopt);
    EXPECT_EQ(GetClip(2).status, 1);

    // Clearing an empty clipboard is no failure; -e changes nothing.
    EXPECT_EQ(Bordex({"-ce"}).status, 0);
}

TEST_F(ToolTest, TextSurvivesTheProgramThatPutItThere)
{
    ASSERT_EQ(Bordex({"-w"}, "persistent").status, 0);
    // Reading repeatedly shows that -r does not use the text up.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Bordex({"-r"}).out, "persistent");
}

}  // namespace
}  // namespace tooltest
