// Interim stand-ins for the client library's init-table modules and for the
// application core, with the scripting state tests drive them through.
#include "AppConfiguration.h"
#include "AppHelperServer.h"
#include "AppLogic.h"
#include "AppPlatformServices.h"
#include "AppStandIn.h"
#include "AppDomainMatch.h"
#include "QelLog.h"
#include "QelLogDialog.h"
#include "StandInModules.h"
#include "QelStdLib.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace
{

// One captured GUI event or request. The payload is held as an owned copy, so a test can read it
// after the caller's buffer is gone.
struct Recorded
{
    int32_t code;
    std::vector<uint8_t> bytes;
};

struct State
{
    // Failures left per step: 0 lets the step succeed, a positive number counts down, and a
    // negative one fails until changed.
    int failTimes[APP_STANDIN_NUM_STEPS] = {};
    // Index of the init entry made to fail; -1 matches no entry.
    int failInitEntry = -1;
    int32_t helperStartError = APP_HELPER_SERVER_ERROR_BIND;
    int counters[APP_STANDIN_NUM_COUNTERS] = {};
    int initCounts[APP_STANDIN_NUM_INIT_ENTRIES] = {};
    int uninitCounts[APP_STANDIN_NUM_INIT_ENTRIES] = {};
    uint32_t language = 0;
    uint32_t miniDumpType = 0;
    std::string filter;
    std::string endpointId;
    bool roomSystem = false;
    // Tells whether the latest logic was given a rectangle. The rect values are not cleared when
    // it was not, so they mean something only while this is true.
    bool haveRect = false;
    int32_t rect[4] = {};
    void* context = nullptr;
    int32_t helperPort = 0;
    uint8_t features[APP_LOGIC_NUM_FEATURES] = {};
    bool audioOnly = false;
    bool logWindow = false;
    // Order is log folder, certificate folder, installation folder; null arguments are stored as
    // empty strings.
    std::string certArgs[3];
    std::vector<Recorded> events;
    std::vector<Recorded> requests;
    AppStandInRequestHandler requestHandler = nullptr;
    void* requestUserData = nullptr;
    AppStandInEventHandler eventHandler = nullptr;
    void* eventUserData = nullptr;
    std::vector<std::pair<int32_t, int32_t>> replies;  // in-event -> out-event
    AppLogic* logic = nullptr;                         // the constructed logic
    // An empty string marks a free slot.
    std::string approved[APP_CONFIGURATION_APPROVED_DOMAINS];
};

// Recursive: a callback run by the stand-in may call back into it.
std::recursive_mutex g_mutex;
// Guarded by g_mutex. Handlers and callbacks are copied out under the lock and run after it is
// released.
State g_state;

// Uses up one scripted failure. With failTimes at 2 the first two calls return true and leave 1,
// then 0, and the third returns false. A negative value is never decremented, so it fails every
// time.
bool ShouldFail(AppStandInStep step)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    int& times = g_state.failTimes[step];
    if (times == 0) return false;
    if (times > 0) --times;
    return true;
}

// Steps that can be made to fail call this before ShouldFail, so the counters show attempts,
// including the failed ones.
void Count(AppStandInCounter counter)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    ++g_state.counters[counter];
}

// Looked up by name on each use; STANDIN_LOG drops the message while no such category exists.
QelLogCategory AppCategory()
{
    return QelLogGetCategoryByName("App");
}

// The do/while wrapper makes the macro a single statement, so it can stand in an unbraced if or
// else.
#define STANDIN_LOG(level, ...)                                                    \
    do {                                                                           \
        QelLogCategory category_ = AppCategory();                                  \
        if (category_ != QEL_LOG_CATEGORY_INVALID) QEL_LOG(level, category_, __VA_ARGS__); \
    } while (0)

// A scripted failure returns before the count goes up, so a failed entry needs no matching
// uninitialise. Unlike the step failures, this one is not used up and lasts until another index is
// set.
bool InitEntry(int index)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (g_state.failInitEntry == index) return false;
    ++g_state.initCounts[index];
    return true;
}

