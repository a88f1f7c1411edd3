// Block kernels in the motion-search pattern (one 16 x 16 block of a
// 1280 x 720 frame against every position of a +-16 window, every partition
// shape) against libavutil's pixelutils SAD; the 16 x 16 SSD over whole
// planes against libyuv's plane error; the other block kernels and the
// temporal filter over every macroblock of a frame, against their plain
// forms. Ours, plain and peer run interleaved in the one program.
#include "QelBlockKernelsBench.h"

#include <benchmark/benchmark.h>
#include <libyuv/compare.h>

// The libavutil headers do not declare C linkage themselves, so without this block the linker
// would look for C++ names.
extern "C"
{
#include <libavutil/pixelutils.h>
}

#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "QelBlockKernels.h"
#include "QelTFilter.h"

namespace
{

// Both sizes are multiples of 16, so whole macroblocks cover the frame: 80 * 45 = 3600. The window
// has 33 * 33 = 1089 positions.
constexpr int W = 1280, H = 720, kRange = 16;
constexpr int kMacroblocks = (W / 16) * (H / 16);
constexpr int kPositions = (2 * kRange + 1) * (2 * kRange + 1);

std::vector<uint8_t> Random(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

struct Frames
{
    // Luma is one plane of W * H bytes. The buffers ending in 2 hold both chroma planes one after
    // the other, W * H / 4 bytes each.
    std::vector<uint8_t> cur = Random(size_t(W) * H, 21), ref = Random(size_t(W) * H, 22);
    std::vector<uint8_t> cur2 = Random(size_t(W) * H / 2, 23), ref2 = Random(size_t(W) * H / 2, 24);
    std::vector<uint8_t> out = std::vector<uint8_t>(size_t(W) * H);
    std::vector<uint8_t> out2 = std::vector<uint8_t>(size_t(W) * H / 2);
    // Residuals for the add kernel; res2 only receives the output of the diff kernels, so these
    // inputs stay the same between runs.
    std::vector<int16_t> res = std::vector<int16_t>(size_t(W) * H);
    std::vector<int16_t> res2 = std::vector<int16_t>(size_t(W) * H);
    Frames()
    {
        // Runs after the member initializers, so cur and ref are already filled. Each third byte
        // of ref becomes cur plus 0 to 4, wrapping at 256, so 254 + 4 gives 2.
        std::mt19937 rng(25);
        for (auto& r : res)
            r = int16_t(int(rng() % 101) - 50);
        // The temporal filter sees a previous picture close to the current.
        for (size_t i = 0; i < ref.size(); i += 3)
            ref[i] = uint8_t(cur[i] + rng() % 5);
    }
} g_frames;

// A write to a volatile must be carried out, so the compiler cannot drop the computations whose
// results end here.
volatile uint32_t g_sink;

// Every window position for one block of the frame's centre.
template <typename Sad> void Search(Sad sad, int w, int h)
{
    // The block starts at (640, 360). With 16 pixels of window on each side, every position read
    // stays inside the frame.
    const uint8_t* block = g_frames.cur.data() + (H / 2) * W + W / 2;
    uint32_t best = ~0u;
    for (int dy = -kRange; dy <= kRange; ++dy)
        for (int dx = -kRange; dx <= kRange; ++dx)
        {
            const uint8_t* at = g_frames.ref.data() + (H / 2 + dy) * W + W / 2 + dx;
            // Smaller shapes tile the whole 16 x 16 area, so an 8 x 8 search makes 4 calls per
            // position and each shape covers the same pixels.
            for (int y = 0; y < 16; y += h)
                for (int x = 0; x < 16; x += w)
                {
                    const uint32_t s = sad(block + y * W + x, at + y * W + x);
                    // The minimum is taken over single partitions, not over their sum per
                    // position; it only serves as a result to keep.
                    best = s < best ? s : best;
                }
        }
    g_sink = best;
}

// Every macroblock of the frame (luma offsets; chroma at half of them).
template <typename Step> void EveryMacroblock(Step step)
{
    // For x = 16 and y = 16 the luma offset is 16 * 1280 + 16 = 20496 and the chroma offset is 8 *
    // 640 + 8 = 5128.
    for (int y = 0; y < H; y += 16)
        for (int x = 0; x < W; x += 16)
            step(size_t(y) * W + x, size_t(y / 2) * (W / 2) + x / 2);
}

// The three planes of the current, previous and output pictures at a
// macroblock (luma offset at, chroma offset c).
struct Planes
{
    const uint8_t *curY, *curU, *curV, *prevY, *prevU, *prevV;
    uint8_t *outY, *outU, *outV;
};
Planes At(size_t at, size_t c)
{
    // Size of one chroma plane, 640 * 360 = 230400 bytes, which is the distance from the U plane
    // to the V plane.
    const size_t v = size_t(W / 2) * (H / 2);
    const uint8_t* cur = g_frames.cur2.data();
    const uint8_t* prev = g_frames.ref2.data();
    uint8_t* out = g_frames.out2.data();
    return {g_frames.cur.data() + at, cur + c,  cur + v + c,
            g_frames.ref.data() + at, prev + c, prev + v + c,
            g_frames.out.data() + at, out + c,  out + v + c};
}

using Kernel = std::function<void()>;
struct Entry
{
    std::string name;
    // The kernels plain and peer may be empty; such variants are not registered and show as zero
    // in the summary.
    Kernel ours, plain, peer;
    int calls; // kernel calls per run, for the ns-per-call column
    // The default gives entries without a peer a valid pointer, which %s in the summary needs.
    const char* peerName = "";
};

Kernel MeasureSearch(QelBlockMeasureFn fn, int w, int h)
{
    // The outer lambda copies its arguments because it outlives this call. The inner one may refer
    // to them, as Search is finished before it goes away.
    return [=]
    { Search([&](const uint8_t* a, const uint8_t* b) { return fn(a, W, b, W); }, w, h); };
}
Kernel AvSearch(int bits)
{
    // The sizes are passed as powers of two, so 4 selects 16 x 16. The 0 promises no alignment,
    // since the window moves the reference by single bytes.
    av_pixelutils_sad_fn fn = av_pixelutils_get_sad_fn(bits, bits, 0, nullptr);
    const int n = 1 << bits;
    return [=]
    { Search([&](const uint8_t* a, const uint8_t* b) { return uint32_t(fn(a, W, b, W)); }, n, n); };
}

// All seven partition shapes at every position.
Kernel AllShapes(bool plain)
{
    struct Shape
    {
        QelBlockMeasureFn fast, plain;
        int w, h;
    };
    static const Shape shapes[] = {{QelSAD16x16Blk_AUTO_, QelSAD16x16Blk_C_, 16, 16},
                                   {QelSAD16x8Blk_AUTO_, QelSAD16x8Blk_C_, 16, 8},
                                   {QelSAD8x16Blk_AUTO_, QelSAD8x16Blk_C_, 8, 16},
                                   {QelSAD8x8Blk_AUTO_, QelSAD8x8Blk_C_, 8, 8},
                                   {QelSAD8x4Blk_AUTO_, QelSAD8x4Blk_C_, 8, 4},
                                   {QelSAD4x8Blk_AUTO_, QelSAD4x8Blk_C_, 4, 8},
                                   {QelSAD4x4Blk_AUTO_, QelSAD4x4Blk_C_, 4, 4}};
    return [=]
    {
        // One run goes through the full window once for each shape, in the fast or the plain form.
        for (const Shape& s : shapes)
            MeasureSearch(plain ? s.plain : s.fast, s.w, s.h)();
    };
}

Kernel FrameMeasure(QelBlockMeasureFn fn)
{
    return [=]
    {
        // The total may wrap: an SSD block can reach 256 * 65025, and 3600 of those exceed 32
        // bits. Only its use matters, not its value.
        uint32_t sum = 0;
        EveryMacroblock([&](size_t at, size_t)
                        { sum += fn(g_frames.cur.data() + at, W, g_frames.ref.data() + at, W); });
        g_sink = sum;
    };
}
Kernel FrameCopy(QelBlockCopyFn fn)
{
    return [=]
    {
        // The result is written to the shared output picture, so nothing needs to go to g_sink.
        EveryMacroblock([&](size_t at, size_t)
                        { fn(g_frames.cur.data() + at, W, g_frames.out.data() + at, W); });
    };
}
Kernel FrameAdd(QelBlockAddFn fn)
{
    return [=]
    {
        EveryMacroblock(
            [&](size_t at, size_t) {
                // Offsets and strides count elements, so the same at and W fit the 16-bit
                // residuals as well as the bytes.
                fn(g_frames.ref.data() + at, W, g_frames.res.data() + at, W,
                   g_frames.out.data() + at, W);
            });
    };
}
Kernel FrameDiff(QelBlockDiffFn fn, int n)
{
    return [=]
    {
        EveryMacroblock(
            [&](size_t at, size_t)
            {
                // Splits the macroblock into n x n blocks: 4 calls for n = 8 and 16 for n = 4,
                // which the entries' call counts repeat.
                for (int y = 0; y < 16; y += n)
                    for (int x = 0; x < 16; x += n)
                        fn(g_frames.cur.data() + at + y * W + x, W,
                           g_frames.ref.data() + at + y * W + x, W,
                           g_frames.res2.data() + at + y * W + x, W);
            });
    };
}

// Built once before main and shared by the plain and fast filter kernels, so its construction is
// not part of a measured run.
QelTFilter g_tf = []
{
    QelTFilter tf;
    QelTFilterConstruct(&tf);
    return tf;
}();

Kernel FrameTFilter(QelTFilterProcessFn fn, uint8_t slope)
{
    return [=]
    {
        // Being static, the 16 * 16 bytes are not set up again on each run.
        static uint8_t scratch[256];
        // Both start at zero for each frame and end in g_sink together, which keeps the returned
        // bits and the level in use.
        uint32_t level = 0, background = 0;
        EveryMacroblock(
            [&](size_t at, size_t c)
            {
                // The output goes to pictures that no kernel reads as input, so each run filters
                // the same current and previous pictures.
                const Planes p = At(at, c);
                background +=
                    fn(&g_tf, p.curY, p.curU, p.curV, W, W / 2, p.prevY, p.prevU, p.prevV, W, W / 2,
                       p.outY, p.outU, p.outV, W, W / 2, &level, 16, 235, 0, slope, scratch) &
                    7;
            });
        g_sink = background + level;
    };
}
Kernel FrameStrong(QelTFilterProcessYuv420Blk16x16StrongFilterFn fn)
{
    return [=]
    {
        EveryMacroblock(
            [&](size_t at, size_t c)
            {
                const Planes p = At(at, c);
                fn(20, p.curY, p.curU, p.curV, W, W / 2, p.prevY, p.prevU, p.prevV, W, W / 2,
                   p.outY, p.outU, p.outV, W, W / 2, 7);
            });
    };
}
Kernel FrameAdjust(QelAdjustDynamicRange16x16Fn fn)
{
    return [=]
    {
        // Luma only; the chroma offset is ignored.
        EveryMacroblock(
            [&](size_t at, size_t)
            { fn(g_frames.cur.data() + at, W, g_frames.out.data() + at, W, 16, 235, 8, 110); });
    };
}

const std::vector<Entry>& Entries()
{
    // Built on the first call and then kept, so registration and summary see the same entries in
    // the same order.
    static const std::vector<Entry> entries = []
    {
        std::vector<Entry> e;
        e.push_back({"ME SAD 16x16", MeasureSearch(QelSAD16x16Blk_AUTO_, 16, 16),
                     MeasureSearch(QelSAD16x16Blk_C_, 16, 16), AvSearch(4), kPositions, "avutil"});
        e.push_back({"ME SAD 8x8", MeasureSearch(QelSAD8x8Blk_AUTO_, 8, 8),
                     MeasureSearch(QelSAD8x8Blk_C_, 8, 8), AvSearch(3), 4 * kPositions, "avutil"});
        // Calls per position for the seven shapes, in table order, add up to 41, which makes 41 *
        // 1089 = 44649 per run.
        e.push_back({"ME SAD all shapes", AllShapes(false), AllShapes(true), nullptr,
                     (1 + 2 + 2 + 4 + 8 + 8 + 16) * kPositions});
        e.push_back({"SSD 16x16 plane", FrameMeasure(QelSSD16x16Blk_AUTO_),
                     FrameMeasure(QelSSD16x16Blk_C_),
                     []
                     {
                         // A single call covers the whole plane, while ours makes 3600. The 64-bit
                         // total is cut to 32 bits just to reach the sink.
                         g_sink = uint32_t(libyuv::ComputeSumSquareErrorPlane(
                             g_frames.cur.data(), W, g_frames.ref.data(), W, W, H));
                     },
                     kMacroblocks, "libyuv"});
        e.push_back(
            {"SATD 16x16 plane", FrameMeasure(QelSATD16x16Blk), nullptr, nullptr, kMacroblocks});
        e.push_back({"copy 16x16 plane", FrameCopy(QelCopy16x16_AUTO_), FrameCopy(QelCopy16x16_C_),
                     nullptr, kMacroblocks});
        e.push_back({"add 16x16 plane", FrameAdd(QelAdd16x16_AUTO_), FrameAdd(QelAdd16x16_C_),
                     nullptr, kMacroblocks});
        e.push_back({"diff 8x8 plane", FrameDiff(QelDiff8x8_AUTO_, 8), FrameDiff(QelDiff8x8_C_, 8),
                     nullptr, 4 * kMacroblocks});
        e.push_back({"diff 4x4 plane", FrameDiff(QelDiff4x4_AUTO_, 4), FrameDiff(QelDiff4x4_C_, 4),
                     nullptr, 16 * kMacroblocks});
        e.push_back({"dynamic range frame", FrameAdjust(QelAdjustDynamicRange16x16_AUTO_),
                     FrameAdjust(QelAdjustDynamicRange16x16_C_), nullptr, kMacroblocks});
        e.push_back({"tfilter detect frame",
                     FrameTFilter(QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_AUTO_, 0),
                     FrameTFilter(QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_C_, 0), nullptr,
                     kMacroblocks});
        e.push_back({"tfilter frame", FrameTFilter(QelTFilterProcessYuv420Blk16x16_AUTO_, 0),
                     FrameTFilter(QelTFilterProcessYuv420Blk16x16_C_, 0), nullptr, kMacroblocks});
        // Same kernels as the entry before, with slope 120 in place of 0, so the two rows show
        // what that argument costs.
        e.push_back({"tfilter slope frame",
                     FrameTFilter(QelTFilterProcessYuv420Blk16x16_AUTO_, 120),
                     FrameTFilter(QelTFilterProcessYuv420Blk16x16_C_, 120), nullptr, kMacroblocks});
        e.push_back(
            {"strong filter frame", FrameStrong(QelTFilterProcessYuv420Blk16x16StrongFilter_AUTO_),
             FrameStrong(QelTFilterProcessYuv420Blk16x16StrongFilter_C_), nullptr, kMacroblocks});
        return e;
    }();
    return entries;
}

} // namespace

void RegisterBlockKernelBenchmarks()
{
    // The kernel is captured by value, so the registered benchmark owns its copy. One iteration is
    // one full run over the frame or window.
    auto add = [](const std::string& name, Kernel kernel)
    {
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State& state)
                                     {
                                         for (auto _ : state)
                                             kernel();
                                     })
            ->Unit(benchmark::kNanosecond);
    };
    for (const Entry& entry : Entries())
    {
        // The suffixes must match the variant names that PrintBlockKernelSummary looks up.
        add(entry.name + "/ours", entry.ours);
        // Calling an empty std::function throws, so missing variants have to be skipped here.
        if (entry.plain)
            add(entry.name + "/plain", entry.plain);
        if (entry.peer)
            add(entry.name + "/peer", entry.peer);
    }
}

