// Two local participants over the real session signalling stack, the real
// UDP transport and the real PCMU plug-ins on loopback, inside a network
// namespace of the test's own: one calls the other, the callee answers from
// inside CallReceived, each shows the other's microphone, and a tone flows
// each way. dumpcap captures the media; ffmpeg decodes each direction from
// the capture and the decoded tone is compared with the one sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QelClientInit.h"
#include "QelLocalParticipant.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Audio/Common/QelPcmFrame.h"
#include "SDK/Qel/Audio/G711/PlugIn/Client/QelG711DecoderPlugIn.h"
#include "SDK/Qel/Audio/G711/PlugIn/Client/QelG711EncoderPlugIn.h"
#include "SDK/Qel/MediaPayload/Tests/QelMediaConnectionTestSupport.h"
#include "SDK/Qel/Os/QelTimerLoop.h"
#include "SDK/Qel/Os/Tests/QelCaptureTestSupport.h"
#include "SDK/Qel/Ravu/PlugIn/QelRavuPlugInInit.h"
#include "SDK/Qel/Ravu/PlugIn/QelRavuSignalingStack.h"
#include "SDK/Qel/Transport/QelTransportManager.h"
#include "SDK/Qel/Transport/QelUdpTransport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "Tests/Peers/ImpairmentRelay/ImpairmentRelay.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

// Every construct and copy in these tests that takes an allocator gets this one, so an object and
// what it is built from share one heap.
QelAllocator* A()
{
    return QelMallocAllocatorGet();
}

// One endpoint: its signalling stack, its participant with one PCMU
// connection and a shared microphone, and what its callbacks saw.
struct Endpoint
{
    std::string name;
    std::string uri;
    QelRavuSignalingStack stack;
    QelLocalParticipant lp;
    QelLocalSource microphone;
    // Set once the participant is constructed. Stop then knows whether there is a participant to
    // take down, or whether Start gave up while still setting up the signalling stack.
    bool built = false;
    // Held by the callbacks while they write ended or remoteMicrophone, since the test's own
    // thread reads both.
    std::mutex mutex;
    std::vector<uint32_t> ended; // CallEnded reasons
    std::atomic<int> shownRemote{0};
    std::atomic<int> framesReceived{0}; // decoded frames of the other side's tone
    // At each decoder-destroyed callback: how many sources the other side
    // still sends (-1: none seen yet).
    std::atomic<int> otherSendingAtDecoderGone{-1};
    // Must be set before Start: the decoder-destroyed callback follows it without a null check.
    Endpoint* other = nullptr;
    QelRemoteSource remoteMicrophone = {nullptr}; // the other's, once announced
    // In Hz. The two endpoints use different tones, so media that reached the wrong side could not
    // pass for the right one.
    double frequency = 1000;
    // Running sample count that carries the tone's phase from frame to frame and from one SendTone
    // to the next, so the wave has no jump at a frame border.
    size_t toneSamples = 0;

    // Works because Start hands this to the participant as its user data; a participant
    // constructed with anything else there must not be passed in.
    static Endpoint* Of(QelLocalParticipant* lp) { return static_cast<Endpoint*>(lp->userData); }

