// The "OPUS" plug-ins against direct libopus calls: the same settings (read
// back from the plug-in's encoder: signal, bit rate, variable rate and its
// constraint, in-band FEC, complexity, expected loss, DTX) and the same
// 20 ms frames, one second of audio of several shapes, interleaved frame by
// frame in this process. The counters give each side's time per frame, their
// ratio and the wrapper's overhead in percent.
#include <opus/opus.h>

#include <memory>
#include <vector>

#include "SDK/Qel/Audio/Common/QelAudioCommonInit.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "Samples/AudioPluginSamples/Common/Tests/QelAudioPlugInBenchSupport.h"
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusDecoderPlugIn.h"
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusEncoderPlugIn.h"
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusPlugIn.h"

using qelaudiobench::Shape;
using qelaudiobench::Signal;

namespace
{

// Each row is a sample rate, a channel count and a signal. The row number is the benchmark
// argument, so reordering the rows changes which shape a reported index stands for. The rates must
// be ones libopus accepts, since they go straight to opus_encoder_create and opus_decoder_create.
const Shape kShapes[] = {
    {48000, 1, Signal::kVoiceLike}, {16000, 1, Signal::kVoiceLike}, {48000, 2, Signal::kVoiceLike},
    {48000, 1, Signal::kNoise},     {48000, 1, Signal::kChord},     {24000, 2, Signal::kChord},
};

const qelaudiobench::Codec& Codec()
{
    // Function-local statics are set up in order on the first call, so the three initialisers run
    // once, before the plug-ins are fetched below. The && chain stops at the first one that
    // returns false.
    static const bool initialised =
        QelMediaPayloadInitialize() && QelAudioCommonInitialize() && QelOpusPlugInInitialize();
    (void)initialised;
    static const qelaudiobench::Codec codec = {QelOpusEncoderPlugInGetPlugIn(),
                                               QelOpusDecoderPlugInGetPlugIn(), "OPUS", 121};
    return codec;
}

// libopus called directly with the plug-in's settings.
struct Direct
{
    // Both codec states belong to this struct: the constructor creates them and the destructor
    // frees them, so an instance must not be copied.
    OpusEncoder* encoder;
    OpusDecoder* decoder;
    int32_t rate;
    uint32_t channels;
    std::vector<int16_t> output;
    unsigned char packet[5100];
    // Holds the result of the last opus_encode: a byte count, or a negative libopus error code.
    int packetLength = 0;
    opus_int32 bitRate = 0;

    // The settings encoder is only queried and its pointer is not kept, so it stays the plug-in's.
    // Later changes to it do not reach this copy.
    Direct(OpusEncoder* settings, uint32_t rateHz, uint32_t channelCount)
        : rate(static_cast<int32_t>(rateHz)), channels(channelCount)
    {
        int error = 0;
        // The application mode is fixed here and not read from settings, unlike the values copied
        // below.
        encoder =
            opus_encoder_create(rate, static_cast<int>(channels), OPUS_APPLICATION_VOIP, &error);
        decoder = opus_decoder_create(rate, static_cast<int>(channels), &error);
        // One variable carries every setting across, so each GET has to stay directly before its
        // SET.
        opus_int32 v = 0;
        opus_encoder_ctl(settings, OPUS_GET_SIGNAL(&v));
        opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(v));
        opus_encoder_ctl(settings, OPUS_GET_BITRATE(&v));
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(v));
        opus_encoder_ctl(settings, OPUS_GET_VBR(&v));
        opus_encoder_ctl(encoder, OPUS_SET_VBR(v));
        opus_encoder_ctl(settings, OPUS_GET_INBAND_FEC(&v));
        opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(v));
        opus_encoder_ctl(settings, OPUS_GET_COMPLEXITY(&v));
        opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(v));
        opus_encoder_ctl(settings, OPUS_GET_PACKET_LOSS_PERC(&v));
        opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(v));
        opus_encoder_ctl(settings, OPUS_GET_VBR_CONSTRAINT(&v));
        opus_encoder_ctl(encoder, OPUS_SET_VBR_CONSTRAINT(v));
        opus_encoder_ctl(settings, OPUS_GET_DTX(&v));
        opus_encoder_ctl(encoder, OPUS_SET_DTX(v));
        // An Opus packet lasts at most 120 ms, so this holds any valid one: at 24000 Hz stereo,
        // 24000 * 120 / 1000 = 2880 per channel, 5760 in all.
        output.resize(static_cast<size_t>(rate) * 120 / 1000 * channels);
    }
    ~Direct()
    {
        opus_encoder_destroy(encoder);
        opus_decoder_destroy(decoder);
    }
    void Encode(const int16_t* samples, size_t perChannel)
    {
        // The frame size counts samples per channel: 20 ms at 48000 Hz is 960, even for stereo,
        // where the buffer holds 1920 interleaved values.
        packetLength =
            opus_encode(encoder, samples, static_cast<int>(perChannel), packet, sizeof(packet));
        opus_encoder_ctl(encoder, OPUS_GET_BITRATE(&bitRate));
    }
    void Decode(const std::vector<uint8_t>& bytes)
    {
        const auto length = static_cast<opus_int32>(bytes.size());
        // The decode size comes from the packet itself: one 20 ms frame at 48000 Hz gives 1 * 960
        // samples per channel.
        const int frames = opus_packet_get_nb_frames(bytes.data(), length);
        const int perFrame = opus_packet_get_samples_per_frame(bytes.data(), rate);
        if (frames <= 0 || perFrame <= 0)
            return;
        const int decoded =
            opus_decode(decoder, bytes.data(), length, output.data(), frames * perFrame, 0);
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(output.data());
    }
};

// A direct library of the same settings as the plug-ins.
std::unique_ptr<Direct> MakeDirect(const qelaudiobench::PlugIns& ours, const Shape& shape)
{
    // The cast holds only for an encoder instance made by the Opus plug-in.
    return std::make_unique<Direct>(
        reinterpret_cast<const QelOpusEncoderPlugInInstance*>(ours.encoder)->state, shape.rate,
        shape.channels);
}

void BM_OpusEncode(benchmark::State& state)
{
    const Shape& shape = kShapes[state.range(0)];
    qelaudiobench::EncodeBenchmark(state, Codec(), shape,
                                   [&](const qelaudiobench::PlugIns& ours)
                                   { return MakeDirect(ours, shape); });
}

void BM_OpusDecode(benchmark::State& state)
{
    const Shape& shape = kShapes[state.range(0)];
    qelaudiobench::DecodeBenchmark(state, Codec(), shape,
                                   [&](const qelaudiobench::PlugIns& ours)
                                   { return MakeDirect(ours, shape); });
}

} // namespace

// DenseRange includes its upper bound, hence the minus one: six shapes run as arguments 0 to 5.
BENCHMARK(BM_OpusEncode)->DenseRange(0, std::size(kShapes) - 1);
BENCHMARK(BM_OpusDecode)->DenseRange(0, std::size(kShapes) - 1);
