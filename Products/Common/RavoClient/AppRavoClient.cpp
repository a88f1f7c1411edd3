// The application RAVO client: its thread and queue, the endpoint status it
// keeps and pushes to the manager, and the endpoint client's callbacks
// turned into application events.
#include <cstring>
#include <new>

#include "AppRavoClientInternal.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Transport/QelSocketTimerLoop.h"

namespace
{

// Runs a client of the conference manager on a thread of its own. Requests to start, stop or send
// are packed into events and pushed on a queue; the thread pops one event at a time, handles it
// and frees it. The endpoint's status is kept under a lock, and two flags, one for an update
// awaiting its answer and one for a change still to be sent, let updates go out one after the
// other. The answer to an update clears the first flag and queues further work or starts a retry
// timer. State changes reach the application through its event callback.
QelLogCategory g_log = QEL_LOG_CATEGORY_INVALID;

constexpr QelTime kMillisecond = 1000000LL;
// 5000 * 1,000,000 = 5,000,000,000, which does not fit in 32 bits, so this arithmetic has to stay
// in 64 bits.
constexpr QelTime kRetryDelay = 5000 * kMillisecond;

// ---------------------------------------------------------------- state info
bool StateInfoConstruct(AppRavoEndpointStateInfo_* info, const char* conferenceId,
                        const char* routerId, int32_t ringResponse, int32_t callingResponse,
                        QelAllocator* allocator)
{
    if (!QelStringConstructCStr(&info->conferenceId, conferenceId, allocator))
        return false;
    if (!QelStringConstructCStr(&info->routerId, routerId, allocator))
    {
        // Either both strings exist or neither does: after false the caller must not call
        // StateInfoDestruct and frees just the memory block.
        QelStringDestruct(&info->conferenceId);
        return false;
    }
    // The two flags are not parameters, so a status change reported by the application also ends
    // ringing and alerting in the stored status.
    info->ringing = 0;
    info->alerting = 0;
    info->ringResponse = ringResponse;
    info->callingResponse = callingResponse;
    return true;
}

bool StateInfoConstructCopy(AppRavoEndpointStateInfo_* info, const AppRavoEndpointStateInfo_* from)
{
    if (!QelStringConstructCopy(&info->conferenceId, &from->conferenceId))
        return false;
    if (!QelStringConstructCopy(&info->routerId, &from->routerId))
    {
        QelStringDestruct(&info->conferenceId);
        return false;
    }
    info->ringing = from->ringing;
    info->alerting = from->alerting;
    info->ringResponse = from->ringResponse;
    info->callingResponse = from->callingResponse;
    return true;
}

void StateInfoDestruct(AppRavoEndpointStateInfo_* info)
{
    QelStringDestruct(&info->conferenceId);
    QelStringDestruct(&info->routerId);
}

// Translates the application's answer into the reason number for the manager: BUSY gives 1,
// NOT_ANSWERED 2, REJECTED 3 and ACCEPTED 4. A value outside these four becomes 0 and is not
// treated as an error.
QelCsRavoParserLastRingReasonType LastRing(int32_t ringResponse)
{
    switch (ringResponse)
    {
    case APP_RAVO_RING_BUSY:
        return static_cast<QelCsRavoParserLastRingReasonType>(1);
    case APP_RAVO_RING_ACCEPTED:
        return static_cast<QelCsRavoParserLastRingReasonType>(4);
    case APP_RAVO_RING_REJECTED:
        return static_cast<QelCsRavoParserLastRingReasonType>(3);
    case APP_RAVO_RING_NOT_ANSWERED:
        return static_cast<QelCsRavoParserLastRingReasonType>(2);
    default:
        return static_cast<QelCsRavoParserLastRingReasonType>(0);
    }
}

QelCsRavoParserLastAlertReasonType LastAlert(int32_t callingResponse)
{
    return static_cast<QelCsRavoParserLastAlertReasonType>(
        callingResponse == APP_RAVO_CALLING_CANCELLED ? 1 : 0);
}

// ---------------------------------------------------------------- queue
void FreeEvent(AppRavoClient_* client, AppRavoQueueEvent_* event)
{
    if (event->data)
    {
        // Start records and state infos travel as a pointer the event owns.
        if (event->type == APP_RAVO_QUEUE_START)
            AppRavoStartRecordDestroy(*static_cast<AppRavoStartRecord_**>(event->data),
                                      client->allocator);
        else if (event->type == APP_RAVO_QUEUE_STATUS_CHANGE)
        {
            // The event's data is itself a pointer, so two blocks have to go: first the record it
            // points to, with its strings, then the block that held the pointer. Freeing data
            // alone would leak the record.
            auto* info = *static_cast<AppRavoEndpointStateInfo_**>(event->data);
            StateInfoDestruct(info);
            QelAllocatorDeallocate(client->allocator, info, sizeof(*info));
        }
        QelAllocatorDeallocate(client->allocator, event->data, event->size);
    }
    QelAllocatorDeallocate(client->allocator, event, sizeof(*event));
}

// Copies the given bytes into a new event, so the caller's buffer may go away at once. For a start
// or a status change the bytes are just a pointer: on true the record behind it belongs to the
// event, on false it still belongs to the caller. With data NULL the size is ignored and the event
// carries 0.
bool PushEventOnRavoQueue(AppRavoClient_* client, int type, const void* data, size_t size)
{
    auto* event = static_cast<AppRavoQueueEvent_*>(
        QelAllocatorAllocate(client->allocator, sizeof(AppRavoQueueEvent_)));
    if (!event)
    {
        QEL_LOG_ERROR(g_log, "QelAllocatorAllocate() could not allocate event");
        return false;
    }
    event->type = type;
    event->data = nullptr;
    event->size = 0;
    if (data)
    {
        event->data = QelAllocatorAllocate(client->allocator, size);
        if (!event->data)
        {
            QEL_LOG_ERROR(g_log, "QelAllocatorAllocate() could not allocate data!");
            QelAllocatorDeallocate(client->allocator, event, sizeof(*event));
            return false;
        }
        memcpy(event->data, data, size);
        event->size = size;
    }
    if (QelQueueTryPushRetrying(&client->queue, event, 3, 10 * kMillisecond, g_log))
        return true;
    // The caller still owns what the data points to.
    if (event->data)
        QelAllocatorDeallocate(client->allocator, event->data, event->size);
    QelAllocatorDeallocate(client->allocator, event, sizeof(*event));
    return false;
}

// Queues a status change carrying its own state info.
bool PushStatusChange(AppRavoEndpoint_* endpoint, const char* conferenceId, const char* routerId,
                      int32_t ringResponse, int32_t callingResponse)
{
    AppRavoClient_* client = endpoint->owner;
    auto* info = static_cast<AppRavoEndpointStateInfo_*>(
        QelAllocatorAllocate(client->allocator, sizeof(AppRavoEndpointStateInfo_)));
    if (!info)
        return false;
    if (!StateInfoConstruct(info, conferenceId, routerId, ringResponse, callingResponse,
                            client->allocator))
    {
        QelAllocatorDeallocate(client->allocator, info, sizeof(*info));
        return false;
    }
    if (PushEventOnRavoQueue(client, APP_RAVO_QUEUE_STATUS_CHANGE, &info, sizeof info))
        return true;
    QEL_LOG_ERROR(g_log, "PushEventOnRavoQueue() returned error");
    StateInfoDestruct(info);
    QelAllocatorDeallocate(client->allocator, info, sizeof(*info));
    return false;
}

// ---------------------------------------------------------------- procedures
void RavoClientStop(AppRavoClient_* client)
{
    QEL_LOG_DEBUG(g_log, "RAVO Client Stop event");
    QelCsVuZovevi* ep = client->endpointClient.load();
    if (!ep)
        return;
    int32_t state = client->state.load();
    if (state == APP_RAVO_STATE_CONNECTED || state == APP_RAVO_STATE_UPDATING)
    {
        // EXITING is set before the exit call, since the answer may move the state on from another
        // thread and a later store would overwrite that. Leaving a registered state also reports
        // UNREGISTERED to the application.
        AppRavoClientUpdateState(client, APP_RAVO_STATE_EXITING);
        QEL_LOG_DEBUG(g_log, "Calling QelCsVuZoveviExit()");
        QelCsVuZoveviExit(ep);
    }
    // Waits up to 10 * 25 = 250 ms for the state to become idle, which another thread must bring
    // about while this one sleeps. After that the connection is torn down anyway, so a silent
    // manager cannot hold up the stop.
    for (int i = 0; i < 10 && client->state.load() != APP_RAVO_STATE_IDLE; ++i)
        QelThreadSleep(25 * kMillisecond);
    QEL_LOG_DEBUG(g_log, "Calling QelCsVuZoveviStop()");
    QelCsVuZoveviStop(ep);
    QEL_LOG_DEBUG(g_log, "Calling QelCsVuZoveviDestruct()");
    // Cleared before the object is destructed, so that calls which load the pointer from now on
    // find NULL.
    client->endpointClient = nullptr;
    QelCsVuZoveviDestruct(ep);
    QelAllocatorDeallocate(client->allocator, ep, sizeof(QelCsVuZovevi));
    // An update sent through the old connection gets no answer any more. Left at 1, the flag would
    // postpone updates after the next start.
    client->endpoint.updateInFlight = 0;
    if (client->state.load() != APP_RAVO_STATE_IDLE)
    {
        QEL_LOG_WARNING(g_log, "Terminated RAVO connection without waiting for Exit ack");
        client->state = APP_RAVO_STATE_IDLE;
    }
    else
        QEL_LOG_INFO(g_log, "Connection to ZeltoManager terminated");
    client->connectionPath = 0;
}

void RavoUpdate(AppRavoClient_* client, AppRavoQueueEvent_* event)
{
    AppRavoEndpoint_* endpoint = &client->endpoint;
    bool statusChange = event->type == APP_RAVO_QUEUE_STATUS_CHANGE;
    // A status change brings its own state info, while a send update uses the stored one. given is
    // borrowed from the event, which the thread frees after this function returns.
    AppRavoEndpointStateInfo_* given =
        statusChange ? *static_cast<AppRavoEndpointStateInfo_**>(event->data) : nullptr;
    if (statusChange)
    {
        QEL_LOG_DEBUG(g_log, "RAVO Status change event");
        // The stored status is replaced first, even when nothing can be sent now, so that a later
        // send update or status query finds the newest one.
        QelMutexLock(&endpoint->lock);
        bool stored = QelStringAssign(&endpoint->info.conferenceId, &given->conferenceId) &&
                      QelStringAssign(&endpoint->info.routerId, &given->routerId);
        endpoint->info.ringing = given->ringing;
        endpoint->info.alerting = given->alerting;
        endpoint->info.ringResponse = given->ringResponse;
        endpoint->info.callingResponse = given->callingResponse;
        QelMutexUnlock(&endpoint->lock);
        if (!stored)
        {
            QEL_LOG_ERROR(g_log, "QelStringAssign() returned error");
            return;
        }
    }
    else
        QEL_LOG_DEBUG(g_log, "RAVO Send Update event");
    // Marks the change as unsent before the early returns. The log calls such events ignored, but
    // the flag remembers them: AppRavoClientStartUpdates or the next acknowledgement queues a send
    // update when it is set.
    endpoint->updatePending = 1;
    QelCsVuZovevi* ep = client->endpointClient.load();
    if (!ep || client->state.load() != APP_RAVO_STATE_UPDATING)
    {
        if (statusChange)
            QEL_LOG_DEBUG(g_log, "Currently not updating. Ignoring Status change event");
        else
            QEL_LOG_DEBUG(g_log, "Currently not updating. Ignoring Send Update event");
        return;
    }
    // One update is under way at a time. If three changes arrive while one is out, the stored
    // status holds the third, and a single further update sends it.
    if (endpoint->updateInFlight.load())
    {
        if (statusChange)
            QEL_LOG_DEBUG(g_log, "Received Status Change event while updating. Postponed");
        else
            QEL_LOG_DEBUG(g_log, "Received Send Update event while updating. Postponed");
        return;
    }
    // This send carries the newest status, so a retry still waiting is no longer needed.
    QelTimerStop(&endpoint->retryTimer);
    AppRavoEndpointStateInfo_ copy;
    const AppRavoEndpointStateInfo_* info = given;
    if (!statusChange)
    {
        QelMutexLock(&endpoint->lock);
        bool copied = StateInfoConstructCopy(&copy, &endpoint->info);
        QelMutexUnlock(&endpoint->lock);
        if (!copied)
        {
            QEL_LOG_ERROR(g_log, "RavoEndpointStateInfoConstructCopy returned error");
            return;
        }
        info = &copy;
    }
    // Both flags change before the send because the answer may come in before the call returns.
    // Set afterwards, updateInFlight could overwrite the 0 from AppRavoClientEndpointChanged and
    // hold back later updates, and an updatePending still at 1 would queue a needless one.
    endpoint->updateInFlight = 1;
    endpoint->updatePending = 0;
    if (!QelCsVuZoveviSendEndpointChanged(ep, endpoint, &info->conferenceId, &info->routerId,
                                          info->ringing, LastRing(info->ringResponse),
                                          info->alerting, LastAlert(info->callingResponse)))
    {
        endpoint->updateInFlight = 0;
        endpoint->updatePending = 1;
        QEL_LOG_ERROR(g_log, "QelCsVuZoveviSendEndpointChanged() returned error");
    }
    if (!statusChange)
        StateInfoDestruct(&copy);
}

void RavoSendAppMsg(AppRavoClient_* client, AppRavoQueueEvent_* event)
{
    QEL_LOG_DEBUG(g_log, "Received a Send App Msg event");
    QelCsVuZovevi* ep = client->endpointClient.load();
    int32_t state = client->state.load();
    // A message is not kept for later. AppRavoEndpointSendMessage has already returned by now, so
    // its true says that the message was queued, not that it was sent.
    if (!ep || (state != APP_RAVO_STATE_CONNECTED && state != APP_RAVO_STATE_UPDATING))
    {
        QEL_LOG_WARNING(g_log, "Trying to send App message while not registered. Message dropped");
        return;
    }
    QelDataBuffer buffer;
    if (!QelDataBufferConstruct(&buffer, event->size, client->allocator))
    {
        QEL_LOG_ERROR(g_log, "QelDataBufferConstruct failed");
        return;
    }
    if (event->size)
        memcpy(QelDataBufferGetData(&buffer), event->data, event->size);
    QelDataBufferSetLength(&buffer, event->size);
    if (!QelCsVuZoveviSendAppEvent(ep, &client->endpoint, &buffer))
        QEL_LOG_ERROR(g_log, "Failed to send application message");
    QelDataBufferDestruct(&buffer);
}

// Handles one event; true when the thread is to end.
bool HandleEvent(AppRavoClient_* client, AppRavoQueueEvent_* event)
{
    switch (event->type)
    {
    case APP_RAVO_QUEUE_START:
        // The record stays the event's and is freed after this call, so the handler must copy what
        // it wants to keep.
        AppRavoClientHandleStart(client, *static_cast<AppRavoStartRecord_**>(event->data));
        return false;
    case APP_RAVO_QUEUE_STOP:
        RavoClientStop(client);
        return false;
    case APP_RAVO_QUEUE_DESTROY:
        RavoClientStop(client);
        return true;
    case APP_RAVO_QUEUE_SEND_UPDATE:
    case APP_RAVO_QUEUE_STATUS_CHANGE:
        RavoUpdate(client, event);
        return false;
    case APP_RAVO_QUEUE_APP_MESSAGE:
        RavoSendAppMsg(client, event);
        return false;
    default:
        QEL_LOG_ERROR(g_log, "Unknnown event type in RAVO Queue");
        return false;
    }
}

void* RavoThread(QelThread*, void* userData)
{
    auto* client = static_cast<AppRavoClient_*>(userData);
    if (QelQueueIsStopped(&client->queue))
        return nullptr;
    for (;;)
    {
        void* item = nullptr;
        QelQueuePopStatus status = QelQueuePop(&client->queue, &item);
        if (status == QEL_QUEUE_POP_STATUS_STOPPED_AND_EMPTY)
            break;
        if (status == QEL_QUEUE_POP_STATUS_STOPPED)
        {
            // A stopped queue can still hand out an item. It is freed unhandled, so that a record
            // it owns does not leak.
            FreeEvent(client, static_cast<AppRavoQueueEvent_*>(item));
            break;
        }
        if (status != QEL_QUEUE_POP_STATUS_OK)
        {
            QEL_LOG_ERROR(g_log, "QelQueuePop() returned unknown status of %u!",
                          static_cast<unsigned>(status));
            break;
        }
        auto* event = static_cast<AppRavoQueueEvent_*>(item);
        bool end = HandleEvent(client, event);
        FreeEvent(client, event);
        if (end || QelQueueIsStopped(&client->queue))
            break;
    }
    return nullptr;
}

// Queues the update instead of sending it, so that the send stays on the client's thread. No data
// goes along: the status stored when the event is handled is sent, including changes made since
// the failed attempt.
void EndpointRetryTimerExpired(QelTimer*, void* data)
{
    auto* client = static_cast<AppRavoClient_*>(data);
    QEL_LOG_DEBUG(g_log, "Endpoint retry time expired");
    if (!PushEventOnRavoQueue(client, APP_RAVO_QUEUE_SEND_UPDATE, nullptr, 0))
        QEL_LOG_ERROR(g_log, "PushEventOnRavoQueue() returned error");
}

bool EndpointCreate(AppRavoClient_* client)
{
    AppRavoEndpoint_* e = &client->endpoint;
    if (!QelMutexConstruct(&e->lock))
    {
        QEL_LOG_ERROR(g_log, "QelMutexConstruct() returned error");
        return false;
    }
    e->owner = client;
    if (!StateInfoConstruct(&e->info, "", "", 0, 0, client->allocator))
    {
        QEL_LOG_ERROR(g_log, "QelStringConstructDefault() returned error");
        QelMutexDestruct(&e->lock);
        return false;
    }
    if (!QelTimerConstruct(&e->retryTimer, EndpointRetryTimerExpired, client, client->timerManager))
    {
        QEL_LOG_ERROR(g_log, "QelTimerConstruct() returned error");
        StateInfoDestruct(&e->info);
        QelMutexDestruct(&e->lock);
        return false;
    }
    e->updateInFlight = 0;
    e->updatePending = 0;
    return true;
}

void EndpointDestroy(AppRavoEndpoint_* e)
{
    QelTimerDestruct(&e->retryTimer);
    StateInfoDestruct(&e->info);
    QelMutexDestruct(&e->lock);
}

void ClientFree(AppRavoClient_* client)
{
    // Read before the destructor runs, since the client's fields are gone afterwards. Destruction
    // and deallocation are separate steps because the client was built with placement new in
    // memory from this allocator.
    QelAllocator* allocator = client->allocator;
    client->~AppRavoClient_();
    QelAllocatorDeallocate(allocator, client, sizeof(AppRavoClient_));
}

} // namespace

