// CPU per received packet of the receive path against GStreamer's
// "udpsrc ! rtpbin ! fakesink" on the same packets: a PCMU stream (160-byte
// packets every 20 ms) and a 1.5 Mbit/s stream of 1,200-byte packets, sent
// over loopback UDP by a child process at their real rates. Our side is the
// media session's RTP handler with recording decoders; the CPU of each side
// is its getrusage over the run less that of an idle run of the same length
// (so that GStreamer's start-up and both sides' timers are left out).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QelClientInit.h"
#include "QelClientMediaSession.h"
#include "QelClientReceiver.h"
#include "SDK/Qel/MediaPayload/Tests/QelMediaConnectionTestSupport.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Transport/QelSocketEngine.h"

namespace
{

constexpr double kSeconds = 3.0;
// Raised on whichever thread delivers packets and read by the benchmark, hence atomic.
std::atomic<uint64_t> g_decoded{0};

// Declared ahead because Create and Table refer to each other.
QelDecoder* Create(const QelSource*, const QelMedia* media, QelClientReceiver* owner, void*,
                   QelAllocator*);
// Pairs with the new in Create; the base is destructed first, while its memory is still there.
void Destroy(QelDecoder* d)
{
    QelDecoderDestruct(d);
    delete d;
}
bool Decode(QelDecoder*, const QelRtpHeader*, QelMediaPayload*)
{
    // Relaxed order is enough, as the counter guards no other data.
    g_decoded.fetch_add(1, std::memory_order_relaxed);
    return true;
}
// Built once on first use and kept for the life of the process, so decoders may hold the pointer.
// Slots not set here stay null.
const QelDecoderPlugIn* Table()
{
    static QelDecoderPlugIn table = []
    {
        QelDecoderPlugIn t{};
        t.create = Create;
        t.destroy = Destroy;
        t.decode = Decode;
        return t;
    }();
    return &table;
}
QelDecoder* Create(const QelSource*, const QelMedia* media, QelClientReceiver* owner, void*,
                   QelAllocator*)
{
    auto* d = new QelDecoder;
    QelDecoderConstructBase(d, Table(), media, owner);
    return d;
}

// Adds user and system time, so kernel work on the sockets counts as well.
double CpuSeconds(const rusage& u)
{
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Covers all threads of this process, including the engine thread, but not child processes.
double SelfCpu()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return CpuSeconds(u);
}

// Sends both streams at their rates for kSeconds from a child process (when
// send is set; else only waits); the number of packets.
uint64_t SendStreams(uint16_t audioPort, uint16_t videoPort, bool send)
{
    // Gives 150 audio packets, and 468 video packets from 468.75 cut down; 9600 is the 1,200 bytes
    // in bits.
    const uint64_t audio = uint64_t(kSeconds * 50), video = uint64_t(kSeconds * 1500000 / 9600);
    // Sending from a child keeps its cost out of RUSAGE_SELF, which measures the receiver.
    const pid_t child = fork();
    if (child == 0)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        const auto start = std::chrono::steady_clock::now();
        uint64_t a = 0, v = 0;
        while (send && (a < audio || v < video))
        {
            const double now =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Due times are worked out from the common start, so a late packet does not delay the
            // ones after it: audio packet 50 is due at 1.0 s. Video packets are about 6.4 ms
            // apart.
            const bool audioDue = a < audio && a * 0.02 <= now;
            const bool videoDue = v < video && v * (kSeconds / double(video)) <= now;
            if (!audioDue && !videoDue)
            {
                usleep(500);
                continue;
            }
            // When both are due audio goes first, and video follows on the next pass.
            const bool isAudio = audioDue;
            const uint64_t n = isAudio ? a++ : v++;
            // Twelve bytes of RTP header, then the payload.
            std::vector<uint8_t> p(12 + (isAudio ? 160 : 1200), 0x55);
            // Audio advances 160 ticks a packet and video 576, which is 90000 * 9600 / 1500000.
            // Multiplying before dividing, in 64 bits, keeps the result exact.
            const uint32_t ts = isAudio ? uint32_t(n * 160) : uint32_t(n * 90000 * 9600 / 1500000);
            // These must equal the source IDs that Ours registers, or the packets would belong to
            // no known source.
            const uint32_t ssrc = isAudio ? 2000 : 1000;
            // RTP version 2, with no padding, extension or contributing sources. The fields after
            // it are written high byte first, as RTP requires.
            p[0] = 0x80;
            p[1] = isAudio ? 0 : 96;
            p[2] = uint8_t(n >> 8);
            p[3] = uint8_t(n);
            for (int i = 0; i < 4; ++i)
            {
                p[4 + i] = uint8_t(ts >> (24 - 8 * i));
                p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
            }
            to.sin_port = htons(isAudio ? audioPort : videoPort);
            sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        if (!send)
            usleep(useconds_t(kSeconds * 1e6));
        // Leaves without running the exit handlers and static destructors that the child inherited
        // from the parent.
        _exit(0);
    }
    // Blocks until the child is done, so each call lasts about kSeconds whether it sends or idles,
    // which makes the two runs comparable.
    waitpid(child, nullptr, 0);
    return send ? audio + video : 0;
}

// A complete receiver in this process: an engine thread serves the sockets, and the session passes
// packets to the counting decoders.
struct Ours
{
    QelSocketEngine engine;
    std::thread engineThread;
    std::atomic<bool> stop{false};
    QelUdpTransport udp;
    QelTimerManager timers;
    QelClientMediaSession session;
    QelMediaConnection* audio = nullptr;
    QelMediaConnection* video = nullptr;

