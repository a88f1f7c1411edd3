// Recording stand-in for the client receiver: keeps every call of the
// decoder host services and answers what the test scripted.
#include <map>
#include <mutex>
#include <string>

#include "QelClientReceiverTesting.h"
#include "QelCodecRegistryStandInInternal.h"
#include "SDK/Qel/Client/QelClientReceiver.h"
#include "SDK/Qel/Utils/QelString.h"

namespace
{
// The recorded calls and the scripted answers sit in file-wide state that every receiver shares,
// and g_mutex guards all of it. Host service calls append to g_calls through Record and then
// answer from the scripted values, while the ForTesting functions write those values or copy the
// log out. The mutex is not recursive, so each function lets Record release it before locking
// again. A test that needs a clean start calls the reset, since the state outlives any one
// receiver.
std::mutex g_mutex;
std::vector<QelClientReceiverCallForTesting> g_calls;
std::function<bool(QelMediaFrame*)> g_frameHook;
bool g_nackResult = true;
// Keyed by payload type alone, so all receivers get the same plug-in for a given type.
std::map<uint32_t, QelCodecStandInEntry<QelDecoderPlugIn>> g_plugIns;
std::string g_name;

// Takes the mutex itself, so a caller must not already hold it. Arguments a function does not pass
// are logged as 0.
void Record(const char* name, QelClientReceiver* r, uint64_t first = 0, uint64_t second = 0)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back({name, r, first, second});
}
} // namespace

// The call is logged before the hook runs, so a hook that reads the call log already finds its own
// ProcessMedia entry.
bool QelClientReceiverProcessMedia(QelClientReceiver* r, QelMediaFrame* frame)
{
    Record("ProcessMedia", r);
    std::function<bool(QelMediaFrame*)> hook;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Copied so that the hook can run after the mutex is released; a hook that calls back into
        // these functions would otherwise lock the same mutex twice.
        hook = g_frameHook;
    }
    return hook ? hook(frame) : true;
}

void QelClientReceiverUpdateDecodedFrameRate(QelClientReceiver* r, bool interpolated)
{
    // The flag is logged as a number: 1 for interpolated, 0 for not.
    Record("UpdateDecodedFrameRate", r, interpolated);
}

void QelClientReceiverUpdateCodecSpecificByteStats(QelClientReceiver* r, uint32_t index,
                                                   uint64_t bytes)
{
    Record("UpdateCodecSpecificByteStats", r, index, bytes);
}

QelThreadPool* QelClientReceiverGetCodecThreadPool(QelClientReceiver* r)
{
    Record("GetCodecThreadPool", r);
    // The answer is a null pool whatever the test scripted; only the call is logged.
    return nullptr;
}

void QelClientReceiverSendFir(QelClientReceiver* r)
{
    Record("SendFir", r);
}

void QelClientReceiverClearFir(QelClientReceiver* r)
{
    Record("ClearFir", r);
}

bool QelClientReceiverSendNack(QelClientReceiver* r, uint16_t sequenceNumber)
{
    Record("SendNack", r, sequenceNumber);
    // A second, separate lock: Record has already released the mutex by now.
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_nackResult;
}

bool QelClientReceiverClearNack(QelClientReceiver* r, uint16_t sequenceNumber)
{
    Record("ClearNack", r, sequenceNumber);
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_nackResult;
}

bool QelClientReceiverIsSendingNack(QelClientReceiver* r, uint16_t sequenceNumber)
{
    Record("IsSendingNack", r, sequenceNumber);
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_nackResult;
}

int64_t QelClientReceiverGetNtpTimestamp(QelClientReceiver* r, uint32_t rtpTimestamp)
{
    Record("GetNtpTimestamp", r, rtpTimestamp);
    // Widened before the multiplication, so even the largest 32-bit timestamp keeps its full
    // product.
    return static_cast<int64_t>(rtpTimestamp) * 1000;
}

int64_t QelClientReceiverGetElapsedTime(QelClientReceiver* r, uint32_t rtpTimestamp,
                                        uint32_t clockRate)
{
    Record("GetElapsedTime", r, rtpTimestamp, clockRate);
    // 45000 at a clock rate of 90000 gives 500000000 ns. The product is formed in 64 bits, where
    // the largest timestamp times 1000000000 still fits, and a clock rate of 0 answers 0 instead
    // of dividing by it.
    return clockRate == 0 ? 0 : static_cast<int64_t>(rtpTimestamp) * 1000000000 / clockRate;
}

void QelClientReceiverPacketsLost(QelClientReceiver* r, uint32_t count)
{
    Record("PacketsLost", r, count);
}

void QelClientReceiverPacketsConcealed(QelClientReceiver* r, uint32_t count)
{
    Record("PacketsConcealed", r, count);
}

void QelClientReceiverPicturesHeld(QelClientReceiver* r, QelPicturesHeldReason reason,
                                   uint64_t count)
{
    Record("PicturesHeld", r, static_cast<uint64_t>(reason), count);
}

// Unlike most host services here, this look-up leaves no entry in the call log.
const QelDecoderPlugIn* QelClientReceiverGetDecoderPlugIn(QelClientReceiver*, uint32_t payloadType,
                                                          QelMedia* media, void** userData)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return QelCodecStandInLookUp(g_plugIns, payloadType, media, userData);
}

bool QelClientReceiverGetName(QelClientReceiver*, QelString* name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The text is assigned under the lock, so a concurrent rename cannot change g_name while it is
    // being read. This call is not logged either.
    return QelStringAssignCStr(name, g_name.c_str()) != NULL;
}

void QelClientReceiverSetDecoderPlugInForTesting(uint32_t payloadType,
                                                 const QelDecoderPlugIn* plugIn,
                                                 const char* codecName, uint32_t clockRate,
                                                 uint32_t channels, void* userData)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Registering a payload type again replaces its entry. The codec name is copied and must not
    // be NULL; the plug-in table and user data are kept as bare pointers and must outlive their
    // use.
    g_plugIns[payloadType] = {plugIn, codecName, clockRate, channels, userData};
}

void QelClientReceiverSetNameForTesting(const char* name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_name = name;
}

std::vector<QelClientReceiverCallForTesting> QelClientReceiverCallsForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Returns a copy, so the caller can walk it while other threads go on recording.
    return g_calls;
}

void QelClientReceiverSetFrameHookForTesting(std::function<bool(QelMediaFrame*)> hook)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_frameHook = std::move(hook);
}

void QelClientReceiverSetNackResultForTesting(bool result)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_nackResult = result;
}

// Restores the starting state, including a NACK answer of true, under one lock so that no call
// sees it half reset.
void QelClientReceiverResetForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_frameHook = nullptr;
    g_nackResult = true;
    g_plugIns.clear();
    g_name.clear();
}
