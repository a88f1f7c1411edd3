#pragma once
// Spatial filters on one 8-bit plane or a horizontal band of it: two 3 x 3
// low-passes, a 5 x 5 low-pass of chosen strength and a sharpener. Forms and
// pointers as in QelOptFns_.h; QelSFilterKernelsInit_ selects them.
//
// A set neighbour flag says the rows above or below the band (for the 5 x 5
// filter also the columns left and right of it) exist and are read; a clear
// flag applies the band's own edge rule. Pitches are in bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>

// 3 x 3 low-pass (centre 8, neighbours 1, / 16) with its own edge kernels;
// a band below 2 rows or 2 columns is copied.
typedef void (*QelLpf3x3Fn)(const uint8_t* src, size_t srcPitch, uint32_t width, uint32_t height,
                            uint8_t* dst, size_t dstPitch, uint8_t rowAbovePresent,
                            uint8_t rowBelowPresent);
// The same interior kernel; the first and last pixel of every row, and the
// first (last) row without a row above (below), are copied.
typedef QelLpf3x3Fn QelLpf3x3WholeFrameFn;
// (s N + (256 - 24 s) centre + 128) >> 8 with N the sum of the other 24
// pixels of the 5 x 5 window; without their neighbours the two outer rows or
// columns of a side are copied. s is 0..10 (above 10 the result is clamped).
// The SSE2 form reads columns -2 .. 8 G + 1 and two rows beyond the filtered
// rows whatever the flags (G = (width + 4) / 8, plus 1 unless width mod 8 is
// 4), and uses (filtered rows + 4) x G x 16 bytes of scratch after rounding
// its address up to 16; the plain form ignores the scratch.
typedef void (*QelLpf5x5VariableStrengthFn)(const uint8_t* src, size_t srcPitch, uint32_t width,
                                            uint32_t height, uint8_t* dst, size_t dstPitch,
                                            uint8_t* scratch, uint8_t columnsLeftPresent,
                                            uint8_t columnsRightPresent, uint8_t rowsAbovePresent,
                                            uint8_t rowsBelowPresent, uint32_t strength);
// Unsharp: L = whole-frame low-pass of the band; rows 1 .. h-2 but for
// their edge pixels become clip(((8 L - the 8 neighbours of L) >> shift) +
// source). dst may be src.
typedef void (*QelSharpenFn)(const uint8_t* src, size_t srcPitch, uint32_t width, uint32_t height,
                             uint8_t* lowPass, size_t lowPassPitch, uint8_t* dst, size_t dstPitch,
                             uint32_t shift);

#define QEL_LPF3X3_FORM(name)                                                                      \
    void name(const uint8_t* src, size_t srcPitch, uint32_t width, uint32_t height, uint8_t* dst,  \
              size_t dstPitch, uint8_t rowAbovePresent, uint8_t rowBelowPresent)
#define QEL_LPF5X5_FORM(name)                                                                      \
    void name(const uint8_t* src, size_t srcPitch, uint32_t width, uint32_t height, uint8_t* dst,  \
              size_t dstPitch, uint8_t* scratch, uint8_t columnsLeftPresent,                       \
              uint8_t columnsRightPresent, uint8_t rowsAbovePresent, uint8_t rowsBelowPresent,     \
              uint32_t strength)
#define QEL_SHARPEN_FORM(name)                                                                     \
    void name(const uint8_t* src, size_t srcPitch, uint32_t width, uint32_t height,                \
              uint8_t* lowPass, size_t lowPassPitch, uint8_t* dst, size_t dstPitch,                \
              uint32_t shift)

QEL_LPF3X3_FORM(QelLpf3x3_C_);
QEL_LPF3X3_FORM(QelLpf3x3_SSE2_);
QEL_LPF3X3_FORM(QelLpf3x3_AUTO_);
extern std::atomic<QelLpf3x3Fn> lpf3x3Fn;

QEL_LPF3X3_FORM(QelLpf3x3WholeFrame_C_);
QEL_LPF3X3_FORM(QelLpf3x3WholeFrame_SSE2_);
QEL_LPF3X3_FORM(QelLpf3x3WholeFrame_AUTO_);
extern std::atomic<QelLpf3x3WholeFrameFn> lpf3x3WholeFrameFn;

QEL_LPF5X5_FORM(QelLpf5x5VariableStrength_C_);
QEL_LPF5X5_FORM(QelLpf5x5VariableStrength_SSE2_);
QEL_LPF5X5_FORM(QelLpf5x5VariableStrength_AUTO_);
extern std::atomic<QelLpf5x5VariableStrengthFn> lpf5x5VariableStrengthFn;

QEL_SHARPEN_FORM(QelSharpen_C_);
QEL_SHARPEN_FORM(QelSharpen_SSE2_);
QEL_SHARPEN_FORM(QelSharpen_AUTO_);
extern std::atomic<QelSharpenFn> sharpenFn;

void QelSFilterKernelsInit_();
