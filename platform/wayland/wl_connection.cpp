/*
 * wl_connection.cpp - the connection to the compositor: a socket connected
 * with a deadline, the registry, the seat and its data-control device, the
 * selection's offers, waiting for events with a deadline, and the
 * data-control requests.
 *
 * The socket is connected with a deadline, so that a compositor whose
 * socket takes no connection (a full backlog) cannot hang the caller.
 */

#include "wl_internal.h"

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace wl {

/* Both protocols' requests are sent by these opcodes, and their events
 * come through one set of listeners: they must agree. */
#define SAME_OPCODE(name)                                                        \
    static_assert(EXT_DATA_CONTROL_##name == ZWLR_DATA_CONTROL_##name,           \
                  "the data-control protocols differ in " #name)
// The requests below name just the EXT_ constants, also when the manager bound is the zwlr one. A
// differing opcode would send that compositor another request, so it stops the build here.
SAME_OPCODE(MANAGER_V1_CREATE_DATA_SOURCE);
SAME_OPCODE(MANAGER_V1_GET_DATA_DEVICE);
SAME_OPCODE(MANAGER_V1_DESTROY);
SAME_OPCODE(DEVICE_V1_SET_SELECTION);
SAME_OPCODE(DEVICE_V1_DESTROY);
SAME_OPCODE(SOURCE_V1_OFFER);
SAME_OPCODE(SOURCE_V1_DESTROY);
SAME_OPCODE(OFFER_V1_RECEIVE);
SAME_OPCODE(OFFER_V1_DESTROY);
#undef SAME_OPCODE

// The order is the preference: BestTextType walks this list, not the offer's, and takes the first
// type the offer has. An offer of STRING and text/plain is thus read as text/plain.
const char *const apszTextType[C_TEXT_TYPES] = {
    "text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT",
};

namespace {

/* Preferred first. */
const DataControl aDataControl[] = {
    { "ext_data_control_manager_v1", &ext_data_control_manager_v1_interface,
      &ext_data_control_device_v1_interface, &ext_data_control_source_v1_interface,
      &ext_data_control_offer_v1_interface },
    { "zwlr_data_control_manager_v1", &zwlr_data_control_manager_v1_interface,
      &zwlr_data_control_device_v1_interface, &zwlr_data_control_source_v1_interface,
      &zwlr_data_control_offer_v1_interface },
};

/* ============================================================= offers */

void OnOfferType(void *pv, Proxy *, const char *pszType)
{
    ((Offer *) pv)->vstrTypes.emplace_back(pszType);
}

// One struct serves the offers of both protocols. As in the other listener structs here, the
// members stand in the order of the protocol's events.
struct OfferListener {
    void (*offer)(void *pv, Proxy *pOffer, const char *pszType);
};
const OfferListener offerListener = { OnOfferType };

// Ends an offer on both sides: the compositor's object and our record. A null offer is allowed, so
// callers can pass a seat's empty selection. A pSelection that pointed here dangles afterwards, so
// the caller must replace it or free its seat.
void DestroyOffer(Compositor *pComp, Offer *pOffer)
{
    if (pOffer == nullptr)
        return;
    // This comes first, as the request needs pProxy from the record deleted below.
    WireRequest(pOffer->pProxy, EXT_DATA_CONTROL_OFFER_V1_DESTROY, nullptr,
                WireVersion(pOffer->pProxy), WIRE_DESTROY);
    std::erase(pComp->vpOffer, pOffer);
    delete pOffer;
}

// Turns the proxy an event names into our record of it; nullptr when OnDataOffer never entered it
// or it is destroyed already.
Offer *FindOffer(Compositor *pComp, Proxy *pProxy)
{
    for (Offer *pOffer : pComp->vpOffer)
        if (pOffer->pProxy == pProxy)
            return pOffer;
    return nullptr;
}

/* =========================================================== devices */

Seat *SeatOfDevice(Compositor *pComp, Proxy *pDevice)
{
    // Device events carry the Compositor, not the seat, so the seat is found by its device. Seats
    // whose device Connect gave up have a null pDevice and match no event.
    for (Seat *pSeat : pComp->vpSeat)
        if (pSeat->pDevice == pDevice)
            return pSeat;
    return nullptr;
}

// An offer's life starts here: data_offer introduces it, its types follow one event at a time
// through OnOfferType, and only then does a selection event say what it is for. Until that event
// it belongs to no seat and is held by vpOffer alone.
void OnDataOffer(void *pv, Proxy *, Proxy *pProxy)
{
    Compositor *pComp = (Compositor *) pv;
    Offer *pOffer = new Offer{ pProxy, {} };

    pComp->vpOffer.push_back(pOffer);
    // Listening must start within this event, since the offer's types are the next thing the
    // compositor sends for it.
    WireListen(pProxy, &offerListener, pOffer);
}

// Replaces the seat's selection by the offer named, or by none when the proxy is null. The old
// offer is freed here, so a pointer taken from pSelection must not be kept across anything that
// dispatches events.
void OnSelection(void *pv, Proxy *pDevice, Proxy *pProxy)
{
    Compositor *pComp = (Compositor *) pv;
    Seat *pSeat = SeatOfDevice(pComp, pDevice);

    if (pSeat == nullptr)
        return;
    DestroyOffer(pComp, pSeat->pSelection);
    pSeat->pSelection = pProxy != nullptr ? FindOffer(pComp, pProxy) : nullptr;
}

// The device is only marked, not destroyed; Connect looks at the mark of the seat it chose after
// its second round trip.
void OnFinished(void *pv, Proxy *pDevice)
{
    Seat *pSeat = SeatOfDevice((Compositor *) pv, pDevice);

    if (pSeat != nullptr)
        pSeat->fFinished = true;
}

/* Only the regular selection is asked for (version 1 of either manager);
 * an offer of the primary one would go unused. */
void OnPrimarySelection(void *pv, Proxy *, Proxy *pProxy)
{
    Compositor *pComp = (Compositor *) pv;

    // OnDataOffer has entered this offer like any other; without this it would stay in vpOffer
    // until Disconnect.
    if (pProxy != nullptr)
        DestroyOffer(pComp, FindOffer(pComp, pProxy));
}

struct DeviceListener {
    void (*data_offer)(void *pv, Proxy *pDevice, Proxy *pOffer);
    void (*selection)(void *pv, Proxy *pDevice, Proxy *pOffer);
    void (*finished)(void *pv, Proxy *pDevice);
    void (*primary_selection)(void *pv, Proxy *pDevice, Proxy *pOffer);
};
const DeviceListener deviceListener = { OnDataOffer, OnSelection, OnFinished,
                                        OnPrimarySelection };

/* ======================================================= the registry */

void OnSeatCapabilities(void *, Proxy *, uint32_t) {}

void OnSeatName(void *pv, Proxy *, const char *pszName)
{
    ((Seat *) pv)->strName = pszName;
}

struct SeatListener {
    void (*capabilities)(void *pv, Proxy *pSeat, uint32_t flCapabilities);
    void (*name)(void *pv, Proxy *pSeat, const char *pszName);
};
const SeatListener seatListener = { OnSeatCapabilities, OnSeatName };

/* The global ulName as an object of interface pInterface. */
Proxy *Bind(Proxy *pRegistry, uint32_t ulName, const wl_interface *pInterface,
            uint32_t ulVersion)
{
    // The registry's bind does not fix the interface of the new object, so its name and version go
    // on the wire ahead of the new id, whose place the nullptr holds.
    return WireRequest(pRegistry, WL_REGISTRY_BIND, pInterface, ulVersion, 0, ulName,
                       pInterface->name, ulVersion, nullptr);
}

// Seats are bound as they are announced, but the manager is only noted by its number: a preferred
// one may still come, so Connect binds it after the round trip.
void OnGlobal(void *pv, Proxy *pRegistry, uint32_t ulName, const char *pszInterface,
              uint32_t ulVersion)
{
    Compositor *pComp = (Compositor *) pv;

    if (strcmp(pszInterface, wl_seat_interface.name) == 0) {
        Seat *pSeat = new Seat{};
        // The seat's name event exists from version 2 on, and later versions would bring events
        // SeatListener has no member for. A compositor offering 1 gets 1, one offering 9 gets 2.
        pSeat->pSeat = Bind(pRegistry, ulName, &wl_seat_interface, ulVersion < 2 ? ulVersion : 2);
        WireListen(pSeat->pSeat, &seatListener, pSeat);
        pComp->vpSeat.push_back(pSeat);
        return;
    }
    for (const DataControl &dc : aDataControl) {
        /* The first protocol of the list wins, whatever the order of the
         * globals. */
        if (strcmp(pszInterface, dc.pszName) == 0 &&
            (pComp->pDataControl == nullptr || &dc < pComp->pDataControl)) {
            // Say zwlr comes first as global 7, then ext as global 12: ext stands earlier in
            // aDataControl, so its address is lower and ulManager becomes 12. In the other order
            // the zwlr one fails the comparison and 12 stays.
            pComp->pDataControl = &dc;
            pComp->ulManager = ulName;
        }
    }
}

// A seat that goes away keeps its record in vpSeat until Disconnect.
void OnGlobalRemove(void *, Proxy *, uint32_t) {}

struct RegistryListener {
    void (*global)(void *pv, Proxy *pRegistry, uint32_t ulName, const char *pszInterface,
                   uint32_t ulVersion);
    void (*global_remove)(void *pv, Proxy *pRegistry, uint32_t ulName);
};
const RegistryListener registryListener = { OnGlobal, OnGlobalRemove };

/* ============================================================ waiting */

void OnSyncDone(void *pv, Proxy *, uint32_t)
{
    *(bool *) pv = true;
}

struct CallbackListener {
    void (*done)(void *pv, Proxy *pCallback, uint32_t ulData);
};
const CallbackListener syncListener = { OnSyncDone };

/* Connects a socket to pszPath by msDeadline; the descriptor, or -1.  It
 * is never a standard handle.  *pfTaken: something listens there (the
 * connection was made, or the socket is there but its queue stayed full
 * until the deadline). */
int ConnectSocket(const char *pszPath, int64_t msDeadline, bool *pfTaken)
{
    struct sockaddr_un addr;
    unsigned flFilled;
    int fd, iErr = 0;
    socklen_t cbErr = sizeof iErr;

    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(pszPath) >= sizeof addr.sun_path)
        return -1;
    // The length test above has left room for the terminating NUL.
    strcpy(addr.sun_path, pszPath);
    // socket() returns the lowest free number. In a process started with one of 0 to 2 closed, the
    // connection would become its stdin, stdout or stderr, so these are filled for the length of
    // the call.
    flFilled = bridge::FillStandardHandles();
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bridge::ReleaseStandardHandles(flFilled);
    *pfTaken = false;
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr *) &addr, sizeof addr) == 0) {
        *pfTaken = true;
        return fd;
    }
    if (errno == EINPROGRESS || errno == EAGAIN) {
        *pfTaken = true;
        if (bridge::PollUntil(fd, POLLOUT, msDeadline) &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &iErr, &cbErr) == 0 && iErr == 0)
            return fd;
    }
    close(fd);
    return -1;
}

