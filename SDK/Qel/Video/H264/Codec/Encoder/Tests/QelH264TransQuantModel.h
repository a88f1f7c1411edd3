/*
 * Model computes the expected levels and patterns of one macroblock, reading the slice's
 * prediction and, on request, its residual prediction without changing the slice. The residue is
 * split into four 8x8 luma blocks and four 4x4 blocks per chroma component, and the chroma DC sums
 * are taken before the transforms overwrite those blocks. Transform and quantisation then run in
 * place, so each array holds in turn residue, coefficients and levels. Zeroing works on the
 * finished levels, and the chroma pattern is derived last because zeroing can change it.
 */
#pragma once
// A scalar model of the forward residual path, written from its arithmetic
// rules one step at a time (16-bit wrap of residues and transforms, 32-bit
// quantiser products, levels saturated at 32767, patterns, the coefficient-
// cost zeroing and the low-QP chroma DC rule), for the tests and as the
// benchmark's baseline.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "QelH264EncTestUtil.h"

namespace qel_enc_test
{

inline int16_t W(int v)
{
    return int16_t(uint16_t(v));
} // 16-bit wrap

// Each pair is {column, row}, so a reader indexes p[1] * stride + p[0].
inline const uint8_t kZigZag4x4[16][2] = {{0, 0}, {1, 0}, {0, 1}, {0, 2}, {1, 1}, {2, 0},
                                          {3, 0}, {2, 1}, {1, 2}, {0, 3}, {1, 3}, {2, 2},
                                          {3, 1}, {3, 2}, {2, 3}, {3, 3}};
// Indexed by the number of zeros before a +-1 level in the scan; after six or more zeros the level
// is free.
inline const int kCoefVal[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

struct ModelOut
{
    // Without the 8x8 transform each block holds four 4x4 blocks side by side at stride 8, not one
    // after another.
    int16_t y[4][64];
    int16_t cb[4][16], cr[4][16];
    int16_t dcCb[4], dcCr[4];
    // Bit b of cbpY stands for y[b]; cbpC is 0 for nothing, 1 for DC only, 2 for AC levels.
    uint8_t cbpY, cbpC;
};

inline int16_t Quant(int16_t c, int mf, int qbits, int f)
{
    // The magnitude is rounded and the sign put back, so c and -c give mirrored levels. At QP 28
    // with mf 8192 and qbits 19, 44 gives 360448; adding f 87381 stays below 524288 and yields 0,
    // while 174762 yields 1.
    const int64_t mag = std::min<int64_t>(32767, (int64_t(std::abs(int(c))) * mf + f) >> qbits);
    return int16_t(c < 0 ? -mag : mag);
}

// Forward 4x4 of a block at stride s: columns, then rows.
inline void Fwd4x4(int16_t* b, int s)
{
    for (int pass = 0; pass < 2; pass++)
        for (int k = 0; k < 4; k++)
        {
            int16_t* x[4];
            for (int i = 0; i < 4; i++)
                x[i] = pass == 0 ? &b[i * s + k] : &b[k * s + i];
            const int16_t sm = W(*x[0] + *x[3]), d = W(*x[0] - *x[3]);
            const int16_t t = W(*x[1] + *x[2]), e = W(*x[1] - *x[2]);
            *x[0] = W(sm + t);
            *x[1] = W(W(2 * d) + e);
            *x[2] = W(sm - t);
            *x[3] = W(d - W(2 * e));
        }
}

inline void Fwd8(int16_t* x[8])
{
    int16_t a[8], b[8];
    for (int i = 0; i < 4; i++)
    {
        a[i] = W(*x[i] + *x[7 - i]);
        a[4 + i] = W(*x[i] - *x[7 - i]);
    }
    // Sums are wrapped before they are shifted: wrapping may be postponed across additions but not
    // across a right shift, which would bring the lost high bits back in.
    b[0] = W(a[0] + a[3]);
    b[1] = W(a[1] + a[2]);
    b[2] = W(a[0] - a[3]);
    b[3] = W(a[1] - a[2]);
    b[4] = W(W(a[5] + a[6]) + W(a[4] + (a[4] >> 1)));
    b[5] = W(W(a[4] - a[7]) - W(a[6] + (a[6] >> 1)));
    b[6] = W(W(a[4] + a[7]) - W(a[5] + (a[5] >> 1)));
    b[7] = W(W(a[5] - a[6]) + W(a[7] + (a[7] >> 1)));
    *x[0] = W(b[0] + b[1]);
    *x[1] = W(b[4] + (b[7] >> 2));
    *x[2] = W(b[2] + (b[3] >> 1));
    *x[3] = W(b[5] + (b[6] >> 2));
    *x[4] = W(b[0] - b[1]);
    *x[5] = W(b[6] - (b[5] >> 2));
    *x[6] = W((b[2] >> 1) - b[3]);
    *x[7] = W((b[4] >> 2) - b[7]);
}

// Returns 255 at the first level beyond +-1. Sixteen +-1 levels cost only 48, so 255 cannot be
// mistaken for a sum. Levels at scan positions 0 and 2 cost 3 + 2 = 5.
inline int Walk(const int16_t* b, int s)
{
    int cost = 0, run = 0;
    for (const auto& p : kZigZag4x4)
    {
        const int v = b[p[1] * s + p[0]];
        if (v == 0)
            run++;
        else if (std::abs(v) == 1)
        {
            cost += kCoefVal[run];
            run = 0;
        }
        else
            return 255;
    }
    return cost;
}

// MF of the 8x8 block by position class.
inline int Mf8x8(int m, int i, int j)
{
    static const int kClass[6][6] = {
        {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
        {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
        {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};
    const auto four = [](int v) { return v % 4 == 0; };
    const auto two = [](int v) { return v % 4 == 2; };
    const auto odd = [](int v) { return v % 2 == 1; };
    // The classes are symmetric in i and j; the last takes an index of 2 or 6 paired with an odd
    // one.
    int c;
    if (four(i) && four(j))
        c = 0;
    else if (odd(i) && odd(j))
        c = 1;
    else if (two(i) && two(j))
        c = 2;
    else if ((four(i) && odd(j)) || (odd(i) && four(j)))
        c = 3;
    else if ((four(i) && two(j)) || (two(i) && four(j)))
        c = 4;
    else
        c = 5;
    return kClass[m][c];
}

inline int Mf4x4(int m, int i, int j)
{
    static const int kAbc[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                   {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
    // Column 0 is for both indices even, 1 for both odd, 2 for mixed: m 0 at (1, 2) gives 8066.
    return kAbc[m][i % 2 == 0 && j % 2 == 0 ? 0 : i % 2 == 1 && j % 2 == 1 ? 1 : 2];
}

inline int Floor2(int qbits, int div)
{
    return int((int64_t(1) << qbits) / div);
}

inline ModelOut Model(const Macroblock& src, const QelH264EncSlice& sl, bool rp, int qpY, int qpC,
                      int intra, bool t8, bool zeroing)
{
    const QelSlice& s = sl.core;
    ModelOut o{};
    // Raster samples are regrouped by quadrant: row 3, column 10 lands in block 1 at index 26.
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++)
            o.y[(r / 8) * 2 + c / 8][(r % 8) * 8 + c % 8] =
                W(src.y[r * 16 + c] - s.predY[r * 16 + c] - (rp ? s.resPredY[r * 16 + c] : 0));
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++)
        {
            const int k = (r / 4) * 2 + c / 4, i = (r % 4) * 4 + c % 4;
            o.cb[k][i] =
                W(src.cb[r * 8 + c] - s.predU[r * 8 + c] - (rp ? s.resPredU[r * 8 + c] : 0));
            o.cr[k][i] =
                W(src.cr[r * 8 + c] - s.predV[r * 8 + c] - (rp ? s.resPredV[r * 8 + c] : 0));
        }
    // The wrapped sum of a block equals its transform's DC coefficient, and has to be taken while
    // the block still holds residue.
    for (int k = 0; k < 4; k++)
    {
        int16_t a = 0, b = 0;
        for (int i = 0; i < 16; i++)
        {
            a = W(a + o.cb[k][i]);
            b = W(b + o.cr[k][i]);
        }
        o.dcCb[k] = a;
        o.dcCr[k] = b;
    }
    // Luma.
    const int fRow = 2 + intra;
    for (int b = 0; b < 4; b++)
    {
        int16_t* blk = o.y[b];
        if (t8)
        {
            // Rows come first here, unlike in Fwd4x4; the shifts in Fwd8 round, so swapping the
            // passes can change results.
            for (int pass = 0; pass < 2; pass++)
                for (int k = 0; k < 8; k++)
                {
                    int16_t* x[8];
                    for (int i = 0; i < 8; i++)
                        x[i] = pass == 0 ? &blk[k * 8 + i] : &blk[i * 8 + k];
                    Fwd8(x);
                }
            const int qbits = 16 + qpY / 6;
            const int f = Floor2(qbits, fRow == 2 ? 6 : 3);
            for (int i = 0; i < 64; i++)
                blk[i] = Quant(blk[i], Mf8x8(qpY % 6, i / 8, i % 8), qbits, f);
        }
        else
        {
            const int qbits = 15 + qpY / 6;
            const int f = Floor2(qbits, fRow == 2 ? 6 : 3);
            for (int q = 0; q < 4; q++)
            {
                int16_t* sub = blk + (q / 2) * 32 + (q % 2) * 4;
                Fwd4x4(sub, 8);
                for (int i = 0; i < 4; i++)
                    for (int j = 0; j < 4; j++)
                        sub[i * 8 + j] = Quant(sub[i * 8 + j], Mf4x4(qpY % 6, i, j), qbits, f);
            }
        }
        for (int i = 0; i < 64; i++)
            if (blk[i])
                o.cbpY |= uint8_t(1 << b);
    }
    // Chroma AC blocks and DC.
    bool ac[2] = {false, false};
    int16_t(*comp[2])[16] = {o.cb, o.cr};
    int16_t* dcs[2] = {o.dcCb, o.dcCr};
    const int qbits4 = 15 + qpC / 6, f4 = Floor2(qbits4, fRow == 2 ? 6 : 3);
    bool dcCoded = false;
    for (int c = 0; c < 2; c++)
    {
        for (int k = 0; k < 4; k++)
        {
            Fwd4x4(comp[c][k], 4);
            for (int i = 0; i < 16; i++)
            {
                comp[c][k][i] = Quant(comp[c][k][i], Mf4x4(qpC % 6, i / 4, i % 4), qbits4, f4);
                // Position 0 does not count as AC, yet its level stays in the block and is seen by
                // Walk below.
                if (i > 0 && comp[c][k][i])
                    ac[c] = true;
            }
        }
        int16_t* d = dcs[c];
        const int16_t a = d[0], b = d[1], cc = d[2], dd = d[3];
        const int16_t t[4] = {W(a + b + cc + dd), W(a - b + cc - dd), W(a + b - cc - dd),
                              W(a - b - cc + dd)};
        const int qbitsDc = 16 + qpC / 6;
        // Doubling the floored 4x4 offset is not the same as flooring at qbitsDc: for qpC 6,
        // inter, it gives 2 * 10922 = 21844, not 21845.
        const int fDc = 2 * Floor2(15 + qpC / 6, fRow == 2 ? 6 : 3);
        for (int k = 0; k < 4; k++)
        {
            d[k] = Quant(t[k], Mf4x4(qpC % 6, 0, 0), qbitsDc, fDc);
            dcCoded = dcCoded || d[k];
        }
    }
    if (!intra && zeroing)
    {
        int total = 0;
        for (int b = 0; b < 4; b++)
        {
            if (!(o.cbpY & (1 << b)))
                continue;
            int cost = 0;
            // Four blocks of +-1 levels reach at most 192, so a cost of 255 means that a larger
            // level was found, and the block is kept. With t8 set, the walk covers the 4x4
            // quadrants of the 8x8 block.
            for (int q = 0; q < 4 && cost < 255; q++)
            {
                const int w = Walk(o.y[b] + (q / 2) * 32 + (q % 2) * 4, 8);
                cost = w == 255 ? 255 : cost + w;
            }
            // Blocks about to be cleared count too: two blocks of cost 3 are each zeroed, though
            // the total is 6.
            total += cost;
            if (cost <= 4)
            {
                memset(o.y[b], 0, sizeof(o.y[b]));
                o.cbpY &= uint8_t(~(1 << b));
            }
        }
        if (total <= 5)
        {
            memset(o.y, 0, sizeof(o.y));
            o.cbpY = 0;
        }
        if (ac[0] || ac[1])
            for (int c = 0; c < 2; c++)
            {
                int cost = 0;
                for (int k = 0; k < 4; k++)
                    cost += Walk(comp[c][k], 4);
                if (cost <= 3)
                {
                    // This clears the levels at position 0 as well, but leaves the separate DC
                    // levels in dcs alone.
                    memset(comp[c], 0, 4 * sizeof(comp[c][0]));
                    ac[c] = false;
                }
            }
    }
    o.cbpC = ac[0] || ac[1] ? 2 : dcCoded ? 1 : 0;
    // Tested after zeroing, so a macroblock whose AC levels were just removed also comes under
    // this rule.
    if (qpY <= 17 && o.cbpC == 1)
    {
        bool dropped[2];
        for (int c = 0; c < 2; c++)
        {
            int sum = 0;
            for (int k = 0; k < 4; k++)
                sum += std::abs(int(dcs[c][k]));
            dropped[c] = sum <= 1;
            if (dropped[c])
                memset(dcs[c], 0, 8);
        }
        // If one component keeps its DC the pattern stays 1, with the other's levels cleared.
        if (dropped[0] && dropped[1])
            o.cbpC = 0;
    }
    return o;
}

} // namespace qel_enc_test
