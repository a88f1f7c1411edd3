#pragma once
// The local-media side of the application framework: the chosen camera and
// microphone, the screen and window capturers, the microphone processing
// chain and the audio encode thread, each turned into a local source of the
// application participant's local participant. The application builds one
// capturer per media object (embedded, constructed in place), chooses
// devices, starts and stops sending and adjusts limits.
//
// Locks: state lock guards the states and pointers; the video lock is taken
// before it when video stops, the camera lock before it for a camera change,
// and the microphone lock after it. The microphone chain runs on the
// microphone's delivery thread and reads the states without a lock.
#include <atomic>
#include <cstdint>

#include "QelAppParticipant.h"
#include "QelAudioNoiseAttenuator.h"
#include "QelResourceMonitor.h"
#include "SDK/Qel/Audio/Common/QelAudioAES.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Audio/Common/QelAudioNS.h"
#include "SDK/Qel/Audio/Common/QelAudioOldAgc.h"
#include "SDK/Qel/Audio/Common/QelAudioVad.h"
#include "SDK/Qel/Audio/Common/QelToneGenerator.h"
#include "SDK/Qel/Client/QelLocalSource.h"
#include "SDK/Qel/DeviceManager/QelAudioCapturer.h"
#include "SDK/Qel/DeviceManager/QelDesktopCapturer.h"
#include "SDK/Qel/DeviceManager/QelVideoCapturer.h"
#include "SDK/Qel/DeviceManager/QelWindowCapturer.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelQueue.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/RateShaper/QelRateTracker.h"
#include "SDK/Qel/Video/Common/QelDeinterlacer.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/QelH264EncCfg.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/QelPace.h"

struct QelAppCapturer;
struct QelAppRenderer;
struct QelEncoder;

// Capture-info kinds.
typedef uint32_t QelAppCapturerInfo;
enum
{
    QEL_APP_CAPTURER_INFO_VIDEO_CAPTURE = 0, // QelAppCapturerVideoCaptureChangeParams
    QEL_APP_CAPTURER_INFO_VIDEO_ENCODE = 1,  // QelAppCapturerVideoEncodeChangeParams
    QEL_APP_CAPTURER_INFO_WINDOW_GONE = 2,   // no record
};

typedef void (*QelAppCapturerInfoCallback)(QelAppCapturer* capturer, QelAppCapturerInfo kind,
                                           const void* record, void* userData);
// Called once an encoder of the capturer is configured; isApplication is
// set for screen and window shares.
typedef void (*QelAppCapturerEncoderConfigCallback)(QelAppCapturer* capturer, QelEncoder* encoder,
                                                    bool isApplication, void* userData);
typedef bool (*QelAppCapturerMjpegCallback)(const uint8_t* data, uint32_t size, uint8_t* planes[3],
                                            uint32_t pitches[3], uint32_t width, uint32_t height,
                                            void* userData);

struct QelAppCapturerVideoCaptureChangeParams
{
    uint32_t captureWidth;
    uint32_t captureHeight;
    uint32_t captureRate;
    uint32_t format;
};

struct QelAppCapturerVideoEncodeChangeParams
{
    uint32_t encodeWidth;
    uint32_t encodeHeight;
    uint32_t encodeRate;
    uint32_t upsampleFactor;
    uint32_t downsampleFactor;
    uint32_t numberOfSpatialLayers;
    uint8_t cpuHalved;
    uint8_t bandwidthHalved;
};

struct QelAppCapturerStats
{
    uint32_t sendBitRate;
    uint32_t captureFrameRate;
    uint32_t encodeFrameRate;
    uint32_t sendFrameRate;
    uint32_t iFramesSent;
};

