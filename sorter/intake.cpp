/*
 * intake.cpp - intake into the block: the input read in large chunks, each
 * cut where a piece ends, and sorted into runs by worker threads while the
 * reading goes on; the runs spilled to the temporary file whenever the next
 * chunk would take them past the memory budget.
 *
 * A chunk ends where a piece ends (after an LF, or after whole pieces of
 * LINE_BUF_SIZE - 1 bytes), so each chunk is cut into lines on its own and
 * exactly as one read after another would cut the whole input.  The bytes
 * after the cut start the next chunk.
 */
#include "fastsort.h"

#include "crt.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* A chunk is 1/128 to 1/64 of the input when its size is known (a disk
 * file), else of the bytes read before it (a power of two within the plan's
 * bounds): the runs grow with the input, so there are never very many, and
 * the chunks being read and sorted take a small share of memory beside
 * them. */
const size_t RUN_SHARE = 64;

/* A chunk buffer's first bytes in small pages. */
const size_t CHUNK_HUGE_PAGES = 4 << 20;

/* The buffer asked for an input pipe. */
const int PIPE_BYTES = 1 << 20;

struct CHUNK {
    char *pch;
    size_t cbMax;               /* bytes it holds now; CHUNK_PAD more are readable */
    size_t cbReserved;          /* bytes it may grow to (and CHUNK_PAD) */
    size_t cbMade;              /* bytes at its start made memory */
    size_t cb;                  /* bytes read into it, up to the cut */
    uint64_t iChunk;            /* its place in the input */
    CHUNK *pNext;
};

/* What the reader and the sort workers share, under mutex. */
struct INTAKE {
    LINEBLOCK *pBlock;
    MEMPLAN plan;
    uint64_t cbInput;                       /* the input's size when known, else 0 */
    std::mutex mutex;
    std::condition_variable condQueued;     /* a chunk queued, or the end */
    std::condition_variable condSorted;     /* a chunk sorted */
    CHUNK *pQueueFirst = nullptr;           /* chunks to sort, in input order */
    CHUNK **ppQueueLast = &pQueueFirst;
    CHUNK *pFree = nullptr;                 /* buffers free for reading */
    CHUNK aChunk[MAX_THREADS + 2] = {};     /* one per worker, two for the reader */
    size_t cBusy = 0;                       /* chunks queued or being sorted */
    size_t cbBusy = 0;                      /* their bytes */
    bool fEnd = false;                      /* no chunk will be queued any more */
    bool fNoMemory = false;
    uint64_t cbSorted = 0;                  /* bytes of the chunks sorted */
    uint64_t cbSortedRuns = 0;              /* bytes mapped for their runs */
    SORTSCRATCH aScratch[MAX_THREADS + 2] = {};
};

size_t RoundDownPow2(size_t cb)
{
    size_t cbPow = 1;
    while (cbPow * 2 <= cb)
        cbPow *= 2;
    return cbPow;
}

/* Where the last whole piece of pch[0..cb) ends: after its last LF, and
 * after as many whole pieces of LINE_BUF_SIZE - 1 bytes as follow. */
size_t CutAtPiece(const char *pch, size_t cb)
{
    const char *pLf = static_cast<const char *>(memrchr(pch, '\n', cb));
    size_t cbLines = pLf != nullptr ? static_cast<size_t>(pLf - pch) + 1 : 0;
    return cbLines + (cb - cbLines) / (LINE_BUF_SIZE - 1) * (LINE_BUF_SIZE - 1);
}

/* ------------------------------------------------------------ SortQueued */

/* Takes the first queued chunk and sorts it into runs of the block, with
 * the lock held on entry and on return (not while sorting). */
