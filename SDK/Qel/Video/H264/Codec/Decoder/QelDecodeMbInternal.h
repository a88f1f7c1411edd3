#pragma once
// Reconstruction of one parsed (or inferred) macroblock of a layer picture:
// scaling, inverse transforms, intra or inter prediction, and the sum into
// the layer's picture, leaving in the record what deblocking needs.
#include "QelH264Decoder.h"
#include "SDK/Qel/Video/H264/Common/QelH264Status.h"

// QPC for qPI (clamped to 0..51 by the caller).
uint8_t QelChromaQp(int32_t qpI);

// 0, UnsupportedMbMode (31) for a mode without reconstruction here (I_BL,
// 4-9), an inter macroblock outside a P slice, or a layer with an upper
// layer (its buffer roles are not built yet); UnsupportedPredictionType (32)
// for an intra mode out of range; any status of motion compensation.
QelH264Status QelDecodeMB(QelH264DecSLyrData* layer, QelSlice* slice, uint32_t mbAddr,
                          bool singleLoop);
