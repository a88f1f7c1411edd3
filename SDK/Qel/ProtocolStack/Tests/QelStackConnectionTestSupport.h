#pragma once
// A scripted transport under the stack connection tests and the fuzzer: a
// stream or message-oriented transport whose socket hands out one recording
// connection, the packet-stream framing written by hand, and a recorder of
// the packets the stack's remote entities are given.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "QelProtocolStack.h"
#include "QelProtocolStackInit.h"
#include "QelProtocolStackTesting.h"
#include "QelStackConnection.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

namespace pstacktest
{

struct FakeConnection
{
    QelTransportConnection base;   // first member
    std::vector<std::string> sent; // one entry per Send or SendMsg
    bool sendResult = true;
    QelConnectionStatus status = QEL_CONNECTIONSTATUS_CONNECTED;
};

struct FakeSocket
{
    QelTransportSocket base; // first member
    FakeConnection connection;
    bool refuse = false;                                            // CreateConnection gives none
    QelConnectionStatus reported = QEL_CONNECTIONSTATUS_INPROGRESS; // its status out
    void* userData = nullptr;                                       // given to CreateConnection
    int created = 0;
    int destroyed = 0;
};

struct FakeTransport
{
    QelTransport base; // first member
    QelTransportPlugIn table{};
    QelTransportSocketPlugIn socketTable{};
    QelTransportConnectionPlugIn connectionTable{};
    FakeSocket socket;

    static FakeConnection* Of(QelTransportConnection* c)
    {
        return reinterpret_cast<FakeConnection*>(c);
    }
    static FakeSocket* Of(QelTransportSocket* s) { return reinterpret_cast<FakeSocket*>(s); }

    // messageOriented: the transport keeps message boundaries (no framing);
    // withStatus: its connections report their status.
    explicit FakeTransport(bool messageOriented, bool withStatus = false)
    {
        table.name = messageOriented ? "Messages" : "Stream";
        table.reliable = 1;
        table.framed = messageOriented ? 1 : 0;
        table.createSocket = [](QelTransport* t, const QelTransportAddress*)
        { return &reinterpret_cast<FakeTransport*>(t)->socket.base; };
        table.destroySocket = [](QelTransport*, QelTransportSocket*) {};
        socketTable.start = [](QelTransportSocket*, QelTransportReceiver*) {};
        socketTable.stop = [](QelTransportSocket*) {};
        socketTable.createConnection = [](QelTransportSocket* s, const QelTransportAddress*,
                                          void* userData, QelConnectionStatus* status)
        {
            FakeSocket* socket = Of(s);
            *status = socket->refuse ? QEL_CONNECTIONSTATUS_CLOSED : socket->reported;
            if (socket->refuse)
                return static_cast<QelTransportConnection*>(nullptr);
            socket->userData = userData;
            ++socket->created;
            return &socket->connection.base;
        };
        socketTable.destroyConnection = [](QelTransportSocket* s, QelTransportConnection*)
        { ++Of(s)->destroyed; };
        connectionTable.send = [](QelTransportConnection* c, const void* data, size_t length)
        {
            Of(c)->sent.emplace_back(static_cast<const char*>(data), length);
            return Of(c)->sendResult;
        };
        connectionTable.sendMsg =
            [](QelTransportConnection* c, const struct iovec* buffers, size_t count)
        {
            std::string message;
            for (size_t i = 0; i < count; ++i)
                message.append(static_cast<const char*>(buffers[i].iov_base), buffers[i].iov_len);
            Of(c)->sent.push_back(message);
            return Of(c)->sendResult;
        };
        connectionTable.getRemoteAddressStr = [](QelTransportConnection*, char* buffer, size_t size)
        { return static_cast<size_t>(snprintf(buffer, size, "192.0.2.7:5061")); };
        if (withStatus)
            connectionTable.getStatus = [](QelTransportConnection* c) { return Of(c)->status; };
        QelTransportConstructBase(&base, &table);
        QelTransportSocketConstructBase(&socket.base, &socketTable);
        QelTransportConnectionConstructBase(&socket.connection.base, &connectionTable);
    }
};

struct RecordedPacket
{
    std::string remoteUri;
    QelStackConnection* connection; // the remote entity's inbound connection then
    std::string packet;             // encoded without namespace
};

// Records every packet a remote entity is given and keeps each remote
// entity it sees alive with one reference (so that a connection's later
// packets still reach it), until Release.
class Recorder
{
  public:
    static void Install() { QelRemoteEntitySetPacketObserverForTesting(Observe, nullptr); }
    static std::vector<RecordedPacket> Packets()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        return State().packets;
    }
    static std::vector<QelRemoteEntity*> Remotes()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        return State().remotes;
    }
    // Takes the connection away from the remote entities (its owner destroys
    // it) and drops their references.
    static void Release(QelStackConnection* connection)
    {
        for (QelRemoteEntity* remote : Remotes())
        {
            if (connection != nullptr)
                QelRemoteEntityClearConnection(remote, connection);
            QelRemoteEntityRemoveReference(remote);
        }
        std::lock_guard<std::mutex> lock(Mutex());
        State() = {};
    }

  private:
    struct Recorded
    {
        std::vector<RecordedPacket> packets;
        std::vector<QelRemoteEntity*> remotes;
    };
    static std::mutex& Mutex()
    {
        static std::mutex m;
        return m;
    }
    static Recorded& State()
    {
        static Recorded r;
        return r;
    }
    static void Observe(QelRemoteEntity* remote, const QelPacket* packet, void*)
    {
        QelString out;
        QelStringConstructDefault(&out, xmltest::Allocator());
        QelPacketEncodeRoot(packet, false, false, &out);
        bool known;
        {
            std::lock_guard<std::mutex> lock(Mutex());
            State().packets.push_back(
                {QelRemoteEntityGetUri(remote), QelRemoteEntityGetInboundConnection(remote),
                 std::string(QelStringGetCStr(&out), QelStringGetLength(&out))});
            auto& remotes = State().remotes;
            known = std::find(remotes.begin(), remotes.end(), remote) != remotes.end();
            if (!known)
                remotes.push_back(remote);
        }
        if (!known)
            QelRemoteEntityAddReference(remote);
        QelStringDestruct(&out);
    }
};

