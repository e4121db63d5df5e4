/*
 * x11_connection.cpp - the connection to the display: a connection
 * bounded by a deadline, the atoms the bridge uses, and waiting for events
 * and replies with a deadline.
 *
 * xcb_connect waits without limit for the server's answer, so a server
 * that accepted the socket but never answers (a stopped one) would hang
 * the caller.  So xcb_connect runs in a thread of its own, with every
 * signal blocked, and the caller waits for its result until the deadline.
 * A connection that comes in time is the caller's; otherwise the display
 * is unreachable for this process and the thread is left to itself: it
 * closes its connection should the server ever answer, and ends with the
 * process otherwise.  This keeps xcb's own way of reaching the display and
 * of finding the user's authorization (a probe of our own, sent without
 * authorization, would be logged as a rejected client by servers that want
 * one, and reported on the user's terminal by ssh's X11 forwarding).
 *
 * A display that is named but cannot be used is told apart from one where
 * nothing listens: a server that refuses the connection (no authorization)
 * says why, which xcb writes on descriptor 2; while xcb_connect runs that
 * is a pipe of ours, so the reason becomes the caller's and stays off the
 * user's terminal.  When xcb fails without a reason, the thread tries the
 * display's sockets itself, without sending anything: one that takes the
 * connection means something is there and would not talk to us.
 */

#include "x11_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcbext.h>

