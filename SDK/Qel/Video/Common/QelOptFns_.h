#pragma once
// Pixel kernels: plane copy, rotation, mirroring and flipping, chroma
// de-interleaving, and the packed (4:2:2) and semi-planar YUV conversions to
// and from I420.
//
// Every kernel has a plain form (_C_) that defines its result. Faster forms
// (_SSE2_, _SSSE3_, ...) give the same bytes for every size, height sign,
// alignment and pitch. A kernel with a pointer has an _AUTO_ entry that calls
// through the pointer; each pointer starts at the plain form and the family's
// init function installs the fastest form the processor has, in rising
// order of instruction set. The pointers are relaxed atomics: free to read,
// and a kernel running during initialisation still sees a valid form.
//
// Caller memory is the address of the first pixel and a pitch in bytes.
// Source pitches are signed (a negative pitch walks upwards), destination
// pitches unsigned. A negative height means the source rows are stored
// bottom-up; the kernel reads them from the last row so pictures come out
// top-down. Kernels keep no state and may run on any number of threads.
#include <atomic>
#include <cstdint>

// Constant tables: entry 320 + x of the clip table holds x clamped to 0..255
// for x in -320..575; the dither table holds 16384 noise values (normal,
// standard deviation 4, limited to -16..15) followed by a repeat of its first
// 16 so that 16 values can be read from any index below 16384.
extern const uint8_t QelTblByteClip[896];
extern const int16_t QelTblDitherStd4[16400];

// ---------------------------------------------------------------- plane kernels
// Copies width bytes of height rows.
typedef void (*QelPlanarCopyFn)(const uint8_t* src, int32_t srcPitch, uint8_t* dst,
                                uint32_t dstPitch, uint32_t width, uint32_t height);
// 4:2:2 chroma to 4:2:0: output row i = rounded-up mean of source rows 2i, 2i+1.
typedef QelPlanarCopyFn QelPlanarUV422To420Fn;
// Each row reversed.
typedef QelPlanarCopyFn QelPlanarMirrorFn;
// Interleaved chroma U, V, U, V ... split into two planes (pairs per row).
typedef void (*QelPlanarUVDeinterlaceFn)(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                         uint32_t uPitch, uint8_t* v, uint32_t vPitch,
                                         uint32_t pairs, uint32_t height);
typedef QelPlanarUVDeinterlaceFn QelPlanarUVDeinterlaceMirrorFn;
// Clockwise quarter turns (0, 90, 180, 270); 90 and 270 turn W x H into H x W.
typedef void (*QelPlanarRotationFn)(const uint8_t* src, int32_t srcPitch, uint8_t* dst,
                                    uint32_t dstPitch, uint32_t width, uint32_t height,
                                    uint32_t angle);
typedef void (*QelPlanarUVDeinterlaceRotationFn)(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                                 uint32_t uPitch, uint8_t* v, uint32_t vPitch,
                                                 uint32_t pairs, uint32_t height, uint32_t angle);
// In place: luma rows r and H-1-r swap, chroma rows i and H/2-1-i swap.
typedef void (*QelI420FlipVerticalFn)(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch,
                                      uint8_t* v, uint32_t vPitch, uint32_t width, uint32_t height);

void QelPlanarCopy_C_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                      uint32_t width, uint32_t height);
void QelPlanarCopy_SSE2_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                         uint32_t width, uint32_t height);
void QelPlanarCopy_AVX2_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                         uint32_t width, uint32_t height);
void QelPlanarCopy_AUTO_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                         uint32_t width, uint32_t height);
extern std::atomic<QelPlanarCopyFn> planarCopyFn;

void QelPlanarUV422To420_C_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                            uint32_t width, uint32_t height);
void QelPlanarUV422To420_SSE2_(const uint8_t* src, int32_t srcPitch, uint8_t* dst,
                               uint32_t dstPitch, uint32_t width, uint32_t height);
void QelPlanarUV422To420_AVX2_(const uint8_t* src, int32_t srcPitch, uint8_t* dst,
                               uint32_t dstPitch, uint32_t width, uint32_t height);
void QelPlanarUV422To420_AUTO_(const uint8_t* src, int32_t srcPitch, uint8_t* dst,
                               uint32_t dstPitch, uint32_t width, uint32_t height);
