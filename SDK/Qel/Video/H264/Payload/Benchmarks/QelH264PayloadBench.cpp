// The receive side of the payload formats per RTP packet, against
// GStreamer's rtph264depay on the same packets in the same process.
//
// Ours: the RTP header, then the STAP-A split or the FU-A parse, the layer
// information, and for a STAP-A that opens with a PACSI the PACSI read and
// the packet tracker step. GStreamer: the packet pushed from a pad into
// rtph264depay, whose access units an appsink takes and drops (one thread:
// the pad push runs the whole chain in the caller).
//
// Two shapes: the ffmpeg-packetised x264 stream of the test fixtures
// (single NAL units, STAP-A, FU-A; no PACSI), and a generated SVC stream of 3
// dependency layers at 3 temporal levels (a STAP-A of PACSI, prefix unit
// and slice per layer, FU-As for large base-layer IDR slices). Runs are
// interleaved in chunks; the program prints ns per packet for both sides,
// their ratio, and the tracker step alone. Google Benchmark then times the
// same work.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "QelH264Payload.h"
#include "QelH264Rtp.h"
#include "QelH264SvcPacketTracker.h"
#include "QelH264SvcRtp.h"
#include "SDK/Qel/Video/H264/Payload/Tests/PayloadTestSupport.h"
#include "SDK/Qel/Rtp/QelRtp.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"

