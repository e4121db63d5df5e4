/*
 * bordexsel.h - what the serving program's two sides share with its main
 * (bordexsel.cpp): the text served, reading it, and the ready report.
 */
#ifndef BORDEXSEL_H
#define BORDEXSEL_H

#include <cstddef>
#include <sys/types.h>

#include "bridge_internal.h"

namespace bridge {

/* Exit statuses of the server. */
const int EXIT_SERVED    = 0;     /* served until the selection was lost */
const int EXIT_ARGUMENTS = 2;
const int EXIT_NOT_OWNER = 8;     /* could not take the selection */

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
 * transfers under way are done (or the desktop goes away), and returns
 * the exit status. */
int ServeX11(const char *pszAddress, const ServedText &text);
int ServeWayland(const char *pszAddress, const ServedText &text);

} /* namespace bridge */

#endif /* BORDEXSEL_H */
