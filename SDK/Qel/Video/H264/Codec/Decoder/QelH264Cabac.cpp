// CABAC decoding engine, the element decoders, the CABAC residual block and
// the CABAC macroblock layer.
#include <cstring>

#include "QelCabacDecInternal.h"
#include "QelCavlcInternal.h"
#include "QelMbLayerInternal.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelIntraPred.h"

using namespace mb_layer;

namespace
{
// The engine as the element decoders use it through the slice's registers
// and reader, bin by bin.
struct SliceEngine
{
    QelCabacEngine* e;
    QelBitstream* bs;
    uint32_t Decision(QelCtxVar* ctx) { return QelGetBac_(e, bs, ctx); }
    uint32_t Bypass() { return QelGetBypass_(e, bs); }
    uint32_t Terminate() { return QelGetBacLast_(e, bs); }
    bool PastEnd() const { return QelCabacPastEnd(bs); }
};

// Exp-Golomb suffix of order k in bypass bins; the leading ones stop at the
// RBSP end (and before the value leaves 32 bits).
template <class Engine> uint32_t BypassExpGolomb(Engine& engine, uint32_t k)
{
    uint32_t value = 0;
    while (k < 28 && engine.Bypass())
    {
        value += 1u << k;
        ++k;
        if (engine.PastEnd())
            break;
    }
    while (k-- > 0)
        value += engine.Bypass() << k;
    return value;
}

// Unary bins after bin 0 (bin 1 on `second`, the rest on `rest`), counted
// until a 0 bin or the RBSP end.
template <class Engine> uint32_t UnaryTail(Engine& en, QelCtxVar* second, QelCtxVar* rest)
{
    if (!en.Decision(second))
        return 1;
    uint32_t count = 2;
    while (en.Decision(rest) && !en.PastEnd())
        ++count;
    return count;
}

// The element decoders, on either engine: the slice's (the entry points
// below) or a macroblock's look-ahead engine.
// The bins of an intra mb_type after those that tell it is not I_NxN:
// I_PCM (the terminating bin) as 25, else I_16x16's 1..24, from the
// contexts of the luma bin, the two chroma bins and the two prediction-mode
// bins.
template <class Engine>
uint32_t Intra16x16Type(Engine& en, QelCtxVar* luma, QelCtxVar* chroma0, QelCtxVar* chroma1,
                        QelCtxVar* mode0, QelCtxVar* mode1)
{
    if (en.Terminate())
        return 25;
    const uint32_t codedLuma = en.Decision(luma);
    uint32_t chroma = en.Decision(chroma0);
    if (chroma)
        chroma += en.Decision(chroma1);
    uint32_t mode = en.Decision(mode0) << 1;
    mode |= en.Decision(mode1);
    return 1 + mode + 4 * chroma + 12 * codedLuma;
}

template <class Engine> uint32_t MbTypeI(Engine& en, QelCtxVar* ctx, uint32_t inc)
{
    // ctx is the group's first context (ctxIdx 3).
    if (!en.Decision(ctx + inc))
        return 0;
    return Intra16x16Type(en, ctx + 3, ctx + 4, ctx + 5, ctx + 6, ctx + 7);
}

template <class Engine> uint32_t MbTypeP(Engine& en, QelCtxVar* ctx)
{
    // ctx is the group's first context (ctxIdx 14); the intra suffix starts
    // at ctxIdx 17.
    static const uint8_t tblBin[4] = {0, 3, 2, 1};
    if (!en.Decision(ctx))
    {
        const uint32_t b1 = en.Decision(ctx + 1);
        const uint32_t b2 = en.Decision(ctx + (b1 ? 3 : 2));
        return tblBin[b1 << 1 | b2];
    }
    QelCtxVar* suffix = ctx + 3;
    if (!en.Decision(suffix))
        return 5;
    return 5 + Intra16x16Type(en, suffix + 1, suffix + 2, suffix + 2, suffix + 3, suffix + 3);
}

template <class Engine> uint32_t SubMbType(Engine& en, QelCtxVar* ctx)
{
    if (en.Decision(ctx))
        return 0;
    if (!en.Decision(ctx + 1))
        return 1;
    return 3 - en.Decision(ctx + 2);
}

template <class Engine>
uint32_t CbpLuma(Engine& en, QelCtxVar* ctx, uint32_t condA0, uint32_t condA2, uint32_t condB0,
                 uint32_t condB1)
{
    // A condition is 1 where the neighbouring 8x8 block has no coded luma;
    // inside the macroblock the bins decoded so far tell.
    const uint32_t b0 = en.Decision(ctx + condA0 + 2 * condB0);
    const uint32_t b1 = en.Decision(ctx + (1 - b0) + 2 * condB1);
    const uint32_t b2 = en.Decision(ctx + condA2 + 2 * (1 - b0));
    const uint32_t b3 = en.Decision(ctx + (1 - b2) + 2 * (1 - b1));
    return b0 | b1 << 1 | b2 << 2 | b3 << 3;
}

template <class Engine> uint32_t CbpChroma(Engine& en, QelCtxVar* ctx, uint32_t inc0, uint32_t inc1)
{
    if (!en.Decision(ctx + inc0))
        return 0;
    return 1 + en.Decision(ctx + inc1);
}

template <class Engine> int32_t MbQpDelta(Engine& en, QelCtxVar* ctx, uint32_t inc)
{
    if (!en.Decision(ctx + inc))
        return 0;
    const uint32_t k = UnaryTail(en, ctx + 2, ctx + 3);
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
}

template <class Engine> uint32_t RemIntra4x4PredMode(Engine& en, QelCtxVar* ctx)
{
    uint32_t mode = en.Decision(ctx);
    mode |= en.Decision(ctx) << 1;
    mode |= en.Decision(ctx) << 2;
    return mode;
}

template <class Engine> uint32_t ChromaPredMode(Engine& en, QelCtxVar* ctx, uint32_t inc)
{
    if (!en.Decision(ctx + inc))
        return 0;
    if (!en.Decision(ctx + 3))
        return 1;
    return 2 + en.Decision(ctx + 3);
}

template <class Engine> uint32_t RefIdx(Engine& en, QelCtxVar* ctx, uint32_t inc)
{
    if (!en.Decision(ctx + inc))
        return 0;
    return UnaryTail(en, ctx + 4, ctx + 5);
}

template <class Engine> int32_t Mvd(Engine& en, QelCtxVar* ctx, uint32_t inc)
{
    if (!en.Decision(ctx + inc))
        return 0;
    // Truncated unary prefix of at most 9 bins on ctxIdxInc 3, 4, 5, 6, 6...
    uint32_t prefix = 1;
    while (prefix < 9 && en.Decision(ctx + (prefix < 4 ? prefix + 2 : 6)))
        ++prefix;
    uint32_t value = prefix;
    if (prefix == 9)
        value += BypassExpGolomb(en, 3);
    // A value beyond 16 bits is damage; it is kept inside the component's
    // range (vectors are clamped before use anyway).
    if (value > 32767)
        value = 32767;
    const int32_t negate = -static_cast<int32_t>(en.Bypass());
    return (static_cast<int32_t>(value) ^ negate) - negate;
}
} // namespace

