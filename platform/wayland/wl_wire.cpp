/*
 * wl_wire.cpp - the Wayland wire protocol, spoken by the programs
 * themselves, so that they load no library at their start (they are
 * static) and none when they meet a compositor.
 *
 * What the data-control side needs of a client library, and no more: one
 * connection, one thread, one queue (the connection's own).  Requests are
 * marshalled by the signatures of the interface tables that wayland-scanner
 * makes from the protocols' XML; events are taken apart by the same
 * signatures and handed to the listener of their object.
 *
 * On the wire (native byte order, every field 32-bit aligned):
 *
 *   header     object id; message size in bytes (header included) << 16
 *              | opcode
 *   i, u, f    one word
 *   s          length with the NUL, the bytes, padding; 0 is no string
 *   o          object id, 0 for none
 *   n          the new object's id (for a request without an interface in
 *              the signature, "sun": the interface's name, its version, id)
 *   a          size in bytes, the bytes, padding
 *   h          nothing in the message: the descriptor travels beside the
 *              bytes (SCM_RIGHTS), in order
 *
 * Objects this side makes have ids from 2 on (1 is the display) and are
 * never given again; the compositor's own (new_id in events) lie from
 * 0xff000000 on, and an id the compositor gives again replaces the object
 * that had it.  An object let go of (Destroy) stays known until the
 * compositor confirms its end (delete_id), so that events still on their
 * way to it are taken apart, and their descriptors closed, not dispatched.
 */

#include "wl_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wl {

struct Display {
    int                                   fd;
    Proxy                                *pSelf;       /* wl_display, id 1 */
    std::unordered_map<uint32_t, Proxy *> mapObject;
    uint32_t                              ulNextId;
    std::vector<char>                     vchOut;      /* requests to send */
    std::vector<int>                      vfdOut;      /* and their descriptors */
    std::vector<char>                     vchIn;       /* bytes read, from offIn on */
    size_t                                offIn;
    std::deque<int>                       dqfdIn;      /* descriptors read */
    int                                   iError;      /* the connection broke: errno */
};

struct Proxy {
    Display            *pDisplay;
    uint32_t            ulId;
    const wl_interface *pInterface;
    uint32_t            ulVersion;
    void (*const *ppfnListener)(void);
    void               *pv;
    bool                fDestroyed;
};

