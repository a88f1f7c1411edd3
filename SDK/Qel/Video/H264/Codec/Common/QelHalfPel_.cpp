// Half-sample planes of a luma plane: the plain form, the single-sample
// helpers and the family's kernel selection.
#include "QelCodecKernelsInternal.h"
#include "QelH264CodecCommon.h"
#include "QelHalfPelInternal.h"
#include "QelImage.h"
#include "SDK/Qel/Os/QelProcessor.h"

// Turns one luma plane into its horizontal, vertical and centre half-sample planes. Callers go
// through the AUTO entry, which reads the kernel pointer that the Init function sets; the plain
// form and the single-sample helpers take their arithmetic from qel_halfpel. A kernel reads two
// samples before and three after each position in both directions, so the source needs a border.
std::atomic<QelHalfPelFn> ImageCreateHalfPelImagesFn{QelImageCreateHalfPelImages_C_};

void QelHalfPelKernelsInit_()
{
    if (QelProcessorHasSse2())
        qel_codec::Install<QelHalfPelFn>(ImageCreateHalfPelImagesFn,
                                         QelImageCreateHalfPelImages_SSE2_);
    // Tested after SSE2, so a processor with both features ends up with the sixteen-column form.
    if (QelProcessorHasAvx2())
        qel_codec::Install<QelHalfPelFn>(ImageCreateHalfPelImagesFn,
                                         QelImageCreateHalfPelImages_AVX2_);
}

void QelImageCreateHalfPelImages_AUTO_(const uint8_t* src, uint8_t* horizontal, uint8_t* vertical,
                                       uint8_t* centre, uint64_t pitch, uint64_t width,
                                       uint64_t height, int16_t* tmp)
{
    qel_codec::Get(ImageCreateHalfPelImagesFn)(src, horizontal, vertical, centre, pitch, width,
                                               height, tmp);
}

// Unrounded: a flat area of 100 gives 32 x 100 = 3200, and (3200 + 16) >> 5 restores 100.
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

// `tmp` holds two rows of `pitch` entries; each uses width + 5, so pitch must be at least that.
void QelImageCreateHalfPelImages_C_(const uint8_t* src, uint8_t* horizontal, uint8_t* vertical,
                                    uint8_t* centre, uint64_t pitch, uint64_t width,
                                    uint64_t height, int16_t* tmp)
{
    using namespace qel_halfpel;
    const int64_t w = int64_t(width);
    Pass(
        src, horizontal, vertical, centre, pitch, width, height, tmp,
        [&](const uint8_t* s, int16_t* row, uint8_t* h, uint8_t* v)
        { SampleColumns(s, pitch, 0, w, row, h, v); },
        [&](const int16_t* row, uint8_t* out) { CentreRow(row, out, 0, w); });
}
