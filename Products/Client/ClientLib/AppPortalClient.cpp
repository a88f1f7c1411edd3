// Portal requests: the request record and its payload, one thread per
// request, the service groups and credentials, the web proxy and the retry
// without it, the report, the sign-out on 401 and the hand-back to the event
// thread; and the request types that do more than one operation.
#include "AppPortalClient.h"
#include "AppPortalClientTesting.h"

#include "AppConfiguration.h"
#include "AppConfigurationZone.h"
#include "AppLogicInternal.h"
#include "AppPortal.h"
#include "AppPortalCache.h"
#include "AppPortalInternal.h"
#include "AppWebProxyConfiguration.h"
#include "ZeltoClient.h"
#include "AppCertificateStoreInternal.h"
#include "SDK/Qel/Utils/QelString.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

namespace
{

// ------------------------------------------------------------ module state

// Requests run concurrently: the counter and the proxy decision are atomic,
// the stored password is copied whole under its lock.
std::atomic<uint32_t> g_requestCounter{0};
// Holds 0 while nothing is decided, 1 once a user request was given a proxy, and 2 once none was
// needed or a direct attempt succeeded after the proxied one failed. At 2, ChooseWebProxy skips
// discovery except for type 8 and guest requests. Guest requests don't write it; they keep their
// own answer in the record's usedProxy.
std::atomic<int32_t> g_connectUsingWebProxy{0};
// QelTime is counted in nanoseconds here, so this is the one-second pause that AuthToken and
// EndpointDetails hand to PortalSleep between attempts.
constexpr QelTime kSecond = 1000000000LL;
std::mutex g_passwordLock;
// The password of the last successful log-in, at most 256 characters and the terminator. LoginFlow
// sets it, AuthToken clears it after a successful token request, and ChooseGroup falls back to it
// when the configuration has no token.
char g_portalPassword[257];

// Records whose thread runs or whose hand-back is pending; stop releases what
// the stopped queue could not hand back.
std::mutex g_recordsLock;
// Shared by every AppLogic in the process, so a reader has to compare the record's logic, as
// ZeltoClientSoapInterfaceReleaseAll does. The pointers own nothing by themselves: being listed is
// the proof that a record still exists, so a record must leave the list before it is freed.
std::vector<ZeltoClientSoapRequest_*> g_records;

// Copies at most size - 1 characters and terminates the result; a longer text is cut without
// notice. With size 4, "abcdef" becomes "abc". A null text gives an empty string, and size 0
// leaves the buffer untouched. The memmove lets source and destination overlap.
void CopyBounded(char* out, size_t size, const char* text)
{
    if (size == 0)
        return;
    if (text == nullptr)
    {
        out[0] = '\0';
        return;
    }
    // The limit also bounds the read: no more than size - 1 bytes of the source are looked at,
    // which leaves the last byte of the buffer for the terminator.
    const size_t n = strnlen(text, size - 1);
    std::memmove(out, text, n);
    out[n] = '\0';
}

// The size is deduced from the array type, so a plain pointer does not compile here. Buffers known
// only by address go through CopyBounded with an explicit size.
template <size_t N> void Copy(char (&out)[N], const char* text)
{
    CopyBounded(out, N, text);
}

// Returns a copy, so the caller can go on to a slow exchange without holding the lock, and a
// log-in that replaces the password meanwhile cannot change the text under it.
std::string StoredPassword()
{
    std::lock_guard<std::mutex> lock(g_passwordLock);
    return std::string(g_portalPassword);
}

// ------------------------------------------------------------ the type table

enum Group
{
    GROUP_USER,
    // Takes the same credentials as GROUP_USER, but its path carries the "v1_1/" prefix from the
    // start instead of getting it from UpdateWsdlVersion.
    GROUP_V1_1,
    // Not a service of its own: ChooseGroup turns it into GROUP_GUEST while a guest is logged in
    // and into GROUP_V1_1 otherwise, so its switch never meets this value.
    GROUP_FEATURES,
    GROUP_GUEST,
    GROUP_DESKTOP,
    GROUP_TOKEN,
    GROUP_VERSION,
    GROUP_LOGIN,
    GROUP_GENERAL,
};

// Returns 0 when the exchange succeeded and otherwise the failure's number. The details are left
// in the request record as plugin status, HTTP status and result code, where the callers log and
// report them.
typedef int (*Operation)(AppZcsoap_*, AppZcsoapRequest_*);

struct TypeInfo
{
    int32_t type;
    // RunPlain calls this pointer without a test, so a row with NULL needs its own case in
    // RunOperations that returns before the plain path is reached.
    Operation operation; // the plain pattern; NULL: a flow of its own
    Group group;
    // Read by RunPlain. The types with a flow of their own decide inside that flow whether to try
    // again without the proxy.
    bool retry;  // once more without the web proxy
    // Checked in ZeltoClientSoapInterfaceMakeSoapRequest before a record or a thread exists, so a
    // call that ends later, while the thread runs, does not stop the request.
    bool joined; // only while the call state is JOINED
    // Applied at the start of RunOperations, before the type's flow or operation runs, by
    // UpdateWsdlVersion. That function puts a prefix before the path, so it fits only rows whose
    // group gives a path without one.
    bool wsdl;   // the service path follows the portal's WSDL version
    const char* name;
};

// Fits a call with a separate HTTP status argument to the Operation signature. The status starts
// at 200 and is copied to the record, where RunPlain and the report look for it.
int BrowserAccessKey(AppZcsoap_* soap, AppZcsoapRequest_* r)
{
    int http = 200;
    const int result = AppZcsoapGetBrowserAccessKey(soap, r, &http);
    r->httpStatus = http;
    return result;
}

// The one place that decides which request numbers exist; a number without a row is logged and
// dropped. Number 14 has no row because ZeltoClientSoapInterfaceMakeSoapRequest looks up 13 for
// it, and only BuildPayload still sees the difference.
const TypeInfo kTypes[] = {
    {1, nullptr, GROUP_VERSION, true, false, false, "client version"},
    {2, nullptr, GROUP_DESKTOP, false, false, false, "file download"},
    {4, BrowserAccessKey, GROUP_DESKTOP, true, false, false, "Browser Access Key"},
    {5, AppZcsoapJoinConference, GROUP_USER, false, false, true, "Join Conference"},
    {6, nullptr, GROUP_USER, false, false, true, "Join Conference by display name"},
    {7, AppZcsoapStartMyConference, GROUP_DESKTOP, true, false, false, "start My Conference"},
    {8, nullptr, GROUP_LOGIN, false, false, false, "Log In"},
    {9, AppZcsoapLogoutRequest, GROUP_USER, false, false, false, "Logout"},
    {10, AppZcsoapLinkEndpoint, GROUP_USER, false, false, true, "Link Endpoint"},
    {11, nullptr, GROUP_GUEST, false, false, true, "Browser Based Link Endpoint"},
    {12, AppZcsoapSearchRequest, GROUP_USER, true, false, true, "Search"},
    {13, AppZcsoapSearchByEntityIdRequest, GROUP_USER, false, false, true, "Search By EntityId"},
    {15, AppZcsoapGetEntityByEntityIdRequest, GROUP_USER, false, false, true,
     "Get Entity By EntityId"},
    {16, AppZcsoapSearchMyContactsRequest, GROUP_USER, true, false, true, "Search My Contacts"},
    {17, AppZcsoapSearchMyContactsRequest, GROUP_USER, true, false, true, "Search My Contacts"},
    {18, AppZcsoapDirectCallRequest, GROUP_USER, false, false, false, "Direct Call"},
    {19, nullptr, GROUP_USER, false, false, false, "Direct Call by display name"},
    {20, AppZcsoapMyAccountRequest, GROUP_USER, true, false, true, "My Account"},
    {21, AppZcsoapAddToMyContactsRequest, GROUP_USER, false, false, false, "Add To My Contacts"},
    {22, AppZcsoapRemoveFromMyContactsRequest, GROUP_USER, false, false, false,
     "Remove From My Contacts"},
    {23, AppZcsoapInviteToConferenceRequest, GROUP_USER, false, false, true,
     "Invite To Conference"},
    {24, AppZcsoapGetParticipantsRequest, GROUP_V1_1, false, false, false, "Get Participants"},
    {25, AppZcsoapCreateRoomRequest, GROUP_USER, false, false, false, "Create Room"},
    {26, AppZcsoapDeleteRoomRequest, GROUP_USER, false, false, false, "Delete Room"},
    {27, AppZcsoapCreateRoomPinRequest, GROUP_USER, false, false, false, "Create Room PIN"},
    {28, AppZcsoapRemoveRoomPinRequest, GROUP_USER, false, false, false, "Remove Room PIN"},
    {29, AppZcsoapLockRoomRequest, GROUP_V1_1, false, false, false, "Lock Room"},
    {30, AppZcsoapLockRoomRequest, GROUP_USER, false, false, false, "Lock Room"},
    {31, AppZcsoapUnlockRoomRequest, GROUP_V1_1, false, false, false, "Unlock Room"},
    {32, AppZcsoapUnlockRoomRequest, GROUP_USER, false, false, false, "Unlock Room"},
    {33, AppZcsoapDropParticipantRequest, GROUP_V1_1, false, true, false, "Drop Participant"},
    {35, AppZcsoapMuteAudioRequest, GROUP_V1_1, false, true, false, "Mute Audio"},
    {36, AppZcsoapUnmuteAudioRequest, GROUP_V1_1, false, true, false, "Unmute Audio"},
    {37, AppZcsoapStartVideoRequest, GROUP_V1_1, false, true, false, "Start Video"},
    {38, AppZcsoapStopVideoRequest, GROUP_V1_1, false, true, false, "Stop Video"},
    {40, AppZcsoapCreateRoomUrlRequest, GROUP_USER, false, false, false, "Create Room URL"},
    {41, AppZcsoapRemoveRoomUrlRequest, GROUP_USER, false, false, false, "Remove Room URL"},
    {42, AppZcsoapUpdatePasswordRequest, GROUP_USER, false, false, false, "Update Password"},
    {43, AppZcsoapCreateWebcastUrlRequest, GROUP_V1_1, false, false, false, "Create Webcast URL"},
    {44, AppZcsoapRemoveWebcastUrlRequest, GROUP_V1_1, false, false, false, "Remove Webcast URL"},
    {45, AppZcsoapGetWebcastUrlRequest, GROUP_V1_1, false, false, false, "Get Webcast URL"},
    {46, AppZcsoapCreateWebcastPinRequest, GROUP_V1_1, false, false, false, "Create Webcast PIN"},
    {47, AppZcsoapRemoveWebcastPinRequest, GROUP_V1_1, false, false, false, "Remove Webcast PIN"},
    {48, AppZcsoapCreateModeratorPinRequest, GROUP_V1_1, false, false, false,
     "Create Moderator PIN"},
    {49, AppZcsoapRemoveModeratorPinRequest, GROUP_V1_1, false, false, false,
     "Remove Moderator PIN"},
    {50, AppZcsoapCreateScheduledRoomRequest, GROUP_V1_1, false, false, false,
     "Create Scheduled Room"},
    {51, AppZcsoapGetInviteContentRequest, GROUP_V1_1, false, false, false, "Get Invite Content"},
    {52, AppZcsoapGetConferenceIdRequest, GROUP_V1_1, false, true, false, "Get Conference ID"},
    {53, nullptr, GROUP_TOKEN, true, false, false, "GenerateAuthToken"},
    {54, AppZcsoapGetPortalFeaturesRequest, GROUP_FEATURES, true, false, false,
     "GetPortalFeatures"},
    {55, AppZcsoapGetPortalFeaturesRequest, GROUP_GUEST, true, false, false, "GetPortalFeatures"},
    {56, AppZcsoapJoinIpcConference, GROUP_USER, false, false, true, "Join IPC Conference"},
    {57, nullptr, GROUP_GUEST, false, false, false, "Guest Log In"},
    {58, nullptr, GROUP_USER, false, false, true, "Room Link"},
    {59, AppZcsoapGetEntityByRoomKey, GROUP_USER, false, false, true, "Get Entity By Room Key"},
    {60, nullptr, GROUP_GUEST, true, false, false, "client version as guest"},
    {61, AppZcsoapLoginWelcomeBannerRequest, GROUP_V1_1, false, false, false,
     "Login Welcome Banner"},
    {62, AppZcsoapGetModeratorURLRequest, GROUP_V1_1, false, false, false, "Get Moderator URL"},
    {63, AppZcsoapGetRoomAccessOptionsRequest, GROUP_V1_1, false, false, false,
     "Get Room Access Options"},
    {64, AppZcsoapStartRecordingRequest, GROUP_V1_1, false, true, false, "Start Recording"},
    {65, AppZcsoapPauseRecordingRequest, GROUP_V1_1, false, true, false, "Pause Recording"},
    {66, AppZcsoapResumeRecordingRequest, GROUP_V1_1, false, true, false, "Resume Recording"},
    {67, AppZcsoapStopRecordingRequest, GROUP_V1_1, false, true, false, "Stop Recording"},
    {68, nullptr, GROUP_V1_1, false, true, false, "Get recorder ID"},
    {69, AppZcsoapGetRecordingProfilesRequest, GROUP_V1_1, false, false, false,
     "Get Recording Profiles"},
    {70, AppZcsoapGetPortalPrefixRequest, GROUP_V1_1, false, false, false, "GetPortalPrefix"},
    {71, nullptr, GROUP_FEATURES, false, true, false, "LectureClearRaiseHand"},
    {72, nullptr, GROUP_FEATURES, false, false, false, "SetEndPointDetailsRequest"},
    {73, AppZcsoapLogoutAllOtherSessionsRequest, GROUP_USER, false, false, true,
     "Logout All Other Sessions"},
    {74, AppZcsoapGetParticipantsRequest, GROUP_V1_1, false, false, false,
     "Get Participants Extended"},
    {75, AppZcsoapGetChangePasswordHtmlUrlWithTokenRequest, GROUP_V1_1, false, false, false,
     "Get Change Password URL"},
    {76, AppZcsoapDropAllRequest, GROUP_V1_1, false, true, false, "Drop All"},
    {77, AppZcsoapControlAudioServerAllRequest, GROUP_V1_1, false, true, false,
     "Control Audio Server All"},
    {78, AppZcsoapMuteAudioClientAllRequest, GROUP_V1_1, false, true, false, "Silence Audio All"},
    {79, AppZcsoapControlPrivacyServerAllRequest, GROUP_V1_1, false, true, false,
     "Control Privacy Server All"},
    {80, AppZcsoapPrivacyOnClientAllRequest, GROUP_V1_1, false, true, false, "Privacy On All"},
    {81, nullptr, GROUP_GENERAL, false, false, false, "Login type"},
};

// Returns a pointer into the constant table, valid for the life of the process, or null for an
// unknown number. MakeSoapRequest refuses a null result before it starts a thread, which is why
// RequestThread uses its own lookup untested.
const TypeInfo* FindType(int32_t type)
{
    for (const TypeInfo& info : kTypes)
        if (info.type == type)
            return &info;
    return nullptr;
}

// These types act on a running conference and need its id before the operation, so RunOperations
// sends them through ConferenceScoped. Type 68 needs the id too, but has its own case because its
// lookup is already the whole answer.
bool IsConferenceScoped(int32_t type)
{
    return type == 29 || type == 31 || (type >= 64 && type <= 67) || (type >= 76 && type <= 80);
}

// ------------------------------------------------------------ stop-aware waits

// Sleeps on the monotonic clock (the manual one in tests) in short steps so
// that a stopping logic ends the wait at once; false when stopped.
bool PortalSleep(AppLogic* logic, QelTime duration)
{
    // The deadline is fixed once, so steps that oversleep do not add up. Each step is 5 ms, which
    // is also the longest a stop goes unnoticed here.
    const QelTime deadline = QelTimeGetCurrentMonotonicTime() + duration;
    while (logic->running)
    {
        if (QelTimeGetCurrentMonotonicTime() >= deadline)
            return true;
        QelThreadSleep(5000000);
    }
    return false;
}

// The progress function of every exchange: a stopping logic aborts it.
int AbortWhenStopping(void* logic, double, double, double, double)
{
    // A nonzero return tells the transfer to give up, so stop need not wait for a slow portal
    // before it can join this thread.
    return static_cast<AppLogic*>(logic)->running ? 0 : 1;
}

// ------------------------------------------------------------ the thread

struct Run
{
    // Run lives on the request thread's stack and owns nothing. The record and its payload outlast
    // it and are freed after HandBack; the connection is allocated and released by RequestThread.
    ZeltoClientSoapRequest_* record;
    AppLogic* logic;
    ZeltoClientSoapPayload_* p;
    AppZcsoap_* soap;
    const TypeInfo* info;
    // Holds 0 for success, else the HTTP status or the failure's number. RequestThread tests it
    // for 401 after the report, so a flow that deals with a failure itself has to reset it or set
    // skip401.
    int result = 0;
    // Set by the flows that send their own events; without it the requester would get a second
    // answer built from the payload.
    bool skipReport = false;
    // Set where a 401 means something other than an expired session, such as a wrong password
    // during a log-in, so that it does not sign the user out.
    bool skip401 = false;
    bool usedWebProxy() const { return record->usedProxy; }
};

#define PORTAL_LOG(level, ...) APP_LOGIC_LOG(level, "ZeltoClientZcsoapThread", __VA_ARGS__)

// Sets the state a record has before an exchange. The result code starts as failure, so an
// operation that returns without writing one is not mistaken for a success.
void SetHttpOk(AppZcsoapRequest_* r)
{
    r->pluginStatus = 0;
    r->httpStatus = 200;
    r->resultCode = APP_ZCSOAP_RESULT_FAILURE;
}

// One operation of the plain pattern, with the retry without the proxy when
// the type allows it.
int RunPlain(Run& run, Operation operation)
{
    AppZcsoapRequest_* r = &run.p->op;
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP %s request", run.info->name);
    int result = operation(run.soap, r);
    if (result == 0)
        return 0;
    PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
               "%s Request failed with plugin error = %d and HTTP status code = %d", run.info->name,
               r->pluginStatus, r->httpStatus);
    // Types 54, 55 and 60 can go out as guest requests, which leave the shared decision alone, so
    // they ask whether this very request got a proxy. The others ask the shared decision, which
    // another request's thread may have changed in the meantime.
    const bool proxied = run.info->type == 54 || run.info->type == 55 || run.info->type == 60
                             ? run.usedWebProxy()
                             : g_connectUsingWebProxy == 1;
    // The running test keeps a stop from starting a second exchange: stop aborts the first one
    // through AbortWhenStopping, and that looks like any other failure here.
    if (!run.info->retry || !proxied || !run.logic->running)
        return result;
    // Drops the proxy for this connection only. The shared decision changes below, and only once
    // the direct attempt has worked, so a portal that is simply down does not turn the proxy off
    // for other requests.
    AppZcsoapSetProxy(run.soap, nullptr, nullptr, nullptr, nullptr);
    result = operation(run.soap, r);
    if (result == 0)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                   "%s Request failed using web proxy and successful without web-proxy",
                   run.info->name);
        if (run.info->type != 54 && run.info->type != 55 && run.info->type != 60)
            g_connectUsingWebProxy = 2;
        return 0;
    }
    PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
               "%s Request failed without web proxy with plugin error = %d and HTTP status code "
               "= %d",
               run.info->name, r->pluginStatus, r->httpStatus);
    return result;
}

