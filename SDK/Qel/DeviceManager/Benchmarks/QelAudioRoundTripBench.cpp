// The microphone and speaker on a private PulseAudio server, end to end: a
// speaker plays into a null sink whose monitor, remapped to a 16 kHz mono
// source, is the microphone (20 ms packets).
// - Round trip: the time from rendering the start of a sox chirp to the
//   packet that holds it, found by cross-correlation; beside it the same
//   loop through a minimal pa_simple play-and-record program with the same
//   buffer attributes (10 ms fragments, 40 ms playback target).
// - Glitches: a 60 s 1 kHz tone through each loop; 100 ms windows in which
//   a sample leaves the sine fitted to the window by more than -40 dBFS (a
//   discontinuity or a dropout), and the underruns the server logged.
#include <benchmark/benchmark.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/QelAudio.h"
#include "Platform/Audio/QelAudioTesting.h"
#include "Platform/Audio/Tests/QelPulseTestServer.h"
#include "QelAudioCapturer.h"
#include "QelAudioPlaybackDevice.h"
#include "QelAudioPlaybackStream.h"
#include "SDK/Qel/Audio/Common/QelAudioCommonInit.h"

namespace
{

constexpr uint32_t kRate = 16000;
constexpr uint32_t kPacket = 320; // 20 ms

std::vector<int16_t> Chirp(const std::filesystem::path& folder)
{
    const std::string raw = (folder / "chirp.raw").string();
    if (std::system(
            ("sox -n -r 16000 -c 1 -b 16 -e signed " + raw + " synth 0.25 sine 300-3000 vol 0.5")
                .c_str()) != 0)
        return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// Index of the best match of `pattern` in `signal` (cross-correlation).
size_t FindPattern(const std::vector<int16_t>& signal, const std::vector<int16_t>& pattern)
{
    size_t best = 0;
    double bestScore = -1;
    for (size_t at = 0; at + pattern.size() <= signal.size(); ++at)
    {
        double score = 0;
        for (size_t i = 0; i < pattern.size(); i += 2)
            score += double(signal[at + i]) * pattern[i];
        if (score > bestScore)
        {
            bestScore = score;
            best = at;
        }
    }
    return best;
}

// What a loop leaves behind: the recorded samples, the wall-clock arrival of
// each 20 ms packet, and the wall-clock time each chirp started to render.
struct Loop
{
    std::mutex mutex;
    std::vector<int16_t> recorded;
    std::vector<QelTime> arrivals;
    std::vector<QelTime> chirpRendered;
    // Render side.
    std::vector<int16_t> chirp;
    std::atomic<bool> armed{false};
    size_t chirpAt = 0;
    bool tone = false;
    uint64_t toneAt = 0;

    void Render(int16_t* s, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
        {
            if (tone)
            {
                s[i] = int16_t(std::lround(16384 * std::sin(2 * M_PI * 1000.0 * toneAt++ / kRate)));
                continue;
            }
            if (armed && chirpAt == 0)
            {
                std::lock_guard<std::mutex> lock(mutex);
                chirpRendered.push_back(QelTimeGetCurrentWallTime());
            }
            if (armed && chirpAt < chirp.size())
                s[i] = chirp[chirpAt++];
            else
            {
                s[i] = 0;
                if (chirpAt >= chirp.size())
                {
                    armed = false;
                    chirpAt = 0;
                }
            }
        }
    }
    void Record(const int16_t* s, size_t n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.insert(recorded.end(), s, s + n);
        arrivals.push_back(QelTimeGetCurrentWallTime());
    }
    // Median round trip in ms over the chirps.
    double RoundTripMs()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<double> trips;
        size_t from = 0;
        for (QelTime rendered : chirpRendered)
        {
            // Search from the packet that arrived at the render time on.
            while (from < arrivals.size() && arrivals[from] < rendered)
                ++from;
            const size_t start = from * kPacket;
            if (start >= recorded.size())
                break;
            const std::vector<int16_t> rest(recorded.begin() + start,
                                            recorded.begin() +
                                                std::min(recorded.size(), start + 16000));
            const size_t found = start + FindPattern(rest, chirp);
            const size_t packet = found / kPacket;
            if (packet < arrivals.size())
                trips.push_back(double(arrivals[packet] - rendered) / 1e6);
        }
        if (trips.empty())
            return -1;
        std::sort(trips.begin(), trips.end());
        return trips[trips.size() / 2];
    }
    // 100 ms windows (after the first second) with samples off a sine
    // fitted to the window.
    size_t GlitchedWindows()
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t bad = 0;
        const double w = 2 * M_PI * 1000.0 / kRate;
        // Fit per 100 ms window so that a slow drift is no glitch, and count
        // samples off by more than -40 dBFS.
        for (size_t at = kRate; at + 1600 <= recorded.size(); at += 1600)
        {
            double c = 0, s = 0;
            for (size_t i = 0; i < 1600; ++i)
            {
                c += recorded[at + i] * std::cos(w * i);
                s += recorded[at + i] * std::sin(w * i);
            }
            c *= 2.0 / 1600;
            s *= 2.0 / 1600;
            bool off = false;
            for (size_t i = 0; i < 1600 && !off; ++i)
                off =
                    std::fabs(recorded[at + i] - (c * std::cos(w * i) + s * std::sin(w * i))) > 328;
            bad += off;
        }
        return bad;
    }
};

