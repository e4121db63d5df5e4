// The fast path against the plain definition: the same input, read once by
// ReadLines and sorted with qsort and CompareLines (ties by input order), and
// once by ReadLineBlock, SortLineBlock and WriteLineBlock, must give the same
// bytes.  Inputs are generated to meet the hard cases: long common prefixes,
// letter case, NaN, blanks, lines too short for the column, Ctrl-Z, CR, NUL,
// lines around the 4095-byte limit, and enough lines for many runs.
#include "rowsift.h"

#include "crt.h"
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ------------------------------------------------------------ feeding input

// A text stream that delivers bytes from a temporary disk file or a pipe
// (whose reader may stop at a Ctrl-Z and close its end early).
class Source {
public:
    Source(const std::string &strBytes, bool fPipe)
        : feed(strBytes, fPipe ? testsupport::Feed::Stream : testsupport::Feed::Disk)
    {
        pf = crt::OpenTextStream(fcntl(feed.fd(), F_DUPFD_CLOEXEC, 0), "r");
        EXPECT_NE(pf, nullptr);
    }
    ~Source() { fclose(pf); }
    FILE *pf = nullptr;

private:
    testsupport::Feed feed;
};

// ------------------------------------------------------- the two sorts

std::vector<std::string> PlainLines(const std::string &strBytes, bool fPipe)
{
    Source src(strBytes, fPipe);
    ReadLines(nullptr, src.pf);
    std::vector<std::string> aLines(apszLines, apszLines + cLines);
    FreeLines();
    return aLines;
}

struct ENTRY {
    const char *psz;        // first, so &entry is a pointer to a line pointer
    size_t i;
};

int CompareEntries(const void *a, const void *b)
{
    int iCmp = CompareLines(a, b);
    if (iCmp != 0)
        return iCmp;
    size_t iA = static_cast<const ENTRY *>(a)->i, iB = static_cast<const ENTRY *>(b)->i;
    return (iA > iB) - (iA < iB);
}

std::vector<std::string> PlainSort(const std::vector<std::string> &aLines)
{
    std::vector<ENTRY> aEntries;
    for (size_t i = 0; i < aLines.size(); i++)
        aEntries.push_back({aLines[i].c_str(), i});
    if (!aEntries.empty())
        qsort(aEntries.data(), aEntries.size(), sizeof(ENTRY), CompareEntries);
    std::vector<std::string> aSorted;
    for (const ENTRY &e : aEntries)
        aSorted.push_back(e.psz);
    return aSorted;
}

std::string Join(const std::vector<std::string> &aLines)
{
    std::string str;
    for (const std::string &strLine : aLines)
        str += strLine + "\n";
    return str;
}

std::string FastOutput(const std::string &strBytes, bool fPipe)
{
    Source src(strBytes, fPipe);
    LINEBLOCK block;
    ReadLineBlock(nullptr, src.pf, &block);
    SortLineBlock(&block);
    char *pch = nullptr;
    size_t cb = 0;
    FILE *pfOut = open_memstream(&pch, &cb);
    WriteLineBlock(&block, pfOut);
    fclose(pfOut);
    FreeLineBlock(&block);
    std::string str(pch, cb);
    free(pch);
    return str;
}

// The plain comparison with ties by index is a strict order on these lines
// (it is not when NaN values meet numbers whose text orders otherwise).
bool IsConsistent(const std::vector<std::string> &aLines)
{
    size_t c = aLines.size();
    std::vector<ENTRY> a;
    for (size_t i = 0; i < c; i++)
        a.push_back({aLines[i].c_str(), i});
    for (size_t i = 0; i < c; i++)
        for (size_t j = 0; j < c; j++) {
            if (CompareEntries(&a[i], &a[j]) >= 0)
                continue;
            for (size_t k = 0; k < c; k++)
                if (CompareEntries(&a[j], &a[k]) < 0 && CompareEntries(&a[i], &a[k]) >= 0)
                    return false;
        }
    return true;
}

// ---------------------------------------------------------- generated input

const std::string astrAtoms[] = {
    "apple", "Apple", "APPLE", "apple pie", "applf", "b", "B", "_", "`", "[", "~", "\xe9t\xe9",
    "common prefix that is long abcdefgh", "Common Prefix That Is Long ABCDEFGH",
    "12", "-3.5", "1e3", "999", "nan", "NaN x", "-nan", "inf", "-Infinity", "0x10", "+5",
    " 7", "-0", "0", "2.0 x", "2 y", "1e999", ".5", "5.", "-.5e-2",
    "31.12.1999 a", "1.1.2000", "05.03.2001 b", "5.3.2001 a", "12-31-1999", "01-01-2000",
    "5.3", "0.1.2", "1/2/3", "9.9.99999999999", "1.1.-5",
    " ", "  a", "\t", "\x01", "a\x7f", "x\x1a" "y", "\x1a", "a\r", "b\rc", std::string("a\0b", 3), std::string("\0x", 2),
    "", "", "",
};

