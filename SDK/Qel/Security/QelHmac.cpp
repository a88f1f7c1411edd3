/*
 * Computes HMAC-SHA-1 with three SHA-1 contexts and checks it against published answers.
 * Construction feeds one padded key block into the inner context and another into the outer one,
 * and these two then stay fixed as starting points. Messages run through the working context,
 * which begins as a copy of inner and is reloaded from outer to finish the MAC. The order is
 * construct, any number of updates, then final; init must come before the next message and reuses
 * the key without hashing it again.
 */
#include "QelHmac.h"

#include <cstring>

#include "QelSecurityInternal.h"

QelHmacCtx_QelSha1Ctx* QelHmacCtx_QelSha1CtxConstruct(QelHmacCtx_QelSha1Ctx* ctx, const void* key,
                                                      QelSizeT keyLength)
{
    // A null key is accepted with length 0 and then acts as a block of 64 zero bytes.
    if (key == nullptr && keyLength != 0)
        return nullptr;
    QelSha1CtxConstruct(&ctx->inner);
    QelSha1CtxConstruct(&ctx->outer);
    uint8_t block[64] = {};
    bool ok = true;
    // A key longer than the 64-byte block is replaced by its 20-byte digest, leaving the other 44
    // bytes zero. A key of exactly 64 bytes is used as it is.
    if (keyLength > 64)
    {
        QelSha1Ctx keyCtx;
        QelSha1CtxConstruct(&keyCtx);
        ok = QelSha1CtxUpdate(&keyCtx, key, keyLength) && QelSha1CtxFinal(&keyCtx, block);
        QelSha1CtxDestruct(&keyCtx);
    }
    else if (keyLength > 0)
    {
        memcpy(block, key, keyLength);
    }
    if (ok)
    {
        for (uint8_t& b : block)
            b ^= 0x36;
        ok = QelSha1CtxUpdate(&ctx->inner, block, 64);
        // XOR with 0x36 ^ 0x5c = 0x6a removes the inner pad and applies the outer one in a single
        // pass. A zero key byte is 0x36 at this point and becomes 0x5c.
        for (uint8_t& b : block)
            b ^= 0x36 ^ 0x5c;
        ok = ok && QelSha1CtxUpdate(&ctx->outer, block, 64);
    }
    // The block still holds the padded key, so it is wiped on success and failure alike.
    QelSecureWipe_(block, sizeof(block));
    if (!ok)
    {
        // The working context hasn't been constructed yet on this path, so only these two are
        // destroyed.
        QelSha1CtxDestruct(&ctx->outer);
        QelSha1CtxDestruct(&ctx->inner);
        return nullptr;
    }
    QelSha1CtxConstructCopy(&ctx->working, &ctx->inner);
    return ctx;
}

QelBool QelHmacCtx_QelSha1CtxInit(QelHmacCtx_QelSha1Ctx* ctx)
{
    // Drops whatever the working context held, including a message that was never finished.
    QelSha1CtxAssign(&ctx->working, &ctx->inner);
    return true;
}

QelBool QelHmacCtx_QelSha1CtxUpdate(QelHmacCtx_QelSha1Ctx* ctx, const void* data, QelSizeT length)
{
    return QelSha1CtxUpdate(&ctx->working, data, length);
}

QelBool QelHmacCtx_QelSha1CtxFinal(QelHmacCtx_QelSha1Ctx* ctx, uint8_t* out, QelSizeT outLength)
{
    // Checked before the hash is finished, so a request that is too long leaves the message state
    // intact and can be repeated with a valid length. A shorter length yields the leading bytes of
    // the MAC.
    if (outLength > QEL_SHA1_DIGEST_SIZE)
        return false;
    uint8_t digest[QEL_SHA1_DIGEST_SIZE];
    if (!QelSha1CtxFinal(&ctx->working, digest))
        return false;
    // The inner digest is now saved, so the working context can be reused for the outer hash,
    // which covers the 64-byte key block plus these 20 bytes. It ends up finalized, and further
    // updates fail until init reloads it.
    QelSha1CtxAssign(&ctx->working, &ctx->outer);
    bool ok = QelSha1CtxUpdate(&ctx->working, digest, sizeof(digest)) &&
              QelSha1CtxFinal(&ctx->working, digest);
    if (ok && outLength > 0)
        memcpy(out, digest, outLength);
    QelSecureWipe_(digest, sizeof(digest));
    return ok;
}

void QelHmacCtx_QelSha1CtxDestruct(QelHmacCtx_QelSha1Ctx* ctx)
{
    QelSha1CtxDestruct(&ctx->working);
    QelSha1CtxDestruct(&ctx->outer);
    QelSha1CtxDestruct(&ctx->inner);
}

