/*
 * Builds, runs and tears down the application renderer: its main window, the slabs and conference
 * scene drawn in it, and the mutexes, source lists and settings around them. Both constructors
 * make the window first and then share one common construction, which notes each finished piece in
 * a bit mask; a failed construction and the destructor undo pieces through the same function.
 * Window events arrive with the renderer or floating window as their data pointer, drive the scene
 * or the source's requested size, and partly go on to the application's event callback. A local
 * participant may come with the construction or be attached later, and is detached before anything
 * its events could reach goes away. Window groups and preview windows are shared by reference
 * count, each kind under its own mutex.
 */
#include "QelAppRenderer.h"

#include <algorithm>
#include <new>

#include "QelAppFrameworkInternal.h"
#include "QelAppParticipant.h"
#include "QelAppRendererMedia.h"
#include "SDK/Qel/Audio/Common/QelAudioAES.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

// Sizes the allocation of the lists, the loop that destructs them and the block size given back on
// free, so the three cannot drift apart.
constexpr uint32_t kNumSourceLists = 4;
// Start value of all three bandwidth fields. Ten times this is 1,000,000,000, so the pixel rates
// derived from it still fit 32 bits.
constexpr uint32_t kDefaultBandwidth = 100000000;

QelLogCategory Log()
{
    return QelAppFrameworkLogCategory();
}

// What the common construction has built, so that a failure undoes exactly
// that, in reverse order.
enum Built : uint64_t
{
    // The bits rise in the order CommonConstruct builds the pieces, and Undo tests them from the
    // highest down. A new piece needs a bit, the line that sets it after success, and a branch at
    // the matching place in Undo.
    kSlotShowParams = 1ull << 0,
    kSlotMutex = 1ull << 1,
    kSlotParams = 1ull << 2,
    kSourceLists = 1ull << 3,
    kSourceMutex = 1ull << 4,
    kUpdateMutex = 1ull << 5,
    kCpuMutex = 1ull << 6,
    kLayoutMaker = 1ull << 7,
    kDefaultGroup = 1ull << 8,
    kWindowGroupMutex = 1ull << 9,
    kPreviewMutex = 1ull << 10,
    kBackgroundImage = 1ull << 11,
    kPlaybackVad = 1ull << 12,
    kSelfViewLabel = 1ull << 13,
    kSlabs = 1ull << 14,
    kSelfViewParticipant = 1ull << 15,
    kAudioPlayerMutex = 1ull << 16,
    kParticipantDataMutex = 1ull << 17,
    kCompressor = 1ull << 18,
    kMixMutex = 1ull << 19,
    kImpl = 1ull << 20,
    kDisplayNameMutex = 1ull << 21,
    kDisplayNames = 1ull << 22,
    kSpeakerMutex = 1ull << 23,
    kSelectedMutex = 1ull << 24,
};

// Gives raw storage: no constructor runs, so callers construct or fill the elements before reading
// them, and test for null themselves.
template <typename T> T* Allocate(QelAllocator* allocator, size_t count = 1)
{
    return static_cast<T*>(QelAllocatorAllocate(allocator, sizeof(T) * count));
}

// Runs no destructor, and tells the allocator the block size, so count must be the one the block
// was allocated with.
template <typename T> void Free(QelAllocator* allocator, T* block, size_t count = 1)
{
    QelAllocatorDeallocate(allocator, block, sizeof(T) * count);
}

// In external mode neither the construction nor QelAppRendererStart starts the scene, so there is
// nothing to stop.
void StopScene(QelAppRenderer* r)
{
    if (QelAppRendererRenderMode_(r) != QEL_APP_RENDERER_MODE_EXTERNAL)
        QelConferenceSceneStop(r->conferenceScene);
}

// Undoes the common construction in reverse order, as far as it got.
void Undo(QelAppRenderer* r, uint64_t built)
{
    QelAllocator* a = r->allocator;
    if (built & kSelectedMutex)
        QelMutexDestruct(&r->selectedMutex);
    if (built & kSpeakerMutex)
        QelMutexDestruct(&r->speakerMutex);
    if (built & kDisplayNames)
        QelMap_QelString__QelStringDestruct(&r->displayNames);
    if (built & kDisplayNameMutex)
        QelMutexDestruct(&r->displayNameMutex);
    if (built & kImpl)
        QelAppRendererImplDestroy_(r->impl);
    if (built & kMixMutex)
        QelMutexDestruct(&r->mixMutex);
    if (built & kCompressor)
        QelAudioCompressDestruct(&r->compressor);
    if (built & kParticipantDataMutex)
        QelMutexDestruct(&r->participantDataMutex);
    if (built & kAudioPlayerMutex)
        QelMutexDestruct(&r->audioPlayerMutex);
    // The participant was created in the scene that the slabs provide, so it goes before them.
    if (built & kSelfViewParticipant)
        QelConferenceSceneParticipantDestroy(r->selfViewParticipant);
    if (built & kSlabs)
    {
        // Rendering has to end before the slabs that own the scene go. conferenceScene is set
        // right after the slabs are built, before the next step that can fail, so it is valid
        // whenever this bit is set.
        StopScene(r);
        QelSlabsDestruct(&r->slabs);
    }
    if (built & kSelfViewLabel)
        QelStringDestruct(&r->selfViewLabel);
    if (built & kPlaybackVad)
        QelAudioVadDestruct(&r->playbackVad);
    if (built & kBackgroundImage)
        QelYuv420ImageDestruct(&r->backgroundImage);
    if (built & kPreviewMutex)
        QelMutexDestruct(&r->previewMutex);
    if (built & kWindowGroupMutex)
        QelMutexDestruct(&r->windowGroupMutex);
    // Only the record is freed. Its window is the conferenceWindow member, which the caller of the
    // construction or the destructor destructs afterwards.
    if (built & kDefaultGroup)
        Free(a, r->defaultWindowGroup);
    if (built & kLayoutMaker)
        QelLayoutMakerDestruct(&r->layoutMaker);
    if (built & kCpuMutex)
        QelMutexDestruct(&r->cpuMutex);
    if (built & kUpdateMutex)
        QelMutexDestruct(&r->updateMutex);
    if (built & kSourceMutex)
        QelMutexDestruct(&r->sourceMutex);
    if (built & kSourceLists)
    {
        // All the lists are constructed in one go after the allocation, so one bit covers both the
        // array and its elements.
        for (uint32_t i = 0; i < kNumSourceLists; ++i)
            QelVector_QelRemoteSourceDestruct(&r->sourceLists[i]);
        Free(a, r->sourceLists, kNumSourceLists);
    }
    if (built & kSlotParams)
        Free(a, r->slotParams, QEL_APP_RENDERER_MAX_SLOTS);
    if (built & kSlotMutex)
        QelMutexDestruct(&r->slotMutex);
    if (built & kSlotShowParams)
        Free(a, r->slotShowParams, QEL_APP_RENDERER_MAX_SLOTS);
}

