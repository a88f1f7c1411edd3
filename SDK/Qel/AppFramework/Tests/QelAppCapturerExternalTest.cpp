// External video: start and stop in place of the camera, the pushed
// frames converted as ffmpeg converts them, and a push racing a stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "QelAppCapturerVideoTestSupport.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Takes application-supplied video and audio through start, push and stop, and checks what each
// step leaves behind. A start creates a source record on the capturer and lists it with the local
// participant, a push works on that record, and a stop removes both, after which pushes are
// refused. Converted pictures are read from the record's lastImage and compared with ffmpeg's
// output or with constants; audio is checked through the capturer's running time. Two tests let a
// second thread push without pause while the main thread starts and stops the source, so the
// record is shared between them.
class QelAppCapturerExternalTest : public qeltest::CapturerVideoTest
{
  protected:
    // Counts the sources listed with the local participant: a start must add one and a stop must
    // take it away again.
    size_t Sources()
    {
        return QelVector_QelLocalSourceSize(
            &QelAppParticipantGetLocalParticipant(&participant_)->localSources);
    }

    // Pushes one frame of the format; whether it was taken.
    bool Push(QelAppCapturer* c, const char* format, const Bytes& data, int32_t w, int32_t h)
    {
        // Wraps the caller's bytes in a frame with square pixels and zero timestamps. The frame is
        // destructed as soon as the send returns, so tests look at the record's lastImage
        // afterwards. A true result means that a running source took the frame, not that it could
        // be converted: unreadable formats return true as well.
        QelMediaFormat f;
        QelMediaFormatConstructFromCStr(&f, format);
        QelVideoFrame frame;
        EXPECT_NE(QelVideoFrameConstructFromStaticBuffer(&frame, data.data(), data.size(), &f, w, h,
                                                         1, 1, 0, 0, QelMallocAllocatorGet()),
                  nullptr);
        const bool taken = QelAppCapturerSendExternalVideo_(c, &frame);
        QelVideoFrameDestruct(&frame);
        return taken;
    }
};

// ffmpeg's yuv420p of a raw picture of the pixel format, its chroma the
// average of each 2 x 2 block as ours.
Bytes FfmpegYuv420p(const Bytes& raw, const char* pixelFormat, int w, int h)
{
    // The process id keeps test processes that run at the same time from overwriting each other's
    // files.
    const std::string base = "/tmp/qel-external-" + std::to_string(getpid());
    const std::string in = base + ".in", out = base + ".out";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // ffmpeg opens the file.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
    // The area scaler averages the pixels it merges, which gives the block-average chroma that the
    // capturer's conversion is compared with.
    const std::string command = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt " +
                                std::string(pixelFormat) + " -s " + std::to_string(w) + "x" +
                                std::to_string(h) + " -i " + in +
                                " -sws_flags area+accurate_rnd -pix_fmt yuv420p -f rawvideo " + out;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out, std::ios::binary);
    // If ffmpeg wrote no file, this reads as an empty vector, which the caller's size check
    // catches. The braces matter: with parentheses the line would declare a function.
    Bytes result{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::remove(in.c_str());
    std::remove(out.c_str());
    return result;
}

// The largest difference between a plane and its packed reference.
int MaxDifference(const QelPlane* plane, const uint8_t* want, int w, int h)
{
    int worst = 0;
    const uint8_t* row = QelPlaneGetStartPixel(plane);
    // Plane rows lie a pitch apart, which may be more than w, while the reference is packed with
    // rows exactly w apart. The two are therefore stepped separately.
    const auto pitch = static_cast<size_t>(QelPlaneGetPitch(plane));
    for (int y = 0; y < h; ++y, row += pitch)
        for (int x = 0; x < w; ++x)
            worst = std::max(worst, std::abs(int(row[x]) - int(want[size_t(y) * w + x])));
    return worst;
}