/* Why a compositor that took the connection cannot be used: what it sent
 * is not the protocol, it let the deadline pass, or it closed the
 * connection. */
std::string WhyNoAnswer(const Compositor *pComp, int64_t msStart, int64_t msDeadline)
{
    // The display is still null when the socket itself could not be connected. A protocol error is
    // asked for first, as it says more than a deadline that has passed as well.
    if (pComp->pDisplay != nullptr && WireError(pComp->pDisplay) == EPROTO)
        return "sent what is not the Wayland protocol";
    // Rounded up to whole seconds: a span of 1500 ms gives 2499 / 1000, so "2 s", and a short one
    // never reads "0 s".
    if (NowMs() >= msDeadline)
        return "did not answer within " +
               std::to_string((msDeadline - msStart + 999) / 1000) + " s";
    return "closed the connection";
}

/* The seat to use: the one XDG_SEAT names when there is such a seat,
 * else the first. */
Seat *ChooseSeat(const Compositor *pComp)
{
    // Names arrive as events after the seats are bound, so this is right only after Connect's
    // second round trip. An XDG_SEAT that matches no seat is ignored.
    const char *pszSeat = getenv("XDG_SEAT");

    if (pszSeat != nullptr)
        for (Seat *pSeat : pComp->vpSeat)
            if (pSeat->strName == pszSeat)
                return pSeat;
    return pComp->vpSeat.empty() ? nullptr : pComp->vpSeat.front();
}

} /* namespace */

