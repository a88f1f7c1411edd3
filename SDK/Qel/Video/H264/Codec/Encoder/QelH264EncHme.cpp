// Hierarchical motion estimation: levels, picture chains, the sparse search,
// choose-from-neighbours, the finish step and the enhancement-layer SADs at
// inherited vectors.
#include "QelH264EncHme.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "QelH264EncMe.h"
#include "QelH264EncRc.h"
#include "QelH264EncoderTesting.h"
#include "QelH264TransQuant.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Video/Common/QelBlockKernels.h"

namespace
{

constexpr uint32_t kMaxLevels = 2;
constexpr uint32_t kOutOfMemory = 3;
// Block vectors may put the block's top-left corner this far outside the
// level's picture.
constexpr int32_t kOutside = 16;
// Level pictures of references carry this border.
constexpr int32_t kBorder = 32;

template <typename T> T* AllocArray(QelAllocator* allocator, uint32_t n)
{
    return static_cast<T*>(QelAllocatorAllocate(allocator, sizeof(T) * n));
}

template <typename T> void FreeArray(QelAllocator* allocator, T*& p, uint32_t n)
{
    if (p != nullptr)
        QelAllocatorDeallocate(allocator, p, sizeof(T) * n);
    p = nullptr;
}

// A grid step of 0 would divide by zero: it means every block.
uint32_t Step(uint32_t s)
{
    return s == 0 ? 1 : s;
}

void BuildGrid(QelMEHme* h)
{
    for (uint32_t r = 0; r < h->blkRows; ++r)
        for (uint32_t c = 0; c < h->blkCols; ++c)
            h->gridMap[r * h->blkCols + c] = c % h->sparseX == 0 && r % h->sparseY == 0;
}

void ResetMaps(QelMEHme* h)
{
    if (h->numBlks == 0)
        return;
    memset(h->bkgMap, 0, h->numBlks);
    BuildGrid(h);
}

void Configure(QelMEHme* h, uint32_t sparseX, uint32_t sparseY, int32_t srX, int32_t srY)
{
    h->sparseX = Step(sparseX);
    h->sparseY = Step(sparseY);
    h->srX = std::max(srX, 0);
    h->srY = std::max(srY, 0);
}

// A further level behind `prev`, with its arrays; NULL when memory runs out.
QelMEHme* NewLevel(QelMEHme* prev)
{
    QelAllocator* allocator = prev->allocator;
    auto* h = static_cast<QelMEHme*>(QelAllocatorAllocate(allocator, sizeof(QelMEHme)));
    if (h == nullptr)
        return nullptr;
    memset(h, 0, sizeof(*h));
    h->allocator = allocator;
    h->blkCols = prev->blkCols / 2;
    h->blkRows = prev->blkRows / 2;
    h->sparseX = h->sparseY = 1;
    h->level = prev->level + 1;
    h->prev = prev;
    if (QelHmeAllocateMemory_(h) != 0)
    {
        QelAllocatorDeallocate(allocator, h, sizeof(QelMEHme));
        return nullptr;
    }
    return h;
}

// Releases every record after `h` with its arrays.
void ReleaseAfter(QelMEHme* h)
{
    QelMEHme* n = h->next;
    h->next = nullptr;
    while (n != nullptr)
    {
        QelMEHme* following = n->next;
        QelHmeDeallocateMemory_(n);
        QelAllocatorDeallocate(n->allocator, n, sizeof(QelMEHme));
        n = following;
    }
}

uint32_t ChainDepth(const QelImage* first)
{
    uint32_t n = 0;
    for (; first != nullptr && n <= kMaxLevels; first = first->hmeDown)
        ++n;
    return n;
}

// Element `level` (0 the first) of a chain, or NULL.
const QelImage* ChainAt(const QelImage* first, uint32_t level)
{
    for (uint32_t i = 0; i < level && first != nullptr; ++i)
        first = first->hmeDown;
    return first;
}

// The level's input and reference pictures, both covering the level's
// blocks; false when the layer cannot give them.
bool LevelPictures(const QelMEHme* h, const QelH264EncSLyrData* lyr, const QelImage** in,
                   const QelImage** ref)
{
    const QelImage* r0 = lyr->frameList != nullptr ? lyr->frameList->refPicList0[0] : nullptr;
    *in = ChainAt(lyr->dsInput, h->level);
    *ref = r0 != nullptr ? ChainAt(r0->hmeDown, h->level) : nullptr;
    auto covers = [h](const QelImage* p)
    { return p != nullptr && p->width >= 4 * h->blkCols && p->height >= 4 * h->blkRows; };
    return covers(*in) && covers(*ref);
}

// Whether this frame searches `lowest`: a level the chain supports, a
// non-empty range and both pictures present.
bool Searchable(const QelMEHme* lowest, const QelH264EncSLyrData* lyr, const QelImage** in,
                const QelImage** ref)
{
    return lowest != nullptr && lowest->level < kMaxLevels &&
           (lowest->srX != 0 || lowest->srY != 0) && LevelPictures(lowest, lyr, in, ref);
}

struct LevelCost
{
    const QelMEHme* h;
    const QelMECtx* me;
    QelMv p;

