// Whole frames through the public encode call: every layer of every row
// decodes (ffmpeg the base layer with its strictest checks, our decoder
// every layer) to the encoder's own reconstruction, the bytes are the same
// run to run, temporal sub-streams decode, the caller's picture is read
// only within its configured size and never written, and the driver's own
// cases (wrong sizes, first frames, key-frame requests, dropped frames,
// padding) behave.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QelH264EncGd.h"
#include "QelH264EncDriven.h"
#include "QelH264EncTraceUtil.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace
{

using qel_enc_test::BaseLayer;
using qel_enc_test::CallerPicture;
using qel_enc_test::CheckDriven;
using qel_enc_test::Driven;
using qel_enc_test::FfmpegMd5s;
using qel_enc_test::OwnDecoderMd5s;
using qel_enc_test::Units;
using qel_enc_test::WriteFile;
using Case = qel_enc_test::DrivenCase;

class DriverStreams : public qel_enc_test::EncoderStreams, public testing::WithParamInterface<Case>
{
  protected:
    // The random source from its start again: a second encoder draws the
    // same idr_pic_id.
    static void Restart()
    {
        QelRandomUninitialize();
        ASSERT_TRUE(QelRandomInitialize());
    }
};

TEST_P(DriverStreams, DecodesAsReconstructedAndRepeats)
{
    const Case& c = GetParam();
    if (c.large && !std::getenv("QEL_FULL_TESTS"))
        GTEST_SKIP() << "large picture: QEL_FULL_TESTS";
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    ASSERT_EQ(d.Run(), QEL_H264_STATUS_Success);
    ASSERT_FALSE(d.frameEnds.empty());
    CheckDriven(c.name, d, c.layers);
    // The same bytes again from a fresh encoder (the fixture's random
    // source starts over).
    Restart();
    Driven again(c);
    ASSERT_EQ(again.Run(), QEL_H264_STATUS_Success);
    EXPECT_TRUE(again.stream == d.stream) << "the stream differs run to run";
}

const Case kCases[] = {
    {"one_layer_t0_cavlc", 352, 288, 4},
    {"cropped_350x288_t3", 350, 288, 5, 1, 3},
    {"two_layers_t2_cabac_2threads", 352, 288, 5, 2, 2, true, 2},
    {"two_layers_t4_4threads_keyframe", 352, 288, 6, 2, 4, false, 4, false, false, 3},
    {"three_layers_t1_gd", 352, 288, 3, 3, 1, true, 1, false, true},
    {"sharing_t4_aged", 352, 288, 5, 1, 4, false, 2, true, false, 0, 20000000},
    {"odd_33x17_t3_2threads", 33, 17, 4, 1, 3, true, 2},
    {"three_layers_1280x720_t4", 1280, 720, 2, 3, 4, true, 2, false, false, 0, 0, 38},
    {"one_layer_1366x768_t0", 1366, 768, 2, 1, 0, false, 4},
    {"two_layers_t4_hme", 352, 288, 5, 2, 4, false, 1, false, false, 0, 0, 30, 2},
    {"slices300_t3", 352, 288, 3, 1, 3, true, 2, false, false, 0, 0, 26, 1, 300},
    // Coded 128 rows high (twice the lower layer's 64) for 100 shown: the
    // last macroblock row lies wholly below the picture.
    {"two_layers_160x100_rows_below", 160, 100, 4, 2, 0, false, 1, false, false, 0, 0, 32},
    // 900 macroblocks, the least that takes the 8x8 transform: chosen by
    // coefficient energy, and by cost in the upper layer of two.
    {"transform8x8_480x480_energy",
     480,
     480,
     3,
     1,
     2,
     false,
     2,
     false,
     false,
     0,
     0,
     30,
     1,
     0,
     false,
     1,
     {2}},
    {"transform8x8_two_layers_cost_cabac",
     480,
     480,
     3,
     2,
     3,
     true,
     3,
     false,
     false,
     0,
     0,
     30,
     1,
     0,
     false,
     1,
     {0, 3}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DriverStreams, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info)
                         { return std::string(info.param.name); });

// ---- temporal sub-streams --------------------------------------------------------------------

// Dropping every unit above temporal_id t (the base layer's slices go with
// their prefix units) leaves a stream both decoders take, each picture equal
// to the same picture of the whole stream.
TEST_F(DriverStreams, TemporalSubStreamsDecode)
{
    const Case c{"substreams_t4", 352, 288, 9, 2, 4, false, 2};
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    ASSERT_EQ(d.Run(), QEL_H264_STATUS_Success);
    std::vector<std::vector<std::string>> full(2);
    for (uint32_t k = 0; k < 2; ++k)
        full[k] = OwnDecoderMd5s(d.stream, d.frameEnds, 2, k);
    ASSERT_EQ(full[1], d.recMd5[1]);
    for (uint32_t t = 0; t <= 3; ++t)
    {
        const qel_enc_test::SubStream sub = qel_enc_test::TemporalSubStream(d, t);
        const std::vector<uint8_t>& kept = sub.stream;
        const std::vector<size_t>& ends = sub.ends;
        const std::vector<size_t>& frames = sub.frames;
        const std::string path =
            std::string(QEL_TEST_BINARY_DIR) + "/drv-substream-t" + std::to_string(t);
        WriteFile(path + ".base.264", BaseLayer(kept));
        std::vector<std::string> base;
        for (size_t f : frames)
            base.push_back(d.recMd5[0][f]);
        EXPECT_EQ(FfmpegMd5s(path + ".base.264"), base) << "t " << t;
        for (uint32_t k = 0; k < 2; ++k)
        {
            std::vector<std::string> expected;
            for (size_t f : frames)
                expected.push_back(full[k][f]);
            EXPECT_EQ(OwnDecoderMd5s(kept, ends, 2, k), expected) << "t " << t << " layer " << k;
        }
    }
}

// ---- the driver's cases ----------------------------------------------------------------------

// A transform selection changed after the parameter sets were written
// (without the 8x8 transform): the macroblocks keep to what those sets
// allow, so the stream still decodes as reconstructed.
TEST_F(DriverStreams, TransformKeepsToTheParameterSets)
{
    const Case c{"transform_after", 480, 480, 2, 1, 2, false, 2};
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    d.Enc()->sLyrCfg[0].transformSelection = 3;
    ASSERT_EQ(d.Run(), QEL_H264_STATUS_Success);
    CheckDriven(c.name, d, 1);
}

// The parameter sets of every layer as the public getters give them.
std::vector<std::vector<uint8_t>> FetchParameterSets(QelH264Encoder* e)
{
    std::vector<std::vector<uint8_t>> units;
    QelDataBuffer b[QEL_H264_MAX_PPS_PER_SLYR];
    for (QelDataBuffer& one : b)
        QelDataBufferConstruct(&one, 1024, QelMallocAllocatorGetDefault());
    const auto take = [&](const QelDataBuffer& one)
    {
        const uint8_t* d = QelDataBufferGetDataConst(&one);
        units.emplace_back(d, d + QelDataBufferGetLength(&one));
    };
    for (uint32_t k = 0; k < e->numSQLyrs; ++k)
    {
        EXPECT_EQ(QelH264EncoderGetSeqParamSet(e, k, &b[0]), QEL_H264_STATUS_Success);
        take(b[0]);
        uint32_t n = 0;
        EXPECT_EQ(QelH264EncoderGetPicParamSets(e, k, b, &n), QEL_H264_STATUS_Success);
        for (uint32_t p = 0; p < n; ++p)
            take(b[p]);
    }
    for (QelDataBuffer& one : b)
        QelDataBufferDestruct(&one);
    return units;
}

// What one PPS id says never changes: the sets fetched before and after
// the first picture are the same bytes, and a stream that carries only the
// first ones decodes to the reconstruction while the sets are fetched again
// between its pictures. The 8x8 transform is announced exactly where the
// driver codes it: on the top layer from 900 macroblocks on.
TEST_F(DriverStreams, ParameterSetsFetchedLaterAreTheFirstOnes)
{
    struct Row
    {
        const char* name;
        uint32_t width, height, layers;
        bool cabac;
        uint32_t selection; // the top layer's
        bool announced;
    };
    const Row rows[] = {
        {"sets_cif_t8x8_1", 352, 288, 1, false, 1, false}, // 396 macroblocks
        {"sets_two_layers_t8x8_3", 352, 288, 2, true, 3, false},
        {"sets_480x480_t8x8_2", 480, 480, 1, false, 2, true}, // 900
        {"sets_480x480_none", 480, 480, 1, true, 0, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Restart();
        Case c{row.name, row.width, row.height, 3, row.layers, 2, row.cabac, 2};
        c.transform[row.layers - 1] = row.selection;
        Driven d(c);
        ASSERT_TRUE(d.Ok());
        QelH264Encoder* e = d.Enc();
        const auto first = FetchParameterSets(e);
        CallerPicture picture(c.width, c.height);
        const uint32_t none[3] = {0, 0, 0};
        for (uint32_t f = 0; f < c.frames; ++f)
        {
            picture.Fill(f, c.seed);
            ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success);
            EXPECT_EQ(FetchParameterSets(e), first) << "after picture " << f;
        }
        CheckDriven(c.name, d, c.layers);
        if (row.layers == 1)
        {
            // ffmpeg's reading of the PPS (once as extradata, once in the
            // stream): the flag is written only when set.
            const std::string path = std::string(QEL_TEST_BINARY_DIR) + "/drv-" + row.name + ".264";
            long flags = 0, set = 0;
            for (const auto& [name, value] : qel_enc_test::TraceHeaders(path))
                if (name == "transform_8x8_mode_flag")
                {
                    ++flags;
                    set += value;
                }
            EXPECT_EQ(flags != 0, row.announced);
            EXPECT_EQ(set, row.announced ? flags : 0);
        }
    }
}

TEST_F(DriverStreams, SmallerPictureRefusedLargerCodedFromItsCorner)
{
    const Case c{"sizes", 64, 48, 1};
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    const uint32_t none[3] = {0, 0, 0};
    qeltest::LogCapture log("QelH264EncoderSts", {QEL_LOG_LEVEL_WARNING});
    for (const auto& [w, h] : {std::pair{63u, 48u}, std::pair{64u, 47u}})
    {
        CallerPicture small(w, h);
        EXPECT_EQ(d.Encode(small, none, 0), QEL_H264_STATUS_ResolutionMismatch);
    }
    EXPECT_EQ(log.Count("Encoder not configured to encode the input resolution (63 x 48), "
                        "configured to encode 64 x 48"),
              1u);
    EXPECT_EQ(log.Count("(64 x 47)"), 1u);
    EXPECT_EQ(d.Callbacks(), 0u);
    EXPECT_EQ(QelH264EncoderEncodeFromYuv420Image(nullptr, none, nullptr, nullptr, nullptr, nullptr,
                                                  0, nullptr, 0),
              QEL_H264_STATUS_InvalidCodec);
    // A larger picture codes its top-left 64x48: the same reconstruction as
    // that part alone.
    CallerPicture large(80, 64), exact(64, 48);
    large.Fill(0, 1);
    for (int p = 0; p < 3; ++p)
        for (uint32_t y = 0; y < exact.Rows(p); ++y)
            memcpy(exact.Row(p, y), large.Row(p, y), exact.Cols(p));
    ASSERT_EQ(d.Encode(large, none, 0), QEL_H264_STATUS_Success);
    Restart();
    Driven other(c);
    ASSERT_EQ(other.Encode(exact, none, 0), QEL_H264_STATUS_Success);
    EXPECT_EQ(d.recMd5[0], other.recMd5[0]);
}

// The first call makes every layer an IDR picture with the same
// idr_pic_id: the random start (0 from the fixture's source) + 1, or 0 in
// 1-bit mode; a later request for spatial layer 0 alone makes only the
// base layer intra.
TEST_F(DriverStreams, FirstCallIdrEverywhereThenBaseKeyFrameAlone)
{
    for (const bool oneBit : {false, true})
    {
        Restart();
        const Case c{"idr", 352, 288, 1, 3, 0};
        Driven d(c);
        ASSERT_TRUE(d.Ok());
        QelH264Encoder* e = d.Enc();
        e->cfg.idrPicId1BitPrec = oneBit;
        if (oneBit)
            for (uint32_t k = 0; k < 3; ++k)
                e->sqLyrData[k]->idrPicId = 1;
        CallerPicture picture(352, 288);
        picture.Fill(0, 1);
        const uint32_t none[3] = {0, 0, 0};
        ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success);
        const uint16_t id = QelH264EncoderCurrentSliceGetEffectiveIdrPicId(e, 0);
        EXPECT_EQ(id, oneBit ? 0 : (e->sqLyrData[1]->idrPicId));
        for (uint32_t k = 0; k < 3; ++k)
        {
            const QelH264EncSLyrData* l = e->sqLyrData[k];
            EXPECT_TRUE(QelH264EncoderCurrentSliceIsI(e, k)) << k;
            EXPECT_EQ(QelH264EncoderCurrentSliceGetTemporalId(e, k), 0u) << k;
            EXPECT_EQ(l->nalUnitType, k == 0 ? 5 : 20) << k;
            EXPECT_EQ(l->sliceList[0].core.slice_type, k == 0 ? 2 : 12) << k;
            EXPECT_EQ(QelH264EncoderCurrentSliceGetEffectiveIdrPicId(e, k), id) << k;
            EXPECT_EQ(QelH264EncoderCurrentSliceGetDependencyId(e, k), k);
        }
        picture.Fill(1, 1);
        ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success);
        const uint32_t baseOnly[3] = {3, 0, 0};
        picture.Fill(2, 1);
        ASSERT_EQ(d.Encode(picture, baseOnly, 0), QEL_H264_STATUS_Success);
        EXPECT_TRUE(QelH264EncoderCurrentSliceIsI(e, 0));
        EXPECT_FALSE(QelH264EncoderCurrentSliceIsI(e, 1));
        EXPECT_FALSE(QelH264EncoderCurrentSliceIsI(e, 2));
    }
}