QelLogCategory AppRavoClientLog()
{
    return g_log;
}

bool AppRavoClientInitialize()
{
    // The endpoint client's init table brings up the runtime and the log.
    if (!QelCsVuZoveviInitialize())
        return false;
    g_log = QelLogRegisterCategory("AppRavoClient", "XML-based protocol with ZeltoManager");
    if (g_log != QEL_LOG_CATEGORY_INVALID)
        return true;
    QelCsVuZoveviUninitialize();
    return false;
}

void AppRavoClientUninitialize()
{
    QelCsVuZoveviUninitialize();
}

void AppRavoClientUpdateState(AppRavoClient_* client, int32_t state)
{
    // The exchange returns the old state in the same atomic step, so two threads cannot both act
    // on the same change. An event is reported on entering or leaving the registered pair:
    // REGISTERING to CONNECTED reports REGISTERED, while CONNECTED to UPDATING reports nothing.
    int32_t old = client->state.exchange(state);
    QEL_LOG_DEBUG(g_log, "Moving state from %d to %d", old, state);
    auto registered = [](int32_t s)
    { return s == APP_RAVO_STATE_CONNECTED || s == APP_RAVO_STATE_UPDATING; };
    if (registered(old) && !registered(state))
        AppRavoClientReport(client, APP_RAVO_EVENT_UNREGISTERED, nullptr, 0);
    else if (!registered(old) && registered(state))
        AppRavoClientReport(client, APP_RAVO_EVENT_REGISTERED, nullptr, 0);
}

