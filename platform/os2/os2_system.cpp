/*
 * os2_system.cpp - the layer's base: the table of POSIX calls, the errno
 * map, the layer's private descriptors, start-up of the layer in a process,
 * and (in the test build) the fault rules.
 */

#include "os2_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef OS2_FAULT_INJECTION
#include "os2_faults.h"
#endif

namespace os2 {

/* ===================================================== POSIX call table */

namespace {

// openat is variadic, so this wrapper gives it one fixed signature; calling a variadic function
// through a pointer of a non-variadic type is undefined. The mode is always passed on, and openat
// reads it only when the flags create a file.
int SysOpenat(int fdDir, const char *pszPath, int fl, mode_t mode)
{
    return openat(fdDir, pszPath, fl, mode);
}

// Fixes the variadic third argument of fcntl as a long. Commands that take no argument, such as
// F_GETFD, are called with 0.
int SysFcntl(int fd, int iCmd, long lArg)
{
    return fcntl(fd, iCmd, lArg);
}

} /* namespace */

// Both pointers of a row start out as the same function: the current one may be swapped in the
// test build, the default one is what it is put back to.
#define OS2_SC(name, fn) { name, reinterpret_cast<void *>(fn), reinterpret_cast<void *>(fn) }

// Surplus rows do not compile, but a missing row does: it leaves a null name at the end, which the
// strcmp loops of os2_syscall_set and os2_syscall_original would then read.
Syscall aSyscall[SC_COUNT] = {
    OS2_SC("openat", &SysOpenat),
    OS2_SC("close", &close),
    OS2_SC("read", &read),
    OS2_SC("write", &write),
    OS2_SC("pread", &pread),
    OS2_SC("pwrite", &pwrite),
    OS2_SC("fstat", &fstat),
    OS2_SC("fstatat", &fstatat),
    OS2_SC("ftruncate", &ftruncate),
    OS2_SC("fallocate", &fallocate),
    OS2_SC("mmap", &mmap),
    OS2_SC("munmap", &munmap),
    OS2_SC("mprotect", &mprotect),
    OS2_SC("memfd_create", &memfd_create),
    OS2_SC("pipe2", &pipe2),
    OS2_SC("fcntl", &SysFcntl),
    OS2_SC("flock", &flock),
    OS2_SC("mkdirat", &mkdirat),
    OS2_SC("unlinkat", &unlinkat),
    OS2_SC("renameat2", &renameat2),
    OS2_SC("sendfile", &sendfile),
    OS2_SC("copy_file_range", &copy_file_range),
    OS2_SC("clone", &clone),
    OS2_SC("waitpid", &waitpid),
};

/* ============================================================ errno map */

APIRET ErrnoToRc(int iErrno)
{
    switch (iErrno) {
    case 0:            return NO_ERROR;
    case ENOENT:       return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:      return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:       return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
    case EISDIR:       return ERROR_ACCESS_DENIED;
    case EBADF:        return ERROR_INVALID_HANDLE;
    case ENOMEM:
    // clone reports a reached process limit as EAGAIN, which fits beside ENOMEM. A caller with a
    // non-blocking descriptor has to handle EAGAIN itself before it comes here.
    case EAGAIN:       return ERROR_NOT_ENOUGH_MEMORY;
    case E2BIG:        return ERROR_BAD_ENVIRONMENT;
    case ENOEXEC:      return ERROR_BAD_FORMAT;
    case EXDEV:        return ERROR_NOT_SAME_DEVICE;
    case ETXTBSY:      return ERROR_SHARING_VIOLATION;
    case EOPNOTSUPP:
    case ENOSYS:       return ERROR_NOT_SUPPORTED;
    case EEXIST:       return ERROR_FILE_EXISTS;
    case EINVAL:       return ERROR_INVALID_PARAMETER;
    case EINTR:        return ERROR_INTERRUPT;
    case EPIPE:        return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:        return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EFAULT:       return ERROR_INVALID_ADDRESS;
    default:           return ERROR_GEN_FAILURE;
    }
}

/* ================================================= private descriptors */

namespace {

/* A small set of descriptor numbers, in no order. */
template <int MAX>
struct FdSet {
    int aiFd[MAX];
    int c = 0;

