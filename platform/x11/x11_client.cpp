/*
 * x11_client.cpp - the bridge's client side, as the clipboard services
 * use it: the switch, handing a written text to a serving process, asking
 * who owns the CLIPBOARD selection, converting another owner's text, and
 * giving the selection up.
 *
 * One connection per process, made at the first call that needs the
 * display and kept until the process ends.
 *
 * Handing over (OfferText): the writer starts bordexsel with posix_spawn
 * (the writer may have a large text mapped, which fork would copy the
 * tables of), in a session of its own, with /dev/null as its standard
 * handles, the text's store file as descriptor 3 and the write end of a
 * pipe as descriptor 4, and no other descriptor.  The server reports on
 * the pipe once it owns the selection; the writer waits for that with a
 * deadline, so a read right after a write finds the new text.  The writer
 * does not wait for the server's end: a writer that lives on collects its
 * ended servers at its next write.
 *
 * Converting (ConvertText): the text goes to a property of a window of our
 * own, in one piece or in pieces (INCR), and from there into a memory
 * file.  Every step of the owner has a deadline; an owner that misses one
 * is remembered, so a process asks a stuck owner only once.
 */

#include "x11bridge.h"
#include "x11_internal.h"

#include "crt.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace x11 {

namespace {

/* ========================================================== the switch */

/* BRIDGE_HANDED: on, as the process that started this one found, but not
 * connected yet (see "the owner handed down"). */
enum BridgeState { BRIDGE_UNDECIDED, BRIDGE_OFF, BRIDGE_HANDED, BRIDGE_ON };

BridgeState state = BRIDGE_UNDECIDED;
Display     dpy;

/* BORDEX_X11 switches the bridge off with "off", "0", "no" or "false" in
 * any letter case; anything else leaves it on. */
bool SwitchedOff()
{
    static const char *const apszOff[] = { "off", "0", "no", "false" };
    const char *pszSwitch = getenv("BORDEX_X11");

    if (pszSwitch == nullptr)
        return false;
    for (const char *pszOff : apszOff)
        if (strcasecmp(pszSwitch, pszOff) == 0)
            return true;
    return false;
}

/* ============================================== the owner handed down
 *
 * A reader is started right after its starter asked who owns the
 * selection.  When the answer was "our server of the store's current
 * text", the starter hands it down in OS2API_X11_OWNER ("IDENTITY;DISPLAY",
 * see ExportOwner), and the reader then reads the store without a
 * connection of its own for as long as the store's current text is still
 * that one: the text it delivers is the clipboard's text of a moment
 * during the request.  Nothing else is taken on trust: another display, or
 * another text in the store, and the reader asks the display itself.  A
 * variable that lies can at most make the reader deliver the desktop's
 * own text.
 */

const char szOwnerVar[] = "OS2API_X11_OWNER";
std::string strHandedIdentity;       /* as handed down, or empty */
char        szFoundIdentity[CB_IDENTITY];  /* of our server, when the last
                                              QueryOwner found it */

/* Takes the variable out of the environment (a child of this process
 * gets it only from ExportOwner); true when it names this display. */
bool TakeHandedOwner(const char *pszDisplay)
{
    const char *pszValue = getenv(szOwnerVar);
    const char *pchSemicolon;
    bool fHanded = false;

    if (pszValue == nullptr)
        return false;
    pchSemicolon = strchr(pszValue, ';');
    if (pchSemicolon != nullptr && pchSemicolon != pszValue &&
        strcmp(pchSemicolon + 1, pszDisplay) == 0) {
        strHandedIdentity.assign(pszValue, (size_t) (pchSemicolon - pszValue));
        fHanded = true;
    }
    unsetenv(szOwnerVar);
    return fHanded;
}

/* Makes the connection a handed-down decision put off; false when the
 * display cannot be had now. */
bool Connected()
{
    if (state == BRIDGE_HANDED)
        state = OpenDisplay(getenv("DISPLAY"), MS_CONNECT, &dpy) ? BRIDGE_ON
                                                                 : BRIDGE_OFF;
    return state == BRIDGE_ON;
}

/* ============================================================ servers */

const int MAX_SERVERS = 16;
pid_t apidServer[MAX_SERVERS];    /* started by this process, not collected */

/* Collects servers of earlier writes that have ended. */
void CollectServers()
{
    for (pid_t &pid : apidServer) {
        int iStatus;

        if (pid > 0 && waitpid(pid, &iStatus, WNOHANG) != 0)
            pid = 0;
    }
}

void RememberServer(pid_t pid)
{
    for (pid_t &pidSlot : apidServer) {
        if (pidSlot == 0) {
            pidSlot = pid;
            return;
        }
    }
    /* No room: it is collected when this process ends. */
}

/* Ends a server that did not report, and collects it. */
void EndServer(pid_t pid)
{
    int iStatus;

    kill(pid, SIGKILL);
    while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR)
        ;
}

