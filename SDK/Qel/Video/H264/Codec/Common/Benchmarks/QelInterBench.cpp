// Inter prediction kernels: luma interpolation at every quarter position in
// widths 16, 8 and 4 (square blocks), chroma at the four kinds of eighth
// position in widths 8, 4 and 2, and weighted prediction of an 8x8 luma and
// a 4x4 chroma block. With QEL_FFMPEG_H264DSP_DIR the same blocks go through
// FFmpeg's put_h264_qpel_pixels_tab, put_h264_chroma_pixels_tab and
// weight_h264_pixels_tab, after checking that both give the same bytes.
// Each benchmark runs a batch of 256 blocks at scattered positions of one
// padded 256 x 256 plane; the names are <kind>/<side>/<width>/<position>
// (chroma: the width's own kernel, which decoding calls and which faces
// FFmpeg's per-width entry, and the general sse2 and avx2 entry points).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "QelH264CodecCommon.h"
#include "QelInterpolate.h"
#include "QelWeightedPred.h"

#ifdef QEL_HAVE_FFMPEG_H264DSP
// The FFmpeg headers are plain C, so their declarations need C linkage here; without it the linker
// would look for C++ mangled names.
extern "C"
{
#include <libavcodec/h264chroma.h>
#include <libavcodec/h264dsp.h>
#include <libavcodec/h264qpel.h>
}
#endif

