// The application logic object: construction, start, stop and destruction,
// the optional-feature switches and the small operations that read the
// record.
#include "AppLogic.h"
#include "AppPortal.h"

#include "AppCalls.h"
#include "AppConfiguration.h"
#include "AppFecc.h"
#include "AppLogicMedia.h"
#include "AppJoin.h"
#include "AppLogicDevices.h"
#include "AppInEventsInternal.h"
#include "AppLogicInternal.h"
#include "AppStatistics.h"
#include "AppLogicTesting.h"
#include "AppMediaCallbacks.h"
#include "AppMediaControl.h"
#include "AppSounds.h"
#include "AppPortalClient.h"
#include "AppPortalCache.h"
#include "AppSignIn.h"
#include "Products/Common/RavoClient/AppRavoClient.h"
#include "Products/Common/ZcapClient/AppZcapClient.h"
#include "SDK/Qel/AppFramework/QelAppParticipant.h"
#include "SDK/Qel/AppFramework/QelAppTransport.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "ZeltoClientOutEvents.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

// Builds the logic object in 19 numbered steps, starts and stops its threads and clients, and
// takes everything down again. A counter follows the completed steps, and the same unwind routine
// serves a failed construction and the final destruction. Start brings up the event queue, the
// event thread, the two clients and the network watcher in that order; stop ends the call, joins
// the threads, drains the queue and then destroys the clients. The thread registry ties this
// together: a started thread is listed there, and whoever takes it off the list joins it.
uint8_t ZeltoClientFeatureControlStatus[APP_LOGIC_NUM_FEATURES] = {};
int32_t ravoRetriesForJoin = 0;
int32_t BindUserMonitorNumber = 0;

