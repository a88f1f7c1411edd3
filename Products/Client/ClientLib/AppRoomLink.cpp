// Joining through a room link: as the signed-in user when the link points at
// the user's own portal, else as a guest with the link's display name.
#include "AppCalls.h"
#include "AppConfiguration.h"
#include "AppLogicInternal.h"
#include "AppPortal.h"
#include "AppPortalClient.h"
#include "SDK/Qel/Utils/QelStdLib.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace
{

// The host of a web address: after "//" when present, up to the path, query
// or fragment; without user information and port; lower-cased. An IPv6
// literal keeps its brackets.
std::string HostOf(const char* address)
{
    std::string text = address ? address : "";
    const size_t scheme = text.find("//");
    if (scheme != std::string::npos)
        text.erase(0, scheme + 2);
    // The path is cut off before the search for '@', so an '@' in a path or query is not taken for
    // the end of user information.
    text = text.substr(0, text.find_first_of("/?#"));
    // Uses the last '@', so user information that contains one itself is removed completely.
    const size_t at = text.rfind('@');
    if (at != std::string::npos)
        text.erase(0, at + 1);
    // An IPv6 literal contains colons, so cutting at the first colon would destroy it; the closing
    // bracket marks its end. If that bracket is missing, the text is kept whole.
    if (!text.empty() && text[0] == '[')
        text =
            text.substr(0, text.find(']') == std::string::npos ? text.size() : text.find(']') + 1);
    else
        text = text.substr(0, text.find(':'));
    // The cast to unsigned char is required: std::tolower is undefined for negative values other
    // than EOF.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Copies at most capacity - 1 characters and always terminates, so capacity must be at least 1.
// Longer text is cut without notice: "abcd" into 4 bytes becomes "abc".
void CopyText(char* to, size_t capacity, const char* from, size_t fromCapacity)
{
    // The page's texts may lack their NUL.
    const size_t length = strnlen(from, fromCapacity);
    const size_t n = length < capacity ? length : capacity - 1;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

} // namespace

// Compares hosts only, so scheme, port and path may differ. An empty own host never matches, which
// keeps a missing configuration from equalling a link without a host.
bool AppRoomLinkIsOwnPortal(const char* portalAddress, const char* linkUri)
{
    const std::string own = HostOf(portalAddress);
    return !own.empty() && own == HostOf(linkUri);
}

// Checks the link, builds one request and sends it as the user or as a guest. Refused links are
// reported through GuestLinkReportState; a null record or a failed allocation ends silently. Every
// early return leaves the join settings at the end unchanged.
void OnGuiRoomLinkEx(AppLogic* logic, const ZeltoClientInEventRoomLinkEx_* record)
{
    const char* fn = "OnGuiRoomLinkEx";
    if (record == nullptr)
        return;
    const int32_t loginState = logic->portalSignInState;
    // Applies to guests as well: the check comes before the choice between user and guest.
    if (loginState != 1)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "Attempted to join Conf via Room Link when loginState = %i",
                      static_cast<int>(loginState));
        GuestLinkReportState(logic, 0, "", 2007);
        return;
    }
    if (strnlen(record->portalUri, sizeof(record->portalUri)) == 0 ||
        strnlen(record->roomKey, sizeof(record->roomKey)) == 0)
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                      "Attempted to join Conf via Room Link with zero length portalUri or roomKey");
        GuestLinkReportState(logic, 0, "", 2006);
        return;
    }
    // The request belongs to this function and is freed when it returns, so the portal client must
    // not hold on to the pointer.
    std::unique_ptr<ZeltoClientSoapRequestInput_> request(new (std::nothrow)
                                                              ZeltoClientSoapRequestInput_());
    if (!request)
        return;
    ZeltoClientSoapRequestInput_* in = request.get();
    in->requestId = record->value;
    CopyText(in->portalUri, sizeof(in->portalUri), record->portalUri, sizeof(record->portalUri));
    CopyText(in->roomKey, sizeof(in->roomKey), record->roomKey, sizeof(record->roomKey));
    CopyText(in->pin, sizeof(in->pin), record->pin, sizeof(record->pin));
    CopyText(in->reference, sizeof(in->reference), record->text, sizeof(record->text));

    // Without a configuration the address is empty, AppRoomLinkIsOwnPortal says no, and the link
    // is joined as a guest.
    const std::string configured =
        logic->configuration ? AppConfigurationGetPortalAddress(logic->configuration) : "";
    // One byte longer than the field, so a portalUri that fills it without a NUL is still compared
    // uncut.
    char linkUri[sizeof(record->portalUri) + 1];
    CopyText(linkUri, sizeof(linkUri), record->portalUri, sizeof(record->portalUri));
    // Both parts are needed: a link to the own portal is still joined as a guest while the
    // subscription status is not 2.
    const bool asUser = logic->managerSubscriptionStatus == 2 &&
                        AppRoomLinkIsOwnPortal(configured.c_str(), linkUri);
    if (asUser)
    {
        in->typeRequest = ZELTO_SOAP_ROOM_LINK_BY_KEY;
        // The current session's values: the guest session's in a guest login.
        char portal[257], user[128], password[257];
        AppLogicGetPortalAddress(logic, portal, sizeof(portal));
        AppLogicGetUserID(logic, user, sizeof(user));
        AppLogicGetPortalAccessKey(logic, password, sizeof(password));
        ZeltoClientSoapInterfaceMakeSoapRequest(logic, in, portal, user, password, nullptr);
    }
    else
    {
        // Only a guest needs a display name; a signed-in user gets past without one.
        if (strnlen(record->displayName, sizeof(record->displayName)) == 0)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, fn,
                          "Attempted to join Conf via Room Link with zero length displaytName");
            GuestLinkReportState(logic, 0, "", 1008);
            return;
        }
        // The portal client keeps the page's guest-link prefix of a type-57
        // record (type, value, portal, key, name, PIN).
        in->typeRequest = ZELTO_SOAP_GUEST_LOG_IN;
        CopyText(in->guestName, sizeof(in->guestName), record->displayName,
                 sizeof(record->displayName));
        // No portal or credentials are passed for a guest; the link's portal, key and PIN are
        // already in the request.
        ZeltoClientSoapInterfaceMakeSoapRequest(logic, in, nullptr, nullptr, nullptr, nullptr);
    }
    // Only the value 1 switches a setting on. The three flags are stored for user and guest joins
    // alike, after the request has been handed over.
    logic->cameraHiddenOnJoin = record->videoPrivacy == 1;
    logic->muteMicrophoneOnJoin = record->microphoneMute == 1;
    logic->muteSpeakerOnJoin = record->speakerMute == 1;
    APP_LOGIC_LOG(QEL_LOG_LEVEL_INFO, fn,
                  "Request to join to conference using room link with %s local mic %s and local "
                  "speaker %s. Joining as %s",
                  logic->cameraHiddenOnJoin ? "Privacy On" : "Privacy Off",
                  logic->muteMicrophoneOnJoin ? "muted" : "unmuted",
                  logic->muteSpeakerOnJoin ? "muted" : "unmuted",
                  asUser ? "signed-in user" : "guest user");
}
