// The logic's side of the portal: its answer functions, the user's and the
// guest login's feature lists with their lookup rules, the portal prefix,
// the current session's portal values, and the event thread's handling of
// the portal's internal events.
#include "AppConfiguration.h"
#include "AppConfigurationZone.h"
#include "AppLogicInternal.h"
#include "AppPortal.h"
#include "AppPortalCache.h"
#include "AppPortalClient.h"
#include "AppPortalInternal.h"
#include "AppPortalTesting.h"
#include "AppSignIn.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace
{

// The feature numbers this file looks up by name. Each value is also the feature's position in
// gszPortalFeatureText, so 6 is logged as TLS_TUNNELING and 12 as ENDPOINT_DETAILS; a number added
// here has to agree with that table.
enum FeatureName
{
    FEATURE_SCHEDULED_ROOM = 1,
    FEATURE_TLS_TUNNELING = 6,
    FEATURE_CDR_VERSION_2_1 = 11,
    FEATURE_ENDPOINT_DETAILS = 12,
};

// Indexed directly by feature number, so the order is fixed and a new name can go only at the end.
// AppLogicPortalFeatureName has the last index, 15, written into its range check, which must grow
// with the table.
const char* const gszPortalFeatureText[] = {"none",
                                            "SCHEDULED_ROOM",
                                            "GUEST",
                                            "IPC_OUTBOUND",
                                            "IPC_INBOUND",
                                            "MODERATOR_URL",
                                            "TLS_TUNNELING",
                                            "LOGIN_BANNER",
                                            "WELCOME_BANNER",
                                            "PRIVATE_CHAT",
                                            "GROUP_CHAT",
                                            "CDR_VERSION_2_1",
                                            "ENDPOINT_DETAILS",
                                            "16_TILES",
                                            "HTML_CHANGE_PASSWORD",
                                            "ROUTER_PARTICIPANT_INFORMATION"};

// The position of a code is what GetLanguageCode returns, so entries must not be reordered:
// "zh_cn" is 3 and "zh_tw" is 11. Entries have to be lower case because the input is lowered
// before the comparison. The count, 18, is repeated in the loop there and doubles as its "not
// found" answer.
const char* const languageCodeTable[] = {"en", "fr", "ja", "zh_cn", "es", "it",
                                         "de", "ko", "pt", "pl",    "fi", "zh_tw",
                                         "th", "ru", "tr", "no",    "sv", "nl"};

#define ANSWER_LOG(level, function, ...) APP_LOGIC_LOG(level, function, __VA_ARGS__)

// Copies into a fixed array whose size the compiler deduces, which is why it cannot be used on a
// plain pointer; CopyTo serves those. Longer text is cut to N - 1 characters, a null text gives an
// empty string, and the result is terminated in both cases.
template <size_t N> void Copy(char (&out)[N], const char* text)
{
    // The length search stops at N - 1 bytes, so a source field that fills its space without a
    // terminator is cut, not read on past that limit.
    const size_t n = text ? strnlen(text, N - 1) : 0;
    if (n)
        std::memcpy(out, text, n);
    out[n] = '\0';
}

// The same copy for a buffer whose size is known only at run time. The size counts the terminator:
// with size 17 at most 16 characters are kept.
void CopyTo(char* out, uint32_t size, const char* text)
{
    // The size is unsigned, so without this test a size of 0 would make size - 1 wrap to a huge
    // limit and the terminator would be written outside the buffer.
    if (out == nullptr || size == 0)
        return;
    const size_t n = text ? strnlen(text, size - 1) : 0;
    if (n)
        std::memcpy(out, text, n);
    out[n] = '\0';
}

// Reads the stored guest session bytes in place as a record, without a copy. It does not check
// that a guest is logged in; its callers test guestLogin first and otherwise use the
// configuration.
const AppLogicGuestSession_* Guest(AppLogic* logic)
{
    return reinterpret_cast<const AppLogicGuestSession_*>(logic->guestSessionData);
}

// A copy of one list and whether it is known, taken under the state lock.
struct ListCopy
{
    ZeltoClientPrivatePortalFeatures_ list;
    bool known;
};

// Takes the list and its known flag together under one lock, so they belong to the same update.
// Callers then search the copy with the lock already released, which lets them call other
// functions that take it.
ListCopy CopyList(AppLogic* logic, bool guest)
{
    ListCopy copy;
    std::lock_guard<std::mutex> lock(AppPortalStateLock());
    std::memcpy(&copy.list, guest ? logic->guestFeatureList : logic->userFeatureList,
                sizeof(copy.list));
    copy.known = guest ? logic->guestPortalFeaturesKnown : logic->portalFeaturesKnown;
    return copy;
}

// The entry of a listed feature, NULL when not listed.
const ZeltoClientPortalFeatureEntry_* Find(const ZeltoClientPrivatePortalFeatures_& list,
                                           int32_t name)
{
    // The count is part of the received record and is stored unchecked, so it is capped here at
    // the 16 slots that are searched.
    const uint32_t count = list.featureCount > 16 ? 16 : list.featureCount;
    for (uint32_t i = 0; i < count; ++i)
        if (list.features[i].featureName == name)
            return &list.features[i];
    return nullptr;
}

// Looks a feature up in the user's list when which is 1, in the guest's when it is 2, and for
// other values in the list of whoever is logged in now. A list not yet known, a missing entry and
// a disabled entry all give false; callers that must tell these apart use
// LogicIsScheduledRoomEnabled or LogicIsPortalFeaturesEnabled.
bool ListedAndEnabled(AppLogic* logic, int32_t which, int32_t name)
{
    const bool guest = which == 2 || (which != 1 && logic->guestLogin);
    const ListCopy copy = CopyList(logic, guest);
    if (!copy.known)
        return false;
    const ZeltoClientPortalFeatureEntry_* entry = Find(copy.list, name);
    return entry != nullptr && entry->isEnabled == 1;
}

// Takes the version from the session record for a guest and from the configuration for a user.
// Without a configuration the result is empty, which the version tests below treat as matching
// none of the old versions.
std::string CurrentPortalVersion(AppLogic* logic)
{
    if (logic->guestLogin)
        return std::string(Guest(logic)->portalVersion, strnlen(Guest(logic)->portalVersion, 256));
    return logic->configuration ? AppConfigurationGetPortalVersion(logic->configuration)
                                : std::string();
}

// Decides whether the status event tells the receiver to use a token. The listed version fragments
// mean no: "2.2.5" gives false, while "3.0.4" and an empty version give true.
bool TokenFlag(AppLogic* logic)
{
    const std::string version = CurrentPortalVersion(logic);
    for (const char* old : {"2.1.", "2.0.", "2.2.", "2.3"})
        if (version.find(old) != std::string::npos)
            return false;
    return true;
}

// Sends the portal status to the client's private event handler. The version is consulted only for
// a reachable portal, so an unreachable one is reported with useToken 0.
void SendCommunicationStatus(AppLogic* logic, bool reachable)
{
    ZeltoClientPrivateOutEventPortalCommStatus_ status{};
    status.status = reachable ? 1 : 0;
    status.useToken = reachable && TokenFlag(logic) ? 1 : 0;
    ANSWER_LOG(QEL_LOG_LEVEL_INFO, "LogicProcessPortalCommunicationStatus",
               "Sending portal communication status (%d) with token = %d", status.status,
               status.useToken);
    AppLogicSendPrivateEvent(logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_PORTAL_COMM_STATUS, &status,
                             sizeof(status));
}

// Fetches the three values that the portal requests take, for the guest or the user depending on
// guestLogin. The sizes are fixed here because the parameters are plain pointers: callers must
// pass 257, 128 and 257 bytes.
void PortalValues(AppLogic* logic, char* portal, char* user, char* pak)
{
    AppLogicGetPortalAddress(logic, portal, 257);
    AppLogicGetUserID(logic, user, 128);
    AppLogicGetPortalAccessKey(logic, pak, 257);
}

// Saves the account record and then sends the reachable status that
// LogicProcessPortalCommunicationStatus held back while the record was missing. The status is
// still withheld when the portal is not marked reachable, when login type 4 has no token yet, or
// when the endpoint is inactive.
void LogicProcessSelfAccountData(AppLogic* logic, const void* payload)
{
    const char* fn = "LogicProcessSelfAccountData";
    if (payload == nullptr)
        return;
    // Must be worked out before accountDataSaved is set below; afterwards it would be false even
    // for the first record, and the contact cache would not be started from here.
    const bool first = logic->portalSignInState == 1 && !logic->accountDataSaved;
    {
        // Requests copy the account record out under this lock.
        QelMutexLocker lock(&logic->requestLock);
        logic->accountDataSaved = true;
        std::memcpy(logic->accountData, payload, sizeof(logic->accountData));
    }
    if (first)
    {
        ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn, "Starting to cache my contacts");
        PortalDataCacheSendRequest(logic, 1, 3);
    }
    ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn, "Saved my account data");
    // When the record arrives before the portal is known to be reachable, nothing is sent now.
    // LogicProcessPortalCommunicationStatus will then find accountDataSaved set and send the
    // status itself.
    if (!logic->portalReachable)
        return;
    const bool token = TokenFlag(logic);
    const bool noToken = logic->configuration == nullptr ||
                         AppConfigurationGetAuthToken(logic->configuration)[0] == '\0';
    if (logic->loginType == 4 && noToken)
    {
        ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn,
                   "Delaying sending portal communication status as we are in Cac mode and have "
                   "not received token");
        return;
    }
    if (logic->managerSubscriptionStatus == 0)
    {
        ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn,
                   "No Sending portal communication status (%d) with token = %d as endpointStatus "
                   "= ZELTO_CLIENT_ENDPOINT_STATUS_INACTIVE",
                   1, token ? 1 : 0);
        return;
    }
    SendCommunicationStatus(logic, true);
}

