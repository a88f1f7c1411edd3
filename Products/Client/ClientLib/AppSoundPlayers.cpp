// The sound players: a sound into the conference, the ringtone and the
// calling tone on a playback device of their own, and the speaker test's
// loop. One sound thread at a time; each ends by posting internal event 9,
// on which the event thread hands the page's image back (201100).
#include "AppSounds.h"
#include "AppSoundsTesting.h"

#include <atomic>
#include <cstring>
#include <string>

#include "AppConfiguration.h"
#include "AppDeviceSelection.h"
#include "AppLogicDevices.h"
#include "AppLogicEvents.h"
#include "AppLogicInternal.h"
#include "AppLogicMedia.h"
#include "AppMediaControl.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackManager.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackStream.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

// Compared with the index LogicSelectDevice returns; SelectedSpeaker turns it into nullptr, so it
// never reaches the playback manager as a position.
constexpr uint32_t kNoDevice = 30;
constexpr uint32_t kSpeakerKind = 1;
// Both counters are process-wide and nothing here resets them, so a reader has to compare two
// readings. They are atomic because a sound thread increments them while another thread may be
// reading.
std::atomic<uint64_t> g_idleRounds{0};
std::atomic<uint64_t> g_framesPlayed{0};

// The pointer and byte count at the head of the sound in-events.
struct SoundImage
{
    // Field order and sizes must match the start of the in-event record, because ReadImage copies
    // the bytes straight over this struct. The pointer is only borrowed from the page.
    const uint8_t* data;
    uint64_t size;
};

// A null record yields null data and size 0, which callers treat as no image. A non-null record
// must have at least sizeof(SoundImage) readable bytes; copying them out puts no alignment demand
// on the record.
SoundImage ReadImage(const void* record)
{
    SoundImage image{};
    if (record)
        std::memcpy(&image, record, sizeof(image));
    return image;
}

// Only the pointer travels back, not the size, so the page recognises its image by address. Null
// is passed on as it is.
void HandBack(AppLogic* logic, const uint8_t* data)
{
    ZeltoClientPrivateOutEventSoundEnded_ ended{data};
    AppLogicSendEvent(logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_SOUND_ENDED, &ended, sizeof(ended));
}

// The logic's image, parsed into a buffer of the thread's own.
int32_t ParseLogicSound(AppLogic* logic, SoundBuffer_* sound)
{
    *sound = SoundBuffer_{};
    // The image is not copied here, so logic->soundData has to stay valid while the sound thread
    // uses it. Callers declare their SoundBuffer_ without initialising it and rely on the reset
    // above.
    sound->file = static_cast<const uint8_t*>(logic->soundData);
    sound->fileSize = logic->soundDataSize;
    return GetWaveData(sound);
}

// The thread entries call this as their last step whether or not anything was played, since the
// image goes back to the page only in response to this event.
void PostSoundEnd(AppLogic* logic, const char* fn)
{
    if (!AppLogicPostInternalEvent(logic, APP_INTERNALEVENT_SOUNDTHREADEND, nullptr, 0, fn))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "OnEvent() returned error!");
}

// The stream is still one of the device's and playing.
bool StreamAttached(QelAudioPlaybackDevice* device, QelAudioPlaybackStream* stream)
{
    // The stream is looked up by address in the device's current list and queried only once found,
    // so a stream that the device has already dropped is never dereferenced.
    const uint32_t count = QelAudioPlaybackDeviceNumOfStreams(device);
    for (uint32_t i = 0; i < count; ++i)
        if (QelAudioPlaybackDeviceGetStreamAt(device, i) == stream)
            return QelAudioPlaybackStreamIsStarted(stream);
    return false;
}

