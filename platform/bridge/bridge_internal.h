/*
 * bridge_internal.h - what the desktop bridge's core and its sides (X,
 * Wayland and the terminal) share: the fixed numbers, time and deadlines, the bounds of
 * a transfer, the identity of a text in the store, where received text
 * goes, and the table of functions each side provides (a Backend), which
 * bridge.cpp calls without knowing which side it is.
 *
 * The clipboard services see none of this; they include bridge.h.
 */
#ifndef BRIDGE_INTERNAL_H
#define BRIDGE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace bridge {

/* ------------------------------------------------------- fixed numbers */

/* How long a desktop may take to answer a connection before it counts as
 * unreachable. */
const int MS_CONNECT = 1000;
/* How long a writer waits for its server to own the selection. */
const int MS_SERVER_READY = 5000;
/* How long a reader waits for another client's next step (an answer, the
 * next piece of a text). */
const int MS_OWNER_STEP = 2000;
/* The bound on a whole transfer from another client, besides the step:
 * MS_TRANSFER_BASE, and one second more for every CB_TRANSFER_RATE bytes
 * received.  An owner that trickles (a byte a second) fails after 10 s; a
 * 64 MiB text may take up to 266 s at that rate. */
const int    MS_TRANSFER_BASE = 10000;
const size_t CB_TRANSFER_RATE = 256 * 1024;

/* The descriptors a server gets from the writer that starts it. */
const int FD_SERVER_TEXT  = 3;    /* the store file of its text */
const int FD_SERVER_READY = 4;    /* the pipe its ready report goes on */
const char CH_SERVER_READY = 'R';

const char szServerProgram[] = "bordexsel";
/* The sides' names, as handed down and given to the server. */
const char szSideWayland[] = "wayland";
const char szSideX11[] = "x11";
const char szSideTerminal[] = "terminal";
/* The server's text argument when it serves no text (EmptyText). */
const char szServerEmpty[] = "empty";

/* The variable a started process finds the decision in. */
const char szDecisionVar[] = "OS2API_CLIPBOARD";

/* ---------------------------------------------------------------- time */

/* Milliseconds on the monotonic clock (the same in every process). */
int64_t NowMs();

/* Milliseconds left until msDeadline, for poll: never negative. */
int MsLeft(int64_t msDeadline);

/* Waits until fd is ready for events or the deadline passes; false at the
 * deadline or on an error of poll. */
bool PollUntil(int fd, short events, int64_t msDeadline);

/* A transfer's two bounds: no progress for MS_OWNER_STEP, and the whole
 * (MS_TRANSFER_BASE plus a second for every CB_TRANSFER_RATE bytes). */
struct TransferClock {
    int64_t msStart;
    int64_t msLastProgress;
    size_t  cbDone;

    void Start();
    void Progress(size_t cb);
    int64_t Deadline() const;      /* the nearer of the two */
};

/* ----------------------------------------------------------- identity */

/* The identity a server shows and a reader compares: this boot, the
 * desktop directory and the text's store file, each file as device:inode
 * ("boot=... desktop=D:I text=D:I", at most CB_IDENTITY bytes with its
 * NUL).  Where the boot cannot be named (pszBootIdFile unreadable or
 * empty, as in some containers) the identity is the two files alone
 * ("desktop=D:I text=D:I"): unique to the text on this machine while it
 * runs, which is all a reader needs. */
const size_t CB_IDENTITY = 160;

/* Where this boot's id is read: /proc/sys/kernel/random/boot_id (a test
 * points it elsewhere). */
extern const char *pszBootIdFile;

bool FormatIdentity(dev_t devDesktop, ino_t inoDesktop, dev_t devText,
                    ino_t inoText, char *pszIdentity, size_t cbIdentity);

/* The identity of the store's current text (fdText) of the desktop
 * fdDesktop; false when there is none or it cannot be named. */
bool StoreIdentity(int fdDesktop, int fdText, char *pszIdentity, size_t cbIdentity);

/* ------------------------------------------------------ received text */

/* Where a transfer's bytes go: a memory file (fd >= 0) or a string, at
 * most cbMax bytes. */
struct Sink {
    int         fd = -1;
    std::string str;
    size_t      cb = 0;
    size_t      cbMax = 0;

