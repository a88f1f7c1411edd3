// Scripted V4L2 devices for the Linux back end's tests: the requests the
// back end makes, answered from a script. A descriptor is a real eventfd, so
// that the back end's poll works unchanged: it counts the buffers that are
// ready to dequeue, and an unplugged device leaves it readable.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "QelCameraTesting.h"

namespace
{

// One streaming buffer: the memory that ScriptedMmap hands out and the v4l2_buffer that
// VIDIOC_QUERYBUF and VIDIOC_DQBUF copy to the caller.
struct Buffer
{
    std::unique_ptr<uint8_t[]> bytes;
    v4l2_buffer info;
};

// A device is shared by its path entry and by each open descriptor, so it outlives removal or a
// reset until the last descriptor closes. Its script stays as added, while the other fields change
// with the requests.
struct Device
{
    QelCameraScriptedDevice script;
    bool gone = false;
    QelCameraScriptedState state = {};
    v4l2_pix_format format = {};
    std::vector<Buffer> buffers;
    // Both queues hold indexes into `buffers`. VIDIOC_QBUF appends to `queued`, a delivery moves
    // the front index to `done`, and VIDIOC_DQBUF takes it from there.
    std::deque<uint32_t> queued; // waiting for a picture
    std::deque<uint32_t> done;   // waiting to be dequeued
    // The descriptor that asked for VIDIOC_STREAMON, which is the one deliveries signal; -1 while
    // not streaming.
    int streamingFd = -1;
};

// Guards both maps and the devices in them. The entry points take it once and the helpers rely on
// it being held; it is not recursive, so a helper must not lock it again.
std::mutex g_mutex;
std::map<std::string, std::shared_ptr<Device>> g_devices;
std::map<int, std::shared_ptr<Device>> g_descriptors;

// Adds one to the descriptor's eventfd counter, which makes it readable for poll.
void Signal(int fd)
{
    const uint64_t one = 1;
    if (write(fd, &one, sizeof one) != sizeof one)
        perror("scripted camera signal");
}

// Bytes per pixel of the luma or packed plane; 0 for compressed formats.
uint32_t BytesPerPixel(uint32_t pixelFormat)
{
    switch (pixelFormat)
    {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        return 2;
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
    case V4L2_PIX_FMT_YUV420:
    case v4l2_fourcc('B', 'Y', 'R', '1'): // a Bayer mosaic, one byte per sample
        return 1;
    case V4L2_PIX_FMT_BGR24:
        return 3;
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_XBGR32:
        return 4;
    default:
        return 0;
    }
}

bool Planar420(uint32_t pixelFormat)
{
    return pixelFormat == V4L2_PIX_FMT_NV12 || pixelFormat == V4L2_PIX_FMT_NV21 ||
           pixelFormat == V4L2_PIX_FMT_YUV420;
}

// Cuts text that does not fit and still ends it with a zero byte, as the fixed-size V4L2 name
// fields need.
void CopyText(uint8_t* out, size_t size, const std::string& text)
{
    snprintf(reinterpret_cast<char*>(out), size, "%s", text.c_str());
}

// Sets errno and gives the -1 of a failed system call, so a handler can return the result
// directly.
int Fail(int error)
{
    errno = error;
    return -1;
}

// The entries of one pixel format, in the script's order.
std::vector<const QelCameraScriptedFormat*> Entries(const Device& d, uint32_t pixelFormat)
{
    // The pointers lead into the device's own script and are good only while that device lives.
    std::vector<const QelCameraScriptedFormat*> out;
    for (const QelCameraScriptedFormat& f : d.script.formats)
        if (f.pixelFormat == pixelFormat)
            out.push_back(&f);
    return out;
}

bool Holds(const QelCameraScriptedFormat& f, uint32_t w, uint32_t h)
{
    // A discrete entry needs the exact size; a stepwise one takes any size within its bounds,
    // without looking at the step.
    if (f.stepWidth == 0)
        return f.width == w && f.height == h;
    return w >= f.minWidth && w <= f.width && h >= f.minHeight && h <= f.height;
}

int EnumFormat(Device& d, v4l2_fmtdesc* desc)
{
    // The script may list a pixel format once per size, but V4L2 enumerates each format once.
    // Entries YUYV, YUYV, NV12 give YUYV at index 0, NV12 at index 1 and EINVAL at index 2, which
    // ends the caller's loop.
    std::vector<uint32_t> distinct;
    for (const QelCameraScriptedFormat& f : d.script.formats)
        if (std::find(distinct.begin(), distinct.end(), f.pixelFormat) == distinct.end())
            distinct.push_back(f.pixelFormat);
    if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc->index >= distinct.size())
        return Fail(EINVAL);
    desc->pixelformat = distinct[desc->index];
    return 0;
}

