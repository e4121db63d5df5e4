/*
 * os2_desktop.cpp - the desktop and its clipboard: WinInitialize,
 * WinTerminate, WinCreateMsgQueue, WinDestroyMsgQueue and the clipboard
 * services.
 *
 * The desktop is a private directory of the user: $BORDEX_DESKTOP, else
 * $XDG_RUNTIME_DIR/bordex-desktop, else /tmp/bordex-desktop-<uid>.  The
 * variable must name an absolute path: a relative one would name another
 * desktop in every directory.  A
 * missing one is created (the last component only) with mode 0700.  It
 * is opened once without following a symbolic link and used only if it is
 * a directory owned by this user with no access for group or others;
 * everything in it is reached relative to that descriptor, again without
 * following links, and its subdirectories pass the same check.  It holds:
 *
 *   clipboard.lock   flock'ed exclusively by the process that has the
 *                    clipboard open; released by the kernel when that
 *                    process ends in any way
 *   clipboard/       the store: one file "fmt-<n>" per format that holds
 *                    data, and "tmp-..." files of a writer in progress
 *   queues/          the queue-name locks (os2_sessions.cpp)
 *
 * A store file is one 4096-byte header page (magic, format, information
 * word, data size, handle) and then the data, so the data can be mapped
 * directly.  Text (CF_TEXT) is only ever stored by pointer.  A file is
 * believed only as far as it agrees with its header: one whose header is
 * not this layer's, or declares more data than the file holds, is a
 * damaged store (ERROR_INVALID_DATA); data beyond the declared size is
 * never read.  A format is replaced by writing a complete file under a
 * temporary name and putting it in the old one's place in one step, so a
 * reader sees the old data or the new, never part of either, and a writer
 * killed half-way leaves the store as it was.  Only the holder of the
 * clipboard writes; it removes what a killed writer left at its open.
 *
 * Reading needs the open clipboard, except for the format query: the
 * data is mapped read-only into the shared arena, followed by a zero byte,
 * and stays mapped until the clipboard is closed.
 *
 * With the desktop bridge on (bridge.h: a Wayland seat's selection or an
 * X display's), the text format CF_TEXT lives on the desktop's selection:
 * a new text is published in the store as always and then handed to a
 * serving process that holds the selection; emptying leaves the selection
 * without text; reading asks who holds it.  When the holder is the server
 * of the store's current text, the store is read as always; another
 * holder's text is received into a memory file that is mapped in the same
 * way; no holder means no text.  Other formats stay in the store.
 */

#include "os2_internal.h"
#include "bridge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace os2;

/* ============================================================ desktop */

const char szLockFile[] = "clipboard.lock";
const char szStoreDir[] = "clipboard";
const char szQueueDir[] = "queues";

struct DesktopState {
    bool    fOpen;
    char    szPath[4096];
    Desktop desktop;
    int     fdLock;           /* clipboard.lock, -1 until first needed */
};

DesktopState ds = { false, "", { -1, -1, -1 }, -1 };

/* The desktop's path; 0, or ENAMETOOLONG when it does not fit, EACCES
 * when the variable names a relative path. */
int DesktopPath(char *pszPath, size_t cbPath)
{
    const char *pszDesktop = getenv("BORDEX_DESKTOP");
    const char *pszRuntime = getenv("XDG_RUNTIME_DIR");
    int cch;

    if (pszDesktop != nullptr && *pszDesktop != '\0' && *pszDesktop != '/')
        return EACCES;
    if (pszDesktop != nullptr && *pszDesktop != '\0')
        cch = snprintf(pszPath, cbPath, "%s", pszDesktop);
    else if (pszRuntime != nullptr && pszRuntime[0] == '/')
        cch = snprintf(pszPath, cbPath, "%s/bordex-desktop", pszRuntime);
    else
        cch = snprintf(pszPath, cbPath, "/tmp/bordex-desktop-%lu",
                       (unsigned long) geteuid());
    if (cch < 0 || (size_t) cch >= cbPath)
        return ENAMETOOLONG;
    /* A trailing slash would make the last component followed. */
    while (cch > 1 && pszPath[cch - 1] == '/')
        pszPath[--cch] = '\0';
    return 0;
}

