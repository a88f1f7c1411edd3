// Macroblock-level inter-layer upsampling: gathering and completing the
// intra window of a quadrant, the same-size copy, and the residual paths of
// the encoder and the decoder.
#include <cstring>

#include "QelUpsample.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

// One plane of a base picture seen from base macroblock B: samples addressed
// relative to B's first sample, macroblocks relative to B (B itself counts as
// available: its samples are used as they stand).
struct PlaneView
{
    const uint8_t* origin;
    uint32_t pitch;
    int32_t size; // macroblock size in this plane: 16 luma, 8 chroma
    bool available[3][3];

    int32_t At(int32_t x, int32_t y) const { return origin[int64_t(y) * pitch + x]; }
    // Outside the 3 x 3 neighbourhood only for corners of B's own blocks,
    // which never need it.
    bool Available(int32_t mx, int32_t my) const
    {
        return mx >= -1 && mx <= 1 && my >= -1 && my <= 1 && available[my + 1][mx + 1];
    }
};

int32_t FloorDiv(int32_t a, int32_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The geometry of a sample of a macroblock N that may not be used: the
// block it lies in touches one corner of N; H is across N's vertical edge at
// that corner, V across its horizontal edge, C diagonally across.
struct Corner
{
    const PlaneView* p;
    int32_t nx, ny;
    bool left, top;
    int32_t hColumn, vRow; // H's column next to N, V's row next to N
    bool cAvailable;

    // Boundary sample P(k): k >= 1 down the H column at distance k from the
    // horizontal edge, k <= -1 along the V row at distance -k from the
    // vertical edge, P(0) the corner.
    int32_t P(int32_t k) const
    {
        const int32_t s = p->size;
        if (k >= 1)
            return p->At(hColumn, top ? ny * s + k - 1 : ny * s + s - k);
        if (k <= -1)
            return p->At(left ? nx * s - k - 1 : nx * s + s + k, vRow);
        if (cAvailable)
            return p->At(hColumn, vRow);
        return (P(1) + P(-1) + 1) >> 1;
    }
};

uint8_t WindowSample(const PlaneView& p, int32_t x, int32_t y)
{
    const int32_t s = p.size, half = s / 2;
    const int32_t nx = FloorDiv(x, s), ny = FloorDiv(y, s);
    if (p.Available(nx, ny))
        return uint8_t(p.At(x, y));
    Corner c;
    c.p = &p;
    c.nx = nx;
    c.ny = ny;
    const int32_t lx = x - nx * s, ly = y - ny * s;
    c.left = lx < half;
    c.top = ly < half;
    const int32_t hx = c.left ? nx - 1 : nx + 1;
    const int32_t vy = c.top ? ny - 1 : ny + 1;
    const bool hAvailable = p.Available(hx, ny);
    const bool vAvailable = p.Available(nx, vy);
    c.cAvailable = p.Available(hx, vy);
    c.hColumn = c.left ? nx * s - 1 : nx * s + s;
    c.vRow = c.top ? ny * s - 1 : ny * s + s;
    if (hAvailable && !vAvailable)
        return uint8_t(p.At(c.hColumn, y));
    if (vAvailable && !hAvailable)
        return uint8_t(p.At(x, c.vRow));
    if (!hAvailable)
        return uint8_t(p.At(c.hColumn, c.vRow));
    const int32_t dx = c.left ? lx + 1 : s - lx;
    const int32_t dy = c.top ? ly + 1 : s - ly;
    const int32_t k = dy - dx;
    return uint8_t((c.P(k - 1) + 2 * c.P(k) + c.P(k + 1) + 2) >> 2);
}

// Fills the n x n window starting at (x0, y0) relative to B into `window`.
void FillWindow(const PlaneView& p, int32_t x0, int32_t y0, int32_t n, uint8_t* window,
                int32_t pitch)
{
    // The window spans two macroblocks each way; when all four may be used
    // it is a plain copy.
    const int32_t nx0 = FloorDiv(x0, p.size), ny0 = FloorDiv(y0, p.size);
    if (p.Available(nx0, ny0) && p.Available(nx0 + 1, ny0) && p.Available(nx0, ny0 + 1) &&
        p.Available(nx0 + 1, ny0 + 1))
    {
        for (int32_t r = 0; r < n; ++r)
            memcpy(window + r * pitch, p.origin + int64_t(y0 + r) * p.pitch + x0, size_t(n));
        return;
    }
    // Otherwise each row crosses at most two macroblocks: the part over a
    // usable one is copied, the rest completed sample by sample.
    const int32_t split = (nx0 + 1) * p.size - x0; // first column of the second
    for (int32_t r = 0; r < n; ++r)
    {
        const int32_t ny = FloorDiv(y0 + r, p.size);
        uint8_t* out = window + r * pitch;
        const int32_t bounds[3] = {0, split < n ? split : n, n};
        for (int32_t part = 0; part < 2; ++part)
        {
            const int32_t from = bounds[part], to = bounds[part + 1];
            if (from >= to)
                continue;
            if (p.Available(nx0 + part, ny))
                memcpy(out + from, p.origin + int64_t(y0 + r) * p.pitch + x0 + from,
                       size_t(to - from));
            else
                for (int32_t col = from; col < to; ++col)
                    out[col] = WindowSample(p, x0 + col, y0 + r);
        }
    }
}

const QelMb& BaseMb(const QelMb* mbsBl, uint32_t widthInMbsBl, const QelSlice* slice)
{
    return mbsBl[(slice->mbY / 2) * widthInMbsBl + slice->mbX / 2];
}

bool HasResidual(const QelMb& mb)
{
    return mb.cbp != 0 || mb.residual_prediction_flag != 0;
}

void Copy16(int16_t* dst, uint32_t pitchDst, const int16_t* src, uint32_t pitchSrc, int n)
{
    for (int r = 0; r < n; ++r)
        memcpy(dst + size_t(r) * pitchDst, src + size_t(r) * pitchSrc, size_t(n) * 2);
}

// Where a base macroblock's quadrant starts in a residue picture.
struct ResidueQuadrant
{
    int16_t* y;
    int16_t* u;
    int16_t* v;
};

ResidueQuadrant Quadrant(const QelImage* image, uint32_t mbX, uint32_t mbY, uint32_t qx,
                         uint32_t qy)
{
    const size_t lumaOffset = size_t(16 * mbY + 8 * qy) * image->pitchY + 16 * mbX + 8 * qx;
    const size_t chromaOffset = size_t(8 * mbY + 4 * qy) * image->pitchC + 8 * mbX + 4 * qx;
    return {image->resY[0] + lumaOffset, image->resU + chromaOffset, image->resV + chromaOffset};
}

// One 4 x 4 block of macroblock M's residual in place at `recon` (or into
// `out` when given, leaving the stored values untouched): the already
// scaled coefficients only transformed, or the levels scaled (a chroma
// block's DC is the transformed DC and stays) and transformed.
void ReconstructBlock(const QelSlice* slice, const QelMb& m, bool scaled, const int16_t* levels,
                      int16_t* recon, uint32_t pitch, bool chroma, int16_t* out, uint32_t pitchOut)
{
    int16_t block[16];
    if (scaled)
    {
        for (int r = 0; r < 4; ++r)
            memcpy(block + 4 * r, recon + size_t(r) * pitch, 8);
    }
    else
    {
        const int16_t* scale = qelTblInvV4x4AllQp[chroma ? m.qpC : m.qpY];
        for (int r = 0; r < 4; ++r)
            for (int col = 0; col < 4; ++col)
                block[4 * r + col] =
                    int16_t(levels[size_t(r) * pitch + col] * scale[(r & 1) * 4 + col]);
        if (chroma)
            block[0] = levels[0];
    }
    if (out == nullptr)
    {
        out = recon;
        pitchOut = pitch;
    }
    slice->invTrans4x4Fn(block, 4, out, pitchOut);
}

} // namespace

