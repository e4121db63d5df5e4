/*
 * budget.cpp - memory: how much the sort may hold, how that is shared out
 * among reading, sorting and merging, the mappings it lives in, and the
 * threads that share the work.
 */
#include "fastsort.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const size_t THREAD_STACK = 1 << 20;        /* stack of each sort thread */
const size_t SLACK = 16 << 20;              /* the program, its heap, the C library */
const size_t HUGE_MAPPING = 4 << 20;        /* mappings worth huge pages */
const size_t ARENA_SMALL_PAGES = 32 << 20;  /* the arena's start, in small pages,
                                               unless the input is larger */

size_t Clamp(size_t cb, size_t cbLow, size_t cbHigh)
{
    return cb < cbLow ? cbLow : cb > cbHigh ? cbHigh : cb;
}

/* Bytes of address space and of data the process holds now. */
void MeasureUse(uint64_t *pcbSpace, uint64_t *pcbData)
{
    *pcbSpace = *pcbData = 0;
    FILE *pf = fopen("/proc/self/statm", "r");
    if (pf == nullptr)
        return;
    unsigned long ulSize = 0, ulResident, ulShared, ulText, ulLib, ulData = 0;
    if (fscanf(pf, "%lu %lu %lu %lu %lu %lu", &ulSize, &ulResident, &ulShared, &ulText, &ulLib, &ulData) == 6) {
        uint64_t cbPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        *pcbSpace = ulSize * cbPage;
        *pcbData = ulData * cbPage;
    }
    fclose(pf);
}

/* Lowers *pcb to three quarters of what the limit leaves beyond cbUsed and
 * the reserve (the rest is for what is not planned byte by byte). */
