/*
 * Relays TCP streams and UDP datagrams for clients on loopback and records every frame they send,
 * so that a test can count and inspect them. An accept thread gives each client a RelaySession on
 * its own thread, which decodes the frames, answers them and carries TCP data both ways; one more
 * thread passes datagrams from the UDP sockets to the clients that own them. The threads share the
 * sockets, owners, frames and test switches under mutex_, while writeMutex_ keeps frames to
 * clients whole. Descriptors that were registered stay open until the destructor has joined the
 * threads, so a client's descriptor also serves as its identity. A small echo server offers a
 * destination to connect to.
 */
#include "ZeltoProxyRelay.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "SDK/Qel/ConferenceServer/ZeltoProxy/QelCsZeltoProxyMessage.h"
#include "SDK/Qel/Transport/QelStreamFramer.h"

namespace qelpeer
{

namespace
{

// send() may take only part of the data, so the loop goes on from where it stopped: of 100 bytes
// with 60 taken, the next round sends the last 40. MSG_NOSIGNAL turns a closed peer into a false
// result instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length)
    {
        const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The framer hands out a frame in pieces. Collecting them in one string lets the whole frame go
// out in a single Write(), under one hold of the lock.
bool AppendBuffers(QelStreamFramer*, const struct iovec* buffers, size_t count, void* sendData)
{
    auto* out = static_cast<std::string*>(sendData);
    for (size_t i = 0; i < count; ++i)
        out->append(static_cast<const char*>(buffers[i].iov_base), buffers[i].iov_len);
    return true;
}

// The framer's bytes for one complete message.
std::string Encode(QelPacketStreamFramer* framer, const void* data, size_t length)
{
    std::string out;
    QelStreamFramerSend(QelPacketStreamFramerGetStreamFramer(framer), data, length, true,
                        AppendBuffers, &out);
    return out;
}

std::string SourceText(const sockaddr_in& a)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// Takes a numeric IPv4 address and a port, split at the last colon. Names are not resolved:
// inet_pton() returns 1 only for a dotted address, and anything else makes the result false.
bool ParseDestination(const std::string& text, sockaddr_in* a)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10)));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &a->sin_addr) == 1;
}

// A UDP socket on 127.0.0.1 at the port (0: any); -1 on failure.
int BindUdp(uint16_t* port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(*port);
    socklen_t size = sizeof(a);
    // getsockname() tells which port the system chose when 0 was asked for. The caller's port is
    // written only after both calls succeed, so a failure leaves it as it was.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
    {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:80" gives the host
// "::1", without its brackets, and the port "80". Returns a connected socket that the caller owns,
// or -1.
int ConnectTo(const std::string& destination)
{
    const size_t colon = destination.rfind(':');
    if (colon == std::string::npos)
        return -1;
    std::string host = destination.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string port = destination.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0)
        return -1;
    int fd = -1;
    // Tries the resolved addresses in turn until one connects. A failed one is closed and fd set
    // back to -1, which is what lets the loop go on to the next.
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next)
    {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0)
        {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    return fd;
}

} // namespace

