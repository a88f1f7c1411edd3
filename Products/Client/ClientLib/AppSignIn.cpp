// Sign-in and sign-out: a sign-in record becomes stored credentials and a
// (re)started manager connection; a sign-out clears the endpoint.
#include "Products/Client/ClientLib/AppSignIn.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Products/Client/ClientLib/AppCalls.h"
#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/AppConfigurationZone.h"
#include "Products/Client/ClientLib/AppJoin.h"
#include "Products/Client/ClientLib/AppLogicInternal.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "Products/Client/ClientLib/AppPortal.h"
#include "Products/Client/ClientLib/AppPortalCache.h"
#include "Products/Client/ClientLib/AppPortalClient.h"
#include "Products/Client/ClientLib/AppPortalInternal.h"
#include "Products/Client/ClientLib/ZeltoClientOutEvents.h"
#include "Products/Common/RavoClient/AppRavoClient.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

// The call ended (no payload).
constexpr int32_t kEndCallEvent = 1301;

// Gives log lines a fixed word in place of a credential, so the value itself stays out of the log.
// Null and "" both count as not set.
const char* Secret(const char* text)
{
    return text && *text ? "<set>" : "<empty>";
}

// Copies a text into a fixed field, cut and terminated.
template <size_t N> void CopyField(char (&out)[N], const char* text)
{
    // snprintf writes at most N - 1 characters and a terminator, so a longer text is cut, not
    // overrun, and a null text gives an empty field.
    std::snprintf(out, N, "%s", text ? text : "");
}

// Returns the buffer it was given so that the AppLogicCurrent... functions can be called directly
// inside an argument list. With a null buffer or size 0 nothing is written, and a null buffer
// comes back as null.
const char* CopyOut(const std::string& text, char* out, uint32_t size)
{
    if (out && size)
        std::snprintf(out, size, "%s", text.c_str());
    return out;
}

// Reads a fixed-size record field through strnlen, so a field filled to its last byte without a
// terminator is still read within its bounds.
const char* Field(const char* field, size_t size, char* out, uint32_t outSize)
{
    return CopyOut(std::string(field, strnlen(field, size)), out, outSize);
}

// Both flags must agree: the one on the logic and the one inside the saved record. LogicSignIn
// sets the pair and LogicSignOff clears it, each time under the request lock, so change them
// together.
bool Guest(AppLogic* logic)
{
    return logic->guestLogin && logic->savedSignIn.guestLogin;
}

AppConfiguration* Config(AppLogic* logic)
{
    return logic->configuration;
}

// Fills the portal session of a guest login from its sign-in record.
void KeepGuestSession(AppLogic* logic, const ZeltoClientInEventSignIn_& signIn)
{
    // The session lies in raw storage on the logic and is filled field by field. The portal state
    // lock keeps others that take it from seeing the new user beside the old key.
    std::lock_guard<std::mutex> lock(AppPortalStateLock());
    auto* session = reinterpret_cast<AppLogicGuestSession_*>(logic->guestSessionData);
    CopyField(session->portal, signIn.portalAddress);
    CopyField(session->user, signIn.userName);
    CopyField(session->pak, signIn.portalAccessKey);
    CopyField(session->portalVersion, signIn.portalVersion);
}

void ClearSavedAccountData(AppLogic* logic)
{
    // Requests copy the account record and the sign-in record under this lock.
    QelMutexLocker lock(&logic->requestLock);
    // The flag and the bytes go together under one lock, so a request that holds it does not find
    // the flag set over a wiped record.
    logic->accountDataSaved = false;
    std::memset(logic->accountData, 0, sizeof(logic->accountData));
}

// Appends "/" and "services/" to a portal address that lacks them; true
// when it changed.
bool NormalisePortalAddress(char* address, size_t size)
{
    std::string text(address, strnlen(address, size));
    // An empty address stays empty and counts as unchanged. LogicSignIn relies on this to fall
    // back to the current portal.
    if (text.empty())
        return false;
    const std::string original = text;
    if (text.size() > 127)
        text.resize(127);
    // The slash has to come before the search: "host/services" becomes "host/services/", which the
    // search then finds, so nothing more is added. Plain "host" becomes "host/" and then
    // "host/services/".
    if (text.back() != '/')
        text += '/';
    if (text.find("services/") == std::string::npos)
        text += "services/";
    std::snprintf(address, size, "%s", text.c_str());
    return text != original;
}

// Reports the sign-in to the user interface with the display flags of the given record. The kind
// passed to LogicSignIn goes out unchanged as the sign-in type.
void SendSignInEvent(AppLogic* logic, const ZeltoClientInEventSignIn_& record, int32_t kind)
{
    ZeltoClientOutEventSignIn_ out{};
    out.guestLogin = record.guestLogin;
    out.showDialpad = record.showDialpad;
    out.showStartmeeting = record.showStartmeeting;
    out.signinType = kind;
    out.signinSecured = record.ravoSecured ? 1 : 0;
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_SIGN_IN, &out, sizeof(out));
}

// Names the login types that SendLoginStartEvent is called with: LogicSignIn passes 0,
// AppLogicInitiateAutoLogin passes 1.
const char* LoginTypeName(int32_t type)
{
    return type == 0 ? "External" : type == 1 ? "Automatic" : "Unknown";
}

