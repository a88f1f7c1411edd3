#pragma once
// The protocol stack as its stack connections use it. The rest of the stack
// (listeners, the remote-entity map, the receiver table, the delete thread)
// joins this record when it lands; until then StandIns/ implements the
// operations below for the tests.
#include "SDK/Qel/Os/QelAllocator.h"

struct QelRemoteEntity;
struct QelStackConnection;

struct QelProtocolStack
{
    QelAllocator* allocator; // remote entities, stack connections, strings, vectors
};

// A complete packet arrived on the connection from srcUri: the remote entity
// the connection belongs to (attaching a new inbound connection on the way),
// with a reference for the caller; NULL drops the packet (the connection was
// detached or closed, or no listener serves its socket).
QelRemoteEntity* QelProtocolStackAttachConnection(QelProtocolStack* stack, const char* srcUri,
                                                  QelStackConnection* connection);
