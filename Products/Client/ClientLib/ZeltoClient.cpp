// The client library's public interface: running states, the two locks, the
// initialise and start steps with the errors they report, and the way
// in-events and requests reach the application logic.
#include "ZeltoClient.h"

#include "AppConfiguration.h"
#include "AppHelperServer.h"
#include "AppLogSettings.h"
#include "AppLogic.h"
#include "AppMachineInformation.h"
#include "AppCertificateStore.h"
#include "Products/Common/WpadClient/AppWpad.h"
#include "AppStrings.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/QelLogListeners.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelProcessor.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Client/QelClientInit.h"
#include "Samples/AudioPluginSamples/OpusPlugin/QelOpusPlugIn.h"
#include "Samples/AudioPluginSamples/SpeexPlugin/QelSpeexPlugIn.h"
#include "Samples/AudioPluginSamples/RedPlugin/QelRedPlugIn.h"
#include "SDK/Qel/AppFramework/QelAppFramework.h"
#include "SDK/Qel/ConferenceServer/ZeltoProxy/QelCsZeltoProxy.h"
#include "SDK/Qel/ConferenceServer/WebProxy/QelCsWebProxy.h"
#include "SDK/Qel/ConferenceServer/Tls/QelCsTls.h"
#include "Samples/CryptoPluginSamples/SrtpPlugin/SrtpPlugIn.h"
#include "Products/Common/RavoClient/AppRavoClient.h"
#include "Products/Common/ZcapClient/AppZcapClient.h"
#include "Products/Common/ZcsoapClient/AppZcsoapClient.h"
#include "SDK/Qel/ConferenceServer/ConfClient/QelCsConfClient.h"
#include "ZeltoClientTesting.h"
#include "AppLogicDevices.h"
#include "AppLogicInternal.h"
#include "AppSignIn.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace
{

// A normal life runs 0, 1, 2, 3, 4 and back to 1. A start whose steps fail goes from 2 to 0,
// because it also releases what the initialise steps built. A stop whose AppLogicStop fails stays
// at 4, and from there ZeltoClientStop can be called again.
enum RunningStatus : int32_t
{
    STATUS_UNINITIALIZED = 0,
    STATUS_INITIALIZED = 1,
    STATUS_STARTING = 2,
    STATUS_STARTED = 3,
    STATUS_STOPPING = 4,
};

// Filter used when the caller gives none or an empty one. A filter found in the configuration
// replaces it later, in StepConfiguration.
const char* const DEFAULT_LOG_LEVELS_AND_CATEGORIES =
    "fatal error warning info@App info@AppRavoClient info@QelApp info@QelH264SvcPace "
    "info@AppWebProxy";
const uint32_t DEFAULT_MAX_LOG_FILE_SIZE = 50000000;
const char* const DEFAULT_PATH_TO_LOG_DIR = "./";
const char* const DEFAULT_LOG_FILE_PREFIX = "ZeltoDesktop_";
// The text around the tag matters: OwnBuildTag skips the first seven characters and trims the end,
// so a change of form here needs a change there.
const char* const ZELTO_CLIENT_BUILD_TAG_CVS = "$Name: TAG_ZC_3_5_0_0009 $";

// ------------------------------------------------------------ library state

std::atomic<int32_t> ZeltoClientRunningStatus{STATUS_UNINITIALIZED};
// A status forced by tests of the logic alone (-1: none).
std::atomic<int32_t> g_forcedStatus{-1};
// Held during the start steps and during a stop. It exists only between Initialize and
// Uninitialize, so functions look at the running status before they lock it.
QelMutex ZeltoClientControlMutex;
// Lent to the application through ZeltoClientSynchronizeStart and ZeltoClientSynchronizeEnd; start
// and stop do not take it.
QelMutex ZeltoClientMutexForApplication;
// True only while both mutexes exist, so that Uninitialize destructs them once.
bool g_mutexesConstructed = false;

// The callback pairs; read from any thread (console lines), so guarded.
std::mutex g_callbackMutex;
// The pair in force now. Callback and data change together under the lock, so a reader can't
// combine the callback of one pair with the data of another.
ZeltoClientOutEventCallback outEventCb = nullptr;
void* outEventCbData = nullptr;
// The pair that was in force before start; StopLocked puts it back.
ZeltoClientOutEventCallback outEventCbSave = nullptr;
void* outEventCbDataSave = nullptr;

// Holds 0, 1, 2 or 100. Initialize turns it into a flag for the log settings, and consoleLogCb
// forwards lines only at 100.
std::atomic<int32_t> consoleLogConfig{0};
AppLogSettings logSettings;
bool logSettingsConstructed = false;
AppStrings appStrings;
bool appStringsConstructed = false;
AppConfiguration appConfigStorage;
// Points at appConfigStorage from StepConfiguration until its undo, and is null otherwise.
AppConfiguration* appConfig = nullptr;
AppLogic logicStorage;
std::atomic<AppLogic*> logic{nullptr}; // published once start has completed
AppHelperServer appHelperServerStorage;
AppHelperServer* appHelperServer = nullptr;
bool g_wpadInitialized = false;
// What the start steps built; their undo functions release it.
AppLogic* g_builtLogic = nullptr;
bool g_logicStarted = false;
bool g_helperStarted = false;
// Declared early because Uninitialize, which stands above the start steps, ends the discovery that
// a stop leaves running.
void UndoWebProxyDiscovery();
uint32_t g_miniDumpType = 0;

// The texts below are written by start and read from any thread.
std::mutex g_textMutex;
// Room for 26 characters and the NUL. Empty until the first start fills it, which
// ZeltoClientGetProductTag tests for.
char buildTag[27] = "";
std::mutex g_instanceIdMutex;
// Room for 12 characters and the NUL, the same limit that ZeltoClientSetEndpointInstanceId
// enforces.
char instanceId[13] = "";
// This and the directory and key texts below hold defaults that start replaces only with non-empty
// values. Nothing resets them, so a value given to one start still holds for the next one that
// leaves it out.
char ZELTODESKTOP_PRODUCT_NAME[260] = "ZeltoDesktop";
char ZELTO_PROGFILES_DIR[260] = "\\Zelto\\Zelto Desktop\\";
char CONFIG_KEY_PATH[260] = "SOFTWARE\\Zelto\\Zelto Desktop\\";
char ZELTO_MYDOCS_DIR[260] = "\\Zelto Desktop\\";
char ZELTO_DIR[260] = "\\Zelto";
char CERT_FILE_DIR[260] = "";
char INSTALLED_APP_DIR[260] = "";
// Zero means that no helper server is wanted.
int32_t portNumber = 0;

QelAllocator* g_allocator = nullptr;     // the library's allocator while initialised
QelAllocator* g_testAllocator = nullptr; // test override for start's objects

std::atomic<QelLogCategory> g_appCategory{QEL_LOG_CATEGORY_INVALID};
std::atomic<QelLogCategory> g_appGuiCategory{QEL_LOG_CATEGORY_INVALID};
std::atomic<QelLogCategory> g_appGuiUserCategory{QEL_LOG_CATEGORY_INVALID};

// Calls inside ZeltoClientSendEvent/SendRequest. A stop waits for them to
// leave before it destroys the application logic they call into.
std::atomic<int> g_callsInFlight{0};
// This thread's share of g_callsInFlight. A stop made from inside a request subtracts it, or it
// would wait for itself for ever.
thread_local int t_callsInFlight = 0;

// The modules the library initialises, in this order.
const QelInitTableEntry kModules[] = {
    {QelClientInitialize, QelClientUninitialize},
    {QelOpusPlugInInitialize, QelOpusPlugInUninitialize},
    {QelSpeexPlugInInitialize, QelSpeexPlugInUninitialize},
    {QelRedPlugInInitialize, QelRedPlugInUninitialize},
    {QelAppFrameworkInitialize, QelAppFrameworkUninitialize},
    {QelCsZeltoProxyInitialize, QelCsZeltoProxyUninitialize},
    {QelCsWebProxyInitialize, QelCsWebProxyUninitialize},
    {QelCsTlsInitialize, QelCsTlsUninitialize},
    {SrtpPlugInInitialize, SrtpPlugInUninitialize},
    {AppRavoClientInitialize, AppRavoClientUninitialize},
    {AppZcapClientInitialize, AppZcapClientUninitialize},
    {AppZcsoapClientInitialize, AppZcsoapClientUninitialize},
    {QelCsConfClientInitialize, QelCsConfClientUninitialize},
};
const size_t kNumInits = sizeof(kModules) / sizeof(kModules[0]);

// The library's init table calls each module through these entries, which
// tests can make fail one at a time and which count what is initialised.
std::atomic<int> g_failInitEntry{-1};
std::atomic<int> g_initializedEntries{0};

// The table takes plain function pointers without an argument, so the module's index has to be
// part of the function itself, as a template parameter. A forced failure returns before the module
// is touched, and the count goes up only after success.
template <size_t I> bool InitEntry()
{
    if (g_failInitEntry.load() == int(I) || !kModules[I].initialize())
        return false;
    ++g_initializedEntries;
    return true;
}

template <size_t I> void UninitEntry()
{
    kModules[I].uninitialize();
    --g_initializedEntries;
}

// Expands the index list into one pair of entries per module: index 0 gives InitEntry<0> with
// UninitEntry<0>, and so on through kModules. A module added to kModules is picked up here without
// further changes.
template <size_t... I> constexpr auto MakeInits(std::index_sequence<I...>)
{
    return std::array<QelInitTableEntry, sizeof...(I)>{{{InitEntry<I>, UninitEntry<I>}...}};
}
const auto inits = MakeInits(std::make_index_sequence<kNumInits>());

struct CategoryDef
{
    const char* name;
    const char* description;
};
// The first entry has to stay first: Initialize reports a failure at index 0 with message type 6
// and at later indexes with type 7.
const CategoryDef kCategories[] = {
    {"QelApp", "Application framework"},
    {"AppRavoClient", "XML-based protocol with Server"},
    {"App", "Main Application"},
    {"AppEvents", "Application events"},
    {"AppStats", "Media, network and performance statistics"},
    {"AppGui", "Application GUI"},
    {"ClientPlugins", "Client plugins logs"},
    {"AppGuiUser", "Application Gui User Actions"},
    {"AppWebProxy", "ZeltoClient WebProxy"},
    {"QelCsZeltoProxy", "Zelto Proxy Client"},
};

// Drops the line while the "App" category is not registered, so it can be used before Initialize.
// The do/while makes it one statement, which lets it stand under an if without braces.
#define APP_LOG(level, ...)                                                                        \
    do                                                                                             \
    {                                                                                              \
        QelLogCategory category_ = g_appCategory.load(std::memory_order_relaxed);                  \
        if (category_ != QEL_LOG_CATEGORY_INVALID)                                                 \
            QEL_LOG(level, category_, __VA_ARGS__);                                                \
    } while (0)

// Takes the place of a null callback, so that the reporting code has something to call.
void EmptyCallback(int32_t, const void*, uint32_t, void*) {}

void SetCallbackPair(ZeltoClientOutEventCallback callback, void* data)
{
    std::lock_guard<std::mutex> lock(g_callbackMutex);
    outEventCb = callback;
    outEventCbData = data;
}

// Out-event 100 with a message type and, when given, a first message code.
void ReportUserMessage(ZeltoClientOutEventCallback callback, void* data, uint32_t messageType,
                       uint32_t firstCode, bool haveCode)
{
    // The callback runs on the calling thread before this function returns, and the message lives
    // on this function's stack, so a receiver has to copy what it wants to keep.
    if (!callback)
        return;
    // Cleared first, so that codes which are not given reach the callback as 0.
    ZeltoClientUserMessageType_ message;
    std::memset(&message, 0, sizeof(message));
    message.messageType = messageType;
    if (haveCode)
        message.messageCode[0] = firstCode;
    callback(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE, &message, sizeof(message), data);
}

// Null and the empty string count alike as not given.
const char* OrDefault(const char* text, const char* fallback)
{
    return text && *text ? text : fallback;
}

// Holds borrowed pointers, not copies. They have to stay valid until the initialise or start call
// that uses them returns.
struct LogParams
{
    const char* filter;
    uint32_t maxSize;
    const char* folder;
    const char* prefix;
};

// Each value falls back on its own: params with only a folder keep that folder and get the default
// filter, size and prefix. Null params give all four defaults, and a size of 0 means the default
// size.
LogParams TakeLogParams(const ZeltoClientLogParams_* params)
{
    LogParams p;
    p.filter = OrDefault(params ? params->levelsAndCategories : nullptr,
                         DEFAULT_LOG_LEVELS_AND_CATEGORIES);
    p.maxSize =
        params && params->maxLogFileSize ? params->maxLogFileSize : DEFAULT_MAX_LOG_FILE_SIZE;
    p.folder = OrDefault(params ? params->logFolder : nullptr, DEFAULT_PATH_TO_LOG_DIR);
    p.prefix = OrDefault(params ? params->logFilePrefix : nullptr, DEFAULT_LOG_FILE_PREFIX);
    return p;
}

// The two loggers are set separately, so a failure on one doesn't keep the filter from the other.
// A bad filter is only written to the console and doesn't fail the caller.
void ApplyFilterToLoggers(const char* filter, const char* badText)
{
    if (!logSettingsConstructed)
        return;
    if (!AppLogSettingsSetLogParamFromString(&logSettings, APP_LOG_SETTINGS_LOGGER_CONSOLE, filter))
        ConsoleMsg("%s", badText);
    if (!AppLogSettingsSetLogParamFromString(&logSettings, APP_LOG_SETTINGS_LOGGER_FILE, filter))
        ConsoleMsg("%s", badText);
}

// The initialise steps, shared by ZeltoClientInitialize and a start from
// status 0.
bool Initialize(const LogParams& params, ZeltoClientOutEventCallback callback, void* data)
{
    // The data goes along with the callback, as it has no meaning without it.
    if (!callback)
    {
        callback = EmptyCallback;
        data = nullptr;
    }
    // The Qel OS layer comes first, and each later failure in this function ends by uninitialising
    // it.
    if (!QelOsInitialize())
    {
        ConsoleMsg("Initialize(): QelOsInitialize() returned error!\n");
        ReportUserMessage(callback, data, 5, 6, true); // InitErrorZeltoSdkBase
        return false;
    }
    // Categories are registered before the mutexes and the module table, so that failures in those
    // steps can already be written with APP_LOG.
    for (size_t i = 0; i < sizeof(kCategories) / sizeof(kCategories[0]); ++i)
    {
        if (QelLogRegisterCategory(kCategories[i].name, kCategories[i].description) ==
            QEL_LOG_CATEGORY_INVALID)
        {
            ConsoleMsg("Initialize(): QelLogRegisterCategory() returned error for category %s!\n",
                       kCategories[i].name);
            if (i == 0)
                ReportUserMessage(callback, data, 6, 7, true); // InitErrorFrameworkLog
            else
                ReportUserMessage(callback, data, 7, 9, true); // InitErrorZeltoDesktopLog
            QelOsUninitialize();
            return false;
        }
    }
    // From here on APP_LOG and the GUI log functions have a valid category to write to.
    g_appCategory = QelLogGetCategoryByName("App");
    g_appGuiCategory = QelLogGetCategoryByName("AppGui");
    g_appGuiUserCategory = QelLogGetCategoryByName("AppGuiUser");

    // A mutex failure is only logged and raises no out-event. What was built so far is released in
    // reverse order.
    if (!QelMutexConstruct(&ZeltoClientControlMutex))
    {
        APP_LOG(QEL_LOG_LEVEL_ERROR, "Failed to contruct mutex for ZeltoClientControlMutex!");
        QelOsUninitialize();
        return false;
    }
    if (!QelMutexConstruct(&ZeltoClientMutexForApplication))
    {
        APP_LOG(QEL_LOG_LEVEL_ERROR,
                "Failed to contruct mutex for ZeltoClientMutexForApplication!");
        QelMutexDestruct(&ZeltoClientControlMutex);
        QelOsUninitialize();
        return false;
    }
    g_mutexesConstructed = true;

    // The flag is true for console modes 2 and 100 and false for 0 and 1, so the mode has to be
    // configured before initialise to count here.
    logSettingsConstructed =
        AppLogSettingsConstruct(&logSettings, consoleLogConfig.load() > 1, params.folder,
                                params.prefix, params.maxSize, QelMallocAllocatorGet()) != nullptr;
    // Not fatal: the library goes on without log settings. The false flag keeps the filter, the
    // destructor and the accessors away from the object.
    if (!logSettingsConstructed)
    {
        ConsoleMsg("Initialize(): AppLogSettingsConstruct() returned error!\n");
        ReportUserMessage(callback, data, 3, 0, false); // CannotWriteLogFile
    }

    // On failure the mutexes, the log settings and the OS layer are released right here.
    // Uninitialize isn't called, as it would also run QelInitTableUninitialize on a table that did
    // not come up.
    if (!QelInitTableInitialize(inits.data(), kNumInits))
    {
        APP_LOG(QEL_LOG_LEVEL_ERROR, "QelInitTableInitialize() returned error!\n");
        ReportUserMessage(callback, data, 9, 12, true); // InitErrorSdkClient
        g_mutexesConstructed = false;
        QelMutexDestruct(&ZeltoClientMutexForApplication);
        QelMutexDestruct(&ZeltoClientControlMutex);
        if (logSettingsConstructed)
        {
            AppLogSettingsDestruct(&logSettings);
            logSettingsConstructed = false;
        }
        QelOsUninitialize();
        return false;
    }

    // The modules of the init table register their categories, so the
    // filter is applied only now.
    ApplyFilterToLoggers(params.filter, "Initialize(): bad log level/category string!\n");
    // Set last, so a non-null allocator means that the initialise steps have completed.
    g_allocator = QelMallocAllocatorGet();
    return true;
}

// Releases what Initialize built.
void Uninitialize()
{
    // The caller must have released the control mutex, since it is destructed here.
    // ZeltoClientStart unlocks it before it calls this after a failed start.
    g_allocator = nullptr;
    if (g_mutexesConstructed)
    {
        g_mutexesConstructed = false;
        QelMutexDestruct(&ZeltoClientMutexForApplication);
        QelMutexDestruct(&ZeltoClientControlMutex);
    }
    // The modules go down before the log settings and the OS layer that were built ahead of them.
    QelInitTableUninitialize(inits.data(), kNumInits);
    if (logSettingsConstructed)
    {
        AppLogSettingsDestruct(&logSettings);
        logSettingsConstructed = false;
    }
    // Does nothing when discovery never ran or when a failed start has already undone it.
    UndoWebProxyDiscovery();
    QelOsUninitialize();
}

QelAllocator* StartAllocator()
{
    return g_testAllocator ? g_testAllocator : g_allocator;
}

// Null or empty text leaves the current value in place. The caller holds g_textMutex.
void CopyStartText(char* global, size_t size, const char* text)
{
    if (text && *text)
        QelStrLCpy(global, text, size);
}

// The library's own tag: the CVS tag less "$Name: " and its trailing spaces
// and "$".
void OwnBuildTag(char* out, size_t size)
{
    // Seven is the length of "$Name: ". The loop below takes "$" and then the space off the end
    // and stops at the last digit, which leaves "TAG_ZC_3_5_0_0009".
    std::string tag = ZELTO_CLIENT_BUILD_TAG_CVS + 7;
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '$'))
        tag.pop_back();
    QelStrLCpy(out, tag.c_str(), size);
}

