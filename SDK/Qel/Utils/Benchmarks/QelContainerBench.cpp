// The generic containers against their libstdc++ counterparts on the same
// element types: vector push and iteration, and, round by round against the
// peer (QelBenchPeer.h), the string-keyed hash map and sorting.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "QelAlgorithmT.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "QelStringVector.h"
#include "QelUintVector.h"
#include "QelUnordered.h"
#include "SDK/Qel/Utils/Tests/QelBenchPeer.h"

// Times the Qel containers and the standard ones on identical data. The vector benchmarks register
// each side separately and let the library time the loop. The map, hash and sort benchmarks
// instead wrap each side in a qelbench::Side, holding a preparation step (null where none is
// needed) and the work itself, and hand both to RunAgainstPeer. Input is built before any round
// from generators with fixed seeds, so both sides get the same data on every run. Qel objects have
// no destructors of their own here, so each one constructed on kAllocator is destructed by hand or
// by a small owning struct.
QEL_ALGORITHM_SORT_DECLARE(QelVector, QelUint, QelUintLess)
QEL_ALGORITHM_SORT_DEFINE(QelVector, QelUint, QelUintLess)

namespace
{

void* Allocate(QelAllocator*, size_t size)
{
    // A failed malloc comes back as null, unchanged.
    return malloc(size);
}
void Deallocate(QelAllocator*, void* block, size_t)
{
    // The size argument goes unused because free finds the block's size itself.
    free(block);
}
// The initializers are positional and must follow the member order of QelAllocator. The object has
// static lifetime, so the pointer below stays valid for every container built on it.
QelAllocator mallocAllocator = {Allocate, Deallocate, SIZE_MAX, nullptr};
QelAllocator* const kAllocator = &mallocAllocator;

void QelVectorPushBack(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state)
    {
        QelVector_QelVoidPtr v;
        // Each iteration starts from an empty vector with nothing reserved, so the cost of growing
        // is part of the measurement, as it is for std::vector below.
        QelVector_QelVoidPtrConstructDefault(&v, kAllocator);
        for (size_t i = 0; i < n; ++i)
        {
            // The index serves as the pointer value and is never dereferenced. PushBack takes the
            // element's address, hence the named variable.
            QelVoidPtr p = reinterpret_cast<QelVoidPtr>(i);
            QelVector_QelVoidPtrPushBack(&v, &p);
        }
        benchmark::DoNotOptimize(v.begin);
        // Destruction stays inside the timed loop because the std::vector counterpart also frees
        // its block at the end of each iteration.
        QelVector_QelVoidPtrDestruct(&v);
    }
    // Counts elements, not passes: 10 iterations of 1000 pushes report 10,000 items, which makes
    // the two sizes comparable.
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
    // Constructing with n elements first makes every index below n valid for At in the fill loop.
    // Building and filling happen before the timed loop, which then only reads.
    QelVector_QelUintConstructN(&v, n, &zero, kAllocator);
    for (size_t i = 0; i < n; ++i)
        *QelVector_QelUintAt(&v, i) = static_cast<QelUint>(i);
    for (auto _ : state)
    {
        // The sum only keeps the reads from being optimized away; its value is not checked. For
        // 100,000 elements it would be 4,999,950,000, more than 32 bits can hold.
        QelUint sum = 0;
        // The end iterator is fetched once, so the loop body must not change the vector.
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

// 100,000 distinct keys of 4 to 40 bytes (identifier-like, as session ids,
// URIs and tag names are), so that both sides meet short keys that fit
// std::string's inline buffer as well as long ones, and a table larger than
// the processor's caches. The hash alone is also timed on short keys (4 to
// 12 bytes) and on long ones (64 to 256 bytes).
std::vector<std::string> MixedKeys(size_t n, unsigned seed, size_t shortest = 4,
                                   size_t longest = 40)
{
    // 67 characters plus the terminating null; the index below is taken modulo sizeof minus 1, so
    // the null is never picked.
    static const char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.@:";
    std::mt19937 rng(seed);
    std::unordered_set<std::string> seen;
    std::vector<std::string> keys;
    while (keys.size() < n)
    {
        // Both bounds are included: with 4 and 40, rng() % 37 gives 0 to 36 and so lengths 4 to
        // 40. longest must not be below shortest, or the unsigned subtraction wraps.
        std::string k(shortest + rng() % (longest - shortest + 1), ' ');
        for (char& c : k)
            c = kChars[rng() % (sizeof kChars - 1)];
        // The set keeps its own copy, which leaves k free to be moved into the result. A duplicate
        // is dropped and another key drawn, so n must not exceed the number of distinct keys the
        // lengths allow.
        if (seen.insert(k).second)
            keys.push_back(std::move(k));
    }
    return keys;
}

// The hash given to the map's Construct. StringHashVsStd times the same QelStringKeyHash when its
// first argument is 0.
QelSizeT HashString(const QelString* s)
{
    return QelStringKeyHash(s);
}

// Owns the Qel form of the keys, made ahead of the rounds so that converting from std::string is
// not charged to the map. Must not be copied: a member-wise copy would have two destructors
// working on the same strings.
struct QelPairs
{
    std::vector<QelPair_QelString__QelVoidPtr> pairs;
    explicit QelPairs(const std::vector<std::string>& keys)
    {
        // Sized once up front, so the strings constructed in place below are never relocated by
        // vector growth.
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

// Both sides insert the keys in one order and look them up in another.
struct MapInput
{
    // Must stay declared before lookups, which is initialized as a copy of it and then shuffled.
    std::vector<std::string> keys;
    std::vector<std::string> lookups;
    explicit MapInput(size_t n) : keys(MixedKeys(n, 1)), lookups(keys)
    {
        std::shuffle(lookups.begin(), lookups.end(), std::mt19937(3));
    }
};

// The map member is raw storage until Reset(true) constructs it; Insert and Find are valid only
// after that.
struct QelMapSide
{
    QelPairs pairs;
    QelPairs lookups;
    QelUnordered_QelString__QelVoidPtr map;
    // True exactly while map is constructed, so that Reset and the destructor never destruct it
    // twice or before its first construction.
    bool built = false;
    explicit QelMapSide(const MapInput& in) : pairs(in.keys), lookups(in.lookups) {}
    ~QelMapSide() { Reset(false); }
    // Destructs the current map, if there is one, and constructs an empty one only when again is
    // true. The destructor passes false to clean up without rebuilding.
    void Reset(bool again)
    {
        if (built)
            QelUnordered_QelString__QelVoidPtrDestruct(&map);
        built = again;
        if (again)
            QelUnordered_QelString__QelVoidPtrConstruct(&map, HashString, 0, kAllocator,
                                                        kAllocator);
    }
    void Insert()
    {
        for (const auto& p : pairs.pairs)
            QelUnordered_QelString__QelVoidPtrInsert(&map, &p);
    }
    size_t Find() const
    {
        // Each hit adds 1. Every lookup key was also inserted, so after Insert the result equals
        // the number of keys.
        size_t found = 0;
        for (const auto& p : lookups.pairs)
            found += QelUnordered_QelString__QelVoidPtrFindConst(&map, &p.first) !=
                     QelUnordered_QelString__QelVoidPtrEndConst(&map);
        return found;
    }
};

struct StdMapSide
{
    // Only a reference, so the MapInput must outlive this object; StringMapVsStd declares it
    // first.
    const MapInput& in;
    std::unordered_map<std::string, void*> map;
    explicit StdMapSide(const MapInput& input) : in(input) {}
    // Swapping with a temporary also frees the bucket array, which clear() would keep, so each
    // round has to grow its table again as the Qel side does.
    void Reset() { std::unordered_map<std::string, void*>().swap(map); }
    void Insert()
    {
        for (size_t i = 0; i < in.keys.size(); ++i)
            map.emplace(in.keys[i], reinterpret_cast<void*>(i));
    }
    size_t Find() const
    {
        size_t found = 0;
        for (const auto& k : in.lookups)
            found += map.find(k) != map.end();
        return found;
    }
};

// op: 0 insert and find (an empty map filled, then every key looked
// up), 1 insert alone, 2 find alone (in a filled map).
void StringMapVsStd(benchmark::State& state)
{
    qelbench::KeepMemory();
    const int what = static_cast<int>(state.range(0));
    const MapInput in(static_cast<size_t>(state.range(1)));
    QelMapSide q(in);
    StdMapSide s(in);
    qelbench::Side ours, peer;
    if (what == 2)
    {
        // Finding does not change the maps, so one fill serves all rounds and neither side needs a
        // preparation step.
        q.Reset(true);
        q.Insert();
        s.Insert();
        ours = {nullptr, [&] { benchmark::DoNotOptimize(q.Find()); }};
        peer = {nullptr, [&] { benchmark::DoNotOptimize(s.Find()); }};
    }
    else
    {
        // Resetting in the preparation step puts the destruction of the previous round's map there
        // too, apart from the inserting and finding.
        ours = {[&] { q.Reset(true); },
                [&]
                {
                    q.Insert();
                    if (what == 0)
                        benchmark::DoNotOptimize(q.Find());
                }};
        peer = {[&] { s.Reset(); },
                [&]
                {
                    s.Insert();
                    if (what == 0)
                        benchmark::DoNotOptimize(s.Find());
                }};
    }
    // The count is the number of keys for op 0 as well, where each key is both inserted and looked
    // up.
    qelbench::RunAgainstPeer(state, ours, peer, static_cast<double>(in.keys.size()));
}
BENCHMARK(StringMapVsStd)
    ->Args({0, 100000})
    ->Args({1, 100000})
    ->Args({2, 100000})
    ->ArgNames({"op", "keys"})
    ->UseManualTime();

// The hash alone over 100,000 keys against std::hash<std::string>, both
// reading the bytes of the same std::strings (our strings are views on
// them), so that neither side pays cache misses the other does not.
// range(0): 0 the maps' key hash, 1 the fixed QelStringHash; range(1): the
// keys, 0 mixed (4 to 40 bytes, the maps' keys), 1 short (4 to 12), 2 long
// (64 to 256).
void StringHashVsStd(benchmark::State& state)
{
    static const size_t kLengths[][2] = {{4, 40}, {4, 12}, {64, 256}};
    const size_t* lengths = kLengths[state.range(1)];
    const std::vector<std::string> keys = MixedKeys(100000, 1, lengths[0], lengths[1]);
    std::vector<QelString> views(keys.size());
    // Pointer and length are borrowed from keys, so these strings must never be destructed, and
    // keys must stay unchanged while they are in use. The const_cast only satisfies the member's
    // type; hashing reads the bytes.
    for (size_t i = 0; i < keys.size(); ++i)
        views[i] = {kAllocator, const_cast<char*>(keys[i].data()), keys[i].size(), keys[i].size()};
    const bool keyHash = state.range(0) == 0;
    qelbench::Side ours{nullptr, [&]
                        {
                            uint64_t sum = 0;
                            // The choice is made once outside the loops, so no branch per key is
                            // added to the time.
                            if (keyHash)
                                for (const QelString& v : views)
                                    sum += QelStringKeyHash(&v);
                            else
                                for (const QelString& v : views)
                                    sum += QelStringHash(&v);
                            benchmark::DoNotOptimize(sum);
                        }};
    qelbench::Side peer{nullptr, [&]
                        {
                            size_t sum = 0;
                            for (const auto& k : keys)
                                sum += std::hash<std::string>()(k);
                            benchmark::DoNotOptimize(sum);
                        }};
    qelbench::RunAgainstPeer(state, ours, peer, static_cast<double>(keys.size()));
}
// The product gives six runs, both hashes over each of the three key lengths.
BENCHMARK(StringHashVsStd)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"fixed", "keys"})
    ->UseManualTime();

void SortStringsVsStd(benchmark::State& state)
{
    qelbench::KeepMemory();
    auto input = MixedKeys(static_cast<size_t>(state.range(0)), 2);
    std::shuffle(input.begin(), input.end(), std::mt19937(4));
    // Sorting is in place, so qelInput stays untouched and qelWork is overwritten from it before
    // each round; otherwise later rounds would sort data already in order.
    QelVector_QelString qelInput, qelWork;
    QelVector_QelStringConstructDefault(&qelInput, kAllocator);
    QelVector_QelStringConstructDefault(&qelWork, kAllocator);
    for (const auto& k : input)
        QelStringVectorAddCStr(&qelInput, k.c_str(), false);
    std::vector<std::string> stdWork;
    qelbench::Side ours{
        [&] { QelVector_QelStringAssign(&qelWork, &qelInput); },
        [&]
        {
            // The sort takes plain element pointers, so the vector's begin and end members are
            // passed directly.
            QelAlgorithmSortComp_QelVector_QelStringIterator__QelStringQelStringLess(qelWork.begin,
                                                                                     qelWork.end);
        }};
    qelbench::Side peer{[&] { stdWork = input; },
                        [&] { std::sort(stdWork.begin(), stdWork.end()); }};
    qelbench::RunAgainstPeer(state, ours, peer, static_cast<double>(input.size()));
    // Destructed only after the run, since the closures above refer to both vectors.
    QelVector_QelStringDestruct(&qelWork);
    QelVector_QelStringDestruct(&qelInput);
}
BENCHMARK(SortStringsVsStd)->Arg(100000)->ArgName("strings")->UseManualTime();

void SortUint32VsStd(benchmark::State& state)
{
    qelbench::KeepMemory();
    std::mt19937 rng(1);
    std::vector<QelUint> input(static_cast<size_t>(state.range(0)));
    for (auto& x : input)
        x = rng();
    std::vector<QelUint> a, b;
    qelbench::Side ours{[&] { a = input; },
                        [&]
                        {
                            // Runs the instance generated at the top of the file. Its iterators
                            // are plain QelUint pointers, so it can sort the storage of a
                            // std::vector, and both sides work on the same kind of container.
                            QelAlgorithmSortComp_QelVector_QelUintIterator__QelUintQelUintLess(
                                a.data(), a.data() + a.size());
                        }};
    qelbench::Side peer{[&] { b = input; }, [&] { std::sort(b.begin(), b.end()); }};
    qelbench::RunAgainstPeer(state, ours, peer, static_cast<double>(input.size()));
}
BENCHMARK(SortUint32VsStd)->Arg(1000000)->ArgName("values")->UseManualTime();

} // namespace
