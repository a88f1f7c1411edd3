#pragma once
// One speaker. The application starts it with a PCM format, adds one
// playback stream per source it wants to hear and feeds decoded frames into
// the streams; the back end's render thread pulls mixed blocks with
// QelAudioPlaybackDeviceGetSamples: one block from every active stream, a
// DTMF tone when one plays, mixed, handed to the mixed-samples callback
// (which may rewrite it) and returned. The device also measures the rate at
// which the platform really consumes samples and reports late pulls.
#include <atomic>

#include "QelAudioDeviceCommon.h"
#include "SDK/Qel/Audio/Common/QelAudioBuffer.h"
#include "SDK/Qel/Audio/Common/QelAudioMixer.h"
#include "SDK/Qel/Audio/Common/QelPcmFrame.h"
#include "SDK/Qel/Audio/Common/QelToneGenerator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Utils/QelList.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelVector.h"

struct QelAudioPlaybackDevice;
struct QelAudioPlaybackStream;

typedef QelAudioPlaybackStream* QelAudioPlaybackStreamPtr;
QEL_SCALAR_ELEMENT_DECLARE(QelAudioPlaybackStreamPtr)
QEL_LIST_DECLARE(QelAudioPlaybackStreamPtr)

typedef void (*QelAudioPlaybackDeviceMixedSamplesCallback)(QelAudioPlaybackDevice* device,
                                                           QelPcmFrame* frame, void* userData);
typedef void (*QelAudioPlaybackDeviceInterruptCallback)(QelAudioPlaybackDevice* device,
                                                        bool interrupted, void* userData);

#define QEL_AUDIO_PLAYBACK_MIX_BUFFERS 50
#define QEL_AUDIO_PLAYBACK_MAX_SAMPLES 8192

enum QelAudioPlaybackMode
{
    QEL_AUDIO_PLAYBACK_MODE_EXCLUSIVE = 0,
    QEL_AUDIO_PLAYBACK_MODE_MIXED = 1,
    QEL_AUDIO_PLAYBACK_MODE_DUCKED = 2
};

struct QelAudioPlaybackDevice
{
    QelString physicalName;
    QelString name;
    QelString id;
    QelString physicalId;
    QelString manufacturer;
    void* mixedSamplesData;
    QelMutex mutex;
    QelAllocator* allocator;
    bool osStarted;
    std::atomic<int32_t> startStopInProgress;
    QelVector_QelVoidPtr streams; // owned, in order of creation
    void* platform;
    std::atomic<bool> muted;
    std::atomic<uint32_t> volume; // percent, at most 500
    uint32_t samplingRate;
    uint32_t bitsPerSample;
    uint32_t numberOfChannels;
    int16_t* mixBuffers; // 50 x 8192 samples
    QelList_QelAudioPlaybackStreamPtr activeStreams;
    QelAudioPlaybackDeviceMixedSamplesCallback mixedSamplesCallback;
    int32_t state; // 0 started, 1 stopping, 2 stopped
    QelToneGenerator toneGenerator;
    QelAudioDeviceTiming timing; // the previous pull and the rate window
    std::atomic<uint32_t> measuredSampleRate;
    bool isVirtual;
    bool isBuiltIn;
    QelAudioEnhMixer* mixer;
    const int16_t* mixInputs[QEL_AUDIO_PLAYBACK_MIX_BUFFERS];
    // Serialises starting and stopping the streams with their removal; taken
    // before any stream mutex and never by the frame path.
    QelMutex streamsMutex;
};

// Module: registers "QelAudioPlaybackDevice" and initialises the back end.
bool QelAudioPlaybackDeviceInitialize();
void QelAudioPlaybackDeviceUninitialize();

QelAudioPlaybackDevice* QelAudioPlaybackDeviceConstruct(QelAudioPlaybackDevice* device,
                                                        const QelString* name, const QelString* id,
                                                        const QelString* manufacturer,
                                                        void* mixedSamplesData, bool isVirtual,
                                                        QelAllocator* allocator);
