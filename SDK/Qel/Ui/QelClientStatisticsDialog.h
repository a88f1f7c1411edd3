#pragma once
// The statistics window over a local participant. The dialog has not landed:
// a stand-in gives exactly these operations.
struct QelLocalParticipant;

struct QelClientStatisticsDialog
{
    QelLocalParticipant* participant;
    bool shown;
};

// NULL when the dialog cannot be built.
QelClientStatisticsDialog* QelClientStatisticsDialogConstruct(QelClientStatisticsDialog* dialog,
                                                              QelLocalParticipant* participant);
void QelClientStatisticsDialogDestruct(QelClientStatisticsDialog* dialog);
void QelClientStatisticsDialogShow(QelClientStatisticsDialog* dialog);
