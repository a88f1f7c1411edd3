#pragma once
// What a conference router offers its members beyond membership, apart from
// any transport: the conference-data focus (a member that joins gets the
// tables as they stand, a member's Publish becomes one Notify to every
// member, a member that leaves takes its rows along), the relay of
// conference messages (to the addressee, or to every other member), and the
// server's Zcap engine on the conference-information channel, which answers
// subscriptions and published capabilities, records the remote-control
// indications and responses it gets, and sends FECC endpoint and conference
// information updates.
//
// Zcap travels as participant data "Camera" or as conference data
// "Recording"; a request is answered on the path it came by. Every method
// may be called from any thread; the sends run under the services' lock and
// must not call back into them.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ConferenceServicesSends
{
    // Conference generic data to one member; from "" is the conference itself.
    std::function<bool(const std::string& to, const std::string& from, const std::string& dataId,
                       const std::string& content)>
        conferenceData;
    // Participant data to one member.
    std::function<bool(const std::string& to, const std::string& dataId, const std::string& data)>
        participantData;
};

// The Zcap documents the engine sends, whole.
std::string ZcapFeccEndpointUpdate(const std::vector<std::string>& uris, unsigned requestId);
// Each of webcasting and recording: "" leaves it out, else "true" or "false".
std::string ZcapConferenceInfoUpdate(const std::string& webcasting, const std::string& recording,
                                     unsigned requestId);

class ConferenceServices
{
  public:
    explicit ConferenceServices(ConferenceServicesSends sends);
    ~ConferenceServices();
    ConferenceServices(const ConferenceServices&) = delete;
    ConferenceServices& operator=(const ConferenceServices&) = delete;

    void Joined(const std::string& uri);
    void Left(const std::string& uri);
    // to "": addressed to the conference.
    void ConferenceData(const std::string& from, const std::string& to, const std::string& dataId,
                        const std::string& content);
    void ParticipantData(const std::string& from, const std::string& dataId,
                         const std::string& data);

    // EventNotify requests to one member, on "Camera" and "Recording".
    bool SendFeccEndpointUpdate(const std::string& to, const std::vector<std::string>& uris);
    bool SendConferenceInfoUpdate(const std::string& to, const std::string& webcasting,
                                  const std::string& recording);

    // What the Zcap engine received, one line each, in order:
    // "EventSubscribe <from> <event type>", "PublishCapabilities <from>",
    // "RemoteControl <from> <source> <destination> <control> [<id>] [<data>]",
    // "Response <from> <request id> <code>", "unparsed <from>".
    std::vector<std::string> Zcap();

  private:
    struct State;
    std::unique_ptr<State> state_;
};
