// A "PCMU" local source end to end: frames of a 1 kHz tone through the
// media session, the client sender and the plug-in onto UDP on 127.0.0.1,
// where ffmpeg decodes the stream from an SDP description and tshark
// dissects the packets (in a network namespace of the test's own).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QelG711EncoderPlugIn.h"
#include "SDK/Qel/Client/Tests/QelClientSessionTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

constexpr uint16_t kPort = 41000;
constexpr uint32_t kSource = 0x1111;

bool PortBound(uint16_t port)
{
    return qeltest::Shell("ss -Hlun 'sport = :" + std::to_string(port) + "'").find(':') !=
           std::string::npos;
}

// SNR in dB of the decoded samples against the reference at the lag that
// fits best (ffmpeg may drop or add a few samples at the start).
double BestSnr(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded)
{
    double best = -100;
    const size_t length = 4000; // half a second, after the start
    for (int lag = -400; lag <= 400; ++lag)
    {
        double signal = 0, noise = 0;
        for (size_t i = 800; i < 800 + length; ++i)
        {
            const long j = static_cast<long>(i) + lag;
            if (j < 0 || static_cast<size_t>(j) >= decoded.size() || i >= reference.size())
                return best;
            const double d = decoded[static_cast<size_t>(j)] - reference[i];
            signal += static_cast<double>(reference[i]) * reference[i];
            noise += d * d;
        }
        best = std::max(best, 10 * std::log10(signal / (noise + 1)));
    }
    return best;
}

TEST(G711LoopbackTest, ToneDecodedByFfmpegAndDissectedByTshark)
{
    if (!qeltest::InNetworkNamespace())
        return;
    if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "ffmpeg or tshark is not installed";
    const std::string base = "/tmp/qel-pcmu-" + std::to_string(getpid());
    std::ofstream(base + ".sdp") << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\n"
                                    "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio "
                                 << kPort << " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    std::thread tshark(
        [&]
        {
            // dumpcap rather than tshark: it starts at once, without loading
            // dissectors, so the capture is open before the tone is sent.
            qeltest::Shell("timeout 60 dumpcap -q -i lo -a duration:3 -f 'udp and dst port " +
                           std::to_string(kPort) + "' -w " + base + ".pcap 2>/dev/null");
        });
    std::thread ffmpeg(
        [&]
        {
            qeltest::Shell("timeout 20 ffmpeg -nostdin -loglevel error -protocol_whitelist "
                           "file,udp,rtp -i " +
                           base + ".sdp -t 0.8 -f s16le -ac 1 -ar 8000 -y " + base + ".raw");
        });
    EXPECT_TRUE(
        qeltest::WaitFor([] { return PortBound(kPort); }, std::chrono::milliseconds(10000)));
    // The file gets its header once the interface is open.
    EXPECT_TRUE(qeltest::WaitFor(
        [&] { return std::ifstream(base + ".pcap").peek() != std::ifstream::traits_type::eof(); },
        std::chrono::milliseconds(60000)));

    std::vector<int16_t> sent;
    {
        clienttest::LoopbackSession net;
        net.RegisterEncoder("PCMU", QelG711EncoderPlugInGetPlugIn());
        const clienttest::Format pcmu = {0, "PCMU", 8000, 1};
        ASSERT_NE(nullptr, net.Connect(QEL_SOURCETYPE_AUDIO, {pcmu}, kPort));
        ASSERT_NE(nullptr, net.Register(QEL_SOURCETYPE_AUDIO, kSource));
        ASSERT_TRUE(net.Select(kSource, pcmu));
        QelClientMediaSessionEnableEncoder(&net.session, kSource, nullptr, nullptr);
        // 1.2 s of a tone at -12 dBFS, its level said to be -37 dB with speech.
        EXPECT_TRUE(net.SendTone(kSource, 8000, 60, 8000, -37, &sent).empty());
    }
    ffmpeg.join();
    tshark.join();

    std::ifstream raw(base + ".raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(raw)),
                            std::istreambuf_iterator<char>());
    std::vector<int16_t> decoded(bytes.size() / 2);
    std::copy_n(bytes.data(), decoded.size() * 2, reinterpret_cast<char*>(decoded.data()));
    ASSERT_GE(decoded.size(), 6000u) << "ffmpeg decoded too little";
    const double snr = BestSnr(sent, decoded);
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_GE(snr, 35.0);

    // Every packet: timestamps 160 apart, the energy element 0xA5 (-37 dB,
    // speech) under ID 8 besides the session's own elements.
    std::istringstream lines(
        qeltest::Shell("tshark -n -r " + base + ".pcap -d udp.port==" + std::to_string(kPort) +
                       ",rtp -T fields -E separator=';' -e rtp.timestamp -e rtp.ext.rfc5285.id "
                       "-e rtp.ext.rfc5285.data 2>/dev/null"));
    std::vector<uint32_t> timestamps;
    size_t withEnergy = 0;
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream fields(line);
        std::string timestamp, ids, data;
        std::getline(fields, timestamp, ';');
        std::getline(fields, ids, ';');
        std::getline(fields, data, ';');
        if (timestamp.empty())
            continue;
        timestamps.push_back(static_cast<uint32_t>(std::stoul(timestamp)));
        withEnergy += ids.rfind("8,", 0) == 0 && data.rfind("a5,", 0) == 0;
    }
    ASSERT_GE(timestamps.size(), 50u);
    for (size_t i = 1; i < timestamps.size(); ++i)
        EXPECT_EQ(160u, timestamps[i] - timestamps[i - 1]) << i;
    EXPECT_EQ(timestamps.size(), withEnergy);
    for (const char* suffix : {".sdp", ".raw", ".pcap"})
        unlink((base + suffix).c_str());
}

} // namespace
