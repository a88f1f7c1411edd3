#pragma once
// The renderer's receive side: what the local participant reports (received
// frames, the loudest-speaker selection, remote participants and sources),
// the audio players on the selected speakers with the mixed-audio callback
// and lip sync, the decode limits and per-window show parameters, and the
// layout update that ties them together.
#include <atomic>
#include <cstdint>

#include "QelAppRenderer.h"
#include "SDK/Qel/Client/QelRemoteParticipant.h"

struct QelAudioPlaybackStream;
struct QelDecoder;
struct QelLocalParticipant;
struct QelMediaFrame;
struct QelPcmFrame;

// ---------------------------------------------------------------- application callbacks
// The callbacks the application registers (stored in the renderer's slots).
typedef void (*QelAppRendererParticipantCallback)(QelAppRenderer* renderer,
                                                  QelRemoteParticipant* participant,
                                                  void* userData);
// The result is the video mode the new share starts in.
typedef uint32_t (*QelAppRendererWindowShareAddedCallback)(QelAppRenderer* renderer,
                                                           QelRemoteSource* source, void* userData);
typedef void (*QelAppRendererWindowShareRemovedCallback)(QelAppRenderer* renderer,
                                                         QelRemoteSource* source, void* userData);
typedef void (*QelAppRendererSourceCallback)(QelAppRenderer* renderer, uint32_t sourceType,
                                             QelRemoteSource* source, void* userData);

// ---------------------------------------------------------------- received media
// Every decoder the local participant creates: H.264 SVC decoders made
// while interpolation is on interpolate their frames.
void OnDecoderCreated(QelLocalParticipant* lp, QelRemoteSource* source, QelDecoder* decoder,
                      void* userData);
void OnReceivedMedia(QelLocalParticipant* lp, QelRemoteSource* source, QelMediaFrame* frame,
                     void* userData);
void OnSelectionChange(QelLocalParticipant* lp, const QelRemoteParticipant* participants,
                       const int32_t* previousPositions, const int32_t* newPositions,
                       uint32_t count, uint64_t total, void* userData);
void OnRemoteParticipantJoined(QelLocalParticipant* lp, QelRemoteParticipant* participant,
                               void* userData);
void OnRemoteParticipantLeft(QelLocalParticipant* lp, QelRemoteParticipant* participant,
                             void* userData);
void OnRemoteParticipantUpdate(QelLocalParticipant* lp, QelRemoteParticipant* participant,
                               void* userData);
void OnRemoteSourceAdded(QelLocalParticipant* lp, QelRemoteParticipant* participant,
                         QelRemoteSource* source, void* userData);
void OnRemoteSourceRemoved(QelLocalParticipant* lp, QelRemoteParticipant* participant,
                           QelRemoteSource* source, void* userData);
// Installs the callbacks above on the renderer's local participant.
void QelAppRendererInstallMediaCallbacks_(QelAppRenderer* renderer);

QelAppParticipantData* CreateQelAppParticipantData(QelAppRenderer* renderer,
                                                   const QelRemoteParticipant* participant);
// References to the records hung on participants and sources (NULL when none).
QelAppParticipantData* QelAppParticipantDataGet_(QelAppRenderer* renderer,
                                                 const QelRemoteParticipant* participant);
void QelAppParticipantDataRelease_(QelAppRenderer* renderer, QelAppParticipantData* data);
QelAppVideo* QelAppVideoConstruct(QelAppVideo* video, QelAllocator* allocator);
QelAppVideo* QelAppVideoGet_(QelAppRenderer* renderer, const QelRemoteSource* source);
void QelAppVideoRelease_(QelAppRenderer* renderer, QelAppVideo* video);
// Whether the source belongs to a call: requests for its media go through
// the call's local participant, and a source of no call has nobody to ask.
bool QelAppRendererSourceInCall_(const QelRemoteSource* source);
// The smoothed energy meter: quick to rise, at most 1 dB down per step.
int32_t QelAppRendererSmoothEnergy_(int32_t energy, int32_t sample);

// ---------------------------------------------------------------- audio playback
struct QelAppAudioPlayer
{
    int32_t refs; // under audioPlayerMutex
    QelRemoteSource source;
    QelAudioPlaybackStream* stream;
    QelAudioPlaybackDevice* device; // the speakers `stream` was opened on
    QelLocalParticipant* owner;
    QelAllocator* allocator;
};