// An unknown (empty) version counts as old, just like "2.1.5". Callers therefore hold back the
// automatic login report until a version has been stored.
bool OldPortalVersion(const std::string& version)
{
    return version.empty() || version.find("2.0.") != std::string::npos ||
           version.find("2.1.") != std::string::npos || version.find("2.2.") != std::string::npos;
}

// Handles a sign-in that carries a cookie: rather than signing in at once, it asks the portal for
// the endpoint link. The answer goes to AppLogicBrowserBasedLinkEndpointResponse, which needs the
// copy kept first below.
void SendBrowserLinkRequest(AppLogic* logic, const ZeltoClientInEventSignIn_& record)
{
    // The link's answer takes this copy and signs in with it.
    AppLogicKeepBrowserSignIn(logic, &record);
    ZeltoClientSoapRequestInput_* in = new (std::nothrow) ZeltoClientSoapRequestInput_();
    if (in == nullptr)
        return;
    // The link value doubles as the request id.
    in->typeRequest = ZELTO_SOAP_BROWSER_LINK_ENDPOINT;
    in->requestId = record.linkValue;
    AppLogicOnGuiGetEid(logic, in->entityId, sizeof(in->entityId));
    std::string portal(record.portalAddress, strnlen(record.portalAddress, 128));
    // The request wants the bare portal, so the path is cut off: "host/services/" becomes "host".
    // An address without "/services" is passed as it is.
    const size_t cut = portal.find("/services");
    if (cut != std::string::npos)
        portal.resize(cut);
    CopyField(in->portalUri, portal.c_str());
    CopyField(in->cookie, record.cookie);
    // These hold the current sign-in, not the new one; the new one is represented by the cookie
    // and the portal set above. The buffers live on the stack, so the pointers passed on are good
    // just until this function returns.
    char current[257], user[190], password[257];
    ZeltoClientSoapInterfaceMakeSoapRequest(
        logic, in, AppLogicCurrentPortalAddress(logic, current, sizeof(current)),
        AppLogicCurrentUser(logic, user, sizeof(user)),
        AppLogicCurrentPassword(logic, password, sizeof(password)),
        AppLogicBrowserBasedLinkEndpointResponse);
    // The input belongs to this function and is gone once the call returns, so the request must
    // not hold on to the pointer.
    delete in;
}

// Logs user, server and portal of a record. The access key, token and passphrase are left out on
// purpose of keeping credentials from the log; keep it so when adding fields.
void LogSignIn(const char* fn, const char* head, const ZeltoClientInEventSignIn_& r)
{
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                  "%s with user %s, ZeltoManager address %s:%s%s, Portal address %s (%s)", head,
                  r.userName, r.serverAddress, r.serverPort, r.ravoSecured ? " (secured)" : "",
                  r.portalAddress, r.portalVersion[0] ? r.portalVersion : "none");
}

} // namespace

// The four AppLogicCurrent... functions share one order of choice: the saved guest record while a
// guest is signed in, else the stored configuration, else "". A guest session thus hides the
// stored account without overwriting it. The text is copied to the caller's buffer, cut to its
// size, and the buffer is returned.
const char* AppLogicCurrentPortalAddress(AppLogic* logic, char* out, uint32_t size)
{
    if (Guest(logic))
        return Field(logic->savedSignIn.portalAddress, sizeof(logic->savedSignIn.portalAddress),
                     out, size);
    if (Config(logic) == nullptr)
        return CopyOut("", out, size);
    return CopyOut(AppConfigurationGetPortalAddress(Config(logic)), out, size);
}

const char* AppLogicCurrentUser(AppLogic* logic, char* out, uint32_t size)
{
    if (Guest(logic))
        return Field(logic->savedSignIn.userName, sizeof(logic->savedSignIn.userName), out, size);
    if (Config(logic) == nullptr)
        return CopyOut("", out, size);
    return CopyOut(AppConfigurationGetUserID(Config(logic)), out, size);
}

// A guest's password is the portal access key of the sign-in record. For an account, LogicSignIn
// stores that same field as the configuration's password, so both roads give the same kind of
// value. A null password from the configuration becomes "".
const char* AppLogicCurrentPassword(AppLogic* logic, char* out, uint32_t size)
{
    if (Guest(logic))
        return Field(logic->savedSignIn.portalAccessKey, sizeof(logic->savedSignIn.portalAccessKey),
                     out, size);
    const char* password = Config(logic) ? AppConfigurationGetPassword(Config(logic)) : nullptr;
    return CopyOut(password ? password : "", out, size);
}

const char* AppLogicCurrentPortalVersion(AppLogic* logic, char* out, uint32_t size)
{
    if (Guest(logic))
        return Field(logic->savedSignIn.portalVersion, sizeof(logic->savedSignIn.portalVersion),
                     out, size);
    if (Config(logic) == nullptr)
        return CopyOut("", out, size);
    return CopyOut(AppConfigurationGetPortalVersion(Config(logic)), out, size);
}

