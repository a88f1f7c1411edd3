// The endpoint client's callbacks: the manager's requests handed to the
// application as records it owns, registration progress as events.
#include <new>

#include "AppRavoClientInternal.h"

// Made by StartRing and released by AppRavoEndpointInviteClose. By the time the application sees
// it, the string is constructed, so the close can destruct it unconditionally. A further QelString
// here needs construction in StartRing, undoing on its failure path, and an entry in the close's
// list.
struct AppRavoEndpointInviteRequest_
{
    QelString from;
    // The duration given to StartRing, passed on unchanged.
    uint32_t answerWait;
};
struct AppRavoEndpointCallingRequest_
{
    QelString toUser;
};
// Holds a code already translated by RejectReason, not the reason type the endpoint client
// delivers.
struct AppRavoEndpointRejectRequest_
{
    int32_t reason;
};
// The request carries no data; the record exists so that the event has something to hand over and
// AppRavoEndpointCancelClose something to release.
struct AppRavoEndpointCancelRequest_
{
    uint8_t unused;
};
// JoinConf constructs all four strings or hands over no record at all, so AppRavoEndpointJoinClose
// may destruct all four without asking which exist. The two lists of members must stay in step
// when a string is added.
struct AppRavoEndpointJoinRequest_
{
    QelString conferenceId, routerAddress, routerId, displayName;
};
struct AppRavoEndpointLeaveRequest_
{
    uint8_t unused;
};

// Defined beside the records they read.
void AppRavoClientFillEndpointStatus(AppRavoClient_* client, QelString* conferenceId,
                                     QelString* routerId, uint8_t* ringing,
                                     QelCsRavoParserLastRingReasonType* lastRing, uint8_t* alerting,
                                     QelCsRavoParserLastAlertReasonType* lastAlert);
void AppRavoClientEndpointChanged(AppRavoClient_* client, bool acknowledged);
void AppRavoClientStartUpdates(AppRavoClient_* client);

