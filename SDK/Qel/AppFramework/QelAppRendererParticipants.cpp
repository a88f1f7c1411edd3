// The renderer's participant operations for the far-end camera control and
// the window-share requests: the remote participants of the attached local
// participant, and a remote source's video mode through the renderer's own
// per-source mode and layout update.
#include "QelAppRendererParticipants.h"

#include <mutex>

#include "QelAppRendererMedia.h"
#include "QelAppRendererParticipantsTesting.h"

#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Os/QelAllocator.h"

namespace
{
// The test script (never destroyed: what a program scripted stays reachable
// until it exits).
struct Script
{
    std::mutex mutex;
    bool active = false;
    std::vector<QelAppRemoteParticipant> participants;
    std::vector<QelAppRendererVideoModeCall> modes;
};
Script& TheScript()
{
    static Script& script = *new Script;
    return script;
}
} // namespace

void QelAppRendererGetParticipantList(QelAppRenderer* renderer, QelAppRemoteParticipantList* list)
{
    {
        Script& script = TheScript();
        std::lock_guard<std::mutex> lock(script.mutex);
        if (script.active)
        {
            if (list && list->vector)
                for (const QelAppRemoteParticipant& p : script.participants)
                    QelVector_QelAppRemoteParticipantPushBack(list->vector, &p);
            return;
        }
    }
    if (!renderer || !list || !list->vector || !renderer->localParticipant)
        return;
    QelVector_QelRemoteParticipant participants;
    QelVector_QelRemoteParticipantConstructDefault(&participants, QelMallocAllocatorGet());
    QelLocalParticipantGetRemoteParticipants(renderer->localParticipant, &participants);
    for (QelRemoteParticipant* p = participants.begin; p != participants.end; ++p)
    {
        QelAppRemoteParticipant handle;
        QelAppRemoteParticipantConstruct_(&handle, p);
        // A failed append leaves the list shorter; the reference is ours to drop.
        QelVector_QelAppRemoteParticipantPushBack(list->vector, &handle);
        QelAppRemoteParticipantDestruct(&handle);
    }
    QelVector_QelRemoteParticipantDestruct(&participants);
}

void QelAppRendererSetVideoMode(QelAppRenderer* renderer, const QelAppRemoteSource* source,
                                int32_t mode)
{
    {
        Script& script = TheScript();
        std::lock_guard<std::mutex> lock(script.mutex);
        if (script.active)
        {
            script.modes.push_back({source ? source->source : nullptr, mode});
            return;
        }
    }
    if (!renderer || !source || !source->source || mode < 0)
        return;
    QelRemoteSource remote{source->source};
    // The floating window a mode-4 change opens belongs to the source's video.
    QelAppRendererSetVideoMode(renderer, &remote, static_cast<uint32_t>(mode));
}

bool QelAppRendererPinVideo(QelAppRenderer*, const QelAppRemoteSource*)
{
    return false;
}

void QelAppRendererAddParticipantForTesting(const QelRemoteParticipant* participant)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    QelAppRemoteParticipant handle;
    QelAppRemoteParticipantConstruct_(&handle, participant);
    script.participants.push_back(handle);
    script.active = true;
}

void QelAppRendererClearParticipantsForTesting()
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    for (QelAppRemoteParticipant& p : script.participants)
        QelAppRemoteParticipantDestruct(&p);
    script.participants.clear();
    script.modes.clear();
    script.active = true;
}

void QelAppRendererEndScriptForTesting()
{
    QelAppRendererClearParticipantsForTesting();
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.active = false;
}

std::vector<QelAppRendererVideoModeCall> QelAppRendererGetVideoModeCallsForTesting()
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    return script.modes;
}
