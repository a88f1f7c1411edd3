/*
 * Wraps a session and a stream in an object whose static callbacks find their Agent again through
 * a user pointer and append to its public fields, which tests then read. A run goes in a fixed
 * order: gather on both sides, learn from each other, start checking. Learning reads straight out
 * of the peer's stream, so no message format is involved.
 */
#pragma once
// Two ICE agents of ours on the in-memory network: each has its own
// multimedia session and one media stream, gathers host candidates, learns
// the other's credentials and candidates the way signalling hands them over,
// and records what its stream reports.
#include <string>
#include <vector>

#include "QelIceTestSupport.h"
#include "SDK/Qel/Ice/QelIceInternal.h"

namespace qelicetest
{

class Agent
{
  public:
    Agent(World& world, QelTransport* transport, std::initializer_list<const char*> addresses,
          bool offerer, unsigned long components = 1)
        : world_(world)
    {
        // The session comes first because the stream is constructed with a pointer to it; the
        // destructor goes in the opposite order.
        EXPECT_NE(nullptr,
                  QelIceMultimediaSessionConstruct(&session, &world.timers, world.allocator));
        QelIceMultimediaSessionSetOfferer(&session, offerer);
        Addresses local(transport, addresses);
        EXPECT_NE(nullptr, QelIceMediaStreamConstruct(&stream, components, &session, &local.vector,
                                                      OnPacket, OnClosed, this, world.allocator));
    }
    ~Agent()
    {
        QelIceMediaStreamDestruct(&stream);
        QelIceMultimediaSessionDestruct(&session);
    }
    // The stream holds this object's address as its user data, so a copy's callbacks would still
    // record into the original.
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    void Gather()
    {
        // No completion callback is passed: Introduce reads the candidates right after this call,
        // so it relies on host gathering being done on return.
        EXPECT_TRUE(QelIceMediaStreamStartAddressGathering(&stream, nullptr, nullptr));
    }

    // What signalling would carry from the peer: its credentials and valid
    // candidates of every component.
    void Learn(Agent& peer)
    {
        const char* ufrag = nullptr;
        const char* password = nullptr;
        bool lite = false;
        QelIceMediaStreamGetLocalIceState(&peer.stream, &ufrag, &password, &lite);
        // The peer's lite flag is read but not passed on; the peer is declared a full agent
        // whatever it says.
        EXPECT_TRUE(QelIceMediaStreamSetRemoteIceState(&stream, ufrag, password, false));
        // Component ids start at 1 and the count is this stream's own, so the peer needs at least
        // as many: with 2 components, ids 1 and 2 are asked of it.
        for (unsigned long k = 1; k <= QelIceMediaStreamGetComponents(&stream); ++k)
            SetRemote(k, peer.LocalAddresses(k));
    }
    // Takes ownership: the vector must come from new, and it is freed even when the expectation
    // fails, since EXPECT_TRUE does not return.
    void SetRemote(unsigned long k, QelVector_QelTransportAddress* addresses)
    {
        EXPECT_TRUE(QelIceMediaStreamSetRemoteAddresses(&stream, k, addresses));
        QelVector_QelTransportAddressDestruct(addresses);
        delete addresses;
    }
    // The caller hands the vector to SetRemote (or destroys it).
    QelVector_QelTransportAddress* LocalAddresses(unsigned long k)
    {
        auto* v = new QelVector_QelTransportAddress;
        QelVector_QelTransportAddressConstructDefault(v, world_.allocator);
        QelIceMediaStreamGetLocalAddresses(&stream, k, v, true);
        return v;
    }
    bool Start() { return QelIceMediaStreamStartConnectivityChecking(&stream, OnComplete, this); }
    std::string SelectedRemote(unsigned long k)
    {
        QelTransportAddress address;
        // The address is destructed only after the getter succeeds; an empty string means no pair
        // is selected.
        if (!QelIceMediaStreamGetSelectedRemoteAddress(&stream, k, &address))
            return "";
        std::string text = qelmem::AddressText(*QelTransportAddressGetAddress(&address));
        QelTransportAddressDestruct(&address);
        return text;
    }
    std::string SelectedLocal(unsigned long k)
    {
        QelTransportAddress address;
        if (!QelIceMediaStreamGetSelectedLocalAddress(&stream, k, &address))
            return "";
        std::string text = qelmem::AddressText(*QelTransportAddressGetAddress(&address));
        QelTransportAddressDestruct(&address);
        return text;
    }
    QelIceComponent* Component(unsigned long k) { return QelIceComponentOf_(&stream, k); }

    QelIceMultimediaSession session;
    QelIceMediaStream stream;
    // A count rather than a flag, so a repeated completion shows; success holds the latest result
    // and means nothing while this is 0.
    int completions = 0;
    bool success = false;
    std::vector<std::pair<unsigned long, std::vector<uint8_t>>> packets;
    std::vector<unsigned long> closed;

  private:
    static void OnPacket(QelIceMediaStream* stream, unsigned long k, const uint8_t* data,
                         size_t length, const QelTransportPacketInfo*)
    {
        auto* self = static_cast<Agent*>(QelIceMediaStreamGetUserData(stream));
        self->packets.emplace_back(k, std::vector<uint8_t>(data, data + length));
    }
    static void OnClosed(QelIceMediaStream* stream, unsigned long k)
    {
        static_cast<Agent*>(QelIceMediaStreamGetUserData(stream))->closed.push_back(k);
    }
    static void OnComplete(QelIceMediaStream*, bool success, void* data)
    {
        // Here the Agent arrives as the argument given to Start, not as the stream's user data.
        auto* self = static_cast<Agent*>(data);
        self->completions++;
        self->success = success;
    }
    // Held by reference, so the World must outlive the Agent.
    World& world_;
};

// Both agents gather and learn each other.
inline void Introduce(Agent& a, Agent& b)
{
    a.Gather();
    b.Gather();
    // Learning waits until both have gathered, as it copies the candidates the peer has at that
    // moment.
    a.Learn(b);
    b.Learn(a);
}

// Both agents gather, learn each other and start checking.
inline void Connect(Agent& a, Agent& b)
{
    Introduce(a, b);
    EXPECT_TRUE(a.Start());
    EXPECT_TRUE(b.Start());
}

} // namespace qelicetest