int EnumSize(Device& d, v4l2_frmsizeenum* size)
{
    const auto entries = Entries(d, size->pixel_format);
    if (size->index >= entries.size())
        return Fail(EINVAL);
    const QelCameraScriptedFormat& f = *entries[size->index];
    if (f.stepWidth == 0)
    {
        size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        size->discrete = {f.width, f.height};
        return 0;
    }
    // A stepwise range is a single answer, so it is given at index 0 only and the next index ends
    // the enumeration.
    if (size->index != 0)
        return Fail(EINVAL);
    size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
    size->stepwise = {f.minWidth, f.width, f.stepWidth, f.minHeight, f.height, f.stepHeight};
    return 0;
}

// The first entry of the pixel format that holds the size decides the answer; later entries that
// would also match are not consulted.
int EnumInterval(Device& d, v4l2_frmivalenum* ival)
{
    for (const QelCameraScriptedFormat* f : Entries(d, ival->pixel_format))
    {
        if (!Holds(*f, ival->width, ival->height))
            continue;
        if (f->stepwiseIntervals)
        {
            // A range needs exactly two intervals, shortest then longest, and is answered once, at
            // index 0.
            if (ival->index != 0 || f->intervals.size() != 2)
                return Fail(EINVAL);
            ival->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
            ival->stepwise.min = {f->intervals[0].numerator, f->intervals[0].denominator};
            ival->stepwise.max = {f->intervals[1].numerator, f->intervals[1].denominator};
            ival->stepwise.step = {1, 1};
            return 0;
        }
        // With an empty interval list this already fails at index 0, which is how a device that
        // cannot list intervals looks to the caller.
        if (ival->index >= f->intervals.size())
            return Fail(EINVAL);
        ival->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        ival->discrete = {f->intervals[ival->index].numerator,
                          f->intervals[ival->index].denominator};
        return 0;
    }
    return Fail(EINVAL);
}

int SetFormat(Device& d, v4l2_format* fmt)
{
    if (d.script.setFormatError != 0)
        return Fail(d.script.setFormatError);
    if (d.streamingFd >= 0)
        return Fail(EBUSY);
    // A reference into the caller's structure: the adjustments below are the answer the caller
    // reads back.
    v4l2_pix_format& pix = fmt->fmt.pix;
    // Like a driver: a format the device lacks becomes its first.
    if (Entries(d, pix.pixelformat).empty() && !d.script.formats.empty())
        pix.pixelformat = d.script.formats[0].pixelFormat;
    const uint32_t bpp = BytesPerPixel(pix.pixelformat);
    pix.field = V4L2_FIELD_NONE;
    // NV12 at 640x480 with a rowPadding of 64 gives 704 bytes per line and 704 * 480 = 337920 for
    // luma; the 240 chroma rows below add 168960, so sizeimage becomes 506880. Compressed formats
    // have no line length and get two bytes per pixel as room for a picture.
    pix.bytesperline = bpp ? pix.width * bpp + d.script.rowPadding : 0;
    pix.sizeimage = bpp ? pix.bytesperline * pix.height : pix.width * pix.height * 2;
    if (Planar420(pix.pixelformat))
        pix.sizeimage += pix.bytesperline * (pix.height / 2);
    // RequestBuffers sizes its memory from this copy, so the format has to be set before buffers
    // are requested.
    d.format = pix;
    d.state.pixelFormat = pix.pixelformat;
    d.state.width = pix.width;
    d.state.height = pix.height;
    d.state.bytesPerLine = pix.bytesperline;
    return 0;
}

int RequestBuffers(Device& d, v4l2_requestbuffers* req)
{
    // A count of 0 releases the buffers and is accepted even while streaming; any other count has
    // to wait for the stream to stop.
    if (d.streamingFd >= 0 && req->count != 0)
        return Fail(EBUSY);
    // This frees the memory behind earlier mappings, so pointers from ScriptedMmap and
    // `lastFilled` must not be used after it. The queues go too, as their indexes would refer to
    // buffers that no longer exist.
    d.buffers.clear();
    d.queued.clear();
    d.done.clear();
    for (uint32_t i = 0; i < req->count; ++i)
    {
        Buffer b;
        b.bytes.reset(new uint8_t[d.format.sizeimage]());
        b.info = {};
        b.info.index = i;
        b.info.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.info.memory = V4L2_MEMORY_MMAP;
        b.info.length = d.format.sizeimage;
        // The offset is a token for the index rather than a position in memory: buffer 2 gets
        // 131072, and ScriptedMmap shifts it back to 2. Buffers larger than 64 KiB therefore do
        // not collide.
        b.info.m.offset = i << 16;
        d.buffers.push_back(std::move(b));
    }
    d.state.buffers = req->count;
    return 0;
}

