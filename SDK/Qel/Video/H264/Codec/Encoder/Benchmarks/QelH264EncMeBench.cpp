// Motion estimation of 1280x720 P pictures, per macroblock (items are
// macroblocks): the 16x16 integer diamond search (range 16) from its
// predictor start, the sub-sample refinement of its result, and the whole
// inter decision; and the hierarchical estimation per frame (two levels,
// sparse grid 2x2, range 8x8). Counters give SAD calls per macroblock.
//
// The frames are a camera pan (3 samples right, 1 down per frame) over a
// smooth texture with sensor noise. With QEL_ME_BENCH_FRAMES=<path> the
// fixture also writes 30 such frames as raw yuv420p, for the peer:
//   ffmpeg -benchmark -threads 1 -f rawvideo -pix_fmt yuv420p -s 1280x720
//       -i <path> -vf mestimate=method=ds:mb_size=16:search_param=16 -f null -
// (less the same command with -vf null). Run pinned to one core:
//   taskset -c 2 qel_h264_encoder_bench --benchmark_filter=Me
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "QelH264EncHme.h"
#include "QelH264EncMe.h"
#include "QelH264EncRc.h"
#include "QelH264TransQuant.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelInit.h"

namespace
{

// Times motion search on one synthetic scene that is built once and shared by all four benchmarks.
// The three macroblock benchmarks walk the 3600 macroblocks in raster order, moving the one shared
// slice to each before searching; the hierarchical one hands over the whole macroblock range at
// once. The refinement benchmark first runs the integer search untimed to get its start vectors.
// SAD counts come from an extra pass after the timed loop, with counting wrappers swapped into the
// motion context, so counting never slows the timed passes.
constexpr uint32_t kW = 1280, kH = 720, kMbW = kW / 16, kMbH = kH / 16, kMbs = kMbW * kMbH;
// The macroblock records, the lambda lookups and the rate controller's QPs all take this value, so
// every search weighs vector cost at the same QP.
constexpr uint32_t kQp = 30;

// Smooth texture: random values on a 24-sample grid, smoothly interpolated,
// with a finer octave.
struct Texture
{
    // Two tables of 4096 values, one per octave; the salt in Octave picks the half.
    std::vector<uint8_t> grid = std::vector<uint8_t>(2 * 4096);
    Texture()
    {
        // The fixed seed gives the same texture on every run, which keeps timings and SAD counts
        // comparable.
        std::mt19937 rng(11);
        for (uint8_t& g : grid)
            g = uint8_t(rng());
    }
    // Blends the four lattice values around the point. With cell 24, x = 30 gives gx = 1 and fx =
    // 0.25, which smooth turns into a weight of 0.15625 for the right-hand value.
    double Octave(double x, double y, int cell, int salt) const
    {
        const int gx = int(std::floor(x / cell)), gy = int(std::floor(y / cell));
        const double fx = x / cell - gx, fy = y / cell - gy;
        // Hashes a lattice point into its octave's table; the mask wraps the index, so any i and j
        // are valid, but salt must be 0 or 1 to stay inside grid.
        auto at = [&](int i, int j)
        { return double(grid[size_t(((i * 73 + j * 151 + salt) & 4095) + 4096 * salt)]); };
        // This curve has zero slope at 0 and 1, so no visible creases form along the cell borders.
        auto smooth = [](double t) { return t * t * (3 - 2 * t); };
        const double sx = smooth(fx), sy = smooth(fy);
        return (at(gx, gy) * (1 - sx) + at(gx + 1, gy) * sx) * (1 - sy) +
               (at(gx, gy + 1) * (1 - sx) + at(gx + 1, gy + 1) * sx) * sy;
    }
    uint8_t operator()(int x, int y) const
    {
        return uint8_t(
            std::clamp(0.7 * Octave(x, y, 24, 0) + 0.3 * Octave(x, y, 6, 1), 0.0, 255.0));
    }
};

// Frame k: the texture moved by (3k, k) with noise of +-2.
void MakeFrame(const Texture& t, uint32_t k, uint8_t* y, uint32_t pitchY, uint8_t* u, uint8_t* v,
               uint32_t pitchC)
{
    // Each frame gets its own repeatable noise, so even a perfectly aligned block keeps a
    // residual.
    std::mt19937 rng(100 + k);
    // Sample (10, 10) of frame 1 reads texture point (13, 11), which frame 0 shows at (13, 11).
    // The true vector from frame 1 back to frame 0 is therefore (3, 1) whole samples.
    for (uint32_t r = 0; r < kH; ++r)
        for (uint32_t c = 0; c < kW; ++c)
            y[r * pitchY + c] = uint8_t(
                std::clamp(int(t(int(c + 3 * k), int(r + k))) + int(rng() % 5) - 2, 0, 255));
    for (uint32_t r = 0; r < kH / 2; ++r)
        for (uint32_t c = 0; c < kW / 2; ++c)
        {
            // Chroma is a plain ramp that does not follow the luma pan; v does not depend on k at
            // all.
            u[r * pitchC + c] = uint8_t(120 + ((c + r + k) & 7));
            v[r * pitchC + c] = uint8_t(136 - ((c + 2 * r) & 7));
        }
}

// Planes are written without row padding, as raw yuv420p needs. If the file cannot be opened, the
// benchmarks go on without it.
void WriteFrames(const Texture& t, const char* path)
{
    FILE* f = fopen(path, "wb");
    if (f == nullptr)
        return;
    std::vector<uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
    for (uint32_t k = 0; k < 30; ++k)
    {
        MakeFrame(t, k, y.data(), kW, u.data(), v.data(), kW / 2);
        fwrite(y.data(), 1, y.size(), f);
        fwrite(u.data(), 1, u.size(), f);
        fwrite(v.data(), 1, v.size(), f);
    }
    fclose(f);
}

// Luma only. The size comes from dst, so src must hold at least twice its width and height. Each
// 2x2 block is averaged with rounding: 10, 11, 11, 11 sum to 43, and (43 + 2) >> 2 is 11.
void Downscale(const QelImage* src, QelImage* dst)
{
    for (uint32_t y = 0; y < dst->height; ++y)
        for (uint32_t x = 0; x < dst->width; ++x)
        {
            const uint8_t* s = src->y + 2 * y * src->pitchY + 2 * x;
            dst->y[y * dst->pitchY + x] =
                uint8_t((s[0] + s[1] + s[src->pitchY] + s[src->pitchY + 1] + 2) >> 2);
        }
}

// Two frames of the pan as the image stage leaves them: the reference padded
// with its half-sample planes and its level chain, the input with its chain.
struct Scene
{
    QelAlignedAllocator aligned{};
    QelImage input{}, ref{};
    // ref and the layer record keep raw pointers to these and other members, so a Scene must not
    // be copied or moved once built.
    QelImage refLevels[2]{};
    QelImage* ds = nullptr;
    std::vector<int16_t> bounds[8];
    std::vector<QelMb> mbs = std::vector<QelMb>(kMbs);
    std::vector<QelH264EncMbMeInfo> meInfo = std::vector<QelH264EncMbMeInfo>(kMbs);
    QelFrameList frameList{};
    QelH264EncSLyrData lyr{};
    std::unique_ptr<QelH264EncSlice> slice = std::make_unique<QelH264EncSlice>();
    QelMEHme hme{};
    QelRC rc{};