void UninitEntry(int index)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    ++g_state.uninitCounts[index];
}

// Sends an out-event to the callback of the currently constructed logic. Returns false when there
// is no logic or it has no callback, so a true result means the callback has already run and
// returned.
bool Emit(int32_t event, const void* data, uint32_t size)
{
    AppLogicOutEventCallback callback = nullptr;
    void* callbackData = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        if (!g_state.logic) return false;
        callback = g_state.logic->callback;
        callbackData = g_state.logic->callbackData;
    }
    // Called without the stand-in's lock, as the real logic reports from its
    // own threads.
    if (callback) callback(event, data, size, callbackData);
    return callback != nullptr;
}

// Reads one record; each output pointer may be null. The size reported is the full payload size
// even when the copy is cut short: a 10-byte payload read with capacity 4 copies 4 bytes and
// reports 10. The caller must hold g_mutex, because the list is shared state passed by reference.
bool GetRecorded(const std::vector<Recorded>& list, int index, int32_t* code, void* buffer,
                 uint32_t capacity, uint32_t* size)
{
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return false;
    const Recorded& r = list[static_cast<size_t>(index)];
    if (code) *code = r.code;
    if (size) *size = static_cast<uint32_t>(r.bytes.size());
    if (buffer && !r.bytes.empty())
        std::memcpy(buffer, r.bytes.data(), std::min<size_t>(capacity, r.bytes.size()));
    return true;
}

// Null data or a zero size gives a record with an empty payload, so the code is still captured.
Recorded MakeRecord(int32_t code, const void* data, uint32_t size)
{
    Recorded r{code, {}};
    if (data && size) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        r.bytes.assign(p, p + size);
    }
    return r;
}

// True if the host matches at least one list entry according to AppDomainMatch. An empty host is
// refused before any comparison.
bool DomainApproved(const char* host)
{
    if (!*host) return false;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    for (const std::string& name : g_state.approved)
        if (AppDomainMatch(host, name.c_str())) return true;
    return false;
}

// Returns the array length when no slot is free. Callers use that value both as the count of a
// full list and, through a modulo, as a wrap to slot 0.
uint32_t FirstEmptyDomainSlot()
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    for (uint32_t i = 0; i < APP_CONFIGURATION_APPROVED_DOMAINS; ++i)
        if (g_state.approved[i].empty()) return i;
    return APP_CONFIGURATION_APPROVED_DOMAINS;
}

// Parses pairs of in-event and out-event numbers from the environment: "5:7,6:8" makes event 5
// answer with 7 and event 6 with 8. Parsing stops at the first malformed pair but keeps the
// earlier ones, so "5:7,x" still yields the first.
void ReadReplies()
{
    std::vector<std::pair<int32_t, int32_t>> replies;
    if (const char* text = std::getenv("ZELTO_STANDIN_EVENT_REPLIES")) {
        const char* p = text;
        while (*p) {
            char* end = nullptr;
            long in = std::strtol(p, &end, 10);
            // strtol leaves end at the start when it finds no digits, which catches both junk and
            // an empty number.
            if (end == p || *end != ':') break;
            p = end + 1;
            long out = std::strtol(p, &end, 10);
            if (end == p) break;
            replies.emplace_back(static_cast<int32_t>(in), static_cast<int32_t>(out));
            p = end;
            if (*p == ',') ++p;
        }
    }
    // Replaces the whole list, so an unset variable clears the replies of an earlier start.
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_state.replies = std::move(replies);
}

}  // namespace

// ------------------------------------------------------------ init table