namespace
{

// Also the item count per iteration in every SetItemsProcessed call, and Dst lays these 256 blocks
// out as a 16 x 16 grid of cells.
constexpr int kBlocks = 256;
constexpr uint32_t kPitch = 320; // 256 samples and 32 on each side
constexpr uint32_t kRows = 320;

// The local static runs the initialisation once, on the first call. The calls sit in the benchmark
// bodies, so this happens when a benchmark runs and not while Register fills the list.
void EnsureInit()
{
    static const bool ready = QelH264CodecCommonInitialize();
    if (!ready)
        abort();
}

// The source picture, the block positions in it and the destination area, used alike by our
// kernels and by FFmpeg's.
struct Plane
{
    Plane()
    {
        // A fixed seed gives the same samples on every run, so timings of different runs are made
        // on the same data.
        std::mt19937 rng(1);
        samples.resize(size_t(kPitch) * kRows);
        for (auto& s : samples)
            s = uint8_t(rng());
        // Block positions inside the visible 256 x 256, 16-sample apart rows
        // so that both sides read the same scattered places.
        for (int b = 0; b < kBlocks; ++b)
            offsets.push_back((32 + rng() % 236) * kPitch + 32 + rng() % 236);
        // The 64 extra bytes leave room for Dst to move its base up by as much as 15 bytes.
        out.resize(size_t(kPitch) * kRows + 64);
    }
    // Positions start at 32 to 267 in both directions. A 16-wide block then ends at 282 at most,
    // and the six-tap luma filter, which reads 2 samples before and 3 after, stays within 30 to
    // 285 of the 320.
    const uint8_t* Src(int b) const { return samples.data() + offsets[size_t(b)]; }
    // Destinations 16-byte aligned, on the same pitch (FFmpeg shares it).
    uint8_t* Dst(int b)
    {
        // With an address that is 5 modulo 16 this adds 11. The outer modulo turns the 16 of an
        // already aligned address into 0.
        uint8_t* base = out.data() + (16 - reinterpret_cast<uintptr_t>(out.data()) % 16) % 16;
        // Block 37 goes to row 5 * 16 = 80 and column 2 * 16 = 32. Each block has a 16 x 16 cell
        // of its own, and as the pitch is a multiple of 16, every row of a block is aligned like
        // its first.
        return base + size_t(b % 16) * 16 * kPitch + size_t(b / 16) * 16;
    }
    std::vector<uint8_t> samples;
    // Byte offsets into samples, one per block.
    std::vector<size_t> offsets;
    // Output of the interpolation kernels, but both input and output of the weighting ones, which
    // work in place.
    std::vector<uint8_t> out;
};

// Built on the first call and then shared by every benchmark, so all read the same source blocks.
// The contents of out carry over from one benchmark to the next.
Plane& SharedPlane()
{
    static Plane plane;
    return plane;
}

// Any width other than 8 or 4 gets the 2-wide kernel, so callers must pass 8, 4 or 2.
QelInterpolateBlockFn ChromaKernel(int width)
{
    return width == 8   ? QelInterpolateChroma8_
           : width == 4 ? QelInterpolateChroma4_
                        : QelInterpolateChroma2_;
}

QelInterpolateBlockFn LumaKernel(int width)
{
    return width == 16  ? QelInterpolateLuma16_
           : width == 8 ? QelInterpolateLuma8_
                        : QelInterpolateLuma4_;
}

// pos packs the quarter-sample fractions as x + 4 * y: pos 6 is x = 2, y = 1. FFmpeg's table is
// indexed the same way, so one number serves both sides. The last kernel argument is the height,
// equal to the width for these square blocks.
void OursLuma(benchmark::State& state, int width, int pos)
{
    EnsureInit();
    Plane& p = SharedPlane();
    // Chosen before the timed loop so that the selection is not part of the measurement.
    const QelInterpolateBlockFn kernel = LumaKernel(width);
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            kernel(p.Src(b), kPitch, p.Dst(b), kPitch, uint32_t(pos & 3), uint32_t(pos >> 2),
                   uint32_t(width));
    // Makes the output buffer count as used, so that the compiler cannot drop the work that fills
    // it.
    benchmark::DoNotOptimize(p.out.data());
    // Counts blocks, so the reported items per second are blocks per second whatever their width.
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

// The general entry point of the AVX2 form (16 wide in one register).
void OursLumaAvx2(benchmark::State& state, int width, int pos)
{
    EnsureInit();
    Plane& p = SharedPlane();
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            QelInterpolateLuma_AVX2_(p.Src(b), kPitch, p.Dst(b), kPitch, uint32_t(pos & 3),
                                     uint32_t(pos >> 2), uint32_t(width), uint32_t(width));
    benchmark::DoNotOptimize(p.out.data());
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

// The kernel is a parameter so that one body times both the sse2 and the avx2 entry point. xF and
// yF are in eighths of a sample, and width is passed twice because the general form takes width
// and height.
void OursChroma(benchmark::State& state, QelInterpolateFn kernel, int width, int xF, int yF)
{
    EnsureInit();
    Plane& p = SharedPlane();
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            kernel(p.Src(b), kPitch, p.Dst(b), kPitch, uint32_t(xF), uint32_t(yF), uint32_t(width),
                   uint32_t(width));
    benchmark::DoNotOptimize(p.out.data());
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

void OursChromaFixed(benchmark::State& state, int width, int xF, int yF)
{
    EnsureInit();
    Plane& p = SharedPlane();
    const QelInterpolateBlockFn kernel = ChromaKernel(width);
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            kernel(p.Src(b), kPitch, p.Dst(b), kPitch, uint32_t(xF), uint32_t(yF), uint32_t(width));
    benchmark::DoNotOptimize(p.out.data());
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

// Only index 0 of list 0 is filled. With a denominator of 2^5 a weight of 32 means 1.0, so a luma
// sample of 100 becomes ((100 * 41 + 16) >> 5) - 7 = 121 and a chroma sample of 100 becomes ((100
// * 29 + 16) >> 5) + 3 = 94. The FFmpeg calls below repeat these numbers as literals, so both
// places must change together.
QelPredWeightTable Weights()
{
    QelPredWeightTable t;
    memset(&t, 0, sizeof t);
    t.luma_log2_weight_denom = t.chroma_log2_weight_denom = 5;
    t.luma_weight_l0[0] = 41;
    t.luma_offset_l0[0] = -7;
    t.chroma_weight_l0[0][0] = 29;
    t.chroma_offset_l0[0][0] = 3;
    t.chroma_weight_l0[0][1] = 29;
    t.chroma_offset_l0[0][1] = 3;
    return t;
}

// Weights the destination blocks in place, so each iteration takes the output of the one before as
// its input.
void OursWeightLuma(benchmark::State& state)
{
    EnsureInit();
    Plane& p = SharedPlane();
    const QelPredWeightTable t = Weights();
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            QelWpGetLumaPred_SSE2_(&t, 0, p.Dst(b), kPitch);
    benchmark::DoNotOptimize(p.out.data());
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

// Both chroma blocks of one call, as the macroblock walk weights them.
void OursWeightChroma(benchmark::State& state)
{
    EnsureInit();
    Plane& p = SharedPlane();
    const QelPredWeightTable t = Weights();
    // The second chroma block starts 8 bytes to the right in the same 16-byte cell, so the two
    // 4-wide blocks overlap neither each other nor the next cell.
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            QelWpGetChromaPred_SSE_(&t, 0, p.Dst(b), p.Dst(b) + 8, kPitch);
    benchmark::DoNotOptimize(p.out.data());
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

#ifdef QEL_HAVE_FFMPEG_H264DSP
// One context of each FFmpeg table, set up on first use.
template <typename Context> Context* PeerContext(void (*init)(Context*))
{
    // A static in a template exists once per Context type, not per init function: a second init
    // function for the same type would never run.
    static Context context;
    // The comma expression runs init and then yields true, which ties the set-up to the one-time
    // initialisation of this static.
    static const bool ready = (init(&context), true);
    (void)ready;
    return &context;
}
H264QpelContext* PeerQpel()
{
    return PeerContext<H264QpelContext>([](H264QpelContext* c) { ff_h264qpel_init(c, 8); });
}
H264ChromaContext* PeerChroma()
{
    return PeerContext<H264ChromaContext>([](H264ChromaContext* c) { ff_h264chroma_init(c, 8); });
}
// The arguments after the context are the bit depth, 8, and the chroma format, 1 for 4:2:0.
H264DSPContext* PeerDsp()
{
    return PeerContext<H264DSPContext>([](H264DSPContext* c) { ff_h264dsp_init(c, 8, 1); });
}
// FFmpeg orders its luma tables from the widest block down: 16, 8, 4. The chroma table starts at
// 8, so its caller passes twice the width: chroma 4 gives 8 and so index 1.
int SizeIndex(int width)
{
    return width == 16 ? 0 : width == 8 ? 1 : 2;
}

// Both sides on every block of the batch must give the same bytes.
void Check(bool same, const char* what, int width, int pos)
{
    // A mismatch ends the whole program, so no time is reported for a function whose output
    // differs.
    if (!same)
    {
        fprintf(stderr, "FFmpeg and ours differ: %s width %d position %d\n", what, width, pos);
        abort();
    }
}

// Both sides write to the same destination block, so our result is copied to a before FFmpeg
// overwrites it. The copies use rows of 16 bytes. For widths 8 and 4 the unused bytes stay zero in
// both vectors, which lets a == b compare them whole.
void CheckLuma(int width, int pos)
{
    Plane& p = SharedPlane();
    std::vector<uint8_t> a(16 * 16), b(16 * 16);
    for (int k = 0; k < kBlocks; ++k)
    {
        LumaKernel(width)(p.Src(k), kPitch, p.Dst(k), kPitch, uint32_t(pos & 3), uint32_t(pos >> 2),
                          uint32_t(width));
        for (int r = 0; r < width; ++r)
            memcpy(&a[size_t(r) * 16], p.Dst(k) + size_t(r) * kPitch, size_t(width));
        // FFmpeg takes the destination first and a single stride for source and destination.
        PeerQpel()->put_h264_qpel_pixels_tab[SizeIndex(width)][pos](p.Dst(k), p.Src(k), kPitch);
        for (int r = 0; r < width; ++r)
            memcpy(&b[size_t(r) * 16], p.Dst(k) + size_t(r) * kPitch, size_t(width));
        Check(a == b, "luma", width, pos);
    }
}

// The comparison runs before the timed loop and is not measured, but it is repeated each time the
// library calls this function to settle the iteration count.
void PeerLuma(benchmark::State& state, int width, int pos)
{
    EnsureInit();
    CheckLuma(width, pos);
    Plane& p = SharedPlane();
    const qpel_mc_func fn = PeerQpel()->put_h264_qpel_pixels_tab[SizeIndex(width)][pos];
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            fn(p.Dst(b), p.Src(b), kPitch);
    benchmark::DoNotOptimize(p.out.data());
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

void PeerChromaMc(benchmark::State& state, int width, int xF, int yF)
{
    EnsureInit();
    Plane& p = SharedPlane();
    // The doubled width maps 8, 4 and 2 to table entries 0, 1 and 2.
    const h264_chroma_mc_func fn = PeerChroma()->put_h264_chroma_pixels_tab[SizeIndex(width * 2)];
    std::vector<uint8_t> a(64), b(64);
    // Packs the block just written at Dst(k) into rows of 8 bytes. It has to be called before the
    // next kernel writes to the same place.
    auto rows = [&](std::vector<uint8_t>& to, int k)
    {
        for (int r = 0; r < width; ++r)
            memcpy(&to[size_t(r) * 8], p.Dst(k) + size_t(r) * kPitch, size_t(width));
    };
    // FFmpeg's bytes are kept in b and compared with two of our forms in turn, the general entry
    // and the width's own kernel.
    for (int k = 0; k < kBlocks; ++k)
    {
        fn(p.Dst(k), const_cast<uint8_t*>(p.Src(k)), kPitch, width, xF, yF);
        rows(b, k);
        QelInterpolateChroma_AUTO_(p.Src(k), kPitch, p.Dst(k), kPitch, uint32_t(xF), uint32_t(yF),
                                   uint32_t(width), uint32_t(width));
        rows(a, k);
        // The position is printed as one number: x = 3, y = 5 gives 43.
        Check(a == b, "chroma", width, xF + 8 * yF);
        ChromaKernel(width)(p.Src(k), kPitch, p.Dst(k), kPitch, uint32_t(xF), uint32_t(yF),
                            uint32_t(width));
        rows(a, k);
        Check(a == b, "chroma (width kernel)", width, xF + 8 * yF);
    }
    for (auto _ : state)
        for (int k = 0; k < kBlocks; ++k)
            fn(p.Dst(k), const_cast<uint8_t*>(p.Src(k)), kPitch, width, xF, yF);
    benchmark::DoNotOptimize(p.out.data());
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

// FFmpeg scales the offset inside; the byte results are the same formula.
void CheckWeights(int width)
{
    Plane& p = SharedPlane();
    const QelPredWeightTable t = Weights();
    // The buffers hold full rows of kPitch bytes and are compared whole, so a write beside the
    // block shows up as a difference too. Weighting works in place, hence one copy of the source
    // for each side.
    std::vector<uint8_t> a(size_t(width) * kPitch), b(a.size());
    memcpy(a.data(), p.Src(0), a.size());
    memcpy(b.data(), p.Src(0), b.size());
    if (width == 8)
    {
        QelWpGetLumaPred_SSE2_(&t, 0, a.data(), kPitch);
        // The arguments after the stride are height, log2 of the denominator, weight and offset,
        // the same values as in Weights. Table entry 1 is 8 wide and entry 2 is 4 wide.
        PeerDsp()->weight_h264_pixels_tab[1](b.data(), kPitch, 8, 5, 41, -7);
    }
    else
    {
        QelWpGetChromaPred_SSE_(&t, 0, a.data(), a.data() + 8, kPitch);
        PeerDsp()->weight_h264_pixels_tab[2](b.data(), kPitch, 4, 5, 29, 3);
        PeerDsp()->weight_h264_pixels_tab[2](b.data() + 8, kPitch, 4, 5, 29, 3);
    }
    Check(a == b, "weights", width, 0);
}

void PeerWeightLuma(benchmark::State& state)
{
    EnsureInit();
    CheckWeights(8);
    Plane& p = SharedPlane();
    const h264_weight_func fn = PeerDsp()->weight_h264_pixels_tab[1];
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
            fn(p.Dst(b), kPitch, 8, 5, 41, -7);
    benchmark::DoNotOptimize(p.out.data());
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

void PeerWeightChroma(benchmark::State& state)
{
    EnsureInit();
    CheckWeights(4);
    Plane& p = SharedPlane();
    const h264_weight_func fn = PeerDsp()->weight_h264_pixels_tab[2];
    for (auto _ : state)
        for (int b = 0; b < kBlocks; ++b)
        {
            fn(p.Dst(b), kPitch, 4, 5, 29, 3);
            fn(p.Dst(b) + 8, kPitch, 4, 5, 29, 3);
        }
    benchmark::DoNotOptimize(p.out.data());
    state.SetItemsProcessed(state.iterations() * kBlocks);
}
#endif

// Chroma position kinds: both fractions, horizontal only, vertical only, copy.
const int kChromaPositions[4][2] = {{3, 5}, {3, 0}, {0, 5}, {0, 0}};

// Names are built with snprintf: GCC 12 warns falsely on std::string sums.
std::string Name(const char* kind, const char* side, int width, int a, int b)
{
    char name[64];
    // The two last digits are the x and y fractions: luma width 16 at pos 6 is named
    // Luma/ours/16/21.
    snprintf(name, sizeof name, "%s/%s/%d/%d%d", kind, side, width, a, b);
    return name;
}

int Register()
{
    // Positions start at 1, so the whole-sample copy at position 0 is not measured for luma.
    for (const int width : {16, 8, 4})
        for (int pos = 1; pos < 16; ++pos)
        {
            benchmark::RegisterBenchmark(Name("Luma", "ours", width, pos & 3, pos >> 2).c_str(),
                                         OursLuma, width, pos);
            benchmark::RegisterBenchmark(Name("Luma", "avx2", width, pos & 3, pos >> 2).c_str(),
                                         OursLumaAvx2, width, pos);
#ifdef QEL_HAVE_FFMPEG_H264DSP
            benchmark::RegisterBenchmark(Name("Luma", "ffmpeg", width, pos & 3, pos >> 2).c_str(),
                                         PeerLuma, width, pos);
#endif
        }
    for (const int width : {8, 4, 2})
        for (const auto& xy : kChromaPositions)
        {
            benchmark::RegisterBenchmark(Name("Chroma", "fixed", width, xy[0], xy[1]).c_str(),
                                         OursChromaFixed, width, xy[0], xy[1]);
            benchmark::RegisterBenchmark(Name("Chroma", "sse2", width, xy[0], xy[1]).c_str(),
                                         OursChroma, QelInterpolateChroma_SSE2_, width, xy[0],
                                         xy[1]);
            benchmark::RegisterBenchmark(Name("Chroma", "avx2", width, xy[0], xy[1]).c_str(),
                                         OursChroma, QelInterpolateChroma_AVX2_, width, xy[0],
                                         xy[1]);
#ifdef QEL_HAVE_FFMPEG_H264DSP
            benchmark::RegisterBenchmark(Name("Chroma", "ffmpeg", width, xy[0], xy[1]).c_str(),
                                         PeerChromaMc, width, xy[0], xy[1]);
#endif
        }
    benchmark::RegisterBenchmark("Weight/ours/8", OursWeightLuma);
    benchmark::RegisterBenchmark("Weight/ours/4", OursWeightChroma);
#ifdef QEL_HAVE_FFMPEG_H264DSP
    benchmark::RegisterBenchmark("Weight/ffmpeg/8", PeerWeightLuma);
    benchmark::RegisterBenchmark("Weight/ffmpeg/4", PeerWeightChroma);
#endif
    return 0;
}
// Initialising this constant runs Register before main, so the benchmarks are in the list by the
// time main runs them. The value itself carries nothing.
const int g_registered = Register();

} // namespace
