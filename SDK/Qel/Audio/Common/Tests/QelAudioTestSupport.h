#pragma once
// Test support of the audio modules.
#include <cmath>
#include <vector>

// Signal to residual in dB of a converted or decoded tone, after fitting
// a cos + b sin + c at the tone's frequency by least squares: the alignment of
// delay and gain against an ideal tone.
template <typename T> double QelAudioToneSnr(const std::vector<T>& y, double frequency, double rate)
{
    double m[3][3] = {}, v[3] = {};
    const double w = 2 * M_PI * frequency / rate;
    for (size_t n = 0; n < y.size(); ++n)
    {
        const double basis[3] = {std::cos(w * n), std::sin(w * n), 1.0};
        for (int i = 0; i < 3; ++i)
        {
            v[i] += basis[i] * y[n];
            for (int j = 0; j < 3; ++j)
                m[i][j] += basis[i] * basis[j];
        }
    }
    for (int i = 0; i < 3; ++i)
        for (int k = i + 1; k < 3; ++k)
        {
            const double f = m[k][i] / m[i][i];
            for (int j = 0; j < 3; ++j)
                m[k][j] -= f * m[i][j];
            v[k] -= f * v[i];
        }
    double p[3];
    for (int i = 2; i >= 0; --i)
    {
        p[i] = v[i];
        for (int j = i + 1; j < 3; ++j)
            p[i] -= m[i][j] * p[j];
        p[i] /= m[i][i];
    }
    double signal = 0, residual = 0;
    for (size_t n = 0; n < y.size(); ++n)
    {
        const double fit = p[0] * std::cos(w * n) + p[1] * std::sin(w * n) + p[2];
        signal += fit * fit;
        residual += (y[n] - fit) * (y[n] - fit);
    }
    return 10 * std::log10(signal / residual);
}