QelPulseTestServer* Server();

// Underruns of playback streams the server has logged so far.
size_t Underruns()
{
    std::ifstream log(Server()->Folder() / "server.log");
    size_t count = 0;
    for (std::string line; std::getline(log, line);)
        // "Underrun on ..." and "Implicit underrun of ...".
        count += line.find("nderrun o") != std::string::npos;
    return count;
}

QelPulseTestServer* Server()
{
    static QelPulseTestServer* server = []
    {
        auto* s = new QelPulseTestServer;
        // Both loops measure plain streams with the same attributes; the
        // voice unit would put an echo canceller between the devices.
        QelAudioLinuxSetVoiceUnitAllowedForTesting(false);
        std::atexit([] { Server()->Stop(); });
        s->Start({"module-null-sink sink_name=loop rate=16000 channels=1",
                  "module-remap-source master=loop.monitor source_name=mic rate=16000 channels=1 "
                  "source_properties=device.description=Mic"},
                 true);
        return s;
    }();
    return server;
}

std::string IdOf(QelAudioDirection direction, const char* name)
{
    QelAudioDeviceEntry entries[8];
    size_t count = 0;
    QelAudioGetOps()->listDevices(direction, entries, 8, &count);
    for (size_t i = 0; i < count && i < 8; ++i)
        if (std::string(entries[i].name) == name)
            return std::to_string(entries[i].id);
    return "";
}

void OnMixed(QelAudioPlaybackDevice*, QelPcmFrame* frame, void* data)
{
    static_cast<Loop*>(data)->Render(QelPcmFrameGetSamples(frame),
                                     QelPcmFrameGetNumberOfSamples(frame));
}

void OnPacket(QelAudioCapturer*, QelAudioFrame* frame, void* data)
{
    auto* pcm = static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(frame));
    static_cast<Loop*>(data)->Record(QelPcmFrameGetSamplesConst(pcm),
                                     QelPcmFrameGetNumberOfSamples(pcm));
}

