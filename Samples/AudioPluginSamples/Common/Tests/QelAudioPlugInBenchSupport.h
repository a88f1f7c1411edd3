#pragma once
// Benchmark support of the audio codec plug-ins: input signals of several
// shapes, 20 ms frame by frame, and the interleaved timing of a plug-in
// against the library it wraps (each frame goes through both, in turns, so
// that both see the same caches and clock speed), with the ratio reported.
//
// The plug-ins' work around the codec counts against them: the audio
// frame's checks, the packet and its metadata handed to the packet
// recorder, the decoded frame handed to the (recording) receiver. Both sides
// decode the same packets, made by the direct encoder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "SDK/Qel/Audio/Common/QelAudioFrame.h"
#include "SDK/Qel/Client/QelDecoderPlugIn.h"
#include "SDK/Qel/Client/QelEncoderPlugIn.h"
#include "SDK/Qel/Client/StandIns/QelClientReceiverTesting.h"
#include "SDK/Qel/Client/Tests/QelEncoderPacketRecorder.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Rtp/QelRtpHeader.h"
#include "SDK/Qel/Signaling/QelMedia.h"
#include "SDK/Qel/Signaling/QelSource.h"
#include "SDK/Qel/Utils/Tests/QelBenchPeer.h"

namespace qelaudiobench
{

enum class Signal
{
    kVoiceLike, // a 140 Hz voice with harmonics, syllables at 4 Hz, some noise
    kNoise,     // white noise
    kChord,     // four steady tones
};

inline const char* SignalName(Signal signal)
{
    switch (signal)
    {
    case Signal::kVoiceLike:
        return "voice";
    case Signal::kNoise:
        return "noise";
    case Signal::kChord:
        return "chord";
    }
    return "";
}

// One second of interleaved samples (the second channel a little later and
// softer than the first).
inline std::vector<int16_t> MakeSignal(Signal signal, uint32_t rate, uint32_t channels)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<int16_t> out(static_cast<size_t>(rate) * channels);
    const auto value = [&](double t)
    {
        switch (signal)
        {
        case Signal::kVoiceLike:
        {
            double v = 0;
            for (int k = 1; 140.0 * k < rate / 2.0; ++k)
                v += std::sin(2 * M_PI * 140.0 * k * t) / k;
            const double syllable = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
            return 5000 * syllable * v + 300 * noise(random);
        }
        case Signal::kNoise:
            return 6000 * noise(random);
        case Signal::kChord:
            return 2500 * (std::sin(2 * M_PI * 262 * t) + std::sin(2 * M_PI * 330 * t) +
                           std::sin(2 * M_PI * 392 * t) + std::sin(2 * M_PI * 523 * t));
        }
        return 0.0;
    };
    for (size_t i = 0; i < rate; ++i)
        for (uint32_t c = 0; c < channels; ++c)
        {
            const double v = value((static_cast<double>(i) - 16.0 * c) / rate) * (c ? 0.8 : 1);
            out[i * channels + c] =
                static_cast<int16_t>(std::lround(std::clamp(v, -32767.0, 32767.0)));
        }
    return out;
}

// Times ours and direct alternately over the frames (the first to run
// alternates too); the call before each, untimed, prepares the frame.
class Interleaved
{
  public:
    template <typename Prepare, typename Ours, typename Direct>
    void Run(size_t frames, Prepare prepare, Ours ours, Direct direct)
    {
        for (size_t f = 0; f < frames; ++f)
        {
            prepare(f);
            if (f % 2 == 0)
            {
                oursNs_ += Time([&] { ours(f); });
                directNs_ += Time([&] { direct(f); });
            }
            else
            {
                directNs_ += Time([&] { direct(f); });
                oursNs_ += Time([&] { ours(f); });
            }
        }
        frames_ += frames;
    }

    // Per-frame times of both sides and the wrapper's overhead in percent.
    void Report(benchmark::State& state) const
    {
        const double frames = frames_ ? static_cast<double>(frames_) : 1;
        state.counters["ours_us"] = oursNs_ / frames / 1000;
        state.counters["direct_us"] = directNs_ / frames / 1000;
        state.counters["ratio"] = directNs_ > 0 ? oursNs_ / directNs_ : 0;
        state.counters["overhead_pct"] = directNs_ > 0 ? (oursNs_ / directNs_ - 1) * 100 : 0;
    }

  private:
    // On the thread's CPU time: on a shared machine a preemption would weigh
    // more than the difference being measured.
    template <typename Call> static double Time(Call call)
    {
        const double start = qelbench::ThreadNanoseconds();
        call();
        return qelbench::ThreadNanoseconds() - start;
    }

    double oursNs_ = 0;
    double directNs_ = 0;
    size_t frames_ = 0;
};

struct Shape
{
    uint32_t rate;
    uint32_t channels;
    Signal signal;
};

inline std::string Label(const Shape& s)
{
    return std::to_string(s.rate) + (s.channels == 2 ? " stereo " : " mono ") +
           SignalName(s.signal);
}

constexpr size_t kFrames = 50; // one second of 20 ms frames

struct Codec
{
    const QelEncoderPlugIn* encoder;
    const QelDecoderPlugIn* decoder;
    const char* name;
    uint32_t payloadType;
};

// The plug-ins of a shape, behind the packet recorder and the recording receiver.
struct PlugIns
{
    QelSource source;
    QelEncoder* encoder = nullptr;
    QelDecoder* decoder = nullptr;

