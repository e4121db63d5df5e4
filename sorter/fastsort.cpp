/*
 * fastsort.cpp - the fast path: every kept line in one block (as its length,
 * its bytes and a NUL), cut into runs that grow with the input; each
 * run sorted in place with a 16-byte record holding a prepared key per line;
 * the sorted runs merged straight into the output.
 *
 * Memory: the block holds the lines as records of their length, their bytes
 * and a NUL instead of the line end.  Sort records exist only for the run being sorted
 * (per thread) and for the head line of each run while merging, so the peak
 * stays close to the size of the input.  Runs are read front to back when
 * they are merged, so the merge never waits for memory at random places.
 *
 * Order: a record's key orders lines exactly as CompareLines does wherever
 * the keys differ; equal keys fall back to comparing the text (from the
 * column, or from where the key stopped), and lines that still compare
 * equal keep their input order.  Float mode with a NaN has no consistent
 * order; the sort and the merge used here stay within their arrays whatever
 * the comparison answers, so the output is still every line exactly once.
 */
#include "rowsift.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

struct LINERUN {
    size_t offBase;         /* offset of the run's first line in pchText */
    size_t cbText;          /* bytes of its lines with their NULs */
    size_t cLines;
    size_t iFence;          /* its first entry in the fence table */
    size_t cLinesMax;       /* size limits of the run */
    size_t cbTextMax;
};

