// The call lifecycle as the participant reports it, display names, safe
// mode, receive statistics, the callback registrations and small settings.
#include "QelAppRendererSettings.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "QelAppFrameworkInternal.h"
#include "QelAppRendererInternal.h"
#include "SDK/Qel/Client/QelClientReceiver.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

QelLogCategory Log()
{
    return QelAppFrameworkLogCategory();
}

// The bandwidth and pixel rate budgets go back to these two values when the participant leaves a
// call, in QelAppRendererOnLeft_.
constexpr uint32_t kDefaultBandwidth = 100000000;
constexpr uint32_t kDefaultPixelRate = 1000000000;
constexpr uint32_t kLoudestSpeakers = 3;
// Upper bound of the playback volume. The setter cuts larger values down to it and does not reject
// them.
constexpr uint32_t kMaxPlaybackVolume = 200;

// The URI's text form, the key of the display names.
bool KeyOf(const QelAppRenderer* r, const QelUri* uri, QelString* key)
{
    // The key is constructed before the URI is looked at, so the caller must destruct it even when
    // this returns false. A null URI gives false and leaves the key as default constructed.
    QelStringConstructDefault(key, r->allocator);
    return uri && QelUriAppendToString(uri, key);
}

} // namespace

// ---------------------------------------------------------------- call lifecycle

void QelAppRendererOnConnected_(QelLocalParticipant* lp, bool flag)
{
    // Get can return null for this participant, and the callback then does nothing. The other two
    // lifecycle callbacks start the same way.
    const QelAppRendererUse use(lp);
    QelAppRenderer* r = use.Get();
    if (!r)
        return;
    {
        QelMutexLocker lock(&r->cpuMutex);
        // The time is monotonic, so a change to the wall clock during the call does not distort
        // durations measured from it.
        r->connectTime = QelTimeGetCurrentMonotonicTime();
        r->bandwidthAveraged = 0;
        r->showParamsInitialised = 0;
    }
    r->connectedFlag = flag;
}

void QelAppRendererOnJoined_(QelLocalParticipant* lp)
{
    const QelAppRendererUse use(lp);
    QelAppRenderer* r = use.Get();
    if (!r)
        return;
    char id[256];
    // The caption changes only when an id was obtained; otherwise the window keeps the one it had.
    if (QelLocalParticipantGetConferenceId(lp, id, sizeof id))
        QelWindowSetCaption(&r->conferenceWindow, id);
    // The limits are worked out when a budget moves. One whose budgets all
    // kept their starting values (a 360p camera or none, the default receive
    // bandwidth) would join with no participant limit known, never ask the
    // router for a selection and so never get a remote picture.
    if (r->participantLimit < 0)
        QelAppRendererUpdateDecodeLimits(r, false);
    // This follows the check above, so a limit that was still negative has been through the update
    // before the list size is set.
    SetSelectedParticipantListSize(r);
    QelLocalParticipantSetNumberOfLoudestSpeakers(lp, kLoudestSpeakers);
}

