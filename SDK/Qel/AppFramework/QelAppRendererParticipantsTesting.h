#pragma once
// Scripted participants for tests that drive the participant operations
// without a conference: while a script is set, every renderer reports the
// scripted remote participants and records the video modes it is asked to
// set instead of applying them.
#include <cstdint>
#include <vector>

#include "SDK/Qel/AppFramework/QelAppRendererParticipants.h"

// Keeps a reference; the order is the renderer's list order. Starts the script.
void QelAppRendererAddParticipantForTesting(const QelRemoteParticipant* participant);
// Empties the script and the recorded modes; the script stays on (renderers
// report no participants).
void QelAppRendererClearParticipantsForTesting();
// Ends the script: the renderers answer for themselves again.
void QelAppRendererEndScriptForTesting();

struct QelAppRendererVideoModeCall
{
    const void* source; // the source's implementation
    int32_t mode;
};
std::vector<QelAppRendererVideoModeCall> QelAppRendererGetVideoModeCallsForTesting();
