// The capturer record: construction and teardown, participant attachment,
// the local participant's encoder and source notifications, the capture and
// encode reports and the small settings and statistics.
#include "QelAppCapturer.h"

#include <cstring>

#include "QelAppCapturerInternal.h"
#include "SDK/Qel/Client/QelClientSender.h"
#include "SDK/Qel/Client/QelEncoderPlugIn.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/QelH264SvcEncoderPlugIn.h"

namespace
{

// Sets up and tears down the capturer and ties it to a participant, whose encoder and source
// events then update it. Construction or a later attach registers the handlers. These find the
// capturer through the local participant, take stateLock and store the encoder in the record of
// the source it serves. Size, rate and downsampling values from that record and from the capturer
// feed the info callback and the statistics calls, which work on the current video source: the
// camera if there is one, else the external video. Detaching must cut the participant's link
// before taking stateLock, since the handlers need that lock to finish.
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr uint32_t kAverageVideoSendBandwidth = 250000;
constexpr uint32_t kMaxEncoderThreads = 5;

// Whole units of `unit` pixels per second with two truncated decimals.
struct Units
{
    uint32_t whole;
    uint32_t hundredths;
};

// Splits a pixel rate into a whole count and hundredths, both truncated. A rate of 62208000 in
// units of 27648000 leaves a remainder of 6912000, which gives 2 and 25, logged as 2.25. The
// remainder is widened to 64 bits because a hundred times a remainder near 62208000 does not fit
// in 32. The unit must not be zero.
Units InUnits(uint32_t rate, uint32_t unit)
{
    return {rate / unit, static_cast<uint32_t>((static_cast<uint64_t>(rate % unit) * 100) / unit)};
}

// Gives the share of the monitor's encoding rate that its CPU percentage allows, in pixels per
// second. Without a monitor the result is the largest 32-bit value, which acts as no practical
// limit.
uint32_t CpuPixelRate(QelResourceMonitor* monitor)
{
    if (monitor == nullptr)
        return kAllOnes;
    // Dividing by 100 first drops the last two digits of the rate: 10000050 at 80 percent gives
    // 100000 * 80 = 8000000. The 64-bit product is then capped, so a large rate saturates instead
    // of wrapping to a small one.
    const uint64_t rate = static_cast<uint64_t>(QelResourceMonitorGetEncodingRate(monitor)) / 100 *
                          QelResourceMonitorGetEncodingCpuPct(monitor);
    return rate > kAllOnes ? kAllOnes : static_cast<uint32_t>(rate);
}

QelVideoCapturerInfo* CurrentVideoSource(QelAppCapturer* c)
{
    return QelAppCapturerCurrentVideoSource_(c);
}

uint32_t Scale(uint32_t x, uint32_t up, uint32_t down)
{
    return QelAppCapturerScale_(x, up, down);
}

// Works out the encoded size and rate from the source's crop size, the user's downsampling pair
// and the effective pair. The two halved flags are left to the caller. It takes no lock itself.
void FillEncodeParams(QelAppCapturer* c, const QelVideoCapturerInfo* info,
                      QelAppCapturerVideoEncodeChangeParams* p)
{
    // The two fractions are multiplied without being reduced: 1/2 from the user and 2/3 effective
    // give up = 2 and down = 6. A 1280 wide crop then becomes 2 * (2 * (640 / 6)) = 424.
    const uint32_t up = c->userDownsampling[0] * c->effectiveDownsampling[0];
    const uint32_t down = c->userDownsampling[1] * c->effectiveDownsampling[1];
    p->encodeWidth = Scale(info->cropWidth, up, down);
    p->encodeHeight = Scale(info->cropHeight, up, down);
    p->encodeRate = info->encodeRate;
    // Either flag halves the rate, and both together still halve it only once, so 30 becomes 15
    // and not 7.
    if (info->cpuHalved || info->bandwidthHalved)
        p->encodeRate /= 2;
    // The factors are squared because they describe pixel counts, not side lengths: a 3/4 scale on
    // each side is reported as 9 and 16.
    p->upsampleFactor = up * up;
    p->downsampleFactor = down * down;
    // The layer count comes from the live encoder, so it is 0 until OnEncoderCreated has stored
    // one and again after OnEncoderDestroyed clears it.
    p->numberOfSpatialLayers = info->encoder != nullptr
                                   ? QelH264SvcEncoderPlugInGetNumSLyrs(
                                         reinterpret_cast<QelH264SvcEncoderPlugIn*>(info->encoder))
                                   : 0;
}

// Runs for an encoded frame and keeps only the latest values, overwriting those of the frame
// before. The capturer is found through the encoder's user data, which OnEncoderCreated stores.
void OnEncodedFrame(QelH264SvcEncoderPlugIn* instance, const QelH264SvcEncodedFrameStats* stats)
{
    auto* c = static_cast<QelAppCapturer*>(instance->userData.load());
    if (c == nullptr || stats == nullptr)
        return;
    c->lastEncodedFrameStats[0] = stats->qp[0];
    c->lastEncodedFrameStats[1] = stats->qp[1];
    c->lastEncodedFrameStats[2] = stats->temporalLayer;
    // Slot 3 is the one QelAppCapturerGetNumVideoTemporalLayersEncoded turns into a layer count,
    // so the slot order must stay in step with it.
    c->lastEncodedFrameStats[3] = stats->tMode;
    c->spatialLayersEncoded = stats->numSLyrs;
}

// The local participant's handlers find the capturer through it (their user
// data is the participant's owner), and hold it while they run: detaching
// the capturer waits for them.
class CapturerOf
{
  public:
    explicit CapturerOf(QelLocalParticipant* lp) : m_use(lp, QelLocalParticipantUseAppCapturer_) {}
    operator QelAppCapturer*() const { return static_cast<QelAppCapturer*>(m_use.Get()); }

