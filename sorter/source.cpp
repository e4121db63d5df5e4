/*
 * source.cpp - the input and what a line of it is: which source is read,
 * how its bytes fall into pieces, and what is kept of each piece.  The
 * reference and the fast path both cut their lines with these.
 */
#include "rowsift.h"

#include "crt.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

/* The descriptor can be read from: it is open, not a directory, and not
 * open for writing only. */
bool IsReadable(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    int iFlags = fcntl(fd, F_GETFL);
    return iFlags != -1 && (iFlags & O_ACCMODE) != O_WRONLY;
}

/* Control characters of the default locale: 0x00 to 0x1F and 0x7F. */
bool IsControl(char ch)
{
    return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
}

} // namespace

/* ------------------------------------------------------------- OpenSource */

FILE *OpenSource(const char *pszFile, FILE *pfStdin)
{
    /* Standard input that cannot be read (closed, a directory, open for
     * writing only) is no more usable than a device: the named file is. */
    int fd = fileno(pfStdin);
    if (!crt::isatty(fd) && IsReadable(fd))
        return pfStdin;
    if (pszFile == nullptr)
        exit(EXIT_NO_INPUT);
    FILE *pf = crt::OpenTextFile(pszFile);
    if (pf == nullptr)
        exit(EXIT_NO_INPUT);
    return pf;
}

/* ------------------------------------------------------------ PieceLength */

size_t PieceLength(const char *p, size_t cbLeft)
{
    size_t cbWindow = cbLeft < LINE_BUF_SIZE - 1 ? cbLeft : LINE_BUF_SIZE - 1;
    const char *pLf = static_cast<const char *>(memchr(p, '\n', cbWindow));
    return pLf != nullptr ? static_cast<size_t>(pLf - p) + 1 : cbWindow;
}

/* ------------------------------------------------------------- TrimLength */

size_t TrimLength(const char *p, size_t cch)
{
    /* At most two trailing control characters go; a CR before them too. */
    if (cch > 0 && IsControl(p[cch - 1])) {
        cch--;
        if (cch > 0 && IsControl(p[cch - 1])) {
            cch--;
            if (cch > 0 && p[cch - 1] == '\r')
                cch--;
        }
    }
    return cch;
}

/* ------------------------------------------------------------- KeptLength */

size_t KeptLength(const char *p, size_t cbPiece)
{
    return TrimLength(p, strnlen(p, cbPiece));
}
