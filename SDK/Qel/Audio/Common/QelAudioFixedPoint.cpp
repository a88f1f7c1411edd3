/*
 * Computes on Q15 integers, with a 128-bit square root at the end. Each logarithm and
 * antilogarithm splits its value into a power of two, handled by shifts, and a fraction, read from
 * a 257-entry table or treated as linear. The functions keep no state between calls.
 */
#include "QelAudioFixedPoint.h"

#include <cmath>

#include "QelAudioTables.h"

int16_t QelAudioAbs_s(int16_t x)
{
    if (x == INT16_MIN)
        return INT16_MAX;
    return static_cast<int16_t>(x < 0 ? -x : x);
}

int16_t QelAudioFixMul32x16(int32_t a, int16_t b)
{
    const int32_t high = a >> 16;
    const uint32_t low = static_cast<uint32_t>(a) & 0xFFFF;
    const int32_t lowProduct = static_cast<int32_t>(
        static_cast<uint32_t>(low * static_cast<uint32_t>(static_cast<int32_t>(b))) >> 16);
    // The low product is taken as unsigned 32-bit before the shift.
    return static_cast<int16_t>((high * b + lowProduct) >> 15);
}

int16_t QelAudioEtsiNorm_s(int16_t x)
{
    if (x == 0)
        return 15;
    // The complement of -1 is 0, which the loop below could shift forever without reaching 0x4000.
    if (x == -1)
        return 15;
    int v = x < 0 ? ~x : x;
    int16_t n = 0;
    while (v < 0x4000)
    {
        v <<= 1;
        ++n;
    }
    return n;
}

namespace
{

// Leading zeros of a 16-bit value.
int LeadingZeros16(uint32_t x)
{
    return x >> 8 ? byteLeadingZeros[x >> 8] : 8 + byteLeadingZeros[x & 0xFF];
}

} // namespace

int32_t QelAudioTableLookupLog2(int32_t x)
{
    const int c = LeadingZeros16(static_cast<uint32_t>(x) & 0xFFFF);
    const int32_t m = x << (c - 1); // 0x4000..0x7FFF
    const int k = (m >> 6) & 0xFF;
    const int32_t t0 = log2domain1to2[k], t1 = log2domain1to2[k + 1];
    // x = 24576 gives c = 1, k = 128 and no remainder: log2(1.5) is 19168, and 19168 - 32768 =
    // -13600, which is log2(0.75).
    return t0 + (((((m & 0x3F) * (t1 - t0)) << 16) + 0x200000) >> 22) - c * 32768;
}

int32_t QelAudioMitchellLog2(int32_t x)
{
    const int c = LeadingZeros16(static_cast<uint32_t>(x) & 0xFFFF);
    // Without its leading one the mantissa itself serves as the fraction: 24576 gives -32768 +
    // 16384 = -16384, against -13600 from the table.
    return -c * 32768 + ((x << c) & 0x7FFE);
}

int32_t QelAudioTableLookupAntilog2(int32_t a)
{
    const int32_t n = -a;
    const int i = (n >> 7) & 0xFF;
    const int32_t t0 = antilog2domain0toNeg1[i], t1 = antilog2domain0toNeg1[i + 1];
    const int32_t v = t0 + (((t1 - t0) * (n & 0x7F)) >> 7);
    // The 1 makes up for table entry 0 being capped at 32767: a = -32768 gives 16383 + 1 = 16384.
    // For a = 0 the result is 32768, which does not fit int16_t.
    return (v >> ((n >> 15) & 31)) + 1;
}

int32_t QelAudioMitchellAntilog2(int32_t a)
{
    return (0x8000 - ((-a >> 1) & 0x3FFF)) >> ((-a >> 15) & 31);
}

void QelAudioInitLog2Table(uint16_t* table)
{
    for (int k = 0; k <= 256; ++k)
        table[k] = static_cast<uint16_t>(std::floor(std::log2(1.0 + k / 256.0) * 32768.0 + 0.5));
}

void QelAudioInitAntilog2Table(int16_t* table)
{
    for (int i = 0; i <= 256; ++i)
    {
        const double v = std::floor(std::exp2(-i / 256.0) * 32768.0);
        table[i] = static_cast<int16_t>(v > 32767.0 ? 32767.0 : v);
    }
}

uint64_t QelAudioSqrt128(unsigned __int128 value)
{
    // Zero would otherwise bring g to 0 and then divide by it.
    if (value < 2)
        return static_cast<uint64_t>(value);
    // Newton from a power of two above the root decreases monotonically to
    // the floor of the root.
    int bits = 0;
    for (unsigned __int128 v = value; v != 0; v >>= 1)
        ++bits;
    // For 10, bits is 4 and g runs 4, 3, then 3 again, which ends the loop.
    unsigned __int128 g = static_cast<unsigned __int128>(1) << ((bits + 1) / 2);
    for (;;)
    {
        const unsigned __int128 next = (g + value / g) / 2;
        if (next >= g)
            return static_cast<uint64_t>(g);
        g = next;
    }
}
