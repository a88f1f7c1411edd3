#pragma once
// The portal client of the application logic: every portal request runs on a
// thread of its own ("ZeltoClientZcsoapThread_<n>"), chooses its service and
// credentials, finds its web proxy, runs its portal operation and reports the
// result as private out-event 200900 to the requester's callback or to the
// page; the event thread then joins the thread (internal event 10).
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "Products/Client/ClientLib/ZeltoClientRecords.h"
#include "Products/Common/ZcsoapClient/AppZcsoapOperations.h"
#include "SDK/Qel/Os/QelThread.h"

struct AppLogic;

// Request types.
enum ZeltoClientPrivateSoapRequestType_
{
    ZELTO_SOAP_CLIENT_VERSION = 1,
    ZELTO_SOAP_FILE_DOWNLOAD = 2,
    ZELTO_SOAP_BROWSER_ACCESS_KEY = 4,
    ZELTO_SOAP_JOIN_CONFERENCE = 5,
    ZELTO_SOAP_JOIN_CONFERENCE_BY_NAME = 6,
    ZELTO_SOAP_START_MY_CONFERENCE = 7,
    ZELTO_SOAP_LOG_IN = 8,
    ZELTO_SOAP_LOG_OUT = 9,
    ZELTO_SOAP_LINK_ENDPOINT = 10,
    ZELTO_SOAP_BROWSER_LINK_ENDPOINT = 11,
    ZELTO_SOAP_SEARCH = 12,
    ZELTO_SOAP_SEARCH_BY_ENTITY_ID = 13,
    ZELTO_SOAP_SEARCH_BY_MY_ENTITY_ID = 14,
    ZELTO_SOAP_GET_ENTITY_BY_ENTITY_ID = 15,
    ZELTO_SOAP_SEARCH_MY_CONTACTS = 16,
    ZELTO_SOAP_SEARCH_MY_CONTACTS_2 = 17,
    ZELTO_SOAP_DIRECT_CALL = 18,
    ZELTO_SOAP_DIRECT_CALL_BY_NAME = 19,
    ZELTO_SOAP_MY_ACCOUNT = 20,
    ZELTO_SOAP_ADD_TO_MY_CONTACTS = 21,
    ZELTO_SOAP_REMOVE_FROM_MY_CONTACTS = 22,
    ZELTO_SOAP_INVITE_TO_CONFERENCE = 23,
    ZELTO_SOAP_GET_PARTICIPANTS = 24,
    ZELTO_SOAP_LOCK_CURRENT_ROOM = 29,
    ZELTO_SOAP_LOCK_ROOM = 30,
    ZELTO_SOAP_UNLOCK_CURRENT_ROOM = 31,
    ZELTO_SOAP_UNLOCK_ROOM = 32,
    ZELTO_SOAP_DROP_PARTICIPANT = 33,
    ZELTO_SOAP_MUTE_AUDIO = 35,
    ZELTO_SOAP_STOP_VIDEO = 38,
    ZELTO_SOAP_GET_INVITE_CONTENT = 51,
    ZELTO_SOAP_GET_CONFERENCE_ID = 52,
    ZELTO_SOAP_GENERATE_AUTH_TOKEN = 53,
    ZELTO_SOAP_GET_PORTAL_FEATURES = 54,
    ZELTO_SOAP_GET_PORTAL_FEATURES_GUEST = 55,
    ZELTO_SOAP_GUEST_LOG_IN = 57,
    ZELTO_SOAP_ROOM_LINK_BY_KEY = 58,
    ZELTO_SOAP_CLIENT_VERSION_GUEST = 60,
    ZELTO_SOAP_START_RECORDING = 64,
    ZELTO_SOAP_PAUSE_RECORDING = 65,
    ZELTO_SOAP_RESUME_RECORDING = 66,
    ZELTO_SOAP_STOP_RECORDING = 67,
    ZELTO_SOAP_GET_RECORDER_ID = 68,
    ZELTO_SOAP_GET_PORTAL_PREFIX = 70,
    ZELTO_SOAP_RAISE_HAND = 71,
    ZELTO_SOAP_SET_ENDPOINT_DETAILS = 72,
    ZELTO_SOAP_LOG_OUT_OTHER_SESSIONS = 73,
    ZELTO_SOAP_GET_PARTICIPANTS_EXTENDED = 74,
    ZELTO_SOAP_DROP_ALL = 76,
    ZELTO_SOAP_CONTROL_AUDIO_ALL = 77,
    ZELTO_SOAP_SILENCE_AUDIO_ALL = 78,
    ZELTO_SOAP_CONTROL_PRIVACY_ALL = 79,
    ZELTO_SOAP_PRIVACY_ON_ALL = 80,
    ZELTO_SOAP_GET_LOGIN_TYPE = 81,
    ZELTO_SOAP_LAST_TYPE = 81,
};

