// Decoder motion compensation on a 48 x 48 layer with three padded
// reference pictures: every macroblock shape against a model built from the
// plain interpolation forms with the bounds written out here, the P_Skip
// path into the picture, the refusals and what stays written before them,
// and vectors far outside the picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "QelMcDecoderInternal.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelH264CodecCommon.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelInterpolate.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelMvPred.h"

namespace
{

// Three macroblocks a side give every kind of position: four corners, four edges, and (1, 1) as
// the one macroblock with neighbours on all sides.
constexpr uint32_t kSize = 48; // 3 x 3 macroblocks
constexpr uint32_t kMbs = kSize / 16;
// Fills the slice's prediction buffers before a call and the model's buffers before modelling.
// Comparing whole buffers then also shows writes outside the partitions that were due.
constexpr uint8_t kUntouched = 0xA5;

struct PartitionShape
{
    // Offsets and sizes are in luma samples from the macroblock's top-left corner; chroma uses
    // half of each.
    uint32_t ox, oy, w, h;
    QelMv mv;
    // Index into refs_. Model uses it unchecked, so it must be 0 to 2 by the time a partition gets
    // there.
    int8_t ref;
};

// Each test takes a record with At, fills in type, indices and vectors, calls QelMcDecoder and
// compares the slice's prediction buffers, or the picture for mb_type 9, with what Model computes
// from the same references. The layer and slice point into the fixture's own members, so nothing
// here may be moved or freed while a test runs.
class QelMcDecoderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelH264CodecCommonInitialize());
        QelAlignedAllocatorConstruct(&aligned_, 16, QelMallocAllocatorGetDefault());
        // A fixed seed gives the same pictures in every run. One generator runs on through all
        // three, so their contents differ and a prediction from the wrong reference shows up.
        std::mt19937 rng(17);
        for (QelImage& ref : refs_)
        {
            ASSERT_NE(nullptr, QelImageConstruct(&ref, kSize, kSize, 0, 1, &aligned_));
            for (uint32_t y = 0; y < kSize; ++y)
                for (uint32_t x = 0; x < kSize; ++x)
                    ref.y[y * ref.pitchY + x] = uint8_t(rng());
            for (uint32_t y = 0; y < kSize / 2; ++y)
                for (uint32_t x = 0; x < kSize / 2; ++x)
                {
                    ref.u[y * ref.pitchC + x] = uint8_t(rng());
                    ref.v[y * ref.pitchC + x] = uint8_t(rng());
                }
            // Padding has to follow the sample loops, because the border is made from the
            // picture's edge samples. Model and the decoder both read that border when a vector
            // leaves the picture.
            QelImagePad(&ref);
        }
        ASSERT_NE(nullptr, QelImageConstruct(&recon_, kSize, kSize, 0, 1, &aligned_));
        // The decoder gets its bounds from the codec's own function while Model computes them
        // separately, so an error in either one makes the comparison fail.
        QelMvInitConstraints_(kSize, kSize, minX_, maxX_, minY_, maxY_);
        layer_ = std::make_unique<QelH264DecSLyrData>();
        layer_->recon = &recon_;
        layer_->mvMinX = minX_;
        layer_->mvMaxX = maxX_;
        layer_->mvMinY = minY_;
        layer_->mvMaxY = maxY_;
        slice_ = std::make_unique<QelSlice>();
        // List entry r is refs_[r], so an index in a macroblock record picks the same picture for
        // the decoder and for Model.
        for (uint32_t r = 0; r < 3; ++r)
            slice_->refPicList0[r] = &refs_[r];
        // Valid indices are therefore 0 to 2, and 3 is the first one the refusal test expects to
        // be rejected.
        slice_->numRefIdxL0 = 3;
        // The offsets are computed with recon_'s pitches. Tests also apply them to refs_, which
        // works because all four images are constructed with the same size and arguments.
        QelOffsetsReconSet16x16Blk_(kSize, kSize, mbs_, recon_.pitchY, recon_.pitchC);
        ClearPrediction();
    }
    void TearDown() override
    {
        for (QelImage& ref : refs_)
            QelImageDestruct(&ref);
        // The images took their memory from aligned_, so they go before the allocator does.
        QelImageDestruct(&recon_);
        QelAlignedAllocatorDestruct(&aligned_);
        QelH264CodecCommonUninitialize();
    }

    void ClearPrediction()
    {
        memset(slice_->predY, kUntouched, sizeof slice_->predY);
        memset(slice_->predU, kUntouched, sizeof slice_->predU);
        memset(slice_->predV, kUntouched, sizeof slice_->predV);
    }
    // Also moves the slice to this macroblock, so call it before QelMcDecoder: the record and the
    // slice's position must agree. The record keeps whatever an earlier call left in it, so a test
    // sets every field it depends on.
    QelMb* At(uint32_t mbX, uint32_t mbY)
    {
        slice_->mbX = mbX;
        slice_->mbY = mbY;
        return &mbs_[mbY * kMbs + mbX];
    }

    // The prediction of one partition as the bounds and the standard give
    // it: the block's top-left sample stays between -18 and size + 2.
    void Model(uint32_t mbX, uint32_t mbY, const PartitionShape& p, uint8_t* y, uint32_t pitchY,
               uint8_t* u, uint8_t* v, uint32_t pitchC)
    {
        const int32_t ox = int32_t(16 * mbX + p.ox), oy = int32_t(16 * mbY + p.oy);
        const int32_t size = int32_t(kSize);
        // Bounds in quarter samples, taken from the partition's own position. For ox = 16 they are
        // 4 * (-18 - 16) = -136 and 4 * (50 - 16) = 136, so a vector of -4000 becomes -136 and the
        // block starts at 16 - 34 = -18. Since ox is even, both bounds are multiples of 8: a
        // bounded component has no fraction in luma or in chroma.
        const int32_t mvx = std::clamp<int32_t>(p.mv.x, 4 * (-18 - ox), 4 * (size + 2 - ox));
        const int32_t mvy = std::clamp<int32_t>(p.mv.y, 4 * (-18 - oy), 4 * (size + 2 - oy));
        const QelImage& ref = refs_[uint32_t(p.ref)];
        // The shift rounds down and the mask gives the matching positive fraction: -5 becomes -2
        // whole samples and 3 quarters, which is -1.25. The row can be negative above the picture,
        // hence the signed ptrdiff_t before multiplying by the pitch.
        const uint8_t* g = ref.y + ptrdiff_t(oy + (mvy >> 2)) * ref.pitchY + ox + (mvx >> 2);
        uint8_t* dst = y + p.oy * pitchY + p.ox;
        // The OR has its low two bits clear only when both components are whole, so a fraction in
        // one direction is enough to interpolate.
        if (((mvx | mvy) & 3) == 0)
            for (uint32_t r = 0; r < p.h; ++r)
                memcpy(dst + r * pitchY, g + ptrdiff_t(r) * ref.pitchY, p.w);
        else
            QelInterpolateLuma_C_(g, ref.pitchY, dst, pitchY, mvx & 3, mvy & 3, p.w, p.h);
        // Chroma has half the resolution, so the same vector counts in eighths of a chroma sample:
        // 4 is one whole luma sample but 0 whole and 4/8 in chroma. That is why chroma is
        // interpolated without looking at the luma decision.
        const ptrdiff_t c = ptrdiff_t(oy / 2 + (mvy >> 3)) * ref.pitchC + ox / 2 + (mvx >> 3);
        const uint32_t at = p.oy / 2 * pitchC + p.ox / 2;
        QelInterpolateChroma_C_(ref.u + c, ref.pitchC, u + at, pitchC, mvx & 7, mvy & 7, p.w / 2,
                                p.h / 2);
        QelInterpolateChroma_C_(ref.v + c, ref.pitchC, v + at, pitchC, mvx & 7, mvy & 7, p.w / 2,
                                p.h / 2);
    }

    struct Expected
    {
        // Byte arrays only, so the struct has no padding and can be filled and compared as a
        // single block of 384 bytes.
        uint8_t y[256], u[64], v[64];
    };
    Expected ModelMb(uint32_t mbX, uint32_t mbY, const std::vector<PartitionShape>& parts)
    {
        Expected e;
        memset(&e, kUntouched, sizeof e);
        // Partitions not in the list keep the fill value, so an empty list models a call that
        // predicted nothing.
        for (const PartitionShape& p : parts)
            Model(mbX, mbY, p, e.y, 16, e.u, e.v, 8);
        return e;
    }
    void ExpectPrediction(const Expected& e, const char* what)
    {
        EXPECT_EQ(0, memcmp(e.y, slice_->predY, 256)) << what;
        EXPECT_EQ(0, memcmp(e.u, slice_->predU, 64)) << what;
        EXPECT_EQ(0, memcmp(e.v, slice_->predV, 64)) << what;
    }

    QelAlignedAllocator aligned_;
    QelImage refs_[3];
    QelImage recon_;
    int16_t minX_[kMbs], maxX_[kMbs], minY_[kMbs], maxY_[kMbs];
    std::unique_ptr<QelH264DecSLyrData> layer_;
    std::unique_ptr<QelSlice> slice_;
    QelMb mbs_[kMbs * kMbs] = {};
};

