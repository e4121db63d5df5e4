/*
 * bordexsel - serves one clipboard text on the X display's CLIPBOARD
 * selection, for the desktop that wrote it.
 *
 *   bordexsel OFFSET LENGTH DESKTOP-DEV:INO DESKTOP
 *
 * A writer of the clipboard starts it (x11_client.cpp, OfferText) with the
 * store file of the new text as descriptor 3 and the write end of a pipe
 * as descriptor 4.  The text is LENGTH bytes of that file from OFFSET.
 * DESKTOP-DEV:INO names the desktop directory; DESKTOP, its path, is there
 * for people and tools that look for the server of a desktop.
 *
 * A run:
 *   1. it detaches: a session of its own, SIGHUP and SIGPIPE ignored,
 *      current directory "/", standard handles on /dev/null, every
 *      descriptor but 3 and 4 closed;
 *   2. it connects to the display (DISPLAY) with a deadline, makes an
 *      unmapped input-only window and puts its identity on it (the
 *      _BORDEX_TEXT property: this boot, the desktop, the text's file),
 *      which also gives it a server timestamp;
 *   3. it takes the selection with that timestamp and checks that it got
 *      it; only then it writes its ready report on descriptor 4 and
 *      closes it;
 *   4. it serves requests until another client takes the selection (then
 *      it finishes the transfers under way) or the display goes away.
 *
 * The text is read from its file with pread as it goes out, never mapped
 * (a file cut short under a mapping would kill the process) and never
 * copied whole into memory.  Texts above CB_CHUNK go incrementally (INCR),
 * each requestor with a state of its own; a requestor that does not take a
 * piece within MS_REQUESTOR_STEP is dropped.
 *
 * Exit status: 0 after serving, 2 for wrong arguments, 8 when it could not
 * take the selection (nothing is reported on the pipe then).
 */

#include "x11_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace x11;

namespace {

const int EXIT_ARGUMENTS = 2;
const int EXIT_NOT_OWNER = 8;

/* ---------------------------------------------------------------- state */

Display        dpy;
xcb_window_t   wServer;          /* our window, the selection's owner */
xcb_timestamp_t tOwned;          /* when we took the selection */
bool           fLost;            /* another client took it */

off_t          offText;          /* where the text starts in its file */
size_t         cbText;           /* its length */
unsigned char *pbChunk;          /* one piece of it on its way out */
size_t         cbChunk;          /* the size of a piece */

/* An incremental transfer to one requestor's property. */
struct Transfer {
    xcb_window_t wRequestor;     /* XCB_NONE: a free slot */
    xcb_atom_t   atomProperty;
    xcb_atom_t   atomType;
    size_t       offNext;        /* the next byte of the text to send */
    int64_t      msDeadline;     /* the requestor must take a piece by then */
};

const int MAX_TRANSFERS = 64;
Transfer aTransfer[MAX_TRANSFERS];

/* ============================================================ arguments */

bool ParseSize(const char *psz, unsigned long long *pull)
{
    char *pchEnd;

    if (*psz < '0' || *psz > '9')
        return false;
    errno = 0;
    *pull = strtoull(psz, &pchEnd, 10);
    return errno == 0 && *pchEnd == '\0';
}

/* "DEV:INO" */
bool ParseFileId(const char *psz, dev_t *pdev, ino_t *pino)
{
    char szDev[32];
    const char *pchColon = strchr(psz, ':');
    unsigned long long ullDev, ullIno;

    if (pchColon == nullptr || (size_t) (pchColon - psz) >= sizeof szDev)
        return false;
    memcpy(szDev, psz, (size_t) (pchColon - psz));
    szDev[pchColon - psz] = '\0';
    if (!ParseSize(szDev, &ullDev) || !ParseSize(pchColon + 1, &ullIno))
        return false;
    *pdev = (dev_t) ullDev;
    *pino = (ino_t) ullIno;
    return true;
}

/* ============================================================== detach */

/* Leaves the writer's session and terminal behind, keeping only the text's
 * file and the ready pipe. */
void Detach()
{
    int fdNull;

    setsid();                 /* fails harmlessly when already a leader */
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    if (chdir("/") != 0) {
        /* "/" is always there; nothing else depends on it */
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, FD_SERVER_READY + 1, ~0U, 0) != 0)
#endif
    {
        long lMax = sysconf(_SC_OPEN_MAX);
        for (int fd = FD_SERVER_READY + 1; fd < (lMax > 0 ? lMax : 1024); fd++)
            close(fd);
    }
    fdNull = open("/dev/null", O_RDWR);
    if (fdNull >= 0) {
        for (int fd = 0; fd < 3; fd++)
            if (fd != fdNull)
                dup2(fdNull, fd);
        if (fdNull > 2)
            close(fdNull);
    }
}