bool QelAppRendererSetSpeakers(QelAppRenderer* renderer, QelAudioPlaybackDevice* device,
                               bool deviceGone, uint32_t mode);
QelAudioPlaybackDevice* QelAppRendererGetSpeakers_(QelAppRenderer* renderer);
void StartAudioPlaybackDevice(QelAppRenderer* renderer, QelAudioPlaybackDevice* device);
void StopAudioPlaybackDevice(QelAppRenderer* renderer, QelAudioPlaybackDevice* device, bool wait,
                             bool deviceGone);
QelAppAudioPlayer* QelAppAudioPlayerCreate(QelAppRenderer* renderer, const QelRemoteSource* source,
                                           QelLocalParticipant* owner);
void AddAudioPlayerToRemoteSource(QelAppRenderer* renderer, QelRemoteSource* source,
                                  QelLocalParticipant* owner,
                                  const QelRemoteParticipant* participant);
void RemoveAudioPlayerFromRemoteSource(QelAppRenderer* renderer, QelRemoteSource* source,
                                       QelAudioPlaybackDevice* device);
// A reference to the source's player (NULL when none), and its release.
QelAppAudioPlayer* QelAppAudioPlayerGet_(QelAppRenderer* renderer, const QelRemoteSource* source);
void ReleaseAudioPlayerSourceData(QelAppRenderer* renderer, QelAppAudioPlayer* player);
void IncrementAudioPlaybackDeviceStreamCount(QelAppRenderer* renderer);
uint32_t GetAudioPlaybackDeviceStreamCount(QelAppRenderer* renderer);
void MixedDataCallback(QelAudioPlaybackDevice* device, QelPcmFrame* mixedFrame, void* renderer);
bool SynchronizeAudioVideo(QelAppRenderer* renderer, const QelRemoteSource* source,
                           bool rateLimited);
// The video delay window (ms) for a mean audio jitter-buffer delay (ms).
void QelAppRendererLipSyncWindow_(int64_t audioDelayMs, int64_t* minimumMs, int64_t* maximumMs);

// ---------------------------------------------------------------- decode limits
void QelAppRendererSetMaxParticipants(QelAppRenderer* renderer, uint32_t n);
void QelAppRendererResetReceiveBandwidth(QelAppRenderer* renderer, uint32_t bps);
void QelAppRendererSetMaxDecodeRate(QelAppRenderer* renderer, uint32_t rate);
void QelAppRendererUpdateResources_(QelAppRenderer* renderer, const QelResourceMonitor* monitor);
void QelAppRendererSetDecodeRate_(QelAppRenderer* renderer, uint32_t rate);
void QelAppRendererRecalculateCpuPixelRatePerStream(QelAppRenderer* renderer,
                                                    uint32_t encodePixelRate, bool limitedBandwidth,
                                                    bool screenShare, bool appShare);
void QelAppRendererSetHighEndSystem_(QelAppRenderer* renderer, bool flag);
void QelAppRendererSetUseDefaultPixelRate_(QelAppRenderer* renderer, bool flag);
void QelAppRendererSetMinimumRemoteSourceBw(QelAppRenderer* renderer, uint32_t bps);
void QelAppRendererRefreshDecodeStreams(QelAppRenderer* renderer);
bool QelAppRendererOnReceiveBandwidthChange(QelAppRenderer* renderer, uint32_t force);
bool QelAppRendererUpdateDecodeLimits(QelAppRenderer* renderer, bool force);
bool QelAppRendererUpdateDecodeLimitsAndApply(QelAppRenderer* renderer, bool onlyIfCountChanged,
                                              bool force);
bool QelAppRendererUpdateDecodeStreamCount(QelAppRenderer* renderer, uint32_t limit,
                                           uint32_t actualRate, uint32_t conservativeRate,
                                           uint32_t reason, const char* reasonText, bool force);