void QelDecCabacInit_(QelCabacEngine* engine, QelBitstream* bs)
{
    engine->codIRange = 510;
    engine->codIOffset = static_cast<uint16_t>(QelGetBits(bs, 9));
    engine->spare = 0;
}

void QelDecCabacEnd_(QelCabacEngine* engine, QelBitstream* bs)
{
    (void)engine;
    (void)bs;
}

uint32_t QelGetBacLast_(QelCabacEngine* e, QelBitstream* bs)
{
    const uint32_t range = e->codIRange - 2u;
    if (e->codIOffset >= range)
        return 1;
    if (range >= 256)
    {
        e->codIRange = static_cast<uint16_t>(range);
        return 0;
    }
    e->codIRange = static_cast<uint16_t>(range << 1);
    e->codIOffset = static_cast<uint16_t>((e->codIOffset << 1) | QelGetOneBit(bs));
    return 0;
}

uint32_t QelGetAeMbTypeI_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc)
{
    SliceEngine en{e, bs};
    return MbTypeI(en, ctx, inc);
}

uint32_t QelGetAeMbTypeP_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx)
{
    SliceEngine en{e, bs};
    return MbTypeP(en, ctx);
}

uint32_t QelGetAeSubMbType_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx)
{
    SliceEngine en{e, bs};
    return SubMbType(en, ctx);
}

uint32_t QelGetAeCbpLuma_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t condA0,
                          uint32_t condA2, uint32_t condB0, uint32_t condB1)
{
    SliceEngine en{e, bs};
    return CbpLuma(en, ctx, condA0, condA2, condB0, condB1);
}

uint32_t QelGetAeCbpChroma_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc0,
                            uint32_t inc1)
{
    SliceEngine en{e, bs};
    return CbpChroma(en, ctx, inc0, inc1);
}

int32_t QelGetAeMbQpDelta_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc)
{
    SliceEngine en{e, bs};
    return MbQpDelta(en, ctx, inc);
}

uint32_t QelGetAeRemIntra4x4PredMode_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx)
{
    SliceEngine en{e, bs};
    return RemIntra4x4PredMode(en, ctx);
}

uint32_t QelGetAeChromaPredMode_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc)
{
    SliceEngine en{e, bs};
    return ChromaPredMode(en, ctx, inc);
}

uint32_t QelGetAeTrans8x8ModeFlag_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx,
                                   uint32_t inc)
{
    return QelGetBac_(e, bs, ctx + inc);
}

uint32_t QelGetAeRefIdx_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc)
{
    SliceEngine en{e, bs};
    return RefIdx(en, ctx, inc);
}

int32_t QelGetAeMvd_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc)
{
    SliceEngine en{e, bs};
    return Mvd(en, ctx, inc);
}

namespace
{
// A macroblock's own copy of the engine: the same arithmetic as QelGetBac_,
// QelGetBypass_ and QelGetBacLast_, with the offset register held in bits
// kTop and up of a 64-bit word and up to 39 bits already read beneath it,
// so that the stream is touched once every few dozen bins rather than at
// every renormalisation. A 1 beneath the bits read ahead marks their end:
// the low 32 bits of the word are zero once fewer than 8 remain, so a bin
// tests the word for a refill and keeps no count of its own. It reads the
// buffer through its own copies of the reader's fields. The bits read ahead
// are given back at Finish; the reader then stands, with the same overrun
// mark, where bin-by-bin reading would have left it.
class LookAheadEngine
{
  public:
    LookAheadEngine(const QelCabacEngine* e, const QelBitstream* bs)
        : m_value(static_cast<uint64_t>(e->codIOffset) << kTop | uint64_t{1} << (kTop - 1)),
          m_read(bs->position), m_data(bs->data), m_size(bs->size), m_dataEnd(bs->dataEnd),
          m_range(e->codIRange), m_overrun(bs->overrun)
    {
    }

    void Finish(QelCabacEngine* e, QelBitstream* bs) const
    {
        e->codIRange = static_cast<uint16_t>(m_range);
        e->codIOffset = static_cast<uint16_t>(m_value >> kTop);
        const uint64_t position = Position();
        bs->position = position;
        bs->byteIndex = position >> 3;
        bs->bitOffset = static_cast<int32_t>(position & 7);
        bs->overrun = m_overrun || position > (bs->size << 3);
    }