    Scene()
    {
        QelOsInitialize();
        QelAlignedAllocatorConstruct(&aligned, 16, QelMallocAllocatorGetDefault());
        QelImageConstruct(&input, kW, kH, 0, 1, &aligned);
        QelImageConstruct(&ref, kW, kH, 1, 1, &aligned);
        const Texture texture;
        // Runs during construction, before any timed loop. Frames 0 and 1 of the file have the
        // same content as ref and input here.
        if (const char* path = getenv("QEL_ME_BENCH_FRAMES"))
            WriteFrames(texture, path);
        MakeFrame(texture, 0, ref.y, ref.pitchY, ref.u, ref.v, ref.pitchC);
        MakeFrame(texture, 1, input.y, input.pitchY, input.u, input.v, input.pitchC);
        // Padding has to come before the half-sample planes, whose computation starts 29 samples
        // outside the picture.
        QelImagePad(&ref);
        QelImagePad(&input);
        // Steps 29 rows up and 29 columns left; the size passed below adds 58 each way to cover
        // the same margin on the far sides. The signed cast matters, as a negative factor times
        // the unsigned pitch would wrap.
        const ptrdiff_t shift = -29 * ptrdiff_t(ref.pitchY) - 29;
        std::vector<int16_t> tmp(2 * size_t(ref.pitchY));
        QelImageCreateHalfPelImages_AUTO_(ref.y + shift, ref.halfPel[0] + shift,
                                          ref.halfPel[1] + shift, ref.halfPel[2] + shift,
                                          ref.pitchY, kW + 58, kH + 58, tmp.data());
        ref.halfPelReady = 1;
        // Level chains.
        ds = QelMEHmeCreateInputDsImg_(2, kW / 2, kH / 2, &aligned);
        Downscale(&input, ds);
        Downscale(ds, ds->hmeDown);
        // Each level is made from the one above, 1280x720 to 640x360 to 320x180, and linked
        // through hmeDown.
        QelImage* up = &ref;
        for (QelImage& level : refLevels)
        {
            QelImageConstruct(&level, up->width / 2, up->height / 2, 0, 1, &aligned);
            Downscale(up, &level);
            // Padded only after the downscale, since the border is made from the level's own
            // samples.
            QelImagePad_(level.y, level.pitchY, level.width, level.height, 1, 1, 32);
            up->hmeDown = &level;
            up = &level;
        }
        // Layer record with the construction's vector bounds.
        for (uint32_t i = 0; i < kMbW; ++i)
        {
            // The limits are relative to the macroblock, so its own position is subtracted, 64 per
            // column in quarter samples and 16 in whole samples. Column 0 gets a minimum of -72,
            // or 18 samples to the left; column 79 gets a maximum of 5128 - 5056 = 72.
            bounds[0].push_back(int16_t(-64 * int(i) - 72));
            bounds[1].push_back(int16_t(4 * int(kW) + 8 - 64 * int(i)));
            bounds[2].push_back(int16_t(-16 * int(i) - 8));
            bounds[3].push_back(int16_t(int(kW) + 8 - 16 * int(i)));
        }
        for (uint32_t i = 0; i < kMbH; ++i)
        {
            bounds[4].push_back(int16_t(-64 * int(i) - 72));
            bounds[5].push_back(int16_t(4 * int(kH) + 8 - 64 * int(i)));
            bounds[6].push_back(int16_t(-16 * int(i) - 8));
            bounds[7].push_back(int16_t(int(kH) + 8 - 16 * int(i)));
        }
        // Pointers are taken only now that the tables are full, because a later push_back could
        // move their storage.
        lyr.mvMinX = bounds[0].data();
        lyr.mvMaxX = bounds[1].data();
        lyr.intMinX = bounds[2].data();
        lyr.intMaxX = bounds[3].data();
        lyr.mvMinY = bounds[4].data();
        lyr.mvMaxY = bounds[5].data();
        lyr.intMinY = bounds[6].data();
        lyr.intMaxY = bounds[7].data();
        memset(mbs.data(), 0, kMbs * sizeof(QelMb));
        memset(meInfo.data(), 0, kMbs * sizeof(QelH264EncMbMeInfo));
        for (uint32_t a = 0; a < kMbs; ++a)
        {
            const uint32_t x = a % kMbW, y = a / kMbW;
            // Offsets use the pitch of the image they index. Macroblock 81 is x = 1, y = 1, so its
            // luma offset is 16 rows and 16 samples.
            mbs[a].inputOffsetY = 16 * (y * input.pitchY + x);
            mbs[a].inputOffsetC = 8 * (y * input.pitchC + x);
            mbs[a].reconOffsetY = 16 * (y * ref.pitchY + x);
            mbs[a].reconOffsetC = 8 * (y * ref.pitchC + x);
            mbs[a].qpY = kQp;
        }
        lyr.width = kW;
        lyr.height = kH;
        lyr.mbWidth = kMbW;
        lyr.mbHeight = kMbH;
        lyr.numMbs = kMbs;
        lyr.mb = mbs.data();
        lyr.mbMeInfo = meInfo.data();
        lyr.input = &input;
        lyr.dsInput = ds;
        lyr.frameList = &frameList;
        frameList.refPicList0[0] = &ref;
        lyr.meMethod = 1;
        lyr.meAccuracy = 2;
        lyr.searchRangeX = lyr.searchRangeY = 16;
        lyr.nonSqrBlkMode = 0;
        lyr.me4x4 = 0;
        lyr.earlySkip = 1;
        // Clearing comes before QelInitME; done afterwards it would wipe what that call sets up in
        // the slice.
        memset(slice.get(), 0, sizeof(QelH264EncSlice));
        QelInitME(&lyr, slice.get());
        lyr.hmeNumLyrs = 2;
        lyr.hme = &hme;
        // hmeBuilt records whether construction succeeded, and the destructor releases hme only
        // then.
        lyr.hmeBuilt = QelMEHmeConstruct_(&hme, 2 * kMbW, 2 * kMbH, 2, 2, 8, 8, 2,
                                          QelMallocAllocatorGetDefault()) == 0;
        rc.tlQp[0] = rc.tlQp[1] = rc.tlQp[2] = rc.tlQp[3] = int32_t(kQp);
        QelMEHmeSetLambda_(&hme, &rc, 0);
    }
    ~Scene()
    {
        if (lyr.hmeBuilt)
            QelMEHmeDestruct_(&hme);
        QelMEHmeTerminateInputDsImg_(ds);
        for (QelImage& level : refLevels)
            QelImageDestruct(&level);
        QelImageDestruct(&ref);
        QelImageDestruct(&input);
        // The allocator goes last, as the images were constructed with it.
        QelAlignedAllocatorDestruct(&aligned);
    }
    // The slice at macroblock a, no neighbour available (zero predictors).
    QelSlice* At(uint32_t a)
    {
        // Every call returns the same slice, so a position holds only until the next call.
        QelSlice* s = &slice->core;
        s->mbAddr = a;
        s->mbX = a % kMbW;
        s->mbY = a / kMbW;
        for (int16_t& r : s->nbRef)
            r = -2;
        return s;
    }
};

Scene& TheScene()
{
    // Built on first use, before the caller's timed loop, so setup cost stays out of the results.
    static Scene scene;
    return scene;
}

uint64_t g_sadCalls;
QelBlockMeasureFn g_kernels[7];
// A kernel pointer carries no user data, so the index is a template argument and each wrapper can
// find the kernel it replaced.
template <int K> uint32_t Counted(const uint8_t* a, uint32_t ap, const uint8_t* b, uint32_t bp)
{
    ++g_sadCalls;
    return g_kernels[K](a, ap, b, bp);
}

// SAD calls per macroblock of one pass of `pass` with counting kernels.
template <typename Pass> double SadCallsPerMb(QelMECtx* me, Pass pass)
{
    // The real kernels must be saved before the wrappers go in, or Counted would end up calling
    // itself.
    std::copy(me->sad, me->sad + 7, g_kernels);
    const QelBlockMeasureFn counted[7] = {Counted<0>, Counted<1>, Counted<2>, Counted<3>,
                                          Counted<4>, Counted<5>, Counted<6>};
    std::copy(counted, counted + 7, me->sad);
    // Candidates measured together count one call each.
    const QelBlockMeasureManyFn many = me->sad16x16Many;
    // The batch kernel would bypass the wrappers, so it is removed for this pass and put back
    // afterwards.
    me->sad16x16Many = nullptr;
    g_sadCalls = 0;
    pass();
    std::copy(g_kernels, g_kernels + 7, me->sad);
    me->sad16x16Many = many;
    // The pass must cover all macroblocks once; 36000 calls would give 10.
    return double(g_sadCalls) / kMbs;
}

// Returns the summed costs so that the timed work has a used result. Vectors are stored only when
// out is given, which then needs kMbs entries.
uint32_t IntSearchPass(Scene& s, std::vector<QelMv>* out)
{
    QelMECtx* me = &s.slice->me;
    const uint32_t lambda = uint32_t(QelTblLambda[kQp]);
    uint32_t sum = 0;
    for (uint32_t a = 0; a < kMbs; ++a)
    {
        QelSlice* slice = s.At(a);
        QelMESetBlock_(me, &s.lyr, slice, &s.mbs[a], &s.frameList, 0, 0, 0);
        me->mvp16x16 = {0, 0};
        // Starts each block with a fresh candidate list, so nothing carries over from the previous
        // macroblock.
        QelMEPredictorResetCandidateList_(me);
        QelMv start;
        // c0 is handed to the search together with the start vector it belongs to.
        const uint32_t c0 = QelMEPredictorFind_(me, &s.lyr, slice, me->mvp16x16, &start, 0, lambda);
        sum += QelMEIntSearch16x16_(me, &s.lyr, slice, &s.mbs[a], &s.frameList, lambda, start, c0,
                                    -16, 16, -16, 16);
        if (out != nullptr)
            (*out)[a] = me->mv16x16[0];
    }
    return sum;
}

void BM_MeIntegerDiamond16x16(benchmark::State& state)
{
    Scene& s = TheScene();
    for (auto _ : state)
        benchmark::DoNotOptimize(IntSearchPass(s, nullptr));
    // One iteration is a whole frame, so the reported time is per frame while the item rate is per
    // macroblock.
    state.SetItemsProcessed(int64_t(state.iterations()) * kMbs);
    state.counters["sadPerMb"] = SadCallsPerMb(&s.slice->me, [&] { IntSearchPass(s, nullptr); });
}
BENCHMARK(BM_MeIntegerDiamond16x16)->Unit(benchmark::kMicrosecond);

void BM_MeSubSampleRefinement16x16(benchmark::State& state)
{
    Scene& s = TheScene();
    std::vector<QelMv> whole(kMbs);
    // Untimed; the loop below measures refinement alone, always from the same start vectors.
    IntSearchPass(s, &whole);
    QelMECtx* me = &s.slice->me;
    const uint32_t lambda = uint32_t(QelTblLambda[kQp]);
    auto pass = [&]
    {
        uint32_t sum = 0;
        for (uint32_t a = 0; a < kMbs; ++a)
        {
            QelMESetBlock_(me, &s.lyr, s.At(a), &s.mbs[a], &s.frameList, 0, 0, 0);
            QelMv out;
            // The refined vector is dropped and only the cost is kept. ~0u >> 1 is 2147483647.
            sum += me->subPelSearch(me, whole[a], &out, ~0u >> 1, 0, 0, 0, lambda);
        }
        return sum;
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(pass());
    state.SetItemsProcessed(int64_t(state.iterations()) * kMbs);
    state.counters["sadPerMb"] = SadCallsPerMb(me, pass);
}
BENCHMARK(BM_MeSubSampleRefinement16x16)->Unit(benchmark::kMicrosecond);

void BM_MeInterDecision(benchmark::State& state)
{
    Scene& s = TheScene();
    QelMECtx* me = &s.slice->me;
    const uint32_t lambda = uint32_t(QelTblLambda[kQp]);
    auto pass = [&]
    {
        uint32_t sum = 0;
        for (uint32_t a = 0; a < kMbs; ++a)
        {
            uint32_t cost = 0;
            // Nothing resets mbs or meInfo between iterations, so whatever the decision stores
            // there is still present in the next pass.
            QelMEInterModeDecisionWithOneSubPelMe_(me, &s.lyr, s.At(a), &s.mbs[a], &s.meInfo[a],
                                                   lambda, 0, &cost);
            sum += cost;
        }
        return sum;
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(pass());
    state.SetItemsProcessed(int64_t(state.iterations()) * kMbs);
    state.counters["sadPerMb"] = SadCallsPerMb(me, pass);
}
BENCHMARK(BM_MeInterDecision)->Unit(benchmark::kMicrosecond);

// Items are frames.
void BM_MeHierarchicalPerFrame(benchmark::State& state)
{
    Scene& s = TheScene();
    QelMEHme* lowest = QelMEHmeLowestLevel_(&s.lyr);
    for (auto _ : state)
    {
        // The last macroblock is given inclusively, hence kMbs - 1. The sparse search runs before
        // the finishing step on the same level.
        QelMEHmeSparseSearchLowestLyr_(lowest, &s.lyr, 0, kMbs - 1);
        QelMEHmeFinishSearch_(lowest, &s.lyr, 0, kMbs - 1);
        // Reads one vector near the middle of the frame, macroblock 1800 at column 40, row 22, to
        // keep the result observable.
        benchmark::DoNotOptimize(s.mbs[kMbs / 2].mv[0]);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_MeHierarchicalPerFrame)->Unit(benchmark::kMicrosecond);

} // namespace