// Stops the device; the owner removes the streams first.
void QelAudioPlaybackDeviceDestruct(QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceEqual(const QelAudioPlaybackDevice* a, const QelAudioPlaybackDevice* b);
bool QelAudioPlaybackDeviceStart(QelAudioPlaybackDevice* device, uint32_t samplingRate,
                                 uint32_t numberOfChannels, uint32_t bitsPerSample,
                                 void* mixedSamplesData);
void QelAudioPlaybackDeviceStop(QelAudioPlaybackDevice* device);
void QelAudioPlaybackDeviceSetState(QelAudioPlaybackDevice* device, int32_t state);
QelAudioPlaybackStream* QelAudioPlaybackDeviceAddStream(QelAudioPlaybackDevice* device,
                                                        void* userData);
bool QelAudioPlaybackDeviceRemoveStream(QelAudioPlaybackDevice* device,
                                        QelAudioPlaybackStream* stream);
void QelAudioPlaybackDeviceRemoveAllStreams(QelAudioPlaybackDevice* device);
void QelAudioPlaybackDeviceAddActiveStream(QelAudioPlaybackDevice* device,
                                           QelAudioPlaybackStream* stream);
// The render path: numberOfSamples over all channels, at most 8192.
bool QelAudioPlaybackDeviceGetSamples(QelAudioPlaybackDevice* device, int16_t* buffer,
                                      uint32_t numberOfSamples);
void QelAudioPlaybackDeviceRegisterMixedSamplesCallback(
    QelAudioPlaybackDevice* device, QelAudioPlaybackDeviceMixedSamplesCallback callback);
bool QelAudioPlaybackDeviceGetActiveStreamDebug(QelAudioPlaybackDevice* device,
                                                QelVector_QelAudioBufferDebugInfo* records);
bool QelAudioPlaybackDeviceSwitchVirtualDevice(QelAudioPlaybackDevice* virtualDevice,
                                               QelAudioPlaybackDevice* target);
// Stores min(volume, 500).
void QelAudioPlaybackDeviceSetVolume(QelAudioPlaybackDevice* device, uint32_t volume);
// Also empties the buffers of the active streams, so nothing buffered plays.
void QelAudioPlaybackDeviceMute(QelAudioPlaybackDevice* device);
void QelAudioPlaybackDeviceUnmute(QelAudioPlaybackDevice* device);
void QelAudioPlaybackDevicePlayTone(QelAudioPlaybackDevice* device, char key, uint32_t durationMs);
void QelAudioPlaybackDeviceStartTone(QelAudioPlaybackDevice* device, char key);
void QelAudioPlaybackDeviceStopTone(QelAudioPlaybackDevice* device);
void QelAudioPlaybackDeviceRegisterInterruptCallback(
    QelAudioPlaybackDevice* device, QelAudioPlaybackDeviceInterruptCallback callback);
bool QelAudioPlaybackDeviceGetMode(QelAudioPlaybackDevice* device, int32_t* mode);
bool QelAudioPlaybackDeviceSetMode(QelAudioPlaybackDevice* device, int32_t mode);

const QelString* QelAudioPlaybackDeviceGetName(QelAudioPlaybackDevice* device);
const QelString* QelAudioPlaybackDeviceGetPhysicalName(QelAudioPlaybackDevice* device);
const QelString* QelAudioPlaybackDeviceGetManufacturer(QelAudioPlaybackDevice* device);
const QelString* QelAudioPlaybackDeviceGetId(const QelAudioPlaybackDevice* device);
const QelString* QelAudioPlaybackDeviceGetPhysicalId(const QelAudioPlaybackDevice* device);
int32_t QelAudioPlaybackDeviceGetState(QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceIsStarted(QelAudioPlaybackDevice* device);
uint32_t QelAudioPlaybackDeviceGetVolume(QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceIsMuted(QelAudioPlaybackDevice* device);
uint32_t QelAudioPlaybackDeviceGetSamplingRate(QelAudioPlaybackDevice* device);
uint32_t QelAudioPlaybackDeviceGetNumberOfChannel(QelAudioPlaybackDevice* device);
uint32_t QelAudioPlaybackDeviceGetBitsPerSample(QelAudioPlaybackDevice* device);
uint32_t QelAudioPlaybackDeviceGetMeasuredSampleRate(const QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceIsVirtual(const QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceIsBuiltIn(const QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceIsStartingOrStopping(const QelAudioPlaybackDevice* device);
uint32_t QelAudioPlaybackDeviceNumOfStreams(const QelAudioPlaybackDevice* device);
QelAudioPlaybackStream* QelAudioPlaybackDeviceGetStreamAt(const QelAudioPlaybackDevice* device,
                                                          uint32_t index);
bool QelAudioPlaybackDeviceHasDeviceDialog(QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceHasPropertySheet(QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceLaunchDeviceDialog(QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceLaunchPropertySheetDialog(QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceSetRoute(QelAudioPlaybackDevice* device, int32_t route);
bool QelAudioPlaybackDeviceSetDefaultRoute(QelAudioPlaybackDevice* device);
bool QelAudioPlaybackDeviceIsModeSettable(QelAudioPlaybackDevice* device);