// Binds port 0, so the system picks a free port, which is written to *port on success only.
// Returns the listening socket, owned by the caller, or -1.
int ListenLoopback(uint16_t* port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
    {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// One client connection of the relay.
struct RelaySession
{
    ZeltoProxyRelay* relay;
    // Also names this session as the owner in the relay's udp_ list and in what Record() notes.
    int client;
    // -1 while there is no destination; Run() then polls the client alone.
    int destination = -1;
    bool open = false;
    // Set to make Run() leave its loop and hang up on the client.
    bool done = false;
    QelPacketStreamFramer framer;

    RelaySession(ZeltoProxyRelay* r, int fd) : relay(r), client(fd)
    {
        QelPacketStreamFramerConstruct(&framer, true, QelMallocAllocatorGet());
    }
    ~RelaySession()
    {
        // The relay closes every socket of its sessions when it ends.
        QelPacketStreamFramerDestruct(&framer);
    }

    // Takes over a frame built in the caller's storage: its bytes are copied out by Encode(), then
    // it is destructed, whether or not the write succeeds. Null, a frame that could not be built,
    // gives false with nothing sent.
    bool SendFrame(QelDataBuffer* frame)
    {
        if (!frame)
            return false;
        const std::string bytes =
            Encode(&framer, QelDataBufferGetData(frame), QelDataBufferGetLength(frame));
        QelDataBufferDestruct(frame);
        return relay->Write(client, bytes);
    }

    bool SendRaw(const std::string& frame)
    {
        return relay->Write(client, Encode(&framer, frame.data(), frame.size()));
    }

    // The UDP commands; false when the frame is none of them.
    bool UdpFrame(uint32_t type, const uint8_t* bytes, size_t length)
    {
        QelDataBuffer frame;
        switch (type)
        {
        case QEL_CS_ZELTOPROXY_CREATE_UDP:
        {
            uint16_t port = 0;
            if (relay->silentCreate_ || !QelCsZeltoProxyGetCreateUdp(bytes, length, &port))
                return true;
            // Kept for the refusal, which names the port the client asked for; the successful
            // answer names the one really bound. A request for port 0 is thus answered with the
            // port the system chose.
            const uint16_t wanted = port;
            const int fd = BindUdp(&port);
            if (fd < 0)
            {
                SendFrame(QelCsZeltoProxyUdpCreateResultConstruct(&frame, nullptr, wanted));
                return true;
            }
            {
                // Listed before the answer goes out, so the socket can be found as soon as the
                // client acts on it. It begins as not started: ForwardLoop() drops its datagrams
                // until a start frame arrives.
                std::lock_guard<std::mutex> lock(relay->mutex_);
                relay->udp_.push_back({fd, port, client, false});
            }
            QelString address;
            QelStringConstructCStr(&address, "127.0.0.1", QelMallocAllocatorGet());
            SendFrame(QelCsZeltoProxyUdpCreateResultConstruct(&frame, &address, port));
            QelStringDestruct(&address);
            return true;
        }
        case QEL_CS_ZELTOPROXY_START_UDP:
        {
            // Record() has already marked this client's sockets as started before the frame got
            // here. What is left is to report 1 if there is such a socket, or 0 if the client owns
            // none.
            bool found = false;
            {
                std::lock_guard<std::mutex> lock(relay->mutex_);
                for (const auto& b : relay->udp_)
                    found = found || (b.owner == client && b.started);
            }
            SendFrame(QelCsZeltoProxyUdpStartResultConstruct(&frame, found ? 1 : 0));
            return true;
        }
        case QEL_CS_ZELTOPROXY_UDP_DATA:
        {
            size_t datagramLength = 0;
            QelString destination;
            const uint8_t* datagram =
                QelCsZeltoProxyGetUdpData(bytes, length, &datagramLength, &destination);
            if (!datagram)
                return true;
            sockaddr_in to{};
            const bool parsed = ParseDestination(QelStringGetCStr(&destination), &to);
            QelStringDestruct(&destination);
            int fd = -1;
            {
                // If the client owns several sockets, the last one in the list is used. The lock
                // can be dropped before sending, because UDP sockets are closed only after the
                // session threads have been joined.
                std::lock_guard<std::mutex> lock(relay->mutex_);
                for (auto& b : relay->udp_)
                    if (b.owner == client)
                        fd = b.fd;
            }
            // A bad destination, a client without a socket and a failed send all get the same
            // failure frame. A datagram that was sent gets no answer.
            if (!parsed || fd < 0 ||
                sendto(fd, datagram, datagramLength, 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof(to)) < 0)
                SendFrame(QelCsZeltoProxyUdpDataFailedConstruct(&frame));
            return true;
        }
        case QEL_CS_ZELTOPROXY_PING:
        {
            uint32_t number = 0;
            QelCsZeltoProxyGetPing(bytes, length, &number);
            // With manual pings the frame stays unanswered here, and the test replies through
            // AnswerPing() when it chooses.
            bool manual = false;
            {
                std::lock_guard<std::mutex> lock(relay->mutex_);
                manual = relay->manualPings_;
            }
            if (!manual)
                SendRaw(RelayRawFrame(QEL_CS_ZELTOPROXY_PING_RESPONSE, number, ""));
            return true;
        }
        case QEL_CS_ZELTOPROXY_REPLACE_UDP:
        {
            uint16_t port = 0;
            QelCsZeltoProxyGetReplaceUdp(bytes, length, &port);
            // Stays -1 when the port is unknown or when the session that owned the socket has
            // ended.
            int oldOwner = -1;
            bool found = false, stale = false;
            {
                std::lock_guard<std::mutex> lock(relay->mutex_);
                stale = relay->staleOnReplace_;
                for (auto& b : relay->udp_)
                    if (b.port == port)
                    {
                        found = true;
                        oldOwner = b.owner;
                    }
            }
            if (found && stale && oldOwner >= 0)
            {
                // The client has moved on already: this must never be delivered.
                const std::string data =
                    RelayRawFrame(QEL_CS_ZELTOPROXY_UDP_DATA, 11, "127.0.0.1:9stale");
                relay->Write(oldOwner, Encode(&framer, data.data(), data.size()));
                // Gives the old connection time to deliver the stale data before the client hears
                // on the new one that the socket has moved. The lock is not held, so other
                // sessions go on.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            {
                // The owner changes before the result is sent, so datagrams looked up from here on
                // go to the new client. The started mark stays as it was: a socket already
                // forwarding needs no second start frame.
                std::lock_guard<std::mutex> lock(relay->mutex_);
                for (auto& b : relay->udp_)
                    if (b.port == port)
                        b.owner = client;
            }
            SendFrame(QelCsZeltoProxyUdpReplaceUdpResultConstruct(&frame, port, found ? 1 : 0));
            return true;
        }
        default:
            return false;
        }
    }

    // Waits first while the test holds back open results; the session reads nothing more from its
    // client meanwhile. A target beginning with "script:" plays a fixed behaviour without
    // connecting, and open stays false, so TCP data sent afterwards is dropped. Any other target
    // is connected to as host and port.
    void OpenTcp(const std::string& target)
    {
        relay->WaitForRelease();
        QelDataBuffer frame;
        if (target.rfind("script:", 0) == 0)
        {
            // Skips the seven characters of "script:", so "script:refuse" gives "refuse". A name
            // that matches no branch below gets a successful open result and nothing after it.
            const std::string script = target.substr(7);
            if (script == "hang-up")
            {
                // Ends the session without any answer: the client sees only its connection close.
                done = true;
                return;
            }
            if (script == "refuse")
                SendFrame(QelCsZeltoProxyTcpOpenResultConstruct(&frame, 0));
            else if (script == "unexpected")
                SendFrame(QelCsZeltoProxyTcpDataConstruct(&frame, "x", 1, 0));
            else
            {
                SendFrame(QelCsZeltoProxyTcpOpenResultConstruct(&frame, 1));
                if (script == "empty-data")
                {
                    // A message of just the 16 header bytes with no payload after them, put
                    // together by hand. SendFrame() destructs the buffer built here like any other
                    // frame.
                    const uint8_t header[16] = {0, 0, 0x4E, 0x34};
                    QelDataBufferConstruct(&frame, 16, QelMallocAllocatorGet());
                    std::memcpy(QelDataBufferGetData(&frame), header, 16);
                    QelDataBufferSetLength(&frame, 16);
                    SendFrame(&frame);
                }
                else if (script == "closed")
                    SendFrame(QelCsZeltoProxyTcpClosedConstruct(&frame));
                else if (script == "garbage")
                    WriteAll(client, "NOT A FRAME", 11);
            }
            return;
        }
        destination = ConnectTo(target);
        if (destination < 0)
        {
            SendFrame(QelCsZeltoProxyTcpOpenResultConstruct(&frame, 0));
            return;
        }
        {
            // The relay needs the descriptor to wake this session on shutdown and to close it at
            // the end; the session itself never closes it.
            std::lock_guard<std::mutex> lock(relay->mutex_);
            relay->sockets_.push_back(destination);
        }
        open = true;
        SendFrame(QelCsZeltoProxyTcpOpenResultConstruct(&frame, 1));
    }

    // Records the frame before acting on it, so even a frame that gets no answer can be counted.
    // Then the UDP commands and ping have their turn, and what is left is an open or TCP data.
    void Frame(const uint8_t* bytes, size_t length)
    {
        const uint32_t type = QelCsZeltoProxyGetMessageType(bytes, length);
        // The payload starts after the 16-byte header: a frame of 21 bytes is recorded with 5, one
        // of 16 with an empty string.
        relay->Record(
            {type, length > 16 ? std::string(reinterpret_cast<const char*>(bytes) + 16, length - 16)
                               : std::string()},
            client);
        if (UdpFrame(type, bytes, length))
            return;
        // An open frame that comes while a destination is already open falls through and is
        // ignored, as its type is not client data.
        if (type == QEL_CS_ZELTOPROXY_OPEN_TCP && !open)
        {
            QelString target;
            if (QelCsZeltoProxyGetOpenTcp(bytes, length, &target))
            {
                OpenTcp(std::string(QelStringGetCStr(&target), QelStringGetLength(&target)));
                QelStringDestruct(&target);
            }
            return;
        }
        size_t dataLength = 0;
        const uint8_t* data = QelCsZeltoProxyGetTcpData(bytes, length, &dataLength);
        // Data without an open destination is dropped. The result of the write is not looked at: a
        // destination that has gone shows up in Run(), when its socket is read.
        if (type == QEL_CS_ZELTOPROXY_TCP_DATA_CLIENT && open && data)
            WriteAll(destination, data, dataLength);
    }

    // Leads the framer's plain callback back to the session, which Run() passes as the last
    // argument.
    static void OnFrame(QelStreamFramer*, const uint8_t* bytes, size_t length, bool, void*,
                        void* self)
    {
        static_cast<RelaySession*>(self)->Frame(bytes, length);
    }

    // Serves both sockets on this one thread until the client closes, the framer rejects its
    // bytes, a script hangs up or the relay shuts the socket down. The poll has no timeout, so a
    // shutdown from another thread is what wakes an idle session.
    void Run()
    {
        uint8_t buffer[16384];
        while (!done)
        {
            // Built anew each round because frames open a destination and its end clears it.
            pollfd fds[2] = {{client, POLLIN, 0}, {destination, POLLIN, 0}};
            if (poll(fds, destination >= 0 ? 2 : 1, -1) <= 0)
                break;
            if (fds[0].revents)
            {
                const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0 || !QelStreamFramerDataReceived(
                                  QelPacketStreamFramerGetStreamFramer(&framer), buffer,
                                  static_cast<size_t>(n), nullptr, OnFrame, this))
                    break;
            }
            // A destination opened by the client block just above was not part of this poll. Its
            // revents is still the 0 set at the start of the round, so it is first read in the
            // next one.
            if (destination >= 0 && fds[1].revents)
            {
                const ssize_t n = recv(destination, buffer, sizeof(buffer), 0);
                QelDataBuffer frame;
                // The end of the destination is told to the client, whose own connection stays up.
                // The socket is only shut down here, as the destructor closes it; clearing
                // destination and open lets the client open another.
                if (n <= 0)
                {
                    SendFrame(QelCsZeltoProxyTcpClosedConstruct(&frame));
                    shutdown(destination, SHUT_RDWR);
                    destination = -1;
                    open = false;
                    continue;
                }
                SendFrame(
                    QelCsZeltoProxyTcpDataConstruct(&frame, buffer, static_cast<size_t>(n), 0));
            }
        }
        // Shut down but not closed, so the system cannot give the same number to a new client,
        // which would then be taken for this one in udp_ and clients_.
        shutdown(client, SHUT_RDWR);
        std::lock_guard<std::mutex> lock(relay->mutex_);
        // The UDP sockets outlive their session without an owner, so a later connection can take
        // them over by port with a replace frame. Until then ForwardLoop() reads and drops what
        // they receive.
        for (auto& b : relay->udp_)
            if (b.owner == client)
                b.owner = -1;
    }
};

// Builds the 16-byte header by hand: the type in bytes 0 to 3 and the parameter in bytes 4 to 7,
// both highest byte first, the rest zero. A parameter of 11 becomes the bytes 0, 0, 0, 11.
std::string RelayRawFrame(uint32_t type, uint32_t parameter, const std::string& payload)
{
    std::string frame(16, '\0');
    for (int i = 0; i < 4; ++i)
    {
        frame[static_cast<size_t>(i)] = static_cast<char>(type >> (24 - 8 * i));
        frame[static_cast<size_t>(4 + i)] = static_cast<char>(parameter >> (24 - 8 * i));
    }
    return frame + payload;
}

ZeltoProxyRelay::ZeltoProxyRelay()
{
    // Comes before the threads, as the accept thread uses the listener at once.
    listener_ = ListenLoopback(&port_);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    forwardThread_ = std::thread([this] { ForwardLoop(); });
}

// Wakes every thread, joins them, and only then closes the descriptors. Closing earlier could let
// a number be reused while a thread still polls or writes to it.
ZeltoProxyRelay::~ZeltoProxyRelay()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // A session may be waiting in WaitForRelease(), where shutting down its socket would not
        // reach it. Clearing the hold lets it go on and find the socket closed.
        hold_ = false;
        released_.notify_all();
        for (int fd : sockets_)
            shutdown(fd, SHUT_RDWR);
    }
    // Makes the blocked accept4() fail, which ends the accept loop.
    shutdown(listener_, SHUT_RDWR);
    acceptThread_.join();
    forwardThread_.join();
    // Needs no lock: the accept thread, the only one that adds sessions, has already been joined.
    for (std::thread& t : sessions_)
        t.join();
    for (int fd : sockets_)
        close(fd);
    for (const UdpBinding& b : udp_)
        close(b.fd);
    close(listener_);
}