void AppRavoClientReport(AppRavoClient_* client, int event, const void* data, size_t size)
{
    // Runs on the thread of whoever changes the state, which is the client's own thread when a
    // stop event is handled. The callback must not call AppRavoClientDestroy there, because that
    // joins the same thread and would wait for itself.
    client->eventCallback(event, data, size, client->userData);
}

AppRavoClient_* AppRavoClientCreate(const char* endpointId,
                                    AppRavoClientEventCallback eventCallback,
                                    AppRavoClientMessageCallback appMessageCallback, void* userData,
                                    QelSocketTimerLoop* socketTimerLoop, QelAllocator* allocator)
{
    void* block = QelAllocatorAllocate(allocator, sizeof(AppRavoClient_));
    if (!block)
    {
        QEL_LOG_ERROR(g_log, "QelAllocatorAllocate returned NULL");
        return nullptr;
    }
    QEL_LOG_INFO(g_log, "RAVO client construct with EP ID = %s", endpointId ? endpointId : "");
    auto* client = new (block) AppRavoClient_();
    client->allocator = allocator;
    if (!eventCallback || !socketTimerLoop || !endpointId)
    {
        QEL_LOG_ERROR(g_log, "NULL parameter error!");
        ClientFree(client);
        return nullptr;
    }
    client->timerManager = QelSocketTimerLoopGetTimerManager(socketTimerLoop);
    client->state = APP_RAVO_STATE_IDLE;
    client->connectionPath = 0;
    client->endpointClient = nullptr;
    client->eventCallback = eventCallback;
    client->appMessageCallback = appMessageCallback;
    client->userData = userData;
    client->startWallTime = 0;
    if (!QelStringConstructCStr(&client->endpointId, endpointId, allocator))
    {
        QEL_LOG_ERROR(g_log, "QelStringConstructCStr() returned error!");
        ClientFree(client);
        return nullptr;
    }
    int32_t priority = (QelThreadGetPriorityMin() + QelThreadGetPriorityMax()) / 2;
    // Constructed but not started: the thread's function uses the queue and the endpoint, so
    // QelThreadStart comes last. A failure on the way undoes the finished steps in reverse order.
    if (!QelThreadConstruct(&client->thread, "RAVO", priority, 0, RavoThread, client))
    {
        QEL_LOG_ERROR(g_log, "QelThreadConstruct() returned error!");
        QelStringDestruct(&client->endpointId);
        ClientFree(client);
        return nullptr;
    }
    if (!QelQueueConstruct(&client->queue, 10, allocator))
    {
        QEL_LOG_ERROR(g_log, "QelQueueConstruct() returned error");
        QelThreadDestruct(&client->thread);
        QelStringDestruct(&client->endpointId);
        ClientFree(client);
        return nullptr;
    }
    if (!EndpointCreate(client))
    {
        QEL_LOG_ERROR(g_log, "AppRavoEndpointCreate() returned error!");
        QelQueueDestruct(&client->queue);
        QelThreadDestruct(&client->thread);
        QelStringDestruct(&client->endpointId);
        ClientFree(client);
        return nullptr;
    }
    if (!QelThreadStart(&client->thread))
    {
        QEL_LOG_ERROR(g_log, "QelThreadStart() returned error!");
        EndpointDestroy(&client->endpoint);
        QelQueueDestruct(&client->queue);
        QelThreadDestruct(&client->thread);
        QelStringDestruct(&client->endpointId);
        ClientFree(client);
        return nullptr;
    }
    return client;
}

