// The C runtime's text streams: input decoding per kind of source, output
// encoding, handle kinds, and the standard streams set up before main.
#include "crt.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process.h"
#include "same_bytes.h"

namespace {

using testsupport::Feed;

std::string ReadAll(int fd, size_t cbRead)
{
    crt::TextReader reader(fd);
    std::string str;
    char ach[4096];
    ssize_t cb;
    while ((cb = reader.Read(ach, cbRead)) > 0)
        str.append(ach, cb);
    EXPECT_EQ(cb, 0);
    return str;
}

struct DecodeCase {
    std::string strIn;
    std::string strDisk;
    std::string strStream;
};

const DecodeCase aDecodeCases[] = {
    {"a\r\nb", "a\nb", "a\nb"},
    {"a\rb\r", "a\rb\r", "a\rb\r"},
    {"a\r\r\n", "a\r\n", "a\r\n"},
    {"\r\n\r\n", "\n\n", "\n\n"},
    {"x\x1ay", "x\x1ay", "x"},
    {"x\x1a", "x", "x"},
    {"x\x1a\x1a", "x\x1a", "x"},
    {"\r\x1a", "\r", "\r"},
    {"a\r\n\x1a", "a\n", "a\n"},
    {"\x1a", "", ""},
    {"", "", ""},
};

TEST(TextReader, DecodesByKindWhateverTheReadSize)
{
    for (const DecodeCase &c : aDecodeCases)
        for (size_t cbRead : {1, 2, 3, 4096}) {
            Feed disk(c.strIn, Feed::Disk);
            EXPECT_EQ(ReadAll(disk.fd(), cbRead), c.strDisk)
                << "disk " << testing::PrintToString(c.strIn) << " reads of " << cbRead;
            // One byte per write, so held bytes meet read boundaries.
            Feed pipe(c.strIn, Feed::Stream, 1);
            EXPECT_EQ(ReadAll(pipe.fd(), cbRead), c.strStream)
                << "pipe " << testing::PrintToString(c.strIn) << " reads of " << cbRead;
        }
}

TEST(TextReader, StreamStopsReadingAtCtrlZ)
{
    int afd[2];
    ASSERT_EQ(pipe(afd), 0);
    ASSERT_EQ(write(afd[1], "ab\x1a" "cd", 5), 5);
    crt::TextReader reader(afd[0]);
    char ach[16];
    EXPECT_EQ(reader.Read(ach, sizeof ach), 2);
    EXPECT_EQ(reader.Read(ach, sizeof ach), 0);
    // The writer is still open: a further read from the pipe would block.
    EXPECT_EQ(reader.Read(ach, sizeof ach), 0);
    close(afd[0]);
    close(afd[1]);
}

TEST(WriteText, EveryLfBecomesCrLf)
{
    std::string strBig;
    for (int i = 0; i < 20000; i++)
        strBig += "line\n";
    std::string strBigOut;
    for (int i = 0; i < 20000; i++)
        strBigOut += "line\r\n";
    const std::pair<std::string, std::string> aCases[] = {
        {"a\nb\n\n", "a\r\nb\r\n\r\n"}, {"\r\n", "\r\r\n"}, {"no newline", "no newline"}, {strBig, strBigOut},
    };
    testsupport::TempDir dir;
    for (const auto &c : aCases) {
        FILE *pf = fopen(dir.file("out").c_str(), "w+");
        ASSERT_NE(pf, nullptr);
        EXPECT_EQ(crt::WriteText(fileno(pf), c.first.data(), c.first.size()), c.first.size());
        std::string str(c.second.size() + 1, '\0');
        EXPECT_EQ(pread(fileno(pf), str.data(), str.size(), 0), static_cast<ssize_t>(c.second.size()));
        str.resize(c.second.size());
        EXPECT_TRUE(testsupport::SameBytes(str, c.second));
        fclose(pf);
    }
}

TEST(WriteText, ReportsWhatWasWrittenBeforeAnError)
{
    signal(SIGPIPE, SIG_IGN);
    int afd[2];
    ASSERT_EQ(pipe(afd), 0);
    close(afd[0]);
    EXPECT_EQ(crt::WriteText(afd[1], "abc\n", 4), 0u);
    EXPECT_EQ(errno, EPIPE);
    close(afd[1]);
}

// A write that fails after part of the output went out counts the input
// bytes whose whole output went out: an LF only once its CR and LF both
// did.  The file may grow to cbLimit bytes (RLIMIT_FSIZE): the write that
// reaches the limit is cut there, the next one fails with EFBIG.
TEST(WriteText, CountsWhatWentOutWhenAWriteFails)
{
    // A block of input is encoded into one write of up to 32 KB.
    const std::string strBlock = std::string(16383, 'x') + "\n";
    const struct {
        const char *pszWhat;
        std::string strIn;
        rlim_t cbLimit;
        size_t cbCounted;
    } aCase[] = {
        { "cut inside a line", "abcdef\nghi", 4, 4 },
        { "cut between CR and LF", "abcdef\nghi", 7, 6 },
        { "cut right after CR LF", "abcdef\nghi", 8, 7 },
        { "nothing of the second block", strBlock + "y\nz", 16385, 16384 },
        { "second block cut between CR and LF", strBlock + std::string(100, 'y') + "\nzz",
          16385 + 101, 16384 + 100 },
    };
    struct rlimit rlSaved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &rlSaved), 0);
    void (*pfnSaved)(int) = signal(SIGXFSZ, SIG_IGN);
    testsupport::TempDir dir;

    for (const auto &c : aCase) {
        int fd = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        struct rlimit rl = rlSaved;
        rl.rlim_cur = c.cbLimit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
        errno = 0;
        size_t cb = crt::WriteText(fd, c.strIn.data(), c.strIn.size());
        int errnoWrite = errno;
        setrlimit(RLIMIT_FSIZE, &rlSaved);
        struct stat st;
        fstat(fd, &st);
        close(fd);

        EXPECT_EQ(cb, c.cbCounted) << c.pszWhat;
        EXPECT_EQ(errnoWrite, EFBIG) << c.pszWhat;
        EXPECT_EQ(st.st_size, (off_t) c.cbLimit) << c.pszWhat << ": not the fixture intended";
    }
    signal(SIGXFSZ, pfnSaved);
}

