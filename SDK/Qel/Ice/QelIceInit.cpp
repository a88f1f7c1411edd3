/*
 * Brings up the modules ICE rests on by walking one table, and tears them down through the same
 * table and counter. The table's last entry is defined below and registers the log category that
 * the accessor then hands out.
 */
#include "QelIceInit.h"

#include "QelIceInternal.h"

#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Stun/QelStunInit.h"
#include "SDK/Qel/Transport/QelTransportInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

namespace
{

// Every ICE log message goes to this category.
QelLogCategory g_iceCategory = QEL_LOG_CATEGORY_INVALID;

// The log entry has no teardown function, so the registered category stays in g_iceCategory after
// the module is uninitialised.
const QelInitTableEntry g_iceInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelTransportInitialize, QelTransportUninitialize},
    {QelStunInitialize, QelStunUninitialize},
    {QelIceLogInit, nullptr},
};

int g_iceInitCount = 0;

} // namespace

bool QelIceInitialize()
{
    return QelInitTableInitializeEx(
        g_iceInitTable, sizeof(g_iceInitTable) / sizeof(g_iceInitTable[0]), &g_iceInitCount);
}

void QelIceUninitialize()
{
    QelInitTableUninitializeEx(g_iceInitTable, sizeof(g_iceInitTable) / sizeof(g_iceInitTable[0]),
                               &g_iceInitCount);
}

bool QelIceLogInit()
{
    g_iceCategory =
        QelLogRegisterCategory("QelIce", "Interactive Connectivity Establishment (ICE)");
    return g_iceCategory != QEL_LOG_CATEGORY_INVALID;
}

QelLogCategory QelIceLogCategory_()
{
    return g_iceCategory;
}
