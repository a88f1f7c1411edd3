// The camera's frame path: thinning to the encode rate, the one-time crop
// correction for non-square pixels, crop, scale and rotation into I420, the
// last image kept for freezing, the send under the video lock, the preview,
// and the periodic re-measurement of the capture rate.
#include <algorithm>

#include "QelAppCapturer.h"
#include "QelAppCapturerInternal.h"
#include "QelAppRenderer.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelMediaFormat.h"
#include "SDK/Qel/Video/Common/QelYuv420Convert.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/QelH264SvcEncoderPlugIn.h"

namespace
{

QelLogCategory Log()
{
    return QelAppFrameworkLogCategory();
}

// Mirroring reverses the sense of a quarter turn, so 90 and 270 change places for a mirrored
// frame, while a half turn is the same either way. Orientation 0 and unlisted values give no
// rotation.
uint32_t Rotation(uint32_t orientation, bool mirrored)
{
    switch (orientation)
    {
    case 3:
        return mirrored ? 90 : 270;
    case 2:
        return mirrored ? 270 : 90;
    case 1:
        return 180;
    default:
        return 0;
    }
}

// Takes the size of a signed dimension. Negating in 64 bits keeps the lowest int32_t defined: it
// gives 2147483648, which still fits uint32_t.
uint32_t Magnitude(int32_t x)
{
    return static_cast<uint32_t>(x < 0 ? -static_cast<int64_t>(x) : x);
}

// Non-square pixels: the crop keeps the picture's shape on a square-pixel
// display.
void CheckPixelAspect(QelVideoCapturerInfo* info, const QelVideoFrame* frame)
{
    uint32_t num = 1, den = 1;
    QelVideoFrameGetPixelAspectRatio(frame, &num, &den);
    const uint32_t w = Magnitude(QelVideoFrameGetWidth(frame));
    const uint32_t h = Magnitude(QelVideoFrameGetHeight(frame));
    // A zero term would divide by zero below, so the crop is left alone. A ratio with equal terms
    // also leaves it alone, as neither branch takes it.
    if (num == 0 || den == 0)
        return;
    if (den > num)
    {
        // The height follows from the width alone; h only serves the log. With w = 640 and a ratio
        // of 10:11 this is 57600 / 176, cut down to 327. The products are 64-bit so that large
        // sizes do not wrap.
        const uint32_t height = static_cast<uint32_t>(static_cast<uint64_t>(num) * w * 9 /
                                                      (static_cast<uint64_t>(den) * 16));
        QEL_LOG_INFO(Log(), "Updated cropped height to = %u from %u PAR = %u:%u", height, h, num,
                     den);
        QelAppCapturerUpdateVideoCropInfo(info, w, height);
    }
    else if (num > den)
    {
        // Here the width follows from the height: 480 lines at 4:3 give 360.
        const uint32_t width = static_cast<uint32_t>(static_cast<uint64_t>(h) * den / num);
        QEL_LOG_INFO(Log(), "Updated cropped width to = %u from %u PAR = %u:%u", width, w, num,
                     den);
        QelAppCapturerUpdateVideoCropInfo(info, width, h);
    }
}

// The reference to an array of five chars makes the compiler refuse a code that is not four
// characters and a terminator.
constexpr uint32_t FourCC(const char (&text)[5])
{
    return QEL_MEDIAFORMAT_FOURCC(text[0], text[1], text[2], text[3]);
}

// Formats an application may push; MJPEG needs the application's decoder.
bool PushableFormat(uint32_t format)
{
    static const uint32_t kFormats[] = {
        FourCC("*420"), FourCC("I420"), FourCC("YU12"), FourCC("BYR1"), FourCC("BYR2"),
        FourCC("RGBA"), FourCC("BGRA"), FourCC("ARGB"), FourCC("24BG"), FourCC("YUY2"),
        FourCC("yuvs"), FourCC("UYVY"), FourCC("HDYC"), FourCC("YUYV"), FourCC("2vuy")};
    return std::find(std::begin(kFormats), std::end(kFormats), format) != std::end(kFormats);
}

// An MJPEG frame decoded by the application into an image of the crop size
// (limited to the frame's), then scaled to width x height.
QelYuv420Image* DecodeMjpeg(QelAppCapturer* c, QelVideoCapturerInfo* info, QelVideoFrame* frame,
                            uint32_t width, uint32_t height, QelYuv420Image* image)
{
    // The chroma planes of I420 have half the luma size in each direction, so both sides are
    // rounded down to even: 641 becomes 640. A side of 0 or 1 ends as 0 and is refused below.
    const uint32_t w = std::min(info->cropWidth, Magnitude(QelVideoFrameGetWidth(frame))) & ~1u;
    const uint32_t h = std::min(info->cropHeight, Magnitude(QelVideoFrameGetHeight(frame))) & ~1u;
    const auto* data = static_cast<const uint8_t*>(QelVideoFrameGetFrame(frame));
    QelYuv420Image decoded;
    // The cheap tests run before the construction, so this return leaves nothing to destruct.
    // Every path after it must reach the destruct of decoded at the end.
    if (data == nullptr || w == 0 || h == 0 ||
        QelYuv420ImageConstruct(&decoded, w, h, c->allocator, c->allocator) == nullptr)
        return nullptr;
    uint8_t* planes[3] = {QelYuv420ImageGetStartPixelY(&decoded),
                          QelYuv420ImageGetStartPixelU(&decoded),
                          QelYuv420ImageGetStartPixelV(&decoded)};
    uint32_t pitches[3] = {uint32_t(QelYuv420ImageGetPitchY(&decoded)),
                           uint32_t(QelYuv420ImageGetPitchU(&decoded)),
                           uint32_t(QelYuv420ImageGetPitchV(&decoded))};
    QelYuv420Image* result = nullptr;
    // The callback writes straight into the planes of decoded, using the pitches as row lengths.
    // When it returns false, result stays NULL and the frame is dropped.
    if (c->mjpegCallback(data, uint32_t(QelVideoFrameGetSize(frame)), planes, pitches, w, h,
                         nullptr))
    {
        // The sizes differ after downsampling, but also for an odd crop: 641 is asked for, 640 was
        // decoded, and the resize makes up the difference.
        if (width == w && height == h)
            result = QelYuv420ImageConstructCopy(image, &decoded);
        else if (QelYuv420ImageConstruct(image, width, height, c->allocator, c->allocator) !=
                 nullptr)
        {
            result = image;
            // The caller destructs image only when it gets a non-NULL result, so a failed resize
            // has to release it here.
            if (!QelYuv420ImageResize(&decoded, image, c->allocator))
            {
                QelYuv420ImageDestruct(image);
                result = nullptr;
            }
        }
    }
    QelYuv420ImageDestruct(&decoded);
    return result;
}

// The I420 image of a frame at width x height: a camera frame rotated, a
// pushed frame by the source's format and deinterlaced when asked. NULL
// drops the frame.
QelYuv420Image* BuildImage(QelAppCapturer* c, QelVideoCapturerInfo* info, QelVideoFrame* frame,
                           uint32_t width, uint32_t height, uint32_t rotation, bool pushed,
                           QelYuv420Image* image)
{
    if (!pushed)
        return QelYuv420ImageConstructFromVideoFrameWithScaleAndRotate(
            image, frame, static_cast<int32_t>(width), static_cast<int32_t>(height), rotation,
            c->allocator);
    QelYuv420Image* built = nullptr;
    // Without a callback MJPG goes on to the table, which does not list it, and ends in the
    // rejection below.
    if (info->format == FourCC("MJPG") && c->mjpegCallback != nullptr)
        built = DecodeMjpeg(c, info, frame, width, height, image);
    else if (PushableFormat(info->format))
        built = QelYuv420ImageConstructFromVideoFrameWithScaleAndRotate(
            image, frame, static_cast<int32_t>(width), static_cast<int32_t>(height), 0,
            c->allocator);
    else
    {
        QEL_LOG_INFO(Log(), "Unknown Video frame format = %x rejected", info->format);
        return nullptr;
    }
    // The deinterlacer is kept in info, so it lasts from frame to frame of one source. Camera
    // frames have returned above and do not reach it.
    if (built != nullptr && c->deinterlace)
        QelDeinterlacerDeinterlaceYuv420Image(&info->deinterlacer, built);
    return built;
}

// Crop, scale, rotate, keep, send and preview one frame; false when the
// image could not be built.
bool HandleFrame(QelAppCapturer* c, QelVideoCapturerInfo* info, QelVideoFrame* frame, uint32_t up,
                 uint32_t down, uint32_t orientation, bool pushed)
{
    const uint32_t rotation = Rotation(orientation, QelVideoFrameGetMirrored(frame));
    if (!info->pixelAspectChecked)
    {
        // This must happen before the crop is read below: the check may rewrite it, and the first
        // frame then already has the corrected size. While the flag stays set, a later change of
        // ratio is not followed.
        info->pixelAspectChecked = 1;
        CheckPixelAspect(info, frame);
    }
    uint32_t width = info->cropWidth, height = info->cropHeight;
    if (pushed) // the application's frames may be smaller than announced
    {
        width = std::min(width, Magnitude(QelVideoFrameGetWidth(frame)));
        height = std::min(height, Magnitude(QelVideoFrameGetHeight(frame)));
    }
    // Equal terms mean a ratio of 1, so the crop size is used untouched.
    if (up != down)
    {
        width = QelAppCapturerScale_(width, up, down);
        height = QelAppCapturerScale_(height, up, down);
    }
    QelYuv420Image image;
    if (BuildImage(c, info, frame, width, height, rotation, pushed, &image) == nullptr)
        return false;
    // The frame sent below is built from lastImage, not from image. Under freeze lastImage stays
    // as it was, so the old picture goes on being sent with the time stamps of the new frames.
    if (!info->freeze)
        QelYuv420ImageAssign(&info->lastImage, &image);
    uint32_t num = 1, den = 1;
    QelVideoFrameGetPixelAspectRatio(frame, &num, &den);
    QelVideoFrame out;
    if (QelVideoFrameConstruct(&out, &info->lastImage, num, den, QelVideoFrameGetElapsedTime(frame),
                               QelVideoFrameGetTimeStamp(frame), c->allocator) != nullptr)
    {
        QelVideoFrameSetCodec(&out, QelVideoFrameGetCodecMimeType(frame),
                              QelVideoFrameGetCodecData(frame));
        if (info->encoder != nullptr)
        {
            // The state and the source's validity are tested under the lock that also covers the
            // send, so code that changes them under videoLock cannot come between test and send.
            QelAppCapturerLock lock(&c->videoLock);
            if (c->videoState == 2 && info->localSourceValid)
                QelLocalSourceSendFrameEx(&info->localSource, QelVideoFrameGetBase(&out));
        }
        {
            // videoLock has been released by now: the two locks are taken one after the other, not
            // nested.
            QelAppCapturerLock lock(&c->stateLock);
            if (c->previewState == 2 && c->previewRenderer != nullptr)
                QelAppRendererUpdatePreview(c->previewRenderer, &out);
        }
        QelVideoFrameDestruct(&out);
    }
    QelYuv420ImageDestruct(&image);
    return true;
}

} // namespace

