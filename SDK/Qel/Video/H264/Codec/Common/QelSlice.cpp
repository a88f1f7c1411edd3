// Macroblock and slice records: initialisation, availability, offsets, the
// slice buffer and the neighbour caches.
#include "QelSlice.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "QelMvPred.h"
#include "SDK/Qel/Os/QelProcessor.h"

namespace
{

constexpr uint8_t kAbcd = QEL_NB_A | QEL_NB_B | QEL_NB_C | QEL_NB_D;
constexpr uint8_t kAll = kAbcd | QEL_NB_RIGHT | QEL_NB_BELOW;
constexpr uint32_t kInitialBuffer = 2000;
constexpr uint64_t kMaxBuffer = QEL_SLICE_MAX_BUFFER_BYTES;
constexpr uint64_t kNalMargin = 500;
constexpr uint64_t kGrowthMargin = 1000;

bool IsIntra(const QelMb* mb)
{
    return mb->mode < QEL_CODEC_MB_FIRST_INTER;
}

// One neighbour macroblock's contribution to the motion caches: which of its
// 4x4 blocks and 8x8 partitions border the current macroblock, and where
// they go in the caches.
struct NeighbourLayout
{
    uint8_t bit;
    uint32_t back(uint32_t width) const { return backBase + width * backWidth; }
    int32_t backBase;
    uint32_t backWidth;
    uint8_t count4x4;
    uint8_t blocks[4];
    uint8_t mvEntries[4];
    uint8_t countParts;
    uint8_t parts[2];
    uint8_t refEntries[2];
    bool baseModeCounts; // base_mode_flag zeroes its CABAC references (A, B)
};

// A, B, C, D in that order; back = records behind the current one.
constexpr NeighbourLayout kNeighbours[4] = {
    {QEL_NB_A, 1, 0, 4, {5, 7, 13, 15}, {6, 12, 18, 24}, 2, {1, 3}, {4, 8}, true},
    {QEL_NB_B, 0, 1, 4, {10, 11, 14, 15}, {1, 2, 3, 4}, 2, {2, 3}, {1, 2}, true},
    {QEL_NB_C, -1, 1, 1, {10}, {5}, 1, {2}, {3}, false},
    {QEL_NB_D, 1, 1, 1, {15}, {0}, 1, {3}, {0}, false},
};

// Clears kBytes bytes in fixed 16-byte pieces (the last one overlapping):
// plain vector stores. A memset of these sizes became a string instruction,
// whose start-up cost exceeds the stores, once per macroblock. Unrolled: as a
// loop the count and branch cost as much as the stores (a macroblock record
// is 21 of them).
template <size_t kBytes> void Clear(void* p)
{
    static_assert(kBytes >= 16);
    auto* bytes = static_cast<uint8_t*>(p);
#pragma GCC unroll 32
    for (size_t k = 0; k + 16 <= kBytes; k += 16)
        memset(bytes + k, 0, 16);
    if constexpr (kBytes % 16 != 0)
        memset(bytes + kBytes - 16, 0, 16);
}

void ClearCaches(QelMv mv[30], int16_t ref[12])
{
    Clear<30 * sizeof(QelMv)>(mv);
    Clear<12 * sizeof(int16_t)>(ref);
    ref[7] = ref[11] = -2;
}

// Fills the caches from neighbour kN (of kNeighbours). mvd and refCabac are
// the CABAC caches (NULL for CAVLC). One copy per neighbour and entropy
// coding, so that the counts and entries are constants and the loops unroll.
// kFirstOnly: only the neighbour's first vector and reference entries, which
// are all that the 16x16 and P_Skip predictors read, written whole (the
// caches were not cleared).
template <int kN, bool kCabac, bool kFirstOnly = false>
inline void FillFromNeighbour(const QelMb* other, bool available, QelMv* mv, int16_t* ref,
                              QelMv* mvd, int16_t* refCabac)
{
    constexpr const NeighbourLayout& n = kNeighbours[kN];
    constexpr int kParts = kFirstOnly ? 1 : n.countParts;
    constexpr int kBlocks = kFirstOnly ? 1 : n.count4x4;
    for (int p = 0; p < kParts; ++p)
    {
        int16_t value = -2;
        int16_t cabac = -2;
        if (available && IsIntra(other))
            value = cabac = -1;
        else if (available)
        {
            value = cabac = other->ref_idx_l0[n.parts[p]];
            if ((n.baseModeCounts && other->base_mode_flag) ||
                other->motion_prediction_flag_l0[n.parts[p]])
                cabac = 0;
        }
        ref[n.refEntries[p]] = value;
        if constexpr (kCabac)
            refCabac[n.refEntries[p]] = cabac;
    }
    if (!available || IsIntra(other))
    {
        if constexpr (kFirstOnly)
            mv[n.mvEntries[0]] = QelMv{0, 0};
        return;
    }
    for (int b = 0; b < kBlocks; ++b)
    {
        mv[n.mvEntries[b]] = other->mv[n.blocks[b]];
        if constexpr (kCabac)
            mvd[n.mvEntries[b]] = other->mvd_l0[n.blocks[b]];
    }
}

// Calls fill.template operator()<k>(record, available) for the neighbours
// A, B, C and D in that order (record NULL where not available).
template <typename Fill>
inline void ForEachNeighbour(const QelMb* mb, uint8_t availability, uint32_t widthInMbs, Fill fill)
{
    auto one = [&]<int kN>()
    {
        constexpr const NeighbourLayout& n = kNeighbours[kN];
        const bool available = (availability & n.bit) != 0;
        fill.template operator()<kN>(available ? mb - n.back(widthInMbs) : nullptr, available);
    };
    one.template operator()<0>();
    one.template operator()<1>();
    one.template operator()<2>();
    one.template operator()<3>();
}

// For widths that are multiples of 16 (all callers) the row-by-row advance
// of the offsets is exactly 16 r pitch + 16 c.
void SetOffsets(uint32_t width, uint32_t height, QelMb* mbs, uint32_t pitchY, uint32_t pitchC,
                bool recon)
{
    const uint32_t cols = width / 16, rows = height / 16;
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < cols; ++c, ++mbs)
        {
            (recon ? mbs->reconOffsetY : mbs->inputOffsetY) = 16 * r * pitchY + 16 * c;
            (recon ? mbs->reconOffsetC : mbs->inputOffsetC) = 8 * r * pitchC + 8 * c;
        }
}