TEST_F(QelAppCapturerExternalTest, StartsOnceInPlaceOfTheCameraAndStops)
{
    // The last argument gives the capturer a local participant; without one the start is refused,
    // as NeedsAParticipant shows.
    QelAppCapturer* c = Construct(27648000, 16, 9, true);
    const uint32_t i420 = qeltest::FourCc("I420");
    // The frame interval divides by the rate: 0 is refused.
    EXPECT_FALSE(QelAppCapturerStartExternalVideo_(c, i420, 640, 360, 0));
    EXPECT_EQ(c->videoState, 0);
    EXPECT_EQ(c->externalVideo, nullptr);

    // A camera is selected first, so that the null camera after the first start shows that
    // external video replaced it.
    ASSERT_TRUE(QelAppCapturerSetCamera(
        c, Camera("cam", {{qeltest::FourCc("YUYV"), 640, 360, qeltest::kInterval30}}), nullptr,
        false));
    // The interval is in whole nanoseconds: 30 gives 33333333 and 1 gives 1000000000. Even at one
    // frame per second the divider stays 1, so no pushed frame is thinned out. The second pass
    // also shows that a stopped source can be started again.
    for (uint32_t rate : {30u, 1u})
    {
        ASSERT_TRUE(QelAppCapturerStartExternalVideo_(c, i420, 640, 360, rate)) << rate;
        EXPECT_EQ(c->camera, nullptr);
        QelVideoCapturerInfo* info = c->externalVideo;
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(Info(), info);
        EXPECT_EQ(c->videoState, 2);
        EXPECT_EQ(info->frameDivider, 1u) << rate;
        EXPECT_EQ(info->capability.minFrameInterval, 1000000000LL / rate);
        EXPECT_STREQ(QelLocalSourceGetName(&info->localSource), "Application-External-Video");
        EXPECT_EQ(Sources(), 1u);
        // A second start leaves the running source alone.
        EXPECT_TRUE(QelAppCapturerStartExternalVideo_(c, i420, 320, 180, 15));
        EXPECT_EQ(c->externalVideo, info);
        EXPECT_EQ(info->cropWidth, 640u);
        EXPECT_TRUE(QelAppCapturerStopExternalVideo_(c));
        EXPECT_EQ(c->videoState, 0);
        EXPECT_EQ(c->externalVideo, nullptr);
        EXPECT_EQ(Sources(), 0u);
        // 640 x 360 x 3 / 2 bytes is a complete I420 picture, so the refusal comes from the stop
        // and not from the buffer.
        EXPECT_FALSE(Push(c, "I420", Bytes(640 * 360 * 3 / 2), 640, 360));
    }
}

TEST_F(QelAppCapturerExternalTest, NeedsAParticipant)
{
    QelAppCapturer* c = Construct(27648000);
    EXPECT_FALSE(QelAppCapturerStartExternalVideo_(c, qeltest::FourCc("I420"), 64, 48, 30));
    EXPECT_EQ(c->videoState, 0);
    EXPECT_EQ(c->externalVideo, nullptr);
}

TEST_F(QelAppCapturerExternalTest, PushedFramesMatchFfmpegsYuv420p)
{
    constexpr int w = 64, h = 48;
    // 4:3 like the capturer's aspect ratio below, so the whole picture is kept and can be compared
    // pixel by pixel with ffmpeg's.
    struct
    {
        const char* format;
        const char* ffmpeg;
        int bytes;
        // Used only in rows with 4 bytes per pixel; the 0 in the other rows has no meaning.
        size_t alpha; // byte of a 4-byte pixel
    } const rows[] = {{"YUY2", "yuyv422", 2, 0}, {"UYVY", "uyvy422", 2, 0},
                      {"BGRA", "bgra", 4, 3},    {"RGBA", "rgba", 4, 3},
                      {"ARGB", "argb", 4, 0},    {"24BG", "bgr24", 3, 0}};
    QelAppCapturer* c = Construct(27648000, 4, 3, true);
    for (const auto& r : rows)
    {
        // Colour steps of 2 x 2 pixels, so that how the chroma is
        // subsampled does not matter.
        Bytes raw(size_t(w) * h * r.bytes);
        // x / 2 and y / 2 keep every 2 x 2 block uniform, and k gives each byte of a pixel its own
        // slope. Large sums wrap: x = 63, y = 47, k = 0 gives 40 + 93 + 230 = 363, stored as 107.
        // That does no harm, since the whole block wraps alike.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < r.bytes; ++k)
                    raw[(size_t(y) * w + x) * r.bytes + k] =
                        uint8_t(40 + (x / 2) * (k + 3) + (y / 2) * (5 - k) * 2);
        if (r.bytes == 4) // opaque
            for (size_t i = r.alpha; i < raw.size(); i += 4)
                raw[i] = 255;
        ASSERT_TRUE(QelAppCapturerStartExternalVideo_(c, qeltest::FourCc(r.format), w, h, 30));
        ASSERT_TRUE(Push(c, r.format, raw, w, h)) << r.format;
        const Bytes want = FfmpegYuv420p(raw, r.ffmpeg, w, h);
        // 64 x 48 x 3 / 2 = 4608 bytes. Checked with ASSERT because the comparisons below read
        // that far into the buffer.
        ASSERT_EQ(want.size(), size_t(w) * h * 3 / 2);
        // Points into the source record, so it has to be used before the stop at the end of the
        // row.
        const QelYuv420Image* image = &c->externalVideo->lastImage;
        EXPECT_LE(MaxDifference(QelYuv420ImageGetYConst(image), want.data(), w, h), 1) << r.format;
        // The reference holds its planes one after another: Y takes 3072 bytes, U starts there
        // with 32 x 24 = 768, and V follows at 3072 x 5 / 4 = 3840. A difference of 1 is allowed
        // for rounding.
        EXPECT_LE(MaxDifference(QelYuv420ImageGetUConst(image), want.data() + w * h, w / 2, h / 2),
                  1)
            << r.format;
        EXPECT_LE(MaxDifference(QelYuv420ImageGetVConst(image), want.data() + w * h * 5 / 4, w / 2,
                                h / 2),
                  1)
            << r.format;
        EXPECT_TRUE(QelAppCapturerStopExternalVideo_(c));
    }
}

