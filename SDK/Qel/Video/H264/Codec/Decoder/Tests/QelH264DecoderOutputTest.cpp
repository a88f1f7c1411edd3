// Output images, frame interpolation and the two output kernels, and the
// slice refusals of picture decoding, on small x264 streams and hand-made
// units.
#include <random>

#include "FrameHarness.h"
#include "QelH264DecFrameInterpolation.h"

using namespace dectest;

namespace
{

// ---- kernels ---------------------------------------------------------------------------

struct Image
{
    QelYuv420Image yuv{};
    Image(uint32_t w, uint32_t h, std::mt19937* random)
    {
        QelYuv420ImageConstruct(&yuv, w, h, QelPlanarAllocatorGetDefault(),
                                QelMallocAllocatorGetDefault());
        Fill(random);
    }
    ~Image() { QelYuv420ImageDestruct(&yuv); }
    void Fill(std::mt19937* random)
    {
        const uint64_t w = QelYuv420ImageGetWidth(&yuv), h = QelYuv420ImageGetHeight(&yuv);
        for (int p = 0; p < 3; ++p)
        {
            uint8_t* start = p == 0   ? QelYuv420ImageGetStartPixelY(&yuv)
                             : p == 1 ? QelYuv420ImageGetStartPixelU(&yuv)
                                      : QelYuv420ImageGetStartPixelV(&yuv);
            const uint64_t pitch = p == 0   ? QelYuv420ImageGetPitchY(&yuv)
                                   : p == 1 ? QelYuv420ImageGetPitchU(&yuv)
                                            : QelYuv420ImageGetPitchV(&yuv);
            const uint64_t pw = p == 0 ? w : (w + 1) / 2, ph = p == 0 ? h : (h + 1) / 2;
            for (uint64_t y = 0; y < ph; ++y)
                for (uint64_t x = 0; x < pw; ++x)
                    start[y * pitch + x] = random != nullptr ? uint8_t((*random)()) : 0;
        }
    }
};

// The planes need the runtime started.
class DecoderOutputKernels : public DecoderTest
{
};

TEST_F(DecoderOutputKernels, TemporalAverageFormsAgreeAndLeaveOddEdges)
{
    std::mt19937 random(3);
    for (const auto& [w, h] : {std::pair{5u, 3u}, {64u, 48u}, {70u, 34u}, {33u, 17u}})
    {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Image a(w, h, &random), b(w, h, &random), plain(w, h, nullptr), vector(w, h, nullptr);
        QelYuv420ImageTemporalAverageTwoImages_C_(&a.yuv, &b.yuv, &plain.yuv);
        QelYuv420ImageTemporalAverageTwoImages_SSE2_(&a.yuv, &b.yuv, &vector.yuv);
        EXPECT_EQ(ImageMd5(&plain.yuv), ImageMd5(&vector.yuv));
        const uint8_t* ay = QelYuv420ImageGetStartPixelY(&a.yuv);
        const uint8_t* by = QelYuv420ImageGetStartPixelY(&b.yuv);
        const uint8_t* py = QelYuv420ImageGetStartPixelY(&plain.yuv);
        const uint64_t pa = QelYuv420ImageGetPitchY(&a.yuv), pb = QelYuv420ImageGetPitchY(&b.yuv),
                       pp = QelYuv420ImageGetPitchY(&plain.yuv);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
            {
                const bool written = x < w / 2 * 2 && y < h / 2 * 2;
                const int want = written ? (ay[y * pa + x] + by[y * pb + x] + 1) >> 1 : 0;
                ASSERT_EQ(py[y * pp + x], want) << x << "," << y;
            }
        if (w == 5)
        {
            // Chroma samples (0,0) and (1,0) only.
            const uint8_t* pu = QelYuv420ImageGetStartPixelU(&plain.yuv);
            const uint8_t* au = QelYuv420ImageGetStartPixelU(&a.yuv);
            const uint8_t* bu = QelYuv420ImageGetStartPixelU(&b.yuv);
            EXPECT_EQ(pu[1], (au[1] + bu[1] + 1) >> 1);
            EXPECT_EQ(pu[2], 0);
            EXPECT_EQ(pu[QelYuv420ImageGetPitchU(&plain.yuv)], 0);
        }
    }
}

TEST_F(DecoderOutputKernels, ResidueClearFormsAgree)
{
    alignas(16) int16_t y[2][20 * 24], u[2][12 * 16], v[2][12 * 16];
    for (int f = 0; f < 2; ++f)
    {
        for (int i = 0; i < 20 * 24; ++i)
            y[f][i] = int16_t(i + 1);
        for (int i = 0; i < 12 * 16; ++i)
            u[f][i] = v[f][i] = int16_t(-i - 1);
    }
    QelMemSetResYCbCr_C_(y[0], u[0], v[0], 24, 16);
    QelMemSetResYCbCr_SSE2_(y[1], u[1], v[1], 24, 16);
    EXPECT_EQ(0, memcmp(y[0], y[1], sizeof y[0]));
    EXPECT_EQ(0, memcmp(u[0], u[1], sizeof u[0]));
    EXPECT_EQ(0, memcmp(v[0], v[1], sizeof v[0]));
    EXPECT_EQ(y[0][15 * 24 + 15], 0);
    EXPECT_EQ(y[0][15 * 24 + 16], 15 * 24 + 17); // beyond the 16 columns
    EXPECT_EQ(u[0][7 * 16 + 7], 0);
    EXPECT_EQ(u[0][8 * 16], -(8 * 16 + 1));
}

// ---- frame interpolation -----------------------------------------------------------------

class InterpolationTest : public DecoderTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(QelH264DecFrameInterpolationConstruct_(&fi, QelMallocAllocatorGetDefault()),
                  nullptr);
    }
    void TearDown() override
    {
        QelH264DecFrameInterpolationDestruct_(&fi);
        DecoderTest::TearDown();
    }
    QelH264DecodedImageInfo Info(uint32_t ts)
    {
        QelH264DecodedImageInfo info;
        QelH264DecodedImageInfoConstruct(&info, ts, 0, 0, 1);
        return info;
    }
    QelH264DecFrameInterpolation fi{};
};

