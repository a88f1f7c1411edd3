// The event queue and its sources, and the event thread that handles what
// they post, one event at a time.
#include "AppCalls.h"
#include "AppConfiguration.h"
#include "AppInEvent.h"
#include "AppJoin.h"
#include "AppDeviceReports.h"
#include "AppLogicInternal.h"
#include "AppLogicMedia.h"
#include "AppMediaCallbacks.h"
#include "AppMediaControl.h"
#include "AppPortalCache.h"
#include "AppSignIn.h"
#include "Products/Common/RavoClient/AppRavoClient.h"
#include "Products/Common/ZcapClient/AppZcapClient.h"
#include "SDK/Qel/AppFramework/QelAppCapturer.h"
#include "SDK/Qel/AppFramework/QelAppRenderer.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "ZeltoClientOutEvents.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace
{

// While a sound is playing, OnEvent answers a post with this code on the spot instead of queuing
// it.
constexpr uint32_t kPlaySoundInEvent = 1000;
// Ten million nanoseconds. OnEvent sleeps this long after each failed push, so a post to a queue
// that stays full holds up its caller for about 30 ms before it returns false.
constexpr QelTime kRetryGap = 10 * 1000 * 1000; // 10 ms

// The code tables of the sources, as the diagnostics print them.
constexpr const char* kSourceNames[] = {
    "EVENT_SOURCE_INTERNAL", "EVENT_SOURCE_CALLBACK", "EVENT_SOURCE_RAVO",
    "EVENT_SOURCE_ZCAP",     "EVENT_SOURCE_HELPER",   "EVENT_SOURCE_GUI",
};
// The event code is the index, so the order of the names has to match the values of the codes. A
// name put in at the wrong place shifts the log text of the codes after it.
constexpr const char* kInternalNames[] = {
    "APP_INTERNALEVENT_JOINTHREADEND_GOOD",
    "APP_INTERNALEVENT_JOINTHREADEND_BAD",
    "APP_INTERNALEVENT_JOINTHREADEND_RETRY",
    "APP_INTERNALEVENT_JOINTHREADEND_TIMEOUT",
    "APP_INTERNALEVENT_LEAVETHREADEND",
    "APP_INTERNALEVENT_CLEANUPTHREADEND",
    "APP_INTERNALEVENT_ANSWERTHREADEND_TIMEOUT",
    "APP_INTERNALEVENT_RETRY_SIGNIN",
    "APP_INTERNALEVENT_CALLINGTHREADEND",
    "APP_INTERNALEVENT_SOUNDTHREADEND",
    "APP_INTERNALEVENT_ZCSOAPTHREADEND",
    "APP_INTERNALEVENT_STARTFWTHREADEND",
    "APP_INTERNALEVENT_PORTALDATACACHE_THREADEND",
    "APP_INTERNALEVENT_SELF_ACCOUNT_DATA",
    "APP_INTERNALEVENT_USER_SIGNED_IN",
    "APP_INTERNALEVENT_USER_SIGNED_OUT",
    "APP_INTERNALEVENT_DEVSELCHGRPTTHREADEND",
    "APP_UPDATE_PORTAL_HISTORY",
    "APP_INTERNALEVENT_DELAYED_START_CAMERA",
    "APP_INTERNALEVENT_DELAYED_STOP_CAMERA",
    "APP_INTERNALEVENT_PORTAL_COMMUNICATION_STATUS",
    "APP_INTERNALEVENT_USER_CREDENTIAL_RPT_THREADEND",
    "APP_INTERNALEVENT_LINK_END_POINT_STATUS",
    "APP_INTERNALEVENT_RECONFIGURE_AND_RESTART_CAMERA",
    "APP_INTERNALEVENT_BIND_USER_MONITOR_THREADEND",
    "APP_INTERNALEVENT_CPU_USAGE_IMPACT",
    "APP_INTERNALEVENT_LECTURE_MODE_CHANGE_VIEW",
    "APP_INTERNALEVENT_LECTURE_MODE_MUTE_STATUS",
    "APP_INTERNALEVENT_VIDEO_ENCODER_CREATED",
    "APP_INTERNALEVENT_WAITCALLING_THREADEND_TIMEOUT",
    "APP_INTERNALEVENT_DIRECT_CALL_FAILED",
    "APP_INTERNALEVENT_SETBACKGROUNDTHREADEND",
    "APP_INTERNALEVENT_BACKGROUND_TRANSCIENT_CALL",
    "APP_INTERNALEVENT_SCREEN_ADDED",
    "APP_INTERNALEVENT_SCREEN_REMOVED",
    "APP_INTERNALEVENT_SCREEN_CHANGED",
    "APP_INTERNALEVENT_RESTART_STATIC_WATCH_SOURCE",
    "APP_INTERNALEVENT_LEAVE_AND_RETRY",
};
constexpr const char* kCallbackNames[] = {
    "APP_CALLBACKEVENT_REMOTEDISCONNECT",
    "APP_CALLBACKEVENT_AUDIO_CAPTURER_MANAGER",
    "APP_CALLBACKEVENT_AUDIO_PLAYBACK_MANAGER",
    "APP_CALLBACKEVENT_VIDEO_CAPTURER_MANAGER",
    "APP_CALLBACKEVENT_OS_DEFAULT_DEVICE_SELECTION_CHANGED",
    "APP_CALLBACKEVENT_VIDEO_DEVICE_STATE_CHANGE",
    "APP_CALLBACKEVENT_NWTWORK_INTERFACE_MANAGER",
};
constexpr const char* kHelperNames[] = {
    "APP_HELPEREVENT_SIGNIN", "APP_HELPEREVENT_CLIENT_LINK", "APP_HELPEREVENT_QUIT",
    "APP_HELPEREVENT_PING",   "APP_HELPEREVENT_ECHO",
};

// N is deduced from the table that is passed in, so the bound follows by itself when a name is
// added to a table.
template <size_t N>
const char* NameAt(const char* const (&table)[N], uint32_t code, const char* unknown)
{
    // Codes are unsigned, so one comparison covers the whole range. With the five helper names,
    // code 4 gives APP_HELPEREVENT_ECHO and code 5 gives the fallback text.
    return code < N ? table[code] : unknown;
}

// Most entry points below ask this before they post and again after a failed post. The second
// question tells a post lost to a shutdown, which stays silent, from a real queue failure, which
// is reported.
bool Started()
{
    return AppLogicRunningStatus_() == 3;
}

// Logs under the name of the poster and tells the user as well. Callers use it only while the
// library still counts as started.
void ReportQueueError(AppLogic* logic, const char* poster)
{
    APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, poster, "OnEvent() returned error!");
    AppLogicSendUserMessage(logic, ZELTO_CLIENT_USER_MESSAGE_QUEUE_INTERNAL_ERROR, nullptr);
}

