#pragma once
// Scripting of the renderer's remote-participant stand-in: the remote
// participants every renderer reports, and the video modes it was asked to
// set.
#include <cstdint>
#include <string>
#include <vector>

#include "SDK/Qel/AppFramework/QelAppRemoteParticipant.h"

// Copies the handle (one reference) with its display name; the order is the
// renderer's list order.
void QelAppRendererAddParticipantForTesting(const QelRemoteParticipant* participant,
                                            const char* name);
void QelAppRendererClearParticipantsForTesting();

struct QelAppRendererVideoModeCall
{
    const void* source; // the source's implementation
    int32_t mode;
};
std::vector<QelAppRendererVideoModeCall> QelAppRendererGetVideoModeCallsForTesting();