extern std::atomic<QelPlanarUV422To420Fn> planarUV422To420Fn;

void QelPlanarUVDeinterlace_C_(const uint8_t* src, int32_t srcPitch, uint8_t* u, uint32_t uPitch,
                               uint8_t* v, uint32_t vPitch, uint32_t pairs, uint32_t height);
void QelPlanarUVDeinterlace_SSE2_(const uint8_t* src, int32_t srcPitch, uint8_t* u, uint32_t uPitch,
                                  uint8_t* v, uint32_t vPitch, uint32_t pairs, uint32_t height);
void QelPlanarUVDeinterlace_SSSE3_(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                   uint32_t uPitch, uint8_t* v, uint32_t vPitch, uint32_t pairs,
                                   uint32_t height);
void QelPlanarUVDeinterlace_AVX2_(const uint8_t* src, int32_t srcPitch, uint8_t* u, uint32_t uPitch,
                                  uint8_t* v, uint32_t vPitch, uint32_t pairs, uint32_t height);
void QelPlanarUVDeinterlace_AUTO_(const uint8_t* src, int32_t srcPitch, uint8_t* u, uint32_t uPitch,
                                  uint8_t* v, uint32_t vPitch, uint32_t pairs, uint32_t height);
extern std::atomic<QelPlanarUVDeinterlaceFn> planarUVDeinterlaceFn;

void QelPlanarMirror_C_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                        uint32_t width, uint32_t height);
void QelPlanarMirror_SSE2_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                           uint32_t width, uint32_t height);
void QelPlanarMirror_SSSE3_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                            uint32_t width, uint32_t height);
void QelPlanarMirror_AVX2_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                           uint32_t width, uint32_t height);
void QelPlanarMirror_AUTO_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                           uint32_t width, uint32_t height);
extern std::atomic<QelPlanarMirrorFn> planarMirrorFn;

void QelPlanarUVDeinterlaceMirror_C_(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                     uint32_t uPitch, uint8_t* v, uint32_t vPitch, uint32_t pairs,
                                     uint32_t height);
void QelPlanarUVDeinterlaceMirror_SSE2_(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                        uint32_t uPitch, uint8_t* v, uint32_t vPitch,
                                        uint32_t pairs, uint32_t height);
void QelPlanarUVDeinterlaceMirror_SSSE3_(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                         uint32_t uPitch, uint8_t* v, uint32_t vPitch,
                                         uint32_t pairs, uint32_t height);
void QelPlanarUVDeinterlaceMirror_AUTO_(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                        uint32_t uPitch, uint8_t* v, uint32_t vPitch,
                                        uint32_t pairs, uint32_t height);
extern std::atomic<QelPlanarUVDeinterlaceMirrorFn> planarUVDeinterlaceMirrorFn;

void QelPlanarRotation_C_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                          uint32_t width, uint32_t height, uint32_t angle);
void QelPlanarRotation_SSE2_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                             uint32_t width, uint32_t height, uint32_t angle);
void QelPlanarRotation_AVX2_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                             uint32_t width, uint32_t height, uint32_t angle);
void QelPlanarRotation_AUTO_(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                             uint32_t width, uint32_t height, uint32_t angle);
extern std::atomic<QelPlanarRotationFn> planarRotationFn;

void QelPlanarUVDeinterlaceRotation_C_(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                       uint32_t uPitch, uint8_t* v, uint32_t vPitch, uint32_t pairs,
                                       uint32_t height, uint32_t angle);
void QelPlanarUVDeinterlaceRotation_SSE2_(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                          uint32_t uPitch, uint8_t* v, uint32_t vPitch,
                                          uint32_t pairs, uint32_t height, uint32_t angle);
void QelPlanarUVDeinterlaceRotation_AUTO_(const uint8_t* src, int32_t srcPitch, uint8_t* u,
                                          uint32_t uPitch, uint8_t* v, uint32_t vPitch,
                                          uint32_t pairs, uint32_t height, uint32_t angle);
extern std::atomic<QelPlanarUVDeinterlaceRotationFn> planarUVDeinterlaceRotationFn;

void QelI420FlipVertical_C_(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                            uint32_t vPitch, uint32_t width, uint32_t height);
void QelI420FlipVertical_SSE2_(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                               uint32_t vPitch, uint32_t width, uint32_t height);
void QelI420FlipVertical_AUTO_(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                               uint32_t vPitch, uint32_t width, uint32_t height);
extern std::atomic<QelI420FlipVerticalFn> i420FlipVerticalFn;

