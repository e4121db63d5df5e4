/*
 * os2_files.cpp - file and pipe handles: DosCreatePipe, DosRead, DosWrite,
 * DosClose, DosQueryHType.
 *
 * A handle is a POSIX descriptor.  The descriptors the layer keeps for
 * itself (desktop, locks, object files) are no handles of the program and
 * are refused with ERROR_INVALID_HANDLE.  Pipe handles reach sessions
 * started with DosStartSession and nothing else the process starts.  Reads and writes are blocking as
 * on the original system: an interrupted call is repeated, and a
 * descriptor that another program left non-blocking is waited on.
 */

#include "os2_internal.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace os2;

/* Writes from this size on may go straight from a shared object's file. */
const ULONG CB_SEND_FROM_FILE = 256 * 1024;

/* The descriptor behind a handle of the program, or -1. */
int FdOfHandle(HFILE hFile)
{
    if (hFile > (HFILE) INT_MAX || os2::IsPrivateFd((int) hFile))
        return -1;
    return (int) hFile;
}

void WaitReady(int fd, short sEvents)
{
    struct pollfd pfd = { fd, sEvents, 0 };

    while (poll(&pfd, 1, -1) < 0 && errno == EINTR)
        ;
}

} /* namespace */

using namespace os2;

/* ==================================================== DosCreatePipe */

APIRET DosCreatePipe(PHFILE phfRead, PHFILE phfWrite, ULONG cb)
{
    int afd[2];

    Enter();
    OS2_FAULT_RC(DosCreatePipe);

    (void) cb;   /* a pipe holds at least a page, more than any caller asks */
    if (phfRead == nullptr || phfWrite == nullptr)
        return ERROR_INVALID_PARAMETER;
    /* Both ends are inheritable, as the original's pipe handles are, but
     * by sessions only: close-on-exec, and opened again to a session alone
     * (DosStartSession). */
    if (osPipe2(afd, O_CLOEXEC) != 0)
        return ErrnoToRc(errno);
    afd[0] = RaiseFd(afd[0]);
    afd[1] = RaiseFd(afd[1]);
    if (afd[0] < 0 || afd[1] < 0 || !AddSessionFd(afd[0]) || !AddSessionFd(afd[1])) {
        APIRET rc = afd[0] < 0 || afd[1] < 0 ? ErrnoToRc(errno)
                                             : (APIRET) ERROR_TOO_MANY_OPEN_FILES;
        RemoveSessionFd(afd[0]);
        CloseQuietly(afd[0]);
        CloseQuietly(afd[1]);
        return rc;
    }
    *phfRead = (HFILE) afd[0];
    *phfWrite = (HFILE) afd[1];
    return NO_ERROR;
}

/* ========================================================== DosRead */

APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual)
{
    int fd;
    ssize_t cb;

    Enter();
    OS2_FAULT_TRANSFER(DosRead, cbRead);

    if (pcbActual == nullptr)
        return ERROR_INVALID_PARAMETER;
    fd = FdOfHandle(hFile);
    if (fd < 0)
        return ERROR_INVALID_HANDLE;
    if (cbRead == 0) {
        *pcbActual = 0;
        return fcntl(fd, F_GETFD) < 0 ? ERROR_INVALID_HANDLE : NO_ERROR;
    }
    for (;;) {
        cb = osRead(fd, pBuffer, cbRead);
        if (cb >= 0)
            break;
        if (errno == EAGAIN)
            WaitReady(fd, POLLIN);
        else if (errno != EINTR)
            return ErrnoToRc(errno);
    }
    *pcbActual = (ULONG) cb;
    return NO_ERROR;
}

/* ========================================================= DosWrite */

APIRET DosWrite(HFILE hFile, const void *pBuffer, ULONG cbWrite, PULONG pcbActual)
{
    const char *pch = (const char *) pBuffer;
    ULONG cbDone = 0;
    int fd;

    Enter();
    OS2_FAULT_TRANSFER(DosWrite, cbWrite);

    if (pcbActual == nullptr)
        return ERROR_INVALID_PARAMETER;
    fd = FdOfHandle(hFile);
    if (fd < 0)
        return ERROR_INVALID_HANDLE;
    if (cbWrite == 0) {
        *pcbActual = 0;
        return fcntl(fd, F_GETFD) < 0 ? ERROR_INVALID_HANDLE : NO_ERROR;
    }

    /* Data that lies in a shared object's file goes from that file, so
     * the kernel copies it without mapping every page here first. */
    int fdObject = -1;
    off_t offObject = 0;
    if (cbWrite >= CB_SEND_FROM_FILE &&
        !FindObjectFile(pBuffer, cbWrite, &fdObject, &offObject))
        fdObject = -1;

    /* The whole count, unless an error stops it.  An error after part of
     * the data went out is a short count; a full disk, as on the original
     * system, is a short count too, even of nothing. */
    while (cbDone < cbWrite) {
        ssize_t cb;

        if (fdObject >= 0) {
            cb = osSendfile(fd, fdObject, &offObject, cbWrite - cbDone);
            if (cb < 0 && (errno == EINVAL || errno == ENOSYS)) {
                fdObject = -1;      /* this kind of handle takes no sendfile */
                continue;
            }
        } else {
            cb = osWrite(fd, pch + cbDone, cbWrite - cbDone);
        }

        if (cb > 0) {
            cbDone += (ULONG) cb;
            continue;
        }
        if (cb == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            WaitReady(fd, POLLOUT);
            continue;
        }
        if (cbDone > 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
            break;
        return ErrnoToRc(errno);
    }
    *pcbActual = cbDone;
    return NO_ERROR;
}

/* ========================================================= DosClose */

APIRET DosClose(HFILE hFile)
{
    int fd;

    Enter();
    OS2_FAULT_RC(DosClose);

    fd = FdOfHandle(hFile);
    if (fd < 0)
        return ERROR_INVALID_HANDLE;
    RemoveSessionFd(fd);
    /* On Linux the descriptor is gone even when close reports EINTR. */
    if (osClose(fd) != 0 && errno != EINTR)
        return ErrnoToRc(errno);
    return NO_ERROR;
}

/* ==================================================== DosQueryHType */

APIRET DosQueryHType(HFILE hFile, PULONG pType, PULONG pAttr)
{
    struct stat st;
    int fd;

    Enter();
    OS2_FAULT_RC(DosQueryHType);

    if (pType == nullptr)
        return ERROR_INVALID_PARAMETER;
    fd = FdOfHandle(hFile);
    if (fd < 0)
        return ERROR_INVALID_HANDLE;
    if (osFstat(fd, &st) != 0)
        return ErrnoToRc(errno);

    if (S_ISCHR(st.st_mode))
        *pType = HANDTYPE_DEVICE;
    else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        *pType = HANDTYPE_PIPE;
    else
        *pType = HANDTYPE_FILE;
    if (pAttr != nullptr)
        *pAttr = 0;      /* no device attribute word here */
    return NO_ERROR;
}
