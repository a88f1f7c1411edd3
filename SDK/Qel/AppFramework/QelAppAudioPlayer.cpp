// The speakers and the audio players on them: one playback stream per remote
// audio source, the mixed block's volume, compressor, voice detection and
// echo reference, and the video delay that keeps lips and voice together.
#include <algorithm>

#include "QelAppFrameworkInternal.h"
#include "QelAppRendererInternal.h"
#include "QelAppRendererMedia.h"
#include "QelAppRendererSettings.h"
#include "SDK/Qel/Audio/Common/QelAudioAES.h"
#include "SDK/Qel/Audio/Common/QelPcmFrame.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackDevice.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackStream.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

QelLogCategory Log()
{
    return QelAppFrameworkLogCategory();
}

// The echo suppressor takes at most this many 10 ms decisions per block.
constexpr uint32_t kMaxDecisions = 40;
// With the 1 ms sleep per round in StopAudioPlaybackDevice, this bounds the wait for open streams
// to about 200 ms of sleeping.
constexpr uint32_t kMaxDrainWaits = 200;
// One below 3000000000 and compared with <=, so a sync exactly three seconds after the last one is
// let through.
constexpr int64_t kSyncInterval = 2999999999;

const char* DeviceName(QelAudioPlaybackDevice* d)
{
    const QelString* name = d ? QelAudioPlaybackDeviceGetName(d) : nullptr;
    return name ? QelStringGetCStr(name) : "";
}

// A stream has closed: one less counted, and silence once the last is gone.
void StreamClosed(QelAppRenderer* r)
{
    // The count may already have been reset by a start or a forced drain; the check for zero keeps
    // a late close from wrapping the unsigned value.
    QelMutexLocker lock(&r->audioPlayerMutex);
    if (r->playbackStreamCount != 0 && --r->playbackStreamCount == 0)
        r->lastAudioEnergy = -96;
}

// On false the player stays without stream and device and is still valid to keep. The player goes
// along as the stream's user data, which the forced drain in StopAudioPlaybackDevice reads back to
// find it.
bool OpenStream(QelAppRenderer* r, QelAppAudioPlayer* player, QelAudioPlaybackDevice* device,
                const QelRemoteParticipant* participant)
{
    player->stream = QelAudioPlaybackDeviceAddStream(device, player);
    if (!player->stream)
        return false;
    player->device = device;
    IncrementAudioPlaybackDeviceStreamCount(r);
    const char* name =
        participant && participant->impl ? QelRemoteParticipantGetName(participant) : nullptr;
    QelAudioPlaybackStreamSetName(player->stream, name ? name : "");
    QelAudioPlaybackStreamStart(player->stream);
    return true;
}

// Call it once the last reference is gone and the stream is closed. The player was allocated as
// raw memory, so its one member with a destructor is destroyed by hand.
void FreePlayer(QelAppAudioPlayer* player)
{
    QelRemoteSourceDestruct(&player->source);
    QelAllocatorDeallocate(player->allocator, player, sizeof *player);
}

} // namespace

// ---------------------------------------------------------------- speakers

bool QelAppRendererSetSpeakers(QelAppRenderer* r, QelAudioPlaybackDevice* device, bool deviceGone,
                               uint32_t mode)
{
    // Held through the whole change, including the wait for old streams, so
    // AddAudioPlayerToRemoteSource cannot open a player on speakers that are being swept.
    QelMutexLocker lock(&r->speakerMutex);
    switch (mode)
    {
    case 0:
        if (device && device == r->speakers)
        {
            QEL_LOG_INFO(Log(), "No change in speaker %s", DeviceName(device));
            return true;
        }
        if (device)
        {
            // Waits for the old streams to drain before the new device starts, because the start
            // sets the shared stream count back to 0.
            if (r->speakers)
                StopAudioPlaybackDevice(r, r->speakers, true, deviceGone);
            // Stored before the start: a source without a player gets one through
            // AddAudioPlayerToRemoteSource, which opens its stream on r->speakers.
            r->speakers = device;
            StartAudioPlaybackDevice(r, device);
        }
        else
        {
            if (r->speakers)
                StopAudioPlaybackDevice(r, r->speakers, false, deviceGone);
            r->speakers = nullptr;
        }
        return true;
    case 1:
        // Unmuting starts the speakers again; the caller takes false as done.
        StartAudioPlaybackDevice(r, r->speakers);
        return false;
    case 2:
        StopAudioPlaybackDevice(r, r->speakers, false, deviceGone);
        return true;
    default:
        return false;
    }
}

