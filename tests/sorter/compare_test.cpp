// The order of two lines, the trimming of a line, and the readers behind
// them: number fields, date fields and the column option.
#include "rowsift.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

// One set of the program's global sort settings, so that a table row can carry them. The column is
// an offset from 0, and a direction of -1 reverses the order.
struct Settings {
    int32_t iColumn = 0;
    signed char chDirection = 1;
    bool fFloat = false;
    bool fDate = false;
    bool fUsa = false;
};

// The settings are globals that outlive a test. Resetting first keeps values of an earlier case
// out, also for settings that have no field here; the tests reset again when they are done.
void Apply(const Settings &s)
{
    ResetSettings();
    iColumn = s.iColumn;
    chDirection = s.chDirection;
    fFloatSort = s.fFloat;
    fDateSort = s.fDate;
    fUsaDates = s.fUsa;
}

int Sign(int i)
{
    return (i > 0) - (i < 0);
}

// CompareLines takes pointers to the line pointers, as qsort hands over array elements. Only the
// sign of its result counts, so it is reduced to -1, 0 or 1 before a test compares it.
int Compare(const char *pszA, const char *pszB)
{
    return Sign(CompareLines(&pszA, &pszB));
}

// The readers on a whole NUL-terminated text.
double Float(const char *psz)
{
    return ReadFloat(psz, psz + strlen(psz));
}

// The expected value has to be exactly -1, 0 or 1, because it is compared with a reduced sign and
// negated for the swapped lines.
struct OrderCase {
    const char *pszName;
    Settings settings;
    const char *pszA;
    const char *pszB;
    int iExpected;          // sign of CompareLines(A, B)
};

Settings Text(int32_t iCol = 0, signed char d = 1) { return {iCol, d, false, false, false}; }
Settings Float(int32_t iCol = 0, signed char d = 1) { return {iCol, d, true, false, false}; }
Settings Ger(int32_t iCol = 0, signed char d = 1) { return {iCol, d, false, true, false}; }
Settings Usa(int32_t iCol = 0, signed char d = 1) { return {iCol, d, false, true, true}; }

