// Fuzz target: the line intake and the order.  The same bytes go through
// the reference (ReadLines, SortLines with CompareLines, WriteLines) and
// through the fast path (ReadLineBlock, WriteLineBlock), in any mode,
// column and direction, from a disk file or a pipe, in memory or, with a
// budget of 16 KB and the input's lines drawn at random to 256 KB, through
// the spill file in several segments merged in passes; both must write the
// same bytes.  Where a NaN leaves no consistent
// order, both must write the same lines, also when NaN lines meet spills.
//
// Input: byte 0 the settings (bit 0 reverse, bit 1 float, bit 2 date,
// bit 3 month-day-year, bit 4 pipe, bits 5 and 6 both spill), byte 1 the column
// (0xFF: one beyond any line), then the text.
#include "fastsort.h"

#include "crt.h"
#include "captured_output.h"
#include "process.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

/* A text stream reading strBytes: a memory file (disk rules) or a pipe
 * (stream rules; everything written before the reading starts). */
FILE *OpenInput(const std::string &strBytes, bool fPipe)
{
    int fd;
    if (fPipe) {
        int afd[2];
        if (pipe(afd) != 0)
            abort();
        fcntl(afd[1], F_SETPIPE_SZ, 1 << 20);
        if (write(afd[1], strBytes.data(), strBytes.size()) != static_cast<ssize_t>(strBytes.size()))
            abort();
        close(afd[1]);
        fd = afd[0];
    } else {
        fd = memfd_create("input", MFD_CLOEXEC);
        if (fd < 0 || write(fd, strBytes.data(), strBytes.size()) != static_cast<ssize_t>(strBytes.size()))
            abort();
        lseek(fd, 0, SEEK_SET);
    }
    FILE *pf = crt::OpenTextStream(fd, "r");
    if (pf == nullptr)
        abort();
    return pf;
}



} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* A closed pipe is an error, not the end; spills go to a directory of
     * the target's own. */
    signal(SIGPIPE, SIG_IGN);
    static testsupport::TempDir spills;
    setenv("TMPDIR", spills.path().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pb, size_t cb)
{
    if (cb < 2)
        return 0;
    ResetSettings();
    chDirection = pb[0] & 1 ? -1 : 1;
    fFloatSort = pb[0] & 2;
    fDateSort = pb[0] & 4;
    fUsaDates = fDateSort && (pb[0] & 8);
    bool fPipe = pb[0] & 16;
    bool fSpill = (pb[0] & 0x60) == 0x60;
    iColumn = pb[1] == 0xFF ? INT32_MAX : pb[1] % 16;
    std::string strText(reinterpret_cast<const char *>(pb + 2), cb - 2);
    const size_t cbSpillBudget = 16 << 10;
    if (fSpill && !strText.empty()) {
        /* The text's lines drawn at random (the draw seeded by the text)
         * to 16 times the budget: many spills, each of several runs merged
         * in pieces, and passes over the segments. */
        std::vector<std::string> astrLines;
        for (size_t off = 0; off <= strText.size();) {
            size_t offEnd = std::min(strText.find('\n', off), strText.size());
            astrLines.push_back(strText.substr(off, offEnd - off) + "\n");
            off = offEnd + 1;
        }
        std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>()(strText)));
        strText.clear();
        while (strText.size() < 16 * cbSpillBudget)
            strText += astrLines[rng() % astrLines.size()];
    }

    FILE *pf = OpenInput(strText, fPipe);
    ReadLines(nullptr, pf);
    fclose(pf);
    bool fNan = false;
    for (int32_t i = 0; i < cLines && fFloatSort; i++) {
        size_t cch = strlen(apszLines[i]);
        fNan |= cch > static_cast<size_t>(iColumn)
            && std::isnan(ReadFloat(apszLines[i] + iColumn, apszLines[i] + cch));
    }
    SortLines();
    std::string strReference = sorttest::Captured([](FILE *pfOut) { WriteLines(pfOut); });
    FreeLines();

    pf = OpenInput(strText, fPipe);
    LINEBLOCK block;
    ReadLineBlock(nullptr, pf, fSpill ? cbSpillBudget : size_t(1) << 30, &block);
    fclose(pf);
    std::string strFast = sorttest::Captured([&block](FILE *pfOut) { WriteLineBlock(&block, pfOut); });
    FreeLineBlock(&block);

    std::string strGot = fNan ? sorttest::SortedTextOf(strFast) : strFast;
    std::string strWanted = fNan ? sorttest::SortedTextOf(strReference) : strReference;
    if (strGot != strWanted) {
        size_t cbCommon = std::min(strGot.size(), strWanted.size());
        size_t off = static_cast<size_t>(std::mismatch(strGot.begin(), strGot.begin() + static_cast<long>(cbCommon),
                                                       strWanted.begin()).first - strGot.begin());
        fprintf(stderr, "sorter_order: the fast path wrote other %s than the reference, from byte %zu on "
                "(%zu bytes against %zu)\n", fNan ? "lines" : "bytes", off, strGot.size(), strWanted.size());
        abort();
    }
    return 0;
}