namespace
{
using payloadtest::Buf;
using payloadtest::Bytes;
using payloadtest::NalVector;

QelAllocator* Alloc()
{
    return QelMallocAllocatorGetDefault();
}

struct Packet
{
    Bytes bytes;
    bool ssei; // the first packet of an IDR access unit carries the scalability SEI
};

// The fixture's ffmpeg packets, repeated with running numbers.
std::vector<Packet> AvcShape(size_t repeats)
{
    const std::vector<Bytes> fixture =
        payloadtest::ReadPackets(std::string(QEL_PAYLOAD_FIXTURES) + "/Ffmpeg_rtp.pkts");
    // Without packets there would be nothing to time, and the averages would divide by zero, so
    // the program stops here.
    if (fixture.empty())
    {
        fprintf(stderr, "no fixture packets\n");
        exit(1);
    }
    std::vector<Packet> packets;
    // Sixteen bits like the RTP field, so long streams wrap from 65535 to 0 as a real sender's
    // would.
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    for (size_t r = 0; r < repeats; ++r)
        for (const Bytes& p : fixture)
        {
            // The marker is the top bit of the second RTP byte. Only the payload after the 12-byte
            // header is kept; a new header with running numbers goes in front, so that repeats of
            // the fixture form one continuous stream.
            const bool marker = (p[1] & 0x80) != 0;
            packets.push_back(
                {payloadtest::Rtp(seq++, timestamp, marker, Bytes(p.begin() + 12, p.end())),
                 false});
            // The marker closes an access unit, so packets of one unit share a timestamp. 3000
            // ticks of the 90 kHz clock are 1/30 s.
            if (marker)
                timestamp += 3000;
        }
    return packets;
}

// Four bytes: the NAL header and the three-byte SVC extension that PACSI, prefix and type 20 units
// share. For type 14, idr, did 1 and tid 2 they are 0x6E, 0xC0, 0x10 and 0x47.
Bytes SvcHeader(uint8_t type, bool idr, uint8_t did, uint8_t tid)
{
    return {static_cast<uint8_t>(0x60 | type), static_cast<uint8_t>(0x80 | (idr ? 0x40 : 0)),
            static_cast<uint8_t>(did << 4), static_cast<uint8_t>(tid << 5 | 0x07)};
}

// The order of units is kept. A PACSI has to be passed first, because the receive side looks for
// it only in the first unit.
Bytes StapA(const std::vector<Bytes>& units)
{
    NalVector v(units);
    Buf out;
    QelH264RtpPacketBuildStapA(&v.v, &out.b, Alloc());
    return out.bytes();
}

std::vector<Bytes> FuA(const Bytes& unit)
{
    Buf nal(unit);
    std::vector<Bytes> out;
    for (uint64_t start = 0; start < unit.size();)
    {
        // Offsets count from the NAL header byte, which is not repeated as fragment data; hence
        // the first range is one byte longer and each full fragment carries 1198 bytes. A unit of
        // 3001 bytes is cut into 0-1199, 1199-2397 and 2397-3001.
        const uint64_t end = std::min<uint64_t>(unit.size(), std::max<uint64_t>(start, 1) + 1198);
        Buf fu;
        QelH264RtpPacketBuildFuA(&nal.b, start, end, &fu.b, Alloc());
        out.push_back(fu.bytes());
        start = end;
    }
    return out;
}

std::vector<Packet> SvcShape(size_t accessUnits)
{
    // A fixed seed gives the same sizes and bytes in each call, so both sides and repeated rounds
    // work on equal streams.
    std::mt19937 rng(7);
    std::vector<Packet> packets;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint8_t tl0 = 0;
    uint16_t idr = 0;
    for (size_t au = 0; au < accessUnits; ++au)
    {
        const size_t n = au % 16;
        const bool isIdr = n == 0;
        // An IDR opens each group of 16, and the temporal levels within a group repeat as 0, 2, 1,
        // 2.
        const uint8_t tid = n % 4 == 0 ? 0 : n % 2 == 0 ? 1 : 2;
        idr = static_cast<uint16_t>(idr + isIdr);
        // tl0 counts the level 0 pictures since the IDR: it is 0, 1, 2, 3 at positions 0, 4, 8 and
        // 12, and higher levels carry the value of the level 0 picture before them.
        tl0 = isIdr ? 0 : static_cast<uint8_t>(tl0 + (tid == 0));
        std::vector<Bytes> payloads;
        std::vector<bool> sseis;
        for (uint8_t d = 0; d < 3; ++d)
        {
            Bytes pacsi = SvcHeader(30, isIdr, d, tid);
            // The two counters follow the flag byte, with idr split high byte first.
            pacsi.insert(pacsi.end(),
                         {0xC6, tl0, static_cast<uint8_t>(idr >> 8), static_cast<uint8_t>(idr)});
            const Bytes prefix = SvcHeader(14, isIdr, d, tid);
            Bytes slice;
            // The base layer uses a plain one-byte NAL header, 0x65 for IDR and 0x41 otherwise, so
            // the prefix unit has to supply its layer data. Higher layers carry theirs in the
            // slice's own header.
            if (d == 0)
                slice = {static_cast<uint8_t>(isIdr ? 0x65 : 0x41)};
            else
                slice = SvcHeader(20, isIdr, d, tid);
            const size_t bytes = isIdr ? (d == 0 ? 3000 : 900) : 120 + rng() % 500;
            for (size_t i = 0; i < bytes; ++i)
                slice.push_back(static_cast<uint8_t>(rng()));
            // Only the base-layer IDR slice, 3001 bytes, gets past this limit; the others reach at
            // most 904. An IDR access unit thus has 1 + 3 + 1 + 1 = 6 packets and the others 3, or
            // 51 packets per group of 16.
            if (slice.size() > 1100)
            {
                payloads.push_back(StapA({pacsi, prefix}));
                sseis.push_back(isIdr && d == 0);
                for (const Bytes& fu : FuA(slice))
                {
                    payloads.push_back(fu);
                    sseis.push_back(false);
                }
            }
            else
            {
                payloads.push_back(StapA({pacsi, prefix, slice}));
                sseis.push_back(isIdr && d == 0);
            }
        }
        // payloads and sseis are filled in step, one flag per payload. The marker goes on the last
        // packet of the access unit, across the layers.
        for (size_t i = 0; i < payloads.size(); ++i)
            packets.push_back(
                {payloadtest::Rtp(seq++, timestamp, i + 1 == payloads.size(), payloads[i]),
                 sseis[i]});
        timestamp += 3000;
    }
    return packets;
}

// ---- ours
// -----------------------------------------------------------------------------------------

struct Ours
{
    // Sets up everything the receive path needs before timing starts. The records are plain C
    // structs released by the destructor, and the tracker is given this as its user pointer, so an
    // Ours must stay in place and not be copied.
    explicit Ours(const std::vector<Packet>& packets)
    {
        QelRtpInitialize();
        QelH264PayloadInitialize();
        QelRtpHeaderConstruct(&header, Alloc());
        QelDataBufferConstruct(&payload, 0, Alloc());
        QelDataBufferConstruct(&fragment, 0, Alloc());
        QelVector_QelDataBufferConstructDefault(&nals, Alloc());
        QelH264SvcScalabilityInfoSeiConstruct(&ssei, 9, Alloc());
        // Describes the nine layers of the generated stream, three temporal levels per dependency
        // layer: i = 5 becomes did 1, tid 2.
        for (uint32_t i = 0; i < 9; ++i)
        {
            QelH264SvcScalabilityInfoSeiLyrCfg* layer =
                QelH264SvcScalabilityInfoSeiGetLyrCfg(&ssei, i);
            QelH264SvcScalabilityInfoSeiLyrCfgSetDId(layer, static_cast<uint8_t>(i / 3));
            QelH264SvcScalabilityInfoSeiLyrCfgSetTId(layer, static_cast<uint8_t>(i % 3));
        }
        for (const Packet& p : packets)
        {
            QelDataBuffer b;
            QelDataBufferConstruct(&b, p.bytes.size(), Alloc());
            memcpy(b.data, p.bytes.data(), p.bytes.size());
            b.length = p.bytes.size();
            // Copies the struct only, so the data pointer passes to the vector and is released
            // through it in the destructor.
            buffers.push_back(b);
            sseiFlags.push_back(p.ssei);
        }
        Restart();
    }
    ~Ours()
    {
        QelH264SvcPacketTrackerDestruct(&tracker);
        for (QelDataBuffer& b : buffers)
            QelDataBufferDestruct(&b);
        QelH264SvcScalabilityInfoSeiDestruct(&ssei);
        QelVector_QelDataBufferDestruct(&nals);
        QelDataBufferDestruct(&fragment);
        QelDataBufferDestruct(&payload);
        QelRtpHeaderDestruct(&header);
        QelH264PayloadUninitialize();
        QelRtpUninitialize();
    }
    // Replaces the tracker with a fresh one. It is needed before the packets are played again,
    // since their sequence numbers then jump back to the start. The flag keeps the first call,
    // from the constructor, from destructing a tracker that does not exist yet.
    void Restart()
    {
        if (constructed)
            QelH264SvcPacketTrackerDestruct(&tracker);
        constructed = QelH264SvcPacketTrackerConstruct(&tracker, 1024, Needed, NotNeeded, this,
                                                       Alloc()) != nullptr;
    }
    // Empty callbacks, so that the time measured is the tracker's own.
    static void Needed(QelH264SvcPacketTracker*, uint16_t) {}
    static void NotNeeded(QelH264SvcPacketTracker*, uint16_t, int32_t) {}