// Temporal mode 4 above 10 frames per second: after the IDR picture the
// indices 3, 2, 3, then a forced TL0 frame (type 1) with index 0; the NAL
// units carry 3, 2, 3, 0.
TEST_F(DriverStreams, ModeFourIndicesThenForcedTl0)
{
    const Case c{"mode4", 176, 144, 1, 1, 4};
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    QelH264Encoder* e = d.Enc();
    CallerPicture picture(176, 144);
    const uint32_t none[3] = {0, 0, 0};
    std::vector<uint32_t> indices, written, types;
    for (uint32_t f = 0; f < 5; ++f)
    {
        picture.Fill(f, 1);
        ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success);
        indices.push_back(QelH264EncoderCurrentSliceGetTemporalId(e, 0));
        written.push_back(e->sqLyrData[0]->nalTemporalId);
        types.push_back(uint32_t(e->sqLyrData[0]->frameType));
    }
    EXPECT_EQ(indices, (std::vector<uint32_t>{0, 3, 2, 3, 0}));
    EXPECT_EQ(written, (std::vector<uint32_t>{0, 3, 2, 3, 0}));
    EXPECT_EQ(types, (std::vector<uint32_t>{3, 0, 0, 0, 1}));
}

// Padding to the macroblock grid, in the encoder's copy: 350 columns gain
// two copies of the last sample (chroma one), 720 rows of three layers
// gain 48 rows of 128; a width that fills its macroblocks has no copy.
TEST_F(DriverStreams, EdgePaddingValues)
{
    struct Pad
    {
        uint32_t w, h, layers;
    };
    for (const Pad& p : {Pad{350, 288, 1}, Pad{336, 100, 1}, Pad{1280, 720, 3}})
    {
        Restart();
        const Case c{"pad", p.w, p.h, 1, p.layers};
        Driven d(c);
        ASSERT_TRUE(d.Ok());
        QelH264Encoder* e = d.Enc();
        CallerPicture picture(p.w, p.h);
        picture.Fill(0, 3);
        const uint32_t none[3] = {0, 0, 0};
        ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success);
        const uint32_t mw = 16u * e->cfg.widthInMbs, mh = 16u * e->cfg.heightInMbs;
        if (p.w == mw && p.h == mh)
        {
            EXPECT_EQ(e->edgeImage, nullptr);
            continue;
        }
        ASSERT_NE(e->edgeImage, nullptr);
        const QelImage* edge = e->edgeImage;
        for (int q = 0; q < 3; ++q)
        {
            const uint32_t s = q ? 1 : 0, w = p.w >> s, h = p.h >> s;
            const uint8_t* base = q == 0 ? edge->y : q == 1 ? edge->u : edge->v;
            const size_t pitch = q ? edge->pitchC : edge->pitchY;
            for (uint32_t y = 0; y < (mh >> s); ++y)
                for (uint32_t x = (y < h ? w : 0); x < (mw >> s); ++x)
                {
                    const uint8_t want = y >= h ? (mh - p.h >= 8 ? 128 : base[(y - 1) * pitch + x])
                                         : mw - p.w >= 8 ? 128
                                                         : picture.Row(q, y)[w - 1];
                    ASSERT_EQ(base[y * pitch + x], want) << q << " " << x << "," << y;
                }
        }
    }
}