/* A copy of fd above the server's own descriptors, close-on-exec, so
 * those can be set from it in any order. */
int LiftFd(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, FD_SERVER_READY + 1);
}

/* Starts the server; its pid, or -1 with errno. */
pid_t StartServer(const char *pszPath, char *const *apszArgv, int fdText,
                  int fdReady)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    sigset_t setEmpty, setAll;
    pid_t pid = -1;
    int iErr;

    sigemptyset(&setEmpty);
    sigfillset(&setAll);
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    iErr = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
    if (iErr == 0)
        iErr = posix_spawn_file_actions_adddup2(&actions, 0, 1);
    if (iErr == 0)
        iErr = posix_spawn_file_actions_adddup2(&actions, 0, 2);
    if (iErr == 0)
        iErr = posix_spawn_file_actions_adddup2(&actions, fdText, FD_SERVER_TEXT);
    if (iErr == 0)
        iErr = posix_spawn_file_actions_adddup2(&actions, fdReady, FD_SERVER_READY);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (iErr == 0)
        iErr = posix_spawn_file_actions_addclosefrom_np(&actions, FD_SERVER_READY + 1);
#endif
    if (iErr == 0)
        iErr = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID |
                                               POSIX_SPAWN_SETSIGMASK |
                                               POSIX_SPAWN_SETSIGDEF);
    if (iErr == 0)
        iErr = posix_spawnattr_setsigmask(&attr, &setEmpty);
    if (iErr == 0)
        iErr = posix_spawnattr_setsigdefault(&attr, &setAll);
    if (iErr == 0)
        iErr = posix_spawn(&pid, pszPath, &actions, &attr, apszArgv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (iErr != 0) {
        errno = iErr;
        return -1;
    }
    return pid;
}

/* Waits for the server's ready report until the deadline. */
bool WaitServerReady(int fdReady, int64_t msDeadline)
{
    struct pollfd pfd = { fdReady, POLLIN, 0 };
    char ch = 0;
    ssize_t cb;

    for (;;) {
        int64_t msLeft = msDeadline - NowMs();
        int n = poll(&pfd, 1, msLeft > 0 ? (int) msLeft : 0);

        if (n > 0)
            break;
        if (n == 0 || errno != EINTR)
            return false;
    }
    do
        cb = read(fdReady, &ch, 1);
    while (cb < 0 && errno == EINTR);
    return cb == 1 && ch == CH_SERVER_READY;
}

/* ======================================================== the owner */

/* What the last QueryOwner found, and what is known of that owner. */
xcb_window_t wOwner;
xcb_window_t wStuckOwner;      /* an owner that missed a deadline */
int          fdConverted = -1; /* text converted by OtherOwnerHasText */
size_t       cbConverted;
xcb_window_t wConverted;       /* ... and its owner */

void ForgetConverted()
{
    if (fdConverted >= 0)
        close(fdConverted);
    fdConverted = -1;
    wConverted = XCB_NONE;
}

/* Asks for the identity property of window w (a server's). */
xcb_get_property_cookie_t AskIdentity(xcb_window_t w)
{
    const uint32_t ulUnits = CB_IDENTITY / 4;

    return xcb_get_property(dpy.pConn, 0, w, dpy.aAtom[ATOM_IDENTITY],
                            XCB_ATOM_STRING, 0, ulUnits);
}

/* Whether the identity asked for is exactly pszIdentity. */
bool HasIdentity(xcb_get_property_cookie_t cookie, const char *pszIdentity)
{
    size_t cchIdentity = strlen(pszIdentity);
    auto *pReply = (xcb_get_property_reply_t *) WaitReply(&dpy, cookie.sequence,
                                                          NowMs() + MS_OWNER_STEP);
    bool fSame = pReply != nullptr && pReply->format == 8 &&
                 pReply->bytes_after == 0 &&
                 (size_t) xcb_get_property_value_length(pReply) == cchIdentity &&
                 memcmp(xcb_get_property_value(pReply), pszIdentity, cchIdentity) == 0;

    free(pReply);
    return fSame;
}