// Skips any number of leading dashes and ignores case, so "AudioOnly", "-audioonly" and
// "--AUDIOONLY" all match "AudioOnly".
bool OptionWordIs(const char* word, const char* name)
{
    while (*word == '-')
        ++word;
    return QelStrCaseCmp(word, name) == 0;
}

// Polls once a millisecond until only this thread's own calls are left. With three calls in
// flight, one of them on this thread, it returns when the count is down to 1. The status must have
// left 3 beforehand, or new callers could keep the count up.
void WaitForCallersToLeave()
{
    // A caller on this thread (an out-event callback run inside a request
    // that stops the library) cannot leave before this returns.
    while (g_callsInFlight.load() > t_callsInFlight)
        QelThreadSleep(QelTimeMsecs(1));
}

// ------------------------------------------------------------ start steps
//
// Start runs these steps in order. When one fails, the steps done before it
// are undone in reverse order; stop undoes every step the same way, except
// web-proxy discovery, which runs once and ends when the library
// uninitialises.

struct StartContext
{
    // The pointers in this struct are borrowed from ZeltoClientStart and are good only while it
    // runs.
    const LogParams* params;
    // May be null, unlike the callback used to report failures, for which start puts in
    // EmptyCallback.
    ZeltoClientOutEventCallback callback; // handed to the logic
    void* callbackData;
    void* logicContext;
    const ZeltoClientVideoRect_* videoRect;
    ZeltoClientAppStringsInfo_* stringsInfo;
    const ZeltoClientStartParams_* startParams;
    bool roomSystem;
    // Points at a local copy that start made under g_textMutex, so the steps can read it without
    // the lock.
    const char* certFileDir;
    const char* installedAppDir;
    QelAllocator* allocator;
    int32_t helperError; // what the helper server's start reported
};

