#include "QelCsUtils.h"

#include <cstring>

#include "QelCsOpenSsl.h"
#include "QelCsWatchdog.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

// The build tag; the version text is its first 22 characters.
const char g_buildTag[] = "BUILD_SDK_2_1_5_360_03 $";
constexpr size_t kVersionLength = 22;

const QelInitTableEntry g_csUtilsInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelTransportInitialize, QelTransportUninitialize},
    {QelCsOpenSslInitialize, QelCsOpenSslUninitialize},
    {QelCsWatchdogInitialize, QelCsWatchdogUninitialize},
};
constexpr size_t kTableSize = sizeof(g_csUtilsInitTable) / sizeof(g_csUtilsInitTable[0]);

int g_csUtilsInitCount = 0;
QelLogCategory g_csUtilsCategory = QEL_LOG_CATEGORY_INVALID;
QelString g_csUtilsVersion;

} // namespace

bool QelCsUtilsInitialize()
{
    if (!QelInitTableInitializeEx(g_csUtilsInitTable, kTableSize, &g_csUtilsInitCount))
        return false;
    if (g_csUtilsInitCount == 1)
    {
        g_csUtilsCategory = QelLogRegisterCategory("QelCsUtils", "Conference Server Utils");
        if (!QelStringConstructCStrLen(&g_csUtilsVersion, g_buildTag, kVersionLength,
                                       QelMallocAllocatorGet()))
        {
            QelInitTableUninitializeEx(g_csUtilsInitTable, kTableSize, &g_csUtilsInitCount);
            return false;
        }
    }
    return true;
}

void QelCsUtilsUninitialize()
{
    if (g_csUtilsInitCount == 1)
        QelStringDestruct(&g_csUtilsVersion);
    QelInitTableUninitializeEx(g_csUtilsInitTable, kTableSize, &g_csUtilsInitCount);
}

QelLogCategory QelCsUtilsGetLog()
{
    return g_csUtilsCategory;
}

const QelString* QelCsUtilsGetVersion()
{
    return &g_csUtilsVersion;
}
