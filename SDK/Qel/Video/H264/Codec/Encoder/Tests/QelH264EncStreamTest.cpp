// Whole streams from the encoder's slice loop: a one-layer, one-thread test
// encoder (its records, reference pictures and slice records set up here,
// the way construction and the frame driver will) codes sources made by
// ffmpeg at test time; every stream must decode silently with ffmpeg's
// strictest error detection, and every decoded frame must equal the
// encoder's own reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QelH264EncMb.h"
#include "QelH264EncMeTestUtil.h"
#include "QelH264EncRc.h"
#include "QelH264EncSyntax.h"
#include "QelH264EncTraceUtil.h"
#include "SDK/Qel/Security/QelMd5.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/QelH264Decoder.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"

namespace
{

using qel_enc_test::Layer;
using qel_enc_test::Picture;

std::string Md5Hex(const uint8_t d[16])
{
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i)
        s += {hex[d[i] >> 4], hex[d[i] & 15]};
    return s;
}

std::string PictureMd5(const QelImage* im, uint32_t width, uint32_t height)
{
    QelMd5Ctx ctx;
    QelMd5CtxConstruct(&ctx);
    for (uint32_t y = 0; y < height; ++y)
        QelMd5CtxUpdate(&ctx, im->y + size_t(y) * im->pitchY, width);
    for (const uint8_t* plane : {im->u, im->v})
        for (uint32_t y = 0; y < height / 2; ++y)
            QelMd5CtxUpdate(&ctx, plane + size_t(y) * im->pitchC, width / 2);
    uint8_t d[16];
    QelMd5CtxFinal(&ctx, d);
    QelMd5CtxDestruct(&ctx);
    return Md5Hex(d);
}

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

// The framemd5 column of ffmpeg's decoding; errors fail the decode.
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
        if (!line.empty() && line[0] != '#' && comma != std::string::npos)
            md5s.push_back(line.substr(comma + 2));
        else if (!line.empty() && line[0] != '#')
            md5s.push_back("error: " + line);
        line.clear();
    }
    return md5s;
}

struct Row
{
    const char* name;
    const char* source; // lavfi source
    uint32_t width, height, frames;
    uint32_t qp;
    bool pFrames;
    uint32_t maxSliceSize; // 0: no limit
    uint32_t transform8x8 = 0;
    uint32_t intraCoding = 0; // intra coding mode of P pictures
    uint32_t intraSkip = 1;
    uint32_t meMethod = 1; // 0 full, 1 diamond
    uint32_t meAccuracy = 2;
    uint32_t nonSqrBlk = 0; // 1: rectangles searched, not merged from 8x8
    uint16_t sarWidth = 1, sarHeight = 1;
    uint32_t rcKbps = 0;  // the rate controller (method 1) at this rate, else fixed QP
    bool twoRefs = false; // two active references from the third picture on
    // Pictures from the second on in two regions (split mid-row), every
    // other one an all-skip picture.
    bool skipRegions = false;
    bool large = false; // only with QEL_FULL_TESTS
    bool cabac = false;
};

uint32_t Ceil16(uint32_t v)
{
    return (v + 15) & ~15u;
}