/* ======================================================= taking the selection */

/* Makes our window and puts the identity on it; the property's change
 * gives a server timestamp for taking the selection. */
bool CreateOwnerWindow(const char *pszIdentity, xcb_timestamp_t *pt)
{
    const uint32_t ulEventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    int64_t msDeadline = NowMs() + MS_OWNER_STEP;

    wServer = xcb_generate_id(dpy.pConn);
    xcb_create_window(dpy.pConn, 0, wServer, dpy.pScreen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_EVENT_MASK, &ulEventMask);
    xcb_change_property(dpy.pConn, XCB_PROP_MODE_REPLACE, wServer,
                        dpy.aAtom[ATOM_IDENTITY], XCB_ATOM_STRING, 8,
                        (uint32_t) strlen(pszIdentity), pszIdentity);
    for (;;) {
        xcb_generic_event_t *pEvent = WaitEvent(&dpy, msDeadline);

        if (pEvent == nullptr)
            return false;
        auto *pNotify = (xcb_property_notify_event_t *) pEvent;
        bool fOurs = (pEvent->response_type & 0x7F) == XCB_PROPERTY_NOTIFY &&
                     pNotify->window == wServer &&
                     pNotify->atom == dpy.aAtom[ATOM_IDENTITY];
        if (fOurs)
            *pt = pNotify->time;
        free(pEvent);
        if (fOurs)
            return true;
    }
}

/* Takes the selection at time t and checks that we have it. */
bool TakeSelection(xcb_timestamp_t t)
{
    xcb_set_selection_owner(dpy.pConn, wServer, dpy.aAtom[ATOM_CLIPBOARD], t);
    xcb_get_selection_owner_cookie_t cookie =
        xcb_get_selection_owner(dpy.pConn, dpy.aAtom[ATOM_CLIPBOARD]);
    auto *pReply = (xcb_get_selection_owner_reply_t *) WaitReply(
        &dpy, cookie.sequence, NowMs() + MS_OWNER_STEP);
    bool fOwner = pReply != nullptr && pReply->owner == wServer;

    free(pReply);
    return fOwner;
}

/* ============================================================== the text */

/* Reads cb bytes of the text from offset off into pbChunk. */
bool ReadText(size_t off, size_t cb)
{
    size_t cbDone = 0;

    while (cbDone < cb) {
        ssize_t n = pread(FD_SERVER_TEXT, pbChunk + cbDone, cb - cbDone,
                          offText + (off_t) (off + cbDone));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        cbDone += (size_t) n;
    }
    return true;
}

/* The largest piece the display takes in one ChangeProperty request. */
size_t LargestPiece()
{
    const size_t CB_REQUEST_HEADER = 24;
    size_t cbRequest = (size_t) xcb_get_maximum_request_length(dpy.pConn) * 4;

    if (cbRequest <= CB_REQUEST_HEADER + 4096)
        return 4096;
    return cbRequest - CB_REQUEST_HEADER < CB_CHUNK ? cbRequest - CB_REQUEST_HEADER
                                                    : CB_CHUNK;
}

