// The camera back end: which of the two camera back ends this process uses
// (chosen once, ZELTO_VIDEO_FRAMEWORK "QTKit" in any case picks the legacy
// one), the operations of the camera object handed to it, the camera list's
// back end over the camera layer, and the frame building both back ends
// share.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "QelDeviceManagerTesting.h"
#include "QelVideoCapturerBackEnd.h"
#include "QelVideoCapturerImplementationInternal.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Video/Common/QelYuv420Convert.h"

namespace
{

// 0 not decided yet, 1 the V4L2 back end, 2 the legacy one.
int g_cameraChoice = 0;
// Settled apart from g_cameraChoice but with the same values, so the camera list and the cameras
// each log their own choice the first time it is needed.
int g_managerChoice = 0;

// An unset variable counts as no request, and the whole word has to match: "qtkit" gives true,
// "QTKit2" gives false.
bool AsksForLegacy()
{
    const char* value = getenv("ZELTO_VIDEO_FRAMEWORK");
    return value != nullptr && strcasecmp(value, "QTKit") == 0;
}

// Null once QelVideoCapturerDestruct_ has run. Apart from that function, the callers here use the
// result without a check, so they need a camera whose construction succeeded.
QelVideoCapturerImplementation* Of(QelVideoCapturer* c)
{
    return static_cast<QelVideoCapturerImplementation*>(c->backEnd);
}

// Reads the cached decision, so repeated calls give the same table until the choice is reset for
// testing.
const QelVideoCapturerImplementationOps* Chosen()
{
    return QelVideoCapturerUseAVFoundation() ? &kQelVideoCapturerImplementationV4l2
                                             : &kQelVideoCapturerImplementationLegacy;
}

// Bytes per pixel of plane 0, used to recognise padded rows; 0 when unknown.
// "24BG" is B, G, R in 3 bytes, and the "BYR1" mosaic has one byte per
// sample: their rows are measured as the camera lays them out.
int32_t BytesPerPixel(uint32_t code, bool planar420)
{
    // The codes are kept as text and turned into numbers during the search, so this table does not
    // depend on how four characters are packed into a code.
    static const struct
    {
        const char* format;
        int32_t bytes;
        bool planar;
    } kTable[] = {
        {"ARGB", 4, false}, {"BGRA", 4, false}, {"RGBA", 4, false}, {"24BG", 3, false},
        {"raw ", 4, false}, {"BYR1", 1, false}, {"BYR2", 4, false}, {"2vuy", 2, false},
        {"yuvs", 2, false}, {"yuvu", 2, false}, {"yuv2", 2, false}, {"UYVY", 2, false},
        {"YUYV", 2, false}, {"YUY2", 2, false}, {"HDYC", 2, false}, {"I420", 1, true},
        {"YU12", 1, true},  {"NV12", 1, true},  {"NV21", 1, true},  {"420v", 1, true},
        {"420f", 1, true},
    };
    // A planar format has a usable row length only under the planar420 rule. "NV12" gives 1 with
    // it, so a 640 pixel row is expected to take 640 bytes. Without it the answer is 0 and
    // QelVideoCapturerImplementationDeliver skips its padding test.
    for (const auto& row : kTable)
        if (QelVideoCapturerCode(row.format) == code)
            return row.planar && !planar420 ? 0 : row.bytes;
    // Zero means the row length cannot be judged, and the caller then takes the buffer as it is.
    return 0;
}

// The 4:2:0 image of a two-plane frame whose planes lie apart; NULL for
// other two-plane formats.
QelYuv420Image* FromPlanes(QelYuv420Image* image, const QelCameraFrame* f, QelAllocator* allocator)
{
    // The three constructors share one signature, so the choice comes down to a single function
    // pointer. Another two-plane code, "NV21" for one, leaves it null, and the caller then drops
    // the frame.
    auto* convert = f->format == QelVideoCapturerCode("NV12")   ? QelYuv420ImageConstructFromNV12
                    : f->format == QelVideoCapturerCode("420v") ? QelYuv420ImageConstructFrom420v
                    : f->format == QelVideoCapturerCode("420f") ? QelYuv420ImageConstructFrom420f
                                                                : nullptr;
    if (!convert)
        return nullptr;
    return convert(image, f->planes[0], f->planes[1], f->bytesPerRow[0], f->width, f->height,
                   allocator, allocator);
}

// Padded rows in one conversion pass. The converter counts a row in pixels;
// a 3-byte row padded to a length that is no multiple of 3 goes to the
// packed kernel with its row length in bytes.
QelYuv420Image* FromPaddedRows(QelYuv420Image* image, const QelMediaFormat* format,
                               const QelCameraFrame* f, int32_t bpp, QelAllocator* allocator)
{
    // A "2vuy" row of 1312 bytes at 2 bytes per pixel divides evenly, so the converter is told 656
    // pixels per row even if the picture is 640 wide. The width still limits what is read as
    // picture.
    if (f->bytesPerRow[0] % bpp == 0)
        return QelYuv420ImageConstructUsingMediaFormat(image, format, f->planes[0],
                                                       f->bytesPerRow[0] / bpp, f->width, f->height,
                                                       allocator, allocator);
    // A 638 pixel "24BG" row holds 1914 bytes. Padded to 1916 it leaves a remainder of 2 when
    // divided by 3, so it has no length in whole pixels and the byte length is passed instead.
    if (format->code == QelVideoCapturerCode("24BG"))
        return QelYuv420ImageConstructFrom24BG(image, f->planes[0], f->bytesPerRow[0], f->width,
                                               f->height, allocator, allocator);
    // Padding that is not a whole number of pixels has no other route, so the caller drops the
    // frame.
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------- shared

uint32_t QelVideoCapturerCode(const char* text)
{
    // The media format constructor does the packing, so the result can be compared directly with
    // the code field of a format built elsewhere.
    QelMediaFormat f;
    QelMediaFormatConstructFromCStr(&f, text);
    return f.code;
}

uint32_t QelVideoCapturerNativeFormat(uint32_t code)
{
    // Four printable characters pack to a number far above 40, so such codes pass unchanged, while
    // 24 gives 0. The legacy back end answers a 0 by assuming "2vuy".
    if (code == 32)
        return QelVideoCapturerCode("ARGB");
    return code >= 40 ? code : 0;
}

// Asks the converter itself instead of keeping a second list, so the legacy back end offers a
// format only if frames in it can be converted.
bool QelVideoCapturerIsConvertible(uint32_t code)
{
    QelMediaFormat f;
    QelMediaFormatConstruct(&f, code);
    return QelYuv420ImageIsMediaFormatSupported(&f);
}

// The interval is the time between frames in nanoseconds, 33333333 for 30 frames per second. Modes
// end up in the list in the order of the calls.
void QelVideoCapturerAddMode(QelVideoCapturer* c, uint32_t code, int32_t w, int32_t h,
                             int64_t interval)
{
    QelMediaFormat format;
    QelMediaFormatConstruct(&format, code);
    QelVideoCapturerCapability capability;
    QelVideoCapturerCapabilityConstruct(&capability, &format, w, h, interval);
    QelVector_QelVideoCapturerCapabilityPushBack(&c->capabilities, &capability);
}

QelLogCategory QelVideoCapturerLogCategory()
{
    // Registered by the camera module; registering again gives its index.
    return QelLogRegisterCategory("QelVideoCapturer", "Video Capturer");
}

QelVideoCapturerImplementation*
QelVideoCapturerImplementationOpen(QelVideoCapturer* c, const QelCameraSessionCallbacks* callbacks)
{
    const QelCameraOps* ops = QelCameraGetOps();
    const char* id = QelStringGetCStr(&c->id);
    // The braces zero the fields, so ops is null and no keep interval is set.
    // QelVideoCapturerConstruct_ fills in ops after the back end's construct returns.
    auto* b = new (std::nothrow) QelVideoCapturerImplementation{};
    if (!b)
        return nullptr;
    b->capturer = c;
    // Late frames are dropped unless QelVideoCapturerDropLateFrames_ says otherwise before a
    // start.
    b->drop = true;
    // The callbacks get the camera as their context, not this object: c->backEnd is not set until
    // QelVideoCapturerConstruct_ has the finished object in hand.
    b->session = ops->open(id, callbacks, c);
    if (!b->session)
    {
        // There is no session to close yet, so the object is deleted directly and not through
        // QelVideoCapturerImplementationClose.
        delete b;
        return nullptr;
    }
    QelCameraFormat formats[512];
    size_t count = 0;
    // The reported count may exceed the array, so it is cut to 512 before the copy. A failed
    // listing is not an error: formats stays empty, and the legacy back end then offers its usual
    // sizes.
    if (ops->listFormats(id, formats, 512, &count))
        b->formats.assign(formats, formats + std::min<size_t>(count, 512));
    return b;
}

void QelVideoCapturerImplementationClose(QelVideoCapturerImplementation* b)
{
    // The session goes first, because frames can still arrive until close returns; deleting the
    // object before that would leave them a dangling back end.
    QelCameraGetOps()->close(b->session);
    delete b;
}

// Fits the suspension slot of the session callbacks. The context is the camera that was given to
// open, and the one flag is split into the two notifications the camera knows.
void QelVideoCapturerImplementationOnSuspended(void* context, bool suspended)
{
    auto* c = static_cast<QelVideoCapturer*>(context);
    if (suspended)
        QelVideoCapturerNotifySuspended(c);
    else
        QelVideoCapturerNotifyUnsuspended(c);
}

// Takes one of three routes: planes lying apart are joined, padded rows are converted, and
// anything else is wrapped where it lies. The first two fill a local image, and a failed
// conversion drops the frame without a report to the caller.
void QelVideoCapturerImplementationDeliver(QelVideoCapturer* c, const QelCameraFrame* f,
                                           const QelVideoCapturerFrameRules* rules)
{
    QelMediaFormat format;
    QelMediaFormatConstruct(&format, f->format);
    QelYuv420Image image;
    QelYuv420Image* converted = nullptr;
    // Planes are apart when the second does not start right where the first ends. At 1280x720 with
    // 1280 byte rows that point is 921600 bytes in. The factors are widened to size_t before
    // multiplying, so the product is not limited to 32 bits.
    const bool apart = rules->planar420 && f->planeCount == 2 &&
                       f->planes[1] != f->planes[0] + size_t(f->height) * size_t(f->bytesPerRow[0]);
    const int32_t bpp = BytesPerPixel(f->format, rules->planar420);
    if (apart)
    {
        converted = FromPlanes(&image, f, c->allocator);
        if (!converted)
            return;
    }
    else if (bpp != 0 && f->bytesPerRow[0] != bpp * f->width)
    {
        // Reached when the row length differs from the tight one: a 640 pixel "2vuy" row should
        // take 1280 bytes, so 1312 means padding.
        converted = FromPaddedRows(&image, &format, f, bpp, c->allocator);
        if (!converted)
            return;
    }
    // A camera that reports no pixel aspect leaves these at 0; square pixels, 1 to 1, are assumed
    // then.
    const uint32_t parH = f->aspectHorizontal ? f->aspectHorizontal : 1;
    const uint32_t parV = f->aspectVertical ? f->aspectVertical : 1;
    QelVideoFrame frame;
    // A converted image brings its own layout, while the static buffer route needs the format and
    // size spelled out. Both take the same aspect and times, and either may return null, in which
    // case nothing is handed on.
    QelVideoFrame* built =
        converted ? QelVideoFrameConstruct(&frame, converted, parH, parV, rules->elapsedTime,
                                           rules->timestamp, c->allocator)
                  : QelVideoFrameConstructFromStaticBuffer(
                        &frame, f->planes[0], f->size, &format, f->width, f->height, parH, parV,
                        rules->elapsedTime, rules->timestamp, c->allocator);
    if (built)
    {
        // Rotation and mirroring are set before the frame is handed over, so whoever receives it
        // finds them in place.
        QelVideoFrameSetRotation(built, rules->rotation);
        QelVideoFrameSetMirrored(built, rules->mirrored);
        QelVideoCapturerAddFrame(c, built);
        QelVideoFrameDestruct(built);
    }
    // Released after the frame that was built from it, and also when building that frame failed.
    if (converted)
        QelYuv420ImageDestruct(converted);
}

// ---------------------------------------------------------------- the choice

bool QelVideoCapturerUseAVFoundation()
{
    // QelVideoCapturerInitialize_ makes the first call, so the choice is normally settled and
    // logged before a camera is constructed.
    if (g_cameraChoice == 0)
    {
        g_cameraChoice = AsksForLegacy() ? 2 : 1;
        QEL_LOG_INFO(QelVideoCapturerLogCategory(), g_cameraChoice == 1
                                                        ? "QelVideoCapturer using AV Foundation"
                                                        : "QelVideoCapturer using QTKit");
    }
    return g_cameraChoice == 1;
}

// The answer decides one thing in this code: whether the device list passes on a camera's
// position.
bool QelVideoCapturerManagerUseAVCapture()
{
    if (g_managerChoice == 0)
    {
        g_managerChoice = AsksForLegacy() ? 2 : 1;
        QEL_LOG_INFO(
            QelLogRegisterCategory("QelVideoCapturerManager", "Video Capturer Manager logging"),
            g_managerChoice == 1 ? "QelVideoCapturerManager using AVFoundation"
                                 : "QelVideoCapturerManager using QTKit");
    }
    return g_managerChoice == 1;
}

// The next question reads the environment and logs again. Cameras already constructed keep their
// back end, because the table is stored in their ops field.
void QelVideoCapturerForgetFrameworkChoiceForTesting()
{
    g_cameraChoice = g_managerChoice = 0;
}

// ---------------------------------------------------------------- the camera's operations

bool QelVideoCapturerInitialize_()
{
    // The legacy back end needs no loading step here: both sit on the
    // camera layer.
    QelVideoCapturerUseAVFoundation();
    return true;
}

// Initialization just settles the choice, which is meant to last, so there is nothing to undo.
void QelVideoCapturerUninitialize_() {}

QelVideoCapturer* QelVideoCapturerConstruct_(QelVideoCapturer* c)
{
    // The back end opens the camera and lists its modes here. On failure c->backEnd is left
    // untouched.
    QelVideoCapturerImplementation* b = Chosen()->construct(c);
    if (!b)
        return nullptr;
    // Stored per camera so that start and stop go to the back end that opened the session.
    b->ops = Chosen();
    c->backEnd = b;
    return c;
}

QelVideoCapturer* QelVideoCapturerConstructWithStaticList_(QelVideoCapturer* c)
{
    return QelVideoCapturerConstruct_(c);
}

void QelVideoCapturerDestruct_(QelVideoCapturer* c)
{
    // A null back end means there is nothing to close. Clearing the pointer below makes a repeated
    // call end here as well.
    QelVideoCapturerImplementation* b = Of(c);
    if (!b)
        return;
    c->backEnd = nullptr;
    QelVideoCapturerImplementationClose(b);
}

// A back end owns one open session and the object around it, so copying and assigning are both
// refused.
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
    return Of(c)->ops->start(Of(c));
}

bool QelVideoCapturerStop_(QelVideoCapturer* c)
{
    // The result is kept across the wait below. For the legacy back end the caller is held up even
    // when stopping failed.
    const bool stopped = Of(c)->ops->stop(Of(c));
    // The legacy back end's camera needs time to let go of the device.
    if (Of(c)->ops == &kQelVideoCapturerImplementationLegacy)
        QelThreadSleep(200 * 1000000LL);
    return stopped;
}

// Goes straight to the camera layer rather than through ops, since both back ends keep their
// session there.
bool QelVideoCapturerIsSuspended_(QelVideoCapturer* c)
{
    return QelCameraGetOps()->isSuspended(Of(c)->session);
}

void QelVideoCapturerDropLateFrames_(QelVideoCapturer* c, bool drop)
{
    Of(c)->drop = drop;
}

bool QelVideoCapturerRegisterSuspendStateChange_(QelVideoCapturer*)
{
    return true; // both back ends hear suspension from construction on
}

bool QelVideoCapturerChangeConfiguration_(QelVideoCapturer*)
{
    return false;
}

bool QelVideoCapturerHasPropertySheet_(QelVideoCapturer*)
{
    return false;
}

// Opens nothing and still reports success; QelVideoCapturerHasPropertySheet_ is what tells a
// caller that there is no sheet.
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

QelLogCategory ManagerLog()
{
    return QelLogRegisterCategory("QelVideoCapturerManager", "Video Capturer Manager logging");
}

// The context is the device list given to setChangeListener. The added flag changes the log text
// and nothing else: arrivals and removals both lead to a full new comparison of the list.
void OnCamerasChanged(void* context, bool added)
{
    QEL_LOG_INFO(ManagerLog(), added ? "Received notification from OS that video capturers have "
                                       "been added"
                                     : "Received notification from OS that video capturers have "
                                       "been removed");
    QelVideoCapturerManagerInternalProcessDeviceChange(
        static_cast<QelDeviceManagerInternal*>(context));
}

} // namespace

