// The connection record, the module's shared state, one SOAP exchange over
// the HTTP stack, and the two fault mappings.
#include <atomic>
#include <cstring>
#include <iterator>

#include "AppZcsoapClientInternal.h"
#include "AppZcsoapClientTesting.h"
#include "Products/Common/HttpPlugInSamples/CurlHttpPlugIn/QelCurlHttpPlugIn.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SDK/Qel/Xml/QelXmlParser.h"

// Invalid until AppZcsoapClientInitialize registers it; the functions below log through it.
QelLogCategory appZcsoapCategory = QEL_LOG_CATEGORY_INVALID;

namespace
{

const QelInitTableEntry g_initTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelXmlInitialize, QelXmlUninitialize},
};
// Counts the successful initializations still open. The first one creates the curl stack and the
// last uninitialization destroys it.
int g_initCount = 0;

// The allocator and the curl stack every request shares.
struct SoapPortalHttpStack_
{
    QelAllocator* allocator;
    QelCurlHttpStack* stack;
};
SoapPortalHttpStack_ SoapPortalHttpStack = {nullptr, nullptr};
// While this is set it takes precedence over the curl stack, both for new sessions and for how
// AppZcsoapReleaseSession ends them.
std::atomic<QelHttpStack*> g_testStack{nullptr};

// Written by the client API only; read by the requests.
std::atomic<uint8_t> AppzcsoapEndpointFeaturesStatus{1};

const char kSecureScheme[] = "https";
const char kCacService[] = "ZeltoPortalCACService";

// The fault texts the portal sends, searched in this order; the first one
// found gives the result code.
struct FaultStringRow
{
    const char* text;
    AppZcsoapResultCode_ code;
};
// The order decides when a text contains more than one entry: "GeneralFault: Room is full" gives
// GENERAL_FAULT, since that row comes before the one for a full room. The search respects case, so
// the lower-case "operation not found" inside the EPR text does not hit the earlier "Operation not
// found" row.
constexpr FaultStringRow kFaultStrings[] = {
    {"WrongPinFault", APP_ZCSOAP_RESULT_WRONG_PIN},
    {"Wrong PIN", APP_ZCSOAP_RESULT_WRONG_PIN},
    {"ConferenceLockedFault", APP_ZCSOAP_RESULT_CONFERENCE_LOCKED},
    {"GeneralFault", APP_ZCSOAP_RESULT_GENERAL_FAULT},
    {"Operation not found", APP_ZCSOAP_RESULT_UNKNOWN_OPERATION},
    {"InvalidArgumentFault", APP_ZCSOAP_RESULT_INVALID_ARGUMENT},
    {"Extension is invalid", APP_ZCSOAP_RESULT_EXTENSION_INVALID},
    {"Status of invited member is not Online", APP_ZCSOAP_RESULT_MEMBER_NOT_ONLINE},
    {"You are not an owner of room", APP_ZCSOAP_RESULT_NOT_ROOM_OWNER},
    {"Unexpected subelement", APP_ZCSOAP_RESULT_UNEXPECTED_SUBELEMENT},
    {"RoomDisabledFault", APP_ZCSOAP_RESULT_ROOM_DISABLED},
    {"The endpoint reference (EPR) for the operation not found",
     APP_ZCSOAP_RESULT_OPERATION_NOT_FOUND},
    {"Failed to place Direct Call", APP_ZCSOAP_RESULT_DIRECT_CALL_FAILED},
    {"UserNotFoundFaultException", APP_ZCSOAP_RESULT_USER_NOT_FOUND},
    {"User not found", APP_ZCSOAP_RESULT_USER_NOT_FOUND},
    {"Federation not allowed for this tenant", APP_ZCSOAP_RESULT_FEDERATION_NOT_ALLOWED},
    {"All Lines in use", APP_ZCSOAP_RESULT_ALL_LINES_IN_USE},
    {"All Ports in use, please try later", APP_ZCSOAP_RESULT_ALL_LINES_IN_USE},
    {"EndpointNotBoundFault", APP_ZCSOAP_RESULT_ENDPOINT_NOT_BOUND},
    {"Endpoint not bound to the user requesting the operation",
     APP_ZCSOAP_RESULT_ENDPOINT_NOT_BOUND},
    {"Room is full", APP_ZCSOAP_RESULT_ROOM_FULL},
    {"invalid.room", APP_ZCSOAP_RESULT_INVALID_ROOM},
    {"invalid room", APP_ZCSOAP_RESULT_INVALID_ROOM},
    {"Invalid room", APP_ZCSOAP_RESULT_INVALID_ROOM},
};