// Entry for camera frames. userData is the source's info, and the orientation is read anew for
// each frame, so a turned device takes effect with the next one.
void ProcessVideoSampleWithScaleAndRotate(QelVideoCapturer*, QelVideoFrame* frame, void* userData)
{
    auto* info = static_cast<QelVideoCapturerInfo*>(userData);
    if (info == nullptr || info->capturer == nullptr || frame == nullptr)
        return;
    QelAppCapturerProcessVideoFrame_(info, frame, info->capturer->orientation, false);
}

void QelAppCapturerProcessVideoFrame_(QelVideoCapturerInfo* info, QelVideoFrame* frame,
                                      uint32_t orientation, bool pushed)
{
    QelAppCapturer* c = info->capturer;
    // The two ratios are multiplied term by term: 1/2 from the user and 3/4 in effect make 3/8.
    const uint32_t up = c->userDownsampling[0] * c->effectiveDownsampling[0];
    const uint32_t down = c->userDownsampling[1] * c->effectiveDownsampling[1];
    // Counted before the thinning, so the tracker measures what the camera delivers and not what
    // is encoded.
    QelRateTrackerUpdate(&info->captureRateTracker, 1);
    const uint32_t divider = std::max<uint32_t>(info->frameDivider, 1);
    // With a divider of 2, counters 0, 2, 4 are handled and 30 frames per second become 15. A
    // failed frame returns before RateShape, so the counter stands still and the next frame is
    // tried in its place.
    if (info->frameCounter % divider == 0 &&
        !HandleFrame(c, info, frame, up, down, orientation, pushed))
        return;
    RateShape(info);
}