// Reacts to a change of portal reachability, given as one byte where 1 means reachable. For a
// reachable portal it brings the feature list, endpoint details, prefix and account record up to
// date, requesting what is missing, and then sends the status or leaves that to
// LogicProcessSelfAccountData. Guests, and users without a server address, are ignored.
void LogicProcessPortalCommunicationStatus(AppLogic* logic, const void* payload)
{
    const char* fn = "LogicProcessPortalCommunicationStatus";
    if (payload == nullptr || logic->guestLogin || logic->configuration == nullptr ||
        AppConfigurationGetServerAddress(logic->configuration).empty())
        return;
    const bool reachable = *static_cast<const uint8_t*>(payload) == 1;
    // Loss of the portal is reported at once, with no requests and no wait for account data.
    if (!reachable)
    {
        logic->portalReachable = false;
        SendCommunicationStatus(logic, false);
        return;
    }
    // Set before the account request goes out, because LogicProcessSelfAccountData sends the
    // delayed status only if it finds this flag set.
    logic->portalReachable = true;
    char portal[257], user[128], pak[257];
    PortalValues(logic, portal, user, pak);
    bool known;
    {
        // The lock covers just this read. The feature and prefix functions called below lock the
        // same non-recursive mutex, so holding it any longer would deadlock.
        std::lock_guard<std::mutex> lock(AppPortalStateLock());
        known = logic->portalFeaturesKnown;
    }
    // With a known list the follow-up steps are taken now. Otherwise the list is requested first,
    // and AppLogicGetPortalFeaturesResponse takes the same steps when the answer arrives.
    if (known)
    {
        if (AppLogicGetEndpointDetailsSupportStatus(logic, 1))
        {
            ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn, "Initiating request to set endpoint details");
            ZeltoClientSoapInterfaceSetEndPointDetails(logic, portal, user, pak,
                                                       AppLogicSetEndPointFeaturesResponse);
        }
        // Only 1, listed but disabled, skips the prefix. Both 0 (enabled) and 2 (not listed) go on
        // to check it.
        if (LogicIsScheduledRoomEnabled(logic) != 1)
        {
            // Room for 16 characters and the terminator, the size AppLogicGetPortalPrefix writes
            // to. An empty string is how a prefix not yet fetched is recognised, so one already
            // stored is not requested again.
            char prefix[17];
            AppLogicGetPortalPrefix(logic, prefix);
            if (prefix[0] != '\0')
                ANSWER_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Portal Prefix %s is valid", prefix);
            else
            {
                ANSWER_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Portal Prefix is invalid - retrieve it");
                AppLogicInitiateGetPortalPrefix(logic);
            }
        }
        else
            ANSWER_LOG(QEL_LOG_LEVEL_DEBUG, fn,
                       "Scheduled room is disabled - so not retrieving portal prefix");
    }
    else
    {
        ANSWER_LOG(QEL_LOG_LEVEL_DEBUG, fn, "Retrieving portal features");
        ZeltoClientSoapInterfaceGePortalFeatures(logic, portal, user, pak,
                                                 AppLogicGetPortalFeaturesResponse);
    }
    // Without the account record the reachable status is not sent here. The answer goes through
    // AppLogicSetMyAccountData, and LogicProcessSelfAccountData sends the status once the record
    // is saved.
    if (!logic->accountDataSaved)
    {
        ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn, "Initiating request for my account");
        ZeltoClientSoapInterfaceGetMyAccountData(logic, portal, user, pak,
                                                 AppLogicSetMyAccountData);
        ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn,
                   "Sending portal communication status (%d) with token = %d is delayed until "
                   "enity id is retrieved",
                   1, TokenFlag(logic) ? 1 : 0);
        return;
    }
    ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn, "Starting cache for my contacts");
    PortalDataCacheSendRequest(logic, 1, 3);
    SendCommunicationStatus(logic, true);
}

