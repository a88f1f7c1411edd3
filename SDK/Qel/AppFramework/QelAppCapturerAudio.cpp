// The microphone side of the capturer: microphone choice, audio start, stop
// and share, mute, DTMF tones into the outgoing audio, the processing chain
// every captured packet runs through, the thread that hands processed
// packets to the media session, and the master-volume operations.
#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstring>
#include <new>

#include "QelAppCapturer.h"
#include "QelAppCapturerInternal.h"
#include "SDK/Qel/Audio/Common/QelVolumeAdjust.h"
#include "SDK/Qel/Client/QelEncoderPlugIn.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Signaling/QelMedia.h"

namespace
{

// The target handed to the gain control when BuildProcessing constructs it; FitGainControl later
// changes rate, channels and length without passing it again.
constexpr int32_t kGainControlTarget = 77;
// Length the noise suppressor is first built with: at 16000 Hz, 16000 * 40 / 1000 = 640 samples.
// FitNoiseSuppressor rebuilds it when a packet has another length, so this is a starting value and
// not a limit.
constexpr uint32_t kSuppressorFrameMs = 40;
// Delay passed along whenever the echo suppressor is reconfigured, turned into samples there: 160
// samples at 16000 Hz.
constexpr uint32_t kSuppressorExtraDelayMs = 10;
// Echo suppressor and gain control take at most 16 sub-frames per frame;
// the voice detector is fed in chunks of at most 8.
constexpr uint32_t kMaxSubFrames = 40;
constexpr uint32_t kSpeakerFlags = 16;
constexpr uint32_t kReferenceDecisions = 16;
// Tones are rendered in pieces of at most this many interleaved samples.
constexpr uint32_t kToneScratchSamples = 15504;
// Pause between push attempts on a full encode queue. HandOff waits with the hand-off lock held,
// so a longer gap also delays stopping the encode thread.
constexpr QelTime kQueueRetryGap = QelTimeMsecs(10);

QelLogCategory Log()
{
    return QelAppFrameworkLogCategory();
}

// Raw storage without a constructor run: the caller must construct or zero the object before use,
// and gets null when the allocator has nothing to give.
template <class T> T* New(QelAllocator* allocator)
{
    return static_cast<T*>(QelAllocatorAllocate(allocator, sizeof(T)));
}

// Returns the storage without running a destructor, so a constructed object has to be destructed
// first. The size comes from T, which must therefore be the type it was allocated as.
template <class T> void Free(QelAllocator* allocator, T* p)
{
    if (p != nullptr)
        QelAllocatorDeallocate(allocator, p, sizeof(T));
}

// Releases whichever processing objects exist and nulls each pointer, so it also cleans up after a
// BuildProcessing that failed halfway and does nothing on a second call. The chain uses these
// objects without a lock; audio has to be stopped first.
void DestroyProcessing(QelAppCapturer* c)
{
    if (c->gainControl != nullptr)
    {
        QelAudioOldAgcDestruct(c->gainControl);
        Free(c->allocator, c->gainControl);
        c->gainControl = nullptr;
    }
    if (c->voiceDetector != nullptr)
    {
        QelAudioVadDestruct(c->voiceDetector);
        Free(c->allocator, c->voiceDetector);
        c->voiceDetector = nullptr;
    }
    if (c->noiseSuppressor != nullptr)
    {
        QelAudioNSDestruct(c->noiseSuppressor);
        Free(c->allocator, c->noiseSuppressor);
        c->noiseSuppressor = nullptr;
    }
    if (c->noiseAttenuator != nullptr)
    {
        QelAudioNoiseAttenuatorDestruct(c->noiseAttenuator);
        Free(c->allocator, c->noiseAttenuator);
        c->noiseAttenuator = nullptr;
    }
}

// Frees an audio source record that may be null. The local source inside is destructed only if it
// was really built, since a record made without a participant holds zeroed bytes there.
void FreeAudioSource(QelAppCapturer* c, QelAppCapturerAudioSource* record)
{
    if (record == nullptr)
        return;
    if (record->localSourceValid)
        QelLocalSourceDestruct(&record->localSource);
    Free(c->allocator, record);
}

// The record lives as the microphone's user data, not in the capturer. SetMic relies on this
// order: stop audio and fetch the record first, then clear the user data.
QelAppCapturerAudioSource* MicRecord(QelAppCapturer* c)
{
    return c->microphone != nullptr
               ? static_cast<QelAppCapturerAudioSource*>(QelAudioCapturerGetUserData(c->microphone))
               : nullptr;
}

// Opens the device in the format of the record rather than the device's own, which lets a changed
// record take effect on the next start. The record must outlive the capture, as the device hands
// it to ProcessAudioSample with every packet.
bool StartMicrophone(QelAppCapturer* c, QelAppCapturerAudioSource* record)
{
    return QelAudioCapturerStart(c->microphone, &ProcessAudioSample, record->sampleRate,
                                 record->channels, record->bitsPerSample, record->packetInterval,
                                 record);
}

// Builds the processing objects for the microphone's format.
bool BuildProcessing(QelAppCapturer* c, const QelAppCapturerAudioSource* record)
{
    const uint32_t rate = record->sampleRate;
    c->voiceDetector = New<QelAudioVad>(c->allocator);
    if (c->voiceDetector == nullptr ||
        QelAudioVadConstruct(c->voiceDetector, rate, 1, rate / 100, c->allocator) == nullptr)
    {
        // A failed construct leaves nothing to destruct, so just the storage goes back. The null
        // pointer keeps DestroyProcessing from touching it again.
        Free(c->allocator, c->voiceDetector);
        c->voiceDetector = nullptr;
        return false;
    }
    c->gainControl = New<QelAudioOldAgc>(c->allocator);
    if (c->gainControl == nullptr ||
        QelAudioOldAgcConstruct(c->gainControl, rate, 1, rate * record->packetInterval / 1000,
                                kGainControlTarget) == nullptr)
    {
        Free(c->allocator, c->gainControl);
        c->gainControl = nullptr;
        return false;
    }
    c->noiseSuppressor = New<QelAudioNS>(c->allocator);
    if (c->noiseSuppressor == nullptr ||
        QelAudioNSConstruct(c->noiseSuppressor, rate * kSuppressorFrameMs / 1000, rate,
                            c->allocator) == nullptr)
    {
        Free(c->allocator, c->noiseSuppressor);
        c->noiseSuppressor = nullptr;
        return false;
    }
    QelAudioNSSetNSOn(c->noiseSuppressor);
    return true;
}

// ---------------------------------------------------------------- the chain

// The three voice-flag arrays of one frame and its sub-frame count.
struct VoiceFlags
{
    // Speech, periodic and activity flags, one entry per sub-frame, 0 or 1 from the detector. The
    // chain overwrites f1 and f2 with -1 when the voice is taken for echo.
    int32_t f1[kMaxSubFrames];
    int32_t f2[kMaxSubFrames];
    int32_t f3[kMaxSubFrames];
    // Copy of the speech flags from before echo suppression, kept for the noise attenuator.
    int32_t attenuator[kMaxSubFrames];
    // Number of sub-frames the detector really filled. It stays 0 when there is no detector,
    // although the flag arrays are then set to 1.
    uint32_t k;
};

// Fills the flags for one packet, appending chunk after chunk at index k. A change of rate or
// channel count rebuilds the detector in the same storage. If that fails, every flag becomes 1 and
// k stays 0, so later stages treat the packet as voice while the attenuator skips it.
void RunVoiceDetector(QelAppCapturer* c, int16_t* samples, uint32_t total, uint32_t rate,
                      uint32_t channels, VoiceFlags* flags)
{
    QelAudioVad* vad = c->voiceDetector;
    if (vad->samplingRate != rate || vad->numberOfChannels != channels)
    {
        QelAudioVadDestruct(vad);
        if (QelAudioVadConstruct(vad, rate, channels, rate * channels * 10 / 1000, c->allocator) ==
            nullptr)
        {
            // Nothing of it survives: the chain goes on without detection.
            Free(c->allocator, vad);
            c->voiceDetector = nullptr;
            std::fill(std::begin(flags->f1), std::end(flags->f1), 1);
            std::fill(std::begin(flags->f2), std::end(flags->f2), 1);
            std::fill(std::begin(flags->f3), std::end(flags->f3), 1);
            return;
        }
    }
    // The detector takes at most eight sub-frames per call.
    const uint32_t chunk = vad->frameSize * QEL_AUDIO_VAD_MAX_SUB_FRAMES;
    for (uint32_t offset = 0; offset < total;)
    {
        const uint32_t count = std::min(chunk, total - offset);
        int32_t energy = 0;
        uint8_t anySpeech = 0, anyPeriodic = 0;
        const uint32_t handled = QelAudioVadComputeVadAndEnergy(vad, samples + offset, count,
                                                                &energy, &anySpeech, &anyPeriodic);
        // The bound on k protects the fixed arrays: sub-frames beyond the fortieth are still
        // analysed by the detector but their flags are dropped.
        for (uint32_t i = 0; i < handled && flags->k < kMaxSubFrames; ++i, ++flags->k)
        {
            flags->f1[flags->k] = vad->speechFlags[i] != 0 ? 1 : 0;
            flags->f2[flags->k] = vad->periodicFlags[i] != 0 ? 1 : 0;
            flags->f3[flags->k] = vad->activityFlags[i] != 0 ? 1 : 0;
        }
        offset += count;
    }
}

// Re-configures the shared suppressor in place (its mutex stays) when the
// frame's rate or length no longer matches it.
bool FitEchoSuppressor(QelAudioAES* aes, uint32_t frameLength, uint32_t rate)
{
    if (aes->sampleRate == rate && aes->frameLength == frameLength)
        return true;
    return QelAudioAESReconfigure(aes, frameLength, rate, rate * kSuppressorExtraDelayMs / 1000);
}

// Rebuilds the suppressor in its own storage when the packet format differs. A rebuilt one must be
// switched on again. When the rebuild fails the pointer becomes null, and the chain then finds
// noise suppression off for the following packets.
bool FitNoiseSuppressor(QelAppCapturer* c, uint32_t frameLength, uint32_t rate)
{
    QelAudioNS* ns = c->noiseSuppressor;
    if (ns->samplingRate == rate && ns->frameSize == frameLength)
        return true;
    QelAudioNSDestruct(ns);
    if (QelAudioNSConstruct(ns, frameLength, rate, c->allocator) == nullptr)
    {
        Free(c->allocator, ns);
        c->noiseSuppressor = nullptr;
        return false;
    }
    QelAudioNSSetNSOn(ns);
    return true;
}

// The length here counts the samples of all channels, unlike the per-channel length given to the
// two suppressors. A re-initialised gain control is enabled again; the chain calls this just for
// one that was enabled already.
bool FitGainControl(QelAudioOldAgc* agc, uint32_t frameLength, uint32_t rate, uint32_t channels)
{
    if (agc->samplingRate == rate && agc->numberOfChannels == channels &&
        agc->frameSize == frameLength)
        return true;
    if (QelAudioOldAgcInitialize(agc, rate, channels, frameLength) == nullptr)
        return false;
    QelAudioOldAgcEnable(agc);
    return true;
}

// Takes 64 bits so that a sample times a gain can be limited to the 16-bit range instead of
// wrapping round.
int16_t Clamp16(int64_t v)
{
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

int32_t RoundHalfAway(double v)
{
    return static_cast<int32_t>(std::lround(v));
}

// Moves the level e towards the new packet's level f: up almost at once, down by at most 1 dB per
// packet. From -60 with f = -20, (-60 + 127 * -20) / 128 rounds to -20. From -20 with f = -60, the
// average is -30 but the limit e - 1 holds it at -21. The fall never goes below -96.
int32_t SmoothEnergy(int32_t e, int32_t f)
{
    if (f < e)
        return std::max(std::max(e - 1, -96), RoundHalfAway((f + 3.0 * e) / 4.0));
    return RoundHalfAway((e + 127.0 * f) / 128.0);
}

// While a tone plays it replaces the signal; rendered in pieces of the
// scratch size so that packets of any length are covered.
void InsertTones(QelToneGenerator* tones, int16_t* samples, uint32_t total, uint32_t frames,
                 uint32_t rate, uint32_t channels)
{
    // Guards the divisions below.
    if (channels == 0)
        return;
    // For two channels a piece is 15504 / 2 = 7752 frames, so a usual packet takes one pass.
    const uint32_t pieceFrames = kToneScratchSamples / channels;
    uint32_t done = 0;
    while (done < frames && done * channels < total)
    {
        // Whole frames left in the buffer. With 5 samples, two channels and 3 frames asked for,
        // two frames are written, then room is 1 / 2 = 0 and the loop ends instead of writing past
        // the end.
        const uint32_t room = (total - done * channels) / channels;
        const uint32_t count = std::min({pieceFrames, frames - done, room});
        if (count == 0)
            break;
        int16_t* out = samples + static_cast<size_t>(done) * channels;
        // When the generator has no tone for this piece it is silenced, so the microphone signal
        // does not come through between tones.
        if (!QelToneGeneratorGetTone(tones, out, count, rate, channels))
            std::fill(out, out + static_cast<size_t>(count) * channels, 0);
        done += count;
    }
}

// Queues a copy of a processed packet for the encode thread. The lock is held throughout, so
// QelAudioEncodeThreadStop cannot take the record away and free its queue in the middle of a push.
void HandOff(QelAppCapturer* c, QelAudioFrame* frame)
{
    QelAppCapturerLock lock(&c->handOffLock);
    QelAudioEncodeThreadInfo* t = c->audioEncodeThread;
    // Also the normal end of the path for level metering, which runs the chain without an encode
    // thread.
    if (frame == nullptr || t == nullptr)
    {
        QEL_LOG_DEBUG(Log(), "Invalid paramters - no audio frame is send");
        return;
    }
    auto* event = New<QelAudioEncodeEvent>(t->allocator);
    if (event == nullptr)
    {
        QEL_LOG_ERROR(Log(), "QelAllocatorAllocate() could not allocate event");
        return;
    }
    event->type = QEL_AUDIO_ENCODE_EVENT_FRAME;
    // Marks the frame as not yet built; FreeEvent destructs the frame only once this is 1.
    event->frameValid = 0;
    if (QelAudioFrameConstructCopy(&event->frame, frame) == nullptr)
    {
        QEL_LOG_ERROR(Log(), "QelMediaFrameConstructCopy failed");
        Free(t->allocator, event);
        return;
    }
    event->frameValid = 1;
    // A successful push passes the event to the queue, and whoever pops it frees it. If the queue
    // is still full after the retries, the packet is dropped and the event freed here, as the
    // capture thread must not wait without end.
    if (QelQueueTryPushRetrying(&t->queue, event, 2, kQueueRetryGap, Log()))
        return;
    QelAudioFrameDestruct(&event->frame);
    Free(t->allocator, event);
}

void FreeEvent(QelAllocator* allocator, QelAudioEncodeEvent* event)
{
    if (event->frameValid)
        QelAudioFrameDestruct(&event->frame);
    Free(allocator, event);
}

} // namespace

// Lowers the level of packets the attenuator judges to be noise. Gains are in 1/4096 steps: a
// depth of 40 or more gives 409, about 0.1 of the signal, and a depth below 20 gives 2303, about
// 0.56. External audio has no attenuator, so null means the samples pass unchanged.
void QelAppCapturerAttenuate_(QelAudioNoiseAttenuator* att, const int32_t* flags, uint32_t k,
                              int16_t* samples, uint32_t n)
{
    // Without sub-frames there is no per-sub-frame energy to feed.
    if (att == nullptr || k == 0)
        return;
    // The attenuator gets the samples in k equal parts: 320 samples with two sub-frames make parts
    // of 160.
    QelAudioNoiseAttenuatorAddNewData(att, flags, static_cast<int32_t>(k), samples,
                                      static_cast<int32_t>(k), static_cast<int32_t>(n / k));
    const int32_t state = QelAudioNoiseAttenuatorIsAttenuating(att);
    // State 0 leaves the samples alone, state 2 applies the full attenuation, and the remaining
    // states take the ramp below.
    if (state == 0)
        return;
    const int32_t depth = QelAudioNoiseAttenuatorGetAttenuationDepth(att);
    const int64_t g = depth >= 40 ? 409 : depth >= 30 ? 728 : depth >= 20 ? 1295 : 2303;
    if (state == 2)
    {
        for (uint32_t i = 0; i < n; ++i)
            samples[i] = Clamp16(samples[i] * g / 4096);
        return;
    }
    for (uint32_t i = 0; i < n; ++i)
    {
        // The level is asked for once per sample so that the gain can slide within a packet
        // without a step. At level RAMP_LENGTH the gain is g; at level 0 it is g + (4096 - g) =
        // 4096, the unchanged signal. Adding half of RAMP_LENGTH rounds the division to nearest.
        const int64_t level = QelAudioNoiseAttenuatorGetRampUpDownLevel(att);
        const int64_t gain =
            g + std::min(((RAMP_LENGTH - level) * (4096 - g) + RAMP_LENGTH / 2) / RAMP_LENGTH,
                         4096 - g);
        samples[i] = Clamp16(samples[i] * gain / 4096);
    }
}

// Runs one packet in place through voice detection, echo or noise suppression, gain control and
// noise attenuation, then metering, tones and mute, and hands it to the encode thread. For
// external audio the microphone is null, and the tone format then comes from the frame itself.
void ProcessAudioSample(QelAudioCapturer* microphone, QelAudioFrame* frame, void* audioSource)
{
    auto* record = static_cast<QelAppCapturerAudioSource*>(audioSource);
    if (record == nullptr || record->capturer == nullptr || frame == nullptr)
        return;
    QelAppCapturer* c = record->capturer;
    // Both states must be 2. Packets that arrive while audio is starting, stopping or unshared are
    // dropped here, before they touch objects that may be about to change.
    if (c->audioState.load() != 2 || c->audioShareState.load() != 2)
        return;
    auto* pcm = static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(frame));
    int16_t* samples = pcm != nullptr ? QelPcmFrameGetSamples(pcm) : nullptr;
    const uint32_t channels = pcm != nullptr ? QelPcmFrameGetNumberOfChannels(pcm) : 0;
    if (samples == nullptr || channels == 0)
        return;
    const uint32_t total = QelPcmFrameGetNumberOfSamples(pcm);
    // Samples per channel, the length the echo and noise suppressors work with; the gain control
    // and the detector take the total.
    const uint32_t n = total / channels;
    const uint32_t rate = QelPcmFrameGetSampleFrequency(pcm);

