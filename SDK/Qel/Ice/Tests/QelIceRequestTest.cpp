// The peer's check requests as a hand-made peer on the network sends them:
// error responses, role conflicts, early requests and learned candidates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "QelIceAgentSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

using qelicetest::Agent;
using qelicetest::World;

namespace
{

// Both the address RawPeer listens on by default and the one candidate SignalPeer hands to the
// agent. The two must stay equal, or peer_ would no longer be the signalled remote.
const char* kPeer = "203.0.113.50:5000";
// SignalPeer gives this to the agent as the remote password and Respond signs with it, so the
// agent can verify the peer's responses.
const char* kPeerPassword = "peerpassword0123456789";

// A response as the peer received it.
struct Answer
{
    uint16_t messageClass = 0;
    // Stays 0 when the response has no ERROR-CODE attribute, so tests read 0 as a success
    // response.
    int code = 0;
    std::string reason;
    std::vector<uint16_t> unknown;
    bool integrity = false; // verified with the agent's password
    // XOR-MAPPED-ADDRESS as address:port text, empty if the attribute is absent.
    std::string mapped;
};

// What Send puts into one request. Tests start from RawPeer::Valid and change single fields, so a
// refusal can be traced to the field that was changed.
struct RequestShape
{
    uint16_t method = QEL_STUN_METHOD_Binding;
    std::string username; // "" for none
    bool priority = true;
    bool useCandidate = false;
    int role = 0; // 0 none, 1 controlling, -1 controlled
    uint64_t tieBreaker = 0;
    std::vector<uint16_t> extra; // comprehension attributes to add
    std::string key;             // "" for no MESSAGE-INTEGRITY
    bool fingerprint = false;
};

// A peer that builds, signs and parses STUN messages itself, with no agent on its side. Send sends
// a request and returns the agent's answer; Received sorts what arrives into answers_ and
// requests_ and lets Respond reply to the agent's own checks. It keeps references to the world and
// the agent, so both must outlive it.
class RawPeer
{
  public:
    RawPeer(World& world, Agent& agent, const char* address = kPeer)
        : world_(world), agent_(agent), address_(address)
    {
        // The listener captures this, so a RawPeer must stay at its address in memory for as long
        // as the network can deliver to it.
        world.network.Listen(address, [this](const qelmem::Datagram& d) { Received(d); });
    }
    // Read from the session at each call, so a request carries the credentials in force when it is
    // built.
    std::string Ufrag() { return QelStringGetCStr(&agent_.session.localUfrag); }
    std::string Password() { return QelStringGetCStr(&agent_.session.localPassword); }
    // A valid request of the given claims.
    RequestShape Valid(const std::string& peerUfrag = "peer")
    {
        RequestShape req;
        // The receiver's ufrag comes first. With a local ufrag of "abcd" the default gives
        // "abcd:peer", and the key is then the agent's password, not the peer's.
        req.username = Ufrag() + ":" + peerUfrag;
        req.key = Password();
        return req;
    }
    // Returns the first response that arrives within 10 ms of simulated time, or nullopt if the
    // agent stays silent. Checks the agent sends in that time are not taken for answers; they end
    // up in requests_.
    std::optional<Answer> Send(const RequestShape& req, const std::string& to)
    {
        QelAllocator* allocator = QelMallocAllocatorGet(); // never the agent's
        QelStunMessage m;
        QelStunMessageConstruct(&m, req.method, QEL_STUN_MESSAGE_CLASS_Request, allocator);
        QelStunAttribute a;
        // Adds the attribute and destructs the local one at once, so the single variable a can be
        // constructed afresh for the next attribute.
        auto add = [&](QelStunAttribute* attribute)
        {
            QelStunMessageAddAttribute(&m, attribute);
            QelStunAttributeDestruct(attribute);
        };
        if (!req.username.empty())
            add(QelStunAttributeConstructUsername(&a, req.username.data(), req.username.size(),
                                                  allocator));
        // The learned-candidate test expects this same number as the priority of the candidate, so
        // change both together.
        if (req.priority)
            add(QelStunAttributeConstructPriority(&a, 1845501695, allocator));
        if (req.useCandidate)
            add(QelStunAttributeConstructUseCandidate(&a, allocator));
        if (req.role > 0)
            add(QelStunAttributeConstructIceControlling(&a, req.tieBreaker, allocator));
        if (req.role < 0)
            add(QelStunAttributeConstructIceControlled(&a, req.tieBreaker, allocator));
        // The four bytes fill one 32-bit word, so the value needs no STUN padding.
        for (uint16_t type : req.extra)
            add(QelStunAttributeConstructGeneric_(&a, type, "abcd", 4, allocator));
        // MESSAGE-INTEGRITY covers the attributes before it, so it has to be added after all those
        // above; anything moved below it would go unprotected.
        if (!req.key.empty())
            QelStunMessageAddMessageIntegrity(&m, req.key.data(), req.key.size(), req.fingerprint,
                                              allocator);
        // STUN requires FINGERPRINT to be the last attribute, hence after the integrity.
        if (req.fingerprint)
            add(QelStunAttributeConstructFingerprint(&a, "\0\0\0\0", 4, allocator));
        QelDataBuffer bytes;
        QelDataBufferConstruct(&bytes, 0, allocator);
        QelStunMessageEncode(&m, &bytes, allocator);
        const uint8_t* p = QelDataBufferGetDataConst(&bytes);
        // Forget responses to earlier requests, or answers_.front() below could return a stale
        // one.
        answers_.clear();
        // The source is the address this object listens on, so the agent's answer comes back to
        // Received. The bytes go into a vector of their own, which lets the buffer be destructed
        // before time advances.
        world_.network.Send(qelmem::ParseAddress(address_), qelmem::ParseAddress(to.c_str()),
                            std::vector<uint8_t>(p, p + QelDataBufferGetLength(&bytes)));
        QelDataBufferDestruct(&bytes);
        QelStunMessageDestruct(&m);
        world_.Advance(QelTimeMsecs(10));
        if (answers_.empty())
            return std::nullopt;
        return answers_.front();
    }
    // Responses since the last Send, which clears them. The two vectors below are not cleared and
    // grow over the peer's whole life.
    std::vector<Answer> answers_;
    std::vector<std::vector<uint8_t>> requests_; // the agent's own requests to the peer
    // Whether the request at the same index of requests_ carried USE-CANDIDATE. Received pushes to
    // both together, so the indexes match.
    std::vector<bool> useCandidate_;             // per request
    // How the peer answers the agent's requests; off by default.
    struct Responder
    {
        // While this and onlyUseCandidate are both false the peer is silent, and the agent's
        // checks stay unanswered.
        bool on = false;
        std::string from;   // "" answers from where the request went
        std::string mapped; // "" maps the request's source
        // Nonzero sends an error response with this code, and mapped is then not used.
        uint16_t error = 0;
        // Ordinary checks then get a plain success even if on is false; the nomination itself is
        // answered only if on is true.
        bool onlyUseCandidate = false; // answer only nominations this way
    } responder;