// Records a new manager connection status and spreads it. The status is stored before the event
// goes out and before the login wait is woken, so whoever reacts to either reads the new value.
void SubscribeEvent(AppLogic* logic, int32_t status)
{
    logic->managerSubscriptionStatus = status;
    const char* name = status == 0   ? "Inactive"
                       : status == 1 ? "Registered"
                       : status == 2 ? "Active"
                                     : "<Unknown>";
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "SubscribeEvent", "ZeltoManager connection status is %s",
                  name);
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_MANAGER_STATUS, &status, sizeof(status));
    AppPortalWakeLoginWait(logic);
}

// Replaces the stored proxies with those of the sign-in. Both lists are emptied first, so
// switching from one proxy type to the other leaves none of the old type behind; a null record
// just empties them, which is how LogicSignOff uses it.
void UpdateProxyList(AppLogic* logic, const ZeltoClientInEventSignIn_* signIn)
{
    const char* fn = "UpdateProxyList";
    AppConfiguration* config = Config(logic);
    AppConfigurationClearZeltoProxies(config);
    AppConfigurationClearReverseProxies(config);
    if (signIn == nullptr)
        return;
    // Type 1 reads the Zelto proxy arrays and type 2 the reverse proxy arrays; type 0 means that
    // no proxy was given.
    const bool zelto = signIn->proxyType == 1;
    if (signIn->proxyType == 1 || signIn->proxyType == 2)
    {
        // The count comes from the record, so the array size bounds the loop as well. A count
        // larger than the arrays reads no further than their end.
        for (int32_t i = 0; i < signIn->numberProxies && i < ZELTO_CLIENT_SIGN_IN_PROXIES_MAX; ++i)
        {
            const char* address =
                zelto ? signIn->zeltoProxyAddress[i] : signIn->reverseProxyAddress[i];
            const char* port = zelto ? signIn->zeltoProxyPort[i] : signIn->reverseProxyPort[i];
            // The first empty address ends the list, even when the count promises more; entries
            // after a gap are not taken.
            if (strnlen(address, 128) == 0)
                break;
            // Large enough for the longest entry: 128 characters of address, a colon, 8 of port
            // and the terminator make 138. The precisions in the format also stop the read at the
            // field sizes when a terminator is absent.
            char entry[140];
            std::snprintf(entry, sizeof(entry), "%.128s:%.8s", address, port);
            if (zelto && !AppConfigurationAddZeltoProxy(config, entry))
                APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                              "AppConfigurationAddZeltoProxy returned error");
            if (!zelto && !AppConfigurationAddReverseProxy(config, entry))
                APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                              "AppConfigurationAddReverseProxy returned error");
        }
    }
    else if (signIn->proxyType == 0)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "No proxy information in sign-in message.");
    else
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "Unknown proxy type in sign-in message = %d",
                      signIn->proxyType);
}

// Tells the private event's receiver that a login begins, with its type (0 external, 1 automatic),
// portal, user and whether it is a guest.
void SendLoginStartEvent(AppLogic* logic, int32_t loginType, const char* portal, const char* user,
                         bool guest)
{
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "SendLoginStartEvent",
                  "Sending %s login started event for user %s & portal %s guest = %d",
                  LoginTypeName(loginType), user, portal, guest ? 1 : 0);
    // The record is laid out by hand: the type in bytes 0 to 3, the portal in 4 to 260 (257
    // bytes), the user in 261 to 388 (128 bytes), the guest flag at 389, and two zero bytes up to
    // 392. Changing one field's size shifts the offsets after it, and the receiver must follow.
    uint8_t record[392] = {};
    std::memcpy(record, &loginType, sizeof(loginType));
    std::snprintf(reinterpret_cast<char*>(record + 4), 257, "%s", portal ? portal : "");
    std::snprintf(reinterpret_cast<char*>(record + 261), 128, "%s", user ? user : "");
    record[389] = guest ? 1 : 0;
    AppLogicSendPrivateEvent(logic, 202001, record, sizeof(record));
}

// Reports that no login can be made from the stored credentials. Callers pass 0 for a missing
// portal, user or password, 1 for an old portal version and 2 for disabled automatic login.
void SendNoLoginCredentialEvent(AppLogic* logic, int32_t reason)
{
    const char* fn = "SendNoLoginCredentialEvent";
    // With running status 3 the event is sent and the credentials stay. In any other status no
    // event goes out, and the stored password is blanked instead.
    if (AppLogicRunningStatus_() == 3)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Sending no login credential event with cause %d",
                      reason);
        AppLogicSendPrivateEvent(logic, 202002, &reason, sizeof(reason));
        return;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Deleting credentials - cause %d", reason);
    AppConfigurationSetPassword(Config(logic), "");
}

