#pragma once
// Reconstruction of one parsed (or inferred) macroblock of a layer picture:
// scaling, inverse transforms, intra or inter prediction, and the sum into
// the layer's picture, leaving in the record what deblocking needs.
#include "QelH264Decoder.h"
#include "SDK/Qel/Video/H264/Common/QelH264Status.h"

// QPC for qPI (clamped to 0..51 by the caller).
uint8_t QelChromaQp(int32_t qpI);

// In a layer with an upper layer the levels, scaled coefficients and
// residual are kept in the layer's residue pictures for it; an enhancement
// macroblock takes over QPs, coefficients and residual from its reference
// layer where its flags say so.
// 0, UnsupportedMbMode (31) for a mode without reconstruction (4-9), an
// inter macroblock outside a P slice, or a layer configuration that is not
// supported (level prediction across a spatial step, two same-size layers
// below a spatial step); UnsupportedPredictionType (32) for an intra mode
// out of range; any status of motion compensation.
QelH264Status QelDecodeMB(QelH264DecSLyrData* layer, QelSlice* slice, uint32_t mbAddr,
                          bool singleLoop);