    QelAudioAES* aes = c->echoSuppressor;
    const bool aesOn = aes != nullptr && QelAudioAesIsAesOn(aes);
    QelAudioOldAgc* agc = c->gainControl;
    const bool agcEnabled = agc != nullptr && QelAudioOldAgcIsAgcEnabled(agc);
    const bool agcMuted = agc != nullptr && agc->muted;
    const bool nsOn = c->noiseSuppressor != nullptr && QelAudioNSIsNSOn(c->noiseSuppressor);

    int32_t frameEnergy = QelAudioFrameGetEnergy(frame);
    // A muted gain control sends silence. The echo suppressor still runs on the packet, but its
    // output is overwritten with zeros, so the run serves its internal state alone. The level
    // metered further down is then the one the frame arrived with.
    if (agcMuted)
    {
        if (aesOn && FitEchoSuppressor(aes, n, rate))
        {
            static const int32_t kNoVoice[kMaxSubFrames] = {};
            int32_t activity[kMaxSubFrames] = {};
            QelAudioAESRunEchoSuppressor(aes, samples, kNoVoice, kNoVoice, activity, samples);
        }
        std::fill(samples, samples + total, 0);
    }
    else
    {
        // Starts with k = 0 and all flags 0.
        VoiceFlags flags = {};
        if (c->voiceDetector != nullptr)
            RunVoiceDetector(c, samples, total, rate, channels, &flags);
        else
        {
            std::fill(std::begin(flags.f1), std::end(flags.f1), 1);
            std::fill(std::begin(flags.f2), std::end(flags.f2), 1);
            std::fill(std::begin(flags.f3), std::end(flags.f3), 1);
        }
        // Saved before the echo step can set the speech flags to -1, so the attenuator works from
        // what the detector heard.
        std::copy(std::begin(flags.f1), std::end(flags.f1), flags.attenuator);

        if (aesOn)
        {
            // Recent voice flags of the loudspeaker side, read before the suppressor runs on this
            // packet.
            int32_t speaker[kSpeakerFlags] = {};
            QelAudioAESGetLatestSpkVadInfo(aes, speaker, kSpeakerFlags);
            const bool farEnd = std::any_of(std::begin(speaker), std::end(speaker),
                                            [](int32_t f) { return f == 1; });
            if (FitEchoSuppressor(aes, n, rate))
            {
                QelAudioAESRunEchoSuppressor(aes, samples, flags.f1, flags.f2, flags.f3, samples);
                int32_t decisions[kReferenceDecisions] = {};
                uint32_t count = 0;
                QelAudioAESGetCurrentReferenceVadDecesions(aes, decisions, &count);
                count = std::min(count, kReferenceDecisions);
                const bool anyOne =
                    std::any_of(decisions, decisions + count, [](int32_t d) { return d == 1; });
                // The voice is put down to the loudspeaker when one of the reference decisions is
                // 1, or when there is at least one decision and the speaker side lately had voice.
                // With no decisions (count 0) the flags stay as detected. The -1 in f2 reaches the
                // gain control, so that echo does not count as the user's voice.
                if (anyOne || (count >= 1 && farEnd))
                {
                    QelAudioFrameSetSpeechDetected(frame, false);
                    std::fill(flags.f1, flags.f1 + flags.k, -1);
                    std::fill(flags.f2, flags.f2 + flags.k, -1);
                }
            }
        }
        else if (nsOn && agcEnabled && FitNoiseSuppressor(c, n, rate))
        {
            QelAudioNSRunNoiseSuppressor(c->noiseSuppressor, samples, flags.f1, samples);
        }
        if (agcEnabled)
        {
            // If the gain control cannot be fitted to the packet, the packet ends here: no
            // metering, no tones, nothing sent.
            if (!FitGainControl(agc, total, rate, channels))
                return;
            QelAudioOldAgcUpdateVadInfo(agc, flags.f2);
            QelAudioOldAgcAdjustVolume(agc, samples);
        }
        // The exchange reads and clears the request in one step, so a start that asks again just
        // afterwards is served by the next packet.
        if (c->attenuatorResetPending.exchange(0) != 0)
            QelAudioNoiseAttenuatorReset(c->noiseAttenuator);
        QelAppCapturerAttenuate_(c->noiseAttenuator, flags.attenuator, flags.k, samples, n);
        // Measured after all processing, so the meter and the frame carry the level that is sent,
        // not the level that was captured.
        frameEnergy = QelVolumeAdjustGetVolume(samples, total, channels, true);
        QelAudioFrameSetEnergy(frame, frameEnergy);
    }
    c->energy = SmoothEnergy(c->energy.load(), frameEnergy);

