// Stand-in for the application media framework: init-table entry 4, which tests can make fail.
// Until the framework lands, its entry registers the log categories that
// the framework's own modules own ("QelAppFramework", "QelUi") and has the
// H.264 client plug-in module register its eight (the client's default
// filter names "QelH264SvcPace"), as the real module does, so that filters
// naming them apply.
#include "SDK/Qel/AppFramework/QelAppFramework.h"

#include "AppStandInInternal.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/QelH264ClientPlugIn.h"

bool QelAppFrameworkInitialize()
{
    if (!AppStandInInitEntry(4))
        return false;
    // Registered inside initialise so that filters naming them apply.
    if (QelLogRegisterCategory("QelAppFramework", "Application framework") ==
            QEL_LOG_CATEGORY_INVALID ||
        QelLogRegisterCategory("QelUi", "User interface library") == QEL_LOG_CATEGORY_INVALID ||
        !QelH264ClientPlugInInit())
    {
        AppStandInUninitEntry(4);
        return false;
    }
    return true;
}
void QelAppFrameworkUninitialize()
{
    AppStandInUninitEntry(4);
}
