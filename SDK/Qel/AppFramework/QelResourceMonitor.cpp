// The processor rating and the encode and decode budgets derived from it.
//
// Every product is taken in 64 bits and every budget saturates at its cap:
// with 32-bit products a hyper-threaded eight-core processor at 3 GHz
// already wraps the decode comparison ((value / share) x 100), which then
// lets a budget far above the cap through.
#include "QelResourceMonitor.h"

#include <algorithm>
#include <cstring>

#include "QelAppFrameworkInternal.h"

namespace
{

constexpr int32_t kModelCore2 = 16;
constexpr int32_t kModelCoreI = 19;
constexpr uint64_t kEncodingBase = 514252800; // cap numerator of the encode budget
constexpr uint64_t kDecodingBase = 943718400;

// Caps instead of wrapping: 5000000000 comes back as 4294967295.
uint32_t Saturate(uint64_t value)
{
    return uint32_t(std::min<uint64_t>(value, UINT32_MAX));
}

// Logs the processor's texts; the function name is part of the line.
void GetCpuInfo()
{
    QEL_LOG_INFO(QelAppFrameworkLogCategory(), "CPU = %s (%s)", QelProcessorGetId(),
                 QelProcessorGetName());
}

// value, unless (value / share) x 100 exceeds the cap (base / share) x 100.
uint32_t Budget(uint64_t value, uint64_t base, uint32_t share)
{
    // The share must not be 0; the constructor's 50 and the check in SetShare see to that. At a
    // share of 100, a value of 600000000 exceeds the encode cap of 514252800 and is replaced by
    // it.
    const uint64_t cap = (base / share) * 100;
    return Saturate((value / share) * 100 > cap ? cap : value);
}

void SetShare(uint32_t* field, uint32_t percentage, const char* which)
{
    if (percentage == 0)
    {
        QEL_LOG_WARNING(QelAppFrameworkLogCategory(),
                        "Ignoring a %s CPU percentage of 0; keeping %u", which, *field);
        return;
    }
    *field = percentage;
}

} // namespace

// Classifies the processor, picks the rating fraction, takes a first times sample and logs both
// scores. The processor count and the fraction must be set before the score functions are called
// at the end, since those read them.
QelResourceMonitor* QelResourceMonitorConstruct(QelResourceMonitor* m)
{
    const QelLogCategory log = QelAppFrameworkLogCategory();
    const int32_t model = QelProcessorGetModel();
    const int32_t vendor = QelProcessorGetVendor();
    (void)QelProcessorGetNumLogicalCores();
    GetCpuInfo();
    m->numProcessors = QelProcessorGetNumPhysicalCores();
    const uint32_t mhz = QelProcessorGetSpeed();
    bool core2 = false;
    bool hyperThreadedCoreI = false;
    if (model == kModelCore2)
    {
        core2 = true;
        // Model id 15 does not settle the question, so the brand string has to name Core(TM)2 as
        // well; one that cannot be read counts as no.
        if (QelProcessorGetX86ModelId() == 15)
        {
            // An x86 brand string has up to 48 characters, plus the terminator.
            char brand[49];
            core2 = QelProcessorGetX86ProcessorBrandString(brand) &&
                    std::strstr(brand, "Core(TM)2") != nullptr;
        }
    }
    else if (model == kModelCoreI)
    {
        // Gives this model the same full rating as Core2; it is the one branch that can earn the
        // hyper-threading bonus below.
        core2 = true;
        hyperThreadedCoreI = QelProcessorHasHyperthreading();
    }
    QEL_LOG_INFO(log, "Base CPU rating = %u MHz. (processors = %u, processor speed = %u MHz)",
                 Saturate(uint64_t(m->numProcessors) * mhz), m->numProcessors, mhz);
    if (core2)
    {
        m->ratingNumerator = 1;
        m->ratingDenominator = 1.0f;
        QEL_LOG_INFO(log, "Core2 detected.");
    }
    else if (vendor == QEL_PROCESSOR_VENDOR_AMD)
    {
        // The factor is kept as a fraction, here 81/100, so that the score can be multiplied in
        // integers and divided once.
        m->ratingNumerator = 81;
        m->ratingDenominator = 100.0f;
        QEL_LOG_INFO(log, "Not Core2, but AMD. CPU rating reduced by 19%%.");
    }
    else
    {
        m->ratingNumerator = 3;
        m->ratingDenominator = 5.0f;
        QEL_LOG_INFO(log, "Not Core2, not AMD. CPU rating reduced by 40%%.");
    }
    if (hyperThreadedCoreI)
    {
        // The bonus flag implies core2, so the fraction is 1/1 here and becomes 9/5, a factor of
        // 1.8.
        m->ratingNumerator *= 9;
        m->ratingDenominator *= 5.0f;
        QEL_LOG_INFO(log, "Core Ix with hyper threading detected. CPU rating increased by 80%%.");
    }
    m->encodingCpuPct = 50;
    m->decodingCpuPct = 50;
    QelProcessorTimesConstructDefault(&m->lastTimes);
    // This sample is the baseline for the first QelResourceMonitorCalcCpuUsage.
    QelProcessorGetTimes(&m->lastTimes);
    m->coreI7 = false;
    if (QelProcessorGetModel() == kModelCoreI)
    {
        m->coreI7 = QelProcessorHasHyperthreading();
        if (m->coreI7)
            QEL_LOG_INFO(log, "Intel Core iX CPU with Hyper-threading support Detected.");
    }
    QEL_LOG_INFO(log, "CPU Score = %d & Adjusted CPU Score = %d",
                 int32_t(QelResourceMonitorGetScore(m)),
                 int32_t(QelResourceMonitorGetAdjustedScore(m)));
    return m;
}

