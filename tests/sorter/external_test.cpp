// rowsift past its memory budget, as a program: sorted runs spilled to a
// temporary file in $TMPDIR give the same bytes as a sort in memory; the
// file is gone whatever ends the process, also where it has to be made by
// name; it needs little more room than the input; a temporary directory
// without room ends the run with 99 and no output; a failed write of the
// output ends it with 12 (but on a closed pipe, 0).
#include "process.h"
#include "same_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <dirent.h>
#include <random>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::Handle;
using testsupport::Result;

using testsupport::SameBytes;
using testsupport::TempDir;

// Lines of random words in mixed case, many equal but for case.
std::string MakeInput(size_t cLines, unsigned uSeed)
{
    std::mt19937 rng(uSeed);
    static const char *const apszWords[] = {"alpha", "Beta", "GAMMA", "delta", "Epsilon", "zeta", "eta", "Theta"};
    std::string str;
    for (size_t i = 0; i < cLines; i++) {
        for (int j = 0; j < 1 + static_cast<int>(rng() % 6); j++) {
            str += apszWords[rng() % 8];
            str += ' ';
        }
        str += std::to_string(rng() % 1000) + (i % 5 == 0 ? "\r\n" : "\n");
    }
    return str;
}

Result Rowsift(const std::string &strInput, Handle in, const std::string &strMemory,
               const std::string &strTmpDir, std::vector<std::string> astrArgs = {},
               Handle out = Handle::Pipe)
{
    testsupport::Run run;
    run.argv = {ROWSIFT_PATH};
    run.argv.insert(run.argv.end(), astrArgs.begin(), astrArgs.end());
    run.in = in;
    run.out = out;
    run.input = strInput;
    if (!strMemory.empty())
        run.setenv.push_back({"ROWSIFT_MEMORY", strMemory});
    else
        run.unsetenv.push_back("ROWSIFT_MEMORY");
    run.setenv.push_back({"TMPDIR", strTmpDir});
    return testsupport::RunProgram(run);
}

// The lines of an output (CR LF-ended) in byte order, joined again: for
// outputs whose order of ties is not defined.
std::string SortedText(const std::string &strOut)
{
    std::vector<std::string> astr;
    size_t off = 0, offEnd;
    while ((offEnd = strOut.find("\r\n", off)) != std::string::npos) {
        astr.push_back(strOut.substr(off, offEnd - off + 2));
        off = offEnd + 2;
    }
    std::sort(astr.begin(), astr.end());
    std::string str;
    for (const std::string &strLine : astr)
        str += strLine;
    return str + strOut.substr(off);
}

// A tmpfs of cb bytes mounted on a fresh folder, unmounted at the end;
// Reason() says why there is none (mounting needs root).
class Tmpfs {
public:
    Tmpfs(const TempDir &tmp, const std::string &strName, uint64_t cb) : strDir(tmp.file(strName))
    {
        if (mkdir(strDir.c_str(), 0700) != 0)
            strReason = "mkdir: " + std::string(strerror(errno));
        else if (mount("tmpfs", strDir.c_str(), "tmpfs", 0, ("size=" + std::to_string(cb)).c_str()) != 0)
            strReason = "cannot mount a tmpfs (" + std::string(strerror(errno)) + "; it takes root)";
    }
    ~Tmpfs()
    {
        if (strReason.empty())
            umount2(strDir.c_str(), MNT_DETACH);
    }
    const std::string &Reason() const { return strReason; }
    const std::string &Dir() const { return strDir; }

private:
    std::string strDir;
    std::string strReason;
};

// Runs rowsift through the shell: strShell is the command, with "$0" for
// the program.
Result RowsiftInShell(const std::string &strShell, const std::string &strInput, Handle in,
                      std::vector<std::pair<std::string, std::string>> env)
{
    testsupport::Run run;
    run.argv = {"/bin/sh", "-c", strShell, ROWSIFT_PATH};
    run.in = in;
    run.input = strInput;
    run.setenv = std::move(env);
    run.unsetenv = {"ROWSIFT_MEMORY"};
    for (const auto &pair : run.setenv)
        if (pair.first == "ROWSIFT_MEMORY")
            run.unsetenv.clear();
    return testsupport::RunProgram(run);
}