bool IsPcm(const QelMb* mb)
{
    return mb->mode == QEL_CODEC_MB_IPCM;
}

// The CABAC context inputs that A (weight 1) and B (weight 2 where the entry
// is condTermFlagA + 2 condTermFlagB) contribute.
void AddCabacInputs(uint8_t* nb, const QelMb* other, bool available, bool isB)
{
    const uint8_t weight = isB ? 2 : 1;
    if (!available)
    {
        nb[QEL_CABAC_NB_BASE_MODE] += 1;
        return;
    }
    const bool pcm = IsPcm(other);
    nb[QEL_CABAC_NB_MB_TYPE] += other->mode > QEL_CODEC_MB_INTRA8x8;
    // Luma coded_block_pattern: the neighbour's 8x8 blocks next to the
    // current blocks 0 and 2 (A: its 1 and 3) or 0 and 1 (B: its 2 and 3).
    const uint8_t first = isB ? 2 : 1, second = 3;
    const uint8_t entry = isB ? QEL_CABAC_NB_CBP_LUMA_B : QEL_CABAC_NB_CBP_LUMA_A;
    nb[entry] = !pcm && !((other->cbp >> first) & 1);
    nb[entry + 1] = !pcm && !((other->cbp >> second) & 1);
    const uint8_t chroma = (other->cbp >> 4) & 3;
    if (pcm || chroma != 0)
        nb[QEL_CABAC_NB_CBP_CHROMA0] += weight;
    if (pcm || chroma == 2)
        nb[QEL_CABAC_NB_CBP_CHROMA1] += weight;
    nb[QEL_CABAC_NB_CHROMA_PRED] += !pcm && other->intra_chroma_pred_mode != 0;
    for (int k = 0; k < 3; ++k)
        nb[QEL_CABAC_NB_CBF_DC + k] += weight * (pcm ? 1 : other->cbfDc[k]);
    nb[QEL_CABAC_NB_BASE_MODE] += 1 - other->base_mode_flag;
    auto flag = [&](int block) -> uint8_t { return pcm ? 1 : other->cbf[block]; };
    if (isB)
    {
        const int luma[4] = {10, 11, 14, 15};
        for (int k = 0; k < 4; ++k)
            nb[QEL_CABAC_NB_CBF_LUMA + 1 + k] = flag(luma[k]);
        for (int k = 0; k < 2; ++k)
        {
            nb[QEL_CABAC_NB_CBF_CB + 1 + k] = flag(16 + 2 + k);
            nb[QEL_CABAC_NB_CBF_CR + 1 + k] = flag(20 + 2 + k);
        }
    }
    else
    {
        const int luma[4] = {5, 7, 13, 15};
        for (int k = 0; k < 4; ++k)
            nb[QEL_CABAC_NB_CBF_LUMA + 5 * (k + 1)] = flag(luma[k]);
        for (int k = 0; k < 2; ++k)
        {
            nb[QEL_CABAC_NB_CBF_CB + 3 * (k + 1)] = flag(16 + 1 + 2 * k);
            nb[QEL_CABAC_NB_CBF_CR + 3 * (k + 1)] = flag(20 + 1 + 2 * k);
        }
    }
}

} // namespace

