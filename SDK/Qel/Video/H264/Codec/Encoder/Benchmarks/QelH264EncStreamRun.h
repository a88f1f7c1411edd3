#pragma once
// Whole streams through the public encode call, as the comparison program
// and the in-run rate test make them: an encoder of default layers with
// graceful degradation off and no packet overhead, fed planar 4:2:0 frames,
// its delivered units collected per frame; and the rate accuracy over
// sliding windows, the bits delivered in each window against the target
// integrated over the same window.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "QelH264Encoder.h"
#include "SDK/Qel/Video/Common/QelEncoderTuning.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"

namespace qel_enc_rate
{

class DefaultEncoder
{
  public:
    // `layers` dyadic layers (1-3) of default configuration on `threads`
    // threads; with `recon` the top layer is reconstructed on every frame;
    // `tLayers` temporal layers in each (0: the configuration's), in the
    // decoding-loop mode `decLoopMode` (the configuration record's 0 makes
    // every picture parameter set constrain intra prediction).
    DefaultEncoder(uint32_t width, uint32_t height, uint32_t layers, uint32_t threads, bool recon,
                   QelAllocator* allocator, uint32_t tLayers = 0, uint32_t decLoopMode = 0)
        : width_(width), height_(height), allocator_(allocator)
    {
        QelH264EncCfg cfg;
        QelH264EncCfgConstruct(&cfg, threads, width, height);
        QelH264EncCfgSetDecLoopMode(&cfg, decLoopMode);
        cfg.annexB = 1;
        cfg.gd.on = 0;
        cfg.reconstructTopNonRefLyr = recon ? 1 : 0;
        QelH264EncSLyrCfg configs[3];
        const QelH264EncSLyrCfg* list[4] = {};
        for (uint32_t k = 0; k < layers && k < 3; ++k)
        {
            QelH264EncSLyrCfgConstructDefault(&configs[k]);
            if (tLayers != 0)
                QelH264EncSLyrCfgSetTMode(&configs[k], tLayers);
            list[k] = &configs[k];
        }
        enc_ = std::make_unique<QelH264Encoder>();
        ok_ = QelH264EncoderConstruct(enc_.get(), &cfg, list, allocator_) != nullptr;
        for (uint32_t k = 0; k < layers && k < 3; ++k)
            QelH264EncSLyrCfgDestruct(&configs[k]);
        QelH264EncCfgDestruct(&cfg);
        QelYuv420ImageConstruct_(&picture_, width, height, 0, 0, QelPlanarAllocatorGetDefault(),
                                 allocator_);
        if (!ok_)
            return;
        QelH264Encoder* e = enc_.get();
        for (uint32_t t = 0; t < e->numThreads; ++t)
        {
            QelDataBufferConstruct(&buffers_[t], 1u << 21, allocator_);
            QelDataBufferConstruct(&prefix_[t], 64, allocator_);
        }
    }
    ~DefaultEncoder()
    {
        QelYuv420ImageDestruct(&picture_);
        if (!ok_)
            return;
        for (uint32_t t = 0; t < enc_->numThreads; ++t)
        {
            QelDataBufferDestruct(&buffers_[t]);
            QelDataBufferDestruct(&prefix_[t]);
        }
        QelH264EncoderDestruct(enc_.get());
    }
    DefaultEncoder(const DefaultEncoder&) = delete;
    DefaultEncoder& operator=(const DefaultEncoder&) = delete;

    bool Ok() const { return ok_; }
    QelH264Encoder* Get() { return enc_.get(); }

    // Every layer's parameter sets, as a stream starts.
    void Headers(std::vector<uint8_t>* out) const
    {
        const QelH264Encoder* e = enc_.get();
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
            Append(out, e->spsNal[k]);
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
            for (uint32_t p = 0; p < e->numPps[k]; ++p)
                Append(out, e->ppsNal[k][p]);
    }

    // The target rate, read by the next frame.
    void SetRate(uint32_t kbps) { QelH264EncoderSetRate(enc_.get(), kbps); }