// Puts the per-call state back to its starting values so that the next call inherits no budgets,
// CPU readings or displayed sources from this one. The order matters: the bandwidth handler runs
// first and the defaults are written over its results.
void QelAppRendererOnLeft_(QelLocalParticipant* lp)
{
    const QelAppRendererUse use(lp);
    QelAppRenderer* r = use.Get();
    if (!r)
        return;
    QelWindowSetCaption(&r->conferenceWindow, "Conference");
    if (r->localParticipant)
    {
        // The handler below sees the participant's own maximum with no audio share taken off. The
        // value is temporary, because the defaults after this block replace it.
        r->receiveBandwidth = QelLocalParticipantGetMaxReceiveBandwidth(r->localParticipant);
        r->audioBandwidth = 0;
        QelAppRendererOnReceiveBandwidthChange(r, 0);
    }
    // Has to stay after the handler call. If it came earlier, the participant's maximum would
    // remain in receiveBandwidth in place of the default.
    r->receiveBandwidth = r->userBandwidth = kDefaultBandwidth;
    r->bandwidthPixelRate = r->userPixelRate = kDefaultPixelRate;
    r->audioBandwidth = 0;
    r->bandwidthAveraged = 0;
    r->showBandwidth = kDefaultBandwidth;
    r->showParamsInitialised = 0;
    std::fill(std::begin(r->lastShowParams), std::end(r->lastShowParams),
              QelAppRendererLastShowParams{0, 0, 0, 0, 0});
    // Minus one marks these two as not worked out yet. The participant limit goes to the
    // configured maximum instead, and the join callback recomputes it only when it is negative.
    r->decodeLimit = r->viewableStreams = -1;
    r->participantLimit = int32_t(r->maxParticipants);
    r->showParamsPending = 1;
    r->temporalPreference = 0;
    r->preferredLayout = 0;
    r->useDefaultPixelRate = 0;
    r->actualShareWidth = r->actualShareHeight = 0;
    {
        // The CPU fields share this mutex with the reset in QelAppRendererOnConnected_. It is
        // released before sourceMutex is taken, so the two are never nested here and set no lock
        // order.
        QelMutexLocker lock(&r->cpuMutex);
        r->cpuUsageState = 1;
        r->cpuUsageAction = 1;
        r->smoothedCpuUsage = 0;
    }
    {
        // The list and its counts are cleared under one lock, so a thread holding sourceMutex
        // cannot find a count that still describes sources already removed.
        QelMutexLocker lock(&r->sourceMutex);
        QelVector_QelRemoteSourceClear(&r->sourceLists[QEL_APP_RENDERER_LIST_DISPLAY]);
        r->numDisplayedSources = 0;
        r->numLayoutRects = 0;
        r->haveFloatingShare = 0;
    }
    // A choice made through QelAppRendererAllowLetterBoxScaling_ lasts only until the call is
    // left.
    r->letterBoxScaling = 1;
}

// ---------------------------------------------------------------- display names

bool QelAppRendererSetParticipantDisplayName(QelAppRenderer* r, const QelUri* uri, const char* name)
{
    QelString key, value;
    const bool ok = KeyOf(r, uri, &key);
    // A null name is stored as an empty string, which still makes an entry. Removing the entry is
    // the job of the reset function below.
    QelStringConstructCStr(&value, name ? name : "", r->allocator);
    if (ok)
    {
        QelMutexLocker lock(&r->displayNameMutex);
        // Erasing first makes the new name win whether or not the insert would replace an existing
        // entry. Both steps share one lock, so a reader holding it never finds the name missing in
        // between.
        QelMap_QelString__QelStringEraseKey(&r->displayNames, &key);
        QelPair_QelString__QelString pair;
        QelPair_QelString__QelStringConstruct(&pair, &key, &value);
        QelMap_QelString__QelStringInsert(&r->displayNames, &pair);
        QelPair_QelString__QelStringDestruct(&pair);
    }
    QelStringDestruct(&value);
    QelStringDestruct(&key);
    return true;
}

bool QelAppRendererResetParticipantDisplayName(QelAppRenderer* r, const QelUri* uri)
{
    QelString key;
    // Stays zero when no key could be made, so false covers both an unusable URI and one that had
    // no name set.
    QelSizeT erased = 0;
    if (KeyOf(r, uri, &key))
    {
        QelMutexLocker lock(&r->displayNameMutex);
        erased = QelMap_QelString__QelStringEraseKey(&r->displayNames, &key);
    }
    // Needed on both paths, since the key is constructed even when KeyOf fails.
    QelStringDestruct(&key);
    return erased != 0;
}

// ---------------------------------------------------------------- other operations

void QelAppRendererEnableSafeMode_(QelAppRenderer* r, bool flag)
{
    // Asking for the current mode returns early and avoids a show update that would change
    // nothing.
    if (bool(r->safeMode) == flag)
        return;
    // The flag is stored before the update so that the update can already see the new mode.
    r->safeMode = flag;
    QelAppRendererUpdate(r, QEL_APP_RENDERER_UPDATE_SHOW);
}

// Sets no field. The values mean something only after a successful QelAppRendererGetSourceStats_
// or a copy from filled statistics.
QelAppSourceStats* QelAppSourceStatsConstruct(QelAppSourceStats* stats)
{
    return stats;
}

