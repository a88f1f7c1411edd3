// The microphone chain over a virtual microphone on the manual clock: which
// processing runs in which setting, gain-control mute, energy and its
// smoothing, mute, tones and the hand-off to a queue that stays full.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Audio/QelAudioTesting.h"
#include "QelAppCapturer.h"
#include "QelAppCapturerInternal.h"
#include "QelAppCapturerTestSupport.h"
#include "QelAppFramework.h"
#include "SDK/Qel/Audio/Common/QelAudioCommonInit.h"
#include "SDK/Qel/Audio/Common/QelVolumeAdjust.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace
{

// Runs the microphone processing chain on synthetic sound and inspects the packets it hands on. A
// Rig owns a capturer, its virtual microphone and an encode-thread record with no thread behind
// it. Advancing virtual time makes the microphone deliver; the chain processes each packet and
// pushes it to the record's queue, which the test drains itself. Most checks are entries of a case
// table, each run on a new Rig, while the last test calls the chain directly. The fixture must
// have set up audio and the clock before a Rig is built.
constexpr uint32_t kMicId = 1;
constexpr uint32_t kRate = 32000;
// 40 ms of sound, 1280 samples. Run(400) therefore yields ten packets and Run(40) one, which the
// cases count on.
constexpr uint32_t kPacket = kRate * 40 / 1000;

QelAllocator* Malloc()
{
    return QelMallocAllocatorGetDefault();
}

// A copy of one queued frame, so that it outlives the event it came in.
struct Queued
{
    std::vector<int16_t> samples;
    int32_t energy;
    bool energyPresent;
};

// A capturer with the virtual microphone, started for level metering, and
// an encode-thread record whose queue the test reads in place of the thread.
class Rig
{
  public:
    // Checks with EXPECT, because googletest's ASSERT cannot be used in a constructor.
    Rig()
    {
        mic_ = qeltest::NewVirtualMicrophone(kMicId, kRate);
        EXPECT_NE(QelAppCapturerConstruct(&c, 16, 9, 124416000, nullptr, 0, nullptr, nullptr,
                                          nullptr, nullptr, Malloc()),
                  nullptr);
        EXPECT_TRUE(QelAppCapturerSetMic(&c, mic_, false));
        // Only the allocator and the queue are filled in afterwards; everything else in the record
        // stays zero, as no thread is started.
        std::memset(static_cast<void*>(&thread_), 0, sizeof(thread_));
        thread_.allocator = Malloc();
        // Holds ten events, so Run(400) just fills it; a longer run needs a Drain() in between or
        // pushes begin to fail.
        EXPECT_NE(QelQueueConstruct(&thread_.queue, QEL_AUDIO_ENCODE_QUEUE_LENGTH, Malloc()),
                  nullptr);
        c.audioEncodeThread = &thread_;
        QelAudioVirtualSetSine(kMicId, 440, -20);
    }
    // The order matters. Queued events are freed while the queue still exists, and the capturer
    // lets go of the record, which belongs to the Rig. It is destructed before the echo suppressor
    // and the microphone, since it holds pointers to both.
    ~Rig()
    {
        Drain();
        c.audioEncodeThread = nullptr;
        QelAppCapturerDestruct(&c);
        QelQueueDestruct(&thread_.queue);
        if (aes_ != nullptr)
        {
            QelAudioAESDestruct(aes_);
            std::free(aes_);
        }
        qeltest::FreeVirtualMicrophone(mic_);
    }

    void Start() { ASSERT_TRUE(QelAppCapturerStartAudioForTest(&c)); }
    // The cases read queue and state right after this call, so they rely on the packets having
    // been processed when it returns.
    void Run(int ms) { QelAudioVirtualRun(QelTimeMsecs(ms)); }

    // Called before Start() in the cases, so the first packet already meets the suppressor. The
    // Rig keeps ownership; the capturer only gets the pointer.
    void EchoSuppressorOn()
    {
        aes_ = static_cast<QelAudioAES*>(std::malloc(sizeof(QelAudioAES)));
        ASSERT_NE(QelAudioAESConstruct(aes_, kPacket, kRate, kRate / 100, Malloc()), nullptr);
        QelAudioAesSetAesOn(aes_);
        c.echoSuppressor = aes_;
    }

    // Empties the queue and takes over what the encode thread would own: each event is freed here,
    // and its frame too if it has one.
    std::vector<Queued> Drain()
    {
        std::vector<Queued> out;
        QelVoidPtr item = nullptr;
        while (QelQueueTryPop(&thread_.queue, &item) == QEL_QUEUE_POP_STATUS_OK)
        {
            auto* e = static_cast<QelAudioEncodeEvent*>(item);
            // Events without a frame, such as those of FillQueue(), are freed but not returned.
            if (e->frameValid)
            {
                auto* pcm = static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(&e->frame));
                const int16_t* s = QelPcmFrameGetSamplesConst(pcm);
                out.push_back({std::vector<int16_t>(s, s + QelPcmFrameGetNumberOfSamples(pcm)),
                               QelAudioFrameGetEnergy(&e->frame),
                               QelAudioFrameCheckEnergyPresent(&e->frame)});
                QelAudioFrameDestruct(&e->frame);
            }
            QelAllocatorDeallocate(Malloc(), e, sizeof(*e));
        }
        return out;
    }

    // Fills the queue with empty events.
    void FillQueue()
    {
        for (int i = 0; i < QEL_AUDIO_ENCODE_QUEUE_LENGTH; ++i)
        {
            // Taken from the allocator and with the size that Drain() uses to give it back.
            auto* e = static_cast<QelAudioEncodeEvent*>(
                QelAllocatorAllocate(Malloc(), sizeof(QelAudioEncodeEvent)));
            e->type = QEL_AUDIO_ENCODE_EVENT_FRAME;
            e->frameValid = 0;
            ASSERT_TRUE(QelQueueTryPush(&thread_.queue, e));
        }
    }
    size_t QueueSize() { return QelQueueSize(&thread_.queue); }

    // With the microphone's sine at `dbfs` (frames of `frameEnergy` dB), a
    // smoothed energy of `before` becomes `after` with the next packet.
    void Smoothing(double dbfs, int32_t before, int32_t frameEnergy, int32_t after)
    {
        // Keeps gain control out of the level, so the frame energy follows from the sine alone:
        // -50.8 dBFS gives -60 and -10.8 gives -20.
        QelAudioOldAgcDisable(c.gainControl);
        QelAudioVirtualSetSine(kMicId, 440, dbfs);
        Start();
        // Five packets let the chain settle on the new level; they are thrown away.
        Run(200);
        Drain();
        // Planted between two packets, so that exactly one smoothing step, the single packet of
        // the next 40 ms, separates before from after.
        c.energy = before;
        Run(40);
        const std::vector<Queued> q = Drain();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].energy, frameEnergy);
        EXPECT_EQ(QelAppCapturerGetEnergy(&c), after);
    }

    // Public, because the cases set and read the capturer's fields directly.
    QelAppCapturer c;

  private:
    QelAudioCapturer* mic_ = nullptr;
    QelAudioEncodeThreadInfo thread_;
    QelAudioAES* aes_ = nullptr;
};

