// The CABAC macroblock layer of the encoder: the arithmetic coder, one writer
// per syntax element, residual blocks, and the macroblock syntax over the
// slice's context table and the neighbour inputs the codec core prepares.
#include <cstdlib>

#include "QelH264EncCavlcInternal.h"
#include "QelH264EncMb.h"
#include "QelH264EncSyntax.h"
#include "QelH264TransQuant.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelMvPred.h"

namespace
{

// PutBit: the slice's very first bit is not written (the coder starts with
// codILow's leading bit already known), then the outstanding bits, which
// take the opposite value.
void PutBit(QelH264EncCabac* c, QelBitstream* bs, uint32_t b)
{
    QEL_ASSERT(c->leadingBitCount <= 1);
    uint32_t n = c->bitsOutstanding;
    const uint32_t fill = b ? 0u : 0xFFFFFFFFu;
    if (c->leadingBitCount)
    {
        // The bit and up to 31 outstanding bits in one write.
        const uint32_t k = n < 31 ? n : 31;
        // Capping k at 31 keeps the write within 32 bits and the shifts defined. With three bits
        // outstanding, b = 1 writes 1000 and b = 0 writes 0111.
        QelPutBits(bs, (b << k) | (fill & ((1u << k) - 1)), k + 1);
        n -= k;
    }
    // Set on the first call, so the dropped bit is dropped once per slice; bits outstanding at
    // that moment are still written by the loop below.
    c->leadingBitCount = 1;
    while (n > 0)
    {
        const uint32_t k = n < 32 ? n : 32;
        QelPutBits(bs, fill, k);
        n -= k;
    }
    c->bitsOutstanding = 0;
}

// Doubles range until it is at least 256 again. Each step settles one bit: 1 if low is at least
// 512, 0 if it is below 256, and otherwise undecided, so it is only counted until a later PutBit
// resolves it. Range 128 with low 300 counts one outstanding bit and ends at range 256, low 88. A
// range of 0 would loop forever.
void Renormalise(QelH264EncCabac* c, QelBitstream* bs, uint32_t range, uint32_t low)
{
    while (range < 256)
    {
        if (low >= 512)
        {
            PutBit(c, bs, 1);
            low -= 512;
        }
        else if (low < 256)
            PutBit(c, bs, 0);
        else
        {
            ++c->bitsOutstanding;
            low -= 256;
        }
        range <<= 1;
        low <<= 1;
    }
    c->range = uint16_t(range);
    c->low = uint16_t(low);
}

// Codes an equiprobable bin by doubling low instead of halving range, so the thresholds are twice
// those of Renormalise and range stays as it is. Range 300, low 400 and bin 1 give 1100: a 1 is
// written and low becomes 76.
void PutBypass(QelH264EncCabac* c, QelBitstream* bs, uint32_t bin)
{
    uint32_t low = uint32_t(c->low) << 1;
    if (bin)
        low += c->range;
    if (low >= 1024)
    {
        PutBit(c, bs, 1);
        low -= 1024;
    }
    else if (low < 512)
        PutBit(c, bs, 0);
    else
    {
        low -= 512;
        ++c->bitsOutstanding;
    }
    c->low = uint16_t(low);
}

// Exp-Golomb code of order k in bypass bins.
void PutBypassExpGolomb(QelH264EncCabac* c, QelBitstream* bs, uint32_t value, uint32_t k)
{
    // Each 1 bin takes 2^k off the value and raises k; a 0 ends the prefix and k bits follow.
    // Value 9 with k = 3 gives 1, 0, then 0001.
    while (value >= (1u << k))
    {
        PutBypass(c, bs, 1);
        value -= 1u << k;
        ++k;
    }
    PutBypass(c, bs, 0);
    while (k-- > 0)
        PutBypass(c, bs, (value >> k) & 1);
}

// The intra part of mb_type (0 Intra 4x4, 1..24 Intra 16x16) after its
// prefix: the terminating bin 0 (no I_PCM), the luma and chroma coded-block
// bins and the prediction mode; contexts by bin.
void PutIntra16x16Suffix(QelH264EncCabac* c, QelBitstream* bs, QelCtxVar* luma, QelCtxVar* chroma0,
                         QelCtxVar* chroma1, QelCtxVar* mode0, QelCtxVar* mode1, uint32_t type)
{
    QEL_ASSERT(type >= 1 && type < 25);
    // The type packs 12 * luma + 4 * chroma + mode, plus 1. Type 18 leaves t = 17: luma 1, chroma
    // 1, mode 1.
    const uint32_t t = type - 1, chroma = (t / 4) % 3, mode = t % 4;
    QelPutBacLast_(c, bs, 0);
    QelPutBac_(c, bs, luma, t / 12);
    QelPutBac_(c, bs, chroma0, chroma != 0);
    if (chroma != 0)
        QelPutBac_(c, bs, chroma1, chroma == 2);
    QelPutBac_(c, bs, mode0, mode >> 1);
    QelPutBac_(c, bs, mode1, mode & 1);
}

} // namespace