// A frame graceful degradation drops: status 0, no callback, reported as
// skipped, nothing added to the stream.
TEST_F(DriverStreams, GdDropWithoutCallbacks)
{
    const Case c{"gddrop", 176, 144, 1, 1, 0, false, 1, false, true};
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    QelH264Encoder* e = d.Enc();
    CallerPicture picture(176, 144);
    picture.Fill(0, 1);
    const uint32_t none[3] = {0, 0, 0};
    ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success);
    EXPECT_FALSE(QelH264EncoderIsFrameSkipped(e));
    const size_t bytes = d.stream.size();
    // One frame coded, the next skipped.
    e->gd->curTL = 1;
    e->gd->prevTL = 1;
    picture.Fill(1, 1);
    ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success);
    EXPECT_TRUE(QelH264EncoderIsFrameSkipped(e));
    EXPECT_EQ(d.Callbacks(), 0u);
    EXPECT_EQ(d.stream.size(), bytes);
}

// The first frame has nothing to filter against: the top layer codes the
// caller's picture as it is.
TEST_F(DriverStreams, FirstFrameCopiedUnfiltered)
{
    const Case c{"firstcopy", 352, 288, 1};
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    QelH264Encoder* e = d.Enc();
    CallerPicture picture(352, 288);
    picture.Fill(0, 5);
    const uint32_t none[3] = {0, 0, 0};
    ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success);
    const QelImage* in = e->sqLyrData[0]->input;
    for (uint32_t y = 0; y < 288; ++y)
        ASSERT_EQ(memcmp(in->y + y * in->pitchY, picture.Row(0, y), 352), 0) << y;
    for (uint32_t y = 0; y < 144; ++y)
        ASSERT_EQ(memcmp(in->u + y * in->pitchC, picture.Row(1, y), 176), 0) << y;
}

