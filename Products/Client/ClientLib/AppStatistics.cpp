// Conference statistics: the statistics thread and the request helpers.
#include "AppStatistics.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "AppConfiguration.h"
#include "AppDeviceLogic.h"
#include "AppDeviceSelection.h"
#include "AppFecc.h"
#include "AppJoin.h"
#include "AppLogicInternal.h"
#include "AppLogicMedia.h"
#include "AppLogicTesting.h"
#include "AppMediaControl.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/Client/QelClientMediaSession.h"
#include "SDK/Qel/Client/QelClientReceiver.h"
#include "SDK/Qel/Client/QelClientSender.h"
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Client/QelLocalSource.h"
#include "SDK/Qel/Client/QelRemoteParticipant.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/RateShaper/QelRateShaper.h"
#include "SDK/Qel/Utils/QelUri.h"

// The per-participant figures: written by the statistics thread, read by
// request threads. The lock makes an insert (and the rehash it may cause)
// safe against a reader; readers take a copy of the entry.
struct AppStatistics
{
    std::mutex lock;
    // Keyed by URI text of at most 80 characters. Entries are made by StatisticsUpdateParticipant
    // and emptied by StatisticsClear.
    std::unordered_map<std::string, StatisticsEntry> entries;
};

namespace
{
// The alarm numbers are also the indexes into logic->cpuAlarmRaised.
constexpr int32_t kAlarmHighCpu = 0;
constexpr int32_t kAlarmEncodeResolutionBandwidth = 1;
constexpr uint32_t kRttSpikeMs = 50;
constexpr int32_t kLimitedBandwidthPreference = 3;
// Receive limits are in bits per second here, while SetRecvMaxKbps takes kilobits.
constexpr int32_t kLimitedBandwidthReceiveCap = 280000;
constexpr int32_t kUnlimitedReceive = 100000000;

// Process-wide: the history outlives calls, as does the last RTT.
std::mutex g_processLock;
// Guarded by g_processLock, together with the last RTT.
AppCpuRollingAverage g_cpu;
uint32_t g_previousRtt;

// Gives null when the record doesn't exist and create is false, or when the allocation fails. The
// test and the store are separate steps, so calls that create must stay on one thread.
AppStatistics* StatisticsOf(AppLogic* logic, bool create)
{
    if (logic->statistics.load() == nullptr && create)
        logic->statistics = new (std::nothrow) AppStatistics;
    return logic->statistics.load();
}

// Tested by the statistics thread before it samples the processor, and again by StatisticsMeasure,
// because the state can change in between.
bool Measuring(int32_t state)
{
    return state != APP_STATE_IDLE && state != APP_STATE_JOINING &&
           state != APP_STATE_LEAVING_RETRY && state != APP_STATE_CLEANUP_RETRY;
}

QelLocalParticipant* LocalParticipant(QelApp_* media)
{
    return media && media->participant ? QelAppParticipantGetLocalParticipant(&media->participant)
                                       : nullptr;
}

// The figures of the local video sources: the last one's.
bool LastVideoSendStats(QelApp_* media, QelClientSendStats* out)
{
    QelLocalParticipant* local = LocalParticipant(media);
    if (!local)
        return false;
    QelVector_QelLocalSource sources;
    QelVector_QelLocalSourceConstructDefault(&sources, QelMallocAllocatorGet());
    bool found = false;
    if (QelLocalParticipantGetLocalSources(local, &sources))
    {
        for (QelSizeT i = 0; i < QelVector_QelLocalSourceSize(&sources); ++i)
        {
            QelLocalSource* source = QelVector_QelLocalSourceAt(&sources, i);
            QelClientSendStats stats{};
            if (QelLocalSourceGetType(source) == QEL_SOURCETYPE_VIDEO &&
                QelLocalSourceGetStats(source, &stats))
            {
                *out = stats;
                found = true;
            }
        }
    }
    QelVector_QelLocalSourceDestruct(&sources);
    return found;
}

// Calls visit for each source of the participant with its receive
// statistics (those a source cannot give are left out).
void EachSourceStats(const QelRemoteParticipant* p,
                     const std::function<void(uint32_t, const QelClientReceiveStats&)>& visit)
{
    QelVector_QelRemoteSource sources;
    QelVector_QelRemoteSourceConstructDefault(&sources, QelMallocAllocatorGet());
    if (QelRemoteParticipantGetSources(p, &sources))
        for (QelSizeT k = 0; k < QelVector_QelRemoteSourceSize(&sources); ++k)
        {
            QelRemoteSource* s = QelVector_QelRemoteSourceAt(&sources, k);
            QelClientReceiveStats stats{};
            if (QelRemoteSourceGetStats(s, &stats))
                visit(QelRemoteSourceGetType(s), stats);
        }
    QelVector_QelRemoteSourceDestruct(&sources);
}

// Needs length of at least 1, as the terminator is written first. A URI that doesn't fit gives an
// empty text, not a cut one: with an 81-byte buffer, 80 characters fit and 81 give "".
void UriText(const QelRemoteParticipant* p, char* buffer, size_t length)
{
    buffer[0] = '\0';
    const QelUri* u = QelRemoteParticipantGetUri(p);
    if (u && QelUriAsStr(u, buffer, length) >= length)
        buffer[0] = '\0';
}

// The sum of the video sources' pictures in 1280x720 pictures.
float ReceivedVideoLoad(AppLogic* logic)
{
    // One 1920x1080 picture is 2073600 pixels, a load of 2.25; two of 640x360 make 0.5. Each index
    // is looked up in a fresh list, so a participant who leaves during the loop may add nothing.
    // GetParticipantAt refuses outside the joined state, and the load is then 0.
    uint64_t pixels = 0;
    for (uint32_t i = 0, n = GetNumParticipants(logic->media); i < n; ++i)
    {
        ZeltoClientRect_ rect{};
        GetParticipantVideoResolutionAt(logic, i, &rect);
        pixels += uint64_t(rect.width) * rect.height;
    }
    return static_cast<float>(pixels) / 921600.0f;
}

// Bytes received from each remote participant's last video and audio source.
void UpdateParticipants(AppLogic* logic)
{
    QelLocalParticipant* local = LocalParticipant(logic->media);
    if (!local)
        return;
    QelVector_QelRemoteParticipant participants;
    QelVector_QelRemoteParticipantConstructDefault(&participants, QelMallocAllocatorGet());
    if (QelLocalParticipantGetRemoteParticipants(local, &participants))
    {
        for (QelSizeT i = 0; i < QelVector_QelRemoteParticipantSize(&participants); ++i)
        {
            QelRemoteParticipant* p = QelVector_QelRemoteParticipantAt(&participants, i);
            uint32_t bytes[2] = {0, 0};
            EachSourceStats(p,
                            [&](uint32_t type, const QelClientReceiveStats& stats)
                            {
                                // The source type is also the index: video goes to bytes[0] and
                                // audio to bytes[1], and the test keeps other types out of the
                                // two-element array. The counter is cut to 32 bits, which the
                                // unsigned subtraction later on allows for: from 4294967000 to 704
                                // is still 1000 bytes.
                                if (type <= QEL_SOURCETYPE_AUDIO)
                                    bytes[type] = static_cast<uint32_t>(stats.bytesReceived);
                            });
            // Room for 80 characters and the terminator, the same bound that the entry keys are
            // cut to.
            char uri[81];
            UriText(p, uri, sizeof uri);
            StatisticsUpdateParticipant(logic, uri, bytes[0], bytes[1]);
        }
    }
    QelVector_QelRemoteParticipantDestruct(&participants);
}

void LogStatistics(AppLogic* logic, uint32_t cpu, uint32_t rtt)
{
    static bool headersWritten = false;
    QelLogCategory category = QelLogRegisterCategory("AppStats", "conference statistics");
    // A local participant implies a media object, so this one test also covers the uses of
    // logic->media below. It comes before headersWritten is set, so a round that returns here
    // doesn't use up the header lines.
    if (category == QEL_LOG_CATEGORY_INVALID || !LocalParticipant(logic->media))
        return;
    // The column headings appear at info level once per process and at debug level afterwards,
    // while the video and bandwidth figures stay at info level.
    const int headerLevel = headersWritten ? QEL_LOG_LEVEL_DEBUG : QEL_LOG_LEVEL_INFO;
    headersWritten = true;
    QEL_LOG(headerLevel, category, "%s",
            "Video CPU% Widt Heig Cap Enc Trx IFram FIRs  Nacks meRTT");
    QelAppCapturerVideoEncodeChangeParams encode{};
    QelAppCapturerGetVideoEncodeChangeParams(&logic->media->capturer, &encode);
    QelAppCapturerStats capture{};
    QelAppCapturerGetVideoStats_(&logic->media->capturer, &capture);
    QelClientSendStats send{};
    LastVideoSendStats(logic->media, &send);
    QEL_LOG(QEL_LOG_LEVEL_INFO, category, "Video %4d %4d %4d %3d %3d %3d %5d %5d %5d %5d",
            static_cast<int>(cpu), static_cast<int>(encode.encodeWidth),
            static_cast<int>(encode.encodeHeight), static_cast<int>(capture.captureFrameRate),
            static_cast<int>(capture.encodeFrameRate), static_cast<int>(capture.sendFrameRate),
            static_cast<int>(capture.iFramesSent), static_cast<int>(send.firsRcvd),
            static_cast<int>(send.nacksRcvd), static_cast<int>(rtt));

    ZeltoClientPrivateRequestGetBandwidthInfo_ bw{};
    GetBandwidthInfo(logic->media, &bw);
    QEL_LOG(headerLevel, category, "%s",
            "Bandwidth ViTxAv AuTxAv ApTxAv ToTxAv  ViTxAc AuTxAc ApTxAc ToTxAc  ViRxAv AuRxAv "
            "ApRxAv ToRxAv  ViRxAc AuRxAc ApRxAc ToRxAc");
    QEL_LOG(QEL_LOG_LEVEL_INFO, category,
            "Bandwidth %6d %6d %6d %6d  %6d %6d %6d %6d  %6d %6d %6d %6d  %6d %6d %6d %6d",
            int(bw.availSendVideo), int(bw.availSendAudio), int(bw.availSendApplication),
            int(bw.availSendMax), int(bw.actualSendVideo), int(bw.actualSendAudio),
            int(bw.actualSendApplication), int(bw.actualSendMax), int(bw.availRecvVideo),
            int(bw.availRecvAudio), int(bw.availRecvApplication), int(bw.availRecvMax),
            int(bw.actualRecvVideo), int(bw.actualRecvAudio), int(bw.actualRecvApplication),
            int(bw.actualRecvMax));

    ZeltoClientPrivateRequestGetRateShaperInfo_ rs{};
    GetRateShaperInfo(logic->media, &rs);
    QEL_LOG(QEL_LOG_LEVEL_DEBUG, category, "%s",
            "Rateshaper VDeN VNpN VNfN VNdN VDeR VNpR  ADeN ANpN ANfN ANdN ADeR ANpR");
    // Per kind: the normal queue's delay, packets, frames (not counted) and
    // drops, then the low queue's delay and packets.
    const ZeltoClientRateShaperQueue_* q = rs.queue;
    // The order follows GetRateShaperInfo: q[0] and q[1] are the video's normal and low queue,
    // q[2] and q[3] the application's, which are the columns that begin with A. The literal 0
    // fills the frames column.
    QEL_LOG(QEL_LOG_LEVEL_DEBUG, category,
            "Rateshape %4d %4d %4d %4d %4d %4d  %4d %4d %4d %4d %4d %4d", int(q[0].delay),
            int(q[0].numPackets), 0, int(q[0].numDropped), int(q[1].delay), int(q[1].numPackets),
            int(q[2].delay), int(q[2].numPackets), 0, int(q[2].numDropped), int(q[3].delay),
            int(q[3].numPackets));
}
} // namespace

