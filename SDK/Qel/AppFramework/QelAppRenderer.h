#pragma once
// The application renderer: the receiving half of the application media
// framework. It owns the "Conference" window, the slabs that lay out the
// remote streams in it, the layout maker, the window groups used for full
// screen and floating share windows, the self-view preview and the audio
// mixing state. The application constructs, starts, stops and configures
// it; the local participant calls it back for decoders, received media,
// the loudest-speaker selection and remote participants and sources.
//
// Each group of fields has its own recursive mutex (named beside it); no
// operation holds two of them at once, and reference-counted records (window
// groups, the preview window, floating windows) are released after their
// mutex is left.
#include <cstdint>

#include "QelAppCpuUsage.h"
#include "QelAppRendererTypes.h"
#include "QelResourceMonitor.h"
#include "QelSlabs.h"
#include "SDK/Qel/Audio/Common/QelAudioCompress.h"
#include "SDK/Qel/Audio/Common/QelAudioVad.h"
#include "SDK/Qel/DeviceManager/QelVideoCapturer.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Signaling/QelShowParameters.h"
#include "SDK/Qel/Ui/QelWindow.h"
#include "SDK/Qel/Utils/QelLayoutMaker.h"
#include "SDK/Qel/Utils/QelMapString.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"

struct QelLocalParticipant;
struct QelAudioAES;
struct QelAudioPlaybackDevice;
struct QelAppParticipant;
struct QelAppRenderer;

// What the participant tells the renderer about the call (nothing without a
// renderer attached to it). flag: the one its call-received and
// call-answered callbacks hand over.
void QelAppRendererOnConnected_(QelLocalParticipant* participant, bool flag);
void QelAppRendererOnLeft_(QelLocalParticipant* participant);
void QelAppRendererOnJoined_(QelLocalParticipant* participant);

// Render modes.
enum
{
    QEL_APP_RENDERER_MODE_NORMAL = 0,
    QEL_APP_RENDERER_MODE_NO_STREAMS = 1, // no scene streams for the sources
    QEL_APP_RENDERER_MODE_EXTERNAL = 2,   // the application drives rendering
};

#define QEL_APP_RENDERER_MAX_PARTICIPANTS 16
#define QEL_APP_RENDERER_MAX_SLOTS 16

// The application's read-back callback: BGRA bytes, rows from the bottom up.
typedef void (*QelAppRendererGlReadCallback)(const void* buffer, uint32_t bytes, uint32_t width,
                                             uint32_t height, void* userData);

struct QelAppRendererGlReadParams
{
    uint8_t enabled;
    uint8_t noLocalWindow; // draw off screen: no window is shown
    uint32_t bufferSize;   // bytes
    void* buffer;
    QelAppRendererGlReadCallback callback;
    void* userData;
};

// kind 0: the participant limit; 1: the viewable-stream limit.
typedef void (*QelAppRendererRenderInfoCallback)(QelAppRenderer* renderer, uint32_t kind,
                                                 const QelAppRendererParticipantLimitParams* limit,
                                                 void* userData);
// A window event in the conference or a floating window.
typedef void (*QelAppRendererEventCallback)(int32_t event, const void* eventData,
                                            const QelAppRendererEventParams* params,
                                            void* userData);
typedef void (*QelAppRendererSnapResizeCallback)(void* userData);
struct QelMediaFrame;
struct QelRemoteSource;
// Every audio frame received from a remote source, before it is played
// (on the media thread that delivered it).
typedef void (*QelAppRendererAudioFrameCallback)(QelAppRenderer* renderer, QelRemoteSource* source,
                                                 QelMediaFrame* frame, void* userData);

// A group of windows (full-screen monitors, or the main window alone).
struct QelAfWindowGroup
{
    int32_t refs; // under the renderer's windowGroupMutex
    QelAppRenderer* renderer;
    uint32_t numWindows;
    QelWindow* windows;
};

struct QelAfPreviewWindow
{
    int32_t refs; // under the renderer's previewMutex
    QelAppRenderer* renderer;
    QelWindow* window;       // one of the group's windows, borrowed; NULL without one
    QelAfWindowGroup* group; // may be NULL
};