// Feature lists: 1 the user's, 2 the guest login's.
enum ZeltoClientPortalFeaturesType_
{
    ZELTO_PORTAL_FEATURES_USER = 1,
    ZELTO_PORTAL_FEATURES_GUEST = 2,
};

// The requester's answer function (the logic, 200900, the out-event record,
// its size).
typedef void (*ZeltoClientSoapCallback)(AppLogic* logic, int32_t code, const void* data,
                                        uint32_t size);

// What a requester hands over. The first three words and the texts that
// follow have the layout of the page's portal in-event (201000), so that its
// record may be passed as it stands; the rest is zero for that record.
struct ZeltoClientSoapRequestInput_
{
    uint32_t typeRequest;
    int32_t requestId;
    int32_t kind; // call or invite kind, download action, raise flag, control flag
    char portalUri[257];
    char roomKey[128];
    char guestName[128];
    char pin[17];
    // Beyond the page's record.
    char entityId[129];
    char displayName[128];
    char conferenceId[129];
    char roomId[129];
    char moderatorPin[17];
    char reference[64];
    char text[128]; // search text
    char address[257];
    char extension[65];
    char participantId[129];
    char name[257];
    char password[257];
    int32_t clientType;
    int32_t start;
    int32_t pageSize;
    uint8_t sortBy;
    uint8_t fullFilter;
    uint8_t userInitiated;
    uint8_t pinOn;
    int32_t recorderId;
    int32_t validityTime;
    char downloadUrl[936];
    uint16_t downloadPathW[256]; // a wide-character path of the download file
    // The join media wishes of a conference request (1: on), taken over by
    // the logic when the request is allowed.
    uint8_t videoPrivacy;
    uint8_t microphoneMute;
    uint8_t speakerMute;
    char cookie[512]; // the browser sign-in's cookie (browser-based link)
};

// The typed payload of a request: the head, then the operation's records.
struct ZeltoClientSoapPayload_
{
    int32_t effectiveType;
    uint32_t sequence;
    uint32_t requestId;
    uint8_t reportOnly;    // 55: the features are only reported
    uint8_t raise;         // 71
    uint8_t control;       // 77, 79
    uint8_t userInitiated; // 1, 60
    int32_t downloadAction;
    int32_t downloadState;
    double downloadProgress;
    FILE* downloadFile;
    uint16_t downloadPathW[256];
    char downloadUrl[936];
    char portalAddress[385]; // 8, 57, 60, 81
    char savedToken[257];    // 9
    char savedUser[129];     // 9
    AppZcsoapRequest_ op;
    AppZcsoapClientVersionRequest_ version;
    AppZcsoapFileDownloadRequest_ download;
    AppZcsoapBrowserLinkRequest_ link;
};

// The request record: owned by its thread until handed back, then by the
// event thread, which destructs it.
struct ZeltoClientSoapRequest_
{
    int32_t type;
    char portalAddress[385];
    char userName[128];
    char password[257];
    AppLogic* logic;
    ZeltoClientSoapPayload_* payload;
    uint32_t payloadSize;
    QelThread thread;
    ZeltoClientSoapCallback callback;
    int32_t featureType;
    bool threadBuilt;
    bool usedProxy; // this request went through a web proxy
};