// Rows with a date follow from the key 373 * year + 31 * (month - 1) + day. For example, "1.5" is
// day 1 of month 5 in year 5, 1865 + 124 + 1 = 1990, and sorts after "1.1.5" with 1866. Read as
// day first, "12-31-1999" has month 31 and gives 745627 + 930 + 12 = 746569, above the 746001 of
// "01-01-2000".
const OrderCase aOrderCases[] = {
    {"letters ignore case", Text(), "Examples", "EXAMPLES", 0},
    {"case-insensitive order", Text(), "apple", "Banana", -1},
    {"bytes between Z and a sort before letters", Text(), "_x", "A", -1},
    {"backquote before letters", Text(), "`", "a", -1},
    {"bracket before upper-case letters too", Text(), "[", "B", -1},
    {"high bytes after ASCII", Text(), "\x80", "~", 1},
    {"prefix comes first", Text(), "abc", "ABCD", -1},
    {"difference after eight equal bytes", Text(), "abcdefghX", "ABCDEFGHy", -1},
    {"long equal prefix, shorter first", Text(), "abcdefghijklmnop", "ABCDEFGHIJKLMNOPq", -1},
    {"column skips the first bytes", Text(1), "zb", "ac", -1},
    {"reverse inverts text", Text(0, -1), "apple", "banana", 1},
    {"reverse keeps ties", Text(0, -1), "abc", "ABC", 0},
    {"short line before long (-3)", Text(2), "a", "xyz", -1},
    {"short line after long in reverse", Text(2, -1), "a", "xyz", 1},
    {"two short lines of one length tie", Text(2), "a", "b", 0},
    {"short lines go by length", Text(3), "ab", "z", 1},
    {"short lines by length, reversed", Text(3, -1), "ab", "z", -1},
    {"line ending at the column is short", Text(3), "abc", "abcd", -1},
    {"float: 9 before 10", Float(), "9", "10", -1},
    {"float: -1.5 before 0", Float(), "-1.5", "0", -1},
    {"float: 1e3 after 999", Float(), "1e3", "999", 1},
    {"float: text reads 0, then text decides", Float(), "abc", "0", 1},
    {"float: equal values, text from the column", Float(), "2.0 x", "2 y", 1},
    {"float: -0 equals 0, text decides", Float(), "-0", "0", -1},
    {"float: hexadecimal reads 0", Float(), "0x10", "1", -1},
    {"float: inf above every number", Float(), "INF", "1e308", 1},
    {"float: -infinity below every number", Float(), "-Infinity", "-1e308", -1},
    {"float: NaN falls back to text", Float(), "nan", "5", 1},
    {"float: NaN against NaN is text", Float(), "NAN b", "nan a", 1},
    {"float: leading blanks skipped", Float(), "  7", "10", -1},
    {"float: plus sign", Float(), "+3", "2", 1},
    {"float: overflow is infinity", Float(), "1e999", "1e308", 1},
    {"float: underflow is zero", Float(), "1e-999", "1e-300", -1},
    {"float: reverse", Float(0, -1), "9", "10", 1},
    {"float before date", {0, 1, true, true, false}, "2.1.2000", "1.1.2000", 1},
    {"float from the column", Float(2), "xx5", "yy40", -1},
    {"date: day.month.year", Ger(), "31.12.1999", "1.1.2000", -1},
    {"date: equal keys, text from the year", Ger(), "05.03.2001 b", "5.3.2001 a", 1},
    {"usa: month-day-year", Usa(), "12-31-1999", "01-01-2000", -1},
    {"ger reads usa lines the other way", Ger(), "12-31-1999", "01-01-2000", 1},
    {"date: no date sorts before year 1", Ger(), "no date", "1.1.1", -1},
    {"date: two lines without a date, text", Ger(), "zzz", "aaa", 1},
    {"date: two fields read the second as year", Ger(), "1.5", "1.1.5", 1},
    {"date: any separator byte", Ger(), "1/2/2000", "1-3-2000", -1},
    {"date: first field 0 means no date", Ger(), "0.5.2000", "1.1.1", -1},
    {"date: reverse", Ger(0, -1), "31.12.1999", "1.1.2000", 1},
    {"date: years in the millions by calendar", Ger(), "1.1.9000000", "1.1.8000000", 1},
    {"date: clamped year", Ger(), "1.1.99999999999", "2.1.2147483647", -1},
};

// A case as rowsift's options and the two lines, for failure messages:
// rowsift -2 -R: "zb" against "ac".
void PrintTo(const OrderCase &c, std::ostream *pos)
{
    // GoogleTest finds this function by argument-dependent lookup, so it has to stay in the
    // namespace of OrderCase.
    const Settings &s = c.settings;
    *pos << "rowsift";
    // The option counts columns from 1 and the setting from 0, so an offset of 1 prints as -2;
    // offset 0 is the default and prints nothing.
    if (s.iColumn > 0)
        *pos << " -" << s.iColumn + 1;
    if (s.chDirection < 0)
        *pos << " -R";
    if (s.fFloat)
        *pos << " -F";
    if (s.fDate)
        *pos << (s.fUsa ? " -U" : " -G");
    *pos << ": " << testing::PrintToString(std::string(c.pszA)) << " against "
         << testing::PrintToString(std::string(c.pszB));
}