    uint32_t Sad(QelMv v) const
    {
        return me->sad[6](me->org, me->orgPitch, me->ref[0] + ptrdiff_t(v.y) * me->refPitch + v.x,
                          uint32_t(me->refPitch));
    }
    uint32_t Scaled(uint32_t sad) const { return sad << (2 * h->level + 2); }
    uint32_t operator()(QelMv v) const
    {
        const int32_t q = 1 << (h->level + 3);
        return Scaled(Sad(v)) +
               h->lyrLambda * (QelMEMvBits((v.x - p.x) * q) + QelMEMvBits((v.y - p.y) * q));
    }
};

bool Equal(QelMv a, QelMv b)
{
    return a.x == b.x && a.y == b.y;
}

// A vector taken over from another block, kept inside the reference's
// border for block g. Grid steps up to 3 never reach the limit; wider ones
// would read past the border. Inlined: it is a clamp, taken several times
// a block.
[[gnu::always_inline]] inline QelMv Readable(const QelMEHme* h, uint32_t g, QelMv v)
{
    const int32_t slack = kBorder - kOutside;
    return {
        int16_t(std::clamp<int32_t>(v.x, h->blkMvMinX[g] - slack, h->blkMvMaxX[g] + slack - 4)),
        int16_t(std::clamp<int32_t>(v.y, h->blkMvMinY[g] - slack, h->blkMvMaxY[g] + slack - 4))};
}

void PointAt(QelMECtx* me, const uint8_t* in, uint32_t inPitch, const QelImage* ref, uint32_t col,
             uint32_t row)
{
    me->org = in + 4 * row * inPitch + 4 * col;
    me->orgPitch = inPitch;
    me->ref[0] = ref->y + ptrdiff_t(4 * row) * ref->pitchY + 4 * col;
    me->refPitch = int32_t(ref->pitchY);
}

QelMEHme* FirstLevel(QelMEHme* h)
{
    while (h->prev != nullptr)
        h = h->prev;
    return h;
}

bool IsBg(uint8_t flags)
{
    return (flags & 7) == 7;
}

// The widest window measured in one pass (a search range of 35); wider
// ones take the point-by-point path.
constexpr int32_t kMaxWindow = 72;

// SADs of the 4x4 block at `org` against the eight blocks starting at
// ref[0..7]: one MPSADBW per row. Reads ref[0..15] of each row.
[[gnu::target("sse4.1")]] __m128i Sad4x4Run8(const __m128i org[4], const uint8_t* ref,
                                             ptrdiff_t refPitch)
{
    __m128i sum = _mm_setzero_si128();
    for (int r = 0; r < 4; ++r)
    {
        const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + r * refPitch));
        sum = _mm_add_epi16(sum, _mm_mpsadbw_epu8(row, org[r], 0));
    }
    return sum;
}

// The 4x4 block at me->org, a row in the low bytes of each register.
[[gnu::target("sse4.1")]] void LoadOrg4x4(const QelMECtx* me, __m128i org[4])
{
    for (int r = 0; r < 4; ++r)
    {
        int32_t word;
        memcpy(&word, me->org + size_t(r) * me->orgPitch, 4);
        org[r] = _mm_cvtsi32_si128(word);
    }
}

[[gnu::target("sse4.1")]] void WindowSadsSse41(const QelMECtx* me, QelMv centre, int32_t x0,
                                               int32_t x1, int32_t y0, int32_t y1, uint16_t* sads)
{
    __m128i org[4];
    LoadOrg4x4(me, org);
    const ptrdiff_t pitch = me->refPitch;
    for (int32_t dy = y0; dy <= y1; ++dy)
    {
        const uint8_t* row = me->ref[0] + ptrdiff_t(centre.y + dy) * pitch + centre.x;
        uint16_t* out = sads + (dy - y0) * kMaxWindow;
        // The last run may measure up to seven points past x1 (the row is
        // stored kMaxWindow wide, a multiple of 8); its loads start at or
        // before x1, so they read at most 15 samples past the window's last
        // point, which the level's border holds.
        for (int32_t dx = x0; dx <= x1; dx += 8)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (dx - x0)),
                             Sad4x4Run8(org, row + dx, pitch));
    }
}

// Whether the window's SADs can be measured together: the block measure is
// the plain 4x4 SAD (the same values), the processor has MPSADBW and the
// window fits.
bool WindowMeasurable(const QelMECtx* me, int32_t x0, int32_t x1, int32_t y0, int32_t y1)
{
    static const bool has = QelProcessorHasSse4_1();
    return has && me->sad[6] == QelSAD4x4Blk_SSE_ && x1 >= x0 && y1 >= y0 &&
           x1 - x0 + 1 <= kMaxWindow && y1 - y0 + 1 <= kMaxWindow;
}

