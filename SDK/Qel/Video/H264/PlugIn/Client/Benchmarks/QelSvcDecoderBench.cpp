// CPU per packet of the decoder plug-in in AVC mode over libavcodec, against
// GStreamer's rtph264depay ! avdec_h264, both on one decoding thread, on the
// same packets (the test fixture's x264 stream, looped) in one run. The
// plug-in's own share (receive path, walk, reassembly, display) is its total
// minus the thread CPU spent inside libavcodec.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

extern "C"
{
#include <libavcodec/avcodec.h>
}

#include "QelH264ClientPlugIn.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/Tests/Loopback/LavDecoderOps.h"
#include "SvcDecoderTestHost.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Video/Common/QelPlane.h"

using svcdectest::Bytes;

namespace
{
// Each pass is copied into memory before either run starts, so preparing the packets stays outside
// the measured time.
constexpr int kLoops = 200;

struct RtpPacket
{
    Bytes whole; // header and payload, as received
    uint16_t seq;
    uint32_t ts;
    size_t headerLength;
};

// The file is a run of records, each a two-byte big-endian length followed by that many bytes of
// one RTP packet. Looped reads the first and last packet, so the file has to hold at least one.
std::vector<RtpPacket> ReadPackets(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const Bytes all((std::istreambuf_iterator<char>(in)), {});
    std::vector<RtpPacket> out;
    for (size_t i = 0; i + 2 <= all.size();)
    {
        // Length bytes 0x05 0x10 give 0x0510, a record of 1296 bytes.
        const size_t n = static_cast<size_t>(all[i] << 8 | all[i + 1]);
        const uint8_t* p = all.data() + i + 2;
        // Header length is the fixed 12 bytes plus 4 for each CSRC, counted in the low four bits
        // of the first byte: two CSRCs give 12 + 4 * 2 = 20.
        out.push_back({Bytes(p, p + n), static_cast<uint16_t>(p[2] << 8 | p[3]),
                       static_cast<uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]),
                       12u + 4u * (p[0] & 0x0Fu)});
        i += 2 + n;
    }
    return out;
}

// The fixture stream repeated, sequence numbers and timestamps running on.
std::vector<RtpPacket> Looped(const std::vector<RtpPacket>& one)
{
    std::vector<RtpPacket> out;
    // The added 3000 ticks are a thirtieth of a second on the 90 kHz clock. Without them the first
    // frame of a pass would share its timestamp with the last frame of the pass before.
    const uint32_t span = one.back().ts - one.front().ts + 3000;
    for (int l = 0; l < kLoops; l++)
        for (const RtpPacket& p : one)
        {
            RtpPacket q = p;
            // The cast wraps as RTP sequence numbers do: 65530 plus an offset of 10 becomes 4.
            q.seq = static_cast<uint16_t>(p.seq + l * one.size());
            q.ts = p.ts + static_cast<uint32_t>(l) * span;
            // The raw header is rewritten too, because GStreamer parses these bytes while the
            // plug-in is given seq and ts in a QelRtpHeader.
            q.whole[2] = static_cast<uint8_t>(q.seq >> 8);
            q.whole[3] = static_cast<uint8_t>(q.seq);
            for (int b = 0; b < 4; b++)
                q.whole[4 + b] = static_cast<uint8_t>(q.ts >> (24 - 8 * b));
            out.push_back(q);
        }
    return out;
}

// User and system time of the whole process, so decoding and streaming threads count as well as
// the caller.
double CpuSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of the calling thread only; it stands still while that thread sleeps.
int64_t ThreadCpuNs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t g_receiveNs = 0; // the receiving thread inside the Decode slot

// ---- the two runs ----

// A received packet as the receiver hands it to the Decode slot.
struct Received
{
    QelRtpHeader header;
    QelMediaPayload payload;
};

// Returns the process CPU seconds from the first decode call until the worker is idle. All
// payloads are built before the clock starts and released after it stops.
double RunPlugIn(const std::vector<RtpPacket>& packets, size_t burst, size_t* frames,
                 double* lavSeconds)
{
    QelAllocator* a = QelMallocAllocatorGet();
    std::vector<Received> received(packets.size());
    for (size_t i = 0; i < packets.size(); i++)
    {
        const RtpPacket& p = packets[i];
        QelRtpHeaderConstruct(&received[i].header, a);
        received[i].header.sequenceNumber = p.seq;
        received[i].header.timestamp = p.ts;
        QelMediaPayloadConstructDefault(&received[i].payload, a);
        QelMediaDescription desc;
        const QelMediaFormatKey key = QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET);
        QelMediaDescriptionConstructFromBuffer(&desc, key, p.whole.data() + p.headerLength,
                                               p.whole.size() - p.headerLength, a);
        QelMediaPayloadInsertMediaDescriptionByFormat(&received[i].payload, key, &desc);
        QelMediaDescriptionDestruct(&desc);
    }
    // The codec ops are in place before the decoder is created and are taken back only after it is
    // destroyed, so one decoder sees one set throughout.
    QelSvcDecoderSetCodecOpsForTesting(lavtest::LavDecoderOps());
    svcdectest::TheHost().Reset();
    svcdectest::TheHost().hashFrames = false;
    // The counter outlives a run, so it restarts here to keep the warm-up out of the figure.
    lavtest::LavDecoderCpuNs() = 0;
    QelDecoder* decoder = svcdectest::CreateDecoder("H264");
    const QelDecoderPlugIn* table = QelH264SvcDecoderPlugInGetPlugIn();
    const double start = CpuSeconds();
    const int64_t mainStart = ThreadCpuNs();
    // With a burst of 128 the loop waits after packets 127, 255, 383 and so on; with 0 it never
    // waits for idle between packets.
    for (size_t i = 0; i < received.size(); i++)
    {
        table->decode(decoder, &received[i].header, &received[i].payload);
        // Bursts that fit the worker's queue: the receiving thread is not
        // held back by a full queue (appsrc never blocks either).
        if (burst != 0 && i % burst == burst - 1)
            QelSvcDecoderWaitIdleForTesting(QelDecoderCastToSvcDecoder(decoder));
    }
    g_receiveNs = ThreadCpuNs() - mainStart;
    // Packets still queued are part of the work; reading the clock before this wait would leave
    // their decoding out.
    QelSvcDecoderWaitIdleForTesting(QelDecoderCastToSvcDecoder(decoder));
    const double cpu = CpuSeconds() - start;
    table->destroy(decoder);
    for (Received& r : received)
    {
        QelMediaPayloadDestruct(&r.payload);
        QelRtpHeaderDestruct(&r.header);
    }
    QelSvcDecoderSetCodecOpsForTesting(nullptr);
    *frames = svcdectest::TheHost().frames.size();
    *lavSeconds = static_cast<double>(lavtest::LavDecoderCpuNs().load()) / 1e9;
    return cpu;
}

