// The codec core's start-up and shut-down, its log category, the selection
// of the kernel forms by processor features, and the deblocking family's
// table entries.
#include "QelH264CodecCommon.h"

#include <cstring>

#include "QelCodecKernelsInternal.h"
#include "QelDeblockKernels.h"
#include "QelUpsample.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Video/Common/QelVideoCommon.h"

using qel_codec::Get;
using qel_codec::Install;

// Starts out invalid so that the first QelH264CodecCommonInit registers the category. Nothing in
// this file resets it afterwards, which is why a later start-up may find it already set.
QelLogCategory g_qelH264CodecCommonLog = QEL_LOG_CATEGORY_INVALID;

namespace
{

// Each row pairs a start function with its shut-down function. The log module is listed ahead of
// the last row because QelH264CodecCommonInit calls into the log to look up and register its
// category. That last row has nullptr for its shut-down: the category and the installed kernel
// pointers simply stay in place.
const QelInitTableEntry g_codecCommonInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelLogInitialize, QelLogUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelVideoCommonInitialize, QelVideoCommonUninitialize},
    {QelH264CodecCommonInit, nullptr},
};
// Derived from the array, so a new row is counted without a second edit; it is 5 for the rows
// above.
constexpr size_t kEntries = sizeof(g_codecCommonInitTable) / sizeof(g_codecCommonInitTable[0]);

// Shared by start-up and shut-down: both hand its address to the table functions, so it must
// outlive the calls and be the same variable in each.
int g_codecCommonInitCount = 0;

} // namespace

// The seven entries begin at the C forms, so an _AUTO_ call made before QelDeblockKernelsInit_ has
// a valid target, and a processor without SSE2 keeps them for good. These are constant
// initialisers, so the pointers are set before any dynamic initialisation runs.
std::atomic<QelGetInternalEdgeBsFn> getInternalEdgeBsFn{QelGetInternalEdgeBs_C_};
std::atomic<QelDeblockEdgeFn> deblockFilterLumaVerticalEdgeFn{QelDeblockFilterLumaVerticalEdge_C_};
std::atomic<QelDeblockEdgeFn> deblockFilterChromaVerticalEdgeFn{
    QelDeblockFilterChromaVerticalEdge_C_};
std::atomic<QelDeblockEdgeFn> deblockFilterLumaHorizontalEdgeFn{
    QelDeblockFilterLumaHorizontalEdge_C_};
std::atomic<QelDeblockEdgeFn> deblockFilterChromaHorizontalEdgeFn{
    QelDeblockFilterChromaHorizontalEdge_C_};
std::atomic<QelDeblockChromaPairFn> deblockFilterChromaPairVerticalEdgeFn{
    QelDeblockFilterChromaPairVerticalEdge_C_};
std::atomic<QelDeblockChromaPairFn> deblockFilterChromaPairHorizontalEdgeFn{
    QelDeblockFilterChromaPairHorizontalEdge_C_};

bool QelH264CodecCommonInitialize()
{
    return QelInitTableInitializeEx(g_codecCommonInitTable, kEntries, &g_codecCommonInitCount);
}

void QelH264CodecCommonUninitialize()
{
    QelInitTableUninitializeEx(g_codecCommonInitTable, kEntries, &g_codecCommonInitCount);
}

