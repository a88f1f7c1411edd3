// The detector's analysis stage: LPC, spectral stationarity, residual energy
// against the learned noise spectrum, two-band energies against adaptive
// noise and signal estimates, the rate and energy decisions with their
// hangovers. Sums that can pass 63 bits at full scale are formed in 128.
#include <cstdlib>
#include <cstring>

#include "QelAudioFixedPoint.h"
#include "QelAudioTables.h"
#include "QelAudioVadInternal.h"

namespace
{

typedef __int128 Wide;

constexpr int kOrder = 10;
constexpr int kLength = QEL_AUDIO_VAD_ANALYSIS_LENGTH;
// Index of the first of the newest 161 samples. The 87 older ones give the predictor its run-up:
// in step 4 lag 10 at m = 0 reads h[77].
constexpr int kNewest = QEL_AUDIO_VAD_HISTORY_8K - kLength; // 87

// One row of weights per band for lags 0 to 16. Step 12 sums r[k] times these weights, so a band's
// energy comes straight from the autocorrelation and no filtered signal is formed.
constexpr int64_t kSubBandFilterAuto[2][17] = {
    {110819368, 142091600, -8984099, -83096272, -48842140, 787948, -7475654, -44908364, -49203568,
     -15725394, 12542468, 12792029, 1864287, -595755, 3414603, 4306394, 1658288},
    {127520272, -170168560, 14701988, 52278384, -9459784, -36304612, 18655706, 22041344, -28364098,
     6187092, 6879723, -2221379, -2851831, 1406312, 864830, -577795, 81162},
};
// Band decision thresholds (low, high) in tenths by SNR index.
constexpr int64_t kSnrVadThresh[8][2] = {{70, 90},  {70, 126}, {80, 170},  {86, 185},
                                         {89, 194}, {94, 209}, {110, 255}, {316, 796}};
// Number of analyses step 14 holds the full rate after speech, by the SNR index of band 0. From
// index 4 on there is no hold.
constexpr int32_t kHangoverTimeThresh[8] = {5, 5, 5, 3, 0, 0, 0, 0};

constexpr uint64_t kTwo31 = uint64_t(1) << 31;
constexpr int64_t kTwo32 = int64_t(1) << 32;

int64_t Clamp(int64_t v, int64_t lo, int64_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// |c| x 2^30 / sqrt(u v), the normalised correlation in Q30.
uint64_t NormalisedCorrelation(Wide c, Wide u, Wide v)
{
    // A silent segment has no defined correlation and counts as uncorrelated. With u = v = 100 and
    // c = -100 the root is 100 and the result is 2^30, that is 1.0, because the sign is dropped.
    if (u <= 0 || v <= 0)
        return 0;
    // Keep the product within 128 bits: scale both energies alike.
    int shift = 0;
    while ((u >> shift) > (Wide(1) << 62) || (v >> shift) > (Wide(1) << 62))
        ++shift;
    const uint64_t root = QelAudioSqrt128(static_cast<unsigned __int128>(u >> shift) *
                                          static_cast<unsigned __int128>(v >> shift));
    // The common shift can push the smaller energy to zero when the other is far larger, which
    // would leave a zero divisor.
    if (root == 0)
        return 0;
    const Wide magnitude = (c < 0 ? -c : c) << 30;
    // The root is already smaller by 2^shift, so the numerator takes the same shift and the
    // quotient keeps its scale.
    const Wide q = (magnitude >> shift) / root;
    return q > Wide(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(q);
}

// The numerator is a level x 2^32 and each index covers 5 units: 23 x 2^32 gives 4. Negative
// levels end at 0, and 35 units or more at 7.
int32_t SnrIndex(int64_t numerator)
{
    return static_cast<int32_t>(Clamp(numerator / (5 * kTwo32), 0, 7));
}

} // namespace

int64_t QelAudioVadLog10(uint64_t x)
{
    if (x > kTwo31)
        return 40080333579;
    uint64_t v = x << 32;
    int64_t result = 40080333581; // log10(2^31) x 2^32
    // Normalise into 2^62..2^63; each shift of s bits takes off
    // round(s log10(2) 2^32).
    const struct
    {
        uint64_t below;
        int shift;
        int64_t log;
    } steps[] = {{uint64_t(1) << 47, 16, 20686623784},
                 {uint64_t(1) << 55, 8, 10343311892},
                 {uint64_t(1) << 59, 4, 5171655946},
                 {uint64_t(1) << 61, 2, 2585827973},
                 {uint64_t(1) << 62, 1, 1292913986}};
    // Each step is taken at most once, largest first, and its bound keeps the shifted value below
    // 2^63. For x = 1, v goes from 2^32 to 2^62 in shifts of 16, 8, 4 and 2, leaving log10(2) x
    // 2^32 in result for the next loop to take off.
    for (const auto& s : steps)
        if (v < s.below)
        {
            v <<= s.shift;
            result -= s.log;
        }
    // round(log10(1 + 2^-i) 2^32).
    static const int64_t kLog10OnePlus[16] = {
        0,       756306199, 416225337, 219698411, 113081931, 57397778, 28919658, 14515876,
        7272058, 3639573,   1820674,   910559,    455335,    227681,   113844,   56923,
    };
    const uint64_t top = uint64_t(1) << 63;
    // Multiplies v towards 2^63 by factors 1 + 2^-i, each used at most once and only if the
    // product stays below the top, and takes off the logarithm of each factor used.
    for (int i = 1; i <= 15; ++i)
    {
        const uint64_t next = v + (v >> i);
        if (next < top)
        {
            v = next;
            result -= kLog10OnePlus[i];
        }
    }
    // The gap left is under about 2^-15 of the top. It is subtracted as a plain fraction, not
    // times 0.434 as log10 would need, so the result errs low by up to about 1.7e-5 x 2^32.
    result -= static_cast<int64_t>((top - v) >> 31);
    return result;
}

// Column i of the matrix holds the order-i predictor in Q24, built from column i - 1 and the
// reflection coefficient k. The scale of r cancels in the division. For r = {4, 2} and order 1, k
// is 0.5, the error falls from 4 to 3 and coefficients[1] is 32768.
void QelAudioDurbin(QelAudioVad* vad, const int64_t* r, int64_t* coefficients, uint32_t order)
{
    QelAudioVadWork* w = vad->work;
    int64_t(*a)[11] = w->durbinMatrix;
    int64_t* err = w->durbinError;
    int64_t* reflection = w->durbinReflection;
    const int64_t one = int64_t(1) << 24;
    err[0] = r[0];
    for (uint32_t i = 1; i <= order; ++i)
    {
        Wide acc = 0;
        for (uint32_t j = 1; j < i; ++j)
            acc += Wide(r[i - j]) * a[j][i - 1];
        int64_t k = 0;
        // With silence the error is 0. Then k stays 0 and all predictor coefficients after the
        // first come out as 0.
        if (err[i - 1] != 0)
        {
            const Wide q = (Wide(r[i]) * one - acc) / err[i - 1];
            // Limits k to about 0.9999 either way, so that 1 - k^2 stays positive and the error
            // energy cannot turn negative.
            k = static_cast<int64_t>(q < -16775538 ? -16775538 : (q > 16775538 ? 16775538 : q));
        }
        reflection[i] = k;
        a[i][i] = k;
        for (uint32_t j = 1; j < i; ++j)
            a[j][i] = a[j][i - 1] - static_cast<int64_t>((Wide(k) * a[i - j][i - 1]) >> 24);
        err[i] = static_cast<int64_t>((Wide(one - ((k * k) >> 24)) * err[i - 1]) >> 24);
    }
    coefficients[0] = -65536;
    for (uint32_t j = 1; j <= order; ++j)
        coefficients[j] = a[j][order] >> 8;
}

// pitchLag, beta and periodic must be current on entry. The step order matters: step 9 judges
// noise with beta as it came in, step 11 may lower it, and steps 16 and 17 use the lowered value.
// Steps 12 and 14 use the SNR indices left by the previous analysis, which step 18 replaces at the
// end.
void QelAudioVadAnalyse(QelAudioVad* v)
{
    QelAudioVadWork* w = v->work;
    const int64_t* h = v->history8k;

    // 1-2: windowed autocorrelation of the newest 161 samples.
    for (int m = 0; m < kLength; ++m)
        w->windowed[m] = (vadAnalysisWindow[m] * h[kNewest + m]) >> 17;
    int64_t r[QEL_AUDIO_VAD_AUTOCORRELATION_LAGS];
    for (int k = 0; k < QEL_AUDIO_VAD_AUTOCORRELATION_LAGS; ++k)
    {
        Wide sum = 0;
        for (int m = 0; m + k < kLength; ++m)
            sum += Wide(w->windowed[m + k]) * w->windowed[m];
        r[k] = static_cast<int64_t>(sum >> 26);
    }
    // Slot 0 must be filled before step 5, which averages it with the three earlier analyses and
    // then shifts lags 0 to 8 down to free it for the next call.
    memcpy(v->autocorrelationHistory[0], r, sizeof(r));

    // 3-4: order-10 predictor and the filtered frame: the sample enters with
    // +1 against the predictor's sum, which measured on speech in noise
    // keeps more weak speech than the plain prediction error does.
    QelAudioDurbin(v, r, w->lpc10, kOrder);
    for (int m = 0; m < kLength; ++m)
    {
        Wide prediction = 0;
        for (int j = 1; j <= kOrder; ++j)
            prediction += Wide(w->lpc10[j]) * h[kNewest + m - j];
        w->residual[m] = h[kNewest + m] + static_cast<int64_t>(prediction >> 16);
    }

    // 5: four-analysis averages of lags 0..8.
    for (int k = 0; k <= 8; ++k)
    {
        for (int i = 3; i > 0; --i)
            v->averagedAutocorrelation[i][k] = v->averagedAutocorrelation[i - 1][k];
        Wide sum = 0;
        for (int i = 0; i < 4; ++i)
            sum += v->autocorrelationHistory[i][k];
        v->averagedAutocorrelation[0][k] = static_cast<int64_t>(sum / 4);
        for (int i = 3; i > 0; --i)
            v->autocorrelationHistory[i][k] = v->autocorrelationHistory[i - 1][k];
    }

    // 6-7: order-8 predictor of the oldest average and its autocorrelation;
    // spectral distance against the newest average, residual energy against
    // the noise filter.
    QelAudioDurbin(v, v->averagedAutocorrelation[3], w->lpc8, 8);
    int64_t* q = w->lpc8Autocorrelation;
    for (int k = 0; k <= 8; ++k)
    {
        Wide sum = 0;
        for (int i = 0; i + k <= 8; ++i)
            sum += Wide(w->lpc8[i + k]) * w->lpc8[i];
        // Two Q16 factors give Q32, and the shift returns to Q16. The fixed first coefficient of
        // -65536 makes q[0] at least 65536.
        q[k] = static_cast<int64_t>(sum >> 16);
    }
    const int64_t* newest = v->averagedAutocorrelation[0];
    int64_t distance = 0;
    // The distance is the energy the older predictor leaves in the newest averaged spectrum,
    // relative to that spectrum's energy, in Q16. A predictor with zero coefficients gives 65536,
    // or 1.0. Silence gives 0 and avoids the division.
    if (newest[0] != 0)
    {
        Wide sum = Wide(q[0]) * newest[0];
        for (int k = 1; k <= 8; ++k)
            sum += 2 * Wide(q[k]) * newest[k];
        distance = static_cast<int64_t>(sum / newest[0]);
    }
    Wide residualSum = Wide(r[0]) * v->noiseFilterAutocorrelation[0];
    for (int k = 1; k <= 8; ++k)
        residualSum += 2 * Wide(r[k]) * v->noiseFilterAutocorrelation[k];
    const int64_t energyV = static_cast<int64_t>(residualSum >> 16);

    // 8: stationarity.
    v->stationary = (llabs(distance - v->spectralDistance) < 4457 || v->subFrameCount < 6) ? 1 : 0;
    v->spectralDistance = distance;

    // 9: the energy threshold follows the residual energy of noise.
    if (r[0] < 625000)
    {
        v->energyThreshold = 625000;
    }
    else if (v->beta < 375809639 || (v->stationary && !v->periodic))
    {
        // Learning starts at the ninth noise-like analysis (beta below 0.35, or stationary and not
        // periodic) and then goes on at each further one, since the count is held at 9. A
        // signal-like analysis starts the wait again.
        if (++v->noiseAdaptationCount > 8)
        {
            // The threshold decays by 1/32, then climbs by 1/16 if it is under three times the
            // residual energy. From 3200000 with energyV 2000000 it goes to 3100000 and then
            // 3293750. It may not exceed energyV by more than 81000000.
            int64_t t = v->energyThreshold - (v->energyThreshold >> 5);
            if (t < 3 * energyV)
                t = t + t / 16 < 3 * energyV ? t + t / 16 : 3 * energyV;
            v->energyThreshold = t < energyV + 81000000 ? t : energyV + 81000000;
            // energyV was computed above with the old filter, so the new one first counts in the
            // next analysis.
            memcpy(v->noiseFilterAutocorrelation, q, sizeof(int64_t) * 9);
            v->noiseAdaptationCount = 9;
        }
    }
    else
    {
        v->noiseAdaptationCount = 0;
    }

    // 10: energy decision with its hangover.
    int32_t energyDecision;
    // One or two analyses above the threshold add one each to the hangover; the third in a row
    // sets it to 5. Below the threshold the decision stays 1 while the hangover is 0 or more, so 5
    // covers six more analyses.
    if (v->energyThreshold < energyV && v->subFrameCount > 1)
    {
        ++v->energyAboveCount;
        ++v->energyHangover;
        if (v->energyAboveCount > 2)
        {
            v->energyHangover = 5;
            v->energyAboveCount = 3;
        }
        ++v->energyRun;
        energyDecision = 1;
    }
    else
    {
        v->energyAboveCount = 0;
        v->energyRun = 0;
        if (v->energyHangover >= 0)
        {
            --v->energyHangover;
            energyDecision = 1;
        }
        else
        {
            energyDecision = -1;
        }
    }

    // 11: the pitch gain of the residual bounds beta.
    const int p = v->pitchLag;
    Wide c = 0, u = 0, vv = 0;
    // Pairs each residual sample with the one a pitch lag later, 161 - p pairs in all. A silent
    // residual or a lag of 161 or more gives 0, which pulls beta to 0.
    for (int m = 0; m + p < kLength; ++m)
    {
        c += Wide(w->residual[m]) * w->residual[m + p];
        u += Wide(w->residual[m]) * w->residual[m];
        vv += Wide(w->residual[m + p]) * w->residual[m + p];
    }
    const uint64_t betaResidual = NormalisedCorrelation(c, u, vv);
    if (betaResidual < v->beta)
        v->beta = betaResidual;

    // 12-13: band energies and their decisions.
    int32_t raw = -1;
    for (int b = 0; b < 2; ++b)
    {
        Wide sum = 0;
        for (int k = 0; k < QEL_AUDIO_VAD_AUTOCORRELATION_LAGS; ++k)
            sum += Wide(r[k]) * kSubBandFilterAuto[b][k];
        const int64_t be = sum < (Wide(1) << 29) ? 1 : static_cast<int64_t>(sum / (Wide(1) << 28));
        v->bandEnergy[b] = be;
        // Smooths with weights of 0.6 for the old value and 0.4 for the new: 1000 and 2000 give
        // about 1400.
        v->smoothedEnergy[b] = static_cast<uint64_t>(
            (Wide(v->smoothedEnergy[b]) * 644245095 + Wide(be) * 429496729) >> 30);
        // Energy over noise, rounded to a whole number and times 10 to match the thresholds: a
        // ratio of 8.4 becomes 80, which at SNR index 0 gives 0. The divisor must not be 0; step
        // 16 never leaves it below 160 for band 0 or 80 for band 1.
        const int64_t ratio =
            ((static_cast<Wide>(be) * 65536 / static_cast<Wide>(v->noiseEstimate[b]) + 32768) >>
             16) *
            10;
        const int64_t* t = kSnrVadThresh[v->snrIndex[b]];
        const int32_t d = ratio <= t[0] ? -1 : (ratio <= t[1] ? 0 : 1);
        // The higher decision of the two bands wins, so speech in either band is enough.
        raw = d > raw ? d : raw;
    }

    // 14: hangover after full-rate decisions.
    int32_t result;
    if (raw == 1)
    {
        v->hangoverCount = 0;
        ++v->fullRateRun;
        v->inHangover = 0;
        result = 1;
    }
    else if (v->fullRateRun >= 1 || v->inHangover)
    {
        v->fullRateRun = 0;
        ++v->hangoverCount;
        if (v->hangoverCount <= kHangoverTimeThresh[v->snrIndex[0]])
        {
            v->inHangover = 1;
            result = 1;
        }
        else
        {
            v->inHangover = 0;
            result = raw;
        }
    }
    else
    {
        v->fullRateRun = 0;
        result = raw;
    }

    // 15: rate decision.
    if (result == -1 && v->previousRate == 1)
        result = 0;
    v->previousRate = v->subFrameCount < 2 ? -1 : result;
    // A raw full-rate decision counts even while start-up forces previousRate to -1. Held analyses
    // do not extend rawSpeechRun.
    if (raw > 0)
    {
        v->rateDecision = 1;
        ++v->rawSpeechRun;
    }
    else
    {
        v->rateDecision = v->previousRate;
        v->rawSpeechRun = 0;
    }

    // 16: noise estimates, with the refined beta.
    const bool noiseLike =
        v->beta < 375809639 || (v->stationary && !v->periodic && v->beta < 805306368);
    bool fastRise = false;
    if (noiseLike)
    {
        if (++v->noiseRiseCount >= 7)
        {
            v->noiseRiseCount = 7;
            fastRise = true;
        }
    }
    else
    {
        v->noiseRiseCount = 0;
    }
    for (int b = 0; b < 2; ++b)
    {
        uint64_t& noise = v->noiseEstimate[b];
        if (fastRise)
        {
            // Rises by 3 percent, and by at least 1. In the slower branch below the rise is 0.55
            // percent, where rounding would leave an estimate of 80 at 80 for good; the minimum
            // step makes it 81.
            const uint64_t up = (noise * 1105954079 + (uint64_t(1) << 29)) >> 30;
            noise = up > noise + 1 ? up : noise + 1;
        }
        else if (v->signalAdapted && v->snrIndex[b] > 3 && noise < v->smoothedEnergy[b])
        {
            const uint64_t up = (noise * 1079647404 + (uint64_t(1) << 29)) >> 30;
            noise = up > noise + 1 ? up : noise + 1;
        }
        // The estimate climbs slowly but drops at once to the smoothed energy. The floor comes
        // last, so it holds even when the smoothed energy is lower.
        noise = noise < v->smoothedEnergy[b] ? noise : v->smoothedEnergy[b];
        noise = noise > 82000000 ? 82000000 : noise;
        const uint64_t floor = b == 0 ? 160 : 80;
        noise = noise < floor ? floor : noise;
    }

    // 17: signal estimates.
    if (v->beta < 483183822)
    {
        v->voicedCount = 0;
    }
    else if (++v->voicedCount > 5)
    {
        v->signalAdapted = 1;
        for (int b = 0; b < 2; ++b)
            v->signalEstimate[b] = (v->signalEstimate[b] * 1041529569) >> 30;
    }
    for (int b = 0; b < 2; ++b)
    {
        if (v->signalEstimate[b] < v->smoothedEnergy[b])
            v->signalEstimate[b] = v->smoothedEnergy[b];
        v->snrRatio[b] =
            v->noiseEstimate[b] == 0
                ? 6553600000000ULL
                : static_cast<uint64_t>(Wide(v->signalEstimate[b]) * 65536 / v->noiseEstimate[b] +
                                        32768);
    }

    // 18: SNR indices for the next analysis.
    for (int b = 0; b < 2; ++b)
    {
        // Until the first long voiced run no signal level is learned, so a fixed level stands in
        // for it. In band 0 a noise of 100000 is 50 dB: 59.5 - 50 = 9.5, index 1.
        if (!v->signalAdapted)
        {
            if (v->noiseEstimate[b] == 0)
            {
                v->snrIndex[b] = 7;
                continue;
            }
            const uint64_t n = v->noiseEstimate[b] < kTwo31 ? v->noiseEstimate[b] : kTwo31;
            const int64_t start = b == 0 ? 255550554112LL : 212600881152LL; // 59.5, 49.5
            v->snrIndex[b] = SnrIndex(start - 10 * QelAudioVadLog10(n));
        }
        else
        {
            if (v->snrRatio[b] == 0)
            {
                v->snrIndex[b] = 0;
                continue;
            }
            const uint64_t ratio = v->snrRatio[b] < kTwo31 ? v->snrRatio[b] : kTwo31;
            // The constant takes off 48.165 dB for the Q16 scale and a further 17.5 dB. A signal
            // 1000 times the noise is 30 dB, leaving 12.5 and index 2.
            v->snrIndex[b] = SnrIndex(10 * QelAudioVadLog10(ratio) - 282028165520LL);
        }
    }
    v->energyDecision = energyDecision;
}
