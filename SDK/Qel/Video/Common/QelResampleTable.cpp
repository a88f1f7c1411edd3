// The table of the resampling kernel: a windowed sinc, low-pass at 0.83 of
// the Nyquist rate. Its values are part of the results, so the recipe is
// followed in the stated precisions and order: this file is built with
// -ffp-contract=off (no fused multiply-add) and never with -ffast-math.
#include <cmath>
#include <mutex>

#include "QelResampleInternal.h"

namespace qel_video
{

namespace
{

int16_t g_table[kResampleTableSize];
int16_t g_diff[kResampleTableSize];
std::once_flag g_built;

void Build()
{
    // The single-precision constants of the recipe.
    const float pi = 3.1415927410125732f;
    const float cutoffPi = 2.6075220108032227f; // 0.83 pi
    const float twoPi = 2 * pi, fourPi = 4 * pi, sixPi = 6 * pi;
    g_table[0] = 27197; // 0.83 x 32768, the limit at x = 0
    for (int i = 1; i < kResampleTableSize; ++i)
    {
        const float x = float(i) / 1024.0f;
        const float n = 16.0f - x;
        // Blackman-Nuttall window of length 32 centred on x = 0.
        float w = -0.4891775f * std::cos(n * twoPi * 0.03125f) + 0.3635819f;
        w = w + 0.1365995f * std::cos(n * fourPi * 0.03125f);
        w = w + -0.0106411f * std::cos(n * sixPi * 0.03125f);
        const double s = double(std::sin(cutoffPi * x)) / double(pi * x);
        const double v = double(w) * s * 32768.0;
        g_table[i] = v >= 32767.0 ? int16_t(32767) : int16_t(v);
    }
    for (int i = 0; i + 1 < kResampleTableSize; ++i)
        g_diff[i] = int16_t(g_table[i + 1] - g_table[i]);
    g_diff[kResampleTableSize - 1] = 0;
}

} // namespace

const ResampleTable& ResampleKernelTable()
{
    std::call_once(g_built, Build);
    static const ResampleTable table = {g_table, g_diff};
    return table;
}

} // namespace qel_video
