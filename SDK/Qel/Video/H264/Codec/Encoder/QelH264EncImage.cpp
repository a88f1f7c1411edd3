// The image stage: every worker thread takes its band of the top layer's
// macroblocks and rows through the phases below, meeting the other threads
// at a barrier wherever a phase reads what a neighbouring band wrote in the
// phase before. Nothing is allocated here: the filters use the thread's
// scratch and row buffer, the pictures belong to the layers.
#include "QelH264EncImageInternal.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "QelH264EncGd.h"
#include "QelH264EncHme.h"
#include "QelH264EncMe.h"
#include "QelH264EncRc.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Video/Common/QelResize.h"
#include "SDK/Qel/Video/Common/QelSFilter.h"
#include "SDK/Qel/Video/Common/QelTFilter.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"

namespace
{

// The barriers of a frame, in the order the threads meet them; each is
// used at most once per frame.
enum Barrier : uint32_t
{
    kAfterTFilter,      // the neighbours' level changes are complete
    kAfterClassify,     // the neighbours' background records are complete
    kAfterHold,         // every band is held before any block is low-passed
    kAfterSpatial,      // the top layer's input is final
    kAfterLowerInputs,  // split: half-sample planes run in between
    kAfterHmePictures,  // split: the references' half-size pictures in between
    kAfterHmeMaps,      // the search reads every band's background map
    kAfterSparseSearch, // the finishing pass reads every band's grid vectors
};
static_assert(kAfterSparseSearch < QEL_H264_ENC_NUM_BARRIERS);

constexpr uint8_t kBkg = 7;
constexpr int16_t kBkgAgeRefreshed = 600;
constexpr int16_t kBkgAgeFloor = -240;
constexpr uint32_t kClassifiedFromFrame = 24; // frames after an IDR picture
constexpr uint32_t kHalfPelMargin = 28;
constexpr uint32_t kHmePad = 32;

void Arrive(QelH264Encoder* e, Barrier b)
{
    QelMutexLock(&e->counterMutex);
    if (++e->barrierCount[b] == e->numThreads)
        for (uint32_t i = 0; i < e->numThreads; ++i)
            QelSemaphoreRelease_(&e->barrierSem[b]);
    QelMutexUnlock(&e->counterMutex);
}

void Wait(QelH264Encoder* e, Barrier b)
{
    QelSemaphoreAcquire_(&e->barrierSem[b]);
}

void Meet(QelH264Encoder* e, Barrier b)
{
    Arrive(e, b);
    Wait(e, b);
}

// One macroblock's place in a layer.
struct MbPos
{
    uint32_t col, row;
    bool top, bottom, left, right; // the neighbour on that side exists
};

MbPos PosOf(uint32_t m, uint32_t mbWidth, uint32_t mbHeight)
{
    const uint32_t col = m % mbWidth, row = m / mbWidth;
    return {col, row, row > 0, row + 1 < mbHeight, col > 0, col + 1 < mbWidth};
}

// The eight neighbours of a macroblock that exist.
template <typename F> void ForNeighbours(uint32_t m, uint32_t mbWidth, const MbPos& p, F&& f)
{
    const int64_t w = mbWidth, c = m;
    if (p.top)
        f(uint32_t(c - w));
    if (p.bottom)
        f(uint32_t(c + w));
    if (p.left)
        f(uint32_t(c - 1));
    if (p.right)
        f(uint32_t(c + 1));
    if (p.top && p.left)
        f(uint32_t(c - w - 1));
    if (p.top && p.right)
        f(uint32_t(c - w + 1));
    if (p.bottom && p.left)
        f(uint32_t(c + w - 1));
    if (p.bottom && p.right)
        f(uint32_t(c + w + 1));
}

uint32_t EdgeCredit(const MbPos& p)
{
    return (!p.top || !p.bottom ? 2u : 0u) + (!p.left || !p.right ? 2u : 0u);
}

uint32_t SurroundingBkg(uint32_t m, const QelH264EncMbBkgData* records, uint32_t mbWidth,
                        const MbPos& p)
{
    uint32_t k = EdgeCredit(p);
    ForNeighbours(m, mbWidth, p, [&](uint32_t n) { k += records[n].flags & 1u; });
    return k;
}

void Copy16Rows(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch, uint32_t n)
{
    for (uint32_t r = 0; r < n; ++r)
        memcpy(dst + r * dstPitch, src + r * srcPitch, n);
}

// Everything a thread needs about the frame, read once.
struct Frame
{
    QelH264Encoder* e;
    QelH264EncThreadData* td;
    uint32_t T;
    QelH264EncSLyrData* top;
    QelImage* out;
    QelImage* prev;
    bool prevValid;
    uint32_t level; // spatial-filter level after this frame's setting
    const uint8_t* inY;
    const uint8_t* inU;
    const uint8_t* inV;
    size_t inPitchY, inPitchC;
    // The blocks that reach past the configured width or height come from
    // the encoder's padded copy: the caller's picture is read only within
    // its configured size.
    const QelImage* edge;
    uint32_t width, height; // configured
};

// The input block of macroblock p: its luma and chroma starts and pitches.
struct InBlock
{
    const uint8_t *y, *u, *v;
    size_t pitchY, pitchC;
};

InBlock InputBlock(const Frame& f, const MbPos& p)
{
    if (16 * (p.col + 1) > f.width || 16 * (p.row + 1) > f.height)
    {
        const QelImage* im = f.edge;
        const size_t y = 16 * (size_t(p.row) * im->pitchY + p.col);
        const size_t c = 8 * (size_t(p.row) * im->pitchC + p.col);
        return {im->y + y, im->u + c, im->v + c, im->pitchY, im->pitchC};
    }
    const size_t y = 16 * (p.row * f.inPitchY + p.col), c = 8 * (p.row * f.inPitchC + p.col);
    return {f.inY + y, f.inU + c, f.inV + c, f.inPitchY, f.inPitchC};
}

size_t LumaOffset(const QelImage* im, const MbPos& p)
{
    return 16 * (size_t(p.row) * im->pitchY + p.col);
}

size_t ChromaOffset(const QelImage* im, const MbPos& p)
{
    return 8 * (size_t(p.row) * im->pitchC + p.col);
}

// ---- phase 1: temporal filter and detection ----------------------------------------------------

// The SAD of `rows` rows of 16 samples.
uint32_t Sad16(const uint8_t* a, size_t aPitch, const uint8_t* b, size_t bPitch, uint32_t rows = 16)
{
    __m128i sum = _mm_setzero_si128();
    for (uint32_t r = 0; r < rows; ++r)
        sum = _mm_add_epi64(
            sum, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + r * aPitch)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + r * bPitch))));
    return uint32_t(_mm_cvtsi128_si32(_mm_add_epi64(sum, _mm_srli_si128(sum, 8))));
}