/* ======================================================== conversion */

enum Conversion {
    CONV_DONE,
    CONV_REFUSED,     /* the owner has no such target (property None) */
    CONV_TIMEOUT,     /* the owner missed a deadline */
    CONV_TOO_LARGE,   /* more than the sink takes */
    CONV_FAILED,      /* the display is gone, or the sink could not take it */
};

/* Where a conversion's bytes go: a memory file (fd >= 0) or a string. */
struct Sink {
    int         fd;
    std::string str;
    size_t      cb;
    size_t      cbMax;
};

bool AppendToSink(Sink *pSink, const void *pv, size_t cb)
{
    const char *pch = (const char *) pv;

    if (pSink->fd < 0) {
        pSink->str.append(pch, cb);
        pSink->cb += cb;
        return true;
    }
    while (cb > 0) {
        ssize_t cbDone = write(pSink->fd, pch, cb);

        if (cbDone < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        pch += cbDone;
        cb -= (size_t) cbDone;
        pSink->cb += (size_t) cbDone;
    }
    return true;
}

/* Takes the transfer property off our window (deleting it, which asks an
 * incremental owner for the next piece).  *ppReply is the property. */
Conversion TakeProperty(xcb_window_t wMine, int64_t msDeadline, const Sink *pSink,
                        xcb_get_property_reply_t **ppReply)
{
    /* One 32-bit unit more than the sink can take, to see a text too
     * large without reading it all. */
    uint32_t ulUnits = (uint32_t) ((pSink->cbMax - pSink->cb) / 4 + 1);
    xcb_get_property_cookie_t cookie =
        xcb_get_property(dpy.pConn, 1, wMine, dpy.aAtom[ATOM_TRANSFER],
                         XCB_GET_PROPERTY_TYPE_ANY, 0, ulUnits);
    auto *pReply = (xcb_get_property_reply_t *) WaitReply(&dpy, cookie.sequence,
                                                          msDeadline);

    if (pReply == nullptr)
        return IsAlive(&dpy) ? CONV_TIMEOUT : CONV_FAILED;
    *ppReply = pReply;
    return CONV_DONE;
}

/* Adds a property's value to the sink. */
Conversion AddValue(xcb_get_property_reply_t *pReply, Sink *pSink)
{
    size_t cb = (size_t) xcb_get_property_value_length(pReply);   /* bytes */

    if (pReply->bytes_after > 0 || cb > pSink->cbMax - pSink->cb)
        return CONV_TOO_LARGE;
    if (!AppendToSink(pSink, xcb_get_property_value(pReply), cb))
        return CONV_FAILED;
    return CONV_DONE;
}

/* The next event for our window that the conversion waits for: the
 * owner's answer (SelectionNotify), or a new value of the transfer
 * property.  Other events are dropped. */
xcb_generic_event_t *WaitConversionEvent(xcb_window_t wMine, bool fIncremental,
                                         int64_t msDeadline)
{
    for (;;) {
        xcb_generic_event_t *pEvent = WaitEvent(&dpy, msDeadline);

        if (pEvent == nullptr)
            return nullptr;
        switch (pEvent->response_type & 0x7F) {
        case XCB_SELECTION_NOTIFY: {
            auto *pNotify = (xcb_selection_notify_event_t *) pEvent;
            if (!fIncremental && pNotify->requestor == wMine &&
                pNotify->selection == dpy.aAtom[ATOM_CLIPBOARD])
                return pEvent;
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            auto *pNotify = (xcb_property_notify_event_t *) pEvent;
            if (fIncremental && pNotify->window == wMine &&
                pNotify->atom == dpy.aAtom[ATOM_TRANSFER] &&
                pNotify->state == XCB_PROPERTY_NEW_VALUE)
                return pEvent;
            break;
        }
        }
        free(pEvent);
    }
}

/* Reads an incremental transfer whose start (the INCR property) has just
 * been taken: each new value of the property is a piece, an empty one
 * ends it. */
Conversion ReadIncremental(xcb_window_t wMine, Sink *pSink)
{
    for (;;) {
        xcb_get_property_reply_t *pReply = nullptr;
        xcb_generic_event_t *pEvent =
            WaitConversionEvent(wMine, true, NowMs() + MS_OWNER_STEP);
        Conversion conv;

        if (pEvent == nullptr)
            return IsAlive(&dpy) ? CONV_TIMEOUT : CONV_FAILED;
        free(pEvent);
        conv = TakeProperty(wMine, NowMs() + MS_OWNER_STEP, pSink, &pReply);
        if (conv != CONV_DONE)
            return conv;
        if (xcb_get_property_value_length(pReply) == 0) {
            free(pReply);
            return CONV_DONE;
        }
        conv = AddValue(pReply, pSink);
        free(pReply);
        if (conv != CONV_DONE)
            return conv;
    }
}

/* Asks the selection's owner for its data as atomTarget, into the sink. */
Conversion Convert(xcb_atom_t atomTarget, Sink *pSink)
{
    const uint32_t ulEventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_window_t wMine = xcb_generate_id(dpy.pConn);
    xcb_get_property_reply_t *pReply = nullptr;
    xcb_generic_event_t *pEvent;
    Conversion conv;

    xcb_create_window(dpy.pConn, 0, wMine, dpy.pScreen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_EVENT_MASK, &ulEventMask);
    xcb_convert_selection(dpy.pConn, wMine, dpy.aAtom[ATOM_CLIPBOARD], atomTarget,
                          dpy.aAtom[ATOM_TRANSFER], XCB_CURRENT_TIME);

    pEvent = WaitConversionEvent(wMine, false, NowMs() + MS_OWNER_STEP);
    if (pEvent == nullptr) {
        conv = IsAlive(&dpy) ? CONV_TIMEOUT : CONV_FAILED;
    } else if (((xcb_selection_notify_event_t *) pEvent)->property == XCB_NONE) {
        conv = CONV_REFUSED;
    } else {
        conv = TakeProperty(wMine, NowMs() + MS_OWNER_STEP, pSink, &pReply);
        if (conv == CONV_DONE && pReply->type == dpy.aAtom[ATOM_INCR]) {
            /* The size given with INCR is a lower bound of the text's. */
            uint32_t ulAtLeast = 0;
            if (xcb_get_property_value_length(pReply) >= 4)
                memcpy(&ulAtLeast, xcb_get_property_value(pReply), 4);
            conv = ulAtLeast > pSink->cbMax ? CONV_TOO_LARGE
                                            : ReadIncremental(wMine, pSink);
        } else if (conv == CONV_DONE) {
            conv = AddValue(pReply, pSink);
        }
    }
    free(pEvent);
    free(pReply);
    /* An owner still sending to a window that is gone gets an error and
     * stops. */
    xcb_destroy_window(dpy.pConn, wMine);
    Flush(&dpy);
    if (conv == CONV_TIMEOUT)
        wStuckOwner = wOwner;
    return conv;
}

/* The text targets, in the order they are asked for. */
const int C_TEXT_TARGETS = 3;

void TextTargets(xcb_atom_t aTarget[C_TEXT_TARGETS])
{
    aTarget[0] = dpy.aAtom[ATOM_UTF8_STRING];
    aTarget[1] = XCB_ATOM_STRING;
    aTarget[2] = dpy.aAtom[ATOM_TEXT_PLAIN_UTF8];
}

/* Converts the owner's text into a new memory file, *pfd, trying each
 * text target the owner does not refuse. */
Conversion ConvertTextToFile(size_t cbMax, int *pfd, size_t *pcbText)
{
    xcb_atom_t aTarget[C_TEXT_TARGETS];
    Conversion conv = CONV_REFUSED;

    TextTargets(aTarget);
    for (xcb_atom_t atomTarget : aTarget) {
        Sink sink;

        sink.fd = memfd_create("bordex-x11-text", MFD_CLOEXEC);
        sink.cb = 0;
        sink.cbMax = cbMax;
        if (sink.fd < 0)
            return CONV_FAILED;
        conv = Convert(atomTarget, &sink);
        if (conv == CONV_DONE) {
            *pfd = sink.fd;
            *pcbText = sink.cb;
            return conv;
        }
        close(sink.fd);
        if (conv != CONV_REFUSED)
            return conv;
    }
    return conv;
}

} /* namespace */