  private:
    QelLocalParticipantAppUse m_use;
};

// Configures a new encoder according to the type of its source and records it in that source's
// user data. Configuration happens under stateLock, while the report to the application waits
// until the lock is released.
void OnEncoderCreated(QelLocalParticipant* lp, QelLocalSource* source, QelEncoder* encoder, void*)
{
    // Declared ahead of the lock so that it is destroyed after it: the capturer stays held until
    // stateLock is released and the report has been made.
    const CapturerOf use(lp);
    QelAppCapturer* c = use;
    if (c == nullptr || source == nullptr)
        return;
    const QelSourceType type = QelLocalSourceGetType(source);
    bool report = false;
    {
        QelAppCapturerLock lock(&c->stateLock);
        if (type == QEL_SOURCETYPE_VIDEO)
        {
            auto* info = static_cast<QelVideoCapturerInfo*>(QelLocalSourceGetUserData(source));
            if (info != nullptr && encoder != nullptr)
            {
                auto* svc = reinterpret_cast<QelH264SvcEncoderPlugIn*>(encoder);
                ConfigureVideoEncoder(c, encoder, 0, info->cropWidth * info->cropHeight);
                // The user data is set before the frame callback is installed, so that the first
                // callback already finds its capturer.
                svc->userData.store(c);
                QelH264SvcEncoderPlugInSetFrameCallback(svc, &OnEncodedFrame);
                // Stored only once configuration is done, so code that reads this field under
                // stateLock does not meet a half configured encoder.
                info->encoder = encoder;
                QEL_LOG_INFO(QelAppFrameworkLogCategory(),
                             "Video Encoder configuration is completed");
                report = true;
            }
        }
        else if (type == QEL_SOURCETYPE_APPLICATION)
        {
            auto* share = static_cast<QelAppCapturerShareInfo*>(QelLocalSourceGetUserData(source));
            // Only the H.264 SVC encoder is configured and read for statistics.
            if (share != nullptr && QelEncoderCastToH264SvcEncoderPlugIn(encoder) != nullptr)
            {
                ConfigureVideoEncoder(c, encoder, 2, 0);
                share->encoder = encoder;
            }
        }
        else if (type == QEL_SOURCETYPE_AUDIO)
        {
            QelAppCapturerAudioEncoderCreated_(
                c, static_cast<QelAppCapturerAudioSource*>(QelLocalSourceGetUserData(source)),
                encoder);
        }
    }
    // Sent outside stateLock, so the application's callback does not run with that lock held. Only
    // a video encoder leads to a report; application shares and audio do not.
    if (report)
        ReportVideoParams(c, QEL_APP_CAPTURER_INFO_VIDEO_ENCODE);
}

// Forgets a destroyed encoder so that statistics and reports stop reading it. Audio sources are
// left alone here.
void OnEncoderDestroyed(QelLocalParticipant* lp, QelLocalSource* source, QelEncoder* encoder, void*)
{
    const CapturerOf use(lp);
    QelAppCapturer* c = use;
    if (c == nullptr || source == nullptr)
        return;
    const QelSourceType type = QelLocalSourceGetType(source);
    QelAppCapturerLock lock(&c->stateLock);
    if (type == QEL_SOURCETYPE_APPLICATION)
    {
        auto* share = static_cast<QelAppCapturerShareInfo*>(QelLocalSourceGetUserData(source));
        // A null encoder clears whatever is stored, while a given one must match. A late event for
        // an old encoder therefore cannot wipe out the one that replaced it. The video branch
        // below follows the same rule.
        if (share != nullptr && (encoder == nullptr || share->encoder == encoder))
            share->encoder = nullptr;
        return;
    }
    if (type != QEL_SOURCETYPE_VIDEO)
        return;
    auto* info = static_cast<QelVideoCapturerInfo*>(QelLocalSourceGetUserData(source));
    if (info != nullptr && (encoder == nullptr || info->encoder == encoder))
        info->encoder = nullptr;
}

// Showing a video source starts a new bandwidth measurement: the start time is taken now and the
// average returns to its initial value, so figures from an earlier showing do not carry over.
void OnShowSource(QelLocalParticipant* lp, QelLocalSource* source, uint32_t, uint32_t, uint32_t,
                  void*)
{
    const CapturerOf use(lp);
    QelAppCapturer* c = use;
    if (c == nullptr || source == nullptr || QelLocalSourceGetType(source) != QEL_SOURCETYPE_VIDEO)
        return;
    QelAppCapturerLock lock(&c->stateLock);
    c->showTime = QelTimeGetCurrentMonotonicTime();
    c->averageVideoSendBandwidth = kAverageVideoSendBandwidth;
}

void OnHideSource(QelLocalParticipant*, QelLocalSource*, void*) {}

// The callbacks are registered before the capturer is made known to the participant. A handler
// that runs in between finds no capturer and returns without doing anything. The capturer's
// stateLock must already exist, because the handlers take it.
void InstallHandlers(QelAppCapturer* c)
{
    QelLocalParticipant* lp = c->localParticipant;
    QelLocalParticipantRegisterEncoderCreatedCallback(lp, &OnEncoderCreated);
    QelLocalParticipantRegisterEncoderDestroyedCallback(lp, &OnEncoderDestroyed);
    QelLocalParticipantRegisterShowSourceCallback(lp, &OnShowSource);
    QelLocalParticipantRegisterHideSourceCallback(lp, &OnHideSource);
    QelLocalParticipantSetAppCapturer_(lp, c);
    QelLocalParticipantEnableAutoSendBandwidth(lp);
}

// Takes the local participant and the echo suppressor from the participant. The suppressor is
// reset so that it starts fresh with this capturer. Detaching only clears these pointers and does
// not destroy what they point to.
void TakeParticipant(QelAppCapturer* c, QelAppParticipantHandle participant)
{
    c->participant = participant;
    c->localParticipant = QelAppParticipantGetLocalParticipant(participant);
    c->echoSuppressor = QelAppParticipantGetAudioAes(participant);
    if (c->echoSuppressor != nullptr)
        QelAudioAESReset(c->echoSuppressor);
}

} // namespace

