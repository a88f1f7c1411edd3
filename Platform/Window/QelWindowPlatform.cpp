// The window layer: the back end chosen at initialisation serves every call.
#include "QelWindow.h"

#include <atomic>

namespace
{

std::atomic<const QelWindowOps*> g_ops{&kQelWindowXlibOps};

} // namespace

void QelWindowPlatformInitialize(const QelWindowOps* ops)
{
    g_ops.store(ops ? ops : &kQelWindowXlibOps);
}

const QelWindowOps* QelWindowPlatformGetOps()
{
    return g_ops.load();
}