// One layer, one thread, fixed QP, temporal mode 0: every frame refers to
// the one before.
class TestEncoder
{
  public:
    TestEncoder(const Row& row)
        : row_(row), w16_(Ceil16(row.width)), h16_(Ceil16(row.height)),
          layer_(w16_, h16_, RecPitchY(w16_), RecPitchY(w16_) / 2, w16_),
          input_(allocator_, w16_, h16_, false), pics_{{allocator_, w16_, h16_, true},
                                                       {allocator_, w16_, h16_, true},
                                                       {allocator_, w16_, h16_, true}}
    {
        enc_ = std::make_unique<QelH264Encoder>();
        memset(enc_.get(), 0, sizeof(QelH264Encoder));
        enc_->cfg.annexB = true;
        enc_->cfg.activeCodecVersion = 2;
        enc_->allocator = allocator_.Get();
        enc_->numSQLyrs = 1;
        enc_->fps = 15;
        QelMutexConstruct(&enc_->mutex);
        QelH264EncInitSps_(&enc_->sps[0], 0, row.width, row.height, 15, row.twoRefs ? 2 : 0, false,
                           row.cabac, row.transform8x8 != 0, row.sarWidth, row.sarHeight);
        QelInitPps(&pps_, 0, 0, row.cabac ? 1 : 0, uint8_t(row.qp), 0);
        enc_->pps = &pps_;
        QelH264EncSLyrData& l = layer_.lyr;
        enc_->sqLyrData[0] = &l;
        l.pps = &pps_;
        l.sps = &enc_->sps[0];
        l.isLowestLyr = 1;
        l.noInterLayerPredFlag = 1;
        l.qp = uint8_t(row.qp);
        l.input = input_.Get();
        l.sliceList = &slice_;
        l.reconstruct = 1;
        l.meMethod = row.meMethod;
        l.meAccuracy = row.meAccuracy;
        l.nonSqrBlkMode = row.nonSqrBlk;
        l.searchRangeX = l.searchRangeY = 16;
        l.iSkipMode = row.intraSkip;
        l.transform8x8Mode = row.transform8x8;
        l.fps = 15;
        if (row.rcKbps != 0)
        {
            l.rcMethod = 1;
            l.targetRate = l.nominalRate = row.rcKbps;
            l.initQp = l.initQpCopy = uint8_t(row.qp);
            pending_.assign(l.numMbs, 0);
            l.refreshPending = pending_.data();
            QelRCConstruct(&rc_, &l, 0, 1);
            rc_.inputFps = 15;
            l.rc = &rc_;
        }
        avail_.resize(l.numMbs);
        work_.resize(l.numMbs);
        starts_.resize(l.numMbs);
        QelNeighborsSet16x16Blk_(l.mbWidth, l.mbHeight, avail_.data());
        l.availMask = avail_.data();
        l.availWork = work_.data();
        l.codedMap = starts_.data();
        QelMbListInit(l.mb, l.numMbs);
        memset(&slice_, 0, sizeof slice_);
        QelSliceSetInvTrans4x4Fn(&slice_.core, false);
        out_.resize(2 << 20);
    }
    ~TestEncoder() { QelMutexDestruct(&enc_->mutex); }

    static uint32_t RecPitchY(uint32_t width) { return width + 64; }

    // Parameter sets, then every frame of yuv; false when a frame failed.
    std::vector<uint8_t> Encode(const std::vector<uint8_t>& yuv)
    {
        std::vector<uint8_t> stream;
        QelDataBuffer buf;
        QelDataBufferConstruct(&buf, 1024, allocator_.Get());
        EXPECT_EQ(QelH264EncoderGetSeqParamSet(enc_.get(), 0, &buf), QEL_H264_STATUS_Success);
        Append(&stream, buf);
        uint32_t numPps = 0;
        EXPECT_EQ(QelH264EncoderGetPicParamSets(enc_.get(), 0, &buf, &numPps),
                  QEL_H264_STATUS_Success);
        EXPECT_EQ(numPps, 1u);
        Append(&stream, buf);
        QelDataBufferDestruct(&buf);
        const size_t frameBytes = size_t(row_.width) * row_.height * 3 / 2;
        for (uint32_t f = 0; f * frameBytes < yuv.size(); ++f)
        {
            EncodeFrame(yuv.data() + f * frameBytes, f, &stream);
            frameEnds.push_back(stream.size());
        }
        return stream;
    }

    std::vector<std::string> recMd5;
    std::vector<size_t> frameEnds; // stream offset after each picture

  private:
    static void Append(std::vector<uint8_t>* s, QelDataBuffer& b)
    {
        const uint8_t* d = QelDataBufferGetData(&b);
        s->insert(s->end(), d, d + QelDataBufferGetLength(&b));
    }