// Ends whatever call activity is under way, by a different road for each state. It leaves the
// credentials and the manager connection alone; LogicSignIn and LogicSignOff deal with those
// themselves.
void Logout(AppLogic* logic)
{
    const char* fn = "Logout";
    // The state is read once, so the branch taken and the name logged agree even if the state
    // changes meanwhile.
    const int32_t state = logic->state;
    const char* name = AppLogicStateName(state);
    switch (state)
    {
    case APP_STATE_ANSWERING:
        // The end-call event goes out first, then the answering worker is stopped, and the
        // conference status is cleared last, when that worker can no longer write to it.
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "in state %s, will end call", name);
        AppLogicSendEvent(logic, kEndCallEvent, nullptr, 0);
        AppLogicStopWorker(logic, &logic->answeringThread);
        ClearConferenceStatus(logic);
        break;
    case APP_STATE_WAIT_CALLING:
        AppLogicStopWorker(logic, &logic->waitCallingThread);
        break;
    case APP_STATE_CALLING:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "in state %s, will stop calling", name);
        StopCalling(logic);
        break;
    case APP_STATE_ACCEPTED:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "in state %s, will end call", name);
        AppLogicSendEvent(logic, kEndCallEvent, nullptr, 0);
        ClearConferenceStatus(logic);
        break;
    case APP_STATE_JOINING:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "in state %s, will stop join", name);
        // The join is asked to stop rather than waited for. The flag is set before the null item
        // is pushed, so a join thread woken by that item finds the request already there.
        if (logic->joinThread.running)
        {
            logic->joinStopRequested = true;
            QelQueueTryPush(&logic->joinQueue, nullptr);
        }
        break;
    case APP_STATE_JOINED:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "in state %s, will leave", name);
        Leave(logic);
        break;
    default:
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn, "in state %s, will do nothing", name);
        break;
    }
}

