#pragma once
// Scripting of the renderer's participant stand-in: the remote participants
// every renderer reports, and the video modes it was asked to set.
#include <cstdint>
#include <vector>

#include "SDK/Qel/AppFramework/QelAppRendererParticipants.h"

// Keeps a reference; the order is the renderer's list order.
void QelAppRendererAddParticipantForTesting(const QelRemoteParticipant* participant);
void QelAppRendererClearParticipantsForTesting();

struct QelAppRendererVideoModeCall
{
    const void* source; // the source's implementation
    int32_t mode;
};
std::vector<QelAppRendererVideoModeCall> QelAppRendererGetVideoModeCallsForTesting();
