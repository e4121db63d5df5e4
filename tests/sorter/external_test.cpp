// rowsift past its memory budget, as a program: sorted runs spilled to a
// temporary file in $TMPDIR give the same bytes as a sort in memory; the
// file is gone whatever ends the process; a temporary directory without
// room ends the run with 99 and no output.
#include "process.h"

#include <gtest/gtest.h>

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
               const std::string &strTmpDir, std::vector<std::string> astrArgs = {})
{
    testsupport::Run run;
    run.argv = {ROWSIFT_PATH};
    run.argv.insert(run.argv.end(), astrArgs.begin(), astrArgs.end());
    run.in = in;
    run.input = strInput;
    if (!strMemory.empty())
        run.setenv.push_back({"ROWSIFT_MEMORY", strMemory});
    else
        run.unsetenv.push_back("ROWSIFT_MEMORY");
    run.setenv.push_back({"TMPDIR", strTmpDir});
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
            // and are merged four at a time.
            for (const char *pszMemory : {"256K", "1M"}) {
                Result res = Rowsift(strInput, in, pszMemory, tmp.path(), c.astrArgs);
                EXPECT_EQ(res.status, 0) << pszMemory;
                EXPECT_TRUE(res.out == resMemory.out) << pszMemory << (in == Handle::Pipe ? " pipe" : " file");
                EXPECT_EQ(res.err, "");
            }
        }
    }
    EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{});
}

TEST(RowsiftExternal, UnreadableBudgetIsIgnored)
{
    TempDir tmp;
    std::string strInput = MakeInput(2000, 2);
    Result resDefault = Rowsift(strInput, Handle::Pipe, "", tmp.path());
    for (const char *pszMemory : {"lots", "0", "2.5G", "-1M", "200%"}) {
        Result res = Rowsift(strInput, Handle::Pipe, pszMemory, tmp.path());
        EXPECT_EQ(res.status, 0) << pszMemory;
        EXPECT_TRUE(res.out == resDefault.out) << pszMemory;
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
        testsupport::Run run;
        run.argv = {"/bin/sh", "-c", "ulimit -v 32768 && exec \"$0\"", ROWSIFT_PATH};
        run.in = in;
        run.input = strInput;
        run.setenv = {{"TMPDIR", tmp.path()}};
        run.unsetenv = {"ROWSIFT_MEMORY"};
        Result res = testsupport::RunProgram(run);
        EXPECT_EQ(res.status, 0);
        EXPECT_TRUE(res.out == resMemory.out);
    }
#endif
}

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

TEST(RowsiftExternal, NoRoomForTheSpillEnds99WithNoOutput)
{
    std::string strInput = MakeInput(300000, 5);       // about 10 MB

    // A temporary directory on a file system of 512 KB.
    TempDir tmp;
    std::string strSmall = tmp.file("small");
    ASSERT_EQ(mkdir(strSmall.c_str(), 0700), 0);
    if (mount("tmpfs", strSmall.c_str(), "tmpfs", 0, "size=512k") == 0) {
        Result res = Rowsift(strInput, Handle::File, "256K", strSmall);
        EXPECT_EQ(res.status, 99);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(Entries(strSmall), std::vector<std::string>{});
        umount2(strSmall.c_str(), MNT_DETACH);
    } else {
        std::cerr << "no tmpfs (mount: " << strerror(errno) << "): only the file size limit is tried\n";
    }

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

} // namespace
