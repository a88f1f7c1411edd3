/*
 * Owns the echo suppressor record and moves audio through it. The reference side brings each
 * played block to mono at the suppressor rate, feeds the renderer history and writes samples and
 * flags into two rings. The microphone side runs the echo detector and the delay estimate, sets
 * the ring read positions behind the write positions by that delay, and processes the frame in 10
 * ms sub-frames. Both sides work under the record's mutex. Build allocates a configuration and
 * Initialise must follow it before any audio; reconfiguring swaps in a complete new configuration,
 * while the mutex, the on flag and the stream count stay.
 */
#include "QelAudioAES.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "QelAudioAESInternal.h"
#include "QelAudioLogInternal.h"
#include "QelAudioMemoryInternal.h"

namespace
{

// Counted in sub-frames of 10 ms, so 30 of them make 300 ms.
constexpr uint32_t kNearEndLookBack = 30;

// The part of the record a configuration owns starts at the sample rate.
constexpr size_t kConfigurationOffset = offsetof(QelAudioAES, sampleRate);
// Everything from sampleRate to the end of the record is zeroed with memset and swapped with
// memcpy. A field placed there must survive a bytewise move, and one that has to outlive a
// reconfiguration belongs before sampleRate.
constexpr size_t kConfigurationSize = sizeof(QelAudioAES) - kConfigurationOffset;

char* Configuration(QelAudioAES* aes)
{
    return reinterpret_cast<char*>(aes) + kConfigurationOffset;
}

// Releases everything a configuration holds (each part only when present).
void Release(QelAudioAES* a)
{
    // Works on a partly built configuration, because the record part was zeroed before Build and a
    // null pointer means there is nothing to destroy. The record itself is not freed here.
    QelAllocator* allocator = a->allocator;
    if (a->block != NULL)
        QelAllocatorDeallocate(allocator, a->block, sizeof(float) * a->blockFloats);
    a->block = NULL;
    // The transform is embedded and has no pointer to test, so its allocator field tells whether
    // it was constructed.
    if (a->rfft.allocator != NULL)
        QelAudioRFFTDestruct(&a->rfft);
    if (a->detector != NULL)
        QelAudioEchoDetectorDestruct(a->detector);
    QelAudioFree(allocator, a->detector);
    if (a->spkInfo != NULL)
        QelAppRendererAudioInfoDestruct(a->spkInfo);
    QelAudioFree(allocator, a->spkInfo);
    if (a->micInfo != NULL)
        QelAppCapturerAudioInfoDestruct(a->micInfo);
    QelAudioFree(allocator, a->micInfo);
    if (a->resampler != NULL)
        QelAudioResamplerDestruct(a->resampler);
    QelAudioFree(allocator, a->resampler);
}

// Builds a configuration into a zeroed record part; false (all released)
// when the rate, the frame or any part is refused.
bool Build(QelAudioAES* a, uint32_t frameLength, uint32_t rate, uint32_t extraDelay,
           QelAllocator* allocator)
{
    uint32_t fftSize, bands;
    // Refuses unsupported rates before anything is allocated, and supplies the transform size and
    // band count for the others.
    if (!QelAudioSpectralRateClass(rate, &fftSize, &bands))
        return false;
    const uint32_t l = rate / 100;
    // The frame must be a whole number of sub-frames: at 16000 Hz l is 160, so 320 samples make 2
    // sub-frames and 200 samples are refused.
    if (frameLength == 0 || frameLength % l != 0 || frameLength / l > QEL_AUDIO_AES_MAX_SUB_FRAMES)
        return false;
    a->allocator = allocator;
    a->previousRatio = 0.0f;
    a->sampleRate = rate;
    a->referenceRate = rate;
    a->subFrameLength = l;
    a->frameLength = frameLength;
    a->subFrames = frameLength / l;
    a->windowLength = 2 * l;
    a->extraDelay = extraDelay;
    a->extraDelayPlusFrame = extraDelay + frameLength;
    // Room for 25 frames beyond the extra delay: with 320-sample frames and no extra delay that is
    // 8000 samples, or 500 ms at 16000 Hz.
    a->refRingLength = extraDelay + 25 * frameLength;
    a->extraDelaySubFrames = extraDelay / l;
    // Never below 1, because Initialise subtracts 1 from it for the flag write position. An extra
    // delay of 480 samples at l = 160 gives 3, and no extra delay gives 1.
    a->delaySubFrames =
        a->extraDelaySubFrames > 1 ? static_cast<int32_t>(a->extraDelaySubFrames) : 1;
    a->delaySamples = static_cast<int32_t>(rate * 10 / 1000);
    a->flagRingLength = QEL_AUDIO_AES_FLAG_RING;
    a->fftSize = fftSize;
    a->halfFftSize = fftSize / 2;
    a->bands.count = bands;
    a->historyDepth = QEL_AUDIO_AES_HISTORY;
    // Nothing else is held yet, so this failure needs no Release.
    if (QelAudioRFFTConstruct(&a->rfft, fftSize, allocator) == NULL)
        return false;
    QelAudioRFFTScaleForward(&a->rfft, true);

    const size_t n = fftSize, bins = fftSize / 2 + 1, w = 2 * l;
    // Must cover the sum of all Take calls below; a buffer added there needs its size added here.
    // The total is stored because Release passes the same size back to the allocator.
    a->blockFloats = a->refRingLength + frameLength + w + 9 * n + 2 * QEL_AUDIO_AES_HISTORY * bins +
                     10 * bins + 11 * bins + l + w;
    a->block = static_cast<float*>(QelAllocatorAllocate(allocator, sizeof(float) * a->blockFloats));
    a->detector = QelAudioAllocate<QelAudioEchoDetector>(allocator);
    // A part that was allocated but could not be constructed is freed at once. The null checks
    // below rely on QelAudioFree clearing the pointer, so that Release never destroys an
    // unconstructed part. The other parts follow the same pattern.
    if (a->detector != NULL && QelAudioEchoDetectorConstruct(a->detector) == NULL)
        QelAudioFree(allocator, a->detector);
    a->spkInfo = QelAudioAllocate<QelAppRendererAudioInfo>(allocator);
    if (a->spkInfo != NULL && QelAppRendererAudioInfoConstruct(a->spkInfo, rate, allocator) == NULL)
        QelAudioFree(allocator, a->spkInfo);
    a->micInfo = QelAudioAllocate<QelAppCapturerAudioInfo>(allocator);
    if (a->micInfo != NULL &&
        QelAppCapturerAudioInfoConstruct(a->micInfo, rate, l, allocator) == NULL)
        QelAudioFree(allocator, a->micInfo);
    // Starts as an equal-rate resampler so that a constructed one is always present; the first
    // reference block at another rate replaces it.
    a->resampler = QelAudioAllocate<QelAudioResampler>(allocator);
    if (a->resampler != NULL &&
        QelAudioResamplerConstructWithDelay(a->resampler, rate, rate, 2, 1, allocator) == NULL)
        QelAudioFree(allocator, a->resampler);
    if (a->block == NULL || a->detector == NULL || a->spkInfo == NULL || a->micInfo == NULL ||
        a->resampler == NULL)
    {
        Release(a);
        return false;
    }
    // The buffers are slices of one block and are not freed one by one.
    QelAudioFloatCarver carve(a->block);
    a->refRing = carve.Take(a->refRingLength);
    a->micFloat = carve.Take(frameLength);
    a->window = carve.Take(w);
    a->refWindow = carve.Take(n);
    a->micWindow = carve.Take(n);
    a->work = carve.Take(n);
    a->refSpectrum = carve.Take(n);
    a->micSpectrum = carve.Take(n);
    a->comfortSpectrum = carve.Take(n);
    a->matchedNoise = carve.Take(n);
    a->residualNoise = carve.Take(n);
    a->refPowerHistory = carve.Take(QEL_AUDIO_AES_HISTORY * bins);
    a->micPowerHistory = carve.Take(QEL_AUDIO_AES_HISTORY * bins);
    a->micPowerRing = carve.Take(5 * bins);
    a->micPowerAverage = carve.Take(5 * bins);
    a->refNoiseFloor = carve.Take(bins);
    a->refNoiseSmooth = carve.Take(bins);
    a->micNoiseFloor = carve.Take(bins);
    a->micNoiseSmooth = carve.Take(bins);
    a->echoPath = carve.Take(bins);
    a->suppressionGain = carve.Take(bins);
    a->comfortPower = carve.Take(bins);
    a->matchBinGain = carve.Take(bins);
    a->residualBinGain = carve.Take(bins);
    a->residualBinFloor = carve.Take(bins);
    a->overlap = carve.Take(l);
    static_assert(sizeof(uint32_t) == sizeof(float), "generator states share the float block");
    a->comfortTable = reinterpret_cast<uint32_t*>(carve.Take(w));
    return true;
}

// Sets the running state without allocating and without locking. The caller either holds the mutex
// or owns a record no other thread can see yet.
void Initialise(QelAudioAES* a)
{
    memset(a->refRing, 0, sizeof(float) * a->refRingLength);
    // The write position starts ahead of the read position by the extra delay plus one sub-frame:
    // 320 + 160 gives 480, and the zeros in between are heard as silence.
    a->refWrite = (a->extraDelay + a->subFrameLength) % a->refRingLength;
    a->refRead = 0;
    memset(a->refSpeechRing, 0, sizeof(a->refSpeechRing));
    memset(a->refPeriodicRing, 0, sizeof(a->refPeriodicRing));
    memset(a->refActivityRing, 0, sizeof(a->refActivityRing));
    a->flagWrite = static_cast<uint32_t>(a->delaySubFrames - 1) % QEL_AUDIO_AES_FLAG_RING;
    a->flagRead = 0;
    memset(a->currentRefDecisions, 0, sizeof(a->currentRefDecisions));
    memset(a->micSpeechWindow, 0, sizeof(a->micSpeechWindow));
    memset(a->refSpeechWindow, 0, sizeof(a->refSpeechWindow));
    a->nearEndOnly = 0;
    const float pi = 3.14159265f;
    // The squares of samples i and i + l add up to 1, because the second sine is the cosine of the
    // first. Applied twice over half-overlapping windows, it therefore gives unit gain.
    for (uint32_t i = 0; i < a->windowLength; ++i)
        a->window[i] = std::sin(pi / static_cast<float>(a->windowLength) * (i + 0.5f));
    QelAudioAESInitialiseSpectral(a);
    QelAudioEchoDetectorReset(a->detector);
    QelAppRendererAudioInfoReset(a->spkInfo);
    QelAppCapturerAudioInfoReset(a->micInfo);
}

// Clears the signal state but keeps the configuration, the on flag and the stream count.
void Reset(QelAudioAES* aes)
{
    QelMutexLocker lock(&aes->mutex);
    Initialise(aes);
    QEL_LOG_INFO(g_qelAudioAecLog, "Aes is reset.");
}

bool Null(const QelAudioAES* aes)
{
    if (aes != NULL)
        return false;
    QEL_LOG_ERROR(g_qelAudioAecLog, "Input AES is null.");
    return true;
}

} // namespace

