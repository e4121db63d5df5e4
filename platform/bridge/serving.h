/*
 * serving.h - what the two sides of the serving program (bordexsel)
 * share: the text served and reading it, the ready report, the bounds a
 * requestor is held to, and finishing before the process ends.
 *
 * x11_server.cpp and wl_server.cpp include it and call serving.cpp;
 * bordexsel.cpp, the program's main, fills a ServedText from its
 * arguments and calls one side.  Nothing here calls a side.
 */
#ifndef SERVING_H
#define SERVING_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "bridge_internal.h"

namespace bridge {

/* Exit statuses of the server. */
const int EXIT_SERVED    = 0;     /* served until the selection was lost */
const int EXIT_ARGUMENTS = 2;
const int EXIT_NOT_OWNER = 8;     /* could not take the selection */

/* How long the server may take to connect: most of the writer's wait,
 * since the desktop has just answered the writer and only a busy machine
 * makes the server slow. */
const int MS_SERVER_CONNECT = 4000;

/* How long the server waits for a requestor to take the next piece of a
 * text before it drops that transfer. */
const int MS_REQUESTOR_STEP = 5000;

/* How long a side waits, before it ends, for the desktop to confirm that
 * everything it sent has arrived (a round trip).  Without that, the last
 * answers (the piece that ends a transfer, a refusal sent just before the
 * selection was lost) can die with the connection. */
const int MS_SERVER_FINISH = 2000;

/* The transfers a side keeps under way at once.  Past this many, the one
 * whose requestor has waited longest for its next step gives way to the
 * newcomer (GivesWay), so no client can fill the table and keep the
 * others out.  A variable only so that a test build can make it small. */
extern size_t cTransfersMax;

/* Whether a transfer whose requestor must take its next piece by
 * msDeadlineA gives way before one that must by msDeadlineB: the one
 * that has waited longer (whose deadline comes first). */
inline bool GivesWay(int64_t msDeadlineA, int64_t msDeadlineB)
{
    return msDeadlineA < msDeadlineB;
}

/* The text a server offers. */
struct ServedText {
    bool   fEmpty;               /* none: the selection is owned and offers
                                    no text */
    off_t  off;                  /* where it starts in FD_SERVER_TEXT */
    size_t cb;                   /* its length */
    char   szIdentity[CB_IDENTITY];   /* this boot, the desktop, the text */
};

/* Reads cb bytes of the text from its byte off into pv; false when the
 * file no longer holds them. */
bool ReadServedText(const ServedText &text, size_t off, void *pv, size_t cb);

/* Reports to the writer that the selection is ours, and lets go of the
 * pipe.  A writer that stopped waiting does not hear it; the server goes
 * on serving all the same. */
void ReportReady();

/* The sides: each takes the selection of the desktop at pszAddress for
 * text, reports ready, serves until the selection is lost and the
 * transfers under way are done (or the desktop goes away), makes sure
 * what it sent has arrived, and returns the exit status. */
int ServeX11(const char *pszAddress, const ServedText &text);
int ServeWayland(const char *pszAddress, const ServedText &text);

} /* namespace bridge */

#endif /* SERVING_H */
