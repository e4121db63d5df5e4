// What the processes the layer starts get, and what it takes from its own
// parent: a child's real result whatever the caller did to SIGCHLD; default
// signal handling in a command; the pipe handles in sessions only; and,
// in a child, only shared objects the layer itself made, within the arena.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crt.h"
#include "os2_internal.h"
#include "process.h"
#include "support.h"

namespace platformtest {
namespace {

const char szQueue[] = "\\QUEUES\\PROBE\\CHILDREN";

class ChildrenTest : public LayerTest {
protected:
    void TearDown() override
    {
        unsetenv("COMSPEC");
        LayerTest::TearDown();
    }

    // A command processor for crt::system: a shell script.
    void Processor(const std::string &strBody)
    {
        std::string strPath = strTmp + "/processor";
        testsupport::WriteFile(strPath, "#!/bin/sh\n" + strBody + "\n");
        chmod(strPath.c_str(), 0755);
        setenv("COMSPEC", strPath.c_str(), 1);
    }

    // Runs the probe as a session with the arguments; its result code, or
    // -1 when it could not be started or collected.
    int RunSession(const char *pszInputs, APIRET *prc)
    {
        HQUEUE hq = 0;
        STARTDATA sd = ProbeSession(pszInputs, szQueue);
        ULONG ulSession = 0, cbElement = 0;
        PID pid = 0;
        REQUESTDATA request;
        PTERMINATIONINFO pInfo = nullptr;
        BYTE bPriority;
        int iResult = -1;

        *prc = DosCreateQueue(&hq, QUE_FIFO, szQueue);
        if (*prc != NO_ERROR)
            return -1;
        *prc = DosStartSession(&sd, &ulSession, &pid);
        if (*prc == NO_ERROR)
            *prc = DosReadQueue(hq, &request, &cbElement, (PPVOID) &pInfo, 0, DCWW_WAIT,
                                &bPriority, NULLHANDLE);
        if (*prc == NO_ERROR) {
            iResult = pInfo->ResultCode;
            DosFreeMem(pInfo);
        }
        DosCloseQueue(hq);
        return iResult;
    }
};

// SIGCHLD ignored (as `trap '' CHLD` leaves it for the programs a shell
// starts) or set to leave no zombies would let the kernel collect a child
// before its parent could learn how it ended.
TEST_F(ChildrenTest, ResultsArriveWhateverSigchldSays)
{
    const struct {
        const char *pszWhat;
        void (*pfnHandler)(int);
        int fl;
    } aCase[] = {
        { "ignored", SIG_IGN, 0 },
        { "no zombies", SIG_DFL, SA_NOCLDWAIT },
        { "ignored, no zombies", SIG_IGN, SA_NOCLDWAIT },
    };
    struct sigaction saSaved;
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &saSaved), 0);
    Processor("exit 7");

    for (auto &c : aCase) {
        struct sigaction sa = {}, saAfter = {};
        sa.sa_handler = c.pfnHandler;
        sa.sa_flags = c.fl;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGCHLD, &sa, nullptr), 0);

        APIRET rc;
        EXPECT_EQ(RunSession("exit-code 5", &rc), 5) << c.pszWhat;
        EXPECT_EQ(rc, (APIRET) NO_ERROR) << c.pszWhat;
        EXPECT_EQ(crt::system("anything"), 7) << c.pszWhat;

        sigaction(SIGCHLD, nullptr, &saAfter);
        sigaction(SIGCHLD, &saSaved, nullptr);
        EXPECT_EQ(saAfter.sa_handler, c.pfnHandler) << c.pszWhat << ": not given back";
        EXPECT_EQ(saAfter.sa_flags & SA_NOCLDWAIT, c.fl) << c.pszWhat << ": not given back";
    }
}

// The command starts with the default action of every signal, whatever
// the caller ignores, and with the caller's signal mask.
TEST_F(ChildrenTest, ACommandStartsWithDefaultSignalHandling)
{
    std::string strOut = strTmp + "/signals";
    struct sigaction sa = {}, aSaved[3];
    const int aiSig[3] = { SIGHUP, SIGUSR1, SIGCHLD };

    Processor("grep -E '^Sig(Blk|Ign)' /proc/self/status > \"$2\"");
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; i++)
        sigaction(aiSig[i], &sa, &aSaved[i]);
    int iResult = crt::system(strOut.c_str());
    for (int i = 0; i < 3; i++)
        sigaction(aiSig[i], &aSaved[i], nullptr);

    EXPECT_EQ(iResult, 0);
    unsigned long long ullBlocked = ~0ull, ullIgnored = ~0ull;
    std::string strStatus = testsupport::ReadFile(strOut);
    ASSERT_EQ(sscanf(strStatus.c_str(), "SigBlk: %llx SigIgn: %llx", &ullBlocked, &ullIgnored), 2)
        << strStatus;
    EXPECT_EQ(ullBlocked, 0u);
    // glibc's spawn leaves its own two signals (32 and 33) ignored; no
    // program can use them.
    EXPECT_EQ(ullIgnored & ~0x180000000ull, 0u) << "ignored: " << std::hex << ullIgnored;
}