void ZeltoProxyRelay::ForwardLoop()
{
    // This thread frames with an object of its own, since the framers of the sessions are in use
    // on their threads.
    QelPacketStreamFramer framer;
    QelPacketStreamFramerConstruct(&framer, true, QelMallocAllocatorGet());
    // Large enough for any UDP datagram, so none is cut short.
    uint8_t buffer[65536];
    for (;;)
    {
        std::vector<pollfd> fds;
        {
            // Copies the descriptors and lets the lock go before polling, so sessions can add or
            // move sockets meanwhile.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                break;
            for (const UdpBinding& b : udp_)
                fds.push_back({b.fd, POLLIN, 0});
        }
        if (fds.empty())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The short timeout bounds how long a new socket or the stop flag goes unnoticed: neither
        // wakes the poll, and both are looked at when the next round begins.
        if (poll(fds.data(), fds.size(), 20) <= 0)
            continue;
        for (const pollfd& p : fds)
        {
            if (!p.revents)
                continue;
            sockaddr_in from{};
            socklen_t size = sizeof(from);
            const ssize_t n = recvfrom(p.fd, buffer, sizeof(buffer), 0,
                                       reinterpret_cast<sockaddr*>(&from), &size);
            if (n <= 0)
                continue;
            // The owner is looked up after the datagram is read, so a socket that changed hands
            // during the poll delivers to its new client. Without a start frame or an owner the
            // datagram has been taken off the socket and is dropped.
            int owner = -1;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const UdpBinding& b : udp_)
                    if (b.fd == p.fd && b.started)
                        owner = b.owner;
            }
            if (owner < 0)
                continue;
            const std::string source = SourceText(from);
            const std::string frame = RelayRawFrame(
                QEL_CS_ZELTOPROXY_UDP_DATA, static_cast<uint32_t>(source.size()),
                source + std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n)));
            Write(owner, Encode(&framer, frame.data(), frame.size()));
        }
    }
    QelPacketStreamFramerDestruct(&framer);
}