/* Opens (creating it when missing) a directory that only this user can
 * use; -1 with errno, EACCES when it is not safe. */
int OpenPrivateDir(int fdAt, const char *pszName)
{
    struct stat st;
    int fd;

    fd = osOpenat(fdAt, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0 && errno == ENOENT) {
        if (osMkdirat(fdAt, pszName, 0700) != 0 && errno != EEXIST)
            return -1;
        fd = osOpenat(fdAt, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            errno = EACCES;           /* a link or no directory: not ours */
        return -1;
    }
    fd = KeepPrivateFd(fd);
    if (fd < 0)
        return -1;
    if (osFstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        ClosePrivateFd(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

void CloseDesktop(Desktop *pDesktop)
{
    ClosePrivateFd(pDesktop->fdQueues);
    ClosePrivateFd(pDesktop->fdClip);
    ClosePrivateFd(pDesktop->fdDir);
    pDesktop->fdDir = pDesktop->fdClip = pDesktop->fdQueues = -1;
}

/* ================================================ Presentation Manager */

const ULONG HAB_TAG = 0x00010000;
const ULONG HMQ_TAG = 0x00020000;

USHORT usGeneration;    /* of the current anchor block */
bool   fHab;
bool   fHmq;
bool   fClipbrdOpen;
APIRET rcLastQuery;     /* why the last clipboard query failed; WinGetLastError */
std::string strErrorText;   /* the desktop's words on the last failure; WinGetErrorInfo */

HAB CurrentHab()
{
    return HAB_TAG | usGeneration;
}

bool IsValidHab(HAB hab)
{
    return fHab && hab == CurrentHab();
}

/* ========================================================= the store */

const char achMagic[8] = { 'O', 'S', '2', 'C', 'L', 'I', 'P', '1' };

struct StoreHeader {
    char  achMagic[8];
    ULONG ulFormat;
    ULONG ulFmtInfo;
    ULONG cbData;      /* CFI_POINTER: bytes of data after the header page */
    ULONG ulHandle;    /* otherwise: the handle word itself */
};

struct View {
    ULONG ulFormat;
    bool  fCurrent;    /* still the format's data as far as we know */
    void *p;
};

/* The largest text taken from another owner of the desktop's selection:
 * what a reader's 64 MB object holds with its NUL. */
const size_t CB_DISPLAY_TEXT_MAX = 0x4000000 - 1;

const int MAX_VIEWS = 64;
View aView[MAX_VIEWS];
int  cViews;
unsigned uTmpCounter;

void FormatFileName(ULONG ulFormat, char *psz, size_t cb)
{
    snprintf(psz, cb, "fmt-%lu", (unsigned long) ulFormat);
}

/* Whether a header read from a file of cbFile bytes is one the layer
 * wrote for the format: its magic and format, exactly one of "by pointer"
 * and "by handle", and by pointer no more data than the file holds. */
bool IsSoundHeader(const StoreHeader *pHeader, ULONG ulFormat, uint64_t cbFile)
{
    ULONG flKind = pHeader->ulFmtInfo & (CFI_POINTER | CFI_HANDLE);

    return memcmp(pHeader->achMagic, achMagic, sizeof achMagic) == 0 &&
           pHeader->ulFormat == ulFormat && cbFile >= PAGE_SIZE_4K &&
           (flKind == CFI_HANDLE ||
            (flKind == CFI_POINTER && cbFile - PAGE_SIZE_4K >= pHeader->cbData));
}

/* Opens a format's file and reads and checks its header.  -1 with *prc
 * NO_ERROR when the format holds no data (no file), ERROR_INVALID_DATA
 * when the file is damaged, or the return code of what failed. */
int OpenFormat(ULONG ulFormat, StoreHeader *pHeader, APIRET *prc)
{
    char szName[32];
    struct stat st;
    ssize_t cb;
    int fd;

    FormatFileName(ulFormat, szName, sizeof szName);
    fd = osOpenat(ds.desktop.fdClip, szName,
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
        *prc = errno == ENOENT ? (APIRET) NO_ERROR : ErrnoToRc(errno);
        return -1;
    }
    if (osFstat(fd, &st) != 0) {
        *prc = ErrnoToRc(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *prc = ERROR_INVALID_DATA;
    } else {
        do
            cb = osPread(fd, pHeader, sizeof *pHeader, 0);
        while (cb < 0 && errno == EINTR);
        if (cb < 0)
            *prc = ErrnoToRc(errno);
        else if (cb != (ssize_t) sizeof *pHeader ||
                 !IsSoundHeader(pHeader, ulFormat, (uint64_t) st.st_size))
            *prc = ERROR_INVALID_DATA;
        else
            *prc = NO_ERROR;
    }
    if (*prc != NO_ERROR) {
        CloseQuietly(fd);
        return -1;
    }
    return fd;
}

/* Calls pfn with every name in the store. */
template <typename F> void ForEachStoreEntry(F pfn)
{
    /* A descriptor of its own: a duplicate would share the read position. */
    int fd = osOpenat(ds.desktop.fdClip, ".",
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    DIR *pDir;
    struct dirent *pEntry;

    if (fd < 0)
        return;
    pDir = fdopendir(fd);
    if (pDir == nullptr) {
        CloseQuietly(fd);
        return;
    }
    while ((pEntry = readdir(pDir)) != nullptr)
        pfn(pEntry->d_name);
    closedir(pDir);
}

bool HasPrefix(const char *psz, const char *pszPrefix)
{
    return strncmp(psz, pszPrefix, strlen(pszPrefix)) == 0;
}

/* Removes what a writer that was killed left behind. */
void SweepStore()
{
    ForEachStoreEntry([](const char *pszName) {
        if (HasPrefix(pszName, "tmp-"))
            osUnlinkat(ds.desktop.fdClip, pszName, 0);
    });
}

void NextTmpName(char *psz, size_t cb)
{
    snprintf(psz, cb, "tmp-%ld-%u", (long) getpid(), ++uTmpCounter);
}

/* A new file in the store under a temporary name; -1 with errno. */
int NewStoreFile(char *pszTmpName, size_t cbTmpName)
{
    NextTmpName(pszTmpName, cbTmpName);
    return osOpenat(ds.desktop.fdClip, pszTmpName,
                    O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int WriteAll(int fd, const void *pv, size_t cb, off_t off)
{
    const char *pch = (const char *) pv;

    while (cb > 0) {
        ssize_t cbDone = osPwrite(fd, pch, cb, off);

        if (cbDone < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        pch += cbDone;
        off += cbDone;
        cb -= (size_t) cbDone;
    }
    return 0;
}

/* Makes the complete store file under pszTmpName the format's data, in
 * one step.  An old file is exchanged with the new one and then removed
 * under the temporary name, rather than replaced by a rename: some file
 * systems (ext4) write the new file's data out at once when a rename
 * replaces a file, which would make every large replacement wait for the
 * disk. */
bool Publish(const char *pszTmpName, ULONG ulFormat)
{
    const int fdClip = ds.desktop.fdClip;
    char szName[32];

    FormatFileName(ulFormat, szName, sizeof szName);
    if (osRenameat2(fdClip, pszTmpName, fdClip, szName, RENAME_EXCHANGE) == 0) {
        osUnlinkat(fdClip, pszTmpName, 0);
        return true;
    }
    return (errno == ENOENT || errno == EINVAL || errno == ENOSYS) &&
           osRenameat2(fdClip, pszTmpName, fdClip, szName, 0) == 0;
}

/* A new store file holding the header and cbData bytes from pvData.  With
 * pfdPublished, a read-only descriptor of the published file comes back
 * there (the caller closes it). */
bool WriteNewFormat(const StoreHeader *pHeader, const void *pvData, size_t cbData,
                    int *pfdPublished = nullptr)
{
    char szTmpName[64];
    int fd = NewStoreFile(szTmpName, sizeof szTmpName);
    int fdReadOnly = -1;
    bool fDone;

    if (fd < 0)
        return false;
    fDone = WriteAll(fd, pHeader, sizeof *pHeader, 0) == 0 &&
            (cbData == 0 || WriteAll(fd, pvData, cbData, PAGE_SIZE_4K) == 0) &&
            osFtruncate(fd, (off_t) (PAGE_SIZE_4K + cbData)) == 0;
    if (fDone && pfdPublished != nullptr) {
        fdReadOnly = osOpenat(ds.desktop.fdClip, szTmpName,
                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        fDone = fdReadOnly >= 0;
    }
    fDone = fDone && Publish(szTmpName, pHeader->ulFormat);
    if (!fDone) {
        osUnlinkat(ds.desktop.fdClip, szTmpName, 0);
        CloseQuietly(fdReadOnly);
    } else if (pfdPublished != nullptr) {
        *pfdPublished = fdReadOnly;
    }
    CloseQuietly(fd);
    return fDone;
}

/* Hands the text just published in fdText (the object at pvObject) to a
 * server on the desktop's selection. */
bool OfferDisplayText(int fdText, const void *pvObject, size_t cbObject)
{
    /* The text ends at its first NUL, as every reader of CF_TEXT sees it. */
    const void *pvNul = memchr(pvObject, '\0', cbObject);
    size_t cbText = pvNul != nullptr ? (size_t) ((const char *) pvNul -
                                                 (const char *) pvObject)
                                     : cbObject;

    return bridge::OfferText(ds.desktop.fdDir, ds.szPath, fdText,
                          (off_t) PAGE_SIZE_4K, cbText);
}

/* Where a format's data is to be read: in the store, on the desktop's
 * selection (another owner's text), or nowhere (nobody owns the
 * selection).  fdStore is the format's file in the store, or -1 (then
 * rcLastQuery tells whether it is missing or could not be read).  When
 * the selection decides that the store does not hold the text, whatever
 * kept the store's file from being read is no failure of the query. */
enum Source { SOURCE_STORE, SOURCE_DISPLAY, SOURCE_NONE };

Source LocateData(ULONG ulFormat, int fdStore)
{
    if (ulFormat != CF_TEXT || !bridge::BridgeOn())
        return fdStore >= 0 ? SOURCE_STORE : SOURCE_NONE;
    switch (bridge::QueryOwner(ds.desktop.fdDir, fdStore)) {
    case bridge::OWNER_STORE:
        return fdStore >= 0 ? SOURCE_STORE : SOURCE_NONE;
    case bridge::OWNER_OTHER:
        rcLastQuery = NO_ERROR;
        return SOURCE_DISPLAY;
    default:
        rcLastQuery = NO_ERROR;
        return SOURCE_NONE;
    }
}

bool SameFile(int fd1, int fd2)
{
    struct stat st1, st2;

    return osFstat(fd1, &st1) == 0 && osFstat(fd2, &st2) == 0 &&
           st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino;
}

/* Maps the text of another owner of the desktop's selection, received,
 * like a format's file; NULL when it cannot be had.  In a process that
 * holds a gettable object of its starter's (a reader), the text is
 * received straight into that object's file and the view lies in its
 * place, so the text is in memory once (FindObjectToFill). */
void *MapDisplayText()
{
    void *pInto = nullptr;
    int fdInto = FindObjectToFill(CB_DISPLAY_TEXT_MAX + 1, &pInto);
    size_t cbText;
    int fd = bridge::ConvertText(CB_DISPLAY_TEXT_MAX, &cbText, fdInto);
    void *p;

    if (fd < 0)
        return nullptr;
    p = fdInto >= 0 && SameFile(fd, fdInto) ? MapViewInObject(pInto, cbText)
                                            : MapFileView(fd, 0, cbText);
    CloseQuietly(fd);
    return p;
}

/* Copies cb bytes of fd from off to the start of the object's file
 * fdInto, in the kernel where the two file systems allow it, else through
 * a buffer; false (with errno) when the file does not hold them or cannot
 * be read or written. */
bool CopyToObjectFile(int fd, off_t off, size_t cb, int fdInto)
{
    static char achBuffer[256 * 1024];
    off_t offOut = 0;

    while (cb > 0) {
        ssize_t cbDone = osCopyFileRange(fd, &off, fdInto, &offOut, cb, 0);

        if (cbDone > 0) {
            cb -= (size_t) cbDone;
            continue;
        }
        if (cbDone == 0) {
            errno = EIO;                /* the file is shorter than it said */
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return false;
        break;                          /* across file systems */
    }
    while (cb > 0) {
        size_t cbPiece = std::min(cb, sizeof achBuffer);

        if (!ReadAt(fd, achBuffer, cbPiece, off) ||
            WriteAll(fdInto, achBuffer, cbPiece, offOut) != 0)
            return false;
        off += (off_t) cbPiece;
        offOut += (off_t) cbPiece;
        cb -= cbPiece;
    }
    return true;
}

/* Maps cbData bytes of a format's store file fd; in a reader, as a copy
 * in the place of the object it will copy them to (see MapDisplayText),
 * else as a view of the file.  NULL with errno. */
void *MapStoreData(int fd, size_t cbData)
{
    void *pInto = nullptr;
    int fdInto = FindObjectToFill(cbData + 1, &pInto);

    if (fdInto < 0)
        return MapFileView(fd, PAGE_SIZE_4K, cbData);
    if (!CopyToObjectFile(fd, PAGE_SIZE_4K, cbData, fdInto))
        return nullptr;
    return MapViewInObject(pInto, cbData);
}

/* Whether the format has no place because the desktop named for it
 * refused or did not answer (bridge.h, DesktopFailure); then the call
 * fails with that as its words, and the store is not used in its stead. */
bool DesktopRefuses(ULONG ulFormat)
{
    const char *pszWhy = ulFormat == CF_TEXT ? bridge::DesktopFailure() : nullptr;

    if (pszWhy == nullptr)
        return false;
    rcLastQuery = ERROR_NOT_READY;
    strErrorText = pszWhy;
    return true;
}

void ForgetViews(ULONG ulFormat, bool fAll)
{
    for (int i = 0; i < cViews; i++)
        if (fAll || aView[i].ulFormat == ulFormat)
            aView[i].fCurrent = false;
}

void CloseClipbrd()
{
    for (int i = 0; i < cViews; i++)
        UnmapFileView(aView[i].p);
    cViews = 0;
    while (osFlock(ds.fdLock, LOCK_UN) != 0 && errno == EINTR)
        ;
    fClipbrdOpen = false;
}

} /* namespace */

namespace os2 {

int TakeReceivedTextFile(size_t cbMap)
{
    return bridge::AdoptReceivedText(cbMap);
}

int OpenDesktop(const Desktop **ppDesktop)
{
    char szPath[sizeof ds.szPath];
    Desktop desktop = { -1, -1, -1 };
    int iErr;

    iErr = DesktopPath(szPath, sizeof szPath);
    if (iErr != 0)
        return iErr;
    /* The desktop a process works with changes only with the variable,
     * and never while it holds the clipboard. */
    if (ds.fOpen && (strcmp(szPath, ds.szPath) == 0 || fClipbrdOpen)) {
        *ppDesktop = &ds.desktop;
        return 0;
    }

    desktop.fdDir = OpenPrivateDir(AT_FDCWD, szPath);
    if (desktop.fdDir < 0)
        return errno;
    desktop.fdClip = OpenPrivateDir(desktop.fdDir, szStoreDir);
    if (desktop.fdClip >= 0)
        desktop.fdQueues = OpenPrivateDir(desktop.fdDir, szQueueDir);
    if (desktop.fdClip < 0 || desktop.fdQueues < 0) {
        iErr = errno;
        CloseDesktop(&desktop);
        return iErr;
    }

    if (ds.fOpen) {
        CloseDesktop(&ds.desktop);
        ClosePrivateFd(ds.fdLock);
    }
    ds.fOpen = true;
    strcpy(ds.szPath, szPath);
    ds.desktop = desktop;
    ds.fdLock = -1;
    *ppDesktop = &ds.desktop;
    return 0;
}

bool ExportClipboardDecision(char *pszVar, size_t cbVar, int *pfdInherit)
{
    return bridge::ExportDecision(pszVar, cbVar, pfdInherit);
}

} /* namespace os2 */

/* ==================================================== WinInitialize */

HAB WinInitialize(ULONG flOptions)
{
    const Desktop *pDesktop;

    Enter();
    OS2_FAULT_VALUE(WinInitialize, NULLHANDLE);

    (void) flOptions;
    if (fHab)
        return CurrentHab();
    if (OpenDesktop(&pDesktop) != 0)
        return NULLHANDLE;
    usGeneration = (USHORT) (usGeneration + 1 == 0 ? 1 : usGeneration + 1);
    fHab = true;
    return CurrentHab();
}

/* ===================================================== WinTerminate */

BOOL WinTerminate(HAB hab)
{
    Enter();
    OS2_FAULT_VALUE(WinTerminate, FALSE);

    if (!IsValidHab(hab))
        return FALSE;
    if (fClipbrdOpen)
        CloseClipbrd();
    fHmq = false;
    fHab = false;
    return TRUE;
}

/* ================================================ WinCreateMsgQueue */

HMQ WinCreateMsgQueue(HAB hab, LONG cmsg)
{
    Enter();
    OS2_FAULT_VALUE(WinCreateMsgQueue, NULLHANDLE);

    if (!IsValidHab(hab) || cmsg < 0 || fHmq)
        return NULLHANDLE;
    fHmq = true;
    return HMQ_TAG | usGeneration;
}

/* =============================================== WinDestroyMsgQueue */

BOOL WinDestroyMsgQueue(HMQ hmq)
{
    Enter();
    OS2_FAULT_VALUE(WinDestroyMsgQueue, FALSE);

    if (!fHab || !fHmq || hmq != (HMQ_TAG | usGeneration))
        return FALSE;
    fHmq = false;
    return TRUE;
}

/* =================================================== WinOpenClipbrd */

BOOL WinOpenClipbrd(HAB hab)
{
    struct stat st;
    int fd;

    Enter();
    OS2_FAULT_VALUE(WinOpenClipbrd, FALSE);

    if (!IsValidHab(hab))
        return FALSE;
    if (fClipbrdOpen)
        return TRUE;
    if (ds.fdLock < 0) {
        fd = KeepPrivateFd(osOpenat(ds.desktop.fdDir, szLockFile,
                                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                                    0600));
        if (fd < 0)
            return FALSE;
        if (osFstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid()) {
            ClosePrivateFd(fd);
            return FALSE;
        }
        ds.fdLock = fd;
    }
    /* Waits while another process has the clipboard open. */
    while (osFlock(ds.fdLock, LOCK_EX) != 0)
        if (errno != EINTR)
            return FALSE;
    fClipbrdOpen = true;
    SweepStore();
    return TRUE;
}

/* ================================================== WinCloseClipbrd */

BOOL WinCloseClipbrd(HAB hab)
{
    Enter();
    OS2_FAULT_VALUE(WinCloseClipbrd, FALSE);

    if (!IsValidHab(hab) || !fClipbrdOpen)
        return FALSE;
    CloseClipbrd();
    return TRUE;
}

/* ================================================== WinEmptyClipbrd */

BOOL WinEmptyClipbrd(HAB hab)
{
    bool fDone = true;

    Enter();
    OS2_FAULT_VALUE(WinEmptyClipbrd, FALSE);

    strErrorText.clear();
    if (!IsValidHab(hab) || !fClipbrdOpen || DesktopRefuses(CF_TEXT))
        return FALSE;
    ForEachStoreEntry([&fDone](const char *pszName) {
        if ((HasPrefix(pszName, "fmt-") || HasPrefix(pszName, "tmp-")) &&
            osUnlinkat(ds.desktop.fdClip, pszName, 0) != 0 && errno != ENOENT)
            fDone = false;
    });
    ForgetViews(0, true);
    /* Applications on the desktop see an empty clipboard too. */
    if (fDone && bridge::BridgeOn() && !bridge::EmptyText(ds.desktop.fdDir, ds.szPath))
        fDone = false;
    return fDone ? TRUE : FALSE;
}

/* ================================================ WinSetClipbrdData */

BOOL WinSetClipbrdData(HAB hab, ULONG ulData, ULONG fmt, ULONG rgfFmtInfo)
{
    StoreHeader header;
    SharedObject obj;
    bool fOnDisplay;
    int fdPublished = -1;

    Enter();
    OS2_FAULT_VALUE(WinSetClipbrdData, FALSE);

    strErrorText.clear();
    if (!IsValidHab(hab) || !fClipbrdOpen || fmt == 0 ||
        ((rgfFmtInfo & CFI_POINTER) != 0) == ((rgfFmtInfo & CFI_HANDLE) != 0) ||
        DesktopRefuses(fmt))
        return FALSE;
    /* A text is read where it lies; a word standing for it is no text. */
    if (fmt == CF_TEXT && !(rgfFmtInfo & CFI_POINTER))
        return FALSE;

    memset(&header, 0, sizeof header);
    memcpy(header.achMagic, achMagic, sizeof achMagic);
    header.ulFormat = fmt;
    header.ulFmtInfo = rgfFmtInfo;

    if (rgfFmtInfo & CFI_HANDLE) {
        /* A handle is kept as the word it is. */
        header.ulHandle = ulData;
        if (!WriteNewFormat(&header, nullptr, 0))
            return FALSE;
        ForgetViews(fmt, false);
        return TRUE;
    }

    /* By pointer: the whole shared object, NUL bytes and all.  The text
     * goes on to the desktop's selection once it is in the store; when
     * that does not take it, the object stays the caller's. */
    if (!FindSharedObject(ulData, &obj))
        return FALSE;
    header.cbData = (ULONG) obj.cbObject;
    fOnDisplay = fmt == CF_TEXT && bridge::BridgeOn();
    if (!WriteNewFormat(&header, obj.pBase, obj.cbObject,
                        fOnDisplay ? &fdPublished : nullptr))
        return FALSE;
    ForgetViews(fmt, false);
    if (fOnDisplay) {
        bool fOffered = OfferDisplayText(fdPublished, obj.pBase, obj.cbObject);
        CloseQuietly(fdPublished);
        if (!fOffered)
            return FALSE;
    }
    ReleaseGivenObject(obj.pBase);
    return TRUE;
}

/* ============================================== WinQueryClipbrdData */

ULONG WinQueryClipbrdData(HAB hab, ULONG fmt)
{
    StoreHeader header;
    void *p = nullptr;
    int fd;

    Enter();
    OS2_FAULT_VALUE(WinQueryClipbrdData, 0);

    rcLastQuery = NO_ERROR;
    strErrorText.clear();
    if (!IsValidHab(hab) || !fClipbrdOpen || DesktopRefuses(fmt))
        return 0;
    for (int i = 0; i < cViews; i++)
        if (aView[i].fCurrent && aView[i].ulFormat == fmt)
            return (ULONG) (uintptr_t) aView[i].p;
    if (cViews == MAX_VIEWS) {
        rcLastQuery = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }

    fd = OpenFormat(fmt, &header, &rcLastQuery);
    switch (LocateData(fmt, fd)) {
    case SOURCE_NONE:
        CloseQuietly(fd);
        return 0;
    case SOURCE_DISPLAY:
        CloseQuietly(fd);
        p = MapDisplayText();
        if (p == nullptr)
            rcLastQuery = ERROR_READ_FAULT;
        break;
    case SOURCE_STORE:
        if (!(header.ulFmtInfo & CFI_POINTER)) {
            CloseQuietly(fd);
            /* Text by handle was not stored by this layer: its word is no
             * address, and is never handed out as one. */
            if (fmt == CF_TEXT) {
                rcLastQuery = ERROR_INVALID_DATA;
                return 0;
            }
            return header.ulHandle;
        }
        p = MapStoreData(fd, header.cbData);
        if (p == nullptr)
            rcLastQuery = ErrnoToRc(errno);
        CloseQuietly(fd);
        break;
    }
    if (p == nullptr)
        return 0;
    aView[cViews].ulFormat = fmt;
    aView[cViews].fCurrent = true;
    aView[cViews].p = p;
    cViews++;
    return (ULONG) (uintptr_t) p;
}

/* =========================================== WinQueryClipbrdFmtInfo */

BOOL WinQueryClipbrdFmtInfo(HAB hab, ULONG fmt, PULONG prgfFmtInfo)
{
    StoreHeader header;
    Source source;
    int fd;

    Enter();
    OS2_FAULT_VALUE(WinQueryClipbrdFmtInfo, FALSE);

    rcLastQuery = NO_ERROR;
    strErrorText.clear();
    if (!IsValidHab(hab) || prgfFmtInfo == nullptr || DesktopRefuses(fmt))
        return FALSE;
    fd = OpenFormat(fmt, &header, &rcLastQuery);
    source = LocateData(fmt, fd);
    CloseQuietly(fd);
    switch (source) {
    case SOURCE_NONE:
        return FALSE;
    case SOURCE_DISPLAY:
        /* An owner that does not answer counts as holding text; the read
         * that follows reports the failure. */
        if (!bridge::OtherOwnerHasText(CB_DISPLAY_TEXT_MAX))
            return FALSE;
        *prgfFmtInfo = CFI_POINTER;
        return TRUE;
    case SOURCE_STORE:
        break;
    }
    *prgfFmtInfo = header.ulFmtInfo;
    return TRUE;
}

/* =================================================== WinGetLastError */

ERRORID WinGetLastError(HAB hab)
{
    APIRET rc;

    Enter();
    OS2_FAULT_VALUE(WinGetLastError, 0);

    (void) hab;
    rc = rcLastQuery;
    rcLastQuery = NO_ERROR;
    return rc == NO_ERROR ? 0 : MAKEERRORID(SEVERITY_ERROR, rc);
}

/* =================================================== WinGetErrorInfo */

PERRINFO WinGetErrorInfo(HAB hab)
{
    PERRINFO p;
    size_t cbText;
    ULONG *poffMsg;

    Enter();
    OS2_FAULT_VALUE(WinGetErrorInfo, nullptr);

    if (!IsValidHab(hab) || strErrorText.empty())
        return nullptr;
    /* The fixed part, the table of one message offset, the message. */
    cbText = strErrorText.size() + 1;
    p = (PERRINFO) calloc(1, sizeof (ERRINFO) + sizeof (ULONG) + cbText);
    if (p == nullptr)
        return nullptr;
    p->cbFixedErrInfo = sizeof (ERRINFO);
    p->idError = MAKEERRORID(SEVERITY_ERROR, rcLastQuery != NO_ERROR ? rcLastQuery
                                                                     : ERROR_NOT_READY);
    p->cDetailLevel = 1;
    p->offaoffszMsg = sizeof (ERRINFO);
    p->offBinaryData = (ULONG) (sizeof (ERRINFO) + sizeof (ULONG) + cbText);
    poffMsg = (ULONG *) ((char *) p + p->offaoffszMsg);
    poffMsg[0] = (ULONG) (sizeof (ERRINFO) + sizeof (ULONG));
    memcpy((char *) p + poffMsg[0], strErrorText.c_str(), cbText);
    return p;
}

/* ================================================== WinFreeErrorInfo */

BOOL WinFreeErrorInfo(PERRINFO perrinfo)
{
    Enter();
    OS2_FAULT_VALUE(WinFreeErrorInfo, FALSE);

    if (perrinfo == nullptr)
        return FALSE;
    free(perrinfo);
    return TRUE;
}
