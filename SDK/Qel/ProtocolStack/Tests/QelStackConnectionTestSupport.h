#pragma once
// A scripted transport under the stack connection tests and the fuzzer: a
// stream or message-oriented transport whose socket hands out one recording
// connection, and the packet-stream framing written by hand.
#include <cstdint>
#include <string>
#include <vector>

#include "QelProtocolStack.h"
#include "QelProtocolStackInit.h"
#include "SDK/Qel/ProtocolStack/StandIns/QelProtocolStackTesting.h"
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

// A stack connection a peer opened on the scripted transport, over a stack
// whose remote entities are the stand-in's.
struct Inbound
{
    QelProtocolStack stack{xmltest::Allocator()};
    FakeTransport transport;
    QelStackConnection connection;
    bool built = false;

    explicit Inbound(bool messageOriented = false) : transport(messageOriented)
    {
        QelProtocolStackInitialize();
        built = QelStackConnectionConstructInbound(&connection, &stack, &transport.base,
                                                   &transport.socket.base,
                                                   &transport.socket.connection.base) != nullptr;
    }
    ~Inbound()
    {
        if (built)
            QelStackConnectionDestruct(&connection);
        QelProtocolStackUninitialize();
    }
    Inbound(const Inbound&) = delete;
    Inbound& operator=(const Inbound&) = delete;

    bool Feed(const std::string& bytes, uint8_t flag = 0)
    {
        return QelStackConnectionParse(&connection, reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size(), flag, nullptr);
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

// The encodings the stand-in's remote entities received, in order.
inline std::vector<std::string> Delivered()
{
    std::vector<std::string> out;
    for (const QelRemoteEntityPacketForTesting& p : QelRemoteEntityPacketsForTesting())
        out.push_back(p.packet);
    return out;
}

} // namespace pstacktest
