/*
 * fastsort.h - the fast path, which the program runs (rowsift.h says how it
 * relates to the reference).  Its stages, one file each:
 *
 *   intake.cpp  reads the input in large chunks cut where a piece ends and
 *               hands them to the sort workers while it reads on; spills
 *               the runs when they would outgrow the memory budget.
 *   runs.cpp    keys and run sorting: the lines of a chunk cut as the
 *               reference cuts them, a 16-byte record with a prepared key
 *               per line, the records sorted, and the lines copied in that
 *               order into a run of their own.
 *   merge.cpp   merging and output: sorted sources (runs in memory, segments
 *               of the spill file) merged in a tournament, into the output
 *               or into the spill file.
 *   pieces.cpp  the runs in memory cut into pieces by key and merged on all
 *               cores where the order allows it.
 *   spill.cpp   spilling: the temporary file, the segments it holds, and
 *               merging segments until few enough remain to merge at once.
 *   budget.cpp  memory: the budget, how it is shared out, the arena the
 *               runs live in, mappings; and the threads.
 *
 * Lines that compare equal come out in their input order: within a chunk
 * the sort breaks ties by position, and every merge prefers the source that
 * came first in the input (runs and segments are kept in input order).
 */
#ifndef FASTSORT_H
#define FASTSORT_H

#include "rowsift.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

/* Sort threads besides the reader, at most. */
const int MAX_THREADS = 4;

/* ------------------------------------------------------------------ records */

/* A line as runs and segments hold it: its length, in one byte when below
 * LONG_LINE, else LONG_LINE and two bytes, then its bytes. */
const unsigned char LONG_LINE = 255;
const size_t RECORD_MAX = 3 + LINE_BUF_SIZE - 1;

/* Readable bytes after the last line of any buffer: comparisons read whole
 * 8-byte words and may pass a line's end by up to 7 bytes. */
const size_t TEXT_PAD = 16;

/* Readable bytes after a chunk of input: its lines are cut 64 bytes at a
 * time (CutPiece). */
const size_t CHUNK_PAD = 64;

inline size_t RecordSize(size_t cch)
{
    return cch + (cch < LONG_LINE ? 1 : 3);
}

/* Writes the record of the line p[0..cch) at pOut; returns its end. */
inline char *PutRecord(char *pOut, const char *p, size_t cch)
{
    if (cch < LONG_LINE) {
        *pOut++ = static_cast<char>(cch);
    } else {
        uint16_t cch16 = static_cast<uint16_t>(cch);
        *pOut++ = static_cast<char>(LONG_LINE);
        memcpy(pOut, &cch16, sizeof cch16);
        pOut += sizeof cch16;
    }
    memcpy(pOut, p, cch);
    return pOut + cch;
}

/* The line of the record at pRecord; *pcch gets its length. */
inline const char *ReadRecord(const char *pRecord, size_t *pcch)
{
    unsigned char b = static_cast<unsigned char>(*pRecord);
    if (b != LONG_LINE) {
        *pcch = b;
        return pRecord + 1;
    }
    uint16_t cch16;
    memcpy(&cch16, pRecord + 1, sizeof cch16);
    *pcch = cch16;
    return pRecord + 3;
}

/* A whole record lies in [p, pEnd). */
inline bool RecordAtHand(const char *p, const char *pEnd)
{
    if (p >= pEnd)
        return false;
    if (static_cast<unsigned char>(*p) != LONG_LINE)
        return static_cast<size_t>(pEnd - p) >= 1u + static_cast<unsigned char>(*p);
    if (pEnd - p < 3)
        return false;
    size_t cch;
    ReadRecord(p, &cch);
    return static_cast<size_t>(pEnd - p) >= 3 + cch;
}

/* ---------------------------------------------------------- keys (runs.cpp) */

/* What the sort knows of a line.  bGroup puts short lines (no byte at the
 * column) before or after the others; key orders within the group, already
 * inverted for reverse order; ties go on as text at ofsText past the column
 * (float mode with a NaN: at the column, whatever the keys). */
struct REC {
    uint64_t key;
    uint32_t off;               /* where the line starts, from a base its holder knows */
    uint32_t cch : 12;
    uint32_t ofsText : 12;
    uint32_t bGroup : 1;
    uint32_t fShort : 1;
    uint32_t fNan : 1;
};

const uint64_t ONES = 0x0101010101010101u;
const uint64_t HIGHS = 0x8080808080808080u;

