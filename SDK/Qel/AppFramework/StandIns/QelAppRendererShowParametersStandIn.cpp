// Stand-in for the renderer's handling of the scene's size reports until
// the CPU-usage adaptation lands: it records what it is given.
#include <mutex>

#include "QelAppRendererStandInTesting.h"
#include "SDK/Qel/AppFramework/QelAppRenderer.h"

namespace
{

std::mutex g_mutex;
std::vector<QelAppRendererRecordedParameters> g_calls;

} // namespace

uint32_t SetStreamParameters(QelConferenceScene*, const QelConferenceSceneStreamChange* streams,
                             uint32_t streamCount, const QelConferenceSceneSlotChange* slots,
                             uint32_t slotCount, void* renderer)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back({renderer, {streams, streams + streamCount}, {slots, slots + slotCount}});
    return 0;
}

std::vector<QelAppRendererRecordedParameters> QelAppRendererStreamParametersForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

void QelAppRendererClearStreamParametersForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
}