    uint32_t Decision(QelCtxVar* ctx)
    {
        uint32_t word;
        std::memcpy(&word, ctx, sizeof word);
        const uint32_t bin = DecisionOnWord(&word);
        std::memcpy(ctx, &word, sizeof word);
        return bin;
    }

    // A decision on a context word held by the caller (see
    // QelCabacDecisionOnWord_), updated in place.
    uint32_t DecisionOnWord(uint32_t* ctxWord)
    {
        // A renormalisation takes at most 7 bits.
        if (static_cast<uint32_t>(m_value) == 0) [[unlikely]]
            Refill();
        const uint32_t word = *ctxWord;
        const uint32_t state = word & 0xffff;
        const uint32_t mps = word >> 16;
        // The LPS range and its doublings from the state's row, picked by
        // a shift: a shorter wait than an indexed load behind the range.
        const uint32_t lane =
            static_cast<uint32_t>(QelCabacStates.lps.rows[state] >> ((m_range >> 2) & 0x30));
        const uint32_t lps = lane & 0xff;
        const uint32_t rMps = m_range - lps;
        const uint64_t scaled = static_cast<uint64_t>(rMps) << kTop;
        // The outcome picks the range and its doublings (both known before
        // it: a range left by the MPS, 128 or more, needs at most one), and
        // one shift renormalises: the next bin's range waits for the
        // comparison and a shift, not for a count of leading zeros.
        uint32_t range = rMps;
        // rMps < 256, from the sign of rMps - 256: two instructions where
        // the comparison takes three.
        uint32_t shift = (rMps - 256u) >> 31;
        uint64_t taken = 0;
        const uint32_t isLps =
            PickIfLps(m_value, scaled, lps, (lane >> 8) & 0xff, &range, &shift, &taken);
        m_range = range << shift;
        m_value = (m_value - taken) << shift;
        *ctxWord = word ^ QelCabacStates.next.change[2 * state + isLps];
        return mps ^ isLps;
    }

    uint32_t Bypass()
    {
        if (static_cast<uint32_t>(m_value) == 0) [[unlikely]]
            Refill();
        m_value <<= 1;
        // Bypass bins (signs above all) are as likely 0 as 1: picked by a
        // conditional move, not a jump.
        const uint64_t scaled = static_cast<uint64_t>(m_range) << kTop;
        uint64_t taken = 0;
        const uint32_t bin = TakeIfAtOrAbove(m_value, scaled, &taken);
        m_value -= taken;
        return bin;
    }

    // DecodeTerminate. A 1 (I_PCM or the end of the slice) leaves the
    // registers as they were: the engine starts again or is done.
    uint32_t Terminate()
    {
        const uint32_t range = m_range - 2u;
        if (m_value >= static_cast<uint64_t>(range) << kTop)
            return 1;
        if (static_cast<uint32_t>(m_value) == 0) [[unlikely]]
            Refill();
        const uint32_t shift = range < 256 ? 1u : 0u;
        m_range = range << shift;
        m_value <<= shift;
        return 0;
    }

    bool PastEnd() const { return m_overrun || Position() > m_dataEnd * 8; }

  private:
    // The offset's lowest bit: 39 bits read ahead and their end mark fit
    // beneath it, and fewer than 8 leave the low 32 bits zero.
    static constexpr uint32_t kTop = 40;

    // The end mark's place, 0..kTop - 1.
    uint32_t EndMark() const { return static_cast<uint32_t>(__builtin_ctzll(m_value)); }
    uint64_t Position() const { return m_read - (kTop - 1 - EndMark()); }

    // 1 when the offset register lies in the LPS subinterval (at or above
    // `scaled`), and then the LPS range, its doublings and `scaled` into
    // *range, *shift and *taken. Conditional moves: the outcome is close to
    // random and a mispredicted jump costs more than the bin; the compiler
    // turns the plain form into jumps.
    static uint32_t PickIfLps(uint64_t value, uint64_t scaled, uint32_t lpsRange, uint32_t lpsShift,
                              uint32_t* range, uint32_t* shift, uint64_t* taken)
    {
#if defined(__x86_64__)
        uint64_t mpsMask;
        asm("cmp %[scaled], %[value]\n\t"
            "sbb %[mask], %[mask]\n\t"
            "cmovae %[lpsRange], %[range]\n\t"
            "cmovae %[lpsShift], %[shift]\n\t"
            "cmovae %[scaled], %[taken]"
            :
            [mask] "=&r"(mpsMask), [range] "+r"(*range), [shift] "+r"(*shift), [taken] "+r"(*taken)
            : [value] "r"(value), [scaled] "r"(scaled), [lpsRange] "r"(lpsRange),
              [lpsShift] "r"(lpsShift)
            : "cc");
        return static_cast<uint32_t>(mpsMask) + 1;
#else
        const uint64_t lpsMask = uint64_t{0} - (value >= scaled ? 1u : 0u);
        const uint32_t mask32 = static_cast<uint32_t>(lpsMask);
        *range ^= (*range ^ lpsRange) & mask32;
        *shift ^= (*shift ^ lpsShift) & mask32;
        *taken = scaled & lpsMask;
        return mask32 & 1u;
#endif
    }

    // The same for a bypass bin: 1, and `scaled` into *taken, when the
    // offset register is at or above `scaled`.
    static uint32_t TakeIfAtOrAbove(uint64_t value, uint64_t scaled, uint64_t* taken)
    {
#if defined(__x86_64__)
        uint64_t belowMask;
        asm("cmp %[scaled], %[value]\n\t"
            "sbb %[mask], %[mask]\n\t"
            "cmovae %[scaled], %[taken]"
            : [mask] "=&r"(belowMask), [taken] "+r"(*taken)
            : [value] "r"(value), [scaled] "r"(scaled)
            : "cc");
        return static_cast<uint32_t>(belowMask) + 1;
#else
        const uint64_t mask = uint64_t{0} - (value >= scaled ? 1u : 0u);
        *taken = scaled & mask;
        return static_cast<uint32_t>(mask) & 1u;
#endif
    }