// Out-event 2305: how far a room-link flow got (serverUri may be "").
void GuestLinkReportState(AppLogic* logic, int32_t state, const char* serverUri, int32_t error);
// Out-event 2306: the guest client-version answer.
void GuestVersionReportState(AppLogic* logic, const char* currentTag, const char* installerUri,
                             int32_t error);

void ZeltoClientSoapInterfaceMakeSoapRequest(AppLogic* logic, const void* request,
                                             const char* portal, const char* user,
                                             const char* password,
                                             ZeltoClientSoapCallback callback);
// Wrappers: each builds the request from zero (request id 0 unless given).
void ZeltoClientSoapInterfaceStartMyConference(AppLogic* logic, const char* reference,
                                               int32_t requestId, const char* portal,
                                               const char* user, const char* password,
                                               ZeltoClientSoapCallback callback);
void ZeltoClientSoapInterfaceGetMyAccountData(AppLogic* logic, const char* portal, const char* user,
                                              const char* password,
                                              ZeltoClientSoapCallback callback);
void ZeltoClientSoapInterfaceGenerateAuthenticationTokenRequest(AppLogic* logic, const char* portal,
                                                                const char* user,
                                                                const char* password,
                                                                ZeltoClientSoapCallback callback);
void ZeltoClientSoapInterfaceGePortalPrefix(AppLogic* logic, const char* portal, const char* user,
                                            const char* password, ZeltoClientSoapCallback callback);
void ZeltoClientSoapInterfaceGePortalFeatures(AppLogic* logic, const char* portal, const char* user,
                                              const char* password,
                                              ZeltoClientSoapCallback callback);
void ZeltoClientSoapInterfaceLinkEndPoint(AppLogic* logic, const char* portal, const char* user,
                                          const char* password, ZeltoClientSoapCallback callback);
void ZeltoClientSoapInterfaceSetEndPointDetails(AppLogic* logic, const char* portal,
                                                const char* user, const char* password,
                                                ZeltoClientSoapCallback callback);
// Lock and unlock: a NULL room id means the current room (29, 31).
void ZeltoClientSoapInterfaceLockRoom(AppLogic* logic, const char* roomId, const char* moderatorPin,
                                      int32_t requestId, const char* portal, const char* user,
                                      const char* password, ZeltoClientSoapCallback callback);
void ZeltoClientSoapInterfaceUnlockRoom(AppLogic* logic, const char* roomId,
                                        const char* moderatorPin, int32_t requestId,
                                        const char* portal, const char* user, const char* password,
                                        ZeltoClientSoapCallback callback);
void ZeltoClientSoapInterfaceLockCurrentActiveRoom(AppLogic* logic, const char* moderatorPin,
                                                   int32_t requestId, const char* portal,
                                                   const char* user, const char* password,
                                                   ZeltoClientSoapCallback callback);
void ZeltoClientSoapInterfaceUnlockCurrentActiveRoom(AppLogic* logic, const char* moderatorPin,
                                                     int32_t requestId, const char* portal,
                                                     const char* user, const char* password,
                                                     ZeltoClientSoapCallback callback);
// Kind 1: by entity id (18), else by display name (19).
void ZeltoClientSoapInterfaceRequestDirectCall(AppLogic* logic, int32_t kind, const char* target,
                                               int32_t requestId, const char* portal,
                                               const char* user, const char* password,
                                               ZeltoClientSoapCallback callback);
// Kind 1: by conference id (5), else by display name (6).
void ZeltoClientSoapInterfaceRequestJoinConference(AppLogic* logic, int32_t kind,
                                                   const char* target, const char* pin,
                                                   const char* extra, int32_t requestId,
                                                   const char* portal, const char* user,
                                                   const char* password,
                                                   ZeltoClientSoapCallback callback);
// A page size of 0 or above 32 drops the request.
void ZeltoClientSoapInterfaceRequestSearchPortalDB(AppLogic* logic, const char* text, int32_t start,
                                                   int32_t pageSize, int32_t sortBy,
                                                   int32_t direction, int32_t requestId,
                                                   const char* portal, const char* user,
                                                   const char* password,
                                                   ZeltoClientSoapCallback callback);