// Can run again after a shut-down: the category is reused if still known, and the kernel families
// are installed once more. It returns true on every path.
bool QelH264CodecCommonInit()
{
    // The category survives shut-down; it is registered once per process
    // (again only when the log module no longer knows it).
    const char* known = QelLogCategoryGetName(g_qelH264CodecCommonLog);
    // The null test must come before strcmp. Comparing the name, and not just the value, also
    // catches a category value that now belongs to some other name.
    if (g_qelH264CodecCommonLog == QEL_LOG_CATEGORY_INVALID || known == nullptr ||
        strcmp(known, "QelH264CodecCommon") != 0)
        g_qelH264CodecCommonLog =
            QelLogRegisterCategory("QelH264CodecCommon", "H264CodecCommon related log");
    // Every family installs its forms: SSE, then SSE2, then the forms of
    // later instruction sets where a family has them.
    QelTransformKernelsInit_();
    QelFwdTransKernelsInit_();
    QelHalfPelKernelsInit_();
    QelInterpolateKernelsInit_();
    QelWpKernelsInit_();
    // Fills the atomic entries defined above; the function itself is further down.
    QelDeblockKernelsInit_();
    QelIntraPredKernelsInit_();
    QelUpsampleKernelsInit_();
    return true;
}

namespace
{

// One family of the deblocking entries (the forms of one instruction set),
// installed together.
struct DeblockForms
{
    QelGetInternalEdgeBsFn bs;
    // The four edge filters share one function type, so two of them swapped in an initialiser
    // would still compile and filter the wrong edges.
    QelDeblockEdgeFn lumaVertical, chromaVertical, lumaHorizontal, chromaHorizontal;
    QelDeblockChromaPairFn pairVertical, pairHorizontal;
};
// Pastes the suffix onto seven function names, so _SSE2_ yields QelGetInternalEdgeBs_SSE2_ and so
// on. The values are matched to DeblockForms by position, so this list and the member order must
// change together.
#define QEL_DEBLOCK_FORMS(suffix)                                                                  \
    DeblockForms                                                                                   \
    {                                                                                              \
        QelGetInternalEdgeBs##suffix, QelDeblockFilterLumaVerticalEdge##suffix,                    \
            QelDeblockFilterChromaVerticalEdge##suffix,                                            \
            QelDeblockFilterLumaHorizontalEdge##suffix,                                            \
            QelDeblockFilterChromaHorizontalEdge##suffix,                                          \
            QelDeblockFilterChromaPairVerticalEdge##suffix,                                        \
            QelDeblockFilterChromaPairHorizontalEdge##suffix                                       \
    }

// The entries are replaced one after another, not as a unit, so a thread filtering meanwhile may
// call forms of two different families.
void InstallDeblockForms(const DeblockForms& f)
{
    Install<QelGetInternalEdgeBsFn>(getInternalEdgeBsFn, f.bs);
    Install<QelDeblockEdgeFn>(deblockFilterLumaVerticalEdgeFn, f.lumaVertical);
    Install<QelDeblockEdgeFn>(deblockFilterChromaVerticalEdgeFn, f.chromaVertical);
    Install<QelDeblockEdgeFn>(deblockFilterLumaHorizontalEdgeFn, f.lumaHorizontal);
    Install<QelDeblockEdgeFn>(deblockFilterChromaHorizontalEdgeFn, f.chromaHorizontal);
    Install<QelDeblockChromaPairFn>(deblockFilterChromaPairVerticalEdgeFn, f.pairVertical);
    Install<QelDeblockChromaPairFn>(deblockFilterChromaPairHorizontalEdgeFn, f.pairHorizontal);
}

} // namespace

// The same code serves the three vector families; the later instruction
// sets encode it with fewer copies and spills.
void QelDeblockKernelsInit_()
{
    // The tests are nested by early return: a wider form is considered only when the narrower sets
    // are present too. Each install overwrites the one before, so a processor with AVX2 but not
    // AVX512 VNNI gets the SSE2 forms, then the AVX2 forms, and stops there.
    if (!QelProcessorHasSse2())
        return;
    InstallDeblockForms(QEL_DEBLOCK_FORMS(_SSE2_));
    if (!QelProcessorHasAvx2())
        return;
    InstallDeblockForms(QEL_DEBLOCK_FORMS(_AVX2_));
    if (!QelProcessorHasAvx512Vnni())
        return;
    InstallDeblockForms(QEL_DEBLOCK_FORMS(_AVX512_));
}

