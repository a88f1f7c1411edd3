#pragma once
// Fixed-point helpers on Q15 values: base-2 logarithm and antilogarithm (by
// table and by Mitchell's linear approximation), a saturating absolute
// value, a Q31 x Q15 multiply and the normalisation count.
#include <cstdint>

// -32768 gives 32767.
int16_t QelAudioAbs_s(int16_t x);
// Q31 x Q15 in Q15.
int16_t QelAudioFixMul32x16(int32_t a, int16_t b);
// Left shifts that normalise x; 15 for 0.
int16_t QelAudioEtsiNorm_s(int16_t x);
// log2(x / 32768) in Q15 for 1 <= x <= 32767.
int32_t QelAudioTableLookupLog2(int32_t x);
int32_t QelAudioMitchellLog2(int32_t x);
// About 32768 x 2^(a / 32768) for a <= 0 (Q15).
int32_t QelAudioTableLookupAntilog2(int32_t a);
int32_t QelAudioMitchellAntilog2(int32_t a);
// floor(sqrt(value)) of a 128-bit value, exactly (Newton from above).
uint64_t QelAudioSqrt128(unsigned __int128 value);
// Fill caller tables of 257 entries by the formulas of the constant tables.
void QelAudioInitLog2Table(uint16_t* table);
void QelAudioInitAntilog2Table(int16_t* table);
