// Fuzz target: the float and date field readers, on text that ends where
// the input ends (no NUL after it: a read past the end is a sanitizer
// report), against the C library's strtod and strtol on a NUL-terminated
// copy.  The readers differ from those on purpose only where the order's
// definition says so: no hexadecimal numbers, and dates clamped to 32 bits.
//
// Input: byte 0 bit 0 selects month-day-year dates; the rest is the text.
#include "rowsift.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void Fail(const char *pszWhat, const std::string &str)
{
    fprintf(stderr, "sorter_fields: %s on \"%s\"\n", pszWhat, str.c_str());
    abort();
}

bool IsSpace(char ch)
{
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

/* strtod without the hexadecimal form: "0x1A" reads as the 0 before x. */
double DecimalStrtod(std::string str)
{
    size_t i = 0;
    while (i < str.size() && IsSpace(str[i]))
        i++;
    if (i < str.size() && (str[i] == '+' || str[i] == '-'))
        i++;
    if (i + 1 < str.size() && str[i] == '0' && (str[i + 1] == 'x' || str[i + 1] == 'X'))
        str.resize(i + 1);
    return strtod(str.c_str(), nullptr);
}

/* strtol in base 10, clamped to 32 bits; *pcchUsed as its end pointer. */
int64_t ClampedStrtol(const char *psz, size_t *pcchUsed)
{
    char *pEnd;
    errno = 0;
    long l = strtol(psz, &pEnd, 10);
    *pcchUsed = static_cast<size_t>(pEnd - psz);
    return l > INT32_MAX ? INT32_MAX : l < INT32_MIN ? INT32_MIN : l;
}

/* The date key read field by field with strtol: the first field, one
 * separator byte, the second, one more, the third. */
int64_t ModelDateKey(const char *pszCol, bool fUsa, size_t *pofsText)
{
    const char *p = pszCol;
    size_t cchUsed;
    int64_t lFirst = ClampedStrtol(p, &cchUsed);
    int64_t lSecond = 0, lThird = 0;
    if (p[cchUsed] != '\0' && lFirst != 0) {
        p += cchUsed + 1;
        lSecond = ClampedStrtol(p, &cchUsed);
        if (p[cchUsed] != '\0')
            p += cchUsed + 1;
        lThird = ClampedStrtol(p, &cchUsed);
    }
    *pofsText = static_cast<size_t>(p - pszCol);
    int64_t lDay = fUsa ? lSecond : lFirst;
    int64_t lMonth = fUsa ? lFirst : lSecond;
    return 373 * lThird + 31 * (lMonth - 1) + lDay;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pb, size_t cb)
{
    if (cb < 1)
        return 0;
    bool fUsa = pb[0] & 1;
    /* The text with nothing readable after it, as lines lie in the input. */
    size_t cch = cb - 1;
    char *pch = static_cast<char *>(malloc(cch + 1));
    memcpy(pch, pb + 1, cch);
    const char *pEnd = pch + cch;
    /* The C library's readers stop at the first NUL: so do lines. */
    std::string str(pch, strnlen(pch, cch));
    const char *pStrEnd = pch + str.size();

    double dbl = ReadFloat(pch, pStrEnd);
    double dblExpected = DecimalStrtod(str);
    if (!(dbl == dblExpected || (std::isnan(dbl) && std::isnan(dblExpected)))
        || std::signbit(dbl) != std::signbit(dblExpected))
        Fail("ReadFloat differs from strtod", str);

    const char *pNumEnd;
    size_t cchUsed;
    int64_t l = ReadDateField(pch, pStrEnd, &pNumEnd);
    if (l != ClampedStrtol(str.c_str(), &cchUsed) || static_cast<size_t>(pNumEnd - pch) != cchUsed)
        Fail("ReadDateField differs from strtol", str);

    ResetSettings();
    fDateSort = true;
    fUsaDates = fUsa;
    const char *pText;
    size_t ofsText;
    int64_t lKey = ReadDateKey(pch, pStrEnd, &pText);
    if (lKey != ModelDateKey(str.c_str(), fUsa, &ofsText) || static_cast<size_t>(pText - pch) != ofsText)
        Fail("ReadDateKey differs from the key read with strtol", str);

    /* Whatever the bytes (NUL included), the readers stay within the end. */
    ReadFloat(pch, pEnd);
    ReadDateKey(pch, pEnd, &pText);
    if (pText < pch || pText > pEnd)
        Fail("ReadDateKey's text lies outside the line", str);
    free(pch);
    return 0;
}
