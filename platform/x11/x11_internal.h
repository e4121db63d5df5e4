/*
 * x11_internal.h - what the X side of the desktop bridge shares between
 * its client (x11_client.cpp) and its server (x11_server.cpp): the
 * connection to the display with its atoms, and waiting with a deadline.
 *
 * Everything here is libxcb: requests are sent, flushed and waited for
 * with poll(2) on the connection's descriptor, one deadline per wait, and
 * errors come back as values.
 */
#ifndef X11_INTERNAL_H
#define X11_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>
#include <xcb/xcb.h>

#include "bridge_internal.h"

namespace x11 {

using bridge::NowMs;

/* ------------------------------------------------------- fixed numbers */

/* Texts above this go in pieces of this size (INCR), smaller ones in one
 * property.  Tk 8.6 refuses a property of more than 400,000 bytes
 * ("selection property too large": 400,000 bytes come through, 400,004
 * do not), so a piece must stay below that.  256 KiB less a request
 * header fits in one request of every X server without BIG-REQUESTS,
 * which is all LargestPiece allows anyway (262,116 bytes of text).
 * Measured with bench/x11_readers.py on Xvfb: Tk, GTK 3, Qt 5, xclip,
 * xsel and bordex read 600 KB, 5 MB and 60 MB in these pieces, 60 MB in
 * 0.2 to 0.4 s (xclip, xsel, bordex) and 1 to 1.6 s (the toolkits, with
 * their start-up), as fast as in 512 KiB pieces, where Tk reads no text
 * over 400,000 bytes.  Tk also decodes each piece on its own, so a piece
 * of UTF8_STRING ends between characters (x11_server.cpp, CutCharacter). */
const size_t CB_CHUNK = 256 * 1024 - 32;

/* ---------------------------------------------------------------- atoms */

enum AtomIndex {
    ATOM_CLIPBOARD,
    ATOM_TARGETS,
    ATOM_TIMESTAMP,
    ATOM_UTF8_STRING,
    ATOM_TEXT,
    ATOM_TEXT_PLAIN_UTF8,     /* text/plain;charset=utf-8 */
    ATOM_INCR,
    ATOM_IDENTITY,            /* _BORDEX_TEXT: on a server's window */
    ATOM_TRANSFER,            /* _BORDEX_TRANSFER: where a reader receives */
    ATOM_NET_WM_PID,          /* _NET_WM_PID: on a server's window */
    ATOM_MULTIPLE,
    ATOM_ATOM_PAIR,           /* the type of MULTIPLE's list */
    ATOM_COUNT
};

/* ----------------------------------------------------------- display */

struct Display {
    xcb_connection_t *pConn;
    xcb_screen_t     *pScreen;
    int               fd;                   /* the connection's descriptor */
    xcb_atom_t        aAtom[ATOM_COUNT];
};

/* Connects to the display pszName (DISPLAY's syntax) and interns the
 * atoms.  A display that does not answer by msDeadline (a NowMs time),
 * refuses the connection or has no such socket is unreachable: false,
 * with nothing left open.  Then *pstrWhy (when given) says why when
 * something there took the connection ("refused the connection: ...",
 * "did not answer within 1 s"), and is empty when nothing listens there.
 * The connection's descriptor is never one of the standard handles, even
 * when some of them are closed. */
bool OpenDisplay(const char *pszName, int64_t msDeadline, Display *pDisplay,
                 std::string *pstrWhy = nullptr);

/* True while the connection works. */
bool IsAlive(const Display *pDisplay);

/* The next event, waiting until msDeadline (a NowMs time) at most; nullptr
 * at the deadline or when the connection breaks.  Errors of requests
 * without a reply arrive here too (response_type 0).  The caller frees
 * the event. */
xcb_generic_event_t *WaitEvent(Display *pDisplay, int64_t msDeadline);

/* The reply to the request with sequence number uSeq, waiting until
 * msDeadline at most; nullptr at the deadline, on an X error or when the
 * connection breaks.  The caller frees the reply. */
void *WaitReply(Display *pDisplay, unsigned int uSeq, int64_t msDeadline);

/* Sends what is queued; false when the connection is broken. */
bool Flush(Display *pDisplay);

/* A round trip: true once the server has handled every request sent
 * before it, false at msDeadline or when the connection breaks. */
bool Sync(Display *pDisplay, int64_t msDeadline);

} /* namespace x11 */

#endif /* X11_INTERNAL_H */
