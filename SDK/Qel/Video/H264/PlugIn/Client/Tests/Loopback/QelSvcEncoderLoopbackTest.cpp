// End to end over two media sessions on loopback, inside a network namespace
// of the test's own: the encoder plug-in over the real encoder on the sending
// side, libavcodec behind the decoder plug-in on the receiving side, "H264"
// negotiated on both. Media goes through the impairment relay. Every picture
// shown must equal ffmpeg's decode of the encoder's own output (framemd5); after a
// stretch of loss the receiver asks for an intra picture and the pictures
// shown match the reference again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SDK/Qel/Video/H264/PlugIn/Client/Tests/PictureMd5TestSupport.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/Tests/Loopback/LavDecoderOps.h"
#include "QelH264ClientPlugIn.h"
#include "QelH264SvcDecoderPlugIn.h"
#include "QelH264SvcEncoderPlugIn.h"
#include "SDK/Qel/Client/QelClientMediaSessionBitRate.h"
#include "SDK/Qel/Client/QelClientMediaSessionControl.h"
#include "SDK/Qel/Client/Tests/QelClientSessionTestSupport.h"
#include "SDK/Qel/Security/QelMd5.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"
#include "SDK/Qel/Video/H264/Payload/Tests/H264PeerToolsTestSupport.h"
#include "Tests/Peers/ImpairmentRelay/ImpairmentRelay.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/Tests/RecordingEncoderOps.h"

namespace
{
constexpr uint32_t kCamera = 200;
constexpr uint32_t kWidth = 176;
constexpr uint32_t kHeight = 144;
const clienttest::Format kH264{96, "H264", 90000, 1};
const char kFfmpeg[] = "/usr/bin/ffmpeg";

std::string Md5Of(const QelYuv420Image* image)
{
    return qeltest::PictureMd5(image);
}

// A moving picture: each frame differs, so a picture shown twice or out of
// place changes the hashes.
void Paint(QelYuv420Image* image, uint32_t frame)
{
    for (uint32_t y = 0; y < kHeight; y++)
        for (uint32_t x = 0; x < kWidth; x++)
            QelYuv420ImageGetStartPixelY(image)[y * QelYuv420ImageGetPitchY(image) + x] =
                static_cast<uint8_t>((x + 2 * y + 3 * frame) & 0xFF);
    for (uint32_t y = 0; y < kHeight / 2; y++)
        for (uint32_t x = 0; x < kWidth / 2; x++)
        {
            QelYuv420ImageGetStartPixelU(image)[y * QelYuv420ImageGetPitchU(image) + x] =
                static_cast<uint8_t>(128 + ((x + frame) & 0x1F));
            QelYuv420ImageGetStartPixelV(image)[y * QelYuv420ImageGetPitchV(image) + x] =
                static_cast<uint8_t>(128 - ((y + frame) & 0x1F));
        }
}

// What the receiving side showed.
struct Shown
{
    std::mutex mutex;
    std::vector<std::string> md5s;
    std::vector<std::chrono::steady_clock::time_point> times;
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return md5s.size();
    }
};
Shown g_shown;

class SvcEncoderLoopbackTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        inside = qeltest::InNetworkNamespace();
        if (!inside)
            return;
        if (access(kFfmpeg, X_OK) != 0)
            GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_TRUE(QelH264ClientPlugInInitialize());
        // Every picture decoded is shown: on a loaded machine the decoder
        // runs behind and then works off a backlog faster than real time,
        // which the display would otherwise leave out (a pacing policy, not
        // what is checked here).
        QelH264SvcDecoderPlugInEnableFastForwardSuppression(false);
        {
            std::lock_guard<std::mutex> lock(g_shown.mutex);
            g_shown.md5s.clear();
            g_shown.times.clear();
        }
        svcenctest::RecordingEncoder::Get().Install();
        QelSvcDecoderSetCodecOpsForTesting(lavtest::LavDecoderOps());
        near = std::make_unique<clienttest::LoopbackSession>();
        far = std::make_unique<clienttest::LoopbackSession>();
        near->RegisterEncoder("H264", QelH264SvcEncoderPlugInGetPlugIn());
        ASSERT_NE(nullptr, QelClientMediaSessionRegisterDecoderPlugIn(
                               &far->session, "H264", QelH264SvcDecoderPlugInGetPlugIn(), nullptr));
        far->session.receivedMedia =
            [](QelClientMediaSession*, QelRtpSourceId, void*, void*, uint32_t, QelMediaFrame* f)
        {
            QelVideoFrame* video = QelVideoFrameCastFromMediaFrame(f);
            if (video == nullptr || QelVideoFrameGetFrame(video) == nullptr)
                return;
            const std::string md5 =
                Md5Of(static_cast<const QelYuv420Image*>(QelVideoFrameGetFrame(video)));
            std::lock_guard<std::mutex> lock(g_shown.mutex);
            g_shown.md5s.push_back(md5);
            g_shown.times.push_back(std::chrono::steady_clock::now());
        };
        ASSERT_NE(nullptr, near->Create(QEL_SOURCETYPE_VIDEO, {kH264}, 20000));
        ASSERT_NE(nullptr, far->Create(QEL_SOURCETYPE_VIDEO, {kH264}, 30000));
        // Both ways pass the relay: media at 40000, the far side's feedback
        // at 40002.
        relay = std::make_unique<qelpeer::ImpairmentRelay>(7);
        ASSERT_NE(0, relay->AddUdp("127.0.0.1", 40000, "127.0.0.1:30000"));
        ASSERT_NE(0, relay->AddUdp("127.0.0.1", 40001, "127.0.0.1:30001"));
        relay->Start();
        Exchange(*near, 40000);
        Exchange(*far, 20000);

        QelSource source;
        QelSourceConstruct(&source, QEL_SOURCETYPE_VIDEO, kCamera, far->a);
        ASSERT_NE(nullptr,
                  QelClientMediaSessionRegisterRemoteSource(&far->session, &source, nullptr));
        QelSourceDestruct(&source);
        ASSERT_NE(nullptr, near->Register(QEL_SOURCETYPE_VIDEO, kCamera));
        ASSERT_TRUE(near->Select(kCamera, kH264));
        // Without a starting estimate the sender starts blind; a link of
        // 1 Mbit/s keeps the camera running from the first frame.
        EXPECT_TRUE(QelClientMediaSessionSetStartingSendBandwidth(&near->session, 1000000));
        QelClientMediaSessionEnableEncoder(&near->session, kCamera, nullptr, nullptr);
    }
    void TearDown() override
    {
        if (!inside)
            return;
        near.reset();
        far.reset();
        if (relay)
            relay->Stop();
        relay.reset();
        QelSvcDecoderSetCodecOpsForTesting(nullptr);
        QelH264SvcDecoderPlugInEnableFastForwardSuppression(true);
        svcenctest::RecordingEncoder::Get().Uninstall();
        QelH264ClientPlugInUninitialize();
    }
    static void Exchange(clienttest::LoopbackSession& side, uint16_t port)
    {
        QelVector_QelConnection remote;
        QelVector_QelConnectionConstructDefault(&remote, side.a);
        QelConnection c;
        side.Offer(&c, QEL_SOURCETYPE_VIDEO, {kH264}, port);
        QelVector_QelConnectionPushBack(&remote, &c);
        QelConnectionDestruct(&c);
        EXPECT_TRUE(QelClientMediaSessionConnect(&side.session, &remote, false));
        QelVector_QelConnectionDestruct(&remote);
    }
    // Sends the frames 33 ms apart in real time, then waits until as many
    // pictures were shown as were encoded (or a second passes).
    void Send(uint32_t from, uint32_t count)
    {
        for (uint32_t i = from; i < from + count; i++)
        {
            const auto captured = std::chrono::steady_clock::now();
            QelYuv420Image image;
            ASSERT_NE(nullptr,
                      QelYuv420ImageConstruct(&image, kWidth, kHeight, QelMallocAllocatorGet(),
                                              QelMallocAllocatorGet()));
            Paint(&image, i);
            QelVideoFrame frame;
            const QelTime now = QelTimeGetCurrentMonotonicTime();
            ASSERT_NE(nullptr, QelVideoFrameConstruct(&frame, &image, 1, 1, now, now,
                                                      QelMallocAllocatorGet()));
            EXPECT_EQ(0u, QelClientMediaSessionSendFrameEx(&near->session, kCamera,
                                                           QelVideoFrameGetBase(&frame)));
            QelVideoFrameDestruct(&frame);
            QelYuv420ImageDestruct(&image);
            // 33 ms after this frame's capture, not on a fixed schedule: a
            // sender held up by a loaded machine would otherwise catch up
            // with frames captured milliseconds apart.
            std::this_thread::sleep_until(captured + std::chrono::microseconds(33333));
        }
    }

    bool inside = false;
    std::unique_ptr<clienttest::LoopbackSession> near, far;
    std::unique_ptr<qelpeer::ImpairmentRelay> relay;
};

