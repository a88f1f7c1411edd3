/*
 * Brings up the libraries that the web proxy client depends on through one init table, then
 * registers the log category that QelCsWebProxyGetLog hands out. Initialise and uninitialise work
 * on the same table and the same g_webProxyInitCount, so successful calls must be paired.
 */
#include "QelCsWebProxy.h"

#include "SDK/Qel/ConferenceServer/Utils/QelCsUtils.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

const QelInitTableEntry g_webProxyInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelTransportInitialize, QelTransportUninitialize},
    {QelCsUtilsInitialize, QelCsUtilsUninitialize},
};
constexpr size_t kTableSize = sizeof(g_webProxyInitTable) / sizeof(g_webProxyInitTable[0]);

int g_webProxyInitCount = 0;
// Invalid until the first successful initialise; uninitialise leaves the last value in place.
QelLogCategory g_webProxyCategory = QEL_LOG_CATEGORY_INVALID;

} // namespace

bool QelCsWebProxyInitialize()
{
    if (!QelInitTableInitializeEx(g_webProxyInitTable, kTableSize, &g_webProxyInitCount))
        return false;
    // Registering an existing name hands back the same category.
    g_webProxyCategory = QelLogRegisterCategory("QelCsWebProxy", "Web Proxy Client");
    return true;
}

void QelCsWebProxyUninitialize()
{
    QelInitTableUninitializeEx(g_webProxyInitTable, kTableSize, &g_webProxyInitCount);
}

QelLogCategory QelCsWebProxyGetLog()
{
    return g_webProxyCategory;
}
