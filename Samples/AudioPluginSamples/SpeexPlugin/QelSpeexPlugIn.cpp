/*
 * Brings the module up and down through one init table and one shared count, and registers the log
 * categories. Both public functions must pass the same table and count, or the pairing of
 * initialise and uninitialise is lost. QelSpeexPlugInInit is reached as a table entry, after the
 * libraries it relies on.
 */
#include "QelSpeexPlugIn.h"

#include "QelSpeexPlugInInternal.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"

QelLogCategory g_qelSpeexPlugInLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelSpeexEncoderPlugInLog = QEL_LOG_CATEGORY_INVALID;
QelLogCategory g_qelSpeexDecoderPlugInLog = QEL_LOG_CATEGORY_INVALID;

namespace
{
// Order matters: log registration needs the OS library, so it comes last. Its NULL means there is
// no matching undo step.
const QelInitTableEntry g_speexInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelSpeexPlugInInit, NULL},
};
int g_speexInitCount = 0;
} // namespace

bool QelSpeexPlugInInitialize()
{
    return QelInitTableInitializeEx(g_speexInitTable,
                                    sizeof(g_speexInitTable) / sizeof(g_speexInitTable[0]),
                                    &g_speexInitCount);
}

void QelSpeexPlugInUninitialize()
{
    QelInitTableUninitializeEx(g_speexInitTable,
                               sizeof(g_speexInitTable) / sizeof(g_speexInitTable[0]),
                               &g_speexInitCount);
}

bool QelSpeexPlugInInit()
{
    // Registering a known name answers its index: each is registered once.
    g_qelSpeexPlugInLog = QelLogRegisterCategory("QelSpeexPlugIn", "Plug-in for Speex audio");
    g_qelSpeexEncoderPlugInLog =
        QelLogRegisterCategory("QelSpeexEncoderPlugIn", "Plug-in for Speex audio encoder");
    g_qelSpeexDecoderPlugInLog =
        QelLogRegisterCategory("QelSpeexDecoderPlugIn", "Plug-in for Speex audio decoder");
    // One failed category fails the module's start.
    return g_qelSpeexPlugInLog != QEL_LOG_CATEGORY_INVALID &&
           g_qelSpeexEncoderPlugInLog != QEL_LOG_CATEGORY_INVALID &&
           g_qelSpeexDecoderPlugInLog != QEL_LOG_CATEGORY_INVALID;
}
