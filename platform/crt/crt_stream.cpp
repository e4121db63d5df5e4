/*
 * crt_stream.cpp - text-mode streams: the input decoder, the output encoder,
 * FILE streams built on them, and the standard streams.
 */
#include "crt.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace crt {

namespace {

const char CH_EOF = 0x1A;   /* Ctrl-Z */

/* -------------------------------------------------------------- FdKind */

bool IsDiskFd(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

/* ------------------------------------------------------------ DropCrLf */

/* Turns each CR LF in buf[0..n) into LF, in place; returns the new length. */
size_t DropCrLf(char *buf, size_t n)
{
    char *pEnd = buf + n;
    char *pRead = buf;
    char *pWrite = buf;
    char *pCr;
    while ((pCr = static_cast<char *>(memchr(pRead, '\r', pEnd - pRead))) != nullptr) {
        char *pKeepEnd = (pCr + 1 < pEnd && pCr[1] == '\n') ? pCr : pCr + 1;
        if (pWrite != pRead)
            memmove(pWrite, pRead, pKeepEnd - pRead);
        pWrite += pKeepEnd - pRead;
        pRead = pCr + 1;
    }
    if (pWrite != pRead)
        memmove(pWrite, pRead, pEnd - pRead);
    return (pWrite - buf) + (pEnd - pRead);
}

} // namespace

/* ---------------------------------------------------------------- isatty */

bool isatty(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

/* ------------------------------------------------------------ TextReader */

TextReader::TextReader(int fdIn)
    : fd(fdIn), fDisk(IsDiskFd(fdIn)), fEnded(false), chHeld(-1), chSpare(-1)
{
}

ssize_t TextReader::ReadRaw(char *buf, size_t cap)
{
    ssize_t n;
    do
        n = read(fd, buf, cap);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t TextReader::Read(char *buf, size_t cap)
{
    if (chSpare >= 0) {
        buf[0] = static_cast<char>(chSpare);
        chSpare = -1;
        return 1;
    }
    if (cap < 2) {
        /* A held byte needs room for the byte that decides it. */
        char ach[2];
        ssize_t n = Read(ach, sizeof ach);
        if (n > 0)
            buf[0] = ach[0];
        if (n == 2)
            chSpare = static_cast<unsigned char>(ach[1]);
        return n > 0 ? 1 : n;
    }

    for (;;) {
        if (fEnded && chHeld < 0)
            return 0;
        size_t n = 0;
        if (chHeld >= 0)
            buf[n++] = static_cast<char>(chHeld);
        bool fLast = fEnded;
        if (!fEnded) {
            ssize_t cRead = ReadRaw(buf + n, cap - n);
            if (cRead < 0)
                return -1;          /* chHeld is still kept */
            if (cRead == 0)
                fLast = fEnded = true;
            n += cRead;
        }
        chHeld = -1;

        if (!fDisk) {
            const void *pEof = memchr(buf, CH_EOF, n);
            if (pEof != nullptr) {
                n = static_cast<const char *>(pEof) - buf;
                fLast = fEnded = true;
            }
        }
        n = DropCrLf(buf, n);
        if (n > 0) {
            char chLast = buf[n - 1];
            if (!fLast && (chLast == '\r' || (fDisk && chLast == CH_EOF))) {
                /* Undecided until the next byte (or the end) is seen. */
                chHeld = static_cast<unsigned char>(chLast);
                n--;
            } else if (fLast && fDisk && chLast == CH_EOF && n == 1) {
                /* Only a held byte can be alone at the end: the file's last. */
                n = 0;
            }
        }
        if (n > 0 || (fEnded && chHeld < 0))
            return static_cast<ssize_t>(n);
    }
}

/* ------------------------------------------------------------- WriteText */

namespace {

bool WriteAll(int fd, const char *p, size_t n, size_t *pcbDone)
{
    *pcbDone = 0;
    while (*pcbDone < n) {
        ssize_t cb = write(fd, p + *pcbDone, n - *pcbDone);
        if (cb < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        *pcbDone += cb;
    }
    return true;
}

} // namespace

size_t WriteText(int fd, const char *p, size_t n)
{
    /* Encodes up to half the buffer per write, so every LF fits as LINE_END. */
    char achOut[32768];
    size_t iDone = 0;
    while (iDone < n) {
        size_t cbIn = n - iDone < sizeof achOut / 2 ? n - iDone : sizeof achOut / 2;
        const char *pIn = p + iDone;
        const char *pInEnd = pIn + cbIn;
        char *pOut = achOut;
        const char *pLf;
        while ((pLf = static_cast<const char *>(memchr(pIn, '\n', pInEnd - pIn))) != nullptr) {
            memcpy(pOut, pIn, pLf - pIn);
            pOut += pLf - pIn;
            memcpy(pOut, LINE_END, CB_LINE_END);
            pOut += CB_LINE_END;
            pIn = pLf + 1;
        }
        memcpy(pOut, pIn, pInEnd - pIn);
        pOut += pInEnd - pIn;

        size_t cbOut;
        if (!WriteAll(fd, achOut, pOut - achOut, &cbOut)) {
            /* Count the input bytes of this block whose whole output went
             * out. */
            int errnoSaved = errno;
            const char *pBlock = p + iDone;
            size_t cbCovered = 0;
            for (size_t i = 0; i < cbIn; i++) {
                cbCovered += pBlock[i] == '\n' ? CB_LINE_END : 1;
                if (cbCovered > cbOut)
                    break;
                iDone++;
            }
            errno = errnoSaved;
            return iDone;
        }
        iDone += cbIn;
    }
    return iDone;
}

/* ---------------------------------------------------------- WriteEncoded */

bool WriteEncoded(FILE *pf, const char *p, size_t n)
{
    int fd = fileno(pf);
    if (fd < 0) {
        /* An unbuffered stream may report the whole count after a failed
         * write: its error flag tells. */
        return fwrite(p, 1, n, pf) == n && fflush(pf) == 0 && !ferror(pf);
    }
    if (fflush(pf) != 0)
        return false;
    size_t cbDone;
    return WriteAll(fd, p, n, &cbDone);
}

/* ------------------------------------------------------- OpenTextStream */

namespace {

struct TextCookie {
    int fd;
    TextReader reader;
    TextCookie *pNext;
    TextCookie *pPrev;
};

/* Every open stream's cookie, so that a leak checker still sees them: a
 * sanitizer's fopencookie keeps the cookie where such checks do not look. */
TextCookie *pCookieFirst;
pthread_mutex_t mutexCookies = PTHREAD_MUTEX_INITIALIZER;

void LinkCookie(TextCookie *pCookie)
{
    pthread_mutex_lock(&mutexCookies);
    pCookie->pPrev = nullptr;
    pCookie->pNext = pCookieFirst;
    if (pCookieFirst != nullptr)
        pCookieFirst->pPrev = pCookie;
    pCookieFirst = pCookie;
    pthread_mutex_unlock(&mutexCookies);
}

void UnlinkCookie(TextCookie *pCookie)
{
    pthread_mutex_lock(&mutexCookies);
    if (pCookie->pPrev != nullptr)
        pCookie->pPrev->pNext = pCookie->pNext;
    else
        pCookieFirst = pCookie->pNext;
    if (pCookie->pNext != nullptr)
        pCookie->pNext->pPrev = pCookie->pPrev;
    pthread_mutex_unlock(&mutexCookies);
}

ssize_t CookieRead(void *pv, char *buf, size_t cb)
{
    return static_cast<TextCookie *>(pv)->reader.Read(buf, cb);
}

ssize_t CookieWrite(void *pv, const char *buf, size_t cb)
{
    return static_cast<ssize_t>(WriteText(static_cast<TextCookie *>(pv)->fd, buf, cb));
}

int CookieClose(void *pv)
{
    TextCookie *pCookie = static_cast<TextCookie *>(pv);
    int rc = close(pCookie->fd);
    UnlinkCookie(pCookie);
    delete pCookie;
    return rc;
}

} // namespace

FILE *OpenTextStream(int fd, const char *mode)
{
    bool fRead = strcmp(mode, "r") == 0;
    if (!fRead && strcmp(mode, "w") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    TextCookie *pCookie = new (std::nothrow) TextCookie{fd, TextReader(fd), nullptr, nullptr};
    if (pCookie == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    cookie_io_functions_t io = {};
    if (fRead)
        io.read = CookieRead;
    else
        io.write = CookieWrite;
    io.close = CookieClose;
    FILE *pf = fopencookie(pCookie, mode, io);
    if (pf == nullptr) {
        delete pCookie;
        return nullptr;
    }
    LinkCookie(pCookie);
    /* glibc marks cookie streams with a negative descriptor; give fileno the
     * real one, as callers test the kind of the handle behind a stream. */
    pf->_fileno = fd;
    return pf;
}

/* -------------------------------------------------------- InitStdStreams */

void InitStdStreams()
{
    static bool fDone;
    static char achIn[4096], achOut[4096], achErr[4096];
    if (fDone)
        return;
    fDone = true;

    FILE *pfIn = OpenTextStream(0, "r");
    FILE *pfOut = OpenTextStream(1, "w");
    FILE *pfErr = OpenTextStream(2, "w");
    if (pfIn == nullptr || pfOut == nullptr || pfErr == nullptr)
        return;     /* too early to report anything: keep the library's streams */
    setvbuf(pfIn, achIn, _IOFBF, sizeof achIn);
    setvbuf(pfOut, achOut, isatty(1) ? _IOLBF : _IOFBF, sizeof achOut);
    setvbuf(pfErr, achErr, _IOLBF, sizeof achErr);
    stdin = pfIn;
    stdout = pfOut;
    stderr = pfErr;
}

} // namespace crt