// Must run before the first bin of a slice; the zero leadingBitCount is what makes PutBit drop the
// first bit.
void QelEncCabacInit_(QelH264EncCabac* cabac)
{
    cabac->range = 510;
    cabac->low = 0;
    cabac->bitsOutstanding = 0;
    cabac->leadingBitCount = 0;
}

// Splits the range into a lower part for the more probable value and an upper part of size lps for
// the other, then moves the context to its next state. The order of calls matters, since each bin
// changes both the coder and the context for later ones.
void QelPutBac_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* context, uint32_t bin)
{
    const uint32_t state = context->pStateIdx;
    // Between bins range is 256..510, so these two bits pick one of four range classes: 300 gives
    // 0 and 510 gives 3.
    const uint32_t lps = tblRLps[state][(cabac->range >> 6) & 3];
    uint32_t range = cabac->range - lps, low = cabac->low;
    if (bin == context->valMPS)
    {
        context->pStateIdx = tblNextIdx[64 + state];
        // The more probable value leaves low alone, so with range still at 256 or more there is
        // nothing to shift out and only range is stored.
        if (range >= 256)
        {
            cabac->range = uint16_t(range);
            return;
        }
    }
    else
    {
        low += range;
        range = lps;
        // At state 0 both values are about equally likely, so a miss swaps which one counts as
        // more probable.
        if (state == 0)
            context->valMPS = uint16_t(1 - context->valMPS);
        context->pStateIdx = tblNextIdx[state];
    }
    Renormalise(cabac, bs, range, low);
}

// The terminating bin has no context and a fixed share of 2. A bin of 1 leaves range 2, which
// Renormalise shifts seven times to 256, pushing out the bits that settle low before
// QelEncCabacEnd_.
void QelPutBacLast_(QelH264EncCabac* cabac, QelBitstream* bs, uint32_t bin)
{
    uint32_t range = cabac->range - 2u, low = cabac->low;
    if (bin)
    {
        low += range;
        range = 2;
    }
    Renormalise(cabac, bs, range, low);
}

// Flushes the coder after a terminating bin of 1. Bit 9 of low goes through PutBit so that
// outstanding bits are resolved too; bit 8 follows, joined with the stop bit, and then the stream
// is aligned to a byte.
void QelEncCabacEnd_(QelH264EncCabac* cabac, QelBitstream* bs)
{
    PutBit(cabac, bs, (cabac->low >> 9) & 1);
    // The last bit of codILow that matters, then rbsp_stop_one_bit.
    QelPutBits(bs, ((cabac->low >> 7) & 2) | 1, 2);
    QelPutAlignBits(bs, 8, false);
}

// Counts written bits, outstanding bits and the share still held in the interval, without changing
// the coder. Callers subtract two readings to get the size of what was coded between them.
uint64_t QelEncCabacBits_(const QelH264EncCabac* cabac, const QelBitstream* bs)
{
    return bs->position + cabac->bitsOutstanding + QelCalcBitsFromInterval(cabac->range);
}

void QelPutAeMbTypeI_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx,
                      uint32_t ctxIncMbTypeBin0, uint32_t mbType)
{
    QEL_ASSERT(ctxIncMbTypeBin0 < 3);
    QEL_ASSERT(mbType < 25);
    // The three contexts at ctx serve only this first bin, chosen by the neighbours; the suffix
    // uses ctx + 3 to ctx + 7.
    QelPutBac_(cabac, bs, ctx + ctxIncMbTypeBin0, mbType != 0);
    if (mbType != 0)
        PutIntra16x16Suffix(cabac, bs, ctx + 3, ctx + 4, ctx + 5, ctx + 6, ctx + 7, mbType);
}

void QelPutAeMbTypeP_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx, uint32_t mbType)
{
    // Bins 1 and 2 of the inter types; P_8x8ref0 has no binarization of its
    // own and shares P_8x8's (the caller writes it as P_8x8).
    static const uint8_t tblBin[5] = {0, 3, 2, 1, 1};
    if (mbType < 5)
    {
        // Types 0 to 3 come out as 000, 011, 010 and 001, counting the leading 0. The context of
        // the last bin depends on the one before it.
        const uint32_t b1 = tblBin[mbType] >> 1, b2 = tblBin[mbType] & 1;
        QelPutBac_(cabac, bs, ctx, 0);
        QelPutBac_(cabac, bs, ctx + 1, b1);
        QelPutBac_(cabac, bs, ctx + 2 + b1, b2);
        return;
    }
    // Types from 5 up are the intra types, shifted by 5, behind a prefix bin of 1. Here both
    // chroma bins share one context and both mode bins another, unlike in QelPutAeMbTypeI_.
    QelPutBac_(cabac, bs, ctx, 1);
    QelCtxVar* suffix = ctx + 3;
    const uint32_t type = mbType - 5;
    QelPutBac_(cabac, bs, suffix, type != 0);
    if (type != 0)
        PutIntra16x16Suffix(cabac, bs, suffix + 1, suffix + 2, suffix + 2, suffix + 3, suffix + 3,
                            type);
}

