// Stand-in for the statistics dialog until it lands: it records that it was
// asked to show and shows nothing.
#include "SDK/Qel/Ui/QelClientStatisticsDialog.h"

QelClientStatisticsDialog* QelClientStatisticsDialogConstruct(QelClientStatisticsDialog* dialog,
                                                              QelLocalParticipant* participant)
{
    dialog->participant = participant;
    dialog->shown = false;
    return dialog;
}

void QelClientStatisticsDialogDestruct(QelClientStatisticsDialog*) {}

void QelClientStatisticsDialogShow(QelClientStatisticsDialog* dialog)
{
    dialog->shown = true;
}
