/*
 * bordexsel - serves one clipboard text of a desktop on the desktop's
 * selection: the X display's CLIPBOARD, or the Wayland seat's selection.
 *
 *   bordexsel SIDE ADDRESS OFFSET:LENGTH DESKTOP-DEV:INO DESKTOP
 *   bordexsel SIDE ADDRESS empty DESKTOP-DEV:INO DESKTOP
 *
 * A writer of the clipboard starts it (bridge.cpp, StartServer) with the
 * store file of the new text as descriptor 3 and the write end of a pipe
 * as descriptor 4.  SIDE is "x11" or "wayland", ADDRESS the display or
 * the compositor's socket that the writer found.  The text is LENGTH
 * bytes of the file from OFFSET; "empty" owns the selection with no text
 * in it.  DESKTOP-DEV:INO names the desktop directory; DESKTOP, its path,
 * is there for people and tools that look for the server of a desktop.
 *
 * A run:
 *   1. it detaches: a session of its own, SIGHUP and SIGPIPE ignored,
 *      current directory "/", standard handles on /dev/null, every
 *      descriptor but 3 and 4 closed;
 *   2. its side connects to the desktop with a deadline, takes the
 *      selection and checks that it got it; only then it writes its
 *      ready report on descriptor 4 and closes it;
 *   3. its side serves requests until another client takes the selection
 *      (then it finishes the transfers under way) or the desktop goes
 *      away.
 *
 * The text is read from its file with pread as it goes out, never mapped
 * (a file cut short under a mapping would kill the process) and never
 * copied whole into memory.
 *
 * Exit status: 0 after serving, 2 for wrong arguments, 8 when it could not
 * take the selection (nothing is reported on the pipe then).
 */

#include "serving.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace bridge;

namespace {

/* ============================================================ arguments */

bool ParseNumber(const char *psz, unsigned long long *pull)
{
    char *pchEnd;

    if (*psz < '0' || *psz > '9')
        return false;
    errno = 0;
    *pull = strtoull(psz, &pchEnd, 10);
    return errno == 0 && *pchEnd == '\0';
}

/* "A:B", two numbers. */
bool ParsePair(const char *psz, unsigned long long *pullA, unsigned long long *pullB)
{
    char szA[32];
    const char *pchColon = strchr(psz, ':');

    if (pchColon == nullptr || (size_t) (pchColon - psz) >= sizeof szA)
        return false;
    memcpy(szA, psz, (size_t) (pchColon - psz));
    szA[pchColon - psz] = '\0';
    return ParseNumber(szA, pullA) && ParseNumber(pchColon + 1, pullB);
}

/* ============================================================== detach */

/* Leaves the writer's session and terminal behind, keeping only the text's
 * file and the ready pipe. */
void Detach()
{
    int fdNull;

    setsid();                 /* fails harmlessly when already a leader */
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    if (chdir("/") != 0) {
        /* "/" is always there; nothing else depends on it */
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, FD_SERVER_READY + 1, ~0U, 0) != 0)
#endif
    {
        long lMax = sysconf(_SC_OPEN_MAX);
        for (int fd = FD_SERVER_READY + 1; fd < (lMax > 0 ? lMax : 1024); fd++)
            close(fd);
    }
    fdNull = open("/dev/null", O_RDWR);
    if (fdNull >= 0) {
        for (int fd = 0; fd < 3; fd++)
            if (fd != fdNull)
                dup2(fdNull, fd);
        if (fdNull > 2)
            close(fdNull);
    }
}

/* The text the arguments name, as far as its file holds it, with its
 * identity; false when there is none to serve. */
bool FindText(const char *pszText, dev_t devDesktop, ino_t inoDesktop,
              ServedText *pText)
{
    unsigned long long ullOffset, ullLength;
    struct stat st;

    pText->fEmpty = strcmp(pszText, szServerEmpty) == 0;
    if (pText->fEmpty) {
        /* No text file: the identity names none. */
        pText->off = 0;
        pText->cb = 0;
        return FormatIdentity(devDesktop, inoDesktop, 0, 0, pText->szIdentity,
                              sizeof pText->szIdentity);
    }
    if (!ParsePair(pszText, &ullOffset, &ullLength) ||
        fstat(FD_SERVER_TEXT, &st) != 0 || !S_ISREG(st.st_mode) ||
        (unsigned long long) st.st_size < ullOffset)
        return false;
    pText->off = (off_t) ullOffset;
    pText->cb = (size_t) ullLength;
    if ((unsigned long long) st.st_size - ullOffset < ullLength)
        pText->cb = (size_t) ((unsigned long long) st.st_size - ullOffset);
    return pText->cb <= UINT32_MAX &&
           FormatIdentity(devDesktop, inoDesktop, st.st_dev, st.st_ino,
                          pText->szIdentity, sizeof pText->szIdentity);
}

} /* namespace */

/* ================================================================ main */

int main(int argc, char *argv[])
{
    unsigned long long ullDev, ullIno;
    ServedText text;
    bool fX11 = argc == 6 && strcmp(argv[1], szSideX11) == 0;
    bool fWayland = argc == 6 && strcmp(argv[1], szSideWayland) == 0;

    if ((!fX11 && !fWayland) || !ParsePair(argv[4], &ullDev, &ullIno)) {
        fprintf(stderr, "usage: %s x11|wayland ADDRESS OFFSET:LENGTH|empty "
                "DESKTOP-DEV:INO DESKTOP\n"
                "(started by bordex with the text's file as descriptor 3 and "
                "its ready pipe as descriptor 4)\n", argv[0]);
        return EXIT_ARGUMENTS;
    }
    Detach();
    if (!FindText(argv[3], (dev_t) ullDev, (ino_t) ullIno, &text))
        return EXIT_NOT_OWNER;
    return fX11 ? ServeX11(argv[2], text) : ServeWayland(argv[2], text);
}