// The manager request record carried by RAVO events 10 to 15.
void* RavoRequestOf(const AppLogicQueuedEvent* event)
{
    // An event that fails one of these tests gives null, which AppLogicCloseRavoRequest takes as
    // nothing to close. The size test keeps the copy below from reading past a short payload.
    if (event->source != EVENT_SOURCE_RAVO || event->code < APP_RAVO_EVENT_INVITE ||
        event->code > APP_RAVO_EVENT_LEAVE || event->payload == nullptr ||
        event->payloadSize < sizeof(void*))
        return nullptr;
    void* request = nullptr;
    // The payload holds the address of the request, not the request itself. Copying the bytes
    // avoids any assumption about the alignment or type of the buffer.
    std::memcpy(&request, event->payload, sizeof(request));
    return request;
}

// What an in-event hands over to the library (the request id of the
// extended window list) is released with an event that is never handled.
void ReleaseHandedOver(uint32_t code, const void* payload, uint32_t size)
{
    // GET_WINDOWS_EXT is the one in-event whose payload refers to memory that has to be released
    // here. Other codes, and payloads too short for the record, are left alone.
    if (code != ZELTO_CLIENT_PRIVATE_IN_EVENT_GET_WINDOWS_EXT || payload == nullptr ||
        size < sizeof(ZeltoClientPrivateInEventGetWindowsExt_))
        return;
    ZeltoClientPrivateInEventGetWindowsExt_ record;
    std::memcpy(&record, payload, sizeof(record));
    // The payload is a flat copy of the poster's record, so this is the very pointer the poster
    // handed over. It has to come from the malloc family, and nobody may use it after this.
    std::free(record.requestId);
}

} // namespace

// The code has to be the one the request arrived with, because it alone decides which type the
// untyped pointer is cast to and which close function gets it. Serves both events that never
// entered the queue and queued events that are freed unhandled.
void AppLogicCloseRavoRequest(AppLogic* logic, uint32_t code, void* request)
{
    if (request == nullptr)
        return;
    // The endpoint is looked up at the time of closing and is null when there is no logic or no
    // client. The close function for the code is called in either case.
    AppRavoEndpoint_* endpoint =
        logic && logic->ravoClient ? AppRavoClientGetEndpoint(logic->ravoClient) : nullptr;
    switch (code)
    {
    case APP_RAVO_EVENT_INVITE:
        AppRavoEndpointInviteClose(endpoint, static_cast<AppRavoEndpointInviteRequest_*>(request));
        break;
    case APP_RAVO_EVENT_CALLING:
        AppRavoEndpointCallingClose(endpoint,
                                    static_cast<AppRavoEndpointCallingRequest_*>(request));
        break;
    case APP_RAVO_EVENT_REJECT:
        AppRavoEndpointRejectClose(endpoint, static_cast<AppRavoEndpointRejectRequest_*>(request));
        break;
    case APP_RAVO_EVENT_CANCEL:
        AppRavoEndpointCancelClose(endpoint, static_cast<AppRavoEndpointCancelRequest_*>(request));
        break;
    case APP_RAVO_EVENT_JOIN:
        AppRavoEndpointJoinClose(endpoint, static_cast<AppRavoEndpointJoinRequest_*>(request));
        break;
    case APP_RAVO_EVENT_LEAVE:
        AppRavoEndpointLeaveClose(endpoint, static_cast<AppRavoEndpointLeaveRequest_*>(request));
        break;
    // For a code outside the six call events the type of the request is unknown, so nothing is
    // closed.
    default:
        break;
    }
}

const char* AppLogicEventSourceName(uint32_t source)
{
    return NameAt(kSourceNames, source, "unknown");
}

const char* AppLogicInternalEventName(uint32_t code)
{
    return NameAt(kInternalNames, code, "<Unknown>");
}

const char* AppLogicCallbackEventName(uint32_t code)
{
    return NameAt(kCallbackNames, code, "<Unknown>");
}

const char* AppLogicHelperEventName(uint32_t code)
{
    return NameAt(kHelperNames, code, "<Unknown>");
}

// Frees the event record and its payload copy in both cases. The handled flag only decides about
// the things the payload points to: after a handler has run they are the handler's, and closing
// them here too would release them twice.
void AppLogicFreeQueuedEvent(AppLogic* logic, AppLogicQueuedEvent* event, bool handled)
{
    if (event == nullptr)
        return;
    if (!handled)
    {
        // What an unhandled event carries is released exactly once here.
        if (void* request = RavoRequestOf(event))
            AppLogicCloseRavoRequest(logic, event->code, request);
        if (event->source == EVENT_SOURCE_GUI)
            ReleaseHandedOver(event->code, event->payload, event->payloadSize);
        // AppLogicOnZcapEvent stores just the transaction pointer as payload, so the payload is
        // read back as one pointer, and a null one is skipped.
        if (event->source == EVENT_SOURCE_ZCAP && event->payload &&
            event->payloadSize >= sizeof(void*))
        {
            AppZcapTransaction_* transaction = nullptr;
            std::memcpy(&transaction, event->payload, sizeof(transaction));
            if (transaction)
                AppZcapClientTransactionClose(transaction);
        }
    }
    // The allocator wants the size back, so payloadSize must still be the size that OnEvent
    // allocated.
    if (event->payload)
        QelAllocatorDeallocate(logic->allocator, event->payload, event->payloadSize);
    // The record goes last, since the payload pointer and its size are read from it.
    QelAllocatorDeallocate(logic->allocator, event, sizeof(*event));
}

// Spins until each OnEvent call that has counted itself in has left again. Running should be
// cleared or the queue stopped beforehand; otherwise new posts can keep the count above zero and
// the wait has no bound.
void AppLogicWaitForPosts(AppLogic* logic)
{
    // A post inside sees the stopped queue at its next try and leaves.
    while (logic->postsInside.load() != 0)
        std::this_thread::yield();
}

