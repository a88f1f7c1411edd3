/*
 * Tests a random generator built on AES in counter mode (CTR-DRBG). In test mode the caller
 * supplies entropy and nonce, which makes the output repeatable and lets it be compared with
 * OpenSSL's generator fed the same values; in normal mode the generator finds its own entropy and
 * uses up a nonce from a shared counter. The tests read and set fields such as reseedCounter, v
 * and previousBlock to reach states that are otherwise rare. They also separate two kinds of
 * failure: a refused argument leaves a working generator usable, while a catastrophic error wipes
 * it to zeros.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

#include "QelSecureRandom.h"
#include "QelSecurity.h"
#include "QelSecurityTestUtil.h"
#include "QelSecurityTesting.h"

namespace
{

bool IsZero(const void* p, size_t n)
{
    // Looks at raw bytes, so when it is given a whole struct the padding has to be zero as well. A
    // length of 0 counts as zero.
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
}

// OpenSSL 3's CTR-DRBG (AES-128-CTR, derivation function) over a TEST-RAND
// parent that hands out exactly the entropy and nonce we set.
class OpenSslDrbg
{
  public:
    OpenSslDrbg(const std::vector<uint8_t>& entropy, const std::vector<uint8_t>& nonce,
                const std::vector<uint8_t>& pers)
    {
        // The parent is created and instantiated first, because the CTR-DRBG context is built on
        // top of it and pulls its seed from it. Its strength of 256 bits covers the 128 requested
        // from the child.
        testRand_ = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
        parent_ = EVP_RAND_CTX_new(testRand_, nullptr);
        unsigned int strength = 256;
        OSSL_PARAM sp[] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
                           OSSL_PARAM_construct_end()};
        EXPECT_TRUE(EVP_RAND_CTX_set_params(parent_, sp));
        EXPECT_TRUE(EVP_RAND_instantiate(parent_, strength, 0, nullptr, 0, nullptr));
        ctrDrbg_ = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
        ctx_ = EVP_RAND_CTX_new(ctrDrbg_, parent_);
        // The derivation function condenses entropy input of varying length into a seed. Without
        // it, the 16 to 125 bytes used by the tests would not be accepted as they are.
        int useDf = 1;
        char cipher[] = "AES-128-CTR";
        OSSL_PARAM cp[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &useDf),
                           OSSL_PARAM_construct_end()};
        EXPECT_TRUE(EVP_RAND_CTX_set_params(ctx_, cp));
        // Entropy and nonce go to the parent, and before the child is instantiated, since that
        // call is what draws them. The const_casts are there because OSSL_PARAM holds plain
        // pointers; the data is only read.
        OSSL_PARAM ep[] = {
            OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY,
                                              const_cast<uint8_t*>(entropy.data()), entropy.size()),
            OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE,
                                              const_cast<uint8_t*>(nonce.data()), nonce.size()),
            OSSL_PARAM_construct_end()};
        EXPECT_TRUE(EVP_RAND_CTX_set_params(parent_, ep));
        // A NULL personalisation makes OpenSSL use a default string of its
        // own; an empty one is what we mean.
        static const uint8_t kNone = 0;
        // The arguments after the context are the strength in bits and prediction resistance,
        // which is off at this point.
        EXPECT_TRUE(EVP_RAND_instantiate(ctx_, 128, 0, pers.empty() ? &kNone : pers.data(),
                                         pers.size(), nullptr));
    }
    ~OpenSslDrbg()
    {
        // The child goes before the parent it draws from, and both contexts before the algorithms
        // they were made from.
        EVP_RAND_CTX_free(ctx_);
        EVP_RAND_CTX_free(parent_);
        EVP_RAND_free(ctrDrbg_);
        EVP_RAND_free(testRand_);
    }
    std::vector<uint8_t> Generate(size_t n, bool pr, const std::vector<uint8_t>& entropy,
                                  const std::vector<uint8_t>& addin)
    {
        OSSL_PARAM ep[] = {OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY,
                                                             const_cast<uint8_t*>(entropy.data()),
                                                             entropy.size()),
                           OSSL_PARAM_construct_end()};
        // The parent gets fresh entropy before each request, but the child draws it only when it
        // reseeds, which here means when pr is set.
        EXPECT_TRUE(EVP_RAND_CTX_set_params(parent_, ep));
        std::vector<uint8_t> out(n);
        EXPECT_TRUE(EVP_RAND_generate(ctx_, out.data(), n, 128, pr ? 1 : 0,
                                      addin.empty() ? nullptr : addin.data(), addin.size()));
        return out;
    }

  private:
    EVP_RAND* testRand_ = nullptr;
    EVP_RAND* ctrDrbg_ = nullptr;
    EVP_RAND_CTX* parent_ = nullptr;
    EVP_RAND_CTX* ctx_ = nullptr;
};

TEST(QelSecureRandom, SelfTestPasses)
{
    EXPECT_TRUE(QelSecureRandomDoSelfTests());
}

// Our test-mode generator against OpenSSL for every combination of
// prediction resistance, personalisation and additional input, on random
// inputs and request sizes.
TEST(QelSecureRandom, MatchesOpenSslCtrDrbg)
{
    std::mt19937 rng(17);
    for (int round = 0; round < 24; ++round)
    {
        // The low three bits of round select prediction resistance, personalisation and additional
        // input, so 24 rounds cover the eight combinations three times each. Round 5, binary 101,
        // has prediction resistance and additional input but no personalisation.
        bool pr = round & 1;
        size_t persLength = (round & 2) ? 1 + rng() % 100 : 0;
        size_t addinLength = (round & 4) ? 1 + rng() % 100 : 0;
        // Entropy is 16 to 125 bytes long, and 125 is the most the generator accepts. The optional
        // inputs above likewise stop at their limit of 100.
        std::vector<uint8_t> entropy = RandomBytes(rng, 16 + rng() % 110),
                             nonce = RandomBytes(rng, 8), pers = RandomBytes(rng, persLength);
        OpenSslDrbg reference(entropy, nonce, pers);
        QelSecureRandomGenerator gen;
        ASSERT_NE(QelSecureRandomGeneratorConstructTestMode(
                      &gen, pers.empty() ? nullptr : pers.data(), pers.size(), nonce.data(),
                      nonce.size(), entropy.data(), entropy.size()),
                  nullptr);
        for (int call = 0; call < 4; ++call)
        {
            // The last call asks for 500 bytes, the largest request allowed. The earlier ones ask
            // for 0 to 199, and a request of 0 still advances the state on both sides.
            size_t n = call == 3 ? 500 : rng() % 200;
            std::vector<uint8_t> reseed = RandomBytes(rng, 16 + rng() % 110),
                                 addin = RandomBytes(rng, addinLength);
            std::vector<uint8_t> expected = reference.Generate(n, pr, reseed, addin);
            std::vector<uint8_t> out(n);
            // Must come before the draw, because a test-mode generator has no other source to
            // reseed from. Without prediction resistance no reseed falls due in four calls, and
            // this entropy goes unused.
            ASSERT_TRUE(
                QelSecureRandomGeneratorSetNextTestModeEntropy(&gen, reseed.data(), reseed.size()));
            ASSERT_TRUE(QelSecureRandomGeneratorGenerateEx(
                &gen, out.data(), n, pr, addin.empty() ? nullptr : addin.data(), addin.size()));
            // ASSERT, because state carries over from call to call: after one mismatch the later
            // comparisons would say nothing new.
            ASSERT_EQ(ToHex(out), ToHex(expected)) << "round " << round << " call " << call;
        }
        QelSecureRandomGeneratorDestruct(&gen);
    }
}

TEST(QelSecureRandom, RequestLimitAndZeroLength)
{
    QelSecureRandomGenerator gen;
    ASSERT_NE(QelSecureRandomGeneratorConstruct(&gen, nullptr, 0), nullptr);
    EXPECT_EQ(gen.reseedCounter, 2u); // the first draw seeded the continuous test
    // One byte longer than the largest request, so the last byte shows whether a 500-byte draw
    // writes past its end.
    std::vector<uint8_t> buf(501, 0);
    EXPECT_TRUE(QelSecureRandomGeneratorGenerate(&gen, buf.data(), 500));
    EXPECT_FALSE(IsZero(buf.data(), 500));
    EXPECT_EQ(buf[500], 0);
    EXPECT_FALSE(QelSecureRandomGeneratorGenerate(&gen, buf.data(), 501));
    EXPECT_FALSE(QelSecureRandomGeneratorHadCatastrophicError(&gen));
    // The counter went from 2 to 3 with the one successful draw; the refused one did not count.
    EXPECT_EQ(gen.reseedCounter, 3u);
    uint8_t v[16];
    memcpy(v, gen.v, 16);
    EXPECT_TRUE(QelSecureRandomGeneratorGenerate(&gen, nullptr, 0)); // state still moves
    EXPECT_EQ(gen.reseedCounter, 4u);
    EXPECT_NE(0, memcmp(v, gen.v, 16));
    // Oversized additional input is refused; the generator stays usable.
    std::vector<uint8_t> addin(101, 1);
    EXPECT_FALSE(
        QelSecureRandomGeneratorGenerateEx(&gen, buf.data(), 16, false, addin.data(), 101));
    EXPECT_FALSE(QelSecureRandomGeneratorReseed(&gen, addin.data(), 101));
    EXPECT_FALSE(
        QelSecureRandomGeneratorSetNextTestModeEntropy(&gen, addin.data(), 16)); // not test mode
    EXPECT_TRUE(QelSecureRandomGeneratorGenerateEx(&gen, buf.data(), 16, true, addin.data(), 100));
    // Without the reseed the counter would now be 5. Reseeding sets it to 1, and the draw that
    // follows makes it 2.
    EXPECT_EQ(gen.reseedCounter, 2u); // prediction resistance reseeded first
    EXPECT_TRUE(QelSecureRandomGeneratorReseed(&gen, nullptr, 0));
    EXPECT_EQ(gen.reseedCounter, 1u);
    QelSecureRandomGeneratorDestruct(&gen);
    EXPECT_TRUE(IsZero(&gen, sizeof(gen)));
    // An all-zero generator is the failed state itself, so a destroyed one reports a catastrophic
    // error and refuses to draw.
    EXPECT_TRUE(QelSecureRandomGeneratorHadCatastrophicError(&gen));
    EXPECT_FALSE(QelSecureRandomGeneratorGenerate(&gen, buf.data(), 16));
}

TEST(QelSecureRandom, ReseedsAutomaticallyAfterTheInterval)
{
    QelSecureRandomGenerator gen;
    ASSERT_NE(QelSecureRandomGeneratorConstruct(&gen, nullptr, 0), nullptr);
    uint8_t b[4];
    // Zero-length draws count like others and are cheap. The counter starts at 2, so 99999 of them
    // bring it to 100001 with no reseed yet; the next draw finds the interval of 100000 used up,
    // reseeds to 1 and ends at 2.
    for (int i = 0; i < 99999; ++i)
        ASSERT_TRUE(QelSecureRandomGeneratorGenerate(&gen, b, 0));
    EXPECT_EQ(gen.reseedCounter, 100001u);
    EXPECT_TRUE(QelSecureRandomGeneratorGenerate(&gen, b, sizeof(b)));
    EXPECT_EQ(gen.reseedCounter, 2u);
    QelSecureRandomGeneratorDestruct(&gen);

    // A test-mode generator has no entropy source to reseed from: once the
    // interval is over, it is wiped.
    uint8_t entropy[32] = {1}, nonce[8] = {2};
    ASSERT_NE(QelSecureRandomGeneratorConstructTestMode(&gen, nullptr, 0, nonce, 8, entropy, 32),
              nullptr);
    // Sets the counter straight to the value reached above instead of making the same number of
    // draws again.
    gen.reseedCounter = 100001;
    EXPECT_FALSE(QelSecureRandomGeneratorGenerate(&gen, b, sizeof(b)));
    EXPECT_TRUE(QelSecureRandomGeneratorHadCatastrophicError(&gen));
    EXPECT_TRUE(IsZero(&gen, sizeof(gen)));
}

TEST(QelSecureRandom, ContinuousTestWipesOnRepeatedBlock)
{
    uint8_t entropy[32] = {3}, nonce[8] = {4};
    QelSecureRandomGenerator gen;
    ASSERT_NE(QelSecureRandomGeneratorConstructTestMode(&gen, nullptr, 0, nonce, 8, entropy, 32),
              nullptr);
    // Construction in test mode draws no block, so there is no previous one to compare with yet.
    // In normal mode the first block is drawn at once, which is why the counter there starts at 2.
    EXPECT_TRUE(IsZero(gen.previousBlock, 16));
    // Plant the block the generator is about to produce as the previous one.
    uint8_t next[16];
    // Works on a copy, because changing gen.v itself would make the generator produce a different
    // block from the one predicted.
    memcpy(next, gen.v, 16);
    // Adds 1 to the 16 bytes as one big-endian number: the carry moves left only while a byte
    // wraps to 0. An ending of 00 ff becomes 01 00. The generator steps its counter before
    // encrypting, so the prediction has to do the same.
    for (int i = 15; i >= 0 && ++next[i] == 0; --i)
    {
    }
    ASSERT_TRUE(QelAesEncKeySchedEncrypt(&gen.key, next, gen.previousBlock));
    uint8_t out[32];
    // A non-zero fill, so that zeros afterwards prove the output was cleared and not just left
    // untouched.
    memset(out, 0xaa, sizeof(out));
    EXPECT_FALSE(QelSecureRandomGeneratorGenerate(&gen, out, sizeof(out)));
    EXPECT_TRUE(IsZero(out, sizeof(out))); // nothing of a failed draw is handed out
    EXPECT_TRUE(QelSecureRandomGeneratorHadCatastrophicError(&gen));
    EXPECT_TRUE(IsZero(&gen, sizeof(gen)));
}

TEST(QelSecureRandom, TestModeRules)
{
    // The arrays are each one byte over their limit: 125 for entropy, 8 for the nonce and 100 for
    // personalisation. The calls below break one rule at a time, and the one with all three
    // exactly at the limit must succeed.
    uint8_t entropy[126] = {5}, nonce[9] = {6}, pers[101] = {7}, out[16];
    QelSecureRandomGenerator gen;
    // Missing or oversized nonce and entropy, oversized personalisation.
    EXPECT_EQ(QelSecureRandomGeneratorConstructTestMode(&gen, nullptr, 0, nullptr, 0, entropy, 32),
              nullptr);
    EXPECT_EQ(QelSecureRandomGeneratorConstructTestMode(&gen, nullptr, 0, nonce, 9, entropy, 32),
              nullptr);
    EXPECT_EQ(QelSecureRandomGeneratorConstructTestMode(&gen, nullptr, 0, nonce, 8, nullptr, 0),
              nullptr);
    EXPECT_EQ(QelSecureRandomGeneratorConstructTestMode(&gen, nullptr, 0, nonce, 8, entropy, 126),
              nullptr);
    EXPECT_EQ(QelSecureRandomGeneratorConstructTestMode(&gen, pers, 101, nonce, 8, entropy, 32),
              nullptr);
    ASSERT_NE(QelSecureRandomGeneratorConstructTestMode(&gen, pers, 100, nonce, 8, entropy, 125),
              nullptr);
    EXPECT_FALSE(QelSecureRandomGeneratorSetNextTestModeEntropy(&gen, entropy, 126));
    // Shows that the refused 126-byte entropy did not damage the generator.
    EXPECT_TRUE(QelSecureRandomGeneratorGenerate(&gen, out, sizeof(out)));
    // A prediction-resistant draw with no next entropy set wipes it.
    EXPECT_FALSE(QelSecureRandomGeneratorGenerateEx(&gen, out, sizeof(out), true, nullptr, 0));
    EXPECT_TRUE(QelSecureRandomGeneratorHadCatastrophicError(&gen));
    // A reseed does not bring a wiped generator back; it has to be constructed again.
    EXPECT_FALSE(QelSecureRandomGeneratorReseed(&gen, nullptr, 0));
}

TEST(QelSecureRandom, NormalModeNoncesAndPersonalisation)
{
    uint8_t pers[101] = {};
    QelSecureRandomGenerator a, b;
    EXPECT_EQ(QelSecureRandomGeneratorConstruct(&a, pers, 101), nullptr);
    // A refused construction leaves zeros behind, which is the state that refuses to draw.
    EXPECT_TRUE(IsZero(&a, sizeof(a)));
    // A null pointer is accepted only together with length 0.
    EXPECT_EQ(QelSecureRandomGeneratorConstruct(&a, nullptr, 5), nullptr);
    // Read after the refused constructions, so that the difference below counts just the two
    // successful ones.
    QelUint64 n0 = QelSecureRandomPeekNonceCounterForTesting();
    ASSERT_NE(QelSecureRandomGeneratorConstruct(&a, pers, 100), nullptr);
    ASSERT_NE(QelSecureRandomGeneratorConstruct(&b, nullptr, 0), nullptr);
    EXPECT_EQ(QelSecureRandomPeekNonceCounterForTesting(), n0 + 2); // one nonce each, consecutive
    uint8_t x[32], y[32];
    ASSERT_TRUE(QelSecureRandomGeneratorGenerate(&a, x, 32));
    ASSERT_TRUE(QelSecureRandomGeneratorGenerate(&b, y, 32));
    EXPECT_NE(0, memcmp(x, y, 32));
    QelSecureRandomGeneratorDestruct(&a);
    QelSecureRandomGeneratorDestruct(&b);

    // The last nonce value is refused.
    QelSecureRandomSetNonceCounterForTesting(UINT64_MAX);
    EXPECT_EQ(QelSecureRandomGeneratorConstruct(&a, nullptr, 0), nullptr);
    // Puts the counter back where the two constructions left it. Left at its last value, it would
    // make later normal-mode constructions in this process fail.
    QelSecureRandomSetNonceCounterForTesting(n0 + 2);
}

TEST(QelEntropy, LayoutAndShortBuffers)
{
    uint8_t buf[125];
    memset(buf, 0xcc, sizeof(buf));
    // 25 bytes is the smallest buffer accepted. A shorter one returns 0 and is cleared, which the
    // 0xcc fill makes visible.
    EXPECT_EQ(QelEntropyGenerate(buf, 24), 0u);
    EXPECT_TRUE(IsZero(buf, 24));
    EXPECT_EQ(QelEntropyGenerate(buf, 25), 25u);
    EXPECT_EQ(QelEntropyGenerate(buf, 125), 125u);
    // The first eight bytes hold the time in seconds since 1970. They are copied out because a
    // byte buffer need not be aligned for an int64_t.
    int64_t sec;
    memcpy(&sec, buf, 8);
    EXPECT_NEAR(double(sec), double(time(nullptr)), 5.0);
    // These are the 125 - 24 = 101 bytes beyond the length that was refused above.
    EXPECT_FALSE(IsZero(buf + 24, 101));
}

} // namespace
