/*
 * x11_internal.h - what the parts of the desktop bridge share: the
 * connection to the display with its atoms, waiting with a deadline, the
 * identity of a text in the store, and the bridge's fixed numbers.
 *
 * The layer's clipboard services see none of this; they include
 * x11bridge.h.  Everything here is libxcb: requests are sent, flushed and
 * waited for with poll(2) on the connection's descriptor, one deadline per
 * wait, and errors come back as values.
 */
#ifndef X11_INTERNAL_H
#define X11_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include <sys/types.h>
#include <xcb/xcb.h>

namespace x11 {

/* ------------------------------------------------------- fixed numbers */

/* How long a display may take to answer a connection before it counts as
 * unreachable. */
const int MS_CONNECT = 1000;
/* How long a writer waits for its server to own the selection. */
const int MS_SERVER_READY = 5000;
/* How long the server may take to connect: most of the writer's wait,
 * since the display has just answered the writer and only a busy machine
 * makes the server slow. */
const int MS_SERVER_CONNECT = 4000;
/* How long a reader waits for another client's next step (an answer to a
 * conversion, the next piece of an incremental transfer). */
const int MS_OWNER_STEP = 2000;
/* How long the server waits for a requestor to take a piece of an
 * incremental transfer before it drops that transfer. */
const int MS_REQUESTOR_STEP = 5000;

/* Texts above this go in pieces of this size (INCR), smaller ones in one
 * property.  Measured against 256 KiB and 1 MiB, 512 KiB moved 60 MB to
 * xclip, xsel and bordex fastest; it needs BIG-REQUESTS (LargestPiece). */
const size_t CB_CHUNK = 512 * 1024;

/* The descriptors a server gets from the writer that starts it. */
const int FD_SERVER_TEXT  = 3;    /* the store file of its text */
const int FD_SERVER_READY = 4;    /* the pipe its ready report goes on */
const char CH_SERVER_READY = 'R';

const char szServerProgram[] = "bordexsel";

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
    ATOM_COUNT
};

/* ------------------------------------------------------------ time */

/* Milliseconds on the monotonic clock. */
int64_t NowMs();

/* ----------------------------------------------------------- display */

struct Display {
    xcb_connection_t *pConn;
    xcb_screen_t     *pScreen;
    int               fd;                   /* the connection's descriptor */
    xcb_atom_t        aAtom[ATOM_COUNT];
};

/* Connects to the display pszName (DISPLAY's syntax) and interns the
 * atoms.  A display that does not answer within msDeadline milliseconds,
 * refuses the connection or has no such socket is unreachable: false,
 * with nothing left open.  The connection's descriptor is never one of the
 * standard handles, even when some of them are closed. */
bool OpenDisplay(const char *pszName, int msDeadline, Display *pDisplay);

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

/* ----------------------------------------------------------- identity */

/* The identity a server puts on its window and a reader compares: this
 * boot, the desktop directory and the text's store file, each file as
 * device:inode ("boot=... desktop=D:I text=D:I", at most CB_IDENTITY
 * bytes with its NUL).  False when the boot cannot be named. */
const size_t CB_IDENTITY = 160;

bool FormatIdentity(dev_t devDesktop, ino_t inoDesktop, dev_t devText,
                    ino_t inoText, char *pszIdentity, size_t cbIdentity);

} /* namespace x11 */

#endif /* X11_INTERNAL_H */