    // Tones go in after metering and so do not move the energy reading. They come before the mute
    // check, which means that a muted microphone sends no tones either.
    if (QelToneGeneratorIsPlaying(&c->toneGenerator))
    {
        const uint32_t toneRate =
            microphone != nullptr ? QelAudioCapturerGetSamplingRate(microphone) : rate;
        const uint32_t toneChannels =
            microphone != nullptr ? QelAudioCapturerGetNumberOfChannels(microphone) : channels;
        InsertTones(&c->toneGenerator, samples, total, n, toneRate, toneChannels);
    }
    // Changes just the value carried by the frame; the meter above already has the measured one.
    if (c->maxAudioEnergy.load())
        QelAudioFrameSetEnergy(frame, -1);
    // Checked this late so that the energy reading and the processing objects keep following the
    // microphone during mute.
    if (c->muted.load())
        return;
    HandOff(c, frame);
}

// ---------------------------------------------------------------- encode thread

void* QelAudioEncoderThreadEntry(QelThread*, void* userData)
{
    auto* t = static_cast<QelAudioEncodeThreadInfo*>(userData);
    for (;;)
    {
        QelVoidPtr item = nullptr;
        const QelQueuePopStatus status = QelQueuePop(&t->queue, &item);
        if (status == QEL_QUEUE_POP_STATUS_STOPPED_AND_EMPTY)
            break;
        auto* event = static_cast<QelAudioEncodeEvent*>(item);
        // After a stop, the event that came with this status is discarded unsent;
        // QelAudioEncodeThreadStop drains the rest after the join.
        if (status == QEL_QUEUE_POP_STATUS_STOPPED)
        {
            if (event != nullptr)
                FreeEvent(t->allocator, event);
            break;
        }
        if (status != QEL_QUEUE_POP_STATUS_OK)
        {
            QEL_LOG_ERROR(Log(), "Audio encode thread QelQueuePop() returned unknown status of %u!",
                          static_cast<unsigned>(status));
            break;
        }
        if (event == nullptr)
            continue;
        if (event->type == QEL_AUDIO_ENCODE_EVENT_FRAME && event->frameValid)
            QelLocalSourceSendFrameEx(&t->localSource, QelAudioFrameGetBase(&event->frame));
        else if (event->type != QEL_AUDIO_ENCODE_EVENT_FRAME)
            QEL_LOG_ERROR(Log(), "Unknown event type (%u) in audio encode thread Queue",
                          static_cast<unsigned>(event->type));
        FreeEvent(t->allocator, event);
    }
    return nullptr;
}

