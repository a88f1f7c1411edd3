/*
 * Carries RTP packets into GStreamer elements and copies what leaves them back into byte vectors.
 * The two pipeline classes share the parsing, the sink and the 1 ms timestamps, and differ in
 * whose thread moves the packets: a source element's own, or the caller's through a bare pad.
 * Their constructors report failure only through Ok(), which has to be checked before the first
 * push. The rtpbin decoder is built by hand instead, because its output pads appear while it runs;
 * its callbacks gather packets under a mutex until the stream has ended.
 */
#include "QelGstRtpPipeline.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <mutex>

namespace gstrtp
{

const char kVideoCaps[] = "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8";

namespace
{

// Copies the bytes out, so the caller can drop the sample at once; the buffer is borrowed from the
// sample and needs no release of its own. A buffer that cannot be mapped gives an empty packet.
Packet PacketOfSample(GstSample* sample)
{
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    Packet packet;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ))
    {
        packet.assign(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
    }
    return packet;
}

// The buffer owns a copy of the packet, and the reference returned here is handed on to the push
// functions, which consume it.
GstBuffer* BufferOf(const Packet& packet, GstClockTime pts)
{
    GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    return buffer;
}

} // namespace

void Init()
{
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// An element must be in the NULL state before its last reference goes; the state change also stops
// the streaming threads. After a failed parse there is no pipeline to stop.
Pipeline::~Pipeline()
{
    if (pipeline_ == nullptr)
        return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
}

bool Pipeline::Launch(const std::string& description)
{
    Init();
    GError* error = nullptr;
    // sync=false passes packets on without waiting for their timestamps on the clock; async=false
    // lets the state change finish before a first packet has reached the sink.
    GstElement* pipeline = gst_parse_launch(
        (description + " ! appsink name=sink sync=false async=false").c_str(), &error);
    // The parser can report an error and still return a partly built pipeline, so both are
    // released. pipeline_ and sink_ stay null, which makes Ok() false.
    if (error != nullptr)
    {
        g_error_free(error);
        if (pipeline != nullptr)
            gst_object_unref(pipeline);
        return false;
    }
    pipeline_ = pipeline;
    sink_ = Element("sink");
    return sink_ != nullptr;
}

GstElement* Pipeline::Element(const char* name)
{
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline_), name);
    if (element != nullptr)
        gst_object_unref(element); // the pipeline keeps its own reference
    return element;
}

// The first packet is stamped 0, the second 1 ms, the third 2 ms, however fast they are really
// pushed.
GstBuffer* Pipeline::NextBuffer(const Packet& packet)
{
    GstBuffer* buffer = BufferOf(packet, next_);
    next_ += GST_MSECOND;
    return buffer;
}

// A null sample means the timeout passed or the stream ended; the caller cannot tell which, and
// out is left as it was.
bool Pipeline::Pull(Packet* out, GstClockTime timeout)
{
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), timeout);
    if (sample == nullptr)
        return false;
    *out = PacketOfSample(sample);
    gst_sample_unref(sample);
    return true;
}

// The wait starts again with each packet: with a quiet time of 50 ms, packets 40 ms apart keep it
// going. At the end of the stream it returns without waiting.
std::vector<Packet> Pipeline::PullUntilQuiet(GstClockTime quiet)
{
    std::vector<Packet> packets;
    Packet packet;
    while (Pull(&packet, quiet))
        packets.push_back(packet);
    return packets;
}

void Pipeline::RequestRetransmission(uint32_t seq, uint32_t ssrc)
{
    // An event pushed on a sink pad goes to its peer, so starting at the appsink's input sends the
    // request up through the element under test. The push consumes the event; only the pad
    // reference is left to release.
    GstPad* pad = gst_element_get_static_pad(sink_, "sink");
    // Nothing upstream of the retransmission element answers the request, so
    // the result says nothing about whether it was seen.
    gst_pad_push_event(
        pad,
        gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                             gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT,
                                               seq, "ssrc", G_TYPE_UINT, ssrc, nullptr)));
    gst_object_unref(pad);
}

AppPipeline::AppPipeline(const std::string& caps, const std::string& middle)
{
    // On failure src_ stays null and nothing is started.
    if (!Launch("appsrc name=src format=time caps=\"" + caps + "\" ! " + middle))
        return;
    src_ = Element("src");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

void AppPipeline::Push(const Packet& packet)
{
    gst_app_src_push_buffer(GST_APP_SRC(src_), NextBuffer(packet));
}

// The end of stream is queued behind the packets already pushed, so the blocking pull gives null
// only after the last of them has been taken. The source refuses packets after this, so it has to
// be the last step.
std::vector<Packet> AppPipeline::Finish()
{
    gst_app_src_end_of_stream(GST_APP_SRC(src_));
    std::vector<Packet> packets;
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink_)))
    {
        packets.push_back(PacketOfSample(sample));
        gst_sample_unref(sample);
    }
    return packets;
}

