/*
 * spill.cpp - spilling: the temporary file, the segments of sorted records
 * it holds, and merging segments into fewer until one merge can take them
 * all.
 *
 * The file is made in $TMPDIR (else /tmp) with O_TMPFILE, or made and
 * unlinked at once where the file system cannot do that: it has no name
 * from its first moment, so nothing is left behind whatever ends the
 * process.  Each spill appends one segment, whose space is claimed before
 * the runs are merged into it, so a full file system is met before that
 * work is spent.  A pass that merges segments into fewer writes the merged
 * ones into a spill file of its own and gives the space of their sources
 * back as it reads them (MergeSegments), so that the files never take much
 * more room than the input, at any budget: the merged segments claim their
 * space by writing it, group by group, as their sources give theirs back.
 * A file whose segments are all merged is closed; no file grows past the
 * size of the records it was given, so the file-size limit (ulimit -f)
 * that an input and its output meet is not met by the spill files either,
 * however many passes there are.  The last merge, into the output, gives
 * nothing back: the file goes at the end, and on some file systems (ext4)
 * a hole punched in pages not yet written out waits for their writing.
 */
#include "fastsort.h"

#include "crt.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool fSpillByName;

namespace {

/* ---------------------------------------------------------- OpenSpillFile */

int OpenSpillFile()
{
    const char *pszDir = getenv("TMPDIR");
    if (pszDir == nullptr || *pszDir == '\0')
        pszDir = "/tmp";
    int fd = fSpillByName ? -1 : open(pszDir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;

    /* No O_TMPFILE here: a name of our own, removed at once. */
    size_t cchDir = strlen(pszDir);
    char *pszName = static_cast<char *>(malloc(cchDir + sizeof "/rowsift-XXXXXX"));
    if (pszName == nullptr)
        return -1;
    memcpy(pszName, pszDir, cchDir);
    memcpy(pszName + cchDir, "/rowsift-XXXXXX", sizeof "/rowsift-XXXXXX");
    fd = mkostemp(pszName, O_CLOEXEC);
    if (fd >= 0)
        unlink(pszName);
    free(pszName);
    return fd;
}

/* Where a segment written at the file's end off begins: at the start of a
 * page, so that the space of one segment is given back in whole pages
 * without waiting for its neighbours. */
uint64_t AlignSegment(uint64_t off)
{
    return (off + SEGMENT_ALIGN - 1) & ~(SEGMENT_ALIGN - 1);
}

/* Claims cb bytes of the file from off on; false when the file system has
 * no room (one that cannot claim ahead finds out while writing). */
bool ClaimSpace(int fd, uint64_t off, uint64_t cb)
{
    if (cb == 0)
        return true;
    int rc;
    do
        rc = fallocate(fd, 0, static_cast<off_t>(off), static_cast<off_t>(cb));
    while (rc != 0 && errno == EINTR);
    return rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS;
}

} // namespace

/* ----------------------------------------------------------- ReleaseSpace */

void ReleaseSpace(int fd, uint64_t off, uint64_t cb)
{
    if (cb > 0)
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
                  static_cast<off_t>(cb));
}

/* -------------------------------------------------------------- SpillRuns */

void SpillRuns(LINEBLOCK *pBlock)
{
    if (pBlock->cRuns == 0)
        return;
    if (pBlock->fdSpill < 0) {
        pBlock->fdSpill = OpenSpillFile();
        if (pBlock->fdSpill < 0)
            exit(EXIT_NO_MEMORY);
    }
    if (!GrowArray(&pBlock->aSegments, &pBlock->cSegmentsMax, pBlock->cSegments + 1))
        exit(EXIT_NO_MEMORY);
    SortRunList(pBlock);
    SEGMENT seg = {pBlock->fdSpill, AlignSegment(pBlock->cbSpill), 0, 0, 0, FENCES{}};
    for (size_t i = 0; i < pBlock->cRuns; i++) {
        seg.cb += pBlock->aRuns[i].cb;
        seg.cLines += pBlock->aRuns[i].cLines;
    }
    OUTPUT out;
    InitRecordOutput(&out, pBlock->fdSpill, seg.off);
    if (!ClaimSpace(pBlock->fdSpill, seg.off, seg.cb) || !MergeRuns(pBlock, &out) || out.fWriteFailed)
        exit(EXIT_NO_MEMORY);
    seg.fences = out.fences;
    seg.cLong = out.cLong;

    pBlock->aSegments[pBlock->cSegments++] = seg;
    pBlock->cbSpill = seg.off + seg.cb;
    EmptyArena(&pBlock->arena);
    pBlock->cRuns = 0;
    pBlock->cbRuns = 0;
    pBlock->cSpills++;
}