void QelAppRendererUpdateParticipantLimit(QelAppRenderer* renderer);
void SetSelectedParticipantListSize(QelAppRenderer* renderer);
void QelAppRendererRecalculateMaxTiles(QelAppRenderer* renderer);
void QelAppRendererReportDecodeLimit(QelAppRenderer* renderer);
void QelAppRendererAllocateResourceToVideoWindows(QelAppRenderer* renderer);
void QelAppRendererCalcPixelRate(QelAppRenderer* renderer);
void QelAppRendererCalcBandwidthForEachWindow(QelAppRenderer* renderer);
// The streams of the alternate display range while the video area is
// active (full screen, or a main window with an area), else 0.
uint32_t QelAppRendererActiveWindowCount_(QelAppRenderer* renderer);

// ---------------------------------------------------------------- layout update
enum
{
    QEL_APP_RENDERER_UPDATE_SOURCES = 1,
    QEL_APP_RENDERER_UPDATE_SNAP = 2,
    QEL_APP_RENDERER_UPDATE_LAYOUT = 4,
    QEL_APP_RENDERER_UPDATE_WINDOWS = 8,
    QEL_APP_RENDERER_UPDATE_SHOW = 16,
    QEL_APP_RENDERER_UPDATE_ALL = 0xffffffffu,
};
void QelAppRendererUpdate(QelAppRenderer* renderer, uint32_t reasons);
bool QelAppRendererCalcNumPreferred(QelAppRenderer* renderer);
void QelAppRendererSetNumPreferredParticipants(QelAppRenderer* renderer, int32_t n);
void QelAppRendererSetVideoWindowPosition(QelAppRenderer* renderer, const QelRectangle* rectangle);
void QelAppRendererSnapResize(QelAppRenderer* renderer, uint32_t* width, uint32_t* height,
                              uint32_t windowWidth, uint32_t windowHeight, uint32_t minWidth,
                              uint32_t minHeight, uint32_t maxWidth, uint32_t maxHeight,
                              uint32_t mode);
QelFloatingWindow* QelAppRendererSetVideoMode(QelAppRenderer* renderer, QelRemoteSource* source,
                                              uint32_t mode);
uint32_t QelAppRendererGetVideoMode(QelAppRenderer* renderer, const QelRemoteSource* source);
void QelAppRendererGetWindowShareList(QelAppRenderer* renderer, QelVector_QelRemoteSource* list);
void QelAppRendererGetSelectedParticipantList_(QelAppRenderer* renderer,
                                               QelVector_QelRemoteParticipant* list);
bool QelAppRendererHaveContentsShare(QelAppRenderer* renderer);
bool QelAppRendererHaveFloatingContentsShare(QelAppRenderer* renderer);
void AddSourceToList(QelAppRenderer* renderer, const QelRemoteSource* source, uint32_t list);
void RemoveSourceFromList(QelAppRenderer* renderer, const QelRemoteSource* source, uint32_t list);
void ReleaseFloatingWindow(QelFloatingWindow* window, QelAppVideo* video);
// Tiles per screen when n tiles are spread over s screens (full screen).
void QelAppRendererDistributeTiles_(uint32_t n, uint32_t s, uint32_t numPreferred, bool equalSize,
                                    uint32_t* tiles, uint32_t* preferred);

// The user's receive limits: set by the application's requests on their
// threads, read by the scene's and the updates' threads.
inline uint32_t QelAppRendererUserBandwidth_(QelAppRenderer* r)
{
    return std::atomic_ref<uint32_t>(r->userBandwidth).load(std::memory_order_relaxed);
}
inline uint32_t QelAppRendererUserPixelRate_(QelAppRenderer* r)
{
    return std::atomic_ref<uint32_t>(r->userPixelRate).load(std::memory_order_relaxed);
}
inline void QelAppRendererSetUserBandwidth_(QelAppRenderer* r, uint32_t bps)
{
    std::atomic_ref<uint32_t>(r->userBandwidth).store(bps, std::memory_order_relaxed);
}
inline void QelAppRendererSetUserPixelRate_(QelAppRenderer* r, uint32_t rate)
{
    std::atomic_ref<uint32_t>(r->userPixelRate).store(rate, std::memory_order_relaxed);
}
// The rendering mode: changed by the application's requests on their
// threads, read by the updates.
inline int32_t QelAppRendererRenderMode_(QelAppRenderer* r)
{
    return std::atomic_ref<int32_t>(r->renderMode).load(std::memory_order_relaxed);
}