// Puts a portal and user pair at the front of the stored history, which holds up to five entries,
// newest first. The payload is two fixed fields back to back: 257 bytes of portal address, then
// 128 bytes of user name.
void LogicProcessUpdatePortalHistory(AppLogic* logic, const void* payload)
{
    const char* fn = "LogicProcessUpdatePortalHistory";
    if (payload == nullptr || logic->configuration == nullptr)
    {
        ANSWER_LOG(QEL_LOG_LEVEL_WARNING, fn,
                   "LogicProcessUpdatePortalHistory: Invalid paramaters");
        return;
    }
    const char* bytes = static_cast<const char*>(payload);
    const std::string portal(bytes, strnlen(bytes, 257));
    const std::string user(bytes + 257, strnlen(bytes + 257, 128));
    const size_t services = portal.find("/services");
    // Keeps only the part in front of "/services", so "abc/services/x" becomes "abc". Without that
    // marker the base is empty and the entry starts with "portal=&un=".
    const std::string base = services == std::string::npos ? "" : portal.substr(0, services);
    std::string entry = "portal=" + base + "&un=" + user;
    // Cut before the comparisons below, so that a long entry is compared in the same shortened
    // form in which it was stored earlier.
    if (entry.size() > 391)
        entry.resize(391);
    AppConfiguration* config = logic->configuration;
    std::vector<std::string> stored;
    const uint32_t count = AppConfigurationGetNumOfPortalHistory(config);
    for (uint32_t i = 0; i < count && i < 5; ++i)
        stored.push_back(AppConfigurationGetPortalHistoryAt(config, i));
    // The pair is already the newest entry, so the rewrite of the stored history is skipped.
    if (!stored.empty() && stored[0] == entry)
        return;
    // The new entry goes first and the old ones follow in their order, without a second copy of
    // it. With A, B, C, D, E stored, adding C gives C, A, B, D, E, and adding F gives F, A, B, C,
    // D.
    std::vector<std::string> history{entry};
    for (const std::string& old : stored)
        if (old != entry && history.size() < 5)
            history.push_back(old);
    // The entries were read into stored beforehand, because clearing removes them from the
    // configuration. In the loop the call stands before "&& ok", so the remaining entries are
    // still added after one has failed.
    bool ok = AppConfigurationClearPortalHistory(config);
    for (const std::string& item : history)
        ok = AppConfigurationAddPortalHistory(config, item.c_str()) && ok;
    if (!ok)
        ANSWER_LOG(QEL_LOG_LEVEL_WARNING, fn, "Failed to update PortalHistory");
}

// Restarts the connection after the endpoint has been linked. If the restart fails, a cleanup
// event is sent in its place, so the receiver is not left waiting for a connection.
void LogicProcessLinkEndPointStatus(AppLogic* logic)
{
    const char* fn = "LogicProcessLinkEndPointStatus";
    // The link is answered asynchronously, so a guest login may have begun in the meantime;
    // restarting then would disturb the guest's session.
    if (logic->guestLogin)
    {
        ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn,
                   "End point is linked after returning from guest - but state changed to guest "
                   "login again!");
        return;
    }
    if (LogicRestartRavo(logic))
        ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn, "Restarted VM connection after End point is linked");
    else
    {
        AppLogicSendPrivateEvent(logic, ZELTO_CLIENT_PRIVATE_OUT_EVENT_CLEANUP_2, nullptr, 0);
        ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn,
                   "Restart VM connection after End point linked is failed");
    }
}

// Reads a 32-bit member at a byte offset of an answer. It copies the bytes because the data need
// not be aligned for a direct read. There is no bounds check: the caller must know that offset + 4
// bytes are present.
int32_t ResultOf(const void* data, size_t offset)
{
    int32_t value = 0;
    std::memcpy(&value, static_cast<const uint8_t*>(data) + offset, sizeof(value));
    return value;
}

} // namespace

// One mutex for the process, created on first use, which the language makes thread-safe. It guards
// both feature lists, their known flags and the portal prefix. It is not recursive, so code that
// holds it must not call the list or prefix functions here, which lock it themselves.
std::mutex& AppPortalStateLock()
{
    static std::mutex lock;
    return lock;
}