void ClientVersion(Run& run)
{
    AppZcsoapClientVersionRequest_* v = &run.p->version;
    if (run.record->portalAddress[0] == '\0')
    {
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING, "No portal address. Client version request not sent");
        // Written both to the payload, from which the report is built, and to the result. No
        // exchange takes place, so without this the report would show the status the payload was
        // zeroed to.
        v->pluginStatus = 2006;
        run.result = 2006;
        return;
    }
    auto once = [&]()
    {
        int http = 200;
        const int r = AppZcsoapGetClientVersion(run.soap, v, &http);
        v->httpStatus = http;
        return r;
    };
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending client version request (Client type %d)",
               v->clientType);
    int result = once();
    if (result == 0)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Client version response with version %s", v->currentTag);
    }
    else
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                   "Client version request failed with plugin error %d, HTTP response code %d",
                   v->pluginStatus, v->httpStatus);
        // Runs the same call once more without the proxy. A success is remembered as 2, so later
        // user requests go direct without discovery; a second failure leaves the decision as it
        // was.
        if (g_connectUsingWebProxy == 1 && run.logic->running)
        {
            AppZcsoapSetProxy(run.soap, nullptr, nullptr, nullptr, nullptr);
            result = once();
            if (result == 0)
            {
                PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                           "Request version failed using web proxy and successful without "
                           "web-proxy");
                g_connectUsingWebProxy = 2;
            }
            else
                PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                           "Request version failed using web proxy and with no web proxy.");
        }
    }
    // After a success the payload takes the logic's client type in place of the one that was sent,
    // before Report builds its answer. GuestClientVersion goes the other way and gives the sent
    // type to the logic.
    if (result == 0)
        v->clientType = run.logic->clientType;
    run.result = result;
}

void FileDownload(Run& run)
{
    ZeltoClientSoapPayload_* p = run.p;
    AppLogic* logic = run.logic;
    // Clears the mark of an earlier cancel; left set, it would make FileDownloadCallback abort the
    // new transfer at its first call. The mark is set by a separate request of type 2 with kind 4,
    // which gets no thread.
    logic->downloadCancel = false;
    p->download.downloadUrl = p->downloadUrl;
    p->download.file = p->downloadFile;
    // The download has its own progress function, which both reports progress and aborts on a
    // cancel or a stop.
    p->download.progress = FileDownloadCallback;
    p->download.progressData = logic;
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Starting download of %s", p->downloadUrl);
    int http = 200;
    const int result = AppZcsoapGetFileDownload(run.soap, &p->download, &http);
    p->download.httpStatus = http;
    if (result == 0)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sucessfully downloaded %s", p->downloadUrl);
        // The payload ends in state 3 when done, 4 when cancelled and 5 when failed;
        // FileDownloadCallback sends 2 while data arrives. Result 42 counts as cancelled only
        // together with the cancel mark, so an abort caused by stop ends as a failure.
        p->downloadState = 3;
        p->downloadProgress = 100.0;
    }
    else if (result == 42 && logic->downloadCancel)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Downloading cancelled");
        p->downloadState = 4;
    }
    else
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, "Download of %s failed", p->downloadUrl);
        p->downloadState = 5;
    }
    run.result = result;
}

// Step 3 of the conference-scoped types: the conference id of the request,
// the stored one, or the portal's; false when none could be had.
bool ConferenceIdFor(Run& run)
{
    AppZcsoapRequest_* r = &run.p->op;
    const int32_t type = run.info->type;
    // Types 29 and 31 lock and unlock the conference in progress, so an id that came with the
    // request is ignored for them. For the others it wins over the stored one.
    if (type != 29 && type != 31 && r->conferenceID[0] != '\0')
        return true;
    // The stored id is copied out under the lock and the lock is released before the portal is
    // asked, so other threads do not wait for a network exchange.
    char stored[129];
    {
        std::lock_guard<std::mutex> lock(AppPortalStateLock());
        Copy(stored, run.logic->conferenceId);
    }
    if (stored[0] != '\0')
    {
        Copy(r->conferenceID, stored);
        return true;
    }
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP request to Get ConferenceID");
    // The lookup gets a record of its own because its answer would otherwise overwrite the fields
    // the requester filled in for the real operation.
    AppZcsoapRequest_* lookup = new (std::nothrow) AppZcsoapRequest_;
    if (lookup == nullptr)
        return false;
    AppZcsoapRequestInit(lookup);
    SetHttpOk(lookup);
    const int result = AppZcsoapGetConferenceIdRequest(run.soap, lookup);
    bool found = false;
    if (result == 0 && lookup->conferenceIDOut[0] != '\0')
    {
        Copy(r->conferenceID, lookup->conferenceIDOut);
        {
            // Remembers the id in the logic, so the next conference-scoped request finds it and
            // saves the exchange.
            std::lock_guard<std::mutex> lock(AppPortalStateLock());
            Copy(run.logic->conferenceId, lookup->conferenceIDOut);
        }
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Conference ID of this conference = %s",
                   lookup->conferenceIDOut);
        found = true;
    }
    else
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                   "Get Conference ID Request failed with plugin error = %d and HTTP status code "
                   "= %d",
                   lookup->pluginStatus, lookup->httpStatus);
        // The statuses of the failed lookup become those of the request, so its report tells why
        // the operation was never sent.
        r->pluginStatus = lookup->pluginStatus;
        r->httpStatus = lookup->httpStatus;
        r->resultCode = lookup->resultCode;
        // An exchange that succeeded but brought an empty id would leave 0 here and be reported as
        // a success, so it is turned into a bad answer.
        run.result = result != 0 ? result : APP_ZCSOAP_BAD_ANSWER;
    }
    // Release comes before delete: it pairs with AppZcsoapRequestInit and gives up what the record
    // holds, while delete returns only the record's own memory.
    AppZcsoapRequestRelease(lookup);
    delete lookup;
    return found;
}

// The recorder id from the participant list of the conference (types 65 to
// 68); 0 when there is none.
int32_t RecorderIdFor(Run& run)
{
    AppZcsoapRequest_* r = &run.p->op;
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP request to Get recorder ID");
    AppZcsoapRequest_* lookup = new (std::nothrow) AppZcsoapRequest_;
    if (lookup == nullptr)
        return 0;
    AppZcsoapRequestInit(lookup);
    SetHttpOk(lookup);
    // The participant list is asked for the conference that ConferenceIdFor settled on, so it has
    // to run before this function.
    Copy(lookup->conferenceID, r->conferenceID);
    lookup->start = 0;
    // Types 65 to 67 want nothing but the recorder id and ask for no participants; type 68 asks
    // for one, because its report carries the entities as well.
    lookup->limit = run.info->type == 68 ? 1 : 0;
    const int result = AppZcsoapGetParticipantsRequest(run.soap, lookup);
    int32_t id = 0;
    if (result == 0)
    {
        id = lookup->recorderIDOut;
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Recorder ID of this conference = %d", id);
        if (run.info->type == 68)
        {
            // The answer of the lookup is the answer of the request.
            r->recorderIDOut = id;
            r->resultCode = lookup->resultCode;
            std::memcpy(r->entities, lookup->entities, sizeof(r->entities));
            r->entityCount = lookup->entityCount;
        }
    }
    else
        PORTAL_LOG(
            QEL_LOG_LEVEL_ERROR,
            "Get recorder ID Request failed with plugin error = %d and HTTP status code = %d",
            lookup->pluginStatus, lookup->httpStatus);
    // Copied on success as well as on failure. For type 68 this lookup is the only exchange, so
    // these are the statuses its report shows.
    r->pluginStatus = lookup->pluginStatus;
    r->httpStatus = lookup->httpStatus;
    if (result != 0)
    {
        // A failed lookup sets the result here. When the lookup succeeded but the conference has
        // no recorder, the result stays 0 and ConferenceScoped turns it into a bad answer.
        r->resultCode = lookup->resultCode;
        run.result = result;
    }
    AppZcsoapRequestRelease(lookup);
    delete lookup;
    return id;
}

// Settles the conference id, points the connection at the user service, finds the recorder id for
// types 65 to 67 when none was given, and only then sends the type's operation through RunPlain. A
// step that fails ends the request before the operation is sent.
void ConferenceScoped(Run& run)
{
    AppZcsoapRequest_* r = &run.p->op;
    const int32_t type = run.info->type;
    if (!ConferenceIdFor(run))
    {
        // ConferenceIdFor leaves the result at 0 when it cannot allocate its lookup record;
        // without this line that would be reported as a success.
        if (run.result == 0)
            run.result = APP_ZCSOAP_BAD_ANSWER;
        return;
    }
    // The path is set back to its plain form first because UpdateWsdlVersion puts "v1_1/" in front
    // of whatever is there. These types arrive with "v1_1/ZeltoPortalUserService" and would end up
    // with the prefix twice.
    AppZcsoapSetSoapServerPort(run.soap, "ZeltoPortalUserService");
    UpdateWsdlVersion(run.logic, run.soap);
    // Indexed by type - 76, so the rows follow types 76 to 79 in order; a new row has to go with
    // the range test below.
    static const char* const kLines[] = {
        "Sending SOAP request to drop all participants",
        "Sending SOAP request to control(%d) audio server all participants",
        "Sending SOAP request to silence audio all",
        "Sending SOAP request to control(%d) privacy server all participants",
    };
    if (type == 29)
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP request to lock room");
    else if (type == 31)
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP request to unlock room");
    else if (type >= 76 && type <= 79)
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, kLines[type - 76], static_cast<int>(r->muteState));
    else if (type == 64)
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP start recording");
    else if (type >= 65 && type <= 67)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP control (%d) recording", type);
        // A recorder id sent by the requester is used as it is; only 0 leads to the lookup in the
        // participant list.
        if (r->recorderID == 0)
            r->recorderID = RecorderIdFor(run);
        if (r->recorderID == 0)
        {
            r->resultCode = APP_ZCSOAP_RESULT_FAILURE;
            if (run.result == 0)
                run.result = APP_ZCSOAP_BAD_ANSWER;
            return;
        }
    }
    run.result = RunPlain(run, run.info->operation);
}

void Features(Run& run)
{
    AppZcsoapRequest_* r = &run.p->op;
    // Type 55 is reported as 54, and Report's follow-up for 54 then runs for both. The reportOnly
    // mark set by BuildPayload keeps them apart there.
    run.p->effectiveType = 54;
    run.result = RunPlain(run, AppZcsoapGetPortalFeaturesRequest);
    if (run.result != 0)
        return;
    if (r->featureCount > 16)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, "GetPortalFeatures has too many features %d",
                   r->featureCount);
        // Cuts the count to the 16 entries that StoreFeatureList copies, so the report and the
        // stored list agree on how many there are.
        r->featureCount = 16;
    }
}

// Hands a feature list to the logic: the guest's when the connection is on
// the guest service, else the user's.
void StoreFeatureList(AppLogic* logic, const AppZcsoap_* soap, const AppZcsoapRequest_* r)
{
    ZeltoClientPrivatePortalFeatures_ list;
    std::memset(&list, 0, sizeof(list));
    // Limits the count by itself because ZeltoClientGetPortalFeatures calls this without passing
    // through Features. With 20 features in the answer, the first 16 are kept.
    const int32_t count = std::min(r->featureCount, 16);
    list.featureCount = static_cast<uint32_t>(count);
    for (int32_t i = 0; i < count; ++i)
    {
        list.features[i].featureName = r->features[i].feature;
        list.features[i].isEnabled = r->features[i].enable;
    }
    // The path of the connection decides, not the request type: type 54 goes to either service,
    // depending on whether a guest was logged in when ChooseGroup ran.
    if (std::strstr(soap->servicePath, "ZeltoPortalGuestService") != nullptr)
        AppLogicSetPortalFeaturesGuest(logic, &list);
    else
        AppLogicSetPortalFeatures(logic, &list);
}

void StoreFeatures(Run& run)
{
    // A failed request leaves the stored list as it was. Type 55 sets reportOnly, so its answer
    // goes to the requester and does not touch the logic.
    if (run.result != 0 || run.p->reportOnly == 1)
        return;
    StoreFeatureList(run.logic, run.soap, &run.p->op);
}

void AuthToken(Run& run)
{
    AppZcsoapRequest_* r = &run.p->op;
    AppLogic* logic = run.logic;
    // Read from the logic when the thread runs, and again before each retry below, since a type 81
    // answer can change it in between.
    r->loginType = logic->loginType;
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP Generate Authentication Token request");
    int result = AppZcsoapGenerateAuthTokenRequest(run.soap, r);
    if (result != 0)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING,
                   "Generate Authentication Token Request failed with plugin error = %d and HTTP "
                   "status code = %d",
                   r->pluginStatus, r->httpStatus);
        // An answer that the endpoint is not bound, while the manager subscription is at 2, is
        // taken as a state that will pass. Five further attempts follow at most, one second apart,
        // and a stop ends the wait.
        if (r->resultCode == APP_ZCSOAP_RESULT_ENDPOINT_NOT_BOUND &&
            logic->managerSubscriptionStatus == 2)
        {
            for (int attempt = 0; attempt < 5; ++attempt)
            {
                if (!PortalSleep(logic, kSecond))
                    break;
                char bind[257];
                AppLogicCopyBindResponse(logic, bind, sizeof(bind));
                // The bind response serves as the password of this service and may be renewed
                // during the wait. Without taking the new one over, the remaining attempts would
                // repeat a credential that is out of date.
                if (std::strncmp(bind, run.soap->password, 257) != 0)
                {
                    // The bind response is a credential: only its change is logged.
                    PORTAL_LOG(QEL_LOG_LEVEL_WARNING,
                               "GenerateAuthToken Request SAK changed while waiting due to user "
                               "not bond - old = %s, new = %s",
                               run.soap->password[0] != '\0' ? "<set>" : "<empty>",
                               bind[0] != '\0' ? "<set>" : "<empty>");
                    Copy(run.soap->password, bind);
                }
                r->loginType = logic->loginType;
                result = AppZcsoapGenerateAuthTokenRequest(run.soap, r);
                if (result == 0)
                {
                    PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                               "Response received for GenerateAuthToken Request");
                    break;
                }
                // Waiting helps only as long as the reason stays the same; any other failure, or a
                // subscription that has left state 2, ends the loop with the last result.
                if (r->resultCode != APP_ZCSOAP_RESULT_ENDPOINT_NOT_BOUND ||
                    logic->managerSubscriptionStatus != 2)
                    break;
            }
        }
        else if (result != 401 && g_connectUsingWebProxy == 1 && logic->running)
        {
            // Reached for a failure other than 401 while the proxy is in use. A 401 is an answer
            // about the credentials, so another route is not tried for it.
            AppZcsoapSetProxy(run.soap, nullptr, nullptr, nullptr, nullptr);
            result = AppZcsoapGenerateAuthTokenRequest(run.soap, r);
            if (result == 0)
            {
                PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                           "GenerateAuthToken Request failed using web proxy and successful "
                           "without web-proxy");
                g_connectUsingWebProxy = 2;
            }
            else
                PORTAL_LOG(QEL_LOG_LEVEL_WARNING,
                           "GenerateAuthToken Request failed with no web proxy plugin error = %d "
                           "and HTTP status code = %d",
                           r->pluginStatus, r->httpStatus);
        }
        else if (result == 401)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_WARNING,
                       "GenerateAuthToken Request failed with error = %d user = %s, SAK = %s, EID "
                       "= %s",
                       401, run.soap->user, run.soap->password[0] != '\0' ? "<set>" : "<empty>",
                       r->endpointId);
        }
    }
    if (result != 0)
    {
        // With a password still stored, ChooseGroup can authenticate later requests without a
        // token, so the result code is set to success. The result itself keeps the failure, and a
        // 401 there still leads to the sign-out in RequestThread.
        if (!StoredPassword().empty())
        {
            PORTAL_LOG(QEL_LOG_LEVEL_INFO, "GenerateAuthToken Request failed, but has password");
            r->resultCode = APP_ZCSOAP_RESULT_SUCCESS;
        }
        run.result = result;
        return;
    }
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Response received for GenerateAuthToken Request");
    // An empty token is not stored, so a good one already in the configuration is not wiped by an
    // answer without any.
    if (r->authToken[0] != '\0' && logic->configuration != nullptr)
        AppConfigurationSetAuthToken(logic->configuration, r->authToken);
    // ChooseGroup prefers the token to the password, so the password kept since the log-in is
    // dropped after a successful token request.
    ZeltoClientSoapInterfaceResetUserPassword();
    run.result = 0;
}