// The test's name from the case's: "float: 9 before 10" is Float9Before10.
std::string CaseName(const testing::TestParamInfo<OrderCase> &info)
{
    // GoogleTest wants test names of letters, digits and underscores, each unique within the
    // suite. Punctuation is dropped here, so "float: -1.5 before 0" becomes Float15Before0, and
    // two rows that differ only in punctuation would collide.
    std::string strName;
    bool fWordStart = true;
    for (const char *pch = info.param.pszName; *pch != '\0'; pch++) {
        // isalnum and toupper are undefined for negative values other than EOF, which a plain char
        // above 0x7F can be.
        unsigned char ch = static_cast<unsigned char>(*pch);
        if (std::isalnum(ch)) {
            strName += static_cast<char>(fWordStart ? std::toupper(ch) : ch);
            fWordStart = false;
        } else {
            fWordStart = true;
        }
    }
    return strName;
}

class OrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(OrderTest, SignAndAntisymmetry)
{
    const OrderCase &c = GetParam();
    Apply(c.settings);
    EXPECT_EQ(Compare(c.pszA, c.pszB), c.iExpected) << c.pszName;
    // A sort needs a comparison that changes sign when its arguments are swapped; a tie has to
    // stay 0 both ways.
    EXPECT_EQ(Compare(c.pszB, c.pszA), -c.iExpected) << c.pszName << " (swapped)";
    // The checks above are EXPECT, not ASSERT, so a mismatch still gets here and the settings do
    // not leak into the next test.
    ResetSettings();
}

INSTANTIATE_TEST_SUITE_P(Table, OrderTest, testing::ValuesIn(aOrderCases), CaseName);

// ------------------------------------------------------------- trimming

struct TrimCase {
    std::string strIn;
    std::string strKept;
};

// The rows pin down which trailing bytes go: before the line feed one tab is dropped but a second
// one stays, while two carriage returns both go. Byte 0x7F is removed, but a blank and 0x80 are
// kept.
const TrimCase aTrimCases[] = {
    {"abc\n", "abc"},
    {"abc\t\n", "abc"},
    {"abc\t\t\n", "abc\t"},
    {"abc\r\t\n", "abc"},
    {"abc \n", "abc "},
    {"abc", "abc"},
    {"abc\t", "abc"},
    {"\n", ""},
    {"\t\n", ""},
    {"\t\t\n", "\t"},
    {"\r\r\n", ""},
    {"a\r\r\n", "a"},
    {"abc\x7f\n", "abc"},
    {"abc\x80\n", "abc\x80"},
    {"ab\r", "ab"},
    {"\x01", ""},
};

TEST(TrimLength, Table)
{
    // TrimLength returns a count of bytes, so the kept part is a prefix of the input, cut out here
    // for the comparison.
    for (const TrimCase &c : aTrimCases)
        EXPECT_EQ(std::string(c.strIn, 0, TrimLength(c.strIn.data(), c.strIn.size())), c.strKept)
            << testing::PrintToString(c.strIn);
}

// ------------------------------------------------------------ readers

TEST(ReadFloat, FormsOfNumbers)
{
    // An exponent without digits is ignored, so "1e+" is 1. Hexadecimal text stops after its 0,
    // and "infinit" is already infinity by its first three letters.
    struct { const char *psz; double dbl; } aCases[] = {
        {"12", 12}, {"  -3.5e2x", -350}, {"+.5", 0.5}, {"5.", 5}, {"1e", 1}, {"1e+", 1},
        {"0x1A", 0}, {"-0X10", 0}, {"x", 0}, {"", 0}, {"- 5", 0}, {"--5", 0}, {"\t\v\f\r 8", 8},
        {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL}, {"1e-400", 0}, {"Infinity", HUGE_VAL},
        {"-inF", -HUGE_VAL}, {"infinit", HUGE_VAL},
    };
    for (const auto &c : aCases)
        EXPECT_EQ(Float(c.psz), c.dbl) << c.psz;
    // NaN equals nothing, itself included, and -0 equals 0, so the table's EXPECT_EQ could not
    // check these values.
    EXPECT_TRUE(std::isnan(Float("NaN")));
    EXPECT_TRUE(std::isnan(Float(" -nan(123)")));
    EXPECT_TRUE(std::signbit(Float("-0")));
}

