#pragma once
// A conference router on loopback: a Ravu signalling stack listening on the
// process's registered TCP transport at an address of the test's choosing,
// with its own timer loop, hosting one conference named after the router's
// URI (its user part). It answers calls as a focus, as scripted, with host
// candidates on loopback for each offered media connection (answering ICE
// checks as a lite agent), and admits every member whose join names its
// conference: the roster follows the members as they join and leave, and
// the test chooses the selection each member sees. It can also call a
// participant into the conference, forward one member's audio, and end the
// calls.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SDK/Qel/Signaling/QelShowParameters.h"

enum RouterAnswer
{
    ROUTER_ACCEPT = 0, // accept as soon as the caller's offer is in
    ROUTER_REFUSE = 1, // refuse with the scripted code (1 rejected, 2 busy, ...)
    ROUTER_DELAY = 2,  // hold the call until RouterPeerAnswer
};

struct RouterPeer;

// uri: the router's identity ("ravu:router@127.0.0.1:5070;transport=TCP");
// address: where it listens ("127.0.0.1:5070"). NULL when it cannot listen
// (no TCP transport registered, for one).
RouterPeer* RouterPeerCreate(const char* uri, const char* address);
// The router as above, listening with TLS instead (the PEM certificate
// chain and key files) over the process's TCP transport; uri names
// transport=TLS. Its answers to connections offered with SRTP keys carry
// the same suite and keys of its own: what reaches its media sockets is
// authenticated and decrypted with libsrtp2 under the member's key, and
// what it relays is protected again for each member.
RouterPeer* RouterPeerCreateSecured(const char* uri, const char* address, const char* certificate,
                                    const char* key);
void RouterPeerDestroy(RouterPeer* router);
// The packets libsrtp2 authenticated so far (SRTP, SRTCP), those it
// refused (failed authentication, a replay, or no key for the sender), and
// those that came from where a member that left sent from (its last RTCP
// after its leave, say), which no key covers any more, on
// one media connection (ids 1 to 3: video, audio, application) or on all of
// them (0). libsrtp2 is one per process: beside an endpoint whose SRTP
// plug-in brought it up, the router uses it as it is, with the plug-in's
// ciphers behind it.
struct RouterSrtpCounts
{
    uint32_t rtp;
    uint32_t rtcp;
    uint32_t failed;
    uint32_t late;
};
RouterSrtpCounts RouterPeerSrtpCounts(RouterPeer* router, uint32_t connectionId = 0);
void RouterPeerSetAnswer(RouterPeer* router, RouterAnswer answer, int32_t refuseCode);
// Accepts the held calls once an offer is in (waits up to two seconds for
// one).
bool RouterPeerAnswer(RouterPeer* router);
// Ends every call the router holds, and the memberships they carry.
bool RouterPeerEndCall(RouterPeer* router);
// Calls a participant, naming the conference in the offer; true when the
// offer went out.
bool RouterPeerCall(RouterPeer* router, const char* participantUri);
// The URIs of the conference's members, in the order they joined.
std::vector<std::string> RouterPeerMembers(RouterPeer* router);
// From the next roster a member fetches on, the roster also lists a person
// with no call behind it (a participant seen by the members, with no
// sources).
void RouterPeerListPerson(RouterPeer* router, const char* uri, const char* name);
// As above, the person offering one application source (a window share).
void RouterPeerListSharingPerson(RouterPeer* router, const char* uri, const char* name);
// Which participants the member memberUri sees, in order; it is told at
// once and again whenever its selection subscription starts.
bool RouterPeerSelect(RouterPeer* router, const char* memberUri,
                      const std::vector<std::string>& selected);
// From the next call on, the answer offers one audio connection with the
// one format (payload type, codec name, clock rate, channels) at
// 127.0.0.1:mediaPort (RTP) and mediaPort + 1 (RTCP), and every RTP packet
// that arrives there is forwarded unchanged to 127.0.0.1:forwardPort.
// False when the ports cannot be bound.
bool RouterPeerForwardAudio(RouterPeer* router, uint32_t payloadType, const char* codec,
                            uint32_t clockRate, uint32_t channels, uint16_t mediaPort,
                            uint16_t forwardPort);