namespace {

const size_t CB_HEADER = 8;
const size_t CB_MESSAGE_MAX = 4096;      /* the protocol's own limit */
const int    C_ARGS_MAX = 20;
const int    C_FDS_MAX = 28;             /* per message sent or read */
const uint32_t ID_SERVER_FIRST = 0xff000000;

/* ======================================================= the objects */

Proxy *NewProxy(Display *pDisplay, uint32_t ulId, const wl_interface *pInterface,
                uint32_t ulVersion)
{
    Proxy *pProxy = new Proxy{ pDisplay, ulId, pInterface, ulVersion, nullptr, nullptr, false };
    auto it = pDisplay->mapObject.find(ulId);

    if (it != pDisplay->mapObject.end()) {
        delete it->second;
        it->second = pProxy;
    } else {
        pDisplay->mapObject.emplace(ulId, pProxy);
    }
    return pProxy;
}

Proxy *FindObject(Display *pDisplay, uint32_t ulId)
{
    auto it = pDisplay->mapObject.find(ulId);

    return it == pDisplay->mapObject.end() ? nullptr : it->second;
}

/* Room for the descriptors beside one message, aligned for cmsghdr. */
union FdControl {
    char           ach[CMSG_SPACE(sizeof (int) * C_FDS_MAX)];
    struct cmsghdr align;
};

/* Whether the connection broke before (errno says why). */
bool Broken(const Display *pDisplay)
{
    if (pDisplay->iError == 0)
        return false;
    errno = pDisplay->iError;
    return true;
}

/* A signature without its "since" digits and nullable marks. */
std::string Letters(const char *pszSignature)
{
    std::string str;

    for (const char *pch = pszSignature; *pch != '\0'; pch++)
        if (*pch != '?' && (*pch < '0' || *pch > '9'))
            str += *pch;
    return str;
}

void Fail(Display *pDisplay, int iErr)
{
    if (pDisplay->iError == 0)
        pDisplay->iError = iErr;
}

/* =========================================================== requests */

void PutWord(std::vector<char> *pvch, uint32_t ul)
{
    pvch->insert(pvch->end(), (const char *) &ul, (const char *) &ul + 4);
}

void PutBytes(std::vector<char> *pvch, const void *pv, size_t cb)
{
    PutWord(pvch, (uint32_t) cb);
    pvch->insert(pvch->end(), (const char *) pv, (const char *) pv + cb);
    pvch->resize((pvch->size() + 3) & ~(size_t) 3, '\0');
}

/* ============================================================= events */

/* The arguments of one event, taken apart. */
struct Args {
    uint32_t    aul[C_ARGS_MAX];
    const void *apv[C_ARGS_MAX];
};

/* Calls the listener's function for an event of these letters, with the
 * arguments its type has (every listener of the side is declared so). */
bool Call(void (*pfn)(void), const std::string &strLetters, void *pv, Proxy *pProxy,
          const Args &args)
{
    const uint32_t *aul = args.aul;
    const void *const *apv = args.apv;

    if (strLetters.empty())
        ((void (*)(void *, Proxy *)) pfn)(pv, pProxy);
    else if (strLetters == "u")
        ((void (*)(void *, Proxy *, uint32_t)) pfn)(pv, pProxy, aul[0]);
    else if (strLetters == "s")
        ((void (*)(void *, Proxy *, const char *)) pfn)(pv, pProxy, (const char *) apv[0]);
    else if (strLetters == "o" || strLetters == "n")
        ((void (*)(void *, Proxy *, Proxy *)) pfn)(pv, pProxy, (Proxy *) apv[0]);
    else if (strLetters == "usu")
        ((void (*)(void *, Proxy *, uint32_t, const char *, uint32_t)) pfn)(
            pv, pProxy, aul[0], (const char *) apv[1], aul[2]);
    else if (strLetters == "ous")
        ((void (*)(void *, Proxy *, Proxy *, uint32_t, const char *)) pfn)(
            pv, pProxy, (Proxy *) apv[0], aul[1], (const char *) apv[2]);
    else if (strLetters == "sh")
        ((void (*)(void *, Proxy *, const char *, int32_t)) pfn)(
            pv, pProxy, (const char *) apv[0], (int32_t) aul[1]);
    else
        return false;
    return true;
}

/* Takes apart the event in pch (cb bytes, header included) for pProxy and
 * hands it to its listener; an object let go of gets nothing, but the
 * descriptors that came for it are closed.  False on a message that does
 * not agree with its signature. */
bool DispatchEvent(Display *pDisplay, Proxy *pProxy, uint32_t ulOpcode, const char *pch,
                   size_t cb)
{
    const wl_message *pMessage;
    std::string strLetters;
    Args args;
    int cFds = 0, aiFd[C_ARGS_MAX];
    size_t off = CB_HEADER;
    bool fOk = true;

    if (ulOpcode >= (uint32_t) pProxy->pInterface->event_count)
        return false;
    pMessage = &pProxy->pInterface->events[ulOpcode];
    strLetters = Letters(pMessage->signature);
    if (strLetters.size() > (size_t) C_ARGS_MAX)
        return false;

    for (size_t i = 0; i < strLetters.size() && fOk; i++) {
        char ch = strLetters[i];
        uint32_t ul = 0;

        args.aul[i] = 0;
        args.apv[i] = nullptr;
        if (ch == 'h') {
            if (pDisplay->dqfdIn.empty()) {
                fOk = false;
                break;
            }
            aiFd[cFds++] = pDisplay->dqfdIn.front();
            pDisplay->dqfdIn.pop_front();
            args.aul[i] = (uint32_t) aiFd[cFds - 1];
            continue;
        }
        if (off + 4 > cb) {
            fOk = false;
            break;
        }
        memcpy(&ul, pch + off, 4);
        off += 4;
        args.aul[i] = ul;
        switch (ch) {
        case 'i': case 'u': case 'f':
            break;
        case 's': case 'a': {
            size_t cbField = ((size_t) ul + 3) & ~(size_t) 3;
            if (off + cbField > cb || cbField < ul ||
                (ch == 's' && ul > 0 && pch[off + ul - 1] != '\0')) {
                fOk = false;
                break;
            }
            args.apv[i] = ul > 0 ? pch + off : nullptr;
            off += cbField;
            break;
        }
        case 'o': {
            /* An object let go of is none to the listener. */
            Proxy *pArg = ul != 0 ? FindObject(pDisplay, ul) : nullptr;
            args.apv[i] = pArg != nullptr && !pArg->fDestroyed ? pArg : nullptr;
            break;
        }
        case 'n':
            if (ul < ID_SERVER_FIRST || pMessage->types[i] == nullptr) {
                fOk = false;
                break;
            }
            args.apv[i] = NewProxy(pDisplay, ul, pMessage->types[i], pProxy->ulVersion);
            break;
        default:
            fOk = false;
            break;
        }
    }

    if (fOk && !pProxy->fDestroyed && pProxy->ppfnListener != nullptr &&
        pProxy->ppfnListener[ulOpcode] != nullptr) {
        if (Call(pProxy->ppfnListener[ulOpcode], strLetters, pProxy->pv, pProxy, args))
            return true;
        fOk = false;        /* a listener of a shape not known here */
    }
    /* Nobody takes the descriptors that came. */
    for (int i = 0; i < cFds; i++)
        close(aiFd[i]);
    return fOk;
}

/* ===================================================== the display's own */

void OnError(void *pv, Proxy *, Proxy *, uint32_t, const char *)
{
    Fail((Display *) pv, EPROTO);
}

void OnDeleteId(void *pv, Proxy *, uint32_t ulId)
{
    Display *pDisplay = (Display *) pv;
    auto it = pDisplay->mapObject.find(ulId);

    /* Only an object let go of goes; one still held is the program's. */
    if (it != pDisplay->mapObject.end() && it->second->fDestroyed) {
        delete it->second;
        pDisplay->mapObject.erase(it);
    }
}

struct DisplayListener {
    void (*error)(void *pv, Proxy *pDisplay, Proxy *pObject, uint32_t ulCode,
                  const char *pszMessage);
    void (*delete_id)(void *pv, Proxy *pDisplay, uint32_t ulId);
};
const DisplayListener displayListener = { OnError, OnDeleteId };

} /* namespace */

