// The host program as the tests run it from outside: the same host, with the
// prompt layer, the camera and a few of the library's calls scripted from the
// environment before it starts (the shipped program reads none of these).
//   QEL_DIALOG_ANSWERS="Yes+ticked,..."                        prompt answers
//   ZELTO_TEST_JOIN_ROUTER="<host> <port> <conference>"   once the library
//       runs, it is asked to join that conference on the router there (TCP),
//       with the private in-event of a join on a router
//   ZELTO_TEST_PORTAL_REQUESTS="<services URL> <type>,<type>,..."
//       once the library runs, these portal requests go to that portal as
//       user "alice" with password "pw", request id 1000 + type, page size
//       10, without a callback: their results reach the page as out-events;
//       then a retrieve of the directory cache 0 (request id 77).
//   ZELTO_TEST_AUDIO_FRAMES=<n>  once the library runs, a remote audio source
//       of "ravu:bee@example.com" hands n frames to the renderer's frame
//       callback of the logic: 48 kHz stereo, 320 16-bit samples a channel,
//       energy -20, sample k of each frame ZeltoTestPcmSample(k).
//   ZELTO_TEST_CAMERA_PATTERN=<n>  the cameras are the virtual ones: one
//       camera, "Test camera <n>", filming 640x360 YUYV at 30 frames a
//       second the flat colour ZeltoTestCameraColour(n) from a frame thread
//       of its own (these machines have no video device).
//   ZELTO_TEST_CAMERA_SIZE=<width>x<height>  that camera films this size
//       instead (1280x720 for the measured conference).
//   ZELTO_TEST_CAMERA_MOTION=1  its brightness carries a texture that moves
//       4 pixels a frame (the colour stays the instance's), so that the
//       encoder and the decoders work as on a moving picture.
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Endpoints/ZeltoClientForWeb/Source/HostProcess.h"
#include "Platform/Camera/QelCameraTesting.h"
#include "Platform/Dialog/QelDialogTesting.h"
#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppMediaCallbacks.h"
#include "Products/Client/ClientLib/AppPortalCache.h"
#include "Products/Client/ClientLib/AppPortalClient.h"
#include "Products/Client/ClientLib/ZeltoClient.h"
#include "Products/Client/ClientLib/ZeltoClientRecords.h"
#include "SDK/Qel/AppFramework/Tests/QelRemoteTestSupport.h"
#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Audio/Common/QelPcmFrame.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"
#include "Endpoints/ZeltoClientForWeb/Source/Tests/ZeltoTestAudioPattern.h"
#include "Endpoints/ZeltoClientForWeb/Source/Tests/ZeltoTestCameraPattern.h"

