/*
 * Lets ICE tests run against simulated time and traffic. A test constructs its session and streams
 * on a World's timers, transport and allocator, then calls Advance, which steps the clock and has
 * Pump fire due timers and deliver datagrams. Requests that reach a StunServer are recorded in
 * requests and, unless it is silent, answered over the same network. Addresses supplies a stream's
 * local addresses, StreamClient plays a remote TCP peer, and Candidates and GatherLog turn results
 * into plain values to compare. The manual clock is global, so Worlds must not overlap, and
 * whatever uses the timers has to be gone before its World is.
 */
#pragma once
// The world of the ICE tests: the manual clock, a timer manager driven by
// hand, the in-memory network with a UDP-like transport, and a STUN server
// on that network that answers Binding requests with the source address
// (or stays silent).
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "SDK/Qel/Ice/QelIceInit.h"
#include "SDK/Qel/Ice/QelIceMediaStream.h"
#include "SDK/Qel/Ice/QelIceMultimediaSession.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Stun/QelStunMessage.h"
#include "SDK/Qel/Transport/Testing/QelMemoryTransport.h"

namespace qelicetest
{

// Now() subtracts this, so a new World reads 0 while the monotonic clock itself stands at 1000 s.
const QelTime kStart = QelTimeSecs(1000);

// A received Binding request as the STUN server saw it.
struct SeenRequest
{
    QelTime at; // since kStart
    std::string from;
    std::vector<uint8_t> transactionId;
    std::vector<uint16_t> attributeTypes;
};

class World
{
  public:
    World()
    {
        EXPECT_TRUE(QelIceInitialize());
        // The manual clock is set before the timer manager exists, so the manager does not start
        // out on real time. The destructor undoes the steps in reverse order.
        QelTimeSetManualMonotonicTimeForTesting(kStart);
        QelTimerManagerConstruct(&timers, 64, 1, allocator);
    }
    ~World()
    {
        QelTimerManagerDestruct(&timers);
        QelTimeClearManualMonotonicTimeForTesting();
        QelIceUninitialize();
    }
    // A copy would share the timer manager's state, and the listeners and udp would still refer to
    // the original.
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Runs the clock forward in steps, firing timers and delivering traffic.
    void Advance(QelTime total, QelTime step = QelTimeMsecs(5))
    {
        // The clock moves in whole steps, so a total that is no multiple is overshot: 12 ms in
        // steps of 5 ms run to 15 ms. A timer due at 7 ms would fire at 10 ms, which is why tests
        // of exact times pass 1 ms. The step must be above 0, or the loop does not end.
        for (QelTime done = 0; done < total; done += step)
        {
            QelTimeAdvanceManualMonotonicTimeForTesting(step);
            Pump();
        }
    }
    void Pump()
    {
        // Delivered traffic can cause replies and make new timers due, so timers and delivery
        // alternate until nothing is delivered. A request and its answer can thus complete without
        // time passing. The limit of 8 rounds ends an exchange that would go on forever; the rest
        // waits for the next Pump.
        for (int i = 0; i < 8; ++i)
        {
            QelTimerManagerExecute(&timers, 0);
            if (network.Deliver() == 0)
                break;
        }
    }
    QelTime Now() const { return QelTimeGetCurrentMonotonicTime() - kStart; }

    // A STUN server at address; silent ones only record.
    void StunServer(const char* address, bool silent = false)
    {
        std::string self = address;
        network.Listen(
            address,
            [this, self, silent](const qelmem::Datagram& d)
            {
                QelDataBuffer buffer;
                QelDataBufferConstruct(&buffer, d.bytes.size(), allocator);
                std::memcpy(QelDataBufferGetData(&buffer), d.bytes.data(), d.bytes.size());
                // The bytes were copied in behind the buffer's back, so its length has to be set
                // by hand before decoding.
                QelDataBufferSetLength(&buffer, d.bytes.size());
                QelStunMessage request;
                bool sendError = false;
                // A datagram that does not decode as a STUN message is dropped, neither recorded
                // nor answered. The request is destructed only on this branch, where it was
                // constructed.
                if (QelStunMessageConstructFromBuffer(&request, &buffer, true, &sendError,
                                                      allocator))
                {
                    // The ID is copied into a vector because the record outlives the request,
                    // which is destructed at the end of this branch.
                    SeenRequest seen{Now(),
                                     qelmem::AddressText(d.from),
                                     BytesOf(QelStunMessageGetTransactionId(&request)),
                                     {}};
                    QelVector_QelStunAttribute* attributes = QelStunMessageGetAttributes(&request);
                    for (size_t i = 0; i < QelVector_QelStunAttributeSize(attributes); ++i)
                        seen.attributeTypes.push_back(
                            QelStunAttributeGetType(QelVector_QelStunAttributeAt(attributes, i)));
                    // Each arrival is recorded, retransmissions included, so the size of requests
                    // counts the sends that reached a server.
                    requests.push_back(seen);
                    if (!silent)
                        Answer(&request, d);
                    QelStunMessageDestruct(&request);
                }
                QelDataBufferDestruct(&buffer);
            });
    }