// Turns a sign-in record into stored credentials and decides what happens to the manager
// connection. A null record, or a kind other than 2 and 3, signs in again with the current
// credentials. The order matters: take the old values, compare, store, reset or keep the
// connection, clear a call, store user and password, and then report.
void LogicSignIn(AppLogic* logic, const void* signIn, int32_t kind)
{
    const char* fn = "LogicSignIn";
    if (logic == nullptr || logic->configuration == nullptr)
        return;
    AppConfiguration* config = Config(logic);
    // Zeroed, so that without a given record every field reads as empty or 0 in the checks further
    // down.
    ZeltoClientInEventSignIn_ record{};
    const bool given = signIn != nullptr;
    if (given)
    {
        // Works on a copy, because the portal address is completed and some texts are terminated
        // in place; the caller's record stays as it was.
        std::memcpy(&record, signIn, sizeof(record));
        record.cookie[sizeof(record.cookie) - 1] = '\0';
        LogSignIn(fn, "About to signin", record);
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "VM identity %.64s, location tag %.40s, external address %.49s, proxy type "
                      "%d, proxies %d, first proxy %.128s, guest %d",
                      record.vmIdentity, record.locationTag, record.clientExternalIPAddress,
                      record.proxyType, record.numberProxies,
                      record.proxyType == 2 ? record.reverseProxyAddress[0]
                                            : record.zeltoProxyAddress[0],
                      record.guestLogin ? 1 : 0);
        // A cookie sign-in leaves before the configuration or the saved record is touched. The
        // real sign-in follows from the link's answer.
        if (record.hasCookie && record.cookie[0])
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Sign in has cookie set!");
            SendBrowserLinkRequest(logic, record);
            return;
        }
    }
    // Only kinds 2 and 3 bring new credentials. The log texts below call kind 2 a sign-in from the
    // portal and kind 3 an internal one.
    const bool external = given && (kind == 2 || kind == 3);
    const bool guest = external && record.guestLogin;
    char currentUser[257], currentPassword[257], currentPortal[257];
    // Taken before anything is stored. Once the saved record or the configuration is replaced,
    // these functions would return the new values, and the user comparison below could no longer
    // find a change.
    AppLogicCurrentUser(logic, currentUser, sizeof(currentUser));
    AppLogicCurrentPassword(logic, currentPassword, sizeof(currentPassword));
    AppLogicCurrentPortalAddress(logic, currentPortal, sizeof(currentPortal));
    bool portalChanged = false, externalChanged = false, serverChanged = false;
    bool identityChanged = false, tagChanged = false, userChanged = false;
    if (!external)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Trying to sign-in with previous sign-in parameters");
        // Signing in again needs both a user and a password; with either one empty the connection
        // is left as it is.
        if (!currentUser[0] || !currentPassword[0])
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                          "Re-sign-in ignored with empty username or password");
            return;
        }
    }
    else
    {
        logic->clientInterfaceSignIn = kind != 2;
        externalChanged = AppConfigurationGetClientExternalIPAddress(config) !=
                          std::string(record.clientExternalIPAddress,
                                      strnlen(record.clientExternalIPAddress, 49));
        // A guest skips this block and the other configuration writes below, so the stored account
        // survives the guest session and LogicReconnectSignedInUser can return to it.
        if (!guest)
        {
            AppLogicModifyCertAuthenticity(record.userName, record.portalAddress);
            AppConfigurationSetRavoSecured(config, record.ravoSecured);
            char original[128];
            CopyField(original, record.portalAddress);
            if (NormalisePortalAddress(record.portalAddress, sizeof(record.portalAddress)))
                APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                              kind == 2 ? "Incomplete portal address %s received in Sign-in from "
                                          "portal is corrected to %s"
                                        : "Incomplete portal address %s received in internal "
                                          "Sign-in is corrected to %s",
                              original, record.portalAddress);
            // A sign-in without a portal address keeps the portal in use at the start of this
            // call.
            const std::string portal = record.portalAddress[0] ? std::string(record.portalAddress)
                                                               : std::string(currentPortal);
            if (portal != AppConfigurationGetPortalAddress(config))
            {
                portalChanged = true;
                AppConfigurationSetPortalAddress(config, portal.c_str());
            }
            // Called even when the record brings no proxies, so those of the previous sign-in are
            // dropped.
            UpdateProxyList(logic, &record);
            AppConfigurationSetPortalVersion(config, record.portalVersion);
            if (externalChanged)
                AppConfigurationSetClientExternalIPAddress(config, record.clientExternalIPAddress);
            // The token belongs to the earlier sign-in, so it is emptied whether or not the user
            // changed.
            AppConfigurationSetAuthToken(config, "");
            // strcmp and the setters below read up to a terminator, so one is forced into the last
            // byte of each field first.
            record.externalAccessToken[sizeof(record.externalAccessToken) - 1] = '\0';
            record.passphrase[sizeof(record.passphrase) - 1] = '\0';
            const char* token = AppConfigurationGetExternalAccessToken(config);
            if (std::strcmp(token ? token : "", record.externalAccessToken) != 0)
            {
                // Credentials: only whether one is present goes to the log.
                APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "External access token received is %s",
                              Secret(record.externalAccessToken));
                AppConfigurationSetExternalAccessToken(config, record.externalAccessToken);
            }
            const char* passphrase = AppConfigurationGetPassphrase(config);
            if (std::strcmp(passphrase ? passphrase : "", record.passphrase) != 0)
            {
                APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Passphrase received is %s",
                              Secret(record.passphrase));
                AppConfigurationSetPassphrase(config, record.passphrase);
            }
        }
        LogSignIn(fn, "Signin", record);
        if (record.proxyType == 1)
            for (int i = 0; i < ZELTO_CLIENT_SIGN_IN_PROXIES_MAX; ++i)
                if (record.zeltoProxyAddress[i][0])
                    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                                  "Sign-in provided ZeltoProxy address %.128s:%.8s",
                                  record.zeltoProxyAddress[i], record.zeltoProxyPort[i]);
        if (!record.serverAddress[0])
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "No server address for sign-in. Will sign out");
            // A missing server address alone keeps the cached portal data. The cache and the
            // account data go when the user name is empty too.
            if (!record.userName[0])
            {
                AppLogicDropAllPortalDataCache(logic);
                ClearSavedAccountData(logic);
            }
        }
        userChanged = std::strcmp(record.userName, currentUser) != 0;
        // Cached portal data and the account record belong to one user on one portal, so a portal
        // sign-in that changes either must drop them, or the new user would be served the old
        // one's data.
        if (kind == 2 && !guest && (portalChanged || userChanged))
        {
            AppLogicDropAllPortalDataCache(logic);
            ClearSavedAccountData(logic);
        }
        // These comparisons must come before the setters below; afterwards the stored and received
        // values would be equal and no change would be noticed.
        serverChanged = AppConfigurationGetServerAddress(config) != record.serverAddress ||
                        AppConfigurationGetServerPort(config) != record.serverPort;
        identityChanged = AppConfigurationGetZeltoManagerId(config) != record.vmIdentity;
        tagChanged = AppConfigurationGetEndPointLocationTag(config) != record.locationTag;
        if (!guest)
        {
            if (!AppConfigurationSetServerAddress(config, record.serverAddress))
                APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                              "AppConfigurationSetServerAddress() returned error!");
            if (!AppConfigurationSetServerPort(config, record.serverPort))
                APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                              "AppConfigurationSetServerPort() returned error!");
            if (!AppConfigurationSetZeltoManagerId(config, record.vmIdentity))
                APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                              "AppConfigurationSetZeltoManagerId() returned error!");
            if (!AppConfigurationSetEndPointLocationTag(config, record.locationTag))
                APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn,
                              "AppConfigurationSetEndPointLocationTag() returned error!");
        }
        {
            // The record and the guest flag change under the lock that requests hold while
            // copying, so a request gets a matching pair. From here on the AppLogicCurrent...
            // functions answer for the new sign-in if it is a guest's.
            QelMutexLocker lock(&logic->requestLock);
            logic->savedSignIn = record;
            logic->guestLogin = record.guestLogin != 0;
        }
        if (guest)
            KeepGuestSession(logic, record);
    }

    // A new server, port, manager identity or location tag calls for a new connection; a new user
    // alone does not. Example: in a joined call, the same server with another user gives
    // dataChanged false but clearCall true, so the call is ended while a registered connection is
    // kept.
    const bool dataChanged = serverChanged || identityChanged || tagChanged;
    const bool clearCall = (dataChanged || userChanged) && logic->state != APP_STATE_IDLE;
    if (clearCall && guest)
        logic->guestSignInDuringCall = true;
    // Comes before the new user and password are stored further down, so the request interface
    // lets go of the old pair first.
    if (kind == 2 && !guest && (userChanged || portalChanged))
        ZeltoClientSoapInterfaceResetUserPassword();
    if (dataChanged || externalChanged)
    {
        // With a call to clear, the connection is not reset at this point; the chosen path is
        // forgotten and Logout below ends the call. Without one the connection is reset at once.
        if (clearCall)
        {
            logic->connectionPath = 0;
            logic->connectionPathChosen = 0;
        }
        else
            LogicResetRavo(logic);
    }
    else
    {
        // Nothing about the server changed, so the state of the connection decides: registered is
        // kept, registering is left to finish, idle is started. Kind 1 restarts one that is not
        // registered, even when registering is under way.
        AppRavoClient_* ravo = logic->ravoClient;
        const bool registered = ravo && AppRavoClientIsRegistered(ravo);
        char user[257], password[257];
        if (kind == 1 && !registered)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                          "Internal Signin received with same information and restarting the "
                          "connection to VM");
            LogicResetRavo(logic);
        }
        else if (registered)
        {
            AppLogicCurrentUser(logic, user, sizeof(user));
            AppLogicCurrentPassword(logic, password, sizeof(password));
            // Compared with the values taken at the start. Signing in again without new
            // credentials counts as the same by definition.
            const bool same =
                !external || (std::strcmp(record.userName, currentUser) == 0 &&
                              std::strcmp(record.portalAccessKey, currentPassword) == 0);
            if (!same)
            {
                // The connection stays but its user is new: the old bind answer is emptied and the
                // status falls back to 1, registered, since the new user is not yet bound.
                logic->bindResponse[0] = '\0';
                SubscribeEvent(logic, 1);
            }
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Signin received. No reconnection required");
        }
        else if (ravo && AppRavoClientIsRegistering(ravo))
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                          "Signin received with same information and connection to VM is ongoing.");
        else
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                          "Signin received with same information and connection to VM is idle. "
                          "Start connection.");
            LogicResetRavo(logic);
        }
    }
    if (clearCall)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "Sign-in received when client is in %s state. Clearing the ongoing call.",
                      AppLogicStateName(logic->state));
        Logout(logic);
    }
    // Stored after Logout, so that the old call is cleared while the configuration still names the
    // old user. A guest's name and key stay in the saved record alone.
    if (external && !guest)
    {
        if (!AppConfigurationSetUserID(config, record.userName))
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "AppConfigurationSetUserID() returned error!");
        if (!AppConfigurationSetPassword(config, record.portalAccessKey))
            APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, fn, "AppConfigurationSetPassword() returned error!");
    }
    // A record without a server address is no completed sign-in, so no event is sent for it. When
    // no record was given, the saved one supplies the flags.
    if (!given || record.serverAddress[0])
    {
        SendSignInEvent(logic, given ? record : logic->savedSignIn, kind);
        if (given && !record.guestLogin)
        {
            AppConfigurationSetShowDialpad(config, record.showDialpad != 0);
            AppConfigurationSetShowStartmeeting(config, record.showStartmeeting != 0);
        }
    }
    if (kind == 2 && given)
        SendLoginStartEvent(logic, 0, record.portalAddress, record.userName,
                            record.guestLogin != 0);
}

