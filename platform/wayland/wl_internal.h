/*
 * wl_internal.h - what the Wayland side of the desktop bridge shares
 * between its client (wl_client.cpp) and its server (wl_server.cpp): the
 * connection to the compositor with a deadline, the seat and its
 * data-control device, the selection's offer, and the requests of the
 * data-control protocol.
 *
 * Two data-control protocols are in use: ext_data_control_v1 (preferred)
 * and wlroots' zwlr_data_control_unstable_v1.  Their interfaces have the
 * same requests and events, in the same order and with the same
 * arguments, so one set of functions and listeners serves both: only the
 * interfaces bound differ (DataControl).
 *
 * The wire protocol is the side's own (wl_wire.cpp): no client library is
 * linked or loaded.  Everything waits with a deadline: events already read
 * are dispatched, the requests flushed, then poll(2) on the connection's
 * descriptor, WireRead and WireDispatch; never a call that blocks on a
 * compositor that may not answer.
 */
#ifndef WL_INTERNAL_H
#define WL_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <poll.h>
#include <wayland-util.h>

#include "bridge_internal.h"

/* The core protocol's interfaces (wayland-scanner's tables). */
extern "C" {
extern const struct wl_interface wl_display_interface;
extern const struct wl_interface wl_registry_interface;
extern const struct wl_interface wl_callback_interface;
extern const struct wl_interface wl_seat_interface;
}

namespace wl {

using bridge::NowMs;

/* ---------------------------------------------------- the wire (wl_wire.cpp) */

/* The connection, and an object on it (of the interface it was made for). */
struct Display;
struct Proxy;

/* Takes the connected socket (non-blocking) as a connection; its object
 * the display is WireSelf.  Disconnect closes it and forgets every object. */
Display *WireConnect(int fd);
void WireDisconnect(Display *pDisplay);
int WireFd(const Display *pDisplay);
Proxy *WireSelf(const Display *pDisplay);

/* Queues request ulOpcode of pProxy, its arguments as the request's
 * signature has them (a placeholder for a new object's id, which is made
 * here of interface pNew at ulVersion and returned; a descriptor is sent
 * as a copy).  WIRE_DESTROY: pProxy goes with the request (WireDestroy). */
const uint32_t WIRE_DESTROY = 1;
Proxy *WireRequest(Proxy *pProxy, uint32_t ulOpcode, const wl_interface *pNew,
                   uint32_t ulVersion, uint32_t flFlags, ...);

/* The object's events go to the functions of pListener (a structure of
 * function pointers, one per event in order, each taking pv, the object
 * and the event's arguments as their types are), with pv. */
void WireListen(Proxy *pProxy, const void *pListener, void *pv);
/* Lets go of the object: its events are no longer dispatched. */
void WireDestroy(Proxy *pProxy);
uint32_t WireVersion(const Proxy *pProxy);

/* Sends what is queued: 0 when all of it went, -1 with errno (EAGAIN: the
 * socket is full; anything else: the connection broke). */
int WireFlush(Display *pDisplay);
/* Whether a whole event waits to be dispatched. */
bool WirePending(const Display *pDisplay);
/* Reads what the socket holds now: 0, or -1 when the connection broke or
 * the compositor closed it. */
int WireRead(Display *pDisplay);
/* Dispatches every whole event read: their count, or -1 when the
 * connection broke, the compositor sent what does not agree with the
 * protocol, or reported an error of ours. */
int WireDispatch(Display *pDisplay);
/* Why the connection broke (EPROTO: the compositor sent what does not
 * agree with the protocol, or reported an error of ours), or 0. */
int WireError(const Display *pDisplay);

/* The text types, in the order a reader asks for them. */
const int C_TEXT_TYPES = 5;
extern const char *const apszTextType[C_TEXT_TYPES];

/* The private type our server offers besides the text types: it names
 * this boot, the desktop and the text (the identity, its blanks as ';'). */
std::string IdentityType(const char *pszIdentity);

/* ---------------------------------------------------------- the protocol */

struct DataControl {
    const char         *pszName;     /* the manager's interface name */
    const wl_interface *pManager;
    const wl_interface *pDevice;
    const wl_interface *pSource;
    const wl_interface *pOffer;
};

/* An offer of the selection: its types as the compositor announced them. */
struct Offer {
    Proxy                *pProxy;
    std::vector<std::string> vstrTypes;

    bool Offers(const char *pszType) const;
};

struct Seat {
    Proxy    *pSeat;
    std::string  strName;           /* as the seat says (version 2) */
    Proxy    *pDevice;           /* its data-control device */
    Offer       *pSelection;        /* the current selection, or none */
    bool         fFinished;         /* the device is no longer valid */
};

struct Compositor {
    Display           *pDisplay;
    Proxy             *pRegistry;
    const DataControl *pDataControl;    /* the protocol in use */
    uint32_t           ulManager;       /* its global */
    Proxy          *pManager;
    std::vector<Seat *> vpSeat;         /* every seat, in the order announced */
    Seat              *pSeat;           /* the one used */
    std::vector<Offer *> vpOffer;       /* introduced, not yet destroyed */
};

/* The compositor's socket that WAYLAND_DISPLAY names: an absolute path,
 * or a name under XDG_RUNTIME_DIR; false when none is named. */
bool SocketPath(std::string *pstrPath);

/* Connects to the compositor at pszPath by msDeadline, finds a
 * data-control manager and the seat (the one XDG_SEAT names when there is
 * one, else the first), and gets that seat's data-control device and its
 * current selection.  False, with nothing left open, when nothing listens
 * there, the compositor does not answer in time or offers no data-control
 * protocol or no seat.  Then *pstrWhy (when given) says why when the
 * socket took the connection but the compositor did not answer or closed
 * it ("did not answer within 1 s"); it is empty when nothing listens or
 * the compositor offers no clipboard this side can use. */
bool Connect(const char *pszPath, int64_t msDeadline, Compositor *pComp,
             std::string *pstrWhy = nullptr);

/* Closes the connection and everything on it. */
void Disconnect(Compositor *pComp);

/* Sends what is queued, waiting for room until msDeadline. */
bool Flush(Compositor *pComp, int64_t msDeadline);

/* Waits until the compositor has handled every request sent so far and
 * every event it sent meanwhile has been dispatched. */
bool Roundtrip(Compositor *pComp, int64_t msDeadline);

/* One step of an event loop that also watches other descriptors: flushes,
 * then polls the connection (for events) and the nOther descriptors of
 * aOther (as they ask) until msDeadline, reads and dispatches what came.
 * False when the connection broke. */
bool PollAndDispatch(Compositor *pComp, struct pollfd *aOther, int nOther,
                     int64_t msDeadline);

/* ------------------------------------------------------------ requests */

/* A new data source; its listener gets pSourceListener's functions. */
struct SourceListener {
    void (*send)(void *pv, Proxy *pSource, const char *pszType, int32_t fd);
    void (*cancelled)(void *pv, Proxy *pSource);
};
Proxy *CreateSource(Compositor *pComp, const SourceListener *pListener, void *pv);
void OfferType(Proxy *pSource, const char *pszType);

/* Makes pSource (nullptr: nothing) the seat's selection. */
void SetSelection(Compositor *pComp, Proxy *pSource);

/* Asks the offer's client to write the data as pszType to fd. */
void Receive(const Offer *pOffer, const char *pszType, int fd);

} /* namespace wl */

#endif /* WL_INTERNAL_H */
