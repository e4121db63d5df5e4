/*
 * wl_server.cpp - the Wayland side of bordexsel: makes a data-control
 * source the seat's selection and writes its text to every client that
 * asks.
 *
 * The source offers the text types (text/plain;charset=utf-8, text/plain,
 * UTF8_STRING, STRING, TEXT), each the same bytes, and a private type that
 * names this boot, the desktop and the text, by which a reader of the same
 * desktop knows the text is the store's.  It sets the source as the
 * selection and makes a round trip: the source not cancelled by then, the
 * compositor took it, and only then does it report ready.
 *
 * Each send (a type and a descriptor) becomes a requestor of its own: the
 * text is written from its file to the descriptor without blocking, as
 * the descriptor takes it, all requestors from one poll loop.  One that
 * takes nothing for MS_REQUESTOR_STEP, or closes its end, is dropped
 * quietly (SIGPIPE is ignored).  When the source is cancelled (another
 * client took the selection), or the connection to the compositor breaks
 * (it ended, or dropped this client), no new requestor can come: the
 * transfers under way are finished within their bounds, as the pipes need
 * no compositor, then the server ends.
 */

#include "wl_internal.h"
#include "serving.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace wl {

namespace {

using bridge::MS_REQUESTOR_STEP;
using bridge::ServedText;

/* One client's copy of the text on its way. */
struct Requestor {
    int     fd;
    size_t  offNext;          /* the next byte of the text to write */
    int64_t msDeadline;       /* it must take more by then */
};

Compositor             comp;
const ServedText      *pText;
Proxy              *pSource;
bool                   fCancelled;
bool                   fBroken;       /* the compositor's connection broke */
std::vector<Requestor> vRequestor;

/* =========================================================== requests */

bool IsTextType(const char *pszType)
{
    for (const char *pszText : apszTextType)
        if (strcmp(pszType, pszText) == 0)
            return true;
    return false;
}

void OnSend(void *, Proxy *, const char *pszType, int32_t fd)
{
    /* The private type names the text; there is nothing to read in it. */
    if (pText->fEmpty || !IsTextType(pszType) || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        close(fd);
        return;
    }
    /* Room for large pieces: fewer wake-ups for either side. */
    fcntl(fd, F_SETPIPE_SZ, 1024 * 1024);
    vRequestor.push_back({ fd, 0, NowMs() + MS_REQUESTOR_STEP });
}

void OnCancelled(void *, Proxy *)
{
    fCancelled = true;
}

const SourceListener sourceListener = { OnSend, OnCancelled };

/* ============================================================ writing */

/* Writes what the requestor's descriptor takes now; false when its
 * transfer is over (the whole text written, or the reader gone). */
bool WriteSome(Requestor *pReq)
{
    static char achBuffer[256 * 1024];

    while (pReq->offNext < pText->cb) {
        size_t cb = pText->cb - pReq->offNext;
        ssize_t cbDone;

        if (cb > sizeof achBuffer)
            cb = sizeof achBuffer;
        if (!bridge::ReadServedText(*pText, pReq->offNext, achBuffer, cb))
            return false;
        cbDone = write(pReq->fd, achBuffer, cb);
        if (cbDone < 0 && errno == EINTR)
            continue;
        if (cbDone < 0)
            return errno == EAGAIN;
        pReq->offNext += (size_t) cbDone;
        pReq->msDeadline = NowMs() + MS_REQUESTOR_STEP;
        if ((size_t) cbDone < cb)
            return true;          /* full for now */
    }
    return false;
}

/* Waits for the requestors' pipes alone, once the compositor is gone. */
void PollRequestors(std::vector<struct pollfd> *pvpfd, int64_t msDeadline)
{
    int n;

    do
        n = poll(pvpfd->data(), pvpfd->size(), bridge::MsLeft(msDeadline));
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        for (struct pollfd &pfd : *pvpfd)
            pfd.revents = 0;
}

/* Serves until the source is cancelled or the compositor's connection
 * breaks, and every transfer is done. */
void Serve()
{
    std::vector<struct pollfd> vpfd;

    while ((!fCancelled && !fBroken) || !vRequestor.empty()) {
        int64_t msNext = NowMs() + 3600 * 1000;

        vpfd.clear();
        for (const Requestor &req : vRequestor) {
            vpfd.push_back({ req.fd, POLLOUT, 0 });
            if (req.msDeadline < msNext)
                msNext = req.msDeadline;
        }
        if (fBroken) {
            PollRequestors(&vpfd, msNext);
        } else if (!PollAndDispatch(&comp, vpfd.data(), (int) vpfd.size(), msNext)) {
            /* Only the pipes are left to write: the next round polls them
             * alone. */
            fBroken = true;
            continue;
        }
        /* Requestors added by this dispatch come after those polled. */
        for (size_t i = 0; i < vRequestor.size();) {
            Requestor &req = vRequestor[i];
            bool fGoesOn = true;

            if (i < vpfd.size() && vpfd[i].revents != 0)
                fGoesOn = WriteSome(&req);
            if (fGoesOn && NowMs() >= req.msDeadline)
                fGoesOn = false;
            if (fGoesOn) {
                i++;
                continue;
            }
            close(req.fd);
            vRequestor.erase(vRequestor.begin() + (long) i);
            if (i < vpfd.size())
                vpfd.erase(vpfd.begin() + (long) i);
        }
    }
    for (const Requestor &req : vRequestor)
        close(req.fd);
}

} /* namespace */

} /* namespace wl */

/* ====================================================== ServeWayland */

int bridge::ServeWayland(const char *pszAddress, const ServedText &text)
{
    using namespace wl;
    int64_t msDeadline = NowMs() + MS_SERVER_CONNECT;

    pText = &text;
    if (!Connect(pszAddress, msDeadline, &comp))
        return EXIT_NOT_OWNER;
    pSource = CreateSource(&comp, &sourceListener, nullptr);
    if (pSource == nullptr)
        return EXIT_NOT_OWNER;
    if (!text.fEmpty)
        for (const char *pszType : apszTextType)
            OfferType(pSource, pszType);
    OfferType(pSource, IdentityType(text.szIdentity).c_str());
    SetSelection(&comp, pSource);
    /* Taken when the compositor has handled it without cancelling. */
    if (!Roundtrip(&comp, msDeadline) || fCancelled)
        return EXIT_NOT_OWNER;
    ReportReady();
    Serve();
    return EXIT_SERVED;
}
