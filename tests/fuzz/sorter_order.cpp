// Fuzz target: the line intake and the order.  The same bytes go through
// the reference (ReadLines, SortLines with CompareLines, WriteLines) and
// through the fast path (ReadLineBlock, WriteLineBlock), in any mode,
// column and direction, from a disk file or a pipe, in memory or through
// the spill files: with a budget of 16 KB and the input's lines drawn at
// random to 256 KB, in many segments merged in passes; with a budget of
// 1 MB and lines drawn to 6 MB, in segments each spilled from runs merged
// in pieces, taken by the last merge as they are.  Both must write the same
// bytes.  The output is a memory file, a regular file, so a spilled sort's
// last merge runs in pieces written at their places.  Drawn lines are
// stretched, some to tens of KB and a few to MBs, so that lines of 255
// bytes and more (records of another form) and of more than 4095 (cut into
// pieces) meet every merge.  Where a NaN leaves no consistent order, both
// must write the same lines, also when NaN lines meet spills.
//
// Input: byte 0 the settings (bit 0 reverse, bit 1 float, bit 2 date,
// bit 3 month-day-year, bit 4 pipe, bits 5 and 6 both spill, bit 7 with
// them the 1 MB budget), byte 1 the column (0xFF: one beyond any line),
// then the text.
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
#include <unistd.h>
#include <vector>

namespace {

/* A text stream reading what feed delivers (a nameless disk file: disk
 * rules; a pipe fed by a thread: stream rules, with inputs of any size). */
FILE *OpenInput(const testsupport::Feed &feed)
{
    FILE *pf = crt::OpenTextStream(fcntl(feed.fd(), F_DUPFD_CLOEXEC, 0), "r");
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
    bool fLargeSpill = fSpill && (pb[0] & 0x80);
    const size_t cbSpillBudget = fLargeSpill ? 1 << 20 : 16 << 10;
    const size_t cbSpillText = fLargeSpill ? 6 << 20 : 16 * cbSpillBudget;
    if (fSpill && !strText.empty()) {
        /* The text's lines drawn at random (the draw seeded by the text)
         * to 16 times the small budget: many spills, each of several runs
         * merged in pieces, and passes over the segments; or to 6 times the
         * large one: a few spills of many pieces each, and no pass. */
        std::vector<std::string> astrLines;
        for (size_t off = 0; off <= strText.size();) {
            size_t offEnd = std::min(strText.find('\n', off), strText.size());
            astrLines.push_back(strText.substr(off, offEnd - off) + "\n");
            off = offEnd + 1;
        }
        std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>()(strText)));
        strText.clear();
        size_t cHuge = 0;
        while (strText.size() < cbSpillText) {
            const std::string &strLine = astrLines[rng() % astrLines.size()];
            unsigned uStretch = rng() % 64;
            if (uStretch >= 8 || strLine.size() < 2) {
                strText += strLine;
                continue;
            }
            /* The line's text repeated to a length of up to 40 KB, or now
             * and then (twice at most) up to 3 MB. */
            size_t cchWanted = uStretch == 0 && cHuge < 2 ? (cHuge++, 1 + rng() % (3 << 20)) : 1 + rng() % 40000;
            std::string strBody = strLine.substr(0, strLine.size() - 1);
            std::string strLong;
            strLong.reserve(cchWanted + strBody.size());
            while (strLong.size() < cchWanted)
                strLong += strBody;
            strText += strLong + "\n";
        }
    }

    testsupport::Feed::Kind kind = fPipe ? testsupport::Feed::Stream : testsupport::Feed::Disk;
    {
        testsupport::Feed feed(strText, kind);
        FILE *pf = OpenInput(feed);
        ReadLines(nullptr, pf);
        fclose(pf);
    }
    bool fNan = false;
    for (int32_t i = 0; i < cLines && fFloatSort; i++) {
        size_t cch = strlen(apszLines[i]);
        fNan |= cch > static_cast<size_t>(iColumn)
            && std::isnan(ReadFloat(apszLines[i] + iColumn, apszLines[i] + cch));
    }
    SortLines();
    std::string strReference = sorttest::Captured([](FILE *pfOut) { WriteLines(pfOut); });
    FreeLines();

    LINEBLOCK block;
    {
        testsupport::Feed feed(strText, kind);
        FILE *pf = OpenInput(feed);
        ReadLineBlock(nullptr, pf, fSpill ? cbSpillBudget : size_t(1) << 30, &block);
        fclose(pf);
    }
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
