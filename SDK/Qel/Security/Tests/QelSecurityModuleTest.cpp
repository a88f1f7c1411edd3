/*
 * Tests the security module as a whole: its reference count, its shutdown after a failed self
 * test, and the random source built on it. Initialize adds a reference and Uninitialize drops one;
 * AES keys and generators can be made only while the module is initialised. The tests share this
 * state within one process, so each one ends with the module initialised again for the next. Faked
 * CPUID answers affect the choice of code only at the next initialisation, so the module is taken
 * down before it is started under a hook.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "QelAes.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelRandom.h"
#include "QelSecureRandom.h"
#include "QelSecurity.h"
#include "QelSha1.h"
#include "QelSecurityTesting.h"

namespace
{

// The program image holds one reference from load time.
TEST(QelSecurityModule, LoadTimeReferenceAndCounting)
{
    // The count is 1 here. Initialize makes it 2, and the two calls to Uninitialize bring it to 1
    // and then 0, where the module goes off.
    ASSERT_TRUE(QelSecurityIsInitialized());
    EXPECT_TRUE(QelSecurityInitialize());
    QelSecurityUninitialize();
    EXPECT_TRUE(QelSecurityIsInitialized());
    QelSecurityUninitialize(); // the load-time reference
    EXPECT_FALSE(QelSecurityIsInitialized());
    uint8_t key[16] = {};
    QelAesEncKeySched es;
    EXPECT_EQ(QelAesEncKeySchedConstruct(&es, key, 16), nullptr);
    QelSecureRandomGenerator gen;
    EXPECT_EQ(QelSecureRandomGeneratorConstruct(&gen, nullptr, 0), nullptr);
    // The count must not fall below 0, or the next Initialize would only bring it back to 0 and
    // leave the module off.
    QelSecurityUninitialize(); // at 0: nothing
    EXPECT_TRUE(QelSecurityInitialize());
    // The same key that was refused above now works, so the refusal came from the module's state
    // and not from the argument.
    EXPECT_NE(QelAesEncKeySchedConstruct(&es, key, 16), nullptr);
    EXPECT_TRUE(QelSecurityDoSelfTest());
}

// After a failed self test every AES operation and every generator refuses,
// including the process random source.
TEST(QelSecurityModule, FailedSelfTestShutsEverythingDown)
{
    ASSERT_TRUE(QelRandomInitialize());
    uint8_t bytes[600];
    ASSERT_TRUE(QelRandomGetBytes(bytes, 10));
    uint8_t key[16] = {}, block[16] = {}, out[16];
    // Key schedule and generator are made while the module still works, to show that existing
    // objects stop too and not only new ones.
    QelAesEncKeySched es;
    ASSERT_NE(QelAesEncKeySchedConstruct(&es, key, 16), nullptr);
    QelSecureRandomGenerator gen;
    ASSERT_NE(QelSecureRandomGeneratorConstruct(&gen, nullptr, 0), nullptr);

    // Adds 1 to the last state word after a real compression. This breaks SHA-1 alone, yet AES and
    // the generators have to shut down with it. No slot guard is needed, since the initialisation
    // further down fills the slot again.
    QelSha1SetBlockFunctionForTesting(
        [](QelSha1Ctx* ctx, const uint8_t* d, QelSizeT n)
        {
            QelSha1CtxUpdate_C_(ctx, d, n);
            ctx->state[4] += 1;
        });
    EXPECT_FALSE(QelSecurityDoSelfTest());
    EXPECT_FALSE(QelSecurityIsInitialized());
    EXPECT_FALSE(QelAesEncKeySchedEncrypt(&es, block, out));
    EXPECT_FALSE(QelAesEncKeySchedEncryptCtr(&es, block, block, out, 16));
    EXPECT_EQ(QelAesEncKeySchedConstruct(&es, key, 16), nullptr);
    EXPECT_FALSE(QelSecureRandomGeneratorGenerate(&gen, out, 16));
    EXPECT_TRUE(QelSecureRandomGeneratorHadCatastrophicError(&gen));
    EXPECT_EQ(QelSecureRandomGeneratorConstruct(&gen, nullptr, 0), nullptr);
    EXPECT_FALSE(QelRandomGetBytes(bytes, sizeof(bytes)));
    QelSha1Ctx sha;
    QelSha1CtxConstruct(&sha);
    EXPECT_FALSE(QelSha1CtxFinal(&sha, out)); // the block-function slot is empty

    // Start again: the random source needs a new generator.
    QelRandomUninitialize();
    ASSERT_TRUE(QelSecurityInitialize());
    // Comes after the module's own start, because the random source has to construct a generator
    // and that fails while the module is off.
    ASSERT_TRUE(QelRandomInitialize());
    EXPECT_TRUE(QelRandomGetBytes(bytes, sizeof(bytes)));
    QelRandomUninitialize();
}

TEST(QelSecurityModule, ProcessorWithoutAesOrSsse3GetsPortableCode)
{
    // Drops the load-time reference, so the next Initialize is a real start that chooses its code
    // again under the hook.
    QelSecurityUninitialize();
    ASSERT_FALSE(QelSecurityIsInitialized());
    QelSecuritySetCpuIdHookForTesting([](uint32_t, uint32_t, uint32_t regs[4])
                                      { regs[0] = regs[1] = regs[2] = regs[3] = 0; });
    EXPECT_FALSE(QelSecurityProcessorHasAes());
    EXPECT_FALSE(QelSecurityProcessorHasSsse3());
    EXPECT_FALSE(QelSecurityProcessorHasNeon());
    EXPECT_FALSE(QelSecurityProcessorHasArmCrypt());
    ASSERT_TRUE(QelSecurityInitialize());
    EXPECT_FALSE(QelAesUsingAesNi());
    EXPECT_FALSE(QelSha1UsingSsse3());
    QelSecureRandomGenerator gen;
    uint8_t out[64];
    ASSERT_NE(QelSecureRandomGeneratorConstruct(&gen, nullptr, 0), nullptr);
    EXPECT_TRUE(QelSecureRandomGeneratorGenerate(&gen, out, sizeof(out)));
    QelSecureRandomGeneratorDestruct(&gen);

    // AES but no SSSE3: accelerated blocks, portable CTR.
    QelSecurityUninitialize();
    QelSecuritySetCpuIdHookForTesting(
        [](uint32_t, uint32_t, uint32_t regs[4])
        {
            regs[0] = regs[1] = regs[3] = 0;
            // Bit 25 of ECX in leaf 1 reports the AES instructions. Bit 9 for SSSE3 stays clear,
            // and the hook gives this same answer for every leaf.
            regs[2] = 1u << 25;
        });
    // Asks the real processor, not the hook, because the faked bit would otherwise lead the module
    // to AES instructions this machine lacks.
    if (__builtin_cpu_supports("aes"))
    {
        ASSERT_TRUE(QelSecurityInitialize());
        // False despite the AES bit, because this reports true only when the processor has both
        // AES and SSSE3.
        EXPECT_FALSE(QelAesUsingAesNi());
        QelSecurityUninitialize();
    }
    QelSecuritySetCpuIdHookForTesting(nullptr);
    // The count is 0 on both paths to this point, so this is a real start with the true processor
    // bits. It also restores the reference the other tests rely on.
    ASSERT_TRUE(QelSecurityInitialize());
    EXPECT_EQ(QelAesUsingAesNi(), QelSecurityProcessorHasAes() && QelSecurityProcessorHasSsse3());
}

// The process random source is the security module's generator.
TEST(QelSecurityModule, RandomPoolDrawsFromTheGenerator)
{
    ASSERT_TRUE(QelRandomInitialize());
    // 1200 bytes is more than the 500 a generator gives per request, so filling one buffer takes
    // several draws.
    std::vector<uint8_t> a(1200), b(1200);
    ASSERT_TRUE(QelRandomGetBytes(a.data(), a.size()));
    ASSERT_TRUE(QelRandomGetBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_NE(std::count(a.begin(), a.end(), 0), 1200);
    QelRandomSimulator sim;
    QelRandomSimulator* base = QelRandomSimulatorGetBase(QelRandomSimulatorConstruct(&sim));
    // Calls through the function table of the base object, the way code that knows only the base
    // would.
    EXPECT_TRUE(base->ops->generateBytes(base, a.data(), 33));
    QelRandomSimulatorDestruct(&sim);
    QelRandomUninitialize();
    // Even a single byte is refused once the random source has been released.
    EXPECT_FALSE(QelRandomGetBytes(a.data(), 1));
    EXPECT_TRUE(QelSecurityIsInitialized()); // the load-time reference remains
}

// The Os init table starts the random source registered by this library at
// load time and releases it again.
TEST(QelSecurityModule, OsInitTableStartsTheRandomSource)
{
    ASSERT_TRUE(QelOsInitialize());
    uint8_t bytes[32] = {};
    EXPECT_TRUE(QelRandomGetBytes(bytes, sizeof(bytes)));
    // 32 random bytes are all zero with a chance of 1 in 2^256, so this fails only if nothing was
    // written.
    EXPECT_NE(std::count(bytes, bytes + sizeof(bytes), 0), 32);
    QelOsUninitialize();
    EXPECT_FALSE(QelRandomGetBytes(bytes, sizeof(bytes)));
    EXPECT_TRUE(QelSecurityIsInitialized());
}

} // namespace
