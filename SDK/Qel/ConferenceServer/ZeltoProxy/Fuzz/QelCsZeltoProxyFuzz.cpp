// libFuzzer entry point for the relay frame readers: arbitrary bytes through
// the packet framer (as the transport receives them) and every reader on
// each complete message (built by scripts/fuzz.sh).
#include <cstdint>
#include <cstring>

#include "QelCsZeltoProxy.h"
#include "QelCsZeltoProxyMessage.h"
#include "SDK/Qel/Transport/QelStreamFramer.h"

namespace
{

void ReadFrame(QelStreamFramer*, const uint8_t* bytes, size_t length, bool, void*, void*)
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The raw input as one frame, then as a framed stream.
    ReadFrame(nullptr, data, size, true, nullptr, nullptr);
    QelPacketStreamFramer framer;
    QelPacketStreamFramerConstruct(&framer, true, QelMallocAllocatorGet());
    QelPacketStreamFramerSetMaxPacketSize(&framer, 1 << 20);
    (void)QelStreamFramerDataReceived(QelPacketStreamFramerGetStreamFramer(&framer), data, size,
                                      nullptr, ReadFrame, nullptr);
    QelPacketStreamFramerDestruct(&framer);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!QelCsZeltoProxyInitialize())
        __builtin_trap();
    return 0;
}
