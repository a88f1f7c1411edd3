// Whole streams from the encoder object: a test encoder constructs it and
// codes one layer (the base layer) through the layer coder on 1, 2 or 4
// slice threads, doing the frame driver's part itself; sources are made by
// ffmpeg at test time. Every stream must decode silently with ffmpeg's
// strictest error detection, and every decoded frame (non-reference ones
// through the test switch) must equal the encoder's own reconstruction, in
// ffmpeg and in our decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QelH264EncFrameSetup.h"
#include "QelH264EncMb.h"
#include "QelH264EncMeTestUtil.h"
#include "QelH264EncRc.h"
#include "QelH264EncSyntax.h"
#include "QelH264EncTraceUtil.h"
#include "QelH264EncoderTesting.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelRandom.h"
#include "SDK/Qel/Security/QelMd5.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/QelH264Decoder.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFrameListEnc.h"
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
    bool twoRefs = false; // every picture kept: several active references
    // Two threads whose regions meet mid-row from the second picture on,
    // every other picture all-skip.
    bool skipRegions = false;
    bool large = false; // only with QEL_FULL_TESTS
    bool cabac = false;
    uint32_t threads = 1;
    uint32_t tMode = 0;
    uint8_t avcFilterIdc3 = 0;
    bool constrainedIntra = false;
    uint32_t refreshPeriod = 0;    // intra walk refresh of the base layer
    int32_t nullBufferThread = -1; // the output callback gives this thread none
    // The base layer of a two-layer encoder: its records also prepare the
    // upper layer's prediction (the upper layer itself is not coded here).
    bool upperLayer = false;
    // This thread's first slice waits until every other region is done,
    // then 10 ms pass on the manual clock: its region is the slowest.
    int32_t slowThread = -1;
};

uint32_t Ceil16(uint32_t v)
{
    return (v + 15) & ~15u;
}

// Random bytes 0, 1, 2, ...: the first idr_pic_id is fixed, so streams are
// the same run to run.
struct CountingSource
{
    static QelBool Open() { return true; }
    static void Close() {}
    static QelBool Generate(uint8_t* buffer, QelSizeT length)
    {
        for (QelSizeT i = 0; i < length; ++i)
            buffer[i] = uint8_t(i);
        return true;
    }
    static constexpr QelRandomSourceOps kOps = {Open, Close, Generate};
};

// One layer through the encoder object: construction from the row's
// configuration, then per frame what the frame driver does for the layer
// (frame type, picture and reference lists from the frame list, NAL header
// fields, the input picture) and QelEncodeSQLyr_ on the encoder's threads.
// Reference pictures get their half-sample planes here, as the image stage
// will make them.
class TestEncoder
{
  public:
    TestEncoder(const Row& row)
        : row_(row), w16_(Ceil16(row.width)), h16_(Ceil16(row.height)),
          source_(allocator_, w16_, h16_, false)
    {
        QelH264EncCfg cfg;
        // With an upper layer the row's picture is the base layer's.
        const uint32_t scale = row.upperLayer ? 2 : 1;
        QelH264EncCfgConstruct(&cfg, row.threads, scale * row.width, scale * row.height);
        cfg.annexB = 1;
        cfg.activeCodecVersion = 2;
        // One PPS without constrained intra prediction, unless asked.
        cfg.decLoopMode = row.constrainedIntra ? 0 : 2;
        cfg.avcFilterIdc3 = row.avcFilterIdc3;
        cfg.allRef = row.twoRefs;
        cfg.sarWidth = row.sarWidth;
        cfg.sarHeight = row.sarHeight;
        cfg.tailSliceAggregationOn = 0;
        QelH264EncSLyrCfg layer;
        QelH264EncSLyrCfgConstructDefault(&layer);
        layer.tMode = row.tMode;
        layer.transformSelection = row.transform8x8;
        QelH264EncQLyrCfg& q = layer.qLyrCfg[0];
        q.ecMode = row.cabac ? 1 : 0;
        q.rateController.method = row.rcKbps != 0 ? 1 : 0;
        q.rateController.qpInit = row.qp;
        q.dblkOffsetEnabled = 0;
        for (QelH264EncTLyrCfg& t : layer.tLyrCfg)
        {
            t.iSkipMode = row.intraSkip;
            t.iCodingMode = row.intraCoding;
            t.meCfg.basic.method = row.meMethod;
            t.meCfg.basic.accuracyMode = row.meAccuracy;
            t.meCfg.basic.nonSqrBlkMode = row.nonSqrBlk;
            t.meCfg.basic.searchRangeX = t.meCfg.basic.searchRangeY = 16;
            t.meCfg.basic.earlySkip = 0;
            t.meCfg.me4x4 = 0;
        }
        const QelH264EncSLyrCfg* layers[] = {&layer, row.upperLayer ? &layer : nullptr, nullptr};
        enc_ = std::make_unique<QelH264Encoder>();
        constructed_ =
            QelH264EncoderConstruct(enc_.get(), &cfg, layers, allocator_.Get()) != nullptr;
        QelH264EncSLyrCfgDestruct(&layer);
        QelH264EncCfgDestruct(&cfg);
        if (!constructed_)
            return;
        QelH264EncSLyrData& l = *enc_->sqLyrData[0];
        l.ilIntraImgCur = l.ilIntraImg;
        l.fps = 15;
        l.reconstruct = 1;
        l.noInterLayerPredFlag = 1;
        enc_->gd->tModeForRc = 0;
        if (row.rcKbps != 0)
        {
            l.targetRate = l.nominalRate = row.rcKbps;
            QelRCConstruct(l.rc, &l, 0, 1);
            l.rc->inputFps = 15;
        }
        const size_t capacity = (row.maxSliceSize ? row.maxSliceSize : 2u << 20) + 4096;
        for (uint32_t t = 0; t < enc_->numThreads; ++t)
            QelDataBufferConstruct(&buffers_[t], capacity, allocator_.Get());
    }
    ~TestEncoder()
    {
        if (!constructed_)
            return;
        for (uint32_t t = 0; t < enc_->numThreads; ++t)
            QelDataBufferDestruct(&buffers_[t]);
        QelH264EncoderDestruct(enc_.get());
    }

