// The capturer's camera: the choice of the camera's mode within the CPU
// budget, the camera start that video and preview share, video and preview
// start and stop, the send bit-rate cap and the user's rate settings.
#include <algorithm>
#include <cstring>
#include <new>

#include "QelAppCapturer.h"
#include "QelAppCapturerInternal.h"
#include "QelAppRenderer.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/QelH264SvcEncoderPlugIn.h"

namespace
{

// Ranks a camera's modes by how they fit the pixel budget and aspect ratio, keeps the winner in a
// per-camera record, and runs one camera for both sending and preview. SetCamera builds the record
// and hangs it on the camera as user data, where the start and stop calls find it through InfoOf.
// Video and preview each move through the states 0 stopped, 1 starting, 2 running and 3 stopping
// under stateLock, and each reads the other's state to decide whether the camera must be started
// or stopped. The rate setters store their value and, while video is in state 2, adjust what is
// running.
constexpr uint32_t kAverageVideoSendBandwidth = 250000;
// Unit of the budget line that ChooseMode logs; mode selection does not use it. A budget of
// 10368000 pixels per second prints as 1.50.
constexpr uint32_t kVgaAt30 = 6912000;

QelLogCategory Log()
{
    return QelAppFrameworkLogCategory();
}

// Null for a null camera, and null again once SetCamera has cleared the user data, so callers test
// the result before they use it.
QelVideoCapturerInfo* InfoOf(QelVideoCapturer* camera)
{
    return camera != nullptr
               ? static_cast<QelVideoCapturerInfo*>(QelVideoCapturerGetUserData(camera))
               : nullptr;
}

// Number of captured frames per encoded frame. The -2, where a plain round-up would have -1,
// forgives one surplus frame per second: 31 over 30 gives 59 / 30 = 1, while 32 over 30 gives 60 /
// 30 = 2.
uint32_t Divider(uint32_t captureRate, uint32_t encodeRate)
{
    // Avoids a division by zero; every frame is then kept.
    if (encodeRate == 0)
        return 1;
    return std::max<uint32_t>(1, (captureRate + encodeRate - 2) / encodeRate);
}

} // namespace

// max(1, d x ceil(O / (d x preview rate))).
uint32_t QelAppCapturerPreviewDivider_(uint32_t captureRate, uint32_t frameDivider,
                                       uint32_t previewRate)
{
    // The preview rate is raised to at least 1 so that the step cannot be zero through it. With
    // capture 30, frame divider 2 and preview rate 10 the step is 20, 30 / 20 rounds up to 2, and
    // the result is 4, a multiple of the frame divider.
    const uint32_t step = frameDivider * std::max<uint32_t>(previewRate, 1);
    return std::max<uint32_t>(1, frameDivider * ((captureRate + step - 1) / step));
}

namespace
{

uint32_t PreviewDivider(uint32_t captureRate, uint32_t frameDivider, uint32_t previewRate)
{
    return QelAppCapturerPreviewDivider_(captureRate, frameDivider, previewRate);
}

// Needs captureRate and encodeRate to be filled in already. The frame divider has to be computed
// first because the preview divider is built on it. secondFrameDivider is left alone; ChooseMode
// and the encode-rate setter assign it themselves.
void RecomputeDividers(QelAppCapturer* c, QelVideoCapturerInfo* info)
{
    info->frameDivider = Divider(info->captureRate, info->encodeRate);
    info->previewDivider = PreviewDivider(info->captureRate, info->frameDivider, c->maxPreviewRate);
}

QelVideoCapturerInfo* NewInfo(QelAppCapturer* c, QelVideoCapturer* camera)
{
    return QelAppCapturerNewVideoInfo_(c, QelStringGetCStr(QelVideoCapturerGetName(camera)));
}

} // namespace