// The window's cheapest point as the point-by-point walk (columns outer,
// rows inner, a point taken only when strictly cheaper) would find it:
// the first point in that order whose cost is the window's minimum, taken
// when that minimum is below *best. costX[dx] and costY[dy] are the vector
// bits' costs of each column and row; sads as WindowSadsSse41 stores them.
// Returns whether a point was taken, its offsets in *bx, *by.
[[gnu::target("sse4.1")]] bool WindowMinimum(const uint16_t* sads, uint32_t columns, uint32_t rows,
                                             const uint32_t* costX, const uint32_t* costY,
                                             uint32_t shift, uint32_t* best, uint32_t* bx,
                                             uint32_t* by)
{
    constexpr uint32_t kLanes = 4;
    alignas(16) uint32_t costs[kMaxWindow * kMaxWindow];
    const __m128i count = _mm_cvtsi32_si128(int32_t(shift));
    const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
    __m128i least = _mm_set1_epi32(-1);
    for (uint32_t i = 0; i < rows; ++i)
    {
        const __m128i y = _mm_set1_epi32(int32_t(costY[i]));
        for (uint32_t x = 0; x < columns; x += kLanes)
        {
            const __m128i s = _mm_cvtepu16_epi32(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sads + i * kMaxWindow + x)));
            __m128i c = _mm_add_epi32(
                _mm_add_epi32(_mm_sll_epi32(s, count),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(costX + x))),
                y);
            // Points past the window's last column never win.
            const __m128i outside = _mm_cmpgt_epi32(_mm_add_epi32(lane, _mm_set1_epi32(int32_t(x))),
                                                    _mm_set1_epi32(int32_t(columns) - 1));
            c = _mm_or_si128(c, outside);
            _mm_store_si128(reinterpret_cast<__m128i*>(costs + i * kMaxWindow + x), c);
            least = _mm_min_epu32(least, c);
        }
    }
    least = _mm_min_epu32(least, _mm_shuffle_epi32(least, 0x4E));
    least = _mm_min_epu32(least, _mm_shuffle_epi32(least, 0xB1));
    const uint32_t m = uint32_t(_mm_cvtsi128_si32(least));
    if (m >= *best)
        return false;
    // The first column holding the minimum, then its first row.
    uint64_t hit[2] = {0, 0};
    const __m128i target = _mm_set1_epi32(int32_t(m));
    for (uint32_t i = 0; i < rows; ++i)
        for (uint32_t x = 0; x < columns; x += kLanes)
        {
            const __m128i eq = _mm_cmpeq_epi32(
                _mm_load_si128(reinterpret_cast<const __m128i*>(costs + i * kMaxWindow + x)),
                target);
            hit[x / 64] |= uint64_t(_mm_movemask_ps(_mm_castsi128_ps(eq))) << (x % 64);
        }
    const uint32_t column =
        hit[0] != 0 ? uint32_t(__builtin_ctzll(hit[0])) : 64 + uint32_t(__builtin_ctzll(hit[1]));
    uint32_t row = 0;
    while (costs[row * kMaxWindow + column] != m)
        ++row;
    *best = m;
    *bx = column;
    *by = row;
    return true;
}

// Row r's eight SADs (r in every lane) into each lane's least cost and
// the first row holding it: rows come in order, a lane keeps its row unless
// this one is strictly cheaper.
[[gnu::target("avx2"), gnu::always_inline]] inline void
TakeWindowRow(__m128i sads, __m256i r, uint32_t costY, __m256i cx, __m256i outside, __m128i count,
              __m256i* laneLeast, __m256i* laneRow)
{
    const __m256i s = _mm256_cvtepu16_epi32(sads);
    const __m256i c =
        _mm256_or_si256(_mm256_add_epi32(_mm256_add_epi32(_mm256_sll_epi32(s, count), cx),
                                         _mm256_set1_epi32(int32_t(costY))),
                        outside);
    const __m256i m = _mm256_min_epu32(c, *laneLeast);
    *laneRow = _mm256_blendv_epi8(r, *laneRow, _mm256_cmpeq_epi32(m, *laneLeast));
    *laneLeast = m;
}

// WindowSadsSse41 and WindowMinimum in one pass, the SADs never stored:
// eight columns at a time (one MPSADBW run a row, two rows a 256-bit
// MPSADBW), rows inside, so each lane keeps its column's least cost and
// the first row holding it; the columns are then taken in order, a later
// one only when strictly cheaper. The same point, the same loads.
[[gnu::target("avx2")]] bool WindowBestAvx2(const QelMECtx* me, QelMv centre, int32_t x0,
                                            int32_t x1, int32_t y0, int32_t y1,
                                            const uint32_t* costX, const uint32_t* costY,
                                            uint32_t shift, uint32_t* best, uint32_t* bx,
                                            uint32_t* by)
{
    __m128i org[4];
    LoadOrg4x4(me, org);
    // Each original row in both halves: one 256-bit MPSADBW measures a
    // row's run of eight in the low half and the next row's in the high.
    __m256i org2[4];
    for (int r = 0; r < 4; ++r)
        org2[r] = _mm256_broadcastsi128_si256(org[r]);
    const ptrdiff_t pitch = me->refPitch;
    const uint8_t* corner = me->ref[0] + ptrdiff_t(centre.y + y0) * pitch + centre.x + x0;
    const uint32_t columns = uint32_t(x1 - x0 + 1), rows = uint32_t(y1 - y0 + 1);
    const __m128i count = _mm_cvtsi32_si128(int32_t(shift));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    uint32_t least = UINT32_MAX, column = 0, row = 0;
    for (uint32_t x = 0; x < columns; x += 8)
    {
        // Points past the window's last column never win.
        const __m256i outside =
            _mm256_cmpgt_epi32(_mm256_add_epi32(lane, _mm256_set1_epi32(int32_t(x))),
                               _mm256_set1_epi32(int32_t(columns) - 1));
        const __m256i cx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(costX + x));
        __m256i laneLeast = _mm256_set1_epi32(-1), laneRow = _mm256_setzero_si256();
        const uint8_t* p = corner + x;
        uint32_t r = 0;
        __m256i rowIndex = _mm256_setzero_si256();
        // Two rows a pass: the same loads (rows r to r + 4, samples 0 to
        // 15 of each), half the MPSADBWs.
        for (; r + 1 < rows;
             r += 2, p += 2 * pitch, rowIndex = _mm256_add_epi32(rowIndex, _mm256_set1_epi32(2)))
        {
            __m256i sum = _mm256_setzero_si256();
            for (int k = 0; k < 4; ++k)
            {
                const __m256i pair = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * pitch))),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + (k + 1) * pitch)), 1);
                sum = _mm256_add_epi16(sum, _mm256_mpsadbw_epu8(pair, org2[k], 0));
            }
            TakeWindowRow(_mm256_castsi256_si128(sum), rowIndex, costY[r], cx, outside, count,
                          &laneLeast, &laneRow);
            TakeWindowRow(_mm256_extracti128_si256(sum, 1),
                          _mm256_add_epi32(rowIndex, _mm256_set1_epi32(1)), costY[r + 1], cx,
                          outside, count, &laneLeast, &laneRow);
        }
        if (r < rows)
            TakeWindowRow(Sad4x4Run8(org, p, pitch), rowIndex, costY[r], cx, outside, count,
                          &laneLeast, &laneRow);
        alignas(32) uint32_t leasts[8], firstRows[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(leasts), laneLeast);
        _mm256_store_si256(reinterpret_cast<__m256i*>(firstRows), laneRow);
        for (uint32_t l = 0; l < 8; ++l)
            if (leasts[l] < least)
            {
                least = leasts[l];
                column = x + l;
                row = firstRows[l];
            }
    }
    if (least >= *best)
        return false;
    *best = least;
    *bx = column;
    *by = row;
    return true;
}