void QelResourceMonitorDestruct(QelResourceMonitor* m)
{
    QelProcessorTimesDestruct(&m->lastTimes);
}

uint32_t QelResourceMonitorGetScore(const QelResourceMonitor* m)
{
    // Cores x MHz x rating fraction: four hyper-threaded cores of the second model at 3000 MHz
    // give 4 x 3000 x 9 / 5 = 21600. The speed is queried on each call, not stored.
    const uint64_t product =
        uint64_t(m->numProcessors) * QelProcessorGetSpeed() * m->ratingNumerator;
    return Saturate(uint64_t(double(product) / double(m->ratingDenominator)));
}

uint32_t QelResourceMonitorGetAdjustedScore(const QelResourceMonitor* m)
{
    const uint64_t s = QelResourceMonitorGetScore(m);
    if (s <= 7000)
        return uint32_t(s);
    // The pieces have slopes 2 to 6 and meet at their ends: 10000 gives 13000 and the next piece
    // starts there. A score of 21600 gives 49000 + 6 x 2600 = 64600.
    uint64_t value;
    if (s <= 10000)
        value = 7000 + 2 * (s - 7000);
    else if (s <= 13000)
        value = 13000 + 3 * (s - 10000);
    else if (s <= 16000)
        value = 22000 + 4 * (s - 13000);
    else if (s <= 19000)
        value = 34000 + 5 * (s - 16000);
    else
        value = 49000 + 6 * (s - 19000);
    // Scores of up to 7000 have already returned, so this reduction applies just to the raised
    // ones.
    if (m->numProcessors <= 3)
        value = (4 * value) / 5;
    return Saturate(value);
}

bool QelResourceMonitorGetCoreI7(const QelResourceMonitor* m)
{
    return m->coreI7;
}

uint32_t QelResourceMonitorGetNumProcessors(const QelResourceMonitor* m)
{
    return m->numProcessors;
}

uint32_t QelResourceMonitorGetEncodingRate(const QelResourceMonitor* m)
{
    // With three processors or fewer the plain score is used, so neither the raise nor the 4/5
    // reduction applies. An adjusted score of 64600 gives 64600 x 2970 = 191862000, which is below
    // the cap at the default share.
    const uint64_t base = m->numProcessors > 3 ? QelResourceMonitorGetAdjustedScore(m)
                                               : QelResourceMonitorGetScore(m);
    return Budget(base * 2970, kEncodingBase, m->encodingCpuPct);
}

uint32_t QelResourceMonitorGetDecodingRate(const QelResourceMonitor* m)
{
    // Decoding uses the adjusted score for any number of processors: 64600 x 11880 = 767448000.
    return Budget(uint64_t(QelResourceMonitorGetAdjustedScore(m)) * 11880, kDecodingBase,
                  m->decodingCpuPct);
}

void QelResourceMonitorSetEncodingCpuPct(QelResourceMonitor* m, uint32_t percentage)
{
    SetShare(&m->encodingCpuPct, percentage, "encoding");
}

uint32_t QelResourceMonitorGetEncodingCpuPct(const QelResourceMonitor* m)
{
    return m->encodingCpuPct;
}

void QelResourceMonitorSetDecodingCpuPct(QelResourceMonitor* m, uint32_t percentage)
{
    SetShare(&m->decodingCpuPct, percentage, "decoding");
}

uint32_t QelResourceMonitorGetDecodingCpuPct(const QelResourceMonitor* m)
{
    return m->decodingCpuPct;
}

uint32_t QelResourceMonitorCalcCpuUsage(QelResourceMonitor* m)
{
    QelProcessorTimes now;
    QelProcessorTimesConstructDefault(&now);
    QelProcessorGetTimes(&now);
    // The average covers the time since the previous sample, whoever took it, so two independent
    // callers shorten each other's interval.
    const uint32_t usage = QelProcessorTimesCalcAvgUsage(&m->lastTimes, &now);
    QelProcessorTimesAssign(&m->lastTimes, &now);
    QelProcessorTimesDestruct(&now);
    return usage;
}