// One camera or external video source, the camera's user data.
struct QelVideoCapturerInfo
{
    QelAppCapturer* capturer;
    QelLocalSource localSource;
    uint8_t localSourceValid;
    QelEncoder* encoder;
    QelVideoCapturerCapability capability;
    uint8_t capabilityValid;
    uint8_t pixelAspectChecked;
    uint32_t captureWidth;
    uint32_t captureHeight;
    uint32_t cameraFrameRate;
    uint32_t format;
    uint32_t cropWidth; // the encode size before downsampling
    uint32_t cropHeight;
    uint32_t captureRate;
    uint32_t cpuRate;
    uint32_t encodeRate;
    uint32_t configuredEncodeRate; // 1 until the encoder is configured
    uint8_t cpuHalved;
    uint8_t bandwidthHalved;
    uint32_t frameDivider;
    uint32_t secondFrameDivider;
    uint8_t dividerChanged;
    uint32_t previewDivider;
    uint32_t frameCounter;
    QelRateTracker captureRateTracker; // 1-second window
    QelDeinterlacer deinterlacer;
    QelYuv420Image lastImage;
    uint8_t freeze;
    // External video only, under the state lock: frames being pushed, and
    // set once a stop has let the record go (the last push frees it).
    uint32_t pushes;
    uint8_t retired;
};

// One microphone or external audio source, the microphone's user data.
struct QelAppCapturerAudioSource
{
    QelAppCapturer* capturer;
    QelLocalSource localSource;
    uint8_t localSourceValid;
    uint32_t sampleRate;
    uint32_t channels; // 1 when created
    uint32_t bitsPerSample;
    uint32_t packetInterval; // ms
    uint32_t pushes;         // external audio frames being pushed, under the state lock
};

// One running screen or window share: the user data of the desktop or
// window capturer and of its local source.
struct QelAppCapturerShareInfo
{
    QelAppCapturer* capturer;
    QelLocalSource localSource; // application type
    QelEncoder* encoder;
    uint32_t lastWidth; // of the last frame, 0 at start
    uint32_t lastHeight;
};

// The "AudioEncoderThread" and its queue of processed packets.
struct QelAudioEncodeThreadInfo
{
    QelAllocator* allocator;
    QelThread thread;
    QelQueue queue; // QelAudioEncodeEvent*, at most 10
    QelLocalSource localSource;
};

#define QEL_AUDIO_ENCODE_EVENT_FRAME 1
#define QEL_AUDIO_ENCODE_QUEUE_LENGTH 10

struct QelAudioEncodeEvent
{
    uint32_t type;
    uint8_t frameValid;
    QelAudioFrame frame;
};

struct QelAppCapturer
{
    QelMutex stateLock; // recursive
    QelMutex videoLock; // recursive
    QelWindowCapturer windowCapturer;
    QelDesktopCapturer desktopCapturer;
    uint32_t aspectWidth;
    uint32_t aspectHeight;
    uint32_t maxPixelRate; // pixels per second
    uint32_t cpuPixelRate; // all ones without a resource monitor
    uint8_t cpuVideoLimitEnabled;
    uint8_t bwVideoLimitEnabled;
    uint8_t lowRateHdMode;
    uint32_t userMaxSendBitRate; // all ones: no cap
    uint8_t autoMaxSendBitRate;
    uint32_t userMaxEncodeRate;
    uint32_t maxPreviewRate;
    uint32_t minCaptureRate;
    int64_t showTime;
    uint32_t userDownsampling[2]; // numerator, denominator
    uint32_t bandwidthDownsampling[2];
    uint32_t effectiveDownsampling[2];
    uint32_t baseLayerBandwidthLimit;
    uint32_t averageVideoSendBandwidth;
    uint32_t encoderThreadBudget;
    QelAppCapturerInfoCallback infoCallback;
    QelAppCapturerEncoderConfigCallback encoderConfigCallback;
    QelAppCapturerMjpegCallback mjpegCallback;
    QelVideoCapturer* camera;
    QelMutex cameraLock;  // recursive
    int32_t videoState;   // 0 stopped, 1 starting, 2 sending, 3 stopping
    int32_t previewState; // 0 stopped, 1 starting, 2 running, 3 stopping
    uint8_t cameraSwitching;
    uint8_t deinterlace;
    QelAppRenderer* previewRenderer;
    QelMutex microphoneLock; // recursive
    QelAudioCapturer* microphone;
    std::atomic<int32_t> audioState;      // 0 stopped, 1 starting, 2 running, 3 stopping
    std::atomic<int32_t> audioShareState; // 0 not, 1 sharing, 2 shared, 3 unsharing
    std::atomic<uint8_t> muted;
    int32_t windowShareState;
    int32_t screenShareState;
    uint8_t applicationShareActive;
    QelResourceMonitor* resourceMonitor;
    QelAppParticipantHandle participant;
    QelLocalParticipant* localParticipant;
    QelToneGenerator toneGenerator;
    QelAudioAES* echoSuppressor; // the participant's, while attached
    QelAudioVad* voiceDetector;
    QelAudioOldAgc* gainControl;
    QelAudioNS* noiseSuppressor;
    QelAudioNoiseAttenuator* noiseAttenuator;
    std::atomic<int32_t> energy; // smoothed, dB
    void* callbackUserData;
    QelAllocator* allocator;
    std::atomic<uint8_t> maxAudioEnergy;
    uint8_t operatingModeGiven;
    QelOperatingMode operatingMode;
    uint32_t pacePixelRateThreshLevel;
    uint32_t encoderFrameRatePreference;
    uint32_t orientation;
    uint32_t lastEncodedFrameStats[4]; // the fourth is the temporal mode
    uint32_t spatialLayersEncoded;
    uint32_t downsamplingModes;
    QelVideoCapturerInfo* externalVideo;
    QelAppCapturerAudioSource* externalAudio;
    int64_t externalAudioTime;
    QelAudioEncodeThreadInfo* audioEncodeThread;
    uint32_t desktopShareRate;
    uint32_t windowShareRate;
    uint32_t cpuEncodeRateState; // 1 full rate, 2 halved
    uint32_t cpuFrameRateLevel;
    uint32_t cpuFrameRateLevel2;
    uint32_t cpuDownsampling[2];
    // Held while a processed packet is handed to the encode thread and while
    // the thread record is taken away, so that a packet still in the chain
    // when audio stops never reaches a freed queue.
    QelMutex handOffLock;
    // Set by an audio start while audio runs; the chain resets the noise
    // attenuator (which only its thread touches) before the next packet.
    std::atomic<uint8_t> attenuatorResetPending;
};

