// The macroblock QP of the rate controller, per macroblock (items are
// macroblocks): background refresh and the newly-exposed-background check
// of an upper layer both on, over a CIF layer of moving and still blocks.
// Run pinned to one core:
//   taskset -c 2 qel_h264_encoder_bench --benchmark_filter=RcMbQp
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "QelH264EncRc.h"

namespace
{

void BM_RcMbQp(benchmark::State& state)
{
    constexpr uint32_t kW = 22, kH = 18, kMbs = kW * kH;
    std::vector<QelH264EncMbMeInfo> me(kMbs);
    std::vector<QelMb> mb(kMbs);
    std::vector<uint8_t> pending(kMbs), avail(kMbs);
    memset(me.data(), 0, kMbs * sizeof(QelH264EncMbMeInfo));
    memset(mb.data(), 0, kMbs * sizeof(QelMb));
    std::mt19937 rng(3);
    for (uint32_t i = 0; i < kMbs; i++)
    {
        mb[i].mode = uint16_t(rng() % 8 == 0 ? 1 : QEL_CODEC_MB_FIRST_INTER);
        for (QelMv& mv : mb[i].mv)
            mv.x = int16_t(rng() % 4 == 0 ? int(rng() % 33) - 16 : 0);
        avail[i] = uint8_t((i % kW ? QEL_NB_A : 0) | (i >= kW ? QEL_NB_B : 0));
    }
    QelH264EncSLyrData lower, layer;
    memset(&lower, 0, sizeof(lower));
    memset(&layer, 0, sizeof(layer));
    layer.mbMeInfo = me.data();
    layer.mb = mb.data();
    layer.refreshPending = pending.data();
    layer.availMask = avail.data();
    layer.mbWidth = kW;
    layer.mbHeight = kH;
    layer.numMbs = kMbs;
    layer.rcMethod = 1;
    layer.targetRate = 300;
    layer.initQp = layer.initQpCopy = 30;
    layer.lowerLyr = &lower;
    layer.subjective1On = 1;
    layer.subjective1DeltaQp = 5;
    layer.subjective1Param = 4;
    layer.bkgRefreshQpStep = 2;
    layer.bkgRefreshMinQp = 10;
    QelRC rc;
    QelRCConstruct(&rc, &layer, 1, 2);
    rc.frameQp = 33;
    rc.currentTargetB = 20000;
    rc.temporalPos = 0;
    for (auto _ : state)
    {
        for (uint32_t i = 0; i < kMbs; i++)
            me[i].bkgFrames = int32_t(i % 3 == 0 ? i % 64 : 0);
        int32_t sum = 0;
        for (uint32_t i = 0; i < kMbs; i++)
            sum += QelRCMBQP(&rc, &layer, i, &mb[i], &me[i], 0);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kMbs);
}
BENCHMARK(BM_RcMbQp);

} // namespace