bool AppPipeline::SendDownstream(GstEvent* event)
{
    return gst_element_send_event(src_, event);
}

PadPipeline::PadPipeline(const std::string& caps, const std::string& middle)
{
    if (!Launch(middle))
        return;
    GstElement* first = Element("first");
    // Null both when no element is called "first" and when that element has no fixed sink pad.
    GstPad* sinkPad = first != nullptr ? gst_element_get_static_pad(first, "sink") : nullptr;
    if (sinkPad == nullptr)
    {
        // The base class did find its sink, so it is cleared to make Ok() report the failure; the
        // pipeline itself is still released by the destructors.
        sink_ = nullptr;
        return;
    }
    src_ = gst_pad_new("qelsrc", GST_PAD_SRC);
    // A new pad is inactive and would refuse data and events.
    gst_pad_set_active(src_, TRUE);
    gst_pad_link(src_, sinkPad);
    gst_object_unref(sinkPad);
    // The elements' pads become active with this state change, so it has to come before the events
    // below.
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    // GStreamer expects stream-start, caps and segment in this order before the first buffer.
    gst_pad_push_event(src_, gst_event_new_stream_start("qel"));
    GstCaps* parsed = gst_caps_from_string(caps.c_str());
    gst_pad_push_event(src_, gst_event_new_caps(parsed));
    gst_caps_unref(parsed);
    GstSegment segment;
    // A fresh time segment starts at 0, so the packets' timestamps are their running times too.
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(src_, gst_event_new_segment(&segment));
}

// Runs before the base destructor: the elements are stopped first, then the pad that feeds them is
// shut and released. The base class then sets NULL once more, which changes nothing, and drops the
// pipeline.
PadPipeline::~PadPipeline()
{
    if (pipeline_ != nullptr)
        gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (src_ != nullptr)
    {
        gst_pad_set_active(src_, FALSE);
        gst_object_unref(src_);
    }
}

void PadPipeline::Push(const Packet& packet)
{
    gst_pad_push(src_, NextBuffer(packet));
}

bool PadPipeline::PushEvent(GstEvent* event)
{
    return gst_pad_push_event(src_, event);
}

namespace
{

// State shared with the signal handlers, which run in GStreamer's threads. The payload types are
// set before the pipeline starts and only read afterwards; media is guarded by the mutex. It must
// outlive the running pipeline, since the handlers hold a plain pointer to it.
struct RtpBinReceiver
{
    GstElement* pipeline = nullptr;
    unsigned mediaPt = 0;
    unsigned fecPt = 0;
    std::mutex mutex;
    std::vector<Packet> media;

    static GstFlowReturn OnSample(GstAppSink* sink, gpointer user)
    {
        auto* self = static_cast<RtpBinReceiver*>(user);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (sample == nullptr)
            return GST_FLOW_OK;
        Packet packet = PacketOfSample(sample);
        gst_sample_unref(sample);
        // The mask drops the marker bit, which shares the byte with the payload type: 0xE0 and
        // 0x60 both give 96.
        if (packet.size() >= 12 && (packet[1] & 0x7f) == self->mediaPt)
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->media.push_back(std::move(packet));
        }
        return GST_FLOW_OK;
    }