// Brings up logging and audio for each test and puts the virtual devices and a manual clock in
// place. TearDown() undoes this, so a Rig has to be gone by then; as a local of the test body it
// is.
class QelAppCapturerChainTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelLogInitialize());
        ASSERT_TRUE(QelAppFrameworkLogInit());
        ASSERT_TRUE(QelAudioCommonInitialize());
        ASSERT_TRUE(QelAudioCapturerInitialize());
        QelAudioInitialize(&kQelAudioVirtualOps);
        QelAudioVirtualReset();
        QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(1000));
    }
    void TearDown() override
    {
        QelAudioVirtualReset();
        QelTimeClearManualMonotonicTimeForTesting();
        QelAudioInitialize(nullptr);
        QelAudioCapturerUninitialize();
        QelAudioCommonUninitialize();
        QelLogUninitialize();
    }
};

struct Case
{
    const char* name;
    std::function<void(Rig&)> run;
};

// The level of a -20 dBFS sine as the chain measures it.
int32_t SineEnergy()
{
    std::vector<int16_t> s(kPacket);
    // 3276.7 is a tenth of 32767, which is 20 dB below full scale.
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(std::lround(3276.7 * std::sin(2 * M_PI * 440 * i / kRate)));
    return QelVolumeAdjustGetVolume(s.data(), kPacket, 1, true);
}