// Empties the queue without handling anything. Each event is freed as unhandled, so the requests,
// transactions and request ids still waiting in it are closed on the way. It tries to pop and does
// not block for new events.
void AppLogicDrainQueue(AppLogic* logic)
{
    void* item = nullptr;
    for (;;)
    {
        QelQueuePopStatus status = QelQueueTryPop_(&logic->eventQueue, &item);
        {
            // Taking the lock and dropping it at once is enough. DumpQueueInfo reads the head
            // event under this lock, so once it has been acquired here no dump still looks at the
            // popped event, and a later dump peeks at the next one.
            std::lock_guard<std::mutex> headLock(logic->queueHeadLock);
        }
        // A stopped queue still hands out its remaining items, with the status STOPPED, so both of
        // these statuses come with an item. Any other status ends the drain.
        if (status != QEL_QUEUE_POP_STATUS_OK && status != QEL_QUEUE_POP_STATUS_STOPPED)
            return;
        AppLogicEventPoppedUnhandled_();
        AppLogicFreeQueuedEvent(logic, static_cast<AppLogicQueuedEvent*>(item), false);
    }
}

// Called by posting threads while the event thread goes on working, so the figures are a snapshot.
// It takes queueHeadLock itself and must not be called with that lock held, as a std::mutex cannot
// be locked twice by one thread.
void DumpQueueInfo(AppLogic* logic)
{
    const char* fn = "DumpQueueInfo";
    const unsigned size = static_cast<unsigned>(QelQueueSize(&logic->eventQueue));
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "queue had %u items in it, capacity of %u items", size,
                  static_cast<unsigned>(QelQueueCapacity(&logic->eventQueue)));
    // The event loop sets these two before it dispatches and does not clear them afterwards, so
    // while the event thread is idle they name the last event it took.
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Currently processing  %u, event of %u",
                  static_cast<unsigned>(logic->currentSource),
                  static_cast<unsigned>(logic->currentCode));
    void* head = nullptr;
    // Held from the peek to the last read of the event. Whoever pops an event passes through this
    // lock before freeing it, so the head cannot vanish while its source and code are printed.
    std::lock_guard<std::mutex> headLock(logic->queueHeadLock);
    // The size was read before the lock and may be out of date, so the result of the peek and the
    // pointer are tested as well.
    if (size != 0 && QelQueuePeek_(&logic->eventQueue, &head) && head)
    {
        const AppLogicQueuedEvent* event = static_cast<const AppLogicQueuedEvent*>(head);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "topmost queued event had source of %s, event of %u",
                      AppLogicEventSourceName(event->source), static_cast<unsigned>(event->code));
    }
}

// The common way into the queue for all sources and threads. The payload is copied, so the
// caller's buffer may go once this returns, but pointers inside it are copied as plain values.
// False means nothing was queued and the caller still has to release what those pointers refer to.
// A full queue makes the call block.
bool OnEvent(uint32_t source, uint32_t code, const void* payload, uint32_t size, AppLogic* logic)
{
    const char* fn = "OnEvent";
    // Tested first because the counter of posts is itself a field of the logic.
    if (logic == nullptr)
        return false;
    // Counted in before running is read: a stop that has cleared running
    // then waits for this post to leave before it frees the queue.
    struct Inside
    {
        std::atomic<int>& count;
        explicit Inside(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
        // Counts out on each way out of the function, the early returns included. A post that
        // stayed counted would keep AppLogicWaitForPosts spinning for good.
        ~Inside() { count.fetch_sub(1); }
    } inside(logic->postsInside);
    if (!logic->running)
        return false;
    // The flag stays set until the event thread has handled SOUNDTHREADEND and joined the sound
    // thread, so there is one sound at a time and later requests are dropped, not lined up.
    if (code == kPlaySoundInEvent && logic->soundPlaying)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn,
                      "Ignoring request to play tone as another tone is being played.");
        // The dropped request's image goes back to the page, which owns it
        // until it hears of it again.
        if (payload != nullptr && size >= sizeof(void*))
            AppLogicSendEvent(logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_SOUND_ENDED, payload,
                              sizeof(void*));
        // True although nothing was queued: the request has been answered, and false would make
        // AppLogicOnGuiEvent show the user a queue error.
        return true;
    }
    // The record and its payload are two allocations. Each failure path below has to free exactly
    // what exists by then.
    auto* event = static_cast<AppLogicQueuedEvent*>(
        QelAllocatorAllocate(logic->allocator, sizeof(AppLogicQueuedEvent)));
    if (event == nullptr)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelAllocatorAllocate() could not allocate event!");
        return false;
    }
    event->source = source;
    event->code = code;
    // Null and 0 stand for an event without data, and the handlers and AppLogicFreeQueuedEvent
    // test for that. They are set before the payload is allocated, so the record is complete even
    // when there is none.
    event->payload = nullptr;
    event->payloadSize = 0;
    if (payload != nullptr && size != 0)
    {
        event->payload = QelAllocatorAllocate(logic->allocator, size);
        if (event->payload == nullptr)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                          "QelAllocatorAllocate() could not allocate %u bytes!", size);
            QelAllocatorDeallocate(logic->allocator, event, sizeof(*event));
            return false;
        }
        // A shallow copy. For RAVO call events and ZCAP events the bytes are a single pointer, and
        // ownership of its target passes on only if the push below succeeds.
        std::memcpy(event->payload, payload, size);
        event->payloadSize = size;
    }
    // Counted on its way before anyone is told of it, so that the tests'
    // idle wait cannot pass between the observer and the push.
    AppLogicEventQueued_();
    // The observer gets the copy and is called before the push, because after a successful push
    // the event thread may already have handled and freed the event.
    AppLogicObserveEvent_(source, code, event->payload, event->payloadSize);
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        // From a successful push on, the event belongs to the event thread and must not be touched
        // here again. That is why the code below looks only at the queue.
        if (QelQueueTryPush_(&logic->eventQueue, event))
        {
            // Warns one item early: with a capacity of 100 the warning starts at a size of 99,
            // while the next post still fits.
            if (QelQueueSize(&logic->eventQueue) + 1 >= QelQueueCapacity(&logic->eventQueue))
            {
                APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "queue at or near capacity");
                DumpQueueInfo(logic);
            }
            return true;
        }
        // A stopped queue does not take items again by waiting, so the loop ends at once instead
        // of using up its tries. This also lets a stop that waits for posts go on sooner.
        if (QelQueueIsStopped(&logic->eventQueue))
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelQueueTryPush() failed, queue stopped!");
            break;
        }
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "QelQueueTryPush() failed, queue probably full, will wait and retry");
        QelThreadSleep(kRetryGap);
        // After the last try the dump shows what the event thread is busy with and what waits at
        // the head, which is where a jam can be traced.
        if (attempt == 3)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelQueueTryPush() failed too many times!");
            DumpQueueInfo(logic);
        }
    }
    // Takes back the count made before the push. Otherwise an idle wait would go on waiting for an
    // event that is not coming.
    AppLogicEventNotQueued_();
    // The poster keeps what its payload refers to; only the copies go.
    if (event->payload)
        QelAllocatorDeallocate(logic->allocator, event->payload, event->payloadSize);
    QelAllocatorDeallocate(logic->allocator, event, sizeof(*event));
    return false;
}