// ------------------------------------------------------------ session values

void AppLogicCopyBindResponse(AppLogic* logic, char* out, uint32_t size)
{
    CopyTo(out, size, logic->bindResponse);
}

// Returns 0 when no guest is logged in, since the session bytes are meaningful only during a guest
// login.
uint32_t AppLogicGetGuestId(AppLogic* logic)
{
    return logic->guestLogin ? Guest(logic)->guestId : 0;
}

void AppLogicGetGuestUserName(AppLogic* logic, char* out, uint32_t size)
{
    CopyTo(out, size, logic->guestLogin ? Guest(logic)->guestName : "");
}

// Returns the logic's own string and not a copy, so the caller must neither free it nor use it
// after the logic is gone.
const char* AppPortalServiceKey(AppLogic* logic)
{
    return logic->endpointId;
}

// Like the two getters after it, this reads the guest's session during a guest login and the
// configuration otherwise, and gives an empty string without a configuration. The temporary string
// behind c_str() lives until the CopyTo call has finished.
void AppLogicGetPortalAddress(AppLogic* logic, char* out, uint32_t size)
{
    if (logic->guestLogin)
        CopyTo(out, size, Guest(logic)->portal);
    else
        CopyTo(out, size,
               logic->configuration ? AppConfigurationGetPortalAddress(logic->configuration).c_str()
                                    : "");
}

void AppLogicGetUserID(AppLogic* logic, char* out, uint32_t size)
{
    if (logic->guestLogin)
        CopyTo(out, size, Guest(logic)->user);
    else
        CopyTo(out, size,
               logic->configuration ? AppConfigurationGetUserID(logic->configuration).c_str() : "");
}

// For a signed-in user the portal access key is the password held in the configuration; a guest
// has a separate key in the session record.
void AppLogicGetPortalAccessKey(AppLogic* logic, char* out, uint32_t size)
{
    if (logic->guestLogin)
        CopyTo(out, size, Guest(logic)->pak);
    else
    {
        const std::string key =
            logic->configuration ? AppConfigurationGetPassword(logic->configuration) : "";
        CopyTo(out, size, key.c_str());
    }
}

// The entity id is the first field of the saved account record, so the record is read from its
// start. Before a record has been saved the result is empty.
void AppLogicGetUserEntityId(AppLogic* logic, char* out, uint32_t size)
{
    CopyTo(out, size,
           logic->accountDataSaved ? reinterpret_cast<const char*>(logic->accountData) : "");
    // The account record's entity id field is 129 bytes.
    if (size > 129)
        out[128] = '\0';
}

// Gives a name only while the subscription status is 2, and an empty string otherwise. If no
// display name is set, the user id stands in for it.
void AppLogicGetCurrentDisplayName(AppLogic* logic, char* out, uint32_t size)
{
    if (logic->managerSubscriptionStatus != 2)
    {
        CopyTo(out, size, "");
        return;
    }
    if (logic->displayName[0] != '\0')
        CopyTo(out, size, logic->displayName);
    else
        AppLogicGetUserID(logic, out, size);
}

// ------------------------------------------------------------ feature lists

const char* AppLogicPortalFeatureName(int32_t feature)
{
    // Feature numbers come from the portal and may be newer than the table, so numbers outside 0
    // to 15 are named "Unknown" and do not index past its end.
    if (feature >= 0 && feature <= 15)
        return gszPortalFeatureText[feature];
    return "Unknown";
}

// Writes the list to the log. It reads the caller's record and not the stored copy, so it needs no
// lock.
void LogPortalFeatures(const ZeltoClientPrivatePortalFeatures_* list, bool guest)
{
    const char* fn = "LogPortalFeatures";
    ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn, "ListPortalFeature for guest=%d", guest ? 1 : 0);
    const uint32_t count = list->featureCount > 16 ? 16 : list->featureCount;
    for (uint32_t i = 0; i < count; ++i)
        ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn, "...PortalFeature: (%d,  %s) = %d",
                   list->features[i].featureName,
                   AppLogicPortalFeatureName(list->features[i].featureName),
                   list->features[i].isEnabled == 1 ? 1 : 0);
    ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn, "..........");
}

// Stores the signed-in user's list, carries the TLS tunnelling feature over into the
// configuration, and tells the client about the new features. The list must be stored first,
// because the later steps read it back through the lookup functions.
void AppLogicSetPortalFeatures(AppLogic* logic, const ZeltoClientPrivatePortalFeatures_* list)
{
    if (logic == nullptr || list == nullptr)
        return;
    {
        // The inner block releases the lock before ListedAndEnabled and LogicGetUserPortalfeatures
        // run. Both take it again in CopyList and would deadlock otherwise.
        std::lock_guard<std::mutex> lock(AppPortalStateLock());
        std::memcpy(logic->userFeatureList, list, sizeof(logic->userFeatureList));
        logic->portalFeaturesKnown = true;
    }
    // Keeps the last known TLS setting in the configuration, where LogicIsPortalFeaturesEnabled
    // finds it while no list is known. A list without the feature turns the setting off, just as a
    // disabled entry does.
    if (logic->configuration)
    {
        if (ListedAndEnabled(logic, 1, FEATURE_TLS_TUNNELING))
            AppConfigurationEnableZeltoProxyTls(logic->configuration);
        else
            AppConfigurationDisableZeltoProxyTls(logic->configuration);
    }
    LogPortalFeatures(list, false);
    ZeltoClientEventPortalFeatures_ event;
    // The event is built from the stored list and not from the argument, so it goes through the
    // same count cap and name mapping as other requests for the list.
    LogicGetUserPortalfeatures(logic, &event);
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_PORTAL_FEATURES, &event, sizeof(event));
}

// Stores the guest's list. Unlike the user's version it leaves the configuration alone and sends
// no event, so a guest session does not change the user's saved TLS setting.
void AppLogicSetPortalFeaturesGuest(AppLogic* logic, const ZeltoClientPrivatePortalFeatures_* list)
{
    if (logic == nullptr || list == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(AppPortalStateLock());
        std::memcpy(logic->guestFeatureList, list, sizeof(logic->guestFeatureList));
        logic->guestPortalFeaturesKnown = true;
    }
    LogPortalFeatures(list, true);
}

