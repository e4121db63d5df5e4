/*
 * reference.cpp - the plain definition of the sort: every line copied into
 * a block of its own, the copies sorted with qsort and CompareLines, lines
 * that compare equal in their input order.
 *
 * The program does not run this: it runs the fast path (fastsort.h), which
 * must write the same bytes.  The tests and the fuzz targets run both on the
 * same input and compare, so this file is where the order is defined, and
 * the fast path is held to it.
 */
#include "rowsift.h"

#include <cstdlib>
#include <cstring>

char **apszLines;
int32_t cLines;

/* Lines added to the table at each growth. */
const int32_t LINES_PER_GROWTH = 20000;

namespace {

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

/* ----------------------------------------------------------- CompareLines */

int CompareLines(const void *a, const void *b)
{
    const char *pszA = *static_cast<const char *const *>(a);
    const char *pszB = *static_cast<const char *const *>(b);
    int64_t cchA = static_cast<int64_t>(strlen(pszA));
    int64_t cchB = static_cast<int64_t>(strlen(pszB));
    int d = chDirection;

    /* A line without a byte at the column goes by its length. */
    if (cchA <= iColumn || cchB <= iColumn) {
        int64_t lDiff = (cchA - cchB) * d;
        return (lDiff > 0) - (lDiff < 0);
    }
    const char *pA = pszA + iColumn;
    const char *pB = pszB + iColumn;
    const char *pEndA = pszA + cchA;
    const char *pEndB = pszB + cchB;

    if (fFloatSort) {
        double dblA = ReadFloat(pA, pEndA);
        double dblB = ReadFloat(pB, pEndB);
        if (dblA > dblB)
            return d;
        if (dblA < dblB)
            return -d;
        /* Equal, or not comparable (NaN): the text decides. */
    } else if (fDateSort) {
        int64_t lKeyA = ReadDateKey(pA, pEndA, &pA);
        int64_t lKeyB = ReadDateKey(pB, pEndB, &pB);
        if (lKeyA != lKeyB)
            return lKeyA < lKeyB ? -d : d;
    }
    return d * CompareText(pA, pEndA - pA, pB, pEndB - pB);
}

/* -------------------------------------------------------------- SortLines */

namespace {

/* A line and its place in the input, for ties. */
struct ENTRY {
    const char *psz;        /* first, so an ENTRY is also a table entry */
    int32_t i;
};

int CompareEntries(const void *a, const void *b)
{
    int iCmp = CompareLines(a, b);
    if (iCmp != 0)
        return iCmp;
    int32_t iA = static_cast<const ENTRY *>(a)->i;
    int32_t iB = static_cast<const ENTRY *>(b)->i;
    return (iA > iB) - (iA < iB);
}

} // namespace

void SortLines()
{
    if (cLines == 0)
        return;
    ENTRY *aEntries = static_cast<ENTRY *>(malloc(cLines * sizeof(ENTRY)));
    if (aEntries == nullptr)
        exit(EXIT_NO_MEMORY);
    for (int32_t i = 0; i < cLines; i++)
        aEntries[i] = ENTRY{apszLines[i], i};
    qsort(aEntries, cLines, sizeof(ENTRY), CompareEntries);
    for (int32_t i = 0; i < cLines; i++)
        apszLines[i] = const_cast<char *>(aEntries[i].psz);
    free(aEntries);
}

/* ------------------------------------------------------------- WriteLines */

void WriteLines(FILE *pf)
{
    for (int32_t i = 0; i < cLines; i++)
        fprintf(pf, "%s\n", apszLines[i]);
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
