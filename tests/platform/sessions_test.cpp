// Queues and sessions: unique queue names on the desktop, released when
// their holder dies; starting programs as child sessions; termination
// elements.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

namespace platformtest {
namespace {

const char szName[] = "\\QUEUES\\SG\\CLIPBOARD";

class QueueTest : public LayerTest {};

TEST_F(QueueTest, NamesAreUniqueWithinTheProcess)
{
    HQUEUE hq = 0, hqOther = 0;

    ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, szName),
              (APIRET) NO_ERROR);
    EXPECT_NE(hq, 0u);
    EXPECT_EQ(DosCreateQueue(&hqOther, QUE_FIFO, szName), (APIRET) ERROR_QUE_DUPLICATE);
    EXPECT_EQ(DosCreateQueue(&hqOther, QUE_FIFO, "\\queues\\sg\\Clipboard"),
              (APIRET) ERROR_QUE_DUPLICATE) << "names differ only in case";
    EXPECT_EQ(DosCloseQueue(hq), (APIRET) NO_ERROR);
    EXPECT_EQ(DosCreateQueue(&hqOther, QUE_FIFO, szName), (APIRET) NO_ERROR)
        << "a closed queue's name";
    EXPECT_EQ(DosCloseQueue(hqOther), (APIRET) NO_ERROR);
}

TEST_F(QueueTest, InvalidNamesAndPrioritiesAreRefused)
{
    HQUEUE hq;

    for (const char *psz : { "CLIPBOARD", "\\QUEUES\\", "\\SEM32\\X", "" })
        EXPECT_EQ(DosCreateQueue(&hq, QUE_FIFO, psz), (APIRET) ERROR_QUE_INVALID_NAME) << psz;
    // 3 lies in the bits that choose the order but is none of FIFO, LIFO or priority; 0x10 is a
    // bit outside the flags.
    EXPECT_EQ(DosCreateQueue(&hq, 3, szName), (APIRET) ERROR_QUE_INVALID_PRIORITY);
    EXPECT_EQ(DosCreateQueue(&hq, 0x10, szName), (APIRET) ERROR_QUE_INVALID_PRIORITY);
    EXPECT_EQ(DosCloseQueue(12345), (APIRET) ERROR_QUE_INVALID_HANDLE);
}

TEST_F(QueueTest, NamesStayInsideTheDesktop)
{
    HQUEUE hq;
    std::vector<std::string> vstrTmpBefore = ListDir(strTmp);

    // Dots and slashes are part of the name, not a path: the create succeeds and the checks below
    // look for its file inside the desktop.
    ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO, "\\QUEUES\\..\\..\\..\\escaped/../x"),
              (APIRET) NO_ERROR);
    ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO, ("\\QUEUES\\" + std::string(300, 'L')).c_str()),
              (APIRET) ERROR_QUE_INVALID_NAME) << "longer than a queue name can be";
    // 200 dots are short enough for a queue name but not, once encoded, for a file name. The
    // second create shows that such a name is still recognized as taken.
    std::string strLong = "\\QUEUES\\" + std::string(200, '.');
    ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO, strLong.c_str()), (APIRET) NO_ERROR)
        << "a name whose encoding is too long for a file name";
    EXPECT_EQ(DosCreateQueue(&hq, QUE_FIFO, strLong.c_str()), (APIRET) ERROR_QUE_DUPLICATE);

    EXPECT_EQ(ListDir(strTmp), std::vector<std::string>{ "desktop" })
        << "something appeared outside the desktop";
    // One file for each of the two names granted; the refused one and the duplicate add none.
    EXPECT_EQ(ListDir(strDesktop + "/queues").size(), 2u);
    for (auto &strFile : ListDir(strDesktop + "/queues")) {
        struct stat st;
        // lstat does not follow links, so a symbolic link would fail the regular file check.
        ASSERT_EQ(lstat((strDesktop + "/queues/" + strFile).c_str(), &st), 0) << strFile;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << strFile;
    }
}

TEST_F(QueueTest, NameHeldByAnotherProcessIsFreedWhenItIsKilled)
{
    HQUEUE hq;
    Child holder = StartProbe({ "hold-queue", szName });

    // Waits until the holder has the name; before that line the create below could win it.
    ASSERT_EQ(ReadLine(holder), "rc 0");
    EXPECT_EQ(DosCreateQueue(&hq, QUE_FIFO, szName), (APIRET) ERROR_QUE_DUPLICATE)
        << "the other process's name was granted";

    Kill(holder);
    // The name is asked for only once the holder is gone, as a dying process could still have it.
    Wait(holder);
    ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO, szName), (APIRET) NO_ERROR)
        << "a killed holder's name stays taken";

    // And now the roles are reversed.
    Child second = StartProbe({ "hold-queue", szName });
    EXPECT_EQ(ReadLine(second), "rc " + std::to_string(ERROR_QUE_DUPLICATE));
    Wait(second);
    DosCloseQueue(hq);
}

