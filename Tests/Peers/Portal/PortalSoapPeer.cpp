// The portal's SOAP services: request checks, the portal state and answers.
#include "PortalSoapPeer.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "PortalSoapTemplates.h"

namespace qelpeer
{

using namespace portalsoap;

namespace
{

// Both the Envelope and its Header and Body children are compared with this namespace, so a SOAP
// 1.2 envelope, which has another one, is refused as malformed.
constexpr const char* kSoapEnvelope = "http://schemas.xmlsoap.org/soap/envelope/";

// Each name is the whole path tail after the services folder, so the "v1_1/" entry counts as a
// service of its own. The same strings are the keys of State::auth: changing the rule for one
// spelling leaves the other as it was.
const std::vector<std::string> kServices = {
    "ZeltoPortalUserService",    "v1_1/ZeltoPortalUserService", "ZeltoPortalCACService",
    "ZeltoPortalGuestService",   "ZeltoDesktopService",         "ZeltoLicenseService",
    "ZeltoPortalGeneralService",
};

// A failure the portal answers with a SOAP Fault (status 500).
struct Fault
{
    // Name of the element inside the fault detail. Fault values are written as {detail, string,
    // message}, while FaultBody takes the string before the detail, so mind the order when passing
    // them on.
    std::string detail;
    std::string string;
    // Text that goes with the detail element; FaultBody drops it when detail is empty.
    std::string message;
};

// The children grammar of an operation (see Operation::children).
struct Item;
// One name that may stand at an item's place. Item must be declared ahead of it because the two
// types contain each other through vectors.
struct Alternative
{
    std::string name;
    std::vector<Item> group;
    // Kept apart from group being non-empty: "name()" is a group that allows no children and
    // records no value, whereas a plain "name" is a leaf whose text is recorded.
    bool isGroup = false;
};
// One position in the sequence of children. It accepts a single child bearing any of the
// alternative names, or no child at all when optional.
struct Item
{
    std::vector<Alternative> alternatives;
    bool optional = false;
};

// Recursive descent over the grammar text; at is advanced in place so that the caller goes on
// where the nested call stopped. For example "a(b? c)? d|e" gives two items: an optional group a
// holding optional b and required c, then a required item that takes either d or e.
std::vector<Item> ParseChildren(const char*& at)
{
    std::vector<Item> items;
    // A closing parenthesis ends the level and is left unread; the caller that opened the group
    // steps over it.
    while (*at != '\0' && *at != ')')
    {
        if (*at == ' ')
        {
            ++at;
            continue;
        }
        Item item;
        for (;;)
        {
            Alternative alternative;
            // A blank ends the name, and blanks are skipped only between items. The "|" must
            // therefore touch the names on both sides: "a| b" would give an alternative with an
            // empty name and then a separate item b.
            while (*at != '\0' && std::string(" |?()").find(*at) == std::string::npos)
                alternative.name += *at++;
            if (*at == '(')
            {
                ++at;
                alternative.group = ParseChildren(at);
                alternative.isGroup = true;
                if (*at == ')')
                    ++at;
            }
            item.alternatives.push_back(alternative);
            if (*at != '|')
                break;
            ++at;
        }
        // The mark is read after all alternatives, so in "a|b?" it makes the whole choice optional
        // and not just b.
        if (*at == '?')
        {
            item.optional = true;
            ++at;
        }
        items.push_back(item);
    }
    return items;
}

// Text, comments and other nodes between the tags are left out, so indentation in a request does
// not count as content. The pointers belong to the document and die with it.
std::vector<xmlNode*> Elements(xmlNode* parent)
{
    std::vector<xmlNode*> out;
    for (xmlNode* n = parent->children; n != nullptr; n = n->next)
        if (n->type == XML_ELEMENT_NODE)
            out.push_back(n);
    return out;
}

std::string Name(const xmlNode* node)
{
    return reinterpret_cast<const char*>(node->name);
}

// The resolved namespace URI and not the prefix, so requests may use any prefix. An element
// without a namespace gives "".
std::string NamespaceOf(const xmlNode* node)
{
    return node->ns != nullptr && node->ns->href != nullptr
               ? reinterpret_cast<const char*>(node->ns->href)
               : "";
}

// xmlNodeGetContent returns a newly allocated string with entities already replaced, which is why
// it is copied and then released with xmlFree.
std::string TextOf(xmlNode* node)
{
    xmlChar* text = xmlNodeGetContent(node);
    std::string out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return out;
}

// Checks the element children of parent against items; leaf values go to
// values as (path, text). Returns the problem, "" when they fit.
std::string CheckChildren(xmlNode* parent, const std::vector<Item>& items, const std::string& ns,
                          const std::string& prefix,
                          std::vector<std::pair<std::string, std::string>>& values)
{
    // Index of the first item not yet used. It only moves forward, so children must come in
    // grammar order. With items "a? b c?", a lone b fits, a lone c is refused because it would
    // pass over the required b, and no children at all reports b as missing.
    size_t next = 0;
    for (xmlNode* child : Elements(parent))
    {
        const std::string name = Name(child);
        if (NamespaceOf(child) != ns)
            return "Element " + name + " is in namespace \"" + NamespaceOf(child) + "\"";
        const Alternative* match = nullptr;
        while (next < items.size() && match == nullptr)
        {
            for (const Alternative& a : items[next].alternatives)
                if (a.name == name)
                    match = &a;
            if (match == nullptr)
            {
                // An optional item that does not fit is passed over for good; a required one stops
                // the check, as skipping it would let the request go without it.
                if (!items[next].optional)
                    return "Unexpected subelement " + name;
                ++next;
            }
        }
        // Reached when the items ran out before the name was found, for instance for a repeated
        // child, since each item takes one child only.
        if (match == nullptr)
            return "Unexpected subelement " + name;
        // Uses up the matched item; match itself still points into items, which does not change
        // during the check.
        ++next;
        if (match->isGroup)
        {
            // The path grows by one step for each level, which is where keys such as
            // "Filter/start" come from. Values found before a problem stay in the list and so show
            // up in the recorded call.
            std::string problem =
                CheckChildren(child, match->group, ns, prefix + name + "/", values);
            if (!problem.empty())
                return problem;
        }
        else if (!Elements(child).empty())
            return "Unexpected subelement " + Name(Elements(child)[0]);
        else
            values.emplace_back(prefix + name, TextOf(child));
    }
    // The children are used up; whatever required item remains was not sent. A choice is reported
    // under its first alternative.
    for (; next < items.size(); ++next)
        if (!items[next].optional)
            return "Missing element " + items[next].alternatives[0].name;
    return "";
}

// Gives "" for input that is empty, not a multiple of four characters long, or rejected by the
// decoder. The caller then sees an empty user name and password.
std::string Base64Decode(const std::string& text)
{
    if (text.empty() || text.size() % 4 != 0)
        return "";
    // Four characters make three bytes, so this is the full size EVP_DecodeBlock writes, padding
    // included.
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return "";
    size_t length = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as data bytes. "YTo=" returns 3, and the one "=" brings
    // it down to the 2 bytes of "a:".
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --length;
    out.resize(length);
    return out;
}

// Ordering without regard to case, for sorting. Digits are compared as text, so "10" comes before
// "9".
bool Lower(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Search without regard to case. An empty part matches everything, so a search without a query
// lists all the entries.
bool Contains(const std::string& text, const std::string& part)
{
    if (part.empty())
        return true;
    auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                          [](char x, char y) { return tolower(x) == tolower(y); });
    return it != text.end();
}

// Text without leading digits gives 0, and so does the "" that Value returns for an element that
// was not sent. Callers rely on this for defaults such as a start of 0.
long long ToNumber(const std::string& text)
{
    return std::strtoll(text.c_str(), nullptr, 10);
}

} // namespace

// Works character by character on the input, so the ampersands it writes are not escaped again:
// "a<b" becomes "a&lt;b". Text that is already escaped gets a second layer, so pass plain text
// only.
std::string PortalXmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text)
        switch (c)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    return out;
}