// The filter and the detection compare each sample with the one at the same
// place in the previous frame: in a pan or zoom, smooth content moves by a
// few levels a sample, so it passes as static, is blended with where the
// picture was (a ceiling of about 47 dB on a smooth pan however fine the
// QP) and is coded as background, without residual. A block moves when it
// matches the previous frame clearly better one sample away than in place,
// or differs from it in place by more than its own rows differ from each
// other (a still block differs by its noise only, which its texture
// includes); it stands still when it matches clearly worse one sample away.
// A block neither tells (flat) is told by the rest of the picture.
enum Motion : uint8_t
{
    kStill = 0,
    kMoving = 1,
    kFlat = 2,
    kChanged = 3, // differs in place beyond its texture: moving, or a cut
};

// The motion test's counts of a frame.
struct MotionCounts
{
    uint32_t moving = 0, still = 0, changed = 0;
};

// The picture moves as a whole when a quarter of its blocks travelled and
// twice as many travelled as stood still: a person before a flat wall is not
// a pan unless it fills much of the picture. A block travels when it matched
// one sample away; one changed in place travels too while the picture keeps
// flat blocks: a shaking or fast camera moves textured content by several
// samples (it differs in place, and no shift of one sample matches) and
// leaves smooth content flat, which blended with the previous frame smears
// the picture over where it was, where a cut changes nearly every block in
// place. A picture already moving keeps moving while an eighth of its blocks
// travel: over smooth content few blocks tell, and their count wavers about
// the quarter from one frame to the next (a pan of a mostly smooth
// photograph travelled 860 to 900 of 3,600 blocks, with 10 standing still);
// each frame taken as still in between had its flat blocks blended with
// where the picture had been, coded at 1.8 dB less for twice the bits.
bool Panning(const MotionCounts& c, uint32_t blocks, bool wasPanning)
{
    const uint32_t flat = blocks - std::min(blocks, c.moving + c.changed + c.still);
    const uint32_t travelled = 32 * flat >= blocks ? c.moving + c.changed : c.moving;
    return travelled > 2 * c.still && (wasPanning ? 8 : 4) * travelled >= blocks;
}

// The frame's counts, summed over the bands.
MotionCounts CountMotion(const QelH264Encoder* e)
{
    MotionCounts c;
    for (uint32_t t = 0; t < e->numThreads; ++t)
    {
        c.moving += e->threadData[t].movingBlocks;
        c.still += e->threadData[t].stillBlocks;
        c.changed += e->threadData[t].changedBlocks;
    }
    return c;
}

// Whether a block that matches best in place moved by a fraction of a
// sample along one axis, from its SADs in place and one sample either way
// along it. The three trace a V whose lowest point lies where the block
// went: moved by d of a sample towards one side, the sides differ by 2d of
// the V's rise from its bottom to the higher side, while a still block's
// noise raises both sides alike. From an eighth of a sample on the block
// moves: a slow rotation or zoom moves most of a picture by less than a
// sample, and blended with the previous frame (9/16 of it) such a block is
// dragged back towards where it was, further each frame, as the filter
// feeds on its own output. The margin of half a level a sample keeps the
// sides of a flat noisy block, which differ by noise alone, from telling;
// and the block must differ in place by at least half what its sides make
// of the motion (a moved block differs by d of the rise): a still one
// whose texture steps at its edges matches a sample to one side worse than
// to the other, as if it had moved, while it matches in place exactly.
bool SubSampleMoving(uint64_t still, uint64_t a, uint64_t b)
{
    const uint64_t lo = std::min(a, b), hi = std::max(a, b);
    return still < lo && hi >= lo + 128 && 4 * (hi - lo) >= hi - still && 4 * still >= hi - lo;
}