// Signs the endpoint out: ends the call, stops the connection, tells the portal, and then empties
// saved record, configuration, caches and feature lists. The portal request needs the address,
// user and password, so it must be made before the clearing starts.
void LogicSignOff(AppLogic* logic, unsigned char resetSoapPassword, int32_t reason)
{
    const char* fn = "LogicSignOff";
    if (logic == nullptr || logic->configuration == nullptr)
        return;
    AppConfiguration* config = Config(logic);
    // The call is ended first, before the connection it may depend on is stopped.
    Logout(logic);
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn, "Sending request to sign-out");
    if (logic->ravoClient)
        AppRavoClientStop(logic->ravoClient);
    char portal[257], user[257], password[257];
    AppLogicCurrentPortalAddress(logic, portal, sizeof(portal));
    // Reason 4 signs out without telling the portal, and without a portal address there is nobody
    // to tell.
    if (reason != 4 && portal[0])
    {
        ZeltoClientSoapRequestInput_* in = new (std::nothrow) ZeltoClientSoapRequestInput_();
        if (in)
        {
            // No answer handler is passed: the sign-out goes on whether the portal answers or not.
            in->typeRequest = ZELTO_SOAP_LOG_OUT;
            ZeltoClientSoapInterfaceMakeSoapRequest(
                logic, in, portal, AppLogicCurrentUser(logic, user, sizeof(user)),
                AppLogicCurrentPassword(logic, password, sizeof(password)), nullptr);
            delete in;
        }
    }
    {
        // Once this pair is cleared, Guest() is false and the AppLogicCurrent... functions fall
        // back to the configuration, which is emptied next. The log-out request above therefore
        // had to read a guest's values earlier.
        QelMutexLocker lock(&logic->requestLock);
        std::memset(&logic->savedSignIn, 0, sizeof(logic->savedSignIn));
        logic->guestLogin = false;
    }
    AppLogicKeepBrowserSignIn(logic, nullptr);
    ZcsoapResetSoapWebProxyUsageStatus();
    // The argument picks one of two clean-ups: zero blanks the user and portal used for the
    // certificate, anything else resets the request interface's user and password further down.
    if (resetSoapPassword == 0)
        AppLogicModifyCertAuthenticity("", "");
    logic->bindMonitorRunning = false;
    UpdateProxyList(logic, nullptr);
    AppConfigurationSetRavoSecured(config, 0);
    AppConfigurationSetPortalAddress(config, "");
    AppLogicDropAllPortalDataCache(logic);
    AppConfigurationSetClientExternalIPAddress(config, "");
    AppConfigurationSetAuthToken(config, "");
    AppConfigurationSetExternalAccessToken(config, "");
    AppConfigurationSetPassphrase(config, "");
    ClearSavedAccountData(logic);
    AppConfigurationSetServerAddress(config, "");
    AppConfigurationSetServerPort(config, "");
    AppConfigurationSetUserID(config, "");
    AppConfigurationSetZeltoManagerId(config, "");
    AppConfigurationSetEndPointLocationTag(config, "");
    AppConfigurationSetPassword(config, "");
    if (resetSoapPassword)
        ZeltoClientSoapInterfaceResetUserPassword();
    logic->managerSubscriptionStatus = 0;
    {
        // The lists and their known flags change under one lock; a flag left set over a zeroed
        // list would read as an account without features.
        std::lock_guard<std::mutex> lock(AppPortalStateLock());
        std::memset(logic->userFeatureList, 0, sizeof(logic->userFeatureList));
        std::memset(logic->guestFeatureList, 0, sizeof(logic->guestFeatureList));
        logic->portalFeaturesKnown = false;
        logic->guestPortalFeaturesKnown = false;
    }
    // Maps the internal reason, used as index, to the cause reported outside; -1 means that no
    // event is sent. Reason 3 gives cause 4 and reason 4 gives cause 2, while reasons 0 and 2, and
    // any outside 0 to 6, end silently.
    static const int32_t kReported[] = {-1, 1, -1, 4, 2, 3, 5};
    if (reason >= 0 && reason < 7 && kReported[reason] >= 0)
    {
        ZeltoClientOutEventSignedOut_ out{};
        out.cause = kReported[reason];
        AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_SIGNED_OUT, &out, sizeof(out));
    }
}