// Takes the full path, such as "Filter/query", and returns the first match. Absent and empty
// elements both give ""; use Has where the difference matters.
std::string PortalSoapCall::Value(const std::string& path) const
{
    for (const auto& [key, value] : values)
        if (key == path)
            return value;
    return "";
}

bool PortalSoapCall::Has(const std::string& path) const
{
    return std::any_of(values.begin(), values.end(),
                       [&](const auto& v) { return v.first == path; });
}

// All that the setters configure and the operations change. The mutex guards every other member:
// the public methods take it for their own access and Answer holds it for a whole request. The
// functions of State itself do not lock, so the caller must hold it.
struct PortalSoapPeer::State
{
    struct User
    {
        // Either one is accepted as the Basic password; an empty one is treated as not set and
        // matches nothing.
        std::string password, token;
        PortalEntity account;
    };
    struct Auth
    {
        // None lets every request through, Users checks against the users map, and Fixed compares
        // with the one pair stored here.
        enum Kind
        {
            None,
            Users,
            Fixed
        } kind = Users;
        std::string user, password;
    };
    struct Guest
    {
        std::string roomID, name;
    };
    std::mutex mutex;
    // Keyed by login name. The accounts held here are separate from entities, so a user does not
    // turn up in searches unless an entity is added as well.
    std::map<std::string, User> users;
    std::map<std::string, Auth> auth;
    std::vector<PortalEntity> entities; // the directory, rooms included
    // Entity ids. An id with no entity behind it may stay here; SearchMyContactsRequest skips it.
    std::vector<std::string> contacts;
    PortalConference conference;
    std::vector<std::pair<std::string, std::string>> recorders;
    std::string version = "3.4.2.0001";
    std::vector<std::pair<std::string, bool>> features;
    std::string prefix;
    std::string loginType = "PORTAL", loginUrl;
    std::string loginBanner, welcomeBanner, passwordExpiry;
    std::vector<LoginAttempt> attempts;
    std::string currentTag = "3.4.2.0001", installerUri;
    PortalLoginAnswer login;
    std::map<std::string, std::string> userManagers; // user name -> vmaddress
    std::string authToken, browserKey = "browser-key-1";
    // Unset means that the options are derived from the room asked about. A set list replaces
    // them, even when it is empty.
    std::optional<std::vector<std::pair<std::string, std::string>>> accessOptions;
    // Keyed by operation name, or "*" for every operation.
    std::map<std::string, PortalInjection> injections;
    std::vector<PortalSoapCall> calls;
    std::map<unsigned, Guest> guests;
    unsigned nextGuest = 1;
    int nextRoom = 1;
    // Recorder ids count up from 7. They must not reach 0, because recorderID 0 in the conference
    // means that nothing is being recorded.
    long long nextRecorder = 7;
    std::string servicesUrl;

    // Returns the first entity with the id, or null. The pointer leads into the vector, so adding
    // or erasing entities makes it invalid.
    PortalEntity* Find(const std::string& id)
    {
        for (PortalEntity& e : entities)
            if (e.entityID == id)
                return &e;
        return nullptr;
    }
    // Entities without a key are skipped, since otherwise a request with an empty roomKey would
    // find the first of them.
    PortalEntity* ByKey(const std::string& key)
    {
        for (PortalEntity& e : entities)
            if (!e.roomKey.empty() && e.roomKey == key)
                return &e;
        return nullptr;
    }
    // Counts on until the id is free, because a room added from outside may already be called
    // "room-1". The counter has moved past the returned number afterwards, which
    // CreateScheduledRoomRequest uses for its extension.
    std::string NewRoomId()
    {
        std::string id;
        do
            id = "room-" + std::to_string(nextRoom++);
        while (Find(id) != nullptr);
        return id;
    }
    // Besides plain rooms it accepts other entities that have a room mode. An id that belongs to
    // anything else gives null, just like an unknown one.
    PortalEntity* Room(const std::string& id)
    {
        PortalEntity* e = Find(id);
        return e != nullptr && (e->type == "Room" || e->hasRoomMode) ? e : nullptr;
    }
};

