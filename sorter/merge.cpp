/*
 * merge.cpp - merging and output: sorted sources merged in a tournament,
 * into the output as lines or into the spill file as records.
 *
 * A source is a run in memory, or a segment of the spill file read through
 * a buffer.  The tournament keeps, for each match, the key and group of the
 * source that lost there, so that most matches are decided without looking
 * at the lines; of two equal lines the one from the earlier source wins, and
 * sources are always in input order.
 *
 * Runs in memory are merged in pieces on all cores: lines sampled from the
 * runs divide the order into pieces, each piece is found in every run by a
 * binary search over the run's fences, and the pieces are merged at once.
 * Pieces of output are written in turn, pieces of a spill each at its own
 * place in the file.  A NaN leaves no consistent order to divide by; the
 * runs are then merged as one piece.  Output is streamed through a buffer
 * of bounded size in every case.
 */
#include "fastsort.h"

#include "crt.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unistd.h>

namespace {

const size_t MAX_PARTS = 1024;              /* pieces of the output merged apart */
const size_t PART_BYTES_MAX = 512 << 10;    /* bytes of records per piece, about: */
const size_t PART_BYTES_MIN = 4 << 10;      /* a 64th of the budget within these */

/* -------------------------------------------------------------- sources */

/* Reads a segment of the spill file a buffer at a time, giving the file
 * system back the space of what it has read. */
struct SEGREADER {
    int fd;
    uint64_t off;               /* the next byte to read */
    uint64_t cbLeft;            /* bytes of the segment not yet read */
    char *pchBuf;               /* cbBuf bytes and TEXT_PAD more */
    size_t cbBuf;
    uint64_t offKept;           /* the file's space from here on is kept */
    bool fSegmentEnd;           /* the range ends where its segment does */
    bool fRelease;              /* give the space of what is read back */
};

/* A sorted sequence of records being merged, and its head line. */
struct SOURCE {
    const char *pch;            /* the record after the head */
    const char *pchEnd;         /* end of the records at hand */
    uint64_t cLeft;             /* records after the head */
    REC rec;                    /* the head line's key */
    const char *pLine;          /* the head line */
    bool fDone;                 /* no head: the source is used up */
    SEGREADER *pReader;         /* where more records come from, or null */
};

/* Moves what is left of the buffer to its start and reads on; false when
 * the read fails or the segment ends inside a record. */
bool RefillSource(SOURCE *pSource)
{
    SEGREADER *pReader = pSource->pReader;
    size_t cbKeep = static_cast<size_t>(pSource->pchEnd - pSource->pch);
    memmove(pReader->pchBuf, pSource->pch, cbKeep);
    size_t cbWant = pReader->cbBuf - cbKeep;
    if (cbWant > pReader->cbLeft)
        cbWant = static_cast<size_t>(pReader->cbLeft);
    size_t cbDone = 0;
    while (cbDone < cbWant) {
        ssize_t cb = pread(pReader->fd, pReader->pchBuf + cbKeep + cbDone, cbWant - cbDone,
                           static_cast<off_t>(pReader->off + cbDone));
        if (cb < 0 && errno == EINTR)
            continue;
        if (cb <= 0)
            return false;
        cbDone += static_cast<size_t>(cb);
    }
    pReader->off += cbWant;
    pReader->cbLeft -= cbWant;
    /* What is read is not read again: its whole pages go back (the last
     * page of the segment is its own); at the end of a range within a
     * segment, exactly its bytes (the next range's are still wanted). */
    uint64_t offRead = pReader->off & ~(SEGMENT_ALIGN - 1);
    if (pReader->cbLeft == 0)
        offRead = pReader->fSegmentEnd ? (pReader->off + SEGMENT_ALIGN - 1) & ~(SEGMENT_ALIGN - 1) : pReader->off;
    if (pReader->fRelease && offRead > pReader->offKept) {
        ReleaseSpace(pReader->fd, pReader->offKept, offRead - pReader->offKept);
        pReader->offKept = offRead;
    }
    pSource->pch = pReader->pchBuf;
    pSource->pchEnd = pReader->pchBuf + cbKeep + cbWant;
    return RecordAtHand(pSource->pch, pSource->pchEnd);
}

/* Makes the next record the head; false when it cannot be read. */
bool AdvanceSource(SOURCE *pSource)
{
    if (pSource->cLeft == 0) {
        pSource->fDone = true;
        return true;
    }
    if (pSource->pReader != nullptr && !RecordAtHand(pSource->pch, pSource->pchEnd)
        && !RefillSource(pSource))
        return false;
    size_t cch;
    pSource->pLine = ReadRecord(pSource->pch, &cch);
    pSource->rec = MakeRec(pSource->pLine, cch, 0);
    pSource->pch = pSource->pLine + cch;
    pSource->cLeft--;
    /* The next line of this source is wanted only after many of the
     * others: have it fetched meanwhile. */
    __builtin_prefetch(pSource->pch);
    __builtin_prefetch(pSource->pch + 64);
    return true;
}

/* ----------------------------------------------------------------- sinks */

/* Whose turn it is to write, for pieces of output merged at once. */
struct TURNS {
    std::mutex mutex;
    std::condition_variable cond;
    size_t iPart = 0;
};

/* Where a merge puts its lines: a buffer, flushed as lines to the output
 * stream (in turn) or as records into the spill file (at off).  Lines are
 * put in the stream's output form, with its line end, so that a full
 * buffer goes out in one write. */
struct SINK {
    OUTPUT *pOut;
    char *pchBuf;
    size_t cbBuf;
    size_t cb;
    uint64_t off;
    TURNS *pTurns;
    size_t iPart;
    /* Records: the fences of what is written, the next at offFence or
     * past it; the lines before, and the long ones among them. */
    FENCES *pFences;
    uint64_t offFence;
    uint64_t iLine;
    uint64_t cLong;
};

/* A sink for pOut at off (pFences: where records note their fences; iLine
 * lines come before off in the segment). */
SINK MakeSink(OUTPUT *pOut, char *pchBuf, size_t cbBuf, uint64_t off, FENCES *pFences, uint64_t iLine)
{
    /* Fences lie every SEG_FENCE_BYTES from the segment's start, pOut->off. */
    uint64_t offFence = pOut->off + (off - pOut->off + SEG_FENCE_BYTES - 1) / SEG_FENCE_BYTES * SEG_FENCE_BYTES;
    return SINK{pOut, pchBuf, cbBuf, 0, off, nullptr, 0, pFences, offFence, iLine, 0};
}

bool FlushSink(SINK *pSink)
{
    OUTPUT *pOut = pSink->pOut;
    if (pSink->cb > 0 && pOut->pf != nullptr) {
        if (pSink->pTurns != nullptr) {
            std::unique_lock<std::mutex> lock(pSink->pTurns->mutex);
            pSink->pTurns->cond.wait(lock, [pSink] { return pSink->pTurns->iPart == pSink->iPart; });
        }
        if (!pOut->fWriteFailed && !crt::WriteEncoded(pOut->pf, pSink->pchBuf, pSink->cb)) {
            pOut->errWrite = errno;
            pOut->fWriteFailed = true;      /* a closed pipe, a full disk: the rest would go nowhere */
        }
    } else if (pSink->cb > 0) {
        size_t cbDone = 0;
        while (cbDone < pSink->cb && !pOut->fWriteFailed) {
            ssize_t cb = pwrite(pOut->fd, pSink->pchBuf + cbDone, pSink->cb - cbDone,
                                static_cast<off_t>(pSink->off + cbDone));
            if (cb < 0 && errno == EINTR)
                continue;
            if (cb <= 0) {
                pOut->errWrite = cb < 0 ? errno : ENOSPC;
                pOut->fWriteFailed = true;
            } else {
                cbDone += static_cast<size_t>(cb);
            }
        }
        pSink->off += cbDone;
    }
    pSink->cb = 0;
    return !pOut->fWriteFailed;
}

/* Hands the turn to write on to the next piece. */
void PassTurn(SINK *pSink)
{
    if (pSink->pTurns == nullptr)
        return;
    std::lock_guard<std::mutex> lock(pSink->pTurns->mutex);
    pSink->pTurns->iPart = pSink->iPart + 1;
    pSink->pTurns->cond.notify_all();
}

inline bool PutLine(SINK *pSink, const char *pLine, size_t cch)
{
    bool fRecords = pSink->pOut->fRecords;
    size_t cbNeed = fRecords ? RecordSize(cch) : cch + crt::CB_LINE_END;
    if (pSink->cb + cbNeed > pSink->cbBuf && !FlushSink(pSink))
        return false;
    char *pOut = pSink->pchBuf + pSink->cb;
    if (fRecords) {
        uint64_t offRecord = pSink->off + pSink->cb;
        if (offRecord >= pSink->offFence) [[unlikely]] {
            if (!AddFence(pSink->pFences, SEGFENCE{offRecord, pSink->iLine, pSink->cLong})) {
                pSink->pOut->fWriteFailed = true;       /* no memory: as good as no room */
                return false;
            }
            pSink->offFence = offRecord + SEG_FENCE_BYTES;
        }
        pSink->iLine++;
        pSink->cLong += cch >= LONG_LINE;
        pOut = PutRecord(pOut, pLine, cch);
    } else {
        memcpy(pOut, pLine, cch);
        memcpy(pOut + cch, crt::LINE_END, crt::CB_LINE_END);
        pOut += cch + crt::CB_LINE_END;
    }
    pSink->cb = static_cast<size_t>(pOut - pSink->pchBuf);
    return true;
}

/* ------------------------------------------------------------ tournament */

/* A node of the tournament: the source that lost there, with what decides
 * most matches without looking at the lines: group above key.  A finished
 * source has a group above all; a NaN a flag that sends matches to
 * HeadFirst. */
struct NODE {
    uint64_t key;
    uint32_t uGroup;
    uint32_t iSource;
};

const uint32_t GROUP_DONE = 2;
const uint32_t GROUP_NAN = 4;

NODE NodeOf(const SOURCE &source, size_t iSource)
{
    uint32_t uGroup = source.fDone ? GROUP_DONE : source.rec.bGroup | (source.rec.fNan ? GROUP_NAN : 0);
    return NODE{source.rec.key, uGroup, static_cast<uint32_t>(iSource)};
}

/* Which head goes out first: a finished source loses to every other, and
 * of two equal lines the one from the earlier source. */
bool HeadFirst(const SOURCE *aSource, size_t iA, size_t iB)
{
    const SOURCE &a = aSource[iA];
    const SOURCE &b = aSource[iB];
    if (a.fDone || b.fDone)
        return b.fDone && !a.fDone;
    int iCmp = CompareRecs(a.rec, a.pLine, b.rec, b.pLine);
    if (iCmp != 0)
        return iCmp < 0;
    return iA < iB;
}

/* HeadFirst for the sources of two nodes, decided by the nodes where they can. */
inline bool NodeFirst(const NODE &nodeA, const NODE &nodeB, const SOURCE *aSource)
{
    if ((nodeA.key != nodeB.key || nodeA.uGroup != nodeB.uGroup)
        && ((nodeA.uGroup | nodeB.uGroup) & GROUP_NAN) == 0) [[likely]]
        return nodeA.uGroup != nodeB.uGroup ? nodeA.uGroup < nodeB.uGroup : nodeA.key < nodeB.key;
    return HeadFirst(aSource, nodeA.iSource, nodeB.iSource);
}

/* Merges the sources (heads loaded) into the sink; aNode has room for 2c
 * nodes.  False when a write or a read failed (noted in the output). */
bool MergeSources(SOURCE *aSource, size_t c, NODE *aNode, SINK *pSink)
{
    /* Play from the leaves up; aNode's upper half keeps the winners. */
    NODE *aWinner = aNode + c;
    auto WinnerOf = [&](size_t iNode) {
        return iNode >= c ? NodeOf(aSource[iNode - c], iNode - c) : aWinner[iNode];
    };
    for (size_t iNode = c - 1; iNode >= 1; iNode--) {
        NODE nodeLeft = WinnerOf(2 * iNode);
        NODE nodeRight = WinnerOf(2 * iNode + 1);
        bool fRightFirst = NodeFirst(nodeRight, nodeLeft, aSource);
        aWinner[iNode] = fRightFirst ? nodeRight : nodeLeft;
        aNode[iNode] = fRightFirst ? nodeLeft : nodeRight;
    }
    NODE nodeWin = WinnerOf(1);

    while (nodeWin.uGroup != GROUP_DONE) {
        SOURCE *pSource = &aSource[nodeWin.iSource];
        if (!PutLine(pSink, pSource->pLine, pSource->rec.cch))
            return false;
        if (!AdvanceSource(pSource)) {
            pSink->pOut->fReadFailed = true;
            return false;
        }
        nodeWin = NodeOf(*pSource, nodeWin.iSource);
        for (size_t iNode = (nodeWin.iSource + c) / 2; iNode != 0; iNode /= 2) {
            NODE nodeOther = aNode[iNode];
            bool fOtherFirst = NodeFirst(nodeOther, nodeWin, aSource);
            aNode[iNode] = fOtherFirst ? nodeWin : nodeOther;
            nodeWin = fOtherFirst ? nodeOther : nodeWin;
        }
    }
    return FlushSink(pSink);
}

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

/* The first line of a run that does not go out before spl. */
SPLIT FindSplit(const RUN &run, size_t iRun, const SPLITTER &spl)
{
    size_t cFences = (run.cLines + FENCE_STEP - 1) / FENCE_STEP;
    size_t iLow = 0, iHigh = cFences;       /* fences before spl: iLow of them */
    while (iLow < iHigh) {
        size_t iMid = (iLow + iHigh) / 2;
        if (LineBefore(run.pch + run.aoffFence[iMid], iRun, iMid * FENCE_STEP, spl))
            iLow = iMid + 1;
        else
            iHigh = iMid;
    }
    if (iLow == 0)
        return SPLIT{0, 0};
    size_t i = (iLow - 1) * FENCE_STEP;
    size_t off = run.aoffFence[iLow - 1];
    do {
        size_t cch;
        ReadRecord(run.pch + off, &cch);
        off += RecordSize(cch);
        i++;
    } while (i < run.cLines && i % FENCE_STEP != 0 && LineBefore(run.pch + off, iRun, i, spl));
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
    std::atomic<size_t> iNextRow;
    std::atomic<size_t> iNextPart;
    TURNS turns;
    FENCES aFences[MAX_PARTS];      /* records: each piece's fences */
    uint64_t acLong[MAX_PARTS];     /* records: each piece's long lines */
};

/* A merge worker's sources, tournament and output buffer. */
struct MERGEWORKER {
    SOURCE *aSource;
    NODE *aNode;
    char *pchOut;
    size_t cbOut;
};

void FreeMergeWorker(MERGEWORKER *pWorker)
{
    free(pWorker->aSource);
    free(pWorker->aNode);
    UnmapMemory(pWorker->pchOut, pWorker->cbOut);
    *pWorker = MERGEWORKER{};
}

bool MakeMergeWorker(MERGEWORKER *pWorker, size_t cSources, size_t cbOut)
{
    pWorker->aSource = static_cast<SOURCE *>(calloc(cSources, sizeof(SOURCE)));
    pWorker->aNode = static_cast<NODE *>(calloc(2 * cSources, sizeof(NODE)));
    pWorker->pchOut = static_cast<char *>(MapMemory(cbOut));
    pWorker->cbOut = cbOut;
    if (pWorker->aSource != nullptr && pWorker->aNode != nullptr && pWorker->pchOut != nullptr)
        return true;
    FreeMergeWorker(pWorker);
    return false;
}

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
    size_t cbPerPart = std::clamp(pBlock->cbBudget / 64, PART_BYTES_MIN, PART_BYTES_MAX);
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
    pJob->iNextRow = 1;
    pJob->iNextPart = 0;
    if (cParts > 1)
        RunOnThreads(cThreads, [pJob](int) {
            for (size_t iRow; (iRow = pJob->iNextRow.fetch_add(1)) < pJob->cParts;)
                for (size_t iRun = 0; iRun < pJob->pBlock->cRuns; iRun++)
                    pJob->aSplit[iRow * pJob->pBlock->cRuns + iRun] =
                        FindSplit(pJob->pBlock->aRuns[iRun], iRun, pJob->aSplitter[iRow]);
        });