bool QelClientInitialize() { return InitEntry(0); }
// The index passed here must equal the one in the matching initialise function, since the balance
// of initialised modules is built from both counters. The same holds for each pair below.
void QelClientUninitialize() { UninitEntry(0); }
bool QelOpusPlugInInitialize() { return InitEntry(1); }
void QelOpusPlugInUninitialize() { UninitEntry(1); }
bool QelSpeexPlugInInitialize() { return InitEntry(2); }
void QelSpeexPlugInUninitialize() { UninitEntry(2); }
bool QelRedPlugInInitialize() { return InitEntry(3); }
void QelRedPlugInUninitialize() { UninitEntry(3); }
// The only entry here that does more than count: it also registers three log categories and fails
// if one of them cannot be registered.
bool QelAppFrameworkInitialize()
{
    if (!InitEntry(4)) return false;
    // Registered inside initialise so that filters naming them apply.
    if (QelLogRegisterCategory("QelAppFramework", "Application framework") ==
            QEL_LOG_CATEGORY_INVALID ||
        QelLogRegisterCategory("QelUi", "User interface library") == QEL_LOG_CATEGORY_INVALID ||
        QelLogRegisterCategory("QelH264SvcPace", "PACE for H264 SVC encoder") ==
            QEL_LOG_CATEGORY_INVALID) {
        // InitEntry has already counted this module as up. Undoing that here keeps the balance
        // right, as the caller sees a failed initialise.
        UninitEntry(4);
        return false;
    }
    return true;
}
void QelAppFrameworkUninitialize() { UninitEntry(4); }
bool QelCsZeltoProxyInitialize() { return InitEntry(5); }
void QelCsZeltoProxyUninitialize() { UninitEntry(5); }
bool QelCsWebProxyInitialize() { return InitEntry(6); }
void QelCsWebProxyUninitialize() { UninitEntry(6); }
bool QelCsTlsInitialize() { return InitEntry(7); }
void QelCsTlsUninitialize() { UninitEntry(7); }
bool SrtpPlugInInitialize() { return InitEntry(8); }
void SrtpPlugInUninitialize() { UninitEntry(8); }
bool AppRavoClientInitialize() { return InitEntry(9); }
void AppRavoClientUninitialize() { UninitEntry(9); }
bool AppZcapClientInitialize() { return InitEntry(10); }
void AppZcapClientUninitialize() { UninitEntry(10); }
bool AppZcsoapClientInitialize() { return InitEntry(11); }
void AppZcsoapClientUninitialize() { UninitEntry(11); }
bool QelCsConfClientInitialize() { return InitEntry(12); }
void QelCsConfClientUninitialize() { UninitEntry(12); }

// ------------------------------------------------------------ configuration

AppConfiguration* AppConfigurationConstruct(AppConfiguration* config, const char* logFolder,
                                            QelAllocator* allocator)
{
    Count(APP_STANDIN_COUNT_CONFIGURATION_CONSTRUCT);
    // A scripted failure returns before the caller's memory is touched.
    if (ShouldFail(APP_STANDIN_STEP_CONFIGURATION_CONSTRUCT)) return nullptr;
    std::memset(config, 0, sizeof(*config));
    config->allocator = allocator;
    QelStrLCpy(config->logFolder, logFolder ? logFolder : "", sizeof(config->logFolder));
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // The scripted values are copied at construction, so AppStandInSetConfiguration must run
    // first; later changes do not reach an existing configuration.
    config->currentLanguage = g_state.language;
    config->miniDumpType = g_state.miniDumpType;
    QelStrLCpy(config->logLevelsAndCategories, g_state.filter.c_str(),
               sizeof(config->logLevelsAndCategories));
    return config;
}

void AppConfigurationDestruct(AppConfiguration* config)
{
    Count(APP_STANDIN_COUNT_CONFIGURATION_DESTRUCT);
    std::memset(config, 0, sizeof(*config));
}

uint32_t AppConfigurationGetCurrentLanguage(AppConfiguration* config)
{
    return config->currentLanguage;
}

const char* AppConfigurationGetLogLevelsAndCategories(AppConfiguration* config)
{
    return config->logLevelsAndCategories;
}

uint32_t AppConfigurationGetMiniDumpType(AppConfiguration* config)
{
    return config->miniDumpType;
}

// Counts up to the first empty slot, so a gap ends the count: with slots 0 and 2 filled the result
// is 1.
uint32_t AppConfigurationGetNumOfApprovedDomains(AppConfiguration*)
{
    return FirstEmptyDomainSlot();
}

