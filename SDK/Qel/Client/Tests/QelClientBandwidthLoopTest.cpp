// The bandwidth loop over a real link: two media sessions in two network
// namespaces joined by a veth pair. The sending side's link is shaped by
// the kernel (tbf) and the way to the far side is 20 ms longer through the
// impairment relay; the far side's feedback comes straight back. The
// sender has a PCMU microphone and a camera whose encoder produces what it
// is told to (up to 4 Mbit/s). What the sender puts on the link is counted
// by nftables before the shaper, what passes the shaper by tc: the
// kernel's counters, not the session's own trackers, judge the loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QelClientMediaSession.h"
#include "QelClientMediaSessionBitRate.h"
#include "QelClientMediaSessionControl.h"
#include "SDK/Qel/Audio/G711/PlugIn/Client/QelG711EncoderPlugIn.h"
#include "SDK/Qel/Client/Tests/QelClientSessionTestSupport.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/ImpairmentRelay/ImpairmentRelay.h"

namespace
{

using Clock = std::chrono::steady_clock;
using qeltest::Run;
using qeltest::Shell;

constexpr uint32_t kVideo = 0;
constexpr uint32_t kMicrophone = 100;
constexpr uint32_t kCamera = 200;
constexpr uint32_t kCameraMaximum = 4000000;
const clienttest::Format kPcmu{0, "PCMU", 8000, 1};
const clienttest::Format kVp8{96, "VP8", 90000, 1};
const char* const kNear = "10.88.0.1";
const char* const kFar = "10.88.0.2";

// A camera encoder that makes each frame as large as its target allows at
// 30 frames a second, in packets of at most 1100 bytes.
struct LoopEncoder
{
    QelEncoder base;
    std::atomic<uint32_t> target{kCameraMaximum};
};

const QelEncoderPlugIn* LoopEncoderTable()
{
    static QelEncoderPlugIn table = []
    {
        QelEncoderPlugIn t{};
        t.create = [](const QelSource*, const QelMedia* media, QelClientSender* owner, void*,
                      QelAllocator*) -> QelEncoder*
        {
            auto* e = new LoopEncoder{};
            QelEncoderConstructBase(&e->base, LoopEncoderTable(), media, owner);
            return &e->base;
        };
        t.destroy = [](QelEncoder* e)
        {
            QelEncoderDestruct(e);
            delete reinterpret_cast<LoopEncoder*>(e);
        };
        t.encode = [](QelEncoder* e, QelMediaFrame*)
        {
            const uint32_t target = reinterpret_cast<LoopEncoder*>(e)->target;
            size_t left = std::max<size_t>(target / 8 / 30, 100);
            bool first = true;
            while (left > 0)
            {
                const size_t size = std::min<size_t>(left, 1100);
                left -= size;
                QelDataBuffer packet;
                QelDataBufferConstruct(&packet, size, QelMallocAllocatorGet());
                QelDataBufferSetLength(&packet, size);
                QelEncoderPacketMetaData meta{};
                meta.timestampIncrement = first ? 3000 : 0;
                meta.marker = left == 0;
                meta.elapsedTime = QelTimeGetCurrentMonotonicTime();
                meta.cache = 1;
                meta.dropCategory = 2;
                QelEncoderPacketReady(e, &packet, &meta, nullptr, false);
                QelDataBufferDestruct(&packet);
                first = false;
            }
            return true;
        };
        t.setTargetBitRate = [](QelEncoder* e, uint32_t rate)
        { reinterpret_cast<LoopEncoder*>(e)->target = std::min(rate, kCameraMaximum); };
        t.getPreferredBitRate = [](QelEncoder*) { return kCameraMaximum; };
        t.getBitRateRange = [](QelEncoder*, uint32_t* minimum, uint32_t* maximum)
        {
            *minimum = 100000;
            *maximum = kCameraMaximum;
        };
        return t;
    }();
    return &table;
}

// Runs f on a thread of its own inside the far namespace: the sockets it
// makes stay there.
void InFar(const std::function<void()>& f)
{
    std::thread(
        [&]
        {
            const int fd = open("/run/netns/qelfar", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(0, setns(fd, CLONE_NEWNET));
            close(fd);
            f();
        })
        .join();
}

// Bytes counted by a named nftables counter, or passed by the shaper.
uint64_t Counter(const std::string& command, const std::string& pattern)
{
    const std::string text = Shell(command);
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)))
        return 0;
    return std::stoull(m[1]);
}
uint64_t NftBytes(const std::string& prefix, const std::string& name)
{
    return Counter(prefix + "nft list counter inet qelcount " + name, "bytes ([0-9]+)");
}
// What passed the shaper, at the IP layer as the nftables counters count
// (tc counts the 14 bytes of the Ethernet header too).
uint64_t ShapedBytes()
{
    const std::string text = Shell("tc -s qdisc show dev v0");
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("Sent ([0-9]+) bytes ([0-9]+) pkt")))
        return 0;
    return std::stoull(m[1]) - 14 * std::stoull(m[2]);
}