    // Brings the endpoint up in dependency order: stack and listener, participant, plug-ins, media
    // connection, microphone, callbacks. An ASSERT here returns from Start alone, so the caller
    // runs on; the recorded fatal failure then makes gtest skip the test body, while TearDown
    // still runs.
    void Start(QelTransport* udp, QelTimerManager* timers, int port)
    {
        uri = "ravu:" + name + "@127.0.0.1:" + std::to_string(port) + ";transport=UDP";
        ASSERT_NE(nullptr, QelRavuSignalingStackConstruct(&stack, timers, A()));
        QelUri u;
        QelUriConstructCStr(&u, uri.c_str(), A());
        qeltest::TestAddress local(udp, ("127.0.0.1:" + std::to_string(port)).c_str());
        ASSERT_TRUE(QelRavuSignalingStackAddListener(&stack, &u, local.get()));
        QelUriDestruct(&u);
        ASSERT_TRUE(QelRavuSignalingStackStart(&stack));

        int32_t status = -1;
        ASSERT_NE(nullptr, QelLocalParticipantConstruct(
                               &lp, name.c_str(), QelRavuSignalingStackGetSignalingStack(&stack),
                               false, nullptr, timers, this, A(), &status));
        built = true;
        ASSERT_TRUE(QelLocalParticipantRegisterEncoderPlugIn(
            &lp, "PCMU", QelG711EncoderPlugInGetPlugIn(), nullptr));
        ASSERT_TRUE(QelLocalParticipantRegisterDecoderPlugIn(
            &lp, "PCMU", QelG711DecoderPlugInGetPlugIn(), nullptr));
        QelConnection c;
        QelConnectionConstruct(&c, 1, QEL_SOURCETYPE_AUDIO, QEL_PROFILE_AVPF, A());
        mctest::AddLoopbackComponents(&c, udp, A());
        QelVector_QelMedia media;
        QelVector_QelMediaConstructDefault(&media, A());
        QelMedia pcmu;
        // Payload type 0 is the static RTP number for PCMU, and DecodeDirection filters on that
        // number, so the two have to change together.
        QelMediaConstruct(&pcmu, 0, "PCMU", A());
        pcmu.clockRate = 8000;
        QelVector_QelMediaPushBack(&media, &pcmu);
        QelMediaDestruct(&pcmu);
        QelConnectionSetMedia(&c, &media);
        QelVector_QelMediaDestruct(&media);
        ASSERT_EQ(0, QelLocalParticipantAddMediaConnection(&lp, &c));
        QelConnectionDestruct(&c);
        ASSERT_NE(nullptr, QelLocalSourceConstruct(&microphone, QEL_SOURCETYPE_AUDIO, "microphone",
                                                   nullptr, &lp, A()));
        // Shared before any call is made, so the microphone is already there to be announced when
        // a call connects.
        ASSERT_EQ(0u, QelLocalSourceShare(&microphone));

        // The callee answers from inside the callback; each side asks for
        // every source the other announces.
        QelLocalParticipantRegisterCallReceivedCallback(
            &lp, [](QelLocalParticipant* p, QelCall* call, bool, void*)
            { EXPECT_TRUE(QelLocalParticipantAnswerCall(p, call)); });
        // Runs for each announced source. Only the first is copied, as later calls find impl
        // already set; the copy is the endpoint's own and is destructed in Stop.
        QelLocalParticipantRegisterSourceAddedCallback(
            &lp,
            [](QelLocalParticipant* p, QelRemoteParticipant*, QelRemoteSource* s, void*)
            {
                if (QelRemoteSourceShow(s, nullptr))
                    ++Of(p)->shownRemote;
                std::lock_guard<std::mutex> lock(Of(p)->mutex);
                if (Of(p)->remoteMicrophone.impl == nullptr)
                    QelRemoteSourceConstructCopy(&Of(p)->remoteMicrophone, s);
            });
        // Samples the other side's count at the very moment the decoder goes, which lets the test
        // prove an order of events that it could not see by looking afterwards.
        QelLocalParticipantRegisterDecoderDestroyedCallback(
            &lp,
            [](QelLocalParticipant* p, QelRemoteSource*, QelDecoder*, void*)
            {
                Endpoint* other = Of(p)->other;
                Of(p)->otherSendingAtDecoderGone =
                    static_cast<int>(QelClientMediaSessionGetNumEnabledSources(
                        &other->lp.mediaSession, QEL_SOURCETYPE_AUDIO));
            });
        QelLocalParticipantRegisterReceivedMediaCallback(
            &lp, [](QelLocalParticipant* p, QelRemoteSource*, QelMediaFrame*, void*)
            { ++Of(p)->framesReceived; });
        QelLocalParticipantRegisterCallEndedCallback(
            &lp,
            [](QelLocalParticipant* p, void*, uint32_t reason, void*)
            {
                std::lock_guard<std::mutex> lock(Of(p)->mutex);
                Of(p)->ended.push_back(reason);
            });
    }
    // Undoes Start from the top down: the copied remote source, the microphone, the participant,
    // and last the signalling stack the participant was constructed on.
    void Stop()
    {
        if (remoteMicrophone.impl != nullptr)
            QelRemoteSourceDestruct(&remoteMicrophone);
        if (built)
        {
            QelLocalSourceUnshare(&microphone);
            QelLocalSourceDestruct(&microphone);
            QelLocalParticipantDestruct(&lp);
        }
        QelRavuSignalingStackDestruct(&stack);
    }
    // Returns a copy made under the lock, so the caller can compare it while callbacks go on
    // adding reasons.
    std::vector<uint32_t> Ended()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }
    uint16_t RtpPort() { return Port(QEL_COMPONENT_RTP); }
    // Looks only at the first connection and takes the first address of the component of the
    // wanted type. The result is 0 when there is no connection, no such component or no address
    // yet, so callers that need a real port have to check for 0.
    uint16_t Port(int32_t type)
    {
        QelVector_QelConnection connections;
        QelVector_QelConnectionConstructDefault(&connections, A());
        QelLocalParticipantGetConnections(&lp, &connections);
        uint16_t port = 0;
        if (!QelVector_QelConnectionEmpty(&connections))
            for (const QelComponent* c = connections.begin->components.begin;
                 c != connections.begin->components.end; ++c)
                if (c->type == type && !QelVector_QelTransportAddressEmpty(&c->addresses))
                    port = QelSocketAddressGetPort(&c->addresses.begin->address);
        QelVector_QelConnectionDestruct(&connections);
        return port;
    }
    // Frames of the endpoint's tone in real time, 20 ms apart; sent keeps
    // the samples.
    void SendTone(size_t frames, std::vector<int16_t>* sent)
    {
        // Deadlines are counted from this one start and not from the end of the last frame, so
        // time spent encoding and sending does not add up to drift.
        auto next = std::chrono::steady_clock::now();
        for (size_t f = 0; f < frames; ++f)
        {
            // 160 samples at 8000 per second are 20 ms, the same step by which the deadline moves
            // on below.
            std::vector<int16_t> samples(160);
            // At 1000 Hz one period is 8 samples: sample 0 is 0, sample 1 is 8000 * sin(45°),
            // rounded to 5657, and sample 2 is the peak of 8000, well inside the 16-bit range.
            for (int16_t& v : samples)
                v = static_cast<int16_t>(
                    std::lround(8000 * std::sin(2 * M_PI * frequency * toneSamples++ / 8000.0)));
            sent->insert(sent->end(), samples.begin(), samples.end());
            QelPcmFrame pcm;
            QelPcmFrameConstruct(&pcm, 16, 8000, 1, A());
            QelPcmFrameSetSamples(&pcm, static_cast<uint32_t>(samples.size()), samples.data());
            QelAudioFrame frame;
            QelAudioFrameConstruct(&frame, &pcm, QelTimeGetCurrentMonotonicTime(), 0, A());
            // Energy and speech flag are set by hand; nothing here measures them from the samples.
            QelAudioFrameSetEnergy(&frame, -37);
            QelAudioFrameSetSpeechDetected(&frame, true);
            QelLocalSourceSendFrameEx(&microphone, QelAudioFrameGetBase(&frame));
            QelAudioFrameDestruct(&frame);
            QelPcmFrameDestruct(&pcm);
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    }
};

