// Two- and three-layer streams from the slice loop: a base layer and dyadic
// enhancement layers coded by the test encoder over sources made by ffmpeg
// at test time. The base layer alone (enhancement units, subset SPS
// and the upper layer's PPS taken out) must decode silently with ffmpeg's
// strictest error detection to the encoder's base reconstruction, and our
// decoder, decoding every layer, must give the encoder's reconstruction of
// each layer, picture by picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QelH264EncTwoLayerFixture.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/QelH264Decoder.h"

namespace
{

using qel_enc_test::TwoLayerEncoder;
using qel_enc_test::TwoLayerRow;

std::vector<uint8_t> RunBytes(const std::string& command)
{
    std::vector<uint8_t> out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

// The NAL units of an Annex B stream, each with its start code.
std::vector<std::vector<uint8_t>> Units(const std::vector<uint8_t>& s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1)
            starts.push_back(i);
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k)
        units.emplace_back(s.begin() + starts[k],
                           s.begin() + (k + 1 < starts.size() ? starts[k + 1] : s.size()));
    return units;
}

// The AVC base layer: prefix units, subset SPS, enhancement slices and any
// PPS but the first (id 0, first payload bit 1) removed.
std::vector<uint8_t> BaseLayer(const std::vector<uint8_t>& stream)
{
    std::vector<uint8_t> out;
    for (const auto& u : Units(stream))
    {
        const uint8_t type = u[4] & 31;
        if (type == 14 || type == 15 || type == 20 || (type == 8 && !(u[5] & 0x80)))
            continue;
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

std::vector<std::string> FfmpegMd5s(const std::string& path)
{
    const std::vector<uint8_t> text =
        RunBytes("ffmpeg -threads 1 -v error -err_detect explode -i " + path +
                 " -fps_mode passthrough -pix_fmt yuv420p -f framemd5 - 2>&1");
    std::vector<std::string> md5s;
    std::string line;
    for (uint8_t c : text)
    {
        if (c != '\n')
        {
            line += char(c);
            continue;
        }
        const size_t comma = line.rfind(", ");
        if (!line.empty() && line[0] != '#')
            md5s.push_back(comma != std::string::npos ? line.substr(comma + 2) : "error: " + line);
        line.clear();
    }
    return md5s;
}

// Our decoder over every access unit, every layer decoded: the MD5 of the
// picture of `layer` per access unit (an access unit gives one).
std::vector<std::string> OwnDecoderMd5s(const std::vector<uint8_t>& stream,
                                        const std::vector<size_t>& ends, uint32_t layers,
                                        uint32_t layer)
{
    std::vector<std::string> md5s;
    QelH264DecCfg cfg;
    QelH264DecCfgConstruct(&cfg);
    QelH264DecCfgSetMaxThreads(&cfg, 1);
    QelH264DecCfgSetMaxSLyrs(&cfg, layers);
    QelH264DecCfgSetAnnexB(&cfg, 1);
    QelAllocator* allocator = QelMallocAllocatorGetDefault();
    QelH264Decoder dec{};
    if (QelH264DecoderConstruct(&dec, &cfg, allocator) == nullptr)
        return {"no decoder"};
    EXPECT_EQ(QelH264DecoderSetNumSLyrsToDecode(&dec, layers, 2), QEL_H264_STATUS_Success);
    QelYuv420Image image;
    QelYuv420ImageConstructDefault(&image, allocator);
    size_t start = 0;
    uint32_t timestamp = 0;
    for (size_t end : ends)
    {
        QelDataBuffer b;
        QelDataBufferConstruct(&b, end - start + 1, allocator);
        memcpy(b.data, stream.data() + start, end - start);
        b.length = end - start;
        start = end;
        uint32_t layers = 0;
        timestamp += 9000;
        const QelH264Status status = QelH264DecoderDecode(&dec, &b, true, timestamp, &layers);
        QelDataBufferDestruct(&b);
        {
            if (status != QEL_H264_STATUS_Success)
            {
                md5s.push_back("status " + std::to_string(status));
                continue;
            }
            QelH264DecodedImageInfo info;
            QelH264DecodedImageInfoConstructDefault(&info);
            bool more = false;
            const QelH264Status got =
                QelH264DecoderGetYuv420Image(&dec, layer, &image, &info, &more);
            if (got != QEL_H264_STATUS_Success)
                md5s.push_back("image status " + std::to_string(got));
            else
            {
                const uint8_t* const planes[3] = {QelYuv420ImageGetStartPixelY(&image),
                                                  QelYuv420ImageGetStartPixelU(&image),
                                                  QelYuv420ImageGetStartPixelV(&image)};
                const uint64_t pitches[3] = {QelYuv420ImageGetPitchY(&image),
                                             QelYuv420ImageGetPitchU(&image),
                                             QelYuv420ImageGetPitchV(&image)};
                md5s.push_back(qel_enc_test::PlanesMd5(planes, pitches,
                                                       uint32_t(QelYuv420ImageGetWidth(&image)),
                                                       uint32_t(QelYuv420ImageGetHeight(&image))));
            }
            QelH264DecodedImageInfoDestruct(&info);
        }
    }
    QelYuv420ImageDestruct(&image);
    QelH264DecoderDestruct(&dec);
    return md5s;
}

class TwoLayerRows : public testing::TestWithParam<TwoLayerRow>
{
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(QelH264DecoderInitialize()); }
    static void TearDownTestSuite() { QelH264DecoderUninitialize(); }
};

TEST_P(TwoLayerRows, EachLayerDecodesAsReconstructed)
{
    const TwoLayerRow& row = GetParam();
    const std::string size = std::to_string(row.width) + "x" + std::to_string(row.height);
    const std::vector<uint8_t> yuv = RunBytes(
        "ffmpeg -v error -f lavfi -i " + std::string(row.source) + "=size=" + size +
        ":rate=15 -frames:v " + std::to_string(row.frames) + " -pix_fmt yuv420p -f rawvideo -");
    ASSERT_EQ(yuv.size(), size_t(row.width) * row.height * 3 / 2 * row.frames);
    TwoLayerEncoder encoder(row);
    const std::vector<uint8_t> stream = encoder.Encode(yuv);
    ASSERT_FALSE(HasFatalFailure());
    const std::string path = std::string(QEL_TEST_BINARY_DIR) + "/enc2-" + row.name + ".264";
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::vector<uint8_t> base = BaseLayer(stream);
    fwrite(base.data(), 1, base.size(), file);
    fclose(file);
    EXPECT_EQ(FfmpegMd5s(path), encoder.recMd5[0]);
    for (uint32_t layer = 0; layer < row.layers; ++layer)
    {
        EXPECT_EQ(OwnDecoderMd5s(stream, encoder.frameEnds, row.layers, layer),
                  encoder.recMd5[layer])
            << "layer " << layer;
    }
    // The rows exercise what they are named for.
    if (!row.skippedUpper && row.frames > 1)
    {
        EXPECT_GT(encoder.upperInter, 0u);
        EXPECT_GT(encoder.upperBaseMode, 0u);
        EXPECT_LT(encoder.upperBaseMode, encoder.upperInter);
        EXPECT_GT(encoder.upperResPred, 0u);
        EXPECT_GT(encoder.upperSkip, 0u);
        EXPECT_EQ(encoder.upperResearched > 0, row.me8x8 != 0);
    }
    if (row.refreshWalk)
    {
        EXPECT_GE(encoder.baseRefreshed, (row.frames - 1) * row.height / 32);
    }
    if (row.maxSliceSize != 0)
    {
        EXPECT_GT(encoder.upperSlices, row.frames);
    }
    printf("%s: upper inter %u, base mode %u, residual prediction %u, P_Skip %u, re-searched %u\n",
           row.name, encoder.upperInter, encoder.upperBaseMode, encoder.upperResPred,
           encoder.upperSkip, encoder.upperResearched);
}

TwoLayerRow R(const char* name, const char* source, uint32_t frames, uint32_t qpBase,
              uint32_t qpUpper)
{
    return TwoLayerRow{name, source, 352, 288, frames, qpBase, qpUpper};
}

TwoLayerRow With(TwoLayerRow r, void (*change)(TwoLayerRow&))
{
    change(r);
    return r;
}

const TwoLayerRow kRows[] = {
    R("testsrc2_cif_qp30_26", "testsrc2", 4, 30, 26),
    R("mandelbrot_cif_qp26_30", "mandelbrot", 3, 26, 30),
    With(R("cabac_testsrc2_cif_qp30_26", "testsrc2", 4, 30, 26),
         [](TwoLayerRow& r) { r.cabac = true; }),
    With(R("cabac_mandelbrot_cif_qp26_30", "mandelbrot", 3, 26, 30),
         [](TwoLayerRow& r) { r.cabac = true; }),
    // Macroblocks taken back out of full slices are coded again from their
    // inheritance.
    With(R("testsrc2_cif_slices300", "testsrc2", 3, 30, 30),
         [](TwoLayerRow& r) { r.maxSliceSize = 300; }),
    With(R("cabac_mandelbrot_cif_slices1200", "mandelbrot", 3, 26, 28),
         [](TwoLayerRow& r)
         {
             r.cabac = true;
             r.maxSliceSize = 1200;
         }),
    // The 8x8 transform in both layers (the base choosing by its mode).
    With(R("testsrc2_cif_t8x8_1", "testsrc2", 3, 30, 26),
         [](TwoLayerRow& r) { r.transform8x8 = 1; }),
    With(R("cabac_mandelbrot_cif_t8x8_3", "mandelbrot", 3, 26, 30),
         [](TwoLayerRow& r)
         {
             r.cabac = true;
             r.transform8x8 = 3;
         }),
    // A whole-sample lower layer: inherited vectors only clamped; and the
    // window search of re-searched quarters.
    With(R("mandelbrot_cif_acc0_full", "mandelbrot", 3, 26, 26),
         [](TwoLayerRow& r)
         {
             r.meAccuracy = 0;
             r.meMethod = 0;
         }),
    With(R("cabac_testsrc2_cif_no_research", "testsrc2", 3, 30, 26),
         [](TwoLayerRow& r)
         {
             r.cabac = true;
             r.me8x8 = 0;
         }),
    // Two slice regions in the upper layer: neighbours across the boundary
    // count with their inherited vectors.
    With(R("testsrc2_cif_upper_regions", "testsrc2", 4, 30, 26),
         [](TwoLayerRow& r) { r.upperRegions = true; }),
    With(R("cabac_mandelbrot_cif_upper_regions_slices300", "mandelbrot", 3, 26, 30),
         [](TwoLayerRow& r)
         {
             r.cabac = true;
             r.upperRegions = true;
             r.maxSliceSize = 300;
         }),
    // Skipped slices of the upper layer: base-mode prediction plus the
    // base layer's residual.
    With(R("testsrc2_cif_skipped_upper", "testsrc2", 4, 30, 26),
         [](TwoLayerRow& r) { r.skippedUpper = true; }),
    With(R("cabac_mandelbrot_cif_skipped_upper_regions", "mandelbrot", 3, 26, 30),
         [](TwoLayerRow& r)
         {
             r.cabac = true;
             r.skippedUpper = true;
             r.upperRegions = true;
         }),
    // Three layers: the middle one keeps its intra samples and its residue
    // for the top one.
    With(R("three_layers_testsrc2", "testsrc2", 3, 30, 28),
         [](TwoLayerRow& r)
         {
             r.layers = 3;
             r.width = 384;
             r.height = 256;
         }),
    With(R("cabac_three_layers_mandelbrot_t8x8_1", "mandelbrot", 3, 26, 30),
         [](TwoLayerRow& r)
         {
             r.cabac = true;
             r.layers = 3;
             r.width = 384;
             r.height = 256;
             r.transform8x8 = 1;
         }),
    With(R("three_layers_testsrc2_skipped_upper", "testsrc2", 3, 30, 28),
         [](TwoLayerRow& r)
         {
             r.layers = 3;
             r.width = 384;
             r.height = 256;
             r.skippedUpper = true;
         }),
    // The intra refresh walk of the base layer under CABAC.
    With(R("cabac_testsrc2_cif_refresh_walk", "testsrc2", 4, 30, 26),
         [](TwoLayerRow& r)
         {
             r.cabac = true;
             r.refreshWalk = true;
         }),
};

INSTANTIATE_TEST_SUITE_P(Rows, TwoLayerRows, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<TwoLayerRow>& info)
                         { return std::string(info.param.name); });

} // namespace
