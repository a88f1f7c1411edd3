// Stand-in for the application logic: records what the library hands it,
// answers requests (private requests as the real logic does, with the
// approved-domain rule) and emits out-events through the logic's callback.
#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/AppLogic.h"

#include "AppStandInInternal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SDK/Qel/Utils/QelStdLib.h"

void AppLogicSetRoomSystemMode(bool flag)
{
    AppStandInLock lock;
    AppStandInGetState().roomSystem = flag;
}

bool AppLogicGetRoomSystemMode()
{
    AppStandInLock lock;
    return AppStandInGetState().roomSystem;
}

namespace
{
// The lock and the participant map the real logic owns; a logic made
// without an allocator (tests of the stand-ins alone) has neither.
bool ConstructParticipantMap(AppLogic* logic)
{
    QelAllocator* allocator = logic->allocator;
    // Success with nothing built. AppLogicDestruct makes the same allocator test, so the two must
    // change together.
    if (allocator == nullptr)
        return true;
    if (QelMutexConstruct(&logic->lock) == nullptr)
        return false;
    if (QelUnordered_QelString__QelPropertyConstruct(&logic->participantsByUserId, QelStringHash,
                                                     10, allocator, allocator) == nullptr)
    {
        QelMutexDestruct(&logic->lock);
        return false;
    }
    // Each failure undoes what was built before it, newest first, so a false return leaves nothing
    // for the caller to destroy.
    if (QelUnordered_QelString__QelIntConstruct(&logic->participantsByUri, QelStringHash, 10,
                                                allocator, allocator) == nullptr)
    {
        QelUnordered_QelString__QelPropertyDestruct(&logic->participantsByUserId);
        QelMutexDestruct(&logic->lock);
        return false;
    }
    logic->participantList = {allocator, nullptr, nullptr, nullptr};
    return true;
}
} // namespace

AppLogic* AppLogicConstruct(AppLogic* logic, AppLogicOutEventCallback callback, void* callbackData,
                            void* context, const AppLogicRect* rect, QelAllocator* allocator)
{
    AppStandInCount(APP_STANDIN_COUNT_LOGIC_CONSTRUCT);
    if (AppStandInShouldFail(APP_STANDIN_STEP_LOGIC_CONSTRUCT))
        return nullptr;
    // Clearing comes before the fields are set and after the forced failure, which therefore
    // leaves the record as it was.
    std::memset(logic, 0, sizeof(*logic));
    logic->callback = callback;
    logic->callbackData = callbackData;
    logic->context = context;
    logic->haveRect = rect != nullptr;
    if (rect)
        logic->rect = *rect;
    logic->allocator = allocator;
    // Must follow the allocator assignment, which it reads. Failing here also returns before the
    // logic is registered below, so the shared state never points to a half-built one.
    if (!ConstructParticipantMap(logic))
        return nullptr;
    AppStandInLock lock;
    AppStandInGetState().haveRect = rect != nullptr;
    if (rect)
    {
        AppStandInGetState().rect[0] = rect->left;
        AppStandInGetState().rect[1] = rect->top;
        AppStandInGetState().rect[2] = rect->right;
        AppStandInGetState().rect[3] = rect->bottom;
    }
    AppStandInGetState().context = context;
    AppStandInGetState().logic = logic;
    return logic;
}

void AppLogicDestruct(AppLogic* logic)
{
    AppStandInCount(APP_STANDIN_COUNT_LOGIC_DESTRUCT);
    {
        AppStandInLock lock;
        // Unregisters only itself: if a second logic was constructed since, that one stays
        // registered.
        if (AppStandInGetState().logic == logic)
            AppStandInGetState().logic = nullptr;
    }
    // Runs before the final memset, which would wipe both the allocator tested here and the
    // members to destroy. The order is the reverse of construction.
    if (logic->allocator != nullptr)
    {
        QelVector_QelCsConfDataParserParticipantTypeDestruct(&logic->participantList);
        QelUnordered_QelString__QelIntDestruct(&logic->participantsByUri);
        QelUnordered_QelString__QelPropertyDestruct(&logic->participantsByUserId);
        QelMutexDestruct(&logic->lock);
    }
    std::memset(logic, 0, sizeof(*logic));
}

bool LogicIsPortalFeaturesEnabled(AppLogic*, int32_t feature, bool defaultValue)
{
    AppStandInLock lock;
    const std::vector<int32_t>& enabled = AppStandInGetState().portalFeatures;
    // Listing a feature can only turn it on. With only 5 listed, feature 7 gives false for a false
    // default but true for a true default, so removing a feature from the list does not override a
    // true default.
    return std::find(enabled.begin(), enabled.end(), feature) != enabled.end() || defaultValue;
}