// Each name becomes part of a googletest name, so it must be unique and made of letters and
// digits.
const Case kCases[] = {
    {"NoiseSuppressorRunsWithGainControl",
     [](Rig& r)
     {
         QelAudioOldAgcEnable(r.c.gainControl);
         r.Start();
         r.Run(400);
         // The ring counter serves as the trace of the suppressor: above 0 it has run, at 0 it has
         // not.
         EXPECT_GT(r.c.noiseSuppressor->ringCounter, 0u);
         EXPECT_EQ(r.Drain().size(), 10u);
     }},
    {"EchoSuppressorOnNoiseSuppressorNeverRuns",
     [](Rig& r)
     {
         QelAudioOldAgcEnable(r.c.gainControl);
         r.EchoSuppressorOn();
         r.Start();
         r.Run(400);
         // Gain control alone would have made the noise suppressor run, as the case before shows;
         // the echo suppressor keeps it out.
         EXPECT_EQ(r.c.noiseSuppressor->ringCounter, 0u);
         EXPECT_EQ(r.Drain().size(), 10u);
     }},
    {"GainControlDisabledNoiseSuppressorNotRun",
     [](Rig& r)
     {
         QelAudioOldAgcDisable(r.c.gainControl);
         // The suppressor itself is switched on, so a counter of 0 can only come from gain control
         // being disabled.
         ASSERT_TRUE(QelAudioNSIsNSOn(r.c.noiseSuppressor));
         r.Start();
         r.Run(400);
         EXPECT_EQ(r.c.noiseSuppressor->ringCounter, 0u);
     }},
    {"GainControlMutedSendsSilenceWithDeliveredEnergy",
     [](Rig& r)
     {
         r.EchoSuppressorOn();
         QelAudioOldAgcSetAudioMuting(r.c.gainControl);
         r.Start();
         r.Run(400);
         const std::vector<Queued> q = r.Drain();
         ASSERT_EQ(q.size(), 10u);
         // The first packet is left out of the comparison.
         for (size_t i = 1; i < q.size(); ++i)
         {
             EXPECT_EQ(q[i].samples, std::vector<int16_t>(kPacket, 0)) << i;
             // The samples are silent, yet the energy is still that of the sine as delivered,
             // within 1 dB.
             EXPECT_NEAR(q[i].energy, SineEnergy(), 1) << i;
         }
     }},
    {"StartWhileRunningResetsTheAttenuatorInTheChain",
     [](Rig& r)
     {
         r.Start();
         r.Run(400);
         // The attenuator counts 10 ms blocks: 400 ms make 40.
         ASSERT_EQ(r.c.noiseAttenuator->frameCnt, 40);
         EXPECT_TRUE(QelAppCapturerStartAudioForTest(&r.c)); // already running
         EXPECT_EQ(r.c.noiseAttenuator->frameCnt, 40);       // not from this thread
         r.Run(40);
         // The reset asked for by the second start takes effect with the next packet, whose four
         // blocks are then counted from 0.
         EXPECT_EQ(r.c.noiseAttenuator->frameCnt, 4);
     }},
    {"MaximumEnergySetEveryFrameMinusOne",
     [](Rig& r)
     {
         QelAppCapturerSetMaxAudioEnergy_(&r.c, true);
         r.Start();
         r.Run(400);
         const std::vector<Queued> q = r.Drain();
         ASSERT_EQ(q.size(), 10u);
         for (const Queued& f : q)
         {
             EXPECT_TRUE(f.energyPresent);
             EXPECT_EQ(f.energy, -1);
         }
     }},
    {"MutedProcessesEnergyAndTonesQueuesNothing",
     [](Rig& r)
     {
         QelAppCapturerMuteMicrophone(&r.c);
         QelAppCapturerPlayTone(&r.c, '5', 100);
         r.Start();
         r.Run(400);
         EXPECT_EQ(r.QueueSize(), 0u);
         EXPECT_GT(QelAppCapturerGetEnergy(&r.c), -96);
         // The 400 ms run outlasts the 100 ms tone, so the tone was used up although nothing was
         // queued.
         EXPECT_FALSE(QelToneGeneratorIsPlaying(&r.c.toneGenerator));
     }},
    {"TonesReplaceTheSignal",
     [](Rig& r)
     {
         // 80 ms cover exactly two of the four packets, so the third is the microphone's again.
         QelAppCapturerPlayTone(&r.c, '7', 80);
         r.Start();
         r.Run(160);
         const std::vector<Queued> q = r.Drain();
         ASSERT_EQ(q.size(), 4u);
         // A second generator given the same tone predicts the samples. It carries its position
         // from call to call, so it is read in packets of the same size and order as the chain.
         QelToneGenerator reference;
         QelToneGeneratorConstruct(&reference, Malloc());
         QelToneGeneratorPlayTone(&reference, '7', 80, kRate);
         std::vector<int16_t> expected(kPacket);
         for (size_t i = 0; i < 2; ++i)
         {
             ASSERT_TRUE(QelToneGeneratorGetTone(&reference, expected.data(), kPacket, kRate, 1));
             EXPECT_EQ(q[i].samples, expected) << i;
         }
         QelToneGeneratorDestruct(&reference);
         EXPECT_NE(q[2].samples, std::vector<int16_t>(kPacket, 0)); // the microphone again
     }},
    {"FullQueueTwoTriesTenMillisecondsApart",
     [](Rig& r)
     {
         // Filled before the start, so that the very first packet finds no room.
         r.FillQueue();
         r.Start();
         qeltest::LogCapture log("QelAppFramework", {QEL_LOG_LEVEL_ERROR});
         // Real time, since the manual clock would not show the chain's waiting.
         const auto start = std::chrono::steady_clock::now();
         r.Run(40);
         const auto elapsed = std::chrono::steady_clock::now() - start;
         EXPECT_EQ(log.Count("QelQueueTryPush() failed, queue probably full!"), 2u);
         // Two failed tries with 10 ms of waiting each.
         EXPECT_GE(elapsed, std::chrono::milliseconds(20));
         // Still the ten empty events: the packet was dropped after the second try.
         EXPECT_EQ(r.QueueSize(), 10u);
     }},
    // Energy smoothing: frames of -60 dB after -20 give -21; frames of -20
    // dB after -60 give -20.
    {"EnergyFallsAtMostOneDecibel", [](Rig& r) { r.Smoothing(-50.8, -20, -60, -21); }},
    {"EnergyRisesAtOnce", [](Rig& r) { r.Smoothing(-10.8, -60, -20, -20); }},
};

