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
 * the child was started.
 *
 * Protocol of an arena address: free -> reserved by mmap
 * (MAP_FIXED_NOREPLACE, so nothing foreign is ever replaced) -> recorded
 * in the object table -> released by munmap, then dropped from the table.
 */

#include "os2_internal.h"

#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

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

/* Creates the file of a new shared object: FD_NONE for an object that
 * can only be given, which needs none, else a memfd.  -1 with errno on
 * failure. */
int CreateObjectFile(size_t cbMap, ULONG flAlloc)
{
    int fd;

    if ((flAlloc & (OBJ_GIVEABLE | OBJ_GETTABLE)) == OBJ_GIVEABLE)
        return FD_NONE;
    fd = KeepPrivateFd(osMemfdCreate("os2-shared", MFD_CLOEXEC));
    if (fd < 0)
        return -1;
    if (osFtruncate(fd, (off_t) cbMap) != 0) {
        ClosePrivateFd(fd);
        return -1;
    }
    return fd;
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
        /* Back to a reservation: the parent's object may be got again. */
        if (osMmap(pb, pObj->cbMap, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
                   -1, 0) == MAP_FAILED)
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

    if (osMmap(pb, pObj->cbMap, ProtOf(flag), MAP_SHARED | MAP_FIXED,
               pObj->fd, 0) == MAP_FAILED)
        return ErrnoToRc(errno);
    pObj->fMapped = true;
    pObj->flView = flag & PAG_ACCESS;
    return NO_ERROR;
}

namespace os2 {

/* ====================================== objects that cross processes */

void ImportInheritedObjects()
{
    const char *pszVar = getenv(szInheritVar);
    const char *pch;
    char *pchEnd;
    unsigned long ulParent;

    if (pszVar == nullptr)
        return;

    /* "<parent pid>:<base>,<size>,<fd>,<access>;..." in hexadecimal. */
    ulParent = strtoul(pszVar, &pchEnd, 16);
    if (*pchEnd == ':' && (pid_t) ulParent == getppid()) {
        pch = pchEnd + 1;
        while (*pch != '\0') {
            unsigned long aul[4];
            struct stat st;
            Object *pObj;
            int i;

            for (i = 0; i < 4; i++) {
                aul[i] = strtoul(pch, &pchEnd, 16);
                if (pchEnd == pch || (i < 3 && *pchEnd != ','))
                    break;
                pch = pchEnd + 1;
            }
            if (i < 4 || (*pchEnd != ';' && *pchEnd != '\0'))
                break;
            pch = *pchEnd == ';' ? pchEnd + 1 : pchEnd;

            uintptr_t ulBase = aul[0];
            size_t cbMap = RoundUp(aul[1], PAGE_SIZE_4K);
            int fd = (int) aul[2];
            if (ulBase < ARENA_BASE || ulBase % ARENA_ALIGN != 0 ||
                aul[1] == 0 || cbMap > ARENA_END - ulBase || fd < 3 ||
                osFstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                (size_t) st.st_size < cbMap ||
                FindContaining(ulBase) != nullptr ||
                (pObj = NewObject()) == nullptr)
                continue;
            if (KeepPrivateFd(fd) < 0)
                continue;

            pObj->kind = KIND_INHERITED;
            pObj->ulBase = ulBase;
            pObj->cbObject = aul[1];
            pObj->cbMap = cbMap;
            pObj->flAccess = (ULONG) aul[3] & PAG_ACCESS;
            pObj->flAlloc = OBJ_GETTABLE;
            pObj->fd = fd;
            pObj->fReserved =
                osMmap((void *) ulBase, cbMap, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE |
                       MAP_FIXED_NOREPLACE, -1, 0) == (void *) ulBase;
        }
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

void *MapFileView(int fd, off_t offData, size_t cbData)
{
    size_t cbSpan = RoundUp(cbData + 1, PAGE_SIZE_4K);
    Object *pObj = NewObject();
    void *p;

    if (pObj == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    /* Zero pages first, the file over them: a zero byte always follows
     * the data, even when the data fills its last page. */
    p = ArenaMap(cbSpan, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    if (cbData > 0 &&
        osMmap(p, RoundUp(cbData, PAGE_SIZE_4K), PROT_READ,
               MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, offData) == MAP_FAILED) {
        int iSaved = errno;
        osMunmap(p, cbSpan);
        errno = iSaved;
        return nullptr;
    }
    pObj->kind = KIND_VIEW;
    pObj->ulBase = (uintptr_t) p;
    pObj->cbObject = cbData;
    pObj->cbMap = cbSpan;
    pObj->flAccess = PAG_READ;
    return p;
}

void UnmapFileView(void *pBase)
{
    Object *pObj = FindByBase((uintptr_t) pBase);

    assert(pObj != nullptr && pObj->kind == KIND_VIEW);
    osMunmap(pBase, pObj->cbMap);
    DropObject(pObj);
}

} /* namespace os2 */
