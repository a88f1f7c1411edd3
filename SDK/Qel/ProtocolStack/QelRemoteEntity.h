#pragma once
// A peer of the protocol stack, as the stack connections use it. The remote
// entity has not landed; StandIns/ implements these for the tests.
struct QelPacket;
struct QelRemoteEntity;

// Handles every item of a packet received from the peer.
void QelRemoteEntityProcessPacket(QelRemoteEntity* remote, QelPacket* packet);
// Drops a reference taken by a lookup (through the stack).
void QelRemoteEntityRemoveReference(QelRemoteEntity* remote);
// The peer's URI; "" when empty.
const char* QelRemoteEntityGetUri(const QelRemoteEntity* remote);
