#pragma once
// The checks of the relay frame fuzz target, shared with the test that
// replays its corpus: arbitrary bytes as one frame and as a framed stream
// through every reader; a reader's result must lie inside the frame.
#include <cstdint>
#include <cstring>

#include "QelCsZeltoProxyMessage.h"
#include "SDK/Qel/Transport/QelStreamFramer.h"

namespace zeltoproxytest
{

inline void ReadFrame(QelStreamFramer*, const uint8_t* bytes, size_t length, bool, void*, void*)
{
    (void)QelCsZeltoProxyGetMessageType(bytes, length);
    size_t n = 0;
    if (const uint8_t* d = QelCsZeltoProxyGetTcpData(bytes, length, &n))
        if (n == 0 || d + n != bytes + length)
            __builtin_trap();
    QelString s;
    if (QelCsZeltoProxyGetOpenTcp(bytes, length, &s))
        QelStringDestruct(&s);
    uint16_t port;
    uint32_t number;
    (void)QelCsZeltoProxyGetCreateUdp(bytes, length, &port);
    (void)QelCsZeltoProxyGetReplaceUdp(bytes, length, &port);
    (void)QelCsZeltoProxyGetPing(bytes, length, &number);
    if (const uint8_t* d = QelCsZeltoProxyGetUdpData(bytes, length, &n, &s))
    {
        // The datagram lies inside the frame and is never empty.
        if (n == 0 || d < bytes + 16 || d + n != bytes + length)
            __builtin_trap();
        QelStringDestruct(&s);
    }
}

inline void CheckFrames(const uint8_t* data, size_t size)
{
    // The raw input as one frame, then as a framed stream.
    ReadFrame(nullptr, data, size, true, nullptr, nullptr);
    QelPacketStreamFramer framer;
    QelPacketStreamFramerConstruct(&framer, true, QelMallocAllocatorGet());
    QelPacketStreamFramerSetMaxPacketSize(&framer, 1 << 20);
    (void)QelStreamFramerDataReceived(QelPacketStreamFramerGetStreamFramer(&framer), data, size,
                                      nullptr, ReadFrame, nullptr);
    QelPacketStreamFramerDestruct(&framer);
}

} // namespace zeltoproxytest
