#pragma once
// The renderer's remaining operations for the application and the capturer:
// the self-view preview's mode, full screen through window groups, the
// background picture, display names, safe mode, per-source receive
// statistics, the callback registrations and the small settings.
#include <cstdint>

#include "QelAppRenderer.h"
#include "QelAppRendererMedia.h"
#include "SDK/Qel/Utils/QelUri.h"

// ---------------------------------------------------------------- preview
// Modes: 0 in a window of the main window group, 1 picture in picture in
// the slabs, 2 a tile of the layout, 3 without a window.
void QelAppRendererSetPreviewMode(QelAppRenderer* renderer, uint32_t mode);
// Which window of the group shows the preview: 0 the last, other the first.
void QelAppRendererSetPreviewMonitor(QelAppRenderer* renderer, bool flag);
void QelAppRendererSetPreviewPipPosition(QelAppRenderer* renderer, uint32_t corner);

// ---------------------------------------------------------------- full screen
// numMonitors 0: every monitor; monitors NULL: monitors 0 to numMonitors - 1.
void QelAppRendererEnableFullScreen(QelAppRenderer* renderer, uint32_t numMonitors,
                                    const int32_t* monitors);
void QelAppRendererDisableFullScreen(QelAppRenderer* renderer);
// Consumes the caller's reference to group.
void QelAppRendererChangeWindowGroup(QelAppRenderer* renderer, QelAfWindowGroup* group);
void OnFullScreenWindowEvent(QelWindow* window, QelWindowEvent event, void* eventData, void* group);

// ---------------------------------------------------------------- background
// Scalings: 0 fit, 1 fill, 2 centre, 3 tile.
void QelAppRendererSetBackgroundImage(QelAppRenderer* renderer, const QelYuv420Image* image,
                                      uint32_t scaling);
void SetBackgroundScaling(QelWindow* window, uint32_t scaling);
void QelAppRendererDrawBackground(QelAppRenderer* renderer, QelWindow* window);
void QelAppRendererSetBackgroundColor(QelAppRenderer* renderer, uint8_t red, uint8_t green,
                                      uint8_t blue);

// ---------------------------------------------------------------- display names
// Participants that join later show name in place of their own.
bool QelAppRendererSetParticipantDisplayName(QelAppRenderer* renderer, const QelUri* uri,
                                             const char* name);
// False when the URI had no display name.
bool QelAppRendererResetParticipantDisplayName(QelAppRenderer* renderer, const QelUri* uri);

// ---------------------------------------------------------------- other operations
void QelAppRendererEnableSafeMode_(QelAppRenderer* renderer, bool flag);

struct QelAppSourceStats
{
    uint32_t bytesReceived; // low 32 bits of the session's count
    uint32_t receivedFrameRate;
};
QelAppSourceStats* QelAppSourceStatsConstruct(QelAppSourceStats* stats);
QelAppSourceStats* QelAppSourceStatsConstructCopy(QelAppSourceStats* stats,
                                                  const QelAppSourceStats* other);
QelAppSourceStats* QelAppSourceStatsAssign(QelAppSourceStats* stats,
                                           const QelAppSourceStats* other);
void QelAppSourceStatsDestruct(QelAppSourceStats* stats);
uint32_t QelAppSourceStatsGetBytesReceived(const QelAppSourceStats* stats);
uint32_t QelAppSourceStatsGetReceivedFrameRate(const QelAppSourceStats* stats);
bool QelAppRendererGetSourceStats_(QelAppRenderer* renderer, const QelRemoteSource* source,
                                   QelAppSourceStats* stats);

// ---------------------------------------------------------------- callback registrations
// Each callback receives the renderer's user data as its last argument.
void QelAppRendererRegisterSnapResizeCallback(QelAppRenderer* renderer,
                                              QelAppRendererSnapResizeCallback callback);
void QelAppRendererRegisterParticipantAddedCallback(QelAppRenderer* renderer,
                                                    QelAppRendererParticipantCallback callback);
void QelAppRendererRegisterParticipantRemovedCallback(QelAppRenderer* renderer,
                                                      QelAppRendererParticipantCallback callback);
void QelAppRendererRegisterWindowShareAddedCallback(
    QelAppRenderer* renderer, QelAppRendererWindowShareAddedCallback callback);
void QelAppRendererRegisterWindowShareRemovedCallback(
    QelAppRenderer* renderer, QelAppRendererWindowShareRemovedCallback callback);
void QelAppRendererRegisterEventCallback(QelAppRenderer* renderer,
                                         QelAppRendererEventCallback callback);
void QelAppRendererRegisterParticipantRemoteSourceRemovedCallback(
    QelAppRenderer* renderer, QelAppRendererSourceCallback callback);
void QelAppRendererRegisterParticipantRemoteSourceAddCallback(
    QelAppRenderer* renderer, QelAppRendererSourceCallback callback);
// NULL stops the frames being handed on.
void QelAppRendererRegisterAudioFrameCallback(QelAppRenderer* renderer,
                                              QelAppRendererAudioFrameCallback callback);

// ---------------------------------------------------------------- small settings
// With all four given: the self-view label's text and its RGB colours.
void QelAppRendererSetOverlayLabels(QelAppRenderer* renderer, const char* text,
                                    const uint8_t* textColour, const uint8_t* backgroundColour);
void QelAppRendererEnableLabels(QelAppRenderer* renderer, bool on);
// Kept for the application's interface; nothing to do on this platform.
void QelAppRendererEnableStats(QelAppRenderer* renderer, bool on);
void QelAppRendererSetWindowBufferLimit_(QelAppRenderer* renderer, uint32_t limit);
void QelAppRendererSetDirectXVsyncPolling_(QelAppRenderer* renderer, bool on);
void QelAppRendererSetDirectXCpuColorConversion_(QelAppRenderer* renderer, bool on);
// Decoders created afterwards interpolate frames.
void QelAppRendererEnableInterpolation_(QelAppRenderer* renderer, bool on);
int32_t QelAppRendererGetEnergy(QelAppRenderer* renderer);
void QelAppRendererEnableAgc(QelAppRenderer* renderer);
void QelAppRendererDisableAgc(QelAppRenderer* renderer);
bool QelAppRendererIsAgcOn(QelAppRenderer* renderer);
uint32_t QelAppRendererGetAudioPlaybackVolume(QelAppRenderer* renderer);
// Stores min(volume, 200) and returns it.
uint32_t QelAppRendererSetAudioPlaybackVolume(QelAppRenderer* renderer, uint32_t volume);
void QelAppRendererSetOrientation_(QelAppRenderer* renderer, uint32_t orientation);
QelConferenceScene* QelAppRendererGetConferenceScene_(QelAppRenderer* renderer);
// Mode 2: the slabs draw only when asked (QelAppRendererRender_).
void QelAppRendererSetRenderingMode_(QelAppRenderer* renderer, int32_t mode);
void QelAppRendererRender_(QelAppRenderer* renderer);
void QelAppRendererAllowLetterBoxScaling_(QelAppRenderer* renderer, bool on);