// Keeps two running sums over one ring, so a sample costs the same whatever the window. Without an
// alarm the answer is the long average, with one raised the short average: a brief peak doesn't
// raise the alarm, yet it can clear soon after the load drops. The long sum is divided by the full
// length from the start, so unfilled slots count as zero and pull the average down.
uint32_t GetCpuRollingAverage(AppCpuRollingAverage* a, uint32_t sample, bool alarmRaised)
{
    const uint32_t n = APP_STATISTICS_CPU_HISTORY;
    // The slot at index holds the oldest sample and is about to be overwritten, so it must be
    // taken out of the sum first.
    const uint32_t old = a->history[a->index];
    // Adding n before subtracting keeps the unsigned index from going below zero. If n were 10,
    // the short window 5 and index 2, this would be slot 7: the last five samples lie in 7, 8, 9,
    // 0 and 1, and 7 is the one that drops out.
    const uint32_t fiveAgo = a->history[(a->index + n - APP_STATISTICS_CPU_SHORT) % n];
    a->sum = a->sum - old + sample;
    a->shortSum = a->shortSum - fiveAgo + sample;
    a->history[a->index] = sample;
    a->index = (a->index + 1) % n;
    if (!alarmRaised)
        return a->sum / n;
    const uint32_t average = a->shortSum / APP_STATISTICS_CPU_SHORT;
    // Once the short average is back at the threshold or below, the whole history is wiped. The
    // long average would otherwise still hold the busy samples and could raise the alarm again at
    // once. The average returned was computed before the wipe.
    if (average <= CPU_UTIL_THRESHOLD)
        *a = AppCpuRollingAverage{};
    return average;
}

