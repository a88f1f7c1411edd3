#pragma once
// An in-memory transport plug-in for tests: datagram and stream kinds over a
// virtual network that delivers on the manual clock. The network applies a
// delay with jitter (so datagrams can overtake each other), seeded random
// loss and NAT boxes; tests script the outcome of stream connects, listen on
// addresses with plain handlers (a STUN server, a peer) and read back what
// every socket and connection was set to (buffer sizes, precedence).
//
// Nothing runs by itself: Deliver() hands every datagram, stream chunk,
// accept and connect outcome that is due at the current monotonic time to
// its receiver, on the calling thread, with no network lock held. A socket
// being stopped or destroyed waits for a delivery into it on another thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Transport/QelSocketAddress.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"

namespace qelmem
{

class Network;
class Transport;
struct Socket;
struct Connection;

// One datagram as it travelled (after NAT).
struct Datagram
{
    QelSocketAddress from;
    QelSocketAddress to;
    std::vector<uint8_t> bytes;
};

// Text of a socket address ("192.0.2.1:5000", "[2001:db8::1]:5000").
std::string AddressText(const QelSocketAddress& address);
QelSocketAddress ParseAddress(const char* text);

class Network
{
  public:
    explicit Network(uint64_t seed = 1);
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Applies to what is sent from now on; jitter adds 0..jitter to each
    // datagram's delay, which reorders datagrams sent close together.
    void SetDelay(QelTime delay, QelTime jitter = 0);
    void SetLossPercent(int percent);
    // Datagrams from insideIp to any other address leave as publicIp with a
    // port of the box's own (one mapping per inside address and port, kept
    // for every destination); datagrams to a mapped port go back inside.
    void AddNat(const char* insideIp, const char* publicIp);

    // A handler bound to an address receives the datagrams sent to it.
    using Handler = std::function<void(const Datagram& datagram)>;
    void Listen(const char* address, Handler handler);
    // Sends a datagram as if a socket at from had sent it (NAT and
    // impairment apply).
    void Send(const QelSocketAddress& from, const QelSocketAddress& to,
              const std::vector<uint8_t>& bytes);

    // Delivers everything due now; returns how many events were delivered.
    size_t Deliver();
    // The earliest due time of what is queued, QEL_TIME_INFINITE when empty.
    QelTime NextDue();
    size_t Queued();
    // Every datagram that entered the network (after NAT), lost ones too.
    std::vector<Datagram> Log();
    size_t Lost();

    // Used by the transports.
    uint16_t AllocatePort(const QelIpAddress& ip, uint16_t wanted, bool pairWithNext);
    void ReleasePort(const QelSocketAddress& address);
    void Register(Socket* socket);
    // Runs event after delay unless its target (a socket or a connection,
    // one of them NULL) is gone by then; the target is marked busy meanwhile.
    void Enqueue(std::function<void()> event, QelTime delay, Socket* target,
                 Connection* targetConnection);
    bool DropNow();
    QelTime DelayNow();
    Socket* FindSocket(const QelSocketAddress& address, bool stream);
    void AddConnection(Connection* connection);
    // Waits for a delivery into the socket on another thread to end.
    void WaitIdle(Socket* socket);
    // Waits for a delivery into the target on another thread, then forgets it.
    void Forget(Socket* socket);
    void Forget(Connection* connection);

  private:
    friend struct Socket;
    struct Event
    {
        QelTime due;
        uint64_t sequence;
        std::function<void()> run;
        Socket* socket;
        Connection* connection;
    };
    struct Nat
    {
        QelIpAddress inside;
        QelIpAddress outside;
        std::map<std::string, uint16_t> outbound; // inside address text -> public port
        std::map<uint16_t, QelSocketAddress> inbound;
        uint16_t nextPort = 30000;
    };
    void Route(Datagram datagram);
    void DeliverDatagram(const Datagram& datagram);