// Forgets both lists in one locked step. With the known flags down, lookups return to their
// defaults: LogicIsScheduledRoomEnabled gives 2 and ListedAndEnabled gives false. The portal
// prefix is kept.
void AppLogicClearPortalFeatures(AppLogic* logic)
{
    std::lock_guard<std::mutex> lock(AppPortalStateLock());
    logic->portalFeaturesKnown = false;
    logic->guestPortalFeaturesKnown = false;
    std::memset(logic->userFeatureList, 0, sizeof(logic->userFeatureList));
    std::memset(logic->guestFeatureList, 0, sizeof(logic->guestFeatureList));
}

// Turns the stored user list into the event record. It reads the user's list even during a guest
// login, and an unknown list that has been zeroed gives a count of 0.
void LogicGetUserPortalfeatures(AppLogic* logic, ZeltoClientEventPortalFeatures_* out)
{
    std::memset(out, 0, sizeof(*out));
    const ListCopy copy = CopyList(logic, false);
    const uint32_t count = copy.list.featureCount > 16 ? 16 : copy.list.featureCount;
    out->featureCount = count;
    for (uint32_t i = 0; i < count; ++i)
    {
        const int32_t name = copy.list.features[i].featureName;
        // Numbers outside 1 to 16 are reported as 16, so the receiver gets no value beyond that
        // range: 12 stays 12, while 0 and 20 both become 16.
        out->features[i].featureName = name >= 1 && name <= 16 ? name : 16;
        out->features[i].isEnabled = copy.list.features[i].isEnabled;
    }
}

// Answers whether a feature is on for whoever is logged in. A listed entry decides; if there is
// none, the answer depends on the feature and on whether a list is known, with defaultValue as the
// last resort.
bool LogicIsPortalFeaturesEnabled(AppLogic* logic, int32_t feature, bool defaultValue)
{
    // These two features count as off when a known list leaves them out, whatever the default.
    // With defaultValue true and neither 9 nor 11 in a known list, 9 gives true and 11 gives
    // false.
    const bool special = feature == FEATURE_TLS_TUNNELING || feature == FEATURE_CDR_VERSION_2_1;
    const ListCopy copy = CopyList(logic, logic->guestLogin);
    // A guest takes this branch even before the guest list is known, so the user's saved TLS
    // setting below is not applied to a guest.
    if (logic->guestLogin || copy.known)
    {
        if (copy.known)
            if (const ZeltoClientPortalFeatureEntry_* entry = Find(copy.list, feature))
                return entry->isEnabled == 1;
        return special ? false : defaultValue;
    }
    // Reached only for a user whose list is not known yet. The TLS setting saved from the last
    // list is used until a new one arrives.
    if (feature == FEATURE_TLS_TUNNELING)
        return logic->configuration && AppConfigurationZeltoProxyTlsEnabled(logic->configuration);
    return defaultValue;
}

// Three answers, not a truth value: 0 means enabled, 1 means listed but disabled, and 2 means that
// the list is unknown or lacks the feature. Callers compare with 1 so that an unknown state does
// not stop the prefix request. The user's list is used, even during a guest login.
int32_t LogicIsScheduledRoomEnabled(AppLogic* logic)
{
    const ListCopy copy = CopyList(logic, false);
    if (!copy.known)
        return 2;
    const ZeltoClientPortalFeatureEntry_* entry = Find(copy.list, FEATURE_SCHEDULED_ROOM);
    if (entry == nullptr)
        return 2;
    return entry->isEnabled == 1 ? 0 : 1;
}

// Gives 2 only if the chosen list has feature 11 enabled. An unknown list gives 1, so the older
// version is assumed until the portal says otherwise.
int32_t AppLogicGetPortalCdrVersion(AppLogic* logic, int32_t which)
{
    return ListedAndEnabled(logic, which, FEATURE_CDR_VERSION_2_1) ? 2 : 1;
}

bool AppLogicGetEndpointDetailsSupportStatus(AppLogic* logic, int32_t which)
{
    return ListedAndEnabled(logic, which, FEATURE_ENDPOINT_DETAILS);
}

// The caller's buffer must hold 17 bytes. Copying under the lock keeps a reader from seeing half
// of a prefix that is being replaced.
void AppLogicGetPortalPrefix(AppLogic* logic, char* out)
{
    std::lock_guard<std::mutex> lock(AppPortalStateLock());
    CopyTo(out, 17, logic->portalPrefix);
}

// Stores at most 16 characters. A null or empty prefix clears the stored one, and the next check
// will then treat it as not yet fetched.
void AppLogicSetPortalPrefix(AppLogic* logic, const char* prefix)
{
    std::lock_guard<std::mutex> lock(AppPortalStateLock());
    CopyTo(logic->portalPrefix, 17, prefix);
}

// ------------------------------------------------------------ answer functions

void AppLogicSetMyAccountData(AppLogic* logic, int32_t, const void* data, uint32_t size)
{
    const char* fn = "AppLogicSetMyAccountData";
    // The exact size test is what makes the fixed offsets below valid: the result at byte 16 and
    // the account record from byte 20.
    if (logic == nullptr || data == nullptr || size != sizeof(ZeltoClientSoapAccount_))
        return;
    if (ResultOf(data, 16) != 1000)
    {
        ANSWER_LOG(QEL_LOG_LEVEL_WARNING, fn, "SOAP request to self account data is failed");
        return;
    }
    // The record is passed on as an event and not stored here, so that accountData is written in
    // one place, LogicProcessSelfAccountData, under the request lock.
    if (!AppLogicSendEventSelfAccountDataZeltoClientThread(logic,
                                                           static_cast<const uint8_t*>(data) + 20))
        ANSWER_LOG(QEL_LOG_LEVEL_WARNING, fn, "Failed to send self account data!");
}

