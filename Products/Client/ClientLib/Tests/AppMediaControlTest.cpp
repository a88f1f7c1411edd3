// Media control on a logic record: the shared video memory file (its
// refusals and a frame checked by ffmpeg), mute, privacy and server
// commands, the camera's capture modes and the speaker volume map.
#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppMediaControl.h"
#include "Products/Client/ClientLib/AppRequestInternal.h"
#include "Products/Client/ClientLib/ZeltoClientOutEvents.h"
#include "Platform/Camera/QelCameraTesting.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "Products/Client/ClientLib/AppLogicEvents.h"
#include "Products/Client/ClientLib/AppLogicMedia.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace client_test;

namespace
{

// This equals 3840 * 2160 * 4. The file is expected to be one byte longer, which is why the size
// checks below add 1.
constexpr uint32_t kSharedBytes = 33177600;

// Gives each test a bare logic record whose out events land in events_ and whose temporary
// directory is dir_. Tests drive the record through its functions and also read or set its fields
// directly. Whatever a test attaches to the record, such as media or a device list lock, it has to
// detach or destroy itself before TearDown.
class AppMediaControlTest : public ::testing::Test
{
  protected:
    // TMPDIR is redirected before the record exists and before a test switches the memory on, so
    // that the shared file appears under dir_, where SharedPath looks for it. A failed assertion
    // here skips the test body, but TearDown still runs.
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        QelLogRegisterCategory("App", "Main Application");
        const char* old = std::getenv("TMPDIR");
        // The old value is copied before setenv, because the pointer from getenv may no longer be
        // valid once the variable changes.
        oldTmp_ = old ? old : "";
        // Kept apart from the text so that TearDown can tell a variable that was unset from one
        // that was set but empty.
        hadTmp_ = old != nullptr;
        setenv("TMPDIR", dir_.Path().c_str(), 1);
        logic_ = std::make_unique<AppLogic>();
        ASSERT_NE(nullptr,
                  AppLogicConstructRecordForTesting(logic_.get(), OutEventRecorder::Callback,
                                                    &events_, QelMallocAllocatorGet()));
        // The testing constructor is followed by an explicit construction of this lock, so
        // TearDown destroys it separately as well.
        ASSERT_NE(nullptr, QelMutexConstruct(&logic_->sharedMemoryLock));
    }
    // Undoes SetUp in reverse. The memory is switched off first, while its lock and the record
    // still exist, and the OS layer goes last because the calls before it may need it. Switching
    // off is also done for tests that never switched on, so it has to be harmless then.
    void TearDown() override
    {
        AppLogicControlVideoSharedMemory(logic_.get(), false);
        QelMutexDestruct(&logic_->sharedMemoryLock);
        AppLogicDestructRecordForTesting(logic_.get());
        if (hadTmp_)
            setenv("TMPDIR", oldTmp_.c_str(), 1);
        else
            unsetenv("TMPDIR");
        QelOsUninitialize();
    }
    std::string SharedPath() const { return dir_.Path() + "/zeltoshared"; }
    // Reads the flag carried by the event at position index among those with this code, counted
    // from 0 in order of arrival. True needs the event to be there, a payload of exactly 8 bytes
    // and a nonzero first byte. A missing event also fails the test, but without ending it, hence
    // the second bounds check in the return.
    bool Flag(int32_t code, size_t index = 0)
    {
        auto list = events_.WithCode(code);
        EXPECT_LT(index, list.size());
        return index < list.size() && list[index].bytes.size() == 8 && list[index].bytes[0] != 0;
    }

    TempDir dir_;
    // Its address is the callback context given to the record, so it is declared before logic_ and
    // is therefore destroyed after it.
    OutEventRecorder events_;
    std::unique_ptr<AppLogic> logic_;
    std::string oldTmp_;
    bool hadTmp_ = false;
};