// Whether the window search takes the one-pass form (the processor has
// AVX2) or measures, stores and walks the SADs (tests choose).
std::atomic<bool> g_wideWindow{QelProcessorHasAvx2() != 0};

// A 4x4 block's four rows in one register.
inline __m128i Rows4x4(const uint8_t* p, ptrdiff_t pitch)
{
    int32_t w[4];
    for (int r = 0; r < 4; ++r)
        memcpy(&w[r], p + r * pitch, 4);
    return _mm_setr_epi32(w[0], w[1], w[2], w[3]);
}

// LevelCost::Sad at each of n vectors: with the plain 4x4 SAD installed,
// the original's rows are gathered once and no call is made per vector.
void LevelSads(const QelMECtx* me, const QelMv* v, uint32_t n, uint32_t* sads)
{
    const ptrdiff_t pitch = me->refPitch;
    if (me->sad[6] != QelSAD4x4Blk_SSE_)
    {
        for (uint32_t i = 0; i < n; ++i)
            sads[i] = me->sad[6](me->org, me->orgPitch, me->ref[0] + v[i].y * pitch + v[i].x,
                                 uint32_t(pitch));
        return;
    }
    const __m128i org = Rows4x4(me->org, me->orgPitch);
    for (uint32_t i = 0; i < n; ++i)
    {
        const __m128i s = _mm_sad_epu8(org, Rows4x4(me->ref[0] + v[i].y * pitch + v[i].x, pitch));
        sads[i] = uint32_t(_mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4));
    }
}

} // namespace

void QelH264EncoderUseWideWindowSearchForTesting(bool on)
{
    g_wideWindow.store(on && QelProcessorHasAvx2(), std::memory_order_relaxed);
}

QelImage* QelMEHmeCreateInputDsImg_(uint32_t count, uint32_t width, uint32_t height,
                                    QelAlignedAllocator* allocator)
{
    QelAllocator* records = QelAlignedAllocatorGetBase(allocator);
    QelImage* first = nullptr;
    QelImage* last = nullptr;
    for (uint32_t i = 0; i < count; ++i)
    {
        auto* image = static_cast<QelImage*>(QelAllocatorAllocate(records, sizeof(QelImage)));
        if (image == nullptr || QelImageConstruct(image, width, height, 0, 0, allocator) == nullptr)
        {
            if (image != nullptr)
                QelAllocatorDeallocate(records, image, sizeof(QelImage));
            QelMEHmeTerminateInputDsImg_(first);
            return nullptr;
        }
        if (last != nullptr)
        {
            last->hmeDown = image;
            image->hmeUp = last;
        }
        else
            first = image;
        last = image;
        width /= 2;
        height /= 2;
    }
    return first;
}

void QelMEHmeTerminateInputDsImg_(QelImage* first)
{
    while (first != nullptr)
    {
        QelImage* next = first->hmeDown;
        QelAllocator* records = QelAlignedAllocatorGetBase(first->allocator);
        QelImageDestruct(first);
        QelAllocatorDeallocate(records, first, sizeof(QelImage));
        first = next;
    }
}

