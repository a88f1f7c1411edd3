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
// What happened, one event a line: "call", "refused <code>", "accepted",
// "ended by caller", "ended".
std::string RouterPeerEvents(RouterPeer* router);
