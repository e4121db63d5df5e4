/*
 * os2_internal.h - what the service families of the platform layer share:
 * the table of POSIX calls, the one errno-to-OS/2 map, the service-level
 * fault hooks, the layer's private descriptors, the object table of the
 * memory manager as the other families need it, and the desktop.
 *
 * Nothing here is for the programs; they include os2.h only.
 */
#ifndef OS2_INTERNAL_H
#define OS2_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

#include "os2.h"

namespace os2 {

/* ------------------------------------------------------- POSIX calls
 *
 * Every system call the layer makes that can fail in a way worth testing
 * goes through this table.  A test build may swap an entry (see
 * os2_faults.h); everything else calls the entries through the os...
 * macros below and never notices.
 */

struct Syscall {
    const char *pszName;
    void       *pCurrent;
    void       *pDefault;
};

enum {
    SC_OPENAT, SC_CLOSE, SC_READ, SC_WRITE, SC_PREAD, SC_PWRITE, SC_FSTAT,
    SC_FSTATAT, SC_FTRUNCATE, SC_FALLOCATE, SC_MMAP, SC_MUNMAP, SC_MPROTECT,
    SC_MEMFD_CREATE, SC_PIPE2, SC_FCNTL, SC_FLOCK, SC_MKDIRAT, SC_UNLINKAT,
    SC_RENAMEAT2, SC_SENDFILE, SC_COPY_FILE_RANGE, SC_CLONE, SC_WAITPID,
    SC_COUNT
};

extern Syscall aSyscall[SC_COUNT];

#define OS2_SYSCALL(i, type) (reinterpret_cast<type>(os2::aSyscall[i].pCurrent))

#define osOpenat    OS2_SYSCALL(os2::SC_OPENAT, int (*)(int, const char *, int, mode_t))
#define osClose     OS2_SYSCALL(os2::SC_CLOSE, int (*)(int))
#define osRead      OS2_SYSCALL(os2::SC_READ, ssize_t (*)(int, void *, size_t))
#define osWrite     OS2_SYSCALL(os2::SC_WRITE, ssize_t (*)(int, const void *, size_t))
#define osPread     OS2_SYSCALL(os2::SC_PREAD, ssize_t (*)(int, void *, size_t, off_t))
#define osPwrite    OS2_SYSCALL(os2::SC_PWRITE, ssize_t (*)(int, const void *, size_t, off_t))
#define osFstat     OS2_SYSCALL(os2::SC_FSTAT, int (*)(int, struct stat *))
#define osFstatat   OS2_SYSCALL(os2::SC_FSTATAT, int (*)(int, const char *, struct stat *, int))
#define osFtruncate OS2_SYSCALL(os2::SC_FTRUNCATE, int (*)(int, off_t))
#define osFallocate OS2_SYSCALL(os2::SC_FALLOCATE, int (*)(int, int, off_t, off_t))
#define osMmap      OS2_SYSCALL(os2::SC_MMAP, void *(*)(void *, size_t, int, int, int, off_t))
#define osMunmap    OS2_SYSCALL(os2::SC_MUNMAP, int (*)(void *, size_t))
#define osMprotect  OS2_SYSCALL(os2::SC_MPROTECT, int (*)(void *, size_t, int))
#define osMemfdCreate OS2_SYSCALL(os2::SC_MEMFD_CREATE, int (*)(const char *, unsigned))
#define osPipe2     OS2_SYSCALL(os2::SC_PIPE2, int (*)(int *, int))
#define osFcntl     OS2_SYSCALL(os2::SC_FCNTL, int (*)(int, int, long))
#define osFlock     OS2_SYSCALL(os2::SC_FLOCK, int (*)(int, int))
#define osMkdirat   OS2_SYSCALL(os2::SC_MKDIRAT, int (*)(int, const char *, mode_t))
#define osUnlinkat  OS2_SYSCALL(os2::SC_UNLINKAT, int (*)(int, const char *, int))
#define osRenameat2 OS2_SYSCALL(os2::SC_RENAMEAT2, int (*)(int, const char *, int, const char *, unsigned))
#define osSendfile  OS2_SYSCALL(os2::SC_SENDFILE, ssize_t (*)(int, int, off_t *, size_t))
#define osCopyFileRange OS2_SYSCALL(os2::SC_COPY_FILE_RANGE, ssize_t (*)(int, off_t *, int, off_t *, size_t, unsigned))
#define osClone     OS2_SYSCALL(os2::SC_CLONE, int (*)(int (*)(void *), void *, int, void *, ...))
#define osWaitpid   OS2_SYSCALL(os2::SC_WAITPID, pid_t (*)(pid_t, int *, int))

/* ------------------------------------------------------- error codes */

/* The one place where an errno value becomes an OS/2 return code. */
APIRET ErrnoToRc(int iErrno);

/* ------------------------------------------------- entry and faults */

/* The services in the order of the fault-injection table. */
enum Service {
    SVC_DosAllocMem, SVC_DosSetMem, SVC_DosFreeMem, SVC_DosAllocSharedMem,
    SVC_DosGetSharedMem, SVC_DosCreatePipe, SVC_DosRead, SVC_DosWrite,
    SVC_DosClose, SVC_DosQueryHType, SVC_DosExitList, SVC_DosCreateQueue,
    SVC_DosStartSession, SVC_DosReadQueue, SVC_WinInitialize,
    SVC_WinTerminate, SVC_WinCreateMsgQueue, SVC_WinDestroyMsgQueue,
    SVC_WinOpenClipbrd, SVC_WinCloseClipbrd, SVC_WinEmptyClipbrd,
    SVC_WinSetClipbrdData, SVC_WinQueryClipbrdData, SVC_WinQueryClipbrdFmtInfo,
    SVC_DosCloseQueue, SVC_WinGetLastError, SVC_WinGetErrorInfo,
    SVC_WinFreeErrorInfo,
    SVC_COUNT
};

enum Fault { FAULT_NONE, FAULT_FAIL, FAULT_SHORT };

/* Brings the layer up once per process (objects handed down by the
 * parent, fault rules); every service calls it first. */
void Enter();

#ifdef OS2_FAULT_INJECTION
/* Counts this call of the service and tells whether a rule makes it fail;
 * for FAULT_FAIL *prc receives the rule's return code. */
Fault FaultCheck(Service svc, APIRET *prc);
#define OS2_FAULT_RC(svc)                                               \
    do {                                                                \
        APIRET rcFault_;                                                \
        if (os2::FaultCheck(os2::SVC_##svc, &rcFault_) == os2::FAULT_FAIL) \
            return rcFault_;                                            \
    } while (0)
#define OS2_FAULT_VALUE(svc, failure)                                   \
    do {                                                                \
        APIRET rcFault_;                                                \
        if (os2::FaultCheck(os2::SVC_##svc, &rcFault_) != os2::FAULT_NONE) \
            return (failure);                                           \
    } while (0)
/* For DosRead and DosWrite: a "short" rule halves the count asked for. */
#define OS2_FAULT_TRANSFER(svc, cb)                                     \
    do {                                                                \
        APIRET rcFault_;                                                \
        switch (os2::FaultCheck(os2::SVC_##svc, &rcFault_)) {           \
        case os2::FAULT_FAIL:  return rcFault_;                         \
        case os2::FAULT_SHORT: (cb) /= 2; break;                        \
        case os2::FAULT_NONE:  break;                                   \
        }                                                               \
    } while (0)
#else
#define OS2_FAULT_RC(svc)             do { } while (0)
#define OS2_FAULT_VALUE(svc, failure) do { } while (0)
#define OS2_FAULT_TRANSFER(svc, cb)   do { } while (0)
#endif

/* --------------------------------------------- the layer's descriptors
 *
 * Descriptors the layer keeps for itself are close-on-exec and never
 * below 3, so a program that starts with a standard handle closed cannot
 * get one of them as its standard input or output.  The services that
 * take a handle refuse these.
 */

/* Moves fd to 3 or above with close-on-exec set and records it; -1 (with
 * errno) when that fails, in which case fd is closed. */
int KeepPrivateFd(int fd);
/* Forgets and closes a descriptor recorded by KeepPrivateFd. */
void ClosePrivateFd(int fd);
bool IsPrivateFd(int fd);
/* Moves fd to 3 or above, keeping its close-on-exec flag; -1 on failure,
 * fd closed. */
int RaiseFd(int fd);

/* close() that keeps errno. */
void CloseQuietly(int fd);

/* Handles that started sessions inherit (DosCreatePipe's).  They are
 * close-on-exec like every descriptor of the layer, so no other program
 * the process starts gets them; DosStartSession clears the flag in the
 * session's own process before exec. */
bool AddSessionFd(int fd);      /* false: the table is full */
void RemoveSessionFd(int fd);
/* Copies up to cMax of them into aiFd; returns the count. */
int  ListSessionFds(int *aiFd, int cMax);

/* Ends the process after a fault the layer recognised (a store file cut
 * short under its view): the exit list runs with ulTermCode, then the
 * process ends with iStatus, nothing flushed.  Async-signal-safe as far as
 * the exit-list routines are. */
[[noreturn]] void EndAfterFault(ULONG ulTermCode, int iStatus);

/* ------------------------------------------------------- the memory
 *
 * Addresses that cross processes lie in the shared arena
 * [ARENA_BASE, ARENA_END), below 512 MB, on 64 KB boundaries.
 */

const uintptr_t ARENA_BASE  = 0x08000000;
const uintptr_t ARENA_END   = 0x20000000;
const size_t    ARENA_ALIGN = 0x10000;
const size_t    PAGE_SIZE_4K = 4096;

inline size_t RoundUp(size_t cb, size_t align)
{
    return (cb + align - 1) & ~(align - 1);
}

/* Reads the objects the parent handed down (environment variable and
 * inherited descriptors) and reserves their addresses.  Part of Enter. */
void ImportInheritedObjects();

/* One object named in OS2API_SHARED. */
struct InheritedObject {
    uintptr_t ulBase;
    size_t    cbObject;
    int       fd;
    ULONG     flAccess;
};

/* Parses the variable's text "<parent pid>:<base>,<size>,<fd>,<access>;..."
 * (hexadecimal digits only).  Entries that do not lie wholly within the
 * arena on its boundary, or name a descriptor below 3, are left out; the
 * text stops at the first entry that is not well formed.  Returns the
 * count of entries kept (at most cMax); 0 when the text names another
 * parent. */
int ParseInheritedObjects(const char *pszVar, pid_t pidParent,
                          InheritedObject *aObj, int cMax);
/* True when fd is the file of a shared object that this layer made: a
 * memfd sealed against shrinking, at least cbMap long. */
bool IsObjectFile(int fd, size_t cbMap);

/* Builds "OS2API_SHARED=..." naming this process's gettable objects and
 * lists their descriptors, for a child about to be started.  Returns false
 * when the text does not fit.  *pcFds is 0 when there is nothing to pass. */
bool ExportGettableObjects(char *pszVar, size_t cbVar, int *aiFds, int cFdsMax,
                           int *pcFds);

/* What the clipboard needs to take over a shared object of this process. */
struct SharedObject {
    void  *pBase;
    size_t cbObject;   /* size asked for at allocation, not rounded */
};

/* Finds a shared object of this process (allocated, not only gotten) by its
 * base address. */
bool FindSharedObject(uintptr_t ulBase, SharedObject *pObj);
/* The file behind cb bytes at pv when they lie in one shared object that
 * has a file, and where in that file they are. */
bool FindObjectFile(const void *pv, size_t cb, int *pfd, off_t *poff);
/* Drops this process's view of an object that the clipboard took: the
 * address range and the descriptor are released. */
void ReleaseGivenObject(void *pBase);

/* A private, committed, read/write block for the layer's own use (queue
 * elements), freed by DosFreeMem like any object.  NULL when it fails. */
void *AllocPrivateCommitted(size_t cb);

/* Reads cb bytes of fd at off into pv, all of them: false (with errno,
 * EIO when the file is shorter) otherwise. */
bool ReadAt(int fd, void *pv, size_t cb, off_t off);

/* Maps cbData bytes of fd from offData read-only at a free arena address,
 * followed by at least one zero byte, whatever the file holds beyond them.
 * Only the part of the file that holds data is made present at once.  The
 * range is recorded, so later arena objects avoid it; a read of it that
 * faults because the file was cut short ends the process in order
 * (EndAfterFault with status 8).  NULL (with errno) on failure. */
void *MapFileView(int fd, off_t offData, size_t cbData);
void UnmapFileView(void *pBase);

/* The memory file a text of another owner of the desktop's selection was
 * received into by this process (bridge::AdoptReceivedText), made a
 * shared object's file of cbMap bytes; -1 when there is none. */
int TakeReceivedTextFile(size_t cbMap);

/* A text this process is about to read can go straight into the object
 * it will most likely copy the text to: the one writable gettable object
 * of its starter that it inherited (with several, none), while it has not
 * got it (so nothing here has looked at it) and when it has room for
 * cbNeeded bytes.  Its file (the layer's descriptor) and *ppBase, its
 * address; -1 when there is none. */
int FindObjectToFill(size_t cbNeeded, void **ppBase);

/* Makes the first cbData bytes of that object, which the caller put into
 * its file, a clipboard view in the object's own place, followed by a zero
 * byte: a copy from the view into the object then moves no byte, and the
 * text is in memory once.  DosGetSharedMem later gives the place the
 * access asked for; UnmapFileView leaves a got object mapped.  The view's
 * bytes are the object's: the process that writes into the object changes
 * them.  NULL (with errno) on failure. */
void *MapViewInObject(void *pBase, size_t cbData);

/* ------------------------------------------------------- the desktop */

/* The desktop directory and the directories in it, opened and checked
 * (owned by this user, no access for group or others, no symbolic links).
 * Returns 0, or an errno value when the desktop cannot be reached or is
 * unsafe (EACCES). */
struct Desktop {
    int fdDir;       /* the desktop */
    int fdClip;      /* clipboard/: the store */
    int fdQueues;    /* queues/: one lock file per queue name */
};
int OpenDesktop(const Desktop **ppDesktop);

/* Which clipboard this process decided on, for a session about to be
 * started to follow ("NAME=value" for its environment; the desktop
 * bridge's ExportDecision), and in *pfdInherit a descriptor the session
 * must inherit with it, or -1, which the caller closes once the session
 * has started; false when nothing is decided yet. */
bool ExportClipboardDecision(char *pszVar, size_t cbVar, int *pfdInherit);


} /* namespace os2 */

#endif /* OS2_INTERNAL_H */
