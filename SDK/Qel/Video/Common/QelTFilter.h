#pragma once
// Temporal filter and background detection of the encoder's pre-processing:
// each macroblock (luma 16 x 16, chroma 8 x 8) is compared with the same
// block of the previous picture; the kernels report whether each plane is
// unchanged (background), how flat the luma is and how much its level
// changed, and optionally pull nearly unchanged pixels toward the previous
// picture. QelTFilter holds the on flag and the thresholds.
//
// Kernel forms and pointers follow QelOptFns_.h; QelTFilterKernelsInit_
// selects them. The vector block kernels compare differences clamped to 127
// with the byte thresholds as signed bytes, which matches the plain forms for
// thresholds 0..126 only; a call with a larger threshold goes to the plain
// form, so the result never depends on the processor.
#include <atomic>
#include <cstddef>
#include <cstdint>

struct QelTFilter
{
    uint8_t on;              // temporal noise filter on
    uint8_t bkgRequirementY; // most changed pixels a background luma block may have
    uint8_t bkgRequirementU;
    uint8_t bkgRequirementV;
    uint16_t blkThreshY; // luma level change above which the block counts as changed
    uint16_t blkThreshC; // the same for an 8 x 8 chroma block
    uint8_t threshBkgY;  // filter thresholds while the level is stable
    uint8_t threshBkgC;
    uint8_t threshNonBkgY; // filter thresholds once the level changed
    uint8_t threshNonBkgC;
    uint32_t bkgDetectionThresh; // largest luma SAD of a background block
    uint32_t strongFilterThresh; // the encoder's own strong filter (not read here)
    uint32_t textureThresh;      // texture below which result bit 4 is set
    uint8_t changeThreshBkg;     // change thresholds, level stable / changed
    uint8_t changeThreshNonBkg;
    uint16_t bkgDetectionLumaBlkThresh; // the encoder's neighbour rule (not read here)
};

QelTFilter* QelTFilterConstruct(QelTFilter* tf);
QelTFilter* QelTFilterConstructCopy(QelTFilter* dst, const QelTFilter* src);
QelTFilter* QelTFilterAssign(QelTFilter* dst, const QelTFilter* src);
void QelTFilterDestruct(QelTFilter* tf);
uint8_t QelTFilterIsOn(const QelTFilter* tf);
int32_t QelTFilterSetOn(QelTFilter* tf, uint8_t on);
int32_t QelTFilterSetBlkThresh(QelTFilter* tf, uint16_t y, uint16_t c);
void QelTFilterGetThreshBkg(const QelTFilter* tf, uint8_t* y, uint8_t* c);
int32_t QelTFilterSetThreshBkg(QelTFilter* tf, uint8_t y, uint8_t c);
void QelTFilterGetThreshNonBkg(const QelTFilter* tf, uint8_t* y, uint8_t* c);
int32_t QelTFilterSetThreshNonBkg(QelTFilter* tf, uint8_t y, uint8_t c);
int32_t QelTFilterSetBkgRequirement(QelTFilter* tf, uint32_t sad, uint8_t y, uint8_t u, uint8_t v);
// Every field back to its default except on and bkgDetectionLumaBlkThresh.
void QelTFilterResetThresh(QelTFilter* tf);

// Result byte of the block kernels.
enum
{
    QEL_TFILTER_BKG_Y = 1 << 0,
    QEL_TFILTER_BKG_U = 1 << 1,
    QEL_TFILTER_BKG_V = 1 << 2,
    QEL_TFILTER_FLAT = 1 << 4,
};

// Dynamic-range adjustment of a 16 x 16 block: with slope s (in 1/128) not
// 0, v = offset + (pixel x s) >> 7, then min(v, maximum), then max(v,
// minimum); with slope 0 the block is copied.
typedef void (*QelAdjustDynamicRange16x16Fn)(const uint8_t* src, size_t srcPitch, uint8_t* dst,
                                             size_t dstPitch, uint8_t minimum, uint8_t maximum,
                                             uint8_t offset, uint8_t slope);
#define QEL_ADJUST_DYNAMIC_RANGE_FORM(name)                                                        \
    void name(const uint8_t* src, size_t srcPitch, uint8_t* dst, size_t dstPitch, uint8_t minimum, \
              uint8_t maximum, uint8_t offset, uint8_t slope)
QEL_ADJUST_DYNAMIC_RANGE_FORM(QelAdjustDynamicRange16x16_C_);
QEL_ADJUST_DYNAMIC_RANGE_FORM(QelAdjustDynamicRange16x16_SSE2_);
QEL_ADJUST_DYNAMIC_RANGE_FORM(QelAdjustDynamicRange16x16_AUTO_);
extern std::atomic<QelAdjustDynamicRange16x16Fn> adjustDynamicRange16x16Fn;

// |sum of a - sum of b| over width x height.
uint32_t QelAbsDiffSum_(const uint8_t* a, size_t aPitch, const uint8_t* b, size_t bPitch,
                        uint32_t width, uint32_t height);