// The normal way is a destroy event, on which the thread stops the connection and ends, and then a
// join. The queue, the endpoint and the client are released after the thread has ended, because it
// uses all three. NULL is accepted and does nothing.
void AppRavoClientDestroy(AppRavoClient_* client)
{
    if (!client)
        return;
    if (!PushEventOnRavoQueue(client, APP_RAVO_QUEUE_DESTROY, nullptr, 0))
    {
        // The thread must not outlive the client: stop the queue, wait for
        // the event in hand, and finish the stop here.
        QEL_LOG_ERROR(g_log, "PushEventOnRavoQueue() returned error");
        QelQueueStop(&client->queue);
        QelThreadJoin(&client->thread);
        RavoClientStop(client);
        void* item = nullptr;
        // The pop answers STOPPED while the stopped queue still yields items, and these events may
        // own records that have to be freed. item is reset so that an old pointer cannot be freed
        // twice.
        while (QelQueueTryPop(&client->queue, &item) == QEL_QUEUE_POP_STATUS_STOPPED && item)
        {
            FreeEvent(client, static_cast<AppRavoQueueEvent_*>(item));
            item = nullptr;
        }
    }
    else
        QelThreadJoin(&client->thread);
    QelQueueStop(&client->queue);
    QelQueueDestruct(&client->queue);
    QelThreadDestruct(&client->thread);
    EndpointDestroy(&client->endpoint);
    QelStringDestruct(&client->endpointId);
    ClientFree(client);
}