// Builds the record, its thread and its queue, and shows it to the chain last. True as well when a
// thread exists already, in which case the given source is not used. Each failure undoes the
// earlier steps in reverse order.
bool QelAudioEncodeThreadStart(QelAppCapturer* c, QelLocalSource* localSource)
{
    if (c == nullptr || localSource == nullptr)
    {
        QEL_LOG_ERROR(Log(), "Invalid paramater!");
        return false;
    }
    {
        QelAppCapturerLock lock(&c->handOffLock);
        if (c->audioEncodeThread != nullptr)
            return true;
    }
    auto* t = New<QelAudioEncodeThreadInfo>(c->allocator);
    if (t == nullptr)
    {
        QEL_LOG_ERROR(Log(), "QelAllocatorAllocate() returned error!");
        return false;
    }
    std::memset(static_cast<void*>(t), 0, sizeof(*t));
    t->allocator = c->allocator;
    // The thread sends through its own copy of the source, destructed together with the record.
    QelLocalSourceConstructCopy(&t->localSource, localSource);
    if (QelThreadConstruct(&t->thread, "AudioEncoderThread", QelThreadGetPriorityMax(), 0,
                           &QelAudioEncoderThreadEntry, t) == nullptr)
    {
        QEL_LOG_ERROR(Log(), "QelThreadConstruct() returned error!");
        QelLocalSourceDestruct(&t->localSource);
        Free(c->allocator, t);
        return false;
    }
    if (QelQueueConstruct(&t->queue, QEL_AUDIO_ENCODE_QUEUE_LENGTH, c->allocator) == nullptr)
    {
        QEL_LOG_ERROR(Log(), "QelQueueConstruct() returned error");
        QelThreadDestruct(&t->thread);
        QelLocalSourceDestruct(&t->localSource);
        Free(c->allocator, t);
        return false;
    }
    // Started once the queue exists, because the thread pops from it straight away.
    if (!QelThreadStart(&t->thread))
    {
        QEL_LOG_ERROR(Log(), "QelThreadStart() returned error!");
        QelQueueDestruct(&t->queue);
        QelThreadDestruct(&t->thread);
        QelLocalSourceDestruct(&t->localSource);
        Free(c->allocator, t);
        return false;
    }
    QelAppCapturerLock lock(&c->handOffLock);
    // From here on HandOff finds the queue; packets processed earlier were dropped.
    c->audioEncodeThread = t;
    return true;
}