// I420 mirrored: |height| luma rows; chroma rows = |height >> 1| with the
// sign kept by the shift, so a bottom-up odd height covers one more.
void QelI420Mirror(const uint8_t* srcY, int32_t srcYPitch, const uint8_t* srcU, int32_t srcUPitch,
                   const uint8_t* srcV, int32_t srcVPitch, uint8_t* dstY, uint32_t dstYPitch,
                   uint8_t* dstU, uint32_t dstUPitch, uint8_t* dstV, uint32_t dstVPitch,
                   uint32_t width, int32_t height);
// I420 rotated: luma W x H, chroma (W/2) x (H/2).
void QelI420Rotation(const uint8_t* srcY, int32_t srcYPitch, const uint8_t* srcU, int32_t srcUPitch,
                     const uint8_t* srcV, int32_t srcVPitch, uint8_t* dstY, uint32_t dstYPitch,
                     uint8_t* dstU, uint32_t dstUPitch, uint8_t* dstV, uint32_t dstVPitch,
                     uint32_t width, uint32_t height, uint32_t angle);
// Semi-planar 4:2:0 rotated into I420 (NV21: V before U in each pair).
void QelNV12ToI420WithRotation_(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch,
                                uint8_t* v, uint32_t vPitch, const uint8_t* srcY,
                                const uint8_t* srcUV, int32_t srcPitch, uint32_t width,
                                int32_t height, uint32_t angle);
void QelNV21ToI420WithRotation_(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch,
                                uint8_t* v, uint32_t vPitch, const uint8_t* srcY,
                                const uint8_t* srcUV, int32_t srcPitch, uint32_t width,
                                int32_t height, uint32_t angle);

// ---------------------------------------------------------------- packed and semi-planar YUV
// Packed 4:2:2 rows to I420. W >> 1 pixel pairs per row (an odd width's last
// luma column is not written); chroma is the rounded-up mean of a row pair.
// An odd height writes its last row to luma rows H-1 and H (the storage row
// below the picture) and that row's chroma alone to chroma row H >> 1.
typedef void (*QelPackedToI420Fn)(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch,
                                  uint8_t* v, uint32_t vPitch, const uint8_t* src, int32_t srcPitch,
                                  uint32_t width, int32_t height);
typedef QelPackedToI420Fn QelYUY2ToI420Fn;
typedef QelPackedToI420Fn QelUYVYToI420Fn;
typedef QelPackedToI420Fn QelYuv2ToI420Fn;
// M420: one group (two luma lines, one interleaved chroma line) per row pair,
// groups groupPitch apart. Bottom-up groups are read from the last group
// backwards with the two luma lines of each group swapped.
typedef QelPackedToI420Fn QelM420ToI420Fn;
// Packed 4:2:2 to I420 rotated in the same pass (even widths). With an odd
// height every source row is visible and the one extra row the chroma pairs
// need goes to the storage row or column beyond the picture.
typedef void (*QelPackedToI420WithRotationFn)(uint8_t* y, uint32_t yPitch, uint8_t* u,
                                              uint32_t uPitch, uint8_t* v, uint32_t vPitch,
                                              const uint8_t* src, int32_t srcPitch, uint32_t width,
                                              int32_t height, uint32_t angle);
typedef QelPackedToI420WithRotationFn QelYUY2ToI420WithRotationFn;
typedef QelPackedToI420WithRotationFn QelUYVYToI420WithRotationFn;
// I420 to packed 4:2:2 (height >> 1 row pairs, each chroma sample on both
// rows). Dither level 0..3 adds noise from QelTblDitherStd4 at three random
// start offsets drawn per call; levels outside are clamped into 0..3.
typedef void (*QelI420ToPackedFn)(const uint8_t* y, uint32_t yPitch, const uint8_t* u,
                                  uint32_t uPitch, const uint8_t* v, uint32_t vPitch, uint8_t* dst,
                                  uint32_t dstPitch, uint32_t width, uint32_t height,
                                  int32_t ditherLevel);
typedef QelI420ToPackedFn QelI420ToYUY2Fn;
typedef QelI420ToPackedFn QelI420ToUYVYFn;