/* --------------------------------------------------------- ReduceSegments */

namespace {

/* The spill file fd is held by a segment of the block, or new ones go to it. */
bool SpillFileInUse(const LINEBLOCK *pBlock, int fd)
{
    for (size_t i = 0; i < pBlock->cSegments; i++)
        if (pBlock->aSegments[i].fd == fd)
            return true;
    return fd == pBlock->fdSpill;
}

} // namespace

void CloseSpillFiles(LINEBLOCK *pBlock)
{
    for (size_t i = 0; i < pBlock->cSegments; i++) {
        int fd = pBlock->aSegments[i].fd;
        bool fSeen = fd == pBlock->fdSpill;
        for (size_t j = 0; j < i && !fSeen; j++)
            fSeen = pBlock->aSegments[j].fd == fd;
        if (!fSeen)
            close(fd);
    }
    if (pBlock->fdSpill >= 0)
        close(pBlock->fdSpill);
    pBlock->fdSpill = -1;
}

void ReduceSegments(LINEBLOCK *pBlock)
{
    MEMPLAN plan = PlanMemory(pBlock->cbBudget);
    while (pBlock->cSegments > plan.cFanIn) {
        /* Groups of consecutive segments, as large as the fan-in allows and
         * no more of them than it takes to leave the fan-in: each group
         * becomes one segment in its place, so the order stays the input's. */
        size_t c = pBlock->cSegments;
        size_t aiGroup[MAX_FAN_IN * MAX_FAN_IN + 1];    /* where each group begins */
        size_t cGroups = 0;
        size_t cReduce = c - plan.cFanIn;
        size_t i = 0;
        while (cReduce > 0 && c - i >= 2 && cGroups < MAX_FAN_IN * MAX_FAN_IN) {
            size_t cTake = std::min({plan.cFanIn, cReduce + 1, c - i});
            aiGroup[cGroups++] = i;
            i += cTake;
            cReduce -= cTake - 1;
        }
        aiGroup[cGroups] = i;

        SEGMENT *aMerged = static_cast<SEGMENT *>(malloc(cGroups * sizeof(SEGMENT)));
        int fdPass = OpenSpillFile();
        if (aMerged == nullptr || fdPass < 0)
            exit(EXIT_NO_MEMORY);
        uint64_t off = 0;
        for (size_t iGroup = 0; iGroup < cGroups; iGroup++) {
            SEGMENT seg = {fdPass, AlignSegment(off), 0, 0, 0, FENCES{}};
            for (size_t j = aiGroup[iGroup]; j < aiGroup[iGroup + 1]; j++) {
                seg.cb += pBlock->aSegments[j].cb;
                seg.cLines += pBlock->aSegments[j].cLines;
            }
            aMerged[iGroup] = seg;
            off = seg.off + seg.cb;
        }

        std::atomic<size_t> iNext(0);
        std::atomic<bool> fFailed(false);
        RunOnThreads(PrepareThreads(), [&](int) {
            for (size_t iGroup; (iGroup = iNext.fetch_add(1)) < cGroups;) {
                OUTPUT out;
                InitRecordOutput(&out, fdPass, aMerged[iGroup].off);
                SEGRANGE aRange[MAX_FAN_IN];
                size_t cSources = aiGroup[iGroup + 1] - aiGroup[iGroup];
                for (size_t j = 0; j < cSources; j++) {
                    const SEGMENT &seg = pBlock->aSegments[aiGroup[iGroup] + j];
                    aRange[j] = SEGRANGE{seg.fd, seg.off, seg.cb, seg.cLines, true};
                }
                if (!MergeSegments(aRange, cSources, plan.cbSourceBuf, plan.cbOutBuf, true, &out)
                    || out.fWriteFailed || out.fReadFailed)
                    fFailed = true;
                aMerged[iGroup].fences = out.fences;
                aMerged[iGroup].cLong = out.cLong;
            }
        });
        if (fFailed)
            exit(EXIT_NO_MEMORY);

        /* The merged segments take their groups' places (the groups' space
         * went back as they were read); the files the groups leave empty
         * are closed, and new segments would go to the pass's file. */
        int *afdOld = static_cast<int *>(malloc((i + 1) * sizeof(int)));
        if (afdOld == nullptr)
            exit(EXIT_NO_MEMORY);
        size_t cfdOld = 0;
        for (size_t j = 0; j < i; j++) {
            FreeFences(&pBlock->aSegments[j].fences);
            if (cfdOld == 0 || afdOld[cfdOld - 1] != pBlock->aSegments[j].fd)
                afdOld[cfdOld++] = pBlock->aSegments[j].fd;
        }
        if (cfdOld == 0 || afdOld[cfdOld - 1] != pBlock->fdSpill)
            afdOld[cfdOld++] = pBlock->fdSpill;
        size_t cNew = 0;
        for (size_t iGroup = 0; iGroup < cGroups; iGroup++)
            pBlock->aSegments[cNew++] = aMerged[iGroup];
        for (size_t j = i; j < c; j++)
            pBlock->aSegments[cNew++] = pBlock->aSegments[j];
        pBlock->cSegments = cNew;
        pBlock->fdSpill = fdPass;
        pBlock->cbSpill = off;
        for (size_t j = 0; j < cfdOld; j++) {
            bool fClosed = false;
            for (size_t k = 0; k < j && !fClosed; k++)
                fClosed = afdOld[k] == afdOld[j];
            if (!fClosed && !SpillFileInUse(pBlock, afdOld[j]))
                close(afdOld[j]);
        }
        free(afdOld);
        pBlock->cMergePasses++;
        free(aMerged);
    }
}