namespace
{

using State = PortalSoapPeer::State;

// Renders one entity through the kEntity template. It is used for single answers and, through
// EntitiesText, for lists, so a field added here appears in both.
std::string EntityText(const PortalEntity& e, size_t overlong)
{
    Values v;
    v.Text("entityID", e.entityID)
        .TextIf("participantID", e.participantID)
        .Text("EntityType", e.type)
        .TextIf("ownerID", e.ownerID)
        .Text("displayName", e.displayName)
        .Text("extension", e.extension)
        .TextIf("emailAddress", e.emailAddress)
        .TextIf("tenant", e.tenant)
        .Text("description", e.description)
        .TextIf("Language", e.language)
        .TextIf("MemberStatus", e.memberStatus)
        .TextIf("MemberMode", e.memberMode)
        .TextIf("RoomStatus", e.roomStatus);
    // Three-state flags: an unset one is left out of the values, while one set to false is passed
    // on as false.
    const std::pair<const char*, const std::optional<bool>*> flags[] = {
        {"canCallDirect", &e.canCallDirect},
        {"canJoinMeeting", &e.canJoinMeeting},
        {"canControl", &e.canControl},
        {"audio", &e.audio},
        {"video", &e.video},
        {"appshare", &e.appshare}};
    for (const auto& [key, flag] : flags)
        if (flag->has_value())
            v.Flag(key, **flag);
    // The room part is supplied only for entities that have one. The has... flags are derived from
    // the PINs and so cannot disagree with them.
    if (e.type == "Room" || e.hasRoomMode)
        v.Raw("RoomMode", "")
            .TextIf("roomURL", e.roomURL)
            .Flag("isLocked", e.isLocked)
            .Flag("hasPIN", !e.roomPIN.empty())
            .TextIf("roomPIN", e.roomPIN)
            .TextIf("webCastURL", e.webCastURL)
            .Flag("hasWebCastPIN", !e.webCastPIN.empty())
            .Flag("hasModeratorPIN", !e.moderatorPIN.empty())
            .TextIf("moderatorPIN", e.moderatorPIN);
    return v.Fill(kEntity, overlong);
}

std::string EntitiesText(const std::vector<PortalEntity>& list, size_t overlong)
{
    std::string out;
    for (const PortalEntity& e : list)
        out += EntityText(e, overlong);
    return out;
}

// One page of a list: sorted by name or extension, in either direction.
std::vector<PortalEntity> Page(std::vector<PortalEntity> list, const PortalSoapCall& call,
                               long long& total)
{
    // Any other sortBy value, or none, sorts by display name, and any direction except "DESC" is
    // ascending.
    const bool byExtension = call.Value("Filter/sortBy") == "extension";
    const bool descending = call.Value("Filter/dir") == "DESC";
    // The list was taken by value, so sorting leaves the directory in its own order.
    std::stable_sort(list.begin(), list.end(),
                     [&](const PortalEntity& a, const PortalEntity& b) {
                         return byExtension ? Lower(a.extension, b.extension)
                                            : Lower(a.displayName, b.displayName);
                     });
    if (descending)
        std::reverse(list.begin(), list.end());
    // The size before the page is cut out, so a client can tell how many entries there are in all.
    // With 25 entries, start 20 and limit 10 the page holds the last 5 and total is 25.
    total = static_cast<long long>(list.size());
    const long long start = std::max(0LL, ToNumber(call.Value("Filter/start")));
    // Without a limit this is 0 and the page stays empty, though total is still right.
    const long long limit = std::max(0LL, ToNumber(call.Value("Filter/limit")));
    std::vector<PortalEntity> page;
    for (long long i = start; i < total && i < start + limit; ++i)
        page.push_back(list[static_cast<size_t>(i)]);
    return page;
}

std::vector<PortalEntity> Matching(const std::vector<PortalEntity>& list, const std::string& query)
{
    std::vector<PortalEntity> out;
    for (const PortalEntity& e : list)
        if (Contains(e.displayName, query) || Contains(e.extension, query))
            out.push_back(e);
    return out;
}

// An address set for this one user wins over the one in the common login answer.
std::string VmAddress(const State& s, const std::string& user)
{
    auto own = s.userManagers.find(user);
    return own != s.userManagers.end() ? own->second : s.login.vmaddress;
}

// The answer of one accepted operation from the state: its values, or a Fault.
std::optional<Fault> Operate(State& s, const Operation& op, const PortalSoapCall& call, Values& v,
                             size_t overlong)
{
    const std::string name = op.element;
    const Fault invalidRoom{"InvalidArgumentFault", "Invalid room", "The room is not known"};
    const Fault userNotFound{"GeneralFault", "User not found", "No such entity"};
    const Fault wrongPin{"WrongPINFault", "Wrong PIN", "The PIN is wrong"};
    const Fault locked{"ConferenceLockedFault", "ConferenceLockedFault: the room is locked",
                       "The room is locked"};
    const Fault noConference{"InvalidArgumentFault", "InvalidArgumentFault: conference not found",
                             "No such conference"};
    // Set for every operation up front, so a branch adds only what it has besides, and operations
    // without a branch still answer OK.
    v.Text("OK", "OK");
    // May be the end iterator: services that need no login, or use fixed credentials, can bring a
    // name that is not in the users map. Test it before use.
    auto user = s.users.find(call.user);
    auto roomOf = [&]() { return s.Room(call.Value("roomID")); };
    // The test for an empty id matters: without it, a request with an empty conferenceID would
    // match when no conference is set.
    auto conferenceMatches = [&]()
    {
        return !s.conference.conferenceID.empty() &&
               call.Value("conferenceID") == s.conference.conferenceID;
    };
    // The operations spell the element differently; "PIN" is preferred when it was sent, even if
    // empty.
    auto pinGiven = [&]() { return call.Has("PIN") ? call.Value("PIN") : call.Value("pin"); };
    // Shared checks of the join operations. The order decides the answer: a locked room refuses
    // even the right PIN, and a room without a PIN ignores the one sent. It changes nothing, so
    // the participants stay as they were.
    auto join = [&](PortalEntity* room, const std::string& pin) -> std::optional<Fault>
    {
        if (room == nullptr)
            return invalidRoom;
        if (room->isLocked)
            return locked;
        if (!room->roomPIN.empty() && pin != room->roomPIN)
            return wrongPin;
        return std::nullopt;
    };
    auto loginValues = [&](const std::string& pak)
    {
        // Three levels: noPak forces an empty value, else a configured pak is used, else the one
        // generated by the caller, such as "pak-alice" for the user alice.
        v.Text("pak", s.login.noPak ? "" : (s.login.pak.empty() ? pak : s.login.pak))
            .TextIf("vmaddress", VmAddress(s, call.user))
            .TextIf("proxyaddress", s.login.proxyaddress)
            .TextIf("loctag", s.login.loctag)
            .TextIf("ReverseProxy", s.login.reverseProxy)
            .TextIf("ClientIPAddress", s.login.clientIPAddress)
            .TextIf("pak2", s.login.pak2);
    };
    auto account = [&]() -> PortalEntity
    {
        if (user != s.users.end())
            return user->second.account;
        PortalEntity e;
        e.entityID = call.user;
        e.displayName = call.user;
        return e;
    };

    if (name == "LogInRequest")
        loginValues("pak-" + call.user);
    else if (name == "LinkEndpointRequest" || name == "MyAccountRequest")
        v.Raw("entities", EntityText(account(), overlong));
    else if (name == "LogInAsGuestRequest")
    {
        PortalEntity* room = s.ByKey(call.Value("roomKey"));
        if (room == nullptr)
            return invalidRoom;
        // The guest is registered even when the room is locked or has a PIN; both are only
        // reported here. GuestJoinConferenceRequest is where they are enforced.
        const unsigned id = s.nextGuest++;
        s.guests[id] = {room->entityID, call.Value("guestName")};
        v.Number("guestID", id)
            .Flag("isLocked", room->isLocked)
            .Flag("hasPin", !room->roomPIN.empty())
            .Text("un", call.Value("guestName"))
            .Text("portal", s.servicesUrl)
            .Text("portalVersion", s.version);
        loginValues("guest-pak-" + std::to_string(id));
    }
    else if (name == "LinkEndpointToGuestRequest" || name == "GuestJoinConferenceRequest")
    {
        // Depends on an earlier LogInAsGuestRequest having issued the id.
        // LinkEndpointToGuestRequest needs no more than this check.
        auto guest = s.guests.find(static_cast<unsigned>(ToNumber(call.Value("guestID"))));
        if (guest == s.guests.end())
            return Fault{"InvalidArgumentFault", "InvalidArgumentFault: unknown guest",
                         "No such guest"};
        // The room is looked up again by id, so a room deleted since the guest logged in gives the
        // invalid room fault.
        if (name == "GuestJoinConferenceRequest")
            return join(s.Room(guest->second.roomID), call.Value("pin"));
    }
    else if (name == "GetEntityByRoomKeyRequest")
    {
        PortalEntity* room = s.ByKey(call.Value("roomKey"));
        if (room == nullptr)
            return invalidRoom;
        v.Raw("entities", EntityText(*room, overlong));
    }
    else if (name == "GetPortalVersionRequest")
        v.Text("portalVersion", s.version);
    else if (name == "LogInTypeRequest")
        v.TextIf("LogInType", s.loginType).Text("url", s.loginUrl);
    else if (name == "GetPortalFeaturesRequest")
    {
        // The rows are rendered first and joined, then put into the answer as one value; the other
        // lists below are built the same way.
        std::string features;
        for (const auto& [feature, enable] : s.features)
            features += Values().Text("feature", feature).Flag("enable", enable).Fill(kFeature, 0);
        v.Raw("features", features);
    }
    else if (name == "getLoginAndWelcomeBannerRequest")
    {
        std::string attempts;
        for (const PortalSoapPeer::LoginAttempt& a : s.attempts)
            attempts += Values()
                            .Text("result", a.result)
                            .Text("sourceIPAddress", a.sourceIPAddress)
                            .Text("attemptTime", a.attemptTime)
                            .Fill(kLoginAttempt, overlong);
        v.Text("loginBannerText", s.loginBanner)
            .TextIf("welcomeBannerText", s.welcomeBanner)
            .Raw("attempts", attempts)
            .Text("expiry", s.passwordExpiry);
    }
    else if (name == "GenerateAuthTokenRequest")
        v.Text("authToken", s.authToken.empty()
                                ? "token-" + call.user + "-" + call.Value("validityTime")
                                : s.authToken);
    else if (name == "BrowserAccessKeyRequest")
        v.Text("BrowserAccessKey", s.browserKey);
    else if (name == "GetUserNameRequest")
        v.Text("realUserName", account().displayName);
    else if (name == "PortalPrefixRequest")
    {
        // An empty prefix stands for none configured, and the client is told so by a fault, not by
        // an empty value.
        if (s.prefix.empty())
            return Fault{"PrefixNotConfiguredFault", "Prefix not configured",
                         "The portal has no prefix"};
        v.Text("portalPrefix", s.prefix);
    }
    else if (name == "GetChangePasswordHtmlUrlWithTokenRequest")
        v.Text("url", s.servicesUrl + "../changepassword.html?token=cp-" + call.user);
    else if (name == "UpdatePasswordRequest")
    {
        if (user != s.users.end())
            user->second.password = call.Value("password");
    }
    else if (name == "SearchRequest" || name == "SearchMyContactsRequest" ||
             name == "SearchByEntityIDRequest" || name == "GetEntityByEntityIDRequest")
    {
        // The four requests differ only in how the list is gathered; the answer with total and
        // entities is common to them.
        std::vector<PortalEntity> list;
        if (name == "SearchRequest")
            list = Matching(s.entities, call.Value("Filter/query"));
        else if (name == "SearchMyContactsRequest")
        {
            // The result follows the contact list through Find, so contacts whose entity is gone
            // are silently left out.
            for (const std::string& id : s.contacts)
                if (PortalEntity* e = s.Find(id))
                    list.push_back(*e);
            list = Matching(list, call.Value("Filter/query"));
        }
        else if (name == "SearchByEntityIDRequest")
        {
            // This search goes by owner: it returns the entities whose ownerID is the given id,
            // not the entity that has the id.
            for (const PortalEntity& e : s.entities)
                if (e.ownerID == call.Value("entityID"))
                    list.push_back(e);
            list = Matching(list, call.Value("Filter/query"));
        }
        long long total = 0;
        // Does not go through Page, which would read the missing limit as 0 and return nothing. An
        // unknown id gives total 0 and an empty list, no fault.
        if (name == "GetEntityByEntityIDRequest")
        {
            if (PortalEntity* e = s.Find(call.Value("entityID")))
                list.push_back(*e);
            total = static_cast<long long>(list.size());
        }
        else
            list = Page(list, call, total);
        v.Number("total", total).Raw("entities", EntitiesText(list, overlong));
    }
    else if (name == "AddToMyContactsRequest" || name == "RemoveFromMyContactsRequest")
    {
        // The entity must exist for removal too. Adding a contact twice or removing one that is
        // not listed changes nothing and still answers OK.
        const std::string id = call.Value("entityID");
        if (s.Find(id) == nullptr)
            return userNotFound;
        auto at = std::find(s.contacts.begin(), s.contacts.end(), id);
        if (name == "AddToMyContactsRequest" && at == s.contacts.end())
            s.contacts.push_back(id);
        if (name == "RemoveFromMyContactsRequest" && at != s.contacts.end())
            s.contacts.erase(at);
    }
    else if (name == "ClientVersionRequest")
        v.TextIf("CurrentTag", s.currentTag).TextIf("InstallerURI", s.installerUri);
    else if (name == "JoinConferenceRequest")
    {
        // An extension takes precedence over the conferenceID, which is read as the entity id of a
        // room. In the loop the first room with the extension is kept, and entities without a room
        // are passed over even if their extension is the same.
        PortalEntity* room = call.Has("extension") ? nullptr : s.Room(call.Value("conferenceID"));
        for (PortalEntity& e : s.entities)
            if (room == nullptr && call.Has("extension") &&
                e.extension == call.Value("extension") && (e.type == "Room" || e.hasRoomMode))
                room = &e;
        return join(room, pinGiven());
    }
    else if (name == "JoinIPCConferenceRequest")
    {
        // Here the room is given by its extension in local-part. With no match room stays null and
        // join answers with the invalid room fault.
        PortalEntity* room = nullptr;
        for (PortalEntity& e : s.entities)
            if (e.extension == call.Value("local-part") && (e.type == "Room" || e.hasRoomMode))
                room = &e;
        return join(room, pinGiven());
    }
    else if (name == "StartMyConferenceRequest")
        v.Text("Status", "Started");
    else if (name == "DirectCallRequest")
    {
        // The entity is checked only when the call names one; other forms of the request are
        // accepted without a lookup.
        if (call.Has("entityID") && s.Find(call.Value("entityID")) == nullptr)
            return userNotFound;
    }
    else if (name == "InviteToConferenceRequest")
    {
        if (!conferenceMatches())
            return noConference;
        if (call.Has("entityID") && s.Find(call.Value("entityID")) == nullptr)
            return userNotFound;
    }
    else if (name == "LeaveConferenceRequest" || name == "MuteAudioRequest" ||
             name == "UnmuteAudioRequest" || name == "StartVideoRequest" ||
             name == "StopVideoRequest")
    {
        if (!conferenceMatches())
            return noConference;
        // A copy, so it stays valid after the participant it names has been erased.
        const std::string id = call.Value("participantID");
        auto& list = s.conference.participants;
        auto at = std::find_if(list.begin(), list.end(),
                               [&](const PortalEntity& e) { return e.participantID == id; });
        if (at == list.end())
            return Fault{"InvalidArgumentFault", "InvalidArgumentFault: participant not found",
                         "No such participant"};
        // Erasing before adding keeps each id in the list at most once, so muting twice and then
        // unmuting once leaves the participant unmuted.
        auto set = [&](std::vector<std::string>& ids, bool on)
        {
            ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
            if (on)
                ids.push_back(id);
        };
        if (name == "LeaveConferenceRequest")
            list.erase(at);
        else if (name == "MuteAudioRequest" || name == "UnmuteAudioRequest")
            set(s.conference.mutedAudio, name == "MuteAudioRequest");
        else
            set(s.conference.stoppedVideo, name == "StopVideoRequest");
    }
    else if (name == "GetParticipantsRequest")
    {
        if (!conferenceMatches())
            return noConference;
        long long total = 0;
        const std::vector<PortalEntity> page = Page(s.conference.participants, call, total);
        v.Number("total", total).Raw("entities", EntitiesText(page, overlong));
        // Sent only while a recording exists, as 0 means none.
        if (s.conference.recorderID != 0)
            v.Number("recorderID", s.conference.recorderID);
    }
    else if (name == "CreateRoomRequest")
    {
        PortalEntity room;
        // The type alone makes the new entity a room for State::Room and EntityText. It is pushed
        // as a copy, so the answer below is rendered from the local one.
        room.entityID = s.NewRoomId();
        room.type = "Room";
        room.ownerID = account().entityID;
        room.displayName = call.Value("name");
        room.extension = call.Value("extension");
        room.roomStatus = "Empty";
        s.entities.push_back(room);
        v.Raw("entities", EntityText(room, overlong));
    }
    else if (name == "DeleteRoomRequest")
    {
        // Ensures that the id names a room, so this request cannot delete a plain member of the
        // directory.
        if (roomOf() == nullptr)
            return invalidRoom;
        const std::string id = call.Value("roomID");
        s.entities.erase(std::remove_if(s.entities.begin(), s.entities.end(),
                                        [&](const PortalEntity& e) { return e.entityID == id; }),
                         s.entities.end());
    }
    else if (name == "CreateRoomPINRequest" || name == "RemoveRoomPINRequest" ||
             name == "LockRoomRequest" || name == "UnlockRoomRequest" ||
             name == "CreateRoomURLRequest" || name == "RemoveRoomURLRequest" ||
             name == "CreateWebcastURLRequest" || name == "RemoveWebcastURLRequest" ||
             name == "CreateWebcastPINRequest" || name == "RemoveWebcastPINRequest" ||
             name == "GetWebcastURLRequest" || name == "CreateModeratorPINRequest" ||
             name == "RemoveModeratorPINRequest" || name == "GetModeratorURLWithTokenRequest")
    {
        // One lookup serves all the operations of this branch. The pointer stays valid because
        // none of them adds or removes entities.
        PortalEntity* room = roomOf();
        if (room == nullptr)
            return invalidRoom;
        // servicesUrl ends with a slash, so "../" leads to the folder above the services.
        const std::string base = s.servicesUrl + "../";
        if (name == "CreateRoomPINRequest")
            room->roomPIN = call.Value("PIN");
        else if (name == "RemoveRoomPINRequest")
            room->roomPIN.clear();
        else if (name == "LockRoomRequest" || name == "UnlockRoomRequest")
        {
            // A room with a moderator PIN can be locked and unlocked only with that PIN; without
            // one, anybody allowed to call the service can do it.
            if (!room->moderatorPIN.empty() && call.Value("moderatorPIN") != room->moderatorPIN)
                return wrongPin;
            room->isLocked = name == "LockRoomRequest";
        }
        else if (name == "CreateRoomURLRequest")
        {
            // The key is made once and kept when the URL is removed, so creating the URL again
            // gives the same address.
            if (room->roomKey.empty())
                room->roomKey = "key-" + room->entityID;
            room->roomURL = base + "flex.html?roomdirect.html&key=" + room->roomKey;
        }
        else if (name == "RemoveRoomURLRequest")
            room->roomURL.clear();
        else if (name == "CreateWebcastURLRequest")
            room->webCastURL = base + "webcast/" + room->entityID;
        else if (name == "RemoveWebcastURLRequest")
            room->webCastURL.clear();
        else if (name == "CreateWebcastPINRequest")
            room->webCastPIN = call.Value("PIN");
        else if (name == "RemoveWebcastPINRequest")
            room->webCastPIN.clear();
        else if (name == "GetWebcastURLRequest")
            v.TextIf("webCastURL", room->webCastURL)
                .Flag("hasWebCastPIN", !room->webCastPIN.empty());
        else if (name == "CreateModeratorPINRequest")
            room->moderatorPIN = call.Value("PIN");
        else if (name == "RemoveModeratorPINRequest")
            room->moderatorPIN.clear();
        else
            v.Text("moderatorURL", base + "moderator/" + room->entityID + "?token=mt-" + call.user)
                .Flag("hasModeratorPIN", !room->moderatorPIN.empty());
    }
    else if (name == "CreateScheduledRoomRequest")
    {
        PortalEntity room;
        // Must come before the extension is built, which reads the counter that NewRoomId moves
        // on.
        room.entityID = s.NewRoomId();
        room.type = "Room";
        room.ownerID = account().entityID;
        room.displayName = "Scheduled room " + room.entityID;
        // The first generated room is "room-1" and leaves nextRoom at 2, so its extension is 7002,
        // or "127002" with the prefix "12".
        room.extension = s.prefix + std::to_string(7000 + s.nextRoom);
        room.roomKey = "key-" + room.entityID;
        room.roomURL = s.servicesUrl + "../flex.html?roomdirect.html&key=" + room.roomKey;
        if (call.Value("setPIN") == "true")
            room.roomPIN = "4321";
        s.entities.push_back(room);
        v.Text("extension", room.extension)
            .Text("pin", room.roomPIN)
            .Text("inviteContent", "Join the meeting: " + room.roomURL)
            .Text("roomURL", room.roomURL)
            .Text("inviteSubject", "Meeting in " + room.displayName);
    }
    else if (name == "GetInviteContentRequest")
    {
        // Without a roomID the invitation is to the caller; with one the room has to exist, and
        // there is no fallback to the caller.
        PortalEntity* room = call.Has("roomID") ? roomOf() : nullptr;
        if (call.Has("roomID") && room == nullptr)
            return invalidRoom;
        const std::string where = room != nullptr ? room->displayName : account().displayName;
        v.Text("content", "Join " + where + (room != nullptr ? " at " + room->roomURL : ""))
            .Text("subject", "Invitation to " + where);
    }
    else if (name == "GetConferenceIDRequest")
        v.TextIf("conferenceID", s.conference.conferenceID);
    else if (name == "RoomAccessOptionsRequest")
    {
        std::vector<std::pair<std::string, std::string>> options;
        // Configured options are used whatever room was asked for. Otherwise they come from the
        // room: the extension in any case, URL and PIN if it has them. An unknown room yields an
        // empty list, no fault.
        if (s.accessOptions)
            options = *s.accessOptions;
        else if (PortalEntity* room = roomOf())
        {
            if (!room->roomURL.empty())
                options.emplace_back("roomURL", room->roomURL);
            options.emplace_back("extension", room->extension);
            if (!room->roomPIN.empty())
                options.emplace_back("PIN", room->roomPIN);
        }
        std::string text;
        for (const auto& [option, value] : options)
            text += Values()
                        .Text("accessOption", option)
                        .Text("value", value)
                        .Fill(kAccessOption, overlong);
        v.Raw("options", text);
    }
    else if (name == "StartRecordingRequest" || name == "StopRecordingRequest" ||
             name == "PauseRecordingRequest" || name == "ResumeRecordingRequest")
    {
        if (!conferenceMatches())
            return noConference;
        // Starting while a recording runs hands out a new id, and the old one is no longer
        // accepted. The other three must name the current id. The test for 0 comes first because a
        // missing recorderID also reads as 0 and would match when nothing is recorded.
        if (name == "StartRecordingRequest")
        {
            s.conference.recorderID = s.nextRecorder++;
            s.conference.recordingPaused = false;
        }
        else if (s.conference.recorderID == 0 ||
                 ToNumber(call.Value("recorderID")) != s.conference.recorderID)
            return Fault{"GeneralFault", "GeneralFault: recorder not found", "No such recorder"};
        else if (name == "StopRecordingRequest")
            s.conference.recorderID = 0;
        else
            s.conference.recordingPaused = name == "PauseRecordingRequest";
    }
    else if (name == "GetRecordingProfilesRequest")
    {
        std::string text;
        for (const auto& [prefix, description] : s.recorders)
            text += Values()
                        .Text("recorderPrefix", prefix)
                        .TextIf("description", description)
                        .Fill(kRecorder, overlong);
        v.Number("total", static_cast<long long>(s.recorders.size())).Raw("recorders", text);
    }
    else if (name == "RaiseHandRequest" || name == "UnraiseHandRequest")
    {
        // A request may name another user; without a username the hand belongs to the caller.
        const std::string who = call.Has("username") ? call.Value("username") : call.user;
        auto& hands = s.conference.raisedHands;
        // Removing the name first keeps it unique. Raising a hand again therefore moves it to the
        // end of the list.
        hands.erase(std::remove(hands.begin(), hands.end(), who), hands.end());
        if (name == "RaiseHandRequest")
            hands.push_back(who);
    }
    else if (name.rfind("disconnectConferenceAll", 0) == 0 || name.rfind("mute", 0) == 0)
    {
        // These names begin with a small "mute", which keeps them apart from MuteAudioRequest and
        // its kind above; the comparison is case-sensitive.
        if (!conferenceMatches())
            return noConference;
        const bool state = call.Value("muteState") == "true";
        if (name == "disconnectConferenceAllRequest")
            s.conference.participants.clear();
        else if (name == "muteAudioServerAllRequest")
            s.conference.audioServerMuted = state;
        else if (name == "muteVideoServerAllRequest")
            s.conference.videoServerMuted = state;
        else
        {
            // The client variants do not read muteState. They rebuild the list from the
            // participants present now, so those who join later are not in it.
            auto& ids = name == "muteAudioClientAllRequest" ? s.conference.mutedAudio
                                                            : s.conference.stoppedVideo;
            ids.clear();
            for (const PortalEntity& e : s.conference.participants)
                ids.push_back(e.participantID);
        }
    }
    // SetEndpointDetails, LogOut and LogoutAllOtherSessions answer OK alone.
    return std::nullopt;
}

// Also builds injected faults, hence the loose parameters: an empty code becomes "soapenv:Server",
// an unset string leaves faultstring out altogether while an empty one is still passed on, and an
// empty detail drops the message as well. overlong reaches the fault only, not the envelope around
// it.
std::string FaultBody(const std::string& code, const std::optional<std::string>& string,
                      const std::string& detail, const std::string& message, const std::string& ns,
                      size_t overlong)
{
    Values v;
    v.Raw("faultcode", code.empty() ? "soapenv:Server" : code).Raw("ns", ns);
    if (string)
        v.Text("faultstring", *string);
    if (!detail.empty())
        v.Raw("detail", detail).Text("message", message);
    return Values().Raw("body", v.Fill(kFault, overlong)).Fill(kEnvelope, 0);
}

// Builds a fresh reply, so anything set on an earlier one, such as a delay, is lost when it is
// assigned over it.
PortalReply SoapReply(int status, const std::string& body)
{
    PortalReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "text/xml; charset=UTF-8"}};
    reply.body = body;
    return reply;
}

} // namespace

