// Remote participants are heard, end to end on loopback inside a network
// namespace of the test's own. Two test endpoint processes and the loopback
// router in this one: A's virtual microphone plays a sox-made 1 kHz tone
// through its capturer into its media session; the router relays A's RTP to
// B; B's renderer plays it through an audio player on B's virtual speaker,
// which B writes to a file. A Goertzel filter measures the tone in what the
// speaker played, and the played signal has no gap.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Network/QelNetworkTesting.h"
#include "QelAppFramework.h"
#include "QelToneTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/Router/RouterPeer.h"

namespace
{

constexpr uint32_t kRate = 32000; // the endpoints' speaker
const char kRouterUri[] = "ravu:router@127.0.0.1:5070;transport=TCP";

// The longest run of near-silence, in samples.
size_t LongestSilence(const std::vector<int16_t>& s, size_t begin, size_t end)
{
    size_t longest = 0, run = 0;
    for (size_t i = begin; i < end; ++i)
    {
        run = std::abs(int(s[i])) < 64 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// B heard the tone: from 0.1 s after it reached B's speaker to 0.7 s
// (before A's noise attenuator may take a steady tone for noise, which it
// waits a second to do) within 2 dB of what A's microphone played, and for
// 1.5 s from its onset (A sends for longer) nothing missing for more than
// 100 ms.
void ExpectHeard(const std::vector<int16_t>& played)
{
    size_t onset = 0;
    while (onset < played.size() && std::abs(int(played[onset])) < 1000)
        ++onset;
    ASSERT_LT(onset + kRate, played.size()) << "the tone never reached B";
    ::testing::Test::RecordProperty("onset_ms", std::to_string(onset * 1000 / kRate));
    const double amplitude =
        qeltest::AmplitudeAt(played, onset + kRate / 10, onset + kRate * 7 / 10, 1000, kRate);
    const double level = 20 * std::log10(amplitude / 8192.0);
    ::testing::Test::RecordProperty("tone_level_db", std::to_string(level));
    EXPECT_LE(std::fabs(level), 2.0) << amplitude;
    EXPECT_LE(LongestSilence(played, onset, std::min(played.size(), onset + kRate * 3 / 2)),
              size_t(kRate) / 10);
}

// Both endpoints as their own processes (the test endpoint program), the
// router in this one. B joins first and records its speaker; A joins and
// plays the tone.
TEST(AppReceiveTwoProcessTest, BHearsTheToneA)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const std::string dir =
        std::string(QEL_TEST_BINARY_DIR) + "/receive2-" + std::to_string(getpid());
    const std::string endpoint = std::string(QEL_TEST_BINARY_DIR) + "/qel_app_test_endpoint";
    qeltest::Run("mkdir -p " + dir);
    qeltest::Run("sox -n -r 32000 -c 1 -b 16 " + dir + "/tone.wav synth 4 sine 1000 vol 0.25");
    QelNetworkUseVirtualBackEndForTesting(true);
    ASSERT_TRUE(QelAppFrameworkInitialize());
    qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
    RouterPeer* router = RouterPeerCreate(kRouterUri, "127.0.0.1:5070");
    ASSERT_NE(router, nullptr);
    RouterPeerRelayMedia(router);
    auto start = [&](const std::string& name, const std::string& args)
    {
        return qeltest::Spawn({"sh", "-c",
                               "exec " + endpoint + " --router '" + kRouterUri + "' " + args +
                                   " >" + dir + "/" + name + ".txt 2>&1"});
    };
    auto said = [&](const std::string& name, const std::string& word)
    { return qeltest::Shell("cat " + dir + "/" + name + ".txt").find(word) != std::string::npos; };
    const pid_t b = start("b", "--name B --port 5075 --seconds 10 --speaker " + dir +
                                   "/b.raw --log " + dir + "/b.log");
    ASSERT_TRUE(
        qeltest::WaitFor([&] { return said("b", "connected"); }, std::chrono::milliseconds(20000)))
        << qeltest::Shell("cat " + dir + "/b.txt");
    const pid_t a = start("a", "--name A --port 5074 --seconds 2.5 --mic " + dir +
                                   "/tone.wav --log " + dir + "/a.log");
    int status = 0;
    for (pid_t pid : {a, b})
    {
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << qeltest::Shell("cat " + dir + "/a.txt " + dir + "/b.txt");
    }
    const std::string events = RouterPeerEvents(router);
    RouterPeerDestroy(router);
    QelAppFrameworkUninitialize();
    QelNetworkUseVirtualBackEndForTesting(false);
    SCOPED_TRACE(events);

    std::ifstream file(dir + "/b.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::vector<int16_t> played(bytes.size() / 2);
    std::memcpy(played.data(), bytes.data(), played.size() * 2);
    ExpectHeard(played);
    if (!HasFailure())
        qeltest::Run("rm -rf " + dir);
}

} // namespace
