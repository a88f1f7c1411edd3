#include "ZeltoProxyRelay.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "SDK/Qel/ConferenceServer/ZeltoProxy/QelCsZeltoProxyMessage.h"
#include "SDK/Qel/Transport/QelStreamFramer.h"

namespace qelpeer
{

namespace
{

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

bool WriteBuffers(QelStreamFramer*, const struct iovec* buffers, size_t count, void* sendData)
{
    const int fd = *static_cast<int*>(sendData);
    for (size_t i = 0; i < count; ++i)
        if (!WriteAll(fd, buffers[i].iov_base, buffers[i].iov_len))
            return false;
    return true;
}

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
    int client;
    int destination = -1;
    bool open = false;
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

    bool SendFrame(QelDataBuffer* frame)
    {
        const bool ok = QelStreamFramerSend(
            QelPacketStreamFramerGetStreamFramer(&framer), QelDataBufferGetData(frame),
            QelDataBufferGetLength(frame), true, WriteBuffers, &client);
        QelDataBufferDestruct(frame);
        return ok;
    }

    void OpenTcp(const std::string& target)
    {
        relay->WaitForRelease();
        QelDataBuffer frame;
        if (target.rfind("script:", 0) == 0)
        {
            const std::string script = target.substr(7);
            if (script == "hang-up")
            {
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
            std::lock_guard<std::mutex> lock(relay->mutex_);
            relay->sockets_.push_back(destination);
        }
        open = true;
        SendFrame(QelCsZeltoProxyTcpOpenResultConstruct(&frame, 1));
    }

    void Frame(const uint8_t* bytes, size_t length)
    {
        const uint32_t type = QelCsZeltoProxyGetMessageType(bytes, length);
        relay->Record(
            {type, length > 16 ? std::string(reinterpret_cast<const char*>(bytes) + 16, length - 16)
                               : std::string()});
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
        if (type == QEL_CS_ZELTOPROXY_TCP_DATA_CLIENT && open && data)
            WriteAll(destination, data, dataLength);
    }

    static void OnFrame(QelStreamFramer*, const uint8_t* bytes, size_t length, bool, void*,
                        void* self)
    {
        static_cast<RelaySession*>(self)->Frame(bytes, length);
    }

    void Run()
    {
        uint8_t buffer[16384];
        while (!done)
        {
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
            if (destination >= 0 && fds[1].revents)
            {
                const ssize_t n = recv(destination, buffer, sizeof(buffer), 0);
                QelDataBuffer frame;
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
        shutdown(client, SHUT_RDWR);
    }
};

ZeltoProxyRelay::ZeltoProxyRelay()
{
    listener_ = ListenLoopback(&port_);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

ZeltoProxyRelay::~ZeltoProxyRelay()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        hold_ = false;
        released_.notify_all();
        for (int fd : sockets_)
            shutdown(fd, SHUT_RDWR);
    }
    shutdown(listener_, SHUT_RDWR);
    acceptThread_.join();
    for (std::thread& t : sessions_)
        t.join();
    for (int fd : sockets_)
        close(fd);
    close(listener_);
}

void ZeltoProxyRelay::AcceptLoop()
{
    for (;;)
    {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd < 0 || stopping_)
        {
            if (fd >= 0)
                close(fd);
            return;
        }
        sockets_.push_back(fd);
        sessions_.emplace_back(
            [this, fd]
            {
                RelaySession session(this, fd);
                session.Run();
            });
    }
}

void ZeltoProxyRelay::Record(const RelayFrame& frame)
{
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
}

void ZeltoProxyRelay::WaitForRelease()
{
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return !hold_; });
}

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

std::vector<RelayFrame> ZeltoProxyRelay::Frames()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

size_t ZeltoProxyRelay::SessionCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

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
                        while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0)
                            if (!WriteAll(fd, buffer, static_cast<size_t>(n)))
                                break;
                    });
            }
        });
}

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