namespace
{

std::atomic<bool> g_roomSystemMode{false};
std::atomic<AppConfiguration*> g_configuration{nullptr};

constexpr QelTime kPollInterval = 25 * 1000 * 1000; // 25 ms
constexpr const char* kConstruct = "AppLogicConstruct";
constexpr const char* kStart = "AppLogicStart";

// Tells the test hook which numbering a step belongs to: step 3 is the leave queue in construction
// but the event thread in start.
enum
{
    PHASE_CONSTRUCT = 0,
    PHASE_START = 1,
};

// The index is not checked, so it has to be below APP_LOGIC_NUM_FEATURES.
bool FeatureOn(int index)
{
    return ZeltoClientFeatureControlStatus[index] != 0;
}

// A null source empties the target instead of leaving its old text.
void CopyText(char* to, size_t capacity, const char* from)
{
    QelStrLCpy(to, from ? from : "", capacity);
}

// Lets a test force a construction step to fail. Callers ask before the real call, so a forced
// failure leaves that part unbuilt, as the unwind expects.
bool Fail(int step)
{
    return AppLogicShouldFailStepForTesting_(PHASE_CONSTRUCT, step);
}

// Undoes construction steps [1, done] in reverse order.
void UnwindConstruction(AppLogic* logic, int done)
{
    // Counting down keeps the earlier parts alive while the later ones go: the device managers are
    // stopped at step 10 and destructed at step 8.
    for (int step = done; step >= 1; --step)
    {
        switch (step)
        {
        case 19:
            QelInterruptableSleeperDestruct(&logic->bindMonitorSleeper);
            QelInterruptableSleeperDestruct(&logic->linkWaitSleeper);
            AppLogicControlVideoSharedMemory(logic, false);
            logic->deviceSelectionInitialised = false;
            break;
        case 18:
            QelMutexDestruct(&logic->sharedMemoryLock);
            break;
        case 17:
            QelMutexDestruct(&logic->sourceWatchLock);
            break;
        case 16:
            QelMutexDestruct(&logic->portalCacheLock);
            break;
        case 15:
            AppDeviceLogicDestruct(&logic->devices);
            break;
        case 14:
            // Also reached when the screen manager did not start, because construction only logs
            // that failure and still counts step 14.
            QelScreenManagerStop(&logic->screenManager);
            break;
        case 13:
            QelVector_QelCsConfDataParserParticipantTypeDestruct(&logic->participantList);
            QelUnordered_QelString__QelIntDestruct(&logic->participantsByUri);
            QelUnordered_QelString__QelPropertyDestruct(&logic->participantsByUserId);
            break;
        case 12:
            QelMutexDestruct(&logic->lock);
            break;
        case 11:
            QelNetworkInterfaceManagerDestruct(&logic->networkInterfaceManager);
            break;
        case 10:
            // The built flags skip managers that were switched off, and those never reached when
            // step 8 broke off. After a start that failed halfway, managers whose own start was
            // not reached are stopped as well.
            if (logic->audioPlaybackManagerBuilt)
                QelAudioPlaybackManagerStop(&logic->audioPlaybackManager);
            if (logic->audioCapturerManagerBuilt)
                QelAudioCapturerManagerStop(&logic->audioCapturerManager);
            if (logic->videoCapturerManagerBuilt)
                QelVideoCapturerManagerStop(&logic->videoCapturerManager);
            break;
        case 9:
            QelScreenManagerDestruct(&logic->screenManager);
            break;
        case 8:
            if (logic->audioPlaybackManagerBuilt)
                QelAudioPlaybackManagerDestruct(&logic->audioPlaybackManager);
            if (logic->audioCapturerManagerBuilt)
                QelAudioCapturerManagerDestruct(&logic->audioCapturerManager);
            if (logic->videoCapturerManagerBuilt)
                QelVideoCapturerManagerDestruct(&logic->videoCapturerManager);
            // Cleared so that no later check takes a destructed manager for a live one.
            logic->audioPlaybackManagerBuilt = false;
            logic->audioCapturerManagerBuilt = false;
            logic->videoCapturerManagerBuilt = false;
            break;
        case 7:
            QelMutexDestruct(&logic->screenListLock);
            break;
        case 6:
            // Mirrors construction, which sets the configuration before it initialises the
            // manager: here the manager goes first and the configuration afterwards.
            DeviceSelectionManagerUninitialize(logic->allocator);
            DeviceSelectionManagerSetConfiguration(nullptr);
            break;
        case 5:
            // Two locks share step 5, so both must exist before construction counts it as done.
            QelMutexDestruct(&logic->requestLock);
            QelMutexDestruct(&logic->speakerLock);
            break;
        case 4:
            QelMutexDestruct(&logic->deviceChangeLock);
            break;
        case 3:
            // Stopping comes first so that a pop still waiting ends, rather than staying blocked
            // on a queue that is being destructed.
            QelQueueStop(&logic->leaveQueue);
            QelQueueDestruct(&logic->leaveQueue);
            break;
        case 2:
            QelQueueStop(&logic->joinQueue);
            QelQueueDestruct(&logic->joinQueue);
            break;
        case 1:
            QelMutexDestruct(&logic->threadRegistry.lock);
            break;
        default:
            break;
        }
    }
}

bool ConstructLock(QelMutex* mutex, int step)
{
    // After false the mutex does not exist, so the caller must not count the step.
    return !Fail(step) && QelMutexConstruct(mutex) != nullptr;
}

// The local device tables, handed the device managers built in step 8 and
// calling back into media control when a list changes.
bool ConstructDeviceLogic(AppLogic* logic)
{
    // The lambdas capture nothing and so convert to plain function pointers; the logic travels
    // through the context argument instead.
    AppDeviceLogicCallbacks callbacks = {};
    callbacks.context = logic;
    callbacks.updateEchoCancellationSetting = [](void* context, bool user)
    { LogicUpdateEchoCancellationSetting(static_cast<AppLogic*>(context), user); };
    callbacks.selectSpeaker = [](void* context)
    { return SelectSpeaker(static_cast<AppLogic*>(context)); };
    callbacks.selectMic = [](void* context) { return SelectMic(static_cast<AppLogic*>(context)); };
    callbacks.audioDebugDialogExists = [](void* context)
    { return AppLogicAudioDebugDialogExists(static_cast<AppLogic*>(context)); };
    callbacks.audioDebugDialogSetPlayback = [](void* context, uint32_t index)
    { AppLogicAudioDebugDialogSetPlayback(static_cast<AppLogic*>(context), index); };
    callbacks.audioDebugDialogSetCapturer = [](void* context, uint32_t index)
    { AppLogicAudioDebugDialogSetCapturer(static_cast<AppLogic*>(context), index); };
    if (!AppDeviceLogicConstruct(&logic->devices, &callbacks, logic->allocator))
        return false;
    // Only managers that were built are handed over. The pointers lead into the logic object
    // itself, so the device tables (step 15) must be destructed before the managers (step 8).
    if (logic->videoCapturerManagerBuilt)
        logic->devices.videoCapturerManager = &logic->videoCapturerManager;
    if (logic->audioCapturerManagerBuilt)
        logic->devices.audioCapturerManager = &logic->audioCapturerManager;
    if (logic->audioPlaybackManagerBuilt)
        logic->devices.audioPlaybackManager = &logic->audioPlaybackManager;
    return true;
}

// The device managers of step 8, each unless its switch disables it.
bool ConstructDeviceManagers(AppLogic* logic)
{
    // Each flag is set right after its manager is built, so when a later one fails the unwind
    // destructs just the earlier ones. The test hook is asked only for the camera manager; with
    // cameras switched off, step 8 cannot be forced to fail.
    if (!FeatureOn(APP_LOGIC_FEATURE_NO_CAMERAS))
    {
        if (Fail(8) || !QelVideoCapturerManagerConstruct(&logic->videoCapturerManager))
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kConstruct,
                          "QelVideoCapturerManagerConstruct() returned error!");
            return false;
        }
        logic->videoCapturerManagerBuilt = true;
    }
    if (!FeatureOn(APP_LOGIC_FEATURE_NO_MICROPHONES))
    {
        if (!QelAudioCapturerManagerConstruct(&logic->audioCapturerManager))
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kConstruct,
                          "QelAudioCapturerManagerConstruct() returned error!");
            return false;
        }
        logic->audioCapturerManagerBuilt = true;
    }
    if (!FeatureOn(APP_LOGIC_FEATURE_NO_SPEAKERS))
    {
        if (!QelAudioPlaybackManagerConstruct(&logic->audioPlaybackManager))
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kConstruct,
                          "QelAudioPlaybackManagerConstruct() returned error!");
            return false;
        }
        logic->audioPlaybackManagerBuilt = true;
    }
    return true;
}

// A failure leaves the managers started so far running; the caller then counts step 10 as done so
// that the unwind stops them.
bool StartDeviceManagers(AppLogic* logic)
{
    if (logic->videoCapturerManagerBuilt &&
        (Fail(10) || !QelVideoCapturerManagerStart(&logic->videoCapturerManager,
                                                   OnVideoCapturerManagerEvent, logic)))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kConstruct,
                      "QelVideoCapturerManagerStart() returned error!");
        return false;
    }
    if (logic->audioCapturerManagerBuilt &&
        !QelAudioCapturerManagerStartSpecial(&logic->audioCapturerManager,
                                             OnAudioCapturerManagerEvent, logic))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kConstruct,
                      "QelAudioCapturerManagerStart() returned error!");
        return false;
    }
    if (logic->audioPlaybackManagerBuilt &&
        !QelAudioPlaybackManagerStart(&logic->audioPlaybackManager, OnAudioPlaybackManagerEvent,
                                      logic))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kConstruct,
                      "QelAudioPlaybackManagerStart() returned error!");
        return false;
    }
    return true;
}

uint32_t NumberOfTiles(AppLogic* logic)
{
    // Nine tiles stand in when there is no configuration to ask.
    return logic->configuration ? AppConfigurationGetNumberOfTiles(logic->configuration) : 9;
}