// Returns at most limit bytes from the start of the file, or an empty vector if it cannot be
// opened. A short file gives a short result, so callers check the size or use at().
std::vector<uint8_t> ReadFile(const std::string& path, size_t limit = SIZE_MAX)
{
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return bytes;
    uint8_t buffer[65536];
    while (bytes.size() < limit)
    {
        // The request shrinks to what is still missing, so the result never passes limit. For
        // 1843200 bytes that is 28 full buffers (1835008 bytes) and a last read of 8192.
        const size_t n =
            std::fread(buffer, 1, std::min(sizeof(buffer), limit - bytes.size()), file);
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    std::fclose(file);
    return bytes;
}

std::string ReadText(const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Runs a command and returns true only if it exits with status 0. The text is handed over even
// when the command fails, so that callers can print it with the failed assertion. If the pipe
// cannot be opened, output stays as it was.
bool Shell(const std::string& command, std::string* output = nullptr)
{
    // Standard error is merged into the pipe because ffmpeg writes its log there, including the
    // psnr line that the frame test searches for.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return false;
    char buffer[4096];
    std::string text;
    while (size_t n = fread(buffer, 1, sizeof(buffer), pipe))
        text.append(buffer, n);
    if (output)
        *output = text;
    return pclose(pipe) == 0;
}

// ------------------------------------------------------------ shared video memory

TEST_F(AppMediaControlTest, SharedMemoryFileIsPrivateAndSwitchingOnTwiceKeepsTheMapping)
{
    AppLogic* logic = logic_.get();
    // The order is left, top, right, bottom, so this starts as a 640x480 rectangle at (10, 20).
    // Switching the memory on keeps the corner and moves the other two edges, to 1930 and 1100.
    logic->videoRect = {10, 20, 650, 500};
    ASSERT_TRUE(AppLogicControlVideoSharedMemory(logic, true));
    EXPECT_TRUE(logic->sharedVideoMemoryOn);
    ASSERT_NE(nullptr, logic->sharedMemoryMapping);
    ASSERT_NE(nullptr, logic->sharedVideoMemory);
    struct stat info;
    ASSERT_EQ(0, stat(SharedPath().c_str(), &info));
    // The mask keeps the set-id and sticky bits as well as the permissions, so an extra bit of
    // either kind fails the check.
    EXPECT_EQ(0600u, info.st_mode & 07777);
    EXPECT_EQ(static_cast<off_t>(kSharedBytes) + 1, info.st_size);
    // The video rectangle takes the virtual camera's size.
    EXPECT_EQ(10 + 1920, logic->videoRect.right);
    EXPECT_EQ(20 + 1080, logic->videoRect.bottom);

    // Both values are remembered because a second switch-on must change neither: code that already
    // holds the mapping would otherwise be left with a stale pointer.
    uint8_t* mapping = logic->sharedMemoryMapping;
    const int32_t fd = logic->sharedMemoryFd;
    ASSERT_TRUE(AppLogicControlVideoSharedMemory(logic, true));
    EXPECT_EQ(mapping, logic->sharedMemoryMapping);
    EXPECT_EQ(fd, logic->sharedMemoryFd);

    // Off: the file stays; on again zeroes the mapped region.
    mapping[0] = 0x55;
    ASSERT_TRUE(AppLogicControlVideoSharedMemory(logic, false));
    EXPECT_FALSE(logic->sharedVideoMemoryOn);
    EXPECT_EQ(nullptr, logic->sharedMemoryMapping);
    // In this record 0 stands for "no descriptor", not the usual -1.
    EXPECT_EQ(0, logic->sharedMemoryFd);
    EXPECT_EQ(0x55, ReadFile(SharedPath(), 1).at(0));
    ASSERT_TRUE(AppLogicControlVideoSharedMemory(logic, true));
    EXPECT_EQ(0, logic->sharedMemoryMapping[0]);
}

// The page sets the virtual camera's resolution after the memory is on: the
// video rectangle, and with it the published picture, takes the new size.
// Without the published picture the rectangle is left alone.
TEST_F(AppMediaControlTest, VirtualCameraResolutionSizesTheVideoRectangle)
{
    AppLogic* logic = logic_.get();
    // The handler is reached through the private request table, so the test also covers the entry
    // that ties this request to its handler. A return of 0 means success.
    const AppRequestRow* row =
        AppRequestFindPrivateRow(ZELTO_CLIENT_PRIVATE_REQUEST_SET_VIRTUAL_CAMERA_BUFFER);
    ASSERT_NE(nullptr, row);
    ASSERT_NE(nullptr, row->handler);
    logic->videoRect = {10, 20, 650, 500};
    ASSERT_TRUE(AppLogicControlVideoSharedMemory(logic, true));
    ZeltoClientPrivateRequestCameraResolution_ resolution{640, 360};
    EXPECT_EQ(0, row->handler(logic, &resolution, sizeof resolution));
    EXPECT_EQ(10 + 640, logic->videoRect.right);
    EXPECT_EQ(20 + 360, logic->videoRect.bottom);
    ASSERT_TRUE(AppLogicControlVideoSharedMemory(logic, false));
    // With the memory off the request still succeeds and its width is stored, but the rectangle
    // keeps the edges from the 640x360 request, 650 and 380.
    resolution = {320, 180};
    EXPECT_EQ(0, row->handler(logic, &resolution, sizeof resolution));
    EXPECT_EQ(320, logic->virtualCameraWidth.load());
    EXPECT_EQ(10 + 640, logic->videoRect.right);
    EXPECT_EQ(20 + 360, logic->videoRect.bottom);
}

// Another local user may plant a link, a file of their own or a FIFO under
// the name: each is refused and left as it was; the feature stays off.
TEST_F(AppMediaControlTest, SharedMemoryRefusesLinksForeignFilesAndFifos)
{
    AppLogic* logic = logic_.get();
    const std::string victim = dir_.Path() + "/victim";
    {
        std::ofstream out(victim);
        out << "precious";
    }
    // One obstacle under the shared name: plant puts it there and reports success, check confirms
    // that the refusal left it untouched.
    struct Case
    {
        const char* what;
        std::function<bool()> plant;
        // Returns void because the ASSERT macros used inside some of the checks return without a
        // value.
        std::function<void()> check;
    };
    const std::string path = SharedPath();
    std::vector<Case> cases = {
        {"symbolic link", [&] { return symlink(victim.c_str(), path.c_str()) == 0; },
         [&] { EXPECT_EQ("precious", ReadText(victim)); }},
        {"hard link", [&] { return link(victim.c_str(), path.c_str()) == 0; },
         [&] { EXPECT_EQ(8u, ReadFile(victim).size()); }},
        {"fifo", [&] { return mkfifo(path.c_str(), 0600) == 0; },
         [&]
         {
             struct stat info;
             ASSERT_EQ(0, lstat(path.c_str(), &info));
             EXPECT_TRUE(S_ISFIFO(info.st_mode));
         }},
    };
    // Giving a file to another user needs root, so this case joins the list only then; other runs
    // cover the first three.
    if (geteuid() == 0)
        cases.push_back({"file of another user",
                         [&]
                         {
                             // The temporary stream is closed at the end of this statement, so all
                             // 6 bytes are written before the mode and owner change. Mode 0666
                             // lets anyone write, which leaves the owner as the reason to refuse.
                             std::ofstream(path) << "theirs";
                             return chmod(path.c_str(), 0666) == 0 &&
                                    chown(path.c_str(), 65534, 65534) == 0;
                         },
                         [&]
                         {
                             struct stat info;
                             ASSERT_EQ(0, stat(path.c_str(), &info));
                             EXPECT_EQ(6, info.st_size);
                             EXPECT_EQ(65534u, info.st_uid);
                         }});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Removes only the name left by the previous case. For both kinds of link the victim file
        // itself stays, ready for the next one.
        unlink(path.c_str());
        ASSERT_TRUE(c.plant());
        LogCapture log;
        // A refusal must leave no trace in the record: no flag, descriptor or pointer that later
        // calls could take for a working mapping.
        EXPECT_FALSE(AppLogicControlVideoSharedMemory(logic, true));
        EXPECT_FALSE(logic->sharedVideoMemoryOn);
        EXPECT_EQ(0, logic->sharedMemoryFd);
        EXPECT_EQ(nullptr, logic->sharedMemoryMapping);
        EXPECT_EQ(nullptr, logic->sharedVideoMemory);
        c.check();
    }
}

// A 1280x720 testsrc2 frame: the 2vuy bytes land at the start of the file,
// decode with ffmpeg and match the source flipped by ffmpeg (the read-back
// rows come bottom-up).
TEST_F(AppMediaControlTest, FrameLandsInTheFileAsFlipped2vuy)
{
    std::string output;
    if (!Shell("ffmpeg -version", &output))
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string source = dir_.Path() + "/source.bgra";
    ASSERT_TRUE(Shell("ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=1280x720:rate=1 "
                      "-frames:v 1 -pix_fmt bgra -f rawvideo '" +
                          source + "'",
                      &output))
        << output;
    const std::vector<uint8_t> pixels = ReadFile(source);
    // Four bytes per BGRA pixel, 3686400 in all. The written picture takes two bytes per pixel,
    // 1843200, which is the offset and length used in the rest of this test.
    ASSERT_EQ(1280u * 720 * 4, pixels.size());

    AppLogic* logic = logic_.get();
    ASSERT_TRUE(AppLogicControlVideoSharedMemory(logic, true));
    // Marks the bytes right behind the picture. If a frame wrote past its 1280 * 720 * 2 bytes,
    // the mark would be overwritten.
    std::memset(logic->sharedMemoryMapping + 1843200, 0xA5, 16);

    // Not written outside a conference (nor while leaving).
    for (int32_t state : {APP_STATE_IDLE, APP_STATE_LEAVING})
    {
        logic->state = state;
        // The same pixels are offered in each state, so only the state decides whether they are
        // written. The region was zeroed at switch-on and has to stay that way here.
        LogicOnGlReadExtractedFrame(pixels.data(), static_cast<uint32_t>(pixels.size()), 1280, 720,
                                    logic);
        EXPECT_EQ(0, logic->sharedMemoryMapping[0]) << state;
    }
    logic->state = APP_STATE_JOINED;
    LogicOnGlReadExtractedFrame(pixels.data(), static_cast<uint32_t>(pixels.size()), 1280, 720,
                                logic);
    // The rest keeps what it had.
    EXPECT_EQ(0xA5, logic->sharedMemoryMapping[1843200]);

    struct stat info;
    ASSERT_EQ(0, stat(SharedPath().c_str(), &info));
    ASSERT_EQ(static_cast<off_t>(kSharedBytes) + 1, info.st_size);
    // Reads through the file, not the mapping, since the file is what another process would see.
    const std::vector<uint8_t> file = ReadFile(SharedPath(), 1843200);
    ASSERT_EQ(1843200u, file.size());
    // The picture is copied to a file of its own because raw video has no header. Given the whole
    // shared file, ffmpeg would take it for 18 frames (33177600 / 1843200).
    const std::string frame = dir_.Path() + "/frame.uyvy";
    {
        std::ofstream out(frame, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), 1843200);
    }
    // Input 0 is the written frame; input 1 is the source, flipped and converted to the same pixel
    // format so that psnr compares like with like. The log level has to be info, because at error
    // level the psnr result would not be printed.
    ASSERT_TRUE(Shell("ffmpeg -nostdin -v info -f rawvideo -pix_fmt uyvy422 -s 1280x720 -i '" +
                          frame + "' -f rawvideo -pix_fmt bgra -s 1280x720 -i '" + source +
                          "' -lavfi \"[1:v]vflip,format=uyvy422[r];[0:v][r]psnr\" -f null -",
                      &output))
        << output;
    const size_t at = output.find("average:");
    ASSERT_NE(std::string::npos, at) << output;
    // Skips the 8 characters of "average:" and parses the number behind them. Identical pictures
    // give "inf", which atof reads as infinity and which passes the check below.
    const double psnr = std::atof(output.c_str() + at + 8);
    // The two conversions may round differently, so an exact match is not asked for. At 40 dB the
    // mean squared error is 255 * 255 / 10000, about 6.5, or roughly 2.5 levels per sample.
    EXPECT_GE(psnr, 40.0) << output.substr(at, 80);

    // Blanking zeroes the picture.
    AppLogicBlankSharedVideoFrame(logic);
    EXPECT_EQ(0, logic->sharedMemoryMapping[100]);
}