void AppStandInSetPortalFeature(int32_t feature, bool enabled)
{
    AppStandInLock lock;
    std::vector<int32_t>& list = AppStandInGetState().portalFeatures;
    // Removing first keeps at most one entry per feature, however often it is enabled, and is all
    // that disabling needs.
    list.erase(std::remove(list.begin(), list.end(), feature), list.end());
    if (enabled)
        list.push_back(feature);
}

bool AppLogicStart(AppLogic* logic, const char* endpointId)
{
    AppStandInCount(APP_STANDIN_COUNT_LOGIC_START);
    if (AppStandInShouldFail(APP_STANDIN_STEP_LOGIC_START))
        return false;
    AppStandInLock lock;
    QelStrLCpy(logic->endpointId, endpointId ? endpointId : "", sizeof(logic->endpointId));
    AppStandInGetState().endpointId = logic->endpointId;
    logic->started = true;
    return true;
}

bool AppLogicStop(AppLogic* logic)
{
    AppStandInCount(APP_STANDIN_COUNT_LOGIC_STOP);
    // A forced failure leaves started set, as if the logic were still running.
    if (AppStandInShouldFail(APP_STANDIN_STEP_LOGIC_STOP))
        return false;
    AppStandInLock lock;
    logic->started = false;
    return true;
}

bool AppLogicSetZeltoControlFeatures(AppLogic*, const uint8_t* features)
{
    AppStandInCount(APP_STANDIN_COUNT_SET_FEATURES);
    AppStandInLock lock;
    // Reads exactly APP_LOGIC_NUM_FEATURES bytes, so the caller's array must hold at least that
    // many.
    std::memcpy(AppStandInGetState().features, features, APP_LOGIC_NUM_FEATURES);
    return true;
}

void AppLogicInitiateAutoLogin(AppLogic*)
{
    AppStandInCount(APP_STANDIN_COUNT_AUTO_LOGIN);
}
void AppLogicStartUserCredentialMonitor(AppLogic*)
{
    AppStandInCount(APP_STANDIN_COUNT_CREDENTIAL_MONITOR);
}
void AppLogicValidateDeviceList(AppLogic*)
{
    AppStandInCount(APP_STANDIN_COUNT_VALIDATE_DEVICES);
}

void AppLogicSendZeltoClientReadyEvent(AppLogic* logic)
{
    AppStandInCount(APP_STANDIN_COUNT_READY_EVENT);
    if (logic->callback)
        logic->callback(ZELTO_CLIENT_OUT_EVENT_LOGIC_STARTED, nullptr, 0, logic->callbackData);
}

namespace
{

// Frees what an in-event hands over to the logic once the logic is done
// with it (see the records' ownership rules).
void ReleaseHandedOver(int32_t event, const void* data, uint32_t size)
{
    // The sender gives up requestId, which must come from malloc and must not be freed or used by
    // the sender afterwards. A null or short record is skipped, since it holds no complete pointer
    // to free.
    if (event == ZELTO_CLIENT_PRIVATE_IN_EVENT_GET_WINDOWS_EXT && data &&
        size >= sizeof(ZeltoClientPrivateInEventGetWindowsExt_))
    {
        ZeltoClientPrivateInEventGetWindowsExt_ record;
        std::memcpy(&record, data, sizeof(record));
        std::free(record.requestId);
    }
}

} // namespace

void AppLogicOnGuiEvent(int32_t event, const void* data, uint32_t size, AppLogic*)
{
    // A forced queue failure neither records the event nor calls the handler, but ownership has
    // still passed, so the record's memory is released before the error message is emitted.
    if (AppStandInShouldFail(APP_STANDIN_STEP_EVENT_QUEUE))
    {
        APP_STANDIN_LOG(QEL_LOG_LEVEL_ERROR, "Could not queue GUI event %d", event);
        ReleaseHandedOver(event, data, size);
        ZeltoClientUserMessageType_ message{};
        message.messageType = ZELTO_CLIENT_USER_MESSAGE_QUEUE_INTERNAL_ERROR;
        AppStandInEmit(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE, &message, sizeof(message));
        return;
    }
    AppStandInEventHandler handler = nullptr;
    void* userData = nullptr;
    std::vector<int32_t> replies;
    {
        // Handler and matching replies are copied out under the lock and used after it is
        // released, so a handler can call functions here that take the lock themselves. One event
        // may have several replies, sent in list order.
        AppStandInLock lock;
        AppStandInGetState().events.push_back(AppStandInMakeRecord(event, data, size));
        handler = AppStandInGetState().eventHandler;
        userData = AppStandInGetState().eventUserData;
        for (const auto& [in, out] : AppStandInGetState().replies)
            if (in == event)
                replies.push_back(out);
    }
    if (handler)
        handler(event, data, size, userData);
    // Released only after the handler returns, because the handler may still read the handed-over
    // memory; it must not keep the pointer.
    ReleaseHandedOver(event, data, size);
    for (int32_t out : replies)
        AppStandInEmit(out, nullptr, 0);
}