// Builds the record in stages and returns either a complete one or null with everything undone.
// The name is handed to the local source. The caller owns the record and gives it back through
// QelAppCapturerFreeVideoInfo_.
QelVideoCapturerInfo* QelAppCapturerNewVideoInfo_(QelAppCapturer* c, const char* name)
{
    void* memory = QelAllocatorAllocate(c->allocator, sizeof(QelVideoCapturerInfo));
    if (memory == nullptr)
        return nullptr;
    // Zeroing clears localSourceValid, capabilityValid and the encoder pointer, so the free
    // routine and the encoder code can tell what has not been set up yet.
    std::memset(memory, 0, sizeof(QelVideoCapturerInfo));
    auto* info = static_cast<QelVideoCapturerInfo*>(memory);
    info->capturer = c;
    info->configuredEncodeRate = 1;
    info->frameDivider = info->secondFrameDivider = info->previewDivider = 1;
    // Counts the members constructed so far, from 0 to 3, so that a failure destructs exactly
    // those. The value -3 means that all three exist but the local source failed.
    int built = 0;
    if (QelRateTrackerConstruct(&info->captureRateTracker, QelTimeSecs(1), c->allocator) != nullptr)
        built = 1;
    if (built == 1 && QelDeinterlacerConstruct(&info->deinterlacer, c->allocator) != nullptr)
        built = 2;
    if (built == 2 && QelYuv420ImageConstructDefault(&info->lastImage, c->allocator) != nullptr)
        built = 3;
    // A missing participant is not an error here. The record comes back without a local source,
    // which still allows preview, while StartVideo refuses it.
    if (built == 3 && c->localParticipant != nullptr)
    {
        if (QelLocalSourceConstruct(&info->localSource, QEL_SOURCETYPE_VIDEO, name, info,
                                    c->localParticipant, c->allocator) != nullptr)
            info->localSourceValid = 1;
        else
            built = -3;
    }
    if (built == 3)
        return info;
    // Turns the -3 of a failed local source into 3, so the same three tests unwind every failure,
    // newest member first.
    built = built < 0 ? -built : built;
    if (built >= 3)
        QelYuv420ImageDestruct(&info->lastImage);
    if (built >= 2)
        QelDeinterlacerDestruct(&info->deinterlacer);
    if (built >= 1)
        QelRateTrackerDestruct(&info->captureRateTracker);
    QelAllocatorDeallocate(c->allocator, info, sizeof(*info));
    return nullptr;
}

// The local source and the capability are destructed by their flags, as either may be absent. The
// other three members need no flag, because the builder returns no record without them. The camera
// must have stopped before this runs, since its frame callback is given the record.
void QelAppCapturerFreeVideoInfo_(QelAppCapturer* c, QelVideoCapturerInfo* info)
{
    if (info == nullptr)
        return;
    if (info->localSourceValid)
        QelLocalSourceDestruct(&info->localSource);
    if (info->capabilityValid)
        QelVideoCapturerCapabilityDestruct(&info->capability);
    QelYuv420ImageDestruct(&info->lastImage);
    QelDeinterlacerDestruct(&info->deinterlacer);
    QelRateTrackerDestruct(&info->captureRateTracker);
    QelAllocatorDeallocate(c->allocator, info, sizeof(*info));
}