// Downsampling-mode bits.
#define QEL_APP_CAPTURER_DOWNSAMPLING_BW_UPLINK 0x02u
#define QEL_APP_CAPTURER_DOWNSAMPLING_BW_HALVED 0x08u
#define QEL_APP_CAPTURER_DOWNSAMPLING_BW_PACE_MINIMUM 0x10u
#define QEL_APP_CAPTURER_DOWNSAMPLING_USER 0x20u

QelAppCapturer* QelAppCapturerConstruct(
    QelAppCapturer* capturer, uint32_t aspectWidth, uint32_t aspectHeight, uint32_t maxPixelRate,
    const QelOperatingMode* operatingMode, uint8_t operatingModeFlag,
    QelResourceMonitor* resourceMonitor, QelAppCapturerInfoCallback infoCallback,
    QelAppParticipantHandle participant, void* callbackUserData, QelAllocator* allocator);
void QelAppCapturerDestruct(QelAppCapturer* capturer);
bool QelAppCapturerAttachParticipant_(QelAppCapturer* capturer,
                                      QelAppParticipantHandle participant);
bool QelAppCapturerDetachParticipant_(QelAppCapturer* capturer);

void QelAppCapturerSetMinCaptureRate_(QelAppCapturer* capturer, uint32_t rate);
void QelAppCapturerEnableCpuVideoLimit_(QelAppCapturer* capturer, bool flag);
void QelAppCapturerEnableBwVideoLimit_(QelAppCapturer* capturer, bool flag);
void QelAppCapturerEnableDeinterlace_(QelAppCapturer* capturer, bool flag);
void QelAppCapturerSetOrientation_(QelAppCapturer* capturer, uint32_t orientation);
void QelAppCapturerSetPacePixelRateThreshLevel(QelAppCapturer* capturer, uint32_t level);
void QelAppCapturerSeteEncoderFrameRatePreference(QelAppCapturer* capturer, uint32_t preference);
void QelAppCapturerRegisterEncoderConfigCallback_(QelAppCapturer* capturer,
                                                  QelAppCapturerEncoderConfigCallback callback);
void QelAppCapturerRegisterMjpegCallback_(QelAppCapturer* capturer,
                                          QelAppCapturerMjpegCallback callback);