bool AppRavoClientStart(AppRavoClient_* client, const AppRavoClientStartData_* startData)
{
    if (!client || !startData)
        return false;
    AppRavoStartRecord_* record = AppRavoStartRecordCreate(startData, client->allocator);
    if (!record)
        return false;
    // True means that the request is queued, not that a connection exists. From here on the record
    // belongs to the event and must not be touched, as the thread may already have freed it.
    if (PushEventOnRavoQueue(client, APP_RAVO_QUEUE_START, &record, sizeof record))
        return true;
    QEL_LOG_ERROR(g_log, "PushEventOnRavoQueue() returned error");
    AppRavoStartRecordDestroy(record, client->allocator);
    return false;
}

bool AppRavoClientStop(AppRavoClient_* client)
{
    if (!client)
        return false;
    if (PushEventOnRavoQueue(client, APP_RAVO_QUEUE_STOP, nullptr, 0))
        return true;
    QEL_LOG_ERROR(g_log, "PushEventOnRavoQueue() returned error");
    return false;
}

AppRavoEndpoint_* AppRavoClientGetEndpoint(AppRavoClient_* client)
{
    return client ? &client->endpoint : nullptr;
}

QelString* AppRavoClientGetParticipantId(AppRavoClient_* client, QelString* out)
{
    // NULL also means that there is no endpoint client, as before a start or after a stop; out is
    // then left alone.
    QelCsVuZovevi* ep = client ? client->endpointClient.load() : nullptr;
    return ep ? QelCsVuZoveviGetParticipantId(ep, out) : nullptr;
}

