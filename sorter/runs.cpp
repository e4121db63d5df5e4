/*
 * runs.cpp - keys and run sorting: a chunk of the input cut into lines, a
 * record with a prepared key for each line, the records sorted, and the
 * lines copied in sorted order into runs.
 *
 * The key is why the fast path has a comparison of its own.  CompareLines
 * measures both lines and parses their numbers or dates again at every
 * call; here each line is read once into a 64-bit key that orders lines
 * exactly as CompareLines does wherever two keys differ (the text's first
 * eight bytes case-folded, the number's bits arranged to compare as
 * integers, the date key), so that most comparisons, and the deal into
 * piles by key bytes, never touch the lines.  Where keys are equal the
 * lines are compared as CompareLines would go on: as text from the column,
 * or from where the date fields ended.  The differential tests and the
 * fuzz target hold this to CompareLines.
 */
#include "fastsort.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

/* ------------------------------------------------------------- line keys */

const uint64_t SIGN_BIT = uint64_t(1) << 63;

/* CompareText, 8 bytes at a time; reads up to 7 bytes past the shorter
 * text's end. */
int CompareTextWords(const char *pA, size_t cchA, const char *pB, size_t cchB)
{
    size_t cch = cchA < cchB ? cchA : cchB;
    for (size_t i = 0; i < cch; i += 8) {
        uint64_t uA = FoldWord(Load8(pA + i));
        uint64_t uB = FoldWord(Load8(pB + i));
        uint64_t uDiff = uA ^ uB;
        if (uDiff == 0)
            continue;
        unsigned iShift = static_cast<unsigned>(__builtin_ctzll(uDiff)) & ~7u;
        if (i + iShift / 8 >= cch)
            break;          /* the difference lies past the shorter end */
        return static_cast<int>((uA >> iShift) & 0xFF) - static_cast<int>((uB >> iShift) & 0xFF);
    }
    return (cchA > cchB) - (cchA < cchB);
}

uint64_t FloatKey(double dbl)
{
    if (dbl == 0)
        dbl = 0;            /* -0 and 0 are equal */
    uint64_t u;
    memcpy(&u, &dbl, sizeof u);
    return (u & SIGN_BIT) ? ~u : u | SIGN_BIT;
}

} // namespace

/* ---------------------------------------------------------------- MakeRec */

REC MakeRecOfAnyMode(const char *p, size_t cch, uint32_t off)
{
    REC rec = {};
    rec.off = off;
    rec.cch = static_cast<uint32_t>(cch);
    bool fForward = chDirection > 0;
    size_t cchColumn = static_cast<size_t>(iColumn);
    if (cch <= cchColumn) {
        rec.fShort = 1;
        rec.bGroup = fForward ? 0 : 1;
        rec.key = cch;
    } else {
        rec.bGroup = fForward ? 1 : 0;
        const char *pCol = p + cchColumn;
        const char *pEnd = p + cch;
        if (fFloatSort) {
            double dbl = ReadFloat(pCol, pEnd);
            if (dbl != dbl)
                rec.fNan = 1;
            else
                rec.key = FloatKey(dbl);
        } else if (fDateSort) {
            const char *pText;
            rec.key = static_cast<uint64_t>(ReadDateKey(pCol, pEnd, &pText)) ^ SIGN_BIT;
            rec.ofsText = static_cast<uint32_t>(pText - pCol);
        } else {
            rec.key = TextKey(pCol, cch - cchColumn);
        }
    }
    if (!fForward)
        rec.key = ~rec.key;
    return rec;
}

/* ------------------------------------------------------------ CompareRecs */

int CompareRecs(const REC &recA, const char *pA, const REC &recB, const char *pB)
{
    if (recA.bGroup != recB.bGroup)
        return recA.bGroup < recB.bGroup ? -1 : 1;
    if (recA.key != recB.key && !(recA.fNan | recB.fNan))
        return recA.key < recB.key ? -1 : 1;
    if (recA.fShort)
        return 0;           /* short lines of one length */
    size_t ofsA = static_cast<size_t>(iColumn) + recA.ofsText;
    size_t ofsB = static_cast<size_t>(iColumn) + recB.ofsText;
    return chDirection * CompareTextWords(pA + ofsA, recA.cch - ofsA, pB + ofsB, recB.cch - ofsB);
}

/* --------------------------------------------------------------- SortRecs */

