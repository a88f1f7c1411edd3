#pragma once
// The amplitude of one frequency in a span of samples (Goertzel), for the
// tests that measure a tone that went through the media path, and the DTMF
// frequencies a span holds.
#include <algorithm>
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

// The DTMF frequencies that stand out in [begin, end): those within 20 dB of
// the strongest of the eight.
inline std::vector<int> DtmfFrequencies(const std::vector<int16_t>& s, size_t begin, size_t end,
                                        double rate)
{
    const int all[] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
    double strongest = 0;
    for (int f : all)
        strongest = std::max(strongest, AmplitudeAt(s, begin, end, f, rate));
    std::vector<int> out;
    for (int f : all)
        if (strongest > 0 && AmplitudeAt(s, begin, end, f, rate) * 10 > strongest)
            out.push_back(f);
    return out;
}

} // namespace qeltest
