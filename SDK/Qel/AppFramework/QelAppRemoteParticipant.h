#pragma once
// The application renderer's remote participants, as the far-end camera
// control reads them: the list the renderer fills with the remote
// participants of its local participant, and the video mode of a remote
// video source. The renderer has not landed: a stand-in gives exactly these
// operations (StandIns/QelAppRemoteParticipantStandIn.cpp).
#include "SDK/Qel/Client/QelRemoteParticipant.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelUri.h"

struct QelAppRenderer;

// The participant handle comes first: a list entry can be read as one.
struct QelAppRemoteParticipant
{
    QelRemoteParticipant participant; // holds one reference
    QelString name;                   // display name, "" when none
};

struct QelAppRemoteParticipantList
{
    QelAllocator* allocator;
    QelAppRemoteParticipant** items;
    QelSizeT size;
    QelSizeT capacity;
};

QelAppRemoteParticipantList* QelAppRemoteParticipantListConstruct(QelAppRemoteParticipantList* list,
                                                                  QelAllocator* allocator);
void QelAppRemoteParticipantListDestruct(QelAppRemoteParticipantList* list);
QelSizeT QelAppRemoteParticipantListSize(const QelAppRemoteParticipantList* list);
QelAppRemoteParticipant* QelAppRemoteParticipantListAt(QelAppRemoteParticipantList* list,
                                                       QelSizeT index);
const QelUri* QelAppRemoteParticipantGetUri(const QelAppRemoteParticipant* participant);
const char* QelAppRemoteParticipantGetName(const QelAppRemoteParticipant* participant);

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
void QelAppRendererSetVideoMode(QelAppRenderer* renderer, const QelRemoteSource* source,
                                int32_t mode);
// Not supported: always false.
bool QelAppRendererPinVideo(QelAppRenderer* renderer, const QelRemoteSource* source);