void SetRate(const std::string& rate)
{
    // A bottleneck buffer of 1 s at the rate, deep as a netem rate queue
    // is: the estimate reads queueing delay, not loss, and behind a shallow
    // buffer an overrun shows as loss with a flat delay (with 200 ms the
    // sender did not always follow the link down to 500 kbit/s).
    Run("tc qdisc replace dev v0 root tbf rate " + rate + " burst 16kb latency 1s");
}

// The two sides, the link between them, and the media thread.
class BandwidthLoop
{
  public:
    void Build()
    {
        Run("mkdir -p /run/netns && mount -t tmpfs qelnetns /run/netns");
        Run("ip netns add qelfar");
        Run("ip link add v0 type veth peer name v1 netns qelfar");
        Run(std::string("ip addr add ") + kNear + "/24 dev v0 && ip link set v0 up");
        Run(std::string("ip -n qelfar link set lo up && ip -n qelfar addr add ") + kFar +
            "/24 dev v1 && ip -n qelfar link set v1 up");
        // What the sender offers the link (before the shaper), its audio
        // alone, and the audio that reaches the far side.
        Run("nft add table inet qelcount && nft add counter inet qelcount offered && "
            "nft add counter inet qelcount audio && "
            "nft 'add chain inet qelcount out { type filter hook output priority 0 ; }' && "
            "nft add rule inet qelcount out oifname v0 counter name offered && "
            "nft add rule inet qelcount out oifname v0 udp dport 40002 counter name audio");
        Run("ip netns exec qelfar sh -c \"nft add table inet qelcount && "
            "nft add counter inet qelcount audio && "
            "nft 'add chain inet qelcount in { type filter hook input priority 0 ; }' && "
            "nft add rule inet qelcount in udp dport 40002 counter name audio\"");

        near.host = kNear;
        near.RegisterEncoder("PCMU", QelG711EncoderPlugInGetPlugIn());
        near.RegisterEncoder("VP8", LoopEncoderTable());
        ASSERT_NE(nullptr, near.Create(QEL_SOURCETYPE_VIDEO, {kVp8}, 20000));
        ASSERT_NE(nullptr, near.Create(QEL_SOURCETYPE_AUDIO, {kPcmu}, 20002));
        InFar(
            [&]
            {
                far = std::make_unique<clienttest::LoopbackSession>();
                far->host = kFar;
                ASSERT_NE(nullptr, far->Create(QEL_SOURCETYPE_VIDEO, {kVp8}, 30000));
                ASSERT_NE(nullptr, far->Create(QEL_SOURCETYPE_AUDIO, {kPcmu}, 30002));
                // The way in: 20 ms longer, for RTP and RTCP alike.
                relay =
                    std::make_unique<qelpeer::ImpairmentRelay>(1, QelTimeGetCurrentMonotonicTime);
                for (uint16_t p = 0; p < 4; ++p)
                    ASSERT_NE(0,
                              relay->AddUdp(kFar, 40000 + p,
                                            std::string(kFar) + ":" + std::to_string(30000 + p)));
                relay->SetImpairment({.delay = QelTimeMsecs(20)});
                relay->Start();
            });
        ASSERT_TRUE(far);
        // The test hands each side the other's connections: the sender the
        // relay's ports, the far side the sender's own.
        Exchange(near, 40000, kFar);
        InFar([&] { Exchange(*far, 20000, kNear); });

        ASSERT_NE(nullptr, near.Register(QEL_SOURCETYPE_AUDIO, kMicrophone));
        ASSERT_NE(nullptr, near.Register(QEL_SOURCETYPE_VIDEO, kCamera));
        ASSERT_TRUE(near.Select(kMicrophone, kPcmu));
        ASSERT_TRUE(near.Select(kCamera, kVp8));
        QelClientMediaSessionEnableEncoder(&near.session, kMicrophone, nullptr, nullptr);
        QelClientMediaSessionEnableEncoder(&near.session, kCamera, nullptr, nullptr);
    }

