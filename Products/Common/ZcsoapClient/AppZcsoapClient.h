#pragma once
// The portal (SOAP) client: the connection record every portal operation
// runs on, the exchange that posts one request text and returns the answer,
// the fault mappings that turn a SOAP Fault into a portal result code, and
// the module entry of the client library's init table (reference counted:
// the last uninitialise releases the shared HTTP stack).
#include <cstdint>

#include "Zcsoap.h"
#include "Products/Common/HttpStack/QelHttpStack.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"

bool AppZcsoapClientInitialize();
void AppZcsoapClientUninitialize();

#define ZELTODESKTOP_USER_AGENT "ZeltoDesktop"

// Local results of an operation, beside the HTTP status codes it passes on.
enum
{
    APP_ZCSOAP_OK = 0,
    APP_ZCSOAP_SEND_FAILED = 2000,   // the request could not be built or sent
    APP_ZCSOAP_BAD_ANSWER = 2001,    // the answer could not be understood
    APP_ZCSOAP_NO_CURL_HANDLE = 2005 // the browser-based link got no libcurl handle
};

// The plug-in status an operation stores when the HTTP status is not 200.
#define APP_ZCSOAP_PLUGIN_STATUS_HTTP_ERROR 65535

typedef int32_t AppZcsoapResultCode_;
enum
{
    APP_ZCSOAP_RESULT_UNKNOWN_OPERATION = 500,
    APP_ZCSOAP_RESULT_SUCCESS = 1000,
    APP_ZCSOAP_RESULT_FAILURE = 1001,
    APP_ZCSOAP_RESULT_WRONG_PIN = 1004,
    APP_ZCSOAP_RESULT_CONFERENCE_LOCKED = 1005,
    APP_ZCSOAP_RESULT_ROOM_DISABLED = 1006,
    APP_ZCSOAP_RESULT_GENERAL_FAULT = 1007,
    APP_ZCSOAP_RESULT_INVALID_ARGUMENT = 1008,
    APP_ZCSOAP_RESULT_MEMBER_NOT_ONLINE = 1009,
    APP_ZCSOAP_RESULT_NOT_ROOM_OWNER = 1010,
    APP_ZCSOAP_RESULT_USER_NOT_FOUND = 1011,
    APP_ZCSOAP_RESULT_UNEXPECTED_SUBELEMENT = 1012,
    APP_ZCSOAP_RESULT_OPERATION_NOT_FOUND = 1013,
    APP_ZCSOAP_RESULT_DIRECT_CALL_FAILED = 1014,
    APP_ZCSOAP_RESULT_FEDERATION_NOT_ALLOWED = 1015,
    APP_ZCSOAP_RESULT_ALL_LINES_IN_USE = 1016,
    APP_ZCSOAP_RESULT_RESOURCE_NOT_AVAILABLE = 1017,
    APP_ZCSOAP_RESULT_ACCESS_RESTRICTED = 1018,
    APP_ZCSOAP_RESULT_ENDPOINT_NOT_BOUND = 1019,
    APP_ZCSOAP_RESULT_ROOM_FULL = 1021,
    APP_ZCSOAP_RESULT_PREFIX_NOT_CONFIGURED = 1022,
    APP_ZCSOAP_RESULT_CONTROL_MEETING_FAILED = 1023,
    APP_ZCSOAP_RESULT_EXTENSION_INVALID = 1024,
    APP_ZCSOAP_RESULT_INVALID_ROOM = 1026
};

// The fault class taken from a Fault's detail element.
typedef int32_t AppZcsoapError_;
enum
{
    APP_ZCSOAP_ERROR_NONE = 0,
    APP_ZCSOAP_ERROR_INVALID_ARGUMENT = 1,
    APP_ZCSOAP_ERROR_GENERAL = 3,
    APP_ZCSOAP_ERROR_CONFERENCE_LOCKED = 4,
    APP_ZCSOAP_ERROR_WRONG_PIN = 6,
    APP_ZCSOAP_ERROR_RESOURCE_NOT_AVAILABLE = 7,
    APP_ZCSOAP_ERROR_ACCESS_RESTRICTED = 8,
    APP_ZCSOAP_ERROR_ENDPOINT_NOT_BOUND = 9,
    APP_ZCSOAP_ERROR_ROOM_FULL = 10,
    APP_ZCSOAP_ERROR_PREFIX_NOT_CONFIGURED = 11,
    APP_ZCSOAP_ERROR_CONTROL_MEETING = 12
};

