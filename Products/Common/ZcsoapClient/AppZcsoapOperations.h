#pragma once
// The portal operations. Each takes the connection record and a request
// record: the request thread fills the inputs, the operation the outputs.
// Every operation returns 0, an HTTP status, the plug-in status, 2000 (not
// built or not sent) or 2001 (answer not understood). Texts are copied
// with their size less one characters at most and always terminated.
#include <cstdint>
#include <cstdio>

#include "Products/Common/HttpStack/QelHttpStack.h"
#include "Products/Common/ZcsoapClient/AppZcsoapAccountData.h"
#include "Products/Common/ZcsoapClient/AppZcsoapClient.h"

#define APP_ZCSOAP_MAX_FEATURES 16
#define APP_ZCSOAP_MAX_ACCESS_OPTIONS 16
#define APP_ZCSOAP_MAX_RECORDERS 16
#define APP_ZCSOAP_MAX_LOGIN_ATTEMPTS 5

// Login type 4 is the smart-card login (the cac service and prefix).
#define APP_ZCSOAP_LOGIN_TYPE_CAC 4

struct AppZcsoapPortalFeature_
{
    int32_t feature; // code of the feature-name table
    uint8_t enable;
};

struct AppZcsoapLoginAttempt_
{
    char result[64];
    char sourceIPAddress[64];
    char attemptTime[64];
};

struct AppZcsoapAccessOption_
{
    int32_t code; // 1 roomURL, 2 extension, 3 PIN, 4 dial-in number, 5 any other
    char text[128];
};

struct AppZcsoapRecorder_
{
    char recorderPrefix[64];
    char description[64];
};

// The request record of the table operations: one shape for all of them,
// each operation reads the inputs and writes the outputs it names.
struct AppZcsoapRequest_
{
    // outputs every operation sets
    int32_t pluginStatus;
    int32_t httpStatus;
    AppZcsoapResultCode_ resultCode;
    AppZcsoapError_ errorClass;
    char redirectUrl[257];

    // inputs
    int32_t clientType;   // 0..10, see ClientTypeEnumToCStr
    int32_t loginType;    // 4: smart-card login
    uint8_t usePak2;      // 1: ask for the second access key
    uint8_t fullFilter;   // 1: the entity-id search sends sort and query
    uint8_t sortBy;       // 0 "name", else "extension"
    int32_t direction;    // 0 "ASC", else "DESC"
    int32_t callKind;     // 3: the invitation goes to a free-form address
    uint8_t pinOn;        // scheduled room with PIN
    uint8_t webcast;      // recording also webcast
    uint8_t muteState;    // all-participant controls
    int32_t start;        // directory paging
    int32_t limit;        // directory paging
    int32_t validityTime; // authentication token
    int32_t recorderID;   // stop, pause, resume recording
    uint32_t guestID;     // guest link, guest join, raised hand
    char entityID[129];
    char endpointId[257];
    char vrIP[257];
    char roomKey[257];
    char guestName[257];
    char query[128];
    char password[257];
    char conferenceID[129];
    char extension[65];
    char pin[17];
    char referenceNumber[129];
    char localPart[257];
    char domain[257];
    char address[257];
    char participantID[129];
    char roomID[129];
    char name[257];
    char moderatorPIN[17];
    char recorderPrefix[129];
    char username[257];
    char applicationName[129];
    char applicationVersion[65];
    char applicationOs[129];
    char deviceModel[257];

    // outputs of the sign-in answers
    char pak[257];
    char vmaddress[259];
    char proxyAddress[257];
    char reverseProxy[257];
    char clientIPAddress[48];
    char locTag[40];
    char un[40];
    char pak2[257];
    int32_t proxyKind; // 1 a ZeltoProxy address, 2 a reverse proxy
    uint32_t guestIDOut;
    uint8_t isLocked;
    uint8_t hasPin;
    uint8_t okFlag;

    // outputs of the directory answers
    AppZcsoapAccountData_ accountData;
    int32_t total;
    int32_t entityCount;
    AppZcsoapAccountData_ entities[APP_ZCSOAP_MAX_ENTITIES];
    int32_t recorderIDOut;

    // outputs of the portal and account answers
    char portalVersion[256];
    int32_t loginTypeOut;
    char loginUrl[257];
    int32_t featureCount;
    AppZcsoapPortalFeature_ features[APP_ZCSOAP_MAX_FEATURES];
    char loginBannerText[2048];
    char welcomeBannerText[2048];
    char welcomeBannerPasswordExpiryDate[64];
    int32_t loginAttemptCount;
    AppZcsoapLoginAttempt_ loginAttempts[APP_ZCSOAP_MAX_LOGIN_ATTEMPTS];
    char authToken[257];
    char browserAccessKey[257];
    char realUserName[128];
    char portalPrefix[17];
    // Constructed with the connection's allocator by the operations that
    // fill them (the flag says so); the record's owner destructs them.
    QelString changePasswordHtmlUrlWithToken;
    uint8_t hasChangePasswordHtmlUrlWithToken;
    QelString webCastURL;
    uint8_t hasWebCastURL;