    // Only below 8 bits ahead (the end mark at bit 32 or above): the 32 new
    // bits then fit under the offset, the new end mark beneath them.
    // Past the buffer's end the bits read as zero, as the reader gives them.
    // Inline, so that an engine held in a local copy never has its address
    // taken (see ResidualBlock).
    [[gnu::always_inline]] void Refill()
    {
        const uint64_t index = m_read >> 3;
        const uint32_t shift = static_cast<uint32_t>(m_read & 7);
        uint64_t window;
        if (index + 8 <= m_size) [[likely]]
        {
            uint64_t word;
            std::memcpy(&word, m_data + index, 8);
            window = __builtin_bswap64(word) << shift;
        }
        else
            window = QelBitstreamDetail::LoadTail(m_data, m_size, index, shift);
        const uint32_t mark = EndMark();
        m_value ^= uint64_t{1} << mark;
        m_value |= ((window >> 32) << 1 | 1) << (mark - 32);
        m_read += 32;
    }

    uint64_t m_value;      // codIOffset above bit kTop, then the bits read ahead and a 1
    uint64_t m_read;       // the reader's bit position, past the bits read ahead
    const uint8_t* m_data; // the reader's buffer, m_size bytes
    uint64_t m_size;
    uint64_t m_dataEnd;
    uint32_t m_range; // codIRange
    bool m_overrun;   // the reader's mark on entry
};

enum class BlockKind
{
    kChromaDc, // scan positions 0..3
    k4x4,      // 0..15, or 1..15 for AC blocks
    k8x8,      // 0..63, no coded_block_flag
};

template <BlockKind kKind>
uint32_t ResidualBlock(LookAheadEngine& shared, QelCtxVar* cbf, uint32_t cbfInc, QelCtxVar* sig,
                       QelCtxVar* last, QelCtxVar* level, int16_t* dst, uint32_t pitch,
                       uint32_t startIdx, uint32_t endIdx, uint8_t* count)
{
    constexpr bool kEight = kKind == BlockKind::k8x8;
    // The block's bins on a local copy of the engine, whose address is
    // never taken: the context stores between decisions could write the
    // caller's engine as far as the compiler knows, and its registers would
    // go through memory after every bin.
    LookAheadEngine engine = shared;
    *count = 0;
    if (!kEight && cbf != nullptr && !engine.Decision(cbf + cbfInc))
    {
        shared = engine;
        return 0;
    }
    const uint32_t numCoeff = endIdx - startIdx + 1;
    // The coded range's positions in the block (row << 4 | column), by scan
    // position from startIdx.
    const uint8_t* scan = (kKind == BlockKind::kChromaDc ? QelTblScanOrder2x2
                           : kEight                      ? QelTblScanOrder8x8
                                                         : QelTblScanOrder4x4) +
                          startIdx;
    // The significant positions in the block, in scan order: found once
    // here, so that the level loop only stores.
    uint8_t positions[64];
    uint32_t n = 0;
    uint32_t i = 0;
    if constexpr (kEight)
    {
        // Positions share contexts here: each is read when its bin is due.
        for (; i + 1 < numCoeff; ++i)
        {
            if (!engine.Decision(sig + QelTblScfCtxIdxInc8x8[i]))
                continue;
            positions[n++] = scan[i];
            if (engine.Decision(last + QelTblLastScfCtxIdxInc8x8[i]))
                break;
        }
    }
    else if (numCoeff > 1)
    {
        // Each position has contexts of its own here. Each decision loads
        // its context when its bin is due: fewer instructions per bin than
        // contexts loaded ahead and carried through the loop.
        for (; i + 1 < numCoeff; ++i)
        {
            if (!engine.Decision(sig + i))
                continue;
            positions[n++] = scan[i];
            if (engine.Decision(last + i))
                break;
        }
    }
    if (i + 1 == numCoeff)
        positions[n++] = scan[i];

    // coeff_abs_level_minus1 from its second bin on (the first was 1), on
    // the prefix context ctxN. The prefix's bins share that context: held
    // in a register through the loop and stored once.
    const auto greaterThanOne = [&](QelCtxVar* ctxN) [[gnu::always_inline]]
    {
        uint32_t word;
        std::memcpy(&word, ctxN, sizeof word);
        uint32_t prefix = 1;
        while (prefix < 14 && engine.DecisionOnWord(&word))
            ++prefix;
        std::memcpy(ctxN, &word, sizeof word);
        uint32_t abs = prefix + 1;
        if (prefix == 14)
        {
            shared = engine;
            abs += BypassExpGolomb(shared, 0);
            engine = shared;
        }
        return abs;
    };
    // The sign, and the level into its place.
    const auto put = [&](uint32_t k, uint32_t abs) [[gnu::always_inline]]
    {
        const int32_t negate = -static_cast<int32_t>(engine.Bypass());
        const int32_t value = (static_cast<int32_t>(abs) ^ negate) - negate;
        const uint32_t xy = positions[k];
        dst[(xy >> 4) * pitch + (xy & 15)] = static_cast<int16_t>(value);
    };
    // Levels in reverse scan order. Until the first level above 1 the first
    // bin's context follows the count of levels equal to 1.
    uint32_t k = n;
    uint32_t eq1 = 0;
    while (k > 0)
    {
        --k;
        if (!engine.Decision(level + (eq1 < 3 ? eq1 + 1 : 4)))
        {
            ++eq1;
            put(k, 1);
            continue;
        }
        put(k, greaterThanOne(level + 5));
        // From there on the first bin always has context 0, held in a
        // register to the block's end; the prefix context follows the count
        // of levels above 1 (chroma DC blocks, with one context fewer, never
        // reach 4 here).
        uint32_t word0;
        std::memcpy(&word0, level, sizeof word0);
        uint32_t gt1 = 1;
        while (k > 0)
        {
            --k;
            uint32_t abs = 1;
            if (engine.DecisionOnWord(&word0))
            {
                abs = greaterThanOne(level + 5 + (gt1 < 4 ? gt1 : 4));
                ++gt1;
            }
            put(k, abs);
        }
        std::memcpy(level, &word0, sizeof word0);
    }
    *count = static_cast<uint8_t>(n);
    shared = engine;
    return 1;
}

uint32_t AnyResidualBlock(LookAheadEngine& engine, QelCtxVar* cbf, uint32_t cbfInc, QelCtxVar* sig,
                          QelCtxVar* last, QelCtxVar* level, int16_t* dst, uint32_t pitch,
                          uint32_t startIdx, uint32_t endIdx, uint8_t* count)
{
    if (endIdx == 63)
        return ResidualBlock<BlockKind::k8x8>(engine, cbf, cbfInc, sig, last, level, dst, pitch,
                                              startIdx, endIdx, count);
    if (endIdx == 3)
        return ResidualBlock<BlockKind::kChromaDc>(engine, cbf, cbfInc, sig, last, level, dst,
                                                   pitch, startIdx, endIdx, count);
    return ResidualBlock<BlockKind::k4x4>(engine, cbf, cbfInc, sig, last, level, dst, pitch,
                                          startIdx, endIdx, count);
}
} // namespace

