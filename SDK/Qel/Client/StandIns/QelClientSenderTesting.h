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
void QelClientSenderResetForTesting();