void AppLogicGenerateAuthenticationTokenResponse(AppLogic* logic, int32_t, const void* data,
                                                 uint32_t size)
{
    const char* fn = "AppLogicGenerateAuthenticationTokenResponse";
    if (logic == nullptr || data == nullptr || size != sizeof(ZeltoClientSoapText257_))
        return;
    // The outcome of the token request is taken as the portal's reachability: 1000 reports it
    // reachable, any other result unreachable. This comes before the version check, so older
    // portals are reported as well.
    if (!AppLogicSendEventPortalCommunicationStatus(logic, ResultOf(data, 16) == 1000))
        ANSWER_LOG(QEL_LOG_LEVEL_WARNING, fn, "Failed to send generate auth token response!");
    const std::string version = CurrentPortalVersion(logic);
    // This is TokenFlag's list with "3.0." added. A portal of version "3.0.4" therefore works with
    // tokens but does not get the request to invalidate the others.
    for (const char* old : {"3.0.", "2.1.", "2.0.", "2.2.", "2.3"})
    {
        if (version.find(old) != std::string::npos)
        {
            ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn,
                       "Older portal version and therefore not attempting to invalidate other "
                       "tokens");
            return;
        }
    }
    char portal[257], user[128], pak[257];
    PortalValues(logic, portal, user, pak);
    // The non-throwing form returns null when memory runs out, and the request is then dropped.
    // The input belongs to this function, which deletes it as soon as the call returns; no answer
    // function is passed.
    ZeltoClientSoapRequestInput_* in = new (std::nothrow) ZeltoClientSoapRequestInput_();
    if (in == nullptr)
        return;
    in->typeRequest = 73;
    ZeltoClientSoapInterfaceMakeSoapRequest(logic, in, portal, user, pak, nullptr);
    delete in;
}

// Stores a fetched prefix and reports the outcome to the client. The event is sent on failure too,
// with the portal's result code and an empty prefix, so whoever is waiting for it gets an answer.
void AppLogicGetPortalPrefixResponse(AppLogic* logic, int32_t, const void* data, uint32_t size)
{
    const char* fn = "AppLogicGetPortalPrefixResponse";
    if (logic == nullptr || data == nullptr || size != sizeof(ZeltoClientSoapPortalPrefix_))
        return;
    const auto* answer = static_cast<const ZeltoClientSoapPortalPrefix_*>(data);
    ZeltoClientOutEventPortalPrefix_ event;
    // Clears the whole record, padding included, since all of its bytes are handed on as event
    // data.
    std::memset(&event, 0, sizeof(event));
    event.result = answer->result;
    if (answer->result == 1000)
    {
        char prefix[17];
        Copy(prefix, answer->portalPrefix);
        AppLogicSetPortalPrefix(logic, prefix);
        ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn, "Portal Prefix %s is updated", prefix);
        Copy(event.portalPrefix, prefix);
    }
    else
        ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn, "Failed to retrieve Portal Prefix. Reason = %d",
                   answer->result);
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_PORTAL_PREFIX, &event, sizeof(event));
}

// Nothing depends on the outcome of setting the endpoint details, so this only gives those
// requests an answer function to name.
void AppLogicSetEndPointFeaturesResponse(AppLogic*, int32_t, const void*, uint32_t) {}

// Takes the steps that had to wait for the feature list: fetching the prefix and setting the
// endpoint details. It decides from the stored lists and not from data, so the new list must
// already be stored when this runs.
void AppLogicGetPortalFeaturesResponse(AppLogic* logic, int32_t, const void* data, uint32_t size)
{
    const char* fn = "AppLogicGetPortalFeaturesResponse";
    if (logic == nullptr || data == nullptr || size != sizeof(ZeltoClientSoapPortalFeatures_) ||
        ResultOf(data, 16) != 1000)
        return;
    // The prefix belongs to the signed-in user, so a guest login does not request it.
    if (!logic->guestLogin)
    {
        if (LogicIsScheduledRoomEnabled(logic) == 1)
            ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn,
                       "Scheduled room is disabled - so not retrieving portal prefix");
        else
        {
            char prefix[17];
            AppLogicGetPortalPrefix(logic, prefix);
            if (prefix[0] != '\0')
                ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn, "Portal Prefix %s is valid", prefix);
            else
            {
                ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn, "Portal Prefix is invalid - retrieve it");
                AppLogicInitiateGetPortalPrefix(logic);
            }
        }
    }
    // With 0 the list of the current login is consulted, because this answer may belong to a
    // guest. LogicProcessPortalCommunicationStatus can pass 1, having turned guests away earlier.
    if (AppLogicGetEndpointDetailsSupportStatus(logic, 0))
    {
        ANSWER_LOG(QEL_LOG_LEVEL_INFO, fn, "Initiating request to set endpoint details");
        char portal[257], user[128], pak[257];
        PortalValues(logic, portal, user, pak);
        ZeltoClientSoapInterfaceSetEndPointDetails(logic, portal, user, pak,
                                                   AppLogicSetEndPointFeaturesResponse);
    }
}

void AppLogicLinkEndPointResponse(AppLogic* logic, int32_t, const void* data, uint32_t size)
{
    if (logic == nullptr || data == nullptr || size != sizeof(ZeltoClientSoapAccount_))
        return;
    // The result is reduced to one byte, 1 for success and 0 for any other result, and sent on in
    // both cases.
    const uint8_t linked = ResultOf(data, 16) == 1000 ? 1 : 0;
    if (!AppLogicSendEventLinkEndPointStatus(logic, &linked, sizeof(linked)))
        ANSWER_LOG(QEL_LOG_LEVEL_WARNING, "AppLogicLinkEndPointResponse",
                   "Failed to send link end point response!");
}