namespace
{

void FreeInfo(QelAppCapturer* c, QelVideoCapturerInfo* info)
{
    QelAppCapturerFreeVideoInfo_(c, info);
}

// Formats the frame path converts; MJPEG only through the application's
// decoder.
bool FormatUsable(const char* text, bool mjpegDecoder)
{
    static const char* const kFormats[] = {"2vuy", "420v", "yuvs", "420f", "UYVY", "YUYV",
                                           "24BG", "HDYC", "I420", "NV21", "BYR1", "BGRA",
                                           "RGBA", "YU12", "NV12", "BYR2", "YUY2"};
    for (const char* f : kFormats)
        if (std::strcmp(text, f) == 0)
            return true;
    return std::strcmp(text, mjpegDecoder ? "MJPG" : "ARGB") == 0;
}

// One usable mode together with the figures Evaluate derived from it. The capability pointer
// refers into the list being searched, so it is valid just as long as that list.
struct Candidate
{
    const QelVideoCapturerCapability* capability;
    uint32_t width, height, cameraRate, format;
    uint32_t cropWidth, cropHeight, captureRate, cpuRate, encodeRate;
    // Compared from index 0 on: enough of the picture kept, quality class, then area and rate in
    // an order that depends on the class, format preference, and the percentage kept.
    int32_t score[6];
};

// Scores one mode; false when it cannot be used.
bool Evaluate(const QelAppCapturer* c, const QelVideoCapturerCapability* mode, uint32_t budget,
              bool strict, Candidate* out)
{
    const QelMediaFormat* mf = QelVideoCapturerCapabilityGetPreferredMediaFormat(mode);
    char text[5];
    QelMediaFormatToCStr(mf, text);
    if (!FormatUsable(text, c->mjpegCallback != nullptr))
    {
        QEL_LOG_INFO(Log(), "Camera option: %s. Format not supported.", text);
        return false;
    }
    const int64_t interval = QelVideoCapturerCapabilityGetMinFrameInterval(mode);
    // The interval is in nanoseconds, and the division rounds down: 33333333 gives 30, 33366700
    // gives 29. An interval longer than a second gives 0 and is rejected below, like one that is
    // zero or negative.
    const uint32_t f = interval > 0 ? static_cast<uint32_t>(1000000000 / interval) : 0;
    if (f == 0)
    {
        QEL_LOG_INFO(Log(), "Camera option: Frame rate = 0. Ignoring.");
        return false;
    }
    // Width and height are signed, and only their size counts here. StartCamera takes the absolute
    // values again when it passes them on.
    const int32_t sw = QelVideoCapturerCapabilityGetWidth(mode);
    const int32_t sh = QelVideoCapturerCapabilityGetHeight(mode);
    const uint32_t w = static_cast<uint32_t>(sw < 0 ? -sw : sw);
    const uint32_t h = static_cast<uint32_t>(sh < 0 ? -sh : sh);
    const uint64_t aw = c->aspectWidth, ah = c->aspectHeight;
    uint32_t cw, ch;
    // Cross-multiplied test for a picture taller than the wanted aspect; if so the height is cut,
    // otherwise the width. For 16:9, 640x480 gives 7680 > 5760 and is cropped to 640x360, whereas
    // 1280x720 is kept whole. The computed side is rounded down to an even number. A zero in the
    // aspect leads to an area of zero, which is rejected below.
    if (static_cast<uint64_t>(h) * aw > ah * w)
    {
        cw = w;
        ch = aw != 0 ? static_cast<uint32_t>(w * ah / aw) & ~1u : 0;
    }
    else
    {
        cw = ah != 0 ? static_cast<uint32_t>(h * aw / ah) & ~1u : 0;
        ch = h;
    }
    const uint64_t pixels = static_cast<uint64_t>(cw) * ch;
    // Frames per second the budget allows at the cropped size: 6912000 over 640x360, which is
    // 230400 pixels, gives 30. A result of 0 means that not even one frame fits.
    const uint32_t cpuRate = pixels != 0 ? static_cast<uint32_t>(budget / pixels) : 0;
    if (pixels == 0 || cpuRate == 0)
    {
        QEL_LOG_INFO(Log(), "Camera option: %s, %ux%u at %u FPS. Not supported.", text, w, h, f);
        return false;
    }
    // Percentage of the captured area that survives the crop, 75 for 640x480 cut to 640x360. The
    // divisor is not zero, since the cropped area has just been found to be non-zero.
    const uint32_t p = static_cast<uint32_t>(pixels * 100 / (static_cast<uint64_t>(w) * h));
    uint32_t o = f;
    if (cpuRate < f)
    {
        // A strict caller accepts no mode the budget cannot carry at the camera's full rate.
        // Otherwise the capture rate falls to the highest listed step within the budget: a limit
        // of 12 gives 10, and anything below 10 gives 5.
        if (strict)
            return false;
        o = 5;
        for (uint32_t step : {10u, 15u, 30u, 60u})
            if (step <= cpuRate)
                o = step;
    }
    const uint32_t l = std::min<uint32_t>(cpuRate, 300);
    // Dividing by a whole divider makes the encode rate one that can be reached by dropping
    // frames. Capture 5 with a limit of 3 has divider 2 and gives 2.
    const uint32_t r = o / Divider(o, l);
    int32_t cls;
    // Each test relies on the ones before it having failed, so the order matters. With a minimum
    // rate of 10 or less, 1280x720 at 10 FPS lands in class 1 and 640x360 at 30 FPS in class 4, so
    // the smaller but smoother mode wins if both keep at least 65 percent of the picture.
    if (r < c->minCaptureRate)
        cls = -1;
    else if (pixels < 57600)
        cls = 0;
    else if (r < 15)
        cls = 1;
    else if (pixels < 230400)
        cls = 2;
    else if (r < 25)
        cls = 3;
    else
        cls = 4;
    // Classes -1, 1 and 3 are the ones held back by a low rate, so among their modes the higher
    // rate decides before the area. In the others the area comes first.
    const bool rateFirst = cls == -1 || cls == 1 || cls == 3;
    const int32_t preference =
        std::strcmp(text, "I420") == 0 ? 2 : (std::strcmp(text, "MJPG") == 0 ? 0 : 1);
    *out = {mode,
            w,
            h,
            f,
            QelMediaFormatToFourCC(mf),
            cw,
            ch,
            o,
            cpuRate,
            r,
            {p >= 65 ? 1 : 0, cls, static_cast<int32_t>(rateFirst ? r : pixels),
             static_cast<int32_t>(rateFirst ? pixels : r), preference, static_cast<int32_t>(p)}};
    if (r == f)
        QEL_LOG_INFO(Log(), "Camera option: %s, %ux%u at %u FPS --> Crop to %ux%u.", text, w, h, f,
                     cw, ch);
    else
        QEL_LOG_INFO(Log(),
                     "Camera option: %s, %ux%u at %u FPS --> Crop to %ux%u. Reduce to %u FPS (due "
                     "to CPU with max encode of %u FPS).",
                     text, w, h, f, cw, ch, r, cpuRate);
    const int32_t* s = out->score;
    QEL_LOG_INFO(Log(), "Score = {%d, %d, %d, %d, %d, %d}", s[0], s[1], s[2], s[3], s[4], s[5]);
    return true;
}

// The first differing entry decides. Equal scores return false, so of two equal modes ChooseMode
// keeps the one listed first.
bool Better(const int32_t* a, const int32_t* b)
{
    for (int i = 0; i < 6; ++i)
        if (a[i] != b[i])
            return a[i] > b[i];
    return false;
}

// Chooses the best of the modes into the record; false without one.
bool ChooseMode(QelAppCapturer* c, QelVideoCapturer* camera,
                const QelVector_QelVideoCapturerCapability* given, bool strict,
                QelVideoCapturerInfo* info)
{
    // With the CPU limit enabled the smaller of the two pixel rates counts, so the CPU figure can
    // lower the budget but not raise it.
    uint32_t budget = c->maxPixelRate;
    if (c->cpuVideoLimitEnabled)
        budget = std::min(budget, c->cpuPixelRate);
    const char* name = QelStringGetCStr(QelVideoCapturerGetName(camera));
    QEL_LOG_INFO(Log(), "Camera detected: %s", name);
    QEL_LOG_INFO(Log(), "CPU encoding limit = %u.%02u VGA@30 (%u pixels/sec)", budget / kVgaAt30,
                 static_cast<uint32_t>(static_cast<uint64_t>(budget % kVgaAt30) * 100 / kVgaAt30),
                 budget);

    // Constructed even when the caller supplied modes, so that the destruct at the end needs no
    // condition.
    QelVector_QelVideoCapturerCapability own;
    QelVector_QelVideoCapturerCapabilityConstructDefault(&own, c->allocator);
    const QelVector_QelVideoCapturerCapability* modes = given;
    if (given == nullptr || QelVector_QelVideoCapturerCapabilitySize(given) == 0)
    {
        QelVideoCapturerGetCapabilities(camera, &own);
        modes = &own;
    }
    Candidate best = {};
    bool found = false;
    for (uint32_t i = 0; i < QelVector_QelVideoCapturerCapabilitySize(modes); ++i)
    {
        Candidate candidate;
        // Evaluate has to come first in this condition: the candidate is filled in only when it
        // returns true, and the score comparison reads it.
        if (Evaluate(c, QelVector_QelVideoCapturerCapabilityAtConst(modes, i), budget, strict,
                     &candidate) &&
            (!found || Better(candidate.score, best.score)))
        {
            best = candidate;
            found = true;
        }
    }
    if (found)
    {
        // best.capability points into the list searched, which may be the local one destructed
        // below, so the record takes its own copy. The flag set next tells the free routine to
        // destruct it.
        QelVideoCapturerCapabilityConstructCopy(&info->capability, best.capability);
        info->capabilityValid = 1;
        info->captureWidth = best.width;
        info->captureHeight = best.height;
        info->cameraFrameRate = best.cameraRate;
        info->format = best.format;
        info->cropWidth = best.cropWidth;
        info->cropHeight = best.cropHeight;
        info->captureRate = best.captureRate;
        info->cpuRate = best.cpuRate;
        info->encodeRate = best.encodeRate;
        char text[5];
        QelMediaFormatToCStr(QelVideoCapturerCapabilityGetPreferredMediaFormat(best.capability),
                             text);
        QEL_LOG_INFO(Log(),
                     "Optimal configuration for %s: %s. Capture %ux%u at %u FPS. Encode %ux%u at "
                     "%u FPS.",
                     name, text, best.width, best.height, best.captureRate, best.cropWidth,
                     best.cropHeight, best.encodeRate);
        // The rates must be stored in the record before this call, which reads them from there.
        RecomputeDividers(c, info);
        info->secondFrameDivider = info->frameDivider;
    }
    else
    {
        QEL_LOG_INFO(Log(), "%s not supported", name);
    }
    QelVector_QelVideoCapturerCapabilityDestruct(&own);
    return found;
}

// Run by whichever of video and preview comes first; the second one shares the running camera. The
// camera hands the record to the frame callback as user data, so the record must outlive the
// capture.
bool StartCamera(QelAppCapturer* c, QelVideoCapturer* camera, QelVideoCapturerInfo* info)
{
    {
        QelAppCapturerLock lock(&c->stateLock);
        c->showTime = QelTimeGetCurrentMonotonicTime();
        c->averageVideoSendBandwidth = kAverageVideoSendBandwidth;
        // The dividers are taken again because the preview-rate setter changes only the stored
        // rate while video is not sending.
        RecomputeDividers(c, info);
    }
    const QelVideoCapturerCapability* cap = &info->capability;
    return QelVideoCapturerStart(camera, static_cast<uint32_t>(std::abs(cap->width)),
                                 static_cast<uint32_t>(std::abs(cap->height)),
                                 QelVideoCapturerCapabilityGetPreferredMediaFormat(cap),
                                 QelVideoCapturerCapabilityGetMinFrameInterval(cap),
                                 &ProcessVideoSampleWithScaleAndRotate, info);
}

} // namespace