// Formats the path cannot read are dropped with a log line; MJPEG only
// with the application's decoder.
TEST_F(QelAppCapturerExternalTest, UnreadableFormatsAreDropped)
{
    QelAppCapturer* c = Construct(27648000, 4, 3, true);
    // No decoder callback is registered in this test, so MJPG is as unreadable here as the other
    // two.
    for (const char* format : {"ABCD", "NV12", "MJPG"})
    {
        // Created inside the loop, so that each format's count starts from nothing.
        qeltest::LogCapture log("QelAppFramework", {QEL_LOG_LEVEL_INFO});
        const uint32_t code = qeltest::FourCc(format);
        ASSERT_TRUE(QelAppCapturerStartExternalVideo_(c, code, 64, 48, 30));
        // The running source takes the frame and then drops it, so the push still returns true.
        // The zero width below shows that no picture reached the record.
        EXPECT_TRUE(Push(c, format, Bytes(64 * 48 * 2, 0x80), 64, 48)) << format;
        EXPECT_EQ(QelYuv420ImageGetWidth(&c->externalVideo->lastImage), 0u) << format;
        char line[64];
        std::snprintf(line, sizeof line, "Unknown Video frame format = %x rejected", code);
        EXPECT_EQ(log.Count(line), 1u) << format;
        EXPECT_TRUE(QelAppCapturerStopExternalVideo_(c));
    }
}

// What the fake decoder was last given; the bytes are copied so that they can be checked after the
// push has returned.
struct MjpegCall
{
    std::vector<uint8_t> data;
    uint32_t width = 0, height = 0;
};
MjpegCall g_mjpeg;

// Fills the planes with constants (Y 50, U 100, V 150) as a decoder of the
// picture would.
bool FakeMjpegDecoder(const uint8_t* data, uint32_t size, uint8_t* planes[3], uint32_t pitches[3],
                      uint32_t width, uint32_t height, void*)
{
    g_mjpeg = {std::vector<uint8_t>(data, data + size), width, height};
    // One loop fills all three planes. The chroma planes have half the rows and half the width, so
    // they are written only while y is in the upper half of the range, and each plane is stepped
    // by its own pitch.
    for (uint32_t y = 0; y < height; ++y)
    {
        std::memset(planes[0] + size_t(y) * pitches[0], 50, width);
        if (y < height / 2)
        {
            std::memset(planes[1] + size_t(y) * pitches[1], 100, width / 2);
            std::memset(planes[2] + size_t(y) * pitches[2], 150, width / 2);
        }
    }
    return true;
}

