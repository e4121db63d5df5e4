/*
 * wl_client.cpp - the Wayland side of the bridge, as the core calls it
 * (Backend backendWayland): the compositor's socket, the connection, the
 * seat's selection, receiving another client's text, and emptying the
 * selection.
 *
 * One connection per process, made when the core first needs the
 * compositor and kept until the process ends.  The selection is known
 * after a round trip on the seat's data-control device: no offer means no
 * text; an offer with our private type naming the store's current text is
 * our own server's; any other offer is another client's.
 *
 * Receiving: the offer's client writes the text into a pipe of ours, and
 * it goes from there into a memory file, byte for byte, with the bounds of
 * every transfer (TransferClock): the client's next bytes, and the whole.
 */

#include "wl_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace wl {

namespace {

using bridge::Found;
using bridge::Sink;
using bridge::TransferClock;

Compositor comp;
bool       fFresh;          /* the selection known is as of just now */

/* ============================================================ address */

bool Address(std::string *pstrAddress)
{
    return !bridge::SwitchedOff("BORDEX_WAYLAND") && SocketPath(pstrAddress);
}

bool ConnectSide(const char *pszAddress, int64_t msDeadline, std::string *pstrWhy)
{
    fFresh = Connect(pszAddress, msDeadline, &comp, pstrWhy);
    if (!pstrWhy->empty())
        *pstrWhy = std::string("Wayland compositor ") + pszAddress + " " + *pstrWhy;
    return fFresh;
}

/* ========================================================= the owner */

Found QueryOwner(const char *pszIdentity)
{
    const Offer *pOffer;

    /* A connection just made knows the selection of this moment. */
    if (!fFresh && !Roundtrip(&comp, NowMs() + bridge::MS_OWNER_STEP))
        return bridge::FOUND_STUCK;
    fFresh = false;
    pOffer = comp.pSeat->pSelection;
    if (pOffer == nullptr)
        return bridge::FOUND_NONE;
    if (pszIdentity != nullptr && pOffer->Offers(IdentityType(pszIdentity).c_str()))
        return bridge::FOUND_OURS;
    return bridge::FOUND_OTHER;
}

/* The best text type the selection's offer has; nullptr when none. */
const char *BestTextType()
{
    const Offer *pOffer = comp.pSeat->pSelection;

    if (pOffer != nullptr)
        for (const char *pszType : apszTextType)
            if (pOffer->Offers(pszType))
                return pszType;
    return nullptr;
}

bool OwnerHasText(size_t)
{
    return BestTextType() != nullptr;
}

/* ========================================================= receiving */

enum Transfer { TRANSFER_DONE, TRANSFER_TIMEOUT, TRANSFER_FAILED };

/* Reads the pipe to its end into the sink, within the transfer's bounds. */
Transfer ReadPipe(int fd, Sink *pSink)
{
    static char achBuffer[64 * 1024];
    TransferClock clock;

    clock.Start();
    for (;;) {
        ssize_t cb;

        if (!bridge::PollUntil(fd, POLLIN, clock.Deadline()))
            return TRANSFER_TIMEOUT;
        cb = read(fd, achBuffer, sizeof achBuffer);
        if (cb < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (cb < 0)
            return TRANSFER_FAILED;
        if (cb == 0)
            return TRANSFER_DONE;
        /* Past cbMax the text is too large: no text at all. */
        if (!pSink->Append(achBuffer, (size_t) cb))
            return TRANSFER_FAILED;
        clock.Progress((size_t) cb);
    }
}

int ConvertText(size_t cbMax, size_t *pcbText)
{
    const char *pszType = BestTextType();
    int afd[2];
    Sink sink;
    Transfer transfer;

    if (pszType == nullptr || pipe2(afd, O_CLOEXEC) != 0)
        return -1;
    /* Only our end waits with poll; the writer gets its end as it would
     * from any client, blocking.  Room for large pieces: fewer wake-ups
     * for either side. */
    fcntl(afd[0], F_SETFL, O_NONBLOCK);
    fcntl(afd[0], F_SETPIPE_SZ, 1024 * 1024);
    Receive(comp.pSeat->pSelection, pszType, afd[1]);
    bool fSent = Flush(&comp, NowMs() + bridge::MS_OWNER_STEP);
    /* Only the writer's copy may stay open, or the end never comes. */
    close(afd[1]);
    sink.fd = bridge::NewTextFile();
    sink.cbMax = cbMax;
    transfer = fSent && sink.fd >= 0 ? ReadPipe(afd[0], &sink) : TRANSFER_FAILED;
    close(afd[0]);
    if (transfer == TRANSFER_TIMEOUT)
        bridge::ReportStuck();
    if (transfer != TRANSFER_DONE) {
        if (sink.fd >= 0)
            close(sink.fd);
        return -1;
    }
    *pcbText = sink.cb;
    return sink.fd;
}

/* ========================================================== emptying */

bool Empty()
{
    SetSelection(&comp, nullptr);
    fFresh = false;
    return Roundtrip(&comp, NowMs() + bridge::MS_OWNER_STEP);
}

} /* namespace */

} /* namespace wl */

namespace bridge {

const Backend backendWayland = {
    szSideWayland,
    wl::Address,
    wl::ConnectSide,
    wl::QueryOwner,
    wl::OwnerHasText,
    wl::ConvertText,
    wl::Empty,
    nullptr,            /* serves its text itself */
};

} /* namespace bridge */
