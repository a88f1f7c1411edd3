/*
 * Applies a volume to 16-bit samples in Q30 integer arithmetic and bends the loud ones. Reset
 * turns the percentage into a gain and a knee; Execute then passes over each block twice, first to
 * find its peak after the gain, then to write the output with a slope derived from the tracked
 * peak. That peak carries over from call to call, so a record belongs to one stream whose blocks
 * arrive in order.
 */
#include "QelAudioCompress.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace
{

// The bounds are inclusive and the first match wins, so the rows must stay in ascending order: 113
// percent takes the row for 126.
struct GainStep
{
    uint32_t upToPercent;
    int64_t gain; // Q30
    int64_t knee;
};

// Volumes above 100 percent in steps of about 1 dB.
const GainStep kSteps[] = {
    {112, 1202590842, 18000}, {126, 1352914698, 20000}, {141, 1513975971, 21000},
    {159, 1707249500, 22000}, {177, 1900523028, 23000},
};

// Added to the highest knee, 24000, this gives 32000, which still fits 16 bits.
constexpr int64_t kRange = 8000;
constexpr int64_t kOne = int64_t(1) << 30;

} // namespace

QelAudioCompress* QelAudioCompressReset(QelAudioCompress* c, uint32_t percent, uint32_t channels)
{
    if (c == NULL || (channels != 1 && channels != 2))
        return NULL;
    c->enabled = true;
    c->channels = channels;
    c->peak = 32767;
    c->range = kRange;
    if (percent <= 100)
    {
        // 2^28 / 25 equals 2^30 / 100, so 50 percent gives 536870912, which is 0.5 in Q30.
        c->gain = static_cast<int64_t>(percent) * (int64_t(1) << 28) / 25;
        c->knee = 16000;
    }
    else
    {
        // Kept for everything above 177 percent: a gain of about 1.99, however large the
        // percentage.
        c->gain = 2136746229;
        c->knee = 24000;
        for (const GainStep& s : kSteps)
        {
            if (percent <= s.upToPercent)
            {
                c->gain = s.gain;
                c->knee = s.knee;
                break;
            }
        }
    }
    c->limit = c->knee + kRange;
    return c;
}

QelAudioCompress* QelAudioCompressConstruct(QelAudioCompress* c, uint32_t percent,
                                            uint32_t channels)
{
    return QelAudioCompressReset(c, percent, channels);
}

QelAudioCompress* QelAudioCompressConstructDefault(QelAudioCompress* c)
{
    return QelAudioCompressReset(c, 100, 1);
}

void QelAudioCompressDestruct(QelAudioCompress*) {}

void QelAudioCompressEnable(QelAudioCompress* c)
{
    if (c != NULL)
        c->enabled = true;
}

void QelAudioCompressDisable(QelAudioCompress* c)
{
    if (c != NULL)
        c->enabled = false;
}

void QelAudioCompressExecute(const int16_t* in, int16_t* out, uint32_t count, QelAudioCompress* c)
{
    // Disabled means untouched: the gain is left out as well, even for volumes below 100 percent.
    if (!c->enabled)
    {
        if (in != out)
            memmove(out, in, count * sizeof(int16_t));
        return;
    }
    int64_t p = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        const int64_t h = c->gain * in[i] / kOne;
        p = std::max(p, std::abs(h));
    }
    // The peak rises at once and falls by a tenth of the difference per call.
    int64_t peak = p > 32767 ? p : 32767;
    // After a peak of 65208, a quiet block gives 0.1 * 32767 + 0.9 * 65208, about 61963. The
    // result is never below the block's own peak.
    if (peak < c->peak)
        peak = (peak * 107374182 + c->peak * 966367642) >> 30;
    c->peak = peak;
    // The peak is at least 32767 and the knee at most 24000, so the divisor stays positive and the
    // slope below 1.
    const uint64_t slope =
        (static_cast<uint64_t>(c->range) << 30) / static_cast<uint64_t>(c->peak - c->knee);
    const int64_t limitQ30 = (int64_t(1) << 45) - 1;
    for (uint32_t i = 0; i < count; ++i)
    {
        const int64_t h = c->gain * in[i] / kOne;
        if (std::abs(h) <= c->knee)
        {
            out[i] = static_cast<int16_t>(h);
            continue;
        }
        const int64_t sign = h < 0 ? -1 : 1;
        // Equals knee + (h - knee) * slope for positive h, so the curve is continuous at the knee.
        // With knee 16000 and peak 32767, an h of 32767 comes out at about 24000.
        const int64_t y =
            h * static_cast<int64_t>(slope) + sign * (kOne - static_cast<int64_t>(slope)) * c->knee;
        if (y > limitQ30)
            out[i] = 32767;
        else if (y < -limitQ30)
            out[i] = -32767;
        else
            out[i] = static_cast<int16_t>(y / kOne);
    }
}