// Names in a directory, . and .. aside.
std::vector<std::string> Entries(const std::string &strDir)
{
    std::vector<std::string> astr;
    DIR *pDir = opendir(strDir.c_str());
    if (pDir == nullptr)
        return astr;
    while (struct dirent *pEntry = readdir(pDir))
        if (std::string(pEntry->d_name) != "." && std::string(pEntry->d_name) != "..")
            astr.push_back(pEntry->d_name);
    closedir(pDir);
    return astr;
}

// ---------------------------------------------------------------- results

TEST(RowsiftExternal, SpilledRunsGiveTheBytesOfTheSortInMemory)
{
    TempDir tmp;
    std::string strInput = MakeInput(150000, 1);      // about 5 MB
    // Within these budgets the input does not fit: without a temporary
    // directory the program gives up.
    ASSERT_EQ(Rowsift(strInput, Handle::File, "1M", tmp.file("missing")).status, 99);
    struct { std::vector<std::string> astrArgs; } aCases[] = {{{}}, {{"-R"}}, {{"-7"}}, {{"-F", "-R"}}};
    for (const auto &c : aCases) {
        Result resMemory = Rowsift(strInput, Handle::File, "", tmp.path(), c.astrArgs);
        ASSERT_EQ(resMemory.status, 0);
        for (Handle in : {Handle::File, Handle::Pipe}) {
            // 256K is the least budget: runs go to the file every 150 KB or so
            // and are merged four at a time.  Into a file, the last merge
            // goes in pieces by key range, each written at its place.
            for (const char *pszMemory : {"256K", "1M"}) {
                for (Handle out : {Handle::Pipe, Handle::File}) {
                    Result res = Rowsift(strInput, in, pszMemory, tmp.path(), c.astrArgs, out);
                    EXPECT_EQ(res.status, 0) << pszMemory;
                    EXPECT_TRUE(SameBytes(res.out, resMemory.out))
                        << pszMemory << (in == Handle::Pipe ? " pipe" : " file") << " into a " << out;
                    EXPECT_EQ(res.err, "");
                }
            }
        }
    }
    EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{});
}

TEST(RowsiftExternal, NanLinesMeetingSpillsGiveEveryLine)
{
    // -F with NaN lines: no consistent order, but runs spilled while the
    // reading goes on hold every line once, from a file and from a pipe.
    std::mt19937 rng(1);
    static const char *const apszWords[] = {"nan", "x", "5", "10", "9", "abc", "0", "inf"};
    std::string strInput;
    for (int i = 0; i < 500000; i++)
        strInput += std::string(apszWords[rng() % 8]) + " " + std::to_string(rng() % 1000) + "\n";
    TempDir tmp;
    Result resMemory = Rowsift(strInput, Handle::File, "", tmp.path(), {"-F"});
    ASSERT_EQ(resMemory.status, 0);
    for (Handle in : {Handle::File, Handle::Pipe}) {
        Result res = Rowsift(strInput, in, "4M", tmp.path(), {"-F"});
        EXPECT_EQ(res.status, 0) << (in == Handle::Pipe ? "pipe" : "file");
        EXPECT_EQ(res.signal, 0);
        EXPECT_TRUE(SameBytes(SortedText(res.out), SortedText(resMemory.out)))
            << (in == Handle::Pipe ? "pipe" : "file");
    }
}

