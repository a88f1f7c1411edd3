#pragma once
// The image stage of a frame: what every worker thread does to the caller's
// picture before any layer is coded (temporal filter and background
// detection, background classification, spatial filter and background
// hold, the lower layers' inputs, half-sample planes, the lower layers'
// background and the base layer's hierarchical search), band by band,
// with barriers between the phases.
#include <cstdint>

#include "QelH264Encoder.h"

// The worker of one thread (a QelH264EncThreadData*). Every thread of the
// encoder runs it once per frame; the last one reports done.
void RunImageProcessThread(void* threadData);

// Clears the per-thread results and the barrier counters, then runs the
// stage on every thread and returns when all have finished. The caller
// has set each thread's `input`, `prevBuf` and `outBuf`.
void QelH264EncRunImageStage_(QelH264Encoder* encoder);

// The configured picture's blocks that reach past its width or height, in
// the encoder's `edgeImage`: the picture itself, then the columns up to the
// macroblock grid (128 when eight or more, else the row's last sample) and
// the rows below it (128 when eight or more, else the row above). The
// stage reads those blocks from there, never past the caller's picture.
void QelH264EncPadInputEdges_(QelH264Encoder* encoder, const QelYuv420Image* image);

// Whether layer k's references need half-sample planes: it or a layer
// below searches below whole samples (the layers above inherit doubled
// vectors).
bool QelH264EncNeedsHalfPel_(const QelH264Encoder* encoder, uint32_t k);

// Whether layer k's reference goes without half-sample planes this frame: a
// dyadic top layer degraded to fewer temporal layers does not refine against
// its position-2 references when the layer below does not search in quarter
// samples either. Such a reference is not marked ready, and a layer that
// refers to it is not coded.
bool QelH264EncSkipsHalfPel_(const QelH264Encoder* encoder, uint32_t k, const QelImage* ref);

// How much background surrounds macroblock mb: 2 for a first or last row,
// 2 for a first or last column, plus bit 0 of every existing neighbour's
// record (the eight around it).
uint32_t detectSurroundingBkgFlag_(uint32_t mb, const QelH264EncMbBkgData* bkgRecords,
                                   uint32_t mbWidth, bool hasTop, bool hasBottom, bool hasLeft,
                                   bool hasRight);
