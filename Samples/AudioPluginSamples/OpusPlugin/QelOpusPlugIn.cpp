/*
 * Brings the plug-in module up and down through a table of initialise and uninitialise pairs, with
 * one counter shared by both calls. The last entry registers the three log categories that the
 * encoder and decoder write to.
 */
#include "QelOpusPlugIn.h"

#include "QelOpusPlugInInternal.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

QelLogCategory g_qelOpusPlugInLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelOpusEncoderPlugInLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelOpusDecoderPlugInLog = QEL_LOG_CATEGORY_INVALID;

namespace
{
// The log registration stands after the utility and OS modules because it calls the logging of the
// latter. Its NULL means that nothing is undone for it.
const QelInitTableEntry g_opusInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelOpusPlugInInit, NULL},
};
int g_opusInitCount = 0;
} // namespace

bool QelOpusPlugInInitialize()
{
    return QelInitTableInitializeEx(
        g_opusInitTable, sizeof(g_opusInitTable) / sizeof(g_opusInitTable[0]), &g_opusInitCount);
}

void QelOpusPlugInUninitialize()
{
    QelInitTableUninitializeEx(
        g_opusInitTable, sizeof(g_opusInitTable) / sizeof(g_opusInitTable[0]), &g_opusInitCount);
}

bool QelOpusPlugInInit()
{
    // Registering a known name answers its index: each is registered once.
    g_qelOpusPlugInLog = QelLogRegisterCategory("QelOpusPlugIn", "Plug-in for Opus audio");
    g_qelOpusEncoderPlugInLog =
        QelLogRegisterCategory("QelOpusEncoderPlugIn", "Plug-in for Opus audio encoder");
    g_qelOpusDecoderPlugInLog =
        QelLogRegisterCategory("QelOpusDecoderPlugIn", "Plug-in for Opus audio decoder");
    // One category that could not be registered is enough to report failure, though all three have
    // been tried by then.
    return g_qelOpusPlugInLog != QEL_LOG_CATEGORY_INVALID &&
           g_qelOpusEncoderPlugInLog != QEL_LOG_CATEGORY_INVALID &&
           g_qelOpusDecoderPlugInLog != QEL_LOG_CATEGORY_INVALID;
}