// The configuration argument is ignored because the list lives in g_state, which lets the private
// request handler pass null. An empty name frees the slot. Names longer than
// APP_CONFIGURATION_DOMAIN_MAX are cut to that length, and an unterminated buffer of that size is
// accepted.
bool AppConfigurationSetApprovedDomainNamesListAt(AppConfiguration*, const char* name,
                                                  uint32_t index)
{
    if (index >= APP_CONFIGURATION_APPROVED_DOMAINS || !name) return false;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_state.approved[index].assign(name, strnlen(name, APP_CONFIGURATION_DOMAIN_MAX));
    return true;
}

// The pointer refers to the string inside g_state, so it is good only until that slot is set again
// or the state is reset. An unused slot gives an empty string, an index out of range gives null.
const char* AppConfigurationGetApprovedDomainNamesListAt(AppConfiguration*, uint32_t index)
{
    if (index >= APP_CONFIGURATION_APPROVED_DOMAINS) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return g_state.approved[index].c_str();
}

bool AppConfigurationSetAudioOnly(AppConfiguration* config, bool flag)
{
    config->audioOnly = flag;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // Mirrored into the shared state so that a test can still read the flag after the
    // configuration has been destructed and zeroed.
    g_state.audioOnly = flag;
    return true;
}

bool AppConfigurationSetLogWindow(AppConfiguration* config, bool flag)
{
    config->logWindow = flag;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_state.logWindow = flag;
    return true;
}

// ------------------------------------------------------------ application logic

void AppLogicSetRoomSystemMode(bool flag)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_state.roomSystem = flag;
}

bool AppLogicGetRoomSystemMode()
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return g_state.roomSystem;
}

// Fills caller-provided memory and registers it as the current logic, the one Emit reports
// through. Constructing a second logic replaces the first in that role. On a scripted failure
// neither the memory nor the registration changes.
AppLogic* AppLogicConstruct(AppLogic* logic, AppLogicOutEventCallback callback, void* callbackData,
                            void* context, const AppLogicRect* rect, QelAllocator* allocator)
{
    Count(APP_STANDIN_COUNT_LOGIC_CONSTRUCT);
    if (ShouldFail(APP_STANDIN_STEP_LOGIC_CONSTRUCT)) return nullptr;
    std::memset(logic, 0, sizeof(*logic));
    logic->callback = callback;
    logic->callbackData = callbackData;
    logic->context = context;
    logic->haveRect = rect != nullptr;
    if (rect) logic->rect = *rect;
    logic->allocator = allocator;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_state.haveRect = rect != nullptr;
    if (rect) {
        g_state.rect[0] = rect->left;
        g_state.rect[1] = rect->top;
        g_state.rect[2] = rect->right;
        g_state.rect[3] = rect->bottom;
    }
    g_state.context = context;
    g_state.logic = logic;
    return logic;
}

void AppLogicDestruct(AppLogic* logic)
{
    Count(APP_STANDIN_COUNT_LOGIC_DESTRUCT);
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // Only the registered logic clears the pointer, so destructing an older one leaves the current
    // one reachable.
    if (g_state.logic == logic) g_state.logic = nullptr;
    std::memset(logic, 0, sizeof(*logic));
}

bool AppLogicStart(AppLogic* logic, const char* endpointId)
{
    Count(APP_STANDIN_COUNT_LOGIC_START);
    if (ShouldFail(APP_STANDIN_STEP_LOGIC_START)) return false;
    // Read on each start, so a test can change the environment between a stop and the next start.
    ReadReplies();
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    QelStrLCpy(logic->endpointId, endpointId ? endpointId : "", sizeof(logic->endpointId));
    // Taken from the logic's own buffer, so tests see the identifier as it was stored there, after
    // the size limit was applied.
    g_state.endpointId = logic->endpointId;
    logic->started = true;
    return true;
}

bool AppLogicStop(AppLogic* logic)
{
    Count(APP_STANDIN_COUNT_LOGIC_STOP);
    // On a scripted failure the logic stays marked as started.
    if (ShouldFail(APP_STANDIN_STEP_LOGIC_STOP)) return false;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    logic->started = false;
    return true;
}

