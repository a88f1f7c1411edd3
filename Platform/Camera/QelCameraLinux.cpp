// The Linux back end of the camera layer: the V4L2 video-capture nodes of
// /dev (a camera may have further nodes, for metadata say, that are left
// out), a watcher thread that signals when a video node appears or goes
// (from udev's "video4linux" events where udev runs, else from inotify on
// the folder, which also sees udev set a node's permissions), or when a
// started camera answers ENODEV, the formats of a node, and capture
// through memory-mapped streaming buffers dequeued by one thread per started
// session. V4L2 has no suspended state: a session is never suspended.
//
// Every call on a node goes through a table of system calls, so that tests
// put a scripted device in the kernel's place.
#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "QelCamera.h"
#include "QelCameraTesting.h"

namespace
{

int RealOpen(const char* path, int flags)
{
    return open(path, flags);
}

int RealIoctl(int fd, unsigned long request, void* argument)
{
    return ioctl(fd, request, argument);
}

const QelCameraSystemCalls kRealCalls = {RealOpen, close, RealIoctl, mmap, munmap};
std::atomic<const QelCameraSystemCalls*> g_sys{&kRealCalls};

const QelCameraSystemCalls& Sys()
{
    return *g_sys.load();
}

std::mutex g_mutex; // the folder, the watcher and the removal signal
std::string g_folder = "/dev";
std::thread g_watcher;
int g_stopFd = -1;
int g_removedFd = -1; // a started camera went: the watcher signals it

constexpr uint32_t Code(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
           uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}

// V4L2 pixel formats whose media code differs; all others keep their code.
// The first entry for a media code is the one asked for when starting.
constexpr struct
{
    uint32_t v4l2;
    uint32_t media;
} kRenamed[] = {
    {V4L2_PIX_FMT_YUV420, Code("I420")},
    {V4L2_PIX_FMT_BGR24, Code("24BG")}, // B, G, R: 3 bytes per pixel
    {V4L2_PIX_FMT_XBGR32, Code("BGRA")},
    {V4L2_PIX_FMT_BGR32, Code("BGRA")},
};

uint32_t ToMedia(uint32_t v4l2)
{
    for (const auto& r : kRenamed)
        if (r.v4l2 == v4l2)
            return r.media;
    return v4l2;
}

// Sizes offered in place of a stepwise or continuous range: those of these
// that the range holds.
constexpr struct
{
    uint32_t width, height;
} kStandardSizes[] = {
    {160, 120},  {176, 144},   {320, 240},   {352, 288},   {640, 360},
    {640, 480},  {800, 600},   {960, 540},   {1024, 768},  {1280, 720},
    {1280, 960}, {1600, 1200}, {1920, 1080}, {2560, 1440}, {3840, 2160},
};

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

int Xioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do
        r = Sys().ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

std::string Text(const uint8_t* text, size_t size)
{
    return std::string(reinterpret_cast<const char*>(text),
                       strnlen(reinterpret_cast<const char*>(text), size));
}

// The name under the by-id folder that links to this node; empty when none.
std::string StableName(const std::string& folder, const char* node)
{
    const std::string byId = folder + "/v4l/by-id";
    DIR* dir = opendir(byId.c_str());
    if (dir == nullptr)
        return std::string();
    std::string found;
    while (dirent* d = readdir(dir))
    {
        if (d->d_name[0] == '.')
            continue;
        char target[512];
        const ssize_t n = readlink((byId + "/" + d->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        const char* base = strrchr(target, '/');
        base = base ? base + 1 : target;
        // The first in name order, so that the answer does not depend on the
        // order of the folder.
        if (strcmp(base, node) == 0 && (found.empty() || found > d->d_name))
            found = d->d_name;
    }
    closedir(dir);
    return found;
}

// Fills the entry when the node is a video-capture device.
bool Probe(const std::string& folder, const char* node, QelCameraEntry* entry)
{
    const int fd = Sys().open((folder + "/" + node).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    v4l2_capability caps = {};
    const bool ok = Xioctl(fd, VIDIOC_QUERYCAP, &caps) == 0;
    Sys().close(fd);
    if (!ok)
        return false;
    const uint32_t device =
        (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    if (!(device & V4L2_CAP_VIDEO_CAPTURE))
        return false;
    memset(entry, 0, sizeof *entry);
    const std::string card = Text(caps.card, sizeof caps.card);
    snprintf(entry->name, sizeof entry->name, "%s", card.c_str());
    snprintf(entry->manufacturer, sizeof entry->manufacturer, "%s",
             Text(caps.driver, sizeof caps.driver).c_str());
    // Node numbers change with the order of plugging in; the by-id link and
    // the bus position do not.
    std::string id = StableName(folder, node);
    if (id.empty())
        id = "v4l2:" + Text(caps.bus_info, sizeof caps.bus_info) + card;
    snprintf(entry->id, sizeof entry->id, "%s", id.c_str());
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
        if (!Probe(folder, node.c_str(), &entry))
            continue;
        // Two capture nodes of one name: the later one is told apart by its
        // node, so that every id stays unique.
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

// udev's monitor of video4linux devices, when udev runs and the folder is
// the system's /dev; NULL otherwise.
udev_monitor* OpenUdevMonitor(const std::string& folder)
{
    if (folder != "/dev" || access("/run/udev/control", F_OK) != 0)
        return nullptr;
    udev* context = udev_new();
    if (context == nullptr)
        return nullptr;
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    udev_unref(context); // the monitor keeps its own reference
    if (monitor == nullptr)
        return nullptr;
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor, "video4linux", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0)
    {
        udev_monitor_unref(monitor);
        return nullptr;
    }
    return monitor;
}

// One udev event: whether it is about a camera, and which way.
bool ReadUdevEvent(udev_monitor* monitor, bool* added)
{
    udev_device* device = udev_monitor_receive_device(monitor);
    if (device == nullptr)
        return false;
    const char* action = udev_device_get_action(device);
    const bool known =
        action != nullptr && (strcmp(action, "add") == 0 || strcmp(action, "remove") == 0 ||
                              strcmp(action, "change") == 0);
    *added = known && strcmp(action, "remove") != 0;
    udev_device_unref(device);
    return known;
}

// inotify's events on the folder: whether a video node came or went.
bool ReadFolderEvents(int inotifyFd, bool* added)
{
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = read(inotifyFd, buffer, sizeof buffer);
    bool came = false, went = false;
    for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;)
    {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        unsigned number = 0;
        if (e->len > 0 && IsVideoNode(e->name, &number))
            (e->mask & (IN_DELETE | IN_MOVED_FROM) ? went : came) = true;
        at += sizeof(inotify_event) + e->len;
    }
    *added = came;
    return came || went;
}

// The source of arrivals is udev's monitor or inotify's descriptor.
void Watch(int inotifyFd, udev_monitor* monitor, int stopFd, int removedFd, QelCameraChangeFn fn,
           void* context)
{
    const int sourceFd = monitor ? udev_monitor_get_fd(monitor) : inotifyFd;
    for (;;)
    {
        pollfd fds[3] = {{sourceFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {removedFd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        if (fds[2].revents)
        {
            uint64_t n = 0;
            if (read(removedFd, &n, sizeof n) == sizeof n)
                fn(context, false);
        }
        bool added = false;
        if (fds[0].revents &&
            (monitor ? ReadUdevEvent(monitor, &added) : ReadFolderEvents(inotifyFd, &added)))
            fn(context, added);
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
    close(g_removedFd);
    g_stopFd = g_removedFd = -1;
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
        (g_stopFd = eventfd(0, EFD_CLOEXEC)) < 0 ||
        (g_removedFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0)
    {
        if (g_stopFd >= 0)
            close(g_stopFd);
        g_stopFd = -1;
        close(inotifyFd);
        return;
    }
    const int stopFd = g_stopFd, removedFd = g_removedFd;
    udev_monitor* monitor = OpenUdevMonitor(g_folder);
    g_watcher = std::thread(
        [=]
        {
            Watch(inotifyFd, monitor, stopFd, removedFd, fn, context);
            if (monitor)
                udev_monitor_unref(monitor);
            close(inotifyFd);
        });
}

// A started camera answered ENODEV: the listener hears of it on the
// watcher's thread, never on the capture thread that the change pass may
// want to join.
void SignalRemoved()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const uint64_t one = 1;
    if (g_removedFd >= 0 && write(g_removedFd, &one, sizeof one) != sizeof one)
        perror("camera removal signal");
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
            return Sys().open(paths[i].c_str(), flags | O_CLOEXEC);
    return -1;
}

// The intervals of one format and size: each discrete one as a fixed
// rate, a stepwise or continuous range as one range; 30 frames per second
// when the device lists none.
void AddIntervals(int fd, uint32_t pixelFormat, uint32_t w, uint32_t h,
                  std::vector<QelCameraFormat>* out)
{
    const uint32_t media = ToMedia(pixelFormat);
    v4l2_frmivalenum ival = {};
    ival.pixel_format = pixelFormat;
    ival.width = w;
    ival.height = h;
    bool any = false;
    for (ival.index = 0; Xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0; ++ival.index)
    {
        any = true;
        if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE)
        {
            const QelCameraFraction f = {ival.discrete.numerator, ival.discrete.denominator};
            out->push_back({media, int32_t(w), int32_t(h), f, f});
            continue;
        }
        out->push_back({media,
                        int32_t(w),
                        int32_t(h),
                        {ival.stepwise.min.numerator, ival.stepwise.min.denominator},
                        {ival.stepwise.max.numerator, ival.stepwise.max.denominator}});
        break;
    }
    if (!any)
        out->push_back({media, int32_t(w), int32_t(h), {1, 30}, {1, 30}});
}

bool ListFormats(const char* id, QelCameraFormat* formats, size_t capacity, size_t* count)
{
    const int fd = OpenById(id, O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return false;
    std::vector<QelCameraFormat> out;
    v4l2_fmtdesc desc = {};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (desc.index = 0; Xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index)
    {
        v4l2_frmsizeenum size = {};
        size.pixel_format = desc.pixelformat;
        for (size.index = 0; Xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index)
        {
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE)
            {
                AddIntervals(fd, desc.pixelformat, size.discrete.width, size.discrete.height, &out);
                continue;
            }
            const v4l2_frmsize_stepwise& s = size.stepwise;
            const uint32_t stepW = std::max(s.step_width, 1u), stepH = std::max(s.step_height, 1u);
            for (const auto& standard : kStandardSizes)
                if (standard.width >= s.min_width && standard.width <= s.max_width &&
                    standard.height >= s.min_height && standard.height <= s.max_height &&
                    (standard.width - s.min_width) % stepW == 0 &&
                    (standard.height - s.min_height) % stepH == 0)
                    AddIntervals(fd, desc.pixelformat, standard.width, standard.height, &out);
            break;
        }
    }
    Sys().close(fd);
    for (size_t i = 0; i < out.size() && i < capacity; ++i)
        formats[i] = out[i];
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
    QelCameraFraction aspect = {1, 1};
    bool dropLateFrames = true;
    int stopFd = -1;
    std::thread thread;
};

Session* Of(QelCameraSession* session)
{
    return reinterpret_cast<Session*>(session);
}

void Deliver(Session* s, const v4l2_buffer& buf)
{
    const auto* base = static_cast<const uint8_t*>(s->buffers[buf.index].first);
    QelCameraFrame frame = {};
    frame.format = ToMedia(s->format.pixelformat);
    frame.width = int32_t(s->format.width);
    frame.height = int32_t(s->format.height);
    frame.planes[0] = base;
    frame.bytesPerRow[0] = int32_t(s->format.bytesperline);
    frame.planeCount = 1;
    if (s->format.pixelformat == V4L2_PIX_FMT_NV12 || s->format.pixelformat == V4L2_PIX_FMT_NV21)
    {
        frame.planeCount = 2;
        frame.planes[1] = base + size_t(s->format.bytesperline) * s->format.height;
        frame.bytesPerRow[1] = frame.bytesPerRow[0];
    }
    frame.size = std::min<size_t>(buf.bytesused, s->buffers[buf.index].second);
    // Only a monotonic stamp can be compared with the monotonic clock.
    frame.timeValid =
        (buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC &&
        (buf.timestamp.tv_sec != 0 || buf.timestamp.tv_usec != 0);
    frame.elapsedTime = frame.timeValid ? int64_t(buf.timestamp.tv_sec) * 1000000000 +
                                              int64_t(buf.timestamp.tv_usec) * 1000
                                        : 0;
    // V4L2's pixel aspect is height to width; the frame wants the spacings.
    frame.aspectHorizontal = s->aspect.denominator;
    frame.aspectVertical = s->aspect.numerator;
    frame.orientation = QEL_CAMERA_ORIENTATION_UPRIGHT;
    s->callbacks.frame(s->context, &frame);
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
            if (errno == ENODEV)
                SignalRemoved();
            return;
        }
        // Dropping late frames: when more are ready, the older go back
        // unseen and only the newest is delivered.
        while (s->dropLateFrames)
        {
            v4l2_buffer newer = {};
            newer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            newer.memory = V4L2_MEMORY_MMAP;
            if (Xioctl(s->fd, VIDIOC_DQBUF, &newer) < 0)
                break;
            Xioctl(s->fd, VIDIOC_QBUF, &buf);
            buf = newer;
        }
        if (buf.index < s->buffers.size())
            Deliver(s, buf);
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
        Sys().munmap(address, length);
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

bool SetAutomatic(QelCameraSession* handle, QelCameraAutomatic which)
{
    Session* s = Of(handle);
    static constexpr uint32_t kControls[] = {V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CID_EXPOSURE_AUTO,
                                             V4L2_CID_FOCUS_AUTO};
    v4l2_queryctrl query = {};
    query.id = kControls[which];
    if (Xioctl(s->fd, VIDIOC_QUERYCTRL, &query) < 0 || (query.flags & V4L2_CTRL_FLAG_DISABLED))
        return false;
    v4l2_control control = {query.id, 1};
    if (which != QEL_CAMERA_AUTO_EXPOSURE)
        return Xioctl(s->fd, VIDIOC_S_CTRL, &control) == 0;
    // Exposure is a menu: the continuous automatic kind that keeps the
    // iris, else the fully automatic one.
    control.value = V4L2_EXPOSURE_APERTURE_PRIORITY;
    if (Xioctl(s->fd, VIDIOC_S_CTRL, &control) == 0)
        return true;
    control.value = V4L2_EXPOSURE_AUTO;
    return Xioctl(s->fd, VIDIOC_S_CTRL, &control) == 0;
}

// The V4L2 pixel format to ask for: the device's own code for the media
// code where it lists one, else the first of the renamed table, else the
// media code itself.
uint32_t ToV4l2(int fd, uint32_t media)
{
    v4l2_fmtdesc desc = {};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (desc.index = 0; Xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index)
        if (ToMedia(desc.pixelformat) == media)
            return desc.pixelformat;
    for (const auto& r : kRenamed)
        if (r.media == media)
            return r.v4l2;
    return media;
}

int Start(QelCameraSession* handle, const QelCameraMode* mode, bool dropLateFrames)
{
    Stop(handle);
    Session* s = Of(handle);
    v4l2_format fmt = {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.pixelformat = ToV4l2(s->fd, mode->format);
    fmt.fmt.pix.width = uint32_t(mode->width);
    fmt.fmt.pix.height = uint32_t(mode->height);
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (Xioctl(s->fd, VIDIOC_S_FMT, &fmt) < 0)
        return errno;
    // The driver may have adjusted the request; frames are described by
    // what it answered, row length included.
    s->format = fmt.fmt.pix;
    s->dropLateFrames = dropLateFrames;
    v4l2_streamparm parm = {};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (mode->interval > 0 && mode->interval <= INT64_C(4000000000))
    {
        const uint64_t divisor = std::gcd(uint64_t(mode->interval), uint64_t(1000000000));
        parm.parm.capture.timeperframe = {uint32_t(uint64_t(mode->interval) / divisor),
                                          uint32_t(1000000000 / divisor)};
        Xioctl(s->fd, VIDIOC_S_PARM, &parm); // a camera with a fixed rate keeps it
    }
    v4l2_cropcap cropcap = {};
    cropcap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    s->aspect = {1, 1};
    if (Xioctl(s->fd, VIDIOC_CROPCAP, &cropcap) == 0 && cropcap.pixelaspect.numerator != 0 &&
        cropcap.pixelaspect.denominator != 0)
        s->aspect = {cropcap.pixelaspect.numerator, cropcap.pixelaspect.denominator};
    v4l2_requestbuffers req = {};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (Xioctl(s->fd, VIDIOC_REQBUFS, &req) < 0)
        return errno;
    if (req.count == 0)
        return ENOMEM;
    for (uint32_t i = 0; i < req.count; ++i)
    {
        v4l2_buffer buf = {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        void* address = MAP_FAILED;
        if (Xioctl(s->fd, VIDIOC_QUERYBUF, &buf) == 0)
            address = Sys().mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd,
                                 buf.m.offset);
        if (address == MAP_FAILED || Xioctl(s->fd, VIDIOC_QBUF, &buf) < 0)
        {
            const int error = errno ? errno : EIO;
            if (address != MAP_FAILED)
                Sys().munmap(address, buf.length);
            ReleaseBuffers(s);
            return error;
        }
        s->buffers.emplace_back(address, buf.length);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(s->fd, VIDIOC_STREAMON, &type) < 0)
    {
        const int error = errno;
        ReleaseBuffers(s);
        return error;
    }
    if ((s->stopFd = eventfd(0, EFD_CLOEXEC)) < 0)
    {
        const int error = errno;
        Xioctl(s->fd, VIDIOC_STREAMOFF, &type);
        ReleaseBuffers(s);
        return error;
    }
    s->thread = std::thread(Capture, s);
    return 0;
}

bool IsSuspended(QelCameraSession*)
{
    return false;
}

void Close(QelCameraSession* handle)
{
    Stop(handle);
    Session* s = Of(handle);
    Sys().close(s->fd);
    delete s;
}

} // namespace

const QelCameraOps kQelCameraLinuxOps = {
    "linux", ListCameras, SetChangeListener, ListFormats, Open, SetAutomatic,
    Start,   Stop,        IsSuspended,       Close};

void QelCameraLinuxSetDeviceFolderForTesting(const char* folder)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_folder = folder ? folder : "/dev";
}

void QelCameraLinuxSetSystemCallsForTesting(const QelCameraSystemCalls* calls)
{
    g_sys.store(calls ? calls : &kRealCalls);
}