    void Exchange(clienttest::LoopbackSession& side, uint16_t port, const char* host)
    {
        QelVector_QelConnection remote;
        QelVector_QelConnectionConstructDefault(&remote, side.a);
        const std::pair<QelSourceType, clienttest::Format> types[] = {
            {QEL_SOURCETYPE_VIDEO, kVp8}, {QEL_SOURCETYPE_AUDIO, kPcmu}};
        uint16_t p = port;
        for (const auto& [type, format] : types)
        {
            QelConnection c;
            side.Offer(&c, type, {format}, p, host);
            QelVector_QelConnectionPushBack(&remote, &c);
            QelConnectionDestruct(&c);
            p += 2;
        }
        EXPECT_TRUE(QelClientMediaSessionConnect(&side.session, &remote, false));
        QelVector_QelConnectionDestruct(&remote);
    }

    // Feeds 20 ms microphone frames and 30 fps camera frames in real time
    // until Stop.
    void StartMedia()
    {
        media = std::thread(
            [this]
            {
                auto nextAudio = Clock::now();
                auto nextVideo = nextAudio;
                while (!stop)
                {
                    if (Clock::now() >= nextAudio)
                    {
                        std::vector<int16_t> samples = near.ToneFrame(8000, 8000);
                        QelPcmFrame pcm;
                        QelPcmFrameConstruct(&pcm, 16, 8000, 1, near.a);
                        QelPcmFrameSetSamples(&pcm, static_cast<uint32_t>(samples.size()),
                                              samples.data());
                        QelAudioFrame frame;
                        QelAudioFrameConstruct(&frame, &pcm, QelTimeGetCurrentMonotonicTime(), 0,
                                               near.a);
                        QelAudioFrameSetSpeechDetected(&frame, true);
                        if (QelClientMediaSessionSendFrameEx(&near.session, kMicrophone,
                                                             QelAudioFrameGetBase(&frame)) != 0)
                            ++audioFailures;
                        QelAudioFrameDestruct(&frame);
                        QelPcmFrameDestruct(&pcm);
                        nextAudio += std::chrono::milliseconds(20);
                    }
                    if (Clock::now() >= nextVideo)
                    {
                        QelVideoFrame frame;
                        QelVideoFrameConstructDefault(&frame, near.a);
                        QelClientMediaSessionSendFrameEx(&near.session, kCamera,
                                                         QelVideoFrameGetBase(&frame));
                        QelVideoFrameDestruct(&frame);
                        nextVideo += std::chrono::microseconds(33333);
                    }
                    std::this_thread::sleep_until(std::min(nextAudio, nextVideo));
                }
            });
    }

    void Stop()
    {
        stop = true;
        if (media.joinable())
            media.join();
        if (relay)
            relay->Stop();
    }

    ~BandwidthLoop()
    {
        Stop();
        if (far)
            InFar([&] { far.reset(); });
    }

    clienttest::LoopbackSession near;
    std::unique_ptr<clienttest::LoopbackSession> far;
    std::unique_ptr<qelpeer::ImpairmentRelay> relay;
    std::thread media;
    std::atomic<bool> stop{false};
    std::atomic<int> audioFailures{0};
};

// A counter read, and when: the middle of the read, since one read takes
// a shell and the reads of a snapshot follow each other.
struct Reading
{
    uint64_t bytes;
    Clock::time_point at;
};
struct Counters
{
    Reading offered, audio, shaped, audioArrived;
};