inline uint64_t Load8(const char *p)
{
    uint64_t u;
    memcpy(&u, p, sizeof u);
    return u;
}

/* Bytes 'A' to 'Z' of a word become 'a' to 'z'. */
inline uint64_t FoldWord(uint64_t u)
{
    uint64_t uLow = u & ~HIGHS;
    uint64_t uGeA = uLow + (0x80 - 'A') * ONES;
    uint64_t uGtZ = uLow + (0x80 - 'Z' - 1) * ONES;
    return u | ((uGeA & ~uGtZ & ~u & HIGHS) >> 2);
}

/* The first 8 bytes of the text p[0..cch), case-folded, zero-padded, as a
 * number that orders as the bytes do (a text before its longer versions). */
inline uint64_t TextKey(const char *p, size_t cch)
{
    uint64_t u = Load8(p);
    if (cch < 8)
        u &= (uint64_t(1) << (cch * 8)) - 1;
    return __builtin_bswap64(FoldWord(u));
}

/* The record of the line p[0..cch) (TEXT_PAD readable bytes after it), in
 * any mode. */
REC MakeRecOfAnyMode(const char *p, size_t cch, uint32_t off);

/* The same: the text mode's record, of a line that reaches the column, is
 * made in line (every line passes here twice, when its run is sorted and
 * when it is merged). */
inline REC MakeRec(const char *p, size_t cch, uint32_t off)
{
    size_t cchColumn = static_cast<size_t>(iColumn);
    if (fFloatSort || fDateSort || cch <= cchColumn)
        return MakeRecOfAnyMode(p, cch, off);
    bool fForward = chDirection > 0;
    uint64_t key = TextKey(p + cchColumn, cch - cchColumn);
    REC rec;
    rec.key = fForward ? key : ~key;
    rec.off = off;
    rec.cch = static_cast<uint32_t>(cch);
    rec.ofsText = 0;
    rec.bGroup = fForward;
    rec.fShort = 0;
    rec.fNan = 0;
    return rec;
}

/* The order of two lines as CompareLines gives it, from their records and
 * the lines they stand for. */
int CompareRecs(const REC &recA, const char *pA, const REC &recB, const char *pB);

/* The keys alone decide between the two records. */
inline bool KeysDecide(const REC &recA, const REC &recB)
{
    return (recA.bGroup != recB.bGroup || recA.key != recB.key) && !(recA.fNan | recB.fNan);
}

/* ------------------------------------------------------------------ runs */

/* Sorted lines in memory: the records, then TEXT_PAD bytes, then where every
 * FENCE_STEP-th record starts (for finding places in the run quickly). */
struct RUN {
    uint64_t iOrder;            /* place in the input: chunk << 20 | run of the chunk */
    char *pch;
    size_t cb;                  /* bytes of the records */
    size_t cLines;
    uint32_t *aoffFence;
    size_t cbTaken;             /* bytes taken from the arena at pch */
    bool fNan;                  /* holds a line read as NaN */
};

const size_t FENCE_STEP = 16;

/* Memory that runs are carved from: one stretch of address space, reserved
 * at the start for all the runs the budget allows, taken in consecutive
 * pieces by the sort workers (an atomic count, no lock) and given back all
 * at once when the runs are spilled; its pages become memory as runs are
 * taken (in one call per run), and stay for the runs that come next.  It
 * asks for huge pages past its first 32 MB, from the start when the input
 * is known to be larger, and from where the runs have come to once an
 * input of unknown size (a pipe) has shown itself larger than 16 MB: small
 * pages cost a page fault, or at least a page-table entry, every 4 KB. */
struct ARENA {
    char *pch;
    size_t cbMax;
    size_t cbUsed;              /* taken so far (atomically) */
    size_t offHuge;             /* huge pages asked for from here on */
};

/* What one sort worker keeps between chunks, and the runs it made of the
 * last one. */
struct SORTSCRATCH {
    REC *aRec;
    REC *aTmp;
    size_t cRecMax;
    RUN *aRuns;
    size_t cRuns;
    size_t cRunsMax;
};

/* Cuts the chunk pch[0..cb) (chunk number iChunk, CHUNK_PAD readable bytes
 * after it) into lines and sorts them into runs of at most cRecMax lines
 * taken from pArena, left in pScratch->aRuns.  False when memory ran out. */
