// A speaker's stream: its jitter buffer and the gain on the way in.
#include "QelAudioPlaybackStream.h"

#include <algorithm>
#include <cmath>

#include "QelAudioDeviceCommon.h"
#include "QelAudioPlaybackDevice.h"
#include "SDK/Qel/Audio/Common/QelVolumeAdjust.h"
#include "SDK/Qel/Os/QelLog.h"

namespace
{

QelLogCategory g_streamLog = QEL_LOG_CATEGORY_INVALID;

// Entry i: round(20 log10((i + 1) / 10)), factors 10 to 400 in steps of 10.
constexpr int8_t kCoarseDb[40] = {-20, -14, -10, -8, -6, -4, -3, -2, -1, 0,  1,  2, 2, 3,
                                  4,   4,   5,   5,  6,  6,  6,  7,  7,  8,  8,  8, 9, 9,
                                  9,   10,  10,  10, 10, 11, 11, 11, 11, 12, 12, 12};
// Entry i: round(20 log10((i + 1) / 100)), factors 1 to 9.
constexpr int8_t kFineDb[9] = {-40, -34, -30, -28, -26, -24, -23, -22, -21};

// Scales by factor percent with saturation; factors beyond what the vector
// kernel takes are done in 64 bits.
void Scale(int16_t* samples, uint32_t count, uint64_t factor)
{
    // The kernel takes a signed 32-bit factor and works in place. Its limit of 32767 percent is a
    // gain of about 327, so ordinary volumes stay on this path.
    if (factor <= 32767)
    {
        QelVolumeAdjustAmplitude_SSE2_(samples, samples, count, static_cast<int32_t>(factor));
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        // Capping the factor at INT32_MAX keeps the product below 2^47, well inside 64 bits. A
        // sample of 1000 at factor 40000 gives 400000, which the clamp turns into 32767.
        const int64_t v =
            int64_t(samples[i]) * int64_t(std::min<uint64_t>(factor, INT32_MAX)) / 100;
        samples[i] = static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
    }
}

} // namespace

bool QelAudioPlaybackStreamInitialize()
{
    g_streamLog = QelLogRegisterCategory("QelAudioPlaybackStream", "Audio Playback Stream logging");
    return g_streamLog != QEL_LOG_CATEGORY_INVALID;
}

void QelAudioPlaybackStreamUninitialize()
{
    g_streamLog = QEL_LOG_CATEGORY_INVALID;
}

// Turns a percentage into whole decibels by table. Factor 5 reads the fine table at index 4 and
// gives -26; 100 reads the coarse table at index 9 and gives 0. Values between two tens use the
// upper one: 55 reads index 5, the entry for 60, and gives -4. Zero has no logarithm and is
// reported as -60, and 500 is computed as 14.
int32_t QelAudioPlaybackStreamGainToDb(uint64_t factor)
{
    if (factor == 0)
        return -60;
    if (factor < 10)
        return kFineDb[factor - 1];
    if (factor <= 400)
        return kCoarseDb[(factor - 1) / 10];
    // Past the table's end the same rule is computed.
    return static_cast<int32_t>(std::lround(20.0 * std::log10(double(factor) / 100.0)));
}

// A new stream is stopped, unmuted and at 100 percent, so it drops frames until it is started. On
// failure the parts already built are released and null is returned; the memory of the stream
// itself stays with the caller.
QelAudioPlaybackStream* QelAudioPlaybackStreamConstruct(QelAudioPlaybackStream* s, void* userData,
                                                        QelAudioPlaybackDevice* device,
                                                        QelAllocator* allocator)
{
    s->device = device;
    s->userData = userData;
    s->allocator = allocator;
    s->started = false;
    s->muted = false;
    s->active = false;
    s->volume = 100;
    if (!QelStringConstructDefault(&s->name, allocator))
        return nullptr;
    if (!QelMutexConstruct(&s->mutex))
    {
        QEL_LOG_ERROR(g_streamLog, "Mutex construction failed for audio playback stream");
        QelStringDestruct(&s->name);
        return nullptr;
    }
    // The buffer takes the device's format as it is now, so the device needs its final rate and
    // channel count before streams are added.
    if (!QelAudioBufferConstruct(&s->audioBuffer, device->samplingRate, device->bitsPerSample,
                                 device->numberOfChannels, allocator))
    {
        QelMutexDestruct(&s->mutex);
        QelStringDestruct(&s->name);
        return nullptr;
    }
    QEL_LOG_DEBUG(g_streamLog, "Constructing audio stream for device for device %s.",
                  QelStringGetCStr(&device->name));
    return s;
}