TEST(RowsiftExternal, UnreadableBudgetIsIgnored)
{
    // An input that does not fit a small budget, and no temporary folder:
    // a budget read from these settings would need to spill, and end 99.
    TempDir tmp;
    std::string strInput = MakeInput(150000, 2);      // about 5 MB
    ASSERT_EQ(Rowsift(strInput, Handle::Pipe, "1M", tmp.file("missing")).status, 99);
    Result resDefault = Rowsift(strInput, Handle::Pipe, "", tmp.file("missing"));
    ASSERT_EQ(resDefault.status, 0);
    for (const char *pszMemory : {"lots", "0", "2.5G", "-1M", "200%", "1M ", "1MB", "k"}) {
        Result res = Rowsift(strInput, Handle::Pipe, pszMemory, tmp.file("missing"));
        EXPECT_EQ(res.status, 0) << "ROWSIFT_MEMORY=" << pszMemory;
        EXPECT_TRUE(SameBytes(res.out, resDefault.out)) << pszMemory;
    }
}

TEST(RowsiftExternal, SortsBeyondAnAddressSpaceLimit)
{
#if defined(__SANITIZE_ADDRESS__) || defined(ROWSIFT_SANITIZED)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit";
#else
    // 40 MB of input under a 32 MB address-space limit: the budget follows
    // the limit, and the runs go to the temporary directory.
    TempDir tmp;
    std::string strInput = MakeInput(1200000, 3);
    Result resMemory = Rowsift(strInput, Handle::File, "", tmp.path());
    ASSERT_EQ(resMemory.status, 0);
    for (Handle in : {Handle::File, Handle::Pipe}) {
        Result res = RowsiftInShell("ulimit -v 32768 && exec \"$0\"", strInput, in,
                                    {{"TMPDIR", tmp.path()}});
        EXPECT_EQ(res.status, 0);
        EXPECT_TRUE(SameBytes(res.out, resMemory.out));
    }
#endif
}

TEST(RowsiftExternal, SortsBeyondADataLimit)
{
#if defined(__SANITIZE_ADDRESS__) || defined(ROWSIFT_SANITIZED)
    GTEST_SKIP() << "the sanitizer's own mappings count against the limit";
#else
    // 40 MB of input under a data limit of 32 MB (ulimit -d): the budget
    // follows the limit, and the runs go to the temporary directory; with
    // no temporary directory, the program has to give up.
    TempDir tmp;
    std::string strInput = MakeInput(1200000, 3);
    Result resMemory = Rowsift(strInput, Handle::File, "", tmp.path());
    ASSERT_EQ(resMemory.status, 0);
    for (Handle in : {Handle::File, Handle::Pipe}) {
        Result res = RowsiftInShell("ulimit -d 32768 && exec \"$0\"", strInput, in, {{"TMPDIR", tmp.path()}});
        EXPECT_EQ(res.status, 0);
        EXPECT_TRUE(SameBytes(res.out, resMemory.out));
        res = RowsiftInShell("ulimit -d 32768 && exec \"$0\"", strInput, in, {{"TMPDIR", tmp.file("missing")}});
        EXPECT_EQ(res.status, 99);
        EXPECT_EQ(res.out, "");
    }
#endif
}

// ------------------------------------------- shapes x budgets x outputs

// Where the output goes: the merge of the spilled segments is written in
// pieces at their places only into a regular file not opened for
// appending, from wherever the file's offset stands.
enum class Output { File, Pipe, AppendAfterHeader, FileAfterHeader };

const char szHeader[] = "header line\n";

std::ostream &operator<<(std::ostream &os, Output output)
{
    static const char *const apsz[] = {"a file", "a pipe", "a file opened >> after a header",
                                       "a file after a header"};
    return os << apsz[static_cast<int>(output)];
}