    // outputs of the room and conference answers
    char status[9];
    uint8_t hasWebCastPIN;
    char moderatorURL[257];
    uint8_t hasModeratorPIN;
    char scheduledExtension[17];
    char scheduledPin[5];
    char roomURL[257];
    char inviteContent[1500];
    char inviteSubject[1500];
    char conferenceIDOut[129];
    int32_t accessOptionCount;
    AppZcsoapAccessOption_ accessOptions[APP_ZCSOAP_MAX_ACCESS_OPTIONS];
    int32_t recorderCount;
    AppZcsoapRecorder_ recorders[APP_ZCSOAP_MAX_RECORDERS];
};

// Zeroes the record with the result code at failure (1001).
void AppZcsoapRequestInit(AppZcsoapRequest_* request);
// Destructs the answer strings the record holds.
void AppZcsoapRequestRelease(AppZcsoapRequest_* request);

// Session and account operations.
int AppZcsoapLogIn(AppZcsoap_* soap, AppZcsoapRequest_* request, int addClientType);
int AppZcsoapLinkEndpoint(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapLogInGuest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapLinkEndpointGuest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapJoinConferenceGuest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapGetEntityByRoomKey(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapGetPortalVersionRequest(AppZcsoap_* soap, AppZcsoapRequest_* request,
                                     const char* servicePath);
int AppZcsoapLoginTypeRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapGetPortalFeaturesRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapLoginWelcomeBannerRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapSetEndpointDetails(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapGenerateAuthTokenRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapGetBrowserAccessKey(AppZcsoap_* soap, AppZcsoapRequest_* request, int* httpStatus);
int AppZcsoapGetUserNameRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapGetPortalPrefixRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapGetChangePasswordHtmlUrlWithTokenRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapUpdatePasswordRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapLogoutRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapLogoutAllOtherSessionsRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapMyAccountRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapSearchRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapSearchMyContactsRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapSearchByEntityIdRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapGetEntityByEntityIdRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapAddToMyContactsRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapRemoveFromMyContactsRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);

// Room and conference operations.
int AppZcsoapJoinConference(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapJoinIpcConference(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapStartMyConference(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapDirectCallRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapInviteToConferenceRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapDropParticipantRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapGetParticipantsRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapCreateRoomRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapDeleteRoomRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapCreateRoomPinRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapRemoveRoomPinRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapLockRoomRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapUnlockRoomRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapCreateRoomUrlRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapRemoveRoomUrlRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapMuteAudioRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapUnmuteAudioRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapStartVideoRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapStopVideoRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapCreateWebcastUrlRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapRemoveWebcastUrlRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapCreateWebcastPinRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapRemoveWebcastPinRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapGetWebcastUrlRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapCreateModeratorPinRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapRemoveModeratorPinRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapGetModeratorURLRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapCreateScheduledRoomRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapGetInviteContentRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapGetConferenceIdRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapGetRoomAccessOptionsRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapStartRecordingRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapStopRecordingRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapPauseRecordingRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapResumeRecordingRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapGetRecordingProfilesRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapLectureRaiseHand(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapLectureUnraiseHand(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapDropAllRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapControlAudioServerAllRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapMuteAudioClientAllRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapControlPrivacyServerAllRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);
int AppZcsoapPrivacyOnClientAllRequest(AppZcsoap_* soap, AppZcsoapRequest_* request);

// ---------------------------------------------------------------------------
// Client version, file download and browser-based linking.

struct AppZcsoapClientVersionRequest_
{
    int32_t clientType;
    int32_t pluginStatus;
    int32_t httpStatus;
    char currentTag[257];
    char installerURI[936];
};

struct AppZcsoapFileDownloadRequest_
{
    const char* downloadUrl;
    FILE* file;
    QelHttpControlProgressFunction progress;
    void* progressData;
    int32_t pluginStatus;
    int32_t httpStatus;
};

struct AppZcsoapBrowserLinkRequest_
{
    int32_t clientType;
    char endpointId[257];
    char clientVersion[65];
    char portalAddress[385];
    char cookie[1024];
};

int AppZcsoapGetClientVersion(AppZcsoap_* soap, AppZcsoapClientVersionRequest_* request,
                              int* httpStatus);
int AppZcsoapGetClientVersionAsGuest(AppZcsoap_* soap, AppZcsoapClientVersionRequest_* request,
                                     int* httpStatus);
bool ParseClientVersionResponse(const QelString* text, AppZcsoapClientVersionRequest_* request,
                                QelAllocator* allocator);
int AppZcsoapGetFileDownload(AppZcsoap_* soap, AppZcsoapFileDownloadRequest_* request,
                             int* httpStatus);
int AppZcsoapBrowserBasedLinkEndpoint(AppZcsoap_* soap, AppZcsoapBrowserLinkRequest_* request,
                                      int* httpStatus);