void SortQueued(INTAKE *pIntake, int iWorker, std::unique_lock<std::mutex> &lock)
{
    CHUNK *pChunk = pIntake->pQueueFirst;
    pIntake->pQueueFirst = pChunk->pNext;
    if (pIntake->pQueueFirst == nullptr)
        pIntake->ppQueueLast = &pIntake->pQueueFirst;
    lock.unlock();

    SORTSCRATCH *pScratch = &pIntake->aScratch[iWorker];
    bool fSorted = SortChunk(pChunk->pch, pChunk->cb, pChunk->iChunk, RunLinesFor(pChunk->cbMax), pScratch,
                             &pIntake->pBlock->arena);

    lock.lock();
    if (fSorted) {
        for (size_t i = 0; i < pScratch->cRuns; i++) {
            AddRun(pIntake->pBlock, pScratch->aRuns[i]);
            pIntake->cbSortedRuns += pScratch->aRuns[i].cbTaken;
        }
        pIntake->cbSorted += pChunk->cb;
    } else {
        pIntake->fNoMemory = true;
    }
    pIntake->cBusy--;
    pIntake->cbBusy -= pChunk->cb;
    pChunk->pNext = pIntake->pFree;
    pIntake->pFree = pChunk;
    pIntake->condSorted.notify_all();
}

/* A sort worker: sorts queued chunks until the reading is over. */
void RunSortWorker(INTAKE *pIntake, int iWorker)
{
    std::unique_lock<std::mutex> lock(pIntake->mutex);
    for (;;) {
        pIntake->condQueued.wait(lock, [pIntake] { return pIntake->pQueueFirst != nullptr || pIntake->fEnd; });
        if (pIntake->pQueueFirst == nullptr)
            return;
        SortQueued(pIntake, iWorker, lock);
    }
}

/* ------------------------------------------------------------- the reader */

/* A free buffer of cbWanted bytes, once a sort worker gives one back.  The
 * reader waits rather than sort a queued chunk itself: while it sorted,
 * nothing was read, and the workers ran out of chunks (from a pipe the
 * reading alone is what the others wait for).  A buffer is reserved once
 * for the largest chunk it may hold (the input's, when its size is known,
 * else the plan's), so that chunks growing with an input of unknown size
 * keep the pages they had; the pages a chunk adds are made memory in one
 * call, not a fault each as the read fills them.  Null without memory. */
CHUNK *TakeFreeChunk(INTAKE *pIntake, size_t cbWanted, std::unique_lock<std::mutex> &lock)
{
    while (pIntake->pFree == nullptr)
        pIntake->condSorted.wait(lock);
    CHUNK *pChunk = pIntake->pFree;
    if (pChunk->cbReserved < cbWanted) {
        size_t cbReserve = pIntake->cbInput > 0 ? cbWanted : std::max(cbWanted, pIntake->plan.cbChunkMax);
        UnmapMemory(pChunk->pch, pChunk->cbReserved + CHUNK_PAD);
        /* Huge pages past the first 4 MB, unless chunks that large are
         * wanted now: a small input fills no huge page per buffer. */
        size_t offHuge = cbWanted >= CHUNK_HUGE_PAGES ? 0 : CHUNK_HUGE_PAGES;
        pChunk->pch = static_cast<char *>(ReserveMemory(cbReserve + CHUNK_PAD, offHuge));
        pChunk->cbReserved = pChunk->pch != nullptr ? cbReserve : 0;
        pChunk->cbMade = 0;
        if (pChunk->pch == nullptr)
            return nullptr;
    }
    pChunk->cbMax = cbWanted;
    if (pChunk->cbMade < cbWanted + CHUNK_PAD) {
        MakeMemory(pChunk->pch + pChunk->cbMade, cbWanted + CHUNK_PAD - pChunk->cbMade);
        pChunk->cbMade = cbWanted + CHUNK_PAD;
    }
    pIntake->pFree = pChunk->pNext;
    return pChunk;
}

/* The runs in memory and those the busy chunks and cbNext more bytes will
 * make exceed the room for runs (the bytes of runs per byte of input as
 * seen so far). */
bool RunsWouldOverflow(const INTAKE *pIntake, size_t cbNext)
{
    double dblRatio = pIntake->cbSorted > 0
        ? static_cast<double>(pIntake->cbSortedRuns) / static_cast<double>(pIntake->cbSorted) + 0.05
        : 1.25;
    double dblRuns = static_cast<double>(pIntake->pBlock->cbRuns)
        + dblRatio * static_cast<double>(pIntake->cbBusy + cbNext);
    return dblRuns > static_cast<double>(pIntake->plan.cbRunRoom);
}

