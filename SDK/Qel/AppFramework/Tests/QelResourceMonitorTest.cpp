// The resource monitor over scripted processors: a fixture /sys and /proc
// root for cores, speed and load, and a CPUID hook for vendor, model,
// hyper-threading and brand.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "QelAppFramework.h"
#include "QelResourceMonitor.h"
#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Os/Tests/QelTempFileTestSupport.h"

namespace
{

// What CPUID answers.
struct Cpu
{
    // Twelve characters and a terminator; Hook hands out only the twelve.
    static inline char vendor[13];
    static inline QelUint leaf1Eax;
    static inline bool hyperThreading;
    // CPUID returns the brand in three leaves of 16 bytes, so a brand of 48 characters fills this
    // with no terminator. An empty first byte makes leaf 0x80000000 name itself as the highest
    // extended leaf, which tells the caller there are no brand leaves.
    static inline char brand[48];

    static void Hook(QelUint leaf, QelUint, QelUint regs[4])
    {
        // Cleared first, so that a leaf with no branch below answers zeros and not whatever the
        // caller left in the buffer.
        memset(regs, 0, 4 * sizeof(QelUint));
        if (leaf == 0)
        {
            regs[0] = 0x16;
            // CPUID gives the vendor in the order EBX, EDX, ECX, hence regs[3] before regs[2]:
            // "GenuineIntel" is split into "Genu", "ineI" and "ntel".
            memcpy(&regs[1], vendor, 4);
            memcpy(&regs[3], vendor + 4, 4);
            memcpy(&regs[2], vendor + 8, 4);
        }
        else if (leaf == 1)
        {
            regs[0] = leaf1Eax;
            // The hyper-threading flag is bit 28 of EDX. It has to agree with the topology files,
            // so Use sets both from the same Machine.
            regs[3] = hyperThreading ? 1u << 28 : 0;
        }
        else if (leaf == 0x80000000u)
            regs[0] = brand[0] ? 0x80000004u : 0x80000000u;
        else if (leaf >= 0x80000002u && leaf <= 0x80000004u)
            memcpy(regs, brand + 16 * (leaf - 0x80000002u), 16);
    }
};

// CPUID leaf 1 EAX of an Intel family 6 model.
QelUint Family6(QelUint model)
{
    // The model's high digit goes to the extended model at bit 16 and its low digit to bits 4 to
    // 7. Model 0x2a gives 0x20000 | 0x600 | 0xa0 = 0x206a0, with a stepping of 0.
    return (model >> 4) << 16 | 6u << 8 | (model & 0xf) << 4;
}

// One scripted processor. cores counts physical cores, which Use doubles into logical processors
// under hyper-threading; a null brand means that CPUID offers none.
struct Machine
{
    const char* vendor;
    QelUint eax;
    bool hyperThreading;
    const char* brand;
    unsigned cores;
    unsigned mhz;
};

const Machine kCore2 = {"GenuineIntel", Family6(0x17), false, "Intel(R) Core(TM)2 Duo", 2, 2400};
const Machine kCoreI = {"GenuineIntel", Family6(0x2a), true, "Intel(R) Core(TM) i7", 4, 2500};

class QelResourceMonitorTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        QelAppFrameworkLogInit();
        QelProcessorSetCpuIdHookForTesting(Cpu::Hook);
    }
    void TearDown() override
    {
        // Both settings live outside the fixture object, so they are cleared here, while root_
        // still exists, and do not reach the next test.
        QelProcessorSetCpuIdHookForTesting(nullptr);
        QelProcessorSetFixtureRootForTesting(nullptr);
        QelOsUninitialize();
    }

    // Makes m the current processor. It may be called again within a test, and a monitor is
    // constructed only after it, so that it meets the new machine.
    void Use(const Machine& m)
    {
        snprintf(Cpu::vendor, sizeof Cpu::vendor, "%s", m.vendor);
        Cpu::leaf1Eax = m.eax;
        Cpu::hyperThreading = m.hyperThreading;
        // The copy below writes no terminator, so without this a shorter brand would keep the tail
        // of the previous one, and a null brand would keep all of it.
        memset(Cpu::brand, 0, sizeof Cpu::brand);
        if (m.brand)
            memcpy(Cpu::brand, m.brand, strlen(m.brand));
        // Two logical processors per core with hyper-threading.
        const unsigned threads = m.hyperThreading ? 2 : 1;
        const std::string cpu = root_.Path() + "/sys/devices/system/cpu";
        // A smaller machine must not inherit the processors of a larger one: after kCoreI, cpu4 to
        // cpu7 would still be there for a machine with four.
        std::filesystem::remove_all(root_.Path() + "/sys");
        std::filesystem::create_directories(cpu + "/cpu0/cpufreq");
        // The kernel's range format is inclusive: 4 cores with 2 threads each give "0-7".
        Write(cpu + "/present", "0-" + std::to_string(m.cores * threads - 1) + "\n");
        for (unsigned i = 0; i < m.cores * threads; ++i)
        {
            const std::string topology = cpu + "/cpu" + std::to_string(i) + "/topology";
            std::filesystem::create_directories(topology);
            Write(topology + "/physical_package_id", "0\n");
            // Threads of one core share its id: with 4 cores and 8 logical processors, cpu1 and
            // cpu5 both say core 1.
            Write(topology + "/core_id", std::to_string(i % m.cores) + "\n");
        }
        // cpufreq counts in kHz, so 2400 MHz is written as 2400000. Only cpu0 gets a speed.
        Write(cpu + "/cpu0/cpufreq/cpuinfo_max_freq", std::to_string(m.mhz * 1000) + "\n");
        SetStat(1000, 1000);
        QelProcessorSetFixtureRootForTesting(root_.Path().c_str());
    }
    // The first /proc/stat line with these idle and busy ticks.
    void SetStat(unsigned long long idle, unsigned long long busy)
    {
        std::filesystem::create_directories(root_.Path() + "/proc");
        // The columns are user, nice, system and idle; all busy ticks are booked as user time.
        Write(root_.Path() + "/proc/stat",
              "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + "\n");
    }
    // ASSERT_NE needs a function returning void and leaves only this one, so after a failed open
    // the caller carries on with the test already marked as failed.
    static void Write(const std::string& path, const std::string& text)
    {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        fputs(text.c_str(), f);
        fclose(f);
    }

    qeltest::TempFolder root_{"qel-monitor-"};
};