void EndpointDetails(Run& run)
{
    AppZcsoapRequest_* r = &run.p->op;
    AppLogic* logic = run.logic;
    // Changes the connection for good. GuestLoginFlow, which uses the same connection for its join
    // afterwards, saves the version before calling this and puts it back.
    AppZcsoapSetWsdlVersion(run.soap, "v1_1");
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP SetEndPointDetailsRequest request");
    int result = AppZcsoapSetEndpointDetails(run.soap, r);
    int retries = 0;
    // Repeats only while the portal says the endpoint is not bound although the subscription is at
    // 2. With at most five retries there are no more than six exchanges, each retry after a pause
    // of one second.
    while (result != 0 && result != 401 && r->resultCode == APP_ZCSOAP_RESULT_ENDPOINT_NOT_BOUND &&
           logic->managerSubscriptionStatus == 2 && retries < 5)
    {
        if (!PortalSleep(logic, kSecond))
            break;
        ++retries;
        // Only user requests authenticate with the stored token; a guest connection keeps the
        // credentials it was made with.
        if (run.record->featureType == ZELTO_PORTAL_FEATURES_USER && logic->configuration)
        {
            char signedIn[128];
            AppLogicGetUserID(logic, signedIn, sizeof(signedIn));
            const std::string token = AppConfigurationGetAuthToken(logic->configuration);
            // The new token is taken over only if this connection belongs to the user who is
            // signed in now. Otherwise a change of user during the wait would join one user's name
            // to another's token.
            if (std::strncmp(run.soap->user, signedIn, 128) == 0 && token != run.soap->password)
            {
                // The token is a credential: only its change is logged.
                PORTAL_LOG(QEL_LOG_LEVEL_WARNING,
                           "SetEndPointDetailsRequest Authentication Token changed while waiting "
                           "due to user not bond - old = %s, new = %s",
                           run.soap->password[0] != '\0' ? "<set>" : "<empty>",
                           token.empty() ? "<empty>" : "<set>");
                Copy(run.soap->password, token.c_str());
            }
        }
        result = AppZcsoapSetEndpointDetails(run.soap, r);
        if (result == 0)
            PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                       "Response received for SetEndPointDetailsRequest Request after %d retry",
                       retries);
    }
    if (result != 0)
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                   "SetEndPointDetailsRequest Request failed with plugin error = %d and HTTP "
                   "status code = %d",
                   r->pluginStatus, r->httpStatus);
    run.result = result;
}

void LoginType(Run& run)
{
    AppZcsoapRequest_* r = &run.p->op;
    // Points into the payload, so the copies made below into portalAddress are seen by the next
    // query without a further assignment.
    char* address = run.p->portalAddress;
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP get Login type request");
    bool addedScheme = false;
    if (std::strstr(address, "//") == nullptr)
    {
        const std::string prefixed = std::string("http://") + address;
        Copy(run.p->portalAddress, prefixed.c_str());
        addedScheme = true;
    }
    auto query = [&]()
    {
        // The connection is set again for each query because the address may have changed. Both
        // login types go back to 1, so nothing an earlier attempt wrote is taken for this answer.
        AppZcsoapSet(run.soap, address, "ZeltoPortalGeneralService", "", "");
        r->loginType = 1;
        r->loginTypeOut = 1;
        return AppZcsoapLoginTypeRequest(run.soap, r);
    };
    int result = query();
    if (result != 0)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                   "Login type request failed with plugin error = %d and HTTP status code = %d",
                   r->pluginStatus, r->httpStatus);
        bool again = false;
        if (result == 301 || result == 302)
        {
            char base[257];
            if (IsAcceptableRedirectURL(address, r->redirectUrl, base))
            {
                Copy(run.p->portalAddress, base);
                again = true;
            }
        }
        else if (result == 408)
            again = addedScheme && UpdatePortalAddressToSecure(address);
        else
            again = addedScheme;
        if (again && run.logic->running)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending secure SOAP get Login type request");
            result = query();
        }
    }
    run.result = result;
}

// By display name (6 and 19): the entity behind the name, then the join or
// the call.
void ByDisplayName(Run& run, bool join)
{
    ZeltoClientSoapPayload_* p = run.p;
    AppZcsoapRequest_* r = &p->op;
    int32_t searchResult = 0;
    uint8_t found = 0;
    uint8_t more = 0;
    int32_t nextStart = 0;
    AppZcsoapAccountData_ account;
    std::memset(&account, 0, sizeof(account));
    char name[128];
    Copy(name, r->query);
    // Only the first page of matches, up to 32, is searched for the exact name. The search works
    // on a record of its own, so the fields of this request survive for the join or the call.
    const int32_t code = ZeltoClientPrivateSoapSearchByDisplayName(
        run.soap, name, 0, &searchResult, &found, &more, &nextStart, &account);
    // The answer is reported as that of the operation behind it, 5 for a join and 18 for a call,
    // so Report applies the follow-ups of those types.
    p->effectiveType = join ? 5 : 18;
    if (found)
    {
        SetHttpOk(r);
        // From here on the portal is addressed by entity id, and the display name has done its
        // work.
        Copy(r->entityID, account.entityID);
        if (join)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                       "Sending SOAP Join Conference request with entity ID corresponding to "
                       "display name");
            run.result = AppZcsoapJoinConference(run.soap, r);
        }
        else
        {
            r->callKind = 1;
            PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                       "Sending SOAP direct call request with entity ID corresponding to display "
                       "name");
            run.result = AppZcsoapDirectCallRequest(run.soap, r);
        }
    }
    else if (searchResult == 0)
    {
        // The name was not on the first page. If more pages exist, its absence is not proven, so
        // the code is a general failure; "user not found" is given only when the page was the
        // whole list.
        r->resultCode = more ? APP_ZCSOAP_RESULT_FAILURE : APP_ZCSOAP_RESULT_USER_NOT_FOUND;
        run.result = 0;
    }
    else
    {
        if (join)
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                       "Search Request sent as part of join conference by name failed with plugin "
                       "error = %d HTTP response code = %d result = %d",
                       r->pluginStatus, r->httpStatus, code);
        else
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                       "Search Request sent as part of direct call by name failed with plugin "
                       "error = %d HTTP status code = %d result = %d",
                       r->pluginStatus, r->httpStatus, code);
        r->resultCode = code;
        run.result = searchResult;
    }
    // A direct call announces its failure with an event of its own in each case: name not found,
    // search failed, exchange failed, or refused by the result code.
    if (!join && (!found || run.result != 0 || r->resultCode != APP_ZCSOAP_RESULT_SUCCESS))
        AppLogicSendEventDirectCallFailedReport(run.logic);
}

// ------------------------------------------------------------ the log-in flow

void DescribeEndpoint(AppZcsoapRequest_* r);

constexpr int32_t kPrivateInEventStopRavo = 201111;
// The value LoginLinkEndPointAndReportSuccess returns for a cancel, and the one the log-in events
// carry to tell a cancel from a failure.
constexpr int32_t kLoginCancelled = 2003;
// Reported when the log-in raised no error and was not cancelled, yet the endpoint did not reach
// the linked state.
constexpr int32_t kLoginNotLinked = 2002;

// LoginFlow sends 0 just before it moves to https after a time-out, and 1 when it follows a
// redirect.
void SendReason(AppLogic* logic, int32_t reason)
{
    ZeltoClientPrivateOutEventReason_ event{reason};
    AppLogicSendPrivateEvent(logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_REASON, &event, sizeof(event));
}

// An operation's outcome as the flows test it: 0, the HTTP status when the
// portal answered with one, else the operation's own failure.
int Outcome(int result, const AppZcsoapRequest_* r)
{
    if (result == 0)
        return 0;
    // A usable HTTP status wins over the operation's number, so the flows can compare with 301,
    // 401 or 408 directly. A result of 5 with status 408 gives 408; the same result with status
    // 200 or 0 gives 5.
    if (r->httpStatus != 0 && r->httpStatus != 200)
        return r->httpStatus;
    return result;
}

// AppPortalCancelLogin marks a cancel by writing 0 to the sign-in state, and the flows write their
// step numbers to the same variable. A step must therefore test this before it writes the next
// number, which would replace the 0.
bool LoginCancelled(AppLogic* logic)
{
    return logic->portalSignInState == 0 || !logic->running;
}

// Sleeps until the wake reason changes, `done` holds, the logic stops or
// `duration` passes on the monotonic clock (the manual one in tests). The
// slices keep a manual clock's advance noticed; stop and cancel wake the
// sleeper at once. Returns the wake reason (2: cancelled) and clears it.
template <typename Done> int32_t LoginSleep(AppLogic* logic, QelTime duration, Done done)
{
    // The value 1 means that a flow is asleep. AppPortalCancelLogin changes it to 2, and 0 means
    // that nobody waits.
    logic->linkWaitState = 1;
    const QelTime deadline = QelTimeGetCurrentMonotonicTime() + duration;
    while (logic->running && logic->linkWaitState == 1 && !done() &&
           QelTimeGetCurrentMonotonicTime() < deadline)
        QelInterruptableSleeperSleep(&logic->linkWaitSleeper, QelTimeMsecs(20));
    // Reads the reason and clears it in one atomic step, so a cancel that arrives as the loop ends
    // is still returned. A time-out and a fulfilled condition both give 1; the caller tells them
    // apart by testing its condition again.
    const int32_t reason = logic->linkWaitState.exchange(0);
    // A stop counts as a cancel, so the callers need only one test to give up.
    return logic->running ? reason : 2;
}

void PostSignedOutWhenCancelled(AppLogic* logic)
{
    // Posts only for a cancel by the user. A stop also ends LoginSleep with 2 but leaves the state
    // as it was, and then nothing is sent.
    if (logic->portalSignInState == 0)
        AppLogicSendEventSignedOutZeltoClientThread(logic, 2);
}

} // namespace

void AppPortalCancelLogin(AppLogic* logic)
{
    // The state is cleared before the sleeper is woken, so a flow that wakes finds the 0 and posts
    // the signed-out event.
    logic->portalSignInState = 0;
    int32_t sleeping = 1;
    // Wakes only a flow that is really asleep. One that is in the middle of an exchange is left
    // alone and finds the 0 at its next LoginCancelled test.
    if (logic->linkWaitState.compare_exchange_strong(sleeping, 2))
        QelInterruptableSleeperWake(&logic->linkWaitSleeper);
}

void AppPortalWakeLoginWait(AppLogic* logic)
{
    // Leaves the reason at 1: the sleeper wakes, tests its condition and goes back to sleep if
    // that does not hold yet. Without this the change would still be noticed, but only after the
    // current 20 ms slice.
    if (logic->linkWaitState == 1)
        QelInterruptableSleeperWake(&logic->linkWaitSleeper);
}

// Waits in two stages: up to 60 seconds for the subscription status to leave 0, then, at status 1,
// up to a limit for it to become 2. Returns true only at 2. A cancel or a stop during a wait sets
// the flag, so a plain false means time-out or another status.
bool LoginWaitForLinking(AppLogic* logic, bool* cancelled, bool skipStatusCheck)
{
    const char* fn = "LoginWaitForLinking";
    *cancelled = false;
    bool longLimit = true;
    const int32_t status = logic->managerSubscriptionStatus;
    // With a status already known the first stage is skipped and the second gets the short limit.
    // A guest log-in passes skipStatusCheck and so keeps the long one; its first wait still ends
    // at once if the status is no longer 0.
    if (!skipStatusCheck && (status == 1 || status == 2))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Login Wait For Linking did not wait because end point status is %d", status);
        longLimit = false;
    }
    else
    {
        if (logic->portalSignInState == 0)
        {
            AppLogicSendEventSignedOutZeltoClientThread(logic, 2);
            return false;
        }
        logic->portalSignInState = 7;
        const int32_t reason = LoginSleep(
            logic, QelTimeSecs(60), [logic] { return logic->managerSubscriptionStatus != 0; });
        if (reason == 2)
        {
            *cancelled = true;
            PostSignedOutWhenCancelled(logic);
            return false;
        }
        PostSignedOutWhenCancelled(logic);
    }
    if (logic->managerSubscriptionStatus == 1)
    {
        logic->portalSignInState = 10;
        // The configured time applies only after the first stage was waited through; otherwise, or
        // without a configuration, 60 seconds do.
        const int64_t limit = longLimit && logic->configuration
                                  ? AppConfigurationGetBindUserWaitTimeout(logic->configuration)
                                  : 60;
        const int32_t reason = LoginSleep(
            logic, QelTimeSecs(limit), [logic] { return logic->managerSubscriptionStatus == 2; });
        if (reason == 2)
        {
            *cancelled = true;
            PostSignedOutWhenCancelled(logic);
            return false;
        }
    }
    // Covers a time-out in either stage as well as a status other than 0, 1 and 2, for which the
    // second stage does not wait.
    if (logic->managerSubscriptionStatus != 2)
        return false;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "ZCSOAP_LOGIN:  LoginWaitForLinking got  _ACTIVE");
    return true;
}

// The error decides between the signed-in and the signed-out event, while the value is what the
// events carry: with error 0 but not linked, the signed-out event still carries 2002. The linked
// event goes out first in both cases.
void LoginReportLinked(AppLogic* logic, int32_t error, int32_t value, bool linked, bool guestLogin)
{
    logic->portalSignInState = 1;
    ZeltoClientOutEventLinked_ event{value};
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_LINKED, &event, sizeof(event));
    if (error == 0 && linked)
    {
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_SIGNED_IN, nullptr, 0);
        return;
    }
    ZeltoClientOutEventSignedOut_ out{};
    out.cause = 0;
    out.error = value;
    out.guestLogin = guestLogin ? 1 : 0;
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT, &out, sizeof(out));
}