void PrintBlockKernelSummary(const std::map<std::string, double>& medians)
{
    printf("\n%-22s %11s %11s %7s %-7s %10s %10s %8s\n", "block kernel (us)", "ours", "peer",
           "ratio", "peer", "plain", "ns/call", "speedup");
    for (const Entry& entry : Entries())
    {
        auto get = [&](const char* variant)
        {
            auto it = medians.find(entry.name + "/" + variant);
            // A variant that is absent from the map, such as one never registered, counts as 0.
            // The division turns nanoseconds into microseconds, so the medians must be in
            // nanoseconds.
            return it == medians.end() ? 0.0 : it->second / 1000;
        };
        const double ours = get("ours"), peer = get("peer"), plain = get("plain");
        // A ratio below 1 means ours is faster than the peer; a speedup above 1 means it is faster
        // than plain. For example, 360 us over 3600 calls prints 100 ns per call. Without a peer
        // or plain time the quotient prints as 0.
        printf("%-22s %11.2f %11.2f %7.2f %-7s %10.2f %10.2f %8.2f\n", entry.name.c_str(), ours,
               peer, peer > 0 ? ours / peer : 0.0, entry.peerName, plain, ours * 1000 / entry.calls,
               plain > 0 ? plain / ours : 0.0);
    }
}