void QelResampleIntraPixels1To2_(const QelResamplingInfo* /*info*/, const QelImage* imageBl,
                                 const QelMb* mbsBl, uint32_t widthInMbsBl, uint32_t heightInMbsBl,
                                 QelSlice* slice, uint8_t constrainedIntraResampling)
{
    const int32_t bx = int32_t(slice->mbX / 2), by = int32_t(slice->mbY / 2);
    const int32_t qx = int32_t(slice->mbX & 1), qy = int32_t(slice->mbY & 1);
    const QelMb& b = mbsBl[size_t(by) * widthInMbsBl + size_t(bx)];
    bool available[3][3];
    for (int32_t my = -1; my <= 1; ++my)
        for (int32_t mx = -1; mx <= 1; ++mx)
        {
            const int32_t x = bx + mx, y = by + my;
            bool ok = x >= 0 && y >= 0 && x < int32_t(widthInMbsBl) && y < int32_t(heightInMbsBl);
            if (ok && (mx != 0 || my != 0))
            {
                const QelMb& m = mbsBl[size_t(y) * widthInMbsBl + size_t(x)];
                ok = m.mode < QEL_CODEC_MB_FIRST_INTER &&
                     (constrainedIntraResampling == 0 || m.sliceIdx == b.sliceIdx);
            }
            available[my + 1][mx + 1] = ok;
        }
    PlaneView luma{
        imageBl->y + size_t(16 * by) * imageBl->pitchY + size_t(16 * bx), imageBl->pitchY, 16, {}};
    PlaneView cb{
        imageBl->u + size_t(8 * by) * imageBl->pitchC + size_t(8 * bx), imageBl->pitchC, 8, {}};
    PlaneView cr = cb;
    cr.origin = imageBl->v + size_t(8 * by) * imageBl->pitchC + size_t(8 * bx);
    memcpy(luma.available, available, sizeof(available));
    memcpy(cb.available, available, sizeof(available));
    memcpy(cr.available, available, sizeof(available));

    // The buffers start two (one) samples outside B on the quadrant's outer
    // sides, so the window sits at (0, 0) or (4, 4) (chroma (2, 2)).
    uint8_t* const winY = slice->ilWinY + 4 * qy * 16 + 4 * qx;
    uint8_t* const winU = slice->ilWinU + 2 * qy * 8 + 2 * qx;
    uint8_t* const winV = slice->ilWinV + 2 * qy * 8 + 2 * qx;
    FillWindow(luma, 8 * qx - 2, 8 * qy - 2, 12, winY, 16);
    FillWindow(cb, 4 * qx - 1, 4 * qy - 1, 6, winU, 8);
    FillWindow(cr, 4 * qx - 1, 4 * qy - 1, 6, winV, 8);
    QelResampleIntraPixels1To2Interpolate_SSE2_(slice, winY, winU, winV);
}