TEST_F(QelAppCapturerExternalTest, MjpegIsDecodedByTheApplication)
{
    QelAppCapturer* c = Construct(27648000, 4, 3, true);
    QelAppCapturerRegisterMjpegCallback_(c, FakeMjpegDecoder);
    // The crop is limited to the frame's size.
    ASSERT_TRUE(QelAppCapturerStartExternalVideo_(c, qeltest::FourCc("MJPG"), 96, 48, 30));
    // Not a real picture: the fake decoder does not parse it, and the test only checks that the
    // bytes arrive unchanged.
    const Bytes jpeg = {0xff, 0xd8, 1, 2, 3, 0xff, 0xd9};
    ASSERT_TRUE(Push(c, "MJPG", jpeg, 64, 48));
    EXPECT_EQ(g_mjpeg.data, jpeg);
    EXPECT_EQ(g_mjpeg.width, 64u);
    EXPECT_EQ(g_mjpeg.height, 48u);
    const QelYuv420Image* image = &c->externalVideo->lastImage;
    ASSERT_EQ(QelYuv420ImageGetWidth(image), 64u);
    ASSERT_EQ(QelYuv420ImageGetHeight(image), 48u);
    const Bytes y(64 * 48, 50), u(32 * 24, 100), v(32 * 24, 150);
    EXPECT_EQ(MaxDifference(QelYuv420ImageGetYConst(image), y.data(), 64, 48), 0);
    EXPECT_EQ(MaxDifference(QelYuv420ImageGetUConst(image), u.data(), 32, 24), 0);
    EXPECT_EQ(MaxDifference(QelYuv420ImageGetVConst(image), v.data(), 32, 24), 0);
    // Downsampled 1:2 the decoded picture is resized.
    c->userDownsampling[1] = 2;
    ASSERT_TRUE(Push(c, "MJPG", jpeg, 64, 48));
    // The decoder is still asked for the full 64, and the reduction to 32 x 24 happens afterwards.
    // A flat colour survives scaling exactly, so the expected difference remains 0.
    EXPECT_EQ(g_mjpeg.width, 64u);
    ASSERT_EQ(QelYuv420ImageGetWidth(image), 32u);
    ASSERT_EQ(QelYuv420ImageGetHeight(image), 24u);
    EXPECT_EQ(MaxDifference(QelYuv420ImageGetYConst(image), y.data(), 32, 24), 0);
    EXPECT_EQ(MaxDifference(QelYuv420ImageGetVConst(image), v.data(), 16, 12), 0);
    EXPECT_TRUE(QelAppCapturerStopExternalVideo_(c));
}

// A flat picture, then a combed one (even rows 255, odd rows 0): the
// deinterlacer, when asked for, fills the moved lines in; otherwise the comb
// stays as pushed.
TEST_F(QelAppCapturerExternalTest, DeinterlacesPushedFramesWhenAsked)
{
    constexpr int w = 64, h = 48;
    // The comb starts as a copy of the flat picture, so the two differ in luma only.
    Bytes flat(w * h * 3 / 2, 128), comb = flat;
    for (int y = 0; y < h; ++y)
        std::memset(comb.data() + y * w, y % 2 == 0 ? 255 : 0, w);
    QelAppCapturer* c = Construct(27648000, 4, 3, true);
    for (bool deinterlace : {false, true})
    {
        // Set before the start in each pass; the stop at the end discards the record, so the
        // second pass begins without the first one's pictures.
        QelAppCapturerEnableDeinterlace_(c, deinterlace);
        ASSERT_TRUE(QelAppCapturerStartExternalVideo_(c, qeltest::FourCc("I420"), w, h, 30));
        // The flat picture has to come first: it is the earlier picture against which the combed
        // rows count as moved.
        ASSERT_TRUE(Push(c, "I420", flat, w, h));
        ASSERT_TRUE(Push(c, "I420", comb, w, h));
        // Compared with the comb as pushed, so 0 means untouched. With deinterlacing at least one
        // pixel must move by more than 100, for example a row of 0 filled in from its neighbours
        // at 255.
        const int difference =
            MaxDifference(QelYuv420ImageGetYConst(&c->externalVideo->lastImage), comb.data(), w, h);
        if (deinterlace)
            EXPECT_GT(difference, 100);
        else
            EXPECT_EQ(difference, 0);
        EXPECT_TRUE(QelAppCapturerStopExternalVideo_(c));
    }
}