// The partitions a macroblock record describes, in the order of prediction.
std::vector<PartitionShape> Partitions(const QelMb& mb)
{
    // Vectors are stored four to a quadrant, with quadrant q starting at mv[4 * q], and there is
    // one reference index per quadrant. mb_type 9 has no case here; the tests build its single
    // 16x16 partition themselves.
    switch (mb.mb_type)
    {
    case 0:
        return {{0, 0, 16, 16, mb.mv[0], mb.ref_idx_l0[0]}};
    case 1:
        // The lower half begins with quadrant 2, hence mv[8] and index 2. For 8x16 below, the
        // right half begins with quadrant 1, hence mv[4] and index 1.
        return {{0, 0, 16, 8, mb.mv[0], mb.ref_idx_l0[0]},
                {0, 8, 16, 8, mb.mv[8], mb.ref_idx_l0[2]}};
    case 2:
        return {{0, 0, 8, 16, mb.mv[0], mb.ref_idx_l0[0]},
                {8, 0, 8, 16, mb.mv[4], mb.ref_idx_l0[1]}};
    default:
    {
        std::vector<PartitionShape> parts;
        for (uint32_t q = 0; q < 4; ++q)
        {
            // Bit 0 of q is the column and bit 1 the row: q = 3 lies at (8, 8).
            const uint32_t ox = 8 * (q & 1), oy = 8 * (q >> 1);
            const QelMv* mv = &mb.mv[4 * q];
            const int8_t r = mb.ref_idx_l0[q];
            switch (mb.sub_mb_type[q])
            {
            case 0:
                parts.push_back({ox, oy, 8, 8, mv[0], r});
                break;
            case 1:
                // Inside a quadrant, blocks 0 and 1 are the upper pair and 2 and 3 the lower. The
                // lower 8x4 therefore takes mv[2], while the right 4x8 of the next case takes
                // mv[1].
                parts.push_back({ox, oy, 8, 4, mv[0], r});
                parts.push_back({ox, oy + 4, 8, 4, mv[2], r});
                break;
            case 2:
                parts.push_back({ox, oy, 4, 8, mv[0], r});
                parts.push_back({ox + 4, oy, 4, 8, mv[1], r});
                break;
            default:
                // The same bit order as for quadrants: k = 3 in quadrant 3 is mv[15], at (12, 12).
                for (uint32_t k = 0; k < 4; ++k)
                    parts.push_back({ox + 4 * (k & 1), oy + 4 * (k >> 1), 4, 4, mv[k], r});
                break;
            }
        }
        return parts;
    }
    }
}

} // namespace