// The camera wins over external video when both are set. The result is null when there is neither,
// so callers must check it.
QelVideoCapturerInfo* QelAppCapturerCurrentVideoSource_(QelAppCapturer* c)
{
    if (c->camera != nullptr)
        return static_cast<QelVideoCapturerInfo*>(QelVideoCapturerGetUserData(c->camera));
    return c->externalVideo;
}

// Scales a length by up / down and gives an even result, because it works on half the length and
// doubles at the end. For 1280 at 3/4: 640 / 4 = 160, times 3 = 480, doubled = 960. The division
// comes before the multiplication, so remainders are lost: 722 at 2/3 gives 361 / 3 = 120 and then
// 480. Even at 1/1 an odd 721 becomes 720. A zero in either factor is logged and the length comes
// back unchanged.
uint32_t QelAppCapturerScale_(uint32_t x, uint32_t up, uint32_t down)
{
    if (up == 0 || down == 0)
    {
        QEL_LOG_ERROR(QelAppFrameworkLogCategory(),
                      "Invalid paramaters used to crop video: up = %d & down = %d",
                      static_cast<int>(up), static_cast<int>(down));
        return x;
    }
    return 2 * (up * ((x / 2) / down));
}

// Expresses the one CPU budget in four frame sizes at 30 frames per second; 27648000, for example,
// is 1280 * 720 * 30. A budget of 30000000 is logged as 4.34, 1.92, 1.08 and 0.48.
void QelAppCapturerLogCpuBudget_(const QelAppCapturer* c)
{
    const uint32_t r = c->cpuPixelRate;
    const Units p360 = InUnits(r, 6912000), p540 = InUnits(r, 15552000);
    const Units p720 = InUnits(r, 27648000), p1080 = InUnits(r, 62208000);
    QEL_LOG_INFO(QelAppFrameworkLogCategory(),
                 "CPU based maximum video encoding is limited to %u.%02u 360p@30 = %u.%02u "
                 "540p@30 = %u.%02u 720p@30 = %u.%02u 1080p@30 (%u pix/sec)",
                 p360.whole, p360.hundredths, p540.whole, p540.hundredths, p720.whole,
                 p720.hundredths, p1080.whole, p1080.hundredths, r);
}

