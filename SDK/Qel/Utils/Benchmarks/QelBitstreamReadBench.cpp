// ue(v)/se(v) reading over the bits of a real x264 stream, against a plain
// bit-at-a-time reference reader. Any bit sequence parses as a run of
// Exp-Golomb codes, so the whole stream serves as input.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QelBitstream.h"

namespace
{
// x264 output is close to random bits; 4 MiB of pseudo-random bytes shows how
// the readers do on data too long for the branch predictor to learn.
const std::vector<uint8_t>& Noise()
{
    static const std::vector<uint8_t> data = []
    {
        std::vector<uint8_t> out(4 << 20);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (auto& b : out)
        {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<uint8_t>(x >> 24);
        }
        return out;
    }();
    return data;
}

const std::vector<uint8_t>& Stream()
{
    static const std::vector<uint8_t> data = []
    {
        // CMake compiles with absolute paths: the fixture lies beside the tests.
        std::string path = __FILE__;
        path = path.substr(0, path.rfind('/')) + "/../Tests/Fixtures/QelBitstreamX264.h264";
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        // Repeat the small stream so that one pass is long enough to time.
        std::vector<uint8_t> out;
        for (int i = 0; i < 64; ++i)
            out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    }();
    return data;
}

struct ReferenceReader
{
    const uint8_t* data;
    uint64_t bits;
    uint64_t pos = 0;
    uint32_t Bit()
    {
        const uint32_t b = pos < bits ? (data[pos >> 3] >> (7 - (pos & 7))) & 1 : 0;
        ++pos;
        return b;
    }
    uint32_t Ue()
    {
        uint32_t zeros = 0;
        while (Bit() == 0 && zeros < 32)
            ++zeros;
        uint64_t suffix = 0;
        for (uint32_t i = 0; i < zeros; ++i)
            suffix = (suffix << 1) | Bit();
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + suffix);
    }
};

void BM_QelGetUe32(benchmark::State& state)
{
    const auto& s = state.range(0) ? Noise() : Stream();
    uint64_t codes = 0;
    for (auto _ : state)
    {
        QelBitstream bs;
        QelBitstreamConstruct(&bs, const_cast<uint8_t*>(s.data()), s.size());
        uint32_t sum = 0;
        while (bs.byteIndex < s.size())
        {
            uint32_t v;
            QelGetUe32(&bs, &v);
            sum += v;
            ++codes;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(codes));
}
// Argument 0: the x264 stream; 1: pseudo-random bytes.
BENCHMARK(BM_QelGetUe32)->Arg(0)->Arg(1);

void BM_QelGetSe32(benchmark::State& state)
{
    const auto& s = state.range(0) ? Noise() : Stream();
    uint64_t codes = 0;
    for (auto _ : state)
    {
        QelBitstream bs;
        QelBitstreamConstruct(&bs, const_cast<uint8_t*>(s.data()), s.size());
        int32_t sum = 0;
        while (bs.byteIndex < s.size())
        {
            int32_t v;
            QelGetSe32(&bs, &v);
            sum += v;
            ++codes;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(codes));
}
// Argument 0: the x264 stream; 1: pseudo-random bytes.
BENCHMARK(BM_QelGetSe32)->Arg(0)->Arg(1);

void BM_ReferenceUe(benchmark::State& state)
{
    const auto& s = state.range(0) ? Noise() : Stream();
    uint64_t codes = 0;
    for (auto _ : state)
    {
        ReferenceReader r{s.data(), s.size() * 8};
        uint32_t sum = 0;
        while (r.pos < r.bits)
        {
            sum += r.Ue();
            ++codes;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(codes));
}
// Argument 0: the x264 stream; 1: pseudo-random bytes.
BENCHMARK(BM_ReferenceUe)->Arg(0)->Arg(1);
} // namespace