bool SortChunk(const char *pch, size_t cb, uint64_t iChunk, size_t cRecMax, SORTSCRATCH *pScratch,
               ARENA *pArena);

void FreeScratch(SORTSCRATCH *pScratch);

/* -------------------------------------------------------------- the block */

/* Segments begin on a page of the spill file, their space is given back in
 * whole pages. */
const uint64_t SEGMENT_ALIGN = 4096;

/* Places where a segment can be entered: about every SEG_FENCE_BYTES, the
 * record that begins there, with the count of the lines before it and of
 * the long ones (LONG_LINE) among them. */
const uint64_t SEG_FENCE_BYTES = 64 << 10;

struct SEGFENCE {
    uint64_t off;               /* in the file */
    uint64_t iLine;
    uint64_t cLong;
};

struct FENCES {
    SEGFENCE *a;
    size_t c;
    size_t cMax;
};

/* A stretch of a spill file holding sorted records. */
struct SEGMENT {
    int fd;                     /* its spill file */
    uint64_t off;
    uint64_t cb;
    uint64_t cLines;
    uint64_t cLong;             /* lines of LONG_LINE bytes or more */
    FENCES fences;              /* the first at off */
};

/* Part of a segment, from a record on: the whole segment, or a piece of it
 * merged apart. */
struct SEGRANGE {
    int fd;                     /* its spill file */
    uint64_t off;
    uint64_t cb;
    uint64_t cLines;
    bool fSegmentEnd;           /* it ends where its segment does */
};

/* The input as sorted runs in memory and, once it outgrew the memory
 * budget, segments of the spill file; both in input order. */
struct LINEBLOCK {
    size_t cbBudget;
    RUN *aRuns;
    size_t cRuns;
    size_t cRunsMax;
    size_t cbRuns;              /* bytes taken for the runs */
    ARENA arena;                /* the runs' memory */
    uint64_t cLines;
    bool fUnordered;            /* a run with a NaN was added: no consistent
                                   order, so runs are merged as one piece */
    int fdSpill;                /* the spill file new segments go to, or -1 */
    uint64_t cbSpill;           /* its end */
    SEGMENT *aSegments;
    size_t cSegments;
    size_t cSegmentsMax;
    size_t cSpills;             /* times runs went to the spill file */
    size_t cMergePasses;        /* passes that merged segments into fewer */
};

/* Reads the input (chosen as OpenSource does; nothing may have been read
 * from pfStdin before) and sorts it into runs, in memory while they fit a
 * memory budget of cbBudget bytes, else spilled.  Ends the process with
 * status 11 or 99 on failure (99 only before anything is written). */
void ReadLineBlock(const char *pszFile, FILE *pfStdin, size_t cbBudget, LINEBLOCK *pBlock);

/* Merges the runs or segments and writes the lines to the text stream pf,
 * each as a line of its own.  The first failed write ends the output. */
void WriteLineBlock(LINEBLOCK *pBlock, FILE *pf);

/* Releases the block's memory and its spill files. */
void FreeLineBlock(LINEBLOCK *pBlock);

/* Adds a run to the block (ends the process with 99 without memory). */
void AddRun(LINEBLOCK *pBlock, const RUN &run);

/* Puts the block's runs in input order. */
void SortRunList(LINEBLOCK *pBlock);

/* ---------------------------------------------------- merging (merge.cpp) */

/* Where merged lines go: as lines to the text stream pf (written in its
 * output form, see crt::WriteEncoded), or (pf null) into the file fd from
 * offset off on, as records (fRecords) or as lines in their output form.
 * Records note the segment's fences and its count of long lines. */
struct OUTPUT {
    FILE *pf;
    int fd;
    uint64_t off;
    bool fRecords;
    std::atomic<bool> fWriteFailed;
    std::atomic<bool> fReadFailed;  /* a segment could not be read back */
    std::atomic<int> errWrite;      /* errno of the failed write of lines */
    FENCES fences;                  /* records: fences of what was written */
    uint64_t cLong;                 /* records: long lines written */
    uint64_t offEnd;                /* into fd: where the bytes written from
                                       off on, without a gap, end */
};

/* Output of lines to the stream pf, or of records to the file fd at off. */
void InitLineOutput(OUTPUT *pOut, FILE *pf);
void InitRecordOutput(OUTPUT *pOut, int fd, uint64_t off);

/* Adds a fence to the list; false without memory. */
bool AddFence(FENCES *pFences, const SEGFENCE &fence);
void FreeFences(FENCES *pFences);