bool AppRavoClientIsRegistered(AppRavoClient_* client)
{
    int32_t s = client->state.load();
    return s == APP_RAVO_STATE_CONNECTED || s == APP_RAVO_STATE_UPDATING;
}

bool AppRavoClientIsRegistering(AppRavoClient_* client)
{
    return client->state.load() == APP_RAVO_STATE_REGISTERING;
}

bool AppRavoClientIsIdle(AppRavoClient_* client)
{
    return client->state.load() == APP_RAVO_STATE_IDLE;
}

int32_t AppRavoClientGetConnectionPath(AppRavoClient_* client)
{
    return client->connectionPath.load();
}

// ---------------------------------------------------------------- reports
bool AppRavoEndpointReportAnswer(AppRavoEndpoint_* endpoint, int ringResponse)
{
    return PushStatusChange(endpoint, "", "", ringResponse, 0);
}

bool AppRavoEndpointReportCancelCall(AppRavoEndpoint_* endpoint)
{
    return PushStatusChange(endpoint, "", "", 0, APP_RAVO_CALLING_CANCELLED);
}

bool AppRavoEndpointReportLeave(AppRavoEndpoint_* endpoint)
{
    return PushStatusChange(endpoint, "", "", 0, 0);
}

bool AppRavoEndpointReportJoin(AppRavoEndpoint_* endpoint, const char* conferenceId,
                               const char* routerId)
{
    // Writes the stored status directly, without an event, so nothing is sent from here. The ids
    // go out with a later send update or when AppRavoClientFillEndpointStatus hands them over.
    // NULL ids become empty, and earlier answers are cleared.
    QelMutexLocker lock(&endpoint->lock);
    QelStringAssignCStr(&endpoint->info.conferenceId, conferenceId ? conferenceId : "");
    QelStringAssignCStr(&endpoint->info.routerId, routerId ? routerId : "");
    endpoint->info.ringing = 0;
    endpoint->info.alerting = 0;
    endpoint->info.ringResponse = 0;
    endpoint->info.callingResponse = 0;
    return true;
}

