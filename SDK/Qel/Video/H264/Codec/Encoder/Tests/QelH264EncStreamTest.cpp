// Whole one-layer streams from the encoder object: the test encoder
// constructs it and codes the layer through the layer coder on 1, 2 or 4
// slice threads, doing the frame driver's part itself; sources are made by
// ffmpeg at test time. Every stream must decode silently with ffmpeg's
// strictest error detection, and every decoded frame (non-reference ones
// through the test switch) must equal the encoder's own reconstruction, in
// ffmpeg and in our decoder.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QelH264EncTestEncoder.h"
#include "QelH264EncTraceUtil.h"

namespace
{

using qel_enc_test::Row;
using qel_enc_test::Source;
using qel_enc_test::TestEncoder;

class StreamRows : public qel_enc_test::EncoderStreams, public testing::WithParamInterface<Row>
{
};

TEST_P(StreamRows, DecodesAsReconstructed)
{
    const Row& row = GetParam();
    if (row.large && !std::getenv("QEL_FULL_TESTS"))
        GTEST_SKIP() << "large picture: QEL_FULL_TESTS";
    const std::vector<uint8_t> yuv = Source(row);
    ASSERT_EQ(yuv.size(), size_t(row.width) * row.height * 3 / 2 * row.frames);
    TestEncoder encoder(row);
    const auto started = std::chrono::steady_clock::now();
    const std::vector<uint8_t> stream = encoder.Encode(yuv);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (row.large)
        printf("%s: %.1f frames per second (one thread, ffmpeg decoding not counted)\n", row.name,
               row.frames / seconds);
    ASSERT_FALSE(HasFatalFailure());
    const std::string path = CheckDecodes(row, encoder, stream);
    // Slice headers as ffmpeg traces them: every slice of picture f carries
    // frame_num f modulo 256 (0 in IDR pictures).
    uint32_t picture = 0, slices = 0;
    bool inStream = false;
    for (const auto& [name, value] : qel_enc_test::TraceHeaders(path))
    {
        if (name == "first_mb_in_slice")
        {
            if (value == 0 && inStream)
                ++picture;
            inStream = true;
        }
        else if (name == "disable_deblocking_filter_idc")
            EXPECT_LE(value, 2) << "picture " << picture;
        else if (name == "frame_num")
        {
            ++slices;
            if (row.tMode == 0)
            {
                ASSERT_EQ(value, row.pFrames ? long(picture % 256) : 0) << "picture " << picture;
            }
        }
    }
    EXPECT_EQ(picture + 1, row.frames);
    EXPECT_GE(slices, row.frames);
}

Row R(const char* name, const char* source, uint32_t width, uint32_t height, uint32_t frames,
      uint32_t qp, bool pFrames, uint32_t maxSliceSize)
{
    return Row{name, source, width, height, frames, qp, pFrames, maxSliceSize};
}

Row With(Row r, void (*change)(Row&))
{
    change(r);
    return r;
}

const Row
    kRows
        [] =
            {
                R("testsrc2_qcif_i_qp26", "testsrc2", 176, 144, 3, 26, false, 0),
                R("testsrc2_qcif_p_qp26", "testsrc2", 176, 144, 4, 26, true, 0),
                R("smptebars_qcif_p_qp40", "smptebars", 176, 144, 3, 40, true, 0),
                R("mandelbrot_qcif_p_qp10", "mandelbrot", 176, 144, 3, 10, true, 0),
                R("testsrc2_qcif_p_qp51", "testsrc2", 176, 144, 3, 51, true, 0),
                R("testsrc2_qcif_p_qp26_slices300", "testsrc2", 176, 144, 3, 26, true, 300),
                R("testsrc2_qcif_p_qp26_slices1200", "testsrc2", 176, 144, 2, 26, true, 1200),
                // Most macroblocks at QP 0 exceed a 100-byte slice on their own.
                R("mandelbrot_qcif_p_qp0_slices100", "mandelbrot", 176, 144, 2, 0, true, 100),
                // Cropped: 350 = 22 macroblocks less 2 columns.
                R("testsrc2_350x288_p_qp26", "testsrc2", 350, 288, 2, 26, true, 0),
                With(R("testsrc2_qcif_p_t8x8_1", "testsrc2", 176, 144, 3, 26, true, 0),
                     [](Row& r) { r.transform8x8 = 1; }),
                With(R("mandelbrot_qcif_p_t8x8_2", "mandelbrot", 176, 144, 3, 20, true, 0),
                     [](Row& r) { r.transform8x8 = 2; }),
                With(R("testsrc2_qcif_p_t8x8_3", "testsrc2", 176, 144, 3, 30, true, 0),
                     [](Row& r) { r.transform8x8 = 3; }),
                With(R("mandelbrot_qcif_p_intra1_skip0", "mandelbrot", 176, 144, 3, 26, true, 0),
                     [](Row& r)
                     {
                         r.intraCoding = 1;
                         r.intraSkip = 0;
                     }),
                With(R("smptebars_qcif_p_intra2_skip3", "smptebars", 176, 144, 3, 26, true, 0),
                     [](Row& r)
                     {
                         r.intraCoding = 2;
                         r.intraSkip = 3;
                     }),
                // Two active references: P_8x8 partitions all on reference 0 go out as
                // P_8x8ref0, without reference indices.
                With(R("mandelbrot_qcif_p_two_refs", "mandelbrot", 176, 144, 4, 26, true, 0),
                     [](Row& r) { r.twoRefs = true; }),
                // Macroblock QPs from the rate controller: mb_qp_delta in both
                // directions.
                With(R("mandelbrot_qcif_p_rc200", "mandelbrot", 176, 144, 5, 30, true, 0),
                     [](Row& r) { r.rcKbps = 200; }),
                // 16x8 and 8x16 partitions, also in the first row of slices that start
                // mid-row: their predictors follow the directional rule.
                R("testsrc2_qcif_p_qp37_slices300", "testsrc2", 176, 144, 5, 37, true, 300),
                With(R("testsrc2_qcif_p_rc150_slices300", "testsrc2", 176, 144, 5, 37, true, 300),
                     [](Row& r) { r.rcKbps = 150; }),
                With(R("mandelbrot_qcif_p_rects_slices300", "mandelbrot", 176, 144, 4, 30, true,
                       300),
                     [](Row& r) { r.nonSqrBlk = 1; }),
                // Two regions per picture, every other picture all-skip: each region's
                // skip slice covers that region only.
                With(R("testsrc2_qcif_p_skip_regions", "testsrc2", 176, 144, 5, 26, true, 0),
                     [](Row& r)
                     {
                         r.skipRegions = true;
                         r.threads = 2;
                     }),
                With(R("mandelbrot_qcif_p_skip_regions_slices300", "mandelbrot",
                       176, 144, 4, 26, true, 300),
                     [](Row& r)
                     {
                         r.skipRegions = true;
                         r.threads = 2;
                     }),
                With(R("testsrc2_qcif_p_skip4", "testsrc2", 176, 144, 3, 26, true, 0),
                     [](Row& r) { r.intraSkip = 4; }),
                With(R("mandelbrot_qcif_p_me_full_acc0", "mandelbrot", 176, 144, 3, 26, true, 0),
                     [](Row& r)
                     {
                         r.meMethod = 0;
                         r.meAccuracy = 0;
                     }),
                With(R("testsrc2_qcif_p_me_diamond_acc1", "testsrc2", 176, 144, 3, 26, true, 0),
                     [](Row& r) { r.meAccuracy = 1; }),
                // ffmpeg calls this ratio invalid and passes on only the first picture
                // of such a stream: one picture, whose SPS carries prevention bytes.
                With(R("testsrc2_qcif_i_sar16384", "testsrc2", 176, 144, 1, 26, true, 0),
                     [](Row& r) { r.sarWidth = 16384; }),
                With(R("testsrc2_qcif_p_sar2", "testsrc2", 176, 144, 2, 26, true, 0),
                     [](Row& r) { r.sarWidth = 2; }),
                // CABAC: the same kinds of rows through the arithmetic coder.
                With(R("cabac_testsrc2_qcif_i_qp26", "testsrc2", 176, 144, 2, 26, false, 0),
                     [](Row& r) { r.cabac = true; }),
                With(R("cabac_testsrc2_qcif_p_qp26", "testsrc2", 176, 144, 4, 26, true, 0),
                     [](Row& r) { r.cabac = true; }),
                With(R("cabac_smptebars_qcif_p_qp40", "smptebars", 176, 144, 3, 40, true, 0),
                     [](Row& r) { r.cabac = true; }),
                With(R("cabac_mandelbrot_qcif_p_qp10", "mandelbrot", 176, 144, 3, 10, true, 0),
                     [](Row& r) { r.cabac = true; }),
                With(R("cabac_testsrc2_qcif_p_qp51", "testsrc2", 176, 144, 3, 51, true, 0),
                     [](Row& r) { r.cabac = true; }),
                With(R("cabac_testsrc2_350x288_p_qp26", "testsrc2", 350, 288, 2, 26, true, 0),
                     [](Row& r) { r.cabac = true; }),
                // Slices cut at the limit counting the coder's pending bits; at QP 0
                // most macroblocks exceed 100 bytes on their own.
                With(R("cabac_testsrc2_qcif_p_qp37_slices300",
                       "testsrc2", 176, 144, 4, 37, true, 300),
                     [](Row& r) { r.cabac = true; }),
                With(R("cabac_testsrc2_qcif_p_qp26_slices1200",
                       "testsrc2", 176, 144, 2, 26, true, 1200),
                     [](Row& r) { r.cabac = true; }),
                With(R("cabac_mandelbrot_qcif_p_qp0_slices100", "mandelbrot",
                       176, 144, 2, 0, true, 100),
                     [](Row& r) { r.cabac = true; }),
                With(R("cabac_testsrc2_qcif_p_t8x8_1", "testsrc2", 176, 144, 3, 26, true, 0),
                     [](Row& r)
                     {
                         r.cabac = true;
                         r.transform8x8 = 1;
                     }),
                With(R("cabac_mandelbrot_qcif_p_t8x8_2", "mandelbrot", 176, 144, 3, 20, true, 0),
                     [](Row& r)
                     {
                         r.cabac = true;
                         r.transform8x8 = 2;
                     }),
                With(R("cabac_testsrc2_qcif_p_t8x8_3_slices300", "testsrc2", 176, 144, 3, 30, true,
                       300),
                     [](Row& r)
                     {
                         r.cabac = true;
                         r.transform8x8 = 3;
                     }),
                With(R("cabac_mandelbrot_qcif_p_intra1_skip0", "mandelbrot", 176, 144, 3, 26, true,
                       0),
                     [](Row& r)
                     {
                         r.cabac = true;
                         r.intraCoding = 1;
                         r.intraSkip = 0;
                     }),
                With(
                    R("cabac_smptebars_qcif_p_intra2_skip3", "smptebars", 176, 144, 3, 26, true, 0),
                    [](Row& r)
                    {
                        r.cabac = true;
                        r.intraCoding = 2;
                        r.intraSkip = 3;
                    }),
                // Two active references: P_8x8 partitions all on reference 0 (mb_type
                // 4 in CAVLC) go out as P_8x8 with their zero reference indices.
                With(R("cabac_mandelbrot_qcif_p_two_refs", "mandelbrot", 176, 144, 4, 26, true, 0),
                     [](Row& r)
                     {
                         r.cabac = true;
                         r.twoRefs = true;
                     }),
                With(R("cabac_mandelbrot_qcif_p_rc200", "mandelbrot", 176, 144, 5, 30, true, 0),
                     [](Row& r)
                     {
                         r.cabac = true;
                         r.rcKbps = 200;
                     }),
                With(R("cabac_mandelbrot_qcif_p_rects_slices300", "mandelbrot", 176, 144, 4, 30,
                       true, 300),
                     [](Row& r)
                     {
                         r.cabac = true;
                         r.nonSqrBlk = 1;
                     }),
                With(R("cabac_testsrc2_qcif_p_skip_regions", "testsrc2", 176, 144, 5, 26, true, 0),
                     [](Row& r)
                     {
                         r.cabac = true;
                         r.skipRegions = true;
                         r.threads = 2;
                     }),
                With(R("cabac_mandelbrot_qcif_p_me_full_acc0", "mandelbrot", 176, 144, 3, 26, true,
                       0),
                     [](Row& r)
                     {
                         r.cabac = true;
                         r.meMethod = 0;
                         r.meAccuracy = 0;
                     }),
                R("camera_qcif_p_qp26", "camera", 176, 144, 4, 26, true, 0),
                With(R("cabac_camera_qcif_p_rc150_slices300", "camera", 176, 144, 4, 30, true, 300),
                     [](Row& r)
                     {
                         r.cabac = true;
                         r.rcKbps = 150;
                     }),
                With(R("testsrc2_qcif_p_skip2", "testsrc2", 176, 144, 3, 26, true, 0),
                     [](Row& r) { r.intraSkip = 2; }),
                With(R("cabac_camera_qcif_p_skip2_t8x8_3", "camera", 176, 144, 3, 26, true, 0),
                     [](Row& r)
                     {
                         r.cabac = true;
                         r.intraSkip = 2;
                         r.transform8x8 = 3;
                     }),
                // Slice threads: one region per thread, each its own slices; the
                // first slice of a region is filtered without its boundary edges.
                With(R("testsrc2_cif_p_threads2", "testsrc2", 352, 288, 3, 26, true, 0),
                     [](Row& r) { r.threads = 2; }),
                With(R("cabac_mandelbrot_cif_p_threads4_slices300", "mandelbrot", 352, 288, 3, 30,
                       true, 300),
                     [](Row& r)
                     {
                         r.cabac = true;
                         r.threads = 4;
                     }),
                With(R("camera_qcif_p_rc150_threads4", "camera", 176, 144, 4, 30, true, 0),
                     [](Row& r)
                     {
                         r.threads = 4;
                         r.rcKbps = 150;
                     }),
                With(R("mandelbrot_qcif_p_cip_threads2", "mandelbrot", 176, 144, 3, 26, true, 0),
                     [](Row& r)
                     {
                         r.threads = 2;
                         r.constrainedIntra = true;
                     }),
                // Temporal modes: non-reference pictures (their headers say "filter
                // everything") are compared through the test switch.
                With(R("testsrc2_qcif_tmode1", "testsrc2", 176, 144, 5, 26, true, 0),
                     [](Row& r) { r.tMode = 1; }),
                With(R("testsrc2_qcif_tmode2_threads2", "testsrc2", 176, 144, 7, 26, true, 0),
                     [](Row& r)
                     {
                         r.tMode = 2;
                         r.threads = 2;
                     }),
                With(R("cabac_mandelbrot_qcif_tmode2", "mandelbrot", 176, 144, 7, 30, true, 0),
                     [](Row& r)
                     {
                         r.tMode = 2;
                         r.cabac = true;
                     }),
                // Pictures at position 2 are references filtered region by region:
                // their headers must say so, or the pictures after them drift.
                With(R("camera_qcif_tmode3_threads4", "camera", 176, 144, 9, 30, true, 0),
                     [](Row& r)
                     {
                         r.tMode = 3;
                         r.threads = 4;
                     }),
                With(R("cabac_camera_qcif_tmode4_threads2_slices300", "camera", 176, 144, 9, 30,
                       true, 300),
                     [](Row& r)
                     {
                         r.tMode = 4;
                         r.threads = 2;
                         r.cabac = true;
                     }),
                With(R("mandelbrot_qcif_tmode4_threads4", "mandelbrot", 176, 144, 9, 26, true, 0),
                     [](Row& r)
                     {
                         r.tMode = 4;
                         r.threads = 4;
                     }),
                With(R("cabac_testsrc2_qcif_tmode3", "testsrc2", 176, 144, 9, 26, true, 0),
                     [](Row& r)
                     {
                         r.tMode = 3;
                         r.cabac = true;
                     }),
                // The filter-idc-3 option: plain H.264 slices carry 2, filtered as 2.
                With(R("testsrc2_qcif_p_avc_idc3_threads4_slices300", "testsrc2", 176, 144, 3, 30,
                       true, 300),
                     [](Row& r)
                     {
                         r.threads = 4;
                         r.avcFilterIdc3 = 1;
                     }),
                With(R("cabac_camera_qcif_tmode4_avc_idc3_threads2", "camera", 176, 144, 9, 30,
                       true, 0),
                     [](Row& r)
                     {
                         r.tMode = 4;
                         r.threads = 2;
                         r.cabac = true;
                         r.avcFilterIdc3 = 1;
                     }),
                // Every 7th macroblock from a moving start is coded intra next frame.
                With(R("camera_qcif_p_walk_refresh_threads2", "camera", 176, 144, 5, 30, true, 0),
                     [](Row& r)
                     {
                         r.threads = 2;
                         r.refreshPeriod = 7;
                     }),
                // frame_num wraps at 256 pictures after the IDR picture.
                R("testsrc2_48x32_p_frame_num_wrap", "testsrc2", 48, 32, 260, 30, true, 0),
                With(R("testsrc2_640x360_p_qp26", "testsrc2", 640, 360, 2, 26, true, 0),
                     [](Row& r) { r.large = true; }),
                With(R("mandelbrot_1280x720_p_qp26", "mandelbrot", 1280, 720, 2, 26, true, 1200),
                     [](Row& r) { r.large = true; }),
                // The speed row: compare with libx264 at the same QP on one thread.
                With(R("mandelbrot_1280x720_p_qp30", "mandelbrot", 1280, 720, 8, 30, true, 0),
                     [](Row& r) { r.large = true; }),
                With(R("testsrc2_1366x768_p_qp26", "testsrc2", 1366, 768, 2, 26, true, 0),
                     [](Row& r) { r.large = true; }),
                With(R("cabac_camera_1280x720_p_qp30", "camera", 1280, 720, 8, 30, true, 0),
                     [](Row& r)
                     {
                         r.large = true;
                         r.cabac = true;
                     }),
                With(R("camera_1280x720_p_qp30", "camera", 1280, 720, 8, 30, true, 0),
                     [](Row& r) { r.large = true; }),
                With(R("cabac_mandelbrot_1280x720_p_qp30", "mandelbrot", 1280, 720, 8, 30, true, 0),
                     [](Row& r)
                     {
                         r.large = true;
                         r.cabac = true;
                     }),
                With(R("cabac_testsrc2_1366x768_p_t8x8_1_slices1200", "testsrc2", 1366, 768, 2, 26,
                       true, 1200),
                     [](Row& r)
                     {
                         r.large = true;
                         r.cabac = true;
                         r.transform8x8 = 1;
                     }),
};

// No buffer for thread 1: the layer fails with 4 once every thread is done,
// and the other regions still coded and delivered all their slices.
TEST_F(StreamRows, NoBufferForOneThread)
{
    Row row = R("testsrc2_cif_threads4", "testsrc2", 352, 288, 1, 26, false, 300);
    row.threads = 4;
    row.nullBufferThread = 1;
    TestEncoder encoder(row);
    encoder.Encode(Source(row));
    EXPECT_EQ(encoder.status, QEL_H264_STATUS_OutputBufferCallbackMemoryError);
    const QelH264EncSLyrData* l = encoder.Encoder()->sqLyrData[0];
    for (uint32_t t = 0; t < 4; ++t)
    {
        const QelH264EncSlice& r = l->sliceList[t];
        const bool complete = r.numMbsEncoded == r.lastMbInRegion - r.firstMbInRegion + 1;
        EXPECT_EQ(complete, t != 1) << t;
        EXPECT_EQ(encoder.nals_[t].empty(), t == 1) << t;
    }
}

// A 40x30 layer on four threads, region 2 the slowest on the manual clock
// and region 0 the first of the fastest: half a row (20 macroblocks) moves
// from region 2 to region 0 for the next frame.
TEST_F(StreamRows, SlowestRegionGivesHalfARow)
{
    Row row = R("testsrc2_640x480_threads4", "testsrc2", 640, 480, 1, 30, false, 0);
    row.threads = 4;
    row.slowThread = 2;
    TestEncoder encoder(row);
    encoder.Encode(Source(row));
    const QelH264EncSLyrData* l = encoder.Encoder()->sqLyrData[0];
    std::vector<std::pair<uint32_t, uint32_t>> regions;
    for (uint32_t t = 0; t < 4; ++t)
        regions.emplace_back(l->sliceList[t].firstMbInRegion, l->sliceList[t].lastMbInRegion);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0, 299}, {300, 579}, {580, 839}, {840, 1199}};
    EXPECT_EQ(regions, expected);
    EXPECT_EQ(l->sliceList[2].elapsed, 10000000);
}

