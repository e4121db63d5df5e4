/*
 * os2_sessions.cpp - queues and child sessions: DosCreateQueue,
 * DosStartSession, DosReadQueue.
 *
 * Queue names are unique on the desktop.  A queue holds an exclusive,
 * non-blocking flock on a lock file in the desktop's queues/ directory,
 * named by an encoding of the queue name that cannot leave the directory.
 * The lock descriptor is close-on-exec and lives as long as the process, so
 * a process that ends in any way, kill -9 included, frees its names at
 * once; the empty lock files stay.  Names compare without regard to case.
 *
 * The only writer of a queue here is the session manager: a session
 * started with a termination queue of this process puts its termination
 * element there when it ends.  DosReadQueue collects that end with waitpid
 * on the session's own process (never on any child, since the program
 * may run others), and builds the element: SessionID and ResultCode, the
 * exit status, or 0x100 plus the signal number when a signal ended it.
 *
 * A session is a process started with clone(CLONE_VM | CLONE_VFORK), as
 * posix_spawn does, that executes the program.  It inherits the
 * environment and every inheritable handle, the pipe handles of
 * DosCreatePipe among them (close-on-exec everywhere else); its standard
 * input and output are /dev/null (a background session has no console)
 * and its standard error is the caller's.  Signal dispositions and the
 * signal mask start at their defaults.  While a session of the process is
 * still to be collected, SIGCHLD keeps children's ends for waitpid even if
 * the caller ignored it (crt::KeepChildStatus); the caller's setting comes
 * back when the last one is collected.  A related session dies with the process that started it
 * (PR_SET_PDEATHSIG).  Whether exec worked is known when the caller
 * resumes, so a program that cannot run is an error code of
 * DosStartSession, never a session.
 */

#include "os2_internal.h"

#include "crt.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using namespace os2;

/* ============================================================= queues */

const int MAX_QUEUES = 16;
const size_t CCH_QUEUE_NAME_MAX = 255;
const char szQueuePrefix[] = "\\QUEUES\\";

struct Queue {
    bool fUsed;
    char szName[CCH_QUEUE_NAME_MAX + 1];   /* upper case */
    int  fdLock;
};

Queue aQueue[MAX_QUEUES];

Queue *QueueOfHandle(HQUEUE hq)
{
    if (hq == 0 || hq > (HQUEUE) MAX_QUEUES || !aQueue[hq - 1].fUsed)
        return nullptr;
    return &aQueue[hq - 1];
}

int FindQueue(const char *pszUpperName)
{
    for (int i = 0; i < MAX_QUEUES; i++)
        if (aQueue[i].fUsed && strcmp(aQueue[i].szName, pszUpperName) == 0)
            return i;
    return -1;
}

/* Upper-cases a queue name into szUpper; false when it is no queue name. */
bool NormalizeQueueName(const char *pszName, char *pszUpper)
{
    size_t cch = strlen(pszName);

    if (cch <= sizeof szQueuePrefix - 1 || cch > CCH_QUEUE_NAME_MAX)
        return false;
    for (size_t i = 0; i <= cch; i++) {
        char ch = pszName[i];
        pszUpper[i] = (ch >= 'a' && ch <= 'z') ? (char) (ch - 'a' + 'A') : ch;
    }
    return strncmp(pszUpper, szQueuePrefix, sizeof szQueuePrefix - 1) == 0;
}

/* The lock file's name: letters and digits stay, every other byte is %XX,
 * so no name can hold '/' or be "." or "..".  A name too long for the file
 * system is named by two independent 64-bit hashes of it instead. */
void LockFileName(const char *pszUpper, char *pszFile, size_t cbFile)
{
    static const char achHex[] = "0123456789ABCDEF";
    size_t cch = 0;

    for (const char *pch = pszUpper; *pch != '\0'; pch++) {
        unsigned char ch = (unsigned char) *pch;

        if (cch + 4 > 240)
            break;
        if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
            pszFile[cch++] = (char) ch;
        } else {
            pszFile[cch++] = '%';
            pszFile[cch++] = achHex[ch >> 4];
            pszFile[cch++] = achHex[ch & 15];
        }
        if (pch[1] == '\0') {
            pszFile[cch] = '\0';
            return;
        }
    }
    uint64_t h1 = 0xcbf29ce484222325ull, h2 = 0x84222325cbf29ce4ull;
    for (const char *pch = pszUpper; *pch != '\0'; pch++) {
        h1 = (h1 ^ (unsigned char) *pch) * 0x100000001b3ull;
        h2 = (h2 * 31 + (unsigned char) *pch) ^ (h2 >> 29);
    }
    snprintf(pszFile, cbFile, "#%016llX%016llX", (unsigned long long) h1,
             (unsigned long long) h2);
}

