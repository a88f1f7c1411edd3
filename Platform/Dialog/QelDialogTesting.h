// The virtual back end of the prompt layer: alerts answered from a scripted
// list, each shown alert recorded; windows counted, not shown.
#ifndef QEL_DIALOG_TESTING_H
#define QEL_DIALOG_TESTING_H

#include "QelDialog.h"

#ifdef __cplusplus
extern "C"
{
#endif

    extern const QelDialogOps kQelDialogVirtualOps;

    // Comma-separated answers, each a button title, optionally followed by
    // "+ticked" (the check box is ticked when the alert has one). A title that
    // names no button of the alert answers QEL_DIALOG_CLOSED. With no answer
    // left, the alert answers QEL_DIALOG_NOT_SHOWN. Chooses the virtual back end
    // and forgets the alerts shown so far.
    void QelDialogScriptAnswers(const char* answers);
    // Alerts shown by the virtual back end since the last QelDialogScriptAnswers.
    size_t QelDialogScriptShownCount();
    // Copies of the texts of a shown alert ("" for a missing text); false when
    // the index is out of range.
    bool QelDialogScriptShown(size_t index, char* messageText, size_t messageSize,
                              bool* hadCheckBox);
    // Windows the virtual back end opened since the last QelDialogScriptAnswers,
    // and those open now.
    size_t QelDialogScriptWindowsOpened();
    size_t QelDialogScriptWindowsOpen();

#ifdef __cplusplus
}
#endif

#endif
