// Several sessions protecting and unprotecting on several threads at once:
// the sessions share libsrtp's kernel, the adapters' counts and the
// statistics (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SrtpPlugInTesting.h"
#include "SrtpTestSupport.h"

namespace
{
// Gives each thread its own session and SSRC under one shared key, round-trips RTP and some RTCP
// packets, and counts mismatches in an atomic. The statistics are compared with exact totals after
// the join, so a lost update shows as a wrong sum.
class SrtpThreadTest : public SrtpTest
{
};

TEST_F(SrtpThreadTest, SessionsOnSeveralThreads)
{
    constexpr int kThreads = 4;
    constexpr int kPackets = 300;
    const Bytes key = Unhex("e1f97a0d3e018be0d64fa32c06de41390ec675ad498afeebb6960b3aabe6");
    // The 30 octets split into a 16-octet key and a 14-octet salt.
    SrtpKeys keys(key, 16);
    std::vector<QelRtpCryptoSession*> sessions;
    for (int i = 0; i < kThreads; ++i)
    {
        sessions.push_back(NewSession());
        // A failure returns before any thread exists; destroying a joinable std::thread would
        // terminate the program.
        ASSERT_TRUE(SetBoth(sessions.back(), kAesCm128Sha80, keys));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while earlier threads run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int n = 0; n < kPackets; ++n)
                {
                    const Bytes plain = MakeRtp(uint16_t(n), 0x1000u + t, 50 + n % 100, uint8_t(t));
                    const Bytes rtcp = MakeRtcp(0x1000u + t);
                    if (Unprotect(sessions[t], Protect(sessions[t], plain)) != plain ||
                        (n % 10 == 0 &&
                         Unprotect(sessions[t], Protect(sessions[t], rtcp, true), true) != rtcp))
                        ++failures;
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
    uint64_t counters[8];
    SrtpStatsGetCountersForTesting(counters);
    EXPECT_EQ(uint64_t(kThreads * kPackets), counters[0]);
    // n = 0, 10, ... 290 gives 30 RTCP packets a thread, 120 over four.
    EXPECT_EQ(uint64_t(kThreads * kPackets / 10), counters[2]);
    EXPECT_EQ(counters[0], counters[4]);
    EXPECT_EQ(counters[2], counters[6]);
}
} // namespace
