// Per-datagram cost of the socket engine against a plain level-triggered
// epoll loop and libevent on the same UDP sockets (loopback), each loop
// reading one datagram per readiness event with a callback that only
// receives it. Shapes: one busy socket, or sixteen ready at once; 16-byte
// and 1200-byte datagrams.
//
// BM_Drain measures wall time. BM_CallgrindPerEvent runs the three loops
// once each, interleaved over several rounds, and brackets only the
// draining with callgrind's collection toggles, one dump per loop and
// round: callgrind-engine.sh turns the dumps into instructions per
// datagram. Outside valgrind the toggles cost nothing.
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "QelSocketEngine.h"
#include "SDK/Qel/Transport/QelTransport.h"

namespace
{

constexpr size_t kBatch = 100; // datagrams queued per socket before a drain

// Receivers bound to 127.0.0.1 and one sender.
struct Sockets
{
    std::vector<int> receivers;
    std::vector<sockaddr_in> addresses;
    int sender = -1;
    std::vector<char> payload;

    Sockets(size_t count, size_t size) : payload(size, 'p')
    {
        // Has to run before an engine is constructed and be undone after it is gone; the
        // benchmarks declare Sockets ahead of their loops so that destruction keeps this order.
        QelTransportInitialize();
        for (size_t i = 0; i < count; ++i)
        {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // The buffer has to hold a whole batch, since Drain waits for the full count and a
            // dropped datagram would never arrive. SO_RCVBUFFORCE can exceed the system limit but
            // needs CAP_NET_ADMIN.
            int big = 8 * 1024 * 1024;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            socklen_t length = sizeof(a);
            // Port 0 let the kernel choose; the address is read back so that Fill knows where to
            // send.
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
            receivers.push_back(fd);
            addresses.push_back(a);
        }
        sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ~Sockets()
    {
        for (int fd : receivers)
            close(fd);
        close(sender);
        QelTransportUninitialize();
    }
    // Queues kBatch datagrams on every receiver; the total.
    size_t Fill()
    {
        // Each receiver gets one datagram in turn, so the sockets become ready together; 16
        // receivers make 1600 datagrams in all.
        for (size_t n = 0; n < kBatch; ++n)
            for (const sockaddr_in& a : addresses)
                sendto(sender, payload.data(), payload.size(), 0,
                       reinterpret_cast<const sockaddr*>(&a), sizeof(a));
        return kBatch * receivers.size();
    }
};

// Shared by the three loops, whose callbacks capture nothing. It must be zeroed before each Fill,
// because Drain compares it with that batch's total.
size_t g_received = 0;
char g_buffer[65536];

inline void ReceiveOne(int fd)
{
    // A failed read, such as EAGAIN on these non-blocking sockets, is not counted.
    if (recv(fd, g_buffer, sizeof(g_buffer), 0) >= 0)
        ++g_received;
}

// ---------------------------------------------------------------- the three loops

struct EngineLoop
{
    QelSocketEngine engine;
    std::vector<QelSocket> sockets;
    std::vector<QelSocketListener> listeners;

    // Both vectors get their final size here and must not grow afterwards, since pointers to their
    // elements are handed out below.
    explicit EngineLoop(Sockets& s) : sockets(s.receivers.size()), listeners(s.receivers.size())
    {
        QelSocketEngineConstruct(&engine, QelMallocAllocatorGet());
        for (size_t i = 0; i < s.receivers.size(); ++i)
        {
            sockets[i] = QelSocket{s.receivers[i], AF_INET, -1};
            QelSocketListenerConstruct(&listeners[i], &sockets[i]);
            QelSocketListenerSetCallback(
                &listeners[i],
                [](QelSocketListener* l, void*)
                { ReceiveOne(QelSocketListenerGetSocket(l)->handle); },
                QEL_SOCKET_LISTENER_CONDITION_READABLE, nullptr);
            QelSocketEngineAddListener(&engine, &listeners[i]);
        }
        QelSocketEngineExecute(&engine, 0); // arms
    }
    ~EngineLoop()
    {
        // The listeners go before the engine they were added to.
        for (QelSocketListener& l : listeners)
            QelSocketListenerDestruct(&l);
        QelSocketEngineDestruct(&engine);
    }
    void Drain(size_t target)
    {
        while (g_received < target)
            QelSocketEngineExecute(&engine, QEL_TIME_NEVER);
    }
};

struct EpollLoop
{
    int ep;
    // Room for 64 reports covers the largest shape, 16 sockets, in one wait.
    epoll_event events[64];

