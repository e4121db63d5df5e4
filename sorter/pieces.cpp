/*
 * pieces.cpp - the runs in memory merged in pieces on all cores: lines
 * sampled from the runs divide the order into pieces, each piece is found
 * in every run by a search over the run's fences from where the piece
 * before began, and the pieces are merged at once (merge.cpp's tournament, one per worker).  Pieces of
 * output are written in turn, pieces of a spill each at its own place in
 * the file.  A NaN leaves no consistent order to divide by; the runs are
 * then merged as one piece.
 */
#include "fastsort.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

const size_t MAX_PARTS = 1024;              /* pieces of the output merged apart */
const size_t PART_BYTES_MAX = 1 << 20;      /* bytes of records per piece, about: */
const size_t PART_BYTES_MIN = 4 << 10;      /* a 64th of the budget and PARTS_PER_THREAD */
const size_t PARTS_PER_THREAD = 8;          /* ... per thread of the runs, within these */

/* ------------------------------------------------------------- splitting */

/* Where a piece begins within a run: line index and offset of its record. */
struct SPLIT {
    uint32_t i;
    uint32_t off;
};

} // namespace

SPLITTER SplitterOf(const char *pRecord, size_t iRun, size_t iLine)
{
    size_t cch;
    const char *pLine = ReadRecord(pRecord, &cch);
    return SPLITTER{MakeRec(pLine, cch, 0), pLine, iRun, iLine};
}

bool SplitterBefore(const SPLITTER &a, const SPLITTER &b)
{
    int iCmp = CompareRecs(a.rec, a.pLine, b.rec, b.pLine);
    if (iCmp != 0)
        return iCmp < 0;
    return a.iRun != b.iRun ? a.iRun < b.iRun : a.iLine < b.iLine;
}

