// The encoder plug-in over the real encoder: a stream of two and three
// spatial layers with temporal layers, written as RTP into a pcap that
// tshark dissects, with PACSI headers that describe the NAL units they lead
// and a base layer that ffmpeg decodes; an operating-mode change in the
// middle of a call starts with an IDR picture and decoding goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QelH264ClientPlugIn.h"
#include "QelH264SvcEncoderPlugIn.h"
#include "SDK/Qel/Client/Tests/QelEncoderPacketRecorder.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelTempFileTestSupport.h"
#include "SDK/Qel/Signaling/QelSource.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"
#include "SDK/Qel/Video/H264/Payload/Tests/H264PeerToolsTestSupport.h"
#include "SDK/Qel/Video/H264/Payload/Tests/PayloadTestSupport.h"

namespace
{
using clienttest::PacketRecorder;
using clienttest::RecordedPacket;
using h264peer::Shell;
using payloadtest::Bytes;

const char kTshark[] = "/usr/bin/tshark";

uint8_t NalType(const Bytes& nal)
{
    return nal.empty() ? 0 : nal[0] & 0x1F;
}

// The NAL units of a payload: itself, or those a STAP-A carries (the
// payload library's parse; none when it refuses the packet).
std::vector<Bytes> Units(const Bytes& payload)
{
    if (NalType(payload) != 24)
        return {payload};
    const payloadtest::Buf buffer(payload);
    payloadtest::NalVector units;
    if (!QelH264RtpPacketParseStapA(&buffer.b, &units.v))
        return {};
    return units.units();
}

// A picture that moves: a gradient with a bright square crossing it and
// chroma that changes with the frame.
void Fill(QelYuv420Image* image, uint32_t frame)
{
    const auto width = static_cast<uint32_t>(QelYuv420ImageGetWidth(image));
    const auto height = static_cast<uint32_t>(QelYuv420ImageGetHeight(image));
    uint8_t* y = QelYuv420ImageGetStartPixelY(image);
    const size_t pitch = QelYuv420ImageGetPitchY(image);
    for (uint32_t r = 0; r < height; r++)
        for (uint32_t c = 0; c < width; c++)
            y[r * pitch + c] = static_cast<uint8_t>(16 + (r + c + frame * 2) % 200);
    for (uint32_t r = 0; r < 24; r++)
        for (uint32_t c = 0; c < 24; c++)
            y[(r + frame * 3) % height * pitch + (c + frame * 5) % width] = 235;
    for (uint32_t r = 0; r < height / 2; r++)
    {
        memset(QelYuv420ImageGetStartPixelU(image) + r * QelYuv420ImageGetPitchU(image),
               static_cast<int>(100 + frame % 40), width / 2);
        memset(QelYuv420ImageGetStartPixelV(image) + r * QelYuv420ImageGetPitchV(image),
               static_cast<int>(150 - r % 30), width / 2);
    }
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class SvcRealEncoderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelH264ClientPlugInInitialize());
        PacketRecorder::Reset();
        QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(1000));
        ASSERT_FALSE(folder_.Path().empty());
    }
    void TearDown() override
    {
        Destroy();
        QelTimeClearManualMonotonicTimeForTesting();
        QelH264ClientPlugInUninitialize();
    }
    void Create(const char* encodingName)
    {
        QelAllocator* allocator = QelMallocAllocatorGet();
        QelMedia media;
        ASSERT_NE(QelMediaConstruct(&media, 96, encodingName, allocator), nullptr);
        QelMediaSetClockRate(&media, 90000);
        QelSource source;
        ASSERT_NE(QelSourceConstruct(&source, 0, 7, allocator), nullptr);
        QelEncoder* encoder = QelH264SvcEncoderPlugInGetPlugIn()->create(&source, &media, nullptr,
                                                                         nullptr, allocator);
        QelSourceDestruct(&source);
        QelMediaDestruct(&media);
        ASSERT_NE(PacketRecorder::Record(encoder), nullptr);
        instance = QelEncoderCastToH264SvcEncoderPlugIn(encoder);
        QelH264SvcEncoderPlugInSetSynchronous(instance, true);
        encoder->plugIn->setTargetBitRate(encoder, 600000);
    }
    void Destroy()
    {
        if (instance == nullptr)
            return;
        QelEncoder* base = &instance->base;
        base->plugIn->stop(base);
        base->plugIn->destroy(base);
        instance = nullptr;
    }
    bool SetMode(uint32_t complexity, uint32_t bitrate, uint32_t scalability)
    {
        QelOperatingMode mode;
        QelOperatingModeConstruct(&mode);
        QelOperatingModeSetComplexity(&mode, complexity);
        QelOperatingModeSetBitrate(&mode, bitrate);
        QelOperatingModeSetScalability(&mode, scalability);
        const bool ok = QelH264SvcEncoderPlugInSetOperatingMode(instance, &mode);
        QelOperatingModeDestruct(&mode);
        return ok;
    }
    // Encodes frames synchronously, one every 33 ms.
    void Encode(uint32_t frames, uint32_t width, uint32_t height)
    {
        for (uint32_t f = 0; f < frames; f++)
        {
            QelYuv420Image image;
            ASSERT_NE(QelYuv420ImageConstruct(&image, width, height, QelMallocAllocatorGet(),
                                              QelMallocAllocatorGet()),
                      nullptr);
            Fill(&image, frame_);
            elapsed_ += QelTimeMsecs(33);
            EncodeSample(instance, &image, 1, 1, elapsed_, elapsed_, 0,
                         QelTimeGetCurrentMonotonicTime());
            QelYuv420ImageDestruct(&image);
            QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(33));
            frame_++;
        }
    }
    // The recorded payloads as RTP in a pcap; its path.
    std::string Pcap(const std::vector<RecordedPacket>& sent, const char* name)
    {
        std::vector<Bytes> datagrams;
        uint16_t seq = 1000;
        uint32_t ts = 90000;
        for (const RecordedPacket& p : sent)
        {
            ts += p.metaData.timestampIncrement;
            datagrams.push_back(payloadtest::Rtp(seq++, ts, p.metaData.marker, p.bytes));
        }
        const std::string path = folder_.Path() + "/" + name;
        h264peer::WritePcap(path, datagrams);
        return path;
    }
    // The base layer in Annex B: the units without SVC extension (prefix,
    // subset SPS, enhancement slices, PACSI left out).
    static Bytes BaseLayer(const std::vector<RecordedPacket>& sent)
    {
        Bytes stream;
        for (const RecordedPacket& p : sent)
            for (const Bytes& nal : Units(p.bytes))
            {
                const uint8_t type = NalType(nal);
                if (type == 14 || type == 15 || type == 20 || type == 30)
                    continue;
                stream.insert(stream.end(), {0, 0, 0, 1});
                stream.insert(stream.end(), nal.begin(), nal.end());
            }
        return stream;
    }
    static std::vector<std::string> BaseLayerFrames(const std::vector<RecordedPacket>& sent)
    {
        return h264peer::FfmpegFrameMd5s(BaseLayer(sent));
    }
    // ffprobe's view of the base layer, one "key,width,height" line a frame,
    // and what it complained about.
    std::vector<std::string> ProbeBaseLayer(const std::vector<RecordedPacket>& sent,
                                            std::string* errors)
    {
        const Bytes stream = BaseLayer(sent);
        const std::string path =
            folder_.Write("base.h264", std::string(stream.begin(), stream.end()));
        const std::string probe = "/usr/bin/ffprobe -v error -f h264 -i '" + path + "' ";
        *errors = Shell(probe + "-show_frames -of csv=p=0 2>&1 >/dev/null");
        std::vector<std::string> frames;
        for (const std::string& line : Lines(Shell(
                 probe + "-show_frames -show_entries frame=key_frame,width,height -of csv=p=0")))
        {
            // Side data (the SEI messages) follows on the line and on its own.
            const size_t second = line.find(',', line.find(',') + 1);
            if (second != std::string::npos)
                frames.push_back(line.substr(0, line.find(',', second + 1)));
        }
        return frames;
    }
    QelH264SvcEncoderPlugIn* instance = nullptr;
    qeltest::TempFolder folder_{"qel_svcreal_"};
    int64_t elapsed_ = 0;
    uint32_t frame_ = 0;
};