QelAudioAES* QelAudioAESConstruct(QelAudioAES* aes, uint32_t frameLength, uint32_t sampleRate,
                                  uint32_t extraDelay, QelAllocator* allocator)
{
    if (aes == NULL || allocator == NULL)
        return NULL;
    // The caller hands over raw memory, so the atomic has to be created in place before its first
    // store.
    new (&aes->on) std::atomic<bool>(false);
    aes->streamCount = 0;
    // Zeroing has to precede Build, whose failure path uses null pointers to tell which parts
    // exist.
    memset(Configuration(aes), 0, kConfigurationSize);
    if (QelMutexConstruct(&aes->mutex) == NULL)
        return NULL;
    QelMutexLock(&aes->mutex);
    if (!Build(aes, frameLength, sampleRate, extraDelay, allocator))
    {
        // Build has already released its parts, which leaves only the mutex, and that must be
        // unlocked before it is destroyed.
        QelMutexUnlock(&aes->mutex);
        QelMutexDestruct(&aes->mutex);
        return NULL;
    }
    Initialise(aes);
    QelMutexUnlock(&aes->mutex);
    return aes;
}

void QelAudioAESDestruct(QelAudioAES* aes)
{
    {
        // The inner scope ends the lock before the mutex is destroyed. The caller must make sure
        // that no other call is still running and keeps ownership of the record's memory.
        QelMutexLocker lock(&aes->mutex);
        Release(aes);
    }
    QelMutexDestruct(&aes->mutex);
}

