#pragma once
// The log-settings window over one log listener: a grid of categories
// (sorted by name) by the nine levels, a switch per category and per level,
// and "Verbose". Every click changes the listener at once. Main thread only;
// the listener must outlive the dialog.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Utils/QelString.h"

struct QelLogDialogImplementation;

struct QelLogDialog
{
    QelString title;
    QelLogListener* listener;
    QelLogDialogImplementation* implementation;
    QelAllocator* allocator;
};

// NULL when the title or the window part cannot be made.
QelLogDialog* QelLogDialogConstruct(QelLogDialog* dialog, const char* title,
                                    QelLogListener* listener, QelAllocator* allocator);
// Closes an open window first.
void QelLogDialogDestruct(QelLogDialog* dialog);
// Opens the window with the listener's current settings; nothing when it is
// open.
void QelLogDialogShowDialog(QelLogDialog* dialog);