/* ========================================================= BridgeOn */

bool BridgeOn()
{
    if (state == BRIDGE_UNDECIDED) {
        const char *pszDisplay = getenv("DISPLAY");

        state = BRIDGE_OFF;
        if (!SwitchedOff() && pszDisplay != nullptr && *pszDisplay != '\0') {
            if (TakeHandedOwner(pszDisplay))
                state = BRIDGE_HANDED;
            else if (OpenDisplay(pszDisplay, MS_CONNECT, &dpy))
                state = BRIDGE_ON;
        }
    }
    return state == BRIDGE_ON || state == BRIDGE_HANDED;
}

/* ======================================================= ExportOwner */

bool ExportOwner(char *pszVar, size_t cbVar)
{
    const char *pszDisplay = getenv("DISPLAY");
    int cch;

    if (szFoundIdentity[0] == '\0' || pszDisplay == nullptr)
        return false;
    cch = snprintf(pszVar, cbVar, "%s=%s;%s", szOwnerVar, szFoundIdentity,
                   pszDisplay);
    return cch > 0 && (size_t) cch < cbVar;
}

/* ======================================================== OfferText */

bool OfferText(int fdDesktop, const char *pszDesktop, int fdText, off_t offText,
               size_t cbText)
{
    char szOffset[32], szLength[32], szDesktopId[64];
    std::string strPath;
    struct stat st;
    int afdReady[2] = { -1, -1 };
    int fdTextHigh = -1, fdReadyHigh = -1;
    pid_t pid = -1;
    bool fReady = false;

    if (!Connected() || !IsAlive(&dpy))
        return false;
    CollectServers();
    if (fstat(fdDesktop, &st) != 0 || !crt::FindProgram(szServerProgram, strPath))
        return false;
    snprintf(szOffset, sizeof szOffset, "%lld", (long long) offText);
    snprintf(szLength, sizeof szLength, "%llu", (unsigned long long) cbText);
    snprintf(szDesktopId, sizeof szDesktopId, "%llu:%llu",
             (unsigned long long) st.st_dev, (unsigned long long) st.st_ino);
    char *apszArgv[] = { (char *) szServerProgram, szOffset, szLength,
                         szDesktopId, (char *) pszDesktop, nullptr };

    if (pipe2(afdReady, O_CLOEXEC) == 0) {
        fdTextHigh = LiftFd(fdText);
        fdReadyHigh = LiftFd(afdReady[1]);
        if (fdTextHigh >= 0 && fdReadyHigh >= 0)
            pid = StartServer(strPath.c_str(), apszArgv, fdTextHigh, fdReadyHigh);
    }
    for (int fd : { fdTextHigh, fdReadyHigh, afdReady[1] })
        if (fd >= 0)
            close(fd);
    if (pid > 0) {
        fReady = WaitServerReady(afdReady[0], NowMs() + MS_SERVER_READY);
        if (fReady)
            RememberServer(pid);
        else
            EndServer(pid);
    }
    if (afdReady[0] >= 0)
        close(afdReady[0]);
    ForgetConverted();
    return fReady;
}