Motion BlockMotion(const InBlock& in, const QelImage* prev, const MbPos& p)
{
    const uint8_t* at = prev->y + LumaOffset(prev, p);
    const size_t pitch = prev->pitchY;
    // In place and the shifts that exist, measured together (the AVX2 form
    // reads the input block once for all of them).
    const uint8_t* blocks[5] = {at};
    uint32_t n = 1, sads[5];
    if (p.left)
        blocks[n++] = at - 1;
    if (p.right)
        blocks[n++] = at + 1;
    if (p.top)
        blocks[n++] = at - pitch;
    if (p.bottom)
        blocks[n++] = at + pitch;
    sad16x16BlkManyFn.load(std::memory_order_relaxed)(in.y, uint32_t(in.pitchY), blocks,
                                                      uint32_t(pitch), n, sads);
    const uint64_t still = sads[0];
    uint64_t best = UINT32_MAX;
    for (uint32_t i = 1; i < n; ++i)
        best = std::min<uint64_t>(best, sads[i]);
    // The block's rows against the rows below them, scaled to 16 rows.
    const uint64_t texture =
        uint64_t(Sad16(in.y, in.pitchY, in.y + in.pitchY, in.pitchY, 15)) * 16 / 15;
    // Margins of an eighth and half a level a sample (a level in place):
    // beyond what noise alone makes of 256 samples.
    if (best != UINT32_MAX && 8 * best < 7 * still && still >= best + 128)
        return kMoving;
    if (8 * still > 9 * texture + 8 * 256)
        return kChanged;
    // At the picture's edge a shift is missing, the one the motion may need.
    const bool inner = p.left && p.right && p.top && p.bottom;
    // sads[1..4]: one sample left, right, up and down.
    if (inner &&
        (SubSampleMoving(still, sads[1], sads[2]) || SubSampleMoving(still, sads[3], sads[4])))
        return kMoving;
    return inner && 8 * best > 9 * still + 128 ? kStill : kFlat;
}

void TemporalFilter(Frame& f)
{
    QelH264Encoder* e = f.e;
    QelH264EncThreadData* td = f.td;
    const QelH264EncCfg& cfg = e->cfg;
    const QelH264EncSLyrData* top = f.top;
    const bool detectOnly = !QelTFilterIsOn(&cfg.tFilter) ||
                            (e->gd->on && cfg.efficientEnhLyrCoding == 1 && top->temporalId == 3);
    // The forms the video module installed for this processor.
    const QelTFilterProcessFn detect =
        tfilterProcessYuv420Blk16x16BkgDetectionOnlyFn.load(std::memory_order_relaxed);
    const QelTFilterProcessFn filter =
        detectOnly ? detect : tfilterProcessYuv420Blk16x16Fn.load(std::memory_order_relaxed);
    QelImage* out = f.out;
    const QelImage* prev = f.prev;
    // The band's counts stay local until its last block: the thread records
    // sit side by side, and a store per block would keep pulling the cache
    // line a neighbouring thread reads its own record from.
    uint32_t movingBlocks = 0, stillBlocks = 0, changedBlocks = 0, bkgBlockCount = 0,
             maxDiffValue = 0;
    for (uint32_t m = td->bandStartMb[f.T]; m <= td->bandEndMb[f.T]; ++m)
    {
        const MbPos p = PosOf(m, top->mbWidth, top->mbHeight);
        const InBlock in = InputBlock(f, p);
        const size_t oy = LumaOffset(out, p), oc = ChromaOffset(out, p);
        if (f.prevValid)
        {
            QelH264EncMbBkgData& rec = e->mbBkgData[m];
            const size_t py = LumaOffset(prev, p), pc = ChromaOffset(prev, p);
            if ((p.col & 3) == 0)
            {
                QelMEPrefetchRows_(in.y, in.pitchY, 16);
                QelMEPrefetchRows_(prev->y + py, prev->pitchY, 16);
                QelMEPrefetchRows_(out->y + oy, out->pitchY, 16);
                QelMEPrefetchRows_(in.u, in.pitchC, 8);
                QelMEPrefetchRows_(in.v, in.pitchC, 8);
                QelMEPrefetchRows_(prev->u + pc, prev->pitchC, 8);
                QelMEPrefetchRows_(prev->v + pc, prev->pitchC, 8);
            }
            rec.motion = BlockMotion(in, prev, p);
            // Flat blocks follow the last frame's picture until Classify
            // counts this one's.
            const bool moving = rec.motion == kMoving || rec.motion == kChanged ||
                                (rec.motion == kFlat && e->panning);
            // The counts tell whether the picture travels (Panning): a
            // block changed in place is a cut's as well as a fast camera's.
            movingBlocks += rec.motion == kMoving;
            stillBlocks += rec.motion == kStill;
            changedBlocks += rec.motion == kChanged;
            rec.flags = (moving ? detect : filter)(
                &cfg.tFilter, in.y, in.u, in.v, in.pitchY, in.pitchC, prev->y + py, prev->u + pc,
                prev->v + pc, prev->pitchY, prev->pitchC, out->y + oy, out->u + oc, out->v + oc,
                out->pitchY, out->pitchC, &rec.diffValue, cfg.dynamicRangeMinY,
                cfg.dynamicRangeMaxY, cfg.dynamicRangeOffsetY, cfg.dynamicRangeBase128SlopeY,
                td->scratch);
            if (moving)
                rec.flags &= uint8_t(~kBkg);
            bkgBlockCount += (rec.flags & kBkg) == kBkg;
            maxDiffValue = std::max(maxDiffValue, rec.diffValue);
            continue;
        }
        // No previous frame: the block as it comes, luma through the
        // dynamic-range mapping (a slope of 0 copies). With the filter off
        // this is every frame: nothing is ever compared, so nothing may pass
        // as static (the classification would otherwise latch every block as
        // background on a difference value never measured, and code the
        // picture frozen). A first frame with the filter on starts the run
        // of a still picture.
        {
            QelH264EncMbBkgData& rec = e->mbBkgData[m];
            const bool compared = QelTFilterIsOn(&cfg.tFilter) != 0;
            rec.motion = compared ? kStill : kMoving;
            if (!compared)
            {
                rec.flags = 0;
                rec.diffValue = UINT32_MAX;
            }
        }
        QelAdjustDynamicRange16x16_SSE2_(in.y, in.pitchY, out->y + oy, out->pitchY,
                                         cfg.dynamicRangeMinY, cfg.dynamicRangeMaxY,
                                         cfg.dynamicRangeOffsetY, cfg.dynamicRangeBase128SlopeY);
        for (uint32_t r = 0; r < 8; ++r)
        {
            memcpy(out->u + oc + r * out->pitchC, in.u + r * in.pitchC, 8);
            memcpy(out->v + oc + r * out->pitchC, in.v + r * in.pitchC, 8);
        }
        if (f.level != 0)
        {
            QelImage* fi = top->filteredInput;
            Copy16Rows(out->y + oy, out->pitchY, fi->y + LumaOffset(fi, p), fi->pitchY, 16);
        }
    }
    td->movingBlocks += movingBlocks;
    td->stillBlocks += stillBlocks;
    td->changedBlocks += changedBlocks;
    td->bkgBlockCount += bkgBlockCount;
    td->maxDiffValue = std::max(td->maxDiffValue, maxDiffValue);
}