QelAppSourceStats* QelAppSourceStatsConstructCopy(QelAppSourceStats* stats,
                                                  const QelAppSourceStats* other)
{
    *stats = *other;
    return stats;
}

QelAppSourceStats* QelAppSourceStatsAssign(QelAppSourceStats* stats, const QelAppSourceStats* other)
{
    *stats = *other;
    return stats;
}

// Copies are plain structure assignments and nothing is released here.
void QelAppSourceStatsDestruct(QelAppSourceStats*) {}

uint32_t QelAppSourceStatsGetBytesReceived(const QelAppSourceStats* stats)
{
    return stats->bytesReceived;
}

uint32_t QelAppSourceStatsGetReceivedFrameRate(const QelAppSourceStats* stats)
{
    return stats->receivedFrameRate;
}

// Writes to the output only on success, so after false it still holds whatever the caller had in
// it.
bool QelAppRendererGetSourceStats_(QelAppRenderer*, const QelRemoteSource* source,
                                   QelAppSourceStats* stats)
{
    QelClientReceiveStats received{};
    if (!QelRemoteSourceGetStats(source, &received))
        return false;
    // The casts keep the low 32 bits. A byte count of 4294967297, for example, would be reported
    // as 1.
    stats->bytesReceived = uint32_t(received.bytesReceived);
    stats->receivedFrameRate = uint32_t(received.receivedFrameRate);
    return true;
}

// ---------------------------------------------------------------- callback registrations

void QelAppRendererRegisterSnapResizeCallback(QelAppRenderer* r,
                                              QelAppRendererSnapResizeCallback callback)
{
    // There is one slot per callback kind, so a new registration replaces the previous one.
    r->resizeCallback = callback;
}

void QelAppRendererRegisterParticipantAddedCallback(QelAppRenderer* r,
                                                    QelAppRendererParticipantCallback callback)
{
    // The pointer is stored without its type. Whoever calls it must cast it back to exactly this
    // callback type, and the same holds for the other slots filled through a cast.
    r->participantAddedCallback = reinterpret_cast<void*>(callback);
}

void QelAppRendererRegisterParticipantRemovedCallback(QelAppRenderer* r,
                                                      QelAppRendererParticipantCallback callback)
{
    r->participantRemovedCallback = reinterpret_cast<void*>(callback);
}

void QelAppRendererRegisterWindowShareAddedCallback(QelAppRenderer* r,
                                                    QelAppRendererWindowShareAddedCallback callback)
{
    r->windowShareAddedCallback = reinterpret_cast<void*>(callback);
}

void QelAppRendererRegisterWindowShareRemovedCallback(
    QelAppRenderer* r, QelAppRendererWindowShareRemovedCallback callback)
{
    r->windowShareRemovedCallback = reinterpret_cast<void*>(callback);
}

void QelAppRendererRegisterAudioFrameCallback(QelAppRenderer* r,
                                              QelAppRendererAudioFrameCallback callback)
{
    // Stored atomically, so a thread loading it the same way gets either the old or the new
    // pointer whole. The store does not wait for a call to the old callback that is already
    // running.
    std::atomic_ref<QelAppRendererAudioFrameCallback>(r->audioFrameCallback).store(callback);
}

void QelAppRendererRegisterEventCallback(QelAppRenderer* r, QelAppRendererEventCallback callback)
{
    r->eventCallback = callback;
}

void QelAppRendererRegisterParticipantRemoteSourceRemovedCallback(
    QelAppRenderer* r, QelAppRendererSourceCallback callback)
{
    r->sourceRemovedCallback = reinterpret_cast<void*>(callback);
}

void QelAppRendererRegisterParticipantRemoteSourceAddCallback(QelAppRenderer* r,
                                                              QelAppRendererSourceCallback callback)
{
    r->sourceAddedCallback = reinterpret_cast<void*>(callback);
}

// ---------------------------------------------------------------- small settings