// On success the queued copy carries the request id of the extended window list. On any other
// outcome there is no queued event left to release it, so it is released here.
void AppLogicOnGuiEvent(int32_t event, const void* data, uint32_t size, AppLogic* logic)
{
    // The signed code becomes unsigned, so a negative one turns into a very large one: -1 becomes
    // 4294967295, which Dispatch finds in neither GUI range and logs as unknown.
    if (Started() && OnEvent(EVENT_SOURCE_GUI, static_cast<uint32_t>(event), data, size, logic))
        return;
    if (Started())
        ReportQueueError(logic, "AppLogicOnGuiEvent");
    // Reached when the library is not started as well as when the post failed.
    ReleaseHandedOver(static_cast<uint32_t>(event), data, size);
}

void AppLogicOnRavoEvent(int event, const void* data, size_t size, void* context)
{
    AppLogic* logic = static_cast<AppLogic*>(context);
    // For codes 10 to 15 the payload is a pointer to the request record. After a successful post
    // the queued event answers for it, so this path must return without closing it.
    if (Started() && OnEvent(EVENT_SOURCE_RAVO, static_cast<uint32_t>(event), data,
                             static_cast<uint32_t>(size), logic))
        return;
    if (Started())
        ReportQueueError(logic, "AppLogicOnRavoEvent");
    // The request record belongs to the logic from hand-over: a lost event
    // closes it here.
    if (event >= APP_RAVO_EVENT_INVITE && event <= APP_RAVO_EVENT_LEAVE && data &&
        size >= sizeof(void*))
    {
        void* request = nullptr;
        std::memcpy(&request, data, sizeof(request));
        AppLogicCloseRavoRequest(logic, static_cast<uint32_t>(event), request);
    }
}

// AppLogicFreeQueuedEvent closes nothing for this source, so a lost helper event needs no clean-up
// here either.
void AppLogicOnHelperEvent(int32_t event, const void* data, uint32_t size, void* context)
{
    AppLogic* logic = static_cast<AppLogic*>(context);
    if (!Started())
        return;
    if (!OnEvent(EVENT_SOURCE_HELPER, static_cast<uint32_t>(event), data, size, logic) && Started())
        ReportQueueError(logic, "AppLogicOnHelperEvent");
}

void AppLogicOnZcapEvent(AppZcapEventType_ event, AppZcapTransaction_* transaction, void* context)
{
    AppLogic* logic = static_cast<AppLogic*>(context);
    // The address of the local pointer is passed, so the payload is the pointer value itself.
    // Dispatch and AppLogicFreeQueuedEvent copy it back out the same way.
    if (Started() && OnEvent(EVENT_SOURCE_ZCAP, static_cast<uint32_t>(event), &transaction,
                             sizeof(transaction), logic))
        return;
    if (Started())
        ReportQueueError(logic, "AppLogicOnZcapEvent");
    // The transaction is the logic's from hand-over; nobody else frees it.
    if (transaction)
        AppZcapClientTransactionClose(transaction);
}

// Passes messages from the RAVO side straight to the ZCAP client on the calling thread, without
// the event queue. False when the library is not started or there is no ZCAP client.
bool AppLogicOnRavoMessage(const uint8_t* bytes, size_t length, void* context)
{
    AppLogic* logic = static_cast<AppLogic*>(context);
    if (!Started() || !logic->zcapClient)
        return false;
    return AppZcapClientReceivedMessage(logic->zcapClient, bytes, length);
}

// The opposite direction of AppLogicOnRavoMessage: what the ZCAP client wants to send goes out
// through the RAVO endpoint, also on the calling thread. The transaction is not needed for that.
bool AppLogicOnZcapSend(const uint8_t* bytes, size_t length, void* context, AppZcapTransaction_*)
{
    AppLogic* logic = static_cast<AppLogic*>(context);
    if (!Started() || !logic->ravoClient)
        return false;
    return AppRavoEndpointSendMessage(AppRavoClientGetEndpoint(logic->ravoClient), bytes, length);
}

// The list of interfaces is not passed on; the event only says that something has changed. The
// return value is true on each path, so a failed post shows up in the log alone.
bool OnNetworkInterfaceChangedCb(QelNetworkInterfaceManager*, const QelVector_QelNetworkInterface*,
                                 void* context)
{
    AppLogic* logic = static_cast<AppLogic*>(context);
    if (logic == nullptr)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "OnNetworkInterfaceChangedCb", "Invalid paramter");
        return true;
    }
    if (!OnEvent(EVENT_SOURCE_CALLBACK, APP_CALLBACKEVENT_NWTWORK_INTERFACE_MANAGER, nullptr, 0,
                 logic))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "OnNetworkInterfaceChangedCb",
                      "OnEvent() APP_CALLBACKEVENT_NWTWORK_INTERFACE_MANAGER returned error!");
    return true;
}

// The shared path of the helpers below, which worker threads use to hand work or their own end to
// the event thread. The poster is only a name for the log. False means that the event was not
// queued, and what its payload refers to stays with the caller.
bool AppLogicPostInternalEvent(AppLogic* logic, uint32_t code, const void* payload, uint32_t size,
                               const char* poster)
{
    if (!Started())
        return false;
    if (OnEvent(EVENT_SOURCE_INTERNAL, code, payload, size, logic))
        return true;
    // Asked again because the library may have begun to stop during the post. In that case a lost
    // event is expected and the user is not bothered.
    if (Started())
        ReportQueueError(logic, poster);
    return false;
}

