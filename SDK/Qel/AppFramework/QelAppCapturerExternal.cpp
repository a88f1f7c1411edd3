// External video: frames the application pushes itself take the camera's
// place and go through the camera's frame path without rotation.
#include <algorithm>

#include "QelAppCapturer.h"
#include "QelAppCapturerInternal.h"
#include "SDK/Qel/Os/QelLog.h"

namespace
{

QelLogCategory Log()
{
    return QelAppFrameworkLogCategory();
}

// Lets a pushed frame's hold on the record go; the last one after a stop
// frees it.
void Release(QelAppCapturer* c, QelVideoCapturerInfo* info)
{
    bool free;
    {
        QelAppCapturerLock lock(&c->stateLock);
        --info->pushes;
        free = info->retired && info->pushes == 0;
    }
    if (free)
        QelAppCapturerFreeVideoInfo_(c, info);
}

} // namespace

bool QelAppCapturerStartExternalVideo_(QelAppCapturer* c, uint32_t format, uint32_t width,
                                       uint32_t height, uint32_t frameRate)
{
    if (c == nullptr)
        return false;
    // The frame interval divides by the rate.
    if (frameRate == 0)
    {
        QEL_LOG_INFO(Log(), "External video start - frame rate 0 rejected");
        return false;
    }
    // The camera goes first, outside the state lock: its lock is taken
    // before the state lock.
    QelAppCapturerSetCamera(c, nullptr, nullptr, false);
    QelAppCapturerLock lock(&c->stateLock);
    if (c->videoState != 0)
        return c->videoState == 1 || c->videoState == 2;
    c->videoState = 1;
    QelVideoCapturerInfo* info = QelAppCapturerNewVideoInfo_(c, "Application-External-Video");
    if (info == nullptr)
    {
        c->videoState = 0;
        return false;
    }
    QelMediaFormat mediaFormat;
    QelMediaFormatConstruct(&mediaFormat, format);
    QelVideoCapturerCapabilityConstruct(&info->capability, &mediaFormat, int32_t(width),
                                        int32_t(height), 1000000000LL / frameRate);
    info->capabilityValid = 1;
    info->format = format;
    info->captureWidth = info->cropWidth = width;
    info->captureHeight = info->cropHeight = height;
    info->cameraFrameRate = info->captureRate = info->cpuRate = info->encodeRate = frameRate;
    info->frameDivider = std::max<uint32_t>(1, (2 * frameRate - 2) / frameRate);
    info->previewDivider =
        QelAppCapturerPreviewDivider_(frameRate, info->frameDivider, c->maxPreviewRate);
    if (!info->localSourceValid ||
        QelLocalParticipantAddLocalSource_(c->localParticipant, &info->localSource) != 0)
    {
        QelAppCapturerFreeVideoInfo_(c, info);
        c->videoState = 0;
        return false;
    }
    c->bandwidthDownsampling[0] = c->bandwidthDownsampling[1] = 1;
    c->effectiveDownsampling[0] = c->effectiveDownsampling[1] = 1;
    c->downsamplingModes = 0;
    c->externalVideo = info;
    ReportVideoParams(c, QEL_APP_CAPTURER_INFO_VIDEO_CAPTURE);
    ReportVideoParams(c, QEL_APP_CAPTURER_INFO_VIDEO_ENCODE);
    QelAppCapturerApplySendCap_(c, info);
    c->videoState = 2;
    return true;
}

bool QelAppCapturerSendExternalVideo_(QelAppCapturer* c, QelVideoFrame* frame)
{
    if (c == nullptr || frame == nullptr)
        return false;
    QelVideoCapturerInfo* info;
    {
        // The hold keeps a stop racing this frame from freeing the record
        // under it.
        QelAppCapturerLock lock(&c->stateLock);
        info = c->externalVideo;
        if (info == nullptr || c->videoState != 2)
            return false;
        ++info->pushes;
    }
    QelAppCapturerProcessVideoFrame_(info, frame, 0, true);
    Release(c, info);
    return true;
}

bool QelAppCapturerStopExternalVideo_(QelAppCapturer* c)
{
    if (c == nullptr)
        return false;
    QelAppCapturerLock lock(&c->stateLock);
    QelVideoCapturerInfo* info = c->externalVideo;
    if (info == nullptr || c->videoState != 2)
        return true;
    c->videoState = 3;
    c->externalVideo = nullptr;
    if (info->localSourceValid)
        QelLocalParticipantRemoveLocalSource_(c->localParticipant, &info->localSource);
    info->retired = 1;
    if (info->pushes == 0)
        QelAppCapturerFreeVideoInfo_(c, info);
    c->videoState = 0;
    return true;
}