/* Waits until every queued chunk is sorted, sorting some itself. */
void WaitUntilSorted(INTAKE *pIntake, std::unique_lock<std::mutex> &lock)
{
    while (pIntake->cBusy > 0) {
        if (pIntake->pQueueFirst != nullptr)
            SortQueued(pIntake, 0, lock);
        else
            pIntake->condSorted.wait(lock);
    }
}

/* Fills pch[0..cb) from the input as far as it goes; returns the bytes
 * read, fewer only at the end of the input or after a read error.  A text
 * stream is read through its descriptor's decoder (crt::TextReader, the one
 * the stream uses), in reads as large as the chunk and with no copy: the C
 * library would take such a stream 4096 bytes at a time.  Nothing may have
 * been read from the stream before. */
size_t ReadInput(FILE *pf, crt::TextReader *pReader, char *pch, size_t cb)
{
    if (pReader == nullptr)
        return fread(pch, 1, cb, pf);
    size_t cbDone = 0;
    while (cbDone < cb) {
        ssize_t cbRead = pReader->Read(pch + cbDone, cb - cbDone);
        if (cbRead <= 0)
            break;
        cbDone += static_cast<size_t>(cbRead);
    }
    return cbDone;
}

/* Reads the input into chunks and queues them, spilling the runs first
 * whenever the next chunk would not fit beside them. */
void ReadChunks(INTAKE *pIntake, FILE *pf)
{
    int fd = fileno(pf);
    crt::TextReader *pReader = fd >= 0 ? new (std::nothrow) crt::TextReader(fd) : nullptr;
    /* A pipe of the default 64 KB wakes the reader for every few lines:
     * let the writer run ahead by up to 1 MB (where the system allows). */
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
        fcntl(fd, F_SETPIPE_SZ, PIPE_BYTES);
    char achCarry[LINE_BUF_SIZE];
    size_t cbCarry = 0;
    uint64_t cbRead = 0;
    uint64_t iChunk = 0;
    std::unique_lock<std::mutex> lock(pIntake->mutex);
    for (bool fEnd = false; !fEnd && !pIntake->fNoMemory;) {
        uint64_t cbShare = std::max(pIntake->cbInput, cbRead) / RUN_SHARE;
        size_t cbWanted = RoundDownPow2(static_cast<size_t>(std::min<uint64_t>(cbShare, SIZE_MAX / 4)));
        cbWanted = std::clamp(cbWanted, pIntake->plan.cbChunkMin, pIntake->plan.cbChunkMax);
        CHUNK *pChunk = TakeFreeChunk(pIntake, cbWanted, lock);
        if (pChunk == nullptr) {
            pIntake->fNoMemory = true;
            break;
        }
        lock.unlock();

        memcpy(pChunk->pch, achCarry, cbCarry);
        size_t cbWant = pChunk->cbMax - cbCarry;
        size_t cbGot = ReadInput(pf, pReader, pChunk->pch + cbCarry, cbWant);
        fEnd = cbGot < cbWant;          /* end of input, or a read error */
        if (pIntake->cbInput == 0 && cbRead < HUGE_PAGES_INPUT && cbRead + cbGot >= HUGE_PAGES_INPUT)
            UseHugePages(&pIntake->pBlock->arena);
        cbRead += cbGot;
        size_t cb = cbCarry + cbGot;
        size_t cbCut = fEnd ? cb : CutAtPiece(pChunk->pch, cb);
        cbCarry = cb - cbCut;
        memcpy(achCarry, pChunk->pch + cbCut, cbCarry);
        pChunk->cb = cbCut;
        pChunk->iChunk = iChunk++;

        lock.lock();
        if (cbCut == 0) {
            pChunk->pNext = pIntake->pFree;
            pIntake->pFree = pChunk;
            continue;
        }
        if (RunsWouldOverflow(pIntake, cbCut) && (pIntake->cBusy > 0 || pIntake->pBlock->cRuns > 0)) {
            WaitUntilSorted(pIntake, lock);
            if (pIntake->fNoMemory)
                break;
            lock.unlock();
            SpillRuns(pIntake->pBlock);
            lock.lock();
        }
        pChunk->pNext = nullptr;
        *pIntake->ppQueueLast = pChunk;
        pIntake->ppQueueLast = &pChunk->pNext;
        pIntake->cBusy++;
        pIntake->cbBusy += cbCut;
        pIntake->condQueued.notify_one();
    }
    pIntake->fEnd = true;
    pIntake->condQueued.notify_all();
    delete pReader;
}