// A machine and what the monitor must answer for it at the default shares. In each row encoding is
// 2970 times the adjusted score and decoding four times encoding, e.g. 4800 x 2970 = 14256000.
struct Case
{
    const char* name;
    Machine machine;
    uint32_t score, adjusted, encoding, decoding;
    bool coreI7;
};

// The expected scores are cores x MHz times a factor for the kind of processor: 1 for Core2 (2 x
// 2400 = 4800), 9/5 for kCoreI (10000 becomes 18000), 81/100 for AMD (12000 becomes 9720) and 3/5
// for the rest (8000 becomes 4800).
TEST_F(QelResourceMonitorTest, RatingsAndBudgets)
{
    const Machine amd = {"AuthenticAMD", 0x00a00f10, false, nullptr, 4, 3000};
    const Machine other = {"GenuineIntel", Family6(0x1c), false, nullptr, 4, 2000}; // Atom
    Machine score7001 = other;
    score7001.cores = 1;
    score7001.mhz = 11668; // 11668 x 3 / 5 = 7000.8
    Machine model15 = {"GenuineIntel", Family6(0x0f), false, "Intel(R) Core(TM)2 CPU", 2, 2000};
    // The same CPUID model with another brand, so the brand string alone decides between factor 1
    // (4000) and 3/5 (2400).
    Machine model15NoBrand = model15;
    model15NoBrand.brand = "Intel(R) Xeon(R) CPU";
    const Case cases[] = {
        {"Core2", kCore2, 4800, 4800, 14256000, 57024000, false},
        {"Core i7 with hyper-threading", kCoreI, 18000, 44000, 130680000, 522720000, true},
        {"AMD", amd, 9720, 12440, 36946800, 147787200, false},
        {"neither", other, 4800, 4800, 14256000, 57024000, false},
        // Above 7000 with 3 cores or fewer the curve is cut to four fifths,
        // and encoding keeps the plain score.
        {"score 7001, one core", score7001, 7000, 7000, 20790000, 83160000, false},
        {"model 15 with the brand", model15, 4000, 4000, 11880000, 47520000, false},
        {"model 15 without it", model15NoBrand, 2400, 2400, 7128000, 28512000, false},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        Use(k.machine);
        QelResourceMonitor m;
        QelResourceMonitorConstruct(&m);
        // Physical cores are expected: kCoreI lists eight logical processors and must still answer
        // 4.
        EXPECT_EQ(QelResourceMonitorGetNumProcessors(&m), k.machine.cores);
        EXPECT_EQ(QelResourceMonitorGetScore(&m), k.score);
        EXPECT_EQ(QelResourceMonitorGetAdjustedScore(&m), k.adjusted);
        EXPECT_EQ(QelResourceMonitorGetEncodingRate(&m), k.encoding);
        EXPECT_EQ(QelResourceMonitorGetDecodingRate(&m), k.decoding);
        EXPECT_EQ(QelResourceMonitorGetCoreI7(&m), k.coreI7);
        EXPECT_EQ(QelResourceMonitorGetEncodingCpuPct(&m), 50u);
        EXPECT_EQ(QelResourceMonitorGetDecodingCpuPct(&m), 50u);
        QelResourceMonitorDestruct(&m);
    }
}