PortalSoapPeer::PortalSoapPeer(const std::string& certificate, const std::string& key,
                               const std::string& address, int port,
                               const std::string& servicesFolder)
    : PortalPeer(certificate, key, address, port), state_(new State), folder_(servicesFolder)
{
    // The trailing slash is needed by the handler's prefix test and by ServicesUrl, so it is added
    // before either is used: "/services" becomes "/services/".
    if (folder_.empty() || folder_.back() != '/')
        folder_ += '/';
    state_->servicesUrl = ServicesUrl();
    // By default every service asks for a known user, then the guest and general services are
    // opened, as they are called before anyone has logged in.
    for (const std::string& service : kServices)
        state_->auth[service].kind = State::Auth::Users;
    state_->auth["ZeltoPortalGuestService"].kind = State::Auth::None;
    state_->auth["ZeltoPortalGeneralService"].kind = State::Auth::None;
    SetHandler(
        [this](const PortalRequest& request, PortalReply& reply)
        {
            // Paths outside the folder or with an unknown service name are declined with false.
            // The rest must match an entry exactly; a further path part or a trailing slash does
            // not.
            if (request.path.rfind(folder_, 0) != 0 ||
                std::find(kServices.begin(), kServices.end(),
                          request.path.substr(folder_.size())) == kServices.end())
                return false;
            reply = Answer(request);
            return true;
        });
}

