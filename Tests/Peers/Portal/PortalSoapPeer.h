#pragma once
// The portal's SOAP web services on loopback: the seven service paths under
// the services folder, every operation of the portal client found from its
// SOAPAction and request element, requests checked (well-formed, known
// namespaces, the operation's children in order) and Basic credentials
// checked per service. Answers are written from text templates of the
// portal's replies, filled from a scriptable portal state (users, a
// directory, contacts, rooms, one running conference, version, features,
// banners, ...). Any operation can be made to fail: a status, a SOAP Fault,
// a redirect, a delay, a reset, a broken or overlong answer, N times or
// always.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Tests/Peers/Portal/PortalPeer.h"

namespace qelpeer
{

// One directory entity: a member, a room or a legacy endpoint. Empty texts
// and unset flags are left out of the answers.
struct PortalEntity
{
    std::string entityID;
    std::string participantID;
    std::string type = "Member"; // EntityType: "Member", "Room", "Legacy", ...
    std::string ownerID;
    std::string displayName;
    std::string extension;
    std::string emailAddress;
    std::string tenant;
    std::string description;
    std::string language;
    std::string memberStatus; // "Online", "Offline", "Busy", ...
    std::string memberMode;   // "Available", "Away", "DoNotDisturb"
    std::optional<bool> canCallDirect, canJoinMeeting, canControl, audio, video, appshare;
    std::string roomStatus; // "Empty", "Full", "Occupied"
    // Rooms: their RoomMode is sent when the type is "Room" or hasRoomMode.
    bool hasRoomMode = false;
    std::string roomKey; // the guest key of the room's URL
    std::string roomURL;
    bool isLocked = false;
    std::string roomPIN;
    std::string moderatorPIN;
    std::string webCastURL;
    std::string webCastPIN;
};

// The running conference: its participants, moderation state and recorder.
struct PortalConference
{
    std::string conferenceID;
    std::string roomID; // the room entity it runs in
    std::vector<PortalEntity> participants;
    long long recorderID = 0; // 0: not recording
    bool recordingPaused = false;
    bool audioServerMuted = false;
    bool videoServerMuted = false;
    std::vector<std::string> mutedAudio, stoppedVideo, raisedHands; // participant ids, guest names
};

// What a sign-in answer carries beside the access key (empty: left out).
struct PortalLoginAnswer
{
    std::string pak;  // empty: "pak-" + user name
    std::string pak2; // empty: left out
    std::string vmaddress;
    std::string proxyaddress;
    std::string reverseProxy;
    std::string clientIPAddress;
    std::string loctag;
    bool noPak = false; // send "pak" empty
};

// A failure to inject into one operation's answer. The first set field in
// this order decides the kind: reset, delayMs (then the rest), redirect,
// body, malformed, fault, status; overlong applies to any templated answer.
struct PortalInjection
{
    int status = 0;        // non-zero: this HTTP status (with the normal body unless fault)
    bool fault = false;    // a SOAP Fault (status 500 unless status is set)
    std::string faultCode; // default "soapenv:Server"
    std::optional<std::string> faultString; // unset: no faultstring element
    std::string detail;                     // detail alternative, e.g. "WrongPINFault"; "": none
    std::string detailMessage;              // its ErrorMessage
    int redirect = 0;                       // 301 or 302 ...
    std::string location;                   // ... to this Location
    int delayMs = 0;                        // wait before the answer
    bool reset = false;                     // abort the connection
    bool malformed = false;                 // the answer cut off inside an element
    std::optional<std::string> body;        // this body, verbatim (status 200 unless set)
    size_t overlong = 0;                    // every text of the answer this many characters long
    std::optional<long long> total;         // the answer's "total", whatever the list holds
    std::optional<std::string> ok;          // the answer's "OK" text in place of "OK"
    int times = -1;                         // -1: every request; N: the next N, then normal
};

// One SOAP request as the peer understood it.
struct PortalSoapCall
{
    std::string service;   // the service path below the services folder
    std::string action;    // SOAPAction without quotes
    std::string operation; // the request element's local name ("" when not found)
    std::string namespaceUri;
    std::string user;                                        // from the Basic credentials
    std::vector<std::pair<std::string, std::string>> values; // leaf children in order (path, text)
    int status = 0;                                          // the status answered
    std::string problem;                                     // why it was refused, "" when accepted
    std::string Value(const std::string& path) const;        // first value of that path, "" if none
    bool Has(const std::string& path) const;
};

class PortalSoapPeer : public PortalPeer
{
  public:
    // The seven services are served below servicesFolder ("/services/").
    explicit PortalSoapPeer(const std::string& certificate = "", const std::string& key = "",
                            const std::string& address = "127.0.0.1", int port = 0,
                            const std::string& servicesFolder = "/services/");
    ~PortalSoapPeer();