void QelAudioEncodeThreadStop(QelAppCapturer* c)
{
    if (c == nullptr)
        return;
    {
        QelAppCapturerLock lock(&c->handOffLock);
        if (c->audioEncodeThread == nullptr)
            return;
    }
    QelAudioEncodeThreadInfo* t = nullptr;
    {
        QelAppCapturerLock lock(&c->handOffLock);
        t = c->audioEncodeThread;
        // Clearing the pointer under the lock lets a push under way finish and makes later packets
        // find no thread. After that nobody pushes any more, and the queue can be stopped, drained
        // and destructed.
        c->audioEncodeThread = nullptr;
    }
    QelQueueStop(&t->queue);
    // The join must come before the drain and the destructs, as the thread uses the queue and the
    // local source until it returns.
    QelThreadJoin(&t->thread);
    QelThreadDestruct(&t->thread);
    // Whatever the thread left behind after the stop.
    QelVoidPtr item = nullptr;
    // A stopped queue reports STOPPED while it still holds items, so the loop ends when it is
    // empty.
    while (QelQueueTryPop(&t->queue, &item) == QEL_QUEUE_POP_STATUS_STOPPED && item != nullptr)
    {
        FreeEvent(t->allocator, static_cast<QelAudioEncodeEvent*>(item));
        item = nullptr;
    }
    QelQueueDestruct(&t->queue);
    QelLocalSourceDestruct(&t->localSource);
    Free(t->allocator, t);
}

// ---------------------------------------------------------------- microphone

bool QelAppCapturerSetMic(QelAppCapturer* c, QelAudioCapturer* microphone, bool keepRunning)
{
    if (c == nullptr)
        return false;
    // A microphone takes the place of pushed audio (stopped before the
    // locks: the stop waits for pushes, which take the state lock).
    if (microphone != nullptr)
        QelAppCapturerStopExternalAudio_(c);
    QelAppCapturerLock state(&c->stateLock);
    QelAppCapturerLock mic(&c->microphoneLock);
    if (microphone == c->microphone)
        return true;
    // Read before the stop below, which sets the state back to 0; it decides on the restart at the
    // end.
    const int32_t audioState = c->audioState.load();
    if (c->microphone != nullptr)
    {
        QelAppCapturerStopAudio(c, keepRunning);
        QelAppCapturerAudioSource* old = MicRecord(c);
        QelAudioCapturerSetUserData(c->microphone, nullptr);
        c->microphone = nullptr;
        FreeAudioSource(c, old);
        DestroyProcessing(c);
    }
    if (microphone == nullptr)
        return true;

    auto* record = New<QelAppCapturerAudioSource>(c->allocator);
    if (record == nullptr)
        return false;
    std::memset(static_cast<void*>(record), 0, sizeof(*record));
    record->capturer = c;
    // Without a participant the record is kept with no local source, and
    // QelAppCapturerAttachAudio_ builds one later.
    if (c->localParticipant != nullptr)
    {
        if (QelLocalSourceConstruct(&record->localSource, QEL_SOURCETYPE_AUDIO,
                                    QelStringGetCStr(QelAudioCapturerGetName(microphone)), record,
                                    c->localParticipant, c->allocator) == nullptr)
        {
            Free(c->allocator, record);
            return false;
        }
        record->localSourceValid = 1;
    }
    record->sampleRate = QelAudioCapturerGetSamplingRate(microphone);
    // Capture is mono whatever the device offers, until an encoder asks for something else in
    // QelAppCapturerAudioEncoderCreated_.
    record->channels = 1;
    record->bitsPerSample = QelAudioCapturerGetBitsPerSample(microphone);
    record->packetInterval = QelAudioCapturerGetPacketInterval(microphone);
    if (!BuildProcessing(c, record))
    {
        DestroyProcessing(c);
        FreeAudioSource(c, record);
        return false;
    }
    // StartAudio finds the record through the user data, so it has to be in place before the
    // restart below.
    QelAudioCapturerSetUserData(microphone, record);
    c->microphone = microphone;
    c->noiseAttenuator = New<QelAudioNoiseAttenuator>(c->allocator);
    if (c->noiseAttenuator == nullptr)
    {
        QelAudioCapturerSetUserData(microphone, nullptr);
        c->microphone = nullptr;
        DestroyProcessing(c);
        FreeAudioSource(c, record);
        return false;
    }
    QelAudioNoiseAttenuatorConstruct(c->noiseAttenuator);
    if (audioState == 2)
        QelAppCapturerStartAudio(c);
    return true;
}