uint32_t QelGetResidualBlockCabac_(QelCabacEngine* e, QelBitstream* bs, QelCtxVar* cbf,
                                   uint32_t cbfInc, QelCtxVar* sig, QelCtxVar* last,
                                   QelCtxVar* level, int16_t* dst, uint32_t pitch,
                                   uint32_t startIdx, uint32_t endIdx, uint8_t* count)
{
    LookAheadEngine engine(e, bs);
    const uint32_t coded = AnyResidualBlock(engine, cbf, cbfInc, sig, last, level, dst, pitch,
                                            startIdx, endIdx, count);
    engine.Finish(e, bs);
    return coded;
}

namespace
{
// CABAC forms of the inter prediction elements.
struct CabacInterReader
{
    static constexpr bool kMvdEverywhere = true;
    QelSlice* slice;
    LookAheadEngine& en;
    QelCtxVar* ctx;

    uint32_t SubMbType() { return ::SubMbType(en, ctx + QEL_CTX_SUB_MB_TYPE); }
    uint32_t MotionPredictionFlag() { return en.Decision(ctx + QEL_CTX_MOTION_PRED); }
    uint32_t RefIdx(uint32_t, uint32_t quadrant)
    {
        const uint32_t inc = QelCtxIncRefIdx_(slice->nbRefCabac, QelTblRefIdx[quadrant]);
        return ::RefIdx(en, ctx + QEL_CTX_REF_IDX, inc);
    }
    QelMv Mvd(const Partition& p)
    {
        const uint32_t position = QelTblMVIdx[p.blocks[0]];
        QelMv mvd;
        mvd.x = static_cast<int16_t>(
            ::Mvd(en, ctx + QEL_CTX_MVD_X, QelCtxIncMvdX_(slice->nbMvd, position)));
        mvd.y = static_cast<int16_t>(
            ::Mvd(en, ctx + QEL_CTX_MVD_Y, QelCtxIncMvdY_(slice->nbMvd, position)));
        return mvd;
    }
};

// The residual blocks of one macroblock, on the macroblock's engine.
struct ResidualReader
{
    QelSlice* slice;
    LookAheadEngine& engine;