// Keeps a private copy of the sign-in record until the browser link is answered. Only one is held:
// a new record replaces the old one, and a null record or a failed allocation leaves none.
void AppLogicKeepBrowserSignIn(AppLogic* logic, const ZeltoClientInEventSignIn_* record)
{
    if (logic == nullptr)
        return;
    ZeltoClientInEventSignIn_* copy = nullptr;
    if (record != nullptr)
    {
        copy = new (std::nothrow) ZeltoClientInEventSignIn_;
        if (copy != nullptr)
            std::memcpy(copy, record, sizeof(*copy));
    }
    // The atomic exchange gives the old pointer to exactly one caller, so this function and the
    // link response cannot both delete the same record. The cast back is needed because delete
    // must know the real type.
    delete static_cast<ZeltoClientInEventSignIn_*>(logic->browserSignIn.exchange(copy));
}

// Resumes the browser sign-in after the link request, using the record kept by
// AppLogicKeepBrowserSignIn. The link's result is only logged.
void AppLogicBrowserBasedLinkEndpointResponse(AppLogic* logic, int32_t code, const void* data,
                                              uint32_t size)
{
    const char* fn = "AppLogicBrowserBasedLinkEndpointResponse";
    if (logic == nullptr)
        return;
    ZeltoClientPrivateSoapOutEventMandatoryPart_ head;
    if (code != ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP || data == nullptr || size < sizeof(head))
    {
        ANSWER_LOG(QEL_LOG_LEVEL_ERROR, fn, "Invalid state to handle");
        return;
    }
    std::memcpy(&head, data, sizeof(head));
    // Takes the record out and owns it from here on, so it is freed on every return. A second
    // answer finds null and stops at the test below, which keeps one sign-in from being sent
    // twice.
    std::unique_ptr<ZeltoClientInEventSignIn_> record(
        static_cast<ZeltoClientInEventSignIn_*>(logic->browserSignIn.exchange(nullptr)));
    if (!record)
    {
        ANSWER_LOG(QEL_LOG_LEVEL_ERROR, fn, "No saved state for BrowserBasedLinkEndpointResponse");
        return;
    }
    // The sign-in goes on whatever the link's result.
    std::memset(record->cookie, 0, sizeof(record->cookie));
    if (!AppLogicSendEventSignedInZeltoClientThread(logic, record.get(), sizeof(*record)))
        ANSWER_LOG(QEL_LOG_LEVEL_WARNING, fn, "Failed to send the browser sign-in (link result %u)",
                   head.error);
}

// Rewrites a portal answer into the fixed-size client event 3000, treating both as arrays of
// 32-bit members. Member 0 is mapped back to the client's service number, the reverse of
// GetPrivateFuncForPortalService: 18 becomes 0, 12 becomes 1, 23 becomes 2, 33 becomes 3 and 5
// becomes 4.
void AppLogicPortalServiceResponse(AppLogic* logic, int32_t code, const void* data, uint32_t size)
{
    constexpr uint32_t kSize = 37280;
    if (logic == nullptr || data == nullptr || code != ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP ||
        size < 24)
        return;
    // Starts out zeroed, so members that a case does not fill reach the client as 0 and not as
    // leftover memory.
    std::vector<uint8_t> out(kSize, 0);
    auto member = [&](int index) { return ResultOf(data, static_cast<size_t>(index) * 4); };
    auto put = [&](int index, int32_t value)
    { std::memcpy(out.data() + static_cast<size_t>(index) * 4, &value, sizeof(value)); };
    const int32_t type = member(0);
    switch (type)
    {
    case 5:
        put(0, 4);
        put(1, member(1));
        put(4, member(4));
        put(5, member(5));
        break;
    case 12:
        // A search answer is passed on whole, cut to the event's size. Members 0 and 1 are set
        // after the copy because it would overwrite them.
        std::memcpy(out.data(), data, size < kSize ? size : kSize);
        put(0, 1);
        put(1, member(7));
        break;
    case 18:
        put(0, 0);
        put(1, member(4));
        break;
    case 23:
    case 33:
        put(0, type == 23 ? 2 : 3);
        put(1, member(1));
        put(4, member(4));
        break;
    default:
        ANSWER_LOG(QEL_LOG_LEVEL_ERROR, "AppLogicPortalServiceResponse",
                   "Unknown Portal service response of type :  (%d)", type);
        break;
    }
    put(2, member(2));
    put(3, member(3));
    AppLogicSendEvent(logic, 3000, out.data(), kSize);
}

// Turns the answers to the conference-wide requests into one event of three numbers: the value at
// byte 12 of the answer, an action code from 1 to 7, and the result.
void AppLogicConferenceControlAllParticipantsResponse(AppLogic* logic, int32_t code,
                                                      const void* data, uint32_t size)
{
    if (logic == nullptr || data == nullptr || code != ZELTO_CLIENT_PRIVATE_OUT_EVENT_ZCSOAP ||
        size < 20)
        return;
    // The action 0 and the result 1001 are what goes out if the type is unknown or the answer too
    // short, so the client still gets an event.
    int32_t event[3] = {ResultOf(data, 12), 0, 1001};
    const int32_t type = ResultOf(data, 0);
    const bool flag = size >= 24 && static_cast<const uint8_t*>(data)[16] != 0;
    switch (type)
    {
    case 76:
    case 78:
    case 80:
        // These three types have a single meaning each, and their result is at byte 16.
        event[1] = type == 76 ? 1 : type == 78 ? 4 : 7;
        event[2] = ResultOf(data, 16);
        break;
    case 77:
    case 79:
        // Types 77 and 79 carry a flag at byte 16, which moves the result to byte 20. A shorter
        // answer does not hold that result, so the defaults are kept.
        if (size < 24)
            break;
        // The flag separates the two directions of one request: type 79 gives 5 when the byte at
        // 16 is set and 6 when it is 0.
        event[1] = type == 77 ? (flag ? 2 : 3) : (flag ? 5 : 6);
        event[2] = ResultOf(data, 20);
        break;
    default:
        break;
    }
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_CONTROL_ALL_RESULT, event, sizeof(event));
}