void QelAudioPlaybackStreamDestruct(QelAudioPlaybackStream* s)
{
    // Logged first, while the name still exists.
    QEL_LOG_DEBUG(g_streamLog, "Destructing audio Stream %s.", QelStringGetCStr(&s->name));
    QelAudioBufferDestruct(&s->audioBuffer);
    QelMutexDestruct(&s->mutex);
    QelStringDestruct(&s->name);
}

void QelAudioPlaybackStreamSetName(QelAudioPlaybackStream* s, const char* name)
{
    QEL_LOG_DEBUG(g_streamLog, "Setting audio Stream name to %s.", name);
    QelMutexLocker lock(&s->mutex);
    QelStringAssignCStr(&s->name, name);
    // The buffer gets the name as well because the active-status log reads it from there.
    QelAudioBufferSetName(&s->audioBuffer, name);
}

// Checks, scales and queues one frame under the stream mutex. False means that the frame is not
// PCM or that the buffer refused it. A stopped or muted stream drops the frame and still returns
// true, so a caller feeding it sees no error.
bool QelAudioPlaybackStreamPlayAudioFrame(QelAudioPlaybackStream* s, QelAudioFrame* frame)
{
    if (!QelAudioFrameIsPcm(frame))
        return false;
    QelMutexLocker lock(&s->mutex);
    if (!s->started)
        return true;
    QelAudioPlaybackDevice* d = s->device;
    // In 64 bits: a device at 500 % and a large stream volume overflow 32.
    const uint64_t gain = uint64_t(d->volume.load()) * s->volume;
    if (s->muted || d->muted.load())
        return true;
    // Both volumes are percentages, so their product is divided by 100 once. Device 50 and stream
    // 200 give 10000 and then 100, which leaves the samples untouched and saves the copy.
    const uint64_t factor = gain / 100;
    if (factor != 100)
    {
        auto* pcm = static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(frame));
        // The samples may be shared with another holder of the frame: only
        // this copy is scaled.
        if (pcm && QelPcmFrameGetNumberOfSamples(pcm) > 0 && QelPcmFrameMakeExclusive(pcm))
            Scale(QelPcmFrameGetSamples(pcm), QelPcmFrameGetNumberOfSamples(pcm), factor);
        // The energy follows the gain without measuring the samples again: -30 at factor 50
        // becomes -36. The floor is -96, so -50 at factor 0 would be -110 and is stored as -96.
        int32_t energy = QelAudioFrameGetEnergy(frame) + QelAudioPlaybackStreamGainToDb(factor);
        QelAudioFrameSetEnergy(frame, energy < -96 ? -96 : energy);
    }
    // The stream is registered with the device before the frame is queued, while the stream mutex
    // is held. The overflow branch below also takes the device mutex inside the stream mutex, so
    // code that holds a device mutex must not lock a stream mutex.
    QelAudioPlaybackDeviceAddActiveStream(d, s);
    const bool added = QelAudioBufferAddFrame(&s->audioBuffer, frame);
    if (!added)
    {
        // The device writes the active flag under its mutex.
        QelMutexLocker deviceLock(&d->mutex);
        QEL_LOG_WARNING(g_streamLog,
                        "Audio Stream %s overflow. Steam status is %s. Device %s is %s.",
                        QelStringGetCStr(&s->name), s->active ? "active" : "inactive",
                        QelStringGetCStr(&d->name), d->osStarted ? "started" : "stopped");
    }
    return added;
}