void QelAppCapturerApplySendCap_(QelAppCapturer* c, QelVideoCapturerInfo* info)
{
    if (!info->localSourceValid)
        return;
    QelLocalSourceSetMaxBitRate(
        &info->localSource,
        QelAppCapturerSendBitRateCap_(info->cropWidth, info->cropHeight, c->userMaxSendBitRate));
}

namespace
{

void ApplySendCap(QelAppCapturer* c, QelVideoCapturerInfo* info)
{
    QelAppCapturerApplySendCap_(c, info);
}

// Re-applies the cap to the sending video source, holding a reference on its
// local source meanwhile.
void ReapplySendCap(QelAppCapturer* c)
{
    // Constructed by the copy below, not here, so each early return leaves without destructing it.
    // The copy lets the bit-rate call run after stateLock has been released.
    QelLocalSource source;
    bool have = false;
    uint32_t cap = 0;
    {
        QelAppCapturerLock lock(&c->stateLock);
        QelVideoCapturerInfo* info = QelAppCapturerCurrentVideoSource_(c);
        // When video is not running there is nothing to adjust, as StartVideo applies the cap with
        // the stored user maximum.
        if (c->videoState != 2 || info == nullptr || !info->localSourceValid)
            return;
        have = QelLocalSourceConstructCopy(&source, &info->localSource) != nullptr;
        cap =
            QelAppCapturerSendBitRateCap_(info->cropWidth, info->cropHeight, c->userMaxSendBitRate);
    }
    if (!have)
        return;
    QelLocalSourceSetMaxBitRate(&source, cap);
    QelLocalSourceDestruct(&source);
}

} // namespace