TEST_F(QueueTest, EachDesktopHasItsOwnNames)
{
    Child holder = StartProbe({ "hold-queue", szName },
                              { "BORDEX_DESKTOP=" + strTmp + "/other" });
    HQUEUE hq;

    ASSERT_EQ(ReadLine(holder), "rc 0");
    EXPECT_EQ(DosCreateQueue(&hq, QUE_FIFO, szName), (APIRET) NO_ERROR);
    Wait(holder);
    DosCloseQueue(hq);
}

// Sessions: the probe as a child session, started the way the tool starts
// its reader.
class SessionTest : public LayerTest {
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, szName),
                  (APIRET) NO_ERROR);
        sd = ProbeSession(nullptr, szName);
    }
    void TearDown() override
    {
        DosCloseQueue(hq);
        // The variables are set in the test process itself, and would otherwise reach the children
        // of later tests.
        unsetenv("PROBE_FD");
        unsetenv("PROBE_MARK");
        unsetenv("PROBE_EXIT");
        LayerTest::TearDown();
    }

    APIRET Start(const std::string &strInputs)
    {
        // sd holds only a bare pointer; the member keeps the characters alive as long as the
        // fixture, past the end of a temporary argument.
        strInputsKept = strInputs;
        sd.PgmInputs = (PBYTE) strInputsKept.c_str();
        return DosStartSession(&sd, &ulSession, &pid);
    }

    // Reads the termination element; its ResultCode, or -1.
    int End(APIRET *prc = nullptr, BOOL32 fWait = DCWW_WAIT)
    {
        REQUESTDATA request = { 0xFFFF, 0xFFFF };
        ULONG cbElement = 0;
        PVOID pvElement = nullptr;
        BYTE bPriority = 0xFF;
        APIRET rc = DosReadQueue(hq, &request, &cbElement, &pvElement, 0, fWait,
                                 &bPriority, 0);

        if (prc != nullptr)
            *prc = rc;
        if (rc != NO_ERROR)
            return -1;
        auto *pInfo = (PTERMINATIONINFO) pvElement;
        EXPECT_EQ(pInfo->SessionID, ulSession);
        EXPECT_EQ(request.pid, pid);
        EXPECT_EQ(request.ulData, 0u);
        EXPECT_EQ(cbElement, sizeof(TERMINATIONINFO));
        // Copied out before the element is freed. The reader owns the element: the first
        // DosFreeMem releases it, and the second must fail because nothing is left at that
        // address.
        int iResult = pInfo->ResultCode;
        EXPECT_EQ(DosFreeMem(pvElement), (APIRET) NO_ERROR) << "freeing the element";
        EXPECT_EQ(DosFreeMem(pvElement), (APIRET) ERROR_INVALID_ADDRESS);
        return iResult;
    }

    // Runs a session-report child; its report lines.
    std::vector<std::string> Report(const std::string &strArgs, int *piResult)
    {
        HFILE hRead, hWrite;
        std::vector<std::string> vstr;

        EXPECT_EQ(DosCreatePipe(&hRead, &hWrite, 4), (APIRET) NO_ERROR);
        setenv("PROBE_FD", std::to_string(hWrite).c_str(), 1);
        EXPECT_EQ(Start("session-report " + strArgs), (APIRET) NO_ERROR);
        // The child has its own copy of the write end. If this one stayed open, the pipe would
        // keep a writer and the read loop would never see its end.
        DosClose(hWrite);
        std::string strAll;
        char ach[512];
        ULONG ulActual;
        // Read to the end before waiting for the session: a child whose report filled the pipe
        // would otherwise block and never exit.
        while (DosRead(hRead, ach, sizeof ach, &ulActual) == NO_ERROR && ulActual > 0)
            strAll.append(ach, ulActual);
        DosClose(hRead);
        *piResult = End();
        for (size_t i = 0; i < strAll.size();) {
            size_t iEnd = strAll.find('\n', i);
            vstr.push_back(strAll.substr(i, iEnd - i));
            i = iEnd + 1;
        }
        return vstr;
    }

    HQUEUE hq = 0;
    STARTDATA sd;
    ULONG ulSession = 0;
    PID pid = 0;
    std::string strInputsKept;
};

