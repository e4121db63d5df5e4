/*
 * x11_connection.cpp - the connection to the display: finding its socket,
 * a connection bounded by a deadline, the atoms the bridge uses, and
 * waiting for events and replies with a deadline.
 *
 * xcb_connect waits without limit for the server's answer, so a server
 * that accepted the socket but never answers (a stopped one) would hang
 * the caller.  So the display is probed first: its socket is connected
 * without blocking and sent a bare connection-setup request, and any
 * answer at all (accepted, refused, authorization wanted, or the socket
 * closed) must come within the deadline.  Only then does xcb_connect
 * connect for real, with the user's authorization.  No socket, a refused
 * connection or silence means "unreachable".
 */

#include "x11_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcbext.h>

namespace x11 {

namespace {

/* =============================================================== time */

/* Milliseconds left until msDeadline, for poll: never negative. */
int MsLeft(int64_t msDeadline)
{
    int64_t ms = msDeadline - NowMs();

    if (ms < 0)
        return 0;
    return ms > 60000 ? 60000 : (int) ms;
}

/* Waits until fd is ready for events or the deadline passes; false at the
 * deadline. */
bool PollUntil(int fd, short events, int64_t msDeadline)
{
    struct pollfd pfd = { fd, events, 0 };

    for (;;) {
        int n = poll(&pfd, 1, MsLeft(msDeadline));

        if (n > 0)
            return true;
        if (n == 0 && NowMs() >= msDeadline)
            return false;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

/* ====================================================== the display's socket */

const int PORT_FIRST_DISPLAY = 6000;    /* TCP port of display 0 */

/* Connects fd to addr without blocking past the deadline; false with
 * errno (ETIMEDOUT at the deadline). */
bool ConnectUntil(int fd, const struct sockaddr *pAddr, socklen_t cbAddr,
                  int64_t msDeadline)
{
    int iErr = 0;
    socklen_t cbErr = sizeof iErr;

    if (connect(fd, pAddr, cbAddr) == 0)
        return true;
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR)
        return false;
    if (!PollUntil(fd, POLLOUT, msDeadline)) {
        errno = ETIMEDOUT;
        return false;
    }
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &iErr, &cbErr) != 0)
        return false;
    if (iErr != 0) {
        errno = iErr;
        return false;
    }
    return true;
}

int NewSocket(int iFamily, int iType)
{
    return socket(iFamily, iType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

/* A local display: the abstract socket, then the one in the file system. */
int ConnectLocal(int iDisplay, int64_t msDeadline)
{
    struct sockaddr_un addr;
    char szPath[64];
    int fd;

    snprintf(szPath, sizeof szPath, "/tmp/.X11-unix/X%d", iDisplay);
    for (int iTry = 0; iTry < 2; iTry++) {
        bool fAbstract = iTry == 0;
        size_t cchPath = strlen(szPath);
        socklen_t cbAddr;

        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path + (fAbstract ? 1 : 0), szPath, cchPath);
        cbAddr = (socklen_t) (offsetof(struct sockaddr_un, sun_path) +
                              cchPath + (fAbstract ? 1 : 0));
        fd = NewSocket(AF_UNIX, SOCK_STREAM);
        if (fd < 0)
            return -1;
        if (ConnectUntil(fd, (struct sockaddr *) &addr, cbAddr, msDeadline))
            return fd;
        close(fd);
        if (errno != ENOENT && errno != ECONNREFUSED)
            return -1;
    }
    return -1;
}

/* A display on a host: TCP port 6000 + n. */
int ConnectTcp(const char *pszHost, int iDisplay, int64_t msDeadline)
{
    struct addrinfo hints, *pList, *pAddr;
    char szPort[16];
    int fd = -1;

    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    snprintf(szPort, sizeof szPort, "%d", PORT_FIRST_DISPLAY + iDisplay);
    if (getaddrinfo(*pszHost != '\0' ? pszHost : "localhost", szPort, &hints,
                    &pList) != 0)
        return -1;
    for (pAddr = pList; pAddr != nullptr && fd < 0; pAddr = pAddr->ai_next) {
        fd = NewSocket(pAddr->ai_family, pAddr->ai_socktype);
        if (fd >= 0 && !ConnectUntil(fd, pAddr->ai_addr, pAddr->ai_addrlen, msDeadline)) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(pList);
    return fd;
}

/* Connects to the display's socket the way xcb does: a local display by
 * its unix sockets (and TCP on localhost when it has none), any other by
 * TCP.  -1 when there is nothing to connect to. */
int ConnectDisplaySocket(const char *pszName, int64_t msDeadline)
{
    char *pszHost = nullptr;
    int iDisplay, iScreen, fd;
    bool fUnix = strncmp(pszName, "unix/", 5) == 0;

    if (!xcb_parse_display(pszName, &pszHost, &iDisplay, &iScreen))
        return -1;
    if (fUnix || *pszHost == '\0' || strcmp(pszHost, "unix") == 0) {
        fd = ConnectLocal(iDisplay, msDeadline);
        if (fd < 0 && !fUnix && *pszHost == '\0' &&
            (errno == ENOENT || errno == ECONNREFUSED))
            fd = ConnectTcp("", iDisplay, msDeadline);
    } else {
        fd = ConnectTcp(pszHost, iDisplay, msDeadline);
    }
    free(pszHost);
    return fd;
}

/* True when the display answers a connection-setup request before the
 * deadline.  The request names protocol 11.0 and no authorization; what
 * the server answers does not matter, only that it does. */
bool ProbeDisplay(const char *pszName, int64_t msDeadline)
{
    const uint16_t usOrder = 1;
    unsigned char abSetup[12];
    char ch;
    ssize_t cb;
    bool fAnswered = false;
    int fd = ConnectDisplaySocket(pszName, msDeadline);

    if (fd < 0)
        return false;
    memset(abSetup, 0, sizeof abSetup);
    abSetup[0] = *(const unsigned char *) &usOrder ? 'l' : 'B';
    uint16_t usMajor = 11;
    memcpy(abSetup + 2, &usMajor, sizeof usMajor);   /* minor 0, no auth */
    do
        cb = send(fd, abSetup, sizeof abSetup, MSG_NOSIGNAL);
    while (cb < 0 && errno == EINTR);
    if (cb == (ssize_t) sizeof abSetup && PollUntil(fd, POLLIN, msDeadline)) {
        /* Any byte, or the end of the connection, is an answer. */
        do
            cb = recv(fd, &ch, 1, MSG_PEEK);
        while (cb < 0 && errno == EINTR);
        fAnswered = cb >= 0 || errno == ECONNRESET;
    }
    close(fd);
    return fAnswered;
}

/* ========================================================== standard handles */

/* Occupies whichever of descriptors 0 to 2 is closed with /dev/null, so a
 * descriptor made meanwhile cannot become a standard handle; returns a
 * mask of the ones it filled. */
unsigned FillStandardHandles()
{
    unsigned fl = 0;

    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int fdNull = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fdNull < 0)
            break;
        if (fdNull != fd) {
            /* A lower one was free too; it was filled first. */
            close(fdNull);
            break;
        }
        fl |= 1u << fd;
    }
    return fl;
}

void ReleaseStandardHandles(unsigned fl)
{
    for (int fd = 0; fd < 3; fd++)
        if (fl & (1u << fd))
            close(fd);
}

/* ================================================================ atoms */

const char *const apszAtomName[ATOM_COUNT] = {
    "CLIPBOARD",
    "TARGETS",
    "TIMESTAMP",
    "UTF8_STRING",
    "TEXT",
    "text/plain;charset=utf-8",
    "INCR",
    "_BORDEX_TEXT",
    "_BORDEX_TRANSFER",
};

/* Interns every atom with one round trip. */
bool InternAtoms(Display *pDisplay, int64_t msDeadline)
{
    xcb_intern_atom_cookie_t aCookie[ATOM_COUNT];
    bool fDone = true;

    for (int i = 0; i < ATOM_COUNT; i++)
        aCookie[i] = xcb_intern_atom(pDisplay->pConn, 0,
                                     (uint16_t) strlen(apszAtomName[i]),
                                     apszAtomName[i]);
    for (int i = 0; i < ATOM_COUNT; i++) {
        auto *pReply = (xcb_intern_atom_reply_t *) WaitReply(
            pDisplay, aCookie[i].sequence, msDeadline);

        if (pReply == nullptr) {
            fDone = false;
            continue;
        }
        pDisplay->aAtom[i] = pReply->atom;
        free(pReply);
    }
    return fDone;
}

} /* namespace */