// Random vectors, a fifth of them far outside the picture, for every shape
// at every macroblock position.
TEST_F(QelMcDecoderTest, EveryShapeMatchesTheModel)
{
    struct Shape
    {
        uint8_t mbType;
        uint8_t sub[4];
    };
    // The two mixed lists for mb_type 3 put the four sub-shapes in opposite quadrants. Types 0 to
    // 2 do not use the sub list.
    const Shape shapes[] = {
        {0, {0, 0, 0, 0}}, {1, {0, 0, 0, 0}}, {2, {0, 0, 0, 0}},
        {3, {0, 1, 2, 3}}, {3, {3, 2, 1, 0}}, {4, {1, 1, 3, 2}},
    };
    std::mt19937 rng(23);
    auto component = [&]() -> int16_t
    {
        // Up to 1000 samples either way. The usual range below is 20 samples, which still passes
        // the 18-sample bound at the picture's edges.
        if (rng() % 5 == 0)
            return int16_t(int(rng() % 8001) - 4000);
        return int16_t(int(rng() % 161) - 80);
    };
    for (uint32_t mbY = 0; mbY < kMbs; ++mbY)
        for (uint32_t mbX = 0; mbX < kMbs; ++mbX)
            for (const Shape& shape : shapes)
                for (int round = 0; round < 3; ++round)
                {
                    QelMb* mb = At(mbX, mbY);
                    mb->mb_type = shape.mbType;
                    memcpy(mb->sub_mb_type, shape.sub, 4);
                    // mb_type 4 is the 8x8 type whose indices are all 0 by definition, so other
                    // values would describe a macroblock that cannot occur.
                    for (int8_t& r : mb->ref_idx_l0)
                        r = shape.mbType == 4 ? 0 : int8_t(rng() % 3);
                    // The braces evaluate x before y, which keeps the random sequence the same on
                    // every compiler.
                    for (QelMv& mv : mb->mv)
                        mv = {component(), component()};
                    ClearPrediction();
                    ASSERT_EQ(QEL_H264_STATUS_Success,
                              QelMcDecoder(layer_.get(), slice_.get(), mb));
                    ExpectPrediction(ModelMb(mbX, mbY, Partitions(*mb)), "shape");
                    // ExpectPrediction only records failures. Stopping here names the first bad
                    // macroblock instead of reporting all those that follow.
                    if (HasFailure())
                        FAIL() << "mb_type " << int(shape.mbType) << " at " << mbX << "," << mbY;
                }
}

