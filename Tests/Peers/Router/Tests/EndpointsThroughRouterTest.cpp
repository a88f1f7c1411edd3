// Three test endpoint programs through the relaying router, in a private
// network namespace. B plays a quiet 600 Hz tone and joins, most likely,
// before A, who plays a loud 1 kHz tone; C listens. A and B number their sources alike,
// so only the router's renumbering lets C hear both; and the router puts
// A, the louder, first in C's selection.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "Platform/Network/QelNetworkTesting.h"
#include "RouterPeer.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/AppFramework/Tests/QelAppReceiveEndToEndTestSupport.h"
#include "SDK/Qel/AppFramework/Tests/QelAppParticipantTestSupport.h"
#include "SDK/Qel/AppFramework/Tests/QelToneTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelSocketEngineTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportReceiverTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

constexpr uint32_t kRate = 32000; // the endpoints' microphone and speaker
const char kRouterUri[] = "ravu:router@127.0.0.1:5070;transport=TCP";

TEST(EndpointsThroughRouterTest, LouderFirstAndSameSourceIdsHeardApart)
{
    // Three sanitized programs take 15 s and more: a long run.
    if (!std::getenv("QEL_FULL_TESTS") || !qeltest::InNetworkNamespace())
        return;
    const std::string dir =
        std::string(QEL_TEST_BINARY_DIR) + "/router-members-" + std::to_string(getpid());
    qeltest::Run("mkdir -p " + dir);
    // Amplitudes 16384 and 3277: -6 and -20 dB of full scale.
    qeltest::Run("sox -n -r 32000 -c 1 -b 16 " + dir + "/loud.wav synth 6 sine 1000 vol 0.5");
    qeltest::Run("sox -n -r 32000 -c 1 -b 16 " + dir + "/quiet.wav synth 10 sine 600 vol 0.1");
    QelNetworkUseVirtualBackEndForTesting(true);
    ASSERT_TRUE(QelAppFrameworkInitialize());
    qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
    RouterPeer* router = RouterPeerCreate(kRouterUri, "127.0.0.1:5070");
    ASSERT_NE(router, nullptr);
    RouterPeerRelayMedia(router);
    // The programs take seconds to start under the sanitizers, and several
    // more under load: they start together, A a second after the others, so
    // that B most likely joins before it, and stay long enough to overlap
    // whatever the order they join in.
    auto start = [&](const std::string& name, double delay, const std::string& args)
    {
        return qeltest::Spawn({"sh", "-c",
                               "sleep " + std::to_string(delay) + "; exec " +
                                   QEL_APP_TEST_ENDPOINT + " --router '" + kRouterUri +
                                   "' --name " + name + " " + args + " >" + dir + "/" + name +
                                   ".txt 2>&1"});
    };
    const pid_t c = start("C", 0, "--port 5076 --seconds 14 --speaker " + dir + "/c.raw");
    const pid_t b = start("B", 0, "--port 5075 --seconds 10 --mic " + dir + "/quiet.wav");
    const pid_t a = start("A", 1, "--port 5074 --seconds 6 --mic " + dir + "/loud.wav");
    const std::string uriA = qeltest::LoopbackParticipantUri(5074);
    const std::string uriB = qeltest::LoopbackParticipantUri(5075);
    const std::string uriC = qeltest::LoopbackParticipantUri(5076);
    ASSERT_TRUE(qeltest::WaitFor([&] { return RouterPeerMembers(router).size() == 3; },
                                 std::chrono::milliseconds(20000)))
        << RouterPeerEvents(router);
    const bool bJoinedFirst = RouterPeerMembers(router)[1] == uriB;
    ::testing::Test::RecordProperty("quiet_member_joined_first", bJoinedFirst ? "yes" : "no");
    // A is louder and comes first in C's selection, and stays ahead while
    // both speak.
    EXPECT_TRUE(qeltest::WaitFor(
        [&] {
            return RouterPeerSelection(router, uriC.c_str()) ==
                   std::vector<std::string>{uriA, uriB};
        },
        std::chrono::milliseconds(5000)))
        << RouterPeerEvents(router);
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ(RouterPeerSelection(router, uriC.c_str()),
                  (std::vector<std::string>{uriA, uriB}));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int status = 0;
    for (pid_t pid : {a, b, c})
    {
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << qeltest::Shell("cat " + dir + "/*.txt");
    }
    const std::string events = RouterPeerEvents(router);
    RouterPeerDestroy(router);
    QelAppFrameworkUninitialize();
    QelNetworkUseVirtualBackEndForTesting(false);
    SCOPED_TRACE(events);
    EXPECT_NE(events.find("loudest " + uriA + " " + uriB + " " + uriC), std::string::npos);

    // C played each tone, within 2 dB of its level at the microphone. Not
    // both at once: while A's tone plays at B, B's echo suppressor quiets
    // B's microphone. Had the router relayed both sources under the id 1
    // they share, C would play neither.
    const std::vector<int16_t> played = qeltest::ReadSamples(dir + "/c.raw");
    for (const auto& [frequency, amplitude] : {std::pair{1000.0, 16384.0}, {600.0, 3277.0}})
    {
        double best = 0;
        for (size_t at = 0; at + kRate / 10 <= played.size(); at += kRate / 20)
            best =
                std::max(best, qeltest::AmplitudeAt(played, at, at + kRate / 10, frequency, kRate));
        const double level = 20 * std::log10(best / amplitude);
        ::testing::Test::RecordProperty("level_db_" + std::to_string(int(frequency)),
                                        std::to_string(level));
        EXPECT_LE(std::fabs(level), 2.0) << frequency << " Hz";
    }
    if (!HasFailure())
        qeltest::Run("rm -rf " + dir);
}

} // namespace
