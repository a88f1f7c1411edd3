// Stand-in for the codec core's init pair: runs the runtime and video-common
// entries, registers the module's log category and installs the forms of the
// kernel families built so far.
#include <cstring>

#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Video/Common/QelVideoCommon.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelH264CodecCommon.h"

// Brings the codec core up through a table of init and uninit pairs that share one count, and
// shuts it down through the same table. The module's own step comes last, since it registers a log
// category and so needs the log module running. That step also lets each kernel family choose its
// forms.
QelLogCategory g_qelH264CodecCommonLog = QEL_LOG_CATEGORY_INVALID;

namespace
{

const QelInitTableEntry g_codecCommonInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelLogInitialize, QelLogUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelVideoCommonInitialize, QelVideoCommonUninitialize},
    {QelH264CodecCommonInit, nullptr},
};
constexpr size_t kEntries = sizeof(g_codecCommonInitTable) / sizeof(g_codecCommonInitTable[0]);

int g_codecCommonInitCount = 0;

} // namespace

bool QelH264CodecCommonInitialize()
{
    return QelInitTableInitializeEx(g_codecCommonInitTable, kEntries, &g_codecCommonInitCount);
}

void QelH264CodecCommonUninitialize()
{
    QelInitTableUninitializeEx(g_codecCommonInitTable, kEntries, &g_codecCommonInitCount);
}

bool QelH264CodecCommonInit()
{
    // The id outlives a shutdown of the log module, so it may name nothing or another category by
    // now. It is kept only if its name still matches; the null test must come before strcmp.
    const char* known = QelLogCategoryGetName(g_qelH264CodecCommonLog);
    if (g_qelH264CodecCommonLog == QEL_LOG_CATEGORY_INVALID || known == nullptr ||
        strcmp(known, "QelH264CodecCommon") != 0)
        g_qelH264CodecCommonLog =
            QelLogRegisterCategory("QelH264CodecCommon", "H264CodecCommon related log");
    QelTransformKernelsInit_();
    QelHalfPelKernelsInit_();
    QelInterpolateKernelsInit_();
    QelWpKernelsInit_();
    QelIntraPredKernelsInit_();
    QelFwdTransKernelsInit_();
    return true;
}