// P_Skip writes into the picture at the macroblock's place, marks the
// record, and leaves the slice's prediction buffers alone.
TEST_F(QelMcDecoderTest, SkipCopiesIntoThePicture)
{
    struct Case
    {
        uint32_t mbX, mbY;
        QelMv mv;
    };
    // A plain copy in the middle, a fractional vector reaching over the left edge, and one bounded
    // in both directions: at (2, 0) it becomes (72, -72), a block starting at (50, -18).
    const Case cases[] = {{1, 1, {0, 0}}, {0, 2, {-5, 3}}, {2, 0, {4000, -4000}}};
    for (const Case& c : cases)
    {
        QelMb* mb = At(c.mbX, c.mbY);
        mb->mb_type = 9;
        // Set to the ordinary P mode first, so that finding P_SKIP afterwards proves the call
        // changed it.
        mb->mode = QEL_CODEC_MB_P;
        mb->ref_idx_l0[0] = 0;
        mb->mv[0] = c.mv;
        ASSERT_EQ(QEL_H264_STATUS_Success, QelMcDecoder(layer_.get(), slice_.get(), mb));
        EXPECT_EQ(QEL_CODEC_MB_P_SKIP, mb->mode);
        Expected e;
        memset(&e, 0, sizeof e);
        // Given directly as one 16x16 partition, because Partitions would read mb_type 9 as four
        // quadrants.
        Model(c.mbX, c.mbY, {0, 0, 16, 16, c.mv, 0}, e.y, 16, e.u, e.v, 8);
        for (uint32_t r = 0; r < 16; ++r)
            EXPECT_EQ(0, memcmp(e.y + 16 * r, recon_.y + mb->reconOffsetY + r * recon_.pitchY, 16))
                << c.mbX << "," << c.mbY << " row " << r;
        for (uint32_t r = 0; r < 8; ++r)
        {
            EXPECT_EQ(0, memcmp(e.u + 8 * r, recon_.u + mb->reconOffsetC + r * recon_.pitchC, 8));
            EXPECT_EQ(0, memcmp(e.v + 8 * r, recon_.v + mb->reconOffsetC + r * recon_.pitchC, 8));
        }
        // Only for the zero vector: the picture must equal the reference itself, a check that does
        // not depend on Model.
        for (uint32_t r = 0; r < 16 && c.mv.x == 0 && c.mv.y == 0; ++r)
            EXPECT_EQ(0, memcmp(refs_[0].y + mb->reconOffsetY + r * refs_[0].pitchY,
                                recon_.y + mb->reconOffsetY + r * recon_.pitchY, 16));
        // This test never calls ClearPrediction, so the fill from SetUp has to survive all the
        // cases.
        EXPECT_EQ(kUntouched, slice_->predY[0]);
    }
}