namespace
{

#define LOG AppRavoClientLog()

// The cast is unchecked: the user data registered with the endpoint client has to be the
// AppRavoClient_ itself.
AppRavoClient_* Of(void* userData)
{
    return static_cast<AppRavoClient_*>(userData);
}

// The callbacks of an endpoint client that is no longer the current one
// change nothing.
bool Current(AppRavoClient_* client, QelCsVuZovevi* ep, const char* what)
{
    // The pointer is loaded atomically and compared by identity only. The answer holds for the
    // moment of the load, and a callback that gets false must still answer its request if it has
    // one.
    if (client->endpointClient.load() == ep)
        return true;
    QEL_LOG_ERROR(LOG, "%s from an endpoint client that is not the current one", what);
    return false;
}

// Allocates from the client's allocator and value-initialises, so plain numbers start at 0.
// Returns null when the allocation fails. The QelString members still need a construct call before
// they can be read or destructed.
template <typename T> T* NewRecord(AppRavoClient_* client)
{
    void* block = QelAllocatorAllocate(client->allocator, sizeof(T));
    return block ? new (block) T() : nullptr;
}

// Gives back the memory alone. Strings that were constructed must be destructed first, and T must
// be the type used in NewRecord because its size is passed to the allocator.
template <typename T> void FreeRecord(AppRavoClient_* client, T* record)
{
    QelAllocatorDeallocate(client->allocator, record, sizeof(T));
}

// Constructs the target in place, so it must not already hold a string. A null source gives an
// empty string instead of a failure, which lets the getters return a usable string for a field the
// manager left out. After false the target counts as not constructed and must not be destructed.
bool CopyString(QelString* to, const QelString* from, QelAllocator* allocator)
{
    bool ok = from ? QelStringConstructCopy(to, from) != nullptr
                   : QelStringConstructDefault(to, allocator) != nullptr;
    if (!ok)
        QEL_LOG_ERROR(LOG, "QelStringConstructCopy() returned error");
    return ok;
}

// Hands a record over; the receiver copies the pointer.
template <typename T> void HandOver(AppRavoClient_* client, int event, T* record)
{
    // The data is the address of this function's own parameter, which ends with the call. A
    // receiver that kept that address instead of the pointer stored there would be left with a
    // dangling one.
    AppRavoClientReport(client, event, &record, sizeof record);
}

void StartUpdates(QelCsVuZovevi*, void* userData)
{
    QEL_LOG_DEBUG(LOG, "Received an RAVO Start Update event");
    AppRavoClientStartUpdates(Of(userData));
}

// Answers the request exactly once on each path: false for an outdated endpoint client, a failed
// allocation or a failed copy, true once the record is handed over.
void JoinConf(QelCsVuZovevi* ep, void* userData, QelCsRavoRequest* request,
              const QelString* conferenceId, const QelString* displayName, uint8_t,
              const QelString* routerId, const QelString* routerAddress, const QelString*,
              const QelDataBuffer*)
{
    AppRavoClient_* client = Of(userData);
    QEL_LOG_DEBUG(LOG, "Received an RAVO Join Conf event");
    if (!Current(client, ep, "JoinConf"))
    {
        QelCsVuZoveviJoinConfResponse(ep, request, false);
        return;
    }
    auto* r = NewRecord<AppRavoEndpointJoinRequest_>(client);
    if (!r)
    {
        QEL_LOG_ERROR(LOG, "Error allocating AppRavoEndpointJoinRequest");
        QelCsVuZoveviJoinConfResponse(ep, request, false);
        return;
    }
    // The two arrays are parallel: entry i of the second is copied into entry i of the first, so a
    // change of order must be made in both.
    QelString* built[4] = {&r->conferenceId, &r->routerAddress, &r->routerId, &r->displayName};
    const QelString* from[4] = {conferenceId, routerAddress, routerId, displayName};
    int count = 0;
    // Stops at the first failed copy, with count equal to the number of strings constructed. If
    // routerId fails, count is 2, and only conferenceId and routerAddress are destructed below
    // before the memory is freed.
    while (count < 4 && CopyString(built[count], from[count], client->allocator))
        ++count;
    if (count < 4)
    {
        for (int i = 0; i < count; ++i)
            QelStringDestruct(built[i]);
        FreeRecord(client, r);
        QelCsVuZoveviJoinConfResponse(ep, request, false);
        return;
    }
    // From here the record belongs to the application, which may already have closed it when the
    // call returns, so r must not be touched afterwards.
    HandOver(client, APP_RAVO_EVENT_JOIN, r);
    QelCsVuZoveviJoinConfResponse(ep, request, true);
}

// There is no request to answer here, unlike JoinConf, so a failed allocation is only logged and
// the application gets no leave event.
void LeaveConf(QelCsVuZovevi* ep, void* userData)
{
    AppRavoClient_* client = Of(userData);
    QEL_LOG_DEBUG(LOG, "Received an RAVO Leave Conf event");
    if (!Current(client, ep, "LeaveConf"))
        return;
    auto* r = NewRecord<AppRavoEndpointLeaveRequest_>(client);
    if (!r)
    {
        QEL_LOG_ERROR(LOG, "Error allocating AppRavoEndpointLeaveRequest");
        return;
    }
    HandOver(client, APP_RAVO_EVENT_LEAVE, r);
}

void StartRing(QelCsVuZovevi* ep, void* userData, QelCsRavoRequest* request,
               const QelString* source, QelUint duration, const QelDataBuffer*)
{
    AppRavoClient_* client = Of(userData);
    QEL_LOG_DEBUG(LOG, "Received an RAVO Start Ring event");
    if (!Current(client, ep, "StartRing"))
    {
        QelCsVuZoveviStartRingResponse(ep, request, false);
        return;
    }
    auto* r = NewRecord<AppRavoEndpointInviteRequest_>(client);
    // When the copy fails its string was not constructed, so the record is freed without a
    // destruct. Clearing r then sends both kinds of failure through the single refusal below.
    if (r && !CopyString(&r->from, source, client->allocator))
    {
        FreeRecord(client, r);
        r = nullptr;
    }
    if (!r)
    {
        QEL_LOG_ERROR(LOG, "Error allocating AppRavoEndpointInviteRequest");
        QelCsVuZoveviStartRingResponse(ep, request, false);
        return;
    }
    // Must be set before the handover, since the record is the application's afterwards.
    r->answerWait = duration;
    HandOver(client, APP_RAVO_EVENT_INVITE, r);
    QelCsVuZoveviStartRingResponse(ep, request, true);
}

void StopRing(QelCsVuZovevi* ep, void* userData)
{
    AppRavoClient_* client = Of(userData);
    QEL_LOG_DEBUG(LOG, "Received an RAVO Stop Ring event");
    if (!Current(client, ep, "StopRing"))
        return;
    auto* r = NewRecord<AppRavoEndpointCancelRequest_>(client);
    if (!r)
    {
        QEL_LOG_ERROR(LOG, "Error allocating AppRavoEndpointCancelRequest");
        return;
    }
    HandOver(client, APP_RAVO_EVENT_CANCEL, r);
}

void StartAlert(QelCsVuZovevi* ep, void* userData, QelCsRavoRequest* request,
                const QelString* target, const QelDataBuffer*)
{
    AppRavoClient_* client = Of(userData);
    QEL_LOG_DEBUG(LOG, "Received an RAVO Start Alert event");
    if (!Current(client, ep, "StartAlert"))
    {
        QelCsVuZoveviStartAlertResponse(ep, request, false);
        return;
    }
    auto* r = NewRecord<AppRavoEndpointCallingRequest_>(client);
    if (r && !CopyString(&r->toUser, target, client->allocator))
    {
        FreeRecord(client, r);
        r = nullptr;
    }
    if (!r)
    {
        QEL_LOG_ERROR(LOG, "Error allocating AppRavoEndpointCallingRequest");
        QelCsVuZoveviStartAlertResponse(ep, request, false);
        return;
    }
    HandOver(client, APP_RAVO_EVENT_CALLING, r);
    QelCsVuZoveviStartAlertResponse(ep, request, true);
}

// Translates the stop reason into the number the application reads with
// AppRavoEndpointGetRejectReason. These numbers do not follow AppRavoRingResponse_: busy is 4 here
// but 1 there, and 4 there means not answered. The switch works on the int value, so a reason
// outside the four known ones gives 0.
int32_t RejectReason(QelCsRavoParserStopAlertReasonType reason)
{
    switch (static_cast<int>(reason))
    {
    case 0:
        return 2; // NotAnswered
    case 1:
        return 3; // Rejected
    case 2:
        return 1; // System
    case 3:
        return 4; // Busy
    default:
        return 0;
    }
}

void StopAlert(QelCsVuZovevi* ep, void* userData, QelCsRavoParserStopAlertReasonType reason)
{
    AppRavoClient_* client = Of(userData);
    QEL_LOG_DEBUG(LOG, "Received an RAVO Stop Alert event");
    if (!Current(client, ep, "StopAlert"))
        return;
    auto* r = NewRecord<AppRavoEndpointRejectRequest_>(client);
    if (!r)
    {
        QEL_LOG_ERROR(LOG, "Error allocating AppRavoEndpointRejectRequest");
        return;
    }
    r->reason = RejectReason(reason);
    HandOver(client, APP_RAVO_EVENT_REJECT, r);
}

// The pointers are outputs that AppRavoClientFillEndpointStatus fills for the endpoint client. For
// an outdated endpoint client they are left exactly as they came in.
void EndpointStatus(QelCsVuZovevi* ep, void* userData, QelString* conferenceId, QelString* routerId,
                    uint8_t* ringing, QelCsRavoParserLastRingReasonType* lastRing,
                    uint8_t* alerting, QelCsRavoParserLastAlertReasonType* lastAlert)
{
    AppRavoClient_* client = Of(userData);
    QEL_LOG_DEBUG(LOG, "Received an RAVO Endpoint Status event");
    if (!Current(client, ep, "EndpointStatus"))
        return;
    AppRavoClientFillEndpointStatus(client, conferenceId, routerId, ringing, lastRing, alerting,
                                    lastAlert);
}

void AppMsg(QelCsVuZovevi* ep, void* userData, QelCsRavoRequest* request,
            const QelDataBuffer* message)
{
    AppRavoClient_* client = Of(userData);
    QEL_LOG_DEBUG(LOG, "Received an RAVO App Msg event");
    if (!client->appMessageCallback)
    {
        QEL_LOG_WARNING(LOG, "Received AppMsg. No callback to process message");
        QelCsVuZoveviAppMsgResponse(ep, request, false, nullptr);
        return;
    }
    // The application decides synchronously: its return value becomes the response to the request.
    // The bytes are those of the message buffer, not a copy, and a null message arrives as a null
    // pointer with length 0.
    bool taken =
        client->appMessageCallback(message ? QelDataBufferGetDataConst(message) : nullptr,
                                   message ? QelDataBufferGetLength(message) : 0, client->userData);
    if (taken)
        QEL_LOG_DEBUG(LOG, "AppMsg received by application");
    else
        QEL_LOG_WARNING(LOG, "AppMsg was not successfully received by application");
    QelCsVuZoveviAppMsgResponse(ep, request, taken, nullptr);
}

void EndpointChanged(QelCsVuZovevi*, void* userData, void*, uint8_t received)
{
    QEL_LOG_DEBUG(LOG, "Received an RAVO Endpoint changed event");
    AppRavoClientEndpointChanged(Of(userData), received != 0);
}

// Reports the outcome of an outgoing application message to the log only. Both flags must be set
// to count as success; received but not accepted is logged as a failed send.
void AppEvent(QelCsVuZovevi*, void*, void*, uint8_t received, uint8_t accepted)
{
    if (received && accepted)
        QEL_LOG_DEBUG(LOG, "Received an RAVO App Event event");
    else
        QEL_LOG_WARNING(LOG, "Send of application message failed");
}

// Turns a status into an event, a state change, both or neither. For the lost-contact statuses the
// state decides: NoComms while joining gives only CONNECT_FAILED, whereas NoComms after joining
// gives COMMS_LOST and puts the client back to REGISTERING.
void StatusChanged(QelCsVuZovevi* ep, void* userData, QelCsVuZoveviStatus status,
                   QelCsVuZoveviState state)
{
    AppRavoClient_* client = Of(userData);
    QEL_LOG_DEBUG(LOG,
                  "Received an RAVO Endpoint changed event - EP client Status = %d and state = %d",
                  static_cast<int>(status), static_cast<int>(state));
    if (!Current(client, ep, "StatusChanged"))
        return;
    bool joining = state == QELCSVUZOVEVI_State_Joining;
    // The reason goes out by the address of the lambda's own parameter, so it can be read only
    // until AppRavoClientReport returns.
    auto error = [&](int32_t reason)
    { AppRavoClientReport(client, APP_RAVO_EVENT_ERROR, &reason, sizeof reason); };
    auto event = [&](int code) { AppRavoClientReport(client, code, nullptr, 0); };
    switch (status)
    {
    case QELCSVUZOVEVI_Status_OK:
        AppRavoClientUpdateState(client, APP_RAVO_STATE_CONNECTED);
        break;
    case QELCSVUZOVEVI_Status_ContactLost:
    case QELCSVUZOVEVI_Status_ZmSysErr:
    case QELCSVUZOVEVI_Status_NoComms:
        if (joining)
            event(APP_RAVO_EVENT_CONNECT_FAILED);
        else
        {
            event(status == QELCSVUZOVEVI_Status_NoComms ? APP_RAVO_EVENT_COMMS_LOST
                                                         : APP_RAVO_EVENT_CONTACT_LOST);
            AppRavoClientUpdateState(client, APP_RAVO_STATE_REGISTERING);
        }
        break;
    // A long wait for authorisation is no failure: neither an event nor a state change follows,
    // and the attempt goes on.
    case QELCSVUZOVEVI_Status_LongAuthWait:
        break;
    case QELCSVUZOVEVI_Status_BadConnect:
    case QELCSVUZOVEVI_Status_BadSessionId:
    case QELCSVUZOVEVI_Status_RebootRequested:
    case QELCSVUZOVEVI_Status_RestartRequested:
    case QELCSVUZOVEVI_Status_ClearRequested:
    case QELCSVUZOVEVI_Status_InternalError:
        // Only the event is raised for these; the state is left as it is, unlike BadComms outside
        // joining, which raises the same event and also goes to IDLE.
        event(APP_RAVO_EVENT_RESET);
        break;
    case QELCSVUZOVEVI_Status_BadVersion:
        error(2);
        break;
    // A failed exit ends in IDLE just like an acknowledged one, so a stop does not depend on the
    // manager's answer to reach that state.
    case QELCSVUZOVEVI_Status_ExitAcked:
    case QELCSVUZOVEVI_Status_ExitFailed:
        AppRavoClientUpdateState(client, APP_RAVO_STATE_IDLE);
        break;
    case QELCSVUZOVEVI_Status_BadComms:
        if (joining)
            event(APP_RAVO_EVENT_CONNECT_FAILED);
        else
        {
            event(APP_RAVO_EVENT_RESET);
            AppRavoClientUpdateState(client, APP_RAVO_STATE_IDLE);
        }
        break;
    default:
        error(1);
        break;
    }
}

#undef LOG

} // namespace