// Needs localParticipant to be set. The construction calls this after its last step that can fail,
// so a participant is never left pointing at a renderer that was undone.
void InstallCallbacks(QelAppRenderer* r)
{
    QelLocalParticipant* lp = r->localParticipant;
    QelAppRendererInstallMediaCallbacks_(r);
    QelLocalParticipantSetAppRenderer_(lp, r);
    QelLocalParticipantSetSelfViewPolicy(lp, static_cast<QelSelfViewPolicy>(2));
}

// Picks the CPU thresholds from processor count and score. Three processors give 85 and 75
// whatever the score; eight with a score of 12000 give 90 and 85; eight with 9999 fall below the
// limit of 10000 and get 85 and 75 again.
void InitialThresholds(QelAppRenderer* r)
{
    if (r->numProcessors <= 3)
    {
        r->cpuHigh = r->dualCoreHigh;
        r->cpuLow = 75;
        QEL_LOG_DEBUG(Log(),
                      "Machine is declared as dual core for CPU usage initially. High =  %u%% and "
                      "Low =  %u%%",
                      r->cpuHigh, r->cpuLow);
    }
    else if (r->cpuScore >= r->cpuScoreLimit)
    {
        r->cpuHigh = r->quadCoreHigh;
        r->cpuLow = 85;
        QEL_LOG_DEBUG(Log(),
                      "Machine is declared as quad core or better for CPU usage initially. High =  "
                      "%u%% and Low =  %u%%",
                      r->cpuHigh, r->cpuLow);
    }
    else
    {
        r->cpuHigh = r->dualCoreHigh;
        r->cpuLow = 75;
        QEL_LOG_DEBUG(Log(),
                      "Machine is declared as dual core for CPU usage initially due to low CPU "
                      "score (%d). High =  %u%% and Low =  %u%%",
                      int32_t(r->cpuScore), r->cpuHigh, r->cpuLow);
    }
}

// Whole and hundredths of the CPU budget in streams of one size at 30
// frames per second.
void LogDecodeBudget(uint32_t rate)
{
    // Pixels per second of each size at 30 frames, for example 640 x 360 x 30 = 6912000 and 1920 x
    // 1080 x 30 = 62208000. The order must match the names in the log text.
    const uint64_t sizes[4] = {6912000, 15552000, 27648000, 62208000};
    unsigned whole[4], hundredths[4];
    for (int i = 0; i < 4; ++i)
    {
        whole[i] = unsigned(rate / sizes[i]);
        // The remainder is scaled in 64 bits, so it cannot overflow, and is cut off rather than
        // rounded. A rate of 100000000 gives 14 whole 360p streams with 3232000 left over, which
        // is 46 hundredths, logged as 14.46.
        hundredths[i] = unsigned(rate % sizes[i] * 100 / sizes[i]);
    }
    QEL_LOG_INFO(Log(),
                 "Initial CPU based maximum video decoding is limited to %u.%02u 360p@30 = "
                 "%u.%02u 540p@30 = %u.%02u 720p@30 = %u.%02u 1080p@30 (%u pix/sec)",
                 whole[0], hundredths[0], whole[1], hundredths[1], whole[2], hundredths[2],
                 whole[3], hundredths[3], rate);
}

// Sets the flag only after the mutex exists, so Undo never destructs one that failed to construct.
bool Mutex(QelMutex* mutex, uint64_t* built, uint64_t flag)
{
    if (!QelMutexConstruct(mutex))
        return false;
    *built |= flag;
    return true;
}