// Builds the capturer in the caller's memory and returns it, or null on failure. The participant
// may be missing or empty, in which case QelAppCapturerAttachParticipant_ can supply one later.
QelAppCapturer* QelAppCapturerConstruct(
    QelAppCapturer* c, uint32_t aspectWidth, uint32_t aspectHeight, uint32_t maxPixelRate,
    const QelOperatingMode* operatingMode, uint8_t operatingModeFlag,
    QelResourceMonitor* resourceMonitor, QelAppCapturerInfoCallback infoCallback,
    QelAppParticipantHandle participant, void* callbackUserData, QelAllocator* allocator)
{
    if (c == nullptr || allocator == nullptr)
        return nullptr;
    // Fields that are not set below rely on starting as zero or null, for instance the camera, the
    // external video and the encoded frame statistics.
    std::memset(static_cast<void*>(c), 0, sizeof(*c));
    c->allocator = allocator;
    if (QelToneGeneratorConstruct(&c->toneGenerator, allocator) == nullptr)
        return nullptr;
    if (participant != nullptr && *participant != nullptr)
        TakeParticipant(c, participant);
    // Each step's undo, run in reverse on a failure.
    int built = 0;
    // The counter tells how many of the four steps after the tone generator succeeded. If the
    // window capturer fails, built is 2, so videoLock, stateLock and the tone generator are
    // undone, in that order. The lambda returns null so that a failing step can return its result
    // directly.
    auto undo = [&]()
    {
        if (built >= 4)
            QelDesktopCapturerDestruct(&c->desktopCapturer);
        if (built >= 3)
            QelWindowCapturerDestruct(&c->windowCapturer);
        if (built >= 2)
            QelMutexDestruct(&c->videoLock);
        if (built >= 1)
            QelMutexDestruct(&c->stateLock);
        QelToneGeneratorDestruct(&c->toneGenerator);
        return nullptr;
    };
    if (QelMutexConstruct(&c->stateLock) == nullptr)
        return undo();
    built = 1;
    if (QelMutexConstruct(&c->videoLock) == nullptr)
        return undo();
    built = 2;
    if (QelWindowCapturerConstruct(&c->windowCapturer, allocator) == nullptr)
        return undo();
    built = 3;
    if (QelDesktopCapturerConstruct(&c->desktopCapturer, allocator) == nullptr)
        return undo();
    built = 4;
    // Waits until stateLock exists, since an event may arrive as soon as the handlers are
    // registered.
    if (c->localParticipant != nullptr)
        InstallHandlers(c);

    c->aspectWidth = aspectWidth;
    c->aspectHeight = aspectHeight;
    c->maxPixelRate = maxPixelRate;
    c->resourceMonitor = resourceMonitor;
    c->cpuPixelRate = CpuPixelRate(resourceMonitor);
    c->cpuVideoLimitEnabled = 1;
    c->bwVideoLimitEnabled = 1;
    c->userMaxSendBitRate = kAllOnes;
    c->autoMaxSendBitRate = 1;
    c->userMaxEncodeRate = 300;
    c->maxPreviewRate = 30;
    // Each pair is a numerator and a denominator, and 1/1 means no scaling. They must not stay
    // zero, or QelAppCapturerScale_ would log an error and skip the scaling.
    for (uint32_t* pair : {c->userDownsampling, c->bandwidthDownsampling, c->effectiveDownsampling,
                           c->cpuDownsampling})
        pair[0] = pair[1] = 1;
    c->baseLayerBandwidthLimit = 93000;
    c->averageVideoSendBandwidth = kAverageVideoSendBandwidth;
    c->desktopShareRate = 2;
    c->windowShareRate = 3;
    c->cpuEncodeRateState = 1;
    c->cpuFrameRateLevel = 9;
    c->cpuFrameRateLevel2 = 9;
    QelOperatingModeConstruct(&c->operatingMode);
    if (operatingMode != nullptr)
        QelOperatingModeAssign(&c->operatingMode, operatingMode);
    c->operatingModeGiven = operatingModeFlag;

    // The last three locks are not counted in built, so each failure path destroys the ones
    // already made by hand before calling undo.
    if (QelMutexConstruct(&c->microphoneLock) == nullptr)
        return undo();
    if (QelMutexConstruct(&c->cameraLock) == nullptr)
    {
        QelMutexDestruct(&c->microphoneLock);
        return undo();
    }
    if (QelMutexConstruct(&c->handOffLock) == nullptr)
    {
        QelMutexDestruct(&c->cameraLock);
        QelMutexDestruct(&c->microphoneLock);
        return undo();
    }
    // One encoder thread per processor, up to five: eight processors give 5, and without a monitor
    // the budget is 1.
    uint32_t budget =
        resourceMonitor != nullptr ? QelResourceMonitorGetNumProcessors(resourceMonitor) : 1;
    c->encoderThreadBudget = budget > kMaxEncoderThreads ? kMaxEncoderThreads : budget;
    c->infoCallback = infoCallback;
    c->callbackUserData = callbackUserData;
    c->energy = -100;
    QelAppCapturerLogCpuBudget_(c);
    return c;
}

