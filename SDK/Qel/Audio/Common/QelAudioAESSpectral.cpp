// The echo suppressor's spectral core: per 10 ms sub-frame the delay-aligned
// reference and the microphone are transformed, noise floors and the echo
// path magnitude are tracked per bin, a first stage suppresses echo per bin
// and fills with comfort noise matched to the microphone's background, and
// a residual stage driven by the output's own noise floor cleans the rest.
#include <cmath>
#include <cstring>

#include "QelAudioAESInternal.h"

namespace
{

// Keeps divisors and band powers above zero.
constexpr float kTiny = 1e-6f;

inline float Max(float a, float b)
{
    return a > b ? a : b;
}

inline float Min(float a, float b)
{
    return a < b ? a : b;
}

// Bins 0 to N / 2 inclusive. Spectra pack the same bins into N floats: DC at 0, bin k at 2 k - 1
// and 2 k, bin N / 2 at N - 1.
uint32_t Bins(const QelAudioAES* a)
{
    return a->halfFftSize + 1;
}

float* Slot(float* history, const QelAudioAES* a, uint32_t slot)
{
    return history + slot * Bins(a);
}

bool AllZero(const int32_t* flags)
{
    for (int i = 0; i < QEL_AUDIO_AES_FLAG_WINDOW; ++i)
        if (flags[i] != 0)
            return false;
    return true;
}

// (2 P[k] + P[k - 1] + P[k + 1]) / 4 inside, the ends copied.
void SmoothFloor(const float* floor, float* smooth, uint32_t h)
{
    smooth[0] = floor[0];
    for (uint32_t k = 1; k < h; ++k)
        smooth[k] = (2.0f * floor[k] + floor[k - 1] + floor[k + 1]) / 4.0f;
    smooth[h] = floor[h];
}

// Windowed, zero-padded, transformed; the power into slot 0 of a history.
void Analyse(QelAudioAES* a, const float* samples, float* spectrum, float* history)
{
    const uint32_t w = a->windowLength, n = a->fftSize;
    for (uint32_t i = 0; i < w; ++i)
        a->work[i] = samples[i] * a->window[i];
    memset(a->work + w, 0, sizeof(float) * (n - w));
    QelAudioRFFTForwardTransform(&a->rfft, a->work, n, spectrum);
    QelAudioPowerSpectrum(spectrum, n, history);
}

// A per-bin noise floor from the power nine sub-frames back: it falls at
// once and rises only in quiet sub-frames; faster until settled (the
// counter past settleAfter), where a fall takes the given weight of the
// observation. Then its smoothed copy; the counter counts to 50.
void TrackBinFloor(QelAudioAES* a, float* history, float* floor, float* smooth, int32_t* counter,
                   int32_t settleAfter, float fallWeight, bool quiet)
{
    const uint32_t h = a->halfFftSize;
    // After initialisation this slot still holds zeros for nine sub-frames, so the floor starts by
    // falling.
    const float* q = Slot(history, a, QEL_AUDIO_AES_HISTORY - 1);
    // The counter is read before this call advances it and stops at 50, so settleAfter must stay
    // below 50 or the settled rates are never reached.
    const bool settled = *counter > settleAfter;
    for (uint32_t k = 0; k <= h; ++k)
    {
        float& p = floor[k];
        if (settled)
        {
            if (p > q[k])
                p = 0.9f * p + (1.0f - 0.9f) * q[k];
            else if (quiet)
                p = Min(1.02f * p, 0.995f * p + (1.0f - 0.995f) * q[k]);
        }
        else
        {
            if (p > q[k])
                p = (1.0f - fallWeight) * p + fallWeight * q[k];
            else if (quiet)
                p = 0.99f * p + (1.0f - 0.99f) * q[k];
        }
        // A floor at zero could not grow by the 1.02 factor again, and the suppression gain, which
        // has the reference floor as numerator, would stay at zero.
        p = Max(p, 1e-5f);
    }
    SmoothFloor(floor, smooth, h);
    *counter = *counter < 50 ? *counter + 1 : 50;
}

// Learns the microphone's background per band and an overall level that gates later updates. It
// runs in quiet sub-frames, but the counter it reads also advances during speech.
void MicrophoneBandNoise(QelAudioAES* a)
{
    const uint32_t h = a->halfFftSize;
    const int32_t n = a->micNoiseCounter;
    const float alpha = n < 25 ? 0.9f : 0.98f;
    const float* q = Slot(a->micPowerHistory, a, QEL_AUDIO_AES_HISTORY - 1);
    float s = 0.0f;
    for (uint32_t k = 0; k <= h; ++k)
        s += q[k];
    s /= static_cast<float>(h);
    float mean[QEL_AUDIO_AES_MAX_BANDS];
    QelAudioBandMeans(&a->bands, q, mean);
    for (uint32_t b = 0; b < a->bands.count; ++b)
    {
        float& noise = a->micBandNoise[b];
        // Start-up averages freely. Later the level must be under 1.5 times the learned one, and
        // the band power is clipped to twice the noise and scaled by 0.8: noise 100 with mean 1000
        // gives 0.98 * 100 + 0.02 * 160 = 101.2.
        if (n < 25)
            noise = alpha * noise + (1.0f - alpha) * mean[b];
        else if (1.5f * a->micLevel > s)
            noise = alpha * noise + (1.0f - alpha) * 0.8f * Min(mean[b], 2.0f * noise);
    }
    if (n < 50 || 1.5f * a->micLevel > s)
        a->micLevel = alpha * a->micLevel + (1.0f - alpha) * s;
    if (n <= 49)
        a->micLevel2 =
            s > a->micLevel2 ? 0.75f * a->micLevel2 + 0.25f * s : 0.5f * a->micLevel2 + 0.5f * s;
    else
        a->micLevel2 = s > a->micLevel2 ? 0.99f * a->micLevel2 + (1.0f - 0.99f) * s
                                        : 0.5f * a->micLevel2 + 0.5f * s;
}

// The comfort noise shaped twice: to the microphone's band noise for the
// first stage and to the residual floor for the second.
void ShapeComfortNoise(QelAudioAES* a)
{
    const uint32_t h = a->halfFftSize, n = a->fftSize;
    const QelAudioBandTable* t = &a->bands;
    float w[QEL_AUDIO_AES_MAX_BANDS];
    QelAudioBandMeans(t, a->comfortPower, w);
    for (uint32_t b = 0; b < t->count; ++b)
    {
        const float total = w[b] + kTiny;
        // Gains apply to amplitudes, hence the root of a power ratio: band noise 400 over
        // generated power 100 gives 2. The floorGain below was left by the previous residual
        // stage.
        a->matchBandGain[b] = std::sqrt(a->micBandNoise[b] / total);
        a->residualBandGain[b] = std::sqrt(a->residualBandFloor[b] / total) * a->floorGain;
    }
    QelAudioBandTableInterpolate(t, a->matchBandGain, a->matchBinGain);
    QelAudioBandTableInterpolate(t, a->residualBandGain, a->residualBinGain);
    a->matchBinGain[0] = a->matchBinGain[1] = 0.0f;
    a->residualBinGain[0] = a->residualBinGain[1] = 0.0f;
    for (uint32_t k = 1; k < h; ++k)
        for (uint32_t part = 2 * k - 1; part <= 2 * k; ++part)
        {
            a->matchedNoise[part] = a->comfortSpectrum[part] * a->matchBinGain[k];
            a->residualNoise[part] = a->comfortSpectrum[part] * a->residualBinGain[k];
        }
    a->matchedNoise[0] = a->matchedNoise[n - 1] = 0.0f;
    a->residualNoise[0] = a->residualNoise[n - 1] = 0.0f;
}

// Predicts the echo per bin as recent reference power times the squared echo path. The basic gain
// v is high where the reference sits near its noise floor and low where it is loud; alpha and beta
// then raise it where the microphone holds more than echo.
void SuppressionGains(QelAudioAES* a)
{
    const uint32_t h = a->halfFftSize;
    const float* mic = Slot(a->micPowerHistory, a, 0);
    const float* r0 = Slot(a->refPowerHistory, a, 0);
    const float* r1 = Slot(a->refPowerHistory, a, 1);
    const float* r2 = Slot(a->refPowerHistory, a, 2);
    const float* r3 = Slot(a->refPowerHistory, a, 3);
    float* gain = a->suppressionGain;
    for (uint32_t k = 0; k <= h; ++k)
    {
        if (a->nearEndOnly)
        {
            gain[k] = 1.0f;
            continue;
        }
        const float nr = a->refNoiseSmooth[k], nm = a->micNoiseSmooth[k];
        const float h2 = a->echoPath[k] * a->echoPath[k];
        const float tail = r0[k] + r1[k] + 0.5f * r2[k] + 0.1f * r3[k];
        const float expectedNoise = nr * h2;
        // Where the microphone's noise exceeds the reference noise brought over by the echo path,
        // the gain is raised to spare real background: nm = 36 and expectedNoise = 4 give 3.
        // Testing for zero guards the division.
        const float alpha = nm > expectedNoise && expectedNoise > 0.0f
                                ? Min(10.0f, std::sqrt(nm / expectedNoise))
                                : 1.0f;
        const float echo = h2 * tail;
        // Power above ten times the expected echo points to near-end sound, so the gain is raised:
        // 100 times the echo gives 0.5 * 10 = 5.
        const float beta = mic[k] > 10.0f * echo && echo > 0.0f
                               ? Min(10.0f, 0.5f * std::sqrt(mic[k] / echo))
                               : 1.0f;
        const float v = Min(1.0f, std::sqrt(nr / (tail + 1e-9f)));
        // 0.4472 is the root of 0.2, so the first case means a tail under five times the reference
        // noise. A steady reference at its floor has a tail of 2.6 nr, so v = 0.62 and, with alpha
        // 1, g = 0.88.
        float g = v * (v > 0.4472f ? alpha * 1.4142f : alpha * beta);
        gain[k] = g < 0.0f ? 0.0f : (g > 1.0f ? 1.0f : g);
    }
    gain[0] = gain[1] = 0.0f;
    // An isolated bin above 0.1 among suppressed neighbours is suppressed too.
    float before = gain[0];
    // The variable before keeps the gain from ahead of this pass, so lowering one bin does not
    // pull down the next: 0.05, 0.8, 0.02 becomes 0.05, 0.02, 0.02.
    for (uint32_t k = 1; k < h; ++k)
    {
        const float current = gain[k];
        if (current > 0.1f && before <= 0.1f && gain[k + 1] <= 0.1f)
            gain[k] = Min(before, gain[k + 1]);
        before = current;
    }
}

// The sub-frame's echo gain e is the lower limit of the bin gains, so e = 1 switches the
// attenuation off.
void FirstStage(QelAudioAES* a, float e)
{
    const uint32_t h = a->halfFftSize, n = a->fftSize;
    float* x = a->micSpectrum;
    x[0] = 0.0f;
    x[n - 1] = 0.0f;
    float in = 0.0f, out = 0.0f;
    for (uint32_t k = 1; k < h; ++k)
    {
        const float g = Max(a->suppressionGain[k], e);
        in += x[2 * k - 1] * x[2 * k - 1] + x[2 * k] * x[2 * k];
        x[2 * k - 1] *= g;
        x[2 * k] *= g;
        out += x[2 * k - 1] * x[2 * k - 1] + x[2 * k] * x[2 * k];
    }
    const float ratio = out / (in + kTiny);
    // Replacing needs under a tenth of the power left in both this sub-frame and the last, and a
    // low echo gain, so a single dip does not swap the signal for noise.
    if (ratio > 0.0f && ratio < 0.1f && a->previousRatio < 0.1f && e < 0.1f)
        QelAudioComfortReplace(x, a->matchedNoise, n);
    else
        QelAudioComfortAdd(x, a->matchedNoise, n);
    a->previousRatio = ratio;
}

// Works on the first stage's output in micSpectrum with the floors and gain parameters from
// earlier calls, then updates both for the next. smoothedMic must not lie in a->work, which is
// overwritten before it is read.
void ResidualStage(QelAudioAES* a, const float* smoothedMic, bool speech)
{
    const uint32_t h = a->halfFftSize, n = a->fftSize;
    const QelAudioBandTable* t = &a->bands;
    float* x = a->micSpectrum;
    float* power = a->work; // scratch: the first stage's output power
    QelAudioPowerSpectrum(x, n, power);
    float mean[QEL_AUDIO_AES_MAX_BANDS];
    QelAudioBandMeans(t, power, mean);
    for (uint32_t b = 0; b < t->count; ++b)
        a->outputBandPower[b] = Max(kTiny, 0.45f * a->outputBandPower[b] + 0.55f * mean[b]);
    // Seeds the floor from the measured output once after initialisation, which spares a slow
    // climb from the tiny initial value.
    if (a->firstFloor)
    {
        for (uint32_t b = 0; b < t->count; ++b)
            a->residualBandFloor[b] = Max(a->outputBandPower[b], 16.0f);
        a->firstFloor = 0;
    }
    float gains[QEL_AUDIO_AES_MAX_BANDS];
    const float total =
        QelAudioResidualBandGains(t, a->outputBandPower, a->residualBandFloor, a->floorGain,
                                  a->gainScale, a->gainExponent, gains);
    const float level = 10.0f * std::log10(total + 40.0f);
    // With the 0.9 decay the residual level settles at ten times the step: -8 dB for levels below
    // 25, -15 dB at 30 and -28 dB from 40 up.
    const float step = level >= 40.0f ? -2.8f : (level >= 25.0f ? (15.0f - level) * 0.1f : -0.8f);
    a->residualLevel = 0.9f * a->residualLevel + step;
    QelAudioResidualParameters(a->residualLevel, &a->floorGain, &a->gainScale, &a->gainExponent);

    float* binGains = power; // the power is no longer needed
    QelAudioBandTableInterpolate(t, gains, binGains);
    binGains[0] = binGains[1] = 0.0f;
    x[0] = 0.0f;
    float noise = 0.0f, signal = 0.0f;
    for (uint32_t k = 1; k < h; ++k)
    {
        noise += a->residualBinFloor[k];
        signal += x[2 * k - 1] * x[2 * k - 1] + x[2 * k] * x[2 * k];
        x[2 * k - 1] *= binGains[k];
        x[2 * k] *= binGains[k];
    }
    if (noise / (signal + kTiny) >= 1.0f)
        QelAudioComfortReplace(x, a->residualNoise, n);
    else
        QelAudioComfortAdd(x, a->residualNoise, n);

    // Floors for the next sub-frames.
    const bool binsSettled = a->refNoiseCounter > 49, bandsSettled = a->micNoiseCounter > 49;
    // Tracked from the microphone's smoothed power ahead of suppression, so the floor does not
    // sink with the gains applied above.
    for (uint32_t k = 0; k <= h; ++k)
        a->residualBinFloor[k] =
            QelAudioTrackFloor(a->residualBinFloor[k], smoothedMic[k], speech, binsSettled);
    QelAudioBandMeans(t, smoothedMic, mean);
    for (uint32_t b = 0; b < t->count; ++b)
        a->residualBandFloor[b] =
            QelAudioTrackFloor(a->residualBandFloor[b], mean[b], speech, bandsSettled);
}

} // namespace

