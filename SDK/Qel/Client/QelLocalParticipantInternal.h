#pragma once
// Helpers shared by the local participant's source files.
#include <cstddef>

#include "SDK/Qel/Client/QelLocalParticipant.h"

// The participant whose embedded session handler this is.
inline QelLocalParticipant* QelLocalParticipantFromHandler_(QelSessionHandler* handler)
{
    return reinterpret_cast<QelLocalParticipant*>(reinterpret_cast<char*>(handler) -
                                                  offsetof(QelLocalParticipant, sessionHandler));
}

// The current session with a reference taken under the participant lock, or
// NULL.
QelSession* QelLocalParticipantCheckOutSession_(QelLocalParticipant* participant);

// Under the lock: while connected (and, when asked, with a conference), one
// call reference more and true; else false.
bool QelLocalParticipantCheckOutCall_(QelLocalParticipant* participant, bool needConference);
// One call reference back; the last one of an ending call resets it.
void QelLocalParticipantCheckInCall_(QelLocalParticipant* participant);

// The media session's report of media from an RTP source nobody announced.
bool QelLocalParticipantOnNewSourceReceived_(QelClientMediaSession* session,
                                             QelRtpSourceId sourceId, uint32_t mediaType,
                                             uint32_t payloadType, void* userData);