// Bits per second between two readings of one counter.
double Rate(const Reading& from, const Reading& to)
{
    return (to.bytes - from.bytes) * 8.0 / std::chrono::duration<double>(to.at - from.at).count();
}

// About one second of the run: the counters at its start and end (what the
// sender offered the link, its audio, what passed the shaper and the audio
// that reached the far side), their rates, and the video shaper's delay
// every 100 ms.
struct Second
{
    Counters from, to;
    double offered, audio, shaped, audioArrived;
    std::vector<uint32_t> videoDelays;
};

class Recorder
{
  public:
    explicit Recorder(BandwidthLoop& loop) : loop_(loop)
    {
        Read(last_);
        end_ = Clock::now();
    }
    Second Next()
    {
        Second s{};
        QelClientMediaSession* session = &loop_.near.session;
        // Reading the counters takes time of its own: the seconds follow
        // the clock, not a count of naps.
        end_ += std::chrono::seconds(1);
        while (Clock::now() < end_)
        {
            std::this_thread::sleep_until(
                std::min(end_, Clock::now() + std::chrono::milliseconds(100)));
            s.videoDelays.push_back(QelClientMediaSessionGetLeakyBucketDelay(
                session, kVideo, 1, 0, 0, QelTimeGetCurrentMonotonicTime()));
        }
        s.from = last_;
        Read(s.to);
        last_ = s.to;
        s.offered = Rate(s.from.offered, s.to.offered);
        s.audio = Rate(s.from.audio, s.to.audio);
        s.shaped = Rate(s.from.shaped, s.to.shaped);
        s.audioArrived = Rate(s.from.audioArrived, s.to.audioArrived);
        std::printf("offered %8.0f (audio %6.0f) shaped %8.0f audio arrived %6.0f available "
                    "%10u video target %7u delay p95 %u\n",
                    s.offered, s.audio, s.shaped, s.audioArrived,
                    QelClientMediaSessionGetAvailableSendBandwidth(session),
                    QelClientMediaSessionGetTargetEncodeBitRate(session, kVideo),
                    Percentile95(s.videoDelays));
        return s;
    }
    static uint32_t Percentile95(std::vector<uint32_t> values)
    {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() * 95 / 100];
    }

  private:
    static void Read(Counters& c)
    {
        auto read = [](Reading& r, const std::function<uint64_t()>& f)
        {
            const Clock::time_point before = Clock::now();
            r.bytes = f();
            r.at = before + (Clock::now() - before) / 2;
        };
        read(c.offered, [] { return NftBytes("", "offered"); });
        read(c.audio, [] { return NftBytes("", "audio"); });
        read(c.shaped, [] { return ShapedBytes(); });
        read(c.audioArrived, [] { return NftBytes("ip netns exec qelfar ", "audio"); });
    }
    BandwidthLoop& loop_;
    Counters last_;
    Clock::time_point end_;
};

// One step of the run: the shaper's rate from its start, how many seconds
// it lasts, and what the offered rate must do meanwhile.
struct Step
{
    const char* rate;
    int seconds;
    enum
    {
        Settle,   // over the last `window` seconds, what passed the shaper
                  // within [low, high] and the offered rate at most `most`
        Reach,    // some second's offered rate at low or above
        FallBelow // some second's offered rate below high
    } goal;
    double low, high;
    int window;
    double most;
};