// rowsift < in (a disk file) at the budget, its output of the given kind:
// the result, with what the output holds in .out.
Result RowsiftInto(Output output, const std::string &strInput, const std::string &strMemory,
                   const TempDir &tmp, const std::vector<std::string> &astrArgs)
{
    static const char *const apszShell[] = {
        "exec \"$0\" \"$@\" > \"$OUT\"",
        "exec \"$0\" \"$@\"",
        "printf 'header line\\n' > \"$OUT\" && exec \"$0\" \"$@\" >> \"$OUT\"",
        "{ printf 'header line\\n'; exec \"$0\" \"$@\"; } > \"$OUT\"",
    };
    testsupport::Run run;
    run.argv = {"/bin/sh", "-c", apszShell[static_cast<int>(output)], ROWSIFT_PATH};
    run.argv.insert(run.argv.end(), astrArgs.begin(), astrArgs.end());
    run.in = Handle::File;
    run.input = strInput;
    run.setenv = {{"TMPDIR", tmp.path()}, {"ROWSIFT_MEMORY", strMemory}, {"OUT", tmp.file("out")}};
    Result res = testsupport::RunProgram(run);
    if (output != Output::Pipe) {
        res.out = testsupport::ReadFile(tmp.file("out"));
        unlink(tmp.file("out").c_str());
    }
    return res;
}

struct Shape {
    const char *pszName;
    std::string (*pfnMake)();
    std::vector<std::string> astrArgs;
    bool fNan;                  // no consistent order: the same lines, in any order
};

std::string Random(std::mt19937 &rng, size_t cch, const char *pszAlphabet)
{
    size_t cAlphabet = strlen(pszAlphabet);
    std::string str(cch, ' ');
    for (char &ch : str)
        ch = pszAlphabet[rng() % cAlphabet];
    return str;
}

// Lines from fnLine (seeded with uSeed) up to 20 MB, so that the largest
// budget spills too.
std::string Fill(unsigned uSeed, std::string (*pfnLine)(std::mt19937 &))
{
    std::mt19937 rng(uSeed);
    std::string str;
    while (str.size() < (20u << 20))
        str += pfnLine(rng);
    return str;
}

const Shape aShapes[] = {
    {"Lines300", [] {
         std::string str;
         for (int i = 0; i < 65000; i++) {
             char ach[16];
             snprintf(ach, sizeof ach, "%08d", i * 7919 % 65000);
             str += ach + std::string(300, 'x') + "\n";
         }
         return str;
     }, {}, false},
    {"Lines255To2000", [] {
         return Fill(21, [](std::mt19937 &rng) {
             return Random(rng, 255 + rng() % 1746, "abcdefghijklmnopqrstuvwxyzABC 0123456789") + "\n";
         });
     }, {}, false},
    {"LoneCr", [] {
         // No LF at all: pieces of 4095 bytes, lone CRs inside them.
         return Fill(22, [](std::mt19937 &rng) { return Random(rng, 1 + rng() % 200, "abcdefghijKLMNOP 0123") + "\r"; });
     }, {}, false},
    {"Blanks", [] {
         return Fill(23, [](std::mt19937 &rng) { return std::string(rng() % 9001, ' ') + "\n"; });
     }, {}, false},
    {"OneLine20MB", [] {
         std::mt19937 rng(24);
         return Random(rng, 20u << 20, "abcdefghijklmnopqrstuvwxyz") + "\n";
     }, {}, false},
    {"NanFloat", [] {
         return Fill(25, [](std::mt19937 &rng) {
             static const char *const apszWords[] = {"nan", "x", "5", "10", "9", "abc", "0", "inf", "-nan"};
             return std::string(apszWords[rng() % 9]) + " " + std::string(rng() % 600, 'y') + "\n";
         });
     }, {"-F"}, true},
};

void PrintTo(const Shape &shape, std::ostream *pos)
{
    *pos << shape.pszName;
}

class SpillShapes : public testing::TestWithParam<Shape> {};