namespace
{

// Shared by the lock and unlock answers, which differ only in the action number, 1 or 2. The
// result is passed on unchanged, so failures reach the client as well.
void RoomResponse(AppLogic* logic, const void* data, uint32_t size, int32_t action)
{
    if (logic == nullptr || data == nullptr || size != sizeof(ZeltoClientSoapResult_))
        return;
    const int32_t event[3] = {ResultOf(data, 12), action, ResultOf(data, 16)};
    AppLogicSendEvent(logic, ZELTO_CLIENT_OUT_EVENT_ROOM_SETTING_RESULT, event, sizeof(event));
}

} // namespace

void AppLogicLockRoomResponse(AppLogic* logic, int32_t, const void* data, uint32_t size)
{
    RoomResponse(logic, data, size, 1);
}

void AppLogicUnlockRoomResponse(AppLogic* logic, int32_t, const void* data, uint32_t size)
{
    RoomResponse(logic, data, size, 2);
}

// Asks the portal for a new token. Its answer function also reports the portal's reachability, so
// this request can set off the whole chain in LogicProcessPortalCommunicationStatus.
void AppLogicInitiateGenerateAuthenticationTokenRequest(AppLogic* logic)
{
    char portal[257], user[128], pak[257];
    PortalValues(logic, portal, user, pak);
    ZeltoClientSoapInterfaceGenerateAuthenticationTokenRequest(
        logic, portal, user, pak, AppLogicGenerateAuthenticationTokenResponse);
}

// Sends the request only for login type 4. For other types it returns silently, so a caller must
// not count on a prefix event following.
void AppLogicInitiateGetPortalPrefix(AppLogic* logic)
{
    if (logic->loginType != 4)
        return;
    char portal[257], user[128], pak[257];
    PortalValues(logic, portal, user, pak);
    ZeltoClientSoapInterfaceGePortalPrefix(logic, portal, user, pak,
                                           AppLogicGetPortalPrefixResponse);
}

// Maps the client's service number, 0 to 4, to the private request type; 1 gives 12, for example.
// AppLogicPortalServiceResponse maps the types back, so a new service has to be added in both.
// Other numbers are logged and give 84.
int32_t GetPrivateFuncForPortalService(int32_t type)
{
    static const char* const kNames[] = {
        "ZELTO_CLIENT_SERVICE_TYPE_DIRECT_CALL", "ZELTO_CLIENT_SERVICE_SEARCH",
        "ZELTO_CLIENT_SERVICE_INVITE_TO_CONFERENCE", "ZELTO_CLIENT_SERVICE_DROP_PARTICIPANT",
        "ZELTO_CLIENT_SERVICE_JOIN_CONFERENCE"};
    // Runs parallel to kNames and is indexed by the same number, so both arrays and the range
    // check below must change together.
    static const int32_t kTypes[] = {18, 12, 23, 33, 5};
    if (type < 0 || type > 4)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "GetPrivateFuncForPortalService",
                      "Unknown Portal service request of type :  (%d)", type);
        return 84;
    }
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, "GetPrivateFuncForPortalService",
                  "Received ZELTO_CLIENT_IN_EVENT_PORTAL_SERVICE  / %s", kNames[type]);
    return kTypes[type];
}

// Finds a language code regardless of letter case. The whole text must match: "ZH_CN" gives 3,
// while "zh-cn" and "en_us" give 18, the same answer as a null code.
int32_t GetLanguageCode(AppLogic*, const char* code)
{
    if (code == nullptr)
        return 18;
    std::string lower(code);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // non-ASCII characters have where char is signed.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int32_t i = 0; i < 18; ++i)
        if (lower == languageCodeTable[i])
            return i;
    return 18;
}

// ------------------------------------------------------------ internal events

void OnPortalInternalEvent(AppLogic* logic, uint32_t code, const void* payload)
{
    // Hands an internal event to its handler; other codes are ignored. No payload size is passed
    // along, so the handlers rely on the sender's layout: a whole account record, 257 + 128 bytes
    // for the history, one byte for the communication status.
    switch (code)
    {
    case APP_INTERNALEVENT_SELF_ACCOUNT_DATA:
        LogicProcessSelfAccountData(logic, payload);
        break;
    case APP_UPDATE_PORTAL_HISTORY:
        LogicProcessUpdatePortalHistory(logic, payload);
        break;
    case APP_INTERNALEVENT_PORTAL_COMMUNICATION_STATUS:
        LogicProcessPortalCommunicationStatus(logic, payload);
        break;
    case APP_INTERNALEVENT_LINK_END_POINT_STATUS:
        LogicProcessLinkEndPointStatus(logic);
        break;
    default:
        break;
    }
}

// ------------------------------------------------------------ test hooks

void AppLogicSetPortalFeatureForTesting(AppLogic* logic, int32_t feature, bool enabled)
{
    // Held for the whole read, change and write back, so that a list arriving in between is not
    // lost. The list is therefore copied here directly, as CopyList would lock again. Unlike
    // AppLogicSetPortalFeatures, no event is sent and the configuration stays as it is.
    std::lock_guard<std::mutex> lock(AppPortalStateLock());
    ZeltoClientPrivatePortalFeatures_ list;
    std::memcpy(&list, logic->userFeatureList, sizeof(list));
    // An unknown list may still hold old bytes, so the edit starts from an empty one.
    if (!logic->portalFeaturesKnown)
        std::memset(&list, 0, sizeof(list));
    uint32_t at = 0;
    // Stops at the feature's own entry, at the first unused slot, or at 16 when the list is full.
    // With three other features listed it stops at 3, and the count then becomes 4.
    while (at < list.featureCount && at < 16 && list.features[at].featureName != feature)
        ++at;
    // A full list without the feature is left unchanged, since there is no slot to add it to.
    if (at == 16)
        return;
    if (at == list.featureCount)
        ++list.featureCount;
    list.features[at].featureName = feature;
    list.features[at].isEnabled = enabled ? 1 : 0;
    std::memcpy(logic->userFeatureList, &list, sizeof(list));
    logic->portalFeaturesKnown = true;
}