    // One packet; the sum keeps the work observable.
    uint64_t Receive(size_t i)
    {
        if (!QelRtpHeaderFromBuf(&header, &buffers[i], &payload))
            abort();
        uint8_t tid = 0;
        uint8_t did = 0;
        uint8_t qid = 0;
        uint64_t sum = 0;
        switch (QelH264RtpPacketClassify(&payload))
        {
        case QEL_H264_RTP_PACKET_TYPE_STAP_A:
        {
            if (!QelH264RtpPacketParseStapA(&payload, &nals))
                abort();
            sum += QelH264SvcRtpPacketGetLayerInfo(&payload, &tid, &did, &qid);
            const QelDataBuffer* first = QelVector_QelDataBufferAtConst(&nals, 0);
            // The NAL type is the low five bits of the first byte. The fixture's STAP-As have no
            // PACSI, so they skip the tracker and cost only the split and the layer information.
            if ((first->data[0] & 0x1F) == QEL_H264_NAL_TYPE_PACSI)
            {
                QelH264SvcPacsi pacsi;
                if (QelH264SvcPacsiConstructFromBuffer(&pacsi, first, Alloc()) == nullptr)
                    abort();
                if (pacsi.pacsiHeader.y != 0)
                {
                    bool ignore = false;
                    sum += QelH264SvcPacketTrackerPacketReceived(
                        &tracker, QelRtpHeaderGetSequenceNumber(&header), &pacsi,
                        sseiFlags[i] ? &ssei : nullptr, nullptr, &ignore);
                }
                QelH264SvcPacsiDestruct(&pacsi);
            }
            sum += QelVector_QelDataBufferSize(&nals);
            break;
        }
        case QEL_H264_RTP_PACKET_TYPE_FU_A:
        {
            bool start = false;
            bool end = false;
            uint8_t nalHeader = 0;
            if (!QelH264RtpPacketParseFuA(&payload, &fragment, &start, &end, &nalHeader))
                abort();
            sum += QelH264SvcRtpPacketGetLayerInfo(&payload, &tid, &did, &qid) + fragment.length;
            break;
        }
        default:
            sum += QelH264SvcRtpPacketGetLayerInfo(&payload, &tid, &did, &qid) + payload.length;
            break;
        }
        return sum + tid + did + qid;
    }