// Luma and chroma decide between copying and interpolating each on their
// own: a vector whole in luma can be at a half sample in chroma. Every shape
// (P_Skip into the picture) with one such vector on all its partitions, at
// a corner, an edge and the middle, where the bounds also move it.
TEST_F(QelMcDecoderTest, WholeSampleLumaWithChromaAtEveryKindOfPosition)
{
    struct Shape
    {
        uint8_t mbType;
        uint8_t sub[4];
    };
    const Shape shapes[] = {{9, {0, 0, 0, 0}},
                            {0, {0, 0, 0, 0}},
                            {1, {0, 0, 0, 0}},
                            {2, {0, 0, 0, 0}},
                            {3, {0, 1, 2, 3}}};
    const QelMv vectors[] = {
        {0, 0},        {8, -16},  // whole in both
        {4, 0},        {0, -12},  // whole luma, half chroma in one direction
        {-4, 20},      {28, -36}, // whole luma, half chroma in both
        {1, 0},        {-6, 3},   // quarter and half luma
        {-4000, 4000},            // bounded
    };
    const uint32_t places[][2] = {{0, 0}, {2, 1}, {1, 1}};
    for (const Shape& shape : shapes)
        for (const QelMv mv : vectors)
            for (const auto& place : places)
            {
                QelMb* mb = At(place[0], place[1]);
                mb->mb_type = shape.mbType;
                memcpy(mb->sub_mb_type, shape.sub, 4);
                // Index 2 for mb_type 9 as well: the expected block comes from refs_[2], so the
                // call must take the index from the record rather than assume the first picture.
                memset(mb->ref_idx_l0, 2, 4);
                for (QelMv& m : mb->mv)
                    m = mv;
                ClearPrediction();
                ASSERT_EQ(QEL_H264_STATUS_Success, QelMcDecoder(layer_.get(), slice_.get(), mb));
                const bool skip = shape.mbType == 9;
                const Expected e = ModelMb(place[0], place[1],
                                           skip ? std::vector<PartitionShape>{{0, 0, 16, 16, mv, 2}}
                                                : Partitions(*mb));
                // Gathers either destination into one layout: the picture has its own pitch and is
                // copied row by row, while the prediction buffers are already packed at 16 and 8.
                Expected got;
                if (skip)
                {
                    for (uint32_t r = 0; r < 16; ++r)
                        memcpy(got.y + 16 * r, recon_.y + mb->reconOffsetY + r * recon_.pitchY, 16);
                    for (uint32_t r = 0; r < 8; ++r)
                    {
                        memcpy(got.u + 8 * r, recon_.u + mb->reconOffsetC + r * recon_.pitchC, 8);
                        memcpy(got.v + 8 * r, recon_.v + mb->reconOffsetC + r * recon_.pitchC, 8);
                    }
                }
                else
                {
                    memcpy(got.y, slice_->predY, 256);
                    memcpy(got.u, slice_->predU, 64);
                    memcpy(got.v, slice_->predV, 64);
                }
                EXPECT_EQ(0, memcmp(e.y, got.y, 256)) << "luma";
                EXPECT_EQ(0, memcmp(e.u, got.u, 64)) << "Cb";
                EXPECT_EQ(0, memcmp(e.v, got.v, 64)) << "Cr";
                if (HasFailure())
                    FAIL() << "mb_type " << int(shape.mbType) << " mv " << mv.x << "," << mv.y
                           << " at " << place[0] << "," << place[1];
            }
}