    /* Pieces follow each other in every run when the order is consistent;
     * should they not, the runs are merged as one piece rather than twice
     * or not at all. */
    for (size_t iPart = 0; iPart < cParts && pJob->cParts > 1; iPart++)
        for (size_t iRun = 0; iRun < cRuns; iRun++)
            if (pJob->aSplit[(iPart + 1) * cRuns + iRun].off < pJob->aSplit[iPart * cRuns + iRun].off) {
                memcpy(pJob->aSplit + cRuns, pJob->aSplit + cParts * cRuns, cRuns * sizeof(SPLIT));
                pJob->cParts = 1;
                break;
            }
    cParts = pJob->cParts;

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
    /* The pieces' fences, in order, are the segment's. */
    for (size_t iPart = 0; iPart < cParts; iPart++) {
        for (size_t i = 0; i < pJob->aFences[iPart].c; i++)
            if (!AddFence(&pOut->fences, pJob->aFences[iPart].a[i]))
                pOut->fWriteFailed = true;
        pOut->cLong += pJob->acLong[iPart];
        FreeFences(&pJob->aFences[iPart]);
    }
    free(pJob->aSplit);
    delete pJob;
    return fMemory;
}

/* --------------------------------------------------------- MergeSegments */

bool MergeSegments(int fd, const SEGRANGE *aSeg, size_t c, size_t cbBuf, size_t cbOut, bool fRelease,
                   OUTPUT *pOut)
{
    SEGREADER *aReader = static_cast<SEGREADER *>(calloc(c, sizeof(SEGREADER)));
    MERGEWORKER worker = {};
    bool fMemory = aReader != nullptr && MakeMergeWorker(&worker, c, cbOut);
    for (size_t i = 0; fMemory && i < c; i++) {
        aReader[i] = SEGREADER{fd, aSeg[i].off, aSeg[i].cb, nullptr, cbBuf, aSeg[i].off, aSeg[i].fSegmentEnd,
                               fRelease};
        aReader[i].pchBuf = static_cast<char *>(MapMemory(cbBuf + TEXT_PAD));
        fMemory = aReader[i].pchBuf != nullptr;
    }
    if (fMemory) {
        bool fRead = true;
        for (size_t i = 0; i < c && fRead; i++) {
            SOURCE *pSource = &worker.aSource[i];
            *pSource = SOURCE{aReader[i].pchBuf, aReader[i].pchBuf, aSeg[i].cLines, REC{}, nullptr, false,
                              &aReader[i]};
            fRead = AdvanceSource(pSource);
        }
        SINK sink = MakeSink(pOut, worker.pchOut, worker.cbOut, pOut->off, &pOut->fences, 0);
        if (!fRead)
            pOut->fReadFailed = true;
        else
            MergeSources(worker.aSource, c, worker.aNode, &sink);
        pOut->cLong += sink.cLong;
    }
    for (size_t i = 0; aReader != nullptr && i < c; i++)
        UnmapMemory(aReader[i].pchBuf, cbBuf + TEXT_PAD);
    free(aReader);
    FreeMergeWorker(&worker);
    return fMemory;
}