QelAudioCapturer* QelAppCapturerGetMic_(QelAppCapturer* c)
{
    return c != nullptr ? c->microphone : nullptr;
}

namespace
{

// starting: the caller moved audio from 0 to 1. withSource: register the
// local source and start the encode thread (not for level metering).
bool StartAudio(QelAppCapturer* c, bool withSource)
{
    bool starting = false;
    QelAppCapturerAudioSource* record = nullptr;
    {
        QelAppCapturerLock lock(&c->stateLock);
        if (c->microphone == nullptr)
            return false;
        record = MicRecord(c);
        if (c->audioState.load() == 0)
        {
            c->audioState = 1;
            starting = true;
        }
    }
    if (c->echoSuppressor != nullptr && QelAudioAesIsAesOn(c->echoSuppressor))
        QelAudioAESReset(c->echoSuppressor);
    // The attenuator belongs to the chain's thread: while audio may be
    // running, the chain resets it before its next packet.
    if (starting)
        QelAudioNoiseAttenuatorReset(c->noiseAttenuator);
    else
        c->attenuatorResetPending = 1;
    if (!starting)
        return true;
    // With no local source to send through, the state goes back to 0 and the call still returns
    // true, so true alone does not mean that audio runs.
    if (record == nullptr || (withSource && !record->localSourceValid))
    {
        c->audioState = 0;
        return true;
    }
    if (withSource)
    {
        if (QelLocalParticipantAddLocalSource_(c->localParticipant, &record->localSource) != 0)
        {
            c->audioState = 0;
            return false;
        }
        if (!QelAudioEncodeThreadStart(c, &record->localSource))
        {
            QelLocalParticipantRemoveLocalSource_(c->localParticipant, &record->localSource);
            c->audioState = 0;
            return false;
        }
    }
    // The device starts last, when the source and the encode thread are ready for its packets.
    if (!StartMicrophone(c, record))
    {
        if (withSource)
        {
            QelAudioEncodeThreadStop(c);
            QelLocalParticipantRemoveLocalSource_(c->localParticipant, &record->localSource);
        }
        c->audioState = 0;
        return false;
    }
    // The chain lets packets pass only with both states at 2, so the share state is set for level
    // metering too. The audio state follows last; until then delivered packets are dropped.
    c->audioShareState = 2;
    c->audioState = 2;
    return true;
}

} // namespace

bool QelAppCapturerStartAudio(QelAppCapturer* c)
{
    return c != nullptr && StartAudio(c, true);
}

bool QelAppCapturerStartAudioForTest(QelAppCapturer* c)
{
    return c != nullptr && StartAudio(c, false);
}

// Ends microphone or external audio, whichever is in use. Mute is cleared even when there is
// nothing to stop, so the next start begins unmuted. With keepMicrophoneRunning the device goes on
// capturing, and the chain drops its packets because the state is no longer 2.
void QelAppCapturerStopAudio(QelAppCapturer* c, bool keepMicrophoneRunning)
{
    if (c == nullptr)
        return;
    if (c->microphone == nullptr && c->externalAudio != nullptr)
    {
        QelAppCapturerStopExternalAudio_(c);
        return;
    }
    QelAppCapturerAudioSource* record = nullptr;
    bool wasShared = false;
    {
        QelAppCapturerLock lock(&c->stateLock);
        c->muted = 0;
        const int32_t share = c->audioShareState.load();
        // Stops only running audio whose share state is settled; a share or unshare in progress (1
        // or 3) makes the call return without effect.
        if (c->audioState.load() != 2 || (share != 0 && share != 2))
            return;
        // State 3 turns new packets away at the top of the chain while the parts behind it are
        // taken down.
        c->audioState = 3;
        wasShared = share == 2;
        record = MicRecord(c);
    }
    QelAudioEncodeThreadStop(c);
    if (!keepMicrophoneRunning && c->microphone != nullptr)
        QelAudioCapturerStop(c->microphone);
    // An unshared source has already been removed from the participant, so it is removed here only
    // if it was still shared.
    if (wasShared && record != nullptr && record->localSourceValid &&
        c->localParticipant != nullptr)
        QelLocalParticipantRemoveLocalSource_(c->localParticipant, &record->localSource);
    c->audioShareState = 0;
    c->audioState = 0;
}

// Registers the source of audio that runs unshared. Device and encode thread are already running,
// so only the source and the share state change; with state 2 the chain passes packets again. If
// the participant refuses the source, the state returns to 0.
bool QelAppCapturerShareAudio_(QelAppCapturer* c)
{
    QelAppCapturerLock lock(&c->stateLock);
    if (c->audioState.load() != 2 || c->audioShareState.load() != 0)
        return false;
    c->audioShareState = 1;
    QelAppCapturerAudioSource* record = c->microphone != nullptr ? MicRecord(c) : c->externalAudio;
    bool ok = true;
    if (record != nullptr && record->localSourceValid && c->localParticipant != nullptr)
        ok = QelLocalParticipantAddLocalSource_(c->localParticipant, &record->localSource) == 0;
    c->audioShareState = ok ? 2 : 0;
    return ok;
}

// Withdraws the source but leaves the device and the encode thread running, so that sharing again
// is quick. Packets are dropped from the moment the state leaves 2.
bool QelAppCapturerUnshareAudio_(QelAppCapturer* c)
{
    QelAppCapturerLock lock(&c->stateLock);
    if (c->audioShareState.load() != 2)
        return false;
    c->audioShareState = 3;
    QelAppCapturerAudioSource* record = c->microphone != nullptr ? MicRecord(c) : c->externalAudio;
    if (record != nullptr && record->localSourceValid && c->localParticipant != nullptr)
        QelLocalParticipantRemoveLocalSource_(c->localParticipant, &record->localSource);
    c->audioShareState = 0;
    return true;
}

// Sets a flag the chain reads at its end: capture, processing and metering go on, and the packets
// are just not handed off.
bool QelAppCapturerMuteMicrophone(QelAppCapturer* c)
{
    QelAppCapturerLock lock(&c->stateLock);
    c->muted = 1;
    return true;
}

bool QelAppCapturerUnmuteMicrophone(QelAppCapturer* c)
{
    QelAppCapturerLock lock(&c->stateLock);
    c->muted = 0;
    return true;
}

