// Weighted prediction: the plain forms, the macroblock walk and the family's
// kernel selection.
#include "QelCodecKernelsInternal.h"
#include "QelH264CodecCommon.h"
#include "QelWeightedPred.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Video/Common/QelBlockKernels.h"

// Weights a macroblock's list 0 inter prediction in place, 8x8 luma and 4x4 chroma blocks at a
// time. Both pointers start at the plain forms, so the dispatching entries work before the init
// step has run; that step then installs the vector forms the processor can execute. The macroblock
// walk calls the dispatching entries, so it uses whatever form is installed at that moment.
std::atomic<QelWpLumaFn> wpGetLumaPred{QelWpGetLumaPred_C_};
std::atomic<QelWpChromaFn> wpGetChromaPred{QelWpGetChromaPred_C_};

void QelWpKernelsInit_()
{
    if (QelProcessorHasSse())
        qel_codec::Install<QelWpChromaFn>(wpGetChromaPred, QelWpGetChromaPred_SSE_);
    if (QelProcessorHasSse2())
        qel_codec::Install<QelWpLumaFn>(wpGetLumaPred, QelWpGetLumaPred_SSE2_);
}

void QelWpGetLumaPred_AUTO_(const QelPredWeightTable* table, uint32_t refIdx, uint8_t* block,
                            uint32_t pitch)
{
    qel_codec::Get(wpGetLumaPred)(table, refIdx, block, pitch);
}

void QelWpGetChromaPred_AUTO_(const QelPredWeightTable* table, uint32_t refIdx, uint8_t* cb,
                              uint8_t* cr, uint32_t pitch)
{
    qel_codec::Get(wpGetChromaPred)(table, refIdx, cb, cr, pitch);
}

namespace
{

// With d 5, w 48 and o -3 a sample of 100 becomes (4800 + 16) >> 5 = 150, then 147.
void Weight(uint8_t* block, uint32_t pitch, uint32_t size, int32_t w, int32_t o, uint32_t d)
{
    // A zero denominator needs its own case, because d - 1 would wrap to a huge unsigned shift
    // count.
    const int32_t round = d ? 1 << (d - 1) : 0;
    for (uint32_t y = 0; y < size; ++y, block += pitch)
        for (uint32_t x = 0; x < size; ++x)
        {
            // The offset is added after the shift, so it is in whole sample steps and is not
            // scaled by d.
            const int32_t v = ((block[x] * w + round) >> d) + o;
            block[x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}

} // namespace

void QelWpGetLumaPred_C_(const QelPredWeightTable* table, uint32_t refIdx, uint8_t* block,
                         uint32_t pitch)
{
    Weight(block, pitch, 8, table->luma_weight_l0[refIdx], table->luma_offset_l0[refIdx],
           table->luma_log2_weight_denom);
}

void QelWpGetChromaPred_C_(const QelPredWeightTable* table, uint32_t refIdx, uint8_t* cb,
                           uint8_t* cr, uint32_t pitch)
{
    const uint32_t d = table->chroma_log2_weight_denom;
    Weight(cb, pitch, 4, table->chroma_weight_l0[refIdx][0], table->chroma_offset_l0[refIdx][0], d);
    Weight(cr, pitch, 4, table->chroma_weight_l0[refIdx][1], table->chroma_offset_l0[refIdx][1], d);
}

void QelWpApply_(const QelPredWeightTable* table, const int8_t refIdx[4], uint8_t* y,
                 uint32_t pitchY, uint8_t* cb, uint8_t* cr, uint32_t pitchC)
{
    for (uint32_t q = 0; q < 4; ++q)
    {
        // Read as unsigned: a negative index is as far out of the table as
        // a large one.
        const uint32_t r = uint8_t(refIdx[q]);
        // An index of -1 reads as 255 and is skipped here, before it can reach the flag arrays.
        if (r >= 16)
            continue;
        // Quadrant 3 gives column 1 and row 1: luma starts at 8 * pitchY + 8, chroma at 4 * pitchC
        // + 4.
        const uint32_t col = q & 1, row = q >> 1;
        if (table->luma_weight_l0_flag[r])
            QelWpGetLumaPred_AUTO_(table, r, y + 8 * row * pitchY + 8 * col, pitchY);
        if (table->chroma_weight_l0_flag[r])
        {
            const uint32_t at = 4 * row * pitchC + 4 * col;
            QelWpGetChromaPred_AUTO_(table, r, cb + at, cr + at, pitchC);
        }
    }
}
