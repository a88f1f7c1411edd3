// Between the dialog layer and its Xlib back end.
#ifndef QEL_DIALOG_INTERNAL_H
#define QEL_DIALOG_INTERNAL_H

#include "QelDialog.h"

// True when the configured display can be opened.
bool QelDialogXlibAvailable_();
// Shows the alert until a button answers, the window is closed or the time
// limit passes; QEL_DIALOG_NOT_SHOWN when the display cannot be opened.
int32_t QelDialogXlibRun_(const QelDialogAlert* alert, bool* suppressed);

#endif