// A separate top-level window showing one shared source.
struct QelFloatingWindow
{
    QelWindow window;
    QelRemoteSource source;
    int32_t refs;
    QelAppRenderer* renderer;
};

// The renderer's record on a remote video or window-share source (the
// source's user data). Its count changes under the renderer's sourceMutex;
// its own mutex guards the fields.
struct QelAppVideo
{
    QelMutex mutex;
    uint32_t videoMode; // 0 off, 1 docked, 2 and 3 preferred lists, 4 floating
    uint8_t shown;      // selected and in the displayed-source list
    uint32_t windowIndex;
    uint32_t altWindowIndex;
    QelFloatingWindow* floatingWindow;
    QelConferenceSceneStream* mainStream;
    QelConferenceSceneStream* altStream; // drawn in the router-selected ranges of the display list
    int32_t refs;
    uint32_t frameHeight;
    uint32_t frameWidth;
    uint32_t drawnHeight;
    uint32_t drawnWidth;
    uint32_t drawnFrameRate;
    QelRemoteSource* sourceSlot; // its entry in the display list when first given a tile
    QelAllocator* allocator;
};

// The four source lists.
enum
{
    QEL_APP_RENDERER_LIST_MODE2 = 0,
    QEL_APP_RENDERER_LIST_DOCKED = 1,
    QEL_APP_RENDERER_LIST_MODE3 = 2,
    QEL_APP_RENDERER_LIST_DISPLAY = 3,
};

struct QelAppRendererImpl
{
    QelAllocator* allocator;
};

struct QelAppRendererLastShowParams
{
    uint32_t width;
    uint32_t height;
    uint32_t frameRate;
    uint32_t pixelRate;
    uint32_t bandwidth;
};

struct QelAppRenderer
{
    // Window, layout and scene.
    QelWindow conferenceWindow; // first: the renderer is the window's user object
    uint32_t layoutTiles[QEL_LAYOUT_MAX_TILES];
    uint32_t numLayoutRects;
    QelRectangle layoutRects[QEL_LAYOUT_MAX_TILES];
    QelAppRenderer2dLayoutOptions layoutOptions;
    QelLayoutMaker layoutMaker;
    int32_t clientWidth;
    int32_t clientHeight;
    uint8_t snapResizing;
    QelSlabs slabs;
    QelConferenceScene* conferenceScene;
    QelConferenceSceneParticipant* selfViewParticipant;
    QelConferenceSceneStream* previewStream; // the camera on the self view, under previewMutex
    QelString selfViewLabel;
    uint8_t selfViewTextColor[3];
    uint8_t selfViewBackgroundColor[3];
    int32_t renderMode;
    QelAppRendererGlReadParams glReadParams;
    uint8_t letterBoxScaling;
    uint8_t cpuMonitoringOff;
    uint8_t rxBandwidthMonitoringOff;
    QelAppRendererImpl* impl;

    // Slots, sources and participants.
    QelShowParameters* slotShowParams; // QEL_APP_RENDERER_MAX_SLOTS, sent to the router
    QelShowParameters* slotParams;     // the sizes the scene reports, under slotMutex
    uint8_t slotEnabled[QEL_APP_RENDERER_MAX_SLOTS];
    uint32_t numEnabledSlots;
    QelMutex slotMutex;
    QelVector_QelRemoteSource* sourceLists; // four, one allocation; under sourceMutex
    uint32_t numDockedShares;
    uint32_t altRangeBegin;
    uint32_t altRangeEnd;
    uint32_t altFrom;
    uint32_t numDisplayedSources;
    uint32_t numSelectedRequested;
    uint8_t selfViewTile;
    QelMutex sourceMutex;
    QelRemoteParticipant selectedParticipants[QEL_APP_RENDERER_MAX_PARTICIPANTS];
    uint32_t numSelectedParticipants;
    QelMutex selectedMutex;
    QelMap_QelString__QelString displayNames;
    QelMutex displayNameMutex;
    QelMutex participantDataMutex;
    QelLocalParticipant* localParticipant;
    QelAudioAES* echoSuppressor;