TEST_F(AppMediaControlTest, OversizedOrEmptyFramesAreSkipped)
{
    AppLogic* logic = logic_.get();
    ASSERT_TRUE(AppLogicControlVideoSharedMemory(logic, true));
    logic->state = APP_STATE_JOINED;
    // Filled with 0xFF so that a wrongly accepted frame would show up against the zeroed mapping.
    std::vector<uint8_t> small(64, 0xFF);
    // Each row breaks a limit by itself. 65536 * 65536 is 2^32, which becomes 0 in 32 bits and
    // would pass a plain size comparison; 16x16 needs 1024 bytes where only 64 are given.
    struct
    {
        uint32_t bytes, width, height;
    } const cases[] = {
        {64, 3840, 2161},   // beyond the buffers
        {64, 65536, 65536}, // the product overflows 32 bits
        {64, 16, 16},       // the buffer holds less than the frame
        {64, 0, 16},        // no picture
    };
    LogCapture log;
    for (const auto& c : cases)
        LogicOnGlReadExtractedFrame(small.data(), c.bytes, c.width, c.height, logic);
    for (uint32_t i = 0; i < 4096; ++i)
        ASSERT_EQ(0, logic->sharedMemoryMapping[i]) << i;
    EXPECT_TRUE(log.Contains("does not fit shared memory"));
    // The camera test writes while IDLE.
    logic->state = APP_STATE_IDLE;
    // IDLE alone refuses frames, as the frame test shows, so this flag is what lets the next frame
    // through.
    logic->cameraTestRunning = true;
    std::vector<uint8_t> white(16 * 16 * 4, 0xFF);
    LogicOnGlReadExtractedFrame(white.data(), static_cast<uint32_t>(white.size()), 16, 16, logic);
    // In 2vuy the first byte of a pixel pair is chroma and the second is luma, hence index 1.
    EXPECT_NE(0, logic->sharedMemoryMapping[1]); // luma of white
}

