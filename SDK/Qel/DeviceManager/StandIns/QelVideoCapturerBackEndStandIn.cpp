// Stand-in for the camera back end until the real one lands: the operations
// the camera object calls, over the camera layer (Platform/Camera). The
// camera's id is the layer's id. Frames are handed on as the system gives
// them when their rows are tight, and converted into a 4:2:0 image when the
// rows are padded or the two planes lie apart.
#include <string>

#include "Platform/Camera/QelCamera.h"
#include "SDK/Qel/DeviceManager/QelVideoCapturerBackEnd.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Video/Common/QelYuv420Convert.h"

namespace
{

// Made by Construct_ and freed by Destruct_. The session stays open across starts and stops, and
// dropLateFrames is handed to the layer at each start.
struct BackEnd
{
    QelCameraSession* session;
    bool dropLateFrames;
};

BackEnd* Of(QelVideoCapturer* c)
{
    return static_cast<BackEnd*>(c->backEnd);
}

// Bytes per pixel of plane 0, 0 when unknown.
int32_t BytesPerPixel(const QelMediaFormat* format)
{
    // Room for the four characters of the format code and the closing zero.
    char t[5];
    const std::string text = QelMediaFormatToCStr(format, t);
    for (const char* f : {"ARGB", "BGRA", "RGBA", "24BG", "raw ", "BYR1", "BYR2"})
        if (text == f)
            return 4;
    for (const char* f : {"2vuy", "yuvs", "yuvu", "yuv2", "UYVY", "YUYV", "YUY2", "HDYC"})
        if (text == f)
            return 2;
    // For planar formats this counts the luma plane alone, which has one byte per pixel; the
    // chroma samples lie in planes of their own.
    for (const char* f : {"I420", "YU12", "NV12", "NV21", "420v", "420f"})
        if (text == f)
            return 1;
    // With 0 OnFrame skips its check for padded rows, so a frame in an unlisted format is handed
    // on unconverted unless its planes lie apart.
    return 0;
}

// The 4:2:0 image of a two-plane frame whose planes lie apart; NULL for
// other two-plane formats.
QelYuv420Image* FromPlanes(QelYuv420Image* image, const QelMediaFormat* format,
                           const QelCameraFrame* f, QelAllocator* allocator)
{
    char t[5];
    const std::string text = QelMediaFormatToCStr(format, t);
    auto* convert = text == "NV12"   ? QelYuv420ImageConstructFromNV12
                    : text == "420v" ? QelYuv420ImageConstructFrom420v
                    : text == "420f" ? QelYuv420ImageConstructFrom420f
                                     : nullptr;
    if (!convert)
        return nullptr;
    // One row length is passed, that of plane 0, and it stands for both planes.
    return convert(image, f->planes[0], f->planes[1], f->bytesPerRow[0], f->width, f->height,
                   allocator, allocator);
}

// Turns one camera frame into a QelVideoFrame and gives it to the capturer. A frame that cannot be
// converted or built is dropped without notice, and the next one starts afresh.
void OnFrame(void* context, const QelCameraFrame* f)
{
    auto* c = static_cast<QelVideoCapturer*>(context);
    QelMediaFormat format;
    QelMediaFormatConstruct(&format, f->format);
    const QelTime elapsed = f->elapsedTime;
    // The elapsed time is taken as monotonic and shifted by the distance between the clocks: 40 s
    // elapsed, with the wall clock 960 s ahead, gives a stamp of 1000 s. The frame carries both
    // values.
    const QelTime stamp =
        elapsed + (QelTimeGetCurrentWallTime() - QelTimeGetCurrentMonotonicTime());
    QelYuv420Image image;
    QelYuv420Image* converted = nullptr;
    // Plane 1 is expected right behind the last row of plane 0: for 480 rows of 640 bytes at
    // offset 307200. Any other address means that one pointer cannot describe the picture. The
    // casts make the product a size_t, so it is not computed in 32-bit integers.
    const bool apart = f->planeCount == 2 &&
                       f->planes[1] != f->planes[0] + size_t(f->height) * size_t(f->bytesPerRow[0]);
    const int32_t bpp = BytesPerPixel(&format);
    if (apart)
    {
        converted = FromPlanes(&image, &format, f, c->allocator);
        if (!converted)
            return;
    }
    else if (bpp != 0 && f->bytesPerRow[0] != bpp * f->width)
    {
        // The converter takes the row length in pixels.
        converted = QelYuv420ImageConstructUsingMediaFormat(&image, &format, f->planes[0],
                                                            f->bytesPerRow[0] / bpp, f->width,
                                                            f->height, c->allocator, c->allocator);
        if (!converted)
            return;
    }
    QelVideoFrame frame;
    // The second form gets a single pointer and the total size, so it depends on the checks above
    // having ruled out separate planes. Both forms give the frame the pixel aspect 1 to 1.
    QelVideoFrame* built =
        converted ? QelVideoFrameConstruct(&frame, converted, 1, 1, elapsed, stamp, c->allocator)
                  : QelVideoFrameConstructFromStaticBuffer(&frame, f->planes[0], f->size, &format,
                                                           f->width, f->height, 1, 1, elapsed,
                                                           stamp, c->allocator);
    if (built)
    {
        QelVideoFrameSetMirrored(built, QelVideoCapturerGetPosition(c) == 0);
        // The frame is a local variable and is destructed on the next line, so the capturer must
        // take what it needs during this call.
        QelVideoCapturerAddFrame(c, built);
        QelVideoFrameDestruct(built);
    }
    // The image is released after the frame that was built from it, and also when building the
    // frame failed.
    if (converted)
        QelYuv420ImageDestruct(converted);
}

void OnSuspended(void* context, bool suspended)
{
    auto* c = static_cast<QelVideoCapturer*>(context);
    if (suspended)
        QelVideoCapturerNotifySuspended(c);
    else
        QelVideoCapturerNotifyUnsuspended(c);
}

} // namespace