void QelAppCapturerSetEncoderBaseBaseLayerBwLimit(QelAppCapturer* capturer, uint32_t bitsPerSecond);
void QelAppCapturerUpdateResources_(QelAppCapturer* capturer);
void QelAppCapturerSetDownsampling_(QelAppCapturer* capturer, uint32_t numerator,
                                    uint32_t denominator);
uint32_t QelAppCapturerDownsamplingModes_(QelAppCapturer* capturer);
void QelAppCapturerEnableFreezeImage_(QelAppCapturer* capturer, bool flag);
void QelAppCapturerGetVideoEncodeChangeParams(QelAppCapturer* capturer,
                                              QelAppCapturerVideoEncodeChangeParams* record);
bool QelAppCapturerGetVideoStats_(QelAppCapturer* capturer, QelAppCapturerStats* stats);
void QelAppCapturerGetEncoderStats_(QelEncoder* encoder, QelAppCapturerStats* stats);
uint32_t QelAppCapturerGetNumVideoTemporalLayersEncoded(QelAppCapturer* capturer);
uint32_t QelAppCapturerGetNumVideoSpatialLayersEncoded(QelAppCapturer* capturer);
// The capture (kind 0) and encode (kind 1) reports of the current video
// source, when there is one and a capture-info callback.
void ReportVideoParams(QelAppCapturer* capturer, QelAppCapturerInfo kind);

uint32_t
QelAppCapturerVideoCaptureChangeParamsGetWidth(const QelAppCapturerVideoCaptureChangeParams* p);
uint32_t
QelAppCapturerVideoCaptureChangeParamsGetHeight(const QelAppCapturerVideoCaptureChangeParams* p);
uint32_t
QelAppCapturerVideoCaptureChangeParamsGetFrameRate(const QelAppCapturerVideoCaptureChangeParams* p);
uint32_t
QelAppCapturerVideoCaptureChangeParamsGetFormat(const QelAppCapturerVideoCaptureChangeParams* p);
uint32_t
QelAppCapturerVideoEncodeChangeParamsGetWidth(const QelAppCapturerVideoEncodeChangeParams* p);
uint32_t
QelAppCapturerVideoEncodeChangeParamsGetHeight(const QelAppCapturerVideoEncodeChangeParams* p);
uint32_t
QelAppCapturerVideoEncodeChangeParamsGetFrameRate(const QelAppCapturerVideoEncodeChangeParams* p);
uint32_t QelAppCapturerVideoEncodeChangeParamsGetUpsampleFactor(
    const QelAppCapturerVideoEncodeChangeParams* p);
uint32_t QelAppCapturerVideoEncodeChangeParamsGetDownsampleFactor(
    const QelAppCapturerVideoEncodeChangeParams* p);
uint32_t
QelAppCapturerVideoEncodeChangeParamsGetNumSLayers(const QelAppCapturerVideoEncodeChangeParams* p);
QelAppCapturerStats* QelAppCapturerStatsConstruct(QelAppCapturerStats* stats);
QelAppCapturerStats* QelAppCapturerStatsConstructCopy(QelAppCapturerStats* stats,
                                                      const QelAppCapturerStats* other);
void QelAppCapturerStatsDestruct(QelAppCapturerStats* stats);
QelAppCapturerStats* QelAppCapturerStatsAssign(QelAppCapturerStats* stats,
                                               const QelAppCapturerStats* other);
uint32_t QelAppCapturerStatsGetSendBitRate(const QelAppCapturerStats* stats);
uint32_t QelAppCapturerStatsGetCaptureFrameRate(const QelAppCapturerStats* stats);
uint32_t QelAppCapturerStatsGetEncodeFrameRate(const QelAppCapturerStats* stats);
uint32_t QelAppCapturerStatsGetSendFrameRate(const QelAppCapturerStats* stats);
uint32_t QelAppCapturerStatsGetIFramesSent(const QelAppCapturerStats* stats);