// Efficient enhancement-layer coding switched on between frames degrades
// the top layer: its temporal-id-3 pictures go without the half-sample
// planes of their position-2 references. With the layer below at QP 41 such
// a picture would be coded anyway; it is concealed instead, and the stream
// decodes as reconstructed.
TEST_F(DriverStreams, DegradedTopLayerNotCodedAgainstMissingPlanes)
{
    const Case c{"efficient", 299, 83, 10, 3, 3, false, 6, false, false, 0, 0, 41, 0, 1012};
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    CallerPicture picture(c.width, c.height);
    const uint32_t none[3] = {0, 0, 0};
    for (uint32_t f = 0; f < c.frames; ++f)
    {
        if (f == 3)
        {
            ASSERT_EQ(QelH264EncoderSetEfficientEnhLyrCoding(d.Enc(), 1), QEL_H264_STATUS_Success);
        }
        picture.Fill(f, 14);
        ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success);
    }
    CheckDriven(c.name, d, 3);
}

// Three layers decoded in multiple loops (no constrained intra
// prediction) on three threads: the lower layers' temporal-id-3 pictures
// are kept filtered, their slice boundaries between the threads' regions
// too, and decode as reconstructed.
TEST_F(DriverStreams, MultiLoopLayersFilteredAcrossRegions)
{
    Case c{"multiloop", 236, 148, 6, 3, 3, false, 3, false, false, 0, 0, 23, 0};
    c.configure = [](QelH264EncCfg* cfg, QelH264EncSLyrCfg*, uint32_t) { cfg->decLoopMode = 2; };
    Driven d(c);
    ASSERT_TRUE(d.Ok());
    ASSERT_EQ(d.Run(), QEL_H264_STATUS_Success);
    CheckDriven(c.name, d, 3);
}

// ---- randomised sweep ------------------------------------------------------------------------

// Seeded random configurations (sizes, layers, temporal modes, threads,
// coders, search, intra, transform and slice settings, GD, window sharing,
// key frames, ages): every stream decodes to the reconstruction. A bounded
// set here; QEL_FULL_TESTS with QEL_SWEEP_SEED and QEL_SWEEP_SECONDS for
// the long run (at least 40 cases).
// The run's bounds from the environment: QEL_SWEEP_SEED, and with
// QEL_FULL_TESTS QEL_SWEEP_SECONDS; QEL_SWEEP_FIRST, the case to start
// checking at (the earlier ones are drawn and passed over), to repeat one
// failure; QEL_SWEEP_ONLY, a comma-separated list of the cases to run, the
// others passed over, to find which earlier case a failure needs.
struct SweepBounds
{
    bool full = std::getenv("QEL_FULL_TESTS") != nullptr;
    uint32_t seed = 2026;
    double seconds = 0;
    uint32_t minimum = full ? 40 : 6;
    uint32_t first = 0;
    std::vector<uint32_t> only;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    SweepBounds()
    {
        if (const char* text = std::getenv("QEL_SWEEP_SEED"))
            seed = uint32_t(std::strtoul(text, nullptr, 10));
        if (const char* text = std::getenv("QEL_SWEEP_SECONDS"); text && full)
            seconds = std::strtod(text, nullptr);
        if (const char* text = std::getenv("QEL_SWEEP_FIRST"))
            first = uint32_t(std::strtoul(text, nullptr, 10));
        if (const char* text = std::getenv("QEL_SWEEP_ONLY"))
            for (char* end = nullptr; *text; text = *end ? end + 1 : end)
                only.push_back(uint32_t(std::strtoul(text, &end, 10)));
    }
    // Whether case i is the first past the run.
    bool Done(uint32_t i) const
    {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return only.empty() ? i >= minimum && elapsed >= seconds
                            : i > *std::max_element(only.begin(), only.end());
    }
    // Whether case i, drawn, is passed over.
    bool Skipped(uint32_t i) const
    {
        return i < first || (!only.empty() && std::find(only.begin(), only.end(), i) == only.end());
    }
};

