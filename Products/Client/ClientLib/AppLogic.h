#pragma once
// The application logic: the one object through which the client library
// drives the endpoint. Every input that changes it becomes one event on its
// queue of 20 and is handled in order by "AppLogicEventThread"; requests are
// answered on the caller's thread (AppRequest.h). The record is embedded in
// the client library's static storage and constructed in place.
#include "SDK/Qel/ConferenceServer/ConfData/QelCsConfData.h"
#include "SDK/Qel/DeviceManager/QelAudioCapturerManager.h"
#include "SDK/Qel/DeviceManager/QelAudioPlaybackManager.h"
#include "SDK/Qel/DeviceManager/QelVideoCapturerManager.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelInterruptableSleeper.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Os/QelQueue.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Signaling/QelSource.h"
#include "SDK/Qel/Transport/QelNetworkInterface.h"
#include "SDK/Qel/Ui/QelScreenManager.h"
#include "SDK/Qel/Utils/QelUnordered.h"
#include "Products/Client/ClientLib/AppConnectionPaths.h"
#include "Products/Client/ClientLib/AppDeviceLogic.h"
#include "Products/Client/ClientLib/AppMediaGate.h"
#include "Products/Client/ClientLib/ZeltoClientRecords.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// Same shape as the client API's out-event callback.
typedef void (*AppLogicOutEventCallback)(int32_t event, const void* data, uint32_t size,
                                         void* userData);

struct AppLogicRect
{
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// The seven optional-feature switches, in the client API's order.
#define APP_LOGIC_NUM_FEATURES 7
enum
{
    APP_LOGIC_FEATURE_NO_ENDPOINT_DETAILS = 0,
    APP_LOGIC_FEATURE_NO_MICROPHONES = 1,
    APP_LOGIC_FEATURE_NO_SPEAKERS = 2,
    APP_LOGIC_FEATURE_NO_CAMERAS = 3,
    APP_LOGIC_FEATURE_NO_AUTO_SIGN_IN = 4,
    APP_LOGIC_FEATURE_PORTAL_DISABLED = 5,
    APP_LOGIC_FEATURE_SHARED_VIDEO_MEMORY = 6,
};
// Process-wide, false at load; copied from the client API before start.
extern uint8_t ZeltoClientFeatureControlStatus[APP_LOGIC_NUM_FEATURES];

// Call-processing states.
enum AppState_
{
    APP_STATE_IDLE = 0,
    APP_STATE_ANSWERING = 1,
    APP_STATE_WAIT_CALLING = 2,
    APP_STATE_CALLING = 3,
    APP_STATE_ACCEPTED = 4,
    APP_STATE_JOINING = 5,
    APP_STATE_JOINED = 6,
    APP_STATE_LEAVING = 7,
    APP_STATE_LEAVING_RETRY = 8,
    APP_STATE_CLEANUP = 9,
    APP_STATE_CLEANUP_RETRY = 10,
};

// The participant map: UserId -> (UserId, ParticipantUri) and ParticipantUri
// -> index in the stored copy of the conference participant list.
QEL_UNORDERED_DECLARE(QelString, QelInt)

struct AppConfiguration;
struct AppRavoClient_;
struct AppZcapClient_;
struct QelApp_;

// A worker thread of the logic and the flag that says it runs.
struct AppLogicWorker
{
    QelThread thread;
    std::atomic<bool> running;
};

// Every thread the logic starts is listed here while it may run, so that stop
// can wake and join each one before the logic goes away.
#define APP_LOGIC_MAX_THREADS 64
struct AppLogicThreadRegistry
{
    QelMutex lock; // recursive
    QelThread* threads[APP_LOGIC_MAX_THREADS];
    uint32_t count;
};

// A picture handed over by the page: four-character pixel format ("24BG",
// else ARGB), size, and the pixels (owned by whoever holds the record).
struct AppGuiImageParams
{
    char format[5];
    uint32_t width;
    uint32_t height;
    uint8_t* pixels;
};

#define APP_LOGIC_NUM_ALARMS 14
#define APP_LOGIC_MAX_SCREENS 16
#define APP_LOGIC_MAX_REMOVED_DEVICES 16

// One screen of the cached screen list (corners as the screen manager gives
// them: left, top, right, bottom).
struct AppLogicScreen
{
    int32_t bounds[4];
    int32_t workArea[4];
    char id[128];
    char name[128];
    int32_t densityX;
    int32_t densityY;
    uint8_t primary;
};

struct AppStatistics;

// A removal waiting to be reported (the device may come back first).
struct DeviceChangeReportEntry
{
    bool inUse;
    int32_t kind; // 1 speaker, 2 microphone, 3 camera
    char name[128];
    bool addedBack;
};

// A report thread's slot: free again once the event thread has joined it.
struct AppLogic;
struct AppDeviceReportSlot
{
    QelThread thread;
    AppLogic* owner;
    std::atomic<bool> used;
    int32_t kind;
    bool reportSelection;
    char name[128];
    QelTime started;
};

struct AppLogic
{
    // 1. Core.
    QelAllocator* allocator;
    AppLogicOutEventCallback callback;
    void* callbackData;
    std::atomic<int32_t> state; // AppState_
    QelApp_* media;             // the application media object, NULL when none
    // Requests hold media, its participant and the statistics record
    // through this gate; every change of them closes it first.
    AppMediaGate mediaGate;
    std::atomic<bool> mediaReady;
    int32_t previewMode;
    bool cameraSelected;
    bool microphoneSelected;
    bool speakerSelected;
    bool directCall;
    QelMutex speakerLock;

