// The nominal and maximum bit rate curves and the split of a total rate
// over a range of layers.
#include "QelH264EncRate.h"

#include <iterator>

namespace
{

// One segment of the curve over the macroblock rate e (at 30 fps), in bit/s:
// base - slope * (upTo - e), for e up to `upTo`. Beyond the last row the
// difference wraps and the line extends upwards.
struct CurveRow
{
    uint32_t upTo;
    uint32_t nominal, nominalSlope;
    uint32_t maximum, maximumSlope;
};

constexpr CurveRow kCurve[] = {
    {9000, 100000, 7, 500000, 40},     {11880, 200000, 34, 670000, 59},
    {36000, 320000, 4, 950000, 11},    {108000, 1000000, 9, 2000000, 14},
    {243000, 1900000, 6, 4000000, 14},
};

uint32_t BaseRate(uint32_t width, uint32_t height, bool maximum)
{
    const uint32_t e = (width * height * 30) / 256;
    if (e <= 2250)
    {
        // The quotient is taken first: the row has two values only.
        const uint32_t steps = (2250 - e) / 1688;
        return (maximum ? 230000 : 50000) - 40000 * steps;
    }
    const CurveRow* row = kCurve;
    while (row->upTo < e && row + 1 != std::end(kCurve))
        row++;
    const uint32_t below = row->upTo - e;
    return maximum ? row->maximum - row->maximumSlope * below
                   : row->nominal - row->nominalSlope * below;
}

uint32_t Rate(uint32_t width, uint32_t height, uint32_t fps, uint32_t numLayers, bool maximum)
{
    uint32_t r = BaseRate(width, height, maximum);
    if (fps >= 31)
        r = r + ((fps - 30) * r + fps / 2) / fps;
    else if (fps <= 29)
        r = r - ((30 - fps) * r + 25) / 50;
    if (numLayers >= 3)
        r = r + (15 * r + 50) / 100;
    else if (numLayers <= 1)
        r = r - (13 * r + 50) / 100;
    const uint32_t floor = maximum ? 110000 : 50000;
    return r < floor ? floor / 1000 : r / 1000;
}

} // namespace

uint32_t QelGetNominalBitrate(uint32_t width, uint32_t height, uint32_t fps, uint32_t numLayers)
{
    return Rate(width, height, fps, numLayers, false);
}

uint32_t QelGetMaxBitrate(uint32_t width, uint32_t height, uint32_t fps, uint32_t numLayers)
{
    return Rate(width, height, fps, numLayers, true);
}

uint32_t QelH264EncoderCheckNominalBitrate(uint32_t width, uint32_t height, uint32_t fps,
                                           uint32_t numLayers)
{
    return QelGetNominalBitrate(width, height, fps, numLayers);
}

uint32_t QelH264EncoderGetNominalBitrate(QelH264Encoder* encoder)
{
    QelH264EncoderQueryLock lock(encoder);
    return QelGetNominalBitrate(encoder->cfg.width, encoder->cfg.height, encoder->fps,
                                encoder->numSLyrs);
}

uint32_t QelH264EncoderGetPreferredBitrate(QelH264Encoder* encoder)
{
    QelH264EncoderQueryLock lock(encoder);
    return QelGetMaxBitrate(encoder->cfg.width, encoder->cfg.height, encoder->fps,
                            encoder->numSLyrs);
}

void QelH264EncoderCalculateBitrateForTargetLayer(QelH264Encoder* encoder, uint32_t sFirst,
                                                  uint32_t qFirst, uint32_t sLast, uint32_t qLast,
                                                  uint32_t totalKbps)
{
    if (sFirst > sLast)
        return;
    // Layers in spatial, then quality order; each share is the previous one
    // times the layer's ratio in percent.
    struct Visit
    {
        uint32_t s, q, share;
    };
    Visit visits[QEL_H264_ENC_MAX_SLYRS * QEL_H264_ENC_MAX_QLYRS];
    uint32_t count = 0;
    uint64_t sum = 0;
    const uint32_t middleQLyrs = encoder->sLyrCfg[sFirst].numQLyrs;
    for (uint32_t s = sFirst; s <= sLast && s < QEL_H264_ENC_MAX_SLYRS; s++)
    {
        const uint32_t qStart = s == sFirst ? qFirst : 0;
        const uint32_t qEnd = s == sLast    ? qLast + 1
                              : s == sFirst ? encoder->sLyrCfg[s].numQLyrs
                                            : middleQLyrs;
        for (uint32_t q = qStart; q < qEnd && q < QEL_H264_ENC_MAX_QLYRS; q++)
        {
            const uint32_t ratio = encoder->sLyrCfg[s].qLyrCfg[q].rateController.bitRateRatio;
            const uint32_t share = count == 0 ? ratio : visits[count - 1].share * ratio / 100;
            visits[count++] = Visit{s, q, share};
            sum += share;
        }
    }
    if (sum == 0)
        return;
    for (uint32_t i = 0; i < count; i++)
        encoder->sqLyrRate[visits[i].s][visits[i].q] =
            uint32_t(uint64_t(visits[i].share) * totalKbps / sum);
}