void StatisticsMeasure(AppLogic* logic, uint32_t cpuUsage, uint32_t rttMs)
{
    // Outside the measured states nothing is touched, so the CPU history and the alarms stay as
    // they were.
    if (!Measuring(logic->state.load()))
        return;
    logic->cpuUsage = cpuUsage;
    if (logic->media)
        QelAppRendererSetResourceManagerCurrentCpuUsage(&logic->media->renderer, cpuUsage);
    uint32_t average;
    uint32_t previousRtt;
    {
        // The lock covers only the shared history and the last RTT, and is released before alarms
        // are raised or anything is logged. Reading the old RTT and storing the new one in the
        // same hold keeps the pair consistent.
        std::lock_guard<std::mutex> lock(g_processLock);
        average = GetCpuRollingAverage(&g_cpu, cpuUsage, logic->cpuAlarmRaised[kAlarmHighCpu]);
        previousRtt = g_previousRtt;
        g_previousRtt = rttMs;
    }
    logic->cpuAverage = average;
    // An average exactly at the threshold counts as normal, as it does in GetCpuRollingAverage.
    // Testing the flag on both sides means an alarm is raised or cleared on a change, not once a
    // second.
    if (average <= CPU_UTIL_THRESHOLD)
    {
        if (logic->cpuAlarmRaised[kAlarmHighCpu])
            ClearAlarm(logic, kAlarmHighCpu);
    }
    else if (!logic->cpuAlarmRaised[kAlarmHighCpu])
        RaiseAlarm(logic, kAlarmHighCpu, 2);

    if (logic->media)
    {
        // This alarm follows the capturer's mode bit directly, with no averaging, and again acts
        // only when the bit and the flag differ.
        const bool downsampling =
            (QelAppCapturerDownsamplingModes_(&logic->media->capturer) & 2) != 0;
        if (logic->cpuAlarmRaised[kAlarmEncodeResolutionBandwidth] && !downsampling)
            ClearAlarm(logic, kAlarmEncodeResolutionBandwidth);
        else if (!logic->cpuAlarmRaised[kAlarmEncodeResolutionBandwidth] && downsampling)
            RaiseAlarm(logic, kAlarmEncodeResolutionBandwidth, 1);
    }

    logic->receivedVideoLoad = ReceivedVideoLoad(logic);

    // A rise from 40 ms to 90 ms is logged, one to 89 ms is not. GetMediaRTT gives 0 when it has
    // no figure, so the first real value of 50 ms or more after that counts as a spike too.
    if (rttMs >= previousRtt + kRttSpikeMs)
        APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, "StatisticsThreadEntry",
                      "RTT measurements spike from %d ms to %d ms", static_cast<int>(previousRtt),
                      static_cast<int>(rttMs));
    if (logic->statisticsLogging)
        LogStatistics(logic, cpuUsage, rttMs);
    UpdateParticipants(logic);
}