// The sample offsets, which belong to the picture geometry and survive a
// clear, lie together inside the record.
constexpr size_t kOffsetsBegin = offsetof(QelMb, inputOffsetY);
constexpr size_t kOffsetsEnd = offsetof(QelMb, reconOffsetC) + sizeof(uint32_t);
static_assert(offsetof(QelMb, inputOffsetC) == kOffsetsBegin + 4 &&
                  offsetof(QelMb, reconOffsetY) == kOffsetsBegin + 8 &&
                  kOffsetsEnd == kOffsetsBegin + 16,
              "the offsets are one block");

void QelMbListInit(QelMb* mbs, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        // Cleared around the offsets rather than saved and put back: the
        // record is cold (a picture old), and reading the offsets waited
        // for each record's line while the clear's stores need not.
        auto* bytes = reinterpret_cast<uint8_t*>(&mbs[i]);
        Clear<kOffsetsBegin>(bytes);
        Clear<sizeof(QelMb) - kOffsetsEnd>(bytes + kOffsetsEnd);
        mbs[i].mode = QEL_CODEC_MB_INTRA16x16;
        mbs[i].mb_type = 1;
    }
}

void QelMbReset_(QelMb* mb)
{
    memset(mb->mv, 0, sizeof(mb->mv));
    memset(mb->mvd_l0, 0, sizeof(mb->mvd_l0));
    memset(mb->totalCoeff, 0, sizeof(mb->totalCoeff));
    memset(mb->totalCoeffRef, 0, sizeof(mb->totalCoeffRef));
    memset(mb->cbf, 0, sizeof(mb->cbf));
    memset(mb->cbfDc, 0, sizeof(mb->cbfDc));
    memset(mb->intraPredModeCode, 0, sizeof(mb->intraPredModeCode));
    memset(mb->sub_mb_type, 0, sizeof(mb->sub_mb_type));
    memset(mb->ref_idx_l0, 0, sizeof(mb->ref_idx_l0));
    mb->transform_size_8x8_flag = 0;
    mb->intra_chroma_pred_mode = 0;
    mb->cbp = 0;
    mb->base_mode_flag = 0;
    mb->residual_prediction_flag = 0;
}