namespace
{

// "host[:port]", "[v6][:port]": the host and the port after its colon.
void SplitHostPort(const std::string& text, std::string& host, std::string& port)
{
    // Left at npos, the whole text is the host and the port is empty. "host:443" gives "host" and
    // "443"; "[::1]:443" gives "[::1]" and "443", because the colon is looked for only after the
    // bracket. An IPv6 address therefore has to come in brackets.
    size_t colon = std::string::npos;
    if (!text.empty() && text.front() == '[')
    {
        const size_t close = text.find(']');
        if (close != std::string::npos)
            colon = text.find(':', close);
    }
    else
        colon = text.find(':');
    host = text.substr(0, colon);
    port = colon == std::string::npos ? std::string() : text.substr(colon + 1);
}

// The form of Copy for a std::string, with the same cut at the size of the field.
template <size_t N> void Put(char (&out)[N], const std::string& text)
{
    CopyBounded(out, N, text.c_str());
}

// The sign-in record from a log-in answer: manager, proxy, keys.
void BuildSignIn(AppLogic* logic, const AppZcsoapRequest_* r, const std::string& portal,
                 const char* version, uint32_t guestId, ZeltoClientInEventSignIn_* s)
{
    const char* fn = "LoginLinkEndPointAndReportSuccess";
    std::memset(s, 0, sizeof(*s));
    std::string host, port;
    if (r->vmaddress[0] != '\0')
    {
        // Reads no further than the field itself, even if the portal's value fills it without a
        // terminator.
        std::string vm(r->vmaddress, strnlen(r->vmaddress, sizeof(r->vmaddress)));
        const size_t at = vm.find('@');
        if (at == std::string::npos)
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR, "Sign In Response: VM ID is unknown:<%s>", vm.c_str());
        else
        {
            Put(s->vmIdentity, vm.substr(0, at));
            vm = vm.substr(at + 1);
        }
        std::vector<std::string> tokens;
        size_t start = 0;
        while (start <= vm.size())
        {
            // Example: "12@vm:5000;transport=tls" gives the identity "12", then the tokens
            // "vm:5000", "transport" and "tls", hence host "vm", port "5000" and a secured
            // connection. The loop stores a token before it can end, so tokens[0] exists even for
            // an empty text.
            const size_t end = vm.find_first_of("=&;? ", start);
            tokens.push_back(vm.substr(start, end == std::string::npos ? end : end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        SplitHostPort(tokens[0], host, port);
        if (tokens.size() > 2 && strcasecmp(tokens[1].c_str(), "transport") == 0 &&
            strcasecmp(tokens[2].c_str(), "tls") == 0)
            s->ravoSecured = 1;
    }
    else
    {
        host = portal.substr(AppPortalSchemeLength(portal.c_str()));
        host = host.substr(0, host.find('/'));
    }
    if (port.size() > 7)
        port.resize(7);
    Put(s->serverAddress, host);
    Put(s->serverPort, port.empty() ? "17992" : port);
    if (r->proxyKind == 1 && r->proxyAddress[0] != '\0')
    {
        std::string proxyHost, proxyPort;
        SplitHostPort(r->proxyAddress, proxyHost, proxyPort);
        Put(s->zeltoProxyAddress[0], proxyHost);
        Put(s->zeltoProxyPort[0], proxyPort.empty() ? "443" : proxyPort);
        s->proxyType = 1;
        s->numberProxies = 1;
    }
    else if (r->proxyKind == 2 && r->reverseProxy[0] != '\0')
    {
        const std::string entry(r->reverseProxy);
        const size_t colon = entry.find(':', AppPortalSchemeLength(entry.c_str()));
        Put(s->reverseProxyAddress[0], entry.substr(0, colon));
        Put(s->reverseProxyPort[0], colon == std::string::npos ? "443" : entry.substr(colon + 1));
        s->proxyType = 2;
        s->numberProxies = 1;
    }
    Put(s->clientExternalIPAddress, r->clientIPAddress);
    Put(s->portalAddress, portal);
    Put(s->userName, r->username);
    // A second key in the answer takes precedence over the first. For users, the same fact is
    // stored below and decides in the link request which key is used.
    const bool cac2 = r->pak2[0] != '\0';
    Put(s->portalAccessKey, cac2 ? r->pak2 : r->pak);
    Put(s->locationTag, r->locTag);
    s->guestLogin = guestId != 0 ? 1 : 0;
    if (version != nullptr)
        Put(s->portalVersion, version);
    // A guest's answer says nothing about the user account, so the stored flag is left alone for
    // guests.
    if (guestId == 0)
    {
        logic->portalIsCac2 = cac2;
        if (logic->configuration)
            AppConfigurationSetPortalIsCac2(logic->configuration, cac2 ? 1 : 0);
    }
    (void)fn;
}

// Links this endpoint to the signed-in user and hands the sign-in to the
// logic: 0, 2003 when cancelled, or the link's failure.
int32_t LoginLinkEndPointAndReportSuccess(Run& run, const std::string& portal, const char* version,
                                          uint32_t guestId = 0)
{
    AppLogic* logic = run.logic;
    AppZcsoapRequest_* r = &run.p->op;
    ZeltoClientInEventSignIn_ signIn;
    // Taken from the log-in answer now, before the same request record is filled in again and sent
    // for the link.
    BuildSignIn(logic, r, portal, version, guestId, &signIn);
    char eid[129];
    AppLogicOnGuiGetEid(logic, eid, sizeof(eid));
    // Cancels are tested before the state is overwritten and again after each link exchange, so a
    // user who gave up during it is not signed in afterwards.
    if (LoginCancelled(logic))
        return kLoginCancelled;
    logic->portalSignInState = 8;
    Copy(r->endpointId, eid);
    r->clientType = logic->clientType;
    // A guest's second access key is the guest answer's own.
    r->usePak2 = (guestId != 0 ? r->pak2[0] != '\0' : logic->portalIsCac2) ? 1 : 0;
    r->loginType = logic->loginType == APP_ZCSOAP_LOGIN_TYPE_CAC ? 4 : 1;
    DescribeEndpoint(r);
    if (guestId != 0)
    {
        r->guestID = guestId;
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP Link Endpoint as guest request");
        const int result = AppZcsoapLinkEndpointGuest(run.soap, r);
        // Guest failures are folded into one client error number, whereas the user path below
        // returns the link's own result as it is.
        const uint32_t folded =
            result == 0 ? 0 : FormZeltoClientError(r->pluginStatus, r->httpStatus, r->resultCode);
        if (folded != 0)
            return static_cast<int32_t>(folded);
        if (LoginCancelled(logic))
            return kLoginCancelled;
        AppLogicSendEventSignedInZeltoClientThread(logic, &signIn, sizeof(signIn));
        return 0;
    }
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP Link Endpoint request");
    const int32_t result = AppZcsoapLinkEndpoint(run.soap, r);
    if (result != 0)
        return result;
    std::vector<uint8_t> out(ZELTO_CLIENT_SOAP_OUT_EVENT_MAX);
    // For a moment the payload passes for a link request, because the response for type 10 is the
    // account record needed here; afterwards it is a log-in again. The flow skips Report, so the
    // account is handed over from here.
    run.p->effectiveType = 10;
    ZeltoClientPrivateMakeSoapResponse(run.p, out.data());
    run.p->effectiveType = 8;
    const auto* account = reinterpret_cast<const ZeltoClientSoapAccount_*>(out.data());
    // A failure to pass on the account data is only logged; the endpoint is linked by then and the
    // sign-in goes ahead.
    if (!AppLogicSendEventSelfAccountDataZeltoClientThread(logic, &account->account))
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING,
                   "AppZcsoapLinkEndpoint for regular user: "
                   "AppLogicSendEventSelfAccountDataZeltoClientThread() returned error!");
    PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, "EntityID of linked user is %s", r->accountData.entityID);
    if (LoginCancelled(logic))
        return kLoginCancelled;
    AppLogicSendEventSignedInZeltoClientThread(logic, &signIn, sizeof(signIn));
    return 0;
}

// "/" and "services/" appended unless present.
std::string WithServicesFolder(std::string address)
{
    if (address.empty() || address.back() != '/')
        address += "/";
    if (address.find("services/") == std::string::npos)
        address += "services/";
    return address;
}

// The portal address as the log-in uses it: a scheme ("http://" when none),
// brackets round a bare IPv6 host, and the "services/" folder.
std::string LoginPortalAddress(const char* given)
{
    std::string address(given);
    if (address.find("//") == std::string::npos)
        address = "http://" + address;
    // The host runs from behind the "//" to the next slash or the end. The line above guarantees
    // that a "//" exists.
    const size_t hostAt = address.find("//") + 2;
    const size_t hostEnd = address.find('/', hostAt);
    const std::string host = address.substr(hostAt, hostEnd - hostAt);
    if (IsAddressIPV6Format(host.c_str()) && host.find(']') == std::string::npos)
    {
        const std::string corrected = address.substr(0, hostAt) + "[" + host + "]" +
                                      (hostEnd == std::string::npos ? "" : address.substr(hostEnd));
        PORTAL_LOG(QEL_LOG_LEVEL_DEBUG,
                   "Sign-in to portal - IP V6 address is corrected from %s to %s", address.c_str(),
                   corrected.c_str());
        address = corrected;
    }
    return WithServicesFolder(address);
}

// Asks for the portal version, logs in, fetches the real user name, links the endpoint and waits
// for the manager. The version exchange settles address, scheme and route, which the log-in then
// reuses. Each step writes its number to portalSignInState, and an error skips the remaining steps
// and ends in the closing events.
void LoginFlow(Run& run)
{
    AppLogic* logic = run.logic;
    ZeltoClientSoapPayload_* p = run.p;
    AppZcsoapRequest_* r = &p->op;
    AppZcsoap_* soap = run.soap;
    // The outcome reaches the requester through the login, linked, signed-in and signed-out
    // events, and a 401 means a rejected log-in, not a session that ran out.
    run.skipReport = true;
    run.skip401 = true;
    PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, "Sending LogIn request");
    r->loginType = logic->loginType == APP_ZCSOAP_LOGIN_TYPE_CAC ? 4 : 1;
    std::string address = LoginPortalAddress(p->portalAddress);
    // While this holds, the version request over http goes out without the password; only a 401
    // answer makes the flow send it. The log-in request itself carries the password in either
    // case.
    bool plain = strncasecmp(address.c_str(), "https", 5) != 0;
    // Copied because the request record is reused for every later exchange and its user name is
    // replaced by the portal's own spelling after the log-in.
    const std::string user = r->username;
    const std::string password = r->password;
    const auto path = [] { return g_connectUsingWebProxy == 1 ? "Web Proxy" : "Direct"; };
    PORTAL_LOG(QEL_LOG_LEVEL_DEBUG,
               plain ? "Sending login request from User %s to Portal %s using path = %s without "
                       "password"
                     : "Sending login request from User %s to Portal %s using path = %s with "
                       "password",
               user.c_str(), address.c_str(), path());
    AppZcsoapSet(soap, address.c_str(), soap->servicePath, user.c_str(),
                 plain ? "" : password.c_str());

    // The portal's version, following a secure or redirected address.
    std::unique_ptr<AppZcsoapRequest_> version(new AppZcsoapRequest_());
    const auto askVersion = [&]
    {
        // Each attempt starts from a fresh record, so no redirect address or status of the
        // previous one is read as this one's. The first release works on the zeroed record that
        // value-initialisation produced.
        AppZcsoapRequestRelease(version.get());
        AppZcsoapRequestInit(version.get());
        return Outcome(AppZcsoapGetPortalVersionRequest(soap, version.get(), soap->servicePath),
                       version.get());
    };
    // A plain-http portal that timed out is tried once more over https.
    const auto canBeSecure = [&]
    { return plain && std::strncmp(address.c_str(), "http://", 7) == 0; };
    const auto moveToHttps = [&]
    {
        SendReason(logic, 0);
        address = "https://" + address.substr(7);
        // With this cleared canBeSecure no longer holds, so the flow moves to https once at most,
        // whether the version request or the log-in timed out.
        plain = false;
        AppZcsoapSet(soap, address.c_str(), soap->servicePath, user.c_str(), password.c_str());
    };
    int32_t error = 0;
    bool cancelled = false;
    bool linked = false;
    bool loggedIn = false;
    logic->portalSignInState = 2;
    int vr = askVersion();
    if (vr == 401 && plain)
    {
        AppZcsoapSet(soap, address.c_str(), soap->servicePath, user.c_str(), password.c_str());
        PORTAL_LOG(QEL_LOG_LEVEL_DEBUG,
                   "Sending login request from User %s to Portal %s using path = %s with password",
                   user.c_str(), address.c_str(), path());
        vr = askVersion();
    }
    // Status 60 ends the log-in at once with that error: neither the https retry nor the direct
    // route is tried, and the same holds for the log-in request below.
    if (version->pluginStatus == 60)
        error = 60;
    else if (vr == 408 && canBeSecure())
    {
        moveToHttps();
        vr = askVersion();
        if (vr == 0)
            PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, "Login - http timeout and https is successful");
    }
    else if (vr == 301 || vr == 302)
    {
        char base[257];
        // The redirect is followed only from http to the same host and folder over https, since
        // the next request carries the password. Anything else ends with error 6.
        if (!IsAcceptableRedirectURL(address.c_str(), version->redirectUrl, base))
            error = 6;
        else
        {
            PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, "Redirecting portal version request from %s to %s",
                       address.c_str(), base);
            address = base;
            plain = false;
            AppZcsoapSet(soap, address.c_str(), soap->servicePath, user.c_str(), password.c_str());
            SendReason(logic, 1);
            vr = askVersion();
            logic->portalSignInState = 3;
        }
    }
    // A 500 is let through, and the log-in goes on without a version. Other failures get one
    // direct attempt if the proxy is in use.
    if (error == 0 && vr != 0 && vr != 500)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                   "Portal Version request failed with plugin error = %d and HTTP status code =%d "
                   "using path = %s",
                   version->pluginStatus, version->httpStatus, path());
        if (g_connectUsingWebProxy == 1)
        {
            AppZcsoapSetProxy(soap, nullptr, nullptr, nullptr, nullptr);
            vr = askVersion();
            if (vr == 0)
            {
                g_connectUsingWebProxy = 2;
                PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                           "Portal Version response received on attempt using direct path");
            }
            else
                PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                           "Portal Version request failed again with plugin error = %d and HTTP "
                           "status code = %d using direct path",
                           version->pluginStatus, version->httpStatus);
        }
        // Only these outcomes stop the log-in. After any other failure it continues with
        // hasVersion false, which selects the unprefixed path and log-in style 0.
        if (vr == 28 || vr == 401 || vr == 407 || vr == 408)
            error = vr;
    }
    const bool hasVersion = error == 0 && vr == 0 && version->portalVersion[0] != '\0';
    if (error == 0 && LoginCancelled(logic))
        error = kLoginCancelled;
    if (error == 0)
    {
        if (hasVersion)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Portal Version is %s", version->portalVersion);
            AppZcsoapSetPortalVersion(soap, version->portalVersion);
            // Portals of 2.0 and 2.1 and log-in type 4 keep the plain service path; for the rest
            // the path gets the "v1_1/" prefix, and the connection the matching WSDL version.
            if (std::strstr(version->portalVersion, "2.1.") == nullptr &&
                std::strstr(version->portalVersion, "2.0.") == nullptr && r->loginType != 4)
            {
                const std::string v11 = std::string("v1_1/") + soap->servicePath;
                AppZcsoapSetSoapServerPort(soap, v11.c_str());
                AppZcsoapSetWsdlVersion(soap, "v1_1");
            }
        }
        else
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                       "Portal Version response received in no version information");

        // The log-in itself, with the password.
        AppZcsoapSet(soap, address.c_str(), soap->servicePath, user.c_str(), password.c_str());
        logic->portalSignInState = 5;
        // Style 0 is for an unknown version and for 2.1, 2.2, 2.3 and 3.0; any other gets 1. So
        // "3.0.2" logs in with 0 and "3.4.1" with 1.
        const int style = !hasVersion || std::strstr(version->portalVersion, "2.1.") ||
                                  std::strstr(version->portalVersion, "2.2.") ||
                                  std::strstr(version->portalVersion, "2.3.") ||
                                  std::strstr(version->portalVersion, "3.0.")
                              ? 0
                              : 1;
        // The request record is handed in again for every retry below, with the same style; only
        // the address, the scheme or the proxy of the connection changes between attempts.
        int lr = Outcome(AppZcsoapLogIn(soap, r, style), r);
        logic->portalSignInState = 6;
        if (r->pluginStatus == 60)
            lr = 60;
        else if (lr == 408 && canBeSecure())
        {
            moveToHttps();
            lr = Outcome(AppZcsoapLogIn(soap, r, style), r);
            if (lr == 0)
                PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, "Login - http timeout and https is successful");
        }
        else if (lr == 301 || lr == 302)
        {
            char base[257];
            if (!IsAcceptableRedirectURL(address.c_str(), r->redirectUrl, base))
                lr = 6;
            else
            {
                address = base;
                plain = false;
                PORTAL_LOG(QEL_LOG_LEVEL_DEBUG,
                           "Redirecting login request from User %s to Portal %s using path = %s",
                           user.c_str(), address.c_str(), path());
                AppZcsoapSet(soap, address.c_str(), soap->servicePath, user.c_str(),
                             password.c_str());
                SendReason(logic, 1);
                logic->portalSignInState = 5;
                lr = Outcome(AppZcsoapLogIn(soap, r, style), r);
                logic->portalSignInState = 6;
            }
        }
        else if (lr != 0 && lr != 401)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                       "LogIn request failed with plugin error = %d and HTTP status code = %d "
                       "using path = %s",
                       r->pluginStatus, r->httpStatus, path());
            if (g_connectUsingWebProxy == 1)
            {
                AppZcsoapSetProxy(soap, nullptr, nullptr, nullptr, nullptr);
                logic->portalSignInState = 5;
                lr = Outcome(AppZcsoapLogIn(soap, r, style), r);
                logic->portalSignInState = 6;
                if (lr == 0)
                {
                    g_connectUsingWebProxy = 2;
                    PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                               "LogIn response received on attempt using direct path");
                }
                else
                    PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                               "LogIn request failed again with plugin error = %d and HTTP "
                               "status code =%d using direct path",
                               r->pluginStatus, r->httpStatus);
            }
        }
        error = lr;
        loggedIn = lr == 0;
        if (loggedIn)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_INFO, "LogIn response received");
            // Stored only now that the portal has accepted it. ChooseGroup uses it for user
            // requests until a token has been fetched.
            ZeltoClientSoapInterfaceSetUserPassword(password.c_str());
            // The real user name; a failure keeps the one given.
            logic->portalSignInState = 4;
            r->loginType = logic->loginType == APP_ZCSOAP_LOGIN_TYPE_CAC ? 4 : 1;
            // The connection is set again with the name from the portal, so the link request goes
            // out under that name. The events below and the history use it too.
            if (AppZcsoapGetUserNameRequest(soap, r) == 0 && r->realUserName[0] != '\0')
            {
                Copy(r->username, r->realUserName);
                AppZcsoapSet(soap, address.c_str(), soap->servicePath, r->realUserName,
                             password.c_str());
            }
        }
    }
    ZeltoClientOutEventLogin_ login{};
    login.error = static_cast<uint32_t>(error);
    // While the proxy is in use, the event names the proxy in place of the portal. It is sent for
    // every outcome, including a cancel before the log-in.
    Copy(login.portalUri, g_connectUsingWebProxy == 1 ? soap->proxyAddress : address.c_str());
    Copy(login.userName, r->username);
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_LOGIN, &login, sizeof(login));

    if (loggedIn)
    {
        // Runs only after an accepted log-in. Its 2003 is kept apart from real failures, because a
        // cancel must not be logged or reported as a failed link.
        error = LoginLinkEndPointAndReportSuccess(run, address,
                                                  hasVersion ? version->portalVersion : nullptr);
        if (error == kLoginCancelled)
            cancelled = true;
        else if (!LoginCancelled(logic))
        {
            logic->portalSignInState = 9;
            if (error == 0)
            {
                linked = LoginWaitForLinking(logic, &cancelled, false);
                // LoginWaitForLinking has already posted the signed-out event for a cancel, so the
                // flow ends here without the linked and signed-out events below. The version
                // record is released first because this return skips the common release.
                if (cancelled)
                {
                    AppZcsoapRequestRelease(version.get());
                    return; // the canceller reports
                }
            }
            else
                PORTAL_LOG(QEL_LOG_LEVEL_ERROR, "LinkEndpoint request failed with error %d", error);
        }
        else
        {
            cancelled = true;
            AppLogicSendEventSignedOutZeltoClientThread(logic, 2);
        }
    }
    else if (error == kLoginCancelled)
        cancelled = true;
    AppZcsoapRequestRelease(version.get());

    const bool success = error == 0 && linked && !cancelled;
    if (!success)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING,
                   "Login failed error = %u, linked = %u and logninState = %u",
                   static_cast<uint32_t>(error), linked ? 1u : 0u,
                   static_cast<uint32_t>(logic->portalSignInState.load()));
        // Undoes what the sign-in may have started in the logic; it is sent for errors, cancels
        // and an endpoint that was never linked.
        AppLogicOnGuiEvent(kPrivateInEventStopRavo, nullptr, 0, logic);
    }
    else
        logic->clientType = r->clientType;
    if (error == 28 || error == 408)
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, "Attempt to sign-in to portal %s timedout",
                   address.c_str());
    // A cancel outranks everything, then a real error counts, and an endpoint that stayed unlinked
    // without an error gives 2002. With error 0 and linked the value is 0.
    const int32_t value = cancelled                ? kLoginCancelled
                          : (error != 0 || linked) ? error
                                                   : kLoginNotLinked;
    LoginReportLinked(logic, error, value, linked, false);
    if (success)
    {
        // Sent as raw bytes, so the field order and sizes are part of the agreement with the
        // receiver of the event.
        struct
        {
            char address[257];
            char user[128];
        } history{};
        Copy(history.address, address.c_str());
        Copy(history.user, r->username);
        if (!AppLogicSendEventUpdatePortalHistory(logic, &history, sizeof(history)))
            PORTAL_LOG(QEL_LOG_LEVEL_WARNING, "Failed to send portal account!");
    }
    logic->portalSignInState = 1;
}

} // namespace

// The guest and room flows report state 2 once the guest is logged in, 3 when linked, 4 when the
// room cannot be used, 5 for a cancel and 6 for the join. A failed step sends the state it had
// reached together with the error.
void GuestLinkReportState(AppLogic* logic, int32_t state, const char* serverUri, int32_t error)
{
    ZeltoClientOutEventRoomLink_ report{};
    report.error = error;
    report.state = state;
    CopyBounded(report.serverUri, sizeof(report.serverUri), serverUri);
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_ROOM_LINK, &report, sizeof(report));
}

void GuestVersionReportState(AppLogic* logic, const char* currentTag, const char* installerUri,
                             int32_t error)
{
    ZeltoClientOutEventClientVersionCheck_ report{};
    report.error = error;
    CopyBounded(report.currentTag, sizeof(report.currentTag), currentTag);
    CopyBounded(report.installerUri, sizeof(report.installerUri), installerUri);
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_CLIENT_VERSION_CHECK, &report, sizeof(report));
}