    Ours()
    {
        QelAllocator* a = QelMallocAllocatorGet();
        QelClientInitialize();
        QelSocketEngineConstruct(&engine, a);
        engineThread = std::thread(
            [this]
            {
                // The deadline of 10 ms bounds each pass, so the stop flag is looked at regularly
                // even when no packet comes.
                while (!stop)
                    QelSocketEngineExecute(&engine,
                                           QelTimeGetCurrentMonotonicTime() + QelTimeMsecs(10));
            });
        QelSocketEngine* engines = &engine;
        QelUdpTransportConstructEx(&udp, &engines, 1, a);
        QelTimerManagerConstruct(&timers, 64, 1, a);
        QelClientMediaSessionConstruct(&session, "bench", "bench", false, nullptr, &timers, a,
                                       nullptr);
        QelClientMediaSessionRegisterDecoderPlugIn(&session, "PCMU", Table(), nullptr);
        QelClientMediaSessionRegisterDecoderPlugIn(&session, "H264", Table(), nullptr);
        audio = Connection(QEL_SOURCETYPE_AUDIO, 0, "PCMU", 8000);
        video = Connection(QEL_SOURCETYPE_VIDEO, 96, "H264", 90000);
        // The remote sources are announced up front, with the IDs that the sender writes into its
        // packets.
        for (auto [type, id] :
             {std::pair{QEL_SOURCETYPE_AUDIO, 2000u}, std::pair{QEL_SOURCETYPE_VIDEO, 1000u}})
        {
            QelSource source;
            QelSourceConstruct(&source, type, id, a);
            QelClientMediaSessionRegisterRemoteSource(&session, &source, nullptr);
            QelSourceDestruct(&source);
        }
    }
    // The session goes first because it was built on the timers and the transport. The engine
    // thread keeps running until those are gone, and the engine is destructed only after the join,
    // as the thread uses it until then.
    ~Ours()
    {
        QelClientMediaSessionDestruct(&session);
        QelTimerManagerDestruct(&timers);
        QelUdpTransportDestruct(&udp);
        stop = true;
        // Wakes the engine so that the thread sees the flag without waiting out its deadline.
        QelSocketEngineUserWakeup(&engine);
        engineThread.join();
        QelSocketEngineDestruct(&engine);
        QelClientUninitialize();
    }
    // Describes a loopback connection with a single codec and lets the session create it. The
    // local descriptions are destructed once they have been handed on.
    QelMediaConnection* Connection(QelSourceType type, uint32_t pt, const char* codec,
                                   uint32_t rate)
    {
        QelAllocator* a = QelMallocAllocatorGet();
        QelConnection c;
        QelConnectionConstruct(&c, 1, type, QEL_PROFILE_AVPF, a);
        mctest::AddLoopbackComponents(&c, QelUdpTransportGetTransport(&udp), a);
        QelVector_QelMedia media;
        QelVector_QelMediaConstructDefault(&media, a);
        QelMedia m;
        QelMediaConstruct(&m, pt, codec, a);
        m.clockRate = rate;
        QelVector_QelMediaPushBack(&media, &m);
        QelMediaDestruct(&m);
        QelConnectionSetMedia(&c, &media);
        QelVector_QelMediaDestruct(&media);
        QelMediaConnection* mc = QelClientMediaSessionCreateConnection(&session, &c);
        QelConnectionDestruct(&c);
        return mc;
    }
    // Asks the connection for the port it receives on, so that the sender can be pointed at it.
    static uint16_t Port(QelMediaConnection* mc)
    {
        QelTransportAddress address;
        QelMediaConnectionGetActiveRtpReceiveAddress(mc, &address);
        const uint16_t port = QelSocketAddressGetPort(QelTransportAddressGetAddress(&address));
        QelTransportAddressDestruct(&address);
        return port;
    }
    // CPU seconds of this process over one run.
    double Run(bool send)
    {
        const double before = SelfCpu();
        SendStreams(Port(audio), Port(video), send);
        // Gives the engine thread time to handle packets still queued in the socket before the CPU
        // time is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return SelfCpu() - before;
    }
};

// CPU seconds of a GStreamer receiver over one run.
double GStreamerRun(bool send)
{
    const uint16_t audioPort = 47000, videoPort = 47002;
    const pid_t gst = fork();
    if (gst == 0)
    {
        const std::string a = std::to_string(audioPort), v = std::to_string(videoPort);
        // Replaces the child with a pipeline that receives both streams; the caps carry the same
        // payload types and clock rates as the sender's packets.
        execlp("gst-launch-1.0", "gst-launch-1.0", "-q", "rtpbin", "name=rb", "udpsrc",
               ("port=" + a).c_str(),
               "caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0",
               "!", "rb.recv_rtp_sink_0", "udpsrc", ("port=" + v).c_str(),
               "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96",
               "!", "rb.recv_rtp_sink_1", "rb.", "!", "fakesink", "sync=false", "rb.", "!",
               "fakesink", "sync=false", static_cast<char*>(nullptr));
        // Reached only if the program could not be started.
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800)); // start-up
    SendStreams(audioPort, videoPort, send);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(gst, SIGTERM);
    int status = 0;
    rusage u{};
    // Reaps the child and returns the usage of that process alone. Start-up is included, which is
    // why the caller subtracts an idle run.
    wait4(gst, &status, 0, &u);
    return CpuSeconds(u);
}

