// The prompt layer: the back end chosen at initialisation runs each alert.
#include "QelDialog.h"

#include <atomic>

namespace
{

std::atomic<const QelDialogOps*> g_ops{&kQelDialogXlibOps};

} // namespace

void QelDialogInitialize(const QelDialogOps* ops)
{
    g_ops.store(ops ? ops : &kQelDialogXlibOps);
}

const QelDialogOps* QelDialogGetOps()
{
    return g_ops.load();
}

int32_t QelDialogRunAlert(const QelDialogAlert* alert, bool* suppressed)
{
    bool ignored = false;
    if (!suppressed)
        suppressed = &ignored;
    *suppressed = false;
    if (!alert)
        return QEL_DIALOG_NOT_SHOWN;
    return g_ops.load()->runAlert(alert, suppressed);
}
