// The local video source sending, end to end, inside a network namespace
// of the test's own: a virtual camera plays 1280x720 frames of ffmpeg's
// testsrc2 through the capturer's frame path into the H.264 encoder plug-in
// and the participant's media
// session, to the loopback router, which writes the AVC base layer it
// receives to an Annex B file. ffmpeg decodes it and measures it against
// the same source frames; after a 3/4 downsampling forced through the pace
// report the own decoder must give 960x540 pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Camera/QelCameraTesting.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "SDK/Qel/AppFramework/QelAppCapturer.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/AppFramework/Tests/QelAppParticipantTestSupport.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/QelH264Decoder.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/QelH264SvcEncoderPlugIn.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/Tests/RecordingEncoderOps.h"
#include "Tests/Peers/Router/RouterPeer.h"

namespace
{

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 2;
constexpr int kFullFrames = 10; // sent at 1280x720
constexpr int kSmallFrames = 6; // then at 3/4
constexpr uint16_t kRouterMedia = 41410;
const char kRouterUri[] = "ravu:router@127.0.0.1:5070;transport=TCP";

QelAllocator* Malloc()
{
    return QelMallocAllocatorGetDefault();
}

std::string Dir()
{
    return std::string(QEL_TEST_BINARY_DIR) + "/capturer-video-" + std::to_string(getpid());
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
}

struct Reports
{
    std::atomic<int> connected{0};
    std::vector<QelAppCapturerVideoEncodeChangeParams> encode;
};

void OnInfo(QelAppCapturer*, QelAppCapturerInfo kind, const void* record, void* reports)
{
    if (kind == QEL_APP_CAPTURER_INFO_VIDEO_ENCODE)
        static_cast<Reports*>(reports)->encode.push_back(
            *static_cast<const QelAppCapturerVideoEncodeChangeParams*>(record));
}

// The size of the last picture the own decoder gives for the stream, fed
// one NAL unit at a time.
std::pair<uint64_t, uint64_t> OwnDecoderLastSize(const std::vector<uint8_t>& stream)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1)
            starts.push_back(i);
    starts.push_back(stream.size());
    QelH264DecCfg cfg;
    QelH264DecCfgConstruct(&cfg);
    cfg.maxSLyrs = 1;
    cfg.annexB = 1;
    QelH264Decoder decoder;
    if (QelH264DecoderConstruct(&decoder, &cfg, Malloc()) == nullptr)
        return {0, 0};
    QelYuv420Image image;
    QelYuv420ImageConstructDefault(&image, Malloc());
    std::pair<uint64_t, uint64_t> size = {0, 0};
    uint32_t timestamp = 0;
    for (size_t n = 0; n + 1 < starts.size(); ++n)
    {
        const size_t length = starts[n + 1] - starts[n];
        QelDataBuffer b;
        QelDataBufferConstruct(&b, length + 1, Malloc());
        QelDataBufferWriteBytes(&b, stream.data() + starts[n], length);
        uint32_t complete = 0;
        timestamp += 3000;
        QelH264DecoderDecode(&decoder, &b, true, timestamp, &complete);
        QelDataBufferDestruct(&b);
        bool more = false;
        QelH264DecodedImageInfo info;
        if (complete == 1 && QelH264DecoderGetYuv420Image(&decoder, 0, &image, &info, &more) ==
                                 QEL_H264_STATUS_Success)
            size = {QelYuv420ImageGetWidth(&image), QelYuv420ImageGetHeight(&image)};
    }
    QelYuv420ImageDestruct(&image);
    QelH264DecoderDestruct(&decoder);
    return size;
}