// The _AUTO_ functions fetch the pointer on every call, so a newly installed form is picked up by
// the next call with no change in the callers.
void QelGetInternalEdgeBs_AUTO_(const QelMb* mb, const uint8_t* blkIdx, const uint8_t* blk8x8Idx,
                                const uint8_t* blk4x4Idx, uint8_t direction, uint32_t sMode,
                                uint8_t* bS)
{
    Get(getInternalEdgeBsFn)(mb, blkIdx, blk8x8Idx, blk4x4Idx, direction, sMode, bS);
}

void QelDeblockFilterLumaVerticalEdge_AUTO_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                            const uint8_t* beta, const uint8_t* tc0,
                                            const uint8_t* bS)
{
    Get(deblockFilterLumaVerticalEdgeFn)(pix, pitch, alpha, beta, tc0, bS);
}

void QelDeblockFilterChromaVerticalEdge_AUTO_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                              const uint8_t* beta, const uint8_t* tc0,
                                              const uint8_t* bS)
{
    Get(deblockFilterChromaVerticalEdgeFn)(pix, pitch, alpha, beta, tc0, bS);
}

void QelDeblockFilterLumaHorizontalEdge_AUTO_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                              const uint8_t* beta, const uint8_t* tc0,
                                              const uint8_t* bS)
{
    Get(deblockFilterLumaHorizontalEdgeFn)(pix, pitch, alpha, beta, tc0, bS);
}

void QelDeblockFilterChromaHorizontalEdge_AUTO_(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                                const uint8_t* beta, const uint8_t* tc0,
                                                const uint8_t* bS)
{
    Get(deblockFilterChromaHorizontalEdgeFn)(pix, pitch, alpha, beta, tc0, bS);
}

// The macro supplies the parameter list, including the names cb, cr, pitch, alpha, beta, tc0 and
// bS that the body passes on.
QEL_DEBLOCK_CHROMA_PAIR_FORM(QelDeblockFilterChromaPairVerticalEdge_AUTO_)
{
    Get(deblockFilterChromaPairVerticalEdgeFn)(cb, cr, pitch, alpha, beta, tc0, bS);
}

QEL_DEBLOCK_CHROMA_PAIR_FORM(QelDeblockFilterChromaPairHorizontalEdge_AUTO_)
{
    Get(deblockFilterChromaPairHorizontalEdgeFn)(cb, cr, pitch, alpha, beta, tc0, bS);
}

// Bound directly to the SSE2 form: it works without any initialisation but needs a processor with
// SSE2, and it does not change when wider forms are installed.
void QelDeblockFilterLumaVerticalEdge(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                      const uint8_t* beta, const uint8_t* tc0, const uint8_t* bS)
{
    QelDeblockFilterLumaVerticalEdge_SSE2_(pix, pitch, alpha, beta, tc0, bS);
}

void QelDeblockFilterChromaVerticalEdge(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                        const uint8_t* beta, const uint8_t* tc0, const uint8_t* bS)
{
    QelDeblockFilterChromaVerticalEdge_SSE2_(pix, pitch, alpha, beta, tc0, bS);
}

void QelDeblockFilterLumaHorizontalEdge(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                        const uint8_t* beta, const uint8_t* tc0, const uint8_t* bS)
{
    QelDeblockFilterLumaHorizontalEdge_SSE2_(pix, pitch, alpha, beta, tc0, bS);
}

// Like the three wrappers before it, this bypasses deblockFilterChromaHorizontalEdgeFn; callers
// that want the installed form use the _AUTO_ function.
void QelDeblockFilterChromaHorizontalEdge(uint8_t* pix, int64_t pitch, const uint8_t* alpha,
                                          const uint8_t* beta, const uint8_t* tc0,
                                          const uint8_t* bS)
{
    QelDeblockFilterChromaHorizontalEdge_SSE2_(pix, pitch, alpha, beta, tc0, bS);
}