// The caller must supply at least APP_LOGIC_NUM_FEATURES bytes; the pointer is not checked for
// null.
bool AppLogicSetZeltoControlFeatures(AppLogic*, const uint8_t* features)
{
    Count(APP_STANDIN_COUNT_SET_FEATURES);
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    std::memcpy(g_state.features, features, APP_LOGIC_NUM_FEATURES);
    return true;
}

void AppLogicInitiateAutoLogin(AppLogic*) { Count(APP_STANDIN_COUNT_AUTO_LOGIN); }
void AppLogicStartUserCredentialMonitor(AppLogic*) { Count(APP_STANDIN_COUNT_CREDENTIAL_MONITOR); }
void AppLogicValidateDeviceList(AppLogic*) { Count(APP_STANDIN_COUNT_VALIDATE_DEVICES); }

// Uses the callback of the logic passed in rather than going through Emit, so it does not depend
// on which logic is registered. No lock is held during the call.
void AppLogicSendZeltoClientReadyEvent(AppLogic* logic)
{
    Count(APP_STANDIN_COUNT_READY_EVENT);
    if (logic->callback) logic->callback(ZELTO_CLIENT_OUT_EVENT_LOGIC_STARTED, nullptr, 0, logic->callbackData);
}

// Records the event, runs the test's handler, then sends the scripted replies. With the replies
// "5:7,5:8", event 5 produces 7 and then 8, both without a payload and both after the handler has
// returned.
void AppLogicOnGuiEvent(int32_t event, const void* data, uint32_t size, AppLogic*)
{
    // A scripted queue failure leaves the event unrecorded and the handler uncalled; the GUI gets
    // a user message reporting an internal queue error instead.
    if (ShouldFail(APP_STANDIN_STEP_EVENT_QUEUE)) {
        STANDIN_LOG(QEL_LOG_LEVEL_ERROR, "Could not queue GUI event %d", event);
        ZeltoClientUserMessageType_ message{};
        message.messageType = ZELTO_CLIENT_USER_MESSAGE_QUEUE_INTERNAL_ERROR;
        Emit(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE, &message, sizeof(message));
        return;
    }
    AppStandInEventHandler handler = nullptr;
    void* userData = nullptr;
    std::vector<int32_t> replies;
    {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        g_state.events.push_back(MakeRecord(event, data, size));
        handler = g_state.eventHandler;
        userData = g_state.eventUserData;
        // The matching replies are copied while locked, since a handler or callback may restart
        // the logic or reset the state and so replace the list.
        for (const auto& [in, out] : g_state.replies)
            if (in == event) replies.push_back(out);
    }
    if (handler) handler(event, data, size, userData);
    for (int32_t out : replies) Emit(out, nullptr, 0);
}

// The result comes from the test's handler if one is set, otherwise from the default. A handler
// that only wants some requests can pass the rest to AppStandInDefaultRequest.
int32_t AppLogicOnGuiRequest(int32_t request, void* data, uint32_t size, AppLogic*)
{
    AppStandInRequestHandler handler = nullptr;
    void* userData = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        // Recorded before it is answered, so the saved bytes show the request as it arrived, even
        // when the answer is written into the same buffer.
        g_state.requests.push_back(MakeRecord(request, data, size));
        handler = g_state.requestHandler;
        userData = g_state.requestUserData;
    }
    if (handler) return handler(request, data, size, userData);
    return AppStandInDefaultRequest(request, data, size);
}

// Only private requests are examined; others succeed with 0 and their data is left alone. A
// private request with null data or the wrong structure size returns 1.
int32_t AppStandInDefaultRequest(int32_t request, void* data, uint32_t size)
{
    if (request != ZELTO_CLIENT_REQUEST_PRIVATE) return 0;
    if (size != sizeof(ZeltoClientRequestPrivate_) || !data) {
        STANDIN_LOG(QEL_LOG_LEVEL_ERROR, "Parameter size is invalid!");
        return 1;
    }
    AppLogic* logic = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        logic = g_state.logic;
    }
    return OnGuiPrivateRequest(logic, static_cast<ZeltoClientRequestPrivate_*>(data));
}