// Detail alternatives by their schema position, with class and code;
// InvalidArgumentFault and GeneralFault are refined by the fault string.
struct DetailRow
{
    // No row may use 0, because GetResultOrFault takes 0 to mean that the fault has no detail
    // alternative.
    QelInt selector;
    AppZcsoapError_ errorClass;
    AppZcsoapResultCode_ code;
};
constexpr DetailRow kDetails[] = {
    {1, APP_ZCSOAP_ERROR_INVALID_ARGUMENT, APP_ZCSOAP_RESULT_INVALID_ARGUMENT},
    {3, APP_ZCSOAP_ERROR_GENERAL, APP_ZCSOAP_RESULT_GENERAL_FAULT},
    {4, APP_ZCSOAP_ERROR_CONFERENCE_LOCKED, APP_ZCSOAP_RESULT_CONFERENCE_LOCKED},
    {6, APP_ZCSOAP_ERROR_WRONG_PIN, APP_ZCSOAP_RESULT_WRONG_PIN},
    {7, APP_ZCSOAP_ERROR_WRONG_PIN, APP_ZCSOAP_RESULT_WRONG_PIN},
    {8, APP_ZCSOAP_ERROR_RESOURCE_NOT_AVAILABLE, APP_ZCSOAP_RESULT_RESOURCE_NOT_AVAILABLE},
    {9, APP_ZCSOAP_ERROR_ACCESS_RESTRICTED, APP_ZCSOAP_RESULT_ACCESS_RESTRICTED},
    {10, APP_ZCSOAP_ERROR_ENDPOINT_NOT_BOUND, APP_ZCSOAP_RESULT_ENDPOINT_NOT_BOUND},
    {11, APP_ZCSOAP_ERROR_ROOM_FULL, APP_ZCSOAP_RESULT_ROOM_FULL},
    {12, APP_ZCSOAP_ERROR_CONTROL_MEETING, APP_ZCSOAP_RESULT_CONTROL_MEETING_FAILED},
    {13, APP_ZCSOAP_ERROR_PREFIX_NOT_CONFIGURED, APP_ZCSOAP_RESULT_PREFIX_NOT_CONFIGURED},
};

// Indexed by the client type number, so the order is part of the meaning: 0 gives "M" and 10 gives
// "I". New types belong at the end.
const char* const kClientTypes[] = {"M", "V", "W", "R", "L", "S", "U", "T", "X", "A", "I"};

bool StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

