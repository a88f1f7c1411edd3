#pragma once
// The benchmarks' moving picture: a texture panned by (3, 2) samples per
// frame, with slowly cycling chroma.
#include <cstdint>

#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"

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

} // namespace qel_enc_bench