namespace
{

constexpr int32_t kGuestCannotJoin = 1020;
constexpr int32_t kRoomNeedsPin = 1004;

// Private out-event 200900 of a flow that reports through public events:
// the head and two further values.
void SendFlowResult(AppLogic* logic, uint32_t type, uint32_t error, uint32_t httpStatus,
                    uint32_t requestId, int32_t result, int32_t further)
{
    // The braces fill the head in the order type, error, HTTP status and request id, followed by
    // the two values.
    struct
    {
        ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
        int32_t result;
        int32_t further;
    } record{{type, error, httpStatus, requestId}, result, further};
    // The record is sent as raw bytes, so padding or a changed head would shift what the receiver
    // reads: a head of 16 bytes and two values of 4 make 24.
    static_assert(sizeof(record) == 24, "flow result record");
    AppLogicSendPrivateEvent(logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP, &record, sizeof(record));
}

// The portal's feature list after a log-in: 0, 2004 for a portal too old
// to have one, or the request's failure.
int32_t ZeltoClientGetPortalFeatures(Run& run, std::string version)
{
    AppZcsoap_* soap = run.soap;
    // Works on its own record because the guest's log-in answer in the payload is still needed for
    // the link and the join.
    std::unique_ptr<AppZcsoapRequest_> r(new AppZcsoapRequest_());
    AppZcsoapRequestInit(r.get());
    // The version request in GuestLoginFlow may have failed without ending the flow, so it is
    // asked once more here before the portal is taken for an old one.
    if (version.empty())
    {
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, "We still don't have portal version");
        if (AppZcsoapGetPortalVersionRequest(soap, r.get(), "ZeltoPortalGuestService") != 0)
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                       "Portal Version request failed again with plugin error = %d and HTTP "
                       "status code = %d using direct path",
                       r->pluginStatus, r->httpStatus);
        else
        {
            PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Portal Version succeeded this time");
            version = r->portalVersion;
        }
        AppZcsoapRequestRelease(r.get());
        AppZcsoapRequestInit(r.get());
    }
    // An unknown version counts as too old. 2004 is returned without asking, and no stored list is
    // changed.
    if (version.empty() || version.find("2.1.") != std::string::npos ||
        version.find("2.2.") != std::string::npos)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING, "Portal version is very old");
        return 2004;
    }
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP GetPortalFeatures request");
    const int result = AppZcsoapGetPortalFeaturesRequest(soap, r.get());
    if (result != 0)
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                   "GetPortalFeatures Request failed with plugin error = %d and HTTP status code "
                   "= %d",
                   r->pluginStatus, r->httpStatus);
    else
        StoreFeatureList(run.logic, soap, r.get());
    AppZcsoapRequestRelease(r.get());
    return result;
}

// Guest log-in with room link: version, guest log-in, link, the wait for
// the manager, the endpoint details and the join as guest.
void GuestLoginFlow(Run& run)
{
    AppLogic* logic = run.logic;
    AppZcsoap_* soap = run.soap;
    AppZcsoapRequest_* r = &run.p->op;
    std::string address = WithServicesFolder(run.p->portalAddress);
    // Whatever an earlier sign-in left running is stopped before the guest's begins; the same
    // event is sent again if this flow fails.
    AppLogicOnGuiEvent(kPrivateInEventStopRavo, nullptr, 0, logic);
    PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, "Sending LogInGuest request to %s", address.c_str());
    // A copy for this flow alone. Losing the proxy here does not touch the shared decision that
    // user requests follow.
    bool proxy = run.usedWebProxy();
    const auto path = [&] { return proxy ? "Web Proxy" : "Direct"; };
    const auto moveTo = [&](const std::string& to)
    {
        address = to;
        AppZcsoapSet(soap, address.c_str(), "ZeltoPortalGuestService", "", "");
    };
    moveTo(address);

    int32_t error = 0;
    int32_t roomState = 1;
    bool cancelled = false;
    bool linked = false;
    logic->portalSignInState = 2;
    std::unique_ptr<AppZcsoapRequest_> version(new AppZcsoapRequest_());
    AppZcsoapRequestInit(version.get());
    // At most two version requests, and each repeat changes one thing: the redirected address, the
    // proxy or the scheme. If the second attempt makes such a change, no third request follows;
    // the error stays 0 and the guest log-in goes to the new address.
    for (int attempt = 1; attempt <= 2; ++attempt)
    {
        AppZcsoapRequestRelease(version.get());
        AppZcsoapRequestInit(version.get());
        const int op =
            AppZcsoapGetPortalVersionRequest(soap, version.get(), "ZeltoPortalGuestService");
        const uint32_t folded =
            op == 0 ? 0
                    : FormZeltoClientError(version->pluginStatus, version->httpStatus,
                                           version->resultCode);
        if (folded == 0)
            break;
        if (folded == 302)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Got HTTP_302_REDIRECT error after %d attempt", attempt);
            char base[257];
            if (!IsAcceptableRedirectURL(address.c_str(), version->redirectUrl, base))
            {
                error = 302;
                break;
            }
            moveTo(base);
            continue;
        }
        if (folded == 28)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Got TIMED_OUT error after %d attempt", attempt);
            // After a time-out the proxy is suspected first and dropped; only a direct time-out
            // leads to https. An address already on https has nothing left to change and ends with
            // error 28.
            if (proxy)
            {
                AppZcsoapSetProxy(soap, nullptr, nullptr, nullptr, nullptr);
                proxy = false;
                continue;
            }
            if (AppPortalSchemeLength(address.c_str()) != 8)
            {
                const size_t scheme = AppPortalSchemeLength(address.c_str());
                moveTo("https://" + address.substr(scheme));
                continue;
            }
            error = 28;
            break;
        }
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                   "GetPortalVersionRequest for guest login failed %d time with plugin error = "
                   "%d and HTTP status code = %d using path = %s",
                   attempt, version->pluginStatus, version->httpStatus, path());
        // A 500 is not taken as an error: the log-in goes on without a version, and
        // ZeltoClientGetPortalFeatures asks for it again.
        if (op != 500 && version->httpStatus != 500)
            error = static_cast<int32_t>(folded);
        break;
    }
    // Copied out because the release below ends the life of the record's contents, while the text
    // is needed for the features and the sign-in.
    const std::string versionText = version->portalVersion;
    AppZcsoapRequestRelease(version.get());
    if (error == 0 && LoginCancelled(logic))
        cancelled = true;

    if (error == 0 && !cancelled)
    {
        logic->portalSignInState = 5;
        const int op = AppZcsoapLogInGuest(soap, r);
        const uint32_t folded =
            op == 0 ? 0 : FormZeltoClientError(r->pluginStatus, r->httpStatus, r->resultCode);
        // The step number moves on before the outcome is looked at, so 6 means answered, not
        // accepted.
        logic->portalSignInState = 6;
        ZeltoClientOutEventLogin_ login{};
        login.error = folded;
        Copy(login.portalUri, proxy ? soap->proxyAddress : address.c_str());
        Copy(login.userName, r->guestName);
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_LOGIN, &login, sizeof(login));
        if (folded != 0)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_WARNING, "Guest login failed with error = %d",
                       static_cast<int>(folded));
            error = static_cast<int32_t>(folded);
            roomState = 2;
        }
    }
    if (error == 0 && !cancelled)
    {
        roomState = 2;
        GuestLinkReportState(logic, 2, address.c_str(), 0);
        // The result is not looked at: a portal without a feature list does not keep a guest out.
        ZeltoClientGetPortalFeatures(run, versionText);
        logic->portalSignInState = 8;
        // Read before the record is used for the link exchange; the join further down sends the
        // same id.
        const uint32_t guestId = r->guestIDOut;
        // The name the portal assigned is preferred; the one the guest typed is used only when the
        // answer has none.
        if (r->un[0] != '\0')
            Copy(r->username, r->un);
        else
            Copy(r->username, r->guestName);
        {
            // Requests on other threads read the session under the same lock, so id and name
            // change together. The closing part of this flow clears both if the guest does not get
            // in.
            std::lock_guard<std::mutex> lock(AppPortalStateLock());
            auto* session = reinterpret_cast<AppLogicGuestSession_*>(logic->guestSessionData);
            session->guestId = guestId;
            Copy(session->guestName, r->username);
        }
        const int32_t link = LoginLinkEndPointAndReportSuccess(
            run, address, versionText.empty() ? nullptr : versionText.c_str(), guestId);
        // A cancel can also arrive after the link itself succeeded; it is tested here because the
        // next line would overwrite the 0 that marks it.
        if (link == kLoginCancelled || (link == 0 && LoginCancelled(logic)))
            cancelled = true;
        else if (link != 0)
        {
            PORTAL_LOG(QEL_LOG_LEVEL_WARNING, "Guest login failed with error = %d loginstate = %d",
                       static_cast<int>(link), static_cast<int>(logic->portalSignInState.load()));
            error = link;
        }
        else
        {
            logic->portalSignInState = 9;
            linked = LoginWaitForLinking(logic, &cancelled, true);
            if (cancelled)
                PORTAL_LOG(QEL_LOG_LEVEL_WARNING, "Guest login cancelled in loginstate = %d",
                           static_cast<int>(logic->portalSignInState.load()));
            else if (!linked)
                PORTAL_LOG(QEL_LOG_LEVEL_WARNING,
                           "Guest login failed with error = %d loginstate = %d linked = %d",
                           static_cast<int>(error),
                           static_cast<int>(logic->portalSignInState.load()), 0);
            else
            {
                roomState = 3;
                GuestLinkReportState(logic, 3, address.c_str(), 0);
                bool detailsSet = false;
                if (soap->endpointDetailsStatus != 0)
                {
                    char wsdl[sizeof(soap->wsdlVersion)];
                    // EndpointDetails switches the connection to "v1_1", so the version is saved
                    // and put back for the join that follows on the same connection.
                    Copy(wsdl, soap->wsdlVersion);
                    EndpointDetails(run);
                    AppZcsoapSetWsdlVersion(soap, wsdl);
                    detailsSet = run.result == 0;
                }
                else
                    PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                               "Endpoint details feature is not supported in this portal");
                if (detailsSet)
                    PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Guest login - SetEndpoint features completed");
                else
                    PORTAL_LOG(QEL_LOG_LEVEL_WARNING, "Guest login - SetEndpoint features failed");
                // Failing to set the endpoint details does not fail the guest log-in; the result
                // is cleared so that it does not stay behind as the flow's.
                run.result = 0;

                r->guestID = guestId;
                PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP Join Conference as guest request");
                const int join = AppZcsoapJoinConferenceGuest(soap, r);
                roomState = 6;
                // Success needs both a completed exchange and the portal's own consent in okFlag.
                // The details go out in the private event, while the public one carries the fixed
                // error 1020.
                if (join != 0 || r->okFlag != 1)
                {
                    PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                               "ZCSOAP_GUEST_LINK: AppZcsoapJoinConferenceGuest returned non-OK- "
                               "error = %d, fault = %d, httop code = %d",
                               join, r->pluginStatus, r->httpStatus);
                    SendFlowResult(logic, 57, static_cast<uint32_t>(r->pluginStatus),
                                   static_cast<uint32_t>(r->httpStatus), run.p->requestId,
                                   ZeltoClientPrivateMapResultCode(r->resultCode), 0);
                    error = kGuestCannotJoin;
                }
                else
                    GuestLinkReportState(logic, 6, address.c_str(), 0);
            }
        }
    }

    // Also true when the endpoint was linked but the join failed, so a guest without a conference
    // does not stay connected.
    if (error != 0 || !linked || cancelled)
    {
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING,
                   "Guest login failed error = %u, linked = %u and logninState = %u",
                   static_cast<uint32_t>(error), linked ? 1u : 0u,
                   static_cast<uint32_t>(logic->portalSignInState.load()));
        AppLogicOnGuiEvent(kPrivateInEventStopRavo, nullptr, 0, logic);
    }
    const int32_t value = cancelled                ? kLoginCancelled
                          : (error != 0 || linked) ? error
                                                   : kLoginNotLinked;
    LoginReportLinked(logic, error, value, linked, true);
    if (error != 0)
    {
        // A 407 through a proxy is the proxy's own refusal, so its address is reported instead of
        // the portal's.
        const std::string where = proxy && error == 407 ? soap->proxyAddress : address;
        GuestLinkReportState(logic, roomState, where.c_str(), error);
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING, "Guest login failed error = %u, errorCombo = %u",
                   static_cast<uint32_t>(error), static_cast<uint32_t>(value));
    }
    else if (cancelled)
    {
        GuestLinkReportState(logic, 5, address.c_str(), 0);
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING, "Guest login faileddue to user cancel");
    }
    if (error != 0 || cancelled)
    {
        // The guest session the failed flow began is forgotten.
        std::lock_guard<std::mutex> lock(AppPortalStateLock());
        auto* session = reinterpret_cast<AppLogicGuestSession_*>(logic->guestSessionData);
        session->guestId = 0;
        session->guestName[0] = '\0';
    }
    logic->portalSignInState = 1;
}

// Room link by room key for the signed-in user: the room, its PIN rule and
// the join.
void RoomLinkByKey(Run& run)
{
    AppLogic* logic = run.logic;
    AppZcsoapRequest_* r = &run.p->op;
    // The service path already follows the portal's WSDL version (the type
    // table's flag).
    PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, "Sending GetEntityByRoomKey request");
    const int result = AppZcsoapGetEntityByRoomKey(run.soap, r);
    // The user may give up while the room is being looked up; the join must not follow then, and
    // state 5 tells the interface so.
    if (LoginCancelled(logic))
    {
        GuestLinkReportState(logic, 5, "", 0);
        return;
    }
    if (result != 0)
    {
        SendFlowResult(logic, 58, static_cast<uint32_t>(result),
                       static_cast<uint32_t>(r->httpStatus), run.p->requestId,
                       ZeltoClientPrivateMapResultCode(r->resultCode), 0);
        GuestLinkReportState(logic, 4, "",
                             static_cast<int32_t>(FormZeltoClientError(
                                 r->pluginStatus, r->httpStatus, r->resultCode)));
        return;
    }
    char own[129];
    AppLogicGetUserEntityId(logic, own, sizeof(own));
    const AppZcsoapAccountData_& room = r->accountData;
    // The PIN rule is applied before the join: a room with a PIN, no PIN in the request and a
    // caller who is not the owner ends here with error 1004. The owner needs no PIN.
    if (room.hasPin && r->pin[0] == '\0' && std::strncmp(room.ownerID, own, sizeof(own)) != 0)
    {
        SendFlowResult(logic, 58, 500, 500, run.p->requestId, 0, 6);
        GuestLinkReportState(logic, 4, "", kRoomNeedsPin);
        return;
    }
    // The portal names the room to join by its entity id.
    Copy(r->entityID, room.entityID);
    // Both ids are set to the room's entity id, replacing whatever conference id came with the
    // request.
    Copy(r->conferenceID, room.entityID);
    PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP Join Conference request");
    const int join = AppZcsoapJoinConference(run.soap, r);
    SendFlowResult(logic, 58, static_cast<uint32_t>(join), static_cast<uint32_t>(r->httpStatus),
                   run.p->requestId, ZeltoClientPrivateMapResultCode(r->resultCode), 0);
    // State 6 is sent whether or not the join worked; the receiver has to look at the error, which
    // is 0 only for a success.
    GuestLinkReportState(logic, 6, "",
                         join == 0 ? 0
                                   : static_cast<int32_t>(FormZeltoClientError(
                                         r->pluginStatus, r->httpStatus, r->resultCode)));
}

// The client version as a guest, reported as out-event 2306.
void GuestClientVersion(Run& run)
{
    AppZcsoapClientVersionRequest_* v = &run.p->version;
    AppLogic* logic = run.logic;
    // The value that stands if no address is known and nothing is sent; any exchange replaces it.
    int result = 2006;
    if (run.p->portalAddress[0] == '\0')
    {
        PORTAL_LOG(QEL_LOG_LEVEL_WARNING,
                   "No portal address. Client guest version request not sent");
        v->pluginStatus = 2006;
    }
    else
    {
        const auto once = [&]()
        {
            int http = 200;
            const int r = AppZcsoapGetClientVersionAsGuest(run.soap, v, &http);
            v->httpStatus = http;
            return r;
        };
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending guestclient version request (Client type %d)",
                   v->clientType);
        result = once();
        if (result == 0)
            PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Client guest version response with version %s",
                       v->currentTag);
        else
        {
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                       "Client guestclient version request failed with plugin error %d, HTTP "
                       "response code %d",
                       v->pluginStatus, v->httpStatus);
            // Asks this request's own proxy mark, and a direct success is not remembered, since
            // guest requests leave the shared decision alone.
            if (run.usedWebProxy() && logic->running)
            {
                AppZcsoapSetProxy(run.soap, nullptr, nullptr, nullptr, nullptr);
                result = once();
                PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                           result == 0 ? "Request guest version failed using web proxy and "
                                         "successful without web-proxy"
                                       : "Request guest version failed using web proxy and with "
                                         "no web proxy.");
            }
        }
        // The client type the portal accepted becomes the logic's. ClientVersion, for users, goes
        // the other way.
        if (result == 0)
            logic->clientType = v->clientType;
    }
    run.result = result;
    // Sent for every outcome, including a missing address, so the interface does not wait in vain.
    // RunOperations therefore skips the general report.
    GuestVersionReportState(logic, v->currentTag, v->installerURI, v->pluginStatus);
}