uint32_t QelHmeAllocateMemory_(QelMEHme* h)
{
    h->numBlks = h->blkCols * h->blkRows;
    const uint32_t n = h->numBlks;
    if (n == 0)
        return 0;
    QelAllocator* a = h->allocator;
    h->blkMv = AllocArray<QelMv>(a, n);
    h->bkgMap = AllocArray<uint8_t>(a, n);
    h->gridMap = AllocArray<uint8_t>(a, n);
    h->blkMvMinX = AllocArray<int32_t>(a, n);
    h->blkMvMaxX = AllocArray<int32_t>(a, n);
    h->blkMvMinY = AllocArray<int32_t>(a, n);
    h->blkMvMaxY = AllocArray<int32_t>(a, n);
    if (h->blkMv == nullptr || h->bkgMap == nullptr || h->gridMap == nullptr ||
        h->blkMvMinX == nullptr || h->blkMvMaxX == nullptr || h->blkMvMinY == nullptr ||
        h->blkMvMaxY == nullptr)
    {
        QelHmeDeallocateMemory_(h);
        return kOutOfMemory;
    }
    memset(h->blkMv, 0, sizeof(QelMv) * n);
    for (uint32_t t = 0; t < h->blkRows; ++t)
        for (uint32_t u = 0; u < h->blkCols; ++u)
        {
            const uint32_t g = t * h->blkCols + u;
            h->blkMvMinX[g] = -4 * int32_t(u) - kOutside;
            h->blkMvMaxX[g] = 4 * int32_t(h->blkCols) - 4 * int32_t(u) + kOutside;
            h->blkMvMinY[g] = -4 * int32_t(t) - kOutside;
            h->blkMvMaxY[g] = 4 * int32_t(h->blkRows) - 4 * int32_t(t) + kOutside;
        }
    ResetMaps(h);
    return 0;
}

void QelHmeDeallocateMemory_(QelMEHme* h)
{
    QelAllocator* a = h->allocator;
    const uint32_t n = h->numBlks;
    FreeArray(a, h->blkMv, n);
    FreeArray(a, h->bkgMap, n);
    FreeArray(a, h->gridMap, n);
    FreeArray(a, h->blkMvMinX, n);
    FreeArray(a, h->blkMvMaxX, n);
    FreeArray(a, h->blkMvMinY, n);
    FreeArray(a, h->blkMvMaxY, n);
}

uint32_t QelMEHmeConstruct_(QelMEHme* hme, uint32_t blkCols, uint32_t blkRows, uint32_t sparseX,
                            uint32_t sparseY, int32_t srX, int32_t srY, uint32_t count,
                            QelAllocator* allocator)
{
    count = std::clamp<uint32_t>(count, 1, kMaxLevels);
    memset(hme, 0, sizeof(*hme));
    hme->allocator = allocator;
    hme->blkCols = blkCols;
    hme->blkRows = blkRows;
    hme->sparseX = hme->sparseY = 1;
    if (count == 1)
        Configure(hme, sparseX, sparseY, srX, srY);
    if (QelHmeAllocateMemory_(hme) != 0)
        return kOutOfMemory;
    QelMEHme* last = hme;
    for (uint32_t i = 1; i < count; ++i)
    {
        QelMEHme* h = NewLevel(last);
        if (h == nullptr)
        {
            QelMEHmeDestruct_(hme);
            return kOutOfMemory;
        }
        last->next = h;
        last = h;
    }
    if (last != hme)
    {
        Configure(last, sparseX, sparseY, srX, srY);
        ResetMaps(last);
    }
    return 0;
}

void QelMEHmeDestruct_(QelMEHme* hme)
{
    ReleaseAfter(hme);
    QelHmeDeallocateMemory_(hme);
}

uint32_t QelMEHmeSetParameters_(QelMEHme* hme, uint32_t sparseX, uint32_t sparseY, int32_t srX,
                                int32_t srY, uint32_t count)
{
    if (count == 0)
        return 0;
    count = std::min(count, kMaxLevels);
    QelMEHme* last = hme;
    for (uint32_t i = 1; i < count; ++i)
    {
        if (last->next == nullptr)
        {
            QelMEHme* h = NewLevel(last);
            if (h == nullptr)
                return kOutOfMemory;
            last->next = h;
        }
        last = last->next;
    }
    ReleaseAfter(last);
    Configure(last, sparseX, sparseY, srX, srY);
    last->level = count - 1;
    ResetMaps(last);
    return 0;
}

void QelMEHmeSetLambda_(QelMEHme* hme, const QelRC* rc, uint32_t t)
{
    const uint32_t index = t == 1 ? 3 : t % 4;
    const uint32_t qp = uint32_t(std::clamp<int32_t>(rc->tlQp[index], 0, 51));
    for (QelMEHme* h = hme; h != nullptr; h = h->next)
    {
        h->lyrQp = qp;
        h->lyrLambda = uint32_t(QelTblLambda[qp]);
    }
}

uint32_t QelMEHmeClampLevels_(const QelH264EncSLyrData* sqLyrData, uint32_t requested)
{
    if (!sqLyrData->hmeBuilt || sqLyrData->hme == nullptr)
        return 0;
    const uint32_t built = std::min(ChainDepth(sqLyrData->dsInput), kMaxLevels);
    if (built == 0)
        return 0;
    return std::clamp<uint32_t>(requested, 1, built);
}

QelMEHme* QelMEHmeLowestLevel_(const QelH264EncSLyrData* sqLyrData)
{
    const uint32_t levels = QelMEHmeClampLevels_(sqLyrData, sqLyrData->hmeNumLyrs);
    if (levels == 0)
        return nullptr;
    QelMEHme* h = sqLyrData->hme;
    for (uint32_t i = 1; i < levels && h->next != nullptr; ++i)
        h = h->next;
    return h;
}