// Session threads, the forward thread and a test answering a ping may write to the same client,
// and the lock keeps their frames from mixing. It is separate from mutex_, so a send that blocks
// does not hold up the relay's state.
bool ZeltoProxyRelay::Write(int client, const std::string& frame)
{
    std::lock_guard<std::mutex> lock(writeMutex_);
    return WriteAll(client, frame.data(), frame.size());
}

// While set, a request for a UDP socket is recorded but neither creates one nor gets an answer.
void ZeltoProxyRelay::SilentCreate(bool silent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    silentCreate_ = silent;
}

void ZeltoProxyRelay::ManualPings(bool manual)
{
    std::lock_guard<std::mutex> lock(mutex_);
    manualPings_ = manual;
}

// While set, moving a socket to a new client first sends a made-up datagram to the old one.
void ZeltoProxyRelay::StaleDataOnReplace(bool stale)
{
    std::lock_guard<std::mutex> lock(mutex_);
    staleOnReplace_ = stale;
}

// Answers on the connection whose ping was recorded last; false if there has been none or the
// write fails. The number is the caller's choice and is not checked against the ping. It runs
// outside the session threads and therefore uses its own framer.
bool ZeltoProxyRelay::AnswerPing(uint32_t number)
{
    int client = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client = lastPingClient_;
    }
    if (client < 0)
        return false;
    QelPacketStreamFramer framer;
    QelPacketStreamFramerConstruct(&framer, true, QelMallocAllocatorGet());
    const std::string frame = RelayRawFrame(QEL_CS_ZELTOPROXY_PING_RESPONSE, number, "");
    const bool ok = Write(client, Encode(&framer, frame.data(), frame.size()));
    QelPacketStreamFramerDestruct(&framer);
    return ok;
}

