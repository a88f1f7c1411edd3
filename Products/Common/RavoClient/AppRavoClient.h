#pragma once
// The application's registration with the ZeltoManager. One client runs one
// thread, "RAVO", that takes start, stop, destroy, status updates and
// outgoing application messages from a queue of 10 and so serialises every
// change of the registration. Each start builds one endpoint client on the
// connection path chosen for that attempt; its callbacks become application
// events, and the manager's requests are handed over as small records that
// the application releases with their close operations.
#include <cstddef>
#include <cstdint>

#include "Products/Common/WpadClient/AppWpad.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"

struct QelSocketTimerLoop;
struct AppRavoClient_;
struct AppRavoEndpoint_;

enum AppRavoClientEvent_
{
    APP_RAVO_EVENT_ERROR = 1, // data: int32 reason (1 shutdown or unknown status, 2 bad version)
    APP_RAVO_EVENT_REGISTERED = 2,
    APP_RAVO_EVENT_UNREGISTERED = 3,
    APP_RAVO_EVENT_COMMS_LOST = 4,
    APP_RAVO_EVENT_CONNECT_FAILED = 5,
    APP_RAVO_EVENT_CONTACT_LOST = 6,
    APP_RAVO_EVENT_RESET = 9,
    // data: the address of a pointer to the request record (size 8)
    APP_RAVO_EVENT_INVITE = 10,
    APP_RAVO_EVENT_CALLING = 11,
    APP_RAVO_EVENT_REJECT = 12,
    APP_RAVO_EVENT_CANCEL = 13,
    APP_RAVO_EVENT_JOIN = 14,
    APP_RAVO_EVENT_LEAVE = 15,
};

enum AppRavoRingResponse_
{
    APP_RAVO_RING_NONE = 0,
    APP_RAVO_RING_BUSY = 1,
    APP_RAVO_RING_ACCEPTED = 2,
    APP_RAVO_RING_REJECTED = 3,
    APP_RAVO_RING_NOT_ANSWERED = 4,
};

enum AppRavoCallingResponse_
{
    APP_RAVO_CALLING_NONE = 0,
    APP_RAVO_CALLING_CANCELLED = 1,
};

typedef void (*AppRavoClientEventCallback)(int event, const void* data, size_t size,
                                           void* userData);
typedef bool (*AppRavoClientMessageCallback)(const uint8_t* bytes, size_t length, void* userData);

// What the application gives to start a registration. Texts are C strings;
// NULL and empty both mean "not given".
struct AppRavoClientStartData_
{
    const char* managerAddress; // host:port
    const char* managerId;
    const char* locationTag;
    const char* zeltoProxyAddress;
    const char* zeltoProxyPort;
    const char* reverseProxyAddress; // a host, or a URL with an http or https scheme
    const char* reverseProxyPort;
    const char* webProxyAddress;
    const char* webProxyPort;
    const char* webProxyUser;
    const char* webProxyPassword;
    const char* clientVersion;
    const char* externalAddress;
    const char* caCertificateFile; // given: TLS to the manager with this trust list
    const char* managerVersion;
    const AppWpadData_* managerDiscovery;
    const AppWpadData_* proxyDiscovery;
    int32_t proxyKind;     // 1 ZeltoProxy, 2 reverse proxy, other none
    int32_t preferredPath; // 1, 2 or 3
    uint8_t verifyManager;
    uint32_t heartbeatTimeout; // seconds, 0 for the default
    uint8_t forceProxy;
    uint8_t zeltoProxyTls;
    uint8_t reverseProxyTls;
    uint8_t webProxyTls;
    int32_t ipPrecedence;
};

// Request records, owned by the application from the event on.
struct AppRavoEndpointInviteRequest_;
struct AppRavoEndpointCallingRequest_;
struct AppRavoEndpointRejectRequest_;
struct AppRavoEndpointCancelRequest_;
struct AppRavoEndpointJoinRequest_;
struct AppRavoEndpointLeaveRequest_;

// ---------------------------------------------------------------- module
// Initialise/uninitialise pair, an entry of the client library's init table
// (reference counted: the last uninitialise releases).
bool AppRavoClientInitialize();
void AppRavoClientUninitialize();

// ---------------------------------------------------------------- client
AppRavoClient_* AppRavoClientCreate(const char* endpointId,
                                    AppRavoClientEventCallback eventCallback,
                                    AppRavoClientMessageCallback appMessageCallback, void* userData,
                                    QelSocketTimerLoop* socketTimerLoop, QelAllocator* allocator);
void AppRavoClientDestroy(AppRavoClient_* client);
bool AppRavoClientStart(AppRavoClient_* client, const AppRavoClientStartData_* startData);
bool AppRavoClientStop(AppRavoClient_* client);
AppRavoEndpoint_* AppRavoClientGetEndpoint(AppRavoClient_* client);
QelString* AppRavoClientGetParticipantId(AppRavoClient_* client, QelString* out);
bool AppRavoClientIsRegistered(AppRavoClient_* client);
bool AppRavoClientIsRegistering(AppRavoClient_* client);
bool AppRavoClientIsIdle(AppRavoClient_* client);
// 0 none, 1 direct, 2 through a proxy, 3 through a web proxy, 4 both.
int32_t AppRavoClientGetConnectionPath(AppRavoClient_* client);

// ---------------------------------------------------------------- endpoint
bool AppRavoEndpointReportAnswer(AppRavoEndpoint_* endpoint, int ringResponse);
bool AppRavoEndpointReportCancelCall(AppRavoEndpoint_* endpoint);
bool AppRavoEndpointReportLeave(AppRavoEndpoint_* endpoint);
bool AppRavoEndpointReportJoin(AppRavoEndpoint_* endpoint, const char* conferenceId,
                               const char* routerId);
bool AppRavoEndpointSendMessage(AppRavoEndpoint_* endpoint, const uint8_t* bytes, size_t length);

const QelString* AppRavoEndpointGetInviteFrom(const AppRavoEndpointInviteRequest_* request);
uint32_t AppRavoEndpointGetInviteAnswerWait(const AppRavoEndpointInviteRequest_* request);
const QelString* AppRavoEndpointGetCallingToUser(const AppRavoEndpointCallingRequest_* request);
int32_t AppRavoEndpointGetRejectReason(const AppRavoEndpointRejectRequest_* request);
const QelString* AppRavoEndpointGetJoinConferenceId(const AppRavoEndpointJoinRequest_* request);
const QelString* AppRavoEndpointGetJoinRouterAddress(const AppRavoEndpointJoinRequest_* request);
const QelString* AppRavoEndpointGetJoinRouterId(const AppRavoEndpointJoinRequest_* request);

bool AppRavoEndpointInviteClose(AppRavoEndpoint_* endpoint, AppRavoEndpointInviteRequest_* request);
bool AppRavoEndpointCancelClose(AppRavoEndpoint_* endpoint, AppRavoEndpointCancelRequest_* request);
bool AppRavoEndpointCallingClose(AppRavoEndpoint_* endpoint,
                                 AppRavoEndpointCallingRequest_* request);
bool AppRavoEndpointRejectClose(AppRavoEndpoint_* endpoint, AppRavoEndpointRejectRequest_* request);
bool AppRavoEndpointJoinClose(AppRavoEndpoint_* endpoint, AppRavoEndpointJoinRequest_* request);
bool AppRavoEndpointLeaveClose(AppRavoEndpoint_* endpoint, AppRavoEndpointLeaveRequest_* request);
