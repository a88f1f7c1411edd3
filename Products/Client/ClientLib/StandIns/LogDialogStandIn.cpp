// Stand-in for the log-settings dialog: records that it was built and shown.
#include "SDK/Qel/Ui/QelLogDialog.h"

#include "AppStandInInternal.h"

#include <cstring>

// Records dialog use in two places: the shared counters, which outlive the dialog, and a shown
// count inside the caller's own memory, which destruct clears.
QelLogDialog* QelLogDialogConstruct(QelLogDialog* dialog, const char* title,
                                    QelLogListener* listener, QelAllocator* allocator)
{
    AppStandInCount(APP_STANDIN_COUNT_LOG_DIALOG_CONSTRUCT);
    // The attempt is already counted here; a scripted failure returns null and leaves the dialog's
    // fields unwritten.
    if (AppStandInShouldFail(APP_STANDIN_STEP_LOG_DIALOG_CONSTRUCT))
        return nullptr;
    dialog->title = title;
    dialog->listener = listener;
    dialog->allocator = allocator;
    dialog->shown = 0;
    return dialog;
}

void QelLogDialogDestruct(QelLogDialog* dialog)
{
    AppStandInCount(APP_STANDIN_COUNT_LOG_DIALOG_DESTRUCT);
    std::memset(dialog, 0, sizeof(*dialog));
}

void QelLogDialogShowDialog(QelLogDialog* dialog)
{
    AppStandInCount(APP_STANDIN_COUNT_LOG_DIALOG_SHOW);
    ++dialog->shown;
}
