#pragma once
// One microphone. The back end hands it blocks of interleaved 16-bit samples
// of whatever size the device delivers (QelAudioCapturerAddSamples, on the
// back end's capture thread); the capturer measures the delivery delay and
// the device's real rate, converts the samples to the format its owner
// asked for in an audio buffer, cuts packets of exactly one packet interval
// into a ring of four packet frames, applies mute, volume and DTMF tones,
// measures the energy and hands each packet to the owner's packet callback
// as a "*PCM" audio frame.
#include <atomic>

#include "QelAudioDeviceInfo.h"
#include "QelAudioDeviceCommon.h"
#include "SDK/Qel/Audio/Common/QelAudioBuffer.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Audio/Common/QelPcmFrame.h"
#include "SDK/Qel/Audio/Common/QelToneGenerator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Utils/QelString.h"

struct QelAudioCapturer;

// The frame lives only for the call.
typedef void (*QelAudioCapturerPacketCallback)(QelAudioCapturer* capturer, QelAudioFrame* frame,
                                               void* userData);

#define QEL_AUDIO_CAPTURER_RING_SIZE 4
#define QEL_AUDIO_CAPTURER_TONE_SAMPLES 6000

struct QelAudioCapturerProperty
{
    QelAudioDeviceProperty property;
    bool value; // applied at the next Start when set while stopped
    bool (*setter)(QelAudioCapturer* capturer, bool on);
    bool (*getter)(QelAudioCapturer* capturer, bool* on);
};

struct QelAudioCapturer
{
    QelMutex mutex;
    QelAllocator* allocator;
    QelString physicalName;
    QelString name;
    QelString id;
    QelString physicalId;
    QelString manufacturer;
    bool started;
    std::atomic<int32_t> startStopCount; // raised by the voice-processing unit
    QelAudioCapturerPacketCallback preprocessCallback;
    QelAudioCapturerPacketCallback packetCallback;
    void* userData;
    uint32_t packetInterval; // ms
    void* backEnd;
    std::atomic<uint32_t> volume; // percent, 0..100; read by the capture thread unlocked
    std::atomic<bool> muted;
    uint32_t actualSampleRate;
    uint32_t actualChannels;
    uint32_t sampleRate;
    uint32_t bitsPerSample;
    uint32_t channels;
    uint32_t ringSize;
    uint32_t ringIndex;
    QelPcmFrame* ring; // ringSize packet frames while started
    uint32_t bytesPerPacket;
    uint32_t samplesPerPacket; // over all channels
    int32_t state;             // 0 started, 1 stopping, 2 stopped
    int64_t elapsedTime;       // ns, never reset
    QelToneGenerator toneGenerator;
    QelAudioBuffer audioBuffer;  // valid while started
    QelAudioDeviceTiming timing; // last delivery and the rate window
    std::atomic<uint32_t> measuredSampleRate;
    bool isVirtual;
    QelAudioCapturerProperty properties[2];
    bool voiceProcessingMode;
    bool builtIn;
    int16_t toneScratch[QEL_AUDIO_CAPTURER_TONE_SAMPLES];
};

// Module: registers the "QelAudioCapturer" category and initialises the back end.
bool QelAudioCapturerInitialize();
void QelAudioCapturerUninitialize();

QelAudioCapturer* QelAudioCapturerConstruct(QelAudioCapturer* capturer, const QelString* name,
                                            const QelString* id, const QelString* manufacturer,
                                            void* userData, bool isVirtual,
                                            bool voiceProcessingMode, QelAllocator* allocator);
QelAudioCapturer* QelAudioCapturerConstructCopy(QelAudioCapturer* capturer,
                                                QelAudioCapturer* other);
QelAudioCapturer* QelAudioCapturerAssign(QelAudioCapturer* capturer, QelAudioCapturer* other);
void QelAudioCapturerDestruct(QelAudioCapturer* capturer);
bool QelAudioCapturerEqual(const QelAudioCapturer* capturer, const QelAudioCapturer* other);

const QelString* QelAudioCapturerGetName(const QelAudioCapturer* capturer);
const QelString* QelAudioCapturerGetPhysicalName(const QelAudioCapturer* capturer);
const QelString* QelAudioCapturerGetId(const QelAudioCapturer* capturer);
const QelString* QelAudioCapturerGetPhysicalId(const QelAudioCapturer* capturer);
const QelString* QelAudioCapturerGetManufacturer(const QelAudioCapturer* capturer);
void QelAudioCapturerSetUserData(QelAudioCapturer* capturer, void* userData);
void* QelAudioCapturerGetUserData(const QelAudioCapturer* capturer);
bool QelAudioCapturerIsVirtual(const QelAudioCapturer* capturer);
bool QelAudioCapturerIsBuiltIn(const QelAudioCapturer* capturer);

