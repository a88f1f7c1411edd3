#pragma once
// Small helpers shared by the syntax tests: byte vectors, bit strings and
// streams over them.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelBitstream.h"

namespace h264test
{
using Bytes = std::vector<uint8_t>;

// "0 1 0" or "010": the bits, most significant first, padded with zeros.
inline Bytes FromBits(const std::string& bits)
{
    Bytes out;
    int n = 0;
    for (char c : bits)
    {
        if (c != '0' && c != '1')
            continue;
        if (n % 8 == 0)
            out.push_back(0);
        if (c == '1')
            out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

inline std::string ToBits(const uint8_t* data, uint64_t nbits)
{
    std::string s;
    for (uint64_t i = 0; i < nbits; ++i)
        s += ((data[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    return s;
}

inline std::string Hex(const uint8_t* data, size_t n)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        if (i)
            s += ' ';
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}
inline std::string Hex(const Bytes& b)
{
    return Hex(b.data(), b.size());
}

inline QelBitstream Over(Bytes& bytes)
{
    QelBitstream bs;
    QelBitstreamConstruct(&bs, bytes.data(), bytes.size());
    return bs;
}

// The written bytes of a writer stream (the partly written byte included).
inline Bytes Written(const QelBitstream& bs)
{
    return Bytes(bs.data, bs.data + bs.byteIndex + (bs.bitOffset ? 1 : 0));
}

// Builds syntax by hand, field by field.
class BitWriter
{
  public:
    BitWriter() : buffer_(4096) { QelBitstreamConstruct(&bs_, buffer_.data(), buffer_.size()); }
    BitWriter& u(uint32_t n, uint32_t v)
    {
        QelPutBits(&bs_, v, n);
        return *this;
    }
    BitWriter& ue(uint32_t v)
    {
        QelPutUe32(&bs_, v);
        return *this;
    }
    BitWriter& se(int32_t v)
    {
        QelPutUe32(&bs_,
                   v > 0 ? 2u * static_cast<uint32_t>(v) - 1 : 2u * static_cast<uint32_t>(-v));
        return *this;
    }
    BitWriter& trailing()
    {
        QelPutTrailingBits(&bs_);
        return *this;
    }
    uint64_t bits() const { return bs_.position; }
    Bytes bytes() const { return Written(bs_); }

  private:
    Bytes buffer_;
    QelBitstream bs_;
};

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A malloc-backed allocator of the tests' own.
inline QelAllocator* Allocator()
{
    static QelAllocator allocator;
    static bool once = (QelMallocAllocatorConstruct(&allocator), true);
    (void)once;
    return &allocator;
}

inline std::string SourceDir()
{
    return QEL_TEST_SOURCE_DIR;
}
} // namespace h264test