TEST_F(InterpolationTest, AveragesPicturesAbout33MsApart)
{
    std::mt19937 random(1);
    Image a(32, 16, &random), b(32, 16, &random), out(32, 16, nullptr);
    struct Case
    {
        uint32_t gap;
        bool averaged;
    };
    for (const Case& c : {Case{3000, true},
                          {2339, false},
                          {2340, true},
                          {3599, true},
                          {3600, false},
                          {9000, false}})
    {
        SCOPED_TRACE(c.gap);
        QelH264DecFrameInterpolationResetPreviousImage_(&fi);
        QelH264DecodedImageInfo first = Info(1000), second = Info(1000 + c.gap);
        QelH264DecFrameInterpolationInterpolate_(&fi, &a.yuv, &first);
        EXPECT_EQ(QelH264DecFrameInterpolationGetNumImagesReady_(&fi), 0u);
        QelH264DecFrameInterpolationInterpolate_(&fi, &b.yuv, &second);
        ASSERT_EQ(QelH264DecFrameInterpolationGetNumImagesReady_(&fi), c.averaged ? 1u : 0u);
        if (!c.averaged)
            continue;
        QelYuv420Image got;
        QelYuv420ImageConstructDefault(&got, QelMallocAllocatorGetDefault());
        QelH264DecodedImageInfo info;
        QelH264DecFrameInterpolationGetInterpolatedImage_(&fi, &got, &info);
        EXPECT_EQ(info.timestamp, 1000 + (c.gap + 1) / 2);
        EXPECT_EQ(info.interpolated, 1);
        QelYuv420ImageTemporalAverageTwoImages_C_(&a.yuv, &b.yuv, &out.yuv);
        EXPECT_EQ(ImageMd5(&got), ImageMd5(&out.yuv));
        EXPECT_EQ(QelH264DecFrameInterpolationGetNumImagesReady_(&fi), 0u);
        QelYuv420ImageDestruct(&got);
    }
    // The first picture of another size is never averaged.
    Image c(48, 16, &random);
    QelH264DecodedImageInfo third = Info(20000);
    QelH264DecFrameInterpolationInterpolate_(&fi, &c.yuv, &third);
    QelH264DecodedImageInfo fourth = Info(20000 + 3000);
    QelH264DecFrameInterpolationResetPreviousImage_(&fi);
    QelH264DecFrameInterpolationInterpolate_(&fi, &c.yuv, &fourth);
    EXPECT_EQ(QelH264DecFrameInterpolationGetNumImagesReady_(&fi), 0u);
}