// ---------------------------------------------------------------- camera
// Chooses the camera's best mode within the CPU budget (the given modes, or
// the camera's own when the list is NULL or empty; with strict set, modes
// the budget cannot capture at full rate are skipped) and makes it the
// current camera, restarting video and preview as they ran. NULL removes the
// camera. True also when the camera is the current one already.
bool QelAppCapturerSetCamera(QelAppCapturer* capturer, QelVideoCapturer* camera,
                             const QelVector_QelVideoCapturerCapability* capabilities, bool strict);
QelVideoCapturer* QelAppCapturerGetCamera_(QelAppCapturer* capturer);
bool QelAppCapturerStartVideo(QelAppCapturer* capturer);
void QelAppCapturerStopVideo(QelAppCapturer* capturer);
bool QelAppCapturerStartPreview(QelAppCapturer* capturer, QelAppRenderer* renderer);
void QelAppCapturerStopPreview(QelAppCapturer* capturer);
// All ones: no cap of the user's.
void QelAppCapturerSetMaxVideoSendBitRate_(QelAppCapturer* capturer, uint32_t bitsPerSecond);
void QelAppCapturerSetAutoMaxVideoSendBitRate_(QelAppCapturer* capturer, bool flag);
// 0 is taken as 1.
void QelAppCapturerSetMaxEncodeRate_(QelAppCapturer* capturer, uint32_t framesPerSecond);
void QelAppCapturerSetMaxPreviewRate_(QelAppCapturer* capturer, uint32_t framesPerSecond);
// The send bit-rate cap for a crop size and the user's maximum.
uint32_t QelAppCapturerSendBitRateCap_(uint32_t cropWidth, uint32_t cropHeight,
                                       uint32_t userMaximum);

// The camera's frame callback (user data: the source record): thins to the
// encode rate, crops, scales and rotates into I420, sends and previews.
void ProcessVideoSampleWithScaleAndRotate(QelVideoCapturer* camera, QelVideoFrame* frame,
                                          void* info);
void QelAppCapturerUpdateVideoCropInfo(QelVideoCapturerInfo* info, uint32_t cropWidth,
                                       uint32_t cropHeight);
// Once per delivered frame: the frame count, the bandwidth sample and, about
// every two seconds, the frame divider from the measured capture rate.
void RateShape(QelVideoCapturerInfo* info);

// ---------------------------------------------------------------- encoder
// kind 0: the camera or external video source (pixel count: the crop area);
// kind 2: a screen or window share (pixel count 0).
void ConfigureVideoEncoder(QelAppCapturer* capturer, QelEncoder* encoder, uint32_t kind,
                           uint32_t pixelCount);
// The pace callback (user data: the capturer); runs on the encoder thread.
void OnPaceInfo(void* capturer, QelPaceEncoderConfig* config);
// Actions 1 halve the encode rate, 2 resolution 3/4, 3 resolution 1/2, 4 full
// rate, 5 full resolution, 6 resolution 3/4 (from 1/2); true when the
// application must know about the change.
bool QelAppCapturerSetCpuChangeEncodeRecommendation(QelAppCapturer* capturer, uint32_t action);
void QelAppCapturerUpdateEncoderParamaters(QelAppCapturer* capturer);
// Recomputes the effective downsampling from the bandwidth and CPU pairs.
void SetDownsamplingLevel(QelAppCapturer* capturer);

// ---------------------------------------------------------------- microphone
bool QelAppCapturerSetMic(QelAppCapturer* capturer, QelAudioCapturer* microphone, bool keepRunning);
QelAudioCapturer* QelAppCapturerGetMic_(QelAppCapturer* capturer);
bool QelAppCapturerStartAudio(QelAppCapturer* capturer);
// Runs the microphone through the chain without sending (level metering).
bool QelAppCapturerStartAudioForTest(QelAppCapturer* capturer);
void QelAppCapturerStopAudio(QelAppCapturer* capturer, bool keepMicrophoneRunning);
bool QelAppCapturerShareAudio_(QelAppCapturer* capturer);
bool QelAppCapturerUnshareAudio_(QelAppCapturer* capturer);
bool QelAppCapturerMuteMicrophone(QelAppCapturer* capturer);
bool QelAppCapturerUnmuteMicrophone(QelAppCapturer* capturer);
bool QelAppCapturerSetMaxAudioEnergy_(QelAppCapturer* capturer, bool flag);
int32_t QelAppCapturerGetEnergy(QelAppCapturer* capturer);
void QelAppCapturerPlayTone(QelAppCapturer* capturer, char key, uint32_t durationMs);
void QelAppCapturerStartTone(QelAppCapturer* capturer, char key);
void QelAppCapturerStopTone(QelAppCapturer* capturer);
bool QelAppGetMicrophoneMasterVolume(QelAudioCapturer* microphone, int32_t* volume);
bool QelAppSetMicrophoneMasterVolume(QelAudioCapturer* microphone, int32_t volume);