/* ======================================================= QueryOwner */

Owner QueryOwner(int fdDesktop, int fdText)
{
    struct stat stDesktop, stText;
    char szIdentity[CB_IDENTITY];
    xcb_window_t wGuess = wOwner;
    xcb_get_property_cookie_t cookieGuess = { 0 };
    bool fMayBeOurs, fOurs;

    szFoundIdentity[0] = '\0';
    if (state != BRIDGE_ON && state != BRIDGE_HANDED)
        return OWNER_NONE;
    /* The identity our server of the store's current text would show. */
    fMayBeOurs = fdText >= 0 && fstat(fdDesktop, &stDesktop) == 0 &&
                 fstat(fdText, &stText) == 0 &&
                 FormatIdentity(stDesktop.st_dev, stDesktop.st_ino, stText.st_dev,
                                stText.st_ino, szIdentity, sizeof szIdentity);
    /* What the starter found still holds while the store's text is the
     * one it found served. */
    if (state == BRIDGE_HANDED) {
        if (fMayBeOurs && strHandedIdentity == szIdentity) {
            strcpy(szFoundIdentity, szIdentity);
            return OWNER_STORE;
        }
        if (!Connected())
            return OWNER_NONE;
    }

    /* The owner, and with it the identity on the window that owned the
     * selection when this process last looked: mostly still the owner,
     * which spares a round trip. */
    xcb_get_selection_owner_cookie_t cookieOwner =
        xcb_get_selection_owner(dpy.pConn, dpy.aAtom[ATOM_CLIPBOARD]);
    if (fMayBeOurs && wGuess != XCB_NONE)
        cookieGuess = AskIdentity(wGuess);
    auto *pOwner = (xcb_get_selection_owner_reply_t *) WaitReply(
        &dpy, cookieOwner.sequence, NowMs() + MS_OWNER_STEP);

    wOwner = pOwner != nullptr ? pOwner->owner : XCB_NONE;
    free(pOwner);
    if (wOwner != wGuess && cookieGuess.sequence != 0) {
        xcb_discard_reply(dpy.pConn, cookieGuess.sequence);
        cookieGuess.sequence = 0;
    }
    if (wOwner == XCB_NONE)
        return OWNER_NONE;
    if (!fMayBeOurs)
        return OWNER_OTHER;
    if (cookieGuess.sequence == 0)
        cookieGuess = AskIdentity(wOwner);
    fOurs = HasIdentity(cookieGuess, szIdentity);
    if (fOurs)
        strcpy(szFoundIdentity, szIdentity);
    return fOurs ? OWNER_STORE : OWNER_OTHER;
}