// ------------------------------------------------------------ mute and privacy

TEST_F(AppMediaControlTest, UserAndServerMuteAreKeptApart)
{
    AppLogic* logic = logic_.get();
    // The server mutes first and the user then unmutes. The user's request must not lift the
    // server's mute, and the two report under different event codes. The server's events are
    // therefore true and then false, with the user's single false between them.
    SetMicrophoneMuteByServer(logic, true);
    SetMicrophoneMute(logic, false);
    EXPECT_TRUE(logic->serverMutedAudio);
    EXPECT_FALSE(logic->muteMicrophoneOnJoin);
    SetMicrophoneMuteByServer(logic, false);
    EXPECT_FALSE(logic->serverMutedAudio);
    EXPECT_TRUE(Flag(ZELTO_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN, 0));
    EXPECT_FALSE(Flag(ZELTO_CLIENT_OUT_EVENT_MUTED_AUDIO_IN, 0));
    EXPECT_FALSE(Flag(ZELTO_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN, 1));

    // Media commands: action 2 is a user mute the user can lift; unknown
    // media are ignored.
    events_.Clear();
    // The first number is the action and the second the medium. Action 2 acts for the user and
    // action 0 for the server; medium 2 is the microphone and medium 0 the video.
    const int32_t silence[3] = {2, 2, 0};
    ProcessMediaCommand(logic, silence);
    EXPECT_TRUE(logic->muteMicrophoneOnJoin);
    EXPECT_FALSE(logic->serverMutedAudio);
    EXPECT_TRUE(Flag(ZELTO_CLIENT_OUT_EVENT_MUTED_AUDIO_IN));
    SetMicrophoneMute(logic, false);
    EXPECT_FALSE(logic->muteMicrophoneOnJoin);
    const int32_t videoMute[3] = {0, 0, 0};
    ProcessMediaCommand(logic, videoMute);
    EXPECT_TRUE(logic->serverMutedVideo);
    EXPECT_TRUE(Flag(ZELTO_CLIENT_OUT_EVENT_MUTED_SERVER_VIDEO));
    const int32_t other[3] = {0, 1, 0};
    ProcessMediaCommand(logic, other);
    // Here the medium is the microphone, which is known, and it is the action, 7, that is not
    // recognized.
    const int32_t unknown[3] = {7, 2, 0};
    LogCapture log;
    ProcessMediaCommand(logic, unknown);
    EXPECT_TRUE(log.Contains("Unrecognized media command from server"));
    // The three are the user mute, its lifting and the server's video mute. The commands {0, 1, 0}
    // and {7, 2, 0} must not add any.
    EXPECT_EQ(3u, events_.Events().size());

    // Privacy outside a conference only records and reports the flag.
    const int32_t userVideo[3] = {2, 0, 0};
    ProcessMediaCommand(logic, userVideo);
    EXPECT_TRUE(logic->cameraHiddenOnJoin);
    EXPECT_TRUE(Flag(ZELTO_CLIENT_OUT_EVENT_MUTED_VIDEO));
}

