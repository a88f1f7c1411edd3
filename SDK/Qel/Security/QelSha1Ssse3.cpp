// SHA-1 block function with the message schedule computed four words at a
// time in SSE registers; the rounds stay scalar. Compiled for SSSE3 by
// function attribute so the rest of the library keeps the baseline ISA; it is
// only installed when the processor reports SSSE3.
#include <immintrin.h>

#include "QelSha1.h"

#define QEL_SSSE3 __attribute__((target("ssse3")))

namespace
{

QEL_SSSE3 inline __m128i Rol1(__m128i x)
{
    return _mm_or_si128(_mm_slli_epi32(x, 1), _mm_srli_epi32(x, 31));
}
QEL_SSSE3 inline __m128i Rol2(__m128i x)
{
    return _mm_or_si128(_mm_slli_epi32(x, 2), _mm_srli_epi32(x, 30));
}

inline uint32_t Rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

} // namespace

QEL_SSSE3 void QelSha1CtxUpdate_SSSE3_(QelSha1Ctx* ctx, const uint8_t* data, QelSizeT length)
{
    const __m128i byteSwap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    const __m128i k0 = _mm_set1_epi32(0x5a827999);
    const __m128i k1 = _mm_set1_epi32(0x6ed9eba1);
    const __m128i k2 = _mm_set1_epi32(0x8f1bbcdc);
    const __m128i k3 = _mm_set1_epi32(static_cast<int>(0xca62c1d6u));

    uint32_t h0 = ctx->state[0], h1 = ctx->state[1], h2 = ctx->state[2], h3 = ctx->state[3],
             h4 = ctx->state[4];
    alignas(16) uint32_t wk[80];

    for (QelSizeT blocks = length / 64; blocks > 0; --blocks, data += 64)
    {
        // v[k] holds W[4k .. 4k+3], lane 0 lowest.
        __m128i v[20];
        for (int k = 0; k < 4; ++k)
            v[k] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)), byteSwap);
        // W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]): the fourth lane
        // needs W[t] of the same vector, patched in after the rotation.
        for (int k = 4; k < 8; ++k)
        {
            __m128i t =
                _mm_xor_si128(_mm_xor_si128(v[k - 4], _mm_alignr_epi8(v[k - 3], v[k - 4], 8)),
                              _mm_xor_si128(v[k - 2], _mm_srli_si128(v[k - 1], 4)));
            v[k] = _mm_xor_si128(Rol1(t), Rol2(_mm_slli_si128(t, 12)));
        }
        // From t = 32 on, W[t] = rol2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]),
        // which has no dependency inside one vector.
        for (int k = 8; k < 20; ++k)
        {
            __m128i t =
                _mm_xor_si128(_mm_xor_si128(v[k - 8], v[k - 7]),
                              _mm_xor_si128(v[k - 4], _mm_alignr_epi8(v[k - 1], v[k - 2], 8)));
            v[k] = Rol2(t);
        }
        for (int k = 0; k < 20; ++k)
        {
            __m128i key = k < 5 ? k0 : k < 10 ? k1 : k < 15 ? k2 : k3;
            _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * k), _mm_add_epi32(v[k], key));
        }

        uint32_t a = h0, b = h1, c = h2, d = h3, e = h4;
        // Five rounds per step with the variables renamed instead of moved.
#define QEL_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define QEL_F2(b, c, d) ((b) ^ (c) ^ (d))
#define QEL_F3(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))
#define QEL_R(F, a, b, c, d, e, t)                                                                 \
    do                                                                                             \
    {                                                                                              \
        e += wk[t] + F(b, c, d);                                                                   \
        e += Rol(a, 5); /* last: shortest chain */                                                 \
        b = Rol(b, 30);                                                                            \
    } while (0)
#define QEL_R5(F, t)                                                                               \
    QEL_R(F, a, b, c, d, e, (t));                                                                  \
    QEL_R(F, e, a, b, c, d, (t) + 1);                                                              \
    QEL_R(F, d, e, a, b, c, (t) + 2);                                                              \
    QEL_R(F, c, d, e, a, b, (t) + 3);                                                              \
    QEL_R(F, b, c, d, e, a, (t) + 4)
        QEL_R5(QEL_F1, 0);
        QEL_R5(QEL_F1, 5);
        QEL_R5(QEL_F1, 10);
        QEL_R5(QEL_F1, 15);
        QEL_R5(QEL_F2, 20);
        QEL_R5(QEL_F2, 25);
        QEL_R5(QEL_F2, 30);
        QEL_R5(QEL_F2, 35);
        QEL_R5(QEL_F3, 40);
        QEL_R5(QEL_F3, 45);
        QEL_R5(QEL_F3, 50);
        QEL_R5(QEL_F3, 55);
        QEL_R5(QEL_F2, 60);
        QEL_R5(QEL_F2, 65);
        QEL_R5(QEL_F2, 70);
        QEL_R5(QEL_F2, 75);
#undef QEL_R5
#undef QEL_R
#undef QEL_F3
#undef QEL_F2
#undef QEL_F1
        h0 += a;
        h1 += b;
        h2 += c;
        h3 += d;
        h4 += e;
    }
    ctx->state[0] = h0;
    ctx->state[1] = h1;
    ctx->state[2] = h2;
    ctx->state[3] = h3;
    ctx->state[4] = h4;
}
