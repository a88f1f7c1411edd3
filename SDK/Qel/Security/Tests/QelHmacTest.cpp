/*
 * Checks the HMAC-SHA1 context against fixed known results and against OpenSSL. Mac() takes a
 * context through its whole life for one message: Construct sets the key, Update feeds data, Final
 * writes the code and Destruct ends it. The last test drives the context by hand to show that
 * Final closes a message and that Init opens the next one under the same key.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "QelHmac.h"
#include "QelSecurityTestUtil.h"

namespace
{

std::vector<uint8_t> Mac(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data,
                         size_t n = 20)
{
    QelHmacCtx_QelSha1Ctx ctx;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_NE(QelHmacCtx_QelSha1CtxConstruct(&ctx, key.data(), key.size()), nullptr);
    EXPECT_TRUE(QelHmacCtx_QelSha1CtxUpdate(&ctx, data.data(), data.size()));
    // n is the number of leading bytes of the 20-byte code to keep, so a shorter n gives a
    // truncated code.
    std::vector<uint8_t> out(n);
    EXPECT_TRUE(QelHmacCtx_QelSha1CtxFinal(&ctx, out.data(), n));
    QelHmacCtx_QelSha1CtxDestruct(&ctx);
    return out;
}

std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(QelHmacSha1, Rfc2202Cases)
{
    std::vector<uint8_t> key4(25);
    // Fills the key with the bytes 0x01 to 0x19.
    for (size_t i = 0; i < 25; ++i)
        key4[i] = uint8_t(i + 1);
    // The expected codes are full 20-byte values in lowercase hex. The 80-byte keys are longer
    // than the 64-byte SHA-1 block and so take the path that hashes the key first.
    struct Case
    {
        std::vector<uint8_t> key, data;
        const char* mac;
    } cases[] = {
        {std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, std::vector<uint8_t>(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<uint8_t>(20, 0x0c), Bytes("Test With Truncation"),
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::vector<uint8_t>(80, 0xaa),
         Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<uint8_t>(80, 0xaa),
         Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToHex(Mac(c.key, c.data)), c.mac);
    // Case 5's published 96-bit truncation.
    EXPECT_EQ(ToHex(Mac(cases[4].key, cases[4].data, 12)), "4c1a03424b55e07fe7f27be1");
    EXPECT_TRUE(QelHmacSha1DoSelfTests());
}

// A 64-byte key is used as it is; a 65-byte key is hashed first. Both, and
// random keys and lengths, against OpenSSL.
TEST(QelHmacSha1, MatchesOpenSslAcrossKeyLengths)
{
    std::mt19937 rng(13);
    for (size_t keyLength : {0, 1, 20, 63, 64, 65, 100, 200})
    {
        // Length 0 gives an empty vector, whose data pointer may be null; Construct still has to
        // accept it as an empty key.
        std::vector<uint8_t> key = RandomBytes(rng, keyLength),
                             data = RandomBytes(rng, rng() % 1500);
        EXPECT_EQ(ToHex(Mac(key, data)), ToHex(OpenSslHmacSha1(key, data))) << keyLength;
    }
    std::vector<uint8_t> key65 = RandomBytes(rng, 65), data = RandomBytes(rng, 100);
    // The same key without its last byte. If long keys were merely cut to 64 bytes, the two codes
    // would be equal.
    std::vector<uint8_t> key64(key65.begin(), key65.end() - 1);
    EXPECT_NE(Mac(key64, data), Mac(key65, data));
}

TEST(QelHmacSha1, FinalLengthsAndMessageRestart)
{
    std::vector<uint8_t> key = Bytes("key"),
                         data = Bytes("The quick brown fox jumps over the lazy dog");
    QelHmacCtx_QelSha1Ctx ctx;
    ASSERT_NE(QelHmacCtx_QelSha1CtxConstruct(&ctx, key.data(), key.size()), nullptr);
    ASSERT_TRUE(QelHmacCtx_QelSha1CtxUpdate(&ctx, data.data(), data.size()));
    // One byte more than a SHA-1 digest, filled with a pattern so that a write by a refused or
    // zero-length final shows up.
    uint8_t out[21];
    memset(out, 0x77, sizeof(out));
    EXPECT_FALSE(QelHmacCtx_QelSha1CtxFinal(&ctx, out, 21)); // too long: nothing changes
    EXPECT_EQ(out[0], 0x77);
    // This works because the refused call above left the message open. Although it writes nothing,
    // it does close the message, which is why the next update and final fail.
    EXPECT_TRUE(QelHmacCtx_QelSha1CtxFinal(&ctx, out, 0)); // succeeds, writes nothing
    EXPECT_EQ(out[0], 0x77);
    // After a final the next message needs Init.
    EXPECT_FALSE(QelHmacCtx_QelSha1CtxUpdate(&ctx, data.data(), data.size()));
    EXPECT_FALSE(QelHmacCtx_QelSha1CtxFinal(&ctx, out, 20));
    // Init takes no key: the context still holds what it needs from Construct, so a new message
    // costs no new key setup.
    ASSERT_TRUE(QelHmacCtx_QelSha1CtxInit(&ctx));
    ASSERT_TRUE(QelHmacCtx_QelSha1CtxUpdate(&ctx, data.data(), 10));
    // Feeding 10 and then 33 bytes must give the same code as the 43-byte message in one piece.
    ASSERT_TRUE(QelHmacCtx_QelSha1CtxUpdate(&ctx, data.data() + 10, data.size() - 10));
    ASSERT_TRUE(QelHmacCtx_QelSha1CtxFinal(&ctx, out, 10)); // HMAC-SHA1-80, as SRTP uses it
    EXPECT_EQ(ToHex(out, 10), "de7c9b85b8b78aa6bc8a");
    QelHmacCtx_QelSha1CtxDestruct(&ctx);
    // All three nested SHA-1 contexts must be ended, not just the working one, because Init can
    // start a new message from what the context keeps of the key.
    EXPECT_EQ(ctx.working.bufferedCount, -1);
    EXPECT_EQ(ctx.inner.bufferedCount, -1);
    EXPECT_EQ(ctx.outer.bufferedCount, -1);
}

} // namespace