// Expects conferenceWindow to be constructed already: the client size, the default window group
// and the slabs all use it. On failure it undoes its own pieces and returns false, but leaves the
// window to its caller.
bool CommonConstruct(QelAppRenderer* r, int32_t renderMode,
                     const QelAppRenderer2dLayoutOptions* layoutOptions, uint32_t maxParticipants,
                     int32_t numPreferred, const QelResourceMonitor* monitor,
                     QelAppRendererRenderInfoCallback renderInfoCallback,
                     QelAppParticipant* participant, const QelAppRendererGlReadParams* glRead,
                     void* userData, QelAllocator* a)
{
    // Lives only for this call. On success every bit has been set, which is why the destructor can
    // start from a full mask instead of a stored one.
    uint64_t built = 0;
    // 1.
    QEL_LOG_INFO(Log(), "Using QelAppRendererAlt");
    r->renderMode = renderMode;
    // The pointer leads into the participant object, so that object must stay alive until it is
    // detached. Its callbacks are installed only near the end, once every piece is built.
    r->localParticipant = participant ? &participant->localParticipant : nullptr;
    r->echoSuppressor = participant ? participant->audioAes : nullptr;
    r->allocator = a;
    r->agcOn = 1;
    r->highEndSystem = 0;
    r->useDefaultPixelRate = 0;
    r->playbackVolume = 100;
    r->lastAudioEnergy = -96;
    std::fill(std::begin(r->layoutTiles), std::end(r->layoutTiles), 0u);
    r->numLayoutRects = 0;
    // Captures by reference, so it sees the bits set up to the moment it is called, not those at
    // this point.
    auto fail = [&]
    {
        Undo(r, built);
        return false;
    };
    // 2.
    if (!(r->slotShowParams = Allocate<QelShowParameters>(a, QEL_APP_RENDERER_MAX_SLOTS)))
        return fail();
    built |= kSlotShowParams;
    for (uint32_t i = 0; i < QEL_APP_RENDERER_MAX_SLOTS; ++i)
    {
        QelShowParametersConstruct(&r->slotShowParams[i]);
        r->slotShowParams[i].presence = QEL_SHOWPARAMS_PREFERENCE;
        // Earlier slots get the higher preference: slot 0 gets QEL_APP_RENDERER_MAX_SLOTS - 1 and
        // the last slot gets 0.
        r->slotShowParams[i].preference = QEL_APP_RENDERER_MAX_SLOTS - 1 - i;
    }
    if (!Mutex(&r->slotMutex, &built, kSlotMutex))
        return fail();
    if (!(r->slotParams = Allocate<QelShowParameters>(a, QEL_APP_RENDERER_MAX_SLOTS)))
        return fail();
    built |= kSlotParams;
    for (uint32_t i = 0; i < QEL_APP_RENDERER_MAX_SLOTS; ++i)
    {
        QelShowParametersConstruct(&r->slotParams[i]);
        r->slotEnabled[i] = 0;
    }
    r->numEnabledSlots = 0;
    // A null impl marks an unused entry. The destructor tests for it, so the entries must be null
    // before anything can select a participant.
    for (QelRemoteParticipant& p : r->selectedParticipants)
        p.impl = nullptr;
    r->numSelectedParticipants = 0;
    // 3.
    if (!(r->sourceLists = Allocate<QelVector_QelRemoteSource>(a, kNumSourceLists)))
        return fail();
    built |= kSourceLists;
    for (uint32_t i = 0; i < kNumSourceLists; ++i)
        QelVector_QelRemoteSourceConstructDefault(&r->sourceLists[i], a);
    r->perStreamPixelRate = 3456000;
    r->numDockedShares = r->altRangeBegin = r->altRangeEnd = r->altFrom = 0;
    r->numDisplayedSources = r->numSelectedRequested = 0;
    r->selfViewTile = 0;
    if (!Mutex(&r->sourceMutex, &built, kSourceMutex))
        return fail();
    r->updateMask = 0;
    r->updating = 0;
    if (!Mutex(&r->updateMutex, &built, kUpdateMutex))
        return fail();
    // 4.
    r->receiveBandwidth = r->userBandwidth = r->showBandwidth = kDefaultBandwidth;
    r->connectTime = r->lastAverageTime = 0;
    r->audioBandwidth = 0;
    r->bandwidthAveraged = r->showParamsInitialised = r->haveFloatingShare = 0;
    std::fill(std::begin(r->lastShowParams), std::end(r->lastShowParams),
              QelAppRendererLastShowParams{0, 0, 0, 0, 0});
    if (!Mutex(&r->cpuMutex, &built, kCpuMutex))
        return fail();
    // 5.
    r->userPixelRate = uint32_t(std::min<uint64_t>(10ull * r->userBandwidth, UINT32_MAX));
    // Divides by 100 before multiplying by the percentage, so up to 99 of the rate is dropped:
    // 250000050 at 80 percent gives 2500000 x 80 = 200000000. The product is formed in 64 bits and
    // capped, since it could exceed 32.
    r->cpuPixelRate =
        uint32_t(std::min<uint64_t>(uint64_t(QelResourceMonitorGetDecodingRate(monitor) / 100) *
                                        QelResourceMonitorGetDecodingCpuPct(monitor),
                                    UINT32_MAX));
    // Allows ten pixels for each unit of bandwidth. The 64-bit product keeps large bandwidths from
    // wrapping; the cap takes effect from 429496730 upwards.
    r->bandwidthPixelRate = uint32_t(std::min<uint64_t>(10ull * r->receiveBandwidth, UINT32_MAX));
    r->decodeLimit = r->viewableStreams = r->participantLimit = -1;
    r->maxParticipants = std::min<uint32_t>(maxParticipants, QEL_APP_RENDERER_MAX_PARTICIPANTS);
    // The value -1 asks for an automatic count and is kept as a flag with a count of 0, so the
    // unsigned field never has to hold it. A value of 3 leaves the flag off and is stored as 3.
    r->numPreferredAuto = numPreferred == -1;
    r->numPreferred = numPreferred == -1 ? 0 : uint32_t(numPreferred);
    r->maxSlots = QEL_CONFERENCE_SCENE_MAX_SLOTS;
    r->preferredLayout = 0;
    // 6.
    r->dualCoreHigh = 85;
    r->quadCoreHigh = 90;
    r->cpuScoreLimit = 10000;
    r->monitorWindowSize = 5;
    r->monitorProvingWindowSize = 2;
    QelAppRendererResetCpuUsageLadder_(r);
    r->smoothedCpuUsage = 0;
    r->cpuMonitoringOff = r->rxBandwidthMonitoringOff = 0;
    r->numProcessors = QelResourceMonitorGetNumProcessors(monitor);
    r->cpuScore = QelResourceMonitorGetScore(monitor);
    // Reads both high thresholds, the score limit, the processor count and the score, so it has to
    // follow the lines that set them.
    InitialThresholds(r);
    // 7.
    r->actualShareWidth = r->actualShareHeight = 0;
    r->safeMode = r->connectedFlag = 0;
    r->interpolation = 0;
    r->showParamsPending = 1;
    r->temporalPreference = 0;
    r->minimumSourceBandwidth = 50000;
    // 8.
    QelAppRenderer2dLayoutOptionsConstructCopy(&r->layoutOptions, layoutOptions);
    QelLayoutMakerConstruct(&r->layoutMaker, layoutOptions->aspectWidth,
                            layoutOptions->aspectHeight, layoutOptions->maxHorizontalCropPct,
                            layoutOptions->maxVerticalCropPct, layoutOptions->equalSizeMode,
                            layoutOptions->strictMode, layoutOptions->sizeSnappingMode, a);
    built |= kLayoutMaker;
    // The client size is kept signed, as it comes from subtracting edges, and is clamped at zero
    // where the slabs take it as unsigned.
    const QelRectangle client = QelWindowGetClientArea(&r->conferenceWindow);
    r->clientWidth = client.maxX - client.minX;
    r->clientHeight = client.maxY - client.minY;
    // 9.
    if (!(r->defaultWindowGroup = Allocate<QelAfWindowGroup>(a)))
        return fail();
    built |= kDefaultGroup;
    *r->defaultWindowGroup = {3, r, 1, &r->conferenceWindow};
    // These two pointers account for two of the group's three references. The third is the
    // renderer's own: it keeps the count from reaching zero, where ReleaseGroupWindows would
    // destruct the main window and free the array pointer, which here is a member's address and
    // was never allocated.
    r->mainWindowGroup = r->videoWindowGroup = r->defaultWindowGroup;
    if (!Mutex(&r->windowGroupMutex, &built, kWindowGroupMutex))
        return fail();
    // 10.
    r->resizeCallback = nullptr;
    r->previewEnabled = 0;
    r->previewMode = 2;
    r->previewMonitor = 0;
    r->previewPipPosition = 3;
    r->previewWindow = nullptr;
    r->previewStream = nullptr;
    if (!Mutex(&r->previewMutex, &built, kPreviewMutex))
        return fail();
    if (!QelYuv420ImageConstructDefault(&r->backgroundImage, a))
        return fail();
    built |= kBackgroundImage;
    if (!QelAudioVadConstructDefault(&r->playbackVad, a))
        return fail();
    built |= kPlaybackVad;
    r->backgroundScaling = 0;
    r->backgroundFlag = 0;
    if (!QelStringConstructCStr(&r->selfViewLabel, "Self View", a))
        return fail();
    built |= kSelfViewLabel;
    const uint8_t text[3] = {250, 250, 250}, background[3] = {50, 50, 50};
    std::copy_n(text, 3, r->selfViewTextColor);
    std::copy_n(background, 3, r->selfViewBackgroundColor);
    r->participantAddedCallback = r->participantRemovedCallback = nullptr;
    r->windowShareAddedCallback = r->windowShareRemovedCallback = nullptr;
    // Stays null until the application sets a callback, so the window event handlers test it
    // before each use.
    r->eventCallback = nullptr;
    r->sourceRemovedCallback = r->sourceAddedCallback = nullptr;
    r->cpuUsageChangeCallback = nullptr;
    r->audioFrameCallback = nullptr;
    r->renderInfoCallback = renderInfoCallback;
    r->energy = -100;
    r->userData = userData;
    r->letterBoxScaling = 1;
    r->speakers = nullptr;
    r->playbackStreamCount = 0;
    // The parameters are copied, so the caller's structure need not outlive this call. A null
    // pointer becomes a disabled set, and later code can read the fields without testing for it.
    if (glRead)
        r->glReadParams = *glRead;
    else
        r->glReadParams = {0, 0, 0, nullptr, nullptr, nullptr};
    // 11.
    QelNativeView windowId = nullptr;
    QelWindowGetId(&r->conferenceWindow, &windowId);
    QEL_LOG_INFO(Log(), "mainWindowId = %p", windowId);
    QEL_LOG_INFO(Log(), "clientArea: width = %d height = %d", r->clientWidth, r->clientHeight);
    // 12. Read-back without a local window draws off screen.
    const bool readBack = r->glReadParams.enabled;
    // noLocalWindow counts only together with read-back. With read-back disabled the renderer
    // draws in its window even when the flag is set.
    const bool offScreen = readBack && r->glReadParams.noLocalWindow;
    QelSceneRendererProperties properties;
    QelSceneRendererPropertiesConstruct(&properties);
    QelSceneRendererPropertiesAllowV1_1(&properties, true);
    QelSceneRendererPropertiesAllowV2_0(&properties, true);
    QelSceneRendererPropertiesAllowPBO(&properties, false);
    QelSceneRendererPropertiesSetOffScreen(&properties, offScreen);
    if (readBack)
        QelSceneRendererPropertiesMaxFPS(&properties, 30);
    // The slabs get the buffer and this renderer, not the application's callback.
    // OnGlReadExtractedFrame looks that callback up for each frame, so it can be switched off
    // while the slabs still exist.
    const QelSlabsReadBack settings = {r->glReadParams.buffer, r->glReadParams.bufferSize, r,
                                       OnGlReadExtractedFrame};
    // A renderer without its scene could draw nothing and would fail at its
    // first use: construction fails instead.
    if (!QelSlabsConstruct(&r->slabs, offScreen ? nullptr : &r->conferenceWindow,
                           uint32_t(std::max(r->clientWidth, 0)),
                           uint32_t(std::max(r->clientHeight, 0)), &properties,
                           readBack ? &settings : nullptr, r, a))
        return fail();
    built |= kSlabs;
    // 13.
    r->conferenceScene = QelSlabsGetConferenceScene(&r->slabs);
    if (!(r->selfViewParticipant =
              QelConferenceSceneCreateParticipant(r->conferenceScene, "Self View", nullptr)))
        return fail();
    built |= kSelfViewParticipant;
    // With read-back enabled the main window is not shown here, even when drawing is not off
    // screen.
    if (!readBack)
        QelWindowShow(&r->conferenceWindow);
    // External mode tells the slabs instead of starting the scene. A scene that fails to start is
    // only logged: construction goes on, and QelAppRendererStart can try again.
    if (renderMode == QEL_APP_RENDERER_MODE_EXTERNAL)
        QelSlabsSetRenderMode(&r->slabs, true);
    else if (!QelConferenceSceneStart(r->conferenceScene))
        QEL_LOG_ERROR(Log(), "QelConferenceSceneStart() returned error!");
    // 14.
    if (!Mutex(&r->audioPlayerMutex, &built, kAudioPlayerMutex) ||
        !Mutex(&r->participantDataMutex, &built, kParticipantDataMutex))
        return fail();
    QelAudioCompressConstructDefault(&r->compressor);
    built |= kCompressor;
    r->mixState = 0;
    if (!Mutex(&r->mixMutex, &built, kMixMutex))
        return fail();
    if (!(r->impl = QelAppRendererCreateImpl_(a)))
        return fail();
    built |= kImpl;
    if (!Mutex(&r->displayNameMutex, &built, kDisplayNameMutex))
        return fail();
    QelMap_QelString__QelStringConstruct(&r->displayNames, a);
    built |= kDisplayNames;
    // Each mutex sets its own bit. If the second one fails, the first is already recorded and Undo
    // destructs just that one.
    if (!Mutex(&r->speakerMutex, &built, kSpeakerMutex) ||
        !Mutex(&r->selectedMutex, &built, kSelectedMutex))
        return fail();
    // 15.
    if (r->localParticipant)
        InstallCallbacks(r);
    // 16.
    QelConferenceSceneRegisterStreamParametersCallback(r->conferenceScene, SetStreamParameters);
    QelConferenceSceneSetMaxSlots(r->conferenceScene, r->maxSlots);
    // 17.
    LogDecodeBudget(r->cpuPixelRate);
    return true;
}

