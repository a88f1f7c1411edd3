// Recording stand-in for the protocol stack and the remote entities as the
// stack connections use them (see QelProtocolStackTesting.h).
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "QelProtocolStackTesting.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/ProtocolStack/QelProtocolPacket.h"
#include "SDK/Qel/ProtocolStack/QelProtocolStack.h"
#include "SDK/Qel/ProtocolStack/QelRemoteEntity.h"
#include "SDK/Qel/ProtocolStack/QelStackConnection.h"

// Attaching a new connection finds or creates the remote entity of its uri, links the two and
// marks the connection attached. Packets processed afterwards are kept as text next to that
// connection, and the ForTesting functions read the records back. One mutex guards the tables and
// reference counts; entities live until the reset.
struct QelRemoteEntity
{
    std::string uri;
    // Only a count: reaching zero frees nothing, so a test can still read it after the last
    // release.
    int references = 0;
    // Not owned; the connection most recently attached as new, or null if the entity was only
    // looked up.
    QelStackConnection* inbound = nullptr;
};

namespace
{
std::recursive_mutex g_mutex;
std::map<std::string, std::unique_ptr<QelRemoteEntity>> g_remotes;
std::set<std::string> g_refused;
std::vector<QelRemoteEntityPacketForTesting> g_packets;

// Adds a reference on each call, found or created. The caller must hold g_mutex.
QelRemoteEntity* Lookup(const std::string& uri)
{
    // Indexing inserts an empty slot for an unknown uri, so a null slot means the entity must be
    // created.
    std::unique_ptr<QelRemoteEntity>& slot = g_remotes[uri];
    if (!slot)
    {
        slot = std::make_unique<QelRemoteEntity>();
        slot->uri = uri;
    }
    ++slot->references;
    return slot.get();
}
} // namespace

QelRemoteEntity* QelProtocolStackAttachConnection(QelProtocolStack*, const char* srcUri,
                                                  QelStackConnection* connection)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // An attached connection keeps its own entity and gains a reference; srcUri and the refusals
    // are not consulted.
    if (connection->state == QEL_STACK_CONNECTION_ATTACHED)
        return Lookup(connection->remote->uri);
    // Tested before Lookup, so a refusal creates no entity and counts no reference.
    if (connection->state != QEL_STACK_CONNECTION_NEW || g_refused.count(srcUri) != 0)
        return nullptr;
    QelRemoteEntity* remote = Lookup(srcUri);
    connection->state = QEL_STACK_CONNECTION_ATTACHED;
    connection->remote = remote;
    remote->inbound = connection;
    return remote;
}

void QelRemoteEntityProcessPacket(QelRemoteEntity* remote, QelPacket* packet)
{
    QelAllocator allocator;
    QelMallocAllocatorConstruct(&allocator);
    QelString out;
    QelStringConstructDefault(&out, &allocator);
    // Encoded at once, so the record does not depend on the packet's lifetime.
    QelPacketEncodeRoot(packet, false, false, &out);
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_packets.push_back({remote->uri, remote->inbound,
                         std::string(QelStringGetCStr(&out), QelStringGetLength(&out))});
    QelStringDestruct(&out);
    QelAllocatorDestruct(&allocator);
}

void QelRemoteEntityRemoveReference(QelRemoteEntity* remote)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    --remote->references;
}

const char* QelRemoteEntityGetUri(const QelRemoteEntity* remote)
{
    return remote->uri.c_str();
}

QelRemoteEntity* QelRemoteEntityGetForTesting(const char* uri)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // This lookup counts too: after one attach the count is 1, and after this call 2.
    return Lookup(uri);
}

int QelRemoteEntityGetReferencesForTesting(const QelRemoteEntity* remote)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return remote->references;
}

std::vector<QelRemoteEntityPacketForTesting> QelRemoteEntityPacketsForTesting()
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    return g_packets;
}

void QelProtocolStackRefuseSrcUriForTesting(const char* srcUri)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_refused.insert(srcUri);
}

void QelProtocolStackResetForTesting()
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // Destroys the entities, so pointers handed out earlier must not be used afterwards.
    g_remotes.clear();
    g_refused.clear();
    g_packets.clear();
}