// Without an encoder the new size is only stored and reported; with one, the encoder's capability
// is set before the report goes out.
void QelAppCapturerUpdateVideoCropInfo(QelVideoCapturerInfo* info, uint32_t cropWidth,
                                       uint32_t cropHeight)
{
    QelAppCapturer* c = info->capturer;
    info->cropWidth = cropWidth;
    info->cropHeight = cropHeight;
    if (info->encoder != nullptr)
    {
        QelH264SvcEncoderPlugInPaceSetCapability(
            QelEncoderCastToH264SvcEncoderPlugIn(info->encoder), cropWidth, cropHeight,
            info->encodeRate);
        QEL_LOG_INFO(Log(), "Changing encoder setting to %dx%d and encode rate %d",
                     static_cast<int>(cropWidth), static_cast<int>(cropHeight),
                     static_cast<int>(info->encodeRate));
    }
    ReportVideoParams(c, QEL_APP_CAPTURER_INFO_VIDEO_ENCODE);
}

// Runs for handled and thinned-out frames alike, since the counter has to advance for both. The
// bandwidth average goes by the clock, the divider by the frame count.
void RateShape(QelVideoCapturerInfo* info)
{
    QelAppCapturer* c = info->capturer;
    ++info->frameCounter;
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    if (now - c->showTime > QelTimeSecs(1) && c->videoState == 2 && c->participant != nullptr)
    {
        if (c->localParticipant != nullptr)
        {
            const int64_t available =
                QelLocalParticipantGetAvailableSendBandwidth(c->localParticipant);
            const int64_t audio =
                QelLocalParticipantGetSendBitRate(c->localParticipant, QEL_SOURCETYPE_AUDIO);
            const int64_t video = std::max<int64_t>(0, available - audio);
            // A moving average with one tenth for the new value: 1000000 followed by a sample of
            // 500000 gives 950000. Audio above the available rate counts as 0 left for video.
            c->averageVideoSendBandwidth = static_cast<uint32_t>(
                (video + 9 * static_cast<int64_t>(c->averageVideoSendBandwidth)) / 10);
        }
        c->showTime = now;
    }
    const uint32_t o = info->captureRate;
    // The test for 0 must precede the modulo. At a capture rate of 30 the code below runs on every
    // 60th frame, about every two seconds.
    if (info->encoder == nullptr || o == 0 || info->frameCounter % (2 * o) != 0)
        return;
    const uint32_t measured = std::max<uint32_t>(
        1, static_cast<uint32_t>(QelRateTrackerGetRate(&info->captureRateTracker)));
    const bool halved = info->cpuHalved || info->bandwidthHalved;
    const uint32_t r = std::max<uint32_t>(info->encodeRate, 1);
    const uint32_t e = std::max<uint32_t>(halved ? r / 2 : r, 1);
    // A division rounded up that forgives one frame per second: with e = 30, a measured 31 gives
    // 59 / 30 = 1, and 32 gives 60 / 30 = 2. Without that margin a small jitter would halve the
    // rate.
    const uint32_t d1 = std::max<uint32_t>(1, (measured + e - 2) / e);
    const uint32_t d2 = std::max<uint32_t>(1, (info->configuredEncodeRate + r - 2) / r);
    // When halved, the stronger thinning wins: 30 measured at an encode rate of 30 gives e = 15
    // and d1 = 2. Otherwise the weaker one wins, so a camera that already delivers slowly is not
    // thinned by the configured ratio.
    const uint32_t d = halved ? std::max(d1, d2) : std::min(d1, d2);
    if (d == info->frameDivider)
        return;
    QEL_LOG_DEBUG(Log(), "Capture rate = %u. Changing encode period to %u.", measured, d);
    info->frameDivider = d;
    const uint32_t step = d * std::max<uint32_t>(c->maxPreviewRate, 1);
    // Stays a multiple of d: 60 measured with d = 1 and a preview limit of 30 gives 2.
    info->previewDivider = std::max<uint32_t>(1, d * ((measured + step - 1) / step));
}