// The common construction on the constructed main window, which goes when
// the rest fails.
QelAppRenderer* ConstructOnWindow(
    QelAppRenderer* r, int32_t renderMode, const QelAppRenderer2dLayoutOptions* layoutOptions,
    uint32_t maxParticipants, int32_t numPreferred, const QelResourceMonitor* monitor,
    QelAppRendererRenderInfoCallback renderInfoCallback, QelAppParticipant* participant,
    const QelAppRendererGlReadParams* glRead, void* userData, QelAllocator* a)
{
    if (CommonConstruct(r, renderMode, layoutOptions, maxParticipants, numPreferred, monitor,
                        renderInfoCallback, participant, glRead, userData, a))
        return r;
    // CommonConstruct has already undone the slabs that draw in this window, so the window can go
    // now.
    QelWindowDestruct(&r->conferenceWindow);
    return nullptr;
}

// Meant for groups with an allocated window array, whose element count also gives the size of the
// freed block. The default group must not come here, as its only window is a member of the
// renderer.
void ReleaseGroupWindows(QelAfWindowGroup* group)
{
    QelAllocator* a = group->renderer->allocator;
    for (uint32_t i = 0; i < group->numWindows; ++i)
        QelWindowDestruct(&group->windows[i]);
    Free(a, group->windows, group->numWindows);
    Free(a, group);
}

} // namespace