    explicit EpollLoop(Sockets& s) : ep(epoll_create1(EPOLL_CLOEXEC))
    {
        for (int fd : s.receivers)
        {
            epoll_event e = {};
            // Without EPOLLET a socket stays reported while datagrams remain, so reading one per
            // event leaves none stranded.
            e.events = EPOLLIN;
            e.data.fd = fd;
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        }
    }
    ~EpollLoop() { close(ep); }
    void Drain(size_t target)
    {
        while (g_received < target)
        {
            int n = epoll_wait(ep, events, 64, -1);
            // An interrupted wait returns -1, which skips this loop and waits again.
            for (int i = 0; i < n; ++i)
                ReceiveOne(events[i].data.fd);
        }
    }
};

struct LibeventLoop
{
    event_base* base;
    std::vector<event*> events;

    explicit LibeventLoop(Sockets& s) : base(event_base_new())
    {
        for (int fd : s.receivers)
        {
            // EV_PERSIST keeps the event registered after it fires; otherwise each socket would
            // deliver a single datagram.
            event* e = event_new(
                base, fd, EV_READ | EV_PERSIST,
                [](evutil_socket_t fd, short, void*) { ReceiveOne(fd); }, nullptr);
            event_add(e, nullptr);
            events.push_back(e);
        }
    }
    ~LibeventLoop()
    {
        for (event* e : events)
            event_free(e);
        event_base_free(base);
    }
    void Drain(size_t target)
    {
        // EVLOOP_ONCE waits for activity, runs the ready callbacks and returns, so the count is
        // tested between rounds.
        while (g_received < target)
            event_base_loop(base, EVLOOP_ONCE);
    }
};

// ---------------------------------------------------------------- wall time

template <class Loop> void BM_Drain(benchmark::State& state)
{
    Sockets sockets(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    Loop loop(sockets);
    size_t total = 0;
    for (auto _ : state)
    {
        // The clock stands still while the batch is queued, so the sends do not enter the result.
        state.PauseTiming();
        g_received = 0;
        size_t n = sockets.Fill();
        state.ResumeTiming();
        loop.Drain(n);
        total += n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
}

#define SHAPES ArgNames({"sockets", "bytes"})->Args({1, 16})->Args({1, 1200})->Args({16, 16})
BENCHMARK_TEMPLATE(BM_Drain, EngineLoop)->SHAPES;
BENCHMARK_TEMPLATE(BM_Drain, EpollLoop)->SHAPES;
BENCHMARK_TEMPLATE(BM_Drain, LibeventLoop)->SHAPES;

// ---------------------------------------------------------------- callgrind

template <class Loop> void CollectOnce(Sockets& sockets, Loop& loop, const char* name)
{
    constexpr int kFills = 10;
    // Drops counts gathered before this point, so that the dump covers only the drains below.
    CALLGRIND_ZERO_STATS;
    for (int f = 0; f < kFills; ++f)
    {
        g_received = 0;
        size_t n = sockets.Fill();
        // Each toggle flips the state, so the pair brackets Drain only if collection is off on
        // entry, as with callgrind's --collect-atstart=no.
        CALLGRIND_TOGGLE_COLLECT;
        loop.Drain(n);
        CALLGRIND_TOGGLE_COLLECT;
    }
    char label[96];
    // The datagram count goes into the label: 10 fills of 100 on 16 receivers give "engine 16000".
    std::snprintf(label, sizeof(label), "%s %zu", name, kFills * kBatch * sockets.receivers.size());
    CALLGRIND_DUMP_STATS_AT(label);
}

void BM_CallgrindPerEvent(benchmark::State& state)
{
    Sockets sockets(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
    // All three loops watch the same descriptors at once, but only the one being drained reads
    // them, and it takes in the whole batch before the next fill.
    EngineLoop engine(sockets);
    EpollLoop epoll(sockets);
    LibeventLoop libevent(sockets);
    for (auto _ : state)
    {
        for (int round = 0; round < 3; ++round)
        {
            CollectOnce(sockets, engine, "engine");
            CollectOnce(sockets, epoll, "epoll");
            CollectOnce(sockets, libevent, "libevent");
        }
    }
}
// A single iteration fixes the work at three rounds of three loops, nine dumps per shape.
BENCHMARK(BM_CallgrindPerEvent)->Iterations(1)->SHAPES;

} // namespace