void QelResampleIntraPixels1To1_(const QelResamplingInfo* /*info*/, const QelImage* imageBl,
                                 const QelMb* /*mbsBl*/, uint32_t /*widthInMbsBl*/,
                                 uint32_t /*heightInMbsBl*/, QelSlice* slice,
                                 uint8_t /*constrainedIntraResampling*/)
{
    const uint8_t* y = imageBl->y + size_t(16 * slice->mbY) * imageBl->pitchY + 16 * slice->mbX;
    const size_t chroma = size_t(8 * slice->mbY) * imageBl->pitchC + 8 * slice->mbX;
    for (int r = 0; r < 16; ++r)
        memcpy(slice->predY + 16 * r, y + size_t(r) * imageBl->pitchY, 16);
    for (int r = 0; r < 8; ++r)
    {
        memcpy(slice->predU + 8 * r, imageBl->u + chroma + size_t(r) * imageBl->pitchC, 8);
        memcpy(slice->predV + 8 * r, imageBl->v + chroma + size_t(r) * imageBl->pitchC, 8);
    }
}

void QelResampleResidues1To2__(const QelImage* resReconImgBl, const QelMb* /*mbsBl*/,
                               uint32_t /*widthInMbsBl*/, QelSlice* slice)
{
    const ResidueQuadrant q =
        Quadrant(resReconImgBl, slice->mbX / 2, slice->mbY / 2, slice->mbX & 1, slice->mbY & 1);
    const uint32_t pitch = resReconImgBl->pitchY;
    for (uint32_t k = 0; k < 4; ++k)
        QelResampleBlockResidues4x4To8x8_SSE2_(
            q.y + size_t(4 * (k >> 1)) * pitch + 4 * (k & 1), pitch,
            slice->resPredY + 8 * (k >> 1) * 16 + 8 * (k & 1), 16);
    QelResampleBlockResidues4x4To8x8_SSE2_(q.u, resReconImgBl->pitchC, slice->resPredU, 8);
    QelResampleBlockResidues4x4To8x8_SSE2_(q.v, resReconImgBl->pitchC, slice->resPredV, 8);
}