namespace
{

// A text pointer takes precedence over the repeated byte, for the key and the data alike.
struct HmacAnswer
{
    QelSizeT keyLength;
    uint8_t keyByte;     // keys of one repeated byte...
    const char* keyText; // ...or a text key
    QelSizeT dataLength;
    uint8_t dataByte;
    const char* dataText;
    uint8_t mac[20];
};

// RFC 2202, section 3, test cases 1 to 7.
const HmacAnswer kHmacAnswers[] = {
    {20, 0x0b, nullptr, 8, 0, "Hi There", {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72,
                                           0x64, 0xe2, 0x8b, 0xc0, 0xb6, 0xfb, 0x37,
                                           0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00}},
    {4, 0, "Jefe", 28, 0, "what do ya want for nothing?", {0xef, 0xfc, 0xdf, 0x6a, 0xe5, 0xeb, 0x2f,
                                                           0xa2, 0xd2, 0x74, 0x16, 0xd5, 0xf1, 0x84,
                                                           0xdf, 0x9c, 0x25, 0x9a, 0x7c, 0x79}},
    {20, 0xaa, nullptr, 50, 0xdd, nullptr, {0x12, 0x5d, 0x73, 0x42, 0xb9, 0xac, 0x11,
                                            0xcd, 0x91, 0xa3, 0x9a, 0xf4, 0x8a, 0xa1,
                                            0x7b, 0x4f, 0x63, 0xf1, 0x75, 0xd3}},
    {25, 0, nullptr, 50, 0xcd, nullptr, {0x4c, 0x90, 0x07, 0xf4, 0x02, 0x62, 0x50,
                                         0xc6, 0xbc, 0x84, 0x14, 0xf9, 0xbf, 0x50,
                                         0xc8, 0x6c, 0x2d, 0x72, 0x35, 0xda}},
    {20, 0x0c, nullptr, 20, 0, "Test With Truncation", {0x4c, 0x1a, 0x03, 0x42, 0x4b, 0x55, 0xe0,
                                                        0x7f, 0xe7, 0xf2, 0x7b, 0xe1, 0xd5, 0x8b,
                                                        0xb9, 0x32, 0x4a, 0x9a, 0x5a, 0x04}},
    {80,
     0xaa,
     nullptr,
     54,
     0,
     "Test Using Larger Than Block-Size Key - Hash Key First",
     {0xaa, 0x4a, 0xe5, 0xe1, 0x52, 0x72, 0xd0, 0x0e, 0x95, 0x70,
      0x56, 0x37, 0xce, 0x8a, 0x3b, 0x55, 0xed, 0x40, 0x21, 0x12}},
    {80,
     0xaa,
     nullptr,
     73,
     0,
     "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     {0xe8, 0xe9, 0x9d, 0x0f, 0x45, 0x23, 0x7d, 0x78, 0x6d, 0x6b,
      0xba, 0xa7, 0x96, 0x5c, 0x78, 0x08, 0xbb, 0xff, 0x1a, 0x91}},
};

// Checks what destruction leaves behind: zeros in the bytes before bufferedCount, and -1 in
// bufferedCount itself.
bool ContextReadsDestroyed(const QelSha1Ctx& c)
{
    return QelIsAllZero_(&c, offsetof(QelSha1Ctx, bufferedCount)) && c.bufferedCount == -1;
}

bool DoHmacKnownAnswerTest(const HmacAnswer& a)
{
    // The longest key in the table is 80 bytes and the longest data 73. A longer entry would need
    // larger buffers here.
    uint8_t key[80], data[80];
    if (a.keyText != nullptr)
        memcpy(key, a.keyText, a.keyLength);
    else if (a.keyLength == 25) // case 4: the key counts 0x01 .. 0x19
        for (QelSizeT i = 0; i < 25; ++i)
            key[i] = uint8_t(i + 1);
    else
        memset(key, a.keyByte, a.keyLength);
    if (a.dataText != nullptr)
        memcpy(data, a.dataText, a.dataLength);
    else
        memset(data, a.dataByte, a.dataLength);

    QelHmacCtx_QelSha1Ctx ctx;
    if (QelHmacCtx_QelSha1CtxConstruct(&ctx, key, a.keyLength) == nullptr)
        return false;
    uint8_t mac[20] = {};
    bool ok = QelHmacCtx_QelSha1CtxUpdate(&ctx, data, a.dataLength) &&
              QelHmacCtx_QelSha1CtxFinal(&ctx, mac, sizeof(mac)) && memcmp(mac, a.mac, 20) == 0;
    // Destroyed before the check below because the wiped state is itself under test; ctx is still
    // in scope, so its fields can be read.
    QelHmacCtx_QelSha1CtxDestruct(&ctx);
    ok = ok && ContextReadsDestroyed(ctx.working) && ContextReadsDestroyed(ctx.inner) &&
         ContextReadsDestroyed(ctx.outer);
    QelSecureWipe_(key, sizeof(key));
    return ok;
}

} // namespace

// Stops at the first mismatch. The two cases with 80-byte keys cover the path that hashes the key
// first, and the others cover the direct copy.
QelBool QelHmacSha1DoSelfTests()
{
    for (const HmacAnswer& a : kHmacAnswers)
        if (!DoHmacKnownAnswerTest(a))
            return false;
    return true;
}