uint32_t QelAppCapturerSendBitRateCap_(uint32_t cropWidth, uint32_t cropHeight,
                                       uint32_t userMaximum)
{
    // The allowance grows with the cropped area, in 64 bits so the products do not overflow.
    // 320x180 gives 329600, 640x360 gives 710800, 1280x720 gives 1507200 and 1920x1080 gives
    // 3036800. Neighbouring formulas meet at 200000 and 570000 pixels, with 650000 and 1390000,
    // while the last one starts higher than its predecessor ends.
    const uint64_t a = static_cast<uint64_t>(cropWidth) * cropHeight;
    uint64_t formula;
    if (a <= 200000)
        formula = 9 * a / 4 + 200000;
    else if (a <= 570000)
        formula = 2 * a + 250000;
    else if (a <= 2000000)
        formula = a / 3 + 1200000;
    else
        formula = a / 2 + 2000000;
    // The minimum is taken before narrowing, so the value fits in 32 bits whatever the area.
    return static_cast<uint32_t>(std::min<uint64_t>(formula, userMaximum));
}

// Replaces the camera and carries running video and preview over to the new one. Passing null just
// removes the current camera. The old camera is released before the new one is examined, so after
// a failure the capturer has no camera at all.
bool QelAppCapturerSetCamera(QelAppCapturer* c, QelVideoCapturer* camera,
                             const QelVector_QelVideoCapturerCapability* capabilities, bool strict)
{
    if (c == nullptr)
        return false;
    // A camera takes the place of pushed video.
    if (camera != nullptr)
        QelAppCapturerStopExternalVideo_(c);
    bool wasSending, wasPreviewing;
    QelAppRenderer* renderer;
    {
        QelAppCapturerLock lock(&c->stateLock);
        if (camera == c->camera)
            return true;
        // Taken before the stops below, which reset both states and clear previewRenderer; the
        // restart depends on these copies.
        wasSending = c->videoState == 2;
        wasPreviewing = c->previewState == 2;
        renderer = c->previewRenderer;
        c->cameraSwitching = 1;
    }
    QelAppCapturerLock cameraLock(&c->cameraLock);
    if (c->camera != nullptr)
    {
        // Both users must stop before the record is freed, because the running camera delivers
        // frames with it.
        QelAppCapturerStopVideo(c);
        QelAppCapturerStopPreview(c);
        QelVideoCapturer* old = c->camera;
        QelVideoCapturerInfo* info = InfoOf(old);
        {
            QelAppCapturerLock lock(&c->stateLock);
            c->camera = nullptr;
        }
        QelVideoCapturerSetUserData(old, nullptr);
        FreeInfo(c, info);
    }
    bool ok = true;
    if (camera != nullptr)
    {
        QelVideoCapturerInfo* info = NewInfo(c, camera);
        ok = info != nullptr && ChooseMode(c, camera, capabilities, strict, info);
        if (ok)
        {
            // Attached before the camera is published in c->camera, since StartVideo and
            // StartPreview reach the record through the camera's user data.
            QelVideoCapturerSetUserData(camera, info);
            {
                QelAppCapturerLock lock(&c->stateLock);
                c->camera = camera;
            }
            ReportVideoParams(c, QEL_APP_CAPTURER_INFO_VIDEO_CAPTURE);
            ReportVideoParams(c, QEL_APP_CAPTURER_INFO_VIDEO_ENCODE);
            // Preview is restarted first. StartVideo then finds it in state 2 and does not start
            // the camera a second time.
            if (wasPreviewing && renderer != nullptr)
                ok = QelAppCapturerStartPreview(c, renderer);
            if (ok && wasSending)
                ok = QelAppCapturerStartVideo(c);
            if (!ok)
            {
                // Covers a preview that came up before video failed. Video is back in state 0 by
                // then, so this also stops the camera, which has to happen before the record is
                // freed below.
                QelAppCapturerStopPreview(c);
                QelAppCapturerLock lock(&c->stateLock);
                c->camera = nullptr;
            }
        }
        if (!ok && info != nullptr)
        {
            QelVideoCapturerSetUserData(camera, nullptr);
            FreeInfo(c, info);
        }
    }
    QelAppCapturerLock lock(&c->stateLock);
    c->cameraSwitching = 0;
    return ok;
}

