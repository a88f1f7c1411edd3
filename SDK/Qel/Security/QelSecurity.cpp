/*
 * Brings the security module up and down and connects it to the process random pool. It probes the
 * processor, gathers entropy from the clocks and /dev/urandom, and counts references so that only
 * the first initialise and the last uninitialise do real work. Loading the image registers the
 * random source and takes one reference; opening the pool's generator takes another, so the parts
 * stay up while either holds on.
 */
#include "QelSecurity.h"

#include <cpuid.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "QelAes.h"
#include "QelHmac.h"
#include "SDK/Qel/Os/QelRandom.h"
#include "QelSecureRandom.h"
#include "QelSecurityInternal.h"
#include "QelSha1.h"
#include "QelSecurityTesting.h"

// ---- Processor probes --------------------------------------------------------

namespace
{

// Atomic, so a test may swap the hook while another thread is probing.
std::atomic<QelSecurityCpuIdFn> g_cpuIdHook{nullptr};

void CpuId(uint32_t leaf, uint32_t subLeaf, uint32_t regs[4])
{
    if (QelSecurityCpuIdFn hook = g_cpuIdHook.load())
    {
        hook(leaf, subLeaf, regs);
        return;
    }
    unsigned a = 0, b = 0, c = 0, d = 0;
    // A leaf above the supported maximum is not queried, because the processor may answer with
    // data from another leaf. The registers stay 0 and the features read as absent.
    if (static_cast<uint32_t>(__get_cpuid_max(0, nullptr)) >= leaf)
        __cpuid_count(leaf, subLeaf, a, b, c, d);
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
}

bool Leaf1EcxBit(int bit)
{
    uint32_t regs[4];
    CpuId(1, 0, regs);
    return (regs[2] >> bit) & 1;
}

} // namespace

// Passing null brings back the real CPUID instruction.
void QelSecuritySetCpuIdHookForTesting(QelSecurityCpuIdFn fn)
{
    g_cpuIdHook.store(fn);
}

QelBool QelSecurityProcessorInitialize()
{
    return true;
}
void QelSecurityProcessorUninitialize() {}
QelBool QelSecurityProcessorHasSsse3()
{
    return Leaf1EcxBit(9);
}
QelBool QelSecurityProcessorHasAes()
{
    return Leaf1EcxBit(25);
}
QelBool QelSecurityProcessorHasSha()
{
    uint32_t regs[4];
    CpuId(7, 0, regs);
    // The SHA bit alone is not enough: SSE4.1 (bit 19) and SSSE3 (bit 9) must be there too.
    return ((regs[1] >> 29) & 1) && Leaf1EcxBit(19) && Leaf1EcxBit(9);
}
QelBool QelSecurityProcessorHasNeon()
{
    return false;
}
QelBool QelSecurityProcessorHasArmCrypt()
{
    return false;
}

// ---- Entropy -------------------------------------------------------------------

namespace
{
FILE* g_randomDevice = nullptr;
}

QelBool QelEntropyInitialize()
{
    if (g_randomDevice == nullptr)
        g_randomDevice = fopen("/dev/urandom", "rb");
    // Set before the first read, as setvbuf requires. A repeated call keeps the device already
    // open.
    if (g_randomDevice != nullptr)
        setvbuf(g_randomDevice, nullptr, _IONBF, 0); // nothing random left behind in a stdio buffer
    return g_randomDevice != nullptr;
}

void QelEntropyUninitialize()
{
    if (g_randomDevice != nullptr)
    {
        fclose(g_randomDevice);
        g_randomDevice = nullptr;
    }
}

QelSizeT QelEntropyGenerate(uint8_t* buffer, QelSizeT length)
{
    if (buffer == nullptr)
        return 0;
    struct timeval tv;
    struct timespec ts;
    // 24 bytes of clock values come first, so 25 is the least length that includes a byte from the
    // device. A request for 125 takes 101 bytes from it.
    bool ok = length >= 25 && g_randomDevice != nullptr && gettimeofday(&tv, nullptr) == 0 &&
              clock_gettime(CLOCK_MONOTONIC, &ts) == 0;
    if (ok)
    {
        // Bytes 0-15: the time of day as the platform's timeval (the padding
        // bytes are zero here); bytes 16-23: monotonic ticks in nanoseconds.
        static_assert(sizeof(struct timeval) == 16, "64-bit timeval expected");
        memset(buffer, 0, 24);
        int64_t sec = tv.tv_sec;
        int32_t usec = int32_t(tv.tv_usec);
        memcpy(buffer, &sec, 8);
        memcpy(buffer + 8, &usec, 4);
        // 2 s and 5 ns become 2000000005.
        uint64_t ticks = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
        memcpy(buffer + 16, &ticks, 8);
        ok = fread(buffer + 24, 1, length - 24, g_randomDevice) == length - 24;
    }
    if (!ok)
    {
        // A short read wipes the clock bytes as well; the caller gets the full length or 0.
        QelSecureWipe_(buffer, length);
        return 0;
    }
    return length;
}

