/*
 * compare.cpp - the sort settings and the order of two lines.
 */
#include "rowsift.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

/* ---------------------------------------------------------- sort settings */

int32_t iColumn;
signed char chDirection = 1;
bool fFloatSort;
bool fDateSort;
bool fUsaDates;

void ResetSettings()
{
    iColumn = 0;
    chDirection = 1;
    fFloatSort = false;
    fDateSort = false;
    fUsaDates = false;
}

/* ------------------------------------------------------- character classes */

namespace {

/* White space of the default locale: blank, TAB, LF, VT, FF, CR. */
bool IsSpace(char ch)
{
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

bool IsDigit(char ch)
{
    return ch >= '0' && ch <= '9';
}

unsigned char FoldCase(unsigned char ch)
{
    return (ch >= 'A' && ch <= 'Z') ? ch - 'A' + 'a' : ch;
}

/* Steps over leading white space and one optional sign, as the C library's
 * number readers do. */
const char *SkipSpaceAndSign(const char *psz, bool *pfNegative)
{
    while (IsSpace(*psz))
        psz++;
    *pfNegative = *psz == '-';
    if (*psz == '+' || *psz == '-')
        psz++;
    return psz;
}

} // namespace

/* -------------------------------------------------------------- ReadFloat */

double ReadFloat(const char *psz)
{
    bool fNegative;
    const char *p = SkipSpaceAndSign(psz, &fNegative);
    if (*p == '-')
        return 0;           /* from_chars would take a second sign */

    /* from_chars takes decimal numbers, INF, INFINITY and NAN in any case,
     * but neither a sign nor the hexadecimal form. */
    const char *pEnd = p + strlen(p);
    double dbl = 0;
    std::from_chars_result res = std::from_chars(p, pEnd, dbl, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        /* Overflow or underflow: the C library gives the rounded limit.  The
         * copy holds only the decimal number, so strtod reads nothing more. */
        char achNumber[LINE_BUF_SIZE];
        size_t cch = static_cast<size_t>(res.ptr - p);
        if (cch >= sizeof achNumber)
            cch = sizeof achNumber - 1;
        memcpy(achNumber, p, cch);
        achNumber[cch] = '\0';
        dbl = strtod(achNumber, nullptr);
    } else if (res.ec != std::errc()) {
        dbl = 0;
    }
    return fNegative ? -dbl : dbl;
}

/* ---------------------------------------------------------- ReadDateField */

int32_t ReadDateField(const char *psz, const char **ppszEnd)
{
    bool fNegative;
    const char *p = SkipSpaceAndSign(psz, &fNegative);
    if (!IsDigit(*p)) {
        *ppszEnd = psz;
        return 0;
    }
    int64_t l = 0;
    for (; IsDigit(*p); p++)
        if (l <= INT32_MAX)
            l = l * 10 + (*p - '0');
    *ppszEnd = p;
    if (fNegative)
        l = -l;
    if (l > INT32_MAX)
        return INT32_MAX;
    if (l < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(l);
}

/* ------------------------------------------------------------ ReadDateKey */

int64_t ReadDateKey(const char *pszCol, const char **ppszText)
{
    const char *p = pszCol;
    const char *pEnd;
    int64_t lFirst = ReadDateField(p, &pEnd);
    int64_t lSecond = 0;
    int64_t lThird = 0;
    if (*pEnd != '\0' && lFirst != 0) {
        p = pEnd + 1;                   /* one separator byte, whatever it is */
        lSecond = ReadDateField(p, &pEnd);
        if (*pEnd != '\0')
            p = pEnd + 1;
        lThird = ReadDateField(p, &pEnd);
    }
    *ppszText = p;

    int64_t lDay = fUsaDates ? lSecond : lFirst;
    int64_t lMonth = fUsaDates ? lFirst : lSecond;
    /* 31 units a month, 12 * 31 + 1 a year: keys rise with the date. */
    return 373 * lThird + 31 * (lMonth - 1) + lDay;
}

/* ------------------------------------------------------------ CompareText */

int CompareText(const char *pszA, const char *pszB)
{
    const unsigned char *pA = reinterpret_cast<const unsigned char *>(pszA);
    const unsigned char *pB = reinterpret_cast<const unsigned char *>(pszB);
    for (;; pA++, pB++) {
        int iDiff = FoldCase(*pA) - FoldCase(*pB);
        if (iDiff != 0 || *pA == '\0')
            return iDiff;
    }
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

    if (fFloatSort) {
        double dblA = ReadFloat(pA);
        double dblB = ReadFloat(pB);
        if (dblA > dblB)
            return d;
        if (dblA < dblB)
            return -d;
        /* Equal, or not comparable (NaN): the text decides. */
    } else if (fDateSort) {
        int64_t lKeyA = ReadDateKey(pA, &pA);
        int64_t lKeyB = ReadDateKey(pB, &pB);
        if (lKeyA != lKeyB)
            return lKeyA < lKeyB ? -d : d;
    }
    return d * CompareText(pA, pB);
}