// Decimal text (no hexadecimal form) reads exactly as the C library's strtod.
TEST(ReadFloat, AgreesWithStrtodOnDecimals)
{
    std::mt19937 rng(7);
    // Without x, i or n in the set no text can spell a hexadecimal number, an infinity or a NaN; a
    // NaN would fail EXPECT_EQ even when both readers agree.
    const char achChars[] = "0123456789.eE+- ";
    for (int i = 0; i < 20000; i++) {
        std::string str;
        int cch = 1 + rng() % 30;
        // The size is reduced by one to leave out the terminating NUL of the array.
        for (int j = 0; j < cch; j++)
            str += achChars[rng() % (sizeof achChars - 1)];
        EXPECT_EQ(Float(str.c_str()), strtod(str.c_str(), nullptr)) << str;
    }
    // The exponents run from -350 to 349, past both ends of the range of a double, so overflow to
    // infinity and underflow to zero are compared as well.
    for (int i = 0; i < 20000; i++) {
        // Digits that need correct rounding.
        std::string str = std::to_string(rng()) + "." + std::to_string(rng()) + "e" +
                          std::to_string(static_cast<int>(rng() % 700) - 350);
        EXPECT_EQ(Float(str.c_str()), strtod(str.c_str(), nullptr)) << str;
    }
}

TEST(ReadDateField, AsStrtolClampedTo32Bits)
{
    // Without a digit nothing counts as used, not even a blank or sign before it. A number out of
    // range is clamped, yet its digits are all consumed: the sign and twenty nines make 21.
    struct { const char *psz; int32_t l; int cchUsed; } aCases[] = {
        {"12.5", 12, 2}, {" -7x", -7, 3}, {"+3", 3, 2}, {"x", 0, 0}, {" x", 0, 0}, {"-", 0, 0},
        {"2147483647", INT32_MAX, 10}, {"2147483648", INT32_MAX, 10},
        {"-2147483648", INT32_MIN, 11}, {"-99999999999999999999", INT32_MIN, 21},
    };
    for (const auto &c : aCases) {
        const char *pEnd;
        EXPECT_EQ(ReadDateField(c.psz, c.psz + strlen(c.psz), &pEnd), c.l) << c.psz;
        EXPECT_EQ(pEnd - c.psz, c.cchUsed) << c.psz;
    }
}

TEST(ReadDateKey, KeysAndWhereTextGoesOn)
{
    // The factor 373 is one more than 31 * 11 + 31 = 372, the offset of 31 December, so a year's
    // last day stays below the next year's first. Missing fields count as 0: no date gives 31 * (0
    // - 1) = -31, and "5" gives -31 + 5 = -26. The text goes on at the field read as the year, at
    // offset 6 in "31.12.1999 x".
    struct { bool fUsa; const char *psz; int64_t lKey; int ofsText; } aCases[] = {
        {false, "31.12.1999 x", 373 * 1999 + 31 * 11 + 31, 6},
        {true, "12-31-1999 x", 373 * 1999 + 31 * 11 + 31, 6},
        {false, "no date", -31, 0},
        {true, "no date", -31, 0},
        {false, "0.3.2000", -31, 0},
        {false, "5", -26, 0},
        {false, "5.3", 373 * 3 + 31 * 2 + 5, 2},
        {false, "5..2000", 373 * 2000 - 31 + 5, 3},
        {false, "1.1.4000000000", 373LL * INT32_MAX + 1, 4},
    };
    for (const auto &c : aCases) {
        // ReadDateKey has no parameter for the order of day and month; it takes it from the global
        // settings.
        Apply({0, 1, false, true, c.fUsa});
        const char *pText;
        EXPECT_EQ(ReadDateKey(c.psz, c.psz + strlen(c.psz), &pText), c.lKey) << c.psz;
        EXPECT_EQ(pText - c.psz, c.ofsText) << c.psz;
    }
    ResetSettings();
}

