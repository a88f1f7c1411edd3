/*
 * Checks the processor queries against scripted answers, so that most results do not depend on the
 * machine. A hook replaces the CPUID instruction and answers from static register arrays, while a
 * fixture directory takes the place of the system files for core counts, speed, name and times. A
 * test fills the arrays or picks a directory first and then asks; the fixture class installs the
 * hook before each of its tests and removes both afterwards. The arrays are shared and keep their
 * values from one test to the next. One test drops the hook and asks the real processor, where
 * only bounds can be checked.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "QelProcessor.h"
#include "QelOsTesting.h"

namespace
{

// CPUID registers the hook answers, per leaf.
struct CpuIdScript
{
    // Each array holds EAX, EBX, ECX and EDX in that order. They are static because the hook is a
    // plain function with no object to reach them through.
    static inline QelUint leaf0[4];
    static inline QelUint leaf1[4];
    static inline QelUint leaf7[4];
    static inline QelUint ext0[4];
    // Three leaves of 16 bytes each make up the 48 characters of the brand string.
    static inline QelUint brand[3][4];

    // The sub-leaf is ignored, and a leaf without a script answers zeros, as if it reported no
    // features.
    static void Hook(QelUint leaf, QelUint, QelUint regs[4])
    {
        const QelUint* r = nullptr;
        static const QelUint zero[4] = {};
        if (leaf == 0)
            r = leaf0;
        else if (leaf == 1)
            r = leaf1;
        else if (leaf == 7)
            r = leaf7;
        else if (leaf == 0x80000000u)
            r = ext0;
        else if (leaf >= 0x80000002u && leaf <= 0x80000004u)
            r = brand[leaf - 0x80000002u];
        else
            r = zero;
        memcpy(regs, r, 4 * sizeof(QelUint));
    }

    static void SetVendor(const char* v)
    {
        // The highest basic leaf. Being above 7, it makes leaf 7 count as present.
        leaf0[0] = 0x16;
        // CPUID returns the vendor text in the order EBX, EDX, ECX, so "GenuineIntel" puts "Genu"
        // in index 1, "ineI" in 3 and "ntel" in 2. The text must have 12 characters.
        memcpy(&leaf0[1], v, 4);
        memcpy(&leaf0[3], v + 4, 4);
        memcpy(&leaf0[2], v + 8, 4);
    }
    static void SetBrand(const char* text)
    {
        char b[48];
        // Zeros fill what the text leaves over. The text may have at most 48 characters, and at
        // exactly 48 no terminator remains.
        memset(b, 0, sizeof(b));
        memcpy(b, text, strlen(text));
        memcpy(brand, b, 48);
        // The highest extended leaf must reach 0x80000004 for the brand leaves to count as
        // present.
        ext0[0] = 0x80000008u;
    }
};

class QelProcessorFacts : public ::testing::Test
{
  protected:
    void SetUp() override { QelProcessorSetCpuIdHookForTesting(CpuIdScript::Hook); }
    // The hook and the fixture root are global to the processor code, so one left set would feed
    // scripted answers to later tests.
    void TearDown() override
    {
        QelProcessorSetCpuIdHookForTesting(nullptr);
        QelProcessorSetFixtureRootForTesting(nullptr);
    }
    static std::string Fixture(const char* name)
    {
        return std::string(QEL_TEST_SOURCE_DIR) + "/Fixtures/Processor/" + name;
    }
};

TEST_F(QelProcessorFacts, FromSysAndProcFixtures)
{
    QelProcessorSetFixtureRootForTesting(Fixture("eightcore").c_str());
    EXPECT_EQ(QelProcessorGetNumPhysicalCores(), 4u); // 2 packages x 2 cores, 2 threads each
    EXPECT_EQ(QelProcessorGetNumLogicalCores(), 8u);
    EXPECT_EQ(QelProcessorGetSpeed(), 3400u); // maximum frequency first
    EXPECT_STREQ(QelProcessorGetId(), "Test Workstation 5000");
    QelProcessorTimes t;
    QelProcessorGetTimes(QelProcessorTimesConstructDefault(&t));
    EXPECT_EQ(t.idle, 5100u);  // idle + iowait
    EXPECT_EQ(t.total, 6435u); // user nice system idle iowait irq softirq steal
}

TEST_F(QelProcessorFacts, FallbacksWhenFilesAreMissing)
{
    QelProcessorSetFixtureRootForTesting(Fixture("bare").c_str());
    // The fallback is the system's own processor count, which differs per machine, so the expected
    // value is taken from the same call, with 1 when it reports nothing usable.
    long n = sysconf(_SC_NPROCESSORS_CONF);
    EXPECT_EQ(QelProcessorGetNumPhysicalCores(), QelUint(n > 0 ? n : 1));
    EXPECT_EQ(QelProcessorGetNumLogicalCores(), QelUint(n > 0 ? n : 1));
    EXPECT_EQ(QelProcessorGetSpeed(), 2593u); // the current frequency from cpuinfo
    EXPECT_STREQ(QelProcessorGetId(), "Unknown");
    QelProcessorTimes t;
    QelProcessorGetTimes(&t);
    // Without a usable statistics file idle equals total, which reads as no load, and the total is
    // not zero.
    EXPECT_EQ(t.idle, 1u);
    EXPECT_EQ(t.total, 1u);
    // Here not even the directory exists, so no frequency can be read and the fixed value remains.
    QelProcessorSetFixtureRootForTesting((Fixture("bare") + "/nothing").c_str());
    EXPECT_EQ(QelProcessorGetSpeed(), 4096u);
}

TEST_F(QelProcessorFacts, RealMachineAnswersSomething)
{
    // SetUp installed the hook; without it the queries reach the real CPUID instruction.
    QelProcessorSetCpuIdHookForTesting(nullptr);
    EXPECT_GE(QelProcessorGetNumLogicalCores(), QelProcessorGetNumPhysicalCores());
    EXPECT_GE(QelProcessorGetNumPhysicalCores(), 1u);
    EXPECT_GT(QelProcessorGetSpeed(), 0u);
    EXPECT_STRNE(QelProcessorGetName(), "");
    // Both sides are char pointers, so this compares addresses, not text: the second call has to
    // return the same buffer.
    EXPECT_EQ(QelProcessorGetName(), QelProcessorGetName()); // cached
    QelProcessorTimes a, b;
    QelProcessorGetTimes(&a);
    QelProcessorGetTimes(&b);
    // Two samples taken this close together may fall into the same tick, so equal totals are
    // allowed.
    EXPECT_GE(b.total, a.total);
    EXPECT_LE(QelProcessorTimesCalcAvgUsage(&a, &b), 100u);
    // SSE2 is part of the x86-64 base instruction set, so every such machine has it.
    EXPECT_TRUE(QelProcessorHasSse2());
    EXPECT_EQ(QelProcessorGetArch(), 2);
    char vendor[13];
    EXPECT_TRUE(QelProcessorGetX86VendorId(vendor));
    EXPECT_EQ(strlen(vendor), 12u);
}

// Usage is 100 minus the rounded idle share of the ticks between two samples. For 1 idle of 3
// ticks, half the total (1 in whole numbers) is added before dividing: (100 + 1) / 3 = 33, which
// leaves 67.
TEST(QelProcessorTimes, AverageUsage)
{
    struct Case
    {
        QelProcessorTimes prev, cur;
        QelUint usage;
    } cases[] = {
        {{0, 0}, {0, 0}, 0},         // nothing known
        {{50, 100}, {75, 200}, 75},  // 25 idle of 100 ticks
        {{0, 0}, {30, 40}, 25},      // 10 of 40 ticks busy
        {{30, 40}, {30, 40}, 25},    // no ticks between samples: average since start
        {{0, 0}, {1, 3}, 67},        // 100 - (100 + 1) / 3 rounded
        {{0, 100}, {0, 100}, 100},   // never idle
        {{200, 300}, {100, 400}, 0}, // idle counter went back: stays within 0..100
    };
    for (const Case& c : cases)
        EXPECT_EQ(QelProcessorTimesCalcAvgUsage(&c.prev, &c.cur), c.usage)
            << c.cur.idle << "/" << c.cur.total;
    QelProcessorTimes a{1, 2}, b, d;
    QelProcessorTimesConstructCopy(&b, &a);
    QelProcessorTimesAssign(&d, &b);
    EXPECT_EQ(d.idle, 1u);
    EXPECT_EQ(d.total, 2u);
    QelProcessorTimesDestruct(&d);
}

// Packs the fields as CPUID leaf 1 returns them in EAX. Signature(0, 3, 6, 0xa, 9) gives 0x306a9.
constexpr QelUint Signature(QelUint extFamily, QelUint extModel, QelUint family, QelUint model,
                            QelUint stepping)
{
    return extFamily << 20 | extModel << 16 | family << 8 | model << 4 | stepping;
}

// The displayed model puts the extended model in the upper four bits, so 3 and 0xa give 0x3a. The
// extended family is added only when the base family is 15: 15 + 1 = 16 in the last case, which
// then no longer matches a family 15 entry.
TEST_F(QelProcessorFacts, IntelModelClassification)
{
    CpuIdScript::SetVendor("GenuineIntel");
    struct Case
    {
        QelUint eax;
        QelInt code;
        QelUint family, model;
    } cases[] = {
        {Signature(0, 3, 6, 0xa, 9), 19, 6, 0x3a}, // Core i3/i5/i7
        {Signature(0, 0, 6, 0xf, 0), 16, 6, 0x0f}, // Core2
        {Signature(0, 1, 6, 0x7, 0), 16, 6, 0x17},
        {Signature(0, 1, 6, 0xc, 0), 18, 6, 0x1c}, // Atom
        {Signature(0, 2, 6, 0xe, 0), 20, 6, 0x2e}, // Xeon MP
        {Signature(0, 0, 0xf, 0x6, 0), 17, 15, 6}, // Pentium4
        {Signature(0, 0, 4, 0x8, 0), 6, 4, 8},
        {Signature(0, 5, 6, 0x5, 0), 0, 6, 0x55}, // not in the table
        {Signature(1, 0, 0xf, 0x0, 0), 0, 16, 0}, // extended family never matches
    };
    for (const Case& c : cases)
    {
        // Works because each query reads CPUID again; an answer cached from the first round would
        // fail the second.
        CpuIdScript::leaf1[0] = c.eax;
        EXPECT_EQ(QelProcessorGetModel(), c.code) << std::hex << c.eax;
        EXPECT_EQ(QelProcessorGetX86FamilyId(), c.family) << std::hex << c.eax;
        EXPECT_EQ(QelProcessorGetX86ModelId(), c.model) << std::hex << c.eax;
    }
    CpuIdScript::leaf1[0] = Signature(0, 3, 6, 0xa, 9);
    EXPECT_EQ(QelProcessorGetX86SteppingId(), 9u);
    EXPECT_STREQ(QelProcessorModelGetName(QelProcessorGetModel()), "Intel Core i3/i5/i7");
    EXPECT_EQ(QelProcessorGetVendor(), 1);
}

TEST_F(QelProcessorFacts, AmdAndOtherVendors)
{
    CpuIdScript::SetVendor("AuthenticAMD");
    // Family 0xf + 8 = 0x17, and model 0x7 above 0x1 gives 0x71. The model code stays 0, as no AMD
    // model is classified here.
    CpuIdScript::leaf1[0] = Signature(8, 7, 0xf, 0x1, 0); // family 17h
    EXPECT_EQ(QelProcessorGetVendor(), 2);
    EXPECT_EQ(QelProcessorGetModel(), 0);
    EXPECT_EQ(QelProcessorGetX86FamilyId(), 0x17u);
    EXPECT_EQ(QelProcessorGetX86ModelId(), 0x71u);
    // Unlike on Intel, family 6 does not bring in the extended model here, so the 2 is dropped and
    // the model is 3, not 0x23.
    CpuIdScript::leaf1[0] = Signature(1, 2, 0x6, 0x3, 0); // AMD below family 15: fields as they are
    EXPECT_EQ(QelProcessorGetX86FamilyId(), 6u);
    EXPECT_EQ(QelProcessorGetX86ModelId(), 3u);
    // An unknown vendor has code 0, but its text is still returned in full.
    CpuIdScript::SetVendor("SomeOtherCPU");
    EXPECT_EQ(QelProcessorGetVendor(), 0);
    char vendor[13];
    QelProcessorGetX86VendorId(vendor);
    EXPECT_STREQ(vendor, "SomeOtherCPU");
    EXPECT_EQ(QelProcessorGetMaxX86CpuIdFunction(false), 0x16u);
}

TEST_F(QelProcessorFacts, FeatureFlagsAndBrand)
{
    // Index 2 is ECX and index 3 is EDX.
    CpuIdScript::leaf1[2] = 1u << 0 | 1u << 9 | 1u << 19 | 1u << 25; // SSE3, SSSE3, SSE4.1, AES
    CpuIdScript::leaf1[3] = 1u << 25 | 1u << 26;                     // SSE, SSE2
    EXPECT_TRUE(QelProcessorHasSse());
    EXPECT_TRUE(QelProcessorHasSse2());
    EXPECT_FALSE(QelProcessorHasHyperthreading());
    EXPECT_TRUE(QelProcessorHasSse3());
    EXPECT_TRUE(QelProcessorHasSsse3());
    EXPECT_TRUE(QelProcessorHasSse4_1());
    EXPECT_FALSE(QelProcessorHasSse4_2());
    EXPECT_TRUE(QelProcessorHasAes());
    // Turns the picture round: the flags that were missing are now set and the earlier ones are
    // gone.
    CpuIdScript::leaf1[2] = 1u << 20;
    CpuIdScript::leaf1[3] = 1u << 28;
    EXPECT_TRUE(QelProcessorHasSse4_2());
    EXPECT_TRUE(QelProcessorHasHyperthreading());
    EXPECT_FALSE(QelProcessorHasAes()); // recomputed on every call

    // AVX2: leaf 7 EBX bit 5, AVX and OSXSAVE in leaf 1, and leaf 7 present.
    const QelUint leaf0Before = CpuIdScript::leaf0[0];
    CpuIdScript::leaf0[0] = 7;
    CpuIdScript::leaf1[2] = 1u << 27 | 1u << 28;
    CpuIdScript::leaf7[1] = 1u << 5;
    EXPECT_TRUE(QelProcessorHasAvx2());
    CpuIdScript::leaf1[2] = 1u << 28; // the OS does not save YMM
    EXPECT_FALSE(QelProcessorHasAvx2());
    CpuIdScript::leaf1[2] = 1u << 27 | 1u << 28;
    // The hook still answers leaf 7 with the AVX2 bit, so the false can only come from the check
    // of the highest leaf.
    CpuIdScript::leaf0[0] = 6;
    EXPECT_FALSE(QelProcessorHasAvx2());
    CpuIdScript::leaf0[0] = 7;
    CpuIdScript::leaf7[1] = 0;
    EXPECT_FALSE(QelProcessorHasAvx2());
    // The arrays outlive this test, so the highest leaf is put back for whatever runs next.
    CpuIdScript::leaf0[0] = leaf0Before;

    // The five leading blanks must be cut from the result, as the comparison below shows.
    CpuIdScript::SetBrand("     Test(R) CPU @ 3.40GHz");
    char brand[49];
    ASSERT_TRUE(QelProcessorGetX86ProcessorBrandString(brand));
    EXPECT_STREQ(brand, "Test(R) CPU @ 3.40GHz");
    // The third brand leaf, 0x80000004, now lies beyond the highest one, so the string is refused
    // although the script still holds it.
    CpuIdScript::ext0[0] = 0x80000003u;
    EXPECT_FALSE(QelProcessorGetX86ProcessorBrandString(brand));

    QelUint a, b, c, d;
    EXPECT_TRUE(QelProcessorHaveX86CpuId());
    EXPECT_TRUE(QelProcessorGetX86CpuIdIndex(1, 0, &a, &b, &c, &d));
    // This is the EDX value set above for the hyperthreading check.
    EXPECT_EQ(d, 1u << 28);
}

// Tests both ends of each name table: codes 36 and 10 are the last with a name, and one step
// beyond gives "Unknown", as does a negative code.
TEST(QelProcessorNames, CodesAndArmQueries)
{
    EXPECT_STREQ(QelProcessorModelGetName(0), "Unknown");
    EXPECT_STREQ(QelProcessorModelGetName(1), "Intel 486DX");
    EXPECT_STREQ(QelProcessorModelGetName(36), "Apple A8");
    EXPECT_STREQ(QelProcessorModelGetName(37), "Unknown");
    EXPECT_STREQ(QelProcessorModelGetName(-1), "Unknown");
    EXPECT_STREQ(QelProcessorArmArchitectureGetName(0), "Unknown");
    EXPECT_STREQ(QelProcessorArmArchitectureGetName(3), "4T");
    EXPECT_STREQ(QelProcessorArmArchitectureGetName(10), "8");
    EXPECT_STREQ(QelProcessorArmArchitectureGetName(11), "Unknown");
    EXPECT_TRUE(QelProcessorInitialize());
    EXPECT_FALSE(QelProcessorHasNeon());
    EXPECT_FALSE(QelProcessorHasArmCrypt());
    EXPECT_EQ(QelProcessorGetArmArchitecture(), 0);
    // The four values are unsigned and expected to be 0, so one sum covers them all.
    EXPECT_EQ(QelProcessorGetArmImplementer() + QelProcessorGetArmVariant() +
                  QelProcessorGetArmPart() + QelProcessorGetArmRevision(),
              0u);
    QelProcessorUninitialize();
}

} // namespace
