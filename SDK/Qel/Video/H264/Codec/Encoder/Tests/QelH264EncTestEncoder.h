#pragma once
// The test encoder: it constructs the encoder object from a row's
// configuration (one, two or three dyadic layers) and codes every layer of
// every frame through the layer coder on the encoder's slice threads, doing
// the frame driver's part itself (frame type, picture and reference lists,
// NAL header fields, inputs, prefix units before the base layer's slices of
// a layered stream). Also the tools the stream tests check with: ffmpeg's
// decoding, our decoder's, the base layer of a layered stream, MD5s.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QelH264EncFrameSetup.h"
#include "QelH264EncMeTestUtil.h"
#include "QelH264EncRc.h"
#include "QelH264EncSyntax.h"
#include "QelH264EncoderTesting.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelRandom.h"
#include "SDK/Qel/Security/QelMd5.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/QelH264Decoder.h"

namespace qel_enc_test
{

// Planes of rows `pitch` apart (chroma half size), visible part only.
inline std::string PlanesMd5(const uint8_t* const planes[3], const uint64_t pitches[3],
                             uint64_t width, uint64_t height)
{
    QelMd5Ctx ctx;
    QelMd5CtxConstruct(&ctx);
    for (int p = 0; p < 3; ++p)
        for (uint64_t y = 0; y < (p ? height / 2 : height); ++y)
            QelMd5CtxUpdate(&ctx, planes[p] + y * pitches[p], p ? width / 2 : width);
    uint8_t d[16];
    QelMd5CtxFinal(&ctx, d);
    QelMd5CtxDestruct(&ctx);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d)
        s += {hex[b >> 4], hex[b & 15]};
    return s;
}

inline std::string PictureMd5(const QelImage* im, uint32_t width, uint32_t height)
{
    const uint8_t* const planes[3] = {im->y, im->u, im->v};
    const uint64_t pitches[3] = {im->pitchY, im->pitchC, im->pitchC};
    return PlanesMd5(planes, pitches, width, height);
}

inline std::vector<uint8_t> RunBytes(const std::string& command)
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
inline std::vector<std::string> FfmpegMd5s(const std::string& path)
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

// The NAL units of an Annex B stream (4-byte start codes), each with its
// start code.
inline std::vector<std::vector<uint8_t>> Units(const std::vector<uint8_t>& s)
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

// The AVC base layer of a layered stream: prefix units, subset SPS,
// enhancement slices and the PPS of other SPS than 0 taken out.
inline std::vector<uint8_t> BaseLayer(const std::vector<uint8_t>& stream)
{
    std::vector<uint8_t> out;
    for (const auto& u : Units(stream))
    {
        const uint8_t type = u[4] & 31;
        if (type == 14 || type == 15 || type == 20)
            continue;
        if (type == 8)
        {
            // pic_parameter_set_id and seq_parameter_set_id, both ue(v)
            // and short enough for the first four payload bytes.
            uint32_t bits = 0;
            for (size_t i = 5; i < 9; ++i)
                bits = bits << 8 | (i < u.size() ? u[i] : 0);
            uint32_t pos = 0;
            const auto ue = [&]()
            {
                uint32_t zeros = 0;
                while (pos < 32 && !(bits >> (31 - pos) & 1))
                    ++zeros, ++pos;
                ++pos;
                uint32_t v = 0;
                for (uint32_t i = 0; i < zeros; ++i, ++pos)
                    v = v << 1 | (bits >> (31 - pos) & 1);
                return (1u << zeros) - 1 + v;
            };
            ue();
            if (ue() != 0)
                continue;
        }
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Our decoder fed one access unit per call, as the decoder plug-in feeds
// it, decoding every layer: the MD5 of the picture of `layer` per access
// unit.
inline std::vector<std::string> OwnDecoderMd5s(const std::vector<uint8_t>& stream,
                                               const std::vector<size_t>& frameEnds,
                                               uint32_t layers, uint32_t layer)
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
    for (size_t end : frameEnds)
    {
        // The decoder takes at most 100000 bytes a call: a larger access
        // unit goes in pieces cut at unit boundaries, as a network would
        // hand it over.
        const std::vector<std::vector<uint8_t>> units =
            Units(std::vector<uint8_t>(stream.begin() + start, stream.begin() + end));
        start = end;
        timestamp += 9000;
        QelH264Status status = QEL_H264_STATUS_Success;
        for (size_t u = 0; u < units.size() && status == QEL_H264_STATUS_Success;)
        {
            std::vector<uint8_t> piece;
            do
                piece.insert(piece.end(), units[u].begin(), units[u].end());
            while (++u < units.size() && piece.size() + units[u].size() <= 100000);
            QelDataBuffer b;
            QelDataBufferConstruct(&b, piece.size() + 1, allocator);
            memcpy(b.data, piece.data(), piece.size());
            b.length = piece.size();
            uint32_t complete = 0;
            status = QelH264DecoderDecode(&dec, &b, true, timestamp, &complete);
            QelDataBufferDestruct(&b);
        }
        if (status != QEL_H264_STATUS_Success)
        {
            md5s.push_back("status " + std::to_string(status));
            continue;
        }
        QelH264DecodedImageInfo info;
        QelH264DecodedImageInfoConstructDefault(&info);
        bool more = false;
        const QelH264Status got = QelH264DecoderGetYuv420Image(&dec, layer, &image, &info, &more);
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
            md5s.push_back(PlanesMd5(planes, pitches, QelYuv420ImageGetWidth(&image),
                                     QelYuv420ImageGetHeight(&image)));
        }
        QelH264DecodedImageInfoDestruct(&info);
    }
    QelYuv420ImageDestruct(&image);
    QelH264DecoderDestruct(&dec);
    return md5s;
}