bool RunBefore(const RUN &runA, const RUN &runB)
{
    return runA.iOrder < runB.iOrder;
}

} // namespace

/* ----------------------------------------------------------------- AddRun */

void AddRun(LINEBLOCK *pBlock, const RUN &run)
{
    if (!GrowArray(&pBlock->aRuns, &pBlock->cRunsMax, pBlock->cRuns + 1))
        exit(EXIT_NO_MEMORY);
    pBlock->aRuns[pBlock->cRuns++] = run;
    pBlock->cbRuns += run.cbTaken;
    pBlock->cLines += run.cLines;
    /* From the first NaN on, no merge of runs may be cut into pieces by
     * key: runs spilled while the reading goes on included. */
    pBlock->fUnordered |= run.fNan;
}

/* ------------------------------------------------------------ SortRunList */

void SortRunList(LINEBLOCK *pBlock)
{
    std::sort(pBlock->aRuns, pBlock->aRuns + pBlock->cRuns, RunBefore);
}

/* ---------------------------------------------------------- ReadLineBlock */

void ReadLineBlock(const char *pszFile, FILE *pfStdin, size_t cbBudget, LINEBLOCK *pBlock)
{
    *pBlock = LINEBLOCK{};
    pBlock->cbBudget = cbBudget;
    pBlock->fdSpill = -1;
    FILE *pf = OpenSource(pszFile, pfStdin);

    INTAKE *pIntake = new (std::nothrow) INTAKE;
    if (pIntake == nullptr)
        exit(EXIT_NO_MEMORY);
    pIntake->pBlock = pBlock;
    struct stat st;
    pIntake->cbInput = fstat(fileno(pf), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    pIntake->plan = PlanMemory(pBlock->cbBudget);
    if (!ReserveArena(&pBlock->arena, pIntake->plan.cbArena, pIntake->cbInput))
        exit(EXIT_NO_MEMORY);
    if (pBlock->arena.cbMax < pIntake->plan.cbArena) {
        /* Less address space than planned: spill sooner. */
        size_t cbLess = pIntake->plan.cbArena - pBlock->arena.cbMax;
        pIntake->plan.cbRunRoom = pIntake->plan.cbRunRoom > cbLess ? pIntake->plan.cbRunRoom - cbLess : 0;
    }
    int cWorkers = PrepareThreads();
    for (int i = 0; i < cWorkers + 2; i++) {
        pIntake->aChunk[i] = CHUNK{nullptr, 0, 0, 0, 0, 0, pIntake->pFree};
        pIntake->pFree = &pIntake->aChunk[i];
    }

    /* Thread 0 reads, then sorts with the others. */
    RunOnThreads(cWorkers + 1, [pIntake, pf](int i) {
        if (i == 0)
            ReadChunks(pIntake, pf);
        RunSortWorker(pIntake, i);
    });

    for (int i = 0; i < cWorkers + 2; i++) {
        UnmapMemory(pIntake->aChunk[i].pch, pIntake->aChunk[i].cbReserved + CHUNK_PAD);
        FreeScratch(&pIntake->aScratch[i]);
    }
    bool fNoMemory = pIntake->fNoMemory;
    delete pIntake;
    if (pf != pfStdin)
        fclose(pf);
    if (fNoMemory)
        exit(EXIT_NO_MEMORY);

    SortRunList(pBlock);
    if (pBlock->cSegments > 0) {
        /* All in the spill file now: the runs' memory goes back before the
         * segments are merged. */
        SpillRuns(pBlock);
        FreeArena(&pBlock->arena);
        ReduceSegments(pBlock);
    }
}

/* ---------------------------------------------------------- FreeLineBlock */

void FreeLineBlock(LINEBLOCK *pBlock)
{
    FreeArena(&pBlock->arena);
    free(pBlock->aRuns);
    CloseSpillFiles(pBlock);
    for (size_t i = 0; i < pBlock->cSegments; i++)
        FreeFences(&pBlock->aSegments[i].fences);
    free(pBlock->aSegments);
    *pBlock = LINEBLOCK{};
    pBlock->fdSpill = -1;
}