TEST_F(AppMediaControlTest, RoomSystemVideoSendCap)
{
    // The amount taken off depends on the rate: 600000 loses 73728, while 500000 and exactly
    // 524288 lose 46080, so 524288 still belongs to the lower step. A rate below the deduction
    // gives 0 and does not wrap around to a huge cap.
    EXPECT_EQ(526272u, AppVideoSendCapForBandwidth(600000));
    EXPECT_EQ(453920u, AppVideoSendCapForBandwidth(500000));
    EXPECT_EQ(524288u - 46080u, AppVideoSendCapForBandwidth(524288));
    EXPECT_EQ(0u, AppVideoSendCapForBandwidth(1000));

    // On the capturer, in room-system mode only; all ones means the stored
    // rate.
    auto media = std::make_unique<QelApp_>();
    ASSERT_EQ(&media->capturer,
              QelAppCapturerConstruct(&media->capturer, 16, 9, 124416000, nullptr, 0, nullptr,
                                      nullptr, nullptr, logic_.get(), QelMallocAllocatorGet()));
    logic_->media = media.get();
    // Outside room-system mode a new bandwidth must leave the capturer's limit alone, so the value
    // it was constructed with is the reference.
    const uint32_t before = media->capturer.userMaxSendBitRate;
    SetMaxSendBandwidth(logic_.get(), 600000, false);
    EXPECT_EQ(before, media->capturer.userMaxSendBitRate);
    AppLogicSetRoomSystemMode(true);
    SetMaxSendBandwidth(logic_.get(), 600000, false);
    EXPECT_EQ(526272u, media->capturer.userMaxSendBitRate);
    SetMaxSendBandwidth(logic_.get(), 500000, false);
    EXPECT_EQ(453920u, media->capturer.userMaxSendBitRate);
    // The rate set just before was 500000, so the stored rate gives 453920 again. Taken as a
    // number, all ones would have produced a far larger cap.
    SetMaxSendBandwidth(logic_.get(), 0xFFFFFFFFu, false);
    EXPECT_EQ(453920u, media->capturer.userMaxSendBitRate);
    // The mode is set without naming a record, so it would outlast this test if it were not
    // switched back.
    AppLogicSetRoomSystemMode(false);
    // The record lets go of media before the capturer is destroyed, so that the teardown finds no
    // pointer to a dead object.
    logic_->media = nullptr;
    QelAppCapturerDestruct(&media->capturer);
}

// Atomic because the end is posted by the background thread while the test thread polls the count.
std::atomic<int> g_backgroundEnds{0};

void CountBackgroundEnds(uint32_t source, uint32_t code, const void*, uint32_t, void*)
{
    if (source == EVENT_SOURCE_INTERNAL && code == APP_INTERNALEVENT_SETBACKGROUNDTHREADEND)
        ++g_backgroundEnds;
}

// The background thread applies the picture every 200 ms for two seconds
// while a conference is joined or being joined (the renderer may be built
// meanwhile), only once otherwise; it then lets the pixels go and posts its
// end. Its sleeps run on the manual clock.
TEST_F(AppMediaControlTest, BackgroundIsReappliedForTwoSecondsWhileJoining)
{
    AppLogic* logic = logic_.get();
    AppLogicSetEventObserverForTesting(CountBackgroundEnds, nullptr);
    // The clock is set, and sleeps are tied to it, before a worker starts. A worker started
    // earlier could begin a sleep on real time that the steps below do not control.
    QelTimeSetManualMonotonicTimeForTesting(100 * 1000000000LL);
    QelTimeSetSleepsFollowManualClockForTesting(true);
    // On every way out of the test, a failed assertion included: the clock
    // released first (a thread asleep on it would never wake), then the
    // worker stopped, so that its join ends.
    struct Stop
    {
        AppLogic* logic;
        ~Stop()
        {
            qeltest::ReleaseManualClock();
            AppLogicStopWorker(logic, &logic->setBackgroundThread);
            logic->state = APP_STATE_IDLE;
            AppLogicSetEventObserverForTesting(nullptr, nullptr);
        }
    } stop{logic};
    for (const int32_t state : {APP_STATE_JOINING, APP_STATE_IDLE})
    {
        SCOPED_TRACE(state);
        logic->state = state;
        // Reset before the worker starts; a fast worker could otherwise post its end first and
        // have it wiped out.
        g_backgroundEnds = 0;
        AppGuiImageParams& params = logic->backgroundParams;
        // Copies four characters without a terminator.
        std::memcpy(params.format, "ARGB", 4);
        params.width = 16;
        params.height = 16;
        // Taken from the record's own allocator because the pixels are given up to the worker,
        // which releases them. The test does not free them.
        params.pixels = static_cast<uint8_t*>(QelAllocatorAllocate(logic->allocator, 16 * 16 * 4));
        ASSERT_NE(nullptr, params.pixels);
        std::memset(params.pixels, 0x80, 16 * 16 * 4);
        ASSERT_TRUE(AppLogicStartWorker(logic, &logic->setBackgroundThread,
                                        "AppLogicSetBackgroundThread", SetBackgroundThreadEntry));
        // Steps of 200 ms on the manual clock, with real time between them
        // for the thread to go back to sleep.
        int steps = 0;
        // Counts only the steps that really moved the clock, since the break comes before the
        // advance. Sixteen steps, 3.2 seconds of manual time, bound the loop if the worker never
        // ends.
        for (; steps < 16 && g_backgroundEnds.load() == 0; ++steps)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (g_backgroundEnds.load() != 0)
                break;
            QelTimeAdvanceManualMonotonicTimeForTesting(200 * 1000000LL);
        }
        // Allows up to one second of real time for the end event to arrive after the last step.
        for (int i = 0; i < 200 && g_backgroundEnds.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(1, g_backgroundEnds.load());
        // A thread that has not ended sleeps on the manual clock: released,
        // it ends on real time and the stop below can join it.
        if (g_backgroundEnds.load() == 0)
            qeltest::ReleaseManualClock();
        if (state == APP_STATE_JOINING)
        {
            // Two seconds at 200 ms are 10 steps. Up to 13 are accepted because a step may pass
            // while the thread is not yet back asleep.
            EXPECT_GE(steps, 10);
            EXPECT_LE(steps, 13);
        }
        else
        {
            // When idle, the thread has no sleep to wait out, so it must end within the first 30
            // ms of real time, before the clock is moved at all.
            EXPECT_EQ(0, steps);
        }
        // Stopping joins the thread, so the pixel pointer can be read below without racing against
        // it.
        AppLogicStopWorker(logic, &logic->setBackgroundThread);
        EXPECT_EQ(nullptr, params.pixels);
    }
}