    // One residual block of category `cat` with its coded_block_flag context.
    bool Block(uint32_t cat, uint32_t cbfInc, int16_t* dst, uint32_t pitch, uint32_t startIdx,
               uint32_t endIdx, uint8_t* count)
    {
        QelCtxVar* ctx = slice->ctxVars.v;
        // coded_block_flag here, so that a block without levels (about a
        // third of them) costs one bin and no call.
        if (cat != 5 && !engine.Decision(ctx + QEL_CTX_CBF + 4 * cat + cbfInc))
        {
            *count = 0;
            return false;
        }
        return AnyResidualBlock(engine, nullptr, 0, ctx + QelCtxSigSlot[cat],
                                ctx + QelCtxLastSlot[cat], ctx + QelCtxLevelSlot[cat], dst, pitch,
                                startIdx, endIdx, count) != 0;
    }
};

void ReadResidual(QelH264DecSLyrData* layer, QelSlice* slice, QelMb* mb, LookAheadEngine& engine)
{
    ResidualReader reader{slice, engine};
    uint8_t* nb = slice->cabacNb;
    uint8_t* lumaGrid = nb + QEL_CABAC_NB_CBF_LUMA;
    const Destinations d = DestinationsOf(layer, slice);
    const bool i16 = mb->mode == QEL_CODEC_MB_INTRA16x16 && !mb->base_mode_flag;
    uint8_t count = 0;
    if (i16)
        mb->cbfDc[0] = static_cast<uint8_t>(
            reader.Block(0, nb[QEL_CABAC_NB_CBF_DC], slice->dcY, 4, 0, 15, &count));

    const bool t8 = mb->transform_size_8x8_flag != 0;
    for (uint32_t q = 0; q < 4; ++q)
    {
        if (!(slice->cbpLuma >> q & 1))
            continue;
        const uint32_t x8 = 8 * (q & 1), y8 = 8 * (q >> 1);
        if (t8)
        {
            // No coded_block_flag: the 8x8 block counts as coded for its
            // neighbours even when all its levels are 0.
            reader.Block(5, 0, d.y + y8 * d.pitchY + x8, d.pitchY, 0, 63, &count);
            mb->totalCoeff[4 * q] = count;
            for (uint32_t j = 0; j < 4; ++j)
            {
                mb->totalCoeffRef[4 * q + j] = count;
                mb->cbf[4 * q + j] = 1;
                lumaGrid[QelTblCbfIdxCat12[4 * q + j]] = 1;
            }
            continue;
        }
        for (uint32_t j = 0; j < 4; ++j)
        {
            const uint32_t blk = 4 * q + j;
            const uint32_t x = x8 + 4 * (j & 1), y = y8 + 4 * (j >> 1);
            const uint32_t position = QelTblCbfIdxCat12[blk];
            const uint32_t inc = QelCtxIncCbf_(lumaGrid, position, 5);
            const bool coded = reader.Block(i16 ? 1 : 2, inc, d.y + y * d.pitchY + x, d.pitchY,
                                            i16 ? 1 : 0, 15, &count);
            mb->cbf[blk] = lumaGrid[position] = static_cast<uint8_t>(coded);
            mb->totalCoeff[blk] = mb->totalCoeffRef[blk] = count;
        }
    }

    if (slice->cbpChroma & 3)
    {
        mb->cbfDc[1] = static_cast<uint8_t>(
            reader.Block(3, nb[QEL_CABAC_NB_CBF_DC + 1], slice->dcU, 2, 0, 3, &count));
        mb->cbfDc[2] = static_cast<uint8_t>(
            reader.Block(3, nb[QEL_CABAC_NB_CBF_DC + 2], slice->dcV, 2, 0, 3, &count));
    }
    if (slice->cbpChroma & 2)
    {
        for (uint32_t plane = 0; plane < 2; ++plane)
        {
            int16_t* base = plane == 0 ? d.u : d.v;
            uint8_t* grid = nb + (plane == 0 ? QEL_CABAC_NB_CBF_CB : QEL_CABAC_NB_CBF_CR);
            for (uint32_t i = 0; i < 4; ++i)
            {
                const uint32_t position = QelTblCbfIdxCat4[i];
                int16_t* dst = base + 4 * (i >> 1) * d.pitchC + 4 * (i & 1);
                const bool coded =
                    reader.Block(4, QelCtxIncCbf_(grid, position, 3), dst, d.pitchC, 1, 15, &count);
                const uint32_t blk = 16 + 4 * plane + i;
                mb->cbf[blk] = grid[position] = static_cast<uint8_t>(coded);
                mb->totalCoeff[blk] = mb->totalCoeffRef[blk] = count;
            }
        }
    }
}

// transform_size_8x8_flag's ctxIdxInc; neighbours outside the picture are
// never formed.
uint32_t Trans8x8Inc(const QelH264DecSLyrData* layer, uint32_t mbAddr)
{
    const uint8_t availability = QelNeighborFlagsLoad(layer->mbAvailWork, mbAddr);
    const QelMb* left = availability & QEL_NB_A ? layer->mbs + mbAddr - 1 : nullptr;
    const QelMb* up = availability & QEL_NB_B ? layer->mbs + mbAddr - layer->widthInMbs : nullptr;
    return QelCtxIncTrans8x8ModeFlag_(availability, left, up);
}

void ReadIntraModes(QelH264DecSLyrData* layer, QelSlice* slice, QelMb* mb, uint32_t mbAddr,
                    LookAheadEngine& en)
{
    QelCtxVar* ctx = slice->ctxVars.v;
    if (layer->pps->transform_8x8_mode_flag)
    {
        const uint32_t inc = Trans8x8Inc(layer, mbAddr);
        mb->transform_size_8x8_flag =
            static_cast<uint8_t>(en.Decision(ctx + QEL_CTX_TRANSFORM_8x8 + inc));
    }
    mb->mode = mb->transform_size_8x8_flag;
    const uint32_t count = mb->transform_size_8x8_flag ? 4 : 16;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint32_t flag = en.Decision(ctx + QEL_CTX_PREV_INTRA_PRED);
        mb->intraPredModeCode[i] = static_cast<uint8_t>(
            flag ? 0x80 : RemIntra4x4PredMode(en, ctx + QEL_CTX_REM_INTRA_PRED));
    }
}

enum class MbParse
{
    kInvalid,
    kDone,
    kPcm, // I_PCM samples follow
};