// Each session wakes, reads the end of its connection and finishes. The list also holds clients
// that left earlier; their descriptors are still open, so shutting them down again cannot hit a
// reused number.
void ZeltoProxyRelay::HangUpClients()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : clients_)
        shutdown(fd, SHUT_RDWR);
}

// Counts the frames of all clients since the relay began, as none is ever removed.
size_t ZeltoProxyRelay::Count(uint32_t type)
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const RelayFrame& f : frames_)
        n += f.type == type;
    return n;
}

void ZeltoProxyRelay::AcceptLoop()
{
    for (;;)
    {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Taken before stopping_ is read, so a connection is either listed before the destructor
        // goes through sockets_ or seen here as too late and closed.
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd < 0 || stopping_)
        {
            if (fd >= 0)
                close(fd);
            return;
        }
        sockets_.push_back(fd);
        clients_.push_back(fd);
        sessions_.emplace_back(
            [this, fd]
            {
                RelaySession session(this, fd);
                session.Run();
            });
    }
}

// Runs on the session's thread before the frame is handled.
void ZeltoProxyRelay::Record(const RelayFrame& frame, int client)
{
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
    // A test acts as soon as it counts the frame: answers the ping on its
    // session, sends to the started socket. So what the frame changes is
    // changed in the same step, not after it.
    if (frame.type == QEL_CS_ZELTOPROXY_PING)
        lastPingClient_ = client;
    else if (frame.type == QEL_CS_ZELTOPROXY_START_UDP)
        for (UdpBinding& b : udp_)
            if (b.owner == client)
                b.started = true;
}