struct Control
{
    QelHttpControl control;
    // Set by the owner only after the construct call succeeded. Until then the destructor must not
    // touch the control, which would still be uninitialized.
    bool made = false;
    ~Control()
    {
        if (made)
            QelHttpControlDestruct(&control);
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Module

bool AppZcsoapClientInitialize()
{
    // May be called repeatedly, and each success needs one AppZcsoapClientUninitialize. Only the
    // call that brings the count to 1 registers the category and creates the stack; later calls
    // return true at once.
    if (!QelInitTableInitializeEx(g_initTable, std::size(g_initTable), &g_initCount))
        return false;
    if (g_initCount > 1)
        return true;
    appZcsoapCategory = QelLogRegisterCategory("AppZcsoapClient", "ZCSOAP Protocol Client");
    if (appZcsoapCategory != QEL_LOG_CATEGORY_INVALID)
    {
        SoapPortalHttpStack.allocator = QelMallocAllocatorGet();
        SoapPortalHttpStack.stack = QelCurlHttpStackCreate(SoapPortalHttpStack.allocator);
        if (SoapPortalHttpStack.stack != nullptr)
            return true;
        QEL_LOG_ERROR(appZcsoapCategory, "QelAllocatorAllocate failed for httpStack!");
    }
    // Reached when the category or the stack could not be made. It gives back the count taken
    // above, so a failed call needs no matching uninitialize and a later call starts afresh.
    QelInitTableUninitializeEx(g_initTable, std::size(g_initTable), &g_initCount);
    return false;
}

void AppZcsoapClientUninitialize()
{
    // Only the last user destroys the stack, and does so before the Qel modules it was created on
    // are uninitialized. The pointer is cleared so that AppZcsoapGetHttpStack returns null
    // afterwards instead of a dead stack.
    if (g_initCount == 1 && SoapPortalHttpStack.stack != nullptr)
    {
        QelCurlHttpStackDestroy(SoapPortalHttpStack.stack);
        SoapPortalHttpStack.stack = nullptr;
    }
    QelInitTableUninitializeEx(g_initTable, std::size(g_initTable), &g_initCount);
}

// Null means there is neither a test stack nor an initialized module; DoSoapRequest turns that
// into APP_ZCSOAP_SEND_FAILED.
QelHttpStack* AppZcsoapGetHttpStack()
{
    if (QelHttpStack* stack = g_testStack.load())
        return stack;
    return SoapPortalHttpStack.stack != nullptr ? QelCurlHttpStackGetBase(SoapPortalHttpStack.stack)
                                                : nullptr;
}

// The kind of session is judged by the test stack set at this moment, not by the stack that
// created it. The test stack must therefore not be changed while a session is open.
void AppZcsoapReleaseSession(QelHttpSession* session)
{
    QelHttpSessionDisconnect(session);
    // Sessions of the curl stack are its own records; a test's stack keeps
    // its sessions itself.
    if (g_testStack.load() == nullptr)
        QelCurlHttpSessionDestroy(reinterpret_cast<QelCurlHttpSession*>(session));
}

void AppZcsoapSetHttpStackForTesting(QelHttpStack* stack)
{
    g_testStack.store(stack);
}

void AppZcsoapUpdateSupportedFeatures(const uint8_t* features)
{
    AppzcsoapEndpointFeaturesStatus.store(features != nullptr && features[0] == 0 ? 1 : 0);
}

bool AppZcsoapIsEndpointfeatureSupported(int32_t feature)
{
    // Feature 0 is the only one tracked, and any other number gives false. The flag starts at 1,
    // so feature 0 counts as supported until the first update.
    return feature == 0 && AppzcsoapEndpointFeaturesStatus.load() != 0;
}

const char* ClientTypeEnumToCStr(int32_t clientType)
{
    // Guards the table against both ends: -1 and 11 give "ERROR!", which callers get as ordinary
    // text and not as null.
    if (clientType < 0 || clientType >= static_cast<int32_t>(std::size(kClientTypes)))
        return "ERROR!";
    return kClientTypes[clientType];
}

// ---------------------------------------------------------------------------
// Connection record

void AppZcsoapCopy(char* destination, const char* source, size_t size)
{
    // Always ends the text with a NUL within size and cuts what does not fit. A null source
    // empties the field, so setters can clear a value by passing null.
    QelStrLCpy(destination, source != nullptr ? source : "", size);
}

AppZcsoap_* AppZcsoapConstruct(AppZcsoap_* soap, QelAllocator* allocator, const char* serverUrl,
                               const char* servicePath, const char* user, const char* password,
                               const char* proxyAddress, const char* proxyPort,
                               const char* proxyUser, const char* proxyPassword, uint8_t verifyPeer)
{
    // Clearing the whole record first leaves the fields without a parameter here, such as the CA
    // file, the CAC certificate and the abort check, empty until their setters run. It would also
    // wipe values set before this call.
    std::memset(soap, 0, sizeof(*soap));
    // Borrowed, not owned: every request made with this record allocates from it, so it must
    // outlive the record.
    soap->allocator = allocator;
    soap->cdrVersion = 1;
    AppZcsoapSet(soap, serverUrl, servicePath, user, password);
    AppZcsoapSetProxy(soap, proxyAddress, proxyPort, proxyUser, proxyPassword);
    soap->verifyPeer = verifyPeer;
    return soap;
}

// Nothing to release, because the texts lie inside the record itself and the allocator is only
// borrowed.
void AppZcsoapDestruct(AppZcsoap_*) {}

void AppZcsoapSet(AppZcsoap_* soap, const char* serverUrl, const char* servicePath,
                  const char* user, const char* password)
{
    APP_ZCSOAP_COPY(soap->serverUrl, serverUrl);
    APP_ZCSOAP_COPY(soap->servicePath, servicePath);
    APP_ZCSOAP_COPY(soap->user, user);
    APP_ZCSOAP_COPY(soap->password, password);
}

void AppZcsoapSetProxy(AppZcsoap_* soap, const char* address, const char* port, const char* user,
                       const char* password)
{
    APP_ZCSOAP_COPY(soap->proxyAddress, address);
    APP_ZCSOAP_COPY(soap->proxyPort, port);
    APP_ZCSOAP_COPY(soap->proxyUser, user);
    APP_ZCSOAP_COPY(soap->proxyPassword, password);
}

void AppZcsoapSetSoapServerPort(AppZcsoap_* soap, const char* path)
{
    // Changes the path that DoSoapRequest joins behind the server URL. The server URL, with any
    // port in it, stays as it is.
    APP_ZCSOAP_COPY(soap->servicePath, path);
}

void AppZcsoapSetCaCertsFile(AppZcsoap_* soap, const char* path)
{
    APP_ZCSOAP_COPY(soap->caCertsFile, path);
}

void AppZcsoapSetWsdlVersion(AppZcsoap_* soap, const char* version)
{
    APP_ZCSOAP_COPY(soap->wsdlVersion, version);
}

void AppZcsoapSetPortalVersion(AppZcsoap_* soap, const char* version)
{
    APP_ZCSOAP_COPY(soap->portalVersion, version);
}

void AppZcsoapSetCacCertificate(AppZcsoap_* soap, const char* certificate)
{
    APP_ZCSOAP_COPY(soap->cacCertificate, certificate);
}

void AppZcsoapSetCdrVersion(AppZcsoap_* soap, int32_t version)
{
    soap->cdrVersion = version;
}

void AppZcsoapSetEndpointDetailsStatus(AppZcsoap_* soap, uint8_t flag)
{
    soap->endpointDetailsStatus = flag;
}

void AppZcsoapSetAbortCheck(AppZcsoap_* soap, QelHttpControlProgressFunction check, void* data)
{
    // Both values are handed to the HTTP control of each later request, so whatever data points to
    // must stay valid until those requests have returned.
    soap->abortCheck = check;
    soap->abortData = data;
}

// ---------------------------------------------------------------------------
// Exchange

bool AppZcsoapFormatPair(QelString* out, const char* first, const char* second)
{
    return QelStringAssignFormatted(out, "%s:%s", first, second) != nullptr;
}

// Passes the proxy and TLS settings of the record to one request. Empty proxy fields set no
// property at all. The caller decides whether the connection is secure, as DoSoapRequest does from
// the scheme of the server URL.
void AppZcsoapSetConnectionProps(const AppZcsoap_* soap, QelHttpControl* control, bool secure)
{
    if (soap->proxyAddress[0] != '\0')
        QelHttpControlSetProp(control, QelHttpControlStringWebProxyAddress, soap->proxyAddress);
    if (soap->proxyPort[0] != '\0')
        QelHttpControlSetProp(control, QelHttpControlStringWebProxyPort, soap->proxyPort);
    if (soap->proxyUser[0] != '\0')
    {
        QelString authInfo;
        if (QelStringConstructDefault(&authInfo, soap->allocator) != nullptr)
        {
            if (AppZcsoapFormatPair(&authInfo, soap->proxyUser, soap->proxyPassword))
                QelHttpControlSetProp(control, QelHttpControlStringWebProxyAuthInfo,
                                      QelStringGetCStr(&authInfo));
            QelStringDestruct(&authInfo);
        }
    }
    // Peer verification and the CA file matter only for TLS, so a plain connection ends here
    // without them.
    if (!secure)
    {
        QelHttpControlSetProp(control, QelHttpControlStringConnection,
                              QelHttpControlStringValueNonSecure);
        return;
    }
    QelHttpControlSetProp(control, QelHttpControlStringConnection, QelHttpControlStringValueSecure);
    // Only the exact value 1 turns verification on; any other value, not just 0, is passed on as
    // false.
    QelHttpControlSetProp(control, QelHttpControlStringVerifyPeer,
                          soap->verifyPeer == 1 ? QelHttpControlStringValueTrue
                                                : QelHttpControlStringValueFalse);
    QelHttpControlSetProp(control, QelHttpControlStringCertificate, soap->caCertsFile);
}

// Sends requestText to the service of the record and copies the answer into responseText. Returns
// the plugin's status code, or APP_ZCSOAP_SEND_FAILED when the exchange could not be set up or the
// answer not copied. The early failures leave *httpStatus and responseText untouched, so the
// caller should initialize both.
int DoSoapRequest(AppZcsoap_* soap, const char* soapAction, const QelString* requestText,
                  QelString* responseText, int* httpStatus, QelString* redirectUrl)
{
    const bool secure = std::strncmp(soap->serverUrl, kSecureScheme, 5) == 0;
    const size_t length = std::strlen(soap->serverUrl);
    // Adds the slash to the record itself, so the first request changes serverUrl and later ones
    // find it in place. As a result, one record should not be used by two requests at once.
    if (length == 0 || soap->serverUrl[length - 1] != '/')
        QelStrLCat(soap->serverUrl, "/", sizeof(soap->serverUrl));

    QelString url;
    if (QelStringConstructFormatted(&url, soap->allocator, "%s%s%s",
                                    secure || StartsWith(soap->serverUrl, "http") ? "" : "http://",
                                    soap->serverUrl, soap->servicePath) == nullptr)
    {
        QEL_LOG_ERROR(appZcsoapCategory, "QelStringConstructFormatted() returned error!");
        return APP_ZCSOAP_SEND_FAILED;
    }
    // Frees the URL on every return below, including the early ones. The text behind urlText is
    // used in log lines up to the end, so it has to live as long as the function.
    struct UrlGuard
    {
        QelString* s;
        ~UrlGuard() { QelStringDestruct(s); }
    } urlGuard{&url};
    const char* urlText = QelStringGetCStr(&url);
    QEL_LOG(QEL_LOG_LEVEL_SENT, appZcsoapCategory, "URL = %s data to send:\n%s", urlText,
            QelStringGetCStr(requestText));

    QelString userPass;
    if (QelStringConstructDefault(&userPass, soap->allocator) == nullptr)
    {
        QEL_LOG_ERROR(appZcsoapCategory, "QelStringConstructFormatted() returned error!");
        return APP_ZCSOAP_SEND_FAILED;
    }
    struct PassGuard
    {
        QelString* s;
        ~PassGuard() { QelStringDestruct(s); }
    } passGuard{&userPass};
    // The pair is formed only when both parts are present; otherwise userPass stays an empty
    // string and is still set as a property below.
    if (soap->user[0] != '\0' && soap->password[0] != '\0' &&
        !AppZcsoapFormatPair(&userPass, soap->user, soap->password))
    {
        QEL_LOG_ERROR(appZcsoapCategory, "QelStringConstructFormatted() returned error!");
        return APP_ZCSOAP_SEND_FAILED;
    }

    // Declared after userPass, so it is destructed before the string whose text it was given.
    Control c;
    if (QelHttpControlConstructDefault(&c.control, soap->allocator) == nullptr)
    {
        QEL_LOG_ERROR(appZcsoapCategory, "QelHttpControlConstruct returned error!");
        return APP_ZCSOAP_SEND_FAILED;
    }
    c.made = true;
    QelHttpControlSetProp(&c.control, QelHttpControlStringUserName, soap->user);
    QelHttpControlSetProp(&c.control, QelHttpControlStringPassword, soap->password);
    QelHttpControlSetProp(&c.control, QelHttpControlStringUserPass, QelStringGetCStr(&userPass));
    if (soapAction != nullptr)
        QelHttpControlSetProp(&c.control, QelHttpControlStringSoapAction, soapAction);
    QelHttpControlSetProp(&c.control, QelHttpControlStringUserAgent, ZELTODESKTOP_USER_AGENT);
    c.control.progressFunction = soap->abortCheck;
    c.control.progressData = soap->abortData;
    // Compares only the beginning of the path, so anything that follows the service name still
    // selects the certificate login.
    if (std::strncmp(soap->servicePath, kCacService, std::strlen(kCacService)) == 0)
    {
        QelHttpControlSetProp(&c.control, QelHttpControlStringCac, QelHttpControlStringValueTrue);
        QelHttpControlSetProp(&c.control, QelHttpControlStringCacCertificate, soap->cacCertificate);
    }
    AppZcsoapSetConnectionProps(soap, &c.control, secure);

    QelHttpStack* stack = AppZcsoapGetHttpStack();
    if (stack == nullptr)
    {
        QEL_LOG_ERROR(appZcsoapCategory, "HttpStackGetBase failed!");
        return APP_ZCSOAP_SEND_FAILED;
    }
    QelHttpRequest request;
    if (QelHttpRequestConstructDefault(&request, soap->allocator) == nullptr)
    {
        QEL_LOG_ERROR(appZcsoapCategory, "HttpRequestConstruct for request returned error!");
        return APP_ZCSOAP_SEND_FAILED;
    }
    QelHttpResponse response;
    // The request and the response have no guard, unlike the strings above, so each exit from here
    // on must destruct what exists by then.
    if (QelHttpResponseConstructDefault(&response, soap->allocator) == nullptr)
    {
        QEL_LOG_ERROR(appZcsoapCategory, "HttpResponseConstruct for response returned error!");
        QelHttpRequestDestruct(&request);
        return APP_ZCSOAP_SEND_FAILED;
    }
    int result = APP_ZCSOAP_SEND_FAILED;
    QelHttpSession* session = nullptr;
    if (!QelHttpRequestSetBody(&request, requestText))
        QEL_LOG_ERROR(appZcsoapCategory, "HttpRequestSetBody returned error!");
    else if ((session = QelHttpStackCreateSession(stack, urlText, soap->allocator)) == nullptr)
        QEL_LOG_ERROR(appZcsoapCategory, "Could not create http session %s", urlText);
    else
    {
        QelHttpSessionConnect(session);
        if (!QelHttpSessionSendRequest(session, &request, &c.control, &response))
        {
            // A redirect arrives as a failed send with status 302. The target is only handed back
            // through redirectUrl, not followed here; a caller that passes null just sees the
            // status.
            const uint32_t status = QelHttpResponseGetHttpStatusCode(&response);
            QEL_LOG_ERROR(appZcsoapCategory, "Soap Request %s failed, result code %d",
                          soapAction != nullptr ? soapAction : "", static_cast<int>(status));
            if (status == 302 && redirectUrl != nullptr &&
                QelStringAssign(redirectUrl, QelHttpResponseGetRedirectURL(&response)) == nullptr)
                QEL_LOG_ERROR(appZcsoapCategory, "QelStringAssign failed for redirect URL");
        }
        // From here on a failed send is handled like a successful one: status, plugin code and
        // body are still reported, since an error answer may carry a SOAP fault worth parsing.
        AppZcsoapReleaseSession(session);
        result = static_cast<int>(QelHttpResponseGetPluginStatusCode(&response));
        *httpStatus = static_cast<int>(QelHttpResponseGetHttpStatusCode(&response));
        if (QelStringAssign(responseText, QelHttpResponseGetBody(&response)) == nullptr)
        {
            QEL_LOG_ERROR(appZcsoapCategory, "QelStringAssign failed for HTTP response");
            // Without its text the answer is useless, so the plugin's own code is replaced even if
            // the exchange went well.
            result = APP_ZCSOAP_SEND_FAILED;
        }
    }
    QelHttpResponseDestruct(&response);
    QelHttpRequestDestruct(&request);
    // No session means that nothing was sent and *httpStatus was never written, so the log lines
    // below, which read it, must be skipped.
    if (session == nullptr)
        return result;
    QEL_LOG_DEBUG(appZcsoapCategory,
                  "sent request with URL = %s custom HTTP header = %s HTTP response code = %u "
                  "Plugin response code = %u",
                  urlText, soapAction != nullptr ? soapAction : "<>",
                  static_cast<unsigned>(*httpStatus), static_cast<unsigned>(result));
    QEL_LOG(QEL_LOG_LEVEL_RECEIVED, appZcsoapCategory, "URL = %s data received:\n%s", urlText,
            QelStringGetCStr(responseText));
    // Servers report SOAP faults with HTTP 500, so both sides of the exchange are repeated at
    // ERROR level, where they show without the sent and received levels.
    if (*httpStatus == 500)
    {
        QEL_LOG_ERROR(appZcsoapCategory, "on request: %s ", QelStringGetCStr(requestText));
        QEL_LOG_ERROR(appZcsoapCategory, "server returned: %s ", QelStringGetCStr(responseText));
    }
    return result;
}

// ---------------------------------------------------------------------------
// Answers and faults

bool ParseResponse(const QelString* text, ZcsoapResponseBody** body, QelAllocator* allocator)
{
    // Returns before *body is assigned, so after this failure the pointer holds whatever the
    // caller put there. A failed parse, by contrast, sets it to null.
    if (text == nullptr || QelStringGetLength(text) == 0)
    {
        QEL_LOG_ERROR(appZcsoapCategory, "no data to parse!");
        return false;
    }
    // The answer is parsed with its length: a NUL inside it must not hide
    // what follows from the parser's checks.
    *body = ZcsoapResponseBodyCreateFromXmlWithLength(QelStringGetCStr(text),
                                                      QelStringGetLength(text), allocator);
    if (*body == nullptr)
    {
        QEL_LOG_ERROR(appZcsoapCategory, "ZcsoapResponseBodyCreateFromXml() returned error!");
        return false;
    }
    return true;
}

void GetResultFromFaultString(const char* faultString, AppZcsoapResultCode_* resultCode)
{
    // Returns at the first row whose text occurs anywhere in the fault string. Without a match
    // only a log line is written and *resultCode keeps the caller's value, so it must hold a
    // sensible default beforehand.
    for (const FaultStringRow& row : kFaultStrings)
    {
        if (std::strstr(faultString, row.text) != nullptr)
        {
            *resultCode = row.code;
            return;
        }
    }
    QEL_LOG_ERROR(appZcsoapCategory, "Cannot parse fault string '%s' !!", faultString);
}

// The return value tells how the fault was read: 1 for no body, 2 for no fault in it, 13 for
// neither detail nor text, 3 for text alone, 0 for a classified detail, 10 for a detail that
// needed a text but had none. For 1, 2 and 13 the outputs stay at ERROR_NONE and RESULT_FAILURE.
int GetResultOrFault(ZcsoapResponseBody* body, AppZcsoapResultCode_* resultCode,
                     AppZcsoapError_* errorClass)
{
    *errorClass = APP_ZCSOAP_ERROR_NONE;
    *resultCode = APP_ZCSOAP_RESULT_FAILURE;
    if (body == nullptr)
        return 1;
    ZcsoapResponses* responses = ZcsoapResponseBodyGetBody(body);
    ZcsoapFaultResponseParam* fault =
        responses != nullptr ? ZcsoapResponsesGetFault(responses) : nullptr;
    if (fault == nullptr)
        return 2;
    const char* faultString = ZcsoapFaultResponseParamGetFaultstring(fault);
    const bool hasString = faultString != nullptr && faultString[0] != '\0';
    ZcsoapDetailParam* detail = ZcsoapFaultResponseParamGetDetail(fault);
    QelXsdChoiceZcsoapDetailParam* choice =
        detail != nullptr ? ZcsoapDetailParamGetC0(detail) : nullptr;
    const QelInt selector =
        choice != nullptr ? QelXsdChoiceZcsoapDetailParamGetSelector(choice) : 0;
    if (selector == 0)
    {
        // No detail alternative at all: only the fault string tells.
        if (!hasString)
            return 13;
        GetResultFromFaultString(faultString, resultCode);
        return 3;
    }
    const DetailRow* found = nullptr;
    for (const DetailRow& row : kDetails)
        if (row.selector == selector)
            found = &row;
    // These details are specific enough alone, so the fault string is ignored: selector 11 gives
    // the room-full class and code and returns 0 whatever the text says.
    if (found != nullptr && found->errorClass != APP_ZCSOAP_ERROR_INVALID_ARGUMENT &&
        found->errorClass != APP_ZCSOAP_ERROR_GENERAL)
    {
        *errorClass = found->errorClass;
        *resultCode = found->code;
        return 0;
    }
    *errorClass = found != nullptr ? found->errorClass : APP_ZCSOAP_ERROR_NONE;
    *resultCode = found != nullptr ? found->code : APP_ZCSOAP_RESULT_SUCCESS;
    // Replaces only the code, not the class. Selector 3 with "Room is full" stays a general error
    // but gets the code ROOM_FULL; without a text it keeps GENERAL_FAULT and returns 10.
    if (hasString)
        GetResultFromFaultString(faultString, resultCode);
    // An invalid argument counts as classified even without a text, unlike the general fault.
    if (found != nullptr && found->errorClass == APP_ZCSOAP_ERROR_INVALID_ARGUMENT)
        return 0;
    return hasString ? 0 : 10;
}

// Writes the envelope line to out with the version as an extra directory at the end of its last
// namespace. The line must end in exactly a quote and a closing bracket, and out must have room
// for 512 bytes and not overlap the line.
void UpdateSoapEnvelopeWsdlVersion(const char* wsdlVersion, const char* envelopeLine, char* out)
{
    constexpr size_t kOut = 512;
    const size_t length = std::strlen(envelopeLine);
    // Without a version, or with a line too short to hold the two closing characters, the line is
    // copied unchanged. The length test also keeps length - 2 below from wrapping around.
    if (wsdlVersion == nullptr || wsdlVersion[0] == '\0' || length < 2)
    {
        QelStrLCpy(out, envelopeLine, kOut);
        return;
    }
    // Drops the closing quote and ">" of the last declaration, then closes
    // the namespace again behind the version directory.
    const size_t kept = length - 2 < kOut - 1 ? length - 2 : kOut - 1;
    // For a line ending in urn:b, a quote and a bracket, this copies up to the b; version "5" then
    // makes the ending urn:b/5 with the quote and bracket back. Line and version together may have
    // at most 510 characters, or the closing part is cut off.
    std::memcpy(out, envelopeLine, kept);
    out[kept] = '\0';
    QelStrLCat(out, "/", kOut);
    QelStrLCat(out, wsdlVersion, kOut);
    QelStrLCat(out, "\">", kOut);
}