bool QelVideoCapturerInitialize_()
{
    return true;
}

void QelVideoCapturerUninitialize_() {}

// Opens the camera and collects its modes; pictures are not requested until Start_. Null is
// returned when memory runs out or the camera cannot be opened, and the block allocated here is
// then given back.
QelVideoCapturer* QelVideoCapturerConstruct_(QelVideoCapturer* c)
{
    const QelCameraOps* ops = QelCameraGetOps();
    const char* id = QelStringGetCStr(&c->id);
    auto* b = static_cast<BackEnd*>(QelAllocatorAllocate(c->allocator, sizeof(BackEnd)));
    if (!b)
        return nullptr;
    // Static, so the table is still there when the layer calls back after this function has
    // returned. The capturer itself is the context of both callbacks.
    static const QelCameraSessionCallbacks callbacks = {OnFrame, OnSuspended};
    b->session = ops->open(id, &callbacks, c);
    b->dropLateFrames = true;
    if (!b->session)
    {
        QelAllocatorDeallocate(c->allocator, b, sizeof(BackEnd));
        return nullptr;
    }
    c->backEnd = b;
    // A camera whose modes cannot be read is kept with none.
    QelCameraMode modes[256];
    size_t count = 0;
    if (ops->listModes(id, modes, 256, &count))
        for (size_t i = 0; i < count && i < 256; ++i)
        {
            QelMediaFormat format;
            QelMediaFormatConstruct(&format, modes[i].format);
            QelVideoCapturerCapability capability;
            QelVideoCapturerCapabilityConstruct(&capability, &format, modes[i].width,
                                                modes[i].height, modes[i].interval);
            QelVector_QelVideoCapturerCapabilityPushBack(&c->capabilities, &capability);
        }
    return c;
}

// The capabilities are read from the camera here too; no fixed list is used.
QelVideoCapturer* QelVideoCapturerConstructWithStaticList_(QelVideoCapturer* c)
{
    return QelVideoCapturerConstruct_(c);
}

void QelVideoCapturerDestruct_(QelVideoCapturer* c)
{
    BackEnd* b = Of(c);
    // A capturer without a back end is left alone. As the pointer is cleared below, a second call
    // ends here as well.
    if (!b)
        return;
    c->backEnd = nullptr;
    QelCameraGetOps()->close(b->session);
    QelAllocatorDeallocate(c->allocator, b, sizeof(BackEnd));
}

// Copying is refused: a session reports to the one capturer it was opened with, so two objects
// cannot share it.
bool QelVideoCapturerConstructCopy_(QelVideoCapturer*, QelVideoCapturer*)
{
    return false;
}