// Wraps one frame of 16-bit mono samples at 16000 Hz; at that rate 40 ms is 640 samples, or 1280
// bytes. Each object is destructed only if its construct succeeded. PlayFrames ignores the result,
// so a frame that fails leaves a gap and playback goes on.
bool PlayFrame(AppLogic* logic, QelAudioPlaybackStream* stream, const uint8_t* samples,
               QelTime mediaTime)
{
    QelPcmFrame pcm;
    if (!QelPcmFrameConstruct(&pcm, 16, 16000, 1, logic->allocator))
        return false;
    bool played = false;
    if (QelPcmFrameSetSamples(&pcm, APP_SOUND_FRAME_SAMPLES, samples))
    {
        QelAudioFrame frame;
        if (QelAudioFrameConstruct(&frame, &pcm, mediaTime, QelTimeGetCurrentWallTime(),
                                   logic->allocator))
        {
            played = QelAudioPlaybackStreamPlayAudioFrame(stream, &frame);
            g_framesPlayed += played ? 1 : 0;
            QelAudioFrameDestruct(&frame);
        }
    }
    QelPcmFrameDestruct(&pcm);
    return played;
}

// Names the condition under which a sound may go on. Because it is tied to the application state,
// a state change ends the sound without a separate stop call.
enum class Keep
{
    Conference, // JOINING or JOINED
    Ringtone,   // ANSWERING
    CallingTone,
    SpeakerTest, // IDLE and not asked to stop
};

bool Keeps(AppLogic* logic, Keep keep)
{
    // Clearing either flag ends every kind of sound, whatever the state is.
    if (!logic->running || !logic->soundThread.running)
        return false;
    // Read once, so that both comparisons in a case look at the same value even if another thread
    // changes the state meanwhile.
    const int32_t state = logic->state;
    switch (keep)
    {
    case Keep::Conference:
        return state == APP_STATE_JOINING || state == APP_STATE_JOINED;
    case Keep::Ringtone:
        return state == APP_STATE_ANSWERING;
    case Keep::CallingTone:
        return state == APP_STATE_WAIT_CALLING || state == APP_STATE_CALLING;
    case Keep::SpeakerTest:
        return state == APP_STATE_IDLE && !logic->speakerTestStop;
    }
    return false;
}

// Plays the sound's whole frames, one every 40 ms after the previous
// frame's deadline, while `keep` holds; with `repeat`, from the start again
// after the last whole frame. A sound without one whole frame waits a frame
// period per round rather than spinning. False when the stream was found
// detached.
bool PlayFrames(AppLogic* logic, const SoundBuffer_& sound, QelAudioPlaybackDevice* device,
                QelAudioPlaybackStream* stream, Keep keep, bool repeat, bool mediaTimeIsDeadline)
{
    // A tail shorter than a frame is not played: 100 ms of sound gives two 40 ms frames and the
    // last 20 ms are dropped.
    const uint32_t frames = SoundBufferFrames(&sound);
    // Deadlines advance by a fixed step from this one reading, so the time spent on a frame does
    // not add up. Frames fall due at T, T+40 ms and T+80 ms; if one takes 5 ms to hand over, the
    // sleep after it lasts 35 ms.
    QelTime deadline = QelTimeGetCurrentMonotonicTime();
    // Starts at zero and is not reset when the sound repeats, so frame times keep rising across
    // rounds. It reaches the stream only when mediaTimeIsDeadline is false.
    QelTime mediaTime = 0;
    do
    {
        // The continue below jumps to the loop condition. Without repeat an empty sound therefore
        // waits one frame period and returns true; with repeat it idles until the keep condition
        // fails.
        if (frames == 0)
        {
            if (!Keeps(logic, keep))
                return true;
            ++g_idleRounds;
            deadline += APP_SOUND_FRAME_NS;
            QelThreadSleepUntil(deadline);
            continue;
        }
        for (uint32_t f = 0; f < frames; ++f)
        {
            // Tested before each frame, so a stop takes effect after about one frame period at
            // most. It returns true because a requested end is not a disconnection.
            if (!Keeps(logic, keep))
                return true;
            if (!StreamAttached(device, stream))
                return false;
            // Widening to size_t before multiplying keeps the byte offset of a long sound from
            // wrapping in 32 bits.
            PlayFrame(logic, stream, sound.data + size_t(f) * APP_SOUND_FRAME_BYTES,
                      mediaTimeIsDeadline ? deadline : mediaTime);
            mediaTime += APP_SOUND_FRAME_NS;
            deadline += APP_SOUND_FRAME_NS;
            // This also waits after the last frame, giving it its full period before the caller
            // stops the stream.
            QelThreadSleepUntil(deadline);
        }
    } while (repeat && Keeps(logic, keep));
    return true;
}

