/*
 * wl_client.cpp - the Wayland side of the bridge (not yet connected: no
 * desktop is named for it, so the core goes on to X).
 */
#include "bridge_internal.h"

namespace bridge {

namespace {

bool Address(std::string *) { return false; }
bool Connect(const char *, int64_t) { return false; }
Found QueryOwner(const char *) { return FOUND_NONE; }
bool OwnerHasText(size_t) { return false; }
int ConvertText(size_t, size_t *) { return -1; }
bool Empty() { return false; }

} /* namespace */

const Backend backendWayland = {
    szSideWayland, Address, Connect, QueryOwner, OwnerHasText, ConvertText, Empty,
};

} /* namespace bridge */
