// Scalable decoding speed on a stream of two spatial layers: libx264 makes
// a 640x360 base (made at the first run into the build folder), the writer
// adds a dyadic 1280x720 layer of skipped slices. The decoder gets one NAL
// unit per call from memory, as the plug-in drives it, and the top layer's
// picture is taken per access unit. Counters: top-layer frames per second.
// - BM_SvcDecode/multi: both layers reconstructed (decode loop mode 2).
// - BM_SvcDecode/single: single loop (mode 0), the base reconstructed only
//   where the upper layer needs it.
// - BM_SvcDecode/*_inline: each skipped slice decoded on the calling thread
//   alone, against the default where the pool decodes one half (two
//   threads): the skipped slices' speed-up.
// Run: qel_svc_stream_writer_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Video/H264/Common/QelH264Status.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/QelH264Decoder.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/QelH264DecoderTesting.h"
#include "SDK/Qel/Video/H264/Codec/Tools/SvcStreamWriter/QelSvcStreamWriter.h"

namespace
{

using Bytes = std::vector<uint8_t>;

const std::string kAvc = std::string(QEL_BENCH_BINARY_DIR) + "/svc_bench_360p.264";

// The units of an Annex B stream, start codes removed.
std::vector<Bytes> SplitAnnexB(const Bytes& s)
{
    std::vector<Bytes> units;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= s.size())
    {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
        {
            if (start != std::string::npos)
            {
                size_t end = i;
                while (end > start && s[end - 1] == 0)
                    --end;
                units.emplace_back(s.begin() + long(start), s.begin() + long(end));
            }
            i += 3;
            start = i;
        }
        else
            ++i;
    }
    if (start != std::string::npos && start < s.size())
        units.emplace_back(s.begin() + long(start), s.end());
    return units;
}

const std::vector<Bytes>& Units()
{
    static const std::vector<Bytes> units = []
    {
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
            "testsrc2=size=640x360:rate=30 -frames:v 60 -pix_fmt yuv420p -bf 0 -c:v libx264 "
            "-profile:v baseline -x264-params ref=1:keyint=30 -f h264 " +
            kAvc;
        if (std::system(command.c_str()) != 0 || !QelH264DecoderInitialize())
            abort();
        std::ifstream in(kAvc, std::ios::binary);
        const Bytes avc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        QelSvcStreamRecipe recipe;
        std::string error;
        Bytes svc;
        if (!QelSvcStreamRecipeParse("d,skip", &recipe, &error) ||
            !QelSvcStreamWrite(avc, recipe, &svc, &error))
        {
            std::fprintf(stderr, "%s\n", error.c_str());
            abort();
        }
        return SplitAnnexB(svc);
    }();
    return units;
}

struct Decoder
{
    QelH264Decoder dec{};
    explicit Decoder(uint32_t loopMode)
    {
        QelH264DecCfg cfg;
        QelH264DecCfgConstruct(&cfg);
        cfg.maxThreads = 2;
        cfg.maxSLyrs = 2;
        cfg.maxDRFrames = 1;
        if (QelH264DecoderConstruct(&dec, &cfg, QelMallocAllocatorGetDefault()) == nullptr ||
            QelH264DecoderSetNumSLyrsToDecode(&dec, 2, loopMode) != QEL_H264_STATUS_Success)
            abort();
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() { QelH264DecoderDestruct(&dec); }
};

void BM_SvcDecode(benchmark::State& state, uint32_t loopMode, bool pool)
{
    const std::vector<Bytes>& units = Units();
    std::vector<QelDataBuffer> buffers(units.size());
    for (size_t i = 0; i < units.size(); ++i)
    {
        QelDataBufferConstruct(&buffers[i], units[i].size(), QelMallocAllocatorGetDefault());
        memcpy(buffers[i].data, units[i].data(), units[i].size());
        buffers[i].length = units[i].size();
    }
    QelH264DecoderSetSkipJobsQueuedForTesting(pool);
    QelYuv420Image image;
    QelYuv420ImageConstructDefault(&image, QelMallocAllocatorGetDefault());
    int64_t frames = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        auto d = std::make_unique<Decoder>(loopMode);
        state.ResumeTiming();
        uint32_t timestamp = 0;
        for (size_t i = 0; i < buffers.size(); ++i)
        {
            // A base slice starting at macroblock 0 opens an access unit.
            const uint8_t type = units[i][0] & 31;
            if ((type == 1 || type == 5) && units[i].size() > 1 && (units[i][1] & 0x80) != 0)
                timestamp += 3000;
            uint32_t outLayer = 0;
            const QelH264Status s =
                QelH264DecoderDecode(&d->dec, &buffers[i], true, timestamp, &outLayer);
            if (s != QEL_H264_STATUS_Success && s != QEL_H264_STATUS_UnsupportedSei)
            {
                state.SkipWithError(QelH264StatusGetString(s));
                break;
            }
            if (outLayer == 2)
            {
                QelH264DecodedImageInfo info;
                QelH264DecodedImageInfoConstructDefault(&info);
                bool more = false;
                if (QelH264DecoderGetYuv420Image(&d->dec, 1, &image, &info, &more) ==
                    QEL_H264_STATUS_Success)
                    ++frames;
            }
        }
        state.PauseTiming();
        d.reset();
        state.ResumeTiming();
    }
    QelH264DecoderSetSkipJobsQueuedForTesting(true);
    QelYuv420ImageDestruct(&image);
    for (QelDataBuffer& b : buffers)
        QelDataBufferDestruct(&b);
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_SvcDecode, multi, 2u, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SvcDecode, multi_inline, 2u, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SvcDecode, single, 0u, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SvcDecode, single_inline, 0u, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
