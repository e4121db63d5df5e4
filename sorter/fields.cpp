/*
 * fields.cpp - the sort settings and the readers of what a line holds from
 * its column on: a number, a date, or text compared without regard to
 * letter case.  The reference's CompareLines and the fast path's keys both
 * read lines with these.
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
const char *SkipSpaceAndSign(const char *p, const char *pEnd, bool *pfNegative)
{
    while (p < pEnd && IsSpace(*p))
        p++;
    *pfNegative = p < pEnd && *p == '-';
    if (p < pEnd && (*p == '+' || *p == '-'))
        p++;
    return p;
}

} // namespace

/* -------------------------------------------------------------- ReadFloat */

double ReadFloat(const char *p, const char *pEnd)
{
    bool fNegative;
    p = SkipSpaceAndSign(p, pEnd, &fNegative);
    if (p < pEnd && *p == '-')
        return 0;           /* from_chars would take a second sign */

    /* from_chars takes decimal numbers, INF, INFINITY and NAN in any case,
     * but neither a sign nor the hexadecimal form. */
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
        return 0;           /* no number: 0, without the sign */
    }
    return fNegative ? -dbl : dbl;
}

/* ---------------------------------------------------------- ReadDateField */

int32_t ReadDateField(const char *p, const char *pEnd, const char **ppNumEnd)
{
    bool fNegative;
    const char *pDigits = SkipSpaceAndSign(p, pEnd, &fNegative);
    if (pDigits == pEnd || !IsDigit(*pDigits)) {
        *ppNumEnd = p;
        return 0;
    }
    int64_t l = 0;
    for (; pDigits < pEnd && IsDigit(*pDigits); pDigits++)
        if (l <= INT32_MAX)
            l = l * 10 + (*pDigits - '0');
    *ppNumEnd = pDigits;
    if (fNegative)
        l = -l;
    if (l > INT32_MAX)
        return INT32_MAX;
    if (l < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(l);
}

/* ------------------------------------------------------------ ReadDateKey */

int64_t ReadDateKey(const char *pCol, const char *pEnd, const char **ppText)
{
    const char *p = pCol;
    const char *pNumEnd;
    int64_t lFirst = ReadDateField(p, pEnd, &pNumEnd);
    int64_t lSecond = 0;
    int64_t lThird = 0;
    if (pNumEnd != pEnd && lFirst != 0) {
        p = pNumEnd + 1;                /* one separator byte, whatever it is */
        lSecond = ReadDateField(p, pEnd, &pNumEnd);
        if (pNumEnd != pEnd)
            p = pNumEnd + 1;
        lThird = ReadDateField(p, pEnd, &pNumEnd);
    }
    *ppText = p;

    int64_t lDay = fUsaDates ? lSecond : lFirst;
    int64_t lMonth = fUsaDates ? lFirst : lSecond;
    /* 31 units a month, 12 * 31 + 1 a year: keys rise with the date. */
    return 373 * lThird + 31 * (lMonth - 1) + lDay;
}

/* ------------------------------------------------------------ CompareText */

int CompareText(const char *pA, size_t cchA, const char *pB, size_t cchB)
{
    const unsigned char *puA = reinterpret_cast<const unsigned char *>(pA);
    const unsigned char *puB = reinterpret_cast<const unsigned char *>(pB);
    size_t cch = cchA < cchB ? cchA : cchB;
    for (size_t i = 0; i < cch; i++) {
        int iDiff = FoldCase(puA[i]) - FoldCase(puB[i]);
        if (iDiff != 0)
            return iDiff;
    }
    return (cchA > cchB) - (cchA < cchB);
}