/* ======================================================= WireConnect */

Display *WireConnect(int fd)
{
    Display *pDisplay = new Display{};

    pDisplay->fd = fd;
    pDisplay->ulNextId = 2;
    pDisplay->pSelf = NewProxy(pDisplay, 1, &wl_display_interface, 1);
    WireListen(pDisplay->pSelf, &displayListener, pDisplay);
    return pDisplay;
}

void WireDisconnect(Display *pDisplay)
{
    for (auto &entry : pDisplay->mapObject)
        delete entry.second;
    for (int fd : pDisplay->vfdOut)
        close(fd);
    for (int fd : pDisplay->dqfdIn)
        close(fd);
    close(pDisplay->fd);
    delete pDisplay;
}

int WireFd(const Display *pDisplay)
{
    return pDisplay->fd;
}

Proxy *WireSelf(const Display *pDisplay)
{
    return pDisplay->pSelf;
}

/* ======================================================= WireRequest */

Proxy *WireRequest(Proxy *pProxy, uint32_t ulOpcode, const wl_interface *pNew,
                   uint32_t ulVersion, uint32_t flFlags, ...)
{
    Display *pDisplay = pProxy->pDisplay;
    std::vector<char> vch;
    std::vector<int> vfd;
    Proxy *pCreated = nullptr;
    const char *pch;
    va_list ap;

    if (ulOpcode >= (uint32_t) pProxy->pInterface->method_count)
        return nullptr;
    PutWord(&vch, pProxy->ulId);
    PutWord(&vch, 0);                   /* size and opcode, below */
    va_start(ap, flFlags);
    for (pch = pProxy->pInterface->methods[ulOpcode].signature; *pch != '\0'; pch++) {
        switch (*pch) {
        case 'i': case 'f':
            PutWord(&vch, (uint32_t) va_arg(ap, int32_t));
            break;
        case 'u':
            PutWord(&vch, va_arg(ap, uint32_t));
            break;
        case 's': {
            const char *psz = va_arg(ap, const char *);
            if (psz == nullptr)
                PutWord(&vch, 0);
            else
                PutBytes(&vch, psz, strlen(psz) + 1);
            break;
        }
        case 'o': {
            Proxy *pArg = va_arg(ap, Proxy *);
            PutWord(&vch, pArg != nullptr ? pArg->ulId : 0);
            break;
        }
        case 'n':
            (void) va_arg(ap, void *);
            pCreated = NewProxy(pDisplay, pDisplay->ulNextId++, pNew, ulVersion);
            PutWord(&vch, pCreated->ulId);
            break;
        case 'a': {
            const wl_array *pArray = va_arg(ap, const wl_array *);
            PutBytes(&vch, pArray->data, pArray->size);
            break;
        }
        case 'h': {
            int fd = fcntl(va_arg(ap, int32_t), F_DUPFD_CLOEXEC, 3);
            if (fd < 0)
                Fail(pDisplay, errno);
            else
                vfd.push_back(fd);
            break;
        }
        default:
            break;                      /* a "since" digit or '?' */
        }
    }
    va_end(ap);

    if (vch.size() > CB_MESSAGE_MAX) {
        Fail(pDisplay, E2BIG);
    } else {
        uint32_t ulSizeOpcode = (uint32_t) vch.size() << 16 | ulOpcode;
        memcpy(vch.data() + 4, &ulSizeOpcode, 4);
        pDisplay->vchOut.insert(pDisplay->vchOut.end(), vch.begin(), vch.end());
        pDisplay->vfdOut.insert(pDisplay->vfdOut.end(), vfd.begin(), vfd.end());
        vfd.clear();
    }
    for (int fd : vfd)
        close(fd);
    if (flFlags & WIRE_DESTROY)
        WireDestroy(pProxy);
    return pCreated;
}