// A step that fails must clean up after itself, because only the steps before it are undone. An
// undo must also cope with a step that succeeded without building anything, such as a helper step
// when no helper is wanted; the flags and null checks in the undo functions see to that.
struct StartStep
{
    bool (*run)(StartContext& context); // false: start fails
    void (*undo)();                     // NULL: nothing to undo
    bool keptByStop;                    // stop leaves it to uninitialise
    uint32_t messageType;               // out-event 100 on failure (0: none)
    uint32_t messageCode;
};

// Has to run before StepConfiguration, which sets the language on these strings.
bool StepStrings(StartContext& c)
{
    if (!AppStringsConstruct(&appStrings, c.stringsInfo, c.allocator))
    {
        APP_LOG(QEL_LOG_LEVEL_FATAL, "AppStringsConstruct() returned error!");
        ConsoleMsg("ZeltoClientStart(): AppStringsConstruct() returned error!\n");
        return false;
    }
    appStringsConstructed = true;
    return true;
}

void UndoStrings()
{
    if (appStringsConstructed)
    {
        AppStringsDestruct(&appStrings);
        appStringsConstructed = false;
    }
}

// Builds nothing, so it needs no undo. A processor without SSE2 ends the start here, before the
// configuration and the logic are built.
bool StepProcessor(StartContext&)
{
    if (QelProcessorHasSse2())
        return true;
    APP_LOG(QEL_LOG_LEVEL_FATAL, "QelProcessorHasSse2() returned FALSE!");
    ConsoleMsg("ZeltoClientStart(): QelProcessorHasSse2() returned FALSE!\n");
    return false;
}

