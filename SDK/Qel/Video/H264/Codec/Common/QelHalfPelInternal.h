#pragma once
// The per-sample arithmetic that both half-sample plane forms share, so that
// the vector form's edge columns and tails are the plain form by definition.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "SDK/Qel/Video/Common/QelBlockKernels.h"

namespace qel_halfpel
{

// Intermediate rows start two entries early: columns -2 and -1.
constexpr int64_t kLead = 2;

inline int32_t Tap(int32_t p0, int32_t p1, int32_t p2, int32_t p3, int32_t p4, int32_t p5)
{
    return p0 - 5 * p1 + 20 * p2 + 20 * p3 - 5 * p4 + p5;
}
inline int16_t VertTap(const uint8_t* p, size_t pitch)
{
    const ptrdiff_t s = ptrdiff_t(pitch);
    return int16_t(Tap(p[-2 * s], p[-s], p[0], p[s], p[2 * s], p[3 * s]));
}
inline int16_t HorzTap(const uint8_t* p)
{
    return int16_t(Tap(p[-2], p[-1], p[0], p[1], p[2], p[3]));
}
inline int32_t CentreTap(const int16_t* p)
{
    return Tap(p[-2], p[-1], p[0], p[1], p[2], p[3]);
}
inline uint8_t Round5(int32_t v)
{
    return QelTblClipUI8[256 + ((v + 16) >> 5)];
}
inline uint8_t Round10(int32_t v)
{
    return QelTblClipUI8[256 + ((v + 512) >> 10)];
}

// Vertical intermediates of the columns the rows' outputs do not cover:
// -2, -1 and width .. width + 2 (the centre of the edge columns reads them).
inline void VerticalEdges(const uint8_t* s, size_t pitch, int64_t width, int16_t* row)
{
    for (int64_t x = -kLead; x < 0; ++x)
        row[x] = VertTap(s + x, pitch);
    for (int64_t x = width; x < width + 3; ++x)
        row[x] = VertTap(s + x, pitch);
}

inline void CentreRow(const int16_t* row, uint8_t* out, int64_t from, int64_t to)
{
    for (int64_t x = from; x < to; ++x)
        out[x] = Round10(CentreTap(row + x));
}

// The plain outputs of columns from .. to - 1 of one row, keeping the
// vertical intermediates in `row`.
inline void SampleColumns(const uint8_t* s, size_t pitch, int64_t from, int64_t to, int16_t* row,
                          uint8_t* horizontal, uint8_t* vertical)
{
    for (int64_t x = from; x < to; ++x)
    {
        row[x] = VertTap(s + x, pitch);
        horizontal[x] = Round5(HorzTap(s + x));
        vertical[x] = Round5(row[x]);
    }
}

// The one pass over the picture both forms make: per row the horizontal and
// vertical outputs with the row's intermediates, then the centre outputs of
// the row before from the previous intermediates (two rows of `pitch`
// entries, swapped after each row). columns(s, row, horizontal, vertical)
// fills one row; centre(row, out) one centre row.
template <typename Columns, typename Centre>
void Pass(const uint8_t* src, uint8_t* horizontal, uint8_t* vertical, uint8_t* centre,
          uint64_t pitch, uint64_t width, uint64_t height, int16_t* tmp, Columns columns,
          Centre centreRow)
{
    int16_t* rowA = tmp + kLead;
    int16_t* rowB = tmp + pitch + kLead;
    for (uint64_t r = 0; r < height; ++r)
    {
        const uint8_t* s = src + r * pitch;
        const size_t at = r * pitch;
        VerticalEdges(s, pitch, int64_t(width), rowB);
        columns(s, rowB, horizontal + at, vertical + at);
        if (r > 0)
            centreRow(rowA, centre + at - pitch);
        std::swap(rowA, rowB);
    }
    if (height > 0)
        centreRow(rowA, centre + (height - 1) * pitch);
}

} // namespace qel_halfpel
