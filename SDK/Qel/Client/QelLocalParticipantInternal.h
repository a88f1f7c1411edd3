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