// The queued copy of the record is what ZeltoClientSoapInterfaceThreadDestruct gets later. The
// caller's record may go after the return, but what its pointers refer to has to live until then.
bool AppLogicSendEventSoapDestructThread(AppLogic* logic, const void* record, uint32_t size)
{
    return AppLogicPostInternalEvent(logic, APP_INTERNALEVENT_ZCSOAPTHREADEND, record, size,
                                     "AppLogicSendEventSoapDestructThread");
}

bool AppLogicSendEventPortalDataCacheThreadDestruct(AppLogic* logic)
{
    return AppLogicPostInternalEvent(logic, APP_INTERNALEVENT_PORTALDATACACHE_THREADEND, nullptr, 0,
                                     "AppLogicSendEventPortalDataCacheThreadDestruct");
}

bool AppLogicSendEventSelfAccountDataZeltoClientThread(AppLogic* logic, const void* accountData)
{
    // The size is fixed, so accountData has to point to at least 1164 readable bytes.
    return AppLogicPostInternalEvent(logic, APP_INTERNALEVENT_SELF_ACCOUNT_DATA, accountData, 1164,
                                     "AppLogicSendEventSelfAccountDataZeltoClientThread");
}

// The event thread passes this record to LogicSignIn together with 3, whereas a retry passes no
// record and 1.
bool AppLogicSendEventSignedInZeltoClientThread(AppLogic* logic, const void* signIn, uint32_t size)
{
    return AppLogicPostInternalEvent(logic, APP_INTERNALEVENT_USER_SIGNED_IN, signIn, size,
                                     "AppLogicSendEventSignedInZeltoClientThread");
}

bool AppLogicSendEventSignedOutZeltoClientThread(AppLogic* logic, int32_t reason)
{
    // The address of a parameter is good enough here, because OnEvent has copied the value before
    // it returns.
    return AppLogicPostInternalEvent(logic, APP_INTERNALEVENT_USER_SIGNED_OUT, &reason,
                                     sizeof(reason), "AppLogicSendEventSignedOutZeltoClientThread");
}

bool AppLogicSendEventDeviceSelectionChangeReportThreadDestruct(AppLogic* logic,
                                                                const void* context, uint32_t size)
{
    return AppLogicPostInternalEvent(logic, APP_INTERNALEVENT_DEVSELCHGRPTTHREADEND, context, size,
                                     "AppLogicSendEventDeviceSelectionChangeReportThreadDestruct");
}

bool AppLogicSendEventUpdatePortalHistory(AppLogic* logic, const void* record, uint32_t size)
{
    return AppLogicPostInternalEvent(logic, APP_UPDATE_PORTAL_HISTORY, record, size,
                                     "AppLogicSendEventUpdatePortalHistory");
}

bool AppLogicSendEventPortalCommunicationStatus(AppLogic* logic, bool reachable)
{
    // Sent as one byte that is exactly 0 or 1, so that the payload does not depend on how the
    // platform lays out a bool.
    uint8_t byte = reachable ? 1 : 0;
    return AppLogicPostInternalEvent(logic, APP_INTERNALEVENT_PORTAL_COMMUNICATION_STATUS, &byte, 1,
                                     "AppLogicSendEventPortalCommunicationStatus");
}

bool AppLogicSendEventLinkEndPointStatus(AppLogic* logic, const void* record, uint32_t size)
{
    return AppLogicPostInternalEvent(logic, APP_INTERNALEVENT_LINK_END_POINT_STATUS, record, size,
                                     "AppLogicSendEventLinkEndPointStatus");
}

// Does not go through AppLogicPostInternalEvent because a failed post is only logged here, without
// a message to the user.
bool AppLogicSendEventDirectCallFailedReport(AppLogic* logic)
{
    if (!Started())
        return false;
    if (OnEvent(EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_DIRECT_CALL_FAILED, nullptr, 0, logic))
        return true;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "AppLogicSendEventDirectCallFailedReport",
                  "OnEvent() returned error!");
    return false;
}

// ------------------------------------------------------------ event thread

namespace
{

// The counterpart of LogicRaiseCpuUsageActionAlarm, with the same four alarm numbers. An alarm
// that is added there needs an entry here too, or action 9 leaves it raised.
void LogicClearAllCpuUsageActionAlarm(AppLogic* logic)
{
    struct
    {
        int32_t alarm;
        const char* text;
    } const alarms[] = {
        {7, "Clearing RX FPS reduction due to CPU usage alarm"},
        {8, "Clearing RX resolution reduction due to CPU usage alarm"},
        {9, "Clearing RX sources reduction due to CPU usage alarm"},
        {4, "Clearing TX FPS reduction due to CPU usage alarm"},
    };
    for (const auto& a : alarms)
    {
        if (!logic->cpuAlarmRaised[a.alarm])
            continue;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "LogicClearAllCpuUsageActionAlarm", "%s", a.text);
        ClearAlarm(logic, a.alarm);
    }
}

// Takes the ten values built by CpuUsageImpact. While an alarm is marked as raised it is not
// raised again, so its first level stays until it is cleared: alarm 7 raised at level 1 does not
// move to 2 when a later report sets report[3].
void LogicRaiseCpuUsageActionAlarm(AppLogic* logic, const int32_t report[10])
{
    const char* fn = "LogicRaiseCpuUsageActionAlarm";
    // Any of the three values raises the alarm, but only report[3] makes it level 2. Alarm 8 below
    // works the same way, with report[5] as the value for level 2.
    if ((report[1] || report[2] || report[3]) && !logic->cpuAlarmRaised[7])
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Raising RX FPS reduction due to CPU usage alarm");
        RaiseAlarm(logic, 7, report[3] ? 2 : 1);
    }
    if ((report[5] || report[4]) && !logic->cpuAlarmRaised[8])
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Raising RX resolution reduction due to CPU usage alarm");
        RaiseAlarm(logic, 8, report[5] ? 2 : 1);
    }
    if (report[6] && !logic->cpuAlarmRaised[9])
    {
        const uint32_t tiles = logic->tileLimits[2];
        // The share of dropped sources in percent of tileLimits[2]. With 25 tiles, 13 gives 52 and
        // level 2, while 12 gives 48 and level 1; exactly 50 is still level 1. The product is
        // taken in 64 bits so it cannot overflow, and a limit of 0 counts as a share of 0.
        const int64_t share = tiles ? static_cast<int64_t>(report[6]) * 100 / tiles : 0;
        RaiseAlarm(logic, 9, share > 50 ? 2 : 1);
    }
    if (report[7] && !logic->cpuAlarmRaised[4])
        RaiseAlarm(logic, 4, 1);
}