class QelAppCapturerChainCaseTest : public QelAppCapturerChainTest,
                                    public ::testing::WithParamInterface<Case>
{
};

TEST_P(QelAppCapturerChainCaseTest, Case)
{
    Rig r;
    GetParam().run(r);
}

INSTANTIATE_TEST_SUITE_P(Chain, QelAppCapturerChainCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info)
                         { return std::string(info.param.name); });

// A packet longer than the tone scratch (600 ms at 32 kHz: 19200 samples)
// is toned over its whole length, continuously.
TEST_F(QelAppCapturerChainTest, ToneCoversPacketsLongerThanTheScratch)
{
    Rig r;
    QelAudioOldAgcDisable(r.c.gainControl);
    // Nothing is started here, so the running states are set by hand for the direct call; they go
    // back to 0 at the end, before the Rig destructs the capturer.
    r.c.audioState = 2;
    r.c.audioShareState = 2;
    // Fifteen times the usual packet.
    constexpr uint32_t kLong = 19200;
    QelPcmFrame pcm;
    QelPcmFrameConstruct(&pcm, 16, kRate, 1, Malloc());
    // A constant value, so any stretch the tone did not overwrite shows up in the comparison.
    std::vector<int16_t> noise(kLong, 1000);
    QelPcmFrameSetSamples(&pcm, kLong, noise.data());
    QelAudioFrame frame;
    QelAudioFrameConstruct(&frame, &pcm, 0, 0, Malloc());
    QelAppCapturerAudioSource source = {};
    source.capturer = &r.c;
    // Has no duration, unlike QelAppCapturerPlayTone(), so the tone cannot end within the packet.
    QelAppCapturerStartTone(&r.c, '9');
    ProcessAudioSample(nullptr, &frame, &source);

    QelToneGenerator reference;
    QelToneGeneratorConstruct(&reference, Malloc());
    QelToneGeneratorStartTone(&reference, '9');
    std::vector<int16_t> expected(kLong);
    // Made in a single call, so a jump where the chain joins its pieces would differ from it.
    ASSERT_TRUE(QelToneGeneratorGetTone(&reference, expected.data(), kLong, kRate, 1));
    QelToneGeneratorDestruct(&reference);

    const std::vector<Queued> q = r.Drain();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].samples, expected);
    // The frame was built on the PCM frame and therefore goes first.
    QelAudioFrameDestruct(&frame);
    QelPcmFrameDestruct(&pcm);
    r.c.audioState = 0;
    r.c.audioShareState = 0;
}

} // namespace
