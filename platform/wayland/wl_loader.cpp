/*
 * wl_loader.cpp - libwayland-client, loaded when a compositor is first
 * connected to.
 *
 * Most runs of the programs never speak to a compositor (the private
 * store, an X display), and loading and relocating libwayland-client and
 * libffi added about a sixth to every start of every process.  So the
 * programs are not linked against the library: the
 * functions of it that the Wayland side calls are defined here, and each
 * calls the library's own, which the first connection loads with dlopen.
 * The connection loads it (LoadClientLibrary) once the compositor's socket
 * has taken the connection, so a library that is missing, or too old to
 * have every function, fails that compositor with dlerror's words; every
 * function below has a display or proxy of the library, so the library is
 * there already.
 *
 * The protocols' interface tables, the core ones included, are generated
 * into the program (wayland-scanner private-code), so nothing of the
 * library's data is needed.  wl_proxy_marshal_flags takes its arguments
 * variadically; they are gathered by the request's signature, found in
 * the interface the proxy was made for, and passed on as an array.
 */

#include "wl_internal.h"

#include <wayland-client-protocol.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

extern "C" {
extern const struct wl_interface ext_data_control_manager_v1_interface;
extern const struct wl_interface ext_data_control_device_v1_interface;
extern const struct wl_interface ext_data_control_source_v1_interface;
extern const struct wl_interface ext_data_control_offer_v1_interface;
extern const struct wl_interface zwlr_data_control_manager_v1_interface;
extern const struct wl_interface zwlr_data_control_device_v1_interface;
extern const struct wl_interface zwlr_data_control_source_v1_interface;
extern const struct wl_interface zwlr_data_control_offer_v1_interface;
}

namespace {

const char szLibrary[] = "libwayland-client.so.0";

/* The library's functions, filled in once it is loaded. */
struct Library {
    bool fLoaded;
    wl_display *(*pfnConnectToFd)(int);
    void (*pfnDisconnect)(wl_display *);
    int (*pfnGetFd)(wl_display *);
    int (*pfnFlush)(wl_display *);
    int (*pfnPrepareRead)(wl_display *);
    int (*pfnReadEvents)(wl_display *);
    void (*pfnCancelRead)(wl_display *);
    int (*pfnDispatchPending)(wl_display *);
    int (*pfnAddListener)(wl_proxy *, void (**)(void), void *);
    void (*pfnDestroy)(wl_proxy *);
    uint32_t (*pfnGetVersion)(wl_proxy *);
    const char *(*pfnGetClass)(wl_proxy *);
    wl_proxy *(*pfnMarshalArrayFlags)(wl_proxy *, uint32_t, const wl_interface *,
                                      uint32_t, uint32_t, wl_argument *);
};

Library lib;
char szLoadError[512];      /* why the last load failed, from dlerror */

template <typename T> bool Resolve(void *hLib, const char *pszName, T *ppfn)
{
    *ppfn = (T) dlsym(hLib, pszName);
    return *ppfn != nullptr;
}

/* Keeps what dlerror says about the failure just seen. */
void KeepLoadError()
{
    const char *pszError = dlerror();

    snprintf(szLoadError, sizeof szLoadError, "%s",
             pszError != nullptr ? pszError : "the library could not be loaded");
}

/* Loads the library and finds its functions; false when any is missing,
 * with szLoadError saying why.  The library stays loaded until the
 * process ends. */
bool LoadLibrary()
{
    void *hLib;

    if (lib.fLoaded)
        return true;
    hLib = dlopen(szLibrary, RTLD_NOW | RTLD_LOCAL);
    if (hLib == nullptr) {
        KeepLoadError();
        return false;
    }
    if (!Resolve(hLib, "wl_display_connect_to_fd", &lib.pfnConnectToFd) ||
        !Resolve(hLib, "wl_display_disconnect", &lib.pfnDisconnect) ||
        !Resolve(hLib, "wl_display_get_fd", &lib.pfnGetFd) ||
        !Resolve(hLib, "wl_display_flush", &lib.pfnFlush) ||
        !Resolve(hLib, "wl_display_prepare_read", &lib.pfnPrepareRead) ||
        !Resolve(hLib, "wl_display_read_events", &lib.pfnReadEvents) ||
        !Resolve(hLib, "wl_display_cancel_read", &lib.pfnCancelRead) ||
        !Resolve(hLib, "wl_display_dispatch_pending", &lib.pfnDispatchPending) ||
        !Resolve(hLib, "wl_proxy_add_listener", &lib.pfnAddListener) ||
        !Resolve(hLib, "wl_proxy_destroy", &lib.pfnDestroy) ||
        !Resolve(hLib, "wl_proxy_get_version", &lib.pfnGetVersion) ||
        !Resolve(hLib, "wl_proxy_get_class", &lib.pfnGetClass) ||
        !Resolve(hLib, "wl_proxy_marshal_array_flags", &lib.pfnMarshalArrayFlags)) {
        KeepLoadError();
        dlclose(hLib);
        return false;
    }
    lib.fLoaded = true;
    return true;
}

/* The library, for a call that has a display or proxy of it: it is loaded
 * already (a program that links it too may have made that display without
 * us), so a failure here cannot happen. */
const Library &Loaded()
{
    if (!LoadLibrary())
        abort();
    return lib;
}

/* Every interface a proxy of the programs can have: a proxy is known to
 * the library only by its interface's name. */
const wl_interface *const apInterface[] = {
    &wl_display_interface, &wl_registry_interface, &wl_callback_interface,
    &wl_seat_interface,
    &ext_data_control_manager_v1_interface, &ext_data_control_device_v1_interface,
    &ext_data_control_source_v1_interface, &ext_data_control_offer_v1_interface,
    &zwlr_data_control_manager_v1_interface, &zwlr_data_control_device_v1_interface,
    &zwlr_data_control_source_v1_interface, &zwlr_data_control_offer_v1_interface,
};

const wl_interface *FindInterface(const char *pszName)
{
    for (const wl_interface *pInterface : apInterface)
        if (strcmp(pInterface->name, pszName) == 0)
            return pInterface;
    return nullptr;
}

/* The most arguments a request can have (the library's own limit). */
const int MAX_ARGS = 20;

} /* namespace */