/* =========================================================== sessions */

const int MAX_SESSIONS = 32;
const USHORT RESULT_SIGNALED = 0x100;   /* | signal number: no exit status */

struct Session {
    bool   fUsed;
    bool   fEnded;
    USHORT usId;
    USHORT usResult;
    pid_t  pid;
    int    iQueue;      /* termination queue, -1: none */
    ULONG  ulEndSeq;    /* order in which ends were seen */
};

Session aSession[MAX_SESSIONS];
USHORT  usLastSessionId;
ULONG   ulEndSeq;

struct sigaction saCallerChld;   /* the caller's SIGCHLD while sessions run */
bool    fChldKept;

/* Before a session starts: its end will be there for waitpid. */
void KeepSessionEnds()
{
    if (!fChldKept)
        fChldKept = crt::KeepChildStatus(&saCallerChld);
}

/* After a session is collected or could not start: the caller's SIGCHLD
 * comes back once no session is left to collect. */
void ReleaseSessionEnds()
{
    if (!fChldKept)
        return;
    for (auto &s : aSession)
        if (s.fUsed)
            return;
    crt::RestoreChildSignal(&saCallerChld);
    fChldKept = false;
}

void RecordEnd(Session *pSession, int iStatus)
{
    pSession->fEnded = true;
    pSession->usResult = WIFEXITED(iStatus)
                             ? (USHORT) WEXITSTATUS(iStatus)
                             : (USHORT) (RESULT_SIGNALED | WTERMSIG(iStatus));
    pSession->ulEndSeq = ++ulEndSeq;
}

/* Sessions whose end nobody will read are collected when it is there. */
void ReapUnqueued()
{
    for (auto &s : aSession) {
        int iStatus;

        if (s.fUsed && s.iQueue < 0 && osWaitpid(s.pid, &iStatus, WNOHANG) != 0)
            s.fUsed = false;
    }
    ReleaseSessionEnds();
}

/* Looks without waiting for ended sessions of a queue. */
void PollQueue(int iQueue)
{
    for (auto &s : aSession) {
        int iStatus;

        if (s.fUsed && !s.fEnded && s.iQueue == iQueue &&
            osWaitpid(s.pid, &iStatus, WNOHANG) == s.pid)
            RecordEnd(&s, iStatus);
    }
}

Session *FirstEnded(int iQueue)
{
    Session *pFirst = nullptr;

    for (auto &s : aSession)
        if (s.fUsed && s.fEnded && s.iQueue == iQueue &&
            (pFirst == nullptr || s.ulEndSeq < pFirst->ulEndSeq))
            pFirst = &s;
    return pFirst;
}

/* Waits until one of the queue's running sessions ends; false with errno
 * when waiting fails. */
bool WaitQueue(int iQueue)
{
    Session *apLive[MAX_SESSIONS];
    struct pollfd apfd[MAX_SESSIONS];
    int cLive = 0;
    int iStatus;

    for (auto &s : aSession)
        if (s.fUsed && !s.fEnded && s.iQueue == iQueue)
            apLive[cLive++] = &s;

    if (cLive > 1) {
        /* Several: wait for whichever ends first, through pidfds. */
        int i, cOpen = 0;

        for (i = 0; i < cLive; i++) {
            apfd[i].fd = (int) syscall(SYS_pidfd_open, apLive[i]->pid, 0);
            apfd[i].events = POLLIN;
            if (apfd[i].fd >= 0)
                cOpen++;
        }
        if (cOpen == cLive) {
            while (poll(apfd, (nfds_t) cLive, -1) < 0 && errno == EINTR)
                ;
        }
        for (i = 0; i < cLive; i++)
            CloseQuietly(apfd[i].fd);
        PollQueue(iQueue);
        if (FirstEnded(iQueue) != nullptr)
            return true;
        /* No pidfds: wait for the oldest. */
    }

    for (;;) {
        pid_t pid = osWaitpid(apLive[0]->pid, &iStatus, 0);

        if (pid == apLive[0]->pid) {
            RecordEnd(apLive[0], iStatus);
            return true;
        }
        if (pid < 0 && errno != EINTR) {
            int iSaved = errno;
            apLive[0]->fUsed = false;     /* its end is lost to us */
            ReleaseSessionEnds();
            errno = iSaved;
            return false;
        }
    }
}

