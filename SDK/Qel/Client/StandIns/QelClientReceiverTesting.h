#pragma once
// Scripting of the recording client receiver stand-in. Every call is kept as
// its function name (without the "QelClientReceiver" prefix) and up to two
// numeric arguments; GetNtpTimestamp answers 1000 x the RTP timestamp and
// GetElapsedTime the timestamp in ns at the given clock rate.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct QelClientReceiver;
struct QelDecoderPlugIn;
struct QelMediaFrame;

struct QelClientReceiverCallForTesting
{
    std::string name;
    QelClientReceiver* receiver;
    uint64_t first;
    uint64_t second;
};

std::vector<QelClientReceiverCallForTesting> QelClientReceiverCallsForTesting();
// ProcessMedia calls it with the frame (the frame lives only during the call)
// and answers its result; true without a hook.
void QelClientReceiverSetFrameHookForTesting(std::function<bool(QelMediaFrame*)> hook);
// The answer of SendNack, ClearNack and IsSendingNack.
void QelClientReceiverSetNackResultForTesting(bool result);
// What GetDecoderPlugIn answers for a payload type (see the sender's
// stand-in), and the name every receiver reports ("" after a reset).
void QelClientReceiverSetDecoderPlugInForTesting(uint32_t payloadType,
                                                 const QelDecoderPlugIn* plugIn,
                                                 const char* codecName, uint32_t clockRate,
                                                 uint32_t channels, void* userData);
void QelClientReceiverSetNameForTesting(const char* name);
void QelClientReceiverResetForTesting();