QelVideoCapturer* QelAppCapturerGetCamera_(QelAppCapturer* c)
{
    return c != nullptr ? c->camera : nullptr;
}

void QelAppCapturerDestructVideo_(QelAppCapturer* c)
{
    // Needed here because SetCamera skips this step when it is given a null camera.
    QelAppCapturerStopExternalVideo_(c);
    QelAppCapturerSetCamera(c, nullptr, nullptr, false);
}

bool QelAppCapturerStartVideo(QelAppCapturer* c)
{
    if (c == nullptr)
        return false;
    QelVideoCapturer* camera;
    QelVideoCapturerInfo* info;
    bool previewRuns;
    {
        QelAppCapturerLock lock(&c->stateLock);
        const bool previewBusy = c->previewState == 1 || c->previewState == 3;
        // A repeated call starts nothing; it reports success if there is a camera and preview is
        // not in the middle of a change.
        if (c->videoState != 0)
            return c->camera != nullptr && !previewBusy;
        if (c->camera == nullptr || previewBusy)
            return false;
        camera = c->camera;
        info = InfoOf(camera);
        // Without a participant the source cannot be registered: video stays
        // stopped and the start fails.
        if (info == nullptr || !info->localSourceValid || c->localParticipant == nullptr)
            return false;
        // Claims the start while the lock is held, so a second caller sees a state other than 0
        // and does not start again.
        c->videoState = 1;
        previewRuns = c->previewState == 2;
    }
    // The source is registered before the camera starts, and a failed camera start takes it out
    // again. Zero means success.
    if (QelLocalParticipantAddLocalSource_(c->localParticipant, &info->localSource) != 0)
    {
        QelAppCapturerLock lock(&c->stateLock);
        c->videoState = 0;
        return false;
    }
    {
        QelAppCapturerLock lock(&c->stateLock);
        // Each send starts at full size, without the bandwidth reduction of the previous one. The
        // CPU pair is not reset.
        c->bandwidthDownsampling[0] = c->bandwidthDownsampling[1] = 1;
        c->effectiveDownsampling[0] = c->effectiveDownsampling[1] = 1;
        c->downsamplingModes = 0;
    }
    ReportVideoParams(c, QEL_APP_CAPTURER_INFO_VIDEO_CAPTURE);
    ReportVideoParams(c, QEL_APP_CAPTURER_INFO_VIDEO_ENCODE);
    if (!previewRuns && !StartCamera(c, camera, info))
    {
        QelLocalParticipantRemoveLocalSource_(c->localParticipant, &info->localSource);
        QelAppCapturerLock lock(&c->stateLock);
        c->videoState = 0;
        return false;
    }
    ApplySendCap(c, info);
    QelAppCapturerLock lock(&c->stateLock);
    c->videoState = 2;
    return true;
}

