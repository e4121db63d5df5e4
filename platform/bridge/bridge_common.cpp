/*
 * bridge_common.cpp - what both sides of the bridge use: time and
 * deadlines, the bounds of a transfer, the identity of a text, where
 * received text goes, and keeping connections off the standard handles.
 */

#include "bridge_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bridge {

/* ============================================================== time */

int64_t NowMs()
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock doesn't jump when the system time is set, so a deadline computed earlier
    // stays valid.
    return (int64_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int MsLeft(int64_t msDeadline)
{
    int64_t ms = msDeadline - NowMs();

    if (ms < 0)
        return 0;
    // The cap keeps the cast to int in range. A wait cut short by it is no timeout, because
    // PollUntil checks the deadline itself and polls again.
    return ms > 60000 ? 60000 : (int) ms;
}

bool PollUntil(int fd, short events, int64_t msDeadline)
{
    struct pollfd pfd = { fd, events, 0 };

    for (;;) {
        // The time left is worked out anew on each pass, so interruptions don't stretch the wait.
        // With the deadline already past, this still polls once with timeout 0 and reports a
        // descriptor that is ready.
        int n = poll(&pfd, 1, MsLeft(msDeadline));

        // An error or hang-up on fd also counts as ready here; the caller learns of it from its
        // next read or write.
        if (n > 0)
            return true;
        if (n == 0 && NowMs() >= msDeadline)
            return false;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

/* ==================================================== TransferClock */

void TransferClock::Start()
{
    // The fields have no initial values, so Start must run before Progress or Deadline.
    msStart = msLastProgress = NowMs();
    cbDone = 0;
}

void TransferClock::Progress(size_t cb)
{
    msLastProgress = NowMs();
    cbDone += cb;
}

int64_t TransferClock::Deadline() const
{
    int64_t msStep = msLastProgress + MS_OWNER_STEP;
    // The division drops a started block: 1 MiB received adds 4 s, one byte less only 3 s. With
    // msStart 0, 1 MiB done and the last progress at 13000, the step bound is 15000 and the whole
    // bound 14000, so 14000 is returned.
    int64_t msWhole = msStart + MS_TRANSFER_BASE +
                      (int64_t) (cbDone / CB_TRANSFER_RATE) * 1000;

    return msStep < msWhole ? msStep : msWhole;
}

/* ========================================================= identity */

const char *pszBootIdFile = "/proc/sys/kernel/random/boot_id";

namespace {

/* This boot's id, its first line; empty when it cannot be read. */
void ReadBootId(char *pszBoot, size_t cbBoot)
{
    int fd = open(pszBootIdFile, O_RDONLY | O_CLOEXEC);
    ssize_t cb = fd >= 0 ? read(fd, pszBoot, cbBoot - 1) : -1;

    if (fd >= 0)
        close(fd);
    pszBoot[cb > 0 ? cb : 0] = '\0';
    pszBoot[strcspn(pszBoot, "\n")] = '\0';
}

} /* namespace */

bool FormatIdentity(dev_t devDesktop, ino_t inoDesktop, dev_t devText,
                    ino_t inoText, char *pszIdentity, size_t cbIdentity)
{
    char szBoot[64];
    int cch;

    ReadBootId(szBoot, sizeof szBoot);
    cch = snprintf(pszIdentity, cbIdentity, "%s%s%sdesktop=%llu:%llu text=%llu:%llu",
                   szBoot[0] != '\0' ? "boot=" : "", szBoot, szBoot[0] != '\0' ? " " : "",
                   (unsigned long long) devDesktop, (unsigned long long) inoDesktop,
                   (unsigned long long) devText, (unsigned long long) inoText);
    // snprintf returns the length the full text needs, so a result of cbIdentity or more means it
    // was cut; a cut identity must not be compared.
    return cch > 0 && (size_t) cch < cbIdentity;
}

bool StoreIdentity(int fdDesktop, int fdText, char *pszIdentity, size_t cbIdentity)
{
    struct stat stDesktop, stText;

    return fdText >= 0 && fstat(fdDesktop, &stDesktop) == 0 &&
           fstat(fdText, &stText) == 0 &&
           FormatIdentity(stDesktop.st_dev, stDesktop.st_ino, stText.st_dev,
                          stText.st_ino, pszIdentity, cbIdentity);
}

/* ====================================================== received text */

bool Sink::Append(const void *pv, size_t cbAdd)
{
    const char *pch = (const char *) pv;

    // Subtracting avoids the overflow that cb + cbAdd could have, and relies on cb never exceeding
    // cbMax. With cbMax 10 and cb 8, 3 more bytes are refused.
    if (cbAdd > cbMax - cb)
        return false;
    if (fd < 0) {
        str.append(pch, cbAdd);
        cb += cbAdd;
        return true;
    }
    while (cbAdd > 0) {
        // Writing at cb leaves the descriptor's own offset alone. After a failure partway, cb
        // still counts the bytes already written.
        ssize_t cbDone = pwrite(fd, pch, cbAdd, (off_t) cb);

        if (cbDone < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        pch += cbDone;
        cbAdd -= (size_t) cbDone;
        cb += (size_t) cbDone;
    }
    return true;
}

int fdTextInto = -1;

int NewTextFile()
{
    // The duplicate is numbered 3 or higher, clear of the standard handles, and the caller can
    // close it without closing fdTextInto.
    if (fdTextInto >= 0)
        return fcntl(fdTextInto, F_DUPFD_CLOEXEC, 3);
    /* Sealable: it may become a shared object's file (AdoptReceivedText). */
    return memfd_create("bordex-desktop-text", MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

/* ========================================================= switches */

bool SwitchedOff(const char *pszVar)
{
    static const char *const apszOff[] = { "off", "0", "no", "false" };
    const char *pszSwitch = getenv(pszVar);

    if (pszSwitch == nullptr)
        return false;
    for (const char *pszOff : apszOff)
        if (strcasecmp(pszSwitch, pszOff) == 0)
            return true;
    return false;
}

/* ================================================== standard handles */

unsigned FillStandardHandles()
{
    unsigned fl = 0;

    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open returns the lowest free descriptor, so going upwards from 0 makes it land on fd
        // itself.
        int fdNull = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fdNull < 0)
            break;
        if (fdNull != fd) {
            /* A lower one was free too; it was filled first. */
            close(fdNull);
            break;
        }
        // With 0 and 2 closed at the start, the mask ends as 5, and ReleaseStandardHandles then
        // closes those two and leaves 1 open.
        fl |= 1u << fd;
    }
    return fl;
}

void ReleaseStandardHandles(unsigned fl)
{
    for (int fd = 0; fd < 3; fd++)
        if (fl & (1u << fd))
            close(fd);
}

} /* namespace bridge */