// ---- phase 2: background classification --------------------------------------------------------

void Classify(Frame& f)
{
    QelH264Encoder* e = f.e;
    QelH264EncSLyrData* top = f.top;
    const uint32_t U = e->cfg.tFilter.bkgDetectionLumaBlkThresh;
    const uint32_t F = top->frameCounter;
    const uint32_t P = top->reconPic != nullptr ? top->reconPic->tFrameIdx : 0;
    const bool lowRateSharing = e->cfg.synthetic && top->afrLow;
    const uint32_t R = e->sLyrCfg[0].preprocess != 0 ? 6 : 0;
    // The camera moves when more blocks moved than stood still: flat blocks
    // move with it.
    const bool pan = Panning(CountMotion(e), top->numMbs, e->panning != 0);
    for (uint32_t m = f.td->bandStartMb[f.T]; m <= f.td->bandEndMb[f.T]; ++m)
    {
        QelH264EncMbBkgData& rec = e->mbBkgData[m];
        QelH264EncMbMeInfo& info = top->mbMeInfo[m];
        const bool moved =
            rec.motion == kMoving || rec.motion == kChanged || (rec.motion == kFlat && pan);
        if (moved)
            rec.flags &= uint8_t(~kBkg);
        const uint8_t rawFlags = uint8_t(rec.flags | (P == 0 ? 8 : 0));
        const MbPos p = PosOf(m, top->mbWidth, top->mbHeight);
        uint32_t s = EdgeCredit(p);
        ForNeighbours(m, top->mbWidth, p, [&](uint32_t n) { s += e->mbBkgData[n].diffValue < U; });
        const uint32_t d = rec.diffValue;
        if (!lowRateSharing)
        {
            if (P == 0)
            {
                rec.flags |= 8;
                bool latched = false;
                if (!moved && (d < U || (rec.flags & 1) || (d < 2 * U && s >= 7)))
                {
                    // Saturates: a block static for ever stays latched.
                    if (rec.runLength < UINT16_MAX)
                        ++rec.runLength;
                    latched = rec.runLength > R && s >= 4;
                }
                else
                    rec.runLength = 0;
                if (latched)
                {
                    rec.latched = 1;
                    rec.flags |= 0x0F;
                    rec.age = 0;
                }
                else
                {
                    rec.latched = 0;
                    rec.flags &= uint8_t(~1u);
                    rec.age = std::min(rec.age, INT32_MAX - 1) + 1;
                }
            }
            else if (P <= 3)
            {
                if (rec.latched && !moved && (d < 2 * U || (rec.flags & 1)))
                {
                    rec.flags |= kBkg;
                    rec.age = 0;
                }
                else
                {
                    rec.flags &= uint8_t(~1u);
                    rec.age = std::min(rec.age, INT32_MAX - 1) + 1;
                }
            }
            info.bkgAge = rec.age != 0 ? kBkgAgeRefreshed
                                       : std::max<int16_t>(int16_t(info.bkgAge - 1), kBkgAgeFloor);
        }
        info.bkgFlags = F >= kClassifiedFromFrame ? rec.flags : rawFlags;
        if (lowRateSharing && d == 0)
            info.bkgFlags |= kBkg;
    }
}