// ---------------------------------------------------------------- construction

QelAppRenderer* QelAppRendererConstruct(QelAppRenderer* r, int32_t width, int32_t height,
                                        int32_t renderMode,
                                        const QelAppRenderer2dLayoutOptions* layoutOptions,
                                        uint32_t maxParticipants, int32_t numPreferred,
                                        const QelResourceMonitor* resourceMonitor, const void*,
                                        QelAppRendererRenderInfoCallback renderInfoCallback,
                                        QelAppParticipant* participant,
                                        const QelAppRendererGlReadParams* glReadParams,
                                        void* userData, bool, bool, QelAllocator* allocator)
{
    // Nothing else is built yet, so a failure here has nothing to undo. As in the later failures,
    // null is returned and the storage behind r stays with the caller.
    if (!QelWindowConstruct(&r->conferenceWindow, "Conference", width, height, OnGizmoWindowEvent,
                            r, allocator))
        return nullptr;
    r->snapResizing = layoutOptions->sizeSnappingMode;
    if (r->snapResizing)
        QelWindowSetResizing(&r->conferenceWindow, 5);
    return ConstructOnWindow(r, renderMode, layoutOptions, maxParticipants, numPreferred,
                             resourceMonitor, renderInfoCallback, participant, glReadParams,
                             userData, allocator);
}

// Like QelAppRendererConstruct, but the window is a child of the given view. Snap resizing of the
// window stays off whatever the options say, though the layout maker still receives their size
// snapping mode.
QelAppRenderer* QelAppRendererConstructChild(
    QelAppRenderer* r, QelNativeView parentView, const QelRectangle* rect, int32_t reserved,
    int32_t renderMode, const QelAppRenderer2dLayoutOptions* layoutOptions,
    uint32_t maxParticipants, int32_t numPreferred, const QelResourceMonitor* resourceMonitor,
    const void*, QelAppRendererRenderInfoCallback renderInfoCallback,
    QelAppParticipant* participant, const QelAppRendererGlReadParams* glReadParams, void* userData,
    bool, bool, QelAllocator* allocator)
{
    if (!QelWindowConstructChildOfExternal(&r->conferenceWindow, parentView, rect, reserved,
                                           OnGizmoWindowEvent, r, allocator))
        return nullptr;
    r->snapResizing = 0;
    return ConstructOnWindow(r, renderMode, layoutOptions, maxParticipants, numPreferred,
                             resourceMonitor, renderInfoCallback, participant, glReadParams,
                             userData, allocator);
}

// Works from the outside in: participant events and rendering end first, then the shared windows
// go, then the scene's objects and the slabs, then the remaining members through Undo. The main
// window is last, because the slabs and the default group point at it. The storage of r itself is
// not freed.
void QelAppRendererDestruct(QelAppRenderer* r)
{
    // Still attached, the participant's events could reach what goes below.
    QelAppRendererDetachParticipant_(r);
    // The render thread updates the layout, which takes the window groups
    // released below: it stops first.
    StopScene(r);
    // The pointer is taken out under the lock so that nobody else can pick it up. The reference is
    // dropped after unlocking, because QelAfPreviewWindowRemoveReference takes previewMutex
    // itself.
    QelMutexLock(&r->previewMutex);
    QelAfPreviewWindow* preview = r->previewWindow;
    r->previewWindow = nullptr;
    QelMutexUnlock(&r->previewMutex);
    if (preview)
        QelAfPreviewWindowRemoveReference(preview);
    QelMutexLock(&r->previewMutex);
    // A frame that arrives after this reads a disabled set in OnGlReadExtractedFrame and no longer
    // reaches the application's callback.
    r->glReadParams = {0, 0, 0, nullptr, nullptr, nullptr};
    QelMutexUnlock(&r->previewMutex);
    QelMutexLock(&r->windowGroupMutex);
    // Both pointers may name the same group, but each holds a reference of its own, so both are
    // removed. As with the preview, this happens outside the mutex that the removal takes.
    QelAfWindowGroup* main = r->mainWindowGroup;
    QelAfWindowGroup* video = r->videoWindowGroup;
    r->mainWindowGroup = r->videoWindowGroup = nullptr;
    QelMutexUnlock(&r->windowGroupMutex);
    QelAfWindowGroupRemoveReference(main);
    QelAfWindowGroupRemoveReference(video);
    // With both pointers still on the default group, its count has gone from 3 to 1, the
    // renderer's own reference. A higher count means that someone still holds a group whose record
    // Undo frees whatever the count says.
    QEL_ASSERT(r->defaultWindowGroup->refs == 1);
    // The stream and the self-view participant are objects of the scene, so both go before the
    // slabs that provide it.
    if (r->previewStream)
        QelConferenceSceneStreamDestroy(r->previewStream);
    r->previewStream = nullptr;
    QelConferenceSceneParticipantDestroy(r->selfViewParticipant);
    QelSlabsDestruct(&r->slabs);
    QelWindowHide(&r->conferenceWindow);
    QelAppRendererSetSpeakers(r, nullptr, false, 0);
    QelMap_QelString__QelStringClear(&r->displayNames);
    // Entries with an impl are destructed here; the null written afterwards marks them as unused.
    for (QelRemoteParticipant& p : r->selectedParticipants)
    {
        if (p.impl)
            QelRemoteParticipantDestruct(&p);
        p.impl = nullptr;
    }
    // The members the common construction built, the slabs, the self-view
    // participant and the default group's references handled above.
    Undo(r, ~uint64_t{0} & ~uint64_t(kSlabs | kSelfViewParticipant));
    QelWindowDestruct(&r->conferenceWindow);
}

