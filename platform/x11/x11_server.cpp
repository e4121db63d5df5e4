/*
 * x11_server.cpp - the X side of bordexsel: owns the display's CLIPBOARD
 * selection and serves its text to every client that asks.
 *
 * It connects with a deadline, makes an unmapped input-only window that
 * names itself (WM_CLASS and WM_NAME "bordexsel", _NET_WM_PID) and carries
 * the text's identity (_BORDEX_TEXT: this boot, the desktop, the text's
 * file), which also gives it a server timestamp; takes the selection with
 * that timestamp and checks that it got it; reports ready; and serves
 * until a real SelectionClear (never one that a client sent) says another
 * client took the selection, and the transfers under way are done; then a
 * round trip, so that its last answers have reached the server before the
 * connection closes.
 *
 * It offers UTF8_STRING, STRING and TEXT, byte for byte, and TARGETS,
 * TIMESTAMP and MULTIPLE (each pair answered or refused on its own).  Not
 * text/plain;charset=utf-8: GTK asks for that one first and turns its
 * line ends into LF, so a text with CR bytes would not paste as written.
 * A server with no text offers TARGETS, TIMESTAMP and MULTIPLE alone.
 *
 * Texts above the piece size go incrementally (INCR), each requestor with
 * a transfer of its own; a requestor that does not take a piece within
 * MS_REQUESTOR_STEP is dropped.  The transfers are kept in a table that
 * grows as requestors come; past cTransfersMax, the transfer that has
 * waited longest for its requestor gives way to the newcomer (GivesWay),
 * so no client can fill the table and keep the others out.
 */

#include "x11_internal.h"
#include "serving.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace x11 {

namespace {

using bridge::MS_REQUESTOR_STEP;
using bridge::ServedText;

const char szWindowName[] = "bordexsel";
/* WM_CLASS: the instance name, then the class, each with its NUL. */
const char szWindowClass[] = "bordexsel\0bordexsel";

/* ---------------------------------------------------------------- state */

Display           dpy;
const ServedText *pText;
xcb_window_t      wServer;          /* our window, the selection's owner */
xcb_timestamp_t   tOwned;           /* when we took the selection */
bool              fLost;            /* another client took it */

unsigned char    *pbChunk;          /* one piece of the text on its way out */
size_t            cbChunk;          /* the size of a piece */

/* An incremental transfer to one requestor's property. */
struct Transfer {
    xcb_window_t wRequestor;
    xcb_atom_t   atomProperty;
    xcb_atom_t   atomType;
    size_t       offNext;        /* the next byte of the text to send */
    int64_t      msDeadline;     /* the requestor must take a piece by then */
};

std::vector<Transfer> vTransfer;

/* ======================================================= taking the selection */

/* Sets a property of our window. */
void SetWindowProperty(xcb_atom_t atom, xcb_atom_t atomType, uint8_t bFormat,
                       uint32_t cUnits, const void *pv)
{
    xcb_change_property(dpy.pConn, XCB_PROP_MODE_REPLACE, wServer, atom, atomType,
                        bFormat, cUnits, pv);
}

/* Makes our window, names it and puts the identity on it; the identity's
 * change gives a server timestamp for taking the selection. */
bool CreateOwnerWindow(xcb_timestamp_t *pt)
{
    const uint32_t ulEventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    const uint32_t ulPid = (uint32_t) getpid();
    int64_t msDeadline = NowMs() + bridge::MS_OWNER_STEP;
    char szHost[256] = "";

    wServer = xcb_generate_id(dpy.pConn);
    xcb_create_window(dpy.pConn, 0, wServer, dpy.pScreen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_EVENT_MASK, &ulEventMask);
    SetWindowProperty(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      (uint32_t) strlen(szWindowName), szWindowName);
    SetWindowProperty(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      (uint32_t) sizeof szWindowClass, szWindowClass);
    /* A pid means something only with the machine it runs on. */
    if (gethostname(szHost, sizeof szHost - 1) == 0 && szHost[0] != '\0') {
        SetWindowProperty(XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
                          (uint32_t) strlen(szHost), szHost);
        SetWindowProperty(dpy.aAtom[ATOM_NET_WM_PID], XCB_ATOM_CARDINAL, 32, 1, &ulPid);
    }
    SetWindowProperty(dpy.aAtom[ATOM_IDENTITY], XCB_ATOM_STRING, 8,
                      (uint32_t) strlen(pText->szIdentity), pText->szIdentity);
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
        &dpy, cookie.sequence, NowMs() + bridge::MS_OWNER_STEP);
    bool fOwner = pReply != nullptr && pReply->owner == wServer;

    free(pReply);
    return fOwner;
}

/* The largest piece one ChangeProperty request takes on this display,
 * from the connection's set-up (no round trip): at most CB_CHUNK. */
size_t LargestPiece()
{
    const size_t CB_REQUEST_HEADER = 24;
    size_t cbRequest = (size_t) xcb_get_setup(dpy.pConn)->maximum_request_length * 4;

    if (cbRequest <= CB_REQUEST_HEADER + 4096)
        return 4096;
    return cbRequest - CB_REQUEST_HEADER < CB_CHUNK ? cbRequest - CB_REQUEST_HEADER
                                                    : CB_CHUNK;
}

