// AES on the processor's AES instructions. Compiled for AES-NI and SSSE3 by
// function attribute; installed only when the processor reports both (the
// single-block functions need only AES-NI).
#include <immintrin.h>

#include <cstring>

#include "QelAesInternal.h"
#include "QelSecurityInternal.h"

// The attribute enables the AES intrinsics for the marked functions alone, so the rest of the
// program can still be built for processors without them. A helper that uses these intrinsics
// needs the attribute too.
#define QEL_AESNI __attribute__((target("aes")))
#define QEL_AESNI_SSSE3 __attribute__((target("aes,ssse3")))

namespace
{

// Encrypts one block with rounds + 1 round keys. With 11 keys, rounds is 10: key 0 is XORed in
// first, keys 1 to 9 drive full rounds and key 10 the last round, which has no column mixing. The
// aligned loads fault on a misaligned address, so rk must come from QelAesKeys_.
QEL_AESNI inline __m128i EncryptOne(const __m128i* rk, int rounds, __m128i b)
{
    b = _mm_xor_si128(b, _mm_load_si128(rk));
    for (int r = 1; r < rounds; ++r)
        b = _mm_aesenc_si128(b, _mm_load_si128(rk + r));
    return _mm_aesenclast_si128(b, _mm_load_si128(rk + rounds));
}

// The counter block as two native halves: hi = bytes 0..7, lo = bytes 8..15,
// each big-endian in memory.
struct Counter128
{
    uint64_t hi, lo;
};

inline Counter128 LoadCounter(const uint8_t* p)
{
    uint64_t hi, lo;
    memcpy(&hi, p, 8);
    memcpy(&lo, p + 8, 8);
    // x86 is little-endian, so the swap turns the big-endian bytes into integers that ordinary
    // addition can count with.
    return {__builtin_bswap64(hi), __builtin_bswap64(lo)};
}

QEL_AESNI_SSSE3 inline __m128i CounterBlock(const Counter128& c)
{
    // _mm_set_epi64x takes the upper half first, and the upper half is bytes 8..15 in memory, so
    // lo comes first. With lo = 1 the swap gives 0x0100000000000000, which puts the 1 in byte 15,
    // the last byte of the big-endian counter.
    return _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(c.lo)),
                          static_cast<long long>(__builtin_bswap64(c.hi)));
}

// 128-bit increment: the carry out of the low half runs into the high half,
// so this path produces exactly the portable path's keystream.
inline void Increment(Counter128& c)
{
    if (++c.lo == 0)
        ++c.hi;
}

} // namespace

QelAesEncKeySched* QelAesEncKeySchedConstruct_AesNi_(QelAesEncKeySched* sched, const uint8_t* key,
                                                     QelSizeT keyLength)
{
    // The expansion is not on any hot path; one shared expansion keeps both
    // implementations' schedules identical by construction.
    return QelAesExpandKey_(sched, key, keyLength) ? sched : nullptr;
}

QEL_AESNI QelBool QelAesEncrypt_AesNi_(const QelAesEncKeySched* sched, const uint8_t* in,
                                       uint8_t* out)
{
    // A destroyed schedule has count 0 and is refused here, before out is touched. The check also
    // keeps the round loop inside the 15 keys that storage can hold.
    if (!QelAesValidCount_(sched->roundKeyCount))
        return false;
    const __m128i* rk = reinterpret_cast<const __m128i*>(QelAesKeys_(sched));
    __m128i b = EncryptOne(rk, sched->roundKeyCount - 1,
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
    return true;
}

// Builds the decryption keys by walking the encryption keys backwards. With 11 keys, slot 0 gets
// key 10 and slot 10 gets key 0, both unchanged, while slots 1 to 9 get keys 9 to 1 passed through
// _mm_aesimc_si128. That transform is needed because _mm_aesdec_si128 mixes the columns before it
// adds the round key.
QEL_AESNI QelAesDecKeySched* QelAesDecKeySchedConstruct_AesNi_(QelAesDecKeySched* dsched,
                                                               const QelAesEncKeySched* esched)
{
    if (!QelAesValidCount_(esched->roundKeyCount))
        return nullptr;
    int count = esched->roundKeyCount;
    // Must come before the key stores, since the keys live inside the record being cleared.
    memset(dsched, 0, sizeof(*dsched));
    const __m128i* ek = reinterpret_cast<const __m128i*>(QelAesKeys_(esched));
    __m128i* dk = reinterpret_cast<__m128i*>(QelAesKeys_(dsched));
    _mm_store_si128(dk, _mm_load_si128(ek + count - 1));
    for (int r = 1; r < count - 1; ++r)
        _mm_store_si128(dk + r, _mm_aesimc_si128(_mm_load_si128(ek + count - 1 - r)));
    _mm_store_si128(dk + count - 1, _mm_load_si128(ek));
    dsched->roundKeys = reinterpret_cast<uint8_t*>(dk);
    dsched->roundKeyCount = count;
    return dsched;
}

QEL_AESNI QelBool QelAesDecrypt_AesNi_(const QelAesDecKeySched* dsched, const uint8_t* in,
                                       uint8_t* out)
{
    if (!QelAesValidCount_(dsched->roundKeyCount))
        return false;
    const __m128i* rk = reinterpret_cast<const __m128i*>(QelAesKeys_(dsched));
    int rounds = dsched->roundKeyCount - 1;
    __m128i b =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), _mm_load_si128(rk));
    // The keys are already in reverse order, so decryption walks them upwards just as encryption
    // does.
    for (int r = 1; r < rounds; ++r)
        b = _mm_aesdec_si128(b, _mm_load_si128(rk + r));
    b = _mm_aesdeclast_si128(b, _mm_load_si128(rk + rounds));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
    return true;
}

