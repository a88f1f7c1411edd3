#pragma once
// The process's one voice-processing unit (Platform/Audio's voice unit),
// shared by at most one speaker and one microphone: it runs while either is
// attached, plays the speaker's mixed audio and delivers the microphone's
// echo-cancelled signal in packets of the microphone's packet interval.
//
// Every operation that sets the unit up, starts, stops or configures it runs
// on the main thread (Platform/MainLoop's main loop): called there it runs
// at once, from any other thread its argument travels to the main thread in
// a QelAudioParameterObjectWrapper and the caller waits for the result.
// Without a main loop the work runs on the calling thread.
//
// The unit's two callbacks run on the sound layer's thread and read the
// unit and the attached devices without locks; inPlaybackCallback and
// inCapturerCallback tell a detaching thread when one is in progress.
#include <atomic>

#include "QelAudioCapturer.h"
#include "QelAudioPlaybackDevice.h"
#include "Platform/Audio/QelAudioVoiceUnit.h"
#include "SDK/Qel/Audio/Common/QelAudioBuffer.h"

#define QEL_AUDIO_APPLE_MAX_INSTANCES 4
#define QEL_AUDIO_APPLE_RENDER_SAMPLES 16024
#define QEL_AUDIO_APPLE_RENDER_FLOATS 32000
#define QEL_AUDIO_APPLE_INPUT_SAMPLES 32000

// One argument to the main thread and one result back.
struct QelAudioParameterObjectWrapper
{
    bool boolObject;
    uint32_t intObject;
    void* ptrObject;
    bool returnValue;
};

QelAudioParameterObjectWrapper*
QelAudioParameterObjectWrapperInit(QelAudioParameterObjectWrapper* w);
QelAudioParameterObjectWrapper*
QelAudioParameterObjectWrapperInitBool(QelAudioParameterObjectWrapper* w, bool value);
QelAudioParameterObjectWrapper*
QelAudioParameterObjectWrapperInitUint(QelAudioParameterObjectWrapper* w, uint32_t value);
QelAudioParameterObjectWrapper*
QelAudioParameterObjectWrapperInitPtr(QelAudioParameterObjectWrapper* w, void* value);

typedef void (*QelAudioAppleInterruptCallback)(bool interrupted);

struct QelAudioApple
{
    std::atomic<void*> ioUnit; // the unit while it runs
    void* retainedAudioUnit;   // a stopped unit kept for the next start
    QelAudioVoiceFormat description;
    QelAudioVoiceBufferList inputBuffer;
    uint32_t inputBufferSize;
    std::atomic<QelAudioPlaybackDevice*> playbackDevice;
    std::atomic<QelAudioCapturer*> capturer;
    uint32_t playbackDeviceId;
    uint32_t capturerId;
    void* componentInstances[QEL_AUDIO_APPLE_MAX_INSTANCES];
    int32_t componentInstanceCount;
    std::atomic<bool> inPlaybackCallback;
    std::atomic<bool> inCapturerCallback;
    QelAllocator* a;
    uint32_t samplingRate;
    uint32_t numberOfChannels;
    uint32_t bitsPerSample;
    uint64_t bytesPerFrame;
    QelAudioBuffer sampleAudioBuffer;
    bool sampleAudioBufferBuilt;
    QelAudioAppleInterruptCallback playbackInterruptCb;
    QelAudioAppleInterruptCallback capturerInterruptCb;
    uint32_t capturerBitsPerSample;
    uint32_t capturerPacketInterval;
    // The unit operations the recorded instances belong to.
    const QelAudioVoiceUnitOps* unitOps;
    uint32_t maxFramesPerSlice;
    // Fixed scratch of the callbacks.
    int16_t renderScratch[QEL_AUDIO_APPLE_RENDER_SAMPLES];
    float renderFloats[QEL_AUDIO_APPLE_RENDER_FLOATS];
    int16_t inputSamples[QEL_AUDIO_APPLE_INPUT_SAMPLES];
    int16_t packetSamples[QEL_AUDIO_APPLE_INPUT_SAMPLES];
};

bool QelAudioAppleInitialize();
void QelAudioAppleUninitialize();
QelAudioApple* QelAudioAppleGetInternal();
uint32_t QelAudioAppleGetSamplingRate(QelAudioApple* apple);
uint32_t QelAudioAppleGetNumberOfChannels(QelAudioApple* apple);

bool QelAudioApplePlaybackDeviceStart(QelAudioApple* apple, QelAudioPlaybackDevice* device);
bool QelAudioApplePlaybackDeviceStop(QelAudioApple* apple, QelAudioPlaybackDevice* device);
bool QelAudioAppleCapturerStart(QelAudioApple* apple, QelAudioCapturer* capturer);
bool QelAudioAppleCapturerStop(QelAudioApple* apple, QelAudioCapturer* capturer);

bool QelAudioAppleCapturerHasVoiceProcessing(QelAudioApple* apple, QelAudioCapturer* capturer,
                                             bool* has);
bool QelAudioAppleCapturerHasAutoGain(QelAudioApple* apple, QelAudioCapturer* capturer, bool* has);
bool QelAudioAppleCapturerIsVoiceProcessingSettable(QelAudioApple* apple,
                                                    QelAudioCapturer* capturer, bool* settable);
bool QelAudioAppleCapturerSetVoiceProcessing(QelAudioApple* apple, QelAudioCapturer* capturer,
                                             bool on);
bool QelAudioAppleCapturerGetVoiceProcessing(QelAudioApple* apple, QelAudioCapturer* capturer,
                                             bool* on);
bool QelAudioAppleCapturerIsAutoGainSettable(QelAudioApple* apple, QelAudioCapturer* capturer,
                                             bool* settable);
bool QelAudioAppleCapturerSetAutoGain(QelAudioApple* apple, QelAudioCapturer* capturer, bool on);
bool QelAudioAppleCapturerGetAutoGain(QelAudioApple* apple, QelAudioCapturer* capturer, bool* on);

bool QelAudioApplePlaybackDeviceIsBuiltIn(QelAudioPlaybackDevice* device);
bool QelAudioAppleCapturerIsBuiltIn(QelAudioCapturer* capturer);

void QelAudioApplePlaybackDeviceRegisterInterruptCallback(QelAudioApple* apple,
                                                          QelAudioAppleInterruptCallback callback);
void QelAudioAppleCapturerRegisterInterruptCallback(QelAudioApple* apple,
                                                    QelAudioAppleInterruptCallback callback);
bool QelAudioAppleSetRoute(QelAudioApple* apple, int32_t route);
bool QelAudioAppleSetDefaultRoute(QelAudioApple* apple);
bool QelAudioApplePlaybackDeviceSetMode(QelAudioApple* apple, int32_t mode);
bool QelAudioApplePlaybackDeviceGetMode(QelAudioApple* apple, int32_t* mode);
void QelAudioAppleNotifyServerDied(QelAudioApple* apple);

// The unit's callbacks, for the tests that time them.
int32_t QelAudioAppleRenderCallback(void* context, uint32_t frames, QelAudioVoiceBufferList* list);
int32_t QelAudioAppleInputCallback(void* context, QelTime hostTime, uint32_t bus, uint32_t frames);
