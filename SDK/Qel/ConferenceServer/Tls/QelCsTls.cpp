/*
 * Initialises the modules the TLS code depends on through a reference-counted table, and keeps the
 * log category that this code writes to.
 */
#include "QelCsTls.h"

#include "SDK/Qel/ConferenceServer/Utils/QelCsUtils.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

const QelInitTableEntry g_csTlsInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelTransportInitialize, QelTransportUninitialize},
    {QelCsUtilsInitialize, QelCsUtilsUninitialize},
};
constexpr size_t kTableSize = sizeof(g_csTlsInitTable) / sizeof(g_csTlsInitTable[0]);

// Passed to both table calls; a value of 1 after initialising marks the first user, which
// registers the category.
int g_csTlsInitCount = 0;
QelLogCategory g_csTlsCategory = QEL_LOG_CATEGORY_INVALID;

} // namespace

bool QelCsTlsInitialize()
{
    if (!QelInitTableInitializeEx(g_csTlsInitTable, kTableSize, &g_csTlsInitCount))
        return false;
    // Registering again hands back the category of that name.
    if (g_csTlsInitCount == 1)
        g_csTlsCategory = QelLogRegisterCategory("QelCsTls", "TLS Transport");
    return true;
}

void QelCsTlsUninitialize()
{
    QelInitTableUninitializeEx(g_csTlsInitTable, kTableSize, &g_csTlsInitCount);
}

QelLogCategory QelCsTlsGetLog()
{
    // Stays QEL_LOG_CATEGORY_INVALID until the first successful initialisation.
    return g_csTlsCategory;
}
