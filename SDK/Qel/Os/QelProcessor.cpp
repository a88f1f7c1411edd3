/*
 * Answers questions about the processor from four sources: files under /proc and /sys, sysconf,
 * uname and the CPUID instruction. File reads go through PathOf, which adds the test root, and
 * CPUID reads go through CpuId, which can be diverted to a hook, so tests can replace both. The id
 * and name texts are cached under a mutex; topology, speed, load and CPUID answers are fetched
 * anew on each call. Where a source is missing, the functions fall back to another source or a
 * fixed value, or report that the feature is absent.
 */
#include "QelProcessor.h"

#include <cpuid.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include "QelOsTesting.h"

namespace
{

// ---- Platform access: fixture root and CPUID hook ----------------------------

std::mutex g_rootMutex;
std::string g_root; // prefixed to /proc and /sys paths; empty for the real files
std::atomic<QelProcessorCpuIdFn> g_cpuIdHook{nullptr};

// Texts fetched on first use and kept for the life of the process.
std::mutex g_textMutex;
char g_idText[256];
char g_nameText[256];
bool g_haveId = false;
bool g_haveName = false;

// Returns a copy built under the lock, so a caller can open the file after another thread has
// changed the root.
std::string PathOf(const char* path)
{
    std::lock_guard<std::mutex> lock(g_rootMutex);
    return g_root + path;
}

// Reads a whole small file; false when it cannot be opened.
bool ReadFile(const char* path, std::string* text)
{
    FILE* f = fopen(PathOf(path).c_str(), "r");
    if (f == nullptr)
        return false;
    text->clear();
    char buf[4096];
    QelSizeT n;
    // Reads until nothing more comes instead of asking for the size first, because /proc files
    // report a size of 0.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text->append(buf, n);
    fclose(f);
    return true;
}

std::string Trim(std::string s)
{
    QelSizeT b = s.find_first_not_of(" \t\r\n");
    QelSizeT e = s.find_last_not_of(" \t\r\n");
    // Text made up of white space alone has no first character to keep and gives an empty string;
    // the test also keeps the subtraction from working on npos.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Accepts a file that holds one decimal number and white space around it. The value may have been
// written even when the result is false.
bool ReadUnsigned(const char* path, unsigned long long* value)
{
    std::string text;
    if (!ReadFile(path, &text))
        return false;
    text = Trim(text);
    if (text.empty())
        return false;
    char* end = nullptr;
    *value = strtoull(text.c_str(), &end, 10);
    // Anything left after the digits, as in "12abc", makes the read fail. A "-1" is accepted by
    // strtoull and becomes the largest value, which still works as a key for grouping cores.
    return end != nullptr && *end == '\0';
}

// Parses a kernel CPU list such as "0-3,8,10-11".
bool ParseCpuList(const std::string& text, std::set<unsigned>* cpus)
{
    const char* p = text.c_str();
    while (*p != '\0' && *p != '\n')
    {
        char* end = nullptr;
        unsigned long first = strtoul(p, &end, 10);
        // No digits were consumed, so the list is malformed; without this test the loop would not
        // move on.
        if (end == p)
            return false;
        unsigned long last = first;
        p = end;
        if (*p == '-')
        {
            ++p;
            last = strtoul(p, &end, 10);
            // Refuses "3-", a descending range such as "5-2", and a range wide enough to make the
            // loop below run very long on a damaged file.
            if (end == p || last < first || last - first > 65536)
                return false;
            p = end;
        }
        // The example "0-3,8,10-11" yields 4 + 1 + 2 = 7 CPUs; the set merges numbers listed
        // twice.
        for (unsigned long c = first; c <= last; ++c)
            cpus->insert(unsigned(c));
        if (*p == ',')
            ++p;
    }
    return !cpus->empty();
}

// On false the set may hold part of a list, so callers must not use it then.
bool PresentCpus(std::set<unsigned>* cpus)
{
    std::string text;
    return ReadFile("/sys/devices/system/cpu/present", &text) && ParseCpuList(Trim(text), cpus);
}

// Fills regs in the order EAX, EBX, ECX, EDX. It does not check that the leaf exists; callers that
// go beyond the basic leaves compare with the highest leaf first.
void CpuId(QelUint leaf, QelUint subLeaf, QelUint regs[4])
{
    // Loaded once into a local variable, so that a hook removed by another thread cannot turn null
    // between the test and the call.
    if (QelProcessorCpuIdFn hook = g_cpuIdHook.load())
    {
        hook(leaf, subLeaf, regs);
        return;
    }
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, subLeaf, a, b, c, d);
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
}

QelUint Leaf1Eax()
{
    QelUint r[4];
    CpuId(1, 0, r);
    return r[0];
}

// The register index follows CpuId: 2 is ECX and 3 is EDX, the two that hold the leaf 1 feature
// flags.
bool Leaf1Bit(int reg, int bit)
{
    QelUint r[4];
    CpuId(1, 0, r);
    return (r[reg] >> bit) & 1;
}

// Leaf 1 EAX fields.
QelUint ExtFamily(QelUint eax)
{
    // An EAX of 0x000906ea splits into extended family 0, extended model 9, family 6, model 0xe
    // and stepping 0xa.
    return (eax >> 20) & 0xff;
}
QelUint ExtModel(QelUint eax)
{
    return (eax >> 16) & 0xf;
}
QelUint FamilyField(QelUint eax)
{
    return (eax >> 8) & 0xf;
}
QelUint ModelField(QelUint eax)
{
    return (eax >> 4) & 0xf;
}

// Intel signatures: family, extended model * 16 + model, model code. Every
// row has extended family 0.
struct IntelSignature
{
    uint8_t family;
    uint8_t model;
    // Index into kModelNames.
    uint8_t code;
};

// Searched from the start by QelProcessorGetModel. No pair of family and model occurs twice, so
// the order of the rows does not affect the result.
constexpr IntelSignature kIntelSignatures[] = {
    {0x4, 0x00, 1},  {0x4, 0x01, 1},  {0x4, 0x02, 2},  {0x4, 0x03, 3},  {0x4, 0x07, 3},
    {0x4, 0x04, 4},  {0x4, 0x05, 5},  {0x4, 0x08, 6},  {0x5, 0x01, 7},  {0x5, 0x02, 7},
    {0x5, 0x03, 7},  {0x5, 0x04, 8},  {0x6, 0x01, 9},  {0x6, 0x03, 10}, {0x6, 0x05, 10},
    {0x6, 0x06, 11}, {0x6, 0x16, 11}, {0x6, 0x15, 12}, {0x6, 0x07, 13}, {0x6, 0x08, 13},
    {0x6, 0x0a, 13}, {0x6, 0x0b, 13}, {0x6, 0x09, 14}, {0x6, 0x0d, 14}, {0x6, 0x0e, 15},
    {0x6, 0x0f, 16}, {0x6, 0x17, 16}, {0xf, 0x00, 17}, {0xf, 0x01, 17}, {0xf, 0x02, 17},
    {0xf, 0x03, 17}, {0xf, 0x04, 17}, {0xf, 0x06, 17}, {0x6, 0x1c, 18}, {0x6, 0x26, 18},
    {0x6, 0x1d, 20}, {0x6, 0x2e, 20}, {0x6, 0x2f, 20}, {0x6, 0x1a, 19}, {0x6, 0x1e, 19},
    {0x6, 0x25, 19}, {0x6, 0x2a, 19}, {0x6, 0x2c, 19}, {0x6, 0x2d, 19}, {0x6, 0x3a, 19},
    {0x6, 0x3c, 19}, {0x6, 0x3d, 19}, {0x6, 0x3f, 19}, {0x6, 0x45, 19}, {0x6, 0x46, 19},
    {0x6, 0x47, 19}, {0x6, 0x4e, 19}, {0x6, 0x4f, 19}, {0x6, 0x5e, 19}, {0x6, 0x8e, 19},
    {0x6, 0x9e, 19},
};
static_assert(sizeof(kIntelSignatures) / sizeof(kIntelSignatures[0]) == 56, "56 signatures");

// The position is the model code, so a name may not be moved without changing the codes in
// kIntelSignatures. Those rows use codes 1 to 20; the later names can be reached through
// QelProcessorModelGetName.
constexpr const char* kModelNames[] = {
    "Unknown",
    "Intel 486DX",
    "Intel 486SX",
    "Intel DX2",
    "Intel 486SL",
    "Intel SX2",
    "Intel DX4",
    "Intel Pentium",
    "Intel Pentium MMX",
    "Intel PentiumPro",
    "Intel PentiumII",
    "Intel Celeron",
    "Intel EP80579",
    "Intel PentiumIII",
    "Intel PentiumM",
    "Intel Core",
    "Intel Core2",
    "Intel Pentium4",
    "Intel Atom",
    "Intel Core i3/i5/i7",
    "Intel Xeon MP",
    "ARM Cortex-A5",
    "ARM Cortex-A7",
    "ARM Cortex-A8",
    "ARM Cortex-A9",
    "ARM Cortex-A15",
    "ARM Cortex-A17",
    "ARM Cortex-A53",
    "ARM Cortex-A57",
    "ARM Cortex-A72",
    "Qualcomm Snapdragon S1",
    "Qualcomm Snapdragon S3",
    "Qualcomm Snapdragon S4 Plus",
    "Qualcomm Snapdragon S4 Pro",
    "Apple A6",
    "Apple A7",
    "Apple A8",
};

// The index is an architecture code, not the version: code 9 is "7" and code 7 is "5TEJ".
constexpr const char* kArmArchNames[] = {"Unknown", "3",    "4",    "4T", "5", "5T",
                                         "5TE",     "5TEJ", "6TEJ", "7",  "8"};

// Set only by the ARM branch of initialisation; stay 0 on x86-64.
QelInt g_armArch = 0;
QelInt g_vendor = 0;
QelInt g_model = 0;
bool g_neon = false;

} // namespace