namespace {

const unsigned char LONG_LINE = 255;        /* marks a line's 16-bit length */
/* A run holds up to 8192 lines and 1 MB, or a 64th of the lines and bytes
 * read before it if that is more: the runs grow with the input, so that
 * there are never many of them to merge. */
const size_t MIN_RUN_LINES = 8192;
const size_t MIN_RUN_BYTES = 1 << 20;
const size_t MAX_RUN_BYTES = 1 << 30;
const size_t RUN_SHARE = 64;
const size_t TEXT_PAD = 16;                 /* zero bytes after each run's last line */
const size_t STAGE_SIZE = 256 * 1024;       /* bytes read at a time */
const int MAX_THREADS = 4;
const size_t FENCE_STEP = 16;               /* sorted lines per fence entry */
const size_t MAX_PARTS = 64;                /* pieces of the output merged apart */
const size_t PART_BYTES = 256 * 1024;       /* least bytes of lines per piece */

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

/* Room for cNeeded elements in the mapped array *pp; false without memory
 * (the array stays as it was). */
template <typename T>
bool TryGrowArray(T **pp, size_t *pcMax, size_t cNeeded)
{
    size_t cb = *pcMax * sizeof(T);
    void *pv = GrowMapping(*pp, &cb, cNeeded * sizeof(T));
    if (pv == nullptr)
        return false;
    *pp = static_cast<T *>(pv);
    *pcMax = cb / sizeof(T);
    return true;
}

/* TryGrowArray, or the end of the process (99).  Only the main thread
 * ends the process; workers report and stop. */
template <typename T>
void GrowArray(T **pp, size_t *pcMax, size_t cNeeded)
{
    if (!TryGrowArray(pp, pcMax, cNeeded))
        exit(EXIT_NO_MEMORY);
}

template <typename T>
void FreeArray(T **pp, size_t *pcMax)
{
    if (*pp != nullptr)
        munmap(*pp, *pcMax * sizeof(T));
    *pp = nullptr;
    *pcMax = 0;
}

/* ---------------------------------------------------------- line records */

/* A line in the block is a record: its length, its bytes and a NUL.  The
 * length is one byte below 255, else 255, two bytes, 255, so that it can
 * be read from either side. */
size_t PrefixSize(size_t cch)
{
    return cch < LONG_LINE ? 1 : 4;
}

size_t RecordSize(size_t cch)
{
    return PrefixSize(cch) + cch + 1;
}

/* Length of the line at psz (at most LINE_BUF_SIZE - 1). */
size_t LineLength(const char *psz)
{
    unsigned char b = static_cast<unsigned char>(psz[-1]);
    if (b != LONG_LINE)
        return b;
    uint16_t cch;
    memcpy(&cch, psz - 3, sizeof cch);
    return cch;
}

const char *LineOfRecord(const char *pRecord)
{
    return pRecord + (static_cast<unsigned char>(*pRecord) == LONG_LINE ? 4 : 1);
}

const char *RecordOfLine(const char *psz)
{
    return psz - PrefixSize(LineLength(psz));
}

/* ------------------------------------------------------------- line keys */

/* What the sort knows of a line.  bGroup puts short lines (no byte at the
 * column) before or after the others; key orders within the group, already
 * inverted for reverse order; ties go on as text at ofsText past the column
 * (float mode with a NaN: at the column, whatever the keys). */
struct REC {
    uint64_t key;
    uint32_t off;           /* offset of the line within its run */
    uint16_t ofsText;
    uint8_t bGroup : 1;
    uint8_t fShort : 1;
    uint8_t fNan : 1;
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

REC MakeRec(const char *psz, uint32_t off)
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
__attribute__((noinline)) bool LessInRunByLines(const REC &recA, const REC &recB, const char *pchBase)
{
    int iCmp = CompareRecs(recA, pchBase + recA.off, recB, pchBase + recB.off);
    return iCmp != 0 ? iCmp < 0 : recA.off < recB.off;
}

inline bool LessInRun(const REC &recA, const REC &recB, const char *pchBase)
{
    if (recA.key != recB.key && recA.bGroup == recB.bGroup && !(recA.fNan | recB.fNan))
        return recA.key < recB.key;
    return LessInRunByLines(recA, recB, pchBase);
}

/* Merge sort: correct for a consistent order, and for any answers of
 * fLess it only moves elements within the array. */
template <typename T, typename LESS>
void MergeSort(T *a, T *aTmp, size_t c, LESS fLess)
{
    if (c <= 16) {
        for (size_t i = 1; i < c; i++) {
            T t = a[i];
            size_t j = i;
            for (; j > 0 && fLess(t, a[j - 1]); j--)
                a[j] = a[j - 1];
            a[j] = t;
        }
        return;
    }
    size_t cLeft = c / 2;
    MergeSort(a, aTmp, cLeft, fLess);
    MergeSort(a + cLeft, aTmp + cLeft, c - cLeft, fLess);
    if (!fLess(a[cLeft], a[cLeft - 1]))
        return;
    /* The left half moves aside; the output never overtakes the right half. */
    memcpy(static_cast<void *>(aTmp), a, cLeft * sizeof(T));
    size_t iLeft = 0, iRight = cLeft, iOut = 0;
    while (iLeft < cLeft && iRight < c) {
        bool fRight = fLess(a[iRight], aTmp[iLeft]);
        a[iOut++] = fRight ? a[iRight] : aTmp[iLeft];
        iRight += fRight;
        iLeft += !fRight;
    }
    while (iLeft < cLeft)
        a[iOut++] = aTmp[iLeft++];
}

/* Sorts records of one group and without NaN: where the keys alone decide,
 * the records are dealt out by the highest byte in which their keys differ
 * (keeping their order), pile by pile down to small piles, which the
 * comparison sort orders. */
void SortByKeyBytes(REC *aRec, REC *aTmp, size_t c, const char *pchBase)
{
    uint64_t keyDiff = 0;
    for (size_t i = 1; i < c; i++)
        keyDiff |= aRec[i].key ^ aRec[0].key;
    if (c <= 64 || keyDiff == 0) {
        MergeSort(aRec, aTmp, c, [pchBase](const REC &recA, const REC &recB) {
            return LessInRun(recA, recB, pchBase);
        });
        return;
    }
    int iShift = (63 - __builtin_clzll(keyDiff)) & ~7;
    size_t acPile[257] = {};
    for (size_t i = 0; i < c; i++)
        acPile[((aRec[i].key >> iShift) & 0xFF) + 1]++;
    for (size_t i = 1; i < 257; i++)
        acPile[i] += acPile[i - 1];
    size_t aiNext[256];
    memcpy(aiNext, acPile, sizeof aiNext);
    for (size_t i = 0; i < c; i++)
        aTmp[aiNext[(aRec[i].key >> iShift) & 0xFF]++] = aRec[i];
    memcpy(static_cast<void *>(aRec), aTmp, c * sizeof(REC));
    for (size_t iPile = 0; iPile < 256; iPile++)
        SortByKeyBytes(aRec + acPile[iPile], aTmp + acPile[iPile], acPile[iPile + 1] - acPile[iPile], pchBase);
}

/* Sorts the lines of a run and puts them back in that order; notes where
 * every FENCE_STEP-th line of the sorted run starts. */
bool SortRun(LINEBLOCK *pBlock, const LINERUN &run, REC *aRec, REC *aTmp, char *pchSorted)
{
    char *pchBase = pBlock->pchText + run.offBase;
    size_t c = run.cLines;
    bool fNan = false;
    bool fMixed = false;            /* short and long lines */
    const char *psz = LineOfRecord(pchBase);
    for (size_t i = 0; i < c; i++) {
        aRec[i] = MakeRec(psz, static_cast<uint32_t>(psz - pchBase));
        fNan |= aRec[i].fNan;
        fMixed |= aRec[i].bGroup != aRec[0].bGroup;
        psz = LineOfRecord(psz + LineLength(psz) + 1);
    }
    if (!fNan && !fMixed)
        SortByKeyBytes(aRec, aTmp, c, pchBase);
    else
        MergeSort(aRec, aTmp, c, [pchBase](const REC &recA, const REC &recB) {
            return LessInRun(recA, recB, pchBase);
        });

    char *pchOut = pchSorted;
    uint32_t *aoffFence = pBlock->aoffFences + run.iFence;
    for (size_t i = 0; i < c; i++) {
        if (i % FENCE_STEP == 0)
            aoffFence[i / FENCE_STEP] = static_cast<uint32_t>(pchOut - pchSorted);
        const char *pszLine = pchBase + aRec[i].off;
        size_t cb = RecordSize(LineLength(pszLine));
        memcpy(pchOut, RecordOfLine(pszLine), cb);
        pchOut += cb;
    }
    memcpy(pchBase, pchSorted, run.cbText);
    return fNan;
}

/* A worker's scratch, grown to the largest run it sorts: two record arrays
 * and the run's text in sorted order. */
struct SORTWORKER {
    SORTJOB *pJob;
    REC *aRec;
    size_t cRecMax;
    REC *aTmp;
    size_t cTmpMax;
    char *pchSorted;
    size_t cbSortedMax;
    bool fNan;              /* a line read as NaN */
    bool fNoMemory;         /* stopped: its scratch could not grow */
};

void FreeSortWorker(SORTWORKER *pWorker)
{
    FreeArray(&pWorker->aRec, &pWorker->cRecMax);
    FreeArray(&pWorker->aTmp, &pWorker->cTmpMax);
    FreeArray(&pWorker->pchSorted, &pWorker->cbSortedMax);
}

/* Threads worth starting: one per processor, within MAX_THREADS. */
int CountThreads()
{
    long cCpus = sysconf(_SC_NPROCESSORS_ONLN);
    return cCpus < 1 ? 1 : cCpus > MAX_THREADS ? MAX_THREADS : static_cast<int>(cCpus);
}

} // namespace

/* Runs are sorted as soon as they are complete, by helper threads while the
 * input is still being read, then by every thread.  The reader moves the
 * block's arrays (growing them) only under the write lock; a worker sorts
 * a run under the read lock. */
struct SORTJOB {
    LINEBLOCK *pBlock;
    pthread_mutex_t mutex;          /* guards the three counters below */
    pthread_cond_t cond;
    size_t cRunsReady;              /* runs complete */
    size_t iNextRun;                /* next run to sort */
    bool fReadDone;
    pthread_rwlock_t rwlock;
    SORTWORKER aWorker[MAX_THREADS];
    pthread_t aThread[MAX_THREADS];
    int cHelpers;
};

namespace {

void *RunSortWorker(void *pv)
{
    SORTWORKER *pWorker = static_cast<SORTWORKER *>(pv);
    SORTJOB *pJob = pWorker->pJob;
    LINEBLOCK *pBlock = pJob->pBlock;
    for (;;) {
        pthread_mutex_lock(&pJob->mutex);
        while (pJob->iNextRun >= pJob->cRunsReady && !pJob->fReadDone)
            pthread_cond_wait(&pJob->cond, &pJob->mutex);
        if (pJob->iNextRun >= pJob->cRunsReady) {
            pthread_mutex_unlock(&pJob->mutex);
            return nullptr;
        }
        size_t iRun = pJob->iNextRun++;
        pthread_mutex_unlock(&pJob->mutex);

        pthread_rwlock_rdlock(&pJob->rwlock);
        const LINERUN &run = pBlock->aRuns[iRun];
        pWorker->fNoMemory = !TryGrowArray(&pWorker->aRec, &pWorker->cRecMax, run.cLines)
            || !TryGrowArray(&pWorker->aTmp, &pWorker->cTmpMax, run.cLines)
            || !TryGrowArray(&pWorker->pchSorted, &pWorker->cbSortedMax, run.cbText);
        if (!pWorker->fNoMemory)
            pWorker->fNan |= SortRun(pBlock, run, pWorker->aRec, pWorker->aTmp, pWorker->pchSorted);
        pthread_rwlock_unlock(&pJob->rwlock);
        if (pWorker->fNoMemory)
            return nullptr;     /* the process ends when the workers are done */
    }
}

/* Tells the workers that the first cRuns runs are complete. */
void PublishRuns(SORTJOB *pJob, size_t cRuns, bool fReadDone)
{
    pthread_mutex_lock(&pJob->mutex);
    pJob->cRunsReady = cRuns;
    pJob->fReadDone = fReadDone;
    pthread_cond_broadcast(&pJob->cond);
    pthread_mutex_unlock(&pJob->mutex);
}

/* GrowArray for the block's arrays, which workers may be reading. */
template <typename T>
void GrowShared(SORTJOB *pJob, T **pp, size_t *pcMax, size_t cNeeded)
{
    if (cNeeded <= *pcMax)
        return;
    pthread_rwlock_wrlock(&pJob->rwlock);
    GrowArray(pp, pcMax, cNeeded);
    pthread_rwlock_unlock(&pJob->rwlock);
}

/* Sets up the sorting and starts the helpers (as far as memory and
 * threads allow); the calling thread is worker 0 later. */
void StartSortJob(LINEBLOCK *pBlock)
{
    SORTJOB *pJob = nullptr;
    size_t cJobMax = 0;
    GrowArray(&pJob, &cJobMax, 1);
    pJob->pBlock = pBlock;
    pthread_mutex_init(&pJob->mutex, nullptr);
    pthread_cond_init(&pJob->cond, nullptr);
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&pJob->rwlock, &attr);
    pthread_rwlockattr_destroy(&attr);
    pBlock->pJob = pJob;

