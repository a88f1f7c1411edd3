#pragma once
// The log-settings dialog of the user interface. Until rendering lands, its
// stand-in (Products/Client/ClientLib/StandIns/LogDialogStandIn.cpp) records
// that it was built and shown.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelLog.h"

struct QelLogDialog
{
    const char* title;
    QelLogListener* listener;
    QelAllocator* allocator;
    int shown;
};

QelLogDialog* QelLogDialogConstruct(QelLogDialog* dialog, const char* title,
                                    QelLogListener* listener, QelAllocator* allocator);
void QelLogDialogDestruct(QelLogDialog* dialog);
void QelLogDialogShowDialog(QelLogDialog* dialog);
