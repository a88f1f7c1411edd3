// An "OPUS" local source end to end: frames of a 1 kHz tone through the
// media session, the client sender and the plug-in onto UDP on 127.0.0.1,
// received and decoded by GStreamer (rtpopusdepay ! opusdec), in a network
// namespace of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "QelOpusEncoderPlugIn.h"
#include "QelOpusPlugIn.h"
#include "SDK/Qel/Client/Tests/QelClientSessionTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

constexpr uint16_t kPort = 41100;
constexpr uint32_t kSource = 0x2222;
constexpr uint32_t kRate = 48000;
constexpr double kAmplitude = 8000;

double Rms(const std::vector<int16_t>& s, size_t begin, size_t end)
{
    double sum = 0;
    for (size_t i = begin; i < end; ++i)
        sum += static_cast<double>(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(end - begin));
}

// Share of the signal's power at the frequency (Goertzel over the span).
double ShareAt(const std::vector<int16_t>& s, size_t begin, size_t end, double frequency)
{
    const double w = 2 * M_PI * frequency / kRate;
    double q1 = 0, q2 = 0, total = 0;
    for (size_t i = begin; i < end; ++i)
    {
        const double q0 = 2 * std::cos(w) * q1 - q2 + s[i];
        q2 = q1;
        q1 = q0;
        total += static_cast<double>(s[i]) * s[i];
    }
    const double power = q1 * q1 + q2 * q2 - 2 * std::cos(w) * q1 * q2;
    return 2 * power / (static_cast<double>(end - begin) * total);
}

TEST(OpusLoopbackTest, ToneDecodedByGStreamer)
{
    if (!qeltest::InNetworkNamespace())
        return;
    if (access("/usr/bin/gst-launch-1.0", X_OK) != 0)
        GTEST_SKIP() << "gst-launch-1.0 is not installed";
    ASSERT_TRUE(QelOpusPlugInInitialize());
    const std::string raw = "/tmp/qel-opus-" + std::to_string(getpid()) + ".raw";
    std::thread gst(
        [&]
        {
            qeltest::Shell(
                "timeout -s INT 30 gst-launch-1.0 -e -q udpsrc port=" + std::to_string(kPort) +
                " caps='application/x-rtp,media=(string)audio,clock-rate=(int)48000,"
                "encoding-name=(string)OPUS,payload=(int)111' ! rtpopusdepay ! "
                "opusdec ! audioconvert ! audioresample ! "
                "audio/x-raw,format=S16LE,rate=48000,channels=1 ! filesink buffer-mode=unbuffered "
                "location=" +
                raw + " >/dev/null 2>&1");
        });
    EXPECT_TRUE(qeltest::WaitFor(
        []
        {
            return qeltest::Shell("ss -Hlun 'sport = :" + std::to_string(kPort) + "'").find(':') !=
                   std::string::npos;
        },
        std::chrono::milliseconds(10000)));
    {
        clienttest::LoopbackSession net;
        net.RegisterEncoder("OPUS", QelOpusEncoderPlugInGetPlugIn());
        const clienttest::Format opus = {111, "OPUS", kRate, 1};
        ASSERT_NE(nullptr, net.Connect(QEL_SOURCETYPE_AUDIO, {opus}, kPort));
        ASSERT_NE(nullptr, net.Register(QEL_SOURCETYPE_AUDIO, kSource));
        ASSERT_TRUE(net.Select(kSource, opus));
        QelClientMediaSessionEnableEncoder(&net.session, kSource, nullptr, nullptr);
        EXPECT_TRUE(net.SendTone(kSource, kRate, 50, kAmplitude, -20).empty());
    }
    // End the pipeline once the decoded tone is in the file, not after a fixed
    // time: under load GStreamer can lag behind the sender, and the end of
    // stream drops whatever udpsrc has not read yet. The file is unbuffered,
    // so its size is what has been decoded; stop once it holds the whole tone
    // or has stopped growing.
    {
        struct stat st = {};
        off_t last = -1;
        auto stableSince = std::chrono::steady_clock::now();
        const auto deadline = stableSince + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline)
        {
            const off_t size = stat(raw.c_str(), &st) == 0 ? st.st_size : 0;
            if (size >= static_cast<off_t>(kRate * 2 * 95 / 100))
                break;
            const auto now = std::chrono::steady_clock::now();
            if (size != last)
            {
                last = size;
                stableSince = now;
            }
            else if (size > 0 && now - stableSince > std::chrono::seconds(3))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // One interrupt, to gst-launch alone: `timeout` passes on any it gets, and
    // a second interrupt ends gst-launch before the end of stream is written.
    // The anchor also keeps the pattern from matching the shell that runs
    // pkill.
    qeltest::Shell("pkill -INT -f '^gst-launch-1.0 .*location=" + raw + "'");
    gst.join();
    QelOpusPlugInUninitialize();

    std::ifstream file(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    unlink(raw.c_str());
    std::vector<int16_t> decoded(bytes.size() / 2);
    std::copy_n(bytes.data(), decoded.size() * 2, reinterpret_cast<char*>(decoded.data()));
    ASSERT_GE(decoded.size(), static_cast<size_t>(kRate * 0.8)) << "GStreamer decoded too little";
    // The steady part: after the codec's start, before the end.
    const size_t begin = kRate / 5, end = decoded.size() - kRate / 10;
    const double level = 20 * std::log10(Rms(decoded, begin, end) / (kAmplitude / std::sqrt(2.0)));
    RecordProperty("level_db", std::to_string(level));
    EXPECT_LE(std::fabs(level), 1.0);
    EXPECT_GT(ShareAt(decoded, begin, end, 1000), 0.9);
}

} // namespace
