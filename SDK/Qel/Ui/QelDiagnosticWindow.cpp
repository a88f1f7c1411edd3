// One diagnostic window with its refresh timer.
#include "QelDiagnosticWindowInternal.h"

namespace
{

void OnClosed(QelDialogWindow*, void* arg)
{
    // However the window closes (the owner or the user), its timer goes
    // with it, so that nothing refreshes a window that is gone.
    QelDiagnosticWindow* d = static_cast<QelDiagnosticWindow*>(arg);
    if (d->timer)
        QelMainLoopCancel(d->loop, d->timer);
    d->timer = 0;
    d->loop = nullptr;
}

} // namespace

void QelDiagnosticWindowInit(QelDiagnosticWindow* d)
{
    *d = QelDiagnosticWindow{nullptr, nullptr, 0, nullptr, nullptr};
}

bool QelDiagnosticWindowIsShown(const QelDiagnosticWindow* d)
{
    return QelDialogWindowIsOpen(d->window);
}

bool QelDiagnosticWindowOpen(QelDiagnosticWindow* d, QelDialogWindow* window, QelTime interval,
                             QelMainLoopTaskFn refresh, void* arg)
{
    QelDiagnosticWindowRelease(d);
    if (!window)
        return false;
    d->window = window;
    d->refresh = refresh;
    d->arg = arg;
    if (!QelDialogWindowOpen(window, OnClosed, d))
    {
        QelDiagnosticWindowRelease(d);
        return false;
    }
    QelMainLoop* loop = QelMainLoopGetMain();
    if (interval > 0 && refresh && loop)
    {
        d->loop = loop;
        d->timer = QelMainLoopAddTimer(loop, interval, interval, refresh, arg);
    }
    return true;
}

void QelDiagnosticWindowClose(QelDiagnosticWindow* d)
{
    QelDialogWindowClose(d->window);
}

void QelDiagnosticWindowRelease(QelDiagnosticWindow* d)
{
    QelDialogWindow* window = d->window;
    d->window = nullptr;
    QelDialogWindowDestroy(window);
}