/* Ends the process when a write of lines to the output failed other than
 * on a closed pipe (EPIPE), which ends the output with status 0 (what a
 * reader such as head wanted): status 12, as the output is cut short. */
void EndOnFailedOutput(const OUTPUT &out);

/* Merges the block's runs into pOut, in pieces on all cores where the order
 * allows.  False when the memory for it cannot be had (nothing is written
 * then); a failed write or read is noted in pOut. */
bool MergeRuns(const LINEBLOCK *pBlock, OUTPUT *pOut);

/* Merges the ranges aRange[0..c) of segments into pOut, in the order of
 * their segments, reading each through a buffer of cbBuf bytes
 * and writing through one of cbOut bytes.  With fRelease, the space of the
 * ranges goes back to the file system as they are read (their bytes are
 * not needed again).  False without memory (nothing is written then). */
bool MergeSegments(const SEGRANGE *aRange, size_t c, size_t cbBuf, size_t cbOut, bool fRelease, OUTPUT *pOut);

/* The record at p (whole, with TEXT_PAD bytes after it) as a splitter. */
struct SPLITTER {
    REC rec;
    const char *pLine;
    size_t iRun;                /* its run or segment */
    size_t iLine;               /* index in its run or segment */
};

SPLITTER SplitterOf(const char *pRecord, size_t iRun, size_t iLine);

/* Line a goes out before line b: by the order, then by run (or segment) and
 * index, which is the input order. */
bool SplitterBefore(const SPLITTER &a, const SPLITTER &b);

/* -------------------------------- the merge's parts (merge.cpp, pieces.cpp) */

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

/* A merge worker's sources, tournament and output buffer. */
struct MERGEWORKER {
    SOURCE *aSource;
    NODE *aNode;
    char *pchOut;
    size_t cbOut;
};

/* Makes the next record of the source its head; false when it cannot be
 * read. */
bool AdvanceSource(SOURCE *pSource);

/* A sink for pOut at off (pFences: where records note their fences; iLine
 * lines come before off in the segment). */
SINK MakeSink(OUTPUT *pOut, char *pchBuf, size_t cbBuf, uint64_t off, FENCES *pFences, uint64_t iLine);

/* Writes out what the sink holds; false when the output failed. */
bool FlushSink(SINK *pSink);

/* Hands the turn to write on to the next piece. */
void PassTurn(SINK *pSink);

/* Merges the sources (heads loaded) into the sink; aNode has room for 2c
 * nodes.  False when a write or a read failed (noted in the output). */
bool MergeSources(SOURCE *aSource, size_t c, NODE *aNode, SINK *pSink);

/* A worker's means for merging cSources sources through an output buffer
 * of cbOut bytes; false without memory. */
bool MakeMergeWorker(MERGEWORKER *pWorker, size_t cSources, size_t cbOut);
void FreeMergeWorker(MERGEWORKER *pWorker);

/* --------------------------------------------------- spilling (spill.cpp) */

/* Tests only: make the spill file as a named file, removed at once, as
 * where the file system refuses O_TMPFILE. */
extern bool fSpillByName;

/* Merges the block's runs into a new segment at the end of the spill file
 * (made on first use) and frees them.  Ends the process with status 99
 * when the file cannot be made or written. */
void SpillRuns(LINEBLOCK *pBlock);

/* Gives the space of cb bytes of the spill file at off back to the file
 * system (the file keeps its size). */
void ReleaseSpace(int fd, uint64_t off, uint64_t cb);

/* Merges segments until no more than the fan-in remain, each pass into a
 * spill file of its own.  Ends the process with status 99 on failure. */
void ReduceSegments(LINEBLOCK *pBlock);

/* Closes every spill file of the block. */
void CloseSpillFiles(LINEBLOCK *pBlock);

/* Merges the segments into lines written to pf: in pieces by key range on
 * all cores, each written at its place, where pf is a regular file (not
 * opened for appending) and the order allows; else as one merge. */
void WriteSegments(LINEBLOCK *pBlock, FILE *pf);

/* ------------------------------------------------------ memory (budget.cpp) */

/* The smallest budget chosen for the program.  The stages' least buffers
 * take about 128 KB whatever the budget; a smaller one still works, with
 * every chunk spilled on its own and segments merged two at a time. */