    // The header, payload, fragment and nals are reused from packet to packet, so Receive is not
    // reentrant and their contents hold only until the next call.
    QelRtpHeader header;
    QelDataBuffer payload;
    QelDataBuffer fragment;
    QelVector_QelDataBuffer nals;
    QelH264SvcScalabilityInfoSei ssei;
    QelH264SvcPacketTracker tracker;
    bool constructed = false;
    std::vector<QelDataBuffer> buffers;
    std::vector<bool> sseiFlags;
};

// ---- GStreamer
// --------------------------------------------------------------------------------------

struct Gst
{
    explicit Gst(const std::vector<Packet>& packets)
    {
        gst_init(nullptr, nullptr);
        pipeline = gst_pipeline_new("bench");
        depay = gst_element_factory_make("rtph264depay", nullptr);
        sink = gst_element_factory_make("appsink", nullptr);
        if (pipeline == nullptr || depay == nullptr || sink == nullptr)
        {
            fprintf(stderr, "rtph264depay or appsink missing\n");
            exit(1);
        }
        // Asking for alignment=au makes the depayloader hand over whole access units, so samples
        // counts access units and not packets.
        GstCaps* outCaps =
            gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
        // With sync off the sink does not wait for the clock; otherwise presentation times would
        // be measured instead of work.
        g_object_set(sink, "sync", FALSE, "caps", outCaps, nullptr);
        gst_caps_unref(outCaps);
        GstAppSinkCallbacks callbacks = {};
        callbacks.new_sample = [](GstAppSink* s, gpointer user) -> GstFlowReturn
        {
            // The sample is pulled and dropped at once, so none pile up in the sink's queue.
            GstSample* sample = gst_app_sink_pull_sample(s);
            ++static_cast<Gst*>(user)->samples;
            gst_sample_unref(sample);
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), depay, sink, nullptr);
        gst_element_link(depay, sink);
        // A bare pad without an element stands in for a source. It must be active before anything
        // can be pushed through it.
        src = gst_pad_new("feed", GST_PAD_SRC);
        gst_pad_set_active(src, TRUE);
        GstPad* sinkPad = gst_element_get_static_pad(depay, "sink");
        gst_pad_link(src, sinkPad);
        gst_object_unref(sinkPad);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        // GStreamer expects stream-start, caps and segment in this order before the first buffer,
        // and the caps tell the depayloader that the payload is H.264.
        gst_pad_push_event(src, gst_event_new_stream_start("bench"));
        GstCaps* caps = gst_caps_from_string(
            "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96");
        gst_pad_push_event(src, gst_event_new_caps(caps));
        gst_caps_unref(caps);
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        gst_pad_push_event(src, gst_event_new_segment(&segment));
        for (const Packet& p : packets)
            buffers.push_back(gst_buffer_new_memdup(p.bytes.data(), p.bytes.size()));
    }
    ~Gst()
    {
        for (GstBuffer* b : buffers)
            gst_buffer_unref(b);
        // The pipeline must be in the NULL state before its last reference goes. It owns depay and
        // sink since they were added to it, so only the pipeline and the separate pad are released
        // here.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(src);
        gst_object_unref(pipeline);
    }
    uint64_t Receive(size_t i)
    {
        // The push takes over one reference, so an extra one is passed and the stored buffer can
        // be pushed again in a later pass.
        if (gst_pad_push(src, gst_buffer_ref(buffers[i])) != GST_FLOW_OK)
            abort();
        return samples;
    }

