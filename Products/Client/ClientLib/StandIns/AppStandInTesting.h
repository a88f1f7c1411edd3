#pragma once
// Scripting and recording API of the interim stand-ins (tests and the test
// build of the host program).
//
// Failures: AppStandInFailStep(step, n) makes the next n calls of a step fail
// (n < 0: every call until reset); AppStandInFailInitEntry(i) makes entry i
// (0-12, a stand-in's entry) of the client library's init table fail. In-events and requests are
// recorded with their code and payload bytes; a handler may answer requests
// and react to in-events (for example by emitting out-events through the
// logic's callback with AppStandInEmitOutEvent).
#include <cstdint>

enum AppStandInStep
{
    APP_STANDIN_STEP_CONFIGURATION_CONSTRUCT = 0,
    APP_STANDIN_STEP_LOGIC_CONSTRUCT,
    APP_STANDIN_STEP_LOGIC_START,
    APP_STANDIN_STEP_LOGIC_STOP,
    APP_STANDIN_STEP_HELPER_CONSTRUCT,
    APP_STANDIN_STEP_HELPER_START,
    APP_STANDIN_STEP_CERTIFICATE_STORE,
    APP_STANDIN_STEP_EVENT_QUEUE, // the logic's event queue refuses an in-event
    APP_STANDIN_NUM_STEPS
};

enum AppStandInCounter
{
    APP_STANDIN_COUNT_CONFIGURATION_CONSTRUCT = 0,
    APP_STANDIN_COUNT_CONFIGURATION_DESTRUCT,
    APP_STANDIN_COUNT_LOGIC_CONSTRUCT,
    APP_STANDIN_COUNT_LOGIC_DESTRUCT,
    APP_STANDIN_COUNT_LOGIC_START,
    APP_STANDIN_COUNT_LOGIC_STOP,
    APP_STANDIN_COUNT_HELPER_CONSTRUCT,
    APP_STANDIN_COUNT_HELPER_START,
    APP_STANDIN_COUNT_HELPER_STOP,
    APP_STANDIN_COUNT_HELPER_DESTRUCT,
    APP_STANDIN_COUNT_WPAD_INIT,
    APP_STANDIN_COUNT_WPAD_UNINIT,
    APP_STANDIN_COUNT_CERTIFICATE_STORE,
    APP_STANDIN_COUNT_AUTO_LOGIN,
    APP_STANDIN_COUNT_CREDENTIAL_MONITOR,
    APP_STANDIN_COUNT_READY_EVENT,
    APP_STANDIN_COUNT_VALIDATE_DEVICES,
    APP_STANDIN_COUNT_SET_FEATURES,
    APP_STANDIN_NUM_COUNTERS
};

#define APP_STANDIN_NUM_INIT_ENTRIES 13
// The entries still served by stand-ins: entry 0 (the media-session client),
// entry 9 (the RAVO client) and entry 11 (the portal client); the others are
// the real modules. Entry 0 counts three times while the library runs: the
// application framework and the conference client initialise it too.
#define APP_STANDIN_NUM_STANDIN_INIT_ENTRIES 5

// Forgets every script, record and counter (and the approved domains).
void AppStandInReset();

void AppStandInFailStep(AppStandInStep step, int times);
void AppStandInFailInitEntry(int index); // -1: none
void AppStandInSetHelperStartError(int32_t error);

int AppStandInGetCount(AppStandInCounter counter);
int AppStandInGetInitCount(int index);
int AppStandInGetUninitCount(int index);
// Number of init-table modules currently initialised (0 when all are down).
int AppStandInGetInitializedModules();

// What the configuration stand-in answers.
void AppStandInSetConfiguration(uint32_t currentLanguage, uint32_t miniDumpType,
                                const char* logLevelsAndCategories);

// The far-end camera control settings ('Fecc Controller', 'Fecc Endpoint')
// and the enabled portal features the stand-ins answer.
void AppStandInSetFecc(uint32_t controller, uint32_t endpoint);
void AppStandInSetPortalFeature(int32_t feature, bool enabled);

// What the library handed over (copies).
bool AppStandInGetLastEndpointId(char* buffer, uint32_t size);
bool AppStandInGetRoomSystemMode();
bool AppStandInGetLastRect(int32_t rect[4]); // false when NULL was passed
void* AppStandInGetLastContext();
int32_t AppStandInGetLastHelperPort();
void AppStandInGetFeatures(uint8_t features[7]);
bool AppStandInGetAudioOnly();
bool AppStandInGetLogWindow();
void AppStandInGetLastCertificateStoreArgs(char* logFolder, char* certificateFolder,
                                           char* installationFolder, uint32_t size);

// Recorded in-events and requests (payload bytes as they were on entry).
int AppStandInGetInEventCount();
bool AppStandInGetInEvent(int index, int32_t* code, void* buffer, uint32_t capacity,
                          uint32_t* size);
int AppStandInGetRequestCount();
bool AppStandInGetRequest(int index, int32_t* code, void* buffer, uint32_t capacity,
                          uint32_t* size);

typedef int32_t (*AppStandInRequestHandler)(int32_t request, void* data, uint32_t size,
                                            void* userData);
typedef void (*AppStandInEventHandler)(int32_t event, const void* data, uint32_t size,
                                       void* userData);
// NULL restores the default (requests answer 0, private requests are served
// by OnGuiPrivateRequest; in-events are only recorded).
void AppStandInSetRequestHandler(AppStandInRequestHandler handler, void* userData);
void AppStandInSetEventHandler(AppStandInEventHandler handler, void* userData);
// The default request handling, for handlers that only override some codes.
int32_t AppStandInDefaultRequest(int32_t request, void* data, uint32_t size);

// Reports an out-event through the callback of the constructed logic; false
// when no logic is constructed.
bool AppStandInEmitOutEvent(int32_t event, const void* data, uint32_t size);

// "<in-event>:<out-event>,...": the stand-in logic answers each listed
// in-event with the out-event, without payload (for programs driven from
// outside, such as the host under test).
void AppStandInSetEventReplies(const char* text);
