#pragma once
// The local helper server: lets programs on the same machine talk to a
// running endpoint over loopback (127.0.0.1 and ::1), with one UDP and one
// TCP socket per family on one port. Datagrams carry "ping" and the quit
// command; TCP carries small HTTP GET requests (sign-in and guest links,
// questions about the endpoint). What it learns goes to the event callback.
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Transport/QelTransport.h"

#include <cstdint>

typedef void (*AppHelperServerHandler)(int32_t event, const void* data, uint32_t size,
                                       void* context);

// Events posted to the handler: AppHelperEvent_ (AppLogicEvents.h).
struct AppHelperClientLink_ // 386 bytes
{
    uint8_t reserved; // 0
    char portalAddress[257];
    char key[128];
};

struct AppHelperServerParams
{
    char endpointId[87];
    int32_t port;
};

// The four sockets, in the order UDP IPv4, UDP IPv6, TCP IPv4, TCP IPv6.
#define APP_HELPER_SERVER_SOCKETS 4

struct AppHelperServer;
struct AppHelperServerReceiver
{
    QelTransportReceiver base; // first member
    AppHelperServer* server;
    QelTransport* transport;
    QelTransportSocket* socket;
};

struct AppHelperServer
{
    QelAllocator* allocator;
    void* context;
    AppHelperServerHandler handler;
    QelTransportSocket* sockets[APP_HELPER_SERVER_SOCKETS];
    AppHelperServerReceiver receivers[APP_HELPER_SERVER_SOCKETS];
    bool bound[APP_HELPER_SERVER_SOCKETS];
    char endpointId[87];
    uint16_t port;
    AppHelperServerParams params;
    bool started;
};

// Start errors.
#define APP_HELPER_SERVER_ERROR_NO_TRANSPORTS 1
#define APP_HELPER_SERVER_ERROR_BIND 2

AppHelperServer* AppHelperServerConstruct(AppHelperServer* server,
                                          const AppHelperServerParams* params,
                                          AppHelperServerHandler handler, void* context,
                                          QelAllocator* allocator);
// True (error 0) when at least one TCP socket is bound.
bool AppHelperServerStart(AppHelperServer* server, int32_t* error);
void AppHelperServerStop(AppHelperServer* server);
void AppHelperServerDestruct(AppHelperServer* server);

// The client-link enable flag of the page (private request 302400): whether
// "canhandleguestlink" is answered "yes" and guest links are handed over.
void AppHelperServerSetClientLinkEnabled(bool enabled);
bool AppHelperServerGetClientLinkEnabled();