int32_t AppLogicOnGuiRequest(int32_t request, void* data, uint32_t size, AppLogic*)
{
    AppStandInRequestHandler handler = nullptr;
    void* userData = nullptr;
    {
        AppStandInLock lock;
        AppStandInGetState().requests.push_back(AppStandInMakeRecord(request, data, size));
        handler = AppStandInGetState().requestHandler;
        userData = AppStandInGetState().requestUserData;
    }
    // An installed handler replaces the default answer entirely; one that wants it can call
    // AppStandInDefaultRequest itself.
    if (handler)
        return handler(request, data, size, userData);
    return AppStandInDefaultRequest(request, data, size);
}

int32_t AppStandInDefaultRequest(int32_t request, void* data, uint32_t size)
{
    if (request != ZELTO_CLIENT_REQUEST_PRIVATE)
        return 0;
    // The size must match exactly. Here and in the private requests, 1 reports a bad parameter and
    // 0 success.
    if (size != sizeof(ZeltoClientRequestPrivate_) || !data)
    {
        APP_STANDIN_LOG(QEL_LOG_LEVEL_ERROR, "Parameter size is invalid!");
        return 1;
    }
    AppLogic* logic = nullptr;
    {
        // The lock covers only the pointer read, since saving a domain further down takes it
        // again.
        AppStandInLock lock;
        logic = AppStandInGetState().logic;
    }
    return OnGuiPrivateRequest(logic, static_cast<ZeltoClientRequestPrivate_*>(data));
}

int32_t OnGuiPrivateRequest(AppLogic*, ZeltoClientRequestPrivate_* request)
{
    uint8_t* data = static_cast<uint8_t*>(request->data);
    uint64_t size = request->dataSize;
    // Also rejects null data, so a case that passes this check can use the buffer directly.
    auto sizeIs = [&](uint64_t expected)
    {
        if (data && size == expected)
            return true;
        APP_STANDIN_LOG(QEL_LOG_LEVEL_ERROR, "Parameter size is invalid!");
        return false;
    };
    switch (request->requestType)
    {
    case ZELTO_CLIENT_PRIVATE_REQUEST_IS_APPROVED_DOMAIN:
    { // answer in byte 257
        // 257 text bytes plus one answer byte. The copy fills host[0] to host[256] and the
        // terminator goes to host[257], so text without its own terminator still ends; the answer
        // overwrites only data[257].
        if (!sizeIs(258))
            return 1;
        char host[258];
        std::memcpy(host, data, 257);
        host[257] = '\0';
        data[257] = AppStandInDomainApproved(host) ? 1 : 0;
        return 0;
    }
    case ZELTO_CLIENT_PRIVATE_REQUEST_SAVE_APPROVED_DOMAIN:
    { // the text only, no answer byte
        if (!sizeIs(257))
            return 1;
        char host[258];
        std::memcpy(host, data, 257);
        host[257] = '\0';
        // Empty or already approved names succeed without using a slot, which avoids duplicates.
        if (!*host || AppStandInDomainApproved(host))
            return 0;
        // The remainder keeps the index in range: an index equal to
        // APP_CONFIGURATION_APPROVED_DOMAINS becomes 0, so the new name replaces the first entry.
        uint32_t slot = AppStandInFirstEmptyDomainSlot() % APP_CONFIGURATION_APPROVED_DOMAINS;
        AppConfigurationSetApprovedDomainNamesListAt(nullptr, host, slot);
        return 0;
    }
    case ZELTO_CLIENT_PRIVATE_REQUEST_SET_VIRTUAL_CAMERA_BUFFER: // width, height
        return sizeIs(8) ? 0 : 1;
    case ZELTO_CLIENT_PRIVATE_REQUEST_GET_LAYOUT: // five values
        if (!sizeIs(20))
            return 1;
        // Five 4-byte values, all answered as zero.
        std::memset(data, 0, 20);
        return 0;
    case ZELTO_CLIENT_PRIVATE_REQUEST_GET_AUDIO_ENERGY_INFO: // renderer, capturer
        if (!sizeIs(8))
            return 1;
        std::memset(data, 0, 8);
        return 0;
    default:
        APP_STANDIN_LOG(QEL_LOG_LEVEL_WARNING,
                        "Received ZELTO_CLIENT_REQUEST_PRIVATE that is unknown!(requestType = %d)",
                        static_cast<int>(request->requestType));
        // An unknown type is logged but still returns 0, so callers cannot tell it from success.
        return 0;
    }
}

void AppLogicOnHelperEvent(int32_t event, const void* data, uint32_t size, void* context)
{
    // The context must be the AppLogic pointer; helper events then take the same path as GUI
    // events, including recording, replies and release.
    AppLogicOnGuiEvent(event, data, size, static_cast<AppLogic*>(context));
}