    // 2. Event machinery.
    QelQueue eventQueue;
    bool eventQueueBuilt;
    std::atomic<bool> running;
    // Posters inside OnEvent: stop waits for them before it frees the queue.
    std::atomic<int> postsInside;
    // Held while the queue dump reads the head event; the event thread
    // passes through it after each pop, so a head being read is not freed.
    std::mutex queueHeadLock;
    QelThread eventThread;
    bool eventThreadBuilt;
    std::atomic<uint32_t> currentSource;
    std::atomic<uint32_t> currentCode;
    QelQueue joinQueue;
    QelQueue leaveQueue;

    // 3. Worker threads.
    AppLogicWorker callingThread;
    AppLogicWorker answeringThread;
    AppLogicWorker waitCallingThread;
    AppLogicWorker joinThread;
    std::atomic<bool> joinStopRequested;
    AppLogicWorker leaveThread;
    AppLogicWorker cleanupThread;
    AppLogicWorker statThread;
    std::atomic<bool> statisticsLogging;
    AppLogicWorker setBackgroundThread;
    AppLogicWorker delayedCameraThread;
    AppLogicWorker soundThread;
    std::atomic<bool> soundPlaying;
    void* soundData;
    uint64_t soundDataSize; // bytes of the page's image at soundData
    bool ringtoneDeviceIsSpeaker;
    AppLogicWorker startFwThread;
    AppLogicThreadRegistry threadRegistry;

    // 4. Waits shared with worker threads.
    QelInterruptableSleeper linkWaitSleeper;
    std::atomic<int32_t> portalSignInState;
    std::atomic<int32_t> linkWaitState;
    QelInterruptableSleeper bindMonitorSleeper;
    std::atomic<int32_t> bindMonitorState;
    std::atomic<bool> bindMonitorRunning;

    // 5. Managers and clients.
    AppRavoClient_* ravoClient;
    AppZcapClient_* zcapClient;
    QelNetworkInterfaceManager networkInterfaceManager;
    QelVideoCapturerManager videoCapturerManager;
    QelAudioCapturerManager audioCapturerManager;
    QelAudioPlaybackManager audioPlaybackManager;
    bool videoCapturerManagerBuilt;
    bool audioCapturerManagerBuilt;
    bool audioPlaybackManagerBuilt;
    QelScreenManager screenManager;

