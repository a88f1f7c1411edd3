#pragma once
// CABAC decoding: the arithmetic decoding engine, one decoder per syntax
// element, the CABAC residual block and the CABAC macroblock layer.
#include <cstdint>

#include "QelH264DecoderInternal.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelCabac.h"

// codIRange = 510, codIOffset = the next 9 bits.
void QelDecCabacInit_(QelCabacEngine* engine, QelBitstream* bs);
void QelDecCabacEnd_(QelCabacEngine* engine, QelBitstream* bs);

// True once the reader has passed the end of the RBSP (dataEnd): what it
// reads from there on is padding, so loops of unbounded length stop.
inline bool QelCabacPastEnd(const QelBitstream* bs)
{
    return bs->position > bs->dataEnd * 8 || bs->overrun;
}

// DecodeDecision up to its renormalisation, on an offset register holding
// codIOffset shifted left by `scale` (the bits beneath are stream bits read
// ahead, which the comparison leaves alone). The new codIRange goes to
// *range: below 256 it needs renormalising.
template <class Offset>
inline uint32_t QelCabacDecision_(QelCtxVar* ctx, uint32_t* range, Offset* offset, uint32_t scale)
{
    const uint32_t state = ctx->pStateIdx;
    uint32_t bin = ctx->valMPS;
    const uint32_t lps = tblRLps[state][(*range >> 6) & 3];
    const uint32_t mps = *range - lps;
    const Offset scaled = static_cast<Offset>(mps) << scale;
    if (*offset < scaled)
    {
        ctx->pStateIdx = tblNextIdx[64 + state];
        *range = mps;
        return bin;
    }
    *offset -= scaled;
    *range = lps;
    bin ^= 1;
    if (state == 0)
        ctx->valMPS = static_cast<uint16_t>(1 - ctx->valMPS);
    ctx->pStateIdx = tblNextIdx[state];
    return bin;
}

// DecodeDecision on one context.
inline uint32_t QelGetBac_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx)
{
    uint32_t range = e->codIRange;
    uint32_t offset = e->codIOffset;
    const uint32_t bin = QelCabacDecision_(ctx, &range, &offset, 0);
    if (range >= 256)
    {
        e->codIRange = static_cast<uint16_t>(range);
        e->codIOffset = static_cast<uint16_t>(offset);
        return bin;
    }
    // Renormalisation: as many doublings as bring the range to 256.
    const uint32_t shift = static_cast<uint32_t>(__builtin_clz(range)) - 23;
    e->codIRange = static_cast<uint16_t>(range << shift);
    e->codIOffset = static_cast<uint16_t>((offset << shift) | QelGetBits(bs, shift));
    return bin;
}

// DecodeBypass.
inline uint32_t QelGetBypass_(QelCabacEngine* e, QelBitstream* bs)
{
    uint32_t offset = (static_cast<uint32_t>(e->codIOffset) << 1) | QelGetOneBit(bs);
    uint32_t bin = 0;
    if (offset >= e->codIRange)
    {
        offset -= e->codIRange;
        bin = 1;
    }
    e->codIOffset = static_cast<uint16_t>(offset);
    return bin;
}

// DecodeTerminate.
uint32_t QelGetBacLast_(QelCabacEngine* e, QelBitstream* bs);

uint32_t QelGetAeMbTypeI_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc);
uint32_t QelGetAeMbTypeP_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx);
uint32_t QelGetAeSubMbType_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx);
uint32_t QelGetAeCbpLuma_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t condA0,
                          uint32_t condA2, uint32_t condB0, uint32_t condB1);
uint32_t QelGetAeCbpChroma_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc0,
                            uint32_t inc1);
// The mb_qp_delta value (its unary count stops at the RBSP end).
int32_t QelGetAeMbQpDelta_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc);
uint32_t QelGetAeRemIntra4x4PredMode_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx);
uint32_t QelGetAeChromaPredMode_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc);
uint32_t QelGetAeTrans8x8ModeFlag_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx,
                                   uint32_t inc);
uint32_t QelGetAeRefIdx_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc);
int32_t QelGetAeMvd_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc);

// One residual_block_cabac over scan positions startIdx..endIdx (endIdx 3:
// chroma DC, 15: 4x4 blocks, 63: an 8x8 block, which has no
// coded_block_flag) into dst (raster, pitch), from the context groups of its
// category (cbf NULL for 8x8 blocks); the count of non-zero levels to
// *count. 1 when the block is coded, 0 when its coded_block_flag is 0. The
// destination must hold zeros: only non-zero levels are written.
uint32_t QelGetResidualBlockCabac_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* cbf,
                                   uint32_t cbfInc, QelCtxVar* sig, QelCtxVar* last,
                                   QelCtxVar* level, int16_t* dst, uint32_t pitch,
                                   uint32_t startIdx, uint32_t endIdx, uint8_t* count);

// CABAC macroblock layer of macroblock mbAddr (not skipped) into its record
// and the slice's (or the residue picture's) coefficient areas, which must
// hold zeros. The caller has run QelSliceInit and QelInitNeighborMbCabac and
// holds the macroblock's availability in the layer's mbAvailWork. Non-zero
// on success, 0 for an invalid macroblock (the caller's status 33).
uint32_t QelGetMbDataCabac(QelH264DecSLyrData* layer, QelSlice* slice, uint32_t mbAddr,
                           bool singleLoop = false);

// What the slice loop does with each macroblock once it is parsed (or
// inferred as skipped), before end_of_slice_flag: slice decoding marks it
// and reconstructs it. A non-zero status ends the slice with that status.
using QelCabacMbStepFn = QelH264Status (*)(void* context, QelH264DecSLyrData* layer,
                                           QelSlice* slice, uint32_t mbAddr, bool singleLoop);

// The CABAC slice data loop of a slice whose header was just read: four
// zero bytes behind the RBSP (the buffer's padding), alignment, engine and
// context initialisation, then per macroblock the neighbour set-up (with the
// availability byte of the layer's mbAvailWork), mb_skip_flag in P and EP
// slices (a skipped macroblock becomes P_Skip), the macroblock layer, the
// step, and end_of_slice_flag; finally the trailing alignment. The number of
// macroblocks goes to *mbCount. 0, or 33 (InvalidBitstream) for a
// macroblock that fails to parse or a reader past the RBSP end. `claim`,
// when given, is called with the same context before anything of a
// macroblock is read or written: a non-zero status ends the slice there,
// the macroblock not counted (slice decoding takes the macroblock for its
// slice, so that overlapping slices on other threads never write it).
QelH264Status QelDecodeSliceDataCabac_(QelH264DecSLyrData* layer, QelSlice* slice, bool singleLoop,
                                       QelCabacMbStepFn step, void* context, uint32_t* mbCount,
                                       QelCabacMbStepFn claim = nullptr);