// Intra macroblocks of P pictures, coded at one QP. In a cross-fade between
// two stills, where the new still's flat areas predict better from their
// own neighbours than from the faded picture before, macroblocks must turn
// intra, and doing so must pay in coded bits against coding the same
// pictures inter only. With constrained intra prediction (every picture
// parameter set of decoding-loop mode 0) an intra macroblock among inter
// ones predicts from 128 alone, so the picture stays mostly inter: the
// comparison program's streams of one layer use the application's
// decoding-loop mode, without that constraint. And where the inter residue
// mostly quantises away (a shaking camera), trying intra on every
// macroblock must not cost bits.
namespace intra_in_p
{

constexpr uint32_t kWidth = 352, kHeight = 288, kFrames = 6;
constexpr size_t kLuma = size_t(kWidth) * kHeight, kFrame = kLuma * 3 / 2;

std::vector<uint8_t> Source(const std::string& filter)
{
    return qel_enc_test::RunBytes("ffmpeg -v error " + filter + " -frames:v " +
                                  std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo -");
}

// Mandelbrot fading into testsrc2 by an eighth a picture: picture 5 is 5/8
// of the way.
std::vector<uint8_t> FadeSource()
{
    const std::string still = "=size=352x288:rate=15,trim=end_frame=1,loop=loop=-1:size=1,"
                              "format=yuv420p\"";
    return Source("-f lavfi -i \"mandelbrot" + still + " -f lavfi -i \"testsrc2" + still +
                  " -filter_complex \"[0][1]blend=all_expr='A+(B-A)*min(N/8\\,1)'\"");
}

// A still of testsrc2 (flat areas, sharp edges) under a camera shaking by a
// few samples, with a little sensor noise.
std::vector<uint8_t> ShakeSource()
{
    return Source("-f lavfi -i \"testsrc2=size=704x576:rate=15,trim=end_frame=1,"
                  "loop=loop=-1:size=1,crop=w=352:h=288:x='176+6*sin(n*2.3)':"
                  "y='144+5*cos(n*1.7)',noise=alls=3:allf=t\"");
}

// Luma PSNR of the P pictures (all but the first) of `decoded`.
double PPicturesPsnr(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& source)
{
    EXPECT_EQ(decoded.size(), source.size());
    if (decoded.size() != source.size())
        return 0;
    double sse = 0;
    for (size_t f = 1; f < kFrames; ++f)
        for (size_t i = f * kFrame; i < f * kFrame + kLuma; ++i)
        {
            const double d = double(decoded[i]) - double(source[i]);
            sse += d * d;
        }
    return 10 * std::log10(255.0 * 255.0 * double(kLuma) * (kFrames - 1) / sse);
}

struct Coded
{
    uint32_t intraMbs = 0; // of the last picture
    size_t pBytes = 0;     // of the P pictures
    double pPsnr = 0;
};

class IntraInP : public qel_enc_test::EncoderStreams
{
  protected:
    // One layer at QP 30 with the fast intra search of the temporal layers'
    // defaults, intra tried by `intraSkip` (0 always, 4 never).
    static Coded Code(const char* name, bool constrainedIntra, uint32_t intraSkip,
                      const std::vector<uint8_t>& source)
    {
        Row row{name, "ffmpeg", kWidth, kHeight, kFrames, 30, true, 0};
        row.intraCoding = 1;
        row.intraSkip = intraSkip;
        row.constrainedIntra = constrainedIntra;
        TestEncoder encoder(row);
        const std::vector<uint8_t> stream = encoder.Encode(source);
        Coded c;
        if (encoder.frameEnds.size() != kFrames)
        {
            ADD_FAILURE() << name << ": " << encoder.frameEnds.size() << " pictures coded";
            return c;
        }
        // Intra macroblocks of P pictures decode as the encoder
        // reconstructed them, in ffmpeg (strictest checks) and in ours.
        const std::string path = CheckDecodes(row, encoder, stream);
        const QelH264EncSLyrData* l = encoder.Encoder()->sqLyrData[0];
        for (uint32_t a = 0; a < l->numMbs; ++a)
            c.intraMbs += l->mb[a].mode < QEL_CODEC_MB_FIRST_INTER;
        c.pBytes = encoder.frameEnds[kFrames - 1] - encoder.frameEnds[0];
        c.pPsnr = PPicturesPsnr(qel_enc_test::RunBytes("ffmpeg -v error -i " + path +
                                                       " -f rawvideo -pix_fmt yuv420p -"),
                                source);
        printf("%s: %u intra macroblocks in the last picture; P pictures %zu bytes, %.2f dB\n",
               name, c.intraMbs, c.pBytes, c.pPsnr);
        return c;
    }
};

TEST_F(IntraInP, CrossFadeTurnsIntraWhereTheNewPicturePredictsItself)
{
    const std::vector<uint8_t> source = FadeSource();
    ASSERT_EQ(source.size(), kFrame * kFrames);
    const Coded intra = Code("fade_intra", false, 1, source);
    const Coded interOnly = Code("fade_inter_only", false, 4, source);
    const Coded constrained = Code("fade_constrained_intra", true, 1, source);
    const uint32_t mbs = (kWidth / 16) * (kHeight / 16);
    EXPECT_GE(intra.intraMbs, mbs / 4);
    EXPECT_EQ(interOnly.intraMbs, 0u);
    // The decision's gain is real: fewer bits at no lower quality.
    EXPECT_LT(intra.pBytes, interOnly.pBytes);
    EXPECT_GE(intra.pPsnr, interOnly.pPsnr - 0.05);
    // Predicting from 128 wherever the neighbour is inter: far fewer intra
    // macroblocks, and more bits.
    EXPECT_LT(constrained.intraMbs, intra.intraMbs / 4);
    EXPECT_GT(constrained.pBytes, intra.pBytes);
}

TEST_F(IntraInP, TryingIntraEverywhereCostsNoBitsOnAShakingCamera)
{
    const std::vector<uint8_t> source = ShakeSource();
    ASSERT_EQ(source.size(), kFrame * kFrames);
    const Coded gated = Code("shake_intra_gated", false, 1, source);
    const Coded everywhere = Code("shake_intra_everywhere", false, 0, source);
    // Counting an intra macroblock's bits by its mb_type alone, intra took
    // a third of the picture here for 78 % more bits at the same PSNR.
    EXPECT_LE(double(everywhere.pBytes), 1.05 * double(gated.pBytes));
    EXPECT_GE(everywhere.pPsnr, gated.pPsnr - 0.05);
}

} // namespace intra_in_p

INSTANTIATE_TEST_SUITE_P(Rows, StreamRows, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info)
                         { return std::string(info.param.name); });

} // namespace