/* ============================================================ Offer */

bool Offer::Offers(const char *pszType) const
{
    // The whole string must match: "text/plain" does not find "text/plain;charset=utf-8".
    for (const std::string &str : vstrTypes)
        if (str == pszType)
            return true;
    return false;
}

// Builds the private type that marks a selection as ours, which QueryOwner looks for among the
// offer's types. Each space becomes a semicolon, so the identity "a b" ends the type as ";a;b".
// The identity must not be null.
std::string IdentityType(const char *pszIdentity)
{
    std::string str = "application/x-bordex-text;";

    for (const char *pch = pszIdentity; *pch != '\0'; pch++)
        str += *pch == ' ' ? ';' : *pch;
    return str;
}

/* ========================================================= SocketPath */

bool SocketPath(std::string *pstrPath)
{
    // An absolute WAYLAND_DISPLAY is taken as it is; any other is a name within XDG_RUNTIME_DIR,
    // so "wayland-0" and "/run/user/1000" give "/run/user/1000/wayland-0". No default name is
    // tried when the variable is unset or empty, and *pstrPath is left alone on failure.
    const char *pszName = getenv("WAYLAND_DISPLAY");
    const char *pszRuntime = getenv("XDG_RUNTIME_DIR");

    if (pszName == nullptr || *pszName == '\0')
        return false;
    if (*pszName == '/') {
        *pstrPath = pszName;
        return true;
    }
    if (pszRuntime == nullptr || *pszRuntime != '/')
        return false;
    *pstrPath = std::string(pszRuntime) + "/" + pszName;
    return true;
}

