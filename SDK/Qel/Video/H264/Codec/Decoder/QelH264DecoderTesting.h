#pragma once
// Test hooks of the decoder.
#include "QelH264Decoder.h"

// Marks slice record `index` (made when missing) busy or idle, as a Decode
// call in progress would; false when the index is beyond maxThreads or the
// record cannot be made.
bool QelH264DecoderHoldSliceForTesting(QelH264Decoder* decoder, uint32_t index, bool busy);
// Lowers (or, with 0, restores) the largest picture a new SPS may bring, so
// that fuzzing explores the syntax rather than allocation.
void QelH264DecoderSetMaxMbsForTesting(uint32_t maxMbs);
// Decodes both halves of skipped slices on the calling thread (false) or
// queues the second half on the decoder's pool (true, the default).
void QelH264DecoderSetSkipJobsQueuedForTesting(bool queued);