void QelAppRendererSetOverlayLabels(QelAppRenderer* r, const char* text, const uint8_t* textColour,
                                    const uint8_t* backgroundColour)
{
    // All or nothing: one missing argument leaves the label and both colours as they were.
    if (!r || !text || !textColour || !backgroundColour)
        return;
    QelStringAssignCStr(&r->selfViewLabel, text);
    // Exactly three bytes are read from each colour, so the caller's arrays must hold at least
    // that many; a fourth is ignored.
    std::copy_n(textColour, 3, r->selfViewTextColor);
    std::copy_n(backgroundColour, 3, r->selfViewBackgroundColor);
}

void QelAppRendererEnableLabels(QelAppRenderer* r, bool on)
{
    QelSlabsEnableLabels(&r->slabs, on);
}

void QelAppRendererEnableStats(QelAppRenderer*, bool) {}
void QelAppRendererSetWindowBufferLimit_(QelAppRenderer*, uint32_t) {}
void QelAppRendererSetDirectXVsyncPolling_(QelAppRenderer*, bool) {}
void QelAppRendererSetDirectXCpuColorConversion_(QelAppRenderer*, bool) {}

// Because the flag is read when a decoder is created, changing it here does not touch decoders
// that already exist.
void QelAppRendererEnableInterpolation_(QelAppRenderer* r, bool on)
{
    // Read by the receive path as decoders are created.
    std::atomic_ref<uint8_t>(r->interpolation).store(on);
}

int32_t QelAppRendererGetEnergy(QelAppRenderer* r)
{
    return r->energy;
}

void QelAppRendererEnableAgc(QelAppRenderer* r)
{
    r->agcOn = 1;
}

void QelAppRendererDisableAgc(QelAppRenderer* r)
{
    r->agcOn = 0;
}

bool QelAppRendererIsAgcOn(QelAppRenderer* r)
{
    return r->agcOn;
}

// The mix reads the volume on the playback thread while requests set it.
uint32_t QelAppRendererGetAudioPlaybackVolume(QelAppRenderer* r)
{
    // Relaxed order is enough because the volume stands alone and no other data is published along
    // with it.
    return std::atomic_ref<uint32_t>(r->playbackVolume).load(std::memory_order_relaxed);
}

// Returns the volume actually stored, which tells the caller about a cut: 150 is kept as 150,
// while 250 is stored and returned as 200.
uint32_t QelAppRendererSetAudioPlaybackVolume(QelAppRenderer* r, uint32_t volume)
{
    const uint32_t kept = std::min(volume, kMaxPlaybackVolume);
    std::atomic_ref<uint32_t>(r->playbackVolume).store(kept, std::memory_order_relaxed);
    return kept;
}

void QelAppRendererSetOrientation_(QelAppRenderer* r, uint32_t orientation)
{
    QelConferenceSceneSetOrientation(r->conferenceScene, orientation);
}

QelConferenceScene* QelAppRendererGetConferenceScene_(QelAppRenderer* r)
{
    return r->conferenceScene;
}

void QelAppRendererSetRenderingMode_(QelAppRenderer* r, int32_t mode)
{
    // Two requests at once would otherwise leave the renderer's mode from
    // one and the scene's from the other. Nothing is locked inside but the
    // slabs' own lock, which never waits for this one.
    static std::mutex changing;
    // The mutex is static and so shared by all renderers. It is held across both writes below, so
    // they always come from the same request.
    std::lock_guard<std::mutex> lock(changing);
    // The lock orders writers only. The store is atomic for the sake of readers that do not take
    // it.
    std::atomic_ref<int32_t>(r->renderMode).store(mode, std::memory_order_relaxed);
    // The slabs know just two states: every mode other than the external one reaches them as
    // false.
    QelSlabsSetRenderMode(&r->slabs, mode == QEL_APP_RENDERER_MODE_EXTERNAL);
}

void QelAppRendererRender_(QelAppRenderer* r)
{
    // Without a scene there is nothing to draw and the call returns quietly.
    if (r->conferenceScene)
        QelConferenceSceneRender(r->conferenceScene);
}

void QelAppRendererAllowLetterBoxScaling_(QelAppRenderer* r, bool on)
{
    // Repeating the current setting is dropped here, so the log shows real changes only.
    if (bool(r->letterBoxScaling) == on)
        return;
    r->letterBoxScaling = on;
    QEL_LOG_DEBUG(Log(), "Letter box scalling is %s", on ? "allowed" : "not allowed");
}