// ---------------------------------------------------------------- start and stop

void QelAppRendererStart(QelAppRenderer* r)
{
    // Puts back the 0 that the construction stored, replacing the 2 left by QelAppRendererReset.
    // mixState is written under mixMutex in both places.
    QelMutexLock(&r->mixMutex);
    r->mixState = 0;
    QelMutexUnlock(&r->mixMutex);
    if (QelAppRendererRenderMode_(r) != QEL_APP_RENDERER_MODE_EXTERNAL &&
        !QelConferenceSceneStart(r->conferenceScene))
        QEL_LOG_ERROR(Log(), "QelConferenceSceneStart() returned error!");
}

// Changes only the mix state and leaves the scene running. QelAppRendererStart sets the state
// back.
void QelAppRendererReset(QelAppRenderer* r)
{
    QelMutexLock(&r->mixMutex);
    r->mixState = 2;
    QelMutexUnlock(&r->mixMutex);
}

// The mix state changes before the scene stops. In external mode that change is all that happens.
void QelAppRendererStop(QelAppRenderer* r)
{
    QelAppRendererReset(r);
    StopScene(r);
}

// Returns false and changes nothing while another participant is attached, so a swap needs a
// detach first. The participant must then outlive the attachment, since the renderer keeps
// pointers into it.
bool QelAppRendererAttachParticipant_(QelAppRenderer* r, QelAppParticipant* participant)
{
    if (r->localParticipant)
        return false;
    r->localParticipant = &participant->localParticipant;
    r->echoSuppressor = participant->audioAes;
    // A participant may come without an echo suppressor. One that is there is reset before the
    // media callbacks are installed.
    if (r->echoSuppressor)
        QelAudioAESReset(r->echoSuppressor);
    InstallCallbacks(r);
    return true;
}

// Returns false when no participant is attached, so the destructor can call it without checking.
bool QelAppRendererDetachParticipant_(QelAppRenderer* r)
{
    if (!r->localParticipant)
        return false;
    // The participant may outlive the renderer: its call and media events
    // must not reach it any more, and those under way on the participant's
    // threads (a received picture, a source removed) end before this
    // returns. No lock is held meanwhile: they take the participant's.
    QelLocalParticipant* lp = r->localParticipant;
    // Clears the registration only if it still names this renderer, so that another renderer
    // registered with the participant meanwhile is left in place.
    if (QelLocalParticipantGetAppRenderer_(lp) == r)
        QelLocalParticipantSetAppRenderer_(lp, nullptr);
    // Cleared only after the call above has returned, so an event that is still finishing finds
    // both pointers set.
    r->localParticipant = nullptr;
    r->echoSuppressor = nullptr;
    return true;
}

// The record remembers its allocator, so QelAppRendererImplDestroy_ needs nothing but the pointer.
// Null means that the allocation failed.
QelAppRendererImpl* QelAppRendererCreateImpl_(QelAllocator* allocator)
{
    auto* impl = Allocate<QelAppRendererImpl>(allocator);
    if (!impl)
    {
        QEL_LOG_ERROR(Log(), "QelAllocatorAllocate() returned error!");
        return nullptr;
    }
    impl->allocator = allocator;
    return impl;
}

// Accepts null and then does nothing.
void QelAppRendererImplDestroy_(QelAppRendererImpl* impl)
{
    if (impl)
        Free(impl->allocator, impl);
}

// ---------------------------------------------------------------- shared records

void QelAfWindowGroupRemoveReference(QelAfWindowGroup* group)
{
    // Null is accepted, so callers can pass on a pointer they took out without testing it.
    if (!group)
        return;
    QelAppRenderer* r = group->renderer;
    QelMutexLock(&r->windowGroupMutex);
    // The new count is kept in a local while the lock is held, so exactly one caller sees zero and
    // releases the group. The release itself runs unlocked, and windows are not destructed with
    // the mutex held.
    const int32_t refs = --group->refs;
    QelMutexUnlock(&r->windowGroupMutex);
    if (refs == 0)
        ReleaseGroupWindows(group);
}

// Counts under previewMutex. The last reference also gives up the one held on the window group,
// which takes windowGroupMutex; previewMutex is released by then, so the two are not nested here.
// Null is accepted.
void QelAfPreviewWindowRemoveReference(QelAfPreviewWindow* preview)
{
    if (!preview)
        return;
    QelAppRenderer* r = preview->renderer;
    QelMutexLock(&r->previewMutex);
    const int32_t refs = --preview->refs;
    QelMutexUnlock(&r->previewMutex);
    if (refs != 0)
        return;
    QelAfWindowGroupRemoveReference(preview->group);
    Free(r->allocator, preview);
}

// Takes a reference only when the preview mode is 0 or 1 and the preview lies in the same group as
// the video. Otherwise held stays null, which the removal at the end accepts.
void FixPreviewZOrder(QelAppRenderer* r)
{
    QelAfPreviewWindow* held = nullptr;
    QelMutexLock(&r->previewMutex);
    if ((r->previewMode == 0 || r->previewMode == 1) && r->previewWindow &&
        r->previewWindow->group == r->videoWindowGroup)
    {
        held = r->previewWindow;
        // Keeps the preview alive after the unlock, even if its pointer is taken out of the
        // renderer meanwhile.
        held->refs += 1;
    }
    QelMutexUnlock(&r->previewMutex);
    // Windows here keep the stacking order they were given: nothing to
    // restore while the reference is held.
    QelAfPreviewWindowRemoveReference(held);
}

// ---------------------------------------------------------------- floating windows

QelFloatingWindow* QelFloatingWindowConstruct(QelFloatingWindow* f, const QelRemoteSource* source,
                                              int32_t width, int32_t height, QelAppRenderer* r)
{
    const QelRemoteParticipant participant = QelRemoteSourceGetParticipant(source);
    // The window title is the participant's name, or an empty string when the source has no
    // participant or the participant has no name.
    const char* name = participant.impl ? QelRemoteParticipantGetName(&participant) : nullptr;
    if (!QelWindowConstruct(&f->window, name ? name : "", width, height, OnFloatingWindowEvent, f,
                            r->allocator))
        return nullptr;
    // The source is copied only after the window exists, so the failure return above leaves no
    // source reference behind.
    QelRemoteSourceConstructCopy(&f->source, source);
    f->refs = 1;
    f->renderer = r;
    if (QelRemoteSourceGetType(source) == QEL_SOURCETYPE_APPLICATION)
        QelWindowSetImageScaling(&f->window, QEL_WINDOW_IMAGE_SCALING_FIT);
    else
        QelWindowSetDither(&f->window, 0);
    // Either side can rule out the actual size: 1920 x 1080 still passes, while 1920 x 1200 is
    // logged and keeps the window's default resizing. Sizes still at 0 pass as well.
    if (r->actualShareHeight >= 1081 || r->actualShareWidth >= 1921)
        QEL_LOG_INFO(Log(),
                     "Actual frame of remote sharing window (%dx%d) is too big. Hence not using "
                     "actual size",
                     r->actualShareWidth, r->actualShareHeight);
    else
        QelWindowSetResizing(&f->window, QEL_WINDOW_RESIZING_IMAGE_SIZE);
    QelWindowShow(&f->window);
    return f;
}