// Turns running byte counters into rates by subtracting those of the previous call. The first call
// for a URI only stores the counters and leaves both rates at 0.
bool StatisticsUpdateParticipant(AppLogic* logic, const char* uri, uint32_t videoBytes,
                                 uint32_t audioBytes)
{
    AppStatistics* statistics = StatisticsOf(logic, true);
    if (!statistics)
        return false;
    std::lock_guard<std::mutex> lock(statistics->lock);
    auto [it, inserted] = statistics->entries.try_emplace(
        std::string(uri, strnlen(uri, 80)), StatisticsEntry{videoBytes, audioBytes, 0, 0});
    if (!inserted)
    {
        // No time is measured: the formula takes the calls to be one second apart, as the
        // statistics thread makes them. From 1000000 to 1125000 bytes is 125000 * 8 / 1000 = 1000
        // kbps. Calling this at another pace would scale the rates wrongly.
        StatisticsEntry& e = it->second;
        // Unsigned on purpose: a wrapped counter gives one large figure.
        e.videoKbps = (videoBytes - e.videoBytes) * 8 / 1000;
        e.audioKbps = (audioBytes - e.audioBytes) * 8 / 1000;
        e.videoBytes = videoBytes;
        e.audioBytes = audioBytes;
    }
    return true;
}

bool StatisticsGetParticipant(AppLogic* logic, const char* uri, StatisticsEntry* entry)
{
    // The gate must be held before the pointer is read. AppStatisticsDestroy takes the pointer
    // away first and closes the gate before it deletes, so the other order could leave a reader
    // with a deleted record.
    if (!AppMediaGateHold(logic))
        return false;
    AppStatistics* statistics = logic->statistics;
    if (!statistics)
        return false;
    std::lock_guard<std::mutex> lock(statistics->lock);
    // Cut to 80 characters exactly as on insert; a different bound here would miss entries with
    // long URIs.
    auto it = statistics->entries.find(std::string(uri, strnlen(uri, 80)));
    if (it == statistics->entries.end())
        return false;
    *entry = it->second;
    return true;
}

// Empties the record but keeps it allocated, so a request that already has the pointer simply
// finds no entry.
void StatisticsClear(AppLogic* logic)
{
    if (AppStatistics* statistics = logic->statistics)
    {
        std::lock_guard<std::mutex> lock(statistics->lock);
        statistics->entries.clear();
    }
}

void AppStatisticsDestroy(AppLogic* logic)
{
    // The exchange lets just one caller get the pointer, so a second call returns early and the
    // record is deleted once. Later requests read null and are refused.
    AppStatistics* statistics = logic->statistics.exchange(nullptr);
    if (!statistics)
        return;
    // A request that read the record before it went finishes first.
    AppMediaGateClose(logic);
    delete statistics;
    AppMediaGateOpen(logic);
}

void AppStatisticsResetForTesting()
{
    std::lock_guard<std::mutex> lock(g_processLock);
    g_cpu = AppCpuRollingAverage{};
    g_previousRtt = 0;
}