bool AppRavoEndpointSendMessage(AppRavoEndpoint_* endpoint, const uint8_t* bytes, size_t length)
{
    // A zero length is passed on as NULL, whatever bytes holds, so no empty block is allocated.
    // Otherwise the bytes are copied and the caller may reuse its buffer.
    if (PushEventOnRavoQueue(endpoint->owner, APP_RAVO_QUEUE_APP_MESSAGE, length ? bytes : nullptr,
                             length))
        return true;
    QEL_LOG_ERROR(g_log, "PushEventOnRavoQueue() returned error");
    return false;
}

// The endpoint client's callbacks and their internals live beside the
// records they hand over.
void AppRavoClientStatusChanged(AppRavoClient_* client, QelCsVuZoveviStatus status,
                                QelCsVuZoveviState state);
void AppRavoClientFillEndpointStatus(AppRavoClient_* client, QelString* conferenceId,
                                     QelString* routerId, uint8_t* ringing,
                                     QelCsRavoParserLastRingReasonType* lastRing, uint8_t* alerting,
                                     QelCsRavoParserLastAlertReasonType* lastAlert)
{
    // Works from a copy, so the lock is not held while the caller's strings are assigned. If the
    // copy fails, the outputs keep what the caller put in them.
    AppRavoEndpoint_* e = &client->endpoint;
    AppRavoEndpointStateInfo_ copy;
    QelMutexLock(&e->lock);
    bool copied = StateInfoConstructCopy(&copy, &e->info);
    QelMutexUnlock(&e->lock);
    if (!copied)
    {
        QEL_LOG_ERROR(g_log, "RavoEndpointStateInfoConstructCopy returned error");
        return;
    }
    QelStringAssign(conferenceId, &copy.conferenceId);
    QelStringAssign(routerId, &copy.routerId);
    *ringing = copy.ringing;
    *lastRing = LastRing(copy.ringResponse);
    *alerting = copy.alerting;
    *lastAlert = LastAlert(copy.callingResponse);
    StateInfoDestruct(&copy);
}