// The types 0 to 3 are written as 1, 00, 011 and 010.
void QelPutAeSubMbType_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx,
                        uint32_t subMbType)
{
    QEL_ASSERT(subMbType < 4);
    QelPutBac_(cabac, bs, ctx, subMbType == 0);
    if (subMbType == 0)
        return;
    QelPutBac_(cabac, bs, ctx + 1, subMbType >= 2);
    if (subMbType >= 2)
        QelPutBac_(cabac, bs, ctx + 2, subMbType == 2);
}

// Codes the four luma bits with an increment of left + 2 * above, where each term is 1 when that
// neighbouring 8x8 block has no coefficients. Neighbours outside the macroblock come in as cond
// values, those inside from the bits just written. For cbpLuma 5, b1 is 0 and b2 is 1, so b3 uses
// increment 0 + 2 = 2.
void QelPutAeCbpLuma_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx, uint32_t condA0,
                      uint32_t condA2, uint32_t condB0, uint32_t condB1, uint32_t cbpLuma)
{
    const uint32_t b0 = cbpLuma & 1, b1 = (cbpLuma >> 1) & 1, b2 = (cbpLuma >> 2) & 1,
                   b3 = (cbpLuma >> 3) & 1;
    QelPutBac_(cabac, bs, ctx + condA0 + 2 * condB0, b0);
    QelPutBac_(cabac, bs, ctx + (1 - b0) + 2 * condB1, b1);
    QelPutBac_(cabac, bs, ctx + condA2 + 2 * (1 - b0), b2);
    QelPutBac_(cabac, bs, ctx + (1 - b2) + 2 * (1 - b1), b3);
}

// The first bin tells whether there is any chroma residual, the second whether it includes AC as
// well as DC.
void QelPutAeCbpChroma_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc0,
                        uint32_t inc1, uint32_t cbpChroma)
{
    QEL_ASSERT(cbpChroma < 3);
    QelPutBac_(cabac, bs, ctx + inc0, cbpChroma != 0);
    if (cbpChroma != 0)
        QelPutBac_(cabac, bs, ctx + inc1, cbpChroma == 2);
}

void QelPutAeMbQpDelta_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx,
                        uint32_t ctxIncQpDeltaBin0, int32_t mbQpDelta)
{
    QEL_ASSERT(ctxIncQpDeltaBin0 < 2);
    // Maps the signed delta to a count: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4. The count goes out
    // in unary, so delta 2 gives 1110 with increments ctxIncQpDeltaBin0, 2, 3, 3.
    const uint32_t k = mbQpDelta > 0 ? uint32_t(2 * mbQpDelta - 1) : uint32_t(-2 * mbQpDelta);
    QelPutBac_(cabac, bs, ctx + ctxIncQpDeltaBin0, k != 0);
    if (k == 0)
        return;
    for (uint32_t i = 1; i < k; ++i)
        QelPutBac_(cabac, bs, ctx + (i == 1 ? 2 : 3), 1);
    QelPutBac_(cabac, bs, ctx + (k == 1 ? 2 : 3), 0);
}

void QelPutAeRemIntra4x4PredMode_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx,
                                  uint32_t mode)
{
    // The three bits go out lowest first and share one context.
    for (uint32_t i = 0; i < 3; ++i)
        QelPutBac_(cabac, bs, ctx, (mode >> i) & 1);
}

void QelPutAeChromaPredMode_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx,
                             uint32_t ctxIncChromaPredModeBin0, uint32_t chromaPredMode)
{
    QEL_ASSERT(ctxIncChromaPredModeBin0 < 3);
    QEL_ASSERT(chromaPredMode <= 3);
    QelPutBac_(cabac, bs, ctx + ctxIncChromaPredModeBin0, chromaPredMode != 0);
    if (chromaPredMode == 0)
        return;
    // Truncated unary with a maximum of 3: mode 2 gives 110, while mode 3 gives 111 and needs no
    // closing 0.
    QelPutBac_(cabac, bs, ctx + 3, chromaPredMode > 1);
    if (chromaPredMode > 1)
        QelPutBac_(cabac, bs, ctx + 3, chromaPredMode > 2);
}

void QelPutAeRefIdx_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx,
                     uint32_t ctxIncRefIdxBin0, uint32_t refIdx)
{
    QEL_ASSERT(ctxIncRefIdxBin0 < 4);
    QelPutBac_(cabac, bs, ctx + ctxIncRefIdxBin0, refIdx != 0);
    if (refIdx == 0)
        return;
    // Unary code: index 2 gives 110, with the neighbour-based increment for the first bin, 4 for
    // the second and 5 from the third on.
    for (uint32_t i = 1; i < refIdx; ++i)
        QelPutBac_(cabac, bs, ctx + (i == 1 ? 4 : 5), 1);
    QelPutBac_(cabac, bs, ctx + (refIdx == 1 ? 4 : 5), 0);
}