// Answers one request for a device the caller has already found and locked. `fd` matters only to
// VIDIOC_DQBUF, which reads its counter, and VIDIOC_STREAMON, which remembers it.
int Request(Device& d, int fd, unsigned long request, void* arg)
{
    switch (request)
    {
    case VIDIOC_QUERYCAP:
    {
        auto* caps = static_cast<v4l2_capability*>(arg);
        *caps = {};
        CopyText(caps->card, sizeof caps->card, d.script.card);
        CopyText(caps->driver, sizeof caps->driver, d.script.driver);
        CopyText(caps->bus_info, sizeof caps->bus_info, d.script.busInfo);
        caps->device_caps = d.script.deviceCaps;
        // V4L2_CAP_DEVICE_CAPS tells the caller that the device_caps field is filled in.
        caps->capabilities = d.script.deviceCaps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT:
        return EnumFormat(d, static_cast<v4l2_fmtdesc*>(arg));
    case VIDIOC_ENUM_FRAMESIZES:
        return EnumSize(d, static_cast<v4l2_frmsizeenum*>(arg));
    case VIDIOC_ENUM_FRAMEINTERVALS:
        return EnumInterval(d, static_cast<v4l2_frmivalenum*>(arg));
    case VIDIOC_S_FMT:
        return SetFormat(d, static_cast<v4l2_format*>(arg));
    case VIDIOC_S_PARM:
    {
        // The interval is recorded as asked and left unchanged in the answer.
        const auto& t = static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe;
        d.state.interval = {t.numerator, t.denominator};
        return 0;
    }
    case VIDIOC_CROPCAP:
    {
        auto* crop = static_cast<v4l2_cropcap*>(arg);
        crop->pixelaspect = {d.script.pixelAspect.numerator, d.script.pixelAspect.denominator};
        return 0;
    }
    case VIDIOC_QUERYCTRL:
    case VIDIOC_S_CTRL:
    {
        // The two requests pass different structures, so the id is read through the type that
        // belongs to the request.
        const uint32_t id = request == VIDIOC_QUERYCTRL ? static_cast<v4l2_queryctrl*>(arg)->id
                                                        : static_cast<v4l2_control*>(arg)->id;
        const int bit = id == V4L2_CID_AUTO_WHITE_BALANCE ? QEL_CAMERA_AUTO_WHITE_BALANCE
                        : id == V4L2_CID_EXPOSURE_AUTO    ? QEL_CAMERA_AUTO_EXPOSURE
                        : id == V4L2_CID_FOCUS_AUTO       ? QEL_CAMERA_AUTO_FOCUS
                                                          : -1;
        // An unknown control leaves -1, which has to be ruled out before the shift. A known one
        // also needs its bit in the script's `controls`.
        if (bit < 0 || !(d.script.controls & (1u << bit)))
            return Fail(EINVAL);
        if (request == VIDIOC_S_CTRL)
            d.state.controls.emplace_back(id, static_cast<v4l2_control*>(arg)->value);
        else
            static_cast<v4l2_queryctrl*>(arg)->flags = 0;
        return 0;
    }
    case VIDIOC_REQBUFS:
        return RequestBuffers(d, static_cast<v4l2_requestbuffers*>(arg));
    case VIDIOC_QUERYBUF:
    {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        if (buf->index >= d.buffers.size())
            return Fail(EINVAL);
        *buf = d.buffers[buf->index].info;
        return 0;
    }
    case VIDIOC_QBUF:
    {
        const auto* buf = static_cast<v4l2_buffer*>(arg);
        if (buf->index >= d.buffers.size())
            return Fail(EINVAL);
        d.queued.push_back(buf->index);
        return 0;
    }
    case VIDIOC_DQBUF:
    {
        // Checked before the read, so that an empty queue leaves the counter untouched.
        if (d.done.empty())
            return Fail(EAGAIN);
        // The eventfd is in semaphore mode, so this read takes off exactly one, matching the one
        // buffer popped below. Deliveries signal the streaming descriptor, so the dequeue has to
        // come through that same descriptor.
        uint64_t n = 0;
        if (read(fd, &n, sizeof n) != sizeof n)
            return Fail(EAGAIN);
        *static_cast<v4l2_buffer*>(arg) = d.buffers[d.done.front()].info;
        d.done.pop_front();
        d.state.lastDequeued = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
        return 0;
    }
    case VIDIOC_STREAMON:
        d.streamingFd = fd;
        d.state.streaming = true;
        return 0;
    case VIDIOC_STREAMOFF:
        d.streamingFd = -1;
        d.state.streaming = false;
        // Buffers stay allocated but lose their place in both queues; they have to be queued again
        // before another delivery can fill them.
        d.queued.clear();
        d.done.clear();
        return 0;
    default:
        // ENOTTY is the usual errno for a request a device does not implement.
        return Fail(ENOTTY);
    }
}

int ScriptedOpen(const char* path, int)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_devices.find(path);
    if (it == g_devices.end() || it->second->gone)
        return Fail(ENOENT);
    // EFD_SEMAPHORE makes each read take one instead of the whole count, and EFD_NONBLOCK keeps a
    // read in VIDIOC_DQBUF from waiting while g_mutex is held.
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE | EFD_CLOEXEC);
    if (fd < 0)
        return -1;
    g_descriptors[fd] = it->second;
    ++it->second->state.openDescriptors;
    return fd;
}