void RunOperations(Run& run)
{
    ZeltoClientSoapPayload_* p = run.p;
    AppZcsoapRequest_* r = &p->op;
    AppLogic* logic = run.logic;
    const int32_t type = run.info->type;
    // Has to come first: the flows and operations below send to whatever path the connection holds
    // at that moment.
    if (run.info->wsdl)
        UpdateWsdlVersion(logic, run.soap);
    // A case either returns, because its flow is complete, or breaks to the shared part below,
    // which handles the conference-scoped types, the plain pattern and what a few plain types need
    // afterwards.
    switch (type)
    {
    case 1:
        ClientVersion(run);
        return;
    case 60:
        GuestClientVersion(run);
        run.skipReport = true;
        return;
    case 2:
        FileDownload(run);
        return;
    case 6:
        ByDisplayName(run, true);
        return;
    case 8:
        LoginFlow(run);
        return;
    case 19:
        ByDisplayName(run, false);
        return;
    case 10:
        r->loginType = logic->loginType == APP_ZCSOAP_LOGIN_TYPE_CAC ? 4 : 1;
        break;
    case 11:
    {
        // This call fills the link part of the payload and does not know the request record, so
        // its outcome is copied there for the report.
        int http = 200;
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP Browser Based Link Endpoint request");
        run.result = AppZcsoapBrowserBasedLinkEndpoint(run.soap, &p->link, &http);
        r->httpStatus = http;
        r->pluginStatus = run.result == 0 ? 0 : run.result;
        r->resultCode = run.result == 0 ? APP_ZCSOAP_RESULT_SUCCESS : APP_ZCSOAP_RESULT_FAILURE;
        return;
    }
    case 53:
        AuthToken(run);
        return;
    case 54:
    case 55:
        Features(run);
        return;
    case 57:
        // The room-link flows report through their own out-events.
        GuestLoginFlow(run);
        run.skipReport = true;
        run.skip401 = true;
        return;
    case 58:
        RoomLinkByKey(run);
        run.skipReport = true;
        run.skip401 = true;
        return;
    case 68:
        if (!ConferenceIdFor(run))
            return;
        // Resets the path before the prefix is added, as ConferenceScoped does; the group of this
        // type has already supplied "v1_1/".
        AppZcsoapSetSoapServerPort(run.soap, "ZeltoPortalUserService");
        UpdateWsdlVersion(logic, run.soap);
        RecorderIdFor(run);
        return;
    case 71:
        PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Sending SOAP LectureClearRaiseHand request");
        // The same request number raises or lowers the hand, depending on the payload's raise
        // field, which BuildPayload sets to 1 for kind 1.
        run.result = p->raise == 1 ? AppZcsoapLectureRaiseHand(run.soap, r)
                                   : AppZcsoapLectureUnraiseHand(run.soap, r);
        if (run.result != 0)
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                       "LectureClearRaiseHand Request failed with plugin error = %d and HTTP "
                       "status code = %d",
                       r->pluginStatus, r->httpStatus);
        return;
    case 72:
        EndpointDetails(run);
        return;
    case 81:
        LoginType(run);
        return;
    default:
        break;
    }
    if (IsConferenceScoped(type))
    {
        ConferenceScoped(run);
        return;
    }
    run.result = RunPlain(run, run.info->operation);
    if (type == 18 && (run.result != 0 || r->resultCode != APP_ZCSOAP_RESULT_SUCCESS))
        AppLogicSendEventDirectCallFailedReport(logic);
    if (type == 52 && run.result == 0 && r->conferenceIDOut[0] != '\0')
    {
        std::lock_guard<std::mutex> lock(AppPortalStateLock());
        // Fills the stored id only if it is still empty, so a late answer does not replace the id
        // another request has stored.
        if (logic->conferenceId[0] == '\0')
        {
            Copy(logic->conferenceId, r->conferenceIDOut);
            PORTAL_LOG(QEL_LOG_LEVEL_INFO, "Conference ID of this conference = %s",
                       r->conferenceIDOut);
        }
    }
    if (type == 70 && run.result != 0)
    {
        // The order matters: a success code left by a failed exchange first becomes a failure, and
        // only then can a 500 turn the failure into "unknown operation". Status 500 with a success
        // code passes through both steps.
        if (r->resultCode == APP_ZCSOAP_RESULT_SUCCESS)
            r->resultCode = APP_ZCSOAP_RESULT_FAILURE;
        if (r->errorClass == APP_ZCSOAP_ERROR_NONE)
            r->errorClass = APP_ZCSOAP_ERROR_GENERAL;
        if (r->httpStatus == 500 && r->resultCode == APP_ZCSOAP_RESULT_FAILURE)
            r->resultCode = APP_ZCSOAP_RESULT_UNKNOWN_OPERATION;
    }
    if (type == 10)
        PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, "EntityID of linked user is %s", r->accountData.entityID);
}

// The service path, credential and user of the type's group. False when
// the request is refused (the record was handed back).
bool ChooseGroup(Run& run, std::string& path, std::string& credential, std::string& user)
{
    ZeltoClientSoapRequest_* record = run.record;
    AppLogic* logic = run.logic;
    Group group = run.info->group;
    const int32_t type = record->type;
    // Resolved first, so the feature type below and the switch see only the real service.
    if (group == GROUP_FEATURES)
        group = logic->guestLogin ? GROUP_GUEST : GROUP_V1_1;
    // Kept in the record because ChooseWebProxy, UpdateCDRVersion, the endpoint details status and
    // EndpointDetails ask for it later.
    record->featureType =
        group == GROUP_GUEST ? ZELTO_PORTAL_FEATURES_GUEST : ZELTO_PORTAL_FEATURES_USER;
    const bool cac = logic->loginType == APP_ZCSOAP_LOGIN_TYPE_CAC;
    char bind[257];
    switch (group)
    {
    case GROUP_USER:
    case GROUP_V1_1:
    {
        path = group == GROUP_V1_1 ? "v1_1/ZeltoPortalUserService" : "ZeltoPortalUserService";
        if (type == 10 && cac)
            path = "ZeltoPortalCACService";
        const std::string token = logic->configuration
                                      ? AppConfigurationGetAuthToken(logic->configuration)
                                      : std::string();
        // A log-out uses the token and user saved by BuildPayload when the request was made, so it
        // still works if the sign-out has cleared them before this thread runs.
        if (type == 9)
        {
            credential = run.p->savedToken;
            user = run.p->savedUser;
        }
        else if (!token.empty())
        {
            // The token belongs to the signed-in user, so it is paired with that name. Only the
            // stored password goes with the name given by the requester.
            credential = token;
            char signedIn[128];
            AppLogicGetUserID(logic, signedIn, sizeof(signedIn));
            user = signedIn;
        }
        else
        {
            credential = StoredPassword();
            user = record->userName;
        }
        // Leaves the switch for the refusal at the end: user services are closed while a guest is
        // logged in.
        if (logic->guestLogin)
            break;
        if (!ValidateUserAuthentication(logic, user.c_str(), credential.c_str(), record))
        {
            // ValidateUserAuthentication has already handed the record back, so nothing may be
            // sent for it a second time.
            PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                       "Invalid authentication credentials. SOAP request %d is rejected", type);
            return false;
        }
        return true;
    }
    case GROUP_GUEST:
        path = "ZeltoPortalGuestService";
        user = record->userName;
        return true;
    case GROUP_DESKTOP:
        path = "ZeltoDesktopService";
        // The desktop and token services authenticate with the bind response instead of the token;
        // AuthToken compares against this copy to see whether it has changed.
        AppLogicCopyBindResponse(logic, bind, sizeof(bind));
        credential = bind;
        user = record->userName;
        return true;
    case GROUP_TOKEN:
        path = cac ? "ZeltoPortalCACService" : "ZeltoDesktopService";
        AppLogicCopyBindResponse(logic, bind, sizeof(bind));
        credential = bind;
        user = record->userName;
        return true;
    case GROUP_VERSION:
        path = "ZeltoLicenseService";
        credential = AppPortalServiceKey(logic);
        user = record->userName;
        if (logic->guestLogin)
            break;
        return true;
    case GROUP_LOGIN:
        path = cac ? "ZeltoPortalCACService" : "ZeltoPortalUserService";
        user = record->userName;
        AppLogicModifyCertAuthenticity(run.p->op.username, run.p->portalAddress);
        return true;
    case GROUP_GENERAL:
    default:
        path = "ZeltoPortalGeneralService";
        return true;
    }
    PORTAL_LOG(QEL_LOG_LEVEL_ERROR, "Rejecting SOAP request %d received when Guest is loggedin",
               type);
    // The event's payload is the pointer itself, not the record;
    // ZeltoClientSoapInterfaceThreadDestruct reads it back and frees the record after joining this
    // thread.
    ZeltoClientSoapRequest_* self = record;
    if (!AppLogicSendEventSoapDestructThread(logic, &self, sizeof(self)))
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR, "AppLogicSendEventSoapDestructThread() returned error!");
    return false;
}

// Step 4: whether this request goes through a web proxy.
void ChooseWebProxy(Run& run, AppWpadWebProxyInfo_* info)
{
    ZeltoClientSoapRequest_* record = run.record;
    // An all-zero result means a direct connection. RequestThread hands these fields to the
    // connection without a further test, so every path that rejects the proxy clears them again.
    std::memset(info, 0, sizeof(*info));
    const char* destination = record->portalAddress;
    // These types carry the address of the portal they are about to contact, and the proxy must be
    // chosen for that one. RequestThread picks the server by the same condition, so the two have
    // to change together.
    if ((record->type == 8 || record->type == 57 || record->type == 60) &&
        run.p->portalAddress[0] != '\0')
        destination = run.p->portalAddress;
    const bool guest = record->featureType == ZELTO_PORTAL_FEATURES_GUEST;
    const int32_t using_ = g_connectUsingWebProxy;
    // A decision of 2 saves the discovery for ordinary user requests. A log-in looks again because
    // its portal may be a new one, and a guest request because it does not share the decision.
    if (!(using_ == 0 || using_ == 1 || record->type == 8 || guest))
    {
        PORTAL_LOG(QEL_LOG_LEVEL_DEBUG,
                   "WebProxy is not required for %s. UsingWebproxy = %d Request = %d Feature Type "
                   "= %d",
                   destination, using_, record->type, record->featureType);
        return;
    }
    PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, "WebProxy might be required for %s", destination);
    AppWpadData_ data;
    if (!AppLogicCollectWebProxyConfiguration(run.logic, &data, info, destination))
    {
        // Remembers that user requests need no proxy. A guest's destination may be another portal,
        // so its outcome is not remembered; the same holds for the failed discovery below.
        if (!guest)
            g_connectUsingWebProxy = 2;
        std::memset(info, 0, sizeof(*info));
        PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                   "WebProxy is not required for destination %s. UsingWebproxy = %d Request = %d "
                   "Feature Type = %d",
                   destination, g_connectUsingWebProxy.load(), record->type, record->featureType);
        return;
    }
    PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, "Starting to Discover WebProxy for %s", destination);
    if (AppWpadGetWebProxy(&data, info, 1) != 1)
    {
        if (!guest)
            g_connectUsingWebProxy = 2;
        std::memset(info, 0, sizeof(*info));
        PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                   "WebProxy is not required for destination %s. UsingWebproxy = %d Request = %d "
                   "Feature Type = %d",
                   destination, g_connectUsingWebProxy.load(), record->type, record->featureType);
        return;
    }
    PORTAL_LOG(QEL_LOG_LEVEL_DEBUG, "Discover WebProxy for %s success", destination);
    const bool proxy = info->accessType == APP_WPAD_ACCESS_PROXY;
    if (guest)
    {
        if (proxy)
            PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                       "Using WebProxy %s:%s for destination %s and guest request %d", info->host,
                       info->port, destination, record->type);
        else
            std::memset(info, 0, sizeof(*info));
    }
    else if (proxy)
    {
        g_connectUsingWebProxy = 1;
        PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                   "Using WebProxy %s:%s for destination %s and user request %d", info->host,
                   info->port, destination, record->type);
    }
    else
    {
        g_connectUsingWebProxy = 2;
        std::memset(info, 0, sizeof(*info));
        PORTAL_LOG(QEL_LOG_LEVEL_INFO,
                   "WebProxy is not required for destination %s and user request %d", destination,
                   record->type);
    }
    // Set only when discovery completed; the early returns leave the 0 from the zeroed record.
    // GuestLoginFlow and the retries of guest requests read it through usedWebProxy.
    record->usedProxy = proxy;
}

void Report(Run& run)
{
    // Large enough for any response ZeltoClientPrivateMakeSoapResponse builds; the returned size
    // is what is sent.
    std::vector<uint8_t> out(ZELTO_CLIENT_SOAP_OUT_EVENT_MAX);
    const uint32_t size = ZeltoClientPrivateMakeSoapResponse(run.p, out.data());
    if (run.record->type == 2 && run.p->downloadAction == 4)
        return;
    // Without a callback the prefix goes out as a public event of its own, not in the general
    // private one.
    if (run.info->type == 70 && run.record->callback == nullptr)
    {
        const auto* prefix = reinterpret_cast<const ZeltoClientSoapPortalPrefix_*>(out.data());
        ZeltoClientOutEventPortalPrefix_ event;
        std::memset(&event, 0, sizeof(event));
        event.result = prefix->result;
        std::memcpy(event.portalPrefix, prefix->portalPrefix, sizeof(event.portalPrefix));
        AppLogicSendEvent(run.logic, ZELTO_CLIENT_OUT_EVENT_PORTAL_PREFIX, &event, sizeof(event));
        return;
    }
    if (size == 0)
        return;
    // The callback runs here on the request thread, while the payload still exists. It gets the
    // same bytes that the private event would carry.
    if (run.record->callback != nullptr)
        run.record->callback(run.logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP, out.data(), size);
    else
        AppLogicSendPrivateEvent(run.logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP, out.data(),
                                 size);
    // Follow-ups that need the finished record.
    const auto* head =
        reinterpret_cast<const ZeltoClientPrivateSoapOutEventMandatoryPart_*>(out.data());
    (void)head;
    AppZcsoapRequest_* r = &run.p->op;
    // Goes by the effective type, so a join by display name is treated as 5 and type 55 as 54.
    switch (run.p->effectiveType)
    {
    case 5:
        if (r->resultCode == APP_ZCSOAP_RESULT_EXTENSION_INVALID && r->conferenceID[0] == '\0' &&
            r->extension[0] != '\0')
        {
            // The rejected extension may have been built with an outdated prefix. The prefix is
            // fetched again if none is known or the extension starts with the known one: with
            // "88", "8812" leads to a new request and "7712" does not.
            char prefix[17];
            AppLogicGetPortalPrefix(run.logic, prefix);
            if (prefix[0] == '\0' || std::strncmp(r->extension, prefix, strnlen(prefix, 17)) == 0)
                AppLogicInitiateGetPortalPrefix(run.logic);
        }
        break;
    case 10:
    {
        const auto* account = reinterpret_cast<const ZeltoClientSoapAccount_*>(out.data());
        if (!AppLogicSendEventSelfAccountDataZeltoClientThread(run.logic, &account->account))
            PORTAL_LOG(QEL_LOG_LEVEL_WARNING,
                       "AppZcsoapLinkEndpoint for regular user: "
                       "AppLogicSendEventSelfAccountDataZeltoClientThread() returned error!");
        break;
    }
    case 54:
        StoreFeatures(run);
        break;
    case 81:
    {
        const auto* login = reinterpret_cast<const ZeltoClientSoapLoginUrl_*>(out.data());
        // Later requests depend on it: ChooseGroup picks the service by this type, and the log-in
        // and link requests send the value derived from it.
        run.logic->loginType = login->loginType;
        break;
    }
    default:
        break;
    }
}

// The record is freed elsewhere because a thread cannot join itself. From here on the event thread
// may take the record, so this has to be the request thread's last use of it.
void HandBack(ZeltoClientSoapRequest_* record)
{
    ZeltoClientSoapRequest_* self = record;
    if (!AppLogicSendEventSoapDestructThread(record->logic, &self, sizeof(self)))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "ZeltoClientZcsoapThread",
                      "AppLogicSendEventSoapDestructThread() returned error!");
}

void* RequestThread(QelThread*, void* data)
{
    auto* record = static_cast<ZeltoClientSoapRequest_*>(data);
    AppLogic* logic = record->logic;
    Run run{record, logic, record->payload, nullptr, FindType(record->type)};
    // Set before any step that can fail, so a type 55 request counts as 54 wherever its payload is
    // read.
    if (record->type == 55)
        run.p->effectiveType = 54;
    AppZcsoap_* soap =
        static_cast<AppZcsoap_*>(QelAllocatorAllocate(logic->allocator, sizeof(AppZcsoap_)));
    if (soap == nullptr)
    {
        HandBack(record);
        return nullptr;
    }
    std::memset(soap, 0, sizeof(*soap));
    run.soap = soap;
    std::string path, credential, user;
    if (!ChooseGroup(run, path, credential, user))
    {
        // ChooseGroup has handed the record back already, and the connection was only zeroed,
        // never constructed. So its memory is returned without AppZcsoapDestruct or HandBack.
        QelAllocatorDeallocate(logic->allocator, soap, sizeof(AppZcsoap_));
        return nullptr;
    }
    AppWpadWebProxyInfo_ proxy;
    ChooseWebProxy(run, &proxy);
    const bool verify = !logic->configuration ||
                        AppConfigurationGetVerifyCertPortalAcct(logic->configuration).empty();
    const char* server = record->portalAddress;
    if ((record->type == 8 || record->type == 57 || record->type == 60) &&
        run.p->portalAddress[0] != '\0')
        server = run.p->portalAddress;
    AppZcsoapConstruct(soap, logic->allocator, server, path.c_str(), user.c_str(),
                       credential.c_str(), proxy.host, proxy.port, proxy.user, proxy.password,
                       verify ? 1 : 0);
    // Installed before the first exchange, so even that one can be aborted by a stop.
    AppZcsoapSetAbortCheck(soap, AbortWhenStopping, logic);
    AppZcsoapSetCaCertsFile(soap, AppCertificateStoreGetPath_());
    AppZcsoapSetWsdlVersion(soap, "");
    AppZcsoapSetPortalVersion(soap, "");
    UpdateCDRVersion(logic, soap, record->featureType);
    AppZcsoapSetEndpointDetailsStatus(
        soap, AppLogicGetEndpointDetailsSupportStatus(logic, record->featureType) ? 1 : 0);
    RunOperations(run);
    if (!run.skipReport)
        Report(run);
    // Signs the user out when the portal no longer accepts the credentials. Log-in and log-out are
    // left out, since a 401 there says nothing about a running session, and so is everything done
    // as a guest.
    if (!run.skip401 && run.result == 401 && record->type != 8 && record->type != 9 &&
        std::strstr(soap->servicePath, "ZeltoPortalGuestService") == nullptr && !logic->guestLogin)
        AppLogicSendEventSignedOutZeltoClientThread(logic, 3);
    // The connection goes before the record is handed back: its memory comes from the logic's
    // allocator, and after HandBack the clean-up may proceed as soon as this thread ends.
    AppZcsoapDestruct(soap);
    QelAllocatorDeallocate(logic->allocator, soap, sizeof(AppZcsoap_));
    HandBack(record);
    return nullptr;
}