void QelPutAeMvd_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx, uint32_t ctxIncMvdBin0,
                  int32_t mvd)
{
    QEL_ASSERT(ctxIncMvdBin0 < 3);
    const uint32_t abs = uint32_t(mvd < 0 ? -mvd : mvd);
    QelPutBac_(cabac, bs, ctx + ctxIncMvdBin0, abs != 0);
    if (abs == 0)
        return;
    // Truncated unary prefix (cMax 9) on increments 3, 4, 5, 6, 6, ...
    const auto inc = [](uint32_t bin) { return bin < 4 ? bin + 2 : 6u; };
    // A magnitude of 9 or more fills the prefix with nine 1 bins and no closing 0; the rest goes
    // to the order 3 Exp-Golomb suffix. For 12 the suffix codes 3 as 0, 011.
    const uint32_t prefix = abs < 9 ? abs : 9;
    for (uint32_t i = 1; i < prefix; ++i)
        QelPutBac_(cabac, bs, ctx + inc(i), 1);
    if (abs < 9)
        QelPutBac_(cabac, bs, ctx + inc(abs), 0);
    else
        PutBypassExpGolomb(cabac, bs, abs - 9, 3);
    // Reached only for a nonzero difference, since zero has no sign.
    PutBypass(cabac, bs, mvd < 0);
}

// Writes one block as coded_block_flag, significance map, then levels from last to first. Returns
// the coded_block_flag for the neighbour grids and stores the number of nonzero coefficients in
// numCoeffOut. endIdx selects the layout: 3 for chroma DC, 15 for 4x4 and 63 for 8x8; a startIdx
// of 1 leaves out a DC that is coded elsewhere.
uint32_t QelPutResidualBlockCabac_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* cbf,
                                   uint32_t cbfCtxIdxInc, QelCtxVar* sig, QelCtxVar* last,
                                   QelCtxVar* abs, const int16_t* coeffs, uint32_t stride,
                                   uint32_t startIdx, uint32_t endIdx, uint8_t* numCoeffOut)
{
    QEL_ASSERT(endIdx == 3 || endIdx == 15 || endIdx == 63);
    const bool eight = endIdx == 63;
    const uint8_t* scan = eight ? QelEncScan8x8 : QelEncScan4x4;
    // Levels by position in the coded range.
    int32_t levels[64];
    uint32_t count = 0, lastPos = 0;
    const uint32_t numCoeff = endIdx - startIdx + 1;
    for (uint32_t i = 0; i < numCoeff; ++i)
    {
        const uint32_t k = startIdx + i;
        // A scan entry holds the row in its high four bits and the column in the low four; chroma
        // DC is read in storage order without a scan. An entry of 0x21 with stride 8 reads
        // coeffs[17].
        const uint32_t xy = endIdx == 3 ? k : scan[k];
        const int32_t v = endIdx == 3 ? coeffs[k] : coeffs[(xy >> 4) * stride + (xy & 15)];
        // Stored relative to startIdx, so an AC block's first coefficient is at index 0, which is
        // also what the map's context increments count from.
        levels[i] = v;
        if (v != 0)
        {
            ++count;
            lastPos = i;
        }
    }
    *numCoeffOut = uint8_t(count);
    // An 8x8 block has no coded_block_flag: it is coded once its luma bit is
    // set, and an all-zero one would have no significance map to write.
    QEL_ASSERT(!eight || count != 0);
    if (!eight)
    {
        QelPutBac_(cabac, bs, cbf + cbfCtxIdxInc, count != 0);
        if (count == 0)
            return 0;
    }
    // Before the last nonzero level, each position sends a significance bin, and each nonzero one
    // also a 0 saying that more follow.
    for (uint32_t i = 0; i < lastPos; ++i)
    {
        const uint32_t nz = levels[i] != 0;
        QelPutBac_(cabac, bs, sig + (eight ? QelTblScfCtxIdxInc8x8[i] : i), nz);
        if (nz)
            QelPutBac_(cabac, bs, last + (eight ? QelTblLastScfCtxIdxInc8x8[i] : i), 0);
    }
    // When the last nonzero level sits at the final position nothing is sent: having seen no last
    // flag, a decoder infers that this coefficient is nonzero.
    if (lastPos + 1 < numCoeff)
    {
        QelPutBac_(cabac, bs, sig + (eight ? QelTblScfCtxIdxInc8x8[lastPos] : lastPos), 1);
        QelPutBac_(cabac, bs, last + (eight ? QelTblLastScfCtxIdxInc8x8[lastPos] : lastPos), 1);
    }
    // Counts of levels with magnitude one and above one coded so far. They choose the contexts,
    // which is why the levels must be walked in reverse, as a decoder does.
    uint32_t eq1 = 0, gt1 = 0;
    for (uint32_t n = lastPos + 1; n-- > 0;)
    {
        const int32_t v = levels[n];
        if (v == 0)
            continue;
        const uint32_t m = uint32_t(v < 0 ? -v : v) - 1;
        // Increments run from 1 to 4 with the number of ones seen, and drop to 0 for good once a
        // larger level has appeared.
        const uint32_t inc0 = gt1 != 0 ? 0 : (eq1 + 1 < 4 ? eq1 + 1 : 4);
        QelPutBac_(cabac, bs, abs + inc0, m != 0);
        if (m != 0)
        {
            // The cap of 4 also suits chroma DC, whose own limit is 3: with four coefficients at
            // most three can precede the current one.
            QelCtxVar* rest = abs + 5 + (gt1 < 4 ? gt1 : 4);
            // The magnitude less one is unary up to 14, then Exp-Golomb of order 0. Level -3 has m
            // = 2 and gives 1, 1, 0 and sign 1; m = 20 gives fourteen 1 bins and a suffix of 6.
            const uint32_t prefix = m < 14 ? m : 14;
            for (uint32_t i = 1; i < prefix; ++i)
                QelPutBac_(cabac, bs, rest, 1);
            if (m < 14)
                QelPutBac_(cabac, bs, rest, 0);
            else
                PutBypassExpGolomb(cabac, bs, m - 14, 0);
            ++gt1;
        }
        else
            ++eq1;
        PutBypass(cabac, bs, v < 0);
    }
    return 1;
}