void AppRavoClientEndpointChanged(AppRavoClient_* client, bool acknowledged)
{
    AppRavoEndpoint_* e = &client->endpoint;
    // Cleared before anything is queued: the thread may take the send update at once, and with the
    // flag still 1 it would postpone it.
    e->updateInFlight = 0;
    // After an acknowledgement a further update is queued if a change was postponed. After a
    // refusal the timer waits 5 seconds and then has the stored status sent, whether or not
    // anything changed.
    if (acknowledged)
    {
        if (e->updatePending.load() &&
            !PushEventOnRavoQueue(client, APP_RAVO_QUEUE_SEND_UPDATE, nullptr, 0))
            QEL_LOG_ERROR(g_log, "PushEventOnRavoQueue() returned error");
    }
    else if (!QelTimerStart(&e->retryTimer, kRetryDelay))
        QEL_LOG_ERROR(g_log, "QelTimerStart() returned error");
}

void AppRavoClientStartUpdates(AppRavoClient_* client)
{
    // The state goes first, as RavoUpdate sends just while it is UPDATING; a send update handled
    // before that would be left pending.
    AppRavoClientUpdateState(client, APP_RAVO_STATE_UPDATING);
    QelTime up = (QelTimeGetCurrentWallTime() - client->startWallTime.load()) / kMillisecond;
    QEL_LOG_DEBUG(g_log, "Up time of AppRavoClient is %d ms", static_cast<int>(up < 0 ? 0 : up));
    if (client->endpoint.updatePending.load() &&
        !PushEventOnRavoQueue(client, APP_RAVO_QUEUE_SEND_UPDATE, nullptr, 0))
        QEL_LOG_ERROR(g_log, "PushEventOnRavoQueue() returned error");
}