    // The frame (planar 4:2:0, width x height) into the encoder's picture.
    void Fill(const uint8_t* frame)
    {
        uint8_t* planes[3] = {QelYuv420ImageGetStartPixelY(&picture_),
                              QelYuv420ImageGetStartPixelU(&picture_),
                              QelYuv420ImageGetStartPixelV(&picture_)};
        const uint64_t pitches[3] = {QelYuv420ImageGetPitchY(&picture_),
                                     QelYuv420ImageGetPitchU(&picture_),
                                     QelYuv420ImageGetPitchV(&picture_)};
        const uint8_t* from = frame;
        for (int p = 0; p < 3; ++p)
        {
            const uint32_t pw = p ? width_ / 2 : width_, ph = p ? height_ / 2 : height_;
            for (uint32_t y = 0; y < ph; ++y, from += pw)
                memcpy(planes[p] + y * pitches[p], from, pw);
        }
    }

    // Encodes the filled picture, appending its units (layer by layer,
    // regions in picture order, a prefix unit before each base-layer slice
    // of a layered stream) to *stream. *skipped tells a frame the encoder
    // dropped.
    QelH264Status Encode(std::vector<uint8_t>* stream, bool* skipped)
    {
        QelH264Encoder* e = enc_.get();
        for (auto& layer : nals_)
            for (auto& bytes : layer)
                bytes.clear();
        const uint32_t none[3] = {0, 0, 0};
        const QelH264Status status = QelH264EncoderEncodeFromYuv420Image(
            e, none, &picture_, GetBuffer, Deliver, this, 0, nullptr, 0);
        *skipped = status == QEL_H264_STATUS_Success && QelH264EncoderIsFrameSkipped(e);
        if (status != QEL_H264_STATUS_Success || *skipped)
            return status;
        for (uint32_t k = 0; k < e->numSQLyrs; ++k)
            for (uint32_t t = 0; t < e->numThreads; ++t)
                stream->insert(stream->end(), nals_[k][t].begin(), nals_[k][t].end());
        return status;
    }

    // The top layer's reconstruction, planar 4:2:0, appended to *out.
    void AppendRecon(std::vector<uint8_t>* out) const
    {
        const QelH264Encoder* e = enc_.get();
        const QelImage* rec = e->sqLyrData[e->numSQLyrs - 1]->reconPic;
        for (uint32_t y = 0; y < height_; ++y)
            out->insert(out->end(), rec->y + size_t(y) * rec->pitchY,
                        rec->y + size_t(y) * rec->pitchY + width_);
        for (const uint8_t* plane : {rec->u, rec->v})
            for (uint32_t y = 0; y < height_ / 2; ++y)
                out->insert(out->end(), plane + size_t(y) * rec->pitchC,
                            plane + size_t(y) * rec->pitchC + width_ / 2);
    }

  private:
    static void Append(std::vector<uint8_t>* s, const QelDataBuffer& b)
    {
        const uint8_t* d = QelDataBufferGetDataConst(&b);
        s->insert(s->end(), d, d + QelDataBufferGetLength(&b));
    }

    static QelDataBuffer* GetBuffer(uint32_t thread, uint32_t* maxSliceSize, void* user)
    {
        auto* self = static_cast<DefaultEncoder*>(user);
        *maxSliceSize = 1u << 20;
        QelDataBufferSetLength(&self->buffers_[thread], 0);
        return &self->buffers_[thread];
    }

    static void Deliver(uint32_t thread, QelDataBuffer* buffer, void* user)
    {
        auto* self = static_cast<DefaultEncoder*>(user);
        QelH264Encoder* e = self->enc_.get();
        const uint32_t k = QelH264EncoderCurrentSliceGetSQLyr(e, thread);
        std::vector<uint8_t>& out = self->nals_[k][thread];
        if (k == 0 && e->numSQLyrs > 1 &&
            QelH264EncoderGetPrefixNalUnit(e, &self->prefix_[thread]) == QEL_H264_STATUS_Success)
            Append(&out, self->prefix_[thread]);
        Append(&out, *buffer);
    }