// The last reference destructs the window and the source copy. The storage behind f is not freed,
// as it came from the caller of the constructor.
void QelFloatingWindowRemoveReference(QelFloatingWindow* f)
{
    if (--f->refs != 0)
        return;
    QelWindowDestruct(&f->window);
    QelRemoteSourceDestruct(&f->source);
}

namespace
{

// The event callback with a reference to the window's source held for the call.
void ReportFloatingEvent(QelFloatingWindow* f, int32_t event, const void* data)
{
    QelAppRenderer* r = f->renderer;
    // Without a callback nobody would see the source, so no reference is taken.
    if (!r->eventCallback)
        return;
    QelAppRemoteSource source;
    QelAppRemoteSourceConstruct_(&source, &f->source);
    // The first value is 0 for a floating window and 1 for events of the main window. The source
    // is a local, so the pointer is valid only during the callback.
    const QelAppRendererEventParams params = {0, 0, 0, QEL_APP_RENDERER_ITEM_SHARE, &source};
    r->eventCallback(event, data, &params, r->userData);
    QelAppRemoteSourceDestruct(&source);
}

} // namespace

// Passes input and close events on to the application, and turns a finished resize into a new
// request for the source's video size.
void OnFloatingWindowEvent(QelWindow* window, QelWindowEvent event, void* eventData, void* data)
{
    auto* f = static_cast<QelFloatingWindow*>(data);
    QelAppRenderer* r = f->renderer;
    switch (event)
    {
    case QEL_WINDOW_EVENT_KEY_DOWN:
    case QEL_WINDOW_EVENT_KEY_UP:
    case QEL_WINDOW_EVENT_MOUSE_DOWN:
    case QEL_WINDOW_EVENT_MOUSE_UP:
    case QEL_WINDOW_EVENT_MOUSE_MOVE:
    case QEL_WINDOW_EVENT_MOUSE_WHEEL:
        ReportFloatingEvent(f, event, eventData);
        break;
    // Closing is only reported here: the window, its reference and its source stay as they are.
    case QEL_WINDOW_EVENT_CLOSE:
        QEL_LOG_INFO(Log(), "Floating window closed. Docking the source.");
        ReportFloatingEvent(f, event, eventData);
        break;
    case QEL_WINDOW_EVENT_RESIZED:
    {
        const auto* resize = static_cast<const QelWindowResizeParams*>(eventData);
        // Steps in the middle of a resize are skipped, so the source gets one request for the
        // final size rather than one for each step.
        if (!resize || !QelWindowResizeParamsIsComplete(resize))
            break;
        const QelRectangle client = QelWindowGetClientArea(window);
        // An inverted rectangle is clamped to 0 and so counts as minimized, instead of wrapping to
        // a huge unsigned size.
        uint32_t width = uint32_t(std::max(client.maxX - client.minX, 0));
        uint32_t height = uint32_t(std::max(client.maxY - client.minY, 0));
        if (width == 0 || height == 0)
        {
            QEL_LOG_INFO(Log(), "Window minimized. Shutting off source.");
            // Only a source that is still in the call is hidden; the same test guards the show
            // request below.
            if (QelAppRendererSourceInCall_(&f->source))
                QelRemoteSourceHide(&f->source);
            break;
        }
        // Shares are tested first, so safe mode does not shrink them. A share asks for one and a
        // half times the window, 640 x 400 becoming 960 x 600, with odd results rounded down.
        if (QelRemoteSourceGetType(&f->source) == QEL_SOURCETYPE_APPLICATION)
        {
            width = (width * 3) >> 1;
            height = (height * 3) >> 1;
        }
        else if (r->safeMode)
        {
            // In safe mode other sources ask for half of each side, so a 1280 x 720 window
            // requests 640 x 360, a quarter of the pixels.
            width /= 2;
            height /= 2;
        }
        QEL_LOG_INFO(Log(), "Window resized. Requesting new video size %ux%u.", width, height);
        QelShowParameters show;
        QelShowParametersConstruct(&show);
        show.presence = QEL_SHOWPARAMS_WINDOW_SIZE;
        show.windowWidth = width;
        show.windowHeight = height;
        // This request also brings back a source that was hidden while minimized, once the window
        // has a size again.
        if (QelAppRendererSourceInCall_(&f->source))
            QelRemoteSourceShow(&f->source, &show);
        break;
    }
    default:
        break;
    }
}

// ---------------------------------------------------------------- the main window