// Video and audio go first, while the locks and the window and desktop capturers still exist. The
// locks follow, and the tone generator, which was built first, goes last. Null is accepted.
void QelAppCapturerDestruct(QelAppCapturer* c)
{
    if (c == nullptr)
        return;
    QelAppCapturerDestructVideo_(c);
    QelAppCapturerDestructAudio_(c);
    QelDesktopCapturerDestruct(&c->desktopCapturer);
    QelWindowCapturerDestruct(&c->windowCapturer);
    QelMutexDestruct(&c->handOffLock);
    QelMutexDestruct(&c->cameraLock);
    QelMutexDestruct(&c->microphoneLock);
    QelMutexDestruct(&c->videoLock);
    QelMutexDestruct(&c->stateLock);
    QelToneGeneratorDestruct(&c->toneGenerator);
}

// Connects a capturer that has no participant yet. It returns false for a null or empty handle and
// also when a participant is already attached, so changing participants takes a detach first.
bool QelAppCapturerAttachParticipant_(QelAppCapturer* c, QelAppParticipantHandle participant)
{
    if (c == nullptr || participant == nullptr || *participant == nullptr)
        return false;
    QelAppCapturerLock lock(&c->stateLock);
    if (c->participant != nullptr)
        return false;
    TakeParticipant(c, participant);
    // The audio processing is reset so that the new participant does not inherit state from audio
    // handled earlier.
    if (c->noiseSuppressor != nullptr)
        QelAudioNSReset(c->noiseSuppressor);
    if (c->gainControl != nullptr)
        QelAudioOldAgcReset(c->gainControl);
    QelAudioNoiseAttenuatorReset(c->noiseAttenuator);
    InstallHandlers(c);
    QelVideoCapturerInfo* video = CurrentVideoSource(c);
    // A video source that was set up without a participant has no local source yet, so it gets one
    // now.
    if (video != nullptr && !video->localSourceValid)
    {
        const char* name = c->camera != nullptr
                               ? QelStringGetCStr(QelVideoCapturerGetName(c->camera))
                               : "Application-External-Video";
        // The source record is passed as the local source's user data. The encoder handlers read
        // it back from there to find where to store the encoder.
        if (QelLocalSourceConstruct(&video->localSource, QEL_SOURCETYPE_VIDEO, name, video,
                                    c->localParticipant, c->allocator) != nullptr)
        {
            // Set only when construction succeeded. Detaching and the statistics check this flag
            // before they touch the local source.
            video->localSourceValid = 1;
            video->configuredEncodeRate = 1;
        }
    }
    QelAppCapturerAttachAudio_(c);
    return true;
}