void QelAudioPlaybackStreamStart(QelAudioPlaybackStream* s)
{
    QelAudioDeviceLockedWrite(&s->mutex, s->started, true);
}

void QelAudioPlaybackStreamStop(QelAudioPlaybackStream* s)
{
    // Ends the intake only. Frames already in the buffer stay there and can still be pulled.
    QelAudioDeviceLockedWrite(&s->mutex, s->started, false);
}

bool QelAudioPlaybackStreamIsStarted(QelAudioPlaybackStream* s)
{
    return QelAudioDeviceLockedRead(&s->mutex, s->started);
}

void QelAudioPlaybackStreamMute(QelAudioPlaybackStream* s)
{
    QelAudioDeviceLockedWrite(&s->mutex, s->muted, true);
}

void QelAudioPlaybackStreamUnmute(QelAudioPlaybackStream* s)
{
    QelAudioDeviceLockedWrite(&s->mutex, s->muted, false);
}

bool QelAudioPlaybackStreamIsMuted(QelAudioPlaybackStream* s)
{
    return QelAudioDeviceLockedRead(&s->mutex, s->muted);
}

void QelAudioPlaybackStreamSetVolume(QelAudioPlaybackStream* s, uint32_t volume)
{
    // The value is not capped, which is why the gain is computed in 64 bits. It applies to frames
    // queued from now on; buffered ones keep the gain they were scaled with.
    QelAudioDeviceLockedWrite(&s->mutex, s->volume, volume);
}

uint32_t QelAudioPlaybackStreamGetVolume(QelAudioPlaybackStream* s)
{
    return QelAudioDeviceLockedRead(&s->mutex, s->volume);
}

// The pull side takes no stream mutex and checks neither the started nor the muted flag, since
// both act when a frame is queued.
bool QelAudioPlaybackStreamGetSamples(QelAudioPlaybackStream* s, int16_t* buffer,
                                      uint32_t numberOfSamples)
{
    return QelAudioBufferGetSamples(&s->audioBuffer, buffer, numberOfSamples);
}

void QelAudioPlaybackStreamSetActiveStatus(QelAudioPlaybackStream* s, bool active)
{
    QEL_LOG_DEBUG(g_streamLog, "Setting stream %s to %s", QelAudioBufferGetName(&s->audioBuffer),
                  active ? "active" : "inactive");
    // The caller must hold the device mutex, which guards this flag, and not the stream's own.
    s->active = active;
}

bool QelAudioPlaybackStreamGetActiveStatus(const QelAudioPlaybackStream* s)
{
    return s->active;
}

QelAudioPlaybackDevice* QelAudioPlaybackStreamGetPlaybackDevice(const QelAudioPlaybackStream* s)
{
    return s->device;
}

void* QelAudioPlaybackStreamGetUserData(const QelAudioPlaybackStream* s)
{
    return s->userData;
}

const QelAudioBufferDebugInfo* QelAudioPlaybackStreamGetDebugInfo(QelAudioPlaybackStream* s)
{
    return QelAudioBufferGetDebugInfo(&s->audioBuffer);
}

int64_t QelAudioPlaybackStreamGetDelay(QelAudioPlaybackStream* s)
{
    QelMutexLocker lock(&s->mutex);
    // Milliseconds become nanoseconds: 60 ms gives 60000000. The value is widened before the
    // multiplication because 2148 ms would already overflow a signed 32-bit result.
    return int64_t(QelAudioBufferGetCurrentSizeInMilliseconds(&s->audioBuffer)) * 1000000;
}

int64_t QelAudioPlaybackStreamGetJitterBufferDelay(QelAudioPlaybackStream* s)
{
    QelMutexLocker lock(&s->mutex);
    // This is the fill level the buffer aims for, whereas the function above reports what it holds
    // now. The unit is again nanoseconds.
    return int64_t(QelAudioBufferGetTargetSizeInMilliseconds(&s->audioBuffer)) * 1000000;
}