PortalSoapPeer::~PortalSoapPeer()
{
    // The handler reaches state_ through Answer, so the peer is stopped before the state is
    // deleted. Swapping the two could leave a request working on freed memory.
    Stop();
    delete state_;
}

// Ends with a slash, so a service name can be appended directly. It needs no lock because folder_
// is not changed after construction.
std::string PortalSoapPeer::ServicesUrl() const
{
    return BaseUrl() + folder_;
}

const std::vector<std::string>& PortalSoapPeer::Services()
{
    return kServices;
}

// Adding a name again replaces its password, token and account. An account without an id or
// display name takes the login name for it, so that answers and room ownership have something to
// show.
void PortalSoapPeer::AddUser(const std::string& name, const std::string& password,
                             const std::string& token, const PortalEntity& account)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    State::User& user = state_->users[name];
    user.password = password;
    user.token = token;
    user.account = account;
    if (user.account.entityID.empty())
        user.account.entityID = name;
    if (user.account.displayName.empty())
        user.account.displayName = name;
}

// This and the two methods below replace the whole rule of the service, including credentials set
// earlier. The service must be spelled as in Services(), or the rule has no effect.
void PortalSoapPeer::RequireUsers(const std::string& service)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->auth[service] = {State::Auth::Users, "", ""};
}

