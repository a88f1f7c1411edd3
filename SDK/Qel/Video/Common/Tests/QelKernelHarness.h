#pragma once
// The equality harness of the pixel kernels: every faster form must give the
// plain form's bytes. Each picture plane lives in a heap block of exactly the
// bytes the kernel may touch (ASan stops any access beyond), placed at a
// chosen misalignment and framed by canaries; destinations start with random
// bytes, so comparing whole blocks also shows bytes a form must not write.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace qel_test
{

class TestPlane
{
  public:
    static constexpr size_t kCanary = 16;

    // rows of rowBytes bytes, pitch bytes apart (the last row ends at its
    // rowBytes), starting misalign bytes after a 16-byte boundary.
    TestPlane(size_t rowBytes, size_t rows, size_t pitch, size_t misalign, uint32_t seed)
        : bytes_(rows == 0 ? 0 : (rows - 1) * pitch + rowBytes), pitch_(pitch),
          offset_(misalign + kCanary), size_(offset_ + bytes_ + kCanary)
    {
        block_.reset(new uint8_t[size_]);
        std::mt19937 rng(seed);
        for (size_t i = 0; i < size_; ++i)
            block_[i] = uint8_t(rng());
        memset(block_.get() + misalign, 0xA5, kCanary);
        memset(block_.get() + offset_ + bytes_, 0x5A, kCanary);
    }
    TestPlane(const TestPlane& other)
        : bytes_(other.bytes_), pitch_(other.pitch_), offset_(other.offset_), size_(other.size_)
    {
        block_.reset(new uint8_t[size_]);
        memcpy(block_.get(), other.block_.get(), size_);
    }
    TestPlane& operator=(const TestPlane&) = delete;

    uint8_t* Data() { return block_.get() + offset_; }
    const uint8_t* Data() const { return block_.get() + offset_; }
    uint32_t Pitch() const { return uint32_t(pitch_); }
    uint8_t* Row(size_t r) { return Data() + r * pitch_; }
    uint8_t At(size_t r, size_t c) const { return Data()[r * pitch_ + c]; }
    size_t Bytes() const { return bytes_; }

    bool CanariesIntact() const
    {
        for (size_t i = 0; i < kCanary; ++i)
            if (block_[offset_ - kCanary + i] != 0xA5 || block_[offset_ + bytes_ + i] != 0x5A)
                return false;
        return true;
    }
    // The first differing byte as "row r, column c", or "" when equal.
    std::string FirstDifference(const TestPlane& other) const
    {
        for (size_t i = 0; i < size_; ++i)
            if (block_[i] != other.block_[i])
            {
                ptrdiff_t at = ptrdiff_t(i) - ptrdiff_t(offset_);
                return "row " + std::to_string(at / ptrdiff_t(pitch_)) + ", column " +
                       std::to_string(at % ptrdiff_t(pitch_));
            }
        return "";
    }

  private:
    std::unique_ptr<uint8_t[]> block_;
    size_t bytes_, pitch_, offset_, size_;
};

struct Shape
{
    uint32_t w, h;
    bool bottomUp;     // negative height (or a negative pitch where there is no height sign)
    uint32_t misalign; // 0..15
    uint32_t extra;    // pitch beyond the row bytes: 0..4, odd pitches included
};

inline std::ostream& operator<<(std::ostream& out, const Shape& s)
{
    return out << s.w << "x" << s.h << (s.bottomUp ? " bottom-up" : "") << " misaligned "
               << s.misalign << " pitch +" << s.extra;
}

// Widths 1..72 by heights 1..9, both orders of rows, misalignments and odd
// pitches varied over the shapes, then a few large pictures.
inline std::vector<Shape> Shapes(bool evenWidthsOnly = false, bool large = true)
{
    std::vector<Shape> shapes;
    for (uint32_t w = evenWidthsOnly ? 2 : 1; w <= 72; w += evenWidthsOnly ? 2 : 1)
        for (uint32_t h = 1; h <= 9; ++h)
            for (bool bottomUp : {false, true})
                shapes.push_back({w, h, bottomUp, (w * 7 + h * 3 + bottomUp) % 16, (w + h) % 5});
    if (large)
        for (auto [w, h, bottomUp] :
             {std::tuple{1280u, 720u, false}, {642u, 479u, true}, {352u, 288u, false}})
            shapes.push_back({w, h, bottomUp, w % 16, 3});
    return shapes;
}

// The sweep of the newer kernels: widths 1..40 by heights 1..6 (both orders
// of rows, misaligned, odd pitches) and two pictures wide enough for several
// vector steps in the normal run; Shapes() under QEL_FULL_TESTS.
inline std::vector<Shape> SweepShapes(bool evenWidthsOnly = false)
{
    if (getenv("QEL_FULL_TESTS"))
        return Shapes(evenWidthsOnly);
    std::vector<Shape> shapes;
    for (uint32_t w = evenWidthsOnly ? 2 : 1; w <= 40; w += evenWidthsOnly ? 2 : 1)
        for (uint32_t h = 1; h <= 6; ++h)
            for (bool bottomUp : {false, true})
                shapes.push_back({w, h, bottomUp, (w * 7 + h * 3 + bottomUp) % 16, (w + h) % 5});
    shapes.push_back({evenWidthsOnly ? 134u : 133u, 7, true, 5, 3});
    shapes.push_back({200, 4, false, 0, 0});
    return shapes;
}

template <typename Fn> struct Form
{
    const char* name;
    Fn fn;
};

// For every shape: setup(shape, sources, destinations) builds the planes;
// run(fn, shape, sources, destinations) calls one form. Every form's
// destinations must equal the first (plain) form's, canaries included.
template <typename Fn, typename Setup, typename Run>
void ExpectFormsAgree(const std::vector<Form<Fn>>& forms, const std::vector<Shape>& shapes,
                      Setup setup, Run run)
{
    for (const Shape& shape : shapes)
    {
        std::vector<TestPlane> sources, destinations;
        setup(shape, sources, destinations);
        std::vector<TestPlane> reference = destinations;
        run(forms[0].fn, shape, sources, reference);
        for (size_t p = 0; p < reference.size(); ++p)
            ASSERT_TRUE(reference[p].CanariesIntact()) << forms[0].name << " " << shape;
        for (size_t f = 1; f < forms.size(); ++f)
        {
            std::vector<TestPlane> out = destinations;
            run(forms[f].fn, shape, sources, out);
            for (size_t p = 0; p < out.size(); ++p)
            {
                std::string difference = out[p].FirstDifference(reference[p]);
                ASSERT_EQ("", difference) << forms[f].name << " differs from " << forms[0].name
                                          << " in plane " << p << " for " << shape;
            }
        }
    }
}

} // namespace qel_test