void* StatisticsThreadEntry(QelThread*, void* data)
{
    AppLogic* logic = static_cast<AppLogic*>(data);
    // The processor times are read once before the loop, so that the first usage figure has a
    // starting point.
    QelProcessorTimes baseline;
    QelProcessorTimesConstructDefault(&baseline);
    QelProcessorGetTimes(&baseline);
    if (!StatisticsOf(logic, true))
    {
        APP_LOGIC_LOG(QEL_LOG_LEVEL_ERROR, "StatisticsThreadEntry",
                      "QelUnorderedMapInsert() returned error!");
        logic->statThread.running = false;
        return nullptr;
    }
    while (logic->statThread.running.load())
    {
        // One second, in slices so that a stop is seen at once; the end of
        // the second is fixed first, so that a manual clock advanced by a
        // second in tests gives one measurement.
        const QelTime kSlice = 50 * QelTime(1000000);
        const QelTime end = QelTimeGetCurrentMonotonicTime() + 1000 * QelTime(1000000);
        // The last slice is shortened to what remains: with 20 ms to go it sleeps 20, not 50. The
        // running flag is read before each slice, so a stop waits for about one slice at the
        // longest.
        for (QelTime now = QelTimeGetCurrentMonotonicTime();
             now < end && logic->statThread.running.load(); now = QelTimeGetCurrentMonotonicTime())
            QelThreadSleep(end - now < kSlice ? end - now : kSlice);
        // The wait also ends on a stop, and no measurement may follow one.
        if (!logic->statThread.running.load())
            break;
        // The baseline isn't moved on this path, so the first usage after a pause is averaged over
        // the pause as well.
        if (!Measuring(logic->state.load()))
            continue;
        QelProcessorTimes now;
        QelProcessorTimesConstructDefault(&now);
        QelProcessorGetTimes(&now);
        const uint32_t usage = QelProcessorTimesCalcAvgUsage(&baseline, &now);
        // The new times become the baseline, so the next figure covers only the time since this
        // one.
        QelProcessorTimesAssign(&baseline, &now);
        QelProcessorTimesDestruct(&now);
        StatisticsMeasure(logic, usage, GetMediaRTT(logic->media));
    }
    QelProcessorTimesDestruct(&baseline);
    // Without this, the next run would subtract its new counters from those of the last one and
    // begin with meaningless rates.
    StatisticsClear(logic);
    return nullptr;
}

// ------------------------------------------------------------ request helpers

void GetVideoFrameRateInfo(QelApp_* media, ZeltoClientPrivateRequestGetVideoFrameRateInfo_* record)
{
    if (!media)
        return;
    QelAppCapturerStats stats{};
    QelAppCapturerGetVideoStats_(&media->capturer, &stats);
    record->captureFrameRate = stats.captureFrameRate;
    record->encodeFrameRate = stats.encodeFrameRate;
    record->sendFrameRate = stats.sendFrameRate;
}

uint32_t GetNumIFrames(QelApp_* media)
{
    QelAppCapturerStats stats{};
    if (!media || !QelAppCapturerGetVideoStats_(&media->capturer, &stats))
        return 0;
    return stats.iFramesSent;
}

// Zero stands for no figure: no video source, a negative time or QEL_TIME_NEVER. Otherwise
// nanoseconds are cut to whole milliseconds, so 1999999 gives 1 and anything under a millisecond
// also reads as 0.
uint32_t GetMediaRTT(QelApp_* media)
{
    QelClientSendStats stats{};
    if (!LastVideoSendStats(media, &stats) || stats.mediaRoundTripTime < 0 ||
        stats.mediaRoundTripTime == QEL_TIME_NEVER)
        return 0;
    return static_cast<uint32_t>(stats.mediaRoundTripTime / QelTime(1000000));
}

// The count is a snapshot; by the time an index below it is used the list may have changed, which
// is why GetParticipantAt checks the index again.
uint32_t GetNumParticipants(QelApp_* media)
{
    QelLocalParticipant* local = LocalParticipant(media);
    if (!local)
        return 0;
    QelVector_QelRemoteParticipant participants;
    QelVector_QelRemoteParticipantConstructDefault(&participants, QelMallocAllocatorGet());
    uint32_t count = 0;
    if (QelLocalParticipantGetRemoteParticipants(local, &participants))
        count = static_cast<uint32_t>(QelVector_QelRemoteParticipantSize(&participants));
    QelVector_QelRemoteParticipantDestruct(&participants);
    return count;
}

void SetSendMaxKbps(AppLogic* logic, int32_t kbps)
{
    QelApp_* media = AppMediaGateMedia(logic);
    if (!media)
        return;
    // -1 hands the limit back to the automatic control, while any other negative value is treated
    // as 0.
    if (kbps == -1)
    {
        media->maxSendRate = -1;
        QelAppCapturerSetMaxVideoSendBitRate_(&media->capturer, 0xFFFFFFFFu);
        QelAppCapturerSetAutoMaxVideoSendBitRate_(&media->capturer, true);
        return;
    }
    // Multiplied in 64 bits, as an int32_t would overflow above 2147483 kbps. A request of 2500
    // becomes 2500000 bits per second.
    const uint64_t bps = uint64_t(kbps < 0 ? 0 : kbps) * 1000;
    media->maxSendRate = static_cast<int32_t>(bps > 0x7FFFFFFF ? 0x7FFFFFFF : bps);
    QelAppCapturerSetAutoMaxVideoSendBitRate_(&media->capturer, false);
    QelAppCapturerSetMaxVideoSendBitRate_(&media->capturer, static_cast<uint32_t>(bps));
}

