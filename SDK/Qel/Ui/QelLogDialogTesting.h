#pragma once
#include "QelLogDialog.h"

struct QelDialogWindow;

// The window model of the dialog (NULL when none was built); tags below.
QelDialogWindow* QelLogDialogGetWindowForTesting(QelLogDialog* dialog);
enum
{
    QEL_LOG_DIALOG_VERBOSE_TAG = 1,
    QEL_LOG_DIALOG_GRID_TAG = 2
};
