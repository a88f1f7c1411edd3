// G.711 mu-law encode and decode of 20 ms frames (160 samples) against
// libavcodec's pcm_mulaw, used the way a caller would (frames and packets
// reused). Runs are interleaved; the ratios are printed at the end.
#include <benchmark/benchmark.h>

// The FFmpeg headers declare plain C functions without a guard of their own; with C++ linkage the
// names would not be found when linking.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "QelG711Encoder.h"
#include "SDK/Qel/Audio/G711/Codec/Decoder/QelG711Decoder.h"
#include "SDK/Qel/Os/QelAllocator.h"

namespace
{

constexpr int kFrame = 160;

// Several shapes: speech-like tones with noise, quiet noise, full-scale square.
std::vector<int16_t> Input()
{
    // The fixed seed gives each benchmark and each round the same signal, so their times can be
    // compared.
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 700);
    std::vector<int16_t> v;
    for (int i = 0; i < 8000; ++i)
    {
        const double t = i / 8000.0;
        // One second at 8000 Hz: half tones, a quarter quiet noise, and a quarter square wave that
        // flips every 20 samples, which makes 200 Hz.
        double s;
        if (i < 4000)
            s = 9000 * std::sin(2 * M_PI * 300 * t) + 4000 * std::sin(2 * M_PI * 1700 * t) +
                noise(rng);
        else if (i < 6000)
            s = noise(rng) / 10;
        else
            s = (i / 20) % 2 ? 32767 : -32768;
        // Clamped first, because converting a double outside the 16-bit range is undefined.
        v.push_back(static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, s))));
    }
    return v;
}

void OursEncode(benchmark::State& state)
{
    const std::vector<int16_t> in = Input();
    uint8_t out[kFrame];
    size_t at = 0;
    for (auto _ : state)
    {
        QelG711MuLawEncode(in.data() + at, kFrame, out, kFrame);
        benchmark::DoNotOptimize(out);
        // Wraps at 8000 - 160 = 7840, which is 49 frames. The offset runs 0, 160, ... 7680 and
        // then returns to 0, so a read never passes the end of the input.
        at = (at + kFrame) % (in.size() - kFrame);
    }
}

void OursDecode(benchmark::State& state)
{
    const std::vector<int16_t> in = Input();
    std::vector<uint8_t> coded(in.size());
    // Coded before the timed loop, so that only expansion is measured.
    QelG711MuLawEncode(in.data(), static_cast<int32_t>(in.size()), coded.data(),
                       static_cast<int32_t>(in.size()));
    QelAllocator allocator;
    QelMallocAllocatorConstruct(&allocator);
    QelG711Decoder decoder;
    QelG711DecoderConstruct(&decoder, &allocator);
    size_t at = 0;
    for (auto _ : state)
    {
        // A frame expands to 320 bytes, well within the decoder's initial 1024, so the loop runs
        // without new storage for the output.
        benchmark::DoNotOptimize(QelG711DecoderMuLawDecode(&decoder, coded.data() + at, kFrame));
        at = (at + kFrame) % (coded.size() - kFrame);
    }
    QelG711DecoderDestruct(&decoder);
}

// Opens the mu-law codec for 8000 Hz mono in either direction. The caller owns the context and
// releases it with avcodec_free_context.
AVCodecContext* Open(bool encoder)
{
    const AVCodec* codec = encoder ? avcodec_find_encoder(AV_CODEC_ID_PCM_MULAW)
                                   : avcodec_find_decoder(AV_CODEC_ID_PCM_MULAW);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->sample_rate = 8000;
    c->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&c->ch_layout, 1);
    avcodec_open2(c, codec, nullptr);
    return c;
}

void AvEncode(benchmark::State& state)
{
    const std::vector<int16_t> in = Input();
    AVCodecContext* c = Open(true);
    AVFrame* frame = av_frame_alloc();
    // Sample count, format and channel layout have to be set before av_frame_get_buffer, which
    // computes the buffer size from them.
    frame->nb_samples = kFrame;
    frame->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&frame->ch_layout, 1);
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    size_t at = 0;
    for (auto _ : state)
    {
        // The encoder may still hold a reference to the frame's data; this call then gives the
        // frame its own buffer, so that the copy below does not overwrite samples in use.
        av_frame_make_writable(frame);
        memcpy(frame->data[0], in.data() + at, kFrame * 2);
        avcodec_send_frame(c, frame);
        avcodec_receive_packet(c, packet);
        benchmark::DoNotOptimize(packet->data);
        // Releases the coded data but keeps the packet structure for the next pass.
        av_packet_unref(packet);
        at = (at + kFrame) % (in.size() - kFrame);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
}

void AvDecode(benchmark::State& state)
{
    const std::vector<int16_t> in = Input();
    std::vector<uint8_t> coded(in.size());
    QelG711MuLawEncode(in.data(), static_cast<int32_t>(in.size()), coded.data(),
                       static_cast<int32_t>(in.size()));
    AVCodecContext* c = Open(false);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    av_new_packet(packet, kFrame);
    size_t at = 0;
    for (auto _ : state)
    {
        // As with the frame in AvEncode, the decoder may still refer to the data of the previous
        // send.
        av_packet_make_writable(packet);
        memcpy(packet->data, coded.data() + at, kFrame);
        avcodec_send_packet(c, packet);
        avcodec_receive_frame(c, frame);
        benchmark::DoNotOptimize(frame->data[0]);
        av_frame_unref(frame);
        at = (at + kFrame) % (coded.size() - kFrame);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
}

class Collector : public benchmark::ConsoleReporter
{
  public:
    // Lowest time seen for each benchmark name. The rounds register the same names, so their
    // results fold into one entry per name.
    std::map<std::string, double> best;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The base class still prints its usual table; this override only adds the bookkeeping.
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
        {
            const double ns = r.GetAdjustedRealTime();
            const std::string name = r.benchmark_name();
            if (!best.count(name) || ns < best[name])
                best[name] = ns;
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    // Registering all four in turn, three times over, spreads a slow phase of the machine across
    // both libraries instead of charging it to one.
    for (int round = 0; round < 3; ++round)
    {
        benchmark::RegisterBenchmark("ours encode", OursEncode);
        benchmark::RegisterBenchmark("libavcodec encode", AvEncode);
        benchmark::RegisterBenchmark("ours decode", OursDecode);
        benchmark::RegisterBenchmark("libavcodec decode", AvDecode);
    }
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    printf("\nns per 20 ms frame (best of 3 interleaved rounds):\n");
    for (const char* op : {"encode", "decode"})
    {
        // The keys are put together from the names registered above, so a renamed benchmark has to
        // be changed here too; a name without a result reads as 0.
        const double ours = collector.best[std::string("ours ") + op];
        const double av = collector.best[std::string("libavcodec ") + op];
        printf("%s: ours %.1f  libavcodec %.1f  ours/libavcodec %.2f\n", op, ours, av, ours / av);
    }
    benchmark::Shutdown();
    return 0;
}
