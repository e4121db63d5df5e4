/*
 * merge.cpp - merging and output: sorted sources merged in a tournament,
 * into the output as lines or into the spill file as records.
 *
 * A source is a run in memory, or a segment of the spill file (or a range
 * of one) read through a buffer.  The tournament keeps, for each match,
 * the key and group of the source that lost there, so that most matches
 * are decided without looking at the lines; of two equal lines the one
 * from the earlier source wins, and sources are always in input order.
 * Output is streamed through a buffer of bounded size in every case.
 * pieces.cpp cuts the runs into pieces merged on all cores with these.
 */
#include "fastsort.h"

#include "crt.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <unistd.h>

/* -------------------------------------------------------------- sources */

namespace {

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

} // namespace

/* ---------------------------------------------------------- AdvanceSource */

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

void PassTurn(SINK *pSink)
{
    if (pSink->pTurns == nullptr)
        return;
    std::lock_guard<std::mutex> lock(pSink->pTurns->mutex);
    pSink->pTurns->iPart = pSink->iPart + 1;
    pSink->pTurns->cond.notify_all();
}

namespace {

/* Puts the line into the sink, flushing it first when full. */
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

} // namespace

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

/* ----------------------------------------------------------- merge workers */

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

/* --------------------------------------------------------- MergeSegments */

bool MergeSegments(const SEGRANGE *aSeg, size_t c, size_t cbBuf, size_t cbOut, bool fRelease, OUTPUT *pOut)
{
    SEGREADER *aReader = static_cast<SEGREADER *>(calloc(c, sizeof(SEGREADER)));
    MERGEWORKER worker = {};
    bool fMemory = aReader != nullptr && MakeMergeWorker(&worker, c, cbOut);
    for (size_t i = 0; fMemory && i < c; i++) {
        aReader[i] = SEGREADER{aSeg[i].fd, aSeg[i].off, aSeg[i].cb, nullptr, cbBuf, aSeg[i].off, aSeg[i].fSegmentEnd,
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
        pOut->offEnd = sink.off;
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
    pOut->offEnd = 0;
}

void InitRecordOutput(OUTPUT *pOut, int fd, uint64_t off)
{
    InitLineOutput(pOut, nullptr);
    pOut->fd = fd;
    pOut->off = off;
    pOut->offEnd = off;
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
