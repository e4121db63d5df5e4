/*
 * os2_memory.cpp - memory objects: private objects (DosAllocMem), shared
 * objects (DosAllocSharedMem, DosGetSharedMem), commitment and release.
 *
 * Private objects are anonymous mappings.  Reserved pages are PROT_NONE;
 * committing gives them the object's access, so the kernel charges them
 * then and an over-commit shows as ERROR_NOT_ENOUGH_MEMORY, not later.
 *
 * Shared objects that other processes can get are files that no name
 * reaches (unlinked memfds).  The kernel frees such a file with its last
 * mapping and descriptor, so a killed process leaves nothing behind.  Every
 * view maps the whole object at the same address in the shared arena, with
 * the access of the view; commitment is a property of the file, so pages
 * that one process commits and fills are there for every other.
 * Committing allocates the pages, so a full memory shows at the commit;
 * DosSetMem checks every range against the object's size.
 *
 * An object that can only be given goes to no other process here, only to
 * the clipboard, which copies it into its store: it is plain memory at its
 * arena address, and a large one may use huge pages.  (Filling memory and
 * writing the store file once costs less than filling a mapped file.)
 *
 * A gettable object reaches a child session as an inherited descriptor
 * named, with the object's address, size and access, in the variable
 * OS2API_SHARED of the child's environment.  The child's layer takes the
 * variable out at its first service call and reserves those addresses at
 * once, so that nothing else of the child lands there; DosGetSharedMem
 * then maps the object over the reservation.  Only children started by
 * DosStartSession can get an object, and only objects that existed when
 * the child was started.  The child takes only what the variable names
 * wholly within the arena, and only a file that is such an object: a memfd
 * sealed against shrinking, which no other file can pass for, and which
 * nobody can cut short under a view.
 *
 * Protocol of an arena address: free -> reserved by mmap
 * (MAP_FIXED_NOREPLACE, so nothing foreign is ever replaced) -> recorded
 * in the object table -> released by munmap, then dropped from the table.
 */

#include "os2_internal.h"

#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace os2 {

