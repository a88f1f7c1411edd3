#pragma once
// The records of the application RAVO client and the steps of the
// registration start that its tests reach one by one.
#include <atomic>
#include <string>

#include "AppRavoClient.h"
#include "SDK/Qel/ConferenceServer/ConnMgr/QelCsConnMgr.h"
#include "SDK/Qel/ConferenceServer/VuZovevi/QelCsVuZovevi.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelQueue.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTimer.h"

enum AppRavoClientState_
{
    APP_RAVO_STATE_IDLE = 0,
    APP_RAVO_STATE_REGISTERING = 1,
    APP_RAVO_STATE_CONNECTED = 2,
    APP_RAVO_STATE_UPDATING = 3,
    APP_RAVO_STATE_EXITING = 4,
};

enum AppRavoQueueEventType_
{
    APP_RAVO_QUEUE_START = 0,
    APP_RAVO_QUEUE_STOP = 1,
    APP_RAVO_QUEUE_DESTROY = 2,
    APP_RAVO_QUEUE_SEND_UPDATE = 4,
    APP_RAVO_QUEUE_STATUS_CHANGE = 5,
    APP_RAVO_QUEUE_APP_MESSAGE = 6,
};

struct AppRavoEndpointStateInfo_
{
    QelString conferenceId;
    QelString routerId;
    uint8_t ringing;
    uint8_t alerting;
    int32_t ringResponse;
    int32_t callingResponse;
};

struct AppRavoEndpoint_
{
    QelMutex lock; // guards the state info only
    AppRavoClient_* owner;
    AppRavoEndpointStateInfo_ info;
    QelTimer retryTimer;
    std::atomic<uint8_t> updateInFlight;
    std::atomic<uint8_t> updatePending;
};

struct AppRavoClient_
{
    QelAllocator* allocator;
    QelTimerManager* timerManager;
    QelThread thread;
    QelQueue queue;
    std::atomic<QelCsVuZovevi*> endpointClient;
    std::atomic<int32_t> state;
    QelString endpointId;
    std::atomic<int32_t> connectionPath;
    AppRavoEndpoint_ endpoint;
    AppRavoClientEventCallback eventCallback;
    AppRavoClientMessageCallback appMessageCallback;
    void* userData;
    std::atomic<QelTime> startWallTime; // of the last successful start
};

struct AppRavoQueueEvent_
{
    int type;
    void* data; // a copy owned by the event, or NULL
    size_t size;
};

// The start event's data: every text a copy, empty where none was given.
struct AppRavoStartRecord_
{
    QelString managerAddress;
    int32_t proxyKind;
    QelString zeltoProxyAddress;
    uint16_t zeltoProxyPort;
    uint8_t zeltoProxyTls;
    QelString reverseProxyAddress;
    uint16_t reverseProxyPort;
    uint8_t reverseProxyTls;
    QelString webProxyAddress;
    uint16_t webProxyPort;
    QelString webProxyCredentials;
    uint8_t webProxyTls;
    QelString caFile;
    QelString managerId;
    QelString locationTag;
    uint8_t verifyManager;
    uint8_t forceProxy;
    QelString pacScriptUrl;
    QelString destinationUrl;
    int managerFindFlags;
    int proxyFindFlags;
    int32_t preferredPath;
    QelString clientVersion;
    uint32_t heartbeatTimeout;
    uint32_t compatibilityMode;
    QelString externalAddress;
    int32_t ipPrecedence;
};

// One web-proxy question and its answer.
struct AppRavoWebProxyInfo_
{
    const QelString* destinationUrl;
    const QelString* pacScriptUrl;
    int findFlags;
    uint16_t port;          // configured on entry; found, or 0
    char proxyAddress[257]; // configured on entry; found on return
};

QelLogCategory AppRavoClientLog();

// Start record (caller's thread).
AppRavoStartRecord_* AppRavoStartRecordCreate(const AppRavoClientStartData_* data,
                                              QelAllocator* allocator);
void AppRavoStartRecordDestroy(AppRavoStartRecord_* record, QelAllocator* allocator);
// The RAVO compatibility mode a manager version selects.
uint32_t AppRavoCompatibilityMode(const char* managerVersion);
// The reverse proxy's host (and what follows it) out of a host or an http(s) URL.
std::string AppRavoReverseProxyHost(const char* address);

// Route choice and proxy settings of one attempt (RAVO thread). Choose
// answers false for a preferred path it cannot take; found holds the web
// proxy the last question found.
bool AppRavoChooseRoute(const AppRavoStartRecord_* record, AppRavoWebProxyInfo_* found,
                        int* proxyKind, bool* useWebProxy);
// The trust list of this attempt: the CA file when the manager is to be
// verified, else none (then no certificate on the way is checked).
const QelString* AppRavoManagerTrustList(const AppRavoStartRecord_* record);
// Fills settings (whose strings point into the record) and returns the path;
// every proxy gets the attempt's trust list.
int32_t AppRavoSetUpProxies(AppRavoStartRecord_* record, const AppRavoWebProxyInfo_* found,
                            int proxyKind, bool useWebProxy, QelCsConnMgrProxyInfo* settings);
void RavoClientFindWebProxy(AppRavoWebProxyInfo_* info);

// The start handler and the client's side of it (RAVO thread).
void AppRavoClientHandleStart(AppRavoClient_* client, AppRavoStartRecord_* record);
void AppRavoClientUpdateState(AppRavoClient_* client, int32_t state);
void AppRavoClientReport(AppRavoClient_* client, int event, const void* data, size_t size);
extern const QelCsVuZoveviCallbacks kAppRavoClientCallbacks;