// The 15-value impact record of the renderer to the ten values of 2720.
void CpuUsageImpact(AppLogic* logic, const void* payload)
{
    if (payload == nullptr)
        return;
    int32_t impact[15];
    // Copies 60 bytes. The size of the payload is not passed down to this point, so a poster of
    // this event has to send all 15 values.
    std::memcpy(impact, payload, sizeof(impact));
    const int32_t action = impact[14];
    // Action 9 ends here: the raised alarms are cleared and no usage report is sent.
    if (action == 9)
    {
        LogicClearAllCpuUsageActionAlarm(logic);
        return;
    }
    if (action == 7)
    {
        if (logic->media)
            QelAppRendererRefreshDecodeStreams(&logic->media->renderer);
    }
    else if (action >= 1 && action <= 6)
    {
        // Actions 1 to 6 go to the capturer unchanged as its recommendation. A failure, or missing
        // media, is only logged, and the report below is sent all the same.
        if (!logic->media || !QelAppCapturerSetCpuChangeEncodeRecommendation(
                                 &logic->media->capturer, static_cast<uint32_t>(action)))
            APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, "OnInternalEvent",
                          "Failed to apply CPU usage action %d", action);
    }
    int32_t report[10];
    // The first value is reduced to 1 or 2: an impact of 2 stays 2 and anything else becomes 1.
    report[0] = impact[0] == 2 ? 2 : 1;
    // The indexes shift by three: impact[4] to impact[8] become report[1] to report[5]. The values
    // impact[1] to impact[3] are not passed on.
    for (int i = 1; i <= 5; ++i)
        report[i] = impact[i + 3];
    // Two counts are added into one: 3 in impact[9] and 2 in impact[11] give 5. The value between
    // them, impact[10], goes into report[7] on its own.
    report[6] = impact[9] + impact[11];
    report[7] = impact[10];
    report[8] = impact[12];
    report[9] = impact[13];
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_CPU_USAGE, report, sizeof(report));
    // Works on the finished report, not on the raw impact, so its indexes are those of the ten
    // values.
    LogicRaiseCpuUsageActionAlarm(logic, report);
}

// Runs on the event thread once the delay is over. The conditions are tested at this point because
// the camera, the mute state or the call may have changed since the start was asked for.
void LogicProcessDelayedStartCamera(AppLogic* logic)
{
    const char* fn = "LogicProcessDelayedStartCamera";
    const int32_t state = logic->state;
    if (logic->media && logic->cameraSelected &&
        QelAppCapturerGetCamera_(&logic->media->capturer) && !logic->cameraHiddenOnJoin &&
        !logic->serverMutedVideo && (state == APP_STATE_JOINING || state == APP_STATE_JOINED))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Delayed Starting of camera initiated");
        const bool ok = QelAppCapturerStartVideo(&logic->media->capturer);
        // Action and time are recorded even when the start fails, so they stand for the last
        // attempt and not for a running camera.
        logic->lastCameraAction = 1;
        logic->lastCameraActionTime = QelTimeGetCurrentMonotonicTime();
        if (!ok)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelAppCapturerStartVideo() returned error!");
            AppLogicSendUserMessage(logic, 34, nullptr);
        }
        else
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Delayed Starting of camera completed");
        }
    }
    else
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "Delayed Starting of camera failed due to invalid paramaters");
    }
    // Reached on both branches, so the worker is cleaned up even when the camera is not started.
    AppLogicStopWorker(logic, &logic->delayedCameraThread);
}

void LogicProcessDelayedStopCamera(AppLogic* logic)
{
    const char* fn = "LogicProcessDelayedStopCamera";
    // Fewer conditions than for the start: a stop is carried out whatever the call state and
    // whether or not the video is hidden or muted.
    if (logic->media && logic->cameraSelected && QelAppCapturerGetCamera_(&logic->media->capturer))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Delayed Stopping of camera initiated");
        QelAppCapturerStopVideo(&logic->media->capturer);
        // A stop is recorded as 2, a start as 1.
        logic->lastCameraAction = 2;
        logic->lastCameraActionTime = QelTimeGetCurrentMonotonicTime();
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Delayed Stopping of camera completed");
    }
    else
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "Delayed stopping of camera failed due to invalid paramaters");
    }
    // The delayed start and the delayed stop share this one thread slot, and whichever event is
    // handled cleans it up.
    AppLogicStopWorker(logic, &logic->delayedCameraThread);
}

void LogicBindUserTimeout(AppLogic* logic, const void* payload)
{
    const char* fn = "LogicBindUserTimeout";
    // An event without a number is taken to be the end of the current monitor.
    if (payload)
    {
        // A monitor joined before a newer one started may still have its
        // end queued: the newer one is neither joined nor timed out here.
        int32_t number = 0;
        std::memcpy(&number, payload, sizeof(number));
        // Say monitor 3 has been replaced by 4 while the end of 3 was still queued: 3 differs from
        // 4, so the function returns before it touches the thread or the flag of monitor 4.
        if (number != logic->bindMonitorNumber)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Ignoring the end of bind user monitor %d",
                          number);
            return;
        }
    }
    // The monitor has posted its end and returns: join it.
    AppLogicStopWorker(logic, &logic->bindMonitorThread);
    // Comes after the join, so the thread is cleaned up during a shutdown too, but no sign-in or
    // sign-off is begun any more.
    if (!Started())
        return;
    // The end of the monitor counts as a timeout only while the user is signed in, the
    // subscription stands and bindMonitorRunning is still set. Otherwise the flag is cleared and
    // nothing else happens.
    if (logic->portalSignInState == 1 && logic->managerSubscriptionStatus == 1 &&
        logic->bindMonitorRunning)
    {
        if (logic->guestLogin)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                          "Failed to receive bindUser or unbindUser from server. Will try to "
                          "revert back GuestUser to normal user");
            // Cleared before the reconnect, so that the reconnect already finds the user as a
            // normal one.
            logic->guestLogin = false;
            LogicReconnectSignedInUser(logic);
        }
        else
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                          "Failed to receive bindUser or unbindUser from server. User will be "
                          "logged out");
            LogicSignOff(logic, false, 5);
        }
    }
    logic->bindMonitorRunning = false;
}