TEST_F(QelResourceMonitorTest, AdjustedScoreCurve)
{
    // One Core2 core at s MHz scores s; four cores at s/4 score s as well.
    struct Point
    {
        unsigned cores, mhz;
        uint32_t adjusted;
    };
    // The four-core points lie on straight pieces that get steeper: slope 2 from 7000 to 10000, 3
    // to 13000, 4 to 16000 and 5 to 19000. The one-core points take four fifths of that and drop
    // the fraction: 10001 gives 13003 x 4 / 5 = 10402.4, so 10402.
    const Point points[] = {
        {4, 1750, 7000},   {1, 7001, 5601},  {4, 2500, 13000}, {4, 4750, 49000},
        {1, 10001, 10402}, {4, 4000, 34000}, {4, 3250, 22000},
    };
    for (const Point& p : points)
    {
        SCOPED_TRACE(std::to_string(p.cores) + " x " + std::to_string(p.mhz));
        Machine m = kCore2;
        m.cores = p.cores;
        m.mhz = p.mhz;
        Use(m);
        QelResourceMonitor monitor;
        QelResourceMonitorConstruct(&monitor);
        EXPECT_EQ(QelResourceMonitorGetAdjustedScore(&monitor), p.adjusted);
        QelResourceMonitorDestruct(&monitor);
    }
}

// With 32-bit products the decode comparison of a hyper-threaded eight-core
// processor at 3 GHz wraps and lets a budget above the cap through; 64 cores
// wrap the budget itself. Both stay at their caps.
TEST_F(QelResourceMonitorTest, BigMachinesGetCappedBudgets)
{
    for (unsigned cores : {8u, 64u})
    {
        SCOPED_TRACE(cores);
        Machine m = kCoreI;
        m.cores = cores;
        m.mhz = 3000;
        Use(m);
        QelResourceMonitor monitor;
        QelResourceMonitorConstruct(&monitor);
        EXPECT_EQ(QelResourceMonitorGetDecodingRate(&monitor), 1887436800u);
        EXPECT_EQ(QelResourceMonitorGetEncodingRate(&monitor), 1028505600u);
        // The capturer's share 55: cap 935005000.
        QelResourceMonitorSetEncodingCpuPct(&monitor, 55);
        // The cap shrinks as the share grows: 1028505600 x 50 / 55 is about 935005090, and the
        // expected value is that cut to whole hundreds.
        EXPECT_EQ(QelResourceMonitorGetEncodingRate(&monitor), 935005000u);
        QelResourceMonitorDestruct(&monitor);
    }
}

TEST_F(QelResourceMonitorTest, ShareOfZeroIsRefused)
{
    Use(kCore2);
    // Capturing starts before the monitor is constructed, so that anything logged during
    // construction can be found by the checks below.
    qeltest::LogCapture log({"QelAppFramework"},
                            qeltest::LogLevels(QEL_LOG_LEVEL_FATAL, QEL_LOG_LEVEL_DEBUG),
                            qeltest::LogCapture::kLevelMessage);
    QelResourceMonitor m;
    QelResourceMonitorConstruct(&m);
    QelResourceMonitorSetEncodingCpuPct(&m, 0);
    QelResourceMonitorSetDecodingCpuPct(&m, 0);
    EXPECT_EQ(QelResourceMonitorGetEncodingCpuPct(&m), 50u);
    EXPECT_EQ(QelResourceMonitorGetDecodingCpuPct(&m), 50u);
    EXPECT_EQ(log.Count(QEL_LOG_LEVEL_WARNING, "CPU percentage of 0"), 2u);
    // A refused share leaves the rate as it was, the Core2 figure for 50 percent.
    EXPECT_EQ(QelResourceMonitorGetEncodingRate(&m), 14256000u);
    QelResourceMonitorSetDecodingCpuPct(&m, 30);
    EXPECT_EQ(QelResourceMonitorGetDecodingCpuPct(&m), 30u);
    EXPECT_TRUE(log.Contains("INFO CPU Score = 4800 & Adjusted CPU Score = 4800"));
    EXPECT_TRUE(log.Contains("INFO Core2 detected."));
    QelResourceMonitorDestruct(&m);
}

// Usage is measured between samples, and each calculation makes its own sample the next starting
// point, so the order of calls matters here.
TEST_F(QelResourceMonitorTest, CpuUsage)
{
    Use(kCore2);
    QelResourceMonitor m;
    QelResourceMonitorConstruct(&m); // idle 1000 of 2000
    SetStat(1300, 1700);             // 300 idle of 1000 more
    // 700 busy of 1000 new ticks is 70. The next call sees no new ticks and falls back to the
    // totals: 1700 of 3000 is 56.7, rounded to 57.
    EXPECT_EQ(QelResourceMonitorCalcCpuUsage(&m), 70u);
    // Nothing elapsed: the usage of the whole sample.
    EXPECT_EQ(QelResourceMonitorCalcCpuUsage(&m), 57u);
    // A zero total twice: 0.
    SetStat(0, 0);
    // This call only makes the zero sample the previous one, so its result is ignored; the next
    // has neither new ticks nor a total to divide by.
    QelResourceMonitorCalcCpuUsage(&m);
    EXPECT_EQ(QelResourceMonitorCalcCpuUsage(&m), 0u);
    QelResourceMonitorDestruct(&m);
}

} // namespace
