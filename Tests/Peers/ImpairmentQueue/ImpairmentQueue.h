#pragma once
// A link impairment that keeps addresses, for network tests on a kernel
// without netem: packets the firewall sends to a netfilter queue (the
// NFQUEUE target) are lost at random or let through after a delay with
// uniform jitter, each packet on its own (so jitter reorders them, as on a
// real link). The settings and the seeded randomness are the relay's
// (ImpairmentRelay.h): one seed gives one sequence of fates.
//
// The queue belongs to the network namespace of the thread that opens it;
// which packets reach it is the firewall rules' business (iptables
// `-j NFQUEUE --queue-num N --queue-bypass`: with bypass, packets pass
// unimpaired while no consumer listens).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "SDK/Qel/Os/QelTime.h"
#include "Tests/Peers/ImpairmentRelay/ImpairmentRelay.h"

struct nfq_handle;
struct nfq_q_handle;
struct nfq_data;
struct nfgenmsg;

namespace qelpeer
{

class ImpairmentQueue
{
  public:
    explicit ImpairmentQueue(uint64_t seed);
    ~ImpairmentQueue();
    ImpairmentQueue(const ImpairmentQueue&) = delete;
    ImpairmentQueue& operator=(const ImpairmentQueue&) = delete;

    // Binds queue `number` and starts the thread that gives the verdicts;
    // false when the queue cannot be bound (no CAP_NET_ADMIN, taken).
    bool Start(uint16_t number);
    // Lets every held packet through and unbinds the queue.
    void Stop();

    // Applies to the packets queued from now on (reordering is not done
    // here: the per-packet jitter reorders already).
    void SetImpairment(const Impairment& impairment);

    uint64_t Accepted() const { return accepted_; }
    uint64_t Dropped() const { return dropped_; }

  private:
    struct Held
    {
        QelTime due;
        uint32_t id;
    };
    static int OnPacket(nfq_q_handle* queue, nfgenmsg* message, nfq_data* data, void* self);
    void Queued(uint32_t id);
    void Release(QelTime now, bool all);
    void Loop();

    std::mutex mutex_;
    std::mt19937_64 random_;
    Impairment impairment_;
    std::vector<Held> held_; // a heap on due
    nfq_handle* handle_ = nullptr;
    nfq_q_handle* queue_ = nullptr;
    int fd_ = -1;
    std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace qelpeer