// Only a failed construction stops the start. A language that can't be set and a bad filter are
// logged, and the start goes on.
bool StepConfiguration(StartContext& c)
{
    appConfig = AppConfigurationConstruct(&appConfigStorage, c.params->folder, c.allocator);
    if (!appConfig)
    {
        APP_LOG(QEL_LOG_LEVEL_FATAL, "AppConfigurationConstruct() returned error!");
        return false;
    }
    g_miniDumpType = AppConfigurationGetMiniDumpType(appConfig);
    if (!AppStringsSetCurrentLanguage(&appStrings, AppConfigurationGetCurrentLanguage(appConfig)))
        APP_LOG(QEL_LOG_LEVEL_WARNING, "Could not set language!");

    // The string object owns the text that configFilter points into, so it has to live until the
    // last use of that pointer.
    const std::string configuredFilter = AppConfigurationGetLogLevelsAndCategories(appConfig);
    const char* configFilter = configuredFilter.c_str();
    // An empty filter in the configuration leaves the one applied by Initialize in force.
    if (*configFilter)
    {
        APP_LOG(QEL_LOG_LEVEL_WARNING,
                "log levels and categories set in registry, will be changed to %s!", configFilter);
        if (logSettingsConstructed)
        {
            // The configured filter replaces the one given to initialise.
            for (int logger : {APP_LOG_SETTINGS_LOGGER_CONSOLE, APP_LOG_SETTINGS_LOGGER_FILE})
                if (!AppLogSettingsSetLogParamFromString(&logSettings, logger, configFilter))
                    APP_LOG(QEL_LOG_LEVEL_ERROR, "bad log level/category string!");
        }
    }
    return true;
}

void UndoConfiguration()
{
    if (appConfig)
    {
        AppConfigurationDestruct(appConfig);
        appConfig = nullptr;
    }
}

bool StepCertificates(StartContext& c)
{
    // The export failing only costs the trusted certificates: start goes on.
    if (!AppCertificateStoreInitialize(c.params->folder, c.certFileDir, c.installedAppDir))
        APP_LOG(QEL_LOG_LEVEL_WARNING, "AppCertificateStoreInitialize() returned error!");
    return true;
}

bool StepConstructLogic(StartContext& c)
{
    // Stays unfilled when there is no video rectangle; rectArg is then null and the contents are
    // not passed on.
    AppLogicRect rect;
    const AppLogicRect* rectArg = nullptr;
    if (const ZeltoClientVideoRect_* videoRect = c.videoRect)
    {
        APP_LOG(QEL_LOG_LEVEL_DEBUG, "videoRect: x = %d y = %d w = %u h = %u", videoRect->x,
                videoRect->y, videoRect->width, videoRect->height);
        rect.left = videoRect->x;
        rect.top = videoRect->y;
        // Turns position and size into edges: x = 100 with width 640 gives right = 740. The sum is
        // made in 64 bits so that a negative position adds up as a signed number: -50 with 640
        // gives 590.
        rect.right = static_cast<int32_t>(static_cast<int64_t>(videoRect->x) + videoRect->width);
        rect.bottom = static_cast<int32_t>(static_cast<int64_t>(videoRect->y) + videoRect->height);
        rectArg = &rect;
    }
    else
    {
        APP_LOG(QEL_LOG_LEVEL_DEBUG, "will pass NULL for videoRect");
    }
    // Room system mode and configuration are handed over ahead of the construction, through calls
    // that take no logic object.
    AppLogicSetRoomSystemMode(c.roomSystem);
    AppLogicSetConfiguration(appConfig);
    // The result is kept in g_builtLogic and not yet in logic, so requests from other threads
    // can't reach an object that is still being started.
    g_builtLogic = AppLogicConstruct(&logicStorage, c.callback, c.callbackData, c.logicContext,
                                     rectArg, c.allocator);
    if (!g_builtLogic)
    {
        APP_LOG(QEL_LOG_LEVEL_FATAL, "AppLogicConstruct() returned error!");
        return false;
    }
    g_builtLogic->configuration = appConfig;
    return true;
}

void UndoConstructLogic()
{
    if (g_builtLogic)
    {
        AppLogicDestruct(g_builtLogic);
        g_builtLogic = nullptr;
    }
}

// The flag lets a second start after a stop pass through without initialising discovery again, as
// a stop leaves it running.
bool StepWebProxyDiscovery(StartContext&)
{
    if (!g_wpadInitialized)
    {
        AppWpadInit();
        g_wpadInitialized = true;
    }
    return true;
}

void UndoWebProxyDiscovery()
{
    if (g_wpadInitialized)
    {
        AppWpadUninit();
        g_wpadInitialized = false;
    }
}

bool StepStartLogic(StartContext&)
{
    char endpointId[66];
    AppMachineGetEndpointId(endpointId, sizeof(endpointId));
    char id[13];
    {
        // Copies the id under its lock, so that a change made on another thread can't alter it
        // halfway. An id set after this point counts from the next start.
        std::lock_guard<std::mutex> lock(g_instanceIdMutex);
        QelStrLCpy(id, instanceId, sizeof(id));
    }
    // Without an instance id the machine's endpoint id is used as it is. With the id "a1" the text
    // "-a1" is added to its end.
    if (id[0])
    {
        APP_LOG(QEL_LOG_LEVEL_INFO, "Using instanceId (%s)", id);
        std::string full = std::string(endpointId) + "-" + id;
        if (full.size() >= 65)
            APP_LOG(QEL_LOG_LEVEL_FATAL,
                    "End point ID (%s) is too long. It has to be 64 bytes or less", full.c_str());
        QelStrLCpy(endpointId, full.c_str(), sizeof(endpointId));
        APP_LOG(QEL_LOG_LEVEL_INFO, "Using End point ID (%s), after appending instanceId (%s)",
                endpointId, id);
    }
    if (!AppLogicStart(g_builtLogic, endpointId))
    {
        APP_LOG(QEL_LOG_LEVEL_FATAL, "AppLogicStart() returned error!");
        return false;
    }
    // Kept apart from g_builtLogic, because the logic can be constructed without being started,
    // and only a started one is to be stopped.
    g_logicStarted = true;
    return true;
}