void QelAppCapturerStopVideo(QelAppCapturer* c)
{
    if (c == nullptr)
        return;
    // Pushed video sends under the same video state: stopping video stops it
    // too, or its source would stay registered with nothing to send.
    QelAppCapturerStopExternalVideo_(c);
    bool stopCamera;
    QelVideoCapturer* camera;
    {
        QelAppCapturerLock videoLock(&c->videoLock);
        QelAppCapturerLock lock(&c->stateLock);
        if (c->videoState != 2)
            return;
        c->videoState = 3;
        // Preview in state 1 or 2 still needs the camera. State 3 counts as finished: a
        // StopPreview that saw video running has left the camera on, so this call must stop it.
        stopCamera = c->previewState == 0 || c->previewState == 3;
        camera = c->camera;
    }
    QelVideoCapturerInfo* info = InfoOf(camera);
    if (stopCamera && camera != nullptr)
        QelVideoCapturerStop(camera);
    if (info != nullptr && info->localSourceValid && c->localParticipant != nullptr)
        QelLocalParticipantRemoveLocalSource_(c->localParticipant, &info->localSource);
    QelAppCapturerLock lock(&c->stateLock);
    // Cleared last, so no new start gets in while the camera and the source are still being taken
    // down.
    c->videoState = 0;
}

bool QelAppCapturerStartPreview(QelAppCapturer* c, QelAppRenderer* renderer)
{
    if (c == nullptr)
        return false;
    QelVideoCapturer* camera;
    bool videoSending;
    {
        QelAppCapturerLock lock(&c->stateLock);
        // Unlike StartVideo, a repeated call fails. Preview also refuses to start while video is
        // starting or stopping, because the camera's state is then not settled.
        if (c->previewState != 0 || c->camera == nullptr || c->videoState == 1 ||
            c->videoState == 3)
            return false;
        c->previewState = 1;
        camera = c->camera;
        videoSending = c->videoState == 2;
    }
    // Sending video means the camera already runs, so preview just joins it.
    const bool ok = videoSending || StartCamera(c, camera, InfoOf(camera));
    if (ok)
    {
        {
            QelAppCapturerLock lock(&c->stateLock);
            c->previewRenderer = renderer;
        }
        QelAppRendererEnablePreview(renderer, true, camera);
    }
    QelAppCapturerLock lock(&c->stateLock);
    c->previewState = ok ? 2 : 0;
    return ok;
}

void QelAppCapturerStopPreview(QelAppCapturer* c)
{
    if (c == nullptr)
        return;
    bool stopCamera;
    QelVideoCapturer* camera;
    QelAppRenderer* renderer;
    {
        QelAppCapturerLock lock(&c->stateLock);
        if (c->previewState != 2)
            return;
        c->previewState = 3;
        // Mirror image of the test in StopVideo: whichever of the two stops last switches the
        // camera off.
        stopCamera = c->videoState == 0 || c->videoState == 3;
        camera = c->camera;
        renderer = c->previewRenderer;
    }
    if (stopCamera && camera != nullptr)
        QelVideoCapturerStop(camera);
    if (renderer != nullptr)
        QelAppRendererEnablePreview(renderer, false, camera);
    QelAppCapturerLock lock(&c->stateLock);
    c->previewRenderer = nullptr;
    c->previewState = 0;
}

