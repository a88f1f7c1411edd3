// Syntax elements written by the encoder's arithmetic coder and read back by
// the decoder's CABAC element decoders (bit-exact with ffmpeg on real
// streams), in random order on shared contexts: every mb_type, sub_mb_type,
// coded_block_pattern, mb_qp_delta, intra mode, reference index, motion
// vector differences around the prefix boundary (8, 9) and far beyond it,
// and residual blocks of every category with levels at the 14/15 boundary
// and escapes; then the slice's end where the flush put it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "QelH264EncCavlcInternal.h"
#include "QelH264EncSyntax.h"

// The decoder's element decoders (linked from the decoder module; their
// header is the decoder's own).
void QelDecCabacInit_(QelCabacEngine* engine, QelBitstream* bs);
uint32_t QelGetBacLast_(QelCabacEngine* e, QelBitstream* bs);
uint32_t QelGetAeMbTypeI_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc);
uint32_t QelGetAeMbTypeP_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx);
uint32_t QelGetAeSubMbType_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx);
uint32_t QelGetAeCbpLuma_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t condA0,
                          uint32_t condA2, uint32_t condB0, uint32_t condB1);
uint32_t QelGetAeCbpChroma_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc0,
                            uint32_t inc1);
int32_t QelGetAeMbQpDelta_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc);
uint32_t QelGetAeRemIntra4x4PredMode_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx);
uint32_t QelGetAeChromaPredMode_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc);
uint32_t QelGetAeTrans8x8ModeFlag_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx,
                                   uint32_t inc);
uint32_t QelGetAeRefIdx_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc);
int32_t QelGetAeMvd_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc);
uint32_t QelGetResidualBlockCabac_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* cbf,
                                   uint32_t cbfInc, QelCtxVar* sig, QelCtxVar* last,
                                   QelCtxVar* level, int16_t* dst, uint32_t pitch,
                                   uint32_t startIdx, uint32_t endIdx, uint8_t* count);