void LogicSetLectureModeMute(AppLogic* logic, const void* payload)
{
    if (payload == nullptr)
        return;
    int32_t mute = 0;
    std::memcpy(&mute, payload, sizeof(mute));
    ZeltoClientOutEventMediaControl_ record{};
    // Fills the first three 32-bit fields of the record: 1 or 0 for the mute, then 2 and 1. What
    // follows them stays zero from the initialisation above.
    const int32_t values[3] = {mute ? 1 : 0, 2, 1};
    std::memcpy(&record, values, sizeof(values));
    // The same record is carried out locally first and then sent out as a media control event.
    ProcessMediaCommand(logic, &record);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, "LogicSetLectureModeMute",
                  "Sending ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_STAGE with  mute status = %d", mute);
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_MEDIA_CONTROL, &record, sizeof(record));
    if (logic->lectureMode)
    {
        // The stage is 2 when muted and 0 when not, and it is sent only in lecture mode, whereas
        // the media control event above goes out in any case.
        int32_t stage = mute ? 2 : 0;
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_LECTURE_MODE_STAGE, &stage, sizeof(stage));
    }
}

// Destructs a thread held in a worker context record (the record's first
// field is the thread pointer).
void DestructContextThread(AppLogic* logic, const void* payload)
{
    if (payload == nullptr)
        return;
    QelThread* thread = nullptr;
    std::memcpy(&thread, payload, sizeof(thread));
    if (thread == nullptr)
        return;
    // A thread no longer listed is joined by whoever took it off the list
    // (a stop, a restart of its worker): two joins of one thread fail.
    if (AppLogicUnregisterThread(logic, thread))
        QelThreadDestruct(thread);
}

// Runs on the event thread. A worker cannot join itself, so it posts its end as its last act and
// the matching case here joins it. Because events are handled one at a time, these cases do not
// run side by side.
void OnInternalEvent(AppLogic* logic, uint32_t code, const void* payload)
{
    const char* fn = "OnInternalEvent";
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Received %s", AppLogicInternalEventName(code));
    switch (code)
    {
    case APP_INTERNALEVENT_JOINTHREADEND_GOOD:
    case APP_INTERNALEVENT_JOINTHREADEND_BAD:
    case APP_INTERNALEVENT_JOINTHREADEND_RETRY:
    case APP_INTERNALEVENT_JOINTHREADEND_TIMEOUT:
    case APP_INTERNALEVENT_LEAVETHREADEND:
    case APP_INTERNALEVENT_CLEANUPTHREADEND:
    case APP_INTERNALEVENT_ANSWERTHREADEND_TIMEOUT:
    case APP_INTERNALEVENT_CALLINGTHREADEND:
    case APP_INTERNALEVENT_WAITCALLING_THREADEND_TIMEOUT:
    case APP_INTERNALEVENT_DIRECT_CALL_FAILED:
    case APP_INTERNALEVENT_LEAVE_AND_RETRY:
        AppLogicHandleCallInternalEvent(logic, code, payload);
        break;
    case APP_INTERNALEVENT_RETRY_SIGNIN:
        LogicSignIn(logic, nullptr, 1);
        break;
    case APP_INTERNALEVENT_SOUNDTHREADEND:
    {
        void* data = logic->soundData;
        AppLogicSendEvent(logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_SOUND_ENDED, &data, sizeof(data));
        AppLogicStopWorker(logic, &logic->soundThread);
        // Cleared after the join. Until then OnEvent turns new sound requests away, so no second
        // sound can claim soundThread while the first thread is still being stopped.
        logic->soundPlaying = false;
        break;
    }
    case APP_INTERNALEVENT_ZCSOAPTHREADEND:
        if (payload)
            ZeltoClientSoapInterfaceThreadDestruct(const_cast<void*>(payload));
        break;
    case APP_INTERNALEVENT_STARTFWTHREADEND:
        AppLogicStopWorker(logic, &logic->startFwThread);
        break;
    case APP_INTERNALEVENT_PORTALDATACACHE_THREADEND:
    {
        // The lock covers only the look at the pointer and is released before the stop. If the
        // thread has been stopped by other means the pointer is null and the event has no effect.
        bool exists = false;
        {
            QelMutexLocker lock(&logic->portalCacheLock);
            exists = logic->portalCacheThread != nullptr;
        }
        if (exists)
            PortalDataCacheThreadStop(logic);
        break;
    }
    case APP_INTERNALEVENT_USER_SIGNED_IN:
        LogicSignIn(logic, payload, 3);
        break;
    case APP_INTERNALEVENT_USER_SIGNED_OUT:
    {
        // An event without a payload signs off with reason 0.
        int32_t reason = 0;
        if (payload)
            std::memcpy(&reason, payload, sizeof(reason));
        LogicSignOff(logic, false, reason);
        break;
    }
    case APP_INTERNALEVENT_DEVSELCHGRPTTHREADEND:
        LogicDeviceSelectionChangeReportThreadDestruct(logic, payload);
        break;
    case APP_INTERNALEVENT_USER_CREDENTIAL_RPT_THREADEND:
        DestructContextThread(logic, payload);
        break;
    case APP_INTERNALEVENT_DELAYED_START_CAMERA:
        LogicProcessDelayedStartCamera(logic);
        break;
    case APP_INTERNALEVENT_DELAYED_STOP_CAMERA:
        LogicProcessDelayedStopCamera(logic);
        break;
    case APP_INTERNALEVENT_RECONFIGURE_AND_RESTART_CAMERA:
        // Only done while joining or in a call. The flag is set around the whole change, so a
        // request that comes in during it is ignored rather than nested.
        if ((logic->state == APP_STATE_JOINING || logic->state == APP_STATE_JOINED) &&
            !logic->reconfiguringCamera)
        {
            logic->reconfiguringCamera = true;
            // The current camera is taken off the capturer first, and then one is selected and
            // configured afresh.
            if (logic->media)
                QelAppCapturerSetCamera(&logic->media->capturer, nullptr, nullptr, false);
            SelectAndConfigureCameraWithOptimumCapabilities(logic, 1);
            logic->reconfiguringCamera = false;
        }
        break;
    case APP_INTERNALEVENT_BIND_USER_MONITOR_THREADEND:
        LogicBindUserTimeout(logic, payload);
        break;
    case APP_INTERNALEVENT_CPU_USAGE_IMPACT:
        CpuUsageImpact(logic, payload);
        break;
    case APP_INTERNALEVENT_LECTURE_MODE_CHANGE_VIEW:
        LogicSetLectureModeViews(logic, payload);
        break;
    case APP_INTERNALEVENT_LECTURE_MODE_MUTE_STATUS:
        LogicSetLectureModeMute(logic, payload);
        break;
    case APP_INTERNALEVENT_VIDEO_ENCODER_CREATED:
        LogicUpdateCpuPixelRatePerStream(logic);
        break;
    case APP_INTERNALEVENT_SETBACKGROUNDTHREADEND:
        AppLogicStopWorker(logic, &logic->setBackgroundThread);
        break;
    // Known codes with nothing to do. They are listed so that they do not end in the warning of
    // the default case.
    case APP_INTERNALEVENT_BACKGROUND_TRANSCIENT_CALL:
    case APP_INTERNALEVENT_RESTART_STATIC_WATCH_SOURCE:
        break;
    // The screen list is updated as a whole whatever has changed, so the three codes share one
    // call and the payload is not needed.
    case APP_INTERNALEVENT_SCREEN_ADDED:
    case APP_INTERNALEVENT_SCREEN_REMOVED:
    case APP_INTERNALEVENT_SCREEN_CHANGED:
        UpdateLocalScreenList(logic);
        break;
    case APP_INTERNALEVENT_SELF_ACCOUNT_DATA:
    case APP_UPDATE_PORTAL_HISTORY:
    case APP_INTERNALEVENT_PORTAL_COMMUNICATION_STATUS:
    case APP_INTERNALEVENT_LINK_END_POINT_STATUS:
        OnPortalInternalEvent(logic, code, payload);
        break;
    default:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "Got an unhandled AppInternalEvent!");
        break;
    }
}