// Seeded random configurations (sizes, layers, temporal modes, threads,
// coders, search, intra, transform and slice settings, GD, window sharing,
// key frames, ages): every stream decodes to the reconstruction. A bounded
// set here; QEL_FULL_TESTS with QEL_SWEEP_SEED and QEL_SWEEP_SECONDS for
// the long run (at least 40 cases).
TEST_F(DriverStreams, RandomisedSweep)
{
    const SweepBounds run;
    const bool full = run.full;
    const uint32_t seed = run.seed;
    std::mt19937 rng(seed);
    const auto pick = [&](uint32_t lo, uint32_t hi)
    { return uint32_t(lo + rng() % (hi - lo + 1)); };
    uint32_t checked = 0;
    for (uint32_t i = 0; !run.Done(i); ++i)
    {
        Restart();
        Case c{"sweep", 0, 0, 0};
        c.layers = pick(1, 3);
        const uint32_t maxSide = full && pick(0, 3) == 0 ? 1920 : 400;
        c.width = pick(16u << (c.layers - 1), maxSide);
        c.height = pick(16u << (c.layers - 1), maxSide * 9 / 16 + 16);
        c.frames = pick(2, full ? 8 : 4);
        c.tMode = pick(0, 4);
        c.threads = pick(1, 8);
        c.cabac = pick(0, 1);
        c.sharing = pick(0, 4) == 0;
        c.gd = pick(0, 1);
        c.keyFrameAt = pick(0, 3) == 0 ? pick(1, c.frames) : 0;
        c.ageNs = pick(0, 1) ? int64_t(pick(0, 30)) * 1000000 : 0;
        c.qp = pick(18, 44);
        c.meMethod = pick(0, 2);
        c.maxSliceSize = pick(0, 1) ? pick(100, 1500) : 0;
        c.seed = i;
        // Drawn here, applied to the encoder's copies below (the transform
        // selection goes into the parameter sets, so before construction).
        std::vector<uint32_t> tPicks;
        for (uint32_t k = 0; k < c.layers; ++k)
            for (uint32_t t = 0; t < QEL_H264_ENC_MAX_TLYRS; ++t)
                tPicks.insert(tPicks.end(), {pick(0, 4), pick(0, 2), pick(0, 2), pick(0, 1)});
        for (uint32_t k = 0; k < c.layers; ++k)
            c.transform[k] = pick(0, 3);
        char what[256];
        snprintf(what, sizeof what,
                 "seed %u case %u: %ux%u layers %u tmode %u threads %u cabac %d sharing %d gd %d "
                 "key %u age %lld qp %u me %u slice %u transform %u",
                 seed, i, c.width, c.height, c.layers, c.tMode, c.threads, c.cabac, c.sharing, c.gd,
                 c.keyFrameAt, static_cast<long long>(c.ageNs), c.qp, c.meMethod, c.maxSliceSize,
                 c.transform[c.layers - 1]);
        SCOPED_TRACE(what);
        Driven d(c);
        ASSERT_TRUE(d.Ok());
        QelH264Encoder* e = d.Enc();
        const uint32_t* next = tPicks.data();
        for (uint32_t k = 0; k < e->numSLyrs; ++k)
            for (QelH264EncTLyrCfg& t : e->sLyrCfg[k].tLyrCfg)
            {
                t.iSkipMode = *next++;
                t.iCodingMode = *next++;
                t.meCfg.basic.accuracyMode = *next++;
                t.meCfg.basic.nonSqrBlkMode = *next++;
            }
        e->cfg.dynamicRangeBase128SlopeY = pick(0, 3) == 0 ? uint8_t(pick(100, 160)) : 0;
        if (run.Skipped(i))
            continue;
        ++checked;
        ASSERT_EQ(d.Run(), QEL_H264_STATUS_Success);
        if (d.frameEnds.empty())
            continue;
        CheckDriven("sweep-" + std::to_string(seed), d, e->numSQLyrs);
        if (HasFailure())
            break;
    }
    printf("sweep seed %u: %u cases run\n", seed, checked);
}

// ---- runtime control between frames ----------------------------------------------------------

// One drawn change of a running encoder between two frames.
class ControlDraw
{
  public:
    ControlDraw(Driven& d, std::mt19937& rng) : d_(d), rng_(rng) {}

    uint32_t Pick(uint32_t lo, uint32_t hi) { return uint32_t(lo + rng_() % (hi - lo + 1)); }

