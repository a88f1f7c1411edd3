// The "SPEEX" plug-ins against direct libspeex calls: the same settings
// (mode and quality by clock rate, loss tuning) and the same 20 ms frames,
// one second of audio of several shapes, interleaved frame by frame in this
// process. The counters give each side's time per frame, their ratio and the
// wrapper's overhead in percent.
#include <speex/speex.h>
#include <speex/speex_stereo.h>

#include <memory>
#include <vector>

#include "SDK/Qel/Audio/Common/QelAudioCommonInit.h"
#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "Samples/AudioPluginSamples/Common/Tests/QelAudioPlugInBenchSupport.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexDecoderPlugIn.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexEncoderPlugIn.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexPlugIn.h"

using qelaudiobench::Shape;
using qelaudiobench::Signal;

namespace
{

// Each benchmark takes an index into this table, so a new row is registered without further edits.
// Index 3 is the only stereo row and thus the only one that runs the folding and expanding steps.
const Shape kShapes[] = {
    {8000, 1, Signal::kVoiceLike},  {16000, 1, Signal::kVoiceLike}, {32000, 1, Signal::kVoiceLike},
    {16000, 2, Signal::kVoiceLike}, {16000, 1, Signal::kNoise},     {16000, 1, Signal::kChord},
};

const qelaudiobench::Codec& Codec()
{
    // Static initialisation runs the three module initialisers once per process, in this order,
    // before the plug-in tables below are fetched; && stops at the first that fails.
    static const bool initialised =
        QelMediaPayloadInitialize() && QelAudioCommonInitialize() && QelSpeexPlugInInitialize();
    (void)initialised;
    static const qelaudiobench::Codec codec = {QelSpeexEncoderPlugInGetPlugIn(),
                                               QelSpeexDecoderPlugInGetPlugIn(), "SPEEX", 100};
    return codec;
}

// libspeex called directly with the plug-in's settings. Stereo folds the
// input in place, so a stereo frame is copied first, as the plug-in does
// with a frame it shares.
struct Direct
{
    void* encoder;
    void* decoder;
    SpeexBits encodeBits;
    SpeexBits decodeBits;
    SpeexStereoState* stereo;
    SpeexCallback stereoHandler;
    int frameSize = 0;
    uint32_t channels;
    std::vector<int16_t> input;
    std::vector<int16_t> output;
    char packet[1280];
    int packetLength = 0;
    int bitRate = 0;

    // Mode and quality are read from a live plug-in encoder, not chosen again here, so the two
    // sides cannot drift apart. The frame size has to be fetched before output is sized: at 16 kHz
    // a 20 ms frame is 320 samples per channel, so stereo needs 640 entries.
    Direct(const QelSpeexEncoderPlugInInstance* settings, uint32_t channelCount)
        : channels(channelCount)
    {
        encoder = speex_encoder_init(settings->mode);
        decoder = speex_decoder_init(settings->mode);
        int quality = settings->quality;
        speex_encoder_ctl(encoder, SPEEX_SET_QUALITY, &quality);
        // Has to equal kExpectedLossPercent in the encoder plug-in, or the two encoders do
        // different work.
        int tuning = 20;
        speex_encoder_ctl(encoder, SPEEX_SET_PLC_TUNING, &tuning);
        speex_encoder_ctl(encoder, SPEEX_GET_FRAME_SIZE, &frameSize);
        speex_bits_init(&encodeBits);
        speex_bits_init(&decodeBits);
        stereo = speex_stereo_state_init();
        // Stereo side information travels inside the bit stream. The decoder passes it to this
        // handler, which stores it in stereo, where Decode picks it up to rebuild two channels.
        stereoHandler.callback_id = SPEEX_INBAND_STEREO;
        stereoHandler.func = speex_std_stereo_request_handler;
        stereoHandler.data = stereo;
        if (channels == 2)
            speex_decoder_ctl(decoder, SPEEX_SET_HANDLER, &stereoHandler);
        output.resize(static_cast<size_t>(frameSize) * channels);
    }
    // The stereo state goes after the decoder, whose registered handler points at it.
    ~Direct()
    {
        speex_encoder_destroy(encoder);
        speex_decoder_destroy(decoder);
        speex_bits_destroy(&encodeBits);
        speex_bits_destroy(&decodeBits);
        speex_stereo_state_destroy(stereo);
    }
    // Codes one packet from perChannel samples of each channel; samples beyond the last whole
    // frame are ignored. Resetting the bits starts a new packet, while the encoder keeps its
    // history from earlier ones.
    void Encode(const int16_t* samples, size_t perChannel)
    {
        int16_t* block = const_cast<int16_t*>(samples);
        if (channels == 2)
        {
            input.assign(samples, samples + perChannel * 2);
            block = input.data();
        }
        speex_bits_reset(&encodeBits);
        for (size_t f = 0; f < perChannel / static_cast<size_t>(frameSize); ++f)
        {
            // The offset counts interleaved samples: with 320 samples per channel and two
            // channels, frame 1 starts at 640.
            spx_int16_t* frame = block + f * static_cast<size_t>(frameSize) * channels;
            // Has to precede the mono encoder: it writes the side information to the bits and
            // leaves the folded mono signal at the start of the frame, which the next call codes.
            if (channels == 2)
                speex_encode_stereo_int(frame, frameSize, &encodeBits);
            speex_encode_int(encoder, frame, &encodeBits);
        }
        packetLength = speex_bits_write(&encodeBits, packet, sizeof(packet));
        speex_encoder_ctl(encoder, SPEEX_GET_BITRATE, &bitRate);
    }
    void Decode(const std::vector<uint8_t>& bytes)
    {
        speex_bits_read_from(&decodeBits,
                             const_cast<char*>(reinterpret_cast<const char*>(bytes.data())),
                             static_cast<int>(bytes.size()));
        // Zero means a frame was decoded; the end of the packet or a corrupt stream gives a
        // negative answer and ends the loop. Each frame overwrites the one before.
        while (speex_decode_int(decoder, &decodeBits, output.data()) == 0)
        {
            if (channels == 2)
                speex_decode_stereo_int(output.data(), frameSize, stereo);
            benchmark::DoNotOptimize(output.data());
        }
    }
};

// A direct library of the same settings as the plug-ins.
std::unique_ptr<Direct> MakeDirect(const qelaudiobench::PlugIns& ours, const Shape& shape)
{
    // The same cast as the plug-in's own Instance(), so ours.encoder must have been made by the
    // Speex encoder plug-in.
    return std::make_unique<Direct>(
        reinterpret_cast<const QelSpeexEncoderPlugInInstance*>(ours.encoder), shape.channels);
}

void BM_SpeexEncode(benchmark::State& state)
{
    const Shape& shape = kShapes[state.range(0)];
    qelaudiobench::EncodeBenchmark(state, Codec(), shape,
                                   [&](const qelaudiobench::PlugIns& ours)
                                   { return MakeDirect(ours, shape); });
}

void BM_SpeexDecode(benchmark::State& state)
{
    // Decoding also needs the plug-in's encoder, since MakeDirect reads the settings from it.
    const Shape& shape = kShapes[state.range(0)];
    qelaudiobench::DecodeBenchmark(state, Codec(), shape,
                                   [&](const qelaudiobench::PlugIns& ours)
                                   { return MakeDirect(ours, shape); });
}

} // namespace

// DenseRange includes both ends, hence the minus one: six shapes give the arguments 0 to 5.
BENCHMARK(BM_SpeexEncode)->DenseRange(0, std::size(kShapes) - 1);
BENCHMARK(BM_SpeexDecode)->DenseRange(0, std::size(kShapes) - 1);
