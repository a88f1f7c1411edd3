#pragma once
// Scripting of the recording client sender stand-in.
#include <cstdint>
#include <functional>
#include <vector>

#include "SDK/Qel/Client/QelEncoderPlugIn.h"

struct QelClientSenderPacketForTesting
{
    QelClientSender* sender;
    std::vector<uint8_t> bytes;
    QelEncoderPacketMetaData metaData;
    void* userData;
    bool flag;
};

// Packets sent since the last reset.
std::vector<QelClientSenderPacketForTesting> QelClientSenderPacketsForTesting();
// Cache sizes asked for since the last reset.
std::vector<uint32_t> QelClientSenderCacheSizesForTesting();
// Called inside every send, before it is recorded.
void QelClientSenderSetSendHookForTesting(std::function<void(QelClientSender*)> hook);
void QelClientSenderSetBitRateForTesting(uint32_t bitsPerSecond);
// What GetEncoderPlugIn answers for a payload type: the table, the codec
// name, clock rate and channels of the negotiated format (its payload type
// is the one asked for) and the table's user data.
void QelClientSenderSetEncoderPlugInForTesting(uint32_t payloadType, const QelEncoderPlugIn* plugIn,
                                               const char* codecName, uint32_t clockRate,
                                               uint32_t channels, void* userData);
// Forgets packets, cache sizes, the hook, the bit rate and the plug-ins.
void QelClientSenderResetForTesting();