// Returns 0 when the request was handled or its type is unknown, and 1 when its data is null or
// not exactly the expected size. Answers are written back into the request's own buffer.
int32_t OnGuiPrivateRequest(AppLogic*, ZeltoClientRequestPrivate_* request)
{
    uint8_t* data = static_cast<uint8_t*>(request->data);
    uint64_t size = request->dataSize;
    auto sizeIs = [&](uint64_t expected) {
        if (data && size == expected) return true;
        STANDIN_LOG(QEL_LOG_LEVEL_ERROR, "Parameter size is invalid!");
        return false;
    };
    switch (request->requestType) {
    case ZELTO_CLIENT_PRIVATE_REQUEST_IS_APPROVED_DOMAIN: {  // answer in byte 257
        if (!sizeIs(258)) return 1;
        char host[258];
        std::memcpy(host, data, 257);
        // The text field is bytes 0 to 256 and may fill them without a terminator, so the extra
        // byte in host ends the string.
        host[257] = '\0';
        // A host that is not approved is still a successful request; the verdict is in the buffer,
        // not in the return value.
        data[257] = DomainApproved(host) ? 1 : 0;
        return 0;
    }
    case ZELTO_CLIENT_PRIVATE_REQUEST_SAVE_APPROVED_DOMAIN: {  // the text only, no answer byte
        if (!sizeIs(257)) return 1;
        char host[258];
        std::memcpy(host, data, 257);
        host[257] = '\0';
        // Nothing is stored for an empty name or one an existing entry already matches, which
        // keeps repeated saves from using up slots.
        if (!*host || DomainApproved(host)) return 0;
        // With a free slot the modulo changes nothing. When the list is full, FirstEmptyDomainSlot
        // returns the array length, the remainder is 0, and the new name replaces slot 0.
        uint32_t slot = FirstEmptyDomainSlot() % APP_CONFIGURATION_APPROVED_DOMAINS;
        AppConfigurationSetApprovedDomainNamesListAt(nullptr, host, slot);
        return 0;
    }
    case ZELTO_CLIENT_PRIVATE_REQUEST_SET_VIRTUAL_CAMERA_BUFFER:  // width, height
        return sizeIs(8) ? 0 : 1;
    case ZELTO_CLIENT_PRIVATE_REQUEST_GET_LAYOUT:  // five values
        if (!sizeIs(20)) return 1;
        // The layout is reported as all zeros, so callers get defined values rather than what
        // their buffer held.
        std::memset(data, 0, 20);
        return 0;
    case ZELTO_CLIENT_PRIVATE_REQUEST_GET_AUDIO_ENERGY_INFO:  // renderer, capturer
        if (!sizeIs(8)) return 1;
        std::memset(data, 0, 8);
        return 0;
    default:
        STANDIN_LOG(QEL_LOG_LEVEL_WARNING,
                    "Received ZELTO_CLIENT_REQUEST_PRIVATE that is unknown!(requestType = %d)",
                    static_cast<int>(request->requestType));
        return 0;
    }
}

// The context must be the AppLogic pointer or null. Helper events take the same path as GUI
// events, so they are recorded in the same list and can trigger replies.
void AppLogicOnHelperEvent(int32_t event, const void* data, uint32_t size, void* context)
{
    AppLogicOnGuiEvent(event, data, size, static_cast<AppLogic*>(context));
}

// ------------------------------------------------------------ helper server

AppHelperServer* AppHelperServerConstruct(AppHelperServer* server,
                                          const AppHelperServerParams* params,
                                          AppHelperServerHandler handler, void* context,
                                          QelAllocator* allocator)
{
    Count(APP_STANDIN_COUNT_HELPER_CONSTRUCT);
    {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        // Stored before the failure check, so the requested port can be read even when
        // construction is made to fail. Null params record 0.
        g_state.helperPort = params ? params->port : 0;
    }
    if (ShouldFail(APP_STANDIN_STEP_HELPER_CONSTRUCT)) return nullptr;
    std::memset(server, 0, sizeof(*server));
    if (params) server->params = *params;
    server->handler = handler;
    server->context = context;
    server->allocator = allocator;
    return server;
}

