/*
 * x11bridge.h - the desktop bridge as the clipboard services see it: the
 * text format CF_TEXT on the X display's CLIPBOARD selection.
 *
 * When the bridge is on for a process (BORDEX_X11 does not switch it off,
 * DISPLAY names a display and that display answers in time), the
 * CLIPBOARD selection is where CF_TEXT lives:
 *
 *   writing   the store is written as always, then a serving process
 *             (bordexsel) is started on the store file just published and
 *             takes the selection (OfferText);
 *   reading   no owner means no text; an owner that is our own server for
 *             this desktop's current text means the store holds it
 *             (QueryOwner says OWNER_STORE); any other owner is asked for
 *             its text (OtherOwnerHasText, ConvertText);
 *   emptying  the selection is given up (DropText).
 *
 * Otherwise nothing here is used and the store alone is the clipboard.
 * The bridge knows nothing of the store's layout: it is handed plain
 * descriptors, offsets and sizes.
 */
#ifndef X11BRIDGE_H
#define X11BRIDGE_H

#include <cstddef>
#include <sys/types.h>

namespace x11 {

/* Whether CF_TEXT lives on the display for this process.  Decided at the
 * first call and kept for the process's life, with its connection. */
bool BridgeOn();

/* Starts a server for the text in fdText (cbText bytes from offText, no
 * NUL among them) of the desktop fdDesktop at pszDesktop, and returns once
 * it owns the selection: true.  False when it could not be started, did
 * not report in time or failed; a server that did not report is ended. */
bool OfferText(int fdDesktop, const char *pszDesktop, int fdText, off_t offText,
               size_t cbText);

enum Owner {
    OWNER_NONE,      /* nobody owns the selection (or the display is gone) */
    OWNER_STORE,     /* our server of the store's current text */
    OWNER_OTHER,     /* any other client, or a server of another text */
};

/* Who owns the selection.  fdText is the store's current CF_TEXT file of
 * the desktop fdDesktop, or -1 when the store holds none. */
Owner QueryOwner(int fdDesktop, int fdText);

/* "OS2API_X11_OWNER=..." for a process about to be started, when the last
 * QueryOwner found our server of the store's current text: the started
 * process (the reader) then takes that as its own answer for as long as
 * the store's text is the same, without connecting.  False when there is
 * nothing to hand down or it does not fit. */
bool ExportOwner(char *pszVar, size_t cbVar);

/* Whether the owner that is not ours offers text.  An owner that does not
 * answer in time counts as offering it (a read then fails at once).  An
 * owner that cannot tell its targets is asked for the text itself, up to
 * cbMax bytes, which the next ConvertText then returns. */
bool OtherOwnerHasText(size_t cbMax);

/* The text of the owner that is not ours, converted byte for byte into a
 * memory file: its descriptor (the caller closes it) and *pcbText, its
 * size.  -1 when the owner refuses, does not answer in time, the text has
 * more than cbMax bytes (it is not read to its end then) or the display
 * is gone. */
int ConvertText(size_t cbMax, size_t *pcbText);

/* Gives up the selection (owner None), whoever holds it; false when the
 * display is gone. */
bool DropText();

} /* namespace x11 */

#endif /* X11BRIDGE_H */