    int Find(int fd) const
    {
        for (int i = 0; i < c; i++)
            if (aiFd[i] == fd)
                return i;
        return -1;
    }
    bool Has(int fd) const { return Find(fd) >= 0; }
    bool Full() const { return c == MAX; }
    // Does not check for room or duplicates: the caller tests Full() first, since an Add to a full
    // set writes past the array.
    void Add(int fd) { aiFd[c++] = fd; }
    bool Remove(int fd)
    {
        int i = Find(fd);

        if (i < 0)
            return false;
        // The last element fills the gap, so removal needs no shifting but changes the order:
        // removing 5 from {5, 7, 9} leaves {9, 7}. Removing the last element just copies it onto
        // itself.
        aiFd[i] = aiFd[--c];
        return true;
    }
};

FdSet<1024> privateFds;     /* the layer's own */
FdSet<256>  sessionFds;     /* handed to sessions (DosCreatePipe's) */

} /* namespace */

// Keeps errno across the close, so that an error path can clean up and still report the failure
// that led there. A negative descriptor is ignored.
void CloseQuietly(int fd)
{
    int iSaved = errno;

    if (fd >= 0)
        osClose(fd);
    errno = iSaved;
}

// Moves a descriptor out of the range 0 to 2, the standard handles. A number from 3 up, or a
// negative one, comes back unchanged; otherwise the old descriptor is closed even when duplicating
// fails, and the result is then -1 with the errno of the failed duplication.
int RaiseFd(int fd)
{
    int fdHigh;
    int flFd;

    if (fd < 0 || fd >= 3)
        return fd;
    flFd = osFcntl(fd, F_GETFD, 0);
    // A plain F_DUPFD clears close-on-exec on the copy, so the flag is read first and the command
    // chosen to carry it over.
    fdHigh = osFcntl(fd, (flFd >= 0 && (flFd & FD_CLOEXEC)) ? F_DUPFD_CLOEXEC
                                                            : F_DUPFD, 3);
    CloseQuietly(fd);
    return fdHigh;
}

// Takes ownership of fd: on success it is registered, close-on-exec and at least 3, and on failure
// it is already closed. A negative fd yields -1 with errno untouched, so the result of an open can
// be passed straight in. Callers must go on with the returned number, which may differ from the
// one given.
int KeepPrivateFd(int fd)
{
    int fdHigh;

    if (fd < 0)
        return -1;
    if (privateFds.Full()) {
        CloseQuietly(fd);
        // Set after the close, as no system call has failed here that would have left an errno.
        errno = EMFILE;
        return -1;
    }
    if (fd < 3) {
        fdHigh = osFcntl(fd, F_DUPFD_CLOEXEC, 3);
        CloseQuietly(fd);
        if (fdHigh < 0)
            return -1;
        fd = fdHigh;
    } else if (osFcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        CloseQuietly(fd);
        return -1;
    }
    privateFds.Add(fd);
    return fd;
}

// Closes only what is registered. The number leaves the set before it is closed, so a second call
// does nothing, unless KeepPrivateFd has registered that number again in between.
void ClosePrivateFd(int fd)
{
    if (privateFds.Remove(fd))
        CloseQuietly(fd);
}

bool IsPrivateFd(int fd)
{
    return privateFds.Has(fd);
}

/* ==================================================== session handles */

bool AddSessionFd(int fd)
{
    if (sessionFds.Has(fd))
        return true;
    if (sessionFds.Full())
        return false;
    sessionFds.Add(fd);
    return true;
}

// Only forgets the number; the descriptor itself stays open and is the caller's to close.
void RemoveSessionFd(int fd)
{
    sessionFds.Remove(fd);
}

// Copies at most cMax numbers and returns how many were copied. They come in the set's order,
// which removals change.
int ListSessionFds(int *aiFd, int cMax)
{
    int c = sessionFds.c < cMax ? sessionFds.c : cMax;

    memcpy(aiFd, sessionFds.aiFd, sizeof aiFd[0] * (size_t) c);
    return c;
}

/* ======================================================== fault rules */

#ifdef OS2_FAULT_INJECTION

namespace {

// ParseRule uses the position of a name as its Service value, so the order must match that
// enumeration. The first letter matters too: a name with W takes a value that is not parsed as a
// number.
const char *const apszServiceName[SVC_COUNT] = {
    "DosAllocMem", "DosSetMem", "DosFreeMem", "DosAllocSharedMem",
    "DosGetSharedMem", "DosCreatePipe", "DosRead", "DosWrite",
    "DosClose", "DosQueryHType", "DosExitList", "DosCreateQueue",
    "DosStartSession", "DosReadQueue", "WinInitialize",
    "WinTerminate", "WinCreateMsgQueue", "WinDestroyMsgQueue",
    "WinOpenClipbrd", "WinCloseClipbrd", "WinEmptyClipbrd",
    "WinSetClipbrdData", "WinQueryClipbrdData", "WinQueryClipbrdFmtInfo",
    "DosCloseQueue", "WinGetLastError", "WinGetErrorInfo",
    "WinFreeErrorInfo",
};

// One parsed rule. rc is what FaultCheck hands out with the fault; it stays 0 for "short" and for
// the Win services.
struct Rule {
    Service svc;
    ULONG   ulNth;    /* 0: every call */
    Fault   fault;
    APIRET  rc;
};

const int MAX_RULES = 32;
Rule  aRule[MAX_RULES];
int   cRules;
// Calls of each service since start-up or the last os2_fault_set or os2_fault_clear, counted
// whether or not a rule exists.
ULONG aulCalls[SVC_COUNT];
int   fdTrace = -1;       /* OS2_TRACE: where each service call is listed */

/* The running program's name without directory and without ".exe". */
bool IsThisProgram(const char *pchName, size_t cchName)
{
    const char *pszSelf = program_invocation_short_name;
    size_t cchSelf = strlen(pszSelf);

    // The suffix is dropped from both names in any case, but the rest is compared exactly:
    // "demo.EXE" matches "demo", "Demo" does not. A name that is nothing but ".exe" is kept whole.
    if (cchSelf > 4 && strcasecmp(pszSelf + cchSelf - 4, ".exe") == 0)
        cchSelf -= 4;
    if (cchName > 4 && strncasecmp(pchName + cchName - 4, ".exe", 4) == 0)
        cchName -= 4;
    return cchSelf == cchName && strncmp(pszSelf, pchName, cchName) == 0;
}

bool ParseDecimal(const char *pch, size_t cch, ULONG *pul)
{
    unsigned long long ull = 0;

    // Ten digits cannot overflow the 64-bit sum, so the range check after the loop is enough:
    // 4294967295 passes and 4294967296 is refused.
    if (cch == 0 || cch > 10)
        return false;
    for (size_t i = 0; i < cch; i++) {
        if (pch[i] < '0' || pch[i] > '9')
            return false;
        ull = ull * 10 + (unsigned) (pch[i] - '0');
    }
    if (ull > 0xFFFFFFFFull)
        return false;
    *pul = (ULONG) ull;
    return true;
}

/* Parses one rule "[Program:]Name[@N]=VALUE"; *pfApplies is false for a
 * valid rule meant for another program. */
bool ParseRule(const char *pch, size_t cch, Rule *pRule, bool *pfApplies)
{
    const char *pchEq = (const char *) memchr(pch, '=', cch);
    const char *pchColon;
    const char *pchAt;
    const char *pchValue;
    size_t cchName, cchValue;
    int iSvc;

    if (pchEq == nullptr)
        return false;
    *pfApplies = true;
    // The colon is looked for only before the equals sign, so one in the value is not taken for a
    // program prefix.
    pchColon = (const char *) memchr(pch, ':', (size_t) (pchEq - pch));
    if (pchColon != nullptr) {
        if (pchColon == pch)
            return false;
        *pfApplies = IsThisProgram(pch, (size_t) (pchColon - pch));
        // Shortens the length by what pch skips, so both still describe the same end. For
        // "demo:DosRead@2=5", 16 characters become 11, the value is 1 long and the name 7.
        cch -= (size_t) (pchColon + 1 - pch);
        pch = pchColon + 1;
    }
    pchValue = pchEq + 1;
    cchValue = cch - (size_t) (pchValue - pch);
    pchAt = (const char *) memchr(pch, '@', (size_t) (pchEq - pch));
    cchName = (size_t) ((pchAt != nullptr ? pchAt : pchEq) - pch);

    // Runs for rules of other programs as well, so a misspelled service is refused in every
    // process that parses the list.
    for (iSvc = 0; iSvc < SVC_COUNT; iSvc++)
        if (strlen(apszServiceName[iSvc]) == cchName &&
            strncmp(apszServiceName[iSvc], pch, cchName) == 0)
            break;
    if (iSvc == SVC_COUNT)
        return false;
    pRule->svc = (Service) iSvc;

    pRule->ulNth = 0;
    if (pchAt != nullptr &&
        (!ParseDecimal(pchAt + 1, (size_t) (pchEq - pchAt - 1), &pRule->ulNth) ||
         pRule->ulNth == 0))
        return false;

    pRule->fault = FAULT_FAIL;
    pRule->rc = 0;
    // Only the read and write services can be cut short. Win services accept any non-empty value,
    // which is not stored; the other services need a decimal return code.
    if (cchValue == 5 && strncmp(pchValue, "short", 5) == 0) {
        if (pRule->svc != SVC_DosRead && pRule->svc != SVC_DosWrite)
            return false;
        pRule->fault = FAULT_SHORT;
    } else if (apszServiceName[iSvc][0] == 'W') {
        if (cchValue == 0)
            return false;
    } else if (!ParseDecimal(pchValue, cchValue, &pRule->rc)) {
        return false;
    }
    return true;
}

/* Parses a whole rule list into aNew; -1 and the offending rule's position
 * in *ppchBad when one cannot be used. */
int ParseRules(const char *pszRules, Rule *aNew, int *pcNew,
               const char **ppchBad, size_t *pcchBad)
{
    const char *pch = pszRules;

    *pcNew = 0;
    while (*pch != '\0') {
        const char *pchEnd = strchr(pch, ',');
        size_t cch = pchEnd != nullptr ? (size_t) (pchEnd - pch) : strlen(pch);
        Rule rule;
        bool fApplies;

        // Empty items, as in "a,,b" or after a trailing comma, are skipped.
        if (cch > 0) {
            // Only rules that apply here count towards MAX_RULES, but once the array is full any
            // further rule fails the list, even one for another program.
            if (!ParseRule(pch, cch, &rule, &fApplies) || *pcNew == MAX_RULES) {
                *ppchBad = pch;
                *pcchBad = cch;
                return -1;
            }
            if (fApplies)
                aNew[(*pcNew)++] = rule;
        }
        pch += cch;
        if (*pch == ',')
            pch++;
    }
    return 0;
}

/* With OS2_TRACE naming a file, every service call of the program is
 * appended to it as a line "program Service", so a test can follow the
 * order of calls across the processes of one run. */
void OpenTrace()
{
    const char *pszTrace = getenv("OS2_TRACE");

    if (pszTrace != nullptr && *pszTrace != '\0')
        fdTrace = KeepPrivateFd(open(pszTrace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

void TraceCall(Service svc)
{
    char achLine[128];
    int cch = snprintf(achLine, sizeof achLine, "%s %s\n",
                       program_invocation_short_name, apszServiceName[svc]);

    // A line that did not fit is dropped rather than written in part. The single write on an
    // O_APPEND descriptor keeps lines of several processes apart, and calling write directly
    // bypasses aSyscall, so a replaced "write" does not affect the trace.
    if (cch > 0 && (size_t) cch < sizeof achLine)
        (void) !write(fdTrace, achLine, (size_t) cch);
}

void LoadEnvironmentRules()
{
    const char *pszRules = getenv("OS2_FAULTS");
    const char *pchBad;
    size_t cchBad;
    Rule aNew[MAX_RULES];
    int cNew;

    if (pszRules == nullptr)
        return;
    // Parsing goes into a local array, so a bad list leaves the active rules untouched instead of
    // half loaded.
    if (ParseRules(pszRules, aNew, &cNew, &pchBad, &cchBad) != 0) {
        /* A test that names a rule wrongly must hear about it. */
        fprintf(stderr, "os2api: OS2_FAULTS: cannot use the rule \"%.*s\"; "
                "no rule applies\n", (int) cchBad, pchBad);
        return;
    }
    memcpy(aRule, aNew, sizeof aNew[0] * (size_t) cNew);
    cRules = cNew;
}

} /* namespace */

// Counts the call first, then lets the first matching rule decide. With "DosRead@2=5,DosRead=6"
// calls 1 and 3 get 6 and call 2 gets 5; in the reverse order the second rule would never be
// reached. *prc is written only when a rule matches.
Fault FaultCheck(Service svc, APIRET *prc)
{
    ULONG ulCall = ++aulCalls[svc];

    if (fdTrace >= 0)
        TraceCall(svc);
    for (int i = 0; i < cRules; i++) {
        if (aRule[i].svc == svc &&
            (aRule[i].ulNth == 0 || aRule[i].ulNth == ulCall)) {
            *prc = aRule[i].rc;
            return aRule[i].fault;
        }
    }
    return FAULT_NONE;
}

#endif /* OS2_FAULT_INJECTION */

/* ============================================================ start-up */

namespace {

pthread_once_t onceInit = PTHREAD_ONCE_INIT;

void InitOnce()
{
    ImportInheritedObjects();
#ifdef OS2_FAULT_INJECTION
    LoadEnvironmentRules();
    OpenTrace();
#endif
}

} /* namespace */

// Threads that arrive during start-up wait until InitOnce has returned. Nothing that InitOnce
// calls may call Enter, as pthread_once would then wait for itself.
void Enter()
{
    pthread_once(&onceInit, InitOnce);
}

} /* namespace os2 */

/* ================================================ test-build controls */

#ifdef OS2_FAULT_INJECTION

int os2_fault_set(const char *pszRules)
{
    os2::Rule aNew[os2::MAX_RULES];
    int cNew;
    const char *pchBad;
    size_t cchBad;

    // Start-up has to come first: if it ran later, LoadEnvironmentRules could overwrite the rules
    // set here.
    os2::Enter();
    if (pszRules == nullptr ||
        os2::ParseRules(pszRules, aNew, &cNew, &pchBad, &cchBad) != 0)
        return -1;
    memcpy(os2::aRule, aNew, sizeof aNew[0] * (size_t) cNew);
    os2::cRules = cNew;
    // Restarts the counting, so @N means the Nth call after this one. A refused list returns
    // earlier and leaves both rules and counts as they were.
    memset(os2::aulCalls, 0, sizeof os2::aulCalls);
    return 0;
}

// Drops the rules and counts but leaves the trace open, so calls are still listed.
void os2_fault_clear()
{
    os2::Enter();
    os2::cRules = 0;
    memset(os2::aulCalls, 0, sizeof os2::aulCalls);
}

// Replaces the current function of one row; a null pfn puts the default back. The pointer is
// stored unchecked, so it must have the signature of the wrapped call, for "openat" and "fcntl"
// that of SysOpenat and SysFcntl.
int os2_syscall_set(const char *pszName, void *pfn)
{
    for (auto &sc : os2::aSyscall) {
        if (strcmp(sc.pszName, pszName) == 0) {
            sc.pCurrent = pfn != nullptr ? pfn : sc.pDefault;
            return 0;
        }
    }
    return -1;
}

// Returns the default even while a replacement is set, so a replacement can pass a call on without
// calling itself. An unknown name gives null.
void *os2_syscall_original(const char *pszName)
{
    for (auto &sc : os2::aSyscall)
        if (strcmp(sc.pszName, pszName) == 0)
            return sc.pDefault;
    return nullptr;
}

void os2_syscall_reset()
{
    for (auto &sc : os2::aSyscall)
        sc.pCurrent = sc.pDefault;
}

#endif /* OS2_FAULT_INJECTION */