TEST_F(SessionTest, ArgumentsAreSplitAsTheCommandLineRuntimeSplitsThem)
{
    const struct {
        const char *pszInputs;
        std::vector<std::string> vstrArgs;
    } aCase[] = {
        { "a b\t c", { "a", "b", "c" } },
        { "\"a b\" c", { "a b", "c" } },
        { "1234;18;5;0", { "1234;18;5;0" } },
        { "a\\\"b", { "a\"b" } },
        { "a\\\\\"b c\"", { "a\\b c" } },
        { "a\\\\b\\", { "a\\\\b\\" } },
        { "\"a\"\"b\"", { "a\"b" } },
        { "\"\" x", { "", "x" } },
        { "  ", {} },
    };
    for (auto &c : aCase) {
        int iResult;
        std::vector<std::string> vstrReport = Report(c.pszInputs, &iResult);
        std::vector<std::string> vstrGot;

        // Takes what is between the brackets: "arg [a b]" has 9 characters, 5 in front and 1
        // behind, which leaves 3. "arg []" gives the empty argument.
        for (auto &str : vstrReport)
            if (str.compare(0, 5, "arg [") == 0)
                vstrGot.push_back(str.substr(5, str.size() - 6));
        EXPECT_EQ(vstrGot, c.vstrArgs) << "inputs <" << c.pszInputs << ">";
        EXPECT_EQ(iResult, 0);
    }
}

TEST_F(SessionTest, ChildHasNoConsoleButInheritsErrorEnvironmentAndHandles)
{
    struct stat st;
    int iResult;

    setenv("PROBE_MARK", "inherited", 1);
    setenv("PROBE_EXIT", "42", 1);
    ASSERT_EQ(fstat(2, &st), 0);
    std::vector<std::string> v = Report("", &iResult);
    std::map<std::string, std::string> m;
    for (auto &str : v) {
        // Splits at the first blank; a line without one, such as "end", gets an empty value, which
        // is why its presence is tested by count.
        size_t i = str.find(' ');
        m[str.substr(0, i)] = i == std::string::npos ? "" : str.substr(i + 1);
    }
    ASSERT_TRUE(m.count("end")) << "report incomplete: the pipe handle was not inherited";

    EXPECT_EQ(m["argv0"], ProbePath()) << "found as os2probe beside the running program";
    EXPECT_EQ(m["fd0"], "null") << "standard input";
    EXPECT_EQ(m["fd1"], "null") << "standard output";
    EXPECT_EQ(m["fd2"], std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino))
        << "standard error is the caller's";
    EXPECT_EQ(m["mark"], "inherited");
    EXPECT_EQ(m["objects-var"], "unset") << "the layer's variable stayed behind";
    EXPECT_EQ(iResult, 42) << "ResultCode is the exit status";
}

// A session starts with every signal at its default action and none
// blocked, whatever the caller ignores or blocks.
TEST_F(SessionTest, SessionStartsWithDefaultSignalHandling)
{
    struct sigaction saIgnore = {}, saHup, saUsr1;
    sigset_t setBlock, setCaller;
    int iResult;

    saIgnore.sa_handler = SIG_IGN;
    // Ignored signals and the signal mask survive exec, so a session would start with all four of
    // these settings unless they were reset on the way.
    sigaction(SIGHUP, &saIgnore, &saHup);
    sigaction(SIGUSR1, &saIgnore, &saUsr1);
    sigemptyset(&setBlock);
    sigaddset(&setBlock, SIGUSR2);
    sigaddset(&setBlock, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &setBlock, &setCaller);
    std::vector<std::string> v = Report("", &iResult);
    // Put back before the checks, so that a failed one leaves nothing changed for later tests.
    pthread_sigmask(SIG_SETMASK, &setCaller, nullptr);
    sigaction(SIGHUP, &saHup, nullptr);
    sigaction(SIGUSR1, &saUsr1, nullptr);

    EXPECT_EQ(iResult, 0);
    EXPECT_NE(std::find(v.begin(), v.end(), "sigblk 0"), v.end()) << ::testing::PrintToString(v);
    EXPECT_NE(std::find(v.begin(), v.end(), "sigign 0"), v.end()) << ::testing::PrintToString(v);
}