TEST_F(SvcEncoderLoopbackTest, PicturesMatchTheEncodersStreamAndFirRestoresAfterLoss)
{
    if (!inside)
        return;
    // A loaded machine holds the encoder thread up, and the encoder leaves
    // out frames that waited too long in its queue (its own policy): the
    // clean stretch lasts until 20 frames were encoded (3 s at most), and
    // waits for all of them to be shown, as long as after the loss.
    uint32_t sent = 0;
    for (; sent < 30 || (sent < 90 && svcenctest::RecordingEncoder::Get().Frames() < 20); sent++)
        Send(sent, 1);
    qeltest::WaitFor([] { return g_shown.Count() >= svcenctest::RecordingEncoder::Get().Frames(); },
                     std::chrono::milliseconds(5000));
    const size_t clean = g_shown.Count();
    const uint32_t idrsBefore = svcenctest::RecordingEncoder::Get().IdrFrames();

    // Half the media lost for a while, then a clean link again: the
    // receiver's request brings a new intra picture.
    relay->SetImpairment({.dropPercent = 50});
    Send(sent, 10);
    relay->SetImpairment({});
    const auto lossEnd = std::chrono::steady_clock::now();
    const uint32_t encodedBeforeLossEnd = svcenctest::RecordingEncoder::Get().Frames();
    Send(sent + 10, 45);
    // The intra picture the request brings and the pictures after it are
    // decoded in real time: a loaded machine needs longer than a clean link.
    qeltest::WaitFor([] { return g_shown.Count() >= svcenctest::RecordingEncoder::Get().Frames(); },
                     std::chrono::milliseconds(5000));
    EXPECT_GT(svcenctest::RecordingEncoder::Get().IdrFrames(), idrsBefore);

    const std::vector<std::string> reference =
        h264peer::FfmpegFrameMd5s(svcenctest::RecordingEncoder::Get().Reference());
    std::lock_guard<std::mutex> lock(g_shown.mutex);
    ASSERT_GE(reference.size(), clean);
    // Before the loss: each picture shown is one of the reference's, in
    // order; the display leaves out pictures that come too late for it.
    const std::vector<std::string> before(g_shown.md5s.begin(), g_shown.md5s.begin() + clean);
    size_t at = 0;
    for (const std::string& md5 : before)
    {
        while (at < reference.size() && reference[at] != md5)
            at++;
        EXPECT_LT(at, reference.size()) << "picture " << &md5 - before.data() << " " << md5;
        at = std::min(at + 1, reference.size());
    }
    EXPECT_GE(clean, 15u);
    // During and after the loss as well: no picture decoded from an
    // incomplete reference chain (it would match none of the reference's).
    // The first picture filmed after the loss is on screen soon after its
    // end: an intra picture lost during the loss holds the next one back
    // for a second (the encoder sends at most one a second), so about a
    // second on this link, not much more.
    std::chrono::steady_clock::duration recovery = std::chrono::seconds(60);
    for (size_t i = clean; i < g_shown.md5s.size(); i++)
    {
        while (at < reference.size() && reference[at] != g_shown.md5s[i])
            at++;
        EXPECT_LT(at, reference.size()) << "picture " << i << " " << g_shown.md5s[i];
        if (at >= encodedBeforeLossEnd && at < reference.size())
            recovery = std::min(recovery, g_shown.times[i] - lossEnd);
        at = std::min(at + 1, reference.size());
    }
    const auto recoveryMs = std::chrono::duration_cast<std::chrono::milliseconds>(recovery).count();
    RecordProperty("recovery_ms", static_cast<int>(recoveryMs));
    EXPECT_LE(recoveryMs, 2000);
    // After it: the last pictures shown are the reference's last ones.
    ASSERT_GE(g_shown.md5s.size(), clean + 10);
    EXPECT_EQ(std::vector<std::string>(reference.end() - 10, reference.end()),
              std::vector<std::string>(g_shown.md5s.end() - 10, g_shown.md5s.end()));
}
} // namespace