/* ============================================================ transfers */

Transfer *FindTransfer(xcb_window_t wRequestor, xcb_atom_t atomProperty)
{
    for (Transfer &t : aTransfer)
        if (t.wRequestor == wRequestor && t.atomProperty == atomProperty)
            return &t;
    return nullptr;
}

Transfer *FreeTransfer()
{
    for (Transfer &t : aTransfer)
        if (t.wRequestor == XCB_NONE)
            return &t;
    return nullptr;
}

bool AnyTransfer()
{
    for (const Transfer &t : aTransfer)
        if (t.wRequestor != XCB_NONE)
            return true;
    return false;
}

/* Forgets a transfer; the requestor's window is no longer watched when no
 * other transfer goes to it. */
void EndTransfer(Transfer *pTransfer)
{
    xcb_window_t wRequestor = pTransfer->wRequestor;
    const uint32_t ulNoEvents = 0;

    pTransfer->wRequestor = XCB_NONE;
    for (const Transfer &t : aTransfer)
        if (t.wRequestor == wRequestor)
            return;
    xcb_change_window_attributes(dpy.pConn, wRequestor, XCB_CW_EVENT_MASK,
                                 &ulNoEvents);
}

/* Sends the next piece of a transfer whose requestor took the last one;
 * after the last piece, an empty one ends the transfer. */
void SendNextPiece(Transfer *pTransfer)
{
    size_t cb = cbText - pTransfer->offNext;

    if (cb > cbChunk)
        cb = cbChunk;
    if (cb > 0 && !ReadText(pTransfer->offNext, cb)) {
        EndTransfer(pTransfer);
        return;
    }
    xcb_change_property(dpy.pConn, XCB_PROP_MODE_REPLACE, pTransfer->wRequestor,
                        pTransfer->atomProperty, pTransfer->atomType, 8,
                        (uint32_t) cb, pbChunk);
    pTransfer->offNext += cb;
    pTransfer->msDeadline = NowMs() + MS_REQUESTOR_STEP;
    if (cb == 0)
        EndTransfer(pTransfer);
}

/* Drops the transfers whose requestor let its deadline pass. */
void DropLateTransfers()
{
    int64_t msNow = NowMs();

    for (Transfer &t : aTransfer)
        if (t.wRequestor != XCB_NONE && t.msDeadline <= msNow)
            EndTransfer(&t);
}

int64_t NextDeadline()
{
    int64_t msNext = NowMs() + 3600 * 1000;

    for (const Transfer &t : aTransfer)
        if (t.wRequestor != XCB_NONE && t.msDeadline < msNext)
            msNext = t.msDeadline;
    return msNext;
}

/* ============================================================= requests */

/* Puts the text on the requestor's property as atomType: whole, or the
 * start of an incremental transfer.  False when it cannot be served. */
bool ServeText(xcb_window_t wRequestor, xcb_atom_t atomProperty,
               xcb_atom_t atomType)
{
    const uint32_t ulPropertyEvents = XCB_EVENT_MASK_PROPERTY_CHANGE;
    Transfer *pTransfer;
    uint32_t ulSize = (uint32_t) cbText;

    if (cbText <= cbChunk) {
        if (!ReadText(0, cbText))
            return false;
        xcb_change_property(dpy.pConn, XCB_PROP_MODE_REPLACE, wRequestor,
                            atomProperty, atomType, 8, (uint32_t) cbText, pbChunk);
        return true;
    }

    /* A new request on the same property replaces an old one. */
    pTransfer = FindTransfer(wRequestor, atomProperty);
    if (pTransfer == nullptr)
        pTransfer = FreeTransfer();
    if (pTransfer == nullptr)
        return false;
    pTransfer->wRequestor = wRequestor;
    pTransfer->atomProperty = atomProperty;
    pTransfer->atomType = atomType;
    pTransfer->offNext = 0;
    pTransfer->msDeadline = NowMs() + MS_REQUESTOR_STEP;
    /* Watch the requestor's property before it can be taken. */
    xcb_change_window_attributes(dpy.pConn, wRequestor, XCB_CW_EVENT_MASK,
                                 &ulPropertyEvents);
    xcb_change_property(dpy.pConn, XCB_PROP_MODE_REPLACE, wRequestor,
                        atomProperty, dpy.aAtom[ATOM_INCR], 32, 1, &ulSize);
    return true;
}