namespace {

/* The line of the record at pRecord (index iLine of run iRun) goes out
 * before the splitter. */
bool LineBefore(const char *pRecord, size_t iRun, size_t iLine, const SPLITTER &spl)
{
    return SplitterBefore(SplitterOf(pRecord, iRun, iLine), spl);
}

/* How many of a run's fences (FENCE_STEP lines apart) hold lines that go
 * out before spl, iFrom at least (where the piece before began): looked
 * for forwards from there in steps that double, then halving.  In a
 * consistent order the answer is that of a search over all the fences;
 * in another (NaN lines) it is one that does not go backwards. */
size_t CountFencesBefore(const RUN &run, size_t iRun, const SPLITTER &spl, size_t iFrom)
{
    size_t cFences = (run.cLines + FENCE_STEP - 1) / FENCE_STEP;
    auto FenceBefore = [&](size_t i) { return LineBefore(run.pch + run.aoffFence[i], iRun, i * FENCE_STEP, spl); };
    size_t iLow = iFrom, iHigh = cFences;   /* the answer lies in [iLow, iHigh] */
    for (size_t cStep = 1; iLow < iHigh; cStep *= 2) {
        size_t i = std::min(iLow + cStep - 1, cFences - 1);
        if (!FenceBefore(i)) {
            iHigh = i;
            break;
        }
        iLow = i + 1;
    }
    while (iLow < iHigh) {
        size_t iMid = (iLow + iHigh) / 2;
        if (FenceBefore(iMid))
            iLow = iMid + 1;
        else
            iHigh = iMid;
    }
    return iLow;
}

/* The first line of a run that does not go out before spl, iLow of the
 * run's fences holding lines before it; not before splFrom, where the
 * piece before began. */
SPLIT FindSplit(const RUN &run, size_t iRun, const SPLITTER &spl, size_t iLow, SPLIT splFrom)
{
    if (iLow == 0)
        return splFrom;
    size_t i = (iLow - 1) * FENCE_STEP;
    size_t off = run.aoffFence[iLow - 1];
    do {
        size_t cch;
        ReadRecord(run.pch + off, &cch);
        off += RecordSize(cch);
        i++;
    } while (i < run.cLines && i % FENCE_STEP != 0 && LineBefore(run.pch + off, iRun, i, spl));
    if (off < splFrom.off)
        return splFrom;
    return SPLIT{static_cast<uint32_t>(i), static_cast<uint32_t>(off)};
}

/* Lines that divide the order into cParts pieces of about equal size: the
 * fences of all runs, sampled and ordered, at equal steps.  False without
 * memory. */
bool ChooseSplitters(const LINEBLOCK *pBlock, SPLITTER *aSplitter, size_t cParts)
{
    /* About 64 samples for each piece are plenty: every cStride-th fence,
     * starting at a different place in each run, so that the samples spread
     * over all of the order (sorted runs of random lines look alike); every
     * run gives one at least. */
    size_t cFences = 0;
    for (size_t iRun = 0; iRun < pBlock->cRuns; iRun++)
        cFences += (pBlock->aRuns[iRun].cLines + FENCE_STEP - 1) / FENCE_STEP;
    size_t cStride = cFences / (64 * cParts) + 1;
    SPLITTER *aSample = static_cast<SPLITTER *>(malloc((cFences / cStride + pBlock->cRuns) * sizeof(SPLITTER)));
    if (aSample == nullptr)
        return false;
    size_t cSamples = 0;
    for (size_t iRun = 0; iRun < pBlock->cRuns; iRun++) {
        const RUN &run = pBlock->aRuns[iRun];
        size_t cRunFences = (run.cLines + FENCE_STEP - 1) / FENCE_STEP;
        size_t iFirst = (iRun * 7 + cStride / 2) % cStride;
        if (iFirst >= cRunFences)
            iFirst = cRunFences - 1;
        for (size_t i = iFirst; i < cRunFences; i += cStride)
            aSample[cSamples++] = SplitterOf(run.pch + run.aoffFence[i], iRun, i * FENCE_STEP);
    }
    std::sort(aSample, aSample + cSamples, SplitterBefore);
    for (size_t iPart = 1; iPart < cParts; iPart++)
        aSplitter[iPart] = aSample[iPart * cSamples / cParts];
    free(aSample);
    return true;
}

/* ------------------------------------------------------------- MergeRuns */

/* The pieces of one merge of runs and what its workers share. */
struct MERGEJOB {
    const LINEBLOCK *pBlock;
    OUTPUT *pOut;
    size_t cParts;
    SPLITTER aSplitter[MAX_PARTS];  /* [i] begins piece i (from 1) */
    SPLIT *aSplit;                  /* row i: where piece i begins in each run */
    uint64_t aoffPart[MAX_PARTS + 1];   /* where each piece's records go */
    std::atomic<size_t> iNextRun;
    std::atomic<size_t> iNextPart;
    TURNS turns;
    FENCES aFences[MAX_PARTS];      /* records: each piece's fences */
    uint64_t acLong[MAX_PARTS];     /* records: each piece's long lines */
};

/* Merges piece iPart of the runs with pWorker's means. */
bool MergePart(MERGEJOB *pJob, MERGEWORKER *pWorker, size_t iPart)
{
    const LINEBLOCK *pBlock = pJob->pBlock;
    size_t cRuns = pBlock->cRuns;
    for (size_t iRun = 0; iRun < cRuns; iRun++) {
        const RUN &run = pBlock->aRuns[iRun];
        SPLIT splBegin = pJob->aSplit[iPart * cRuns + iRun];
        SPLIT splEnd = pJob->aSplit[(iPart + 1) * cRuns + iRun];
        SOURCE *pSource = &pWorker->aSource[iRun];
        *pSource = SOURCE{run.pch + splBegin.off, run.pch + splEnd.off, splEnd.i - splBegin.i,
                          REC{}, nullptr, false, nullptr};
        AdvanceSource(pSource);
    }
    uint64_t iLine = 0;
    for (size_t iRun = 0; iRun < cRuns; iRun++)
        iLine += pJob->aSplit[iPart * cRuns + iRun].i;
    SINK sink = MakeSink(pJob->pOut, pWorker->pchOut, pWorker->cbOut, pJob->pOut->off + pJob->aoffPart[iPart],
                         &pJob->aFences[iPart], iLine);
    sink.pTurns = pJob->pOut->pf != nullptr && pJob->cParts > 1 ? &pJob->turns : nullptr;
    sink.iPart = iPart;
    bool fDone = MergeSources(pWorker->aSource, cRuns, pWorker->aNode, &sink);
    pJob->acLong[iPart] = sink.cLong;
    PassTurn(&sink);
    return fDone;
}

} // namespace