    // 6. Identity and session.
    char endpointId[128];
    char displayName[128];
    char boundUser[190];
    char participantId[128];
    std::atomic<int32_t> managerSubscriptionStatus; // 0 Inactive, 1 Registered, 2 Active
    char bindResponse[257];
    // A heap copy of a browser sign-in record (ZeltoClientInEventSignIn_),
    // kept while its browser-based link runs; the link's answer takes it.
    std::atomic<void*> browserSignIn;
    bool clientInterfaceSignIn;
    std::atomic<int32_t> managerConnectionType;
    int32_t connectionFailures;
    std::atomic<int32_t> connectionPath;
    std::atomic<int32_t> nextConnectionPath;
    int32_t connectionPathChosen;
    bool guestSignInDuringCall; // a guest sign-in cleared the call
    bool offline;
    bool networkChanged;
    // The machine's usable local addresses, wired before WiFi; written on
    // the event thread, read by the join thread.
    std::mutex validAddressLock;
    uint32_t validAddressCount;
    AppValidAddress validAddresses[16];
    std::atomic<int32_t> languageCode;
    int32_t bindUserSendLimit;
    int32_t bindUserReceiveLimit;
    std::atomic<int32_t> loginType;
    std::atomic<bool> guestLogin;
    std::atomic<bool> guestSessionSecured;     // the guest session's manager connection is secured
    alignas(8) uint8_t guestSessionData[2048]; // the record of the sign-in Parts
    std::atomic<bool> accountDataSaved;
    uint8_t accountData[1164];
    bool portalReachable;
    bool portalFeaturesKnown;
    uint8_t userFeatureList[132];
    uint8_t guestFeatureList[132];
    bool guestPortalFeaturesKnown;
    std::atomic<bool> downloadCancel; // read by a running download
    char portalPrefix[257];
    // The last accepted sign-in, whole; while its guest flag is set the
    // current portal, user and manager values come from it.
    ZeltoClientInEventSignIn_ savedSignIn;
    AppLogicWorker credentialReportThread;
    AppLogicWorker bindMonitorThread;
    // The number of the bind-user monitor started last: its end event
    // carries it, so that the end of one already joined is told apart.
    std::atomic<int32_t> bindMonitorNumber;

    // 7. Call data.
    std::atomic<int32_t> callType;
    char inviteSource[128];
    char callingToUser[190];
    char conferenceId[190];
    char callTitle[382];
    char routerId[64];
    char routerAddress[128];
    uint32_t answerWait;
    int32_t pendingEndReason;
    std::atomic<bool> terminateRequested;
    bool forceProxy;
    bool joinRetry;
    bool muteMicrophoneOnJoin;
    bool muteSpeakerOnJoin;
    bool cameraHiddenOnJoin;
    std::atomic<bool> serverMutedAudio;
    std::atomic<bool> serverMutedVideo;
    bool conferenceActiveSuppressed;
    bool destroyMediaObjectAtCleanup;

    // 8. Media options.
    std::atomic<void*> parentView;
    AppLogicRect videoRect;
    std::atomic<uint32_t> tileLimits[3];
    int32_t clientType;
    bool portalIsCac2;
    char overlayLabel[33];
    bool overlayLabelSet;
    std::atomic<bool> lectureMode; // active
    std::atomic<bool> lectureModeRestorePending;
    bool lectureModeThird;      // cleared when lecture mode ends
    bool lectureModeSingleView; // a maximum above 1 becomes 1 (else 0) in lecture mode
    std::atomic<int32_t> lectureModePendingCommand;
    int32_t lectureModeStage; // 3: none
    uint32_t currentTiles;
    std::atomic<bool> sharing;
    void* screenShare; // the active screen share's screen, NULL when none
    char lectureModePresenterId[257];
    int32_t lectureModeRestoreInfo[3];
    std::atomic<bool> sharedVideoMemoryOn;
    void* sharedVideoMemory;
    bool muteDefaultRendering;
    char framePixelFormat[5];
    void* systemFont;
    bool fontHeld;
    std::atomic<int32_t> renderingMode;
    int32_t videoPreference;
    bool shareEventsDisabled;
    std::atomic<bool> resourceMonitoringSwitches[2];
    std::atomic<bool> cpuAlarmRaised[APP_LOGIC_NUM_ALARMS];
    std::atomic<int32_t> cpuAlarmLevel[APP_LOGIC_NUM_ALARMS];
    QelProcessorTimes processorTimes;
    std::atomic<uint32_t> cpuUsage;       // percent, the last sample
    std::atomic<uint32_t> cpuAverage;     // the value last compared with the threshold
    std::atomic<float> receivedVideoLoad; // in 1280x720 pictures
    // The camera's capture size as the capturer last reported it.
    std::atomic<uint32_t> captureWidth;
    std::atomic<uint32_t> captureHeight;
    // The statistics thread's per-participant receive figures; built when
    // statistics start, under its own lock (request threads read it).
    std::atomic<AppStatistics*> statistics;
    bool reconfiguringCamera;
    int32_t lastCameraAction;
    QelTime lastCameraActionTime;