bool QelAudioAESReconfigure(QelAudioAES* aes, uint32_t frameLength, uint32_t sampleRate,
                            uint32_t extraDelay)
{
    if (Null(aes))
        return false;
    // The new configuration is built beside the old one, then swapped in
    // under the mutex: a reference update on the playback thread sees
    // either the old or the new one, and the mutex itself lives on.
    QelAudioAES* fresh = QelAudioAllocate<QelAudioAES>(aes->allocator);
    if (fresh == NULL)
        return false;
    // Only the configuration part of the temporary record is set up. Its mutex and on flag are
    // never constructed and must not be used.
    memset(Configuration(fresh), 0, kConfigurationSize);
    // On failure the running configuration has not been touched and goes on working.
    if (!Build(fresh, frameLength, sampleRate, extraDelay, aes->allocator))
    {
        QelAudioFree(aes->allocator, fresh);
        QEL_LOG_ERROR(g_qelAudioAecLog, "Aes can't be configured for %u samples at %u Hz.",
                      frameLength, sampleRate);
        return false;
    }
    // Initialise is called directly because Reset would lock the temporary record's mutex.
    Initialise(fresh);
    {
        QelMutexLocker lock(&aes->mutex);
        // The old parts go with the temporary record.
        char old[kConfigurationSize];
        // After the three copies the temporary record holds the old pointers, so releasing it
        // frees the old parts and leaves the new ones in use. History and ring contents are not
        // carried over.
        memcpy(old, Configuration(aes), kConfigurationSize);
        memcpy(Configuration(aes), Configuration(fresh), kConfigurationSize);
        memcpy(Configuration(fresh), old, kConfigurationSize);
        Release(fresh);
    }
    QelAudioFree(aes->allocator, fresh);
    QEL_LOG_INFO(g_qelAudioAecLog, "Aes is configured for %u samples at %u Hz.", frameLength,
                 sampleRate);
    return true;
}