    QelH264Encoder* Encoder() { return enc_.get(); }

    // Parameter sets, then every frame of yuv.
    std::vector<uint8_t> Encode(const std::vector<uint8_t>& yuv)
    {
        std::vector<uint8_t> stream;
        EXPECT_TRUE(constructed_);
        if (!constructed_)
            return stream;
        EXPECT_EQ(enc_->numPps[0], 1u);
        Append(&stream, enc_->spsNal[0]);
        Append(&stream, enc_->ppsNal[0][0]);
        const size_t frameBytes = size_t(row_.width) * row_.height * 3 / 2;
        for (uint32_t f = 0; f * frameBytes < yuv.size(); ++f)
        {
            EncodeFrame(yuv.data() + f * frameBytes, f, &stream);
            if (::testing::Test::HasFatalFailure())
                break;
            frameEnds.push_back(stream.size());
        }
        return stream;
    }

    std::vector<std::string> recMd5;
    std::vector<size_t> frameEnds;  // stream offset after each picture
    std::vector<uint32_t> bits;     // what the layer coder reported per frame
    std::vector<uint32_t> overhead; // likewise

  private:
    static void Append(std::vector<uint8_t>* s, const QelDataBuffer& b)
    {
        const uint8_t* d = QelDataBufferGetDataConst(&b);
        s->insert(s->end(), d, d + QelDataBufferGetLength(&b));
    }