// Step 1: the initial values.
void InitialValues(AppLogic* logic, AppLogicOutEventCallback callback, void* callbackData,
                   void* parentView, const AppLogicRect* rect, QelAllocator* allocator)
{
    // Runs the constructor in the caller's storage. It has to come first, since it would overwrite
    // fields set earlier.
    new (logic) AppLogic();
    logic->allocator = allocator;
    logic->callback = callback;
    logic->callbackData = callbackData;
    logic->configuration = g_configuration.load();
    logic->state = APP_STATE_IDLE;
    logic->bindUserSendLimit = -1;
    logic->bindUserReceiveLimit = -1;
    logic->callType = 3;
    // ClearConferenceStatus sends no end message while the reason is 105, and puts this value back
    // after each call.
    logic->pendingEndReason = 105;
    logic->parentView = parentView;
    if (rect)
        logic->videoRect = *rect;
    const uint32_t tiles = NumberOfTiles(logic);
    for (std::atomic<uint32_t>& limit : logic->tileLimits)
        limit = tiles;
    logic->clientType = DetermineClientType();
    logic->portalIsCac2 =
        logic->configuration ? AppConfigurationPortalIsCac2(logic->configuration) : false;
    CopyText(logic->framePixelFormat, sizeof(logic->framePixelFormat), "ARGB");
    logic->joinRetry = false;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "UpdateLogicIsRetryOn", "isRetryOn is %d", 0);
    // Stage 3 is the one that switches lecture mode off, so both fields start as if it had just
    // been applied.
    logic->lectureModePendingCommand = 3;
    logic->lectureModeStage = 3;
    logic->currentTiles = tiles;
    // The slots hold the stage, the tile count and the preferred count. With 9 tiles they start as
    // 3, 9 and 1, so a restore that comes before any other save goes back to the configured count.
    logic->lectureModeRestoreInfo[0] = 3;
    logic->lectureModeRestoreInfo[1] = static_cast<int32_t>(tiles);
    logic->lectureModeRestoreInfo[2] = 1;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, "SetLectureModeRestoreInfo",
                  "Lecture Mode : Saving :  (%d, %d, %d, %d)", 0, 0, static_cast<int>(tiles), 1);
}

} // namespace

void AppLogicSetRoomSystemMode(bool flag)
{
    g_roomSystemMode = flag;
}

bool AppLogicGetRoomSystemMode()
{
    return g_roomSystemMode;
}

// Only the pointer is kept, so the configuration must outlive its users. A logic copies the
// pointer while it is constructed; a later call here does not change an existing logic.
void AppLogicSetConfiguration(AppConfiguration* configuration)
{
    g_configuration = configuration;
}

// The array must hold APP_LOGIC_NUM_FEATURES bytes; null leaves the switches as they are. They are
// process-wide, and the device and shared-memory switches are read during construction, so they
// have to be set before it to count.
bool AppLogicSetZeltoControlFeatures(AppLogic* logic, const uint8_t* features)
{
    AppLogicCount_(4, logic);
    if (features)
        std::memcpy(ZeltoClientFeatureControlStatus, features, APP_LOGIC_NUM_FEATURES);
    return true;
}

