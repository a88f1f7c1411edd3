// The sound layer's back-end selection.
#include "QelAudio.h"

#include <atomic>

namespace
{
std::atomic<const QelAudioOps*> g_ops{&kQelAudioLinuxOps};
} // namespace

void QelAudioInitialize(const QelAudioOps* ops)
{
    g_ops.store(ops ? ops : &kQelAudioLinuxOps);
}

const QelAudioOps* QelAudioGetOps()
{
    return g_ops.load();
}
