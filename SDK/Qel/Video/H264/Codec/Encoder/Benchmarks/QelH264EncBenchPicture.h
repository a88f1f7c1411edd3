#pragma once
// What the encoder's benchmarks share: the moving picture (a texture
// panned by (3, 2) samples per frame, with slowly cycling chroma) and an
// encoder of default layers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264Encoder.h"

namespace qel_enc_bench
{

inline void Draw(QelImage* in, uint32_t frame)
{
    for (uint32_t y = 0; y < in->height; ++y)
        for (uint32_t x = 0; x < in->width; ++x)
        {
            const uint32_t u = x + 3 * frame, v = y + 2 * frame;
            in->y[size_t(y) * in->pitchY + x] =
                uint8_t((u * 7 + v * 3 + ((u / 16) ^ (v / 16)) * 40) & 255);
        }
    for (uint32_t y = 0; y < in->height / 2; ++y)
        for (uint32_t x = 0; x < in->width / 2; ++x)
        {
            in->u[size_t(y) * in->pitchC + x] = uint8_t(128 + ((x + frame) & 31));
            in->v[size_t(y) * in->pitchC + x] = uint8_t(128 - ((y + frame) & 31));
        }
}

// An encoder of `layerCount` default layers (at most 3) on the benchmark's
// first argument's threads, kept in *storage; NULL with the benchmark told
// why when it cannot be made.
inline QelH264Encoder* OpenEncoder(benchmark::State& state,
                                   std::unique_ptr<QelH264Encoder>* storage, uint32_t width,
                                   uint32_t height, uint32_t layerCount, QelAllocator* allocator)
{
    static const bool initialised = QelH264EncoderInitialize();
    if (!initialised)
    {
        state.SkipWithError("module initialisation failed");
        return nullptr;
    }
    QelH264EncCfg cfg;
    QelH264EncCfgConstruct(&cfg, uint32_t(state.range(0)), width, height);
    QelH264EncSLyrCfg layers[3];
    const QelH264EncSLyrCfg* list[4] = {};
    for (uint32_t k = 0; k < layerCount; ++k)
    {
        QelH264EncSLyrCfgConstructDefault(&layers[k]);
        list[k] = &layers[k];
    }
    *storage = std::make_unique<QelH264Encoder>();
    QelH264Encoder* e = QelH264EncoderConstruct(storage->get(), &cfg, list, allocator);
    for (uint32_t k = 0; k < layerCount; ++k)
        QelH264EncSLyrCfgDestruct(&layers[k]);
    QelH264EncCfgDestruct(&cfg);
    if (e == nullptr)
        state.SkipWithError("construction failed");
    return e;
}

} // namespace qel_enc_bench