// ---- phase 3: spatial filter and background hold --------------------------------------------

// Static samples keep the previous frame's value: a sample passes only when
// it moved by more than the hold threshold, compared as a signed byte on
// differences clamped to 127.
void Hold(const Frame& f, const MbPos& p)
{
    const int8_t t = int8_t(uint8_t(f.e->cfg.tFilter.strongFilterThresh));
    // The same choice through the strong filter's |current - previous| >
    // threshold: a negative threshold lets every sample through (where the
    // difference is 0 both samples are equal), 127 none.
    const uint32_t threshold = t < 0 ? 0u : t == 127 ? 255u : uint32_t(t);
    QelImage* out = f.out;
    const QelImage* prev = f.prev;
    const InBlock in = InputBlock(f, p);
    QelTFilterProcessYuv420Blk16x16StrongFilter_SSE2_(
        threshold, in.y, nullptr, nullptr, in.pitchY, 0, prev->y + LumaOffset(prev, p), nullptr,
        nullptr, prev->pitchY, 0, out->y + LumaOffset(out, p), nullptr, nullptr, out->pitchY, 0, 1);
}

uint32_t Strength(int32_t age, uint32_t level, uint32_t k)
{
    uint32_t b = 0;
    if (age > 0)
        b = level == 2 ? uint32_t(age + 60) / 120 + 2 : uint32_t(age + 150) / 300 + 2;
    if (b < 3 && k < 7)
        b = 2;
    return std::max(b, level == 1 ? 2u : 4u);
}

void SpatialFilter(Frame& f)
{
    QelH264Encoder* e = f.e;
    QelH264EncThreadData* td = f.td;
    QelH264EncSLyrData* top = f.top;
    const uint32_t first = td->bandStartMb[f.T], last = td->bandEndMb[f.T];
    const bool tFilterOn = QelTFilterIsOn(&e->cfg.tFilter);
    const bool mapped = e->cfg.dynamicRangeBase128SlopeY != 0;
    const uint32_t F = top->frameCounter;
    QelImage* out = f.out;
    QelImage* fi = top->filteredInput;
    if (f.level != 0 && !f.prevValid)
    {
        for (uint32_t m = first; m <= last; ++m)
        {
            const MbPos p = PosOf(m, top->mbWidth, top->mbHeight);
            Copy16Rows(out->y + LumaOffset(out, p), out->pitchY, fi->y + LumaOffset(fi, p),
                       fi->pitchY, 16);
        }
    }
    else if (f.prevValid && (f.level != 0 || tFilterOn))
    {
        // Every band is held before any block is low-passed: the 5x5
        // window reads two samples into the neighbouring blocks, which must
        // not change under it, so the result does not depend on the bands.
        for (uint32_t m = first; m <= last; ++m)
        {
            const MbPos p = PosOf(m, top->mbWidth, top->mbHeight);
            const uint32_t k = SurroundingBkg(m, e->mbBkgData, top->mbWidth, p);
            uint8_t& flags = top->mbMeInfo[m].bkgFlags;
            if (k <= 5 && (f.level != 0 || F >= kClassifiedFromFrame))
                flags &= uint8_t(~1u);
            if (tFilterOn && (flags & 1) && !mapped)
                Hold(f, p);
        }
    }
    if (f.level != 0 && f.prevValid)
    {
        Meet(e, kAfterHold);
        for (uint32_t m = first; m <= last; ++m)
        {
            const MbPos p = PosOf(m, top->mbWidth, top->mbHeight);
            const uint32_t k = SurroundingBkg(m, e->mbBkgData, top->mbWidth, p);
            QelLpf5x5VariableStrength_SSE2_(out->y + LumaOffset(out, p), out->pitchY, 16, 16,
                                            fi->y + LumaOffset(fi, p), fi->pitchY, td->scratch,
                                            p.left, p.right, p.top, p.bottom,
                                            Strength(top->mbMeInfo[m].bkgAge, f.level, k));
        }
    }
    // The clean-up of the background map reads the other bands' flags as
    // they stand now.
    QelSetBgdBlSnapshot_(top, f.T, td->bandStartMb, td->bandEndMb);
    if (f.level != 0 && td->index == 0)
    {
        // The top layer codes the filtered luma and the output's chroma.
        e->inputImage->y = fi->y;
        e->inputImage->pitchY = fi->pitchY;
    }
}

