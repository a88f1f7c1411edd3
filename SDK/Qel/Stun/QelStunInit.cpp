/*
 * Brings up the modules that the STUN code builds on and registers its log category, driven by one
 * table that pairs initialisers with their undo functions; both entry points hand that table and
 * the same counter to the shared helpers.
 */
#include "QelStunInit.h"

#include "QelStunInternal.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Security/QelSecurity.h"
#include "SDK/Qel/Transport/QelTransportInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

QelLogCategory g_stunCategory = QEL_LOG_CATEGORY_INVALID;

// The log entry has no undo, so the category handle keeps its value after uninitialisation.
const QelInitTableEntry g_stunInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelTransportInitialize, QelTransportUninitialize},
    {QelSecurityInitialize, QelSecurityUninitialize},
    {QelStunLogInit, nullptr},
};

int g_stunInitCount = 0;

} // namespace

bool QelStunInitialize()
{
    return QelInitTableInitializeEx(
        g_stunInitTable, sizeof(g_stunInitTable) / sizeof(g_stunInitTable[0]), &g_stunInitCount);
}

void QelStunUninitialize()
{
    QelInitTableUninitializeEx(
        g_stunInitTable, sizeof(g_stunInitTable) / sizeof(g_stunInitTable[0]), &g_stunInitCount);
}

bool QelStunLogInit()
{
    g_stunCategory =
        QelLogRegisterCategory("QelStun", "Session Traversal Utilities for NAT (STUN)");
    return g_stunCategory != QEL_LOG_CATEGORY_INVALID;
}

QelLogCategory QelStunGetLogCategory()
{
    return g_stunCategory;
}