    int cThreads = CountThreads();
    for (int i = 1; i < cThreads; i++) {
        pJob->aWorker[i] = SORTWORKER{pJob, nullptr, 0, nullptr, 0, nullptr, 0, false, false};
        if (pthread_create(&pJob->aThread[i], nullptr, RunSortWorker, &pJob->aWorker[i]) != 0)
            break;
        pJob->cHelpers = i;
    }
}

/* Stores a line as a record (length, bytes, NUL); a run that is
 * complete goes to the workers. */
void AppendLine(LINEBLOCK *pBlock, const char *p, size_t cch)
{
    SORTJOB *pJob = pBlock->pJob;
    size_t off = pBlock->cbText;
    size_t cbRecord = RecordSize(cch);
    const LINERUN *pLast = pBlock->cRuns > 0 ? &pBlock->aRuns[pBlock->cRuns - 1] : nullptr;
    bool fNewRun = pLast == nullptr || pLast->cLines == pLast->cLinesMax
        || pLast->cbText + cbRecord > pLast->cbTextMax;
    if (fNewRun && pLast != nullptr)
        off += TEXT_PAD;    /* a run's reads past its last line stay in zeros */
    GrowShared(pJob, &pBlock->pchText, &pBlock->cbTextMax, off + cbRecord + TEXT_PAD);
    if (fNewRun) {
        size_t cLinesMax = std::max(MIN_RUN_LINES, pBlock->cLines / RUN_SHARE);
        size_t cbTextMax = std::min(MAX_RUN_BYTES, std::max(MIN_RUN_BYTES, off / RUN_SHARE));
        size_t cFences = (cLinesMax + FENCE_STEP - 1) / FENCE_STEP;
        GrowShared(pJob, &pBlock->aRuns, &pBlock->cRunsMax, pBlock->cRuns + 1);
        GrowShared(pJob, &pBlock->aoffFences, &pBlock->cFencesMax, pBlock->cFences + cFences);
        pBlock->aRuns[pBlock->cRuns] = LINERUN{off, 0, 0, pBlock->cFences, cLinesMax, cbTextMax};
        pBlock->cFences += cFences;
        pBlock->cRuns++;
        if (pBlock->cRuns > 1)
            PublishRuns(pJob, pBlock->cRuns - 1, false);
    }
    LINERUN *pRun = &pBlock->aRuns[pBlock->cRuns - 1];
    pRun->cLines++;
    pRun->cbText += cbRecord;
    pBlock->cLines++;
    char *pch = pBlock->pchText + off;
    if (cch < LONG_LINE) {
        *pch++ = static_cast<char>(cch);
    } else {
        uint16_t cch16 = static_cast<uint16_t>(cch);
        pch[0] = static_cast<char>(LONG_LINE);
        memcpy(pch + 1, &cch16, sizeof cch16);
        pch[3] = static_cast<char>(LONG_LINE);
        pch += 4;
    }
    memcpy(pch, p, cch);
    pch[cch] = '\0';
    pBlock->cbText = off + cbRecord;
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
     * and each gains its length and NUL for the line end it loses.  The
     * bound counts two bytes of the file per line; lines are seldom so short,
     * and the pages never filled take no memory. */
    struct stat st;
    if (fstat(fileno(pf), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        size_t cb = static_cast<size_t>(st.st_size);
        GrowArray(&pBlock->pchText, &pBlock->cbTextMax, 2 * cb + RecordSize(0) + TEXT_PAD);
    }
    StartSortJob(pBlock);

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

    PublishRuns(pBlock->pJob, pBlock->cRuns, true);
    FreeArray(&pchStage, &cbStageMax);
    if (pf != pfStdin)
        fclose(pf);
}

/* ---------------------------------------------------------- SortLineBlock */

void SortLineBlock(LINEBLOCK *pBlock)
{
    SORTJOB *pJob = pBlock->pJob;
    SORTWORKER *pWorker = &pJob->aWorker[0];
    *pWorker = SORTWORKER{pJob, nullptr, 0, nullptr, 0, nullptr, 0, false, false};
    RunSortWorker(pWorker);
    for (int i = 1; i <= pJob->cHelpers; i++)
        pthread_join(pJob->aThread[i], nullptr);

    pBlock->fUnordered = false;
    bool fNoMemory = false;
    for (int i = 0; i <= pJob->cHelpers; i++) {
        pBlock->fUnordered |= pJob->aWorker[i].fNan;
        fNoMemory |= pJob->aWorker[i].fNoMemory;
        FreeSortWorker(&pJob->aWorker[i]);
    }
    if (fNoMemory)
        exit(EXIT_NO_MEMORY);
    pthread_rwlock_destroy(&pJob->rwlock);
    pthread_cond_destroy(&pJob->cond);
    pthread_mutex_destroy(&pJob->mutex);
    size_t cJobMax = 1;
    FreeArray(&pJob, &cJobMax);
    pBlock->pJob = nullptr;
}

/* --------------------------------------------------------- WriteLineBlock */

namespace {

/* The merge's view of one sorted run: its current (head) line. */
struct RUNHEAD {
    REC rec;
    const char *psz;        /* the head line */
    size_t i;               /* index of the head within the run */
    size_t c;
};

/* A node of the tournament: the run that lost there, with what decides
 * most matches without looking at the lines: group above key.  A finished
 * run has a group above all; a NaN a flag that sends matches to HeadFirst. */
struct NODE {
    uint64_t key;
    uint32_t uGroup;
    uint32_t iRun;
};

const uint32_t GROUP_DONE = 2;
const uint32_t GROUP_NAN = 4;

NODE NodeOf(const RUNHEAD &head, size_t iRun)
{
    uint32_t uGroup = head.i == head.c ? GROUP_DONE : head.rec.bGroup | (head.rec.fNan ? GROUP_NAN : 0);
    return NODE{head.rec.key, uGroup, static_cast<uint32_t>(iRun)};
}

void LoadHead(RUNHEAD *pHead, const char *psz)
{
    pHead->psz = psz;
    pHead->rec = MakeRec(psz, 0);
}

/* Which head goes out first: a finished run loses to every other, and of
 * two equal lines the one from the earlier run (heads lie in run order). */
bool HeadFirst(const RUNHEAD &headA, const RUNHEAD &headB)
{
    if (headA.i == headA.c || headB.i == headB.c)
        return headB.i == headB.c && headA.i < headA.c;
    int iCmp = CompareRecs(headA.rec, headA.psz, headB.rec, headB.psz);
    if (iCmp != 0)
        return iCmp < 0;
    return &headA < &headB;
}

/* HeadFirst for the runs of two nodes, decided by the nodes where they can. */
inline bool NodeFirst(const NODE &nodeA, const NODE &nodeB, const RUNHEAD *aHead)
{
    if ((nodeA.key != nodeB.key || nodeA.uGroup != nodeB.uGroup)
        && ((nodeA.uGroup | nodeB.uGroup) & GROUP_NAN) == 0) [[likely]]
        return nodeA.uGroup != nodeB.uGroup ? nodeA.uGroup < nodeB.uGroup : nodeA.key < nodeB.key;
    return HeadFirst(aHead[nodeA.iRun], aHead[nodeB.iRun]);
}

/* Where a piece of the output begins within a run: line index and byte
 * offset of that line's record in the run. */
struct SPLIT {
    uint32_t i;
    uint32_t off;
};

/* A line that divides the output into pieces. */
struct SPLITTER {
    REC rec;
    const char *psz;
    size_t iRun;
    size_t iLine;           /* index in its sorted run */
};

/* The line at psz (index iLine of run iRun) goes out before the splitter. */
bool LineBefore(const char *psz, size_t iRun, size_t iLine, const SPLITTER &spl)
{
    REC rec = MakeRec(psz, 0);
    int iCmp = CompareRecs(rec, psz, spl.rec, spl.psz);
    if (iCmp != 0)
        return iCmp < 0;
    return iRun != spl.iRun ? iRun < spl.iRun : iLine < spl.iLine;
}

/* The first line of a sorted run that does not go out before spl. */
SPLIT FindSplit(const LINEBLOCK *pBlock, size_t iRun, const SPLITTER &spl)
{
    const LINERUN &run = pBlock->aRuns[iRun];
    const char *pchBase = pBlock->pchText + run.offBase;
    const uint32_t *aoffFence = pBlock->aoffFences + run.iFence;
    size_t cFences = (run.cLines + FENCE_STEP - 1) / FENCE_STEP;
    size_t iLow = 0, iHigh = cFences;       /* fences before spl: iLow of them */
    while (iLow < iHigh) {
        size_t iMid = (iLow + iHigh) / 2;
        if (LineBefore(LineOfRecord(pchBase + aoffFence[iMid]), iRun, iMid * FENCE_STEP, spl))
            iLow = iMid + 1;
        else
            iHigh = iMid;
    }
    if (iLow == 0)
        return SPLIT{0, 0};
    size_t i = (iLow - 1) * FENCE_STEP;
    size_t off = aoffFence[iLow - 1];
    do {
        off += RecordSize(LineLength(LineOfRecord(pchBase + off)));
        i++;
    } while (i < run.cLines && i % FENCE_STEP != 0
             && LineBefore(LineOfRecord(pchBase + off), iRun, i, spl));
    return SPLIT{static_cast<uint32_t>(i), static_cast<uint32_t>(off)};
}

/* Lines that divide the output into cParts pieces of about equal size:
 * the fences of all runs, ordered, at equal steps. */
void ChooseSplitters(const LINEBLOCK *pBlock, SPLITTER *aSplitter, size_t cParts)
{
    /* About 64 samples for each piece are plenty: every cStride-th fence,
     * starting at a different place in each run, so that the samples spread
     * over all of the order (sorted runs of random lines look alike); every
     * run gives one at least. */
    size_t cFences = 0;
    for (size_t iRun = 0; iRun < pBlock->cRuns; iRun++)
        cFences += (pBlock->aRuns[iRun].cLines + FENCE_STEP - 1) / FENCE_STEP;
    size_t cStride = cFences / (64 * cParts) + 1;
    SPLITTER *aSample = nullptr, *aTmp = nullptr;
    size_t cSampleMax = 0, cTmpMax = 0;
    GrowArray(&aSample, &cSampleMax, cFences / cStride + pBlock->cRuns);
    GrowArray(&aTmp, &cTmpMax, cFences / cStride + pBlock->cRuns);
    size_t cSamples = 0;
    for (size_t iRun = 0; iRun < pBlock->cRuns; iRun++) {
        const LINERUN &run = pBlock->aRuns[iRun];
        size_t cRunFences = (run.cLines + FENCE_STEP - 1) / FENCE_STEP;
        size_t iFirst = (iRun * 7 + cStride / 2) % cStride;
        if (iFirst >= cRunFences)
            iFirst = cRunFences - 1;
        for (size_t i = iFirst; i < cRunFences; i += cStride) {
            const char *psz = LineOfRecord(pBlock->pchText + run.offBase + pBlock->aoffFences[run.iFence + i]);
            aSample[cSamples++] = SPLITTER{MakeRec(psz, 0), psz, iRun, i * FENCE_STEP};
        }
    }
    MergeSort(aSample, aTmp, cSamples, [](const SPLITTER &a, const SPLITTER &b) {
        return LineBefore(a.psz, a.iRun, a.iLine, b);
    });
    for (size_t iPart = 1; iPart < cParts; iPart++)
        aSplitter[iPart] = aSample[iPart * cSamples / cParts];
    FreeArray(&aTmp, &cTmpMax);
    FreeArray(&aSample, &cSampleMax);
}

/* Merges piece iPart: from every run the lines between its splits. */
struct MERGEJOB {
    const LINEBLOCK *pBlock;
    FILE *pf;
    size_t cParts;
    SPLITTER aSplitter[MAX_PARTS];  /* [i] begins piece i (from 1) */
    SPLIT *aSplit;                  /* row i: where piece i begins in each run */
    std::atomic<size_t> iNextRow;
    std::atomic<size_t> iNextPart;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    size_t cPartsWritten;
};

struct MERGEWORKER {
    MERGEJOB *pJob;
    RUNHEAD *aHead;
    size_t cHeadMax;
    NODE *aNode;
    size_t cNodeMax;
    char *pchOut;
    size_t cbOutMax;
};

/* Merges the lines of one piece into pWorker->pchOut; returns the bytes. */
size_t MergePart(MERGEWORKER *pWorker, size_t iPart)
{
    const LINEBLOCK *pBlock = pWorker->pJob->pBlock;
    size_t cRuns = pBlock->cRuns;
    const MERGEJOB *pJob = pWorker->pJob;
    RUNHEAD *aHead = pWorker->aHead;
    NODE *aNode = pWorker->aNode;
    for (size_t iRun = 0; iRun < cRuns; iRun++) {
        const LINERUN &run = pBlock->aRuns[iRun];
        SPLIT splBegin = pJob->aSplit[iPart * cRuns + iRun];
        SPLIT splEnd = pJob->aSplit[(iPart + 1) * cRuns + iRun];
        RUNHEAD *pHead = &aHead[iRun];
        pHead->i = splBegin.i;
        pHead->c = splEnd.i;
        if (pHead->i < pHead->c)
            LoadHead(pHead, LineOfRecord(pBlock->pchText + run.offBase + splBegin.off));
    }
    char *pchOut = pWorker->pchOut;

    /* Play from the leaves up; aNode's upper half keeps the winners. */
    NODE *aWinner = aNode + cRuns;
    auto WinnerOf = [&](size_t iNode) {
        return iNode >= cRuns ? NodeOf(aHead[iNode - cRuns], iNode - cRuns) : aWinner[iNode];
    };
    for (size_t iNode = cRuns - 1; iNode >= 1; iNode--) {
        NODE nodeLeft = WinnerOf(2 * iNode);
        NODE nodeRight = WinnerOf(2 * iNode + 1);
        bool fRightFirst = NodeFirst(nodeRight, nodeLeft, aHead);
        aWinner[iNode] = fRightFirst ? nodeRight : nodeLeft;
        aNode[iNode] = fRightFirst ? nodeLeft : nodeRight;
    }
    NODE nodeWin = WinnerOf(1);

    size_t cbOut = 0;
    while (nodeWin.uGroup != GROUP_DONE) {
        RUNHEAD *pHead = &aHead[nodeWin.iRun];
        size_t cch = LineLength(pHead->psz);
        memcpy(pchOut + cbOut, pHead->psz, cch);
        pchOut[cbOut + cch] = '\n';
        cbOut += cch + 1;

        if (++pHead->i < pHead->c)
            LoadHead(pHead, LineOfRecord(pHead->psz + cch + 1));
        nodeWin = NodeOf(*pHead, nodeWin.iRun);
        for (size_t iNode = (nodeWin.iRun + cRuns) / 2; iNode != 0; iNode /= 2) {
            NODE nodeOther = aNode[iNode];
            bool fOtherFirst = NodeFirst(nodeOther, nodeWin, aHead);
            aNode[iNode] = fOtherFirst ? nodeWin : nodeOther;
            nodeWin = fOtherFirst ? nodeOther : nodeWin;
        }
    }
    return cbOut;
}

/* Fills rows of the split table, taking them in turn. */
void *RunSplitWorker(void *pv)
{
    MERGEJOB *pJob = static_cast<MERGEJOB *>(pv);
    const LINEBLOCK *pBlock = pJob->pBlock;
    for (;;) {
        size_t iRow = pJob->iNextRow.fetch_add(1) + 1;
        if (iRow >= pJob->cParts)
            return nullptr;
        for (size_t iRun = 0; iRun < pBlock->cRuns; iRun++)
            pJob->aSplit[iRow * pBlock->cRuns + iRun] = FindSplit(pBlock, iRun, pJob->aSplitter[iRow]);
    }
}

/* Takes pieces in turn, merges each, and writes it when the pieces before
 * it have been written. */
void *RunMergeWorker(void *pv)
{
    MERGEWORKER *pWorker = static_cast<MERGEWORKER *>(pv);
    MERGEJOB *pJob = pWorker->pJob;
    for (;;) {
        size_t iPart = pJob->iNextPart.fetch_add(1);
        if (iPart >= pJob->cParts)
            return nullptr;
        size_t cb = MergePart(pWorker, iPart);
        pthread_mutex_lock(&pJob->mutex);
        while (pJob->cPartsWritten != iPart)
            pthread_cond_wait(&pJob->cond, &pJob->mutex);
        pthread_mutex_unlock(&pJob->mutex);
        fwrite(pWorker->pchOut, 1, cb, pJob->pf);
        pthread_mutex_lock(&pJob->mutex);
        pJob->cPartsWritten++;
        pthread_cond_broadcast(&pJob->cond);
        pthread_mutex_unlock(&pJob->mutex);
    }
}

void FreeMergeWorker(MERGEWORKER *pWorker)
{
    FreeArray(&pWorker->aHead, &pWorker->cHeadMax);
    FreeArray(&pWorker->aNode, &pWorker->cNodeMax);
    FreeArray(&pWorker->pchOut, &pWorker->cbOutMax);
}

/* A worker with room for cbOut bytes of output; false without memory. */
bool MakeMergeWorker(MERGEWORKER *pWorker, MERGEJOB *pJob, size_t cRuns, size_t cbOut)
{
    *pWorker = MERGEWORKER{pJob, nullptr, 0, nullptr, 0, nullptr, 0};
    size_t cbHead = 0, cbNode = 0, cbOutMax = 0;
    pWorker->aHead = static_cast<RUNHEAD *>(GrowMapping(nullptr, &cbHead, cRuns * sizeof(RUNHEAD)));
    pWorker->cHeadMax = cbHead / sizeof(RUNHEAD);
    pWorker->aNode = static_cast<NODE *>(GrowMapping(nullptr, &cbNode, 2 * cRuns * sizeof(NODE)));
    pWorker->cNodeMax = cbNode / sizeof(NODE);
    pWorker->pchOut = static_cast<char *>(GrowMapping(nullptr, &cbOutMax, cbOut));
    pWorker->cbOutMax = cbOutMax;
    if (pWorker->aHead != nullptr && pWorker->aNode != nullptr && pWorker->pchOut != nullptr)
        return true;
    FreeMergeWorker(pWorker);
    return false;
}

/* Runs pfn on up to cThreads - 1 new threads (apv[1], ...) and on this one
 * (apv[0]), and waits for them; fewer threads when they cannot be had. */
void RunOnThreads(void *(*pfn)(void *), void *const *apv, int cThreads)
{
    pthread_t aThread[MAX_THREADS];
    int cStarted = 1;
    while (cStarted < cThreads && pthread_create(&aThread[cStarted], nullptr, pfn, apv[cStarted]) == 0)
        cStarted++;
    pfn(apv[0]);
    for (int i = 1; i < cStarted; i++)
        pthread_join(aThread[i], nullptr);
}

} // namespace

void WriteLineBlock(const LINEBLOCK *pBlock, FILE *pf)
{
    size_t cRuns = pBlock->cRuns;
    if (cRuns == 0)
        return;
    /* Pieces only where they pay, and not when the order is not consistent
     * (a NaN): each piece finds its lines in every run by the splitters, and
     * only a consistent order makes the pieces meet exactly. */
    int cThreads = CountThreads();
    size_t cParts = cThreads > 1 && !pBlock->fUnordered ? pBlock->cbText / PART_BYTES : 1;
    cParts = cParts < 1 ? 1 : cParts > MAX_PARTS ? MAX_PARTS : cParts;

    MERGEJOB job;
    job.pBlock = pBlock;
    job.pf = pf;
    job.cParts = cParts;
    if (cParts > 1)
        ChooseSplitters(pBlock, job.aSplitter, cParts);
    job.aSplit = nullptr;
    size_t cSplitMax = 0;
    GrowArray(&job.aSplit, &cSplitMax, (cParts + 1) * cRuns);
    for (size_t iRun = 0; iRun < cRuns; iRun++) {
        const LINERUN &run = pBlock->aRuns[iRun];
        job.aSplit[iRun] = SPLIT{0, 0};
        job.aSplit[cParts * cRuns + iRun] =
            SPLIT{static_cast<uint32_t>(run.cLines), static_cast<uint32_t>(run.cbText)};
    }
    job.iNextRow = 0;
    job.iNextPart = 0;
    pthread_mutex_init(&job.mutex, nullptr);
    pthread_cond_init(&job.cond, nullptr);
    job.cPartsWritten = 0;

    void *apvJob[MAX_THREADS];
    for (int i = 0; i < MAX_THREADS; i++)
        apvJob[i] = &job;
    if (cParts > 1)
        RunOnThreads(RunSplitWorker, apvJob, cThreads);

    /* Output takes each line's bytes and a LF, less than the records; all
     * the memory is had before anything is written. */
    size_t cbPartMax = 0;
    for (size_t iPart = 0; iPart < cParts; iPart++) {
        size_t cbPart = 0;
        for (size_t iRun = 0; iRun < cRuns; iRun++)
            cbPart += job.aSplit[(iPart + 1) * cRuns + iRun].off - job.aSplit[iPart * cRuns + iRun].off;
        cbPartMax = std::max(cbPartMax, cbPart);
    }
    MERGEWORKER aWorker[MAX_THREADS];
    void *apvWorker[MAX_THREADS];
    if (!MakeMergeWorker(&aWorker[0], &job, cRuns, cbPartMax + 1))
        exit(EXIT_NO_MEMORY);
    apvWorker[0] = &aWorker[0];
    int cWorkers = 1;
    while (cWorkers < cThreads && static_cast<size_t>(cWorkers) < cParts
           && MakeMergeWorker(&aWorker[cWorkers], &job, cRuns, cbPartMax + 1)) {
        apvWorker[cWorkers] = &aWorker[cWorkers];
        cWorkers++;
    }
    RunOnThreads(RunMergeWorker, apvWorker, cWorkers);
    for (int i = 0; i < cWorkers; i++)
        FreeMergeWorker(&aWorker[i]);
    pthread_cond_destroy(&job.cond);
    pthread_mutex_destroy(&job.mutex);
    FreeArray(&job.aSplit, &cSplitMax);
}

/* ---------------------------------------------------------- FreeLineBlock */

void FreeLineBlock(LINEBLOCK *pBlock)
{
    FreeArray(&pBlock->pchText, &pBlock->cbTextMax);
    FreeArray(&pBlock->aRuns, &pBlock->cRunsMax);
    FreeArray(&pBlock->aoffFences, &pBlock->cFencesMax);
    pBlock->cbText = 0;
    pBlock->cLines = 0;
    pBlock->cRuns = 0;
}
