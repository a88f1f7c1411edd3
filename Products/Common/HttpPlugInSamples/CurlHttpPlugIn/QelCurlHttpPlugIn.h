#pragma once
// The HTTP stack implemented on libcurl. One stack serves every thread; each
// session sends complete exchanges and keeps no connection between them.
#include "Products/Common/HttpStack/QelHttpStack.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"

struct QelCurlHttpStack
{
    QelHttpStack base;
    QelAllocator* allocator;
};

struct QelCurlHttpSession
{
    QelHttpSession base;
    QelString url;
    QelAllocator* allocator;
};

// NULL when the stack cannot be allocated or the log category registered.
// The first stack also initialises libcurl for the process.
QelCurlHttpStack* QelCurlHttpStackCreate(QelAllocator* allocator);
void QelCurlHttpStackDestroy(QelCurlHttpStack* stack);
QelHttpStack* QelCurlHttpStackGetBase(QelCurlHttpStack* stack);

// The stack's createSession slot.
QelHttpSession* CurlHttpCreateSession(QelHttpStack* stack, const char* url,
                                      QelAllocator* allocator);
void QelCurlHttpSessionDestroy(QelCurlHttpSession* session);
QelHttpSession* QelCurlHttpSessionGetHttpSession(QelCurlHttpSession* session);
const char* QelCurlHttpSessionGetUrlCStr(const QelCurlHttpSession* session);

bool QelCurlHttpSessionConnect(QelHttpSession* session);
void QelCurlHttpSessionDisconnect(QelHttpSession* session);
// One exchange, tried once more with the other proxy-authentication method
// when the proxy refused the first; true only for a final HTTP status 200.
bool QelCurlHttpSessionSendRequest(QelHttpSession* session, const QelHttpRequest* request,
                                   const QelHttpControl* control, QelHttpResponse* response);

// With current true the process's default proxy-authentication method
// (libcurl's CURLAUTH_BASIC or CURLAUTH_NTLM), else the other one.
unsigned long GetAuthenticationMethod(bool current);
// libcurl's write function: appends to the body string.
size_t CurlWriteFunc(void* data, size_t size, size_t count, void* body);