void QelAudioAesSetAesOn(QelAudioAES* aes)
{
    if (Null(aes))
        return;
    // Processing does not consult this flag; a caller that wants to bypass the suppressor has to
    // ask QelAudioAesIsAesOn. The reset makes each switch-on start from a clean history.
    aes->on.store(true);
    Reset(aes);
    QEL_LOG_INFO(g_qelAudioAecLog, "Aes is set to on.");
}

void QelAudioAesSetAesOff(QelAudioAES* aes)
{
    if (Null(aes))
        return;
    // State and buffers are kept; they are cleared by the next switch-on.
    aes->on.store(false);
    QEL_LOG_INFO(g_qelAudioAecLog, "Aes is set to off.");
}

bool QelAudioAesIsAesOn(QelAudioAES* aes)
{
    if (Null(aes))
        return false;
    return aes->on.load();
}

void QelAudioAESReset(QelAudioAES* aes)
{
    if (Null(aes))
        return;
    Reset(aes);
}

void QelAudioAesAddStream(QelAudioAES* aes)
{
    if (Null(aes))
        return;
    QelMutexLocker lock(&aes->mutex);
    ++aes->streamCount;
    QEL_LOG_INFO(g_qelAudioAecLog, "Stream added.");
}

void QelAudioAesRemoveStream(QelAudioAES* aes)
{
    if (Null(aes))
        return;
    QelMutexLocker lock(&aes->mutex);
    // A removal without a matching add leaves the count at 0 instead of making it negative.
    if (aes->streamCount > 0)
        --aes->streamCount;
    QEL_LOG_INFO(g_qelAudioAecLog, "Stream removed.");
}

void QelAudioAesSetStreamNum(QelAudioAES* aes, uint32_t n)
{
    if (Null(aes))
        return;
    QelMutexLocker lock(&aes->mutex);
    aes->streamCount = static_cast<int32_t>(n);
    QEL_LOG_INFO(g_qelAudioAecLog, "Stream num set to %u.", n);
}

int32_t QelAudioAesGetStreamNum(QelAudioAES* aes)
{
    if (Null(aes))
        return 0;
    QelMutexLocker lock(&aes->mutex);
    return aes->streamCount;
}