// Does its work when a later step, such as the helper server, fails. In a normal stop StopLocked
// has already stopped the logic and cleared the flag, so this does nothing.
void UndoStartLogic()
{
    if (g_logicStarted)
    {
        AppLogicStop(g_builtLogic);
        g_logicStarted = false;
    }
}

// Both helper steps ask this question, so they agree on whether there is a server. Without start
// parameters or with port 0 both succeed and build nothing.
bool HelperWanted(const StartContext& c)
{
    return c.startParams && portNumber != 0;
}

bool StepConstructHelper(StartContext& c)
{
    if (!HelperWanted(c))
        return true;
    AppHelperServerParams helperParams;
    std::memset(&helperParams, 0, sizeof helperParams);
    // The endpoint id is read from the logic object, so the logic has to exist before this step.
    QelStrLCpy(helperParams.endpointId, g_builtLogic->endpointId, sizeof helperParams.endpointId);
    helperParams.port = portNumber;
    // The server's events go to the logic, given here as the context. The reverse undo order takes
    // the server down before the logic it points to.
    appHelperServer = AppHelperServerConstruct(&appHelperServerStorage, &helperParams,
                                               AppLogicOnHelperEvent, g_builtLogic, c.allocator);
    if (!appHelperServer)
    {
        APP_LOG(QEL_LOG_LEVEL_FATAL, "AppHelperServerConstruct() returned error!");
        return false;
    }
    return true;
}

void UndoConstructHelper()
{
    if (appHelperServer)
    {
        AppHelperServerDestruct(appHelperServer);
        appHelperServer = nullptr;
    }
}

// Leaves the server's error in the context, where RunStartSteps reads it to decide whether the
// user gets a message.
bool StepStartHelper(StartContext& c)
{
    if (!HelperWanted(c))
        return true;
    c.helperError = 0;
    if (!AppHelperServerStart(appHelperServer, &c.helperError))
    {
        APP_LOG(QEL_LOG_LEVEL_FATAL, "AppHelperServerStart() returned error!");
        return false;
    }
    g_helperStarted = true;
    return true;
}

void UndoStartHelper()
{
    if (g_helperStarted)
    {
        AppHelperServerStop(appHelperServer);
        g_helperStarted = false;
    }
}

// The start order, with the out-event 100 each failure reports.
const StartStep kStartSteps[] = {
    {StepStrings, UndoStrings, false, 14, 24},
    {StepProcessor, nullptr, false, 15, 26},
    {StepConfiguration, UndoConfiguration, false, 9, 12},
    {StepCertificates, nullptr, false, 0, 0},
    {StepConstructLogic, UndoConstructLogic, false, 10, 14},
    {StepWebProxyDiscovery, UndoWebProxyDiscovery, true, 0, 0},
    {StepStartLogic, UndoStartLogic, false, 11, 15},
    {StepConstructHelper, UndoConstructHelper, false, 12, 16},
    {StepStartHelper, UndoStartHelper, false, 13, 17},
};
constexpr size_t kNumStartSteps = sizeof(kStartSteps) / sizeof(kStartSteps[0]);

// Undoes the first `done` steps in reverse order; stopping keeps the steps
// that last until uninitialise.
void UndoStartSteps(size_t done, bool stopping)
{
    // Tests i before lowering it, which is what an unsigned counter needs: done = 3 visits 2, 1
    // and 0, and done = 0 visits nothing.
    for (size_t i = done; i-- > 0;)
    {
        const StartStep& step = kStartSteps[i];
        // Only a normal stop spares the steps marked keptByStop. After a failed start they are
        // undone too.
        if (step.undo && !(stopping && step.keptByStop))
            step.undo();
    }
}

// Runs the steps; on failure reports it, undoes what was done and returns
// false.
bool RunStartSteps(StartContext& context, ZeltoClientOutEventCallback report, void* reportData)
{
    for (size_t i = 0; i < kNumStartSteps; ++i)
    {
        const StartStep& step = kStartSteps[i];
        if (step.run(context))
            continue;
        // A helper server that cannot bind its port is expected when another
        // instance runs: no message for the user.
        bool silent =
            step.run == StepStartHelper && context.helperError == APP_HELPER_SERVER_ERROR_BIND;
        // The callback runs here with the control mutex still held and before the earlier steps
        // are undone.
        if (step.messageType != 0 && !silent)
            ReportUserMessage(report, reportData, step.messageType, step.messageCode, true);
        // Passes i and not i + 1, so the failed step itself is left out: a failure at index 4
        // undoes steps 3 to 0.
        UndoStartSteps(i, false);
        return false;
    }
    return true;
}

// Stops the logic and releases what start built. Called with the control
// mutex held in status 3 or 4.
bool StopLocked()
{
    // Set first, so that ZeltoClientSendEvent and ZeltoClientSendRequest turn new callers away
    // from now on.
    ZeltoClientRunningStatus = STATUS_STOPPING;
    APP_LOG(QEL_LOG_LEVEL_INFO, "Stopping client - started");
    // On failure the logic stays published and the status stays at 4. A later stop comes through
    // here again and retries, as g_logicStarted is still true.
    if (g_logicStarted && !AppLogicStop(g_builtLogic))
    {
        APP_LOG(QEL_LOG_LEVEL_ERROR, "AppLogicStop() returned error!");
        return false;
    }
    g_logicStarted = false;
    // Callers inside the logic leave before it goes away.
    logic = nullptr;
    // Must come after the status and the pointer have changed and before the undo steps, which
    // destruct the logic that those callers may be using.
    WaitForCallersToLeave();
    // A completed start has run all steps, so all are undone except web-proxy discovery.
    UndoStartSteps(kNumStartSteps, true);
    {
        // Out-events go back to the pair that was set before the start.
        std::lock_guard<std::mutex> lock(g_callbackMutex);
        outEventCb = outEventCbSave;
        outEventCbData = outEventCbDataSave;
    }
    APP_LOG(QEL_LOG_LEVEL_INFO, "Stopping client - completed");
    // Back to status 1, with modules, mutexes and log settings still in place, so the next start
    // can skip the initialise steps.
    ZeltoClientRunningStatus = STATUS_INITIALIZED;
    return true;
}

void consoleLogCb(const char* line)
{
    if (consoleLogConfig.load() != 100 || !line)
        return;
    // The pair is copied and the lock released before the call. The callback may itself print to
    // the console, which would come back here and block on a lock still held by the same thread.
    ZeltoClientOutEventCallback callback;
    void* data;
    {
        std::lock_guard<std::mutex> lock(g_callbackMutex);
        callback = outEventCb;
        data = outEventCbData;
    }
    if (!callback)
        return;
    // The receiver gets the full 2048 bytes each time, whatever the length of the line. Unused
    // bytes are zero, and a line of more than 2047 characters is cut.
    char record[2048];
    std::memset(record, 0, sizeof(record));
    QelStrLCpy(record, line, sizeof(record));
    callback(ZELTO_CLIENT_PRIVATE_OUT_EVENT_CONSOLE_LOG, record, sizeof(record), data);
}

} // namespace

// ------------------------------------------------------------ lifecycle

