/*
 * Brings the module up and down by handing one init table and one counter to the shared table
 * functions, both directions using the same pair. The table lists the utility and OS layers ahead
 * of the log registration. Registration fills the three category variables, which start out
 * invalid.
 */
#include "QelRedPlugIn.h"

#include "QelRedPlugInInternal.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

QelLogCategory g_qelRedPlugInLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelRedEncoderPlugInLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelRedDecoderPlugInLog = QEL_LOG_CATEGORY_INVALID;

namespace
{
// The last entry has no undo function, so the category variables keep their values after shutdown.
const QelInitTableEntry g_redInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelRedPlugInInit, NULL},
};
int g_redInitCount = 0;
} // namespace

bool QelRedPlugInInitialize()
{
    return QelInitTableInitializeEx(
        g_redInitTable, sizeof(g_redInitTable) / sizeof(g_redInitTable[0]), &g_redInitCount);
}

void QelRedPlugInUninitialize()
{
    QelInitTableUninitializeEx(g_redInitTable, sizeof(g_redInitTable) / sizeof(g_redInitTable[0]),
                               &g_redInitCount);
}

bool QelRedPlugInInit()
{
    // Registering a known name answers its index: each is registered once.
    g_qelRedPlugInLog = QelLogRegisterCategory("QelRedPlugIn", "Redundant (RED) plug-in");
    g_qelRedEncoderPlugInLog =
        QelLogRegisterCategory("QelRedEncoderPlugIn", "Redundant (RED) Encoder plug-in");
    g_qelRedDecoderPlugInLog =
        QelLogRegisterCategory("QelRedDecoderPlugIn", "Redundant (RED) Decoder plug-in");
    // All three registrations are tried before the check, and one invalid category fails the step.
    return g_qelRedPlugInLog != QEL_LOG_CATEGORY_INVALID &&
           g_qelRedEncoderPlugInLog != QEL_LOG_CATEGORY_INVALID &&
           g_qelRedDecoderPlugInLog != QEL_LOG_CATEGORY_INVALID;
}