    std::mutex mutex_;
    std::condition_variable idle_;
    std::mt19937_64 random_;
    QelTime delay_ = 0;
    QelTime jitter_ = 0;
    int lossPercent_ = 0;
    uint64_t sequence_ = 0;
    std::vector<Event> events_;
    std::vector<Nat> nats_;
    std::vector<Datagram> log_;
    size_t lost_ = 0;
    std::map<std::string, Handler> handlers_;
    std::vector<Socket*> sockets_;
    std::vector<Connection*> connections_;
    std::mutex deliverMutex_;           // one delivering thread at a time
    std::map<std::string, bool> ports_; // "ip|port" in use
    uint16_t nextPort_ = 40000;
    // What is being delivered right now (target and thread).
    Socket* busySocket_ = nullptr;
    Connection* busyConnection_ = nullptr;
    std::thread::id busyThread_;
};

// What a socket or connection was set to.
struct Settings
{
    int32_t precedence = QEL_TRANSPORT_PRECEDENCE_NOT_SET;
    size_t sendBufferSize = 0;
    size_t recvBufferSize = 0;
};

struct Socket
{
    QelTransportSocket base; // first member
    Transport* transport;
    QelSocketAddress local;
    QelTransportAddressConnectionMode mode; // stream kind; 0 for datagrams
    bool bound;                             // false for an active stream socket
    std::atomic<QelTransportReceiver*> receiver;
    Settings settings;
    std::vector<Connection*> connections;
};

struct Connection
{
    QelTransportConnection base; // first member
    Socket* socket;
    QelSocketAddress remote;
    void* userData;
    QelConnectionStatus status;
    Connection* peer; // stream kind
    bool accepted;
    Settings settings;
};

// The scripted outcome of connects to one remote address (stream kind). A
// connect that succeeds towards an address where no socket listens reaches
// a peer outside the network, which takes and drops what is sent.
struct ConnectScript
{
    QelConnectionStatus immediate = QEL_CONNECTIONSTATUS_INPROGRESS;
    bool later = true; // the outcome reported for an in-progress connect
};

class Transport
{
  public:
    // datagram true: a connectionless, framed transport (UDP-like), else a
    // reliable byte stream (TCP-like). withPair offers CreateSocketPair.
    Transport(Network& network, const char* name, bool datagram, bool withPair = true);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    QelTransport* get() { return &plug_.base; }
    Network& network() { return network_; }
    bool datagram() const { return datagram_; }

    void ScriptConnect(const char* remote, ConnectScript script);
    // The next count binds fail.
    void FailBinds(int count);
    // Sends fail while set.
    void FailSends(bool fail);
    bool failSends() const { return failSends_; }

    // Everything sent through the transport's connections, with the time.
    std::vector<std::pair<QelTime, std::vector<uint8_t>>> Sent();
    void ClearSent();
    void RecordSent(const std::vector<uint8_t>& bytes);
    // The piece count of every gather write (SendMsg), in order; cleared
    // with the sent bytes.
    std::vector<size_t> Gathers();
    void RecordGather(size_t pieces);

    // Sockets alive now, in creation order.
    std::vector<Socket*> Sockets();
    size_t SocketsCreated() const { return created_; }
    std::vector<Connection*> Connections();

    // Used by the plug-in functions.
    Socket* Bind(const QelTransportAddress* address, bool pairWithNext);
    void Destroy(Socket* socket);
    ConnectScript ScriptFor(const QelSocketAddress& remote);

    // The transport behind a generic object made by this class.
    static Transport* From(QelTransport* transport);

  private:
    struct Plug
    {
        QelTransport base; // first member
        Transport* self;
    };
    Plug plug_;
    QelTransportPlugIn table_;
    Network& network_;
    bool datagram_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Socket>> sockets_;
    std::map<std::string, ConnectScript> scripts_;
    std::vector<std::pair<QelTime, std::vector<uint8_t>>> sent_;
    std::vector<size_t> gathers_;
    int failBinds_ = 0;
    std::atomic<bool> failSends_{false};
    size_t created_ = 0;
};

} // namespace qelmem