/* ============================================================ NowMs */

int64_t NowMs()
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ======================================================= OpenDisplay */

bool OpenDisplay(const char *pszName, int msDeadline, Display *pDisplay)
{
    int64_t msEnd = NowMs() + msDeadline;
    int iScreen = 0;
    unsigned flFilled;
    xcb_screen_iterator_t it;

    memset(pDisplay, 0, sizeof *pDisplay);
    pDisplay->fd = -1;
    if (pszName == nullptr || *pszName == '\0' || !ProbeDisplay(pszName, msEnd))
        return false;

    flFilled = FillStandardHandles();
    pDisplay->pConn = xcb_connect(pszName, &iScreen);
    ReleaseStandardHandles(flFilled);
    if (xcb_connection_has_error(pDisplay->pConn)) {
        xcb_disconnect(pDisplay->pConn);
        pDisplay->pConn = nullptr;
        return false;
    }
    pDisplay->fd = xcb_get_file_descriptor(pDisplay->pConn);

    it = xcb_setup_roots_iterator(xcb_get_setup(pDisplay->pConn));
    for (; it.rem > 0 && iScreen > 0; iScreen--)
        xcb_screen_next(&it);
    pDisplay->pScreen = it.rem > 0 ? it.data : nullptr;
    if (pDisplay->pScreen == nullptr || !InternAtoms(pDisplay, msEnd)) {
        xcb_disconnect(pDisplay->pConn);
        memset(pDisplay, 0, sizeof *pDisplay);
        pDisplay->fd = -1;
        return false;
    }
    return true;
}

