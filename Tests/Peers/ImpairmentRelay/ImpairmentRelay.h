#pragma once
// A userspace link impairment for network tests, since the kernel of our
// machines has no netem: UDP and TCP relays that hold what passes through
// them for a delay with jitter, and (UDP) drop or hold back datagrams at
// random. The randomness is seeded, so a run can be replayed.
//
// Scheduling follows the clock the relay is given (the monotonic clock by
// default, which is the manual one while a test has set it). Real-time tests
// Start() the relay's own thread; manual-clock tests call Pump() after
// advancing the clock, which handles what has arrived and releases what is
// due at that time, all on the caller's thread.
//
// UDP: datagrams reaching the listening socket go to the destination from a
// socket of the relay's own; datagrams coming back on that socket go to the
// last client that sent one. TCP: every accepted connection gets its own
// connection to the destination; bytes keep their order in both directions
// (jitter only stretches the gaps), and a side closing is passed on once
// what it sent has been released.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SDK/Qel/Os/QelTime.h"

namespace qelpeer
{

struct Impairment
{
    QelTime delay = 0;           // added to every datagram or chunk
    QelTime jitter = 0;          // plus a uniform 0..jitter
    uint32_t dropPercent = 0;    // UDP: datagrams lost at random
    uint32_t reorderPercent = 0; // UDP: datagrams held back by reorderDelay more
    QelTime reorderDelay = 0;
};

class ImpairmentRelay
{
  public:
    using Clock = std::function<QelTime()>;

    explicit ImpairmentRelay(uint64_t seed, Clock clock = QelTimeGetCurrentMonotonicTime);
    ~ImpairmentRelay();
    ImpairmentRelay(const ImpairmentRelay&) = delete;
    ImpairmentRelay& operator=(const ImpairmentRelay&) = delete;

    // A relay listening on ip:port (port 0: any free one) towards the
    // destination "ip:port" (IPv4); the port it listens on, 0 on failure.
    // Sockets belong to the network namespace of the calling thread.
    uint16_t AddUdp(const std::string& ip, uint16_t port, const std::string& destination);
    uint16_t AddTcp(const std::string& ip, uint16_t port, const std::string& destination);

    // Applies to what arrives from now on, in both directions.
    void SetImpairment(const Impairment& impairment);

    // Real time: the relay's own thread pumps until Stop (or destruction).
    void Start();
    void Stop();
    // Manual clock: reads what has arrived and releases what is due now;
    // the number of datagrams or chunks released.
    size_t Pump();

    uint64_t Forwarded() const { return forwarded_; }
    uint64_t Dropped() const { return dropped_; }

  private:
    struct Held
    {
        QelTime due;
        uint64_t order; // arrival order, to keep equal due times stable
        int fd;         // where it leaves
        bool close;     // TCP: shut the writing side down instead of sending
        std::string bytes;
        bool hasTarget;
        sockaddr_storage target;
        socklen_t targetLength;
    };
    struct Endpoint;

    size_t PumpLocked();
    void Read(Endpoint& endpoint, QelTime now);
    void Accept(Endpoint& listener);
    QelTime DueLocked(QelTime now, bool udp, QelTime* lastDue);
    void Hold(Held held);
    QelTime NextDueLocked() const;
    void Loop();

    Clock clock_;
    std::mutex mutex_;
    std::mt19937_64 random_;
    Impairment impairment_;
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
    std::vector<Held> held_; // a heap on (due, order)
    uint64_t order_ = 0;
    std::atomic<uint64_t> forwarded_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace qelpeer
