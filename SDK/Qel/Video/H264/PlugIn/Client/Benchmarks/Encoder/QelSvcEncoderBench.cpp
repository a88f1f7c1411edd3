// CPU per packet of the encoder plug-in's send path (slices to payloads with
// their sending metadata, AVC mode) against GStreamer's rtph264pay (appsrc to
// appsink), on the same NAL units in one run: x264 slices of a moving
// picture, replayed through the plug-in's table of encoder operations so that
// no encoding is measured on either side (the parameter sets in the
// plug-in's intra packets are the encoder's own).
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

// The x264 functions have C linkage, so their declarations need it too or the calls would not
// link. The header also expects the stdint types to be declared before it, which the first include
// does.
extern "C"
{
#include <x264.h>
}

#include "QelH264ClientPlugIn.h"
#include "QelH264SvcEncoderPlugIn.h"
#include "QelSvcEncoderTesting.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Signaling/QelSource.h"

namespace
{
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
// One run sends kFrames * kLoops = 3000 pictures; only 300 are encoded, and the loops replay them.
constexpr int kFrames = 300;
constexpr int kLoops = 10;

// The encoded input shared by both sides. Units are stored without start codes, and frames and
// intra have one entry per picture under the same index.
struct Stream
{
    Bytes sps;
    Bytes pps;
    std::vector<std::vector<Bytes>> frames; // slice units per frame
    std::vector<bool> intra;
};
Stream g_stream;
// The encoder operations take no context of this benchmark, so the picture to replay is passed to
// them through this global, which is also the loop variable in RunPlugIn.
size_t g_frame = 0;
size_t g_packets = 0;

// CPU time of the whole process, all threads together. GStreamer works on a streaming thread of
// its own, so a clock of the calling thread would miss its share.
double CpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Annex B units begin with 00 00 01 or 00 00 00 01, so the third byte tells the two lengths apart.
size_t StartCode(const x264_nal_t& nal)
{
    return nal.p_payload[2] == 1 ? 3 : 4;
}

bool MakeStream()
{
    x264_param_t param;
    // The zerolatency tuning makes each encode call return the picture it was given. The loop
    // below depends on that: it stores one entry per call and never flushes delayed pictures.
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = kWidth;
    param.i_height = kHeight;
    param.i_csp = X264_CSP_I420;
    param.i_threads = 1;
    param.i_keyint_max = 60;
    // Keeps the parameter sets out of the pictures; they are fetched once from
    // x264_encoder_headers below.
    param.b_repeat_headers = 0;
    param.b_annexb = 1;
    param.i_log_level = X264_LOG_NONE;
    // Keeps a slice below the 1212-byte MTU given to rtph264pay, so slices need no fragmentation.
    param.i_slice_max_size = 1100;
    param.rc.i_rc_method = X264_RC_CQP;
    param.rc.i_qp_constant = 24;
    x264_t* x = x264_encoder_open(&param);
    if (x == nullptr)
        return false;
    x264_picture_t pic;
    x264_picture_alloc(&pic, X264_CSP_I420, kWidth, kHeight);
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_encoder_headers(x, &nals, &count);
    for (int i = 0; i < count; i++)
    {
        const size_t skip = StartCode(nals[i]);
        // A copy is needed, since the encoder reuses its NAL memory on the next call.
        Bytes unit(nals[i].p_payload + skip, nals[i].p_payload + nals[i].i_payload);
        if ((unit[0] & 0x1F) == 7)
            g_stream.sps = unit;
        else if ((unit[0] & 0x1F) == 8)
            g_stream.pps = unit;
    }
    for (int f = 0; f < kFrames; f++)
    {
        // The f terms shift and change the pattern from picture to picture, so there is something
        // to code in each. Rows are addressed by stride, which may be larger than the width.
        for (uint32_t y = 0; y < kHeight; y++)
            for (uint32_t c = 0; c < kWidth; c++)
                pic.img.plane[0][y * pic.img.i_stride[0] + c] =
                    static_cast<uint8_t>((c * 3 + y + f * 5) ^ (y * f / 8));
        memset(pic.img.plane[1], 128 + f % 16,
               static_cast<size_t>(pic.img.i_stride[1]) * kHeight / 2);
        memset(pic.img.plane[2], 128, static_cast<size_t>(pic.img.i_stride[2]) * kHeight / 2);
        pic.i_pts = f;
        x264_picture_t out;
        if (x264_encoder_encode(x, &nals, &count, &pic, &out) < 0)
            return false;
        std::vector<Bytes> slices;
        // Keeps slices only; any other unit the encoder emits, such as an SEI, is not replayed.
        for (int i = 0; i < count; i++)
            if (nals[i].i_type == NAL_SLICE || nals[i].i_type == NAL_SLICE_IDR)
            {
                const size_t skip = StartCode(nals[i]);
                slices.emplace_back(nals[i].p_payload + skip,
                                    nals[i].p_payload + nals[i].i_payload);
            }
        g_stream.frames.push_back(slices);
        g_stream.intra.push_back(out.b_keyframe != 0);
    }
    x264_picture_clean(&pic);
    x264_encoder_close(x);
    return true;
}

// ---------------------------------------------------------------- replaying encoder
thread_local bool t_last = false;

// Stands in for the encoder: copies the stored slices of the current picture into buffers of the
// plug-in and delivers them one by one. The budget is not looked at, as the slices were limited
// when they were encoded.
QelH264Status Replay(QelH264Encoder*, const uint32_t*, const QelYuv420Image*,
                     QelH264EncGetOutputBufferFn getOutputBuffer, QelH264EncDeliverSliceFn deliver,
                     void* userData, uint32_t, void*, int64_t)
{
    const std::vector<Bytes>& slices = g_stream.frames[g_frame % g_stream.frames.size()];
    for (size_t i = 0; i < slices.size(); i++)
    {
        // Has to be set before deliver, during which the plug-in may already ask whether this is
        // the last slice.
        t_last = i + 1 == slices.size();
        uint32_t budget = 0;
        QelDataBuffer* b = getOutputBuffer(0, &budget, userData);
        // The length comes first, so that the buffer has room and the data pointer is taken after
        // any growth.
        QelDataBufferSetLength(b, slices[i].size());
        memcpy(QelDataBufferGetData(b), slices[i].data(), slices[i].size());
        deliver(0, b, userData);
    }
    return QEL_H264_STATUS_Success;
}

uint32_t Zero(QelH264Encoder*, uint32_t)
{
    return 0;
}
bool Last(QelH264Encoder*, uint32_t)
{
    return t_last;
}
bool Intra(QelH264Encoder*, uint32_t)
{
    return g_stream.intra[g_frame % g_stream.frames.size()];
}
uint8_t Tl0(QelH264Encoder*, uint32_t)
{
    // Keeps the low eight bits: picture 256 gives 0 again, and every loop restarts at 0.
    return static_cast<uint8_t>(g_frame);
}
uint16_t Idr(QelH264Encoder*, uint32_t)
{
    return 0;
}
bool NotSkipped(QelH264Encoder*)
{
    return false;
}
QelH264Status None(QelH264Encoder*, QelDataBuffer*)
{
    return QEL_H264_STATUS_GeneralError;
}
QelH264Status NoSei(QelH264Encoder*, uint32_t, QelDataBuffer*)
{
    return QEL_H264_STATUS_GeneralError;
}

// Filled by position, so the order must follow the members of the struct. Last and Intra have the
// same signature; swapping them would still compile.
const QelSvcEncoderEncoderOps kReplay = {Replay, Zero, Last, Intra,      Zero, Zero, Zero,
                                         Tl0,    Idr,  Zero, NotSkipped, None, NoSei};

uint32_t CountPacket(QelEncoder*, QelDataBuffer* packet, const QelEncoderPacketMetaData*, void*,
                     bool)
{
    g_packets++;
    // Reports the full length, as a transport that sent everything would.
    return static_cast<uint32_t>(QelDataBufferGetLength(packet));
}

double RunPlugIn(size_t* packets)
{
    QelAllocator* a = QelMallocAllocatorGet();
    QelMedia media;
    QelMediaConstruct(&media, 96, "H264", a);
    QelMediaSetClockRate(&media, 90000);
    QelSource source;
    QelSourceConstruct(&source, 0, 1, a);
    QelEncoder* e =
        QelH264SvcEncoderPlugInGetPlugIn()->create(&source, &media, nullptr, nullptr, a);
    QelSourceDestruct(&source);
    QelMediaDestruct(&media);
    auto* instance = QelEncoderCastToH264SvcEncoderPlugIn(e);
    // Must be in place before the first sample, or its packets would not be counted.
    QelEncoderSetPacketReadyDelegate(e, CountPacket);
    QelYuv420Image image;
    QelYuv420ImageConstruct(&image, kWidth, kHeight, a, a);
    // The warm-up run has counted too, so the count starts over; the clock starts only after all
    // set-up is done.
    g_packets = 0;
    const double start = CpuSeconds();
    for (int loop = 0; loop < kLoops; loop++)
        for (g_frame = 0; g_frame < g_stream.frames.size(); g_frame++)
        {
            // Time goes on across loops instead of jumping back: loop 1, picture 0 gets 301 steps,
            // right after the 300 of the last picture in loop 0. The + 1 keeps the first time from
            // being 0.
            const int64_t t = static_cast<int64_t>(loop * kFrames + g_frame + 1) * 33333333;
            EncodeSample(instance, &image, 1, 1, t, t, 0, t);
        }
    const double cpu = CpuSeconds() - start;
    *packets = g_packets;
    QelYuv420ImageDestruct(&image);
    e->plugIn->stop(e);
    e->plugIn->destroy(e);
    return cpu;
}

double RunGstreamer(size_t* packets)
{
    // aggregate-mode=none stops rtph264pay from joining small units into one packet, which would
    // change the packet count, and sync=false lets the sink hand out packets without waiting for
    // their timestamps.
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! "
        "rtph264pay mtu=1212 config-interval=-1 aggregate-mode=none ! appsink name=sink sync=false",
        nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The access units as rtph264pay takes them: start codes, the parameter
    // sets before each intra frame.
    std::vector<Bytes> units;
    // Built before the clock starts, so joining the units is not charged to GStreamer.
    for (size_t f = 0; f < g_stream.frames.size(); f++)
    {
        Bytes au;
        auto add = [&](const Bytes& u)
        {
            au.insert(au.end(), {0, 0, 0, 1});
            au.insert(au.end(), u.begin(), u.end());
        };
        if (g_stream.intra[f])
        {
            add(g_stream.sps);
            add(g_stream.pps);
        }
        for (const Bytes& s : g_stream.frames[f])
            add(s);
        units.push_back(au);
    }
    size_t pulled = 0;
    const double start = CpuSeconds();
    for (int loop = 0; loop < kLoops; loop++)
        for (size_t f = 0; f < units.size(); f++)
        {
            GstBuffer* b = gst_buffer_new_allocate(nullptr, units[f].size(), nullptr);
            // This copy is timed, like the memcpy in Replay on the other side.
            gst_buffer_fill(b, 0, units[f].data(), units[f].size());
            GST_BUFFER_PTS(b) = static_cast<GstClockTime>(loop * kFrames + f) * 33333333;
            // Takes over the reference to b, so there is no unref here.
            gst_app_src_push_buffer(GST_APP_SRC(src), b);
            // A timeout of 0 takes what is ready and returns at once, so the packets do not pile
            // up while pictures are still being pushed.
            while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0))
            {
                gst_sample_unref(s);
                pulled++;
            }
        }
    // Without the end of stream the blocking pull below would wait forever after the last packet;
    // with it, the pull returns null once the sink is drained. The clock is read after that, so
    // the work for all pictures is included.
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(sink)))
    {
        gst_sample_unref(s);
        pulled++;
    }
    const double cpu = CpuSeconds() - start;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    // gst_bin_get_by_name returned a reference of its own for each element, to be released besides
    // the pipeline's.
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    *packets = pulled;
    return cpu;
}
} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    if (!QelH264ClientPlugInInitialize() || !MakeStream())
        return 1;
    // Installed before the first plug-in run and taken out again with nullptr at the end, before
    // the plug-in is uninitialized.
    QelSvcEncoderSetEncoderOpsForTesting(&kReplay);
    size_t own = 0;
    size_t gst = 0;
    // The times of these runs are dropped and the counts overwritten by the measured runs.
    RunGstreamer(&gst); // warm both once
    RunPlugIn(&own);
    const double gstCpu = RunGstreamer(&gst);
    const double ownCpu = RunPlugIn(&own);
    printf("frames %d x %d; rtph264pay (appsrc to appsink): %zu packets, %.3f us CPU per packet\n",
           kFrames, kLoops, gst, gstCpu / static_cast<double>(gst) * 1e6);
    // The factor is the plug-in's cost per packet divided by GStreamer's, so below 1 the plug-in
    // is cheaper. Each time is divided by its own packet count, since the two counts need not be
    // equal.
    printf("encoder plug-in send path: %zu packets, %.3f us CPU per packet (%.2fx)\n", own,
           ownCpu / static_cast<double>(own) * 1e6,
           (ownCpu / static_cast<double>(own)) / (gstCpu / static_cast<double>(gst)));
    QelSvcEncoderSetEncoderOpsForTesting(nullptr);
    QelH264ClientPlugInUninitialize();
    return 0;
}