uint8_t QelResampleResidues1To2_(const QelResamplingInfo* /*info*/, const QelImage* resReconImgBl,
                                 const QelMb* mbsBl, uint32_t widthInMbsBl, QelSlice* slice)
{
    QEL_ASSERT(resReconImgBl->isResPic);
    const QelMb& b = BaseMb(mbsBl, widthInMbsBl, slice);
    if (b.mode == QEL_CODEC_MB_P_SKIP || !HasResidual(b))
        return 0;
    QelResampleResidues1To2__(resReconImgBl, mbsBl, widthInMbsBl, slice);
    return 1;
}

uint8_t QelGetBlReconCoefs_(const QelImage* reconResImgBl, const QelMb* mbsBl,
                            uint32_t widthInMbsBl, QelSlice* slice)
{
    QEL_ASSERT(reconResImgBl->isResPic);
    const QelMb& b = BaseMb(mbsBl, widthInMbsBl, slice);
    if (b.mode == QEL_CODEC_MB_P_SKIP || !HasResidual(b))
        return 0;
    const ResidueQuadrant m = Quadrant(reconResImgBl, slice->mbX / 2, slice->mbY / 2, 0, 0);
    Copy16(slice->resPredY, 16, m.y, reconResImgBl->pitchY, 16);
    Copy16(slice->resPredU, 8, m.u, reconResImgBl->pitchC, 8);
    Copy16(slice->resPredV, 8, m.v, reconResImgBl->pitchC, 8);
    return 1;
}