    // 9. Devices and screens.
    QelMutex deviceChangeLock;
    DeviceChangeReportEntry removedDevices[APP_LOGIC_MAX_REMOVED_DEVICES];
    AppDeviceReportSlot deviceReports[APP_LOGIC_MAX_REMOVED_DEVICES];
    QelMutex screenListLock;
    uint32_t screenCount;
    AppLogicScreen screens[APP_LOGIC_MAX_SCREENS];
    // The local device tables and their lock; the device managers above
    // are handed to it once built.
    AppDeviceLogic devices;
    std::atomic<bool> cameraTestRunning;
    std::atomic<bool> microphoneTestRunning;
    std::atomic<bool> speakerTestRunning;
    std::atomic<bool> speakerTestStop;
    QelMutex lock; // the participant-mapping lock
    QelUnordered_QelString__QelProperty participantsByUserId;
    QelUnordered_QelString__QelInt participantsByUri;
    QelVector_QelCsConfDataParserParticipantType participantList;
    QelMutex sourceWatchLock;
    QelMutex portalCacheLock;
    void* portalCacheThread; // the directory cache thread, NULL when none
    QelMutex sharedMemoryLock;
    bool deviceSelectionInitialised;

    // Set by the client library and read by its modules.
    AppConfiguration* configuration;
    std::atomic<bool> started;
    char localUri[257]; // the local participant's URI
    bool guestTagOn;
    char guestTag[20];

    // Read by requests on the host's request worker while the event thread
    // runs: what a request reads of the logic beside the call state.
    std::atomic<bool> microphoneMuted; // by the user
    std::atomic<bool> speakerMuted;
    std::atomic<bool> videoMuted; // video privacy
    std::atomic<uint32_t> cpuUtilisation;
    // Set by private requests.
    std::atomic<bool> callWindowAutoClean;
    std::atomic<bool> clientLinkEnabled;
    std::atomic<bool> helperPortRoomLinkEnabled;
    std::atomic<int32_t> virtualCameraWidth{1920};
    std::atomic<int32_t> virtualCameraHeight{1080};
    char authenticationCertificate[530];
    // The next approved-domain slot plus one (0: not yet read from the list).
    std::atomic<uint32_t> approvedDomainNext;
    // Guards the texts the requests copy out or in: overlay label, guest tag,
    // participant id, authentication certificate.
    QelMutex requestLock;
    // Join, leave and cleanup: what the participant's callbacks and the two
    // timers tell the join and leave threads, beside the join and leave
    // queues.
    std::atomic<bool> joinAcknowledged;
    std::atomic<bool> joinRefused;
    std::atomic<bool> joinTimedOut;
    std::atomic<bool> leaveAcknowledged;
    std::atomic<bool> leaveTimedOut;
    std::atomic<bool> waitLeaveAcknowledgement;
    bool joinViaProxy;     // this attempt goes through a proxy
    bool directRouterJoin; // the router was named directly; the manager is not told
    bool retryOn;          // a failed join is being retried
    char routerUri[257];   // the router of the join, when not the manager's address
    // The join retry timer and the leave timer, each NULL when none; stop
    // disarms them under the lock so that no expiry runs into a logic that
    // is going away.
    std::mutex joinTimerLock;
    QelTimer joinRetryTimerRecord;
    QelTimer leaveTimerRecord;
    QelTimer* joinRetryTimer;
    QelTimer* leaveTimer;
    bool joinTimersClosed; // set by stop: no timer is armed any more
    // 10. Media control: the speaker hand-over, the microphone's master
    // volume to put back, the shared video memory file and the background
    // image handed over by the page.
    bool speakerTakenByConference;
    bool restoreMasterVolume;
    int32_t savedMasterVolume;
    QelTime delayedCameraDeadline; // when a delayed camera activity falls due
    int32_t sharedMemoryFd;        // 0 when closed
    uint8_t* sharedMemoryMapping;  // NULL when none
    AppGuiImageParams backgroundParams;

