/*
 * fastsort.cpp - the fast path: every kept line in one block, a 16-byte
 * record with a prepared key per line while a run of lines is sorted, the
 * sorted runs merged straight into the output.
 *
 * Memory: the block holds the lines as they were read (each with a NUL
 * instead of its line end) and 2 bytes per line: the line's offset within
 * its run, a stretch of at most 64 KB of the block.  Records exist only for
 * the run being sorted (per thread) and for the head line of each run while
 * merging, so the peak stays close to the size of the input.
 *
 * Order: a record's key orders lines exactly as CompareLines does wherever
 * the keys differ; equal keys fall back to comparing the text (from the
 * column, or from where the key stopped), and lines that still compare
 * equal keep their input order.  Float mode with a NaN has no consistent
 * order; the sort and the merge used here stay within their arrays whatever
 * the comparison answers, so the output is still every line exactly once.
 */
#include "rowsift.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

struct LINERUN {
    size_t offBase;         /* offset of the run's first line in pchText */
    size_t iFirst;          /* index of its first entry in aoffLines */
    size_t cLines;
};

namespace {

const size_t RUN_SPAN = 65536;              /* line offsets within a run fit 16 bits */
const size_t MAX_RUN_LINES = RUN_SPAN / 2;  /* a line takes 2 bytes at least */
const size_t TEXT_PAD = 16;                 /* zero bytes after the last line */
const size_t STAGE_SIZE = 256 * 1024;       /* bytes read at a time */
const size_t OUT_SIZE = 256 * 1024;         /* bytes written at a time */
const int MAX_THREADS = 4;

/* -------------------------------------------------------------- mappings */

/* Grows (or makes) the mapping pvOld of *pcbMax bytes to at least cbNeeded
 * bytes; returns its new address (the contents move along, new bytes are
 * zero), or null when there is no memory.  Growth reserves address space
 * generously: untouched pages take no memory. */
void *GrowMapping(void *pvOld, size_t *pcbMax, size_t cbNeeded)
{
    if (cbNeeded <= *pcbMax)
        return pvOld;
    size_t cbPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t cb = *pcbMax * 2 > cbNeeded ? *pcbMax * 2 : cbNeeded;
    cb = (cb + cbPage - 1) / cbPage * cbPage;
    void *pv = pvOld == nullptr
        ? mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
        : mremap(pvOld, *pcbMax, cb, MREMAP_MAYMOVE);
    if (pv == MAP_FAILED)
        return nullptr;
    if (cb >= (32u << 20))
        madvise(pv, cb, MADV_HUGEPAGE);
    *pcbMax = cb;
    return pv;
}

/* Room for cNeeded elements in the mapped array *pp, or the end (99). */
template <typename T>
void GrowArray(T **pp, size_t *pcMax, size_t cNeeded)
{
    size_t cb = *pcMax * sizeof(T);
    void *pv = GrowMapping(*pp, &cb, cNeeded * sizeof(T));
    if (pv == nullptr)
        exit(EXIT_NO_MEMORY);
    *pp = static_cast<T *>(pv);
    *pcMax = cb / sizeof(T);
}

template <typename T>
void FreeArray(T **pp, size_t *pcMax)
{
    if (*pp != nullptr)
        munmap(*pp, *pcMax * sizeof(T));
    *pp = nullptr;
    *pcMax = 0;
}

/* ------------------------------------------------------------ AppendLine */

void AppendLine(LINEBLOCK *pBlock, const char *p, size_t cch)
{
    size_t off = pBlock->cbText;
    if (off + cch + 1 + TEXT_PAD > pBlock->cbTextMax)
        GrowArray(&pBlock->pchText, &pBlock->cbTextMax, off + cch + 1 + TEXT_PAD);
    if (pBlock->cRuns == 0 || off - pBlock->aRuns[pBlock->cRuns - 1].offBase >= RUN_SPAN) {
        if (pBlock->cRuns == pBlock->cRunsMax)
            GrowArray(&pBlock->aRuns, &pBlock->cRunsMax, pBlock->cRuns + 1);
        pBlock->aRuns[pBlock->cRuns++] = LINERUN{off, pBlock->cLines, 0};
    }
    if (pBlock->cLines == pBlock->cLinesMax)
        GrowArray(&pBlock->aoffLines, &pBlock->cLinesMax, pBlock->cLines + 1);
    LINERUN *pRun = &pBlock->aRuns[pBlock->cRuns - 1];
    pBlock->aoffLines[pBlock->cLines++] = static_cast<uint16_t>(off - pRun->offBase);
    pRun->cLines++;
    memcpy(pBlock->pchText + off, p, cch);
    pBlock->pchText[off + cch] = '\0';
    pBlock->cbText = off + cch + 1;
}

/* ------------------------------------------------------------- line keys */

/* What the sort knows of a line.  bGroup puts short lines (no byte at the
 * column) before or after the others; key orders within the group, already
 * inverted for reverse order; ties go on as text at ofsText past the column
 * (float mode with a NaN: at the column, whatever the keys). */
struct REC {
    uint64_t key;
    uint16_t off;           /* offset of the line within its run */
    uint16_t ofsText;
    uint8_t bGroup;
    uint8_t fShort;
    uint8_t fNan;
    uint8_t bUnused;
};

const uint64_t SIGN_BIT = uint64_t(1) << 63;
const uint64_t ONES = 0x0101010101010101u;
const uint64_t HIGHS = 0x8080808080808080u;

uint64_t Load8(const char *p)
{
    uint64_t u;
    memcpy(&u, p, sizeof u);
    return u;
}

/* Bytes 'A' to 'Z' of a word become 'a' to 'z'. */
uint64_t FoldWord(uint64_t u)
{
    uint64_t uLow = u & ~HIGHS;
    uint64_t uGeA = uLow + (0x80 - 'A') * ONES;
    uint64_t uGtZ = uLow + (0x80 - 'Z' - 1) * ONES;
    return u | ((uGeA & ~uGtZ & ~u & HIGHS) >> 2);
}

/* Bit 7 set in the first zero byte (bits above it may be set too). */
uint64_t ZeroBytes(uint64_t u)
{
    return (u - ONES) & ~u & HIGHS;
}

/* The first 8 bytes of the text at p, case-folded, NUL-padded, as a number
 * that orders as the bytes do; *pcch gets how many were text. */
uint64_t TextKey(const char *p, uint16_t *pcch)
{
    uint64_t u = Load8(p);
    uint64_t uZero = ZeroBytes(u);
    unsigned cch = uZero != 0 ? static_cast<unsigned>(__builtin_ctzll(uZero)) / 8 : 8;
    if (cch < 8)
        u &= (uint64_t(1) << (cch * 8)) - 1;
    *pcch = static_cast<uint16_t>(cch);
    return __builtin_bswap64(FoldWord(u));
}

/* CompareText for lines inside the padded block, 8 bytes at a time. */
int CompareTextInBlock(const char *pA, const char *pB)
{
    for (;; pA += 8, pB += 8) {
        uint64_t uA = Load8(pA);
        uint64_t uB = Load8(pB);
        uint64_t uFoldA = FoldWord(uA);
        uint64_t uFoldB = FoldWord(uB);
        uint64_t uDiff = uFoldA ^ uFoldB;
        uint64_t uZero = ZeroBytes(uA);
        if (uDiff == 0 && uZero == 0)
            continue;
        unsigned iDiff = uDiff != 0 ? static_cast<unsigned>(__builtin_ctzll(uDiff)) / 8 : 8;
        unsigned iZero = uZero != 0 ? static_cast<unsigned>(__builtin_ctzll(uZero)) / 8 : 8;
        if (iZero < iDiff)
            return 0;       /* both end here, equal up to their ends */
        return static_cast<int>((uFoldA >> (iDiff * 8)) & 0xFF)
            - static_cast<int>((uFoldB >> (iDiff * 8)) & 0xFF);
    }
}

uint64_t FloatKey(double dbl)
{
    if (dbl == 0)
        dbl = 0;            /* -0 and 0 are equal */
    uint64_t u;
    memcpy(&u, &dbl, sizeof u);
    return (u & SIGN_BIT) ? ~u : u | SIGN_BIT;
}

REC MakeRec(const char *psz, uint16_t off)
{
    REC rec = {};
    rec.off = off;
    bool fForward = chDirection > 0;
    size_t cchColumn = static_cast<size_t>(iColumn);
    size_t cch = cchColumn > 0 ? strnlen(psz, cchColumn + 1) : 1;
    if (cch <= cchColumn) {
        rec.fShort = 1;
        rec.bGroup = fForward ? 0 : 1;
        rec.key = cch;
    } else {
        rec.bGroup = fForward ? 1 : 0;
        const char *pCol = psz + cchColumn;
        if (fFloatSort) {
            double dbl = ReadFloat(pCol);
            if (dbl != dbl)
                rec.fNan = 1;
            else
                rec.key = FloatKey(dbl);
        } else if (fDateSort) {
            const char *pText;
            rec.key = static_cast<uint64_t>(ReadDateKey(pCol, &pText)) ^ SIGN_BIT;
            rec.ofsText = static_cast<uint16_t>(pText - pCol);
        } else {
            rec.key = TextKey(pCol, &rec.ofsText);
        }
    }
    if (!fForward)
        rec.key = ~rec.key;
    return rec;
}

/* The order of two lines as CompareLines gives it, from their records. */
int CompareRecs(const REC &recA, const char *pszA, const REC &recB, const char *pszB)
{
    if (recA.bGroup != recB.bGroup)
        return recA.bGroup < recB.bGroup ? -1 : 1;
    if (recA.key != recB.key && !(recA.fNan | recB.fNan))
        return recA.key < recB.key ? -1 : 1;
    if (recA.fShort)
        return 0;
    return chDirection * CompareTextInBlock(pszA + iColumn + recA.ofsText,
                                            pszB + iColumn + recB.ofsText);
}

/* ---------------------------------------------------------------- SortRun */

/* Records of one run: their lines lie at pchBase + off; ties keep offsets. */
bool LessInRun(const REC &recA, const REC &recB, const char *pchBase)
{
    int iCmp = CompareRecs(recA, pchBase + recA.off, recB, pchBase + recB.off);
    return iCmp != 0 ? iCmp < 0 : recA.off < recB.off;
}

/* Merge sort: correct for a consistent order, and for any answers of the
 * comparison it only moves records within the array. */
void SortRecs(REC *aRec, REC *aTmp, size_t c, const char *pchBase)
{
    if (c <= 16) {
        for (size_t i = 1; i < c; i++) {
            REC rec = aRec[i];
            size_t j = i;
            for (; j > 0 && LessInRun(rec, aRec[j - 1], pchBase); j--)
                aRec[j] = aRec[j - 1];
            aRec[j] = rec;
        }
        return;
    }
    size_t cLeft = c / 2;
    SortRecs(aRec, aTmp, cLeft, pchBase);
    SortRecs(aRec + cLeft, aTmp + cLeft, c - cLeft, pchBase);
    if (!LessInRun(aRec[cLeft], aRec[cLeft - 1], pchBase))
        return;
    memcpy(aTmp, aRec, c * sizeof(REC));
    size_t iLeft = 0, iRight = cLeft, iOut = 0;
    while (iLeft < cLeft && iRight < c) {
        if (LessInRun(aTmp[iRight], aTmp[iLeft], pchBase))
            aRec[iOut++] = aTmp[iRight++];
        else
            aRec[iOut++] = aTmp[iLeft++];
    }
    while (iLeft < cLeft)
        aRec[iOut++] = aTmp[iLeft++];
    while (iRight < c)
        aRec[iOut++] = aTmp[iRight++];
}

void SortRun(LINEBLOCK *pBlock, const LINERUN &run, REC *aScratch)
{
    const char *pchBase = pBlock->pchText + run.offBase;
    uint16_t *aoff = pBlock->aoffLines + run.iFirst;
    REC *aRec = aScratch;
    REC *aTmp = aScratch + MAX_RUN_LINES;
    for (size_t i = 0; i < run.cLines; i++)
        aRec[i] = MakeRec(pchBase + aoff[i], aoff[i]);
    SortRecs(aRec, aTmp, run.cLines, pchBase);
    for (size_t i = 0; i < run.cLines; i++)
        aoff[i] = aRec[i].off;
}

struct SORTJOB {
    LINEBLOCK *pBlock;
    std::atomic<size_t> iNextRun;
};

struct SORTWORKER {
    SORTJOB *pJob;
    REC *aScratch;
    size_t cScratchMax;
};

void *RunSortWorker(void *pv)
{
    SORTWORKER *pWorker = static_cast<SORTWORKER *>(pv);
    SORTJOB *pJob = pWorker->pJob;
    for (;;) {
        size_t iRun = pJob->iNextRun.fetch_add(1);
        if (iRun >= pJob->pBlock->cRuns)
            return nullptr;
        SortRun(pJob->pBlock, pJob->pBlock->aRuns[iRun], pWorker->aScratch);
    }
}

} // namespace