TEST(Isatty, OnlyCharacterDevices)
{
    int fdNull = open("/dev/null", O_RDONLY);
    EXPECT_TRUE(crt::isatty(fdNull));
    close(fdNull);
    EXPECT_FALSE(crt::isatty(fdNull));      // closed now
    int afd[2];
    ASSERT_EQ(pipe(afd), 0);
    EXPECT_FALSE(crt::isatty(afd[0]));
    close(afd[0]);
    close(afd[1]);
    testsupport::TempDir dir;
    FILE *pf = fopen(dir.file("file").c_str(), "w");
    ASSERT_NE(pf, nullptr);
    EXPECT_FALSE(crt::isatty(fileno(pf)));
    fclose(pf);
}

TEST(TextStream, WritesEncodedAndReadsDecoded)
{
    testsupport::TempDir dir;
    FILE *pfTmp = fopen(dir.file("text").c_str(), "w+");
    ASSERT_NE(pfTmp, nullptr);
    int fd = dup(fileno(pfTmp));
    FILE *pf = crt::OpenTextStream(fd, "w");
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(fileno(pf), fd);
    fprintf(pf, "one\ntwo %d\n", 2);
    EXPECT_EQ(fclose(pf), 0);
    lseek(fileno(pfTmp), 0, SEEK_SET);
    fd = dup(fileno(pfTmp));
    pf = crt::OpenTextStream(fd, "r");
    ASSERT_NE(pf, nullptr);
    char ach[32];
    ASSERT_NE(fgets(ach, sizeof ach, pf), nullptr);
    EXPECT_STREQ(ach, "one\n");
    ASSERT_NE(fgets(ach, sizeof ach, pf), nullptr);
    EXPECT_STREQ(ach, "two 2\n");
    EXPECT_EQ(fgets(ach, sizeof ach, pf), nullptr);
    fclose(pf);
    fclose(pfTmp);
    EXPECT_EQ(crt::OpenTextStream(0, "a"), nullptr);
}

TEST(FindPathCaseless, ExistingSpelling)
{
    testsupport::TempDir dir;
    const std::string &strDir = dir.path();
    testsupport::WriteFile(strDir + "/Dir/sub/File.txt", "");
    std::string strFound;
    EXPECT_TRUE(crt::FindPathCaseless(strDir + "/DIR/SUB/FILE.TXT", strFound));
    EXPECT_EQ(strFound, strDir + "/Dir/sub/File.txt");
    EXPECT_FALSE(crt::FindPathCaseless(strDir + "/DIR/NONE.TXT", strFound));
    int fd = crt::OpenCaseless((strDir + "/dir//SUB/file.TXT").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);
}

// ------------------------------------------------------ start-up object

// Runs the probe with stdin from strIn (a pipe), stdout to a pipe or
// (fOutClosed) a pipe without a reader, and stderr with stdout.
testsupport::Result RunProbe(const char *pszMode, const std::string &strIn = "",
                             bool fOutClosed = false)
{
    testsupport::Run run;
    run.argv = {CRT0_PROBE_PATH, pszMode};
    run.input = strIn;
    run.out = fOutClosed ? testsupport::Handle::PipeWithoutReader : testsupport::Handle::Pipe;
    run.err = testsupport::Handle::SameAsOutput;
    testsupport::Result res = testsupport::RunProgram(run);
    EXPECT_FALSE(res.timedOut) << pszMode;
    return res;
}

TEST(StartUp, StandardStreamsAreTextStreams)
{
    EXPECT_EQ(RunProbe("fileno").out, "0 1 2\r\n");
    EXPECT_EQ(RunProbe("echo", "a\r\nb\rc\nd\x1a" "e\n").out, "[a\r\n][b\rc\r\n][d]");
}

TEST(StartUp, BufferingAndExitOrder)
{
    // stdout to a pipe is fully buffered, stderr goes out at its newline.
    EXPECT_EQ(RunProbe("order").out, "err\r\nout\r\n");
    // atexit handlers run before the streams are flushed.
    EXPECT_EQ(RunProbe("exit").out, "Xmain\r\n");
}

TEST(StartUp, BrokenPipeIsAnError)
{
    EXPECT_EQ(RunProbe("pipe", "", true).status, 7);
}

} // namespace