#define QEL_PACKED_TO_I420_FORM(name)                                                              \
    void name(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,                \
              uint32_t vPitch, const uint8_t* src, int32_t srcPitch, uint32_t width,               \
              int32_t height)
#define QEL_PACKED_ROTATION_FORM(name)                                                             \
    void name(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,                \
              uint32_t vPitch, const uint8_t* src, int32_t srcPitch, uint32_t width,               \
              int32_t height, uint32_t angle)
#define QEL_I420_TO_PACKED_FORM(name)                                                              \
    void name(const uint8_t* y, uint32_t yPitch, const uint8_t* u, uint32_t uPitch,                \
              const uint8_t* v, uint32_t vPitch, uint8_t* dst, uint32_t dstPitch, uint32_t width,  \
              uint32_t height, int32_t ditherLevel)

QEL_PACKED_TO_I420_FORM(QelYUY2ToI420_C_);
QEL_PACKED_TO_I420_FORM(QelYUY2ToI420_SSE2_);
QEL_PACKED_TO_I420_FORM(QelYUY2ToI420_SSSE3_);
QEL_PACKED_TO_I420_FORM(QelYUY2ToI420_AVX2_);
QEL_PACKED_TO_I420_FORM(QelYUY2ToI420_AUTO_);
extern std::atomic<QelYUY2ToI420Fn> yuy2ToI420Fn;

QEL_PACKED_TO_I420_FORM(QelUYVYToI420_C_);
QEL_PACKED_TO_I420_FORM(QelUYVYToI420_SSE2_);
QEL_PACKED_TO_I420_FORM(QelUYVYToI420_SSSE3_);
QEL_PACKED_TO_I420_FORM(QelUYVYToI420_AVX2_);
QEL_PACKED_TO_I420_FORM(QelUYVYToI420_AUTO_);
extern std::atomic<QelUYVYToI420Fn> uyvyToI420Fn;

// yuv2: full-range luma to 16..235, signed chroma to 15..240.
QEL_PACKED_TO_I420_FORM(QelYuv2ToI420_C_);
QEL_PACKED_TO_I420_FORM(QelYuv2ToI420_SSE2_);
QEL_PACKED_TO_I420_FORM(QelYuv2ToI420_AUTO_);
extern std::atomic<QelYuv2ToI420Fn> yuv2ToI420Fn;

QEL_PACKED_TO_I420_FORM(QelM420ToI420_C_);
QEL_PACKED_TO_I420_FORM(QelM420ToI420_SSE2_);
QEL_PACKED_TO_I420_FORM(QelM420ToI420_SSSE3_);
QEL_PACKED_TO_I420_FORM(QelM420ToI420_AUTO_);
extern std::atomic<QelM420ToI420Fn> m420ToI420Fn;

QEL_I420_TO_PACKED_FORM(QelI420ToYUY2_C_);
QEL_I420_TO_PACKED_FORM(QelI420ToYUY2_SSE2_);
QEL_I420_TO_PACKED_FORM(QelI420ToYUY2_AVX2_);
QEL_I420_TO_PACKED_FORM(QelI420ToYUY2_AUTO_);
extern std::atomic<QelI420ToYUY2Fn> i420ToYuy2Fn;

QEL_I420_TO_PACKED_FORM(QelI420ToUYVY_C_);
QEL_I420_TO_PACKED_FORM(QelI420ToUYVY_SSE2_);
QEL_I420_TO_PACKED_FORM(QelI420ToUYVY_AVX2_);
QEL_I420_TO_PACKED_FORM(QelI420ToUYVY_AUTO_);
extern std::atomic<QelI420ToUYVYFn> i420ToUyvyFn;

// I420 to yuv2 (signed chroma); no pointer.
void QelI420toYuv2_C_(const uint8_t* y, uint32_t yPitch, const uint8_t* u, uint32_t uPitch,
                      const uint8_t* v, uint32_t vPitch, uint8_t* dst, uint32_t dstPitch,
                      uint32_t width, uint32_t height);