// The connection record: where and as whom one request is sent. One per
// request, owned by the thread that runs it. Every text is NUL-terminated
// and keeps at most its size less one characters.
struct AppZcsoap_
{
    QelAllocator* allocator;
    char serverUrl[257];
    char servicePath[257];
    char user[128];
    char password[257];
    char proxyAddress[257];
    char proxyPort[257];
    char proxyUser[128];
    char proxyPassword[257];
    char caCertsFile[260];
    char wsdlVersion[8];
    char portalVersion[256];
    char cacCertificate[512];
    int32_t cdrVersion;
    uint8_t verifyPeer;
    uint8_t endpointDetailsStatus;
    // Asked during every exchange; nonzero aborts it (the owner is stopping).
    QelHttpControlProgressFunction abortCheck;
    void* abortData;
};

AppZcsoap_* AppZcsoapConstruct(AppZcsoap_* soap, QelAllocator* allocator, const char* serverUrl,
                               const char* servicePath, const char* user, const char* password,
                               const char* proxyAddress, const char* proxyPort,
                               const char* proxyUser, const char* proxyPassword,
                               uint8_t verifyPeer);
void AppZcsoapDestruct(AppZcsoap_* soap);
void AppZcsoapSet(AppZcsoap_* soap, const char* serverUrl, const char* servicePath,
                  const char* user, const char* password);
void AppZcsoapSetProxy(AppZcsoap_* soap, const char* address, const char* port, const char* user,
                       const char* password);
// The service path (the name is historical).
void AppZcsoapSetSoapServerPort(AppZcsoap_* soap, const char* path);
void AppZcsoapSetCaCertsFile(AppZcsoap_* soap, const char* path);
void AppZcsoapSetWsdlVersion(AppZcsoap_* soap, const char* version);
void AppZcsoapSetPortalVersion(AppZcsoap_* soap, const char* version);
void AppZcsoapSetCacCertificate(AppZcsoap_* soap, const char* certificate);
void AppZcsoapSetCdrVersion(AppZcsoap_* soap, int32_t version);
void AppZcsoapSetEndpointDetailsStatus(AppZcsoap_* soap, uint8_t flag);
void AppZcsoapSetAbortCheck(AppZcsoap_* soap, QelHttpControlProgressFunction check, void* data);

// The endpoint-features-supported byte: 1 exactly when the first byte of
// the supported-features record is 0.
void AppZcsoapUpdateSupportedFeatures(const uint8_t* features);
bool AppZcsoapIsEndpointfeatureSupported(int32_t feature);

// The portal's one-letter client type of 0..10; "ERROR!" for any other.
const char* ClientTypeEnumToCStr(int32_t clientType);

// Posts the request text and assigns the answer body to responseText.
// Returns the exchange's plug-in status (0: the HTTP exchange worked) or
// 2000; httpStatus receives the HTTP status; redirectUrl (optional) the
// target of a 302 answer.
int DoSoapRequest(AppZcsoap_* soap, const char* soapAction, const QelString* requestText,
                  QelString* responseText, int* httpStatus, QelString* redirectUrl);
// A new parsed answer through body (freed with ZcsoapResponseBodyDestroy).
bool ParseResponse(const QelString* text, ZcsoapResponseBody** body, QelAllocator* allocator);
// Maps a parsed Fault through its detail: 0 mapped, 1 no body, 2 not a
// Fault, 3 no detail but a fault string, 10 a general or unknown detail
// without fault string, 13 neither detail nor fault string.
int GetResultOrFault(ZcsoapResponseBody* body, AppZcsoapResultCode_* resultCode,
                     AppZcsoapError_* errorClass);
// Writes the result code only when a known text occurs in the string.
void GetResultFromFaultString(const char* faultString, AppZcsoapResultCode_* resultCode);
// The envelope start line with the WSDL version appended to the namespace
// it declares last, into out (512 bytes).
void UpdateSoapEnvelopeWsdlVersion(const char* wsdlVersion, const char* envelopeLine, char* out);