void QelMEHmeSparseSearchBlk_(QelMEHme* h, QelMECtx* me, uint32_t col, uint32_t row,
                              const QelImage* in, const QelImage* ref, uint32_t firstMb)
{
    const uint32_t g = col + row * h->blkCols;
    PointAt(me, in->y, in->pitchY, ref, col, row);
    QelMEPredictorResetCandidateList_(me);
    // 1. Predictor from the vectors this band has already found.
    const uint32_t toMb = h->level == 0 ? 1 : 0;
    const uint32_t mbCols = h->blkCols >> toMb;
    auto available = [&](int64_t c, int64_t r)
    {
        return c >= 0 && r >= 0 &&
               (uint64_t(r) >> toMb) * mbCols + (uint64_t(c) >> toMb) >= uint64_t(firstMb);
    };
    const int64_t cL = int64_t(col) - h->sparseX, rU = int64_t(row) - h->sparseY;
    LevelCost cost{h, me, {0, 0}};
    QelMv p{0, 0};
    if (available(cL, rU))
    {
        const QelMv vL = h->blkMv[g - h->sparseX];
        const QelMv vU = h->blkMv[g - h->sparseY * h->blkCols];
        const QelMv vUL = h->blkMv[g - h->sparseY * h->blkCols - h->sparseX];
        p = Readable(h, g, vL);
        uint32_t s = cost.Sad(p);
        if (!Equal(vU, vL))
        {
            const QelMv c = Readable(h, g, vU);
            const uint32_t sc = cost.Sad(c);
            if (sc < s)
            {
                p = c;
                s = sc;
            }
        }
        if (!Equal(vUL, vL) && !Equal(vUL, vU))
        {
            const QelMv c = Readable(h, g, vUL);
            if (cost.Sad(c) < s)
                p = c;
        }
    }
    else if (available(cL, row))
        p = Readable(h, g, h->blkMv[g - h->sparseX]);
    else if (available(col, rU))
        p = Readable(h, g, h->blkMv[g - h->sparseY * h->blkCols]);
    cost.p = p;
    // 2. Centre: the predictor only when it is cheap by the skip measure.
    QelMv centre{0, 0};
    uint32_t best = cost({0, 0});
    if (!Equal(p, centre))
    {
        const uint32_t pc = cost.Scaled(cost.Sad(p)) + 2 * h->lyrLambda;
        if (pc < best && pc < 2 * QelTblSkipThresh[std::min<uint32_t>(h->lyrQp, 51)])
        {
            centre = p;
            best = pc;
        }
    }
    // 3. Full search around the centre, inside the block's bounds.
    QelMv bestV = centre;
    const int32_t x0 = std::max(h->blkMvMinX[g] - centre.x, -h->srX);
    const int32_t x1 = std::min(h->blkMvMaxX[g] - centre.x, h->srX);
    const int32_t y0 = std::max(h->blkMvMinY[g] - centre.y, -h->srY);
    const int32_t y1 = std::min(h->blkMvMaxY[g] - centre.y, h->srY);
    if (WindowMeasurable(me, x0, x1, y0, y1))
    {
        // The same costs in the same order as below, from the SADs measured
        // together.
        const int32_t q = 1 << (h->level + 3);
        // Padded to whole vectors of columns.
        alignas(16) uint32_t costX[kMaxWindow + 4] = {}, costY[kMaxWindow];
        for (int32_t dy = y0; dy <= y1; ++dy)
            costY[dy - y0] = h->lyrLambda * QelMEMvBits((centre.y + dy - p.y) * q);
        for (int32_t dx = x0; dx <= x1; ++dx)
            costX[dx - x0] = h->lyrLambda * QelMEMvBits((centre.x + dx - p.x) * q);
        uint32_t bx = 0, by = 0;
        const uint32_t shift = 2 * h->level + 2;
        bool took;
        if (g_wideWindow.load(std::memory_order_relaxed))
            took = WindowBestAvx2(me, centre, x0, x1, y0, y1, costX, costY, shift, &best, &bx, &by);
        else
        {
            uint16_t sads[kMaxWindow * kMaxWindow];
            WindowSadsSse41(me, centre, x0, x1, y0, y1, sads);
            took = WindowMinimum(sads, uint32_t(x1 - x0 + 1), uint32_t(y1 - y0 + 1), costX, costY,
                                 shift, &best, &bx, &by);
        }
        if (took)
            bestV = {int16_t(centre.x + x0 + int32_t(bx)), int16_t(centre.y + y0 + int32_t(by))};
        h->blkMv[g] = bestV;
        return;
    }
    for (int32_t dx = x0; dx <= x1; ++dx)
        for (int32_t dy = y0; dy <= y1; ++dy)
        {
            const QelMv v{int16_t(centre.x + dx), int16_t(centre.y + dy)};
            const uint32_t c = cost(v);
            if (c < best)
            {
                best = c;
                bestV = v;
            }
        }
    h->blkMv[g] = bestV;
}