    static std::vector<uint8_t> BytesOf(const QelDataBuffer* b)
    {
        const uint8_t* p = QelDataBufferGetDataConst(b);
        return std::vector<uint8_t>(p, p + QelDataBufferGetLength(b));
    }

    // Distinct transactions the server saw, in order of first arrival.
    std::vector<SeenRequest> FirstRequests() const
    {
        std::vector<SeenRequest> firsts;
        for (const SeenRequest& r : requests)
        {
            // A retransmission carries the ID of its first send. A request seen at 0, 100 and 300
            // ms has three entries in requests but gives one here, with the time 0.
            bool known = false;
            for (const SeenRequest& f : firsts)
                known = known || f.transactionId == r.transactionId;
            if (!known)
                firsts.push_back(r);
        }
        return firsts;
    }

    QelAllocator* allocator = QelMallocAllocatorGet();
    QelTimerManager timers;
    // Declared before udp, which is built on it and has to be destroyed first.
    qelmem::Network network;
    qelmem::Transport udp{network, "UDP", true};
    std::vector<SeenRequest> requests;

  private:
    void Answer(const QelStunMessage* request, const qelmem::Datagram& d)
    {
        QelStunMessage response;
        // The response is built from the request so that it carries the same transaction ID, by
        // which the client matches the two.
        QelStunMessageConstructResponse(&response, QEL_STUN_MESSAGE_CLASS_SuccessResponse, request,
                                        allocator);
        QelStunAttribute mapped;
        // Reports the source address as it arrived here, so behind a NAT it is the mapped one. The
        // transaction ID is passed because STUN mixes it into the XOR for IPv6 addresses.
        QelStunAttributeConstructXorMappedAddress(
            &mapped, &d.from, QelStunMessageGetTransactionId(&response), allocator);
        QelStunMessageAddAttribute(&response, &mapped);
        QelStunAttributeDestruct(&mapped);
        QelDataBuffer encoded;
        QelDataBufferConstruct(&encoded, 0, allocator);
        QelStunMessageEncode(&response, &encoded, allocator);
        const uint8_t* p = QelDataBufferGetDataConst(&encoded);
        // The addresses are swapped: the answer leaves from the address the request was sent to
        // and goes back to its sender.
        network.Send(d.to, d.from, std::vector<uint8_t>(p, p + QelDataBufferGetLength(&encoded)));
        QelDataBufferDestruct(&encoded);
        QelStunMessageDestruct(&response);
    }
};

// Local interface addresses on a transport; the first flagged default is
// the default interface.
class Addresses
{
  public:
    Addresses(QelTransport* transport, std::initializer_list<const char*> texts,
              int defaultIndex = 0)
    {
        QelVector_QelTransportAddressConstructDefault(&vector, QelMallocAllocatorGet());
        int i = 0;
        for (const char* text : texts)
        {
            QelSocketAddress socketAddress = qelmem::ParseAddress(text);
            QelTransportAddress address;
            QelTransportAddressConstructFromSocketAddress(&address, transport, &socketAddress);
            // Compares the position before counting on, so at most one address is flagged. An
            // index outside the list, such as -1, leaves none flagged.
            QelTransportAddressSetDefault(&address, i++ == defaultIndex);
            QelVector_QelTransportAddressPushBack(&vector, &address);
            QelTransportAddressDestruct(&address);
        }
    }
    ~Addresses() { QelVector_QelTransportAddressDestruct(&vector); }
    // The destructor destructs the vector, so a memberwise copy would destruct it twice.
    Addresses(const Addresses&) = delete;
    Addresses& operator=(const Addresses&) = delete;
    QelVector_QelTransportAddress vector;
};

// A peer's active stream socket on the in-memory network, opening
// connections to the agent's passive candidates.
class StreamClient
{
  public:
    StreamClient(qelmem::Network& network, const char* from) : transport_(network, "TCP", false)
    {
        QelSocketAddress sa = qelmem::ParseAddress(from);
        QelTransportAddressConstructFromSocketAddress(&address_, transport_.get(), &sa);
        QelTransportAddressSetConnectionMode(&address_,
                                             QEL_TRANSPORT_ADDRESS_CONNECTION_MODE_Active);
        // A failed EXPECT does not leave the constructor, so socket_ can stay null; Connect and
        // the destructor check for that.
        socket_ = QelTransportCreateSocket(transport_.get(), &address_);
        EXPECT_NE(nullptr, socket_);
    }
    ~StreamClient()
    {
        // Connections go before the socket they were created on, and the socket before the
        // transport. Without a socket Connect adds nothing, so the loop is then empty.
        for (QelTransportConnection* c : connections_)
            QelTransportSocketDestroyConnection(socket_, c);
        if (socket_)
            QelTransportDestroySocket(transport_.get(), socket_);
        QelTransportAddressDestruct(&address_);
    }
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // Returns null without a socket or when the connection cannot be created. The client keeps the
    // connection and destroys it itself, so callers must not. The status is not passed on, so a
    // non-null result does not say that the connection is established.
    QelTransportConnection* Connect(const std::string& to)
    {
        QelSocketAddress sa = qelmem::ParseAddress(to.c_str());
        QelTransportAddress address;
        QelTransportAddressConstructFromSocketAddress(&address, transport_.get(), &sa);
        QelConnectionStatus status = QEL_CONNECTIONSTATUS_CLOSED;
        QelTransportConnection* c =
            socket_ ? QelTransportSocketCreateConnection(socket_, &address, nullptr, &status)
                    : nullptr;
        QelTransportAddressDestruct(&address);
        if (c)
            connections_.push_back(c);
        return c;
    }

