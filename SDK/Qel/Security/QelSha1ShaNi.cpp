// SHA-1 block function on the processor's SHA instructions: four rounds per
// instruction, the message schedule in the SHA message instructions.
// Compiled for SHA, SSE4.1 and SSSE3 by function attribute so the rest of the
// library keeps the baseline ISA; it is only installed when the processor
// reports all three.
#include <immintrin.h>

#include <utility>

#include "QelSha1.h"

#define QEL_SHA_NI __attribute__((target("sha,sse4.1,ssse3")))

namespace
{

// Four rounds: the next E (from the previous A and the message words, or
// the message words plus E for the first step) and the rounds themselves.
// `step` counts groups of four rounds; the round function changes every
// five steps.
template <int step>
QEL_SHA_NI inline void Rounds(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i w)
{
    if constexpr (step == 0)
        e0 = _mm_add_epi32(e0, w);
    else if constexpr (step % 2 == 1)
        e1 = _mm_sha1nexte_epu32(e1, w);
    else
        e0 = _mm_sha1nexte_epu32(e0, w);
    if constexpr (step % 2 == 0)
    {
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, step / 5);
    }
    else
    {
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, step / 5);
    }
}

// One step with the schedule of the words used three steps later: m[s % 4]
// holds W[4s .. 4s+3] (W[4s] in the top lane).
template <int step> QEL_SHA_NI inline void Step(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i* m)
{
    if constexpr (step >= 3 && step <= 18)
        m[(step + 1) % 4] = _mm_sha1msg2_epu32(m[(step + 1) % 4], m[step % 4]);
    Rounds<step>(abcd, e0, e1, m[step % 4]);
    if constexpr (step >= 1 && step <= 16)
        m[(step + 3) % 4] = _mm_sha1msg1_epu32(m[(step + 3) % 4], m[step % 4]);
    if constexpr (step >= 2 && step <= 17)
        m[(step + 2) % 4] = _mm_xor_si128(m[(step + 2) % 4], m[step % 4]);
}

template <int... steps>
QEL_SHA_NI inline void AllSteps(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i* m,
                                std::integer_sequence<int, steps...>)
{
    (Step<steps>(abcd, e0, e1, m), ...);
}

} // namespace

QEL_SHA_NI void QelSha1CtxUpdate_ShaNi_(QelSha1Ctx* ctx, const uint8_t* data, QelSizeT length)
{
    // Big-endian words, the first word in the top lane.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx->state)), 0x1b);
    __m128i e0 = _mm_set_epi32(static_cast<int>(ctx->state[4]), 0, 0, 0);
    for (QelSizeT blocks = length / 64; blocks > 0; --blocks, data += 64)
    {
        const __m128i abcdSaved = abcd, eSaved = e0;
        __m128i m[4], e1;
        for (int k = 0; k < 4; ++k)
            m[k] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)), byteSwap);
        AllSteps(abcd, e0, e1, m, std::make_integer_sequence<int, 20>());
        // The last step was odd, so e0 holds the A of round 76.
        e0 = _mm_sha1nexte_epu32(e0, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ctx->state), _mm_shuffle_epi32(abcd, 0x1b));
    ctx->state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}
