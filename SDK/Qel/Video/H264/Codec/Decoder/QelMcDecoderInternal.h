#pragma once
// Inter prediction of one P macroblock (list 0 only): every partition's
// vector bounded to the macroblock's limits shifted by the partition's
// offset, then luma and chroma interpolated from the slice's reference list.
#include "QelH264Decoder.h"
#include "SDK/Qel/Video/H264/Common/QelH264Status.h"

// Into the slice's predY (pitch 16), predU and predV (pitch 8); a P_Skip
// macroblock (mb_type 9) straight into the layer's recon picture, with its
// mode set to P_Skip first, and so any macroblock with intoPicture (whose
// residual is then added in place). 0, or InvalidBitstream (33) for a reference
// index not below numRefIdxL0 (the partitions before it stay written), or
// MotionCompensationError (54) for an mb_type or sub_mb_type that no P
// macroblock has (the quadrants before a bad sub_mb_type stay written).
QelH264Status QelMcDecoder(QelH264DecSLyrData* layer, QelSlice* slice, QelMb* mb,
                           bool intoPicture = false);
