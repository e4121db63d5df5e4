/*
 * bridge.h - the desktop bridge as the clipboard services see it: where
 * the text format CF_TEXT lives for this process.
 *
 * The decision is made once per process, at the first call, in this
 * order:
 *
 *   1. handed down: the process that started this one decided, and passed
 *      its decision on (ExportDecision); it is followed as it stands, and
 *      a desktop that cannot be reached now makes reads fail, never falls
 *      back to another clipboard;
 *   2. Wayland: WAYLAND_DISPLAY names a compositor that answers within a
 *      second and offers a data-control protocol (BORDEX_WAYLAND not off);
 *   3. X: DISPLAY names a display that answers within a second
 *      (BORDEX_X11 not off);
 *   4. the terminal: no desktop is named (or both are switched off), the
 *      session is remote or the user asked for the terminal, and a
 *      controlling terminal can be opened;
 *   5. otherwise the desktop's store alone is the clipboard, and nothing
 *      here is used.
 *
 * A compositor or display that is named, and where something takes the
 * connection but refuses it or does not answer within the second, is a
 * failure (DesktopFailure), not a reason to use the store: applications
 * would never see a text written there.  The store stays the clipboard
 * where nothing is named (or the name is empty) and where nothing listens
 * (no socket, or the connection is refused at the socket): the desktop is
 * gone.
 * A side may be a mirror (the terminal's clipboard): the store stays the
 * clipboard and is written, emptied and read as always; every new text and
 * every emptying goes to the mirror as well (OfferText, EmptyText), and a
 * read asks it only when it says it holds the text (QueryOwner OWNER_OTHER)
 * instead of the store (OWNER_STORE, whether or not the store holds one).
 *
 * With a side chosen, the side's regular selection holds CF_TEXT:
 *
 *   writing   the store is written as always, then a serving process
 *             (bordexsel) takes the selection for the store file just
 *             published (OfferText);
 *   reading   no owner means no text; our own server of this desktop's
 *             current text means the store holds it (OWNER_STORE); any
 *             other owner is asked for its text (OtherOwnerHasText,
 *             ConvertText);
 *   emptying  the selection is left with no text (EmptyText).
 *
 * The bridge knows nothing of the store's layout: it is handed plain
 * descriptors, offsets and sizes.  Which side serves is the backends'
 * business (the Backend table of bridge_internal.h); no call here names one.
 */
#ifndef BRIDGE_H
#define BRIDGE_H

#include <cstddef>
#include <sys/types.h>

namespace bridge {

/* Whether CF_TEXT lives on a desktop selection for this process. */
bool BridgeOn();

/* Why CF_TEXT has no place for this process: the desktop named and what
 * went wrong there, as one line ("X display :1 refused the connection:
 * ...", "Wayland compositor PATH did not answer within 1 s").  nullptr
 * when a desktop serves it or the store is the clipboard. */
const char *DesktopFailure();

/* Starts a server (or hands a mirror a copy) for the text in fdText
 * (cbText bytes from offText, no NUL among them) of the desktop fdDesktop at pszDesktop, and returns once
 * it owns the selection: true.  False when it could not be started, did
 * not report in time or failed. */
bool OfferText(int fdDesktop, const char *pszDesktop, int fdText, off_t offText,
               size_t cbText);

/* Leaves the selection without text, so that applications (and clipboard
 * managers) find nothing to paste or restore; false when the desktop
 * could not be told. */
bool EmptyText(int fdDesktop, const char *pszDesktop);

enum Owner {
    OWNER_NONE,      /* nobody owns the selection */
    OWNER_STORE,     /* our server of the store's current text, or a
                        mirror that leaves reads to the store: the store
                        holds the text, if it holds one */
    OWNER_OTHER,     /* any other client, a server of another text, or a
                        desktop that cannot be asked now (its read fails) */
};

/* Who owns the selection.  fdText is the store's current CF_TEXT file of
 * the desktop fdDesktop, or -1 when the store holds none. */
Owner QueryOwner(int fdDesktop, int fdText);

/* "OS2API_CLIPBOARD=..." for a process about to be started: the decision
 * of this process (the side, its address, what the last QueryOwner found,
 * and what was learned of that owner), which the started process follows.
 * *pfdInherit is a descriptor the started process must inherit under the
 * same number (a text received already), or -1: it is handed down once,
 * to this process alone, and is the caller's to close once the process
 * has started.  False when nothing has been decided yet or it does not
 * fit. */
bool ExportDecision(char *pszVar, size_t cbVar, int *pfdInherit);

/* Whether the owner that is not ours offers text.  An owner that did not
 * answer in time counts as offering it (the read then fails at once).
 * A process that decided for itself receives the text at once, up to
 * cbMax bytes, for the next ConvertText and for the process it starts
 * (ExportDecision); one that was handed the text answers from it. */
bool OtherOwnerHasText(size_t cbMax);

/* The text OtherOwnerHasText received, as a new descriptor of its memory
 * file, made cbFile bytes long and sealed against growing and shrinking,
 * for a shared object of that size to be made of it: the object the
 * reader will copy the text into, which then holds it already.  Once per
 * text; -1 when there is none or it does not fit with a byte to spare. */
int AdoptReceivedText(size_t cbFile);

/* The text of the owner that is not ours, byte for byte, in a memory
 * file: its descriptor (the caller closes it) and *pcbText, its size.
 * -1 when the owner refuses, does not keep to the transfer's bounds, the
 * text has more than cbMax bytes (it is not read to its end then) or the
 * desktop cannot be had.  With fdInto (-1: none), a memory file with room
 * for more than cbMax bytes, a text received now goes into that file from
 * its start, and a new descriptor of it comes back; a text received
 * before comes back in its own file. */
int ConvertText(size_t cbMax, size_t *pcbText, int fdInto = -1);

} /* namespace bridge */

#endif /* BRIDGE_H */