void QelProcessorSetFixtureRootForTesting(QelCStr root)
{
    {
        // This lock is released before the next one is taken. QelProcessorGetId holds g_textMutex
        // while PathOf takes g_rootMutex, so nesting them here the other way round could deadlock.
        std::lock_guard<std::mutex> lock(g_rootMutex);
        g_root = root != nullptr ? root : "";
    }
    std::lock_guard<std::mutex> lock(g_textMutex);
    // The buffers keep their old text; the next QelProcessorGetId or QelProcessorGetName
    // overwrites it in place.
    g_haveId = g_haveName = false;
}

void QelProcessorSetCpuIdHookForTesting(QelProcessorCpuIdFn fn)
{
    g_cpuIdHook.store(fn);
}

QelBool QelProcessorInitialize()
{
    return true;
}
void QelProcessorUninitialize() {}

QelUint QelProcessorGetNumPhysicalCores()
{
    // Distinct (package, core) pairs over the present CPUs.
    std::set<unsigned> cpus;
    if (PresentCpus(&cpus))
    {
        // Core ids can repeat from one package to the next, so the package is part of the key.
        // Four CPUs with the pairs (0,0), (0,1), (0,0), (0,1) count as 2 cores.
        std::set<std::pair<unsigned long long, unsigned long long>> cores;
        bool ok = true;
        for (unsigned cpu : cpus)
        {
            char pkgPath[128], corePath[128];
            snprintf(pkgPath, sizeof(pkgPath),
                     "/sys/devices/system/cpu/cpu%u/topology/physical_package_id", cpu);
            snprintf(corePath, sizeof(corePath), "/sys/devices/system/cpu/cpu%u/topology/core_id",
                     cpu);
            unsigned long long pkg = 0, core = 0;
            if (!ReadUnsigned(pkgPath, &pkg) || !ReadUnsigned(corePath, &core))
            {
                // One unreadable CPU discards the whole count, as a partial one would be too low.
                ok = false;
                break;
            }
            cores.insert({pkg, core});
        }
        if (ok && !cores.empty())
            return QelUint(cores.size());
    }
    // The fallback counts logical processors, so it can exceed the number of cores. A failed call
    // gives -1 and is reported as 1.
    long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? QelUint(n) : 1;
}