// Hands an event to the handler of its source. True when the handler took
// over what the event carries (request records, transactions).
void Dispatch(AppLogic* logic, AppLogicQueuedEvent* event)
{
    switch (event->source)
    {
    case EVENT_SOURCE_INTERNAL:
        OnInternalEvent(logic, event->code, event->payload);
        break;
    case EVENT_SOURCE_CALLBACK:
        if (event->code == APP_CALLBACKEVENT_REMOTEDISCONNECT)
            RemoteDisconnect(logic, event->payload);
        else
            OnCallbackEvent(logic, event->code, event->payload);
        break;
    case EVENT_SOURCE_RAVO:
        // The six call events carry a request pointer, which is unpacked here; the handler gets
        // null if the payload was too short. Other RAVO codes pass their payload as it is.
        if (event->code >= APP_RAVO_EVENT_INVITE && event->code <= APP_RAVO_EVENT_LEAVE)
            AppLogicHandleRavoCallEvent(logic, event->code, RavoRequestOf(event));
        else
            OnRavoEvent(logic, event->code, event->payload);
        break;
    case EVENT_SOURCE_ZCAP:
    {
        AppZcapTransaction_* transaction = nullptr;
        // With a missing or short payload the transaction stays null and is passed to the handler
        // like that.
        if (event->payload && event->payloadSize >= sizeof(transaction))
            std::memcpy(&transaction, event->payload, sizeof(transaction));
        OnZcapEvent(logic, event->code, transaction);
        break;
    }
    case EVENT_SOURCE_HELPER:
        OnHelperEvent(logic, event->code, event->payload);
        break;
    case EVENT_SOURCE_GUI:
        // The code alone picks the handler: 99 to 99999 is the public range and 200100 to 299999
        // the private one. So 1000, the sound request, goes to OnInEvent, while 150000 lies in the
        // gap and is only logged.
        if (event->code >= 99 && event->code <= 99999)
        {
            OnInEvent(logic, event->code, event->payload, event->payloadSize);
        }
        else if (event->code >= 200100 && event->code <= 299999)
        {
            OnPrivateInEvent(logic, event->code, event->payload, event->payloadSize);
        }
        else
        {
            QelLogCategory category = QelLogGetCategoryByName("AppEvents");
            if (category != QEL_LOG_CATEGORY_INVALID)
                QEL_LOG(QEL_LOG_LEVEL_WARNING, category, "Received unknown event from GUI!");
        }
        break;
    // An unknown source is only logged. The event loop then frees the event like a handled one.
    default:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "EventThreadEntry",
                      "queued event had unknown source of %u!",
                      static_cast<unsigned>(event->source));
        break;
    }
}

} // namespace

// The only place where events are dispatched, so handlers run one after another in the order in
// which the queue gives the events out. The loop ends on a stopped queue, an unexpected status, a
// closed gate or a cleared running flag.
void* EventThreadEntry(QelThread*, void* context)
{
    AppLogic* logic = static_cast<AppLogic*>(context);
    do
    {
        void* item = nullptr;
        QelQueuePopStatus status = QelQueuePop_(&logic->eventQueue, &item);
        {
            // A dump that read this event as the head is done with it.
            std::lock_guard<std::mutex> headLock(logic->queueHeadLock);
        }
        if (status == QEL_QUEUE_POP_STATUS_STOPPED)
        {
            // The head event is released unhandled; what it carries is
            // closed.
            AppLogicEventPoppedUnhandled_();
            AppLogicFreeQueuedEvent(logic, static_cast<AppLogicQueuedEvent*>(item), false);
            break;
        }
        // This status comes without an item, so there is nothing to free.
        if (status == QEL_QUEUE_POP_STATUS_STOPPED_AND_EMPTY)
            break;
        if (status != QEL_QUEUE_POP_STATUS_OK)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "EventThreadEntry",
                          "QelQueuePop() returned unknown status of %u!",
                          static_cast<unsigned>(status));
            break;
        }
        AppLogicEventTaken_();
        auto* event = static_cast<AppLogicQueuedEvent*>(item);
        // Noted for DumpQueueInfo, which a posting thread may call while this event is still being
        // handled.
        logic->currentSource = event->source;
        logic->currentCode = event->code;
        // When the gate refuses, the event has been taken but not handled. It is freed as
        // unhandled, so that its request or transaction is closed, and the thread ends.
        if (!AppLogicEventThreadGate_(logic))
        {
            AppLogicFreeQueuedEvent(logic, event, false);
            break;
        }
        Dispatch(logic, event);
        // The payload copy is freed here, so a handler must not keep a pointer into it beyond its
        // own return. What the payload referred to is the handler's by now.
        AppLogicFreeQueuedEvent(logic, event, true);
        AppLogicEventHandled_();
    } while (logic->running);
    // Needed for the ways out by break, where the flag may still be set. With it cleared, OnEvent
    // refuses further posts that no thread would take.
    logic->running = false;
    return nullptr;
}