// Starts the manager connection from the stored credentials at startup, without a sign-in record.
void AppLogicInitiateAutoLogin(AppLogic* logic)
{
    const char* fn = "AppLogicInitiateAutoLogin";
    AppLogicCount_(APP_LOGIC_COUNT_AUTO_LOGIN, logic);
    if (logic == nullptr || !logic->running || logic->configuration == nullptr)
        return;
    AppConfiguration* config = Config(logic);
    const bool noAutoAtStart = ZeltoClientFeatureControlStatus[APP_LOGIC_FEATURE_NO_AUTO_SIGN_IN];
    // Either switch stops the automatic login: the stored setting or the feature flag for startup.
    // Both are reported with reason 2; the log text tells them apart.
    if (!AppConfigurationAutoLogInEnabled(config) || noAutoAtStart)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      noAutoAtStart ? "Auto login is not started because the end point is "
                                      "configured to disable auto login at startup"
                                    : "Auto login is not started because the end point is "
                                      "configured to disable auto login");
        SendNoLoginCredentialEvent(logic, 2);
        return;
    }
    if (!LogicResetRavo(logic))
        return;
    char password[257], version[257];
    AppLogicCurrentPassword(logic, password, sizeof(password));
    AppLogicCurrentPortalVersion(logic, version, sizeof(version));
    const std::string portal = AppConfigurationGetPortalAddress(config);
    const std::string user = AppConfigurationGetUserID(config);
    // The connection has been reset by now, whatever the credentials are; this condition governs
    // the report alone. A missing portal, user or password, or an old version, sends no login
    // start event.
    if (!portal.empty() && !user.empty() && password[0] && !OldPortalVersion(version))
        SendLoginStartEvent(logic, 1, portal.c_str(), user.c_str(), Guest(logic));
}

namespace
{

// Waits about six seconds after the start and then reports credentials with which no login can
// succeed.
void* UserCredentialReportThreadEntry(QelThread*, void* data)
{
    AppLogic* logic = static_cast<AppLogic*>(data);
    const char* fn = "UserCredentialReportThreadEntry";
    // The wait is split into 240 naps of 25 ms, so that a shutdown is noticed within about one nap
    // and stopping this worker does not take the full six seconds.
    for (int waited = 0; waited < 6000; waited += 25)
    {
        if (AppLogicRunningStatus_() != 3 || !logic->running)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                          "User credential report thread is existing as ZeltoClient is stopped");
            return nullptr;
        }
        QelThreadSleep(QelTimeMsecs(25));
    }
    AppConfiguration* config = Config(logic);
    // Each of these cases still reaches the end event below. A guest needs no stored credentials,
    // and a sign-in state other than 1 means that another sign-in has taken over.
    if (config != nullptr && Guest(logic))
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Guest is logged in - not sending user credential report");
    else if (config != nullptr && logic->portalSignInState != 1)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "Another signin is in progress - not sending user credential report");
    else if (config != nullptr)
    {
        const char* password = AppConfigurationGetPassword(config);
        char version[257];
        AppLogicCurrentPortalVersion(logic, version, sizeof(version));
        // Missing credentials are checked before the version, so an endpoint without an account
        // reports reason 0 even though its empty version would count as old too.
        if (AppConfigurationGetPortalAddress(config).empty() ||
            AppConfigurationGetUserID(config).empty() || !password || !*password)
            SendNoLoginCredentialEvent(logic, 0);
        else if (OldPortalVersion(version))
            SendNoLoginCredentialEvent(logic, 1);
    }
    // The payload is the pointer itself, not the thread: it tells the event's handler which worker
    // has ended. The early return on shutdown posts nothing.
    QelThread* thread = &logic->credentialReportThread.thread;
    AppLogicPostInternalEvent(logic, APP_INTERNALEVENT_USER_CREDENTIAL_RPT_THREADEND, &thread,
                              sizeof(thread), fn);
    return nullptr;
}

