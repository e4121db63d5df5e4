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
 * work is spent.  A merge of segments appends the merged one and gives the
 * space of its sources back as it reads them (MergeSegments), so that the
 * file never takes much more room than the input, at any budget: the
 * merged segments claim their space by writing it, group by group, as
 * their sources give theirs back.
 */
#include "fastsort.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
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
    SEGMENT seg = {AlignSegment(pBlock->cbSpill), 0, 0};
    for (size_t i = 0; i < pBlock->cRuns; i++) {
        seg.cb += pBlock->aRuns[i].cb;
        seg.cLines += pBlock->aRuns[i].cLines;
    }
    OUTPUT out = {nullptr, pBlock->fdSpill, seg.off, false, false, 0};
    if (!ClaimSpace(pBlock->fdSpill, seg.off, seg.cb) || !MergeRuns(pBlock, &out) || out.fWriteFailed)
        exit(EXIT_NO_MEMORY);

    pBlock->aSegments[pBlock->cSegments++] = seg;
    pBlock->cbSpill = seg.off + seg.cb;
    EmptyArena(&pBlock->arena);
    pBlock->cRuns = 0;
    pBlock->cbRuns = 0;
    pBlock->cSpills++;
}

/* --------------------------------------------------------- ReduceSegments */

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
        if (aMerged == nullptr)
            exit(EXIT_NO_MEMORY);
        uint64_t off = pBlock->cbSpill;
        for (size_t iGroup = 0; iGroup < cGroups; iGroup++) {
            SEGMENT seg = {AlignSegment(off), 0, 0};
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
                OUTPUT out = {nullptr, pBlock->fdSpill, aMerged[iGroup].off, false, false, 0};
                const SEGMENT *aSource = pBlock->aSegments + aiGroup[iGroup];
                size_t cSources = aiGroup[iGroup + 1] - aiGroup[iGroup];
                if (!MergeSegments(pBlock->fdSpill, aSource, cSources, plan.cbSourceBuf, plan.cbOutBuf, &out)
                    || out.fWriteFailed || out.fReadFailed)
                    fFailed = true;
            }
        });
        if (fFailed)
            exit(EXIT_NO_MEMORY);

        /* The merged segments take their groups' places (the groups' space
         * went back as they were read). */
        size_t cNew = 0;
        for (size_t iGroup = 0; iGroup < cGroups; iGroup++)
            pBlock->aSegments[cNew++] = aMerged[iGroup];
        for (size_t j = i; j < c; j++)
            pBlock->aSegments[cNew++] = pBlock->aSegments[j];
        pBlock->cSegments = cNew;
        pBlock->cbSpill = off;
        pBlock->cMergePasses++;
        free(aMerged);
    }
}

/* ---------------------------------------------------------- WriteSegments */

void WriteSegments(LINEBLOCK *pBlock, FILE *pf)
{
    MEMPLAN plan = PlanMemory(pBlock->cbBudget);
    OUTPUT out = {pf, -1, 0, false, false, 0};
    if (!MergeSegments(pBlock->fdSpill, pBlock->aSegments, pBlock->cSegments, plan.cbSourceBuf,
                       plan.cbOutBuf, &out)
        || out.fReadFailed)
        exit(EXIT_NO_MEMORY);
    EndOnFailedOutput(out);
}