// Atomic because the pad probe runs on a GStreamer streaming thread while RunGstreamer resets and
// reads the count.
std::atomic<size_t> g_gstFrames{0};

GstPadProbeReturn CountFrame(GstPad*, GstPadProbeInfo*, gpointer)
{
    g_gstFrames++;
    return GST_PAD_PROBE_OK;
}

// Returns the process CPU seconds from the first push to the end of the stream, or -1 when the
// pipeline cannot be built.
double RunGstreamer(const std::vector<RtpPacket>& packets, size_t* frames)
{
    GError* error = nullptr;
    // One decoder thread matches the plug-in's setup, and sync=false keeps the sink from pacing
    // buffers by their timestamps.
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src format=time caps=application/x-rtp,media=video,clock-rate=90000,"
        "encoding-name=H264,payload=96 ! rtph264depay ! avdec_h264 max-threads=1 name=dec ! "
        "fakesink sync=false",
        &error);
    if (pipeline == nullptr)
    {
        fprintf(stderr, "GStreamer pipeline: %s\n", error != nullptr ? error->message : "?");
        return -1;
    }
    // Each of these three lookups returns a reference of its own, which is given back at the end.
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
    GstPad* pad = gst_element_get_static_pad(dec, "src");
    g_gstFrames = 0;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, CountFrame, nullptr, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const double start = CpuSeconds();
    for (const RtpPacket& p : packets)
    {
        GstBuffer* b = gst_buffer_new_allocate(nullptr, p.whole.size(), nullptr);
        gst_buffer_fill(b, 0, p.whole.data(), p.whole.size());
        // The push takes over the buffer's reference, so there is no unref here.
        gst_app_src_push_buffer(GST_APP_SRC(src), b);
    }
    // The end-of-stream event follows the queued buffers and reaches the bus only after the sink
    // has seen it, so the wait below covers the packets still in flight.
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* m = gst_bus_timed_pop_filtered(
        bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const double cpu = CpuSeconds() - start;
    gst_message_unref(m);
    gst_object_unref(bus);
    // GStreamer requires an element to be in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pad);
    gst_object_unref(dec);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    *frames = g_gstFrames;
    return cpu;
}
} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    if (!QelH264ClientPlugInInitialize())
        return 1;
    QelH264SvcDecoderPlugInEnableFastForwardSuppression(false);
    // Media type 0 is video, and INT64_MAX is the value the settings use for no limit, replacing
    // the default of 350 ms.
    QelH264SvcDecoderPlugInSetDisplayAgeLimit(0, INT64_MAX);
    const std::vector<RtpPacket> packets =
        Looped(ReadPackets(std::string(QEL_BENCH_FIXTURES) + "/Gst_rtp.pkts"));
    size_t gstFrames = 0, ownFrames = 0;
    double lav = 0;
    // Warm both paths once, then measure one run of each: the plug-in fed
    // packet after packet (its receiving thread waits whenever the worker's
    // queue of 256 is full) and fed in bursts of 128.
    RunGstreamer(packets, &gstFrames);
    RunPlugIn(packets, 0, &ownFrames, &lav);
    const double gst = RunGstreamer(packets, &gstFrames);
    const double n = static_cast<double>(packets.size());
    // Seconds over packets, scaled to microseconds: 1.5 s for 100000 packets prints 15.00.
    printf("packets %zu; rtph264depay ! avdec_h264: %.2f us CPU per packet (%zu frames)\n",
           packets.size(), gst / n * 1e6, gstFrames);
    for (size_t burst : {size_t{0}, size_t{128}})
    {
        const double own = RunPlugIn(packets, burst, &ownFrames, &lav);
        printf("plug-in over libavcodec, %s: %.2f us CPU per packet (%.2fx, %zu frames)\n",
               burst == 0 ? "one by one" : "bursts of 128", own / n * 1e6, own / gst, ownFrames);
        // The receiving thread's share is already contained in the plug-in's own figure, so the
        // two are not to be added.
        printf("  libavcodec and its picture copy %.2f us; plug-in alone %.2f us, of which the "
               "receiving thread in Decode %.2f us\n",
               lav / n * 1e6, (own - lav) / n * 1e6, static_cast<double>(g_receiveNs) / 1e3 / n);
    }
    QelH264ClientPlugInUninitialize();
    return 0;
}