// A member's call through the router, which writes the AVC base layer of
// the video it receives to stream, with the member's capturer: set up to
// the point where the test gives the capturer its video, then joined.
class RouterCall
{
  public:
    explicit RouterCall(const std::string& stream)
    {
        QelNetworkUseVirtualBackEndForTesting(true);
        EXPECT_TRUE(QelAppFrameworkInitialize());
        qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
        EXPECT_EQ(qeltest::ConstructLoopbackParticipant(&slot, 5074, &reports), 0);
        QelAppParticipantRegisterConnectCallback(
            &slot, [](QelAppParticipantHandle h, void*)
            { ++static_cast<Reports*>(QelAppParticipantGetUserData(h))->connected; });
        // The router answers plain AVC ("H264": the plug-in's AVC-only
        // mode) under the published payload type.
        QelAppParticipantRegisterEncoderPlugIn(&slot, "H264", QelH264SvcEncoderPlugInGetPlugIn(),
                                               nullptr);
        router = RouterPeerCreate(kRouterUri, "127.0.0.1:5070");
        EXPECT_NE(router, nullptr);
        EXPECT_TRUE(router != nullptr &&
                    RouterPeerExtractVideo(router, 96, "H264", kRouterMedia, stream.c_str()));
        // An operating mode given at construction switches the encoder's
        // own pace off: only what a test forces decides the size.
        QelOperatingMode operatingMode;
        QelOperatingModeConstruct(&operatingMode);
        made = QelAppCapturerConstruct(&capturer, 16, 9, 124416000, &operatingMode, 1, nullptr,
                                       &OnInfo, &slot, &reports, Malloc()) != nullptr;
        EXPECT_TRUE(made);
    }
    ~RouterCall()
    {
        if (made)
            QelAppCapturerStopVideo(&capturer);
        QelAppParticipantLeave(&slot);
        if (router != nullptr)
            RouterPeerDestroy(router);
        if (made)
        {
            QelAppCapturerDetachParticipant_(&capturer);
            QelAppCapturerDestruct(&capturer);
        }
        QelAppParticipantDestruct(&slot);
        QelAppFrameworkUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
    }
    RouterCall(const RouterCall&) = delete;
    RouterCall& operator=(const RouterCall&) = delete;

    // Joins the router's conference; whether the call connected.
    bool Join()
    {
        QelUri routerUri;
        QelUriConstructCStr(&routerUri, kRouterUri, Malloc());
        const bool joined = QelAppParticipantJoin(&slot, &routerUri);
        QelUriDestruct(&routerUri);
        return joined && qeltest::WaitFor([&] { return reports.connected.load() > 0; },
                                          std::chrono::milliseconds(5000));
    }

    Reports reports;
    QelAppParticipant* slot = nullptr;
    RouterPeer* router = nullptr;
    QelAppCapturer capturer;
    bool made = false;
};

