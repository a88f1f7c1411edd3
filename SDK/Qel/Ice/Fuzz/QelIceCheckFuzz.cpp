// libFuzzer target: arbitrary STUN messages (and other bytes) arriving at a
// stream that is checking, over the in-memory transport on the manual clock.
// With the low bit of the first byte set, the input takes the transaction ID
// of the agent's latest request to the peer, so that it is matched as a
// response to a check or nomination.
#include <cstdint>
#include <cstring>
#include <vector>

#include "SDK/Qel/Ice/QelIceInit.h"
#include "SDK/Qel/Ice/QelIceMediaStream.h"
#include "SDK/Qel/Ice/QelIceMultimediaSession.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Transport/Testing/QelMemoryTransport.h"

namespace
{

// Builds a fresh ICE session and stream for each input, lets its checks go out for 30 ms, then
// sends the input to it as one datagram and runs 500 ms more. The first byte only steers the run;
// the rest is the datagram. Pump moves the manual clock in 10 ms steps and after each runs timers
// and deliveries in turn, as a delivery can call for more work. It stops when nothing was
// delivered, or after eight rounds, so that endless replies can't hang a step.
void Pump(QelTimerManager* timers, qelmem::Network& network, QelTime total)
{
    for (QelTime done = 0; done < total; done += QelTimeMsecs(10))
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(10));
        for (int i = 0; i < 8; ++i)
        {
            QelTimerManagerExecute(timers, 0);
            if (network.Deliver() == 0)
                break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Static, so it runs once per process, however many inputs follow.
    static bool initialised = QelIceInitialize();
    if (!initialised || size == 0)
        return 0;
    QelAllocator* allocator = QelMallocAllocatorGet();
    // The same starting time for every input, whatever the last one did to the clock.
    QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(1000));
    QelTimerManager timers;
    QelTimerManagerConstruct(&timers, 64, 1, allocator);
    {
        // The inner block destroys the transport and the network before the timer manager is
        // destructed.
        qelmem::Network network;
        qelmem::Transport udp(network, "UDP", true);
        const char* peer = "203.0.113.50:5000";
        std::vector<uint8_t> lastRequest;
        // Each datagram to the peer replaces the one before, leaving the latest request.
        network.Listen(peer, [&lastRequest](const qelmem::Datagram& d) { lastRequest = d.bytes; });

        QelIceMultimediaSession session;
        QelIceMultimediaSessionConstruct(&session, &timers, allocator);
        // Bit 1 picks the offerer's or the answerer's role.
        QelIceMultimediaSessionSetOfferer(&session, (data[0] & 2) != 0);
        QelVector_QelTransportAddress local;
        QelVector_QelTransportAddressConstructDefault(&local, allocator);
        QelSocketAddress sa = qelmem::ParseAddress("192.0.2.1:0");
        QelTransportAddress a;
        QelTransportAddressConstructFromSocketAddress(&a, udp.get(), &sa);
        QelTransportAddressSetDefault(&a, true);
        QelVector_QelTransportAddressPushBack(&local, &a);
        QelTransportAddressDestruct(&a);
        QelIceMediaStream stream;
        QelIceMediaStreamConstruct(&stream, 1, &session, &local, nullptr, nullptr, nullptr,
                                   allocator);
        QelVector_QelTransportAddressClear(&local);
        QelIceMediaStreamStartAddressGathering(&stream, nullptr, nullptr);
        QelIceMediaStreamSetRemoteIceState(&stream, "peer", "peerpassword0123456789", false);
        sa = qelmem::ParseAddress(peer);
        QelTransportAddressConstructFromSocketAddress(&a, udp.get(), &sa);
        QelTransportAddressSetFoundation(&a, "R1", allocator);
        QelTransportAddressSetPriority(&a, 2130706431);
        QelVector_QelTransportAddressPushBack(&local, &a);
        QelTransportAddressDestruct(&a);
        QelIceMediaStreamSetRemoteAddresses(&stream, 1, &local);
        QelIceMediaStreamGetLocalAddresses(&stream, 1, &local, true);
        // Copied out, because the vector it points into is destructed next.
        QelSocketAddress host =
            *QelTransportAddressGetAddress(QelVector_QelTransportAddressAt(&local, 0));
        QelVector_QelTransportAddressDestruct(&local);
        QelIceMediaStreamStartConnectivityChecking(&stream, nullptr, nullptr);
        Pump(&timers, network, QelTimeMsecs(30));

        std::vector<uint8_t> bytes(data + 1, data + size);
        // Bytes 4 to 19 of a STUN header are the magic cookie and the transaction ID; type and
        // length stay the input's own. Both sizes must reach 20 for the copy to stay in bounds.
        if ((data[0] & 1) && bytes.size() >= 20 && lastRequest.size() >= 20)
            std::memcpy(bytes.data() + 4, lastRequest.data() + 4, 16);
        // Bit 2 sends from an address the stream was not given as a remote candidate.
        network.Send(qelmem::ParseAddress((data[0] & 4) ? "203.0.113.51:5001" : peer), host, bytes);
        Pump(&timers, network, QelTimeMsecs(500));
        // The stream was constructed on the session, so it goes first.
        QelIceMediaStreamDestruct(&stream);
        QelIceMultimediaSessionDestruct(&session);
    }
    QelTimerManagerDestruct(&timers);
    QelTimeClearManualMonotonicTimeForTesting();
    return 0;
}
