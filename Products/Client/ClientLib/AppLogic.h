#pragma once
// The application logic of the client core: the entry points the client
// library calls. Until the logic lands, its stand-in
// (StandIns/AppLogicStandIn.cpp) records what it is handed and tests script
// it through StandIns/AppStandInTesting.h.
#include "SDK/Qel/Os/QelAllocator.h"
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

struct AppLogic
{
    AppLogicOutEventCallback callback;
    void* callbackData;
    void* context;
    bool haveRect;
    AppLogicRect rect;
    QelAllocator* allocator;
    bool started;
    char endpointId[128];
};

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

// The helper server's event handler.
void AppLogicOnHelperEvent(int32_t event, const void* data, uint32_t size, void* context);