/* ---------------------------------------------------------- WriteSegments */

namespace {

/* Where a piece of the output begins within a segment. */
struct SEGPOS {
    uint64_t off;
    uint64_t iLine;
    uint64_t cLong;
};

/* A whole record of the file fd at off in pch (RECORD_MAX + TEXT_PAD
 * bytes); false when it cannot be read. */
bool ReadRecordAt(int fd, uint64_t off, uint64_t offEnd, char *pch)
{
    size_t cbWant = static_cast<size_t>(std::min<uint64_t>(RECORD_MAX, offEnd - off));
    size_t cbDone = 0;
    while (cbDone < cbWant) {
        ssize_t cb = pread(fd, pch + cbDone, cbWant - cbDone, static_cast<off_t>(off + cbDone));
        if (cb < 0 && errno == EINTR)
            continue;
        if (cb <= 0)
            return false;
        cbDone += static_cast<size_t>(cb);
    }
    return RecordAtHand(pch, pch + cbDone);
}

/* The place in segment iSeg of the first line that does not go out before
 * spl: the last fence before it, then the records after that fence.  False
 * when the file cannot be read. */
bool FindSegmentSplit(const SEGMENT &seg, size_t iSeg, const SPLITTER &spl, SEGPOS *pPos)
{
    int fd = seg.fd;
    const FENCES &fences = seg.fences;
    uint64_t offEnd = seg.off + seg.cb;
    char achRecord[RECORD_MAX + TEXT_PAD];
    size_t iLow = 0, iHigh = fences.c;      /* fences before spl: iLow of them */
    while (iLow < iHigh) {
        size_t iMid = (iLow + iHigh) / 2;
        if (!ReadRecordAt(fd, fences.a[iMid].off, offEnd, achRecord))
            return false;
        if (SplitterBefore(SplitterOf(achRecord, iSeg, fences.a[iMid].iLine), spl))
            iLow = iMid + 1;
        else
            iHigh = iMid;
    }
    if (iLow == 0) {
        *pPos = SEGPOS{seg.off, 0, 0};
        return true;
    }
    const SEGFENCE &fence = fences.a[iLow - 1];
    uint64_t offStop = iLow < fences.c ? fences.a[iLow].off : offEnd;
    size_t cb = static_cast<size_t>(offStop - fence.off);
    char *pch = static_cast<char *>(malloc(cb + TEXT_PAD));
    if (pch == nullptr)
        return false;
    size_t cbDone = 0;
    while (cbDone < cb) {
        ssize_t cbRead = pread(fd, pch + cbDone, cb - cbDone, static_cast<off_t>(fence.off + cbDone));
        if (cbRead < 0 && errno == EINTR)
            continue;
        if (cbRead <= 0)
            break;
        cbDone += static_cast<size_t>(cbRead);
    }
    SEGPOS pos = {fence.off, fence.iLine, fence.cLong};
    size_t ofs = 0;
    while (cbDone == cb && ofs < cb && RecordAtHand(pch + ofs, pch + cb)
           && SplitterBefore(SplitterOf(pch + ofs, iSeg, pos.iLine), spl)) {
        size_t cch;
        ReadRecord(pch + ofs, &cch);
        ofs += RecordSize(cch);
        pos = SEGPOS{fence.off + ofs, pos.iLine + 1, pos.cLong + (cch >= LONG_LINE)};
    }
    free(pch);
    *pPos = pos;
    return cbDone == cb;
}

/* Lines that divide the segments' order into cParts pieces of about equal
 * size: records at fences, sampled in proportion to each segment's size and
 * ordered.  Their records are read into memory held in apchHeld (one block
 * each, freed by the caller).  False when the file cannot be read. */
bool ChooseSegmentSplitters(const LINEBLOCK *pBlock, size_t cParts, SPLITTER *aSplitter, char **apchHeld,
                            size_t *pcHeld, size_t cHeldMax)
{
    uint64_t cbAll = 0;
    for (size_t iSeg = 0; iSeg < pBlock->cSegments; iSeg++)
        cbAll += pBlock->aSegments[iSeg].cb;
    SPLITTER *aSample = static_cast<SPLITTER *>(malloc(cHeldMax * sizeof(SPLITTER)));
    if (aSample == nullptr)
        return false;
    size_t cSamplesAll = cHeldMax - pBlock->cSegments;
    *pcHeld = 0;
    bool fRead = true;
    for (size_t iSeg = 0; iSeg < pBlock->cSegments && fRead; iSeg++) {
        const SEGMENT &seg = pBlock->aSegments[iSeg];
        size_t cSamples = static_cast<size_t>(static_cast<double>(cSamplesAll) * static_cast<double>(seg.cb)
                                              / static_cast<double>(cbAll)) + 1;
        cSamples = std::min(cSamples, seg.fences.c);
        for (size_t i = 0; i < cSamples && fRead; i++) {
            const SEGFENCE &fence = seg.fences.a[i * seg.fences.c / cSamples];
            char *pch = static_cast<char *>(malloc(RECORD_MAX + TEXT_PAD));
            fRead = pch != nullptr && ReadRecordAt(seg.fd, fence.off, seg.off + seg.cb, pch);
            if (pch != nullptr)
                apchHeld[(*pcHeld)++] = pch;
            if (fRead)
                aSample[*pcHeld - 1] = SplitterOf(pch, iSeg, fence.iLine);
        }
    }
    if (fRead && *pcHeld > 0) {
        std::sort(aSample, aSample + *pcHeld, SplitterBefore);
        for (size_t iPart = 1; iPart < cParts; iPart++)
            aSplitter[iPart] = aSample[iPart * *pcHeld / cParts];
    }
    free(aSample);
    return fRead && *pcHeld > 0;
}

/* The output's descriptor when pieces can be written at their places: a
 * regular file not opened for appending; *poff where the output goes on. */
bool SeekableOutput(FILE *pf, int *pfd, uint64_t *poff)
{
    int fd = fileno(pf);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    int iFlags = fcntl(fd, F_GETFL);
    if (iFlags == -1 || (iFlags & O_APPEND) != 0 || fflush(pf) != 0)
        return false;
    off_t off = lseek(fd, 0, SEEK_CUR);
    if (off < 0)
        return false;
    *pfd = fd;
    *poff = static_cast<uint64_t>(off);
    return true;
}

/* Segments worth merging in pieces: at least this large in all, or four
 * times the budget when that is less. */
const uint64_t PARTS_MIN_BYTES = 8 << 20;

/* Merges the segments in pieces by key range on all cores, each written at
 * its place in the output file; false when that cannot be done (nothing is
 * written then), and the caller merges them as one piece.
 *
 * Piece p goes to aoffPart[p] on: the output's offset plus the line bytes
 * of the pieces before it, counted from the segments' positions (lines,
 * long lines and offsets, from their fences), so those counts must be the
 * segment's own from its start.  Pieces are written at once, so a failed
 * write (a full disk, the file-size limit) can leave a gap where its piece
 * stopped and later pieces' data past it: the file is then cut where the
 * data written without a gap from the output's offset ends, leaving a
 * prefix of the sorted output, as a write in order would. */
bool WriteSegmentsInParts(const LINEBLOCK *pBlock, FILE *pf, const MEMPLAN &plan, OUTPUT *pOut)
{
    size_t cThreads = static_cast<size_t>(PrepareThreads());
    size_t cSegs = pBlock->cSegments;
    uint64_t cbAll = 0;
    for (size_t iSeg = 0; iSeg < cSegs; iSeg++)
        cbAll += pBlock->aSegments[iSeg].cb;
    int fd;
    uint64_t offOut;
    uint64_t cbMin = std::min<uint64_t>(PARTS_MIN_BYTES, 4 * static_cast<uint64_t>(pBlock->cbBudget));
    if (cThreads < 2 || pBlock->fUnordered || cbAll < cbMin || !SeekableOutput(pf, &fd, &offOut))
        return false;

    /* A few pieces per thread, so that pieces of unequal size even out. */
    const size_t cParts = 2 * cThreads;
    const size_t cHeldMax = 64 * cParts + cSegs;
    SPLITTER aSplitter[2 * (MAX_THREADS + 1)];
    char **apchHeld = static_cast<char **>(malloc(cHeldMax * sizeof(char *)));
    SEGPOS *aPos = static_cast<SEGPOS *>(malloc((cParts + 1) * cSegs * sizeof(SEGPOS)));
    size_t cHeld = 0;
    bool fSplit = apchHeld != nullptr && aPos != nullptr
        && ChooseSegmentSplitters(pBlock, cParts, aSplitter, apchHeld, &cHeld, cHeldMax);

    /* Row p: where piece p begins in each segment. */
    for (size_t iSeg = 0; fSplit && iSeg < cSegs; iSeg++) {
        const SEGMENT &seg = pBlock->aSegments[iSeg];
        aPos[iSeg] = SEGPOS{seg.off, 0, 0};
        aPos[cParts * cSegs + iSeg] = SEGPOS{seg.off + seg.cb, seg.cLines, seg.cLong};
        for (size_t iPart = 1; fSplit && iPart < cParts; iPart++)
            fSplit = FindSegmentSplit(seg, iSeg, aSplitter[iPart], &aPos[iPart * cSegs + iSeg]);
        for (size_t iPart = 0; fSplit && iPart < cParts; iPart++)
            fSplit = aPos[iPart * cSegs + iSeg].off <= aPos[(iPart + 1) * cSegs + iSeg].off;
    }
    for (size_t i = 0; i < cHeld; i++)
        free(apchHeld[i]);
    free(apchHeld);
    if (!fSplit) {
        free(aPos);
        return false;
    }

    /* Each piece's lines in their output form: a record of n bytes is a
     * line of n - 1 (n - 3 when long) and its line end. */
    uint64_t aoffPart[2 * (MAX_THREADS + 1) + 1];
    aoffPart[0] = offOut;
    for (size_t iPart = 0; iPart < cParts; iPart++) {
        uint64_t cb = 0;
        for (size_t iSeg = 0; iSeg < cSegs; iSeg++) {
            const SEGPOS &posBegin = aPos[iPart * cSegs + iSeg];
            const SEGPOS &posEnd = aPos[(iPart + 1) * cSegs + iSeg];
            uint64_t cLines = posEnd.iLine - posBegin.iLine;
            cb += posEnd.off - posBegin.off - cLines - 2 * (posEnd.cLong - posBegin.cLong) + cLines * crt::CB_LINE_END;
        }
        aoffPart[iPart + 1] = aoffPart[iPart] + cb;
    }

    uint64_t aoffDone[2 * (MAX_THREADS + 1)];   /* where each piece's data ends */
    for (size_t iPart = 0; iPart < cParts; iPart++)
        aoffDone[iPart] = aoffPart[iPart];
    std::atomic<size_t> iNext(0);
    size_t cbBuf = std::max<size_t>(plan.cbSourceBuf / cThreads, 16 << 10);
    RunOnThreads(static_cast<int>(cThreads), [&](int) {
        for (size_t iPart; (iPart = iNext.fetch_add(1)) < cParts && !pOut->fWriteFailed && !pOut->fReadFailed;) {
            SEGRANGE aRange[MAX_FAN_IN];
            for (size_t iSeg = 0; iSeg < cSegs; iSeg++) {
                const SEGPOS &posBegin = aPos[iPart * cSegs + iSeg];
                const SEGPOS &posEnd = aPos[(iPart + 1) * cSegs + iSeg];
                aRange[iSeg] = SEGRANGE{pBlock->aSegments[iSeg].fd, posBegin.off, posEnd.off - posBegin.off,
                                        posEnd.iLine - posBegin.iLine, iPart + 1 == cParts};
            }
            OUTPUT out;
            InitLineOutput(&out, nullptr);
            out.fd = fd;
            out.off = aoffPart[iPart];
            if (!MergeSegments(aRange, cSegs, cbBuf, plan.cbOutBuf, false, &out) || out.fReadFailed)
                pOut->fReadFailed = true;       /* no memory, or the file could not be read: 99 */
            aoffDone[iPart] = out.offEnd;
            if (out.fWriteFailed && !pOut->fWriteFailed.exchange(true))
                pOut->errWrite = out.errWrite.load();
        }
    });
    free(aPos);
    uint64_t offEnd = aoffPart[cParts];
    if (pOut->fWriteFailed) {
        size_t iPart = 0;
        while (iPart < cParts && aoffDone[iPart] == aoffPart[iPart + 1])
            iPart++;
        offEnd = iPart < cParts ? aoffDone[iPart] : offEnd;
        while (ftruncate(fd, static_cast<off_t>(offEnd)) != 0 && errno == EINTR) {
        }
    }
    lseek(fd, static_cast<off_t>(offEnd), SEEK_SET);
    return true;
}

} // namespace

void WriteSegments(LINEBLOCK *pBlock, FILE *pf)
{
    MEMPLAN plan = PlanMemory(pBlock->cbBudget);
    OUTPUT out;
    InitLineOutput(&out, pf);
    if (!WriteSegmentsInParts(pBlock, pf, plan, &out)) {
        SEGRANGE aRange[MAX_FAN_IN];
        for (size_t iSeg = 0; iSeg < pBlock->cSegments; iSeg++) {
            const SEGMENT &seg = pBlock->aSegments[iSeg];
            aRange[iSeg] = SEGRANGE{seg.fd, seg.off, seg.cb, seg.cLines, true};
        }
        if (!MergeSegments(aRange, pBlock->cSegments, plan.cbSourceBuf, plan.cbOutBuf, false, &out))
            out.fReadFailed = true;
    }
    if (out.fReadFailed)
        exit(EXIT_NO_MEMORY);
    EndOnFailedOutput(out);
}
