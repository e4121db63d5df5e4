/*
 * intake.cpp - choosing the input and bringing its lines into memory.
 */
#include "rowsift.h"

#include "crt.h"

#include <cstdlib>
#include <cstring>

char **apszLines;
int32_t cLines;

/* Lines added to the table at each growth. */
const int32_t LINES_PER_GROWTH = 20000;

namespace {

/* Control characters of the default locale: 0x00 to 0x1F and 0x7F. */
bool IsControl(char ch)
{
    return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
}

/* Appends a copy of the line psz (cch bytes) to apszLines. */
void StoreLine(const char *psz, size_t cch)
{
    if (cLines % LINES_PER_GROWTH == 0) {
        size_t cEntries = static_cast<size_t>(cLines) + LINES_PER_GROWTH + 1;
        char **apszNew = static_cast<char **>(realloc(apszLines, cEntries * sizeof(char *)));
        if (apszNew == nullptr)
            exit(EXIT_NO_MEMORY);
        apszLines = apszNew;
    }
    char *pszCopy = static_cast<char *>(malloc(cch + 1));
    if (pszCopy == nullptr)
        exit(EXIT_NO_MEMORY);
    memcpy(pszCopy, psz, cch + 1);
    apszLines[cLines++] = pszCopy;
}

} // namespace

/* ------------------------------------------------------------- OpenSource */

FILE *OpenSource(const char *pszFile, FILE *pfStdin)
{
    if (!crt::isatty(fileno(pfStdin)))
        return pfStdin;
    if (pszFile == nullptr)
        exit(EXIT_NO_INPUT);
    FILE *pf = crt::OpenTextFile(pszFile);
    if (pf == nullptr)
        exit(EXIT_NO_INPUT);
    return pf;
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

/* -------------------------------------------------------------- ReadLines */

int32_t ReadLines(const char *pszFile, FILE *pfStdin)
{
    char *pchBuf = static_cast<char *>(malloc(LINE_BUF_SIZE));
    if (pchBuf == nullptr)
        exit(EXIT_NO_MEMORY);
    FILE *pf = OpenSource(pszFile, pfStdin);

    while (fgets(pchBuf, LINE_BUF_SIZE, pf) != nullptr) {
        size_t cch = TrimLength(pchBuf, strlen(pchBuf));
        if (cch == 0)
            continue;
        pchBuf[cch] = '\0';
        StoreLine(pchBuf, cch);
    }

    free(pchBuf);
    if (pf != pfStdin)
        fclose(pf);
    return cLines;
}

/* -------------------------------------------------------------- FreeLines */

void FreeLines()
{
    for (int32_t i = 0; i < cLines; i++)
        free(apszLines[i]);
    free(apszLines);
    apszLines = nullptr;
    cLines = 0;
}