// Null when the device gives no stream. The result must be given back through EndStream on the
// same device.
QelAudioPlaybackStream* StartStream(QelAudioPlaybackDevice* device, AppLogic* logic)
{
    QelAudioPlaybackStream* stream = QelAudioPlaybackDeviceAddStream(device, logic);
    if (stream)
        QelAudioPlaybackStreamStart(stream);
    return stream;
}

// Accepts null, so callers can run it without checking whether StartStream succeeded. The stream
// is stopped before the device removes it.
void EndStream(QelAudioPlaybackDevice* device, QelAudioPlaybackStream* stream)
{
    if (!stream)
        return;
    QelAudioPlaybackStreamStop(stream);
    QelAudioPlaybackDeviceRemoveStream(device, stream);
}

// Never returns null, so the result can go directly into strcmp, a std::string comparison or a %s.
const char* DeviceName(QelAudioPlaybackDevice* device)
{
    const QelString* name = QelAudioPlaybackDeviceGetName(device);
    return name ? QelStringGetCStr(name) : "";
}

// ---------------------------------------------------------------- into the conference

void* PlaySnd(QelThread*, void* data)
{
    auto* logic = static_cast<AppLogic*>(data);
    const char* fn = "PlaySnd";
    SoundBuffer_ sound;
    QelApp_* media = logic->media;
    // Plays on the device the renderer already uses, so unlike the tones this thread neither
    // starts nor stops the device, only its own stream.
    QelAudioPlaybackDevice* device = media ? QelAppRendererGetSpeakers_(&media->renderer) : nullptr;
    // The order matters: parsing has to succeed before the channel and bit checks read the buffer.
    // If any test fails nothing is played, but the end event is still posted.
    if (media && media->participant && device && ParseLogicSound(logic, &sound) == 0 &&
        SoundBufferChannels(&sound) == 1 && SoundBufferBitsPerSample(&sound) == 16)
    {
        QelAudioPlaybackStream* stream = StartStream(device, logic);
        if (stream)
        {
            if (!PlayFrames(logic, sound, device, stream, Keep::Conference, false, false))
                APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                              "Audio player is disconnected while playing tone.");
            EndStream(device, stream);
        }
    }
    PostSoundEnd(logic, fn);
    return nullptr;
}

// ---------------------------------------------------------------- ringtone and calling tone

struct ToneTexts
{
    // The texts about, using_, kept and stopped are format strings taking one device name. The
    // texts noDevice and disconnected are printed through "%s" and take no argument.
    const char* fn;
    Keep keep;
    const char* about;
    const char* noDevice;
    const char* using_;
    const char* disconnected;
    const char* kept;
    const char* stopped;
};

const ToneTexts kRingtone = {
    "PlayRingtone",
    Keep::Ringtone,
    "About to PlayRingtone on %s",
    "Couldn't find device to play ringtone",
    "Using %s to play ringtone",
    "Audio player is disconnected while playing ringing tone.",
    "Speaker %s is not stopped after play ringtone as it is used for audio",
    "Stopped %s after play ringtone",
};

const ToneTexts kCallingTone = {
    "PlayCallingTone",
    Keep::CallingTone,
    "About to Callingtone on %s",
    "Couldn't find device to play Callingtone",
    "Using %s to play Callingtone",
    "Audio player is disconnected while playing Callingtone.",
    "Speaker %s is not stopped after play Callingtone as it is used for audio",
    "Stopped %s after play Callingtone",
};

