#pragma once
// Helpers of the residual-path tests: a macroblock of source, prediction and
// residual prediction, and the encoder slice it is coded in.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include "QelH264TransQuant.h"

namespace qel_enc_test
{

// Source macroblock: luma 16x16 (stride 16), Cb and Cr 8x8 (stride 8).
struct Macroblock
{
    uint8_t y[256];
    uint8_t cb[64];
    uint8_t cr[64];
};

inline std::unique_ptr<QelH264EncSlice> MakeSlice()
{
    auto slice = std::make_unique<QelH264EncSlice>();
    memset(slice.get(), 0, sizeof(QelH264EncSlice));
    slice->core.invTrans4x4Fn = QelInvTrans4x4_SSE_;
    return slice;
}

// What one residue test draws: source and prediction samples, and the
// residual prediction (zero when not used).
enum class Range
{
    Residue255, // source and prediction random, no residual prediction
    Residue765, // residual prediction in -510..510
    Extremes,   // samples and residual prediction at their ends
    Int16,      // residual prediction anywhere in int16: residues wrap
    NearZero,   // prediction within a few levels of the source (the amplitude
                // drawn per macroblock), no residual prediction: the levels
                // straddle zero at every QP
};

inline void Fill(std::mt19937& rng, Range range, Macroblock* src, QelH264EncSlice* slice)
{
    std::uniform_int_distribution<int> byte(0, 255), bit(0, 1), res(-510, 510), any(-32768, 32767);
    QelSlice& s = slice->core;
    uint8_t* planes[] = {src->y, src->cb, src->cr, s.predY, s.predU, s.predV};
    const size_t sizes[] = {256, 64, 64, 256, 64, 64};
    const bool extremes = range == Range::Extremes;
    const bool flat = extremes && bit(rng); // whole macroblock at one extreme
    const int flatSrc = bit(rng) * 255;
    for (int p = 0; p < 6; p++)
        for (size_t i = 0; i < sizes[p]; i++)
            planes[p][i] = uint8_t(!extremes ? byte(rng)
                                   : flat    ? (p < 3 ? flatSrc : 255 - flatSrc)
                                             : bit(rng) * 255);
    if (range == Range::NearZero)
    {
        static constexpr int kAmplitudes[] = {0, 1, 2, 3, 5, 8, 13, 21, 34, 55};
        const int a = kAmplitudes[std::uniform_int_distribution<int>(0, 9)(rng)];
        std::uniform_int_distribution<int> noise(-a, a);
        for (int p = 0; p < 3; p++)
            for (size_t i = 0; i < sizes[p]; i++)
                planes[p + 3][i] = uint8_t(std::clamp(planes[p][i] + noise(rng), 0, 255));
    }
    int16_t* resPred[] = {s.resPredY, s.resPredU, s.resPredV};
    for (int p = 0; p < 3; p++)
        for (size_t i = 0; i < sizes[p]; i++)
        {
            int v = 0;
            if (range == Range::Residue765)
                v = res(rng);
            else if (range == Range::Extremes)
                v = flat ? (flatSrc ? -510 : 510) : (bit(rng) ? 510 : -510);
            else if (range == Range::Int16)
                v = any(rng);
            resPred[p][i] = int16_t(v);
        }
}

} // namespace qel_enc_test