    // Applies one drawn change, checking its status; what it was in `what`.
    void Apply(std::string* what)
    {
        QelH264Encoder* e = d_.Enc();
        // Layer indices one past the valid ones now and then: refused.
        const uint32_t s = Pick(0, QEL_H264_ENC_MAX_SLYRS), t = Pick(0, QEL_H264_ENC_MAX_TLYRS);
        const QelH264Status layerStatus =
            s >= QEL_H264_ENC_MAX_SLYRS   ? QEL_H264_STATUS_InvalidSpatialLayer
            : t >= QEL_H264_ENC_MAX_TLYRS ? QEL_H264_STATUS_InvalidTemporalLayer
                                          : QEL_H264_STATUS_Success;
        const uint32_t op = Pick(0, 27);
        *what +=
            " op" + std::to_string(op) + "(" + std::to_string(s) + "," + std::to_string(t) + ")";
        switch (op)
        {
        case 0:
        {
            const uint32_t lo = Pick(10, 40), hi = Pick(lo, 51);
            // Refused above the layer's QP limit.
            const QelH264Status want = s >= QEL_H264_ENC_MAX_SLYRS
                                           ? QEL_H264_STATUS_InvalidSpatialLayer
                                       : hi > e->sLyrCfg[s].qLyrCfg[0].rateController.qpLimit
                                           ? QEL_H264_STATUS_InvalidValue
                                           : QEL_H264_STATUS_Success;
            EXPECT_EQ(QelH264EncoderSetQp(e, s, 0, lo, hi), want);
            break;
        }
        case 1:
        {
            const uint32_t kbps = Pick(0, 3) == 0 ? 0 : Pick(30, 4000);
            EXPECT_EQ(QelH264EncoderSetRate(e, kbps),
                      kbps ? QEL_H264_STATUS_Success : QEL_H264_STATUS_InvalidValue);
            break;
        }
        case 2:
        {
            const uint32_t fps = Pick(0, 130);
            EXPECT_EQ(QelH264EncoderSetFps(e, fps),
                      fps ? QEL_H264_STATUS_Success : QEL_H264_STATUS_InvalidValue);
            break;
        }
        case 3:
        {
            const uint32_t kbps = Pick(0, 2000);
            const QelH264Status want = s >= QEL_H264_ENC_MAX_SLYRS
                                           ? QEL_H264_STATUS_InvalidSpatialLayer
                                       : kbps == 0 ? QEL_H264_STATUS_InvalidValue
                                                   : QEL_H264_STATUS_Success;
            EXPECT_EQ(QelH264EncoderSetSQLyrRate(e, uint8_t(s), 0, kbps), want);
            break;
        }
        case 4:
            EXPECT_EQ(QelH264EncoderMeCfgSetAccuracyMode(e, s, t, Pick(0, 2)), layerStatus);
            EXPECT_EQ(QelH264EncoderMeCfgSetNonSqrBlkMode(e, s, t, Pick(0, 1)), layerStatus);
            break;
        case 5:
            EXPECT_EQ(QelH264EncoderMeCfgSetSearchRange(e, s, t, Pick(1, 64), Pick(1, 64)),
                      layerStatus);
            EXPECT_EQ(QelH264EncoderMeCfgSet4x4(e, s, t, Pick(0, 1)), layerStatus);
            break;
        case 6:
            EXPECT_EQ(QelH264EncoderMeCfgSetMethod(e, s, t, Pick(0, 2)), layerStatus);
            EXPECT_EQ(QelH264EncoderMeCfgSetEarlyExitOn(e, s, t, Pick(0, 1)), layerStatus);
            EXPECT_EQ(QelH264EncoderMeCfgSetEarlySkipOn(e, s, t, Pick(0, 1)), layerStatus);
            break;
        case 7:
            EXPECT_EQ(QelH264EncoderMeCfgSetIsSearchBackgroundOn(e, s, t, Pick(0, 1)), layerStatus);
            EXPECT_EQ(QelH264EncoderMeCfgSetCoefficientZeroingOn(e, s, t, Pick(0, 1)), layerStatus);
            break;
        case 8:
            EXPECT_EQ(QelH264EncoderSetISkipMode(e, s, t, Pick(0, 4)), layerStatus);
            EXPECT_EQ(QelH264EncoderSetICodingMode(e, s, t, Pick(0, 2)), layerStatus);
            EXPECT_EQ(QelH264EncoderSetQpDelta(e, s, t, int32_t(Pick(0, 6)) - 3), layerStatus);
            break;
        case 9:
        {
            const uint32_t level = Pick(0, 4);
            EXPECT_EQ(QelH264EncoderSetGdLowestTemporalLevel(e, level),
                      level <= 3 ? QEL_H264_STATUS_Success : QEL_H264_STATUS_InvalidValue);
            EXPECT_EQ(QelH264EncoderSetGdOn(e, Pick(0, 1)), QEL_H264_STATUS_Success);
            break;
        }
        case 10:
            QelH264EncoderSetGdDropOneLevelQpThresh_(e, Pick(0, 4), Pick(20, 51));
            QelH264EncoderSetGdDropTwoLevelsQpThresh_(e, Pick(0, 4), Pick(20, 51));
            QelH264EncoderSetGdQpLowerThresh_(e, Pick(0, 4), Pick(10, 45));
            break;
        case 11:
            EXPECT_EQ(QelH264EncoderTFilterSetOn(e, Pick(0, 1)), QEL_H264_STATUS_Success);
            EXPECT_EQ(QelH264EncoderTFilterSetThresh(
                          e, uint16_t(Pick(0, 2000)), uint16_t(Pick(0, 2000)), uint8_t(Pick(0, 10)),
                          uint8_t(Pick(0, 10)), uint8_t(Pick(0, 10)), uint8_t(Pick(0, 10))),
                      QEL_H264_STATUS_Success);
            break;
        case 12:
            EXPECT_EQ(QelH264EncoderSetBkgRefreshMinQp(e, Pick(10, 51)), QEL_H264_STATUS_Success);
            EXPECT_EQ(QelH264EncoderSetBkgRefreshQpStep(e, Pick(0, 8)), QEL_H264_STATUS_Success);
            break;
        case 13:
            EXPECT_EQ(QelH264EncoderSetMultiRefFrames(e, Pick(0, 1)), QEL_H264_STATUS_Success);
            EXPECT_EQ(QelH264EncoderSetAgeBasedEncodingMode(e, Pick(0, 2)),
                      QEL_H264_STATUS_Success);
            break;
        case 14:
            EXPECT_EQ(QelH264EncoderSetIMbWalkRefresh(e, Pick(0, 1)), QEL_H264_STATUS_Success);
            if (Pick(0, 1))
            {
                EXPECT_EQ(QelH264EncoderSetIMbWalkRefreshPeriod(e, Pick(0, 200)),
                          QEL_H264_STATUS_Success);
            }
            break;
        case 15:
            EXPECT_EQ(QelH264EncoderSetEfficientEnhLyrCoding(e, Pick(0, 1)),
                      QEL_H264_STATUS_Success);
            break;
        case 16:
        {
            const uint32_t sq = Pick(0, QEL_H264_ENC_MAX_SQLYRS);
            EXPECT_EQ(QelH264EncoderSetPacketOverhead(e, sq, t, Pick(0, 800)),
                      sq >= QEL_H264_ENC_MAX_SQLYRS ? QEL_H264_STATUS_InvalidSpatialLayer
                      : t >= QEL_H264_ENC_MAX_TLYRS ? QEL_H264_STATUS_InvalidTemporalLayer
                                                    : QEL_H264_STATUS_Success);
            break;
        }
        case 17:
        case 18:
        {
            const uint32_t profile = Pick(0, 6);
            *what += "p" + std::to_string(profile);
            EXPECT_EQ(QelH264EncoderSetCpuProfile(e, 0, profile, nullptr),
                      profile < 4 ? QEL_H264_STATUS_Success : QEL_H264_STATUS_GeneralError);
            break;
        }
        case 19:
        case 20:
        {
            // A level of 3 is refused.
            const QelOperatingMode mode{Pick(0, 2), Pick(0, 2), Pick(0, 3) == 0 ? 3 : Pick(0, 2)};
            *what += "m" + std::to_string(mode.complexity) + std::to_string(mode.bitrate) +
                     std::to_string(mode.scalability);
            EXPECT_EQ(QelH264EncoderSetOperatingMode(e, &mode), mode.scalability <= 2);
            break;
        }
        case 21:
        case 22:
            InPlace(what);
            break;
        case 23:
        case 24:
        case 25:
            Rebuilt(what);
            break;
        case 26:
            Refused(what);
            break;
        default:
            keyFrame = Pick(1, 3);
            break;
        }
    }

