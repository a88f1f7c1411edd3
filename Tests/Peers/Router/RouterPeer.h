#pragma once
// A conference router on loopback: a Ravu signalling stack listening on TCP
// at an address of the test's choosing, on its own socket/timer loop and
// transport, that answers every call as scripted and can end the call it
// holds. One call at a time.
#include <cstdint>
#include <string>

enum RouterAnswer
{
    ROUTER_ACCEPT = 0, // accept as soon as the caller's offer is in
    ROUTER_REFUSE = 1, // refuse with the scripted code (1 rejected, 2 busy, ...)
    ROUTER_DELAY = 2,  // hold the call until RouterPeerAnswer
};

struct RouterPeer;

// uri: the router's identity ("ravu:router@127.0.0.1:5070;transport=TCP");
// address: where it listens ("127.0.0.1:5070"). NULL when it cannot listen.
RouterPeer* RouterPeerCreate(const char* uri, const char* address);
void RouterPeerDestroy(RouterPeer* router);
void RouterPeerSetAnswer(RouterPeer* router, RouterAnswer answer, int32_t refuseCode);
// Accepts a held call once its offer is in (waits up to two seconds for it).
bool RouterPeerAnswer(RouterPeer* router);
// Ends the call the router holds.
bool RouterPeerEndCall(RouterPeer* router);
// From the next call on, the answer offers one audio connection with the
// one format (payload type, codec name, clock rate, channels) at
// 127.0.0.1:mediaPort (RTP) and mediaPort + 1 (RTCP), and every RTP packet
// that arrives there is forwarded unchanged to 127.0.0.1:forwardPort.
// False when the ports cannot be bound.
bool RouterPeerForwardAudio(RouterPeer* router, uint32_t payloadType, const char* codec,
                            uint32_t clockRate, uint32_t channels, uint16_t mediaPort,
                            uint16_t forwardPort);
// What happened, one event a line: "call", "refused <code>", "accepted",
// "ended by caller", "ended".
std::string RouterPeerEvents(RouterPeer* router);