namespace
{

std::atomic<bool> g_exiting{false};

void MakePortalRequests(const std::string& script)
{
    std::istringstream words(script);
    std::string url, list;
    words >> url >> list;
    AppLogic* logic = nullptr;
    while (!g_exiting)
    {
        logic = AppLogicGetLastConstructedForTesting();
        if (logic != nullptr && logic->running && logic->configuration != nullptr)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (g_exiting)
        return;
    // Straight to the loopback portal, no proxy discovery.
    AppConfigurationSetProxySettings(logic->configuration, APP_PROXY_SETTINGS_MANUAL);
    ZeltoClientSoapInterfaceSetUserPassword("pw");
    std::istringstream types(list);
    for (std::string type; std::getline(types, type, ',');)
    {
        ZeltoClientSoapRequestInput_ in;
        std::memset(&in, 0, sizeof(in));
        in.typeRequest = static_cast<uint32_t>(std::atoi(type.c_str()));
        in.requestId = 1000 + static_cast<int32_t>(in.typeRequest);
        in.pageSize = 10;
        std::strncpy(in.portalUri, url.c_str(), sizeof(in.portalUri) - 1);
        ZeltoClientSoapInterfaceMakeSoapRequest(logic, &in, url.c_str(), "alice", "pw", nullptr);
    }
    PortalDataCacheRetrieveCommand_ retrieve;
    std::memset(&retrieve, 0, sizeof(retrieve));
    retrieve.type = PORTAL_DATA_CACHE_RETRIEVE;
    retrieve.requestId = 77;
    retrieve.count = 10;
    PortalDataCacheProcessEvent(logic, &retrieve, sizeof(retrieve));
}

// Remote audio frames through the renderer's frame callback, as the renderer
// hands on what it receives.
void HandOnAudioFrames(int count)
{
    AppLogic* logic = nullptr;
    while (!g_exiting)
    {
        logic = AppLogicGetLastConstructedForTesting();
        if (logic != nullptr && logic->running)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (g_exiting)
        return;
    std::vector<int16_t> samples(640);
    for (size_t k = 0; k < samples.size(); ++k)
        samples[k] = ZeltoTestPcmSample(k);
    qeltest::Remote bee("bee", QEL_SOURCETYPE_AUDIO);
    QelPcmFrame pcm;
    QelPcmFrameConstruct(&pcm, 16, 48000, 2, QelMallocAllocatorGet());
    QelPcmFrameSetSamples(&pcm, static_cast<uint32_t>(samples.size()), samples.data());
    QelAudioFrame audio;
    QelAudioFrameConstruct(&audio, &pcm, 0, 0, QelMallocAllocatorGet());
    QelAudioFrameSetEnergy(&audio, -20);
    for (int i = 0; i < count && !g_exiting; ++i)
        ReceivedAcquiredAudioFrame(nullptr, &bee.source, QelAudioFrameGetBase(&audio), logic);
    QelAudioFrameDestruct(&audio);
    QelPcmFrameDestruct(&pcm);
}

// The virtual camera and the thread that films its colour until the host
// ends.
class TestCamera
{
  public:
    TestCamera(int pattern, int width, int height, bool motion)
        : colour_(ZeltoTestCameraColour(pattern)), width_(width), height_(height)
    {
        QelCameraInitialize(&kQelCameraVirtualOps);
        name_ = "Test camera " + std::to_string(pattern);
        const QelCameraVirtualCamera camera = {kId, name_.c_str(), "Test", 0};
        QelCameraVirtualAdd(&camera);
        QelMediaFormat yuyv;
        QelMediaFormatConstructFromCStr(&yuyv, "YUYV");
        const QelCameraMode mode = {yuyv.code, width, height, 33333333};
        QelCameraVirtualSetModes(kId, &mode, 1);
        picture_.resize(size_t(width) * size_t(height) * 2);
        for (size_t i = 0; i < picture_.size(); i += 4)
        {
            picture_[i] = colour_.y;
            picture_[i + 1] = colour_.u;
            picture_[i + 2] = colour_.y;
            picture_[i + 3] = colour_.v;
        }
        if (motion)
            MakeTexture();
        thread_ = std::thread([this] { Film(); });
    }
    ~TestCamera()
    {
        stop_ = true;
        thread_.join();
        QelCameraVirtualReset();
        QelCameraInitialize(nullptr);
    }

  private:
    static constexpr char kId[] = "test-camera";
    // The texture's period across, in pixels (even: two pixels a word).
    static constexpr int kPeriod = 256;

    // Waves of brightness around the colour's own, with a little fixed
    // grain, kPeriod pixels wider than the picture so that a window of it
    // moves across.
    void MakeTexture()
    {
        texture_.resize(size_t(width_ + kPeriod) * size_t(height_));
        uint32_t seed = 12345;
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_ + kPeriod; ++x)
            {
                seed = seed * 1664525u + 1013904223u;
                const double wave =
                    50.0 * std::sin(2 * M_PI * x / 64.0) * std::cos(2 * M_PI * y / 48.0);
                const int grain = int(seed >> 28) - 8;
                const int value = int(colour_.y) + int(wave) + grain;
                texture_[size_t(y) * size_t(width_ + kPeriod) + size_t(x)] =
                    uint8_t(std::clamp(value, 16, 235));
            }
    }

    // The picture's brightness from the texture, `shift` pixels in.
    void Move(int shift)
    {
        for (int y = 0; y < height_; ++y)
        {
            const uint8_t* row = &texture_[size_t(y) * size_t(width_ + kPeriod) + size_t(shift)];
            uint8_t* out = &picture_[size_t(y) * size_t(width_) * 2];
            for (int x = 0; x < width_; ++x)
                out[2 * x] = row[x];
        }
    }

    // On a fixed schedule, so that a late frame does not slow the rate.
    void Film()
    {
        pthread_setname_np(pthread_self(), "TestCamera");
        const auto period = std::chrono::nanoseconds(33333333);
        auto next = std::chrono::steady_clock::now();
        for (int frame = 0; !stop_; ++frame)
        {
            if (!texture_.empty())
                Move((frame * 4) % kPeriod);
            QelCameraVirtualDeliverPicture(kId, picture_.data(), picture_.size());
            next += period;
            const auto now = std::chrono::steady_clock::now();
            if (next < now)
                next = now;
            std::this_thread::sleep_until(next);
        }
    }
    ZeltoTestCameraYuv colour_;
    int width_, height_;
    std::vector<uint8_t> texture_;
    std::string name_;
    std::vector<uint8_t> picture_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The join is taken once the page has started the library (until then the
// client API refuses it).
void JoinRouter(const std::string& script)
{
    std::istringstream words(script);
    std::string host, port, conference;
    words >> host >> port >> conference;
    ZeltoClientPrivateInEventJoinSvcs_ join;
    std::memset(&join, 0, sizeof(join));
    std::strncpy(join.host, host.c_str(), sizeof(join.host) - 1);
    std::strncpy(join.port, port.c_str(), sizeof(join.port) - 1);
    std::strncpy(join.conferenceId, conference.c_str(), sizeof(join.conferenceId) - 1);
    while (!g_exiting &&
           !ZeltoClientSendEvent(ZELTO_CLIENT_PRIVATE_IN_EVENT_JOIN_SVCS, &join, sizeof(join)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

// Mesa's software driver keeps memory for the process's life and loses it
// when it is unloaded at the last display's close, where the leak check can
// no longer name it: the host keeps the driver loaded, and it is named.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:swrast_dri.so\nleak:libLLVM\nleak:libgallium\nleak:libGLX_mesa\n";
}

int main(int argc, char** argv)
{
    static void* driver = dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
                                 RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    (void)driver;
    if (const char* answers = std::getenv("QEL_DIALOG_ANSWERS"))
        QelDialogScriptAnswers(answers);
    std::unique_ptr<TestCamera> camera;
    if (const char* pattern = std::getenv("ZELTO_TEST_CAMERA_PATTERN"))
    {
        int width = kZeltoTestCameraWidth, height = kZeltoTestCameraHeight;
        if (const char* size = std::getenv("ZELTO_TEST_CAMERA_SIZE"))
        {
            int w = 0, h = 0;
            // Even sizes only: the picture is YUYV, two pixels a word.
            if (std::sscanf(size, "%dx%d", &w, &h) == 2 && w > 0 && h > 0 && w <= 4096 &&
                h <= 4096 && w % 2 == 0)
            {
                width = w;
                height = h;
            }
        }
        const char* motion = std::getenv("ZELTO_TEST_CAMERA_MOTION");
        camera = std::make_unique<TestCamera>(std::atoi(pattern), width, height,
                                              motion != nullptr && std::strcmp(motion, "1") == 0);
    }
    std::thread portal;
    if (const char* requests = std::getenv("ZELTO_TEST_PORTAL_REQUESTS"))
        portal = std::thread(MakePortalRequests, std::string(requests));
    std::thread conference;
    if (const char* join = std::getenv("ZELTO_TEST_JOIN_ROUTER"))
        conference = std::thread(JoinRouter, std::string(join));
    std::thread audio;
    if (const char* frames = std::getenv("ZELTO_TEST_AUDIO_FRAMES"))
        audio = std::thread(HandOnAudioFrames, std::atoi(frames));
    const int result = HostMain(argc, argv);
    g_exiting = true;
    if (portal.joinable())
        portal.join();
    if (conference.joinable())
        conference.join();
    if (audio.joinable())
        audio.join();
    return result;
}