namespace
{

// Calls fn(col, row, g, first) for each lowest-level block g = (col, row)
// of the macroblocks firstMb..lastMb in the search's order; `first` is the
// macroblock's first block, whose grid and background state decide for all.
template <typename Fn>
void ForEachBlock(const QelMEHme* lowest, const QelH264EncSLyrData* lyr, uint32_t firstMb,
                  uint32_t lastMb, Fn fn)
{
    const uint32_t n = lowest->level == 0 ? 2 : 1;
    lastMb = std::min(lastMb, lyr->numMbs - 1);
    for (uint32_t a = firstMb; a <= lastMb; ++a)
    {
        const uint32_t bc = n * (a % lyr->mbWidth), br = n * (a / lyr->mbWidth);
        const uint32_t b = br * lowest->blkCols + bc;
        for (uint32_t dy = 0; dy < n; ++dy)
            for (uint32_t dx = 0; dx < n; ++dx)
                if (bc + dx < lowest->blkCols && br + dy < lowest->blkRows)
                    fn(bc + dx, br + dy, b + dy * lowest->blkCols + dx, b);
    }
}

} // namespace

void QelMEHmeSparseSearchLowestLyr_(QelMEHme* lowest, QelH264EncSLyrData* sqLyrData,
                                    uint32_t firstMb, uint32_t lastMb)
{
    const QelImage* in;
    const QelImage* ref;
    if (!Searchable(lowest, sqLyrData, &in, &ref))
        return;
    QelMECtx me;
    QelMESetFuncPointers(&me, 1);
    ForEachBlock(lowest, sqLyrData, firstMb, lastMb,
                 [&](uint32_t col, uint32_t row, uint32_t g, uint32_t first)
                 {
                     if (lowest->gridMap[first] == 0 || lowest->bkgMap[first] == 1)
                         lowest->blkMv[g] = {0, 0};
                     else
                         QelMEHmeSparseSearchBlk_(lowest, &me, col, row, in, ref, firstMb);
                 });
}

void QelMEHmeSparseSearchBlkChooseFromNeighbors_(QelMEHme* h, QelMECtx* me, uint32_t col,
                                                 uint32_t row, const uint8_t* input,
                                                 uint32_t inputPitch, const QelImage* refLevel)
{
    PointAt(me, input, inputPitch, refLevel, col, row);
    const uint32_t g = col + row * h->blkCols;
    const uint32_t f = col - col % h->sparseX, top = row - row % h->sparseY;
    // The grid block's vector, those of its right, lower and lower-right
    // neighbours on the grid where they exist, then the zero vector: all
    // measured first, then taken in that order, a later one only when
    // strictly smaller.
    QelMv cands[5];
    uint32_t n = 0;
    cands[n++] = Readable(h, g, h->blkMv[top * h->blkCols + f]);
    const uint32_t cols[3] = {f + h->sparseX, f, f + h->sparseX};
    const uint32_t rows[3] = {top, top + h->sparseY, top + h->sparseY};
    for (int i = 0; i < 3; ++i)
        if (cols[i] < h->blkCols && rows[i] < h->blkRows)
            cands[n++] = Readable(h, g, h->blkMv[rows[i] * h->blkCols + cols[i]]);
    cands[n++] = {0, 0};
    // Zeroed: the compiler cannot see that LevelSads fills the n taken.
    uint32_t sads[5] = {};
    LevelSads(me, cands, n, sads);
    QelMv v = cands[0];
    uint32_t s = sads[0];
    for (uint32_t i = 1; i + 1 < n; ++i)
        if (sads[i] < s)
        {
            v = cands[i];
            s = sads[i];
        }
    if (sads[n - 1] < s)
        v = {0, 0};
    h->blkMv[g] = v;
}

void QelMEHmeFinishSearch_(QelMEHme* lowest, QelH264EncSLyrData* sqLyrData, uint32_t firstMb,
                           uint32_t lastMb)
{
    const QelImage* in;
    const QelImage* ref;
    if (!Searchable(lowest, sqLyrData, &in, &ref))
        return;
    QelMECtx me;
    QelMESetFuncPointers(&me, 1);
    // Grid blocks are what other bands choose from at the same time: they
    // keep the vector the search left them (odd steps above 1 put some
    // inside macroblocks whose first block is off the grid).
    ForEachBlock(lowest, sqLyrData, firstMb, lastMb,
                 [&](uint32_t col, uint32_t row, uint32_t g, uint32_t first)
                 {
                     if (lowest->gridMap[first] == 0 && lowest->bkgMap[first] == 0 &&
                         lowest->gridMap[g] == 0)
                         QelMEHmeSparseSearchBlkChooseFromNeighbors_(lowest, &me, col, row, in->y,
                                                                     in->pitchY, ref);
                 });
    const bool one = lowest->level == 0;
    QelMEHme* l0 = FirstLevel(lowest);
    lastMb = std::min(lastMb, sqLyrData->numMbs - 1);
    for (uint32_t a = firstMb; a <= lastMb; ++a)
    {
        const uint32_t c = a % sqLyrData->mbWidth, r = a / sqLyrData->mbWidth;
        if (2 * c + 1 >= l0->blkCols || 2 * r + 1 >= l0->blkRows)
            continue;
        const uint32_t b0 = 2 * r * l0->blkCols + 2 * c;
        const uint32_t quads[4] = {b0, b0 + 1, b0 + l0->blkCols, b0 + l0->blkCols + 1};
        if (!one && c < lowest->blkCols && r < lowest->blkRows)
        {
            const QelMv v = lowest->blkMv[r * lowest->blkCols + c];
            for (uint32_t q : quads)
                l0->blkMv[q] = {int16_t(2 * v.x), int16_t(2 * v.y)};
        }
        QelMb& mb = sqLyrData->mb[a];
        if (IsBg(sqLyrData->mbMeInfo[a].bkgFlags))
        {
            mb.mb_type = 0;
            std::fill(std::begin(mb.mv), std::end(mb.mv), QelMv{0, 0});
            continue;
        }
        mb.mb_type = 3;
        for (uint32_t q = 0; q < 4; ++q)
            mb.mv[4 * q] = {int16_t(8 * l0->blkMv[quads[q]].x), int16_t(8 * l0->blkMv[quads[q]].y)};
    }
}