// Pipe handles are inheritable in the original's sense: sessions get them,
// nothing else the process starts does.
TEST_F(ChildrenTest, PipeHandlesGoToSessionsOnly)
{
    HFILE hRead = 0, hWrite = 0;
    char szLink[256];

    ASSERT_EQ(DosCreatePipe(&hRead, &hWrite, 4), (APIRET) NO_ERROR);
    for (HFILE h : { hRead, hWrite })
        EXPECT_NE(fcntl((int) h, F_GETFD) & FD_CLOEXEC, 0) << "handle " << h;
    ssize_t cch = readlink(("/proc/self/fd/" + std::to_string(hWrite)).c_str(), szLink,
                           sizeof szLink - 1);
    ASSERT_GT(cch, 0);
    std::string strLink(szLink, (size_t) cch);

    // A session reports through the write end...
    setenv("PROBE_FD", std::to_string(hWrite).c_str(), 1);
    APIRET rc;
    int iResult = RunSession("session-report", &rc);
    unsetenv("PROBE_FD");
    EXPECT_EQ(iResult, 0);
    char ach[4096];
    ULONG cbActual = 0;
    ASSERT_EQ(DosRead(hRead, ach, sizeof ach, &cbActual), (APIRET) NO_ERROR);
    EXPECT_NE(std::string(ach, cbActual).find("end\n"), std::string::npos)
        << "the session did not get the pipe";

    // ...a program started otherwise does not have it...
    std::string strOut;
    EXPECT_EQ(RunProbe({ "fd-link", std::to_string(hWrite) }, &strOut), 0);
    EXPECT_EQ(strOut, "closed\n") << "a spawned program got the pipe (" << strLink << ")";

    // ...nor does a command.
    std::string strFile = strTmp + "/link";
    Processor("set -- $2\n"
              "readlink /proc/$$/fd/$1 > \"$2\" 2>/dev/null || echo closed > \"$2\"\n"
              "exit 0");
    EXPECT_EQ(crt::system((std::to_string(hWrite) + " " + strFile).c_str()), 0);
    EXPECT_EQ(testsupport::ReadFile(strFile), "closed\n")
        << "the command got the pipe (" << strLink << ")";

    DosClose(hWrite);
    DosClose(hRead);
}

TEST_F(ChildrenTest, SharedObjectFilesCannotShrink)
{
    PVOID p = nullptr;
    int fd = -1;
    off_t off;

    ASSERT_EQ(DosAllocSharedMem(&p, nullptr, 65536, OBJ_GETTABLE | PAG_READ | PAG_WRITE),
              (APIRET) NO_ERROR);
    ASSERT_TRUE(os2::FindObjectFile(p, 1, &fd, &off));
    EXPECT_NE(ftruncate(fd, 0), 0) << "the object's file could be cut short";
    EXPECT_NE(ftruncate(fd, 4096), 0);
    EXPECT_EQ(DosFreeMem(p), (APIRET) NO_ERROR);
}