void KeepWithinLimit(int iResource, uint64_t cbUsed, uint64_t cbReserve, uint64_t *pcb)
{
    struct rlimit rl;
    if (getrlimit(iResource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return;
    uint64_t cbLimit = rl.rlim_cur;
    uint64_t cbRoom = cbLimit > cbUsed + cbReserve ? cbLimit - cbUsed - cbReserve : 0;
    if (*pcb > cbRoom / 4 * 3)
        *pcb = cbRoom / 4 * 3;
}

} // namespace

/* --------------------------------------------------------- ReadMemorySize */

bool ReadMemorySize(const char *psz, uint64_t cbPhysical, uint64_t *pcb)
{
    const char *p = psz;
    uint64_t ul = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (ul > (UINT64_MAX - 9) / 10)
            return false;
        ul = ul * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (p == psz || ul == 0)
        return false;
    int cShift = 0;
    switch (*p) {
    case '\0': break;
    case 'k': case 'K': cShift = 10; p++; break;
    case 'm': case 'M': cShift = 20; p++; break;
    case 'g': case 'G': cShift = 30; p++; break;
    case 't': case 'T': cShift = 40; p++; break;
    case '%':
        if (ul > 100)
            return false;
        *pcb = cbPhysical / 100 * ul + cbPhysical % 100 * ul / 100;
        return p[1] == '\0';
    default:
        return false;
    }
    if (*p != '\0' || ul > (UINT64_MAX >> cShift))
        return false;
    *pcb = ul << cShift;
    return true;
}

/* ----------------------------------------------------- ChooseMemoryBudget */

size_t ChooseMemoryBudget(const char *pszSetting)
{
    uint64_t cbPhysical = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
    uint64_t cb;
    if (pszSetting == nullptr || !ReadMemorySize(pszSetting, cbPhysical, &cb))
        cb = cbPhysical / 2;

    /* Every mapping counts against the address-space limit, and every
     * private writable one against the data limit. */
    uint64_t cbSpace, cbData;
    MeasureUse(&cbSpace, &cbData);
    uint64_t cbReserve = (PrepareThreads() + 1) * THREAD_STACK + SLACK;
    KeepWithinLimit(RLIMIT_AS, cbSpace, cbReserve, &cb);
    KeepWithinLimit(RLIMIT_DATA, cbData, cbReserve, &cb);

    if (cb < MIN_BUDGET)
        cb = MIN_BUDGET;
    if (cb > SIZE_MAX / 4)
        cb = SIZE_MAX / 4;
    return static_cast<size_t>(cb);
}

/* ------------------------------------------------------------- PlanMemory */

size_t RunLinesFor(size_t cbChunk)
{
    /* Two records of 16 bytes per line: scratch as large as the chunk, and
     * a run per chunk unless its lines average below 32 bytes. */
    return cbChunk / 16 > 256 ? cbChunk / 16 : 256;
}

MEMPLAN PlanMemory(size_t cbBudget)
{
    size_t cThreads = static_cast<size_t>(PrepareThreads());
    MEMPLAN plan;
    plan.cbChunkMax = Clamp(cbBudget / 32, 16 << 10, 64 << 20);
    plan.cbChunkMin = plan.cbChunkMax < (128 << 10) ? plan.cbChunkMax : 128 << 10;
    plan.cbOutBuf = Clamp(cbBudget / 32, 16 << 10, 2 << 20);

    /* Held beside the runs: two chunks for the reader (one being read, one
     * read ahead) and one per sort worker, the records of each thread that
     * sorts (the reader too, once the reading is over or before a spill),
     * and the merge's output buffers. */
    size_t cbFixed = (cThreads + 2) * plan.cbChunkMax
        + (cThreads + 1) * RunLinesFor(plan.cbChunkMax) * 2 * sizeof(REC)
        + cThreads * plan.cbOutBuf;
    plan.cbRunRoom = cbBudget > cbFixed + cbBudget / 8 ? cbBudget - cbFixed : cbBudget / 8;

    /* Merging segments: a quarter of the budget for the read buffers of
     * one merge; as many merges as threads may run at once, when the runs
     * have left memory. */
    plan.cbSourceBuf = Clamp(cbBudget / (4 * MAX_FAN_IN), 16 << 10, 4 << 20);
    plan.cFanIn = Clamp(cbBudget / 4 / plan.cbSourceBuf, 2, MAX_FAN_IN);

    /* The room, and what the chunks under way may make beyond it: a run
     * takes at most 1.5 times its chunk (lines of one byte), with fences. */
    plan.cbArena = plan.cbRunRoom + (cThreads + 1) * 2 * plan.cbChunkMax;
    return plan;
}

/* ------------------------------------------------------------ ReserveArena */

bool ReserveArena(ARENA *pArena, size_t cb, uint64_t cbInput)
{
    /* Small pages at the start, unless the input is known to fill huge
     * ones: a small input would leave much of its last huge page empty. */
    size_t cbSmallPages = cbInput >= ARENA_SMALL_PAGES ? 0 : ARENA_SMALL_PAGES;
    *pArena = ARENA{};
    cb = RoundToPages(cb);
    for (;;) {
        void *pv = mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (pv != MAP_FAILED) {
            pArena->pch = static_cast<char *>(pv);
            pArena->cbMax = cb;
            pArena->offHuge = std::min(cb, cbSmallPages);
            if (cb > cbSmallPages)
                madvise(pArena->pch + cbSmallPages, cb - cbSmallPages, MADV_HUGEPAGE);
            return true;
        }
        if (cb <= (1 << 20))
            return false;
        cb = RoundToPages(cb / 2);
    }
}

/* ---------------------------------------------------------- TakeFromArena */

char *TakeFromArena(ARENA *pArena, size_t cb)
{
    cb = (cb + 7) & ~size_t(7);
    size_t off = std::atomic_ref<size_t>(pArena->cbUsed).fetch_add(cb);
    if (off + cb > pArena->cbMax)
        return nullptr;
    /* The pages are made memory in one call rather than a fault each as
     * the run is written: in small pages (the arena's start, an input of
     * unknown size) the faults took a fifth of a sort through a pipe, more
     * than the zeroing itself, in a virtual machine.  Kernels without it
     * (before 5.14) fault as before. */
    MakeMemory(pArena->pch + off, cb);
    return pArena->pch + off;
}

/* ------------------------------------------------------------ UseHugePages */

void UseHugePages(ARENA *pArena)
{
    const size_t cbHuge = 2 << 20;
    uintptr_t uBase = reinterpret_cast<uintptr_t>(pArena->pch);
    size_t off = std::atomic_ref<size_t>(pArena->cbUsed).load();
    off = ((uBase + off + cbHuge - 1) & ~(cbHuge - 1)) - uBase;
    if (off >= pArena->offHuge)
        return;
    madvise(pArena->pch + off, pArena->offHuge - off, MADV_HUGEPAGE);
    pArena->offHuge = off;
}

void EmptyArena(ARENA *pArena)
{
    pArena->cbUsed = 0;
}

void FreeArena(ARENA *pArena)
{
    UnmapMemory(pArena->pch, pArena->cbMax);
    *pArena = ARENA{};
}

/* -------------------------------------------------------------- MapMemory */

size_t RoundToPages(size_t cb)
{
    size_t cbPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (cb + cbPage - 1) / cbPage * cbPage;
}

void *MapMemory(size_t cb)
{
    void *pv = mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pv == MAP_FAILED)
        return nullptr;
    if (cb >= HUGE_MAPPING)
        madvise(pv, cb, MADV_HUGEPAGE);
    return pv;
}

void *ReserveMemory(size_t cb, size_t offHuge)
{
    void *pv = mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pv == MAP_FAILED)
        return nullptr;
    if (cb > offHuge && cb >= HUGE_MAPPING)
        madvise(static_cast<char *>(pv) + offHuge, cb - offHuge, MADV_HUGEPAGE);
    return pv;
}

void MakeMemory(char *pch, size_t cb)
{
    size_t cbPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    uintptr_t uBegin = reinterpret_cast<uintptr_t>(pch) & ~(cbPage - 1);
    uintptr_t uEnd = reinterpret_cast<uintptr_t>(pch + cb);
    if (uEnd > uBegin)
        madvise(reinterpret_cast<void *>(uBegin), uEnd - uBegin, MADV_POPULATE_WRITE);
}

void UnmapMemory(void *pv, size_t cb)
{
    if (pv != nullptr)
        munmap(pv, cb);
}

/* --------------------------------------------------------- PrepareThreads */

int PrepareThreads()
{
    static int cThreads;
    if (cThreads == 0) {
        /* The sort's threads need little stack; under an address-space
         * limit every reserved stack counts in full. */
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_setstacksize(&attr, THREAD_STACK);
            pthread_setattr_default_np(&attr);
            pthread_attr_destroy(&attr);
        }
        /* The processors this process may run on (taskset, a cpuset),
         * not all the machine has. */
        cpu_set_t set;
        long cCpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
        cThreads = cCpus < 1 ? 1 : cCpus > MAX_THREADS ? MAX_THREADS : static_cast<int>(cCpus);
    }
    return cThreads;
}
