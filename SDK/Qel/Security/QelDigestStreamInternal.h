#pragma once
// The streaming rules shared by the MD5 and SHA-1 contexts: both buffer a
// partial block, compress whole blocks straight from the caller's memory and
// pad the same way; they differ only in the block function and in the byte
// order of the length and the digest.
#include <cstring>
#include "SDK/Qel/Os/QelTypes.h"

namespace qel_digest_
{

inline void StoreBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void StoreLe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Ctx has totalBits, buffer[64], bufferedCount. BlockFn(ctx, data, length).
// A NULL block function is refused as soon as a compression is needed.
template <typename Ctx, typename BlockFn>
bool Update(Ctx* ctx, const void* data, QelSizeT length, BlockFn block)
{
    if (ctx->bufferedCount < 0)
        return false;
    if (length == 0)
        return true;
    if (data == nullptr)
        return false;
    // The total counts bits: refuse what would overflow it (including the
    // multiplication by 8 itself).
    if (length > (UINT64_MAX >> 3) || QelUint64(length) * 8 > UINT64_MAX - ctx->totalBits)
        return false;
    QelSizeT buffered = QelSizeT(ctx->bufferedCount);
    if (buffered + length >= 64 && block == nullptr)
        return false;
    ctx->totalBits += QelUint64(length) * 8;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (buffered > 0)
    {
        if (buffered + length < 64)
        {
            memcpy(ctx->buffer + buffered, p, length);
            ctx->bufferedCount = int32_t(buffered + length);
            return true;
        }
        QelSizeT take = 64 - buffered;
        memcpy(ctx->buffer + buffered, p, take);
        block(ctx, ctx->buffer, 64);
        ctx->bufferedCount = 0;
        p += take;
        length -= take;
    }
    QelSizeT whole = length & ~QelSizeT(63);
    if (whole)
        block(ctx, p, whole);
    QelSizeT rest = length - whole;
    memcpy(ctx->buffer, p + whole, rest);
    ctx->bufferedCount = int32_t(rest);
    return true;
}

template <typename Ctx, typename BlockFn> bool Final(Ctx* ctx, bool bigEndianLength, BlockFn block)
{
    if (ctx->bufferedCount < 0 || block == nullptr)
        return false;
    QelSizeT n = QelSizeT(ctx->bufferedCount);
    ctx->buffer[n++] = 0x80;
    if (n > 56)
    {
        memset(ctx->buffer + n, 0, 64 - n);
        block(ctx, ctx->buffer, 64);
        n = 0;
    }
    memset(ctx->buffer + n, 0, 56 - n);
    QelUint64 bits = ctx->totalBits;
    for (int i = 0; i < 8; ++i)
        ctx->buffer[bigEndianLength ? 63 - i : 56 + i] = uint8_t(bits >> (8 * i));
    block(ctx, ctx->buffer, 64);
    ctx->bufferedCount = -1;
    return true;
}

// Zeroes the record through a volatile pointer so the wipe is not dropped as
// a dead store, then marks it destroyed.
template <typename Ctx> void Destruct(Ctx* ctx)
{
    volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(ctx);
    for (QelSizeT i = 0; i < sizeof(Ctx); ++i)
        p[i] = 0;
    ctx->bufferedCount = -1;
}

} // namespace qel_digest_
