/*
 * Starts and stops the payload module by running one table of init and uninit functions with a
 * shared count. Both calls pass the same table and counter, so that they stay in step.
 */
#include "QelH264Payload.h"

#include "QelH264PayloadLogInternal.h"
#include "QelH264SvcPacketTracker.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

QelLogCategory g_qelH264PayloadLog = QEL_LOG_CATEGORY_INVALID;

namespace
{
// Order matters: the log categories are registered through the Os layer, so Utils and Os come
// before them. A null second member means there is nothing to undo.
const QelInitTableEntry g_payloadInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelH264PayloadLogInit, nullptr},
    {QelH264SvcPacketTrackerInit, QelH264SvcPacketTrackerUninit},
};

int g_payloadInitCount = 0;
} // namespace

bool QelH264PayloadInitialize()
{
    return QelInitTableInitializeEx(g_payloadInitTable,
                                    sizeof(g_payloadInitTable) / sizeof(g_payloadInitTable[0]),
                                    &g_payloadInitCount);
}

void QelH264PayloadUninitialize()
{
    QelInitTableUninitializeEx(g_payloadInitTable,
                               sizeof(g_payloadInitTable) / sizeof(g_payloadInitTable[0]),
                               &g_payloadInitCount);
}

bool QelH264PayloadLogInit()
{
    g_qelH264PayloadLog = QelLogRegisterCategory("QelH264Payload", "H.264 Payload Formatting");
    return g_qelH264PayloadLog != QEL_LOG_CATEGORY_INVALID;
}