void SetRecvMaxKbps(AppLogic* logic, int32_t kbps)
{
    QelApp_* media = AppMediaGateMedia(logic);
    if (!media)
        return;
    // -1 begins at the ceiling and other values are held to it: 512 gives 512000, and 250000 is
    // cut to 100000000.
    int64_t limit = kUnlimitedReceive;
    if (kbps != -1)
    {
        const int64_t wanted = int64_t(kbps < 0 ? 0 : kbps) * 1000;
        limit = wanted < limit ? wanted : limit;
    }
    // The limited preference is applied last, so it caps the unlimited case too: both -1 and 512
    // end at 280000, while 200 stays at 200000.
    if (AppLogicVideoPreference(logic) == kLimitedBandwidthPreference &&
        limit > kLimitedBandwidthReceiveCap)
        limit = kLimitedBandwidthReceiveCap;
    QelAppRendererResetReceiveBandwidth(&media->renderer, static_cast<uint32_t>(limit));
    // A limit at the ceiling is stored as -1, so a request for 100000 kbps or more reads back as
    // unlimited in AppStatisticsGetReceiveLimit.
    media->maxReceiveRate = limit == kUnlimitedReceive ? -1 : static_cast<int32_t>(limit);
}

// The configuration object decides as long as there is one; logic's own value counts only without
// it.
int32_t AppLogicVideoPreference(AppLogic* logic)
{
    return logic->configuration
               ? static_cast<int32_t>(AppConfigurationGetVideoPreferences(logic->configuration))
               : logic->videoPreference;
}

// -1 means either that no limit is set or that there is no media object.
int32_t AppStatisticsGetReceiveLimit(AppLogic* logic)
{
    return logic->media ? logic->media->maxReceiveRate.load() : -1;
}

namespace
{
// Takes a pointer to the wanted member, so one lookup of the last video source serves several
// counters; 0 when there is no such source.
template <typename Field> uint32_t LastVideoSendFigure(QelApp_* media, Field field)
{
    QelClientSendStats stats{};
    return LastVideoSendStats(media, &stats) ? stats.*field : 0;
}

uint32_t Kbps(uint32_t bps)
{
    return bps / 1000;
}
} // namespace

void StatisticsEachSource(const QelRemoteParticipant* participant,
                          const std::function<void(uint32_t, const QelClientReceiveStats&)>& visit)
{
    EachSourceStats(participant, visit);
}

uint32_t GetNumFirs(QelApp_* media)
{
    return LastVideoSendFigure(media, &QelClientSendStats::firsRcvd);
}

uint32_t GetNumNacks(QelApp_* media)
{
    return LastVideoSendFigure(media, &QelClientSendStats::nacksRcvd);
}

// Without a local participant the record is left untouched, so callers must initialise it.
void GetBandwidthInfo(QelApp_* media, ZeltoClientPrivateRequestGetBandwidthInfo_* record)
{
    QelLocalParticipant* local = LocalParticipant(media);
    if (!local)
        return;
    // Video, audio, application and every kind together.
    constexpr uint32_t kTypes[4] = {0, 1, 2, QEL_CLIENT_MEDIA_TYPES};
    const uint32_t availSend = Kbps(QelLocalParticipantGetAvailableSendBandwidth(local));
    const uint32_t availRecv = Kbps(QelLocalParticipantGetAvailableRecvBandwidth(local));
    // Each pointer is used as an array of four, so the record must keep the video, audio,
    // application and max fields of a group next to each other in that order. groups[1][2], for
    // example, is actualSendApplication. Reordering the record would put figures under the wrong
    // names without an error.
    uint32_t* groups[4] = {&record->availSendVideo, &record->actualSendVideo,
                           &record->availRecvVideo, &record->actualRecvVideo};
    for (int i = 0; i < 4; ++i)
    {
        // The available bandwidth is known only for the participant as a whole, so all four fields
        // of the group get the same value; only the actual rates differ by kind.
        groups[0][i] = availSend;
        groups[1][i] = Kbps(QelLocalParticipantGetSendBitRate(local, kTypes[i]));
        groups[2][i] = availRecv;
        groups[3][i] = Kbps(QelLocalParticipantGetRecvBitRate(local, kTypes[i]));
    }
}

void GetRateShaperInfo(QelApp_* media, ZeltoClientPrivateRequestGetRateShaperInfo_* record)
{
    QelLocalParticipant* local = LocalParticipant(media);
    if (!local)
        return;
    // Video normal and low queue, then the application's.
    constexpr uint32_t kKind[4] = {0, 0, 2, 2};
    constexpr uint32_t kQueue[4] = {1, 2, 1, 2};
    for (int i = 0; i < 4; ++i)
    {
        ZeltoClientRateShaperQueue_& q = record->queue[i];
        // The call delivers a drop level as well, which the record has no field for.
        int32_t dropLevel = 0;
        QelLocalParticipantGetLeakyBucketSts(local, kKind[i], kQueue[i], QEL_RATE_SHAPER_DELAY_A,
                                             QEL_RATE_SHAPER_STAT_MAX, &q.delay, &q.numPackets,
                                             &q.numDropped, &dropLevel);
    }
}

