// Stand-in for the application media framework: init-table entry 4, which tests can make fail.
// Until the framework lands, its entry registers the log categories that
// the client's default filter names ("QelH264SvcPace") and that the
// framework's own modules own ("QelAppFramework", "QelUi"), as the real
// module does, so that filters naming them apply.
#include "SDK/Qel/AppFramework/QelAppFramework.h"

#include "AppStandInInternal.h"
#include "SDK/Qel/Os/QelLog.h"

bool QelAppFrameworkInitialize()
{
    if (!AppStandInInitEntry(4))
        return false;
    // Registered inside initialise so that filters naming them apply.
    if (QelLogRegisterCategory("QelAppFramework", "Application framework") ==
            QEL_LOG_CATEGORY_INVALID ||
        QelLogRegisterCategory("QelUi", "User interface library") == QEL_LOG_CATEGORY_INVALID ||
        QelLogRegisterCategory("QelH264SvcPace", "PACE for H264 SVC encoder") ==
            QEL_LOG_CATEGORY_INVALID)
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