int ScriptedClose(int fd)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_descriptors.find(fd);
    if (it == g_descriptors.end())
        return Fail(EBADF);
    Device& d = *it->second;
    --d.state.openDescriptors;
    // Without this a later delivery would signal a descriptor number that is closed or already
    // belongs to something else.
    if (d.streamingFd == fd)
    {
        d.streamingFd = -1;
        d.state.streaming = false;
    }
    // Erasing may destroy a device that was removed earlier, so `d` must not be used past this
    // point.
    g_descriptors.erase(it);
    return close(fd);
}

int ScriptedIoctl(int fd, unsigned long request, void* arg)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_descriptors.find(fd);
    if (it == g_descriptors.end())
        return Fail(EBADF);
    if (it->second->gone)
        return Fail(ENODEV);
    return Request(*it->second, fd, request, arg);
}

// Returns the buffer's own heap memory, so the back end reads the very bytes a delivery writes.
// The length may be shorter than the buffer but not longer.
void* ScriptedMmap(void*, size_t length, int, int, int fd, off_t offset)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_descriptors.find(fd);
    const size_t index = size_t(offset) >> 16;
    if (it == g_descriptors.end() || index >= it->second->buffers.size() ||
        length > it->second->buffers[index].info.length)
    {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return it->second->buffers[index].bytes.get();
}

int ScriptedMunmap(void*, size_t)
{
    // Nothing to undo: the device owns the memory and frees it with the next VIDIOC_REQBUFS or at
    // its own end.
    return 0;
}

} // namespace

const QelCameraSystemCalls kQelCameraScriptedSystemCalls = {
    ScriptedOpen, ScriptedClose, ScriptedIoctl, ScriptedMmap, ScriptedMunmap};

void QelCameraScriptedReset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Descriptors that are still open keep their device and go on being answered, since it is not
    // marked as gone.
    g_devices.clear();
}

void QelCameraScriptedAdd(const QelCameraScriptedDevice& device)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto d = std::make_shared<Device>();
        d->script = device;
        // An earlier device at the same path is replaced; descriptors opened on it stay with the
        // old one.
        g_devices[device.path] = d;
    }
    // The file appears only after the device is registered, so a folder watch that reacts at once
    // can already open it.
    const int fd = open(device.path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

void QelCameraScriptedRemove(const char* path)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const auto it = g_devices.find(path);
        if (it == g_devices.end())
            return;
        // From here on ScriptedIoctl fails before VIDIOC_DQBUF can read the counter, so the signal
        // below is not consumed and poll keeps reporting the descriptor.
        it->second->gone = true;
        for (const auto& [fd, device] : g_descriptors)
            if (device == it->second)
                Signal(fd);
        g_devices.erase(it);
    }
}

QelCameraScriptedState QelCameraScriptedGetState(const char* path)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_devices.find(path);
    // Gives a copy taken under the lock; an unknown or removed path gives a zeroed state.
    return it == g_devices.end() ? QelCameraScriptedState{} : it->second->state;
}

bool QelCameraScriptedDeliver(const char* path, const void* data, size_t size, int64_t timestampNs,
                              uint32_t timestampFlags)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_devices.find(path);
    if (it == g_devices.end())
        return false;
    Device& d = *it->second;
    // Also false when the device is unknown or not streaming; nothing is written in these cases.
    if (d.streamingFd < 0 || d.queued.empty())
        return false;
    Buffer& b = d.buffers[d.queued.front()];
    d.queued.pop_front();
    // A picture larger than the buffer is cut to its length. A smaller one leaves the rest of the
    // buffer as it was, and `bytesused` tells how much is new.
    const size_t n = std::min<size_t>(size, b.info.length);
    memcpy(b.bytes.get(), data, n);
    b.info.bytesused = uint32_t(n);
    b.info.flags = timestampFlags;
    // Splits nanoseconds into seconds and microseconds: 1234567890 becomes 1 s and 234567 us, and
    // the last 890 ns are dropped.
    b.info.timestamp.tv_sec = timestampNs / 1000000000;
    b.info.timestamp.tv_usec = (timestampNs % 1000000000) / 1000;
    d.done.push_back(b.info.index);
    d.state.lastFilled = b.bytes.get();
    // One signal for each buffer added to `done` lets the back end dequeue once per wake-up and
    // still find the remaining ones.
    Signal(d.streamingFd);
    return true;
}
