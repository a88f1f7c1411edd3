/*
 * Relays UDP datagrams and TCP streams between local ports and fixed destinations, delaying,
 * dropping and reordering them as the settings ask. Each pass of PumpLocked reads what is waiting
 * on the sockets, gives every item a due time through DueLocked and puts it on a heap, then sends
 * the items whose time has come. The passes are made by the thread that Start launches or by calls
 * to Pump. The mutex guards the endpoints, the settings, the random draws and the heap. TCP data
 * is only delayed, never dropped or reordered.
 */
#include "ImpairmentRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qelpeer
{

namespace
{

// Takes numeric IPv4 addresses only; a host name makes inet_pton, and so this, fail.
bool Parse(const std::string& ip, uint16_t port, sockaddr_in* out)
{
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    return inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

bool ParseHostPort(const std::string& text, sockaddr_in* out)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    return Parse(text.substr(0, colon), static_cast<uint16_t>(std::stoul(text.substr(colon + 1))),
                 out);
}

// Asks the socket itself, because with port 0 the kernel picks the number.
uint16_t BoundPort(int fd)
{
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return 0;
    return ntohs(bound.sin_port);
}

// Held items leave in order of due time, then arrival.
bool Later(const auto& x, const auto& y)
{
    // The comparison is reversed because the standard heap keeps its greatest element in front.
    // Arrival order settles ties, which TCP relies on: DueLocked can give successive pieces the
    // same due time.
    return x.due != y.due ? x.due > y.due : x.order > y.order;
}

} // namespace

enum class Kind
{
    UdpFront,
    UdpBack,
    TcpListener,
    TcpStream
};

// One socket and what the relay knows about it. Peers point at each other directly, which works
// because each endpoint is allocated on its own and does not move when the vector grows. Held
// items store the descriptor number, so a socket has to stay open while items for it wait.
struct ImpairmentRelay::Endpoint
{
    Kind kind;
    int fd = -1;
    Endpoint* peer = nullptr; // the other side of a UDP pair or TCP connection
    bool readable = true;     // TCP: false after end of stream
    QelTime lastDue = 0;      // TCP: keeps the bytes of one direction in order
    sockaddr_in destination{};
    bool hasClient = false; // UDP front: where answers go
    sockaddr_storage client{};
    socklen_t clientLength = 0;
    ~Endpoint()
    {
        if (fd >= 0)
            close(fd);
    }
};

ImpairmentRelay::ImpairmentRelay(uint64_t seed, Clock clock)
    : clock_(std::move(clock)), random_(seed)
{
}

ImpairmentRelay::~ImpairmentRelay()
{
    Stop();
}

uint16_t ImpairmentRelay::AddUdp(const std::string& ip, uint16_t port,
                                 const std::string& destination)
{
    sockaddr_in listen{}, target{};
    if (!Parse(ip, port, &listen) || !ParseHostPort(destination, &target))
        return 0;
    auto front = std::make_unique<Endpoint>();
    auto back = std::make_unique<Endpoint>();
    front->kind = Kind::UdpFront;
    back->kind = Kind::UdpBack;
    front->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    back->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // On failure the destructors close whichever sockets were opened. Connecting the back socket
    // lets Read's items go out without an address and limits what it receives to the destination.
    if (front->fd < 0 || back->fd < 0 ||
        bind(front->fd, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0 ||
        connect(back->fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
        return 0;
    front->peer = back.get();
    back->peer = front.get();
    const uint16_t bound = BoundPort(front->fd);
    // The relay may already be running, so only the insertion needs the lock; the sockets are set
    // up before it.
    std::lock_guard<std::mutex> lock(mutex_);
    endpoints_.push_back(std::move(front));
    endpoints_.push_back(std::move(back));
    return bound;
}

uint16_t ImpairmentRelay::AddTcp(const std::string& ip, uint16_t port,
                                 const std::string& destination)
{
    sockaddr_in listen{};
    auto listener = std::make_unique<Endpoint>();
    listener->kind = Kind::TcpListener;
    if (!Parse(ip, port, &listen) || !ParseHostPort(destination, &listener->destination))
        return 0;
    // Non-blocking, so that the loop in Accept ends when no connection is waiting.
    listener->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    if (listener->fd < 0 || setsockopt(listener->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) ||
        bind(listener->fd, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0 ||
        ::listen(listener->fd, 16) != 0)
        return 0;
    const uint16_t bound = BoundPort(listener->fd);
    std::lock_guard<std::mutex> lock(mutex_);
    endpoints_.push_back(std::move(listener));
    return bound;
}

void ImpairmentRelay::SetImpairment(const Impairment& impairment)
{
    std::lock_guard<std::mutex> lock(mutex_);
    impairment_ = impairment;
}

void ImpairmentRelay::Start()
{
    if (thread_.joinable())
        return;
    stop_ = false;
    thread_ = std::thread([this] { Loop(); });
}

void ImpairmentRelay::Stop()
{
    // The thread sees this after its current wait, at most about 2 ms. Items still held are not
    // sent; they stay on the heap for a later Start or Pump.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

// Makes one pass and returns how many held items it released.
size_t ImpairmentRelay::Pump()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return PumpLocked();
}

void ImpairmentRelay::Loop()
{
    while (!stop_)
    {
        std::vector<pollfd> fds;
        QelTime wait = QelTimeMsecs(2);
        {
            // Released before the sleep below, so that other callers are not kept waiting by it.
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& e : endpoints_)
                if (e->readable)
                    fds.push_back({e->fd, POLLIN, 0});
            // Never sleeps longer than 2 ms: the clock may be a manual one
            // that moves without telling the relay.
            if (!held_.empty())
                wait = std::clamp<QelTime>(NextDueLocked() - clock_(), 0, wait);
        }
        const timespec timeout{0, static_cast<long>(wait)};
        // The result does not matter: Pump tries every readable endpoint, and held items may fall
        // due without any socket activity.
        ppoll(fds.data(), fds.size(), &timeout, nullptr);
        Pump();
    }
}

size_t ImpairmentRelay::PumpLocked()
{
    // One time for the whole pass: with no delay set, an item is read and sent in the same pass.
    const QelTime now = clock_();
    // Endpoints accepted below are appended: index, not iterator.
    for (size_t i = 0; i < endpoints_.size(); ++i)
    {
        Endpoint& e = *endpoints_[i];
        if (!e.readable)
            continue;
        if (e.kind == Kind::TcpListener)
            Accept(e);
        else
            Read(e, now);
    }
    size_t released = 0;
    while (!held_.empty() && held_.front().due <= now)
    {
        std::pop_heap(held_.begin(), held_.end(), [](auto& x, auto& y) { return Later(x, y); });
        Held h = std::move(held_.back());
        held_.pop_back();
        // Closes only the sending side, so the opposite direction can still carry data.
        if (h.close)
            shutdown(h.fd, SHUT_WR);
        else if (h.hasTarget)
            sendto(h.fd, h.bytes.data(), h.bytes.size(), MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&h.target), h.targetLength);
        else
        {
            // TCP writes block, so that no byte is lost to a full buffer.
            size_t sent = 0;
            while (sent < h.bytes.size())
            {
                const ssize_t n =
                    send(h.fd, h.bytes.data() + sent, h.bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
        }
        // Counts ends of stream as well as data, and for TCP the pieces as read, not messages.
        ++forwarded_;
        ++released;
    }
    return released;
}

void ImpairmentRelay::Accept(Endpoint& listener)
{
    for (;;)
    {
        // Reads never block (MSG_DONTWAIT); writes do, so that no byte is
        // lost to a full buffer.
        const int client = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        auto in = std::make_unique<Endpoint>();
        auto out = std::make_unique<Endpoint>();
        in->kind = out->kind = Kind::TcpStream;
        in->fd = client;
        out->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (out->fd < 0 || connect(out->fd, reinterpret_cast<sockaddr*>(&listener.destination),
                                   sizeof listener.destination) != 0)
            continue; // the client sees its connection closed
        in->peer = out.get();
        out->peer = in.get();
        endpoints_.push_back(std::move(in));
        endpoints_.push_back(std::move(out));
    }
}

// Gives the time an item leaves. With a delay of 30 ms and a jitter of 40 ms that is 30 to 70 ms
// from now, both ends included.
QelTime ImpairmentRelay::DueLocked(QelTime now, bool udp, QelTime* lastDue)
{
    // The same number of draws for every item, whatever the settings, so
    // that one seed gives one sequence of fates.
    const uint64_t jitterDraw = random_();
    const uint64_t reorderDraw = random_();
    QelTime due = now + impairment_.delay;
    if (impairment_.jitter > 0)
        due += static_cast<QelTime>(jitterDraw % static_cast<uint64_t>(impairment_.jitter + 1));
    // Holding a share of the datagrams longer lets later ones overtake them; at 5 percent,
    // remainders 0 to 4 are chosen.
    if (udp && reorderDraw % 100 < impairment_.reorderPercent)
        due += impairment_.reorderDelay;
    if (lastDue != nullptr)
    {
        // If one piece is due at 70 and the next draws 45, the next is raised to 70 and follows it
        // by arrival order.
        due = std::max(due, *lastDue);
        *lastDue = due;
    }
    return due;
}

void ImpairmentRelay::Hold(Held held)
{
    held.order = order_++;
    held_.push_back(std::move(held));
    std::push_heap(held_.begin(), held_.end(), [](auto& x, auto& y) { return Later(x, y); });
}

// The heap must not be empty; Loop checks that first.
QelTime ImpairmentRelay::NextDueLocked() const
{
    return held_.front().due;
}

void ImpairmentRelay::Read(Endpoint& e, QelTime now)
{
    char buffer[65536];
    for (;;)
    {
        Held h{};
        if (e.kind == Kind::TcpStream)
        {
            const ssize_t n = recv(e.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            h.fd = e.peer->fd;
            h.due = DueLocked(now, false, &e.lastDue);
            // End of stream and errors are treated alike. The close gets a due time like data, so
            // it leaves after the bytes read before it.
            if (n <= 0)
            {
                // Otherwise the ended stream would keep waking ppoll at once.
                e.readable = false;
                h.close = true;
                Hold(std::move(h));
                return;
            }
            h.bytes.assign(buffer, static_cast<size_t>(n));
            Hold(std::move(h));
            continue;
        }
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(e.fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0)
            return;
        // Drawn before any decision, so each datagram uses three draws whether or not it is
        // dropped.
        const bool drop = random_() % 100 < impairment_.dropPercent;
        h.due = DueLocked(now, true, nullptr);
        h.bytes.assign(buffer, static_cast<size_t>(n));
        if (e.kind == Kind::UdpFront)
        {
            // The latest sender becomes the client that answers go to. It is noted even if this
            // datagram is dropped.
            e.client = from;
            e.clientLength = fromLength;
            e.hasClient = true;
            h.fd = e.peer->fd;
        }
        else
        {
            // Nobody has sent anything yet, so the answer has no address to go to; it is discarded
            // without being counted.
            if (!e.peer->hasClient)
                continue;
            h.fd = e.peer->fd;
            h.hasTarget = true;
            // Copied now, so a change of client does not redirect answers already held.
            h.target = e.peer->client;
            h.targetLength = e.peer->clientLength;
        }
        if (drop)
        {
            ++dropped_;
            continue;
        }
        Hold(std::move(h));
    }
}

} // namespace qelpeer