bool QelVideoCapturerAssign_(QelVideoCapturer*, QelVideoCapturer*)
{
    return false;
}

bool QelVideoCapturerStart_(QelVideoCapturer* c)
{
    const QelVideoCapturerCapability configuration = QelVideoCapturerGetConfiguration(c);
    // The same four values that Construct_ took from the camera's mode list go back to the layer,
    // with the configuration's minimum frame interval as the interval.
    const QelCameraMode mode = {configuration.mediaFormat.code, configuration.width,
                                configuration.height, configuration.minFrameInterval};
    return QelCameraGetOps()->start(Of(c)->session, &mode, Of(c)->dropLateFrames);
}

// Ends the pictures but keeps the session open, so Start_ can follow without opening the camera
// again.
bool QelVideoCapturerStop_(QelVideoCapturer* c)
{
    QelCameraGetOps()->stop(Of(c)->session);
    return true;
}

bool QelVideoCapturerIsSuspended_(QelVideoCapturer* c)
{
    return QelCameraGetOps()->isSuspended(Of(c)->session);
}

void QelVideoCapturerDropLateFrames_(QelVideoCapturer* c, bool drop)
{
    // Just stored: a running camera keeps its setting until the next Start_.
    Of(c)->dropLateFrames = drop;
}

// Nothing is left to register, since OnSuspended was already handed over when the session was
// opened.
bool QelVideoCapturerRegisterSuspendStateChange_(QelVideoCapturer*)
{
    return true;
}

bool QelVideoCapturerHasPropertySheet_(QelVideoCapturer*)
{
    return false;
}

bool QelVideoCapturerLaunchPropertySheet_(QelVideoCapturer*)
{
    return true;
}

bool QelVideoCapturerLaunchPropertySheetDialog_(QelVideoCapturer*)
{
    return true;
}

// ---------------------------------------------------------------- the camera list

namespace
{

// The context is the manager passed to setChangeListener, so the listener must be removed before
// that manager goes away.
void OnCamerasChanged(void* context)
{
    QelVideoCapturerManagerInternalProcessDeviceChange(
        static_cast<QelDeviceManagerInternal*>(context));
}

} // namespace

bool QelVideoCapturerManagerInitialize_()
{
    return true;
}

void QelVideoCapturerManagerUninitialize_() {}

bool QelVideoCapturerManagerConstruct_(QelDeviceManagerInternal*)
{
    return true;
}

void QelVideoCapturerManagerDestruct_(QelDeviceManagerInternal*)
{
    // Done here too, so that a manager destructed with its detector still running gets no more
    // calls.
    QelCameraGetOps()->setChangeListener(nullptr, nullptr);
}

bool QelVideoCapturerManagerStartDeviceDetector_(QelDeviceManagerInternal* internal)
{
    // Processed once right away, so that cameras already present do not wait for the first change
    // notice.
    QelVideoCapturerManagerInternalProcessDeviceChange(internal);
    QelCameraGetOps()->setChangeListener(OnCamerasChanged, internal);
    return true;
}

bool QelVideoCapturerManagerStopDeviceDetector_(QelDeviceManagerInternal*)
{
    QelCameraGetOps()->setChangeListener(nullptr, nullptr);
    return true;
}

// When a later entry fails, false is returned although the entries before it are already in the
// list, so after a failure the list may be partly filled.
bool QelVideoCapturerManagerGetDeviceList_(QelDeviceManagerInternal* internal,
                                           QelVector_QelVideoCapturerDeviceInfo* list)
{
    QelCameraEntry entries[64];
    size_t count = 0;
    if (!QelCameraGetOps()->listCameras(entries, 64, &count))
        return false;
    for (size_t i = 0; i < count && i < 64; ++i)
    {
        QelVideoCapturerDeviceInfo info;
        if (!QelVideoCapturerDeviceInfoConstruct(&info, entries[i].name, entries[i].manufacturer,
                                                 entries[i].id, internal->allocator))
            return false;
        info.position = entries[i].position;
        const bool ok = QelVector_QelVideoCapturerDeviceInfoPushBack(list, &info);
        // Destructed before the result is looked at, so a failed push does not leak the entry.
        QelVideoCapturerDeviceInfoDestruct(&info);
        if (!ok)
            return false;
    }
    return true;
}