namespace
{

struct ElBlock
{
    QelMECtx* me;
    QelH264EncSLyrData* upper;
    const QelMb* mb;
    QelH264EncMbMeInfo* info;
    uint32_t x, y;
    uint32_t sum;

    // The partition of `kind` whose first 4x4 block is `blk` (luma4x4BlkIdx)
    // at (offX, offY), with vector mv[blk].
    void Partition(uint32_t kind, uint32_t blk, uint32_t offX, uint32_t offY)
    {
        const uint32_t q = (offY >= 8 ? 2 : 0) + (offX >= 8 ? 1 : 0);
        const QelFrameList* list = upper->frameList;
        int32_t idx = mb->ref_idx_l0[q];
        // An index the list does not hold (an intra quadrant) measures
        // against the first reference.
        if (idx < 0 || uint32_t(idx) >= QEL_FRAME_LIST_MAX_REFS ||
            list->refPicList0[idx] == nullptr)
            idx = 0;
        const QelImage* ref = list->refPicList0[idx];
        const int32_t sx = 4 * int32_t(offX), sy = 4 * int32_t(offY);
        const QelMv m = mb->mv[blk];
        const QelMv v{std::clamp<int16_t>(m.x, int16_t(upper->mvMinX[x] - sx),
                                          int16_t(upper->mvMaxX[x] - sx)),
                      std::clamp<int16_t>(m.y, int16_t(upper->mvMinY[y] - sy),
                                          int16_t(upper->mvMaxY[y] - sy))};
        me->hmeMvScratch[blk] = v;
        const uint32_t plane = uint32_t(((v.x >> 1) & 1) + (v.y & 2));
        const uint8_t* base = plane == 0 ? ref->y : ref->halfPel[plane - 1];
        const QelImage* input = upper->input;
        const uint8_t* org = input->y + mb->inputOffsetY + offY * input->pitchY + offX;
        const uint8_t* at = base + ptrdiff_t(mb->reconOffsetY) +
                            ptrdiff_t(int32_t(offY) + (v.y >> 2)) * ref->pitchY +
                            (int32_t(offX) + (v.x >> 2));
        const uint32_t sad = me->sad[kind](org, input->pitchY, at, ref->pitchY);
        info->hmeSad[blk] = sad;
        sum += sad;
    }
};

} // namespace

void QelMECalculateSadOfHmeMvEnhLyr_(QelMECtx* me, QelH264EncSLyrData* upper, uint32_t x,
                                     uint32_t y, const QelMb* mb, QelH264EncMbMeInfo* meInfo)
{
    ElBlock e{me, upper, mb, meInfo, x, y, 0};
    const uint32_t type = mb->mb_type > 4 ? 0 : mb->mb_type;
    switch (type)
    {
    case 0:
        e.Partition(0, 0, 0, 0);
        break;
    case 1:
        e.Partition(1, 0, 0, 0);
        e.Partition(1, 8, 0, 8);
        break;
    case 2:
        e.Partition(2, 0, 0, 0);
        e.Partition(2, 4, 8, 0);
        break;
    default:
        for (uint32_t q = 0; q < 4; ++q)
        {
            const uint32_t qx = 8 * (q & 1), qy = 8 * (q >> 1), b = 4 * q;
            switch (mb->sub_mb_type[q])
            {
            case 0:
                e.Partition(3, b, qx, qy);
                break;
            case 1:
                e.Partition(4, b, qx, qy);
                e.Partition(4, b + 2, qx, qy + 4);
                break;
            case 2:
                e.Partition(5, b, qx, qy);
                e.Partition(5, b + 1, qx + 4, qy);
                break;
            case 3:
                for (uint32_t j = 0; j < 4; ++j)
                    e.Partition(6, b + j, qx + 4 * (j & 1), qy + 4 * (j >> 1));
                break;
            default:
                QEL_ASSERT(0);
            }
        }
        break;
    }
    meInfo->zeroMvSad = e.sum;
}

void QelMECalculateSadOfHmeMvPicEl_(QelH264EncSLyrData* upper, QelH264EncSlice* slice,
                                    uint32_t baseMbCols, uint32_t firstMb, uint32_t lastMb)
{
    for (uint32_t a = firstMb; a <= lastMb; ++a)
    {
        const uint32_t c = a % baseMbCols, r = a / baseMbCols;
        for (uint32_t k = 0; k < 4; ++k)
        {
            const uint32_t x = 2 * c + (k & 1), y = 2 * r + (k >> 1);
            if (x >= upper->mbWidth || y >= upper->mbHeight)
                continue;
            const uint32_t u = y * upper->mbWidth + x;
            QelMECalculateSadOfHmeMvEnhLyr_(&slice->me, upper, x, y, &upper->mb[u],
                                            &upper->mbMeInfo[u]);
        }
    }
}
