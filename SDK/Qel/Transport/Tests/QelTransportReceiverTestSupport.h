#pragma once
// Helpers of the TCP and UDP transport tests: a transport receiver that
// records what the transports report, transport addresses from text, a TCP
// transport on an engine thread, and starting and stopping helper programs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QelSocketEngineTestSupport.h"
#include "QelTransportTestSupport.h"
#include "SDK/Qel/Transport/QelTcpTransport.h"
#include "SDK/Qel/Transport/QelTransport.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"

namespace qeltest
{

struct Datagram
{
    std::string bytes;
    bool nulAfter;
    std::string sender;
    bool hasInfo;
};

class RecordingReceiver
{
  public:
    RecordingReceiver()
    {
        QelTransportReceiverPlugInConstruct(&table_, NewConnection, ConnectComplete,
                                            ConnectionClosed, ProcessData, ProcessPacket);
        QelTransportReceiverConstructBase(&base, &table_);
    }
    ~RecordingReceiver() { QelTransportReceiverDestructBase(&base); }
    RecordingReceiver(const RecordingReceiver&) = delete;
    RecordingReceiver& operator=(const RecordingReceiver&) = delete;

    // Waits (up to a few seconds) until the predicate holds, under the lock.
    bool WaitUntil(const std::function<bool()>& predicate,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, predicate);
    }

    QelTransportReceiver base; // first member
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<QelTransportConnection*> accepted;
    std::map<QelTransportConnection*, std::string> data;
    std::vector<bool> connectResults;
    std::vector<QelTransportConnection*> closed;
    std::vector<Datagram> datagrams;
    // Hooks, called without the lock. onNew's result is the new
    // connection's user data (this receiver by default; NULL refuses).
    std::function<void*(QelTransportConnection*)> onNew;
    std::function<void(QelTransportConnection*)> onData;
    std::function<void(QelTransportSocket*, const uint8_t*, size_t)> onPacket;

  private:
    static RecordingReceiver* Self(QelTransportReceiver* r)
    {
        return reinterpret_cast<RecordingReceiver*>(r);
    }
    static void* NewConnection(QelTransportReceiver* r, QelTransportSocket*,
                               QelTransportConnection* connection, QelTransport*)
    {
        RecordingReceiver* self = Self(r);
        void* userData = self->onNew ? self->onNew(connection) : self;
        std::lock_guard<std::mutex> lock(self->mutex);
        if (userData)
            self->accepted.push_back(connection);
        self->changed.notify_all();
        return userData;
    }
    static void ConnectComplete(QelTransportReceiver* r, QelTransportConnection*, void*,
                                bool success)
    {
        RecordingReceiver* self = Self(r);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->connectResults.push_back(success);
        self->changed.notify_all();
    }
    static void ConnectionClosed(QelTransportReceiver* r, QelTransportConnection* connection, void*)
    {
        RecordingReceiver* self = Self(r);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->closed.push_back(connection);
        self->changed.notify_all();
    }
    static bool ProcessData(QelTransportReceiver* r, QelTransportConnection* connection, void*,
                            const uint8_t* bytes, size_t length, uint8_t flag,
                            const QelTransportPacketInfo* info)
    {
        RecordingReceiver* self = Self(r);
        EXPECT_EQ(0, flag);
        EXPECT_EQ(nullptr, info);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->data[connection].append(reinterpret_cast<const char*>(bytes), length);
            self->changed.notify_all();
        }
        if (self->onData)
            self->onData(connection);
        return true;
    }
    static void ProcessPacket(QelTransportReceiver* r, QelTransportSocket* socket,
                              const uint8_t* bytes, size_t length, QelTransport*,
                              const QelTransportAddress* sender, const QelTransportPacketInfo* info)
    {
        RecordingReceiver* self = Self(r);
        char text[QEL_SOCKETADDRESS_STRING_SIZE];
        QelTransportAddressGetAddressAsStr(sender, text, sizeof(text));
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->datagrams.push_back({std::string(reinterpret_cast<const char*>(bytes), length),
                                       bytes[length] == 0, text, info != nullptr});
            self->changed.notify_all();
        }
        if (self->onPacket)
            self->onPacket(socket, bytes, length);
    }

    QelTransportReceiverPlugIn table_;
};

// A transport address built from a text, or the transport's default one.
struct TestAddress
{
    QelTransportAddress a;
    TestAddress(QelTransport* t, const char* text)
    {
        EXPECT_NE(nullptr, QelTransportAddressConstructFromString(&a, t, text, std::strlen(text)))
            << text;
    }
    explicit TestAddress(QelTransport* t) { QelTransportAddressConstructDefault(&a, t); }
    ~TestAddress() { QelTransportAddressDestruct(&a); }
    TestAddress(const TestAddress&) = delete;
    TestAddress& operator=(const TestAddress&) = delete;
    QelTransportAddress* get() { return &a; }
};

// A TCP transport on one engine run by its own thread.
struct TcpOnEngine
{
    EngineRunner runner;
    QelTcpTransport tcp;
    QelTransport* t;
    TcpOnEngine()
    {
        runner.Start();
        EXPECT_NE(nullptr, QelTcpTransportConstruct(&tcp, &runner.engine, QelMallocAllocatorGet()));
        t = QelTcpTransportGetTransport(&tcp);
    }
    ~TcpOnEngine() { QelTcpTransportDestruct(&tcp); }
    // Destroyed connections waiting for their graceful shutdown.
    size_t Lingering()
    {
        QelMutexLocker lock(&tcp.mutex);
        return QelList_QelTcpConnectionPtrSize(&tcp.destroyed);
    }
};

// Starts a program (argv[0] found on PATH); its process id. The arguments
// are ready before the fork: the child of a process with threads must not
// allocate (a lock another thread held at the fork stays taken in it). The
// program is asked to end when the thread that started it does, so a test
// killed midway (the hang watchdog, CTest's time limit) leaves no capture or
// peer running that holds its output or a port.
inline pid_t Spawn(const std::vector<std::string>& argv)
{
    std::vector<char*> args = ExecArray(argv);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
    {
        if (!EndsWithParent(parent, SIGTERM))
            _exit(127);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Ends a program started by Spawn and reaps it.
inline void Stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

} // namespace qeltest