// Each step raises the counter only once it is complete. On failure everything built so far is
// undone and null is returned, so the caller has nothing to destruct. The order matters: the
// device tables need the managers of step 8, and the screen callbacks need the screen manager of
// step 9.
AppLogic* AppLogicConstruct(AppLogic* logic, AppLogicOutEventCallback callback, void* callbackData,
                            void* parentView, const AppLogicRect* rect, QelAllocator* allocator)
{
    InitialValues(logic, callback, callbackData, parentView, rect, allocator);
    int done = 0;
    // The thread registry's lock comes first: every later step may start
    // threads that stop must find.
    if (!ConstructLock(&logic->threadRegistry.lock, 1))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kConstruct, "Could not construct thread registry!");
        return nullptr;
    }
    done = 1;
    // Captures by reference, so it unwinds from the value the counter has when a step fails, not
    // from the 1 it holds here. The text is null when a helper has already logged the error.
    auto failed = [&](const char* text)
    {
        if (text)
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kConstruct, "%s", text);
        UnwindConstruction(logic, done);
        return nullptr;
    };
    if (Fail(2) || !QelQueueConstruct(&logic->joinQueue, 1, allocator))
        return failed("Could not construct join queue!");
    done = 2;
    if (Fail(3) || !QelQueueConstruct(&logic->leaveQueue, 1, allocator))
        return failed("Could not construct leave queue!");
    done = 3;
    if (!ConstructLock(&logic->deviceChangeLock, 4))
        return failed("Could not construct mutex for device add remove monitoring!");
    done = 4;
    if (!ConstructLock(&logic->speakerLock, 5))
        return failed("Failed to contruct mutex for speaker control!");
    // The requests' lock goes with this step: it unwinds with it.
    if (QelMutexConstruct(&logic->requestLock) == nullptr)
    {
        // Step 5 is not counted yet, so the unwind would start at step 4 and miss this lock.
        QelMutexDestruct(&logic->speakerLock);
        return failed("Failed to contruct mutex for speaker control!");
    }
    done = 5;
    DeviceSelectionManagerSetConfiguration(logic->configuration);
    if (Fail(6) || !DeviceSelectionManagerInitialize(allocator, true))
    {
        // Step 6 is not counted when initialising fails, so the configuration set just above is
        // taken back by hand.
        DeviceSelectionManagerSetConfiguration(nullptr);
        return failed("DeviceSelectionManagerInitialize() returned error!");
    }
    done = 6;
    if (!ConstructLock(&logic->screenListLock, 7))
        return failed("Failed to contruct screenList mutex");
    done = 7;
    if (!ConstructDeviceManagers(logic))
    {
        done = 8; // what was built of the managers
        return failed(nullptr);
    }
    done = 8;
    if (Fail(9) || !QelScreenManagerConstruct(&logic->screenManager, logic, allocator))
        return failed("QelScreenManagerConstruct() returned error!");
    done = 9;
    if (!StartDeviceManagers(logic))
    {
        // Counted although the start failed, because some managers may already be running and only
        // step 10 of the unwind stops them.
        done = 10;
        return failed(nullptr);
    }
    done = 10;
    if (Fail(11) ||
        !QelNetworkInterfaceManagerConstruct(&logic->networkInterfaceManager, allocator))
        return failed("QelNetworkInterfaceManagerConstruct() returned error!");
    done = 11;
    if (!ConstructLock(&logic->lock, 12))
        return failed("Failed to contruct patricipant mapping mutex");
    done = 12;
    if (Fail(13) || !QelUnordered_QelString__QelPropertyConstruct(
                        &logic->participantsByUserId, QelStringKeyHash, 5, allocator, allocator))
        return failed("QelUnorderedMapConstruct() returned error!");
    if (!QelUnordered_QelString__QelIntConstruct(&logic->participantsByUri, QelStringKeyHash, 5,
                                                 allocator, allocator))
    {
        // The first map belongs to the uncounted step 13 and would otherwise be left behind.
        QelUnordered_QelString__QelPropertyDestruct(&logic->participantsByUserId);
        return failed(
            "QelUnorderedMapConstruct() for returned participantUriMappingToIndex error!");
    }
    // The list starts empty and owns no memory yet, so this cannot fail. It draws on the malloc
    // allocator, not on the one passed in by the caller.
    logic->participantList = {QelMallocAllocatorGet(), nullptr, nullptr, nullptr};
    // Registered before the manager starts, so that no screen change falls between the start and
    // the registration.
    QelScreenManagerRegisterScreenAddedCallback(&logic->screenManager, LogicOnScreenAddedEvent);
    QelScreenManagerRegisterScreenRemovedCallback(&logic->screenManager, LogicOnScreenRemovedEvent);
    QelScreenManagerRegisterScreenChangedCallback(&logic->screenManager, LogicOnScreenChangedEvent);
    done = 13;
    // Not fatal: a failed start is logged, and construction goes on with step 14 counted as done.
    if (Fail(14) || !QelScreenManagerStart(&logic->screenManager))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kConstruct, "QelScreenManagerStart() returned error!");
    done = 14;
    if (Fail(15) || !ConstructDeviceLogic(logic))
        return failed("Failed to contruct local device list mutex");
    done = 15;
    if (!ConstructLock(&logic->portalCacheLock, 16))
        return failed("Failed to contruct PortalDataCacheThread mutex");
    done = 16;
    if (!ConstructLock(&logic->sourceWatchLock, 17))
        return failed("Failed to contruct source Watch Data mutex");
    done = 17;
    if (!ConstructLock(&logic->sharedMemoryLock, 18))
        return failed("Failed to contruct shared mem mutex");
    done = 18;
    // Step 19; its two sleepers are the only parts that can fail.
    if (Fail(19) || !QelInterruptableSleeperConstruct(&logic->linkWaitSleeper))
        return failed("QelInterruptableSleeperConstruct() returned error!");
    if (!QelInterruptableSleeperConstruct(&logic->bindMonitorSleeper))
    {
        // As with the locks of step 5, the first half of an uncounted step is undone by hand.
        QelInterruptableSleeperDestruct(&logic->linkWaitSleeper);
        return failed("QelInterruptableSleeperConstruct() returned error!");
    }
    logic->muteDefaultRendering = false;
    RefreshStoredValidIpAddress(logic);
    // AppLogicValidateDeviceList ignores requests until this is set, which keeps them away from
    // device tables that are not complete.
    logic->deviceSelectionInitialised = true;
    UpdateDeviceSelectionManager(&logic->devices);
    std::string userId =
        logic->configuration ? AppConfigurationGetUserID(logic->configuration) : std::string();
    {
        // Requests copy the display name out under this lock.
        QelMutexLocker lock(&logic->requestLock);
        CopyText(logic->displayName, sizeof(logic->displayName), userId.c_str());
    }
    AppLogicControlVideoSharedMemory(logic, FeatureOn(APP_LOGIC_FEATURE_SHARED_VIDEO_MEMORY));
    logic->portalSignInState = 1;
    logic->linkWaitState = 0;
    logic->bindMonitorState = 0;
    logic->bindMonitorNumber = -1;
    // AppLogicDestruct acts only when it finds 19 here, so it does nothing on an object whose
    // construction failed and was already unwound.
    logic->constructedSteps = 19;
    AppLogicCount_(0, logic);
    return logic;
}