TEST_F(SessionTest, ResultCodeIsTheExitStatusOrMarksASignal)
{
    const int aiStatus[] = { 0, 8, 255 };
    ULONG ulFirstSession = 0;

    for (int iStatus : aiStatus) {
        ASSERT_EQ(Start("exit-code " + std::to_string(iStatus)), (APIRET) NO_ERROR);
        EXPECT_NE(ulSession, 0u);
        EXPECT_NE(ulSession, ulFirstSession) << "session ids repeat";
        // Holds the id of the session before, so each id is compared with its predecessor, the
        // first with 0.
        ulFirstSession = ulSession;
        EXPECT_EQ(End(), iStatus);
    }

    ASSERT_EQ(Start("sleep"), (APIRET) NO_ERROR);
    APIRET rc;
    // Without waiting, a session still running means an empty queue, and End gives -1 before it
    // looks at any element.
    EXPECT_EQ(End(&rc, DCWW_NOWAIT), -1);
    EXPECT_EQ(rc, (APIRET) ERROR_QUE_EMPTY) << "no element while the session runs";
    kill((pid_t) pid, SIGKILL);
    // 0x100 | 9 is 265, beyond the 0 to 255 of an exit status, so a signal cannot pass for one.
    EXPECT_EQ(End(), 0x100 | SIGKILL);
}

TEST_F(SessionTest, ReadingAQueueThatCanGetNothingFails)
{
    APIRET rc;

    // End waits by default; with no session started the call must return an error rather than
    // block.
    EXPECT_EQ(End(&rc), -1);
    EXPECT_EQ(rc, (APIRET) ERROR_QUE_EMPTY) << "no session would ever write it";

    REQUESTDATA request;
    ULONG cb;
    PVOID pv;
    BYTE b;
    EXPECT_EQ(DosReadQueue(hq + 7, &request, &cb, &pv, 0, DCWW_WAIT, &b, 0),
              (APIRET) ERROR_QUE_INVALID_HANDLE);
}

TEST_F(SessionTest, ProgramsThatCannotRunStartNoSession)
{
    std::string strScript = strTmp + "/noformat";
    int fd = open(strScript.c_str(), O_WRONLY | O_CREAT, 0755);
    ASSERT_GE(fd, 0);
    // Executable by its mode, but neither a binary nor a script. The g cannot be part of the
    // hexadecimal escape, so the string is 2 + 7 = 9 bytes.
    ASSERT_EQ(write(fd, "\x01\x02garbage", 9), 9);
    // Linux refuses to execute a file that is open for writing, so it has to be closed before the
    // start.
    close(fd);

    const struct {
        const char *pszName;
        const char *pszTermQ;
        APIRET rc;
    } aCase[] = {
        { "no-such-program.exe", szName, ERROR_FILE_NOT_FOUND },
        { "/no/such/dir/os2probe", szName, ERROR_FILE_NOT_FOUND },
        { strScript.c_str(), szName, ERROR_BAD_FORMAT },
        { "os2probe.exe", "\\QUEUES\\NOT\\OURS", ERROR_QUE_NAME_NOT_EXIST },
    };
    for (auto &c : aCase) {
        APIRET rc;
        sd.PgmName = (PSZ) c.pszName;
        sd.TermQ = (PBYTE) c.pszTermQ;
        EXPECT_EQ(Start("exit-code 0"), c.rc) << c.pszName;
        // A waiting read that finds the queue empty shows that no session is left to write an
        // element.
        EXPECT_EQ(End(&rc), -1) << c.pszName << ": a session was started";
        EXPECT_EQ(rc, (APIRET) ERROR_QUE_EMPTY) << c.pszName;
    }

    // A path is taken as it is, and ".exe" is dropped from it too.
    std::string strPath = ProbePath() + ".exe";
    sd.PgmName = (PSZ) strPath.c_str();
    // Set again because the last case left the name of a missing queue in sd.
    sd.TermQ = (PBYTE) szName;
    EXPECT_EQ(Start("exit-code 3"), (APIRET) NO_ERROR);
    EXPECT_EQ(End(), 3);
}

TEST_F(SessionTest, RelatedSessionEndsWithItsParent)
{
    // Has to be in force before the starter dies: the sleeper then becomes a child of this
    // process, and waitpid can fetch its status. Otherwise it would go to another process and
    // waitpid would fail.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Child starter = StartProbe({ "start-sleeper" });
    std::string strLine = ReadLine(starter);
    ASSERT_EQ(strLine.compare(0, 4, "pid "), 0) << strLine;
    pid_t pidSleeper = (pid_t) std::stol(strLine.substr(4));

    Kill(starter);
    Wait(starter);
    // The orphan comes to this process, the subreaper.
    int iStatus = 0;
    pid_t pidWaited;
    while ((pidWaited = waitpid(pidSleeper, &iStatus, 0)) < 0 && errno == EINTR)
        ;
    // Reset before the assertions, which may leave the test early.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(pidWaited, pidSleeper);
    EXPECT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL)
        << "the session outlived its parent";
}

}  // namespace
}  // namespace platformtest