/* Splits an argument string as the C runtime splits a command line:
 * blanks and tabs separate arguments; double quotes group, and are
 * dropped; inside quotes "" is one literal quote; 2n backslashes before a
 * quote are n backslashes and the quote groups; 2n+1 backslashes before a
 * quote are n backslashes and a literal quote; other backslashes are
 * literal. */
std::vector<std::string> SplitArguments(const char *pch)
{
    std::vector<std::string> vstrArgs;

    for (;;) {
        while (*pch == ' ' || *pch == '\t')
            pch++;
        if (*pch == '\0')
            break;

        std::string strArg;
        bool fInQuote = false;
        for (;;) {
            bool fCopy = true;
            size_t cSlashes = 0;

            while (*pch == '\\') {
                pch++;
                cSlashes++;
            }
            if (*pch == '"') {
                if (cSlashes % 2 == 0) {
                    if (fInQuote && pch[1] == '"')
                        pch++;
                    else {
                        fCopy = false;
                        fInQuote = !fInQuote;
                    }
                }
                cSlashes /= 2;
            }
            strArg.append(cSlashes, '\\');
            if (*pch == '\0' || (!fInQuote && (*pch == ' ' || *pch == '\t')))
                break;
            if (fCopy)
                strArg += *pch;
            pch++;
        }
        vstrArgs.push_back(strArg);
    }
    return vstrArgs;
}

/* The child's environment: the given block ("A=1\0B=2\0\0") or this
 * process's, without stale variables of the layer, plus the objects it may
 * get and the clipboard this process decided on. */
std::vector<std::string> BuildEnvironment(const char *pchBlock, const char *pszObjects,
                                          const char *pszDecision)
{
    std::vector<std::string> vstrEnv;
    static const char *const apszLayerVars[] = { "OS2API_SHARED=", "OS2API_CLIPBOARD=" };

    if (pchBlock != nullptr) {
        for (const char *pch = pchBlock; *pch != '\0'; pch += strlen(pch) + 1)
            vstrEnv.emplace_back(pch);
    } else {
        for (char **ppsz = environ; *ppsz != nullptr; ppsz++)
            vstrEnv.emplace_back(*ppsz);
    }
    for (size_t i = 0; i < vstrEnv.size();) {
        bool fLayers = false;
        for (const char *pszVar : apszLayerVars)
            fLayers = fLayers || vstrEnv[i].compare(0, strlen(pszVar), pszVar) == 0;
        if (fLayers)
            vstrEnv.erase(vstrEnv.begin() + (long) i);
        else
            i++;
    }
    if (pszObjects != nullptr)
        vstrEnv.emplace_back(pszObjects);
    if (pszDecision != nullptr)
        vstrEnv.emplace_back(pszDecision);
    return vstrEnv;
}

/* What the session's process needs from its start to exec.  It runs in
 * the caller's memory (CLONE_VM) on a stack of its own while the caller
 * waits (CLONE_VFORK): nothing is copied, which makes a start markedly
 * quicker than fork (about 0.6 ms of a 4.8 ms bordex -r here).  So it
 * calls the kernel directly and changes nothing of the caller's but iErr
 * and errno (which the caller does not read after a successful clone): no
 * libc state, and no handler of the caller runs in it (every signal is
 * blocked until the dispositions are back at their defaults).  The object
 * files must reach the session; a pipe handle that the program closed by
 * other means is simply not there. */
struct SessionStart {
    const char   *pszPath;
    char *const  *apszArgv;
    char *const  *apszEnvp;
    int           fdNull;
    const int    *aiObjectFds;
    int           cObjectFds;
    const int    *aiPipeFds;
    int           cPipeFds;
    bool          fRelated;
    pid_t         pidParent;
    volatile int  iErr;           /* why exec failed; 0 when it worked */
};

/* A system call's result: the value, or -errno. */
long RawCall(long lNumber, long l1 = 0, long l2 = 0, long l3 = 0, long l4 = 0)
{
    long lResult = syscall(lNumber, l1, l2, l3, l4);

    return lResult < 0 ? -errno : lResult;
}

