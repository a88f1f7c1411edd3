// Decoder processor time on the stream a conference peer sends: our own
// encoder in the conference's operating mode (1,1,1: a 1280x720 layer over a
// 640x360 base, four temporal layers), camera-like content at 600 kbit/s,
// 300 pictures, made at the first run by the encoder's comparison program
// into the build folder. The decoder is driven as the plug-in drives it: six
// layers allowed, two decoded in loop mode 1, one NAL unit per call, the
// units of temporal layer 0 handed in as the ones to keep (so that the base
// stays decodable for the receive path's fall-back), the top layer's picture
// taken per access unit.
// - BM_ConfDecode/top: as above. Counter: processor time (the process's,
//   all threads) per picture.
// - BM_ConfDecode/base: only the base layer asked for and shown (the upper
//   layer's units are not handed in).
// Run pinned to one core:
//   taskset -c 2 qel_h264_decoder_bench --benchmark_filter=BM_ConfDecode
//       --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
// QEL_CONF_MD5=1 prints the MD5 of the shown pictures (all planes, in
// order) once, to check that a change to the decoder keeps them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "QelH264Decoder.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Security/QelMd5.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/Tests/ConferenceDecode.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/Tests/SliceLoop.h"

namespace
{
using slice_loop::Bytes;

const std::string kConfDir = std::string(QEL_BENCH_BINARY_DIR) + "/conf";
const std::string kConfStream = kConfDir + "/camera-ours-600-l1.264";

const std::vector<Bytes>& ConfUnits()
{
    static const std::vector<Bytes> units = []
    {
        FILE* f = fopen(kConfStream.c_str(), "rb");
        if (f != nullptr)
            fclose(f);
        else
        {
            // The source frames the program writes beside the stream are
            // not needed afterwards (400 MB).
            const std::string command = std::string(QEL_BENCH_ENCODER_COMPARE) +
                                        " --mode 1,1,1 --source camera --size 1280x720 "
                                        "--frames 300 --kbps 600 --encoders ours --out " +
                                        kConfDir + " >" + kConfDir + ".log 2>&1 && rm -f " +
                                        kConfDir + "/camera.y4m";
            if (std::system(("mkdir -p " + kConfDir + " && " + command).c_str()) != 0)
            {
                fprintf(stderr, "making the conference stream failed, see %s.log\n",
                        kConfDir.c_str());
                abort();
            }
        }
        if (!QelH264DecoderInitialize())
            abort();
        return slice_loop::SplitAnnexB(kConfStream);
    }();
    return units;
}

double ProcessSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Decodes the stream once with `layers` layers asked for; the shown
// pictures' MD5 in md5 when given. The processor time from the first
// picture shown (the decoder's construction and the layers' set-up at the
// first IDR come once a call) to the end in *seconds, the pictures shown
// in that time returned.
int64_t DecodeConf(const std::vector<Bytes>& units, const std::vector<QelDataBuffer>& buffers,
                   uint32_t layers, QelMd5Ctx* md5, bool* failed, double* seconds)
{
    int64_t frames = 0;
    double start = 0;
    const QelH264Status status = conference_decode::Decode(
        units, buffers, {layers, 1, true},
        [&](QelH264Status got, const QelYuv420Image& image)
        {
            if (got != QEL_H264_STATUS_Success)
                return;
            if (frames++ == 0)
                start = ProcessSeconds();
            if (md5 != nullptr)
                for (const QelPlane* p : {&image.y, &image.u, &image.v})
                    for (uint64_t y = 0; y < p->impl->height; ++y)
                        QelMd5CtxUpdate(md5, p->startPixel + y * p->impl->pitch, p->impl->width);
        });
    if (seconds != nullptr)
        *seconds = ProcessSeconds() - start;
    if (status != QEL_H264_STATUS_Success)
    {
        fprintf(stderr, "a unit was refused: %d\n", int(status));
        *failed = true;
    }
    return frames - 1;
}

void BM_ConfDecode(benchmark::State& state, uint32_t layers)
{
    const std::vector<Bytes>& units = ConfUnits();
    std::vector<QelDataBuffer> buffers = conference_decode::Buffers(units);
    bool failed = false;
    static bool printed[2] = {};
    if (getenv("QEL_CONF_MD5") != nullptr && !printed[layers - 1])
    {
        printed[layers - 1] = true;
        QelMd5Ctx md5;
        QelMd5CtxConstruct(&md5);
        const int64_t n = DecodeConf(units, buffers, layers, &md5, &failed, nullptr) + 1;
        uint8_t digest[16];
        QelMd5CtxFinal(&md5, digest);
        QelMd5CtxDestruct(&md5);
        fprintf(stderr, "layers %u: %lld pictures, MD5 ", layers, static_cast<long long>(n));
        for (uint8_t b : digest)
            fprintf(stderr, "%02x", b);
        fprintf(stderr, "\n");
    }
    int64_t frames = 0;
    double seconds = 0;
    for (auto _ : state)
    {
        double spent = 0;
        frames += DecodeConf(units, buffers, layers, nullptr, &failed, &spent);
        seconds += spent;
        state.SetIterationTime(spent);
        if (failed)
        {
            state.SkipWithError("a unit was refused");
            break;
        }
    }
    for (QelDataBuffer& b : buffers)
        QelDataBufferDestruct(&b);
    state.counters["ms_per_picture"] = frames > 0 ? 1e3 * seconds / double(frames) : 0;
    state.counters["pictures"] = double(frames) / double(state.iterations());
}

const bool registered = []
{
    benchmark::RegisterBenchmark("BM_ConfDecode/top", BM_ConfDecode, 2u)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ConfDecode/base", BM_ConfDecode, 1u)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    return true;
}();
} // namespace
