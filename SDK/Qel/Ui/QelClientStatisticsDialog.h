#pragma once
// The statistics window over one local participant: available and actual
// send and receive bandwidth per media kind, one row per local source with
// its send statistics and one per remote source with its receive
// statistics, refreshed every second on the main loop while it is open.
// Main thread only.
#include "SDK/Qel/Client/QelLocalSource.h"
#include "SDK/Qel/Client/QelRemoteParticipant.h"
#include "SDK/Qel/Os/QelAllocator.h"

struct QelLocalParticipant;
struct QelClientStatisticsDialogImplementation;

struct QelClientStatisticsDialog
{
    QelLocalParticipant* participant; // not owned
    QelClientStatisticsDialogImplementation* implementation;
    QelVector_QelLocalSource localSources;             // filled and emptied by each refresh
    QelVector_QelRemoteParticipant remoteParticipants; // likewise
    QelVector_QelRemoteSource remoteSources;           // per participant
    QelAllocator* allocator;
};

// NULL when the window part cannot be made.
QelClientStatisticsDialog* QelClientStatisticsDialogConstruct(QelClientStatisticsDialog* dialog,
                                                              QelLocalParticipant* participant,
                                                              QelAllocator* allocator);
// Closes an open window first, which stops its timer.
void QelClientStatisticsDialogDestruct(QelClientStatisticsDialog* dialog);
// Opens the window and starts the refresh; nothing when it is open.
void QelClientStatisticsDialogShowDialog(QelClientStatisticsDialog* dialog);
// Closes the window as its close button does.
void QelClientStatisticsDialogHideDialog(QelClientStatisticsDialog* dialog);
