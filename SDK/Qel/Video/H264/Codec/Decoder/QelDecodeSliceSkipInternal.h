#pragma once
// Skipped enhancement slices (slice_skip_flag): macroblocks inferred from the
// reference layer, decoded in two halves on the calling thread and the
// decoder's pool.
#include "QelH264Decoder.h"
#include "SDK/Qel/Video/H264/Common/QelH264Status.h"

// One macroblock of a skipped slice: base mode, no levels, the slice's QP
// (a same-size layer takes its reference's). 31 for an I_BL macroblock of a
// layer with level prediction; else QelDecodeMB's status.
QelH264Status QelDecodeBaseModeMB(QelH264DecSLyrData* layer, QelSlice* slice, uint32_t mbAddr,
                                  bool singleLoop);
// The slice record's range first_mb_in_slice .. + num_mbs_in_slice_minus1
// (sliceCount: the slice's number in its picture, taken under the lock):
// 0 with mbsLeft set to its size; 25 at a macroblock already decoded; the
// first non-zero status of a macroblock (mbsLeft then unchanged).
QelH264Status QelDecodeSliceSkip_(QelH264DecSLyrData* layer, QelSlice* slice, bool singleLoop,
                                  uint8_t sliceCount);
// The whole skipped slice, its coded range split at a macroblock row between
// this thread and the pool (or decoded here when the pool takes no job);
// the first non-zero status of the two halves. Refuses a range past the
// picture (InvalidSliceHeader) and a layer without a reference layer (31).
// Runs without the decoder lock; skipped slices of one decoder are
// serialised on their own lock.
QelH264Status QelDecodeSkippedSlice_(QelH264Decoder* decoder, QelH264DecSLyrData* layer,
                                     QelSlice* slice, bool singleLoop, uint8_t sliceCount,
                                     uint32_t* mbCount);
// Whether the second half goes to the pool (tests may keep it inline).
bool QelH264DecoderSkipJobsQueued_();