QelAudioPlaybackDevice* QelAppRendererGetSpeakers_(QelAppRenderer* r)
{
    return r->speakers;
}

// Restarts the stream count, brings the device up with the renderer as its callback data, and then
// gives each remote audio source a stream. Players from an earlier device are reused.
void StartAudioPlaybackDevice(QelAppRenderer* r, QelAudioPlaybackDevice* device)
{
    if (!r || !device)
        return;
    {
        QelMutexLocker lock(&r->audioPlayerMutex);
        r->playbackStreamCount = 0;
    }
    if (r->echoSuppressor)
        QelAudioAESReset(r->echoSuppressor);
    // State 0 is the running state, the one AddAudioPlayerToRemoteSource requires before it opens
    // a stream. A device already running is stopped first, so that it starts with this renderer's
    // data.
    if (QelAudioPlaybackDeviceGetState(device) == 0)
    {
        QelAudioPlaybackDeviceStop(device);
        QEL_LOG_INFO(Log(), "Stopped speaker %s that is running before started it",
                     DeviceName(device));
    }
    QelAudioPlaybackDeviceStart(device, QelAudioPlaybackDeviceGetSamplingRate(device),
                                QelAudioPlaybackDeviceGetNumberOfChannel(device),
                                QelAudioPlaybackDeviceGetBitsPerSample(device), r);
    QelAppForEachRemoteSource_(r->localParticipant, QEL_SOURCETYPE_AUDIO,
                               [&](QelRemoteParticipant* p, QelRemoteSource* s)
                               {
                                   // Takes a reference, so the player cannot be freed by a
                                   // concurrent removal while its stream is being opened; the
                                   // release below gives it back.
                                   QelAppAudioPlayer* player = QelAppAudioPlayerGet_(r, s);
                                   if (!player)
                                   {
                                       AddAudioPlayerToRemoteSource(r, s, r->localParticipant, p);
                                       return;
                                   }
                                   OpenStream(r, player, device, p);
                                   ReleaseAudioPlayerSourceData(r, player);
                               });
    QelAudioPlaybackDeviceRegisterMixedSamplesCallback(device, MixedDataCallback);
}

// Detaches the players from their sources, which closes the streams nobody else is using. A player
// still referenced elsewhere keeps its stream until that holder releases it; with wait set, such
// streams get a bounded time and are then removed by force.
void StopAudioPlaybackDevice(QelAppRenderer* r, QelAudioPlaybackDevice* device, bool wait,
                             bool deviceGone)
{
    if (!r || !device)
        return;
    // The device outlives these speakers (a tone player starts it again, with
    // data of its own): the mix is no longer the renderer's to look at.
    QelAudioPlaybackDeviceRegisterMixedSamplesCallback(device, nullptr);
    const uint32_t initial = GetAudioPlaybackDeviceStreamCount(r);
    // A device that has gone is not stopped, but its players and streams are still cleared below.
    if (!deviceGone)
        QelAudioPlaybackDeviceStop(device);
    QelAppForEachRemoteSource_(r->localParticipant, QEL_SOURCETYPE_AUDIO,
                               [&](QelRemoteParticipant*, QelRemoteSource* s)
                               { RemoveAudioPlayerFromRemoteSource(r, s, device); });
    uint32_t left = GetAudioPlaybackDeviceStreamCount(r);
    QEL_LOG_DEBUG(Log(), "Init streams = %u, final steams = %u ", initial, left);
    if (!wait || left == 0)
        return;
    uint32_t waits = 0;
    while (waits < kMaxDrainWaits && left != 0)
    {
        // The count falls as other threads release their players, so it is read anew after each
        // sleep.
        QelThreadSleep(1000000);
        ++waits;
        left = GetAudioPlaybackDeviceStreamCount(r);
    }
    if (left != 0)
    {
        QEL_LOG_DEBUG(Log(),
                      "Max wait to free audio playback streams elapsed. Force removing %u streams",
                      left);
        {
            // The players still holding these streams must not reach them
            // once the device has freed them: they are left without one.
            QelMutexLocker lock(&r->audioPlayerMutex);
            for (uint32_t i = 0; i < QelAudioPlaybackDeviceNumOfStreams(device); ++i)
            {
                QelAudioPlaybackStream* stream = QelAudioPlaybackDeviceGetStreamAt(device, i);
                auto* player = static_cast<QelAppAudioPlayer*>(
                    stream ? QelAudioPlaybackStreamGetUserData(stream) : nullptr);
                // Compared first, so that a player which has meanwhile moved to another stream
                // keeps it.
                if (player && player->stream == stream)
                    player->stream = nullptr;
            }
            // Cleared together with the players' stream pointers: a later release finds no stream
            // and so does not count it down again.
            r->playbackStreamCount = 0;
            r->lastAudioEnergy = -96;
        }
        QelAudioPlaybackDeviceRemoveAllStreams(device);
    }
    else
        QEL_LOG_DEBUG(Log(), "Time taken to free all audio playback streams = %u ns",
                      waits * 1000000u);
}