// XORs the input with encrypted counter blocks, so the same call both encrypts and decrypts. Each
// call starts a fresh block at the given counter and drops the unused rest of a partial one. A
// message split over several calls must therefore be cut at multiples of 16 bytes, with the caller
// advancing the counter by the blocks used.
QEL_AESNI_SSSE3 QelBool QelAesEncryptCtr_AesNi_(const QelAesEncKeySched* sched,
                                                const uint8_t* counter, const uint8_t* in,
                                                uint8_t* out, QelSizeT length)
{
    if (!QelAesValidCount_(sched->roundKeyCount))
        return false;
    const __m128i* rk = reinterpret_cast<const __m128i*>(QelAesKeys_(sched));
    const int rounds = sched->roundKeyCount - 1;
    Counter128 ctr = LoadCounter(counter);

    // Four keystream blocks per step keep the AES units busy.
    while (length >= 64)
    {
        // b0 to b3 hold four consecutive counter values, and ctr is left at the value for the
        // fifth block.
        __m128i b0 = CounterBlock(ctr);
        Increment(ctr);
        __m128i b1 = CounterBlock(ctr);
        Increment(ctr);
        __m128i b2 = CounterBlock(ctr);
        Increment(ctr);
        __m128i b3 = CounterBlock(ctr);
        Increment(ctr);
        __m128i k = _mm_load_si128(rk);
        b0 = _mm_xor_si128(b0, k);
        b1 = _mm_xor_si128(b1, k);
        b2 = _mm_xor_si128(b2, k);
        b3 = _mm_xor_si128(b3, k);
        // The four blocks don't depend on each other, so their rounds can overlap in the pipeline,
        // and each round key is loaded once for all four.
        for (int r = 1; r < rounds; ++r)
        {
            k = _mm_load_si128(rk + r);
            b0 = _mm_aesenc_si128(b0, k);
            b1 = _mm_aesenc_si128(b1, k);
            b2 = _mm_aesenc_si128(b2, k);
            b3 = _mm_aesenc_si128(b3, k);
        }
        k = _mm_load_si128(rk + rounds);
        b0 = _mm_aesenclast_si128(b0, k);
        b1 = _mm_aesenclast_si128(b1, k);
        b2 = _mm_aesenclast_si128(b2, k);
        b3 = _mm_aesenclast_si128(b3, k);
        const __m128i* src = reinterpret_cast<const __m128i*>(in);
        __m128i* dst = reinterpret_cast<__m128i*>(out);
        // Load all input before storing so that in-place use is safe.
        __m128i i0 = _mm_loadu_si128(src), i1 = _mm_loadu_si128(src + 1),
                i2 = _mm_loadu_si128(src + 2), i3 = _mm_loadu_si128(src + 3);
        // Works when out equals in. If out started a little after in, these stores would overwrite
        // input that the next step has yet to read.
        _mm_storeu_si128(dst, _mm_xor_si128(i0, b0));
        _mm_storeu_si128(dst + 1, _mm_xor_si128(i1, b1));
        _mm_storeu_si128(dst + 2, _mm_xor_si128(i2, b2));
        _mm_storeu_si128(dst + 3, _mm_xor_si128(i3, b3));
        in += 64;
        out += 64;
        length -= 64;
    }
    // Handles what is left below 64 bytes: up to three whole blocks and then a partial one. A
    // length of 100 takes one step of 64, two blocks of 16 and a tail of 4.
    while (length > 0)
    {
        __m128i ks = EncryptOne(rk, rounds, CounterBlock(ctr));
        if (length >= 16)
        {
            __m128i i0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(i0, ks));
            Increment(ctr);
            in += 16;
            out += 16;
            length -= 16;
        }
        else
        {
            // The keystream goes through a local block so that no more than length bytes of in and
            // out are touched. The counter needn't advance, because this ends the loop.
            alignas(16) uint8_t block[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(block), ks);
            for (QelSizeT i = 0; i < length; ++i)
                out[i] = uint8_t(in[i] ^ block[i]);
            QelSecureWipe_(block, sizeof(block));
            length = 0;
        }
    }
    return true;
}