// The sizes, the array pointers and bands.count must be set already. The window, the reference
// ring and the flag windows are left as they are.
void QelAudioAESInitialiseSpectral(QelAudioAES* a)
{
    const uint32_t n = a->fftSize, bins = Bins(a), l = a->subFrameLength;
    for (float* p : {a->refWindow, a->micWindow, a->work, a->refSpectrum, a->micSpectrum,
                     a->comfortSpectrum, a->matchedNoise, a->residualNoise})
        memset(p, 0, sizeof(float) * n);
    memset(a->refPowerHistory, 0, sizeof(float) * QEL_AUDIO_AES_HISTORY * bins);
    memset(a->micPowerHistory, 0, sizeof(float) * QEL_AUDIO_AES_HISTORY * bins);
    memset(a->micPowerRing, 0, sizeof(float) * 5 * bins);
    memset(a->micPowerAverage, 0, sizeof(float) * 5 * bins);
    memset(a->comfortPower, 0, sizeof(float) * bins);
    memset(a->residualBinFloor, 0, sizeof(float) * bins);
    memset(a->overlap, 0, sizeof(float) * l);
    for (uint32_t k = 0; k < bins; ++k)
    {
        a->refNoiseFloor[k] = a->refNoiseSmooth[k] = 0.001f;
        a->micNoiseFloor[k] = a->micNoiseSmooth[k] = 0.001f;
        a->echoPath[k] = 1.0f;
        a->suppressionGain[k] = 1.0f;
        a->matchBinGain[k] = a->residualBinGain[k] = 1.0f;
    }
    for (uint32_t b = 0; b < QEL_AUDIO_AES_MAX_BANDS; ++b)
    {
        a->micBandNoise[b] = kTiny;
        a->outputBandPower[b] = kTiny;
        a->residualBandFloor[b] = kTiny;
        a->matchBandGain[b] = a->residualBandGain[b] = 1.0f;
    }
    a->subFrameCounter = 0;
    a->refNoiseCounter = a->micNoiseCounter = 0;
    a->micLevel = 256.0f;
    a->micLevel2 = 1.0f;
    a->previousRatio = 0.0f;
    a->firstFloor = 1;
    a->residualLevel = -12.0f;
    // 10^(-12 / 20), the amplitude of the -12 dB set above, so level and gain agree before the
    // first residual stage updates them.
    a->floorGain = 0.25118864f;
    a->gainScale = 0.77982992f;
    a->gainExponent = 0.48f;
    QelAudioBandTableInit(&a->bands, a->bands.count);
    QelAudioComfortNoiseInit(a->comfortTable, a->windowLength);
}

