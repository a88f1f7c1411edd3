#pragma once
// The logic's event queue, its event thread and the call state machine.
#include <cstddef>
#include <cstdint>

struct AppLogic;
struct QelThread;

enum EventSource_
{
    EVENT_SOURCE_INTERNAL = 0,
    EVENT_SOURCE_CALLBACK = 1,
    EVENT_SOURCE_RAVO = 2,
    EVENT_SOURCE_ZCAP = 3,
    EVENT_SOURCE_HELPER = 4,
    EVENT_SOURCE_GUI = 5,
};

// One queued event: allocated from the logic's allocator with a private copy
// of the poster's payload (NULL when none); owned by the queue once pushed.
struct AppLogicQueuedEvent
{
    uint32_t source; // EventSource_
    uint32_t code;
    void* payload;
    uint32_t payloadSize; // what the allocator is given back
};

enum AppInternalEvent
{
    APP_INTERNALEVENT_JOINTHREADEND_GOOD = 0,
    APP_INTERNALEVENT_JOINTHREADEND_BAD = 1,
    APP_INTERNALEVENT_JOINTHREADEND_RETRY = 2,
    APP_INTERNALEVENT_JOINTHREADEND_TIMEOUT = 3,
    APP_INTERNALEVENT_LEAVETHREADEND = 4,
    APP_INTERNALEVENT_CLEANUPTHREADEND = 5,
    APP_INTERNALEVENT_ANSWERTHREADEND_TIMEOUT = 6,
    APP_INTERNALEVENT_RETRY_SIGNIN = 7,
    APP_INTERNALEVENT_CALLINGTHREADEND = 8,
    APP_INTERNALEVENT_SOUNDTHREADEND = 9,
    APP_INTERNALEVENT_ZCSOAPTHREADEND = 10,
    APP_INTERNALEVENT_STARTFWTHREADEND = 11,
    APP_INTERNALEVENT_PORTALDATACACHE_THREADEND = 12,
    APP_INTERNALEVENT_SELF_ACCOUNT_DATA = 13,
    APP_INTERNALEVENT_USER_SIGNED_IN = 14,
    APP_INTERNALEVENT_USER_SIGNED_OUT = 15,
    APP_INTERNALEVENT_DEVSELCHGRPTTHREADEND = 16,
    APP_UPDATE_PORTAL_HISTORY = 17,
    APP_INTERNALEVENT_DELAYED_START_CAMERA = 18,
    APP_INTERNALEVENT_DELAYED_STOP_CAMERA = 19,
    APP_INTERNALEVENT_PORTAL_COMMUNICATION_STATUS = 20,
    APP_INTERNALEVENT_USER_CREDENTIAL_RPT_THREADEND = 21,
    APP_INTERNALEVENT_LINK_END_POINT_STATUS = 22,
    APP_INTERNALEVENT_RECONFIGURE_AND_RESTART_CAMERA = 23,
    APP_INTERNALEVENT_BIND_USER_MONITOR_THREADEND = 24,
    APP_INTERNALEVENT_CPU_USAGE_IMPACT = 25,
    APP_INTERNALEVENT_LECTURE_MODE_CHANGE_VIEW = 26,
    APP_INTERNALEVENT_LECTURE_MODE_MUTE_STATUS = 27,
    APP_INTERNALEVENT_VIDEO_ENCODER_CREATED = 28,
    APP_INTERNALEVENT_WAITCALLING_THREADEND_TIMEOUT = 29,
    APP_INTERNALEVENT_DIRECT_CALL_FAILED = 30,
    APP_INTERNALEVENT_SETBACKGROUNDTHREADEND = 31,
    APP_INTERNALEVENT_BACKGROUND_TRANSCIENT_CALL = 32,
    APP_INTERNALEVENT_SCREEN_ADDED = 33,
    APP_INTERNALEVENT_SCREEN_REMOVED = 34,
    APP_INTERNALEVENT_SCREEN_CHANGED = 35,
    APP_INTERNALEVENT_RESTART_STATIC_WATCH_SOURCE = 36,
    APP_INTERNALEVENT_LEAVE_AND_RETRY = 37,
};

enum AppCallbackEvent
{
    APP_CALLBACKEVENT_REMOTEDISCONNECT = 0,
    APP_CALLBACKEVENT_AUDIO_CAPTURER_MANAGER = 1,
    APP_CALLBACKEVENT_AUDIO_PLAYBACK_MANAGER = 2,
    APP_CALLBACKEVENT_VIDEO_CAPTURER_MANAGER = 3,
    APP_CALLBACKEVENT_OS_DEFAULT_DEVICE_SELECTION_CHANGED = 4,
    APP_CALLBACKEVENT_VIDEO_DEVICE_STATE_CHANGE = 5,
    APP_CALLBACKEVENT_NWTWORK_INTERFACE_MANAGER = 6,
};

