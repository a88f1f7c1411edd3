// The Linux back end of the camera layer: the V4L2 video-capture nodes of
// /dev (a camera may have further nodes, for metadata say, that are left
// out), a watcher thread that signals when a video node appears, goes or
// changes its permissions (udev sets them after creating the node), the
// modes of a node, and capture through memory-mapped streaming buffers
// dequeued by one thread per started session. V4L2 has no suspended state:
// a session is never suspended.
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The capture nodes in node order, with their paths.
bool Scan(std::vector<QelCameraEntry>* found, std::vector<std::string>* paths)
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
    for (const auto& [number, node] : nodes)
    {
        QelCameraEntry entry;
        if (!Probe(folder + "/" + node, node.c_str(), &entry))
            continue;
        // Two capture nodes on one bus: the later one is told apart by its node.
        for (const QelCameraEntry& other : *found)
            if (strcmp(other.id, entry.id) == 0)
            {
                const std::string id = std::string(entry.id) + ":" + node;
                snprintf(entry.id, sizeof entry.id, "%s", id.c_str());
                break;
            }
        found->push_back(entry);
        paths->push_back(folder + "/" + node);
    }
    return true;
}

bool ListCameras(QelCameraEntry* entries, size_t capacity, size_t* count)
{
    std::vector<QelCameraEntry> found;
    std::vector<std::string> paths;
    if (!Scan(&found, &paths))
        return false;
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

int Xioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do
        r = ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// The node of the camera with this id, opened; -1 when it is not there.
int OpenById(const char* id, int flags)
{
    std::vector<QelCameraEntry> found;
    std::vector<std::string> paths;
    if (!Scan(&found, &paths))
        return -1;
    for (size_t i = 0; i < found.size(); ++i)
        if (strcmp(found[i].id, id) == 0)
            return open(paths[i].c_str(), flags | O_CLOEXEC);
    return -1;
}

int64_t IntervalNs(const v4l2_fract& f)
{
    return f.denominator ? int64_t(f.numerator) * 1000000000 / f.denominator : 0;
}

bool ListModes(const char* id, QelCameraMode* modes, size_t capacity, size_t* count)
{
    const int fd = OpenById(id, O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return false;
    std::vector<QelCameraMode> out;
    auto add = [&](uint32_t format, uint32_t w, uint32_t h, int64_t interval) {
        out.push_back({format, int32_t(w), int32_t(h), interval});
    };
    v4l2_fmtdesc desc = {};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (desc.index = 0; Xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index)
    {
        v4l2_frmsizeenum size = {};
        size.pixel_format = desc.pixelformat;
        for (size.index = 0; Xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index)
        {
            // Stepwise sizes: the largest stands for the range.
            const uint32_t w = size.type == V4L2_FRMSIZE_TYPE_DISCRETE ? size.discrete.width
                                                                       : size.stepwise.max_width;
            const uint32_t h = size.type == V4L2_FRMSIZE_TYPE_DISCRETE ? size.discrete.height
                                                                       : size.stepwise.max_height;
            v4l2_frmivalenum ival = {};
            ival.pixel_format = desc.pixelformat;
            ival.width = w;
            ival.height = h;
            bool any = false;
            for (ival.index = 0; Xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0; ++ival.index)
            {
                any = true;
                if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE)
                    add(desc.pixelformat, w, h, IntervalNs(ival.discrete));
                else
                {
                    add(desc.pixelformat, w, h, IntervalNs(ival.stepwise.max));
                    add(desc.pixelformat, w, h, IntervalNs(ival.stepwise.min));
                    break;
                }
            }
            if (!any)
                add(desc.pixelformat, w, h, 0);
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE)
                break;
        }
    }
    close(fd);
    for (size_t i = 0; i < out.size() && i < capacity; ++i)
        modes[i] = out[i];
    *count = out.size();
    return true;
}

// A session of this back end; QelCameraSession is only its opaque name
// outside.
struct Session
{
    int fd = -1;
    QelCameraSessionCallbacks callbacks = {};
    void* context = nullptr;
    std::vector<std::pair<void*, size_t>> buffers;
    v4l2_pix_format format = {};
    int stopFd = -1;
    std::thread thread;
};

Session* Of(QelCameraSession* session)
{
    return reinterpret_cast<Session*>(session);
}