namespace
{

// Partition geometry of macroblock and sub-macroblock types, by type & 3.
constexpr uint8_t tblMaxMvdIdx[4] = {1, 4, 2, 4};
// The loops run from 0 to the maximum in these steps: type 0 visits 0, type 1 visits 0 and 2, type
// 2 visits 0 and 1, type 3 visits 0 to 3.
constexpr uint8_t tblMvdIdxInc[4] = {1, 2, 1, 1};

struct Writer
{
    QelH264EncCabac* c;
    QelBitstream* bs;
    QelCtxVar* ctx;
    QelSlice* s;

    // Writes the horizontal difference, then the vertical one. It reads nbMvd without updating it,
    // so the differences of blocks to the left and above must be in there beforehand, including
    // those inside this macroblock.
    void Mvd(const QelMb* mb, uint32_t blk)
    {
        const uint32_t position = QelTblMVIdx[blk];
        QelPutAeMvd_(c, bs, ctx + QEL_CTX_MVD_X, QelCtxIncMvdX_(s->nbMvd, position),
                     mb->mvd_l0[blk].x);
        QelPutAeMvd_(c, bs, ctx + QEL_CTX_MVD_Y, QelCtxIncMvdY_(s->nbMvd, position),
                     mb->mvd_l0[blk].y);
    }

    void RefIdx(const QelMb* mb, uint32_t quadrant)
    {
        const uint32_t inc = QelCtxIncRefIdx_(s->nbRefCabac, QelTblRefIdx[quadrant]);
        // The index must not be negative here, as the cast would turn it into a huge unary count.
        QelPutAeRefIdx_(c, bs, ctx + QEL_CTX_REF_IDX, inc, uint32_t(mb->ref_idx_l0[quadrant]));
    }

    // Sub-macroblock types, reference indices and motion vector differences
    // of an inter macroblock (mb_type 0..3).
    void InterPrediction(QelMb* mb)
    {
        // With a single active reference this is 0 and the index is implied, so no ref_idx is
        // written.
        const uint32_t range = s->num_ref_idx_l0_active_minus1;
        // The reference cache at the current macroblock: partitions coded
        // later never serve as left or upper neighbours of earlier ones.
        for (uint32_t q = 0; q < 4; ++q)
            s->nbRefCabac[QelTblRefIdx[q]] =
                int16_t(mb->motion_prediction_flag_l0[q] ? 0 : mb->ref_idx_l0[q]);
        if (mb->mb_type == 3)
        {
            // The syntax wants all four sub-types first, then all reference indices, then all
            // vector differences, hence three loops over the quadrants instead of one.
            for (uint32_t q = 0; q < 4; ++q)
                QelPutAeSubMbType_(c, bs, ctx + QEL_CTX_SUB_MB_TYPE, mb->sub_mb_type[q]);
            if (range != 0)
                for (uint32_t q = 0; q < 4; ++q)
                    if (!mb->motion_prediction_flag_l0[q])
                        RefIdx(mb, q);
            for (uint32_t q = 0; q < 4; ++q)
            {
                const uint32_t t = mb->sub_mb_type[q] & 3;
                for (uint32_t i = 0; i < tblMaxMvdIdx[t]; i += tblMvdIdxInc[t])
                    Mvd(mb, 4 * q + i);
            }
            return;
        }
        const uint32_t t = mb->mb_type & 3;
        // Partitions in 8x8 units: 16x16 at 0; 16x8 at 0 and 2; 8x16 at 0
        // and 1.
        if (range != 0)
            for (uint32_t i = 0; i < tblMaxMvdIdx[t]; i += tblMvdIdxInc[t])
                if (!mb->motion_prediction_flag_l0[i])
                    RefIdx(mb, i);
        for (uint32_t i = 0; i < tblMaxMvdIdx[t]; i += tblMvdIdxInc[t])
            Mvd(mb, 4 * i);
    }
};

} // namespace

