// Fuzz target: the Wayland side's own wire protocol, as a compositor's
// bytes reach it.  A connection holds the objects the side makes (display,
// registry, a sync callback, a seat, a data-control manager, its device and
// a source); the input is what the compositor sends on it, with up to three
// descriptors beside it (its first byte says how many).  Whatever the
// bytes: events are taken apart within their message, strings end in
// their NUL, objects named are the connection's own or none, every
// descriptor that came is given to a listener or closed, and a message
// that does not agree with its signature ends the connection.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wl_internal.h"

extern "C" {
extern const struct wl_interface ext_data_control_manager_v1_interface;
extern const struct wl_interface ext_data_control_device_v1_interface;
extern const struct wl_interface ext_data_control_source_v1_interface;
}

namespace {

using wl::Proxy;

// What the listeners were given: every string is read to its end, every
// descriptor closed (a descriptor left open shows as a leak at the end).
size_t cbSeen;

void Take(const char *psz)
{
    if (psz != nullptr)
        cbSeen += strlen(psz);
}

void OnGlobal(void *, Proxy *, uint32_t, const char *pszInterface, uint32_t) { Take(pszInterface); }
void OnGlobalRemove(void *, Proxy *, uint32_t) {}
struct { void (*a)(void *, Proxy *, uint32_t, const char *, uint32_t);
         void (*b)(void *, Proxy *, uint32_t); } registryListener = { OnGlobal, OnGlobalRemove };

void OnDone(void *, Proxy *, uint32_t) {}
struct { void (*a)(void *, Proxy *, uint32_t); } callbackListener = { OnDone };

void OnCapabilities(void *, Proxy *, uint32_t) {}
void OnName(void *, Proxy *, const char *psz) { Take(psz); }
struct { void (*a)(void *, Proxy *, uint32_t); void (*b)(void *, Proxy *, const char *); }
    seatListener = { OnCapabilities, OnName };

void OnOfferType(void *, Proxy *, const char *psz) { Take(psz); }
struct { void (*a)(void *, Proxy *, const char *); } offerListener = { OnOfferType };

void OnDataOffer(void *, Proxy *, Proxy *pOffer)
{
    if (pOffer != nullptr)
        wl::WireListen(pOffer, &offerListener, nullptr);
}
void OnSelection(void *, Proxy *, Proxy *pOffer)
{
    if (pOffer != nullptr)
        (void) wl::WireVersion(pOffer);
}
void OnFinished(void *, Proxy *) {}
struct { void (*a)(void *, Proxy *, Proxy *); void (*b)(void *, Proxy *, Proxy *);
         void (*c)(void *, Proxy *); void (*d)(void *, Proxy *, Proxy *); }
    deviceListener = { OnDataOffer, OnSelection, OnFinished, OnSelection };

void OnSend(void *, Proxy *, const char *psz, int32_t fd)
{
    Take(psz);
    if (close(fd) != 0)
        abort();        // not a descriptor of ours: it was made up
}
void OnCancelled(void *, Proxy *) {}
struct { void (*a)(void *, Proxy *, const char *, int32_t); void (*b)(void *, Proxy *); }
    sourceListener = { OnSend, OnCancelled };

// Sends the input on the compositor's end, with cFds descriptors (the
// read ends of pipes) beside its first byte.
bool Send(int fd, const uint8_t *pb, size_t cb, int cFds)
{
    union {
        char buf[CMSG_SPACE(sizeof(int) * 3)];
        struct cmsghdr align;
    } control = {};
    struct iovec iov = { const_cast<uint8_t *>(pb), cb };
    struct msghdr msg = {};
    int afd[3];
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    for (int i = 0; i < cFds; i++) {
        int afdPipe[2];
        if (pipe2(afdPipe, O_CLOEXEC) != 0)
            abort();
        close(afdPipe[1]);
        afd[i] = afdPipe[0];
    }
    if (cFds > 0) {
        msg.msg_control = control.buf;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * cFds);
        struct cmsghdr *pCmsg = CMSG_FIRSTHDR(&msg);
        pCmsg->cmsg_level = SOL_SOCKET;
        pCmsg->cmsg_type = SCM_RIGHTS;
        pCmsg->cmsg_len = CMSG_LEN(sizeof(int) * cFds);
        memcpy(CMSG_DATA(pCmsg), afd, sizeof(int) * cFds);
    }
    bool fSent = sendmsg(fd, &msg, MSG_NOSIGNAL) == (ssize_t) cb;
    for (int i = 0; i < cFds; i++)
        close(afd[i]);
    return fSent;
}

// The lowest free descriptor: every descriptor of a run (the socket, the
// pipes, those that came) takes the lowest free one, so one left open
// shows here.
int LowestFree()
{
    int fd = fcntl(0, F_DUPFD, 0);
    close(fd);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pb, size_t cb)
{
    const int fdFreeBefore = LowestFree();
    int afd[2];

    if (cb < 1 || cb > 60000 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, afd) != 0)
        return 0;
    fcntl(afd[0], F_SETFL, O_NONBLOCK);
    int cFds = pb[0] % 4;
    if (!Send(afd[1], pb + 1, cb - 1, cFds) && cb > 1)
        abort();
    close(afd[1]);

    // The side's objects, as a connection makes them: ids 2 to 7.
    wl::Display *pDisplay = wl::WireConnect(afd[0]);
    Proxy *pSelf = wl::WireSelf(pDisplay);
    Proxy *pRegistry = wl::WireRequest(pSelf, 1, &wl_registry_interface, 1, 0, nullptr);
    wl::WireListen(pRegistry, &registryListener, nullptr);
    Proxy *pCallback = wl::WireRequest(pSelf, 0, &wl_callback_interface, 1, 0, nullptr);
    wl::WireListen(pCallback, &callbackListener, nullptr);
    Proxy *pSeat = wl::WireRequest(pRegistry, 0, &wl_seat_interface, 2, 0, 1u,
                                   wl_seat_interface.name, 2u, nullptr);
    wl::WireListen(pSeat, &seatListener, nullptr);
    Proxy *pManager = wl::WireRequest(pRegistry, 0, &ext_data_control_manager_v1_interface, 1,
                                      0, 2u, ext_data_control_manager_v1_interface.name, 1u,
                                      nullptr);
    Proxy *pDevice = wl::WireRequest(pManager, 1, &ext_data_control_device_v1_interface, 1, 0,
                                     nullptr, pSeat);
    wl::WireListen(pDevice, &deviceListener, nullptr);
    Proxy *pSource = wl::WireRequest(pManager, 0, &ext_data_control_source_v1_interface, 1, 0,
                                     nullptr);
    wl::WireListen(pSource, &sourceListener, nullptr);

    for (int i = 0; i < 64; i++) {
        if (wl::WireRead(pDisplay) < 0 || wl::WireDispatch(pDisplay) < 0)
            break;
        if (!wl::WirePending(pDisplay) && i > 2)
            break;
    }
    wl::WireDisconnect(pDisplay);
    if (LowestFree() != fdFreeBefore)
        abort();        // a descriptor that came was neither given nor closed
    return 0;
}
