#pragma once
// Stand-in for the log-settings dialog of the user interface: it records that
// it was built and shown, until rendering lands.
#include "QelAllocator.h"
#include "QelLog.h"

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