/* Answers one SelectionRequest: the data goes to the requestor's property,
 * then a SelectionNotify names that property, or None for a refusal. */
void AnswerRequest(const xcb_selection_request_event_t *pRequest)
{
    const xcb_atom_t atomTarget = pRequest->target;
    /* Clients from before ICCCM 2.0 name no property: use the target. */
    const xcb_atom_t atomProperty =
        pRequest->property != XCB_NONE ? pRequest->property : atomTarget;
    bool fServed = false;
    xcb_selection_notify_event_t notify;

    bool fTooEarly = pRequest->time != XCB_CURRENT_TIME &&
                     (int32_t) (pRequest->time - tOwned) < 0;
    if (pRequest->owner != wServer ||
        pRequest->selection != dpy.aAtom[ATOM_CLIPBOARD] || fLost || fTooEarly) {
        /* not ours to answer with data */
    } else if (atomTarget == dpy.aAtom[ATOM_TARGETS]) {
        const xcb_atom_t aTargets[] = {
            dpy.aAtom[ATOM_TARGETS], dpy.aAtom[ATOM_TIMESTAMP],
            dpy.aAtom[ATOM_UTF8_STRING], XCB_ATOM_STRING, dpy.aAtom[ATOM_TEXT],
            dpy.aAtom[ATOM_TEXT_PLAIN_UTF8],
        };
        xcb_change_property(dpy.pConn, XCB_PROP_MODE_REPLACE, pRequest->requestor,
                            atomProperty, XCB_ATOM_ATOM, 32,
                            sizeof aTargets / sizeof aTargets[0], aTargets);
        fServed = true;
    } else if (atomTarget == dpy.aAtom[ATOM_TIMESTAMP]) {
        xcb_change_property(dpy.pConn, XCB_PROP_MODE_REPLACE, pRequest->requestor,
                            atomProperty, XCB_ATOM_INTEGER, 32, 1, &tOwned);
        fServed = true;
    } else if (atomTarget == dpy.aAtom[ATOM_UTF8_STRING] ||
               atomTarget == XCB_ATOM_STRING ||
               atomTarget == dpy.aAtom[ATOM_TEXT_PLAIN_UTF8]) {
        fServed = ServeText(pRequest->requestor, atomProperty, atomTarget);
    } else if (atomTarget == dpy.aAtom[ATOM_TEXT]) {
        /* TEXT leaves the encoding to the owner: the bytes as they are, as
         * STRING, which every client that asks for TEXT can take. */
        fServed = ServeText(pRequest->requestor, atomProperty, XCB_ATOM_STRING);
    }

    memset(&notify, 0, sizeof notify);
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = pRequest->time;
    notify.requestor = pRequest->requestor;
    notify.selection = pRequest->selection;
    notify.target = atomTarget;
    notify.property = fServed ? atomProperty : XCB_NONE;
    xcb_send_event(dpy.pConn, 0, pRequest->requestor, XCB_EVENT_MASK_NO_EVENT,
                   (const char *) &notify);
}

/* ============================================================ serving */