// On true, out holds a constructed copy that the caller must destruct; on false it must not be
// destructed. The copy is needed because the list it came from is destructed before returning. The
// list is fetched anew on every call, so an index may mean someone else after a participant joins
// or leaves.
bool GetParticipantAt(AppLogic* logic, uint32_t index, QelRemoteParticipant* out)
{
    QelLocalParticipant* local = LocalParticipant(AppMediaGateMedia(logic));
    if (logic->state.load() != APP_STATE_JOINED || !local)
        return false;
    QelVector_QelRemoteParticipant list;
    QelVector_QelRemoteParticipantConstructDefault(&list, QelMallocAllocatorGet());
    bool found = QelLocalParticipantGetRemoteParticipants(local, &list) &&
                 index < QelVector_QelRemoteParticipantSize(&list);
    if (found)
        found = QelRemoteParticipantConstructCopy(
                    out, QelVector_QelRemoteParticipantAt(&list, index)) != nullptr;
    QelVector_QelRemoteParticipantDestruct(&list);
    return found;
}

bool GetParticipantUriAt(AppLogic* logic, uint32_t index, char* buffer, uint32_t length)
{
    QelRemoteParticipant p;
    // The length is tested first: UriText writes a terminator even for an empty result, and a
    // refusal after the lookup would leave the copy to be destructed.
    if (length == 0 || !GetParticipantAt(logic, index, &p))
        return false;
    UriText(&p, buffer, length);
    QelRemoteParticipantDestruct(&p);
    return true;
}

// The rectangle is zeroed first, so 0x0 means no such participant or no picture yet. A video
// source lacking either dimension is skipped, and of the others the last one wins.
void GetParticipantVideoResolutionAt(AppLogic* logic, uint32_t index, ZeltoClientRect_* rect)
{
    *rect = ZeltoClientRect_{};
    QelRemoteParticipant p;
    if (!GetParticipantAt(logic, index, &p))
        return;
    EachSourceStats(&p,
                    [&](uint32_t type, const QelClientReceiveStats& stats)
                    {
                        if (type == QEL_SOURCETYPE_VIDEO && stats.frameWidth && stats.frameHeight)
                        {
                            rect->width = static_cast<uint32_t>(stats.frameWidth);
                            rect->height = static_cast<uint32_t>(stats.frameHeight);
                        }
                    });
    QelRemoteParticipantDestruct(&p);
}

// Gives the last matching source's bytes, not a total, unlike GetParticipantVideoFigureAt, which
// adds them up. 0 can also mean that there is no such participant.
uint64_t GetParticipantSourceBytesRecvAt(AppLogic* logic, uint32_t sourceType, uint32_t index)
{
    uint64_t bytes = 0;
    QelRemoteParticipant p;
    if (!GetParticipantAt(logic, index, &p))
        return 0;
    EachSourceStats(&p,
                    [&](uint32_t type, const QelClientReceiveStats& stats)
                    {
                        if (type == sourceType)
                            bytes = stats.bytesReceived;
                    });
    QelRemoteParticipantDestruct(&p);
    return bytes;
}

// figureOffset is the byte offset of a 64-bit member of QelClientReceiveStats. It isn't checked
// here, so the caller must make sure that eight bytes from there lie inside the struct and really
// are an unsigned 64-bit count.
uint64_t GetParticipantVideoFigureAt(AppLogic* logic, uint32_t index, size_t figureOffset)
{
    uint64_t sum = 0;
    QelRemoteParticipant p;
    if (!GetParticipantAt(logic, index, &p))
        return 0;
    EachSourceStats(&p,
                    [&](uint32_t type, const QelClientReceiveStats& stats)
                    {
                        uint64_t figure = 0;
                        std::memcpy(&figure, reinterpret_cast<const char*>(&stats) + figureOffset,
                                    sizeof figure);
                        if (type == QEL_SOURCETYPE_VIDEO)
                            sum += figure;
                    });
    QelRemoteParticipantDestruct(&p);
    return sum;
}