TEST_F(InterpolationTest, BuffersHeldByTheCallerAreNotOverwritten)
{
    ASSERT_NE(QelH264DecFrameInterpolationAllocateBuffer_(&fi, 4, 16, 16), nullptr);
    EXPECT_EQ(fi.numBufs, 4u);
    std::vector<QelYuv420Image> held(10);
    for (size_t i = 0; i < held.size(); ++i)
    {
        QelH264DecFrameInterpolationBuf* buf = QelH264DecFrameInterpolationGetNewBuf_(&fi);
        buf->info.timestamp = uint32_t(100 - i);
        QelYuv420ImageConstructCopy(&held[i], &buf->image);
    }
    // Ten buffers, all held: the next is the one with the smallest timestamp.
    EXPECT_EQ(fi.numBufs, 10u);
    EXPECT_EQ(QelH264DecFrameInterpolationIncreaseBufSize(&fi), QEL_H264_STATUS_InvalidValue);
    QelH264DecFrameInterpolationBuf* oldest = QelH264DecFrameInterpolationGetNewBuf_(&fi);
    EXPECT_EQ(oldest, &fi.bufs[9]);
    EXPECT_TRUE(QelYuv420ImageIsExclusive(&oldest->image));
    QelYuv420ImageDestruct(&held[3]);
    EXPECT_EQ(QelH264DecFrameInterpolationGetNewBuf_(&fi), &fi.bufs[3]);
    for (size_t i = 0; i < held.size(); ++i)
        if (i != 3)
            QelYuv420ImageDestruct(&held[i]);
}

// ---- output calls on decoded streams ---------------------------------------------------------

class OutputTest : public DecoderTest
{
  protected:
    QelH264Status Get(uint32_t layer, QelH264DecodedImageInfo* info, bool* more)
    {
        return QelH264DecoderGetYuv420Image(&dec, layer, &image, info, more);
    }
    void SetUp() override
    {
        QelYuv420ImageConstructDefault(&image, QelMallocAllocatorGetDefault());
    }
    void TearDown() override
    {
        QelYuv420ImageDestruct(&image);
        DecoderTest::TearDown();
    }
    QelYuv420Image image{};
};

TEST_F(OutputTest, InterpolatedPictureComesFirstThenThePicture)
{
    ASSERT_NO_FATAL_FAILURE(MakeClip("baseline"));
    Make(1, 1, 1);
    ASSERT_EQ(QelH264DecoderSetInterpolationType(&dec, 1), QEL_H264_STATUS_Success);
    const std::vector<Bytes> nals = SplitAnnexB(kClipDir + "/baseline.264");
    const std::vector<std::string> want = FfmpegMd5s(kClipDir + "/baseline.264");
    std::vector<std::string> pictures;
    uint32_t ts = 0;
    int interpolated = 0;
    for (const std::vector<Bytes>& unit : AccessUnits(nals))
    {
        ts += 3000;
        uint32_t layer = 0;
        for (const Bytes& nal : unit)
            ASSERT_EQ(Decode(nal, true, ts, &layer), QEL_H264_STATUS_Success);
        ASSERT_EQ(layer, 1u);
        QelH264DecodedImageInfo info;
        bool more = false;
        ASSERT_EQ(Get(0, &info, &more), QEL_H264_STATUS_Success);
        if (more)
        {
            ++interpolated;
            EXPECT_EQ(info.interpolated, 1);
            EXPECT_EQ(info.display, 1);
            EXPECT_EQ(info.timestamp, ts - 1500);
            ASSERT_EQ(Get(0, &info, &more), QEL_H264_STATUS_Success);
            EXPECT_FALSE(more);
        }
        EXPECT_EQ(info.interpolated, 0);
        EXPECT_EQ(info.timestamp, ts);
        EXPECT_EQ(info.display, 1);
        pictures.push_back(ImageMd5(&image));
        // Nothing new for this access unit.
        EXPECT_EQ(Get(0, &info, &more), QEL_H264_STATUS_NoDecodedImage);
    }
    EXPECT_EQ(interpolated, int(want.size()) - 1);
    EXPECT_EQ(pictures, want);
}

