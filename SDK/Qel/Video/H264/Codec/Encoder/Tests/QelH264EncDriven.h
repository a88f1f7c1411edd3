#pragma once
// The encoder behind its public encode call, as the stream tests drive it:
// a case's configuration, the caller's picture in exact-size planes, each
// call's slices collected in stream order with the prefix units and each
// layer's reconstruction, and the check that every layer decodes to it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "QelH264EncTestEncoder.h"
#include "SDK/Qel/Utils/Tests/QelTestAllocator.h"

namespace qel_enc_test
{

struct DrivenCase
{
    const char* name;
    uint32_t width, height, frames;
    uint32_t layers = 1;
    uint32_t tMode = 0;
    bool cabac = false;
    uint32_t threads = 1;
    bool sharing = false; // window sharing
    bool gd = false;
    uint32_t keyFrameAt = 0; // 0: none; else every layer asks for an IDR at this frame
    int64_t ageNs = 0;
    uint32_t qp = 30;
    uint32_t meMethod = 1;
    uint32_t maxSliceSize = 0;
    bool large = false;                              // only with QEL_FULL_TESTS
    uint32_t seed = 1;                               // of the moving pattern
    uint32_t transform[QEL_H264_ENC_MAX_SLYRS] = {}; // each layer's transform selection
    // Settings beyond the fields above, applied to the configuration and to
    // each layer's (0 the base) before construction.
    std::function<void(QelH264EncCfg* cfg, QelH264EncSLyrCfg* layer, uint32_t k)> configure =
        nullptr;
    // Called with each delivered slice, on the thread that delivers it.
    std::function<void(QelH264Encoder* encoder)> onDeliver = nullptr;
};

// A picture of the case's size in its own exact-size planes (pitch =
// width, no border): whatever is read or written outside shows under ASan.
class CallerPicture
{
  public:
    CallerPicture(uint32_t w, uint32_t h) : w_(w), h_(h)
    {
        QelYuv420ImageConstruct_(&image_, w, h, 0, 0, QelPlanarAllocatorGetDefault(),
                                 QelMallocAllocatorGetDefault());
    }
    ~CallerPicture() { QelYuv420ImageDestruct(&image_); }
    CallerPicture(const CallerPicture&) = delete;
    CallerPicture& operator=(const CallerPicture&) = delete;

    const QelYuv420Image* Get() const { return &image_; }

    // A moving pattern with texture and noise, different for each frame.
    void Fill(uint32_t f, uint32_t seed)
    {
        std::mt19937 noise(seed * 7919 + f);
        for (int p = 0; p < 3; ++p)
            for (uint32_t y = 0; y < Rows(p); ++y)
                for (uint32_t x = 0; x < Cols(p); ++x)
                {
                    const uint32_t v = (x * 3 + y * 2 + f * (4 + seed % 5)) % 200 +
                                       ((x / 8 + y / 8 + f) % 3) * 16 + noise() % 6;
                    Row(p, y)[x] = uint8_t(p == 0 ? v : 128 + (v % 40) - 20);
                }
    }
    // A frame of planar I420 of this size.
    void Load(const uint8_t* yuv)
    {
        for (int p = 0; p < 3; ++p)
            for (uint32_t y = 0; y < Rows(p); ++y, yuv += Cols(p))
                memcpy(Row(p, y), yuv, Cols(p));
    }
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> b;
        for (int p = 0; p < 3; ++p)
            for (uint32_t y = 0; y < Rows(p); ++y)
                b.insert(b.end(), Row(p, y), Row(p, y) + Cols(p));
        return b;
    }
    uint8_t* Row(int p, uint32_t y) const
    {
        uint8_t* start = p == 0   ? QelYuv420ImageGetStartPixelY(&image_)
                         : p == 1 ? QelYuv420ImageGetStartPixelU(&image_)
                                  : QelYuv420ImageGetStartPixelV(&image_);
        const uint64_t pitch =
            p == 0 ? QelYuv420ImageGetPitchY(&image_) : QelYuv420ImageGetPitchU(&image_);
        return start + y * pitch;
    }
    uint32_t Cols(int p) const { return p ? w_ / 2 : w_; }
    uint32_t Rows(int p) const { return p ? h_ / 2 : h_; }

  private:
    uint32_t w_, h_;
    QelYuv420Image image_{};
};