/* ================================================ OtherOwnerHasText */

bool OtherOwnerHasText(size_t cbMax)
{
    const size_t CB_TARGETS_MAX = 64 * 1024;
    xcb_atom_t aTarget[C_TEXT_TARGETS];
    Sink sink;
    Conversion conv;

    if (state != BRIDGE_ON || wOwner == XCB_NONE)
        return false;
    if (wOwner == wStuckOwner)
        return true;

    sink.fd = -1;
    sink.cb = 0;
    sink.cbMax = CB_TARGETS_MAX;
    conv = Convert(dpy.aAtom[ATOM_TARGETS], &sink);
    if (conv == CONV_TIMEOUT)
        return true;      /* there is an owner; reading from it fails */
    if (conv == CONV_DONE) {
        size_t cAtoms = sink.str.size() / sizeof (xcb_atom_t);
        const xcb_atom_t *pAtom = (const xcb_atom_t *) sink.str.data();

        TextTargets(aTarget);
        for (size_t i = 0; i < cAtoms; i++)
            for (xcb_atom_t atomText : aTarget)
                if (pAtom[i] == atomText)
                    return true;
        return false;
    }
    if (conv != CONV_REFUSED)
        return false;

    /* An owner without TARGETS: the text itself tells, and is kept for the
     * read that follows. */
    ForgetConverted();
    conv = ConvertTextToFile(cbMax, &fdConverted, &cbConverted);
    if (conv == CONV_DONE)
        wConverted = wOwner;
    return conv == CONV_DONE || conv == CONV_TOO_LARGE;
}

/* ====================================================== ConvertText */

int ConvertText(size_t cbMax, size_t *pcbText)
{
    int fd = -1;

    if (state != BRIDGE_ON || wOwner == XCB_NONE || wOwner == wStuckOwner)
        return -1;
    if (fdConverted >= 0 && wConverted == wOwner && cbConverted <= cbMax) {
        fd = fdConverted;
        fdConverted = -1;
        wConverted = XCB_NONE;
        *pcbText = cbConverted;
        return fd;
    }
    ForgetConverted();
    if (ConvertTextToFile(cbMax, &fd, pcbText) != CONV_DONE)
        return -1;
    return fd;
}

/* ========================================================= DropText */

bool DropText()
{
    if (!Connected())
        return false;
    ForgetConverted();
    xcb_set_selection_owner(dpy.pConn, XCB_NONE, dpy.aAtom[ATOM_CLIPBOARD],
                            XCB_CURRENT_TIME);
    /* A round trip: the server has done it when the answer comes. */
    xcb_get_selection_owner_cookie_t cookie =
        xcb_get_selection_owner(dpy.pConn, dpy.aAtom[ATOM_CLIPBOARD]);
    void *pReply = WaitReply(&dpy, cookie.sequence, NowMs() + MS_OWNER_STEP);
    bool fDone = pReply != nullptr;

    free(pReply);
    return fDone;
}

} /* namespace x11 */