TEST_P(SpillShapes, SameBytesAsInMemoryAtEveryBudgetIntoEveryOutput)
{
    const Shape &shape = GetParam();
    std::string strInput = shape.pfnMake();
    TempDir tmp;
    Result resMemory = Rowsift(strInput, Handle::File, "", tmp.path(), shape.astrArgs);
    ASSERT_EQ(resMemory.status, 0);
    std::string strWanted = shape.fNan ? SortedText(resMemory.out) : resMemory.out;
    // 64K reads as the least budget (256K).
    for (const char *pszMemory : {"64K", "1M", "16M"}) {
        for (Output output : {Output::File, Output::Pipe, Output::AppendAfterHeader, Output::FileAfterHeader}) {
            Result res = RowsiftInto(output, strInput, pszMemory, tmp, shape.astrArgs);
            EXPECT_EQ(res.status, 0) << pszMemory << " into " << output;
            std::string strGot = res.out;
            if (output == Output::AppendAfterHeader || output == Output::FileAfterHeader) {
                EXPECT_EQ(strGot.substr(0, strlen(szHeader)), szHeader) << pszMemory << " into " << output;
                strGot.erase(0, strlen(szHeader));
            }
            EXPECT_TRUE(SameBytes(shape.fNan ? SortedText(strGot) : strGot, strWanted))
                << pszMemory << " into " << output;
        }
    }
    EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, SpillShapes, testing::ValuesIn(aShapes),
                         [](const testing::TestParamInfo<Shape> &info) { return std::string(info.param.pszName); });

// ------------------------------------------------------- the spill file

// The pid of our child running ROWSIFT_PATH, or 0.
pid_t FindChildRowsift()
{
    DIR *pDir = opendir("/proc");
    pid_t pidFound = 0;
    while (struct dirent *pEntry = readdir(pDir)) {
        pid_t pid = atoi(pEntry->d_name);
        if (pid <= 0)
            continue;
        std::string strProc = "/proc/" + std::string(pEntry->d_name);
        char achExe[4096];
        ssize_t cch = readlink((strProc + "/exe").c_str(), achExe, sizeof achExe - 1);
        if (cch <= 0 || std::string(achExe, cch) != ROWSIFT_PATH)
            continue;
        FILE *pf = fopen((strProc + "/stat").c_str(), "r");
        int iPid = 0, iParent = 0;
        char achComm[256], chState;
        if (pf != nullptr && fscanf(pf, "%d %255s %c %d", &iPid, achComm, &chState, &iParent) == 4
            && iParent == getpid())
            pidFound = pid;
        if (pf != nullptr)
            fclose(pf);
    }
    closedir(pDir);
    return pidFound;
}

// pid has a file of strDir open (a deleted one: /proc shows "(deleted)").
bool HasFileOpenIn(pid_t pid, const std::string &strDir)
{
    std::string strFds = "/proc/" + std::to_string(pid) + "/fd";
    bool fFound = false;
    for (const std::string &strFd : Entries(strFds)) {
        char achTarget[4096];
        ssize_t cch = readlink((strFds + "/" + strFd).c_str(), achTarget, sizeof achTarget - 1);
        if (cch > 0 && std::string(achTarget, cch).rfind(strDir + "/", 0) == 0)
            fFound = true;
    }
    return fFound;
}

TEST(RowsiftExternal, KillDuringTheSortLeavesNoFile)
{
    // Killed while it holds its spill file open, the program leaves nothing
    // behind in the temporary directory.
    TempDir tmp;
    std::string strInput = MakeInput(1500000, 4);
    bool fSeenOpen = false;
    std::thread watcher([&] {
        for (int i = 0; i < 20000 && !fSeenOpen; i++) {
            pid_t pid = FindChildRowsift();
            if (pid != 0 && HasFileOpenIn(pid, tmp.path())) {
                fSeenOpen = true;
                kill(pid, SIGKILL);
            }
            usleep(1000);
        }
    });
    Result res = Rowsift(strInput, Handle::Pipe, "256K", tmp.path());
    watcher.join();
    ASSERT_TRUE(fSeenOpen) << "the spill file was never seen open";
    EXPECT_EQ(res.signal, SIGKILL);
    EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{});
}