/* ============================================================ transfers */

Transfer *FindTransfer(xcb_window_t wRequestor, xcb_atom_t atomProperty)
{
    for (Transfer &t : vTransfer)
        if (t.wRequestor == wRequestor && t.atomProperty == atomProperty)
            return &t;
    return nullptr;
}

/* A slot for a new transfer: a free one, a new one, or, with the table
 * full, the one whose requestor has waited longest since its last piece. */
Transfer *NewTransfer()
{
    Transfer *pOldest = nullptr;

    for (Transfer &t : vTransfer) {
        if (t.wRequestor == XCB_NONE)
            return &t;
        if (pOldest == nullptr || bridge::GivesWay(t.msDeadline, pOldest->msDeadline))
            pOldest = &t;
    }
    if (vTransfer.size() < bridge::cTransfersMax) {
        vTransfer.push_back(Transfer());
        return &vTransfer.back();
    }
    pOldest->wRequestor = XCB_NONE;
    return pOldest;
}

bool AnyTransfer()
{
    for (const Transfer &t : vTransfer)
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
    for (const Transfer &t : vTransfer)
        if (t.wRequestor == wRequestor)
            return;
    xcb_change_window_attributes(dpy.pConn, wRequestor, XCB_CW_EVENT_MASK,
                                 &ulNoEvents);
}

/* The bytes at the end of a piece of cb bytes that begin a UTF-8
 * character the piece does not hold whole (0 to 3).  Tk decodes each piece
 * of UTF8_STRING on its own, so a character cut between two pieces would
 * reach it as three others. */
size_t CutCharacter(const unsigned char *pb, size_t cb)
{
    for (size_t cbBack = 1; cbBack <= 3 && cbBack <= cb; cbBack++) {
        unsigned char b = pb[cb - cbBack];
        size_t cbChar = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;

        if ((b & 0xC0) != 0x80)           /* not a continuation byte */
            return cbChar > cbBack ? cbBack : 0;
    }
    return 0;
}

/* Sends the next piece of a transfer whose requestor took the last one;
 * after the last piece, an empty one ends the transfer.  A piece of
 * UTF8_STRING ends between characters. */
void SendNextPiece(Transfer *pTransfer)
{
    size_t cb = pText->cb - pTransfer->offNext;
    bool fLast = cb <= cbChunk;

    if (!fLast)
        cb = cbChunk;
    if (cb > 0 && !ReadServedText(*pText, pTransfer->offNext, pbChunk, cb)) {
        EndTransfer(pTransfer);
        return;
    }
    if (!fLast && pTransfer->atomType == dpy.aAtom[ATOM_UTF8_STRING])
        cb -= CutCharacter(pbChunk, cb);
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

    for (Transfer &t : vTransfer)
        if (t.wRequestor != XCB_NONE && t.msDeadline <= msNow)
            EndTransfer(&t);
}