bool ZeltoClientInitialize(ZeltoClientOutEventCallback callback, void* callbackData,
                           const ZeltoClientLogParams_* logParams)
{
    // Accepted only in status 0. A second call returns false before it can replace the callbacks
    // in force.
    if (ZeltoClientRunningStatus.load() != STATUS_UNINITIALIZED)
        return false;
    // Stored ahead of the initialise steps, so that their console lines can already reach the
    // callback in mode 100.
    SetCallbackPair(callback, callbackData);
    ConsoleMsg("ZeltoClientInitialize(): eventCb = %p data = %p\n",
               reinterpret_cast<void*>(callback), callbackData);
    LogParams params = TakeLogParams(logParams);
    if (!Initialize(params, callback, callbackData))
    {
        ConsoleMsg("ZeltoClientInitialize(): Initialize() returned error!\n");
        return false;
    }
    ZeltoClientRunningStatus = STATUS_INITIALIZED;
    return true;
}

// Works from status 0 as well as 1, running the initialise steps itself if needed. Parameters and
// texts are taken in first, then the steps run under the control mutex, then the logic is
// published. A second call while the library is started returns true and leaves callbacks and
// texts as they are.
bool ZeltoClientStart(ZeltoClientOutEventCallback callback, void* callbackData,
                      const ZeltoClientLogParams_* logParams, void* logicContext,
                      const ZeltoClientVideoRect_* videoRect,
                      ZeltoClientAppStringsInfo_* stringsInfo,
                      const ZeltoClientStartParams_* startParams, bool roomSystem)
{
    int32_t status = ZeltoClientRunningStatus.load();
    if (status == STATUS_STARTED)
    {
        APP_LOG(QEL_LOG_LEVEL_INFO, "ZeltoClient is already running");
        return true;
    }
    // A stop that has not completed (status 4) keeps the logic: the library
    // does not run, so a start cannot report success.
    if (status == STATUS_STARTING || status == STATUS_STOPPING)
    {
        APP_LOG(QEL_LOG_LEVEL_WARNING,
                "ZeltoClient cannot be started as it is not in initialized state (%d)", status);
        return false;
    }
    if (logic.load())
    {
        APP_LOG(QEL_LOG_LEVEL_ERROR,
                "ZeltoClient logic is already initialized. Can not be reinitialized");
        return true;
    }

    {
        // The lock has to be gone before ConsoleMsg below, because in mode 100 that line ends up
        // in consoleLogCb, which takes the same mutex.
        std::lock_guard<std::mutex> lock(g_callbackMutex);
        outEventCbSave = outEventCb;
        outEventCbDataSave = outEventCbData;
        outEventCb = callback;
        outEventCbData = callbackData;
    }
    ConsoleMsg("SetEventCallback(): eventCb = %p data = %p\n", reinterpret_cast<void*>(callback),
               callbackData);
    LogParams params = TakeLogParams(logParams);

    // Held only while the texts are stored and copied, and released before the initialise steps,
    // which can take longer and call out.
    std::unique_lock<std::mutex> textLock(g_textMutex);
    if (startParams)
    {
        CopyStartText(ZELTO_PROGFILES_DIR, sizeof(ZELTO_PROGFILES_DIR),
                      startParams->programFilesDir);
        CopyStartText(CONFIG_KEY_PATH, sizeof(CONFIG_KEY_PATH), startParams->configKeyPath);
        CopyStartText(ZELTODESKTOP_PRODUCT_NAME, sizeof(ZELTODESKTOP_PRODUCT_NAME),
                      startParams->productName);
        CopyStartText(ZELTO_MYDOCS_DIR, sizeof(ZELTO_MYDOCS_DIR), startParams->myDocsDir);
        CopyStartText(ZELTO_DIR, sizeof(ZELTO_DIR), startParams->zeltoDir);
        CopyStartText(CERT_FILE_DIR, sizeof(CERT_FILE_DIR), startParams->certFileDir);
        CopyStartText(INSTALLED_APP_DIR, sizeof(INSTALLED_APP_DIR), startParams->installedAppDir);
        portNumber = startParams->portNumber;
    }
    // Decided anew at each start: without a tag from the caller the library's own comes back,
    // where the texts above would keep their earlier value.
    if (startParams && startParams->buildTag && *startParams->buildTag)
        QelStrLCpy(buildTag, startParams->buildTag, sizeof(buildTag));
    else
        OwnBuildTag(buildTag, sizeof(buildTag));
    // Local copies let the rest of the start use these texts after the lock is released.
    char currentBuildTag[sizeof(buildTag)];
    QelStrLCpy(currentBuildTag, buildTag, sizeof(currentBuildTag));
    char certFileDir[sizeof(CERT_FILE_DIR)], installedAppDir[sizeof(INSTALLED_APP_DIR)];
    QelStrLCpy(certFileDir, CERT_FILE_DIR, sizeof(certFileDir));
    QelStrLCpy(installedAppDir, INSTALLED_APP_DIR, sizeof(installedAppDir));
    textLock.unlock();

    if (ZeltoClientRunningStatus.load() == STATUS_UNINITIALIZED)
    {
        if (!Initialize(params, callback, callbackData))
        {
            ConsoleMsg("ZeltoClientStart(): Initialize() returned error!\n");
            return false;
        }
        ZeltoClientRunningStatus = STATUS_INITIALIZED;
    }

    // Failures report out-event 100 through the callback given to start.
    ZeltoClientOutEventCallback report = callback ? callback : EmptyCallback;
    void* reportData = callback ? callbackData : nullptr;
    // Fetched only now, because Initialize may just have set the allocator.
    QelAllocator* allocator = StartAllocator();

    // Can't be locked any earlier: in a start from status 0 the mutex is built by the Initialize
    // call above.
    QelMutexLock(&ZeltoClientControlMutex);
    ZeltoClientRunningStatus = STATUS_STARTING;
    APP_LOG(QEL_LOG_LEVEL_INFO, "Build tag is %s", currentBuildTag);
    APP_LOG(QEL_LOG_LEVEL_INFO, "ZeltoClient tag is %s", ZELTO_CLIENT_BUILD_TAG_CVS);

    // The values follow the order of the fields in StartContext, so a field added there needs its
    // value in the same place here.
    StartContext context{&params,     callback,        callbackData, logicContext,
                         videoRect,   stringsInfo,     startParams,  roomSystem,
                         certFileDir, installedAppDir, allocator,    0};
    if (!RunStartSteps(context, report, reportData))
    {
        QelThreadSleep(QelTimeMsecs(100));
        // Released before Uninitialize, which destructs this mutex. The library then ends in
        // status 0, even if ZeltoClientInitialize had been called separately.
        QelMutexUnlock(&ZeltoClientControlMutex);
        Uninitialize();
        ZeltoClientRunningStatus = STATUS_UNINITIALIZED;
        return false;
    }

    AppLogic* newLogic = g_builtLogic;
    // The pointer is visible from here, but events and requests are still refused until the status
    // becomes 3 below.
    logic = newLogic;
    APP_LOG(QEL_LOG_LEVEL_INFO, "Client started");
    AppLogicValidateDeviceList(newLogic);
    if (startParams)
    {
        bool audioOnly = false, logWindow = false;
        // The list ends with a null pointer, and the list itself may be null.
        for (const char* const* word = startParams->optionWords; word && *word; ++word)
        {
            if (OptionWordIs(*word, "AudioOnly") || OptionWordIs(*word, "novideo"))
                audioOnly = true;
            if (OptionWordIs(*word, "LogWindow"))
                logWindow = true;
        }
        // Both settings are written on each start with parameters, so leaving a word out turns its
        // setting off. Without parameters the configuration keeps its own values.
        AppConfigurationSetAudioOnly(appConfig, audioOnly);
        AppConfigurationSetLogWindow(appConfig, logWindow);
    }
    ZeltoClientRunningStatus = STATUS_STARTED;
    QelMutexUnlock(&ZeltoClientControlMutex);

    // These calls come after the unlock and in status 3, so a callback that the ready event
    // triggers can send requests and doesn't meet a held control mutex.
    AppLogicInitiateAutoLogin(newLogic);
    AppLogicStartUserCredentialMonitor(newLogic);
    AppLogicSendZeltoClientReadyEvent(newLogic);
    APP_LOG(QEL_LOG_LEVEL_INFO, "Client start Completed");
    return true;
}