// The encoder of a case behind the public call, collecting each call's
// slices by layer and thread (prefix units before the base layer's slices
// of a layered stream) and each layer's reconstruction.
class Driven
{
  public:
    explicit Driven(const DrivenCase& c) : c_(c)
    {
        QelH264EncCfg cfg;
        QelH264EncCfgConstruct(&cfg, c.threads, c.width, c.height);
        cfg.annexB = 1;
        cfg.synthetic = c.sharing;
        cfg.autoConfigureSynthetic = c.sharing;
        cfg.gd.on = c.gd;
        cfg.decLoopMode = c.layers > 1 ? 1 : 2;
        cfg.tailSliceAggregationOn = 0;
        std::vector<QelH264EncSLyrCfg> layers(c.layers);
        std::vector<const QelH264EncSLyrCfg*> list;
        for (QelH264EncSLyrCfg& l : layers)
        {
            const uint32_t k = uint32_t(&l - layers.data());
            QelH264EncSLyrCfgConstructDefault(&l);
            l.tMode = c.tMode;
            l.transformSelection = c.transform[k];
            l.qLyrCfg[0].ecMode = c.cabac ? 1 : 0;
            l.qLyrCfg[0].rateController.method = 0;
            l.qLyrCfg[0].rateController.qpInit = c.qp;
            for (QelH264EncTLyrCfg& t : l.tLyrCfg)
                t.meCfg.basic.method = c.meMethod;
            if (c.configure)
                c.configure(&cfg, &l, k);
            list.push_back(&l);
        }
        list.push_back(nullptr);
        enc_ = std::make_unique<QelH264Encoder>();
        ok_ = QelH264EncoderConstruct(enc_.get(), &cfg, list.data(), alloc_.Get()) != nullptr;
        for (QelH264EncSLyrCfg& l : layers)
            QelH264EncSLyrCfgDestruct(&l);
        QelH264EncCfgDestruct(&cfg);
        if (!ok_)
            return;
        QelH264Encoder* e = enc_.get();
        // Every layer's pictures are reconstructed, so that each can be
        // compared with a decoder's.
        e->cfg.reconstructTopNonRefLyr = 1;
        StartSegment();
    }
    ~Driven()
    {
        if (!ok_)
            return;
        for (uint32_t t = 0; t < buffered_; ++t)
        {
            QelDataBufferDestruct(&buffers_[t]);
            QelDataBufferDestruct(&prefix_[t]);
        }
        QelH264EncoderDestruct(enc_.get());
    }
    Driven(const Driven&) = delete;
    Driven& operator=(const Driven&) = delete;

    bool Ok() const { return ok_; }
    QelH264Encoder* Enc() { return enc_.get(); }

    // A new stream from the encoder's current parameter sets, as after a
    // rebuild of its layers (their count, sizes and threads may differ).
    void StartSegment()
    {
        QelH264Encoder* e = enc_.get();
        stream.clear();
        frameEnds.clear();
        baseTemporalIds.clear();
        recMd5.assign(e->numSQLyrs, {});
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
            Append(&stream, e->spsNal[k]);
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
            for (uint32_t p = 0; p < e->numPps[k]; ++p)
                Append(&stream, e->ppsNal[k][p]);
    }

    QelH264Status Encode(const CallerPicture& picture, const uint32_t requests[3], int64_t age)
    {
        QelH264Encoder* e = enc_.get();
        // A rebuild may have brought more threads than the buffers so far.
        for (; buffered_ < e->numThreads; ++buffered_)
        {
            QelDataBufferConstruct(&buffers_[buffered_], 1u << 20, alloc_.Get());
            QelDataBufferConstruct(&prefix_[buffered_], 64, alloc_.Get());
        }
        for (auto& layer : nals_)
            for (auto& bytes : layer)
                bytes.clear();
        calls_ = 0;
        const std::vector<uint8_t> before = picture.Bytes();
        const QelH264Status status = QelH264EncoderEncodeFromYuv420Image(
            e, requests, picture.Get(), GetBuffer, Deliver, this, 0, nullptr, age);
        EXPECT_EQ(picture.Bytes(), before) << "the caller's picture changed";
        if (status != QEL_H264_STATUS_Success || QelH264EncoderIsFrameSkipped(e))
            return status;
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
        {
            for (uint32_t t = 0; t < e->numThreads; ++t)
                stream.insert(stream.end(), nals_[k][t].begin(), nals_[k][t].end());
            const QelH264EncSLyrData* l = e->sqLyrData[k];
            const QelH264EncSLyrCfg& sc = e->sLyrCfg[l->dependencyId];
            recMd5[k].push_back(PictureMd5(l->reconPic, sc.width, sc.height));
        }
        frameEnds.push_back(stream.size());
        baseTemporalIds.push_back(e->sqLyrData[0]->nalTemporalId);
        return status;
    }

    // Frames of the moving pattern; the status of the first failing call.
    QelH264Status Run()
    {
        CallerPicture picture(c_.width, c_.height);
        for (uint32_t f = 0; f < c_.frames; ++f)
        {
            picture.Fill(f, c_.seed);
            const uint32_t r = c_.keyFrameAt != 0 && f == c_.keyFrameAt ? 3 : 0;
            const uint32_t requests[3] = {r, r, r};
            const QelH264Status status = Encode(picture, requests, c_.ageNs);
            if (status != QEL_H264_STATUS_Success)
                return status;
        }
        return QEL_H264_STATUS_Success;
    }