TEST_F(OutputTest, CompletedPictureReportsItsLayerAndQp)
{
    ASSERT_NO_FATAL_FAILURE(MakeClip("cavlc_qp40"));
    Make(1, 1, 1);
    const std::vector<std::vector<Bytes>> units =
        AccessUnits(SplitAnnexB(kClipDir + "/cavlc_qp40.264"));
    uint32_t layer = 9;
    for (const Bytes& nal : units[0])
        ASSERT_EQ(Decode(nal, true, 90, &layer), QEL_H264_STATUS_Success);
    EXPECT_EQ(layer, dec.numSLyrsToDecode);
    EXPECT_EQ(dec.di.qp[0], dec.sqLyrData[0]->mbs[0].qpY);
    QelH264DecodedImageInfo info;
    bool more = true;
    EXPECT_EQ(Get(1, &info, &more), QEL_H264_STATUS_InvalidSpatialLayer);
    EXPECT_FALSE(more);
    // The refusal used up this access unit's output.
    EXPECT_EQ(Get(0, &info, &more), QEL_H264_STATUS_NoDecodedImage);
    // The completed reference survives the refusals: the next picture decodes.
    for (const Bytes& nal : units[1])
        ASSERT_EQ(Decode(nal, true, 180, &layer), QEL_H264_STATUS_Success);
    EXPECT_EQ(Get(0, &info, &more), QEL_H264_STATUS_Success);
    EXPECT_EQ(info.timestamp, 180u);
    EXPECT_EQ(QelH264DecoderGetRYuv420Image(&dec, 0, &image), QEL_H264_STATUS_NoDecodedImage);
}

// Layer states set directly: the two-layer refusals of the output call.
TEST_F(OutputTest, LowerAndMissingLayerRefusals)
{
    Make(1, 2, 1);
    Decode(Nal(7, 3, SpsRbsp({})));
    Decode(Nal(8, 3, PpsRbsp({})));
    Decode(Nal(5, 3, SliceRbsp({.mbs = 1})));
    QelH264DecodedImageInfo info;
    bool more = false;
    // Single-loop decoding (mode 0) hands out no lower layer.
    ASSERT_EQ(QelH264DecoderSetNumSLyrsToDecode(&dec, 2, 0), QEL_H264_STATUS_Success);
    dec.drAuStarted = 0;
    dec.numSLyrsDecoded = 1;
    dec.outputDone = 0;
    EXPECT_EQ(Get(0, &info, &more), QEL_H264_STATUS_NoBaseImageForSingleLoop);
    // Layer 1 missing above an IDR base picture: 44; after an SPS change: 59.
    dec.outputDone = 0;
    dec.spsChanged = 0;
    EXPECT_EQ(Get(1, &info, &more), QEL_H264_STATUS_CannotConcealIdr);
    dec.outputDone = 0;
    dec.spsChanged = 1;
    EXPECT_EQ(Get(1, &info, &more), QEL_H264_STATUS_CannotConcealSimulcastEnhancement);
    // A Decode call holding a slice record: 51.
    dec.outputDone = 0;
    ASSERT_TRUE(QelH264DecoderHoldSliceForTesting(&dec, 0, true));
    EXPECT_EQ(Get(1, &info, &more), QEL_H264_STATUS_DecoderThreadsBusy);
    QelH264DecoderHoldSliceForTesting(&dec, 0, false);
}

// ---- slice refusals ---------------------------------------------------------------------------