// The device named exactly (letter case included) by 'Ringtone Device',
// else the manager's default.
QelAudioPlaybackDevice* RingtoneDevice(QelAudioPlaybackManager* manager, const std::string& name)
{
    // A configured name that matches no device ends at the default too, just like an empty one, so
    // an unplugged ringtone device does not silence the tone.
    if (!name.empty())
    {
        const size_t count = QelAudioPlaybackManagerGetNumOfPlaybackDevices(manager);
        for (size_t i = 0; i < count; ++i)
        {
            QelAudioPlaybackDevice* device = QelAudioPlaybackManagerGetPlayerAt(manager, i);
            if (device && name == DeviceName(device))
                return device;
        }
    }
    return QelAudioPlaybackManagerGetDefaultDevice(manager);
}

// Runs on a playback manager local to this call, not on the logic's own. Parsing comes first so
// that an unreadable sound opens no device, and teardown goes in reverse: stream, device, manager.
// Its early returns skip the end event, which is why the thread entries post it.
void PlayTone(AppLogic* logic, const ToneTexts& t)
{
    SoundBuffer_ sound;
    if (ParseLogicSound(logic, &sound) != 0)
        return;
    QelAudioPlaybackManager manager;
    if (!QelAudioPlaybackManagerConstruct(&manager))
        return;
    if (QelAudioPlaybackManagerStart(&manager, nullptr, nullptr))
    {
        const std::string wanted =
            logic->configuration ? AppConfigurationGetRingtoneDeviceName(logic->configuration) : "";
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, t.fn, t.about,
                      wanted.empty() ? "DEFAULT" : wanted.c_str());
        QelAudioPlaybackDevice* device = RingtoneDevice(&manager, wanted);
        if (device == nullptr)
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, t.fn, "%s", t.noDevice);
        else
        {
            QelString speaker;
            if (QelStringConstructDefault(&speaker, logic->allocator))
            {
                ZeltoClientDeviceSelectionManagerGetSelectedDeviceNameFromConfiguration(
                    logic->allocator, kSpeakerKind, &speaker);
                // Compared by name because this device comes from the local manager, so its
                // address says nothing about the speaker chosen elsewhere. The result decides
                // below whether the device may be left running.
                logic->ringtoneDeviceIsSpeaker =
                    std::strcmp(QelStringGetCStr(&speaker), DeviceName(device)) == 0;
                QelStringDestruct(&speaker);
            }
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, t.fn, t.using_, DeviceName(device));
            // Same format as the frames PlayFrame builds: 16000 Hz, mono, 16 bits.
            QelAudioPlaybackDeviceStart(device, 16000, 1, 16, nullptr);
            QelAudioPlaybackStream* stream = StartStream(device, logic);
            if (stream &&
                !PlayFrames(logic, sound, device, stream, t.keep, true, /*deadline*/ true))
                APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, t.fn, "%s", t.disconnected);
            EndStream(device, stream);
            {
                // The check and the stop share one hold of the lock, so a thread that marks the
                // speaker as taken under the same lock cannot come in between and then have its
                // device stopped.
                QelMutexLocker lock(&logic->speakerLock);
                // Both conditions are needed. A ringtone on a different device is stopped even
                // while the conference has the speaker, and a shared device is stopped if the
                // conference has not taken it; only a shared and taken one keeps running.
                if (logic->ringtoneDeviceIsSpeaker && logic->speakerTakenByConference)
                    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, t.fn, t.kept, DeviceName(device));
                else
                {
                    QelAudioPlaybackDeviceStop(device);
                    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, t.fn, t.stopped, DeviceName(device));
                }
                logic->ringtoneDeviceIsSpeaker = false;
            }
        }
        QelAudioPlaybackManagerStop(&manager);
    }
    QelAudioPlaybackManagerDestruct(&manager);
}

void* PlayRingtone(QelThread*, void* data)
{
    auto* logic = static_cast<AppLogic*>(data);
    PlayTone(logic, kRingtone);
    // Posted here rather than in PlayTone, so that it follows every one of that method's exits.
    PostSoundEnd(logic, kRingtone.fn);
    return nullptr;
}

void* PlayCallingTone(QelThread*, void* data)
{
    auto* logic = static_cast<AppLogic*>(data);
    PlayTone(logic, kCallingTone);
    PostSoundEnd(logic, kCallingTone.fn);
    return nullptr;
}