// The adjustment without the slope-0 shortcut (slope 0 gives the clamped
// offset everywhere) written to dst; returns |sum of dst - sum of ref|.
#define QEL_ABS_DIFF_SUM_DYNAMIC_RANGE_FORM(name)                                                  \
    uint32_t name(const uint8_t* src, size_t srcPitch, const uint8_t* ref, size_t refPitch,        \
                  uint8_t* dst, size_t dstPitch, uint8_t minimum, uint8_t maximum, uint8_t offset, \
                  uint8_t slope)
QEL_ABS_DIFF_SUM_DYNAMIC_RANGE_FORM(QelAbsDiffSumWithDynamicRange16x16_C_);
QEL_ABS_DIFF_SUM_DYNAMIC_RANGE_FORM(QelAbsDiffSumWithDynamicRange16x16_SSE2_);

// Block processing of one macroblock: returns the result byte and stores the
// luma level change through levelChange. The destination receives the
// (adjusted) current block, filtered unless detection only. scratch: 256
// bytes, written with the adjusted luma when slope is not 0.
typedef uint8_t (*QelTFilterProcessFn)(const QelTFilter* tf, const uint8_t* curY,
                                       const uint8_t* curU, const uint8_t* curV, size_t curPitchY,
                                       size_t curPitchC, const uint8_t* prevY, const uint8_t* prevU,
                                       const uint8_t* prevV, size_t prevPitchY, size_t prevPitchC,
                                       uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                       size_t dstPitchY, size_t dstPitchC, uint32_t* levelChange,
                                       uint8_t minimum, uint8_t maximum, uint8_t offset,
                                       uint8_t slope, uint8_t* scratch);
#define QEL_TFILTER_PROCESS_FORM(name)                                                             \
    uint8_t name(const QelTFilter* tf, const uint8_t* curY, const uint8_t* curU,                   \
                 const uint8_t* curV, size_t curPitchY, size_t curPitchC, const uint8_t* prevY,    \
                 const uint8_t* prevU, const uint8_t* prevV, size_t prevPitchY, size_t prevPitchC, \
                 uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, size_t dstPitchY, size_t dstPitchC,  \
                 uint32_t* levelChange, uint8_t minimum, uint8_t maximum, uint8_t offset,          \
                 uint8_t slope, uint8_t* scratch)
typedef QelTFilterProcessFn QelTFilterProcessYuv420Blk16x16BkgDetectionOnlyFn;
typedef QelTFilterProcessFn QelTFilterProcessYuv420Blk16x16Fn;
QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_C_);
QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_SSE2_);
QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_AVX2_);
QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16BkgDetectionOnly_AUTO_);
extern std::atomic<QelTFilterProcessYuv420Blk16x16BkgDetectionOnlyFn>
    tfilterProcessYuv420Blk16x16BkgDetectionOnlyFn;
QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16_C_);
QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16_SSE2_);
QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16_AVX2_);
QEL_TFILTER_PROCESS_FORM(QelTFilterProcessYuv420Blk16x16_AUTO_);
extern std::atomic<QelTFilterProcessYuv420Blk16x16Fn> tfilterProcessYuv420Blk16x16Fn;

// Strong filter: in each plane the mask selects (bit 0 luma, 1 U, 2 V), a
// pixel becomes the current one where |cur - prev| > threshold and the
// previous one otherwise. Planes not selected are not written.
typedef void (*QelTFilterProcessYuv420Blk16x16StrongFilterFn)(
    uint32_t threshold, const uint8_t* curY, const uint8_t* curU, const uint8_t* curV,
    size_t curPitchY, size_t curPitchC, const uint8_t* prevY, const uint8_t* prevU,
    const uint8_t* prevV, size_t prevPitchY, size_t prevPitchC, uint8_t* dstY, uint8_t* dstU,
    uint8_t* dstV, size_t dstPitchY, size_t dstPitchC, uint8_t mask);
#define QEL_TFILTER_STRONG_FORM(name)                                                              \
    void name(uint32_t threshold, const uint8_t* curY, const uint8_t* curU, const uint8_t* curV,   \
              size_t curPitchY, size_t curPitchC, const uint8_t* prevY, const uint8_t* prevU,      \
              const uint8_t* prevV, size_t prevPitchY, size_t prevPitchC, uint8_t* dstY,           \
              uint8_t* dstU, uint8_t* dstV, size_t dstPitchY, size_t dstPitchC, uint8_t mask)
QEL_TFILTER_STRONG_FORM(QelTFilterProcessYuv420Blk16x16StrongFilter_C_);
QEL_TFILTER_STRONG_FORM(QelTFilterProcessYuv420Blk16x16StrongFilter_SSE2_);
QEL_TFILTER_STRONG_FORM(QelTFilterProcessYuv420Blk16x16StrongFilter_AUTO_);
extern std::atomic<QelTFilterProcessYuv420Blk16x16StrongFilterFn>
    tfilterProcessYuv420Blk16x16StrongFilterFn;

void QelTFilterKernelsInit_();