void QelAudioAESUpdateReferenceInformation(QelAudioAES* aes, const int16_t* samples,
                                           uint32_t sampleCount, const int32_t* speechFlags,
                                           const int32_t* periodicFlags, int32_t* activityFlags,
                                           uint32_t flagCount, uint32_t referenceRate,
                                           uint32_t channels)
{
    if (aes == NULL || samples == NULL || speechFlags == NULL || periodicFlags == NULL ||
        activityFlags == NULL)
    {
        QEL_LOG_ERROR(g_qelAudioAecLog, "some or all of the input parameters are null.");
        return;
    }
    QelMutexLocker lock(&aes->mutex);
    // Read under the mutex, because a reconfiguration replaces both pointers.
    QelAppRendererAudioInfo* spk = aes->spkInfo;
    QelAppCapturerAudioInfo* mic = aes->micInfo;
    if (mic == NULL || spk == NULL)
    {
        QEL_LOG_ERROR(g_qelAudioAecLog, "aes->micInfo or aes->spkInfo parameters are null.");
        return;
    }
    if (mic->signal.buf == NULL || spk->signal.buf == NULL)
    {
        QEL_LOG_ERROR(g_qelAudioAecLog,
                      "aes->micInfo->buf or aes->spkInfo->buf parameters are null.");
        return;
    }
    // Blocks beyond the scratch buffers or the flag limit would be written
    // past them.
    if ((channels != 1 && channels != 2) || sampleCount > QEL_AUDIO_AEC_SCRATCH ||
        flagCount > QEL_AUDIO_AES_MAX_REFERENCE_FLAGS || referenceRate == 0 ||
        static_cast<uint64_t>(sampleCount) / channels * aes->sampleRate / referenceRate >
            QEL_AUDIO_AEC_SCRATCH / 2)
    {
        QEL_LOG_ERROR(g_qelAudioAecLog,
                      "reference of %u samples, %u channels at %u Hz with %u flags refused.",
                      sampleCount, channels, referenceRate, flagCount);
        return;
    }

    // Mono at the suppressor rate.
    const uint32_t frames = sampleCount / channels;
    const int16_t* mono = samples;
    uint32_t count = frames;
    if (channels == 2)
    {
        // The final mono signal must not lie in spk->signal.buf, because the renderer update
        // filters into that buffer and the ring copy below still needs the unfiltered samples.
        // With resampling ahead, that buffer can serve as the source, and the result goes to the
        // microphone's.
        int16_t* first = referenceRate == aes->sampleRate ? mic->signal.buf : spk->signal.buf;
        // Takes the first channel of each pair; the second one is dropped, not mixed in.
        for (uint32_t i = 0; i < frames; ++i)
            first[i] = samples[2 * i];
        mono = first;
    }
    if (referenceRate != aes->sampleRate)
    {
        // The resampler is rebuilt only when the incoming rate changes, so its state carries on
        // from block to block.
        if (referenceRate != aes->referenceRate)
        {
            QelAudioResamplerDestruct(aes->resampler);
            if (QelAudioResamplerConstructWithDelay(aes->resampler, referenceRate, aes->sampleRate,
                                                    2, 1, aes->allocator) == NULL)
            {
                // Left constructed for the next attempt.
                QelAudioResamplerConstruct(aes->resampler, aes->allocator);
                // No accepted block has rate 0, so the next one that needs resampling is sure to
                // try the construction again.
                aes->referenceRate = 0;
                return;
            }
            aes->referenceRate = referenceRate;
        }
        uint32_t bytes = 0;
        QelAudioResamplerResample(aes->resampler, mono, referenceRate, mic->signal.buf,
                                  aes->sampleRate, &bytes, frames, 2, 1);
        mono = mic->signal.buf;
        // The resampler reports bytes, and a sample takes two.
        count = bytes / 2;
    }

    // Counts the reference flags that arrive between two microphone frames;
    // QelAudioAESRunEchoSuppressor clears the count at its end.
    QelAudioEchoDetectorUpdateRefFrameCnt(aes->detector, static_cast<int32_t>(flagCount));
    // Must run before the flags are copied below, because it can raise entries of activityFlags.
    QelAppRendererAudioInfoSpkUpdate(spk, speechFlags, periodicFlags, activityFlags, flagCount,
                                     mono, count, aes->subFrameLength);
    for (uint32_t i = 0; i < count; ++i)
    {
        aes->refRing[aes->refWrite] = mono[i];
        aes->refWrite = aes->refWrite + 1 == aes->refRingLength ? 0 : aes->refWrite + 1;
    }
    // Samples and flags advance separate write positions, so the caller has to supply one flag for
    // each sub-frame of samples or the two rings drift apart.
    for (uint32_t i = 0; i < flagCount; ++i)
    {
        aes->refSpeechRing[aes->flagWrite] = speechFlags[i];
        aes->refPeriodicRing[aes->flagWrite] = periodicFlags[i];
        aes->refActivityRing[aes->flagWrite] = activityFlags[i];
        aes->flagWrite = (aes->flagWrite + 1) % QEL_AUDIO_AES_FLAG_RING;
    }
}

