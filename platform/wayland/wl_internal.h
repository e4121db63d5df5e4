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
 * Everything waits with a deadline: wl_display_prepare_read, a flush,
 * poll(2) on the connection's descriptor, wl_display_read_events and
 * wl_display_dispatch_pending; never a call that blocks on a compositor
 * that may not answer.
 */
#ifndef WL_INTERNAL_H
#define WL_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <poll.h>
#include <wayland-client-core.h>

#include "bridge_internal.h"

struct wl_callback;
struct wl_registry;

namespace wl {

using bridge::NowMs;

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
    wl_proxy                *pProxy;
    std::vector<std::string> vstrTypes;

    bool Offers(const char *pszType) const;
};

struct Seat {
    wl_proxy    *pSeat;
    std::string  strName;           /* as the seat says (version 2) */
    wl_proxy    *pDevice;           /* its data-control device */
    Offer       *pSelection;        /* the current selection, or none */
    bool         fFinished;         /* the device is no longer valid */
};

struct Compositor {
    wl_display        *pDisplay;
    wl_registry       *pRegistry;
    const DataControl *pDataControl;    /* the protocol in use */
    uint32_t           ulManager;       /* its global */
    wl_proxy          *pManager;
    std::vector<Seat *> vpSeat;         /* every seat, in the order announced */
    Seat              *pSeat;           /* the one used */
    std::vector<Offer *> vpOffer;       /* introduced, not yet destroyed */
};

/* The compositor's socket that WAYLAND_DISPLAY names: an absolute path,
 * or a name under XDG_RUNTIME_DIR; false when none is named. */
bool SocketPath(std::string *pstrPath);

/* Loads libwayland-client, which the programs are not linked against
 * (wl_loader.cpp); false when it cannot be loaded or lacks a function the
 * side calls, with *pstrWhy saying so ("cannot be reached: " and dlerror's
 * words). */
bool LoadClientLibrary(std::string *pstrWhy);

/* Connects to the compositor at pszPath by msDeadline, finds a
 * data-control manager and the seat (the one XDG_SEAT names when there is
 * one, else the first), and gets that seat's data-control device and its
 * current selection.  False, with nothing left open, when nothing listens
 * there, the compositor does not answer in time or offers no data-control
 * protocol or no seat.  Then *pstrWhy (when given) says why when the
 * socket took the connection but the compositor did not answer or closed
 * it ("did not answer within 1 s"), or libwayland-client cannot be loaded
 * (LoadClientLibrary); it is empty when nothing listens or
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
    void (*send)(void *pv, wl_proxy *pSource, const char *pszType, int32_t fd);
    void (*cancelled)(void *pv, wl_proxy *pSource);
};
wl_proxy *CreateSource(Compositor *pComp, const SourceListener *pListener, void *pv);
void OfferType(wl_proxy *pSource, const char *pszType);

/* Makes pSource (nullptr: nothing) the seat's selection. */
void SetSelection(Compositor *pComp, wl_proxy *pSource);

/* Asks the offer's client to write the data as pszType to fd. */
void Receive(const Offer *pOffer, const char *pszType, int fd);

} /* namespace wl */

#endif /* WL_INTERNAL_H */
