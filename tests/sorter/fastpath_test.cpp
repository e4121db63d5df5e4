// The fast path held to the reference: the same input, read, sorted and
// written to a text stream once by ReadLines, SortLines and WriteLines and
// once by ReadLineBlock and WriteLineBlock, must give the same bytes; in memory and,
// with a tiny budget, through the spill file with many spills and merges of
// segments.  Inputs are generated to meet the hard cases: long common
// prefixes, letter case, NaN, blanks, lines too short for the column,
// Ctrl-Z, CR, NUL, lines around the 4095-byte limit.
#include "fastsort.h"

#include "crt.h"
#include "process.h"
#include "captured_output.h"
#include "same_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <sys/resource.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using sorttest::Captured;
using sorttest::SortedTextOf;
using testsupport::SameBytes;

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

// An environment variable set for a while, then as it was.
class ScopedEnv {
public:
    ScopedEnv(const char *pszName, const std::string &strValue) : strName(pszName)
    {
        const char *pszOld = getenv(pszName);
        fHad = pszOld != nullptr;
        strOld = fHad ? pszOld : "";
        setenv(pszName, strValue.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (fHad)
            setenv(strName.c_str(), strOld.c_str(), 1);
        else
            unsetenv(strName.c_str());
    }

private:
    std::string strName;
    std::string strOld;
    bool fHad;
};


// ------------------------------------------------------- the two sorts

struct ReferenceResult {
    std::vector<std::string> aLines;    // kept lines in input order
    std::string strOut;
};

ReferenceResult Reference(const std::string &strBytes, bool fPipe)
{
    Source src(strBytes, fPipe);
    ReadLines(nullptr, src.pf);
    ReferenceResult res;
    res.aLines.assign(apszLines, apszLines + cLines);
    SortLines();
    res.strOut = Captured([](FILE *pf) { WriteLines(pf); });
    FreeLines();
    return res;
}

struct FastResult {
    std::string strOut;
    size_t cSpills = 0;
    size_t cMergePasses = 0;
};

// The fast path with the given memory budget, its spill file in a
// directory of its own, which must be empty again afterwards.
FastResult Fast(const std::string &strBytes, bool fPipe, size_t cbBudget)
{
    testsupport::TempDir tmp;
    FastResult res;
    {
        Source src(strBytes, fPipe);
        ScopedEnv env("TMPDIR", tmp.path());
        LINEBLOCK block;
        ReadLineBlock(nullptr, src.pf, cbBudget, &block);
        res.strOut = Captured([&block](FILE *pf) { WriteLineBlock(&block, pf); });
        res.cSpills = block.cSpills;
        res.cMergePasses = block.cMergePasses;
        FreeLineBlock(&block);
    }
    DIR *pDir = opendir(tmp.path().c_str());
    int cEntries = 0;
    while (readdir(pDir) != nullptr)
        cEntries++;
    closedir(pDir);
    EXPECT_EQ(cEntries, 2) << "files left in the temporary directory";
    return res;
}

// The reference's comparison with ties by index is a strict order on these
// lines (it is not when NaN values meet numbers whose text orders otherwise).
bool IsConsistent(const std::vector<std::string> &aLines)
{
    size_t c = aLines.size();
    auto Less = [&](size_t i, size_t j) {
        const char *pszI = aLines[i].c_str(), *pszJ = aLines[j].c_str();
        int iCmp = CompareLines(&pszI, &pszJ);
        return iCmp != 0 ? iCmp < 0 : i < j;
    };
    for (size_t i = 0; i < c; i++)
        for (size_t j = 0; j < c; j++) {
            if (!Less(i, j))
                continue;
            for (size_t k = 0; k < c; k++)
                if (Less(j, k) && !Less(i, k))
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
    "5.3", "0.1.2", "1/2/3", "9.9.99999999999", "1.1.-5", "7.\t",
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
    if (rng() % 500 == 0)
        str = std::string(250 + rng() % 10, "09"[rng() % 2]) + str;    // around the long-record mark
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
        if (str.size() > static_cast<size_t>(iColumn)
            && std::isnan(ReadFloat(str.data() + iColumn, str.data() + str.size())))
            return true;
    return false;
}

std::string Describe(bool fPipe, size_t cbBudget)
{
    return "column " + std::to_string(iColumn) + " direction " + std::to_string(chDirection) +
           (fFloatSort ? " float" : "") + (fDateSort ? " date" : "") + (fUsaDates ? " usa" : "") +
           (fPipe ? " pipe" : " file") + " budget " + std::to_string(cbBudget);
}

// Runs both sorts on the input; returns the fast path's result.
FastResult CheckSameOutput(const std::string &strInput, bool fPipe, size_t cbBudget, bool fSmall)
{
    ReferenceResult ref = Reference(strInput, fPipe);
    FastResult fast = Fast(strInput, fPipe, cbBudget);
    if (!HasNan(ref.aLines) || (fSmall && IsConsistent(ref.aLines))) {
        EXPECT_TRUE(SameBytes(fast.strOut, ref.strOut))
            << Describe(fPipe, cbBudget) << " input " << testsupport::Excerpt(strInput, 400);
    } else {
        // No defined order: still every kept line exactly once.
        EXPECT_TRUE(SameBytes(SortedTextOf(fast.strOut), SortedTextOf(ref.strOut)))
            << Describe(fPipe, cbBudget);
    }
    return fast;
}

const size_t IN_MEMORY = size_t(1) << 32;

// ------------------------------------------------------------------ tests

TEST(FastPath, SmallInputsMatchTheReference)
{
    std::mt19937 rng(12345);
    for (int iCase = 0; iCase < 1500 && !HasFailure(); iCase++) {
        RandomSettings(rng);
        CheckSameOutput(RandomInput(rng, rng() % 25), rng() % 2, IN_MEMORY, true);
    }
    ResetSettings();
}

TEST(FastPath, ManyRunsAndPiecesMatchTheReference)
{
    // A budget of about 4 MB keeps these in memory in many runs, merged in
    // several pieces at once.  What the budget leaves for runs depends on
    // the number of sort threads (each holds a chunk and its records), so
    // the budget grows until a run of 1.5 times the input fits.
    std::mt19937 rng(777);
    for (int iCase = 0; iCase < 12 && !HasFailure(); iCase++) {
        RandomSettings(rng);
        std::string strInput = RandomInput(rng, 20000 + rng() % 60000);
        size_t cbBudget = 4 << 20;
        while (PlanMemory(cbBudget).cbRunRoom < strInput.size() / 2 * 3)
            cbBudget += 1 << 20;
        FastResult fast = CheckSameOutput(strInput, rng() % 2, cbBudget, false);
        EXPECT_EQ(fast.cSpills, 0u) << Describe(false, cbBudget);
    }
    ResetSettings();
}

TEST(FastPath, SpilledRunsMatchTheReference)
{
    // The smallest budget spills about every 150 KB and merges at most four
    // segments at once, so these inputs take many spills and, the larger
    // ones, passes that merge segments into fewer.
    std::mt19937 rng(2024);
    size_t cMergePasses = 0;
    for (int iCase = 0; iCase < 10 && !HasFailure(); iCase++) {
        RandomSettings(rng);
        bool fPipe = rng() % 2;
        std::string strInput = RandomInput(rng, 5000 + rng() % 60000);
        if (fPipe)      // a pipe's input would end at the first Ctrl-Z
            strInput.erase(std::remove(strInput.begin(), strInput.end(), '\x1a'), strInput.end());
        FastResult fast = CheckSameOutput(strInput, fPipe, MIN_BUDGET, false);
        if (strInput.size() > 600000) {
            EXPECT_GT(fast.cSpills, 4u) << Describe(fPipe, MIN_BUDGET);
        }
        cMergePasses += fast.cMergePasses;
    }
    EXPECT_GT(cMergePasses, 0u);
    ResetSettings();
}

TEST(FastPath, NanLinesMeetingSpillsMatchTheReference)
{
    // -F with NaN lines among numbers and words has no consistent order;
    // spilled at the smallest budgets, runs holding NaN lines must still be
    // merged whole into each segment: every line comes out exactly once.
    static const char *const apszWords[] = {"nan", "x", "5", "10", "9", "abc", "0", "inf"};
    std::mt19937 rng(17);
    std::string strInput;
    for (int i = 0; i < 60000; i++)
        strInput += std::string(apszWords[rng() % 8]) + " " + std::to_string(rng() % 1000) + "\n";
    ResetSettings();
    fFloatSort = true;
    for (bool fPipe : {false, true}) {
        for (size_t cbBudget : {size_t(16) << 10, MIN_BUDGET}) {
            ReferenceResult ref = Reference(strInput, fPipe);
            FastResult fast = Fast(strInput, fPipe, cbBudget);
            EXPECT_GT(fast.cSpills, 1u) << Describe(fPipe, cbBudget);
            EXPECT_TRUE(SameBytes(SortedTextOf(fast.strOut), SortedTextOf(ref.strOut)))
                << Describe(fPipe, cbBudget);
        }
    }
    ResetSettings();
}

// Numbers, words that read as 0 and NaN lines (one in uNanEvery), in float
// mode: no consistent order (5 < nan < x < 5, a NaN comparing as text).  A
// merge of its runs in pieces by key finds pieces that follow each other
// in every run when NaN lines are rare, and pieces that go backwards in
// some run when they are many.
std::string NanAmongNumbers(unsigned uNanEvery)
{
    std::mt19937 rng(31);
    std::string str;
    for (int i = 0; i < 200000; i++) {
        unsigned u = rng();
        str += u % uNanEvery == 0 ? "nan " : u % 10 == 1 ? "x " : std::to_string(rng() % 100000) + " ";
        str += std::to_string(i % 7) + "\n";
    }
    return str;
}

// The block's runs, or its segments once it spilled, merged whole, in one
// tournament, into a text stream.
std::string MergedWhole(const LINEBLOCK &block)
{
    return Captured([&block](FILE *pf) {
        OUTPUT out;
        InitLineOutput(&out, pf);
        if (block.cSegments > 0) {
            SEGRANGE aRange[MAX_FAN_IN];
            ASSERT_LE(block.cSegments, MAX_FAN_IN);
            for (size_t i = 0; i < block.cSegments; i++) {
                const SEGMENT &seg = block.aSegments[i];
                aRange[i] = SEGRANGE{seg.fd, seg.off, seg.cb, seg.cLines, true};
            }
            EXPECT_TRUE(MergeSegments(aRange, block.cSegments, 64 << 10, 1 << 20, false, &out));
            EXPECT_FALSE(out.fReadFailed || out.fWriteFailed);
            return;
        }
        MERGEWORKER worker = {};
        ASSERT_TRUE(MakeMergeWorker(&worker, block.cRuns, 1 << 20));
        for (size_t i = 0; i < block.cRuns; i++) {
            const RUN &run = block.aRuns[i];
            worker.aSource[i] = SOURCE{run.pch, run.pch + run.cb, run.cLines, REC{}, nullptr, false, nullptr};
            AdvanceSource(&worker.aSource[i]);
        }
        SINK sink = MakeSink(&out, worker.pchOut, worker.cbOut, 0, &out.fences, 0);
        EXPECT_TRUE(MergeSources(worker.aSource, block.cRuns, worker.aNode, &sink));
        FreeMergeWorker(&worker);
    });
}

// Two layers keep a NaN from cutting a merge into pieces by key: a block
// that holds a run with a NaN is unordered from then on (its runs, spilled
// or not, are merged whole), and pieces cannot go backwards in a run (each
// is found from the one before) nor in a segment (where one would, all is
// merged whole).  Each is seen here without the other.
TEST(FastPath, RunsWithANanAreMergedWhole)
{
    // The first layer: a budget of 4 MB or more (grown until the input fits
    // beside the threads' chunks) keeps the input in memory in many runs,
    // which would be merged in several pieces at once; the least
    // budget spills it into segments, whose last merge into the output (a
    // regular file) would go in pieces.  With few NaN lines (one in 1000 in
    // memory; one in 100 for the segments, whose coarser pieces differ
    // from the merge whole only with more) the pieces would not go
    // backwards, so the second layer would not step in, and the output
    // would differ.
    ResetSettings();
    fFloatSort = true;
    struct {
        size_t cbBudget;
        unsigned uNanEvery;
    } aCases[] = {{4 << 20, 1000}, {MIN_BUDGET, 100}};
    for (const auto &c : aCases) {
        size_t cbBudget = c.cbBudget;
        std::string strInput = NanAmongNumbers(c.uNanEvery);
        while (cbBudget > MIN_BUDGET && PlanMemory(cbBudget).cbRunRoom < strInput.size() / 2 * 3)
            cbBudget += 1 << 20;
        testsupport::TempDir tmp;
        ScopedEnv env("TMPDIR", tmp.path());
        Source src(strInput, false);
        LINEBLOCK block;
        ReadLineBlock(nullptr, src.pf, cbBudget, &block);
        if (cbBudget == MIN_BUDGET) {
            ASSERT_GT(block.cSegments, 1u);
        } else {
            ASSERT_EQ(block.cSegments, 0u);
            ASSERT_GT(block.cRuns, 8u);
        }
        std::string strWhole = MergedWhole(block);
        std::string strOut = Captured([&block](FILE *pf) { WriteLineBlock(&block, pf); });
        EXPECT_TRUE(SameBytes(strOut, strWhole)) << "budget " << cbBudget;
        FreeLineBlock(&block);
    }
    ResetSettings();
}

TEST(FastPath, PiecesGoingBackwardsAreMergedWhole)
{
    // The second layer: the block read as it is, then taken for ordered
    // (as if a NaN had been missed), so its runs in memory (a budget of
    // 4 MB or more, grown until the input fits), and the spilled segments
    // at the least budget, are cut into pieces by key.  A run's pieces are
    // found each from where the one before began, so they cannot go
    // backwards; where a segment's piece would begin before the last one,
    // all is merged as one piece.  Every line comes out once (pieces that
    // went backwards would be merged with negative sizes).
    std::string strInput = NanAmongNumbers(7);
    ResetSettings();
    fFloatSort = true;
    std::string strWanted = SortedTextOf(Reference(strInput, false).strOut);
    size_t cbInMemory = 4 << 20;
    while (PlanMemory(cbInMemory).cbRunRoom < strInput.size() / 2 * 3)
        cbInMemory += 1 << 20;
    for (size_t cbBudget : {cbInMemory, MIN_BUDGET}) {
        testsupport::TempDir tmp;
        ScopedEnv env("TMPDIR", tmp.path());
        Source src(strInput, false);
        LINEBLOCK block;
        ReadLineBlock(nullptr, src.pf, cbBudget, &block);
        if (cbBudget == MIN_BUDGET)
            ASSERT_GT(block.cSegments, 1u);
        else
            ASSERT_EQ(block.cSegments, 0u);
        block.fUnordered = false;
        std::string strOut = Captured([&block](FILE *pf) { WriteLineBlock(&block, pf); });
        EXPECT_TRUE(SameBytes(SortedTextOf(strOut), strWanted)) << "budget " << cbBudget;
        FreeLineBlock(&block);
    }
    ResetSettings();
}

TEST(FastPath, EqualLinesKeepInputOrder)
{
    // Lines equal but for letter case: ties everywhere, across chunks, runs
    // and segments.
    std::string strInput;
    for (int i = 0; i < 80000; i++) {
        std::string str = i % 2 ? "Same Line " : "same line ";
        str += std::to_string(i % 7) + (i % 3 ? "" : "X") + "\n";
        strInput += str;
    }
    ResetSettings();
    for (signed char d : {1, -1}) {
        chDirection = d;
        std::string strExpected = Reference(strInput, false).strOut;
        for (size_t cbBudget : {IN_MEMORY, MIN_BUDGET}) {
            FastResult fast = Fast(strInput, false, cbBudget);
            EXPECT_TRUE(SameBytes(fast.strOut, strExpected)) << "direction " << int(d) << " budget " << cbBudget;
        }
    }
    ResetSettings();
}

TEST(FastPath, EmptyInputWritesNothing)
{
    ResetSettings();
    for (const char *psz : {"", "\n\r\n\n", "\t\n\x01\n"}) {
        for (size_t cbBudget : {IN_MEMORY, MIN_BUDGET}) {
            FastResult fast = Fast(psz, true, cbBudget);
            EXPECT_EQ(fast.strOut, "");
            EXPECT_EQ(fast.cSpills, 0u);
        }
    }
}

// A closed pipe or a full disk: the first failed write ends the output,
// whether the runs are merged in pieces at once or come from the spill
// file; nothing more is tried.
ssize_t FailWrite(void *pv, const char *, size_t)
{
    ++*static_cast<int *>(pv);
    errno = EPIPE;
    return -1;
}

// A stream whose every write fails, counting the tries in *pcWrites.
FILE *OpenFailingStream(int *pcWrites)
{
    cookie_io_functions_t io = {nullptr, FailWrite, nullptr, nullptr};
    FILE *pf = fopencookie(pcWrites, "w", io);
    setvbuf(pf, nullptr, _IONBF, 0);
    return pf;
}

TEST(FastPath, StopsWritingAtTheFirstFailure)
{
    // The C library may try a failed write more than once: count what one
    // failed write of a large block costs.
    int cWritesOfOne = 0;
    FILE *pfOne = OpenFailingStream(&cWritesOfOne);
    std::string strBlock(1 << 20, 'x');
    fwrite(strBlock.data(), 1, strBlock.size(), pfOne);
    fclose(pfOne);

    std::string strInput;
    for (int i = 0; i < 200000; i++)
        strInput += "line " + std::to_string(i * 7919 % 200000) + "\n";
    ResetSettings();
    for (size_t cbBudget : {IN_MEMORY, MIN_BUDGET}) {
        testsupport::TempDir tmp;
        ScopedEnv env("TMPDIR", tmp.path());
        Source src(strInput, false);
        LINEBLOCK block;
        ReadLineBlock(nullptr, src.pf, cbBudget, &block);
        int cWrites = 0;
        FILE *pf = OpenFailingStream(&cWrites);
        WriteLineBlock(&block, pf);
        fclose(pf);
        EXPECT_EQ(cWrites, cWritesOfOne) << "budget " << cbBudget << ", spills " << block.cSpills;
        FreeLineBlock(&block);
    }
}

// ------------------------------------------------------------ the budget

TEST(MemoryBudget, SizesAsWritten)
{
    const uint64_t cbPhysical = uint64_t(8) << 30;
    struct { const char *psz; bool fValid; uint64_t cb; } aCases[] = {
        {"200M", true, 200ull << 20}, {"2G", true, 2ull << 30}, {"512k", true, 512ull << 10},
        {"1t", true, 1ull << 40}, {"1048576", true, 1048576}, {"25%", true, 2ull << 30},
        {"100%", true, cbPhysical}, {"0", false, 0}, {"", false, 0}, {"M", false, 0},
        {"2GB", false, 0}, {" 2G", false, 0}, {"2.5G", false, 0}, {"-1G", false, 0},
        {"101%", false, 0}, {"99999999999999999999", false, 0}, {"20000000000T", false, 0},
    };
    for (const auto &c : aCases) {
        uint64_t cb = 0;
        EXPECT_EQ(ReadMemorySize(c.psz, cbPhysical, &cb), c.fValid) << c.psz;
        if (c.fValid) {
            EXPECT_EQ(cb, c.cb) << c.psz;
        }
    }
}

// No address-space or data limit is set on this process.
bool NoMemoryLimits()
{
    struct rlimit rlSpace, rlData;
    return getrlimit(RLIMIT_AS, &rlSpace) == 0 && rlSpace.rlim_cur == RLIM_INFINITY
        && getrlimit(RLIMIT_DATA, &rlData) == 0 && rlData.rlim_cur == RLIM_INFINITY;
}

TEST(MemoryBudget, DefaultIsHalfThePhysicalMemory)
{
    if (!NoMemoryLimits())
        GTEST_SKIP() << "a memory limit is set on the tests: the budget follows it";
    uint64_t cbPhysical = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
    EXPECT_EQ(ChooseMemoryBudget(nullptr), cbPhysical / 2);
    // A setting that does not read as a size is no setting.
    for (const char *psz : {"lots", "0", "2.5G", "-1M", "200%", "1M "})
        EXPECT_EQ(ChooseMemoryBudget(psz), cbPhysical / 2) << psz;
}

TEST(MemoryBudget, LimitsLowerTheBudget)
{
    EXPECT_EQ(ChooseMemoryBudget("300M"), size_t(300) << 20);
    EXPECT_EQ(ChooseMemoryBudget("1k"), MIN_BUDGET);

    // Under an address-space limit the budget is what the limit leaves,
    // whatever was asked for.
    struct rlimit rlOld;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &rlOld), 0);
    if (rlOld.rlim_cur != RLIM_INFINITY)
        GTEST_SKIP() << "an address-space limit is set already";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer reserves more address space than any limit";
#else
    for (int iResource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit rlWas;
        ASSERT_EQ(getrlimit(iResource, &rlWas), 0);
        if (rlWas.rlim_cur != RLIM_INFINITY)
            continue;
        struct rlimit rl = {rlim_t(1) << 40, rlWas.rlim_max};
        ASSERT_EQ(setrlimit(iResource, &rl), 0);
        size_t cbUnder = ChooseMemoryBudget("2T");
        setrlimit(iResource, &rlWas);
        const char *pszLimit = iResource == RLIMIT_AS ? "address space" : "data";
        EXPECT_LT(cbUnder, size_t(1) << 40) << pszLimit;
        EXPECT_GT(cbUnder, size_t(1) << 39) << pszLimit;
    }
#endif
}

} // namespace
