#pragma once
// What the diagnostic dialogs share: one window model at a time, opened
// through the prompt layer, with an optional repeating refresh on the main
// loop's timer that exists exactly while the window is open.
#include "Platform/Dialog/QelDialogWindow.h"
#include "Platform/MainLoop/QelMainLoop.h"

struct QelDiagnosticWindow
{
    QelDialogWindow* window; // the current model, open or closed; NULL: none
    QelMainLoop* loop;       // where the timer runs
    uint64_t timer;          // 0: none
    QelMainLoopTaskFn refresh;
    void* arg;
};

void QelDiagnosticWindowInit(QelDiagnosticWindow* d);
bool QelDiagnosticWindowIsShown(const QelDiagnosticWindow* d);
// Takes window (a fresh model) in place of a closed one and opens it; with a
// positive interval, refresh(arg) runs on the main loop that often while it
// stays open. False (the model released) when it cannot be shown.
bool QelDiagnosticWindowOpen(QelDiagnosticWindow* d, QelDialogWindow* window, QelTime interval,
                             QelMainLoopTaskFn refresh, void* arg);
// Closes an open window (its timer stops); the model stays until the next
// open or the release.
void QelDiagnosticWindowClose(QelDiagnosticWindow* d);
// Closes and releases the model.
void QelDiagnosticWindowRelease(QelDiagnosticWindow* d);