namespace
{

bool FailStart(int step)
{
    return AppLogicShouldFailStepForTesting_(PHASE_START, step);
}

// Wakes the two sleepers of worker threads and waits (25 ms at a time, at
// most 2 s) for the threads to report that they no longer sleep.
void WakeSleepers(AppLogic* logic)
{
    bool woken = false;
    // A worker's state is 1 while it sleeps, and stop moves it to 2 when waking it. The loop below
    // waits for both states to return to 0. The exchange succeeds only from 1, so a worker that is
    // not asleep is left alone.
    int32_t sleeping = 1;
    if (logic->bindMonitorState.compare_exchange_strong(sleeping, 2))
    {
        QelInterruptableSleeperWake(&logic->bindMonitorSleeper);
        woken = true;
    }
    // A failed exchange writes the value it found into this variable, so the expected 1 has to be
    // set again before the second try.
    sleeping = 1;
    if (logic->linkWaitState.compare_exchange_strong(sleeping, 2))
    {
        // Set before the wake, so that the woken thread already finds the new sign-in state.
        logic->portalSignInState = 0;
        QelInterruptableSleeperWake(&logic->linkWaitSleeper);
        woken = true;
    }
    if (!woken)
        return;
    for (int round = 0; round < 80; ++round)
    {
        if (logic->bindMonitorState == 0 && logic->linkWaitState == 0)
            break;
        QelThreadSleep(kPollInterval);
    }
}

// Joins and destructs every registered thread that is still listed. The
// threads were told to end (sleepers woken, queue stopped); they unregister
// as they are joined.
void JoinRegisteredThreads(AppLogic* logic)
{
    for (;;)
    {
        QelThread* thread = nullptr;
        {
            // The lock covers only taking one entry off the list. Joining happens outside it,
            // because a thread that is ending may need the registry itself, for example to stop a
            // worker, and would otherwise block for good.
            QelMutexLocker lock(&logic->threadRegistry.lock);
            if (logic->threadRegistry.count == 0)
                return;
            thread = logic->threadRegistry.threads[logic->threadRegistry.count - 1];
            --logic->threadRegistry.count;
        }
        // Wake both sleepers again: a thread may have gone to sleep after the
        // first wake.
        QelInterruptableSleeperWake(&logic->bindMonitorSleeper);
        QelInterruptableSleeperWake(&logic->linkWaitSleeper);
        QelThreadDestruct(thread);
    }
}

// Unlike Leave, this starts no leave thread, waits for no acknowledgement and does not change the
// state.
void ForceTerminateActivecall(AppLogic* logic)
{
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "ForceTerminateActivecall", "Force terminating conference");
    if (logic->media && logic->media->participant)
        QelAppParticipantLeave(&logic->media->participant);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "ForceTerminateActivecall",
                  "returned from QelAppParticipantLeave()");
}

// Only a joined call is ended right here. A call still being placed or joined just gets
// terminateRequested, which its own threads have to notice; that is why stop polls for the idle
// state afterwards. In other states, such as a leave already under way, nothing but a log line
// happens.
void ForceTerminatecall(AppLogic* logic)
{
    const int32_t state = logic->state;
    const char* name = AppLogicStateName(state);
    switch (state)
    {
    case APP_STATE_JOINED:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "ForceTerminatecall", "in state %s, will terminate call",
                      name);
        // Capture and playback stop before the participant leaves, the same order as in
        // LeaveThreadEntry.
        StopMedia(logic);
        logic->serverMutedAudio = false;
        logic->serverMutedVideo = false;
        ForceTerminateActivecall(logic);
        break;
    case APP_STATE_JOINING:
        logic->terminateRequested = true;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "ForceTerminatecall", "in state %s, will terminate join",
                      name);
        break;
    case APP_STATE_CALLING:
        logic->terminateRequested = true;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "ForceTerminatecall", "in state %s, will terminate call",
                      name);
        break;
    default:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, "ForceTerminatecall",
                      "in state %s, will terminate call", name);
        break;
    }
}

bool CacheThreadExists(AppLogic* logic)
{
    // The lock makes the read itself consistent, but the answer may be out of date once it is
    // released, so stop asks again in its polling loop.
    QelMutexLocker lock(&logic->portalCacheLock);
    return logic->portalCacheThread != nullptr;
}

// Releases what start built, after a failure at `failedStep` or at stop.
void UnwindStart(AppLogic* logic, int failedStep)
{
    // A part is released when the failed step lies after the one that built it. A failure at 7,
    // the start of the Zcap client, destroys that client without stopping it, while a failure at 8
    // stops it first.
    if (failedStep > 8 || failedStep == 0)
        QelNetworkInterfaceManagerStop(&logic->networkInterfaceManager);
    if (failedStep >= 8 && logic->zcapClient)
        AppZcapClientStop(logic->zcapClient);
    if (failedStep >= 7 && logic->zcapClient)
    {
        AppZcapClientDestroy(logic->zcapClient);
        logic->zcapClient = nullptr;
    }
    if (failedStep >= 6 && logic->ravoClient)
    {
        AppRavoClientDestroy(logic->ravoClient);
        logic->ravoClient = nullptr;
    }
    if (failedStep >= 4)
    {
        // The cleared flag and the stopped queue tell the event thread to end before the destruct
        // below waits for it.
        logic->running = false;
        QelQueueStop(&logic->eventQueue);
        if (logic->eventThreadBuilt)
        {
            // When the thread itself failed to start it is already off the list, and this call
            // merely returns false.
            AppLogicUnregisterThread(logic, &logic->eventThread);
            QelThreadDestruct(&logic->eventThread);
            logic->eventThreadBuilt = false;
        }
    }
    else if (failedStep == 3)
    {
        logic->running = false;
    }
    if (failedStep >= 3 && logic->eventQueueBuilt)
    {
        // Posts still in progress must leave first, or one could put an event into the queue after
        // it was drained or while it is destructed.
        AppLogicWaitForPosts(logic);
        AppLogicDrainQueue(logic);
        QelQueueDestruct(&logic->eventQueue);
        logic->eventQueueBuilt = false;
    }
}

} // namespace

// A range of -15 to 2 gives -6 here, where rounding down would give -7.
int32_t AppLogicMidPriority()
{
    // Integer division rounds toward zero, as the platform range expects.
    return (QelThreadGetPriorityMin() + QelThreadGetPriorityMax()) / 2;
}

