/*
 * Computes G.711 bytes by arithmetic, without tables. Each law takes a segment from the
 * magnitude's highest set bit and four mantissa bits from just below it, then inverts some or all
 * bits. Both block functions share one template that receives the per-sample function as its
 * argument.
 */
#include "QelG711Encoder.h"

#include "SDK/Qel/Os/QelAssert.h"

uint8_t QelG711MuLawEncodeSample(int16_t sample)
{
    const int x = sample;
    const int sign = (x >> 8) & 0x80;
    int m = x < 0 ? -x : x;
    // 32635 + 0x84 is 32767, so the biased value stays below bit 15 and the exponent cannot exceed
    // 7.
    if (m > 32635)
        m = 32635;
    m += 0x84;
    // Exponent: the highest set bit among bits 14..8, counted from bit 7.
    const int highest = 31 - __builtin_clz(static_cast<unsigned>(m));
    // For 1000 the biased value is 1132 with highest bit 10, so e is 3, the mantissa is 1, and
    // 0x31 inverts to 0xCE.
    const int e = highest >= 8 ? highest - 7 : 0;
    const int mantissa = (m >> (e + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (e << 4) | mantissa));
}

uint8_t QelG711ALawEncodeSample(int16_t sample)
{
    // 13-bit magnitude; negative values are coded from -x - 1 (one's
    // complement), so that -1 and 0 share the lowest step.
    int x = sample >> 3;
    int mask;
    if (x >= 0)
    {
        mask = 0xD5;
    }
    else
    {
        mask = 0x55;
        x = -x - 1;
    }
    if (x > 0xFFF)
        return static_cast<uint8_t>(0x7F ^ mask);
    // Segment s >= 1 when bits above the 5-bit first segment are set.
    const int highest = x == 0 ? 0 : 31 - __builtin_clz(static_cast<unsigned>(x));
    // Segments 0 and 1 have the same step, hence the shared shift by 1. For sample 1000, x is 125,
    // the segment 2 and the mantissa 15; 0x2F ^ 0xD5 gives 0xFA.
    const int segment = highest >= 5 ? highest - 4 : 0;
    const int mantissa = segment < 2 ? (x >> 1) & 0x0F : (x >> segment) & 0x0F;
    return static_cast<uint8_t>(((segment << 4) | mantissa) ^ mask);
}

namespace
{

template <uint8_t (*Encode)(int16_t)>
int32_t EncodeBlock(const int16_t* samples, int32_t numberOfSamples, uint8_t* out,
                    int32_t outLength)
{
    // Checked before the early return, so a count of 0 with a nonzero outLength is reported too.
    if (numberOfSamples != outLength)
        QelDoAssert_("numberOfSamples == outBufferLen", __func__, __FILE__, __LINE__);
    if (numberOfSamples <= 0)
        return 0;
    for (int32_t i = 0; i < numberOfSamples; ++i)
        out[i] = Encode(samples[i]);
    return numberOfSamples;
}

} // namespace

int32_t QelG711MuLawEncode(const int16_t* samples, int32_t numberOfSamples, uint8_t* out,
                           int32_t outLength)
{
    return EncodeBlock<QelG711MuLawEncodeSample>(samples, numberOfSamples, out, outLength);
}

int32_t QelG711ALawEncode(const int16_t* samples, int32_t numberOfSamples, uint8_t* out,
                          int32_t outLength)
{
    return EncodeBlock<QelG711ALawEncodeSample>(samples, numberOfSamples, out, outLength);
}