    PlugIns(const Codec& codec, const Shape& shape)
    {
        QelAllocator* a = QelMallocAllocatorGetDefault();
        QelSourceConstruct(&source, 1, 0xABCD, a);
        QelMedia media;
        QelMediaConstruct(&media, codec.payloadType, codec.name, a);
        media.clockRate = shape.rate;
        media.numberOfChannels = shape.channels;
        encoder = clienttest::PacketRecorder::Record(
            QelEncoderCreate(codec.encoder, &source, &media, nullptr, nullptr, a));
        decoder = QelDecoderCreate(codec.decoder, &source, &media,
                                   reinterpret_cast<QelClientReceiver*>(0xEC5), nullptr, a);
        QelMediaDestruct(&media);
    }
    ~PlugIns()
    {
        QelDecoderRemoveReference(decoder);
        QelEncoderRemoveReference(encoder);
        QelSourceDestruct(&source);
    }
    PlugIns(const PlugIns&) = delete;
    PlugIns& operator=(const PlugIns&) = delete;
};

// Direct is the library called directly with the plug-in's settings:
// made by make(plugIns), with Encode(samples, samplesPerChannel) leaving
// packet and packetLength, and Decode(bytes).

// Encoding of the shape's frames by the encoder plug-in and by Direct.
template <typename MakeDirect>
void EncodeBenchmark(benchmark::State& state, const Codec& codec, const Shape& shape,
                     MakeDirect make)
{
    state.SetLabel(Label(shape));
    const std::vector<int16_t> signal = MakeSignal(shape.signal, shape.rate, shape.channels);
    const size_t perFrame = shape.rate / 50;
    QelAllocator* a = QelMallocAllocatorGetDefault();
    clienttest::PacketRecorder::Reset();
    PlugIns ours(codec, shape);
    auto direct = make(ours);
    QelPcmFrame pcm;
    QelAudioFrame frame;
    bool built = false;
    const auto release = [&]
    {
        if (built)
        {
            QelAudioFrameDestruct(&frame);
            QelPcmFrameDestruct(&pcm);
        }
        built = false;
    };
    Interleaved timing;
    for (auto _ : state)
    {
        timing.Run(
            kFrames,
            [&](size_t f)
            {
                release();
                QelPcmFrameConstruct(&pcm, 16, shape.rate, shape.channels, a);
                QelPcmFrameSetSamples(&pcm, static_cast<uint32_t>(perFrame * shape.channels),
                                      signal.data() + f * perFrame * shape.channels);
                QelAudioFrameConstruct(&frame, &pcm, 0, 0, a);
                built = true;
            },
            [&](size_t) { QelEncoderEncode(ours.encoder, QelAudioFrameGetBase(&frame)); },
            [&](size_t f)
            { direct->Encode(signal.data() + f * perFrame * shape.channels, perFrame); });
        state.PauseTiming();
        release();
        clienttest::PacketRecorder::Reset(); // the recorded packets
        state.ResumeTiming();
    }
    timing.Report(state);
}

// Decoding of the same packets by the decoder plug-in and by Direct.
template <typename MakeDirect>
void DecodeBenchmark(benchmark::State& state, const Codec& codec, const Shape& shape,
                     MakeDirect make)
{
    state.SetLabel(Label(shape));
    const std::vector<int16_t> signal = MakeSignal(shape.signal, shape.rate, shape.channels);
    const size_t perFrame = shape.rate / 50;
    QelAllocator* a = QelMallocAllocatorGetDefault();
    QelClientReceiverResetForTesting();
    PlugIns ours(codec, shape);
    std::vector<std::vector<uint8_t>> packets;
    {
        auto coder = make(ours);
        for (size_t f = 0; f < kFrames; ++f)
        {
            coder->Encode(signal.data() + f * perFrame * shape.channels, perFrame);
            packets.emplace_back(coder->packet, coder->packet + coder->packetLength);
        }
    }
    std::vector<QelMediaPayload> payloads(kFrames);
    for (size_t f = 0; f < kFrames; ++f)
    {
        QelMediaPayloadConstructDefault(&payloads[f], a);
        QelMediaDescription description;
        QelMediaDescriptionConstructFromBuffer(
            &description, QelMediaFormatKeyFromCStr(QEL_MEDIA_PAYLOAD_KEY_PACKET),
            packets[f].data(), packets[f].size(), a);
        QelMediaPayloadInsertMediaDescriptionByFormat(&payloads[f], description.type, &description);
        QelMediaDescriptionDestruct(&description);
    }
    auto direct = make(ours);
    QelRtpHeader header;
    QelRtpHeaderConstruct(&header, a);
    header.payloadType = static_cast<uint8_t>(codec.payloadType);
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    Interleaved timing;
    for (auto _ : state)
    {
        timing.Run(
            kFrames,
            [&](size_t)
            {
                header.sequenceNumber = sequence++;
                header.timestamp = timestamp;
                timestamp += static_cast<uint32_t>(perFrame);
            },
            [&](size_t f) { QelDecoderDecode(ours.decoder, &header, &payloads[f]); },
            [&](size_t f) { direct->Decode(packets[f]); });
        state.PauseTiming();
        QelClientReceiverResetForTesting(); // the recorded calls
        state.ResumeTiming();
    }
    timing.Report(state);
    QelRtpHeaderDestruct(&header);
    for (QelMediaPayload& p : payloads)
        QelMediaPayloadDestruct(&p);
}

} // namespace qelaudiobench