    uint32_t width_, height_;
    QelAllocator* allocator_;
    std::unique_ptr<QelH264Encoder> enc_;
    bool ok_ = false;
    QelYuv420Image picture_{};
    QelDataBuffer buffers_[QEL_H264_ENC_MAX_THREADS]{};
    QelDataBuffer prefix_[QEL_H264_ENC_MAX_THREADS]{};
    std::vector<uint8_t> nals_[QEL_H264_ENC_MAX_SQLYRS][QEL_H264_ENC_MAX_THREADS];
};

// What the application's camera capturer adds once PACE reports its minimum
// rate: graceful degradation with thresholds derived from the QP range, the
// base layer's automatic QP range and its ceiling of 93 kbit/s (which acts as
// the layer's nominal rate where it is below it); CPU profile 2 unless
// `profile` is false (an operating mode set before chose the profile).
inline bool ApplyCapturerSettings(QelH264Encoder* e, bool profile = true)
{
    constexpr QelH264Status kOk = QEL_H264_STATUS_Success;
    if (profile && QelH264EncoderSetCpuProfile(e, 0, 2, QelMallocAllocatorGetDefault()) != kOk)
        return false;
    QelH264EncCfg cfg;
    QelH264EncSLyrCfg layers[QEL_H264_ENC_MAX_SLYRS];
    const QelH264EncSLyrCfg* list[QEL_H264_ENC_MAX_SLYRS + 1] = {};
    QelH264EncoderGetEncCfg(e, &cfg);
    QelH264EncoderGetEncSLyrCfgs(e, layers);
    const uint32_t n = e->numSLyrs;
    for (uint32_t s = 0; s < n; ++s)
        list[s] = &layers[s];
    QelRateController* rc =
        QelH264EncQLyrCfgGetRateController(QelH264EncSLyrCfgGetEncQLyrCfg(&layers[0], 0));
    bool restarted = false;
    const bool ok = QelRateControllerSetAutomaticMinMaxQpControl(rc, true) == kOk &&
                    QelH264EncSLyrCfgSetMaxTargetLayerRate(&layers[0], 93) == kOk &&
                    QelH264EncCfgSetGdOn(&cfg, true) == kOk &&
                    QelH264EncCfgSetGdAutomaticParameterControl(&cfg, true) == kOk &&
                    QelH264EncoderSetEncCfgs(e, &cfg, list, &restarted) == kOk;
    for (uint32_t s = 0; s < n; ++s)
        QelH264EncSLyrCfgDestruct(&layers[s]);
    QelH264EncCfgDestruct(&cfg);
    return ok;
}

// The packet headers the rate control counts beside the slices, as the
// plug-in reports them from what it sent: the application's target is a
// network rate. One packet of IP, UDP and RTP headers per layer and frame
// (the encoder's own default per packet), summed for the frame in
// `overheadBits` (cleared by the caller before each frame).
constexpr uint32_t kPacketOverheadBits = 416;
inline uint64_t overheadBits = 0;

inline uint32_t CountedOverhead(void*)
{
    overheadBits += kPacketOverheadBits;
    return kPacketOverheadBits;
}

struct Window
{
    uint32_t firstFrame;
    double targetKbps; // the per-frame targets' mean over the window
    double actualKbps; // the delivered bytes over the window's duration
    double Deviation() const { return actualKbps / targetKbps - 1.0; }
};

// Windows of `windowFrames` frames, moved by `strideFrames`, the first
// starting at frame `firstFrame`, as many as fit into the frames given.
// frameBytes and frameTargetKbps hold one entry per input frame (0 bytes for
// a skipped frame).
inline std::vector<Window> Windows(const std::vector<uint64_t>& frameBytes,
                                   const std::vector<uint32_t>& frameTargetKbps, uint32_t fps,
                                   uint32_t windowFrames, uint32_t strideFrames,
                                   uint32_t firstFrame)
{
    std::vector<Window> out;
    const size_t n =
        frameBytes.size() < frameTargetKbps.size() ? frameBytes.size() : frameTargetKbps.size();
    for (size_t s = firstFrame; strideFrames != 0 && s + windowFrames <= n; s += strideFrames)
    {
        uint64_t bytes = 0, targetSum = 0;
        for (size_t f = s; f < s + windowFrames; ++f)
        {
            bytes += frameBytes[f];
            targetSum += frameTargetKbps[f];
        }
        const double seconds = double(windowFrames) / fps;
        out.push_back(Window{uint32_t(s), double(targetSum) / windowFrames,
                             double(bytes) * 8 / 1000 / seconds});
    }
    return out;
}

// The per-frame targets of a schedule of (first frame, kbps) steps.
inline std::vector<uint32_t> Targets(const std::vector<std::pair<uint32_t, uint32_t>>& steps,
                                     uint32_t frames)
{
    std::vector<uint32_t> t(frames, 0);
    for (uint32_t f = 0; f < frames; ++f)
        for (const auto& step : steps)
            if (f >= step.first)
                t[f] = step.second;
    return t;
}

} // namespace qel_enc_rate