// The refusals: what was predicted before the bad partition stays, nothing
// after it is written.
TEST_F(QelMcDecoderTest, RefusalsStopAtTheBadPartition)
{
    struct Case
    {
        const char* name;
        uint8_t mbType;
        uint8_t sub[4];
        int8_t ref[4];
        QelH264Status status;
        size_t partsWritten; // partitions of the model predicted before the refusal
    };
    // A bad reference index is expected to give InvalidBitstream, an unknown shape
    // MotionCompensationError. partsWritten counts partitions, not quadrants: with sub types {1,
    // 3, 4, 0}, quadrant 0 gives two 8x4 and quadrant 1 four 4x4 before quadrant 2 is refused, so
    // 6. mb_type 9 is left out of the list because it is valid.
    const Case cases[] = {
        {"16x8 lower index = count",
         1,
         {0, 0, 0, 0},
         {1, 0, 3, 0},
         QEL_H264_STATUS_InvalidBitstream,
         1},
        {"16x16 index stored negative",
         0,
         {0, 0, 0, 0},
         {-1, 0, 0, 0},
         QEL_H264_STATUS_InvalidBitstream,
         0},
        {"8x16 right index -128",
         2,
         {0, 0, 0, 0},
         {2, -128, 0, 0},
         QEL_H264_STATUS_InvalidBitstream,
         1},
        {"8x4 pair in quadrant 3 index 5",
         3,
         {0, 0, 0, 1},
         {0, 1, 2, 5},
         QEL_H264_STATUS_InvalidBitstream,
         3},
        {"sub_mb_type 4 in quadrant 2",
         3,
         {1, 3, 4, 0},
         {0, 1, 2, 0},
         QEL_H264_STATUS_MotionCompensationError,
         6},
        {"sub_mb_type 255 in quadrant 0",
         4,
         {255, 0, 0, 0},
         {0, 0, 0, 0},
         QEL_H264_STATUS_MotionCompensationError,
         0},
        {"mb_type 5", 5, {0, 0, 0, 0}, {0, 0, 0, 0}, QEL_H264_STATUS_MotionCompensationError, 0},
        {"mb_type 6", 6, {0, 0, 0, 0}, {0, 0, 0, 0}, QEL_H264_STATUS_MotionCompensationError, 0},
        {"mb_type 7", 7, {0, 0, 0, 0}, {0, 0, 0, 0}, QEL_H264_STATUS_MotionCompensationError, 0},
        {"mb_type 8", 8, {0, 0, 0, 0}, {0, 0, 0, 0}, QEL_H264_STATUS_MotionCompensationError, 0},
        {"mb_type 10", 10, {0, 0, 0, 0}, {0, 0, 0, 0}, QEL_H264_STATUS_MotionCompensationError, 0},
    };
    std::mt19937 rng(29);
    for (const Case& c : cases)
    {
        QelMb* mb = At(1, 1);
        mb->mode = QEL_CODEC_MB_P;
        mb->mb_type = c.mbType;
        memcpy(mb->sub_mb_type, c.sub, 4);
        memcpy(mb->ref_idx_l0, c.ref, 4);
        // At most 5 samples either way. From the middle macroblock, blocks and their filter
        // margins stay inside the picture, so the bounds play no part in these cases.
        for (QelMv& mv : mb->mv)
            mv = {int16_t(int(rng() % 41) - 20), int16_t(int(rng() % 41) - 20)};
        ClearPrediction();
        EXPECT_EQ(c.status, QelMcDecoder(layer_.get(), slice_.get(), mb)) << c.name;
        // A refused macroblock keeps its mode.
        EXPECT_EQ(QEL_CODEC_MB_P, mb->mode) << c.name;
        std::vector<PartitionShape> parts;
        if (c.partsWritten > 0)
        {
            parts = Partitions(*mb);
            // Cut the list before modelling: the refused partition may carry an index such as
            // -128, with which Model would read outside refs_.
            parts.resize(c.partsWritten);
        }
        ExpectPrediction(ModelMb(1, 1, parts), c.name);
    }
}