enum AppHelperEvent_
{
    APP_HELPEREVENT_SIGNIN = 0,
    APP_HELPEREVENT_CLIENT_LINK = 1,
    APP_HELPEREVENT_QUIT = 2,
    APP_HELPEREVENT_PING = 3,
    APP_HELPEREVENT_ECHO = 4,
};

// The names diagnostics print ("unknown" / "<Unknown>" out of range).
const char* AppLogicEventSourceName(uint32_t source);
const char* AppLogicInternalEventName(uint32_t code);
const char* AppLogicCallbackEventName(uint32_t code);
const char* AppLogicHelperEventName(uint32_t code);
const char* AppLogicStateName(int32_t state);
int32_t AppLogicPublicCallState(int32_t state);

// Posts one event (any thread): true when queued, or dropped by the rule
// that a second tone is not played over the first.
bool OnEvent(uint32_t source, uint32_t code, const void* payload, uint32_t size, AppLogic* logic);
void AppLogicOnRavoEvent(int event, const void* data, size_t size, void* logic);
bool AppLogicOnRavoMessage(const uint8_t* bytes, size_t length, void* logic);
#include "Products/Common/ZcapClient/AppZcapClient.h"
void AppLogicOnZcapEvent(AppZcapEventType_ event, AppZcapTransaction_* transaction, void* logic);
bool AppLogicOnZcapSend(const uint8_t* bytes, size_t length, void* logic,
                        AppZcapTransaction_* transaction);
#include "SDK/Qel/Transport/QelNetworkInterface.h"
bool OnNetworkInterfaceChangedCb(QelNetworkInterfaceManager* manager,
                                 const QelVector_QelNetworkInterface* interfaces, void* logic);
void DumpQueueInfo(AppLogic* logic);

// The internal-event posters of worker threads and callbacks: true when
// queued; a lost event is reported to the page as message 86.
bool AppLogicPostInternalEvent(AppLogic* logic, uint32_t code, const void* payload, uint32_t size,
                               const char* poster);
bool AppLogicSendEventSoapDestructThread(AppLogic* logic, const void* record, uint32_t size);
bool AppLogicSendEventPortalDataCacheThreadDestruct(AppLogic* logic);
bool AppLogicSendEventSelfAccountDataZeltoClientThread(AppLogic* logic, const void* accountData);
bool AppLogicSendEventSignedInZeltoClientThread(AppLogic* logic, const void* signIn, uint32_t size);
bool AppLogicSendEventSignedOutZeltoClientThread(AppLogic* logic, int32_t reason);
bool AppLogicSendEventDeviceSelectionChangeReportThreadDestruct(AppLogic* logic,
                                                                const void* context, uint32_t size);
bool AppLogicSendEventUpdatePortalHistory(AppLogic* logic, const void* record, uint32_t size);
bool AppLogicSendEventPortalCommunicationStatus(AppLogic* logic, bool reachable);
bool AppLogicSendEventLinkEndPointStatus(AppLogic* logic, const void* record, uint32_t size);
bool AppLogicSendEventDirectCallFailedReport(AppLogic* logic);

// Frees a queued event, closing the manager request record or Zcap
// transaction it carries when it was never handled.
void AppLogicFreeQueuedEvent(AppLogic* logic, AppLogicQueuedEvent* event, bool handled);
// Frees every event still queued (after the queue was stopped).
void AppLogicDrainQueue(AppLogic* logic);
// Waits until no post is inside OnEvent (running must be false by then).
void AppLogicWaitForPosts(AppLogic* logic);

// The event thread.
void* EventThreadEntry(QelThread* thread, void* logic);

// The call state machine (on the event thread).
void UpdateState(AppLogic* logic, int32_t state);
void AppLogicHandleRavoCallEvent(AppLogic* logic, uint32_t code, void* payload);
void AppLogicHandleCallInternalEvent(AppLogic* logic, uint32_t code, const void* payload);
void RemoteDisconnect(AppLogic* logic, const void* payload);
void RavoAnswer(AppLogic* logic);
void RavoDecline(AppLogic* logic);
void ParseInviteSource(AppLogic* logic, const char* source);
// The process-wide re-queue counter of join requests (0 to 61).
extern int32_t ravoRetriesForJoin;
extern int32_t BindUserMonitorNumber;

// The application media object: destroys it if there is one; (re)builds
// it (false with no media object after a failure); builds it for the page
// (room systems are told with private out-event 250006).
void DestroyQelAppObj(AppLogic* logic);
bool CreateQelAppObj(AppLogic* logic);
bool StartFramework(AppLogic* logic);
// The local signalling port handed to the media framework; a value below
// 1024 or 65535 becomes 0 whenever a media object is built.
extern uint16_t signalingPort;