/* ============================================================ Connect */

bool Connect(const char *pszPath, int64_t msDeadline, Compositor *pComp,
             std::string *pstrWhy)
{
    int64_t msStart = NowMs();
    std::string strIgnored;
    bool fTaken;
    int fd;

    if (pstrWhy == nullptr)
        pstrWhy = &strIgnored;
    // False with an empty reason is an answer too: ConnectSide adds its text only when there is
    // something to report.
    pstrWhy->clear();
    *pComp = Compositor();
    fd = ConnectSocket(pszPath, msDeadline, &fTaken);
    if (fd < 0) {
        if (fTaken)
            *pstrWhy = WhyNoAnswer(pComp, msStart, msDeadline);
        return false;
    }
    pComp->pDisplay = WireConnect(fd);
    pComp->pRegistry = WireRequest(WireSelf(pComp->pDisplay), WL_DISPLAY_GET_REGISTRY,
                                   &wl_registry_interface, 1, 0, nullptr);
    // The listeners keep pComp itself, so the Compositor must stay at this address until
    // Disconnect.
    WireListen(pComp->pRegistry, &registryListener, pComp);
    /* The globals, with the seats bound as they come. */
    if (!Roundtrip(pComp, msDeadline)) {
        *pstrWhy = WhyNoAnswer(pComp, msStart, msDeadline);
        Disconnect(pComp);
        return false;
    }
    // The compositor answered but cannot serve us, so the reason stays empty.
    if (pComp->pDataControl == nullptr || pComp->vpSeat.empty()) {
        Disconnect(pComp);
        return false;
    }
    /* A device for every seat: by the next round trip each seat has said
     * its name and each device the seat's current selection. */
    pComp->pManager = Bind(pComp->pRegistry, pComp->ulManager, pComp->pDataControl->pManager, 1);
    for (Seat *pSeat : pComp->vpSeat) {
        // The nullptr holds the place of the new device's id; the seat is the request's own
        // argument.
        pSeat->pDevice = WireRequest(
            pComp->pManager, EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE,
            pComp->pDataControl->pDevice, 1, 0, nullptr, pSeat->pSeat);
        WireListen(pSeat->pDevice, &deviceListener, pComp);
    }
    if (!Roundtrip(pComp, msDeadline)) {
        *pstrWhy = WhyNoAnswer(pComp, msStart, msDeadline);
        Disconnect(pComp);
        return false;
    }
    pComp->pSeat = ChooseSeat(pComp);
    if (pComp->pSeat == nullptr || pComp->pSeat->fFinished) {
        Disconnect(pComp);
        return false;
    }
    /* The other seats' selections are none of ours. */
    for (Seat *pSeat : pComp->vpSeat) {
        if (pSeat == pComp->pSeat)
            continue;
        DestroyOffer(pComp, pSeat->pSelection);
        // The offer has just been freed, and the seat's record lives on.
        pSeat->pSelection = nullptr;
        WireRequest(pSeat->pDevice, EXT_DATA_CONTROL_DEVICE_V1_DESTROY, nullptr, 1, WIRE_DESTROY);
        // From here SeatOfDevice finds no seat for this device, so an event still under way is
        // dropped.
        pSeat->pDevice = nullptr;
    }
    return true;
}

/* ========================================================= Disconnect */

void Disconnect(Compositor *pComp)
{
    // DestroyOffer takes the offer out of this very list, so the loop asks for the last one anew
    // each time. It runs while the display is still there, as each offer sends a request.
    while (!pComp->vpOffer.empty())
        DestroyOffer(pComp, pComp->vpOffer.back());
    for (Seat *pSeat : pComp->vpSeat) {
        delete pSeat;
    }
    pComp->vpSeat.clear();
    if (pComp->pDisplay != nullptr)
        WireDisconnect(pComp->pDisplay);
    *pComp = Compositor();
}

/* ============================================================== Flush */

