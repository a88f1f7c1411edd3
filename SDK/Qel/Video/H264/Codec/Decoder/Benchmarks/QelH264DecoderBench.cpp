// Decoder speed on x264 streams of different shapes (Benchmarks/clips.txt,
// made at the first run by Tests/make-clips.sh into the build folder):
// - BM_CavlcParse: the CAVLC macroblock layer of every slice of every
//   picture through the parse-only slice loop (skip runs with their P_Skip
//   vectors, then QelGetMbDataCavlc per coded macroblock). Only the loop is
//   timed, not the NAL and slice-header decoding before it. Counters: time
//   per macroblock and slice-data rate in Mbit/s.
// - BM_CabacParse: the same for CABAC streams through the CABAC slice data
//   loop (mb_skip_flag, QelGetMbDataCabac, end_of_slice_flag), without
//   reconstruction.
// - BM_FfmpegDecode: FFmpeg's decoder (libavcodec, one thread) decoding the
//   same stream whole, per macroblock, for scale.
// - BM_QelDecode: our decoder (one thread) decoding the same stream whole
//   (the CAVLC speed clips and the CABAC clips) as
//   the plug-in drives it: one NAL unit per call from memory, the output
//   image taken per picture. Counters: time per macroblock, frames per
//   second.
// Run pinned to one core:
//   taskset -c 2 qel_h264_decoder_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true
// - BM_QelSliceThreads/<clip>/threads:<n>/warm:<w>: our decoder with `n`
//   slice threads, the slices of each picture taken by `n` workers that
//   call Decode side by side (parameter sets and SEI first, on the timing
//   thread, which is one of the workers), the picture's image taken once
//   its slices are all back. With 1 and 2 threads on two cores the ratio of
//   the fps is the slice threads' gain; one thread decodes alone, with no
//   hand-over between threads. warm:0 makes a decoder per pass, so every
//   pass also builds the reference store at its first IDR (fresh memory:
//   mostly page faults, on one thread); warm:1 keeps one decoder for the
//   run, as a call does, and measures the slices alone.
//   Run pinned to two cores:
//   chrt -f 1 taskset -c 5,6 qel_h264_decoder_bench
//       --benchmark_filter=SliceThreads --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <emmintrin.h>