void HandleEvent(const xcb_generic_event_t *pEvent)
{
    switch (pEvent->response_type & 0x7F) {
    case 0: {
        /* An error: a requestor's window that is gone ends its transfers. */
        auto *pError = (const xcb_generic_error_t *) pEvent;
        if (pError->error_code == XCB_WINDOW)
            for (Transfer &t : aTransfer)
                if (t.wRequestor != XCB_NONE && t.wRequestor == pError->resource_id)
                    t.wRequestor = XCB_NONE;
        break;
    }
    case XCB_SELECTION_REQUEST:
        AnswerRequest((const xcb_selection_request_event_t *) pEvent);
        break;
    case XCB_SELECTION_CLEAR: {
        auto *pClear = (const xcb_selection_clear_event_t *) pEvent;
        if (pClear->owner == wServer &&
            pClear->selection == dpy.aAtom[ATOM_CLIPBOARD])
            fLost = true;
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        auto *pNotify = (const xcb_property_notify_event_t *) pEvent;
        Transfer *pTransfer;
        if (pNotify->state == XCB_PROPERTY_DELETE &&
            (pTransfer = FindTransfer(pNotify->window, pNotify->atom)) != nullptr)
            SendNextPiece(pTransfer);
        break;
    }
    }
}

/* Serves until the selection is lost and every transfer has ended, or the
 * display goes away. */
void Serve()
{
    while (!fLost || AnyTransfer()) {
        xcb_generic_event_t *pEvent = WaitEvent(&dpy, NextDeadline());

        if (pEvent != nullptr) {
            HandleEvent(pEvent);
            free(pEvent);
        } else if (!IsAlive(&dpy)) {
            return;
        }
        DropLateTransfers();
    }
    Flush(&dpy);
}

/* Reports readiness to the writer and lets go of the pipe. */
bool ReportReady()
{
    const char ch = CH_SERVER_READY;
    ssize_t cb;

    do
        cb = write(FD_SERVER_READY, &ch, 1);
    while (cb < 0 && errno == EINTR);
    close(FD_SERVER_READY);
    return cb == 1;
}

} /* namespace */

/* ================================================================ main */

int main(int argc, char *argv[])
{
    unsigned long long ullOffset, ullLength;
    dev_t devDesktop;
    ino_t inoDesktop;
    struct stat st;
    char szIdentity[CB_IDENTITY];
    xcb_timestamp_t t;

    if (argc != 5 || !ParseSize(argv[1], &ullOffset) ||
        !ParseSize(argv[2], &ullLength) ||
        !ParseFileId(argv[3], &devDesktop, &inoDesktop)) {
        fprintf(stderr, "usage: %s OFFSET LENGTH DESKTOP-DEV:INO DESKTOP\n"
                "(started by bordex with the text's file as descriptor 3 and "
                "its ready pipe as descriptor 4)\n", argv[0]);
        return EXIT_ARGUMENTS;
    }
    Detach();

    /* The text: what the writer named, as far as its file holds it. */
    if (fstat(FD_SERVER_TEXT, &st) != 0 || !S_ISREG(st.st_mode) ||
        (unsigned long long) st.st_size < ullOffset)
        return EXIT_NOT_OWNER;
    offText = (off_t) ullOffset;
    cbText = (size_t) ullLength;
    if ((unsigned long long) st.st_size - ullOffset < ullLength)
        cbText = (size_t) ((unsigned long long) st.st_size - ullOffset);
    if (cbText > UINT32_MAX ||
        !FormatIdentity(devDesktop, inoDesktop, st.st_dev, st.st_ino, szIdentity,
                        sizeof szIdentity))
        return EXIT_NOT_OWNER;

    if (!OpenDisplay(getenv("DISPLAY"), MS_SERVER_CONNECT, &dpy))
        return EXIT_NOT_OWNER;
    cbChunk = LargestPiece();
    pbChunk = (unsigned char *) malloc(cbChunk);
    if (pbChunk == nullptr || !CreateOwnerWindow(szIdentity, &t) ||
        !TakeSelection(t))
        return EXIT_NOT_OWNER;
    tOwned = t;
    if (!ReportReady())
        return EXIT_NOT_OWNER;

    Serve();
    return 0;
}