/* =========================================================== IsAlive */

bool IsAlive(const Display *pDisplay)
{
    return pDisplay->pConn != nullptr &&
           !xcb_connection_has_error(pDisplay->pConn);
}

/* ============================================================= Flush */

bool Flush(Display *pDisplay)
{
    return xcb_flush(pDisplay->pConn) > 0;
}

/* ========================================================= WaitEvent */

xcb_generic_event_t *WaitEvent(Display *pDisplay, int64_t msDeadline)
{
    if (!Flush(pDisplay))
        return nullptr;
    for (;;) {
        xcb_generic_event_t *pEvent = xcb_poll_for_event(pDisplay->pConn);

        if (pEvent != nullptr)
            return pEvent;
        if (!IsAlive(pDisplay) || !PollUntil(pDisplay->fd, POLLIN, msDeadline))
            return nullptr;
    }
}

/* ========================================================= WaitReply */

void *WaitReply(Display *pDisplay, unsigned int uSeq, int64_t msDeadline)
{
    if (!Flush(pDisplay))
        return nullptr;
    for (;;) {
        void *pReply = nullptr;
        xcb_generic_error_t *pError = nullptr;

        if (xcb_poll_for_reply(pDisplay->pConn, uSeq, &pReply, &pError)) {
            free(pError);
            return pReply;
        }
        if (!IsAlive(pDisplay) || !PollUntil(pDisplay->fd, POLLIN, msDeadline))
            return nullptr;
    }
}

/* ==================================================== FormatIdentity */

bool FormatIdentity(dev_t devDesktop, ino_t inoDesktop, dev_t devText,
                    ino_t inoText, char *pszIdentity, size_t cbIdentity)
{
    static char szBoot[64];
    int cch;

    if (szBoot[0] == '\0') {
        int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        ssize_t cb = fd >= 0 ? read(fd, szBoot, sizeof szBoot - 1) : -1;

        if (fd >= 0)
            close(fd);
        if (cb <= 0) {
            szBoot[0] = '\0';
            return false;
        }
        szBoot[cb] = '\0';
        szBoot[strcspn(szBoot, "\n")] = '\0';
    }
    cch = snprintf(pszIdentity, cbIdentity, "boot=%s desktop=%llu:%llu text=%llu:%llu",
                   szBoot, (unsigned long long) devDesktop,
                   (unsigned long long) inoDesktop, (unsigned long long) devText,
                   (unsigned long long) inoText);
    return cch > 0 && (size_t) cch < cbIdentity;
}

} /* namespace x11 */