void QelNeighborsSet16x16Blk_(uint32_t widthInMbs, uint32_t heightInMbs, uint8_t* flags)
{
    const uint32_t count = widthInMbs * heightInMbs;
    if (count == 0)
        return;
    memset(flags, kAll, count);
    for (uint32_t c = 0; c < widthInMbs; ++c)
    {
        flags[c] &= uint8_t(~(QEL_NB_D | QEL_NB_C | QEL_NB_B));
        flags[count - widthInMbs + c] &= uint8_t(~QEL_NB_BELOW);
    }
    flags[0] &= uint8_t(~QEL_NB_A);
    flags[widthInMbs - 1] &= uint8_t(~QEL_NB_RIGHT);
    for (uint32_t r = 1; r < heightInMbs; ++r)
    {
        flags[r * widthInMbs] &= uint8_t(~(QEL_NB_A | QEL_NB_D));
        flags[r * widthInMbs + widthInMbs - 1] &= uint8_t(~(QEL_NB_RIGHT | QEL_NB_C));
    }
}

void QelOffsetsReconSet16x16Blk_(uint32_t width, uint32_t height, QelMb* mbs, uint32_t pitchY,
                                 uint32_t pitchC)
{
    SetOffsets(width, height, mbs, pitchY, pitchC, true);
}

void QelOffsetsInputSet16x16Blk_(uint32_t width, uint32_t height, QelMb* mbs, uint32_t pitchY,
                                 uint32_t pitchC)
{
    SetOffsets(width, height, mbs, pitchY, pitchC, false);
}

QelSlice* QelSliceConstruct(QelSlice* slice, QelAllocator* allocator)
{
    if (slice == nullptr)
        return nullptr;
    memset(slice, 0, sizeof(*slice));
    slice->allocator = allocator;
    auto* buffer = static_cast<uint8_t*>(QelAllocatorAllocate(allocator, kInitialBuffer));
    if (buffer == nullptr)
        return nullptr;
    QelBitstreamConstruct(&slice->bs, buffer, kInitialBuffer);
    slice->isFree = 1;
    QelSliceSetInvTrans4x4Fn(slice, false);
    return slice;
}

void QelSliceDestruct(QelSlice* slice)
{
    if (slice == nullptr)
        return;
    if (slice->bs.data != nullptr)
        QelAllocatorDeallocate(slice->allocator, slice->bs.data, size_t(slice->bs.size));
    QelBitstreamConstruct(&slice->bs, nullptr, 0);
}

void QelSliceSetInvTrans4x4Fn(QelSlice* slice, bool swappedOrder)
{
    const bool sse = QelProcessorHasSse();
    if (swappedOrder)
        slice->invTrans4x4Fn = sse ? QelInvTrans4x4_SSE_Err_ : QelInvTrans4x4_C_Err_;
    else
        slice->invTrans4x4Fn = sse ? QelInvTrans4x4_SSE_ : QelInvTrans4x4_C_;
}

void QelSliceInit(QelSlice* slice, uint32_t mbAddr, uint8_t availability, uint32_t widthInMbs)
{
    slice->mbAddr = mbAddr;
    slice->mbX = mbAddr % widthInMbs;
    slice->mbY = mbAddr / widthInMbs;
    QelSetBlkNeighbors(slice->blkNeighbors, availability);
    slice->cbpLuma = slice->cbpChroma = 0;
    slice->cbpIntraY = slice->cbpIntraC = 0;
    slice->encMbFlag = 0;
    slice->transform8x8Allowed = 1;
}