bool AppHelperServerStart(AppHelperServer* server, int32_t* error)
{
    Count(APP_STANDIN_COUNT_HELPER_START);
    if (ShouldFail(APP_STANDIN_STEP_HELPER_START)) {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        // The code comes from AppStandInSetHelperStartError, or is the bind error by default. The
        // server is left not started.
        if (error) *error = g_state.helperStartError;
        return false;
    }
    server->started = true;
    if (error) *error = 0;
    return true;
}

void AppHelperServerStop(AppHelperServer* server)
{
    Count(APP_STANDIN_COUNT_HELPER_STOP);
    server->started = false;
}

void AppHelperServerDestruct(AppHelperServer* server)
{
    Count(APP_STANDIN_COUNT_HELPER_DESTRUCT);
    std::memset(server, 0, sizeof(*server));
}

// ------------------------------------------------------------ platform services

void AppWpadInit() { Count(APP_STANDIN_COUNT_WPAD_INIT); }
void AppWpadUninit() { Count(APP_STANDIN_COUNT_WPAD_UNINIT); }

// The folders are recorded before the scripted result is decided, so they can be checked after a
// failure too.
bool AppCertificateStoreInitialize(const char* logFolder, const char* certificateFolder,
                                   const char* installationFolder)
{
    Count(APP_STANDIN_COUNT_CERTIFICATE_STORE);
    {
        std::lock_guard<std::recursive_mutex> lock(g_mutex);
        g_state.certArgs[0] = logFolder ? logFolder : "";
        g_state.certArgs[1] = certificateFolder ? certificateFolder : "";
        g_state.certArgs[2] = installationFolder ? installationFolder : "";
    }
    return !ShouldFail(APP_STANDIN_STEP_CERTIFICATE_STORE);
}

// ------------------------------------------------------------ log dialog

QelLogDialog* QelLogDialogConstruct(QelLogDialog* dialog, const char* title,
                                    QelLogListener* listener, QelAllocator* allocator)
{
    Count(APP_STANDIN_COUNT_LOG_DIALOG_CONSTRUCT);
    if (ShouldFail(APP_STANDIN_STEP_LOG_DIALOG_CONSTRUCT)) return nullptr;
    dialog->title = title;
    dialog->listener = listener;
    dialog->allocator = allocator;
    dialog->shown = 0;
    return dialog;
}

void QelLogDialogDestruct(QelLogDialog* dialog)
{
    Count(APP_STANDIN_COUNT_LOG_DIALOG_DESTRUCT);
    std::memset(dialog, 0, sizeof(*dialog));
}

// Returns at once; showing the dialog only raises its own count and the shared counter.
void QelLogDialogShowDialog(QelLogDialog* dialog)
{
    Count(APP_STANDIN_COUNT_LOG_DIALOG_SHOW);
    ++dialog->shown;
}

// ------------------------------------------------------------ scripting

void AppStandInReset()
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    AppLogic* logic = g_state.logic;  // a constructed logic stays reachable
    g_state = State();
    // Without this, events emitted after a reset would find no logic and be dropped until the next
    // construction.
    g_state.logic = logic;
}

// Sets the number of failures rather than adding to it, so 0 cancels any left over. Steps out of
// range are ignored.
void AppStandInFailStep(AppStandInStep step, int times)
{
    if (step < 0 || step >= APP_STANDIN_NUM_STEPS) return;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_state.failTimes[step] = times;
}

// The index is not range-checked; a value matching no entry, such as -1, turns the failure off.
void AppStandInFailInitEntry(int index)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_state.failInitEntry = index;
}

void AppStandInSetHelperStartError(int32_t error)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_state.helperStartError = error;
}

int AppStandInGetCount(AppStandInCounter counter)
{
    if (counter < 0 || counter >= APP_STANDIN_NUM_COUNTERS) return 0;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return g_state.counters[counter];
}

