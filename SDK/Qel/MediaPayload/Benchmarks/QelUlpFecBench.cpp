// FEC per media packet, ours against GStreamer's rtpulpfecenc and
// rtpulpfecdec on the same packets in the same process.
//
// Protect and encode: every media packet goes through the in-order sender in
// groups of four (a frame: the marker ends the group) and each completed FEC
// packet is encoded; GStreamer's rtpulpfecenc (percentage 25, one FEC packet
// per frame of four) takes the same packets and its output is taken from an
// appsink.
// Rebuild: per frame three media packets and the frame's FEC packet arrive
// and the missing packet is rebuilt; ours parses the RTP headers and feeds the
// FEC receiver; GStreamer's rtpulpfecdec, behind an rtpstorage, gets the same
// packets and a lost-packet event for the missing one.
//
// GStreamer is measured two ways: through appsrc (its own streaming thread
// carries each packet) and pushed from a pad of ours into the first element
// (the whole chain runs in the caller, as ours does); both end in an appsink.
// Three shapes: 1,200-byte payloads, payloads of 200 to 1,200 bytes, and
// 1,200-byte payloads behind a one-byte-form header extension. Runs are
// interleaved in chunks; the program prints ns per media packet for each side
// and the ratios, then the SSE2 XOR against the plain one per 1,200 bytes.
// Google Benchmark then times our sides and the two XOR kernels.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QelMediaPayload.h"
#include "QelUlpFecReceiver.h"
#include "QelUlpFecRtp.h"
#include "SDK/Qel/MediaPayload/Tests/GstPeer/QelGstRtpPipeline.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"

