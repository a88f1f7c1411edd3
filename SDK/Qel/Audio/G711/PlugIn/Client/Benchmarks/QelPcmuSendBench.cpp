// CPU per packet of the send path against GStreamer, measured with
// getrusage in one run: a "PCMU" stream (50 packets a second) and a video
// stream of 1,200-byte packets at 1.5 Mbit/s from a codec of our own, for
// three seconds in real time. Ours: QelClientMediaSessionSendFrameEx through
// the encoders, the client senders, the video shaper and the media
// connections onto UDP on 127.0.0.1. GStreamer: the same packets pushed
// through "appsrc ! rtpbin ! udpsink". Run as root, both use a network
// namespace of their own.
#include <gst/gst.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "QelG711EncoderPlugIn.h"
#include "SDK/Qel/Client/Tests/QelClientSessionTestSupport.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"

namespace
{

constexpr int kTicks = 150; // 20 ms each
constexpr uint16_t kAudioPort = 42000;
constexpr uint16_t kVideoPort = 42002;
constexpr size_t kVideoPacket = 1200;
constexpr uint32_t kAudioSource = 0x1111;
constexpr uint32_t kVideoSource = 0x3333;

// 3.125 video packets every 20 ms: 1.5 Mbit/s of 1,200-byte packets.
int VideoPacketsAt(int tick)
{
    // Eight ticks carry 7 x 3 + 4 = 25 packets. That is 240,000 bits in 160 ms, or 1.5 Mbit/s.
    return tick % 8 == 7 ? 4 : 3;
}

double CpuSeconds()
{
    rusage usage;
    // RUSAGE_SELF covers all threads of the process, and system time is added to user time, so
    // work done on background threads and inside the socket calls counts as well.
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A video codec that hands back the packets of one frame at once.
std::atomic<int> g_packetsPerFrame{3};

// Declared ahead because FakeCreate needs the table and the table needs FakeCreate.
const QelEncoderPlugIn* FakePlugIn();

QelEncoder* FakeCreate(const QelSource*, const QelMedia* media, QelClientSender* owner, void*,
                       QelAllocator* allocator)
{
    auto* e = static_cast<QelEncoder*>(QelAllocatorAllocate(allocator, sizeof(QelEncoder)));
    return QelEncoderConstructBase(e, FakePlugIn(), media, owner);
}

void FakeDestroy(QelEncoder* e)
{
    QelEncoderDestruct(e);
    free(e);
}

bool FakeEncode(QelEncoder* e, QelMediaFrame*)
{
    // The send loop stores this count before it sends each picture; as an atomic it may be read
    // from another thread.
    const int count = g_packetsPerFrame.load();
    for (int i = 0; i < count; ++i)
    {
        QelDataBuffer packet;
        QelDataBufferConstruct(&packet, kVideoPacket, QelMallocAllocatorGet());
        QelDataBufferSetLength(&packet, kVideoPacket);
        QelEncoderPacketMetaData meta{};
        // 1800 is 20 ms on the 90,000 Hz clock. Only the first packet advances the timestamp, so
        // all packets of a frame share one, and the marker flags the last of them.
        meta.timestampIncrement = i == 0 ? 1800 : 0;
        meta.marker = i == count - 1;
        meta.elapsedTime = QelTimeGetCurrentMonotonicTime();
        meta.cache = 1;
        meta.dropCategory = 2;
        QelEncoderPacketReady(e, &packet, &meta, nullptr, false);
        QelDataBufferDestruct(&packet);
    }
    return true;
}

const QelEncoderPlugIn* FakePlugIn()
{
    // Built once, on the first call, so each caller gets the same address. Entries that are not
    // set here stay null.
    static QelEncoderPlugIn table = []
    {
        QelEncoderPlugIn t{};
        t.create = FakeCreate;
        t.destroy = FakeDestroy;
        t.encode = FakeEncode;
        return t;
    }();
    return &table;
}

// Ours: CPU seconds and packets sent.
std::pair<double, uint64_t> RunOurs()
{
    clienttest::LoopbackSession net(0); // the engine wakes for packets only, as GStreamer's
    // These are the names that the two formats below carry. Their payload types, 0 and 96, are
    // also the ones used in the GStreamer run.
    net.RegisterEncoder("PCMU", QelG711EncoderPlugInGetPlugIn());
    net.RegisterEncoder("FAKE", FakePlugIn());
    const clienttest::Format pcmu = {0, "PCMU", 8000, 1};
    const clienttest::Format fake = {96, "FAKE", 90000, 1};
    QelMediaConnection* audio = net.Connect(QEL_SOURCETYPE_AUDIO, {pcmu}, kAudioPort);
    QelMediaConnection* video = net.Connect(QEL_SOURCETYPE_VIDEO, {fake}, kVideoPort);
    net.Register(QEL_SOURCETYPE_AUDIO, kAudioSource);
    net.Register(QEL_SOURCETYPE_VIDEO, kVideoSource);
    net.Select(kAudioSource, pcmu);
    net.Select(kVideoSource, fake);
    QelClientMediaSessionEnableEncoder(&net.session, kAudioSource, nullptr, nullptr);
    QelClientMediaSessionEnableEncoder(&net.session, kVideoSource, nullptr, nullptr);
    // A link with room to spare: rtpbin does not pace either.
    QelBandwidthManagerSetAvailBandwidth(&net.session.bandwidthManager, 0, 100000000);

    // The tone and the picture are built once, before the clock starts. The picture can stay empty
    // because FakeEncode never looks at its frame.
    std::vector<int16_t> tone = net.ToneFrame(8000, 8000);
    QelPcmFrame pcm;
    QelPcmFrameConstruct(&pcm, 16, 8000, 1, net.a);
    QelPcmFrameSetSamples(&pcm, static_cast<uint32_t>(tone.size()), tone.data());
    QelVideoFrame picture;
    QelVideoFrameConstructDefault(&picture, net.a);

    // Read after the session is set up, so that connecting and registering do not count.
    const double start = CpuSeconds();
    auto next = std::chrono::steady_clock::now();
    for (int tick = 0; tick < kTicks; ++tick)
    {
        QelAudioFrame frame;
        QelAudioFrameConstruct(&frame, &pcm, QelTimeGetCurrentMonotonicTime(), 0, net.a);
        QelClientMediaSessionSendFrameEx(&net.session, kAudioSource, QelAudioFrameGetBase(&frame));
        QelAudioFrameDestruct(&frame);
        // Has to be stored before the video send below, since FakeEncode takes its packet count
        // from it.
        g_packetsPerFrame = VideoPacketsAt(tick);
        QelClientMediaSessionSendFrameEx(&net.session, kVideoSource,
                                         QelVideoFrameGetBase(&picture));
        // The deadline moves on from the previous deadline, not from the current time, so a late
        // wake-up does not add up over the 150 ticks.
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the shaper's last packets
    const double cpu = CpuSeconds() - start;
    // Counts what the connections have sent, not what was handed in, and is read after the wait so
    // that the last paced packets are included.
    const uint64_t packets = audio->rtpPacketsSent.load() + video->rtpPacketsSent.load();
    QelVideoFrameDestruct(&picture);
    QelPcmFrameDestruct(&pcm);
    return {cpu, packets};
}

GstBuffer* RtpPacket(uint8_t payloadType, uint32_t ssrc, uint16_t seq, uint32_t timestamp,
                     bool marker, size_t payload)
{
    // 12 bytes is the fixed RTP header without contributing sources.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 12 + payload, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    uint8_t* p = map.data;
    // Version 2, with no padding, extension or contributing sources.
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>(payloadType | (marker ? 0x80 : 0));
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i)
    {
        // Network byte order, highest byte first: timestamp 160 is written as 00 00 00 A0.
        p[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
        p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    std::fill(p + 12, p + 12 + payload, 0x55);
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

// GStreamer: CPU seconds and packets pushed.
std::pair<double, uint64_t> RunGStreamer()
{
    // The appsrc elements receive finished RTP packets, so no encoder or payloader runs here,
    // while the run above includes the mu-law encoding. With sync=false the sinks send a packet on
    // arrival instead of waiting for its timestamp.
    const std::string description =
        "rtpbin name=rtpbin "
        "appsrc name=audio is-live=true do-timestamp=true format=time "
        "caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0 "
        "! rtpbin.send_rtp_sink_0 rtpbin.send_rtp_src_0 ! udpsink host=127.0.0.1 port=" +
        std::to_string(kAudioPort) +
        " sync=false async=false "
        "appsrc name=video is-live=true do-timestamp=true format=time "
        "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 "
        "! rtpbin.send_rtp_sink_1 rtpbin.send_rtp_src_1 ! udpsink host=127.0.0.1 port=" +
        std::to_string(kVideoPort) + " sync=false async=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    // Returning zero packets makes main stop with an error instead of dividing by zero.
    if (pipeline == nullptr)
    {
        fprintf(stderr, "GStreamer pipeline: %s\n", error ? error->message : "?");
        return {0, 0};
    }
    // Each lookup returns a reference of its own, which is released separately from the pipeline
    // at the end.
    GstElement* audio = gst_bin_get_by_name(GST_BIN(pipeline), "audio");
    GstElement* video = gst_bin_get_by_name(GST_BIN(pipeline), "video");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    uint64_t packets = 0;
    uint16_t audioSeq = 0, videoSeq = 0;
    uint32_t audioTs = 0, videoTs = 0;
    const double start = CpuSeconds();
    auto next = std::chrono::steady_clock::now();
    GstFlowReturn flow;
    for (int tick = 0; tick < kTicks; ++tick)
    {
        // 160 samples are 20 ms at 8000 Hz, and mu-law makes them 160 bytes, so timestamp step and
        // payload size are the same number.
        GstBuffer* sound = RtpPacket(0, kAudioSource, audioSeq++, audioTs += 160, false, 160);
        g_signal_emit_by_name(audio, "push-buffer", sound, &flow);
        // The push-buffer signal takes its own reference, unlike gst_app_src_push_buffer, so the
        // caller's must be dropped here or each packet would leak.
        gst_buffer_unref(sound);
        ++packets;
        const int count = VideoPacketsAt(tick);
        // Advanced once per frame, outside the packet loop, to match the 1800 and 0 increments of
        // FakeEncode.
        videoTs += 1800;
        for (int i = 0; i < count; ++i)
        {
            GstBuffer* b =
                RtpPacket(96, kVideoSource, videoSeq++, videoTs, i == count - 1, kVideoPacket);
            g_signal_emit_by_name(video, "push-buffer", b, &flow);
            gst_buffer_unref(b);
            ++packets;
        }
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    // The same wait as in RunOurs, so both measurements span the same time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double cpu = CpuSeconds() - start;
    // An element has to be in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(audio);
    gst_object_unref(video);
    gst_object_unref(pipeline);
    return {cpu, packets};
}

} // namespace

int main(int argc, char** argv)
{
    // unshare moves only the calling thread, so it runs before gst_init and the sessions start
    // threads, which then inherit the namespace. A new namespace has its loopback interface down,
    // hence the command.
    if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0)
        (void)system("ip link set lo up");
    gst_init(&argc, &argv);
    // The runs follow one another because they use the same ports and the CPU time is that of the
    // whole process.
    const auto [gstCpu, gstPackets] = RunGStreamer();
    const auto [ourCpu, ourPackets] = RunOurs();
    if (gstPackets == 0 || ourPackets == 0)
    {
        fprintf(stderr, "no packets (ours %llu, GStreamer %llu)\n",
                static_cast<unsigned long long>(ourPackets),
                static_cast<unsigned long long>(gstPackets));
        return 1;
    }
    const double ours = ourCpu * 1e6 / static_cast<double>(ourPackets);
    const double theirs = gstCpu * 1e6 / static_cast<double>(gstPackets);
    printf("send path, PCMU 50/s + video 1.5 Mbit/s of 1200-byte packets, %d ms real time:\n"
           "  ours       %6.2f us CPU/packet (%llu packets)\n"
           "  GStreamer  %6.2f us CPU/packet (%llu packets, appsrc ! rtpbin ! udpsink)\n"
           "  ours / GStreamer %.2f\n",
           kTicks * 20, ours, static_cast<unsigned long long>(ourPackets), theirs,
           static_cast<unsigned long long>(gstPackets), ours / theirs);
    return 0;
}
