#pragma once
// The router's media side, so far only its ICE presence: an RTP and an
// RTCP socket on loopback for each of the three media connections (video,
// audio, application), offered as host candidates under one ICE-lite
// credential pair, and a thread that answers the connectivity checks that
// arrive on them. Once relaying, every other packet that arrives on one of
// them goes on unchanged to every other member seen on that socket.
#include <functional>
#include <string>

#include "SDK/Qel/Signaling/QelConnection.h"

struct RouterMedia;

// event is told "checked <connection id> <rtp|rtcp>" the first time a check
// that carries our credentials is answered on that socket, "nominated ..."
// the first time such a check nominates its pair, and, once relaying,
// "relaying <connection id> <rtp|rtcp> from <port>" for the first packet of
// each sender. NULL when the
// sockets cannot be opened.
RouterMedia* RouterMediaCreate(std::function<void(const std::string&)> event);
void RouterMediaDestroy(RouterMedia* media);
// The connections that answer the offered ones (ids 1 to 3; others get
// none): the offered payload formats, our candidates and credentials.
bool RouterMediaAnswer(RouterMedia* media, const QelVector_QelConnection* offered,
                       QelVector_QelConnection* answer);
// From now on RTP and RTCP that arrive on a socket go to the other members
// seen on it (a member is known by the address its packets come from).
void RouterMediaRelay(RouterMedia* media);
// The loopback port of a connection's component (0 when there is none).
uint16_t RouterMediaPort(RouterMedia* media, uint32_t connectionId, int32_t component);