void FillRemoteParticipantStatistics(AppLogic* logic, const QelRemoteParticipant* participant,
                                     ZeltoClientParticipantStatistics_* record)
{
    char uri[sizeof record->uri];
    UriText(participant, uri, sizeof uri);
    std::memcpy(record->uri, uri, sizeof uri);
    const char* name = QelRemoteParticipantGetName(participant);
    // Zeroing the field and copying at most one byte less than its size guarantees the terminator;
    // a longer name is cut.
    std::memset(record->name, 0, sizeof record->name);
    if (name)
        std::strncpy(record->name, name, sizeof record->name - 1);
    EachSourceStats(participant,
                    [&](uint32_t type, const QelClientReceiveStats& stats)
                    {
                        // Without a video source the picture fields keep what the caller put
                        // there; with several, the last one's figures stand.
                        if (type != QEL_SOURCETYPE_VIDEO)
                            return;
                        record->x = 0;
                        record->y = 0;
                        record->width = static_cast<int32_t>(stats.frameWidth);
                        record->height = static_cast<int32_t>(stats.frameHeight);
                        record->firs = static_cast<int32_t>(stats.firsSent);
                        record->nacks = static_cast<int32_t>(stats.nacksSent);
                        record->videoFrameRate = static_cast<int32_t>(stats.receivedFrameRate);
                        record->videoDecodedFrameRate =
                            static_cast<int32_t>(stats.decodedFrameRate);
                        record->videoDisplayedFrameRate =
                            static_cast<int32_t>(stats.displayedFrameRate);
                    });
    StatisticsEntry entry{};
    // The bit rates come from the entries the statistics thread keeps, since one reading of a
    // counter gives no rate. The running flag is tested first, so the gate isn't held for a lookup
    // when the thread is stopped. With no entry both rate fields stay as they were.
    if (logic->statThread.running.load() && StatisticsGetParticipant(logic, uri, &entry))
    {
        record->videoKBitsPerSecRecv = static_cast<int32_t>(entry.videoKbps);
        record->audioKBitsPerSecRecv = static_cast<int32_t>(entry.audioKbps);
    }
}

bool GetParticipantDetailsAt(AppLogic* logic, ZeltoClientRequestParticipantDetails_* details,
                             uint32_t index, bool withCameraControl)
{
    QelRemoteParticipant p;
    if (!GetParticipantAt(logic, index, &p))
        return false;
    // The URI is kept in a local buffer because the camera lookup needs it after the participant
    // has been destructed.
    char uri[sizeof details->uri];
    UriText(&p, uri, sizeof uri);
    std::memcpy(details->uri, uri, sizeof uri);
    const char* name = QelRemoteParticipantGetName(&p);
    std::memset(details->name, 0, sizeof details->name);
    if (name)
        std::strncpy(details->name, name, sizeof details->name - 1);
    QelRemoteParticipantDestruct(&p);
    if (withCameraControl)
        AppFeccFillParticipantsDetailsFromUri(uri, details, 1);
    return true;
}

uint32_t OnGuiGetDevicesWithState(AppLogic* logic, ZeltoClientPrivateRequestGetDevices_* record)
{
    constexpr int32_t kCamera = 3;
    // Cameras are the only kind served; any other type is refused with this code before the record
    // is touched.
    if (record->deviceType != kCamera)
        return 0x400000;
    // Set before anything can fail, so an early return still leaves a valid empty list with no
    // selection.
    record->numDevices = 0;
    record->currentIndex = -1;
    auto* all = new (std::nothrow) ZeltoClientRequestDevices_{};
    if (!all)
        return 0;
    all->deviceType = kCamera;
    uint32_t count = 0;
    if (DeviceSelectionManagerGetAllDeviceDetails(kCamera, all))
    {
        // The reported number can exceed the array, so it is cut before it is used as a loop
        // bound.
        count = all->numDevices;
        if (count > ZELTO_CLIENT_DEVICES_MAX)
        {
            APP_LOGIC_LOG(QEL_LOG_LEVEL_WARNING, "OnGuiGetDevicesWithState",
                          "Found %d cameras. Will return only %d", static_cast<int>(count),
                          ZELTO_CLIENT_DEVICES_MAX);
            count = ZELTO_CLIENT_DEVICES_MAX;
        }
        for (uint32_t i = 0; i < count; ++i)
        {
            // The copy takes the destination's size, so the source field must be at least that
            // long. The last byte is then set to zero, which cuts a longer name.
            std::memcpy(record->devices[i].name, all->devices[i].deviceName,
                        sizeof record->devices[i].name);
            record->devices[i].name[sizeof record->devices[i].name - 1] = '\0';
            record->devices[i].enabled = 1;
        }
        // The device manager's index can be used unchanged because the devices were copied in the
        // same order from slot 0. One beyond the array leaves -1.
        const int32_t selected = DeviceSelectionManagerGetSelectedDeviceIndex(kCamera);
        if (selected >= 0 && selected < ZELTO_CLIENT_DEVICES_MAX)
            record->currentIndex = selected;
    }
    delete all;
    // The suspended cameras follow, disabled.
    AppDeviceLogic* devices = &logic->devices;
    QelMutexLocker lock(&devices->localDeviceListLock);
    // Continues from the enabled cameras' count, so those keep their slots and currentIndex stays
    // right. Once the array is full, the remaining suspended cameras are left out.
    for (uint32_t i = 0; i < devices->numCameras && count < ZELTO_CLIENT_DEVICES_MAX; ++i)
        if (devices->cameras[i].suspended)
        {
            std::memcpy(record->devices[count].name, devices->cameras[i].name,
                        sizeof record->devices[count].name);
            record->devices[count].name[sizeof record->devices[count].name - 1] = '\0';
            record->devices[count].enabled = 0;
            ++count;
        }
    record->numDevices = count;
    return 0;
}
