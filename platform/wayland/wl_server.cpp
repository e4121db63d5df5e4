/*
 * wl_server.cpp - the Wayland side of bordexsel (not yet).
 */
#include "bordexsel.h"

int bridge::ServeWayland(const char *, const ServedText &)
{
    return EXIT_NOT_OWNER;
}
