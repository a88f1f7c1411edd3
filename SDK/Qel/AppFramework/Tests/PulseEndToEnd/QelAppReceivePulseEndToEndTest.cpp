// Remote participants are heard end to end on the sound devices of a
// private PulseAudio server: the two test endpoints of the received-media
// end to end, on the Linux sound layer in real time. paplay plays the tone
// into a null sink whose monitor, as a source of its own, is A's
// microphone; B's speaker is another null sink, whose monitor parec records.
#include <signal.h>

#include "Platform/Audio/QelAudioTesting.h"
#include "Platform/Audio/Tests/QelPulseTestServer.h"
#include "QelAppReceiveEndToEndTestSupport.h"

namespace
{

TEST(AppReceivePulseTest, BHearsTheToneAOnNullDevices)
{
    if (!qeltest::InNetworkNamespace())
        return;
    QelPulseTestServer server;
    ASSERT_TRUE(server.Start({
        "module-null-sink sink_name=air rate=32000 channels=1",
        "module-remap-source master=air.monitor source_name=a_mic rate=32000 channels=1 "
        "source_properties=device.description=AMic",
        "module-null-sink sink_name=b_out rate=32000 channels=1 "
        "sink_properties=device.description=BSpeaker",
    })) << "no private PulseAudio server";
    const std::string dir = qeltest::ReceiveFolder("receive-pulse");
    qeltest::Run("sox -n -r 32000 -c 1 -b 16 " + dir + "/tone.wav synth 5 sine 1000 vol 0.25");
    auto spawn = [&](const std::string& command) {
        return qeltest::Spawn({"sh", "-c", "exec " + command});
    };
    const pid_t recorder = spawn("parec -d b_out.monitor --rate=32000 --channels=1 "
                                 "--format=s16le --latency-msec=20 >" +
                                 dir + "/b.raw");
    const std::string pulse = " --pulse unix:" + (server.Folder() / "pulse" / "native").string();
    pid_t player = -1;
    std::string events;
    // The router's process keeps off the server: only the endpoints use it.
    QelAudioInitialize(&kQelAudioVirtualOps);
    // The tone starts once both have joined: A's microphone has then been
    // capturing for a while, and its noise attenuator takes a tone that
    // sounded for a second for noise.
    qeltest::RunThroughRouter(
        dir, "--name B --port 5075 --seconds 8 --speaker-device BSpeaker" + pulse,
        "--name A --port 5074 --seconds 8 --mic-device AMic" + pulse, &events,
        [&] { player = spawn("paplay -d air --latency-msec=20 " + dir + "/tone.wav"); });
    QelAudioInitialize(nullptr);
    for (pid_t pid : {player, recorder})
    {
        kill(pid, SIGINT);
        waitpid(pid, nullptr, 0);
    }
    SCOPED_TRACE(events);
    qeltest::ExpectHeard(qeltest::ReadSamples(dir + "/b.raw"));
    if (!HasFailure())
        qeltest::Run("rm -rf " + dir);
}

} // namespace