__attribute__((no_sanitize("address", "undefined")))
int RunSession(void *pv)
{
    SessionStart *pStart = (SessionStart *) pv;
    /* The kernel's sigaction record all zero: SIG_DFL, no flags, an empty
     * mask, whatever the record's layout on this machine. */
    const unsigned long aulDefault[8] = {};
    uint64_t maskNone = 0;
    long lResult;

    for (long iSig = 1; iSig < NSIG; iSig++)
        RawCall(SYS_rt_sigaction, iSig, (long) aulDefault, 0, sizeof(uint64_t));
    RawCall(SYS_rt_sigprocmask, SIG_SETMASK, (long) &maskNone, 0, sizeof(uint64_t));

    if (pStart->fRelated) {
        RawCall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
        if (RawCall(SYS_getppid) != pStart->pidParent)
            RawCall(SYS_exit, 127);
    }
    lResult = RawCall(SYS_dup3, pStart->fdNull, 0, 0);
    if (lResult >= 0)
        lResult = RawCall(SYS_dup3, pStart->fdNull, 1, 0);
    for (int i = 0; i < pStart->cObjectFds && lResult >= 0; i++)
        lResult = RawCall(SYS_fcntl, pStart->aiObjectFds[i], F_SETFD, 0);
    if (lResult >= 0) {
        for (int i = 0; i < pStart->cPipeFds; i++)
            RawCall(SYS_fcntl, pStart->aiPipeFds[i], F_SETFD, 0);
        lResult = RawCall(SYS_execve, (long) pStart->pszPath, (long) pStart->apszArgv,
                          (long) pStart->apszEnvp);
    }
    pStart->iErr = (int) -lResult;
    RawCall(SYS_exit, 127);
    return 127;
}

/* Starts the session's process: its pid, or -1 with errno.  pStart->iErr
 * tells afterwards whether exec worked. */
pid_t StartSessionProcess(SessionStart *pStart)
{
    alignas(16) unsigned char abStack[16384];   /* the process's until exec */
    uint64_t maskAll = ~(uint64_t) 0, maskCaller;
    pid_t pid;
    int iErr;

    RawCall(SYS_rt_sigprocmask, SIG_SETMASK, (long) &maskAll, (long) &maskCaller,
            sizeof(uint64_t));
    pid = osClone(RunSession, abStack + sizeof abStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                  pStart);
    iErr = pid < 0 ? errno : 0;
    RawCall(SYS_rt_sigprocmask, SIG_SETMASK, (long) &maskCaller, 0, sizeof(uint64_t));
    if (pid < 0)
        errno = iErr;
    return pid;
}

} /* namespace */

/* =================================================== DosCreateQueue */

