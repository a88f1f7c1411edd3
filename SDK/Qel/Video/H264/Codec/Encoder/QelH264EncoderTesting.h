#pragma once
// Test hooks of the encoder object.
#include "QelH264Encoder.h"

// Pictures the encoder does not keep filtered (non-reference pictures,
// whose bytes say "filter everything") are also reconstructed and filtered
// as their slice headers say, so that they can be compared with a decoder's
// output. The bytes stay the same. Process-wide.
void QelH264EncoderSetDeblockAllPicturesForTesting(bool on);

// The processor architecture the operating-mode derivation sees (0 restores
// QelProcessorGetArch). Process-wide.
void QelH264EncoderSetArchForTesting(int32_t arch);

// Sends the graceful-degradation advice `state` (1 downsample, 2 upsample)
// to the registered callback as an encode does, under `mutex`.
void QelH264EncoderSignalGdForTesting(QelH264Encoder* encoder, uint32_t state);

// Draws the first idr_pic_id of every encoder constructed from now on from a
// generator seeded with `seed` instead of the process's random source, so
// that equal input gives equal bytes; each construction advances the
// generator. QelH264EncoderUseRandomIdrPicId restores the random source.
// Process-wide.
void QelH264EncoderSeedIdrPicIdForTesting(uint64_t seed);
void QelH264EncoderUseRandomIdrPicId();

// Whether the residue, the 4x4 transform and quantisation of luma and
// chroma and the 4x4 luma reconstruction take their 256-bit forms (only
// where the processor has AVX2; the default there) or the 128-bit ones, so
// that both are tested on one machine. Process-wide.
void QelH264EncoderUseWideTransQuantForTesting(bool on);

// Whether the fast intra search's edge analysis takes its 256-bit form
// (only where the processor has AVX2; the default there) or the 128-bit
// one, so that both are tested on one machine. Process-wide.
void QelH264EncoderUseWideEdgeAnalysisForTesting(bool on);

// Whether the hierarchical search's window takes its one-pass 256-bit form
// (only where the processor has AVX2; the default there) or the 128-bit
// SADs stored and then walked, so that both are tested on one machine.
// Process-wide.
void QelH264EncoderUseWideWindowSearchForTesting(bool on);

// Whether the quarter-sample SADs of 16-wide blocks take their 256-bit form
// (only where the processor has AVX2; the default there) or the 128-bit
// one, so that both are tested on one machine. Process-wide.
void QelH264EncoderUseWideMcSadForTesting(bool on);