// ---------------------------------------------------------------- shares
// The screen share source is named "Desktop", a window share's takes the
// given name; both deliver at the share rates set below (frames per second,
// 1 to 30, applied at the next start).
bool QelAppCapturerStartScreenShare(QelAppCapturer* capturer, QelScreen* screen);
void QelAppCapturerStopScreenShare(QelAppCapturer* capturer);
bool QelAppCapturerStartWindowShare(QelAppCapturer* capturer,
                                    const QelWindowCapturerWindowId* window, const char* name);
void QelAppCapturerStopWindowShare(QelAppCapturer* capturer);
void QelAppCapturerSetWindowShareFps(QelAppCapturer* capturer, uint32_t rate);
void QelAppCapturerSetDesktopShareFps(QelAppCapturer* capturer, uint32_t rate);
// The running window share's send bit rate and encoder statistics; false
// when no window share runs.
bool QelAppCapturerGetWindowShareStats_(QelAppCapturer* capturer, QelAppCapturerStats* stats);
// The devices' frame and window-event callbacks (user data: the share
// record), on the devices' capture threads.
void OnDesktopCapturerSample(QelDesktopCapturer* device, QelVideoFrame* frame, void* share);
void OnWindowCapturerSample(QelWindowCapturer* device, QelVideoFrame* frame, void* share);
void OnWindowCapturerWindowEvent(QelWindowCapturer* device, int32_t event, int32_t a, int32_t b,
                                 void* share);
// The share source's bit-rate ceiling for a frame size.
uint32_t QelAppCapturerShareBitRate_(uint32_t width, uint32_t height);

// ---------------------------------------------------------------- external video
// "Application-External-Video" in place of the camera: frames of the format
// and size pushed by the application at up to the frame rate (0 is
// refused). True also while a previous start is starting or sending.
bool QelAppCapturerStartExternalVideo_(QelAppCapturer* capturer, uint32_t format, uint32_t width,
                                       uint32_t height, uint32_t frameRate);
// False unless external video is sending.
bool QelAppCapturerSendExternalVideo_(QelAppCapturer* capturer, QelVideoFrame* frame);
bool QelAppCapturerStopExternalVideo_(QelAppCapturer* capturer);

// ---------------------------------------------------------------- external audio
// "Application-External-Audio" in place of the microphone: mono PCM frames
// pushed by the application, one packet interval (ms) each, through the
// microphone chain with the echo suppressor, gain control and noise
// suppressor off. False without a participant; true while a previous start
// is still under way.
bool QelAppCapturerStartExternalAudio_(QelAppCapturer* capturer, uint32_t sampleRate,
                                       uint32_t bitsPerSample, uint32_t packetInterval);
// False unless external audio runs.
bool QelAppCapturerSendExternalAudio_(QelAppCapturer* capturer, const QelPcmFrame* frame);
bool QelAppCapturerStopExternalAudio_(QelAppCapturer* capturer);

bool QelAudioEncodeThreadStart(QelAppCapturer* capturer, QelLocalSource* localSource);
void QelAudioEncodeThreadStop(QelAppCapturer* capturer);
void* QelAudioEncoderThreadEntry(QelThread* thread, void* userData);
// The microphone chain: the microphone's packet callback (user data: the
// audio source record), called directly for external audio.
void ProcessAudioSample(QelAudioCapturer* microphone, QelAudioFrame* frame, void* audioSource);
// The audio part of the local participant's encoder-created notification.
void QelAppCapturerAudioEncoderCreated_(QelAppCapturer* capturer, QelAppCapturerAudioSource* source,
                                        QelEncoder* encoder);