void PortalSoapPeer::RequireNothing(const std::string& service)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->auth[service] = {State::Auth::None, "", ""};
}

void PortalSoapPeer::RequireCredentials(const std::string& service, const std::string& user,
                                        const std::string& password)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->auth[service] = {State::Auth::Fixed, user, password};
}

void PortalSoapPeer::AddEntity(const PortalEntity& entity)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->entities.push_back(entity);
}

// Entries are numbered from 1: the first is "m0001", "Member 0001" with extension 5001 and status
// "Offline", and the fourth wraps round to "Online". The zero padding makes sorting by name follow
// the numbers up to 9999. A second call starts at 1 again and so repeats the ids.
void PortalSoapPeer::GenerateDirectory(int count)
{
    static const char* const kStatuses[] = {"Online", "Offline", "Busy", "BusyInOwnRoom"};
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (int i = 1; i <= count; ++i)
    {
        char number[16];
        snprintf(number, sizeof number, "%04d", i);
        PortalEntity e;
        e.entityID = std::string("m") + number;
        e.displayName = std::string("Member ") + number;
        e.extension = std::to_string(5000 + i);
        e.emailAddress = e.entityID + "@portal.invalid";
        e.tenant = "Default";
        e.language = "en";
        e.memberStatus = kStatuses[i % 4];
        e.memberMode = "Available";
        state_->entities.push_back(e);
    }
}