bool ZeltoClientStop()
{
    int32_t status = ZeltoClientRunningStatus.load();
    // Checked without the lock first, because in status 0 the mutex does not exist. Status 4 is
    // let through so that a stop that failed can be repeated.
    if (status != STATUS_STARTED && status != STATUS_STOPPING)
        return true;
    QelMutexLocker locker(&ZeltoClientControlMutex);
    // Another stop may have completed while this one waited for the lock.
    status = ZeltoClientRunningStatus.load();
    if (status != STATUS_STARTED && status != STATUS_STOPPING)
        return true;
    return StopLocked();
}

bool ZeltoClientUninitialize()
{
    int32_t status = ZeltoClientRunningStatus.load();
    if (status == STATUS_STARTING)
        return false; // a start is running on another thread
    if (status == STATUS_STARTED || status == STATUS_STOPPING)
    {
        // Never tear down under a running application logic.
        if (!ZeltoClientStop())
            return false;
        // Read again because a successful stop has moved the status to 1, and only then is there
        // something left to release.
        status = ZeltoClientRunningStatus.load();
    }
    if (status == STATUS_INITIALIZED)
        Uninitialize();
    // Cleared after the teardown, so that console lines written during it still find their
    // receiver. In status 0 this and the console reset are all that the call does.
    SetCallbackPair(nullptr, nullptr);
    AppConsoleDisable();
    consoleLogConfig = 0;
    ZeltoClientRunningStatus = STATUS_UNINITIALIZED;
    return true;
}

// Reads the status without a lock and so never waits, but a start or stop on another thread may
// change the answer at once.
bool ZeltoClientIsStarted()
{
    return ZeltoClientRunningStatus.load() == STATUS_STARTED;
}

// Waits for the control mutex, so while the start steps or a stop run on another thread it answers
// with their outcome. ZeltoClientIsStarted would return false at that moment.
bool ZeltoClientIsCurrentlyRunning()
{
    if (ZeltoClientRunningStatus.load() == STATUS_UNINITIALIZED)
        return false;
    QelMutexLocker locker(&ZeltoClientControlMutex);
    return ZeltoClientRunningStatus.load() == STATUS_STARTED;
}

bool ZeltoClientSynchronizeStart()
{
    if (ZeltoClientRunningStatus.load() == STATUS_UNINITIALIZED)
        return false;
    // Returns with the mutex held, so a true result has to be paired with
    // ZeltoClientSynchronizeEnd on the same thread. After false nothing is held and there is
    // nothing to end.
    QelMutexLock(&ZeltoClientMutexForApplication);
    return true;
}

bool ZeltoClientSynchronizeEnd()
{
    if (ZeltoClientRunningStatus.load() == STATUS_UNINITIALIZED)
        return false;
    QelMutexUnlock(&ZeltoClientMutexForApplication);
    return true;
}

void ZeltoClientFeatureControlConstructDefault(ZeltoClientFeatureControl_* control)
{
    std::memset(control, 0, sizeof(*control));
}

// Only possible between initialise and start. The status is tested once before the lock, as the
// mutex may not exist, and again under it, as a start may have come first.
bool ZeltoClientSetOptionalFeatures(const ZeltoClientFeatureControl_* control)
{
    if (!control || ZeltoClientRunningStatus.load() != STATUS_INITIALIZED)
        return false;
    QelMutexLocker locker(&ZeltoClientControlMutex);
    if (ZeltoClientRunningStatus.load() != STATUS_INITIALIZED)
        return false;
    // Guards the byte copy below: the struct must be exactly as many bytes long as there are
    // switches.
    static_assert(sizeof(ZeltoClientFeatureControl_) == APP_LOGIC_NUM_FEATURES, "seven switches");
    uint8_t switches[APP_LOGIC_NUM_FEATURES];
    std::memcpy(switches, control, sizeof(switches));
    // Works on the storage directly, since no logic has been published in this status.
    return AppLogicSetZeltoControlFeatures(&logicStorage, switches);
}

// ------------------------------------------------------------ traffic

namespace
{
// Counts the caller in for the duration of one call into the logic.
struct CallScope
{
    // The count goes up before the status is read, while a stop changes the status before it reads
    // the count. So either the caller sees the stop and leaves, or the stop sees the caller and
    // waits.
    CallScope()
    {
        g_callsInFlight.fetch_add(1);
        ++t_callsInFlight;
    }
    ~CallScope()
    {
        --t_callsInFlight;
        g_callsInFlight.fetch_sub(1);
    }
};
} // namespace

// False means that the event was not delivered because the library isn't started. True says only
// that it was handed over, as the handler's result is not passed back.
bool ZeltoClientSendEvent(int32_t event, const void* data, uint32_t size)
{
    CallScope scope;
    if (ZeltoClientRunningStatus.load() != STATUS_STARTED)
        return false;
    AppLogic* current = logic.load();
    if (!current)
        return false;
    AppLogicOnGuiEvent(event, data, size, current);
    return true;
}

// Returns 1 without calling the logic when the library isn't started; otherwise the result is the
// one the logic gives.
int32_t ZeltoClientSendRequest(int32_t request, void* data, uint32_t size)
{
    CallScope scope;
    if (ZeltoClientRunningStatus.load() != STATUS_STARTED)
        return 1;
    AppLogic* current = logic.load();
    if (!current)
        return 1;
    return AppLogicOnGuiRequest(request, data, size, current);
}

// ------------------------------------------------------------ version and identity

void ZeltoClientGetVersion(char* buffer, uint32_t size)
{
    if (!buffer)
        return;
    std::string tag;
    {
        std::lock_guard<std::mutex> lock(g_textMutex);
        tag = buildTag;
    }
    std::string text = tag;
    // Only tags with this marker are rewritten: "TAG_ZD_3_5_0_0009" becomes "3.5.0  (0009) ". The
    // library's own tag contains "TAG_ZC_" and comes out unchanged.
    if (tag.find("TAG_ZD_") != std::string::npos)
    {
        std::string runs[6];
        int count = 0;
        // Collects up to six runs of digits and ignores the rest of the tag. Each pass moves i
        // forward, either over a whole run or by one character.
        for (size_t i = 0; i < tag.size() && count < 6;)
        {
            // The cast keeps characters above 127 from becoming negative, which isdigit does not
            // allow.
            if (std::isdigit(static_cast<unsigned char>(tag[i])))
            {
                size_t start = i;
                while (i < tag.size() && std::isdigit(static_cast<unsigned char>(tag[i])))
                    ++i;
                runs[count++] = tag.substr(start, i - start);
            }
            else
            {
                ++i;
            }
        }
        // Needs at least three numbers, the last with two or more digits. "TAG_ZD_3_5_0" ends in a
        // single digit and is returned as it is.
        if (count >= 3 && runs[count - 1].size() >= 2)
        {
            text.clear();
            for (int i = 0; i < count - 1; ++i)
            {
                if (i)
                    text += ".";
                text += runs[i];
            }
            text += "  (" + runs[count - 1] + ") ";
        }
    }
    // Written only when the text and its NUL fit.
    if (text.size() < size)
        QelStrLCpy(buffer, text.c_str(), size);
}