TEST(QelAppCapturerVideoSendTest, BaseLayerThroughTheRouter)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const std::string dir = Dir();
    qeltest::Run("mkdir -p " + dir);
    qeltest::Run("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=30 "
                 "-frames:v " +
                 std::to_string(kFullFrames + kSmallFrames) + " -pix_fmt yuyv422 -f rawvideo -y " +
                 dir + "/source.yuyv");
    const std::vector<uint8_t> source = ReadFile(dir + "/source.yuyv");
    ASSERT_EQ(source.size(), kFrameBytes * (kFullFrames + kSmallFrames));

    svcenctest::RecordingEncoder::Get().Install();
    const std::string stream = dir + "/base.264";
    auto call = std::make_unique<RouterCall>(stream);
    ASSERT_TRUE(call->made);
    ASSERT_TRUE(QelH264DecoderInitialize());
    QelCameraInitialize(&kQelCameraVirtualOps);
    QelCameraVirtualReset();

    const QelCameraVirtualCamera cam = {"cam", "Camera", "Maker", 0};
    QelCameraVirtualAdd(&cam);
    QelMediaFormat yuyv;
    QelMediaFormatConstructFromCStr(&yuyv, "YUYV");
    const QelCameraMode mode = {yuyv.code, kWidth, kHeight, 33333333};
    QelCameraVirtualSetModes("cam", &mode, 1);
    QelString name, id, maker;
    QelStringConstructCStr(&name, "Camera", Malloc());
    QelStringConstructCStr(&id, "cam", Malloc());
    QelStringConstructCStr(&maker, "Maker", Malloc());
    QelVideoCapturer camera;
    ASSERT_EQ(QelVideoCapturerConstruct(&camera, &name, &id, &maker, Malloc()), &camera);

    QelAppCapturer& capturer = call->capturer;
    Reports& reports = call->reports;
    RouterPeer* router = call->router;
    ASSERT_TRUE(QelAppCapturerSetCamera(&capturer, &camera, nullptr, false));
    ASSERT_TRUE(QelAppCapturerStartVideo(&capturer));
    auto* info = static_cast<QelVideoCapturerInfo*>(QelVideoCapturerGetUserData(&camera));
    ASSERT_TRUE(call->Join());
    ASSERT_TRUE(qeltest::WaitFor([&] { return info->encoder != nullptr; },
                                 std::chrono::milliseconds(5000)));
    // Under the sanitizers a 1280x720 picture takes longer than a frame
    // interval, and graceful degradation would drop pictures the test waits
    // for; every frame here must come out.
    ASSERT_EQ(
        QelH264EncoderSetGdOn(&QelEncoderCastToH264SvcEncoderPlugIn(info->encoder)->encoder, false),
        QEL_H264_STATUS_Success);

    // One frame at a time, each encoded before the next comes, so that the
    // decoded pictures line up with the source frames.
    auto play = [&](int first, int count)
    {
        for (int i = first; i < first + count; ++i)
        {
            const uint32_t before = svcenctest::RecordingEncoder::Get().Frames();
            ASSERT_EQ(
                QelCameraVirtualDeliverPicture("cam", source.data() + kFrameBytes * i, kFrameBytes),
                1u);
            ASSERT_TRUE(qeltest::WaitFor(
                [&] { return svcenctest::RecordingEncoder::Get().Frames() > before; },
                std::chrono::milliseconds(5000)))
                << "frame " << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    };
    play(0, kFullFrames);

    // The pace asks for 540 lines of the 720 encoded.
    QelPaceEncoderConfig pace;
    QelPaceEncoderConfigConstruct(&pace);
    pace.resolutionChanged = 1;
    pace.width = 960;
    pace.height = 540;
    pace.currentWidth = kWidth;
    pace.currentHeight = kHeight;
    OnPaceInfo(&capturer, &pace);
    ASSERT_FALSE(reports.encode.empty());
    EXPECT_EQ(reports.encode.back().encodeWidth, 960u);
    EXPECT_EQ(reports.encode.back().encodeHeight, 540u);
    play(kFullFrames, kSmallFrames);

    // Until the router has had everything that was sent.
    for (uint32_t packets = 0, i = 0; i < 20; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const uint32_t now = RouterPeerVideoPackets(router);
        if (now == packets && now != 0)
            break;
        packets = now;
    }

    call.reset();
    QelVideoCapturerDestruct(&camera);
    QelStringDestruct(&name);
    QelStringDestruct(&id);
    QelStringDestruct(&maker);
    QelCameraVirtualReset();
    QelCameraInitialize(nullptr);
    const std::vector<uint8_t> base = ReadFile(stream);
    const std::pair<uint64_t, uint64_t> last = OwnDecoderLastSize(base);
    QelH264DecoderUninitialize();
    svcenctest::RecordingEncoder::Get().Uninstall();

    // The own decoder ends on the downsampled pictures.
    EXPECT_EQ(last.first, 960u);
    EXPECT_EQ(last.second, 540u);

    // ffmpeg: the first pictures at spatial layer 0's size, against the
    // source frames scaled by ffmpeg to that size.
    const std::string probe = qeltest::Shell(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
        stream);
    int w = 0, h = 0;
    ASSERT_EQ(sscanf(probe.c_str(), "%d,%d", &w, &h), 2) << probe;
    EXPECT_EQ(w, kWidth);
    EXPECT_EQ(h, kHeight);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    qeltest::Run("ffmpeg -nostdin -loglevel error -i " + stream + " -frames:v " +
                 std::to_string(kFullFrames) + " -pix_fmt yuv420p -f rawvideo -y " + dir +
                 "/decoded.yuv");
    qeltest::Run("ffmpeg -nostdin -loglevel error -f rawvideo -pix_fmt yuyv422 -s 1280x720 -i " +
                 dir + "/source.yuyv -frames:v " + std::to_string(kFullFrames) +
                 " -vf scale=" + std::to_string(w) + ":" + std::to_string(h) +
                 " -pix_fmt yuv420p -f rawvideo -y " + dir + "/reference.yuv");
    EXPECT_EQ(ReadFile(dir + "/decoded.yuv").size(), size_t(w) * h * 3 / 2 * kFullFrames);
    const std::string psnr =
        qeltest::Shell("ffmpeg -nostdin -f rawvideo -pix_fmt yuv420p -s " + size + " -i " + dir +
                       "/decoded.yuv -f rawvideo -pix_fmt yuv420p -s " + size + " -i " + dir +
                       "/reference.yuv -lavfi psnr -f null - 2>&1 | grep -o 'average:[0-9.inf]*'");
    double average = 0;
    ASSERT_EQ(sscanf(psnr.c_str(), "average:%lf", &average), 1) << psnr;
    RecordProperty("psnr_db", std::to_string(average));
    EXPECT_GE(average, 30.0);
    if (!HasFailure())
        qeltest::Run("rm -rf " + dir);
}