std::string RandomLine(std::mt19937 &rng)
{
    std::string str;
    int cAtoms = 1 + rng() % 3;
    for (int i = 0; i < cAtoms; i++) {
        str += astrAtoms[rng() % (sizeof astrAtoms / sizeof *astrAtoms)];
        if (rng() % 4 == 0)
            str += static_cast<char>("abcXYZ019 .-"[rng() % 12]);
    }
    if (rng() % 200 == 0)
        str = std::string(4093 + rng() % 6, "aAbZ"[rng() % 4]) + str;
    return str;
}

std::string RandomInput(std::mt19937 &rng, size_t cLinesWanted)
{
    std::string str;
    for (size_t i = 0; i < cLinesWanted; i++) {
        str += RandomLine(rng);
        if (i + 1 < cLinesWanted || rng() % 2)
            str += rng() % 3 == 0 ? "\r\n" : "\n";
    }
    return str;
}

void RandomSettings(std::mt19937 &rng)
{
    const int32_t aiColumns[] = {0, 0, 0, 1, 2, 3, 5, 9, 40, INT32_MAX};
    ResetSettings();
    iColumn = aiColumns[rng() % (sizeof aiColumns / sizeof *aiColumns)];
    chDirection = rng() % 2 ? 1 : -1;
    switch (rng() % 6) {
    case 0: fFloatSort = true; break;
    case 1: fDateSort = true; break;
    case 2: fDateSort = fUsaDates = true; break;
    case 3: fFloatSort = fDateSort = true; break;
    default: break;
    }
}

bool HasNan(const std::vector<std::string> &aLines)
{
    if (!fFloatSort)
        return false;
    for (const std::string &str : aLines)
        if (str.size() > static_cast<size_t>(iColumn) && std::isnan(ReadFloat(str.c_str() + iColumn)))
            return true;
    return false;
}

std::string Describe()
{
    return "column " + std::to_string(iColumn) + " direction " + std::to_string(chDirection) +
           (fFloatSort ? " float" : "") + (fDateSort ? " date" : "") + (fUsaDates ? " usa" : "");
}

void CheckSameOutput(const std::string &strInput, bool fPipe, bool fSmall)
{
    std::vector<std::string> aLines = PlainLines(strInput, fPipe);
    std::string strFast = FastOutput(strInput, fPipe);
    std::vector<std::string> aSorted = PlainSort(aLines);
    if (!HasNan(aLines) || (fSmall && IsConsistent(aLines))) {
        ASSERT_EQ(strFast, Join(aSorted)) << Describe() << (fPipe ? " pipe" : " file")
                                          << " input " << testing::PrintToString(strInput);
    } else {
        // No defined order: still every kept line exactly once.
        std::vector<std::string> aOut;
        size_t off = 0, offLf;
        while ((offLf = strFast.find('\n', off)) != std::string::npos) {
            aOut.push_back(strFast.substr(off, offLf - off));
            off = offLf + 1;
        }
        std::sort(aOut.begin(), aOut.end());
        std::sort(aSorted.begin(), aSorted.end());
        ASSERT_EQ(aOut, aSorted) << Describe();
    }
}

TEST(FastPath, SmallInputsMatchThePlainSort)
{
    std::mt19937 rng(12345);
    for (int iCase = 0; iCase < 1500; iCase++) {
        RandomSettings(rng);
        CheckSameOutput(RandomInput(rng, rng() % 25), rng() % 2, true);
        if (HasFailure())
            break;
    }
    ResetSettings();
}

TEST(FastPath, ManyRunsMatchThePlainSort)
{
    std::mt19937 rng(777);
    for (int iCase = 0; iCase < 16; iCase++) {
        RandomSettings(rng);
        CheckSameOutput(RandomInput(rng, 2000 + rng() % 20000), rng() % 2, false);
        if (HasFailure())
            break;
    }
    ResetSettings();
}

TEST(FastPath, PiecesMergedApartMatchThePlainSort)
{
    // Enough lines for the output to be merged in several pieces at once.
    std::mt19937 rng(4242);
    for (int iCase = 0; iCase < 3; iCase++) {
        RandomSettings(rng);
        CheckSameOutput(RandomInput(rng, 70000 + rng() % 70000), rng() % 2, false);
        if (HasFailure())
            break;
    }
    ResetSettings();
}

TEST(FastPath, EqualLinesKeepInputOrder)
{
    // Many lines equal but for letter case: ties everywhere, across runs.
    std::string strInput;
    std::vector<std::string> aExpected;
    for (int i = 0; i < 80000; i++) {
        std::string str = i % 2 ? "Same Line " : "same line ";
        str += std::to_string(i % 7);
        strInput += str + "\n";
    }
    ResetSettings();
    for (signed char d : {1, -1}) {
        chDirection = d;
        std::vector<std::string> aLines = PlainLines(strInput, false);
        std::stable_sort(aLines.begin(), aLines.end(), [](const std::string &a, const std::string &b) {
            return CompareText(a.c_str(), b.c_str()) * chDirection < 0;
        });
        EXPECT_EQ(FastOutput(strInput, false), Join(aLines)) << "direction " << int(d);
    }
    ResetSettings();
}

} // namespace