// ---- phase 4: lower-layer inputs ---------------------------------------------------------------

void LowerInputs(const Frame& f)
{
    const QelH264EncThreadData* td = f.td;
    const uint32_t t = td->index;
    for (uint32_t j = f.T; j >= 1; --j)
    {
        QelH264EncSLyrData* l = f.e->sqLyrData[j];
        if (l->sMode != 1)
            continue;
        QelH264EncSLyrData* low = l->lowerLyr;
        const QelImage* src = l->input;
        QelImage* lpf = l->lpfImage;
        // The lower layers' bands are filtered as picture edges: they are
        // made in this phase and no barrier separates them.
        const uint8_t above = j == f.T ? td->hasAbove : 0, below = j == f.T ? td->hasBelow : 0;
        const size_t y0 = 2 * size_t(t) * td->bandHeight[j], c0 = size_t(t) * td->bandHeight[j];
        QelLpf3x3WholeFrame_SSE2_(src->y + y0 * src->pitchY, src->pitchY, l->width,
                                  2 * td->bandRows[j], lpf->y + y0 * lpf->pitchY, lpf->pitchY,
                                  above, below);
        QelLpf3x3WholeFrame_SSE2_(src->u + c0 * src->pitchC, src->pitchC, l->width / 2,
                                  td->bandRows[j], lpf->u + c0 * lpf->pitchC, lpf->pitchC, above,
                                  below);
        QelLpf3x3WholeFrame_SSE2_(src->v + c0 * src->pitchC, src->pitchC, l->width / 2,
                                  td->bandRows[j], lpf->v + c0 * lpf->pitchC, lpf->pitchC, above,
                                  below);
        QelImage* in = low->input;
        const QelResizeBlk4To1Fn resize = resizeBlk4To1Fn.load(std::memory_order_relaxed);
        const size_t ly0 = 2 * size_t(t) * td->bandHeight[j - 1];
        const size_t lc0 = size_t(t) * td->bandHeight[j - 1];
        resize(lpf->y + 2 * ly0 * lpf->pitchY, lpf->pitchY, in->y + ly0 * in->pitchY, in->pitchY,
               low->width, 2 * td->bandRows[j - 1]);
        resize(lpf->u + 2 * lc0 * lpf->pitchC, lpf->pitchC, in->u + lc0 * in->pitchC, in->pitchC,
               low->width / 2, td->bandRows[j - 1]);
        resize(lpf->v + 2 * lc0 * lpf->pitchC, lpf->pitchC, in->v + lc0 * in->pitchC, in->pitchC,
               low->width / 2, td->bandRows[j - 1]);
    }
}

// ---- half-sample planes ----------------------------------------------------------------------

} // namespace

bool QelH264EncNeedsHalfPel_(const QelH264Encoder* e, uint32_t k)
{
    for (uint32_t j = 0; j <= k; ++j)
        if (e->sqLyrData[j]->meAccuracy != 0)
            return true;
    return false;
}

bool QelH264EncSkipsHalfPel_(const QelH264Encoder* e, uint32_t k, const QelImage* ref)
{
    const QelH264EncSLyrData* l = e->sqLyrData[k];
    return ref->tFrameIdx % 4 == 2 && k > 0 && k + 1 == e->numSQLyrs && l->sMode == 1 &&
           e->gd->spatialLevel[k] != 0 && e->sqLyrData[k - 1]->meAccuracy != 2;
}