    static QelDataBuffer* GetBuffer(uint32_t thread, uint32_t* maxSliceSize, void* user)
    {
        auto* self = static_cast<TestEncoder*>(user);
        // What an output callback may ask: the current slice of its thread.
        QelH264Encoder* e = self->enc_.get();
        EXPECT_EQ(QelH264EncoderCurrentSliceIsFirstSlice(e, thread), self->coded_[thread] == 0);
        EXPECT_EQ(QelH264EncoderCurrentSliceGetSQLyr(e, thread), 0u);
        *maxSliceSize = self->row_.maxSliceSize ? self->row_.maxSliceSize : 2u << 20;
        if (int32_t(thread) == self->row_.slowThread && self->coded_[thread] == 0)
        {
            for (;;)
            {
                QelMutexLock(&e->counterMutex);
                const uint32_t done = e->doneCount; // 1 + the threads finished
                QelMutexUnlock(&e->counterMutex);
                if (done == e->numThreads)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            QelTimeAdvanceManualMonotonicTimeForTesting(10000000);
        }
        return int32_t(thread) == self->row_.nullBufferThread ? nullptr : &self->buffers_[thread];
    }

    static void Deliver(uint32_t thread, QelDataBuffer* buffer, void* user)
    {
        auto* self = static_cast<TestEncoder*>(user);
        Append(&self->nals_[thread], *buffer);
        // Only a slice's first macroblock may take it past the limit: it is
        // kept so that every slice advances.
        QelH264Encoder* e = self->enc_.get();
        const QelH264EncSlice* slice = e->threadData[thread].slice;
        const bool last =
            slice->numMbsEncoded == slice->lastMbInRegion - slice->firstMbInRegion + 1;
        EXPECT_EQ(QelH264EncoderCurrentSliceIsLastSlice(e, thread), last);
        EXPECT_EQ(QelH264EncoderCurrentSliceIsI(e, 0), self->enc_->sqLyrData[0]->isI != 0);
        EXPECT_EQ(QelH264EncoderCurrentSliceGetQp(e, 0), uint32_t(slice->core.qp));
        EXPECT_EQ(QelH264EncoderCurrentSliceGetDependencyId(e, 0), 0u);
        EXPECT_LE(QelH264EncoderCurrentSliceGetTemporalId(e, 0), 3u);
        const uint32_t mbs = slice->numMbsEncoded - self->coded_[thread];
        self->coded_[thread] = slice->numMbsEncoded;
        if (self->row_.maxSliceSize && mbs > 1)
        {
            EXPECT_LE(QelDataBufferGetLength(buffer), self->row_.maxSliceSize);
        }
    }

    void FillInput(const uint8_t* src)
    {
        QelImage* in = source_.Get();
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
        QelH264EncSLyrData& l = *enc_->sqLyrData[0];
        if (l.inputMode == 0)
            QelImageSetPtrs(enc_->inputImage, in);
        else
        {
            QelImage* own = l.input;
            for (uint32_t y = 0; y < h16_; ++y)
                memcpy(own->y + size_t(y) * own->pitchY, in->y + size_t(y) * in->pitchY, w16_);
            for (uint32_t y = 0; y < h16_ / 2; ++y)
            {
                memcpy(own->u + size_t(y) * own->pitchC, in->u + size_t(y) * in->pitchC, w16_ / 2);
                memcpy(own->v + size_t(y) * own->pitchC, in->v + size_t(y) * in->pitchC, w16_ / 2);
            }
        }
    }

    void EncodeFrame(const uint8_t* src, uint32_t f, std::vector<uint8_t>* stream)
    {
        QelH264Encoder* e = enc_.get();
        QelH264EncSLyrData& l = *e->sqLyrData[0];
        FillInput(src);
        const bool idr = f == 0 || !row_.pFrames;
        ASSERT_TRUE(qel_enc_test::BeginLayerFrame(e, &l, idr, row_.twoRefs));
        QelImage* rec = l.reconPic;
        const bool skip = row_.skipRegions && f % 2 == 1;
        for (uint32_t t = 0; t < e->numThreads; ++t)
        {
            l.sliceList[t].skipPicture = skip;
            nals_[t].clear();
            coded_[t] = 0;
        }
        if (row_.skipRegions && f == 1)
        {
            // Two regions that meet mid-row, as balancing leaves them.
            ASSERT_EQ(e->numThreads, 2u);
            l.sliceList[0].lastMbInRegion = l.numMbs / 2 - 1;
            l.sliceList[1].firstMbInRegion = l.numMbs / 2;
        }
        l.pktOverhead = 416;
        l.iMbRefreshPeriod = row_.refreshPeriod;
        uint32_t layerBits = 0, layerOverhead = 0;
        status = QelEncodeSQLyr_(e, &l, e->gd, GetBuffer, Deliver, this, 0, true, &layerBits,
                                 &layerOverhead);
        if (row_.nullBufferThread >= 0)
            return;
        ASSERT_EQ(status, QEL_H264_STATUS_Success);
        bits.push_back(layerBits);
        overhead.push_back(layerOverhead);
        size_t bytes = 0;
        for (uint32_t t = 0; t < e->numThreads; ++t)
            bytes += nals_[t].size();
        EXPECT_EQ(layerBits, 8 * bytes);
        // Without tail aggregation every slice NAL unit is a packet.
        EXPECT_EQ(layerOverhead, 416u * l.sliceNalCount);
        if (row_.refreshPeriod != 0)
            CheckRefreshMap(l);
        // Regions in picture order.
        for (uint32_t t = 0; t < e->numThreads; ++t)
            stream->insert(stream->end(), nals_[t].begin(), nals_[t].end());
        recMd5.push_back(PictureMd5(rec, row_.width, row_.height));
        qel_enc_test::EndLayerFrame(rec);
    }

    // The next frame codes intra every P-th macroblock from the new start,
    // and nothing the frame already coded intra.
    void CheckRefreshMap(const QelH264EncSLyrData& l)
    {
        const uint32_t p = l.iMbRefreshPeriod;
        EXPECT_EQ(l.iMbRefreshPos, (l.numMbs + refreshPos_) % p);
        refreshPos_ = l.iMbRefreshPos;
        uint32_t marked = 0;
        for (uint32_t j = 0; j < l.numMbs; ++j)
        {
            const bool onWalk = j >= refreshPos_ && (j - refreshPos_) % p == 0;
            EXPECT_EQ(l.refreshMap[j], onWalk && l.mb[j].mode >= 100 ? 1 : 0) << j;
            marked += l.refreshMap[j];
        }
        if (!l.isI)
        {
            EXPECT_GT(marked, 0u);
        }
    }

  public:
    QelH264Status status = QEL_H264_STATUS_Success;
    std::vector<uint8_t> nals_[QEL_H264_ENC_MAX_THREADS];

  private:
    uint32_t refreshPos_ = 0;
    Row row_;
    uint32_t w16_, h16_;
    QelTestAllocator allocator_;
    Picture source_;
    std::unique_ptr<QelH264Encoder> enc_;
    bool constructed_ = false;
    QelDataBuffer buffers_[QEL_H264_ENC_MAX_THREADS]{};
    uint32_t coded_[QEL_H264_ENC_MAX_THREADS]{};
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
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(QelH264DecoderInitialize());
        ASSERT_TRUE(QelH264EncoderInitialize());
    }
    static void TearDownTestSuite()
    {
        QelH264EncoderUninitialize();
        QelH264DecoderUninitialize();
    }
    void SetUp() override
    {
        saved_ = QelRandomSetSource(&CountingSource::kOps);
        QelRandomUninitialize();
        ASSERT_TRUE(QelRandomInitialize());
        // Regions are timed on the manual clock: no region is ever slower,
        // so they never move and the bytes do not depend on the machine.
        QelTimeSetManualMonotonicTimeForTesting(1000);
        QelH264EncoderSetDeblockAllPicturesForTesting(true);
    }
    void TearDown() override
    {
        QelH264EncoderSetDeblockAllPicturesForTesting(false);
        QelTimeClearManualMonotonicTimeForTesting();
        QelRandomUninitialize();
        QelRandomSetSource(saved_);
        QelRandomInitialize();
    }
    const QelRandomSourceOps* saved_ = nullptr;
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
                With(R("testsrc2_qcif_base_of_two_threads2", "testsrc2", 176, 144, 3, 26, true, 0),
                     [](Row& r)
                     {
                         r.threads = 2;
                         r.upperLayer = true;
                     }),
                With(R("cabac_camera_qcif_base_of_two_tmode4_threads4", "camera", 176, 144, 9, 30,
                       true, 300),
                     [](Row& r)
                     {
                         r.threads = 4;
                         r.upperLayer = true;
                         r.tMode = 4;
                         r.cabac = true;
                         r.constrainedIntra = true;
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

std::vector<uint8_t> Source(const char* lavfi, uint32_t width, uint32_t height, uint32_t frames)
{
    return RunBytes("ffmpeg -v error -f lavfi -i " + std::string(lavfi) + "=size=" +
                    std::to_string(width) + "x" + std::to_string(height) + ":rate=15 -frames:v " +
                    std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo -");
}

// On the manual clock the regions never move: the same bytes every run,
// whatever the threads' order.
TEST_F(StreamRows, SameBytesRunToRun)
{
    Row row = R("mandelbrot_cif_threads4", "mandelbrot", 352, 288, 3, 28, true, 400);
    row.threads = 4;
    row.cabac = true;
    const std::vector<uint8_t> yuv = Source(row.source, row.width, row.height, row.frames);
    // Each encoder draws its idr_pic_id from a fresh random pool.
    TestEncoder first(row);
    const std::vector<uint8_t> a = first.Encode(yuv);
    QelRandomUninitialize();
    ASSERT_TRUE(QelRandomInitialize());
    TestEncoder second(row);
    const std::vector<uint8_t> b = second.Encode(yuv);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_EQ(first.recMd5, second.recMd5);
}

// No buffer for thread 1: the layer fails with 4 once every thread is done,
// and the other regions still coded and delivered all their slices.
TEST_F(StreamRows, NoBufferForOneThread)
{
    Row row = R("testsrc2_cif_threads4", "testsrc2", 352, 288, 1, 26, false, 300);
    row.threads = 4;
    row.nullBufferThread = 1;
    TestEncoder encoder(row);
    encoder.Encode(Source(row.source, row.width, row.height, 1));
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
    encoder.Encode(Source(row.source, row.width, row.height, 1));
    const QelH264EncSLyrData* l = encoder.Encoder()->sqLyrData[0];
    std::vector<std::pair<uint32_t, uint32_t>> regions;
    for (uint32_t t = 0; t < 4; ++t)
        regions.emplace_back(l->sliceList[t].firstMbInRegion, l->sliceList[t].lastMbInRegion);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0, 299}, {300, 579}, {580, 839}, {840, 1199}};
    EXPECT_EQ(regions, expected);
    EXPECT_EQ(l->sliceList[2].elapsed, 10000000);
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamRows, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info)
                         { return std::string(info.param.name); });

} // namespace