// The macroblock layer up to its samples or its last residual block, on
// one look-ahead engine for all of its bins.
MbParse ParseMb(QelH264DecSLyrData* layer, QelSlice* slice, uint32_t mbAddr, LookAheadEngine& en)
{
    QelCtxVar* ctx = slice->ctxVars.v;
    uint8_t* nb = slice->cabacNb;
    QelMb* mb = layer->mbs + mbAddr;
    const bool enh = IsEnhancement(layer);
    const bool pSlice = IsPSlice(slice);
    const uint8_t availability = QelNeighborFlagsLoad(layer->mbAvailWork, mbAddr);
    mb->base_mode_flag = 0;
    mb->transform_size_8x8_flag = 0;
    mb->cbp = 0;
    mb->mb_qp_delta = 0;
    memset(mb->motion_prediction_flag_l0, 0, sizeof mb->motion_prediction_flag_l0);
    memset(mb->totalCoeff, 0, sizeof mb->totalCoeff);
    memset(mb->totalCoeffRef, 0, sizeof mb->totalCoeffRef);
    memset(mb->cbf, 0, sizeof mb->cbf);
    memset(mb->cbfDc, 0, sizeof mb->cbfDc);
    memset(mb->mvd_l0, 0, sizeof mb->mvd_l0);

    if (enh)
        mb->base_mode_flag = slice->adaptive_base_mode_flag
                                 ? static_cast<uint8_t>(en.Decision(ctx + QEL_CTX_BASE_MODE +
                                                                    nb[QEL_CABAC_NB_BASE_MODE]))
                                 : slice->default_base_mode_flag;
    if (mb->base_mode_flag)
    {
        if (layer->lower == nullptr)
        {
            Fail("Invalid set of base_mode_flag when there is no base layer");
            return MbParse::kInvalid;
        }
        memset(mb->motion_prediction_flag_l0, 1, sizeof mb->motion_prediction_flag_l0);
    }
    else
    {
        const uint32_t type = pSlice ? MbTypeP(en, ctx + QEL_CTX_MB_TYPE)
                                     : MbTypeI(en, ctx + QEL_CTX_MB_TYPE, nb[QEL_CABAC_NB_MB_TYPE]);
        mb->mb_type = static_cast<uint8_t>(type);
        const bool inter = pSlice && type < 5;
        const uint32_t intra = pSlice ? type - 5 : type;
        if (inter)
        {
            mb->mode = QEL_CODEC_MB_P;
            CabacInterReader reader{slice, en, ctx};
            if (!ReadInter(layer, slice, mb, reader))
                return MbParse::kInvalid;
        }
        else if (intra == 25)
            return MbParse::kPcm;
        else
        {
            if (intra == 0)
                ReadIntraModes(layer, slice, mb, mbAddr, en);
            else
            {
                mb->mode = QEL_CODEC_MB_INTRA16x16;
                mb->intraPredModeCode[0] = static_cast<uint8_t>((intra - 1) % 4);
                slice->cbpLuma = intra > 12 ? 15 : 0;
                slice->cbpChroma =
                    static_cast<uint8_t>(intra > 12 ? (intra - 13) / 4 : (intra - 1) / 4);
            }
            mb->intra_chroma_pred_mode = static_cast<uint8_t>(
                ChromaPredMode(en, ctx + QEL_CTX_CHROMA_PRED, nb[QEL_CABAC_NB_CHROMA_PRED]));
        }
    }

    const bool isIntra = mb->mode < QEL_CODEC_MB_FIRST_INTER;
    // I_BL (mode 10) takes the inter form of this rule, as the encoder does.
    if (mb->mode <= 9)
        QelCabacMarkMissingNeighboursCoded_(nb, availability);

    mb->residual_prediction_flag = 0;
    if (enh && slice->slice_type != 12 && (mb->base_mode_flag || !isIntra))
    {
        uint8_t flag = slice->adaptive_residual_prediction_flag
                           ? static_cast<uint8_t>(en.Decision(ctx + QEL_CTX_RESIDUAL_PRED +
                                                              (mb->base_mode_flag ? 0 : 1)))
                           : slice->default_residual_prediction_flag;
        if (isIntra)
            flag = 0;
        if (flag && layer->lower == nullptr)
        {
            Fail("Invalid set residual_prediction_flag when there is no base layer");
            return MbParse::kInvalid;
        }
        mb->residual_prediction_flag = flag;
    }

    if (slice->scan_idx_end < slice->scan_idx_start)
        return MbParse::kDone;

    const bool i16 = mb->mode == QEL_CODEC_MB_INTRA16x16 && !mb->base_mode_flag;
    if (!i16)
    {
        slice->cbpLuma = static_cast<uint8_t>(
            CbpLuma(en, ctx + QEL_CTX_CBP_LUMA, nb[QEL_CABAC_NB_CBP_LUMA_A],
                    nb[QEL_CABAC_NB_CBP_LUMA_A + 1], nb[QEL_CABAC_NB_CBP_LUMA_B],
                    nb[QEL_CABAC_NB_CBP_LUMA_B + 1]));
        slice->cbpChroma = static_cast<uint8_t>(CbpChroma(en, ctx + QEL_CTX_CBP_CHROMA,
                                                          nb[QEL_CABAC_NB_CBP_CHROMA0],
                                                          nb[QEL_CABAC_NB_CBP_CHROMA1]));
        bool allEight = mb->mb_type < 3;
        if (mb->mb_type >= 3)
            allEight = (mb->sub_mb_type[0] | mb->sub_mb_type[1] | mb->sub_mb_type[2] |
                        mb->sub_mb_type[3]) == 0;
        if (slice->cbpLuma != 0 && layer->pps->transform_8x8_mode_flag &&
            (mb->base_mode_flag || (mb->mode == QEL_CODEC_MB_P && allEight)))
        {
            const uint32_t inc = Trans8x8Inc(layer, mbAddr);
            mb->transform_size_8x8_flag =
                static_cast<uint8_t>(en.Decision(ctx + QEL_CTX_TRANSFORM_8x8 + inc));
        }
    }
    mb->cbp = static_cast<uint8_t>(slice->cbpChroma << 4 | slice->cbpLuma);

    if (slice->cbpLuma != 0 || slice->cbpChroma != 0 || i16)
    {
        uint32_t inc = 0;
        if (mbAddr > slice->first_mb_in_slice)
        {
            const QelMb* prev = mb - 1;
            const bool prevI16 = prev->mode == QEL_CODEC_MB_INTRA16x16;
            if (prev->mb_qp_delta != 0 &&
                (prevI16 || (prev->mode != QEL_CODEC_MB_IPCM && prev->cbp != 0)))
                inc = 1;
        }
        const int32_t delta = MbQpDelta(en, ctx + QEL_CTX_MB_QP_DELTA, inc);
        // Outside this range the QP would leave 0..51 and index past the
        // 52-row tables of reconstruction.
        if (delta < -26 || delta > 25)
        {
            Fail("Invalid mb_qp_delta value");
            return MbParse::kInvalid;
        }
        mb->mb_qp_delta = static_cast<int8_t>(delta);
        slice->qp = static_cast<uint8_t>((slice->qp + delta + 52) % 52);
        ReadResidual(layer, slice, mb, en);
    }
    return MbParse::kDone;
}

