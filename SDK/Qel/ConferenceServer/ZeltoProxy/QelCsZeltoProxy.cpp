/*
 * Runs one init table for both bring-up and teardown, with a count kept between the two calls, and
 * keeps the log category that the getter hands out.
 */
#include "QelCsZeltoProxy.h"

#include "SDK/Qel/ConferenceServer/Utils/QelCsUtils.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

// Initialise and uninitialise must pass this same table and count, so an entry added here is
// covered by both.
const QelInitTableEntry g_zeltoProxyInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelTransportInitialize, QelTransportUninitialize},
    {QelCsUtilsInitialize, QelCsUtilsUninitialize},
};
constexpr size_t kTableSize = sizeof(g_zeltoProxyInitTable) / sizeof(g_zeltoProxyInitTable[0]);

int g_zeltoProxyInitCount = 0;
QelLogCategory g_zeltoProxyCategory = QEL_LOG_CATEGORY_INVALID;

} // namespace

bool QelCsZeltoProxyInitialize()
{
    // On failure the category is left as it was, so before a first success the getter returns
    // QEL_LOG_CATEGORY_INVALID.
    if (!QelInitTableInitializeEx(g_zeltoProxyInitTable, kTableSize, &g_zeltoProxyInitCount))
        return false;
    // Registering an existing name hands back the same category.
    g_zeltoProxyCategory = QelLogRegisterCategory("QelCsZeltoProxy", "Zelto Proxy Client");
    return true;
}

void QelCsZeltoProxyUninitialize()
{
    QelInitTableUninitializeEx(g_zeltoProxyInitTable, kTableSize, &g_zeltoProxyInitCount);
}

QelLogCategory QelCsZeltoProxyGetLog()
{
    return g_zeltoProxyCategory;
}