// Sub-frames must run in order, as the microphone window, the overlap, the histories and the
// counters carry over. Floors and echo path are updated first, then the gains that read them, then
// the spectrum.
void QelAudioAESProcessSubFrame(QelAudioAES* a, uint32_t k, const float* micFrame, int16_t* output)
{
    const uint32_t l = a->subFrameLength, w = a->windowLength, n = a->fftSize, h = a->halfFftSize;
    const uint32_t bins = Bins(a);

    // Gaps of one sub-frame in the microphone's speech are bridged.
    int32_t* micSpeech = a->micSpeechWindow;
    for (int i = 1; i <= 3; ++i)
        if (micSpeech[i - 1] == 1 && micSpeech[i + 1] == 1 && micSpeech[i] == 0)
            micSpeech[i] = 1;
    const bool micQuiet = AllZero(micSpeech), refQuiet = AllZero(a->refSpeechWindow);

    float peakRef = 0.0f, peakMic = 0.0f;
    for (uint32_t i = 0; i < w; ++i)
    {
        // The whole reference window is read anew at refRead, so a changed delay applies to both
        // halves; the microphone window instead slides by L.
        a->refWindow[i] = a->refRing[(a->refRead + i) % a->refRingLength];
        peakRef = Max(peakRef, std::fabs(a->refWindow[i]));
    }
    memmove(a->micWindow, a->micWindow + l, sizeof(float) * l);
    memcpy(a->micWindow + l, micFrame + k * l, sizeof(float) * l);
    for (uint32_t i = 0; i < w; ++i)
        peakMic = Max(peakMic, std::fabs(a->micWindow[i]));
    // The cast truncates, so a peak below 1 counts as silence.
    const bool refSilent = static_cast<int32_t>(peakRef) == 0;
    const bool micSilent = static_cast<int32_t>(peakMic) == 0;

    Analyse(a, a->refWindow, a->refSpectrum, Slot(a->refPowerHistory, a, 0));
    Analyse(a, a->micWindow, a->micSpectrum, Slot(a->micPowerHistory, a, 0));
    ++a->subFrameCounter;
    const float* smoothedMic = QelAudioSmoothPowerRing(a->micPowerRing, a->micPowerAverage,
                                                       static_cast<uint32_t>(a->subFrameCounter),
                                                       Slot(a->micPowerHistory, a, 0), h, a->work);

    // Silence would drag the floors down and use up the start-up count, so a silent signal leaves
    // both untouched.
    if (!refSilent)
        TrackBinFloor(a, a->refPowerHistory, a->refNoiseFloor, a->refNoiseSmooth,
                      &a->refNoiseCounter, 49, 0.5f, refQuiet);
    // Must come before the tracker below, which advances the micNoiseCounter read here.
    if (!micSilent && micQuiet)
        MicrophoneBandNoise(a);
    if (!micSilent)
        TrackBinFloor(a, a->micPowerHistory, a->micNoiseFloor, a->micNoiseSmooth,
                      &a->micNoiseCounter, 24, 0.25f, micQuiet);

    if (a->updateFlags[k] == 1)
    {
        const float* mic = Slot(a->micPowerHistory, a, 0);
        const float* ref = Slot(a->refPowerHistory, a, 0);
        for (uint32_t b = 0; b < bins; ++b)
        {
            // An amplitude ratio, followed slowly upwards because near-end sound raises it too:
            // from a path of 1, r = 2 gives 1.03 and r = 0.5 gives 0.9.
            const float r = std::sqrt(mic[b] / (ref[b] + 1e-13f));
            float& path = a->echoPath[b];
            path = path <= r ? 0.97f * path + 0.03f * r : 0.8f * path + 0.2f * r;
        }
    }

    QelAudioComfortNoise(a->comfortTable, l, a->window, &a->rfft, a->work, a->comfortSpectrum,
                         a->comfortPower);
    ShapeComfortNoise(a);
    SuppressionGains(a);
    FirstStage(a, a->echoGains[k]);
    if (!micSilent)
        ResidualStage(a, smoothedMic, !micQuiet);

    // Histories one slot older.
    memmove(a->refPowerHistory + bins, a->refPowerHistory,
            sizeof(float) * (QEL_AUDIO_AES_HISTORY - 1) * bins);
    memmove(a->micPowerHistory + bins, a->micPowerHistory,
            sizeof(float) * (QEL_AUDIO_AES_HISTORY - 1) * bins);

    QelAudioRFFTInverseTransform(&a->rfft, a->micSpectrum, n, a->work);
    for (uint32_t i = 0; i < l; ++i)
    {
        // The window is applied a second time here, and this first half completes the second half
        // saved by the previous call, so output lags input by one sub-frame. Clipping must precede
        // the cast, as converting an out-of-range float is undefined.
        float v = a->work[i] * a->window[i] + a->overlap[i];
        v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
        output[k * l + i] = static_cast<int16_t>(v);
        a->overlap[i] = a->work[l + i] * a->window[l + i];
    }
}
