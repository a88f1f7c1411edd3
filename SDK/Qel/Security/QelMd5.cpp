/*
 * Computes MD5 digests, either in one call or piece by piece. The context functions pass the
 * stream handling to the shared qel_digest_ helpers and supply QelMd5CtxUpdate_ as the step that
 * digests whole blocks. Order matters: construct, update as often as needed, finish, destruct.
 */
#include "QelMd5.h"

#include "QelDigestStreamInternal.h"

namespace
{

inline uint32_t Rol(uint32_t x, int n)
{
    // n must be 1 to 31, because n = 0 would shift a 32-bit value by 32, which is undefined;
    // kShift holds 4 to 23.
    return (x << n) | (x >> (32 - n));
}
inline uint32_t LoadLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// T[i] = floor(2^32 * |sin(i + 1)|), computed once rather than transcribed.
struct Md5Constants
{
    uint32_t t[64];
    Md5Constants();
};
} // namespace

#include <cmath>
Md5Constants::Md5Constants()
{
    // For i = 0, |sin 1| is about 0.84147, which gives 0xd76aa478.
    for (int i = 0; i < 64; ++i)
        t[i] = uint32_t(std::floor(std::fabs(std::sin(double(i + 1))) * 4294967296.0));
}

namespace
{
const Md5Constants& Constants()
{
    // Built on the first call; C++ runs this initialisation once even when threads race here.
    static const Md5Constants constants;
    return constants;
}

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
} // namespace

void QelMd5CtxUpdate_(QelMd5Ctx* ctx, const uint8_t* data, QelSizeT length)
{
    const uint32_t* T = Constants().t;
    // Bytes past the last whole block are ignored: length 130 runs two blocks and leaves 2 bytes
    // to the caller.
    for (QelSizeT blocks = length / 64; blocks > 0; --blocks, data += 64)
    {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = LoadLe32(data + 4 * i);
        uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
        for (int i = 0; i < 64; ++i)
        {
            uint32_t f;
            int g;
            switch (i >> 4)
            {
            case 0:
                f = (b & c) | (~b & d);
                g = i;
                break;
            case 1:
                f = (d & b) | (~d & c);
                // Each round visits the 16 words in its own order; here i = 16, 17, 18 reads words
                // 1, 6, 11.
                g = (5 * i + 1) & 15;
                break;
            case 2:
                f = b ^ c ^ d;
                g = (3 * i + 5) & 15;
                break;
            default:
                f = c ^ (b | ~d);
                g = (7 * i) & 15;
                break;
            }
            uint32_t tmp = d;
            d = c;
            c = b;
            // b still holds its old value on the right-hand side; c has only taken a copy of it.
            b = b + Rol(a + f + T[i] + x[g], kShift[i >> 4][i & 3]);
            a = tmp;
        }
        ctx->state[0] += a;
        ctx->state[1] += b;
        ctx->state[2] += c;
        ctx->state[3] += d;
    }
}

QelMd5Ctx* QelMd5CtxConstruct(QelMd5Ctx* ctx)
{
    memset(ctx, 0, sizeof(*ctx));
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
    return ctx;
}

QelMd5Ctx* QelMd5CtxConstructCopy(QelMd5Ctx* dst, const QelMd5Ctx* src)
{
    // memmove permits dst == src. The copy includes buffered bytes, so both contexts can continue
    // separately.
    memmove(dst, src, sizeof(*dst));
    return dst;
}

QelMd5Ctx* QelMd5CtxAssign(QelMd5Ctx* dst, const QelMd5Ctx* src)
{
    memmove(dst, src, sizeof(*dst));
    return dst;
}

void QelMd5CtxDestruct(QelMd5Ctx* ctx)
{
    qel_digest_::Destruct(ctx);
}

QelBool QelMd5CtxUpdate(QelMd5Ctx* ctx, const void* data, QelSizeT length)
{
    return qel_digest_::Update(ctx, data, length, QelMd5CtxUpdate_);
}

QelBool QelMd5CtxFinal(QelMd5Ctx* ctx, uint8_t* digest)
{
    // A refused finish leaves digest untouched.
    if (!qel_digest_::Final(ctx, false, QelMd5CtxUpdate_))
        return false;
    for (int i = 0; i < 4; ++i)
        qel_digest_::StoreLe32(digest + 4 * i, ctx->state[i]);
    return true;
}

void QelMd5(const void* data, QelSizeT length, uint8_t* digest)
{
    QelMd5Ctx ctx;
    QelMd5CtxConstruct(&ctx);
    QelMd5CtxUpdate(&ctx, data, length);
    QelMd5CtxFinal(&ctx, digest);
    QelMd5CtxDestruct(&ctx);
}
