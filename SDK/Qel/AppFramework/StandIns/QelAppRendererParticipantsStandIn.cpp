// Stand-in for the renderer's participant operations until the renderer
// serves them: the participants come from the test's script, video modes
// are recorded.
#include <mutex>

#include "QelAppRendererParticipantsTesting.h"

namespace
{
// Never destroyed: what a program scripted stays reachable until it exits.
std::mutex& g_mutex = *new std::mutex;
std::vector<QelAppRemoteParticipant>& g_script = *new std::vector<QelAppRemoteParticipant>;
std::vector<QelAppRendererVideoModeCall>& g_modes = *new std::vector<QelAppRendererVideoModeCall>;
} // namespace

void QelAppRendererGetParticipantList(QelAppRenderer*, QelAppRemoteParticipantList* list)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const QelAppRemoteParticipant& p : g_script)
        QelVector_QelAppRemoteParticipantPushBack(list->vector, &p);
}

void QelAppRendererSetVideoMode(QelAppRenderer*, const QelAppRemoteSource* source, int32_t mode)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_modes.push_back({source->source, mode});
}

bool QelAppRendererPinVideo(QelAppRenderer*, const QelAppRemoteSource*)
{
    return false;
}

void QelAppRendererAddParticipantForTesting(const QelRemoteParticipant* participant)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    QelAppRemoteParticipant handle;
    QelAppRemoteParticipantConstruct_(&handle, participant);
    g_script.push_back(handle);
}

void QelAppRendererClearParticipantsForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (QelAppRemoteParticipant& p : g_script)
        QelAppRemoteParticipantDestruct(&p);
    g_script.clear();
    g_modes.clear();
}

std::vector<QelAppRendererVideoModeCall> QelAppRendererGetVideoModeCallsForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_modes;
}