/* -------------------------------------------------------- WriteLineBlock */

void WriteLineBlock(LINEBLOCK *pBlock, FILE *pf)
{
    if (pBlock->cSegments > 0) {
        WriteSegments(pBlock, pf);
        return;
    }
    OUTPUT out;
    InitLineOutput(&out, pf);
    if (!MergeRuns(pBlock, &out))
        exit(EXIT_NO_MEMORY);
    EndOnFailedOutput(out);
}

/* ---------------------------------------------------------------- outputs */

void InitLineOutput(OUTPUT *pOut, FILE *pf)
{
    pOut->pf = pf;
    pOut->fd = -1;
    pOut->off = 0;
    pOut->fRecords = false;
    pOut->fWriteFailed = false;
    pOut->fReadFailed = false;
    pOut->errWrite = 0;
    pOut->fences = FENCES{};
    pOut->cLong = 0;
}

void InitRecordOutput(OUTPUT *pOut, int fd, uint64_t off)
{
    InitLineOutput(pOut, nullptr);
    pOut->fd = fd;
    pOut->off = off;
    pOut->fRecords = true;
}

bool AddFence(FENCES *pFences, const SEGFENCE &fence)
{
    if (!GrowArray(&pFences->a, &pFences->cMax, pFences->c + 1))
        return false;
    pFences->a[pFences->c++] = fence;
    return true;
}

void FreeFences(FENCES *pFences)
{
    free(pFences->a);
    *pFences = FENCES{};
}

/* ------------------------------------------------------ EndOnFailedOutput */

void EndOnFailedOutput(const OUTPUT &out)
{
    if (out.fWriteFailed && out.errWrite != EPIPE)
        exit(EXIT_NO_OUTPUT);
}