#include "QelCabacDecInternal.h"
#include "QelH264Decoder.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/Tests/ConferenceDecode.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/Tests/SliceLoop.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace
{
using slice_loop::Bytes;

const std::string kClipDir = std::string(QEL_BENCH_BINARY_DIR) + "/clips";

const std::vector<std::string> kClips = {"bl_360p", "bl_360p_intra", "bl_720p_noise",
                                         "bl_180p_slices", "high_cavlc_360p"};
// Whole-stream decoding only.
const std::vector<std::string> kSpeedClips = {"speed_tsrc_2m", "speed_tsrc_6m", "speed_mandel_2m",
                                              "speed_mandel_6m"};
const std::vector<std::string> kCabacClips = {"high_cabac_720p_2m", "high_cabac_720p_6m"};
// The comparison table: ours against FFmpeg's on the same streams. Run
//   taskset -c 2,3 qel_h264_decoder_bench --benchmark_filter=cmp_
//       --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
// and divide the median fps of BM_QelDecode by that of BM_FfmpegDecode.
const std::vector<std::string> kCompareClips = {"cmp_720p_cavlc_base_4s", "cmp_720p_cavlc_high",
                                                "cmp_720p_cabac_main", "cmp_720p_cabac_high_4s",
                                                "cmp_1080p_cabac_high_4s"};

// The runtime starts on first use (not during static initialisation), and
// the clips are made then.
void EnsureReady()
{
    static const bool ready = []
    {
        const std::string command =
            std::string("bash ") + QEL_BENCH_SOURCE_DIR + "/Tests/make-clips.sh " + kClipDir + " " +
            QEL_BENCH_SOURCE_DIR + "/Benchmarks/clips.txt >" + kClipDir + ".log 2>&1";
        if (std::system(command.c_str()) != 0)
        {
            fprintf(stderr, "making the clips failed, see %s.log\n", kClipDir.c_str());
            return false;
        }
        return QelH264DecoderInitialize();
    }();
    if (!ready)
        abort();
}

struct Decoder
{
    QelH264Decoder dec{};
    Decoder()
    {
        QelH264DecCfg cfg;
        QelH264DecCfgConstruct(&cfg);
        cfg.maxThreads = 1;
        cfg.maxSLyrs = 1;
        cfg.maxDRFrames = 1;
        if (QelH264DecoderConstruct(&dec, &cfg, QelMallocAllocatorGetDefault()) == nullptr)
            abort();
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() { QelH264DecoderDestruct(&dec); }
    QelH264Status Decode(const Bytes& nal)
    {
        QelDataBuffer b;
        QelDataBufferConstruct(&b, nal.size(), QelMallocAllocatorGetDefault());
        memcpy(b.data, nal.data(), nal.size());
        b.length = nal.size();
        const QelH264Status s = QelH264DecoderDecode(&dec, &b, true, 0, nullptr);
        QelDataBufferDestruct(&b);
        return s;
    }
};

const std::vector<Bytes>& Units(const std::string& clip)
{
    static std::map<std::string, std::vector<Bytes>> units;
    auto it = units.find(clip);
    if (it == units.end())
        it = units.emplace(clip, slice_loop::SplitAnnexB(kClipDir + "/" + clip + ".264")).first;
    return it->second;
}

QelH264Status NoStep(void*, QelH264DecSLyrData*, QelSlice*, uint32_t, bool)
{
    return QEL_H264_STATUS_Success;
}

// The CABAC slice loop over one slice, with the availability of the slices
// parsed so far; 0 when it ends at the slice's last byte.
int ParseCabacSlice(QelH264DecSLyrData* layer, QelSlice* slice, slice_loop::Picture& picture,
                    int sliceIndex)
{
    for (uint32_t m = slice->first_mb_in_slice; m < layer->numMbs; ++m)
        picture.sliceOf[m] = sliceIndex;
    for (uint32_t m = slice->first_mb_in_slice; m < layer->numMbs; ++m)
        layer->mbAvailWork[m] = slice_loop::Availability(picture, m, layer->widthInMbs);
    uint32_t count = 0;
    if (QelDecodeSliceDataCabac_(layer, slice, false, NoStep, nullptr, &count) != 0)
        return 1;
    for (uint32_t m = slice->first_mb_in_slice + count; m < layer->numMbs; ++m)
        picture.sliceOf[m] = -1;
    return slice->bs.position == slice->bs.dataEnd * 8 ? 0 : 1;
}

// Times the slice data loop of every slice of a clip whose entropy coding
// is `cabac`.
void BM_Parse(benchmark::State& state, const std::string& clip, bool cabac)
{
    EnsureReady();
    const std::vector<Bytes>& units = Units(clip);
    double macroblocks = 0, bits = 0;
    for (auto _ : state)
    {
        Decoder d;
        std::chrono::duration<double> spent{0};
        macroblocks = bits = 0;
        slice_loop::Picture picture;
        int sliceIndex = 0;
        for (const Bytes& nal : units)
        {
            const QelH264Status status = d.Decode(nal);
            const uint8_t type = nal[0] & 31;
            if (type != 1 && type != 5)
                continue;
            QelH264DecSLyrData* layer = d.dec.sqLyrData[0];
            QelSlice* slice = d.dec.slices[0];
            if (status != QEL_H264_STATUS_Success ||
                (layer->pps->entropy_coding_mode_flag != 0) != cabac)
            {
                state.SkipWithError("not a slice of this entropy coding the decoder takes");
                return;
            }
            // Decode went through the slice: parse its data again here.
            slice_loop::RereadSliceHeader(&d.dec);
            if (slice->first_mb_in_slice == 0)
            {
                QelMbListInit(layer->mbs, layer->numMbs);
                picture = {
                    {}, std::vector<int>(layer->numMbs, -1), std::vector<int>(layer->numMbs, -1)};
            }
            const uint64_t from = slice->bs.position;
            const auto start = std::chrono::steady_clock::now();
            const int parsed = cabac
                                   ? ParseCabacSlice(layer, slice, picture, sliceIndex)
                                   : slice_loop::ParseSliceData(layer, slice, picture, sliceIndex);
            spent += std::chrono::steady_clock::now() - start;
            if (parsed != 0)
            {
                state.SkipWithError("a slice did not parse");
                return;
            }
            bits += double(slice->bs.position - from);
            for (int s : picture.sliceOf)
                macroblocks += s == sliceIndex;
            ++sliceIndex;
        }
        state.SetIterationTime(spent.count());
    }
    state.counters["per_MB"] = benchmark::Counter(
        macroblocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["Mbit/s"] =
        benchmark::Counter(bits / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// The stream's access units as the raw H.264 demuxer cuts them.
struct Packets
{
    std::vector<AVPacket*> packets;
    double macroblocks = 0;
};

const Packets& Load(const std::string& clip)
{
    static std::map<std::string, Packets> loaded;
    auto it = loaded.find(clip);
    if (it != loaded.end())
        return it->second;
    Packets& p = loaded[clip];
    AVFormatContext* format = nullptr;
    const std::string path = kClipDir + "/" + clip + ".264";
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        abort();
    avformat_find_stream_info(format, nullptr);
    const AVCodecParameters* parameters = format->streams[0]->codecpar;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0)
    {
        p.packets.push_back(av_packet_clone(packet));
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    const double mbsPerPicture =
        double((parameters->width + 15) / 16 * ((parameters->height + 15) / 16));
    p.macroblocks = mbsPerPicture * double(p.packets.size());
    avformat_close_input(&format);
    return p;
}

void BM_FfmpegDecode(benchmark::State& state, const std::string& clip)
{
    EnsureReady();
    const Packets& p = Load(clip);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVFrame* frame = av_frame_alloc();
    int64_t frames = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        AVCodecContext* context = avcodec_alloc_context3(codec);
        context->thread_count = 1;
        if (avcodec_open2(context, codec, nullptr) < 0)
            abort();
        state.ResumeTiming();
        for (AVPacket* packet : p.packets)
        {
            avcodec_send_packet(context, packet);
            while (avcodec_receive_frame(context, frame) == 0)
                ++frames;
        }
        avcodec_send_packet(context, nullptr);
        while (avcodec_receive_frame(context, frame) == 0)
            ++frames;
        state.PauseTiming();
        avcodec_free_context(&context);
        state.ResumeTiming();
    }
    av_frame_free(&frame);
    if (frames != int64_t(p.packets.size()) * state.iterations())
        state.SkipWithError("FFmpeg did not decode every picture");
    state.counters["per_MB"] = benchmark::Counter(
        p.macroblocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

// The units as the decoder takes them, each in a buffer of its own.
using conference_decode::Buffers;

void BM_QelDecode(benchmark::State& state, const std::string& clip)
{
    EnsureReady();
    const std::vector<Bytes>& units = Units(clip);
    const double macroblocks = Load(clip).macroblocks;
    std::vector<QelDataBuffer> buffers = Buffers(units);
    QelYuv420Image image;
    QelYuv420ImageConstructDefault(&image, QelMallocAllocatorGetDefault());
    int64_t frames = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        auto d = std::make_unique<Decoder>();
        state.ResumeTiming();
        uint32_t timestamp = 0;
        for (size_t i = 0; i < buffers.size(); ++i)
        {
            const uint8_t type = units[i][0] & 31;
            if ((type == 1 || type == 5) && units[i].size() > 1 && (units[i][1] & 0x80) != 0)
                timestamp += 3600;
            uint32_t outLayer = 0;
            const QelH264Status s =
                QelH264DecoderDecode(&d->dec, &buffers[i], true, timestamp, &outLayer);
            if (s != QEL_H264_STATUS_Success && s != QEL_H264_STATUS_UnsupportedSei)
            {
                state.SkipWithError("a unit was refused");
                break;
            }
            if (outLayer == 1)
            {
                QelH264DecodedImageInfo info;
                QelH264DecodedImageInfoConstructDefault(&info);
                bool more = false;
                if (QelH264DecoderGetYuv420Image(&d->dec, 0, &image, &info, &more) ==
                    QEL_H264_STATUS_Success)
                    ++frames;
            }
        }
        state.PauseTiming();
        d.reset();
        state.ResumeTiming();
    }
    QelYuv420ImageDestruct(&image);
    for (QelDataBuffer& b : buffers)
        QelDataBufferDestruct(&b);
    state.counters["per_MB"] = benchmark::Counter(
        macroblocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

// A unit that starts a picture: a slice whose first_mb_in_slice (the
// header's first code) is 0, a single 1 bit.
bool StartsPicture(const Bytes& unit)
{
    const uint8_t type = unit[0] & 31;
    return (type == 1 || type == 5) && unit.size() > 1 && (unit[1] & 0x80) != 0;
}

// Where the slice workers meet before and after each picture. A worker that
// sleeps runs again only some tens to hundreds of microseconds after it is
// woken (more on a loaded machine), a large share of a picture's time: as
// the slice threads of a plug-in that keeps them busy, a worker waits
// spinning for up to a picture's time before it sleeps.
class SliceBarrier
{
  public:
    explicit SliceBarrier(uint32_t threads) : threads_(threads) {}
    void ArriveAndWait()
    {
        const uint32_t generation = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_)
        {
            // Reset before the release: a worker let through arrives at
            // the next meeting only after it has seen the new generation.
            arrived_.store(0, std::memory_order_relaxed);
            generation_.store(generation + 1, std::memory_order_release);
            generation_.notify_all();
            return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        while (generation_.load(std::memory_order_acquire) == generation)
        {
            if (std::chrono::steady_clock::now() >= until)
                generation_.wait(generation, std::memory_order_acquire);
            else
                for (int k = 0; k < 16; ++k)
                    _mm_pause();
        }
    }

  private:
    const uint32_t threads_;
    std::atomic<uint32_t> arrived_{0}, generation_{0};
};

void BM_QelSliceThreads(benchmark::State& state, const std::string& clip)
{
    EnsureReady();
    const std::vector<Bytes>& units = Units(clip);
    const double macroblocks = Load(clip).macroblocks;
    const int threads = int(state.range(0));
    // Pictures: the units before their first slice, then their slices.
    struct Picture
    {
        std::vector<size_t> before, slices;
    };
    std::vector<Picture> pictures;
    std::vector<size_t> pending;
    for (size_t i = 0; i < units.size(); ++i)
    {
        const uint8_t type = units[i][0] & 31;
        if (type != 1 && type != 5)
        {
            pending.push_back(i);
            continue;
        }
        if (StartsPicture(units[i]) || pictures.empty())
        {
            pictures.push_back({pending, {}});
            pending.clear();
        }
        pictures.back().slices.push_back(i);
    }
    std::vector<QelDataBuffer> buffers = Buffers(units);
    QelYuv420Image image;
    QelYuv420ImageConstructDefault(&image, QelMallocAllocatorGetDefault());
    int64_t frames = 0;
    std::atomic<bool> failed{false};
    // The decoder: one per pass (its reference store built again at the
    // first IDR of every pass, inside the timing), or with `warm` one for
    // the whole run, whose store the passes after the first find built.
    const bool warm = state.range(1) != 0;
    QelH264Decoder dec{};
    auto construct = [&]
    {
        QelH264DecCfg cfg;
        QelH264DecCfgConstruct(&cfg);
        cfg.maxThreads = uint32_t(threads);
        cfg.maxSLyrs = 1;
        cfg.maxDRFrames = 1;
        if (QelH264DecoderConstruct(&dec, &cfg, QelMallocAllocatorGetDefault()) == nullptr)
            abort();
    };
    const Picture* current = nullptr;
    std::atomic<size_t> next{0};
    std::atomic<bool> out{false}, stop{false};
    // The timing thread is one of the workers: `threads` threads in all,
    // so none of them waits on a core another needs.
    SliceBarrier sync{uint32_t(threads)};
    auto decode = [&](size_t unit, uint32_t timestamp)
    {
        uint32_t outLayer = 0;
        const QelH264Status s =
            QelH264DecoderDecode(&dec, &buffers[unit], true, timestamp, &outLayer);
        if (s != QEL_H264_STATUS_Success && s != QEL_H264_STATUS_UnsupportedSei)
            failed = true;
        if (outLayer == 1)
            out = true;
    };
    uint32_t timestamp = 0;
    auto take = [&]
    {
        for (size_t k; (k = next.fetch_add(1)) < current->slices.size();)
            decode(current->slices[k], timestamp);
    };
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t)
        workers.emplace_back(
            [&]
            {
                for (;;)
                {
                    sync.ArriveAndWait();
                    if (stop)
                        return;
                    take();
                    sync.ArriveAndWait();
                }
            });
    if (warm)
        construct();
    for (auto _ : state)
    {
        if (!warm)
        {
            state.PauseTiming();
            construct();
            state.ResumeTiming();
        }
        for (const Picture& p : pictures)
        {
            for (size_t unit : p.before)
                decode(unit, timestamp);
            timestamp += 3600;
            current = &p;
            next = 0;
            out = false;
            sync.ArriveAndWait();
            take();
            sync.ArriveAndWait();
            if (out)
            {
                QelH264DecodedImageInfo info;
                QelH264DecodedImageInfoConstructDefault(&info);
                bool more = false;
                if (QelH264DecoderGetYuv420Image(&dec, 0, &image, &info, &more) ==
                    QEL_H264_STATUS_Success)
                    ++frames;
            }
        }
        if (!warm)
        {
            state.PauseTiming();
            QelH264DecoderDestruct(&dec);
            state.ResumeTiming();
        }
        if (failed)
        {
            state.SkipWithError("a unit was refused");
            break;
        }
    }
    stop = true;
    sync.ArriveAndWait();
    for (std::thread& w : workers)
        w.join();
    if (warm)
        QelH264DecoderDestruct(&dec);
    QelYuv420ImageDestruct(&image);
    for (QelDataBuffer& b : buffers)
        QelDataBufferDestruct(&b);
    if (frames != int64_t(pictures.size()) * state.iterations())
        state.SkipWithError("not every picture came out");
    state.counters["per_MB"] = benchmark::Counter(
        macroblocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

const int kRegistered = []
{
    for (const std::string& clip : kCompareClips)
    {
        benchmark::RegisterBenchmark(("BM_QelDecode/" + clip).c_str(), BM_QelDecode, clip)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_FfmpegDecode/" + clip).c_str(), BM_FfmpegDecode, clip)
            ->Unit(benchmark::kMillisecond);
    }
    for (const char* clip :
         {"cmp_720p_cavlc_base_4s", "cmp_720p_cabac_high_4s", "cmp_1080p_cabac_high_4s"})
        benchmark::RegisterBenchmark((std::string("BM_QelSliceThreads/") + clip).c_str(),
                                     BM_QelSliceThreads, clip)
            ->ArgNames({"threads", "warm"})
            ->Args({1, 0})
            ->Args({2, 0})
            ->Args({1, 1})
            ->Args({2, 1})
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    for (const std::string& clip : kSpeedClips)
    {
        benchmark::RegisterBenchmark(("BM_QelDecode/" + clip).c_str(), BM_QelDecode, clip)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_FfmpegDecode/" + clip).c_str(), BM_FfmpegDecode, clip)
            ->Unit(benchmark::kMillisecond);
    }
    for (const std::string& clip : kClips)
    {
        benchmark::RegisterBenchmark(("BM_CavlcParse/" + clip).c_str(), BM_Parse, clip, false)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_FfmpegDecode/" + clip).c_str(), BM_FfmpegDecode, clip)
            ->Unit(benchmark::kMillisecond);
    }
    for (const std::string& clip : kCabacClips)
    {
        benchmark::RegisterBenchmark(("BM_CabacParse/" + clip).c_str(), BM_Parse, clip, true)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_QelDecode/" + clip).c_str(), BM_QelDecode, clip)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_FfmpegDecode/" + clip).c_str(), BM_FfmpegDecode, clip)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();
} // namespace