// ---------------------------------------------------------------- speaker test

QelAudioPlaybackDevice* SelectedSpeaker(AppLogic* logic)
{
    const uint32_t index = LogicSelectDevice(logic, kSpeakerKind);
    // The index refers to the logic's own manager, so it is usable only once that manager has been
    // built.
    if (index == kNoDevice || !logic->audioPlaybackManagerBuilt)
        return nullptr;
    return QelAudioPlaybackManagerGetPlayerAt(&logic->audioPlaybackManager, index);
}

void* TestSpeakerByPlayingSound(QelThread*, void* data)
{
    auto* logic = static_cast<AppLogic*>(data);
    const char* fn = "PlaySoundUntilUserStop";
    SoundBuffer_ sound;
    ParseLogicSound(logic, &sound);
    QelApp_* media = logic->media;
    QelAudioPlaybackDevice* device = media ? SelectedSpeaker(logic) : nullptr;
    // Each failed step logs and falls through to the common tail, so the stop request is cleared
    // and the end event posted even when nothing played. The renderer is switched only if it is
    // not already on the selected device.
    if (media == nullptr)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Invalid object state to play sound");
    else if (device == nullptr)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "No speaker is selected to play sound");
    else if (QelAppRendererGetSpeakers_(&media->renderer) != device &&
             !QelAppRendererSetSpeakers(&media->renderer, device, false, 0))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Failed to set speaker to render for playing sound");
    else
    {
        ApplySpeakerVolumeToDevice(logic);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Using %s to play sound until it is stopped",
                      DeviceName(device));
        QelAudioPlaybackDeviceStart(device, 16000, 1, 16, nullptr);
        QelAudioPlaybackStream* stream = StartStream(device, logic);
        if (stream && !PlayFrames(logic, sound, device, stream, Keep::SpeakerTest, true, true))
            APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                          "Audio player is disconnected while playing sound.");
        EndStream(device, stream);
        {
            // The same lock PlayTone holds when it decides on stopping its device.
            QelMutexLocker lock(&logic->speakerLock);
            QelAudioPlaybackDeviceStop(device);
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Stopped %s after playing sound in idle state",
                          DeviceName(device));
        }
        // Detaches the test's speaker from the renderer once the device has stopped, so the next
        // test attaches its selection afresh.
        QelAppRendererSetSpeakers(&media->renderer, nullptr, false, 0);
    }
    // Cleared before the end is posted, so that a stop request meant for this test does not carry
    // over to a later one.
    logic->speakerTestStop = false;
    PostSoundEnd(logic, fn);
    return nullptr;
}

// Stores the image and starts the sound thread; sound playing is set before
// the thread runs and cleared again when it cannot start.
bool StartSoundThread(AppLogic* logic, const SoundImage& image, const char* name,
                      QelThreadEntryFn entry)
{
    // The cast only fits the type of the field; the image is read back as const in
    // ParseLogicSound. Pointer, size and flag are all stored before the worker starts, because the
    // new thread reads them at once. On false the caller still has to hand the image back.
    logic->soundData = const_cast<uint8_t*>(image.data);
    logic->soundDataSize = image.size;
    logic->soundPlaying = true;
    if (AppLogicStartWorker(logic, &logic->soundThread, name, entry))
        return true;
    logic->soundPlaying = false;
    return false;
}

void StartTone(AppLogic* logic, const void* record, const char* fn, const char* name,
               QelThreadEntryFn entry)
{
    const SoundImage image = ReadImage(record);
    if (logic->soundPlaying)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "Play Sound Thread created and busy!");
        // The image is the page's until it hears of it again.
        if (image.data)
            HandBack(logic, image.data);
        return;
    }
    // Once the thread has started, the image goes back through its end event, so it is handed back
    // here only when the start failed.
    if (!StartSoundThread(logic, image, name, entry) && image.data)
        HandBack(logic, image.data);
}

} // namespace