// A stack (not started) with a listener on the scripted transport, or
// without any, and a stack connection a peer opened on that transport.
struct Inbound
{
    QelTimerManager timers;
    QelProtocolStack stack;
    FakeTransport transport;
    QelStackConnection connection;
    bool built = false;

    explicit Inbound(bool messageOriented = false, bool listening = true)
        : transport(messageOriented)
    {
        QelProtocolStackInitialize();
        Recorder::Install();
        QelTimerManagerConstruct(&timers, 16, 1, xmltest::Allocator());
        if (QelProtocolStackConstruct(&stack, &timers, nullptr, xmltest::Allocator()) == nullptr)
            return;
        if (listening)
        {
            QelTransactionConfig config;
            QelTransactionConfigConstructReliable(&config);
            QelProtocolStackRegisterTransport(&stack, &transport.base, &config);
            QelProtocolStackAddListener(&stack, "ravu:b", &transport.base, nullptr);
        }
        built = QelStackConnectionConstructInbound(&connection, &stack, &transport.base,
                                                   &transport.socket.base,
                                                   &transport.socket.connection.base) != nullptr;
    }
    ~Inbound()
    {
        Recorder::Release(built ? &connection : nullptr);
        if (built)
            QelStackConnectionDestruct(&connection);
        QelProtocolStackDestruct(&stack);
        QelTimerManagerDestruct(&timers);
        QelRemoteEntitySetPacketObserverForTesting(nullptr, nullptr);
        QelProtocolStackUninitialize();
    }
    Inbound(const Inbound&) = delete;
    Inbound& operator=(const Inbound&) = delete;

    bool Feed(const std::string& bytes, uint8_t flag = 0)
    {
        return QelStackConnectionParse(&connection, reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size(), flag, nullptr);
    }
    // The references the remote entity of uri holds besides the recorder's.
    int References(const char* uri)
    {
        QelRemoteEntity* remote = QelProtocolStackFindRemote(&stack, uri);
        if (remote == nullptr)
            return -1;
        QelMutexLocker lock(&stack.mutex);
        const int references = remote->referenceCount - 2;
        QelRemoteEntityRemoveReference_(remote);
        return references;
    }
};

// One fragment of the packet-stream framing: "QE", 0, the partial flag and
// the payload's length (32 bits, big-endian), then the payload.
inline std::string Frame(const std::string& payload, bool partial = false)
{
    const uint32_t n = static_cast<uint32_t>(payload.size());
    std::string out = {'Q', 'E', '\0', static_cast<char>(partial ? 1 : 0)};
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((n >> shift) & 0xFF);
    return out + payload;
}

// The encodings the remote entities were given, in order.
inline std::vector<std::string> Delivered()
{
    std::vector<std::string> out;
    for (const RecordedPacket& p : Recorder::Packets())
        out.push_back(p.packet);
    return out;
}

} // namespace pstacktest
