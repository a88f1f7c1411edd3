// Recording stand-in for the client sender: keeps what the encoder host
// services hand it and answers what the test scripted.
#include <map>
#include <mutex>
#include <string>

#include "QelClientSenderTesting.h"
#include "QelCodecRegistryStandInInternal.h"
#include "SDK/Qel/Client/QelClientSender.h"

namespace
{
// Guards the file-wide record and script that all senders share: sends append to g_packets and
// cache requests to g_cacheSizes, while the bit rate and plug-in answers come from what a test
// set. The ForTesting getters hand out copies.
std::mutex g_mutex;
std::vector<QelClientSenderPacketForTesting> g_packets;
std::vector<uint32_t> g_cacheSizes;
std::function<void(QelClientSender*)> g_hook;
uint32_t g_bitRate = 0;
std::map<uint32_t, QelCodecStandInEntry<QelEncoderPlugIn>> g_plugIns;
} // namespace

// Runs the hook, then stores a deep copy of the packet's bytes together with a copy of the
// metadata structure, so the test can inspect them after the encoder has reused its buffer.
uint32_t QelClientSenderSendEncodedFrame(QelClientSender* sender, QelDataBuffer* packet,
                                         const QelEncoderPacketMetaData* metaData, void* userData,
                                         bool flag)
{
    std::function<void(QelClientSender*)> hook;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        hook = g_hook;
    }
    if (hook)
        hook(sender);
    // Read after the hook, so the recorded bytes are those the packet holds once the hook has
    // returned.
    const uint8_t* bytes = QelDataBufferGetDataConst(packet);
    const QelSizeT length = QelDataBufferGetLength(packet);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_packets.push_back(
        {sender, std::vector<uint8_t>(bytes, bytes + length), *metaData, userData, flag});
    // Reports the full packet length as sent, whatever bit rate is scripted.
    return static_cast<uint32_t>(length);
}

uint32_t QelClientSenderGetBitRate(QelClientSender*)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_bitRate;
}

bool QelClientSenderSetCacheSize(QelClientSender*, uint32_t size)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Repeated requests are all kept, in call order, and each one succeeds.
    g_cacheSizes.push_back(size);
    return true;
}

const QelEncoderPlugIn* QelClientSenderGetEncoderPlugIn(QelClientSender*, uint32_t payloadType,
                                                        QelMedia* media, void** userData)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return QelCodecStandInLookUp(g_plugIns, payloadType, media, userData);
}

void QelClientSenderSetEncoderPlugInForTesting(uint32_t payloadType, const QelEncoderPlugIn* plugIn,
                                               const char* codecName, uint32_t clockRate,
                                               uint32_t channels, void* userData)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // A later registration for the same payload type wins. The codec name is copied and must not
    // be NULL, while the plug-in and user data pointers must stay valid.
    g_plugIns[payloadType] = {plugIn, codecName, clockRate, channels, userData};
}

std::vector<QelClientSenderPacketForTesting> QelClientSenderPacketsForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_packets;
}

std::vector<uint32_t> QelClientSenderCacheSizesForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_cacheSizes;
}

void QelClientSenderSetSendHookForTesting(std::function<void(QelClientSender*)> hook)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hook = std::move(hook);
}

void QelClientSenderSetBitRateForTesting(uint32_t bitsPerSecond)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bitRate = bitsPerSecond;
}

void QelClientSenderResetForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_packets.clear();
    g_cacheSizes.clear();
    g_hook = nullptr;
    g_bitRate = 0;
    g_plugIns.clear();
}
