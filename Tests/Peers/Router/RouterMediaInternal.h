#pragma once
// The router's media side, so far only its ICE presence: an RTP and an
// RTCP socket on loopback for each of the three media connections (video,
// audio, application), offered as host candidates under one ICE-lite
// credential pair, and a thread that answers the connectivity checks that
// arrive on them. Once relaying, every other packet that arrives on one of
// them goes on to every other member seen on that socket.
//
// Members known by the addresses their offers name are told apart: every
// source id (SSRC) a member sends is renumbered into one the router hands
// out, the same for every other member, since each endpoint numbers its own
// sources from 1; RTCP that names a renumbered source goes back to its
// owner under the owner's own id. The energy element of the members' audio
// RTP orders them, loudest first.
#include <netinet/in.h>

#include <functional>
#include <string>
#include <vector>

#include "RouterPeer.h"
#include "SDK/Qel/Signaling/QelConnection.h"

struct RouterMedia;

// event is told "checked <connection id> <rtp|rtcp>" the first time a check
// that carries our credentials is answered on that socket, "nominated ..."
// the first time such a check nominates its pair, and, once relaying,
// "relaying <connection id> <rtp|rtcp> from <port>" for the first packet of
// each sender. orderChanged is told, on the relay's thread, whenever the
// order of the members by loudness changes. NULL when the sockets cannot be
// opened.
RouterMedia* RouterMediaCreate(std::function<void(const std::string&)> event,
                               std::function<void()> orderChanged = {});
void RouterMediaDestroy(RouterMedia* media);
// The connections that answer the offered ones (ids 1 to 3; others get
// none): the offered payload formats and audio energy element, our
// candidates and credentials. The offering member (uri) is known from then
// on by the addresses its offer names. The candidates are named on `udp`.
bool RouterMediaAnswer(RouterMedia* media, QelTransport* udp, const std::string& uri,
                       const QelVector_QelConnection* offered, QelVector_QelConnection* answer);

// Where a member's packets come from: its address on one component of one
// connection.
struct RouterMediaAddress
{
    uint32_t connectionId;
    int32_t component; // QEL_COMPONENT_RTP or QEL_COMPONENT_RTCP
    sockaddr_in address;
};
// A member by its addresses and the id of the energy element in its audio
// RTP (0: it sends none). It is last in the order by loudness until it is
// heard; it receives on its addresses from now on. A member added again
// keeps its place and takes the new addresses.
void RouterMediaAddMember(RouterMedia* media, const std::string& uri,
                          const std::vector<RouterMediaAddress>& addresses, uint8_t energyId);
void RouterMediaRemoveMember(RouterMedia* media, const std::string& uri);
// The id the other members know the member's source id (or any SSRC it
// sends) by: handed out at the first ask, the same from then on.
uint32_t RouterMediaSourceId(RouterMedia* media, const std::string& uri, uint32_t id);
// The members, loudest first, as the endpoint's own energy ranker ranks
// them: a member passes another only when clearly louder, so the order does
// not flap between members of about the same level. Those not ranked come
// last, in the order they came.
std::vector<std::string> RouterMediaLoudest(RouterMedia* media);

// From now on RTP and RTCP that arrive on a socket go to the other members
// seen on it (a member is known by the address its packets come from).
void RouterMediaRelay(RouterMedia* media);
// From now on that share (0-100) of the video RTP relayed is dropped at
// random (the same packets each run).
void RouterMediaSetVideoLoss(RouterMedia* media, uint32_t percent);
// From now on the video RTP that reaches the router (before any loss) is
// kept; when the router goes, the AVC base layer of the stream that sent
// the most packets, in sequence order and each packet once, is written to
// the Annex B file, and when each picture's first packet arrived to
// <file>.times. Not while secured.
void RouterMediaRecordVideo(RouterMedia* media, const std::string& annexBPath);
// From now on (drop true) the connectivity checks go unanswered.
void RouterMediaDropStun(RouterMedia* media, bool drop);
// From now on the answers to connections offered with SRTP keys describe
// the same suite and carry a master key of the router's own for each
// member's connection: the SRTP and SRTCP that arrive are checked and
// decrypted with libsrtp2 under the member's offered key (what fails
// authentication goes no further), and what is relayed to a member is
// protected under the key the router gave it. libsrtp2 is one per process:
// where the process's SRTP plug-in brought it up already, the router uses it
// as it is (with the plug-in's ciphers behind it).
void RouterMediaSecure(RouterMedia* media);
// On one connection (1 to 3), or on all of them (0).
RouterSrtpCounts RouterMediaSrtpCounts(RouterMedia* media, uint32_t connectionId);
// The loopback port of a connection's component (0 when there is none).
uint16_t RouterMediaPort(RouterMedia* media, uint32_t connectionId, int32_t component);
