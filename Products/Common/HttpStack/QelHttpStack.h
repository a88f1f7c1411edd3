#pragma once
// HTTP stack interface: the objects the portal connection and the file
// download use instead of an HTTP library. A stack implementation fills the
// two plug-in tables; everything per request travels in a control record of
// named string properties.
#include <cstdint>
#include <cstdio>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Signaling/QelSource.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelUnordered.h"

struct QelHttpStack;
struct QelHttpSession;
struct QelHttpRequest;
struct QelHttpResponse;
struct QelHttpControl;

// ---------------------------------------------------------------------------
// Property keys and values

extern const char* const QelHttpControlStringConnection;       // "Connection"
extern const char* const QelHttpControlStringCertificate;      // "Certificate"
extern const char* const QelHttpControlStringVerifyPeer;       // "VerifyPeer"
extern const char* const QelHttpControlStringUserAgent;        // "User-Agent"
extern const char* const QelHttpControlStringFileDownload;     // "FileDownload"
extern const char* const QelHttpControlStringSoapAction;       // "SoapAction"
extern const char* const QelHttpControlStringUserPass;         // "UserPass"
extern const char* const QelHttpControlStringWebProxyAddress;  // "WebProxyAddress"
extern const char* const QelHttpControlStringWebProxyPort;     // "WebProxyPort"
extern const char* const QelHttpControlStringWebProxyAuthInfo; // "WebProxyAuthInfo"
extern const char* const QelHttpControlStringUserName;         // "UserName"
extern const char* const QelHttpControlStringPassword;         // "Password"
extern const char* const QelHttpControlStringCac;              // "Cac"
extern const char* const QelHttpControlStringCacCertificate;   // "CacCertificate"

extern const char* const QelHttpControlStringValueTrue;      // "True"
extern const char* const QelHttpControlStringValueFalse;     // "False"
extern const char* const QelHttpControlStringValueSecure;    // "Secure"
extern const char* const QelHttpControlStringValueNonSecure; // "NonSecure"

// ---------------------------------------------------------------------------
// Request: the body to send.

struct QelHttpRequest
{
    QelString body;
};

QelHttpRequest* QelHttpRequestConstructDefault(QelHttpRequest* request, QelAllocator* allocator);
void QelHttpRequestDestruct(QelHttpRequest* request);
bool QelHttpRequestSetBodyCStr(QelHttpRequest* request, const char* text);
bool QelHttpRequestSetBody(QelHttpRequest* request, const QelString* body);
// "" when the body is empty.
const char* QelHttpRequestGetBodyCStr(const QelHttpRequest* request);
QelAllocator* QelHttpRequestGetAllocator(const QelHttpRequest* request);

// ---------------------------------------------------------------------------
// Response: what came back. Both status codes stay 0 until an exchange sets
// them; the plug-in status is the transport's own result.

struct QelHttpResponse
{
    QelString body;
    QelString redirectUrl;
    uint32_t httpStatusCode;
    uint32_t pluginStatusCode;
};

QelHttpResponse* QelHttpResponseConstructDefault(QelHttpResponse* response,
                                                 QelAllocator* allocator);
void QelHttpResponseDestruct(QelHttpResponse* response);
void QelHttpResponseSetHttpStatusCode(QelHttpResponse* response, uint32_t code);
uint32_t QelHttpResponseGetHttpStatusCode(const QelHttpResponse* response);
void QelHttpResponseSetPluginStatusCode(QelHttpResponse* response, uint32_t code);
uint32_t QelHttpResponseGetPluginStatusCode(const QelHttpResponse* response);
bool QelHttpResponseSetRedirectURL(QelHttpResponse* response, const char* url);
QelString* QelHttpResponseGetBody(QelHttpResponse* response);
QelString* QelHttpResponseGetRedirectURL(QelHttpResponse* response);
const char* QelHttpResponseGetBodyCStr(const QelHttpResponse* response);
const char* QelHttpResponseGetRedirectURLCStr(const QelHttpResponse* response);

// ---------------------------------------------------------------------------
// Control: the per-request settings. A property is set once: a second set of
// the same name keeps the first value.

// Download progress: nonzero aborts the download.
typedef int (*QelHttpControlProgressFunction)(void* data, double total, double done,
                                              double uploadTotal, double uploadDone);

struct QelHttpControl
{
    QelUnordered_QelString__QelProperty properties;
    QelHttpControlProgressFunction progressFunction;
    void* progressData;
    FILE* downloadFile;
};

QelHttpControl* QelHttpControlConstructDefault(QelHttpControl* control, QelAllocator* allocator);
void QelHttpControlDestruct(QelHttpControl* control);
// True when added; false when the name is already present (its first value
// stays) or the pair could not be stored. Name and value are not NULL.
bool QelHttpControlSetProp(QelHttpControl* control, const char* name, const char* value);
// The value ("" for a value without text), NULL when the name is absent.
const char* QelHttpControlGetValCStr(const QelHttpControl* control, const char* name);
// Walks the properties; writes nothing.
void QelHttpControlPrint(const QelHttpControl* control);

// ---------------------------------------------------------------------------
// Session and stack: the plug-in tables, slots in this order.

struct QelHttpSessionPlugIn
{
    bool (*connect)(QelHttpSession* session);
    void (*disconnect)(QelHttpSession* session);
    // True only for a completed exchange with HTTP status 200.
    bool (*sendRequest)(QelHttpSession* session, const QelHttpRequest* request,
                        const QelHttpControl* control, QelHttpResponse* response);
};

struct QelHttpSession
{
    const QelHttpSessionPlugIn* plugIn;
};

struct QelHttpStackPlugIn
{
    QelHttpSession* (*createSession)(QelHttpStack* stack, const char* url, QelAllocator* allocator);
};

struct QelHttpStack
{
    const QelHttpStackPlugIn* plugIn;
};

QelHttpSession* QelHttpSessionConstructBase(QelHttpSession* session,
                                            const QelHttpSessionPlugIn* plugIn);
bool QelHttpSessionConnect(QelHttpSession* session);
void QelHttpSessionDisconnect(QelHttpSession* session);
bool QelHttpSessionSendRequest(QelHttpSession* session, const QelHttpRequest* request,
                               const QelHttpControl* control, QelHttpResponse* response);

QelHttpStack* QelHttpStackConstructBase(QelHttpStack* stack, const QelHttpStackPlugIn* plugIn);
QelHttpSession* QelHttpStackCreateSession(QelHttpStack* stack, const char* url,
                                          QelAllocator* allocator);
// The implementation destroys its own stacks and sessions.
void QelHttpStackDestruct(QelHttpStack* stack);
