// One producer and one consumer thread through the bounded queue, against a
// std::deque guarded by std::mutex with two std::condition_variable.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "QelAllocator.h"
#include "QelInit.h"
#include "QelQueue.h"

namespace
{

// Each iteration also starts and joins a thread inside the timed loop. Spreading that cost over
// 100000 items keeps it small per item.
constexpr int64_t kItems = 100000;

// One mutex guards the deque. Producers wait on m_notFull and consumers on m_notEmpty, so each
// side wakes only the other.
class BaselineQueue
{
  public:
    explicit BaselineQueue(size_t capacity) : m_capacity(capacity) {}
    void Push(void* item)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is checked again after every wakeup, so a spurious one does no harm. With
        // a capacity of 16, the 17th Push without a Pop blocks here.
        m_notFull.wait(lock, [this] { return m_items.size() < m_capacity; });
        m_items.push_back(item);
        m_notEmpty.notify_one();
    }
    void* Pop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_notEmpty.wait(lock, [this] { return !m_items.empty(); });
        void* item = m_items.front();
        m_items.pop_front();
        m_notFull.notify_one();
        return item;
    }

  private:
    size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_notEmpty, m_notFull;
    std::deque<void*> m_items;
};

void BM_QueuePushPop(benchmark::State& state)
{
    QelOsInitialize();
    QelQueue q;
    QelQueueConstruct(&q, static_cast<QelSizeT>(state.range(0)), QelMallocAllocatorGet());
    for (auto _ : state)
    {
        std::thread producer(
            [&]
            {
                // The items are the integers 1 to kItems cast to pointers, so nothing is allocated
                // and no item is null.
                for (int64_t i = 1; i <= kItems; ++i)
                    QelQueuePush_(&q, reinterpret_cast<void*>(i));
            });
        int64_t sum = 0;
        for (int64_t i = 0; i < kItems; ++i)
        {
            void* item;
            QelQueuePop_(&q, &item);
            sum += reinterpret_cast<int64_t>(item);
        }
        // The producer uses q by reference, so it must have finished before the queue goes away.
        // Exactly kItems were pushed and popped, so the next iteration starts with an empty queue.
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
    QelQueueDestruct(&q);
    QelOsUninitialize();
}
// The argument is the queue's capacity. Wall-clock time is used because the CPU time of the
// benchmark thread alone would leave out the producer's work.
BENCHMARK(BM_QueuePushPop)->Arg(16)->Arg(1024)->UseRealTime();

void BM_BaselineQueuePushPop(benchmark::State& state)
{
    BaselineQueue q(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
    {
        std::thread producer(
            [&]
            {
                for (int64_t i = 1; i <= kItems; ++i)
                    q.Push(reinterpret_cast<void*>(i));
            });
        int64_t sum = 0;
        for (int64_t i = 0; i < kItems; ++i)
            sum += reinterpret_cast<int64_t>(q.Pop());
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BaselineQueuePushPop)->Arg(16)->Arg(1024)->UseRealTime();

} // namespace