// startingRate: the send bandwidth to start from (0: none, the sender
// starts blind at its encoders' maximum).
void RunSteps(const std::vector<Step>& steps, uint32_t startingRate)
{
    const Clock::time_point start = Clock::now();
    BandwidthLoop loop;
    loop.Build();
    if (::testing::Test::HasFatalFailure())
        return;
    std::fprintf(stderr, "built in %.1f s\n",
                 std::chrono::duration<double>(Clock::now() - start).count());
    SetRate(steps.front().rate);
    if (startingRate != 0)
    {
        EXPECT_TRUE(
            QelClientMediaSessionSetStartingSendBandwidth(&loop.near.session, startingRate));
    }
    loop.StartMedia();
    Recorder recorder(loop);
    int second = 0;
    std::vector<uint32_t> settledDelays;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.rate);
        SetRate(step.rate);
        std::printf("shaper at %s\n", step.rate);
        std::vector<Second> seconds;
        for (int i = 0; i < step.seconds; ++i, ++second)
        {
            seconds.push_back(recorder.Next());
            const Second& s = seconds.back();
            // Audio is served first: the sender never starves it. The
            // kernel's shaper drops without regard to kind when a sender
            // overruns it (at the start, before the first feedback, and
            // right after the link narrows), so what arrives is judged
            // only once the loop has settled (below).
            EXPECT_GE(s.audio, 60000) << "second " << second;
            if (step.goal == Step::Reach && s.offered >= step.low)
                break;
            if (step.goal == Step::FallBelow && s.offered < step.high)
                break;
        }
        if (step.goal == Step::Settle)
        {
            // Over the window, from the readings at its two ends: the mean
            // rates, and the audio that reached the far side.
            const Second& first = seconds[seconds.size() - step.window];
            const Counters& a = first.from;
            const Counters& b = seconds.back().to;
            for (size_t i = seconds.size() - step.window; i < seconds.size(); ++i)
                settledDelays.insert(settledDelays.end(), seconds[i].videoDelays.begin(),
                                     seconds[i].videoDelays.end());
            const double offered = Rate(a.offered, b.offered);
            const double shaped = Rate(a.shaped, b.shaped);
            const double audio = Rate(a.audio, b.audio);
            const double arrived = Rate(a.audioArrived, b.audioArrived);
            std::printf("settled at %.0f bit/s through the shaper, %.0f offered, audio %.0f "
                        "bit/s of which %.0f arrived\n",
                        shaped, offered, audio, arrived);
            EXPECT_GE(shaped, step.low);
            EXPECT_LE(shaped, step.high);
            EXPECT_LE(offered, step.most);
            // Starved audio would lose far more; the userspace relay on a
            // loaded machine alone can cost a few per cent.
            EXPECT_GE(arrived, audio * 0.85);
        }
        else if (step.goal == Step::Reach)
            EXPECT_GE(seconds.back().offered, step.low)
                << "not reached in " << step.seconds << " s";
        else
            EXPECT_LT(seconds.back().offered, step.high)
                << "not fallen in " << step.seconds << " s";
    }
    const uint32_t p95 = Recorder::Percentile95(settledDelays);
    std::printf("video shaper delay p95 %u ms while settled\n", p95);
    EXPECT_LT(p95, 300u);
    loop.Stop();
    EXPECT_EQ(0, loop.audioFailures.load());
    std::fprintf(stderr, "ran for %.1f s\n",
                 std::chrono::duration<double>(Clock::now() - start).count());
}

// A link of 1 Mbit/s: the sender settles below it (what passes the link
// between 0.6 and 1.0 Mbit/s, what it offers the link at most 10 % above,
// as a delay-based estimate probes) with a short shaper queue; when the
// link narrows to 500 kbit/s the sender follows within 5 s. The full run
// also widens the link to 2 Mbit/s first, and starts blind. The short run
// of the CI starts from 300 kbit/s, as an application that knows a
// starting bandwidth does, so that its few seconds go to the loop rather
// than to draining the queue of a blind start; it allows a little more
// either side, for a loaded machine.
TEST(ClientBandwidthLoopTest, SettlesUnderTheShaperAndFollowsItsChanges)
{
    if (!qeltest::InNetworkNamespace())
        return;
    if (std::getenv("QEL_FULL_TESTS"))
        RunSteps({{"1mbit", 20, Step::Settle, 600000, 1000000, 5, 1100000},
                  {"2mbit", 20, Step::Reach, 1500000, 0, 0, 0},
                  {"500kbit", 5, Step::FallBelow, 0, 500000, 0, 0}},
                 0);
    else
        RunSteps({{"1mbit", 9, Step::Settle, 500000, 1050000, 3, 1150000},
                  {"500kbit", 5, Step::FallBelow, 0, 500000, 0, 0}},
                 300000);
}

} // namespace