// Expects frameLength microphone samples and one entry per sub-frame in each flag array. Null
// arguments return 0, which no processed frame can, as the result is at least 10.
int32_t QelAudioAESRunEchoSuppressor(QelAudioAES* aes, const int16_t* micSamples,
                                     const int32_t* speechFlags, const int32_t* periodicFlags,
                                     int32_t* activityFlags, int16_t* output)
{
    if (aes == NULL || micSamples == NULL || speechFlags == NULL || periodicFlags == NULL ||
        activityFlags == NULL || output == NULL)
    {
        QEL_LOG_ERROR(g_qelAudioAecLog, "Some or all of the input parameters are null.");
        return 0;
    }
    QelMutexLocker lock(&aes->mutex);
    const uint32_t k = aes->subFrames, l = aes->subFrameLength;

    // Near-end speech while the far end has been quiet for 300 ms.
    bool speech = false;
    for (uint32_t i = 0; i < k; ++i)
        speech = speech || speechFlags[i] == 1;
    bool farEnd = false;
    // Looks at the 30 entries before the write position. Adding twice the ring length keeps the
    // unsigned index from dropping below zero.
    for (uint32_t i = 1; i <= kNearEndLookBack; ++i)
        farEnd = farEnd || aes->refActivityRing[(aes->flagWrite + QEL_AUDIO_AES_FLAG_RING * 2 - i) %
                                                QEL_AUDIO_AES_FLAG_RING] != 0;
    aes->nearEndOnly = speech && !farEnd;

    // The detector runs first because its two answers steer the delay estimation below.
    QelAudioEchoDetectorRun(aes->detector, aes, activityFlags, k);
    const bool echo = QelAudioEchoDetectorIsEcho(aes->detector);
    const bool weak = QelAudioEchoDetectorIsTimeToUpdateWeakCoupling(aes->detector);

    // Neutral values for sub-frames that the delay estimation leaves alone.
    for (uint32_t i = 0; i < k; ++i)
    {
        aes->echoGains[i] = 1.0f;
        aes->updateFlags[i] = 0;
        aes->coarseCorr[i] = aes->fineCorr[i] = aes->fullCorr[i] = 0.0f;
    }
    // Each frame starts again from 10 ms and one sub-frame, not from the delay of the previous
    // frame.
    int32_t delaySamples = static_cast<int32_t>(aes->sampleRate * 10 / 1000), delaySubFrames = 1;
    const float level = aes->micLevel2 * 4.0f * static_cast<float>(aes->fftSize);
    QelAppCapturerAudioInfoDelayEstimationUpdate(
        aes->micInfo, aes->spkInfo, speechFlags, activityFlags, k, level, micSamples,
        aes->frameLength, aes->echoGains, aes->updateFlags, &delaySubFrames, &delaySamples,
        aes->coarseCorr, aes->fineCorr, aes->fullCorr, echo, weak, aes->nearEndOnly != 0);
    aes->delaySamples = delaySamples;
    aes->delaySubFrames = delaySubFrames;

    const uint32_t r = aes->refRingLength;
    // The second modulo brings a negative distance back into the ring: at r = 8000, a write
    // position of 100 less 160 + 160 is -220, which becomes 7780.
    aes->refRead = static_cast<uint32_t>(
        ((static_cast<int64_t>(aes->refWrite) - (l + delaySamples)) % r + r) % r);
    const int32_t ring = QEL_AUDIO_AES_FLAG_RING;
    // Steps back by the delay plus the other sub-frames of this frame. With a write position of 2,
    // a delay of 4 and k = 2 the result is -3, which wraps to ring - 3.
    aes->flagRead = static_cast<uint32_t>(
        ((static_cast<int32_t>(aes->flagWrite) - (delaySubFrames + static_cast<int32_t>(k) - 1)) %
             ring +
         ring) %
        ring);

    for (uint32_t i = 0; i < aes->frameLength; ++i)
        aes->micFloat[i] = micSamples[i];
    for (uint32_t sub = 0; sub < k; ++sub)
    {
        // Reference speech at the read position onwards (entry 4 the
        // oldest), the microphone's newest first.
        for (uint32_t j = 0; j < QEL_AUDIO_AES_FLAG_WINDOW; ++j)
            aes->refSpeechWindow[4 - j] = aes->refSpeechRing[(aes->flagRead + j) % ring];
        aes->currentRefDecisions[sub] = aes->refSpeechRing[aes->flagRead];
        // Source and destination overlap, so memcpy would not do here.
        memmove(aes->micSpeechWindow + 1, aes->micSpeechWindow,
                sizeof(int32_t) * (QEL_AUDIO_AES_FLAG_WINDOW - 1));
        aes->micSpeechWindow[0] = speechFlags[sub];
        // Works at the current read positions, so they move on only afterwards.
        QelAudioAESProcessSubFrame(aes, sub, aes->micFloat, output);
        aes->refRead = (aes->refRead + l) % r;
        aes->flagRead = (aes->flagRead + 1) % ring;
    }
    QelAudioEchoDetectorResetRefFrameCnt(aes->detector);
    int32_t ms;
    {
        // The estimate belongs to micInfo and is read under its own mutex, taken after the
        // record's mutex as in QelAudioAesGetEchoCoupling. Keep this order to avoid a deadlock.
        QelMutexLocker micLock(&aes->micInfo->mutex);
        ms = aes->micInfo->delayEstimate;
    }
    // The reported delay is held between 10 and 300 ms: 5 becomes 10 and 450 becomes 300.
    return ms < 10 ? 10 : (ms > 300 ? 300 : ms);
}