// ---------------------------------------------------------------- players

QelAppAudioPlayer* QelAppAudioPlayerCreate(QelAppRenderer* r, const QelRemoteSource* source,
                                           QelLocalParticipant* owner)
{
    if (!r || !source || !owner)
        return nullptr;
    auto* player = static_cast<QelAppAudioPlayer*>(
        QelAllocatorAllocate(r->allocator, sizeof(QelAppAudioPlayer)));
    if (!player)
    {
        QEL_LOG_DEBUG(Log(), "QelAppAudioPlayerCreate - QelAllocatorAllocate failed");
        return nullptr;
    }
    // This first reference belongs to the source the player gets attached to;
    // RemoveAudioPlayerFromRemoteSource gives it up. The memory comes raw from the allocator, so
    // each field must be set here.
    player->refs = 1;
    QelRemoteSourceConstructCopy(&player->source, source);
    player->stream = nullptr;
    player->device = nullptr;
    player->owner = owner;
    player->allocator = r->allocator;
    return player;
}

void AddAudioPlayerToRemoteSource(QelAppRenderer* r, QelRemoteSource* source,
                                  QelLocalParticipant* owner,
                                  const QelRemoteParticipant* participant)
{
    if (!r || !source || !owner || !participant)
        return;
    // Under the speakers' lock: a change of speakers (a leave sets none)
    // sweeps the players of the sources it finds. A player opened on the old
    // speakers beside that sweep would keep its stream there for good.
    QelMutexLocker speakerLock(&r->speakerMutex);
    QelAppAudioPlayer* player = QelAppAudioPlayerCreate(r, source, owner);
    QelAudioPlaybackDevice* speakers = r->speakers;
    if (player)
    {
        // A player without a stream is attached all the same: the next StartAudioPlaybackDevice
        // finds it on the source and opens its stream then.
        if (!speakers)
            QEL_LOG_WARNING(Log(), "No audio playback device available");
        else if (QelAudioPlaybackDeviceGetState(speakers) != 0)
            QEL_LOG_ERROR(Log(), "State of audio playback device is not valid = %u",
                          uint32_t(QelAudioPlaybackDeviceGetState(speakers)));
        else if (!OpenStream(r, player, speakers, participant))
            QEL_LOG_ERROR(Log(), "QelAudioPlaybackDeviceAddStream failed");
    }
    // Taken inside the speakers' lock; keep this order wherever both are held. If creation failed,
    // null is stored and the source counts as having no player.
    QelMutexLocker lock(&r->audioPlayerMutex);
    QelRemoteSourceSetUserData(source, player);
}