// Waits for the user to be bound and posts an event if that takes too long. The time comes from
// the configuration, or is 90 seconds without one.
void* BindUserMonitorThreadEntry(QelThread*, void* data)
{
    AppLogic* logic = static_cast<AppLogic*>(data);
    // Copied before the wait, because a later start writes the next number to the same field; the
    // event must carry the number of the monitor that ran out.
    const int32_t number = logic->bindMonitorNumber;
    AppConfiguration* config = Config(logic);
    const uint32_t seconds = config ? AppConfigurationGetBindUserWaitTimeout(config) : 90;
    logic->bindMonitorState = 1;
    const bool woken =
        QelInterruptableSleeperSleep(&logic->bindMonitorSleeper, QelTimeSecs(seconds));
    logic->bindMonitorState = 0;
    // A woken monitor ends silently. The event is sent when the whole time has passed and the
    // client is still running.
    if (!woken && logic->running && AppLogicRunningStatus_() == 3)
        AppLogicPostInternalEvent(logic, APP_INTERNALEVENT_BIND_USER_MONITOR_THREADEND, &number,
                                  sizeof(number), "BindUserMonitorThreadEntry");
    return nullptr;
}

} // namespace

void AppLogicStartUserCredentialMonitor(AppLogic* logic)
{
    static std::atomic<int32_t> counter{0};
    AppLogicCount_(APP_LOGIC_COUNT_CREDENTIAL_MONITOR, logic);
    if (logic == nullptr)
        return;
    char name[64];
    std::snprintf(name, sizeof(name), "%s_%i", "UserCredentialReportThread", counter.load());
    // The counter moves on after a successful start, so a failed one leaves its number for the
    // next try and the names stay in sequence.
    if (AppLogicStartWorker(logic, &logic->credentialReportThread, name,
                            UserCredentialReportThreadEntry))
    {
        ++counter;
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "AppLogicStartUserCredentialMonitor", "%s started", name);
    }
}

// Replaces any earlier bind monitor with a new one; returns false when its thread cannot be
// started.
bool AppLogicStartBindUserMonitor(AppLogic* logic)
{
    const char* fn = "MonitorBindUserFromPortal";
    logic->bindMonitorRunning = true;
    // The monitor before this one is joined first. One still asleep (a
    // sign-off forgets it without a wake) is woken so that it ends at once;
    // a wake it no longer needed is collected, or it would end the new
    // monitor's wait.
    int32_t sleeping = 1;
    // Changes the state from 1 (asleep) to 2 and leaves any other value alone, so a monitor that
    // has already finished waiting is not marked as woken.
    logic->bindMonitorState.compare_exchange_strong(sleeping, 2);
    QelInterruptableSleeperWake(&logic->bindMonitorSleeper);
    AppLogicStopWorker(logic, &logic->bindMonitorThread);
    // A sleep of zero length returns at once but takes up a wake still pending. It has to follow
    // the join, when the old monitor can no longer take that wake itself.
    QelInterruptableSleeperSleep(&logic->bindMonitorSleeper, 0);
    logic->bindMonitorState = 0;
    char name[64];
    std::snprintf(name, sizeof(name), "%s_%i", "BindUserMonitoringThread", BindUserMonitorNumber);
    // Set before the thread starts, since the monitor reads its number as one of its first steps.
    logic->bindMonitorNumber = BindUserMonitorNumber;
    // A failed start leaves the running flag set, as the next registration
    // then starts no monitor of its own.
    if (!AppLogicStartWorker(logic, &logic->bindMonitorThread, name, BindUserMonitorThreadEntry))
        return false;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_DEBUG, fn, "%s started", name);
    // Reached after a successful start, so a failed one reuses the same number and name next time.
    ++BindUserMonitorNumber;
    return true;
}

// Returns to the stored account after a guest has disconnected. True means that the link request
// was made, not that the user is signed in; the outcome arrives in AppLogicLinkEndPointResponse.
bool LogicReconnectSignedInUser(AppLogic* logic)
{
    const char* fn = "LogicReconnectSignedInUser";
    logic->portalReachable = false;
    // The inactive status is announced when the stop call reports success; without a client, or
    // when it returns false, the status is left as it was.
    if (logic->ravoClient && AppRavoClientStop(logic->ravoClient))
        SubscribeEvent(logic, 0);
    char portal[257], user[257], password[257];
    // These read the stored account once the guest flags are cleared; while Guest() still holds
    // they would return the guest's own values.
    AppLogicCurrentPortalAddress(logic, portal, sizeof(portal));
    AppLogicCurrentUser(logic, user, sizeof(user));
    AppLogicCurrentPassword(logic, password, sizeof(password));
    if (!portal[0] || !user[0] || !password[0])
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                      "No user signedin information after guest disconnected - will remain in "
                      "logedout state");
        return false;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                  "Initiating request for link end point after Guest user is disconnected");
    ZeltoClientSoapInterfaceLinkEndPoint(logic, portal, user, password,
                                         AppLogicLinkEndPointResponse);
    return true;
}