namespace
{
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSsrc = 0x11223344;
constexpr uint8_t kMediaPt = 96, kFecPt = 100;
constexpr size_t kFrames = 512; // four media packets each (set-up costs fade)

QelAllocator* Alloc()
{
    return QelMallocAllocatorGetDefault();
}

Bytes RtpPacket(uint8_t pt, uint16_t seq, uint32_t ts, bool marker, const Bytes& extension,
                const Bytes& payload)
{
    const size_t header = 12 + (extension.empty() ? 0 : 4 + extension.size());
    Bytes p(header + payload.size());
    p[0] = uint8_t(0x80 | (extension.empty() ? 0 : 0x10));
    p[1] = uint8_t((marker ? 0x80 : 0) | pt);
    for (int i = 0; i < 2; ++i)
        p[2 + i] = uint8_t(seq >> (8 - 8 * i));
    for (int i = 0; i < 4; ++i)
    {
        p[4 + i] = uint8_t(ts >> (24 - 8 * i));
        p[8 + i] = uint8_t(kSsrc >> (24 - 8 * i));
    }
    if (!extension.empty())
    {
        p[12] = 0xBE;
        p[13] = 0xDE;
        p[15] = uint8_t(extension.size() / 4);
        memcpy(&p[16], extension.data(), extension.size());
    }
    if (!payload.empty())
        memcpy(&p[header], payload.data(), payload.size());
    return p;
}

struct Shape
{
    const char* name;
    std::vector<Bytes> media; // frames of four, the marker on the last
    // Per frame: the three media packets that arrive, the FEC packet (in the
    // media's sequence space after the frame) and the missing sequence number.
    std::vector<Bytes> arrive;
    std::vector<uint16_t> missing;
};

// Header and payload of a packet, as our sender gets them.
struct Parsed
{
    explicit Parsed(const Bytes& packet)
    {
        QelRtpHeaderConstruct(&header, Alloc());
        QelDataBuffer whole;
        QelDataBufferConstruct(&whole, packet.size(), Alloc());
        memcpy(whole.data, packet.data(), packet.size());
        whole.length = packet.size();
        QelDataBufferConstruct(&payload, 0, Alloc());
        QelRtpHeaderFromBuf(&header, &whole, &payload);
        QelDataBufferDestruct(&whole);
    }
    ~Parsed()
    {
        QelDataBufferDestruct(&payload);
        QelRtpHeaderDestruct(&header);
    }
    QelRtpHeader header;
    QelDataBuffer payload;
};

Shape MakeShape(const char* name, size_t (*length)(size_t), bool extension)
{
    Shape shape{name, {}, {}, {}};
    const Bytes ext = {0x60, 0x11, 0x72, 0x01, 0x02, 0x03, 0x00, 0x00};
    uint16_t seq = 1000;
    QelUlpFecInOrderSender sender;
    QelUlpFecInOrderSenderConstruct(&sender, Alloc());
    QelList_QelSharedPtr_QelUlpFecPacket completed;
    QelList_QelSharedPtr_QelUlpFecPacketConstructDefault(&completed, Alloc());
    for (size_t f = 0; f < kFrames; ++f)
    {
        std::vector<Bytes> frame;
        for (size_t k = 0; k < 4; ++k)
        {
            const size_t i = 4 * f + k;
            Bytes payload(length(i));
            for (size_t b = 0; b < payload.size(); ++b)
                payload[b] = uint8_t(i * 13 + b);
            frame.push_back(RtpPacket(kMediaPt, seq++, 3000 * uint32_t(f), k == 3,
                                      extension ? ext : Bytes(), payload));
            shape.media.push_back(frame.back());
            Parsed parsed(frame.back());
            QelUlpFecInOrderSenderProcessPacket(&sender, &parsed.header, &parsed.payload, k == 3,
                                                nullptr, &completed);
        }
        QelDataBuffer wire;
        QelDataBufferConstruct(&wire, 0, Alloc());
        QelUlpFecPacketEncodePayload(
            QelSharedPtr_QelUlpFecPacketGet(QelList_QelSharedPtr_QelUlpFecPacketFront(&completed)),
            &wire, Alloc());
        QelList_QelSharedPtr_QelUlpFecPacketPopFront(&completed);
        const Bytes fec = RtpPacket(kFecPt, seq++, 3000 * uint32_t(f), false, Bytes(),
                                    Bytes(wire.data, wire.data + wire.length));
        QelDataBufferDestruct(&wire);
        // The second packet of each frame is lost.
        shape.missing.push_back(uint16_t(seq - 4));
        shape.arrive.insert(shape.arrive.end(), {frame[0], frame[2], frame[3], fec});
    }
    QelList_QelSharedPtr_QelUlpFecPacketDestruct(&completed);
    QelUlpFecInOrderSenderDestruct(&sender);
    return shape;
}

std::vector<Shape> Shapes()
{
    std::vector<Shape> shapes;
    shapes.push_back(MakeShape(
        "1200", [](size_t) -> size_t { return 1200; }, false));
    shapes.push_back(MakeShape(
        "mixed", [](size_t i) -> size_t { return 200 + (i * 397) % 1001; }, false));
    shapes.push_back(MakeShape(
        "ext", [](size_t) -> size_t { return 1200; }, true));
    return shapes;
}

// ---------------------------------------------------------------- our sides

// The arriving packets as received datagrams.
class Datagrams
{
  public:
    explicit Datagrams(const std::vector<Bytes>& packets) : buffers(packets.size())
    {
        for (size_t i = 0; i < packets.size(); ++i)
        {
            QelDataBufferConstruct(&buffers[i], packets[i].size(), Alloc());
            memcpy(buffers[i].data, packets[i].data(), packets[i].size());
            buffers[i].length = packets[i].size();
        }
    }
    ~Datagrams()
    {
        for (QelDataBuffer& b : buffers)
            QelDataBufferDestruct(&b);
    }
    std::vector<QelDataBuffer> buffers;
};

// Protects and encodes the shape's media packets; returns the FEC packets made.
size_t OursProtect(const std::vector<std::unique_ptr<Parsed>>& media, QelDataBuffer* wire)
{
    QelUlpFecInOrderSender sender;
    QelUlpFecInOrderSenderConstruct(&sender, Alloc());
    QelList_QelSharedPtr_QelUlpFecPacket completed;
    QelList_QelSharedPtr_QelUlpFecPacketConstructDefault(&completed, Alloc());
    size_t made = 0;
    for (const auto& m : media)
    {
        QelUlpFecInOrderSenderProcessPacket(&sender, &m->header, &m->payload, m->header.marker,
                                            nullptr, &completed);
        while (!QelList_QelSharedPtr_QelUlpFecPacketEmpty(&completed))
        {
            made += QelUlpFecPacketEncodePayload(
                QelSharedPtr_QelUlpFecPacketGet(
                    QelList_QelSharedPtr_QelUlpFecPacketFront(&completed)),
                wire, Alloc());
            QelList_QelSharedPtr_QelUlpFecPacketPopFront(&completed);
        }
    }
    QelList_QelSharedPtr_QelUlpFecPacketDestruct(&completed);
    QelUlpFecInOrderSenderDestruct(&sender);
    return made;
}

void CountRebuilt(QelUlpFecReceiver*, void* user, const QelRtpHeader*, const QelDataBuffer*)
{
    ++*static_cast<size_t*>(user);
}

// Parses and receives the arriving packets; returns the packets rebuilt.
size_t OursRebuild(const std::vector<QelDataBuffer>& arrive)
{
    size_t rebuilt = 0;
    QelUlpFecReceiver receiver;
    QelUlpFecReceiverConstruct(&receiver, kSsrc, 256, CountRebuilt, &rebuilt, Alloc());
    QelRtpHeader header;
    QelRtpHeaderConstruct(&header, Alloc());
    QelDataBuffer payload;
    QelDataBufferConstruct(&payload, 0, Alloc());
    for (const QelDataBuffer& packet : arrive)
    {
        QelRtpHeaderFromBuf(&header, &packet, &payload);
        if (header.payloadType == kFecPt)
            QelUlpFecReceiverFecPacketReceived(&receiver, &payload);
        else
            QelUlpFecReceiverMediaPacketReceived(&receiver, &header, &payload);
    }
    QelDataBufferDestruct(&payload);
    QelRtpHeaderDestruct(&header);
    QelUlpFecReceiverDestruct(&receiver);
    return rebuilt;
}

// ---------------------------------------------------------------- GStreamer's sides

std::string Caps()
{
    return std::string(gstrtp::kVideoCaps) + ",payload=" + std::to_string(kMediaPt);
}

// The decoder learns the stream's SSRC from its caps (rtpbin's SSRC
// demultiplexer adds it).
std::string DecoderCaps()
{
    return Caps() + ",ssrc=(uint)" + std::to_string(kSsrc);
}

const char kEncoder[] = "rtpulpfecenc name=first pt=100 percentage=25";
const char kDecoder[] = "rtpstorage name=first size-time=1000000000 ! rtpulpfecdec name=dec pt=100";

GstEvent* LostEvent(uint16_t seq, GstClockTime pts)
{
    return gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                                gst_structure_new("GstRTPPacketLost", "seqnum", G_TYPE_UINT,
                                                  unsigned(seq), "timestamp", G_TYPE_UINT64, pts,
                                                  "duration", G_TYPE_UINT64, guint64(0), "retry",
                                                  G_TYPE_UINT, 0u, nullptr));
}

