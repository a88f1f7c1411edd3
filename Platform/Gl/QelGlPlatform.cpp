// The OpenGL layer: the back end chosen at initialisation serves every call,
// and the entry points are loaded through it once per choice.
#include <mutex>

#include "QelGl.h"

namespace
{

std::mutex g_mutex;
const QelGlOps* g_ops = &kQelGlGlxOps;
QelGlApi g_api;
bool g_loaded = false;

} // namespace

void QelGlPlatformInitialize(const QelGlOps* ops)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ops = ops ? ops : &kQelGlGlxOps;
    g_loaded = false;
}

const QelGlOps* QelGlPlatformGetOps()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_ops;
}

const QelGlApi* QelGlGetApi()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_loaded)
    {
#define QEL_GL_API_LOAD(name)                                                                      \
    g_api.name = reinterpret_cast<decltype(g_api.name)>(g_ops->getProcAddress("gl" #name));
        QEL_GL_ENTRY_POINTS(QEL_GL_API_LOAD)
#undef QEL_GL_API_LOAD
        g_loaded = true;
    }
    return &g_api;
}
