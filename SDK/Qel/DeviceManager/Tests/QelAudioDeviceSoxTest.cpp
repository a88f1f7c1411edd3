// Outside truth for the microphone and speaker paths: sox makes the input
// and the reference, multimon-ng names DTMF keys, and a Goertzel filter
// finds each tone of a mix.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QelDeviceTestSupport.h"

namespace
{

// Each test lets sox or espeak-ng write input into the test binary directory, runs the capturer or
// the playback device over the virtual sound layer, and measures the samples that come out.
// Capture tests add device 7, give it input and collect packets through PacketSink; the speaker
// test feeds streams and reads back what device 9 recorded. AlignedSnr compares such output with a
// reference: it tries delays through SnrAt, which calls At for fractional ones. Devices and their
// input must be in place before virtual time is run.
std::string Dir()
{
    return QEL_TEST_BINARY_DIR;
}

// ASSERT_EQ needs a function that returns void, and a failure leaves just this helper: the calling
// test goes on with the failure recorded.
void Shell(const std::string& command)
{
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

// The samples of a 16-bit PCM WAV file (interleaved), by its chunks.
std::vector<int16_t> ReadWav(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // The walk starts behind "RIFF", the size and "WAVE", 12 bytes in all. A file that can't be
    // opened gives an empty buffer, so the loop is not entered and the result is empty.
    for (size_t at = 12; at + 8 <= b.size();)
    {
        // The top byte is widened before its shift, since 128 or more shifted by 24 would not fit
        // a signed int.
        const uint32_t size =
            b[at + 4] | (b[at + 5] << 8) | (b[at + 6] << 16) | (uint32_t(b[at + 7]) << 24);
        if (std::string(b.begin() + at, b.begin() + at + 4) == "data")
        {
            // The size field may claim more than the file holds, so it is cut to the bytes that
            // remain; an odd last byte is dropped by the division.
            std::vector<int16_t> out(std::min<size_t>(size, b.size() - at - 8) / 2);
            for (size_t i = 0; i < out.size(); ++i)
                out[i] = int16_t(b[at + 8 + 2 * i] | (b[at + 9 + 2 * i] << 8));
            return out;
        }
        // Chunks are padded to an even length that the size field leaves out: a size of 5 moves on
        // by 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    return {};
}

// The canonical 44-byte header, mono 16-bit.
void WriteWav(const std::string& path, const std::vector<int16_t>& s, uint32_t rate)
{
    std::ofstream f(path, std::ios::binary);
    // Both helpers write the host's byte order, which gives the little-endian fields of WAV on a
    // little-endian host.
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = uint32_t(s.size() * 2);
    f.write("RIFF", 4);
    // The RIFF size counts what follows it, so 44 - 8 = 36 header bytes plus the data: 16000
    // samples give 32036.
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    // A 16-byte format chunk follows: PCM, one channel, the rate, bytes per second (32000 at 16
    // kHz), 2 bytes per sample frame and 16 bits.
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char*>(s.data()), std::streamsize(bytes));
}

// got at a fractional position, by a Hann-windowed sinc of 32 taps.
double At(const std::vector<int16_t>& got, double t)
{
    const long centre = long(std::floor(t));
    double sum = 0;
    // For t = 10.25 the taps run from -5 to 26; positions outside the samples count as silence.
    for (long k = centre - 15; k <= centre + 16; ++k)
    {
        if (k < 0 || k >= long(got.size()))
            continue;
        const double x = t - k;
        // At x = 0 the quotient would be 0 / 0, so its limit of 1 is used.
        const double sinc = x == 0 ? 1 : std::sin(M_PI * x) / (M_PI * x);
        // The window reaches zero at a distance of 17, and no tap lies further off than 16, so
        // each one keeps some weight.
        const double window = 0.5 + 0.5 * std::cos(M_PI * x / 17);
        sum += got[k] * sinc * window;
    }
    return sum;
}

// SNR in dB of want[from, to) against got shifted by a lag (in samples, got
// later when positive) with the least-squares gain, which must be positive.
double SnrAt(const std::vector<int16_t>& want, const std::vector<int16_t>& got, size_t from,
             size_t to, double lag, double* gainOut)
{
    // A whole lag reads the samples directly, without the 32-tap sum. The truncated k matters in
    // that case only; otherwise At gets the exact position.
    const bool whole = std::floor(lag) == lag;
    double wg = 0, gg = 0, ww = 0;
    for (size_t i = from; i < to; ++i)
    {
        const long k = long(i) + long(lag);
        const double g = whole ? (k >= 0 && k < long(got.size()) ? got[k] : 0) : At(got, i + lag);
        wg += want[i] * g;
        gg += g * g;
        ww += double(want[i]) * want[i];
    }
    // Silence or an inverted match has no positive gain. The result lies below every real SNR, so
    // the search passes it over, and gainOut stays untouched.
    if (gg == 0 || wg <= 0)
        return -1e9;
    *gainOut = wg / gg;
    // The residual of the best gain: ww - wg^2 / gg.
    return 10 * std::log10(ww / std::max(ww - wg * wg / gg, 1e-9));
}

// The best SNR over whole lags from -8 to maxLag, then refined to a
// twentieth of a sample: resamplers delay by fractions of a sample.
double AlignedSnr(const std::vector<int16_t>& want, const std::vector<int16_t>& got, size_t from,
                  size_t to, int maxLag, double* lagOut, double* gainOut)
{
    // If no lag matches at all, this value is returned with a lag of 0, and the caller's gain
    // keeps its old value.
    double best = -1e9, bestLag = 0, gain = 0;
    for (int lag = -8; lag <= maxLag; ++lag)
    {
        // The gain goes to a local first, so the caller's value changes only together with a
        // better lag.
        const double snr = SnrAt(want, got, from, to, lag, &gain);
        if (snr > best)
        {
            best = snr;
            bestLag = lag;
            *gainOut = gain;
        }
    }
    // The centre is kept apart because bestLag moves during the second search, and the bounds must
    // not move with it.
    const double whole = bestLag;
    for (double lag = whole - 0.5; lag <= whole + 0.5; lag += 0.05)
    {
        const double snr = SnrAt(want, got, from, to, lag, &gain);
        if (snr > best)
        {
            best = snr;
            bestLag = lag;
            *gainOut = gain;
        }
    }
    *lagOut = bestLag;
    return best;
}

// Power of one frequency (Goertzel), relative to the block's energy.
double Goertzel(const std::vector<int16_t>& s, size_t from, size_t n, double frequency, double rate)
{
    // The recurrence keeps two past states, and the power of the one frequency follows from them
    // after the last sample, without a full transform.
    const double w = 2 * M_PI * frequency / rate, coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = from; i < from + n; ++i)
    {
        const double s0 = s[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += double(s[i]) * s[i];
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // A pure sine of amplitude A has a power of (A * n / 2)^2 and an energy of A^2 * n / 2, so the
    // ratio is 1 for it and about a third for each of three equal tones.
    return power / (energy * n / 2);
}

struct PacketSink
{
    std::vector<int16_t> samples;
    // The samples are copied out during the callback, so the sink holds no pointer into the frame.
    static void On(QelAudioCapturer*, QelAudioFrame* frame, void* data)
    {
        auto* pcm = static_cast<QelPcmFrame*>(QelAudioFrameGetFrame(frame));
        const int16_t* s = QelPcmFrameGetSamplesConst(pcm);
        auto& out = static_cast<PacketSink*>(data)->samples;
        out.insert(out.end(), s, s + QelPcmFrameGetNumberOfSamples(pcm));
    }
};

class QelAudioDeviceSoxTest : public QelDeviceTest
{
  protected:
    // Captures `seconds` of the microphone's input as 16 kHz mono packets.
    std::vector<int16_t> Capture(double seconds,
                                 const std::function<void(QelAudioCapturer*)>& before = nullptr)
    {
        // The id is the number under which the tests add their microphone with AddDevice.
        QelTestString name("Virtual microphone"), id("7"), maker("Test");
        QelAudioCapturer* c = static_cast<QelAudioCapturer*>(std::malloc(sizeof(QelAudioCapturer)));
        // The capturer holds a pointer to this sink from Start on, so the sink has to outlive it
        // and is read after Destruct.
        PacketSink sink;
        EXPECT_TRUE(QelAudioCapturerConstruct(c, name.get(), id.get(), maker.get(), nullptr, false,
                                              false, Malloc()));
        EXPECT_TRUE(QelAudioCapturerStart(c, &PacketSink::On, 16000, 1, 16, 20, &sink));
        // The hook runs on a started capturer but before virtual time moves, so tones can be
        // queued ahead of the run.
        if (before)
            before(c);
        QelAudioVirtualRun(QelTime(seconds * 1e9));
        QelAudioCapturerDestruct(c);
        std::free(c);
        return sink.samples;
    }
};

// 48 kHz stereo in 7 ms blocks, captured as 16 kHz mono: the packets match
// sox's own conversion of the input.
TEST_F(QelAudioDeviceSoxTest, CapturedPacketsMatchSoxConversion)
{
    const std::string dir = Dir();
    // The phrase is spoken once, ahead of the loop; the third case converts it, and it is deleted
    // after the loop.
    Shell("espeak-ng -w '" + dir + "/phrase22k.wav' 'The quick brown fox jumps over the lazy dog'");
    // With -D sox adds no dither noise. The sweep ends at 6 kHz and the phrase is low-passed
    // there, so the signals stay clear of the 8 kHz limit of 16 kHz audio, where two resamplers
    // may differ by their filters.
    struct Case
    {
        const char* name;
        std::string make;
    } cases[] = {
        {"tone",
         "sox -D -n -r 48000 -c 2 -b 16 '" + dir + "/tone.wav' synth 2 sine 1000 vol -12dB"},
        {"sweep",
         "sox -D -n -r 48000 -c 2 -b 16 '" + dir + "/sweep.wav' synth 2 sine 100-6000 vol -6dB"},
        {"phrase", "sox -D '" + dir + "/phrase22k.wav' -r 48000 -c 2 -b 16 '" + dir +
                       "/phrase.wav' sinc -6k"},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        const std::string in = dir + "/" + k.name + ".wav";
        const std::string ref = dir + "/" + k.name + "-ref.wav";
        const std::string out = dir + "/" + k.name + "-captured.wav";
        Shell(k.make);
        Shell("sox -D '" + in + "' -r 16000 -c 1 '" + ref + "'");
        // The reset comes first in each round because every case adds device 7 anew.
        QelAudioVirtualReset();
        // 336 frames at 48 kHz are 7 ms, which does not divide a 20 ms packet, so packets have to
        // be joined across deliveries.
        AddDevice(7, true, 48000, 2, 336);
        ASSERT_TRUE(QelAudioVirtualSetWav(7, in.c_str()));
        const std::vector<int16_t> reference = ReadWav(ref);
        // The extra 0.2 s lets the delayed end of the signal come through.
        const std::vector<int16_t> captured = Capture(double(reference.size()) / 16000 + 0.2);
        WriteWav(out, captured, 16000);
        ASSERT_GT(reference.size(), 16000u);
        double lag = 0, gain = 0;
        // One second is compared, from 0.1 s on, which leaves out the filters' settling at the
        // start. The delay may reach 40 samples, or 2.5 ms.
        const double snr = AlignedSnr(reference, ReadWav(out), 1600, 17600, 40, &lag, &gain);
        EXPECT_GE(snr, 35) << "lag " << lag << " gain " << gain;
        RecordProperty(std::string(k.name) + "SnrDb", std::to_string(snr));
        // The SNR is taken after the best gain is fitted, so a wrong level would not show there
        // and needs its own check.
        EXPECT_NEAR(1.0, gain, 0.05);
        for (const std::string& f : {in, ref, out})
            std::remove(f.c_str());
    }
    std::remove((dir + "/phrase22k.wav").c_str());
}

// Deliveries of 200 ms (ten packets at once, more than a ring of five
// packets would hold) lose nothing: at the device's own format the packets
// are sox's samples, one for one.
TEST_F(QelAudioDeviceSoxTest, LargeDeliveriesLoseNothing)
{
    const std::string in = Dir() + "/noise.wav";
    // In noise, a lost, repeated or shifted block can't pass for its neighbour, as it could in a
    // steady tone.
    Shell("sox -D -n -r 16000 -c 1 -b 16 '" + in + "' synth 1 whitenoise vol -6dB");
    AddDevice(7, true, 16000, 1, 3200);
    ASSERT_TRUE(QelAudioVirtualSetWav(7, in.c_str()));
    const std::vector<int16_t> sent = ReadWav(in);
    const std::vector<int16_t> captured = Capture(1.0);
    ASSERT_EQ(16000u, sent.size());
    ASSERT_EQ(16000u, captured.size());
    EXPECT_TRUE(sent == captured);
    std::remove(in.c_str());
}

// Keys queued on the microphone are heard in its packets: multimon-ng names
// them in order.
TEST_F(QelAudioDeviceSoxTest, MultimonNamesTheKeysPlayedIntoTheMicrophone)
{
    AddDevice(7, true, 48000, 2, 336);
    const std::string keys = "159#A";
    // One leading gap and five pairs of key and gap, at 100 ms each, take 1.1 s of the 1.4 s
    // captured.
    const std::vector<int16_t> captured = Capture(1.4,
                                                  [&](QelAudioCapturer* c)
                                                  {
                                                      QelAudioCapturerPlayTone(c, ' ', 100);
                                                      for (char key : keys)
                                                      {
                                                          QelAudioCapturerPlayTone(c, key, 100);
                                                          // The gap after each key lets the decoder tell where
                                                          // one key ends and the next begins.
                                                          QelAudioCapturerPlayTone(c, ' ', 100);
                                                      }
                                                  });
    const std::string raw = Dir() + "/mic-dtmf16k.raw", resampled = Dir() + "/mic-dtmf22k.raw";
    {
        // The inner scope closes the file, so all samples are written out before sox reads it.
        std::ofstream f(raw, std::ios::binary);
        f.write(reinterpret_cast<const char*>(captured.data()),
                std::streamsize(captured.size() * 2));
    }
    // multimon-ng takes raw input as 16-bit mono at 22050 Hz, hence the resampling.
    Shell("sox -D -t raw -e signed -b 16 -L -r 16000 -c 1 '" + raw +
          "' -t raw -e signed -b 16 -L -r 22050 '" + resampled + "'");
    FILE* pipe =
        popen(("multimon-ng -q -t raw -a DTMF '" + resampled + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string decoded;
    char line[256];
    // Lines without the prefix are ignored. The key is the character right after its six
    // characters: "DTMF: 5" adds '5'.
    while (fgets(line, sizeof(line), pipe))
        if (std::string(line).rfind("DTMF: ", 0) == 0)
            decoded += line[6];
    EXPECT_EQ(0, pclose(pipe));
    EXPECT_EQ(keys, decoded);
    std::remove(raw.c_str());
    std::remove(resampled.c_str());
}

// Three streams of sox tones at 30 % each, played through the virtual
// speaker: the recording matches sox's mix of the inputs at those volumes,
// and a Goertzel filter finds each tone.
TEST_F(QelAudioDeviceSoxTest, SpeakerMixMatchesSoxMix)
{
    const std::string dir = Dir();
    const double frequencies[3] = {440, 1000, 2500};
    std::vector<std::vector<int16_t>> inputs;
    for (int i = 0; i < 3; ++i)
    {
        const std::string path = dir + "/stream" + std::to_string(i) + ".wav";
        Shell("sox -D -n -r 16000 -c 1 -b 16 '" + path + "' synth 2 sine " +
              std::to_string(int(frequencies[i])) + " vol -6dB");
        inputs.push_back(ReadWav(path));
    }
    // Explicit -v factors replace the scaling sox applies to a mix by itself. Three tones at about
    // half scale times 0.3 peak near 0.45, so nothing clips.
    Shell("sox -D -m -v 0.3 '" + dir + "/stream0.wav' -v 0.3 '" + dir + "/stream1.wav' -v 0.3 '" +
          dir + "/stream2.wav' '" + dir + "/mix.wav'");
    const std::vector<int16_t> mix = ReadWav(dir + "/mix.wav");

    AddDevice(9, false, 16000, 1, 160);
    QelTestString name("Virtual speaker"), id("9"), maker("Test");
    auto* d = static_cast<QelAudioPlaybackDevice*>(std::malloc(sizeof(QelAudioPlaybackDevice)));
    ASSERT_TRUE(QelAudioPlaybackDeviceConstruct(d, name.get(), id.get(), maker.get(), nullptr,
                                                false, Malloc()));
    ASSERT_TRUE(QelAudioPlaybackDeviceStart(d, 16000, 1, 16, nullptr));
    QelAudioPlaybackStream* streams[3];
    for (QelAudioPlaybackStream*& s : streams)
    {
        s = QelAudioPlaybackDeviceAddStream(d, nullptr);
        QelAudioPlaybackStreamStart(s);
        QelAudioPlaybackStreamSetVolume(s, 30);
    }
    const size_t frame = 320; // 20 ms
    // Each round gives every stream one frame and then runs 20 ms, so input and playback advance
    // at the same pace.
    for (size_t at = 0; at + frame <= inputs[0].size(); at += frame)
    {
        for (int i = 0; i < 3; ++i)
        {
            QelPcmFrame pcm;
            QelPcmFrameConstruct(&pcm, 16, 16000, 1, Malloc());
            QelPcmFrameSetSamples(&pcm, frame, inputs[i].data() + at);
            QelAudioFrame f;
            // One sample at 16 kHz lasts 62500 ns, so the second frame, at sample 320, is stamped
            // 20 ms.
            QelAudioFrameConstruct(&f, &pcm, int64_t(at) * 62500, 0, Malloc());
            ASSERT_TRUE(QelAudioPlaybackStreamPlayAudioFrame(streams[i], &f));
            // The audio frame refers to the PCM frame, so it is destructed first.
            QelAudioFrameDestruct(&f);
            QelPcmFrameDestruct(&pcm);
        }
        QelAudioVirtualRun(QelTimeMsecs(20));
    }
    // Sound still buffered after the last frame gets time to reach the recording.
    QelAudioVirtualRun(QelTimeMsecs(300));
    QelAudioPlaybackDeviceStop(d);
    QelAudioPlaybackDeviceRemoveAllStreams(d);
    QelAudioPlaybackDeviceDestruct(d);
    std::free(d);

    const std::vector<int16_t> recorded = Recording(9);
    WriteWav(dir + "/speaker-recorded.wav", recorded, 16000);
    double lag = 0, gain = 0;
    // The delay may reach 2400 samples (150 ms). The three tones share a 20 Hz base, so the mix
    // repeats every 800 samples and the lag found may differ from the true delay by whole repeats;
    // SNR and gain don't suffer.
    const double snr = AlignedSnr(mix, recorded, 8000, 16000, 2400, &lag, &gain);
    EXPECT_GE(snr, 40) << "lag " << lag << " gain " << gain;
    RecordProperty("mixSnrDb", std::to_string(snr));
    EXPECT_NEAR(1.0, gain, 0.02);
    // Each tone stands far above a frequency that is not in the mix.
    const size_t from = 8000 + size_t(lag), n = 8000;
    // Goertzel does not check its range, so the block must lie inside the recording.
    ASSERT_LE(from + n, recorded.size());
    // In half a second each tone and the 1700 Hz probe complete whole cycles (440 Hz makes 220,
    // the probe 850), so the tones don't leak into the probe.
    const double off = Goertzel(recorded, from, n, 1700, 16000);
    // 40 dB means 10000 times the probe's power.
    for (double f : frequencies)
        EXPECT_GT(10 * std::log10(Goertzel(recorded, from, n, f, 16000) / off), 40) << f;
    for (const char* f :
         {"stream0.wav", "stream1.wav", "stream2.wav", "mix.wav", "speaker-recorded.wav"})
        std::remove((dir + "/" + f).c_str());
}

} // namespace
