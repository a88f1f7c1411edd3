// Throughput of the RTP session on loopback UDP: 1,200-octet RTP packets
// through SendRtp, the UDP transport, ProcessPacket and onRtpReceived with
// the RTCP accounting, against a plain sendmsg/recvfrom loop in the same
// run. Run it in a network namespace of its own (callgrind-session.sh does).
//
//   qel_rtp_session_bench pps N          packets per second, plain and ours
//   qel_rtp_session_bench receive N PORT our session receives N packets
//   qel_rtp_session_bench send N PORT R  a plain sender, R packets per second
//
// The last two are what callgrind-session.sh measures against GStreamer's
// udpsrc ! rtpbin ! fakesink.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "SDK/Qel/Os/QelMemory.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/RateShaper/QelRateShaper.h"
#include "SDK/Qel/Rtp/QelRtp.h"
#include "SDK/Qel/Rtp/QelRtpSession.h"
#include "SDK/Qel/Transport/QelSocketEngine.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"

namespace
{

// The 12 octets taken off are the RTP fixed header, leaving 1188.
constexpr size_t kPayload = 1200 - 12;
using Clock = std::chrono::steady_clock;

// Written by OnRtp and polled from Rate and the receive mode. Relaxed order is enough because no
// other data is handed over through the count.
std::atomic<uint64_t> g_received{0};

void OnRtp(QelRtpSession*, const QelRtpHeader*, const QelDataBuffer*, bool,
           const QelTransportPacketInfo*)
{
    g_received.fetch_add(1, std::memory_order_relaxed);
}

// Opens a UDP socket bound to loopback; port 0 lets the kernel choose a free one, which PortOf
// then reports. The caller closes the descriptor.
int PlainSocket(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Asks for 8 MiB so that bursts can queue while the reader is busy; the system's own limit may
    // grant less.
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

uint16_t PortOf(int fd)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// Sends n packets of header and payload to the port, at `rate` packets per
// second (0: as fast as the socket takes them).
void PlainSend(uint64_t n, uint16_t port, uint64_t rate)
{
    int fd = PlainSocket(0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 0x80 is RTP version 2 without padding, extension or CSRC entries, and 96 is the payload type
    // with the marker clear. Octets 2 and 3 take the sequence number in the loop, the timestamp
    // stays 0, and the last four are the source id.
    uint8_t header[12] = {0x80, 96, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
    std::vector<uint8_t> payload(kPayload, 0xD5);
    auto start = Clock::now();
    for (uint64_t i = 0; i < n; ++i)
    {
        // The sequence number goes out high octet first: i = 258 gives 1 and 2. It wraps to 0 at
        // 65536.
        header[2] = uint8_t(i >> 8);
        header[3] = uint8_t(i);
        // The two pieces are gathered into one datagram, so the payload is never copied behind the
        // header in user space.
        iovec pieces[2] = {{header, sizeof header}, {payload.data(), payload.size()}};
        msghdr m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
        m.msg_iov = pieces;
        m.msg_iovlen = 2;
        sendmsg(fd, &m, 0);
        // Each deadline counts from the start and not from the previous packet, so oversleeping
        // doesn't add up. At rate 1000 the first wait ends at 1000 µs and the thousandth at
        // 1,000,000 µs; a sender that is late doesn't sleep until it has caught up.
        if (rate)
            std::this_thread::sleep_until(start +
                                          std::chrono::microseconds(1000000 * (i + 1) / rate));
    }
    close(fd);
}

// Runs a socket engine on a thread of its own for as long as the object lives. The thread starts
// in the constructor's body, when the engine is constructed and stop already holds false. It
// captures this, so the object must not move.
struct Engine
{
    QelSocketEngine engine;
    std::thread thread;
    std::atomic<bool> stop{false};
    Engine()
    {
        QelSocketEngineConstruct(&engine, QelMallocAllocatorGet());
        thread = std::thread(
            [this]
            {
                // The deadline 10 ms ahead lets the loop come back to look at stop even when no
                // traffic arrives.
                while (!stop.load())
                    QelSocketEngineExecute(&engine,
                                           QelTimeGetCurrentMonotonicTime() + QelTimeMsecs(10));
            });
    }
    ~Engine()
    {
        // The thread must have ended before the engine it executes is destructed.
        stop = true;
        thread.join();
        QelSocketEngineDestruct(&engine);
    }
};

// A receiving session on 127.0.0.1:port and a sending one beside it.
struct Sessions
{
    // Declared first, so it is destroyed last: the engine thread keeps running while the
    // destructor's body takes down the sessions and the transport that use it.
    Engine engine;
    QelTimerManager timers;
    QelUdpTransport udp;
    QelConnection connection;
    QelRtpSession receiver;
    QelRtpSession sender;
    // The sender is raw storage until Make has run on it; this flag tells the destructor whether
    // there is anything to destruct.
    bool haveSender = false;

    Sessions(uint16_t port, bool withSender)
    {
        QelAllocator* a = QelMallocAllocatorGet();
        // Timers, transport and connection come before the sessions, because Make hands pointers
        // to them to the session it constructs.
        QelTimerManagerConstruct(&timers, 64, 1, a);
        QelSocketEngine* e = &engine.engine;
        QelUdpTransportConstructEx(&udp, &e, 1, a);
        QelConnectionConstruct(&connection, 1, QEL_SOURCETYPE_VIDEO, QEL_PROFILE_AVPF, a);
        Make(&receiver, port);
        QelRtpSessionSetRtpReceiveBufferSize(&receiver, 8 << 20);
        if (withSender)
        {
            Make(&sender, 0);
            QelVector_QelTransportAddress to;
            Addresses(&to, port);
            QelRtpSessionSetDestinations(&sender, &to, nullptr, &connection, nullptr);
            QelVector_QelTransportAddressDestruct(&to);
            haveSender = true;
        }
    }
    // Tears down in reverse: the sessions go first, since they were built on the connection,
    // transport and timers.
    ~Sessions()
    {
        if (haveSender)
            QelRtpSessionDestruct(&sender);
        QelRtpSessionDestruct(&receiver);
        QelConnectionDestruct(&connection);
        QelUdpTransportDestruct(&udp);
        QelTimerManagerDestruct(&timers);
    }
    // Constructs the vector itself and puts one loopback address into it, so pass it an
    // unconstructed vector and destruct it afterwards.
    void Addresses(QelVector_QelTransportAddress* v, uint16_t port)
    {
        QelVector_QelTransportAddressConstructDefault(v, QelMallocAllocatorGet());
        QelSocketAddress sa;
        char text[32];
        snprintf(text, sizeof text, "127.0.0.1:%u", port);
        QelSocketAddressConstructCStr(&sa, text);
        QelTransportAddress address;
        QelTransportAddressConstructFromSocketAddress(&address, QelUdpTransportGetTransport(&udp),
                                                      &sa);
        QelVector_QelTransportAddressPushBack(v, &address);
        QelTransportAddressDestruct(&address);
    }
    // Constructs a session in place, bound to the given loopback port or, with 0, to one the
    // system picks. Failure ends the process, so callers may take the session as constructed when
    // this returns.
    void Make(QelRtpSession* s, uint16_t port)
    {
        QelVector_QelTransportAddress local;
        Addresses(&local, port);
        if (!QelRtpSessionConstructFull(s, QEL_RTCP_SESSION_AVPF, 1, OnRtp, nullptr, nullptr,
                                        nullptr, nullptr, &timers, QelTimeSecs(5), 90000, nullptr,
                                        25000, &local, nullptr, nullptr, &connection, nullptr,
                                        nullptr, QelMallocAllocatorGet()))
        {
            fprintf(stderr, "cannot construct the session on port %u\n", port);
            exit(1);
        }
        QelVector_QelTransportAddressDestruct(&local);
    }
};

// Received packets per second: the receiver's count over the time from the
// first send until the count stops growing.
template <class Count> double Rate(uint64_t n, Count count, Clock::time_point start)
{
    // UDP may lose packets, so the count may never reach n; 200 ms without growth also ends the
    // wait. That silence isn't charged, because end is the time of the last growth seen. If 990 of
    // 1000 packets arrive and the last growth is seen 0.5 s after the start, the result is 990 /
    // 0.5 = 1980.
    uint64_t last = 0;
    auto lastChange = Clock::now();
    auto end = lastChange;
    while (count() < n && Clock::now() - lastChange < std::chrono::milliseconds(200))
    {
        // The polling step also bounds how finely the end time is known.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        uint64_t now = count();
        if (now != last)
        {
            last = now;
            lastChange = end = Clock::now();
        }
    }
    double seconds = std::chrono::duration<double>(end - start).count();
    return count() / seconds;
}

// The reader thread runs before the first packet is sent, and the clock covers sending as well as
// receiving.
double PlainPps(uint64_t n)
{
    int fd = PlainSocket(0);
    uint16_t port = PortOf(fd);
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader(
        [&]
        {
            std::vector<uint8_t> buffer(65536);
            // A timeout of 100 ms makes recvfrom return on a quiet socket, so the reader notices
            // stop; otherwise the join below could wait forever.
            timeval tv{0, 100000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            while (!stop.load())
            {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                if (recvfrom(fd, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &length) > 0)
                    received.fetch_add(1, std::memory_order_relaxed);
            }
        });
    auto start = Clock::now();
    PlainSend(n, port, 0);
    double rate = Rate(
        n, [&] { return received.load(); }, start);
    // The descriptor is closed only after the reader has finished with it.
    stop = true;
    reader.join();
    close(fd);
    return rate;
}

double SessionPps(uint64_t n)
{
    // The sender has to wait: the receiver binds to port 0, and its real port must be read back
    // before it can be set as the destination.
    Sessions s(0, false);
    QelTransportAddress local;
    QelRtpSessionGetActiveRtpReceiveAddress(&s.receiver, &local);
    uint16_t port = QelSocketAddressGetPort(QelTransportAddressGetAddress(&local));
    QelTransportAddressDestruct(&local);
    s.haveSender = true;
    s.Make(&s.sender, 0);
    QelVector_QelTransportAddress to;
    s.Addresses(&to, port);
    QelRtpSessionSetDestinations(&s.sender, &to, nullptr, &s.connection, nullptr);
    QelVector_QelTransportAddressDestruct(&to);
    // The count still holds the previous round's packets, so it is cleared before the first send.
    g_received = 0;
    QelRtpHeader header;
    QelRtpHeaderConstruct(&header, QelMallocAllocatorGet());
    QelRtpHeaderSetSourceId(&header, 0x12345678);
    std::vector<uint8_t> payload(kPayload, 0xD5);
    auto start = Clock::now();
    for (uint64_t i = 0; i < n; ++i)
    {
        QelRtpHeaderSetSequenceNumber(&header, uint16_t(i));
        // The product is taken in 64 bits and then cut to 32, so the timestamp wraps as RTP
        // expects: i = 1431656 gives 4294968000, which becomes 704.
        QelRtpHeaderSetTimestamp(&header, uint32_t(i * 3000));
        QelRtpSessionSendRtp(&s.sender, &header, payload.data(), payload.size(), QEL_TIME_INFINITE);
    }
    QelRtpHeaderDestruct(&header);
    // The result is computed before s is destructed, so the receiver keeps taking packets while
    // Rate waits.
    return Rate(
        n, [] { return g_received.load(); }, start);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        fprintf(stderr, "usage: %s pps N | receive N PORT | send N PORT RATE\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const uint64_t n = strtoull(argv[2], nullptr, 10);
    // The plain sender uses bare sockets only, so it returns before the libraries are initialized.
    // A rate of 0 sends without pauses.
    if (mode == "send" && argc >= 5)
    {
        PlainSend(n, uint16_t(atoi(argv[3])), strtoull(argv[4], nullptr, 10));
        return 0;
    }
    QelRtpInitialize();
    QelRateShaperInitialize();
    if (mode == "pps")
    {
        // Interleaved, twice each, so that neither gets a warmer machine.
        for (int round = 0; round < 2; ++round)
        {
            double plain = PlainPps(n);
            double ours = SessionPps(n);
            printf("round %d: plain %.0f pps, session %.0f pps, ratio %.2f\n", round, plain, ours,
                   ours / plain);
        }
    }
    else if (mode == "receive" && argc >= 4)
    {
        // The sessions live in this block, so they are gone before the libraries are uninitialized
        // below.
        Sessions s(uint16_t(atoi(argv[3])), false);
        printf("ready\n");
        // Output to a pipe is buffered, so without the flush a script waiting for "ready" might
        // not see it. The line appears only once the session is constructed.
        fflush(stdout);
        while (g_received.load() < n)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Uninitializes in the reverse of the order used above.
    QelRateShaperUninitialize();
    QelRtpUninitialize();
    return 0;
}