void QelAudioAESGetLatestSpkVadInfo(QelAudioAES* aes, int32_t* flags, int32_t count)
{
    if (Null(aes) || flags == NULL)
        return;
    QelMutexLocker lock(&aes->mutex);
    // The count must leave the range inside the history, as the callee asserts; directly after a
    // reset that means at most 255.
    QelAppRendererAudioInfoGetLatestSpkVadInfo(aes->spkInfo, flags, count);
}

void QelAudioAESGetCurrentReferenceVadDecesions(QelAudioAES* aes, int32_t* flags, uint32_t* count)
{
    if (Null(aes) || flags == NULL || count == NULL)
        return;
    QelMutexLocker lock(&aes->mutex);
    // The flags array needs room for one entry per sub-frame. The values are those used by the
    // latest suppressor run, or zeros after a reset.
    memcpy(flags, aes->currentRefDecisions, sizeof(int32_t) * aes->subFrames);
    *count = aes->subFrames;
}

int32_t QelAudioAesGetEchoCoupling(QelAudioAES* aes)
{
    if (Null(aes) || !aes->on.load())
        return -99;
    QelMutexLocker lock(&aes->mutex);
    QelMutexLocker micLock(&aes->micInfo->mutex);
    // Fewer than 7 updates count as no measurement and fall to the floor of 1e-8, which reads as
    // -80. The value -99 is thus reserved for a null or switched-off suppressor. A factor of 0.05
    // is about -13.01 and is cut to -13.
    float x = aes->micInfo->couplingUpdates >= 7 ? aes->micInfo->couplingFactor : 0.0f;
    if (x <= 1e-8f)
        x = 1e-8f;
    return static_cast<int32_t>(10.0f * std::log10(x));
}

// Takes no lock and makes no null check. The band table is part of what a reconfiguration swaps,
// so the caller should already hold the mutex.
void QelAudioMagnitudeInterpolation(QelAudioAES* aes, const float* bandValues, float* binValues)
{
    QelAudioBandTableInterpolate(&aes->bands, bandValues, binValues);
}