uint8_t QelResampleResidues1To2WithIdct_(const QelResamplingInfo* /*info*/,
                                         QelRrData* const rrDataList[2], QelSlice* slice,
                                         uint8_t levelsScaled, uint8_t reconstruct,
                                         uint8_t keepRecon)
{
    const QelRrData& base = *rrDataList[0];
    QEL_ASSERT(rrDataList[0]->resReconImg->isResPic);
    const uint32_t mbX = slice->mbX, mbY = slice->mbY;
    const uint32_t qx = mbX & 1, qy = mbY & 1;
    const QelMb& b = BaseMb(base.mbs, base.widthInMbs, slice);
    if (b.mode < QEL_CODEC_MB_FIRST_INTER || b.mode == QEL_CODEC_MB_P_SKIP || !HasResidual(b))
        return 0;

    if (reconstruct != 0 && keepRecon == 0)
    {
        bool inherited = false;
        const QelRrData* lower = rrDataList[1];
        if (lower != nullptr && b.residual_prediction_flag != 0)
        {
            const QelMb& f = lower->mbs[(mbY / 4) * lower->widthInMbs + mbX / 4];
            if (f.mode >= QEL_CODEC_MB_FIRST_INTER && f.mode != QEL_CODEC_MB_P_SKIP &&
                HasResidual(f))
            {
                inherited = true;
                const uint32_t pY = lower->resReconImg->pitchY, pC = lower->resReconImg->pitchC;
                const ResidueQuadrant fm = Quadrant(lower->resReconImg, mbX / 4, mbY / 4, 0, 0);
                const ResidueQuadrant fl = Quadrant(lower->levelImg, mbX / 4, mbY / 4, 0, 0);
                const size_t lumaAt = size_t(4 * (mbY & 3)) * pY + 4 * (mbX & 3);
                const size_t chromaAt = size_t(4 * ((mbY >> 1) & 1)) * pC + 4 * ((mbX >> 1) & 1);
                // Coefficients kept in the transform domain are shared by the
                // four macroblocks over one base macroblock (chroma): they
                // are transformed into a block of our own, never in place, so
                // every use sees the same coefficients.
                const bool scaled = levelsScaled != 0 && f.residual_prediction_flag != 0;
                alignas(16) int16_t luma[16], cbBlock[16], crBlock[16];
                int16_t* const outY = scaled ? luma : nullptr;
                int16_t* const outU = scaled ? cbBlock : nullptr;
                int16_t* const outV = scaled ? crBlock : nullptr;
                ReconstructBlock(slice, f, scaled, fl.y + lumaAt, fm.y + lumaAt, pY, false, outY,
                                 4);
                ReconstructBlock(slice, f, scaled, fl.u + chromaAt, fm.u + chromaAt, pC, true, outU,
                                 4);
                ReconstructBlock(slice, f, scaled, fl.v + chromaAt, fm.v + chromaAt, pC, true, outV,
                                 4);
                QelResampleBlockResidues4x4To8x8_SSE2_(scaled ? luma : fm.y + lumaAt,
                                                       scaled ? 4 : pY, slice->resPredY, 16);
                QelResampleBlockResidues4x4To8x8_SSE2_(scaled ? cbBlock : fm.u + chromaAt,
                                                       scaled ? 4 : pC, slice->resPredU, 8);
                QelResampleBlockResidues4x4To8x8_SSE2_(scaled ? crBlock : fm.v + chromaAt,
                                                       scaled ? 4 : pC, slice->resPredV, 8);
            }
        }
        const uint32_t pY = base.resReconImg->pitchY, pC = base.resReconImg->pitchC;
        const ResidueQuadrant rq = Quadrant(base.resReconImg, mbX / 2, mbY / 2, qx, qy);
        const int16_t* inheritedU = slice->resPredU + 4 * qy * 8 + 4 * qx;
        const int16_t* inheritedV = slice->resPredV + 4 * qy * 8 + 4 * qx;
        if (b.cbp == 0)
        {
            if (!inherited)
                return 0;
            Copy16(rq.y, pY, slice->resPredY, 16, 8);
            Copy16(rq.u, pC, inheritedU, 8, 4);
            Copy16(rq.v, pC, inheritedV, 8, 4);
        }
        else
        {
            const ResidueQuadrant lq = Quadrant(base.levelImg, mbX / 2, mbY / 2, qx, qy);
            const bool scaled = levelsScaled != 0 && b.residual_prediction_flag != 0;
            for (uint32_t k = 0; k < 4; ++k)
            {
                const size_t at = size_t(4 * (k >> 1)) * pY + 4 * (k & 1);
                ReconstructBlock(slice, b, scaled, lq.y + at, rq.y + at, pY, false, nullptr, 0);
            }
            ReconstructBlock(slice, b, scaled, lq.u, rq.u, pC, true, nullptr, 0);
            ReconstructBlock(slice, b, scaled, lq.v, rq.v, pC, true, nullptr, 0);
            if (inherited)
            {
                auto add =
                    [](int16_t* dst, uint32_t pitch, const int16_t* src, uint32_t pitchSrc, int n)
                {
                    for (int r = 0; r < n; ++r)
                        for (int c = 0; c < n; ++c)
                            dst[size_t(r) * pitch + c] =
                                int16_t(uint16_t(dst[size_t(r) * pitch + c]) +
                                        uint16_t(src[r * pitchSrc + c]));
                };
                add(rq.y, pY, slice->resPredY, 16, 8);
                add(rq.u, pC, inheritedU, 8, 4);
                add(rq.v, pC, inheritedV, 8, 4);
            }
        }
    }
    QelResampleResidues1To2__(base.resReconImg, base.mbs, base.widthInMbs, slice);
    return 1;
}