void FreeRecord(ZeltoClientSoapRequest_* record)
{
    // Read first, since it is reached through the record that is freed last.
    QelAllocator* allocator = record->logic->allocator;
    if (record->payload != nullptr)
    {
        AppZcsoapRequestRelease(&record->payload->op);
        // The payload owns the download file, so closing it here covers a finished, a failed and a
        // never-started download alike.
        if (record->payload->downloadFile != nullptr)
            std::fclose(record->payload->downloadFile);
        // The size kept in the record is handed back with the memory, so it must stay the one that
        // was allocated.
        QelAllocatorDeallocate(allocator, record->payload, record->payloadSize);
    }
    QelAllocatorDeallocate(allocator, record, sizeof(*record));
}

void Forget(ZeltoClientSoapRequest_* record)
{
    std::lock_guard<std::mutex> lock(g_recordsLock);
    // Does nothing if the record is not listed. Used when the thread could not be started, before
    // the record is freed.
    g_records.erase(std::remove(g_records.begin(), g_records.end(), record), g_records.end());
}

// Opens the download file named by a wide-character path.
FILE* OpenWide(const uint16_t* pathW)
{
    std::string path;
    for (int i = 0; i < 256 && pathW[i] != 0; ++i)
    {
        // Turns each 16-bit unit into UTF-8: below 0x80 one byte, below 0x800 two, otherwise
        // three. 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC.
        const uint32_t c = pathW[i];
        if (c < 0x80)
            path += static_cast<char>(c);
        else if (c < 0x800)
        {
            path += static_cast<char>(0xC0 | (c >> 6));
            path += static_cast<char>(0x80 | (c & 0x3F));
        }
        else
        {
            path += static_cast<char>(0xE0 | (c >> 12));
            path += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            path += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // An existing file is emptied. Null is returned for an empty path as well as when the file
    // cannot be opened.
    return path.empty() ? nullptr : std::fopen(path.c_str(), "wb");
}

// The product, the machine and the operating system the portal is told of.
void DescribeEndpoint(AppZcsoapRequest_* r)
{
    // One buffer serves twice, first for the name and then for the version tag; each is copied to
    // the record before the next call overwrites it.
    char product[32];
    ZeltoClientGetProductName(product);
    Copy(r->applicationName, product);
    ZeltoClientGetProductTag(product);
    Copy(r->applicationVersion, product);
    char model[64];
    if (!ZeltoClientMachineInformationGetSystsemModel(model, sizeof(model)))
        Copy(model, "Unknown Device");
    Copy(r->deviceModel, model);
    char os[32] = "";
    ZeltoClientSoapGetOsVersion(os);
    Copy(r->applicationOs, os);
}

// Step 4 of making a request: the payload from the requester's record. False
// when the request is dropped without a log of its own.
bool BuildPayload(AppLogic* logic, ZeltoClientSoapRequest_* record,
                  const ZeltoClientSoapRequestInput_* in, int32_t type)
{
    const char* fn = "ZeltoClientSoapInterfaceMakeSoapRequest";
    ZeltoClientSoapPayload_* p = record->payload;
    AppZcsoapRequest_* r = &p->op;
    AppZcsoapRequestInit(r);
    // The three parts of the payload start at 200, so an HTTP status other than 200 in the report
    // comes from an exchange.
    r->httpStatus = 200;
    p->version.httpStatus = 200;
    p->download.httpStatus = 200;
    // From here on type 14 is an ordinary 13; its only difference, searching for the user's own
    // entity, is settled in the case below.
    p->effectiveType = type == 14 ? 13 : type;
    p->requestId = static_cast<uint32_t>(in->requestId);
    const int32_t clientType = DetermineClientTypeInPara(in->clientType);
    Copy(r->pin, in->pin);
    Copy(r->entityID, in->entityId);
    Copy(r->conferenceID, in->conferenceId);
    Copy(r->roomID, in->roomId);
    Copy(r->moderatorPIN, in->moderatorPin);
    Copy(r->referenceNumber, in->reference);
    Copy(r->extension, in->extension);
    Copy(r->address, in->address);
    Copy(r->participantID, in->participantId);
    Copy(r->name, in->name);
    Copy(r->password, in->password);
    Copy(r->roomKey, in->roomKey);
    Copy(r->guestName, in->guestName);
    r->recorderID = in->recorderId;
    r->validityTime = in->validityTime;
    r->pinOn = in->pinOn;
    // On exactly for kind 1; any other kind is off. ConferenceScoped logs the value with types 76
    // to 79.
    r->muteState = in->kind == 1 ? 1 : 0;
    p->control = in->kind == 1 ? 1 : 0;
    p->userInitiated = in->userInitiated;
    switch (type)
    {
    case 1:
    case 60:
        p->version.clientType = clientType;
        if (type == 60)
            Copy(p->portalAddress,
                 in->portalUri[0] != '\0' ? in->portalUri : record->portalAddress);
        break;
    case 2:
        // Kind 6 writes to the path named in the request, kind 1 to a temporary file, and kind 4
        // cancels the running download. Any other kind is refused, and the caller frees the
        // record.
        p->downloadAction = in->kind;
        Copy(p->downloadUrl, in->downloadUrl);
        std::memcpy(p->downloadPathW, in->downloadPathW, sizeof(p->downloadPathW));
        if (in->kind == 6)
        {
            p->downloadFile = OpenWide(in->downloadPathW);
            if (p->downloadFile != nullptr)
                APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "create for download file succeeded");
            else
                APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "create for download file failed");
        }
        else if (in->kind == 1)
        {
            // Without a file the transfer would write the body to standard
            // output, which is the page's channel: keep it in a temporary file.
            p->downloadFile = std::tmpfile();
        }
        else if (in->kind != 4)
            return false;
        break;
    case 5:
    case 6:
        Copy(r->query, in->displayName);
        break;
    case 8:
        r->clientType = clientType;
        // The log-in takes name and password from the call's arguments and overwrites the password
        // copied from the requester's record above.
        Copy(r->username, record->userName);
        Copy(r->password, record->password);
        Copy(p->portalAddress, in->portalUri);
        break;
    case 9:
        // Saved on the requester's thread because the sign-out that goes with the request may
        // clear both before the request thread runs.
        if (logic->configuration)
            Copy(p->savedToken, AppConfigurationGetAuthToken(logic->configuration));
        AppLogicGetUserID(logic, p->savedUser, sizeof(p->savedUser));
        break;
    case 10:
    case 11:
        r->clientType = logic->clientType;
        p->link.clientType = logic->clientType;
        Copy(r->endpointId, logic->endpointId);
        Copy(p->link.endpointId, logic->endpointId);
        // Only type 11 may name another portal; type 10 links to the one the record was made for.
        Copy(p->link.portalAddress,
             type == 11 && in->portalUri[0] != '\0' ? in->portalUri : record->portalAddress);
        if (type == 10)
            DescribeEndpoint(r);
        else
        {
            char tag[32];
            ZeltoClientGetProductTag(tag);
            Copy(p->link.clientVersion, tag);
            CopyBounded(p->link.cookie, sizeof(p->link.cookie), in->cookie);
        }
        break;
    case 12:
    case 16:
    case 17:
        r->start = in->start;
        // The cast makes a negative page size very large, so -1 is limited to 32 like any size
        // above it. The same expression serves the other paged types.
        r->limit = static_cast<uint32_t>(in->pageSize) > 32 ? 32 : in->pageSize;
        r->sortBy = in->sortBy != 0 ? 1 : 0;
        r->direction = 0;
        Copy(r->query, in->text);
        break;
    case 13:
    case 14:
        if (type == 14)
        {
            AppLogicGetUserEntityId(logic, r->entityID, sizeof(r->entityID));
            if (r->entityID[0] == '\0')
                APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                              "SearchByMyEntityId is not valid when entityID is null");
        }
        if (in->fullFilter == 1)
        {
            r->fullFilter = 1;
            r->start = in->start;
            r->limit = static_cast<uint32_t>(in->pageSize) > 32 ? 32 : in->pageSize;
            r->sortBy = in->sortBy != 0 ? 1 : 0;
            Copy(r->query, in->text);
        }
        else
        {
            r->start = 0;
            // Without the full filter the search starts at the beginning; type 13 asks for up to
            // 32 entries and type 14 for none.
            r->limit = type == 13 ? 32 : 0;
        }
        break;
    case 15:
        if (r->entityID[0] == '\0')
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                          "SearchByMyEntityId is not valid when entityID is null");
        break;
    case 58:
    case 59:
        if (r->roomKey[0] == '\0')
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                          "GetEntityByRoomKey is not valid when roomKey is null");
        break;
    case 18:
    case 19:
    case 23:
        if (type == 19)
        {
            Copy(r->query, in->displayName);
            break;
        }
        // Clears the fields that do not belong to the kind, so the portal gets one target. Kind 1
        // calls an entity. For kind 3, a direct call prefers the entity over the address, while an
        // invitation keeps only the address.
        if (in->kind == 1)
            r->callKind = 1;
        else if (in->kind == 3)
        {
            r->callKind = 3;
            if (type == 18 && r->entityID[0] != '\0')
                r->address[0] = '\0';
            if (type == 23)
                r->entityID[0] = '\0';
        }
        else
        {
            // Any other kind sends neither entity nor address and leaves the target to the
            // remaining fields.
            r->callKind = 2;
            r->entityID[0] = '\0';
            r->address[0] = '\0';
        }
        if (r->callKind == 1)
            r->address[0] = '\0';
        break;
    case 24:
    case 74:
        r->start = in->start;
        r->limit = static_cast<uint32_t>(in->pageSize) > 32 ? 32 : in->pageSize;
        r->direction = 0;
        break;
    case 51:
    {
        char own[129];
        AppLogicGetUserEntityId(logic, own, sizeof(own));
        // The user's own room is sent as an empty id, the same as when none was given.
        if (r->roomID[0] == '\0' || std::strcmp(r->roomID, own) == 0)
            r->roomID[0] = '\0';
        break;
    }
    case 54:
    case 55:
        // Type 55 only reports the features; StoreFeatures reads this mark and leaves the logic's
        // list alone.
        p->reportOnly = type == 55 ? 1 : 0;
        break;
    case 57:
        Copy(p->portalAddress, in->portalUri[0] != '\0' ? in->portalUri : record->portalAddress);
        break;
    case 68:
        r->start = 0;
        r->limit = 1;
        r->query[0] = '\0';
        break;
    case 71:
    case 72:
        p->raise = in->kind == 1 ? 1 : 0;
        // Both belong to the guest session; the user name field is filled from it whether the
        // request is type 71 or 72.
        r->guestID = AppLogicGetGuestId(logic);
        AppLogicGetGuestUserName(logic, r->username, sizeof(r->username));
        if (type == 72)
        {
            Copy(r->endpointId, logic->endpointId);
            DescribeEndpoint(r);
        }
        break;
    case 81:
        Copy(p->portalAddress, in->portalUri[0] != '\0' ? in->portalUri : record->portalAddress);
        break;
    default:
        break;
    }
    return true;
}

} // namespace

// ------------------------------------------------------------ making a request

namespace
{
std::mutex g_testHandlerMutex;
AppPortalRequestHandler g_testHandler = nullptr;
void* g_testHandlerData = nullptr;
} // namespace

void AppPortalSetRequestHandlerForTesting(AppPortalRequestHandler handler, void* userData)
{
    // Handler and user data change under one lock, so a request never pairs the new handler with
    // the old data. A null handler restores normal sending.
    std::lock_guard<std::mutex> lock(g_testHandlerMutex);
    g_testHandler = handler;
    g_testHandlerData = userData;
}

void ZeltoClientSoapInterfaceMakeSoapRequest(AppLogic* logic, const void* request,
                                             const char* portal, const char* user,
                                             const char* password, ZeltoClientSoapCallback callback)
{
    // Runs on the caller's thread and returns before the exchange: it copies the input, checks the
    // type and the state, builds record and payload, and starts a thread. Refusals are logged or
    // silent, and the callback is not called for them.
    const char* fn = "ZeltoClientSoapInterfaceMakeSoapRequest";
    if (logic == nullptr || request == nullptr)
        return;
    // The page's record (201000) is shorter than ours: read only its prefix
    // for the type it sends.
    ZeltoClientSoapRequestInput_* in = new (std::nothrow) ZeltoClientSoapRequestInput_();
    if (in == nullptr)
        return;
    // Frees the copy on every return below. Whatever needs the input later has to be in the
    // payload by then, and a test handler may use it only during its call.
    std::unique_ptr<ZeltoClientSoapRequestInput_> inGuard(in);
    uint32_t type = 0;
    std::memcpy(&type, request, sizeof(type));
    // The type is the first field and tells how much may be read. For every type but the guest
    // link, the caller has to pass a full ZeltoClientSoapRequestInput_, because that many bytes
    // are copied.
    const size_t copy = type == ZELTO_CLIENT_PORTAL_REQUEST_GUEST_LINK
                            ? sizeof(ZeltoClientPrivateInEventZcsoap_)
                            : sizeof(ZeltoClientSoapRequestInput_);
    std::memcpy(in, request, copy);
    {
        AppPortalRequestHandler handler;
        void* userData;
        {
            // The pair is copied and the lock released before the handler runs, so the handler can
            // call the setter without a deadlock.
            std::lock_guard<std::mutex> lock(g_testHandlerMutex);
            handler = g_testHandler;
            userData = g_testHandlerData;
        }
        if (handler != nullptr)
        {
            handler(logic, in, callback, userData);
            return;
        }
    }
    if (AppLogicIsZeltoPortalInterfaceDisabled(logic))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "SOAP interface to ZeltoPortal is disabled. Ignoring SOAP request %d",
                      static_cast<int>(type));
        return;
    }
    // Type 14 borrows the row of 13. The original number still goes to BuildPayload, which tells
    // the two apart.
    const TypeInfo* info = type == 14 ? FindType(13) : FindType(static_cast<int32_t>(type));
    if (info != nullptr && info->joined && logic->state != APP_STATE_JOINED)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "Soap request %d is allowed only in connected state. Current state is %d",
                      static_cast<int>(type), static_cast<int>(logic->state));
        return;
    }
    if (info == nullptr)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Make Soap request for %d is not handled",
                      static_cast<int>(type));
        return;
    }
    auto* record = static_cast<ZeltoClientSoapRequest_*>(
        QelAllocatorAllocate(logic->allocator, sizeof(ZeltoClientSoapRequest_)));
    if (record == nullptr)
        return;
    // The zeroes matter later: no proxy used, no thread built and no payload yet.
    std::memset(static_cast<void*>(record), 0, sizeof(*record));
    record->callback = callback;
    record->logic = logic;
    Copy(record->portalAddress, portal);
    Copy(record->userName, user);
    Copy(record->password, password);
    record->type = type == 14 ? 13 : static_cast<int32_t>(type);
    record->payloadSize = sizeof(ZeltoClientSoapPayload_);
    record->payload = static_cast<ZeltoClientSoapPayload_*>(
        QelAllocatorAllocate(logic->allocator, record->payloadSize));
    if (record->payload == nullptr)
    {
        QelAllocatorDeallocate(logic->allocator, record, sizeof(*record));
        return;
    }
    std::memset(static_cast<void*>(record->payload), 0, record->payloadSize);
    if (!BuildPayload(logic, record, in, static_cast<int32_t>(type)))
    {
        FreeRecord(record);
        return;
    }
    // Needs no thread: the mark is read by FileDownloadCallback, which aborts the transfer, and
    // FileDownload then reports it as cancelled.
    if (type == 2 && in->kind == 4)
    {
        // A cancel only tells the running download.
        logic->downloadCancel = true;
        FreeRecord(record);
        return;
    }
    // The increment is atomic, so requests made at the same time get different numbers. The number
    // names the thread and is kept as the payload's sequence.
    const uint32_t number = ++g_requestCounter;
    record->payload->sequence = number;
    QelString name;
    if (QelStringConstructFormatted(&name, logic->allocator, "%s_%i", "ZeltoClientZcsoapThread",
                                    static_cast<int>(number)) == nullptr)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelStringConstructFormatted() returned error!");
        FreeRecord(record);
        return;
    }
    const bool built =
        QelThreadConstruct(&record->thread, QelStringGetCStr(&name), AppLogicMidPriority(), 0,
                           RequestThread, record) != nullptr;
    QelStringDestruct(&name);
    if (!built)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelThreadConstruct() returned error!");
        FreeRecord(record);
        return;
    }
    record->threadBuilt = true;
    {
        // The record is listed before the thread starts. A fast request could otherwise be handed
        // back first, and ZeltoClientSoapInterfaceThreadDestruct, not finding it, would leave it
        // unfreed.
        std::lock_guard<std::mutex> lock(g_recordsLock);
        g_records.push_back(record);
    }
    if (!AppLogicStartRegisteredThread(logic, &record->thread))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "QelThreadStart() returned error!");
        // Undone in this order: off the list, so that stop does not find it, then the thread
        // object, and last the record that contains it.
        Forget(record);
        QelThreadDestruct(&record->thread);
        FreeRecord(record);
    }
}

void ZeltoClientSoapInterfaceThreadDestruct(void* payload)
{
    if (payload == nullptr)
        return;
    ZeltoClientSoapRequest_* record = nullptr;
    // The payload holds the record's address as bytes, so it is copied out and not read through a
    // cast pointer that might be misaligned.
    std::memcpy(&record, payload, sizeof(record));
    if (record == nullptr)
        return;
    // The thread is joined by whoever takes it off the logic's registry:
    // here, or a concurrent stop, which joins every registered thread and
    // then frees the records still listed (two joins of one thread fail).
    bool owned = false;
    {
        std::lock_guard<std::mutex> lock(g_recordsLock);
        auto at = std::find(g_records.begin(), g_records.end(), record);
        // A record no longer listed was released by stop.
        if (at == g_records.end())
            return;
        // Done while the list is locked, so ZeltoClientSoapInterfaceReleaseAll cannot take the
        // record between the look-up and the removal.
        owned = AppLogicUnregisterThread(record->logic, &record->thread);
        if (owned)
            g_records.erase(at);
    }
    // Stop is joining the thread. The record stays listed, and ZeltoClientSoapInterfaceReleaseAll
    // frees it afterwards.
    if (!owned)
        return;
    // Outside the lock, because the join may have to wait for the thread's last steps, and other
    // requests need the list meanwhile.
    QelThreadDestruct(&record->thread);
    FreeRecord(record);
}