    GstElement* pipeline = nullptr;
    GstElement* depay = nullptr;
    GstElement* sink = nullptr;
    GstPad* src = nullptr;
    std::vector<GstBuffer*> buffers;
    uint64_t samples = 0;
};

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Chunks of packets, ours and GStreamer's in turn; a second pass times the
// tracker step alone on the packets' PACSIs.
void Compare(const char* shape, const std::vector<Packet>& packets)
{
    Ours ours(packets);
    Gst gst(packets);
    // Short turns let both sides meet the same changes in clock speed and load. The 5100 packets
    // of the svc shape make 19 full chunks and one of 236.
    constexpr size_t kChunk = 256;
    uint64_t sink = 0;
    std::chrono::steady_clock::duration oursTime{};
    std::chrono::steady_clock::duration gstTime{};
    for (size_t begin = 0; begin < packets.size(); begin += kChunk)
    {
        const size_t end = std::min(packets.size(), begin + kChunk);
        auto t0 = std::chrono::steady_clock::now();
        for (size_t i = begin; i < end; ++i)
            sink += ours.Receive(i);
        auto t1 = std::chrono::steady_clock::now();
        for (size_t i = begin; i < end; ++i)
            sink += gst.Receive(i);
        auto t2 = std::chrono::steady_clock::now();
        oursTime += t1 - t0;
        gstTime += t2 - t1;
    }

    // The tracker alone.
    std::vector<QelH264SvcPacsi> pacsis;
    std::vector<uint16_t> seqs;
    std::vector<bool> sseis;
    for (size_t i = 0; i < packets.size(); ++i)
    {
        // Parsing is done again here, outside the timed part, so that the loop below calls nothing
        // but the tracker.
        QelRtpHeaderFromBuf(&ours.header, &ours.buffers[i], &ours.payload);
        if (QelH264RtpPacketClassify(&ours.payload) != QEL_H264_RTP_PACKET_TYPE_STAP_A)
            continue;
        QelH264RtpPacketParseStapA(&ours.payload, &ours.nals);
        const QelDataBuffer* first = QelVector_QelDataBufferAtConst(&ours.nals, 0);
        QelH264SvcPacsi pacsi;
        if ((first->data[0] & 0x1F) != QEL_H264_NAL_TYPE_PACSI ||
            QelH264SvcPacsiConstructFromBuffer(&pacsi, first, Alloc()) == nullptr)
            continue;
        // The struct is copied into the vector, which now stands for its contents; they are
        // destructed after the timed loop.
        pacsis.push_back(pacsi);
        seqs.push_back(QelRtpHeaderGetSequenceNumber(&ours.header));
        sseis.push_back(ours.sseiFlags[i]);
    }
    double trackerNs = 0;
    if (!pacsis.empty())
    {
        // The tracker has already seen these sequence numbers in the pass above, so it has to
        // start afresh.
        ours.Restart();
        auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < pacsis.size(); ++i)
        {
            bool ignore = false;
            sink += QelH264SvcPacketTrackerPacketReceived(&ours.tracker, seqs[i], &pacsis[i],
                                                          sseis[i] ? &ours.ssei : nullptr, nullptr,
                                                          &ignore);
        }
        trackerNs = Seconds(std::chrono::steady_clock::now() - t0) * 1e9 / pacsis.size();
        for (QelH264SvcPacsi& p : pacsis)
            QelH264SvcPacsiDestruct(&p);
    }
    const double n = static_cast<double>(packets.size());
    // The ratio is our time over GStreamer's, so a value below 1 means ours took less. For a shape
    // without PACSIs the tracker figures print as 0.
    printf("%-4s %6zu packets: ours %7.1f ns/packet, rtph264depay %7.1f ns/packet, ratio %.3f; "
           "tracker step %5.1f ns over %zu PACSI packets\n",
           shape, packets.size(), Seconds(oursTime) * 1e9 / n, Seconds(gstTime) * 1e9 / n,
           Seconds(oursTime) / Seconds(gstTime), trackerNs, pacsis.size());
    benchmark::DoNotOptimize(sink);
}

void BM_Ours(benchmark::State& state, bool svc)
{
    const std::vector<Packet> packets = svc ? SvcShape(160) : AvcShape(40);
    Ours ours(packets);
    size_t i = 0;
    for (auto _ : state)
    {
        // At the end of the stream the tracker is rebuilt with the timer paused, so its
        // construction does not count towards the packets.
        if (i == packets.size())
        {
            i = 0;
            state.PauseTiming();
            ours.Restart();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(ours.Receive(i++));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Gst(benchmark::State& state, bool svc)
{
    const std::vector<Packet> packets = svc ? SvcShape(160) : AvcShape(40);
    Gst gst(packets);
    size_t i = 0;
    for (auto _ : state)
    {
        // The modulo starts the stream over after the last packet. The pipeline is not rebuilt, so
        // it meets the same sequence numbers and timestamps again.
        benchmark::DoNotOptimize(gst.Receive(i++ % packets.size()));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_Ours, avc, false);
BENCHMARK_CAPTURE(BM_Gst, avc, false);
BENCHMARK_CAPTURE(BM_Ours, svc, true);
BENCHMARK_CAPTURE(BM_Gst, svc, true);
} // namespace

int main(int argc, char** argv)
{
    // The packet builders allocate before any side is set up.
    QelH264PayloadInitialize();
    // Both streams and both receivers are built anew in each round, so the three lines per shape
    // come from separate runs and show how far the figures vary.
    for (int round = 0; round < 3; ++round)
    {
        Compare("avc", AvcShape(400));
        Compare("svc", SvcShape(1600));
    }
    // The comparison above has already run by now, so benchmark flags such as a filter affect only
    // the benchmarks registered with BENCHMARK_CAPTURE.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