// The id is not checked, so contacts may be set up before their entities.
void PortalSoapPeer::AddContact(const std::string& entityID)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->contacts.push_back(entityID);
}

void PortalSoapPeer::AddRoom(const PortalEntity& room)
{
    // Marks a copy as a room whatever the caller filled in. No lock is taken here because
    // AddEntity takes it and std::mutex must not be locked twice by one thread.
    PortalEntity copy = room;
    copy.type = "Room";
    copy.hasRoomMode = true;
    AddEntity(copy);
}

// Replaces the whole entity, id included, so pass a complete one, best obtained from Entity.
// Unlike AddRoom it does not set the type or the room mode. Returns false, changing nothing, when
// the id is unknown.
bool PortalSoapPeer::UpdateRoom(const std::string& entityID, const PortalEntity& room)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    PortalEntity* found = state_->Find(entityID);
    if (found != nullptr)
        *found = room;
    return found != nullptr;
}

// Returns a copy, so the caller can use it without the lock; later changes by requests do not show
// in it.
std::optional<PortalEntity> PortalSoapPeer::Entity(const std::string& entityID)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    PortalEntity* found = state_->Find(entityID);
    return found != nullptr ? std::optional<PortalEntity>(*found) : std::nullopt;
}

std::vector<std::string> PortalSoapPeer::Contacts()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->contacts;
}

// Replaces everything at once, with muted participants, raised hands and the recorder id. An empty
// conferenceID means no conference, and the operations that name one then answer with a fault.
void PortalSoapPeer::SetConference(const PortalConference& conference)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->conference = conference;
}

PortalConference PortalSoapPeer::Conference()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->conference;
}

// Affects the list of profiles only; StartRecordingRequest does not look at it.
void PortalSoapPeer::SetRecorders(
    const std::vector<std::pair<std::string, std::string>>& prefixAndDescription)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->recorders = prefixAndDescription;
}

void PortalSoapPeer::SetVersion(const std::string& version)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->version = version;
}

void PortalSoapPeer::SetFeatures(const std::vector<std::pair<std::string, bool>>& features)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->features = features;
}

// An empty prefix makes PortalPrefixRequest fail. The prefix also goes in front of the extensions
// of scheduled rooms.
void PortalSoapPeer::SetPrefix(const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->prefix = prefix;
}

void PortalSoapPeer::SetLoginType(const std::string& type, const std::string& url)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->loginType = type;
    state_->loginUrl = url;
}

void PortalSoapPeer::SetBanners(const std::string& login, const std::string& welcome,
                                const std::string& passwordExpiry,
                                const std::vector<LoginAttempt>& attempts)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->loginBanner = login;
    state_->welcomeBanner = welcome;
    state_->passwordExpiry = passwordExpiry;
    state_->attempts = attempts;
}

// Independent of SetVersion: the two values start out equal, but this one is what
// ClientVersionRequest reports.
void PortalSoapPeer::SetClientVersion(const std::string& currentTag,
                                      const std::string& installerUri)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->currentTag = currentTag;
    state_->installerUri = installerUri;
}

// Replaces the address written by SetManager too, so call this first when using both.
void PortalSoapPeer::SetLoginAnswer(const PortalLoginAnswer& answer)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->login = answer;
}

// Gives for example "vm1@host;transport=TLS", or "vm1@host" without TLS, for every user that has
// no manager of its own.
void PortalSoapPeer::SetManager(const std::string& identity, const std::string& address, bool tls)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->login.vmaddress = identity + "@" + address + (tls ? ";transport=TLS" : "");
}

void PortalSoapPeer::SetUserManager(const std::string& user, const std::string& identity,
                                    const std::string& address, bool tls)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->userManagers[user] = identity + "@" + address + (tls ? ";transport=TLS" : "");
}

// An empty token brings back the generated ones.
void PortalSoapPeer::SetAuthToken(const std::string& token)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->authToken = token;
}

void PortalSoapPeer::SetBrowserAccessKey(const std::string& key)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->browserKey = key;
}

void PortalSoapPeer::SetAccessOptions(
    const std::vector<std::pair<std::string, std::string>>& options)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->accessOptions = options;
}

// Replaces an earlier injection for the same key along with what was left of its count. It applies
// only to requests that pass all checks; refused ones do not use it up.
void PortalSoapPeer::Inject(const std::string& operation, const PortalInjection& injection)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->injections[operation] = injection;
}

void PortalSoapPeer::ClearInjections()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->injections.clear();
}

std::vector<PortalSoapCall> PortalSoapPeer::Calls()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->calls;
}

void PortalSoapPeer::ClearCalls()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls.clear();
}

