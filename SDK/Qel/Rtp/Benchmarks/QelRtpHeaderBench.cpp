// ToBuf plus FromBuf of a 1,200-octet RTP packet against GStreamer's RTP
// buffer API doing the same work: fill the header through setters, then map
// the packet for reading and read the fields and the payload back.
//
// Google Benchmark measures time (interleaved, same process). For the
// instruction count run scripts/bench-rtp-callgrind.sh, which calls this
// program with --callgrind N under callgrind and counts only OursOnce and
// GstOnce.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <cstdlib>
#include <cstring>

#include "SDK/Qel/Os/QelMemory.h"
#include "SDK/Qel/Rtp/QelRtp.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"

namespace
{

constexpr size_t kPacketLength = 1200;
// The RTP fixed header takes 12 octets, which leaves 1188 for the payload. Both sides use this
// figure, so they handle packets of equal size.
constexpr size_t kPayloadLength = kPacketLength - QEL_RTP_FIXED_HEADER_LENGTH;

// Everything our side needs across iterations, built once so that construction stays out of the
// measured work. OursOnce writes the header from out into packet, then parses packet into in and
// payload; separate headers make sure the values read back come from the packet and not from the
// setters.
struct Ours
{
    QelAllocator* a;
    QelRtpHeader out;
    QelRtpHeader in;
    QelDataBuffer packet;
    QelDataBuffer payload;

    Ours()
    {
        QelRtpInitialize();
        a = QelMallocAllocatorGetDefault();
        QelRtpHeaderConstruct(&out, a);
        QelRtpHeaderConstruct(&in, a);
        QelDataBufferConstruct(&packet, kPacketLength, a);
        // ToBuf later overwrites only the front of the packet, so the payload keeps this pattern
        // and its first octet reads 0x5a.
        memset(QelDataBufferGetData(&packet), 0x5a, kPacketLength);
        QelDataBufferSetLength(&packet, kPacketLength);
        QelDataBufferConstruct(&payload, 0, a);
    }
    ~Ours()
    {
        QelDataBufferDestruct(&payload);
        QelDataBufferDestruct(&packet);
        QelRtpHeaderDestruct(&in);
        QelRtpHeaderDestruct(&out);
    }
};

struct Gst
{
    GstBuffer* buffer;
    Gst()
    {
        // GStreamer must be initialized before other calls to it; null arguments mean there is no
        // command line to parse.
        gst_init(nullptr, nullptr);
        // The length given is the payload's alone, without padding or CSRC entries; GStreamer adds
        // the 12 header octets, giving 1200 in total.
        buffer = gst_rtp_buffer_new_allocate(kPayloadLength, 0, 0);
    }
    ~Gst() { gst_buffer_unref(buffer); }
};

// Kept out of line so that the function exists under its own symbol, which callgrind needs to
// switch counting on and off around it.
__attribute__((noinline)) uint64_t OursOnce(Ours* o, uint32_t i)
{
    QelRtpHeaderSetPayloadType(&o->out, 96);
    QelRtpHeaderSetMarker(&o->out, i & 1);
    // The cast wraps the number as RTP does: i = 65535 gives 65535 and i = 65536 gives 0.
    QelRtpHeaderSetSequenceNumber(&o->out, uint16_t(i));
    QelRtpHeaderSetTimestamp(&o->out, i * 3000);
    QelRtpHeaderSetSourceId(&o->out, 0x11223344);
    QelRtpHeaderToBuf(&o->out, QelDataBufferGetData(&o->packet));
    // Aborting keeps a failed parse, which would do less work, from being measured as a fast one.
    if (!QelRtpHeaderFromBuf(&o->in, &o->packet, &o->payload))
        abort();
    // Each value read goes into the sum, so none of the reads can be dropped as unused. GstOnce
    // adds up the same seven items.
    return QelRtpHeaderGetPayloadType(&o->in) + QelRtpHeaderHasMarker(&o->in) +
           QelRtpHeaderGetSequenceNumber(&o->in) + QelRtpHeaderGetTimestamp(&o->in) +
           QelRtpHeaderGetSourceId(&o->in) + QelDataBufferGetDataConst(&o->payload)[0] +
           QelDataBufferGetLength(&o->payload);
}

__attribute__((noinline)) uint64_t GstOnce(Gst* g, uint32_t i)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    // Mapping for writing needs a writable buffer, which holds because Gst keeps the sole
    // reference to it.
    if (!gst_rtp_buffer_map(g->buffer, GST_MAP_WRITE, &rtp))
        abort();
    gst_rtp_buffer_set_payload_type(&rtp, 96);
    gst_rtp_buffer_set_marker(&rtp, i & 1);
    gst_rtp_buffer_set_seq(&rtp, uint16_t(i));
    gst_rtp_buffer_set_timestamp(&rtp, i * 3000);
    gst_rtp_buffer_set_ssrc(&rtp, 0x11223344);
    // The write mapping has to end before the same rtp struct is mapped again. The second map
    // parses the header anew, which is the counterpart of FromBuf.
    gst_rtp_buffer_unmap(&rtp);
    if (!gst_rtp_buffer_map(g->buffer, GST_MAP_READ, &rtp))
        abort();
    const uint64_t sum = gst_rtp_buffer_get_payload_type(&rtp) + gst_rtp_buffer_get_marker(&rtp) +
                         gst_rtp_buffer_get_seq(&rtp) + gst_rtp_buffer_get_timestamp(&rtp) +
                         gst_rtp_buffer_get_ssrc(&rtp) +
                         static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&rtp))[0] +
                         gst_rtp_buffer_get_payload_len(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    return sum;
}

// The state is built before the loop, and only the loop is timed.
void BM_QelToBufFromBuf(benchmark::State& state)
{
    Ours o;
    uint32_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(OursOnce(&o, i++));
}

void BM_GstSetThenMapAndGet(benchmark::State& state)
{
    Gst g;
    uint32_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(GstOnce(&g, i++));
}

// Benchmarks run in the order of registration, so alternating them spreads a drift in machine
// speed over both sides.
BENCHMARK(BM_QelToBufFromBuf);
BENCHMARK(BM_GstSetThenMapAndGet);
BENCHMARK(BM_QelToBufFromBuf);
BENCHMARK(BM_GstSetThenMapAndGet);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--callgrind") == 0)
    {
        // Interleaved runs; callgrind collects only inside the two functions.
        Ours o;
        // Both sides are set up before the loop, outside the two counted functions.
        Gst g;
        uint64_t sum = 0;
        const uint32_t n = uint32_t(atoi(argv[2]));
        for (uint32_t i = 0; i < n; ++i)
            sum += OursOnce(&o, i) + GstOnce(&g, i);
        // Using the sum keeps the calls alive. With N = 0, or text that atoi reads as 0, the loop
        // never runs, the sum stays 0 and the exit status is 1.
        return sum == 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