bool QelVideoCapturerManagerInitialize_()
{
    return true;
}

void QelVideoCapturerManagerUninitialize_() {}

// The listener is installed when detection starts, not here, so a constructed list hears no
// changes yet.
bool QelVideoCapturerManagerConstruct_(QelDeviceManagerInternal*)
{
    return true;
}

// Clears the listener even if detection was stopped before, because the list it points to is
// destructed right after this call.
void QelVideoCapturerManagerDestruct_(QelDeviceManagerInternal*)
{
    QelCameraGetOps()->setChangeListener(nullptr, nullptr);
}

bool QelVideoCapturerManagerStartDeviceDetector_(QelDeviceManagerInternal* internal)
{
    // Fills the list at once, so cameras already plugged in are known without waiting for a
    // notification.
    QelVideoCapturerManagerInternalProcessDeviceChange(internal);
    // The observer handles one arrival itself before it listens.
    OnCamerasChanged(internal, true);
    QelCameraGetOps()->setChangeListener(OnCamerasChanged, internal);
    return true;
}

bool QelVideoCapturerManagerStopDeviceDetector_(QelDeviceManagerInternal*)
{
    QelCameraGetOps()->setChangeListener(nullptr, nullptr);
    return true;
}

bool QelVideoCapturerManagerGetDeviceList_(QelDeviceManagerInternal* internal,
                                           QelVector_QelVideoCapturerDeviceInfo* list)
{
    // Asked before the cameras are listed, so the choice is logged even when the listing fails or
    // is empty.
    const bool current = QelVideoCapturerManagerUseAVCapture();
    QelCameraEntry entries[64];
    size_t count = 0;
    if (!QelCameraGetOps()->listCameras(entries, 64, &count))
        return false;
    // The layer may report more cameras than the array holds; those past 64 are left out.
    for (size_t i = 0; i < count && i < 64; ++i)
    {
        const QelCameraEntry& e = entries[i];
        // The id is what a camera is opened by, so an entry without one could not be used.
        if (e.id[0] == '\0')
            continue;
        QelVideoCapturerDeviceInfo info;
        // An empty name or manufacturer becomes "Unknown". Names take part in matching devices
        // between scans, so the same text has to be used on each scan.
        if (!QelVideoCapturerDeviceInfoConstruct(&info, e.name[0] ? e.name : "Unknown",
                                                 e.manufacturer[0] ? e.manufacturer : "Unknown",
                                                 e.id, internal->allocator))
            return false;
        // Position 1 is passed on under the current back end alone. Other values, and each camera
        // under the legacy one, give 0.
        info.position = current && e.position == 1 ? 1 : 0;
        const bool ok = QelVector_QelVideoCapturerDeviceInfoPushBack(list, &info);
        // Destructed before the result is looked at, so the early return below leaks nothing.
        // Entries appended earlier stay in the list for the caller to destruct.
        QelVideoCapturerDeviceInfoDestruct(&info);
        if (!ok)
            return false;
    }
    return true;
}