// Runs the loop through the device objects for `seconds`, chirping once a
// second unless a tone plays.
bool RunDevices(Loop* loop, int seconds)
{
    QelAudioCommonInitialize();
    QelAudioCapturerInitialize();
    QelAudioPlaybackDeviceInitialize();
    QelAudioPlaybackStreamInitialize();
    QelAudioInitialize(&kQelAudioLinuxOps);
    QelAllocator* a = QelMallocAllocatorGetDefault();
    QelString name, sinkId, micId, maker;
    QelStringConstructCStr(&name, "Bench", a);
    QelStringConstructCStr(&sinkId, IdOf(QEL_AUDIO_OUTPUT, "Null Output").c_str(), a);
    QelStringConstructCStr(&micId, IdOf(QEL_AUDIO_INPUT, "Mic").c_str(), a);
    QelStringConstructCStr(&maker, "Bench", a);
    auto* speaker =
        static_cast<QelAudioPlaybackDevice*>(std::malloc(sizeof(QelAudioPlaybackDevice)));
    auto* mic = static_cast<QelAudioCapturer*>(std::malloc(sizeof(QelAudioCapturer)));
    bool ok = QelAudioPlaybackDeviceConstruct(speaker, &name, &sinkId, &maker, nullptr, false, a) &&
              QelAudioCapturerConstruct(mic, &name, &micId, &maker, nullptr, false, false, a);
    if (ok)
    {
        QelAudioPlaybackDeviceRegisterMixedSamplesCallback(speaker, &OnMixed);
        ok = QelAudioPlaybackDeviceStart(speaker, kRate, 1, 16, loop) &&
             QelAudioCapturerStart(mic, &OnPacket, kRate, 1, 16, 20, loop);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (int i = 0; i < seconds; ++i)
        {
            loop->armed = !loop->tone;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        QelAudioCapturerStop(mic);
        QelAudioPlaybackDeviceStop(speaker);
        QelAudioCapturerDestruct(mic);
        QelAudioPlaybackDeviceDestruct(speaker);
    }
    std::free(mic);
    std::free(speaker);
    for (QelString* s : {&name, &sinkId, &micId, &maker})
        QelStringDestruct(s);
    QelAudioInitialize(nullptr);
    return ok;
}

// The same loop through pa_simple: one thread writes 10 ms blocks, one
// reads 20 ms blocks.
bool RunPeer(Loop* loop, int seconds)
{
    const pa_sample_spec sampleFormat = {PA_SAMPLE_S16LE, kRate, 1};
    const uint32_t ms10 = kRate / 100 * 2;
    pa_buffer_attr play = {uint32_t(-1), 4 * ms10, uint32_t(-1), ms10, uint32_t(-1)};
    pa_buffer_attr record = {uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), ms10};
    int error = 0;
    pa_simple* out = pa_simple_new(nullptr, "Peer", PA_STREAM_PLAYBACK, "loop", "Playback",
                                   &sampleFormat, nullptr, &play, &error);
    pa_simple* in = pa_simple_new(nullptr, "Peer", PA_STREAM_RECORD, "mic", "Capture",
                                  &sampleFormat, nullptr, &record, &error);
    if (!out || !in)
        return false;
    std::atomic<bool> running{true};
    std::thread writer(
        [&]
        {
            int16_t block[kRate / 100];
            while (running)
            {
                loop->Render(block, kRate / 100);
                pa_simple_write(out, block, sizeof(block), &error);
            }
        });
    std::thread reader(
        [&]
        {
            int16_t block[kPacket];
            while (running)
                if (pa_simple_read(in, block, sizeof(block), &error) == 0)
                    loop->Record(block, kPacket);
        });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int i = 0; i < seconds; ++i)
    {
        loop->armed = !loop->tone;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    running = false;
    writer.join();
    reader.join();
    pa_simple_free(out);
    pa_simple_free(in);
    return true;
}

void BM_RoundTripAgainstPaSimple(benchmark::State& state)
{
    for (auto _ : state)
    {
        Loop ours, peer;
        ours.chirp = peer.chirp = Chirp(Server()->Folder());
        if (ours.chirp.empty() || !RunDevices(&ours, 5) || !RunPeer(&peer, 5))
        {
            state.SkipWithError("no chirp, or a loop did not start");
            return;
        }
        state.counters["devices_ms"] = ours.RoundTripMs();
        state.counters["pa_simple_ms"] = peer.RoundTripMs();
    }
}
BENCHMARK(BM_RoundTripAgainstPaSimple)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ToneSixtySecondsGlitches(benchmark::State& state)
{
    for (auto _ : state)
    {
        Server();
        Loop ours, peer;
        ours.tone = peer.tone = true;
        const size_t before = Underruns();
        if (!RunDevices(&ours, 60))
        {
            state.SkipWithError("the devices did not start");
            return;
        }
        const size_t between = Underruns();
        if (!RunPeer(&peer, 60))
        {
            state.SkipWithError("pa_simple did not connect");
            return;
        }
        state.counters["devices_underruns"] = double(between - before);
        state.counters["pa_simple_underruns"] = double(Underruns() - between);
        state.counters["devices_glitched_100ms"] = double(ours.GlitchedWindows());
        state.counters["pa_simple_glitched_100ms"] = double(peer.GlitchedWindows());
        state.counters["devices_recorded_s"] = double(ours.recorded.size()) / kRate;
    }
}
BENCHMARK(BM_ToneSixtySecondsGlitches)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