// SNR in dB of the decoded samples against the reference at the lag that
// fits best; the first 100 ms are left out.
double BestSnr(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded)
{
    // Returned unchanged when no lag keeps the whole window inside both signals, so too short an
    // input fails the caller's limit instead of passing by chance.
    double best = -100;
    // The window is 4000 samples, or 500 ms: reference samples 800 to 4799.
    const size_t length = 4000;
    // Tries shifts of up to 100 ms either way. At lag -800 the window starts at decoded sample 0;
    // at lag 800 it ends at 5599, so 5600 decoded samples are enough for every lag. The tone is
    // periodic, so several lags fit equally well (every 8 samples at 1000 Hz) and the best one
    // does not tell the real delay.
    for (long lag = -800; lag <= 800; ++lag)
    {
        double signal = 0, noise = 0;
        bool inside = true;
        for (size_t i = 800; i < 800 + length && inside; ++i)
        {
            const long j = static_cast<long>(i) + lag;
            // One sample outside either signal rejects the whole lag, as a shorter sum would not
            // be comparable with the others.
            inside = j >= 0 && static_cast<size_t>(j) < decoded.size() && i < reference.size();
            if (!inside)
                break;
            const double d = decoded[static_cast<size_t>(j)] - reference[i];
            signal += static_cast<double>(reference[i]) * reference[i];
            noise += d * d;
        }
        // The 1 added to the noise keeps a perfect match finite instead of dividing by zero. If
        // the two directions were swapped, the 600 Hz and 1000 Hz tones would not correlate, the
        // noise would be twice the signal and the result about -3 dB.
        if (inside)
            best = std::max(best, 10 * std::log10(signal / (noise + 1)));
    }
    return best;
}