int AppStandInGetInitCount(int index)
{
    if (index < 0 || index >= APP_STANDIN_NUM_INIT_ENTRIES) return 0;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return g_state.initCounts[index];
}

int AppStandInGetUninitCount(int index)
{
    if (index < 0 || index >= APP_STANDIN_NUM_INIT_ENTRIES) return 0;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return g_state.uninitCounts[index];
}

// Net number of modules up: three initialised and one uninitialised gives 2. A module initialised
// twice counts twice.
int AppStandInGetInitializedModules()
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    int n = 0;
    for (int i = 0; i < APP_STANDIN_NUM_INIT_ENTRIES; ++i)
        n += g_state.initCounts[i] - g_state.uninitCounts[i];
    return n;
}

void AppStandInSetConfiguration(uint32_t currentLanguage, uint32_t miniDumpType,
                                const char* logLevelsAndCategories)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_state.language = currentLanguage;
    g_state.miniDumpType = miniDumpType;
    g_state.filter = logLevelsAndCategories ? logLevelsAndCategories : "";
}

// The return value tells whether a non-empty identifier has been recorded; the buffer is written
// either way.
bool AppStandInGetLastEndpointId(char* buffer, uint32_t size)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    QelStrLCpy(buffer, g_state.endpointId.c_str(), size);
    return !g_state.endpointId.empty();
}

bool AppStandInGetRoomSystemMode() { return AppLogicGetRoomSystemMode(); }

// The four values are left, top, right, bottom. They are copied even when the result is false, in
// which case they may belong to an earlier logic.
bool AppStandInGetLastRect(int32_t rect[4])
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    std::memcpy(rect, g_state.rect, sizeof(g_state.rect));
    return g_state.haveRect;
}

void* AppStandInGetLastContext()
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return g_state.context;
}

int32_t AppStandInGetLastHelperPort()
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return g_state.helperPort;
}

// The buffer must hold APP_LOGIC_NUM_FEATURES bytes, which is the length copied.
void AppStandInGetFeatures(uint8_t features[7])
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    std::memcpy(features, g_state.features, APP_LOGIC_NUM_FEATURES);
}

bool AppStandInGetAudioOnly()
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return g_state.audioOnly;
}

bool AppStandInGetLogWindow()
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return g_state.logWindow;
}

// A null output is skipped; the single size applies to each buffer that is given.
void AppStandInGetLastCertificateStoreArgs(char* logFolder, char* certificateFolder,
                                           char* installationFolder, uint32_t size)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (logFolder) QelStrLCpy(logFolder, g_state.certArgs[0].c_str(), size);
    if (certificateFolder) QelStrLCpy(certificateFolder, g_state.certArgs[1].c_str(), size);
    if (installationFolder) QelStrLCpy(installationFolder, g_state.certArgs[2].c_str(), size);
}

int AppStandInGetInEventCount()
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return static_cast<int>(g_state.events.size());
}

// The lock is held across the lookup because GetRecorded takes none itself. Indexes run from 0 in
// order of arrival.
bool AppStandInGetInEvent(int index, int32_t* code, void* buffer, uint32_t capacity,
                          uint32_t* size)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return GetRecorded(g_state.events, index, code, buffer, capacity, size);
}

int AppStandInGetRequestCount()
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return static_cast<int>(g_state.requests.size());
}

bool AppStandInGetRequest(int index, int32_t* code, void* buffer, uint32_t capacity,
                          uint32_t* size)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return GetRecorded(g_state.requests, index, code, buffer, capacity, size);
}

// Null restores the default answers. The user data must outlive a call already under way, as that
// call works with the pair it copied earlier.
void AppStandInSetRequestHandler(AppStandInRequestHandler handler, void* userData)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_state.requestHandler = handler;
    g_state.requestUserData = userData;
}

// The handler observes events and has no return value; scripted replies are sent whether or not
// one is set.
void AppStandInSetEventHandler(AppStandInEventHandler handler, void* userData)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_state.eventHandler = handler;
    g_state.eventUserData = userData;
}

bool AppStandInEmitOutEvent(int32_t event, const void* data, uint32_t size)
{
    return Emit(event, data, size);
}
