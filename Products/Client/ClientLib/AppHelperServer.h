#pragma once
// The local helper server (loopback sockets on a port). Until it lands, its
// stand-in is StandIns/AppHelperServerStandIn.cpp.
#include "SDK/Qel/Os/QelAllocator.h"

#include <cstdint>

typedef void (*AppHelperServerHandler)(int32_t event, const void* data, uint32_t size,
                                       void* context);

struct AppHelperServerParams
{
    int32_t port;
};

struct AppHelperServer
{
    AppHelperServerParams params;
    AppHelperServerHandler handler;
    void* context;
    QelAllocator* allocator;
    bool started;
};

// Start errors.
#define APP_HELPER_SERVER_ERROR_NO_TRANSPORTS 1
#define APP_HELPER_SERVER_ERROR_BIND 2

AppHelperServer* AppHelperServerConstruct(AppHelperServer* server,
                                          const AppHelperServerParams* params,
                                          AppHelperServerHandler handler, void* context,
                                          QelAllocator* allocator);
bool AppHelperServerStart(AppHelperServer* server, int32_t* error);
void AppHelperServerStop(AppHelperServer* server);
void AppHelperServerDestruct(AppHelperServer* server);