// The PCMU payloads sent to the port, in capture order, decoded by ffmpeg.
std::vector<int16_t> DecodeDirection(const std::string& pcap, const std::string& base,
                                     uint16_t port)
{
    // The ports are not fixed ones, so tshark has to be told to read them as RTP. That mapping
    // covers both directions of the port; the filter on the destination port keeps only what was
    // sent to it. Each output line is one packet's payload in hex.
    std::istringstream lines(
        qeltest::Shell("tshark -n -r " + pcap + " -d udp.port==" + std::to_string(port) +
                       ",rtp -Y 'udp.dstport==" + std::to_string(port) +
                       " && rtp.p_type==0' -T fields -e rtp.payload 2>/dev/null"));
    std::string bytes;
    for (std::string line; std::getline(lines, line);)
    {
        // Keeps hex digits only, so separators do no harm: "ff:7f" becomes "ff7f" and then the
        // bytes 0xff and 0x7f.
        std::string hex;
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hex += c;
        // Takes digits in pairs; an odd digit at the end is left out. Payloads are simply joined,
        // so a missing packet shortens the signal and shifts all that follows it.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    // The port in the names keeps the files of the two directions apart, as both are decoded with
    // the same base.
    const std::string in = base + "-" + std::to_string(port) + ".ulaw";
    const std::string out = base + "-" + std::to_string(port) + ".raw";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffmpeg opens it.
    std::ofstream(in, std::ios::binary) << bytes;
    // Raw mu-law has no header, so format, rate and channel count must be given for the input.
    // -nostdin keeps ffmpeg from reading the test's own input.
    qeltest::Shell("ffmpeg -nostdin -loglevel error -f mulaw -ar 8000 -ac 1 -i " + in +
                   " -f s16le -ac 1 -ar 8000 -y " + out);
    std::ifstream raw(out, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    // Two bytes make one sample, copied as they are, which relies on a little-endian host to match
    // s16le. If ffmpeg wrote no file the result is empty, and the caller's check on the size
    // catches that.
    std::vector<int16_t> decoded(data.size() / 2);
    std::copy_n(data.data(), decoded.size() * 2, reinterpret_cast<char*>(decoded.data()));
    unlink(in.c_str());
    unlink(out.c_str());
    return decoded;
}

// The module, the UDP transport on an engine, the timers and both stacks.
class LoopbackCallTest : public ::testing::Test
{
  protected:
    // Builds from the bottom up: modules, engine, transport, timers, endpoints. When inside is
    // false nothing is constructed, so each test body and TearDown must return on the same flag
    // before touching a member.
    void SetUp() override
    {
        inside = qeltest::InNetworkNamespace();
        if (!inside)
            return;
        ASSERT_TRUE(QelClientInitialize());
        ASSERT_TRUE(QelRavuPlugInInitialize());
        runner = std::make_unique<qeltest::EngineRunner>();
        runner->Start();
        ASSERT_NE(nullptr, QelUdpTransportConstruct(&udpTransport, &runner->engine, A()));
        udp = QelUdpTransportGetTransport(&udpTransport);
        QelTransportManagerRegisterTransport(QelTransportManagerGetDefault(), udp);
        QelTimerLoopConstruct(&timers, "Timers", 0, 1, A());
        alice.name = "alice";
        bob.name = "bob";
        bob.frequency = 600;
        // Linked before either Start, because the callbacks registered there use the link.
        alice.other = &bob;
        bob.other = &alice;
        // 5071 and 5072 are also written out in the capture filter and in the relay's list of
        // ways; a change here has to be made there too.
        alice.Start(udp, QelTimerLoopGetTimerManager(&timers), 5071);
        bob.Start(udp, QelTimerLoopGetTimerManager(&timers), 5072);
    }
    // The reverse of SetUp. The endpoints go first because they were built on the timers and the
    // transport, and the runner goes after the transport because its engine carries it.
    void TearDown() override
    {
        if (!inside)
            return;
        alice.Stop();
        bob.Stop();
        QelTimerLoopStop(&timers);
        QelTimerLoopDestruct(&timers);
        QelTransportManagerUnregisterTransport(QelTransportManagerGetDefault(), udp);
        QelUdpTransportDestruct(&udpTransport);
        runner.reset();
        QelRavuPlugInUninitialize();
        QelClientUninitialize();
    }
    // Dials the address the callee listens on and returns the result of MakeCall, where the tests
    // take 0 as success.
    int32_t Call(Endpoint& from, Endpoint& to)
    {
        QelUri uri;
        QelUriConstructCStr(&uri, to.uri.c_str(), A());
        const int32_t result = QelLocalParticipantMakeCall(&from.lp, &uri);
        QelUriDestruct(&uri);
        return result;
    }
    // Reads the state under the participant's own lock, as it can change while the test polls.
    static QelLocalParticipantCallState State(Endpoint& e)
    {
        QelMutexLocker locker(&e.lp.lock);
        return e.lp.state;
    }
    // Waits until each side enables its microphone for the other.
    bool BothSending(std::chrono::milliseconds limit)
    {
        return qeltest::WaitFor(
            [&]
            {
                return QelClientMediaSessionGetNumEnabledSources(&alice.lp.mediaSession,
                                                                 QEL_SOURCETYPE_AUDIO) == 1 &&
                       QelClientMediaSessionGetNumEnabledSources(&bob.lp.mediaSession,
                                                                 QEL_SOURCETYPE_AUDIO) == 1;
            },
            limit);
    }
    // Takes the two states one after the other, not as one snapshot, so it is meant for polling
    // with WaitFor until both sides have settled.
    static bool Both(QelLocalParticipantCallState state, Endpoint& a, Endpoint& b)
    {
        return State(a) == state && State(b) == state;
    }

    bool inside = false;
    std::unique_ptr<qeltest::EngineRunner> runner;
    QelUdpTransport udpTransport;
    QelTransport* udp = nullptr;
    QelTimerLoop timers;
    Endpoint alice, bob;
};

TEST_F(LoopbackCallTest, PcmuBothWaysAndEndReasons)
{
    if (!inside)
        return;
    if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "ffmpeg or tshark is not installed";
    ASSERT_EQ(0, Call(alice, bob));
    ASSERT_TRUE(
        qeltest::WaitFor([&] { return Both(QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED, alice, bob); },
                         std::chrono::milliseconds(5000)));
    ASSERT_TRUE(BothSending(std::chrono::milliseconds(5000)))
        << alice.shownRemote << " " << bob.shownRemote;

    // The process id keeps runs at the same time from writing to each other's files.
    const std::string base = "/tmp/qel-call-" + std::to_string(getpid());
    const std::string pcap = base + ".pcap";
    // dumpcap blocks for its full 4 seconds and so needs a thread of its own. The 60 frames last
    // 1.2 seconds and fit into that time. The filter leaves out both signalling ports, and timeout
    // ends a capture that hangs.
    std::thread capture(
        [&]
        {
            qeltest::Shell("timeout 60 dumpcap -q -i lo -a duration:4 -f 'udp and not port 5071 "
                           "and not port 5072' -w " +
                           pcap + " 2>/dev/null");
        });
    // Without this wait the first packets of the tone could pass before dumpcap listens.
    ASSERT_TRUE(qeltest::WaitUntilCaptureIsLive(pcap));
    std::vector<int16_t> fromAlice, fromBob;
    // Bob sends from a second thread so that both directions carry media at once; each thread
    // fills a vector of its own.
    std::thread bobSends([&] { bob.SendTone(60, &fromBob); });
    alice.SendTone(60, &fromAlice);
    bobSends.join();
    // The capture file is complete only when dumpcap has ended, so this must come before any
    // decoding.
    capture.join();

    // Hiding the other's microphone drops the decoder first, while the
    // other side still sends; then the session asks it to stop.
    QelRemoteSource shown;
    {
        // The lock covers only the copy. It is released before Hide, so a callback that needs this
        // mutex never waits for a test thread that is itself inside the participant.
        std::lock_guard<std::mutex> lock(alice.mutex);
        ASSERT_NE(nullptr, alice.remoteMicrophone.impl);
        QelRemoteSourceConstructCopy(&shown, &alice.remoteMicrophone);
    }
    EXPECT_TRUE(QelRemoteSourceHide(&shown));
    QelRemoteSourceDestruct(&shown);
    // Checked without waiting, so the callback must have run by the time Hide returns. A -1 would
    // mean it never ran, and 0 that bob had already stopped sending.
    EXPECT_EQ(1, alice.otherSendingAtDecoderGone.load());
    EXPECT_TRUE(qeltest::WaitFor(
        [&]
        {
            return QelClientMediaSessionGetNumEnabledSources(&bob.lp.mediaSession,
                                                             QEL_SOURCETYPE_AUDIO) == 0;
        },
        std::chrono::milliseconds(5000)));

    // The caller ends: 0 on its side, "ended by the remote side" on the other.
    EXPECT_TRUE(QelLocalParticipantEndCall(&alice.lp));
    EXPECT_TRUE(qeltest::WaitFor([&]
                                 { return Both(QEL_LOCALPARTICIPANTCALLSTATE_IDLE, alice, bob); },
                                 std::chrono::milliseconds(5000)));
    // Comparing whole vectors also checks the count: a second CallEnded on either side would fail
    // here, whatever its reason.
    EXPECT_EQ(std::vector<uint32_t>{0}, alice.Ended());
    EXPECT_EQ(std::vector<uint32_t>{5}, bob.Ended());

    // Pairs each receiver with the samples the other side sent, since the capture is picked apart
    // by the receiver's port.
    for (auto [to, sent] : {std::pair{&bob, &fromAlice}, std::pair{&alice, &fromBob}})
    {
        SCOPED_TRACE(to->name);
        const std::vector<int16_t> decoded = DecodeDirection(pcap, base, to->RtpPort());
        // 60 frames of 160 are 9600 samples sent. The limit of 6000 allows for some missing at the
        // ends and still exceeds the 5600 BestSnr needs to try every lag.
        ASSERT_GE(decoded.size(), 6000u) << "too little media reached " << to->name;
        const double snr = BestSnr(*sent, decoded);
        RecordProperty("snr_db_to_" + to->name, std::to_string(snr));
        // 35 dB means the error has about 1/3200 of the tone's power, a bound that leaves room for
        // the loss of PCMU coding but not for a gap or a wrong sample rate.
        EXPECT_GE(snr, 35.0);
    }
    unlink(pcap.c_str());
}

// Both sides end the same call at the same moment, a hundred times: each
// call ends exactly once on each side, as ended locally or by the other
// side, and nothing waits for ever.
TEST_F(LoopbackCallTest, BothSidesEndAtOnce)
{
    if (!inside)
        return;
    for (int round = 0; round < 100; ++round)
    {
        SCOPED_TRACE(round);
        // The caller alternates, alice in even rounds and bob in odd ones, so both roles meet the
        // race on both sides.
        ASSERT_EQ(0, Call(round % 2 ? bob : alice, round % 2 ? alice : bob));
        ASSERT_TRUE(qeltest::WaitFor(
            [&] { return Both(QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED, alice, bob); },
            std::chrono::milliseconds(5000)));
        // Works as a gate: each thread counts itself in and spins until the count is 2, so neither
        // ends the call before the other is ready. Spinning keeps the gap between the two EndCalls
        // shorter than a wake-up would.
        std::atomic<int> ready{0};
        auto end = [&](Endpoint& e)
        {
            ++ready;
            while (ready.load() != 2)
            {
            }
            QelLocalParticipantEndCall(&e.lp);
        };
        std::thread other(end, std::ref(bob));
        end(alice);
        // Must come before the round ends, as the thread uses ready and end, which live only in
        // this round.
        other.join();
        // The next round can call only when both sides are idle again; this is also where a side
        // that hangs shows up.
        ASSERT_TRUE(
            qeltest::WaitFor([&] { return Both(QEL_LOCALPARTICIPANTCALLSTATE_IDLE, alice, bob); },
                             std::chrono::milliseconds(5000)))
            << State(alice) << " " << State(bob);
        for (Endpoint* e : {&alice, &bob})
        {
            const std::vector<uint32_t> ended = e->Ended();
            // The list is never cleared, so it grows by one each round: 1 entry after round 0, 100
            // after round 99. A lost or doubled callback shows in the round where it happens, and
            // back() is that round's reason.
            ASSERT_EQ(static_cast<size_t>(round + 1), ended.size()) << e->name;
            EXPECT_TRUE(ended.back() == 0 || ended.back() == 5) << e->name << " " << ended.back();
        }
    }
}

// The same call over an impaired path: every datagram between the two
// sides, signalling and media, RTP and RTCP, in both directions, goes
// through the impairment relay (40 ms longer, 3 % lost): nftables sends
// each side's datagrams to the relay's port for that way, and the relay
// passes them on from a socket of its own. The call connects, media flows
// both ways and the call ends with its reasons.
TEST_F(LoopbackCallTest, ImpairedPathConnectsAndMediaFlows)
{
    if (!inside)
        return;
    qelpeer::ImpairmentRelay relay(7);
    // Starts with the signalling ports; RTP and RTCP are added from the ports the endpoints hold.
    // Three pairs in two directions make six relay ports and six rules.
    std::vector<std::pair<uint16_t, uint16_t>> ways = {{5071, 5072}};
    for (int32_t type : {QEL_COMPONENT_RTP, QEL_COMPONENT_RTCP})
        ways.push_back({alice.Port(type), bob.Port(type)});
    // The datagrams are made on this host, so they pass the output hook, where a nat chain can
    // redirect them. The commands are joined by &&, so the first that fails stops the rest.
    std::string rules = "nft add table ip qelimp && nft 'add chain ip qelimp out { type nat hook "
                        "output priority -100 ; }'";
    for (auto [a, b] : ways)
        for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}})
        {
            ASSERT_NE(0, from);
            ASSERT_NE(0, to);
            const uint16_t port = relay.AddUdp("127.0.0.1", 0, "127.0.0.1:" + std::to_string(to));
            ASSERT_NE(0, port);
            // Matching the source port as well is what prevents a loop: the relay forwards to the
            // same destination from its own socket, whose different source port does not match, so
            // the datagram goes through to the endpoint.
            rules += " && nft add rule ip qelimp out ip daddr 127.0.0.1 udp sport " +
                     std::to_string(from) + " udp dport " + std::to_string(to) +
                     " dnat to 127.0.0.1:" + std::to_string(port);
        }
    // Has to be done before the call, because a nat chain is consulted only for the first packet
    // of a flow; a flow already under way would keep its direct path.
    qeltest::Run(rules);
    relay.SetImpairment({.delay = QelTimeMsecs(40), .dropPercent = 3});
    relay.Start();

    ASSERT_EQ(0, Call(alice, bob));
    ASSERT_TRUE(
        qeltest::WaitFor([&] { return Both(QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED, alice, bob); },
                         std::chrono::milliseconds(10000)));
    ASSERT_TRUE(BothSending(std::chrono::milliseconds(10000)));
    std::vector<int16_t> fromAlice, fromBob;
    // Each side sends 50 frames, of which 40 must arrive below. At 3 % loss about 1.5 are expected
    // to go missing, so the limit leaves a wide margin.
    std::thread bobSends([&] { bob.SendTone(50, &fromBob); });
    alice.SendTone(50, &fromAlice);
    bobSends.join();
    // What is still on its way (40 ms) arrives.
    EXPECT_TRUE(qeltest::WaitFor([&]
                                 { return alice.framesReceived >= 40 && bob.framesReceived >= 40; },
                                 std::chrono::milliseconds(2000)))
        << alice.framesReceived << " " << bob.framesReceived;
    // Here the callee ends the call, so the reasons checked below are the other way round from the
    // first test.
    EXPECT_TRUE(QelLocalParticipantEndCall(&bob.lp));
    EXPECT_TRUE(qeltest::WaitFor([&]
                                 { return Both(QEL_LOCALPARTICIPANTCALLSTATE_IDLE, alice, bob); },
                                 std::chrono::milliseconds(10000)));
    EXPECT_EQ(std::vector<uint32_t>{5}, alice.Ended());
    EXPECT_EQ(std::vector<uint32_t>{0}, bob.Ended());
    relay.Stop();
    // The media alone is 100 datagrams, 50 each way, of which about 97 get through. Had the rules
    // not matched, the datagrams would have gone past the relay and this count would stay low.
    EXPECT_GT(relay.Forwarded(), 80u); // far more than the signalling alone
    EXPECT_GT(relay.Dropped(), 0u);
    RecordProperty("relay_dropped", std::to_string(relay.Dropped()));
}

} // namespace