void GiveStorage(gstrtp::Pipeline* pipeline)
{
    GObject* internal = nullptr;
    g_object_get(pipeline->Element("first"), "internal-storage", &internal, nullptr);
    g_object_set(pipeline->Element("dec"), "storage", internal, nullptr);
    g_object_unref(internal);
}

// What differs between the two ways into GStreamer. From a pad of ours
// every packet has left when Push returns: it is taken at once. Through
// appsrc the packets are taken at the end of the stream (its streaming
// thread also delivers an event sent from outside only before the next
// buffer, or the end).
size_t Take(gstrtp::PadPipeline* pipeline)
{
    size_t taken = 0;
    gstrtp::Packet packet;
    while (pipeline->Pull(&packet, 0))
        ++taken;
    return taken;
}

size_t Take(gstrtp::AppPipeline*)
{
    return 0;
}

size_t Finish(gstrtp::PadPipeline*)
{
    return 0;
}

size_t Finish(gstrtp::AppPipeline* pipeline)
{
    return pipeline->Finish().size();
}

bool SendEvent(gstrtp::PadPipeline* pipeline, GstEvent* event)
{
    return pipeline->PushEvent(event);
}

bool SendEvent(gstrtp::AppPipeline* pipeline, GstEvent* event)
{
    return pipeline->SendDownstream(event);
}