// The macroblock layer on the slice's look-ahead engine: 0 for an invalid
// macroblock or a reader past the RBSP end. I_PCM samples are read from the
// stream where the engine stands, and the engine starts again after them.
uint32_t MbData(QelH264DecSLyrData* layer, QelSlice* slice, uint32_t mbAddr, LookAheadEngine& en)
{
    const MbParse parsed = ParseMb(layer, slice, mbAddr, en);
    if (parsed == MbParse::kInvalid)
        return 0;
    if (parsed == MbParse::kPcm)
    {
        QelCabacEngine* e = &slice->cabacEngine;
        QelBitstream* bs = &slice->bs;
        en.Finish(e, bs);
        ReadPcmSamples(slice, layer->mbs + mbAddr);
        QelDecCabacInit_(e, bs);
        en = LookAheadEngine(e, bs);
    }
    return !en.PastEnd();
}
} // namespace

uint32_t QelGetMbDataCabac(QelH264DecSLyrData* layer, QelSlice* slice, uint32_t mbAddr,
                           bool singleLoop)
{
    (void)singleLoop;
    QelCabacEngine* e = &slice->cabacEngine;
    QelBitstream* bs = &slice->bs;
    LookAheadEngine engine(e, bs);
    const uint32_t parsed = MbData(layer, slice, mbAddr, engine);
    // The reader and registers stand where bin-by-bin decoding leaves them.
    engine.Finish(e, bs);
    return parsed;
}

QelH264Status QelDecodeSliceDataCabac_(QelH264DecSLyrData* layer, QelSlice* slice, bool singleLoop,
                                       QelCabacMbStepFn step, void* context, uint32_t* mbCount,
                                       QelCabacMbStepFn claim)
{
    QelBitstream* bs = &slice->bs;
    QelCabacEngine* e = &slice->cabacEngine;
    QelCtxVar* ctx = slice->ctxVars.v;
    *mbCount = 0;
    // The engine reads up to two bytes ahead of the last bin: zeros there
    // keep the end of a slice what its encoder flushed.
    const uint64_t rbsp = bs->dataEnd;
    if (rbsp < bs->size)
        memset(bs->data + rbsp, 0, bs->size - rbsp < 4 ? bs->size - rbsp : 4);
    QelSkipBits(bs, (8 - static_cast<uint32_t>(bs->bitOffset)) & 7);
    QelDecCabacInit_(e, bs);
    QelCtxVarsInit_(&slice->ctxVars, slice->slice_type, slice->qp, slice->cabac_init_idc);
    // One look-ahead engine for all of the slice's bins, mb_skip_flag and
    // end_of_slice_flag among them: the reader and registers are brought up
    // to date once, when the slice data ends.
    LookAheadEngine en(e, bs);

    const uint32_t width = layer->widthInMbs;
    const bool pSlice = IsPSlice(slice);
    uint32_t mbAddr = slice->first_mb_in_slice;
    QelH264Status status = QEL_H264_STATUS_Success;
    // Cleared before the first macroblock, then only after one that may
    // have left values in them.
    uint32_t leftParts = QEL_MB_AREA_ALL;
    while (mbAddr < layer->numMbs)
    {
        if (claim != nullptr)
        {
            status = claim(context, layer, slice, mbAddr, singleLoop);
            if (status != QEL_H264_STATUS_Success)
                break;
        }
        if (leftParts != 0)
            QelClearMbWorkAreasParts_(slice, leftParts);
        leftParts = 0;
        const uint8_t availability = QelNeighborFlagsLoad(layer->mbAvailWork, mbAddr);
        QelMb* mb = layer->mbs + mbAddr;
        QelSliceInit(slice, mbAddr, availability, width);
        mb->transform_size_8x8_flag = 0;
        // mb_skip_flag needs only whether A and B are coded; a skipped
        // macroblock needs only the motion caches, so the CABAC caches are
        // built for the coded ones alone.
        if (pSlice &&
            en.Decision(ctx + QEL_CTX_MB_SKIP + QelCabacSkipCtxInc(mb, availability, width)))
        {
            QelMv mv;
            QelDeriveSkipMVFromNeighbours(mb, availability, width, &mv);
            QelSetPSkipMb_(mb, mv);
            // What CABAC neighbours read of a skipped macroblock.
            mb->mb_qp_delta = 0;
            mb->base_mode_flag = 0;
            memset(mb->motion_prediction_flag_l0, 0, sizeof mb->motion_prediction_flag_l0);
            memset(mb->totalCoeffRef, 0, sizeof mb->totalCoeffRef);
            memset(mb->cbf, 0, sizeof mb->cbf);
            memset(mb->cbfDc, 0, sizeof mb->cbfDc);
            memset(mb->mvd_l0, 0, sizeof mb->mvd_l0);
        }
        else
        {
            QelInitNeighborMbCabac(mb, availability, width, slice);
            if (MbData(layer, slice, mbAddr, en) == 0)
            {
                status = QEL_H264_STATUS_InvalidBitstream;
                break;
            }
        }
        // Bins read from the padding mean a damaged or cut slice.
        if (en.PastEnd())
        {
            status = QEL_H264_STATUS_InvalidBitstream;
            break;
        }
        status = step(context, layer, slice, mbAddr, singleLoop);
        leftParts = QelMbWorkAreasLeft_(layer, mb);
        ++mbAddr;
        if (status != QEL_H264_STATUS_Success || en.Terminate())
            break;
    }
    en.Finish(e, bs);
    *mbCount = mbAddr - slice->first_mb_in_slice;
    if (status != QEL_H264_STATUS_Success)
        return status;
    QelDecCabacEnd_(e, bs);
    // The engine has read the stop bit with the last bin: what remains up
    // to the byte boundary are the alignment zeros.
    QelSkipBits(bs, (8 - static_cast<uint32_t>(bs->bitOffset)) & 7);
    return QelCabacPastEnd(bs) ? QEL_H264_STATUS_InvalidBitstream : QEL_H264_STATUS_Success;
}