// Pushed video ends with "stop video" as with the external stop: once the
// stop returns the router receives no more frames while the application
// goes on pushing, and none of its sources is left with the participant.
TEST(QelAppCapturerVideoSendTest, StopVideoEndsPushedVideo)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const std::string dir = Dir();
    qeltest::Run("mkdir -p " + dir);
    auto call = std::make_unique<RouterCall>(dir + "/pushed.264");
    ASSERT_TRUE(call->made);
    QelAppCapturer* capturer = &call->capturer;
    QelMediaFormat i420;
    QelMediaFormatConstructFromCStr(&i420, "I420");
    constexpr int w = 320, h = 180;
    ASSERT_TRUE(QelAppCapturerStartExternalVideo_(capturer, i420.code, w, h, 30));
    ASSERT_TRUE(call->Join());

    // The application's feed: a frame every 33 ms until the test ends.
    std::atomic<bool> feeding{true};
    std::atomic<uint32_t> taken{0};
    std::thread feeder(
        [&]
        {
            std::vector<uint8_t> picture(size_t(w) * h * 3 / 2);
            for (uint8_t n = 0; feeding.load(); ++n)
            {
                std::fill(picture.begin(), picture.end(), n);
                QelVideoFrame frame;
                QelVideoFrameConstructFromStaticBuffer(&frame, picture.data(), picture.size(),
                                                       &i420, w, h, 1, 1, 0, 0, Malloc());
                taken += QelAppCapturerSendExternalVideo_(capturer, &frame) ? 1 : 0;
                QelVideoFrameDestruct(&frame);
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
    const auto packets = [&] { return RouterPeerVideoPackets(call->router); };
    EXPECT_TRUE(qeltest::WaitFor([&] { return packets() > 0; }, std::chrono::milliseconds(5000)));
    QelAppCapturerStopVideo(capturer);
    // What was already on its way (a push begun before the stop, its
    // packets) arrives; then nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint32_t settled = packets(), takenBefore = taken.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(packets(), settled);
    EXPECT_EQ(taken.load(), takenBefore);
    QelVector_QelLocalSource sources;
    QelVector_QelLocalSourceConstructDefault(&sources, Malloc());
    EXPECT_TRUE(QelLocalParticipantGetLocalSources(
        QelAppParticipantGetLocalParticipant(&call->slot), &sources));
    EXPECT_EQ(QelVector_QelLocalSourceSize(&sources), 0u);
    QelVector_QelLocalSourceDestruct(&sources);
    feeding = false;
    feeder.join();
    call.reset();
    if (!HasFailure())
        qeltest::Run("rm -rf " + dir);
}

} // namespace