// ---- Module life cycle ---------------------------------------------------------

namespace
{

// Initialisation runs one at a time (load time, init tables, the random
// pool's start-up), so the count needs no lock.
int32_t g_initCount = 0;

// Takes the parts down in the reverse of the order in which QelSecurityInitialize starts them.
void ShutDownParts()
{
    QelSecureRandomUninitialize();
    QelEntropyUninitialize();
    QelSha1Uninitialize();
    QelAesUninitialize();
    QelSecurityProcessorUninitialize();
}

} // namespace

// Takes a reference and starts the parts if it is the first. Each failure branch undoes just the
// earlier steps, in reverse, and leaves the count at 0, so a later call can try again from the
// start.
QelBool QelSecurityInitialize()
{
    if (g_initCount > 0)
    {
        ++g_initCount;
        return true;
    }
    if (!QelSecurityProcessorInitialize())
        return false;
    if (!QelAesInitialize())
    {
        QelSecurityProcessorUninitialize();
        return false;
    }
    if (!QelSha1Initialize())
    {
        QelAesUninitialize();
        QelSecurityProcessorUninitialize();
        return false;
    }
    if (!QelHmacSha1DoSelfTests() || !QelEntropyInitialize())
    {
        // Also reached when the HMAC test failed before the device was opened; closing is then a
        // no-op.
        QelEntropyUninitialize();
        QelSha1Uninitialize();
        QelAesUninitialize();
        QelSecurityProcessorUninitialize();
        return false;
    }
    if (!QelSecureRandomInitialize())
    {
        QelEntropyUninitialize();
        QelSha1Uninitialize();
        QelAesUninitialize();
        QelSecurityProcessorUninitialize();
        return false;
    }
    g_initCount = 1;
    return true;
}

void QelSecurityUninitialize()
{
    // Surplus calls are ignored, so the count cannot go negative.
    if (g_initCount <= 0)
        return;
    if (--g_initCount == 0)
        ShutDownParts();
}

QelBool QelSecurityIsInitialized()
{
    return g_initCount > 0;
}

QelBool QelSecurityDoSelfTest()
{
    if (QelAesDoSelfTests() && QelSha1DoSelfTests() && QelHmacSha1DoSelfTests() &&
        QelSecureRandomDoSelfTests())
        return true;
    // A failed test closes the module for all holders at once. With the count at 0, their later
    // uninitialise calls do nothing.
    ShutDownParts();
    g_initCount = 0;
    return false;
}

// ---- The process random source ----------------------------------------------

namespace
{

// The generator behind QelRandomGetBytes. The random pool calls these under
// its own mutex, which serialises the generator.
QelSecureRandomGenerator g_poolGenerator;

// Holds its own module reference for as long as the pool is open, and gives it back if the
// generator cannot be built.
QelBool PoolSourceOpen()
{
    if (!QelSecurityInitialize())
        return false;
    if (QelSecureRandomGeneratorConstruct(&g_poolGenerator, nullptr, 0) == nullptr)
    {
        QelSecurityUninitialize();
        return false;
    }
    return true;
}

void PoolSourceClose()
{
    // The generator goes first, while the module it relies on is still up.
    QelSecureRandomGeneratorDestruct(&g_poolGenerator);
    QelSecurityUninitialize();
}

QelBool PoolSourceGenerate(uint8_t* buffer, QelSizeT length)
{
    return QelSecureRandomGeneratorGenerate(&g_poolGenerator, buffer, length);
}

const QelRandomSourceOps kPoolSource = {PoolSourceOpen, PoolSourceClose, PoolSourceGenerate};

} // namespace

QelBool QelSecurityRunStaticInitialization()
{
    // Registered before initialisation, so the pool has its source even if that fails;
    // PoolSourceOpen then tries to initialise again.
    QelRandomSetSource(&kPoolSource);
    return QelSecurityInitialize();
}

void QelSecurityRunStaticUninitialization()
{
    QelSecurityUninitialize();
}

// The image holds one reference from load to unload. The linker is told to
// keep this object (see CMakeLists.txt) so that every program linking the
// library gets the reference and the random source.
extern "C"
{
    // Nobody can receive a result at load time, so it is dropped here.
    __attribute__((constructor)) void QelSecurityLoadTimeInit_()
    {
        (void)QelSecurityRunStaticInitialization();
    }
    __attribute__((destructor)) void QelSecurityUnloadTimeUninit_()
    {
        QelSecurityRunStaticUninitialization();
    }
}