TEST(RowsiftExternal, NoRoomOnTheTemporaryFileSystemEnds99WithNoOutput)
{
    // A temporary directory on a file system of 512 KB.
    TempDir tmp;
    Tmpfs small(tmp, "small", 512 << 10);
    if (!small.Reason().empty())
        GTEST_SKIP() << small.Reason();
    Result res = Rowsift(MakeInput(300000, 5), Handle::File, "256K", small.Dir());
    EXPECT_EQ(res.status, 99);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(Entries(small.Dir()), std::vector<std::string>{});
}

TEST(RowsiftExternal, TemporarySpaceStaysNearTheInputSize)
{
    // At the smallest budget 7 MB of input become about 110 segments,
    // merged four at a time in passes (the last merges 4 MB at once), two
    // merges at a time: a temporary file system of 1.15 times the input is
    // enough only when each merge gives its sources' room back as it reads.
    TempDir tmp;
    std::string strInput = MakeInput(360000, 6);
    Tmpfs room(tmp, "room", strInput.size() + strInput.size() * 15 / 100);
    if (!room.Reason().empty())
        GTEST_SKIP() << room.Reason();
    Result resMemory = Rowsift(strInput, Handle::File, "", tmp.path());
    ASSERT_EQ(resMemory.status, 0);
    Result res = Rowsift(strInput, Handle::File, "256K", room.Dir());
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(SameBytes(res.out, resMemory.out));
    EXPECT_EQ(Entries(room.Dir()), std::vector<std::string>{});
}

TEST(RowsiftExternal, NoRoomForTheSpillEnds99WithNoOutput)
{
    std::string strInput = MakeInput(300000, 5);       // about 10 MB
    TempDir tmp;

    // A file size limit of 128 KB (the shell ignores SIGXFSZ for the program,
    // so that a write past it fails instead of killing it).
    testsupport::Run run;
    run.argv = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 256 && exec \"$0\"", ROWSIFT_PATH};
    run.in = Handle::File;
    run.input = strInput;
    run.setenv = {{"TMPDIR", tmp.path()}, {"ROWSIFT_MEMORY", "256K"}};
    Result res = testsupport::RunProgram(run);
    EXPECT_EQ(res.status, 99);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");

    // No temporary directory at all.
    res = Rowsift(strInput, Handle::Pipe, "256K", tmp.file("missing"));
    EXPECT_EQ(res.status, 99);
    EXPECT_EQ(res.out, "");
}

// ------------------------------------------------------ failed output

TEST(RowsiftExternal, FailedWriteEnds12ButAClosedPipe0)
{
    // /dev/full refuses every write (ENOSPC): the output is cut short, and
    // the status says so, from memory and from the spill file alike; a
    // reader that goes away (EPIPE) only wanted no more: status 0.
    TempDir tmp;
    std::string strInput = MakeInput(150000, 7);      // about 5 MB
    for (const char *pszMemory : {"", "256K"}) {
        std::vector<std::pair<std::string, std::string>> env = {{"TMPDIR", tmp.path()}};
        if (*pszMemory != '\0')
            env.push_back({"ROWSIFT_MEMORY", pszMemory});
        Result res = RowsiftInShell("exec \"$0\" > /dev/full", strInput, Handle::File, env);
        EXPECT_EQ(res.status, 12) << "budget " << pszMemory;
        EXPECT_EQ(res.err, "");

        testsupport::Run run;
        run.argv = {ROWSIFT_PATH};
        run.in = Handle::File;
        run.input = strInput;
        run.out = Handle::PipeWithoutReader;
        run.setenv = env;
        res = testsupport::RunProgram(run);
        EXPECT_EQ(res.signal, 0) << "budget " << pszMemory;
        EXPECT_EQ(res.status, 0) << "budget " << pszMemory;
        EXPECT_EQ(res.err, "");
    }
}

