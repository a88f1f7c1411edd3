#pragma once
// CABAC decoding: the arithmetic decoding engine, one decoder per syntax
// element, the CABAC residual block and the CABAC macroblock layer.
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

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

// A context's change after a bin, as the 32-bit word of a QelCtxVar
// (pStateIdx in the low half, valMPS in the high half), by
// pStateIdx << 1 | (the bin was the LPS): the old state XOR the new one in
// the low half, 1 in the high half where the MPS flips (an LPS at state 0).
// The word XOR its entry is the next word: one load and one XOR per
// decision in place of the state table, the MPS flip and two stores, and
// the index needs no valMPS. Built from the standard's transIdxLPS and
// transIdxMPS.
struct QelCabacCtxNextTable
{
    uint32_t change[128];
};
constexpr QelCabacCtxNextTable QelCabacBuildCtxNext_()
{
    constexpr uint8_t kTransLps[64] = {
        0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
        18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
        31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};
    QelCabacCtxNextTable t{};
    for (uint32_t state = 0; state < 64; ++state)
    {
        const uint32_t up = state < 62 ? state + 1 : state;
        t.change[state << 1] = state ^ up;
        t.change[state << 1 | 1] = (state ^ kTransLps[state]) | (state == 0 ? 1u << 16 : 0u);
    }
    return t;
}
static_assert(sizeof(QelCtxVar) == 4 && std::endian::native == std::endian::little,
              "a context is read and written as one little-endian word");

// rangeTabLPS by pStateIdx with the doublings that bring each range to 256
// or more: the four of (codIRange >> 6) & 3 in 16-bit lanes, range in the
// low byte, doublings in the high byte. A decision loads the row with its
// context and picks the lane by a shift once the range is known.
struct QelCabacLpsRowTable
{
    uint64_t rows[64];
};
constexpr QelCabacLpsRowTable QelCabacBuildLpsRows_()
{
    QelCabacLpsRowTable t{};
    for (uint32_t state = 0; state < 64; ++state)
        for (uint32_t q = 0; q < 4; ++q)
        {
            const uint64_t lps = tblRLps[state][q];
            uint64_t doublings = 0;
            while ((lps << doublings) < 256)
                ++doublings;
            t.rows[state] |= (lps | doublings << 8) << (16 * q);
        }
    return t;
}

// Both per-state tables of a decision in one record: one base register
// serves both in the residual loops, which keep many values live.
struct QelCabacStateTables
{
    QelCabacLpsRowTable lps;
    QelCabacCtxNextTable next;
};
inline constexpr QelCabacStateTables QelCabacStates{QelCabacBuildLpsRows_(),
                                                    QelCabacBuildCtxNext_()};

// DecodeDecision up to its renormalisation, on an offset register holding
// codIOffset shifted left by `scale` (the bits beneath are stream bits read
// ahead, which the comparison leaves alone). The new codIRange goes to
// *range: below 256 it needs renormalising. Without branches on the
// outcome: which subinterval the offset lies in is close to random, and a
// mispredicted jump costs more than both sides' arithmetic picked by masks.
// The context is its 32-bit word (see QelCabacCtxNextTable), updated in
// place: a loop of bins on one context keeps it in a register and stores it
// once, so that no bin waits for the previous bin's store to be read back.
template <class Offset>
inline uint32_t QelCabacDecisionOnWord_(uint32_t* ctxWord, uint32_t* range, Offset* offset,
                                        uint32_t scale)
{
    const uint32_t word = *ctxWord;
    const uint32_t state = word & 0xffff;
    const uint32_t mps = word >> 16;
    const uint32_t lps = tblRLps[state][(*range >> 6) & 3];
    const uint32_t rMps = *range - lps;
    const Offset scaled = static_cast<Offset>(rMps) << scale;
    // All ones when the offset lies in the LPS subinterval, straight from
    // the sign of scaled - 1 - offset (both stay below the word's top bit):
    // a shorter chain from one bin's range to the next than a flag turned
    // into a mask.
    using Signed = std::make_signed_t<Offset>;
    const Offset lpsMask =
        static_cast<Offset>(static_cast<Signed>(scaled - 1 - *offset) >> (sizeof(Offset) * 8 - 1));
    const uint32_t isLps = static_cast<uint32_t>(lpsMask) & 1u;
    *offset -= scaled & lpsMask;
    *range = rMps ^ ((rMps ^ lps) & static_cast<uint32_t>(lpsMask));
    *ctxWord = word ^ QelCabacStates.next.change[2 * state + isLps];
    return mps ^ isLps;
}

// The same on a context in memory.
template <class Offset>
inline uint32_t QelCabacDecision_(QelCtxVar* ctx, uint32_t* range, Offset* offset, uint32_t scale)
{
    uint32_t word;
    std::memcpy(&word, ctx, sizeof word);
    const uint32_t bin = QelCabacDecisionOnWord_(&word, range, offset, scale);
    std::memcpy(ctx, &word, sizeof word);
    return bin;
}

// Doublings that bring a range left by a decision (6..510) to 256 or more.
inline uint32_t QelCabacRenormShift_(uint32_t range)
{
    return static_cast<uint32_t>(__builtin_clz(range)) - 23;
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
    const uint32_t shift = QelCabacRenormShift_(range);
    e->codIRange = static_cast<uint16_t>(range << shift);
    e->codIOffset = static_cast<uint16_t>((offset << shift) | QelGetBits(bs, shift));
    return bin;
}

// DecodeBypass.
inline uint32_t QelGetBypass_(QelCabacEngine* e, QelBitstream* bs)
{
    uint32_t offset = (static_cast<uint32_t>(e->codIOffset) << 1) | QelGetOneBit(bs);
    const uint32_t bin = offset >= e->codIRange ? 1u : 0u;
    offset -= e->codIRange & (0u - bin);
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
// category (cbf NULL for 8x8 blocks and for blocks whose flag was read as
// 1 already); the count of non-zero levels to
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