// Beyond the bounds every sample comes from the border: a vector 1000
// samples out predicts what the bound itself predicts.
TEST_F(QelMcDecoderTest, FarVectorsPredictLikeTheBound)
{
    struct Case
    {
        uint32_t mbX, mbY;
        QelMv far, bound;
    };
    // Each bound is worked out for the macroblock's corner: row 1 gives 4 * (-18 - 16) = -72 - 64
    // and column 2 gives 4 * (50 - 32) = 72. Smaller blocks further in have other bounds, but with
    // these vectors they too lie wholly in the border. The -4001 has a fraction, which must make
    // no difference out there.
    const Case cases[] = {
        {0, 0, {-4000, 0}, {-72, 0}},
        {0, 1, {0, -4000}, {0, -72 - 64}},
        {2, 2, {4000, 4000}, {4 * 48 + 8 - 128, 4 * 48 + 8 - 128}},
        {0, 0, {-4000, -4001}, {-72, -72}},
    };
    for (const Case& c : cases)
        for (const uint8_t sub : {uint8_t(0), uint8_t(3)})
        {
            Expected results[2];
            for (int i = 0; i < 2; ++i)
            {
                QelMb* mb = At(c.mbX, c.mbY);
                mb->mb_type = 3;
                memset(mb->sub_mb_type, sub, 4);
                memset(mb->ref_idx_l0, 1, 4);
                for (QelMv& mv : mb->mv)
                    mv = i == 0 ? c.far : c.bound;
                ClearPrediction();
                ASSERT_EQ(QEL_H264_STATUS_Success, QelMcDecoder(layer_.get(), slice_.get(), mb));
                memcpy(results[i].y, slice_->predY, 256);
                memcpy(results[i].u, slice_->predU, 64);
                memcpy(results[i].v, slice_->predV, 64);
            }
            EXPECT_EQ(0, memcmp(&results[0], &results[1], sizeof results[0]))
                << c.mbX << "," << c.mbY << " sub " << int(sub);
        }
    // The first column's left border: every luma sample of row r is the
    // picture's first sample of that row.
    QelMb* mb = At(0, 0);
    mb->mb_type = 0;
    mb->ref_idx_l0[0] = 2;
    mb->mv[0] = {-4000, 0};
    ASSERT_EQ(QEL_H264_STATUS_Success, QelMcDecoder(layer_.get(), slice_.get(), mb));
    // The vector is bounded to -72, so the block covers columns -18 to -3, all in the left border,
    // while its rows stay in place.
    for (uint32_t r = 0; r < 16; ++r)
        for (uint32_t x = 0; x < 16; ++x)
            ASSERT_EQ(refs_[2].y[r * refs_[2].pitchY], slice_->predY[16 * r + x]) << r;
}

// A 4x4 at (12, 12) with (-1, -1): luma from one sample up and left with
// fractions (3, 3), chroma 2x2 with fractions (7, 7).
TEST_F(QelMcDecoderTest, QuarterSampleBlockUpAndLeft)
{
    QelMb* mb = At(1, 1);
    mb->mb_type = 3;
    memset(mb->sub_mb_type, 3, 4);
    memset(mb->ref_idx_l0, 0, 4);
    // Zero vectors everywhere else keep the other blocks plain copies, so only block 15
    // interpolates.
    memset(mb->mv, 0, sizeof mb->mv);
    mb->mv[15] = {-1, -1};
    ASSERT_EQ(QEL_H264_STATUS_Success, QelMcDecoder(layer_.get(), slice_.get(), mb));
    const QelImage& ref = refs_[0];
    uint8_t luma[16], cb[4], cr[4];
    // Row and column 11 are 12 - 1: -1 >> 2 is -1 and -1 & 3 is 3, three quarters on from the
    // sample before the block.
    QelInterpolateLuma_C_(ref.y + mb->reconOffsetY + 11 * ref.pitchY + 11, ref.pitchY, luma, 4, 3,
                          3, 4, 4);
    // In chroma the block starts at 12 / 2 = 6; -1 >> 3 takes it to 5 and -1 & 7 leaves 7 eighths.
    QelInterpolateChroma_C_(ref.u + mb->reconOffsetC + 5 * ref.pitchC + 5, ref.pitchC, cb, 2, 7, 7,
                            2, 2);
    QelInterpolateChroma_C_(ref.v + mb->reconOffsetC + 5 * ref.pitchC + 5, ref.pitchC, cr, 2, 7, 7,
                            2, 2);
    // The block sits at row 12, column 12 of a buffer 16 wide, and its chroma at row 6, column 6
    // of one 8 wide.
    for (uint32_t r = 0; r < 4; ++r)
        EXPECT_EQ(0, memcmp(luma + 4 * r, slice_->predY + (12 + r) * 16 + 12, 4)) << r;
    for (uint32_t r = 0; r < 2; ++r)
    {
        EXPECT_EQ(0, memcmp(cb + 2 * r, slice_->predU + (6 + r) * 8 + 6, 2)) << r;
        EXPECT_EQ(0, memcmp(cr + 2 * r, slice_->predV + (6 + r) * 8 + 6, 2)) << r;
    }
    // The other fifteen blocks are whole-sample copies of the co-located block.
    for (uint32_t r = 0; r < 12; ++r)
        EXPECT_EQ(0, memcmp(ref.y + mb->reconOffsetY + r * ref.pitchY, slice_->predY + 16 * r, 16));
}