    void EncodeFrame(const uint8_t* src, uint32_t f, std::vector<uint8_t>* stream)
    {
        QelH264EncSLyrData& l = layer_.lyr;
        QelImage* in = input_.Get();
        const uint32_t w = row_.width, h = row_.height;
        // The visible picture, its last column and row repeated up to the
        // macroblock grid.
        const auto copy = [](uint8_t* dst, uint32_t pitch, const uint8_t* from, uint32_t width,
                             uint32_t height, uint32_t width16, uint32_t height16)
        {
            for (uint32_t y = 0; y < height16; ++y)
            {
                const uint8_t* row = from + size_t(y < height ? y : height - 1) * width;
                for (uint32_t x = 0; x < width16; ++x)
                    dst[size_t(y) * pitch + x] = row[x < width ? x : width - 1];
            }
        };
        copy(in->y, in->pitchY, src, w, h, w16_, h16_);
        copy(in->u, in->pitchC, src + w * h, w / 2, h / 2, w16_ / 2, h16_ / 2);
        copy(in->v, in->pitchC, src + w * h + w * h / 4, w / 2, h / 2, w16_ / 2, h16_ / 2);
        const bool idr = f == 0 || !row_.pFrames;
        const size_t frameStart = stream->size();
        QelImage* rec = pics_[f % 3].Get();
        l.reconPic = rec;
        if (f == 0)
        {
            QelOffsetsInputSet16x16Blk_(w16_, h16_, l.mb, in->pitchY, in->pitchC);
            QelOffsetsReconSet16x16Blk_(w16_, h16_, l.mb, rec->pitchY, rec->pitchC);
        }
        // The list a decoder forms by default: the latest pictures first.
        l.frameList->refPicList0[0] = pics_[(f + 2) % 3].Get();
        l.frameList->refPicList0[1] = pics_[(f + 1) % 3].Get();
        l.frameList->numRefIdxL0 = idr ? 0 : row_.twoRefs && f >= 2 ? 2 : 1;
        l.frameList->numRefFrames = row_.twoRefs ? 2 : 1;
        l.nalRefIdc = idr ? 3 : 2;
        l.nalUnitType = idr ? 5 : 1;
        l.idrFlag = idr;
        if (idr)
        {
            l.frameNum = 0;
            l.idrPicId = uint16_t(f & 1);
        }
        l.refListState = QelRefPicCtrl{};
        QelMbListInit(l.mb, l.numMbs);
        l.iCodingMode = row_.intraCoding;
        memcpy(l.availWork, l.availMask, l.numMbs);
        memset(l.codedMap, 0, l.numMbs);
        if (l.rc)
        {
            l.temporalId = 0;
            l.frameType = idr ? 3 : 0;
            ASSERT_EQ(QelRCGetFrameQP(l.rc, &l, &gd_, 0, 0), 0u);
        }
        QelSlice& s = slice_.core;
        QelInitSliceHeader(&l, &s);
        s.slice_type = idr ? 2 : 0;
        s.disable_deblocking_filter_idc = 1; // reconstruction = decoded picture
        for (uint32_t q = 0; q < QEL_FRAME_LIST_MAX_REFS && q < 34; ++q)
            s.refPicList0[q] = l.frameList->refPicList0[q];
        slice_.qpSum = 0;
        slice_.residualBits = 0;
        slice_.skipPicture = row_.skipRegions && f % 2 == 1;
        const uint32_t limit = row_.maxSliceSize ? row_.maxSliceSize : uint32_t(out_.size());
        const uint32_t split = row_.skipRegions && f > 0 ? l.numMbs / 2 : l.numMbs;
        const uint32_t regions[2][2] = {{0, split - 1}, {split, l.numMbs - 1}};
        for (uint32_t r = 0; r < (split < l.numMbs ? 2u : 1u); ++r)
        {
            slice_.firstMbInRegion = regions[r][0];
            slice_.lastMbInRegion = regions[r][1];
            slice_.numMbsEncoded = 0;
            EncodeRegion(limit, stream);
            if (::testing::Test::HasFatalFailure())
                return;
        }
        if (l.rc)
        {
            const int32_t bits = int32_t(8 * (stream->size() - frameStart));
            l.rc->mbQpSum = int32_t(slice_.qpSum);
            EXPECT_EQ(QelRCUpdateFrame(l.rc, &l, &gd_, 0, 0, bits, int32_t(slice_.residualBits), 0),
                      0u);
        }
        l.frameNum = uint16_t(l.frameNum + 1);
        recMd5.push_back(PictureMd5(rec, w, h));
        // The reference for the next frame: borders and half-sample planes.
        QelImagePad(rec);
        const ptrdiff_t shift = -29 * ptrdiff_t(rec->pitchY) - 29;
        std::vector<int16_t> tmp(2 * size_t(rec->pitchY));
        QelImageCreateHalfPelImages_AUTO_(
            rec->y + shift, rec->halfPel[0] + shift, rec->halfPel[1] + shift,
            rec->halfPel[2] + shift, rec->pitchY, rec->width + 58, rec->height + 58, tmp.data());
        rec->halfPelReady = 1;
    }

