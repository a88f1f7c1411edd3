// The generic containers against their libstdc++ counterparts on the same
// element types: vector push and iteration, hash-map insert and find, sort.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "QelAlgorithmT.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "QelStringVector.h"
#include "QelUintVector.h"
#include "QelUnordered.h"

QEL_ALGORITHM_SORT_DECLARE(QelVector, QelUint, QelUintLess)
QEL_ALGORITHM_SORT_DEFINE(QelVector, QelUint, QelUintLess)

namespace
{

void* Allocate(QelAllocator*, size_t size)
{
    return malloc(size);
}
void Deallocate(QelAllocator*, void* block, size_t)
{
    free(block);
}
QelAllocator mallocAllocator = {Allocate, Deallocate, SIZE_MAX, nullptr};
QelAllocator* const kAllocator = &mallocAllocator;

void QelVectorPushBack(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state)
    {
        QelVector_QelVoidPtr v;
        QelVector_QelVoidPtrConstructDefault(&v, kAllocator);
        for (size_t i = 0; i < n; ++i)
        {
            QelVoidPtr p = reinterpret_cast<QelVoidPtr>(i);
            QelVector_QelVoidPtrPushBack(&v, &p);
        }
        benchmark::DoNotOptimize(v.begin);
        QelVector_QelVoidPtrDestruct(&v);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(QelVectorPushBack)->Arg(1000)->Arg(100000);

void StdVectorPushBack(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state)
    {
        std::vector<void*> v;
        for (size_t i = 0; i < n; ++i)
            v.push_back(reinterpret_cast<void*>(i));
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(StdVectorPushBack)->Arg(1000)->Arg(100000);

void QelVectorIterate(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    QelVector_QelUint v;
    QelUint zero = 0;
    QelVector_QelUintConstructN(&v, n, &zero, kAllocator);
    for (size_t i = 0; i < n; ++i)
        *QelVector_QelUintAt(&v, i) = static_cast<QelUint>(i);
    for (auto _ : state)
    {
        QelUint sum = 0;
        for (QelVector_QelUintIterator it = QelVector_QelUintBegin(&v),
                                       end = QelVector_QelUintEnd(&v);
             it != end; QelVector_QelUintIteratorIncrement(&it))
            sum += *QelVector_QelUintIteratorContentOf(&it);
        benchmark::DoNotOptimize(sum);
    }
    QelVector_QelUintDestruct(&v);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(QelVectorIterate)->Arg(100000);

void StdVectorIterate(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<QelUint> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<QelUint>(i);
    for (auto _ : state)
    {
        QelUint sum = 0;
        for (QelUint x : v)
            sum += x;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(StdVectorIterate)->Arg(100000);

// Keys longer than the short-string buffer, so that both sides allocate.
std::vector<std::string> Keys(size_t n)
{
    std::vector<std::string> keys;
    char text[64];
    for (size_t i = 0; i < n; ++i)
    {
        snprintf(text, sizeof text, "participant-%06zu@example.com", i * 7919 % 1000003);
        keys.emplace_back(text);
    }
    return keys;
}

QelSizeT HashString(const QelString* s)
{
    return QelStringHash(s);
}

struct QelPairs
{
    std::vector<QelPair_QelString__QelVoidPtr> pairs;
    explicit QelPairs(const std::vector<std::string>& keys)
    {
        pairs.resize(keys.size());
        for (size_t i = 0; i < keys.size(); ++i)
        {
            QelStringConstructCStrLen(&pairs[i].first, keys[i].data(), keys[i].size(), kAllocator);
            pairs[i].second = reinterpret_cast<QelVoidPtr>(i);
        }
    }
    ~QelPairs()
    {
        for (auto& p : pairs)
            QelPair_QelString__QelVoidPtrDestruct(&p);
    }
};

void QelUnorderedInsert(benchmark::State& state)
{
    const auto keys = Keys(static_cast<size_t>(state.range(0)));
    QelPairs pairs(keys);
    for (auto _ : state)
    {
        QelUnordered_QelString__QelVoidPtr m;
        QelUnordered_QelString__QelVoidPtrConstruct(&m, HashString, 0, kAllocator, kAllocator);
        for (const auto& p : pairs.pairs)
            QelUnordered_QelString__QelVoidPtrInsert(&m, &p);
        benchmark::DoNotOptimize(m.size);
        QelUnordered_QelString__QelVoidPtrDestruct(&m);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(QelUnorderedInsert)->Arg(10000);

void StdUnorderedInsert(benchmark::State& state)
{
    const auto keys = Keys(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
    {
        std::unordered_map<std::string, void*> m;
        for (size_t i = 0; i < keys.size(); ++i)
            m.emplace(keys[i], reinterpret_cast<void*>(i));
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(StdUnorderedInsert)->Arg(10000);

// The same hash as QelStringHash, so that the containers are compared and
// not the hash functions.
struct SameHash
{
    size_t operator()(const std::string& s) const
    {
        uint64_t h = 0;
        for (char c : s)
            h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
        return h;
    }
};

void StdUnorderedInsertSameHash(benchmark::State& state)
{
    const auto keys = Keys(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
    {
        std::unordered_map<std::string, void*, SameHash> m;
        for (size_t i = 0; i < keys.size(); ++i)
            m.emplace(keys[i], reinterpret_cast<void*>(i));
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(StdUnorderedInsertSameHash)->Arg(10000);

void StdUnorderedFindSameHash(benchmark::State& state)
{
    const auto keys = Keys(static_cast<size_t>(state.range(0)));
    std::unordered_map<std::string, void*, SameHash> m;
    for (size_t i = 0; i < keys.size(); ++i)
        m.emplace(keys[i], reinterpret_cast<void*>(i));
    for (auto _ : state)
    {
        size_t found = 0;
        for (const auto& k : keys)
            found += m.find(k) != m.end();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(StdUnorderedFindSameHash)->Arg(10000);

void QelUnorderedFind(benchmark::State& state)
{
    const auto keys = Keys(static_cast<size_t>(state.range(0)));
    QelPairs pairs(keys);
    QelUnordered_QelString__QelVoidPtr m;
    QelUnordered_QelString__QelVoidPtrConstruct(&m, HashString, 0, kAllocator, kAllocator);
    for (const auto& p : pairs.pairs)
        QelUnordered_QelString__QelVoidPtrInsert(&m, &p);
    for (auto _ : state)
    {
        size_t found = 0;
        for (const auto& p : pairs.pairs)
            found += QelUnordered_QelString__QelVoidPtrFind(&m, &p.first) !=
                     QelUnordered_QelString__QelVoidPtrEnd(&m);
        benchmark::DoNotOptimize(found);
    }
    QelUnordered_QelString__QelVoidPtrDestruct(&m);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(QelUnorderedFind)->Arg(10000);

void StdUnorderedFind(benchmark::State& state)
{
    const auto keys = Keys(static_cast<size_t>(state.range(0)));
    std::unordered_map<std::string, void*> m;
    for (size_t i = 0; i < keys.size(); ++i)
        m.emplace(keys[i], reinterpret_cast<void*>(i));
    for (auto _ : state)
    {
        size_t found = 0;
        for (const auto& k : keys)
            found += m.find(k) != m.end();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(StdUnorderedFind)->Arg(10000);

std::vector<QelUint> RandomUints(size_t n)
{
    std::mt19937 rng(1);
    std::vector<QelUint> v(n);
    for (auto& x : v)
        x = rng();
    return v;
}

void QelSortUint(benchmark::State& state)
{
    const auto input = RandomUints(static_cast<size_t>(state.range(0)));
    std::vector<QelUint> v;
    for (auto _ : state)
    {
        state.PauseTiming();
        v = input;
        state.ResumeTiming();
        QelAlgorithmSortComp_QelVector_QelUintIterator__QelUintQelUintLess(v.data(),
                                                                           v.data() + v.size());
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(QelSortUint)->Arg(100000);

void StdSortUint(benchmark::State& state)
{
    const auto input = RandomUints(static_cast<size_t>(state.range(0)));
    std::vector<QelUint> v;
    for (auto _ : state)
    {
        state.PauseTiming();
        v = input;
        state.ResumeTiming();
        std::sort(v.begin(), v.end());
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(StdSortUint)->Arg(100000);

void QelSortString(benchmark::State& state)
{
    const auto keys = Keys(static_cast<size_t>(state.range(0)));
    std::vector<std::string> shuffled = keys;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(2));
    QelVector_QelString input;
    QelVector_QelStringConstructDefault(&input, kAllocator);
    for (const auto& k : shuffled)
        QelStringVectorAddCStr(&input, k.c_str(), false);
    QelVector_QelString v;
    QelVector_QelStringConstructDefault(&v, kAllocator);
    for (auto _ : state)
    {
        state.PauseTiming();
        QelVector_QelStringAssign(&v, &input);
        state.ResumeTiming();
        QelAlgorithmSortComp_QelVector_QelStringIterator__QelStringQelStringLess(v.begin, v.end);
        benchmark::DoNotOptimize(v.begin);
    }
    QelVector_QelStringDestruct(&v);
    QelVector_QelStringDestruct(&input);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(QelSortString)->Arg(10000);

void StdSortString(benchmark::State& state)
{
    auto input = Keys(static_cast<size_t>(state.range(0)));
    std::shuffle(input.begin(), input.end(), std::mt19937(2));
    std::vector<std::string> v;
    for (auto _ : state)
    {
        state.PauseTiming();
        v = input;
        state.ResumeTiming();
        std::sort(v.begin(), v.end());
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(StdSortString)->Arg(10000);

} // namespace