namespace
{

bool NeedsHalfPel(const QelH264Encoder* e, uint32_t k)
{
    return QelH264EncNeedsHalfPel_(e, k);
}

void HalfPelPlanes(const Frame& f)
{
    QelH264Encoder* e = f.e;
    const QelH264EncThreadData* td = f.td;
    const uint32_t t = td->index, n = e->numThreads;
    for (uint32_t k = 0; k <= f.T; ++k)
    {
        const QelH264EncSLyrData* l = e->sqLyrData[k];
        // A layer that searches whole samples only still predicts from the
        // half-sample positions that the doubled vectors of the layer below
        // reach.
        if (!NeedsHalfPel(e, k) || l->frameList == nullptr)
            continue;
        int64_t y0 = 2 * int64_t(t) * td->bandHeight[k];
        int64_t rows = 2 * int64_t(td->bandRows[k]);
        if (t == 0)
        {
            y0 -= kHalfPelMargin;
            rows += kHalfPelMargin;
        }
        if (t + 1 == n)
            rows += kHalfPelMargin;
        const QelFrameList* fl = l->frameList;
        for (uint32_t r = 0; r < fl->numRefIdxL0 && r < QEL_FRAME_LIST_MAX_REFS; ++r)
        {
            QelImage* R = fl->refPicList0[r];
            if (R == nullptr || R->halfPelReady || R->halfPel[0] == nullptr ||
                QelH264EncSkipsHalfPel_(e, k, R))
                continue;
            const ptrdiff_t at = ptrdiff_t(y0) * ptrdiff_t(R->pitchY) - ptrdiff_t(kHalfPelMargin);
            QelImageCreateHalfPelImages_AUTO_(R->y + at, R->halfPel[0] + at, R->halfPel[1] + at,
                                              R->halfPel[2] + at, R->pitchY,
                                              R->width + 2 * kHalfPelMargin, uint64_t(rows),
                                              reinterpret_cast<int16_t*>(td->rowBuffer));
        }
    }
}

// ---- phase 6: hierarchical motion estimation --------------------------------------------------

// Luma rows of imgDs (band i of thread t) as 2x2 means of imgU.
void HalfSize(const QelImage* imgU, QelImage* imgDs, const QelH264EncThreadData* td, uint32_t i)
{
    QEL_ASSERT(imgDs && imgDs->width == (imgU->width >> 1) && imgDs->height == (imgU->height >> 1));
    const size_t y0 = size_t(td->index) * td->hmeBandHeight[i];
    // The form the video module installed for this processor.
    resizeBlk4To1Fn.load(std::memory_order_relaxed)(imgU->y + 2 * y0 * imgU->pitchY, imgU->pitchY,
                                                    imgDs->y + y0 * imgDs->pitchY, imgDs->pitchY,
                                                    imgDs->width, td->hmeBandRows[i]);
}

void HierarchicalMe(const Frame& f, uint32_t levels)
{
    QelH264Encoder* e = f.e;
    QelH264EncThreadData* td = f.td;
    QelH264EncSLyrData* B = e->sqLyrData[0];
    const uint32_t t = td->index, n = e->numThreads;
    const bool inter = !B->isI;
    if (inter)
        Arrive(e, kAfterHmePictures);
    if (t == 0)
    {
        B->input->hmeDown = B->dsInput;
        B->dsInput->hmeUp = B->input;
    }
    const QelImage* up = B->input;
    QelImage* ds = B->dsInput;
    for (uint32_t i = 0; i < levels; ++i, up = ds, ds = ds->hmeDown)
        HalfSize(up, ds, td, i);
    if (!inter)
        return;
    const QelFrameList* fl = B->frameList;
    for (uint32_t r = 0; r < fl->numRefIdxL0 && r < QEL_FRAME_LIST_MAX_REFS; ++r)
    {
        const QelImage* rup = fl->refPicList0[r];
        if (rup == nullptr)
            continue;
        for (uint32_t i = 0; i < levels; ++i)
        {
            QelImage* rds = rup->hmeDown;
            if (rds != nullptr && rds->hmeReady)
                break;
            HalfSize(rup, rds, td, i);
            QelImagePad_(rds->y + size_t(t) * td->hmeBandHeight[i] * rds->pitchY, rds->pitchY,
                         rds->width, td->hmeBandRows[i], t == 0, t + 1 == n, kHmePad);
            rup = rds;
        }
    }
    Wait(e, kAfterHmePictures);
    QelMEHme* first = B->hme;
    QelMEHme* second = levels >= 2 ? first->next : nullptr;
    for (uint32_t m = td->hmeStartMb; m <= td->hmeEndMb && m < B->numMbs; ++m)
    {
        const uint8_t v = (B->mbMeInfo[m].bkgFlags & kBkg) == kBkg;
        const uint32_t c = m % B->mbWidth, r = m / B->mbWidth;
        for (uint32_t q = 0; q < 4; ++q)
            first->bkgMap[(2 * r + (q >> 1)) * first->blkCols + 2 * c + (q & 1)] = v;
        if (second != nullptr)
            second->bkgMap[m] = v;
    }
    Meet(e, kAfterHmeMaps);
    QelMEHme* lowest = second != nullptr ? second : first;
    if (lowest->srX != 0 || lowest->srY != 0)
    {
        QelMEHmeSparseSearchLowestLyr_(lowest, B, td->hmeStartMb, td->hmeEndMb);
        Meet(e, kAfterSparseSearch);
        QelMEHmeFinishSearch_(lowest, B, td->hmeStartMb, td->hmeEndMb);
    }
    if (B->rcMethod == 2 || B->rcMethod == 3)
        td->sadSum = QelMEFindPredSadBlPic_(B, &B->sliceList[t], td->hmeStartMb, td->hmeEndMb);
}

} // namespace

uint32_t detectSurroundingBkgFlag_(uint32_t mb, const QelH264EncMbBkgData* bkgRecords,
                                   uint32_t mbWidth, bool hasTop, bool hasBottom, bool hasLeft,
                                   bool hasRight)
{
    const MbPos p{mb % mbWidth, mb / mbWidth, hasTop, hasBottom, hasLeft, hasRight};
    return SurroundingBkg(mb, bkgRecords, mbWidth, p);
}