    uint32_t keyFrame = 0; // the next frame's request for every layer

  private:
    // The running configuration, to change and give back.
    struct Copy
    {
        QelH264EncCfg cfg{};
        std::vector<QelH264EncSLyrCfg> layers;
        std::vector<const QelH264EncSLyrCfg*> list;

        explicit Copy(QelH264Encoder* e)
        {
            EXPECT_EQ(QelH264EncoderGetEncCfg(e, &cfg), QEL_H264_STATUS_Success);
            layers.resize(QEL_H264_ENC_MAX_SLYRS);
            EXPECT_EQ(QelH264EncoderGetEncSLyrCfgs(e, layers.data()), QEL_H264_STATUS_Success);
            layers.resize(e->numSLyrs);
        }
        ~Copy()
        {
            for (QelH264EncSLyrCfg& l : layers)
                QelH264EncSLyrCfgDestruct(&l);
            QelH264EncCfgDestruct(&cfg);
        }
        Copy(const Copy&) = delete;
        Copy& operator=(const Copy&) = delete;
        const QelH264EncSLyrCfg* const* List()
        {
            list.clear();
            for (const QelH264EncSLyrCfg& l : layers)
                list.push_back(&l);
            list.push_back(nullptr);
            return list.data();
        }
        void Resize(size_t n)
        {
            while (layers.size() > n)
            {
                QelH264EncSLyrCfgDestruct(&layers.back());
                layers.pop_back();
            }
            layers.reserve(n);
            while (layers.size() < n)
            {
                QelH264EncSLyrCfg l;
                QelH264EncSLyrCfgConstructCopy(&l, &layers.back());
                layers.push_back(l);
            }
        }
    };

    // Rate control, intra, search and transform settings: kept in place,
    // no IDR.
    void InPlace(std::string* what)
    {
        QelH264Encoder* e = d_.Enc();
        Copy c(e);
        for (QelH264EncSLyrCfg& l : c.layers)
        {
            QelRateController& rc = l.qLyrCfg[0].rateController;
            const uint32_t lo = Pick(10, 36);
            QelRateControllerSetQp(&rc, Pick(lo, 44), lo, Pick(44, 51));
            l.transformSelection = Pick(0, 3);
            for (QelH264EncTLyrCfg& tl : l.tLyrCfg)
            {
                tl.iSkipMode = Pick(0, 4);
                tl.iCodingMode = Pick(0, 2);
                tl.meCfg.basic.method = Pick(0, 2);
                tl.meCfg.basic.accuracyMode = Pick(0, 2);
            }
        }
        c.cfg.multiRefFrames = Pick(0, 1);
        c.cfg.ageBasedEncodingMode = Pick(0, 2);
        bool restarted = true;
        *what += "inplace";
        EXPECT_EQ(QelH264EncoderSetEncCfgs(e, &c.cfg, c.List(), &restarted),
                  QEL_H264_STATUS_Success);
        EXPECT_FALSE(restarted);
    }

    // The size, the layer count, a layer's entropy coder or the threads:
    // rebuilt, an IDR next.
    void Rebuilt(std::string* what)
    {
        QelH264Encoder* e = d_.Enc();
        Copy c(e);
        switch (Pick(0, 3))
        {
        case 0:
            c.cfg.width = Pick(16u << (c.layers.size() - 1), 400);
            c.cfg.height = Pick(16u << (c.layers.size() - 1), 240);
            break;
        case 1:
        {
            const size_t n = c.layers.size() == 1 ? Pick(2, 3) : c.layers.size() - 1;
            c.Resize(n);
            c.cfg.width = std::max(c.cfg.width, 16u << (n - 1));
            c.cfg.height = std::max(c.cfg.height, 16u << (n - 1));
            break;
        }
        case 2:
        {
            uint32_t& ec = c.layers[Pick(0, uint32_t(c.layers.size()) - 1)].qLyrCfg[0].ecMode;
            ec = ec ? 0 : 1;
            break;
        }
        default:
            c.cfg.maxThreads = c.cfg.maxThreads % 8 + 1;
            break;
        }
        char text[96];
        snprintf(text, sizeof text, "rebuild %ux%u layers %zu threads %u", c.cfg.width,
                 c.cfg.height, c.layers.size(), c.cfg.maxThreads);
        *what += text;
        bool restarted = false;
        EXPECT_EQ(QelH264EncoderSetEncCfgs(e, &c.cfg, c.List(), &restarted),
                  QEL_H264_STATUS_Success);
        EXPECT_TRUE(restarted);
    }

