/*
 * Checks the MD5 and SHA-1 code against fixed known digests and against OpenSSL on random
 * messages. SHA-1 contexts reach their compression through one shared slot that holds a block
 * function, so the tests that swap it hold a Sha1SlotGuard, and several loop over
 * Sha1BlockFunctions() to put each implementation this processor supports through the same inputs.
 * The other tests cover the choice made from faked CPUID answers, a deliberately broken block
 * function, contexts used after their end, and the limit of the 64-bit length counter. Random
 * input comes from fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "QelMd5.h"
#include "QelSecurity.h"
#include "QelSecurityTestUtil.h"
#include "QelSha1.h"
#include "QelSecurityTesting.h"

namespace
{

std::string Md5Hex(const std::string& s)
{
    uint8_t d[16];
    QelMd5(s.data(), s.size(), d);
    return ToHex(d, 16);
}

std::string Sha1Hex(const void* data, size_t n)
{
    uint8_t d[20];
    QelSha1(data, n, d);
    return ToHex(d, 20);
}

// Restores the block-function slot the module chose when a test is done.
class Sha1SlotGuard
{
  public:
    // The setter hands back the previous function, so reading the slot takes a write: it is null
    // for a moment, until the body puts the saved function back. Creating the guard therefore
    // leaves the slot as it was.
    Sha1SlotGuard() : saved_(QelSha1SetBlockFunctionForTesting(nullptr))
    {
        QelSha1SetBlockFunctionForTesting(saved_);
    }
    // Runs also when a failed ASSERT returns early from the test, so a replaced or null function
    // does not leak into later tests.
    ~Sha1SlotGuard() { QelSha1SetBlockFunctionForTesting(saved_); }

  private:
    QelSha1BlockFn saved_;
};

// The block functions this processor can run.
std::vector<QelSha1BlockFn> Sha1BlockFunctions()
{
    // The portable function is added without a condition, so loops over this list have at least
    // one pass. The others wait for the processor check, because calling them on a machine without
    // those instructions would crash the test program.
    std::vector<QelSha1BlockFn> fns = {QelSha1CtxUpdate_C_};
    if (QelSecurityProcessorHasSsse3())
        fns.push_back(QelSha1CtxUpdate_SSSE3_);
    if (QelSecurityProcessorHasSha())
        fns.push_back(QelSha1CtxUpdate_ShaNi_);
    return fns;
}

TEST(QelMd5, Rfc1321Suite)
{
    // The 62-character and 80-character inputs need two blocks: padding adds at least 9 bytes, and
    // 62 + 9 = 71 is more than 64.
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Md5Hex(c.first), c.second) << '"' << c.first << '"';
}

TEST(QelSha1, Fips180Examples)
{
    EXPECT_EQ(Sha1Hex("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // This message is 56 bytes long, one too many for its padding to fit the same block (56 + 1 +
    // 8 = 65), so the final has to compress twice.
    const char* two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(Sha1Hex(two, strlen(two)), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(Sha1Hex("", 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // One million bytes are exactly 15625 blocks of 64, so the last block holds padding alone.
    std::string million(1000000, 'a');
    EXPECT_EQ(Sha1Hex(million.data(), million.size()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Every length around the padding boundaries, every split point, every
// block function, against OpenSSL.
TEST(QelDigest, PiecewiseEqualsWholeAndMatchesOpenSsl)
{
    Sha1SlotGuard guard;
    std::mt19937 rng(7);
    for (QelSha1BlockFn fn : Sha1BlockFunctions())
    {
        QelSha1SetBlockFunctionForTesting(fn);
        // Padding takes one marker byte and eight length bytes. 55 is thus the longest message
        // that ends in one block (55 + 9 = 64), and 56 spills into a second; 119 and 120 repeat
        // that edge one block later.
        for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4097})
        {
            // Message and reference digests are made once per length and shared by the splits
            // below, so a difference between splits can come only from how the data was cut.
            std::vector<uint8_t> msg = RandomBytes(rng, len);
            std::vector<uint8_t> md5Ref = OpenSslDigest(EVP_md5(), msg);
            std::vector<uint8_t> sha1Ref = OpenSslDigest(EVP_sha1(), msg);
            // Split 0 sends the whole message in one update, and split len sends it in small steps
            // followed by an empty update. For tiny lengths some splits coincide: with len 1, both
            // len / 3 and len / 2 are 0.
            for (size_t split : {size_t(0), len / 3, len / 2, len})
            {
                QelMd5Ctx m;
                QelSha1Ctx s;
                QelMd5CtxConstruct(&m);
                QelSha1CtxConstruct(&s);
                // Pieces: [0, split) in 7-byte steps, then the rest at once.
                for (size_t off = 0; off < split; off += 7)
                {
                    // The last step is cut short so that it stops exactly at split: len 129 gives
                    // split 43, which is six steps of 7 and one of 1. Because 7 does not divide
                    // 64, steps also straddle block edges, the tenth one covering bytes 63 to 69.
                    size_t n = std::min<size_t>(7, split - off);
                    ASSERT_TRUE(QelMd5CtxUpdate(&m, msg.data() + off, n));
                    ASSERT_TRUE(QelSha1CtxUpdate(&s, msg.data() + off, n));
                }
                ASSERT_TRUE(QelMd5CtxUpdate(&m, msg.data() + split, len - split));
                ASSERT_TRUE(QelSha1CtxUpdate(&s, msg.data() + split, len - split));
                uint8_t md5[16], sha1[20];
                ASSERT_TRUE(QelMd5CtxFinal(&m, md5));
                ASSERT_TRUE(QelSha1CtxFinal(&s, sha1));
                EXPECT_EQ(ToHex(md5, 16), ToHex(md5Ref)) << len << "/" << split;
                EXPECT_EQ(ToHex(sha1, 20), ToHex(sha1Ref)) << len << "/" << split;
            }
        }
    }
}

// Random states and block runs: every accelerated function computes what
// the portable one does.
TEST(QelSha1, BlockFunctionsAgreeOnRandomBlocks)
{
    std::mt19937 rng(11);
    for (QelSha1BlockFn fn : Sha1BlockFunctions())
    {
        for (int round = 0; round < 50; ++round)
        {
            // Whole blocks only, 64 to 512 bytes, because the block functions are called directly
            // here, without the buffering that QelSha1CtxUpdate does for partial blocks.
            std::vector<uint8_t> data = RandomBytes(rng, 64 * (1 + rng() % 8));
            QelSha1Ctx a, b;
            QelSha1CtxConstruct(&a);
            for (auto& w : a.state)
                w = rng();
            // The copy has to be taken after the state is randomised and before either function
            // runs, so that both start from the same words. The first pass compares the portable
            // function with itself.
            QelSha1CtxConstructCopy(&b, &a);
            QelSha1CtxUpdate_C_(&a, data.data(), data.size());
            fn(&b, data.data(), data.size());
            ASSERT_EQ(0, memcmp(a.state, b.state, sizeof(a.state)));
        }
    }
}

// Random lengths fed in random pieces through the slot, each function in
// turn, against OpenSSL.
TEST(QelSha1, RandomLengthsMatchOpenSsl)
{
    Sha1SlotGuard guard;
    std::mt19937 rng(13);
    for (QelSha1BlockFn fn : Sha1BlockFunctions())
    {
        QelSha1SetBlockFunctionForTesting(fn);
        for (int round = 0; round < 200; ++round)
        {
            std::vector<uint8_t> msg = RandomBytes(rng, rng() % 5000);
            QelSha1Ctx s;
            QelSha1CtxConstruct(&s);
            // The step is added in the body because its size is random. A draw of 0 is an empty
            // update that leaves off where it is, and the loop simply draws again. An empty
            // message skips the loop and goes straight to the final.
            for (size_t off = 0; off < msg.size();)
            {
                size_t n = std::min<size_t>(msg.size() - off, rng() % 300);
                ASSERT_TRUE(QelSha1CtxUpdate(&s, msg.data() + off, n));
                off += n;
            }
            uint8_t sha1[20];
            ASSERT_TRUE(QelSha1CtxFinal(&s, sha1));
            ASSERT_EQ(ToHex(sha1, 20), ToHex(OpenSslDigest(EVP_sha1(), msg))) << msg.size();
        }
    }
}

TEST(QelSha1, InitializeChoosesByProcessorAndSelfTestPasses)
{
    Sha1SlotGuard guard;
    // Read before a CPUID hook is installed, so these are the real processor's answers; the end of
    // the test compares against them again.
    const bool sha = QelSecurityProcessorHasSha(), ssse3 = QelSecurityProcessorHasSsse3();
    EXPECT_EQ(QelSha1UsingShaNi(), sha);
    // The SHA instructions win over SSSE3 when the processor has both, so the SSSE3 function is
    // expected only where they are absent.
    EXPECT_EQ(QelSha1UsingSsse3(), ssse3 && !sha);
    EXPECT_FALSE(QelSha1UsingNeon());
    EXPECT_FALSE(QelSha1UsingArmCrypt());
    for (QelSha1BlockFn fn : Sha1BlockFunctions())
    {
        // The self test runs whatever is in the slot, so each function has to be placed there
        // first.
        QelSha1SetBlockFunctionForTesting(fn);
        EXPECT_TRUE(QelSha1DoSelfTests());
    }
    // A processor without SSSE3 (leaf 1 ECX bit 9 clear) gets the portable one.
    QelSecuritySetCpuIdHookForTesting([](uint32_t, uint32_t, uint32_t regs[4])
                                      { regs[0] = regs[1] = regs[2] = regs[3] = 0; });
    // The hook alone changes nothing in the slot; this call reads the faked processor bits and
    // chooses again.
    EXPECT_TRUE(QelSha1Initialize());
    EXPECT_FALSE(QelSha1UsingSsse3());
    EXPECT_FALSE(QelSha1UsingShaNi());
    // SSSE3 and SSE4.1 without the SHA instructions (leaf 7 EBX bit 29): the
    // SSSE3 one; the SHA bit alone, without SSSE3 and SSE4.1: the portable one.
    if (ssse3)
    {
        // Done only where the real processor has SSSE3, so the faked answer does not select code
        // this machine cannot execute.
        QelSecuritySetCpuIdHookForTesting(
            [](uint32_t leaf, uint32_t, uint32_t regs[4])
            {
                regs[0] = regs[1] = regs[3] = 0;
                // regs[2] is ECX, and the two bits together are 0x80200. Other leaves answer zero,
                // so leaf 7 reports no SHA instructions.
                regs[2] = leaf == 1 ? (1u << 9 | 1u << 19) : 0;
            });
        EXPECT_TRUE(QelSha1Initialize());
        EXPECT_TRUE(QelSha1UsingSsse3());
    }
    QelSecuritySetCpuIdHookForTesting(
        [](uint32_t leaf, uint32_t, uint32_t regs[4])
        {
            regs[0] = regs[2] = regs[3] = 0;
            regs[1] = leaf == 7 ? 1u << 29 : 0;
        });
    EXPECT_TRUE(QelSha1Initialize());
    EXPECT_FALSE(QelSha1UsingShaNi());
    EXPECT_FALSE(QelSha1UsingSsse3());
    // Removing the hook does not undo the last choice, so the module must be initialised again
    // afterwards. The guard restores the slot but knows nothing of the hook, which would otherwise
    // stay active for later tests.
    QelSecuritySetCpuIdHookForTesting(nullptr);
    EXPECT_TRUE(QelSha1Initialize());
    EXPECT_EQ(QelSha1UsingShaNi(), sha);
    EXPECT_EQ(QelSha1UsingSsse3(), ssse3 && !sha);
}

TEST(QelSha1, BrokenBlockFunctionFailsSelfTestAndEmptiesSlot)
{
    Sha1SlotGuard guard;
    // Does the real compression and then flips a single bit of the first state word, so the self
    // test has to notice even the smallest error.
    QelSha1SetBlockFunctionForTesting(
        [](QelSha1Ctx* ctx, const uint8_t* d, QelSizeT n)
        {
            QelSha1CtxUpdate_C_(ctx, d, n);
            ctx->state[0] ^= 1;
        });
    EXPECT_FALSE(QelSha1DoSelfTests());
    // With the slot empty, data that needs a compression is refused and the
    // context is left as it was.
    QelSha1SetBlockFunctionForTesting(nullptr);
    QelSha1Ctx ctx;
    QelSha1CtxConstruct(&ctx);
    uint8_t block[64] = {};
    // Ten bytes fit the 64-byte buffer, so no block function is needed. Adding 60 would make 70
    // and force a compression, so that call is refused whole: the counters stay at 10 bytes and 80
    // bits.
    EXPECT_TRUE(QelSha1CtxUpdate(&ctx, block, 10));
    EXPECT_FALSE(QelSha1CtxUpdate(&ctx, block, 60));
    EXPECT_EQ(ctx.bufferedCount, 10);
    EXPECT_EQ(ctx.totalBits, 80u);
    uint8_t digest[20];
    // A final has to compress at least one padded block, so it cannot succeed with an empty slot.
    EXPECT_FALSE(QelSha1CtxFinal(&ctx, digest));
}

TEST(QelDigest, FinishedAndDestroyedContextsRefuse)
{
    QelMd5Ctx m;
    QelSha1Ctx s;
    QelMd5CtxConstruct(&m);
    QelSha1CtxConstruct(&s);
    ASSERT_TRUE(QelMd5CtxUpdate(&m, "abc", 3));
    ASSERT_TRUE(QelSha1CtxUpdate(&s, "abc", 3));
    EXPECT_TRUE(QelMd5CtxUpdate(&m, nullptr, 0)); // length 0: accepted, nothing changes
    EXPECT_EQ(m.bufferedCount, 3);

    // A copy taken mid-stream continues on its own.
    QelSha1Ctx copy;
    QelSha1CtxConstructCopy(&copy, &s);
    uint8_t d16[16], d20[20], before[20];
    memset(d20, 0xee, sizeof(d20));
    ASSERT_TRUE(QelMd5CtxFinal(&m, d16));
    ASSERT_TRUE(QelSha1CtxFinal(&s, d20));
    EXPECT_EQ(ToHex(d20, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The good digest is kept so that the refused second final can be shown to leave the output
    // buffer alone.
    memcpy(before, d20, 20);
    EXPECT_FALSE(QelMd5CtxUpdate(&m, "x", 1));
    EXPECT_FALSE(QelSha1CtxUpdate(&s, "x", 1));
    EXPECT_FALSE(QelSha1CtxFinal(&s, d20));
    EXPECT_EQ(0, memcmp(before, d20, 20)); // untouched by the refused final

    ASSERT_TRUE(QelSha1CtxUpdate(&copy, "d", 1));
    ASSERT_TRUE(QelSha1CtxFinal(&copy, d20));
    EXPECT_EQ(ToHex(d20, 20), "81fe8bfe87576c3ecb22426f8e57847382917acf"); // SHA-1("abcd")

    QelSha1CtxDestruct(&copy);
    EXPECT_EQ(copy.bufferedCount, -1);
    // Checks the bytes from the start of the context up to bufferedCount, which is left out
    // because the destructor sets it to -1 as the mark of a dead context.
    EXPECT_TRUE(std::all_of(reinterpret_cast<uint8_t*>(&copy),
                            reinterpret_cast<uint8_t*>(&copy.bufferedCount),
                            [](uint8_t b) { return b == 0; }));
    EXPECT_FALSE(QelSha1CtxUpdate(&copy, "x", 1));
    QelMd5CtxDestruct(&m);
    EXPECT_FALSE(QelMd5CtxFinal(&m, d16));
}

TEST(QelDigest, LengthOverflowIsRefusedWithoutChange)
{
    QelSha1Ctx s;
    QelSha1CtxConstruct(&s);
    // The counter is in bits. One more byte brings it to 2^64 - 8, which still fits; two would
    // bring it to 2^64 and wrap to 0.
    s.totalBits = UINT64_MAX - 15; // room for one more byte, not two
    uint8_t two[2] = {};
    EXPECT_FALSE(QelSha1CtxUpdate(&s, two, 2));
    EXPECT_EQ(s.totalBits, UINT64_MAX - 15);
    EXPECT_EQ(s.bufferedCount, 0);
    EXPECT_TRUE(QelSha1CtxUpdate(&s, two, 1));
    QelMd5Ctx m;
    QelMd5CtxConstruct(&m);
    // With a 64-bit size_t this is 2^62 - 1 bytes, or 2^65 - 8 bits. The refusal must come before
    // the data is read, since the buffer holds just two bytes.
    EXPECT_FALSE(QelMd5CtxUpdate(&m, two, SIZE_MAX / 4)); // 8 x length itself overflows
}

} // namespace
