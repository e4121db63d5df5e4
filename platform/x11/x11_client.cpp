/*
 * x11_client.cpp - the X side of the bridge, as the core calls it
 * (Backend backendX11): the display's address, the connection, who owns
 * the CLIPBOARD selection, and converting another owner's text.
 *
 * One connection per process, made when the core first needs the display
 * and kept until the process ends.  Emptying is left to a server with no
 * text (the core starts it), so that the selection stays owned and empty.
 *
 * Converting: the text goes to a property of a window of our own, in one
 * piece or in pieces (INCR), and from there into a memory file.  Every
 * conversion has two bounds (TransferClock): the owner's next step (its
 * answer, the INCR announcement with it, each piece), and the whole.
 * What a conversion teaches (the text type the owner lists, or the text
 * of an owner without TARGETS) goes to bridge::Lessons, which the reader
 * this process starts inherits, so the owner is asked nothing twice.  An owner that misses one is reported stuck to the core, so
 * neither this process nor the reader it starts asks it again.  Only a
 * reply of the type asked for, in 8-bit units, is text; anything else is
 * the owner's failure.
 */

#include "x11_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace x11 {

using bridge::Found;
using bridge::Sink;
using bridge::TransferClock;

namespace {

Display      dpy;
xcb_window_t wOwner;            /* what the last query found */

/* What was learned of the owner (bridge::Lessons) names it by its
 * window. */
std::string OwnerName(xcb_window_t w)
{
    return std::to_string(w);
}

/* Whether what was learned is about the owner found last. */
bool LearnedOfOwner()
{
    return wOwner != XCB_NONE && bridge::Lessons().strOwner == OwnerName(wOwner);
}

/* ============================================================ address */

bool Address(std::string *pstrAddress)
{
    const char *pszDisplay = getenv("DISPLAY");

    if (bridge::SwitchedOff("BORDEX_X11") || pszDisplay == nullptr || *pszDisplay == '\0')
        return false;
    *pstrAddress = pszDisplay;
    return true;
}

bool Connect(const char *pszAddress, int64_t msDeadline, std::string *pstrWhy)
{
    bool fOpen = OpenDisplay(pszAddress, msDeadline, &dpy, pstrWhy);

    if (!pstrWhy->empty())
        *pstrWhy = std::string("X display ") + pszAddress + " " + *pstrWhy;
    return fOpen;
}

/* ======================================================== the owner */

/* Asks for the identity property of window w (a server's). */
xcb_get_property_cookie_t AskIdentity(xcb_window_t w)
{
    const uint32_t ulUnits = bridge::CB_IDENTITY / 4;

    return xcb_get_property(dpy.pConn, 0, w, dpy.aAtom[ATOM_IDENTITY],
                            XCB_ATOM_STRING, 0, ulUnits);
}

/* Whether the identity asked for is exactly pszIdentity. */
bool HasIdentity(xcb_get_property_cookie_t cookie, const char *pszIdentity)
{
    size_t cchIdentity = strlen(pszIdentity);
    auto *pReply = (xcb_get_property_reply_t *) WaitReply(
        &dpy, cookie.sequence, NowMs() + bridge::MS_OWNER_STEP);
    bool fSame = pReply != nullptr && pReply->format == 8 &&
                 pReply->bytes_after == 0 &&
                 (size_t) xcb_get_property_value_length(pReply) == cchIdentity &&
                 memcmp(xcb_get_property_value(pReply), pszIdentity, cchIdentity) == 0;

    free(pReply);
    return fSame;
}

Found QueryOwner(const char *pszIdentity)
{
    xcb_window_t wGuess = wOwner;
    xcb_get_property_cookie_t cookieGuess = { 0 };

    /* The owner, and with it the identity on the window that owned the
     * selection when this process last looked: mostly still the owner,
     * which spares a round trip. */
    xcb_get_selection_owner_cookie_t cookieOwner =
        xcb_get_selection_owner(dpy.pConn, dpy.aAtom[ATOM_CLIPBOARD]);
    if (pszIdentity != nullptr && wGuess != XCB_NONE)
        cookieGuess = AskIdentity(wGuess);
    auto *pOwner = (xcb_get_selection_owner_reply_t *) WaitReply(
        &dpy, cookieOwner.sequence, NowMs() + bridge::MS_OWNER_STEP);

    if (pOwner == nullptr) {
        /* No answer is no knowledge of the owner: a read fails. */
        wOwner = XCB_NONE;
        return bridge::FOUND_STUCK;
    }
    wOwner = pOwner->owner;
    free(pOwner);
    if (!LearnedOfOwner())
        bridge::ForgetLessons();
    if (wOwner != wGuess && cookieGuess.sequence != 0) {
        xcb_discard_reply(dpy.pConn, cookieGuess.sequence);
        cookieGuess.sequence = 0;
    }
    if (wOwner == XCB_NONE)
        return bridge::FOUND_NONE;
    if (pszIdentity == nullptr)
        return bridge::FOUND_OTHER;
    if (cookieGuess.sequence == 0)
        cookieGuess = AskIdentity(wOwner);
    return HasIdentity(cookieGuess, pszIdentity) ? bridge::FOUND_OURS
                                                 : bridge::FOUND_OTHER;
}

/* ======================================================== conversion */

enum Conversion {
    CONV_DONE,
    CONV_REFUSED,     /* the owner has no such target (property None) */
    CONV_TIMEOUT,     /* the owner missed a bound */
    CONV_TOO_LARGE,   /* more than the sink takes */
    CONV_FAILED,      /* the owner's answer is not what was asked for, the
                         display is gone, or the sink could not take it */
};

/* What a conversion asks for and accepts. */
struct Request {
    xcb_atom_t    atomTarget;
    xcb_atom_t    atomType;       /* the type of an answer */
    xcb_atom_t    atomAltType;    /* another type accepted, or XCB_NONE */
    uint8_t       bFormat;        /* its units: 8 or 32 bits */
};

bool IsAnswer(const Request &req, const xcb_get_property_reply_t *pReply)
{
    return (pReply->type == req.atomType ||
            (req.atomAltType != XCB_NONE && pReply->type == req.atomAltType)) &&
           pReply->format == req.bFormat;
}

/* Takes the transfer property off our window (deleting it, which asks an
 * incremental owner for the next piece), as *ppReply. */
Conversion TakeProperty(xcb_window_t wMine, const TransferClock &clock,
                        const Sink *pSink, xcb_get_property_reply_t **ppReply)
{
    /* One 32-bit unit more than the sink can take, to see a text too
     * large without reading it all. */
    uint32_t ulUnits = (uint32_t) ((pSink->cbMax - pSink->cb) / 4 + 1);
    xcb_get_property_cookie_t cookie =
        xcb_get_property(dpy.pConn, 1, wMine, dpy.aAtom[ATOM_TRANSFER],
                         XCB_GET_PROPERTY_TYPE_ANY, 0, ulUnits);
    auto *pReply = (xcb_get_property_reply_t *) WaitReply(&dpy, cookie.sequence,
                                                          clock.Deadline());

    if (pReply == nullptr)
        return IsAlive(&dpy) ? CONV_TIMEOUT : CONV_FAILED;
    *ppReply = pReply;
    return CONV_DONE;
}

/* Adds a property's value to the sink. */
Conversion AddValue(const xcb_get_property_reply_t *pReply, Sink *pSink,
                    TransferClock *pClock)
{
    size_t cb = (size_t) xcb_get_property_value_length(pReply);   /* bytes */

    if (pReply->bytes_after > 0 || cb > pSink->cbMax - pSink->cb)
        return CONV_TOO_LARGE;
    if (!pSink->Append(xcb_get_property_value(pReply), cb))
        return CONV_FAILED;
    pClock->Progress(cb);
    return CONV_DONE;
}

/* The next event for our window that the conversion waits for: the
 * owner's answer (SelectionNotify), or a new value of the transfer
 * property.  Other events are dropped. */
xcb_generic_event_t *WaitConversionEvent(xcb_window_t wMine, bool fIncremental,
                                         const TransferClock &clock)
{
    for (;;) {
        xcb_generic_event_t *pEvent = WaitEvent(&dpy, clock.Deadline());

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
 * ends it.  A piece that is gone or of another type fails it. */
Conversion ReadIncremental(xcb_window_t wMine, const Request &req, Sink *pSink,
                           TransferClock *pClock)
{
    for (;;) {
        xcb_get_property_reply_t *pReply = nullptr;
        xcb_generic_event_t *pEvent = WaitConversionEvent(wMine, true, *pClock);
        Conversion conv;

        if (pEvent == nullptr)
            return IsAlive(&dpy) ? CONV_TIMEOUT : CONV_FAILED;
        free(pEvent);
        conv = TakeProperty(wMine, *pClock, pSink, &pReply);
        if (conv != CONV_DONE)
            return conv;
        if (!IsAnswer(req, pReply))
            conv = CONV_FAILED;
        else if (xcb_get_property_value_length(pReply) == 0 && pReply->bytes_after == 0) {
            free(pReply);
            return CONV_DONE;
        } else
            conv = AddValue(pReply, pSink, pClock);
        free(pReply);
        if (conv != CONV_DONE)
            return conv;
    }
}

/* Asks the selection's owner for its data as req asks, into the sink. */
Conversion Convert(const Request &req, Sink *pSink)
{
    const uint32_t ulEventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_window_t wMine = xcb_generate_id(dpy.pConn);
    xcb_get_property_reply_t *pReply = nullptr;
    xcb_generic_event_t *pEvent;
    TransferClock clock;
    Conversion conv;

    clock.Start();
    xcb_create_window(dpy.pConn, 0, wMine, dpy.pScreen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_EVENT_MASK, &ulEventMask);
    xcb_convert_selection(dpy.pConn, wMine, dpy.aAtom[ATOM_CLIPBOARD], req.atomTarget,
                          dpy.aAtom[ATOM_TRANSFER], XCB_CURRENT_TIME);

    pEvent = WaitConversionEvent(wMine, false, clock);
    if (pEvent == nullptr) {
        conv = IsAlive(&dpy) ? CONV_TIMEOUT : CONV_FAILED;
    } else if (((xcb_selection_notify_event_t *) pEvent)->property == XCB_NONE) {
        conv = CONV_REFUSED;
    } else {
        /* The answer is a step: the owner's next one (the first piece
         * after INCR) has MS_OWNER_STEP from here. */
        clock.Progress(0);
        conv = TakeProperty(wMine, clock, pSink, &pReply);
        if (conv != CONV_DONE) {
            /* as it is */
        } else if (pReply->type == dpy.aAtom[ATOM_INCR] && pReply->format == 32) {
            /* The size given with INCR is a lower bound of the text's. */
            uint32_t ulAtLeast = 0;
            if (xcb_get_property_value_length(pReply) >= 4)
                memcpy(&ulAtLeast, xcb_get_property_value(pReply), 4);
            conv = ulAtLeast > pSink->cbMax ? CONV_TOO_LARGE
                                            : ReadIncremental(wMine, req, pSink, &clock);
        } else if (IsAnswer(req, pReply)) {
            conv = AddValue(pReply, pSink, &clock);
        } else {
            conv = CONV_FAILED;
        }
    }
    free(pEvent);
    free(pReply);
    /* An owner still sending to a window that is gone gets an error and
     * stops. */
    xcb_destroy_window(dpy.pConn, wMine);
    Flush(&dpy);
    if (conv == CONV_TIMEOUT)
        bridge::ReportStuck();
    return conv;
}

/* The text targets, in the order they are asked for; each is answered in
 * its own type. */
const int C_TEXT_TARGETS = 3;

void TextRequests(Request aReq[C_TEXT_TARGETS])
{
    const AtomIndex aiTarget[C_TEXT_TARGETS] = { ATOM_UTF8_STRING, ATOM_COUNT,
                                                 ATOM_TEXT_PLAIN_UTF8 };

    for (int i = 0; i < C_TEXT_TARGETS; i++) {
        xcb_atom_t atom = aiTarget[i] == ATOM_COUNT ? (xcb_atom_t) XCB_ATOM_STRING
                                                    : dpy.aAtom[aiTarget[i]];
        aReq[i] = { atom, atom, XCB_NONE, 8 };
    }
}

/* Converts the owner's text into a new memory file, *pfd, trying each
 * text target from the iFirst-th on that the owner does not refuse;
 * *piType is the one that gave it. */
Conversion ConvertTextToFile(size_t cbMax, int iFirst, int *pfd, size_t *pcbText,
                             int *piType)
{
    Request aReq[C_TEXT_TARGETS];
    Conversion conv = CONV_REFUSED;

    TextRequests(aReq);
    for (int i = iFirst; i < C_TEXT_TARGETS; i++) {
        Sink sink;

        sink.fd = bridge::NewTextFile();
        sink.cbMax = cbMax;
        if (sink.fd < 0)
            return CONV_FAILED;
        conv = Convert(aReq[i], &sink);
        if (conv == CONV_DONE) {
            *pfd = sink.fd;
            *pcbText = sink.cb;
            *piType = i;
            return conv;
        }
        close(sink.fd);
        if (conv != CONV_REFUSED)
            return conv;
    }
    return conv;
}

/* ================================================ the owner's text */

/* What it learns goes to bridge::Lessons: the text type to ask for, or,
 * from an owner that cannot tell its targets, the text itself (or that it
 * is too large), so that neither the read that follows nor the reader
 * this process starts asks again. */
bool OwnerHasText(size_t cbMax)
{
    const size_t CB_TARGETS_MAX = 64 * 1024;
    /* TARGETS comes as a list of atoms; some owners name its type TARGETS. */
    const Request req = { dpy.aAtom[ATOM_TARGETS], XCB_ATOM_ATOM,
                          dpy.aAtom[ATOM_TARGETS], 32 };
    Request aReq[C_TEXT_TARGETS];
    bridge::Learned &lessons = bridge::Lessons();
    Sink sink;
    Conversion conv;

    if (wOwner == XCB_NONE)
        return false;
    if (LearnedOfOwner() &&
        (lessons.iType >= 0 || lessons.fdText >= 0 || lessons.fTooLarge))
        return true;
    bridge::ForgetLessons();
    lessons.strOwner = OwnerName(wOwner);
    sink.cbMax = CB_TARGETS_MAX;
    conv = Convert(req, &sink);
    if (conv == CONV_TIMEOUT)
        return true;      /* there is an owner; reading from it fails */
    if (conv == CONV_DONE) {
        size_t cAtoms = sink.str.size() / sizeof (xcb_atom_t);
        const xcb_atom_t *pAtom = (const xcb_atom_t *) sink.str.data();

        TextRequests(aReq);
        for (int iType = 0; iType < C_TEXT_TARGETS; iType++)
            for (size_t i = 0; i < cAtoms; i++)
                if (pAtom[i] == aReq[iType].atomTarget) {
                    lessons.iType = iType;
                    return true;
                }
        return false;
    }
    if (conv != CONV_REFUSED)
        return false;

    /* An owner without TARGETS: the text itself tells. */
    conv = ConvertTextToFile(cbMax, 0, &lessons.fdText, &lessons.cbText, &lessons.iType);
    lessons.fTooLarge = conv == CONV_TOO_LARGE;
    return conv == CONV_DONE || conv == CONV_TOO_LARGE || conv == CONV_TIMEOUT;
}

int ConvertText(size_t cbMax, size_t *pcbText)
{
    bridge::Learned &lessons = bridge::Lessons();
    int fd = -1, iType;

    if (wOwner == XCB_NONE)
        return -1;
    if (LearnedOfOwner() && (lessons.fdText >= 0 || lessons.fTooLarge)) {
        /* Received already, here or by the starter. */
        if (lessons.fTooLarge || lessons.cbText > cbMax)
            return -1;
        fd = lessons.fdText;
        *pcbText = lessons.cbText;
        lessons.fdText = -1;
        return fd;
    }
    if (!LearnedOfOwner()) {
        bridge::ForgetLessons();
        lessons.strOwner = OwnerName(wOwner);
    }
    if (ConvertTextToFile(cbMax, lessons.iType >= 0 ? lessons.iType : 0, &fd, pcbText,
                          &iType) != CONV_DONE)
        return -1;
    lessons.iType = iType;
    return fd;
}

} /* namespace */

} /* namespace x11 */

namespace bridge {

const Backend backendX11 = {
    szSideX11,
    x11::Address,
    x11::Connect,
    x11::QueryOwner,
    x11::OwnerHasText,
    x11::ConvertText,
    nullptr,            /* emptied by a server with no text */
    nullptr,            /* serves its text itself */
};

} /* namespace bridge */