    // No layer record, or a lower layer under a non-dyadic one: refused,
    // the running layers kept.
    void Refused(std::string* what)
    {
        QelH264Encoder* e = d_.Enc();
        const uint32_t layers = e->numSLyrs, width = e->cfg.width;
        Copy c(e);
        bool restarted = true;
        if (Pick(0, 1))
        {
            *what += "nolayer";
            const QelH264EncSLyrCfg* none[1] = {nullptr};
            EXPECT_EQ(QelH264EncoderSetEncCfgs(e, &c.cfg, none, &restarted),
                      QEL_H264_STATUS_InvalidValue);
        }
        else
        {
            *what += "nondyadic";
            if (c.layers.size() == 1)
                c.Resize(2);
            c.layers.back().sMode = 0;
            c.cfg.width += 16;
            EXPECT_EQ(QelH264EncoderSetEncCfgs(e, &c.cfg, c.List(), &restarted),
                      QEL_H264_STATUS_InvalidSize);
        }
        EXPECT_FALSE(restarted);
        EXPECT_EQ(e->numSLyrs, layers);
        EXPECT_EQ(e->cfg.width, width);
    }

    Driven& d_;
    std::mt19937& rng_;
};

// Seeded random streams with random changes between their frames: every
// setter (locked and unlocked, valid and refused indices and values), CPU
// profiles and operating modes, whole configurations in place, rebuilt
// (size, layers, entropy coder, threads) and refused, and key-frame
// requests. Each run of frames between two rebuilds decodes to the
// reconstruction, starting with an IDR picture; refused calls leave the
// encoder coding. QEL_FULL_TESTS with QEL_SWEEP_SEED and QEL_SWEEP_SECONDS
// for the long run.
TEST_F(DriverStreams, RandomisedControlSweep)
{
    SweepBounds run;
    run.minimum = run.full ? 20 : 3;
    std::mt19937 rng(run.seed);
    const auto pick = [&](uint32_t lo, uint32_t hi)
    { return uint32_t(lo + rng() % (hi - lo + 1)); };
    uint32_t checked = 0, segments = 0;
    for (uint32_t i = 0; !run.Done(i); ++i)
    {
        Restart();
        Case c{"control", 0, 0, 0};
        c.layers = pick(1, 3);
        c.width = pick(16u << (c.layers - 1), 400);
        c.height = pick(16u << (c.layers - 1), 240);
        c.frames = pick(run.full ? 6 : 4, run.full ? 24 : 7);
        c.tMode = pick(0, 4);
        c.threads = pick(1, 6);
        c.cabac = pick(0, 1);
        c.gd = pick(0, 1);
        c.qp = pick(18, 44);
        c.meMethod = pick(0, 2);
        c.maxSliceSize = pick(0, 2) == 0 ? pick(200, 1500) : 0;
        c.seed = i;
        const uint32_t caseSeed = uint32_t(rng());
        if (run.Skipped(i))
            continue;
        ++checked;
        std::mt19937 caseRng(caseSeed);
        char what[256];
        snprintf(what, sizeof what,
                 "seed %u case %u: %ux%u layers %u tmode %u threads %u cabac %d gd %d qp %u me %u "
                 "slice %u",
                 run.seed, i, c.width, c.height, c.layers, c.tMode, c.threads, c.cabac, c.gd, c.qp,
                 c.meMethod, c.maxSliceSize);
        SCOPED_TRACE(what);
        Driven d(c);
        ASSERT_TRUE(d.Ok());
        QelH264Encoder* e = d.Enc();
        ControlDraw draw(d, caseRng);
        std::unique_ptr<CallerPicture> picture;
        bool idrNext = true;
        std::string changes, history; // this frame's; the stream's so far
        const auto finish = [&]
        {
            if (d.frameEnds.empty())
                return;
            ++segments;
            SCOPED_TRACE(history);
            // The layers the run was coded with (a rebuild may have
            // changed them since).
            CheckDriven("control-" + std::to_string(run.seed), d, uint32_t(d.recMd5.size()));
        };
        for (uint32_t f = 0; f < c.frames && !HasFailure(); ++f)
        {
            changes = "frame " + std::to_string(f) + ":";
            if (f > 0)
                for (uint32_t n = draw.Pick(0, 3); n > 0; --n)
                {
                    draw.Apply(&changes);
                    // A rebuild asks for an IDR picture next: what came
                    // before is checked as a stream of its own.
                    if (e->forceIdr)
                    {
                        finish();
                        d.StartSegment();
                        history.clear();
                        idrNext = true;
                    }
                }
            SCOPED_TRACE(changes);
            history += changes + "\n";
            if (!picture || picture->Cols(0) != e->cfg.width || picture->Rows(0) != e->cfg.height)
                picture = std::make_unique<CallerPicture>(e->cfg.width, e->cfg.height);
            picture->Fill(f, c.seed);
            const uint32_t r = draw.keyFrame;
            draw.keyFrame = 0;
            const uint32_t requests[3] = {r, r, r};
            const size_t coded = d.frameEnds.size();
            ASSERT_EQ(d.Encode(*picture, requests, 0), QEL_H264_STATUS_Success);
            if (d.frameEnds.size() > coded && idrNext)
            {
                EXPECT_EQ(e->sqLyrData[0]->nalUnitType, 5) << "no IDR picture after a rebuild";
                idrNext = false;
            }
        }
        finish();
        if (HasFailure())
            break;
    }
    printf("control sweep seed %u: %u cases run, %u streams checked\n", run.seed, checked,
           segments);
}

} // namespace