namespace {

/* Records of one chunk: their lines lie at pchBase + off; ties keep the
 * input order, which is the order of the offsets. */
__attribute__((noinline)) bool LessByLines(const REC &recA, const REC &recB, const char *pchBase)
{
    int iCmp = CompareRecs(recA, pchBase + recA.off, recB, pchBase + recB.off);
    return iCmp != 0 ? iCmp < 0 : recA.off < recB.off;
}

inline bool LessInChunk(const REC &recA, const REC &recB, const char *pchBase)
{
    if (KeysDecide(recA, recB))
        return recA.bGroup != recB.bGroup ? recA.bGroup < recB.bGroup : recA.key < recB.key;
    return LessByLines(recA, recB, pchBase);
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

/* Sorts records of one group and without NaN: the records are dealt out by
 * the highest byte in which their keys differ (keeping their order), pile
 * by pile down to small piles, which the comparison sort orders. */
void SortByKeyBytes(REC *aRec, REC *aTmp, size_t c, const char *pchBase)
{
    uint64_t keyDiff = 0;
    for (size_t i = 1; i < c; i++)
        keyDiff |= aRec[i].key ^ aRec[0].key;
    if (c <= 64 || keyDiff == 0) {
        MergeSort(aRec, aTmp, c, [pchBase](const REC &recA, const REC &recB) {
            return LessInChunk(recA, recB, pchBase);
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

/* Sorts the c records of lines in pchBase and copies the lines in that
 * order into a new run (cbRecords bytes of records); false without memory.
 * fMixed: short lines among long ones, which the deal by key bytes cannot
 * take, no more than a NaN. */
bool StoreRun(const char *pchBase, size_t c, size_t cbRecords, bool fMixed, bool fNan, uint64_t iOrder,
              SORTSCRATCH *pScratch, ARENA *pArena)
{
    REC *aRec = pScratch->aRec;
    if (!fMixed && !fNan)
        SortByKeyBytes(aRec, pScratch->aTmp, c, pchBase);
    else
        MergeSort(aRec, pScratch->aTmp, c, [pchBase](const REC &recA, const REC &recB) {
            return LessInChunk(recA, recB, pchBase);
        });

    if (!GrowArray(&pScratch->aRuns, &pScratch->cRunsMax, pScratch->cRuns + 1))
        return false;
    size_t cFences = (c + FENCE_STEP - 1) / FENCE_STEP;
    size_t offFences = (cbRecords + TEXT_PAD + 3) & ~size_t(3);
    RUN run = {iOrder, nullptr, cbRecords, c, nullptr, offFences + cFences * sizeof(uint32_t), fNan};
    run.pch = TakeFromArena(pArena, run.cbTaken);
    if (run.pch == nullptr)
        return false;
    run.aoffFence = reinterpret_cast<uint32_t *>(run.pch + offFences);
    char *pOut = run.pch;
    /* The lines are gathered from all over the chunk: each is fetched a
     * few lines ahead of its copy. */
    const size_t AHEAD = 16;
    for (size_t i = 0; i < c; i++) {
        if (i + AHEAD < c)
            __builtin_prefetch(pchBase + aRec[i + AHEAD].off);
        if (i % FENCE_STEP == 0)
            run.aoffFence[i / FENCE_STEP] = static_cast<uint32_t>(pOut - run.pch);
        pOut = PutRecord(pOut, pchBase + aRec[i].off, aRec[i].cch);
    }
    pScratch->aRuns[pScratch->cRuns++] = run;
    return true;
}

} // namespace

/* ---------------------------------------------------------- cutting lines */

namespace {

/* Finds the LF and NUL bytes of a chunk in one pass, 64 bytes at a time,
 * as its lines are cut front to back: the block last looked at is kept,
 * so each block is read once. */
struct LINESCAN {
    const char *pch;
    size_t cb;
    size_t offBlock;            /* the block held: its first byte */
    uint64_t uLf;               /* its LF bytes, and NUL bytes */
    uint64_t uNul;
};

void ScanBlock(LINESCAN *pScan, size_t offBlock)
{
    const char *p = pScan->pch + offBlock;
    pScan->offBlock = offBlock;
#if defined(__SSE2__)
    const __m128i vLf = _mm_set1_epi8('\n');
    __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
    __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
    __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
    auto Mask = [](__m128i vEq) { return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(vEq))); };
    pScan->uLf = Mask(_mm_cmpeq_epi8(v0, vLf)) | Mask(_mm_cmpeq_epi8(v1, vLf)) << 16
        | Mask(_mm_cmpeq_epi8(v2, vLf)) << 32 | Mask(_mm_cmpeq_epi8(v3, vLf)) << 48;
    /* A NUL is rare: one test for the block, the bytes only when it has one. */
    __m128i vMin = _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3));
    pScan->uNul = 0;
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(vMin, _mm_setzero_si128())) != 0) [[unlikely]] {
        const __m128i vNul = _mm_setzero_si128();
        pScan->uNul = Mask(_mm_cmpeq_epi8(v0, vNul)) | Mask(_mm_cmpeq_epi8(v1, vNul)) << 16
            | Mask(_mm_cmpeq_epi8(v2, vNul)) << 32 | Mask(_mm_cmpeq_epi8(v3, vNul)) << 48;
    }
#else
    pScan->uLf = pScan->uNul = 0;
    for (int i = 0; i < 64; i++) {
        pScan->uLf |= static_cast<uint64_t>(p[i] == '\n') << i;
        pScan->uNul |= static_cast<uint64_t>(p[i] == '\0') << i;
    }
#endif
}