const size_t MIN_BUDGET = 256 << 10;
/* Most segments merged at once. */
const size_t MAX_FAN_IN = 32;

/* Reads a memory size: decimal digits, then optionally K, M, G or T
 * (binary multiples, either case) or % (of cbPhysical); nothing else, and
 * not 0.  False when the text is not such a size. */
bool ReadMemorySize(const char *psz, uint64_t cbPhysical, uint64_t *pcb);

/* The memory budget: the size in pszSetting (ROWSIFT_MEMORY) when it reads
 * as one, else half the physical memory; in either case lowered to what the
 * process's address-space and data limits leave, and at least MIN_BUDGET. */
size_t ChooseMemoryBudget(const char *pszSetting);

/* How a budget is shared out among the stages. */
struct MEMPLAN {
    size_t cbChunkMin;          /* bytes read at a time, at least */
    size_t cbChunkMax;          /* ... at most */
    size_t cbRunRoom;           /* runs in memory, at most */
    size_t cbOutBuf;            /* a merge worker's output buffer */
    size_t cbSourceBuf;         /* a spilled segment's read buffer */
    size_t cFanIn;              /* segments merged at once */
    size_t cbArena;             /* address space for the runs: the room, and
                                   what the chunks under way may add to it */
};

MEMPLAN PlanMemory(size_t cbBudget);

/* Lines a run holds at most, for chunks of cbChunk bytes. */
size_t RunLinesFor(size_t cbChunk);

/* cb rounded up to whole pages. */
size_t RoundToPages(size_t cb);

/* Reserves address space for the arena: cb bytes, or as much less as the
 * system grants (at least 1 MB); false when not even that.  cbInput is the
 * input's size when known (else 0). */
bool ReserveArena(ARENA *pArena, size_t cb, uint64_t cbInput);

/* cb bytes (8-aligned) from the arena, for any thread; null when it is full. */
char *TakeFromArena(ARENA *pArena, size_t cb);

/* Asks for huge pages in the arena from the runs taken so far on (the
 * reader's call, for an input of unknown size that has turned out large). */
void UseHugePages(ARENA *pArena);

/* An input of unknown size this large gets huge pages from then on. */
const uint64_t HUGE_PAGES_INPUT = 16 << 20;

/* Gives back everything taken from the arena, keeping its pages. */
void EmptyArena(ARENA *pArena);

void FreeArena(ARENA *pArena);

/* An anonymous mapping of cb bytes (zeroed), or null without memory. */
void *MapMemory(size_t cb);
void UnmapMemory(void *pv, size_t cb);

/* The same, of address space only: its pages become memory as they are
 * touched, or made memory (MakeMemory), in huge pages from offHuge on. */
void *ReserveMemory(size_t cb, size_t offHuge);

/* Makes the pages of pch[0..cb) memory in one call, not a fault each
 * (kernels before 5.14 fault as before). */
void MakeMemory(char *pch, size_t cb);

/* Room for cNeeded elements in the malloc'ed array *pp; false without
 * memory (the array stays as it was). */
template <typename T>
bool GrowArray(T **pp, size_t *pcMax, size_t cNeeded)
{
    if (cNeeded <= *pcMax)
        return true;
    size_t c = *pcMax * 2 > cNeeded ? *pcMax * 2 : cNeeded;
    void *pv = realloc(static_cast<void *>(*pp), c * sizeof(T));
    if (pv == nullptr)
        return false;
    *pp = static_cast<T *>(pv);
    *pcMax = c;
    return true;
}

/* ----------------------------------------------------------------- threads */

/* Threads worth running: one per processor, at most MAX_THREADS.  The first
 * call also makes the stacks of threads started later small. */
int PrepareThreads();

/* Runs fn(i) on cThreads threads at once, fn(0) on the calling one, and
 * waits for them all; returns how many ran.  Fewer run when threads cannot
 * be had, so fn must share its work out rather than expect a fixed count. */
template <typename FN>
int RunOnThreads(int cThreads, FN fn)
{
    std::thread aThread[MAX_THREADS + 1];
    int cStarted = 1;
    try {
        for (; cStarted < cThreads && cStarted <= MAX_THREADS; cStarted++)
            aThread[cStarted] = std::thread(fn, cStarted);
    } catch (const std::system_error &) {
        /* no more threads: the ones running share the work */
    }
    fn(0);
    for (int i = 1; i < cStarted; i++)
        aThread[i].join();
    return cStarted;
}

#endif