namespace
{
struct BlkNeighbourTable
{
    uint8_t v[24];
};

// The neighbour bits of every block for one combination of the available
// neighbour macroblocks (A, B, C and D).
constexpr BlkNeighbourTable MakeBlkNeighbours(uint8_t availability)
{
    BlkNeighbourTable t{};
    for (uint8_t& entry : t.v)
        entry = kAbcd;
    auto remove = [&t](std::initializer_list<int> entries, uint8_t bits)
    {
        for (int e : entries)
            t.v[e] &= uint8_t(~bits);
    };
    constexpr int kCb = 16, kCr = 20;
    if (!(availability & QEL_NB_A))
    {
        remove({0, kCb, kCr}, QEL_NB_A);
        remove({2, 8, 10, kCb + 2, kCr + 2}, QEL_NB_A | QEL_NB_D);
    }
    if (!(availability & QEL_NB_B))
    {
        remove({0, kCb, kCr}, QEL_NB_B | QEL_NB_C);
        remove({1, 4}, QEL_NB_B | QEL_NB_C | QEL_NB_D);
        remove({5, kCb + 1, kCr + 1}, QEL_NB_B | QEL_NB_D);
    }
    if (!(availability & QEL_NB_C))
        remove({5, kCb + 1, kCr + 1}, QEL_NB_C);
    if (!(availability & QEL_NB_D))
        remove({0, kCb, kCr}, QEL_NB_D);
    // The above-right block is not decoded yet or lies in the next macroblock.
    remove({3, 7, 11, 13, 15, kCb + 3, kCr + 3}, QEL_NB_C);
    return t;
}

// All 16 combinations, worked out once: a copy per macroblock in place of
// the bit edits.
struct BlkNeighbourTables
{
    BlkNeighbourTable byAvailability[kAbcd + 1];
};
constexpr BlkNeighbourTables MakeBlkNeighbourTables()
{
    BlkNeighbourTables t{};
    for (uint32_t a = 0; a <= kAbcd; ++a)
        t.byAvailability[a] = MakeBlkNeighbours(uint8_t(a));
    return t;
}
constexpr BlkNeighbourTables kBlkNeighbours = MakeBlkNeighbourTables();
} // namespace

void QelSetBlkNeighbors(uint8_t table[24], uint8_t availability)
{
    memcpy(table, kBlkNeighbours.byAvailability[availability & kAbcd].v, 24);
}

void QelSliceUpdateNeighborFlags(uint8_t* availability, uint8_t* sliceStart, uint32_t firstMb,
                                 uint32_t widthInMbs, uint32_t numMbs)
{
    if (firstMb >= numMbs || widthInMbs == 0)
        return;
    // Slices that overlap (a damaged stream) may be decoding the bytes
    // changed here: each byte is read and written whole (QelNeighborFlagsLoad
    // on the readers' side). One writer at a time, so a load and a store
    // suffice; relaxed, they are the plain byte moves they were.
    auto update = [availability](uint32_t m, uint8_t clear, uint8_t set)
    {
        const uint8_t old = QelNeighborFlagsLoad(availability, m);
        __atomic_store_n(availability + m, uint8_t((old & ~clear) | set), __ATOMIC_RELAXED);
    };
    update(firstMb, kAbcd, 0);
    sliceStart[firstMb] = 1;
    uint32_t done = 0;
    for (uint32_t m = firstMb + 1; m < firstMb + widthInMbs; ++m, ++done)
    {
        if (m >= numMbs || sliceStart[m])
            break;
        update(m, QEL_NB_B | QEL_NB_C | QEL_NB_D, 0);
    }
    const uint32_t below = firstMb + widthInMbs;
    if (done != widthInMbs - 1 || below >= numMbs)
        return;
    if (firstMb % widthInMbs != 0)
        update(below - 1, 0, QEL_NB_C);
    if (!sliceStart[below])
        update(below, QEL_NB_D, 0);
}

bool QelSliceMatchBufferSize(QelSlice* slice, const QelBitstream* nal)
{
    // 64-bit: a length near 2^32 must not wrap into a small need.
    const uint64_t need = nal->size + kNalMargin;
    if (need > kMaxBuffer)
        return false;
    if (slice->bs.data != nullptr && need <= slice->bs.size)
        return true;
    if (slice->bs.data != nullptr)
        QelAllocatorDeallocate(slice->allocator, slice->bs.data, size_t(slice->bs.size));
    const uint64_t size = std::min<uint64_t>((need + kGrowthMargin) & ~uint64_t(15), kMaxBuffer);
    auto* buffer = static_cast<uint8_t*>(QelAllocatorAllocate(slice->allocator, size_t(size)));
    QelBitstreamConstruct(&slice->bs, buffer, buffer == nullptr ? 0 : size);
    return buffer != nullptr;
}