// The SVC extension of a prefix, enhancement slice or PACSI unit.
struct Ext
{
    uint32_t d, q, t;
    bool operator==(const Ext& o) const { return d == o.d && q == o.q && t == o.t; }
};
std::ostream& operator<<(std::ostream& out, const Ext& e)
{
    return out << "d" << e.d << " q" << e.q << " t" << e.t;
}
Ext ExtOf(const Bytes& nal)
{
    return {static_cast<uint32_t>(nal[2] >> 4 & 7), static_cast<uint32_t>(nal[2] & 15),
            static_cast<uint32_t>(nal[3] >> 5)};
}

std::vector<uint32_t> Numbers(const std::string& list)
{
    std::vector<uint32_t> out;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        out.push_back(static_cast<uint32_t>(std::stoul(item)));
    return out;
}

// Two and three spatial layers with four temporal positions: tshark
// dissects every packet without complaint, the PACSI of each packet carries
// the dependency, quality and temporal ids of the units it leads (the NAL
// header's temporal_id 0, 2 or 3, not the encoder's layer index), and the
// base layer alone decodes in ffmpeg.
TEST_F(SvcRealEncoderTest, PacsiDescribesItsUnitsAndTheBaseLayerDecodes)
{
    struct Case
    {
        uint32_t scalability;
        uint32_t layers;
    };
    // Both streams go into one pcap for tshark (its start-up is slow).
    std::vector<RecordedPacket> all;
    std::vector<Ext> led; // per packet: the ids of the units after the PACSI
    for (const Case& c : {Case{1, 2}, Case{2, 3}})
    {
        SCOPED_TRACE(c.layers);
        PacketRecorder::Reset();
        Create("H264-SVC");
        ASSERT_TRUE(SetMode(1, 1, c.scalability));
        const uint32_t frames = 9;
        Encode(frames, 256, 192);
        const std::vector<RecordedPacket> sent = PacketRecorder::Packets();
        Destroy();

        std::set<uint32_t> dIds;
        std::set<uint32_t> tIds;
        size_t markers = 0;
        for (const RecordedPacket& p : sent)
        {
            markers += p.metaData.marker;
            const std::vector<Bytes> units = Units(p.bytes);
            ASSERT_FALSE(units.empty());
            ASSERT_EQ(30, NalType(units[0]));
            const Bytes* first = nullptr;
            for (size_t u = 1; u < units.size(); u++)
            {
                const uint8_t type = NalType(units[u]);
                if (type == 14 || type == 20)
                {
                    if (first == nullptr)
                        first = &units[u];
                    EXPECT_EQ(ExtOf(*first), ExtOf(units[u])) << "one layer per packet";
                }
            }
            ASSERT_NE(first, nullptr);
            const Ext ext = ExtOf(*first);
            EXPECT_EQ(ext, ExtOf(units[0]));
            led.push_back(ext);
            dIds.insert(ext.d);
            tIds.insert(ext.t);
            // Precedence follows the encoder's temporal layer: highest
            // exactly for the temporal base.
            EXPECT_EQ(ext.t == 0, p.metaData.precedenceClass == 2)
                << int(p.metaData.precedenceClass);
        }
        EXPECT_EQ(frames, markers);
        EXPECT_EQ(c.layers, dIds.size());
        EXPECT_EQ(c.layers - 1, *dIds.rbegin());
        EXPECT_EQ((std::set<uint32_t>{0, 2, 3}), tIds);
        EXPECT_EQ(frames, BaseLayerFrames(sent).size());
        all.insert(all.end(), sent.begin(), sent.end());
    }

    const std::string pcap = Pcap(all, "svc.pcap");
    const std::string tshark =
        std::string(kTshark) + " -n -r '" + pcap + "' -d udp.port==5004,rtp -d rtp.pt==96,h264 ";
    EXPECT_EQ("", Shell(tshark + "-T fields -e _ws.expert.message -Y '_ws.malformed || "
                                 "_ws.expert.severity >= 0x800000'"));
    // tshark's first extension fields of a packet are the PACSI's own.
    const std::vector<std::string> rows =
        Lines(Shell(tshark + "-T fields -E separator=';' -E aggregator=, -e h264.nal_unit_hdr "
                             "-e h264.nal_hdr_ext.did -e h264.nal_hdr_ext.qid "
                             "-e h264.nal_hdr_ext.tid"));
    ASSERT_EQ(led.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++)
    {
        std::istringstream row(rows[i]);
        std::string types, d, q, t;
        std::getline(row, types, ';');
        std::getline(row, d, ';');
        std::getline(row, q, ';');
        std::getline(row, t, ';');
        ASSERT_EQ("24,30", types.substr(0, 5)) << rows[i];
        const Ext pacsi = {Numbers(d)[0], Numbers(q)[0], Numbers(t)[0]};
        EXPECT_EQ(led[i], pacsi) << rows[i];
    }
}
// The production routes of an operating-mode change in the middle of a
// call: the application's settings (two to three spatial layers), and PACE's
// report on the encoder thread applied straight to the encoder (two layers
// to one) once the server's limits arrive. The next frame is an IDR picture
// and the base layer decodes across the change.
struct PaceRoute
{
    static void Apply(void* userData, QelPaceEncoderConfig* config)
    {
        // As the capturer does: the report's bit-rate and scalability levels
        // at high complexity, set on the encoder without the plug-in lock.
        auto* instance = static_cast<QelH264SvcEncoderPlugIn*>(userData);
        if (!QelPaceEncoderConfigIsOperatingModeChanged(config))
            return;
        const QelOperatingMode* pace = QelPaceEncoderConfigGetOperatingModeConst(config);
        QelOperatingMode mode;
        QelOperatingModeConstruct(&mode);
        QelOperatingModeSetComplexity(&mode, 2);
        QelOperatingModeSetBitrate(&mode, QelOperatingModeGetBitrate(pace));
        QelOperatingModeSetScalability(&mode, QelOperatingModeGetScalability(pace));
        if (QelH264EncoderSetOperatingMode(&instance->encoder, &mode))
            applied++;
        QelOperatingModeDestruct(&mode);
    }
    static uint32_t applied;
};
uint32_t PaceRoute::applied = 0;