// The macroblocks of the layers above the base, by how they used the layer
// below: counted over every coded picture of those layers.
struct UpperCounts
{
    uint32_t coded = 0; // layer pictures
    // Inherited inter macroblocks, and how they went out.
    uint32_t inter = 0, baseMode = 0, resPred = 0, skip = 0;
    uint32_t researched = 0; // inherited 16x16 macroblocks with an edge mask

    void Add(const QelH264EncSLyrData& l)
    {
        ++coded;
        for (uint32_t a = 0; a < l.numMbs; ++a)
        {
            const QelMb& m = l.mb[a];
            if (m.mode < QEL_CODEC_MB_FIRST_INTER)
                continue;
            ++inter;
            skip += m.mode == QEL_CODEC_MB_P_SKIP;
            baseMode += m.mode != QEL_CODEC_MB_P_SKIP && m.base_mode_flag;
            resPred += m.mode != QEL_CODEC_MB_P_SKIP && m.residual_prediction_flag;
            researched += l.mbMeInfo[a].mvEdgeMask != 0;
        }
    }

    // The layers above inherit from the base: base mode, residual
    // prediction (hardly any residual to predict from below QP 38 in the
    // base) and P_Skip all occur; re-searched quarters only with the
    // re-search on.
    void Check(uint32_t baseQp, bool research) const
    {
        EXPECT_GT(baseMode, 0u);
        EXPECT_LT(baseMode, inter);
        if (baseQp < 38)
        {
            EXPECT_GT(resPred, 0u);
        }
        EXPECT_GT(skip, 0u);
        if (!research)
        {
            EXPECT_EQ(researched, 0u);
        }
    }
};

struct Row
{
    const char* name;
    const char* source;             // lavfi source, or "camera"
    uint32_t width, height, frames; // of the top layer
    uint32_t qp;                    // of the base layer
    bool pFrames;
    uint32_t maxSliceSize; // 0: no limit
    uint32_t transform8x8 = 0;
    uint32_t intraCoding = 0; // intra coding mode of P pictures
    uint32_t intraSkip = 1;
    uint32_t meMethod = 1; // 0 full, 1 diamond
    uint32_t meAccuracy = 2;
    uint32_t nonSqrBlk = 0; // 1: rectangles searched, not merged from 8x8
    uint16_t sarWidth = 1, sarHeight = 1;
    uint32_t rcKbps = 0;  // the base layer's rate controller (method 1) at this rate
    bool twoRefs = false; // every picture kept: several active references
    // Two threads whose regions meet mid-row from the second picture on,
    // every other picture all-skip.
    bool skipRegions = false;
    bool large = false; // only with QEL_FULL_TESTS
    bool cabac = false;
    uint32_t threads = 1;
    uint32_t tMode = 0;
    uint8_t avcFilterIdc3 = 0;
    bool constrainedIntra = false; // in every layer
    uint32_t refreshPeriod = 0;    // intra walk refresh of the base layer
    int32_t nullBufferThread = -1; // the output callback gives this thread none
    // This thread's first slice waits until every other region is done,
    // then 10 ms pass on the manual clock: its region is the slowest.
    int32_t slowThread = -1;
    uint32_t layers = 1;  // dyadic layers, each twice the size of the one below
    uint32_t qpUpper = 0; // of the layers above the base; 0: qp
    uint8_t me8x8 = 1;    // the upper layers' re-search of inherited 16x16 macroblocks
    // Graceful degradation on with the top layer's temporal layers 2 and 3
    // off: their pictures are concealed while the base layer codes below
    // QP 38, coded from QP 38 on. The top layer's rate controller runs
    // method 3 at 400 kbps.
    bool degradedTop = false;
};