    // The region's slices, one after another, each from the first
    // macroblock the ones before did not take.
    void EncodeRegion(uint32_t limit, std::vector<uint8_t>* stream)
    {
        QelH264EncSLyrData& l = layer_.lyr;
        QelSlice& s = slice_.core;
        const uint32_t size = slice_.lastMbInRegion - slice_.firstMbInRegion + 1;
        while (slice_.numMbsEncoded < size)
        {
            const uint32_t first = slice_.firstMbInRegion + slice_.numMbsEncoded;
            QelSliceUpdateNeighborFlags(l.availWork, l.codedMap, first, l.mbWidth, l.numMbs);
            s.first_mb_in_slice = first;
            // The output buffer has room for one macroblock beyond the limit
            // (the one being tested, or a large first one).
            QelBitstreamConstruct(&s.bs, out_.data(), std::min<size_t>(limit + 4096, out_.size()));
            s.bs.epbConvertedPos = 5; // start code and NAL header stay as written
            uint32_t last = 0;
            QelEncodeSlice(enc_.get(), &l, &slice_, &last, limit, true);
            QelMakeRbsp(&s.bs);
            ASSERT_FALSE(QelBitstreamHasOverrun(&s.bs));
            ASSERT_EQ(s.bs.position % 8, 0u);
            const size_t bytes = s.bs.position / 8;
            // Only a slice's first macroblock may take it past the limit:
            // it is kept so that every slice advances.
            if (row_.maxSliceSize && last > first)
            {
                EXPECT_LE(bytes, row_.maxSliceSize);
            }
            stream->insert(stream->end(), out_.begin(), out_.begin() + bytes);
        }
        ASSERT_EQ(slice_.numMbsEncoded, size);
    }

    Row row_;
    uint32_t w16_, h16_;
    QelTestAllocator allocator_;
    Layer layer_;
    Picture input_;
    Picture pics_[3];
    std::unique_ptr<QelH264Encoder> enc_;
    QelH264EncPps pps_{};
    QelRC rc_{};
    QelGd gd_{};
    std::vector<uint8_t> pending_;
    QelH264EncSlice slice_;
    std::vector<uint8_t> avail_, work_, starts_, out_;
};