// Undoes the attachment while leaving the capturer and its video source in place, so another
// participant can be attached later. It returns false when none was attached.
bool QelAppCapturerDetachParticipant_(QelAppCapturer* c)
{
    if (c == nullptr)
        return false;
    // The participant's events under way end first, outside the state lock
    // they take. Only the application's thread attaches and detaches.
    if (c->localParticipant != nullptr &&
        QelLocalParticipantGetAppCapturer_(c->localParticipant) == c)
        QelLocalParticipantSetAppCapturer_(c->localParticipant, nullptr);
    QelAppCapturerLock lock(&c->stateLock);
    if (c->participant == nullptr)
        return false;
    c->echoSuppressor = nullptr;
    c->localParticipant = nullptr;
    c->participant = nullptr;
    QelVideoCapturerInfo* video = CurrentVideoSource(c);
    if (video != nullptr)
    {
        // The local source was built on the participant being left, so it cannot be kept. With the
        // flag cleared, the next attach builds a new one.
        if (video->localSourceValid)
            QelLocalSourceDestruct(&video->localSource);
        video->localSourceValid = 0;
        video->cpuHalved = 0;
        video->bandwidthHalved = 0;
    }
    QelAppCapturerDetachAudio_(c);
    // These reductions were reached under the old participant, so scaling returns to 1/1. The pair
    // set by the user is not touched.
    c->bandwidthDownsampling[0] = c->bandwidthDownsampling[1] = 1;
    c->effectiveDownsampling[0] = c->effectiveDownsampling[1] = 1;
    c->downsamplingModes = 0;
    c->lowRateHdMode = 0;
    return true;
}

// Passes the current capture or encode values to the application. Nothing happens without a
// callback or a video source, or for another kind of report. The record lives on this function's
// stack, so the callback must copy whatever it wants to keep.
void ReportVideoParams(QelAppCapturer* c, QelAppCapturerInfo kind)
{
    if (c == nullptr || c->infoCallback == nullptr)
        return;
    QelVideoCapturerInfo* info = CurrentVideoSource(c);
    if (info == nullptr)
        return;
    if (kind == QEL_APP_CAPTURER_INFO_VIDEO_CAPTURE)
    {
        QelAppCapturerVideoCaptureChangeParams p = {info->captureWidth, info->captureHeight,
                                                    info->captureRate, info->format};
        c->infoCallback(c, kind, &p, c->callbackUserData);
    }
    else if (kind == QEL_APP_CAPTURER_INFO_VIDEO_ENCODE)
    {
        QelAppCapturerVideoEncodeChangeParams p = {};
        FillEncodeParams(c, info, &p);
        p.cpuHalved = info->cpuHalved;
        p.bandwidthHalved = info->bandwidthHalved;
        c->infoCallback(c, kind, &p, c->callbackUserData);
    }
}

// ---------------------------------------------------------------- settings

void QelAppCapturerSetMinCaptureRate_(QelAppCapturer* c, uint32_t rate)
{
    c->minCaptureRate = rate;
}
void QelAppCapturerEnableCpuVideoLimit_(QelAppCapturer* c, bool flag)
{
    c->cpuVideoLimitEnabled = flag;
}
void QelAppCapturerEnableBwVideoLimit_(QelAppCapturer* c, bool flag)
{
    c->bwVideoLimitEnabled = flag;
}
void QelAppCapturerEnableDeinterlace_(QelAppCapturer* c, bool flag)
{
    c->deinterlace = flag;
}
void QelAppCapturerSetOrientation_(QelAppCapturer* c, uint32_t orientation)
{
    c->orientation = orientation;
}
// Accepts levels 0 to 2; a higher one is ignored and the previous level stays.
void QelAppCapturerSetPacePixelRateThreshLevel(QelAppCapturer* c, uint32_t level)
{
    if (c != nullptr && level <= 2)
        c->pacePixelRateThreshLevel = level;
}
void QelAppCapturerSeteEncoderFrameRatePreference(QelAppCapturer* c, uint32_t preference)
{
    // Anything other than 1 is stored as 0, so the field holds just those two values.
    if (c != nullptr)
        c->encoderFrameRatePreference = preference == 1 ? 1 : 0;
}
void QelAppCapturerRegisterEncoderConfigCallback_(QelAppCapturer* c,
                                                  QelAppCapturerEncoderConfigCallback callback)
{
    c->encoderConfigCallback = callback;
}
void QelAppCapturerRegisterMjpegCallback_(QelAppCapturer* c, QelAppCapturerMjpegCallback callback)
{
    c->mjpegCallback = callback;
}

void QelAppCapturerSetEncoderBaseBaseLayerBwLimit(QelAppCapturer* c, uint32_t bitsPerSecond)
{
    if (c == nullptr)
        return;
    c->baseLayerBandwidthLimit = bitsPerSecond;
    QEL_LOG_INFO(QelAppFrameworkLogCategory(), "Base layer BW limit is set to %d bps",
                 static_cast<int>(bitsPerSecond));
}

// Reads the monitor again and replaces the budget worked out at construction. Without a monitor
// the budget is again the largest 32-bit value.
void QelAppCapturerUpdateResources_(QelAppCapturer* c)
{
    c->cpuPixelRate = CpuPixelRate(c->resourceMonitor);
    const Units p720 = InUnits(c->cpuPixelRate, 27648000);
    QEL_LOG_INFO(QelAppFrameworkLogCategory(),
                 "CPU based maximum video encoding is limit is changed to %u.%02u 720p@30 (%u "
                 "pix/sec)",
                 p720.whole, p720.hundredths, c->cpuPixelRate);
}