void BM_ReceivePathAgainstGStreamer(benchmark::State& state)
{
    for (auto _ : state)
    {
        double ours = 0, oursIdle = 0;
        {
            // The inner scope destructs our receiver before GStreamer is measured, so its threads
            // do not compete for the CPU.
            Ours o;
            oursIdle = o.Run(false);
            // Cleared after the idle run, so the count covers the loaded run only.
            g_decoded = 0;
            ours = o.Run(true);
        }
        const double gstIdle = GStreamerRun(false);
        const double gst = GStreamerRun(true);
        const double packets =
            double(uint64_t(kSeconds * 50) + uint64_t(kSeconds * 1500000 / 9600));
        state.counters["packets"] = packets;
        state.counters["decoded"] = double(g_decoded.load());
        // The extra CPU of the loaded run, in microseconds, spread over the 618 packets sent: 6.18
        // ms extra would be 10 per packet.
        state.counters["ours_us_per_packet"] = (ours - oursIdle) * 1e6 / packets;
        state.counters["gst_us_per_packet"] = (gst - gstIdle) * 1e6 / packets;
        // Below 1 means our path used less CPU than GStreamer's.
        state.counters["ratio"] = (ours - oursIdle) / (gst - gstIdle);
    }
}
// One iteration already holds four runs of about 3 s plus the waits, over 14 s in all, so the
// repeat count is fixed at one.
BENCHMARK(BM_ReceivePathAgainstGStreamer)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
