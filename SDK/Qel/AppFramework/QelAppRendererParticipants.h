#pragma once
// What the far-end camera control asks of the application renderer: the
// remote participants of its local participant and the video mode of a
// remote video source.
#include <cstdint>

#include "SDK/Qel/AppFramework/QelAppRendererTypes.h"

struct QelAppRenderer;

// Video modes of a remote source.
enum
{
    QEL_APP_VIDEO_MODE_HIDDEN = 0,
    QEL_APP_VIDEO_MODE_NORMAL = 1,
    QEL_APP_VIDEO_MODE_PREFERRED = 2,
    QEL_APP_VIDEO_MODE_PREFERRED_SECOND = 3,
    QEL_APP_VIDEO_MODE_FLOATING = 4,
};

// Appends the remote participants of the renderer's local participant
// (nothing when it has none).
void QelAppRendererGetParticipantList(QelAppRenderer* renderer, QelAppRemoteParticipantList* list);
void QelAppRendererSetVideoMode(QelAppRenderer* renderer, const QelAppRemoteSource* source,
                                int32_t mode);
// Not supported: always false.
bool QelAppRendererPinVideo(QelAppRenderer* renderer, const QelAppRemoteSource* source);
