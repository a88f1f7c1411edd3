#pragma once
// The RAVO side of the test conference manager: it serves one endpoint
// connection at a time on loopback (plain or TLS), either accepted on its
// own listening port or dialled to the endpoint with a Connect command. It
// checks every notification the endpoint sends (protocol version, sender id,
// message ids counting up from the first, one line, no XML declaration),
// answers each as the script says, sends commands and keeps every document
// it saw. Everything is done on the peer's own thread; the test's calls only
// queue and read.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qelpeer
{

// How the manager answers one kind of notification.
struct RavoAnswer
{
    enum Kind
    {
        Ack,          // the acknowledgement with `code`
        Silence,      // nothing
        Hold,         // the acknowledgement, kept until ReleaseHeld()
        WrongId,      // the acknowledgement with MessageId + 1000
        OtherKind,    // an acknowledgement of another notification (Join <-> Heartbeat)
        WrongVersion, // the acknowledgement with Version 1.7
        Error,        // a MessageError with `code`
    };
    Kind kind = Ack;
    // JoinAck: reject code (3 OK); HeartbeatAck: status (2 OK);
    // EndpointChanged and AppEvent: result code (0 OK); Error: the error.
    int code = -1;
};

// One document the manager received, with what it read from it.
struct RavoDocument
{
    std::string text;
    int type = 0;    // 1 command ... 5 message error
    int subType = 0; // the inner choice; the error value for type 5
    unsigned messageId = 0;
    std::string senderId;
    std::string version;
    std::string appData; // the payload of an AppEvent notification (a Zcap document)
};

// A bind-user request as the manager sends it; empty texts and negative
// numbers are left out of the document.
struct ZcapBindUser
{
    std::string user;
    std::string challenge;
    std::string displayName;
    std::string language;
    int sendLimit = -1;    // Local/None bit-rate limit
    int receiveLimit = -1; // Remote/None bit-rate limit
    bool dscp = false;     // the five values below are sent
    unsigned signaling = 0, video = 0, audio = 0, data = 0, oam = 0;
};

// One media channel of a media-control request ("Audio", "Local", ...).
struct ZcapChannel
{
    std::string type;
    std::string source;
};

// How a Zcap request of the manager ended as far as the manager can see:
// the responses the endpoint sent for its RequestID (0 while none came; a
// request the endpoint closes without answer never gets one).
struct ZcapOutcome
{
    int responses = 0;
    std::string code;              // "OK" or "Error"
    std::string reason;            // the ReasonCode text
    std::string challengeResponse; // of a bind-user response
    std::string document;          // the last response
};

class RavoManager
{
  public:
    // address: "127.0.0.1" or "::1"; certificate and key (PEM files) make it
    // a TLS server. Port 0 picks a free port. Needs QelCsRavoInitialize.
    RavoManager(const std::string& address, const std::string& managerId,
                const std::string& endpointId, const std::string& certificate = "",
                const std::string& key = "");
    ~RavoManager();
    RavoManager(const RavoManager&) = delete;
    RavoManager& operator=(const RavoManager&) = delete;

    bool ok() const { return listenFd_ >= 0; }
    int port() const { return port_; }
    std::string AddressText() const;

    // The answer to a notification by its name ("Join", "Exit", "Heartbeat",
    // "EndpointChanged", "AppEvent", "ConnCheck").
    void Script(const std::string& notification, RavoAnswer answer);
    // The version every notification must carry ("1.6.2", "1.06", "1.05")
    // and the first message id expected.
    void Expect(const std::string& version, unsigned firstMessageId = 0);
    void ReleaseHeld();
    // The participant id the Join answer gives the endpoint ("participant-1"
    // unless set): endpoints in one conference need ids of their own.
    void SetParticipantId(const std::string& participantId);

    // Dials the endpoint (host:port, TLS when its CA file is given) and
    // sends Connect naming endpointId; the connection then replaces the
    // current one.
    bool Dial(const std::string& hostPort, const std::string& endpointId,
              const std::string& caFile = "");
    // Sends a whole document as one frame on the current connection; false
    // without one. Command returns the MessageId it used (the builders take
    // the id and the manager id).
    bool SendText(const std::string& text);
    using Builder = std::function<std::string(unsigned messageId, const std::string& managerId)>;
    // A command by its name ("StartUpdates", "JoinConf", "LeaveConf",
    // "StartRing", "StopRing", "StartAlert", "StopAlert", "EndpointStatus",
    // "AppMsg", "Reset"; option: the reset type or the stop-alert reason);
    // empty for an unknown name.
    static std::string BuildCommand(const std::string& name, unsigned messageId,
                                    const std::string& managerId, int option = 0);
    // A JoinConf naming the router the endpoint is to call: its id and its
    // address (the router's URI).
    static std::string BuildJoinConf(unsigned messageId, const std::string& managerId,
                                     const std::string& conferenceId, const std::string& routerId,
                                     const std::string& routerAddress);
    // An AppMsg command carrying the given payload (a Zcap document).
    static std::string BuildAppMsg(unsigned messageId, const std::string& managerId,
                                   const std::string& payload);
    // The answer the manager expects to a bind-user challenge, computed by
    // the manager's own code from the shared design values ("" when either
    // input is empty).
    static std::string ChallengeResponse(const std::string& challenge,
                                         const std::string& mixingString);
    unsigned SendCommand(const Builder& build);

    // Zcap request bodies (the element inside Request, after its RequestID).
    static std::string ZcapBindUserBody(const ZcapBindUser& request);
    static std::string ZcapUnbindUserBody();
    // command: "Mute", "Unmute", "Silence", "Pause", ...
    static std::string ZcapMediaControlBody(const std::string& command,
                                            const std::vector<ZcapChannel>& channels);
    // lecture: -1 absent, 0 false, 1 true; muteAudio likewise; an empty
    // presenter is left out. handDismissed sends the user-status form
    // instead (the hand-dismissed notification).
    static std::string ZcapLectureModeBody(int lecture, const std::string& presenter, int muteAudio,
                                           bool handDismissed = false);
    // Sends a body as a Zcap request in an AppMsg command, numbered by the
    // manager from 1; its RequestID.
    unsigned SendZcapRequest(const std::string& body);
    // The responses to a request so far, and a wait for the first one
    // (false when none came within `seconds` of real time).
    ZcapOutcome ZcapEnded(unsigned requestId);
    bool WaitZcapAnswer(unsigned requestId, ZcapOutcome* out, double seconds = 5);
    // Drops the current connection.
    void Hangup();

    std::vector<RavoDocument> Received();
    // The first document of the given type and sub-type received after
    // index `from`, waiting up to `seconds` of real time.
    bool WaitFor(int type, int subType, RavoDocument* out, size_t from = 0, double seconds = 5);
    size_t Count();
    // What the checks found wrong, one line each.
    std::vector<std::string> Problems();
    int Accepted() const { return accepted_; }
    // Frames written to the endpoint so far, each counted from just before
    // its write: whatever the endpoint has received is in the count.
    size_t SentCount() const { return sent_; }
    bool Connected();

  private:
    void Run();
    void Serve(int fd, void* ssl);
    void Handle(const std::string& text);
    std::string Answer(const RavoDocument& doc, const RavoAnswer& answer);
    void Problem(const std::string& line);
    void NoteZcapResponse(const std::string& document);

    std::string address_;
    std::string managerId_;
    std::string endpointId_;
    int listenFd_ = -1;
    int port_ = 0;
    void* serverContext_ = nullptr; // SSL_CTX

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, RavoAnswer> script_;
    std::string version_;
    std::string participantId_ = "participant-1";
    unsigned nextNotificationId_ = 0;
    unsigned nextCommandId_ = 0;
    std::vector<RavoDocument> received_;
    unsigned nextZcapRequestId_ = 1;
    std::map<unsigned, ZcapOutcome> zcapOutcomes_;
    std::vector<std::string> problems_;
    std::vector<std::string> outbound_; // frames to write
    std::vector<std::string> held_;     // held answers (frames)
    int dialledFd_ = -1;                // handed from Dial to the thread
    void* dialledSsl_ = nullptr;
    bool hangup_ = false;
    bool connected_ = false;

    std::atomic<int> accepted_{0};
    std::atomic<size_t> sent_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace qelpeer