bool QelAudioCapturerStart(QelAudioCapturer* capturer, QelAudioCapturerPacketCallback callback,
                           uint32_t sampleRate, uint32_t channels, uint32_t bitsPerSample,
                           uint32_t packetInterval, void* userData);
void QelAudioCapturerStop(QelAudioCapturer* capturer);
// On the back end's capture thread: numberOfSamples over all channels at
// the actual rate and channel count; timeStamp travels with the packets.
bool QelAudioCapturerAddSamples(QelAudioCapturer* capturer, const int16_t* samples,
                                uint32_t numberOfSamples, int64_t timeStamp);
bool QelAudioCapturerIsStarted(QelAudioCapturer* capturer);
int32_t QelAudioCapturerGetState(QelAudioCapturer* capturer);
void QelAudioCapturerSetState(QelAudioCapturer* capturer, int32_t state);
bool QelAudioCapturerIsStartingOrStopping(const QelAudioCapturer* capturer);
uint32_t QelAudioCapturerGetPacketInterval(QelAudioCapturer* capturer);
uint32_t QelAudioCapturerGetSamplingRate(QelAudioCapturer* capturer);
uint32_t QelAudioCapturerGetBitsPerSample(QelAudioCapturer* capturer);
uint32_t QelAudioCapturerGetNumberOfChannels(QelAudioCapturer* capturer);
uint32_t QelAudioCapturerGetMeasuredSampleRate(const QelAudioCapturer* capturer);
void QelAudioCapturerRegisterPreprocessCallback(QelAudioCapturer* capturer,
                                                QelAudioCapturerPacketCallback callback);
void QelAudioCapturerSetMixerSample();

uint32_t QelAudioCapturerGetVolume(QelAudioCapturer* capturer);
// Stores min(volume, 100).
void QelAudioCapturerSetVolume(QelAudioCapturer* capturer, uint32_t volume);
void QelAudioCapturerMute(QelAudioCapturer* capturer);
void QelAudioCapturerUnmute(QelAudioCapturer* capturer);
bool QelAudioCapturerIsMuted(QelAudioCapturer* capturer);
void QelAudioCapturerPlayTone(QelAudioCapturer* capturer, char key, uint32_t durationMs);
void QelAudioCapturerStartTone(QelAudioCapturer* capturer, char key);
void QelAudioCapturerStopTone(QelAudioCapturer* capturer);

bool QelAudioCapturerHasVoiceProcessing(QelAudioCapturer* capturer, bool* out);
bool QelAudioCapturerIsVoiceProcessingSettable(QelAudioCapturer* capturer, bool* out);
bool QelAudioCapturerHasAutoGain(QelAudioCapturer* capturer, bool* out);
bool QelAudioCapturerIsAutoGainSettable(QelAudioCapturer* capturer, bool* out);
bool QelAudioCapturerHasMasterVolume(QelAudioCapturer* capturer, bool* out);
bool QelAudioCapturerIsMasterVolumeSettable(QelAudioCapturer* capturer, bool* out);
bool QelAudioCapturerGetMasterVolume(QelAudioCapturer* capturer, int32_t* out);
bool QelAudioCapturerSetMasterVolume(QelAudioCapturer* capturer, int32_t percent);
bool QelAudioCapturerHasPropertySheet();
bool QelAudioCapturerHasDeviceDialog();
bool QelAudioCapturerLaunchPropertySheet(QelAudioCapturer* capturer);
bool QelAudioCapturerLaunchPropertySheetDialog(QelAudioCapturer* capturer);
bool QelAudioCapturerLaunchDeviceDialog(QelAudioCapturer* capturer);
typedef void (*QelAudioCapturerInterruptCallback)(QelAudioCapturer* capturer, bool interrupted,
                                                  void* userData);
bool QelAudioCapturerRegisterInterruptCallback(QelAudioCapturer* capturer,
                                               QelAudioCapturerInterruptCallback callback,
                                               void* userData);
bool QelAudioCapturerSwitchVirtualDevice(QelAudioCapturer* virtualCapturer,
                                         QelAudioCapturer* target);

bool QelAudioCapturerSetVoiceProcessing(QelAudioCapturer* capturer, bool on);
bool QelAudioCapturerGetVoiceProcessing(QelAudioCapturer* capturer, bool* on);
bool QelAudioCapturerSetAutoGain(QelAudioCapturer* capturer, bool on);
bool QelAudioCapturerGetAutoGain(QelAudioCapturer* capturer, bool* on);
