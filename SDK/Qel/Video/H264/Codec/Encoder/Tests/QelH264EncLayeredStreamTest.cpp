// Two- and three-layer streams over sources made by ffmpeg at test time: a
// base layer and dyadic enhancement layers on 1, 2 or 4 slice threads,
// through the public encode call, or through the test encoder's layer coder
// for what that call does not take (the 8x8 transform below 900
// macroblocks, the intra walk refresh, degradation forced onto the top
// layer, a thread without a buffer). The base layer alone (enhancement units, subset
// SPS and the upper layers' PPS taken out) must decode silently with
// ffmpeg's strictest error detection to the encoder's base reconstruction,
// and our decoder, decoding the layers up to each layer, must give the
// encoder's reconstruction of that layer, picture by picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "QelH264EncDriven.h"

namespace
{

using qel_enc_test::CallerPicture;
using qel_enc_test::Driven;
using qel_enc_test::DrivenCase;
using qel_enc_test::Row;
using qel_enc_test::Source;
using qel_enc_test::TestEncoder;

class LayeredRows : public qel_enc_test::EncoderStreams, public testing::WithParamInterface<Row>
{
};

TEST_P(LayeredRows, EachLayerDecodesAsReconstructed)
{
    const Row& row = GetParam();
    if (row.large && !std::getenv("QEL_FULL_TESTS"))
        GTEST_SKIP() << "full cross product: QEL_FULL_TESTS";
    const std::vector<uint8_t> yuv = Source(row);
    ASSERT_EQ(yuv.size(), size_t(row.width) * row.height * 3 / 2 * row.frames);
    TestEncoder encoder(row);
    const std::vector<uint8_t> stream = encoder.Encode(yuv);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(encoder.frameEnds.size(), row.frames);
    CheckDecodes(row, encoder, stream);
    // Graceful degradation keeps the top layer's upper temporal layers from
    // coding: concealed while the base layer codes below QP 38, coded from
    // 38 on.
    if (row.degradedTop)
    {
        EXPECT_GT(encoder.inactive, 0u);
        EXPECT_EQ(encoder.concealed, row.qp >= 38 ? 0 : encoder.inactive);
    }
    else
    {
        EXPECT_EQ(encoder.concealed, 0u);
    }
    const qel_enc_test::UpperCounts& upper = encoder.upper;
    EXPECT_EQ(upper.coded + encoder.concealed, row.frames * (row.layers - 1));
    if (row.frames > 1 && encoder.concealed == 0)
        upper.Check(row.qp, row.me8x8 != 0);
    printf("%s: upper inter %u, base mode %u, residual prediction %u, P_Skip %u, re-searched %u, "
           "concealed %u\n",
           row.name, upper.inter, upper.baseMode, upper.resPred, upper.skip, upper.researched,
           encoder.concealed);
}

// A row through the public encode call: the row's layer settings, the
// frames of its source as the caller's pictures.
DrivenCase Through(const Row& row)
{
    DrivenCase c{row.name,   row.width, row.height, row.frames,
                 row.layers, row.tMode, row.cabac,  row.threads};
    c.qp = row.qp;
    c.meMethod = row.meMethod;
    c.maxSliceSize = row.maxSliceSize;
    c.configure = [row](QelH264EncCfg* cfg, QelH264EncSLyrCfg* layer, uint32_t k)
    {
        cfg->avcFilterIdc3 = row.avcFilterIdc3;
        if (row.constrainedIntra)
            cfg->decLoopMode = 0;
        QelH264EncQLyrCfg& q = layer->qLyrCfg[0];
        q.rateController.qpInit = k == 0 || row.qpUpper == 0 ? row.qp : row.qpUpper;
        q.dblkOffsetEnabled = 0;
        for (QelH264EncTLyrCfg& t : layer->tLyrCfg)
        {
            t.iSkipMode = row.intraSkip;
            t.iCodingMode = row.intraCoding;
            t.meCfg.basic.accuracyMode = row.meAccuracy;
            t.meCfg.basic.nonSqrBlkMode = row.nonSqrBlk;
            t.meCfg.basic.searchRangeX = t.meCfg.basic.searchRangeY = 16;
            t.meCfg.basic.earlySkip = 0;
            t.meCfg.me4x4 = 0;
            t.meCfg.me8x8 = row.me8x8;
        }
    };
    return c;
}

class DrivenRows : public qel_enc_test::EncoderStreams, public testing::WithParamInterface<Row>
{
};

TEST_P(DrivenRows, EachLayerDecodesAsReconstructed)
{
    const Row& row = GetParam();
    if (row.large && !std::getenv("QEL_FULL_TESTS"))
        GTEST_SKIP() << "full cross product: QEL_FULL_TESTS";
    const std::vector<uint8_t> yuv = Source(row);
    const size_t frameBytes = size_t(row.width) * row.height * 3 / 2;
    ASSERT_EQ(yuv.size(), frameBytes * row.frames);
    Driven d(Through(row));
    ASSERT_TRUE(d.Ok());
    QelH264Encoder* e = d.Enc();
    CallerPicture picture(row.width, row.height);
    const uint32_t none[3] = {0, 0, 0};
    qel_enc_test::UpperCounts upper;
    for (uint32_t f = 0; f < row.frames; ++f)
    {
        picture.Load(yuv.data() + f * frameBytes);
        ASSERT_EQ(d.Encode(picture, none, 0), QEL_H264_STATUS_Success) << f;
        for (uint32_t k = 1; k < row.layers; ++k)
            upper.Add(*e->sqLyrData[k]);
    }
    ASSERT_EQ(d.frameEnds.size(), row.frames);
    qel_enc_test::CheckDriven(row.name, d, row.layers);
    if (row.frames > 1)
        upper.Check(row.qp, row.me8x8 != 0);
}

// A layered row: the top layer's size; two layers over CIF, three over
// 384x256 (a 96x64 base of four macroblock rows).
Row L(const char* name, const char* source, uint32_t layers, uint32_t frames, uint32_t threads,
      uint32_t tMode, bool cabac)
{
    Row r{name, source, layers == 2 ? 352u : 384u, layers == 2 ? 288u : 256u, frames, 30, true, 0};
    r.layers = layers;
    r.qpUpper = 26;
    r.threads = threads;
    r.tMode = tMode;
    r.cabac = cabac;
    return r;
}

Row With(Row r, void (*change)(Row&))
{
    change(r);
    return r;
}

// Every value of every axis (layers, entropy coder, threads, temporal
// mode) at least once, and the coding options that touch the layers'
// interplay.
const Row kDrivenRows[] = {
    L("l2_cavlc_threads1_tmode0", "testsrc2", 2, 4, 1, 0, false),
    L("l2_cabac_threads2_tmode1", "mandelbrot", 2, 5, 2, 1, true),
    With(L("l2_cavlc_threads4_tmode2_slices300", "camera", 2, 6, 4, 2, false),
         [](Row& r) { r.maxSliceSize = 300; }),
    // Pictures at position 2 are references filtered region by region:
    // their headers must say so in every layer, or the pictures after them
    // drift.
    L("l2_cabac_threads4_tmode3", "camera", 2, 6, 4, 3, true),
    L("l3_cavlc_threads2_tmode4", "testsrc2", 3, 6, 2, 4, false),
    L("l3_cabac_threads4_tmode3", "camera", 3, 6, 4, 3, true),
    // The filter-idc-3 option: the base layer's slices carry 2, filtered
    // as 2; the layers above keep 3.
    With(L("l2_cavlc_threads4_avc_idc3_slices300", "testsrc2", 2, 3, 4, 0, false),
         [](Row& r)
         {
             r.avcFilterIdc3 = 1;
             r.maxSliceSize = 300;
         }),
    With(L("l3_cabac_threads2_tmode4_avc_idc3", "camera", 3, 6, 2, 4, true),
         [](Row& r) { r.avcFilterIdc3 = 1; }),
    // Constrained intra prediction in the top layer too.
    With(L("l2_cabac_threads4_tmode4_cip_slices300", "camera", 2, 6, 4, 4, true),
         [](Row& r)
         {
             r.constrainedIntra = true;
             r.maxSliceSize = 300;
         }),
    // A whole-sample lower layer (inherited vectors only clamped) with the
    // full search; no re-search of inherited quarters.
    With(L("l2_cavlc_threads2_acc0_full", "mandelbrot", 2, 3, 2, 0, false),
         [](Row& r)
         {
             r.meAccuracy = 0;
             r.meMethod = 0;
         }),
};

INSTANTIATE_TEST_SUITE_P(Rows, DrivenRows, testing::ValuesIn(kDrivenRows),
                         [](const testing::TestParamInfo<Row>& info)
                         { return std::string(info.param.name); });

// Through the layer coder: what the public call does not take.
const Row kRows[] = {
    // The public call keeps the 8x8 transform for pictures of 900
    // macroblocks or more.
    With(L("l3_cabac_threads1_tmode0_t8x8_1", "mandelbrot", 3, 3, 1, 0, true),
         [](Row& r) { r.transform8x8 = 1; }),
    With(L("l2_cabac_threads1_no_research_t8x8_3", "testsrc2", 2, 3, 1, 0, true),
         [](Row& r)
         {
             r.me8x8 = 0;
             r.transform8x8 = 3;
         }),
    // The base layer's intra walk refresh under its upper layer.
    With(L("l2_cabac_threads2_refresh_walk", "testsrc2", 2, 4, 2, 0, true),
         [](Row& r) { r.refreshPeriod = 7; }),
    // Graceful degradation with the top layer's temporal layers 2 and 3
    // off: their pictures concealed as one skipped slice over a base at QP
    // 30; coded over a base at QP 40.
    With(L("l2_cabac_threads2_tmode3_top_concealed", "camera", 2, 6, 2, 3, true),
         [](Row& r) { r.degradedTop = true; }),
    With(L("l3_cavlc_threads4_tmode4_top_concealed", "testsrc2", 3, 6, 4, 4, false),
         [](Row& r) { r.degradedTop = true; }),
    With(L("l2_cavlc_threads4_tmode3_top_coded_base_qp40", "camera", 2, 6, 4, 3, false),
         [](Row& r)
         {
             r.degradedTop = true;
             r.qp = 40;
         }),
};

INSTANTIATE_TEST_SUITE_P(Rows, LayeredRows, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info)
                         { return std::string(info.param.name); });