// Our own decoder fed one access unit per call, as the decoder plug-in
// feeds it: the MD5 of every picture it outputs.
std::vector<std::string> OwnDecoderMd5s(const std::vector<uint8_t>& stream,
                                        const std::vector<size_t>& frameEnds)
{
    std::vector<std::string> md5s;
    QelH264DecCfg cfg;
    QelH264DecCfgConstruct(&cfg);
    QelH264DecCfgSetMaxThreads(&cfg, 1);
    QelH264DecCfgSetMaxSLyrs(&cfg, 1);
    QelH264DecCfgSetAnnexB(&cfg, 1);
    QelAllocator* allocator = QelMallocAllocatorGetDefault();
    QelH264Decoder dec{};
    if (QelH264DecoderConstruct(&dec, &cfg, allocator) == nullptr)
        return md5s;
    QelYuv420Image image;
    QelYuv420ImageConstructDefault(&image, allocator);
    size_t start = 0;
    uint32_t timestamp = 0;
    for (size_t end : frameEnds)
    {
        QelDataBuffer b;
        QelDataBufferConstruct(&b, end - start + 1, allocator);
        memcpy(b.data, stream.data() + start, end - start);
        b.length = end - start;
        start = end;
        uint32_t outLayer = 0;
        timestamp += 9000;
        const QelH264Status status = QelH264DecoderDecode(&dec, &b, true, timestamp, &outLayer);
        QelDataBufferDestruct(&b);
        if (status != QEL_H264_STATUS_Success)
            md5s.push_back("status " + std::to_string(status));
        if (outLayer != 1)
            continue;
        QelH264DecodedImageInfo info;
        QelH264DecodedImageInfoConstructDefault(&info);
        bool more = false;
        if (QelH264DecoderGetYuv420Image(&dec, 0, &image, &info, &more) == QEL_H264_STATUS_Success)
        {
            QelMd5Ctx ctx;
            QelMd5CtxConstruct(&ctx);
            const uint64_t w = QelYuv420ImageGetWidth(&image), h = QelYuv420ImageGetHeight(&image);
            const uint8_t* planes[3] = {QelYuv420ImageGetStartPixelY(&image),
                                        QelYuv420ImageGetStartPixelU(&image),
                                        QelYuv420ImageGetStartPixelV(&image)};
            const uint64_t pitches[3] = {QelYuv420ImageGetPitchY(&image),
                                         QelYuv420ImageGetPitchU(&image),
                                         QelYuv420ImageGetPitchV(&image)};
            for (int p = 0; p < 3; ++p)
                for (uint64_t y = 0; y < (p ? h / 2 : h); ++y)
                    QelMd5CtxUpdate(&ctx, planes[p] + y * pitches[p], p ? w / 2 : w);
            uint8_t d[16];
            QelMd5CtxFinal(&ctx, d);
            QelMd5CtxDestruct(&ctx);
            md5s.push_back(Md5Hex(d));
        }
        QelH264DecodedImageInfoDestruct(&info);
    }
    QelYuv420ImageDestruct(&image);
    QelH264DecoderDestruct(&dec);
    return md5s;
}

class StreamRows : public testing::TestWithParam<Row>
{
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(QelH264DecoderInitialize()); }
    static void TearDownTestSuite() { QelH264DecoderUninitialize(); }
};

TEST_P(StreamRows, DecodesAsReconstructed)
{
    const Row& row = GetParam();
    if (row.large && !std::getenv("QEL_FULL_TESTS"))
        GTEST_SKIP() << "large picture: QEL_FULL_TESTS";
    const std::string size = std::to_string(row.width) + "x" + std::to_string(row.height);
    // "camera": a still of 2560x1440 panned by a moving crop, with temporal
    // noise and a light blur, as a camera gives.
    const std::string w = std::to_string(row.width), h = std::to_string(row.height);
    const std::string input =
        std::string(row.source) == "camera"
            ? "\"mandelbrot=size=2560x1440:rate=15:maxiter=300,trim=end_frame=1,"
              "loop=loop=-1:size=1,crop=w=" +
                  w + ":h=" + h +
                  ":x='(iw-ow)/2+n*3':y='(ih-oh)/2+n*2',noise=alls=6:allf=t,gblur=sigma=0.6\""
            : std::string(row.source) + "=size=" + size + ":rate=15";
    const std::vector<uint8_t> yuv =
        RunBytes("ffmpeg -v error -f lavfi -i " + input + " -frames:v " +
                 std::to_string(row.frames) + " -pix_fmt yuv420p -f rawvideo -");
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
    const std::string path = std::string(QEL_TEST_BINARY_DIR) + "/enc-" + row.name + ".264";
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(stream.data(), 1, stream.size(), file);
    fclose(file);
    EXPECT_EQ(FfmpegMd5s(path), encoder.recMd5);
    EXPECT_EQ(OwnDecoderMd5s(stream, encoder.frameEnds), encoder.recMd5);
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
        else if (name == "frame_num")
        {
            ++slices;
            ASSERT_EQ(value, row.pFrames ? long(picture % 256) : 0) << "picture " << picture;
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
                     [](Row& r) { r.skipRegions = true; }),
                With(R("mandelbrot_qcif_p_skip_regions_slices300", "mandelbrot",
                       176, 144, 4, 26, true, 300),
                     [](Row& r) { r.skipRegions = true; }),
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

INSTANTIATE_TEST_SUITE_P(Rows, StreamRows, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info)
                         { return std::string(info.param.name); });

} // namespace