APIRET DosCreateQueue(PHQUEUE phq, ULONG ulPriority, PCSZ pszName)
{
    char szUpper[CCH_QUEUE_NAME_MAX + 1];
    char szFile[256];
    const Desktop *pDesktop;
    struct stat st;
    int iQueue, iErr, fd;

    Enter();
    OS2_FAULT_RC(DosCreateQueue);

    if (phq == nullptr)
        return ERROR_INVALID_PARAMETER;
    if ((ulPriority & ~(ULONG) (QUE_CONVERT_ADDRESS | 3)) != 0 ||
        (ulPriority & 3) == 3)
        return ERROR_QUE_INVALID_PRIORITY;
    if (pszName == nullptr || !NormalizeQueueName(pszName, szUpper))
        return ERROR_QUE_INVALID_NAME;
    if (FindQueue(szUpper) >= 0)
        return ERROR_QUE_DUPLICATE;
    for (iQueue = 0; iQueue < MAX_QUEUES && aQueue[iQueue].fUsed; iQueue++)
        ;
    if (iQueue == MAX_QUEUES)
        return ERROR_QUE_NO_MEMORY;

    iErr = OpenDesktop(&pDesktop);
    if (iErr != 0)
        return ErrnoToRc(iErr);
    LockFileName(szUpper, szFile, sizeof szFile);
    fd = KeepPrivateFd(osOpenat(pDesktop->fdQueues, szFile,
                                O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd < 0)
        return ErrnoToRc(errno);
    if (osFstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ClosePrivateFd(fd);
        return ERROR_ACCESS_DENIED;
    }
    for (;;) {
        if (osFlock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno == EINTR)
            continue;
        iErr = errno;
        ClosePrivateFd(fd);
        return iErr == EWOULDBLOCK ? ERROR_QUE_DUPLICATE : ErrnoToRc(iErr);
    }

    aQueue[iQueue].fUsed = true;
    strcpy(aQueue[iQueue].szName, szUpper);
    aQueue[iQueue].fdLock = fd;
    *phq = (HQUEUE) (iQueue + 1);
    return NO_ERROR;
}

/* ==================================================== DosCloseQueue */

APIRET DosCloseQueue(HQUEUE hq)
{
    Queue *pQueue;

    Enter();
    OS2_FAULT_RC(DosCloseQueue);

    pQueue = QueueOfHandle(hq);
    if (pQueue == nullptr)
        return ERROR_QUE_INVALID_HANDLE;
    /* Sessions that still name it end unread; they are collected later. */
    for (auto &s : aSession)
        if (s.fUsed && s.iQueue == (int) (pQueue - aQueue))
            s.iQueue = -1;
    ClosePrivateFd(pQueue->fdLock);
    pQueue->fUsed = false;
    return NO_ERROR;
}

/* ================================================== DosStartSession */

APIRET DosStartSession(PSTARTDATA psd, PULONG pidSession, PPID ppid)
{
    /* Offsets of the fields in the original 32-bit record, which Length
     * counts in. */
    const USHORT CB_THROUGH_TERMQ = 24, CB_THROUGH_ENVIRONMENT = 28,
                 CB_THROUGH_INHERITOPT = 30, CB_THROUGH_SESSIONTYPE = 32;
    const int MAX_OBJECT_FDS = 64, MAX_PIPE_FDS = 256;
    char szObjects[4096];
    int aiObjectFds[MAX_OBJECT_FDS];
    int cObjectFds = 0;
    int aiPipeFds[MAX_PIPE_FDS];
    int cPipeFds = 0;
    const char *pchEnvironment = nullptr;
    USHORT usInheritOpt = SSF_INHERTOPT_SHELL;
    USHORT usSessionType = SSF_TYPE_DEFAULT;
    std::string strPath;
    Session *pSession = nullptr;
    int iQueue = -1;
    int fdNull = -1;
    int iErr = 0;
    SessionStart start;
    pid_t pid;

    Enter();
    OS2_FAULT_RC(DosStartSession);

    if (psd == nullptr || psd->Length < CB_THROUGH_TERMQ ||
        psd->Related > SSF_RELATED_CHILD || psd->FgBg > SSF_FGBG_BACK ||
        psd->TraceOpt != SSF_TRACEOPT_NONE ||
        psd->PgmName == nullptr || psd->PgmName[0] == '\0')
        return ERROR_INVALID_PARAMETER;
    if (psd->Length >= CB_THROUGH_ENVIRONMENT)
        pchEnvironment = (const char *) psd->Environment;
    if (psd->Length >= CB_THROUGH_INHERITOPT)
        usInheritOpt = psd->InheritOpt;
    if (psd->Length >= CB_THROUGH_SESSIONTYPE)
        usSessionType = psd->SessionType;
    if (usInheritOpt > SSF_INHERTOPT_PARENT || usSessionType > SSF_TYPE_PM)
        return ERROR_INVALID_PARAMETER;

    ReapUnqueued();
    if (psd->Related == SSF_RELATED_CHILD && psd->TermQ != nullptr) {
        char szUpper[CCH_QUEUE_NAME_MAX + 1];

        if (!NormalizeQueueName((const char *) psd->TermQ, szUpper) ||
            (iQueue = FindQueue(szUpper)) < 0)
            return ERROR_QUE_NAME_NOT_EXIST;
    }
    for (auto &s : aSession)
        if (!s.fUsed && pSession == nullptr)
            pSession = &s;
    if (pSession == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;

    if (!crt::FindProgram(psd->PgmName, strPath))
        return ERROR_FILE_NOT_FOUND;

    std::vector<std::string> vstrArgs =
        SplitArguments(psd->PgmInputs != nullptr ? (const char *) psd->PgmInputs : "");
    vstrArgs.insert(vstrArgs.begin(), strPath);
    if (!ExportGettableObjects(szObjects, sizeof szObjects, aiObjectFds,
                               MAX_OBJECT_FDS, &cObjectFds))
        return ERROR_NOT_ENOUGH_MEMORY;
    char szDecision[4352];
    int fdDecision = -1;
    bool fDecision = ExportClipboardDecision(szDecision, sizeof szDecision, &fdDecision);
    std::vector<std::string> vstrEnv =
        BuildEnvironment(pchEnvironment, cObjectFds > 0 ? szObjects : nullptr,
                         fDecision ? szDecision : nullptr);
    /* A text the decision hands down goes with it, like an object; it is
     * this session's alone, so it is closed here once the session has it. */
    if (fdDecision >= 0) {
        if (cObjectFds == MAX_OBJECT_FDS) {
            CloseQuietly(fdDecision);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        aiObjectFds[cObjectFds++] = fdDecision;
    }

    /* The pipe handles the session inherits; a number the program closed
     * and the layer took again for itself is left out. */
    int aiListed[MAX_PIPE_FDS];
    int cListed = ListSessionFds(aiListed, MAX_PIPE_FDS);
    for (int i = 0; i < cListed; i++)
        if (!IsPrivateFd(aiListed[i]))
            aiPipeFds[cPipeFds++] = aiListed[i];

    std::vector<char *> vpszArgv, vpszEnvp;
    for (auto &str : vstrArgs)
        vpszArgv.push_back(str.data());
    vpszArgv.push_back(nullptr);
    for (auto &str : vstrEnv)
        vpszEnvp.push_back(str.data());
    vpszEnvp.push_back(nullptr);

    /* /dev/null stays clear of 0 to 2, which the session overwrites. */
    fdNull = RaiseFd(osOpenat(AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC, 0));
    if (fdNull < 0) {
        iErr = errno;
        goto done;
    }

    start = { strPath.c_str(), vpszArgv.data(), vpszEnvp.data(), fdNull,
              aiObjectFds, cObjectFds, aiPipeFds, cPipeFds,
              psd->Related == SSF_RELATED_CHILD, getpid(), 0 };
    KeepSessionEnds();
    pid = StartSessionProcess(&start);
    if (pid < 0) {
        iErr = errno;
        goto done;
    }
    if (start.iErr != 0) {
        /* exec failed: no session. */
        int iStatus;

        iErr = start.iErr;
        while (osWaitpid(pid, &iStatus, 0) < 0 && errno == EINTR)
            ;
        goto done;
    }

    do
        usLastSessionId = (USHORT) (usLastSessionId + 1);
    while (usLastSessionId == 0 || [] {
        for (auto &s : aSession)
            if (s.fUsed && s.usId == usLastSessionId)
                return true;
        return false;
    }());
    pSession->fUsed = true;
    pSession->fEnded = false;
    pSession->usId = usLastSessionId;
    pSession->pid = pid;
    pSession->iQueue = iQueue;
    if (pidSession != nullptr)
        *pidSession = pSession->usId;
    if (ppid != nullptr)
        *ppid = (PID) pid;

done:
    CloseQuietly(fdNull);
    CloseQuietly(fdDecision);
    ReleaseSessionEnds();
    return iErr != 0 ? ErrnoToRc(iErr) : NO_ERROR;
}

/* ===================================================== DosReadQueue */

APIRET DosReadQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData,
                    PPVOID ppbuf, ULONG ulElement, BOOL32 fWait,
                    PBYTE ppriority, HEV hsem)
{
    Session *pSession;
    PTERMINATIONINFO pInfo;
    Queue *pQueue;
    int iQueue;
    bool fLive = false;

    Enter();
    OS2_FAULT_RC(DosReadQueue);

    (void) hsem;
    pQueue = QueueOfHandle(hq);
    if (pQueue == nullptr)
        return ERROR_QUE_INVALID_HANDLE;
    if (pRequest == nullptr || pcbData == nullptr || ppbuf == nullptr ||
        (fWait != DCWW_WAIT && fWait != DCWW_NOWAIT))
        return ERROR_INVALID_PARAMETER;
    if (ulElement != 0)
        return ERROR_QUE_ELEMENT_NOT_EXIST;   /* elements are read in order */
    iQueue = (int) (pQueue - aQueue);

    PollQueue(iQueue);
    pSession = FirstEnded(iQueue);
    if (pSession == nullptr) {
        for (auto &s : aSession)
            if (s.fUsed && s.iQueue == iQueue)
                fLive = true;
        /* Nothing can ever arrive: say so rather than wait for ever. */
        if (!fLive || fWait == DCWW_NOWAIT)
            return ERROR_QUE_EMPTY;
        if (!WaitQueue(iQueue))
            return ErrnoToRc(errno);
        pSession = FirstEnded(iQueue);
    }

    pInfo = (PTERMINATIONINFO) AllocPrivateCommitted(sizeof *pInfo);
    if (pInfo == nullptr)
        return ERROR_QUE_NO_MEMORY;
    pInfo->SessionID = pSession->usId;
    pInfo->ResultCode = pSession->usResult;
    pRequest->pid = (PID) pSession->pid;
    pRequest->ulData = 0;
    *pcbData = sizeof *pInfo;
    *ppbuf = pInfo;
    if (ppriority != nullptr)
        *ppriority = 0;
    pSession->fUsed = false;
    ReleaseSessionEnds();
    return NO_ERROR;
}