namespace x11 {

using bridge::FillStandardHandles;
using bridge::PollUntil;
using bridge::ReleaseStandardHandles;

namespace {

/* ============================================ connecting with a deadline */

/* One xcb_connect under way, shared by the caller and the thread that
 * runs it; whichever of the two is last frees it. */
struct Connecting {
    pthread_mutex_t   mutex;
    char             *pszName;
    int               afdDone[2];   /* the thread's "done" wakes the caller */
    xcb_connection_t *pConn;
    int               iScreen;
    bool              fListening;   /* a failed connection was taken there */
    bool              fDone;        /* the thread has its result */
    bool              fAbandoned;   /* the caller stopped waiting */
};

void FreeConnecting(Connecting *pJob)
{
    close(pJob->afdDone[0]);
    close(pJob->afdDone[1]);
    free(pJob->pszName);
    pthread_mutex_destroy(&pJob->mutex);
    delete pJob;
}

/* Whether a stream socket to the address takes a connection; nothing is
 * sent on it. */
bool TakesConnection(const struct sockaddr *pAddr, socklen_t cbAddr)
{
    int fd = socket(pAddr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool fTaken;

    if (fd < 0)
        return false;
    fTaken = connect(fd, pAddr, cbAddr) == 0;
    close(fd);
    return fTaken;
}

/* Whether a local socket at pszPath (abstract when fAbstract) takes a
 * connection. */
bool LocalTakes(const char *pszPath, bool fAbstract)
{
    struct sockaddr_un addr;
    size_t cch = strlen(pszPath);

    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (cch + 1 >= sizeof addr.sun_path)
        return false;
    memcpy(addr.sun_path + (fAbstract ? 1 : 0), pszPath, cch);
    return TakesConnection((struct sockaddr *) &addr,
                           (socklen_t) (offsetof(struct sockaddr_un, sun_path) +
                                        (fAbstract ? 1 + cch : cch + 1)));
}

/* Whether a TCP port of pszHost takes a connection. */
bool TcpTakes(const char *pszHost, int iPort)
{
    struct addrinfo hints, *pList = nullptr;
    char szPort[16];
    bool fTaken = false;

    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    snprintf(szPort, sizeof szPort, "%d", iPort);
    if (getaddrinfo(pszHost, szPort, &hints, &pList) != 0)
        return false;
    for (struct addrinfo *p = pList; p != nullptr && !fTaken; p = p->ai_next)
        fTaken = TakesConnection(p->ai_addr, p->ai_addrlen);
    freeaddrinfo(pList);
    return fTaken;
}

/* Whether anything listens where xcb reaches the display pszName: the
 * local socket (abstract, then in the file system), and TCP port 6000 + N
 * of the host (of this machine for a local display, as xcb falls back). */
bool AnyoneListens(const char *pszName)
{
    char *pszHost = nullptr;
    char szPath[64];
    int iDisplay = 0;
    bool fListens = false;

    if (!xcb_parse_display(pszName, &pszHost, &iDisplay, nullptr))
        return false;
    snprintf(szPath, sizeof szPath, "/tmp/.X11-unix/X%d", iDisplay);
    if (*pszHost == '\0' || strcmp(pszHost, "unix") == 0)
        fListens = LocalTakes(szPath, true) || LocalTakes(szPath, false);
    if (!fListens && strcmp(pszHost, "unix") != 0)
        fListens = TcpTakes(*pszHost == '\0' ? "localhost" : pszHost, 6000 + iDisplay);
    free(pszHost);
    return fListens;
}

void *RunConnect(void *pv)
{
    Connecting *pJob = (Connecting *) pv;
    int iScreen = 0;
    xcb_connection_t *pConn = xcb_connect(pJob->pszName, &iScreen);
    bool fListening = xcb_connection_has_error(pConn) && AnyoneListens(pJob->pszName);
    bool fAbandoned;

    pthread_mutex_lock(&pJob->mutex);
    pJob->pConn = pConn;
    pJob->iScreen = iScreen;
    pJob->fListening = fListening;
    pJob->fDone = true;
    fAbandoned = pJob->fAbandoned;
    if (!fAbandoned)
        (void) !write(pJob->afdDone[1], "", 1);
    pthread_mutex_unlock(&pJob->mutex);
    if (fAbandoned) {
        xcb_disconnect(pConn);
        FreeConnecting(pJob);
    }
    return nullptr;
}

/* What a failed connection left on its reason pipe, as one line. */
std::string TakeReason(int fd)
{
    char achReason[512];
    ssize_t cb = read(fd, achReason, sizeof achReason - 1);
    std::string str;

    if (cb <= 0)
        return str;
    achReason[cb] = '\0';
    for (char *pch = achReason; *pch != '\0'; pch++)
        if ((unsigned char) *pch < ' ')
            *pch = ' ';
    str = achReason;
    while (!str.empty() && str.back() == ' ')
        str.pop_back();
    return str;
}

std::string DidNotAnswer(int64_t msWaited)
{
    return "did not answer within " + std::to_string((msWaited + 999) / 1000) + " s";
}

/* xcb_connect to pszName, given up at msDeadline: the connection (which
 * may have an error), or nullptr when it did not come in time.  *pstrWhy
 * says why the display cannot be used when something there took the
 * connection; it is empty otherwise. */
xcb_connection_t *ConnectUntil(const char *pszName, int64_t msDeadline, int *piScreen,
                               std::string *pstrWhy)
{
    Connecting *pJob = new Connecting();
    pthread_attr_t attr;
    pthread_t thread;
    sigset_t setAll, setOld;
    xcb_connection_t *pConn = nullptr;
    int64_t msStart = NowMs();
    int afdReason[2] = { -1, -1 };
    int fdStderr = -1;
    bool fListening = false;

    pstrWhy->clear();
    pthread_mutex_init(&pJob->mutex, nullptr);
    pJob->pszName = strdup(pszName);
    if (pJob->pszName == nullptr || pipe2(pJob->afdDone, O_CLOEXEC) != 0) {
        pJob->afdDone[0] = pJob->afdDone[1] = -1;
        FreeConnecting(pJob);
        return nullptr;
    }
    /* xcb writes a server's reason for refusing on descriptor 2: that is
     * a pipe of ours while the connection is made. */
    if (pipe2(afdReason, O_CLOEXEC | O_NONBLOCK) == 0) {
        fdStderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
        if (fdStderr >= 0 && dup2(afdReason[1], 2) < 0) {
            close(fdStderr);
            fdStderr = -1;
        }
    }
    /* The thread takes no signal meant for the process. */
    sigfillset(&setAll);
    pthread_sigmask(SIG_SETMASK, &setAll, &setOld);
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    /* xcb_connect needs little stack; a small one is quicker to set up. */
    pthread_attr_setstacksize(&attr, 256 * 1024);
    if (pthread_create(&thread, &attr, RunConnect, pJob) == 0) {
        PollUntil(pJob->afdDone[0], POLLIN, msDeadline);
        pthread_mutex_lock(&pJob->mutex);
        if (pJob->fDone) {
            pConn = pJob->pConn;
            *piScreen = pJob->iScreen;
            fListening = pJob->fListening;
        } else {
            pJob->fAbandoned = true;
        }
        pthread_mutex_unlock(&pJob->mutex);
        if (pConn != nullptr)
            FreeConnecting(pJob);
        else
            *pstrWhy = DidNotAnswer(msDeadline - msStart);
    } else {
        FreeConnecting(pJob);
    }
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &setOld, nullptr);
    if (fdStderr >= 0) {
        dup2(fdStderr, 2);
        close(fdStderr);
    }
    if (pConn != nullptr && xcb_connection_has_error(pConn)) {
        std::string strReason = TakeReason(afdReason[0]);

        if (!strReason.empty())
            *pstrWhy = "refused the connection: " + strReason;
        else if (fListening)
            *pstrWhy = "refused the connection";
    }
    for (int fd : afdReason)
        if (fd >= 0)
            close(fd);
    return pConn;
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
    "_NET_WM_PID",
    "MULTIPLE",
    "ATOM_PAIR",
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

/* ======================================================= OpenDisplay */

bool OpenDisplay(const char *pszName, int64_t msEnd, Display *pDisplay,
                 std::string *pstrWhy)
{
    int iScreen = 0;
    int64_t msStart = NowMs();
    unsigned flFilled;
    xcb_screen_iterator_t it;
    std::string strWhy;

    memset(pDisplay, 0, sizeof *pDisplay);
    pDisplay->fd = -1;
    if (pstrWhy != nullptr)
        pstrWhy->clear();
    if (pszName == nullptr || *pszName == '\0')
        return false;

    flFilled = FillStandardHandles();
    pDisplay->pConn = ConnectUntil(pszName, msEnd, &iScreen, &strWhy);
    ReleaseStandardHandles(flFilled);
    if (pstrWhy != nullptr)
        *pstrWhy = strWhy;
    if (pDisplay->pConn == nullptr)
        return false;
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
        if (pstrWhy != nullptr)
            *pstrWhy = pDisplay->pScreen == nullptr ? "has no such screen"
                                                    : DidNotAnswer(msEnd - msStart);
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

/* ============================================================== Sync */

bool Sync(Display *pDisplay, int64_t msDeadline)
{
    /* GetInputFocus: the cheapest request with a reply. */
    xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(pDisplay->pConn);
    void *pReply = WaitReply(pDisplay, cookie.sequence, msDeadline);

    free(pReply);
    return pReply != nullptr;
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

} /* namespace x11 */