    uint32_t Callbacks() const { return calls_; }

    std::vector<uint8_t> stream;
    std::vector<size_t> frameEnds;
    std::vector<std::vector<std::string>> recMd5; // per layer and frame
    std::vector<uint8_t> baseTemporalIds;         // as written, per frame

  private:
    static void Append(std::vector<uint8_t>* s, const QelDataBuffer& b)
    {
        const uint8_t* d = QelDataBufferGetDataConst(&b);
        s->insert(s->end(), d, d + QelDataBufferGetLength(&b));
    }

    static QelDataBuffer* GetBuffer(uint32_t thread, uint32_t* maxSliceSize, void* user)
    {
        auto* self = static_cast<Driven*>(user);
        ++self->calls_;
        *maxSliceSize = self->c_.maxSliceSize ? self->c_.maxSliceSize : 1u << 20;
        QelDataBufferSetLength(&self->buffers_[thread], 0);
        return &self->buffers_[thread];
    }

    static void Deliver(uint32_t thread, QelDataBuffer* buffer, void* user)
    {
        auto* self = static_cast<Driven*>(user);
        QelH264Encoder* e = self->enc_.get();
        ++self->calls_;
        const uint32_t k = QelH264EncoderCurrentSliceGetSQLyr(e, thread);
        std::vector<uint8_t>& out = self->nals_[k][thread];
        const uint8_t* d = QelDataBufferGetDataConst(buffer);
        // The temporal index the getter gives and the temporal_id the unit
        // carries are kept apart: 0 together, else the unit writes 2 or 3.
        const uint32_t index = QelH264EncoderCurrentSliceGetTemporalId(e, k);
        const uint8_t written = e->sqLyrData[k]->nalTemporalId;
        EXPECT_TRUE(index == 0 ? written == 0 : written == 2 || written == 3)
            << index << " " << int(written);
        if ((d[4] & 31) == 20)
        {
            EXPECT_EQ(d[7] >> 5, written);
        }
        if (k == 0 && e->numSQLyrs > 1)
        {
            QelDataBuffer* prefix = &self->prefix_[thread];
            EXPECT_EQ(QelH264EncoderGetPrefixNalUnit(e, prefix), QEL_H264_STATUS_Success);
            Append(&out, *prefix);
        }
        Append(&out, *buffer);
        if (self->c_.onDeliver)
            self->c_.onDeliver(e);
    }

    DrivenCase c_;
    QelTestAllocator alloc_;
    std::unique_ptr<QelH264Encoder> enc_;
    bool ok_ = false;
    uint32_t buffered_ = 0; // threads with their buffers constructed
    QelDataBuffer buffers_[QEL_H264_ENC_MAX_THREADS]{};
    QelDataBuffer prefix_[QEL_H264_ENC_MAX_THREADS]{};
    std::vector<uint8_t> nals_[QEL_H264_ENC_MAX_SQLYRS][QEL_H264_ENC_MAX_THREADS];
    std::atomic<uint32_t> calls_{0}; // the callbacks run on the slice threads
};

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

// The base layer silently through ffmpeg, every layer through our decoder,
// each equal to the reconstruction.
inline void CheckDriven(const std::string& name, Driven& d, uint32_t layers)
{
    const std::string path = std::string(QEL_TEST_BINARY_DIR) + "/drv-" + name;
    WriteFile(path + ".264", d.stream);
    WriteFile(path + ".base.264", BaseLayer(d.stream));
    EXPECT_EQ(FfmpegMd5s(path + ".base.264"), d.recMd5[0]) << name;
    for (uint32_t k = 0; k < layers; ++k)
    {
        EXPECT_EQ(OwnDecoderMd5s(d.stream, d.frameEnds, layers, k), d.recMd5[k])
            << name << " layer " << k;
    }
}

// The stream without the units above temporal_id t (a base-layer slice goes
// with its prefix unit), the ends of its access units and the frames kept.
struct SubStream
{
    std::vector<uint8_t> stream;
    std::vector<size_t> ends, frames;
};

inline SubStream TemporalSubStream(const Driven& d, uint32_t t)
{
    SubStream sub;
    size_t offset = 0, frame = 0;
    bool dropping = false;
    for (const auto& u : Units(d.stream))
    {
        const uint8_t type = u[4] & 31;
        if (type == 14 || type == 20)
            dropping = (u[7] >> 5) > t; // the SVC extension's temporal_id
        else if (type != 1 && type != 5)
            dropping = false;
        if (!dropping)
            sub.stream.insert(sub.stream.end(), u.begin(), u.end());
        offset += u.size();
        if (frame < d.frameEnds.size() && offset == d.frameEnds[frame])
        {
            if (d.baseTemporalIds[frame] <= t)
            {
                sub.ends.push_back(sub.stream.size());
                sub.frames.push_back(frame);
            }
            ++frame;
        }
    }
    return sub;
}

} // namespace qel_enc_test