  private:
    void Respond(const QelStunMessage* request, const qelmem::Datagram& d, bool use)
    {
        QelAllocator* allocator = QelMallocAllocatorGet(); // never the agent's
        // A plain answer ignores the overrides: success, sent from where the request went, mapping
        // the request's real source. With onlyUseCandidate set, an ordinary check takes this path
        // and a later nomination gets the configured error, mapped address and sender.
        bool plain = responder.onlyUseCandidate && !use;
        if (!responder.on && !plain)
            return;
        QelStunMessage r;
        uint16_t error = plain ? 0 : responder.error;
        // Built from the request because a STUN response must repeat its transaction id, which is
        // also needed below to encode the mapped address.
        QelStunMessageConstructResponse(&r,
                                        error ? QEL_STUN_MESSAGE_CLASS_ErrorResponse
                                              : QEL_STUN_MESSAGE_CLASS_SuccessResponse,
                                        request, allocator);
        QelStunAttribute a;
        if (error)
            QelStunAttributeConstructError(&a, error, nullptr, -1, allocator);
        else
        {
            QelSocketAddress mapped = plain || responder.mapped.empty()
                                          ? d.from
                                          : qelmem::ParseAddress(responder.mapped.c_str());
            QelStunAttributeConstructXorMappedAddress(
                &a, &mapped, QelStunMessageGetTransactionId(&r), allocator);
        }
        QelStunMessageAddAttribute(&r, &a);
        QelStunAttributeDestruct(&a);
        // A response is signed with the same password as its request, and the agent's requests to
        // this peer use the peer's password.
        QelStunMessageAddMessageIntegrity(&r, kPeerPassword, std::strlen(kPeerPassword), false,
                                          allocator);
        QelDataBuffer bytes;
        QelDataBufferConstruct(&bytes, 0, allocator);
        QelStunMessageEncode(&r, &bytes, allocator);
        const uint8_t* p = QelDataBufferGetDataConst(&bytes);
        // An override here makes the response come from another address than the one the agent
        // sent to, while its contents and integrity stay valid.
        QelSocketAddress from =
            plain || responder.from.empty() ? d.to : qelmem::ParseAddress(responder.from.c_str());
        world_.network.Send(from, d.from,
                            std::vector<uint8_t>(p, p + QelDataBufferGetLength(&bytes)));
        QelDataBufferDestruct(&bytes);
        QelStunMessageDestruct(&r);
    }
    void Received(const qelmem::Datagram& d)
    {
        // The construction only sets the capacity; the length has to be set after the copy, before
        // the parser reads the buffer.
        QelDataBuffer buffer;
        QelDataBufferConstruct(&buffer, d.bytes.size(), QelMallocAllocatorGet());
        std::memcpy(QelDataBufferGetData(&buffer), d.bytes.data(), d.bytes.size());
        QelDataBufferSetLength(&buffer, d.bytes.size());
        QelStunMessage m;
        bool sendError = false;
        // A datagram that does not parse as STUN is dropped without a trace, so Send reports it as
        // no answer.
        if (QelStunMessageConstructFromBuffer(&m, &buffer, true, &sendError,
                                              QelMallocAllocatorGet()))
        {
            Answer answer;
            answer.messageClass = QelStunMessageGetClass(&m);
            if (answer.messageClass == QEL_STUN_MESSAGE_CLASS_Request)
            {
                // Recorded before Respond runs, and even if the responder is off, so tests can
                // count checks that a silent peer received.
                requests_.push_back(d.bytes);
                bool use = false;
                QelVector_QelStunAttribute* all = QelStunMessageGetAttributes(&m);
                for (size_t i = 0; i < QelVector_QelStunAttributeSize(all); ++i)
                    use = use || QelStunAttributeGetType(QelVector_QelStunAttributeAt(all, i)) ==
                                     QEL_STUN_ATTRIBUTE_UseCandidate;
                useCandidate_.push_back(use);
                Respond(&m, d, use);
            }
            // Responses to our requests are signed with the agent's password. The result means
            // nothing for the agent's own requests, whose answer object is discarded below.
            std::string key = Password();
            answer.integrity =
                QelStunMessageCheckMessageIntegrity(&m, &buffer, key.data(), key.size());
            QelVector_QelStunAttribute* list = QelStunMessageGetAttributes(&m);
            for (size_t i = 0; i < QelVector_QelStunAttributeSize(list); ++i)
            {
                const QelStunAttribute* at = QelVector_QelStunAttributeAt(list, i);
                if (const QelStunError* e = QelStunAttributeGetErrorCode(at))
                {
                    answer.code = QelStunErrorGetCode(e);
                    const QelDataBuffer* r = QelStunErrorGetReason(e);
                    answer.reason.assign(
                        reinterpret_cast<const char*>(QelDataBufferGetDataConst(r)),
                        QelDataBufferGetLength(r));
                }
                // Copied in the order of the message, which the comprehension test compares
                // exactly.
                if (QelStunAttributeGetType(at) == QEL_STUN_ATTRIBUTE_UnknownAttributes)
                {
                    auto* types = QelStunAttributeGetAttributeTypeList(at);
                    for (size_t j = 0; j < QelVector_QelStunAttributeTypeSize(
                                               const_cast<QelVector_QelStunAttributeType*>(types));
                         ++j)
                        answer.unknown.push_back(*QelVector_QelStunAttributeTypeAt(
                            const_cast<QelVector_QelStunAttributeType*>(types), j));
                }
                if (QelStunAttributeGetType(at) == QEL_STUN_ATTRIBUTE_XorMappedAddress)
                    answer.mapped = qelmem::AddressText(*QelStunAttributeGetTransportAddress(at));
            }
            // Requests were handled above; letting them in here could make Send return the agent's
            // triggered check in place of its response.
            if (answer.messageClass != QEL_STUN_MESSAGE_CLASS_Request)
                answers_.push_back(answer);
            QelStunMessageDestruct(&m);
        }
        QelDataBufferDestruct(&buffer);
    }
    World& world_;
    Agent& agent_;
    const char* address_;
};

// A controlling agent that has gathered one host candidate, and a hand-made peer at kPeer. The
// peer is not signalled yet: tests call SignalPeer themselves, so they can also send requests
// before the agent knows the remote credentials.
class RequestTest : public ::testing::Test
{
  protected:
    RequestTest()
    {
        agent_.Gather();
        // Readable only after gathering: the agent is given port 0, so the real port is known once
        // its socket is bound.
        host_ = qelicetest::Candidates(&agent_.stream, 1)[0].address;
    }
    // The peer's credentials and its one candidate, the hand-made peer.
    void SignalPeer(const char* ufrag = "peer")
    {
        // A failed ASSERT leaves just this helper; the calling test goes on, without a remote
        // candidate.
        ASSERT_TRUE(
            QelIceMediaStreamSetRemoteIceState(&agent_.stream, ufrag, kPeerPassword, false));
        QelVector_QelTransportAddress* v = new QelVector_QelTransportAddress;
        QelVector_QelTransportAddressConstructDefault(v, world_.allocator);
        QelSocketAddress sa = qelmem::ParseAddress(kPeer);
        QelTransportAddress address;
        QelTransportAddressConstructFromSocketAddress(&address, world_.udp.get(), &sa);
        // This foundation shows up again in the "P0-R1" that a learned local candidate is expected
        // to have.
        QelTransportAddressSetFoundation(&address, "R1", world_.allocator);
        QelTransportAddressSetPriority(&address, 2130706431);
        QelTransportAddressSetType(&address, QEL_TRANSPORT_ADDRESS_TYPE_Host);
        QelVector_QelTransportAddressPushBack(v, &address);
        QelTransportAddressDestruct(&address);
        agent_.SetRemote(1, v);
    }