    // BaseUrl() + the services folder: the portal client's server URL.
    std::string ServicesUrl() const;
    static const std::vector<std::string>& Services();

    // --- credentials ---------------------------------------------------------
    // A user signs in with the password or with the token as password.
    void AddUser(const std::string& name, const std::string& password,
                 const std::string& token = "", const PortalEntity& account = {});
    // Per service: "users" (any user's password or token; the default of the
    // user, v1_1, CAC, desktop and license services), "none" (no check; the
    // guest and general services), or one fixed pair.
    void RequireUsers(const std::string& service);
    void RequireNothing(const std::string& service);
    void RequireCredentials(const std::string& service, const std::string& user,
                            const std::string& password);

    // --- directory, contacts, rooms, conference ----------------------------
    void AddEntity(const PortalEntity& entity);
    // count members "Member 0001".. with entity ids "m0001".., extensions
    // "5000"+i, spread over the member statuses.
    void GenerateDirectory(int count);
    void AddContact(const std::string& entityID);
    // A room entity (type "Room", RoomMode sent); its owner's rooms are what
    // SearchByEntityID lists.
    void AddRoom(const PortalEntity& room);
    bool UpdateRoom(const std::string& entityID, const PortalEntity& room);
    std::optional<PortalEntity> Entity(const std::string& entityID);
    std::vector<std::string> Contacts();
    void SetConference(const PortalConference& conference);
    PortalConference Conference();
    void SetRecorders(const std::vector<std::pair<std::string, std::string>>& prefixAndDescription);

    // --- portal facts -------------------------------------------------------
    void SetVersion(const std::string& version);
    void SetFeatures(const std::vector<std::pair<std::string, bool>>& features);
    void SetPrefix(const std::string& prefix);
    void SetLoginType(const std::string& type,
                      const std::string& url = ""); // "" type: element left out
    struct LoginAttempt
    {
        std::string result, sourceIPAddress, attemptTime;
    };
    void SetBanners(const std::string& login, const std::string& welcome,
                    const std::string& passwordExpiry, const std::vector<LoginAttempt>& attempts);
    void SetClientVersion(const std::string& currentTag, const std::string& installerUri);
    void SetLoginAnswer(const PortalLoginAnswer& answer);
    // The sign-in answers' vmaddress names this manager: "identity@address",
    // with ";transport=TLS" when tls.
    void SetManager(const std::string& identity, const std::string& address, bool tls = false);
    // That user's sign-in answers name a manager of its own (a manager
    // serves one endpoint).
    void SetUserManager(const std::string& user, const std::string& identity,
                        const std::string& address, bool tls = false);
    void SetAuthToken(const std::string& token);
    void SetBrowserAccessKey(const std::string& key);
    void SetAccessOptions(const std::vector<std::pair<std::string, std::string>>& options);

    // --- failures -------------------------------------------------------------
    // operation: the request element's local name ("LogInRequest"), or "*"
    // for every operation without an injection of its own.
    void Inject(const std::string& operation, const PortalInjection& injection);
    void ClearInjections();

    // --- what arrived -----------------------------------------------------------
    std::vector<PortalSoapCall> Calls();
    void ClearCalls();

    // The answer to one request, without the network (the handler's work).
    PortalReply Answer(const PortalRequest& request);

    struct State; // the portal's state, behind its own lock

  private:
    State* state_;
    std::string folder_;
};

// The XML text of a value: & < > " ' escaped.
std::string PortalXmlEscape(const std::string& text);

} // namespace qelpeer