inline uint32_t Ceil16(uint32_t v)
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

// The row's layers through the encoder object. Layers below the top code
// the 2x2 means of the layer above; reference pictures get their
// half-sample planes here, as the image stage will make them.
class TestEncoder
{
  public:
    explicit TestEncoder(const Row& row)
        : row_(row), w16_(Ceil16(row.width)), h16_(Ceil16(row.height)),
          source_(allocator_, w16_, h16_, false)
    {
        recMd5.resize(row.layers);
        QelH264EncCfg cfg;
        QelH264EncCfgConstruct(&cfg, row.threads, row.width, row.height);
        cfg.annexB = 1;
        cfg.activeCodecVersion = 2;
        // One layer: one PPS without constrained intra prediction unless
        // asked. Layers: the layers below the top predict intra from intra
        // samples only (single-loop decoding); the top does not, unless asked.
        cfg.decLoopMode = row.constrainedIntra ? 0 : row.layers > 1 ? 1 : 2;
        cfg.avcFilterIdc3 = row.avcFilterIdc3;
        cfg.allRef = row.twoRefs;
        cfg.sarWidth = row.sarWidth;
        cfg.sarHeight = row.sarHeight;
        cfg.tailSliceAggregationOn = 0;
        QelH264EncSLyrCfg layers[3];
        const QelH264EncSLyrCfg* list[4] = {};
        for (uint32_t k = 0; k < row.layers; ++k)
        {
            QelH264EncSLyrCfg& layer = layers[k];
            QelH264EncSLyrCfgConstructDefault(&layer);
            layer.tMode = row.tMode;
            layer.transformSelection = row.transform8x8;
            QelH264EncQLyrCfg& q = layer.qLyrCfg[0];
            q.ecMode = row.cabac ? 1 : 0;
            q.rateController.method = k == 0 && row.rcKbps != 0 ? 1 : 0;
            q.rateController.qpInit = k == 0 || row.qpUpper == 0 ? row.qp : row.qpUpper;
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
                t.meCfg.me8x8 = row.me8x8;
            }
            list[k] = &layer;
        }
        enc_ = std::make_unique<QelH264Encoder>();
        constructed_ = QelH264EncoderConstruct(enc_.get(), &cfg, list, allocator_.Get()) != nullptr;
        for (uint32_t k = 0; k < row.layers; ++k)
            QelH264EncSLyrCfgDestruct(&layers[k]);
        QelH264EncCfgDestruct(&cfg);
        if (!constructed_)
            return;
        QelH264Encoder* e = enc_.get();
        EXPECT_EQ(e->numSQLyrs, row.layers);
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
        {
            QelH264EncSLyrData& l = *e->sqLyrData[k];
            l.ilIntraImgCur = l.ilIntraImg;
            l.fps = 15;
            l.reconstruct = 1;
        }
        QelH264EncSLyrData& base = *e->sqLyrData[0];
        base.noInterLayerPredFlag = 1;
        e->gd->tModeForRc = 0;
        if (row.rcKbps != 0)
        {
            base.targetRate = base.nominalRate = row.rcKbps;
            QelRCConstruct(base.rc, &base, 0, int32_t(e->numSQLyrs));
            base.rc->inputFps = 15;
        }
        if (row.transform8x8 != 0)
        {
            // The public call takes the 8x8 transform only from 900
            // macroblocks on; the layer coder takes it at any size, under
            // parameter sets that announce it.
            const uint32_t k = e->numSQLyrs - 1;
            e->sqLyrData[k]->transform8x8Mode = row.transform8x8;
            for (uint32_t id = k == 0 ? 0 : e->lastPpsId[k - 1] + 1; id <= e->lastPpsId[k]; ++id)
                e->pps[id].transform_8x8_mode_flag = 1;
            EXPECT_EQ(QelH264EncoderGetPicParamSets(e, k, e->ppsNal[k], &e->numPps[k]),
                      QEL_H264_STATUS_Success);
        }
        if (row.degradedTop)
        {
            const uint32_t k = e->numSQLyrs - 1;
            QelH264EncSLyrData& top = *e->sqLyrData[k];
            top.rcMethod = 3;
            top.targetRate = top.nominalRate = 400;
            QelRCConstruct(top.rc, &top, int32_t(k), int32_t(e->numSQLyrs));
            top.rc->inputFps = 15;
            e->gd->on = 1;
            QelH264EncoderSetGdHighestSpatialLevel_(e, k, 2);
        }
        const size_t capacity = (row.maxSliceSize ? row.maxSliceSize : 2u << 20) + 4096;
        for (uint32_t t = 0; t < e->numThreads; ++t)
            QelDataBufferConstruct(&buffers_[t], capacity, allocator_.Get());
        QelDataBufferConstruct(&prefix_, 64, allocator_.Get());
    }
    ~TestEncoder()
    {
        if (!constructed_)
            return;
        for (uint32_t t = 0; t < enc_->numThreads; ++t)
            QelDataBufferDestruct(&buffers_[t]);
        QelDataBufferDestruct(&prefix_);
        QelH264EncoderDestruct(enc_.get());
    }
    TestEncoder(const TestEncoder&) = delete;
    TestEncoder& operator=(const TestEncoder&) = delete;

    QelH264Encoder* Encoder() { return enc_.get(); }

    // Parameter sets of every layer, then every frame of yuv (the top
    // layer's size).
    std::vector<uint8_t> Encode(const std::vector<uint8_t>& yuv)
    {
        std::vector<uint8_t> stream;
        EXPECT_TRUE(constructed_);
        if (!constructed_)
            return stream;
        for (uint32_t k = 0; k < row_.layers; ++k)
            Append(&stream, enc_->spsNal[k]);
        for (uint32_t k = 0; k < row_.layers; ++k)
            for (uint32_t p = 0; p < enc_->numPps[k]; ++p)
                Append(&stream, enc_->ppsNal[k][p]);
        const size_t frameBytes = size_t(row_.width) * row_.height * 3 / 2;
        for (uint32_t f = 0; f * frameBytes < yuv.size(); ++f)
        {
            EncodeFrame(yuv.data() + f * frameBytes, f, &stream);
            if (::testing::Test::HasFatalFailure() || status != QEL_H264_STATUS_Success)
                break;
            frameEnds.push_back(stream.size());
        }
        return stream;
    }

    std::vector<std::vector<std::string>> recMd5; // per layer and frame
    std::vector<size_t> frameEnds;                // stream offset after each access unit
    std::vector<uint32_t> bits;                   // what the layer coder reported, per layer coded
    std::vector<uint32_t> overhead;               // likewise
    uint32_t concealed = 0;                       // layer pictures concealed
    uint32_t inactive = 0; // layer pictures of temporal layers degradation has off
    UpperCounts upper;     // the layers above the base
    QelH264Status status = QelH264Status(QEL_H264_STATUS_Success);
    std::vector<uint8_t> nals_[QEL_H264_ENC_MAX_THREADS];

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
        EXPECT_EQ(QelH264EncoderCurrentSliceGetSQLyr(e, thread), self->layer_);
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
        QelH264Encoder* e = self->enc_.get();
        const uint32_t k = self->layer_;
        // In a layered stream every base-layer slice follows its prefix unit.
        if (k == 0 && self->row_.layers > 1)
            Append(&self->nals_[thread], self->prefix_);
        Append(&self->nals_[thread], *buffer);
        self->sliceBytes_[thread] += QelDataBufferGetLength(buffer);
        // Only a slice's first macroblock may take it past the limit: it is
        // kept so that every slice advances.
        const QelH264EncSlice* slice = e->threadData[thread].slice;
        const bool last =
            slice->numMbsEncoded == slice->lastMbInRegion - slice->firstMbInRegion + 1;
        EXPECT_EQ(QelH264EncoderCurrentSliceIsLastSlice(e, thread), last);
        EXPECT_EQ(QelH264EncoderCurrentSliceGetSQLyr(e, thread), k);
        EXPECT_EQ(QelH264EncoderCurrentSliceIsI(e, k), e->sqLyrData[k]->isI != 0);
        EXPECT_EQ(QelH264EncoderCurrentSliceGetQp(e, k), uint32_t(slice->core.qp));
        EXPECT_EQ(QelH264EncoderCurrentSliceGetDependencyId(e, k), k);
        EXPECT_LE(QelH264EncoderCurrentSliceGetTemporalId(e, k), 3u);
        self->skipSlices_[thread] += slice->core.slice_skip_flag;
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
        QelH264EncSLyrData& l = *enc_->sqLyrData[enc_->numSQLyrs - 1];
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
        MakeLowerInputs(enc_.get());
    }

    void EncodeFrame(const uint8_t* src, uint32_t f, std::vector<uint8_t>* stream)
    {
        FillInput(src);
        // Every layer's frame type and reference lists first: the layer
        // below measures the upper layer's inherited vectors for its rate
        // control.
        const bool idr = f == 0 || !row_.pFrames;
        for (uint32_t k = 0; k < row_.layers; ++k)
            ASSERT_TRUE(BeginLayerFrame(enc_.get(), enc_->sqLyrData[k], idr, row_.twoRefs));
        for (uint32_t k = 0; k < row_.layers && status == QEL_H264_STATUS_Success; ++k)
        {
            EncodeLayer(k, f, stream);
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }

    void EncodeLayer(uint32_t k, uint32_t f, std::vector<uint8_t>* stream)
    {
        QelH264Encoder* e = enc_.get();
        QelH264EncSLyrData& l = *e->sqLyrData[k];
        QelImage* rec = l.reconPic;
        const bool skip = k == 0 && row_.skipRegions && f % 2 == 1;
        for (uint32_t t = 0; t < e->numThreads; ++t)
        {
            l.sliceList[t].skipPicture = skip;
            nals_[t].clear();
            coded_[t] = 0;
            sliceBytes_[t] = 0;
            skipSlices_[t] = 0;
        }
        if (k == 0 && row_.skipRegions && f == 1)
        {
            // Two regions that meet mid-row, as balancing leaves them.
            ASSERT_EQ(e->numThreads, 2u);
            l.sliceList[0].lastMbInRegion = l.numMbs / 2 - 1;
            l.sliceList[1].firstMbInRegion = l.numMbs / 2;
        }
        l.pktOverhead = 416;
        if (k == 0)
            l.iMbRefreshPeriod = row_.refreshPeriod;
        layer_ = k;
        if (k == 0 && row_.layers > 1)
        {
            EXPECT_EQ(QelH264EncoderGetPrefixNalUnit(e, &prefix_), QEL_H264_STATUS_Success);
        }

        inactive += e->gd->on && !e->gd->tlActive[k][l.temporalId];
        uint32_t layerBits = 0, layerOverhead = 0;
        status = QelEncodeSQLyr_(e, &l, e->gd, GetBuffer, Deliver, this, k, true, &layerBits,
                                 &layerOverhead);
        if (row_.nullBufferThread >= 0)
            return;
        ASSERT_EQ(status, QEL_H264_STATUS_Success);
        const uint32_t concealedBefore = concealed;
        for (uint32_t t = 0; t < e->numThreads; ++t)
            concealed += skipSlices_[t];
        bits.push_back(layerBits);
        overhead.push_back(layerOverhead);
        uint32_t bytes = 0;
        for (uint32_t t = 0; t < e->numThreads; ++t)
            bytes += sliceBytes_[t];
        EXPECT_EQ(layerBits, 8 * bytes);
        if (concealed == concealedBefore)
        {
            // Without tail aggregation every slice NAL unit is a packet.
            EXPECT_EQ(layerOverhead, 416u * l.sliceNalCount);
            if (k > 0)
                upper.Add(l);
        }
        if (k == 0 && row_.refreshPeriod != 0)
            CheckRefreshMap(l);
        // Regions in picture order.
        for (uint32_t t = 0; t < e->numThreads; ++t)
            stream->insert(stream->end(), nals_[t].begin(), nals_[t].end());
        const uint32_t shift = row_.layers - 1 - k;
        recMd5[k].push_back(PictureMd5(rec, row_.width >> shift, row_.height >> shift));
        EndLayerFrame(rec);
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

    uint32_t refreshPos_ = 0;
    Row row_;
    uint32_t w16_, h16_;
    QelTestAllocator allocator_;
    Picture source_;
    std::unique_ptr<QelH264Encoder> enc_;
    bool constructed_ = false;
    QelDataBuffer buffers_[QEL_H264_ENC_MAX_THREADS]{};
    QelDataBuffer prefix_{};
    uint32_t layer_ = 0; // the layer being coded
    uint32_t coded_[QEL_H264_ENC_MAX_THREADS]{};
    uint32_t sliceBytes_[QEL_H264_ENC_MAX_THREADS]{};
    uint32_t skipSlices_[QEL_H264_ENC_MAX_THREADS]{};
};

// The row's source pictures, made by ffmpeg. "camera": a still of
// 2560x1440 panned by a moving crop, with temporal noise and a light blur,
// as a camera gives.
inline std::vector<uint8_t> Source(const Row& row)
{
    const std::string w = std::to_string(row.width), h = std::to_string(row.height);
    const std::string input =
        std::string(row.source) == "camera"
            ? "\"mandelbrot=size=2560x1440:rate=15:maxiter=300,trim=end_frame=1,"
              "loop=loop=-1:size=1,crop=w=" +
                  w + ":h=" + h +
                  ":x='(iw-ow)/2+n*3':y='(ih-oh)/2+n*2',noise=alls=6:allf=t,gblur=sigma=0.6\""
            : std::string(row.source) + "=size=" + w + "x" + h + ":rate=15";
    return RunBytes("ffmpeg -v error -f lavfi -i " + input + " -frames:v " +
                    std::to_string(row.frames) + " -pix_fmt yuv420p -f rawvideo -");
}

// The stream tests' surroundings: both modules initialised, a fixed random
// source (the same idr_pic_id every run), the manual clock (regions are
// timed on it: no region is ever slower, so they never move and the bytes
// do not depend on the machine) and non-reference pictures reconstructed as
// a decoder does.
class EncoderStreams : public testing::Test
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

    // The base layer (the whole stream with one layer) decodes silently
    // with ffmpeg's strictest error detection to the encoder's base
    // reconstruction, and our decoder, decoding every layer, gives each
    // layer's reconstruction. The path of the base layer's
    // file.
    static std::string CheckDecodes(const Row& row, const TestEncoder& encoder,
                                    const std::vector<uint8_t>& stream)
    {
        // The whole stream, and with layers the base layer apart.
        const std::string name = std::string(QEL_TEST_BINARY_DIR) + "/enc-" + row.name;
        const std::string path = name + (row.layers > 1 ? ".base.264" : ".264");
        const auto write = [](const std::string& to, const std::vector<uint8_t>& bytes)
        {
            FILE* file = fopen(to.c_str(), "wb");
            EXPECT_NE(file, nullptr) << to;
            if (file == nullptr)
                return;
            fwrite(bytes.data(), 1, bytes.size(), file);
            fclose(file);
        };
        write(name + ".264", stream);
        if (row.layers > 1)
            write(path, BaseLayer(stream));
        EXPECT_EQ(FfmpegMd5s(path), encoder.recMd5[0]);
        for (uint32_t layer = 0; layer < row.layers; ++layer)
        {
            EXPECT_EQ(OwnDecoderMd5s(stream, encoder.frameEnds, row.layers, layer),
                      encoder.recMd5[layer])
                << "layer " << layer;
        }
        return path;
    }

    const QelRandomSourceOps* saved_ = nullptr;
};

} // namespace qel_enc_test