namespace
{

enum class Kind
{
    kDecision, // one bin on any context (mb_skip_flag, flags)
    kMbTypeI,
    kMbTypeP,
    kSubMbType,
    kCbp,
    kQpDelta,
    kRemIntra,
    kChromaPred,
    kRefIdx,
    kMvd,
    kResidual,
    kEndOfSlice0,
    kCount,
};

struct Element
{
    Kind kind;
    uint32_t inc[4]; // increments, or the context slot of a decision
    int32_t value;
    int32_t value2; // chroma part of coded_block_pattern; mvd component
    uint32_t category;
    int16_t coeffs[64];
};

// Level magnitudes around the prefix end (coeff_abs_level_minus1 13, 14) and
// escapes.
int16_t Level(std::mt19937& rng)
{
    static const int16_t kMagnitudes[] = {1, 1, 1, 2, 2, 3, 13, 14, 15, 16, 17, 30, 31, 100, 3000};
    const int16_t m = kMagnitudes[rng() % (sizeof kMagnitudes / sizeof kMagnitudes[0])];
    return rng() & 1 ? m : int16_t(-m);
}

// Categories: first and last scan index, and the rows of the raster block.
struct Category
{
    uint32_t start, end, pitch;
};
constexpr Category kCategories[6] = {{0, 15, 4}, {1, 15, 4}, {0, 15, 4},
                                     {0, 3, 2},  {1, 15, 4}, {0, 63, 8}};

Element Random(std::mt19937& rng)
{
    Element e{};
    e.kind = Kind(rng() % uint32_t(Kind::kCount));
    for (uint32_t& i : e.inc)
        i = rng() % 2;
    switch (e.kind)
    {
    case Kind::kDecision:
        e.inc[0] = rng() % QEL_CTX_COUNT;
        e.value = int32_t(rng() % 2);
        break;
    case Kind::kMbTypeI:
        e.inc[0] = rng() % 3;
        e.value = int32_t(rng() % 25);
        break;
    case Kind::kMbTypeP:
        e.value = int32_t(rng() % 30);
        if (e.value == 4)
            e.value = 3; // P_8x8ref0 has no binarization
        break;
    case Kind::kSubMbType:
        e.value = int32_t(rng() % 4);
        break;
    case Kind::kCbp:
        e.inc[0] = rng() % 3; // chroma bin 0
        e.inc[1] = 4 + rng() % 3;
        e.value = int32_t(rng() % 16);
        e.value2 = int32_t(rng() % 3);
        break;
    case Kind::kQpDelta:
        e.value = int32_t(rng() % 52) - 26;
        break;
    case Kind::kRemIntra:
        e.value = int32_t(rng() % 8);
        break;
    case Kind::kChromaPred:
        e.inc[0] = rng() % 3;
        e.value = int32_t(rng() % 4);
        break;
    case Kind::kRefIdx:
        e.inc[0] = rng() % 4;
        e.value = int32_t(rng() % 5);
        break;
    case Kind::kMvd:
    {
        static const int32_t kValues[] = {0, 1, 2, 7, 8, 9, 10, 16, 17, 24, 25, 100, 1000, 4000};
        e.inc[0] = rng() % 3;
        e.value2 = int32_t(rng() % 2); // horizontal or vertical contexts
        const int32_t m = kValues[rng() % (sizeof kValues / sizeof kValues[0])];
        e.value = rng() & 1 ? m : -m;
        break;
    }
    case Kind::kResidual:
    {
        e.category = rng() % 6;
        e.inc[0] = rng() % 4;
        const Category& c = kCategories[e.category];
        const uint32_t size = c.end + 1;
        // Empty, sparse and full blocks; an 8x8 block is never empty.
        const uint32_t pick = rng() % 4;
        const uint32_t span = c.end - c.start + 1;
        uint32_t count = pick == 0 ? 0 : pick == 3 ? span : 1 + rng() % span;
        if (e.category == 5 && count == 0)
            count = 1;
        // Levels by scan position, then into the raster block through the
        // zig-zag the writer and the decoder share.
        int16_t scanOrder[64] = {};
        for (uint32_t k = 0; k < count; ++k)
            scanOrder[c.start + rng() % span] = Level(rng);
        const uint8_t* scan = size == 64 ? QelEncScan8x8 : QelEncScan4x4;
        for (uint32_t i = 0; i < size; ++i)
        {
            const uint32_t xy = size == 4 ? i : scan[i];
            e.coeffs[size == 4 ? i : (xy >> 4) * c.pitch + (xy & 15)] = scanOrder[i];
        }
        break;
    }
    default:
        break;
    }
    return e;
}

void Write(Element& e, QelH264EncCabac* c, QelBitstream* bs, QelCtxVar* ctx)
{
    switch (e.kind)
    {
    case Kind::kDecision:
        QelPutBac_(c, bs, ctx + e.inc[0], uint32_t(e.value));
        break;
    case Kind::kMbTypeI:
        QelPutAeMbTypeI_(c, bs, ctx + QEL_CTX_MB_TYPE, e.inc[0], uint32_t(e.value));
        break;
    case Kind::kMbTypeP:
        QelPutAeMbTypeP_(c, bs, ctx + QEL_CTX_MB_TYPE, uint32_t(e.value));
        break;
    case Kind::kSubMbType:
        QelPutAeSubMbType_(c, bs, ctx + QEL_CTX_SUB_MB_TYPE, uint32_t(e.value));
        break;
    case Kind::kCbp:
        QelPutAeCbpLuma_(c, bs, ctx + QEL_CTX_CBP_LUMA, e.inc[0] & 1, e.inc[1] & 1, e.inc[2],
                         e.inc[3], uint32_t(e.value));
        QelPutAeCbpChroma_(c, bs, ctx + QEL_CTX_CBP_CHROMA, e.inc[0], e.inc[1], uint32_t(e.value2));
        break;
    case Kind::kQpDelta:
        QelPutAeMbQpDelta_(c, bs, ctx + QEL_CTX_MB_QP_DELTA, e.inc[0], e.value);
        break;
    case Kind::kRemIntra:
        QelPutAeRemIntra4x4PredMode_(c, bs, ctx + QEL_CTX_REM_INTRA_PRED, uint32_t(e.value));
        break;
    case Kind::kChromaPred:
        QelPutAeChromaPredMode_(c, bs, ctx + QEL_CTX_CHROMA_PRED, e.inc[0], uint32_t(e.value));
        break;
    case Kind::kRefIdx:
        QelPutAeRefIdx_(c, bs, ctx + QEL_CTX_REF_IDX, e.inc[0], uint32_t(e.value));
        break;
    case Kind::kMvd:
        QelPutAeMvd_(c, bs, ctx + (e.value2 ? QEL_CTX_MVD_Y : QEL_CTX_MVD_X), e.inc[0], e.value);
        break;
    case Kind::kResidual:
    {
        const Category& k = kCategories[e.category];
        uint8_t count = 0;
        QelPutResidualBlockCabac_(
            c, bs, e.category == 5 ? nullptr : ctx + QEL_CTX_CBF + 4 * e.category, e.inc[0],
            ctx + QelCtxSigSlot[e.category], ctx + QelCtxLastSlot[e.category],
            ctx + QelCtxLevelSlot[e.category], e.coeffs, k.pitch, k.start, k.end, &count);
        break;
    }
    case Kind::kEndOfSlice0:
        QelPutBacLast_(c, bs, 0);
        break;
    default:
        break;
    }
}

// Reads the element back and compares.
void Check(const Element& e, QelCabacEngine* d, QelBitstream* bs, QelCtxVar* ctx, size_t at)
{
    SCOPED_TRACE("element " + std::to_string(at) + " kind " + std::to_string(int(e.kind)));
    switch (e.kind)
    {
    case Kind::kDecision:
        EXPECT_EQ(QelGetAeTrans8x8ModeFlag_(d, bs, ctx + e.inc[0], 0), uint32_t(e.value));
        break;
    case Kind::kMbTypeI:
        EXPECT_EQ(QelGetAeMbTypeI_(d, bs, ctx + QEL_CTX_MB_TYPE, e.inc[0]), uint32_t(e.value));
        break;
    case Kind::kMbTypeP:
        EXPECT_EQ(QelGetAeMbTypeP_(d, bs, ctx + QEL_CTX_MB_TYPE), uint32_t(e.value));
        break;
    case Kind::kSubMbType:
        EXPECT_EQ(QelGetAeSubMbType_(d, bs, ctx + QEL_CTX_SUB_MB_TYPE), uint32_t(e.value));
        break;
    case Kind::kCbp:
        EXPECT_EQ(QelGetAeCbpLuma_(d, bs, ctx + QEL_CTX_CBP_LUMA, e.inc[0] & 1, e.inc[1] & 1,
                                   e.inc[2], e.inc[3]),
                  uint32_t(e.value));
        EXPECT_EQ(QelGetAeCbpChroma_(d, bs, ctx + QEL_CTX_CBP_CHROMA, e.inc[0], e.inc[1]),
                  uint32_t(e.value2));
        break;
    case Kind::kQpDelta:
        EXPECT_EQ(QelGetAeMbQpDelta_(d, bs, ctx + QEL_CTX_MB_QP_DELTA, e.inc[0]), e.value);
        break;
    case Kind::kRemIntra:
        EXPECT_EQ(QelGetAeRemIntra4x4PredMode_(d, bs, ctx + QEL_CTX_REM_INTRA_PRED),
                  uint32_t(e.value));
        break;
    case Kind::kChromaPred:
        EXPECT_EQ(QelGetAeChromaPredMode_(d, bs, ctx + QEL_CTX_CHROMA_PRED, e.inc[0]),
                  uint32_t(e.value));
        break;
    case Kind::kRefIdx:
        EXPECT_EQ(QelGetAeRefIdx_(d, bs, ctx + QEL_CTX_REF_IDX, e.inc[0]), uint32_t(e.value));
        break;
    case Kind::kMvd:
        EXPECT_EQ(QelGetAeMvd_(d, bs, ctx + (e.value2 ? QEL_CTX_MVD_Y : QEL_CTX_MVD_X), e.inc[0]),
                  e.value);
        break;
    case Kind::kResidual:
    {
        const Category& k = kCategories[e.category];
        int16_t got[64] = {};
        uint8_t count = 0;
        const uint32_t coded = QelGetResidualBlockCabac_(
            d, bs, e.category == 5 ? nullptr : ctx + QEL_CTX_CBF + 4 * e.category, e.inc[0],
            ctx + QelCtxSigSlot[e.category], ctx + QelCtxLastSlot[e.category],
            ctx + QelCtxLevelSlot[e.category], got, k.pitch, k.start, k.end, &count);
        uint32_t expected = 0;
        for (uint32_t i = 0; i <= k.end; ++i)
            expected += e.coeffs[i] != 0;
        EXPECT_EQ(coded, expected != 0 ? 1u : 0u);
        EXPECT_EQ(count, expected);
        EXPECT_EQ(memcmp(got, e.coeffs, sizeof got), 0);
        break;
    }
    case Kind::kEndOfSlice0:
        EXPECT_EQ(QelGetBacLast_(d, bs), 0u);
        break;
    default:
        break;
    }
}

TEST(EncCabac, RandomElementsReadBackByTheDecoder)
{
    for (uint32_t seed = 1; seed <= 20; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        std::vector<Element> elements(400 + rng() % 400);
        for (Element& e : elements)
            e = Random(rng);
        std::vector<uint8_t> buffer(1 << 20);
        QelBitstream bs;
        QelBitstreamConstruct(&bs, buffer.data(), buffer.size());
        // A slice's data starts behind a header that leaves some bits.
        const uint32_t lead = seed % 8;
        QelPutBits(&bs, 0x55, lead);
        QelPutAlignBits(&bs, 8, true);
        QelH264EncCabac coder;
        QelEncCabacInit_(&coder);
        QelCtxVars written{};
        QelCtxVarsInit_(&written, seed % 2 ? 0 : 2, int32_t(seed * 2), 0);
        QelCtxVars read = written;
        for (Element& e : elements)
            Write(e, &coder, &bs, written.v);
        QelPutBacLast_(&coder, &bs, 1);
        QelEncCabacEnd_(&coder, &bs);
        ASSERT_FALSE(QelBitstreamHasOverrun(&bs));
        ASSERT_EQ(bs.position % 8, 0u);
        const uint64_t bytes = bs.position / 8;
        // The NAL unit's last byte holds the stop bit.
        ASSERT_NE(buffer[bytes - 1], 0);

        QelBitstream in;
        QelBitstreamConstruct(&in, buffer.data(), bytes + 8);
        in.dataEnd = bytes;
        QelSkipBits(&in, (lead + 7) / 8 * 8);
        QelCabacEngine dec;
        QelDecCabacInit_(&dec, &in);
        for (size_t i = 0; i < elements.size(); ++i)
        {
            Check(elements[i], &dec, &in, read.v, i);
            if (HasFailure())
                return;
        }
        EXPECT_EQ(QelGetBacLast_(&dec, &in), 1u);
        // The decoder has read up to the stop bit: only alignment zeros
        // remain.
        EXPECT_EQ((in.position + 7) / 8, bytes);
        EXPECT_EQ(memcmp(&read, &written, sizeof read), 0);
    }
}

// The very first bit a slice's coder puts is not written: an empty slice
// (end_of_slice_flag 1 at once) leaves codILow 508 renormalised into seven
// outstanding bits, and the flush puts its 0 (suppressed), the seven 1s,
// the final 0, the stop bit and the alignment.
TEST(EncCabac, FirstBitSuppressed)
{
    uint8_t buffer[8] = {};
    QelBitstream bs;
    QelBitstreamConstruct(&bs, buffer, sizeof buffer);
    QelH264EncCabac coder;
    QelEncCabacInit_(&coder);
    QelPutBacLast_(&coder, &bs, 1);
    EXPECT_EQ(bs.position, 0u);
    EXPECT_EQ(coder.bitsOutstanding, 7u);
    QelEncCabacEnd_(&coder, &bs);
    ASSERT_EQ(bs.position, 16u);
    EXPECT_EQ(buffer[0], 0xFE);
    EXPECT_EQ(buffer[1], 0x80);
}

} // namespace