    // The order of these members matters: agent_ is built from world_ and peer_ from both, and
    // destruction runs the other way round.
    World world_;
    // The last argument makes the agent the offerer, which is the controlling role.
    Agent agent_{world_, world_.udp.get(), {"192.0.2.1:0"}, true};
    RawPeer peer_{world_, agent_};
    std::string host_;
};

TEST_F(RequestTest, ErrorResponsesCarryCodeReasonAndIntegrity)
{
    SignalPeer();
    struct Row
    {
        const char* name;
        std::function<void(RequestShape&)> change;
        int code;
        const char* reason;
    };
    // Each row breaks one thing in an otherwise valid request, so the code and reason show which
    // check refused it. All rows run against the same agent, which therefore also has to stay
    // unchanged between them.
    const Row rows[] = {
        {"other method", [](RequestShape& s) { s.method = 0x0003; }, 400,
         "Unsupported request method"},
        {"no PRIORITY", [](RequestShape& s) { s.priority = false; }, 400,
         "Missing PRIORITY attribute"},
        {"no USERNAME", [](RequestShape& s) { s.username.clear(); }, 401, "USERNAME required"},
        {"no MESSAGE-INTEGRITY", [](RequestShape& s) { s.key.clear(); }, 401,
         "MESSAGE-INTEGRITY required"},
        {"no colon", [](RequestShape& s) { s.username = "nocolon"; }, 436,
         "USERNAME missing colon (not a ufrag pair)"},
        {"wrong local ufrag", [](RequestShape& s) { s.username = "XXXX:peer"; }, 436,
         "Incorrect local ufrag"},
        {"wrong remote ufrag",
         [](RequestShape& s) { s.username.replace(s.username.find(':') + 1, 4, "evil"); }, 436,
         "Incorrect remote ufrag"},
        {"wrong key", [](RequestShape& s) { s.key = "not the password"; }, 431,
         "Integrity Check Failure"},
        {"role conflict",
         [](RequestShape& s)
         {
             // The agent is controlling too, and no tie-breaker is smaller than 0, so whatever
             // value it drew the agent keeps its role and answers 487.
             s.role = 1;
             s.tieBreaker = 0;
         },
         487, "Role Conflict"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        RequestShape req = peer_.Valid();
        row.change(req);
        std::optional<Answer> answer = peer_.Send(req, host_);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(QEL_STUN_MESSAGE_CLASS_ErrorResponse, answer->messageClass);
        EXPECT_EQ(row.code, answer->code);
        EXPECT_EQ(row.reason, answer->reason);
        // Even a request with a missing or wrong key gets an error signed with the agent's
        // password.
        EXPECT_TRUE(answer->integrity);
    }
    // A refused request changes nothing: no remote candidate was learned.
    EXPECT_EQ(nullptr, agent_.Component(1)->remoteCandidateList.head->next);
    // The role conflict row in particular must not have switched the agent's role.
    EXPECT_TRUE(QelIceMediaStreamIsControlling(&agent_.stream));
}

// A transport that cannot name the request's source, and memory running out
// at any point of answering: a 400 or 500 with integrity, never a crash.
// The agent's socket hands out connections that cannot name their remote
// address, as a transport may.
struct BlindSocket
{
    // Static because the callbacks are plain functions with no pointer to a BlindSocket. All
    // instances share these tables, so only one may be active at a time.
    static inline QelTransportSocketPlugIn socketTable;
    // Connections made while the socket is blind go on pointing to this table after the
    // BlindSocket is gone, which static storage keeps valid.
    static inline QelTransportConnectionPlugIn connectionTable;
    static inline const QelTransportSocketPlugIn* real = nullptr;
    static bool NoRemoteAddress(QelTransportConnection*, QelTransportAddress*) { return false; }
    static QelTransportConnection* Create(QelTransportSocket* socket,
                                          const QelTransportAddress* remote, void* userData,
                                          QelConnectionStatus* status)
    {
        // Let the real socket create the connection, then give it a copy of its own table with one
        // entry replaced, so everything else works as before. A null result is passed on
        // untouched.
        QelTransportConnection* c = real->createConnection(socket, remote, userData, status);
        if (c)
        {
            connectionTable = *c->plugIn;
            connectionTable.getRemoteAddress = NoRemoteAddress;
            c->plugIn = &connectionTable;
        }
        return c;
    }
    explicit BlindSocket(QelTransportSocket* socket) : socket_(socket)
    {
        real = socket->plugIn;
        socketTable = *real;
        socketTable.createConnection = Create;
        socket->plugIn = &socketTable;
    }
    // Later connections are created normally again; those already made stay blind.
    ~BlindSocket() { socket_->plugIn = real; }
    QelTransportSocket* socket_;
};

TEST_F(RequestTest, ConnectionWithoutRemoteAddressIsRefused)
{
    SignalPeer();
    std::vector<qelmem::Socket*> sockets = world_.udp.Sockets();
    ASSERT_EQ(1u, sockets.size());
    std::optional<Answer> answer;
    {
        // The connection for the peer has to be created inside this scope, since the replaced
        // createConnection is what blinds it.
        BlindSocket blind(&sockets[0]->base);
        answer = peer_.Send(peer_.Valid(), host_);
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(400, answer->code);
    EXPECT_EQ("No remote IP address associated with transport", answer->reason);
    EXPECT_TRUE(answer->integrity);
}

// Malloc that fails the allocation its countdown reaches, once.
struct TripAllocator
{
    QelAllocator base;
    // Number of allocations that still succeed before one fails; -1 means never fail. With 2, two
    // calls succeed and count down to 0, the third returns null and sets -1, and the fourth
    // succeeds again.
    long countdown = -1;
    // Stays true once an allocation was refused, which tells the loop below whether its countdown
    // was reached.
    bool tripped = false;
    TripAllocator() { QelAllocatorConstruct(&base, Allocate, Deallocate, SIZE_MAX, this); }
    static void* Allocate(QelAllocator* allocator, size_t size)
    {
        auto* self = static_cast<TripAllocator*>(allocator->userData);
        if (self->countdown == 0)
        {
            self->countdown = -1;
            self->tripped = true;
            return nullptr;
        }
        if (self->countdown > 0)
            self->countdown--;
        return std::malloc(size);
    }
    static void Deallocate(QelAllocator*, void* block, size_t) { std::free(block); }
};

// Repeats the same exchange in a fresh world, failing allocation number k counted from 0, until k
// is past the last allocation made. No answer and a success are both accepted for the failed
// exchange; an error must be a signed 500.
TEST(RequestMemoryTest, EveryFailedAllocationAnswers500OrNothing)
{
    int serverErrors = 0;
    for (long k = 0;; ++k)
    {
        SCOPED_TRACE(k);
        // Declared before the world and the agent so that it is destroyed after them, as they free
        // their blocks through it.
        TripAllocator trip;
        World world;
        // Has to be set before the agent is built, so that the agent's memory comes from the
        // failing allocator.
        world.allocator = &trip.base;
        Agent agent(world, world.udp.get(), {"192.0.2.1:0"}, true);
        agent.Gather();
        RawPeer peer(world, agent);
        std::string host = qelicetest::Candidates(&agent.stream, 1)[0].address;
        RequestShape req = peer.Valid();
        req.extra = {0x8055}; // listed while parsing, so memory is needed there too
        // Armed only now, so gathering and building the request cannot use up the count. The peer
        // allocates with plain malloc and does not count either.
        trip.countdown = k;
        std::optional<Answer> answer = peer.Send(req, host);
        // Disarm in case the countdown was not reached, or the follow-up request below could be
        // the one to fail.
        trip.countdown = -1;
        if (answer && answer->code)
        {
            EXPECT_EQ(500, answer->code);
            EXPECT_EQ("Server Error", answer->reason);
            EXPECT_TRUE(answer->integrity);
            serverErrors++;
        }
        // Whatever failed, the agent goes on answering.
        std::optional<Answer> next = peer.Send(peer.Valid(), host);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(QEL_STUN_MESSAGE_CLASS_SuccessResponse, next->messageClass);
        if (!trip.tripped)
            break; // every allocation of the exchange has had its turn
    }
    // Without this the test would also pass if failed allocations led to nothing but silence.
    EXPECT_GT(serverErrors, 0);
}

TEST_F(RequestTest, UnknownComprehensionRequiredAttributeListsFingerprintToo)
{
    RequestShape req = peer_.Valid();
    // STUN types below 0x8000 must be understood by the receiver, so 0x0033 forces a refusal;
    // 0x8055 further down is in the optional range and may be ignored.
    req.extra = {0x0033};
    req.fingerprint = true;
    std::optional<Answer> answer = peer_.Send(req, host_);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(420, answer->code);
    EXPECT_EQ("Unsupported attributes", answer->reason);
    EXPECT_EQ((std::vector<uint16_t>{0x0033, QEL_STUN_ATTRIBUTE_Fingerprint}), answer->unknown);
    EXPECT_TRUE(answer->integrity);
    // Comprehension-optional strangers alone are tolerated.
    req.extra = {0x8055};
    // The fingerprint is still switched on here, so it is not a reason for refusal by itself: it
    // is listed only alongside an unknown required attribute.
    answer = peer_.Send(req, host_);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(QEL_STUN_MESSAGE_CLASS_SuccessResponse, answer->messageClass);
}

TEST_F(RequestTest, RoleConflictMatrix)
{
    struct Row
    {
        bool offerer; // our role: controlling as offerer
        int peerRole;
        uint64_t peerTieBreaker; // relative to ours: 0 smaller, 1 larger
        int expectCode;          // 0: success response
        bool controllingAfter;
    };
    const Row rows[] = {
        {true, 1, 0, 487, true},    // both controlling, ours larger: 487
        {true, 1, 1, 0, false},     // both controlling, theirs larger: we switch
        {false, -1, 0, 487, false}, // both controlled, ours larger: 487 and stay
        {false, -1, 1, 0, true},    // both controlled, theirs larger: we switch
        {true, -1, 0, 0, true},     // no conflict
        {false, 1, 1, 0, false},    // no conflict
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message()
                     << row.offerer << " " << row.peerRole << " " << row.peerTieBreaker);
        // A new world for each row, because a role switch lasts and would change the starting
        // point of the next row.
        World world;
        Agent agent(world, world.udp.get(), {"192.0.2.1:0"}, row.offerer);
        agent.Gather();
        RawPeer peer(world, agent);
        uint64_t ours = agent.session.tieBreaker;
        // Keeps the neighbours computed below from wrapping: 0 - 1 would become the largest value
        // and UINT64_MAX + 1 would become 0, turning smaller into larger and the reverse.
        if (ours == 0 || ours == UINT64_MAX)
            ours = agent.session.tieBreaker = 1ull << 40;
        RequestShape req = peer.Valid();
        req.role = row.peerRole;
        // One above or below ours is the closest possible contest, so a comparison that is off by
        // one shows up.
        req.tieBreaker = row.peerTieBreaker ? ours + 1 : ours - 1;
        std::optional<Answer> answer =
            peer.Send(req, qelicetest::Candidates(&agent.stream, 1)[0].address);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(row.expectCode, answer->code);
        EXPECT_EQ(row.controllingAfter, QelIceMediaStreamIsControlling(&agent.stream));
    }
}

TEST_F(RequestTest, EarlyRequestsAreAnsweredAndReplayedOnlyWithTheSignalledUfrag)
{
    RawPeer other(world_, agent_, "203.0.113.51:5000");
    // No remote credentials are signalled yet, so the agent has nothing to compare "old1" with and
    // must answer with success.
    RequestShape stale = other.Valid("old1");
    std::optional<Answer> answer = other.Send(stale, host_);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(QEL_STUN_MESSAGE_CLASS_SuccessResponse, answer->messageClass);
    EXPECT_EQ("203.0.113.51:5000", answer->mapped);
    answer = peer_.Send(peer_.Valid("peer"), host_);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(QEL_STUN_MESSAGE_CLASS_SuccessResponse, answer->messageClass);
    SignalPeer("peer");
    // The capture has to exist before Start, because the early requests are replayed during that
    // call.
    qeltest::LogCapture log("QelIce", {QEL_LOG_LEVEL_DEBUG});
    ASSERT_TRUE(agent_.Start());
    EXPECT_TRUE(log.Contains("Ignoring triggered check: STUN remote uFrag was \"old1\""));
    EXPECT_EQ(nullptr, agent_.Component(1)->pendingList.head);
    world_.Advance(QelTimeMsecs(50));
    // The signalled peer got a check; the stale one none.
    EXPECT_FALSE(peer_.requests_.empty());
    // The stale peer got its success response earlier, but no check may go to its address.
    EXPECT_TRUE(other.requests_.empty());
}

TEST_F(RequestTest, RequestFromUnknownAddressLearnsCandidateAndChecksAtOnce)
{
    SignalPeer();
    ASSERT_TRUE(agent_.Start());
    // Let the regular check to the signalled peer go out first, so that what happens after the new
    // request comes from that request.
    world_.Advance(QelTimeMsecs(200));
    RawPeer other(world_, agent_, "203.0.113.60:6000");
    // Taken before the request, since learning the candidate uses this count in its foundation: a
    // count of 0 gives "*P0".
    uint64_t before = agent_.session.peerReflexiveCount;
    std::optional<Answer> answer = other.Send(other.Valid("peer"), host_);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(QEL_STUN_MESSAGE_CLASS_SuccessResponse, answer->messageClass);
    QelIceRemoteCandidate* learned = agent_.Component(1)->remoteCandidateList.tail;
    ASSERT_TRUE(learned->discovered);
    EXPECT_EQ("*P" + std::to_string(before), QelIceFoundationText(&learned->address));
    // The priority comes from the PRIORITY attribute of the request, as the candidate was never
    // signalled.
    EXPECT_EQ(1845501695u, *QelTransportAddressGetPriority(&learned->address));
    // The triggered check went out without waiting for a tick.
    EXPECT_EQ(1u, other.requests_.size());
}

// ---------------------------------------------------------------- responses
class ResponseTest : public RequestTest
{
  protected:
    // The pair of the one host candidate with the one signalled candidate. Call it after
    // StartChecking, when the check list has been filled.
    QelIceCandidatePair* Pair() { return agent_.Component(1)->checkList.head; }
    // Set up peer_.responder before calling this: the check goes out, and its response is handled,
    // within these 50 ms.
    void StartChecking()
    {
        SignalPeer();
        ASSERT_TRUE(agent_.Start());
        world_.Advance(QelTimeMsecs(50));
    }
};

TEST_F(ResponseTest, AsymmetricResponseFailsTheCheck)
{
    peer_.responder.on = true;
    // Same IP address but port 5001 where the check went to 5000, so a different port alone must
    // count as asymmetric.
    peer_.responder.from = "203.0.113.50:5001";
    StartChecking();
    EXPECT_EQ(QEL_ICE_CHECK_Failed, Pair()->state);
    EXPECT_EQ(nullptr, Pair()->validPair);
    // The failed pair was the last one to check, so the stream completes, once and without
    // success.
    EXPECT_EQ(1, agent_.completions);
    EXPECT_FALSE(agent_.success);
}

TEST_F(ResponseTest, NewMappedAddressLearnsPeerReflexiveLocalCandidate)
{
    peer_.responder.on = true;
    peer_.responder.mapped = "198.18.0.7:40000";
    StartChecking();
    ASSERT_NE(nullptr, Pair()->validPair);
    QelIceLocalCandidate* learned = Pair()->validPair->localCandidate;
    // The mapped address is not the host candidate's, so the valid pair must use a new local
    // candidate while the checked pair keeps its own.
    EXPECT_NE(Pair()->localCandidate, learned);
    EXPECT_EQ("P0-R1", std::string(QelIceFoundationText(&learned->address)));
    EXPECT_EQ(QEL_TRANSPORT_ADDRESS_TYPE_PeerReflexive,
              *QelTransportAddressGetType(&learned->address));
    EXPECT_EQ("198.18.0.7:40000",
              qelmem::AddressText(*QelTransportAddressGetAddress(&learned->address)));
    // The controlling agent nominated it and selected it.
    EXPECT_EQ(Pair(), agent_.Component(1)->selected);
    EXPECT_EQ("198.18.0.7:40000", agent_.SelectedLocal(1));
}

TEST_F(ResponseTest, RoleConflictResponseFailsWithoutRoleChange)
{
    peer_.responder.on = true;
    peer_.responder.error = 487;
    StartChecking();
    EXPECT_EQ(QEL_ICE_CHECK_Failed, Pair()->state);
    EXPECT_TRUE(QelIceMediaStreamIsControlling(&agent_.stream));
    // The peer would have counted a retry as a second request.
    EXPECT_EQ(1u, peer_.requests_.size()); // not repeated by itself
}

TEST_F(ResponseTest, ChangedMappedAddressFailsTheNomination)
{
    peer_.responder.onlyUseCandidate = true;
    peer_.responder.on = true;
    peer_.responder.mapped = "198.18.0.9:1";
    qeltest::LogCapture log("QelIce", {QEL_LOG_LEVEL_WARNING});
    StartChecking();
    // An ASSERT, since reading index 1 below needs at least two recorded requests.
    ASSERT_GE(peer_.useCandidate_.size(), 2u);
    EXPECT_TRUE(peer_.useCandidate_[1]);
    EXPECT_EQ(QEL_ICE_CHECK_Failed, Pair()->state);
    // The expected text stops after the IP address because the local port is chosen when the
    // socket is bound.
    EXPECT_TRUE(log.Contains("Mapped address 198.18.0.9:1 in nomination response does not match "
                             "previous mapped address 192.0.2.1"));
    EXPECT_EQ(nullptr, agent_.Component(1)->selected);
}

TEST(Nat64ResponseTest, TwoPrefixesMappingAlikeGetAValidPairEach)
{
    World world;
    Agent agent(world, world.udp.get(), {"[2001:db8::1]:0"}, false);
    QelIceConfiguration config;
    QelIceConfigurationConstruct(&config, world.allocator);
    // With discovery off, the agent's prefixes are just the two the test adds by hand after
    // gathering.
    QelIceConfigurationUseNat64PrefixDiscovery(&config, false);
    QelIceMultimediaSessionSetConfiguration(&agent.session, &config);
    QelIceConfigurationDestruct(&config);
    agent.Gather();
    QelIceLocalCandidate* host = agent.Component(1)->localCandidateList.candidates.head;
    for (const char* text : {"64:ff9b::", "2001:db8:64::"})
    {
        QelIpAddress ip;
        QelIpAddressConstructCStr(&ip, text);
        QelIpAddressPrefix prefix;
        QelIpAddressPrefixConstruct(&prefix, &ip, 96);
        QelVector_QelIpAddressPrefixPushBack(&host->host.nat64Prefixes, &prefix);
    }
    RawPeer first(world, agent, "[64:ff9b::cb00:7132]:5000");
    RawPeer second(world, agent, "[2001:db8:64::cb00:7132]:5000");
    first.responder.on = second.responder.on = true;
    ASSERT_TRUE(QelIceMediaStreamSetRemoteIceState(&agent.stream, "peer", kPeerPassword, false));
    auto* v = new QelVector_QelTransportAddress;
    QelVector_QelTransportAddressConstructDefault(v, world.allocator);
    // One IPv4 candidate is signalled to an agent with only an IPv6 address, so it is reachable
    // solely through the prefixes: one candidate and two prefixes make the two checks expected
    // below.
    QelSocketAddress sa = qelmem::ParseAddress(kPeer);
    QelTransportAddress address;
    QelTransportAddressConstructFromSocketAddress(&address, world.udp.get(), &sa);
    QelTransportAddressSetFoundation(&address, "R1", world.allocator);
    QelTransportAddressSetPriority(&address, 2130706431);
    QelVector_QelTransportAddressPushBack(v, &address);
    QelTransportAddressDestruct(&address);
    agent.SetRemote(1, v);
    ASSERT_TRUE(agent.Start());
    world.Advance(QelTimeMsecs(100));
    QelIceCheckList* checks = &agent.Component(1)->checkList;
    ASSERT_EQ(2u, checks->numChecks);
    QelIceCandidatePair* a = checks->head;
    QelIceCandidatePair* b = a->next;
    ASSERT_EQ(QEL_ICE_CHECK_Confirmed, a->state);
    ASSERT_EQ(QEL_ICE_CHECK_Confirmed, b->state);
    // Both map to the host address, yet each keeps a valid pair of its own.
    EXPECT_EQ(2u, agent.Component(1)->validList.numChecks);
    EXPECT_NE(a->validPair, b->validPair);
    EXPECT_EQ(a, a->validPair->basePair);
    EXPECT_EQ(b, b->validPair->basePair);
}

TEST_F(ResponseTest, StopNowLeavesNoUnfinishedPair)
{
    StartChecking(); // the peer stays silent: the check is in progress
    ASSERT_EQ(QEL_ICE_CHECK_InProgress, Pair()->state);
    ASSERT_TRUE(QelIceMediaStreamStopConnectivityCheckingNow(&agent_.stream));
    QelIceCheckList* list = &agent_.Component(1)->checkList;
    // The counters must agree with the pair states; a leftover count would make the list look as
    // if checks were still open.
    EXPECT_EQ(0u, list->numChecksFrozen + list->numChecksWaiting + list->numChecksInProgress);
    EXPECT_EQ(QEL_ICE_CHECK_Failed, Pair()->state);
    EXPECT_EQ(QEL_ICE_STUN_NoRequest, Pair()->requestInfo.type);
    EXPECT_EQ(1, agent_.completions);
    EXPECT_FALSE(agent_.success);
    // A second stop finds nothing to do and says so by returning false.
    EXPECT_FALSE(QelIceMediaStreamStopConnectivityCheckingNow(&agent_.stream));
}

} // namespace
