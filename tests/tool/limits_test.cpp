// The size limits: 67,104,767 bytes of input fit, one more does not; the
// helper delivers a text of 64 MB with its NUL, and no more.
#include "tool_fixture.h"

#include "same_bytes.h"

namespace tooltest {
namespace {

const size_t kLargestInput = 67104767;          // 4096 * 16383 - 1
const size_t kReaderObject = 64 * 1024 * 1024;  // text and NUL must fit

std::string Filler(size_t size)
{
    std::string text(size, 'x');
    for (size_t i = 0; i < size; i += 4096)
        text[i] = '\n';
    return text;
}

TEST_F(ToolTest, LargestInputIsCaptured)
{
    std::string text = Filler(kLargestInput);
    for (Handle in : {Handle::File, Handle::Pipe}) {
        Invocation how;
        how.args = {"-w"};
        how.in = in;
        how.input = text;
        Result r = Bordex(how);
        ASSERT_EQ(r.status, 0) << r.err;
        std::optional<std::string> stored = StoredText();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->size(), kLargestInput + 1);
        EXPECT_TRUE(testsupport::SameBytes(*stored, text + '\0')) << "stored from " << in;
    }
}

TEST_F(ToolTest, OneByteMoreIsRefused)
{
    SetClip("previous");
    for (Handle in : {Handle::File, Handle::Pipe}) {
        Invocation how;
        how.args = {"-w"};
        how.in = in;
        how.input = Filler(kLargestInput + 1);
        Result r = Bordex(how);
        EXPECT_EQ(r.status, 8);
        EXPECT_EQ(r.err, ErrorLine(BordexPath(), "error 487 on DosSetMem"));
        EXPECT_EQ(ClipText(), "previous");
    }
}

TEST_F(ToolTest, HelperDeliversUpToItsObjectSize)
{
    // A text that fills the helper's object with its NUL comes through...
    std::string text = Filler(kReaderObject - 1);
    SetClip(text);
    Invocation read;
    read.args = {"-r"};
    read.out = Handle::File;
    Result r = Bordex(read);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), text.size());
    EXPECT_TRUE(testsupport::SameBytes(r.out, text)) << "text read back";

    // ...one byte more does not fit, and the helper's failure is reported.
    SetClip(text + "y");
    r = Bordex(read);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, ErrorLine(BordexPath(), "bordexpm.exe: an error occured"));
    EXPECT_EQ(r.out, "");
    ExpectNothingLeftBehind();
}

TEST_F(ToolTest, AReadHoldsTheTextInMemoryOnce)
{
    if (testsupport::kSanitized)
        GTEST_SKIP() << "the sanitizer's memory counts in the peak";
    // The helper copies the text into bordex's object in that object's
    // place: the text is in memory once, not once in a view and again in
    // the object (the peak covers bordex and the helper it waited for).
    // The test process lets go of its copy first: a child's peak starts
    // with what its parent held when it was forked.
    const size_t cbText = 32 * 1024 * 1024;
    SetClip(Filler(cbText));
    Invocation read;
    read.args = {"-r"};
    read.out = Handle::File;
    Result r = Bordex(read);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testsupport::SameBytes(r.out, Filler(cbText))) << "text read back";
    EXPECT_LT(r.peakKiB * 1024, (long) (cbText / 2 * 3))
        << "peak " << r.peakKiB << " KiB for a text of " << cbText / 1024 << " KiB";
}

TEST_F(ToolTest, AppendOfTwoLargeTextsMakesOneObject)
{
    // Together within what a fetch can bring back (64 MiB with the NUL).
    std::string first = Filler(40 * 1024 * 1024), second = Filler(20 * 1024 * 1024);
    SetClip(first);
    Invocation append;
    append.args = {"-a"};
    append.in = Handle::File;
    append.input = second;
    Result r = Bordex(append);
    ASSERT_EQ(r.status, 0) << r.err;
    std::optional<std::string> stored = StoredText();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), first.size() + second.size() + 1);
    EXPECT_TRUE(testsupport::SameBytes(*stored, first + second + '\0'));
}

}  // namespace
}  // namespace tooltest