// ------------------------------------------------------------ audio

TEST_F(AppMediaControlTest, SpeakerVolumeMapAndCachedLookups)
{
    // Without chat50 the results fit a line from 0 to 200 percent, with 32767 at 100. With it they
    // fit 25 plus up to 100, so 32767 gives 75 and 65535 gives 125. 98303 is 0x17FFF, whose low 16
    // bits are 32767.
    struct
    {
        uint32_t configured;
        bool chat50;
        uint32_t percent;
    } const cases[] = {
        {65535, false, 200}, {65535, true, 125}, {32767, false, 100},
        {0, false, 0},       {32767, true, 75},  {98303, false, 100}, // only 16 bits count
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.percent, AppSpeakerVolumePercent(c.configured, c.chat50))
            << c.configured << " " << c.chat50;

    AppLogic* logic = logic_.get();
    // The fixture does not construct this lock, so the test does so before the lookups and
    // destroys it afterwards. The list is filled by hand, with no real device involved.
    ASSERT_NE(nullptr, QelMutexConstruct(&logic->devices.localDeviceListLock));
    logic->devices.numMicrophones = 1;
    std::snprintf(logic->devices.microphones[0].name, 128, "USB Mic");
    std::snprintf(logic->devices.microphones[0].physicalName, 128, "usb-phys");
    logic->devices.microphones[0].voiceProcessing = true;
    char physical[128];
    // The filler reveals a write: a failed lookup must leave the caller's buffer as it was.
    std::memset(physical, 'x', sizeof(physical));
    EXPECT_FALSE(ZeltoClientGetPhysicalDeviceName(logic, 3, "USB Mic", physical));
    EXPECT_EQ('x', physical[0]);
    // Of the three device kinds tried, only 2 searches the microphones, so the same name is not
    // found under 1 or 3.
    EXPECT_TRUE(ZeltoClientGetPhysicalDeviceName(logic, 2, "USB Mic", physical));
    EXPECT_STREQ("usb-phys", physical);
    EXPECT_FALSE(ZeltoClientGetPhysicalDeviceName(logic, 1, "USB Mic", physical));
    EXPECT_TRUE(ZeltoClientIsVoiceProcessingSupported(logic, "USB Mic"));
    EXPECT_FALSE(ZeltoClientIsVoiceProcessingSupported(logic, "Other"));
    QelMutexDestruct(&logic->devices.localDeviceListLock);
}

// ------------------------------------------------------------ camera modes

QelVideoCapturerCapability Cap(const char* format, int32_t w, int32_t h, uint32_t fps)
{
    QelVideoCapturerCapability c{};
    QelMediaFormatConstructFromCStr(&c.mediaFormat, format);
    c.width = w;
    c.height = h;
    c.minFrameInterval = 1000000000LL / fps;
    return c;
}

// Owns a capability vector for one scope, so that a failed assertion still releases it. It must
// not be copied, since both copies would destruct the same storage.
struct ModeSet
{
    ModeSet() { QelVector_QelVideoCapturerCapabilityConstructDefault(&v, QelMallocAllocatorGet()); }
    ~ModeSet() { QelVector_QelVideoCapturerCapabilityDestruct(&v); }
    // Writes the modes in vector order, for example "320x240@30I420 640x480@15YUY2", so one string
    // comparison covers the order of the candidates as well as their content.
    std::string Text()
    {
        std::string out;
        for (size_t i = 0; i < QelVector_QelVideoCapturerCapabilitySize(&v); ++i)
        {
            const QelVideoCapturerCapability* c = QelVector_QelVideoCapturerCapabilityAt(&v, i);
            // Four format characters and the terminator.
            char format[5];
            QelMediaFormatToCStr(&c->mediaFormat, format);
            out += (out.empty() ? "" : " ") + std::to_string(c->width) + "x" +
                   std::to_string(c->height) + "@" +
                   std::to_string(1000000000LL / c->minFrameInterval) + format;
        }
        return out;
    }
    QelVector_QelVideoCapturerCapability v;
};