// Writes one macroblock in syntax order and returns its size in bits, with the residual share in
// residualBits. Besides the stream it updates the macroblock record (cbp, flags, coefficient
// counts), the slice's prevQp and the neighbour grids, which increments of later blocks and
// macroblocks are built on, so macroblocks must be coded in order.
uint32_t QelPutMbDataCabac(QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice, uint32_t mbAddr,
                           uint32_t* residualBits)
{
    QelSlice& s = slice->core;
    QelBitstream* bs = &s.bs;
    QelH264EncCabac* c = &slice->cabac;
    QelCtxVar* ctx = s.ctxVars.v;
    uint8_t* nb = s.cabacNb;
    QelMb* mb = &sqLyrData->mb[mbAddr];
    QEL_ASSERT(mb->mode != QEL_CODEC_MB_INTRA8x8);
    const uint64_t start = QelEncCabacBits_(c, bs);
    *residualBits = 0;
    // Cleared up front because the early returns and the uncoded quadrants below write no counts
    // and rely on finding zeros.
    for (uint8_t& v : mb->totalCoeff)
        v = 0;
    for (uint8_t& v : mb->cbf)
        v = 0;
    for (uint8_t& v : mb->cbfDc)
        v = 0;
    const bool interSlice = (s.slice_type % 10) == 0;
    if (interSlice)
    {
        const bool skip = mb->mode == QEL_CODEC_MB_P_SKIP;
        QelPutBac_(c, bs, ctx + QEL_CTX_MB_SKIP + nb[QEL_CABAC_NB_MB_SKIP], skip);
        if (skip)
        {
            // What later macroblocks' increments read of a skipped one.
            mb->intra_chroma_pred_mode = 0;
            for (uint32_t q = 0; q < 4; ++q)
            {
                mb->ref_idx_l0[q] = 0;
                mb->motion_prediction_flag_l0[q] = 0;
            }
            for (QelMv& d : mb->mvd_l0)
                d = QelMv{0, 0};
            mb->base_mode_flag = 0;
            mb->residual_prediction_flag = 0;
            mb->cbp = 0;
            QelEncMbWithoutQpDelta_(sqLyrData, slice, mb);
            return uint32_t(QelEncCabacBits_(c, bs) - start);
        }
    }
    const uint8_t availability = sqLyrData->availWork[mbAddr];
    const bool upper = sqLyrData->dependencyId != 0 || sqLyrData->qualityId != 0;
    if (upper && s.adaptive_base_mode_flag)
        QelPutBac_(c, bs, ctx + QEL_CTX_BASE_MODE + nb[QEL_CABAC_NB_BASE_MODE], mb->base_mode_flag);
    const bool intra4x4 = mb->mode == QEL_CODEC_MB_INTRA4x4;
    const bool intra16x16 = mb->mode == QEL_CODEC_MB_INTRA16x16;
    const bool inter = mb->mode >= QEL_CODEC_MB_FIRST_INTER;
    const QelH264EncPps* pps = sqLyrData->pps;
    // The pointers stay null for an unavailable neighbour, since mb - 1 or mb - mbWidth may then
    // lie outside the slice or the array.
    const QelMb* left = (availability & QEL_NB_A) ? mb - 1 : nullptr;
    const QelMb* up = (availability & QEL_NB_B) ? mb - sqLyrData->mbWidth : nullptr;
    Writer w{c, bs, ctx, &s};
    // With base_mode_flag set, type, prediction modes and motion are inferred from the reference
    // layer and not sent.
    if (!mb->base_mode_flag)
    {
        if (inter)
        {
            // P_8x8ref0 has no CABAC binarization: it goes out as P_8x8 with
            // its (zero) reference indices, which a decoder reads whenever
            // more than one reference is active.
            if (mb->mb_type == 4)
                mb->mb_type = 3;
            QelPutAeMbTypeP_(c, bs, ctx + QEL_CTX_MB_TYPE, mb->mb_type);
            w.InterPrediction(mb);
            mb->intra_chroma_pred_mode = 0;
        }
        else
        {
            // In an inter slice an intra macroblock must carry mb_type with the offset of 5 that
            // QelPutAeMbTypeP_ takes off; in an intra slice it carries the plain type.
            if (interSlice)
                QelPutAeMbTypeP_(c, bs, ctx + QEL_CTX_MB_TYPE, mb->mb_type);
            else
                QelPutAeMbTypeI_(c, bs, ctx + QEL_CTX_MB_TYPE, nb[QEL_CABAC_NB_MB_TYPE],
                                 mb->mb_type);
            if (intra4x4)
            {
                // Intra 4x4 and 8x8 share one mb_type, so once the PPS allows the 8x8 transform a
                // 0 must be sent to tell them apart.
                if (pps->transform_8x8_mode_flag)
                    QelPutBac_(c, bs,
                               ctx + QEL_CTX_TRANSFORM_8x8 +
                                   QelCtxIncTrans8x8ModeFlag_(availability, left, up),
                               0);
                for (uint32_t b = 0; b < 16; ++b)
                {
                    const uint8_t code = mb->intraPredModeCode[b];
                    QelPutBac_(c, bs, ctx + QEL_CTX_PREV_INTRA_PRED, (code & 0x80) != 0);
                    // Bit 7 means the predicted mode is used and nothing follows. Otherwise bit 6
                    // takes one off the mode, because the predicted mode itself is left out of the
                    // numbering: 0x48 gives 7 and 0x03 gives 3.
                    if (!(code & 0x80))
                        QelPutAeRemIntra4x4PredMode_(c, bs, ctx + QEL_CTX_REM_INTRA_PRED,
                                                     (code - (code >> 6)) & 7);
                }
            }
            QelPutAeChromaPredMode_(c, bs, ctx + QEL_CTX_CHROMA_PRED, nb[QEL_CABAC_NB_CHROMA_PRED],
                                    mb->intra_chroma_pred_mode);
        }
    }
    // For an intra macroblock the standard infers a coded_block_flag of 1 from an unavailable
    // neighbour, so the grids are adjusted before any residual block takes its increment from
    // them.
    if (intra4x4 || intra16x16)
        QelCabacMarkMissingNeighboursCoded_(nb, availability);
    const bool ei = s.slice_type == 12;
    if (upper && s.adaptive_residual_prediction_flag && !ei && (mb->base_mode_flag || inter))
        QelPutBac_(c, bs, ctx + QEL_CTX_RESIDUAL_PRED + (mb->base_mode_flag ? 0 : 1),
                   mb->residual_prediction_flag);
    // An empty scan range carries no coefficients, so the syntax ends here, without a coded block
    // pattern or QP delta.
    if (s.scan_idx_end < s.scan_idx_start)
        return uint32_t(QelEncCabacBits_(c, bs) - start);
    const uint8_t cbpY = s.cbpLuma & 15, cbpC = s.cbpChroma;
    // Luma takes the low four bits and chroma the next two, so the largest value is 15 + 2 * 16 =
    // 47.
    mb->cbp = uint8_t(cbpY | cbpC << 4);
    QEL_ASSERT(mb->cbp < 48);
    // Intra 16x16 already conveys the pattern inside mb_type, so that type has to agree with
    // cbpLuma and cbpChroma.
    if (!intra16x16)
    {
        QelPutAeCbpLuma_(c, bs, ctx + QEL_CTX_CBP_LUMA, nb[QEL_CABAC_NB_CBP_LUMA_A],
                         nb[QEL_CABAC_NB_CBP_LUMA_A + 1], nb[QEL_CABAC_NB_CBP_LUMA_B],
                         nb[QEL_CABAC_NB_CBP_LUMA_B + 1], cbpY);
        QelPutAeCbpChroma_(c, bs, ctx + QEL_CTX_CBP_CHROMA, nb[QEL_CABAC_NB_CBP_CHROMA0],
                           nb[QEL_CABAC_NB_CBP_CHROMA1], cbpC);
    }
    // Nothing is left to code, so no QP delta is sent. Intra 16x16 goes on regardless, since its
    // DC block is part of the syntax even with an empty pattern.
    if (mb->cbp == 0 && !intra16x16)
    {
        QelEncMbWithoutQpDelta_(sqLyrData, slice, mb);
        return uint32_t(QelEncCabacBits_(c, bs) - start);
    }
    // Without luma coefficients the flag is not sent and a decoder takes
    // the 4x4 transform, as later macroblocks' increments must.
    if (cbpY == 0)
        mb->transform_size_8x8_flag = 0;
    if (cbpY != 0 && pps->transform_8x8_mode_flag &&
        (mb->base_mode_flag || (inter && s.transform8x8Allowed)))
        QelPutBac_(c, bs,
                   ctx + QEL_CTX_TRANSFORM_8x8 + QelCtxIncTrans8x8ModeFlag_(availability, left, up),
                   mb->transform_size_8x8_flag);
    const bool t8 = mb->transform_size_8x8_flag != 0;
    // QP wraps modulo 52, so the delta is brought into -26..25: from 50 to 5 the difference is -45
    // and 7 is sent.
    int32_t dqp = int32_t(mb->qpY) - int32_t(slice->prevQp);
    if (dqp < -26)
        dqp += 52;
    else if (dqp > 25)
        dqp -= 52;
    uint32_t incQp = 0;
    if (mbAddr > s.first_mb_in_slice)
    {
        // The increment looks at the previous macroblock in coding order, not at the left
        // neighbour, and counts it only if it really sent a nonzero delta.
        const QelMb* prev = mb - 1;
        if (prev->mb_qp_delta != 0 && (prev->mode == QEL_CODEC_MB_INTRA16x16 || prev->cbp != 0))
            incQp = 1;
    }
    mb->mb_qp_delta = int8_t(dqp);
    QelPutAeMbQpDelta_(c, bs, ctx + QEL_CTX_MB_QP_DELTA, incQp, dqp);
    slice->prevQp = mb->qpY;

    // Taken after the QP delta, so residualBits covers coefficient blocks only.
    const uint64_t resStart = QelEncCabacBits_(c, bs);
    const auto block = [&](uint32_t cat, uint32_t cbfInc, const int16_t* coeffs, uint32_t stride,
                           uint32_t startIdx, uint32_t endIdx, uint8_t* count)
    {
        // cat selects the context sets: 0 and 1 for Intra 16x16 DC and AC, 2 for luma 4x4, 3 and 4
        // for chroma DC and AC, 5 for luma 8x8. Category 5 passes no flag contexts, which is fine
        // because an endIdx of 63 skips that flag.
        return uint8_t(QelPutResidualBlockCabac_(
            c, bs, cat == 5 ? nullptr : ctx + QEL_CTX_CBF + 4 * cat, cbfInc,
            ctx + QelCtxSigSlot[cat], ctx + QelCtxLastSlot[cat], ctx + QelCtxLevelSlot[cat], coeffs,
            stride, startIdx, endIdx, count));
    };
    uint8_t* lumaGrid = nb + QEL_CABAC_NB_CBF_LUMA;
    uint8_t count = 0;
    if (intra16x16)
        mb->cbfDc[0] = block(0, nb[QEL_CABAC_NB_CBF_DC], slice->intraDcY, 4, 0, 15, &count);
    for (uint32_t q = 0; q < 4; ++q)
    {
        if (!((cbpY >> q) & 1))
            continue;
        if (t8)
        {
            block(5, 0, s.coefEncY[q], 8, 0, 63, &count);
            // All four 4x4 positions take the 8x8 block's count and are marked coded, so that
            // neighbouring 4x4 blocks see them as such.
            for (uint32_t k = 0; k < 4; ++k)
            {
                mb->totalCoeff[4 * q + k] = count;
                mb->cbf[4 * q + k] = lumaGrid[QelTblCbfIdxCat12[4 * q + k]] = 1;
            }
            continue;
        }
        for (uint32_t k = 0; k < 4; ++k)
        {
            const uint32_t b = 4 * q + k, position = QelTblCbfIdxCat12[b];
            // Intra 16x16 sent its DC separately, so only positions 1 to 15 are coded here; other
            // types code all 16.
            const uint8_t coded =
                block(intra16x16 ? 1 : 2, QelCtxIncCbf_(lumaGrid, position, 5),
                      s.coefEncY[q] + tblOffsetRes[k], 8, intra16x16 ? 1 : 0, 15, &count);
            // The grid must be updated before the next block, whose increment may read this
            // position.
            mb->cbf[b] = lumaGrid[position] = coded;
            mb->totalCoeff[b] = count;
        }
    }
    for (uint32_t b = 0; b < 16; ++b)
        mb->totalCoeffRef[b] = mb->totalCoeff[b];
    if (cbpC != 0)
    {
        // Both DC blocks precede any chroma AC; a pattern of 1 ends with them.
        mb->cbfDc[1] = block(3, nb[QEL_CABAC_NB_CBF_DC + 1], slice->dcCb, 2, 0, 3, &count);
        mb->cbfDc[2] = block(3, nb[QEL_CABAC_NB_CBF_DC + 2], slice->dcCr, 2, 0, 3, &count);
    }
    for (uint32_t plane = 0; plane < 2; ++plane)
    {
        uint8_t* grid = nb + (plane == 0 ? QEL_CABAC_NB_CBF_CB : QEL_CABAC_NB_CBF_CR);
        for (uint32_t k = 0; k < 4; ++k)
        {
            const uint32_t b = 16 + 4 * plane + k;
            // With no chroma AC the counts keep the zeros set at the start, and those are what
            // totalCoeffRef receives.
            if (cbpC == 2)
            {
                const uint32_t position = QelTblCbfIdxCat4[k];
                const int16_t* coeffs = plane == 0 ? s.coefEncU[k] : s.coefEncV[k];
                const uint8_t coded =
                    block(4, QelCtxIncCbf_(grid, position, 3), coeffs, 4, 1, 15, &count);
                mb->cbf[b] = grid[position] = coded;
                mb->totalCoeff[b] = count;
            }
            mb->totalCoeffRef[b] = mb->totalCoeff[b];
        }
    }
    *residualBits = uint32_t(QelEncCabacBits_(c, bs) - resStart);
    return uint32_t(QelEncCabacBits_(c, bs) - start);
}