/* The piece at off as PieceLength gives it, and the line kept of it as
 * KeptLength does (*pcch): the first LF within the window, and the first
 * NUL before it, from the chunk's scan. */
size_t CutPiece(LINESCAN *pScan, size_t off, size_t *pcch)
{
    size_t cbLeft = pScan->cb - off;
    size_t offEnd = off + (cbLeft < LINE_BUF_SIZE - 1 ? cbLeft : LINE_BUF_SIZE - 1);
    size_t offPieceEnd = offEnd, offText = offEnd;
    for (size_t offAt = off; offAt < offEnd;) {
        size_t offBlock = offAt & ~size_t(63);
        if (offBlock != pScan->offBlock)
            ScanBlock(pScan, offBlock);
        uint64_t uFrom = ~uint64_t(0) << (offAt - offBlock);
        uint64_t uLf = pScan->uLf & uFrom;
        uint64_t uNul = pScan->uNul & uFrom;
        if (uNul != 0 && offText == offEnd)
            offText = std::min(offEnd, offBlock + static_cast<size_t>(__builtin_ctzll(uNul)));
        if (uLf != 0) {
            offPieceEnd = std::min(offEnd, offBlock + static_cast<size_t>(__builtin_ctzll(uLf)) + 1);
            break;
        }
        offAt = offBlock + 64;
    }
    *pcch = TrimLength(pScan->pch + off, std::min(offText, offPieceEnd) - off);
    return offPieceEnd - off;
}

} // namespace

/* -------------------------------------------------------------- SortChunk */

bool SortChunk(const char *pch, size_t cb, uint64_t iChunk, size_t cRecMax, SORTSCRATCH *pScratch,
               ARENA *pArena)
{
    pScratch->cRuns = 0;
    if (cRecMax > pScratch->cRecMax) {
        UnmapMemory(pScratch->aRec, pScratch->cRecMax * sizeof(REC));
        UnmapMemory(pScratch->aTmp, pScratch->cRecMax * sizeof(REC));
        pScratch->aRec = static_cast<REC *>(MapMemory(cRecMax * sizeof(REC)));
        pScratch->aTmp = static_cast<REC *>(MapMemory(cRecMax * sizeof(REC)));
        pScratch->cRecMax = cRecMax;
        if (pScratch->aRec == nullptr || pScratch->aTmp == nullptr)
            return false;
    }

    REC *aRec = pScratch->aRec;
    const char *p = pch;
    const char *pEnd = pch + cb;
    size_t c = 0, cbRecords = 0;
    bool fMixed = false;            /* short and long lines */
    bool fNan = false;
    uint64_t iOrder = iChunk << 20;
    LINESCAN scan = {pch, cb, SIZE_MAX, 0, 0};
    while (p < pEnd) {
        size_t cch;
        size_t cbPiece = CutPiece(&scan, static_cast<size_t>(p - pch), &cch);
        if (cch > 0) {
            REC rec = MakeRec(p, cch, static_cast<uint32_t>(p - pch));
            fNan |= rec.fNan;
            fMixed |= c > 0 && rec.bGroup != aRec[0].bGroup;
            aRec[c++] = rec;
            cbRecords += RecordSize(cch);
            if (c == cRecMax) {
                if (!StoreRun(pch, c, cbRecords, fMixed, fNan, iOrder++, pScratch, pArena))
                    return false;
                c = cbRecords = 0;
                fMixed = fNan = false;
            }
        }
        p += cbPiece;
    }
    return c == 0 || StoreRun(pch, c, cbRecords, fMixed, fNan, iOrder, pScratch, pArena);
}

/* ------------------------------------------------------------ FreeScratch */

void FreeScratch(SORTSCRATCH *pScratch)
{
    UnmapMemory(pScratch->aRec, pScratch->cRecMax * sizeof(REC));
    UnmapMemory(pScratch->aTmp, pScratch->cRecMax * sizeof(REC));
    free(pScratch->aRuns);
    *pScratch = SORTSCRATCH{};
}