QelUint QelProcessorGetNumLogicalCores()
{
    std::set<unsigned> cpus;
    if (PresentCpus(&cpus))
        return QelUint(cpus.size());
    long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? QelUint(n) : 1;
}

// Gives the speed in MHz.
QelUint QelProcessorGetSpeed()
{
    // The highest frequency first, then the current one, then a fixed guess.
    unsigned long long khz = 0;
    // The file holds kHz: 3400000 gives 3400. A value below 1000 would give 0 and is passed over.
    if (ReadUnsigned("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", &khz) &&
        khz / 1000 != 0)
        return QelUint(khz / 1000);
    std::string text;
    if (ReadFile("/proc/cpuinfo", &text))
    {
        QelSizeT pos = text.find("cpu MHz");
        if (pos != std::string::npos)
        {
            QelSizeT colon = text.find(':', pos);
            if (colon != std::string::npos)
            {
                double mhz = strtod(text.c_str() + colon + 1, nullptr);
                // The lower bound rejects text that strtod cannot parse, which gives 0; the upper
                // bound keeps the conversion within range. The fraction is dropped, so 2893.202
                // gives 2893.
                if (mhz >= 1.0 && mhz < 1e7)
                    return QelUint(mhz);
            }
        }
    }
    return 4096;
}

// Returns a pointer to a static buffer that the caller must not free. "Unknown" is cached like a
// real text, so an unreadable file is not tried again until the fixture root is set.
QelCStr QelProcessorGetId()
{
    std::lock_guard<std::mutex> lock(g_textMutex);
    if (!g_haveId)
    {
        std::string text;
        if (!ReadFile("/sys/class/dmi/id/product_name", &text) || (text = Trim(text)).empty())
            text = "Unknown";
        // Text beyond 255 characters is cut off.
        snprintf(g_idText, sizeof(g_idText), "%s", text.c_str());
        g_haveId = true;
    }
    return g_idText;
}