// Sets the user's own scaling, which FillEncodeParams multiplies with the effective pair. Neither
// value should be zero, because the crop size would then be used unscaled.
void QelAppCapturerSetDownsampling_(QelAppCapturer* c, uint32_t numerator, uint32_t denominator)
{
    bool report = false;
    {
        QelAppCapturerLock lock(&c->stateLock);
        c->userDownsampling[0] = numerator;
        c->userDownsampling[1] = denominator;
        // Equal values such as 2/2 mean no scaling, so they clear the user bit. The other bits of
        // the mode mask are kept.
        if (numerator != denominator)
            c->downsamplingModes |= QEL_APP_CAPTURER_DOWNSAMPLING_USER;
        else
            c->downsamplingModes &= ~QEL_APP_CAPTURER_DOWNSAMPLING_USER;
        // The decision is made under the lock and the report is sent after it is released, so the
        // callback does not run with stateLock held. In video states other than 2 the new pair is
        // stored without a report.
        report = c->videoState == 2;
    }
    if (report)
        ReportVideoParams(c, QEL_APP_CAPTURER_INFO_VIDEO_ENCODE);
}

uint32_t QelAppCapturerDownsamplingModes_(QelAppCapturer* c)
{
    return c->downsamplingModes;
}

// The flag belongs to the current source's record, not to the capturer. A request made outside
// video state 2 or without a source is dropped, not remembered.
void QelAppCapturerEnableFreezeImage_(QelAppCapturer* c, bool flag)
{
    QelAppCapturerLock lock(&c->stateLock);
    QelVideoCapturerInfo* info = CurrentVideoSource(c);
    if (c->videoState == 2 && info != nullptr)
        info->freeze = flag;
}

// Lets the application fetch the values that an encode report would carry, apart from the two
// halved flags. Without a camera the record keeps its previous contents.
void QelAppCapturerGetVideoEncodeChangeParams(QelAppCapturer* c,
                                              QelAppCapturerVideoEncodeChangeParams* record)
{
    if (c == nullptr || record == nullptr || c->camera == nullptr)
        return;
    QelAppCapturerLock lock(&c->stateLock);
    QelVideoCapturerInfo* info = CurrentVideoSource(c);
    if (info != nullptr)
        FillEncodeParams(c, info, record);
}

// Fills just the two encoder frame rates and the I-frame count; the send bit rate and the capture
// rate are up to the caller. With no encoder the three values become zero. The cast is unchecked,
// so the caller must pass an H.264 SVC encoder or null.
void QelAppCapturerGetEncoderStats_(QelEncoder* encoder, QelAppCapturerStats* stats)
{
    if (stats == nullptr)
        return;
    if (encoder == nullptr)
    {
        stats->encodeFrameRate = stats->sendFrameRate = stats->iFramesSent = 0;
        return;
    }
    auto* svc = reinterpret_cast<QelH264SvcEncoderPlugIn*>(encoder);
    stats->encodeFrameRate = QelH264SvcEncoderPlugInGetInputFps(svc);
    stats->sendFrameRate = QelH264SvcEncoderPlugInGetOutputFps(svc);
    stats->iFramesSent = svc->iFramesSent;
}

// Gathers statistics from the local source, the encoder and the capture rate tracker. On false,
// which includes the time during a camera switch, the record is left as it was. Holding stateLock
// throughout keeps OnEncoderDestroyed from clearing the encoder halfway.
bool QelAppCapturerGetVideoStats_(QelAppCapturer* c, QelAppCapturerStats* stats)
{
    if (c == nullptr || stats == nullptr)
        return false;
    QelAppCapturerLock lock(&c->stateLock);
    if (c->videoState != 2 || c->cameraSwitching)
        return false;
    QelVideoCapturerInfo* info = CurrentVideoSource(c);
    if (info == nullptr)
        return false;
    QelClientSendStats send;
    QelClientSendStatsConstructDefault(&send);
    // The bit rate is 0 when there is no local source, as before a participant is attached, or
    // when its statistics cannot be read.
    stats->sendBitRate = info->localSourceValid && QelLocalSourceGetStats(&info->localSource, &send)
                             ? send.sendBitRate
                             : 0;
    QelAppCapturerGetEncoderStats_(info->encoder, stats);
    stats->captureFrameRate =
        static_cast<uint32_t>(QelRateTrackerGetRate(&info->captureRateTracker));
    return true;
}