void RunImageProcessThread(void* threadData)
{
    auto* td = static_cast<QelH264EncThreadData*>(threadData);
    QelH264Encoder* e = td->encoder;
    Frame f{};
    f.e = e;
    f.td = td;
    f.T = e->numSQLyrs - 1;
    f.top = e->sqLyrData[f.T];
    f.out = e->frameBuf[td->outBuf];
    f.prev = e->frameBuf[td->prevBuf];
    f.prevValid = e->frameBufValid[td->prevBuf] != 0;
    f.inY = QelYuv420ImageGetStartPixelY(td->input);
    f.inU = QelYuv420ImageGetStartPixelU(td->input);
    f.inV = QelYuv420ImageGetStartPixelV(td->input);
    f.inPitchY = size_t(QelYuv420ImageGetPitchY(td->input));
    f.inPitchC = size_t(QelYuv420ImageGetPitchU(td->input));
    f.edge = e->edgeImage;
    // Without a padded copy the configured size is the macroblock grid.
    f.width = f.edge != nullptr ? e->cfg.width : 16u * e->cfg.widthInMbs;
    f.height = f.edge != nullptr ? e->cfg.height : 16u * e->cfg.heightInMbs;
    QelRC* rc = f.top->rc;
    f.level = uint32_t(rc->spatialFilterLevel);
    if (f.top->temporalId == 0)
    {
        const int32_t v = rc->spatialFilterCtrl;
        f.level = v == 3 ? 2 : v == 2 ? 1 : v == 0 ? 0 : f.level;
    }
    if (td->index == 0)
        QelImageSetPtrs(e->inputImage, f.out);

    TemporalFilter(f);
    Meet(e, kAfterTFilter);
    // Every thread has read the level by now.
    if (td->index == 0)
        rc->spatialFilterLevel = int32_t(f.level);
    Classify(f);
    Meet(e, kAfterClassify);
    SpatialFilter(f);
    Meet(e, kAfterSpatial);
    LowerInputs(f);
    Arrive(e, kAfterLowerInputs);
    HalfPelPlanes(f);
    Wait(e, kAfterLowerInputs);
    QelH264EncSLyrData* base = e->sqLyrData[0];
    if (base->frameCounter != 0)
        QelSetBgdBl_(f.top, f.T, td->bandStartMb, td->bandEndMb);
    if (base->meMethod == 2)
    {
        const uint32_t levels = QelMEHmeClampLevels_(base, base->hmeNumLyrs);
        if (levels != 0)
            HierarchicalMe(f, levels);
    }
    QelH264EncoderWorkerDone_(e);
}

void QelH264EncRunImageStage_(QelH264Encoder* encoder)
{
    for (uint32_t& count : encoder->barrierCount)
        count = 0;
    for (uint32_t t = 0; t < encoder->numThreads; ++t)
    {
        QelH264EncThreadData* td = &encoder->threadData[t];
        td->bkgBlockCount = td->maxDiffValue = td->sadSum = 0;
        td->movingBlocks = td->stillBlocks = td->changedBlocks = 0;
    }
    QelH264EncoderDispatch_(encoder, RunImageProcessThread);
    // A frame compared with none leaves the last decision in place.
    const MotionCounts c = CountMotion(encoder);
    if (c.moving + c.still + c.changed != 0)
        encoder->panning =
            Panning(c, encoder->sqLyrData[encoder->numSQLyrs - 1]->numMbs, encoder->panning != 0);
}

void QelH264EncPadInputEdges_(QelH264Encoder* e, const QelYuv420Image* image)
{
    QelImage* edge = e->edgeImage;
    if (edge == nullptr)
        return;
    const uint32_t W = e->cfg.width, H = e->cfg.height;
    const uint32_t MW = 16u * e->cfg.widthInMbs, MH = 16u * e->cfg.heightInMbs;
    const bool fillCols = MW - W >= 8, fillRows = MH - H >= 8;
    const uint8_t* src[3] = {QelYuv420ImageGetStartPixelY(image),
                             QelYuv420ImageGetStartPixelU(image),
                             QelYuv420ImageGetStartPixelV(image)};
    const size_t srcPitch[3] = {size_t(QelYuv420ImageGetPitchY(image)),
                                size_t(QelYuv420ImageGetPitchU(image)),
                                size_t(QelYuv420ImageGetPitchV(image))};
    uint8_t* dst[3] = {edge->y, edge->u, edge->v};
    const size_t dstPitch[3] = {edge->pitchY, edge->pitchC, edge->pitchC};
    for (uint32_t p = 0; p < 3; ++p)
    {
        const uint32_t s = p == 0 ? 0 : 1; // chroma halves
        const uint32_t w = W >> s, h = H >> s, mw = MW >> s, mh = MH >> s;
        // The first sample of the blocks that reach past the width, and the
        // first row of those that reach past the height.
        const uint32_t x0 = (W / 16 * 16) >> s, y0 = (H / 16 * 16) >> s;
        for (uint32_t y = 0; y < mh; ++y)
        {
            uint8_t* row = dst[p] + y * dstPitch[p];
            if (y >= h)
            {
                if (fillRows || y == 0)
                    memset(row, 128, mw);
                else
                    memcpy(row, row - dstPitch[p], mw);
                continue;
            }
            const uint32_t from = y >= y0 ? 0 : x0;
            if (from >= w && w == mw)
                continue;
            memcpy(row + from, src[p] + y * srcPitch[p] + from, w - std::min(from, w));
            if (w < mw)
                memset(row + w, fillCols || w == 0 ? 128 : row[w - 1], mw - w);
        }
    }
}