TEST(RowsiftExternal, FullDiskForTheOutputEnds12)
{
    // The output file on a file system of 1 MB (ENOSPC part of the way).
    TempDir tmp;
    Tmpfs small(tmp, "out", 1 << 20);
    if (!small.Reason().empty())
        GTEST_SKIP() << small.Reason();
    testsupport::Run run;
    run.argv = {"/bin/sh", "-c", "exec \"$0\" > \"$1\"/sorted", ROWSIFT_PATH, small.Dir()};
    run.in = Handle::File;
    run.input = MakeInput(150000, 8);
    run.setenv = {{"TMPDIR", tmp.path()}};
    run.unsetenv = {"ROWSIFT_MEMORY"};
    Result res = testsupport::RunProgram(run);
    EXPECT_EQ(res.status, 12);
    EXPECT_EQ(res.err, "");
}

TEST(RowsiftExternal, FullDiskDuringTheMergeInPiecesLeavesAPrefix)
{
    // 20 MB of short lines spilled at 1M, the output on a file system of
    // 3 MB: the last merge goes in pieces of about 5 MB, each written at
    // its place, two at once, and the disk fills while the first two are
    // written.  What stays is a prefix of the sorted output: no gap of NUL
    // bytes, no later piece's lines past it.
    TempDir tmp;
    Tmpfs small(tmp, "out", 3 << 20);
    if (!small.Reason().empty())
        GTEST_SKIP() << small.Reason();
    std::string strInput = MakeInput(600000, 9);
    Result resMemory = Rowsift(strInput, Handle::File, "", tmp.path());
    ASSERT_EQ(resMemory.status, 0);
    testsupport::Run run;
    run.argv = {"/bin/sh", "-c", "exec \"$0\" > \"$1\"/sorted", ROWSIFT_PATH, small.Dir()};
    run.in = Handle::File;
    run.input = strInput;
    run.setenv = {{"TMPDIR", tmp.path()}, {"ROWSIFT_MEMORY", "1M"}};
    Result res = testsupport::RunProgram(run);
    EXPECT_EQ(res.status, 12);
    std::string strOut = testsupport::ReadFile(small.Dir() + "/sorted");
    EXPECT_GT(strOut.size(), 0u);
    EXPECT_LT(strOut.size(), resMemory.out.size());
    EXPECT_TRUE(SameBytes(strOut, resMemory.out.substr(0, strOut.size())));
}

TEST(RowsiftExternal, FileSizeLimitEnds12WithAPrefix)
{
    // A file-size limit (ulimit -f) under the output's size: the write
    // past it fails (no SIGXFSZ ends the program), status 12, and the
    // output holds the sorted lines up to the limit; sorted in memory, or
    // from the spill files written in pieces into the output.  Under a
    // limit the spill files meet first, 99.
    TempDir tmp;
    std::string strInput = MakeInput(300000, 10);       // about 10 MB
    Result resMemory = Rowsift(strInput, Handle::File, "", tmp.path());
    ASSERT_EQ(resMemory.status, 0);
    // The output is larger than the input (its lines end in CR LF), the
    // spill files' records a little smaller: a limit between the two.
    ASSERT_GT(resMemory.out.size(), strInput.size());
    const rlim_t cbSpillFits = strInput.size() + 3 * (resMemory.out.size() - strInput.size()) / 4;
    struct {
        const char *pszMemory;
        rlim_t cbLimit;
        int iStatus;
    } aCases[] = {{"", 1 << 20, 12}, {"1M", 1 << 20, 99}, {"4M", cbSpillFits, 12}};
    for (const auto &c : aCases) {
        testsupport::Run run;
        run.argv = {ROWSIFT_PATH};
        run.in = Handle::File;
        run.input = strInput;
        run.out = Handle::File;
        run.limits = {{RLIMIT_FSIZE, c.cbLimit}};
        run.setenv = {{"TMPDIR", tmp.path()}};
        if (*c.pszMemory != '\0')
            run.setenv.push_back({"ROWSIFT_MEMORY", c.pszMemory});
        else
            run.unsetenv = {"ROWSIFT_MEMORY"};
        Result res = testsupport::RunProgram(run);
        EXPECT_EQ(res.signal, 0) << "budget " << c.pszMemory;
        EXPECT_EQ(res.status, c.iStatus) << "budget " << c.pszMemory;
        if (c.iStatus == 12) {
            EXPECT_EQ(res.out.size(), c.cbLimit) << "budget " << c.pszMemory;
            EXPECT_TRUE(SameBytes(res.out, resMemory.out.substr(0, res.out.size()))) << "budget " << c.pszMemory;
        }
    }
    EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{});
}

