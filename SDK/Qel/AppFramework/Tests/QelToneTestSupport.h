#pragma once
// The amplitude of one frequency in a span of samples (Goertzel), for the
// tests that measure a tone that went through the media path.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qeltest
{

inline double AmplitudeAt(const std::vector<int16_t>& s, size_t begin, size_t end, double frequency,
                          double rate)
{
    const double w = 2 * M_PI * frequency / rate;
    double q1 = 0, q2 = 0;
    for (size_t i = begin; i < end; ++i)
    {
        const double q0 = 2 * std::cos(w) * q1 - q2 + s[i];
        q2 = q1;
        q1 = q0;
    }
    const double power = q1 * q1 + q2 * q2 - 2 * std::cos(w) * q1 * q2;
    return 2 * std::sqrt(power) / static_cast<double>(end - begin);
}

} // namespace qeltest