void QelAppCapturerSetMaxVideoSendBitRate_(QelAppCapturer* c, uint32_t bitsPerSecond)
{
    {
        QelAppCapturerLock lock(&c->stateLock);
        if (c->userMaxSendBitRate == bitsPerSecond)
            return;
        QEL_LOG_INFO(Log(), "User request to set encode bitrate to %u from %u", bitsPerSecond,
                     c->userMaxSendBitRate);
        c->userMaxSendBitRate = bitsPerSecond;
    }
    // Called after the block above has released stateLock, which this function takes itself.
    ReapplySendCap(c);
}

void QelAppCapturerSetAutoMaxVideoSendBitRate_(QelAppCapturer* c, bool flag)
{
    {
        QelAppCapturerLock lock(&c->stateLock);
        if ((c->autoMaxSendBitRate != 0) == flag)
            return;
        c->autoMaxSendBitRate = flag;
    }
    ReapplySendCap(c);
}

void QelAppCapturerSetMaxEncodeRate_(QelAppCapturer* c, uint32_t framesPerSecond)
{
    bool report = false;
    QelEncoder* encoder = nullptr;
    uint32_t width = 0, height = 0, rate = 0;
    {
        QelAppCapturerLock lock(&c->stateLock);
        QEL_LOG_INFO(Log(), "User request to set encode rate to %u from %u", framesPerSecond,
                     c->userMaxEncodeRate);
        if (framesPerSecond == 0)
        {
            // Every divider below is taken over this rate.
            QEL_LOG_WARNING(Log(), "An encode rate of 0 is taken as 1");
            framesPerSecond = 1;
        }
        c->userMaxEncodeRate = framesPerSecond;
        QelVideoCapturerInfo* info = QelAppCapturerCurrentVideoSource_(c);
        if (c->videoState != 2 || info == nullptr)
            return;
        const uint32_t o = info->captureRate;
        // The new rate is a whole fraction of the capture rate and may fall below the request:
        // capture 30 with a maximum of 20 has divider 2 and gives 15. The CPU limit still applies,
        // so a high user maximum cannot exceed it.
        const uint32_t r = o / Divider(o, std::min(info->cpuRate, c->userMaxEncodeRate));
        if (r == info->encodeRate)
            return;
        info->encodeRate = r;
        width = info->cropWidth;
        height = info->cropHeight;
        if (c->userDownsampling[0] != c->userDownsampling[1])
        {
            const uint32_t up = c->userDownsampling[0] * c->effectiveDownsampling[0];
            const uint32_t down = c->userDownsampling[1] * c->effectiveDownsampling[1];
            width = QelAppCapturerScale_(width, up, down);
            height = QelAppCapturerScale_(height, up, down);
        }
        info->frameDivider = info->secondFrameDivider = Divider(o, r);
        info->dividerChanged = 1;
        info->previewDivider = PreviewDivider(o, info->frameDivider, c->maxPreviewRate);
        // The encoder, size and rate are copied out so that the report and the plug-in call below
        // run without stateLock.
        encoder = info->encoder;
        rate = r;
        report = true;
    }
    if (report)
        ReportVideoParams(c, QEL_APP_CAPTURER_INFO_VIDEO_ENCODE);
    if (encoder != nullptr)
    {
        QelH264SvcEncoderPlugInPaceSetCapability(QelEncoderCastToH264SvcEncoderPlugIn(encoder),
                                                 width, height, rate);
        QEL_LOG_INFO(Log(),
                     "Changing encoder setting to %dx%d and encode rate %d based on user "
                     "reconfiguration",
                     static_cast<int>(width), static_cast<int>(height), static_cast<int>(rate));
    }
}

void QelAppCapturerSetMaxPreviewRate_(QelAppCapturer* c, uint32_t framesPerSecond)
{
    QelAppCapturerLock lock(&c->stateLock);
    if (framesPerSecond == 0)
    {
        QEL_LOG_WARNING(Log(), "A preview rate of 0 is taken as 1");
        framesPerSecond = 1;
    }
    c->maxPreviewRate = framesPerSecond;
    QelVideoCapturerInfo* info = QelAppCapturerCurrentVideoSource_(c);
    // If video is not sending, the rate is just stored, and StartCamera works it into the divider.
    if (c->videoState == 2 && info != nullptr)
        info->previewDivider =
            PreviewDivider(info->captureRate, info->frameDivider, c->maxPreviewRate);
}
