// Remote participants are heard, end to end on loopback inside a network
// namespace of the test's own. Two test endpoint processes and the loopback
// router in this one: A's virtual microphone plays a sox-made 1 kHz tone
// through its capturer into its media session; the router relays A's RTP to
// B; B's renderer plays it through an audio player on B's virtual speaker,
// which B writes to a file. A Goertzel filter measures the tone in what the
// speaker played, and the played signal has no gap.
#include "QelAppReceiveEndToEndTestSupport.h"

namespace
{

// Both endpoints as their own processes (the test endpoint program), the
// router in this one. B joins first and records its speaker; A joins and
// plays the tone.
TEST(AppReceiveTwoProcessTest, BHearsTheToneA)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const std::string dir = qeltest::ReceiveFolder("receive2");
    qeltest::Run("sox -n -r 32000 -c 1 -b 16 " + dir + "/tone.wav synth 4 sine 1000 vol 0.25");
    std::string events;
    qeltest::RunThroughRouter(
        dir,
        "--name B --port 5075 --seconds 10 --speaker " + dir + "/b.raw --log " + dir + "/b.log",
        "--name A --port 5074 --seconds 2.5 --mic " + dir + "/tone.wav --log " + dir + "/a.log",
        &events);
    SCOPED_TRACE(events);
    qeltest::ExpectHeard(qeltest::ReadSamples(dir + "/b.raw"));
    if (!HasFailure())
        qeltest::Run("rm -rf " + dir);
}

} // namespace