namespace {

/* ========================================================= object table */

enum Kind : uint8_t {
    KIND_FREE,       /* unused slot */
    KIND_PRIVATE,    /* DosAllocMem, queue elements */
    KIND_SHARED,     /* DosAllocSharedMem of this process */
    KIND_INHERITED,  /* a parent's gettable object: reserved, or gotten */
    KIND_VIEW,       /* a read-only view of a file (clipboard data) */
};

struct Object {
    Kind      kind;
    bool      fMapped;    /* KIND_INHERITED: gotten, not only reserved */
    bool      fReserved;  /* KIND_INHERITED: its address is held for it */
    bool      fViewHere;  /* KIND_INHERITED: a clipboard view lies in its
                             place (MapViewInObject) */
    uintptr_t ulBase;
    size_t    cbObject;   /* size asked for */
    size_t    cbMap;      /* size of the address range */
    ULONG     flAccess;   /* PAG_READ | PAG_WRITE | PAG_EXECUTE of the object */
    ULONG     flView;     /* access of this process's view (shared objects) */
    ULONG     flAlloc;    /* OBJ_GIVEABLE | OBJ_GETTABLE */
    int       fd;         /* shared objects: the file */
};

const int MAX_OBJECTS = 512;
Object aObject[MAX_OBJECTS];

const ULONG PAG_ACCESS = PAG_READ | PAG_WRITE | PAG_EXECUTE;
const ULONG OBJ_ANY = 0x00000400UL;   /* DosAllocMem: high memory allowed */
const char  szInheritVar[] = "OS2API_SHARED";

Object *NewObject()
{
    for (auto &obj : aObject) {
        if (obj.kind == KIND_FREE) {
            memset(&obj, 0, sizeof obj);
            obj.fd = -1;
            return &obj;
        }
    }
    return nullptr;
}

void DropObject(Object *pObj)
{
    pObj->kind = KIND_FREE;
}

Object *FindByBase(uintptr_t ulBase)
{
    for (auto &obj : aObject)
        if (obj.kind != KIND_FREE && obj.ulBase == ulBase)
            return &obj;
    return nullptr;
}

Object *FindContaining(uintptr_t ul)
{
    for (auto &obj : aObject)
        if (obj.kind != KIND_FREE && ul >= obj.ulBase &&
            ul - obj.ulBase < obj.cbMap)
            return &obj;
    return nullptr;
}

/* mmap protection for an access word: on the original system write access
 * implies read access, and so does execute access. */
int ProtOf(ULONG flAccess)
{
    int iProt = PROT_NONE;

    if (flAccess & PAG_ACCESS)
        iProt |= PROT_READ;
    if (flAccess & PAG_WRITE)
        iProt |= PROT_WRITE;
    if (flAccess & PAG_EXECUTE)
        iProt |= PROT_EXEC;
    return iProt;
}

/* ========================================================== shared arena */

/* Maps cbSpan bytes at the lowest free boundary of cbAlign (64 KB or a
 * multiple) in the arena.  Known objects are stepped over; a foreign
 * mapping shows as EEXIST and is stepped over too. */
void *ArenaMap(size_t cbSpan, int iProt, int flFlags, int fd, off_t off,
               size_t cbAlign = ARENA_ALIGN)
{
    uintptr_t ulTry = ARENA_BASE;

    while (cbSpan <= ARENA_END - ARENA_BASE && ulTry <= ARENA_END - cbSpan) {
        bool fMoved = false;
        void *p;

        for (auto &obj : aObject) {
            uintptr_t ulEnd = RoundUp(obj.ulBase + obj.cbMap, cbAlign);

            if (obj.kind != KIND_FREE && obj.ulBase < ulTry + cbSpan &&
                ulTry < ulEnd) {
                ulTry = ulEnd;
                fMoved = true;
            }
        }
        if (fMoved)
            continue;

        p = osMmap((void *) ulTry, cbSpan, iProt,
                   flFlags | MAP_FIXED_NOREPLACE, fd, off);
        if (p == (void *) ulTry)
            return p;
        if (p != MAP_FAILED) {
            /* A kernel without MAP_FIXED_NOREPLACE took it as a hint. */
            osMunmap(p, cbSpan);
            errno = EEXIST;
        }
        if (errno != EEXIST)
            return MAP_FAILED;
        ulTry += cbAlign;
    }
    errno = ENOMEM;
    return MAP_FAILED;
}

const size_t HUGE_PAGE_SIZE = 2 * 1024 * 1024;
const int    FD_NONE = -2;    /* a shared object that is plain memory */
const size_t HUGE_OBJECT_MIN = 4 * HUGE_PAGE_SIZE;

/* A private object anywhere in the address space.  One of several huge
 * pages' size starts on a huge-page boundary and may use huge pages, so
 * filling it costs a page fault per 2 MB rather than per 4 KB; the pages
 * come only where whole huge pages are committed. */
void *MapPrivate(size_t cbMap, int iProt)
{
    const size_t cbHuge = HUGE_PAGE_SIZE;
    uint8_t *p, *pAligned;

    if (cbMap < HUGE_OBJECT_MIN)
        return osMmap(nullptr, cbMap, iProt, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    p = (uint8_t *) osMmap(nullptr, cbMap + cbHuge, iProt,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return MAP_FAILED;
    pAligned = (uint8_t *) RoundUp((uintptr_t) p, cbHuge);
    if (pAligned > p)
        osMunmap(p, (size_t) (pAligned - p));
    if (pAligned + cbMap < p + cbMap + cbHuge)
        osMunmap(pAligned + cbMap, (size_t) (p + cbMap + cbHuge - (pAligned + cbMap)));
    madvise(pAligned, cbMap, MADV_HUGEPAGE);
    return pAligned;
}

bool IsSharedMemoryFile(int fd)
{
    struct statfs sfs;

    return fstatfs(fd, &sfs) == 0 && sfs.f_type == TMPFS_MAGIC;
}

/* Commits a range of a shared object: the file's blocks are reserved
 * (where the file system can), so a full disk or memory shows here, and
 * when this process's view can write them the pages are made present in
 * one call, which spares a fault per page on the copy that follows.  An
 * object without a file (fd -1) is memory of this process alone. */
int CommitFileRange(int fd, off_t off, size_t cb, void *pView, bool fViewWritable)
{
    if (fd >= 0 && !IsSharedMemoryFile(fd) &&
        osFallocate(fd, FALLOC_FL_KEEP_SIZE, off, (off_t) cb) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        /* No room for the pages: for memory, that is a lack of memory. */
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
            errno = ENOMEM;
        return -1;
    }
    if (fViewWritable && pView != nullptr &&
        madvise(pView, cb, MADV_POPULATE_WRITE) != 0) {
        if (errno == EINVAL)
            return 0;       /* a kernel without it: the pages come on touch */
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

/* Seals of an object's file: its size is fixed, so no view of it can ever
 * lose its pages, and no seal can be added later (a write seal would take
 * the object from its owner). */
const int OBJECT_SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

/* Creates the file of a new shared object: FD_NONE for an object that
 * can only be given, which needs none, else a sealed memfd: the memory file
 * a text of the clipboard was just received into, when there is one (it is
 * the text this process's reader is to copy into the object: the object
 * then holds it already), else a new one.  -1 with errno on failure. */
int CreateObjectFile(size_t cbMap, ULONG flAlloc)
{
    int fd;

    if ((flAlloc & (OBJ_GIVEABLE | OBJ_GETTABLE)) == OBJ_GIVEABLE)
        return FD_NONE;
    fd = TakeReceivedTextFile(cbMap);
    if (fd >= 0)
        return KeepPrivateFd(fd);
    fd = KeepPrivateFd(osMemfdCreate("os2-shared", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd < 0)
        return -1;
    if (osFtruncate(fd, (off_t) cbMap) != 0 ||
        osFcntl(fd, F_ADD_SEALS, OBJECT_SEALS) != 0) {
        ClosePrivateFd(fd);
        return -1;
    }
    return fd;
}

/* Puts a reservation back in an inherited object's place (its view
 * unmapped), so that the address stays the object's. */
bool ReserveInPlace(const Object *pObj)
{
    return osMmap((void *) pObj->ulBase, pObj->cbMap, PROT_NONE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) !=
           MAP_FAILED;
}

/* ===================================================== views' faults */

/* A view of a store file whose file was cut short faults on its next read
 * with SIGBUS.  Such a fault ends the process in order (exit list, status
 * 8); any other SIGBUS goes to what the process had before. */
const int STATUS_VIEW_FAULT = 8;
struct sigaction saBusBefore;
bool fBusHooked;

bool IsInView(uintptr_t ul)
{
    for (auto &obj : aObject)
        if (obj.kind == KIND_VIEW && ul >= obj.ulBase && ul - obj.ulBase < obj.cbMap)
            return true;
    return false;
}

void OnBusError(int iSig, siginfo_t *pInfo, void *pContext)
{
    if (pInfo->si_code > 0 && IsInView((uintptr_t) pInfo->si_addr))
        EndAfterFault(TC_TRAP, STATUS_VIEW_FAULT);

    if (saBusBefore.sa_flags & SA_SIGINFO) {
        saBusBefore.sa_sigaction(iSig, pInfo, pContext);
        return;
    }
    if (saBusBefore.sa_handler != SIG_DFL && saBusBefore.sa_handler != SIG_IGN) {
        saBusBefore.sa_handler(iSig);
        return;
    }
    /* Its default: a fault repeats when the handler returns, a signal that
     * was sent is sent again, now to the default action. */
    sigaction(SIGBUS, &saBusBefore, nullptr);
    if (pInfo->si_code <= 0)
        raise(SIGBUS);
}

void HookBusError()
{
    struct sigaction sa;

    if (fBusHooked)
        return;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnBusError;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    fBusHooked = sigaction(SIGBUS, &sa, &saBusBefore) == 0;
}

} /* namespace */
} /* namespace os2 */

using namespace os2;

/* ====================================================== DosAllocMem */

APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag)
{
    const ULONG flValid = PAG_ACCESS | PAG_GUARD | PAG_COMMIT | OBJ_TILE | OBJ_ANY;
    Object *pObj;
    size_t cbMap;
    void *p;

    Enter();
    OS2_FAULT_RC(DosAllocMem);

    if (ppb == nullptr || cb == 0 || (flag & ~flValid) != 0 ||
        (flag & PAG_ACCESS) == 0)
        return ERROR_INVALID_PARAMETER;
    pObj = NewObject();
    if (pObj == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;

    cbMap = RoundUp(cb, PAGE_SIZE_4K);
    if (flag & OBJ_TILE)
        p = ArenaMap(cbMap, (flag & PAG_COMMIT) ? ProtOf(flag) : PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    else
        p = MapPrivate(cbMap, (flag & PAG_COMMIT) ? ProtOf(flag) : PROT_NONE);
    if (p == MAP_FAILED)
        return ErrnoToRc(errno);

    pObj->kind = KIND_PRIVATE;
    pObj->ulBase = (uintptr_t) p;
    pObj->cbObject = cb;
    pObj->cbMap = cbMap;
    pObj->flAccess = flag & PAG_ACCESS;
    *ppb = p;
    return NO_ERROR;
}

/* ======================================================== DosSetMem */

APIRET DosSetMem(PVOID pb, ULONG cb, ULONG flag)
{
    const ULONG flValid = PAG_ACCESS | PAG_GUARD | PAG_COMMIT | PAG_DECOMMIT |
                          PAG_DEFAULT;
    uintptr_t ulStart, ulEnd;
    Object *pObj;
    ULONG flNew;
    size_t cbRange;
    off_t offRange;

    Enter();
    OS2_FAULT_RC(DosSetMem);

    if (cb == 0 || (flag & ~flValid) != 0 ||
        (flag & (PAG_COMMIT | PAG_DECOMMIT)) == (PAG_COMMIT | PAG_DECOMMIT) ||
        ((flag & PAG_DEFAULT) && (flag & (PAG_ACCESS | PAG_GUARD))) ||
        (!(flag & PAG_DECOMMIT) && !(flag & PAG_DEFAULT) && !(flag & PAG_ACCESS)))
        return ERROR_INVALID_PARAMETER;

    /* The whole range, rounded out to pages, must lie in one object. */
    pObj = FindContaining((uintptr_t) pb);
    if (pObj == nullptr || pObj->kind == KIND_VIEW ||
        (pObj->kind == KIND_INHERITED && !pObj->fMapped))
        return ERROR_INVALID_ADDRESS;
    ulStart = (uintptr_t) pb & ~(uintptr_t) (PAGE_SIZE_4K - 1);
    ulEnd = RoundUp((uintptr_t) pb + cb, PAGE_SIZE_4K);
    if (ulEnd > pObj->ulBase + pObj->cbMap)
        return ERROR_INVALID_ADDRESS;
    cbRange = ulEnd - ulStart;
    offRange = (off_t) (ulStart - pObj->ulBase);

    if (pObj->kind == KIND_PRIVATE) {
        if (flag & PAG_DECOMMIT) {
            /* A fresh reservation in place frees the pages and their charge. */
            if (osMmap((void *) ulStart, cbRange, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
                return ErrnoToRc(errno);
            return NO_ERROR;
        }
        flNew = (flag & PAG_DEFAULT) ? pObj->flAccess : (flag & PAG_ACCESS);
        if (osMprotect((void *) ulStart, cbRange, ProtOf(flNew)) != 0)
            return ErrnoToRc(errno);
        return NO_ERROR;
    }

    /* Shared object: the view stays mapped; commitment is in the file. */
    if (flag & PAG_DECOMMIT) {
        if (pObj->fd >= 0)
            osFallocate(pObj->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                        offRange, (off_t) cbRange);
        else
            madvise((void *) ulStart, cbRange, MADV_DONTNEED);
        return NO_ERROR;
    }
    if (!(flag & PAG_DEFAULT)) {
        flNew = flag & PAG_ACCESS;
        if ((flNew & PAG_WRITE) && !(pObj->flView & PAG_WRITE))
            return ERROR_ACCESS_DENIED;
        if (osMprotect((void *) ulStart, cbRange, ProtOf(flNew)) != 0)
            return ErrnoToRc(errno);
    }
    if ((flag & PAG_COMMIT) &&
        CommitFileRange(pObj->fd, offRange, cbRange, (void *) ulStart,
                        ((flag & PAG_DEFAULT) ? pObj->flView : flag) & PAG_WRITE) != 0)
        return ErrnoToRc(errno);
    return NO_ERROR;
}

/* ======================================================= DosFreeMem */

APIRET DosFreeMem(PVOID pb)
{
    Object *pObj;

    Enter();
    OS2_FAULT_RC(DosFreeMem);

    pObj = FindByBase((uintptr_t) pb);
    if (pObj == nullptr || pObj->kind == KIND_VIEW ||
        (pObj->kind == KIND_INHERITED && !pObj->fMapped))
        return ERROR_INVALID_ADDRESS;

    if (pObj->kind == KIND_INHERITED) {
        /* Back to a reservation (or to the clipboard view in its place):
         * the parent's object may be got again. */
        if (pObj->fViewHere ? osMprotect(pb, pObj->cbMap, PROT_READ) != 0
                            : !ReserveInPlace(pObj))
            return ErrnoToRc(errno);
        pObj->fMapped = false;
        return NO_ERROR;
    }
    if (osMunmap(pb, pObj->cbMap) != 0)
        return ErrnoToRc(errno);
    if (pObj->kind == KIND_SHARED && pObj->fd >= 0)
        ClosePrivateFd(pObj->fd);
    DropObject(pObj);
    return NO_ERROR;
}

/* ================================================= DosAllocSharedMem */

APIRET DosAllocSharedMem(PPVOID ppb, PCSZ pszName, ULONG cb, ULONG flag)
{
    const ULONG flValid = PAG_ACCESS | PAG_GUARD | PAG_COMMIT | OBJ_TILE |
                          OBJ_GIVEABLE | OBJ_GETTABLE | OBJ_ANY;
    Object *pObj;
    size_t cbMap;
    int fd;
    void *p;

    Enter();
    OS2_FAULT_RC(DosAllocSharedMem);

    if (pszName != nullptr)
        return ERROR_NOT_SUPPORTED;        /* named objects are not provided */
    if (ppb == nullptr || cb == 0 || (flag & ~flValid) != 0 ||
        (flag & PAG_ACCESS) == 0 || (flag & (OBJ_GIVEABLE | OBJ_GETTABLE)) == 0)
        return ERROR_INVALID_PARAMETER;
    cbMap = RoundUp(cb, PAGE_SIZE_4K);
    if (cbMap > ARENA_END - ARENA_BASE)
        return ERROR_NOT_ENOUGH_MEMORY;
    pObj = NewObject();
    if (pObj == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;

    fd = CreateObjectFile(cbMap, flag);
    if (fd == FD_NONE) {
        /* Plain memory; a large object on a huge-page boundary, so it may
         * be filled a huge page at a time. */
        bool fHuge = cbMap >= HUGE_OBJECT_MIN;
        fd = -1;
        p = ArenaMap(cbMap, ProtOf(flag), MAP_PRIVATE | MAP_ANONYMOUS, -1, 0,
                     fHuge ? HUGE_PAGE_SIZE : ARENA_ALIGN);
        if (p != MAP_FAILED && fHuge)
            madvise(p, cbMap, MADV_HUGEPAGE);
    } else if (fd < 0) {
        return ErrnoToRc(errno);
    } else {
        p = ArenaMap(cbMap, ProtOf(flag), MAP_SHARED, fd, 0);
    }
    if (p == MAP_FAILED ||
        ((flag & PAG_COMMIT) &&
         CommitFileRange(fd, 0, cbMap, p, flag & PAG_WRITE) != 0)) {
        APIRET rc = ErrnoToRc(errno);
        if (p != MAP_FAILED)
            osMunmap(p, cbMap);
        if (fd >= 0)
            ClosePrivateFd(fd);
        return rc;
    }

    pObj->kind = KIND_SHARED;
    pObj->ulBase = (uintptr_t) p;
    pObj->cbObject = cb;
    pObj->cbMap = cbMap;
    pObj->flAccess = flag & PAG_ACCESS;
    pObj->flView = pObj->flAccess;
    pObj->flAlloc = flag & (OBJ_GIVEABLE | OBJ_GETTABLE);
    pObj->fd = fd;
    *ppb = p;
    return NO_ERROR;
}

/* =================================================== DosGetSharedMem */

APIRET DosGetSharedMem(PVOID pb, ULONG flag)
{
    Object *pObj;

    Enter();
    OS2_FAULT_RC(DosGetSharedMem);

    if ((flag & ~(PAG_ACCESS | PAG_GUARD)) != 0 || (flag & PAG_ACCESS) == 0)
        return ERROR_INVALID_PARAMETER;
    pObj = FindByBase((uintptr_t) pb);
    if (pObj == nullptr || (pObj->kind != KIND_SHARED && pObj->kind != KIND_INHERITED))
        return ERROR_INVALID_ADDRESS;
    if (pObj->kind == KIND_SHARED || pObj->fMapped)
        return NO_ERROR;                   /* access is there already */
    if (!pObj->fReserved)
        return ERROR_INVALID_ADDRESS;      /* its address was taken here */
    if ((flag & PAG_WRITE) && !(pObj->flAccess & PAG_WRITE))
        return ERROR_ACCESS_DENIED;

    if (pObj->fViewHere) {
        /* The file is mapped here already, read-only, as a clipboard view. */
        if (osMprotect(pb, pObj->cbMap, ProtOf(flag)) != 0)
            return ErrnoToRc(errno);
    } else if (osMmap(pb, pObj->cbMap, ProtOf(flag), MAP_SHARED | MAP_FIXED,
                      pObj->fd, 0) == MAP_FAILED) {
        return ErrnoToRc(errno);
    }
    pObj->fMapped = true;
    pObj->flView = flag & PAG_ACCESS;
    return NO_ERROR;
}

namespace os2 {

/* ====================================== objects that cross processes */

namespace {

/* One number of the variable: 1 to 16 hexadecimal digits, nothing else. */
bool ParseHex(const char **ppch, uint64_t *pull)
{
    const char *pch = *ppch;
    uint64_t ull = 0;
    int cDigits = 0;

    for (;; pch++, cDigits++) {
        int iDigit;
        if (*pch >= '0' && *pch <= '9')
            iDigit = *pch - '0';
        else if (*pch >= 'a' && *pch <= 'f')
            iDigit = *pch - 'a' + 10;
        else if (*pch >= 'A' && *pch <= 'F')
            iDigit = *pch - 'A' + 10;
        else
            break;
        if (cDigits == 16)
            return false;
        ull = ull << 4 | (uint64_t) iDigit;
    }
    if (cDigits == 0)
        return false;
    *ppch = pch;
    *pull = ull;
    return true;
}

} /* namespace */

int ParseInheritedObjects(const char *pszVar, pid_t pidParent,
                          InheritedObject *aObj, int cMax)
{
    const char *pch = pszVar;
    uint64_t ullParent;
    int cObj = 0;

    if (!ParseHex(&pch, &ullParent) || *pch != ':' || ullParent != (uint64_t) pidParent)
        return 0;
    pch++;
    while (*pch != '\0' && cObj < cMax) {
        uint64_t aull[4];
        int i;

        for (i = 0; i < 4; i++) {
            if (!ParseHex(&pch, &aull[i]))
                return cObj;
            if (i < 3 && *pch++ != ',')
                return cObj;
        }
        if (*pch != ';' && *pch != '\0')
            return cObj;
        if (*pch == ';')
            pch++;

        /* The whole object on the arena: base on a boundary, its pages up
         * to the arena's end at most (all in 64 bits: no sum can wrap). */
        uint64_t ullBase = aull[0], cb = aull[1];
        if (ullBase < ARENA_BASE || ullBase >= ARENA_END || ullBase % ARENA_ALIGN != 0 ||
            cb == 0 || cb > ARENA_END - ullBase ||
            RoundUp((size_t) cb, PAGE_SIZE_4K) > ARENA_END - ullBase ||
            aull[2] < 3 || aull[2] > INT_MAX)
            continue;
        aObj[cObj].ulBase = (uintptr_t) ullBase;
        aObj[cObj].cbObject = (size_t) cb;
        aObj[cObj].fd = (int) aull[2];
        aObj[cObj].flAccess = (ULONG) aull[3] & PAG_ACCESS;
        cObj++;
    }
    return cObj;
}

bool IsObjectFile(int fd, size_t cbMap)
{
    struct stat st;
    int flSeals;

    /* Only a memfd made with sealing allowed can carry F_SEAL_SHRINK: no
     * file of a file system, nor a tmpfs file, can be passed off as one. */
    flSeals = osFcntl(fd, F_GET_SEALS, 0);
    return flSeals >= 0 && (flSeals & F_SEAL_SHRINK) && osFstat(fd, &st) == 0 &&
           S_ISREG(st.st_mode) && (uint64_t) st.st_size >= cbMap;
}

void ImportInheritedObjects()
{
    const int MAX_INHERITED = 64;
    const char *pszVar = getenv(szInheritVar);
    InheritedObject aInherited[MAX_INHERITED];
    int cInherited;

    if (pszVar == nullptr)
        return;

    cInherited = ParseInheritedObjects(pszVar, getppid(), aInherited, MAX_INHERITED);
    for (int i = 0; i < cInherited; i++) {
        const InheritedObject &inh = aInherited[i];
        size_t cbMap = RoundUp(inh.cbObject, PAGE_SIZE_4K);
        Object *pObj;

        if (!IsObjectFile(inh.fd, cbMap) || FindContaining(inh.ulBase) != nullptr ||
            (pObj = NewObject()) == nullptr)
            continue;
        if (KeepPrivateFd(inh.fd) < 0)
            continue;

        pObj->kind = KIND_INHERITED;
        pObj->ulBase = inh.ulBase;
        pObj->cbObject = inh.cbObject;
        pObj->cbMap = cbMap;
        pObj->flAccess = inh.flAccess;
        pObj->flAlloc = OBJ_GETTABLE;
        pObj->fd = inh.fd;
        pObj->fReserved =
            osMmap((void *) inh.ulBase, cbMap, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE |
                   MAP_FIXED_NOREPLACE, -1, 0) == (void *) inh.ulBase;
    }
    /* The variable is for this process only, not for its own children. */
    unsetenv(szInheritVar);
}

bool ExportGettableObjects(char *pszVar, size_t cbVar, int *aiFds, int cFdsMax,
                           int *pcFds)
{
    size_t cch;
    int n;

    *pcFds = 0;
    n = snprintf(pszVar, cbVar, "%s=%lx:", szInheritVar, (unsigned long) getpid());
    if (n < 0 || (size_t) n >= cbVar)
        return false;
    cch = (size_t) n;
    for (auto &obj : aObject) {
        if (obj.kind != KIND_SHARED || !(obj.flAlloc & OBJ_GETTABLE))
            continue;
        if (*pcFds == cFdsMax)
            return false;
        n = snprintf(pszVar + cch, cbVar - cch, "%s%" PRIxPTR ",%zx,%x,%lx",
                     *pcFds > 0 ? ";" : "", obj.ulBase, obj.cbObject,
                     (unsigned) obj.fd, (unsigned long) obj.flAccess);
        if (n < 0 || (size_t) n >= cbVar - cch)
            return false;
        cch += (size_t) n;
        aiFds[(*pcFds)++] = obj.fd;
    }
    return true;
}

bool FindSharedObject(uintptr_t ulBase, SharedObject *pShared)
{
    Object *pObj = FindByBase(ulBase);

    if (pObj == nullptr || pObj->kind != KIND_SHARED)
        return false;
    pShared->pBase = (void *) pObj->ulBase;
    pShared->cbObject = pObj->cbObject;
    return true;
}

bool FindObjectFile(const void *pv, size_t cb, int *pfd, off_t *poff)
{
    uintptr_t ul = (uintptr_t) pv;
    Object *pObj = FindContaining(ul);

    if (pObj == nullptr || pObj->fd < 0 ||
        !(pObj->kind == KIND_SHARED ||
          (pObj->kind == KIND_INHERITED && pObj->fMapped)) ||
        cb > pObj->cbObject || ul - pObj->ulBase > pObj->cbObject - cb)
        return false;
    *pfd = pObj->fd;
    *poff = (off_t) (ul - pObj->ulBase);
    return true;
}

void ReleaseGivenObject(void *pBase)
{
    Object *pObj = FindByBase((uintptr_t) pBase);

    assert(pObj != nullptr && pObj->kind == KIND_SHARED);
    osMunmap(pBase, pObj->cbMap);
    if (pObj->fd >= 0)
        ClosePrivateFd(pObj->fd);
    DropObject(pObj);
}

/* ==================================== the layer's own memory and views */

void *AllocPrivateCommitted(size_t cb)
{
    Object *pObj = NewObject();
    size_t cbMap = RoundUp(cb, PAGE_SIZE_4K);
    void *p;

    if (pObj == nullptr)
        return nullptr;
    p = osMmap(nullptr, cbMap, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    pObj->kind = KIND_PRIVATE;
    pObj->ulBase = (uintptr_t) p;
    pObj->cbObject = cb;
    pObj->cbMap = cbMap;
    pObj->flAccess = PAG_READ | PAG_WRITE;
    return p;
}

bool ReadAt(int fd, void *pv, size_t cb, off_t off)
{
    char *pch = (char *) pv;

    while (cb > 0) {
        ssize_t cbDone = osPread(fd, pch, cb, off);

        if (cbDone < 0 && errno == EINTR)
            continue;
        if (cbDone <= 0) {
            if (cbDone == 0)
                errno = EIO;        /* the file is shorter than it said */
            return false;
        }
        pch += cbDone;
        off += cbDone;
        cb -= (size_t) cbDone;
    }
    return true;
}

void *MapFileView(int fd, off_t offData, size_t cbData)
{
    size_t cbSpan = RoundUp(cbData + 1, PAGE_SIZE_4K);
    size_t cbWhole = cbData & ~(PAGE_SIZE_4K - 1);   /* whole pages, mapped */
    size_t cbTail = cbData - cbWhole;                /* a last part page, read */
    Object *pObj = NewObject();
    uint8_t *p;
    int iErr;

    if (pObj == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    HookBusError();

    /* Zero pages first, the file's whole pages over them.  A last part
     * page is read into its zero page rather than mapped, so the zero
     * byte after the data stays whatever the file holds beyond it, or
     * comes to hold later. */
    p = (uint8_t *) ArenaMap(cbSpan, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    if (cbWhole > 0 &&
        osMmap(p, cbWhole, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, offData) == MAP_FAILED)
        goto failed;
    if (cbTail > 0 &&
        (osMprotect(p + cbWhole, PAGE_SIZE_4K, PROT_READ | PROT_WRITE) != 0 ||
         !ReadAt(fd, p + cbWhole, cbTail, offData + (off_t) cbWhole) ||
         osMprotect(p + cbWhole, PAGE_SIZE_4K, PROT_READ) != 0))
        goto failed;

    /* Only the part of the file that holds data is made present in one
     * go: a sparse file's holes stay away until they are read. */
    if (cbWhole > 0) {
        off_t offHole = lseek(fd, offData, SEEK_HOLE);
        size_t cbPresent = cbWhole;

        if (offHole >= offData && (uint64_t) (offHole - offData) < cbPresent)
            cbPresent = (size_t) (offHole - offData) & ~(PAGE_SIZE_4K - 1);
        if (cbPresent > 0 && madvise(p, cbPresent, MADV_POPULATE_READ) != 0 &&
            errno != EINVAL) {
            if (errno == EFAULT)
                errno = EIO;            /* the file was cut short meanwhile */
            goto failed;
        }
    }

    pObj->kind = KIND_VIEW;
    pObj->ulBase = (uintptr_t) p;
    pObj->cbObject = cbData;
    pObj->cbMap = cbSpan;
    pObj->flAccess = PAG_READ;
    return p;

failed:
    iErr = errno;
    osMunmap(p, cbSpan);
    errno = iErr;
    return nullptr;
}

void UnmapFileView(void *pBase)
{
    Object *pObj = FindByBase((uintptr_t) pBase);

    assert(pObj != nullptr);
    if (pObj->kind == KIND_INHERITED) {
        /* A view in an inherited object's place: a got object keeps its
         * mapping, one not got goes back to its reservation. */
        assert(pObj->fViewHere);
        pObj->fViewHere = false;
        if (!pObj->fMapped)
            ReserveInPlace(pObj);
        return;
    }
    assert(pObj->kind == KIND_VIEW);
    osMunmap(pBase, pObj->cbMap);
    DropObject(pObj);
}

int FindObjectToFill(size_t cbNeeded, void **ppBase)
{
    Object *pFound = nullptr;

    /* Only the one object the process may write into: with several, which
     * one the text is for cannot be told. */
    for (auto &obj : aObject) {
        if (obj.kind != KIND_INHERITED || !(obj.flAccess & PAG_WRITE))
            continue;
        if (pFound != nullptr)
            return -1;
        pFound = &obj;
    }
    if (pFound == nullptr || !pFound->fReserved || pFound->fMapped ||
        pFound->fViewHere || pFound->fd < 0 || pFound->cbObject < cbNeeded)
        return -1;
    *ppBase = (void *) pFound->ulBase;
    return pFound->fd;
}

void *MapViewInObject(void *pBase, size_t cbData)
{
    Object *pObj = FindByBase((uintptr_t) pBase);
    size_t cbPresent = RoundUp(cbData + 1, PAGE_SIZE_4K);

    assert(pObj != nullptr && pObj->kind == KIND_INHERITED && !pObj->fMapped &&
           !pObj->fViewHere && cbData < pObj->cbObject);
    /* The zero byte behind the data goes into the file itself: the view
     * and the object are the same bytes. */
    while (osPwrite(pObj->fd, "", 1, (off_t) cbData) != 1)
        if (errno != EINTR)
            return nullptr;
    if (osMmap(pBase, pObj->cbMap, PROT_READ, MAP_SHARED | MAP_FIXED, pObj->fd, 0) ==
        MAP_FAILED)
        return nullptr;
    pObj->fViewHere = true;
    /* The pages hold the data already: mapped in one go, not a fault each. */
    madvise(pBase, cbPresent, MADV_POPULATE_READ);
    return pBase;
}

} /* namespace os2 */