void Capture(Session* s)
{
    for (;;)
    {
        pollfd fds[2] = {{s->fd, POLLIN, 0}, {s->stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        v4l2_buffer buf = {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (Xioctl(s->fd, VIDIOC_DQBUF, &buf) < 0)
        {
            if (errno == EAGAIN)
                continue;
            return; // the device went away
        }
        const auto* base = static_cast<const uint8_t*>(s->buffers[buf.index].first);
        QelCameraFrame frame = {};
        frame.format = s->format.pixelformat;
        frame.width = int32_t(s->format.width);
        frame.height = int32_t(s->format.height);
        frame.planes[0] = base;
        frame.bytesPerRow[0] = int32_t(s->format.bytesperline);
        frame.planeCount = 1;
        if (s->format.pixelformat == V4L2_PIX_FMT_NV12 ||
            s->format.pixelformat == V4L2_PIX_FMT_NV21)
        {
            frame.planeCount = 2;
            frame.planes[1] = base + size_t(s->format.bytesperline) * s->format.height;
            frame.bytesPerRow[1] = frame.bytesPerRow[0];
        }
        frame.size = buf.bytesused;
        frame.elapsedTime =
            int64_t(buf.timestamp.tv_sec) * 1000000000 + buf.timestamp.tv_usec * 1000;
        s->callbacks.frame(s->context, &frame);
        Xioctl(s->fd, VIDIOC_QBUF, &buf);
    }
}

QelCameraSession* Open(const char* id, const QelCameraSessionCallbacks* callbacks, void* context)
{
    const int fd = OpenById(id, O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    auto* s = new Session;
    s->fd = fd;
    s->callbacks = *callbacks;
    s->context = context;
    return reinterpret_cast<QelCameraSession*>(s);
}

void ReleaseBuffers(Session* s)
{
    for (auto& [address, length] : s->buffers)
        munmap(address, length);
    s->buffers.clear();
    v4l2_requestbuffers req = {};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    Xioctl(s->fd, VIDIOC_REQBUFS, &req);
}

void Stop(QelCameraSession* handle)
{
    Session* s = Of(handle);
    if (!s->thread.joinable())
        return;
    const uint64_t one = 1;
    if (write(s->stopFd, &one, sizeof one) != sizeof one)
        perror("camera capture stop");
    // A stop from inside the frame callback ends the thread after the
    // callback; the next stop, start or close from elsewhere joins it.
    if (s->thread.get_id() == std::this_thread::get_id())
        return;
    s->thread.join();
    close(s->stopFd);
    s->stopFd = -1;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Xioctl(s->fd, VIDIOC_STREAMOFF, &type);
    ReleaseBuffers(s);
}

bool Start(QelCameraSession* handle, const QelCameraMode* mode, bool)
{
    Stop(handle);
    Session* s = Of(handle);
    v4l2_format fmt = {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.pixelformat = mode->format;
    fmt.fmt.pix.width = uint32_t(mode->width);
    fmt.fmt.pix.height = uint32_t(mode->height);
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (Xioctl(s->fd, VIDIOC_S_FMT, &fmt) < 0)
        return false;
    s->format = fmt.fmt.pix;
    v4l2_streamparm parm = {};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {uint32_t(mode->interval / 1000), 1000000};
    Xioctl(s->fd, VIDIOC_S_PARM, &parm); // a camera with a fixed rate keeps it
    v4l2_requestbuffers req = {};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (Xioctl(s->fd, VIDIOC_REQBUFS, &req) < 0 || req.count == 0)
        return false;
    for (uint32_t i = 0; i < req.count; ++i)
    {
        v4l2_buffer buf = {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        void* address = MAP_FAILED;
        if (Xioctl(s->fd, VIDIOC_QUERYBUF, &buf) == 0)
            address =
                mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, buf.m.offset);
        if (address == MAP_FAILED || Xioctl(s->fd, VIDIOC_QBUF, &buf) < 0)
        {
            if (address != MAP_FAILED)
                munmap(address, buf.length);
            ReleaseBuffers(s);
            return false;
        }
        s->buffers.emplace_back(address, buf.length);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(s->fd, VIDIOC_STREAMON, &type) < 0 || (s->stopFd = eventfd(0, EFD_CLOEXEC)) < 0)
    {
        ReleaseBuffers(s);
        return false;
    }
    s->thread = std::thread(Capture, s);
    return true;
}

bool IsSuspended(QelCameraSession*)
{
    return false;
}

void Close(QelCameraSession* handle)
{
    Stop(handle);
    Session* s = Of(handle);
    close(s->fd);
    delete s;
}

} // namespace

const QelCameraOps kQelCameraLinuxOps = {"linux", ListCameras, SetChangeListener, ListModes, Open,
                                         Start,   Stop,        IsSuspended,       Close};

void QelCameraLinuxSetDeviceFolderForTesting(const char* folder)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_folder = folder ? folder : "/dev";
}