// The fast path reads lines where they lie in the input, followed by the
// next line's bytes: no reader may look at or past the end it is given.
TEST(FieldReaders, StopAtTheEndGiven)
{
    const char szFloat[] = "12e3";
    // The end cuts off the exponent: the whole text would read as 12000, the first two bytes as
    // 12.
    EXPECT_EQ(ReadFloat(szFloat, szFloat + 2), 12);
    EXPECT_EQ(ReadFloat(szFloat, szFloat), 0);
    const char szSpace[] = " \t 7";
    // The range holds only blanks; the 7 lies just past its end and must not be read.
    EXPECT_EQ(ReadFloat(szSpace, szSpace + 3), 0);

    const char szField[] = "-45";
    const char *pEnd;
    // A sign alone is no number, so the end pointer goes back to the start of the field.
    EXPECT_EQ(ReadDateField(szField, szField + 1, &pEnd), 0);
    EXPECT_EQ(pEnd, szField);
    EXPECT_EQ(ReadDateField(szField, szField + 2, &pEnd), -4);
    EXPECT_EQ(pEnd, szField + 2);

    // "1.2." ends before the year: the third field reads nothing and the
    // text goes on from the end.
    ResetSettings();
    const char szDate[] = "1.2.2000";
    const char *pText;
    // Day 1, month 2 and year 0 give 0 + 31 + 1 = 32.
    EXPECT_EQ(ReadDateKey(szDate, szDate + 4, &pText), 31 * 1 + 1);
    EXPECT_EQ(pText, szDate + 4);
    EXPECT_EQ(ReadDateKey(szDate, szDate + 3, &pText), 373 * 2 + 31 * 1 + 1);  // "1.2": 2 is the year too
    EXPECT_EQ(pText, szDate + 2);

    EXPECT_LT(CompareText("abc", 2, "abd", 3), 0);    // "ab" is a prefix of "abd"
    // The third bytes differ but lie outside both lengths, so the texts tie.
    EXPECT_EQ(CompareText("ABx", 2, "aby", 2), 0);
}

TEST(ReadColumn, OffsetsFromArguments)
{
    // The number after the hyphen less one, kept within 0 and INT32_MAX. 4294967298 is 2^32 + 2,
    // which would wrap to column 2 in 32 bits, so that row shows that the value is clamped
    // instead.
    struct { const char *psz; int32_t iColumn; } aCases[] = {
        {"-2", 1}, {"-1", 0}, {"-0", 0}, {"-", 0}, {"-X", 0}, {"/2", 0}, {"-10", 9},
        {"-2147483648", INT32_MAX}, {"-2147483647", 2147483646},
        {"-99999999999999999999", INT32_MAX}, {"-4294967298", INT32_MAX},
    };
    for (const auto &c : aCases)
        EXPECT_EQ(ReadColumn(c.psz), c.iColumn) << c.psz;
}

TEST(ScanArguments, SettingsAndFileName)
{
    // The names are converted to upper case in place, so the arguments must be writable arrays,
    // not string literals.
    char ach[][16] = {"rowsift", "first.txt", "-r", "-fixed", "-3", "second.txt", "-u", "-G"};
    char *argv[] = {ach[0], ach[1], ach[2], ach[3], ach[4], ach[5], ach[6], ach[7]};
    ResetSettings();
    char *pszFile = ScanArguments(8, argv);
    ASSERT_NE(pszFile, nullptr);
    // With two file names the last one wins, though the first is converted too.
    EXPECT_STREQ(pszFile, "SECOND.TXT");
    EXPECT_STREQ(argv[1], "FIRST.TXT");
    EXPECT_EQ(chDirection, -1);
    // The first letter decides, in either case: "-fixed" acts as -F.
    EXPECT_TRUE(fFloatSort);
    EXPECT_TRUE(fDateSort);
    // The -G after -u leaves the month-first order switched on.
    EXPECT_TRUE(fUsaDates);
    EXPECT_EQ(iColumn, 2);
    ResetSettings();
}

} // namespace
