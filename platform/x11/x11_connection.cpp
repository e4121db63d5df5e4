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
 */

#include "x11_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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

void *RunConnect(void *pv)
{
    Connecting *pJob = (Connecting *) pv;
    int iScreen = 0;
    xcb_connection_t *pConn = xcb_connect(pJob->pszName, &iScreen);
    bool fAbandoned;

    pthread_mutex_lock(&pJob->mutex);
    pJob->pConn = pConn;
    pJob->iScreen = iScreen;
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

/* xcb_connect to pszName, given up at msDeadline: the connection (which
 * may have an error), or nullptr when it did not come in time. */
xcb_connection_t *ConnectUntil(const char *pszName, int64_t msDeadline, int *piScreen)
{
    Connecting *pJob = new Connecting();
    pthread_attr_t attr;
    pthread_t thread;
    sigset_t setAll, setOld;
    xcb_connection_t *pConn = nullptr;
    bool fStarted;

    pthread_mutex_init(&pJob->mutex, nullptr);
    pJob->pszName = strdup(pszName);
    if (pJob->pszName == nullptr || pipe2(pJob->afdDone, O_CLOEXEC) != 0) {
        pJob->afdDone[0] = pJob->afdDone[1] = -1;
        FreeConnecting(pJob);
        return nullptr;
    }
    /* The thread takes no signal meant for the process. */
    sigfillset(&setAll);
    pthread_sigmask(SIG_SETMASK, &setAll, &setOld);
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    /* xcb_connect needs little stack; a small one is quicker to set up. */
    pthread_attr_setstacksize(&attr, 256 * 1024);
    fStarted = pthread_create(&thread, &attr, RunConnect, pJob) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &setOld, nullptr);
    if (!fStarted) {
        FreeConnecting(pJob);
        return nullptr;
    }

    PollUntil(pJob->afdDone[0], POLLIN, msDeadline);
    pthread_mutex_lock(&pJob->mutex);
    if (pJob->fDone) {
        pConn = pJob->pConn;
        *piScreen = pJob->iScreen;
    } else {
        pJob->fAbandoned = true;
    }
    pthread_mutex_unlock(&pJob->mutex);
    if (pConn != nullptr)
        FreeConnecting(pJob);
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

bool OpenDisplay(const char *pszName, int64_t msEnd, Display *pDisplay)
{
    int iScreen = 0;
    unsigned flFilled;
    xcb_screen_iterator_t it;

    memset(pDisplay, 0, sizeof *pDisplay);
    pDisplay->fd = -1;
    if (pszName == nullptr || *pszName == '\0')
        return false;

    flFilled = FillStandardHandles();
    pDisplay->pConn = ConnectUntil(pszName, msEnd, &iScreen);
    ReleaseStandardHandles(flFilled);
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