// Takes no size: the buffer must have room for 24 bytes, and a longer product name is cut to 23
// characters.
void ZeltoClientGetProductName(char* buffer)
{
    std::lock_guard<std::mutex> lock(g_textMutex);
    if (buffer)
        QelStrLCpy(buffer, ZELTODESKTOP_PRODUCT_NAME, 24);
}

// The buffer must have room for 32 bytes. Before the first start there is no build tag, and the
// whole CVS string is returned, "$Name: " included.
void ZeltoClientGetProductTag(char* buffer)
{
    std::lock_guard<std::mutex> lock(g_textMutex);
    if (buffer)
        QelStrLCpy(buffer, buildTag[0] ? buildTag : ZELTO_CLIENT_BUILD_TAG_CVS, 32);
}

// Accepts at most 12 characters and rejects longer ids instead of cutting them. An empty string
// removes the id. The value is used by the next start.
bool ZeltoClientSetEndpointInstanceId(const char* text)
{
    if (!text || std::strlen(text) > 12)
        return false;
    std::lock_guard<std::mutex> lock(g_instanceIdMutex);
    QelStrLCpy(instanceId, text, sizeof(instanceId));
    return true;
}

// Null unless a start has completed. The library keeps ownership, and a stop doesn't wait for
// users of this pointer, because only events and requests are counted.
void* ZeltoClientGetAppLogic()
{
    return logic.load();
}

// ------------------------------------------------------------ console and logging

void ZeltoClientConsoleLogConfigure(int32_t mode)
{
    switch (mode)
    {
    case 0:
        AppConsoleDisable();
        break;
    case 1:
    case 2:
        AppConsoleEnable();
        break;
    // Besides enabling the console this passes its lines on as out-events. A later change to mode
    // 1 or 2 doesn't remove the callback; consoleLogCb then drops the lines itself.
    case 100:
        AppConsoleEnable();
        AppConsoleSetLogCallback(consoleLogCb);
        break;
    default:
        return; // ignored and not remembered
    }
    consoleLogConfig = mode;
}

void ZeltoClientConsoleLog(const char* text)
{
    if (text)
        ConsoleRaw(text);
}

void ZeltoClientConsoleLogFormatted(const char* format, ...)
{
    if (!format)
        return;
    va_list args;
    va_start(args, format);
    ConsoleMsgV(format, args);
    va_end(args);
}

namespace
{
// Ignores the message if the category isn't registered yet, the level is out of range or nobody
// listens. A null message is logged as an empty one.
void LogIn(std::atomic<QelLogCategory>& category, int level, const char* file, int line,
           const char* function, const char* message)
{
    QelLogCategory c = category.load(std::memory_order_relaxed);
    if (c == QEL_LOG_CATEGORY_INVALID || level < 0 || level >= QEL_LOG_NUM_LEVELS)
        return;
    if (!QelLogHasListener_(level, c))
        return;
    QelLogDo_(level, c, file, line, function, message ? message : "");
}
} // namespace

void ZeltoClientLog(int level, const char* file, int line, const char* function,
                    const char* message)
{
    // Differs from ZeltoClientLogUser only in the category, so a filter can treat GUI messages and
    // user actions separately.
    LogIn(g_appGuiCategory, level, file, line, function, message);
}

void ZeltoClientLogUser(int level, const char* file, int line, const char* function,
                        const char* message)
{
    LogIn(g_appGuiUserCategory, level, file, line, function, message);
}

void ZeltoClientLogFormatted(int level, const char* file, int line, const char* function,
                             const char* format, ...)
{
    QelLogCategory gui = g_appGuiCategory.load(std::memory_order_relaxed);
    // Accepts fewer levels than LogIn: those from QEL_LOG_LEVEL_ENTER upwards are dropped.
    if (!format || level < 0 || level >= QEL_LOG_LEVEL_ENTER || gui == QEL_LOG_CATEGORY_INVALID)
        return;
    // Asked before the formatting, so a message without a listener costs no formatting work.
    if (!QelLogHasListener(level, gui))
        return;
    char message[QEL_LOG_MESSAGE_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    // Returns the length the whole text would need, which can be more than was written; a negative
    // value means the formatting failed, and nothing is logged.
    int needed = std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (needed < 0)
        return;
    QelLogDo_(level, gui, file, line, function, message);
    // The NUL takes one byte, so a text exactly as long as the buffer has already lost its last
    // character. The shortened message is logged first, then this warning.
    if (needed >= static_cast<int>(sizeof(message)))
        APP_LOG(QEL_LOG_LEVEL_WARNING, "Formatted log message truncated");
}

void ZeltoClientNoLog() {}

void ZeltoClientNoLogFormatted(const char*, ...) {}

void ZeltoClientPrivateSetMaxLogFiles(int count)
{
    AppLogSettingsSetMaxLogFiles(count);
}

// ------------------------------------------------------------ test hooks

void ZeltoClientFailInitEntryForTesting(int index)
{
    // The index counts in the order of kModules, from 0: 2 makes the Speex entry fail. -1 matches
    // no entry and ends the forced failure.
    g_failInitEntry = index;
}

int ZeltoClientGetInitializedEntriesForTesting()
{
    return g_initializedEntries.load();
}

AppConfiguration* ZeltoClientGetConfigurationForTesting()
{
    return appConfig;
}

int32_t ZeltoClientGetRunningStatusForTesting()
{
    return ZeltoClientRunningStatus.load();
}

void ZeltoClientSetAllocatorForTesting(QelAllocator* allocator)
{
    // Reaches only what the start steps build, from the next start on; the log settings keep the
    // malloc allocator. Null brings the library's own allocator back.
    g_testAllocator = allocator;
}

int32_t ZeltoClientGetConsoleLogConfigForTesting()
{
    return consoleLogConfig.load();
}

AppLogSettings* ZeltoClientGetLogSettingsForTesting()
{
    // Null before initialise and also when the log settings could not be constructed, which
    // initialise tolerates.
    return logSettingsConstructed ? &logSettings : nullptr;
}

AppLogSettings* ZeltoClientLogSettings_()
{
    return logSettingsConstructed ? &logSettings : nullptr;
}

int32_t AppLogicRunningStatus_()
{
    // A forced status of 0 or more wins over the real one. Only this function looks at it; start,
    // stop and the request functions go by the real status.
    const int32_t forced = g_forcedStatus.load();
    return forced >= 0 ? forced : ZeltoClientRunningStatus.load();
}

void ZeltoClientForceRunningStatusForTesting(int32_t status)
{
    g_forcedStatus = status;
}
