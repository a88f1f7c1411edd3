#pragma once
// Scripting of the recording protocol-stack stand-in. AttachConnection does
// what the stack does with a connection's state (a new connection becomes
// attached to the remote entity of the srcUri, an attached one stays with its
// own, a detached or closed one gets NULL) and finds or creates the remote
// entity of the srcUri in a table of its own; srcUris marked refused get NULL.
// ProcessPacket keeps the packet as its encoding.
#include <string>
#include <vector>

struct QelRemoteEntity;
struct QelStackConnection;

struct QelRemoteEntityPacketForTesting
{
    std::string remoteUri;
    QelStackConnection* connection; // the connection attached to the remote entity, or NULL
    std::string packet;             // encoded without namespace
};

// A remote entity of the stand-in (one reference for the caller).
QelRemoteEntity* QelRemoteEntityGetForTesting(const char* uri);
// The references the remote entity holds now (lookups minus RemoveReference).
int QelRemoteEntityGetReferencesForTesting(const QelRemoteEntity* remote);
std::vector<QelRemoteEntityPacketForTesting> QelRemoteEntityPacketsForTesting();
void QelProtocolStackRefuseSrcUriForTesting(const char* srcUri);
// Forgets packets, refusals and remote entities.
void QelProtocolStackResetForTesting();
