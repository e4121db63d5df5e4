// The C runtime's text streams: input decoding per kind of source, output
// encoding, handle kinds, and the standard streams set up before main.
#include "crt.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A descriptor delivering bytes: a temporary disk file, or a pipe fed from a thread.
class Feed {
public:
    Feed(const std::string &strBytes, bool fPipe)
    {
        if (fPipe) {
            signal(SIGPIPE, SIG_IGN);
            int afd[2];
            EXPECT_EQ(pipe(afd), 0);
            fd = afd[0];
            writer = std::thread([strBytes, fdWrite = afd[1]] {
                // One byte per write, so held bytes meet read boundaries.
                for (char ch : strBytes)
                    if (write(fdWrite, &ch, 1) != 1)
                        break;
                close(fdWrite);
            });
        } else {
            char achName[] = "/tmp/rowsift-crt-XXXXXX";
            fd = mkstemp(achName);
            EXPECT_EQ(write(fd, strBytes.data(), strBytes.size()), static_cast<ssize_t>(strBytes.size()));
            lseek(fd, 0, SEEK_SET);
            unlink(achName);
        }
    }
    ~Feed()
    {
        close(fd);
        if (writer.joinable())
            writer.join();
    }
    int fd = -1;

private:
    std::thread writer;
};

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
            Feed disk(c.strIn, false);
            EXPECT_EQ(ReadAll(disk.fd, cbRead), c.strDisk)
                << "disk " << testing::PrintToString(c.strIn) << " reads of " << cbRead;
            Feed pipe(c.strIn, true);
            EXPECT_EQ(ReadAll(pipe.fd, cbRead), c.strStream)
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
    for (const auto &c : aCases) {
        FILE *pf = tmpfile();
        ASSERT_NE(pf, nullptr);
        EXPECT_EQ(crt::WriteText(fileno(pf), c.first.data(), c.first.size()), c.first.size());
        std::string str(c.second.size() + 1, '\0');
        EXPECT_EQ(pread(fileno(pf), str.data(), str.size(), 0), static_cast<ssize_t>(c.second.size()));
        str.resize(c.second.size());
        EXPECT_EQ(str, c.second);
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
    FILE *pf = tmpfile();
    EXPECT_FALSE(crt::isatty(fileno(pf)));
    fclose(pf);
}

TEST(TextStream, WritesEncodedAndReadsDecoded)
{
    FILE *pfTmp = tmpfile();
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
    char achDir[] = "/tmp/rowsift-case-XXXXXX";
    std::string strDir = mkdtemp(achDir);
    std::system(("mkdir -p " + strDir + "/Dir/sub && touch " + strDir + "/Dir/sub/File.txt").c_str());
    std::string strFound;
    EXPECT_TRUE(crt::FindPathCaseless(strDir + "/DIR/SUB/FILE.TXT", strFound));
    EXPECT_EQ(strFound, strDir + "/Dir/sub/File.txt");
    EXPECT_FALSE(crt::FindPathCaseless(strDir + "/DIR/NONE.TXT", strFound));
    int fd = crt::OpenCaseless((strDir + "/dir//SUB/file.TXT").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);
    std::system(("rm -rf " + strDir).c_str());
}

// ------------------------------------------------------ start-up object

struct ProbeResult {
    int iStatus;
    std::string strOut;
};

// Runs the probe with stdin from strIn (a pipe), stdout to a pipe or
// (fOutClosed) a pipe without a reader, and stderr with stdout.
ProbeResult RunProbe(const char *pszMode, const std::string &strIn = "", bool fOutClosed = false)
{
    int afdIn[2], afdOut[2];
    EXPECT_EQ(pipe(afdIn), 0);
    EXPECT_EQ(pipe(afdOut), 0);
    if (fOutClosed)
        close(afdOut[0]);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(afdIn[0], 0);
        dup2(afdOut[1], 1);
        dup2(afdOut[1], 2);
        close(afdIn[1]);
        signal(SIGPIPE, SIG_DFL);
        execl(CRT0_PROBE_PATH, CRT0_PROBE_PATH, pszMode, static_cast<char *>(nullptr));
        _exit(121);
    }
    close(afdIn[0]);
    close(afdOut[1]);
    EXPECT_EQ(write(afdIn[1], strIn.data(), strIn.size()), static_cast<ssize_t>(strIn.size()));
    close(afdIn[1]);
    ProbeResult res;
    if (!fOutClosed) {
        char ach[4096];
        ssize_t cb;
        while ((cb = read(afdOut[0], ach, sizeof ach)) > 0)
            res.strOut.append(ach, cb);
        close(afdOut[0]);
    }
    int iWait = 0;
    waitpid(pid, &iWait, 0);
    res.iStatus = WIFEXITED(iWait) ? WEXITSTATUS(iWait) : 128 + WTERMSIG(iWait);
    return res;
}

TEST(StartUp, StandardStreamsAreTextStreams)
{
    EXPECT_EQ(RunProbe("fileno").strOut, "0 1 2\r\n");
    EXPECT_EQ(RunProbe("echo", "a\r\nb\rc\nd\x1a" "e\n").strOut, "[a\r\n][b\rc\r\n][d]");
}

TEST(StartUp, BufferingAndExitOrder)
{
    // stdout to a pipe is fully buffered, stderr goes out at its newline.
    EXPECT_EQ(RunProbe("order").strOut, "err\r\nout\r\n");
    // atexit handlers run before the streams are flushed.
    EXPECT_EQ(RunProbe("exit").strOut, "Xmain\r\n");
}

TEST(StartUp, BrokenPipeIsAnError)
{
    EXPECT_EQ(RunProbe("pipe", "", true).iStatus, 7);
}

} // namespace