// A stop while another thread pushes: each push keeps the record it took
// until its frame is done (the sanitizer watches the record).
TEST_F(QelAppCapturerExternalTest, PushRacingAStopKeepsItsRecord)
{
    QelAppCapturer* c = Construct(27648000, 4, 3, true);
    const Bytes frame(64 * 48 * 2, 0x80);
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::thread pusher(
        [&]
        {
            // Pushes that fall between a stop and the next start return false, which is expected;
            // only those taken are counted.
            while (!done.load())
                taken += Push(c, "YUY2", frame, 64, 48) ? 1 : 0;
        });
    for (int i = 0; i < 40; ++i)
    {
        ASSERT_TRUE(QelAppCapturerStartExternalVideo_(c, qeltest::FourCc("YUY2"), 64, 48, 30));
        // Gives the pusher time to get frames in, so that the stop is likely to land in the middle
        // of a push.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(QelAppCapturerStopExternalVideo_(c));
    }
    // Has to be set before the join, or the pusher's loop would never end.
    done = true;
    pusher.join();
    // Without a single taken push the stops would have raced nothing.
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(c->externalVideo, nullptr);
}

// One 20 ms packet of 16 kHz mono audio pushed; whether it was taken.
bool PushAudio(QelAppCapturer* c, int16_t level)
{
    QelPcmFrame pcm;
    QelPcmFrameConstruct(&pcm, 16, 16000, 1, QelMallocAllocatorGet());
    // 16000 samples per second x 0.020 s = 320, the packet length the sources are started with.
    const std::vector<int16_t> samples(320, level);
    QelPcmFrameSetSamples(&pcm, uint32_t(samples.size()), samples.data());
    const bool taken = QelAppCapturerSendExternalAudio_(c, &pcm);
    QelPcmFrameDestruct(&pcm);
    return taken;
}

TEST_F(QelAppCapturerExternalTest, ExternalAudioNeedsAParticipant)
{
    QelAppCapturer* c = Construct(27648000);
    EXPECT_FALSE(QelAppCapturerStartExternalAudio_(c, 16000, 16, 20));
    EXPECT_EQ(c->audioState.load(), 0);
    EXPECT_EQ(c->externalAudio, nullptr);
    EXPECT_FALSE(PushAudio(c, 100));
}

TEST_F(QelAppCapturerExternalTest, ExternalAudioRunsWithTheEchoSuppressorOff)
{
    QelAppCapturer* c = Construct(27648000, 16, 9, true);
    ASSERT_NE(c->echoSuppressor, nullptr);
    // Switched on first, so that finding it off afterwards shows that the start did it.
    QelAudioAesSetAesOn(c->echoSuppressor);
    ASSERT_TRUE(QelAppCapturerStartExternalAudio_(c, 16000, 16, 20));
    EXPECT_FALSE(QelAudioAesIsAesOn(c->echoSuppressor));
    QelAppCapturerAudioSource* record = c->externalAudio;
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(QelLocalSourceGetName(&record->localSource), "Application-External-Audio");
    EXPECT_EQ(c->audioState.load(), 2);
    EXPECT_EQ(Sources(), 1u);
    EXPECT_TRUE(QelAppCapturerStartExternalAudio_(c, 48000, 16, 10)); // still the first
    EXPECT_EQ(c->externalAudio, record);
    EXPECT_EQ(record->sampleRate, 16000u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(PushAudio(c, int16_t(1000 * i)));
    // Each packet moves the time on by its 20 ms, counted in nanoseconds: three make 60000000.
    EXPECT_EQ(c->externalAudioTime, 3 * 20000000);
    EXPECT_TRUE(QelAppCapturerStopExternalAudio_(c));
    EXPECT_EQ(c->audioState.load(), 0);
    EXPECT_EQ(c->externalAudio, nullptr);
    EXPECT_EQ(Sources(), 0u);
    EXPECT_FALSE(PushAudio(c, 100));
}

// Audio pushes racing stops: a stop waits for the push under way before
// freeing the record and the chain (the sanitizer watches both).
TEST_F(QelAppCapturerExternalTest, AudioPushRacingAStopFinishesFirst)
{
    QelAppCapturer* c = Construct(27648000, 16, 9, true);
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::thread pusher(
        [&]
        {
            // Runs through all the starts and stops below; pushes made while no source is running
            // return false and are not counted.
            while (!done.load())
                taken += PushAudio(c, 500) ? 1 : 0;
        });
    for (int i = 0; i < 20; ++i)
    {
        ASSERT_TRUE(QelAppCapturerStartExternalAudio_(c, 16000, 16, 20));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(QelAppCapturerStopExternalAudio_(c));
    }
    done = true;
    pusher.join();
    EXPECT_GT(taken.load(), 0);
}

} // namespace
