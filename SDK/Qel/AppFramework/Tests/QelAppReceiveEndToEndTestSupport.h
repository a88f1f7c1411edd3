#pragma once
// Remote participants heard end to end: two test endpoint processes and the
// loopback router in the test's process, on loopback inside a network
// namespace of the test's own. B joins first and listens; A joins and sends
// a 1 kHz tone at -12 dB full scale, which the router relays to B, whose
// renderer plays it on its speaker. What B's speaker played is checked for
// the tone and for gaps.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Network/QelNetworkTesting.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/AppFramework/Tests/QelToneTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "Tests/Peers/Router/RouterPeer.h"

namespace qeltest
{

constexpr uint32_t kReceiveRate = 32000; // the endpoints' speaker
constexpr char kReceiveRouterUri[] = "ravu:router@127.0.0.1:5070;transport=TCP";

// A folder of the test's own for the endpoints' files.
inline std::string ReceiveFolder(const std::string& name)
{
    const std::string dir =
        std::string(QEL_TEST_BINARY_DIR) + "/" + name + "-" + std::to_string(getpid());
    Run("mkdir -p " + dir);
    return dir;
}

// The longest run of near-silence, in samples.
inline size_t LongestSilence(const std::vector<int16_t>& s, size_t begin, size_t end)
{
    size_t longest = 0, run = 0;
    for (size_t i = begin; i < end; ++i)
    {
        run = std::abs(int(s[i])) < 64 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// 16-bit samples of a raw file.
inline std::vector<int16_t> ReadSamples(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// B heard the tone: from 0.1 s after it reached B's speaker at half its
// level or more (A's noise attenuator opens on a sound that follows
// silence only once it has heard 0.4 s of it) to 0.7 s
// (before A's noise attenuator may take a steady tone for noise, which it
// waits a second to do) within 2 dB of what A's microphone took in, and for
// 1.5 s from its onset (A sends for longer) nothing missing for more than
// 100 ms.
inline void ExpectHeard(const std::vector<int16_t>& played)
{
    size_t onset = 0;
    while (onset < played.size() && std::abs(int(played[onset])) < 4096)
        ++onset;
    ASSERT_LT(onset + kReceiveRate, played.size()) << "the tone never reached B";
    ::testing::Test::RecordProperty("onset_ms", std::to_string(onset * 1000 / kReceiveRate));
    // The median over 50 ms blocks (whole periods): a jitter buffer that
    // moves the stream by a fraction of a period shifts the tone's phase,
    // not its level.
    std::vector<double> blocks;
    for (size_t at = onset + kReceiveRate / 10; at < onset + kReceiveRate * 7 / 10;
         at += kReceiveRate / 20)
        blocks.push_back(AmplitudeAt(played, at, at + kReceiveRate / 20, 1000, kReceiveRate));
    std::nth_element(blocks.begin(), blocks.begin() + blocks.size() / 2, blocks.end());
    const double amplitude = blocks[blocks.size() / 2];
    const double level = 20 * std::log10(amplitude / 8192.0);
    ::testing::Test::RecordProperty("tone_level_db", std::to_string(level));
    EXPECT_LE(std::fabs(level), 2.0) << amplitude;
    EXPECT_LE(LongestSilence(played, onset, std::min(played.size(), onset + kReceiveRate * 3 / 2)),
              size_t(kReceiveRate) / 10);
}

// Runs B (the endpoint program with bArgs) until it has joined, then A
// (aArgs), and waits for both to end well. With `bothJoined` (which starts
// A's sound) A starts at once and the call comes once both have joined:
// neither has to outlast the other's start, however long that takes.
// The router relays in this process; its events go to *events. Each
// endpoint's output is NAME.txt in the folder.
inline void RunThroughRouter(const std::string& dir, const std::string& bArgs,
                             const std::string& aArgs, std::string* events,
                             const std::function<void()>& bothJoined = {})
{
    const std::string endpoint = std::string(QEL_TEST_BINARY_DIR) + "/qel_app_test_endpoint";
    QelNetworkUseVirtualBackEndForTesting(true);
    ASSERT_TRUE(QelAppFrameworkInitialize());
    Script({Entry("lo0", ""), Entry("lo0", "127.0.0.1")});
    RouterPeer* router = RouterPeerCreate(kReceiveRouterUri, "127.0.0.1:5070");
    ASSERT_NE(router, nullptr);
    RouterPeerRelayMedia(router);
    auto start = [&](const std::string& name, const std::string& args)
    {
        return Spawn({"sh", "-c",
                      "exec " + endpoint + " --router '" + kReceiveRouterUri + "' " + args + " >" +
                          dir + "/" + name + ".txt 2>&1"});
    };
    auto said = [&](const std::string& name)
    {
        return Shell("cat " + dir + "/" + name + ".txt 2>/dev/null").find("connected") !=
               std::string::npos;
    };
    const pid_t b = start("b", bArgs);
    if (!bothJoined)
    {
        EXPECT_TRUE(WaitFor([&] { return said("b"); }, std::chrono::milliseconds(20000)))
            << Shell("cat " + dir + "/b.txt");
    }
    const pid_t a = start("a", aArgs);
    if (bothJoined)
    {
        EXPECT_TRUE(
            WaitFor([&] { return said("a") && said("b"); }, std::chrono::milliseconds(30000)))
            << Shell("cat " + dir + "/a.txt " + dir + "/b.txt");
        bothJoined();
    }
    int status = 0;
    for (pid_t pid : {a, b})
    {
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << Shell("cat " + dir + "/a.txt " + dir + "/b.txt");
    }
    *events = RouterPeerEvents(router);
    RouterPeerDestroy(router);
    QelAppFrameworkUninitialize();
    QelNetworkUseVirtualBackEndForTesting(false);
}

} // namespace qeltest