// Calling it while running returns true and changes nothing. A failure at any step releases the
// earlier ones through UnwindStart, so start can be called again afterwards.
bool AppLogicStart(AppLogic* logic, const char* endpointId)
{
    AppLogicCount_(2, logic);
    if (logic->running)
        return true;
    if (FailStart(2) || !QelQueueConstruct(&logic->eventQueue, 20, logic->allocator))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kStart, "QelQueueConstruct() returned error!");
        return false;
    }
    logic->eventQueueBuilt = true;
    if (FailStart(3) || !QelThreadConstruct(&logic->eventThread, "AppLogicEventThread",
                                            AppLogicMidPriority(), 0, EventThreadEntry, logic))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kStart, "QelThreadConstruct() returned error!");
        UnwindStart(logic, 3);
        return false;
    }
    logic->eventThreadBuilt = true;
    // Set before the thread starts, so that the event thread cannot begin while the flag is still
    // false; UnwindStart clears it if the start fails.
    logic->running = true;
    if (FailStart(4) || !AppLogicStartRegisteredThread(logic, &logic->eventThread))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kStart, "QelThreadStart() returned error!");
        UnwindStart(logic, 4);
        return false;
    }
    // Both clients depend on this loop: the Ravo client gets the loop itself, the Zcap client only
    // its timer manager, or null when there is no loop.
    QelSocketTimerLoop* loop = QelAppParticipantGetSocketTimerLoop();
    if (FailStart(5) || !(logic->ravoClient = AppRavoClientCreate(
                              endpointId ? endpointId : "", AppLogicOnRavoEvent,
                              AppLogicOnRavoMessage, logic, loop, logic->allocator)))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kStart, "AppRavoClientCreate() returned error!");
        UnwindStart(logic, 5);
        return false;
    }
    if (FailStart(6) ||
        !(logic->zcapClient = AppZcapClientCreate(
              "RAVO", AppLogicOnZcapEvent, AppLogicOnZcapSend, logic,
              loop ? QelSocketTimerLoopGetTimerManager(loop) : nullptr, logic->allocator)))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kStart, "AppZcapClientCreate() returned error!");
        UnwindStart(logic, 6);
        return false;
    }
    if (FailStart(7) || !AppZcapClientStart(logic->zcapClient))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kStart, "AppZcapClientStart() returned error!");
        UnwindStart(logic, 7);
        return false;
    }
    // The network watcher comes last, so both clients exist before its first change callback can
    // arrive.
    if (FailStart(8) || !QelNetworkInterfaceManagerStart(&logic->networkInterfaceManager,
                                                         OnNetworkInterfaceChangedCb, logic))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, kStart,
                      "QelNetworkInterfaceManagerStart() returned error!");
        UnwindStart(logic, 8);
        return false;
    }
    // Only the first of the eight bytes carries a switch; the initialiser leaves the others at 0.
    uint8_t supported[8] = {ZeltoClientFeatureControlStatus[APP_LOGIC_FEATURE_NO_ENDPOINT_DETAILS]};
    ZeltoClientSoapInterfaceUpdateSupportedFeatures(supported);
    CopyText(logic->endpointId, sizeof(logic->endpointId), endpointId);
    // Set only once everything is up. Stop clears it at its very beginning, while running stays
    // true until the event queue has been stopped.
    logic->started = true;
    UpdateLocalScreenList(logic);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, kStart, "Using Slabs for rendering");
    return true;
}

// Returns true at once when not running. It joins the event thread and every registered thread, so
// it must not be called from one of them. The event thread is kept alive through the first waiting
// period, because it handles the events that bring a call to idle.
bool AppLogicStop(AppLogic* logic)
{
    AppLogicCount_(3, logic);
    if (!logic->running)
        return true;
    const char* fn = "AppLogicStop";
    logic->started = false;
    // The exchange reads and clears the flag in one step, so a test is stopped only by the caller
    // that found it running.
    if (logic->cameraTestRunning.exchange(false))
        StopCameraTest(logic);
    if (logic->speakerTestRunning.exchange(false))
        StopSpeakerTest(logic);
    if (logic->microphoneTestRunning.exchange(false))
        StopMicrophoneTest(logic);
    // Stays false when nothing has to wind down, and stop then skips the polling below.
    bool wait = false;
    if (logic->state != APP_STATE_IDLE)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                      "application not in idle state, state = %u! Terminating the call",
                      static_cast<unsigned>(logic->state));
        ForceTerminatecall(logic);
        wait = true;
    }
    // The cache thread is first asked to end by dropping its work; if it is still there after the
    // wait, it is stopped further down.
    if (CacheThreadExists(logic))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Portal data cache is not idle at vc stop");
        AppLogicDropAllPortalDataCache(logic);
        wait = true;
    }
    if (logic->ravoClient && !AppRavoClientIsIdle(logic->ravoClient))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Ravo client is not idle at vc stop");
        wait = true;
    }
    // Without automatic sign-in the server address is not kept beyond the session.
    if (logic->configuration && !AppConfigurationAutoLogInEnabled(logic->configuration))
        AppConfigurationSetServerAddress(logic->configuration, "");
    // Stopped before the clients, so that a network change cannot reach them while they shut down.
    QelNetworkInterfaceManagerStop(&logic->networkInterfaceManager);
    if (logic->ravoClient)
        AppRavoClientStop(logic->ravoClient);
    if (logic->zcapClient)
        AppZcapClientStop(logic->zcapClient);
    if (wait)
    {
        // 80 rounds of 25 ms make 2 s at most. The loop ends early once the cache thread is gone,
        // the Ravo client is idle and the call state is idle.
        for (int round = 0; round < 80; ++round)
        {
            if (!CacheThreadExists(logic) &&
                (!logic->ravoClient || AppRavoClientIsIdle(logic->ravoClient)) &&
                logic->state == APP_STATE_IDLE)
                break;
            QelThreadSleep(kPollInterval);
        }
    }
    // No join retry or leave timer may fire from here on, and a join or
    // leave thread blocked on its queue wakes and ends.
    AppJoinStopThreads(logic);
    if (logic->state != APP_STATE_IDLE)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                      "application not in idle state even after wait, state = %u!",
                      static_cast<unsigned>(logic->state));
        // The call did not end by itself, so this thread does it. The call workers are joined
        // before ClearConferenceStatus, or they could still be using the fields it resets; that
        // call also sets the state to idle.
        StopMedia(logic);
        if (logic->statThread.running)
            StopStatistics(logic);
        AppLogicStopWorker(logic, &logic->callingThread);
        AppLogicStopWorker(logic, &logic->joinThread);
        AppLogicStopWorker(logic, &logic->leaveThread);
        AppLogicStopWorker(logic, &logic->cleanupThread);
        AppLogicStopWorker(logic, &logic->setBackgroundThread);
        ClearConferenceStatus(logic);
    }
    if (CacheThreadExists(logic))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                      "Portal data cache is not idle at vc stop even after wait");
        PortalDataCacheThreadStop(logic);
    }
    // From here on the queue refuses new events, so the event thread finds no further work after
    // what it is handling.
    QelQueueStop(&logic->eventQueue);
    logic->running = false;
    WakeSleepers(logic);
    // The event thread first (it may still join workers), then every other
    // thread the logic started; none may call into the logic afterwards.
    AppLogicUnregisterThread(logic, &logic->eventThread);
    QelThreadDestruct(&logic->eventThread);
    logic->eventThreadBuilt = false;
    JoinRegisteredThreads(logic);
    // Portal requests whose hand-back the stopped queue refused.
    ZeltoClientSoapInterfaceReleaseAll(logic);
    AppJoinThreadsJoined(logic);
    AppSoundsReleaseAtStop(logic);
    // All threads are joined by now, so only the flags are left to reset; otherwise a later start
    // would take old workers for running ones.
    for (AppLogicWorker* worker :
         {&logic->callingThread, &logic->answeringThread, &logic->waitCallingThread,
          &logic->joinThread, &logic->leaveThread, &logic->cleanupThread, &logic->statThread,
          &logic->setBackgroundThread, &logic->delayedCameraThread, &logic->soundThread,
          &logic->startFwThread})
        worker->running = false;
    // Events queued behind the one the thread ended on are released here,
    // each manager request and Zcap transaction closed while their clients
    // still exist; posts still inside leave first.
    AppLogicWaitForPosts(logic);
    AppLogicDrainQueue(logic);
    // The clients go in the reverse order of their creation in start.
    AppZcapClientDestroy(logic->zcapClient);
    logic->zcapClient = nullptr;
    AppRavoClientDestroy(logic->ravoClient);
    logic->ravoClient = nullptr;
    QelQueueDestruct(&logic->eventQueue);
    logic->eventQueueBuilt = false;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Finished AppLogic stop");
    return true;
}