void ZeltoClientSoapInterfaceReleaseAll(AppLogic* logic)
{
    std::vector<ZeltoClientSoapRequest_*> left;
    {
        // Takes out only this logic's records; another instance's requests stay listed. The
        // freeing happens after the lock is released, since destroying a thread may wait.
        std::lock_guard<std::mutex> lock(g_recordsLock);
        for (auto it = g_records.begin(); it != g_records.end();)
        {
            if ((*it)->logic == logic)
            {
                left.push_back(*it);
                it = g_records.erase(it);
            }
            else
                ++it;
        }
    }
    for (ZeltoClientSoapRequest_* record : left)
    {
        // Stop has joined the thread through the registry; one that was not
        // listed there any more is joined here.
        AppLogicUnregisterThread(logic, &record->thread);
        QelThreadDestruct(&record->thread);
        FreeRecord(record);
    }
}

// Both name and credential have to be present; whether they are right is left to the portal. After
// a false the record has been handed back for freeing, so the caller must neither use it nor hand
// it back again.
bool ValidateUserAuthentication(AppLogic* logic, const char* user, const char* credential,
                                ZeltoClientSoapRequest_* record)
{
    if (user != nullptr && user[0] != '\0' && credential != nullptr && credential[0] != '\0')
        return true;
    ZeltoClientSoapRequest_* self = record;
    if (!AppLogicSendEventSoapDestructThread(logic, &self, sizeof(self)))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "ValidateUserAuthentication",
                      "AppLogicSendEventSoapDestructThread() returned error!");
    return false;
}

void ZeltoClientSoapInterfaceResetUserPassword()
{
    std::lock_guard<std::mutex> lock(g_passwordLock);
    // Overwrites the whole buffer, not just its first character, so no part of the password stays
    // in memory here.
    std::memset(g_portalPassword, 0, sizeof(g_portalPassword));
}

void ZeltoClientSoapInterfaceSetUserPassword(const char* password)
{
    std::lock_guard<std::mutex> lock(g_passwordLock);
    // A longer password is cut to 256 characters, and a null one clears the stored password.
    Copy(g_portalPassword, password);
}

void ZcsoapResetSoapWebProxyUsageStatus()
{
    // The next user request runs the proxy discovery again, instead of following what was found
    // for an earlier portal or network.
    g_connectUsingWebProxy = 0;
}

int32_t ZcsoapGetSoapWebProxyUsageStatus()
{
    return g_connectUsingWebProxy;
}

void ZeltoClientSoapInterfaceUpdateSupportedFeatures(const uint8_t* features)
{
    AppZcsoapUpdateSupportedFeatures(features);
}

// ------------------------------------------------------------ wrappers

namespace
{

void Make(AppLogic* logic, ZeltoClientSoapRequestInput_& in, const char* portal, const char* user,
          const char* password, ZeltoClientSoapCallback callback)
{
    ZeltoClientSoapInterfaceMakeSoapRequest(logic, &in, portal, user, password, callback);
}

std::unique_ptr<ZeltoClientSoapRequestInput_> NewInput(uint32_t type, int32_t requestId)
{
    // The parentheses zero the record, so fields a wrapper does not set arrive as empty strings
    // and zeroes. The result is null when memory runs out, so each caller tests it.
    std::unique_ptr<ZeltoClientSoapRequestInput_> in(new (std::nothrow)
                                                         ZeltoClientSoapRequestInput_());
    if (in)
    {
        in->typeRequest = type;
        in->requestId = requestId;
    }
    return in;
}

} // namespace

void ZeltoClientSoapInterfaceStartMyConference(AppLogic* logic, const char* reference,
                                               int32_t requestId, const char* portal,
                                               const char* user, const char* password,
                                               ZeltoClientSoapCallback callback)
{
    auto in = NewInput(7, requestId);
    if (!in)
        return;
    Copy(in->reference, reference);
    Make(logic, *in, portal, user, password, callback);
}

void ZeltoClientSoapInterfaceGetMyAccountData(AppLogic* logic, const char* portal, const char* user,
                                              const char* password,
                                              ZeltoClientSoapCallback callback)
{
    auto in = NewInput(20, 0);
    if (in)
        Make(logic, *in, portal, user, password, callback);
}

void ZeltoClientSoapInterfaceGenerateAuthenticationTokenRequest(AppLogic* logic, const char* portal,
                                                                const char* user,
                                                                const char* password,
                                                                ZeltoClientSoapCallback callback)
{
    auto in = NewInput(53, 0);
    if (!in)
        return;
    // The token is asked for under the signed-in user's name, which BuildPayload copies to the
    // request's name field.
    AppLogicGetUserID(logic, in->name, 129);
    Make(logic, *in, portal, user, password, callback);
}

void ZeltoClientSoapInterfaceGePortalPrefix(AppLogic* logic, const char* portal, const char* user,
                                            const char* password, ZeltoClientSoapCallback callback)
{
    auto in = NewInput(70, 0);
    if (in)
        Make(logic, *in, portal, user, password, callback);
}

void ZeltoClientSoapInterfaceGePortalFeatures(AppLogic* logic, const char* portal, const char* user,
                                              const char* password,
                                              ZeltoClientSoapCallback callback)
{
    auto in = NewInput(54, 0);
    if (in)
        Make(logic, *in, portal, user, password, callback);
}

void ZeltoClientSoapInterfaceLinkEndPoint(AppLogic* logic, const char* portal, const char* user,
                                          const char* password, ZeltoClientSoapCallback callback)
{
    auto in = NewInput(10, 0);
    if (in)
        Make(logic, *in, portal, user, password, callback);
}

void ZeltoClientSoapInterfaceSetEndPointDetails(AppLogic* logic, const char* portal,
                                                const char* user, const char* password,
                                                ZeltoClientSoapCallback callback)
{
    auto in = NewInput(72, 0);
    if (in)
        Make(logic, *in, portal, user, password, callback);
}

namespace
{

// Shared by the four lock and unlock wrappers. A null room id is allowed and becomes an empty
// string.
void Room(AppLogic* logic, uint32_t type, const char* roomId, const char* moderatorPin,
          int32_t requestId, const char* portal, const char* user, const char* password,
          ZeltoClientSoapCallback callback)
{
    auto in = NewInput(type, requestId);
    if (!in)
        return;
    Copy(in->roomId, roomId);
    Copy(in->moderatorPin, moderatorPin);
    Make(logic, *in, portal, user, password, callback);
}

} // namespace

void ZeltoClientSoapInterfaceLockRoom(AppLogic* logic, const char* roomId, const char* moderatorPin,
                                      int32_t requestId, const char* portal, const char* user,
                                      const char* password, ZeltoClientSoapCallback callback)
{
    Room(logic, 30, roomId, moderatorPin, requestId, portal, user, password, callback);
}

void ZeltoClientSoapInterfaceUnlockRoom(AppLogic* logic, const char* roomId,
                                        const char* moderatorPin, int32_t requestId,
                                        const char* portal, const char* user, const char* password,
                                        ZeltoClientSoapCallback callback)
{
    Room(logic, 32, roomId, moderatorPin, requestId, portal, user, password, callback);
}

void ZeltoClientSoapInterfaceLockCurrentActiveRoom(AppLogic* logic, const char* moderatorPin,
                                                   int32_t requestId, const char* portal,
                                                   const char* user, const char* password,
                                                   ZeltoClientSoapCallback callback)
{
    // No room id is given: type 29 finds the conference in progress through ConferenceIdFor. Type
    // 30, in contrast, locks the room named by its id.
    Room(logic, 29, nullptr, moderatorPin, requestId, portal, user, password, callback);
}

void ZeltoClientSoapInterfaceUnlockCurrentActiveRoom(AppLogic* logic, const char* moderatorPin,
                                                     int32_t requestId, const char* portal,
                                                     const char* user, const char* password,
                                                     ZeltoClientSoapCallback callback)
{
    Room(logic, 31, nullptr, moderatorPin, requestId, portal, user, password, callback);
}

void ZeltoClientSoapInterfaceRequestDirectCall(AppLogic* logic, int32_t kind, const char* target,
                                               int32_t requestId, const char* portal,
                                               const char* user, const char* password,
                                               ZeltoClientSoapCallback callback)
{
    if (logic == nullptr || target == nullptr)
        return;
    auto in = NewInput(kind == 1 ? 18 : 19, requestId);
    if (!in)
        return;
    // BuildPayload reads this as "call an entity" for type 18. The parameter of the same name only
    // tells whether the target is an entity id or a display name.
    in->kind = 1;
    if (kind == 1)
        Copy(in->entityId, target);
    else
        Copy(in->displayName, target);
    Make(logic, *in, portal, user, password, callback);
}

void ZeltoClientSoapInterfaceRequestJoinConference(AppLogic* logic, int32_t kind,
                                                   const char* target, const char* pin,
                                                   const char* extra, int32_t requestId,
                                                   const char* portal, const char* user,
                                                   const char* password,
                                                   ZeltoClientSoapCallback callback)
{
    if (logic == nullptr || target == nullptr)
        return;
    auto in = NewInput(kind == 1 ? 5 : 6, requestId);
    if (!in)
        return;
    // With kind 1 the target is the conference id and goes out as type 5. Any other kind takes it
    // as a display name, which type 6 first searches for.
    if (kind == 1)
        Copy(in->conferenceId, target);
    else
        Copy(in->displayName, target);
    Copy(in->pin, pin);
    Copy(in->reference, extra);
    Make(logic, *in, portal, user, password, callback);
}

void ZeltoClientSoapInterfaceRequestSearchPortalDB(AppLogic* logic, const char* text, int32_t start,
                                                   int32_t pageSize, int32_t sortBy,
                                                   int32_t direction, int32_t requestId,
                                                   const char* portal, const char* user,
                                                   const char* password,
                                                   ZeltoClientSoapCallback callback)
{
    if (logic == nullptr || text == nullptr)
        return;
    // Pages of 1 to 32 are accepted. The cast makes negative sizes large, so they are refused as
    // well, without a log entry or a callback.
    if (pageSize == 0 || static_cast<uint32_t>(pageSize) > 32)
        return;
    auto in = NewInput(12, requestId);
    if (!in)
        return;
    Copy(in->text, text);
    in->start = start;
    in->pageSize = pageSize;
    in->sortBy = sortBy == 1 ? 1 : 0;
    in->fullFilter = direction == 1 ? 1 : 0;
    Make(logic, *in, portal, user, password, callback);
}

// ------------------------------------------------------------ helpers

bool IsAddressIPV6Format(const char* address)
{
    if (address == nullptr || address[0] == '\0')
        return false;
    char copy[257];
    Copy(copy, address);
    int colons = 0;
    for (const char* c = copy; *c; ++c)
        colons += *c == ':';
    return strncasecmp(copy, "http", 4) == 0 ? colons >= 3 : colons >= 2;
}

void ZeltoClientSoapOsNameForCode(int32_t code, char* buffer)
{
    static const char* const kNames[] = {
        nullptr,         "Windows XP",   "Windows 7",    "Windows 8", "Windows 8.1",
        "Windows Vista", "Windows 2003", "Windows 2000", "Mac OS",    nullptr,
        nullptr,         "Android",      "Windows 10"};
    if (code == 9)
        return;
    // For code 9 the buffer is left untouched, so the caller has to fill it beforehand. Every
    // other code writes a name.
    if (code == 10)
    {
        IosGetOsString(buffer);
        return;
    }
    // The nulls in the table and codes outside 1 to 12 fall back to "Unknown OS". The buffer needs
    // at least 25 bytes.
    const char* name = code >= 1 && code <= 12 && kNames[code] ? kNames[code] : "Unknown OS";
    CopyBounded(buffer, 25, name);
}

void ZeltoClientSoapGetOsVersion(char* buffer)
{
    // The platform codes name no Linux system: this endpoint reports the
    // table's "Unknown OS".
    ZeltoClientSoapOsNameForCode(0, buffer);
}

int32_t DetermineClientType()
{
    return 0;
}

int32_t DetermineClientTypeInPara(int32_t type)
{
    // Types 0 to 10 pass through unchanged; anything else becomes 0.
    return type >= 0 && type <= 10 ? type : 0;
}

void UpdateWsdlVersion(AppLogic* logic, AppZcsoap_* connection)
{
    // An unknown version is treated as a newer portal: the empty text contains neither "2.1." nor
    // "2.0.", so the prefix is added.
    const std::string version = logic && logic->configuration
                                    ? AppConfigurationGetPortalVersion(logic->configuration)
                                    : std::string();
    if (version.find("2.1.") != std::string::npos || version.find("2.0.") != std::string::npos)
        return;
    // Puts the prefix before the current path without looking for one already there. A caller
    // whose path may have it resets the path first, as ConferenceScoped does.
    const std::string path = std::string("v1_1/") + connection->servicePath;
    AppZcsoapSetSoapServerPort(connection, path.c_str());
    AppZcsoapSetWsdlVersion(connection, "v1_1");
}

bool IsAcceptableRedirectURL(const char* address, const char* redirect, char* out)
{
    if (address == nullptr || redirect == nullptr || address[0] == '\0' || redirect[0] == '\0')
        return false;
    if (strncasecmp(address, "http://", 7) != 0 || strncasecmp(redirect, "https://", 8) != 0)
        return false;
    const char* services = std::strstr(redirect, "/services/");
    size_t length =
        services ? static_cast<size_t>(services - redirect) + 10 : std::strlen(redirect);
    if (length > 256)
        length = 256;
    char base[257];
    std::memcpy(base, redirect, length);
    base[length] = '\0';
    // Written before the comparison, so the output counts only when the result is true. The buffer
    // must hold 257 bytes.
    if (out != nullptr)
        std::memcpy(out, base, length + 1);
    return strcasecmp(base + 8, address + 7) == 0;
}

size_t AppPortalSchemeLength(const char* entry)
{
    // The longer scheme is tested first; the result can be used directly as the offset of the
    // host, being 8, 7 or 0.
    if (strncasecmp(entry, "https://", 8) == 0)
        return 8;
    if (strncasecmp(entry, "http://", 7) == 0)
        return 7;
    return 0;
}

bool UpdatePortalAddressToSecure(char* address)
{
    if (address == nullptr || std::strstr(address, "http://") == nullptr)
        return false;
    const std::string secure = std::string("https://") + (address + 7);
    CopyBounded(address, 257, secure.c_str());
    return true;
}

void UpdateCDRVersion(AppLogic* logic, AppZcsoap_* connection, int32_t featureType)
{
    // Any stored value other than 2 is sent as 1, so an unknown version falls back to the older
    // form.
    AppZcsoapSetCdrVersion(connection,
                           AppLogicGetPortalCdrVersion(logic, featureType) == 2 ? 2 : 1);
}

// Two outcomes come back: searchResult tells whether the exchange worked, and the return value is
// the portal's result code. The account is written only when found is set to 1.
int32_t ZeltoClientPrivateSoapSearchByDisplayName(AppZcsoap_* connection, const char* displayName,
                                                  int32_t start, int32_t* searchResult,
                                                  uint8_t* found, uint8_t* more, int32_t* nextStart,
                                                  AppZcsoapAccountData_* account)
{
    *found = 0;
    *more = 0;
    *nextStart = 0;
    AppZcsoapRequest_* search = new (std::nothrow) AppZcsoapRequest_;
    if (search == nullptr)
    {
        *searchResult = APP_ZCSOAP_SEND_FAILED;
        return APP_ZCSOAP_RESULT_FAILURE;
    }
    AppZcsoapRequestInit(search);
    SetHttpOk(search);
    search->start = start;
    search->limit = 32;
    Copy(search->query, displayName);
    PORTAL_LOG(QEL_LOG_LEVEL_INFO,
               "Sending SOAP Search request to get account data from display name");
    *searchResult = AppZcsoapSearchRequest(connection, search);
    if (*searchResult != 0)
        PORTAL_LOG(QEL_LOG_LEVEL_ERROR,
                   "Search Request to get account data from display name failed with error = %d",
                   *searchResult);
    else
    {
        // With start 0, 32 entries returned and a total of 40, more becomes 1 and the next page
        // starts at 32. ByDisplayName reads this to tell "not here" from "not at all".
        if (start + search->entityCount < search->total)
        {
            *more = 1;
            *nextStart = start + search->entityCount;
        }
        // Stops at the size of the entity array even if the answer claims more. The search may
        // return similar names, so only a match of the whole name, ignoring case, is taken.
        for (int32_t i = 0; i < search->entityCount && i < APP_ZCSOAP_MAX_ENTITIES; ++i)
        {
            if (strcasecmp(search->entities[i].displayName, displayName) == 0)
            {
                *account = search->entities[i];
                *found = 1;
                break;
            }
        }
    }
    // Read before the record is released and deleted.
    const int32_t code = search->resultCode;
    AppZcsoapRequestRelease(search);
    delete search;
    return code;
}

int FileDownloadCallback(void* data, double total, double done, double, double)
{
    auto* logic = static_cast<AppLogic*>(data);
    // A return of 1 aborts the transfer. The cancel mark comes from a request of type 2 with kind
    // 4; the running test takes the place of AbortWhenStopping for this transfer.
    if (logic == nullptr || logic->downloadCancel || !logic->running)
        return 1;
    ZeltoClientSoapFileDownload_ event;
    std::memset(&event, 0, sizeof(event));
    event.head.typeRequest = 2;
    event.stateDownload = 2;
    // Until the server has sent the length the progress is unknown: 0 %.
    event.progrDownload = total > 0 ? done * 100.0 / total : 0.0;
    // Sent at every call on the request thread, always with state 2; the final state comes from
    // Report. With 200 bytes in total and 50 done, the progress is 25.
    AppLogicSendPrivateEvent(logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP, &event, sizeof(event));
    return 0;
}
