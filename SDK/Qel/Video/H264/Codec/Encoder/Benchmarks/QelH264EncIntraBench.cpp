// Intra macroblocks per macroblock (items are macroblocks): the luma
// decision with the chroma search, then the coding of the chosen modes, in
// each intra coding mode (0 full, 1 fast, 2 16x16 only); and the coding
// alone. The picture is a gradient with camera-like noise and some edges.
// Run pinned to one core:
//   taskset -c 2 qel_h264_encoder_bench --benchmark_filter=Intra
//       --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "QelH264EncIntra.h"
#include "QelH264TransQuant.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelH264CodecCommon.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelIntraPred.h"
#include "SDK/Qel/Video/H264/Codec/Encoder/Tests/QelH264EncTestUtil.h"

namespace
{

// Builds one synthetic picture and drives its macroblocks through Picture::Mb, which optionally
// decides the modes and then always codes them. DecideAndCode walks the whole picture in raster
// order on each pass, while Code16x16 decides everything once and then times the coding of a
// single macroblock. The macroblock records and reconstructed planes persist between calls and
// carry decisions and neighbouring samples forward.
constexpr uint32_t kW = 8, kH = 4, kBorder = 32, kQp = 28;
// Luma 16 * 8 + 64 = 192, chroma 8 * 8 + 64 = 128; the border is 32 samples on each side in both.
constexpr uint32_t kPitchY = 16 * kW + 2 * kBorder, kPitchC = 8 * kW + 2 * kBorder;

// Holds the source and reconstructed planes with the encoder state for them. The layer borrows the
// storage of mbs, so that vector must not be resized after construction.
struct Picture
{
    std::vector<uint8_t> srcY, srcCb, srcCr, recY, recCb, recCr;
    std::vector<QelMb> mbs = std::vector<QelMb>(kW * kH);
    std::vector<uint8_t> avail = std::vector<uint8_t>(kW * kH);
    QelH264EncSLyrData layer{};
    std::unique_ptr<QelH264EncSlice> slice = qel_enc_test::MakeSlice();
    int16_t resY[256];

    Picture()
    {
        // Must come before the first prediction, which goes through these kernels.
        QelIntraPredKernelsInit_();
        // A fixed seed gives each benchmark the same picture, so the coding modes are compared on
        // equal content.
        std::mt19937 rng(1);
        // Fills the whole plane, border included. The scale divides the gradient, so the three
        // planes differ in slope.
        auto fill = [&](std::vector<uint8_t>& p, uint32_t pitch, uint32_t rows, int scale)
        {
            p.assign(pitch * rows, 0);
            for (uint32_t i = 0; i < p.size(); i++)
            {
                const int x = int(i % pitch), y = int(i / pitch);
                // Tiles of 24x20 alternate between 0 and 60. At x = 30, y = 10 with scale 1 the
                // gradient is 50 and the tile adds 60, so noise of -3 to 3 leaves 107 to 113.
                // Towards the lower right the luma sum passes 255 and is clamped.
                const int edge = ((x / 24 + y / 20) & 1) * 60;
                p[i] = uint8_t(std::clamp((x + 2 * y) / scale + edge + int(rng() % 7) - 3, 0, 255));
            }
        };
        fill(srcY, kPitchY, 16 * kH + 2 * kBorder, 1);
        fill(srcCb, kPitchC, 8 * kH + 2 * kBorder, 2);
        fill(srcCr, kPitchC, 8 * kH + 2 * kBorder, 3);
        // Same size and pitch as the source, so one offset finds a macroblock in both.
        recY.assign(srcY.size(), 0);
        recCb.assign(srcCb.size(), 0);
        recCr.assign(srcCr.size(), 0);
        memset(mbs.data(), 0, mbs.size() * sizeof(QelMb));
        layer.mb = mbs.data();
        layer.mbWidth = kW;
        layer.mbHeight = kH;
        QelNeighborsSet16x16Blk_(kW, kH, avail.data());
        slice->core.slice_type = 2;
    }

    // Decides (unless decide is false: then codes the last decision again)
    // and codes macroblock addr.
    void Mb(uint32_t addr, bool decide)
    {
        const uint32_t x = addr % kW, y = addr / kW;
        // Macroblock 9 is x = 1, y = 1: its luma starts at 48 * 192 + 48 = 9264 and its chroma at
        // 40 * 128 + 40 = 5160.
        uint8_t* sY = &srcY[(16 * y + kBorder) * kPitchY + 16 * x + kBorder];
        uint8_t* sCb = &srcCb[(8 * y + kBorder) * kPitchC + 8 * x + kBorder];
        uint8_t* sCr = &srcCr[(8 * y + kBorder) * kPitchC + 8 * x + kBorder];
        uint8_t* rY = &recY[(16 * y + kBorder) * kPitchY + 16 * x + kBorder];
        uint8_t* rCb = &recCb[(8 * y + kBorder) * kPitchC + 8 * x + kBorder];
        uint8_t* rCr = &recCr[(8 * y + kBorder) * kPitchC + 8 * x + kBorder];
        QelMb* mb = &mbs[addr];
        if (decide)
        {
            // Set ahead of the luma decision, whose arguments carry the QP only through the
            // records they point to; the chroma search gets its lambda directly.
            mb->qpY = mb->qpC = kQp;
            QelSliceInit(&slice->core, addr, avail[addr], kW);
            uint32_t cost, costC;
            uint8_t type, modeC;
            QelChooseBestIntraLumaMode(&layer, slice.get(), mb, avail[addr], sY, kPitchY, rY,
                                       kPitchY, &cost, &type);
            QelIntraChromaPrediction(sCb, sCr, kPitchC, rCb, rCr, kPitchC, avail[addr],
                                     QelTblLambda[kQp], &costC, &modeC, slice->core.predIntraU,
                                     slice->core.predIntraV);
            // Only the chosen modes are kept, in the record, where a later call with decide false
            // finds them. The two costs are dropped.
            mb->intra_chroma_pred_mode = modeC;
            mb->mode = type;
        }
        // Writes the reconstruction that macroblocks to the right and below predict from, so a
        // picture has to be coded in address order.
        QelTransQuantReconIntra(mb, &layer, sY, kPitchY, sCb, sCr, kPitchC, rY, kPitchY, rCb, rCr,
                                kPitchC, resY, 16, slice.get(), kQp);
    }
};

void DecideAndCode(benchmark::State& state, uint32_t codingMode)
{
    Picture p;
    p.layer.iCodingMode = codingMode;
    for (auto _ : state)
        for (uint32_t addr = 0; addr < kW * kH; addr++)
            p.Mb(addr, true);
    // Each pass covers all 8 * 4 = 32 macroblocks.
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}

// The coding of a decided 16x16 macroblock (with chroma), over and over.
void Code16x16(benchmark::State& state)
{
    Picture p;
    p.layer.iCodingMode = 2;
    for (uint32_t addr = 0; addr < kW * kH; addr++)
        p.Mb(addr, true);
    // Address 9, in the second column and second row, has its left and upper neighbours inside the
    // picture; the first row or column would lack some.
    const uint32_t addr = kW + 1;
    for (auto _ : state)
        p.Mb(addr, false);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK_CAPTURE(DecideAndCode, Full, 0u);
BENCHMARK_CAPTURE(DecideAndCode, Fast, 1u);
BENCHMARK_CAPTURE(DecideAndCode, Only16x16, 2u);
BENCHMARK(Code16x16);

} // namespace