// Returns at once unless a hold is set. The condition is checked under the lock, so a release just
// before the wait is not missed.
void ZeltoProxyRelay::WaitForRelease()
{
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return !hold_; });
}

// Affects the opens of all sessions, scripted ones included, until ReleaseOpenResults() or the
// destructor ends the hold.
void ZeltoProxyRelay::HoldOpenResults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
}

void ZeltoProxyRelay::ReleaseOpenResults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    released_.notify_all();
}

// Returns a copy, as the session threads may go on adding frames.
std::vector<RelayFrame> ZeltoProxyRelay::Frames()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

// Counts the connections accepted so far, not the live ones: threads of ended sessions stay in the
// list until the destructor joins them.
size_t ZeltoProxyRelay::SessionCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

// Sends back whatever each connection receives, one thread per connection. The accept thread has
// no stop flag; it ends when accept4() fails.
EchoServer::EchoServer()
{
    listener_ = ListenLoopback(&port_);
    thread_ = std::thread(
        [this]
        {
            for (;;)
            {
                const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                std::lock_guard<std::mutex> lock(mutex_);
                sockets_.push_back(fd);
                sessions_.emplace_back(
                    [fd]
                    {
                        char buffer[16384];
                        ssize_t n;
                        // Ends when the peer closes, on an error or when a write fails. The
                        // descriptor is left for the destructor to close.
                        while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0)
                            if (!WriteAll(fd, buffer, static_cast<size_t>(n)))
                                break;
                    });
            }
        });
}

// Joins the accept thread first, after which nothing adds to the lists and they can be read
// without the lock. Shutting the sockets down then wakes the blocked recv() calls, and closing
// waits until their threads are done.
EchoServer::~EchoServer()
{
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (int fd : sockets_)
        shutdown(fd, SHUT_RDWR);
    for (std::thread& t : sessions_)
        t.join();
    for (int fd : sockets_)
        close(fd);
    close(listener_);
}

} // namespace qelpeer