TEST_F(OutputTest, SliceRefusals)
{
    Make(1, 1, 1);
    ASSERT_EQ(Decode(Nal(7, 3, SpsRbsp({}))), QEL_H264_STATUS_Success);
    ASSERT_EQ(Decode(Nal(8, 3, PpsRbsp({}))), QEL_H264_STATUS_Success);
    // A new SPS with a non-IDR slice.
    EXPECT_EQ(Decode(Nal(1, 3, SliceRbsp({.sliceType = 7, .idr = false}))),
              QEL_H264_STATUS_SpsChangeOnlyAtIdr);
    // An IDR made of a P slice.
    EXPECT_EQ(Decode(Nal(5, 3, SliceRbsp({.sliceType = 5}))), QEL_H264_STATUS_UnsupportedSliceType);
    // first_mb_in_slice beyond the 12 macroblocks.
    EXPECT_EQ(Decode(Nal(5, 3, SliceRbsp({.firstMb = 12}))), QEL_H264_STATUS_InvalidSliceHeader);
    // Half a picture, then the same half again: 25, and the picture stays
    // open for its second half.
    uint32_t layer = 9;
    ASSERT_EQ(Decode(Nal(5, 3, SliceRbsp({.mbs = 6})), true, 0, &layer), QEL_H264_STATUS_Success);
    EXPECT_EQ(layer, 0u);
    EXPECT_EQ(Decode(Nal(5, 3, SliceRbsp({.mbs = 6}))), QEL_H264_STATUS_PossibleDuplicateSlice);
    EXPECT_EQ(dec.sqLyrData[0]->mbsDecoded, 6u);
    ASSERT_EQ(Decode(Nal(5, 3, SliceRbsp({.mbs = 6, .firstMb = 6})), true, 0, &layer),
              QEL_H264_STATUS_Success);
    EXPECT_EQ(layer, 1u);
    // A skip run past the picture's end.
    EXPECT_EQ(
        Decode(Nal(1, 3, SliceRbsp({.sliceType = 5, .idr = false, .mbs = 13, .frameNum = 1}))),
        QEL_H264_STATUS_InvalidBitstream);
    // A picture larger than 400000 macroblocks.
    ASSERT_EQ(Decode(Nal(7, 3, SpsRbsp({.level = 51, .widthMbs = 1000, .heightMbs = 401}))),
              QEL_H264_STATUS_Success);
    EXPECT_EQ(Decode(Nal(5, 3, SliceRbsp({}))), QEL_H264_STATUS_UnsupportedResolution);
    // A NAL unit that with its padding exceeds the largest slice buffer: too
    // large (34); one byte less is taken.
    ASSERT_EQ(Decode(Nal(7, 3, SpsRbsp({}))), QEL_H264_STATUS_Success);
    Bytes big = Nal(6, 0, {5, 0xFF});
    big.resize(QEL_H264_DEC_MAX_NAL_BYTES - QEL_H264_DEC_RBSP_PADDING + 1, 0x80);
    EXPECT_EQ(Decode(big), QEL_H264_STATUS_BitstreamTooLarge);
    big.resize(QEL_H264_DEC_MAX_NAL_BYTES - QEL_H264_DEC_RBSP_PADDING);
    EXPECT_NE(Decode(big), QEL_H264_STATUS_BitstreamTooLarge);
}

// A slice running into macroblocks another slice decoded stops there with
// 25, whether the decoder has one slice slot (no slice can run beside it)
// or two, and the picture keeps what the first slice gave it.
TEST_F(OutputTest, OverlappingSliceIsRefusedWithOneSlotOrTwo)
{
    for (const uint32_t threads : {1u, 2u})
    {
        SCOPED_TRACE(threads);
        Make(threads, 1, 1);
        ASSERT_EQ(Decode(Nal(7, 3, SpsRbsp({}))), QEL_H264_STATUS_Success);
        ASSERT_EQ(Decode(Nal(8, 3, PpsRbsp({}))), QEL_H264_STATUS_Success);
        ASSERT_EQ(Decode(Nal(5, 3, SliceRbsp({.mbs = 6, .firstMb = 6}))), QEL_H264_STATUS_Success);
        // Macroblocks 0 to 11: 6 is taken.
        EXPECT_EQ(Decode(Nal(5, 3, SliceRbsp({.mbs = 12}))),
                  QEL_H264_STATUS_PossibleDuplicateSlice);
        EXPECT_EQ(dec.sqLyrData[0]->mbsDecoded, 6u);
        QelH264DecoderDestruct(&dec);
        dec = {};
        made = false;
    }
}

} // namespace