TEST(RowsiftExternal, SpillFilesStayWithinTheInputsFileSize)
{
    // At the least budget 7 MB of input take several passes that merge
    // segments into fewer: none of the spill files grows past about the
    // input's size, so a file-size limit of twice the output does not end
    // the sort.
    TempDir tmp;
    std::string strInput = MakeInput(200000, 11);
    Result resMemory = Rowsift(strInput, Handle::File, "", tmp.path());
    ASSERT_EQ(resMemory.status, 0);
    for (const char *pszMemory : {"256K", "1M"}) {
        testsupport::Run run;
        run.argv = {ROWSIFT_PATH};
        run.in = Handle::File;
        run.input = strInput;
        run.out = Handle::File;
        run.limits = {{RLIMIT_FSIZE, 2 * resMemory.out.size()}};
        run.setenv = {{"TMPDIR", tmp.path()}, {"ROWSIFT_MEMORY", pszMemory}};
        Result res = testsupport::RunProgram(run);
        EXPECT_EQ(res.signal, 0) << pszMemory;
        EXPECT_EQ(res.status, 0) << pszMemory;
        EXPECT_TRUE(SameBytes(res.out, resMemory.out)) << pszMemory;
    }
    EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{});
}

// ------------------------------------------ spill file made by name

// rowsift as built with its spill file made by name and removed at once, as
// where the file system refuses O_TMPFILE (tests/sorter/rowsift_named_spill.cpp).
TEST(RowsiftExternal, NamedSpillFileIsRemovedAtOnce)
{
    TempDir tmp;
    std::string strInput = MakeInput(300000, 4);        // about 10 MB
    Result resMemory = Rowsift(strInput, Handle::File, "", tmp.path());
    ASSERT_EQ(resMemory.status, 0);

    // While the program holds its spill file open, the folder stays empty
    // (looked at a moment after the file is seen open: its name lives only
    // between making the file and removing it, a few instructions apart);
    // killed then, it leaves nothing either.
    for (bool fKill : {false, true}) {
        testsupport::Run run;
        run.argv = {ROWSIFT_NAMED_SPILL_PATH};
        run.in = Handle::File;
        run.input = strInput;
        run.out = Handle::File;
        run.setenv = {{"TMPDIR", tmp.path()}, {"ROWSIFT_MEMORY", "256K"}};
        testsupport::Child child(run);
        bool fSeenOpen = false;
        std::vector<std::string> astrSeen;
        while (!child.Ended() && !(fKill && fSeenOpen)) {
            if (HasFileOpenIn(child.Pid(), tmp.path())) {
                usleep(20000);
                std::vector<std::string> astr = Entries(tmp.path());
                if (HasFileOpenIn(child.Pid(), tmp.path())) {
                    fSeenOpen = true;
                    astrSeen.insert(astrSeen.end(), astr.begin(), astr.end());
                }
            }
            usleep(200);
        }
        if (fKill)
            child.Kill(SIGKILL);
        Result res = child.Wait();
        EXPECT_TRUE(fSeenOpen) << "the spill file was never seen open";
        EXPECT_EQ(astrSeen, std::vector<std::string>{}) << "names seen in the folder while the file was open";
        if (fKill) {
            EXPECT_EQ(res.signal, SIGKILL);
        } else {
            EXPECT_EQ(res.status, 0);
            EXPECT_TRUE(SameBytes(res.out, resMemory.out));
        }
        EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{});
    }
}

} // namespace