  private:
    qelmem::Transport transport_;
    QelTransportAddress address_;
    QelTransportSocket* socket_ = nullptr;
    std::vector<QelTransportConnection*> connections_;
};

// One local candidate as the owner sees it.
struct Seen
{
    std::string foundation;
    uint32_t priority;
    int type;
    int state;
    bool isDefault;
    std::string address;
};

inline std::vector<Seen> Candidates(QelIceMediaStream* stream, unsigned long component,
                                    bool validOnly = false)
{
    QelVector_QelTransportAddress addresses;
    QelVector_QelTransportAddressConstructDefault(&addresses, QelMallocAllocatorGet());
    QelIceMediaStreamGetLocalAddresses(stream, component, &addresses, validOnly);
    std::vector<Seen> seen;
    for (size_t i = 0; i < QelVector_QelTransportAddressSize(&addresses); ++i)
    {
        const QelTransportAddress* a = QelVector_QelTransportAddressAt(&addresses, i);
        const QelString* f = QelTransportAddressGetFoundation(a);
        const QelSocketAddress* s = QelTransportAddressGetAddress(a);
        // The strings are copied, so the result outlives the address vector. A missing foundation
        // or address becomes an empty text, whereas priority and type are read through their
        // pointers and must be present.
        seen.push_back({f ? QelStringGetCStr(f) : "", *QelTransportAddressGetPriority(a),
                        *QelTransportAddressGetType(a), QelTransportAddressGetState(a),
                        QelTransportAddressGetDefault(a), s ? qelmem::AddressText(*s) : ""});
    }
    QelVector_QelTransportAddressDestruct(&addresses);
    return seen;
}

// Records the gathering callbacks of a stream.
struct GatherLog
{
    struct Report
    {
        bool done;
        bool allValid;
    };
    std::vector<Report> reports;
    std::mutex mutex; // reports may come from the resolver's thread
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports.size();
    }
    // The data pointer given when gathering starts must be the GatherLog itself, and the log has
    // to live until the last report has come.
    static void Callback(QelIceMediaStream*, bool done, bool allValid, void* data)
    {
        auto* self = static_cast<GatherLog*>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->reports.push_back({done, allValid});
    }
};

} // namespace qelicetest