    /* False when the bytes would go past cbMax (nothing is added then) or
     * the memory file cannot take them. */
    bool Append(const void *pv, size_t cbAdd);
};

/* The memory file a text received now goes into (ConvertText's fdInto),
 * or -1. */
extern int fdTextInto;

/* A memory file for received text: a new descriptor of fdTextInto when
 * there is one, else a new memory file; -1 with errno.  The text is
 * written from the file's start (Sink), whatever the descriptor's
 * offset. */
int NewTextFile();

/* -------------------------------------------------- what was learned */

/* What this process learned of the owner that is not ours, so that
 * neither it nor the process it starts asks that owner anything twice:
 * it goes down with the decision (ExportDecision), the received text as
 * the memory file itself, inherited, never copied.  It holds while the
 * side finds the same owner. */
struct Learned {
    std::string strOwner;      /* the owner in the side's words (X: its
                                  window); empty: nothing learned */
    int         iType = -1;    /* the text type to ask it for, as an index
                                  into the side's own order; -1 unknown */
    int         fdText = -1;   /* its text, received already: a memory
                                  file (NewTextFile) ... */
    size_t      cbText = 0;    /* ... of this size */
    bool        fTooLarge = false;   /* its text is over the bound */
};

/* The record of this process; a side fills it as it learns and looks in
 * it before it asks. */
Learned &Lessons();

/* Forgets what was learned, closing a text received. */
void ForgetLessons();

/* -------------------------------------------------------- switches */

/* Whether the variable switches a side off: "off", "0", "no" or "false"
 * in any letter case; anything else, or none, leaves it on. */
bool SwitchedOff(const char *pszVar);

/* ----------------------------------------------------- standard handles */

/* Occupies whichever of descriptors 0 to 2 is closed with /dev/null, so a
 * connection made meanwhile cannot become a standard handle; returns a
 * mask of the ones it filled, for ReleaseStandardHandles. */
unsigned FillStandardHandles();
void ReleaseStandardHandles(unsigned fl);

/* ---------------------------------------------------------- a side */

/* What the side's owner is, as the side finds it. */
enum Found {
    FOUND_NONE,      /* nobody owns the selection */
    FOUND_OURS,      /* our server of the text whose identity was given */
    FOUND_OTHER,     /* any other owner */
    FOUND_STUCK,     /* the desktop or the owner did not answer in time */
};

struct Backend {
    const char *pszName;       /* "wayland", "x11": handed down, given to
                                  the server */

    /* The desktop the environment names for this side, as the address a
     * server or a started process uses; false when none is named or the
     * side is switched off. */
    bool (*pfnAddress)(std::string *pstrAddress);

    /* Connects to the desktop at pszAddress by msDeadline.  False when
     * nothing listens there, it refuses the connection or does not answer
     * in time, or it offers no clipboard this side can use; nothing is
     * left open then, and *pstrWhy says why when something there took the
     * connection but refused or did not answer (empty otherwise). */
    bool (*pfnConnect)(const char *pszAddress, int64_t msDeadline, std::string *pstrWhy);

    /* Who owns the selection; pszIdentity (or nullptr) is the identity of
     * the store's current text, which our server of it shows. */
    Found (*pfnQueryOwner)(const char *pszIdentity);

    /* For an owner found FOUND_OTHER: whether it offers text (see
     * bridge::OtherOwnerHasText), and its text. */
    bool (*pfnOwnerHasText)(size_t cbMax);
    int (*pfnConvertText)(size_t cbMax, size_t *pcbText);

    /* Leaves the selection without text: true when the desktop has done
     * it.  nullptr: a server with no text does it (StartServer). */
    bool (*pfnEmpty)();

    /* A mirror (bridge.h) takes a copy of each new text here, cbText bytes
     * from offText of fdText, instead of a server: true when it has it or
     * need not have it.  nullptr for a side that holds the text itself. */
    bool (*pfnMirror)(int fdText, off_t offText, size_t cbText);
};

/* A side tells the core that the owner it found missed a deadline: reads
 * here, and in the processes started from here, then fail at once. */
void ReportStuck();

extern const Backend backendWayland;
extern const Backend backendX11;
extern const Backend backendTerminal;

} /* namespace bridge */

#endif /* BRIDGE_INTERNAL_H */