bool QelAppCapturerSetMaxAudioEnergy_(QelAppCapturer* c, bool flag)
{
    c->maxAudioEnergy = flag ? 1 : 0;
    return true;
}

// The smoothed level in dB after the last packet. It keeps its last value while no packets pass
// the chain.
int32_t QelAppCapturerGetEnergy(QelAppCapturer* c)
{
    return c->energy.load();
}

// Passes rate 0 when there is no microphone to ask.
void QelAppCapturerPlayTone(QelAppCapturer* c, char key, uint32_t durationMs)
{
    const uint32_t rate =
        c->microphone != nullptr ? QelAudioCapturerGetSamplingRate(c->microphone) : 0;
    QelToneGeneratorPlayTone(&c->toneGenerator, key, durationMs, rate);
}

void QelAppCapturerStartTone(QelAppCapturer* c, char key)
{
    QelToneGeneratorStartTone(&c->toneGenerator, key);
}

void QelAppCapturerStopTone(QelAppCapturer* c)
{
    QelToneGeneratorStopTone(&c->toneGenerator);
}

// Restarts the microphone in the encoder's format when it differs from the record. A mono source
// at 16000 Hz meeting a 48000 Hz encoder is reopened at 48000 Hz. The processing objects are not
// rebuilt here; the chain fits them to the new rate with the next packets.
void QelAppCapturerAudioEncoderCreated_(QelAppCapturer* c, QelAppCapturerAudioSource* source,
                                        QelEncoder* encoder)
{
    // An external audio source is never restarted.
    if (c->microphone == nullptr || source == nullptr || encoder == nullptr)
        return;
    const QelMedia* media = QelEncoderGetMedia(encoder);
    if (media == nullptr)
        return;
    const uint32_t rate = QelMediaGetClockRate(media);
    // A media description that reports 0 channels counts as mono.
    const uint32_t channels = std::max<uint32_t>(1, QelMediaGetNumberOfChannels(media));
    if (rate == 0 || (source->sampleRate == rate && source->channels == channels))
        return;
    QelAppCapturerLock mic(&c->microphoneLock);
    QEL_LOG_DEBUG(Log(), "Restarting microphone due audio Encoder configuration callback");
    source->sampleRate = rate;
    source->channels = channels;
    // Stopped first, because the new format takes effect through a fresh start. If that start
    // fails, audio is marked as stopped.
    QelAudioCapturerStop(c->microphone);
    c->audioState = StartMicrophone(c, source) ? 2 : 0;
}

// ---------------------------------------------------------------- master volume

bool QelAppGetMicrophoneMasterVolume(QelAudioCapturer* microphone, int32_t* volume)
{
    if (volume == nullptr)
        return false;
    if (microphone == nullptr)
    {
        *volume = 0;
        QEL_LOG_WARNING(Log(), "Invalid audio capturer - cann't set master volume");
        return false;
    }
    if (QelAudioCapturerGetMasterVolume(microphone, volume))
        return true;
    *volume = 0;
    QEL_LOG_WARNING(Log(), "Attempt to read master volume failed for audio device(%s)",
                    QelStringGetCStr(QelAudioCapturerGetName(microphone)));
    return false;
}

// True only when the device has a master volume, allows it to be set and accepts the value. The
// volume is not limited here but passed on as given.
bool QelAppSetMicrophoneMasterVolume(QelAudioCapturer* microphone, int32_t volume)
{
    if (microphone == nullptr)
    {
        QEL_LOG_WARNING(Log(), "Invalid audio capturer - cann't set master volume");
        return false;
    }
    const char* name = QelStringGetCStr(QelAudioCapturerGetName(microphone));
    bool has = false;
    if (!QelAudioCapturerHasMasterVolume(microphone, &has) || !has)
    {
        QEL_LOG_WARNING(Log(), "Master volume change is not supported");
        return false;
    }
    bool settable = false;
    if (QelAudioCapturerIsMasterVolumeSettable(microphone, &settable) && settable)
    {
        if (QelAudioCapturerSetMasterVolume(microphone, volume))
        {
            QEL_LOG_INFO(Log(), "Master volume changed for audio device(%s) to %d", name,
                         static_cast<int>(volume));
            return true;
        }
        QEL_LOG_WARNING(Log(), "Attempt to change master volume failed for audio device(%s)", name);
    }
    else
    {
        QEL_LOG_WARNING(Log(), "Master volume is not changable for audio device(%s)", name);
    }
    // After a failure the current volume is read for the log alone; the result stays false.
    int32_t current = 0;
    if (!QelAudioCapturerGetMasterVolume(microphone, &current))
        QEL_LOG_WARNING(Log(), "Reading Master volume is failed for audio device(%s)", name);
    else if (current == 0)
        QEL_LOG_WARNING(Log(), "Current master volume for audio device(%s) is 0", name);
    return false;
}

// ---------------------------------------------------------------- attach, detach, teardown

void QelAppCapturerAttachAudio_(QelAppCapturer* c)
{
    QelAppCapturerLock mic(&c->microphoneLock);
    QelAppCapturerAudioSource* record = c->microphone != nullptr ? MicRecord(c) : c->externalAudio;
    if (record != nullptr && !record->localSourceValid)
    {
        const char* name = c->microphone != nullptr
                               ? QelStringGetCStr(QelAudioCapturerGetName(c->microphone))
                               : "Application-External-Audio";
        if (QelLocalSourceConstruct(&record->localSource, QEL_SOURCETYPE_AUDIO, name, record,
                                    c->localParticipant, c->allocator) != nullptr)
            record->localSourceValid = 1;
    }
    // Clears the pointer without stopping a thread, so audio has to be stopped before a
    // participant is attached.
    c->audioEncodeThread = nullptr;
}

// Destructs the source, which is tied to the participant, but keeps the record. The cleared mark
// lets a later attach build a new source and keeps FreeAudioSource from destructing this one
// twice.
void QelAppCapturerDetachAudio_(QelAppCapturer* c)
{
    QelAppCapturerLock mic(&c->microphoneLock);
    QelAppCapturerAudioSource* record = c->microphone != nullptr ? MicRecord(c) : c->externalAudio;
    if (record != nullptr && record->localSourceValid)
    {
        QelLocalSourceDestruct(&record->localSource);
        record->localSourceValid = 0;
    }
}

// External audio goes first, then the running microphone; removing the microphone last frees its
// record and the processing objects, which must no longer be in use by then.
void QelAppCapturerDestructAudio_(QelAppCapturer* c)
{
    QelAppCapturerStopExternalAudio_(c);
    QelAppCapturerStopAudio(c, false);
    QelAppCapturerSetMic(c, nullptr, false);
}