namespace wl {

bool LoadClientLibrary(std::string *pstrWhy)
{
    if (LoadLibrary())
        return true;
    *pstrWhy = std::string("cannot be reached: ") + szLoadError;
    return false;
}

} /* namespace wl */

/* ======================================= the library's functions */

/* Hidden: a program that links the library itself as well (a test) keeps
 * the library's calls among its own functions the library's. */
#pragma GCC visibility push(hidden)
extern "C" {

wl_display *wl_display_connect_to_fd(int fd)
{
    if (!LoadLibrary()) {
        errno = ENOENT;
        return nullptr;
    }
    return lib.pfnConnectToFd(fd);
}

void wl_display_disconnect(wl_display *pDisplay)
{
    Loaded().pfnDisconnect(pDisplay);
}

int wl_display_get_fd(wl_display *pDisplay)
{
    return Loaded().pfnGetFd(pDisplay);
}

int wl_display_flush(wl_display *pDisplay)
{
    return Loaded().pfnFlush(pDisplay);
}

int wl_display_prepare_read(wl_display *pDisplay)
{
    return Loaded().pfnPrepareRead(pDisplay);
}

int wl_display_read_events(wl_display *pDisplay)
{
    return Loaded().pfnReadEvents(pDisplay);
}

void wl_display_cancel_read(wl_display *pDisplay)
{
    Loaded().pfnCancelRead(pDisplay);
}

int wl_display_dispatch_pending(wl_display *pDisplay)
{
    return Loaded().pfnDispatchPending(pDisplay);
}

int wl_proxy_add_listener(wl_proxy *pProxy, void (**ppfnListener)(void), void *pv)
{
    return Loaded().pfnAddListener(pProxy, ppfnListener, pv);
}

void wl_proxy_destroy(wl_proxy *pProxy)
{
    Loaded().pfnDestroy(pProxy);
}

uint32_t wl_proxy_get_version(wl_proxy *pProxy)
{
    return Loaded().pfnGetVersion(pProxy);
}

/* The arguments follow the request's signature: a letter per argument,
 * after any "since" digits and with '?' marking one that may be null. */
wl_proxy *wl_proxy_marshal_flags(wl_proxy *pProxy, uint32_t ulOpcode,
                                 const wl_interface *pInterface, uint32_t ulVersion,
                                 uint32_t flFlags, ...)
{
    const wl_interface *pOwn = FindInterface(Loaded().pfnGetClass(pProxy));
    wl_argument aArg[MAX_ARGS];
    const char *pch;
    int cArgs = 0;
    va_list ap;

    if (pOwn == nullptr || ulOpcode >= (uint32_t) pOwn->method_count)
        return nullptr;
    va_start(ap, flFlags);
    for (pch = pOwn->methods[ulOpcode].signature; *pch != '\0' && cArgs < MAX_ARGS; pch++) {
        wl_argument &arg = aArg[cArgs];

        switch (*pch) {
        case 'i': arg.i = va_arg(ap, int32_t);              break;
        case 'u': arg.u = va_arg(ap, uint32_t);             break;
        case 'f': arg.f = va_arg(ap, wl_fixed_t);           break;
        case 's': arg.s = va_arg(ap, const char *);         break;
        case 'o':
        case 'n': arg.o = va_arg(ap, wl_object *);          break;
        case 'a': arg.a = va_arg(ap, wl_array *);           break;
        case 'h': arg.h = va_arg(ap, int32_t);              break;
        default:  continue;                 /* a version digit or '?' */
        }
        cArgs++;
    }
    va_end(ap);
    return Loaded().pfnMarshalArrayFlags(pProxy, ulOpcode, pInterface, ulVersion, flFlags, aArg);
}

} /* extern "C" */
#pragma GCC visibility pop