    // Update and bandwidth state.
    uint32_t updateMask;
    uint8_t updating;
    QelMutex updateMutex;
    uint32_t receiveBandwidth;
    uint32_t userBandwidth;
    int64_t connectTime; // and of the last resource check
    int64_t lastAverageTime;
    uint32_t audioBandwidth;
    uint8_t bandwidthAveraged;
    uint8_t showParamsInitialised;
    uint8_t haveFloatingShare;
    uint32_t showBandwidth;
    QelAppRendererLastShowParams lastShowParams[32];
    uint32_t userPixelRate;
    uint32_t cpuPixelRate;
    uint32_t bandwidthPixelRate;
    int32_t decodeLimit;
    int32_t viewableStreams;
    int32_t participantLimit;
    uint32_t maxParticipants;
    uint8_t numPreferredAuto;
    uint32_t numPreferred;
    uint32_t maxSlots;
    uint8_t preferredLayout;
    uint32_t minimumSourceBandwidth;
    uint32_t perStreamPixelRate;

    // CPU resource manager, under cpuMutex.
    uint32_t dualCoreHigh;
    uint32_t quadCoreHigh;
    uint32_t cpuScoreLimit;
    uint32_t monitorWindowSize;
    uint32_t monitorProvingWindowSize;
    uint32_t cpuUsageState; // 1 initial, 2 reducing, 3 restoring, 4 optimal
    uint32_t highCount;     // consecutive high readings before the first cut
    uint32_t waitCount;     // low readings waited before a restoring step
    uint32_t veryLowIncreases;
    // The ladder words from here on are handed to the application as they
    // stand (QelAppCpuUsageImpactInfo).
    uint32_t cpuUsageAction; // the ladder's level, 1 to 12
    uint32_t cpuReserved[2];
    uint32_t cut30; // streams capped at 30, 15 and 7 frames per second
    uint32_t cut15;
    uint32_t cut7;
    uint32_t cutRes34; // streams decoded at 3/4 and 1/2 resolution
    uint32_t cutRes12;
    uint32_t cpuCutStreams1; // streams cut on the way to 4 streams
    uint32_t encodeFpsHalved;
    uint32_t cpuCutStreams2; // and on the way to 1 stream
    uint32_t encodeRes34;
    uint32_t encodeRes12;
    uint32_t numProcessors;
    uint32_t cpuScore;
    uint32_t cpuHigh;
    uint32_t cpuLow;
    uint32_t smoothedCpuUsage;
    QelMutex cpuMutex;
    uint8_t safeMode;
    uint8_t connectedFlag;
    uint8_t interpolation;
    uint8_t highEndSystem;
    uint8_t useDefaultPixelRate;
    int32_t actualShareWidth;
    int32_t actualShareHeight;

    // Window groups and preview.
    QelAfWindowGroup* defaultWindowGroup;
    QelAfWindowGroup* mainWindowGroup;
    QelAfWindowGroup* videoWindowGroup;
    QelMutex windowGroupMutex;
    QelAppRendererSnapResizeCallback resizeCallback;
    uint8_t previewEnabled;
    uint32_t previewMode;
    uint8_t previewMonitor;
    uint32_t previewPipPosition;
    QelAfPreviewWindow* previewWindow;
    QelMutex previewMutex;
    QelYuv420Image backgroundImage;
    uint32_t backgroundScaling;
    uint8_t backgroundFlag;

    // Callbacks, set by the registration operations.
    void* participantAddedCallback;
    void* participantRemovedCallback;
    void* windowShareAddedCallback;
    void* windowShareRemovedCallback;
    QelAppRendererEventCallback eventCallback;
    void* sourceRemovedCallback;
    void* sourceAddedCallback;
    QelAppCpuUsageChangeCallback cpuUsageChangeCallback;
    QelAppRendererRenderInfoCallback renderInfoCallback;
    QelAppRendererAudioFrameCallback audioFrameCallback; // read with atomic_ref
    void* userData;

