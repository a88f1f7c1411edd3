/*
 * Hashes messages with SHA-1 through a context that can be fed in pieces, and holds the portable
 * block function. One process-wide slot names the block function in use: QelSha1Initialize fills
 * it from the processor probes and keeps it only if the known-answer tests pass, so it has to run
 * before any hashing. Update and Final read the slot on each call and pass it with the context to
 * the digest helpers. A context goes through Construct, its Updates, Final and Destruct.
 */
#include "QelSha1.h"

#include <atomic>

#include "QelDigestStreamInternal.h"
#include "QelSecurity.h"
#include "QelSecurityInternal.h"
#include "QelSecurityTesting.h"

namespace
{

// Written only by security initialisation and uninitialisation, which run
// one at a time; relaxed atomics keep concurrent readers well defined.
std::atomic<QelSha1BlockFn> g_blockFn{nullptr};

// n must lie in 1..31, because n = 0 would shift right by 32, which is undefined; the callers pass
// 1, 5 and 30.
inline uint32_t Rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}
// Each byte is widened before its shift, as promotion to int would let the top byte reach the sign
// bit. Bytes 61 62 63 80 give 0x61626380 on any host byte order and alignment.
inline uint32_t LoadBe32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

} // namespace

void QelSha1CtxUpdate_C_(QelSha1Ctx* ctx, const uint8_t* data, QelSizeT length)
{
    uint32_t h0 = ctx->state[0], h1 = ctx->state[1], h2 = ctx->state[2], h3 = ctx->state[3],
             h4 = ctx->state[4];
    for (QelSizeT blocks = length / 64; blocks > 0; --blocks, data += 64)
    {
        uint32_t w[80];
        for (int t = 0; t < 16; ++t)
            w[t] = LoadBe32(data + 4 * t);
        // Each word needs one from three places back, so they are computed in order: w[16] comes
        // from w[13], w[8], w[2] and w[0].
        for (int t = 16; t < 80; ++t)
            w[t] = Rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = h0, b = h1, c = h2, d = h3, e = h4;
        // Five rounds per step with the variables renamed instead of moved;
        // the rotation of a is added last to keep the dependency chain short.
#define QEL_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define QEL_F2(b, c, d) ((b) ^ (c) ^ (d))
// The two terms never share a set bit, since b ^ c is 0 where b and c are both 1. The addition
// therefore makes no carry and equals an OR.
#define QEL_F3(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))
#define QEL_R(F, k, a, b, c, d, e, t)                                                              \
    do                                                                                             \
    {                                                                                              \
        e += w[t] + (k) + F(b, c, d);                                                              \
        e += Rol(a, 5);                                                                            \
        b = Rol(b, 30);                                                                            \
    } while (0)
// After five rounds every variable is back in its own role, so t advances by five and each stage
// of 20 rounds starts with the names in order.
#define QEL_R5(F, k, t)                                                                            \
    QEL_R(F, k, a, b, c, d, e, (t));                                                               \
    QEL_R(F, k, e, a, b, c, d, (t) + 1);                                                           \
    QEL_R(F, k, d, e, a, b, c, (t) + 2);                                                           \
    QEL_R(F, k, c, d, e, a, b, (t) + 3);                                                           \
    QEL_R(F, k, b, c, d, e, a, (t) + 4)
        for (int t = 0; t < 20; t += 5)
        {
            QEL_R5(QEL_F1, 0x5a827999u, t);
        }
        for (int t = 20; t < 40; t += 5)
        {
            QEL_R5(QEL_F2, 0x6ed9eba1u, t);
        }
        for (int t = 40; t < 60; t += 5)
        {
            QEL_R5(QEL_F3, 0x8f1bbcdcu, t);
        }
        for (int t = 60; t < 80; t += 5)
        {
            QEL_R5(QEL_F2, 0xca62c1d6u, t);
        }
#undef QEL_R5
#undef QEL_R
#undef QEL_F3
#undef QEL_F2
#undef QEL_F1
        // The block's input state is added back in, and the sums are the input of the next block.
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

QelSha1Ctx* QelSha1CtxConstruct(QelSha1Ctx* ctx)
{
    memset(ctx, 0, sizeof(*ctx));
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
    ctx->state[4] = 0xc3d2e1f0u;
    return ctx;
}

// A copy taken in mid-message has its own buffer and count, so both contexts can go on to
// different endings. memmove also permits dst and src to be the same object.
QelSha1Ctx* QelSha1CtxConstructCopy(QelSha1Ctx* dst, const QelSha1Ctx* src)
{
    memmove(dst, src, sizeof(*dst));
    return dst;
}

QelSha1Ctx* QelSha1CtxAssign(QelSha1Ctx* dst, const QelSha1Ctx* src)
{
    memmove(dst, src, sizeof(*dst));
    return dst;
}

void QelSha1CtxDestruct(QelSha1Ctx* ctx)
{
    qel_digest_::Destruct(ctx);
}

QelBool QelSha1CtxUpdate(QelSha1Ctx* ctx, const void* data, QelSizeT length)
{
    return qel_digest_::Update(ctx, data, length, g_blockFn.load(std::memory_order_relaxed));
}

// The digest is written only on success; a false return leaves it untouched.
QelBool QelSha1CtxFinal(QelSha1Ctx* ctx, uint8_t* digest)
{
    if (!qel_digest_::Final(ctx, true, g_blockFn.load(std::memory_order_relaxed)))
        return false;
    for (int i = 0; i < 5; ++i)
        qel_digest_::StoreBe32(digest + 4 * i, ctx->state[i]);
    return true;
}

void QelSha1(const void* data, QelSizeT length, uint8_t* digest)
{
    QelSha1Ctx ctx;
    QelSha1CtxConstruct(&ctx);
    QelSha1CtxUpdate(&ctx, data, length);
    QelSha1CtxFinal(&ctx, digest);
    QelSha1CtxDestruct(&ctx);
}

namespace
{

struct Sha1KnownAnswer
{
    const char* message;
    QelSizeT repetitions;
    uint8_t digest[20];
};

// The examples published with FIPS 180: "abc", the 448-bit two-block
// message, and one million 'a' fed as 100,000 updates of ten.
const Sha1KnownAnswer kSha1Answers[] = {
    {"abc", 1, {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d}},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     1,
     {0x84, 0x98, 0x3e, 0x44, 0x1c, 0x3b, 0xd2, 0x6e, 0xba, 0xae,
      0x4a, 0xa1, 0xf9, 0x51, 0x29, 0xe5, 0xe5, 0x46, 0x70, 0xf1}},
    {"aaaaaaaaaa", 100000, {0x34, 0xaa, 0x97, 0x3c, 0xd4, 0xc4, 0xda, 0xa4, 0xf6, 0x1e,
                            0xeb, 0x2b, 0xdb, 0xad, 0x27, 0x31, 0x65, 0x34, 0x01, 0x6f}},
};

// Works through the public functions, so it checks whichever block function is in the slot, and
// also that Destruct clears the context.
bool DoSha1KnownAnswerTest(const Sha1KnownAnswer& answer)
{
    QelSha1Ctx ctx;
    QelSha1CtxConstruct(&ctx);
    QelSizeT len = strlen(answer.message);
    bool ok = true;
    for (QelSizeT i = 0; ok && i < answer.repetitions; ++i)
        ok = QelSha1CtxUpdate(&ctx, answer.message, len);
    uint8_t digest[20] = {};
    ok = ok && QelSha1CtxFinal(&ctx, digest) && memcmp(digest, answer.digest, 20) == 0;
    QelSha1CtxDestruct(&ctx);
    // The check stops before bufferedCount, which is -1 and not zero after destruction.
    ok = ok && QelIsAllZero_(&ctx, offsetof(QelSha1Ctx, bufferedCount));
    QelSecureWipe_(digest, sizeof(digest));
    return ok;
}

} // namespace

QelBool QelSha1DoSelfTests()
{
    for (const Sha1KnownAnswer& answer : kSha1Answers)
        if (!DoSha1KnownAnswerTest(answer))
            return false;
    return true;
}

QelBool QelSha1Initialize()
{
    // The slot is filled before the tests because they hash through it.
    g_blockFn.store(QelSecurityProcessorHasSha()     ? QelSha1CtxUpdate_ShaNi_
                    : QelSecurityProcessorHasSsse3() ? QelSha1CtxUpdate_SSSE3_
                                                     : QelSha1CtxUpdate_C_,
                    std::memory_order_relaxed);
    if (!QelSha1DoSelfTests())
    {
        // A failed choice is not replaced by a slower function; the slot is emptied and
        // initialisation fails as a whole.
        g_blockFn.store(nullptr, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void QelSha1Uninitialize()
{
    g_blockFn.store(nullptr, std::memory_order_relaxed);
}

QelBool QelSha1UsingSsse3()
{
    return g_blockFn.load(std::memory_order_relaxed) == QelSha1CtxUpdate_SSSE3_;
}
QelBool QelSha1UsingShaNi()
{
    return g_blockFn.load(std::memory_order_relaxed) == QelSha1CtxUpdate_ShaNi_;
}
QelBool QelSha1UsingNeon()
{
    return false;
}
QelBool QelSha1UsingArmCrypt()
{
    return false;
}

// Runs no self test, so a broken function can be installed; the returned pointer lets the caller
// put the old one back.
QelSha1BlockFn QelSha1SetBlockFunctionForTesting(QelSha1BlockFn fn)
{
    return g_blockFn.exchange(fn, std::memory_order_relaxed);
}
