// Background map clean-up and its propagation to the lower layers.
#include <cstdlib>
#include <vector>

#include "QelH264EncMe.h"

namespace
{

// Smooths the per-macroblock background flags of the top layer, carries them down the layer chain
// two by two, and ends with a zero-vector SAD for the lowest layer's macroblocks. Threads share
// the layers but each writes only its own band. Every thread's snapshot must therefore be complete
// before any clean-up starts, because a neighbour in another band is read from that copy. A
// macroblock counts as background only when all three low flag bits are set; bit 8 travels
// separately and survives clearing.
constexpr uint8_t kBg = 7;

bool IsBg(uint8_t flags)
{
    return (flags & kBg) == kBg;
}

// Layer k of the chain that starts at the top layer (index topIdx).
QelH264EncSLyrData* LayerAt(QelH264EncSLyrData* top, uint32_t topIdx, uint32_t k)
{
    // Takes topIdx - k steps down, so topIdx 2 and k 0 follow two links; a shorter chain yields
    // null.
    for (uint32_t i = topIdx; i > k && top != nullptr; --i)
        top = top->lowerLyr;
    return top;
}

struct Band
{
    // Both ends are inclusive; first above last makes an empty band.
    uint32_t first, last;
    bool Owns(uint32_t a) const { return a >= first && a <= last; }
};

// Flags of macroblock a: live inside the band, as at the barrier outside.
uint8_t FlagsOf(const QelH264EncSLyrData* lyr, const Band& band, uint32_t a)
{
    const QelH264EncMbMeInfo& info = lyr->mbMeInfo[a];
    // The live flags of another band may be changing in its thread at this moment, so only the
    // copy is read there.
    return band.Owns(a) ? info.bkgFlags : info.bkgFlagsAtBarrier;
}

} // namespace

void QelSetBgdBlSnapshot_(QelH264EncSLyrData* topLyr, uint32_t topIdx, const uint32_t* bandStartMb,
                          const uint32_t* bandEndMb)
{
    for (uint32_t k = 0; k <= topIdx; ++k)
    {
        QelH264EncSLyrData* lyr = LayerAt(topLyr, topIdx, k);
        // Layer 0 lies furthest down, so missing layers come first and the loop must go on to
        // reach the existing ones.
        if (lyr == nullptr)
            continue;
        for (uint32_t a = bandStartMb[k]; a <= bandEndMb[k] && a < lyr->numMbs; ++a)
            lyr->mbMeInfo[a].bkgFlagsAtBarrier = lyr->mbMeInfo[a].bkgFlags;
    }
}