// From the next call on, the answer offers one video connection with the
// one format (payload type, codec name, clock rate 90000) at
// 127.0.0.1:mediaPort (RTP) and mediaPort + 1 (RTCP), shows the member's
// video, and writes the AVC base layer of the RTP that arrives, with start
// codes, to the Annex B file. False when the ports cannot be bound or the
// file cannot be written.
bool RouterPeerExtractVideo(RouterPeer* router, uint32_t payloadType, const char* codec,
                            uint16_t mediaPort, const char* annexBPath);
// RTP packets of the video received so far.
uint32_t RouterPeerVideoPackets(RouterPeer* router);
// From now on the router relays each member's RTP and RTCP to the other
// members, names each member's offered sources in the roster, shows every
// source of a member whose call it accepts, and selects for each member all
// the others, the loudest first (by the energy element of their audio RTP;
// those not heard yet in the order they joined), telling a member again
// whenever its order changes. Every endpoint numbers its own sources from
// 1: the roster names them, and the relayed RTP and RTCP carry them, under
// ids the router hands out; RTCP about a source reaches its owner under the
// owner's own id. The order is noted as "loudest <uri> ..." whenever it
// changes.
void RouterPeerRelayMedia(RouterPeer* router);
// From now on that share (0-100) of the video RTP the router relays is
// dropped at random, from a fixed seed: loss on the links to the members.
void RouterPeerSetVideoLoss(RouterPeer* router, uint32_t percent);
// From now on the video RTP the router receives from the members, before
// the loss above, is kept; when the router is destroyed, the AVC base layer
// of the stream that sent the most packets, in sequence order and each
// packet once, is written to the Annex B file (not over SRTP), and when the
// first packet of each picture arrived (the monotonic clock in ms, one
// picture a line) to <file>.times.
void RouterPeerRecordVideo(RouterPeer* router, const char* annexBPath);
// From now on (drop true) the ICE checks that reach the router's media
// sockets go unanswered, as on a path that lets no STUN through.
void RouterPeerDropStun(RouterPeer* router, bool drop);
// The participants the member was last told it sees, in order.
std::vector<std::string> RouterPeerSelection(RouterPeer* router, const char* memberUri);
// One entry of a member's request for the video of its selection: the
// position in the selection, whether it is to be shown, and the show
// parameters as the router's server side decoded them.
struct RouterShowEntry
{
    uint32_t position;
    bool shown;
    QelShowParameters parameters;
};
// The member's requests for the video of its selection, in the order they
// arrived (kept after the member left).
std::vector<std::vector<RouterShowEntry>> RouterPeerShowRequests(RouterPeer* router,
                                                                 const char* memberUri);
// The router's loopback port for a media connection (connection ids 1 to
// 3, as the members offer them).
uint16_t RouterPeerMediaPort(RouterPeer* router, uint32_t connectionId, bool rtcp);
// What happened, one event a line: "call", "refused <code>", "accepted",
// "ended by caller <reason>", "ended", "placed", "answered",
// "joined <uri>", "left <uri> <reason>"; relaying, "relaying <connection id>
// <rtp|rtcp> from <port>" for the first packet of each sender.
std::string RouterPeerEvents(RouterPeer* router);

// What the router hands on from its conference, on the stack's threads,
// outside the router's lock, one call at a time: members as they join and leave, conference generic
// data (to "" when addressed to the conference) and participant data (the
// messages a member's call carries).
struct RouterConferenceHandler
{
    std::function<void(const std::string& uri)> joined;
    std::function<void(const std::string& uri)> left;
    std::function<void(const std::string& from, const std::string& to, const std::string& dataId,
                       const std::string& content)>
        conferenceData;
    std::function<void(const std::string& from, const std::string& dataId, const std::string& data)>
        participantData;
};
// Set before the first call; dataIds are the participant data ids the
// router's answers announce from then on. Returns once no call of the
// handler it replaces is running.
void RouterPeerSetConferenceHandler(RouterPeer* router, const RouterConferenceHandler& handler,
                                    const std::vector<std::string>& dataIds);
// Conference generic data to one member; from NULL: from the conference
// itself. False when the member is unknown or the send fails.
bool RouterPeerSendConferenceData(RouterPeer* router, const char* memberUri, const char* from,
                                  const char* dataId, const char* content);
// Participant data on the member's call.
bool RouterPeerSendParticipantData(RouterPeer* router, const char* memberUri, const char* dataId,
                                   const std::string& data);