// Packets out of rtpulpfecenc for the shape's media packets.
template <class P> size_t GstProtect(const Shape& shape)
{
    P pipeline(Caps(), kEncoder);
    size_t out = 0;
    for (const Bytes& m : shape.media)
    {
        pipeline.Push(m);
        out += Take(&pipeline);
    }
    return out + Finish(&pipeline);
}

// Packets rebuilt by rtpulpfecdec: per frame its three media packets and
// the FEC packet arrive, then the lost-packet event of the missing one.
template <class P> size_t GstRebuild(const Shape& shape)
{
    P pipeline(DecoderCaps(), kDecoder);
    GiveStorage(&pipeline);
    GstClockTime pts = 0;
    for (size_t f = 0; f < shape.missing.size(); ++f)
    {
        for (size_t k = 0; k < 4; ++k)
            pipeline.Push(shape.arrive[4 * f + k]);
        SendEvent(&pipeline, LostEvent(shape.missing[f], pts));
        pts += 4 * GST_MSECOND;
        Take(&pipeline);
    }
    Finish(&pipeline);
    guint recovered = 0;
    g_object_get(pipeline.Element("dec"), "recovered", &recovered, nullptr);
    return recovered;
}

// ---------------------------------------------------------------- interleaved comparison

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Runs the sides in turn, rounds times, and returns each side's total time.
std::vector<double> Interleave(size_t rounds, const std::vector<std::function<size_t()>>& sides,
                               const std::vector<size_t>& expected, const char* what)
{
    std::vector<double> total(sides.size(), 0);
    for (size_t r = 0; r < rounds; ++r)
        for (size_t s = 0; s < sides.size(); ++s)
        {
            const auto start = Clock::now();
            const size_t result = sides[s]();
            total[s] += Seconds(Clock::now() - start);
            if (result != expected[s])
                fprintf(stderr, "%s side %zu: %zu instead of %zu\n", what, s, result, expected[s]);
        }
    return total;
}

