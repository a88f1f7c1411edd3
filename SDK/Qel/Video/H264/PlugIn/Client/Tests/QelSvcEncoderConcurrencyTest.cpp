// The encoder plug-in under concurrent use: a synchronous caller never
// encodes alongside the encoder thread (the per-frame state is shared), a
// size change arriving that way cannot deadlock against the slice threads,
// and capture, four slice threads, feedback and targets, and a PACE callback
// that posts its report elsewhere run together (also the ThreadSanitizer
// configuration's case).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "SDK/Qel/Client/QelEncoderPlugIn.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"
#include "SvcEncoderTestSupport.h"

using namespace svcenctest;

namespace
{
class SvcEncoderConcurrencyTest : public EncoderFixture
{
  protected:
    void SetUp() override
    {
        EncoderFixture::SetUp();
        // Real time: the encoder thread and the callers run freely.
        QelTimeClearManualMonotonicTimeForTesting();
    }
    QelEncoder* Base() { return &instance->base; }
};

struct Frame
{
    explicit Frame(uint32_t width, uint32_t height, QelTime elapsed = 0)
    {
        MakeImage(&image, width, height, 90);
        QelVideoFrameConstruct(&frame, &image, 1, 1, elapsed, elapsed, QelMallocAllocatorGet());
    }
    ~Frame()
    {
        QelVideoFrameDestruct(&frame);
        QelYuv420ImageDestruct(&image);
    }
    QelMediaFrame* Media() { return QelVideoFrameGetBase(&frame); }
    QelYuv420Image image;
    QelVideoFrame frame;
};

TEST_F(SvcEncoderConcurrencyTest, SynchronousCallerWaitsForTheEncoderThreadsFrame)
{
    Create("H264-SVC", 2);
    QelH264SvcEncoderPlugInSetSynchronous(instance, false);
    ScriptedEncoder& scripted = ScriptedEncoder::Get();
    scripted.CloseGate();
    Frame queued(64, 48, QelTimeMsecs(10));
    ASSERT_TRUE(Base()->plugIn->encode(Base(), queued.Media()));
    {
        std::unique_lock<std::mutex> lock(scripted.mutex);
        ASSERT_TRUE(scripted.gate.wait_for(lock, std::chrono::seconds(20),
                                           [&] { return scripted.waitingAtGate == 1; }))
            << "the encoder thread never reached the gate";
    }
    // Switched to synchronous while the thread still encodes; the new frame
    // also changes the size, which reconfigures the encoder.
    QelH264SvcEncoderPlugInSetSynchronous(instance, true);
    std::atomic<bool> done{false};
    std::thread caller(
        [&]
        {
            Frame larger(128, 96, QelTimeMsecs(50));
            EXPECT_TRUE(Base()->plugIn->encode(Base(), larger.Media()));
            done = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    scripted.OpenGate();
    caller.join();
    EXPECT_EQ(2u, scripted.encodes);
    EXPECT_EQ(1u, scripted.maxActiveEncodes);
    EXPECT_EQ(128u, QelH264SvcEncoderPlugInGetInputWidth(instance));
    // Every frame closed with a marker: no slice of one frame went into the
    // other's packets.
    size_t markers = 0;
    for (const SentPacket& p : Host::Get().Packets())
        markers += p.meta.marker;
    EXPECT_EQ(2u, markers);
}

std::atomic<uint32_t> g_posted{0};

void PostReport(void* userData, QelPaceEncoderConfig* config)
{
    // Handed to another thread, as the application does: it may call
    // encoder setters but nothing that takes the plug-in lock.
    auto* instance = static_cast<QelH264SvcEncoderPlugIn*>(userData);
    const uint32_t fps = QelPaceEncoderConfigGetFrameRate(config);
    std::thread poster(
        [instance, fps]
        {
            QelH264SvcEncoderPlugInSetFps(instance, fps ? fps : 30);
            g_posted++;
        });
    poster.join();
}

TEST_F(SvcEncoderConcurrencyTest, CaptureSliceThreadsFeedbackAndPaceTogether)
{
    Create("H264-SVC", 4);
    QelH264SvcEncoderPlugInSetSynchronous(instance, false);
    QelH264SvcEncoderPlugInSetAgeBasedEncoding(instance, 2);
    g_posted = 0;
    QelH264SvcEncoderPlugInPaceSetCapability(instance, 64, 48, 30);
    QelH264SvcEncoderPlugInPaceSetUserData(instance, instance);
    QelH264SvcEncoderPlugInPaceSetCallback(instance, PostReport);
    QelH264SvcEncoderPlugInEnablePace(instance);
    const QelEncoderSize size = {64, 48};
    Base()->plugIn->setPaceParams(Base(), &size, &size, 15, 30, 0, 0, 300000, 0);
    std::atomic<bool> stop{false};
    std::thread feedback(
        [&]
        {
            uint32_t i = 0;
            while (!stop)
            {
                Base()->plugIn->processNack(Base(), static_cast<uint16_t>(i));
                if (i % 7 == 0)
                    Base()->plugIn->processFir(Base());
                Base()->plugIn->setTargetBitRate(Base(), 200000 + (i % 5) * 100000);
                QelH264SvcEncoderPlugInSetTailSliceAggregation(instance, i % 2 == 0);
                QelH264SvcEncoderPlugInSetFec(instance, 1, i % 3 == 0);
                (void)Base()->plugIn->getEncodedQuality(Base());
                (void)QelH264SvcEncoderPlugInGetOutputFps(instance);
                i++;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    const QelTime start = QelTimeGetCurrentMonotonicTime();
    uint32_t frames = 0;
    while (QelTimeGetCurrentMonotonicTime() - start < QelTimeMsecs(1500))
    {
        Frame frame(64, 48, QelTimeMsecs(33) * (frames + 1));
        EXPECT_TRUE(Base()->plugIn->encode(Base(), frame.Media()));
        frames++;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    feedback.join();
    Base()->plugIn->stop(Base());
    EXPECT_GT(ScriptedEncoder::Get().encodes, 10u);
    EXPECT_EQ(1u, ScriptedEncoder::Get().maxActiveEncodes);
    size_t markers = 0;
    for (const SentPacket& p : Host::Get().Packets())
        markers += p.meta.marker;
    EXPECT_EQ(ScriptedEncoder::Get().encodes, markers);
    // More than 5 s of decisions cannot pass in 1.5 s: PACE decided at most
    // once (the first frame after enabling).
    EXPECT_LE(g_posted.load(), 1u);
}

// The sender asks its encoder for the nominal rate while it sends a packet.
// The real encoder hands packets on from its slice threads while the
// encoding thread holds the encoder's mutex: asking must not wait for it.
struct NominalAsker
{
    std::mutex mutex;
    std::set<std::thread::id> threads;
    uint32_t asked = 0;
    uint32_t nominal = 0;
};
NominalAsker g_asker;

uint32_t AskNominalRate(QelEncoder* encoder, QelDataBuffer* packet, const QelEncoderPacketMetaData*,
                        void*, bool)
{
    const uint32_t rate = QelEncoderGetNominalBitRate(encoder);
    std::lock_guard<std::mutex> lock(g_asker.mutex);
    g_asker.threads.insert(std::this_thread::get_id());
    g_asker.asked++;
    g_asker.nominal = rate;
    return static_cast<uint32_t>(QelDataBufferGetLength(packet));
}

TEST_F(SvcEncoderConcurrencyTest, NominalRateAskedFromTheSliceThreadsDuringAnEncode)
{
    ScriptedEncoder::Get().Uninstall(); // the real encoder and its slice threads
    Create("H264-SVC", 4);
    QelEncoderSetPacketReadyDelegate(Base(), AskNominalRate);
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread encoding(
        [&]
        {
            for (int f = 0; f < 3; ++f)
                EncodeOne(640, 368);
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            finished.notify_all();
        });
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!finished.wait_for(lock, std::chrono::seconds(20), [&] { return done; }))
        {
            // Deadlocked: the thread cannot be joined, and the test cannot end.
            ADD_FAILURE() << "the encode never finished";
            std::abort();
        }
    }
    const std::thread::id caller = encoding.get_id();
    encoding.join();
    std::lock_guard<std::mutex> lock(g_asker.mutex);
    EXPECT_GT(g_asker.asked, 0u);
    // Packets came from slice threads, not only from the encoding thread.
    EXPECT_GT(g_asker.threads.size() - g_asker.threads.count(caller), 0u);
    // The rate of the frame's settings, as the encoder itself gives it.
    EXPECT_EQ(g_asker.nominal, QelH264SvcEncoderPlugInGetNominalBitRate(Base()));
    EXPECT_GT(g_asker.nominal, 0u);
}
} // namespace
