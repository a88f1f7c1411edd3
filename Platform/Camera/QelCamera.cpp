// The camera layer's back-end selection.
#include "QelCamera.h"

#include <atomic>

namespace
{
// Holds a table from the start and is never null, so QelCameraGetOps works before any
// QelCameraInitialize.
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

int64_t QelCameraFractionToNs(QelCameraFraction fraction)
{
    // Widening before multiplying prevents overflow: even the largest numerator gives about
    // 4.3e18, which fits int64_t. 1/30 gives 33333333.
    return fraction.denominator
               ? int64_t(fraction.numerator) * 1000000000 / int64_t(fraction.denominator)
               : 0;
}