QEL_PACKED_ROTATION_FORM(QelYUY2ToI420WithRotation_C_);
QEL_PACKED_ROTATION_FORM(QelYUY2ToI420WithRotation_SSE2_);
QEL_PACKED_ROTATION_FORM(QelYUY2ToI420WithRotation_AVX2_);
QEL_PACKED_ROTATION_FORM(QelYUY2ToI420WithRotation_AUTO_);
extern std::atomic<QelYUY2ToI420WithRotationFn> yuy2ToI420WithRotationFn;

QEL_PACKED_ROTATION_FORM(QelUYVYToI420WithRotation_C_);
QEL_PACKED_ROTATION_FORM(QelUYVYToI420WithRotation_SSE2_);
QEL_PACKED_ROTATION_FORM(QelUYVYToI420WithRotation_AVX2_);
QEL_PACKED_ROTATION_FORM(QelUYVYToI420WithRotation_AUTO_);
extern std::atomic<QelUYVYToI420WithRotationFn> uyvyToI420WithRotationFn;

// Semi-planar 4:2:0 (one luma plane, one interleaved chroma plane of the same
// pitch) to I420; NV21 stores V before U. The mirrored forms reverse rows.
typedef void (*QelSemiPlanarToI420Fn)(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch,
                                      uint8_t* v, uint32_t vPitch, const uint8_t* srcY,
                                      const uint8_t* srcUV, int32_t srcPitch, uint32_t width,
                                      int32_t height);
#define QEL_SEMI_PLANAR_FORM(name)                                                                 \
    void name(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,                \
              uint32_t vPitch, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcPitch,        \
              uint32_t width, int32_t height)
QEL_SEMI_PLANAR_FORM(QelNV12ToI420_);
QEL_SEMI_PLANAR_FORM(QelNV21ToI420_);
QEL_SEMI_PLANAR_FORM(QelNV12ToI420WithMirror_);
QEL_SEMI_PLANAR_FORM(QelNV21ToI420WithMirror_);

// Planar 4:2:2 to I420 (an odd height repeats the last luma row into the
// storage row and takes the last chroma row alone).
void QelI422ToI420(const uint8_t* srcY, int32_t srcYPitch, const uint8_t* srcU, int32_t srcUPitch,
                   const uint8_t* srcV, int32_t srcVPitch, uint8_t* dstY, uint32_t dstYPitch,
                   uint8_t* dstU, uint32_t dstUPitch, uint8_t* dstV, uint32_t dstVPitch,
                   uint32_t width, int32_t height);

// ---------------------------------------------------------------- RGB and YUV 4:2:0
// RGB to I420 (studio range, BT.601 unless named otherwise). The argument list
// is that of the packed converters: a W x H source (H < 0: rows stored
// bottom-up) writes luma W' x H' (W, H rounded up to even; an odd width
// repeats the last column into luma column W, an odd height the last row into
// luma row H) and chroma ceil(W/2) x ceil(H/2). The 32-bit layouts (named by
// their bytes in memory order; alpha is never read) take chroma from the
// rounded mean of each 2 x 2 block; the 24-bit layouts ("24BG": B, G, R;
// "raw ": R, G, B) from the rounded mean of the four converted values.
typedef QelPackedToI420Fn QelRGBAToI420Fn;
typedef QelPackedToI420Fn QelBGRAToI420Fn;
typedef QelPackedToI420Fn QelBGRAToI420UsingBT709Fn;
typedef QelPackedToI420Fn QelARGBToI420Fn;
typedef QelPackedToI420Fn QelABGRToI420Fn;
typedef QelPackedToI420Fn QelRawToI420Fn;
typedef QelPackedToI420Fn Qel24BGToI420Fn;

QEL_PACKED_TO_I420_FORM(QelRGBAToI420_C_);
QEL_PACKED_TO_I420_FORM(QelRGBAToI420_SSE2_);
QEL_PACKED_TO_I420_FORM(QelRGBAToI420_AVX2_);
QEL_PACKED_TO_I420_FORM(QelRGBAToI420_AUTO_);
extern std::atomic<QelRGBAToI420Fn> rgbaToI420Fn;

QEL_PACKED_TO_I420_FORM(QelBGRAToI420_C_);
QEL_PACKED_TO_I420_FORM(QelBGRAToI420_SSE2_);
QEL_PACKED_TO_I420_FORM(QelBGRAToI420_AVX2_);
QEL_PACKED_TO_I420_FORM(QelBGRAToI420_AUTO_);
extern std::atomic<QelBGRAToI420Fn> bgraToI420Fn;