void QelSetBgdBl_(QelH264EncSLyrData* topLyr, uint32_t topIdx, const uint32_t* bandStartMb,
                  const uint32_t* bandEndMb)
{
    // 1. Clean-up of the top layer, in place and in macroblock order.
    {
        QelH264EncSLyrData* lyr = topLyr;
        const Band band{bandStartMb[topIdx], bandEndMb[topIdx]};
        // Signed, so that column or row -1 can be tested in the neighbour lookup.
        const int32_t w = lyr->mbWidth, h = lyr->mbHeight;
        for (uint32_t a = band.first; a <= band.last && a < lyr->numMbs; ++a)
        {
            const int32_t c = int32_t(a) % w, r = int32_t(a) / w;
            // -1: outside the picture; else whether the neighbour is background.
            auto nb = [&](int32_t dc, int32_t dr)
            {
                const int32_t x = c + dc, y = r + dr;
                if (x < 0 || y < 0 || x >= w || y >= h)
                    return -1;
                // Within the band, the upper and left neighbours already carry their cleaned
                // flags, while the right and lower ones are still uncleaned.
                return IsBg(FlagsOf(lyr, band, uint32_t(y * w + x))) ? 1 : 0;
            };
            const int up = nb(0, -1), down = nb(0, 1), left = nb(-1, 0), right = nb(1, 0);
            uint8_t& flags = lyr->mbMeInfo[a].bkgFlags;
            if (IsBg(flags))
            {
                // Foreground on both opposite sides clears the macroblock: flags 15 become 8. A
                // picture edge gives -1, not 0, so it never helps to clear, yet it counts as
                // background when filling below.
                if ((up == 0 && down == 0) || (left == 0 && right == 0))
                    flags = uint8_t(flags & ~kBg);
            }
            else if (up != 0 && down != 0 && left != 0 && right != 0)
                flags = uint8_t(flags | kBg);
        }
    }
    // 2. Propagation downwards.
    uint32_t k = topIdx;
    QelH264EncSLyrData* upper = topLyr;
    for (; k > 0 && upper->lowerLyr != nullptr; --k)
    {
        QelH264EncSLyrData* lower = upper->lowerLyr;
        const Band upBand{bandStartMb[k], bandEndMb[k]};
        const Band band{bandStartMb[k - 1], bandEndMb[k - 1]};
        const bool t0 = upper->reconPic != nullptr && upper->reconPic->tFrameIdx == 0;
        const uint32_t uw = upper->mbWidth;
        for (uint32_t j = band.first; j <= band.last && j < lower->numMbs; ++j)
        {
            const uint32_t c = j % lower->mbWidth, r = j / lower->mbWidth;
            // With uw 20 and a lower width of 10, j = 13 gives c 3, r 1 and the upper macroblocks
            // 46, 47, 66 and 67. These groups don't overlap, so changing one can't affect a later
            // j.
            const uint32_t u[4] = {2 * r * uw + 2 * c, 2 * r * uw + 2 * c + 1,
                                   (2 * r + 1) * uw + 2 * c, (2 * r + 1) * uw + 2 * c + 1};
            bool all = true;
            for (uint32_t i : u)
                all = all && IsBg(FlagsOf(upper, upBand, i));
            QelH264EncMbMeInfo& d = lower->mbMeInfo[j];
            const uint8_t u0 = FlagsOf(upper, upBand, u[0]);
            if (all)
            {
                d.bkgFlags = u0;
                if (t0)
                {
                    // The absolute value drops a negative sign before counting on: -3 becomes 4.
                    for (uint32_t i : u)
                        if (upBand.Owns(i))
                            upper->mbMeInfo[i].bkgFrames =
                                std::abs(upper->mbMeInfo[i].bkgFrames) + 1;
                    d.bkgFrames = std::abs(d.bkgFrames) + 1;
                }
            }
            else
            {
                d.bkgFlags = uint8_t(u0 & 8);
                for (uint32_t i : u)
                    if (upBand.Owns(i))
                    {
                        // One foreground member strips background from its whole group, which
                        // keeps both layers in agreement.
                        upper->mbMeInfo[i].bkgFlags &= 8;
                        if (t0)
                            upper->mbMeInfo[i].bkgFrames = 0;
                    }
                if (t0)
                    d.bkgFrames = 0;
            }
        }
        upper = lower;
    }
    // 3. Zero-vector SADs of the lowest layer reached.
    QelH264EncSLyrData* low = upper;
    // k was lowered together with upper, so it still indexes this layer's band even if the chain
    // ended early.
    const Band band{bandStartMb[k], bandEndMb[k]};
    const QelImage* ref = low->frameList != nullptr ? low->frameList->refPicList0[0] : nullptr;
    const bool single = low->upperLyr == nullptr;
    const bool t0 = low->reconPic != nullptr && low->reconPic->tFrameIdx == 0;
    // The form the video module installed for this processor (AVX2 where it
    // has it): every form gives the same sum.
    const QelBlockMeasureFn sad16x16 = sad16x16BlkFn.load(std::memory_order_relaxed);
    for (uint32_t a = band.first; a <= band.last && a < low->numMbs; ++a)
    {
        QelH264EncMbMeInfo& info = low->mbMeInfo[a];
        if (ref != nullptr)
        {
            const QelMb& mb = low->mb[a];
            // Columns 0, 4, 8 and so on: four macroblocks span the 64 bytes one call fetches
            // ahead.
            if (a % low->mbWidth % 4 == 0)
            {
                QelMEPrefetchRows_(low->input->y + mb.inputOffsetY, low->input->pitchY, 16);
                QelMEPrefetchRows_(ref->y + mb.reconOffsetY, ref->pitchY, 16);
            }
            info.zeroMvSad = sad16x16(low->input->y + mb.inputOffsetY, low->input->pitchY,
                                      ref->y + mb.reconOffsetY, ref->pitchY);
        }
        // Without a layer above, propagation never updated this count, so it is done here.
        if (single && t0)
            info.bkgFrames = IsBg(info.bkgFlags) ? std::abs(info.bkgFrames) + 1 : 0;
    }
}
