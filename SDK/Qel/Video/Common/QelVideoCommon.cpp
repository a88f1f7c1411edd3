// The video-common module's init table, log categories and kernel selection.
#include "QelVideoCommon.h"

#include <cstring>

#include "QelBlockKernels.h"
#include "QelOptFns_.h"
#include "QelResize.h"
#include "QelSFilter.h"
#include "QelTFilter.h"
#include "QelVideoCommonTesting.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

QelLogCategory g_qelVideoCommonLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelVideoBufferLog = QEL_LOG_CATEGORY_INVALID;

namespace
{

int g_failingEntryForTesting = -1;

// The dependencies run through these so that a test can make one of them
// fail and watch the table undo the others.
template <QelInitFn Initialize, int Entry> bool Dependency()
{
    return Entry != g_failingEntryForTesting && Initialize();
}

const QelInitTableEntry g_videoCommonInitTable[] = {
    {Dependency<QelUtilsInitialize, 0>, QelUtilsUninitialize},
    {Dependency<QelLogInitialize, 1>, QelLogUninitialize},
    {Dependency<QelOsInitialize, 2>, QelOsUninitialize},
    {QelVideoCommonInit, nullptr},
};
constexpr size_t kEntries = sizeof(g_videoCommonInitTable) / sizeof(g_videoCommonInitTable[0]);

int g_videoCommonInitCount = 0;

} // namespace

bool QelVideoCommonInitialize()
{
    return QelInitTableInitializeEx(g_videoCommonInitTable, kEntries, &g_videoCommonInitCount);
}

void QelVideoCommonUninitialize()
{
    QelInitTableUninitializeEx(g_videoCommonInitTable, kEntries, &g_videoCommonInitCount);
}

namespace
{

// Registered once; again only when the log module was restarted meanwhile
// (the whole runtime uninitialised and initialised again) and no longer
// knows the stored index, so that records never go to a forgotten category.
void Register(QelLogCategory* category, const char* name, const char* description)
{
    const char* known = QelLogCategoryGetName(*category);
    if (*category == QEL_LOG_CATEGORY_INVALID || known == nullptr || strcmp(known, name) != 0)
        *category = QelLogRegisterCategory(name, description);
}

} // namespace

bool QelVideoCommonInit()
{
    Register(&g_qelVideoCommonLog, "QelVideoCommon", "VideoCommon related log");
    Register(&g_qelVideoBufferLog, "QelVideoBuffer", "Video Buffer logging");
    // Each family installs its forms in rising order of instruction set
    // (SSE, SSE2, SSSE3, then AVX2 where a family has such forms).
    QelPlanarKernelsInit_();
    QelRgbKernelsInit_();
    QelPackedYuvKernelsInit_();
    QelBlockKernelsInit_();
    QelResizeKernelsInit_();
    QelSFilterKernelsInit_();
    QelTFilterKernelsInit_();
    return true;
}

void QelVideoCommonGetVersionInfo(QelString* string)
{
    const uint32_t v = QelUtilsGetVersion().value;
    QelStringAppendFormatted(string, "%d.%d.%d.%d", int(v >> 24), int(v >> 16 & 0xFF),
                             int(v >> 8 & 0xFF), int(v & 0xFF));
}

void QelVideoCommonFailInitEntryForTesting(int entry)
{
    g_failingEntryForTesting = entry;
}