/* ======================================================== WireListen */

void WireListen(Proxy *pProxy, const void *pListener, void *pv)
{
    pProxy->ppfnListener = (void (*const *)(void)) pListener;
    pProxy->pv = pv;
}

void WireDestroy(Proxy *pProxy)
{
    /* Events may still be on their way to it: it stays known, without a
     * listener, until the compositor confirms its end (delete_id, for an
     * object of ours) or gives its id to another (one of its own). */
    pProxy->fDestroyed = true;
    pProxy->ppfnListener = nullptr;
}

uint32_t WireVersion(const Proxy *pProxy)
{
    return pProxy->ulVersion;
}

/* ========================================================= WireFlush */

int WireFlush(Display *pDisplay)
{
    while (!pDisplay->vchOut.empty()) {
        struct msghdr msg = {};
        struct iovec iov = { pDisplay->vchOut.data(), pDisplay->vchOut.size() };
        FdControl control;
        size_t cFds = std::min(pDisplay->vfdOut.size(), (size_t) C_FDS_MAX);
        ssize_t cb;

        if (Broken(pDisplay))
            return -1;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (cFds > 0) {
            struct cmsghdr *pCmsg;

            memset(&control, 0, sizeof control);
            msg.msg_control = control.ach;
            msg.msg_controllen = CMSG_SPACE(sizeof (int) * cFds);
            pCmsg = CMSG_FIRSTHDR(&msg);
            pCmsg->cmsg_level = SOL_SOCKET;
            pCmsg->cmsg_type = SCM_RIGHTS;
            pCmsg->cmsg_len = CMSG_LEN(sizeof (int) * cFds);
            memcpy(CMSG_DATA(pCmsg), pDisplay->vfdOut.data(), sizeof (int) * cFds);
        }
        cb = sendmsg(pDisplay->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (cb < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                Fail(pDisplay, errno);
            return -1;
        }
        /* The descriptors went with the first of the bytes. */
        for (size_t i = 0; i < cFds; i++)
            close(pDisplay->vfdOut[i]);
        pDisplay->vfdOut.erase(pDisplay->vfdOut.begin(), pDisplay->vfdOut.begin() + (long) cFds);
        pDisplay->vchOut.erase(pDisplay->vchOut.begin(), pDisplay->vchOut.begin() + cb);
    }
    return Broken(pDisplay) ? -1 : 0;
}

/* ========================================================== WireRead */

bool WirePending(const Display *pDisplay)
{
    size_t cbHave = pDisplay->vchIn.size() - pDisplay->offIn;
    uint32_t ulSizeOpcode;
    size_t cb;

    if (cbHave < CB_HEADER)
        return false;
    memcpy(&ulSizeOpcode, pDisplay->vchIn.data() + pDisplay->offIn + 4, 4);
    cb = ulSizeOpcode >> 16;
    /* A size no message can have is dispatched at once, as the error it is. */
    return cbHave >= cb || cb < CB_HEADER || cb > CB_MESSAGE_MAX;
}

int WireError(const Display *pDisplay)
{
    return pDisplay->iError;
}

int WireRead(Display *pDisplay)
{
    bool fGot = false;

    for (;;) {
        char ach[64 * 1024];
        FdControl control;
        struct iovec iov = { ach, sizeof ach };
        struct msghdr msg = {};
        ssize_t cb;

        if (Broken(pDisplay))
            return -1;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.ach;
        msg.msg_controllen = sizeof control.ach;
        cb = recvmsg(pDisplay->fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (cb < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return 0;
            Fail(pDisplay, errno);
            return -1;
        }
        for (struct cmsghdr *pCmsg = CMSG_FIRSTHDR(&msg); pCmsg != nullptr;
             pCmsg = CMSG_NXTHDR(&msg, pCmsg)) {
            if (pCmsg->cmsg_level != SOL_SOCKET || pCmsg->cmsg_type != SCM_RIGHTS)
                continue;
            size_t cFds = (pCmsg->cmsg_len - CMSG_LEN(0)) / sizeof (int);
            const int *pfd = (const int *) CMSG_DATA(pCmsg);
            for (size_t i = 0; i < cFds; i++)
                pDisplay->dqfdIn.push_back(pfd[i]);
        }
        if (cb == 0) {
            /* The compositor closed the connection: what came before it is
             * dispatched first, the end is told at the next read. */
            if (fGot)
                return 0;
            Fail(pDisplay, EPIPE);
            return -1;
        }
        fGot = true;
        if (pDisplay->offIn > 0) {
            pDisplay->vchIn.erase(pDisplay->vchIn.begin(),
                                  pDisplay->vchIn.begin() + (long) pDisplay->offIn);
            pDisplay->offIn = 0;
        }
        pDisplay->vchIn.insert(pDisplay->vchIn.end(), ach, ach + cb);
        if (msg.msg_flags & MSG_CTRUNC) {
            Fail(pDisplay, EPROTO);     /* descriptors were lost */
            return -1;
        }
    }
}

/* ====================================================== WireDispatch */

int WireDispatch(Display *pDisplay)
{
    int cDispatched = 0;

    while (pDisplay->iError == 0 && WirePending(pDisplay)) {
        const char *pch = pDisplay->vchIn.data() + pDisplay->offIn;
        uint32_t ulId, ulSizeOpcode;
        size_t cb;
        Proxy *pProxy;

        memcpy(&ulId, pch, 4);
        memcpy(&ulSizeOpcode, pch + 4, 4);
        cb = ulSizeOpcode >> 16;
        if (cb < CB_HEADER || cb > CB_MESSAGE_MAX || cb % 4 != 0) {
            Fail(pDisplay, EPROTO);
            break;
        }
        /* Copied out: a listener's requests do not move it, but the next
         * read may. */
        std::vector<char> vchMessage(pch, pch + cb);
        pDisplay->offIn += cb;
        pProxy = FindObject(pDisplay, ulId);
        if (pProxy == nullptr) {
            Fail(pDisplay, EPROTO);     /* an object that never was */
            break;
        }
        if (!DispatchEvent(pDisplay, pProxy, ulSizeOpcode & 0xffff, vchMessage.data(), cb))
            Fail(pDisplay, EPROTO);
        cDispatched++;
    }
    return Broken(pDisplay) ? -1 : cDispatched;
}

} /* namespace wl */