/* ---------------------------------------------------------- ReadLineBlock */

void ReadLineBlock(const char *pszFile, FILE *pfStdin, LINEBLOCK *pBlock)
{
    *pBlock = LINEBLOCK{};
    char *pchStage = nullptr;
    size_t cbStageMax = 0;
    GrowArray(&pchStage, &cbStageMax, STAGE_SIZE);
    FILE *pf = OpenSource(pszFile, pfStdin);

    /* A disk file's size bounds the block: lines only shrink on the way,
     * except that a long line cut into pieces gets a NUL after each piece. */
    struct stat st;
    if (fstat(fileno(pf), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        size_t cb = static_cast<size_t>(st.st_size);
        GrowArray(&pBlock->pchText, &pBlock->cbTextMax,
                  cb + cb / (LINE_BUF_SIZE - 1) + 1 + TEXT_PAD);
    }

    /* Pieces as one read of LINE_BUF_SIZE bytes would deliver them: up to
     * and including LF, at most LINE_BUF_SIZE - 1 bytes. */
    const size_t cbPieceMax = LINE_BUF_SIZE - 1;
    size_t cbStage = 0;
    bool fEnd = false;
    while (!fEnd) {
        size_t cbWant = STAGE_SIZE - cbStage;
        size_t cbRead = fread(pchStage + cbStage, 1, cbWant, pf);
        cbStage += cbRead;
        fEnd = cbRead < cbWant;

        size_t off = 0;
        for (;;) {
            const char *p = pchStage + off;
            size_t cbLeft = cbStage - off;
            const char *pLf = static_cast<const char *>(
                memchr(p, '\n', cbLeft < cbPieceMax ? cbLeft : cbPieceMax));
            size_t cbPiece;
            if (pLf != nullptr)
                cbPiece = pLf - p + 1;
            else if (cbLeft >= cbPieceMax)
                cbPiece = cbPieceMax;
            else if (fEnd && cbLeft > 0)
                cbPiece = cbLeft;
            else
                break;
            size_t cch = TrimLength(p, strnlen(p, cbPiece));
            if (cch > 0)
                AppendLine(pBlock, p, cch);
            off += cbPiece;
        }
        memmove(pchStage, pchStage + off, cbStage - off);
        cbStage -= off;
    }

    FreeArray(&pchStage, &cbStageMax);
    if (pf != pfStdin)
        fclose(pf);
}

/* ---------------------------------------------------------- SortLineBlock */

void SortLineBlock(LINEBLOCK *pBlock)
{
    SORTJOB job;
    job.pBlock = pBlock;
    job.iNextRun = 0;

    long cCpus = sysconf(_SC_NPROCESSORS_ONLN);
    int cThreads = cCpus < 1 ? 1 : cCpus > MAX_THREADS ? MAX_THREADS : static_cast<int>(cCpus);
    if (static_cast<size_t>(cThreads) > pBlock->cRuns)
        cThreads = pBlock->cRuns > 0 ? static_cast<int>(pBlock->cRuns) : 1;

    SORTWORKER aWorker[MAX_THREADS] = {};
    pthread_t aThread[MAX_THREADS];
    int cStarted = 0;
    GrowArray(&aWorker[0].aScratch, &aWorker[0].cScratchMax, 2 * MAX_RUN_LINES);
    aWorker[0].pJob = &job;
    /* Helpers only as far as memory and threads are available. */
    for (int i = 1; i < cThreads; i++) {
        size_t cb = 0;
        void *pv = GrowMapping(nullptr, &cb, 2 * MAX_RUN_LINES * sizeof(REC));
        if (pv == nullptr)
            break;
        aWorker[i] = SORTWORKER{&job, static_cast<REC *>(pv), cb / sizeof(REC)};
        if (pthread_create(&aThread[i], nullptr, RunSortWorker, &aWorker[i]) != 0) {
            FreeArray(&aWorker[i].aScratch, &aWorker[i].cScratchMax);
            break;
        }
        cStarted = i;
    }
    RunSortWorker(&aWorker[0]);
    for (int i = 1; i <= cStarted; i++)
        pthread_join(aThread[i], nullptr);
    for (int i = 0; i <= cStarted; i++)
        FreeArray(&aWorker[i].aScratch, &aWorker[i].cScratchMax);
}

/* --------------------------------------------------------- WriteLineBlock */

namespace {

/* The merge's view of one sorted run: its current (head) line. */
struct RUNHEAD {
    REC rec;
    const char *psz;        /* in the block, so its address gives input order */
    size_t i;               /* index of the head within the run */
    size_t c;
    const char *pchBase;
    const uint16_t *aoff;
};

void LoadHead(RUNHEAD *pHead)
{
    uint16_t off = pHead->aoff[pHead->i];
    pHead->psz = pHead->pchBase + off;
    pHead->rec = MakeRec(pHead->psz, off);
    if (pHead->i + 1 < pHead->c) {
        /* The run's next line is wanted after about one line of every run
         * has gone out: ask for it (its first 128 bytes) now. */
        const char *pNext = pHead->pchBase + pHead->aoff[pHead->i + 1];
        __builtin_prefetch(pNext);
        __builtin_prefetch(pNext + 64);
    }
}

/* Which head goes out first; a finished run loses to every other. */
bool HeadFirst(const RUNHEAD &headA, const RUNHEAD &headB)
{
    if (headA.i == headA.c || headB.i == headB.c)
        return headB.i == headB.c && headA.i < headA.c;
    int iCmp = CompareRecs(headA.rec, headA.psz, headB.rec, headB.psz);
    if (iCmp != 0)
        return iCmp < 0;
    return headA.psz < headB.psz;
}

} // namespace

void WriteLineBlock(const LINEBLOCK *pBlock, FILE *pf)
{
    size_t cRuns = pBlock->cRuns;
    if (cRuns == 0)
        return;
    RUNHEAD *aHead = nullptr;
    size_t cHeadMax = 0;
    GrowArray(&aHead, &cHeadMax, cRuns);
    size_t *aiTree = nullptr;           /* [0] winner, [1..cRuns-1] losers */
    size_t cTreeMax = 0;
    GrowArray(&aiTree, &cTreeMax, cRuns);
    size_t *aiWin = nullptr;            /* winners while the tree is built */
    size_t cWinMax = 0;
    GrowArray(&aiWin, &cWinMax, 2 * cRuns);
    char *pchOut = nullptr;
    size_t cbOutMax = 0;
    GrowArray(&pchOut, &cbOutMax, OUT_SIZE);

    for (size_t i = 0; i < cRuns; i++) {
        const LINERUN &run = pBlock->aRuns[i];
        RUNHEAD *pHead = &aHead[i];
        pHead->pchBase = pBlock->pchText + run.offBase;
        pHead->aoff = pBlock->aoffLines + run.iFirst;
        pHead->c = run.cLines;
        pHead->i = 0;
        LoadHead(pHead);
    }

    /* Tournament tree: leaves cRuns..2*cRuns-1 are the runs, node n plays
     * the winners of nodes 2n and 2n+1 and keeps the loser. */
    for (size_t i = 0; i < cRuns; i++)
        aiWin[cRuns + i] = i;
    for (size_t iNode = cRuns - 1; iNode >= 1; iNode--) {
        size_t iLeft = aiWin[2 * iNode];
        size_t iRight = aiWin[2 * iNode + 1];
        bool fRightWins = HeadFirst(aHead[iRight], aHead[iLeft]);
        aiWin[iNode] = fRightWins ? iRight : iLeft;
        aiTree[iNode] = fRightWins ? iLeft : iRight;
    }
    aiTree[0] = aiWin[1];
    FreeArray(&aiWin, &cWinMax);

    size_t cbOut = 0;
    for (;;) {
        size_t iWin = aiTree[0];
        RUNHEAD *pHead = &aHead[iWin];
        if (pHead->i == pHead->c)
            break;
        if (cbOut + LINE_BUF_SIZE + 1 > OUT_SIZE) {
            fwrite(pchOut, 1, cbOut, pf);
            cbOut = 0;
        }
        char *pEnd = static_cast<char *>(memccpy(pchOut + cbOut, pHead->psz, '\0', LINE_BUF_SIZE));
        pEnd[-1] = '\n';
        cbOut = pEnd - pchOut;

        if (++pHead->i < pHead->c)
            LoadHead(pHead);
        for (size_t iNode = (iWin + cRuns) / 2; iNode >= 1; iNode /= 2) {
            if (HeadFirst(aHead[aiTree[iNode]], aHead[iWin])) {
                size_t iSwap = aiTree[iNode];
                aiTree[iNode] = iWin;
                iWin = iSwap;
            }
        }
        aiTree[0] = iWin;
    }
    fwrite(pchOut, 1, cbOut, pf);

    FreeArray(&pchOut, &cbOutMax);
    FreeArray(&aiTree, &cTreeMax);
    FreeArray(&aHead, &cHeadMax);
}

/* ---------------------------------------------------------- FreeLineBlock */

void FreeLineBlock(LINEBLOCK *pBlock)
{
    FreeArray(&pBlock->pchText, &pBlock->cbTextMax);
    FreeArray(&pBlock->aoffLines, &pBlock->cLinesMax);
    FreeArray(&pBlock->aRuns, &pBlock->cRunsMax);
    pBlock->cbText = 0;
    pBlock->cLines = 0;
    pBlock->cRuns = 0;
}