    // rtpbin creates an output pad only when it has seen a stream's packets, so the sink is made
    // and linked here, while the pipeline is running.
    static void OnPadAdded(GstElement*, GstPad* pad, gpointer user)
    {
        auto* self = static_cast<RtpBinReceiver*>(user);
        gchar* name = gst_pad_get_name(pad);
        const bool rtp = g_str_has_prefix(name, "recv_rtp_src_");
        g_free(name);
        if (!rtp)
            return;
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        g_object_set(sink, "sync", FALSE, "emit-signals", TRUE, nullptr);
        g_signal_connect(sink, "new-sample", G_CALLBACK(OnSample), self);
        gst_bin_add(GST_BIN(self->pipeline), sink);
        // An added element starts in the NULL state and would refuse packets; it has to catch up
        // with the pipeline before the link lets them through.
        gst_element_sync_state_with_parent(sink);
        GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, sinkPad);
        gst_object_unref(sinkPad);
    }

    // rtpbin asks here what a payload type carries and takes over the returned caps. Null leaves
    // other types unknown.
    static GstCaps* OnPtMap(GstElement*, guint, guint pt, gpointer user)
    {
        auto* self = static_cast<RtpBinReceiver*>(user);
        if (pt == self->mediaPt)
            return gst_caps_from_string(
                (std::string(kVideoCaps) + ",payload=" + std::to_string(pt)).c_str());
        if (pt == self->fecPt)
            return gst_caps_from_string(
                ("application/x-rtp,media=video,clock-rate=90000,encoding-name=ULPFEC,payload=" +
                 std::to_string(pt))
                    .c_str());
        return nullptr;
    }

    // The decoder must read the same storage that rtpbin fills, so it is fetched from the session
    // rather than created. Setting the property gives the decoder its own reference, after which
    // the two obtained here are dropped; rtpbin takes the returned decoder.
    static GstElement* OnFecDecoder(GstElement* rtpbin, guint session, gpointer user)
    {
        auto* self = static_cast<RtpBinReceiver*>(user);
        GstElement* storage = nullptr;
        g_signal_emit_by_name(rtpbin, "get-storage", session, &storage);
        GObject* internal = nullptr;
        g_object_get(storage, "internal-storage", &internal, nullptr);
        GstElement* decoder = gst_element_factory_make("rtpulpfecdec", nullptr);
        g_object_set(decoder, "pt", self->fecPt, "storage", internal, nullptr);
        g_object_unref(internal);
        gst_object_unref(storage);
        return decoder;
    }
};

} // namespace

std::vector<Packet> DecodeUlpFecInRtpBin(const std::vector<Packet>& in, unsigned mediaPt,
                                         unsigned fecPt)
{
    Init();
    RtpBinReceiver receiver;
    receiver.mediaPt = mediaPt;
    receiver.fecPt = fecPt;
    receiver.pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstCaps* caps = gst_caps_from_string(
        (std::string(kVideoCaps) + ",payload=" + std::to_string(mediaPt)).c_str());
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
    gst_caps_unref(caps);
    GstElement* rtpbin = gst_element_factory_make("rtpbin", nullptr);
    // A short latency, and lost-packet events for the FEC decoder.
    g_object_set(rtpbin, "latency", 20, "do-lost", TRUE, nullptr);
    // The handlers have to be connected before the pad request below, which creates session 0 and
    // makes rtpbin look for its helper elements.
    g_signal_connect(rtpbin, "request-pt-map", G_CALLBACK(RtpBinReceiver::OnPtMap), &receiver);
    g_signal_connect(rtpbin, "request-fec-decoder", G_CALLBACK(RtpBinReceiver::OnFecDecoder),
                     &receiver);
    g_signal_connect(rtpbin, "pad-added", G_CALLBACK(RtpBinReceiver::OnPadAdded), &receiver);
    gst_bin_add_many(GST_BIN(receiver.pipeline), src, rtpbin, nullptr);
    GstPad* srcPad = gst_element_get_static_pad(src, "src");
    GstPad* rtpPad = gst_element_request_pad_simple(rtpbin, "recv_rtp_sink_0");
    gst_pad_link(srcPad, rtpPad);
    gst_object_unref(srcPad);
    // The storage keeps nothing until it is given a time to keep: before the
    // first packet, so that the FEC packets are there when a loss is noticed.
    GstElement* storage = nullptr;
    g_signal_emit_by_name(rtpbin, "get-storage", 0u, &storage);
    if (storage != nullptr)
    {
        // With packets stamped 1 ms apart, 500 ms keeps about the last 500. The cast matters
        // because a variadic call does no conversion to the property's 64-bit type.
        g_object_set(storage, "size-time", guint64(500 * GST_MSECOND), nullptr);
        gst_object_unref(storage);
    }
    gst_element_set_state(receiver.pipeline, GST_STATE_PLAYING);

    GstClockTime pts = 0;
    for (const Packet& p : in)
    {
        gst_app_src_push_buffer(GST_APP_SRC(src), BufferOf(p, pts));
        pts += GST_MSECOND;
    }
    // Past the jitter buffer's latency, then the end of the stream drains it.
    g_usleep(150 * 1000);
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstBus* bus = gst_element_get_bus(receiver.pipeline);
    // Waits for the end or an error, but at most 3 s, so a stalled pipeline cannot hang the
    // caller. Whichever comes, the packets gathered so far are returned.
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 3 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message != nullptr)
        gst_message_unref(message);
    gst_object_unref(bus);
    // Stops the streaming threads, so no handler can touch receiver once it goes out of scope.
    gst_element_set_state(receiver.pipeline, GST_STATE_NULL);
    gst_element_release_request_pad(rtpbin, rtpPad);
    gst_object_unref(rtpPad);
    gst_object_unref(receiver.pipeline);
    std::lock_guard<std::mutex> lock(receiver.mutex);
    return receiver.media;
}

} // namespace gstrtp
