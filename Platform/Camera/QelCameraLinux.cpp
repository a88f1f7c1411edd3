// The Linux back end of the camera layer: the V4L2 video-capture nodes of
// /dev (a camera may have further nodes, for metadata say, that are left
// out), and a watcher thread that signals when a video node appears, goes
// or changes its permissions (udev sets them after creating the node).
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QelCamera.h"
#include "QelCameraTesting.h"

namespace
{

std::mutex g_mutex; // the folder and the watcher
std::string g_folder = "/dev";
std::thread g_watcher;
int g_stopFd = -1;

bool IsVideoNode(const char* name, unsigned* number)
{
    if (strncmp(name, "video", 5) != 0 || name[5] == '\0')
        return false;
    char* end = nullptr;
    const unsigned long n = strtoul(name + 5, &end, 10);
    if (*end != '\0')
        return false;
    *number = static_cast<unsigned>(n);
    return true;
}

void CopyText(char (&out)[QEL_CAMERA_TEXT_SIZE], const void* text, size_t size)
{
    const size_t n = strnlen(static_cast<const char*>(text), size);
    snprintf(out, sizeof out, "%.*s", static_cast<int>(n), static_cast<const char*>(text));
}

// Fills the entry when the node is a video-capture device.
bool Probe(const std::string& path, const char* node, QelCameraEntry* entry)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    v4l2_capability caps = {};
    const bool ok = ioctl(fd, VIDIOC_QUERYCAP, &caps) == 0;
    close(fd);
    if (!ok)
        return false;
    const uint32_t device =
        (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    if (!(device & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)))
        return false;
    memset(entry, 0, sizeof *entry);
    CopyText(entry->name, caps.card, sizeof caps.card);
    CopyText(entry->manufacturer, caps.driver, sizeof caps.driver);
    // The bus position outlives the node number, which changes with the
    // order of plugging in.
    if (caps.bus_info[0] != '\0')
        CopyText(entry->id, caps.bus_info, sizeof caps.bus_info);
    else
        snprintf(entry->id, sizeof entry->id, "%s", node);
    entry->position = 0;
    return true;
}

bool ListCameras(QelCameraEntry* entries, size_t capacity, size_t* count)
{
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        folder = g_folder;
    }
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    std::vector<std::pair<unsigned, std::string>> nodes;
    while (dirent* d = readdir(dir))
    {
        unsigned number = 0;
        if (IsVideoNode(d->d_name, &number))
            nodes.emplace_back(number, d->d_name);
    }
    closedir(dir);
    std::sort(nodes.begin(), nodes.end());
    std::vector<QelCameraEntry> found;
    for (const auto& [number, node] : nodes)
    {
        QelCameraEntry entry;
        if (!Probe(folder + "/" + node, node.c_str(), &entry))
            continue;
        // Two capture nodes on one bus: the later one is told apart by its node.
        for (const QelCameraEntry& other : found)
            if (strcmp(other.id, entry.id) == 0)
            {
                const std::string id = std::string(entry.id) + ":" + node;
                snprintf(entry.id, sizeof entry.id, "%s", id.c_str());
                break;
            }
        found.push_back(entry);
    }
    for (size_t i = 0; i < found.size() && i < capacity; ++i)
        entries[i] = found[i];
    *count = found.size();
    return true;
}

void Watch(int inotifyFd, int stopFd, QelCameraChangeFn fn, void* context)
{
    alignas(inotify_event) char buffer[4096];
    for (;;)
    {
        pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        const ssize_t n = read(inotifyFd, buffer, sizeof buffer);
        bool video = false;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;)
        {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            unsigned number = 0;
            if (e->len > 0 && IsVideoNode(e->name, &number))
                video = true;
            at += sizeof(inotify_event) + e->len;
        }
        if (video)
            fn(context);
    }
}

void StopWatcherLocked()
{
    if (!g_watcher.joinable())
        return;
    const uint64_t one = 1;
    if (write(g_stopFd, &one, sizeof one) != sizeof one)
        perror("camera watcher stop");
    g_watcher.join();
    close(g_stopFd);
    g_stopFd = -1;
}

void SetChangeListener(QelCameraChangeFn fn, void* context)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    StopWatcherLocked();
    if (fn == nullptr)
        return;
    const int inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0)
        return;
    if (inotify_add_watch(inotifyFd, g_folder.c_str(),
                          IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO) < 0 ||
        (g_stopFd = eventfd(0, EFD_CLOEXEC)) < 0)
    {
        close(inotifyFd);
        return;
    }
    const int stopFd = g_stopFd;
    g_watcher = std::thread(
        [=]
        {
            Watch(inotifyFd, stopFd, fn, context);
            close(inotifyFd);
        });
}

} // namespace

const QelCameraOps kQelCameraLinuxOps = {"linux", ListCameras, SetChangeListener};

void QelCameraLinuxSetDeviceFolderForTesting(const char* folder)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_folder = folder ? folder : "/dev";
}