    // Construction progress, for the reverse unwinding.
    int32_t constructedSteps;
};
typedef AppLogic AppLogic_;

// Room-system mode is a start parameter of the library, set before
// construction.
void AppLogicSetRoomSystemMode(bool flag);
// The configuration the logic reads from construction on (the client
// library's, set before construction).
void AppLogicSetConfiguration(AppConfiguration* configuration);
bool AppLogicGetRoomSystemMode();

AppLogic* AppLogicConstruct(AppLogic* logic, AppLogicOutEventCallback callback, void* callbackData,
                            void* parentView, const AppLogicRect* rect, QelAllocator* allocator);
void AppLogicDestruct(AppLogic* logic);
bool AppLogicStart(AppLogic* logic, const char* endpointId);
bool AppLogicStop(AppLogic* logic);
bool AppLogicSetZeltoControlFeatures(AppLogic* logic, const uint8_t* features);
void AppLogicSendZeltoClientReadyEvent(AppLogic* logic);
void AppLogicSendPrivateEvent(AppLogic* logic, int32_t code, const void* payload, uint64_t size);
bool AppLogicIsZeltoPortalInterfaceDisabled(AppLogic* logic);
uint32_t AppLogicOnGuiGetEid(AppLogic* logic, void* request, uint32_t size);
void AppLogicModifyCertAuthenticity(const char* user, const char* portal);

// Reports an out-event through the logic's callback.
void AppLogicSendEvent(AppLogic* logic, int32_t code, const void* payload, uint32_t size);
// Out-event 100 with a message code and an optional text (the other party).
void AppLogicSendUserMessage(AppLogic* logic, int32_t message, const char* text);

// Threads the logic starts: registered before they start and removed when
// they are joined, so that stop can wake and join whatever still runs. Who
// takes a thread off the list (unregistering returns true) joins it.
bool AppLogicRegisterThread(AppLogic* logic, QelThread* thread);
bool AppLogicUnregisterThread(AppLogic* logic, QelThread* thread);
// Registers a constructed thread and starts it in one step under the
// registry's lock, so that a stop taking it off the list to join it finds it
// started with its id stored. False, and not listed, when either step fails.
bool AppLogicStartRegisteredThread(AppLogic* logic, QelThread* thread);
// Constructs and starts a worker at priority (minimum + maximum) / 2,
// registered; false (nothing left running) on failure.
bool AppLogicStartWorker(AppLogic* logic, AppLogicWorker* worker, const char* name,
                         QelThreadEntryFn entry);
// Clears a worker's running flag and joins and destructs its thread while
// it is still listed (also when the flag was cleared before).
void AppLogicStopWorker(AppLogic* logic, AppLogicWorker* worker);
int32_t AppLogicMidPriority();

// In-events are copied (the caller's record may be reused at once).
void AppLogicOnGuiEvent(int32_t event, const void* data, uint32_t size, AppLogic* logic);

// The helper server's event handler.
void AppLogicOnHelperEvent(int32_t event, const void* data, uint32_t size, void* context);

// Interfaces of the neighbouring application modules.
#include "Products/Client/ClientLib/AppLogicEvents.h"
#include "Products/Client/ClientLib/AppRequest.h"
#include "Products/Client/ClientLib/AppPortal.h"