// Derives the layer count from the mode of the last encoded frame. Modes 1 and 2 give 1 and 2
// layers, while 3 and 4 both give 3. Before the first frame the mode is still 0 from construction,
// so the result is 0.
uint32_t QelAppCapturerGetNumVideoTemporalLayersEncoded(QelAppCapturer* c)
{
    if (c == nullptr)
        return 0;
    switch (c->lastEncodedFrameStats[3])
    {
    case 1:
        return 1;
    case 2:
        return 2;
    case 3:
    case 4:
        return 3;
    default:
        return 0;
    }
}

// Reports the value from the last encoded frame, and 0 before the first one.
uint32_t QelAppCapturerGetNumVideoSpatialLayersEncoded(QelAppCapturer* c)
{
    return c != nullptr ? c->spatialLayersEncoded : 0;
}

// ---------------------------------------------------------------- records

uint32_t
QelAppCapturerVideoCaptureChangeParamsGetWidth(const QelAppCapturerVideoCaptureChangeParams* p)
{
    // The record accessors here and below do not check for null. A record received through the
    // info callback can be read only until that callback returns.
    return p->captureWidth;
}
uint32_t
QelAppCapturerVideoCaptureChangeParamsGetHeight(const QelAppCapturerVideoCaptureChangeParams* p)
{
    return p->captureHeight;
}
uint32_t
QelAppCapturerVideoCaptureChangeParamsGetFrameRate(const QelAppCapturerVideoCaptureChangeParams* p)
{
    return p->captureRate;
}
uint32_t
QelAppCapturerVideoCaptureChangeParamsGetFormat(const QelAppCapturerVideoCaptureChangeParams* p)
{
    return p->format;
}
uint32_t
QelAppCapturerVideoEncodeChangeParamsGetWidth(const QelAppCapturerVideoEncodeChangeParams* p)
{
    return p->encodeWidth;
}
uint32_t
QelAppCapturerVideoEncodeChangeParamsGetHeight(const QelAppCapturerVideoEncodeChangeParams* p)
{
    return p->encodeHeight;
}
uint32_t
QelAppCapturerVideoEncodeChangeParamsGetFrameRate(const QelAppCapturerVideoEncodeChangeParams* p)
{
    return p->encodeRate;
}
uint32_t QelAppCapturerVideoEncodeChangeParamsGetUpsampleFactor(
    const QelAppCapturerVideoEncodeChangeParams* p)
{
    // A ratio of areas: to get the scale of one side, take the square root of this factor over the
    // downsample factor, as 9 / 16 stands for 3/4.
    return p->upsampleFactor;
}
uint32_t QelAppCapturerVideoEncodeChangeParamsGetDownsampleFactor(
    const QelAppCapturerVideoEncodeChangeParams* p)
{
    return p->downsampleFactor;
}
uint32_t
QelAppCapturerVideoEncodeChangeParamsGetNumSLayers(const QelAppCapturerVideoEncodeChangeParams* p)
{
    return p->numberOfSpatialLayers;
}

QelAppCapturerStats* QelAppCapturerStatsConstruct(QelAppCapturerStats* stats)
{
    return stats;
}
QelAppCapturerStats* QelAppCapturerStatsConstructCopy(QelAppCapturerStats* stats,
                                                      const QelAppCapturerStats* other)
{
    *stats = *other;
    return stats;
}
void QelAppCapturerStatsDestruct(QelAppCapturerStats*) {}
QelAppCapturerStats* QelAppCapturerStatsAssign(QelAppCapturerStats* stats,
                                               const QelAppCapturerStats* other)
{
    *stats = *other;
    return stats;
}
uint32_t QelAppCapturerStatsGetSendBitRate(const QelAppCapturerStats* s)
{
    // This and the getters below read a snapshot; the values change only when the record is filled
    // again.
    return s->sendBitRate;
}
uint32_t QelAppCapturerStatsGetCaptureFrameRate(const QelAppCapturerStats* s)
{
    return s->captureFrameRate;
}
uint32_t QelAppCapturerStatsGetEncodeFrameRate(const QelAppCapturerStats* s)
{
    return s->encodeFrameRate;
}
uint32_t QelAppCapturerStatsGetSendFrameRate(const QelAppCapturerStats* s)
{
    return s->sendFrameRate;
}
uint32_t QelAppCapturerStatsGetIFramesSent(const QelAppCapturerStats* s)
{
    return s->iFramesSent;
}