void QelInitNeighborMbCavlc(const QelMb* mb, uint8_t availability, uint32_t widthInMbs,
                            QelMv mvCache[30], int16_t refCache[12])
{
    ClearCaches(mvCache, refCache);
    ForEachNeighbour(
        mb, availability, widthInMbs,
        [&]<int kN>(const QelMb* other, bool available)
        { FillFromNeighbour<kN, false>(other, available, mvCache, refCache, nullptr, nullptr); });
}

void QelDeriveSkipMVFromNeighbours(const QelMb* mb, uint8_t availability, uint32_t widthInMbs,
                                   QelMv* out)
{
    // Most macroblocks of a P picture are skipped: their vector is worked
    // out from the few entries it reads, not from caches filled whole.
    if (!(availability & QEL_NB_A) || !(availability & QEL_NB_B))
    {
        *out = QelMv{0, 0};
        return;
    }
    QelMv mv[30];
    int16_t ref[12];
    ForEachNeighbour(
        mb, availability, widthInMbs,
        [&]<int kN>(const QelMb* other, bool available)
        { FillFromNeighbour<kN, false, true>(other, available, mv, ref, nullptr, nullptr); });
    QelDeriveSkipMV(mv, ref, availability, out);
}

void QelInitNeighborMbCabac(const QelMb* mb, uint8_t availability, uint32_t widthInMbs,
                            QelSlice* slice)
{
    ClearCaches(slice->nbMv, slice->nbRef);
    ClearCaches(slice->nbMvd, slice->nbRefCabac);
    Clear<sizeof(slice->cabacNb)>(slice->cabacNb);
    ForEachNeighbour(
        mb, availability, widthInMbs,
        [&]<int kN>(const QelMb* other, bool available)
        {
            FillFromNeighbour<kN, true>(other, available, slice->nbMv, slice->nbRef, slice->nbMvd,
                                        slice->nbRefCabac);
            if constexpr (kNeighbours[kN].bit == QEL_NB_A || kNeighbours[kN].bit == QEL_NB_B)
                AddCabacInputs(slice->cabacNb, other, available, kNeighbours[kN].bit == QEL_NB_B);
        });
    slice->cabacNb[QEL_CABAC_NB_CBP_CHROMA1] += 4;
    slice->cabacNb[QEL_CABAC_NB_MB_SKIP] =
        uint8_t(QelCabacSkipCtxInc(mb, availability, widthInMbs));
}

// Unavailable neighbours of intra macroblocks count as coded.
void QelCabacMarkMissingNeighboursCoded_(uint8_t* nb, uint8_t availability)
{
    if (!(availability & QEL_NB_A))
    {
        for (int k = 0; k < 3; ++k)
            nb[QEL_CABAC_NB_CBF_DC + k] += 1;
        for (int r = 1; r <= 4; ++r)
            nb[QEL_CABAC_NB_CBF_LUMA + 5 * r] = 1;
        for (int r = 1; r <= 2; ++r)
            nb[QEL_CABAC_NB_CBF_CB + 3 * r] = nb[QEL_CABAC_NB_CBF_CR + 3 * r] = 1;
    }
    if (!(availability & QEL_NB_B))
    {
        for (int k = 0; k < 3; ++k)
            nb[QEL_CABAC_NB_CBF_DC + k] += 2;
        for (int c = 1; c <= 4; ++c)
            nb[QEL_CABAC_NB_CBF_LUMA + c] = 1;
        for (int c = 1; c <= 2; ++c)
            nb[QEL_CABAC_NB_CBF_CB + c] = nb[QEL_CABAC_NB_CBF_CR + c] = 1;
    }
}