// A child takes from OS2API_SHARED only an object file the layer made,
// placed wholly within the arena; anything else it is handed is not mapped.
TEST_F(ChildrenTest, AChildGetsOnlyTheLayersObjectsWithinTheArena)
{
    PVOID p = nullptr;
    int fdObject = -1;
    off_t off;

    ASSERT_EQ(DosAllocSharedMem(&p, nullptr, 65536, OBJ_GETTABLE | PAG_READ | PAG_WRITE),
              (APIRET) NO_ERROR);
    ASSERT_TRUE(os2::FindObjectFile(p, 1, &fdObject, &off));
    // Inheritable copies, as a parent would hand them down.
    int fdMem = fcntl(fdObject, F_DUPFD, 3);
    int fdFile = open((strTmp + "/victim").c_str(), O_RDWR | O_CREAT, 0600);
    int fdOtherMem = memfd_create("other", 0);
    ASSERT_GE(fdMem, 0);
    ASSERT_GE(fdFile, 0);
    ASSERT_GE(fdOtherMem, 0);
    ASSERT_EQ(ftruncate(fdFile, 65536), 0);
    ASSERT_EQ(ftruncate(fdOtherMem, 65536), 0);

    const uintptr_t ulOwn = (uintptr_t) p;
    const struct {
        const char *pszWhat;
        uintptr_t ulBase;
        size_t cb;
        int fd;
        APIRET rc;
    } aCase[] = {
        { "the layer's object", ulOwn, 65536, fdMem, NO_ERROR },
        { "beyond the arena", 0x30000000, 65536, fdMem, ERROR_INVALID_ADDRESS },
        { "across the arena's end", 0x1FFF0000, 0x20000, fdMem, ERROR_INVALID_ADDRESS },
        { "below the arena", 0x07FF0000, 65536, fdMem, ERROR_INVALID_ADDRESS },
        { "a regular file", ulOwn, 65536, fdFile, ERROR_INVALID_ADDRESS },
        { "a regular file beyond the arena", 0x30000000, 65536, fdFile, ERROR_INVALID_ADDRESS },
        { "a memfd not made by the layer", ulOwn, 65536, fdOtherMem, ERROR_INVALID_ADDRESS },
    };
    for (auto &c : aCase) {
        char szVar[256];
        snprintf(szVar, sizeof szVar, "OS2API_SHARED=%lx:%lx,%zx,%x,3", (unsigned long) getpid(),
                 (unsigned long) c.ulBase, c.cb, (unsigned) c.fd);
        char szBase[32];
        snprintf(szBase, sizeof szBase, "%lx", (unsigned long) c.ulBase);
        std::string strOut;
        RunProbe({ "get-object", szBase }, &strOut, { szVar });
        EXPECT_EQ(strOut, "rc " + std::to_string(c.rc) + "\n") << c.pszWhat;
    }
    close(fdMem);
    close(fdFile);
    close(fdOtherMem);
    EXPECT_EQ(DosFreeMem(p), (APIRET) NO_ERROR);
}

// The variable's text: strict hexadecimal numbers, each entry within the
// arena and on its boundary, the parent's process id first.
TEST(InheritedObjectsVariable, OnlyWellFormedEntriesWithinTheArenaCount)
{
    const pid_t pidParent = 0x1234;
    struct Entry {
        uintptr_t ulBase;
        size_t cb;
        int fd;
        ULONG flAccess;
        bool operator==(const Entry &) const = default;
    };
    const struct {
        const char *pszVar;
        std::vector<Entry> vEntries;
    } aCase[] = {
        { "1234:8000000,1000,5,3", { { 0x8000000, 0x1000, 5, 3 } } },
        { "1234:8000000,1000,5,3;9000000,20000,6,1",
          { { 0x8000000, 0x1000, 5, 3 }, { 0x9000000, 0x20000, 6, 1 } } },
        { "1234:1fff0000,10000,5,3", { { 0x1FFF0000, 0x10000, 5, 3 } } },
        { "1234:1fff0000,10001,5,3", {} },
        { "1234:1fff0000,20000,5,3", {} },
        { "1234:20000000,1000,5,3", {} },
        { "1234:30000000,1000,5,3", {} },
        { "1234:ffffffffffff0000,20000,5,3", {} },
        { "1234:7ff0000,1000,5,3", {} },
        { "1234:8000100,1000,5,3", {} },
        { "1234:8000000,0,5,3", {} },
        { "1234:8000000,ffffffffffffffff,5,3", {} },
        { "1234:8000000,fffffffffffffffff,5,3", {} },
        { "1234:8000000,1000,2,3", {} },
        { "1234:8000000,1000,100000005,3", {} },
        { "1234:8000000,-1000,5,3", {} },
        { "1234: 8000000,1000,5,3", {} },
        { "1234:+8000000,1000,5,3", {} },
        { "1234:8000000,1000,5,3x", {} },
        { "1234:8000000,1000,5", {} },
        { "1235:8000000,1000,5,3", {} },
        { "1234", {} },
        { "", {} },
        { "1234:30000000,1000,5,3;8000000,1000,5,3", { { 0x8000000, 0x1000, 5, 3 } } },
    };
    for (auto &c : aCase) {
        os2::InheritedObject aObj[4];
        int cObj = os2::ParseInheritedObjects(c.pszVar, pidParent, aObj, 4);
        std::vector<Entry> vGot;
        for (int i = 0; i < cObj; i++)
            vGot.push_back({ aObj[i].ulBase, aObj[i].cbObject, aObj[i].fd, aObj[i].flAccess });
        EXPECT_TRUE(vGot == c.vEntries) << "\"" << c.pszVar << "\": " << cObj << " entries";
    }
}

}  // namespace
}  // namespace platformtest