void RemoveAudioPlayerFromRemoteSource(QelAppRenderer* r, QelRemoteSource* source,
                                       QelAudioPlaybackDevice* device)
{
    QelAppAudioPlayer* player;
    int32_t refs = 0;
    {
        // Detaching and giving up the reference happen under one lock, so QelAppAudioPlayerGet_
        // either took its reference before or finds nothing. The stream is closed after the lock
        // is released, as StreamClosed takes it itself.
        QelMutexLocker lock(&r->audioPlayerMutex);
        player = static_cast<QelAppAudioPlayer*>(QelRemoteSourceGetUserData(source));
        QelRemoteSourceSetUserData(source, nullptr);
        if (player)
            refs = --player->refs;
    }
    if (!player)
    {
        QEL_LOG_DEBUG(Log(), "Audio playback userdata is not valid");
        return;
    }
    // Someone still uses the player. With a sync in progress, refs goes from 2 to 1 here, and that
    // sync's ReleaseAudioPlayerSourceData closes the stream and frees the player.
    if (refs != 0)
        return;
    // The stream goes from the speakers it was opened on: the renderer's may
    // have changed meanwhile (a leave sets none) without this source being
    // found to close it, and the device would keep it for good.
    if (player->stream && player->device)
        device = player->device;
    if (!device)
        QEL_LOG_ERROR(Log(), "Invalid playback device");
    else if (!player->stream)
        QEL_LOG_ERROR(Log(), "audioPlayer is invalid");
    else
    {
        QelAudioPlaybackStreamStop(player->stream);
        QelAudioPlaybackDeviceRemoveStream(device, player->stream);
        StreamClosed(r);
    }
    FreePlayer(player);
}

// Returns the source's player with a reference added, or null. Each result must go to
// ReleaseAudioPlayerSourceData, which accepts null as well.
QelAppAudioPlayer* QelAppAudioPlayerGet_(QelAppRenderer* r, const QelRemoteSource* source)
{
    QelMutexLocker lock(&r->audioPlayerMutex);
    auto* player = static_cast<QelAppAudioPlayer*>(QelRemoteSourceGetUserData(source));
    if (player)
        player->refs += 1;
    return player;
}

// Gives back a reference from QelAppAudioPlayerGet_. The last one closes the stream and frees the
// player, so the caller must not touch it afterwards.
void ReleaseAudioPlayerSourceData(QelAppRenderer* r, QelAppAudioPlayer* player)
{
    if (!r || !player)
        return;
    {
        QelMutexLocker lock(&r->audioPlayerMutex);
        if (--player->refs != 0)
            return;
    }
    // The device the stream was opened on takes precedence, since the renderer's speakers may have
    // changed since.
    QelAudioPlaybackDevice* device = player->device ? player->device : r->speakers;
    if (!device)
        QEL_LOG_DEBUG(Log(), "AudioPlaybackDevice not valid");
    else if (!player->stream)
        QEL_LOG_DEBUG(Log(), "AudioPlayer not valid");
    else
    {
        QelAudioPlaybackStreamStop(player->stream);
        QelAudioPlaybackDeviceRemoveStream(device, player->stream);
        StreamClosed(r);
    }
    FreePlayer(player);
}

void IncrementAudioPlaybackDeviceStreamCount(QelAppRenderer* r)
{
    if (!r)
        return;
    QelMutexLocker lock(&r->audioPlayerMutex);
    r->playbackStreamCount += 1;
}

uint32_t GetAudioPlaybackDeviceStreamCount(QelAppRenderer* r)
{
    if (!r)
        return 0;
    QelMutexLocker lock(&r->audioPlayerMutex);
    return r->playbackStreamCount;
}

// ---------------------------------------------------------------- the mixed block