TEST_F(SvcRealEncoderTest, OperatingModeChangeMidCallStartsWithIdrAndDecodingGoesOn)
{
    struct Case
    {
        bool pace;
        uint32_t scalabilityAfter; // application route only
        const char* before;        // base layer size before and after
        const char* after;
    };
    const uint32_t frames = 6;
    for (const Case& c : {Case{false, 2, "128,96", "64,48"}, Case{true, 0, "128,96", "256,192"}})
    {
        SCOPED_TRACE(c.pace ? "PACE" : "application");
        PacketRecorder::Reset();
        PaceRoute::applied = 0;
        Create("H264-SVC");
        ASSERT_TRUE(SetMode(1, 1, 1));
        Encode(frames, 256, 192);
        if (c.pace)
        {
            // The server's limits arrive: PACE decides after the next frame
            // and recommends a single layer for this small picture.
            QelH264SvcEncoderPlugInPaceSetCapability(instance, 256, 192, 30);
            QelH264SvcEncoderPlugInPaceSetUserData(instance, instance);
            QelH264SvcEncoderPlugInPaceSetCallback(instance, PaceRoute::Apply);
            QelH264SvcEncoderPlugInPaceSetNoResolutionChangeFlag(instance, true);
            QelH264SvcEncoderPlugInEnablePace(instance);
            const QelEncoderSize size = {256, 192};
            instance->base.plugIn->setPaceParams(&instance->base, &size, &size, 15, 30, 0, 0,
                                                 100000, 0);
            Encode(1, 256, 192);
            EXPECT_EQ(1u, PaceRoute::applied);
        }
        else
            ASSERT_TRUE(SetMode(1, 1, c.scalabilityAfter));
        const uint32_t changedAt = frames + (c.pace ? 1 : 0);
        Encode(frames, 256, 192);
        const std::vector<RecordedPacket> sent = PacketRecorder::Packets();
        Destroy();

        // Frames by marker: IDR slices in the first and in the one after the
        // change only.
        std::vector<bool> idr(1, false);
        for (const RecordedPacket& p : sent)
        {
            for (const Bytes& nal : Units(p.bytes))
                if (NalType(nal) == 5)
                    idr.back() = true;
            if (p.metaData.marker)
                idr.push_back(false);
        }
        idr.pop_back();
        ASSERT_EQ(changedAt + frames, idr.size());
        for (uint32_t f = 0; f < idr.size(); f++)
            EXPECT_EQ(f == 0 || f == changedAt, idr[f]) << "frame " << f;

        std::string errors;
        const std::vector<std::string> probed = ProbeBaseLayer(sent, &errors);
        EXPECT_EQ("", errors);
        ASSERT_EQ(idr.size(), probed.size());
        for (uint32_t f = 0; f < probed.size(); f++)
            EXPECT_EQ(std::string(idr[f] ? "1," : "0,") + (f < changedAt ? c.before : c.after),
                      probed[f])
                << "frame " << f;
    }
}
// PACE's reports on the encoder thread set the encoder's operating mode,
// rate and frame rate (neither the plug-in lock nor the PACE mutex held),
// while the application thread calls the plug-in (plug-in lock, then PACE
// mutex: targets, server limits, capability, FIR, statistics), the slice
// threads take the plug-in lock under the encoder's mutex and graceful
// degradation reaches PACE from there. No lock order inverts (the
// ThreadSanitizer configuration's case) and the stream stays decodable.
struct PaceSetters
{
    static void Apply(void* userData, QelPaceEncoderConfig* config)
    {
        auto* instance = static_cast<QelH264SvcEncoderPlugIn*>(userData);
        const uint32_t n = reports++;
        QelOperatingMode mode;
        QelOperatingModeConstruct(&mode);
        QelOperatingModeSetComplexity(&mode, 2);
        QelOperatingModeSetBitrate(&mode, 1);
        QelOperatingModeSetScalability(&mode, n % 3); // one, two, three layers
        QelH264EncoderSetOperatingMode(&instance->encoder, &mode);
        QelOperatingModeDestruct(&mode);
        QelH264EncoderSetRate(&instance->encoder, 300 + 100 * (n % 4));
        const uint32_t fps = QelPaceEncoderConfigGetFrameRate(config);
        QelH264EncoderSetFps(&instance->encoder, fps != 0 ? fps : 30);
    }
    static void Encoded(QelH264SvcEncoderPlugIn*, const QelH264SvcEncodedFrameStats* stats)
    {
        skipped += QelH264SvcEncodedFrameStatsWasSkipped(stats, 0) ? 1 : 0;
        encoded++;
    }
    static std::atomic<uint32_t> reports;
    static std::atomic<uint32_t> encoded;
    static std::atomic<uint32_t> skipped;
};
std::atomic<uint32_t> PaceSetters::reports{0};
std::atomic<uint32_t> PaceSetters::encoded{0};
std::atomic<uint32_t> PaceSetters::skipped{0};