    // Audio.
    QelAudioPlaybackDevice* speakers;
    QelMutex speakerMutex;
    uint32_t playbackStreamCount;
    QelMutex audioPlayerMutex;
    QelAudioVad playbackVad;
    QelAudioCompress compressor;
    uint32_t mixState; // 0 running, 2 stopped
    QelMutex mixMutex;
    int32_t energy;
    uint8_t agcOn;
    uint32_t playbackVolume;
    int32_t lastAudioEnergy;
    uint32_t temporalPreference;
    uint8_t showParamsPending;

    QelAllocator* allocator;
};

QelAppRenderer* QelAppRendererConstruct(
    QelAppRenderer* renderer, int32_t width, int32_t height, int32_t renderMode,
    const QelAppRenderer2dLayoutOptions* layoutOptions, uint32_t maxParticipants,
    int32_t numPreferred, const QelResourceMonitor* resourceMonitor, const void* labelInfo,
    QelAppRendererRenderInfoCallback renderInfoCallback, QelAppParticipant* participant,
    const QelAppRendererGlReadParams* glReadParams, void* userData, bool showNames, bool flag,
    QelAllocator* allocator);
QelAppRenderer* QelAppRendererConstructChild(
    QelAppRenderer* renderer, QelNativeView parentView, const QelRectangle* rect, int32_t reserved,
    int32_t renderMode, const QelAppRenderer2dLayoutOptions* layoutOptions,
    uint32_t maxParticipants, int32_t numPreferred, const QelResourceMonitor* resourceMonitor,
    const void* labelInfo, QelAppRendererRenderInfoCallback renderInfoCallback,
    QelAppParticipant* participant, const QelAppRendererGlReadParams* glReadParams, void* userData,
    bool showNames, bool flag, QelAllocator* allocator);
void QelAppRendererDestruct(QelAppRenderer* renderer);

void QelAppRendererStart(QelAppRenderer* renderer);
void QelAppRendererReset(QelAppRenderer* renderer);
void QelAppRendererStop(QelAppRenderer* renderer);

// False when a participant is attached already (attach) or none is (detach).
bool QelAppRendererAttachParticipant_(QelAppRenderer* renderer, QelAppParticipant* participant);
bool QelAppRendererDetachParticipant_(QelAppRenderer* renderer);

QelAppRendererImpl* QelAppRendererCreateImpl_(QelAllocator* allocator);
void QelAppRendererImplDestroy_(QelAppRendererImpl* impl);

void QelAfWindowGroupRemoveReference(QelAfWindowGroup* group);
void QelAfPreviewWindowRemoveReference(QelAfPreviewWindow* preview);
void FixPreviewZOrder(QelAppRenderer* renderer);

// The local preview: switched on and off by the capturer's preview start and
// stop, fed with each processed camera frame.
void QelAppRendererEnablePreview(QelAppRenderer* renderer, bool enable, QelVideoCapturer* camera);
void QelAppRendererUpdatePreview(QelAppRenderer* renderer, QelVideoFrame* frame);

// A top-level window titled with the source's participant's name.
QelFloatingWindow* QelFloatingWindowConstruct(QelFloatingWindow* window,
                                              const QelRemoteSource* source, int32_t width,
                                              int32_t height, QelAppRenderer* renderer);
void QelFloatingWindowRemoveReference(QelFloatingWindow* window);
void OnFloatingWindowEvent(QelWindow* window, QelWindowEvent event, void* eventData,
                           void* floatingWindow);
void OnGizmoWindowEvent(QelWindow* window, QelWindowEvent event, void* eventData, void* renderer);

// The read-back of the scene's frames, handed on to the application.
void OnGlReadExtractedFrame(QelScene* scene, const void* buffer, uint32_t bytes, uint32_t width,
                            uint32_t height, uint32_t frameNumber, void* renderer);

// The scene's report of what it draws (stream and slot sizes).
uint32_t SetStreamParameters(QelConferenceScene* scene,
                             const QelConferenceSceneStreamChange* streamChanges,
                             uint32_t streamChangeCount,
                             const QelConferenceSceneSlotChange* slotChanges,
                             uint32_t slotChangeCount, void* renderer);