void OnGuiPlaySound(AppLogic* logic, const void* record)
{
    const char* fn = "OnGuiPlaySound";
    const SoundImage image = ReadImage(record);
    if (logic->soundPlaying)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "Play Sound Thread created and busy!");
        // Sent even when the pointer is null, unlike in StartTone, so each refused request is
        // answered with an event.
        HandBack(logic, image.data);
        return;
    }
    if (image.data == nullptr)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "Play Sound - null  data passed");
        HandBack(logic, image.data);
        return;
    }
    if (!StartSoundThread(logic, image, "AppLogicPlaySoundThread", PlaySnd))
        HandBack(logic, image.data);
}

void OnGuiPlayRingtone(AppLogic* logic, const void* record)
{
    StartTone(logic, record, "OnGuiPlayRingtone", "AppLogicPlaySoundThread", PlayRingtone);
}

void OnGuiPlayCallingtone(AppLogic* logic, const void* record)
{
    StartTone(logic, record, "OnGuiPlayCallingtone", "AppLogicPlayCallingToneSoundThread",
              PlayCallingTone);
}

// The result says whether the test thread was started, not whether sound is heard: the thread
// makes its own device checks later. On each false return a non-null image has already been handed
// back.
bool LogicStartSpeakerTest(AppLogic* logic, const void* record)
{
    const char* fn = "LogicStartSpeakerTest";
    const SoundImage image = ReadImage(record);
    if (logic->soundPlaying)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "Play Sound Thread created and busy - Multiple players are not allowed");
        if (image.data)
            HandBack(logic, image.data);
        return false;
    }
    if (image.data == nullptr)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "Starting speaker for test is not allowed when soundData is null");
        return false;
    }
    // The media object is created on demand, because the test thread gives up without one.
    if (logic->media == nullptr && !CreateQelAppObj(logic))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "start speaker test - CreateQelAppObj() returned error!");
        HandBack(logic, image.data);
        return false;
    }
    // This only warns and the test still starts. The thread looks the speaker up again, and if it
    // is still absent it logs an error and ends, which brings the image back.
    if (LogicSelectDevice(logic, kSpeakerKind) != kNoDevice && SelectedSpeaker(logic) == nullptr)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "No speaker is selected to play sound");
    // Has to happen before the thread starts: Keeps reads the flag ahead of the first frame, and a
    // leftover true would end the test immediately.
    logic->speakerTestStop = false;
    if (!StartSoundThread(logic, image, "AppLogicSpeakerTestThread", TestSpeakerByPlayingSound))
    {
        HandBack(logic, image.data);
        return false;
    }
    logic->speakerTestRunning = true;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Speaker test started");
    return true;
}

bool LogicStopSpeakerTest(AppLogic* logic)
{
    if (logic->media == nullptr)
        return false;
    // Only a request: the call returns without waiting, and the thread notices at its next Keeps
    // check, normally within one 40 ms frame. The image follows later with the end event.
    logic->speakerTestStop = true;
    logic->speakerTestRunning = false;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "LogicStopSpeakerTest", "Speaker test stopped");
    return true;
}

void StopSpeakerTest(AppLogic* logic)
{
    LogicStopSpeakerTest(logic);
}

void AppSoundsReleaseAtStop(AppLogic* logic)
{
    // Testing and clearing in one atomic step means that of two callers only one hands the image
    // back. This neither stops nor waits for the sound thread, so the thread must have ended
    // before the call, as the page may reuse the image afterwards.
    if (!logic->soundPlaying.exchange(false))
        return;
    // Sent before the field is cleared, since this is the remaining copy of the pointer the page
    // expects.
    HandBack(logic, static_cast<const uint8_t*>(logic->soundData));
    logic->soundData = nullptr;
    logic->soundDataSize = 0;
}

uint64_t AppSoundIdleRoundsForTesting()
{
    return g_idleRounds.load();
}

// Counts the frames streams accepted, summed over all the players; frames that failed to build or
// were refused are left out.
uint64_t AppSoundFramesPlayedForTesting()
{
    return g_framesPlayed.load();
}