void MixedDataCallback(QelAudioPlaybackDevice* device, QelPcmFrame* frame, void* data)
{
    // The renderer was passed as data when StartAudioPlaybackDevice started the device. The block
    // is changed in place: volume first, then voice detection and echo reference, so both see the
    // samples as they will be played.
    auto* r = static_cast<QelAppRenderer*>(data);
    if (!r || !frame || QelPcmFrameGetNumberOfSamples(frame) == 0)
        return;
    int16_t* samples = QelPcmFrameGetSamples(frame);
    const uint32_t count = QelPcmFrameGetNumberOfSamples(frame);
    const uint32_t rate = QelPcmFrameGetSampleFrequency(frame);
    const uint32_t channels = QelPcmFrameGetNumberOfChannels(frame);
    if (!samples || rate == 0 || channels == 0)
        return;
    QelAudioAES* aes = r->echoSuppressor;
    const bool suppressing = aes && QelAudioAesIsAesOn(aes);
    const uint64_t deviceVolume = QelAudioPlaybackDeviceGetVolume(device);
    // Set by the application's requests on their threads while the mix runs.
    const uint32_t volume = QelAppRendererGetAudioPlaybackVolume(r);
    // With the echo suppressor on, the application may not raise the volume
    // past unity: the reference must match what the speaker really plays.
    const uint64_t gain = deviceVolume * (suppressing ? std::min<uint32_t>(volume, 100) : volume);
    // Both volumes are percentages, so unity is 100 * 100 = 10000, and up to 10099 the division by
    // 100 still gives 100. Device 50 with application 150 gives 7500, a gain of 75 percent; with
    // the suppressor on, 150 counts as 100 and the gain is 50 percent.
    if (gain < 10000 || gain > 10099)
    {
        QelAudioCompressReset(&r->compressor, uint32_t(gain / 100), channels);
        QelAudioCompressExecute(samples, samples, count, &r->compressor);
        // -96 stands for silence and is left alone; other levels move by the gain in decibels, but
        // not below -96.
        if (r->lastAudioEnergy >= -95)
            r->lastAudioEnergy =
                std::max(-96, r->lastAudioEnergy + QelAudioPlaybackStreamGainToDb(gain / 100));
    }
    QelAudioVad* vad = &r->playbackVad;
    bool vadReady = true;
    // The detector is bound to one format and is rebuilt when the mix changes. Its 10 ms frame
    // counts the samples of all channels: 48000 * 2 / 100 = 960.
    if (vad->samplingRate != rate || vad->numberOfChannels != channels)
    {
        QelAudioVadDestruct(vad);
        vadReady = QelAudioVadConstruct(vad, rate, channels, rate * channels / 100, r->allocator) !=
                   nullptr;
        if (!vadReady)
            QelAudioVadConstructDefault(vad, r->allocator);
    }
    int32_t speech[kMaxDecisions] = {}, periodic[kMaxDecisions] = {}, activity[kMaxDecisions] = {};
    uint32_t blocks = 0;
    if (vadReady)
    {
        // The detector takes at most eight 10 ms blocks per call.
        const uint32_t chunk = vad->frameSize * QEL_AUDIO_VAD_MAX_SUB_FRAMES;
        for (uint32_t offset = 0; offset < count;)
        {
            // At 48 kHz stereo a chunk is 960 * 8 = 7680 samples, or 80 ms; the last one takes
            // what is left.
            const uint32_t n = std::min(chunk, count - offset);
            int32_t energy = 0;
            uint8_t anySpeech = 0, anyPeriodic = 0;
            const uint32_t handled = QelAudioVadComputeVadAndEnergy(
                vad, samples + offset, n, &energy, &anySpeech, &anyPeriodic);
            for (uint32_t i = 0; i < handled; ++i, ++blocks)
            {
                // Goes on counting without storing, so the arrays are not overrun and the log
                // shows the real total: of 48 decisions, 40 are kept and 48 reported.
                if (blocks >= kMaxDecisions)
                    continue;
                speech[blocks] = vad->speechFlags[i] != 0;
                periodic[blocks] = vad->periodicFlags[i] != 0;
                activity[blocks] = vad->activityFlags[i] != 0;
            }
            offset += n;
        }
    }
    if (blocks > kMaxDecisions)
        QEL_LOG_INFO(Log(), "playback frame number %d exceeds the limit", int32_t(blocks));
    // Runs also when the detector was not ready, with zero decisions, so the suppressor still gets
    // the samples played.
    if (suppressing)
        QelAudioAESUpdateReferenceInformation(aes, samples, count, speech, periodic, activity,
                                              std::min(blocks, kMaxDecisions), rate, channels);
    r->energy = QelAppRendererSmoothEnergy_(r->energy, r->lastAudioEnergy);
}

// ---------------------------------------------------------------- lip sync