// The entries are matched by position, so their order must be that of the fields of
// QelCsVuZoveviCallbacks. StartUpdates, LeaveConf and StopRing have the same signature, and
// swapping them would compile without complaint.
const QelCsVuZoveviCallbacks kAppRavoClientCallbacks = {
    StartUpdates, JoinConf,       LeaveConf, StartRing,       StopRing, StartAlert,
    StopAlert,    EndpointStatus, AppMsg,    EndpointChanged, AppEvent, StatusChanged,
};

// ---------------------------------------------------------------- records
const QelString* AppRavoEndpointGetInviteFrom(const AppRavoEndpointInviteRequest_* r)
{
    // Points into the record, so the string is gone once the record is closed; a caller that needs
    // it longer must copy it. The other string getters work the same way, and none of the getters
    // checks for a null record.
    return &r->from;
}
uint32_t AppRavoEndpointGetInviteAnswerWait(const AppRavoEndpointInviteRequest_* r)
{
    return r->answerWait;
}
const QelString* AppRavoEndpointGetCallingToUser(const AppRavoEndpointCallingRequest_* r)
{
    return &r->toUser;
}
int32_t AppRavoEndpointGetRejectReason(const AppRavoEndpointRejectRequest_* r)
{
    return r->reason;
}
const QelString* AppRavoEndpointGetJoinConferenceId(const AppRavoEndpointJoinRequest_* r)
{
    return &r->conferenceId;
}
const QelString* AppRavoEndpointGetJoinRouterAddress(const AppRavoEndpointJoinRequest_* r)
{
    return &r->routerAddress;
}
const QelString* AppRavoEndpointGetJoinRouterId(const AppRavoEndpointJoinRequest_* r)
{
    return &r->routerId;
}

