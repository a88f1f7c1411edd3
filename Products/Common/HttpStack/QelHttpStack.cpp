// The HTTP stack interface's records and the calls into the plug-in tables.
#include "QelHttpStack.h"

#include <cstring>

// Holds the request, response and control records of an HTTP exchange and forwards session and
// stack calls to tables of function pointers. A caller constructs the records, creates a session
// from a stack, connects, sends, and reads the answer from the response. Settings travel as named
// strings in a hash map inside the control, and a plug-in looks them up by the same names. The
// records live in memory the caller provides: construct and destruct functions handle just what
// the fields hold.
const char* const QelHttpControlStringConnection = "Connection";
const char* const QelHttpControlStringCertificate = "Certificate";
const char* const QelHttpControlStringVerifyPeer = "VerifyPeer";
const char* const QelHttpControlStringUserAgent = "User-Agent";
const char* const QelHttpControlStringFileDownload = "FileDownload";
const char* const QelHttpControlStringSoapAction = "SoapAction";
const char* const QelHttpControlStringUserPass = "UserPass";
const char* const QelHttpControlStringWebProxyAddress = "WebProxyAddress";
const char* const QelHttpControlStringWebProxyPort = "WebProxyPort";
const char* const QelHttpControlStringWebProxyAuthInfo = "WebProxyAuthInfo";
const char* const QelHttpControlStringUserName = "UserName";
const char* const QelHttpControlStringPassword = "Password";
const char* const QelHttpControlStringCac = "Cac";
const char* const QelHttpControlStringCacCertificate = "CacCertificate";

const char* const QelHttpControlStringValueTrue = "True";
const char* const QelHttpControlStringValueFalse = "False";
const char* const QelHttpControlStringValueSecure = "Secure";
const char* const QelHttpControlStringValueNonSecure = "NonSecure";

namespace
{

// A request carries a dozen properties at most.
constexpr QelSizeT kPropertyBuckets = 13;

// A string record over a caller's text, for lookups only: hashing and
// comparing read the bytes and never the allocator.
QelString LookupKey(const char* name)
{
    // The record borrows the caller's text, so it must not be destructed or outlive name. The
    // length leaves out the terminator: "Cac" gives 3.
    QelString key;
    key.allocator = nullptr;
    key.data = const_cast<char*>(name);
    key.length = strlen(name);
    key.capacity = 0;
    return key;
}

} // namespace

// ---------------------------------------------------------------------------
// Request

QelHttpRequest* QelHttpRequestConstructDefault(QelHttpRequest* request, QelAllocator* allocator)
{
    QelStringConstructDefault(&request->body, allocator);
    return request;
}

void QelHttpRequestDestruct(QelHttpRequest* request)
{
    QelStringDestruct(&request->body);
}

bool QelHttpRequestSetBodyCStr(QelHttpRequest* request, const char* text)
{
    // NULL is stored as an empty body rather than refused, so false means that the string could
    // not be assigned.
    return QelStringAssignCStr(&request->body, text != nullptr ? text : "") != nullptr;
}

bool QelHttpRequestSetBody(QelHttpRequest* request, const QelString* body)
{
    return QelStringAssign(&request->body, body) != nullptr;
}

const char* QelHttpRequestGetBodyCStr(const QelHttpRequest* request)
{
    return QelStringGetCStr(&request->body);
}

QelAllocator* QelHttpRequestGetAllocator(const QelHttpRequest* request)
{
    return request->body.allocator;
}

// ---------------------------------------------------------------------------
// Response

QelHttpResponse* QelHttpResponseConstructDefault(QelHttpResponse* response, QelAllocator* allocator)
{
    QelStringConstructDefault(&response->body, allocator);
    QelStringConstructDefault(&response->redirectUrl, allocator);
    response->httpStatusCode = 0;
    response->pluginStatusCode = 0;
    return response;
}

void QelHttpResponseDestruct(QelHttpResponse* response)
{
    QelStringDestruct(&response->body);
    QelStringDestruct(&response->redirectUrl);
}

void QelHttpResponseSetHttpStatusCode(QelHttpResponse* response, uint32_t code)
{
    response->httpStatusCode = code;
}

uint32_t QelHttpResponseGetHttpStatusCode(const QelHttpResponse* response)
{
    return response->httpStatusCode;
}

void QelHttpResponseSetPluginStatusCode(QelHttpResponse* response, uint32_t code)
{
    response->pluginStatusCode = code;
}

uint32_t QelHttpResponseGetPluginStatusCode(const QelHttpResponse* response)
{
    return response->pluginStatusCode;
}

bool QelHttpResponseSetRedirectURL(QelHttpResponse* response, const char* url)
{
    return QelStringAssignCStr(&response->redirectUrl, url != nullptr ? url : "") != nullptr;
}

QelString* QelHttpResponseGetBody(QelHttpResponse* response)
{
    // This is the response's own string, not a copy, so a plug-in can write received text straight
    // into it. The caller must not destruct it separately.
    return &response->body;
}