QEL_PACKED_TO_I420_FORM(QelBGRAToI420UsingBT709_C_);
QEL_PACKED_TO_I420_FORM(QelBGRAToI420UsingBT709_SSE2_);
QEL_PACKED_TO_I420_FORM(QelBGRAToI420UsingBT709_AVX2_);
QEL_PACKED_TO_I420_FORM(QelBGRAToI420UsingBT709_AUTO_);
extern std::atomic<QelBGRAToI420UsingBT709Fn> bgraToI420UsingBT709Fn;

QEL_PACKED_TO_I420_FORM(QelARGBToI420_C_);
QEL_PACKED_TO_I420_FORM(QelARGBToI420_SSE2_);
QEL_PACKED_TO_I420_FORM(QelARGBToI420_AVX2_);
QEL_PACKED_TO_I420_FORM(QelARGBToI420_AUTO_);
extern std::atomic<QelARGBToI420Fn> argbToI420Fn;

QEL_PACKED_TO_I420_FORM(QelABGRToI420_C_);
QEL_PACKED_TO_I420_FORM(QelABGRToI420_SSE2_);
QEL_PACKED_TO_I420_FORM(QelABGRToI420_AVX2_);
QEL_PACKED_TO_I420_FORM(QelABGRToI420_AUTO_);
extern std::atomic<QelABGRToI420Fn> abgrToI420Fn;

QEL_PACKED_TO_I420_FORM(QelRawToI420_C_);
QEL_PACKED_TO_I420_FORM(QelRawToI420_SSE2_);
QEL_PACKED_TO_I420_FORM(QelRawToI420_AVX2_);
QEL_PACKED_TO_I420_FORM(QelRawToI420_AUTO_);
extern std::atomic<QelRawToI420Fn> rawToI420Fn;

QEL_PACKED_TO_I420_FORM(Qel24BGToI420_C_);
QEL_PACKED_TO_I420_FORM(Qel24BGToI420_SSE2_);
QEL_PACKED_TO_I420_FORM(Qel24BGToI420_AVX2_);
QEL_PACKED_TO_I420_FORM(Qel24BGToI420_AUTO_);
extern std::atomic<Qel24BGToI420Fn> bg24ToI420Fn;

// A caller's RGB to YUV matrix: each weight is the coefficient x 256.
// Y = ((yR R + yG G + yB B) >> 8) + 16, U and V likewise + 128, stored
// modulo 256: the weights must keep every result within 0..255.
struct QelRgbToYuvMatrix
{
    int32_t yR, yG, yB;
    int32_t uR, uG, uB;
    int32_t vR, vG, vB;
};
void QelBGRAToI420General_C_(uint8_t* y, uint32_t yPitch, uint8_t* u, uint32_t uPitch, uint8_t* v,
                             uint32_t vPitch, const uint8_t* src, int32_t srcPitch, uint32_t width,
                             int32_t height, const QelRgbToYuvMatrix* matrix);

// Bayer mosaic ("BYR1", one byte per sample, B G on even rows and G R on odd
// rows, srcPitch bytes from row to row), demosaiced bilinearly into a
// temporary BGRA picture and converted as BGRA. Without memory for the
// temporary picture nothing is written and a warning is logged.
QEL_PACKED_TO_I420_FORM(QelByr1ToI420);

// I420 to 32-bit RGB (alpha 255), top-down only: floor(W/2)*2 x floor(H/2)*2
// pixels are written, nothing for a width or height below 2. Dither level
// 0..3 (clamped) moves every sample by noise from QelTblDitherStd4 first.
typedef QelI420ToPackedFn QelI420ToRGBAFn;
typedef QelI420ToPackedFn QelI420ToBGRAFn;
typedef QelI420ToPackedFn QelI420ToBGRAUsingBT709Fn;
typedef QelI420ToPackedFn QelI420ToARGBFn;
typedef QelI420ToPackedFn QelI420ToABGRFn;

QEL_I420_TO_PACKED_FORM(QelI420ToRGBA_C_);
QEL_I420_TO_PACKED_FORM(QelI420ToRGBA_SSE2_);
QEL_I420_TO_PACKED_FORM(QelI420ToRGBA_AVX2_);
QEL_I420_TO_PACKED_FORM(QelI420ToRGBA_AUTO_);
extern std::atomic<QelI420ToRGBAFn> i420ToRgbaFn;

