// Scalable streams made by hand: an I_PCM base layer of random samples
// (QP 0, so that no deblocking touches it) under a dyadic enhancement layer
// of skipped slices, whose pictures must equal the dyadic interpolation of
// the base written here from the standard's formula (sample i of the larger
// layer at (8i - 4) / 16 base samples, the 4-tap luma filter's phases 4 and
// 12, bilinear chroma, positions clamped to the picture), for single and
// multi-loop decoding, pool or inline halves and several slice threads; and
// the refusals of skipped slices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "DecoderTestSupport.h"
#include "QelH264DecoderTesting.h"

using namespace dectest;

namespace
{

constexpr uint32_t kBaseW = 4, kBaseH = 3; // macroblocks

struct Planes
{
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> y, u, v;
};

Planes RandomBase(uint32_t seed)
{
    std::mt19937 rng(seed);
    Planes p{16 * kBaseW, 16 * kBaseH, {}, {}, {}};
    p.y.resize(p.w * p.h);
    p.u.resize(p.w * p.h / 4);
    p.v.resize(p.w * p.h / 4);
    for (auto* plane : {&p.y, &p.u, &p.v})
        for (uint8_t& s : *plane)
            s = uint8_t(rng());
    return p;
}

// The larger layer's plane from the base plane.
std::vector<uint8_t> Upsample(const std::vector<uint8_t>& src, uint32_t w, uint32_t h, bool luma)
{
    auto at = [&](int32_t x, int32_t y)
    {
        x = x < 0 ? 0 : x >= int32_t(w) ? int32_t(w) - 1 : x;
        y = y < 0 ? 0 : y >= int32_t(h) ? int32_t(h) - 1 : y;
        return int32_t(src[size_t(y) * w + size_t(x)]);
    };
    // Taps over base samples p-1..p+2 for phases 4 and 12 (luma), p..p+1
    // for chroma.
    auto taps = [&](int32_t phase, int32_t k)
    {
        if (luma)
        {
            static const int32_t e4[4] = {-3, 28, 8, -1}, e12[4] = {-1, 8, 28, -3};
            return (phase == 4 ? e4 : e12)[k];
        }
        return k == 1 ? 16 - phase : k == 2 ? phase : 0;
    };
    const uint32_t W = 2 * w, H = 2 * h;
    std::vector<int32_t> mid(size_t(W) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < W; ++x)
        {
            const int32_t pos = 8 * int32_t(x) - 4, base = pos >> 4, phase = pos & 15;
            int32_t sum = 0;
            for (int32_t k = 0; k < 4; ++k)
                sum += taps(phase, k) * at(base - 1 + k, int32_t(y));
            mid[size_t(y) * W + x] = sum;
        }
    std::vector<uint8_t> out(size_t(W) * H);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x)
        {
            const int32_t pos = 8 * int32_t(y) - 4, base = pos >> 4, phase = pos & 15;
            int64_t sum = 0;
            for (int32_t k = 0; k < 4; ++k)
            {
                int32_t r = base - 1 + k;
                r = r < 0 ? 0 : r >= int32_t(h) ? int32_t(h) - 1 : r;
                sum += int64_t(taps(phase, k)) * mid[size_t(r) * W + x];
            }
            const int64_t v = luma ? (sum + 512) >> 10 : (sum + 128) >> 8;
            out[size_t(y) * W + x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    return out;
}

Planes UpsamplePlanes(const Planes& base)
{
    return {2 * base.w, 2 * base.h, Upsample(base.y, base.w, base.h, true),
            Upsample(base.u, base.w / 2, base.h / 2, false),
            Upsample(base.v, base.w / 2, base.h / 2, false)};
}

Planes Read(const QelImage* image, uint32_t w, uint32_t h)
{
    Planes p{w, h, {}, {}, {}};
    for (uint32_t r = 0; r < h; ++r)
        p.y.insert(p.y.end(), image->y + size_t(r) * image->pitchY,
                   image->y + size_t(r) * image->pitchY + w);
    for (uint32_t r = 0; r < h / 2; ++r)
    {
        p.u.insert(p.u.end(), image->u + size_t(r) * image->pitchC,
                   image->u + size_t(r) * image->pitchC + w / 2);
        p.v.insert(p.v.end(), image->v + size_t(r) * image->pitchC,
                   image->v + size_t(r) * image->pitchC + w / 2);
    }
    return p;
}

bool operator==(const Planes& a, const Planes& b)
{
    return a.w == b.w && a.h == b.h && a.y == b.y && a.u == b.u && a.v == b.v;
}

struct SvcParams
{
    uint32_t decLoopMode = 2;
    uint32_t threads = 1;
    bool pool = true;
    uint32_t upperDeblockingIdc = 1;
    uint32_t interLayerIdc = 0;
    bool constrainedIntraResampling = false;
    // Skipped slices of the upper picture: first macroblock and count.
    std::vector<std::pair<uint32_t, uint32_t>> skipped = {{0, 48}};
    bool quality = false;      // a same-size quality layer instead of a dyadic one
    bool qualityOnTop = false; // a third layer: quality over the dyadic one
    uint32_t extraColumns = 0;
    int16_t rightOffset = 0; // written into the stored subset SPS
    uint8_t levelPrediction = 0;
};

class SvcTest : public DecoderTest
{
  protected:
    void SetUp() override { QelH264DecoderSetSkipJobsQueuedForTesting(true); }
    void TearDown() override
    {
        QelH264DecoderSetSkipJobsQueuedForTesting(true);
        DecoderTest::TearDown();
    }

    void Start(const SvcParams& p)
    {
        params = p;
        Make(p.threads, p.qualityOnTop ? 3 : 2);
        ASSERT_EQ(QelH264DecoderSetNumSLyrsToDecode(&dec, p.qualityOnTop ? 3 : 2, p.decLoopMode),
                  QEL_H264_STATUS_Success);
        QelH264DecoderSetSkipJobsQueuedForTesting(p.pool);
        ASSERT_EQ(Send(Nal(7, 3, SpsRbsp({}))), QEL_H264_STATUS_Success);
        // Constrained intra prediction: what single-loop decoding asks.
        ASSERT_EQ(Send(Nal(8, 3, PpsRbsp({.constrainedIntra = true}))), QEL_H264_STATUS_Success);
        SendSubset();
    }

    // The subset SPS of the upper layer: the base's size for a quality
    // layer, twice that for a dyadic one.
    void SendSubset()
    {
        const SvcParams& p = params;
        const uint32_t scale = p.quality ? 1 : 2, w = scale * kBaseW + p.extraColumns;
        QelInitSps(&subset, 83, 0, false, 16 * w, 16 * scale * kBaseH, w, scale * kBaseH, 1, 30.0);
        subset.inter_layer_deblocking_filter_control_present_flag = 1;
        uint8_t buffer[512];
        QelBitstream bs;
        QelBitstreamConstruct(&bs, buffer, sizeof buffer);
        const uint32_t bits = QelPutSpsRbsp(&bs, &subset);
        ASSERT_GT(bits, 0u);
        ASSERT_EQ(Send(Nal(15, 3, Bytes(buffer, buffer + (bits + 7) / 8))),
                  QEL_H264_STATUS_Success);
        dec.subsetSpsList[0].seq_scaled_ref_layer_right_offset = p.rightOffset;
        dec.subsetSpsList[0].seq_tcoeff_level_prediction_flag = p.levelPrediction;
        subset = dec.subsetSpsList[0];
    }

    // An IDR base picture of I_PCM macroblocks.
    QelH264Status BasePicture(const Planes& base, uint32_t ts)
    {
        Bits b;
        b.ue(0).ue(7).ue(0).u(0, 4).ue(0); // I, IDR, frame_num 0, idr_pic_id 0
        b.u(0, 1).u(0, 1).se(0).ue(0).se(0).se(0);
        for (uint32_t m = 0; m < kBaseW * kBaseH; ++m)
        {
            b.ue(25);
            while (b.size() % 8 != 0)
                b.u(0, 1);
            const uint32_t x0 = 16 * (m % kBaseW), y0 = 16 * (m / kBaseW);
            for (uint32_t r = 0; r < 16; ++r)
                for (uint32_t c = 0; c < 16; ++c)
                    b.u(base.y[(y0 + r) * base.w + x0 + c], 8);
            for (const auto* plane : {&base.u, &base.v})
                for (uint32_t r = 0; r < 8; ++r)
                    for (uint32_t c = 0; c < 8; ++c)
                        b.u((*plane)[(y0 / 2 + r) * (base.w / 2) + x0 / 2 + c], 8);
        }
        return Send(Nal(5, 3, b.trailing().bytes()), true, ts);
    }

    // A skipped EI slice of the IDR upper picture, or an EP slice of the
    // picture frame_num (not 0).
    QelH264Status SkippedSlice(uint32_t first, uint32_t count, uint32_t ts, uint32_t frameNum = 0,
                               bool top = false)
    {
        const bool idr = frameNum == 0;
        const bool quality = params.quality || top;
        Bits b;
        b.ue(first).ue(idr ? 7 : 5).ue(0).u(frameNum, subset.log2_max_frame_num_minus4 + 4u);
        if (idr)
            b.ue(0);
        else if (!quality)
            b.u(0, 1).u(0, 1); // no override, no list modification
        if (!quality)
        {
            b.u(0, 1);
            if (idr)
                b.u(0, 1); // marking
            if (!subset.slice_header_restriction_flag)
                b.u(0, 1); // store_ref_base_pic_flag
        }
        b.se(0).ue(params.upperDeblockingIdc);
        if (params.upperDeblockingIdc != 1)
            b.se(0).se(0);
        if (!quality)
        {
            b.ue(0); // ref_layer_dq_id
            b.ue(params.interLayerIdc);
            if (params.interLayerIdc != 1)
                b.se(0).se(0);
            b.u(params.constrainedIntraResampling, 1);
        }
        b.u(1, 1).ue(count - 1); // slice_skip_flag, num_mbs_in_slice_minus1
        if (subset.adaptive_tcoeff_level_prediction_flag)
            b.u(params.levelPrediction, 1);
        // idr_flag, dependency_id 1 (or quality_id 1), output_flag
        const uint8_t dq = top ? 0x11 : params.quality ? 0x01 : 0x10;
        const Bytes ext{uint8_t(idr ? 0xC0 : 0x80), dq, 0x07};
        return Send(Nal(20, 3, b.trailing().bytes(), ext), true, ts);
    }

    void AccessUnit(const Planes& base, uint32_t ts)
    {
        ASSERT_EQ(BasePicture(base, ts), QEL_H264_STATUS_Success);
        for (const auto& [first, count] : params.skipped)
            ASSERT_EQ(SkippedSlice(first, count, ts), QEL_H264_STATUS_Success) << first;
        for (const auto& [first, count] : params.skipped)
            ASSERT_TRUE(!params.qualityOnTop ||
                        SkippedSlice(first, count, ts, 0, true) == QEL_H264_STATUS_Success)
                << first;
    }

    Planes Output(uint32_t layer)
    {
        QelYuv420Image image{};
        QelYuv420ImageConstructDefault(&image, QelMallocAllocatorGetDefault());
        QelH264DecodedImageInfo info;
        bool more = false;
        Planes p;
        if (QelH264DecoderGetYuv420Image(&dec, layer, &image, &info, &more) ==
            QEL_H264_STATUS_Success)
        {
            const QelImage* recon = dec.sqLyrData[layer]->recon;
            p = Read(recon, dec.sqLyrData[layer]->width, dec.sqLyrData[layer]->height);
        }
        QelYuv420ImageDestruct(&image);
        return p;
    }

    // Every unit given to the decoder, in order (the record is off while
    // several threads send).
    QelH264Status Send(const Bytes& nal, bool drAu = true, uint32_t ts = 0)
    {
        if (record)
            sent.push_back(nal);
        return Decode(nal, drAu, ts);
    }
    // With QEL_SVC_SEED_DIR set, the units sent so far become a seed of the
    // decoder's fuzz target (mode byte: units, two layers, threads).
    void WriteSeed(const std::string& name)
    {
        const char* dir = std::getenv("QEL_SVC_SEED_DIR");
        if (dir == nullptr)
            return;
        std::ofstream out(std::string(dir) + "/svc_" + name + ".bin", std::ios::binary);
        out.put(char(params.threads > 1 ? 6 : 2));
        for (const Bytes& nal : sent)
        {
            out.write("\0\0\0\1", 4);
            out.write(reinterpret_cast<const char*>(nal.data()), std::streamsize(nal.size()));
        }
    }
    void Finish(const std::string& seed = {})
    {
        if (!seed.empty())
            WriteSeed(seed);
        sent.clear();
        QelH264DecoderDestruct(&dec);
        made = false;
    }

    SvcParams params;
    QelH264Sps subset{};
    std::vector<Bytes> sent;
    bool record = true;
};

} // namespace

TEST_F(SvcTest, SkippedSlicesOverAnIntraBaseAreTheDyadicInterpolation)
{
    struct Case
    {
        const char* name;
        SvcParams p;
    };
    const Case cases[] = {
        {"multi loop, pool half", {}},
        {"multi loop, inline halves", {.pool = false}},
        {"single loop", {.decLoopMode = 0}},
        {"four slice threads, deblocked", {.threads = 4, .upperDeblockingIdc = 0}},
        {"inter-layer filter, constrained resampling",
         {.interLayerIdc = 0, .constrainedIntraResampling = true}},
        {"three slices of their own ranges", {.skipped = {{0, 20}, {20, 13}, {33, 15}}}},
        {"one macroblock at a time", {.skipped = {{0, 1}, {1, 47}}}},
        {"quality layer on top", {.qualityOnTop = true}},
        {"quality layer on top, single loop, four threads",
         {.decLoopMode = 0, .threads = 4, .qualityOnTop = true}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Start(c.p);
        const Planes base = RandomBase(11);
        AccessUnit(base, 3000);
        const Planes upper = Output(c.p.qualityOnTop ? 2 : 1);
        EXPECT_TRUE(upper == UpsamplePlanes(base));
        // The base picture (finished with its upper layer) is the PCM
        // samples: nothing filtered it, in place or for the upper layer.
        EXPECT_TRUE(Read(dec.sqLyrData[0]->recon, base.w, base.h) == base);
        Finish();
    }
}

TEST_F(SvcTest, SameSizeLayerCopiesItsReference)
{
    // I_BL macroblocks of a quality layer take the reference macroblock as
    // it is (no upsampling function is installed for same-size layers).
    for (const bool pool : {true, false})
    {
        Start({.pool = pool, .skipped = {{0, 12}}, .quality = true});
        const Planes base = RandomBase(5);
        AccessUnit(base, 3000);
        EXPECT_TRUE(Output(1) == base) << pool;
        EXPECT_EQ(dec.sqLyrData[1]->mbs[7].qpY, 0); // the reference's (I_PCM)
        Finish();
    }
}

TEST_F(SvcTest, RefusedSkippedSlices)
{
    struct Case
    {
        const char* name;
        SvcParams p;
        QelH264Status status; // of the last skipped slice
        const char* log;
    };
    const Case cases[] = {
        // A second slice over decoded macroblocks: the pool's half (rows 4
        // and 5) meets them, the calling thread's does not; the slice fails.
        {"pool half repeats",
         {.skipped = {{40, 8}, {0, 48}}},
         QEL_H264_STATUS_PossibleDuplicateSlice,
         nullptr},
        {"inline half repeats",
         {.pool = false, .skipped = {{40, 8}, {0, 48}}},
         QEL_H264_STATUS_PossibleDuplicateSlice,
         nullptr},
        {"calling thread's half repeats",
         {.skipped = {{8, 8}, {0, 48}}},
         QEL_H264_STATUS_PossibleDuplicateSlice,
         nullptr},
        {"range past the picture",
         {.skipped = {{40, 9}}},
         QEL_H264_STATUS_InvalidSliceHeader,
         nullptr},
        {"margin right of the reference",
         {.extraColumns = 1, .rightOffset = 8},
         QEL_H264_STATUS_UnsupportedSpatialScalability,
         "scaled reference layer margin"},
        {"I_BL with level prediction",
         {.levelPrediction = 1},
         QEL_H264_STATUS_UnsupportedMbMode,
         nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Start(c.p);
        const Planes base = RandomBase(3);
        ASSERT_EQ(BasePicture(base, 3000), QEL_H264_STATUS_Success);
        LogCapture log;
        QelH264Status last = QEL_H264_STATUS_Success;
        for (size_t i = 0; i < c.p.skipped.size(); ++i)
        {
            last = SkippedSlice(c.p.skipped[i].first, c.p.skipped[i].second, 3000);
            ASSERT_TRUE(i + 1 == c.p.skipped.size() || last == QEL_H264_STATUS_Success);
        }
        EXPECT_EQ(last, c.status);
        EXPECT_TRUE(c.log == nullptr || log.Joined().find(c.log) != std::string::npos);
        Finish();
    }
}

TEST_F(SvcTest, SkippedSlicesOverAnInterBaseCopyTheUpperReference)
{
    // The second base picture skips every macroblock (a copy of the first):
    // the upper macroblocks take its zero motion and have no residual to
    // predict, so the second upper picture is the first.
    struct Case
    {
        const char* name;
        SvcParams p;
    };
    const Case cases[] = {
        {"multi loop", {}},
        {"single loop", {.decLoopMode = 0}},
        {"inline halves, four threads", {.threads = 4, .pool = false}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Start(c.p);
        const Planes base = RandomBase(21);
        AccessUnit(base, 3000);
        const Planes first = Output(1);
        ASSERT_EQ(
            Send(Nal(1, 3, SliceRbsp({.sliceType = 5, .idr = false, .mbs = 12, .frameNum = 1})),
                 true, 6000),
            QEL_H264_STATUS_Success);
        ASSERT_EQ(SkippedSlice(0, 48, 6000, 1), QEL_H264_STATUS_Success);
        EXPECT_TRUE(Output(1) == first);
        EXPECT_EQ(dec.sqLyrData[1]->mbs[13].mode, INTER_BL);
        EXPECT_EQ(dec.sqLyrData[1]->mbs[13].base_mode_flag, 1);
        EXPECT_EQ(dec.sqLyrData[1]->mbs[13].residual_prediction_flag, 1);
        Finish();
    }
}

TEST_F(SvcTest, LayerRecordsChangingRoleFreeEachStoreOnce)
{
    // The upper record is built for a spatial layer (with a store of its
    // own) or a quality layer (sharing the base's store); the next IDR
    // access unit gives it the other role. Each store is freed once, by the
    // record that made it, however the NAL headers call the record later.
    struct Case
    {
        const char* name;
        bool qualityFirst;
        bool newSubset; // the second role comes with its parameter set
        QelH264Status status;
    };
    const Case cases[] = {
        {"spatial, then quality with its parameter set", false, true, QEL_H264_STATUS_Success},
        {"quality, then spatial with its parameter set", true, true, QEL_H264_STATUS_Success},
        // The quality layer would refine in place a base picture of a
        // quarter of its size.
        {"spatial, then quality of the spatial size", false, false,
         QEL_H264_STATUS_UnsupportedSpatialScalability},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Start({.skipped = {{0, c.qualityFirst ? 12u : 48u}}, .quality = c.qualityFirst});
        const Planes base = RandomBase(9);
        AccessUnit(base, 3000);
        EXPECT_TRUE(Output(1) == (c.qualityFirst ? base : UpsamplePlanes(base)));
        params.quality = !params.quality;
        params.skipped = {{0, params.quality ? 12u : 48u}};
        if (c.newSubset)
            SendSubset();
        ASSERT_EQ(BasePicture(base, 6000), QEL_H264_STATUS_Success);
        EXPECT_EQ(SkippedSlice(0, params.skipped[0].second, 6000), c.status);
        if (c.status == QEL_H264_STATUS_Success)
        {
            EXPECT_TRUE(Output(1) == (params.quality ? base : UpsamplePlanes(base)));
        }
        // The base goes on from its own store.
        ASSERT_EQ(BasePicture(base, 9000), QEL_H264_STATUS_Success);
        EXPECT_TRUE(Output(0) == base);
        Finish();
    }
}

TEST_F(SvcTest, MissingUpperLayer)
{
    struct Case
    {
        const char* name;
        uint32_t decLoopMode;
        bool secondPicture; // after a whole IDR access unit, a P base picture of
                            // QP 40 (else another IDR) without its upper layer
        uint32_t layer;
        QelH264Status status;
        uint8_t concealed, display;
    };
    const Case cases[] = {
        {"over an IDR base", 2, false, 1, QEL_H264_STATUS_CannotConcealIdr, 0, 0},
        {"lower layer in single loop", 0, false, 0, QEL_H264_STATUS_NoBaseImageForSingleLoop, 0, 0},
        {"concealed from a P base of QP 40", 2, true, 1, QEL_H264_STATUS_Success, 1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Start({.decLoopMode = c.decLoopMode});
        const Planes base = RandomBase(8);
        AccessUnit(base, 3000);
        Output(c.layer);
        if (c.secondPicture)
            ASSERT_EQ(Send(Nal(1, 3,
                               SliceRbsp({.sliceType = 5,
                                          .idr = false,
                                          .qpDelta = 14,
                                          .mbs = 12,
                                          .frameNum = 1})),
                           true, 6000),
                      QEL_H264_STATUS_Success);
        else
            ASSERT_EQ(BasePicture(base, 6000), QEL_H264_STATUS_Success);
        QelYuv420Image image{};
        QelYuv420ImageConstructDefault(&image, QelMallocAllocatorGetDefault());
        QelH264DecodedImageInfo info{};
        bool more = false;
        EXPECT_EQ(QelH264DecoderGetYuv420Image(&dec, c.layer, &image, &info, &more), c.status);
        if (c.status == QEL_H264_STATUS_Success)
        {
            EXPECT_EQ(info.concealed, c.concealed);
            EXPECT_EQ(info.display, c.display);
        }
        QelYuv420ImageDestruct(&image);
        Finish();
    }
}

TEST_F(SvcTest, SkippedSlicesDecodedByConcurrentCalls)
{
    // Three skipped slices of one picture given to Decode on three threads
    // at once: each splits over the pool in turn, and the picture is the
    // one a single call gives.
    for (const bool pool : {true, false})
    {
        Start({.threads = 4, .pool = pool});
        record = false;
        const Planes base = RandomBase(17);
        ASSERT_EQ(BasePicture(base, 3000), QEL_H264_STATUS_Success);
        const std::pair<uint32_t, uint32_t> ranges[] = {{0, 16}, {16, 16}, {32, 16}};
        QelH264Status statuses[3] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i)
            threads.emplace_back(
                [&, i] { statuses[i] = SkippedSlice(ranges[i].first, ranges[i].second, 3000); });
        for (std::thread& t : threads)
            t.join();
        for (const QelH264Status st : statuses)
            EXPECT_EQ(st, QEL_H264_STATUS_Success);
        EXPECT_TRUE(Output(1) == UpsamplePlanes(base)) << pool;
        Finish();
    }
}

// With QEL_SVC_SEED_DIR set, writes the fuzz target's scalable seeds: the
// streams above with a base of flat Intra16x16 macroblocks, small enough for
// the fuzzer's input limit.
TEST_F(SvcTest, WritesFuzzSeeds)
{
    if (std::getenv("QEL_SVC_SEED_DIR") == nullptr)
        GTEST_SKIP() << "QEL_SVC_SEED_DIR not set";
    const std::pair<const char*, SvcParams> seeds[] = {
        {"dyadic", {}},
        {"dyadic_slices_threads", {.threads = 4, .skipped = {{0, 20}, {20, 13}, {33, 15}}}},
        {"quality", {.skipped = {{0, 12}}, .quality = true}},
        {"dyadic_inter_layer_filter", {.interLayerIdc = 0, .constrainedIntraResampling = true}},
    };
    for (const auto& [name, p] : seeds)
    {
        Start(p);
        for (uint32_t frame = 0; frame < 3; ++frame)
        {
            const uint32_t ts = 3000 * (frame + 1);
            ASSERT_EQ(Send(Nal(frame == 0 ? 5 : 1, 3,
                               SliceRbsp({.sliceType = frame == 0 ? 7u : 5u,
                                          .idr = frame == 0,
                                          .mbs = frame == 0 ? 0u : 12u,
                                          .frameNum = frame})),
                           true, ts),
                      QEL_H264_STATUS_Success);
            for (const auto& [first, count] : params.skipped)
                ASSERT_EQ(SkippedSlice(first, count, ts, frame), QEL_H264_STATUS_Success);
            Output(1);
        }
        Finish(name);
    }
}