void Compare()
{
    const size_t rounds = 10;
    for (const Shape& shape : Shapes())
    {
        std::vector<std::unique_ptr<Parsed>> media;
        for (const Bytes& m : shape.media)
            media.push_back(std::make_unique<Parsed>(m));
        const Datagrams arrive(shape.arrive);
        QelDataBuffer wire;
        QelDataBufferConstruct(&wire, 0, Alloc());
        const double packets = double(shape.media.size() * rounds);

        const std::vector<double> protect =
            Interleave(rounds,
                       {[&] { return OursProtect(media, &wire); },
                        [&] { return GstProtect<gstrtp::PadPipeline>(shape); },
                        [&] { return GstProtect<gstrtp::AppPipeline>(shape); }},
                       {kFrames, 5 * kFrames, 5 * kFrames}, "protect");
        const std::vector<double> rebuild =
            Interleave(rounds,
                       {[&] { return OursRebuild(arrive.buffers); },
                        [&] { return GstRebuild<gstrtp::PadPipeline>(shape); },
                        [&] { return GstRebuild<gstrtp::AppPipeline>(shape); }},
                       {kFrames, kFrames, kFrames}, "rebuild");
        for (const auto& [name, t] :
             {std::make_pair("protect+encode", protect), std::make_pair("rebuild", rebuild)})
            printf("%-6s %-15s ours %8.1f ns/packet; GStreamer pad-pushed %8.1f ns/packet "
                   "(ratio %.3f), through appsrc %8.1f ns/packet (ratio %.3f)\n",
                   shape.name, name, 1e9 * t[0] / packets, 1e9 * t[1] / packets, t[0] / t[1],
                   1e9 * t[2] / packets, t[0] / t[2]);
        QelDataBufferDestruct(&wire);
    }

    // The XOR kernels on 1,200-byte bodies at the offsets the protection
    // sees (a header extension moves the payload off alignment).
    std::vector<uint8_t> dst(1300, 0x5A), src(1300, 0xA5);
    const size_t reps = 200000;
    double sse2 = 0, plain = 0;
    for (int chunk = 0; chunk < 10; ++chunk)
    {
        auto start = Clock::now();
        for (size_t i = 0; i < reps; ++i)
            QelUlpFecRtpXorBytes_SSE2_(dst.data() + (i & 15), src.data() + 3, 1200);
        sse2 += Seconds(Clock::now() - start);
        benchmark::DoNotOptimize(dst.data());
        start = Clock::now();
        for (size_t i = 0; i < reps; ++i)
            QelUlpFecRtpXorBytes_Plain_(dst.data() + (i & 15), src.data() + 3, 1200);
        plain += Seconds(Clock::now() - start);
        benchmark::DoNotOptimize(dst.data());
    }
    printf("XOR of 1200 bytes: SSE2 %.1f ns, plain %.1f ns (plain / SSE2 %.2f)\n",
           1e9 * sse2 / (10 * reps), 1e9 * plain / (10 * reps), plain / sse2);
}

// ---------------------------------------------------------------- Google Benchmark

void BM_OursProtectAndEncode(benchmark::State& state)
{
    const Shape shape = Shapes()[0];
    std::vector<std::unique_ptr<Parsed>> media;
    for (const Bytes& m : shape.media)
        media.push_back(std::make_unique<Parsed>(m));
    QelDataBuffer wire;
    QelDataBufferConstruct(&wire, 0, Alloc());
    for (auto _ : state)
        benchmark::DoNotOptimize(OursProtect(media, &wire));
    state.SetItemsProcessed(int64_t(state.iterations() * shape.media.size()));
    QelDataBufferDestruct(&wire);
}
BENCHMARK(BM_OursProtectAndEncode);

void BM_OursRebuild(benchmark::State& state)
{
    const Shape shape = Shapes()[0];
    const Datagrams arrive(shape.arrive);
    for (auto _ : state)
        benchmark::DoNotOptimize(OursRebuild(arrive.buffers));
    state.SetItemsProcessed(int64_t(state.iterations() * shape.media.size()));
}
BENCHMARK(BM_OursRebuild);

void BM_Xor(benchmark::State& state, void (*xorBytes)(uint8_t*, const uint8_t*, QelSizeT))
{
    std::vector<uint8_t> dst(1300, 0x5A), src(1300, 0xA5);
    for (auto _ : state)
    {
        xorBytes(dst.data() + 1, src.data() + 3, size_t(state.range(0)));
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * state.range(0)));
}
BENCHMARK_CAPTURE(BM_Xor, SSE2, QelUlpFecRtpXorBytes_SSE2_)->Arg(1200)->Arg(100);
BENCHMARK_CAPTURE(BM_Xor, Plain, QelUlpFecRtpXorBytes_Plain_)->Arg(1200)->Arg(100);

} // namespace

int main(int argc, char** argv)
{
    if (!QelMediaPayloadInitialize())
        return 1;
    gstrtp::Init();
    Compare();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QelMediaPayloadUninitialize();
    return 0;
}