// ---------------------------------------------------------------- external audio

namespace
{

// Forgets a stopped or never started external audio record with the
// processing objects built for it.
void DropExternalAudio(QelAppCapturer* c, QelAppCapturerAudioSource* record)
{
    QelAppCapturerLock lock(&c->stateLock);
    c->externalAudio = nullptr;
    FreeAudioSource(c, record);
    DestroyProcessing(c);
    c->audioShareState = 0;
    c->audioState = 0;
}

} // namespace

// Takes the microphone's place: it builds a mono record and the processing objects, registers the
// source and starts the encode thread. No device is started, as packets come from
// QelAppCapturerSendExternalAudio_. A zero rate or interval is refused.
bool QelAppCapturerStartExternalAudio_(QelAppCapturer* c, uint32_t sampleRate,
                                       uint32_t bitsPerSample, uint32_t packetInterval)
{
    if (c == nullptr || sampleRate == 0 || packetInterval == 0)
        return false;
    // Removes the microphone with its record and processing objects, so the single set of
    // processing pointers is free for the new ones.
    QelAppCapturerSetMic(c, nullptr, false);
    QelAppCapturerAudioSource* record;
    {
        QelAppCapturerLock lock(&c->stateLock);
        if (c->audioState.load() != 0)
            return true;
        // Claims the start under the lock. A second start returns true at the check above, and
        // pushes are refused until the state is 2.
        c->audioState = 1;
        record = New<QelAppCapturerAudioSource>(c->allocator);
        if (record == nullptr)
        {
            c->audioState = 0;
            return false;
        }
        std::memset(static_cast<void*>(record), 0, sizeof(*record));
        record->capturer = c;
        if (c->localParticipant != nullptr &&
            QelLocalSourceConstruct(&record->localSource, QEL_SOURCETYPE_AUDIO,
                                    "Application-External-Audio", record, c->localParticipant,
                                    c->allocator) != nullptr)
            record->localSourceValid = 1;
        record->sampleRate = sampleRate;
        record->channels = 1;
        record->bitsPerSample = bitsPerSample;
        record->packetInterval = packetInterval;
        c->externalAudio = record;
        // Frame times count from 0 for every start.
        c->externalAudioTime = 0;
    }
    // Without a participant there is nothing to send to.
    if (!record->localSourceValid || !BuildProcessing(c, record))
    {
        DropExternalAudio(c, record);
        return false;
    }
    {
        // Pushed audio arrives processed: no suppression, no gain.
        QelAppCapturerLock lock(&c->stateLock);
        QelAudioNSSetNSOff(c->noiseSuppressor);
        if (c->echoSuppressor != nullptr)
            QelAudioAesSetAesOff(c->echoSuppressor);
        QelAudioOldAgcDisable(c->gainControl);
    }
    if (QelLocalParticipantAddLocalSource_(c->localParticipant, &record->localSource) != 0)
    {
        DropExternalAudio(c, record);
        return false;
    }
    if (!QelAudioEncodeThreadStart(c, &record->localSource))
    {
        QelLocalParticipantRemoveLocalSource_(c->localParticipant, &record->localSource);
        DropExternalAudio(c, record);
        return false;
    }
    // The share state comes first: once the audio state is 2 pushes are accepted, and the chain
    // would drop them if the share state were not 2 yet.
    c->audioShareState = 2;
    c->audioState = 2;
    return true;
}

// Stamps a frame, runs it through the chain on the caller's thread and returns when it has been
// handed off or dropped. True means that external audio was running, not that the frame was sent:
// a muted or unshared capturer also returns true.
bool QelAppCapturerSendExternalAudio_(QelAppCapturer* c, const QelPcmFrame* pcm)
{
    if (c == nullptr || pcm == nullptr)
        return false;
    QelAppCapturerAudioSource* record;
    QelInt64 elapsed;
    {
        // Counted while it runs: a stop waits for it before freeing the
        // record and the chain's objects.
        QelAppCapturerLock lock(&c->stateLock);
        record = c->externalAudio;
        if (record == nullptr || c->audioState.load() != 2)
            return false;
        ++record->pushes;
        // Takes the time before advancing it: with 20 ms packets successive frames get 0, 20 and
        // 40 ms. The step is the configured interval whatever the real length of the frame.
        elapsed = c->externalAudioTime;
        c->externalAudioTime += QelTimeMsecs(record->packetInterval);
    }
    QelAudioFrame frame;
    if (QelAudioFrameConstruct(&frame, pcm, elapsed, QelTimeGetCurrentWallTime(), c->allocator) !=
        nullptr)
    {
        // The chain works in place: on a copy of the caller's samples.
        if (QelPcmFrameMakeExclusive(static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(&frame))))
            ProcessAudioSample(nullptr, &frame, record);
        QelAudioFrameDestruct(&frame);
    }
    QelAppCapturerLock lock(&c->stateLock);
    // Reached also when the frame could not be built, since a count left standing would keep the
    // stop waiting for ever. The record must not be touched after this lock is released.
    --record->pushes;
    return true;
}

// Stops accepting pushes, waits for those under way, then takes down the encode thread, the source
// and the record. True also when nothing runs. The caller must not hold the state lock, because a
// push needs it to finish.
bool QelAppCapturerStopExternalAudio_(QelAppCapturer* c)
{
    if (c == nullptr)
        return false;
    QelAppCapturerAudioSource* record;
    bool wasShared;
    {
        QelAppCapturerLock lock(&c->stateLock);
        c->muted = 0;
        record = c->externalAudio;
        const int32_t share = c->audioShareState.load();
        if (record == nullptr || c->audioState.load() != 2 || (share != 0 && share != 2))
            return true;
        c->audioState = 3;
        wasShared = share == 2;
    }
    // No push starts once audio is stopping; those under way finish first.
    for (;;)
    {
        {
            // Taken anew for each look and released before the sleep, so that a push can get the
            // lock and lower the count.
            QelAppCapturerLock lock(&c->stateLock);
            if (record->pushes == 0)
                break;
        }
        QelThreadSleep(QelTimeMsecs(1));
    }
    // The thread goes before the source is withdrawn, so nothing is sent on a source the
    // participant no longer has.
    QelAudioEncodeThreadStop(c);
    if (wasShared && record->localSourceValid)
        QelLocalParticipantRemoveLocalSource_(c->localParticipant, &record->localSource);
    DropExternalAudio(c, record);
    return true;
}