TEST_F(AppMediaControlTest, CameraCandidateModes)
{
    struct Case
    {
        const char* name;
        const char* camera;
        std::vector<QelVideoCapturerCapability> modes;
        uint32_t preference;
        bool room;
        uint32_t maxWidth, maxHeight;
        const char* expected;
    };
    // The outputs are not just a filtered input. With preference 22 the smaller mode moves ahead
    // of the larger and 640x480 drops to 15; with equal sizes the I420 mode replaces the YUY2 one;
    // and for the AJA name the result is a 1280x720 YUY2 mode that the camera never listed. The
    // two numbers before the expected text are the width and height limits, which apply only when
    // both are nonzero.
    const Case cases[] = {
        {"preference 3",
         "Cam",
         {Cap("I420", 320, 240, 30), Cap("I420", 352, 288, 30), Cap("I420", 640, 480, 30)},
         3,
         false,
         0,
         0,
         "320x240@30I420 352x288@30I420"},
        {"preference 22 lowers 640 to 15",
         "Cam",
         {Cap("YUY2", 640, 480, 30), Cap("YUY2", 320, 240, 30)},
         22,
         false,
         0,
         0,
         "320x240@30YUY2 640x480@15YUY2"},
        {"preference 0 on a Logitech 9000",
         "Logitech QuickCam Pro 9000",
         {Cap("YUY2", 640, 480, 30), Cap("YUY2", 960, 720, 30)},
         0,
         false,
         0,
         0,
         "640x480@30YUY2"},
        {"preference 0 elsewhere",
         "Cam",
         {Cap("YUY2", 640, 480, 30), Cap("YUY2", 960, 720, 30)},
         0,
         false,
         0,
         0,
         "640x480@30YUY2 960x720@30YUY2"},
        {"720p only under preference 3",
         "Cam",
         {Cap("YUY2", 1280, 720, 30)},
         3,
         false,
         0,
         0,
         "1280x720@15YUY2"},
        {"I420 over YUY2",
         "Cam",
         {Cap("YUY2", 640, 480, 30), Cap("I420", 640, 480, 30)},
         0,
         false,
         0,
         0,
         "640x480@30I420"},
        {"unusable formats dropped",
         "Cam",
         {Cap("MJPG", 640, 480, 30), Cap("BGRA", 320, 240, 30)},
         0,
         false,
         0,
         0,
         "320x240@30BGRA"},
        {"width and height limits",
         "Cam",
         {Cap("I420", 640, 480, 30), Cap("I420", 1280, 720, 30), Cap("I420", 1920, 1080, 30)},
         0,
         false,
         1280,
         720,
         "640x480@30I420 1280x720@30I420"},
        {"one limit alone is none",
         "Cam",
         {Cap("I420", 960, 720, 30), Cap("I420", 1280, 720, 30)},
         0,
         false,
         640,
         0,
         "960x720@30I420"},
        {"preference 4 lowers 640 above 30",
         "Cam",
         {Cap("I420", 640, 480, 60)},
         4,
         false,
         0,
         0,
         "640x480@30I420"},
        {"preference 12 keeps 60 fps only for ordinary cameras",
         "Zelto Capture Source",
         {Cap("I420", 1280, 720, 60), Cap("I420", 1280, 720, 30)},
         12,
         false,
         0,
         0,
         "1280x720@30I420"},
        {"room HD",
         "Cam",
         {Cap("UYVY", 1280, 720, 60), Cap("UYVY", 1920, 1080, 30)},
         53,
         true,
         0,
         0,
         "1280x720@60UYVY"},
        {"room HD1080 at 15",
         "Cam",
         {Cap("UYVY", 1920, 1080, 30)},
         54,
         true,
         0,
         0,
         "1920x1080@15UYVY"},
        {"room AJA",
         "AJA Capture Filter",
         {Cap("UYVY", 640, 480, 30)},
         53,
         true,
         0,
         0,
         "1280x720@60YUY2"},
        {"room default falls back to 640",
         "Cam",
         {Cap("UYVY", 640, 480, 30)},
         50,
         true,
         0,
         0,
         "640x480@30UYVY"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Fresh vectors for each case, so candidates from an earlier one cannot leak into the
        // comparison.
        ModeSet in, out;
        for (const QelVideoCapturerCapability& m : c.modes)
            ASSERT_TRUE(QelVector_QelVideoCapturerCapabilityPushBack(&in.v, &m));
        ASSERT_TRUE(AppCameraCandidateModes(c.camera, &in.v, c.preference, c.room, c.maxWidth,
                                            c.maxHeight, &out.v));
        EXPECT_EQ(c.expected, out.Text());
    }
    EXPECT_STREQ("Best Frame-rate", VideoModeName(1));
    EXPECT_STREQ("Unknown", VideoModeName(5));
    EXPECT_STREQ("HD1080", VideoModeName(54));
}

TEST_F(AppMediaControlTest, CameraStartWithoutCameraIsInvalid)
{
    LogCapture log;
    // No media or camera has been attached, so the request is turned down with a return code and a
    // log line. No out event is sent, unlike the refusal in the spacing test below.
    EXPECT_EQ(static_cast<uint32_t>(APP_CAMERA_INVALID), LogicStartStopCamera(logic_.get(), 1));
    EXPECT_TRUE(log.Contains("Invalid parameters"));
    EXPECT_FALSE(StartVideoCapt(logic_.get()));
    EXPECT_TRUE(events_.Events().empty());
}

// ------------------------------------------------------------ camera spacing

std::atomic<int> g_delayedStarts{0};

void CountDelayedStarts(uint32_t source, uint32_t code, const void*, uint32_t, void*)
{
    if (source == EVENT_SOURCE_INTERNAL && code == APP_INTERNALEVENT_DELAYED_START_CAMERA)
        ++g_delayedStarts;
}

// A start within the spacing of the last stop waits for it on the manual
// clock; a second request meanwhile is refused (99 for a start).
TEST_F(AppMediaControlTest, CameraStartsAndStopsAreSpacedOnTheManualClock)
{
    AppLogic* logic = logic_.get();
    // The virtual back ends are chosen before the framework and camera layers are used, so the
    // test needs no real network or camera. The clean-up at the end undoes these steps in roughly
    // the reverse order.
    QelNetworkUseVirtualBackEndForTesting(true);
    ASSERT_TRUE(QelAppFrameworkInitialize());
    QelCameraInitialize(&kQelCameraVirtualOps);
    QelCameraVirtualReset();
    const QelCameraVirtualCamera virtualCamera = {"cam1", "cam1", "Maker", 0};
    const QelCameraMode mode = {0x30323449 /* "I420" */, 640, 480, 33333333};
    QelCameraVirtualSetModes("cam1", &mode, 1);
    QelCameraVirtualAdd(&virtualCamera);
    QelAllocator* a = QelMallocAllocatorGet();
    QelString name;
    QelStringConstructCStr(&name, "cam1", a);
    QelVideoCapturer camera;
    ASSERT_EQ(&camera, QelVideoCapturerConstruct(&camera, &name, &name, &name, a));
    QelStringDestruct(&name);
    auto media = std::make_unique<QelApp_>();
    ASSERT_EQ(&media->capturer, QelAppCapturerConstruct(&media->capturer, 16, 9, 124416000, nullptr,
                                                        0, nullptr, nullptr, nullptr, logic, a));
    ASSERT_TRUE(QelAppCapturerSetCamera(&media->capturer, &camera, nullptr, false));
    logic->media = media.get();
    logic->cameraSelected = true;
    g_delayedStarts = 0;
    AppLogicSetEventObserverForTesting(CountDelayedStarts, nullptr);
    QelTimeSetManualMonotonicTimeForTesting(100 * 1000000000LL);

    // This stop, at 100 s on the manual clock, is the moment from which the spacing counts. It
    // runs at once and needs no delay thread.
    EXPECT_EQ(static_cast<uint32_t>(APP_CAMERA_DONE), LogicStartStopCamera(logic, APP_CAMERA_STOP));
    EXPECT_FALSE(logic->delayedCameraThread.running);
    QelTimeAdvanceManualMonotonicTimeForTesting(100 * 1000000LL);
    // True means that the request was accepted, not that the camera runs: a delay thread now holds
    // the start until the spacing is over.
    EXPECT_TRUE(StartVideoCapt(logic)); // delayed
    EXPECT_TRUE(logic->delayedCameraThread.running);
    EXPECT_FALSE(StartVideoCapt(logic));
    // A stop is refused as well while the start is pending, but by its return code alone. The
    // single user message counted below comes from the second start.
    EXPECT_EQ(static_cast<uint32_t>(APP_CAMERA_STOP_PENDING),
              LogicStartStopCamera(logic, APP_CAMERA_STOP));
    auto messages = events_.WithCode(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(99u, UserMessageOf(messages[0]).messageType);

    // The stop was 100 + 499 = 599 ms ago, one millisecond short of the spacing. The real-time
    // pause gives a thread that woke too early the chance to show itself.
    QelTimeAdvanceManualMonotonicTimeForTesting(499 * 1000000LL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, g_delayedStarts.load());
    // Now 600 ms have passed since the stop and the start is due. The loop below allows up to two
    // seconds of real time for the thread to wake and post it.
    QelTimeAdvanceManualMonotonicTimeForTesting(1000000LL);
    for (int i = 0; i < 400 && g_delayedStarts.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(1, g_delayedStarts.load());
    AppLogicStopWorker(logic, &logic->delayedCameraThread);

    AppLogicSetEventObserverForTesting(nullptr, nullptr);
    QelTimeClearManualMonotonicTimeForTesting();
    // The record drops the media first, and the capturer is destroyed before the camera it was
    // given, so nothing is left pointing at a destroyed object.
    logic->media = nullptr;
    QelAppCapturerDestruct(&media->capturer);
    QelVideoCapturerDestruct(&camera);
    QelCameraVirtualReset();
    QelCameraInitialize(nullptr);
    QelAppFrameworkUninitialize();
    QelNetworkUseVirtualBackEndForTesting(false);
}

} // namespace