bool ValidateUserAuthentication(AppLogic* logic, const char* user, const char* credential,
                                ZeltoClientSoapRequest_* record);
void ZeltoClientSoapInterfaceResetUserPassword();
// A successful login keeps the password for the requests that follow.
void ZeltoClientSoapInterfaceSetUserPassword(const char* password);
void ZcsoapResetSoapWebProxyUsageStatus();
int32_t ZcsoapGetSoapWebProxyUsageStatus();

// Stop: every exchange and sleep of a request watches the logic's running
// flag, which stop clears before it joins the registered threads; afterwards
// this releases the records whose hand-back the stopped queue refused.
void ZeltoClientSoapInterfaceReleaseAll(AppLogic* logic);

// The log-in flow's wait for the manager: cancel it (the login state
// becomes 0) or wake it to look at a changed endpoint status.
void AppPortalCancelLogin(AppLogic* logic);
void AppPortalWakeLoginWait(AppLogic* logic);
// Waits for the manager registration and the bound user; true when the
// endpoint is active, *cancelled when the wait was cancelled.
bool LoginWaitForLinking(AppLogic* logic, bool* cancelled, bool skipStatusCheck);
// Out-event 2302 with value, then 2303 (error 0 and linked) or 2304.
void LoginReportLinked(AppLogic* logic, int32_t error, int32_t value, bool linked, bool guestLogin);

// Helpers.
bool IsAddressIPV6Format(const char* address);
void ZeltoClientSoapGetOsVersion(char* buffer);
// The name of one platform code (at most 24 characters; 9 leaves it).
void ZeltoClientSoapOsNameForCode(int32_t code, char* buffer);
int32_t DetermineClientTypeInPara(int32_t type);
void UpdateWsdlVersion(AppLogic* logic, AppZcsoap_* connection);
bool IsAcceptableRedirectURL(const char* address, const char* redirect, char* out);
bool UpdatePortalAddressToSecure(char* address);
// The length of a leading "http://" or "https://" (any letter case), else 0:
// the same words inside a host name ("myhttps.example.net") are no scheme.
size_t AppPortalSchemeLength(const char* entry);
void UpdateCDRVersion(AppLogic* logic, AppZcsoap_* connection, int32_t featureType);

// Search for a display name: one search from `start`; returns the search's
// portal result code.
int32_t ZeltoClientPrivateSoapSearchByDisplayName(AppZcsoap_* connection, const char* displayName,
                                                  int32_t start, int32_t* searchResult,
                                                  uint8_t* found, uint8_t* more, int32_t* nextStart,
                                                  AppZcsoapAccountData_* account);
int FileDownloadCallback(void* logic, double total, double done, double uploadTotal,
                         double uploadDone);

// Results to out-events.
// The largest out-event record a payload gives.
#define ZELTO_CLIENT_SOAP_OUT_EVENT_MAX sizeof(ZeltoClientSoapParticipants_)
// Writes the out-event record of the payload's type into out (at least
// ZELTO_CLIENT_SOAP_OUT_EVENT_MAX bytes, zeroed here) and returns its size
// (0 when the type is not handled).
uint32_t ZeltoClientPrivateMakeSoapResponse(ZeltoClientSoapPayload_* payload, void* out);
int32_t ZeltoClientPrivateMapResultCode(int32_t code);
uint32_t FormZeltoClientError(int32_t error, int32_t httpStatus, int32_t result);
void ZeltoClientPrivateMapSingleAccountData(const AppZcsoapAccountData_* portalEntry,
                                            ZeltoClientAccountData_* clientRecord);
void ZeltoClientPrivateMapMultipleAccountData(int32_t count,
                                              const AppZcsoapAccountData_* portalEntries,
                                              ZeltoClientAccountData_* clientRecords);
void ZeltoClientPrivateMapMultipleParticipantData(
    int32_t count, const AppZcsoapAccountData_* portalEntries,
    ZeltoClientPrivateSoapConferenceParticipantData_* participantRecords);
