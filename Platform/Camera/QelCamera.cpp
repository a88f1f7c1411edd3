// The camera layer's back-end selection.
#include "QelCamera.h"

#include <atomic>

namespace
{
std::atomic<const QelCameraOps*> g_ops{&kQelCameraLinuxOps};
} // namespace

void QelCameraInitialize(const QelCameraOps* ops)
{
    g_ops.store(ops ? ops : &kQelCameraLinuxOps);
}

const QelCameraOps* QelCameraGetOps()
{
    return g_ops.load();
}