int64_t NextDeadline()
{
    int64_t msNext = NowMs() + 3600 * 1000;

    for (const Transfer &t : vTransfer)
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
    uint32_t ulSize = (uint32_t) pText->cb;

    if (pText->cb <= cbChunk) {
        if (!ReadServedText(*pText, 0, pbChunk, pText->cb))
            return false;
        xcb_change_property(dpy.pConn, XCB_PROP_MODE_REPLACE, wRequestor,
                            atomProperty, atomType, 8, (uint32_t) pText->cb, pbChunk);
        return true;
    }

    /* A new request on the same property replaces an old one. */
    pTransfer = FindTransfer(wRequestor, atomProperty);
    if (pTransfer == nullptr)
        pTransfer = NewTransfer();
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

/* Converts the text (or what is known of it) to atomTarget on the
 * requestor's property; false when that target is refused. */
bool ConvertTarget(xcb_window_t wRequestor, xcb_atom_t atomProperty,
                   xcb_atom_t atomTarget)
{
    const bool fText = !pText->fEmpty;

    if (atomTarget == dpy.aAtom[ATOM_TARGETS]) {
        const xcb_atom_t aTargets[] = {
            dpy.aAtom[ATOM_TARGETS], dpy.aAtom[ATOM_TIMESTAMP], dpy.aAtom[ATOM_MULTIPLE],
            dpy.aAtom[ATOM_UTF8_STRING], XCB_ATOM_STRING, dpy.aAtom[ATOM_TEXT],
        };
        xcb_change_property(dpy.pConn, XCB_PROP_MODE_REPLACE, wRequestor, atomProperty,
                            XCB_ATOM_ATOM, 32, fText ? 6 : 3, aTargets);
        return true;
    }
    if (atomTarget == dpy.aAtom[ATOM_TIMESTAMP]) {
        xcb_change_property(dpy.pConn, XCB_PROP_MODE_REPLACE, wRequestor, atomProperty,
                            XCB_ATOM_INTEGER, 32, 1, &tOwned);
        return true;
    }
    if (fText && (atomTarget == dpy.aAtom[ATOM_UTF8_STRING] ||
                  atomTarget == XCB_ATOM_STRING))
        return ServeText(wRequestor, atomProperty, atomTarget);
    /* TEXT leaves the encoding to the owner: the bytes as they are, as
     * STRING, which every client that asks for TEXT can take. */
    if (fText && atomTarget == dpy.aAtom[ATOM_TEXT])
        return ServeText(wRequestor, atomProperty, XCB_ATOM_STRING);
    return false;
}

/* MULTIPLE: the requestor's property holds pairs of a target and a
 * property (ATOM_PAIR, or ATOM from older clients).  Each pair is
 * converted on its own; a pair refused has its property replaced by None,
 * and the list goes back to the property.  False when there is no such
 * list (then the whole request is refused). */
bool ServeMultiple(xcb_window_t wRequestor, xcb_atom_t atomProperty)
{
    const uint32_t MAX_PAIRS = 256;
    xcb_get_property_cookie_t cookie =
        xcb_get_property(dpy.pConn, 0, wRequestor, atomProperty,
                         XCB_GET_PROPERTY_TYPE_ANY, 0, MAX_PAIRS * 2);
    auto *pReply = (xcb_get_property_reply_t *) WaitReply(
        &dpy, cookie.sequence, NowMs() + bridge::MS_OWNER_STEP);
    bool fList = pReply != nullptr && pReply->format == 32 &&
                 (pReply->type == dpy.aAtom[ATOM_ATOM_PAIR] ||
                  pReply->type == XCB_ATOM_ATOM) &&
                 pReply->bytes_after == 0 && pReply->value_len % 2 == 0;

    if (fList) {
        std::vector<xcb_atom_t> vPair((const xcb_atom_t *) xcb_get_property_value(pReply),
                                      (const xcb_atom_t *) xcb_get_property_value(pReply) +
                                          pReply->value_len);

        for (size_t i = 0; i < vPair.size(); i += 2) {
            xcb_atom_t atomTarget = vPair[i], atomPairProperty = vPair[i + 1];

            if (atomPairProperty == XCB_NONE || atomTarget == dpy.aAtom[ATOM_MULTIPLE] ||
                !ConvertTarget(wRequestor, atomPairProperty, atomTarget))
                vPair[i + 1] = XCB_NONE;
        }
        xcb_change_property(dpy.pConn, XCB_PROP_MODE_REPLACE, wRequestor, atomProperty,
                            pReply->type, 32, (uint32_t) vPair.size(), vPair.data());
    }
    free(pReply);
    return fList;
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
    } else if (atomTarget == dpy.aAtom[ATOM_MULTIPLE]) {
        /* Its list is in the property the requestor named; none, none. */
        fServed = pRequest->property != XCB_NONE &&
                  ServeMultiple(pRequest->requestor, atomProperty);
    } else {
        fServed = ConvertTarget(pRequest->requestor, atomProperty, atomTarget);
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
    /* The top bit marks an event another client sent (SendEvent). */
    const bool fSent = (pEvent->response_type & 0x80) != 0;

    switch (pEvent->response_type & 0x7F) {
    case 0: {
        /* An error: a requestor's window that is gone ends its transfers. */
        auto *pError = (const xcb_generic_error_t *) pEvent;
        if (pError->error_code == XCB_WINDOW)
            for (Transfer &t : vTransfer)
                if (t.wRequestor != XCB_NONE && t.wRequestor == pError->resource_id)
                    t.wRequestor = XCB_NONE;
        break;
    }
    case XCB_SELECTION_REQUEST:
        AnswerRequest((const xcb_selection_request_event_t *) pEvent);
        break;
    case XCB_SELECTION_CLEAR: {
        /* Only the X server says truly that the selection is gone. */
        auto *pClear = (const xcb_selection_clear_event_t *) pEvent;
        if (!fSent && pClear->owner == wServer &&
            pClear->selection == dpy.aAtom[ATOM_CLIPBOARD])
            fLost = true;
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        auto *pNotify = (const xcb_property_notify_event_t *) pEvent;
        Transfer *pTransfer;
        if (!fSent && pNotify->state == XCB_PROPERTY_DELETE &&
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

} /* namespace */

} /* namespace x11 */

/* ========================================================== ServeX11 */

int bridge::ServeX11(const char *pszAddress, const ServedText &text)
{
    using namespace x11;
    xcb_timestamp_t t;

    pText = &text;
    if (!OpenDisplay(pszAddress, NowMs() + MS_SERVER_CONNECT, &dpy))
        return EXIT_NOT_OWNER;
    cbChunk = LargestPiece();
    pbChunk = (unsigned char *) malloc(cbChunk);
    if (pbChunk == nullptr || !CreateOwnerWindow(&t) || !TakeSelection(t))
        return EXIT_NOT_OWNER;
    tOwned = t;
    ReportReady();
    Serve();
    /* The last answers are only queued on the socket; a connection closed
     * now can lose them (the piece that ends a transfer, the answer to a
     * request that came just before the selection was lost). */
    Sync(&dpy, NowMs() + MS_SERVER_FINISH);
    return EXIT_SERVED;
}
