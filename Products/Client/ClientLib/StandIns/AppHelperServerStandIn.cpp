// Stand-in for the local helper server: construct and start succeed unless a
// test makes them fail (with the start error it chose).
#include "Products/Client/ClientLib/AppHelperServer.h"

#include "AppStandInInternal.h"

#include <cstring>

// Keeps a server record through construct, start, stop and destruct, where each step bumps a
// counter and the first two can be made to fail. The port is noted in the shared state ahead of
// the failure check, so a test sees it even when construct returns null. The handler and context
// are stored, but nothing here calls them.
AppHelperServer* AppHelperServerConstruct(AppHelperServer* server,
                                          const AppHelperServerParams* params,
                                          AppHelperServerHandler handler, void* context,
                                          QelAllocator* allocator)
{
    AppStandInCount(APP_STANDIN_COUNT_HELPER_CONSTRUCT);
    {
        AppStandInLock lock;
        AppStandInGetState().helperPort = params ? params->port : 0;
    }
    if (AppStandInShouldFail(APP_STANDIN_STEP_HELPER_CONSTRUCT))
        return nullptr;
    std::memset(server, 0, sizeof(*server));
    if (params)
        server->params = *params;
    server->handler = handler;
    server->context = context;
    server->allocator = allocator;
    return server;
}

bool AppHelperServerStart(AppHelperServer* server, int32_t* error)
{
    AppStandInCount(APP_STANDIN_COUNT_HELPER_START);
    if (AppStandInShouldFail(APP_STANDIN_STEP_HELPER_START))
    {
        AppStandInLock lock;
        // The test's chosen error reaches the caller only through this pointer, which may be null;
        // started keeps its earlier value.
        if (error)
            *error = AppStandInGetState().helperStartError;
        return false;
    }
    server->started = true;
    if (error)
        *error = 0;
    return true;
}

void AppHelperServerStop(AppHelperServer* server)
{
    AppStandInCount(APP_STANDIN_COUNT_HELPER_STOP);
    server->started = false;
}

void AppHelperServerDestruct(AppHelperServer* server)
{
    AppStandInCount(APP_STANDIN_COUNT_HELPER_DESTRUCT);
    // Only the record is cleared; its memory stays with the caller.
    std::memset(server, 0, sizeof(*server));
}