// Checks go from the outside in: method, credentials, XML, envelope, operation, namespace,
// children. The first failure goes through refuse, and only a request that passes them all reaches
// the state. The lock is held to the end, so requests are answered one at a time and setters wait
// meanwhile.
PortalReply PortalSoapPeer::Answer(const PortalRequest& request)
{
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    PortalSoapCall call;
    // Capping the offset keeps substr from throwing on a path shorter than the folder.
    call.service = request.path.substr(std::min(folder_.size(), request.path.size()));
    call.action = request.Header("SOAPAction");
    // SOAP 1.1 clients normally send the action in quotes; they are removed for the comparison
    // with the operation's action.
    if (call.action.size() >= 2 && call.action.front() == '"' && call.action.back() == '"')
        call.action = call.action.substr(1, call.action.size() - 2);
    const std::string authorization = request.Header("Authorization");
    std::string password;
    // The scheme name may be in any case. With another scheme or no header, the user and password
    // stay empty and the rule of the service decides.
    if (strncasecmp(authorization.c_str(), "Basic ", 6) == 0)
    {
        const std::string pair = Base64Decode(authorization.substr(6));
        // Only the first colon separates, so "bob:a:b" is the user bob with the password "a:b".
        // Without a colon the whole text is the user name.
        const size_t colon = pair.find(':');
        call.user = pair.substr(0, colon);
        password = colon == std::string::npos ? "" : pair.substr(colon + 1);
    }
    // Records the call with whatever has been learned so far, then builds the reply, so refused
    // requests also appear in Calls with their problem. Status 500 carries a client fault; the
    // others have an empty body, and 401 adds the Basic challenge.
    auto refuse = [&](int status, const std::string& problem, const std::string& faultString)
    {
        call.status = status;
        call.problem = problem;
        s.calls.push_back(call);
        if (status != 500)
        {
            PortalReply reply = SoapReply(status, "");
            if (status == 401)
                reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"portal\"");
            return reply;
        }
        return SoapReply(500, FaultBody("soapenv:Client", faultString, "", "", "", 0));
    };

    if (request.method != "POST")
        return refuse(405, "method " + request.method, "");
    const State::Auth& auth = s.auth[call.service];
    bool allowed = auth.kind == State::Auth::None;
    if (auth.kind == State::Auth::Fixed)
        allowed = call.user == auth.user && password == auth.password;
    if (auth.kind == State::Auth::Users)
    {
        auto user = s.users.find(call.user);
        // The tests for empty stop a user set up without a password or token from being let in
        // with an empty one.
        allowed = user != s.users.end() &&
                  ((!user->second.password.empty() && password == user->second.password) ||
                   (!user->second.token.empty() && password == user->second.token));
    }
    if (!allowed)
        return refuse(401, "credentials of \"" + call.user + "\" refused", "");

    // XML_PARSE_NONET keeps the parser off the network, and the other two options stop it from
    // printing to the error output. The problem is reported through refuse instead.
    xmlDoc* document =
        xmlReadMemory(request.body.data(), static_cast<int>(request.body.size()), "request.xml",
                      nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (document == nullptr)
        return refuse(500, "request is not well-formed XML", "Malformed request: not well-formed");
    // Frees the document on each of the returns below. The node pointers are valid only while it
    // lives, which is why names and values are copied into call.
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> owned(document, xmlFreeDoc);
    xmlNode* envelope = xmlDocGetRootElement(document);
    if (envelope == nullptr || Name(envelope) != "Envelope" ||
        NamespaceOf(envelope) != kSoapEnvelope)
        return refuse(500, "the document is not a SOAP 1.1 envelope", "Malformed request");
    xmlNode* body = nullptr;
    // Header elements may come before the Body but not after it, and nothing else may stand beside
    // them.
    for (xmlNode* child : Elements(envelope))
        if (Name(child) == "Body" && NamespaceOf(child) == kSoapEnvelope)
            body = child;
        else if (Name(child) != "Header" || NamespaceOf(child) != kSoapEnvelope || body != nullptr)
            return refuse(500, "unexpected envelope child " + Name(child), "Malformed request");
    if (body == nullptr || Elements(body).size() != 1)
        return refuse(500, "the body must hold one request element", "Malformed request");
    xmlNode* element = Elements(body)[0];
    call.operation = Name(element);
    call.namespaceUri = NamespaceOf(element);
    const Operation* op = FindOperation(call.operation);
    // The SOAPAction has to belong to the very operation in the body; a known action with another
    // request element is refused.
    if (op == nullptr || call.action != op->action)
    {
        // Put together before call.operation is cleared below, because the text quotes the name
        // that was sent.
        const std::string problem =
            op == nullptr ? "no operation " + call.operation
                          : "SOAPAction \"" + call.action + "\" does not name " + call.operation;
        call.operation = op == nullptr ? "" : call.operation;
        return refuse(500, problem, "Operation not found: " + call.action);
    }
    // namespaces is a bit mask of the rows the operation is offered in. For wsdlVersioned
    // operations the same URI followed by "/v1_1" is accepted as well.
    bool namespaceKnown = false;
    for (const NamespaceRow& row : kNamespaces)
        if ((op->namespaces & row.bit) != 0 &&
            (call.namespaceUri == NamespaceUri(row) ||
             (op->wsdlVersioned && call.namespaceUri == NamespaceUri(row) + "/v1_1")))
            namespaceKnown = true;
    if (!namespaceKnown)
        return refuse(500, "namespace \"" + call.namespaceUri + "\" is not one of " + op->element,
                      "The endpoint reference (EPR) for the operation not found");
    // A separate pointer is needed because ParseChildren advances the one it is given;
    // op->children must stay at its start.
    const char* grammar = op->children;
    // The children must be in the namespace of the request element itself, so a request cannot mix
    // two accepted namespaces.
    const std::string problem =
        CheckChildren(element, ParseChildren(grammar), call.namespaceUri, "", call.values);
    if (!problem.empty())
        return refuse(500, problem, problem);

    // The operation is accepted: an injected failure, or the portal's answer.
    std::optional<PortalInjection> injection;
    // The operation's own injection comes before "*". A count above 0 goes down with each use, a
    // negative one does not run out, and 0 is spent: with times 2, the first two calls get the
    // injection and the third falls through to "*".
    for (const std::string& key : {call.operation, std::string("*")})
    {
        auto found = s.injections.find(key);
        if (found != s.injections.end())
        {
            if (found->second.times == 0)
                continue;
            injection = found->second;
            if (found->second.times > 0)
                --found->second.times;
            break;
        }
    }
    const size_t overlong = injection ? injection->overlong : 0;
    Values values;
    PortalReply reply;
    // Runs even when an injection will replace the reply, so the state changes as if the request
    // had succeeded. A client that gets a reset on CreateRoomRequest has still created the room.
    std::optional<Fault> fault = Operate(s, *op, call, values, overlong);
    // Overrides the count only in answers that have one, which allows a total that does not fit
    // the entries sent.
    if (injection && injection->total && values.Has("total"))
        values.Number("total", *injection->total);
    if (injection && injection->ok)
        values.Text("OK", *injection->ok);
    if (fault)
        reply = SoapReply(500, FaultBody("soapenv:Server", fault->string, fault->detail,
                                         fault->message, call.namespaceUri, overlong));
    else
    {
        // The answer is nested from the inside: content, then the response element in the
        // request's own namespace, then the envelope. overlong is applied to the content alone and
        // the outer layers get 0.
        const std::string content = values.Fill(ContentTemplate(op->response), overlong);
        const std::string answer = Values()
                                       .Raw("response", op->response)
                                       .Raw("ns", call.namespaceUri)
                                       .Raw("content", content)
                                       .Fill(kResponse, 0);
        reply = SoapReply(200, Values().Raw("body", answer).Fill(kEnvelope, 0));
    }
    // Only one of the cases applies, in this order: reset, redirect, own body, malformed, fault,
    // bare status. A status given with a body or fault is used for it in place of 200 or 500.
    if (injection)
    {
        const PortalInjection& i = *injection;
        reply.delayMs = i.delayMs;
        // The malformed case cuts the text in the middle of its first "</ns1:" tag, keeping three
        // characters of it, so "<a></ns1:b>" ends as "<a></n". A body without such a tag is cut in
        // half.
        if (i.reset)
            reply.reset = true;
        else if (i.redirect != 0)
        {
            reply = SoapReply(i.redirect, "");
            reply.location = i.location;
        }
        else if (i.body)
            reply = SoapReply(i.status != 0 ? i.status : 200, *i.body);
        else if (i.malformed)
            reply.body = reply.body.substr(0, reply.body.find("</ns1:") != std::string::npos
                                                  ? reply.body.find("</ns1:") + 3
                                                  : reply.body.size() / 2);
        else if (i.fault)
            reply = SoapReply(i.status != 0 ? i.status : 500,
                              FaultBody(i.faultCode, i.faultString, i.detail, i.detailMessage,
                                        call.namespaceUri, overlong));
        else if (i.status != 0)
            reply.status = i.status;
        // Set after the cases because several of them assign a new reply, which would lose the
        // delay.
        reply.delayMs = i.delayMs;
    }
    // A reset connection gives the client no status, so 0 is recorded for it. The status is taken
    // last, to show what was really sent after injection.
    call.status = reply.reset ? 0 : reply.status;
    s.calls.push_back(call);
    return reply;
}

} // namespace qelpeer