namespace
{

// Both edges of a tile count as inside and the first match wins: with tiles spanning 0 to 320 and
// 320 to 640, x = 320 gives the first. Returns -1 when the point lies in no tile.
int32_t HitIndex(const QelAppRenderer* r, int32_t x, int32_t y)
{
    for (uint32_t i = 0; i < r->numLayoutRects && i < QEL_LAYOUT_MAX_TILES; ++i)
    {
        const QelRectangle& t = r->layoutRects[i];
        if (t.minX <= x && x <= t.maxX && t.minY <= y && y <= t.maxY)
            return int32_t(i);
    }
    return -1;
}

// The scene stream that draws display position i of the source.
QelConferenceSceneStream* StreamAt(QelAppRenderer* r, const QelRemoteSource* source, uint32_t i)
{
    // The record obtained here has to be given back with QelAppVideoRelease_, which is why the
    // stream is kept in a local instead of being returned from inside the lock.
    QelAppVideo* video = QelAppVideoGet_(r, source);
    if (!video)
        return nullptr;
    // The range excludes its end. With a range of 2 to 4 and altFrom 6, positions 2, 3, 6 and
    // above use the alternate stream, while 0, 1, 4 and 5 use the main one.
    const bool alternate = (r->altRangeBegin <= i && i < r->altRangeEnd) || i >= r->altFrom;
    QelConferenceSceneStream* stream;
    {
        QelMutexLocker lock(&video->mutex);
        stream = alternate ? video->altStream : video->mainStream;
    }
    QelAppVideoRelease_(r, video);
    return stream;
}

// Goes from the click to a layout tile, from the tile to the scene stream shown there, and from
// the stream to its source. Only a press on an application share reaches the event callback.
void MouseDown(QelAppRenderer* r, const QelWindowMouseEvent* event)
{
    // The action is changed in a copy, so the event the window passed in stays as it was.
    QelWindowMouseEvent press = *event;
    press.action = 0;
    const int32_t hit = HitIndex(r, press.x, press.y);
    QEL_LOG_ERROR(Log(), "findAppRemoteSource x: %d , y: %d hitIndex: %d", press.x, press.y, hit);
    if (hit < 0 || !r->sourceLists)
        return;
    QelRemoteSource found;
    // A null impl stands for no match and is tested once the lock is released.
    found.impl = nullptr;
    uint32_t foundIndex = 0;
    QelMutexLock(&r->sourceMutex);
    QelVector_QelRemoteSource* display = &r->sourceLists[QEL_APP_RENDERER_LIST_DISPLAY];
    // The displayed count is kept apart from the list, so the smaller of the two bounds the loop
    // and it never reads past the end.
    const uint32_t n = std::min(r->numDisplayedSources, uint32_t(display->end - display->begin));
    for (uint32_t i = 0; i < n; ++i)
    {
        // StreamAt locks the video's mutex while sourceMutex is held here. Code that takes both
        // must keep this order, or the two can deadlock.
        QelConferenceSceneStream* stream = StreamAt(r, &display->begin[i], i);
        // Matched by the layout index of the stream, because the hit is a tile number while i is a
        // position in the display list.
        if (stream && getConferenceSceneLayoutIndex(stream) == hit)
        {
            // Takes a reference of its own under the lock, so the source can be used after
            // unlocking and the callback runs without sourceMutex held.
            QelRemoteSourceConstructCopy(&found, &display->begin[i]);
            foundIndex = i;
            break;
        }
    }
    QelMutexUnlock(&r->sourceMutex);
    if (!found.impl)
        return;
    const QelRemoteParticipant participant = QelRemoteSourceGetParticipant(&found);
    const char* name = participant.impl ? QelRemoteParticipantGetName(&participant) : nullptr;
    QEL_LOG_ERROR(Log(), "remoteSource %d was hit by click name:%s", int32_t(foundIndex),
                  name ? name : "");
    if (QelRemoteSourceGetType(&found) != QEL_SOURCETYPE_APPLICATION)
        QEL_LOG_ERROR(Log(), "remoteSource %d is NOT a share", int32_t(foundIndex));
    else
    {
        QEL_LOG_ERROR(Log(), "remoteSource %d is a share", int32_t(foundIndex));
        if (r->eventCallback)
        {
            QelAppRemoteSource source;
            QelAppRemoteSourceConstruct_(&source, &found);
            const QelAppRendererEventParams params = {1, 0, 0, QEL_APP_RENDERER_ITEM_SHARE,
                                                      &source};
            r->eventCallback(QEL_WINDOW_EVENT_MOUSE_DOWN, &press, &params, r->userData);
            QelAppRemoteSourceDestruct(&source);
        }
    }
    // Balances the copy made in the loop. Both branches above come through here, so a new early
    // return between them would leak the reference.
    QelRemoteSourceDestruct(&found);
}

} // namespace

// Gives resize, mouse and touch events to the scene first; the data pointer is the renderer passed
// when the window was constructed.
void OnGizmoWindowEvent(QelWindow* window, QelWindowEvent event, void* eventData, void* data)
{
    auto* r = static_cast<QelAppRenderer*>(data);
    switch (event)
    {
    case QEL_WINDOW_EVENT_RESIZED:
    {
        const auto* resize = static_cast<const QelWindowResizeParams*>(eventData);
        const QelRectangle client = QelWindowGetClientArea(window);
        // Each resize step goes to the scene with a flag for the last one, unlike floating
        // windows, which act only on the finished resize.
        QelConferenceSceneResize(r->conferenceScene,
                                 uint32_t(std::max(client.maxX - client.minX, 0)),
                                 uint32_t(std::max(client.maxY - client.minY, 0)),
                                 resize && QelWindowResizeParamsIsComplete(resize));
        break;
    }
    case QEL_WINDOW_EVENT_MOUSE_DOWN:
    case QEL_WINDOW_EVENT_MOUSE_UP:
    case QEL_WINDOW_EVENT_MOUSE_MOVE:
    case QEL_WINDOW_EVENT_MOUSE_WHEEL:
    {
        const auto* mouse = static_cast<const QelWindowMouseEvent*>(eventData);
        QelConferenceSceneProcessMouseEvent(r->conferenceScene, mouse);
        // A press takes its own path, where only a hit on a share is reported. Releases, moves and
        // wheel events are reported for the window as a whole, without a source.
        if (event == QEL_WINDOW_EVENT_MOUSE_DOWN)
        {
            if (mouse)
                MouseDown(r, mouse);
        }
        else if (r->eventCallback)
        {
            const QelAppRendererEventParams params = {1, 0, 0, QEL_APP_RENDERER_ITEM_WINDOW,
                                                      nullptr};
            r->eventCallback(event, eventData, &params, r->userData);
        }
        break;
    }
    // Touch goes to the scene alone and is not reported to the application.
    case QEL_WINDOW_EVENT_TOUCH:
        QelConferenceSceneProcessTouch(r->conferenceScene, eventData);
        break;
    default:
        break;
    }
}

// Hands a frame that was read back to the application, with the buffer and sizes unchanged.
void OnGlReadExtractedFrame(QelScene*, const void* buffer, uint32_t bytes, uint32_t width,
                            uint32_t height, uint32_t, void* data)
{
    auto* r = static_cast<QelAppRenderer*>(data);
    QelMutexLock(&r->previewMutex);
    // Copied as a whole under the lock, so the enabled flag, the callback and its user data belong
    // together even if the set is cleared meanwhile. The callback then runs unlocked and does not
    // block other users of previewMutex.
    const QelAppRendererGlReadParams params = r->glReadParams;
    QelMutexUnlock(&r->previewMutex);
    if (params.enabled && params.callback)
        params.callback(buffer, bytes, width, height, params.userData);
}
