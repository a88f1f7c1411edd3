// Loopback UDP throughput of 1200-byte datagrams through the UDP
// transport's send and receive (engine, receive callback, ProcessPacket)
// against a plain sendto/recvfrom loop on the same kind of sockets. Both
// send a burst of datagrams, then receive them all, on one thread. Run
// interleaved: --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=5; the ratio is items_per_second of the two.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "QelUdpTransport.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"

namespace
{

constexpr size_t kDatagram = 1200;

size_t Burst(const benchmark::State& state)
{
    return static_cast<size_t>(state.range(0));
}

struct Counter
{
    // Must stay the first member: OnPacket gets a pointer to base and casts it back to the whole
    // Counter.
    QelTransportReceiver base;
    QelTransportReceiverPlugIn table;
    size_t received = 0;
    static void OnPacket(QelTransportReceiver* r, QelTransportSocket*, const uint8_t*, size_t,
                         QelTransport*, const QelTransportAddress*, const QelTransportPacketInfo*)
    {
        ++reinterpret_cast<Counter*>(r)->received;
    }
};

void BM_UdpTransport(benchmark::State& state)
{
    QelTransportInitialize();
    QelSocketEngine engine;
    QelSocketEngineConstruct(&engine, QelMallocAllocatorGet());
    QelUdpTransport udp;
    QelUdpTransportConstruct(&udp, &engine, QelMallocAllocatorGet());
    QelTransport* t = QelUdpTransportGetTransport(&udp);
    QelTransportAddress local;
    // 11 is the string's length. Port 0 lets the system pick, so both sockets can be created from
    // the same address.
    QelTransportAddressConstructFromString(&local, t, "127.0.0.1:0", 11);
    QelTransportSocket* receiving = QelTransportCreateSocket(t, &local);
    QelTransportSocket* sending = QelTransportCreateSocket(t, &local);
    // Makes room for a whole burst before the first read: 512 datagrams of 1200 bytes are 614400
    // bytes of payload.
    QelTransportSocketSetRecvBufferSize(receiving, 8 * 1024 * 1024);
    Counter counter;
    QelTransportReceiverPlugInConstruct(&counter.table, nullptr, nullptr, nullptr, nullptr,
                                        Counter::OnPacket);
    QelTransportReceiverConstructBase(&counter.base, &counter.table);
    // Only the receiving socket is started. Its callback writes to counter, which therefore has to
    // live until the Stop below.
    QelTransportSocketStart(receiving, &counter.base);
    QelTransportAddress bound;
    // The connection needs the port the socket really got, not the 0 in local.
    QelTransportSocketGetLocalAddress(receiving, &bound);
    QelConnectionStatus status;
    QelTransportConnection* c =
        QelTransportSocketCreateConnection(sending, &bound, nullptr, &status);
    std::string payload(kDatagram, 'u');
    for (auto _ : state)
    {
        // Reset per iteration, because the wait below compares it with a single burst.
        counter.received = 0;
        for (size_t i = 0; i < Burst(state); ++i)
            QelTransportConnectionSend(c, payload.data(), payload.size());
        // The count ends the wait, however many engine passes it takes, so the whole burst has to
        // arrive.
        while (counter.received < Burst(state))
            QelSocketEngineExecute(&engine, QEL_TIME_NEVER);
    }
    // Items are datagrams, not iterations: 1000 iterations with burst 64 make 64000 items. The
    // plain loop counts the same way, which makes the two rates comparable.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Burst(state)));
    // Teardown goes from the inside out: the connection before its socket, the sockets before
    // their transport, the transport before its engine.
    QelTransportSocketDestroyConnection(sending, c);
    QelTransportSocketStop(receiving);
    QelTransportDestroySocket(t, receiving);
    QelTransportDestroySocket(t, sending);
    QelTransportAddressDestruct(&local);
    QelTransportAddressDestruct(&bound);
    QelUdpTransportDestruct(&udp);
    QelSocketEngineDestruct(&engine);
    QelTransportUninitialize();
}

void BM_PlainSendtoRecvfrom(benchmark::State& state)
{
    // The socket is blocking, so each recvfrom waits for its datagram and no readiness loop is
    // needed.
    int receiving = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int sending = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 8 * 1024 * 1024;
    setsockopt(receiving, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(receiving, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // Both binds use port 0 and so must come before getsockname, which puts the receiver's real
    // port into a and turns it into the send destination.
    bind(sending, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t length = sizeof(a);
    getsockname(receiving, reinterpret_cast<sockaddr*>(&a), &length);
    std::string payload(kDatagram, 'u');
    char buffer[65536];
    for (auto _ : state)
    {
        for (size_t i = 0; i < Burst(state); ++i)
            sendto(sending, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a),
                   sizeof(a));
        for (size_t i = 0; i < Burst(state); ++i)
        {
            sockaddr_storage from;
            // recvfrom overwrites the length, so it is set anew for each call.
            socklen_t fromLength = sizeof(from);
            benchmark::DoNotOptimize(recvfrom(receiving, buffer, sizeof(buffer), 0,
                                              reinterpret_cast<sockaddr*>(&from), &fromLength));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Burst(state)));
    close(receiving);
    close(sending);
}

BENCHMARK(BM_UdpTransport)->ArgName("burst")->Arg(1)->Arg(64)->Arg(512);
BENCHMARK(BM_PlainSendtoRecvfrom)->ArgName("burst")->Arg(1)->Arg(64)->Arg(512);

} // namespace
