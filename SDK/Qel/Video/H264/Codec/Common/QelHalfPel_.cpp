// Half-sample planes of a luma plane: the plain form, the single-sample
// helpers and the family's kernel selection.
#include <utility>

#include "QelCodecKernelsInternal.h"
#include "QelH264CodecCommon.h"
#include "QelHalfPelInternal.h"
#include "QelImage.h"
#include "SDK/Qel/Os/QelProcessor.h"

std::atomic<QelHalfPelFn> ImageCreateHalfPelImagesFn{QelImageCreateHalfPelImages_C_};

void QelHalfPelKernelsInit_()
{
    if (QelProcessorHasSse2())
        qel_codec::Install<QelHalfPelFn>(ImageCreateHalfPelImagesFn,
                                         QelImageCreateHalfPelImages_SSE2_);
}

void QelImageCreateHalfPelImages_AUTO_(const uint8_t* src, uint8_t* horizontal, uint8_t* vertical,
                                       uint8_t* centre, uint64_t pitch, uint64_t width,
                                       uint64_t height, int16_t* tmp)
{
    qel_codec::Get(ImageCreateHalfPelImagesFn)(src, horizontal, vertical, centre, pitch, width,
                                               height, tmp);
}

int16_t QelVertHalfPelFilter(const uint8_t* p, uint32_t pitch)
{
    return qel_halfpel::VertTap(p, pitch);
}

int16_t QelHorzHalfPelFilter(const uint8_t* p)
{
    return qel_halfpel::HorzTap(p);
}

int32_t QelHorzHalfPelFilter2(const int16_t* p)
{
    return qel_halfpel::CentreTap(p);
}

void QelImageCreateHalfPelImages_C_(const uint8_t* src, uint8_t* horizontal, uint8_t* vertical,
                                    uint8_t* centre, uint64_t pitch, uint64_t width,
                                    uint64_t height, int16_t* tmp)
{
    using namespace qel_halfpel;
    const int64_t w = int64_t(width);
    // Column x of an intermediate row is entry x + 2 (columns -2 .. width + 2).
    int16_t* rowA = tmp + kLead;
    int16_t* rowB = tmp + pitch + kLead;
    for (uint64_t r = 0; r < height; ++r)
    {
        const uint8_t* s = src + r * pitch;
        const size_t at = r * pitch;
        VerticalEdges(s, pitch, w, rowB);
        for (int64_t x = 0; x < w; ++x)
        {
            rowB[x] = VertTap(s + x, pitch);
            horizontal[at + x] = Round5(HorzTap(s + x));
            vertical[at + x] = Round5(rowB[x]);
        }
        if (r > 0)
            CentreRow(rowA, centre + at - pitch, 0, w);
        std::swap(rowA, rowB);
    }
    if (height > 0)
        CentreRow(rowA, centre + (height - 1) * pitch, 0, w);
}