namespace
{

// Releases a record with every string it holds.
template <typename T, size_t N>
bool Close(AppRavoEndpoint_* endpoint, T* record, QelString* (&strings)[N])
{
    // The strings go before the block, because their objects lie inside it.
    for (QelString* s : strings)
        QelStringDestruct(s);
    // The allocator is reached through the endpoint's owner, so a record must be closed with an
    // endpoint of the client that created it, while that endpoint still exists. The size comes
    // from T, so the record pointer has to keep its concrete type.
    QelAllocatorDeallocate(endpoint->owner->allocator, record, sizeof(T));
    return true;
}

// Chosen for records without strings. Using it for a record that has some would free the block
// without destructing them.
template <typename T> bool Close(AppRavoEndpoint_* endpoint, T* record)
{
    QelAllocatorDeallocate(endpoint->owner->allocator, record, sizeof(T));
    return true;
}

// Logs and returns false, so that each close can refuse a null endpoint or record in one
// expression and release nothing.
bool Null()
{
    QEL_LOG_ERROR(AppRavoClientLog(), "NULL parameter error!");
    return false;
}

} // namespace

bool AppRavoEndpointInviteClose(AppRavoEndpoint_* endpoint, AppRavoEndpointInviteRequest_* r)
{
    if (!endpoint || !r)
        return Null();
    QelString* strings[] = {&r->from};
    return Close(endpoint, r, strings);
}
bool AppRavoEndpointCancelClose(AppRavoEndpoint_* endpoint, AppRavoEndpointCancelRequest_* r)
{
    return endpoint && r ? Close(endpoint, r) : Null();
}
bool AppRavoEndpointCallingClose(AppRavoEndpoint_* endpoint, AppRavoEndpointCallingRequest_* r)
{
    if (!endpoint || !r)
        return Null();
    QelString* strings[] = {&r->toUser};
    return Close(endpoint, r, strings);
}
bool AppRavoEndpointRejectClose(AppRavoEndpoint_* endpoint, AppRavoEndpointRejectRequest_* r)
{
    return endpoint && r ? Close(endpoint, r) : Null();
}
bool AppRavoEndpointJoinClose(AppRavoEndpoint_* endpoint, AppRavoEndpointJoinRequest_* r)
{
    if (!endpoint || !r)
        return Null();
    // Has to name each string that JoinConf constructs; one left out would not be destructed
    // before its memory is returned.
    QelString* strings[] = {&r->conferenceId, &r->routerAddress, &r->routerId, &r->displayName};
    return Close(endpoint, r, strings);
}
bool AppRavoEndpointLeaveClose(AppRavoEndpoint_* endpoint, AppRavoEndpointLeaveRequest_* r)
{
    return endpoint && r ? Close(endpoint, r) : Null();
}