// The full cross product of the axes, with QEL_FULL_TESTS.
std::vector<Row> CrossProduct()
{
    static std::deque<std::string> names;
    std::vector<Row> rows;
    for (uint32_t layers : {2u, 3u})
        for (bool cabac : {false, true})
            for (uint32_t threads : {1u, 2u, 4u})
                for (uint32_t tMode = 0; tMode <= 4; ++tMode)
                {
                    names.push_back("l" + std::to_string(layers) + (cabac ? "_cabac" : "_cavlc") +
                                    "_threads" + std::to_string(threads) + "_tmode" +
                                    std::to_string(tMode));
                    Row r = L(names.back().c_str(), tMode % 2 ? "camera" : "testsrc2", layers, 6,
                              threads, tMode, cabac);
                    r.large = true;
                    rows.push_back(r);
                }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Full, DrivenRows, testing::ValuesIn(CrossProduct()),
                         [](const testing::TestParamInfo<Row>& info)
                         { return std::string(info.param.name); });

// On the manual clock the regions never move: the same bytes every run,
// whatever the threads' order, with one layer and in every layer of three.
TEST_F(LayeredRows, SameBytesRunToRun)
{
    Row one{"one_layer_cif_cabac_threads4_twice", "mandelbrot", 352, 288, 3, 28, true, 400};
    one.threads = 4;
    one.cabac = true;
    Row three = L("l3_cabac_threads4_tmode4_twice", "mandelbrot", 3, 3, 4, 4, true);
    three.maxSliceSize = 400;
    for (const Row& row : {one, three})
    {
        SCOPED_TRACE(row.name);
        const std::vector<uint8_t> yuv = Source(row);
        // Each encoder draws its idr_pic_id from a fresh random pool.
        const auto fresh = [&]()
        {
            QelRandomUninitialize();
            EXPECT_TRUE(QelRandomInitialize());
            return std::make_unique<TestEncoder>(row);
        };
        const auto first = fresh();
        const std::vector<uint8_t> a = first->Encode(yuv);
        const auto second = fresh();
        const std::vector<uint8_t> b = second->Encode(yuv);
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a, b);
        EXPECT_EQ(first->recMd5, second->recMd5);
    }
}

// No buffer for thread 1 in the base layer of a layered stream: the layer
// fails with 4 once every thread is done, nothing above it is coded, and
// the encoder is destroyed cleanly.
TEST_F(LayeredRows, NoBufferForOneThread)
{
    Row row = L("l2_threads4_no_buffer", "testsrc2", 2, 1, 4, 0, false);
    row.nullBufferThread = 1;
    TestEncoder encoder(row);
    encoder.Encode(Source(row));
    EXPECT_EQ(encoder.status, QEL_H264_STATUS_OutputBufferCallbackMemoryError);
    EXPECT_EQ(encoder.recMd5[1].size(), 0u);
    EXPECT_EQ(encoder.Encoder()->sqLyrData[1]->frameCounter, 0u);
}

} // namespace
