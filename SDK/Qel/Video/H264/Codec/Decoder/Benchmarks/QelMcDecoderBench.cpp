// Decoder motion compensation per macroblock over a 1280 x 720 layer with
// three padded reference pictures: P_L0_16x16, P_8x8 with 4x4
// sub-partitions and P_Skip, each with random quarter-sample vectors (most
// of them fractional) and random reference indices. The time per macroblock
// is 1 / items_per_second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "QelMcDecoderInternal.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelH264CodecCommon.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelMvPred.h"

namespace
{

// Times inter prediction alone, with no parsing or residual, on one synthetic layer that is built
// on first use and shared by the benchmarks. Each benchmark rewrites the macroblock records for
// its own type before its timed loop, then predicts the whole picture in raster order. The
// reference samples, vector limits and block offsets are set up once, in the constructor.
constexpr uint32_t kWidth = 1280, kHeight = 720;
constexpr uint32_t kMbsX = kWidth / 16, kMbsY = kHeight / 16;

struct Layer
{
    Layer()
    {
        if (!QelH264CodecCommonInitialize())
            abort();
        QelAlignedAllocatorConstruct(&aligned, 16, QelMallocAllocatorGetDefault());
        // The fixed seed gives the same reference samples on every run, so timings stay
        // comparable.
        std::mt19937 rng(3);
        for (QelImage& ref : refs)
        {
            if (!QelImageConstruct(&ref, kWidth, kHeight, 0, 1, &aligned))
                abort();
            for (uint32_t y = 0; y < kHeight; ++y)
                for (uint32_t x = 0; x < kWidth; ++x)
                    ref.y[y * ref.pitchY + x] = uint8_t(rng());
            for (uint32_t y = 0; y < kHeight / 2; ++y)
                for (uint32_t x = 0; x < kWidth / 2; ++x)
                    ref.u[y * ref.pitchC + x] = ref.v[y * ref.pitchC + x] = uint8_t(rng());
            // Must follow the sample loops, since the border is filled from the picture's edge
            // samples.
            QelImagePad(&ref);
        }
        if (!QelImageConstruct(&recon, kWidth, kHeight, 0, 1, &aligned))
            abort();
        QelMvInitConstraints_(kWidth, kHeight, minX, maxX, minY, maxY);
        layer = std::make_unique<QelH264DecSLyrData>();
        layer->recon = &recon;
        layer->mvMinX = minX;
        layer->mvMaxX = maxX;
        layer->mvMinY = minY;
        layer->mvMaxY = maxY;
        slice = std::make_unique<QelSlice>();
        // The slice and the layer keep raw pointers into this object, so it must stay at one
        // address while they are used.
        for (uint32_t r = 0; r < 3; ++r)
            slice->refPicList0[r] = &refs[r];
        slice->numRefIdxL0 = 3;
        mbs.resize(kMbsX * kMbsY);
        QelOffsetsReconSet16x16Blk_(kWidth, kHeight, mbs.data(), recon.pitchY, recon.pitchC);
    }
    // Every macroblock of the picture as one kind.
    void Shape(uint8_t mbType, uint8_t subMbType)
    {
        // Seeded by the type alone: 0, 24 and 63 for the three benchmarks, so each sees the same
        // vectors whichever of them run.
        std::mt19937 rng(mbType * 7 + subMbType);
        for (QelMb& mb : mbs)
        {
            mb.mb_type = mbType;
            memset(mb.sub_mb_type, subMbType, 4);
            // The remainder 0..2 stays below numRefIdxL0; type 9 takes index 0 throughout.
            for (int8_t& r : mb.ref_idx_l0)
                r = mbType == 9 ? 0 : int8_t(rng() % 3);
            // Each component lies in -64..64 quarter samples, up to 16 whole samples either way,
            // so blocks at the picture's edge can reach into the padding.
            for (QelMv& mv : mb.mv)
                mv = {int16_t(int(rng() % 129) - 64), int16_t(int(rng() % 129) - 64)};
        }
    }
    QelAlignedAllocator aligned;
    QelImage refs[3];
    QelImage recon;
    int16_t minX[kMbsX], maxX[kMbsX], minY[kMbsY], maxY[kMbsY];
    std::unique_ptr<QelH264DecSLyrData> layer;
    std::unique_ptr<QelSlice> slice;
    std::vector<QelMb> mbs;
};

Layer& Shared()
{
    // Constructed on the first call, which comes before the timed loop, so the set-up is not
    // measured.
    static Layer layer;
    return layer;
}

void McPerMacroblock(benchmark::State& state, uint8_t mbType, uint8_t subMbType)
{
    Layer& l = Shared();
    l.Shape(mbType, subMbType);
    // One iteration is the whole picture, 80 x 45 = 3600 macroblocks; the reported microseconds
    // are per picture.
    for (auto _ : state)
        for (uint32_t y = 0; y < kMbsY; ++y)
            for (uint32_t x = 0; x < kMbsX; ++x)
            {
                l.slice->mbX = x;
                l.slice->mbY = y;
                QelMb& mb = l.mbs[y * kMbsX + x];
                mb.mb_type = mbType; // P_Skip sets the mode only
                // A refused macroblock would return early and flatter the timing, so a failure
                // ends the run.
                if (QelMcDecoder(l.layer.get(), l.slice.get(), &mb) != 0)
                    abort();
            }
    benchmark::DoNotOptimize(l.slice->predY);
    state.SetItemsProcessed(state.iterations() * kMbsX * kMbsY);
}
BENCHMARK_CAPTURE(McPerMacroblock, P_L0_16x16, uint8_t(0), uint8_t(0))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(McPerMacroblock, P_8x8_4x4, uint8_t(3), uint8_t(3))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(McPerMacroblock, P_Skip, uint8_t(9), uint8_t(0))->Unit(benchmark::kMicrosecond);

} // namespace
