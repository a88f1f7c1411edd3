#pragma once
// The application logic of the client core: the entry points the client
// library calls. Until the logic lands, its stand-in
// (StandIns/AppLogicStandIn.cpp) records what it is handed and tests script
// it through StandIns/AppStandInTesting.h.
#include "SDK/Qel/ConferenceServer/ConfData/QelCsConfData.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Signaling/QelSource.h"
#include "SDK/Qel/Utils/QelUnordered.h"
#include "Products/Client/ClientLib/ZeltoClientRecords.h"

#include <cstdint>

// Same shape as the client API's out-event callback.
typedef void (*AppLogicOutEventCallback)(int32_t event, const void* data, uint32_t size,
                                         void* userData);

struct AppLogicRect
{
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// The seven optional-feature switches, in the client API's order.
#define APP_LOGIC_NUM_FEATURES 7

// The call states the far-end camera control asks about.
enum AppState_
{
    APP_STATE_JOINING = 5,
    APP_STATE_JOINED = 6,
};

// The participant map: UserId -> (UserId, ParticipantUri) and ParticipantUri
// -> index in the stored copy of the conference participant list.
QEL_UNORDERED_DECLARE(QelString, QelProperty)
QEL_UNORDERED_DECLARE(QelString, QelInt)

struct AppConfiguration;

struct AppLogic
{
    QelAllocator* allocator;
    AppLogicOutEventCallback callback;
    void* callbackData;
    void* context;
    bool haveRect;
    AppLogicRect rect;
    bool started;
    char endpointId[128];
    AppConfiguration* configuration;
    QelMutex lock;
    int32_t state;      // AppState_
    void* media;        // the application media object, NULL when none
    char localUri[257]; // the local participant's URI
    bool lectureMode;
    bool guestTagOn;
    char guestTag[20];
    QelUnordered_QelString__QelProperty participantsByUserId;
    QelUnordered_QelString__QelInt participantsByUri;
    QelVector_QelCsConfDataParserParticipantType participantList;
};
typedef AppLogic AppLogic_;

// Room-system mode is a start parameter of the library, set before
// construction.
void AppLogicSetRoomSystemMode(bool flag);
bool AppLogicGetRoomSystemMode();

AppLogic* AppLogicConstruct(AppLogic* logic, AppLogicOutEventCallback callback, void* callbackData,
                            void* context, const AppLogicRect* rect, QelAllocator* allocator);
void AppLogicDestruct(AppLogic* logic);
bool AppLogicStart(AppLogic* logic, const char* endpointId);
bool AppLogicStop(AppLogic* logic);
bool AppLogicSetZeltoControlFeatures(AppLogic* logic, const uint8_t* features);
void AppLogicInitiateAutoLogin(AppLogic* logic);
void AppLogicStartUserCredentialMonitor(AppLogic* logic);
void AppLogicSendZeltoClientReadyEvent(AppLogic* logic);
void AppLogicValidateDeviceList(AppLogic* logic);

// In-events are copied (the caller's record may be reused at once);
// requests run synchronously and return 0 or a non-zero result code.
void AppLogicOnGuiEvent(int32_t event, const void* data, uint32_t size, AppLogic* logic);
int32_t AppLogicOnGuiRequest(int32_t request, void* data, uint32_t size, AppLogic* logic);
// The client-API request 199999 (ZELTO_CLIENT_REQUEST_PRIVATE).
int32_t OnGuiPrivateRequest(AppLogic* logic, ZeltoClientRequestPrivate_* request);

// Whether a portal feature is enabled in the current feature list (the
// default for an unlisted one).
bool LogicIsPortalFeaturesEnabled(AppLogic* logic, int32_t feature, bool defaultValue);
#define APP_LOGIC_FEATURE_ROUTER_PARTICIPANT_INFORMATION 15

// The helper server's event handler.
void AppLogicOnHelperEvent(int32_t event, const void* data, uint32_t size, void* context);