QEL_I420_TO_PACKED_FORM(QelI420ToBGRA_C_);
QEL_I420_TO_PACKED_FORM(QelI420ToBGRA_SSE2_);
QEL_I420_TO_PACKED_FORM(QelI420ToBGRA_AVX2_);
QEL_I420_TO_PACKED_FORM(QelI420ToBGRA_AUTO_);
extern std::atomic<QelI420ToBGRAFn> i420ToBgraFn;

QEL_I420_TO_PACKED_FORM(QelI420ToBGRAUsingBT709_C_);
QEL_I420_TO_PACKED_FORM(QelI420ToBGRAUsingBT709_SSE2_);
QEL_I420_TO_PACKED_FORM(QelI420ToBGRAUsingBT709_AVX2_);
QEL_I420_TO_PACKED_FORM(QelI420ToBGRAUsingBT709_AUTO_);
extern std::atomic<QelI420ToBGRAUsingBT709Fn> i420ToBgraUsingBT709Fn;

QEL_I420_TO_PACKED_FORM(QelI420ToARGB_C_);
QEL_I420_TO_PACKED_FORM(QelI420ToARGB_SSE2_);
QEL_I420_TO_PACKED_FORM(QelI420ToARGB_AVX2_);
QEL_I420_TO_PACKED_FORM(QelI420ToARGB_AUTO_);
extern std::atomic<QelI420ToARGBFn> i420ToArgbFn;

QEL_I420_TO_PACKED_FORM(QelI420ToABGR_C_);
QEL_I420_TO_PACKED_FORM(QelI420ToABGR_SSE2_);
QEL_I420_TO_PACKED_FORM(QelI420ToABGR_AVX2_);
QEL_I420_TO_PACKED_FORM(QelI420ToABGR_AUTO_);
extern std::atomic<QelI420ToABGRFn> i420ToAbgrFn;

// A caller's YUV to RGB matrix (coefficients x 256), rows R, G, B, each with
// the weights of Y, U and V. Every channel takes its luma term from rY; the
// other rows' Y weights only enter the -16 offset, so all three should be
// equal.
struct QelYuvToRgbMatrix
{
    int32_t rY, rU, rV;
    int32_t gY, gU, gV;
    int32_t bY, bU, bV;
};
// The faster forms take matrices whose weights fit 16 bits with rY >= 0 (any
// other matrix goes to the plain form), so image code reaches them through
// the pointer as it does the other kernels.
typedef void (*QelI420ToBGRAGeneralFn)(const uint8_t* y, uint32_t yPitch, const uint8_t* u,
                                       uint32_t uPitch, const uint8_t* v, uint32_t vPitch,
                                       uint8_t* dst, uint32_t dstPitch, uint32_t width,
                                       uint32_t height, const QelYuvToRgbMatrix* matrix,
                                       int32_t ditherLevel);
#define QEL_I420_TO_BGRA_GENERAL_FORM(name)                                                        \
    void name(const uint8_t* y, uint32_t yPitch, const uint8_t* u, uint32_t uPitch,                \
              const uint8_t* v, uint32_t vPitch, uint8_t* dst, uint32_t dstPitch, uint32_t width,  \
              uint32_t height, const QelYuvToRgbMatrix* matrix, int32_t ditherLevel)
QEL_I420_TO_BGRA_GENERAL_FORM(QelI420ToBGRAGeneral_C_);
QEL_I420_TO_BGRA_GENERAL_FORM(QelI420ToBGRAGeneral_SSE2_);
QEL_I420_TO_BGRA_GENERAL_FORM(QelI420ToBGRAGeneral_AVX2_);
QEL_I420_TO_BGRA_GENERAL_FORM(QelI420ToBGRAGeneral_AUTO_);
extern std::atomic<QelI420ToBGRAGeneralFn> i420ToBgraGeneralFn;

// ---------------------------------------------------------------- selection
// Install the fastest forms of each family for this processor (by
// QelProcessorHas*, in rising order); run once per process by the module's
// initialisation, harmless to repeat.
void QelPlanarKernelsInit_();
void QelPackedYuvKernelsInit_();
void QelRgbKernelsInit_();
