// The virtual back end of the camera layer: scripted cameras; changes signal
// the listener on the scripting thread, outside the lock.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "QelCamera.h"
#include "QelCameraTesting.h"

namespace
{

struct Camera
{
    std::string id;
    std::string name;
    std::string manufacturer;
    int32_t position;
};

std::mutex g_mutex;
std::vector<Camera> g_cameras;
uint32_t g_listFailures = 0;
uint64_t g_changes = 0;
QelCameraChangeFn g_changeFn = nullptr;
void* g_changeContext = nullptr;
// Held while the listener runs, so that replacing it waits for the call.
std::mutex g_listenerMutex;

void Signal()
{
    std::lock_guard<std::mutex> call(g_listenerMutex);
    QelCameraChangeFn fn;
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_changes;
        fn = g_changeFn;
        context = g_changeContext;
    }
    if (fn)
        fn(context);
}

bool ListCameras(QelCameraEntry* entries, size_t capacity, size_t* count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_listFailures > 0)
    {
        --g_listFailures;
        return false;
    }
    for (size_t i = 0; i < g_cameras.size() && i < capacity; ++i)
    {
        QelCameraEntry& e = entries[i];
        std::memset(&e, 0, sizeof e);
        std::snprintf(e.id, sizeof e.id, "%s", g_cameras[i].id.c_str());
        std::snprintf(e.name, sizeof e.name, "%s", g_cameras[i].name.c_str());
        std::snprintf(e.manufacturer, sizeof e.manufacturer, "%s",
                      g_cameras[i].manufacturer.c_str());
        e.position = g_cameras[i].position;
    }
    *count = g_cameras.size();
    return true;
}

void SetChangeListener(QelCameraChangeFn fn, void* context)
{
    std::lock_guard<std::mutex> call(g_listenerMutex);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_changeFn = fn;
    g_changeContext = context;
}

} // namespace

const QelCameraOps kQelCameraVirtualOps = {"virtual", ListCameras, SetChangeListener};

void QelCameraVirtualReset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_cameras.clear();
    g_listFailures = 0;
    g_changes = 0;
}

void QelCameraVirtualAdd(const QelCameraVirtualCamera* camera)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Camera c = {camera->id, camera->name, camera->manufacturer ? camera->manufacturer : "",
                    camera->position};
        auto it = std::find_if(g_cameras.begin(), g_cameras.end(),
                               [&](const Camera& k) { return k.id == c.id; });
        if (it != g_cameras.end())
            *it = c;
        else
            g_cameras.push_back(c);
    }
    Signal();
}

void QelCameraVirtualRemove(const char* id)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_cameras.erase(std::remove_if(g_cameras.begin(), g_cameras.end(),
                                       [&](const Camera& k) { return k.id == id; }),
                        g_cameras.end());
    }
    Signal();
}

void QelCameraVirtualFailNextList(uint32_t count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_listFailures = count;
}

uint64_t QelCameraVirtualChangeCount()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_changes;
}