void QelAppRendererLipSyncWindow_(int64_t l, int64_t* minimum, int64_t* maximum)
{
    // Turns the audio delay l, in milliseconds, into a window for the video delay. From 151 to 450
    // the window ends at the audio delay and is 150 wide: 200 gives 50 to 200. Longer delays are
    // held at 300 to 450, shorter ones get 0 to 70.
    if (l > 450)
    {
        *minimum = 300;
        *maximum = 450;
    }
    else if (l > 150)
    {
        *minimum = l - 150;
        *maximum = l;
    }
    else
    {
        *minimum = 0;
        *maximum = 70;
    }
}

// Delays a participant's video to match its audio: averages the jitter buffer delay of the started
// audio streams, derives a window from it and sets that on the video streams. False means a
// missing argument or no participant data; a call skipped by the rate limit returns true.
bool SynchronizeAudioVideo(QelAppRenderer* r, const QelRemoteSource* source, bool rateLimited)
{
    if (!r || !source)
        return false;
    QelRemoteParticipant participant = QelRemoteSourceGetParticipant(source);
    QelAppParticipantData* d = QelAppParticipantDataGet_(r, &participant);
    if (!d)
    {
        QEL_LOG_DEBUG(Log(), "QelAppParticipantData is NULL");
        return false;
    }
    const int64_t now = QelTimeGetCurrentMonotonicTime();
    bool recent;
    {
        // Test and update share one lock, so of two rate-limited calls at the same moment just one
        // goes on. A call without the limit renews the time too and so holds back the limited ones
        // after it.
        QelMutexLocker lock(&r->participantDataMutex);
        recent = rateLimited && now - d->lastSyncTime <= kSyncInterval;
        if (!recent)
            d->lastSyncTime = now;
    }
    QelAppParticipantDataRelease_(r, d);
    if (recent)
        return true;
    int64_t sum = 0, n = 0;
    QelVector_QelRemoteSource sources;
    QelVector_QelRemoteSourceConstructDefault(&sources, QelMallocAllocatorGet());
    QelRemoteParticipantGetSources(&participant, &sources);
    for (QelRemoteSource* s = sources.begin; s != sources.end; ++s)
    {
        if (QelRemoteSourceGetType(s) != QEL_SOURCETYPE_AUDIO)
            continue;
        QelAppAudioPlayer* player = QelAppAudioPlayerGet_(r, s);
        if (player && player->stream && QelAudioPlaybackStreamIsStarted(player->stream))
        {
            // From nanoseconds to whole milliseconds, the unit of the window. Streams at 200 and
            // 300 ms average to 250, which gives video a window of 100 to 250.
            sum += QelAudioPlaybackStreamGetJitterBufferDelay(player->stream) / 1000000;
            ++n;
        }
        // Runs for a null player too, where it does nothing. If the source was removed meanwhile,
        // this is the last reference and closes the stream.
        ReleaseAudioPlayerSourceData(r, player);
    }
    int64_t minimum, maximum;
    // Without a started audio stream the average counts as 0, which sets the video back to the
    // shortest window, 0 to 70 ms.
    QelAppRendererLipSyncWindow_(n ? sum / n : 0, &minimum, &maximum);
    uint32_t set = 0;
    for (QelRemoteSource* s = sources.begin; s != sources.end; ++s)
    {
        if (QelRemoteSourceGetType(s) != QEL_SOURCETYPE_VIDEO)
            continue;
        QelAppVideo* v = QelAppVideoGet_(r, s);
        if (!v)
            continue;
        {
            // Covers reading the two stream pointers and using them, so neither can be exchanged
            // under this lock in between.
            QelMutexLocker lock(&v->mutex);
            for (QelConferenceSceneStream* stream : {v->mainStream, v->altStream})
                if (stream)
                {
                    QelConferenceSceneStreamSetDelay(stream, minimum * 1000000, maximum * 1000000);
                    ++set;
                }
        }
        QelAppVideoRelease_(r, v);
    }
    QelVector_QelRemoteSourceDestruct(&sources);
    // A minimum of 0 is applied but not logged.
    if (set != 0 && minimum != 0)
        QEL_LOG_INFO(Log(),
                     "Setting lip sync video delay for %s. Minimum video delay = %d ms & Max Video "
                     "Delay = %d ms",
                     QelRemoteParticipantGetName(&participant), int32_t(minimum), int32_t(maximum));
    return true;
}