// The machine field of uname, for example "x86_64", cached in the same way as the id.
QelCStr QelProcessorGetName()
{
    std::lock_guard<std::mutex> lock(g_textMutex);
    if (!g_haveName)
    {
        struct utsname u;
        snprintf(g_nameText, sizeof(g_nameText), "%s", uname(&u) == 0 ? u.machine : "Unknown");
        g_haveName = true;
    }
    return g_nameText;
}

void QelProcessorGetTimes(QelProcessorTimes* times)
{
    // The first line of /proc/stat: user nice system idle iowait irq softirq
    // steal ... in clock ticks. Time waiting for I/O counts as idle; the
    // guest columns are already part of user and nice.
    std::string text;
    unsigned long long v[8] = {};
    // The space after "cpu" picks the line that sums up all processors rather than one such as
    // "cpu0".
    if (ReadFile("/proc/stat", &text) && text.compare(0, 4, "cpu ") == 0)
    {
        int n = sscanf(text.c_str() + 4, "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                       &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
        // Idle is the fourth column, so fewer than four numbers are of no use; columns missing
        // after that count as 0.
        if (n >= 4)
        {
            QelUint64 total = 0;
            for (int i = 0; i < n; ++i)
                total += v[i];
            // For "cpu 100 0 50 800 50 0 0 0" idle is 800 + 50 = 850 and total is 1000.
            times->idle = v[3] + (n > 4 ? v[4] : 0);
            times->total = total;
            return;
        }
    }
    // Without usable data the record describes a fully idle machine, and the nonzero total keeps
    // the usage calculation from dividing by 0.
    times->idle = 1;
    times->total = 1;
}

// Leaves the fields unset; they must be filled, for example by QelProcessorGetTimes, before they
// are read.
QelProcessorTimes* QelProcessorTimesConstructDefault(QelProcessorTimes* times)
{
    return times;
}

QelProcessorTimes* QelProcessorTimesConstructCopy(QelProcessorTimes* dst,
                                                  const QelProcessorTimes* src)
{
    dst->idle = src->idle;
    dst->total = src->total;
    return dst;
}

QelProcessorTimes* QelProcessorTimesAssign(QelProcessorTimes* dst, const QelProcessorTimes* src)
{
    return QelProcessorTimesConstructCopy(dst, src);
}

void QelProcessorTimesDestruct(QelProcessorTimes*) {}

// Returns the busy share between two samples as a whole percentage.
QelUint QelProcessorTimesCalcAvgUsage(const QelProcessorTimes* previous,
                                      const QelProcessorTimes* current)
{
    QelUint64 dTotal = current->total - previous->total;
    QelUint64 dIdle = current->idle - previous->idle;
    QelUint64 idle, total;
    if (dTotal != 0)
    {
        idle = dIdle;
        total = dTotal;
    }
    else if (current->total != 0)
    {
        // Both samples have the same total, so no interval can be measured; the average over the
        // whole of the current counters is used instead.
        idle = current->idle;
        total = current->total;
    }
    else
    {
        return 0;
    }
    // Adding half the total rounds to the nearest percent. From idle 850 of 1000 to idle 900 of
    // 1200 the differences are 50 and 200, so (5000 + 100) / 200 = 25 and the usage is 75.
    QelUint64 idlePercent = (100 * idle + total / 2) / total;
    // Counters that went backwards or an idle count above the total would
    // underflow; clamp so the result stays a percentage.
    return idlePercent >= 100 ? 0 : QelUint(100 - idlePercent);
}

QelBool QelProcessorHaveX86CpuId()
{
    return true;
}

QelBool QelProcessorGetX86CpuId(QelUint leaf, QelUint* eax, QelUint* ebx, QelUint* ecx,
                                QelUint* edx)
{
    return QelProcessorGetX86CpuIdIndex(leaf, 0, eax, ebx, ecx, edx);
}

// The four output pointers must be valid, as each is written without a test.
QelBool QelProcessorGetX86CpuIdIndex(QelUint leaf, QelUint subLeaf, QelUint* eax, QelUint* ebx,
                                     QelUint* ecx, QelUint* edx)
{
    QelUint r[4];
    CpuId(leaf, subLeaf, r);
    *eax = r[0];
    *ebx = r[1];
    *ecx = r[2];
    *edx = r[3];
    return true;
}

QelUint QelProcessorGetMaxX86CpuIdFunction(QelBool extended)
{
    QelUint r[4];
    // The first leaf of the basic or of the extended range reports the highest leaf of that range
    // in EAX.
    CpuId(extended ? 0x80000000u : 0, 0, r);
    return r[0];
}

// Needs a buffer of 13 bytes.
QelBool QelProcessorGetX86VendorId(char* buffer)
{
    QelUint r[4];
    CpuId(0, 0, r);
    // The text lies in EBX, EDX, ECX, in that order: "Genu", "ineI", "ntel".
    memcpy(buffer, &r[1], 4);
    memcpy(buffer + 4, &r[3], 4);
    memcpy(buffer + 8, &r[2], 4);
    buffer[12] = '\0';
    return true;
}

// Needs a buffer of up to 49 bytes. On false the buffer has not been written.
QelBool QelProcessorGetX86ProcessorBrandString(char* buffer)
{
    if (QelProcessorGetMaxX86CpuIdFunction(true) < 0x80000004u)
        return false;
    char raw[49];
    // Each of the three leaves supplies 16 characters, which land at offsets 0, 16 and 32.
    for (QelUint i = 0; i < 3; ++i)
    {
        QelUint r[4];
        CpuId(0x80000002u + i, 0, r);
        memcpy(raw + 16 * i, r, 16);
    }
    raw[48] = '\0';
    const char* p = raw;
    // Some processors pad the name with spaces at the front. The terminator set above also stops
    // the scan if all 48 characters are used.
    while (*p == ' ')
        ++p;
    QelSizeT n = strlen(p);
    memmove(buffer, p, n);
    buffer[n] = '\0';
    return true;
}

QelInt QelProcessorGetVendor()
{
    if (g_vendor != 0)
        return g_vendor;
    char vendor[13];
    QelProcessorGetX86VendorId(vendor);
    if (strcmp(vendor, "GenuineIntel") == 0)
        return QEL_PROCESSOR_VENDOR_INTEL;
    if (strcmp(vendor, "AuthenticAMD") == 0)
        return QEL_PROCESSOR_VENDOR_AMD;
    return QEL_PROCESSOR_VENDOR_OTHER;
}

QelUint QelProcessorGetX86FamilyId()
{
    QelUint eax = Leaf1Eax();
    QelUint family = FamilyField(eax);
    // AMD defines the extended family only for base family 15; for the other vendors a nonzero
    // value is always added. An EAX of 0x00800f11 has family 15 and extended family 8, which gives
    // 23.
    if (ExtFamily(eax) != 0 &&
        (family == 15 || QelProcessorGetVendor() != QEL_PROCESSOR_VENDOR_AMD))
        family += ExtFamily(eax);
    return family;
}

QelUint QelProcessorGetX86ModelId()
{
    QelUint eax = Leaf1Eax();
    QelUint model = ModelField(eax);
    // The same vendor rule as for the family. With extended model 9 and model 0xe the result is 9
    // * 16 + 14 = 158, or 0x9e.
    if (ExtModel(eax) != 0 &&
        (FamilyField(eax) == 15 || QelProcessorGetVendor() != QEL_PROCESSOR_VENDOR_AMD))
        model = ExtModel(eax) * 16 + model;
    return model;
}

QelUint QelProcessorGetX86SteppingId()
{
    return Leaf1Eax() & 0xf;
}

// Returns a code for QelProcessorModelGetName, where 0 means unknown. Processors from other
// vendors and Intel signatures outside the table give 0.
QelInt QelProcessorGetModel()
{
    if (g_model != 0)
        return g_model;
    if (QelProcessorGetVendor() != QEL_PROCESSOR_VENDOR_INTEL)
        return 0;
    QelUint eax = Leaf1Eax();
    // The table has no rows with an extended family, and comparing the base family alone could
    // match the wrong row.
    if (ExtFamily(eax) != 0)
        return 0;
    QelUint family = FamilyField(eax);
    QelUint model = ExtModel(eax) * 16 + ModelField(eax);
    // Family 6 with model 0x9e gives code 19, "Intel Core i3/i5/i7".
    for (const IntelSignature& s : kIntelSignatures)
        if (s.family == family && s.model == model)
            return s.code;
    return 0;
}

QelBool QelProcessorHasSse()
{
    return Leaf1Bit(3, 25);
}
QelBool QelProcessorHasSse2()
{
    return Leaf1Bit(3, 26);
}
// Reports the CPUID flag alone. It can also be set on packages with several cores and no second
// thread per core, so it does not prove that cores are shared.
QelBool QelProcessorHasHyperthreading()
{
    return Leaf1Bit(3, 28);
}
QelBool QelProcessorHasSse3()
{
    return Leaf1Bit(2, 0);
}
QelBool QelProcessorHasSsse3()
{
    return Leaf1Bit(2, 9);
}
QelBool QelProcessorHasSse4_1()
{
    return Leaf1Bit(2, 19);
}
QelBool QelProcessorHasSse4_2()
{
    return Leaf1Bit(2, 20);
}
QelBool QelProcessorHasAes()
{
    return Leaf1Bit(2, 25);
}

// AVX2 needs the instructions (leaf 7) and an operating system that saves
// the YMM registers (XCR0 bits 1 and 2, readable once OSXSAVE is set). Under
// a CPUID hook the OSXSAVE bit alone stands for the saved state, so tests
// steer both through the hook.
QelBool QelProcessorHasAvx2()
{
    QelUint r[4];
    CpuId(0, 0, r);
    // Leaf 7 may be read only if the processor has it. Bit 27 of ECX is OSXSAVE, without which
    // xgetbv below would raise an invalid-opcode fault; bit 28 is AVX.
    if (r[0] < 7 || !Leaf1Bit(2, 27) || !Leaf1Bit(2, 28))
        return false;
    CpuId(7, 0, r);
    if (((r[1] >> 5) & 1) == 0)
        return false;
    if (g_cpuIdHook.load() != nullptr)
        return true;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // Both bits must be set, because YMM registers span the SSE and the AVX state.
    return (lo & 6) == 6;
}

QelBool QelProcessorHasAvx512Vnni()
{
    // Also establishes that leaf 7 exists, so it can be read below without another test.
    if (!QelProcessorHasAvx2())
        return false;
    QelUint r[4];
    CpuId(7, 0, r);
    // Leaf 7: EBX bits 16 (foundation), 30 (byte and word), 31 (vector
    // length); ECX bits 1 (byte permutes) and 11 (byte dot products).
    const QelUint ebxBits = 1u << 16 | 1u << 30 | 1u << 31, ecxBits = 1u << 1 | 1u << 11;
    // The features are needed together, so a single missing bit is enough for false.
    if ((r[1] & ebxBits) != ebxBits || (r[2] & ecxBits) != ecxBits)
        return false;
    // XCR0: the SSE, AVX, opmask and both ZMM state components.
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // 0xe6 is made of bits 1 and 2 for SSE and AVX, bit 5 for the opmask registers, and bits 6 and
    // 7 for the ZMM state.
    return (lo & 0xe6) == 0xe6;
}

QelBool QelProcessorHasNeon()
{
    return g_neon;
}
// A result of 0 is turned into "Unknown" by QelProcessorArmArchitectureGetName.
QelInt QelProcessorGetArmArchitecture()
{
    return g_armArch;
}
QelBool QelProcessorHasArmCrypt()
{
    return false;
}
QelUint QelProcessorGetArmImplementer()
{
    return 0;
}
QelUint QelProcessorGetArmVariant()
{
    return 0;
}
QelUint QelProcessorGetArmPart()
{
    return 0;
}
QelUint QelProcessorGetArmRevision()
{
    return 0;
}

QelInt QelProcessorGetArch()
{
    return QEL_PROCESSOR_ARCH_X86_64;
}

// Accepts any number: the table has 37 names, so codes below 0 or above 36 give "Unknown". The
// text is static and must not be freed.
QelCStr QelProcessorModelGetName(QelInt model)
{
    if (model < 0 || model >= QelInt(sizeof(kModelNames) / sizeof(kModelNames[0])))
        return "Unknown";
    return kModelNames[model];
}

QelCStr QelProcessorArmArchitectureGetName(QelInt arch)
{
    // Code 0 would read "Unknown" from the table too, so starting at 1 gives the same answer; 10
    // is the last valid code.
    if (arch < 1 || arch >= QelInt(sizeof(kArmArchNames) / sizeof(kArmArchNames[0])))
        return "Unknown";
    return kArmArchNames[arch];
}