// Requires a completed construction and an earlier AppLogicStop, since the registry lock and the
// queues that threads use are destructed here.
void AppLogicDestruct(AppLogic* logic)
{
    if (logic->constructedSteps != 19)
        return;
    AppLogicCount_(1, logic);
    AppStatisticsDestroy(logic);
    AppInEventReleaseFont(logic);
    {
        QelMutexLocker lock(&logic->lock);
        QelUnordered_QelString__QelPropertyClear(&logic->participantsByUserId);
        QelUnordered_QelString__QelIntClear(&logic->participantsByUri);
    }
    AppFeccEventSubscribeNotifyUninit();
    if (logic->configuration && !AppConfigurationAutoLogInEnabled(logic->configuration))
        AppConfigurationSetServerAddress(logic->configuration, "");
    // The media object goes while the device managers and locks from construction still exist.
    DestroyQelAppObj(logic);
    AppLogicKeepBrowserSignIn(logic, nullptr);
    // The remaining steps undo construction in its reverse order.
    UnwindConstruction(logic, 19);
    // A second call then returns at the check above.
    logic->constructedSteps = 0;
}

// The callback runs on the calling thread, before this returns. Senders pass records from their
// own stack, so a receiver that needs the payload later has to copy it. Without a logic or a
// callback the event is dropped.
void AppLogicSendEvent(AppLogic* logic, int32_t code, const void* payload, uint32_t size)
{
    if (logic && logic->callback)
        logic->callback(code, payload, size, logic->callbackData);
}

// The record starts zeroed, so a null text arrives as an empty string; a text longer than the
// field is cut.
void AppLogicSendUserMessage(AppLogic* logic, int32_t message, const char* text)
{
    ZeltoClientUserMessageType_ record{};
    record.messageType = message;
    if (text)
        QelStrLCpy(record.text, text, sizeof(record.text));
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE, &record, sizeof(record));
}

void AppLogicSendZeltoClientReadyEvent(AppLogic* logic)
{
    AppLogicCount_(5, logic);
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_LOGIC_STARTED, nullptr, 0);
}

void AppLogicSendPrivateEvent(AppLogic* logic, int32_t code, const void* payload, uint64_t size)
{
    // The size is narrowed to 32 bits, so payloads must stay below 4 GiB.
    AppLogicSendEvent(logic, code, payload, static_cast<uint32_t>(size));
}

bool AppLogicIsZeltoPortalInterfaceDisabled(AppLogic*)
{
    return FeatureOn(APP_LOGIC_FEATURE_PORTAL_DISABLED);
}

// The buffer is used only for the reply and must be exactly 129 bytes. Any other size or a null
// pointer returns 2 and writes nothing; success returns 0.
uint32_t AppLogicOnGuiGetEid(AppLogic* logic, void* request, uint32_t size)
{
    constexpr uint32_t kSize = 129;
    if (size != kSize || request == nullptr)
        return 2;
    // Cleared first so that the bytes behind a shorter endpoint id are 0; the smaller of the two
    // sizes keeps the copy inside both buffers.
    std::memset(request, 0, kSize);
    std::memcpy(request, logic->endpointId, std::min<size_t>(sizeof(logic->endpointId), kSize));
    return 0;
}

namespace
{

std::string DropScheme(std::string text)
{
    if (text.find("https://") != std::string::npos)
        return text.size() >= 8 ? text.substr(8) : std::string();
    if (text.find("http://") != std::string::npos)
        return text.size() >= 7 ? text.substr(7) : std::string();
    return text;
}

} // namespace

