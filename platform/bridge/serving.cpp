/*
 * serving.cpp - what both sides of bordexsel use (serving.h): reading the
 * served text from its file, the ready report, and the size of the
 * transfer table.
 */

#include "serving.h"

#include <cerrno>

#include <unistd.h>

namespace bridge {

size_t cTransfersMax = 4096;

/* ==================================================== ReadServedText */

bool ReadServedText(const ServedText &text, size_t off, void *pv, size_t cb)
{
    char *pch = (char *) pv;
    size_t cbDone = 0;

    if (off > text.cb || cb > text.cb - off)
        return false;
    while (cbDone < cb) {
        ssize_t n = pread(FD_SERVER_TEXT, pch + cbDone, cb - cbDone,
                          text.off + (off_t) (off + cbDone));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        cbDone += (size_t) n;
    }
    return true;
}

/* ======================================================= ReportReady */

void ReportReady()
{
    const char ch = CH_SERVER_READY;
    ssize_t cb;

    do
        cb = write(FD_SERVER_READY, &ch, 1);
    while (cb < 0 && errno == EINTR);
    close(FD_SERVER_READY);
}

} /* namespace bridge */