TEST_F(SvcRealEncoderTest, PaceSetsTheEncoderWhileTheApplicationCallsThePlugIn)
{
    Create("H264-SVC");
    ASSERT_TRUE(SetMode(1, 1, 1));
    ASSERT_TRUE(QelH264SvcEncoderPlugInSetMaxThreads(instance, 2));
    QelH264SvcEncoderPlugInSetSynchronous(instance, false);
    PaceSetters::reports = 0;
    PaceSetters::encoded = 0;
    PaceSetters::skipped = 0;
    QelH264SvcEncoderPlugInSetFrameCallback(instance, PaceSetters::Encoded);
    QelH264SvcEncoderPlugInPaceSetCapability(instance, 256, 192, 30);
    QelH264SvcEncoderPlugInPaceSetUserData(instance, instance);
    QelH264SvcEncoderPlugInPaceSetCallback(instance, PaceSetters::Apply);
    QelH264SvcEncoderPlugInPaceSetNoResolutionChangeFlag(instance, true);
    QelH264SvcEncoderPlugInEnablePace(instance);
    QelEncoder* base = &instance->base;
    const QelEncoderSize size = {256, 192};
    base->plugIn->setPaceParams(base, &size, &size, 15, 30, 0, 0, 100000, 0);

    std::atomic<bool> stop{false};
    std::thread application(
        [&]
        {
            for (uint32_t i = 0; !stop; i++)
            {
                base->plugIn->setTargetBitRate(base, 300000 + (i % 4) * 200000);
                base->plugIn->setPaceParams(base, &size, &size, 15, 30, 0, 0,
                                            100000 + (i % 2) * 400000, 0);
                QelH264SvcEncoderPlugInPaceSetCapability(instance, 256, 192, 30);
                if (i % 5 == 0)
                    base->plugIn->processFir(base);
                if (i % 7 == 0)
                    SetMode(1, 1, i % 3); // the capturer's settings
                QelH264SvcEncoderPlugInSetTailSliceAggregation(instance, i % 2 == 0);
                QelH264SvcEncoderPlugInSetFec(instance, 0, i % 3 == 0);
                base->plugIn->processNack(base, static_cast<uint16_t>(i));
                (void)base->plugIn->getEncodedQuality(base);
                (void)QelH264SvcEncoderPlugInGetOutputFps(instance);
                (void)QelH264SvcEncoderPlugInGetInputFps(instance);
                (void)QelH264SvcEncoderPlugInGetNumSLyrs(instance);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    // Capture: a frame every 33 ms of the manual clock, and past PACE's
    // decision period every fourth frame.
    const uint32_t frames = 24;
    for (uint32_t f = 0; f < frames; f++)
    {
        QelYuv420Image image;
        ASSERT_NE(QelYuv420ImageConstruct(&image, 256, 192, QelMallocAllocatorGet(),
                                          QelMallocAllocatorGet()),
                  nullptr);
        Fill(&image, f);
        const QelTime elapsed = QelTimeMsecs(33) * (f + 1);
        QelVideoFrame frame;
        QelVideoFrameConstruct(&frame, &image, 1, 1, elapsed, elapsed, QelMallocAllocatorGet());
        const uint32_t before = PaceSetters::encoded;
        EXPECT_TRUE(base->plugIn->encode(base, QelVideoFrameGetBase(&frame)));
        QelVideoFrameDestruct(&frame);
        QelYuv420ImageDestruct(&image);
        // One frame in flight at a time, so that none is dropped as stale.
        for (int wait = 0; wait < 5000 && PaceSetters::encoded == before; wait++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeMsecs(33) +
                                                    (f % 4 == 3 ? QelTimeSecs(6) : 0));
    }
    base->plugIn->stop(base);
    stop = true;
    application.join();

    EXPECT_EQ(frames, PaceSetters::encoded.load());
    EXPECT_GE(PaceSetters::reports.load(), 3u);
    const std::vector<RecordedPacket> sent = PacketRecorder::Packets();
    size_t markers = 0;
    for (const RecordedPacket& p : sent)
        markers += p.metaData.marker;
    EXPECT_EQ(frames - PaceSetters::skipped, markers);
    std::string errors;
    EXPECT_EQ(markers, ProbeBaseLayer(sent, &errors).size());
    EXPECT_EQ("", errors);
}
} // namespace