// Clears the stored portal and user pair unless both parts match the ones given. It works on the
// process-wide configuration, so no logic object is needed.
void AppLogicModifyCertAuthenticity(const char* user, const char* portal)
{
    AppConfiguration* configuration = g_configuration.load();
    if (!configuration || !user || !portal)
        return;
    std::string value = AppConfigurationGetVerifyCertPortalAcct(configuration).substr(0, 384);
    if (value.empty())
        return;
    // The stored form is portal, semicolon, user. In p/services/;u1 the split is at 11, which
    // gives the portal p/services/ and the user u1. When either part is empty the value is left as
    // it stands.
    const size_t split = value.find(';');
    if (split == std::string::npos || split == 0 || split + 1 >= value.size())
        return;
    const std::string storedPortal = DropScheme(value.substr(0, split).substr(0, 256));
    const std::string storedUser = value.substr(split + 1);
    if (storedUser == user)
    {
        std::string given = std::string(portal).substr(0, 256);
        // The stored portal is compared with its services path, so a given p is extended to
        // p/services/ before the two are matched.
        if (given.find("/services/") == std::string::npos)
            given += "/services/";
        if (DropScheme(given) == storedPortal)
            return;
    }
    AppConfigurationSetverifyCertPortalAcct(configuration, "");
}

// ------------------------------------------------------------ threads

bool AppLogicRegisterThread(AppLogic* logic, QelThread* thread)
{
    QelMutexLocker lock(&logic->threadRegistry.lock);
    AppLogicThreadRegistry& registry = logic->threadRegistry;
    // Registering a listed thread again succeeds without a second entry, which would make stop
    // join it twice.
    for (uint32_t i = 0; i < registry.count; ++i)
        if (registry.threads[i] == thread)
            return true;
    // With a full table the thread is not listed, and AppLogicStartRegisteredThread then does not
    // start it, because stop could not find it.
    if (registry.count == APP_LOGIC_MAX_THREADS)
        return false;
    registry.threads[registry.count++] = thread;
    return true;
}

// The result tells whether the thread was still listed, and so whether joining it is still to be
// done.
bool AppLogicUnregisterThread(AppLogic* logic, QelThread* thread)
{
    QelMutexLocker lock(&logic->threadRegistry.lock);
    AppLogicThreadRegistry& registry = logic->threadRegistry;
    for (uint32_t i = 0; i < registry.count; ++i)
    {
        if (registry.threads[i] == thread)
        {
            // The last entry fills the gap, so removing A from A, B, C leaves C, B. The order of
            // the list therefore carries no meaning.
            registry.threads[i] = registry.threads[--registry.count];
            return true;
        }
    }
    return false;
}

bool AppLogicStartRegisteredThread(AppLogic* logic, QelThread* thread)
{
    // Held from listing to starting, so that stop cannot pick up and join a thread that is listed
    // but not started. The registry calls below take the same lock again, which relies on QelMutex
    // being re-entrant.
    QelMutexLocker lock(&logic->threadRegistry.lock);
    if (!AppLogicRegisterThread(logic, thread))
        return false;
    if (QelThreadStart(thread))
        return true;
    AppLogicUnregisterThread(logic, thread);
    return false;
}

// The worker's thread storage is used again for each start, which is why an older thread has to be
// gone first; the call blocks until that one has ended. The name serves as both thread name and
// log label.
bool AppLogicStartWorker(AppLogic* logic, AppLogicWorker* worker, const char* name,
                         QelThreadEntryFn entry)
{
    AppLogicStopWorker(logic, worker); // an older one is destructed first
    if (!QelThreadConstruct(&worker->thread, name, AppLogicMidPriority(), 0, entry, logic))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, name, "QelThreadConstruct() returned error!");
        return false;
    }
    // Set before the start, so that an entry function that checks the flag does not end at once.
    worker->running = true;
    if (!AppLogicStartRegisteredThread(logic, &worker->thread))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, name, "QelThreadStart() returned error!");
        // The thread never ran and is already off the list, so AppLogicStopWorker would skip it;
        // it is destructed here.
        QelThreadDestruct(&worker->thread);
        worker->running = false;
        return false;
    }
    return true;
}

// Blocks until the worker's entry function has returned, so a worker must not call it on itself. A
// worker that was never started is not listed and costs only the search.
void AppLogicStopWorker(AppLogic* logic, AppLogicWorker* worker)
{
    // The flag may have been cleared already to let the worker end by itself
    // (a stopped calling phase, an answer wait that ran out): a thread still
    // listed is joined all the same, or the next start would build over a
    // thread nobody joined.
    worker->running = false;
    bool listed = false;
    {
        // Finding the entry and removing it happen under one lock, so either this call or
        // JoinRegisteredThreads gets the thread, and it is destructed once.
        QelMutexLocker lock(&logic->threadRegistry.lock);
        AppLogicThreadRegistry& registry = logic->threadRegistry;
        for (uint32_t i = 0; i < registry.count; ++i)
        {
            if (registry.threads[i] == &worker->thread)
            {
                registry.threads[i] = registry.threads[--registry.count];
                listed = true;
                break;
            }
        }
    }
    // A thread no longer listed was joined by stop already.
    if (listed)
        QelThreadDestruct(&worker->thread);
}

// Accepts a null logic, and one whose device tables are not ready yet, then hands over to the
// overload that works on those tables.
void AppLogicValidateDeviceList(AppLogic* logic)
{
    AppLogicCount_(APP_LOGIC_COUNT_VALIDATE_DEVICES, logic);
    if (logic && logic->deviceSelectionInitialised)
        AppLogicValidateDeviceList(&logic->devices);
}

// Unlike the call above it checks nothing, so the logic must be fully constructed.
uint32_t LogicSelectDevice(AppLogic* logic, uint32_t kind)
{
    return LogicSelectDevice(&logic->devices, kind);
}