bool Flush(Compositor *pComp, int64_t msDeadline)
{
    // EAGAIN means the socket's buffer is full, so it waits for room and tries again until the
    // deadline; any other error ends it. No events are dispatched here, so the offers stay as they
    // were.
    while (WireFlush(pComp->pDisplay) < 0)
        if (errno != EAGAIN ||
            !bridge::PollUntil(WireFd(pComp->pDisplay), POLLOUT, msDeadline))
            return false;
    return true;
}

/* ==================================================== PollAndDispatch */

bool PollAndDispatch(Compositor *pComp, struct pollfd *aOther, int nOther,
                     int64_t msDeadline)
{
    // Does one step of waiting: sends what is queued, waits for the compositor or one of the
    // caller's descriptors, and dispatches what came. True means no error, not that something
    // happened; a wait that ran out also returns true, so callers look at the deadline themselves.
    Display *pDisplay = pComp->pDisplay;
    std::vector<struct pollfd> vpfd(1 + (size_t) nOther);
    int n;

    /* Events already read are dispatched first. */
    if (WirePending(pDisplay))
        return WireDispatch(pDisplay) >= 0;
    // On EAGAIN the unsent rest can wait for a later flush; it must not keep us from reading.
    if (WireFlush(pDisplay) < 0 && errno != EAGAIN)
        return false;
    vpfd[0] = { WireFd(pDisplay), POLLIN, 0 };
    for (int i = 0; i < nOther; i++)
        vpfd[1 + i] = aOther[i];
    // The time left is worked out anew for each try, so signals cannot stretch the wait past the
    // deadline.
    do
        n = poll(vpfd.data(), vpfd.size(), bridge::MsLeft(msDeadline));
    while (n < 0 && errno == EINTR);
    for (int i = 0; i < nOther; i++)
        aOther[i].revents = n > 0 ? vpfd[1 + i].revents : 0;
    // Any result counts, not just POLLIN: a hang-up must reach the read too, where it shows as an
    // error.
    if (n > 0 && vpfd[0].revents != 0 && WireRead(pDisplay) < 0)
        return false;
    return n >= 0 && WireDispatch(pDisplay) >= 0;
}

/* ========================================================== Roundtrip */

bool Roundtrip(Compositor *pComp, int64_t msDeadline)
{
    // The compositor handles requests in order, so once it answers this sync, the events caused by
    // all earlier requests have been dispatched. With the deadline already past, nothing is waited
    // for and the result is false.
    bool fDone = false;
    Proxy *pCallback = WireRequest(WireSelf(pComp->pDisplay), WL_DISPLAY_SYNC,
                                   &wl_callback_interface, 1, 0, nullptr);

    WireListen(pCallback, &syncListener, &fDone);
    while (!fDone && NowMs() < msDeadline)
        if (!PollAndDispatch(pComp, nullptr, 0, msDeadline))
            break;
    // The listener points at fDone on this stack frame. After a timeout the answer may still come,
    // and must then find no callback to write through.
    WireDestroy(pCallback);
    return fDone;
}

/* =========================================================== requests */

Proxy *CreateSource(Compositor *pComp, const SourceListener *pListener, void *pv)
{
    Proxy *pSource = WireRequest(
        pComp->pManager, EXT_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE,
        pComp->pDataControl->pSource, WireVersion(pComp->pManager), 0, nullptr);

    if (pSource != nullptr)
        WireListen(pSource, pListener, pv);
    return pSource;
}

// Called once for each type, and before SetSelection: the protocol forbids adding types to a
// source already set as the selection.
void OfferType(Proxy *pSource, const char *pszType)
{
    WireRequest(pSource, EXT_DATA_CONTROL_SOURCE_V1_OFFER, nullptr, WireVersion(pSource), 0,
                pszType);
}

// A null source empties the selection, which is how Empty uses it. The request is only queued, so
// a flush or round trip must follow. Connect must have succeeded, since it sets pSeat and its
// device.
void SetSelection(Compositor *pComp, Proxy *pSource)
{
    WireRequest(pComp->pSeat->pDevice, EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION, nullptr,
                WireVersion(pComp->pSeat->pDevice), 0, pSource);
}

// Queued as well: the offer's client learns of the pipe only after a flush, so ConvertText calls
// Flush before it reads. The type should be one the offer named, as BestTextType returns.
void Receive(const Offer *pOffer, const char *pszType, int fd)
{
    WireRequest(pOffer->pProxy, EXT_DATA_CONTROL_OFFER_V1_RECEIVE, nullptr,
                WireVersion(pOffer->pProxy), 0, pszType, fd);
}

} /* namespace wl */