bool MergeRuns(const LINEBLOCK *pBlock, OUTPUT *pOut)
{
    size_t cRuns = pBlock->cRuns;
    if (cRuns == 0)
        return true;
    MEMPLAN plan = PlanMemory(pBlock->cbBudget);
    int cThreads = PrepareThreads();
    /* Pieces small enough to even out among the threads and to be merged
     * whole into a worker's buffer, which the budget bounds. */
    size_t cbPerPart = std::min(pBlock->cbBudget / 64, pBlock->cbRuns / (PARTS_PER_THREAD * cThreads));
    cbPerPart = std::clamp(cbPerPart, PART_BYTES_MIN, PART_BYTES_MAX);
    size_t cParts = cThreads > 1 && !pBlock->fUnordered ? pBlock->cbRuns / cbPerPart : 1;
    cParts = std::clamp(cParts, size_t(1), MAX_PARTS);

    MERGEJOB *pJob = new (std::nothrow) MERGEJOB{};
    if (pJob == nullptr)
        return false;
    pJob->pBlock = pBlock;
    pJob->pOut = pOut;
    pJob->cParts = cParts;
    pJob->aSplit = static_cast<SPLIT *>(malloc((cParts + 1) * cRuns * sizeof(SPLIT)));
    if (pJob->aSplit == nullptr || (cParts > 1 && !ChooseSplitters(pBlock, pJob->aSplitter, cParts))) {
        free(pJob->aSplit);
        delete pJob;
        return false;
    }
    for (size_t iRun = 0; iRun < cRuns; iRun++) {
        const RUN &run = pBlock->aRuns[iRun];
        pJob->aSplit[iRun] = SPLIT{0, 0};
        pJob->aSplit[cParts * cRuns + iRun] =
            SPLIT{static_cast<uint32_t>(run.cLines), static_cast<uint32_t>(run.cb)};
    }
    /* Each run's places, piece by piece: the splitters are in order, so
     * each search starts where the piece before began, and no piece begins
     * before the one before it whatever the order (should a NaN have been
     * missed, every line is still merged once). */
    pJob->iNextRun = 0;
    pJob->iNextPart = 0;
    if (cParts > 1)
        RunOnThreads(cThreads, [pJob](int) {
            size_t cRuns = pJob->pBlock->cRuns;
            for (size_t iRun; (iRun = pJob->iNextRun.fetch_add(1)) < cRuns;) {
                const RUN &run = pJob->pBlock->aRuns[iRun];
                size_t iFence = 0;
                for (size_t iPart = 1; iPart < pJob->cParts; iPart++) {
                    iFence = CountFencesBefore(run, iRun, pJob->aSplitter[iPart], iFence);
                    pJob->aSplit[iPart * cRuns + iRun] = FindSplit(run, iRun, pJob->aSplitter[iPart], iFence,
                                                                   pJob->aSplit[(iPart - 1) * cRuns + iRun]);
                }
            }
        });

    /* Each piece's records: they keep their bytes in the spill file, and
     * as lines they are at most one byte longer each. */
    size_t cbPartMax = 0;
    pJob->aoffPart[0] = 0;
    for (size_t iPart = 0; iPart < cParts; iPart++) {
        size_t cbPart = 0;
        for (size_t iRun = 0; iRun < cRuns; iRun++)
            cbPart += pJob->aSplit[(iPart + 1) * cRuns + iRun].off - pJob->aSplit[iPart * cRuns + iRun].off;
        pJob->aoffPart[iPart + 1] = pJob->aoffPart[iPart] + cbPart;
        cbPartMax = std::max(cbPartMax, cbPart);
    }

    /* All the memory is had before anything is written. */
    size_t cbOut = std::clamp(cbPartMax + cbPartMax / 2 + RECORD_MAX, RECORD_MAX + 2,
                              std::max(plan.cbOutBuf, RECORD_MAX + 2));
    MERGEWORKER aWorker[MAX_THREADS];
    size_t cWorkers = 0;
    while (cWorkers < static_cast<size_t>(cThreads) && cWorkers < cParts
           && MakeMergeWorker(&aWorker[cWorkers], cRuns, cbOut))
        cWorkers++;
    bool fMemory = cWorkers > 0;
    if (fMemory)
        RunOnThreads(static_cast<int>(cWorkers), [pJob, &aWorker](int i) {
            for (size_t iPart; (iPart = pJob->iNextPart.fetch_add(1)) < pJob->cParts;)
                if (!MergePart(pJob, &aWorker[i], iPart))
                    break;      /* no point in merging what cannot be written */
        });
    for (size_t i = 0; i < cWorkers; i++)
        FreeMergeWorker(&aWorker[i]);
    /* The pieces' fences, in order, are the segment's.  A piece's sink
     * starts its line count at the piece's first line (the splits give it)
     * but its count of long lines at 0 (nothing tells it ahead): each
     * fence's count is raised by the long lines of the pieces before it,
     * so that it counts from the segment's start, as the offsets of the
     * output's pieces computed from it require. */
    uint64_t cLongBefore = 0;
    for (size_t iPart = 0; iPart < cParts; iPart++) {
        for (size_t i = 0; i < pJob->aFences[iPart].c; i++) {
            SEGFENCE fence = pJob->aFences[iPart].a[i];
            fence.cLong += cLongBefore;
            if (!AddFence(&pOut->fences, fence))
                pOut->fWriteFailed = true;
        }
        cLongBefore += pJob->acLong[iPart];
        FreeFences(&pJob->aFences[iPart]);
    }
    pOut->cLong += cLongBefore;
    free(pJob->aSplit);
    delete pJob;
    return fMemory;
}