QelString* QelHttpResponseGetRedirectURL(QelHttpResponse* response)
{
    return &response->redirectUrl;
}

const char* QelHttpResponseGetBodyCStr(const QelHttpResponse* response)
{
    return QelStringGetCStr(&response->body);
}

const char* QelHttpResponseGetRedirectURLCStr(const QelHttpResponse* response)
{
    return QelStringGetCStr(&response->redirectUrl);
}

// ---------------------------------------------------------------------------
// Control

QelHttpControl* QelHttpControlConstructDefault(QelHttpControl* control, QelAllocator* allocator)
{
    control->progressFunction = nullptr;
    control->progressData = nullptr;
    control->downloadFile = nullptr;
    // The same allocator serves both allocator parameters of the map. The control has no allocator
    // field, so QelHttpControlSetProp asks the map for it later.
    if (QelUnordered_QelString__QelPropertyConstruct(&control->properties, QelStringKeyHash,
                                                     kPropertyBuckets, allocator,
                                                     allocator) == nullptr)
        return nullptr;
    return control;
}

void QelHttpControlDestruct(QelHttpControl* control)
{
    QelUnordered_QelString__QelPropertyDestruct(&control->properties);
}

bool QelHttpControlSetProp(QelHttpControl* control, const char* name, const char* value)
{
    const QelString key = LookupKey(name);
    // Looking first keeps the first value and costs no allocation for a duplicate: once
    // "SoapAction" holds "first", a set with "second" returns false here.
    if (QelUnordered_QelString__QelPropertyFindConst(&control->properties, &key) !=
        QelUnordered_QelString__QelPropertyEndConst(&control->properties))
        return false;
    QelAllocator* allocator =
        QelUnordered_QelString__QelPropertyGetNodeAllocator(&control->properties);
    QelProperty property;
    if (QelPropertyConstructCStr(&property, name, value, allocator) == nullptr)
        return false;
    // The map takes a pair of key and property. The property's own name is the key, so the name an
    // entry is found by and the name it carries agree. added stays false if the pair cannot be
    // built or the insert is refused.
    QelPair_QelString__QelProperty pair;
    bool added = false;
    if (QelPair_QelString__QelPropertyConstruct(&pair, &property.name, &property) != nullptr)
    {
        added = QelUnordered_QelString__QelPropertyInsert(&control->properties, &pair).second;
        QelPair_QelString__QelPropertyDestruct(&pair);
    }
    QelPropertyDestruct(&property);
    return added;
}

const char* QelHttpControlGetValCStr(const QelHttpControl* control, const char* name)
{
    const QelString key = LookupKey(name);
    const auto* node = QelUnordered_QelString__QelPropertyFindConst(&control->properties, &key);
    if (node == QelUnordered_QelString__QelPropertyEndConst(&control->properties))
        return nullptr;
    // The pointer leads into the entry in the map, so it must not be freed, or used once the
    // control is destructed.
    return QelPropertyGetValueCStr(&node->value.second);
}

void QelHttpControlPrint(const QelHttpControl* control)
{
    // Entries are chained through a link embedded in the node, so a step converts the next link
    // back into its node before comparing it with the end.
    for (const auto* node = QelUnordered_QelString__QelPropertyBeginConst(&control->properties);
         node != QelUnordered_QelString__QelPropertyEndConst(&control->properties);
         node = QelListNodeOf_<const QelListNode_QelPair_QelString__QelProperty>(node->links.next))
        QelPropertyDump(&node->value.second);
}

// ---------------------------------------------------------------------------
// Session and stack

QelHttpSession* QelHttpSessionConstructBase(QelHttpSession* session,
                                            const QelHttpSessionPlugIn* plugIn)
{
    // Just the pointer is stored, so the table must outlive the session. The calls below use it
    // unchecked, so this step has to come before them.
    session->plugIn = plugIn;
    return session;
}

bool QelHttpSessionConnect(QelHttpSession* session)
{
    return session->plugIn->connect(session);
}

void QelHttpSessionDisconnect(QelHttpSession* session)
{
    session->plugIn->disconnect(session);
}

bool QelHttpSessionSendRequest(QelHttpSession* session, const QelHttpRequest* request,
                               const QelHttpControl* control, QelHttpResponse* response)
{
    // The result and the filling of response are up to the plug-in. Nothing is reset before the
    // call, so a reused response still holds its earlier codes and body when the plug-in gets it.
    return session->plugIn->sendRequest(session, request, control, response);
}

QelHttpStack* QelHttpStackConstructBase(QelHttpStack* stack, const QelHttpStackPlugIn* plugIn)
{
    stack->plugIn = plugIn;
    return stack;
}

QelHttpSession* QelHttpStackCreateSession(QelHttpStack* stack, const char* url,
                                          QelAllocator* allocator)
{
    return stack->plugIn->createSession(stack, url, allocator);
}

// The base holds nothing but a borrowed table pointer, so there is nothing to release.
void QelHttpStackDestruct(QelHttpStack*) {}
